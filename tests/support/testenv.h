#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <ostream>

// A fresh application folder for one test; app().appFolder points at it.
class TestAppFolder
{
public:
    TestAppFolder();
    QString path() const { return m_dir.path(); }
    QString file(const QString& name) const { return m_dir.path() + u'/' + name; }

private:
    QTemporaryDir m_dir;
};

void writeFile(const QString& path, const QByteArray& data);
QByteArray readFile(const QString& path);

// Readable failure messages: texts print as texts, not as arrays of QChar.
// Declared here so that every test file sees the same printers.
inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}
inline void PrintTo(const QStringList& texts, std::ostream* os)
{
    *os << "{ ";
    for (qsizetype i = 0; i < texts.size(); ++i)
        *os << (i ? ", \"" : "\"") << texts[i].toStdString() << '"';
    *os << " }";
}
