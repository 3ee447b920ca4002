#include "platform/secret.h"

#include "platform/apperror.h"
#include "platform/fileops.h"
#include "platform/userconfig.h"

#include <QFile>

#include <optional>

#include <sodium.h>

namespace Secret {

namespace {

const QString kPrefix = QStringLiteral("enc1:");
const char kKeyFile[] = "/secret.key";
// Beside the key: the damaged key set aside, and the mark that a stored
// password protected with it has yet to be reported.
const char kDamagedSuffix[] = ".damaged";
const char kReplacedMark[] = "/secret.key.replaced";

QString replacedMarkPath()
{
    return UserConfig::folder() + QLatin1String(kReplacedMark);
}

QByteArray machineId()
{
    for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        QFile f(QString::fromLatin1(path));
        if (f.open(QIODevice::ReadOnly)) {
            QByteArray id = f.readAll().trimmed();
            if (!id.isEmpty())
                return id;
        }
    }
    return {};
}

void initSodium()
{
    if (sodium_init() < 0)
        throw AppError(AppError::Crypto, QStringLiteral("The encryption library could not be initialised"));
}

QByteArray newKey(const QString& path)
{
    QByteArray key(crypto_secretbox_KEYBYTES, Qt::Uninitialized);
    randombytes_buf(key.data(), size_t(key.size()));
    FileOps::writeAtomic(path, key, 0600);
    return key;
}

// A damaged key opens nothing and would refuse every new password: it is set
// aside (kept for whoever wants to look at it) and a new one takes its place.
QByteArray replaceDamagedKey(const QString& path)
{
    const QString kept = path + QLatin1String(kDamagedSuffix);
    FileOps::writeAtomic(replacedMarkPath(), {}, 0600);
    QFile::remove(kept);
    QFile damaged(path);
    if (!damaged.rename(kept))
        throw AppError(AppError::Crypto,
                       QStringLiteral("The key file %1 is damaged and cannot be set aside: %2")
                           .arg(path, damaged.errorString()));
    return newKey(path);
}

// The random per-user key, created on first use when create is set; empty if absent.
QByteArray userKey(bool create)
{
    const QString path =
        (create ? UserConfig::ensureFolder() : UserConfig::folder()) + QLatin1String(kKeyFile);
    QFile f(path);
    if (f.open(QIODevice::ReadOnly)) {
        QByteArray key = f.readAll();
        f.close();
        if (key.size() == crypto_secretbox_KEYBYTES)
            return key;
        return replaceDamagedKey(path);
    }
    if (!create)
        return {};
    return newKey(path);
}

// After a damaged key was replaced, the first stored password that cannot be
// opened says why, once; later ones read as empty as before.
void reportReplacedKeyOnce()
{
    const QString mark = replacedMarkPath();
    if (!QFile::exists(mark) || !QFile::remove(mark))
        return;
    const QString path = UserConfig::folder() + QLatin1String(kKeyFile);
    throw AppError(
        AppError::Crypto,
        QStringLiteral("The key file %1 was damaged and has been replaced (the damaged key is kept as "
                       "%2); the stored password must be typed again.")
            .arg(path, path + QLatin1String(kDamagedSuffix)));
}

// Key = BLAKE2b(user key, keyed with the machine id), so a copied settings
// file and key cannot be opened on another machine.
QByteArray derivedKey(bool create)
{
    QByteArray user = userKey(create);
    if (user.isEmpty())
        return {};
    QByteArray id = machineId();
    // The hash takes a key of 16 to 64 bytes: stretch a shorter id, shorten a longer one.
    if (!id.isEmpty() && (id.size() < qsizetype(crypto_generichash_KEYBYTES_MIN) ||
                          id.size() > qsizetype(crypto_generichash_KEYBYTES_MAX))) {
        QByteArray fitted(crypto_generichash_BYTES, Qt::Uninitialized);
        crypto_generichash(reinterpret_cast<unsigned char*>(fitted.data()), size_t(fitted.size()),
                           reinterpret_cast<const unsigned char*>(id.constData()), size_t(id.size()), nullptr,
                           0);
        id = fitted;
    }
    QByteArray out(crypto_secretbox_KEYBYTES, Qt::Uninitialized);
    const int rc = crypto_generichash(
        reinterpret_cast<unsigned char*>(out.data()), size_t(out.size()),
        reinterpret_cast<const unsigned char*>(user.constData()), size_t(user.size()),
        id.isEmpty() ? nullptr : reinterpret_cast<const unsigned char*>(id.constData()), size_t(id.size()));
    sodium_memzero(user.data(), size_t(user.size()));
    if (rc != 0)
        throw AppError(AppError::Crypto, QStringLiteral("The protection key could not be derived"));
    return out;
}

} // namespace

bool isProtected(const QString& stored)
{
    return stored.startsWith(kPrefix);
}

QString protect(const QString& plain)
{
    initSodium();
    QByteArray key = derivedKey(true);
    QByteArray message = plain.toUtf8();
    QByteArray box(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + message.size(),
                   Qt::Uninitialized);
    auto* nonce = reinterpret_cast<unsigned char*>(box.data());
    randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES,
                          reinterpret_cast<const unsigned char*>(message.constData()), size_t(message.size()),
                          nonce, reinterpret_cast<const unsigned char*>(key.constData()));
    sodium_memzero(message.data(), size_t(message.size()));
    sodium_memzero(key.data(), size_t(key.size()));
    return kPrefix + QString::fromLatin1(box.toBase64());
}

namespace {

// The password, or nothing when the value cannot be opened with this user's key.
std::optional<QString> open(const QString& stored)
{
    if (sodium_init() < 0)
        return {};
    QByteArray key;
    try {
        key = derivedKey(false);
    } catch (const AppError&) {
        return {};
    }
    if (key.isEmpty())
        return {};
    auto decoded = QByteArray::fromBase64Encoding(stored.mid(kPrefix.size()).toLatin1(),
                                                  QByteArray::AbortOnBase64DecodingErrors);
    const QByteArray box = decoded.decoded;
    if (!decoded || box.size() < int(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES)) {
        sodium_memzero(key.data(), size_t(key.size()));
        return {};
    }
    auto* nonce = reinterpret_cast<const unsigned char*>(box.constData());
    const qsizetype cipherLen = box.size() - qsizetype(crypto_secretbox_NONCEBYTES);
    QByteArray plain(cipherLen - qsizetype(crypto_secretbox_MACBYTES), Qt::Uninitialized);
    int rc = crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                                        nonce + crypto_secretbox_NONCEBYTES, size_t(cipherLen), nonce,
                                        reinterpret_cast<const unsigned char*>(key.constData()));
    sodium_memzero(key.data(), size_t(key.size()));
    if (rc != 0)
        return {};
    QString result = QString::fromUtf8(plain);
    sodium_memzero(plain.data(), size_t(plain.size()));
    return result;
}

} // namespace

QString unprotect(const QString& stored)
{
    if (!isProtected(stored))
        return stored;
    if (std::optional<QString> plain = open(stored))
        return *plain;
    reportReplacedKeyOnce();
    return {};
}

} // namespace Secret
