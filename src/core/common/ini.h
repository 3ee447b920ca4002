#pragma once

#include <QString>

// One value of a profile file. Reads give at most 254 characters and never fail.
QString ReadIni(const QString& section, const QString& key, const QString& path);
// Throws AppError when the file system refuses the write. A new file gets
// newFileMode, an existing one keeps its mode unless ownerOnly (a file holding a login).
void WriteIni(const QString& section, const QString& key, const QString& value, const QString& path,
              unsigned newFileMode = 0644, bool ownerOnly = false);
