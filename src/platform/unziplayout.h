#pragma once

// Where the entries of an archive lie in its file, read from the archive's own
// end record and central directory, since libzip reports no offsets and does
// not check that entries stay apart. Internal to the extraction engine.

#include <zip.h>

#include <string>

namespace UnzipEngine {

// Checks that every entry's local header and data lie before the central
// directory and that no two entries share any byte, so that no archive can
// make the same compressed data count as many entries. za is the archive as
// libzip opened it from path; the directory read here must describe the same
// entries with the same compressed sizes. Returns empty when the layout is
// sound, else why not.
std::string layoutProblem(const std::string& path, zip_t* za);

} // namespace UnzipEngine
