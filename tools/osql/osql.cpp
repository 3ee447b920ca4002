#include "osql.h"

#include "patch/patchhistory.h"
#include "platform/apperror.h"
#include "platform/dbclient.h"

#include <QElapsedTimer>

#include <algorithm>

namespace Osql {

QString usage()
{
    return QStringLiteral(
        "usage: OSQL -U login [-P password] -S instance -d database -i file [-X [-H history-id]]");
}

std::optional<Options> parseArguments(const QStringList& args, const std::optional<QString>& envPassword,
                                      QString& error)
{
    Options o;
    std::optional<QString> login, password, instance, database, input, history;
    auto fail = [&](const QString& why) {
        error = why;
        return std::optional<Options>();
    };
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& a = args.at(i);
        std::optional<QString>* slot = nullptr;
        if (a.size() >= 2 && a.at(0) == u'-') {
            switch (a.at(1).unicode()) {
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
                if (a.size() != 2)
                    return fail(QStringLiteral("unknown argument %1").arg(a));
                if (o.transaction)
                    return fail(QStringLiteral("-X given twice"));
                o.transaction = true;
                continue;
            default:
                break;
            }
        }
        if (!slot)
            return fail(QStringLiteral("unknown argument %1").arg(a));
        const QString name = a.left(2);
        if (slot->has_value())
            return fail(QStringLiteral("%1 given twice").arg(name));
        if (a.size() > 2) {
            *slot = a.mid(2); // attached form, -Usa
        } else {
            if (i + 1 >= args.size())
                return fail(QStringLiteral("%1 needs a value").arg(name));
            *slot = args.at(++i);
        }
    }
    if (!login)
        return fail(QStringLiteral("-U login is missing"));
    if (!instance)
        return fail(QStringLiteral("-S instance is missing"));
    if (!database)
        return fail(QStringLiteral("-d database is missing"));
    if (!input)
        return fail(QStringLiteral("-i file is missing"));
    if (!password && !envPassword)
        return fail(QStringLiteral("no password: give -P or set OSQLPASSWORD"));
    if (history) {
        bool isNumber = false;
        const qint64 id = history->toLongLong(&isNumber);
        if (!isNumber || id <= 0 || !history->front().isDigit())
            return fail(QStringLiteral("-H needs the number of a history row"));
        if (!o.transaction)
            return fail(QStringLiteral("-H needs -X"));
        o.historyRow = id;
    }
    o.login = *login;
    o.password = password ? *password : *envPassword;
    o.instance = *instance;
    o.database = *database;
    o.inputFile = *input;
    return o;
}

bool isBatchSeparator(const QString& line)
{
    return line.trimmed().compare(QLatin1String("GO"), Qt::CaseInsensitive) == 0;
}

void BatchReader::open(const QString& path)
{
    m_reader.open(path);
}

bool BatchReader::next(Batch& batch)
{
    QString line;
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
        if (batch.firstLine == 0) {
            batch.firstLine = m_reader.lineNumber();
        } else {
            batch.text += u'\n';
        }
        batch.text += line;
        if (blank && !line.trimmed().isEmpty())
            blank = false;
    }
    return !blank;
}

void Printer::message(int number, int severity, int state, int line, const QString& text,
                      qint64 batchFirstLine)
{
    if (severity > 10) {
        m_out << "Msg " << number << ", Level " << severity << ", State " << state << ", Line " << line;
        if (line > 0 && batchFirstLine > 0)
            m_out << " (script line " << (batchFirstLine + line - 1) << ')';
        m_out << '\n';
    }
    m_out << text << '\n';
}

void Printer::clientMessage(int number, const QString& text)
{
    m_out << "Client message " << number << ": " << text << '\n';
}

void Printer::columns(const QStringList& names)
{
    if (m_inResult)
        done(-1);
    m_inResult = true;
    m_headPrinted = false;
    m_columns = names;
    m_width.clear();
    for (const QString& n : names)
        m_width.append(std::max<qsizetype>(n.size(), 1));
    m_pending.clear();
}

void Printer::row(const QList<std::optional<QString>>& values)
{
    QStringList cells;
    for (const auto& v : values)
        cells.append(v ? *v : QStringLiteral("NULL"));
    if (m_headPrinted) {
        printRow(cells);
        return;
    }
    for (qsizetype c = 0; c < m_width.size() && c < cells.size(); ++c)
        m_width[c] = std::max(m_width[c], cells.at(c).size());
    m_pending.append(cells);
    if (m_pending.size() >= kAlignRows)
        printHead();
}

void Printer::done(qint64 rowCount)
{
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
    QStringList rule;
    for (qsizetype w : m_width)
        rule << QString(w, u'-');
    printRow(rule);
    for (const QStringList& r : m_pending)
        printRow(r);
    m_pending.clear();
    m_headPrinted = true;
}

void Printer::printRow(const QStringList& cells)
{
    QString line;
    for (qsizetype c = 0; c < m_width.size(); ++c) {
        if (c > 0)
            line += u' ';
        line += (c < cells.size() ? cells.at(c) : QString()).leftJustified(m_width[c]);
    }
    // Trailing blanks only widen the log.
    while (line.endsWith(u' '))
        line.chop(1);
    m_out << line << '\n';
}

} // namespace Osql

namespace Osql {

namespace {

// Hands what the server says about one batch to the printer.
class BatchPrinter : public DbBatchSink
{
public:
    BatchPrinter(Printer& printer, qint64 firstLine) : m_printer(printer), m_firstLine(firstLine) {}
    void message(const DbMessage& m) override
    {
        if (m.fromClient)
            m_printer.clientMessage(m.number, m.text);
        else
            m_printer.message(m.number, m.severity, m.state, m.line, m.text, m_firstLine);
    }
    void resultColumns(const QStringList& names) override { m_printer.columns(names); }
    void resultRow(const QList<std::optional<QString>>& values) override { m_printer.row(values); }
    void resultDone(qint64 rowCount) override { m_printer.done(rowCount); }

private:
    Printer& m_printer;
    qint64 m_firstLine;
};

} // namespace

int run(const QStringList& args, const std::optional<QString>& envPassword, QTextStream& out,
        QTextStream& err)
{
    QString error;
    const std::optional<Options> options = parseArguments(args, envPassword, error);
    if (!options) {
        err << "OSQL: " << error << "; " << usage() << '\n';
        return UsageError;
    }
    BatchReader reader;
    try {
        reader.open(options->inputFile);
    } catch (const AppError& e) {
        out << "OSQL: " << e.message() << '\n';
        return ScriptUnreadable;
    }

    DbConnection connection;
    // A patch statement may run for a long time; the tool waits as long as the server works.
    connection.setQueryTimeout(0);
    try {
        connection.open({options->instance, options->database, options->login, options->password});
    } catch (const AppError& e) {
        out << "OSQL: cannot log in to database " << options->database << " on " << options->instance
            << " as " << options->login << ": " << e.message() << " (error " << e.number() << ")\n";
        return LoginFailed;
    }

    Printer printer(out);
    bool failed = false;
    Batch batch;
    // -X: one transaction; any error rolls it back (XACT_ABORT) and the first failed batch ends the script.
    const auto control = [&](const QString& text) {
        BatchPrinter sink(printer, 0);
        return !connection.runBatch(text, sink);
    };
    const auto rollBack = [&](const QString& why) {
        try {
            control(QStringLiteral("IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION"));
        } catch (const AppError&) {
            // A lost connection: the server rolls back what the session left open.
        }
        printer.flush();
        out << "OSQL: " << why << "; the script's transaction was rolled back, nothing of it stayed\n";
        return RolledBack;
    };
    if (options->transaction) {
        try {
            if (!control(QStringLiteral("SET XACT_ABORT ON;\nBEGIN TRANSACTION")))
                return rollBack(QStringLiteral("the transaction could not begin"));
        } catch (const AppError& e) {
            out << "OSQL: the transaction could not begin: " << e.message() << " (error " << e.number()
                << ")\n";
            return BatchFailed;
        }
    }
    // Output goes out at least every 100 ms, so a run log follows a long script
    // closely, without one write for every batch of a script of thousands.
    QElapsedTimer sinceFlush;
    sinceFlush.start();
    for (;;) {
        try {
            if (!reader.next(batch))
                break;
        } catch (const AppError& e) {
            out << "OSQL: " << e.message() << '\n';
            return options->transaction ? rollBack(QStringLiteral("the script could not be read"))
                                        : ScriptUnreadable;
        }
        BatchPrinter sink(printer, batch.firstLine);
        try {
            if (connection.runBatch(batch.text, sink))
                failed = true;
        } catch (const AppError& e) {
            out << "OSQL: the batch at line " << batch.firstLine << " failed: " << e.message() << " (error "
                << e.number() << "); the rest of the script was not run\n";
            return options->transaction ? rollBack(QStringLiteral("the connection was lost")) : BatchFailed;
        }
        if (failed && options->transaction)
            return rollBack(QStringLiteral("the batch at line %1 failed").arg(batch.firstLine));
        if (sinceFlush.elapsed() >= 100) {
            printer.flush();
            sinceFlush.restart();
        }
    }
    if (options->transaction) {
        try {
            if (options->historyRow && !control(PatchHistory::finishStatement(
                                           *options->historyRow, PatchHistory::Result::Ok, Success)))
                return rollBack(QStringLiteral("the history row could not be written"));
            if (!control(QStringLiteral("COMMIT TRANSACTION"))) {
                printer.flush();
                out << "OSQL: COMMIT failed\n";
                return BatchFailed;
            }
        } catch (const AppError& e) {
            // Whether a COMMIT that lost its connection went through, only the server knows.
            printer.flush();
            out << "OSQL: the connection was lost at the end of the script: " << e.message() << " (error "
                << e.number() << ")\n";
            return BatchFailed;
        }
    }
    printer.flush();
    return failed ? BatchFailed : Success;
}

} // namespace Osql
