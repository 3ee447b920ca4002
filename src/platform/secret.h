#pragma once

#include <QString>

// Protection of stored passwords: readable only by the same user on the same
// machine. The text form is "enc1:" + base64(nonce + ciphertext).
namespace Secret {

bool isProtected(const QString& stored);

// Throws AppError when the key cannot be made or read.
QString protect(const QString& plain);

// A value without the protected form is a plain password stored earlier and
// is returned as it is; a protected value that cannot be opened (another
// user's key, another machine, damaged text) gives the empty text.
QString unprotect(const QString& stored);

} // namespace Secret
