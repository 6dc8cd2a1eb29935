#pragma once

#include <QTimer>

// Counts the firings of a timer on the GUI thread: while a slow part waits
// off that thread, the count must keep growing.
class GuiTicker final {
public:
    explicit GuiTicker(int intervalMs = 5)
    {
        QObject::connect(&m_timer, &QTimer::timeout, &m_timer, [this] { ++m_ticks; });
        m_timer.start(intervalMs);
    }
    GuiTicker(const GuiTicker &) = delete;
    GuiTicker &operator=(const GuiTicker &) = delete;

    [[nodiscard]] int ticks() const { return m_ticks; }

private:
    QTimer m_timer;
    int m_ticks = 0;
};
