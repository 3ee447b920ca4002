#include "patch/terminalupdate.h"

#include "core/release/checktexts.h"
#include "core/release/patchfiles.h"
#include "core/release/releasecheck.h"
#include "patch/releasebackup.h"
#include "platform/apperror.h"
#include "platform/settingsstore.h"

TerminalUpdate::TerminalUpdate(const QString& serverPath, const QString& appFolder, Steps& steps)
    : m_serverPath(serverPath), m_appFolder(appFolder), m_steps(steps)
{
}

void TerminalUpdate::progress(const QString& line)
{
    m_result.progress.append(line);
    m_steps.progress(line);
}

void TerminalUpdate::report(const AppError& error)
{
    const QString routine = QStringLiteral("UpdateTerminalFiles");
    m_result.errors.append({routine, error.number(), error.message()});
    m_steps.error(routine, error);
}

bool TerminalUpdate::updateTerminalFiles()
{
    if (!checkSignature())
        return false;
    // The old files are kept before the first is replaced: a backup that cannot be written stops here.
    ReleaseBackup backup(m_appFolder);
    try {
        if (backup.enabled()) {
            backup.begin(ReleaseBackup::terminalLabel());
            backup.keepTerminal(m_serverPath);
            backup.commitUnlessEmpty();
        }
        PatchFiles::updateTerminalFiles(
            m_serverPath, m_appFolder, [this](const QString& line) { progress(line); },
            [this](const QString& source) { m_result.copied.append(source); });
    } catch (const AppError& e) {
        report(e);
        return false;
    }
    backup.pruneAfterUpdate([this](const QString& line) { progress(line); });
    progress(QStringLiteral("Update completed."));
    m_result.completed = true;
    return true;
}

bool TerminalUpdate::storeServerPath()
{
    try {
        SettingsStore::write(QStringLiteral("cServerpath"), m_serverPath);
    } catch (const AppError& e) {
        report(e);
        return false;
    }
    m_result.pathStored = true;
    return true;
}

bool TerminalUpdate::checkSignature()
{
    try {
        const ReleaseCheck::Result check = ReleaseCheck::checkTerminal(m_serverPath);
        if (check.outcome == ReleaseCheck::Outcome::Unsigned)
            progress(ReleaseSignature::terminalNotCheckedLine());
        if (check.outcome != ReleaseCheck::Outcome::Refused)
            return true;
        m_result.refused = true;
        report(check.error());
    } catch (const AppError& e) {
        m_result.refused = true;
        report(e);
    }
    return false;
}
