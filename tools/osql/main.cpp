// OSQL: the query tool the script runner hands every SQL script to.
#include "osql.h"

#include <cstdio>

int main(int argc, char** argv)
{
    // No QCoreApplication: the tool needs no event loop, and setting one up is a
    // good part of what starting it costs.
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args.append(QString::fromLocal8Bit(argv[i]));
    std::optional<QString> envPassword;
    if (qEnvironmentVariableIsSet("OSQLPASSWORD"))
        envPassword = qEnvironmentVariable("OSQLPASSWORD");
    QTextStream out(stdout);
    QTextStream err(stderr);
    return Osql::run(args, envPassword, out, err);
}
