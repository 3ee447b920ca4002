// Extracts one archive the way the remote download window does: a new
// CGUnzipFiles with its default options, one Unzip call.
//   bench_extract ARCHIVE FOLDER
#include "download/cgunzipfiles.h"
#include "platform/apperror.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication qapp(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_extract ARCHIVE FOLDER\n");
        return 2;
    }
    try {
        CGUnzipFiles unzip;
        const int32_t status =
            unzip.Unzip(QString::fromLocal8Bit(argv[1]), QString::fromLocal8Bit(argv[2]) + u'/');
        if (status != 0) {
            std::fprintf(stderr, "status %d\n%s", status, qPrintable(unzip.GetLastMessage()));
            return 1;
        }
    } catch (const AppError& e) {
        std::fprintf(stderr, "%s\n", qPrintable(e.message()));
        return 1;
    }
    return 0;
}
