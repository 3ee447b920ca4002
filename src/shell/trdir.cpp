/*
 * A dialog for picking a folder, built from a drive box and a folder list. A drive change moves
 * the folder list, and the result goes to app().chosenFolder rather than being returned:
 * Command2_Click() fills it before accept(), and reject() empties it.
 */
#include "shell/trdir.h"

#include "shell/appvalues.h"
#include "shell/drivelist.h"
#include "shell/folderlist.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

TRDIR::TRDIR(QWidget* parent)
    : QDialog(parent)
    , Drive1(new DriveList)
    , Dir1(new FolderList)
    , Command2(new QPushButton(QStringLiteral("&Select")))
    , Command1(new QPushButton(QStringLiteral("&Close")))
{
    setObjectName(QStringLiteral("TRDIR"));
    setWindowTitle(QStringLiteral("Directory Lookup"));
    Drive1->setObjectName(QStringLiteral("Drive1"));
    Dir1->setObjectName(QStringLiteral("Dir1"));
    Command2->setObjectName(QStringLiteral("Command2"));
    Command1->setObjectName(QStringLiteral("Command1"));
    // The folder list opens an entry on Enter and QDialog also sees that key; without auto-default
    // buttons it presses none of them.
    Command2->setAutoDefault(false);
    Command1->setAutoDefault(false);
    resize(420, 360);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(Command2);
    buttons->addWidget(Command1);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(Drive1);
    layout->addWidget(Dir1, 1);
    layout->addLayout(buttons);

    // Each call continues from the widget the previous one ended with, so the sequence of the
    // calls matters: Dir1, Drive1, Command1, Command2.
    setTabOrder(Dir1, Drive1);
    setTabOrder(Drive1, Command1);
    setTabOrder(Command1, Command2);

    connect(Drive1, &DriveList::driveChanged, this, &TRDIR::Drive1_Change);
    connect(Command2, &QPushButton::clicked, this, &TRDIR::Command2_Click);
    connect(Command1, &QPushButton::clicked, this, &TRDIR::Command1_Click);
    Form_Load();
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
        // setDrive() would emit driveChanged and run this slot again, so the signal is held back
        // while the box returns to the volume of the folder still open.
        const QSignalBlocker block(Drive1);
        Drive1->setDrive(Dir1->path());
    }
}

void TRDIR::Command2_Click()
{
    // A highlighted entry wins over the open folder.
    const QString highlighted = Dir1->highlightedPath();
    app().chosenFolder = highlighted.isEmpty() ? Dir1->path() : highlighted;
    accept();
}

void TRDIR::Command1_Click()
{
    // Runs the override below, which also clears the chosen folder.
    reject();
}

void TRDIR::reject()
{
    // Close button, close box and Escape all deliver nothing.
    app().chosenFolder.clear();
    QDialog::reject();
}
