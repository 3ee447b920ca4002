#include "platform/updatelock.h"

#include "platform/apperror.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QThread>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The holder writes its id just after it takes the lock: a reader that comes
// in between waits this long for it.
constexpr int kHolderWaitMs = 200;
constexpr int kAttempts = 20;

qint64 readHolder(int fd)
{
    char buffer[32] = {};
    const ssize_t n = ::pread(fd, buffer, sizeof buffer - 1, 0);
    if (n <= 0)
        return 0;
    bool ok = false;
    const qint64 pid = QByteArray(buffer, int(n)).trimmed().toLongLong(&ok);
    return ok && pid > 0 ? pid : 0;
}

} // namespace

QString UpdateLock::filePath(const QString& appFolder)
{
    return QDir(appFolder).filePath(QStringLiteral("PatchUpdate.lock"));
}

UpdateLock::UpdateLock(const QString& appFolder) : m_path(filePath(appFolder))
{
    const QByteArray path = QFile::encodeName(m_path);
    // The holder removes the file as it lets go: a lock taken on a file removed meanwhile is
    // no lock, so it is taken again on the file the path names now.
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        m_fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (m_fd < 0) {
            fail(QStringLiteral("Cannot open the lock file %1: %2"), errno);
            return;
        }
        int rc;
        do
            rc = ::flock(m_fd, LOCK_EX | LOCK_NB);
        while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            const int why = errno;
            if (why == EWOULDBLOCK) {
                m_state = State::Busy;
                for (int waited = 0; (m_holder = readHolder(m_fd)) == 0 && waited < kHolderWaitMs;
                     waited += 10)
                    QThread::msleep(10);
                ::close(m_fd);
                m_fd = -1;
            } else {
                fail(QStringLiteral("Cannot lock the file %1: %2"), why);
            }
            return;
        }
        struct stat held = {}, named = {};
        if (::fstat(m_fd, &held) == 0 && ::stat(path.constData(), &named) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino)
            break;
        ::close(m_fd);
        m_fd = -1;
    }
    if (m_fd < 0) {
        fail(QStringLiteral("Cannot lock the file %1: %2"), EAGAIN);
        return;
    }
    m_state = State::Held;
    m_holder = ::getpid();
    const QByteArray id = QByteArray::number(m_holder) + '\n';
    // The id is for the operator only: the lock holds even when it cannot be written.
    if (::ftruncate(m_fd, 0) == 0) {
        [[maybe_unused]] const ssize_t written = ::pwrite(m_fd, id.constData(), size_t(id.size()), 0);
    }
}

UpdateLock::~UpdateLock()
{
    if (m_fd < 0)
        return;
    // Removed while still held, so the folder keeps no trace of a finished update.
    ::unlink(QFile::encodeName(m_path).constData());
    ::close(m_fd);
}

void UpdateLock::fail(const QString& text, int why)
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_state = State::Failed;
    m_errorNumber = AppError::FileWrite;
    m_error = text.arg(m_path, QString::fromLocal8Bit(std::strerror(why)));
}

QString UpdateLock::refusal() const
{
    switch (m_state) {
    case State::Held:
        return {};
    case State::Busy:
        return QStringLiteral("Another update is running (process %1) !!")
            .arg(m_holder > 0 ? QString::number(m_holder) : QStringLiteral("unknown"));
    case State::Failed:
        return m_error;
    }
    return {};
}

void UpdateLock::require() const
{
    if (!held())
        throw AppError(AppError::UpdateBusy, refusal());
}
