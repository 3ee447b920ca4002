#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>

// A small reader for rich text: paragraphs, tabs, bold, italic, underline,
// font size, colour, \'hh and \uN. Groups that hold no text (font and colour
// tables, style sheets, document info, pictures, \* destinations) are
// skipped. Works without recursion, so deep nesting or a truncated file
// cannot exhaust the stack; what can be read is kept.
namespace Rtf {

struct Format
{
    bool bold = false;
    bool italic = false;
    bool underline = false;
    int halfPoints = 0; // 0: the viewer's own size
    uint32_t rgb = 0;   // 0xRRGGBB
    bool hasColor = false;

    bool operator==(const Format&) const = default;
};

struct Run
{
    QString text; // paragraph ends are "\n"
    Format format;
};

// Whether the bytes start with the rich-text signature "{\rtf".
bool isRtf(const QByteArray& data);

// The text runs of the document; adjacent runs of one format are merged.
QList<Run> parse(const QByteArray& data);

// The document's text without formatting.
QString plainText(const QList<Run>& runs);

} // namespace Rtf
