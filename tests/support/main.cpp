// Test entry point: a headless QApplication and a private HOME, so no test
// ever reads or writes the user's own settings.
#include <QApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "shell/window/fonts.h"
#include "support/testenv.h"

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir home(QDir::tempPath() + QStringLiteral("/pu-home-XXXXXX"));
    qputenv("HOME", home.path().toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/.config")).toLocal8Bit());
    qputenv("XDG_RUNTIME_DIR", home.path().toLocal8Bit());
    QApplication qapp(argc, argv);
    Fonts::loadBundledFonts();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
