#include "core/app/plainthreadpool.h"

#include <QtGlobal>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <string>
#include <thread>

#ifdef Q_OS_LINUX
#include <pthread.h>
#endif

namespace {
constexpr std::chrono::seconds kIdleExpiry{30};
}

// Held by the pool and by each of its threads: a thread that outlives the
// pool (it runs a job when the pool goes) ends once its job is done.
struct PlainThreadPool::Shared {
    std::mutex mutex;
    std::condition_variable queued;
    std::deque<std::function<void()>> jobs;
    std::string name;
    int maxThreads = 1;
    int threads = 0;
    int idle = 0;
    bool stopping = false;

    static void loop(const std::shared_ptr<Shared> &self)
    {
#ifdef Q_OS_LINUX
        pthread_setname_np(pthread_self(), self->name.substr(0, 15).c_str());
#endif
        std::unique_lock<std::mutex> lock(self->mutex);
        for (;;) {
            if (self->jobs.empty()) {
                ++self->idle;
                const bool woken = self->queued.wait_for(lock, kIdleExpiry,
                                                         [&] { return self->stopping || !self->jobs.empty(); });
                --self->idle;
                if (!woken || self->jobs.empty()) {
                    --self->threads;
                    return;
                }
            }
            std::function<void()> job = std::move(self->jobs.front());
            self->jobs.pop_front();
            lock.unlock();
            job();
            // What the job held goes before the lock is taken again.
            job = nullptr;
            lock.lock();
        }
    }
};

PlainThreadPool::PlainThreadPool(int maxThreads, const char *name)
    : m_shared(std::make_shared<Shared>())
{
    m_shared->name = name;
    m_shared->maxThreads = std::max(1, maxThreads);
}

PlainThreadPool::~PlainThreadPool()
{
    // Queued jobs still run; idle threads end at once.
    const std::lock_guard<std::mutex> lock(m_shared->mutex);
    m_shared->stopping = true;
    m_shared->queued.notify_all();
}

bool PlainThreadPool::start(std::function<void()> job)
{
    std::unique_lock<std::mutex> lock(m_shared->mutex);
    const int free = m_shared->idle - int(m_shared->jobs.size());
    if (free <= 0 && m_shared->threads < m_shared->maxThreads) {
        try {
            // Detached: the pool may be a static that lives to the end.
            std::thread([shared = m_shared] { Shared::loop(shared); }).detach();
            ++m_shared->threads;
        } catch (const std::system_error &) {
            if (m_shared->threads == 0)
                return false;
        }
    }
    m_shared->jobs.push_back(std::move(job));
    lock.unlock();
    m_shared->queued.notify_one();
    return true;
}
