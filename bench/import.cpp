// Imports one ".ts" file through the patch update window's EzInsertFile on the
// shared connection, the window loaded offscreen in server mode.
//   bench_import INSTANCE DATABASE FILE   (login "sa", password in OSQLPASSWORD)
#include "core/db/sharedconnection.h"
#include "driver.h"
#include "patch/window/trsql.h"

#include <QFileInfo>
#include <QLineEdit>

int main(int argc, char** argv)
{
    QApplication qapp(argc, argv);
    if (argc != 4) {
        std::fprintf(stderr, "usage: bench_import INSTANCE DATABASE FILE\n");
        return 2;
    }
    BenchDriver::answerPromptsInAdvance();
    const QString file = QFileInfo(QString::fromLocal8Bit(argv[3])).absoluteFilePath();
    app().appFolder = QFileInfo(file).absolutePath();
    app().runMode = QStringLiteral("S");
    TRSQL window;
    window.show();
    window.CServer->setText(QString::fromLocal8Bit(argv[1]));
    window.ConnTable->setText(QString::fromLocal8Bit(argv[2]));
    window.CLogin->setText(QStringLiteral("sa"));
    window.CPassword->setText(QString::fromLocal8Bit(qgetenv("OSQLPASSWORD")));
    window.OpenDSN();
    if (!sharedConnection() || !sharedConnection()->isOpen())
        return BenchDriver::reportShown() | 1;
    BenchDriver::RoutineClock clock;
    window.EzInsertFile(file);
    clock.print();
    return BenchDriver::reportShown();
}
