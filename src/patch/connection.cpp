/*
 * Splits a connection string into its parts and opens the database with them.
 */
#include "patch/connection.h"

#include "patch/connectionstring.h"

void Connection::open(const QString& connectionString)
{
    const ConnectionString::Values v = ConnectionString::parse(connectionString);
    open(DbLogin{v.server, v.database, v.user, v.password});
}
