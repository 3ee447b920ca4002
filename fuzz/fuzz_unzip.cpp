// Extraction engine on damaged archives: never crashes, and nothing is ever
// written outside the extraction folder.
#include "platform/unzipengine.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>

#include <cstdint>

namespace {

int quietPrint(char*, unsigned long)
{
    return 0;
}

int noPassword(char*, int, const char*, const char*)
{
    return 1;
}

int replaceYes(char*)
{
    return UnzipEngine::ReplaceYes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    QTemporaryDir root;
    const QString archive = root.path() + QStringLiteral("/in.zip");
    const QString out = root.path() + QStringLiteral("/a/b/out");
    QDir().mkpath(out);
    {
        QFile f(archive);
        f.open(QIODevice::WriteOnly);
        f.write(reinterpret_cast<const char*>(data), qint64(size));
    }
    const QByteArray zipName = QFile::encodeName(archive);
    const QByteArray dirName = QFile::encodeName(out);
    UnzipEngine::Options options{};
    options.MessageLevel = 2;
    options.HonorDirectories = size > 0 && (data[0] & 1);
    options.OverWriteFiles = 1;
    options.CaseSensitive = 1;
    options.ZipFileName = zipName.constData();
    options.ExtractDir = dirName.constData();
    UnzipEngine::UserFunctions functions{};
    functions.print = quietPrint;
    functions.password = noPassword;
    functions.replace = replaceYes;
    Wiz_SingleEntryUnzip(0, nullptr, 0, nullptr, &options, &functions);

    // Only the archive and the folders leading to the extraction folder may exist outside it.
    QDirIterator it(root.path(), QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString p = it.next();
        if (p == archive || p == root.path() + QStringLiteral("/a") || p == root.path() + QStringLiteral("/a/b") ||
            p == out || p.startsWith(out + u'/'))
            continue;
        __builtin_trap();
    }
    return 0;
}
