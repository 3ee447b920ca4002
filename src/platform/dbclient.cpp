#include "platform/dbclient.h"

#include "platform/apperror.h"

#include <sybdb.h>
#include <syberror.h>
#include <sybfront.h>

#include <QByteArray>

#include <utility>

namespace {

const QString kSource = QStringLiteral("DbClient");

// The longest name and password a SQL Server login packet carries intact.
constexpr qsizetype kMaxLoginField = 128;

// ADO's "object is closed" error, for an operation on a connection that is not open.
constexpr qint32 kNotOpen = 3704;

bool connectionLostError(int dberr)
{
    return dberr == SYBEREAD || dberr == SYBEWRIT || dberr == SYBESEOF || dberr == SYBEFCON ||
           dberr == SYBECONN;
}

} // namespace

struct DbConnection::State
{
    DBPROCESS* proc = nullptr;
    QString password;                 // only to keep it out of any error text
    std::optional<DbLogin> lastLogin; // for reopen()
    int loginTimeout = kDefaultLoginTimeout;
    int queryTimeout = kDefaultQueryTimeout;

    // Gathered by the handlers during one operation.
    std::optional<DbMessage> firstServerError; // severity above 10
    std::optional<DbMessage> firstClientError;
    std::optional<DbMessage> vagueClientError; // used only when nothing says more
    std::optional<DbMessage> firstFatalError;  // connection lost or timed out
    bool keepMessages = false;                 // a batch sink takes them
    QList<DbMessage> pending;

    void begin(bool forSink = false)
    {
        firstServerError.reset();
        firstClientError.reset();
        vagueClientError.reset();
        firstFatalError.reset();
        keepMessages = forSink;
        pending.clear();
    }

    QString scrub(QString text) const
    {
        // A password of one to three characters would blank out ordinary words;
        // longer ones never stay in a text that leaves the client.
        if (password.size() >= 4)
            text.replace(password, QStringLiteral("****"));
        return text;
    }

    void onServerMessage(DbMessage m)
    {
        m.text = scrub(m.text);
        if (m.severity > 10 && !firstServerError)
            firstServerError = m;
        if (keepMessages)
            pending.append(std::move(m));
    }

    void onClientError(int severity, int dberr, const char* dberrstr, const char* oserrstr)
    {
        if (dberr == SYBESMSG)
            return; // only says that the server's own error came just before
        DbMessage m;
        m.number = dberr;
        m.severity = severity;
        m.fromClient = true;
        m.text = QString::fromUtf8(dberrstr ? dberrstr : "");
        const QString os = QString::fromUtf8(oserrstr ? oserrstr : "").trimmed();
        if (!os.isEmpty() && os.compare(QLatin1String("Success"), Qt::CaseInsensitive) != 0 &&
            !m.text.contains(os))
            m.text += QStringLiteral(" (%1)").arg(os);
        m.text = scrub(m.text);
        // Character-set warnings and plain information are no failure. "Not in
        // the configuration files" is what every plain host name gets before
        // the error that tells what really went wrong.
        const bool warning = severity <= EXINFO || (dberr >= SYBEICONVIU && dberr <= SYBEICONV2BIG);
        if (!warning) {
            if (dberr == SYBEINTF) {
                if (!vagueClientError)
                    vagueClientError = m;
            } else if (!firstClientError) {
                firstClientError = m;
            }
            if ((dberr == SYBETIME || connectionLostError(dberr)) && !firstFatalError)
                firstFatalError = m;
        }
        if (keepMessages)
            pending.append(std::move(m));
    }

    bool timedOutOrLost() const { return firstFatalError.has_value(); }
    bool anyError() const { return firstServerError || firstClientError || vagueClientError; }

    // The failure of an operation that ended, if any: the server's first
    // error, else db-lib's. After logging in, a lost connection or a time-out
    // is reported as such even when the server had complained before; a
    // refused login ends in a lost connection too, but the server's reason
    // is what counts there.
    std::optional<AppError> failure(bool loggingIn = false) const
    {
        const std::optional<DbMessage>* order[] = {&firstFatalError, &firstServerError, &firstClientError,
                                                   &vagueClientError};
        for (const std::optional<DbMessage>* m : order) {
            if ((m != &firstFatalError || !loggingIn) && m->has_value())
                return AppError((*m)->number, (*m)->text, kSource);
        }
        return std::nullopt;
    }

    void flushTo(DbBatchSink& sink)
    {
        // Taken out first: the sink may take its time, the list is ours.
        const QList<DbMessage> out = std::exchange(pending, {});
        for (const DbMessage& m : out)
            sink.message(m);
    }
};

namespace {

// Only the logging-in connection gets messages before its process has user data.
thread_local DbConnection::State* t_opening = nullptr;

// db-lib's statement time-out is one value for the whole process, and setting
// it walks db-lib's whole connection table: set it only when it changes.
int g_queryTimeoutSet = -1;

void setQueryTimeoutOnce(int seconds)
{
    if (seconds == g_queryTimeoutSet)
        return;
    dbsettime(seconds);
    g_queryTimeoutSet = seconds;
}

DbConnection::State* stateOf(DBPROCESS* proc)
{
    if (proc) {
        if (auto* s = reinterpret_cast<DbConnection::State*>(dbgetuserdata(proc)))
            return s;
    }
    return t_opening;
}

int messageHandler(DBPROCESS* proc, DBINT msgno, int msgstate, int severity, char* msgtext, char* srvname,
                   char* procname, int line)
{
    try {
        if (DbConnection::State* s = stateOf(proc)) {
            DbMessage m;
            m.number = msgno;
            m.severity = severity;
            m.state = msgstate;
            m.line = line;
            m.procedure = QString::fromUtf8(procname ? procname : "");
            m.server = QString::fromUtf8(srvname ? srvname : "");
            m.text = QString::fromUtf8(msgtext ? msgtext : "");
            s->onServerMessage(std::move(m));
        }
    } catch (...) {
        // Nothing may leave a C callback; the operation still fails on its own return code.
    }
    return 0;
}

int errorHandler(DBPROCESS* proc, int severity, int dberr, int /*oserr*/, char* dberrstr, char* oserrstr)
{
    try {
        if (DbConnection::State* s = stateOf(proc))
            s->onClientError(severity, dberr, dberrstr, oserrstr);
    } catch (...) {
    }
    // Make the failing call return FAIL (on a time-out: give up waiting).
    return INT_CANCEL;
}

void initLibrary()
{
    static bool ready = false;
    if (ready)
        return;
    if (dbinit() == FAIL)
        throw AppError(SYBEMEM, QStringLiteral("The database client library could not be initialised"),
                       kSource);
    dberrhandle(errorHandler);
    dbmsghandle(messageHandler);
    ready = true;
}

// How FreeTDS is told the instance: "host:port" and "host\instance" it
// parses itself; "host,port" and "host\instance,port" (SQL Server's own
// forms) become "host:port"; ".", "(local)" and an empty name mean this machine.
QByteArray freeTdsServer(const QString& instance)
{
    QString s = instance.trimmed();
    if (s.startsWith(QLatin1String("tcp:"), Qt::CaseInsensitive))
        s = s.mid(4);
    // With a port given, SQL Server ignores an instance name ("host\inst,port").
    if (const qsizetype comma = s.lastIndexOf(u','); comma > 0) {
        const qsizetype slash = s.indexOf(u'\\');
        s = s.left(slash >= 0 && slash < comma ? slash : comma) + u':' + s.mid(comma + 1);
    }
    qsizetype hostEnd = s.indexOf(u'\\');
    if (hostEnd < 0)
        hostEnd = s.indexOf(u':');
    const QString host = hostEnd < 0 ? s : s.left(hostEnd);
    if (host.isEmpty() || host == QLatin1String(".") ||
        host.compare(QLatin1String("(local)"), Qt::CaseInsensitive) == 0)
        s = QStringLiteral("localhost") + (hostEnd < 0 ? QString() : s.mid(hostEnd));
    return s.toUtf8();
}

QString hex(const BYTE* data, DBINT len)
{
    return QStringLiteral("0x") +
           QString::fromLatin1(
               QByteArray::fromRawData(reinterpret_cast<const char*>(data), len).toHex().toUpper());
}

// One value of the current row as text; std::nullopt for NULL.
std::optional<QString> columnText(DBPROCESS* proc, int col)
{
    BYTE* data = dbdata(proc, col);
    if (!data)
        return std::nullopt;
    const DBINT len = dbdatlen(proc, col);
    const int type = dbcoltype(proc, col);
    switch (type) {
    case SYBCHAR:
    case SYBVARCHAR:
    case SYBTEXT:
    case SYBNTEXT:
    case SYBNVARCHAR:
        return QString::fromUtf8(reinterpret_cast<const char*>(data), len);
    case SYBBINARY:
    case SYBVARBINARY:
    case SYBIMAGE:
        return hex(data, len);
    case SYBDATETIME:
    case SYBDATETIME4:
    case SYBDATETIMN:
    case SYBMSDATETIME2: {
        DBDATEREC2 d{};
        if (dbanydatecrack(proc, &d, type, data) == SUCCEED)
            return QString::asprintf("%04d-%02d-%02d %02d:%02d:%02d.%03d", d.dateyear, d.datemonth + 1,
                                     d.datedmonth, d.datehour, d.dateminute, d.datesecond,
                                     d.datensecond / 1000000);
        break;
    }
    case SYBMSDATE: {
        DBDATEREC2 d{};
        if (dbanydatecrack(proc, &d, type, data) == SUCCEED)
            return QString::asprintf("%04d-%02d-%02d", d.dateyear, d.datemonth + 1, d.datedmonth);
        break;
    }
    default:
        break;
    }
    BYTE buf[512];
    const DBINT n = dbconvert(proc, type, data, len, SYBCHAR, buf, sizeof buf);
    if (n < 0)
        return hex(data, len);
    return QString::fromUtf8(reinterpret_cast<const char*>(buf), n).trimmed();
}

struct RowReader
{
    virtual ~RowReader() = default;
    virtual void columns(const QStringList&) {}
    virtual void row(QList<std::optional<QString>>&&) {}
    virtual void done(qint64) {}
    virtual void afterCall() {}
    virtual void status(qint32) {}
};

// Sends the text and walks every result the server gives back, until the
// server is done or the connection dies.
void runAndWalk(DbConnection::State& s, const QString& text, RowReader& reader)
{
    DBPROCESS* proc = s.proc;
    const QByteArray sql = text.toUtf8();
    if (sql.contains('\0')) // db-lib would run the text only up to it
        throw AppError(AppError::BadInput, QStringLiteral("The statement holds a NUL character"), kSource);
    dbfreebuf(proc); // nothing of an earlier command that failed to go out stays in front
    if (dbcmd(proc, sql.constData()) == FAIL) {
        reader.afterCall();
        return;
    }
    dbsqlexec(proc); // a failing first statement still leaves the rest to read
    reader.afterCall();
    // A procedure's RETURN status arrives with its end, also when it raised an error.
    const auto takeStatus = [&] {
        if (dbhasretstat(proc))
            reader.status(dbretstatus(proc));
    };
    takeStatus();
    while (!dbdead(proc) && !s.timedOutOrLost()) {
        const RETCODE rc = dbresults(proc);
        reader.afterCall();
        takeStatus();
        if (rc == NO_MORE_RESULTS)
            break;
        if (rc != SUCCEED)
            continue; // that statement failed; the next one follows
        const int n = dbnumcols(proc);
        if (n > 0) {
            QStringList names;
            for (int c = 1; c <= n; ++c)
                names << QString::fromUtf8(dbcolname(proc, c));
            reader.columns(names);
            for (;;) {
                const STATUS st = dbnextrow(proc);
                reader.afterCall();
                if (st == NO_MORE_ROWS || st == FAIL || st == BUF_FULL || s.timedOutOrLost())
                    break;
                if (st != REG_ROW)
                    continue; // compute rows are not part of the result
                QList<std::optional<QString>> values;
                values.reserve(n);
                for (int c = 1; c <= n; ++c)
                    values.append(columnText(proc, c));
                reader.row(std::move(values));
            }
        }
        reader.done(dbiscount(proc) ? qint64(dbcount(proc)) : -1);
    }
}

} // namespace

DbConnection::DbConnection() : m_state(std::make_unique<State>()) {}

DbConnection::~DbConnection()
{
    close();
}

void DbConnection::setLoginTimeout(int seconds)
{
    m_state->loginTimeout = std::max(0, seconds);
}

void DbConnection::setQueryTimeout(int seconds)
{
    m_state->queryTimeout = std::max(0, seconds);
}

bool DbConnection::isOpen() const
{
    return m_state->proc && !dbdead(m_state->proc);
}

void DbConnection::setClientSideCursors()
{
    m_clientSideCursors = true;
}

void DbConnection::close()
{
    State& s = *m_state;
    if (!s.proc)
        return;
    dbsetuserdata(s.proc, nullptr);
    dbclose(s.proc);
    s.proc = nullptr;
}

void DbConnection::reopen()
{
    if (!m_state->lastLogin)
        throw AppError(kNotOpen, QStringLiteral("Operation is not allowed when the connection is not open"),
                       kSource);
    const DbLogin login = *m_state->lastLogin;
    open(login);
}

void DbConnection::open(const DbLogin& login)
{
    close();
    initLibrary();
    State& s = *m_state;
    s.begin();
    s.password = login.password;
    s.lastLogin = login;

    auto tooLong = [](const QString& value, const char* what) {
        if (value.size() > kMaxLoginField)
            throw AppError(AppError::BadInput,
                           QStringLiteral("The %1 is longer than the %2 characters SQL Server accepts")
                               .arg(QLatin1String(what))
                               .arg(kMaxLoginField),
                           kSource);
    };
    tooLong(login.user, "login name");
    tooLong(login.password, "password");
    tooLong(login.database, "database name");
    // db-lib takes C strings: a NUL would silently cut a value short.
    for (const QString* v : {&login.server, &login.user, &login.password, &login.database}) {
        if (v->contains(QChar(0)))
            throw AppError(AppError::BadInput, QStringLiteral("A login value cannot hold a NUL character"),
                           kSource);
    }

    LOGINREC* rec = dblogin();
    if (!rec)
        throw AppError(SYBEMEM, QStringLiteral("Out of memory while preparing the login"), kSource);
    QByteArray user = login.user.toUtf8();
    QByteArray password = login.password.toUtf8();
    DBSETLUSER(rec, user.constData());
    DBSETLPWD(rec, password.constData());
    DBSETLAPP(rec, "Patch Release Update");
    DBSETLCHARSET(rec, "UTF-8");
    DBSETLVERSION(rec, DBVERSION_74); // the server answers with the highest version it speaks
    const QByteArray database = login.database.toUtf8();
    if (!database.isEmpty())
        DBSETLDBNAME(rec, database.constData());
    password.fill('\0');

    dbsetlogintime(s.loginTimeout);
    setQueryTimeoutOnce(s.queryTimeout);
    const QByteArray server = freeTdsServer(login.server);
    t_opening = &s;
    DBPROCESS* proc = dbopen(rec, server.constData());
    t_opening = nullptr;
    dbloginfree(rec);

    if (!proc) {
        if (std::optional<AppError> e = s.failure(true))
            throw *e;
        throw AppError(SYBECONN, QStringLiteral("Unable to connect to %1").arg(s.scrub(login.server)),
                       kSource);
    }
    dbsetuserdata(proc, reinterpret_cast<BYTE*>(&s));
    s.proc = proc;
}

namespace {

DBPROCESS* requireOpen(DbConnection::State& s, bool forSink = false)
{
    if (!s.proc || dbdead(s.proc))
        throw AppError(kNotOpen, QStringLiteral("Operation is not allowed when the connection is not open"),
                       kSource);
    s.begin(forSink);
    setQueryTimeoutOnce(s.queryTimeout);
    return s.proc;
}

// After a batch whose server errors were the caller's to take: a connection that was lost or timed
// out is closed and its failure raised; otherwise the gathered messages are let go.
void raiseIfLost(DbConnection& connection, DbConnection::State& s, DBPROCESS* proc)
{
    const bool dead = dbdead(proc);
    if (!dead && !s.timedOutOrLost()) {
        s.begin();
        return;
    }
    std::optional<AppError> e = s.failure();
    if (dead)
        connection.close();
    if (e)
        throw *e;
    throw AppError(SYBESEOF, QStringLiteral("The server closed the connection"), kSource);
}

// Runs one text and raises its first error; a connection the server dropped is closed.
void runChecked(DbConnection& connection, DbConnection::State& s, const QString& text, RowReader& reader)
{
    DBPROCESS* proc = requireOpen(s);
    runAndWalk(s, text, reader);
    const bool dead = dbdead(proc);
    std::optional<AppError> e = s.failure();
    if (dead)
        connection.close();
    if (e)
        throw *e;
    if (dead)
        throw AppError(SYBESEOF, QStringLiteral("The server closed the connection"), kSource);
}

} // namespace

void DbConnection::execute(const QString& commandText)
{
    RowReader discard;
    runChecked(*this, *m_state, commandText, discard);
}

DbConnection::Rows DbConnection::query(const QString& queryText)
{
    struct Collect : RowReader
    {
        Rows rows;
        bool have = false;
        bool inFirst = false;
        void columns(const QStringList& names) override
        {
            inFirst = !have;
            if (inFirst) {
                rows.columns = names;
                have = true;
            }
        }
        void row(QList<std::optional<QString>>&& v) override
        {
            if (inFirst)
                rows.values.append(std::move(v));
        }
        void done(qint64) override { inFirst = false; }
    } collect;
    runChecked(*this, *m_state, queryText, collect);
    return std::move(collect.rows);
}

bool DbConnection::runBatch(const QString& batch, DbBatchSink& sink)
{
    State& s = *m_state;
    DBPROCESS* proc = requireOpen(s, true);
    struct Forward : RowReader
    {
        State& s;
        DbBatchSink& sink;
        Forward(State& st, DbBatchSink& k) : s(st), sink(k) {}
        void columns(const QStringList& names) override { sink.resultColumns(names); }
        void row(QList<std::optional<QString>>&& v) override { sink.resultRow(v); }
        void done(qint64 n) override { sink.resultDone(n); }
        void afterCall() override { s.flushTo(sink); }
    } forward(s, sink);
    runAndWalk(s, batch, forward);
    s.flushTo(sink);
    const bool failed = s.anyError();
    raiseIfLost(*this, s, proc);
    return failed;
}

std::optional<qint32> DbConnection::callForStatus(const QString& commandText, QList<DbMessage>* errors)
{
    State& s = *m_state;
    DBPROCESS* proc = requireOpen(s, true);
    struct Status : RowReader
    {
        State& s;
        QList<DbMessage>* errors;
        std::optional<qint32> value;
        Status(State& st, QList<DbMessage>* e) : s(st), errors(e) {}
        void status(qint32 v) override { value = v; }
        void afterCall() override
        {
            for (DbMessage& m : std::exchange(s.pending, {})) {
                if (errors && m.severity > 10 && !m.fromClient)
                    errors->append(std::move(m));
            }
        }
    } reader(s, errors);
    runAndWalk(s, commandText, reader);
    reader.afterCall();
    raiseIfLost(*this, s, proc);
    return reader.value;
}

void DbRecordset::open(const QString& queryText, DbConnection& connection)
{
    close();
    m_rows = connection.query(queryText);
    m_position = 0;
    m_open = true;
}

bool DbRecordset::eof() const
{
    return !m_open || m_position >= m_rows.values.size();
}

QString DbRecordset::fieldValue(const QString& column) const
{
    if (eof())
        throw AppError(3021,
                       QStringLiteral("Either BOF or EOF is True, or the current record has been deleted"),
                       kSource);
    for (qsizetype c = 0; c < m_rows.columns.size(); ++c) {
        if (m_rows.columns[c].compare(column, Qt::CaseInsensitive) == 0)
            return m_rows.values[m_position][c].value_or(QString());
    }
    throw AppError(3265, QStringLiteral("Item cannot be found in the collection: no column %1").arg(column),
                   kSource);
}

void DbRecordset::moveNext()
{
    if (!eof())
        ++m_position;
}

void DbRecordset::close()
{
    m_rows = {};
    m_position = 0;
    m_open = false;
}
