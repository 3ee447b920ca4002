#pragma once

#include <QString>

// Reads and writes single values of a profile file ("[Section]" lines, then
// "key=value" lines). Section and key names match without regard to case,
// blanks around keys (and, unless told otherwise, values) are trimmed, lines
// starting with ';' are comments, the first of two equal keys wins.
namespace ProfileFile {

// The value, or empty for a missing file, section or key or an unreadable file.
// maxLength < 0: no limit.
QString read(const QString& path, const QString& section, const QString& key, qsizetype maxLength = -1,
             bool trimValue = true);

// Replaces the value in place (every other line kept) or adds key and section.
// The file is replaced through a temporary file and a rename; a new file gets
// newFileMode. A file that was UTF-16 is written back as UTF-16 with its
// byte-order mark, any other as UTF-8. Throws AppError when the write is
// refused or fails; a value or name holding a line break is refused.
void write(const QString& path, const QString& section, const QString& key, const QString& value,
           unsigned newFileMode = 0644);

} // namespace ProfileFile
