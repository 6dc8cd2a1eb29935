#pragma once

#include <QtGlobal>

#include <atomic>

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
