// Connection strings: reading what was built gives back the same values, and
// reading any text either gives values or the product's error.
#include "core/db/connectionstring.h"
#include "platform/apperror.h"

#include <QStringList>

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    try {
        (void)ConnectionString::parse(text);
    } catch (const AppError&) {
    }
    // Four values cut from the input at NUL bytes.
    QStringList parts = text.split(QChar(0));
    while (parts.size() < 4)
        parts << QString();
    const ConnectionString::Values v =
        ConnectionString::parse(ConnectionString::databaseString(parts[0], parts[1], parts[2], parts[3]));
    if (v.password != parts[0] || v.user != parts[1] || v.database != parts[2] || v.server != parts[3])
        __builtin_trap();
    const ConnectionString::Values l =
        ConnectionString::parse(ConnectionString::loginString(parts[0], parts[1], parts[3]));
    if (l.password != parts[0] || l.user != parts[1] || !l.database.isEmpty() || l.server != parts[3])
        __builtin_trap();
    return 0;
}
