#pragma once

#include "core/common/jobreport.h"
#include "patch/steperror.h"
#include "platform/digest.h"

#include <QByteArray>
#include <QHash>

#include <optional>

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
    // What the update reports and asks; failures name Routine::UpdateTerminalFiles.
    using Steps = JobReport;

    struct Result
    {
        QStringList progress;    // every progress line, in order
        QStringList copied;      // the source of every file copied, in order
        QList<StepError> errors; // every failure reported
        bool completed = false;  // "Update completed." reached
        bool pathStored = false; // the server path is stored as "cServerpath"
        bool refused = false;    // refused before anything was copied (the lock, the signature check)
        QString refusal;         // why, when it was refused without an error
    };

    TerminalUpdate(const QString& serverPath, const QString& appFolder, Steps& steps);

    // Takes the application folder's update lock (held to the end), reads the
    // terminal files found in the server path once (each hashed), checks them
    // (checkSignature), asks the confirmation, then copies them in their fixed
    // order, "Copying Files...[source]" after each, then "Update completed.".
    // A file whose bytes differ from those read first is not put in place.
    // False when refused or at the first copy that failed (reported): the files
    // before it stay copied, the later ones are not begun.
    bool updateTerminalFiles();

    // With release keys set: when the server path holds a release.sig, every
    // terminal file found there must match it, else the update is refused
    // (reported, false) before anything is copied; without release.sig the
    // operator is asked "The terminal files are not signed. Copy them anyway ?"
    // (No refuses), and on Yes the list says "Terminal files not checked.".
    bool checkSignature();

    // "The terminal files are not signed. Copy them anyway ?"
    static QString unsignedQuestion();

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
    QHash<QString, Digest::FileDigest> m_digests; // by source (full, clean path): the bytes read first
    std::optional<quint64> m_sequence;            // of the terminal set's signature, once checked
};
