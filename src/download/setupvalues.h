#pragma once

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

// The values of "\PatchSetup.ini" ([GENERAL]) a script may set without the FTP Maintenance
// window: the server, the release keys, the TLS check and the time limits. Each value is
// checked as its reader will read it, so a typing error is refused rather than stored.
namespace SetupValues {

// The keys that may be set, as they are written.
QStringList keys();

// Checks every pair (keys in any case, each once) before anything is written, then writes
// those whose stored value differs through the profile-file rules (the file readable by its
// owner only, as it holds a login) and reads each back. ReleaseSequence is only ever raised.
// Returns the keys whose value changed. Throws AppError (BadInput) for a key or value it
// refuses, naming it, with nothing written; other AppErrors from the write.
QStringList set(const QList<QPair<QString, QString>>& values);

} // namespace SetupValues
