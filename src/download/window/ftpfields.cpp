/*
 * Builds four captioned text fields from one table and moves their texts to and from an
 * FtpSettings value. The indices 2 to 5 tie the parts together: field 2 takes row 0 of the table
 * and row 0 of the grid. Texts pass through unchanged in both directions.
 */
#include "download/window/ftpfields.h"

#include "download/ftpsettings.h"
#include "shell/window/form.h"

#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>

using Form::named;

namespace {

struct Field
{
    const char* caption;
    int maxLength;
};
// TxtField 2 to 5.
constexpr Field kFields[] = {{"Host Name", 100}, {"Remote Folder", 100}, {"User Name", 50}, {"Password", 50}};

} // namespace

FtpFields::FtpFields(QWidget* parent) : QFrame(parent)
{
    createControls();
    placeControls();
}

void FtpFields::createControls()
{
    setFrameShape(QFrame::StyledPanel);
    for (int i = 2; i <= 5; ++i) {
        const Field& f = kFields[i - 2];
        caption[i] = named(new QLabel(QString::fromLatin1(f.caption), this), "Label", i);
        TxtField[i] = named(new QLineEdit(this), "TxtField", i);
        // The number travels with the widget, so an event filter can tell from the object alone
        // which field it was given.
        TxtField[i]->setProperty("Index", i);
        TxtField[i]->setMaxLength(f.maxLength);
    }
    Form::maskPassword(TxtField[5]);
}

void FtpFields::placeControls()
{
    auto* grid = new QGridLayout(this);
    for (int i = 2; i <= 5; ++i) {
        grid->addWidget(caption[i], i - 2, 0);
        grid->addWidget(TxtField[i], i - 2, 1);
    }
    grid->setColumnStretch(1, 1);
}

void FtpFields::fill(const FtpSettings& s)
{
    TxtField[2]->setText(s.hostName);
    TxtField[3]->setText(s.remoteFolder);
    TxtField[4]->setText(s.userName);
    TxtField[5]->setText(s.password);
}

FtpSettings FtpFields::values() const
{
    // Filled by position, so the order must match the leading members of FtpSettings.
    return {TxtField[2]->text(), TxtField[3]->text(), TxtField[4]->text(), TxtField[5]->text()};
}
