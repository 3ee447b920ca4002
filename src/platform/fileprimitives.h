#pragma once

#include <array>
#include <cstddef>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/types.h>

// The pieces every file writer of the platform layer is built from: errno
// texts, complete writes, wildcard matching and the temporary file that is
// written beside its target and renamed over it. Paths are bytes in the
// system's encoding and failures come back as errno values, so the pieces work
// on any thread and each caller words its own messages. Internal to src/platform.
namespace FilePrimitives {

// The system's text for an errno value; safe on any thread.
std::string errnoText(int err);

// A full disk, an exhausted quota, or a file-size limit: no room for the file.
bool noSpace(int err);

// Writes all of data, going on after interrupted writes. Returns 0 or an errno.
int writeAll(int fd, const char* data, size_t size);

// Whether name matches pattern, where '*' stands for any run of characters
// (separators included) and '?' for exactly one; same(a, b) compares two
// characters. Only a '*' of the pattern is a wildcard: a '*' in the name is an
// ordinary character.
template <class Char, class Same>
bool wildcardMatch(const Char* name, size_t nameLength, const Char* pattern, size_t patternLength, Same same)
{
    // Iterative match, backtracking to the last '*'.
    size_t n = 0, p = 0, starP = 0, starN = 0;
    bool star = false;
    while (n < nameLength) {
        if (p < patternLength && pattern[p] == Char('*')) {
            star = true;
            starP = p++;
            starN = n;
        } else if (p < patternLength && (pattern[p] == Char('?') || same(pattern[p], name[n]))) {
            ++n, ++p;
        } else if (star) {
            p = starP + 1;
            n = ++starN;
        } else {
            return false;
        }
    }
    while (p < patternLength && pattern[p] == Char('*'))
        ++p;
    return p == patternLength;
}

// Whether name (a file name, no folder) is a temporary file of TempFile, or of
// earlier versions, whose process no longer runs: what a writer killed before
// its rename leaves behind. A writer still at work keeps its file.
bool isStaleTemp(const std::string& name);

// isStaleTemp(name), or a temporary file of ours in the folder open as dirFd last written
// before the system started, whatever process now has the id in its name.
bool isLeftoverTemp(int dirFd, const std::string& name);

// Removes the stale temporary files (isStaleTemp) of a folder, and those last written
// before the system started: process ids are used again after a reboot.
// With anyWriter, every temporary file of ours goes, whoever wrote it: for a folder only
// jobs holding the update lock write in, while holding it.
void removeStaleTemps(const std::string& folder, bool anyWriter = false);

// The folder at relative ('/' between parts; empty: root itself) inside the folder open as
// rootFd, each part opened without following a link, so nothing reached through it lies
// outside root. Returns the new handle, or -1 with errno set (ELOOP: a part is a link).
// create makes the missing parts with mode 0755.
int openFolderInside(int rootFd, const std::string& relative, bool create = false);

// Removes leaf of the folder open as dirFd and, for a folder, everything in it, on folder
// handles: a link anywhere in it is removed as a link, never followed. A leaf that is itself
// a link is removed as a link too, unless refuseLink, which leaves it and returns ELOOP.
// A missing leaf is no failure. Returns 0 or the errno of the first failure.
int removeTreeAt(int dirFd, const std::string& leaf, bool refuseLink);

// A file written beside its target and renamed over it once complete, so the
// target is always either the old file or the new one. Its name,
// ".pu-<pid>-<random>", fits beside the longest name a folder allows and
// carries the writer's process id, so a leftover can be told from a file still
// being written. Removed unless renamed into place.
inline constexpr size_t kTempRandomBytes = 8; // 16 hex digits in the name
class TempFile
{
public:
    TempFile() = default;
    ~TempFile() { discard(); }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    // Creates the temporary file for the file leaf of folder (empty: the
    // current folder), with the permission bits of mode whatever the umask.
    // Returns 0 or an errno.
    int create(const std::string& folder, const std::string& leaf, mode_t mode);
    // The same in the folder open as dirFd, which must stay open until the
    // file is renamed or discarded: no later change of the folder's path can
    // send the file elsewhere.
    int create(int dirFd, const std::string& leaf, mode_t mode);
    // The same with permission bits the umask leaves alone (the caller has
    // taken the umask's bits out): the file is created with them at once.
    int createMasked(int dirFd, const std::string& leaf, mode_t mode);

    int fd() const { return m_fd; }
    bool isOpen() const { return m_fd >= 0; }
    // The folder given to create() (empty for a folder handle) and the target's path in it.
    const std::string& folder() const
    {
        static const std::string none;
        return m_folder ? *m_folder : none;
    }
    std::string targetPath() const { return path(m_leaf); }

    // Empties the file for another attempt (another password). Returns 0 or an errno.
    int rewind();

    // Gives the file a modification (and access) time, in seconds since the epoch.
    void setTime(time_t mtime);

    // Flushes to disk when asked to, then closes. Returns 0 or an errno.
    int close(bool syncToDisk);

    // Renames the closed file over its target. Returns 0 or an errno.
    int renameOver();

    // Closes and removes the file unless it has been renamed into place.
    void discard();

private:
    std::string path(const std::string& leaf) const;
    int createIn(int dirFd, const std::string& folder, const std::string& leaf, mode_t mode,
                 bool masked = false);

    std::shared_ptr<const std::string> m_folder;
    std::string m_leaf;
    // The temporary file's name is made again from its random part when it is needed: a copy of
    // many thousand files keeps one of these for each until they are all renamed.
    std::string tempLeaf() const;
    std::array<unsigned char, kTempRandomBytes> m_tempRandom{};
    bool m_hasTemp = false;
    int m_fd = -1;
    int m_dirFd = AT_FDCWD; // or the handle of the folder
};

} // namespace FilePrimitives
