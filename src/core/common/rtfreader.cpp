/*
 * Turns a rich text document into runs, each a piece of text with one format. Parser goes through
 * the bytes once: an opening brace copies the current State, a closing one returns to the State
 * before it, and control words change the one on top. Text gathers in m_pending and becomes a run
 * when the format changes or the input ends. parse() first rewrites UTF-16 input as 8-bit rich
 * text, so the Parser has one form to read. Broken input raises no error here; what cannot be read
 * is passed over.
 */
#include "core/common/rtfreader.h"

#include "platform/textfile.h"

#include <vector>

namespace Rtf {

namespace {

// Bounds the memory that a document of nothing but opening braces can take. Deeper groups are just
// counted.
constexpr size_t kMaxDepth = 100000;

struct State
{
    Format format;
    bool skip = false;
    int ucSkip = 1;
    bool colorTable = false;
};

bool isLetter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Groups whose content is not body text. The whole word must match, with case, so "headerl" needs
// its own entry beside "header".
bool isSkippedDestination(const QByteArray& word)
{
    static const char* const kWords[] = {
        "fonttbl",
        "stylesheet",
        "info",
        "pict",
        "object",
        "header",
        "footer",
        "headerl",
        "headerr",
        "headerf",
        "footerl",
        "footerr",
        "footerf",
        "footnote",
        "themedata",
        "colorschememapping",
        "latentstyles",
        "datastore",
        "xmlnstbl",
        "listtable",
        "listoverridetable",
        "rsidtbl",
        "generator",
        "filetbl",
        "revtbl",
        "bkmkstart",
        "bkmkend",
        "fldinst",
        "datafield",
        "nonshppict",
        "shppict",
        "mmathPr",
    };
    for (const char* w : kWords) {
        if (word == w)
            return true;
    }
    return false;
}

// Made for one document: the stack, colours and runs are not reset, so run() is meant to be called
// once on each object.
class Parser
{
public:
    explicit Parser(const QByteArray& data) : m_data(data) {}

    QList<Run> run()
    {
        // The bottom State stands for the space outside the document. A stack size of 1 therefore
        // means "not in the document", which the tests below rely on.
        m_stack.push_back(State());
        const qsizetype n = m_data.size();
        qsizetype i = 0;
        while (i < n) {
            char c = m_data[i];
            if (c == '{') {
                // At the limit the group shares the State of the group around it, so its format
                // changes last beyond its end. The count keeps the braces paired.
                if (m_stack.size() < kMaxDepth)
                    m_stack.push_back(m_stack.back());
                else
                    ++m_overflow;
                ++i;
            } else if (c == '}') {
                // Uncounted groups are the innermost, so they must be closed before a State is
                // popped. An extra closing brace finds size 1 and is ignored, which keeps the
                // stack from becoming empty.
                if (m_overflow > 0) {
                    --m_overflow;
                } else if (m_stack.size() > 1) {
                    m_stack.pop_back();
                    // The document is its outermost group: what a word processor leaves after it
                    // (a NUL, a line end) is no text.
                    if (m_stack.size() == 1)
                        break;
                }
                ++i;
            } else if (m_stack.size() == 1) {
                ++i; // before the document's group: a byte-order mark, say
            } else if (c == '\\') {
                i = controlAt(i + 1);
            } else if (c == '\r' || c == '\n') {
                // A bare line end in the source is layout of the file; line breaks of the text
                // come as control words.
                ++i;
            } else {
                // Plain text up to the next brace, control or line end, taken at once.
                const char* d = m_data.constData();
                qsizetype j = i + 1;
                while (j < n && d[j] != '{' && d[j] != '}' && d[j] != '\\' && d[j] != '\r' && d[j] != '\n')
                    ++j;
                plain(i, j);
                i = j;
            }
        }
        flush();
        return m_runs;
    }

private:
    State& state() { return m_stack.back(); }

    // Takes one character given by an escape, or one byte of a colour table. There a ';' ends an
    // entry: "\red255\green0\blue0;" stores 0xFF0000, and a ';' with no colour before it stores 0,
    // which keeps the indexes in step.
    void byte(unsigned char c)
    {
        // A NUL is never text; some writers pad with it.
        if (state().skip || c == 0)
            return;
        if (state().colorTable) {
            if (c == ';') {
                m_colors.push_back(m_color);
                m_color = 0;
            }
            return;
        }
        char ch = char(c);
        text(TextFile::decodeWindows1252(&ch, 1));
    }

    void plain(qsizetype from, qsizetype to)
    {
        for (; from < to && m_skipChars > 0; ++from)
            --m_skipChars;
        if (from == to || state().skip)
            return;
        // Byte by byte, as each ';' must be seen.
        if (state().colorTable) {
            for (; from < to; ++from)
                byte(static_cast<unsigned char>(m_data[from]));
            return;
        }
        QString s = TextFile::decodeWindows1252(m_data.constData() + from, to - from);
        s.remove(QChar(u'\0'));
        text(s);
    }

    void text(const QString& s)
    {
        if (state().skip || state().colorTable)
            return;
        const Format& f = state().format;
        // Pending text must leave with its old format before m_pendingFormat is replaced. Format
        // words alone cause no flush, so "\b\b0" between two pieces of text does not split them.
        if (!m_pending.isEmpty() && !(f == m_pendingFormat))
            flush();
        m_pendingFormat = f;
        m_pending += s;
    }

    void flush()
    {
        if (m_pending.isEmpty())
            return;
        if (!m_runs.isEmpty() && m_runs.last().format == m_pendingFormat)
            m_runs.last().text += m_pending;
        else
            m_runs.append({m_pending, m_pendingFormat});
        m_pending.clear();
    }

    // Reads a control word or symbol starting at i (after the backslash);
    // returns the index after it.
    qsizetype controlAt(qsizetype i)
    {
        const qsizetype n = m_data.size();
        if (i >= n)
            return i;
        char c = m_data[i];
        if (!isLetter(c)) {
            switch (c) {
            case '\'': {
                // Missing or wrong digits give -1, also at the end of the data. Then just the
                // quote is passed and the rest is read as text. A good pair such as \'e9 is 14 *
                // 16 + 9 = 233.
                int hi = i + 1 < n ? hexValue(m_data[i + 1]) : -1;
                int lo = i + 2 < n ? hexValue(m_data[i + 2]) : -1;
                if (hi < 0 || lo < 0)
                    return i + 1;
                // An escaped byte counts as one fallback character, whatever its length in the
                // file.
                if (m_skipChars > 0)
                    --m_skipChars;
                else
                    byte(static_cast<unsigned char>(hi * 16 + lo));
                return i + 3;
            }
            case '*':
                // Marks a destination that a reader may ignore. The flag ends with the group, when
                // its State is popped.
                state().skip = true;
                return i + 1;
            case '~':
                text(QString(QChar(0x00A0)));
                return i + 1;
            case '_':
                text(QString(QChar(0x2011)));
                return i + 1;
            case '-':
                return i + 1;
            case '\r':
            case '\n':
                text(QStringLiteral("\n"));
                return i + 1;
            default: // \\ \{ \} and any other symbol stand for themselves
                if (m_skipChars > 0)
                    --m_skipChars;
                else
                    byte(static_cast<unsigned char>(c));
                return i + 1;
            }
        }
        qsizetype start = i;
        // At most 32 letters are taken as the word; the rest of a longer one is then read as text.
        while (i < n && isLetter(m_data[i]) && i - start < 32)
            ++i;
        const QByteArray word = m_data.mid(start, i - start);
        bool hasParam = false;
        long long param = 0;
        bool negative = false;
        if (i < n && m_data[i] == '-') {
            negative = true;
            ++i;
        }
        int digits = 0;
        while (i < n && m_data[i] >= '0' && m_data[i] <= '9') {
            // Ten digits fit a long long without overflow. Further digits are passed over but not
            // used, so they do not turn into text. 9999999999 is then brought down to 2147483647
            // before the cast to int.
            if (digits < 10)
                param = param * 10 + (m_data[i] - '0');
            ++digits;
            ++i;
        }
        hasParam = digits > 0;
        if (negative)
            param = -param;
        // One space ends a control word and belongs to it; a second space is text.
        if (i < n && m_data[i] == ' ')
            ++i;
        word_(word, hasParam, int(qBound<long long>(-2147483647LL, param, 2147483647LL)));
        return i;
    }

    void word_(const QByteArray& w, bool hasParam, int p)
    {
        State& s = state();
        Format& f = s.format;
        // In a colour table just the three parts count. Each mask clears its own 8 bits and keeps
        // the others, so the parts may come in any order.
        if (s.colorTable) {
            if (w == "red")
                m_color = (m_color & 0x00FFFF) | (uint32_t(qBound(0, p, 255)) << 16);
            else if (w == "green")
                m_color = (m_color & 0xFF00FF) | (uint32_t(qBound(0, p, 255)) << 8);
            else if (w == "blue")
                m_color = (m_color & 0xFFFF00) | uint32_t(qBound(0, p, 255));
            return;
        }
        if (w == "colortbl") {
            s.colorTable = true;
            // A later table replaces the earlier one. Runs keep their colour, since Format holds
            // the value and not the index.
            m_colors.clear();
            return;
        }
        if (isSkippedDestination(w)) {
            s.skip = true;
            return;
        }
        if (s.skip)
            return;
        if (w == "par" || w == "line" || w == "sect" || w == "page" || w == "row") {
            text(QStringLiteral("\n"));
        } else if (w == "tab" || w == "cell") {
            text(QStringLiteral("\t"));
        } else if (w == "b") {
            f.bold = !hasParam || p != 0;
        } else if (w == "i") {
            f.italic = !hasParam || p != 0;
        } else if (w == "ul") {
            f.underline = !hasParam || p != 0;
        } else if (w == "ulnone") {
            f.underline = false;
        } else if (w == "fs") {
            f.halfPoints = qBound(0, p, 3276);
        } else if (w == "cf") {
            // Index 0 and an index beyond the table mean no colour of its own. The table must have
            // been read before the text that uses it.
            if (p > 0 && size_t(p) < m_colors.size()) {
                f.rgb = m_colors[size_t(p)];
                f.hasColor = true;
            } else {
                f.hasColor = false;
            }
        } else if (w == "plain") {
            f = Format();
        } else if (w == "uc") {
            s.ucSkip = qBound(0, p, 10);
        } else if (w == "u") {
            // The number is a signed 16-bit value, so codes from 0x8000 come as negatives: -3913 +
            // 65536 = 61623. A character beyond 16 bits arrives as two such words, one for each
            // half.
            int code = p < 0 ? p + 65536 : p;
            if (code >= 0 && code <= 0xFFFF)
                text(QString(QChar(char16_t(code))));
            m_skipChars = s.ucSkip;
        } else if (w == "emdash") {
            text(QString(QChar(0x2014)));
        } else if (w == "endash") {
            text(QString(QChar(0x2013)));
        } else if (w == "lquote") {
            text(QString(QChar(0x2018)));
        } else if (w == "rquote") {
            text(QString(QChar(0x2019)));
        } else if (w == "ldblquote") {
            text(QString(QChar(0x201C)));
        } else if (w == "rdblquote") {
            text(QString(QChar(0x201D)));
        } else if (w == "bullet") {
            text(QString(QChar(0x2022)));
        }
        // Anything else changes nothing the viewer shows.
    }

    // A reference, so the caller's bytes must live until run() has returned.
    const QByteArray& m_data;
    std::vector<State> m_stack;
    size_t m_overflow = 0;
    int m_skipChars = 0;
    std::vector<uint32_t> m_colors;
    uint32_t m_color = 0;
    QList<Run> m_runs;
    QString m_pending;
    Format m_pendingFormat;
};

} // namespace

namespace {

bool isUtf16(const QByteArray& data)
{
    const TextFile::Encoding e = TextFile::encodingOf(data.left(2));
    return e == TextFile::Encoding::Utf16LE || e == TextFile::Encoding::Utf16BE;
}

} // namespace

// UTF-16 needs 12 bytes: 2 for the byte-order mark and 5 characters of 2 bytes. For 8-bit data, 8
// bytes hold a 3-byte mark and the same 5 characters. Shorter data simply does not match.
bool isRtf(const QByteArray& data)
{
    if (isUtf16(data))
        return TextFile::decode(data.left(12)).startsWith(u"{\\rtf");
    QByteArray head = data.left(8);
    if (head.startsWith("\xEF\xBB\xBF"))
        head = data.mid(3, 5);
    return head.startsWith("{\\rtf");
}

QList<Run> parse(const QByteArray& data)
{
    if (!isUtf16(data))
        return Parser(data).run();
    // Rich text is 8-bit: a character beyond ASCII becomes \uN in a group of its own, so the
    // document's \uc setting does not swallow what follows it.
    const QString text = TextFile::decode(data);
    QByteArray bytes;
    bytes.reserve(text.size());
    for (QChar c : text) {
        if (c.unicode() < 0x80)
            bytes += char(c.unicode());
        else
            bytes += "{\\uc1\\u" + QByteArray::number(qint16(c.unicode())) + "?}";
    }
    return Parser(bytes).run();
}

// Joins the runs as they are; line breaks and tabs are already characters in their text.
QString plainText(const QList<Run>& runs)
{
    QString out;
    for (const Run& r : runs)
        out += r.text;
    return out;
}

} // namespace Rtf
