/*
 * Reads a release folder into a Plan that holds each file's digest, size and target, and how it
 * compares with the installed file. build works part by part: it lists the names, matches them to
 * installed names, then has hashFiles hash and compare them, on worker threads when there are
 * many; the scripts follow on the calling thread. The state of a copied file is decided in compare
 * alone, which recheckSame calls again just before the copy. A release file that cannot be read
 * ends the build with AppError, while an installed one that cannot be read counts as Changed.
 */
#include "core/release/releaseplan.h"

#include "core/release/patchfiles.h"
#include "platform/apperror.h"
#include "platform/digest.h"
#include "platform/fileops.h"
#include "platform/workerpool.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <optional>
#include <thread>
#include <vector>

namespace ReleasePlan {

namespace {

// Files between two calls of tick. Four times this number, 256, is also the smallest part that
// hashFiles spreads over threads.
constexpr int kFilesPerTick = 64;

// Needs the size and digest of the release file already set in file. Existence and size are tested
// first, so the installed file is only hashed when both sizes agree.
File::State compare(File& file, const QString& target)
{
    // Cleared first, so the early returns leave no reading from an earlier comparison behind.
    file.installedReading.reset();
    const QFileInfo installed(target);
    if (!installed.exists())
        return File::State::New;
    if (!installed.isFile() || quint64(installed.size()) != file.size)
        return File::State::Changed;
    try {
        // Taken before the read: a change while it reads moves the stamp on.
        const FileOps::Stamp stamp = FileOps::stampOf(target);
        auto reading =
            std::make_shared<InstalledReading>(InstalledReading{Digest::digestFile(target).sha256, stamp});
        const bool same = reading->sha256 == file.sha256.toByteArray();
        // Kept for a file that differs as well, since the reading describes the installed bytes
        // and not the match.
        file.installedReading = std::move(reading);
        return same ? File::State::Same : File::State::Changed;
    } catch (const AppError&) {
        // An installed file that cannot be read is replaced like one that differs.
        return File::State::Changed;
    }
}

// Hashes each file of the part and compares it with the installed one, on a few threads: the plan
// of a release of many thousand files is bound by reading and hashing them. tick is called on this
// thread meanwhile. Throws the failure of the first file, in name order, that could not be read.
void hashFiles(Part& part, const std::function<void()>& tick)
{
    const qsizetype count = part.files.size();
    // Fetched once on this thread: data() on a shared list may detach it, which must not happen
    // inside the jobs.
    File* const files = part.files.data();
    // One slot per file, so each job writes only its own and needs no lock; going through the
    // slots in order later finds the first failure by name, whichever thread met it first.
    std::vector<std::optional<AppError>> errors(static_cast<size_t>(count));
    // 255 files give 0 threads; 256 files give 8 on a machine with 16 hardware threads, and 1
    // where the count is unknown and reported as 0.
    const unsigned threads =
        count >= 4 * kFilesPerTick ? std::clamp(std::thread::hardware_concurrency(), 1u, 8u) : 0u;
    const std::function<void()> waiting = [&tick] {
        if (tick)
            tick();
    };
    {
        WorkerPool<char> pool(threads > 1 ? threads : 0, 1024);
        for (qsizetype i = 0; i < count; ++i) {
            pool.submit(
                [&part, files, &errors, i](unsigned) -> std::optional<char> {
                    File& f = files[i];
                    try {
                        const Digest::FileDigest d = Digest::digestFile(part.source(f));
                        f.sha256 = d.sha256;
                        f.size = d.size;
                        f.state = compare(f, part.target(f));
                    } catch (const AppError& e) {
                        // Kept rather than thrown, so the other files still finish and the error
                        // is raised on the calling thread.
                        errors[size_t(i)] = e;
                    }
                    return std::nullopt;
                },
                waiting);
            if ((i + 1) % kFilesPerTick == 0)
                waiting();
        }
        // The errors are looked at only once no job is outstanding.
        while (pool.outstanding() > 0) {
            pool.takeNext();
            waiting();
        }
    }
    for (const std::optional<AppError>& e : errors)
        if (e)
            throw *e;
}

} // namespace

QList<Copy> Plan::copies() const
{
    QList<Copy> all;
    for (const Part& part : parts)
        for (const File& f : part.files)
            all.append({part.source(f), part.target(f), part.shownDir + f.installed, f.state});
    return all;
}

const File* Plan::script(const QString& path) const
{
    if (scriptDir.isEmpty() || !path.startsWith(scriptDir + u'/'))
        return nullptr;
    // With scriptDir "/r/ScriptUpdate", the path "/r/ScriptUpdate/a.sql" leaves "a.sql". The
    // comparison is exact in case, and the pointer returned is valid only while scripts is
    // unchanged.
    const QString leaf = path.mid(scriptDir.size() + 1);
    for (const File& s : scripts)
        if (s.leaf == leaf)
            return &s;
    return nullptr;
}

Plan build(const QString& releaseFolder, const QString& appFolder, const std::function<void()>& tick)
{
    Plan plan;
    plan.releaseFolder = releaseFolder;
    plan.appFolder = appFolder;
    plan.releaseExists = QFileInfo(releaseFolder).isDir();
    // A missing release folder is no error here: the caller gets an empty plan with releaseExists
    // false.
    if (!plan.releaseExists)
        return plan;
    int done = 0;
    auto working = [&] {
        if (tick && ++done % kFilesPerTick == 0)
            tick();
    };
    for (const PatchFiles::ReleasePart& rp : PatchFiles::releaseParts()) {
        Part part;
        part.sourceDir = PatchFiles::releaseSubfolder(releaseFolder, rp.subfolder);
        if (part.sourceDir.isEmpty())
            continue;
        part.doneLine = rp.doneLine;
        part.targetDir = rp.target.isEmpty() ? appFolder : FileOps::resolve(appFolder, rp.target);
        part.shownDir = rp.target.isEmpty() ? QString() : QFileInfo(part.targetDir).fileName() + u'/';
        QStringList others;
        const QStringList names = FileOps::listFiles(part.sourceDir, rp.patterns, &others, tick);
        for (const QString& other : others)
            part.others.append(part.sourceDir + u'/' + other);
        {
            FileOps::FolderEntries installed;
            part.files.reserve(names.size());
            for (const QString& name : names) {
                File f;
                f.leaf = name;
                // The same string when the names agree: one copy of the text.
                const QString found = installed.find(part.targetDir, name);
                // An installed "sales.RPT" stays the target of a release's "Sales.rpt", so the
                // copy replaces it instead of adding a second file where names differ by case.
                f.installed = found.isEmpty() || found == name ? name : found;
                part.files.append(f);
                working();
            }
        }
        // Must follow the loop above: hashFiles holds a pointer into part.files, which a further
        // append could move.
        hashFiles(part, tick);
        plan.parts.append(part);
    }
    plan.scriptDir = PatchFiles::scriptFolder(releaseFolder);
    for (const QString& path : PatchFiles::releaseScripts(releaseFolder)) {
        File s;
        s.leaf = QFileInfo(path).fileName();
        s.installed = s.leaf;
        // Tested before the file is opened, because reading a FIFO could wait forever.
        s.regular = FileOps::isRegularFile(path);
        if (s.regular) {
            const Digest::FileDigest d = Digest::digestFile(path);
            s.sha256 = d.sha256;
            s.size = d.size;
        }
        plan.scripts.append(s);
        working();
    }
    return plan;
}

void recheckSame(Plan& plan)
{
    // Only files marked Same are read again. One that has vanished since the plan was built
    // becomes New, one with other bytes Changed.
    for (Part& part : plan.parts)
        for (File& f : part.files)
            if (f.state == File::State::Same)
                f.state = compare(f, part.target(f));
}

QStringList scriptPaths(const Plan& plan)
{
    QStringList paths;
    for (const File& s : plan.scripts)
        paths.append(plan.scriptPath(s));
    return paths;
}

QString stateText(File::State state)
{
    switch (state) {
    case File::State::New:
        return QStringLiteral("new");
    case File::State::Changed:
        return QStringLiteral("changed");
    case File::State::Same:
        return QStringLiteral("same");
    }
    return {};
}

} // namespace ReleasePlan
