#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

// One run of a program the tests call, with what it printed.
struct ToolRun
{
    int code = -1; // -1: it did not start, crashed or ran past the limit
    QString out;
    QString err;
};

inline ToolRun runTool(const QString& program, const QStringList& args, const QString& folder = {})
{
    QProcess p;
    if (!folder.isEmpty())
        p.setWorkingDirectory(folder);
    p.start(program, args);
    ToolRun r;
    if (!p.waitForFinished(60000))
        return r;
    r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

// The signing tool built beside the program.
inline ToolRun patchsign(const QStringList& args)
{
    return runTool(QStringLiteral(PU_BIN_DIR "/patchsign"), args);
}
