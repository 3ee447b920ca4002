#pragma once

#include "platform/textfile.h"

#include <QString>

class AppError;

// The statement rules of import files, shared by every import: a statement
// starts on a line whose first character (after leading blanks) is "<" and
// ends on a line whose last character is ">"; its lines are joined with
// nothing between them, leading blanks removed.
class StatementReader
{
public:
    // Throws AppError when the file cannot be opened.
    void open(const QString& path);
    // The next complete statement, false at the end of the file. Throws
    // AppError on a read failure. Blank statements ("<>") are passed over.
    bool next(QString& statement);
    void close() { m_lines.close(); }

    // After next() returned false: the file ended inside a statement.
    bool unfinished() const { return m_inStatement; }
    // The error that names the file and the first line of that statement.
    AppError unfinishedError() const;

    // Gathering one line; true when the line completes a statement, which
    // is then in statement. Exposed for tests and benchmarks.
    bool feed(const QString& rawLine, QString& statement);

private:
    TextFile::LineReader m_lines;
    QString m_path;
    QString m_buffer;
    bool m_inStatement = false;
    QString m_firstLine;
    qint64 m_firstLineNumber = 0;
    qint64 m_lineNumber = 0;
};
