#pragma once

#include <atomic>

// A small number for the calling thread, the same for its whole life. Counters
// and tables split into shards by it are written by few threads each (threads
// past the shard count share one, so each shard keeps its own lock), and busy
// threads rarely take the same memory from each other.
inline int threadShardIndex(int shards)
{
    static std::atomic<unsigned> next{0};
    thread_local const unsigned mine = next.fetch_add(1, std::memory_order_relaxed);
    return int(mine % unsigned(shards));
}
