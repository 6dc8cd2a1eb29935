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
// consumer takes their results in any order it likes (a tree walk's order).
// Waiting for a task no thread has taken, the consumer runs that one itself,
// so a deep folder is reached without first reading all queued before it;
// waiting for one a thread runs, it runs other queued ones meanwhile. Threads
// start only once enough tasks wait, so small jobs stay on the consumer's
// thread. Tasks keep their place in memory until the queue is destroyed.
template <typename Task>
class OrderedTaskQueue final {
public:
    // With a `window`, threads start a task only while fewer than that many
    // have been taken ahead of the consumer (run, not yet waited for), which
    // bounds what is read ahead and waits in memory, whatever order it takes.
    // With a `wakeBatch` above one, a push wakes a sleeping thread only once
    // that many tasks wait untaken: tasks queued one by one as fast as a
    // thread runs them would otherwise cost a wake-up and a sleep each. What
    // no thread takes, the consumer runs when it waits.
    explicit OrderedTaskQueue(std::function<void(Task &)> run, unsigned maxThreads = 4, size_t window = 0,
                              size_t wakeBatch = 1)
        : m_run(std::move(run))
        , m_maxHelpers(std::min(maxThreads, std::max(1u, std::thread::hardware_concurrency())) - 1)
        , m_window(window)
        , m_wakeBatch(std::max<size_t>(1, wakeBatch))
    {
    }
    OrderedTaskQueue(const OrderedTaskQueue &) = delete;
    OrderedTaskQueue &operator=(const OrderedTaskQueue &) = delete;

    // No task starts after this; running ones end first.
    ~OrderedTaskQueue()
    {
        {
            // Set under the lock, so no thread misses it between its check and its wait.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopping.store(true, std::memory_order_relaxed);
        }
        m_queued.notify_all();
        for (std::thread &thread : m_helpers)
            thread.join();
    }

    // From any thread, running tasks included; answers the task's index.
    size_t push(Task task)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_tasks.push_back(Slot{std::move(task)});
        const size_t index = m_tasks.size() - 1;
        const size_t waiting = m_tasks.size() - m_claimed;
        if (!stopping() && waiting >= kTasksPerThread * (m_helpers.size() + 1) && m_helpers.size() < m_maxHelpers)
            m_helpers.emplace_back([this] { helperLoop(); });
        // Woken after the lock is let go, a thread does not at once wait for it again.
        lock.unlock();
        if (waiting >= m_wakeBatch)
            m_queued.notify_one();
        return index;
    }

    // For a consumer that goes on without waiting while fewer tasks wait
    // untaken than wake a thread when pushed: wakes a sleeping thread for
    // them, so that they do not wait until the consumer does.
    void wakeForUntaken()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_claimed == m_tasks.size())
                return;
        }
        m_queued.notify_one();
    }

    // The task once it has run. Only the consumer calls this, and only for a
    // queued index.
    Task &wait(size_t index)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        Slot &slot = m_tasks[index];
        if (!slot.claimed) {
            slot.claimed = true;
            slot.handedOver = true;
            ++m_claimed;
            runClaimed(lock, slot);
        } else if (!slot.handedOver) {
            slot.handedOver = true;
            --m_ahead;
            if (m_window > 0)
                m_queued.notify_one();
        }
        while (!slot.done) {
            if (!runNext(lock))
                m_finished.wait(lock);
        }
        return slot.task;
    }

    // Whether the task and every one queued before it have run, asked without
    // the lock, so that the consumer takes only results it need not wait for.
    [[nodiscard]] bool doneUpTo(size_t index) const { return index < m_doneBefore.load(std::memory_order_acquire); }

    // For running tasks: true once the queue is being destroyed, so they may end early.
    [[nodiscard]] bool stopping() const { return m_stopping.load(std::memory_order_relaxed); }

private:
    static constexpr size_t kTasksPerThread = 4;

    struct Slot {
        Task task;
        bool claimed = false;
        bool handedOver = false;
        bool done = false;
    };

    // Takes the first task nobody has taken, if the window allows.
    bool runNext(std::unique_lock<std::mutex> &lock)
    {
        if (stopping() || (m_window > 0 && m_ahead >= m_window))
            return false;
        // The consumer takes tasks out of order; skip the ones it took.
        while (m_next < m_tasks.size() && m_tasks[m_next].claimed)
            ++m_next;
        if (m_next >= m_tasks.size())
            return false;
        Slot &slot = m_tasks[m_next++];
        slot.claimed = true;
        ++m_claimed;
        ++m_ahead;
        runClaimed(lock, slot);
        return true;
    }

    void runClaimed(std::unique_lock<std::mutex> &lock, Slot &slot)
    {
        lock.unlock();
        m_run(slot.task);
        lock.lock();
        slot.done = true;
        size_t doneBefore = m_doneBefore.load(std::memory_order_relaxed);
        while (doneBefore < m_tasks.size() && m_tasks[doneBefore].done)
            ++doneBefore;
        m_doneBefore.store(doneBefore, std::memory_order_release);
        m_finished.notify_all();
    }

    void helperLoop()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!stopping()) {
            if (!runNext(lock))
                m_queued.wait(lock);
        }
    }

    const std::function<void(Task &)> m_run;
    const unsigned m_maxHelpers;
    const size_t m_window;
    const size_t m_wakeBatch;
    mutable std::mutex m_mutex;
    std::condition_variable m_queued;
    std::condition_variable m_finished;
    // A deque, so a task keeps its address while others are queued.
    std::deque<Slot> m_tasks;
    // Before this index every task has been taken.
    size_t m_next = 0;
    size_t m_claimed = 0;
    // Taken by runNext and not yet waited for.
    size_t m_ahead = 0;
    // Every task before this index has run; written under the lock.
    std::atomic<size_t> m_doneBefore{0};
    std::atomic<bool> m_stopping{false};
    std::vector<std::thread> m_helpers;
};
