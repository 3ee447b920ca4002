#include "osql.h"

#include "platform/apperror.h"

#include <algorithm>

namespace Osql {

QString usage()
{
    return QStringLiteral("usage: OSQL -U login [-P password] -S instance -d database -i file");
}

std::optional<Options> parseArguments(const QStringList& args, const std::optional<QString>& envPassword,
                                      QString& error)
{
    Options o;
    std::optional<QString> login, password, instance, database, input;
    auto fail = [&](const QString& why) {
        error = why;
        return std::optional<Options>();
    };
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& a = args.at(i);
        std::optional<QString>* slot = nullptr;
        if (a.size() >= 2 && a.at(0) == u'-') {
            switch (a.at(1).unicode()) {
            case 'U': slot = &login; break;
            case 'P': slot = &password; break;
            case 'S': slot = &instance; break;
            case 'd': slot = &database; break;
            case 'i': slot = &input; break;
            default: break;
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

void Printer::message(int number, int severity, int state, int line, const QString& text, qint64 batchFirstLine)
{
    if (severity > 10) {
        m_out << "Msg " << number << ", Level " << severity << ", State " << state << ", Line " << line;
        if (line > 0 && batchFirstLine > 0)
            m_out << " (script line " << (batchFirstLine + line - 1) << ')';
        m_out << '\n';
    }
    m_out << text << '\n';
}

void Printer::resultSet(const QStringList& columns, const QList<QStringList>& rows)
{
    const qsizetype n = columns.size();
    QList<qsizetype> width(n, 0);
    for (qsizetype c = 0; c < n; ++c)
        width[c] = std::max<qsizetype>(columns.at(c).size(), 1);
    for (const QStringList& row : rows)
        for (qsizetype c = 0; c < n && c < row.size(); ++c)
            width[c] = std::max(width[c], row.at(c).size());

    auto printRow = [&](const QStringList& cells) {
        QString line;
        for (qsizetype c = 0; c < n; ++c) {
            if (c > 0)
                line += u' ';
            line += (c < cells.size() ? cells.at(c) : QString()).leftJustified(width[c]);
        }
        // Trailing blanks of the last column only widen the log.
        while (line.endsWith(u' '))
            line.chop(1);
        m_out << line << '\n';
    };
    printRow(columns);
    QStringList rule;
    for (qsizetype c = 0; c < n; ++c)
        rule << QString(width[c], u'-');
    printRow(rule);
    for (const QStringList& row : rows)
        printRow(row);
    m_out << '(' << rows.size() << (rows.size() == 1 ? " row affected)" : " rows affected)") << "\n\n";
}

} // namespace Osql

namespace Osql {

int run(const QStringList& args, const std::optional<QString>& envPassword, QTextStream& out, QTextStream& err)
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
    out << "OSQL: no database client in this build\n";
    return LoginFailed;
}

} // namespace Osql
