#pragma once

#include <QStringList>

// The faces the windows are drawn in (Tahoma, MS Sans Serif) where the machine
// has them in a folder that fontconfig does not search.
namespace Fonts {

// Wine's fonts, where Debian's fonts-wine installs them.
QString bundledFontFolder();

// Adds the bundled faces that are present to the program's fonts, once; returns
// the families they add (none when the folder is missing). Call after the
// application object exists and before the first window.
QStringList loadBundledFonts();

} // namespace Fonts
