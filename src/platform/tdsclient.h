#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The database seam over FreeTDS db-lib, without Qt: the program's DbConnection
// is built on it, and the query tool uses it alone, so that starting the tool
// loads no more than db-lib. Texts are UTF-8. The rules (time-outs, which
// message is the failure, the password kept out of every text, the instance
// names) are DbConnection's; see dbclient.h.
namespace Tds {

struct Login
{
    std::string server;
    std::string database;
    std::string user;
    std::string password;
};

struct Message
{
    int32_t number = 0;
    int severity = 0;
    int state = 0;
    int line = 0;
    std::string procedure;
    std::string server;
    std::string text;
    bool fromClient = false;
};

// A failure: the server's message number and text, or db-lib's.
class Error : public std::exception
{
public:
    Error(int32_t number, std::string text) : m_number(number), m_text(std::move(text)) {}
    int32_t number() const noexcept { return m_number; }
    const std::string& text() const noexcept { return m_text; }
    const char* what() const noexcept override { return m_text.c_str(); }

    // The numbers of the failures the seam finds itself.
    static constexpr int32_t kBadInput = 5; // a value the server would not receive intact
    static constexpr int32_t kNotOpen = 3704;

private:
    int32_t m_number;
    std::string m_text;
};

// Receives what a batch produces, in the order it arrives. The calls must not throw.
class Sink
{
public:
    virtual ~Sink() = default;
    virtual void message(const Message&) {}
    virtual void columns(const std::vector<std::string>&) {}
    virtual void row(std::vector<std::optional<std::string>>&&) {}
    virtual void done(int64_t /*rowCount*/) {}
    // The status a procedure's RETURN sent back (db-lib's dbretstatus).
    virtual void status(int32_t) {}
};

class Session
{
public:
    static constexpr int kDefaultLoginTimeout = 15;
    static constexpr int kDefaultQueryTimeout = 300;

    Session();
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    void setLoginTimeout(int seconds);
    void setQueryTimeout(int seconds);

    // Throws Error when refused or unreachable; an open session is closed first.
    void open(const Login& login);
    bool isOpen() const;
    void close();

    // Runs one text, hands its results (not its messages) to the sink and throws its first error.
    void run(const std::string& text, Sink& sink);
    // Runs one batch and hands every message and result to the sink; true when the batch raised
    // an error. Throws when not open, when the connection is lost (it is then closed) or on time-out.
    bool runBatch(const std::string& batch, Sink& sink);
    // Runs a procedure call, whatever its errors: its messages and its RETURN status go to the
    // sink. Throws when not open, when the connection is lost (it is then closed) or on time-out.
    void call(const std::string& text, Sink& sink);

    struct State;

private:
    std::unique_ptr<State> m_state;
};

// The length of UTF-8 text in UTF-16 code units, as SQL Server counts a name.
size_t utf16Length(const std::string& text);

} // namespace Tds
