/*
 * Lets the operator pick a folder from a drive box and a folder list, and hands it over in
 * app().chosenFolder rather than as a return value. The constructor creates the controls, lays
 * them out and connects the signals before Form_Load() fills the list. Select stores its choice
 * and accepts; Close goes through reject(), which empties the value first.
 */
#include "shell/window/trdir.h"

#include "core/common/appvalues.h"
#include "shell/window/drivelist.h"
#include "shell/window/folderlist.h"
#include "shell/window/form.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

using Form::named;

TRDIR::TRDIR(QWidget* parent) : QDialog(parent)
{
    createControls();
    placeControls();
    connect(Drive1, &DriveList::driveChanged, this, &TRDIR::Drive1_Change);
    connect(Command2, &QPushButton::clicked, this, &TRDIR::Command2_Click);
    connect(Command1, &QPushButton::clicked, this, &TRDIR::Command1_Click);
    Form_Load();
}

void TRDIR::createControls()
{
    named(this, "TRDIR");
    setWindowTitle(QStringLiteral("Directory Lookup"));
    Drive1 = named(new DriveList(this), "Drive1");
    Dir1 = named(new FolderList(this), "Dir1");
    Command2 = named(new QPushButton(QStringLiteral("&Select"), this), "Command2");
    Command1 = named(new QPushButton(QStringLiteral("&Close"), this), "Command1");
    // Buttons in a dialog are auto-default unless told otherwise; with this off, Enter in the
    // folder list does not press one and close the window.
    Command2->setAutoDefault(false);
    Command1->setAutoDefault(false);
}

void TRDIR::placeControls()
{
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(Command2);
    buttons->addWidget(Command1);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(Drive1);
    layout->addWidget(Dir1, 1);
    layout->addLayout(buttons);
    resize(420, 360);

    setTabOrder(Dir1, Drive1);
    setTabOrder(Drive1, Command1);
    setTabOrder(Command1, Command2);
}

void TRDIR::Form_Load()
{
    Dir1->setPath(app().appFolder);
    Dir1->setFocus();
}

void TRDIR::Drive1_Change()
{
    // A drive that cannot be read keeps the list where it was.
    if (!Dir1->setPath(Drive1->currentFolder())) {
        // Blocked, because setDrive() could otherwise raise driveChanged and enter this slot
        // again.
        const QSignalBlocker block(Drive1);
        Drive1->setDrive(Dir1->path());
    }
}

void TRDIR::Command2_Click()
{
    // A highlighted folder wins; with none highlighted, the folder the list stands in is taken.
    const QString highlighted = Dir1->highlightedPath();
    app().chosenFolder = highlighted.isEmpty() ? Dir1->path() : highlighted;
    accept();
}

void TRDIR::Command1_Click()
{
    reject();
}

void TRDIR::reject()
{
    // Close button, close box and Escape all deliver nothing.
    app().chosenFolder.clear();
    QDialog::reject();
}
