#pragma once

#include <QString>

// Reads and writes single values of a profile file ("[Section]" lines, then
// "key=value" lines). Section and key names match without regard to case,
// blanks around keys (and, unless told otherwise, values) are trimmed, lines
// starting with ';' are comments, the first of two equal keys wins.
namespace ProfileFile {

// The value, or empty for a missing file, section or key, an unreadable file,
// something that is not a regular file, or a file over 16 MB.
// maxLength < 0: no limit.
QString read(const QString& path, const QString& section, const QString& key, qsizetype maxLength = -1,
             bool trimValue = true);

// Replaces the value in place (every other line kept) or adds key and section.
// The file is replaced through a temporary file and a rename, under flock on
// "NAME.lock" beside it so that writers at the same time lose nothing; a path
// that is a link replaces the file the link points to. A new file gets
// newFileMode. A file that was UTF-16 is written back as UTF-16 with its
// byte-order mark, any other as UTF-8. Throws AppError when the write is refused or fails: a value or
// name holding a line break, a target that is not a regular file, and a file
// over 16 MB (or one the write would make so large) are refused.
// ownerOnly: the file holds a login, so it is written newFileMode whatever mode it had.
void write(const QString& path, const QString& section, const QString& key, const QString& value,
           unsigned newFileMode = 0644, bool ownerOnly = false);

} // namespace ProfileFile
