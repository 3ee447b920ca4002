#pragma once

#include <QString>

#include <cstdint>

// One update at a time per application folder: "PatchUpdate.lock" held with
// flock for as long as this object lives, holding the holder's process id.
// The system drops the lock when its holder ends, however it ends, so a file
// left by a holder that died never blocks the next update; a holder that ends
// normally removes it. Child processes do not inherit the lock.
class UpdateLock
{
public:
    enum class State
    {
        Held,   // this object holds the lock
        Busy,   // another holder has it (holder() says which process, 0 when unknown)
        Failed, // the lock file could not be opened (error() says why)
    };

    // Tries once, without waiting.
    explicit UpdateLock(const QString& appFolder);
    ~UpdateLock();
    UpdateLock(const UpdateLock&) = delete;
    UpdateLock& operator=(const UpdateLock&) = delete;

    static QString filePath(const QString& appFolder);

    State state() const { return m_state; }
    bool held() const { return m_state == State::Held; }
    qint64 holder() const { return m_holder; }
    int32_t errorNumber() const { return m_errorNumber; }
    const QString& error() const { return m_error; }

    // Why the lock is not held, for the operator: "Another update is running (process N) !!",
    // or why the lock file could not be opened.
    QString refusal() const;
    // Throws AppError UpdateBusy with refusal() unless the lock is held.
    void require() const;

private:
    void fail(const QString& text, int why);

    QString m_path;
    int m_fd = -1;
    State m_state = State::Failed;
    qint64 m_holder = 0;
    int32_t m_errorNumber = 0;
    QString m_error;
};
