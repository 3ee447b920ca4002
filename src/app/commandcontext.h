#pragma once

#include "app/commandline.h"
#include "core/common/jobreport.h"
#include "core/db/databasescripts.h"
#include "patch/releaseupdate.h"

#include <QHash>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

class CommandReport;
class Connection;

// What the commands share: their arguments, the refusal that ends a command
// early, and the settings and passwords they read.
namespace CommandLine {

// The parsed arguments of one command.
struct Arguments
{
    QString command;
    QSet<QString> flags;                // "--yes", "--all", ...
    QMap<QString, QStringList> options; // "--release" -> its values, in order
    QStringList positional;
    // The passwords of the environment, read once at start and taken out of it,
    // so that no child process inherits them.
    std::optional<QString> password;
    std::optional<QString> ftpPassword;

    bool has(const QString& flag) const { return flags.contains(flag); }
    QString value(const QString& option) const
    {
        const QStringList v = options.value(option);
        return v.isEmpty() ? QString() : v.last();
    }
    QStringList values(const QString& option) const { return options.value(option); }
};

// Ends a command early with this status; message says why.
struct Refusal
{
    ExitCode code;
    QString message;
};

// Refuses a command that would ask question in a window, unless --yes answers it.
void requireYes(const Arguments& args, const QString& question);

// A stored connection setting, or value when the flag gave one. A missing one is refused,
// naming flag and the settings file; so is a settings file that cannot be read.
QString connectionValue(const QString& value, const QString& key, const QString& flag, const QString& what);

// The database password: PATCHUPDATE_PASSWORD, else the stored protected one of this user.
QString databasePassword(const Arguments& args);

// The database login of --server, --database and --login (each else its stored setting) and
// databasePassword(), written to report as "connection" without the password.
ScriptLogin databaseLogin(const Arguments& args, CommandReport& report);

// The connection of login, as the window's Connect opens it: null when it fails, the failure
// then reported as "OpenDSN" and refusal saying "Error connection !!! ...". Says "Connected".
std::unique_ptr<Connection> openDatabase(const ScriptLogin& login, CommandReport& report, QString& refusal);

// The choices of --rerun SCRIPT (as often as given): Run for each of scripts it names, by its
// file name (without regard to case, as the history matches names) or by its path. A --rerun
// that names none of scripts is refused, so a mistyped name never passes unnoticed.
QHash<QString, DatabaseScripts::Choice> rerunChoices(const Arguments& args, const QStringList& scripts);

// A job's question answered by its flag: the confirmation by --yes (asked before the job began),
// an unsigned release by --allow-unsigned, an older one by --allow-older.
bool answer(const Arguments& args, JobReport::Question question);

int apply(const Arguments& args, CommandReport& report);
int terminal(const Arguments& args, CommandReport& report);
int download(const Arguments& args, CommandReport& report);
int scripts(const Arguments& args, CommandReport& report);
int rollback(const Arguments& args, CommandReport& report);
int history(const Arguments& args, CommandReport& report);

} // namespace CommandLine
