#include "core/db/privatescripts.h"

#include "platform/apperror.h"
#include "platform/fileops.h"

#include <QDir>
#include <QFileInfo>

PrivateScripts::PrivateScripts(const QString& appFolder) : m_appFolder(appFolder) {}

PrivateScripts::~PrivateScripts()
{
    if (m_folder.isEmpty())
        return;
    try {
        FileOps::removePrivateFolder(m_folder);
    } catch (const AppError&) {
        // Left for the next run, which removes what an interrupted run left.
    }
}

QString PrivateScripts::prefix()
{
    return QStringLiteral(".pu-scripts-");
}

QString PrivateScripts::copy(const QString& source, const QByteArray& sha256)
{
    if (m_folder.isEmpty())
        m_folder = FileOps::makePrivateFolder(m_appFolder, prefix());
    const QString target = m_folder + u'/' + QFileInfo(source).fileName();
    // Removed when the run ends: a power cut takes it with the run, so it needs no sync.
    FileOps::copyAtomic(source, target, sha256, FileOps::Durability::Passing);
    return target;
}

void PrivateScripts::removeLeftovers(const QString& appFolder)
{
    const QStringList names =
        QDir(appFolder).entryList({prefix() + u'*'}, QDir::AllEntries | QDir::Hidden | QDir::System);
    for (const QString& name : names) {
        try {
            FileOps::removePrivateFolder(appFolder + u'/' + name);
        } catch (const AppError&) {
            // One that cannot be removed now is tried again by the next run.
        }
    }
}
