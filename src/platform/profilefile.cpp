#include "platform/profilefile.h"

#include "platform/apperror.h"
#include "platform/fileops.h"
#include "platform/fileprimitives.h"
#include "platform/textfile.h"

#include <QElapsedTimer>
#include <QFile>
#include <QStringList>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ProfileFile {

namespace {

// A section header "[name]" (blanks around allowed); returns the name or null.
bool sectionName(QStringView line, QString& name)
{
    QStringView t = line.trimmed();
    if (t.size() < 2 || t.front() != u'[')
        return false;
    qsizetype close = t.indexOf(u']');
    if (close < 0)
        return false;
    name = t.mid(1, close - 1).trimmed().toString();
    return true;
}

bool keyLine(QStringView line, QStringView& key, QStringView& value)
{
    QStringView t = line.trimmed();
    if (t.isEmpty() || t.front() == u';')
        return false;
    qsizetype eq = t.indexOf(u'=');
    if (eq <= 0)
        return false;
    key = t.left(eq).trimmed();
    // Keep the value's own blanks here; the caller decides about trimming.
    value = line.mid(line.indexOf(u'=') + 1);
    return !key.isEmpty();
}

bool sameName(QStringView a, QStringView b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// A profile file is a few lines of settings; anything larger is refused rather
// than held in memory several times over.
constexpr qint64 kMaxSize = 16 * 1024 * 1024;

enum class Readable
{
    Yes,
    Missing,
    Unreadable,
    NotAFile,
    TooLarge
};

// The file's bytes. A pipe or device is not opened for reading (which could
// wait for ever), and a file over kMaxSize is not read.
QByteArray readBytes(const QString& path, Readable& state)
{
    state = Readable::Unreadable;
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            state = Readable::Missing;
        return {};
    }
    QByteArray bytes;
    struct stat st;
    if (::fstat(fd, &st) != 0) {
    } else if (!S_ISREG(st.st_mode)) {
        state = Readable::NotAFile;
    } else if (st.st_size > kMaxSize) {
        state = Readable::TooLarge;
    } else {
        // Read to the end, but never past the limit, should the file grow meanwhile.
        bytes.resize(qsizetype(st.st_size) + 1);
        qsizetype got = 0;
        for (;;) {
            if (got == bytes.size())
                bytes.resize(std::min<qsizetype>(bytes.size() * 2, kMaxSize + 1));
            const ssize_t n = ::read(fd, bytes.data() + got, size_t(bytes.size() - got));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                state = n == 0 ? Readable::Yes : Readable::Unreadable;
                break;
            }
            got += n;
            if (got > kMaxSize) {
                state = Readable::TooLarge;
                break;
            }
        }
        bytes.truncate(state == Readable::Yes ? got : 0);
    }
    ::close(fd);
    return bytes;
}

// The file a write replaces: path, or where its chain of links ends (which need
// not exist yet), so that the links stay links.
QString linkTarget(const QString& path)
{
    QByteArray p = QFile::encodeName(path);
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (::lstat(p.constData(), &st) != 0 || !S_ISLNK(st.st_mode))
            return QFile::decodeName(p);
        QByteArray to(PATH_MAX, Qt::Uninitialized);
        const ssize_t n = ::readlink(p.constData(), to.data(), size_t(to.size()));
        if (n < 0 || n >= to.size())
            break;
        to.truncate(n);
        const qsizetype slash = p.lastIndexOf('/');
        p = to.startsWith('/') || slash < 0 ? to : p.left(slash + 1) + to;
    }
    throw AppError(AppError::FileWrite,
                   QStringLiteral("Cannot write %1: its links cannot be followed").arg(path));
}

// Holds flock on "NAME.lock" beside a profile file for one read-modify-write,
// so two instances saving at once never lose each other's keys. The lock file
// stays: removing it would let two writers lock two different files.
class WriteLock
{
public:
    WriteLock(const QString& target, unsigned mode)
    {
        const QByteArray lock = QFile::encodeName(target) + ".lock";
        m_fd = ::open(lock.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode & 0666);
        if (m_fd < 0 && errno == EACCES)
            m_fd = ::open(lock.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (m_fd < 0) {
            const int err = errno;
            // A folder that cannot be written: the write fails and says so itself.
            if (err == EACCES || err == EPERM || err == EROFS || err == ENOENT)
                return;
            throw AppError(AppError::FileWrite,
                           QStringLiteral("Cannot lock %1: %2")
                               .arg(target, QString::fromLocal8Bit(FilePrimitives::errnoText(err))));
        }
        // Another instance holds it for a few milliseconds; one that holds it
        // for seconds has hung, and waiting on it for ever would hang this one too.
        QElapsedTimer waited;
        waited.start();
        while (::flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK && errno != EINTR)
                break;
            if (waited.elapsed() > 10000) {
                ::close(m_fd);
                throw AppError(
                    AppError::FileWrite,
                    QStringLiteral("Cannot write %1: another program keeps it locked").arg(target));
            }
            ::usleep(1000);
        }
    }
    ~WriteLock()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    WriteLock(const WriteLock&) = delete;
    WriteLock& operator=(const WriteLock&) = delete;

private:
    int m_fd = -1;
};

} // namespace

QString read(const QString& path, const QString& section, const QString& key, qsizetype maxLength,
             bool trimValue)
{
    Readable state;
    QByteArray bytes = readBytes(path, state);
    if (state != Readable::Yes)
        return {};
    const QStringList lines = TextFile::splitLines(TextFile::decode(bytes));
    bool inSection = false;
    for (const QString& line : lines) {
        QString name;
        if (sectionName(line, name)) {
            inSection = sameName(name, section);
            continue;
        }
        if (!inSection)
            continue;
        QStringView k, v;
        if (keyLine(line, k, v) && sameName(k, key)) {
            QString value = trimValue ? v.trimmed().toString() : v.toString();
            if (maxLength >= 0 && value.size() > maxLength)
                value.truncate(maxLength);
            return value;
        }
    }
    return {};
}

void write(const QString& path, const QString& section, const QString& key, const QString& value,
           unsigned newFileMode, bool ownerOnly)
{
    auto hasBreak = [](const QString& s) { return s.contains(u'\r') || s.contains(u'\n'); };
    if (hasBreak(value) || hasBreak(key) || hasBreak(section))
        throw AppError(AppError::BadInput,
                       QStringLiteral("A profile value cannot hold a line break (key %1)").arg(key));

    const QString target = linkTarget(path);
    const WriteLock lock(target, newFileMode);
    Readable state;
    QByteArray bytes = readBytes(target, state);
    if (state == Readable::NotAFile)
        throw AppError(AppError::FileWrite,
                       QStringLiteral("Cannot write %1: %2 is not a regular file").arg(path, target));
    if (state == Readable::TooLarge)
        throw AppError(AppError::FileWrite, QStringLiteral("Cannot write %1: the file is larger than 16 MB, "
                                                           "the most a profile file may hold")
                                                .arg(path));
    if (state == Readable::Unreadable)
        throw AppError(AppError::FileOpen, QStringLiteral("Cannot read %1").arg(path));
    const QString oldText = TextFile::decode(bytes);
    const QString eol =
        oldText.contains(u"\r\n") || bytes.isEmpty() ? QStringLiteral("\r\n") : QStringLiteral("\n");
    QStringList lines = TextFile::splitLines(oldText);

    const QString entry = key + u'=' + value;
    bool inSection = false;
    qsizetype sectionEnd = -1; // index after the last non-blank line of the section
    bool done = false;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        QString name;
        if (sectionName(lines[i], name)) {
            if (inSection)
                break;
            inSection = sameName(name, section);
            if (inSection)
                sectionEnd = i + 1;
            continue;
        }
        if (!inSection)
            continue;
        QStringView k, v;
        if (keyLine(lines[i], k, v) && sameName(k, key)) {
            lines[i] = k.toString() + u'=' + value;
            done = true;
            break;
        }
        if (!lines[i].trimmed().isEmpty())
            sectionEnd = i + 1;
    }
    if (!done) {
        if (sectionEnd >= 0) {
            lines.insert(sectionEnd, entry);
        } else {
            if (!lines.isEmpty() && !lines.last().trimmed().isEmpty())
                lines.append(QString());
            lines.append(u'[' + section + u']');
            lines.append(entry);
        }
    }
    QString text = lines.join(eol) + eol;
    // A file saved as UTF-16 ("Unicode") stays UTF-16, so the editor that made it still reads it.
    const QByteArray out = TextFile::encode(text, TextFile::encodingOf(bytes));
    if (out.size() > kMaxSize)
        throw AppError(AppError::FileWrite,
                       QStringLiteral("Cannot write %1: the file would be larger than 16 MB").arg(path));
    FileOps::writeAtomic(target, out, newFileMode, true,
                         ownerOnly ? FileOps::Mode::Always : FileOps::Mode::KeepExisting);
}

} // namespace ProfileFile
