#include "shell/appvalues.h"
#include "app/mainmenu.h"
#include "shell/fonts.h"

#include <QApplication>

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Patch Release Update"));
    app().appFolder = QCoreApplication::applicationDirPath();
    Fonts::loadBundledFonts();

    MAINMENU window;
    window.show();
    return QApplication::exec();
}
