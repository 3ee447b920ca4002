#pragma once

#include <QString>

// A failure reported by a step of a patch job, with the routine it ended.
struct StepError
{
    QString routine; // "CopyReleaseFiles", "RunReleaseScripts", "EzInsertFile", "UpdateTerminalFiles"
    qint32 number = 0;
    QString message;
};
