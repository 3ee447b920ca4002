#include "core/release/patchfiles.h"

#include "platform/apperror.h"
#include "platform/fileops.h"

#include <QFileInfo>

#include <vector>

namespace PatchFiles {

namespace {

// The release's subfolder of that name (any case), or empty when there is none.
QString subfolder(const QString& releaseFolder, const QString& name)
{
    const QString found = FileOps::findEntry(releaseFolder, name);
    if (found.isEmpty())
        return {};
    const QString path = releaseFolder + u'/' + found;
    return QFileInfo(path).isDir() ? path : QString();
}

// The application folder's subfolder of that name, created with the product's
// spelling when it is missing.
QString targetFolder(const QString& appFolder, const QString& name)
{
    const QString path = FileOps::resolve(appFolder, name);
    if (!QFileInfo(path).isDir())
        FileOps::makePath(path);
    return path;
}

QString joined(const QString& folder, const QString& name)
{
    return folder.endsWith(u'/') ? folder + name : folder + u'/' + name;
}

// The line for an entry that is no regular file (a FIFO, a device, a broken link): it is passed over.
QString skippedLine(const QString& path)
{
    return QStringLiteral("Skipped [%1]: not a regular file").arg(path);
}

} // namespace

QString scriptFolder(const QString& releaseFolder)
{
    return subfolder(releaseFolder, QStringLiteral("ScriptUpdate"));
}

const QList<ReleasePart>& releaseParts()
{
    static const QList<ReleasePart> parts = {
        {QStringLiteral("ReceiptFormat"), QStringLiteral("*.*"), QStringLiteral("ReceiptFormat"),
         QStringLiteral("Copying Receipt Format...")},
        {QStringLiteral("Report"), QStringLiteral("*.rpt"), QStringLiteral("Report"),
         QStringLiteral("Copying Report Files...")},
        {QStringLiteral("SystemFile"), QStringLiteral("*.*"), QString(),
         QStringLiteral("Copying system file...")},
    };
    return parts;
}

QString releaseSubfolder(const QString& releaseFolder, const QString& name)
{
    return subfolder(releaseFolder, name);
}

QString scriptKind(const QString& entry)
{
    return entry.right(3).trimmed().toUpper();
}

void copyReleaseFiles(const QString& releaseFolder, const QString& appFolder, const Progress& progress,
                      const std::function<void()>& working)
{
    if (!QFileInfo(releaseFolder).isDir())
        throw AppError(AppError::FileOpen,
                       QStringLiteral("The patch release folder %1 does not exist").arg(releaseFolder));

    auto skipped = [&progress](const QString& folder) {
        return [&progress, folder](const QString& name) { progress(skippedLine(joined(folder, name))); };
    };
    // One sync of the disk for the whole release, before any file is renamed into place. A
    // part that fails puts the parts before it in place, as their lines say.
    FileOps::CopyBatch batch;
    try {
        for (const ReleasePart& part : releaseParts()) {
            const QString source = subfolder(releaseFolder, part.subfolder);
            if (source.isEmpty())
                continue;
            const QString target = part.target.isEmpty() ? appFolder : targetFolder(appFolder, part.target);
            FileOps::copyMatching(source, part.patterns, target, working, skipped(source), &batch);
            progress(part.doneLine);
        }
    } catch (const AppError&) {
        batch.commit(working);
        throw;
    }
    batch.commit(working);
}

int copyPlanned(const ReleasePlan::Plan& plan, const Progress& progress, const std::function<void()>& working)
{
    int copied = 0;
    if (!plan.releaseExists || !QFileInfo(plan.releaseFolder).isDir())
        throw AppError(AppError::FileOpen,
                       QStringLiteral("The patch release folder %1 does not exist").arg(plan.releaseFolder));
    // One sync of the disk for the whole release, before any file is renamed into place. A
    // part that fails puts the parts before it in place, as their lines say.
    FileOps::CopyBatch batch;
    try {
        for (const ReleasePlan::Part& part : plan.parts) {
            if (!QFileInfo(part.targetDir).isDir())
                FileOps::makePath(part.targetDir);
            for (const QString& other : part.others)
                progress(skippedLine(other));
            // A file already installed with the same bytes is left as it is.
            std::vector<qsizetype> pending;
            for (qsizetype i = 0; i < part.files.size(); ++i)
                if (part.files[i].state != ReleasePlan::File::State::Same)
                    pending.push_back(i);
            copied += FileOps::copyListed(
                qsizetype(pending.size()),
                [&part, &pending](qsizetype i) {
                    const ReleasePlan::File& f = part.files[pending[size_t(i)]];
                    return FileOps::CopyItem{part.source(f), part.target(f), f.sha256};
                },
                working, &batch);
            progress(part.doneLine);
        }
    } catch (const AppError&) {
        batch.commit(working);
        throw;
    }
    batch.commit(working);
    return copied;
}

const QStringList& terminalFileNames()
{
    static const QStringList names = {
        QStringLiteral("TILOTERM.EXE"), QStringLiteral("TMODULE.EXE"),  QStringLiteral("DRIVER.INI"),
        QStringLiteral("KITFORM.INI"),  QStringLiteral("SCRSETUP.INI"),
    };
    return names;
}

QStringList terminalSources(const QString& serverPath)
{
    QStringList sources;
    for (const QString& name : terminalFileNames()) {
        const QString found = FileOps::findEntry(serverPath, name);
        if (!found.isEmpty() && FileOps::isRegularFile(joined(serverPath, found)))
            sources.append(joined(serverPath, found));
    }
    return sources;
}

void updateTerminalFiles(const QString& serverPath, const QString& appFolder, const Progress& progress,
                         const std::function<void(const QString& source)>& copied,
                         const std::function<std::optional<QByteArray>(const QString& source)>& planned)
{
    for (const QString& name : terminalFileNames()) {
        const QString found = FileOps::findEntry(serverPath, name);
        const QString source = joined(serverPath, found.isEmpty() ? name : found);
        if (found.isEmpty() || QFileInfo(source).isDir())
            continue;
        if (!FileOps::isRegularFile(source)) {
            progress(skippedLine(source));
            continue;
        }
        QByteArray digest;
        if (planned) {
            const std::optional<QByteArray> p = planned(source);
            if (!p)
                continue;
            digest = *p;
        }
        FileOps::copyAtomic(source, FileOps::resolve(appFolder, name), digest);
        if (copied)
            copied(source);
        progress(QStringLiteral("Copying Files...[%1]").arg(source));
    }
}

QStringList releaseScripts(const QString& releaseFolder)
{
    const QString folder = PatchFiles::scriptFolder(releaseFolder);
    if (folder.isEmpty())
        return {};
    QStringList scripts;
    // FIFOs and the like too: the run says it passes them over.
    for (const QString& name : FileOps::listNonFolders(folder, QStringLiteral("*.*")))
        scripts.append(folder + u'/' + name);
    return scripts;
}

} // namespace PatchFiles
