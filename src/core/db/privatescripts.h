#pragma once

#include <QByteArray>
#include <QString>

// The scripts of one run, each copied into a folder of the run's own (inside
// the application folder, mode 0700) and checked there against the digest read
// for the run's plan: the query tool and the import read that copy, so a
// script changed in the release folder after its check never runs. The folder
// is removed when the run ends, and by the next run holding the update lock
// when a kill left it.
class PrivateScripts
{
public:
    explicit PrivateScripts(const QString& appFolder);
    ~PrivateScripts();
    PrivateScripts(const PrivateScripts&) = delete;
    PrivateScripts& operator=(const PrivateScripts&) = delete;

    // The checked copy of source, whose bytes must have sha256 (32 bytes).
    // Throws AppError: ChangedAfterCheck when the bytes differ, naming source.
    QString copy(const QString& source, const QByteArray& sha256);

    // The folders earlier runs left behind in appFolder; never throws.
    static void removeLeftovers(const QString& appFolder);

    // The start of the folders' names.
    static QString prefix();

private:
    QString m_appFolder;
    QString m_folder; // made at the first copy
};
