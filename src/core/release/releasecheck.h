#pragma once

#include "core/release/releaseplan.h"
#include "core/release/signaturecheck.h"

#include <QString>
#include <QStringList>

class AppError;

// The signature check of what a patch update is about to copy or run, made
// before the first file is touched. Used by the patch update window and the
// command line alike.
namespace ReleaseCheck {

enum class Outcome
{
    NotChecked, // no release key is set: the update runs as it always has
    Unsigned,   // keys are set, the folder holds no release.sig: the operator decides
    Checked,    // every file the update uses matches the signed release
    Refused     // a file differs, is not signed or is missing; nothing may run
};

struct Result
{
    Outcome outcome = Outcome::NotChecked;
    ReleaseSignature::CheckResult check; // Checked and Refused
    // Refused: the error for the error window, naming the file.
    AppError error() const;
};

// The files a server update of releaseFolder copies or runs, full paths: every
// file of "ReceiptFormat" and "SystemFile", the "*.rpt" of "Report", and the
// scripts of kind "SQL" and ".TS" of "ScriptUpdate" (subfolders in any case).
QStringList releaseFiles(const QString& releaseFolder);

// The server update of releaseFolder against its release.sig and the keys of
// "\PatchSetup.ini". A signed file the update would use that is missing from
// the folder is refused as well, and so is a folder whose name is not the one
// it was signed under.
Result checkRelease(const QString& releaseFolder);
// The same for the files of a plan, from the digests the plan holds.
Result checkRelease(const ReleasePlan::Plan& plan);

// The terminal update from serverPath: checked only when keys are set and the
// path holds a release.sig, whose paths are then the terminal files' names.
// Without release.sig but with keys: Unsigned, and the update goes on. The
// server path's own name is not compared: stores reach it under names of their own.
Result checkTerminal(const QString& serverPath, const ReleaseSignature::DigestOf& digestOf = {});

} // namespace ReleaseCheck
