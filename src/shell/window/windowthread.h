#pragma once

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include <functional>
#include <type_traits>

// A job run off the window's thread: the window keeps painting and answering
// while the job works, and each call the job makes to the window (a line, a
// question, a box) is brought back onto the window's thread.
namespace WindowThread {

// Runs work on a thread of its own and returns once it has ended, the window's
// events handled meanwhile. What work throws is thrown here.
void run(const std::function<void()>& work);

// Whether the caller is on the window's thread.
inline bool onWindowThread()
{
    return QThread::currentThread() == QCoreApplication::instance()->thread();
}

// f run on the window's thread, its result returned; at once when the caller is on it already.
template <class F> auto call(F f) -> decltype(f())
{
    using Result = decltype(f());
    if (onWindowThread())
        return f();
    if constexpr (std::is_void_v<Result>) {
        QMetaObject::invokeMethod(QCoreApplication::instance(), f, Qt::BlockingQueuedConnection);
    } else {
        Result result{};
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [&] { result = f(); }, Qt::BlockingQueuedConnection);
        return result;
    }
}

} // namespace WindowThread
