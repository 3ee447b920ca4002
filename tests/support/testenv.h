#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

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
