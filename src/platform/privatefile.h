#pragma once

#include <QByteArray>
#include <QString>

// A small file that holds a secret (a password handed over by a script), read only when it is
// as private as a key file must be.
namespace PrivateFile {

// The bytes of path: a regular file (a link to one is followed) owned by this user that
// nobody else may read, write or run, at most maxBytes long. Anything else is refused with
// an AppError (BadInput) that says why and never holds the content; checked on the open file,
// so the file cannot be swapped between the check and the read.
QByteArray read(const QString& path, qint64 maxBytes);

} // namespace PrivateFile
