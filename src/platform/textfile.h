#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QStringList>

#include "platform/textdecode.h"

#include <memory>

// Text files are UTF-16 when they start with its byte-order mark (FF FE little
// endian, FE FF big endian), else UTF-8 when they are valid UTF-8 (a byte-order
// mark is dropped), else Windows-1252. They are written as UTF-8.
namespace TextFile {

// The rules themselves live in TextDecode, which the query tool shares without Qt.
using Encoding = TextDecode::Encoding;

bool isValidUtf8(const char* data, qsizetype size);
QString decodeWindows1252(const char* data, qsizetype size);
// The encoding of a whole file's bytes.
Encoding encodingOf(const QByteArray& bytes);
QString decode(const QByteArray& bytes);
// UTF-16 with its byte-order mark for a file that was UTF-16, UTF-8 otherwise.
QByteArray encode(const QString& text, Encoding encoding);

// Splits at CR, CR LF or LF; a final line end does not add an empty line.
QStringList splitLines(const QString& text);

// Reads a whole file; throws AppError when it cannot be opened or read.
QString readAll(const QString& path);

// Reads a file line by line without holding it whole, by the rules and with the
// reader of TextDecode: time grows with the length of the file, however long its lines are.
class LineReader
{
public:
    // Throws AppError when the file cannot be opened or read.
    void open(const QString& path);
    // False at the end of the file; throws AppError on a read failure.
    bool next(QString& line);
    void close() { m_reader.close(); }
    // 1-based number of the line last returned.
    qint64 lineNumber() const { return m_reader.lineNumber(); }

private:
    TextDecode::Utf8LineReader m_reader;
    std::string m_line;
};

} // namespace TextFile
