/*
 * Takes and gives up a session-owned application lock through the server's sp_getapplock and
 * sp_releaseapplock. The constructor and retake share take, the one place that sets m_held to
 * true, and the destructor releases only what that flag says is held. The connection is borrowed,
 * so it must outlive this object unless forget is called first.
 */
#include "core/db/databaselock.h"

#include "platform/apperror.h"
#include "platform/dbclient.h"

namespace {

const QString kSource = QStringLiteral("DatabaseLock");

// sp_getapplock's return status: 0 granted, 1 granted after a wait, -1 timed out, -2 cancelled,
// -3 chosen as deadlock victim, -999 a fault of the call.
constexpr qint32 kTimedOut = -1;
constexpr qint32 kDeadlock = -3;

} // namespace

QString DatabaseLock::busyMessage(const QString& database)
{
    return QStringLiteral("Another update is running on database ") + database;
}

DatabaseLock::DatabaseLock(DbConnection& connection, const QString& database)
    : m_connection(&connection), m_database(database)
{
    take();
}

DatabaseLock::~DatabaseLock()
{
    if (!m_held || !m_connection || !m_connection->isOpen())
        return;
    try {
        m_connection->callForStatus(QStringLiteral("EXEC sp_releaseapplock @Resource = N'%1', @LockOwner = "
                                                   "'Session'")
                                        .arg(resource()));
    } catch (const AppError&) {
        // The session's end gives it up as well; a destructor must not throw.
    }
}

void DatabaseLock::forget()
{
    m_connection = nullptr;
    m_held = false;
}

bool DatabaseLock::retake(DbConnection& connection)
{
    m_connection = &connection;
    return take();
}

bool DatabaseLock::take()
{
    // Cleared before the call, so if it throws during retake the object does not still claim the
    // lock of the earlier connection.
    m_held = false;
    QList<DbMessage> errors;
    const std::optional<qint32> status = m_connection->callForStatus(
        QStringLiteral("EXEC sp_getapplock @Resource = N'%1', @LockMode = 'Exclusive', @LockOwner = "
                       "'Session', @LockTimeout = %2")
            .arg(resource())
            .arg(kTimeoutMs),
        &errors);
    // Status 0 and 1 both mean held. A timeout (-1) or deadlock (-3) returns false as a normal
    // refusal, while -999 or no status at all goes on to throw.
    m_held = status && *status >= 0;
    if (m_held || (status && (*status == kTimedOut || *status == kDeadlock)))
        return m_held;
    // The server's own first error says more than the bare status, so it takes precedence over the
    // general message below.
    if (!errors.isEmpty())
        throw AppError(errors.first().number, errors.first().text, kSource);
    throw AppError(
        AppError::BadInput,
        status ? QStringLiteral("The lock of database %1 could not be taken (status %2)")
                     .arg(m_database)
                     .arg(*status)
               : QStringLiteral("The server gave no answer to the lock of database %1").arg(m_database),
        kSource);
}
