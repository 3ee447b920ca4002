// One database, one update: the application lock through the SQL Server stand-in.
#include "core/db/databaselock.h"
#include "platform/apperror.h"
#include "platform/dbclient.h"
#include "support/tdsserver.h"

#include <gtest/gtest.h>

namespace {

#define REQUIRE_SERVER(server) ASSERT_TRUE((server).started()) << qPrintable((server).error())

DbLogin loginTo(const TdsTestServer& server, const QString& database = QStringLiteral("store"))
{
    return DbLogin{server.instance(), database, TdsTestServer::defaultLogin(),
                   TdsTestServer::defaultPassword()};
}

} // namespace

TEST(DbClient, ReadsTheReturnStatusOfAProcedure)
{
    TdsTestServer server;
    REQUIRE_SERVER(server);
    DbConnection a;
    DbConnection b;
    a.open(loginTo(server));
    b.open(loginTo(server));
    const QString get = QStringLiteral("EXEC sp_getapplock @Resource = N'R', @LockMode = 'Exclusive', "
                                       "@LockOwner = 'Session', @LockTimeout = 0");
    EXPECT_EQ(a.callForStatus(get), 0);
    EXPECT_EQ(b.callForStatus(get), -1);
    QList<DbMessage> errors;
    EXPECT_EQ(b.callForStatus(
                  QStringLiteral("EXEC sp_releaseapplock @Resource = N'R', @LockOwner = 'Session'"), &errors),
              -999);
    ASSERT_EQ(errors.size(), 1);
    EXPECT_EQ(errors[0].number, 1223);
    EXPECT_EQ(a.callForStatus(QStringLiteral("SELECT 1")), std::nullopt);
    // The connection stays usable after either.
    EXPECT_EQ(b.query(QStringLiteral("SELECT 2 AS n")).values.value(0).value(0), QStringLiteral("2"));
}

TEST(DatabaseLock, OneRunPerDatabaseUntilTheFirstLetsGoOrItsSessionEnds)
{
    TdsTestServer server(QStringLiteral(R"({"databases":[{"name":"store"},{"name":"other"}]})"));
    REQUIRE_SERVER(server);
    DbConnection first;
    DbConnection second;
    DbConnection elsewhere;
    first.open(loginTo(server));
    second.open(loginTo(server));
    elsewhere.open(loginTo(server, QStringLiteral("other")));
    {
        const DatabaseLock held(first, QStringLiteral("store"));
        EXPECT_TRUE(held.held());
        const DatabaseLock refused(second, QStringLiteral("store"));
        EXPECT_FALSE(refused.held());
        EXPECT_EQ(refused.refusal(), QStringLiteral("Another update is running on database store"));
        EXPECT_TRUE(DatabaseLock(elsewhere, QStringLiteral("other")).held()); // another database
    }
    // Let go with the first object: the next run takes it.
    auto again = std::make_unique<DatabaseLock>(second, QStringLiteral("store"));
    EXPECT_TRUE(again->held());
    // A run whose connection is lost gives it up with its session.
    ASSERT_TRUE(server.reconfigure(QStringLiteral(R"({"databases":[{"name":"store"},{"name":"other"}],)"
                                                  R"("faults":{"drop_on_text":{"text":"DROPME"}}})")));
    EXPECT_THROW(second.execute(QStringLiteral("SELECT 'DROPME'")), AppError);
    again.reset(); // a closed connection: nothing to release, nothing thrown
    ASSERT_TRUE(server.waitForLiveConnections(2));
    EXPECT_TRUE(DatabaseLock(first, QStringLiteral("store")).held());
    // Reconnected, the run takes it again.
    second.open(loginTo(server));
    DatabaseLock retaken(second, QStringLiteral("store"));
    EXPECT_TRUE(retaken.held());
    EXPECT_FALSE(DatabaseLock(first, QStringLiteral("store")).held());
    // A lost connection is an error, not a lock held by another.
    second.close();
    EXPECT_THROW(retaken.retake(second), AppError);
}
