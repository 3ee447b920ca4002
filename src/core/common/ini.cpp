/*
 * Thin wrappers over ProfileFile that put the path last, and for reading fix the limit of 254
 * characters.
 */
#include "core/common/ini.h"

#include "platform/profilefile.h"

QString ReadIni(const QString& section, const QString& key, const QString& path)
{
    return ProfileFile::read(path, section, key, 254);
}

void WriteIni(const QString& section, const QString& key, const QString& value, const QString& path,
              unsigned newFileMode, bool ownerOnly)
{
    ProfileFile::write(path, section, key, value, newFileMode, ownerOnly);
}
