// "patchupdate status": the application folder's state, as lines and as the report, written
// by nobody: no lock taken, no file, row or table written.
#include "app/commandcontext.h"
#include "app/commandreport.h"

#include "core/common/appvalues.h"
#include "core/db/connection.h"
#include "core/db/connectionstring.h"
#include "patch/releasestatus.h"
#include "platform/apperror.h"

#include <QJsonArray>
#include <QJsonObject>

#include <memory>

namespace CommandLine {

namespace {

// An invalid time gives an empty string, so the line that uses it still prints, with nothing in
// that place.
QString when(const QDateTime& t)
{
    return t.isValid() ? t.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) : QString();
}

// The JSON form of one release. Values that may be missing (sequence, messages, last attempt) are
// left out of the object, not written as empty, so a reader of the report must test for the key.
QJsonObject releaseEntry(const ReleaseStatus::Release& r)
{
    QJsonArray scripts;
    for (const ReleaseStatus::Script& s : r.scripts) {
        QJsonObject entry{{QStringLiteral("name"), s.name},
                          {QStringLiteral("kind"), s.kind},
                          {QStringLiteral("state"), s.state},
                          {QStringLiteral("pending"), s.pending()}};
        if (!s.lastResult.isEmpty())
            entry.insert(QStringLiteral("lastResult"), s.lastResult);
        if (s.when.isValid())
            entry.insert(QStringLiteral("when"), s.when.toString(Qt::ISODate));
        scripts.append(entry);
    }
    QJsonObject entry{{QStringLiteral("name"), r.name},
                      {QStringLiteral("folder"), r.folder},
                      {QStringLiteral("signature"), r.signature},
                      {QStringLiteral("scripts"), scripts},
                      {QStringLiteral("pending"), r.pendingCount()}};
    // Tests that a sequence is there, not its value: a sequence of 0 is still written.
    if (r.sequence)
        entry.insert(QStringLiteral("sequence"), qint64(*r.sequence));
    if (!r.signatureMessage.isEmpty())
        entry.insert(QStringLiteral("signatureMessage"), r.signatureMessage);
    return entry;
}

// Writes the same state twice: first as lines in reading order, building the JSON arrays on the
// way, then as report values and totals. It reads nothing itself, so status() can call it with or
// without a database behind st.
void show(const ReleaseStatus::Status& st, CommandReport& report)
{
    report.listing(QStringLiteral("Application folder: %1").arg(app().appFolder));
    report.listing(st.releaseSequenceError.isEmpty()
                       ? QStringLiteral("Release sequence: %1").arg(st.releaseSequence)
                       : QStringLiteral("Release sequence: unreadable (%1)").arg(st.releaseSequenceError));
    if (st.appliedSequence)
        report.listing(QStringLiteral("Applied sequence: %1").arg(*st.appliedSequence));
    // With a last script its line is shown. Without one, the line depends on the history: kept but
    // empty gives "none", not kept gives "no history in this database", and an unread history
    // prints no line, since nothing is known.
    if (st.lastApplied)
        report.listing(QStringLiteral("Last applied: %1 (%2, %3)")
                           .arg(st.lastApplied->release, st.lastApplied->script, when(st.lastApplied->when)));
    else if (st.historyRead)
        report.listing(st.historyKept ? QStringLiteral("Last applied: none")
                                      : QStringLiteral("Last applied: no history in this database"));

    QJsonArray releases;
    for (const ReleaseStatus::Release& r : st.releases) {
        QString signature = r.signature;
        if (r.sequence)
            signature += QStringLiteral(", sequence %1").arg(*r.sequence);
        if (!r.signatureMessage.isEmpty())
            signature += QStringLiteral(": ") + r.signatureMessage;
        // The pending count comes from the history, so without it the line shows "?" and not a
        // number that would look like a result.
        report.listing(QStringLiteral("Release %1: signature %2; %3 script(s), %4 pending")
                           .arg(r.name, signature)
                           .arg(r.scripts.size())
                           .arg(st.historyRead ? QString::number(r.pendingCount()) : QStringLiteral("?")));
        for (const ReleaseStatus::Script& s : r.scripts) {
            // Pending scripts are listed by name just when the history was read. The JSON entry
            // below still holds each script with its state and pending flag, so a reader must look
            // at "history" before using them.
            if (!s.pending() || !st.historyRead)
                continue;
            QString line = QStringLiteral("  pending %1: %2").arg(s.name, s.state);
            if (!s.lastResult.isEmpty())
                line += QStringLiteral(" (last attempt %1)").arg(s.lastResult);
            report.listing(line);
        }
        releases.append(releaseEntry(r));
    }
    if (st.releases.isEmpty())
        report.listing(QStringLiteral("Releases: none in PatchRelease"));

    QJsonArray locks;
    for (const ReleaseStatus::Lock& l : st.locks) {
        QJsonObject entry{{QStringLiteral("name"), l.name},
                          {QStringLiteral("file"), l.file},
                          {QStringLiteral("held"), l.holder.has_value()}};
        // The holder has three cases: absent is a free lock, 0 is a lock held by a process that is
        // not known, above 0 is the process number. For 0 the entry says held true and has no
        // "holder", and the line reads "held".
        if (l.holder && *l.holder > 0)
            entry.insert(QStringLiteral("holder"), *l.holder);
        locks.append(entry);
        report.listing(QStringLiteral("Lock %1: %2")
                           .arg(l.name, !l.holder   ? QStringLiteral("free")
                                        : *l.holder ? QStringLiteral("held by process %1").arg(*l.holder)
                                                    : QStringLiteral("held")));
    }

    QJsonArray backups;
    for (const ReleaseBackup::Entry& b : st.backups) {
        backups.append(CommandReport::backupEntry(b));
        report.listing(QStringLiteral("Backup ") + CommandReport::backupLine(b));
    }

    report.set(QStringLiteral("releaseSequence"), qint64(st.releaseSequence));
    // The applied sequence is kept as text. It goes into the report as a number when the whole
    // text is one, so "42" becomes 42, and as the text itself otherwise, so "4a" stays "4a".
    if (st.appliedSequence) {
        bool number = false;
        const qint64 n = st.appliedSequence->toLongLong(&number);
        report.set(QStringLiteral("appliedSequence"),
                   number ? QJsonValue(n) : QJsonValue(*st.appliedSequence));
    }
    if (st.lastApplied)
        report.set(QStringLiteral("lastApplied"),
                   QJsonObject{{QStringLiteral("release"), st.lastApplied->release},
                               {QStringLiteral("script"), st.lastApplied->script},
                               {QStringLiteral("finished"), st.lastApplied->when.toString(Qt::ISODate)}});
    // Three answers: "read" when the database keeps a history, "none" when it was reached and
    // keeps none, "not read" when there is no knowledge of it.
    report.set(QStringLiteral("history"),
               st.historyRead ? (st.historyKept ? QStringLiteral("read") : QStringLiteral("none"))
                              : QStringLiteral("not read"));
    report.set(QStringLiteral("releases"), releases);
    report.set(QStringLiteral("locks"), locks);
    report.set(QStringLiteral("backups"), backups);
    // Summed over the releases in any case, but put into the totals below just when the history
    // was read.
    int pending = 0;
    for (const ReleaseStatus::Release& r : st.releases)
        pending += r.pendingCount();
    // The error count is taken at this moment, so errors must be reported before show() is called
    // to be counted. status() does so for both OpenDSN and History.
    QJsonObject totals{{QStringLiteral("releases"), int(st.releases.size())},
                       {QStringLiteral("backups"), int(st.backups.size())},
                       {QStringLiteral("errors"), report.errorCount()}};
    if (st.historyRead)
        totals.insert(QStringLiteral("pending"), pending);
    report.setTotals(totals);
}

} // namespace

// Runs in steps that each may fail without ending the command: login, connection, then the reading
// of the state. The first two failures are kept in optionals and decide the exit code after show()
// has printed what could be read.
int status(const Arguments& args, CommandReport& report)
{
    // The folder's own state is shown whatever the database says; the status then ends as the
    // database part did.
    std::optional<Refusal> noLogin;
    ScriptLogin login;
    try {
        // A refusal is caught here and not passed on, because thrown further it would end the
        // command before the folder was shown.
        login = databaseLogin(args, report);
    } catch (const Refusal& r) {
        noLogin = r;
    }
    std::unique_ptr<Connection> connection;
    std::optional<AppError> notConnected;
    // Without a login there is nothing to connect with. The pointer then stays null, as it must
    // when opening fails.
    if (!noLogin) {
        try {
            openConnection(connection, ConnectionString::databaseString(login.password, login.login,
                                                                        login.database, login.instance));
        } catch (const AppError& e) {
            notConnected = e;
            report.error(QStringLiteral("OpenDSN"), e);
        }
    }
    ReleaseStatus::Status st;
    try {
        // A null connection asks for the folder's state without the database part.
        st = ReleaseStatus::read(app().appFolder, connection.get());
    } catch (const AppError& e) {
        report.error(QStringLiteral("History"), e);
        // The first reading was lost with the exception, so the folder is read again without the
        // database. The error is reported before show(), which counts it. An AppError from this
        // second reading is not caught here.
        st = ReleaseStatus::read(app().appFolder, nullptr);
        show(st, report);
        return report.finish(Failed, QStringLiteral("The history of %1 cannot be read: %2; scripts are shown "
                                                    "without their state")
                                         .arg(login.database, e.message()));
    }
    show(st, report);
    // At most one of the two is set, since no connection is tried without a login. The refusal's
    // own code is handed on, so a caller sees the same exit code as from a direct refusal.
    if (noLogin)
        return report.finish(noLogin->code,
                             QStringLiteral("patchupdate status: %1; scripts are shown without their state")
                                 .arg(noLogin->message));
    if (notConnected)
        return report.finish(NotConnected,
                             QStringLiteral("Error connection !!! %1; scripts are shown without "
                                            "their state")
                                 .arg(notConnected->message()));
    return report.finish(Done, {});
}

} // namespace CommandLine
