#pragma once

// Shared bits of the benchmark drivers that open the product's windows.
#include "core/common/appvalues.h"
#include "shell/window/prompt.h"
#include "shell/window/trerr.h"

#include <QApplication>
#include <QElapsedTimer>

#include <cstdio>
#include <ctime>

namespace BenchDriver {

// Wall and CPU time of one routine, printed as "routine WALL CPU" (seconds) so
// bench/run can tell the routine's own cost from the start of the process.
class RoutineClock
{
public:
    RoutineClock()
    {
        m_wall.start();
        m_cpu = cpuSeconds();
    }
    void print() const
    {
        std::printf("routine %.6f %.6f\n", double(m_wall.nsecsElapsed()) / 1e9, cpuSeconds() - m_cpu);
    }

private:
    static double cpuSeconds()
    {
        timespec t;
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
    }
    QElapsedTimer m_wall;
    double m_cpu = 0;
};

// Message boxes answered from the queue, error windows recorded instead of shown.
inline void answerPromptsInAdvance()
{
    Prompt::setTesting(true);
}

// Everything the routine showed, one line each; 0 when it showed nothing
// beyond what is expected, 1 otherwise.
inline int reportShown(const QStringList& expected = {})
{
    int status = 0;
    for (const ReportedError& e : reportedErrors()) {
        std::fprintf(stderr, "error window: %s %s: %d %s\n", qPrintable(e.window), qPrintable(e.routine),
                     e.code, qPrintable(e.message));
        status = 1;
    }
    for (const QString& text : Prompt::shownTexts()) {
        if (!expected.contains(text)) {
            std::fprintf(stderr, "message: %s\n", qPrintable(text));
            status = 1;
        }
    }
    return status;
}

} // namespace BenchDriver
