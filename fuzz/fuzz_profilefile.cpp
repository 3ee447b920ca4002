// Profile-file engine: reading any file never fails; a write changes the written
// key and nothing else (every other value reads back as before).
#include "platform/apperror.h"
#include "platform/profilefile.h"
#include "platform/textfile.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdint>

namespace {

// The sections and keys a file mentions, as the engine would look them up.
QList<QPair<QString, QString>> names(const QString& text)
{
    QList<QPair<QString, QString>> out;
    QString section;
    for (const QString& raw : TextFile::splitLines(text)) {
        const QString line = raw.trimmed();
        if (line.startsWith(u'[') && line.contains(u']')) {
            section = line.mid(1, line.indexOf(u']') - 1).trimmed();
        } else if (line.contains(u'=') && !line.startsWith(u';')) {
            const QString key = line.left(line.indexOf(u'=')).trimmed();
            if (!key.isEmpty() && !key.contains(u'['))
                out.append({section, key});
        }
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    static QTemporaryDir dir;
    const QString path = dir.path() + QStringLiteral("/fuzz.ini");
    // First bytes choose the written key's section, key and value.
    const QString section = QStringLiteral("S%1").arg(data[0] % 4);
    const QString key = QStringLiteral("K%1").arg(data[1] % 4);
    const QByteArray bytes(reinterpret_cast<const char*>(data + 2), qsizetype(size - 2));
    QFile f(path);
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(bytes);
    f.close();

    const QString text = TextFile::decode(bytes);
    QList<QPair<QString, QString>> before = names(text);
    QStringList oldValues;
    for (const auto& n : before)
        oldValues << ProfileFile::read(path, n.first, n.second);

    const QString value = QStringLiteral("new value %1").arg(size);
    try {
        ProfileFile::write(path, section, key, value);
    } catch (const AppError&) {
        return 0;
    }
    if (ProfileFile::read(path, section, key) != value)
        __builtin_trap();
    for (int i = 0; i < before.size(); ++i) {
        const auto& n = before[i];
        if (n.first.compare(section, Qt::CaseInsensitive) == 0 &&
            n.second.compare(key, Qt::CaseInsensitive) == 0)
            continue;
        if (ProfileFile::read(path, n.first, n.second) != oldValues[i])
            __builtin_trap();
    }
    return 0;
}
