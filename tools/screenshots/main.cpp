// Renders every window offscreen into OUTDIR/NAME.png, with a throw-away
// application folder and settings folder so nothing of the user's is read.
#include "app/mainmenu.h"
#include "core/common/appvalues.h"
#include "download/window/mmain.h"
#include "download/window/trrcopy.h"
#include "multidb/window/trgrid.h"
#include "multidb/window/trupdate.h"
#include "patch/window/trpreview.h"
#include "patch/window/trsql.h"
#include "platform/apperror.h"
#include "platform/settingsstore.h"
#include "shell/window/filelist.h"
#include "shell/window/folderlist.h"
#include "shell/window/fonts.h"
#include "shell/window/prompt.h"
#include "shell/window/trdir.h"
#include "shell/window/trerr.h"
#include "shell/window/trhelp.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QTemporaryDir>

#include <cstdio>
#include <functional>

namespace {

// Set once in main before the first save() and only read after that. The folder must exist by
// then, because save() does not create it.
QString g_out;

// Turns a live window into a picture: show it, let pending events run, grab its pixels, write the
// file. The image format comes from the .png suffix, so "TRERR" with the default folder gives
// build/screens/TRERR.png. A failed write is printed and returned as false; it does not end the
// run.
bool save(QWidget* w, const QString& name)
{
    // Showing only queues much of the layout and paint work. processEvents() lets that work run
    // before the grab, so the picture has the final sizes.
    w->show();
    QApplication::processEvents();
    const QString path = g_out + u'/' + name + QStringLiteral(".png");
    const bool ok = w->grab().save(path);
    std::printf("%s %s\n", ok ? "wrote" : "FAILED", qPrintable(path));
    return ok;
}

// Replaces whatever the file held. Without the Text flag the bytes go out unchanged, so the \r\n
// line ends written by main stay as given. The parent folder must exist; if the open fails,
// nothing is written and the caller is not told.
void writeText(const QString& path, const QByteArray& text)
{
    QFile f(path);
    if (f.open(QIODevice::WriteOnly))
        f.write(text);
}

} // namespace

// Prepares the environment and sample data, then gives each picture its own block: fill the shared
// state, build the window, save it. The closing brace destroys the window before the next is
// built, but values in app() and SettingsStore carry over, so the order of blocks matters. The
// exit code is 0 only if all pictures were written.
int main(int argc, char** argv)
{
    // Qt picks its platform plugin while QApplication is constructed, so this has to come first.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Declared before the application, so it is destroyed after it, and the settings folder
    // outlasts all windows.
    QTemporaryDir home;
    qputenv("XDG_CONFIG_HOME", home.path().toLocal8Bit());
    QApplication application(argc, argv);
    Fonts::loadBundledFonts();
    g_out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("build/screens");
    QDir().mkpath(g_out);

    // A fixed folder name, so the pictures stay the same from run to run.
    struct StoreFolder
    {
        QString dir = QDir::tempPath() + QStringLiteral("/TILO Store");
        StoreFolder()
        {
            // The destructor does not run if the process is killed, so leftovers from such a run
            // are cleared before the folder is made again.
            QDir(dir).removeRecursively();
            QDir().mkpath(dir);
        }
        ~StoreFolder() { QDir(dir).removeRecursively(); }
        QString path() const { return dir; }
    } appDir;
    // Set before the first window is built, so windows that read it see the sample folder.
    app().appFolder = appDir.path();
    QDir(appDir.path()).mkpath(QStringLiteral("PatchRelease/Release 7.1/ScriptUpdate"));
    writeText(appDir.path() + QStringLiteral("/Readme.txt"),
              "{\\rtf1\\ansi{\\fonttbl{\\f0 Courier;}}\\fs28\\b Patch Release Update\\b0\\par\\fs20\\par "
              "Apply a release: Update Server.\\par Refresh a till: Update Terminal.\\par}");
    writeText(appDir.path() + QStringLiteral("/PatchSetup.ini"),
              "[GENERAL]\r\nHostName=ftp.store.local\r\nRemotefolder=releases\r\nUserName=store01\r\n"
              "Password=example\r\n");
    Prompt::setTesting(true);

    // Combined with &= below, which does not short-circuit: after one failure the remaining
    // pictures are still taken, and the result stays false.
    bool ok = true;
    {
        MAINMENU w;
        ok &= save(&w, QStringLiteral("MAINMENU"));
    }
    {
        app().errorReport = {208, QStringLiteral("Invalid object name 'SalesHeader'."),
                             QStringLiteral("TRSQL"), QStringLiteral("EzInsertFile"), false};
        TRERR w;
        ok &= save(&w, QStringLiteral("TRERR"));
    }
    {
        TRDIR w;
        ok &= save(&w, QStringLiteral("TRDIR"));
    }
    {
        TRHELP w;
        ok &= save(&w, QStringLiteral("TRHELP"));
    }
    {
        MMAIN w;
        ok &= save(&w, QStringLiteral("MMAIN"));
    }
    {
        // As after "&Connect" and a run; no server is contacted here.
        TRRCOPY w;
        // The widgets are filled directly, so this block needs no connection to show a run in
        // progress.
        w.ExeFrame->setEnabled(true);
        w.RemotefileList->addItems({QStringLiteral("Release_7.1.zip"), QStringLiteral("Release_7.2.zip"),
                                    QStringLiteral("Release_7.3.zip")});
        // Rows count from 0, so items 1 and 2 are releases 7.2 and 7.3, the same two named in the
        // log lines below.
        w.RemotefileList->item(1)->setSelected(true);
        w.RemotefileList->item(2)->setSelected(true);
        w.List1->addItems({QStringLiteral("Downloading File [Release_7.2.zip]..."),
                           QStringLiteral("Unziping File [Release_7.2.zip]..."),
                           QStringLiteral("Removing File [Release_7.2.zip]..."),
                           QStringLiteral("Downloading File [Release_7.3.zip]...")});
        // QProgressBar ignores a value outside its range, so this must stay within the range the
        // window sets.
        w.ProgressBar1->setValue(420);
        ok &= save(&w, QStringLiteral("TRRCOPY"));
    }
    {
        const QString scripts = appDir.path() + QStringLiteral("/PatchRelease/Release 7.1/ScriptUpdate");
        // Written before the list below is pointed at this folder. The loop that selects rows
        // needs the files to be there.
        for (const char* name : {"01_PriceTable.sql", "02_Promotions.ts", "03_Indexes.SQL", "04_Cleanup.sql"})
            writeText(scripts + u'/' + QLatin1String(name), "\n");
        TRUPDATE w;
        w.CServer->setText(QStringLiteral("STORESRV\\SQLEXPRESS"));
        w.CLogin->setText(QStringLiteral("sa"));
        w.CPassword->setText(QStringLiteral("example"));
        for (const char* db : {"TILO_Store01", "TILO_Store02", "TILO_Store03", "TILO_Training"}) {
            // Passing the list as parent adds the item to it and gives it ownership, so there is
            // no delete here.
            auto* item = new QListWidgetItem(QLatin1String(db), w.List1);
            item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
            // Setting a check state is what makes the box appear. The QByteArray makes == compare
            // text; two plain char pointers would compare addresses. The result is three ticked
            // databases and TILO_Training unticked.
            item->setCheckState(QByteArray(db) == "TILO_Training" ? Qt::Unchecked : Qt::Checked);
        }
        w.Dir1->setPath(scripts);
        // Rows 0 to 2 are used without a check, so File1 must list at least three files by now.
        for (int i = 0; i < 3; ++i)
            w.File1->item(i)->setSelected(true);
        ok &= save(&w, QStringLiteral("TRUPDATE"));
    }
    {
        // The grid after a run: one script failed in one database, one database did not open.
        ScriptPass::Grid grid(
            {QStringLiteral("TILO_Store01"), QStringLiteral("TILO_Store02"), QStringLiteral("TILO_Store03")},
            {QStringLiteral("01_PriceTable.sql"), QStringLiteral("02_Promotions.ts"),
             QStringLiteral("03_Indexes.SQL")});
        grid.ran = true;
        // The first index is the database, the second the script. After the two changes below the
        // loop, Store01 reads Ok, Ok, Ok; Store02 reads Skipped, Ok, Failed; and Store03 reads
        // CouldNotOpen throughout.
        for (int column = 0; column < 3; ++column) {
            grid.at(0, column).result = ScriptPass::CellResult::Ok;
            grid.at(1, column).result = ScriptPass::CellResult::Ok;
            grid.at(2, column).result = ScriptPass::CellResult::CouldNotOpen;
        }
        grid.at(1, 0).result = ScriptPass::CellResult::Skipped;
        grid.at(1, 2).result = ScriptPass::CellResult::Failed;
        grid.at(1, 2).code = 1;
        TRGRID w(grid, TRGRID::Mode::Results);
        ok &= save(&w, QStringLiteral("TRGRID"));
    }
    // Stored before either TRSQL window is built, and left in place for both.
    SettingsStore::write(QStringLiteral("cServer"), QStringLiteral("STORESRV\\TILO"));
    SettingsStore::write(QStringLiteral("ConnTable"), QStringLiteral("TILOSTORE"));
    SettingsStore::write(QStringLiteral("cLogin"), QStringLiteral("sa"));
    SettingsStore::writePassword(QStringLiteral("cPassword"), QStringLiteral("example"));
    SettingsStore::write(QStringLiteral("cServerpath"), QStringLiteral("/mnt/storesrv/tilo"));
    {
        // Chosen before the window is constructed. It stays "S" through the preview block and is
        // cleared for the terminal picture.
        app().runMode = QStringLiteral("S");
        TRSQL w;
        w.cFolder->setText(appDir.path() + QStringLiteral("/PatchRelease/Release 7.1"));
        w.List1->addItems({QStringLiteral("Copying Receipt Format..."),
                           QStringLiteral("Copying Report Files..."),
                           QStringLiteral("Copying system file..."),
                           QStringLiteral("Updating Script File..[01_tables.sql]")});
        ok &= save(&w, QStringLiteral("TRSQL_Server"));
    }
    {
        using Copy = ReleaseUpdate::PlannedCopy;
        using State = PatchHistory::State;
        const QString rel = appDir.path() + QStringLiteral("/PatchRelease/Release 7.1");
        // One entry for each of Changed, New and Same, so the preview shows all three. The source
        // paths are only text; this program does not create those files.
        const QList<Copy> copies{{rel + QStringLiteral("/ReceiptFormat/Rcpt01.frm"),
                                  {},
                                  QStringLiteral("ReceiptFormat/Rcpt01.frm"),
                                  Copy::State::Changed},
                                 {rel + QStringLiteral("/Report/Sales.rpt"),
                                  {},
                                  QStringLiteral("Report/Sales.rpt"),
                                  Copy::State::New},
                                 {rel + QStringLiteral("/SystemFile/TILO.INI"),
                                  {},
                                  QStringLiteral("TILO.INI"),
                                  Copy::State::Same}};
        // A constant, not the current time, so the preview picture does not change between runs.
        const QDateTime earlier(QDate(2026, 11, 2), QTime(21, 40));
        QList<DatabaseScripts::PlannedScript> scripts;
        for (const auto& [name, state] : {std::pair{QStringLiteral("01_tables.sql"), State::Applied},
                                          std::pair{QStringLiteral("02_items.ts"), State::Interrupted},
                                          std::pair{QStringLiteral("03_prices.sql"), State::Changed},
                                          std::pair{QStringLiteral("04_promotions.ts"), State::New}}) {
            DatabaseScripts::PlannedScript s;
            s.path = rel + QStringLiteral("/ScriptUpdate/") + name;
            // 02_items.ts gives ".TS" and 01_tables.sql gives "SQL". The suffix test is
            // case-sensitive, so names added here need a lower-case .ts to count as that kind.
            s.kind = name.endsWith(QStringLiteral(".ts")) ? QStringLiteral(".TS") : QStringLiteral("SQL");
            // A New script has no earlier run, so its time and release stay empty. The other three
            // carry the fixed time and "Release 7.0".
            s.state = {state, state == State::New ? QDateTime() : earlier,
                       state == State::New ? QString() : QStringLiteral("Release 7.0")};
            // Taken from the program's own rule, so the picture follows if that rule changes.
            s.choice = DatabaseScripts::defaultChoice(state);
            scripts.append(s);
        }
        TRPREVIEW w(copies, scripts);
        ok &= save(&w, QStringLiteral("TRPREVIEW"));
    }
    {
        // Undoes the "S" set earlier, which would otherwise still apply to this second TRSQL
        // window.
        app().runMode.clear();
        TRSQL w;
        w.List1->addItems({QStringLiteral("Copying Files...[/mnt/storesrv/tilo/TILOTERM.EXE]"),
                           QStringLiteral("Copying Files...[/mnt/storesrv/tilo/DRIVER.INI]")});
        ok &= save(&w, QStringLiteral("TRSQL_Terminal"));
    }
    return ok ? 0 : 1;
}
