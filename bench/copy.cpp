// Copies a release's receipt formats, report files and system files into an
// application folder with the routine the patch update window runs.
//   bench_copy RELEASE APPFOLDER
#include "patch/patchfiles.h"
#include "platform/apperror.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication qapp(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_copy RELEASE APPFOLDER\n");
        return 2;
    }
    try {
        int lines = 0;
        PatchFiles::copyReleaseFiles(QString::fromLocal8Bit(argv[1]), QString::fromLocal8Bit(argv[2]),
                                     [&](const QString&) { ++lines; });
        if (lines != 3) {
            std::fprintf(stderr, "%d of 3 subfolders copied\n", lines);
            return 1;
        }
    } catch (const AppError& e) {
        std::fprintf(stderr, "%s\n", qPrintable(e.message()));
        return 1;
    }
    return 0;
}
