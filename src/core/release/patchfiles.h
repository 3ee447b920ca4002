#pragma once

#include "core/release/releaseplan.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

// The file work of a patch update, apart from any window: copying a release's
// files into the application folder and a terminal's system files from the
// server path. Every copy goes through a temporary file beside its target that
// is renamed into place, so a failed copy leaves the old file whole. Names the
// product fixes ("ScriptUpdate", "TILOTERM.EXE" ...) are found without regard
// to case.
namespace PatchFiles {

using Progress = std::function<void(const QString& line)>;

// The release's script folder ("ScriptUpdate", any case); empty when it has none.
QString scriptFolder(const QString& releaseFolder);

// Every entry of the release's script folder that is not a folder, full
// paths in name order; empty when the release has no script folder.
QStringList releaseScripts(const QString& releaseFolder);

// Kind of a script list entry: its last three characters, blanks trimmed,
// upper-cased. "SQL" goes to the query tool, ".TS" to the import.
QString scriptKind(const QString& entry);

// One part of a release that the copy writes: the files of a subfolder
// (found in any case) matching patterns, copied into target (relative to the
// application folder; empty for the folder itself), then the line doneLine.
struct ReleasePart
{
    QString subfolder;
    QString patterns;
    QString target;
    QString doneLine;
};
// The parts, in the order the copy takes them: receipt formats, report files, system files.
const QList<ReleasePart>& releaseParts();
// The release's subfolder of that name (any case); empty when it has none.
QString releaseSubfolder(const QString& releaseFolder, const QString& name);

// Copies the release's receipt formats, report files ("*.rpt") and system
// files into appFolder, reporting one line after each subfolder that exists.
// Throws AppError when the release folder does not exist (nothing is created
// then) or a folder creation or a copy fails; the steps before stay done.
// working, when given, is called often during the copy (see
// FileOps::copyMatching), so a window can handle its events meanwhile.
void copyReleaseFiles(const QString& releaseFolder, const QString& appFolder, const Progress& progress,
                      const std::function<void()>& working = {});

// Copies the files of a plan, part by part, as copyReleaseFiles does; a file
// whose bytes differ from the plan's is not put in place (AppError
// ChangedAfterCheck) and the copy stops there. Files added to the release
// after the plan are not copied.
void copyPlanned(const ReleasePlan::Plan& plan, const Progress& progress,
                 const std::function<void()>& working = {});

// The terminal's system files, in the order they are copied.
const QStringList& terminalFileNames();

// Copies each terminal file that exists in serverPath into appFolder,
// reporting "Copying Files...[source]" after each (and the source to copied,
// when given). Throws AppError at the first copy that fails; the files before
// stay copied.
// planned, when given, gives the SHA-256 each source's bytes must have: a
// source it gives none for (found only now) is not copied, and one whose bytes
// differ is not put in place (AppError ChangedAfterCheck).
void updateTerminalFiles(const QString& serverPath, const QString& appFolder, const Progress& progress,
                         const std::function<void(const QString& source)>& copied = {},
                         const std::function<std::optional<QByteArray>(const QString& source)>& planned = {});

// The terminal files the server path holds as regular files, full paths, in copy order.
QStringList terminalSources(const QString& serverPath);

} // namespace PatchFiles
