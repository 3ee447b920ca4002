// The SHA-256 of one file as the signature check reads it: piece by piece.
//   bench_hash FILE      prints the digest as lower-case hex, as sha256sum does
#include "platform/apperror.h"
#include "platform/digest.h"

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: bench_hash FILE\n");
        return 2;
    }
    try {
        const Digest::FileDigest d = Digest::digestFile(QString::fromLocal8Bit(argv[1]));
        std::printf("%s  %s\n", d.sha256.toHex().constData(), argv[1]);
    } catch (const AppError& e) {
        std::fprintf(stderr, "%s\n", qPrintable(e.message()));
        return 1;
    }
    return 0;
}
