#include "platform/settingsstore.h"

#include "platform/profilefile.h"
#include "platform/secret.h"
#include "platform/userconfig.h"

namespace SettingsStore {

namespace {
const QString kSection = QStringLiteral("GeneralSetting");
}

QString filePath()
{
    return UserConfig::folder() + QStringLiteral("/TLSQL.ini");
}

QString read(const QString& key)
{
    return ProfileFile::read(filePath(), kSection, key, -1, false);
}

void write(const QString& key, const QString& value)
{
    UserConfig::ensureFolder();
    // The store holds the login: readable by its user only, whatever mode the file had.
    ProfileFile::write(filePath(), kSection, key, value, 0600, true);
}

QString readPassword(const QString& key)
{
    return Secret::unprotect(read(key));
}

void writePassword(const QString& key, const QString& password)
{
    write(key, Secret::protect(password));
}

} // namespace SettingsStore
