/*
 * Holds the one shared AppValues object, made at the first call of app(), and builds paths below
 * its application folder.
 */
#include "core/common/appvalues.h"

AppValues& app()
{
    static AppValues values;
    return values;
}

QString appPath(const QString& name)
{
    QString n = name;
    // Drops every leading separator, so "\LOG" and "LOG" give the same path.
    while (n.startsWith(u'\\') || n.startsWith(u'/'))
        n.remove(0, 1);
    return app().appFolder + u'/' + n;
}

QString patchSetupPath()
{
    return appPath(QStringLiteral("PatchSetup.ini"));
}
