#include "core/db/connection.h"

#include "core/db/connectionstring.h"

void Connection::open(const QString& connectionString)
{
    const ConnectionString::Values v = ConnectionString::parse(connectionString);
    open(DbLogin{v.server, v.database, v.user, v.password});
}

Connection& openConnection(std::unique_ptr<Connection>& holder, const QString& connectionString)
{
    // The new object exists before the old one goes, as a reference replaced by assignment does.
    holder = std::make_unique<Connection>();
    holder->open(connectionString);
    holder->setClientSideCursors();
    return *holder;
}
