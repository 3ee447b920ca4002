/*
 * Fills in the fields of MMAIN, saves or closes, and compares the bytes of PatchSetup.ini and what
 * readFtpSettings returns. Fields 2 to 5 hold host name, remote folder, user name and password, in
 * that order. A successful save ends the dialog with Accepted, while an empty field or a failed
 * write leaves the file as it was.
 */
#include "download/ftpsettings.h"
#include "download/window/mmain.h"
#include "platform/secret.h"
#include "shell/window/prompt.h"
#include "shell/window/trerr.h"
#include "support/testenv.h"
#include "support/windowtest.h"

#include <QApplication>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

class MMAINTest : public WindowTest
{
protected:
    QString ini() const { return appDir.file("PatchSetup.ini"); }
    TestAppFolder appDir;
};

// values[0] goes into field 2 and values[3] into field 5, so the list must have four entries.
void type(MMAIN& w, const QStringList& values)
{
    for (int i = 2; i <= 5; ++i)
        w.TxtField[i]->setText(values[i - 2]);
}

} // namespace

TEST_F(MMAINTest, SavesTrimmedValuesWithProtectedPasswordAndReadsThemBack)
{
    {
        MMAIN w;
        for (int i = 2; i <= 5; ++i)
            EXPECT_TRUE(w.TxtField[i]->text().isEmpty());
        EXPECT_EQ(w.TxtField[5]->echoMode(), QLineEdit::Password);
        EXPECT_EQ(w.TxtField[2]->maxLength(), 100);
        EXPECT_EQ(w.TxtField[4]->maxLength(), 50);
        // The blanks around the host name and the password must go, while the semicolon inside the
        // password must survive the round trip.
        type(w, {"  ftp.store.local ", "releases", "tilo", " s3cret;x "});
        click(&w, "CSAVE");
        EXPECT_EQ(w.result(), QDialog::Accepted);
    }
    const QByteArray file = readFile(ini());
    EXPECT_TRUE(
        file.startsWith("[GENERAL]\r\nHostName=ftp.store.local\r\nRemotefolder=releases\r\nUserName=tilo\r\n"
                        "Password=enc1:"))
        << file.constData();
    // The comparison above ends at the enc1: prefix, so this one makes sure the typed password is
    // nowhere in the file.
    EXPECT_FALSE(file.contains("s3cret"));
    MMAIN again;
    EXPECT_EQ(again.TxtField[2]->text(), "ftp.store.local");
    EXPECT_EQ(again.TxtField[3]->text(), "releases");
    EXPECT_EQ(again.TxtField[5]->text(), "s3cret;x");
}

TEST_F(MMAINTest, EmptyFieldRefusedBlankFieldStoredEmpty)
{
    writeFile(ini(), "[GENERAL]\r\nHostName=old\r\n");
    {
        MMAIN w;
        type(w, {"h", "", "u", "p"});
        // The refusal leaves the window usable: the same one is corrected and saved below.
        w.CSAVE_Click();
        EXPECT_EQ(Prompt::shownTexts(), QStringList({"Invalid Input !!!"}));
        EXPECT_EQ(Prompt::shown()[0].icon, Prompt::Icon::Critical);
        EXPECT_EQ(readFile(ini()), "[GENERAL]\r\nHostName=old\r\n");
        // Only blanks pass the check and are stored empty.
        w.TxtField[3]->setText("   ");
        w.CSAVE_Click();
        EXPECT_EQ(w.result(), QDialog::Accepted);
    }
    EXPECT_EQ(readFtpSettings().remoteFolder, "");
    EXPECT_TRUE(readFile(ini()).contains("Remotefolder=\r\n"));
}

TEST_F(MMAINTest, HandWrittenKeyCaseAndPlainPasswordAreReadAndRewritten)
{
    writeFile(ini(), "[general]\r\nhostname=h\r\nREMOTEFOLDER=/pub\r\nusername=u\r\npassword=plain pw\r\n");
    MMAIN w;
    EXPECT_EQ(w.TxtField[3]->text(), "/pub");
    EXPECT_EQ(w.TxtField[5]->text(), "plain pw");
    w.CSAVE_Click();
    const QByteArray file = readFile(ini());
    // Counted in lower case to catch a second key in another spelling: "Remotefolder=" added
    // beside "REMOTEFOLDER=" would give 2.
    EXPECT_EQ(file.toLower().count("remotefolder="), 1) << file.constData();
    EXPECT_FALSE(file.contains("plain pw"));
    // The password was read as plain text and saved protected, and must still come back the same.
    EXPECT_EQ(readFtpSettings().password, "plain pw");
}

TEST_F(MMAINTest, CloseWritesNothing)
{
    MMAIN w;
    type(w, {"h", "f", "u", "p"});
    click(&w, "CCLOSE");
    EXPECT_FALSE(QFile::exists(ini()));
}

TEST_F(MMAINTest, EnterAndUpMoveFocusInOrder)
{
    MMAIN w;
    w.show();
    // QApplication::focusWidget() only knows the focus within the active window, so without this
    // the checks below could see null.
    QApplication::setActiveWindow(&w);
    w.TxtField[5]->setFocus();
    QTest::keyClick(w.TxtField[5], Qt::Key_Return);
    EXPECT_EQ(QApplication::focusWidget(), w.CSAVE);
    EXPECT_NE(w.result(), QDialog::Accepted); // moved, not pressed
    w.TxtField[2]->setFocus();
    // Up from the first field wraps round to the close button.
    QTest::keyClick(w.TxtField[2], Qt::Key_Up);
    EXPECT_EQ(QApplication::focusWidget(), w.CCLOSE);
    w.TxtField[3]->setText("some folder");
    w.TxtField[2]->setFocus();
    // Key_Enter is the keypad key and Key_Return the main one; both must move the focus.
    QTest::keyClick(w.TxtField[2], Qt::Key_Enter);
    EXPECT_EQ(QApplication::focusWidget(), w.TxtField[3]);
    // Lets pending events run first, so a selection made by a queued call counts as well.
    QApplication::processEvents();
    EXPECT_EQ(w.TxtField[3]->selectedText(), "some folder");
}

TEST_F(MMAINTest, RefusedSaveShowsErrorWindowAndKeepsWhatWasTyped)
{
    writeFile(ini(), "[GENERAL]\r\nHostName=old\r\n");
    ::chmod(QFile::encodeName(ini()).constData(), 0444);
    // The file is now read-only but can still be read, so loading works and the failure comes with
    // the save.
    MMAIN w;
    type(w, {"new", "f", "u", "p"});
    w.CSAVE_Click();
    ASSERT_EQ(reportedErrors().size(), 1);
    EXPECT_EQ(reportedErrors()[0].window, "MMAIN");
    // The reported name is compared as it stands, with capitals that differ from those of
    // CSAVE_Click.
    EXPECT_EQ(reportedErrors()[0].routine, "CSave_Click");
    EXPECT_TRUE(reportedErrors()[0].message.contains("PatchSetup.ini"));
    EXPECT_NE(w.result(), QDialog::Accepted);
    EXPECT_EQ(w.TxtField[2]->text(), "new");
    EXPECT_EQ(readFile(ini()), "[GENERAL]\r\nHostName=old\r\n");
}
