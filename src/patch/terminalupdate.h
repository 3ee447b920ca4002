#pragma once

#include "patch/steperror.h"

#include <QList>
#include <QString>
#include <QStringList>

class AppError;

// Brings a till terminal up to the server's state: each of the terminal's
// system files found in the server path is copied over its copy in the
// application folder, then the server path is remembered for the next time.
// A window or the command line supplies the steps and shows what they report.
class TerminalUpdate
{
public:
    class Steps
    {
    public:
        virtual ~Steps() = default;
        // A line of the progress list.
        virtual void progress(const QString& line) = 0;
        // A failure that ended the update, with its routine ("UpdateTerminalFiles").
        virtual void error(const QString& routine, const AppError& error) = 0;
    };

    struct Result
    {
        QStringList progress;    // every progress line, in order
        QStringList copied;      // the source of every file copied, in order
        QList<StepError> errors; // every failure reported
        bool completed = false;  // "Update completed." reached
        bool pathStored = false; // the server path is stored as "cServerpath"
        bool refused = false;    // the signature check refused a file: nothing was copied
    };

    TerminalUpdate(const QString& serverPath, const QString& appFolder, Steps& steps);

    // Copies the terminal files in their fixed order, "Copying Files...[source]"
    // after each, then "Update completed.". False at the first copy that failed
    // (reported): the files before it stay copied, the later ones are not begun.
    // The signature check comes first (checkSignature).
    bool updateTerminalFiles();

    // With release keys set: when the server path holds a release.sig, every
    // terminal file found there must match it, else the update is refused
    // (reported, false) before anything is copied; without release.sig the
    // list says "Terminal files not checked." and the update goes on.
    bool checkSignature();

    // Stores the server path under "cServerpath"; false when the store fails (reported).
    bool storeServerPath();

    const Result& result() const { return m_result; }

private:
    void progress(const QString& line);
    void report(const AppError& error);

    QString m_serverPath;
    QString m_appFolder;
    Steps& m_steps;
    Result m_result;
};
