#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

// A fixed number of threads running queued jobs in the order they were queued.
// Threads start as work arrives. With no threads (a limit of 0, or none could be
// started) each job runs inside submit(), on the calling thread.
class WorkerThreads
{
public:
    // worker: the number of the thread that runs the job, from 0 to maxThreads - 1
    // (0 for a job run by the caller), so a job can keep state per thread.
    using Job = std::function<void(unsigned worker)>;

    WorkerThreads(unsigned maxThreads, size_t queueLimit);
    // Lets every queued job run, then ends the threads.
    ~WorkerThreads();
    WorkerThreads(const WorkerThreads&) = delete;
    WorkerThreads& operator=(const WorkerThreads&) = delete;

    // Queues job. When queueLimit jobs wait for a thread, it first waits until
    // half of them have started, calling whileWaiting (when given) every few
    // milliseconds meanwhile. One more thread starts while more jobs wait than
    // idle threads could take. A job must not throw.
    void submit(Job job, const std::function<void()>& whileWaiting = {});

    // How long a wait lasts before the caller gets control back.
    static constexpr std::chrono::milliseconds kWaitSlice{10};

    // Upper bound of the worker numbers, at least 1.
    unsigned workerCount() const { return m_max > 0 ? m_max : 1; }

private:
    void work(unsigned worker);

    const unsigned m_max;
    const size_t m_queueLimit;
    std::mutex m_mutex;
    std::condition_variable m_work, m_space;
    std::deque<Job> m_queue;
    std::vector<std::thread> m_threads;
    size_t m_idle = 0;
    bool m_quit = false;
    bool m_submitterWaits = false;
    bool m_inline = false; // no thread could be started: every job runs in submit()
};

// WorkerThreads whose jobs may each leave a report, handed back on the calling
// thread in the order the jobs were queued: a report comes out only once every
// job queued before it has finished.
template <class Report> class WorkerPool
{
public:
    // Returns a report, or nothing when the job has nothing to tell.
    using Job = std::function<std::optional<Report>(unsigned worker)>;

    explicit WorkerPool(unsigned maxThreads, size_t queueLimit = 256) : m_threads(maxThreads, queueLimit) {}

    void submit(Job job, const std::function<void()>& whileWaiting = {})
    {
        size_t number;
        {
            std::lock_guard lock(m_mutex);
            number = m_queued++;
        }
        m_threads.submit(
            [this, number, job = std::move(job)](unsigned worker) { finished(number, job(worker)); },
            whileWaiting);
    }

    // The reports that are ready, without waiting.
    std::vector<Report> takeReady()
    {
        std::lock_guard lock(m_mutex);
        return takeLocked();
    }

    // Waits until one more job has finished in order (unless all have), at
    // most a wait slice, then returns the reports that are ready.
    std::vector<Report> takeNext()
    {
        std::unique_lock lock(m_mutex);
        ++m_takers;
        m_finished.wait_for(lock, WorkerThreads::kWaitSlice,
                            [this] { return m_inOrder > m_taken || m_inOrder == m_queued; });
        --m_takers;
        return takeLocked();
    }

    // Waits until every job queued so far has finished; returns their reports.
    std::vector<Report> takeAll()
    {
        std::unique_lock lock(m_mutex);
        ++m_takers;
        m_finished.wait(lock, [this] { return m_inOrder == m_queued; });
        --m_takers;
        return takeLocked();
    }

    // Jobs queued whose reports have not been taken yet.
    size_t outstanding()
    {
        std::lock_guard lock(m_mutex);
        return m_queued - m_taken;
    }

    unsigned workerCount() const { return m_threads.workerCount(); }

private:
    void finished(size_t number, std::optional<Report> report)
    {
        std::lock_guard lock(m_mutex);
        if (report)
            m_reports.emplace(number, std::move(*report));
        if (number != m_inOrder) {
            m_early.insert(number);
            return;
        }
        ++m_inOrder;
        for (auto it = m_early.begin(); it != m_early.end() && *it == m_inOrder; it = m_early.erase(it))
            ++m_inOrder;
        if (m_takers > 0)
            m_finished.notify_all();
    }

    std::vector<Report> takeLocked()
    {
        std::vector<Report> out;
        auto end = m_reports.lower_bound(m_inOrder);
        for (auto it = m_reports.begin(); it != end; ++it)
            out.push_back(std::move(it->second));
        m_reports.erase(m_reports.begin(), end);
        m_taken = m_inOrder;
        return out;
    }

    std::mutex m_mutex;
    std::condition_variable m_finished;
    std::map<size_t, Report> m_reports; // by job number, until taken
    std::set<size_t> m_early;           // jobs finished before an earlier one
    size_t m_queued = 0;
    size_t m_inOrder = 0; // every job numbered below has finished
    size_t m_taken = 0;
    int m_takers = 0; // callers waiting in takeNext or takeAll
    // Last, so that its threads end before the members their jobs use.
    WorkerThreads m_threads;
};
