#pragma once

#include <QtGlobal>

// The window program: the main window until it is closed. It lives in a module of its own
// beside the program, which main() loads only when no command is given, so that a command
// loads no display libraries.
inline constexpr char kWindowModule[] = "patchupdate-windows.so";
inline constexpr char kWindowEntry[] = "patchupdateWindows";

extern "C" Q_DECL_EXPORT int patchupdateWindows(int argc, char** argv);
