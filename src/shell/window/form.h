#pragma once

#include <QLineEdit>
#include <QRect>
#include <QSize>
#include <QString>
#include <QWidget>

// The pieces every window is built from: a control named as the form names it,
// and places given in twips (15 to the pixel), checked when the window compiles.
namespace Form {

constexpr int kTwipsPerPixel = 15;

// Pixels of a length in twips; a length that is not a whole pixel does not compile.
consteval int twips(int value)
{
    if (value % kTwipsPerPixel != 0)
        throw "a twips length that is not a whole pixel";
    return value / kTwipsPerPixel;
}

// A place in twips; only constant values are accepted, so each is checked as it compiles.
struct Twips
{
    consteval Twips(int left, int top, int width, int height)
        : rect(twips(left), twips(top), twips(width), twips(height))
    {
    }
    QRect rect;
};

struct TwipsSize
{
    consteval TwipsSize(int width, int height) : size(twips(width), twips(height)) {}
    QSize size;
};

// The control with the form's name as its objectName, so tests find it.
template <typename T> T* named(T* widget, const char* name)
{
    widget->setObjectName(QString::fromLatin1(name));
    return widget;
}

// A member of a control array: the array's name followed by the index ("TxtField2").
template <typename T> T* named(T* widget, const char* name, int index)
{
    widget->setObjectName(QString::fromLatin1(name) + QString::number(index));
    return widget;
}

inline void place(QWidget* widget, Twips where)
{
    widget->setGeometry(where.rect);
}

// Named and placed in one step.
template <typename T> T* place(T* widget, const char* name, Twips where)
{
    named(widget, name);
    widget->setGeometry(where.rect);
    return widget;
}

// A password field: what is typed shows as "*", the same in every window.
inline void maskPassword(QLineEdit* field)
{
    field->setEchoMode(QLineEdit::Password);
    field->setStyleSheet(QStringLiteral("lineedit-password-character: 42;"));
}

} // namespace Form
