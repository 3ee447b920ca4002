#pragma once

#include <QString>

// The per-user configuration folder of the product: $XDG_CONFIG_HOME/TLSQL
// (default ~/.config/TLSQL), created with mode 0700 on demand.
namespace UserConfig {

QString folder();
// Creates the folder when missing; throws AppError when that fails.
QString ensureFolder();

} // namespace UserConfig
