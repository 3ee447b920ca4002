#pragma once

#include <QString>

class AppError;

// The routines a job names when it reports a failure: the error window shows them.
namespace Routine {
inline const QString CopyReleaseFiles = QStringLiteral("CopyReleaseFiles");
inline const QString RunReleaseScripts = QStringLiteral("RunReleaseScripts");
inline const QString EzInsertFile = QStringLiteral("EzInsertFile");
inline const QString UpdateTerminalFiles = QStringLiteral("UpdateTerminalFiles");
inline const QString CheckReleaseSignature = QStringLiteral("checkReleaseSignature");
inline const QString PlanRelease = QStringLiteral("CExecute_Click");
inline const QString ZipUnzipFile = QStringLiteral("Zip_UnzipFile");
inline const QString DownloadFiles = QStringLiteral("DownloadFiles");
inline const QString RunScripts = QStringLiteral("RunScripts");
inline const QString RestoreBackup = QStringLiteral("RestoreBackup");
inline const QString OpenDSN = QStringLiteral("OpenDSN");
} // namespace Routine

// What every job reports and asks: a window shows it with its list and boxes,
// a command with its lines and answers the questions from its flags.
class JobReport
{
public:
    // The job's yes/no questions; each is asked with its text, and the answer
    // that keeps the store as it is (No) is the default.
    enum class Question
    {
        Unsigned, // keys are set and the files are not signed
        Older,    // the release's sequence is below the one applied
        Confirm,  // "Confirm to Execute ?"
    };

    virtual ~JobReport() = default;
    // A line of the progress list.
    virtual void progress(const QString& line) = 0;
    // Called at most every few tens of milliseconds during long work, so a window can repaint.
    virtual void tick() {}
    // A failure, with the routine it stopped.
    virtual void error(const QString& routine, const AppError& error) = 0;
    // The job refuses to begin (another update holds the lock, a check failed): nothing was changed.
    virtual void refused(const QString& message) { progress(message); }
    // A question; false (No) unless the front end says otherwise.
    virtual bool ask(Question question, const QString& text)
    {
        Q_UNUSED(question);
        Q_UNUSED(text);
        return false;
    }
};
