#pragma once

// Which entries an extraction takes and where they may go: the include and
// exclude patterns, entry names made into safe paths below the extraction
// folder, and the folders on disk, found whatever the case of their names and
// never through a symbolic link. Internal to the extraction engine.

#include "platform/unzipwriters.h"

#include <QString>

#include <memory>
#include <string>
#include <sys/types.h>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace UnzipEngine {

struct Options;

// The include and exclude wildcard patterns of one extraction.
class EntrySelection
{
public:
    // Empty and null names are left out; no include names select every entry.
    EntrySelection(int includeCount, char** includeNames, int excludeCount, char** excludeNames,
                   bool caseSensitive);

    // Whether the entry named name (as stored) is to be handled; notes which
    // include patterns it matched.
    bool selected(const std::string& name);

    // The include patterns that no entry has matched so far, in their order.
    std::vector<std::string> unmatched() const;

private:
    struct Pattern
    {
        std::string bytes; // with regard to case, bytes are compared
        QString text;      // without, characters, case-folded
    };

    bool matches(const Pattern& pattern, const std::string& name, const QString& text) const;

    bool m_caseSensitive;
    std::vector<Pattern> m_include, m_exclude;
    std::vector<bool> m_includeHit;
};

// Where one entry goes.
struct OutputPath
{
    std::string rel;     // below the extraction folder, '/'-separated; empty: nothing to write
    bool isDir = false;  // a folder entry
    std::string refusal; // why the entry is refused, or empty
};

// Makes the stored name of an entry into a path below the extraction folder.
// unixMode is the entry's mode when it was made on a Unix system, else 0.
// Refused: symbolic links, empty names, absolute paths and paths with "..".
OutputPath outputPath(const std::string& name, mode_t unixMode, const Options& options);

// The extraction folder and the folders below it, as they are on disk.
class OutputFolders
{
public:
    // base: the extraction folder, with a trailing '/'.
    explicit OutputFolders(std::string base = {}) : m_base(std::move(base)) {}

    const std::string& base() const { return m_base; }

    // Opens the extraction folder, which every later step starts from. False
    // with a reason.
    bool openRoot(std::string& reason);

    // The folder dirRel as it is on disk ("" for the extraction folder),
    // opened one part after another from the extraction folder without
    // following any link, so that a folder swapped for a link later cannot
    // send anything elsewhere. Null with a reason.
    std::shared_ptr<const FolderHandle> folder(const std::string& dirRel, std::string& reason);

    // Creates the folders of rel under the extraction folder (all but the last
    // part unless includeLast), reusing folders whose names differ only in
    // case; actualDir is the folder's path as it is on disk and createdLast
    // tells whether the last part was made now. False with a reason on failure.
    bool makeFolders(const std::string& rel, bool includeLast, std::string& actualDir, std::string& reason,
                     bool& createdLast);

    // The entry of folder dirRel named name without regard to case (an exact
    // match wins), else name. The first look at a folder clears the leftovers
    // of killed writers from it.
    std::string actualName(const std::string& dirRel, const std::string& name);

    // Whether folder dirRel surely holds no entry named name (exactly so):
    // its whole listing was read, or the extraction made it, and the
    // extraction has created no such file in it since. Asked after actualName.
    bool surelyAbsent(const std::string& dirRel, const std::string& name) const;

    // Notes a file the extraction is about to create in folder dirRel.
    void remember(const std::string& dirRel, const std::string& name);

    // The name case-folded, as names are compared without regard to case.
    static std::string fold(const std::string& name);

private:
    struct FolderIndex
    {
        bool loaded = false;
        bool complete = false; // every name of the folder is in it
        std::unordered_set<std::string> exact;
        std::unordered_map<std::string, std::string> byFolded;
    };

    std::string m_base;
    std::shared_ptr<const FolderHandle> m_root;
    // The folders used last, by path below the extraction folder; few, as
    // each holds a file descriptor.
    std::unordered_map<std::string, std::shared_ptr<const FolderHandle>> m_handles;
    std::unordered_map<std::string, FolderIndex> m_folders;      // by path below the extraction folder
    std::unordered_map<std::string, std::string> m_knownFolders; // folded archive path -> path on disk
};

} // namespace UnzipEngine
