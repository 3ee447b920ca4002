#pragma once

#include "core/release/signaturecheck.h"

#include <QString>

// What the operator reads about a release's signature.
namespace ReleaseSignature {

// The download's log lines.
QString notSignedLine(const QString& archiveName);
QString signatureFailedLine(const QString& archiveName);
QString olderReleaseLine(const QString& archiveName, quint64 sequence, quint64 installed);
// The line for a refused archive check; empty for Ok.
QString logLine(const CheckResult& result, const QString& archiveName);
// "Releases are not checked: no release key is set."
QString noReleaseKeyLine();
// "Terminal files not checked."
QString terminalNotCheckedLine();
// The question at Start for a release folder without release.sig while keys are set.
QString unsignedReleaseQuestion();
} // namespace ReleaseSignature
