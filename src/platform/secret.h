#pragma once

#include <QString>

// Protection of stored passwords: readable only by the same user on the same
// machine. The text form is "enc1:" + base64(nonce + ciphertext).
namespace Secret {

bool isProtected(const QString& stored);

// Throws AppError when the key cannot be made or read. A damaged key file is
// kept as "secret.key.damaged" and replaced by a new key (so are reads).
QString protect(const QString& plain);

// A value without the protected form is a plain password stored earlier and
// is returned as it is; a protected value that cannot be opened (another
// user's key, another machine, damaged text) gives the empty text. The first
// such value after a damaged key was replaced throws AppError 7002
// (AppError::Crypto) instead, saying the key was replaced and the password
// must be typed again; that is reported once per replacement.
QString unprotect(const QString& stored);

} // namespace Secret
