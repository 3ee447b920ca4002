#pragma once

#include "app/commandline.h"
#include "patch/releasebackup.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <optional>

class AppError;
namespace DatabaseScripts {
struct Outcome;
}

// What one command did, as it goes: every progress line on standard error as
// the window shows it, and the whole run as a JSON report ("version": 1) for
// --report FILE or --json. Readers ignore keys they do not know: later
// versions add keys, and change "version" only when a key changes meaning.
class CommandReport
{
public:
    explicit CommandReport(const QString& command);

    // A progress line: printed and kept as a step.
    void step(const QString& line);
    // A failure, with the routine it ended; printed, kept and written to the day's error log.
    void error(const QString& routine, qint32 number, const QString& message);
    void error(const QString& routine, const AppError& error);
    // A line for the person at the terminal only.
    static void say(const QString& line);
    // A line of a listing (history rows, backups): on standard output, unless the JSON report owns
    // it; the same entries are in the report.
    void listing(const QString& line) const;

    // Command-specific parts of the report ("release", "databases", ...).
    void set(const QString& key, const QJsonValue& value) { m_root.insert(key, value); }
    void addScript(const QJsonObject& script) { m_scripts.append(script); }
    void setTotals(const QJsonObject& totals) { m_totals = totals; }
    int errorCount() const { return int(m_errors.size()); }

    // Ends the run with this status and a closing line for the terminal.
    int finish(CommandLine::ExitCode code, const QString& summary);
    // A run that failed nothing but left scripts undone: status 1, outcome "incomplete".
    void markIncomplete() { m_incomplete = true; }
    // A run a stop signal ended: outcome "stopped", the script it stopped in (if any) named.
    int finishStopped(int signal, const QString& stoppedIn);

    // Where the report goes; empty path and json false: nowhere.
    void setDestination(const QString& path, bool json)
    {
        m_path = path;
        m_json = json;
    }
    // Writes the report where it goes; false (and said) when the file cannot be written.
    bool write() const;

    QJsonObject document() const;

    // The entries of one list of scripts run on one database, and their counts.
    static QJsonArray scriptEntries(const DatabaseScripts::Outcome& outcome, const QStringList& planned,
                                    const QString& database);
    static QJsonObject scriptTotals(const QJsonArray& scripts);
    // A backup as the report and the listings show it.
    static QJsonObject backupEntry(const ReleaseBackup::Entry& backup);
    static QString backupLine(const ReleaseBackup::Entry& backup);

private:
    QString m_command;
    QString m_started;
    QJsonObject m_root;
    QJsonArray m_steps;
    QJsonArray m_scripts;
    QJsonArray m_errors;
    QJsonObject m_totals;
    std::optional<int> m_exitCode;
    bool m_incomplete = false;
    bool m_stopped = false;
    QString m_summary;
    QString m_path;
    bool m_json = false;
};
