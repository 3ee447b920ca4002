#pragma once

#include "platform/dbclient.h"

#include <QString>

#include <memory>

// A database connection opened with a connection string alone: the string is
// read back into instance, database, login and password, which the client
// receives as they are.
class Connection : public DbConnection
{
public:
    using DbConnection::open;
    // Throws AppError for a malformed string or a failed open.
    void open(const QString& connectionString);
};

// The connect of every SQL window: holder first gets a new, unopened
// connection (the one it held is released, which closes it); that is opened
// with connectionString alone and switched to client-side cursors. Throws
// AppError; holder then keeps the new connection, not open.
Connection& openConnection(std::unique_ptr<Connection>& holder, const QString& connectionString);
