// Extracts one archive with the default options and reports the time taken
// and the peak resident memory: unzip_driver ARCHIVE FOLDER
#include "platform/unzipengine.h"

#include <chrono>
#include <cstdio>
#include <sys/resource.h>

namespace {

// Text from the engine goes through print to stderr, so stdout carries nothing but the one result
// line that main writes after timing a single extraction call.
int print(char* buffer, unsigned long size)
{
    std::fwrite(buffer, 1, size, stderr);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s ARCHIVE FOLDER\n", argv[0]);
        return 2;
    }
    UnzipEngine::Options options{};
    options.MessageLevel = 2;
    options.HonorDirectories = 1;
    options.OverWriteFiles = 1;
    options.CaseSensitive = 1;
    options.ZipFileName = argv[1];
    options.ExtractDir = argv[2];
    UnzipEngine::UserFunctions functions{};
    functions.print = &print;

    auto start = std::chrono::steady_clock::now();
    int32_t status = Wiz_SingleEntryUnzip(0, nullptr, 0, nullptr, &options, &functions);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // ru_maxrss is the high-water mark of the whole process, start-up included, and Linux gives it
    // in kilobytes.
    struct rusage usage;
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf("status %d  %.3f s  peak RSS %ld kB  entries %u\n", status, seconds, usage.ru_maxrss,
                functions.NumMembers);
    // The exit code only tells zero from non-zero; the status itself is in the printed line.
    return status == 0 ? 0 : 1;
}
