#pragma once

// The program without a window: "patchupdate COMMAND ...". main() hands over
// here when the first argument is a command rather than one of Qt's own
// options; no window is created and no question is asked on the way.
namespace CommandLine {

// Exit statuses of every command.
// A fixed type: a stop signal ends a command with 128 + its number, beyond the names below.
enum ExitCode : int
{
    Done = 0,         // all done
    Failed = 1,       // some scripts, files or archives failed; the report says which
    BadArguments = 2, // bad arguments or settings, or a confirmation not given
    NotConnected = 3, // could not connect
    Refused = 4,      // refused by a check (another update running)
};

// Whether argv asks for a command (or for the commands' help).
bool wanted(int argc, char** argv);

// Runs the command in a core application of its own; the exit status.
int run(int argc, char** argv);

} // namespace CommandLine
