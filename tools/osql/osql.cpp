/*
 * Cuts a script file into batches and sends them in file order over one database session. run
 * parses the arguments, opens the script and then the session, and pulls one batch at a time from
 * a BatchReader. While a batch runs, the session reports to a BatchPrinter, which passes
 * everything on to the one Printer shared by the whole run. The Printer keeps the open result set
 * between calls, so columns, row and done have to arrive in that order. With -X, control batches
 * begin and commit one transaction around the script, and a failed batch leads to a rollback and
 * its own exit status.
 */
#include "osql.h"

#include "core/db/historyrow.h"
#include "platform/tdsclient.h"

#include <algorithm>
#include <cctype>
#include <chrono>

namespace Osql {

namespace {

// For a string of blanks only, from lands at the end and to at the start, so the comparison fails
// and the result is empty. For " GO " from is 1 and to is 3.
std::string trimmed(const std::string& s)
{
    // isspace is undefined for negative values, which bytes of non-ASCII UTF-8 text are where char
    // is signed; hence the cast.
    const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    const auto from = std::find_if_not(s.begin(), s.end(), blank);
    const auto to = std::find_if_not(s.rbegin(), s.rend(), blank).base();
    return from < to ? std::string(from, to) : std::string();
}

} // namespace

std::string usage()
{
    return "usage: OSQL -U login [-P password] -S instance -d database -i file [-X [-H history-id]]";
}

// The switch only picks the slot an option fills; the code after it reads the value, so duplicates
// and missing values are handled once for all of them. "-Usa" and "-U sa" both give the login
// "sa".
std::optional<Options> parseArguments(const std::vector<std::string>& args,
                                      const std::optional<std::string>& envPassword, std::string& error)
{
    Options o;
    std::optional<std::string> login, password, instance, database, input, history;
    auto fail = [&](const std::string& why) {
        error = why;
        return std::optional<Options>();
    };
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args.at(i);
        std::optional<std::string>* slot = nullptr;
        if (a.size() >= 2 && a.at(0) == '-') {
            switch (a.at(1)) {
            case 'U':
                slot = &login;
                break;
            case 'P':
                slot = &password;
                break;
            case 'S':
                slot = &instance;
                break;
            case 'd':
                slot = &database;
                break;
            case 'i':
                slot = &input;
                break;
            case 'H':
                slot = &history;
                break;
            case 'X':
                // -X takes no value, so "-X1" is refused, and the continue skips the value
                // handling below.
                if (a.size() != 2)
                    return fail("unknown argument " + a);
                if (o.transaction)
                    return fail("-X given twice");
                o.transaction = true;
                continue;
            default:
                break;
            }
        }
        // Still null for a bare word, a lone "-" and a letter the switch does not know.
        if (!slot)
            return fail("unknown argument " + a);
        // Messages about a known option name its two characters only, so an attached password as
        // in "-Psecret" is not echoed.
        const std::string name = a.substr(0, 2);
        if (slot->has_value())
            return fail(name + " given twice");
        if (a.size() > 2) {
            *slot = a.substr(2); // attached form, -Usa
        } else {
            // The next argument is the value whatever it looks like: "-P -X" makes "-X" the
            // password and starts no transaction.
            if (i + 1 >= args.size())
                return fail(name + " needs a value");
            *slot = args.at(++i);
        }
    }
    if (!login)
        return fail("-U login is missing");
    if (!instance)
        return fail("-S instance is missing");
    if (!database)
        return fail("-d database is missing");
    if (!input)
        return fail("-i file is missing");
    // Presence is tested, not content: an empty value after -P counts as given and wins over
    // envPassword.
    if (!password && !envPassword)
        return fail("no password: give -P or set OSQLPASSWORD");
    if (history) {
        // Eighteen digits stay below 10^18 and fit int64_t, so stoll cannot throw. Text that is
        // empty, too long or not all digits becomes 0 and is refused together with a real 0.
        const bool digits =
            !history->empty() && history->size() <= 18 &&
            std::all_of(history->begin(), history->end(), [](char c) { return c >= '0' && c <= '9'; });
        const int64_t id = digits ? std::stoll(*history) : 0;
        if (id <= 0)
            return fail("-H needs the number of a history row");
        // run writes the history row only in its transaction branch, so without -X the option
        // would have no effect.
        if (!o.transaction)
            return fail("-H needs -X");
        o.historyRow = id;
    }
    o.login = *login;
    o.password = password ? *password : *envPassword;
    o.instance = *instance;
    o.database = *database;
    o.inputFile = *input;
    return o;
}

// The whole trimmed line must be the two letters: "  go " ends a batch, while "GO 5" and "GO;"
// stay part of the batch text.
bool isBatchSeparator(const std::string& line)
{
    const std::string t = trimmed(line);
    return t.size() == 2 && std::toupper(static_cast<unsigned char>(t[0])) == 'G' &&
           std::toupper(static_cast<unsigned char>(t[1])) == 'O';
}

void BatchReader::open(const std::string& path)
{
    m_reader.open(path);
}

// Only whole lines are looked at, so a GO line inside a comment or a string literal also ends the
// batch. Blank lines at the start of a batch are kept, because the server's line numbers count
// them and Printer::message maps those back to the file.
bool BatchReader::next(Batch& batch)
{
    std::string line;
    batch.text.clear();
    batch.firstLine = 0;
    bool blank = true;
    while (m_reader.next(line)) {
        if (isBatchSeparator(line)) {
            if (!blank)
                return true;
            batch.text.clear();
            batch.firstLine = 0;
            continue;
        }
        // Zero means that no line has been taken yet. The text cannot tell that, since it is still
        // empty after an empty first line, which needs its LF all the same.
        if (batch.firstLine == 0) {
            batch.firstLine = m_reader.lineNumber();
        } else {
            batch.text += '\n';
        }
        batch.text += line;
        if (blank && !trimmed(line).empty())
            blank = false;
    }
    // The last batch needs no closing GO; blanks left after the last GO make no batch.
    return !blank;
}

void Printer::message(int number, int severity, int state, int line, const std::string& text,
                      int64_t batchFirstLine)
{
    if (severity > 10) {
        m_out << "Msg " << number << ", Level " << severity << ", State " << state << ", Line " << line;
        if (line > 0 && batchFirstLine > 0)
            m_out << " (script line " << (batchFirstLine + line - 1) << ')';
        m_out << '\n';
    }
    m_out << text << '\n';
}

void Printer::clientMessage(int number, const std::string& text)
{
    m_out << "Client message " << number << ": " << text << '\n';
}

void Printer::columns(const std::vector<std::string>& names)
{
    // A result set still open is closed without a count, so its held rows are printed before its
    // columns are replaced.
    if (m_inResult)
        done(-1);
    m_inResult = true;
    m_headPrinted = false;
    m_columns = names;
    m_width.clear();
    // At least 1, so that a column without a name still gets a dash under it.
    for (const std::string& n : names)
        m_width.push_back(std::max<size_t>(Tds::utf16Length(n), 1));
    m_pending.clear();
}

// Until the head is printed, rows are held and may widen the columns. After that the widths are
// fixed, and a longer cell pushes the rest of its line to the right.
void Printer::row(const std::vector<std::optional<std::string>>& values)
{
    std::vector<std::string> cells;
    cells.reserve(values.size());
    for (const auto& v : values)
        cells.push_back(v ? *v : std::string("NULL"));
    if (m_headPrinted) {
        printRow(cells);
        return;
    }
    for (size_t c = 0; c < m_width.size() && c < cells.size(); ++c)
        m_width[c] = std::max(m_width[c], Tds::utf16Length(cells[c]));
    m_pending.push_back(std::move(cells));
    if (m_pending.size() >= kAlignRows)
        printHead();
}

void Printer::done(int64_t rowCount)
{
    // A result set with fewer than kAlignRows rows is printed here, and one without rows still
    // shows its head. Without an open result set, done(3) prints just "(3 rows affected)".
    if (m_inResult && !m_headPrinted)
        printHead();
    if (rowCount >= 0)
        m_out << '(' << rowCount << (rowCount == 1 ? " row affected)" : " rows affected)") << '\n';
    if (m_inResult)
        m_out << '\n';
    m_inResult = false;
    m_headPrinted = false;
}

void Printer::printHead()
{
    printRow(m_columns);
    std::vector<std::string> rule;
    for (size_t w : m_width)
        rule.emplace_back(w, '-');
    printRow(rule);
    for (const std::vector<std::string>& r : m_pending)
        printRow(r);
    m_pending.clear();
    m_headPrinted = true;
}

// Missing cells print as blanks and surplus cells are dropped.
void Printer::printRow(const std::vector<std::string>& cells)
{
    std::string line;
    for (size_t c = 0; c < m_width.size(); ++c) {
        if (c > 0)
            line += ' ';
        const std::string cell = c < cells.size() ? cells[c] : std::string();
        line += cell;
        // The min keeps the unsigned subtraction from wrapping: a cell of 6 in a column of 4 gives
        // 4 - 4 = 0 blanks.
        line.append(m_width[c] - std::min(m_width[c], Tds::utf16Length(cell)), ' ');
    }
    // Trailing blanks only widen the log.
    while (!line.empty() && line.back() == ' ')
        line.pop_back();
    m_out << line << '\n';
}

namespace {

// Hands what the server says about one batch to the printer.
class BatchPrinter : public Tds::Sink
{
public:
    BatchPrinter(Printer& printer, int64_t firstLine) : m_printer(printer), m_firstLine(firstLine) {}
    void message(const Tds::Message& m) override
    {
        if (m.fromClient)
            m_printer.clientMessage(m.number, m.text);
        else
            m_printer.message(m.number, m.severity, m.state, m.line, m.text, m_firstLine);
    }
    void columns(const std::vector<std::string>& names) override { m_printer.columns(names); }
    void row(std::vector<std::optional<std::string>>&& values) override { m_printer.row(values); }
    void done(int64_t rowCount) override { m_printer.done(rowCount); }

private:
    Printer& m_printer;
    int64_t m_firstLine;
};

} // namespace

int run(const std::vector<std::string>& args, const std::optional<std::string>& envPassword,
        std::ostream& out, std::ostream& err)
{
    std::string error;
    const std::optional<Options> options = parseArguments(args, envPassword, error);
    if (!options) {
        err << "OSQL: " << error << "; " << usage() << '\n';
        err.flush();
        return UsageError;
    }
    BatchReader reader;
    try {
        // Opened before the login, so an unreadable script ends the run without a connection.
        reader.open(options->inputFile);
    } catch (const TextDecode::ReadError& e) {
        out << "OSQL: " << e.what() << '\n';
        out.flush();
        return ScriptUnreadable;
    }

    Tds::Session connection;
    // A patch statement may run for a long time; the tool waits as long as the server works.
    connection.setQueryTimeout(0);
    try {
        connection.open({options->instance, options->database, options->login, options->password});
    } catch (const Tds::Error& e) {
        out << "OSQL: cannot log in to database " << options->database << " on " << options->instance
            << " as " << options->login << ": " << e.text() << " (error " << e.number() << ")\n";
        out.flush();
        return LoginFailed;
    }

    Printer printer(out);
    bool failed = false;
    Batch batch;
    // -X: one transaction; any error rolls it back (XACT_ABORT) and the first failed batch ends the script.
    const auto control = [&](const std::string& text) {
        // True on success, the reverse of runBatch, whose true means that the batch raised an
        // error.
        BatchPrinter sink(printer, 0);
        return !connection.runBatch(text, sink);
    };
    const auto rollBack = [&](const std::string& why) {
        try {
            // XACT_ABORT may have ended the transaction already, and a ROLLBACK without one would
            // raise an error of its own.
            control("IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION");
        } catch (const Tds::Error&) {
            // A lost connection: the server rolls back what the session left open.
        }
        printer.flush();
        out << "OSQL: " << why << "; the script's transaction was rolled back, nothing of it stayed\n";
        out.flush();
        return RolledBack;
    };
    if (options->transaction) {
        try {
            if (!control("SET XACT_ABORT ON;\nBEGIN TRANSACTION"))
                return rollBack("the transaction could not begin");
        } catch (const Tds::Error& e) {
            out << "OSQL: the transaction could not begin: " << e.text() << " (error " << e.number() << ")\n";
            out.flush();
            return BatchFailed;
        }
    }
    // Output goes out at least every 100 ms, so a run log follows a long script
    // closely, without one write for every batch of a script of thousands.
    using Clock = std::chrono::steady_clock;
    Clock::time_point lastFlush = Clock::now();
    for (;;) {
        try {
            if (!reader.next(batch))
                break;
        } catch (const TextDecode::ReadError& e) {
            out << "OSQL: " << e.what() << '\n';
            out.flush();
            // Without -X the batches already run keep their effect; with -X they are undone.
            return options->transaction ? rollBack("the script could not be read") : ScriptUnreadable;
        }
        BatchPrinter sink(printer, batch.firstLine);
        try {
            // Without -X a batch that raises errors is only remembered and the next one still
            // runs. A thrown Tds::Error ends the script in both modes.
            if (connection.runBatch(batch.text, sink))
                failed = true;
        } catch (const Tds::Error& e) {
            out << "OSQL: the batch at line " << batch.firstLine << " failed: " << e.text() << " (error "
                << e.number() << "); the rest of the script was not run\n";
            out.flush();
            return options->transaction ? rollBack("the connection was lost") : BatchFailed;
        }
        if (failed && options->transaction)
            return rollBack("the batch at line " + std::to_string(batch.firstLine) + " failed");
        if (Clock::now() - lastFlush >= std::chrono::milliseconds(100)) {
            printer.flush();
            lastFlush = Clock::now();
        }
    }
    if (options->transaction) {
        try {
            // Written inside the transaction, so the row's "ok" and the script's changes are
            // committed or lost together.
            if (options->historyRow &&
                !control(HistoryRow::finishStatement(*options->historyRow, "ok", Success)))
                return rollBack("the history row could not be written");
            if (!control("COMMIT TRANSACTION")) {
                printer.flush();
                out << "OSQL: COMMIT failed\n";
                out.flush();
                return BatchFailed;
            }
        } catch (const Tds::Error& e) {
            // Whether a COMMIT that lost its connection went through, only the server knows.
            printer.flush();
            out << "OSQL: the connection was lost at the end of the script: " << e.text() << " (error "
                << e.number() << ")\n";
            out.flush();
            return BatchFailed;
        }
    }
    printer.flush();
    // failed can be true here only without -X, since the loop returns at the first failed batch of
    // a transaction.
    return failed ? BatchFailed : Success;
}

} // namespace Osql
