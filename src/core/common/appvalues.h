#pragma once

#include <QString>

#include <cstdint>

// The application-wide values every window shares.
struct ErrorReport
{
    int32_t code = 0;
    QString message;
    QString window;
    QString routine;
    bool pending = false;

    void clear() { *this = ErrorReport(); }
};

struct AppValues
{
    enum Answer
    {
        Yes = 6,
        No = 7
    };

    QString appFolder; // folder of the running program, no trailing separator
    QString runMode;   // "S" for Update Server, empty for Update Terminal
    int messageBoxAnswer = 0;
    ErrorReport errorReport;
    QString chosenFolder; // result of the directory lookup
};

AppValues& app();

// A name written "\Name": application folder + "/" + Name.
QString appPath(const QString& name);

// "\PatchSetup.ini": the FTP settings and the release settings of the store.
QString patchSetupPath();
