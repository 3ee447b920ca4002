/*
 * Decides which archive entries are extracted and where they land on disk. An entry name first
 * passes the wildcard selection, then becomes a cleaned relative path or a refusal, and its
 * folders are then looked up or created one part at a time. The folder code works from one open
 * root descriptor, so openRoot must succeed before the other disk steps. Its maps share what was
 * learned: open handles, folder listings, and archive paths already resolved to disk paths.
 */
#include "platform/unzipentries.h"

#include "platform/fileprimitives.h"
#include "platform/unzipengine.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace UnzipEngine {

EntrySelection::EntrySelection(int includeCount, char** includeNames, int excludeCount, char** excludeNames,
                               bool caseSensitive)
    : m_caseSensitive(caseSensitive)
{
    // A null array counts as no patterns. The QString stays empty with case sensitivity on,
    // because matches then looks at the bytes only.
    auto take = [caseSensitive](int count, char** names, std::vector<Pattern>& out) {
        for (int i = 0; names && i < count; ++i) {
            if (names[i] && *names[i])
                out.push_back({names[i], caseSensitive ? QString() : QString::fromUtf8(names[i])});
        }
    };
    take(includeCount, includeNames, m_include);
    take(excludeCount, excludeNames, m_exclude);
    // Runs parallel to m_include, one flag per kept pattern, so the two must keep the same length
    // and order.
    m_includeHit.assign(m_include.size(), false);
}

bool EntrySelection::matches(const Pattern& pattern, const std::string& name, const QString& text) const
{
    if (m_caseSensitive)
        return FilePrimitives::wildcardMatch(name.data(), name.size(), pattern.bytes.data(),
                                             pattern.bytes.size(), [](char a, char b) { return a == b; });
    // Folding works on one UTF-16 unit at a time, so a letter never matches a longer spelling: "ß"
    // does not match "ss".
    return FilePrimitives::wildcardMatch(
        text.constData(), size_t(text.size()), pattern.text.constData(), size_t(pattern.text.size()),
        [](QChar a, QChar b) { return a.toCaseFolded() == b.toCaseFolded(); });
}

bool EntrySelection::selected(const std::string& name)
{
    if (m_include.empty() && m_exclude.empty())
        return true;
    const QString text = m_caseSensitive ? QString() : QString::fromUtf8(name.data(), qsizetype(name.size()));
    if (!m_include.empty()) {
        bool hit = false;
        // The loop goes on after a hit, or unmatched would report patterns wrongly: with "*.txt"
        // and "a*", the entry "a.txt" must mark both.
        for (size_t i = 0; i < m_include.size(); ++i) {
            if (matches(m_include[i], name, text)) {
                m_includeHit[i] = true;
                hit = true;
            }
        }
        if (!hit)
            return false;
    }
    // Exclusion wins over inclusion, yet an include pattern still counts as matched when its entry
    // is dropped here.
    for (const Pattern& p : m_exclude) {
        if (matches(p, name, text))
            return false;
    }
    return true;
}

std::vector<std::string> EntrySelection::unmatched() const
{
    std::vector<std::string> out;
    for (size_t i = 0; i < m_include.size(); ++i) {
        if (!m_includeHit[i])
            out.push_back(m_include[i].bytes);
    }
    return out;
}

OutputPath outputPath(const std::string& name, mode_t unixMode, const Options& options)
{
    OutputPath out;
    std::string n = name;
    // Must come before the checks below, so that "a\..\b" is split into parts and its ".." is
    // seen.
    std::replace(n.begin(), n.end(), '\\', '/');
    out.isDir = !n.empty() && n.back() == '/';

    const mode_t type = unixMode & S_IFMT;
    if (type == S_IFLNK) {
        out.refusal = "symbolic link";
        return out;
    }
    // A folder entry may lack the trailing slash, and then the mode alone tells. A mode of 0
    // matches neither type.
    if (type == S_IFDIR)
        out.isDir = true;
    if (n.empty()) {
        out.refusal = "empty name";
        return out;
    }
    // Drive prefixes are refused with or without a slash after them, so both "C:/x" and "c:x" end
    // here.
    if (n.front() == '/' ||
        (n.size() >= 2 && n[1] == ':' && std::isalpha(static_cast<unsigned char>(n[0])))) {
        out.refusal = "absolute path";
        return out;
    }
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= n.size()) {
        size_t end = n.find('/', start);
        if (end == std::string::npos)
            end = n.size();
        std::string part = n.substr(start, end - start);
        // Only a whole part counts: "a..b" is an ordinary name, while "a/../b" is refused even
        // though it would stay inside.
        if (part == "..") {
            out.refusal = "path leads outside the extraction folder";
            return out;
        }
        // Empty and "." parts vanish, so "a//./b/" becomes "a" and "b".
        if (!part.empty() && part != ".")
            parts.push_back(part);
        start = end + 1;
    }
    // A name such as "./" leaves rel empty without a refusal, which means there is nothing to
    // write.
    if (parts.empty())
        return out;
    if (!options.HonorDirectories) {
        if (out.isDir)
            return out;
        // Keeps the last part only: "docs/a.txt" becomes "a.txt", so entries from different
        // folders can end up with the same path.
        parts.erase(parts.begin(), parts.end() - 1);
    }
    for (const std::string& p : parts) {
        if (!out.rel.empty())
            out.rel += '/';
        out.rel += p;
    }
    if (options.SpaceToUnderScore)
        std::replace(out.rel.begin(), out.rel.end(), ' ', '_');
    return out;
}

std::string OutputFolders::fold(const std::string& name)
{
    if (std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::string out = name;
        for (char& c : out)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        return out;
    }
    // Invalid UTF-8 turns into replacement characters, so different names can share one result. It
    // serves as a lookup key here, not as a path to open.
    return QString::fromUtf8(name.data(), qsizetype(name.size())).toCaseFolded().toStdString();
}

bool OutputFolders::openRoot(std::string& reason)
{
    // Drops the trailing slash, but a base of just "/" stays whole.
    const std::string root = m_base.size() > 1 ? m_base.substr(0, m_base.size() - 1) : m_base;
    // There is no O_NOFOLLOW here, so the extraction folder itself may be a link; the folders
    // below it may not.
    const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        reason = "cannot open " + root + ": " + FilePrimitives::errnoText(errno);
        return false;
    }
    m_root = std::make_shared<FolderHandle>(fd);
    // Cached handles were reached from the previous root and must not outlive it.
    m_handles.clear();
    return true;
}

std::shared_ptr<const FolderHandle> OutputFolders::folder(const std::string& dirRel, std::string& reason)
{
    if (dirRel.empty() || !m_root)
        return m_root;
    if (auto it = m_handles.find(dirRel); it != m_handles.end())
        return it->second;
    constexpr size_t kHandlesKept = 64;
    std::shared_ptr<const FolderHandle> at = m_root;
    // For "a/b/c" sofar runs through "a", "a/b" and "a/b/c" while part is "a", "b" and "c". Each
    // openat takes a single part, since O_NOFOLLOW guards only the last part of a path.
    for (size_t pos = 0;;) {
        size_t slash = dirRel.find('/', pos);
        if (slash == std::string::npos)
            slash = dirRel.size();
        const std::string sofar = dirRel.substr(0, slash);
        if (auto it = m_handles.find(sofar); it != m_handles.end()) {
            at = it->second;
        } else {
            const std::string part = dirRel.substr(pos, slash - pos);
            const int fd = ::openat(at->fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) {
                // Saved before fstatat can overwrite it.
                const int err = errno;
                struct stat st;
                // Opening a link this way can fail with ENOTDIR just as a plain file does, so the
                // link test comes first.
                if (::fstatat(at->fd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
                    reason = "folder " + sofar + " is a symbolic link";
                else if (err == ENOTDIR)
                    reason = sofar + " exists but is not a folder";
                else
                    reason = "cannot open folder " + sofar + ": " + FilePrimitives::errnoText(err);
                return nullptr;
            }
            at = std::make_shared<FolderHandle>(fd);
            if (m_handles.size() >= kHandlesKept)
                m_handles.clear(); // the files being written keep theirs
            m_handles.emplace(sofar, at);
        }
        if (slash == dirRel.size())
            return at;
        pos = slash + 1;
    }
}

std::string OutputFolders::actualName(const std::string& dirRel, const std::string& name)
{
    FolderIndex& index = m_folders[dirRel];
    if (!index.loaded) {
        // Set before the attempt, so a folder that cannot be listed is not tried again; complete
        // then stays false and surelyAbsent promises nothing.
        index.loaded = true;
        std::string reason;
        const std::shared_ptr<const FolderHandle> dir = folder(dirRel, reason);
        // Opening "." gives a descriptor with its own read position, which closedir may close
        // while the cached handle stays open.
        const int fd = dir ? ::openat(dir->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
        DIR* d = fd >= 0 ? ::fdopendir(fd) : nullptr;
        // fdopendir owns the descriptor only when it succeeds.
        if (!d && fd >= 0)
            ::close(fd);
        if (d) {
            for (;;) {
                errno = 0; // readdir tells its end from a failure only by errno
                struct dirent* e = ::readdir(d);
                if (!e) {
                    index.complete = errno == 0;
                    break;
                }
                std::string n = e->d_name;
                if (FilePrimitives::isLeftoverTemp(::dirfd(d), n)) {
                    ::unlinkat(::dirfd(d), n.c_str(), 0);
                    continue;
                }
                if (n != "." && n != "..") {
                    // emplace keeps the first name listed when several differ only in case; exact
                    // holds them all.
                    index.byFolded.emplace(fold(n), n);
                    index.exact.insert(n);
                }
            }
            ::closedir(d);
        }
    }
    if (index.exact.count(name))
        return name;
    auto it = index.byFolded.find(fold(name));
    return it == index.byFolded.end() ? name : it->second;
}

bool OutputFolders::surelyAbsent(const std::string& dirRel, const std::string& name) const
{
    const auto it = m_folders.find(dirRel);
    // The test is exact: a listing with "A.txt" still reports "a.txt" as absent.
    return it != m_folders.end() && it->second.complete && !it->second.exact.count(name);
}

void OutputFolders::remember(const std::string& dirRel, const std::string& name)
{
    FolderIndex& index = m_folders[dirRel];
    if (index.exact.insert(name).second)
        index.byFolded.emplace(fold(name), name);
}

bool OutputFolders::makeFolders(const std::string& rel, bool includeLast, std::string& actualDir,
                                std::string& reason, bool& createdLast)
{
    actualDir.clear();
    createdLast = false;
    size_t pos = 0;
    for (;;) {
        size_t slash = rel.find('/', pos);
        if (slash == std::string::npos) {
            if (!includeLast)
                return true;
            slash = rel.size();
        }
        // The key is the folded archive path, so "Docs/x" and "DOCS/y" resolve to the same folder
        // on disk.
        std::string prefix = rel.substr(0, slash);
        std::string key = fold(prefix);
        auto known = m_knownFolders.find(key);
        if (known != m_knownFolders.end()) {
            // A folder already resolved leaves createdLast false, even when this extraction made
            // it earlier.
            actualDir = known->second;
        } else {
            // The folder of that name whatever its case, as on Windows.
            std::string part = actualName(actualDir, rel.substr(pos, slash - pos));
            std::string next = actualDir.empty() ? part : actualDir + "/" + part;
            const std::shared_ptr<const FolderHandle> parent = folder(actualDir, reason);
            if (!parent)
                return false;
            struct stat st;
            if (::fstatat(parent->fd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
                if (S_ISLNK(st.st_mode)) {
                    // Never follow a link out of the extraction folder.
                    reason = "folder " + next + " is a symbolic link";
                    return false;
                }
                if (!S_ISDIR(st.st_mode)) {
                    reason = next + " exists but is not a folder";
                    return false;
                }
            } else if (::mkdirat(parent->fd, part.c_str(), 0775) != 0 &&
                       errno != EEXIST) { // never writable by all
                // Copied first, as building the message may change errno.
                int err = errno;
                reason = "cannot create folder " + next + ": " + FilePrimitives::errnoText(err);
                return false;
            } else {
                FolderIndex& made = m_folders[next]; // new and empty
                made.loaded = made.complete = true;
                createdLast = includeLast && slash == rel.size();
            }
            // Opened now: a link put in its place from here on is refused.
            if (!folder(next, reason))
                return false;
            // Adds the folder to its parent's listing, so later names differing only in case find
            // it.
            remember(actualDir, part);
            // Recorded only once the folder has been opened, so failed paths are checked afresh
            // next time.
            m_knownFolders.emplace(key, next);
            actualDir = next;
        }
        if (slash >= rel.size())
            return true;
        pos = slash + 1;
    }
}

} // namespace UnzipEngine
