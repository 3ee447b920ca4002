/*
 * Runs one extraction through the engine and turns what it calls back with into Qt text and
 * answers. VBUnzip clears the shared state, fills the option record and the callback table, and
 * stays in Wiz_SingleEntryUnzip while the engine prints through PrintCallback and asks through
 * ReplaceCallback and PasswordCallback. The printed text and the refusal remain in one
 * process-wide State, where lastMessage and passwordRefused read them until the next extraction.
 * State has no lock, so extractions must not overlap.
 */
#include "download/codemodule.h"

#include "download/extractasker.h"
#include "platform/apperror.h"
#include "platform/textfile.h"
#include "platform/unzipengine.h"

#include <QByteArray>
#include <QFile>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

namespace CodeModule {

namespace {

constexpr int32_t kOutOfMemory = 7; // the classic "Out of memory" error number
constexpr unsigned long kPrintLimit = 32801;
constexpr int kNameLimit = 256;

// The printed text handed out keeps its last megabyte (in characters).
constexpr qsizetype kPrintedKept = 1 << 20;

struct State
{
    // Everything printed, its head cut off in large steps so that each piece
    // costs the same however much came before; the last message is its tail.
    QString printed;
    // Once true, PasswordCallback declines at once, so the operator is not asked again for each
    // further encrypted entry.
    bool passwordRefused = false;
};

State& state()
{
    static State s;
    return s;
}

// Bytes up to the first NUL, at most limit, in the system code page.
QString readText(const char* buffer, size_t limit)
{
    if (!buffer)
        return {};
    // The limit is tested before the byte is read, so a buffer without a NUL is not read past it.
    size_t n = 0;
    while (n < limit && buffer[n] != '\0')
        ++n;
    return TextFile::decode(QByteArray(buffer, qsizetype(n)));
}

// The engine gets the path as a C string, which ends at the first NUL: "a.zip", NUL, "b" would
// open "a.zip". Such a path is refused before the engine sees it.
QByteArray pathBytes(const QString& path, const char* what)
{
    if (path.contains(QChar(u'\0')))
        throw AppError(AppError::BadInput,
                       QStringLiteral("The %1 holds a NUL character").arg(QLatin1String(what)));
    return QFile::encodeName(path);
}

} // namespace

QString lastMessage()
{
    // The buffer may hold up to two megabytes between cuts, so the tail is taken here.
    const QString& printed = state().printed;
    return printed.size() > kPrintedKept ? printed.right(kPrintedKept) : printed;
}

bool passwordRefused()
{
    return state().passwordRefused;
}

void resetForTests()
{
    state() = State();
}

int32_t VBUnzip(const QString& sZipFileName, const QString& sExtractDir, int16_t ExtractNewer,
                int16_t SpaceToUnderScore, int16_t PromptOverwrite, int16_t MessageLevel,
                int16_t WriteToStdOut, int16_t TestZip, int16_t ExtractList, int16_t ExtractOnlyNewer,
                int16_t DisplayComment, int16_t HonorDirectories, int16_t OverWriteFiles,
                int16_t ConvertCRtoCRLF, int16_t Verbose, int16_t CaseSensitive, int16_t Privilege,
                int32_t MaxExpansion)
{
    try {
        State& s = state();
        // Cleared before the paths are checked, so a call that fails on a path does not leave the
        // text of the extraction before it.
        s.printed.clear();
        s.passwordRefused = false;

        // The option record below holds bare pointers into these two arrays, so they have to live
        // until the engine returns.
        const QByteArray zipName = pathBytes(sZipFileName, "archive path");
        const QByteArray extractDir = pathBytes(sExtractDir, "extraction folder");

        UnzipEngine::Options options{};
        options.ExtractOnlyNewer = ExtractOnlyNewer;
        options.SpaceToUnderScore = SpaceToUnderScore;
        options.PromptOverwrite = PromptOverwrite;
        options.MessageLevel = MessageLevel;
        options.WriteToStdOut = WriteToStdOut;
        options.TestZip = TestZip;
        options.ExtractList = ExtractList;
        options.ExtractNewer = ExtractNewer;
        options.DisplayComment = DisplayComment;
        options.HonorDirectories = HonorDirectories;
        options.OverWriteFiles = OverWriteFiles;
        options.ConvertCRtoCRLF = ConvertCRtoCRLF;
        options.Verbose = Verbose;
        options.CaseSensitive = CaseSensitive;
        options.Privilege = Privilege;
        options.ZipFileName = zipName.constData();
        options.ExtractDir = extractDir.constData();
        options.MaxExpansion = MaxExpansion;

        UnzipEngine::UserFunctions functions{};
        functions.print = &PrintCallback;
        functions.sound = nullptr;
        functions.replace = &ReplaceCallback;
        functions.password = &PasswordCallback;
        functions.message = &MessageCallback;
        functions.service = &ServiceCallback;

        // No entry singled out: every entry is extracted.
        std::vector<char> emptyName(1, '\0');
        // All 100 slots of both lists point at the same one-byte empty string, which must outlive
        // the call as well.
        std::vector<char*> includeList(100, emptyName.data());
        std::vector<char*> excludeList(100, emptyName.data());

        return Wiz_SingleEntryUnzip(0, includeList.data(), 0, excludeList.data(), &options, &functions);
    } catch (const AppError& e) {
        // Number and message are kept; the source is replaced by this routine's.
        throw AppError(e.number(), e.message(), QStringLiteral("CodeModule::VBUnzip"));
    } catch (const std::bad_alloc&) {
        throw AppError(kOutOfMemory, QStringLiteral("Out of memory"), QStringLiteral("CodeModule::VBUnzip"));
    }
}

int PrintCallback(char* buffer, unsigned long size)
{
    // An exception must not travel through the engine's frames, so a piece that cannot be stored
    // is dropped and the extraction goes on.
    try {
        QString piece = readText(buffer, std::min(size, kPrintLimit));
        // Keep the rest of the piece: only its leading line feed becomes CR LF.
        if (piece.startsWith(u'\n'))
            piece = QStringLiteral("\r") + piece;
        State& s = state();
        s.printed += piece;
        // At more than 2097152 characters the text is cut to its last 1048576. Over a million
        // characters must then arrive before the next cut, which keeps the moving of text rare.
        if (s.printed.size() > 2 * kPrintedKept)
            s.printed.remove(0, s.printed.size() - kPrintedKept);
    } catch (...) {
    }
    return 0;
}

int ReplaceCallback(char* fileName)
{
    // Set before the question, so an exception from the asker also keeps the existing file.
    int result = UnzipEngine::ReplaceNo;
    try {
        const QString name = readText(fileName, kNameLimit);
        // Without anyone to ask, the existing file stays.
        if (ExtractAsker* asker = ExtractAsker::current()) {
            switch (asker->askReplace(name)) {
            case ExtractAsker::Answer::No:
                result = UnzipEngine::ReplaceNo;
                break;
            case ExtractAsker::Answer::Cancel:
                // Unlike ReplaceNo, this answer covers the remaining existing files too, so the
                // engine need not ask about them.
                result = UnzipEngine::ReplaceNone;
                break;
            case ExtractAsker::Answer::Yes:
                result = UnzipEngine::ReplaceYes;
                break;
            }
        }
    } catch (...) {
    }
    return result;
}

int PasswordCallback(char* password, int bufferSize, const char* /*prompt*/, const char* /*entryName*/)
{
    State& s = state();
    if (s.passwordRefused)
        return 1;
    QString answer;
    try {
        // Without anyone to ask, no password is given.
        if (ExtractAsker* asker = ExtractAsker::current())
            answer = asker->askPassword();
    } catch (...) {
    }
    // An asker that is absent, throws or returns nothing ends here alike, and the refusal holds
    // for the rest of the extraction.
    if (answer.isEmpty()) {
        s.passwordRefused = true;
        return 1;
    }
    // No room for a password is no refusal by the operator: the flag stays unset and a later entry
    // may ask again.
    if (!password || bufferSize <= 0)
        return 1;
    // Zeroing the whole buffer supplies the closing NUL, as at most bufferSize - 1 bytes are
    // copied over it.
    std::memset(password, 0, size_t(bufferSize));
    // Cut at a character boundary so that the password and its NUL fit.
    QByteArray bytes;
    // With a bufferSize of 4, "aé€" gives 1 + 2 = 3 bytes, which fit; the 3 bytes of "€" would
    // make 6, so the loop stops and the engine gets "aé" and a NUL.
    for (qsizetype i = 0; i < answer.size();) {
        // Both halves of a surrogate pair are encoded together; apart, neither has a valid UTF-8
        // form.
        qsizetype len = answer.at(i).isHighSurrogate() && i + 1 < answer.size() ? 2 : 1;
        QByteArray ch = answer.mid(i, len).toUtf8();
        if (bytes.size() + ch.size() > bufferSize - 1)
            break;
        bytes += ch;
        i += len;
    }
    std::memcpy(password, bytes.constData(), size_t(bytes.size()));
    bytes.fill('\0');
    answer.fill(u'\0');
    return 0;
}

// Entry details are dropped here; the text of lastMessage comes from PrintCallback alone.
void MessageCallback(uint64_t, uint64_t, unsigned, unsigned, unsigned, unsigned, unsigned, unsigned, char,
                     const char*, const char*, unsigned long, char)
{
}

int ServiceCallback(const char*, unsigned long)
{
    return 0;
}

} // namespace CodeModule
