/*
 * Builds the texts shown for the outcome of a release check. The functions keep no state and only
 * fill values into fixed sentences, so they can be called in any order. logLine is the way in for
 * a whole CheckResult: it picks the sentence by status and takes the numbers and the signed name
 * from the result.
 */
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

QString nameDiffersLine(const QString& archiveName, const QString& signedName)
{
    // Both names go in with one arg() call, so a "%2" within the archive's name stays plain text.
    return QStringLiteral("Renamed release refused [%1] (signed under the name %2)")
        .arg(archiveName, signedName);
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
    case Status::NameDiffers:
        return nameDiffersLine(archiveName, result.manifest.archive);
    // A status without a sentence of its own shows the message the check left in the result, so a
    // new status needs either that message or a case here.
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

QString olderReleaseQuestion(const OlderRelease& older)
{
    return QStringLiteral(
               "This release is older than the one applied (sequence %1, applied %2). Apply it anyway ?")
        .arg(older.sequence)
        .arg(older.applied);
}

QString olderReleaseRefusal(const OlderRelease& older)
{
    return QStringLiteral("Older release refused (sequence %1, applied %2)")
        .arg(older.sequence)
        .arg(older.applied);
}
} // namespace ReleaseSignature
