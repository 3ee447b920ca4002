#pragma once

#include "core/db/connection.h"

// The one connection the two SQL windows share. It starts out empty; each
// connect replaces it with a new connection that is not open yet (the one
// held before is released, which closes it) and then opens that. Nothing
// closes it otherwise: it stays open until the next connect or the end of
// the program.

// Replaces the shared connection and returns the new, unopened one.
Connection& replaceSharedConnection();

// Replaces the shared connection and opens it (openConnection). Throws
// AppError; the shared connection is then the new one, not open.
Connection& openSharedConnection(const QString& connectionString);

// The connection made last, or nullptr before the first connect.
Connection* sharedConnection();

// Releases the shared connection (closing it) and leaves none, as at start.
// For tests, so one test's connection never outlives its server.
void releaseSharedConnection();
