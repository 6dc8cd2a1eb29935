#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// Tasks run on a few threads in the order they were queued, while one
// consumer takes their results in any order it likes (a tree walk's order):
// waiting for a task, the consumer runs queued ones itself. Threads start only
// once enough tasks wait, so small jobs stay on the consumer's thread. Tasks
// keep their place in memory until the queue is destroyed.
template <typename Task>
class OrderedTaskQueue final {
public:
    // With a `window`, threads run no task more than that many places after
    // the last one the consumer waited for, which bounds what waits in memory.
    explicit OrderedTaskQueue(std::function<void(Task &)> run, unsigned maxThreads = 4, size_t window = 0)
        : m_run(std::move(run))
        , m_maxHelpers(std::min(maxThreads, std::max(1u, std::thread::hardware_concurrency())) - 1)
        , m_window(window)
    {
    }
    OrderedTaskQueue(const OrderedTaskQueue &) = delete;
    OrderedTaskQueue &operator=(const OrderedTaskQueue &) = delete;
    ~OrderedTaskQueue() { stop(); }

    // From any thread, running tasks included; answers the task's index.
    size_t push(Task task)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_tasks.push_back(Slot{std::move(task), false});
        const size_t waiting = m_tasks.size() - m_claimed;
        if (!m_stopping && waiting >= kTasksPerThread * (m_helpers.size() + 1) && m_helpers.size() < m_maxHelpers)
            m_helpers.emplace_back([this] { helperLoop(); });
        m_queued.notify_one();
        return m_tasks.size() - 1;
    }

    [[nodiscard]] size_t size() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_tasks.size();
    }

    // The task once it has run; runs queued tasks meanwhile. Only the consumer
    // calls this, and only for a queued index.
    Task &wait(size_t index)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (index > m_waitedFor) {
            m_waitedFor = index;
            if (m_window > 0)
                m_queued.notify_all();
        }
        while (!m_tasks[index].done) {
            if (!runOne(lock))
                m_finished.wait(lock);
        }
        return m_tasks[index].task;
    }

    // No task starts after this; running ones end first.
    void stop()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopping = true;
            m_stopRequested = true;
        }
        m_queued.notify_all();
        for (std::thread &thread : m_helpers)
            thread.join();
        m_helpers.clear();
    }

    // For running tasks: true once stop() was called, so they may end early.
    [[nodiscard]] bool stopping() const { return m_stopRequested.load(std::memory_order_relaxed); }

private:
    static constexpr size_t kTasksPerThread = 4;

    struct Slot {
        Task task;
        bool done = false;
    };

    bool runOne(std::unique_lock<std::mutex> &lock)
    {
        if (m_stopping || m_claimed >= m_tasks.size() || (m_window > 0 && m_claimed > m_waitedFor + m_window))
            return false;
        Slot &slot = m_tasks[m_claimed++];
        lock.unlock();
        m_run(slot.task);
        lock.lock();
        slot.done = true;
        m_finished.notify_all();
        return true;
    }

    void helperLoop()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!m_stopping) {
            if (!runOne(lock))
                m_queued.wait(lock);
        }
    }

    const std::function<void(Task &)> m_run;
    const unsigned m_maxHelpers;
    const size_t m_window;
    mutable std::mutex m_mutex;
    std::condition_variable m_queued;
    std::condition_variable m_finished;
    std::deque<Slot> m_tasks;
    size_t m_claimed = 0;
    size_t m_waitedFor = 0;
    bool m_stopping = false;
    std::atomic<bool> m_stopRequested{false};
    std::vector<std::thread> m_helpers;
};
