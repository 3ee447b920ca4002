// The history's cost for each script of a run: N tiny scripts, each with its
// 'started' row and its result when the history is on.
//   bench_history INSTANCE DATABASE SCRIPT N on|off   (login "sa", password in OSQLPASSWORD)
#include "core/db/patchhistory.h"
#include "driver.h"
#include "platform/apperror.h"
#include "platform/dbclient.h"

#include <cstdlib>
#include <cstring>

namespace {

struct Discard : DbBatchSink
{
    void message(const DbMessage&) override {}
    void resultColumns(const QStringList&) override {}
    void resultRow(const QList<std::optional<QString>>&) override {}
    void resultDone(qint64) override {}
};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 6) {
        std::fprintf(stderr, "usage: bench_history INSTANCE DATABASE SCRIPT N on|off\n");
        return 2;
    }
    const bool on = std::strcmp(argv[5], "on") == 0;
    const int n = std::atoi(argv[4]);
    try {
        DbConnection connection;
        connection.open({QString::fromLocal8Bit(argv[1]), QString::fromLocal8Bit(argv[2]),
                         QStringLiteral("sa"), QString::fromLocal8Bit(qgetenv("OSQLPASSWORD"))});
        PatchHistory history(connection);
        if (on && !history.open())
            throw AppError(1, history.notKeptMessage());
        const QString script = QString::fromLocal8Bit(argv[3]);
        Discard sink;
        BenchDriver::RoutineClock clock;
        for (int i = 0; i < n; ++i) {
            std::optional<qint64> attempt;
            if (on)
                attempt =
                    history.beginAttempt(QStringLiteral("Release 7.1"), PatchHistory::scriptFile(script));
            connection.runBatch(
                QStringLiteral("UPDATE prices SET price = price + 1 WHERE id = %1").arg(i % 100), sink);
            if (attempt)
                history.finishAttempt(*attempt, PatchHistory::Result::Ok, 0);
        }
        clock.print();
    } catch (const AppError& e) {
        std::fprintf(stderr, "%s\n", qPrintable(e.message()));
        return 1;
    }
    return 0;
}
