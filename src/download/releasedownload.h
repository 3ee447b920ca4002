#pragma once

#include "core/common/jobreport.h"
#include "download/extractasker.h"
#include "platform/digest.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class AppError;
struct FtpSettings;

class AppError;
class FtpClient;

// What happened to one archive at one step of a download run.
struct DownloadStep
{
    enum class Kind
    {
        Name,     // the listed name is checked before it becomes part of a local path
        Download, // the archive is copied from the server into the download folder
        Unzip,    // the archive is extracted into the download folder
        Remove,   // the archive is deleted once extracted
        Check,    // the archive's signature, bytes and sequence are checked before it is extracted
    };

    Kind kind = Kind::Name;
    bool ok = true;
    // Unzip: the engine's status (0 = success); when not 0, message is what the engine printed.
    int32_t status = 0;
    // When an error stopped the step: its number (AppError) and message.
    int32_t errorNumber = 0;
    QString message;

    // "name", "download", "unzip", "remove", "check".
    static QString kindName(Kind kind);
};

// One selected archive of a run: every step it went through, in order.
struct ArchiveOutcome
{
    QString name;
    QString localFile;
    QList<DownloadStep> steps;
    // Counted in "N File(s) downloaded": downloaded and extracted, removed or not.
    bool counted = false;
    qint64 bytes = 0; // bytes that arrived; 0 when the download failed
    // unpack(): the release's folder, its signed sequence, and whether the same release was in
    // place already so that nothing was written.
    QString top;
    std::optional<quint64> sequence;
    bool unchanged = false;
};

struct DownloadResult
{
    QList<ArchiveOutcome> archives;
    int count = 0;
    // Every line of the run's log, as the report showed it.
    QStringList log;
    // Why the run did not begin (another update holds the application folder); nothing was done.
    QString refusal;
};

// The remote download as a job: connects to the FTP folder, lists its "*.zip"
// archives, downloads the chosen ones into the download folder, extracts each
// there and removes it. Reports as it goes; the window shows the report, a
// command line can print it.
class ReleaseDownload
{
public:
    // The job's reporting: a line of the run's log is a progress line; an error raised inside a
    // routine the operator must hear about (Routine::ZipUnzipFile) returns once it has been
    // shown, and the run then goes on. Called from whichever thread runs the job.
    class Report : public JobReport, public ExtractAsker
    {
    public:
        // The extraction's questions, asked while the job extracts: whether an existing file may be
        // replaced and the password of an encrypted entry. Without an answer of the front end's
        // the safe ones apply: the existing file is kept, no password is given.
        Answer askReplace(const QString& name) override;
        QString askPassword() override;
        void progress(const QString& line) override;
        void error(const QString& routine, const AppError& error) override;
        // Called often while the client waits. name is the archive in transfer, empty while
        // connecting or listing; total is -1 when the size is unknown. A transfer begins with
        // received 0 and, once complete, ends with received == total.
        virtual void transferProgress(const QString& name, qint64 received, qint64 total);
        // While an archive is extracted: bytes of file data written so far of the total the
        // extraction means to write, each time a thousandth more is done. Called from
        // whichever thread wrote the data, never from two at once.
        virtual void extractProgress(const QString& name, qint64 written, qint64 total);
    };

    // The client stays the caller's; the report, when given, must outlive the job.
    explicit ReleaseDownload(FtpClient& client, Report* report = nullptr);
    ~ReleaseDownload();
    ReleaseDownload(const ReleaseDownload&) = delete;
    ReleaseDownload& operator=(const ReleaseDownload&) = delete;

    // The application folder's "PatchRelease".
    static QString defaultFolder();
    const QString& downloadFolder() const { return m_folder; }
    void setDownloadFolder(const QString& folder) { m_folder = folder; }

    // The client's time limits for the connections and transfers that follow.
    void setTimeLimits(const FtpSettings& settings);

    // Ends any open connection and opens a new one in "/" + remoteFolder, nothing
    // else added or removed, with the TLS settings of "\PatchSetup.ini" (their
    // line logged when the certificate is not checked). Throws AppError.
    void connect(const QString& host, const QString& userName, const QString& password,
                 const QString& remoteFolder);
    // The "*.zip" entries of the folder in the server's order, each also handed
    // to onEntry as it arrives. Throws AppError.
    QStringList list(const std::function<void(const QString& name, uint32_t attributes)>& onEntry = {});

    // Creates the download folder when it is missing. Throws AppError.
    void makeFolder() const;

    // Downloads, extracts and removes each name in turn over the open connection.
    // A failing archive is logged and left; the run goes on with the next one.
    // With release keys set ("\PatchSetup.ini", ReleaseKeys) every archive comes
    // with its signature and is extracted only once both are checked (see
    // downloadSigned); without, the run says once that releases are not checked.
    DownloadResult run(const QStringList& names);

    // A release archive already on this machine, put into the download folder as run() puts a
    // downloaded one, with no connection: with release keys set, only once its signature
    // (ARCHIVE.sig beside it) is checked as a downloaded one's, unpacked beside the folder of its
    // name which it then replaces whole, its manifest kept as "release.sig", the accepted sequence
    // raised; without keys (said once in result's log), unchecked but the same way, as one
    // release folder replaced whole. Nothing is written when that folder holds the same release
    // already (the same files and bytes, and the same release.sig): unchanged is set. The archive
    // and its signature stay where they are. Counted when the release is in place. checkOnly: every
    // check, and whether it would change anything (unchanged), but nothing written.
    ArchiveOutcome unpack(const QString& archivePath, DownloadResult& result, bool checkOnly = false);

    // Asks the connect, listing or run under way (or about to begin) to stop, from
    // any thread: a transfer ends at once and keeps nothing partial; an
    // extraction under way finishes its archive first. Holds until clearStop.
    void requestStop() { m_stopRequested = true; }
    bool stopRequested() const { return m_stopRequested; }
    void clearStop() { m_stopRequested = false; }

    // Extracts one archive with the default options; the failed step when it did
    // not extract. An error raised inside is reported as routine "Zip_UnzipFile".
    DownloadStep Zip_UnzipFile(const QString& zipFile, const QString& extractDir);

private:
    // A folder just unpacked from a signed archive against the release.sig written into it:
    // every file listed, none more, each of the signed size and SHA-256. Throws AppError.
    void checkUnpacked(const QString& folder) const;
    // Finishes what a killed run left in the download folder: a release swap cut in half
    // (the old release put back, logged) and its staging folders and temporary files.
    void removeLeftovers(DownloadResult& result);
    // Reads the release keys for a run: false when none is set (logged).
    bool readKeysForRun(DownloadResult& result);
    // One archive of a run with release keys: the archive and its ".sig" fetched
    // to temporary names; extracted only when the signature verifies with a
    // trusted key, the bytes are the signed ones and the sequence is not lower
    // than the accepted one, else one line says why and nothing is kept. The
    // release unpacks beside the folder of its name and then replaces it whole,
    // its manifest kept in it as "release.sig"; the accepted sequence is raised
    // after that.
    void downloadSigned(DownloadResult& result, ArchiveOutcome& archive);
    // The part of downloadSigned once the archive and its signature are here, false when the
    // archive did not go in. keepSame: nothing is written when the same release is in place.
    // received: the archive's digest taken as it arrived; null: the archive file is read.
    bool installSigned(DownloadResult& result, ArchiveOutcome& archive, const QByteArray& signature,
                       bool keepSame, const Digest::FileDigest* received = nullptr);
    // Unpacks the archive beside the folder top and swaps it in whole, signature (when given)
    // written into it as "release.sig"; false (logged, with its step) when it did not.
    bool stageAndSwap(DownloadResult& result, ArchiveOutcome& archive, const QString& top,
                      const std::optional<QByteArray>& signature);
    // A download of the current folder's remoteName to localFile, with progress
    // under the archive's name; false (logged under archive's name) when it failed.
    // A file the server does not have sets *notThere, one beyond maxBytes (when
    // not 0) sets *tooLarge; neither is logged then.
    bool fetch(DownloadResult& result, ArchiveOutcome& archive, const QString& remoteName,
               const QString& localFile, bool* notThere = nullptr, qint64 maxBytes = 0,
               bool* tooLarge = nullptr);
    void log(DownloadResult& result, const QString& line);
    void progress(qint64 received, qint64 total);
    void logTimeLimit(const AppError& error);

    FtpClient& m_client;
    Report* m_report;
    QString m_folder;
    QString m_inTransfer;
    bool m_checkOnly = false; // unpack() checks only
    std::atomic<bool> m_stopRequested{false};
    // The release keys of the run under way (ReleaseSignature::TrustedKeys).
    struct Keys;
    std::unique_ptr<Keys> m_keys;
};
