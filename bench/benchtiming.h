#pragma once

// The timing loop of the benchmarks that check each run's result, and what
// their threads share.

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>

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

// Best times of two runs taken in turn, so that both see the same machine
// state; either is -1 when one of its runs reports a wrong result.
struct PairMs {
    double first = -1;
    double second = -1;
};

inline PairMs bestPairMs(int rounds, const std::function<bool()> &first, const std::function<bool()> &second)
{
    PairMs best;
    bool firstOk = true;
    bool secondOk = true;
    for (int i = 0; i < rounds; ++i) {
        for (int side = 0; side < 2; ++side) {
            bool &ok = side == 0 ? firstOk : secondOk;
            if (!ok)
                continue;
            QElapsedTimer timer;
            timer.start();
            ok = side == 0 ? first() : second();
            const double ms = timer.nsecsElapsed() / 1e6;
            double &slot = side == 0 ? best.first : best.second;
            if (ok && (slot < 0 || ms < slot))
                slot = ms;
        }
    }
    if (!firstOk)
        best.first = -1;
    if (!secondOk)
        best.second = -1;
    return best;
}

// A copy of `object` that shares no data with it, for one thread's calls:
// threads reading one shared object would take its reference count from each
// other, which a caller on each thread with its own arguments does not.
inline QJsonObject ownCopy(const QJsonObject &object)
{
    return QJsonDocument::fromJson(QJsonDocument(object).toJson(QJsonDocument::Compact)).object();
}

} // namespace BenchTiming
