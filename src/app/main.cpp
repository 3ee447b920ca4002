#include "app/commandline.h"
#include "app/mainmenu.h"
#include "core/common/appvalues.h"
#include "shell/window/fonts.h"

#include <QApplication>

int main(int argc, char** argv)
{
    // A command needs no display: it runs without any window.
    if (CommandLine::wanted(argc, argv))
        return CommandLine::run(argc, argv);

    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Patch Release Update"));
    app().appFolder = QCoreApplication::applicationDirPath();
    Fonts::loadBundledFonts();

    MAINMENU window;
    window.show();
    return QApplication::exec();
}
