#pragma once

#include <QString>

#include <cstdint>
#include <exception>

// The one error type of the product: a signed 32-bit number, a message and the
// layer that raised it. Library failures are turned into it at the seam.
class AppError : public std::exception
{
public:
    // Fixed numbers for failures where the library gives none.
    enum Code : int32_t
    {
        FileOpen = 53,              // file not found / cannot be opened
        FileWrite = 75,             // path/file access error
        ReadOnlyTarget = 70,        // permission denied (read-only target)
        Overflow = 6,               // number out of range
        ProcessStart = 7001,        // a child process could not be started
        BadInput = 5,               // invalid argument
        Crypto = 7002,              // protection/unprotection of a secret failed
        UnfinishedStatement = 7003, // an import file ends inside a statement
        UserAbort = 7004,           // the operator stopped the work
        NoStatement = 7005,         // an import file holds a '<' but no statement could be read
        ChangedAfterCheck = 7010,   // a file's bytes differ from those checked before the run
        UpdateBusy = 7011,          // another update holds the application folder's lock
    };

    AppError(int32_t number, QString message, QString source = {});

    int32_t number() const noexcept { return m_number; }
    const QString& message() const noexcept { return m_message; }
    const QString& source() const noexcept { return m_source; }
    const char* what() const noexcept override { return m_what.constData(); }

private:
    int32_t m_number;
    QString m_message;
    QString m_source;
    QByteArray m_what;
};
