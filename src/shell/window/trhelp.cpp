/*
 * Shows the Readme.txt of the application folder in a read-only view. The file is loaded during
 * construction, so a missing or unreadable one is reported in a message box first and the view
 * stays empty. The content, not the file name, decides the path: rich text is parsed into runs
 * that showRichText() inserts one by one, and other data is decoded as plain text.
 */
#include "shell/window/trhelp.h"

#include "core/common/appvalues.h"
#include "core/common/rtfreader.h"
#include "platform/fileops.h"
#include "platform/textfile.h"
#include "shell/window/form.h"
#include "shell/window/prompt.h"

#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QPushButton>
#include <QTextCursor>
#include <QTextEdit>
#include <QVBoxLayout>

using Form::named;

namespace {

void showRichText(QTextEdit* edit, const QList<Rtf::Run>& runs)
{
    edit->clear();
    QTextCursor cursor(edit->document());
    // Each run starts from a copy of this format, so bold or a colour set for one run does not
    // carry over to the next.
    const QTextCharFormat base = cursor.charFormat();
    for (const Rtf::Run& run : runs) {
        QTextCharFormat f = base;
        f.setFontWeight(run.format.bold ? QFont::Bold : QFont::Normal);
        f.setFontItalic(run.format.italic);
        f.setFontUnderline(run.format.underline);
        // Sizes count half points: 21 gives 10.5 points. A run with 0 keeps the size of the view's
        // own font.
        if (run.format.halfPoints > 0)
            f.setFontPointSize(run.format.halfPoints / 2.0);
        if (run.format.hasColor)
            f.setForeground(QColor(QRgb(run.format.rgb)));
        cursor.insertText(run.text, f);
    }
    edit->moveCursor(QTextCursor::Start);
}

} // namespace

TRHELP::TRHELP(QWidget* parent) : QDialog(parent)
{
    createControls();
    placeControls();
    connect(Command1, &QPushButton::clicked, this, &TRHELP::Command1_Click);
    Form_Load();
}

void TRHELP::createControls()
{
    named(this, "TRHELP");
    setWindowTitle(QString());
    RTF = named(new QTextEdit(this), "RTF");
    RTF->setReadOnly(true);
    RTF->setAcceptRichText(true);
    QFont courier(QStringLiteral("Courier"));
    // Where Courier is not installed, the hint makes Qt look for another typewriter font.
    courier.setStyleHint(QFont::TypeWriter);
    RTF->setFont(courier);
    RTF->setLineWrapMode(QTextEdit::WidgetWidth);
    Command1 = named(new QPushButton(QStringLiteral("&Exit"), this), "Command1");
}

void TRHELP::placeControls()
{
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(Command1);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(RTF, 1);
    layout->addLayout(buttons);
    resize(640, 480);
}

void TRHELP::Form_Load()
{
    const QString path = FileOps::resolve(app().appFolder, QStringLiteral("Readme.txt"));
    // isFile() is also false for a folder of that name, which is then reported as not found.
    if (!QFileInfo(path).isFile()) {
        Prompt::message(this, QStringLiteral("No Readme.txt Found !!!"), QStringLiteral("Message"),
                        Prompt::Icon::Critical);
        return;
    }
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        Prompt::message(this, QStringLiteral("Readme.txt cannot be read: %1").arg(f.errorString()),
                        QStringLiteral("Message"), Prompt::Icon::Critical);
        return;
    }
    const QByteArray data = f.readAll();
    if (Rtf::isRtf(data))
        showRichText(RTF, Rtf::parse(data));
    else
        RTF->setPlainText(TextFile::decode(data));
}

void TRHELP::Command1_Click()
{
    accept();
}
