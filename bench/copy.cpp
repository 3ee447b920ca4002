// Copies a release's receipt formats, report files and system files into an
// application folder with the patch update window's CopyReleaseFiles, the
// window loaded offscreen in server mode.
//   bench_copy RELEASE APPFOLDER
#include "driver.h"
#include "patch/window/trsql.h"

#include <QFileInfo>
#include <QLineEdit>
#include <QListWidget>

int main(int argc, char** argv)
{
    QApplication qapp(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_copy RELEASE APPFOLDER\n");
        return 2;
    }
    BenchDriver::answerPromptsInAdvance();
    app().appFolder = QFileInfo(QString::fromLocal8Bit(argv[2])).absoluteFilePath();
    app().runMode = QStringLiteral("S");
    TRSQL window;
    window.show();
    window.cFolder->setText(QFileInfo(QString::fromLocal8Bit(argv[1])).absoluteFilePath());
    BenchDriver::RoutineClock clock;
    const bool copied = window.CopyReleaseFiles();
    clock.print();
    if (!copied || window.List1->count() != 3) {
        std::fprintf(stderr, "%d of 3 progress lines\n", window.List1->count());
        return BenchDriver::reportShown() | 1;
    }
    return BenchDriver::reportShown();
}
