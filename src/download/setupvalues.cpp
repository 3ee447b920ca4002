/*
 * Changes chosen settings in the [GENERAL] section of the FTP settings file in two passes. The
 * first pass matches each given name with a table row, runs that row's check on the trimmed value
 * and collects the pair; the first problem throws before anything is written. The second pass
 * skips values that are already stored, writes the others one by one and reads each back. The
 * table drives it all: a new row is enough to make a key settable, and keys() and the refusal text
 * follow it.
 */
#include "download/setupvalues.h"

#include "core/common/ini.h"
#include "core/release/releasekeys.h"
#include "download/ftpsettings.h"
#include "platform/apperror.h"
#include "platform/profilefile.h"

#include <functional>

namespace SetupValues {

namespace {

const QString kSection = QStringLiteral("GENERAL");

// What the value must be; an empty text when it is good, else why not.
using Check = std::function<QString(const QString& value)>;

// Accepts an empty text too. Line breaks and null characters never get this far, as set() refuses
// them before it runs a check.
QString anyLine(const QString&)
{
    return {};
}

// Digits only, so a sign, an inner space or a decimal point fails, and so does an empty text. The
// conversion then catches what does not fit 64 bits: 18446744073709551615 passes,
// 18446744073709551616 does not.
QString wholeNumber(const QString& value)
{
    bool ok = !value.isEmpty();
    // Compared with the ASCII digits because QChar::isDigit would also accept the digits of other
    // scripts.
    for (QChar c : value)
        ok = ok && c >= u'0' && c <= u'9';
    if (ok)
        value.toULongLong(&ok);
    return ok ? QString() : QStringLiteral("takes a whole number, 0 or more");
}

// Refuses 0 and 000 along with everything wholeNumber refuses; the conversion on the right runs
// only on a text known to fit.
QString positiveNumber(const QString& value)
{
    if (!wholeNumber(value).isEmpty() || value.toULongLong() == 0)
        return QStringLiteral("takes a whole number above 0");
    return {};
}

// Judges by the entries the parser rejects and names them all in one message; a value without a
// rejected entry passes.
QString releaseKeys(const QString& value)
{
    const ReleaseSignature::TrustedKeys keys = ReleaseSignature::parseTrustedKeys(value);
    if (!keys.invalid.isEmpty())
        return QStringLiteral("holds what is not a public key: %1")
            .arg(keys.invalid.join(QStringLiteral(", ")));
    return {};
}

QString onOff(const QString& value)
{
    return value == QLatin1String("0") || value == QLatin1String("1") ? QString()
                                                                      : QStringLiteral("takes 0 or 1");
}

// Tests the prefix of each pin, not what follows it. Empty pieces are skipped, so an empty value
// and a trailing ; both pass.
QString pins(const QString& value)
{
    for (const QString& pin : value.split(u';', Qt::SkipEmptyParts))
        if (!pin.trimmed().startsWith(QLatin1String("sha256//")))
            return QStringLiteral("takes sha256//BASE64 pins separated by ;");
    return {};
}

struct Key
{
    QString name; // as it is written
    Check check;
};

// Built on the first call and kept until the program ends, so set() can hold a pointer to a row.
// The row order is also the order of keys().
const QList<Key>& table()
{
    static const QList<Key> keys{
        {QStringLiteral("HostName"), anyLine},
        {QStringLiteral("Remotefolder"), anyLine},
        {QStringLiteral("UserName"), anyLine},
        {QStringLiteral("ReleaseKeys"), releaseKeys},
        {QStringLiteral("ReleaseSequence"), wholeNumber},
        {QStringLiteral("TlsCheck"), onOff},
        {QStringLiteral("TlsPublicKey"), pins},
        {QStringLiteral("ConnectTimeout"), wholeNumber},
        {QStringLiteral("StallTimeout"), wholeNumber},
        {QStringLiteral("MinimumSpeed"), wholeNumber},
        {QStringLiteral("MinimumSpeedTime"), wholeNumber},
        {QStringLiteral("MaxExpansion"), positiveNumber},
    };
    return keys;
}

// Has to be noreturn in fact as well as in name: set() uses the key pointer right after its null
// test.
[[noreturn]] void refuse(const QString& why)
{
    throw AppError(AppError::BadInput, why, QStringLiteral("SetupValues"));
}

} // namespace

QStringList keys()
{
    QStringList out;
    for (const Key& k : table())
        out << k.name;
    return out;
}

QStringList set(const QList<QPair<QString, QString>>& values)
{
    const QString path = ftpSettingsPath();
    QList<QPair<QString, QString>> checked;
    for (const auto& [given, raw] : values) {
        // Tested ahead of the table lookup, so this name gets its own explanation rather than the
        // general text for unknown keys.
        if (given.compare(QLatin1String("Password"), Qt::CaseInsensitive) == 0)
            refuse(
                QStringLiteral("Password is never taken from the command line: store it with FTP Maintenance "
                               "or set PATCHUPDATE_FTP_PASSWORD"));
        const Key* key = nullptr;
        for (const Key& k : table())
            if (k.name.compare(given, Qt::CaseInsensitive) == 0)
                key = &k;
        if (!key)
            refuse(QStringLiteral("%1 is not a setting of %2 that can be set here (%3)")
                       .arg(given, path, keys().join(QStringLiteral(", "))));
        // Compares the table's spelling, so HostName and hostname count as the same key given
        // twice.
        for (const auto& done : checked)
            if (done.first == key->name)
                refuse(QStringLiteral("%1 is given twice").arg(key->name));
        // Trimming comes first, so a line break at either end is dropped and only one inside the
        // value is refused.
        const QString value = raw.trimmed();
        if (value.contains(u'\n') || value.contains(u'\r') || value.contains(QChar(0)))
            refuse(QStringLiteral("%1: a value is one line").arg(key->name));
        const QString why = key->check(value);
        if (!why.isEmpty())
            refuse(QStringLiteral("%1 %2: %3").arg(key->name, why, value));
        // With 7 stored, 6 is refused while 7 and 8 pass. The key's own check has already proved
        // that the value converts.
        if (key->name == QLatin1String("ReleaseSequence") && value.toULongLong() < readReleaseSequence())
            refuse(QStringLiteral("ReleaseSequence is only ever raised: %1 is lower than the stored %2, and "
                                  "would let older releases in")
                       .arg(value)
                       .arg(readReleaseSequence()));
        checked.append({key->name, value});
    }

    QStringList changed;
    // The writes are separate: when the third one fails, the first two stay stored.
    for (const auto& [key, value] : checked) {
        if (ProfileFile::read(path, kSection, key) == value)
            continue;
        // A login is kept in it: readable by this user only, as the FTP Maintenance window writes it.
        WriteIni(kSection, key, value, path, 0600, true);
        // A fresh read decides whether the value counts as stored; a mismatch ends the loop with
        // the later keys unwritten.
        if (ProfileFile::read(path, kSection, key) != value)
            throw AppError(AppError::FileWrite,
                           QStringLiteral("The value of %1 was not stored in %2").arg(key, path));
        changed << key;
    }
    return changed;
}

} // namespace SetupValues
