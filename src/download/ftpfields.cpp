/*
 * Builds the four FTP login fields as a captioned grid and moves their texts from and to an
 * FtpSettings. Nothing is stored or checked here.
 */
#include "download/ftpfields.h"

#include "download/ftpsettings.h"

#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>

FtpFields::FtpFields(QWidget* parent)
    : QFrame(parent)
{
    setFrameShape(QFrame::StyledPanel);
    struct Field
    {
        const char* caption;
        int maxLength;
    };
    const Field fields[] = {{"Host Name", 100}, {"Remote Folder", 100}, {"User Name", 50}, {"Password", 50}};
    auto* grid = new QGridLayout(this);
    // Field i takes table entry and grid row i - 2, so "Host Name" is field 2 in row 0. Adding the
    // widgets to the frame's layout makes the frame their owner.
    for (int i = 2; i <= 5; ++i) {
        const Field& f = fields[i - 2];
        caption[i] = new QLabel(QString::fromLatin1(f.caption));
        caption[i]->setObjectName(QStringLiteral("Label%1").arg(i));
        TxtField[i] = new QLineEdit;
        TxtField[i]->setObjectName(QStringLiteral("TxtField%1").arg(i));
        TxtField[i]->setProperty("Index", i);
        TxtField[i]->setMaxLength(f.maxLength);
        grid->addWidget(caption[i], i - 2, 0);
        grid->addWidget(TxtField[i], i - 2, 1);
    }
    TxtField[5]->setEchoMode(QLineEdit::Password);
    grid->setColumnStretch(1, 1);
}

void FtpFields::fill(const FtpSettings& s)
{
    // A text beyond a field's maximum length is cut when set, and values() then returns the cut
    // text.
    TxtField[2]->setText(s.hostName);
    TxtField[3]->setText(s.remoteFolder);
    TxtField[4]->setText(s.userName);
    TxtField[5]->setText(s.password);
}

FtpSettings FtpFields::values() const
{
    // Fills the first four members by position; the time limits keep their defaults.
    return {TxtField[2]->text(), TxtField[3]->text(), TxtField[4]->text(), TxtField[5]->text()};
}
