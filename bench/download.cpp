// Downloads one archive with the FTP client as the remote download window
// drives it: log in, change to the folder, list "*.zip", fetch one file with
// a progress callback that the window would use to repaint.
//   bench_download HOST:PORT USER FOLDER NAME LOCALFILE   (password in BENCH_FTP_PASSWORD)
#include "platform/apperror.h"
#include "platform/ftpclient.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    QCoreApplication qapp(argc, argv);
    if (argc != 6) {
        std::fprintf(stderr, "usage: bench_download HOST:PORT USER FOLDER NAME LOCALFILE\n");
        return 2;
    }
    const QString name = QString::fromLocal8Bit(argv[4]);
    try {
        FtpClient ftp;
        ftp.disconnect();
        ftp.setRemoteAddress(QString::fromLocal8Bit(argv[1]));
        ftp.setUserName(QString::fromLocal8Bit(argv[2]));
        ftp.setPassword(QString::fromLocal8Bit(qgetenv("BENCH_FTP_PASSWORD")));
        ftp.connect();
        ftp.setRemoteDirectory(QStringLiteral("/") + QString::fromLocal8Bit(argv[3]));
        bool listed = false;
        ftp.list(QStringLiteral("*.zip"), [&](const QString& entry, uint32_t) { listed |= entry == name; });
        if (!listed) {
            std::fprintf(stderr, "%s is not listed\n", argv[4]);
            return 1;
        }
        // The window's callback: a repaint at most every 30 ms.
        QElapsedTimer sinceEvents;
        sinceEvents.start();
        ftp.setProgressCallback([&](qint64, qint64) {
            if (sinceEvents.elapsed() < 30)
                return;
            sinceEvents.restart();
            QCoreApplication::processEvents();
        });
        ftp.setRemoteFile(name);
        ftp.setLocalFile(QString::fromLocal8Bit(argv[5]));
        ftp.download();
    } catch (const AppError& e) {
        std::fprintf(stderr, "%s\n", qPrintable(e.message()));
        return 1;
    }
    return 0;
}
