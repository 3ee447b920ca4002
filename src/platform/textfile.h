#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QStringList>

#include <memory>

// Text files are UTF-8 when they are valid UTF-8 (a byte-order mark is dropped),
// Windows-1252 otherwise; they are written as UTF-8.
namespace TextFile {

bool isValidUtf8(const char* data, qsizetype size);
QString decodeWindows1252(const char* data, qsizetype size);
QString decode(const QByteArray& bytes);

// Splits at CR, CR LF or LF; a final line end does not add an empty line.
QStringList splitLines(const QString& text);

// Reads a whole file; throws AppError when it cannot be opened or read.
QString readAll(const QString& path);

// Reads a file line by line without holding it whole: one pass checks the
// encoding, the next decodes line by line.
class LineReader
{
public:
    LineReader() = default;
    ~LineReader();
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // Throws AppError when the file cannot be opened or read.
    void open(const QString& path);
    // False at the end of the file; throws AppError on a read failure.
    bool next(QString& line);
    void close();
    // 1-based number of the line last returned.
    qint64 lineNumber() const { return m_lineNumber; }

private:
    bool fill();

    QFile m_file;
    bool m_utf8 = true;
    QByteArray m_buffer;
    qsizetype m_pos = 0;
    bool m_eof = false;
    qint64 m_lineNumber = 0;
};

} // namespace TextFile
