#pragma once

#include <QString>

// SIGINT, SIGTERM and SIGHUP ask a run to stop (Ctrl-C, a shutdown, a closed terminal or a till
// switched off): the first only records the request, which the run's loops look at between steps
// (it then stops its child processes, records what it stopped and lets go of its locks); a second
// ends the process at once, as the signal would have.
namespace StopSignals {

// Installs the handlers; again is harmless. The window program takes only SIGTERM and SIGHUP
// (a till switched off, its session ended): Ctrl-C in the terminal that started it ends it as before.
void install();
void installForWindows();
// The signal that asked to stop, 0 while none did.
int requested();
// The exit status of a process stopped by signal: 128 + its number.
inline int exitStatus(int signal)
{
    return 128 + signal;
}
// "Stopped by signal N (NAME)".
QString stoppedText(int signal);
// Throws AppError(UserAbort, stoppedText()) when a stop was asked for.
void throwIfRequested();

// The process group led by the child pid asked to end (SIGTERM), or ended by force (SIGKILL).
// The child must lead its own group (see leadOwnGroup).
void askGroupToEnd(qint64 pid);
void endGroupNow(qint64 pid);
// In a child between fork and exec: it becomes the leader of a process group of its own, so a stop
// reaches it and its children together, and the terminal's Ctrl-C reaches only this program.
void leadOwnGroup();

// For tests: forgets a request and gives the signals their default action again.
void clearForTest();

} // namespace StopSignals
