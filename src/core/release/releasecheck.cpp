/*
 * Ties the signature check to what an update really takes: it lists the files a server or terminal
 * update would copy or run, passes them to checkReleaseFolder and turns the answer into an
 * Outcome. The public checks all end in the same local check, which looks for keys first, then for
 * a release.sig, and only then verifies. Beside the list goes a predicate that works from the
 * other end: given a path from the manifest, it says whether the update would use it, so a signed
 * file absent from the folder is noticed. List and predicate must select by the same rules, so
 * change them together.
 */
#include "core/release/releasecheck.h"

#include "core/release/patchfiles.h"
#include "platform/apperror.h"
#include "platform/fileops.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <vector>

namespace ReleaseCheck {

namespace {

namespace RS = ReleaseSignature;

bool isScript(const QString& name)
{
    const QString kind = PatchFiles::scriptKind(name);
    return kind == QLatin1String("SQL") || kind == QLatin1String(".TS");
}

// Whether a server update would use the manifest path: a file directly in one
// of the release's subfolders that it copies or runs.
bool serverUses(const QString& path)
{
    // Only a path of exactly two parts can count: "Report/a.rpt" goes on to the pattern test,
    // while "a.rpt" and "Report/old/a.rpt" are out.
    const QStringList parts = path.split(u'/');
    if (parts.size() != 2)
        return false;
    if (parts[0].compare(QStringLiteral("ScriptUpdate"), Qt::CaseInsensitive) == 0)
        return isScript(parts[1]);
    const QList<PatchFiles::ReleasePart>& copied = PatchFiles::releaseParts();
    return std::any_of(copied.begin(), copied.end(), [&parts](const PatchFiles::ReleasePart& part) {
        return parts[0].compare(part.subfolder, Qt::CaseInsensitive) == 0 &&
               FileOps::matches(parts[1], part.patterns);
    });
}

bool terminalUses(const QString& path)
{
    // The whole path is compared with bare file names, so a manifest path with a folder in front
    // does not match.
    const QStringList& names = PatchFiles::terminalFileNames();
    return std::any_of(names.begin(), names.end(),
                       [&path](const QString& n) { return n.compare(path, Qt::CaseInsensitive) == 0; });
}

bool holdsManifest(const QString& folder)
{
    const QString found = FileOps::findEntry(folder, QLatin1String(RS::kReleaseManifestName));
    return !found.isEmpty() && QFileInfo(folder + u'/' + found).isFile();
}

Result check(const QString& folder, const RS::FileList& files, bool (*uses)(const QString&),
             RS::FolderName name, const RS::DigestOf& digestOf = {})
{
    Result r;
    // Without keys the outcome stays NotChecked, even when a release.sig is there. A setting with
    // only invalid entries counts as set, so the check goes on and checkReleaseFolder refuses for
    // want of a valid key.
    const RS::TrustedKeys keys = RS::readTrustedKeys();
    if (!keys.isSet())
        return r;
    if (!holdsManifest(folder)) {
        r.outcome = Outcome::Unsigned;
        return r;
    }
    r.check = RS::checkReleaseFolder(folder, files, keys, uses, name, digestOf);
    r.outcome = r.check.ok() ? Outcome::Checked : Outcome::Refused;
    return r;
}

Result check(const QString& folder, const QStringList& files, bool (*uses)(const QString&),
             RS::FolderName name, const RS::DigestOf& digestOf = {})
{
    return check(folder, RS::FileList::of(files), uses, name, digestOf);
}

} // namespace

AppError Result::error() const
{
    // For these four statuses the message already names the file or folder and only gets an
    // ending, as in "Report/a.rpt differs from the signed release: nothing was copied or run". The
    // other messages concern the manifest itself and need the sentence around them.
    QString text = check.message;
    if (check.status == RS::Status::FileDiffers || check.status == RS::Status::NotInManifest ||
        check.status == RS::Status::MissingFromFolder || check.status == RS::Status::NameDiffers)
        text += QStringLiteral(": nothing was copied or run");
    else
        text = QStringLiteral("The release's signature was refused: %1; nothing was copied or run").arg(text);
    return AppError(AppError::BadInput, text);
}

QStringList releaseFiles(const QString& releaseFolder)
{
    QStringList files;
    for (const PatchFiles::ReleasePart& part : PatchFiles::releaseParts()) {
        const QString dir = PatchFiles::releaseSubfolder(releaseFolder, part.subfolder);
        if (dir.isEmpty())
            continue;
        for (const QString& f : FileOps::listFiles(dir, part.patterns))
            files << dir + u'/' + f;
    }
    // releaseScripts returns entries of every kind; those that are neither "SQL" nor ".TS" are
    // left out here, so they need no signature.
    for (const QString& script : PatchFiles::releaseScripts(releaseFolder)) {
        if (isScript(script))
            files << script;
    }
    return files;
}

Result checkRelease(const QString& releaseFolder)
{
    return check(releaseFolder, releaseFiles(releaseFolder), serverUses, RS::FolderName::Bound);
}

Result checkRelease(const ReleasePlan::Plan& plan)
{
    // Each file by its folder inside the release and its place in the plan; its path is made only
    // as it is checked, and beside it goes the plan's reading of it.
    const QDir release(QFileInfo(plan.releaseFolder).absoluteFilePath());
    struct Planned
    {
        // An index, because prefixes still grows while entries are added and a pointer into it
        // could dangle.
        qsizetype prefix; // into prefixes
        // Points into the plan's own lists, which must stay unchanged until the check returns.
        const ReleasePlan::File* file;
    };
    QStringList prefixes;
    std::vector<Planned> planned;
    qsizetype count = plan.scripts.size();
    for (const ReleasePlan::Part& part : plan.parts)
        count += part.files.size();
    planned.reserve(size_t(count));
    auto addAll = [&](const QString& dir, const QList<ReleasePlan::File>& list, bool scripts) {
        // With the release at /srv/R5 and dir /srv/R5/Report this gives "Report/", so prefix and
        // leaf together form a path as the manifest spells it.
        prefixes << release.relativeFilePath(QDir::cleanPath(QFileInfo(dir).absoluteFilePath())) + u'/';
        for (const ReleasePlan::File& f : list) {
            // build takes no digest of an entry that is not a regular file, so there would be
            // nothing to compare.
            if (scripts && !(f.regular && isScript(f.leaf)))
                continue;
            planned.push_back({prefixes.size() - 1, &f});
        }
    };
    for (const ReleasePlan::Part& part : plan.parts)
        addAll(part.sourceDir, part.files, false);
    if (!plan.scriptDir.isEmpty())
        addAll(plan.scriptDir, plan.scripts, true);
    const RS::FileList files{qsizetype(planned.size()), [&](qsizetype i) {
                                 const Planned& p = planned[size_t(i)];
                                 return prefixes[p.prefix] + p.file->leaf;
                             }};
    // The index handed to this function is the one pathAt was called with, so path and digest
    // belong to the same planned file.
    return check(plan.releaseFolder, files, serverUses, RS::FolderName::Bound,
                 [&planned](const QString&, qsizetype index) {
                     const ReleasePlan::File& f = *planned[size_t(index)].file;
                     return Digest::FileDigest{f.size, f.sha256};
                 });
}

Result checkTerminal(const QString& serverPath, const RS::DigestOf& digestOf)
{
    QStringList files;
    for (const QString& name : PatchFiles::terminalFileNames()) {
        const QString found = FileOps::findEntry(serverPath, name);
        // A terminal file that is absent is simply not listed; if the manifest has it,
        // terminalUses brings it up as missing.
        if (!found.isEmpty() && QFileInfo(serverPath + u'/' + found).isFile())
            files << serverPath + u'/' + found;
    }
    return check(serverPath, files, terminalUses, RS::FolderName::Free, digestOf);
}

} // namespace ReleaseCheck
