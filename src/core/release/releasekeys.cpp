/*
 * Reads and parses the public release keys, writes and reads the text form of the secret key, and
 * keeps two release counters in the [GENERAL] section of the setup ini. The public keys go from
 * the raw setting text through an entry-by-entry parse that sorts them into usable keys and
 * invalid entries. Both counters share one strict reader and one writer that can only move a value
 * upwards. Nothing is cached: each call goes back to the ini, so a change to it counts from the
 * next call.
 */
#include "core/release/releasekeys.h"

#include "core/common/appvalues.h"
#include "core/common/ini.h"
#include "platform/apperror.h"
#include "platform/profilefile.h"
#include "platform/signing.h"

#include <QFile>

namespace {

const QString kSection = QStringLiteral("GENERAL");

} // namespace

namespace ReleaseSignature {

namespace {

const QByteArray kSecretKeyFirstLine = QByteArrayLiteral("PatchReleaseSecretKey 1");

} // namespace

std::optional<QByteArray> parsePublicKey(const QString& text)
{
    // The length is tested after decoding, because well-formed base64 of another length is no key
    // either.
    std::optional<QByteArray> key = Signing::fromBase64(text.trimmed());
    if (!key || key->size() != Signing::PublicKeyBytes)
        return std::nullopt;
    return key;
}

// Blank entries are skipped and repeated keys kept once. With K a valid key, "K, ,x,K" gives one
// key and the invalid entry "x".
TrustedKeys parseTrustedKeys(const QString& setting)
{
    TrustedKeys t;
    for (const QString& part : setting.split(u',')) {
        const QString entry = part.trimmed();
        if (entry.isEmpty())
            continue;
        if (std::optional<QByteArray> key = parsePublicKey(entry)) {
            if (!t.keys.contains(*key))
                t.keys << *key;
        } else {
            // Kept rather than dropped, so that a setting holding only mistyped keys still counts
            // as set.
            t.invalid << entry;
        }
    }
    return t;
}

TrustedKeys readTrustedKeys()
{
    return parseTrustedKeys(readReleaseKeys());
}

QByteArray secretKeyFileText(const QByteArray& secretKey)
{
    return kSecretKeyFirstLine + '\n' + Signing::toBase64(secretKey).toLatin1() + '\n';
}

QByteArray readSecretKeyFile(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        throw AppError(
            AppError::FileOpen,
            QStringLiteral("The secret key file %1 cannot be read: %2").arg(path, f.errorString()));
    // The read is bounded, so a large file given by mistake is not loaded whole.
    QByteArray text = f.read(1024);
    QList<QByteArray> lines = text.split('\n');
    std::optional<QByteArray> key;
    // Splitting at LF gives exactly three pieces for a valid file, the last one empty because the
    // key line ends in LF. A file with CR LF line ends fails on its first line.
    if (lines.size() == 3 && lines[0] == kSecretKeyFirstLine && lines[2].isEmpty())
        key = Signing::fromBase64(QString::fromLatin1(lines[1]));
    // The pieces are copies of the file's bytes, so each is wiped as well as the text, and before
    // the throw below can leave the function.
    for (QByteArray& line : lines)
        Signing::wipe(line);
    Signing::wipe(text);
    if (!key || !Signing::isSecretKey(*key)) {
        if (key)
            Signing::wipe(*key);
        throw AppError(AppError::BadInput, QStringLiteral("%1 is not a release secret key file").arg(path));
    }
    return *key;
}
} // namespace ReleaseSignature

QString readReleaseKeys()
{
    // Several keys (44 characters each) outgrow the read limit of plain values.
    return ProfileFile::read(patchSetupPath(), kSection, QStringLiteral("ReleaseKeys"));
}

namespace {

// A sequence setting of [GENERAL]: 0 when missing or empty.
quint64 readSequence(const QString& key)
{
    const QString path = patchSetupPath();
    const QString text = ProfileFile::read(path, kSection, key);
    if (text.isEmpty())
        return 0;
    bool ok = true;
    // toULongLong would also accept blanks around the number and a leading plus, so only plain
    // digits get that far. A number too large for 64 bits clears ok and is refused too.
    for (QChar c : text)
        ok = ok && c >= u'0' && c <= u'9';
    const quint64 n = ok ? text.toULongLong(&ok) : 0;
    if (!ok)
        throw AppError(AppError::BadInput,
                       QStringLiteral("%1 in %2 is not a whole number: %3").arg(key, path, text));
    return n;
}

void raiseSequence(const QString& key, quint64 sequence)
{
    // An equal or lower sequence leaves the file untouched: with 7 stored, 5 and 7 do nothing and
    // 9 is written. A stored value that is no number throws here, before it could be overwritten.
    if (sequence <= readSequence(key))
        return;
    const QString path = patchSetupPath();
    WriteIni(kSection, key, QString::number(sequence), path, 0600, true);
    // Read back from the file, so a write that did not take effect is reported to the caller
    // instead of passing unnoticed.
    if (readSequence(key) != sequence)
        throw AppError(AppError::FileWrite,
                       QStringLiteral("The value of %1 was not stored in %2").arg(key, path));
}

const QString kReleaseSequence = QStringLiteral("ReleaseSequence");
const QString kAppliedSequence = QStringLiteral("AppliedSequence");

} // namespace

quint64 readReleaseSequence()
{
    return readSequence(kReleaseSequence);
}

void raiseReleaseSequence(quint64 sequence)
{
    raiseSequence(kReleaseSequence, sequence);
}

quint64 readAppliedSequence()
{
    return readSequence(kAppliedSequence);
}

void raiseAppliedSequence(quint64 sequence)
{
    raiseSequence(kAppliedSequence, sequence);
}
