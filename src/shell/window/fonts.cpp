/*
 * Registers a fixed set of font files with Qt and reports the families gained.
 */
#include "shell/window/fonts.h"

#include <QFile>
#include <QFontDatabase>

namespace Fonts {

QString bundledFontFolder()
{
    return QStringLiteral("/usr/share/wine/fonts");
}

QStringList loadBundledFonts()
{
    // The initializer runs on the first call only; later calls return the same list, even if files
    // have appeared since.
    static const QStringList families = [] {
        // Tahoma for the windows that name it, MS Sans Serif for the forms' default face.
        static const char* const kFiles[] = {"tahoma.ttf", "tahomabd.ttf", "ms_sans_serif.ttf"};
        QStringList added;
        for (const char* name : kFiles) {
            const QString path = bundledFontFolder() + u'/' + QLatin1String(name);
            if (!QFile::exists(path))
                continue;
            // A file Qt cannot load gives id -1, which has no families, so it adds nothing.
            const int id = QFontDatabase::addApplicationFont(path);
            for (const QString& family : QFontDatabase::applicationFontFamilies(id)) {
                // Files may share a family, which is listed once.
                if (!added.contains(family))
                    added.append(family);
            }
        }
        return added;
    }();
    return families;
}

} // namespace Fonts
