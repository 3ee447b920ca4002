#include "platform/tdsclient.h"

#include <sybdb.h>
#include <syberror.h>
#include <sybfront.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <utility>

namespace Tds {

namespace {

// The longest name and password a SQL Server login packet carries intact.
constexpr size_t kMaxLoginField = 128;

bool connectionLostError(int dberr)
{
    return dberr == SYBEREAD || dberr == SYBEWRIT || dberr == SYBESEOF || dberr == SYBEFCON ||
           dberr == SYBECONN;
}

std::string text(const char* s)
{
    return s ? std::string(s) : std::string();
}

std::string trimmed(const std::string& s)
{
    const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
    size_t from = 0;
    size_t to = s.size();
    while (from < to && blank(static_cast<unsigned char>(s[from])))
        ++from;
    while (to > from && blank(static_cast<unsigned char>(s[to - 1])))
        --to;
    return s.substr(from, to - from);
}

bool equalNoCase(const std::string& a, const char* b)
{
    const size_t n = std::strlen(b);
    if (a.size() != n)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

void replaceAll(std::string& s, const std::string& what, const char* with)
{
    const size_t withLength = std::strlen(with);
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + withLength))
        s.replace(at, what.size(), with);
}

} // namespace

size_t utf16Length(const std::string& s)
{
    size_t units = 0;
    for (unsigned char c : s) {
        if ((c & 0xC0) != 0x80)
            ++units; // a lead byte or ASCII starts a code point
        if ((c & 0xF8) == 0xF0)
            ++units; // beyond the BMP: a surrogate pair
    }
    return units;
}

struct Session::State
{
    DBPROCESS* proc = nullptr;
    std::string password; // only to keep it out of any error text
    int loginTimeout = kDefaultLoginTimeout;
    int queryTimeout = kDefaultQueryTimeout;

    // Gathered by the handlers during one operation.
    std::optional<Message> firstServerError; // severity above 10
    std::optional<Message> firstClientError;
    std::optional<Message> vagueClientError; // used only when nothing says more
    std::optional<Message> firstFatalError;  // connection lost or timed out
    bool keepMessages = false;               // a batch sink takes them
    std::vector<Message> pending;

    void begin(bool forSink = false)
    {
        firstServerError.reset();
        firstClientError.reset();
        vagueClientError.reset();
        firstFatalError.reset();
        keepMessages = forSink;
        pending.clear();
    }

    std::string scrub(std::string s) const
    {
        // A password of one to three characters would blank out ordinary words;
        // longer ones never stay in a text that leaves the client.
        if (utf16Length(password) >= 4)
            replaceAll(s, password, "****");
        return s;
    }

    void onServerMessage(Message m)
    {
        m.text = scrub(m.text);
        if (m.severity > 10 && !firstServerError)
            firstServerError = m;
        if (keepMessages)
            pending.push_back(std::move(m));
    }

    void onClientError(int severity, int dberr, const char* dberrstr, const char* oserrstr)
    {
        if (dberr == SYBESMSG)
            return; // only says that the server's own error came just before
        Message m;
        m.number = dberr;
        m.severity = severity;
        m.fromClient = true;
        m.text = text(dberrstr);
        const std::string os = trimmed(text(oserrstr));
        if (!os.empty() && !equalNoCase(os, "Success") && m.text.find(os) == std::string::npos)
            m.text += " (" + os + ")";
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
            pending.push_back(std::move(m));
    }

    bool timedOutOrLost() const { return firstFatalError.has_value(); }
    bool anyError() const { return firstServerError || firstClientError || vagueClientError; }

    // The failure of an operation that ended, if any: the server's first
    // error, else db-lib's. After logging in, a lost connection or a time-out
    // is reported as such even when the server had complained before; a
    // refused login ends in a lost connection too, but the server's reason
    // is what counts there.
    std::optional<Error> failure(bool loggingIn = false) const
    {
        const std::optional<Message>* order[] = {&firstFatalError, &firstServerError, &firstClientError,
                                                 &vagueClientError};
        for (const std::optional<Message>* m : order) {
            if ((m != &firstFatalError || !loggingIn) && m->has_value())
                return Error((*m)->number, (*m)->text);
        }
        return std::nullopt;
    }

    void flushTo(Sink& sink)
    {
        // Taken out first: the sink may take its time, the list is ours.
        const std::vector<Message> out = std::exchange(pending, {});
        for (const Message& m : out)
            sink.message(m);
    }
};

namespace {

// Only the logging-in connection gets messages before its process has user data.
thread_local Session::State* t_opening = nullptr;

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

Session::State* stateOf(DBPROCESS* proc)
{
    if (proc) {
        if (auto* s = reinterpret_cast<Session::State*>(dbgetuserdata(proc)))
            return s;
    }
    return t_opening;
}

int messageHandler(DBPROCESS* proc, DBINT msgno, int msgstate, int severity, char* msgtext, char* srvname,
                   char* procname, int line)
{
    try {
        if (Session::State* s = stateOf(proc)) {
            Message m;
            m.number = msgno;
            m.severity = severity;
            m.state = msgstate;
            m.line = line;
            m.procedure = text(procname);
            m.server = text(srvname);
            m.text = text(msgtext);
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
        if (Session::State* s = stateOf(proc))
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
        throw Error(SYBEMEM, "The database client library could not be initialised");
    dberrhandle(errorHandler);
    dbmsghandle(messageHandler);
    ready = true;
}

// How FreeTDS is told the instance: "host:port" and "host\instance" it
// parses itself; "host,port" and "host\instance,port" (SQL Server's own
// forms) become "host:port"; ".", "(local)" and an empty name mean this machine.
std::string freeTdsServer(const std::string& instance)
{
    std::string s = trimmed(instance);
    if (s.size() >= 4 && equalNoCase(s.substr(0, 4), "tcp:"))
        s = s.substr(4);
    // With a port given, SQL Server ignores an instance name ("host\inst,port").
    if (const size_t comma = s.rfind(','); comma != std::string::npos && comma > 0) {
        const size_t slash = s.find('\\');
        s = s.substr(0, slash != std::string::npos && slash < comma ? slash : comma) + ':' +
            s.substr(comma + 1);
    }
    size_t hostEnd = s.find('\\');
    if (hostEnd == std::string::npos)
        hostEnd = s.find(':');
    const std::string host = hostEnd == std::string::npos ? s : s.substr(0, hostEnd);
    if (host.empty() || host == "." || equalNoCase(host, "(local)"))
        s = "localhost" + (hostEnd == std::string::npos ? std::string() : s.substr(hostEnd));
    return s;
}

std::string hex(const BYTE* data, DBINT len)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out = "0x";
    out.reserve(2 + 2 * size_t(std::max(len, 0)));
    for (DBINT i = 0; i < len; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 0xF];
    }
    return out;
}

// One value of the current row as text; std::nullopt for NULL.
std::optional<std::string> columnText(DBPROCESS* proc, int col)
{
    BYTE* data = dbdata(proc, col);
    if (!data)
        return std::nullopt;
    const DBINT len = dbdatlen(proc, col);
    const int type = dbcoltype(proc, col);
    char buf[512];
    switch (type) {
    case SYBCHAR:
    case SYBVARCHAR:
    case SYBTEXT:
    case SYBNTEXT:
    case SYBNVARCHAR:
        return std::string(reinterpret_cast<const char*>(data), size_t(len));
    case SYBBINARY:
    case SYBVARBINARY:
    case SYBIMAGE:
        return hex(data, len);
    case SYBDATETIME:
    case SYBDATETIME4:
    case SYBDATETIMN:
    case SYBMSDATETIME2: {
        DBDATEREC2 d{};
        if (dbanydatecrack(proc, &d, type, data) == SUCCEED) {
            std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", d.dateyear, d.datemonth + 1,
                          d.datedmonth, d.datehour, d.dateminute, d.datesecond, d.datensecond / 1000000);
            return std::string(buf);
        }
        break;
    }
    case SYBMSDATE: {
        DBDATEREC2 d{};
        if (dbanydatecrack(proc, &d, type, data) == SUCCEED) {
            std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", d.dateyear, d.datemonth + 1, d.datedmonth);
            return std::string(buf);
        }
        break;
    }
    default:
        break;
    }
    const DBINT n = dbconvert(proc, type, data, len, SYBCHAR, reinterpret_cast<BYTE*>(buf), sizeof buf);
    if (n < 0)
        return hex(data, len);
    return trimmed(std::string(buf, size_t(n)));
}

// Sends the text and walks every result the server gives back, until the
// server is done or the connection dies. Messages go to the sink after every call when kept.
void runAndWalk(Session::State& s, const std::string& sql, Sink& sink)
{
    DBPROCESS* proc = s.proc;
    const auto afterCall = [&] {
        if (s.keepMessages)
            s.flushTo(sink);
    };
    if (sql.find('\0') != std::string::npos) // db-lib would run the text only up to it
        throw Error(Error::kBadInput, "The statement holds a NUL character");
    dbfreebuf(proc); // nothing of an earlier command that failed to go out stays in front
    if (dbcmd(proc, sql.c_str()) == FAIL) {
        afterCall();
        return;
    }
    dbsqlexec(proc); // a failing first statement still leaves the rest to read
    afterCall();
    // A procedure's RETURN status arrives with its end, also when it raised an error.
    const auto takeStatus = [&] {
        if (dbhasretstat(proc))
            sink.status(dbretstatus(proc));
    };
    takeStatus();
    while (!dbdead(proc) && !s.timedOutOrLost()) {
        const RETCODE rc = dbresults(proc);
        afterCall();
        takeStatus();
        if (rc == NO_MORE_RESULTS)
            break;
        if (rc != SUCCEED)
            continue; // that statement failed; the next one follows
        const int n = dbnumcols(proc);
        if (n > 0) {
            std::vector<std::string> names;
            names.reserve(size_t(n));
            for (int c = 1; c <= n; ++c)
                names.push_back(text(dbcolname(proc, c)));
            sink.columns(names);
            for (;;) {
                const STATUS st = dbnextrow(proc);
                afterCall();
                if (st == NO_MORE_ROWS || st == FAIL || st == BUF_FULL || s.timedOutOrLost())
                    break;
                if (st != REG_ROW)
                    continue; // compute rows are not part of the result
                std::vector<std::optional<std::string>> values;
                values.reserve(size_t(n));
                for (int c = 1; c <= n; ++c)
                    values.push_back(columnText(proc, c));
                sink.row(std::move(values));
            }
        }
        sink.done(dbiscount(proc) ? int64_t(dbcount(proc)) : -1);
    }
}

DBPROCESS* requireOpen(Session::State& s, bool forSink)
{
    if (!s.proc || dbdead(s.proc))
        throw Error(Error::kNotOpen, "Operation is not allowed when the connection is not open");
    s.begin(forSink);
    setQueryTimeoutOnce(s.queryTimeout);
    return s.proc;
}

// After a batch whose errors were the caller's to take: a connection lost or timed out is closed
// and its failure thrown; otherwise the gathered messages are let go.
void raiseIfLost(Session& session, Session::State& s, DBPROCESS* proc)
{
    const bool dead = dbdead(proc);
    if (dead || s.timedOutOrLost()) {
        std::optional<Error> e = s.failure();
        if (dead)
            session.close();
        if (e)
            throw *e;
        throw Error(SYBESEOF, "The server closed the connection");
    }
    s.begin();
}

} // namespace

Session::Session() : m_state(std::make_unique<State>()) {}

Session::~Session()
{
    close();
}

void Session::setLoginTimeout(int seconds)
{
    m_state->loginTimeout = std::max(0, seconds);
}

void Session::setQueryTimeout(int seconds)
{
    m_state->queryTimeout = std::max(0, seconds);
}

bool Session::isOpen() const
{
    return m_state->proc && !dbdead(m_state->proc);
}

void Session::close()
{
    State& s = *m_state;
    if (!s.proc)
        return;
    dbsetuserdata(s.proc, nullptr);
    dbclose(s.proc);
    s.proc = nullptr;
}

void Session::open(const Login& login)
{
    close();
    initLibrary();
    State& s = *m_state;
    s.begin();
    s.password = login.password;

    auto tooLong = [](const std::string& value, const char* what) {
        if (utf16Length(value) > kMaxLoginField)
            throw Error(Error::kBadInput, std::string("The ") + what + " is longer than the " +
                                              std::to_string(kMaxLoginField) +
                                              " characters SQL Server accepts");
    };
    tooLong(login.user, "login name");
    tooLong(login.password, "password");
    tooLong(login.database, "database name");
    // db-lib takes C strings: a NUL would silently cut a value short.
    for (const std::string* v : {&login.server, &login.user, &login.password, &login.database}) {
        if (v->find('\0') != std::string::npos)
            throw Error(Error::kBadInput, "A login value cannot hold a NUL character");
    }

    LOGINREC* rec = dblogin();
    if (!rec)
        throw Error(SYBEMEM, "Out of memory while preparing the login");
    std::string password = login.password;
    DBSETLUSER(rec, login.user.c_str());
    DBSETLPWD(rec, password.c_str());
    DBSETLAPP(rec, "Patch Release Update");
    DBSETLCHARSET(rec, "UTF-8");
    DBSETLVERSION(rec, DBVERSION_74); // the server answers with the highest version it speaks
    if (!login.database.empty())
        DBSETLDBNAME(rec, login.database.c_str());
    std::fill(password.begin(), password.end(), '\0');

    dbsetlogintime(s.loginTimeout);
    setQueryTimeoutOnce(s.queryTimeout);
    const std::string server = freeTdsServer(login.server);
    t_opening = &s;
    DBPROCESS* proc = dbopen(rec, server.c_str());
    t_opening = nullptr;
    dbloginfree(rec);

    if (!proc) {
        if (std::optional<Error> e = s.failure(true))
            throw *e;
        throw Error(SYBECONN, "Unable to connect to " + s.scrub(login.server));
    }
    dbsetuserdata(proc, reinterpret_cast<BYTE*>(&s));
    s.proc = proc;
}

void Session::run(const std::string& text, Sink& sink)
{
    State& s = *m_state;
    DBPROCESS* proc = requireOpen(s, false);
    runAndWalk(s, text, sink);
    const bool dead = dbdead(proc);
    std::optional<Error> e = s.failure();
    if (dead)
        close();
    if (e)
        throw *e;
    if (dead)
        throw Error(SYBESEOF, "The server closed the connection");
}

bool Session::runBatch(const std::string& batch, Sink& sink)
{
    State& s = *m_state;
    DBPROCESS* proc = requireOpen(s, true);
    runAndWalk(s, batch, sink);
    s.flushTo(sink);
    const bool failed = s.anyError();
    raiseIfLost(*this, s, proc);
    return failed;
}

void Session::call(const std::string& text, Sink& sink)
{
    State& s = *m_state;
    DBPROCESS* proc = requireOpen(s, true);
    runAndWalk(s, text, sink);
    s.flushTo(sink);
    raiseIfLost(*this, s, proc);
}

} // namespace Tds
