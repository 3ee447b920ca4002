#include "app/windowmain.h"
#include "app/mainmenu.h"
#include "core/common/appvalues.h"
#include "shell/window/fonts.h"

#include "platform/stopsignals.h"

#include <QApplication>
#include <QTimer>

int patchupdateWindows(int argc, char** argv)
{
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Patch Release Update"));
    app().appFolder = QCoreApplication::applicationDirPath();
    Fonts::loadBundledFonts();

    // A till switched off (SIGTERM, SIGHUP): a run under way stops where it stands as a command's
    // does (its tool ended, its attempt recorded as stopped, its locks let go), then the program
    // ends with 128 + the signal's number; every window's event loop is left.
    StopSignals::installForWindows();
    QTimer stopWatch;
    QObject::connect(&stopWatch, &QTimer::timeout, [] {
        if (const int signal = StopSignals::requested())
            QCoreApplication::exit(StopSignals::exitStatus(signal));
    });
    stopWatch.start(100);

    MAINMENU window;
    window.show();
    return QApplication::exec();
}
