#pragma once

#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <utility>
#include <vector>

// Counts the firings of a timer on the GUI thread: while a slow part waits
// off that thread, the count must keep growing.
class GuiTicker final {
public:
    explicit GuiTicker(int intervalMs = 5)
    {
        QObject::connect(&m_timer, &QTimer::timeout, &m_timer, [this] {
            ++m_ticks;
            const qint64 gap = m_sinceLast.restart();
            if (!m_outside) {
                m_longestGapMs = std::max(m_longestGapMs, gap);
                m_gaps.push_back(gap);
            }
        });
        m_sinceLast.start();
        m_timer.start(intervalMs);
    }
    GuiTicker(const GuiTicker &) = delete;
    GuiTicker &operator=(const GuiTicker &) = delete;

    [[nodiscard]] int ticks() const { return m_ticks; }
    // The longest the GUI thread went without a tick, the time since the last one included.
    [[nodiscard]] qint64 longestGapMs() const { return std::max(m_longestGapMs, m_sinceLast.elapsed()); }

    // The gap that `share` of the gaps between ticks stay at or under (0.99
    // for the 99th percentile).
    [[nodiscard]] qint64 percentileGapMs(double share) const
    {
        std::vector<qint64> gaps = m_gaps;
        gaps.push_back(m_sinceLast.elapsed());
        const auto at = gaps.begin() + std::min<std::ptrdiff_t>(std::ptrdiff_t(share * double(gaps.size())),
                                                               std::ptrdiff_t(gaps.size()) - 1);
        std::nth_element(gaps.begin(), at, gaps.end());
        return *at;
    }

    // Runs one of the test's own steps, such as a screenshot, outside the
    // measure: on a loaded machine its time alone can pass a gap's limit.
    template <typename Step>
    void outside(Step &&step)
    {
        m_longestGapMs = longestGapMs();
        m_outside = true;
        std::forward<Step>(step)();
        m_outside = false;
        m_sinceLast.restart();
    }

private:
    QTimer m_timer;
    int m_ticks = 0;
    QElapsedTimer m_sinceLast;
    qint64 m_longestGapMs = 0;
    std::vector<qint64> m_gaps;
    bool m_outside = false;
};
