#pragma once

#include "core/release/signaturecheck.h"

#include <QString>

// What the operator reads about a release's signature.
namespace ReleaseSignature {

// The download's log lines.
QString notSignedLine(const QString& archiveName);
QString signatureFailedLine(const QString& archiveName);
QString olderReleaseLine(const QString& archiveName, quint64 sequence, quint64 installed);
// "Renamed release refused [name] (signed under the name X)"
QString nameDiffersLine(const QString& archiveName, const QString& signedName);
// The line for a refused archive check; empty for Ok.
QString logLine(const CheckResult& result, const QString& archiveName);
// "Releases are not checked: no release key is set."
QString noReleaseKeyLine();
// "Terminal files not checked."
QString terminalNotCheckedLine();
// The question at Start for a release folder without release.sig while keys are set.
QString unsignedReleaseQuestion();
// "This release is older than the one applied (sequence S, applied T). Apply it anyway ?"
QString olderReleaseQuestion(const OlderRelease& older);
// "Older release refused (sequence S, applied T)": what a command says when not allowed older.
QString olderReleaseRefusal(const OlderRelease& older);
} // namespace ReleaseSignature
