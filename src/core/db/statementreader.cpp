#include "core/db/statementreader.h"

#include "platform/apperror.h"

void StatementReader::open(const QString& path)
{
    m_path = path;
    m_buffer.clear();
    m_inStatement = false;
    m_firstLine.clear();
    m_lineNumber = 0;
    m_lines.open(path);
}

bool StatementReader::feed(const QString& rawLine, QString& statement)
{
    ++m_lineNumber;
    // Only spaces count as leading blanks: a tab before "<" means no statement starts.
    qsizetype start = 0;
    while (start < rawLine.size() && rawLine.at(start) == u' ')
        ++start;
    const QStringView line = QStringView(rawLine).mid(start);
    const bool opens = !line.isEmpty() && line.front() == u'<';
    const bool closes = !line.isEmpty() && line.back() == u'>';

    if (opens) {
        // An opening line replaces whatever was gathered before.
        m_inStatement = true;
        m_firstLineNumber = m_lineNumber;
        if (!closes || line.size() == 1) {
            // Kept only for a statement that goes on: it names the statement if the file ends inside it.
            m_firstLine = line.toString();
            m_buffer = line.mid(1).toString();
            return false;
        }
        m_buffer = line.mid(1, line.size() - 2).toString();
    } else if (closes) {
        m_buffer += line.left(line.size() - 1);
    } else {
        m_buffer += line;
        return false;
    }
    // Executed statements are never gathered into the next one.
    statement.swap(m_buffer);
    m_buffer.clear();
    m_inStatement = false;
    return true;
}

bool StatementReader::next(QString& statement)
{
    QString line;
    while (m_lines.next(line)) {
        if (feed(line, statement) && !QStringView(statement).trimmed().isEmpty())
            return true;
    }
    return false;
}

AppError StatementReader::unfinishedError() const
{
    return AppError(
        AppError::UnfinishedStatement,
        QStringLiteral("The import file %1 ends inside a statement that was never closed by \">\"; "
                       "it was not executed. The statement begins at line %2: %3")
            .arg(m_path)
            .arg(m_firstLineNumber)
            .arg(m_firstLine.left(200)));
}
