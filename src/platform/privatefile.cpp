/*
 * Reads a small file whole, but only if it is a regular file of the effective user with no group
 * or other permissions. The checks run on the open descriptor before the first byte is read, and a
 * failed one throws AppError.
 */
#include "platform/privatefile.h"

#include "platform/apperror.h"

#include <QFile>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace PrivateFile {

namespace {

[[noreturn]] void refuse(const QString& path, const QString& why)
{
    throw AppError(AppError::BadInput, QStringLiteral("\"%1\" %2").arg(path, why),
                   QStringLiteral("PrivateFile"));
}

// Closes the descriptor on every way out, including the throws from refuse().
struct Descriptor
{
    int fd = -1;
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

} // namespace

QByteArray read(const QString& path, qint64 maxBytes)
{
    if (path.isEmpty())
        refuse(path, QStringLiteral("is no file name"));
    Descriptor file;
    // O_NONBLOCK keeps a FIFO without a writer from hanging the open; the S_ISREG test then
    // refuses it.
    file.fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (file.fd < 0)
        refuse(path,
               QStringLiteral("cannot be opened: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
    struct stat st
    {
    };
    // fstat, not stat: the checks hold for the file being read even if the path is replaced
    // meanwhile.
    if (::fstat(file.fd, &st) != 0)
        refuse(path, QStringLiteral("cannot be read: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
    if (!S_ISREG(st.st_mode))
        refuse(path, QStringLiteral("is not a regular file"));
    // Mode 0600 or 0400 passes, 0640 is refused.
    if (st.st_uid != ::geteuid() || (st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        refuse(path, QStringLiteral("must belong to this user and be readable by it only (chmod 600)"));
    if (st.st_size > maxBytes)
        refuse(path, QStringLiteral("is too large (over %1 bytes)").arg(maxBytes));
    QByteArray bytes;
    char buffer[1024];
    for (;;) {
        const ssize_t n = ::read(file.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            refuse(path,
                   QStringLiteral("cannot be read: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
        if (n == 0)
            break;
        bytes.append(buffer, n);
        // Checked again because the file may grow after fstat; exactly maxBytes is still accepted.
        if (bytes.size() > maxBytes)
            refuse(path, QStringLiteral("is too large (over %1 bytes)").arg(maxBytes));
    }
    return bytes;
}

} // namespace PrivateFile
