// Runs one script over the first COUNT databases named SHOP001, SHOP002 ...
// through the script update window's "Run Script", the window loaded offscreen.
//   bench_multidb INSTANCE COUNT SCRIPT APPFOLDER   (login "sa", password in OSQLPASSWORD)
// APPFOLDER holds the query tool OSQL, as the program's own folder does.
#include "driver.h"
#include "multidb/window/trgrid.h"
#include "multidb/window/trupdate.h"
#include "shell/window/filelist.h"
#include "shell/window/folderlist.h"

#include <QFileInfo>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTimer>

int main(int argc, char** argv)
{
    QApplication qapp(argc, argv);
    if (argc != 5) {
        std::fprintf(stderr, "usage: bench_multidb INSTANCE COUNT SCRIPT APPFOLDER\n");
        return 2;
    }
    BenchDriver::answerPromptsInAdvance();
    // The grid of databases by scripts opens before the run (Continue) and after it (Close).
    QTimer gridWatch;
    QObject::connect(&gridWatch, &QTimer::timeout, [] {
        auto* grid = qobject_cast<TRGRID*>(QApplication::activeModalWidget());
        if (!grid || grid->property("answered").toBool())
            return;
        grid->setProperty("answered", true);
        (grid->CCONTINUE->isVisibleTo(grid) ? grid->CCONTINUE : grid->CCLOSE)->click();
    });
    gridWatch.start(5);
    const int count = QString::fromLocal8Bit(argv[2]).toInt();
    const QFileInfo script(QString::fromLocal8Bit(argv[3]));
    app().appFolder = QFileInfo(QString::fromLocal8Bit(argv[4])).absoluteFilePath();
    TRUPDATE window;
    window.show();
    window.CServer->setText(QString::fromLocal8Bit(argv[1]));
    window.CLogin->setText(QStringLiteral("sa"));
    window.CPassword->setText(QString::fromLocal8Bit(qgetenv("OSQLPASSWORD")));
    window.CCONNECT_Click();
    int ticked = 0;
    for (int i = 0; i < window.List1->count(); ++i) {
        QListWidgetItem* item = window.List1->item(i);
        if (item->text().startsWith(QStringLiteral("SHOP")) && item->text().mid(4).toInt() <= count) {
            item->setCheckState(Qt::Checked);
            ++ticked;
        }
    }
    if (ticked != count) {
        std::fprintf(stderr, "%d of %d databases listed\n", ticked, count);
        return BenchDriver::reportShown() | 1;
    }
    window.Dir1->setPath(script.absolutePath());
    window.File1->setPath(script.absolutePath());
    const QList<QListWidgetItem*> found = window.File1->findItems(script.fileName(), Qt::MatchExactly);
    if (found.size() != 1) {
        std::fprintf(stderr, "%s is not listed\n", qPrintable(script.fileName()));
        return 1;
    }
    found.first()->setSelected(true);
    Prompt::queueAnswer(Prompt::Yes);
    BenchDriver::RoutineClock clock;
    window.CRUN_Click();
    clock.print();
    const int opened =
        window.ListLog->findItems(QStringLiteral("Open Database : "), Qt::MatchStartsWith).size();
    if (opened != count) {
        std::fprintf(stderr, "%d of %d databases opened\n", opened, count);
        return BenchDriver::reportShown({QStringLiteral("Start Execute Script ?")}) | 1;
    }
    return BenchDriver::reportShown(
        {QStringLiteral("Start Execute Script ?"), QStringLiteral("Patching Completed.")});
}
