#pragma once

#include "patch/scripttransaction.h"
#include "platform/textfile.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QTextStream>

#include <optional>

// The query tool: runs a script file against one database, batch by batch.
namespace Osql {

enum ExitStatus
{
    Success = 0,
    BatchFailed = 1, // at least one batch raised an error
    UsageError = 2,  // bad command line
    LoginFailed = 3, // could not log in or open the database
    ScriptUnreadable = 4,
    RolledBack = ScriptTransaction::kRolledBackStatus, // -X: the script failed and its transaction was rolled
                                                       // back; nothing of it stayed
};

struct Options
{
    QString login;
    QString password;
    QString instance;
    QString database;
    QString inputFile;
    bool transaction = false;         // -X: the whole script in one transaction
    std::optional<qint64> historyRow; // -H id: that history row set to 'ok' just before COMMIT (needs -X)
};

QString usage();

// Parses the arguments after the program name. Without -P the password is
// envPassword; when that is missing too, or anything else is wrong, returns
// nothing and sets error to a one-line reason.
std::optional<Options> parseArguments(const QStringList& args, const std::optional<QString>& envPassword,
                                      QString& error);

// A line that holds only GO (any case, blanks around) ends a batch.
bool isBatchSeparator(const QString& line);

struct Batch
{
    QString text;         // the batch's lines joined with LF
    qint64 firstLine = 0; // line of the script file the batch starts on
};

// Hands out the batches of a script file one at a time, so no more than one
// batch is held in memory. Batches that hold only blanks are skipped.
class BatchReader
{
public:
    // Throws AppError when the file cannot be opened or read.
    void open(const QString& path);
    // False at the end of the file; throws AppError on a read failure.
    bool next(Batch& batch);

private:
    TextFile::LineReader m_reader;
};

// Writes server messages and result sets readably. The rows of a result set
// are aligned in columns; only the first kAlignRows are held to measure the
// columns, the rest are written as they come.
class Printer
{
public:
    static constexpr qsizetype kAlignRows = 500;

    explicit Printer(QTextStream& out) : m_out(out) {}

    // Informational messages (severity 10 and below) print their text alone;
    // errors get "Msg n, Level n, State n, Line n" with the batch's line and
    // the script file's line.
    void message(int number, int severity, int state, int line, const QString& text, qint64 batchFirstLine);
    // A message of the database client library itself.
    void clientMessage(int number, const QString& text);
    void columns(const QStringList& names);
    // One row; std::nullopt prints as NULL.
    void row(const QList<std::optional<QString>>& values);
    // A statement ended with the rows it returned or changed (-1: no count).
    void done(qint64 rowCount);
    void flush() { m_out.flush(); }

private:
    void printRow(const QStringList& cells);
    void printHead();

    QTextStream& m_out;
    bool m_inResult = false;
    bool m_headPrinted = false;
    QStringList m_columns;
    QList<qsizetype> m_width;
    QList<QStringList> m_pending;
};

// Runs the whole tool on its arguments; returns the exit status.
int run(const QStringList& args, const std::optional<QString>& envPassword, QTextStream& out,
        QTextStream& err);

} // namespace Osql
