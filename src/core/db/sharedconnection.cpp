#include "core/db/sharedconnection.h"

#include <memory>

namespace {
std::unique_ptr<Connection>& holder()
{
    static std::unique_ptr<Connection> shared;
    return shared;
}
} // namespace

Connection& replaceSharedConnection()
{
    // The new object exists before the old one goes, as a reference replaced by assignment does.
    holder() = std::make_unique<Connection>();
    return *holder();
}

Connection& openSharedConnection(const QString& connectionString)
{
    return openConnection(holder(), connectionString);
}

Connection* sharedConnection()
{
    return holder().get();
}

void releaseSharedConnection()
{
    holder().reset();
}
