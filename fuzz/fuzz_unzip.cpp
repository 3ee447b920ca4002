// Extraction engine: any archive bytes give a known status, and nothing is
// ever written outside the extraction folder, as a link, or left half-written.
#include "platform/unzipengine.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <cstdint>
#include <cstring>

namespace {

// Extracts the input as an archive three times into a fresh folder: as a test run, plainly, and
// with the overwrite prompt on. password and replace answer the engine's questions, so no run
// waits for a user, and extract sets the options for each run. Afterwards the target inspects what
// lies on disk and traps on a broken rule.
int password(char* buffer, int size, const char*, const char*)
{
    std::strncpy(buffer, "pw", size_t(size) - 1);
    return UnzipEngine::PasswordEntered;
}

int replace(char*)
{
    return UnzipEngine::ReplaceYes;
}

// A status outside this list traps in the target, so a new engine status has to be added here too.
bool knownStatus(int32_t s)
{
    switch (s) {
    case 0:
    case 1:
    case 2:
    case 4:
    case 9:
    case 11:
    case 50:
    case 51:
    case 80:
    case 81:
    case 82:
        return true;
    default:
        return false;
    }
}

int32_t extract(const QByteArray& zip, const QByteArray& out, bool test, bool prompt, bool folders)
{
    UnzipEngine::Options o{};
    o.MessageLevel = 0;
    o.HonorDirectories = folders;
    o.OverWriteFiles = 1;
    o.CaseSensitive = 1;
    o.TestZip = test;
    o.PromptOverwrite = prompt;
    o.ZipFileName = zip.constData();
    o.ExtractDir = out.constData();
    UnzipEngine::UserFunctions f{};
    f.password = &password;
    f.replace = &replace;
    return Wiz_SingleEntryUnzip(0, nullptr, 0, nullptr, &o, &f);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static QTemporaryDir dir;
    const QString base = dir.path() + QStringLiteral("/box");
    const QString out = base + QStringLiteral("/out");
    // Starting from an empty box, what is found later comes from this input alone. The archive
    // lies beside box, not in it, so it does not show up in the listing of box.
    QDir(base).removeRecursively();
    QDir().mkpath(out);
    const QString zipPath = dir.path() + QStringLiteral("/in.zip");
    QFile f(zipPath);
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(reinterpret_cast<const char*>(data), qint64(size));
    f.close();

    const QByteArray zip = QFile::encodeName(zipPath);
    const QByteArray target = QFile::encodeName(out);
    // Taken from the size so that an input replays the same way each time: 9 bytes junk the
    // folders, 10 keep them.
    const bool folders = size % 3 != 0; // mostly with folders, sometimes junked
    if (!knownStatus(extract(zip, target, true, false, folders)))
        __builtin_trap();
    if (!QDir(out).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
        __builtin_trap();                  // a test run writes nothing
    for (int pass = 0; pass < 2; ++pass) { // the second pass replaces what the first wrote
        if (!knownStatus(extract(zip, target, false, pass == 1, folders)))
            __builtin_trap();
    }
    // An entry that climbed one level with "../" would show up here beside out.
    if (QDir(base).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot) !=
        QStringList{QStringLiteral("out")})
        __builtin_trap();
    // Matches names ending like ".puz12-3" or ".tmp-12-3".
    static const QRegularExpression tempName(QStringLiteral("\\.(puz|tmp-)[0-9]+-[0-9]+$"));
    QDirIterator it(out, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        if (info.isSymLink() || tempName.match(info.fileName()).hasMatch())
            __builtin_trap();
    }
    return 0;
}
