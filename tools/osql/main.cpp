// OSQL: the query tool the script runner hands every SQL script to.
#include "core/common/appvalues.h"
#include "osql.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication qapp(argc, argv);
    QStringList args = QCoreApplication::arguments();
    args.removeFirst();
    if (args == QStringList{QStringLiteral("--version")}) {
        std::fputs(qPrintable(QStringLiteral("OSQL %1\n").arg(productVersion())), stdout);
        return 0;
    }
    std::optional<QString> envPassword;
    if (qEnvironmentVariableIsSet("OSQLPASSWORD"))
        envPassword = qEnvironmentVariable("OSQLPASSWORD");
    QTextStream out(stdout);
    QTextStream err(stderr);
    return Osql::run(args, envPassword, out, err);
}
