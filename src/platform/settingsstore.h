#pragma once

#include <QString>

// The per-user settings store: application "TLSQL", section "GeneralSetting",
// kept in $XDG_CONFIG_HOME/TLSQL/TLSQL.ini (mode 0600). Key names match
// without regard to case; values are kept exactly as written.
namespace SettingsStore {

QString filePath();

// Empty for a missing key, section or file.
QString read(const QString& key);
// Throws AppError when the store cannot be written.
void write(const QString& key, const QString& value);

// The stored password, taken out of its protected form; a plain value stored
// earlier is returned as it is. Throws AppError 7002 once after a damaged key
// was replaced (see Secret::unprotect): the window shows it and the operator
// types the password again.
QString readPassword(const QString& key);
// Stores the password in its protected form.
void writePassword(const QString& key, const QString& password);

} // namespace SettingsStore
