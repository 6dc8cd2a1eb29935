#pragma once

#include <functional>
#include <memory>

// A few threads kept across jobs that, unlike a Qt pool's, make no event
// dispatcher when they start: out of descriptors, a Qt thread cannot make
// its GLib wake-up descriptor and GLib ends the program, while these start
// and run work as long as threads can be made at all. Idle threads end after
// a while. Jobs must not wait for one another.
class PlainThreadPool final {
public:
    // `name`: its threads' name, as tools list them (at most 15 bytes).
    PlainThreadPool(int maxThreads, const char *name);
    ~PlainThreadPool();
    PlainThreadPool(const PlainThreadPool &) = delete;
    PlainThreadPool &operator=(const PlainThreadPool &) = delete;

    // Hands `job` to an idle thread, a new one, or the queue when every
    // thread is busy; false, and `job` left to the caller, when no thread is
    // there and none can be made.
    [[nodiscard]] bool start(std::function<void()> job);

private:
    struct Shared;
    std::shared_ptr<Shared> m_shared;
};
