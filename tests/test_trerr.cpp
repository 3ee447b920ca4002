/*
 * Follows a reported error from reportError() to the places it reaches: the shared
 * app().errorReport, the modal TRERR window and a line in a dated file under LOG. The first test
 * leaves test mode to meet the real window, while the second reads the reports back through
 * reportedErrors() and from the file. The last one checks the line and the file name with a fixed
 * time, which the other tests cannot do.
 */
#include "core/common/appvalues.h"
#include "core/common/errorlog.h"
#include "platform/apperror.h"
#include "shell/window/prompt.h"
#include "shell/window/trerr.h"
#include "support/testenv.h"
#include "support/windowtest.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

class TrerrWindow : public WindowTest
{
};

class ErrorLogTest : public CoreTest
{
};

} // namespace

TEST_F(TrerrWindow, ShowsReportModallyAndEmptiesItOnEveryWayOfClosing)
{
    // The real window and its modal loop, not the record kept in test mode.
    Prompt::setTesting(false);
    TestAppFolder dir;
    struct Way
    {
        const char* name;
        // Gets the window while its modal loop runs; it has to end that loop, or reportError()
        // does not return.
        std::function<void(TRERR*)> close;
    };
    const Way ways[] = {
        {"Close button", [](TRERR* w) { w->findChild<QPushButton*>("CCLOSE")->click(); }},
        {"close box", [](TRERR* w) { w->close(); }},
    };
    int n = 0;
    for (const Way& way : ways) {
        QString code, form, sub, msg;
        bool pendingWhileShown = false;
        // Set up before reportError(), which blocks until the window is closed. The texts are
        // copied inside the callback, because the report is emptied by the time the call returns.
        whenModalOpens<TRERR>([&](TRERR* w) {
            code = w->findChild<QLabel*>("ErrCode")->text();
            form = w->findChild<QLabel*>("ErrForm")->text();
            sub = w->findChild<QLabel*>("ErrSub")->text();
            msg = w->findChild<QPlainTextEdit*>("ErrTxt")->toPlainText();
            pendingWhileShown = app().errorReport.pending;
            way.close(w);
        });
        // Adding n gives each pass its own code, -2147217843 and then -2147217842, so a code left
        // from the first pass cannot satisfy the second.
        reportError(nullptr, AppError(-2147217843 + n, QStringLiteral("Login failed.\nSecond line")), "TRSQL",
                    "EzInsertFile");
        EXPECT_EQ(code, QString::number(-2147217843 + n)) << way.name;
        EXPECT_EQ(form, "TRSQL");
        EXPECT_EQ(sub, "EzInsertFile");
        EXPECT_EQ(msg, "Login failed.\nSecond line");
        EXPECT_TRUE(pendingWhileShown);
        EXPECT_FALSE(app().errorReport.pending) << way.name;
        EXPECT_TRUE(app().errorReport.message.isEmpty()) << way.name;
        EXPECT_TRUE(app().errorReport.window.isEmpty()) << way.name;
        ++n;
    }
}

TEST_F(TrerrWindow, WritesOneLogLinePerReport)
{
    TestAppFolder dir;
    reportError(nullptr, AppError(53, QStringLiteral("File not found")), "MMAIN", "CSave_Click");
    reportError(nullptr, AppError(-5, QStringLiteral("Second")), "TRRCOPY", "Zip_UnzipFile");
    // Stops here if a report is missing, as index 1 is read next.
    ASSERT_EQ(reportedErrors().size(), 2);
    EXPECT_EQ(reportedErrors()[1].code, -5);
    EXPECT_EQ(reportedErrors()[1].message, "Second");

    // Two reports and a single file: the second line has to be appended to the first, not written
    // to a file of its own or over it.
    const QStringList logs = QDir(dir.file("LOG")).entryList(QDir::Files);
    ASSERT_EQ(logs.size(), 1);
    EXPECT_TRUE(QRegularExpression("^Err_\\d{8}\\.Log$").match(logs[0]).hasMatch()) << logs[0].toStdString();
    const QString text = QString::fromUtf8(readFile(dir.file("LOG/" + logs[0])));
    // Each line ends in CR LF, so the split leaves an empty piece after the last one, which is
    // dropped before counting.
    const QStringList lines = text.split("\r\n", Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 2);
    // Anchored at both ends, so extra text on the line fails too. Only the digits of the date and
    // time are left open, because they come from the clock.
    const QRegularExpression form("^\\[TDATA7\\] \\d\\d/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d Form\\[MMAIN\\] "
                                  "Sub\\[CSave_Click\\] Code\\[53\\] "
                                  "Msg\\[File not found\\]$");
    EXPECT_TRUE(form.match(lines[0]).hasMatch()) << lines[0].toStdString();
    EXPECT_TRUE(lines[1].contains("Code[-5] Msg[Second]"));
}

TEST_F(ErrorLogTest, LineAndFileNameForm)
{
    TestAppFolder dir;
    // Day, hour, minute and second have one digit, which shows the zero padding. Day 7 and month
    // 12 differ, which shows the order: 07/12/09 in the line and 07122009 in the file name.
    const QDateTime when(QDate(2009, 12, 7), QTime(9, 5, 3));
    EXPECT_EQ(
        ErrorLog::formatLine(when, "TRSQL", "EzInsertFile", "208", "Invalid object name 'x'."),
        "[TDATA7] 07/12/09 09:05:03 Form[TRSQL] Sub[EzInsertFile] Code[208] Msg[Invalid object name 'x'.]");
    EXPECT_EQ(ErrorLog::filePath(when), dir.path() + "/LOG/Err_07122009.Log");
}
