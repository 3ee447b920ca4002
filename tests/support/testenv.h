#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest-printers.h>

#include <algorithm>
#include <ostream>

// A fresh application folder for one test; app().appFolder points at it
// while it lives and goes back to the folder before when it is gone.
class TestAppFolder
{
public:
    TestAppFolder();
    ~TestAppFolder();
    TestAppFolder(const TestAppFolder&) = delete;
    TestAppFolder& operator=(const TestAppFolder&) = delete;
    QString path() const { return m_dir.path(); }
    QString file(const QString& name) const { return m_dir.path() + u'/' + name; }

private:
    QTemporaryDir m_dir;
    QString m_before;
};

void writeFile(const QString& path, const QByteArray& data);
QByteArray readFile(const QString& path);

// Readable failure messages: texts print as texts, not as arrays of QChar.
// Every test file must see the same printers (tests/CMakeLists.txt includes
// this header into each one): a file without them would make GoogleTest's
// printer for QString a different function there, and the linker keeps only one.
inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}
// Bytes as a C string literal, so control and binary bytes stay visible; a
// long array shows its start and its size.
inline void PrintTo(const QByteArray& bytes, std::ostream* os)
{
    static const char hex[] = "0123456789abcdef";
    constexpr qsizetype kShown = 2000;
    *os << '"';
    for (const char c : bytes.first(std::min(bytes.size(), kShown))) {
        const auto b = static_cast<unsigned char>(c);
        if (c == '\\' || c == '"')
            *os << '\\' << c;
        else if (c == '\r')
            *os << "\\r";
        else if (c == '\n')
            *os << "\\n";
        else if (c == '\t')
            *os << "\\t";
        else if (b < 0x20 || b >= 0x7f)
            *os << "\\x" << hex[b >> 4] << hex[b & 15];
        else
            *os << c;
    }
    *os << '"';
    if (bytes.size() > kShown)
        *os << "... (" << bytes.size() << " bytes)";
}
inline void PrintTo(const QStringList& texts, std::ostream* os)
{
    *os << "{ ";
    for (qsizetype i = 0; i < texts.size(); ++i)
        *os << (i ? ", \"" : "\"") << texts[i].toStdString() << '"';
    *os << " }";
}

// A string literal compared with a text prints as its characters, not as an
// address: GoogleTest does this only for std::string, through these classes.
namespace testing::internal {
template <> class FormatForComparison<const char*, QString>
{
public:
    static std::string Format(const char* value) { return PrintToString(value); }
};
template <> class FormatForComparison<const char*, QByteArray>
{
public:
    static std::string Format(const char* value) { return PrintToString(value); }
};
} // namespace testing::internal
