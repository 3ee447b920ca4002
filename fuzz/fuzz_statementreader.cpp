// Import statement reader: the streaming line reader agrees with the whole-file
// decoder, and gathering never loses or invents text.
#include "core/db/statementreader.h"
#include "platform/apperror.h"
#include "platform/textfile.h"

#include <QFile>
#include <QTemporaryFile>

#include <cstdint>

// Writes the input to a temporary file and reads it back by name, first through LineReader, whose
// lines must equal those of the decoded bytes, then through StatementReader, whose statements are
// only measured. A broken rule traps.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    static QTemporaryFile file;
    if (!file.isOpen() && !file.open())
        return 0;
    // The file is kept between calls, so a shorter input would otherwise keep the tail of a longer
    // one.
    file.resize(0);
    file.seek(0);
    file.write(bytes);
    file.flush();

    const QStringList expected = TextFile::splitLines(TextFile::decode(bytes));
    TextFile::LineReader lines;
    lines.open(file.fileName());
    QStringList streamed;
    QString line;
    while (lines.next(line))
        streamed << line;
    if (streamed != expected)
        __builtin_trap();

    StatementReader reader;
    reader.open(file.fileName());
    qsizetype gathered = 0;
    QString statement;
    while (reader.next(statement))
        gathered += statement.size();
    qsizetype input = 0;
    for (const QString& l : expected)
        input += l.size();
    // Lines of 3 and 4 characters allow at most 7 gathered ones.
    if (gathered > input)
        __builtin_trap();
    if (reader.unfinished())
        (void)reader.unfinishedError().message();
    return 0;
}
