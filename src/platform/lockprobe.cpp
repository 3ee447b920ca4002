/*
 * Finds the holder of a flock by matching the file's device and inode against the kernel's lock
 * table, so the lock itself is never touched.
 */
#include "platform/lockprobe.h"

#include <QFile>
#include <QList>

#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace LockProbe {

std::optional<qint64> holder(const QString& path)
{
    struct stat st
    {
    };
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return std::nullopt;
    // The system's table of locks, one per line: "1: FLOCK  ADVISORY  WRITE 4242 fe:00:1234 0 EOF";
    // "->" marks a process waiting for one.
    QFile locks(QStringLiteral("/proc/locks"));
    if (!locks.open(QIODevice::ReadOnly))
        return std::nullopt;
    // Built the way the table prints it: hex major and minor padded to two digits, decimal inode,
    // so 254, 0 and 1234 give "fe:00:1234".
    const QByteArray device = QByteArray::number(major(st.st_dev), 16).rightJustified(2, '0') + ':' +
                              QByteArray::number(minor(st.st_dev), 16).rightJustified(2, '0') + ':' +
                              QByteArray::number(qulonglong(st.st_ino));
    for (const QByteArray& line : locks.readAll().split('\n')) {
        const QList<QByteArray> f = line.simplified().split(' ');
        // A waiter's line has "->" in field 1, so it fails the FLOCK test.
        if (f.size() < 6 || f.value(1) != "FLOCK" || f.value(4).isEmpty())
            continue;
        if (f.value(5) != device)
            continue;
        bool ok = false;
        const qint64 pid = f.value(4).toLongLong(&ok);
        // A pid of 0 or -1 still means held, hence 0 and not nullopt.
        return ok && pid > 0 ? pid : 0;
    }
    return std::nullopt;
}

} // namespace LockProbe
