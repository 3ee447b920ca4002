/*
 * Settles whether a script runs in a transaction, from the stored setting and the script's first
 * line.
 */
#include "core/db/scripttransaction.h"

#include "platform/settingsstore.h"

#include <QFile>

bool ScriptTransaction::setting()
{
    bool isNumber = false;
    const int value = SettingsStore::read(QStringLiteral("ScriptTransaction")).trimmed().toInt(&isNumber);
    return isNumber && value != 0;
}

bool ScriptTransaction::optedOut(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    QString first = QString::fromUtf8(file.readLine(4096)).trimmed();
    // A byte order mark is no blank to trimmed(), so blanks behind it need a second trim.
    if (first.startsWith(QChar(0xFEFF)))
        first = first.mid(1).trimmed();
    return first.compare(optOutLine(), Qt::CaseInsensitive) == 0;
}
