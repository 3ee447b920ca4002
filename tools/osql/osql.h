#pragma once

#include "platform/textdecode.h"

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

// The query tool: runs a script file against one database, batch by batch.
// It starts once for every script, so it uses no Qt: texts are UTF-8, the
// script is read by the program's text-encoding rules (TextDecode) and the
// server is reached through the program's database seam (Tds).
namespace Osql {

enum ExitStatus
{
    Success = 0,
    BatchFailed = 1, // at least one batch raised an error
    UsageError = 2,  // bad command line
    LoginFailed = 3, // could not log in or open the database
    ScriptUnreadable = 4,
    RolledBack = 5, // -X: the script failed and its transaction was rolled back; nothing of it stayed
};

struct Options
{
    std::string login;
    std::string password;
    std::string instance;
    std::string database;
    std::string inputFile;
    bool transaction = false;          // -X: the whole script in one transaction
    std::optional<int64_t> historyRow; // -H id: that history row set to 'ok' just before COMMIT (needs -X)
};

std::string usage();

// Parses the arguments after the program name. Without -P the password is
// envPassword; when that is missing too, or anything else is wrong, returns
// nothing and sets error to a one-line reason.
std::optional<Options> parseArguments(const std::vector<std::string>& args,
                                      const std::optional<std::string>& envPassword, std::string& error);

// A line that holds only GO (any case, blanks around) ends a batch.
bool isBatchSeparator(const std::string& line);

struct Batch
{
    std::string text;      // the batch's lines joined with LF
    int64_t firstLine = 0; // line of the script file the batch starts on
};

// Hands out the batches of a script file one at a time, so no more than one
// batch is held in memory. Batches that hold only blanks are skipped.
class BatchReader
{
public:
    // Throws TextDecode::ReadError when the file cannot be opened or read.
    void open(const std::string& path);
    // False at the end of the file; throws TextDecode::ReadError on a read failure.
    bool next(Batch& batch);

private:
    TextDecode::Utf8LineReader m_reader;
};

// Writes server messages and result sets readably. The rows of a result set
// are aligned in columns; only the first kAlignRows are held to measure the
// columns, the rest are written as they come.
class Printer
{
public:
    static constexpr size_t kAlignRows = 500;

    explicit Printer(std::ostream& out) : m_out(out) {}

    // Informational messages (severity 10 and below) print their text alone;
    // errors get "Msg n, Level n, State n, Line n" with the batch's line and
    // the script file's line.
    void message(int number, int severity, int state, int line, const std::string& text,
                 int64_t batchFirstLine);
    // A message of the database client library itself.
    void clientMessage(int number, const std::string& text);
    void columns(const std::vector<std::string>& names);
    // One row; std::nullopt prints as NULL.
    void row(const std::vector<std::optional<std::string>>& values);
    // A statement ended with the rows it returned or changed (-1: no count).
    void done(int64_t rowCount);
    void flush() { m_out.flush(); }

private:
    void printRow(const std::vector<std::string>& cells);
    void printHead();

    std::ostream& m_out;
    bool m_inResult = false;
    bool m_headPrinted = false;
    std::vector<std::string> m_columns;
    std::vector<size_t> m_width; // in UTF-16 code units, as the columns were always measured
    std::vector<std::vector<std::string>> m_pending;
};

// Runs the whole tool on its arguments; returns the exit status.
int run(const std::vector<std::string>& args, const std::optional<std::string>& envPassword,
        std::ostream& out, std::ostream& err);

} // namespace Osql
