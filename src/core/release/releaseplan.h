#pragma once

#include "platform/digest.h"
#include "platform/fileops.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

// What a server update will copy and run, each file with the digest of the
// bytes read for it. Built once, before anything is checked or shown: the
// signature check and the preview work from it, the copy and the scripts
// refuse bytes that differ from it, and a file added afterwards is never used.
namespace ReleasePlan {

// The installed file as the plan read it (only when the sizes matched): its digest, and what its
// status said just before, so a backup can tell it is still those bytes.
struct InstalledReading
{
    QByteArray sha256;
    FileOps::Stamp stamp;
};

// One file of the plan. Folders are kept once by their part, and a file's digest in place, so a
// release of many thousand files costs little memory.
struct File
{
    enum class State : quint8
    {
        New,     // no file of that name is installed
        Changed, // the installed file holds other bytes
        Same     // the installed file holds the same bytes
    };
    QString leaf;      // its name in the release
    QString installed; // the name it is copied to (the installed name when one differs only in case)
    quint64 size = 0;
    std::shared_ptr<const InstalledReading> installedReading; // null when none was taken
    Digest::Sha256Value sha256;
    State state = State::New;
    bool regular = true; // false: a FIFO, device or broken link, passed over and never opened
};

// A copy as the preview shows it.
struct Copy
{
    using State = File::State;
    QString source;
    QString target;
    QString name; // the target relative to the application folder, as the operator knows it
    File::State state = File::State::New;
};

struct Part
{
    QString doneLine;   // the progress line once the part is copied
    QString sourceDir;  // the release's subfolder
    QString targetDir;  // where its files go (created when missing)
    QString shownDir;   // targetDir as the operator knows it: "" or "Report/"
    QStringList others; // its entries that are not regular files, full paths, passed over
    QList<File> files;

    QString source(const File& f) const { return sourceDir + u'/' + f.leaf; }
    QString target(const File& f) const { return targetDir + u'/' + f.installed; }
};

struct Plan
{
    QString releaseFolder;
    QString appFolder;
    bool releaseExists = false;
    QList<Part> parts;   // in copy order: receipt formats, report files, system files
    QString scriptDir;   // the release's "ScriptUpdate" folder; empty when it has none
    QList<File> scripts; // every entry of it that is not a folder, in name order

    QString scriptPath(const File& s) const { return scriptDir + u'/' + s.leaf; }
    // The copies of every part, in order, as the preview shows them.
    QList<Copy> copies() const;
    // The script of that full path; null when the plan holds none.
    const File* script(const QString& path) const;
};

// Reads the release folder once: every file it copies and every script, each
// hashed, and each copy compared with the installed file (read once, only when
// the sizes match). Installed names are found without regard to case through
// one name map per folder. tick is called every few hundred files. Throws
// AppError when a file the plan holds cannot be read.
Plan build(const QString& releaseFolder, const QString& appFolder, const std::function<void()>& tick = {});

// Reads again each installed file the plan found the same as its release file, just before the
// copy: one changed since counts as Changed, so it is backed up and copied.
void recheckSame(Plan& plan);

// The scripts of a plan as full paths, in order.
QStringList scriptPaths(const Plan& plan);

// "new", "changed", "same".
QString stateText(File::State state);

} // namespace ReleasePlan
