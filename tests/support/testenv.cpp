/*
 * Gives a test an application folder of its own by pointing the process-wide app().appFolder at a
 * temporary folder, and reads and writes whole files, creating missing parent folders on the way.
 */
#include "support/testenv.h"

#include "core/common/appvalues.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

TestAppFolder::TestAppFolder()
    : m_dir(QDir::tempPath() + QStringLiteral("/pu-app-XXXXXX")), m_before(app().appFolder)
{
    app().appFolder = m_dir.path();
}

TestAppFolder::~TestAppFolder()
{
    // A value that was set after the constructor ran is left alone.
    if (app().appFolder == m_dir.path())
        app().appFolder = m_before;
}

void writeFile(const QString& path, const QByteArray& data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(data);
}

QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}
