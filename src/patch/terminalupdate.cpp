/*
 * Copies the terminal files of a server path into an application folder while holding that
 * folder's update lock. A dry run and a real run share one path: hash the sources, check the
 * signature, compare with the installed files. The dry run ends there, while the real run asks for
 * confirmation, backs up, copies and raises the applied sequence. The digests taken first link
 * these steps, since the signature check, the plan and the copy look them up instead of relying on
 * a later reading. Outcomes gather in one result, with progress and errors also passed on to the
 * front end.
 */
#include "patch/terminalupdate.h"

#include "core/release/checktexts.h"
#include "core/release/patchfiles.h"
#include "core/release/releasecheck.h"
#include "core/release/releasekeys.h"
#include "patch/releasebackup.h"
#include "platform/apperror.h"
#include "platform/digest.h"
#include "platform/fileops.h"
#include "platform/settingsstore.h"
#include "platform/updatelock.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>

// Keeps a reference to steps, which must outlive this object.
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
    m_result.errors.append({Routine::UpdateTerminalFiles, error.number(), error.message()});
    m_steps.error(Routine::UpdateTerminalFiles, error);
}

QString TerminalUpdate::unsignedQuestion()
{
    return QStringLiteral("The terminal files are not signed. Copy them anyway ?");
}

bool TerminalUpdate::updateTerminalFiles()
{
    return run(false);
}

// A dry run still takes the lock and can ask the unsigned or older question, but never the
// confirmation. Success returns true with completed left false.
bool TerminalUpdate::planTerminalFiles()
{
    return run(true);
}

void TerminalUpdate::plan()
{
    const QStringList sources = PatchFiles::terminalSources(m_serverPath);
    for (const QString& name : PatchFiles::terminalFileNames()) {
        const auto source = std::find_if(sources.cbegin(), sources.cend(), [&name](const QString& s) {
            return QFileInfo(s).fileName().compare(name, Qt::CaseInsensitive) == 0;
        });
        // The key must be built exactly as in run(), or the lookup misses. A name without a source
        // gets the end iterator too, so one test below skips both cases.
        const auto read = source == sources.cend()
                              ? m_digests.cend()
                              : m_digests.constFind(QDir::cleanPath(QFileInfo(*source).absoluteFilePath()));
        // Only what the real run would copy: the files read before the checks.
        if (read == m_digests.cend())
            continue;
        ReleasePlan::Copy copy;
        copy.source = *source;
        copy.target = FileOps::resolve(m_appFolder, name);
        copy.name = QFileInfo(copy.target).fileName();
        // With no regular file installed, the state stays at the default of Copy.
        if (FileOps::isRegularFile(copy.target))
            copy.state = Digest::digestFile(copy.target).sha256 == read->sha256
                             ? ReleasePlan::Copy::State::Same
                             : ReleasePlan::Copy::State::Changed;
        m_result.plan.append(copy);
    }
}

bool TerminalUpdate::run(bool dryRun)
{
    const UpdateLock lock(m_appFolder);
    if (!lock.held()) {
        m_result.refused = true;
        m_result.refusal = lock.refusal();
        m_steps.refused(m_result.refusal);
        return false;
    }
    // One reading of the files: what is checked is what is copied.
    m_digests.clear();
    try {
        // Keys are clean absolute paths, so "/srv/./a" and "/srv/a" find the same digest.
        for (const QString& source : PatchFiles::terminalSources(m_serverPath))
            m_digests.insert(QDir::cleanPath(QFileInfo(source).absoluteFilePath()),
                             Digest::digestFile(source));
    } catch (const AppError& e) {
        report(e);
        return false;
    }
    // Needs the digests filled above. It has already recorded the refusal or error, so nothing is
    // reported here.
    if (!checkSignature())
        return false;
    // The real run plans too: whether a copy changes the till is told by what was there before it.
    try {
        plan();
    } catch (const AppError& e) {
        report(e);
        return false;
    }
    if (dryRun)
        return true;
    // A No leaves the refusal text empty and reports no error.
    if (!m_steps.ask(JobReport::Question::Confirm, QStringLiteral("Confirm to Execute ?"))) {
        m_result.refused = true;
        return false;
    }
    // The old files are kept before the first is replaced: a backup that cannot be written stops here.
    ReleaseBackup backup(m_appFolder, ReleaseBackup::backupCountSetting(), &m_steps);
    try {
        if (backup.enabled()) {
            backup.begin(ReleaseBackup::terminalLabel());
            backup.keepTerminal(m_serverPath);
            // Must precede the first copy. If a copy then fails, the committed backup remains
            // available for a restore.
            backup.commitUnlessEmpty();
        }
        PatchFiles::updateTerminalFiles(
            m_serverPath, m_appFolder, [this](const QString& line) { progress(line); },
            [this](const QString& source) { m_result.copied.append(source); },
            [this](const QString& source) {
                // A source altered while the operator was being asked is recognised by this
                // earlier digest.
                const auto it = m_digests.constFind(QDir::cleanPath(QFileInfo(source).absoluteFilePath()));
                return it == m_digests.cend() ? std::optional<QByteArray>() : it->sha256;
            });
    } catch (const AppError& e) {
        report(e);
        return false;
    }
    // A failed copy returns before this, so no older backup is given up for it. With a count of 5,
    // a sixth backup removes the oldest.
    backup.pruneAfterUpdate();
    // Raised only after all copies succeed, so a failed update does not count as applied. If
    // raising fails, the files stay copied but the run returns false.
    if (m_sequence) {
        try {
            raiseAppliedSequence(*m_sequence);
        } catch (const AppError& e) {
            report(e);
            return false;
        }
    }
    progress(QStringLiteral("Update completed."));
    m_result.completed = true;
    return true;
}

// Not part of run(): pathStored and completed are independent, though a failure here joins the
// same error list.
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
        const ReleaseCheck::Result check =
            ReleaseCheck::checkTerminal(m_serverPath, [this](const QString& full, qsizetype) {
                // Reuses the first reading, and hashes only a path that is not among those
                // digests.
                const auto it = m_digests.constFind(full);
                return it != m_digests.cend() ? *it : Digest::digestFile(full);
            });
        if (check.outcome == ReleaseCheck::Outcome::Unsigned) {
            if (!m_steps.ask(JobReport::Question::Unsigned, unsignedQuestion())) {
                m_result.refused = true;
                m_result.refusal = QStringLiteral("The terminal files are not signed; nothing was copied");
                return false;
            }
            progress(ReleaseSignature::terminalNotCheckedLine());
        }
        if (check.outcome == ReleaseCheck::Outcome::Checked) {
            m_sequence = check.check.sequence;
            // With 12 applied, a set signed as 11 brings up the question.
            if (const auto older = ReleaseSignature::olderThanApplied(*m_sequence, readAppliedSequence())) {
                if (!m_steps.ask(JobReport::Question::Older,
                                 ReleaseSignature::olderReleaseQuestion(*older))) {
                    m_result.refused = true;
                    m_result.refusal = ReleaseSignature::olderReleaseRefusal(*older);
                    return false;
                }
            }
        }
        // Unsigned files accepted by the operator and checked ones pass here, leaving only a
        // refused signature to report.
        if (check.outcome != ReleaseCheck::Outcome::Refused)
            return true;
        m_result.refused = true;
        report(check.error());
    } catch (const AppError& e) {
        // An error during the check counts as a refusal, because nothing has been copied yet.
        m_result.refused = true;
        report(e);
    }
    return false;
}
