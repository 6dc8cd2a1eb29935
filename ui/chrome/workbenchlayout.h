#pragma once

#include <QRect>
#include <QSize>
#include <QString>

class QWidget;

// Decides the workbench's layout mode from its window width and keeps windows
// on their screen. Stateless: the main window keeps the mode it applied.
class WorkbenchLayout final {
public:
    enum Mode { Desktop = 0, Compact = 1, Mobile = 2 };

    WorkbenchLayout() = delete;

    // Thresholds move with the current mode, so a window dragged across a
    // boundary does not flip back and forth.
    [[nodiscard]] static Mode modeForWidth(int width, Mode current);
    [[nodiscard]] static Mode modeOf(const QWidget *w);
    [[nodiscard]] static bool isNarrow(Mode m);
    [[nodiscard]] static bool touchFriendly(Mode m);
    [[nodiscard]] static bool touchFriendly(const QWidget *w);
    [[nodiscard]] static QSize minimumWindowSize();
    [[nodiscard]] static QString modeName(Mode m);
    static void fitToScreen(QWidget *window, int margin);
    // fitToScreen's work for a given available area of a screen.
    static void fitInto(QWidget *window, const QRect &available, int margin);
};
