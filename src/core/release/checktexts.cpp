#include "core/release/checktexts.h"

namespace ReleaseSignature {

QString notSignedLine(const QString& archiveName)
{
    return QStringLiteral("Not signed [%1]").arg(archiveName);
}

QString signatureFailedLine(const QString& archiveName)
{
    return QStringLiteral("Signature check failed [%1]").arg(archiveName);
}

QString olderReleaseLine(const QString& archiveName, quint64 sequence, quint64 installed)
{
    return QStringLiteral("Older release refused [%1] (sequence %2, installed %3)")
        .arg(archiveName)
        .arg(sequence)
        .arg(installed);
}

QString logLine(const CheckResult& result, const QString& archiveName)
{
    switch (result.status) {
    case Status::Ok:
        return {};
    case Status::NotSigned:
        return notSignedLine(archiveName);
    case Status::OlderRelease:
        return olderReleaseLine(archiveName, result.sequence, result.installed);
    case Status::SignatureFailed:
        return signatureFailedLine(archiveName);
    default:
        return result.message;
    }
}

QString noReleaseKeyLine()
{
    return QStringLiteral("Releases are not checked: no release key is set.");
}

QString terminalNotCheckedLine()
{
    return QStringLiteral("Terminal files not checked.");
}

QString unsignedReleaseQuestion()
{
    return QStringLiteral("This release is not signed. Apply it anyway ?");
}
} // namespace ReleaseSignature
