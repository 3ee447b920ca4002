/*
 * Records each attempt to run a script as a database row and reads the rows back to decide what
 * may run again. SQL goes out through run(), which collects rows and errors in an Outcome and
 * stores a server refusal in m_notKept, the state that kept() reads and the other calls test
 * before they send anything. beginAttempt(), insertFinished() and lookup() call open() first;
 * finishAttempt() and finishStarted() need the Id that beginAttempt() returned. lookup() compares
 * names and digests in memory and reduces the rows of each file to one ScriptState.
 */
#include "core/db/patchhistory.h"

#include "core/db/historyrow.h"

#include "platform/apperror.h"
#include "platform/digest.h"
#include "platform/settingsstore.h"

#include <QFileInfo>
#include <QHash>
#include <QSysInfo>

namespace {

const QString kSource = QStringLiteral("PatchHistory");

// The columns of the first version; later versions only add columns, so the
// table is created only where none exists.
const QString kCreateTable = QStringLiteral(
    "IF OBJECT_ID(N'dbo.PatchReleaseHistory', N'U') IS NULL\n"
    "CREATE TABLE dbo.PatchReleaseHistory (Id INT IDENTITY PRIMARY KEY, Release NVARCHAR(260), "
    "Script NVARCHAR(260), Sha256 CHAR(64), StartedAt DATETIME, FinishedAt DATETIME NULL, Result "
    "VARCHAR(10), "
    "Code INT NULL, Machine NVARCHAR(128), OsUser NVARCHAR(128))");

// Rows of the names asked for at once: a release holds hundreds of scripts.
constexpr qsizetype kLookupChunk = 200;

// A Unicode literal: the quotes inside doubled, nothing else in the text means anything to the server.
QString literal(const QString& value)
{
    // Works on a copy because replace() changes the string in place: O'Brien becomes N'O''Brien'.
    QString text = value;
    return QStringLiteral("N'") + text.replace(u'\'', QStringLiteral("''")) + u'\'';
}

// The digest goes into the INSERT between plain quotes, without literal(), so this check is what
// keeps a quote out of it. Lower case also matters: lookup() lowers the stored digests and
// compares them with ==.
QString checkedSha(const QString& sha256)
{
    static const QString hex = QStringLiteral("0123456789abcdef");
    const QString lower = sha256.toLower();
    bool ok = lower.size() == 64;
    for (QChar c : lower)
        ok = ok && hex.contains(c);
    if (!ok)
        throw AppError(AppError::BadInput, QStringLiteral("Not a SHA-256 of a script: \"%1\"").arg(sha256),
                       kSource);
    return lower;
}

// Cut to the width of the Machine column; a longer name could make the server refuse the INSERT,
// and that refusal would turn the history off.
QString machineName()
{
    return QSysInfo::machineHostName().left(128);
}

QString osUser()
{
    QString user = qEnvironmentVariable("USER");
    if (user.isEmpty())
        user = qEnvironmentVariable("USERNAME");
    return user.left(128);
}

// NULL, empty text and text that fits neither format all give an invalid QDateTime, which lookup()
// tests with isValid(). The second format takes times that come without milliseconds.
QDateTime serverTime(const std::optional<QString>& text)
{
    if (!text || text->isEmpty())
        return {};
    QDateTime t = QDateTime::fromString(*text, QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
    if (!t.isValid())
        t = QDateTime::fromString(*text, QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    return t;
}

} // namespace

// What one batch of the history gave back.
struct PatchHistory::Outcome : DbBatchSink
{
    // Kept apart because run() treats them differently: a server error turns the history off, a
    // client error alone is thrown.
    std::optional<DbMessage> serverError;
    std::optional<DbMessage> clientError;
    QStringList columns;
    QList<QList<std::optional<QString>>> rows;

    void message(const DbMessage& m) override
    {
        // SQL Server uses severities up to 10 for information, which must not count as a refusal.
        // Messages from the client side are kept at any severity.
        if (m.severity <= 10 && !m.fromClient)
            return;
        std::optional<DbMessage>& slot = m.fromClient ? clientError : serverError;
        // The first error stays, since later ones are often only its consequences; open() relies
        // on its number.
        if (!slot)
            slot = m;
    }
    void resultColumns(const QStringList& names) override { columns = names; }
    void resultRow(const QList<std::optional<QString>>& values) override { rows.append(values); }
    void resultDone(qint64) override {}

    std::optional<QString> value(const QList<std::optional<QString>>& row, const QString& column) const
    {
        // An unknown column gives the same nullopt as an SQL NULL, so callers cannot tell the two
        // apart.
        const qsizetype at = columns.indexOf(column);
        return at >= 0 && at < row.size() ? row[at] : std::nullopt;
    }
};

// These words are stored in the table and compared again in lookup(), and 'started' is also
// written out in the SQL text. Changing one would stop existing rows from matching.
QString PatchHistory::resultText(Result result)
{
    switch (result) {
    case Result::Started:
        return QStringLiteral("started");
    case Result::Ok:
        return QStringLiteral("ok");
    case Result::Failed:
        return QStringLiteral("failed");
    case Result::Skipped:
        return QStringLiteral("skipped");
    case Result::Stopped:
        return QStringLiteral("stopped");
    case Result::RolledBack:
        return QStringLiteral("rolledback");
    }
    return {};
}

// A new Result has to be added here by hand as well as in resultText().
const QList<PatchHistory::Result>& PatchHistory::allResults()
{
    static const QList<Result> all{Result::Started, Result::Ok,      Result::Failed,
                                   Result::Skipped, Result::Stopped, Result::RolledBack};
    return all;
}

QString PatchHistory::describe(const ScriptState& state)
{
    const QString date = state.when.toString(QStringLiteral("yyyy-MM-dd HH:mm"));
    switch (state.state) {
    case State::New:
        break;
    case State::Applied:
        return QStringLiteral("already applied on ") + date;
    case State::Interrupted:
        return QStringLiteral("interrupted on ") + date;
    case State::Changed:
        return QStringLiteral("changed since applied on ") + date;
    case State::RolledBack:
        return QStringLiteral("rolled back on ") + date;
    }
    return QStringLiteral("new");
}

bool PatchHistory::keepHistorySetting()
{
    bool isNumber = false;
    const int value = SettingsStore::read(QStringLiteral("KeepHistory")).trimmed().toInt(&isNumber);
    // "0" gives false, "2" and "-1" give true, and "no" is not a number, so it falls back to the
    // default.
    return isNumber ? value != 0 : kDefaultKeepHistory != 0;
}

QString PatchHistory::sha256OfFile(const QString& path)
{
    return QString::fromLatin1(Digest::digestFile(path).sha256.toHex());
}

PatchHistory::ScriptFile PatchHistory::scriptFile(const QString& path)
{
    return ScriptFile{QFileInfo(path).fileName(), sha256OfFile(path)};
}

PatchHistory::PatchHistory(DbConnection& connection) : m_connection(connection) {}

// The flag is set only when the line is really handed out, so asking while the history is still
// kept does not use it up.
QString PatchHistory::takeNotKeptLine()
{
    if (kept() || m_lineTaken)
        return {};
    m_lineTaken = true;
    return QStringLiteral("No history kept: ") + m_notKept;
}

bool PatchHistory::run(const QString& batch, Outcome* outcome)
{
    if (!kept())
        return false;
    // Errors must be caught even when the caller wants no rows, so a local sink stands in.
    Outcome local;
    Outcome& out = outcome ? *outcome : local;
    // Throws for a lost connection or a time-out: the run cannot go on over it either.
    if (!m_connection.runBatch(batch, out))
        return true;
    // Tested first, so a server error decides even when a client error arrived with it.
    if (out.serverError) {
        m_notKept = out.serverError->text;
        return false;
    }
    const DbMessage m = out.clientError.value_or(DbMessage{});
    throw AppError(m.number, m.text.isEmpty() ? QStringLiteral("The history statement failed") : m.text,
                   kSource);
}

bool PatchHistory::open()
{
    if (m_opened || !kept())
        return kept();
    // The IF and the CREATE are not one atomic step, so two clients can both find no table; the
    // slower one gets 2714, SQL Server's number for an object that already exists. run() has by
    // then filled m_notKept, which must be cleared before kept() is read for m_opened.
    Outcome out;
    // Two machines creating it at the same moment: the table is there, which is all that counts.
    if (!run(kCreateTable, &out) && out.serverError && out.serverError->number == 2714)
        m_notKept.clear();
    m_opened = kept();
    return kept();
}

std::optional<qint64> PatchHistory::beginAttempt(const QString& release, const ScriptFile& file)
{
    // Checked before open(), so a malformed digest throws even when the history is off.
    const QString sha = checkedSha(file.sha256);
    if (!open())
        return std::nullopt;
    Outcome out;
    // Both statements share a batch because SCOPE_IDENTITY() sees only identities made in its own
    // scope. The values go into a single arg() call, which replaces all places in one pass; in
    // chained calls a script name holding "%2" would itself be filled in.
    const QString batch =
        QStringLiteral(
            "INSERT INTO dbo.PatchReleaseHistory (Release, Script, Sha256, StartedAt, Result, Machine, "
            "OsUser) VALUES (%1, %2, '%3', GETDATE(), 'started', %4, %5);\n"
            "SELECT CAST(SCOPE_IDENTITY() AS INT) AS Id")
            .arg(literal(release), literal(file.script), sha, literal(machineName()), literal(osUser()));
    if (!run(batch, &out))
        return std::nullopt;
    // Stays false when no row came back, and an SQL NULL turns into empty text that does not
    // parse; both end in the throw, since nullopt is reserved for a history that is not kept.
    bool isNumber = false;
    const qint64 id =
        out.rows.isEmpty() ? 0 : out.rows.first().value(0).value_or(QString()).toLongLong(&isNumber);
    if (!isNumber)
        throw AppError(AppError::BadInput,
                       QStringLiteral("The server gave no Id for the history row of %1").arg(file.script),
                       kSource);
    return id;
}

void PatchHistory::finishAttempt(qint64 id, Result result, std::optional<qint32> code)
{
    if (result == Result::Started)
        throw AppError(AppError::BadInput, QStringLiteral("An attempt cannot finish as 'started'"), kSource);
    if (!kept())
        return;
    // Overwrites whatever the row says. The return value can be ignored because run() has already
    // stored a refusal.
    run(finishStatement(id, result, code));
}

// The server tests for 'started' inside the UPDATE itself, so nothing can change between a check
// and the write. A row already set to 'ok' matches nothing, which is no error, and keeps its code
// and time.
void PatchHistory::finishStarted(qint64 id, Result result, std::optional<qint32> code)
{
    if (result == Result::Started)
        throw AppError(AppError::BadInput, QStringLiteral("An attempt cannot finish as 'started'"), kSource);
    if (kept())
        run(finishStatement(id, result, code, true));
}

// Id 42, Failed, code 1 and onlyStarted give SET Result = 'failed', Code = 1 ... WHERE Id = 42 AND
// Result = 'started'. Without a code the column is set to NULL.
QString PatchHistory::finishStatement(qint64 id, Result result, std::optional<qint32> code, bool onlyStarted)
{
    return QString::fromStdString(
        HistoryRow::finishStatement(id, resultText(result).toStdString(), code, onlyStarted));
}

// No Id is returned because the row is complete at once; Code is not named and stays NULL.
void PatchHistory::insertFinished(const QString& release, const ScriptFile& file, Result result)
{
    const QString sha = checkedSha(file.sha256);
    if (!open())
        return;
    run(QStringLiteral("INSERT INTO dbo.PatchReleaseHistory (Release, Script, Sha256, StartedAt, FinishedAt, "
                       "Result, Machine, OsUser) VALUES (%1, %2, '%3', GETDATE(), GETDATE(), '%4', %5, %6)")
            .arg(literal(release), literal(file.script), sha, resultText(result), literal(machineName()),
                 literal(osUser())));
}

void PatchHistory::recordApplied(const QString& release, const ScriptFile& file)
{
    insertFinished(release, file, Result::Ok);
}

// lookup() passes over 'skipped' rows, so this one never hides what an earlier attempt left.
void PatchHistory::recordSkipped(const QString& release, const ScriptFile& file)
{
    insertFinished(release, file, Result::Skipped);
}

PatchHistory::ScriptState PatchHistory::lookup(const ScriptFile& file)
{
    return lookup(QList<ScriptFile>{file}).value(0);
}

QList<PatchHistory::ScriptState> PatchHistory::lookup(const QList<ScriptFile>& files)
{
    // Filled with default New states, so the early return below still gives one entry per file.
    QList<ScriptState> states(files.size());
    QList<QString> shas;
    for (const ScriptFile& f : files)
        shas.append(checkedSha(f.sha256));
    if (files.isEmpty() || !open())
        return states;

    // Every row of the names asked for, oldest first; names match without regard to case, as
    // file names do where the scripts come from.
    struct Row
    {
        QString sha;
        QString result;
        QDateTime started;
        QDateTime finished;
        QString release;
    };
    QHash<QString, QList<Row>> rowsByName;
    // 450 files are asked for as 200, 200 and 50. A name that falls into two chunks has its rows
    // appended twice, which changes nothing, as only the last match of each kind counts.
    for (qsizetype from = 0; from < files.size(); from += kLookupChunk) {
        QStringList names;
        for (qsizetype i = from; i < qMin(files.size(), from + kLookupChunk); ++i)
            names << QStringLiteral("UPPER(%1)").arg(literal(files[i].script));
        Outcome out;
        if (!run(QStringLiteral("SELECT Script, Sha256, Result, StartedAt, FinishedAt, Release "
                                "FROM dbo.PatchReleaseHistory WHERE UPPER(Script) IN (%1) ORDER BY Id")
                     .arg(names.join(QStringLiteral(", "))),
                 &out))
            return QList<ScriptState>(files.size());
        for (const auto& r : out.rows) {
            // Folded the same way as the key used for reading below; the two must stay alike or
            // rows are not found.
            const QString name = out.value(r, QStringLiteral("Script")).value_or(QString()).toCaseFolded();
            rowsByName[name].append(
                Row{out.value(r, QStringLiteral("Sha256")).value_or(QString()).trimmed().toLower(),
                    out.value(r, QStringLiteral("Result")).value_or(QString()).trimmed().toLower(),
                    serverTime(out.value(r, QStringLiteral("StartedAt"))),
                    serverTime(out.value(r, QStringLiteral("FinishedAt"))),
                    out.value(r, QStringLiteral("Release")).value_or(QString())});
        }
    }

    for (qsizetype i = 0; i < files.size(); ++i) {
        // The pointers below point into this list and are valid only for this pass, so what they
        // lead to is copied into states before it ends.
        const QList<Row> rows = rowsByName.value(files[i].script.toCaseFolded());
        const Row* applied = nullptr;      // last 'ok' of these bytes
        const Row* lastAttempt = nullptr;  // last attempt of these bytes that did not go through
        const Row* appliedOther = nullptr; // last 'ok' of other bytes
        for (const Row& r : rows) {
            // Rows run from oldest to newest, so each later match replaces the pointer. Attempts
            // with other bytes count only when they were 'ok'.
            const bool same = r.sha == shas[i];
            if (r.result == resultText(Result::Ok))
                (same ? applied : appliedOther) = &r;
            else if (same && r.result != resultText(Result::Skipped))
                lastAttempt =
                    &r; // 'started', 'stopped', 'failed', 'rolledback', or a word of a later version
        }
        const auto interrupted = [](const Row* r) {
            // Only a failure or a rollback is known to have ended; any other word may have left work half
            // done.
            return r && r->result != resultText(Result::Failed) &&
                   r->result != resultText(Result::RolledBack);
        };
        ScriptState& s = states[i];
        const auto finishedAt = [](const Row* r) { return r->finished.isValid() ? r->finished : r->started; };
        // The order is the rule: an 'ok' of these bytes wins even over a later failure, so row 5
        // 'ok' and row 9 'failed' give Applied with row 5's date. A plain failure has no branch of
        // its own: it reads as Changed when other bytes were applied before, otherwise as New.
        if (applied) {
            s = ScriptState{State::Applied, finishedAt(applied), applied->release};
        } else if (interrupted(lastAttempt)) {
            s = ScriptState{State::Interrupted, lastAttempt->started, lastAttempt->release};
        } else if (lastAttempt && lastAttempt->result == resultText(Result::RolledBack)) {
            s = ScriptState{State::RolledBack, finishedAt(lastAttempt), lastAttempt->release};
        } else if (appliedOther) {
            s = ScriptState{State::Changed, finishedAt(appliedOther), appliedOther->release};
        }
    }
    return states;
}
