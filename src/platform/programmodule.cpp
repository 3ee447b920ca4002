#include "platform/programmodule.h"

#include "platform/apperror.h"

#include <QFile>
#include <QFileInfo>

#include <dlfcn.h>

namespace ProgramModule {

QString programFolder()
{
    return QFileInfo(QFile::symLinkTarget(QStringLiteral("/proc/self/exe"))).absolutePath();
}

int run(const QString& fileName, const char* entry, int argc, char** argv)
{
    const QString path = programFolder() + u'/' + fileName;
    // Bound at once and kept to itself: a module that cannot be completed fails here, not in the
    // middle of a window.
    void* module = dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_LOCAL);
    if (!module)
        throw AppError(AppError::FileOpen, QString::fromLocal8Bit(dlerror())); // names the file and why
    using Entry = int (*)(int, char**);
    const auto function = reinterpret_cast<Entry>(dlsym(module, entry));
    if (!function)
        throw AppError(AppError::FileOpen, QStringLiteral("%1 holds no %2").arg(path, QLatin1String(entry)));
    // Left loaded: the windows' objects live until the process ends.
    return function(argc, argv);
}

} // namespace ProgramModule
