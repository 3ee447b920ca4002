// The backup and copy of an update, and the roll-back of one, as the update and the roll-back
// window run them (ReleaseUpdate's backup of its plan, then the plan's copy; ReleaseBackup's restore).
//   bench_backup apply RELEASE APPFOLDER     plan, then backup + copy (timed), then the pruning
//   bench_backup restore APPFOLDER           restores the newest backup (timed)
// The kept number is the BackupCount setting (5 when unset).
#include "core/release/patchfiles.h"
#include "core/release/releaseplan.h"
#include "driver.h"
#include "patch/releasebackup.h"
#include "platform/apperror.h"

#include <QDir>
#include <QFileInfo>

#include <cstring>

namespace {

int apply(const QString& release, const QString& app)
{
    const ReleasePlan::Plan plan = ReleasePlan::build(release, app);
    BenchDriver::RoutineClock clock;
    {
        ReleaseBackup backup(app);
        if (backup.enabled()) {
            backup.begin(QFileInfo(release).fileName());
            backup.keepPlanned(plan);
            backup.commitUnlessEmpty();
        }
        PatchFiles::copyPlanned(plan, [](const QString&) {});
    }
    clock.print();
    // After the scripts, as an update prunes: not part of the timed work.
    ReleaseBackup::prune(app, ReleaseBackup::backupCountSetting());
    return 0;
}

int restore(const QString& app)
{
    const QStringList names = ReleaseBackup::names(app);
    if (names.isEmpty()) {
        std::fprintf(stderr, "no backup in %s\n", qPrintable(app));
        return 1;
    }
    BenchDriver::RoutineClock clock;
    ReleaseBackup::restore(app, names.first());
    clock.print();
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication qapp(argc, argv);
    const bool isApply = argc == 4 && std::strcmp(argv[1], "apply") == 0;
    const bool isRestore = argc == 3 && std::strcmp(argv[1], "restore") == 0;
    if (!isApply && !isRestore) {
        std::fprintf(stderr, "usage: bench_backup apply RELEASE APPFOLDER | restore APPFOLDER\n");
        return 2;
    }
    auto path = [](const char* arg) { return QFileInfo(QString::fromLocal8Bit(arg)).absoluteFilePath(); };
    // The run log lies in the application folder.
    app().appFolder = path(isApply ? argv[3] : argv[2]);
    try {
        return isApply ? apply(path(argv[2]), path(argv[3])) : restore(path(argv[2]));
    } catch (const AppError& e) {
        std::fprintf(stderr, "%s\n", qPrintable(e.message()));
        return 1;
    }
}
