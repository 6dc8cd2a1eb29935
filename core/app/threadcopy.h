#pragma once

#include <QtGlobal>

#include <atomic>

// A number for an owner of thread copies, never given twice in the process:
// an owner created at a freed owner's address is not taken for it.
inline quint64 newThreadCopyOwner()
{
    static std::atomic<quint64> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

// A thread's own copy of state that an owner guards with a lock, renewed
// when the owner's change count has moved. Reading it takes no lock and
// writes no memory that other threads read.
template <typename State>
struct ThreadCopy {
    quint64 owner = 0;
    quint64 generation = 0;
    State state;

    // `renew(State &)` takes the owner's lock, fills the state and returns
    // the change count read under that lock.
    template <typename Renew>
    State &current(quint64 ownerId, const std::atomic<quint64> &changes, Renew renew)
    {
        if (owner != ownerId || generation != changes.load(std::memory_order_acquire)) {
            owner = ownerId;
            generation = renew(state);
        }
        return state;
    }
};
