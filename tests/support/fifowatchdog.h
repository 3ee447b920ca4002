#pragma once

#include <QFile>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

// Runs work on a thread of its own and says whether it ended within limit. When it
// has not, a writer comes and goes on each FIFO until it ends, so a reader stuck in
// open() or read() is set free: a test of a hang fails instead of hanging itself.
// An exception from work is passed on.
inline bool finishesWithin(std::chrono::milliseconds limit, const QStringList& fifos,
                           const std::function<void()>& work)
{
    std::future<void> done = std::async(std::launch::async, work);
    const bool inTime = done.wait_for(limit) == std::future_status::ready;
    while (done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        std::vector<int> fds;
        for (const QString& fifo : fifos) {
            const int fd = ::open(QFile::encodeName(fifo).constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0)
                fds.push_back(fd);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        for (int fd : fds)
            ::close(fd);
    }
    done.get();
    return inTime;
}
