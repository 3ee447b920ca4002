// Every label shows its whole text in the faces the windows are designed for,
// as scripts/setup installs them.
#include "app/mainmenu.h"
#include "core/common/appvalues.h"
#include "download/window/mmain.h"
#include "download/window/trrcopy.h"
#include "multidb/window/trupdate.h"
#include "patch/window/trbackup.h"
#include "patch/window/trpreview.h"
#include "patch/window/trsql.h"
#include "shell/window/fonts.h"
#include "shell/window/prompt.h"
#include "shell/window/trdir.h"
#include "shell/window/trerr.h"
#include "shell/window/trhelp.h"
#include "support/testenv.h"
#include "support/windowtest.h"

#include <QApplication>
#include <QFile>
#include <QFontDatabase>
#include <QFontInfo>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

namespace {

// 'Name "text" in face (text width > box width)' for each label whose text does not fit, word-wrapped
// ones aside: those placed at their forms' fixed size and those a layout sizes alike.
QStringList clippedLabels(QWidget* window)
{
    QStringList clipped;
    // findChildren searches the whole tree, so labels inside panels and group boxes are measured
    // too.
    for (QLabel* label : window->findChildren<QLabel*>()) {
        if (label->wordWrap() || label->text().isEmpty())
            continue;
        QString text = label->text();
        // With a buddy set, QLabel takes & as the shortcut mark and does not draw it, so "&Host"
        // is measured as "Host".
        if (label->buddy())
            text.remove(u'&');
        const QFontMetrics metrics(label->font());
        int need = 0;
        // The widest line decides: a label of two lines, 40 and 70 px wide, needs 70.
        for (const QString& line : text.split(u'\n'))
            need = std::max(need, metrics.horizontalAdvance(line));
        // contentsRect leaves out the frame but not the margin, which lies on both sides: 100 px
        // with a margin of 2 leaves 96.
        const int have = label->contentsRect().width() - 2 * label->margin();
        if (need > have) {
            // The three strings fill %1 to %3 in one call; need and have then take %4 and %5.
            clipped << QStringLiteral("%1 \"%2\" in %3 (%4 > %5 px)")
                           .arg(label->objectName(), label->text(), QFontInfo(label->font()).family())
                           .arg(need)
                           .arg(have);
        }
    }
    return clipped;
}

} // namespace

TEST(Labels, EveryLabelShowsItsWholeTextInTheDesignedFaces)
{
    // Stops the test here, because without the faces the widths would be those of a substitute
    // font and prove nothing.
    ASSERT_TRUE(QFile::exists(Fonts::bundledFontFolder() + QStringLiteral("/tahoma.ttf")))
        << "the Tahoma faces are missing: run scripts/setup (it installs fonts-wine)";
    // The test runner loads them as the program does; fontconfig alone does not find them.
    const QStringList loaded = Fonts::loadBundledFonts();
    EXPECT_TRUE(loaded.contains("Tahoma")) << qPrintable(loaded.join(", "));
    EXPECT_TRUE(loaded.contains("MS Sans Serif")) << qPrintable(loaded.join(", "));
    // QFontInfo names the font that was matched, while QFont would just repeat the requested name,
    // so a substitution shows up here.
    EXPECT_EQ(QFontInfo(QFont("Tahoma")).family(), "Tahoma");
    // Bold is matched separately from the regular face and could be substituted on its own.
    QFont bold("Tahoma");
    bold.setBold(true);
    EXPECT_EQ(QFontInfo(bold).family(), "Tahoma");

    Prompt::setTesting(true);
    TestAppFolder dir;
    writeFile(dir.file("Readme.txt"), "Read me");
    const struct
    {
        const char* name;
        // A factory and not a finished window, because the TRSQL entries set app().runMode right
        // before construction. Built together up front, the windows would not each see the mode
        // meant for them.
        std::function<std::unique_ptr<QWidget>()> make;
    } windows[] = {
        {"MAINMENU", [] { return std::make_unique<MAINMENU>(); }},
        {"TRSQL in server mode",
         [] {
             app().runMode = QStringLiteral("S");
             return std::make_unique<TRSQL>();
         }},
        {"TRSQL in terminal mode",
         [] {
             app().runMode = QString();
             return std::make_unique<TRSQL>();
         }},
        {"TRUPDATE", [] { return std::make_unique<TRUPDATE>(); }},
        {"TRRCOPY", [] { return std::make_unique<TRRCOPY>(); }},
        {"MMAIN", [] { return std::make_unique<MMAIN>(); }},
        {"TRERR", [] { return std::make_unique<TRERR>(); }},
        {"TRDIR", [] { return std::make_unique<TRDIR>(); }},
        {"TRHELP", [] { return std::make_unique<TRHELP>(); }},
        {"TRBACKUP", [] { return std::make_unique<TRBACKUP>(); }},
        {"TRPREVIEW",
         [] {
             // TRPREVIEW gets its plan through the constructor, so one changed file and one SQL
             // script are made up here to give it something to list.
             DatabaseScripts::PlannedScript script;
             script.path = QStringLiteral("/rel/ScriptUpdate/01_prices.sql");
             script.kind = QStringLiteral("SQL");
             return std::make_unique<TRPREVIEW>(
                 QList<ReleaseUpdate::PlannedCopy>{
                     {QStringLiteral("/rel/SystemFile/TILO.INI"), QStringLiteral("/app/TILO.INI"),
                      QStringLiteral("TILO.INI"), ReleaseUpdate::PlannedCopy::State::Changed}},
                 QList<DatabaseScripts::PlannedScript>{script});
         }},
    };
    for (const auto& w : windows) {
        const std::unique_ptr<QWidget> window = w.make();
        // Layouts hand out the final widths when the window is shown and its events have run;
        // measured earlier, the labels would still have provisional sizes.
        window->show();
        QApplication::processEvents();
        const QStringList clipped = clippedLabels(window.get());
        EXPECT_TRUE(clipped.isEmpty()) << w.name << ": " << qPrintable(clipped.join("; "));
    }

    // The status the patch update window shows after a connect.
    app().runMode = QStringLiteral("S");
    TRSQL trsql;
    trsql.show();
    // Found by object name, so renaming the label stops the test at the next line instead of
    // crashing on a null pointer.
    auto* status = trsql.findChild<QLabel*>("Label4");
    ASSERT_NE(status, nullptr);
    // The loop above measured this label only with its starting text, so both outcomes are set and
    // measured here.
    for (const char* text : {"Connected", "Fail to Connect"}) {
        status->setText(QString::fromLatin1(text));
        const QStringList clipped = clippedLabels(&trsql);
        EXPECT_TRUE(clipped.isEmpty()) << qPrintable(clipped.join("; "));
    }
}

class PasswordFields : public WindowTest
{
};

// Every password field and the password question show what is typed as "*".
TEST_F(PasswordFields, EveryPasswordFieldShowsStars)
{
    // Declared before the windows, so it is destroyed after them and the folder outlasts every
    // window that may use it.
    TestAppFolder appDir;
    app().runMode = QStringLiteral("S");
    TRSQL trsql;
    TRUPDATE trupdate;
    MMAIN mmain;
    TRRCOPY trrcopy;
    for (QLineEdit* field : {trsql.CPassword, trupdate.CPassword, mmain.TxtField[5], trrcopy.TxtField[5]}) {
        field->setText(QStringLiteral("abc"));
        // displayText is what the field draws; text() would return "abc" whatever the echo mode.
        EXPECT_EQ(field->displayText(), QStringLiteral("***")) << field->window()->objectName().toStdString();
    }

    // Testing mode is switched off so that Prompt::input opens a real QInputDialog whose field can
    // be inspected.
    Prompt::setTesting(false);
    QString shown;
    // Must be queued before Prompt::input, which blocks in the dialog's own event loop; the timer
    // fires inside that loop. Capturing by reference is fine because shown lives until the test
    // ends.
    QTimer::singleShot(0, [&] {
        auto* dialog = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        auto* field = dialog->findChild<QLineEdit*>();
        ASSERT_NE(field, nullptr);
        field->setText(QStringLiteral("abc"));
        // Read before accept, since the dialog and its field may be gone once input returns.
        shown = field->displayText();
        dialog->accept();
    });
    EXPECT_EQ(
        Prompt::input(nullptr, QStringLiteral("Please Enter The Password!"), QString(), QString(), true),
        QStringLiteral("abc"));
    EXPECT_EQ(shown, QStringLiteral("***"));
}
