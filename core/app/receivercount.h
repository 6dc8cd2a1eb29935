#pragma once

#include <QMetaMethod>

#include <atomic>

// Counts the connections to one signal from its owner's connectNotify and
// disconnectNotify, so a hot path can skip work nobody receives: asking the
// object would take a lock that Qt shares between threads. A disconnection
// that names no signal leaves the count as it is: work done for nobody costs
// a little, work left undone for a receiver would cost more.
class ReceiverCount final {
public:
    void connected(const QMetaMethod &signal, const QMetaMethod &counted)
    {
        if (signal == counted)
            m_count.fetch_add(1, std::memory_order_relaxed);
    }
    void disconnected(const QMetaMethod &signal, const QMetaMethod &counted)
    {
        if (signal == counted)
            m_count.fetch_sub(1, std::memory_order_relaxed);
    }
    [[nodiscard]] bool any() const { return m_count.load(std::memory_order_relaxed) > 0; }

private:
    std::atomic<int> m_count{0};
};
