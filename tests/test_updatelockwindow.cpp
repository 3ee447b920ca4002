// A window refuses to start an update while another process holds the
// application folder's update lock, and does nothing.
#include "core/common/appvalues.h"
#include "patch/window/trsql.h"
#include "platform/settingsstore.h"
#include "platform/updatelock.h"
#include "shell/window/prompt.h"
#include "support/testenv.h"
#include "support/windowtest.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QLineEdit>
#include <QProcess>
#include <QThread>

#include <gtest/gtest.h>

namespace {

class UpdateLockWindow : public WindowTest
{
};

} // namespace

TEST_F(UpdateLockWindow, StartIsRefusedWhileAnotherProcessHoldsTheLock)
{
    TestAppFolder appDir;
    QTemporaryDir server;
    writeFile(server.path() + "/DRIVER.INI", "[driver]");

    // Another update: a process of its own holding the lock, its id in the file.
    QProcess other;
    other.start(
        "sh", {"-c", "exec flock --exclusive --no-fork \"$0\" sh -c 'echo $$ > \"$0\"; exec sleep 30' \"$0\"",
               UpdateLock::filePath(appDir.path())});
    ASSERT_TRUE(other.waitForStarted());
    QElapsedTimer waited;
    waited.start();
    while (readFile(UpdateLock::filePath(appDir.path())).trimmed() != QByteArray::number(other.processId()) &&
           waited.elapsed() < 10000)
        QThread::msleep(20);

    app().runMode = QString();
    TRSQL w;
    control<QLineEdit>(&w, "cServ")->setText(server.path());
    click(&w, "Command3");
    w.show();
    click(&w, "CExecute");

    // The job takes the lock before it reads or asks anything.
    ASSERT_EQ(Prompt::shown().size(), 1);
    EXPECT_EQ(Prompt::shown()[0].text,
              QStringLiteral("Another update is running (process %1) !!").arg(other.processId()));
    EXPECT_EQ(Prompt::shown()[0].caption, "Message");
    EXPECT_EQ(Prompt::shown()[0].icon, Prompt::Icon::Critical);
    EXPECT_EQ(Prompt::shown()[0].buttons, Prompt::Buttons::Ok);
    EXPECT_FALSE(QFileInfo::exists(appDir.file("DRIVER.INI")));
    EXPECT_EQ(SettingsStore::read("cServerpath"), QString());
    EXPECT_TRUE(w.isVisible());
    EXPECT_FALSE(w.running());

    // Once the other update has ended, Start works.
    other.kill();
    other.waitForFinished();
    Prompt::queueAnswer(Prompt::Yes);
    click(&w, "CExecute");
    EXPECT_EQ(readFile(appDir.file("DRIVER.INI")), "[driver]");
}
