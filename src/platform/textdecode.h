#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>

// The text-encoding rules of every file the program reads, without Qt: UTF-16
// when a file starts with its byte-order mark (FF FE little endian, FE FF big
// endian), else UTF-8 when it is valid UTF-8 (a byte-order mark is dropped),
// else Windows-1252. TextFile builds on these; the query tool reads its
// scripts with the line reader below, so that it needs no Qt.
namespace TextDecode {

enum class Encoding
{
    Utf8,
    Windows1252,
    Utf16LE,
    Utf16BE,
};

// The byte-order mark a file starts with: its length, and the UTF-16 encoding it names.
size_t byteOrderMark(const char* data, size_t size, std::optional<Encoding>& utf16);
// The length of the well-formed UTF-8 at p, up to a sequence that is malformed (bad set)
// or runs past the end.
size_t utf8ValidLength(const unsigned char* p, size_t size, bool& bad);
// The code point of a Windows-1252 byte.
char16_t windows1252(unsigned char c);

// A file that cannot be opened or read; what() says which and why.
class ReadError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Reads a file line by line as UTF-8 without holding it whole: unless the file
// is UTF-16, one pass checks the encoding; the next decodes piece by piece.
// Lines end at CR, CR LF or LF; a final line end does not add an empty line.
class Utf8LineReader
{
public:
    Utf8LineReader() = default;
    ~Utf8LineReader();
    Utf8LineReader(const Utf8LineReader&) = delete;
    Utf8LineReader& operator=(const Utf8LineReader&) = delete;

    // Throws ReadError when the file cannot be opened or read.
    void open(const std::string& path);
    // False at the end of the file; throws ReadError on a read failure.
    bool next(std::string& line);
    void close();
    // 1-based number of the line last returned.
    int64_t lineNumber() const { return m_lineNumber; }

private:
    size_t read(char* buffer, size_t size);
    void fill();

    std::FILE* m_file = nullptr;
    std::string m_path;
    Encoding m_encoding = Encoding::Utf8;
    std::string m_carry; // the start of a UTF-16 unit or pair that the last read cut in two
    std::string m_text;  // decoded text; from m_pos on not yet returned
    size_t m_pos = 0;
    size_t m_scanned = 0; // no line end in m_text between m_pos and here
    bool m_eof = false;
    int64_t m_lineNumber = 0;
};

} // namespace TextDecode
