#include "platform/profilefile.h"

#include "platform/apperror.h"
#include "platform/fileops.h"
#include "platform/textfile.h"

#include <QFile>
#include <QStringList>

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

QByteArray readBytes(const QString& path, bool& ok)
{
    QFile f(path);
    ok = false;
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QByteArray bytes = f.readAll();
    ok = f.error() == QFileDevice::NoError;
    return bytes;
}

} // namespace

QString read(const QString& path, const QString& section, const QString& key, qsizetype maxLength, bool trimValue)
{
    bool ok = false;
    QByteArray bytes = readBytes(path, ok);
    if (!ok)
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
           unsigned newFileMode)
{
    auto hasBreak = [](const QString& s) { return s.contains(u'\r') || s.contains(u'\n'); };
    if (hasBreak(value) || hasBreak(key) || hasBreak(section))
        throw AppError(AppError::BadInput, QStringLiteral("A profile value cannot hold a line break (key %1)").arg(key));

    bool ok = false;
    QByteArray bytes = readBytes(path, ok);
    if (!ok && QFile::exists(path))
        throw AppError(AppError::FileOpen, QStringLiteral("Cannot read %1").arg(path));
    const QString oldText = TextFile::decode(bytes);
    const QString eol = oldText.contains(u"\r\n") || bytes.isEmpty() ? QStringLiteral("\r\n") : QStringLiteral("\n");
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
    FileOps::writeAtomic(path, TextFile::encode(text, TextFile::encodingOf(bytes)), newFileMode);
}

} // namespace ProfileFile
