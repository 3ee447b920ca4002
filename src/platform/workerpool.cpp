#include "platform/workerpool.h"

#include <algorithm>
#include <system_error>

WorkerThreads::WorkerThreads(unsigned maxThreads, size_t queueLimit)
    : m_max(maxThreads), m_queueLimit(std::max<size_t>(queueLimit, 1)), m_inline(maxThreads == 0)
{
}

WorkerThreads::~WorkerThreads()
{
    {
        std::lock_guard lock(m_mutex);
        m_quit = true;
    }
    m_work.notify_all();
    for (std::thread& t : m_threads)
        t.join();
}

void WorkerThreads::submit(Job job, const std::function<void()>& whileWaiting)
{
    std::unique_lock lock(m_mutex);
    if (m_inline) {
        lock.unlock();
        job(0);
        return;
    }
    if (m_queue.size() >= m_queueLimit) {
        // Back once half the queue has gone, not after every job: far fewer
        // wake-ups of this thread while the workers are the slower side.
        auto roomy = [this] { return m_queue.size() <= m_queueLimit / 2; };
        m_submitterWaits = true;
        if (!whileWaiting) {
            m_space.wait(lock, roomy);
        } else {
            while (!m_space.wait_for(lock, kWaitSlice, roomy)) {
                lock.unlock();
                whileWaiting();
                lock.lock();
            }
        }
        m_submitterWaits = false;
    }
    m_queue.push_back(std::move(job));
    if (m_threads.size() < m_max && m_queue.size() > m_idle) {
        try {
            m_threads.emplace_back([this, worker = unsigned(m_threads.size())] { work(worker); });
        } catch (const std::system_error&) {
            if (m_threads.empty()) {
                // Not even one thread: the work is done here, one job after another.
                m_inline = true;
                Job here = std::move(m_queue.back());
                m_queue.pop_back();
                lock.unlock();
                here(0);
                return;
            }
        }
    }
    lock.unlock();
    m_work.notify_one();
}

void WorkerThreads::work(unsigned worker)
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        ++m_idle;
        m_work.wait(lock, [this] { return m_quit || !m_queue.empty(); });
        --m_idle;
        if (m_queue.empty())
            break;
        Job job = std::move(m_queue.front());
        m_queue.pop_front();
        const bool roomMade = m_submitterWaits && m_queue.size() <= m_queueLimit / 2;
        lock.unlock();
        if (roomMade)
            m_space.notify_one();
        job(worker);
        job = nullptr; // what it holds goes before the lock is taken again
        lock.lock();
    }
}
