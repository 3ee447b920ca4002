/*
 * Turns stop signals into a number that ordinary code polls. The handler stores the first signal
 * in g_requested, which requested() and throwIfRequested() read; a second one restores the default
 * action and raises itself again. Separate helpers signal a child's process group through its
 * leader's pid.
 */
#include "platform/stopsignals.h"

#include "platform/apperror.h"

#include <csignal>
#include <cstring>
#include <initializer_list>
#include <sys/types.h>
#include <unistd.h>

namespace {

volatile std::sig_atomic_t g_requested = 0;

extern "C" void onStopSignal(int signal)
{
    if (g_requested) {
        // The second one: the process ends as the signal says.
        struct sigaction dfl
        {
        };
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        sigaction(signal, &dfl, nullptr);
        // A signal is blocked while its own handler runs, so this one takes effect once the
        // handler returns.
        raise(signal);
        return;
    }
    g_requested = signal;
}

} // namespace

namespace StopSignals {

void installFor(std::initializer_list<int> numbers)
{
    struct sigaction action
    {
    };
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART; // blocking calls go on; the run looks at the request itself
    for (int signal : numbers)
        sigaction(signal, &action, nullptr);
}

void install()
{
    installFor({SIGINT, SIGTERM, SIGHUP});
}

void installForWindows()
{
    installFor({SIGTERM, SIGHUP});
}

int requested()
{
    return g_requested;
}

QString stoppedText(int signal)
{
    const char* name = sigabbrev_np(signal);
    return QStringLiteral("Stopped by signal %1 (SIG%2)")
        .arg(signal)
        .arg(QString::fromLatin1(name ? name : "?"));
}

void throwIfRequested()
{
    // The request stays set, so later calls throw again until clearForTest.
    if (const int signal = requested())
        throw AppError(AppError::UserAbort, stoppedText(signal), QStringLiteral("StopSignals"));
}

void askGroupToEnd(qint64 pid)
{
    // A negative pid addresses a whole group; 0 would reach the caller's own group, so it is
    // skipped.
    if (pid > 0)
        ::kill(-pid_t(pid), SIGTERM);
}

void endGroupNow(qint64 pid)
{
    if (pid > 0)
        ::kill(-pid_t(pid), SIGKILL);
}

void leadOwnGroup()
{
    ::setpgid(0, 0);
}

void clearForTest()
{
    struct sigaction dfl
    {
    };
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        sigaction(signal, &dfl, nullptr);
    // Cleared last: a signal caught before its handler was removed would otherwise leave a new
    // request.
    g_requested = 0;
}

} // namespace StopSignals
