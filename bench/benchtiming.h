#pragma once

// The timing loop of the benchmarks that check each run's result.

#include <QElapsedTimer>

#include <functional>

namespace BenchTiming {

// Best of `rounds` runs in milliseconds, or -1 as soon as a run reports a
// wrong result.
inline double bestMs(int rounds, const std::function<bool()> &run)
{
    double best = -1;
    for (int i = 0; i < rounds; ++i) {
        QElapsedTimer timer;
        timer.start();
        if (!run())
            return -1;
        const double ms = timer.nsecsElapsed() / 1e6;
        if (best < 0 || ms < best)
            best = ms;
    }
    return best;
}

} // namespace BenchTiming
