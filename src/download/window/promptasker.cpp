/*
 * Puts a question to the operator from whichever thread asks and waits for the reply. On the
 * window's thread the box is shown directly; from another thread it is queued to the window, and
 * the asker sleeps until the box is done or cancel() is called. Flags and answers live in shared
 * objects that the queued call also holds, so a box that ends late still writes to live memory.
 */
#include "download/window/promptasker.h"

#include "shell/window/prompt.h"

#include <QApplication>
#include <QThread>

#include <condition_variable>
#include <mutex>

// What the asking thread and the window's thread share: outlives either side.
struct PromptAsker::Channel
{
    // Guards cancelled as well as the done and shown flags of each waiting call.
    std::mutex mutex;
    std::condition_variable answered;
    // Set once and never cleared, so an asker cannot be used again after cancel().
    bool cancelled = false;
};

PromptAsker::PromptAsker(QWidget* parent) : m_parent(parent), m_channel(std::make_shared<Channel>()) {}

PromptAsker::~PromptAsker()
{
    // Wakes a waiting thread but does not wait for it to leave; that thread goes on with its own
    // reference to the channel.
    cancel();
}

void PromptAsker::cancel()
{
    const std::lock_guard lock(m_channel->mutex);
    m_channel->cancelled = true;
    m_channel->answered.notify_all();
}

bool PromptAsker::showAndWait(std::function<void()> show)
{
    QObject* window = m_parent ? static_cast<QObject*>(m_parent.data()) : QCoreApplication::instance();
    // On the window's own thread, queueing the call and then waiting would never end, as the wait
    // blocks the thread that has to run it.
    if (!window || QThread::currentThread() == window->thread()) {
        {
            // The lock ends before show(): the box handles events, and a cancel() from one of them
            // would lock the same mutex again.
            const std::lock_guard lock(m_channel->mutex);
            if (m_channel->cancelled)
                return false;
        }
        show();
        return true;
    }
    const std::shared_ptr<Channel> channel = m_channel;
    auto done = std::make_shared<bool>(false);
    auto shown = std::make_shared<bool>(false);
    // Not a blocking queued call: a window that goes away meanwhile drops the
    // call, and cancel() must still be able to end the wait.
    QMetaObject::invokeMethod(
        window,
        [channel, done, shown, show = std::move(show)] {
            {
                const std::lock_guard lock(channel->mutex);
                if (channel->cancelled)
                    return;
            }
            // Called without the lock, so cancel() can get through while the box is open.
            show();
            const std::lock_guard lock(channel->mutex);
            *shown = true;
            *done = true;
            channel->answered.notify_all();
        },
        Qt::QueuedConnection);
    std::unique_lock lock(channel->mutex);
    // The condition is tested before the first sleep, so a box that has already finished is not
    // missed, and a chance wake-up only tests it again.
    channel->answered.wait(lock, [&] { return *done || channel->cancelled; });
    return *shown;
}

ExtractAsker::Answer PromptAsker::askReplace(const QString& name)
{
    // No stands when the box is never shown, so a cancelled question does not lead to an
    // overwrite.
    auto answer = std::make_shared<int>(Prompt::No);
    // Turns null when the window is deleted, and the box then goes in front of the active window.
    QPointer<QWidget> parent = m_parent;
    showAndWait([answer, parent, name] {
        *answer = Prompt::message(parent ? parent.data() : QApplication::activeWindow(),
                                  QStringLiteral("Overwrite ") + name + u'?',
                                  QStringLiteral("VBUnZip32 - File Already Exists!"),
                                  Prompt::Icon::Exclamation, Prompt::Buttons::YesNoCancel);
    });
    if (*answer == Prompt::Yes)
        return Answer::Yes;
    if (*answer == Prompt::Cancel)
        return Answer::Cancel;
    return Answer::No;
}

QString PromptAsker::askPassword()
{
    auto answer = std::make_shared<QString>();
    QPointer<QWidget> parent = m_parent;
    showAndWait([answer, parent] {
        *answer = Prompt::input(parent ? parent.data() : QApplication::activeWindow(),
                                QStringLiteral("Please Enter The Password!"),
                                QStringLiteral("Patch Release Update"), QString(), true);
    });
    QString typed = *answer;
    answer->fill(u'\0');
    return typed;
}
