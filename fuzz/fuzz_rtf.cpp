// Rich-text reader: any bytes, no crash, no hang, text only from the input.
#include "core/common/rtfreader.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const QList<Rtf::Run> runs = Rtf::parse(bytes);
    qsizetype total = 0;
    for (const Rtf::Run& r : runs)
        total += r.text.size();
    // Every character comes from at least one input byte.
    if (total > qsizetype(size))
        __builtin_trap();
    return 0;
}
