/*
 * Picks one of two ways to run: a recognised command goes to CommandLine::run, anything else to
 * the entry kWindowEntry of the module kWindowModule.
 */
#include "app/commandline.h"
#include "app/windowmain.h"
#include "platform/allocator.h"
#include "platform/apperror.h"
#include "platform/programmodule.h"

#include <cstdio>

int main(int argc, char** argv)
{
    // Comes before the choice, so commands and windows both run with it.
    Allocator::returnLargeBlocks();
    // A command needs no display: it runs without any window.
    if (CommandLine::wanted(argc, argv))
        return CommandLine::run(argc, argv);
    try {
        return ProgramModule::run(QLatin1String(kWindowModule), kWindowEntry, argc, argv);
    } catch (const AppError& e) {
        // Standard error, since no window may exist to show the message.
        std::fprintf(stderr, "patchupdate: the window cannot be opened: %s\n", qPrintable(e.message()));
        return 1;
    }
}
