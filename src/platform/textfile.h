#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QStringList>

#include <memory>

// Text files are UTF-16 when they start with its byte-order mark (FF FE little
// endian, FE FF big endian), else UTF-8 when they are valid UTF-8 (a byte-order
// mark is dropped), else Windows-1252. They are written as UTF-8.
namespace TextFile {

enum class Encoding
{
    Utf8,
    Windows1252,
    Utf16LE,
    Utf16BE,
};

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

// Reads a file line by line without holding it whole: unless the file is
// UTF-16, one pass checks the encoding; the next decodes piece by piece. Time
// grows with the length of the file, however long its lines are.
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
    void fill();

    QFile m_file;
    Encoding m_encoding = Encoding::Utf8;
    QByteArray m_carry; // the start of a character that the last read cut in two
    QString m_text;     // decoded text; from m_pos on not yet returned
    qsizetype m_pos = 0;
    qsizetype m_scanned = 0; // no line end in m_text between m_pos and here
    bool m_eof = false;
    qint64 m_lineNumber = 0;
};

} // namespace TextFile
