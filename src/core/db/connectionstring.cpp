/*
 * Builds provider connection strings from separate values and scans such a string back in a single
 * left-to-right pass. Both builders send each value through quoteValue, so a ';' inside a password
 * cannot end its attribute early. The parser undoes that quoting, keeps its whole state in local
 * variables, and leaves by an exception at the first malformed attribute, so no partly filled
 * result is returned.
 */
#include "core/db/connectionstring.h"

#include "platform/apperror.h"

namespace ConnectionString {

namespace {

const QString kProvider = QStringLiteral("Provider=SQLOLEDB.1;Password=");
const QString kPersist = QStringLiteral(";Persist Security Info=True;User ID=");
const QString kCatalog = QStringLiteral(";Initial Catalog=");
const QString kSource = QStringLiteral(";Data Source=");

bool isBlank(QChar c)
{
    return c.isSpace();
}

[[noreturn]] void malformed(const QString& why, qsizetype position)
{
    // Offsets come in zero-based and are shown counted from 1, so offset 0 reads as character 1.
    // The text holds a fixed reason and a position only, because the string carries a password.
    throw AppError(
        AppError::BadInput,
        QStringLiteral("The connection string is malformed: %1 at character %2").arg(why).arg(position + 1),
        QStringLiteral("ConnectionString"));
}

} // namespace

QString quoteValue(const QString& value)
{
    // Outer blanks force quotes because parse trims plain values. The empty test must come before
    // front() and back(), which need at least one character. For example, a;b"c becomes "a;b""c".
    const bool needsQuotes = value.contains(u';') || value.contains(u'\'') || value.contains(u'"') ||
                             (!value.isEmpty() && (isBlank(value.front()) || isBlank(value.back())));
    if (!needsQuotes)
        return value;
    QString quoted = value;
    quoted.replace(QStringLiteral("\""), QStringLiteral("\"\""));
    return u'"' + quoted + u'"';
}

QString databaseString(const QString& password, const QString& login, const QString& database,
                       const QString& instance)
{
    return kProvider + quoteValue(password) + kPersist + quoteValue(login) + kCatalog + quoteValue(database) +
           kSource + quoteValue(instance);
}

QString loginString(const QString& password, const QString& login, const QString& instance)
{
    return kProvider + quoteValue(password) + kPersist + quoteValue(login) + kSource + quoteValue(instance);
}

Values parse(const QString& text)
{
    Values values;
    const qsizetype n = text.size();
    qsizetype i = 0;
    while (i < n) {
        // Attribute name, up to '='.
        const qsizetype nameStart = i;
        while (i < n && text[i] != u'=' && text[i] != u';')
            ++i;
        const QString name = text.mid(nameStart, i - nameStart).trimmed();
        // A trailing ';' or blanks at the end give an empty name and are accepted; "abc;" throws
        // at the offset where the name began.
        if (i >= n || text[i] == u';') {
            if (!name.isEmpty())
                malformed(QStringLiteral("an attribute without '='"), nameStart);
            ++i; // an empty attribute between two semicolons
            continue;
        }
        ++i; // '='

        // Value: quoted (double or single quotes, the quote doubled inside) or plain up to ';'.
        QString value;
        while (i < n && isBlank(text[i]))
            ++i;
        if (i < n && (text[i] == u'"' || text[i] == u'\'')) {
            const QChar quote = text[i];
            // Keeps the opening quote's offset for the error message while i moves on to the first
            // character of the value.
            const qsizetype open = i++;
            bool closed = false;
            while (i < n) {
                if (text[i] == quote) {
                    // The doubled quote must be tested before the closing one, or "a""b" would end
                    // after a instead of giving a"b. The other kind of quote is an ordinary
                    // character here.
                    if (i + 1 < n && text[i + 1] == quote) {
                        value += quote;
                        i += 2;
                        continue;
                    }
                    ++i;
                    closed = true;
                    break;
                }
                value += text[i++];
            }
            if (!closed)
                malformed(QStringLiteral("a quote that is not closed"), open);
            while (i < n && isBlank(text[i]))
                ++i;
            if (i < n && text[i] != u';')
                malformed(QStringLiteral("text after a closing quote"), i);
        } else {
            const qsizetype start = i;
            while (i < n && text[i] != u';')
                ++i;
            value = text.mid(start, i - start).trimmed();
        }
        // At the end of the text this makes i equal to n + 1, which is harmless since the outer
        // loop tests i < n before reading.
        ++i; // ';' or past the end

        auto is = [&name](const char* a) { return name.compare(QLatin1String(a), Qt::CaseInsensitive) == 0; };
        if (is("Data Source") || is("Server") || is("Address") || is("Addr") || is("Network Address"))
            values.server = value;
        else if (is("Initial Catalog") || is("Database"))
            values.database = value;
        else if (is("User ID") || is("UID") || is("User"))
            values.user = value;
        else if (is("Password") || is("PWD"))
            values.password = value;
    }
    return values;
}

} // namespace ConnectionString
