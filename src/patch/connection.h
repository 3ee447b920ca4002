#pragma once

#include "platform/dbclient.h"

#include <QString>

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
