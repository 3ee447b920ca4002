#pragma once

#include <QString>

// A module of the program's own, loaded from the folder the running program lies in, as the
// program itself was: a store copies both into its application folder together.
namespace ProgramModule {

// The folder of the running program, links resolved.
QString programFolder();

// Loads fileName from the program's folder and returns what its function entry(argc, argv)
// returns. Throws AppError (FileOpen) with the loader's words, which name the file, when it cannot
// be loaded, or naming the function when the module has none.
int run(const QString& fileName, const char* entry, int argc, char** argv);

} // namespace ProgramModule
