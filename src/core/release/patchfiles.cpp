/*
 * Copies a release's files into the application folder, and a terminal's system files from a
 * server path. Two fixed tables, the release parts and the terminal file names, say what is taken
 * and in which order. A release is copied either straight from its folder, with names looked up on
 * disk during the run, or from a plan whose digests go along with each copy. Lines for the user go
 * through the progress callback as the work advances. An error thrown by a copy leaves the loop at
 * once, so earlier files stay copied and later ones are not tried.
 */
#include "core/release/patchfiles.h"

#include "platform/apperror.h"
#include "platform/fileops.h"

#include <QFileInfo>

namespace PatchFiles {

namespace {

// The release's subfolder of that name (any case), or empty when there is none.
QString subfolder(const QString& releaseFolder, const QString& name)
{
    // The lookup returns the name as it is spelled on disk, and the path is built from that
    // spelling, so it also opens where file names are case-sensitive.
    const QString found = FileOps::findEntry(releaseFolder, name);
    if (found.isEmpty())
        return {};
    const QString path = releaseFolder + u'/' + found;
    // A plain file that bears the subfolder's name counts as no subfolder, so callers need to test
    // only for an empty string.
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
    // A root such as "/" already ends with a slash: "/" and "DRIVER.INI" give "/DRIVER.INI", not
    // "//DRIVER.INI".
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
    // Built once, on the first call, so the returned reference stays valid for later callers. The
    // release check reads this table too, so a changed pattern here changes both what is copied
    // and what is checked.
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
    // The cut comes before the trim: "load.sql" gives "SQL" and "load.ts" gives ".TS", but
    // "load.ts " with a blank at its end gives "TS", which is neither kind.
    return entry.right(3).trimmed().toUpper();
}

void copyReleaseFiles(const QString& releaseFolder, const QString& appFolder, const Progress& progress,
                      const std::function<void()>& working)
{
    // Without this test a mistyped folder would look like a release that has none of the
    // subfolders, and the run would end without an error.
    if (!QFileInfo(releaseFolder).isDir())
        throw AppError(AppError::FileOpen,
                       QStringLiteral("The patch release folder %1 does not exist").arg(releaseFolder));

    // The inner function keeps its own copy of the folder, because the outer parameter is gone
    // when the copy calls it. The callback is held by reference, as it outlasts this call.
    auto skipped = [&progress](const QString& folder) {
        return [&progress, folder](const QString& name) { progress(skippedLine(joined(folder, name))); };
    };
    for (const ReleasePart& part : releaseParts()) {
        const QString source = subfolder(releaseFolder, part.subfolder);
        if (source.isEmpty())
            continue;
        const QString target = part.target.isEmpty() ? appFolder : targetFolder(appFolder, part.target);
        FileOps::copyMatching(source, part.patterns, target, working, skipped(source));
        progress(part.doneLine);
    }
}

void copyPlanned(const ReleasePlan::Plan& plan, const Progress& progress,
                 const std::function<void()>& working)
{
    // The plan was made earlier, so the folder is looked up on disk again as well as in the plan's
    // own flag.
    if (!plan.releaseExists || !QFileInfo(plan.releaseFolder).isDir())
        throw AppError(AppError::FileOpen,
                       QStringLiteral("The patch release folder %1 does not exist").arg(plan.releaseFolder));
    for (const ReleasePlan::Part& part : plan.parts) {
        // Done for a part with no files too, so its target folder exists afterwards either way.
        if (!QFileInfo(part.targetDir).isDir())
            FileOps::makePath(part.targetDir);
        for (const QString& other : part.others)
            progress(skippedLine(other));
        // Each item is made from its index when asked for, so no second list of full paths is
        // built. The planned digest travels with the item, which ties the copy to the bytes that
        // were planned.
        FileOps::copyListed(
            part.files.size(),
            [&part](qsizetype i) {
                const ReleasePlan::File& f = part.files[i];
                return FileOps::CopyItem{part.source(f), part.target(f), f.sha256};
            },
            working);
        progress(part.doneLine);
    }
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
        // The same condition under which updateTerminalFiles copies a file; keep the two in step,
        // or this list and the copy will disagree.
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
        // A missing name or a folder is passed over without a line, whereas a FIFO or a device
        // below gets one.
        if (found.isEmpty() || QFileInfo(source).isDir())
            continue;
        if (!FileOps::isRegularFile(source)) {
            progress(skippedLine(source));
            continue;
        }
        // Stays empty when no planned function is given; the copy then has no digest from a plan
        // to compare with.
        QByteArray digest;
        if (planned) {
            const std::optional<QByteArray> p = planned(source);
            if (!p)
                continue;
            digest = *p;
        }
        // Both callbacks below run only after this returns, so a source reported to copied is one
        // whose copy has succeeded.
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
