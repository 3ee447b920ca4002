/*
 * Turns Qt strings into UTF-8 for Tds::Session, and its results and errors back into Qt types and
 * AppError. DbConnection's calls that run SQL each hand the session a small sink, which decides
 * what is kept: nothing, the first result set, everything, or a status. A Tds::Error is caught at
 * this boundary and rethrown as AppError, so callers handle one error type. DbRecordset sits on
 * top of query(): it owns the fetched rows and walks them by index, so it needs the connection
 * only while opening.
 */
#include "platform/dbclient.h"

#include "platform/apperror.h"
#include "platform/tdsclient.h"

#include <utility>

namespace {

const QString kSource = QStringLiteral("DbClient");

// The header repeats these values instead of including the Tds header; changing one side alone
// stops the build.
static_assert(Tds::Error::kBadInput == AppError::BadInput);
static_assert(Tds::Session::kDefaultLoginTimeout == DbConnection::kDefaultLoginTimeout &&
              Tds::Session::kDefaultQueryTimeout == DbConnection::kDefaultQueryTimeout);

AppError appError(const Tds::Error& e)
{
    return AppError(e.number(), QString::fromStdString(e.text()), kSource);
}

std::string utf8(const QString& text)
{
    return text.toStdString();
}

QString text(const std::string& s)
{
    return QString::fromStdString(s);
}

QStringList texts(const std::vector<std::string>& names)
{
    QStringList out;
    out.reserve(qsizetype(names.size()));
    for (const std::string& n : names)
        out << text(n);
    return out;
}

// NULL stays std::nullopt and an empty string stays an empty string, so a sink can tell the two
// apart.
QList<std::optional<QString>> values(std::vector<std::optional<std::string>>&& row)
{
    QList<std::optional<QString>> out;
    out.reserve(qsizetype(row.size()));
    for (const std::optional<std::string>& v : row)
        out.append(v ? std::optional<QString>(text(*v)) : std::nullopt);
    return out;
}

} // namespace

// The Qt face of the database seam: the work and its rules are in Tds::Session.
struct DbConnection::State
{
    Tds::Session session;
    std::optional<DbLogin> lastLogin; // for reopen()
};

DbConnection::DbConnection() : m_state(std::make_unique<State>()) {}

DbConnection::~DbConnection() = default;

void DbConnection::setLoginTimeout(int seconds)
{
    m_state->session.setLoginTimeout(seconds);
}

void DbConnection::setQueryTimeout(int seconds)
{
    m_state->session.setQueryTimeout(seconds);
}

bool DbConnection::isOpen() const
{
    return m_state->session.isOpen();
}

void DbConnection::setClientSideCursors()
{
    m_clientSideCursors = true;
}

void DbConnection::close()
{
    m_state->session.close();
}

void DbConnection::reopen()
{
    if (!m_state->lastLogin)
        throw AppError(Tds::Error::kNotOpen,
                       QStringLiteral("Operation is not allowed when the connection is not open"), kSource);
    // A copy, because open() assigns to lastLogin and its argument would otherwise refer to the
    // very object being overwritten.
    const DbLogin login = *m_state->lastLogin;
    open(login);
}

void DbConnection::open(const DbLogin& login)
{
    // Stored before the attempt, so reopen() can retry a login that failed as well as one that
    // worked.
    m_state->lastLogin = login;
    try {
        m_state->session.open(
            {utf8(login.server), utf8(login.database), utf8(login.user), utf8(login.password)});
    } catch (const Tds::Error& e) {
        throw appError(e);
    }
}

void DbConnection::execute(const QString& commandText)
{
    Tds::Sink discard;
    try {
        m_state->session.run(utf8(commandText), discard);
    } catch (const Tds::Error& e) {
        throw appError(e);
    }
}

DbConnection::Rows DbConnection::query(const QString& queryText)
{
    // Keeps the first result set and drops later ones. With two sets, the first columns() finds
    // have false and sets inFirst; done() clears it; the second columns() finds have true, so its
    // rows are skipped. A done() that comes before any columns, as from an UPDATE, leaves have
    // false and the next set still counts as first.
    struct Collect : Tds::Sink
    {
        Rows rows;
        bool have = false;
        bool inFirst = false;
        void columns(const std::vector<std::string>& names) override
        {
            inFirst = !have;
            if (inFirst) {
                rows.columns = texts(names);
                have = true;
            }
        }
        void row(std::vector<std::optional<std::string>>&& v) override
        {
            if (inFirst)
                rows.values.append(values(std::move(v)));
        }
        void done(int64_t) override { inFirst = false; }
    } collect;
    try {
        m_state->session.run(utf8(queryText), collect);
    } catch (const Tds::Error& e) {
        throw appError(e);
    }
    // A member of a local is not moved implicitly on return; without std::move the lists would go
    // through a copy.
    return std::move(collect.rows);
}

bool DbConnection::runBatch(const QString& batch, DbBatchSink& sink)
{
    // Holds a reference to the caller's sink, which is enough because the session is done with it
    // before runBatch() returns.
    struct Forward : Tds::Sink
    {
        DbBatchSink& sink;
        explicit Forward(DbBatchSink& k) : sink(k) {}
        void message(const Tds::Message& m) override
        {
            sink.message(DbMessage{m.number, m.severity, m.state, m.line, text(m.procedure), text(m.server),
                                   text(m.text), m.fromClient});
        }
        void columns(const std::vector<std::string>& names) override { sink.resultColumns(texts(names)); }
        void row(std::vector<std::optional<std::string>>&& v) override
        {
            sink.resultRow(values(std::move(v)));
        }
        void done(int64_t n) override { sink.resultDone(n); }
    } forward(sink);
    try {
        return m_state->session.runBatch(utf8(batch), forward);
    } catch (const Tds::Error& e) {
        throw appError(e);
    }
}

std::optional<qint32> DbConnection::callForStatus(const QString& commandText, QList<DbMessage>* errors)
{
    struct Status : Tds::Sink
    {
        QList<DbMessage>* errors = nullptr;
        std::optional<qint32> value;
        // When several statuses arrive, the last one is returned.
        void status(int32_t v) override { value = v; }
        void message(const Tds::Message& m) override
        {
            // Client messages use another severity scale, so the threshold of 10 is applied to
            // server messages alone: a server message of severity 16 is kept, one of 10 is not.
            if (errors && m.severity > 10 && !m.fromClient)
                errors->append(DbMessage{m.number, m.severity, m.state, m.line, text(m.procedure),
                                         text(m.server), text(m.text), m.fromClient});
        }
    } status;
    status.errors = errors;
    try {
        m_state->session.call(utf8(commandText), status);
    } catch (const Tds::Error& e) {
        throw appError(e);
    }
    return status.value;
}

void DbRecordset::open(const QString& queryText, DbConnection& connection)
{
    // Closed first, so if the query throws, the recordset is left empty with eof() true and not on
    // the rows of an earlier query.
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
    // Columns and row values share one index, so each row must hold as many values as there are
    // columns. With duplicate names the leftmost column wins.
    for (qsizetype c = 0; c < m_rows.columns.size(); ++c) {
        if (m_rows.columns[c].compare(column, Qt::CaseInsensitive) == 0)
            return m_rows.values[m_position][c].value_or(QString());
    }
    throw AppError(3265, QStringLiteral("Item cannot be found in the collection: no column %1").arg(column),
                   kSource);
}

void DbRecordset::moveNext()
{
    // Stops at one past the last row: with two rows the position goes 0, 1, 2 and further calls
    // leave it at 2.
    if (!eof())
        ++m_position;
}

void DbRecordset::close()
{
    m_rows = {};
    m_position = 0;
    m_open = false;
}
