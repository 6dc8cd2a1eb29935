#pragma once

#include <QColor>
#include <QWidget>

class AppSettings;
class ThemeManager;

// The window's first frame: its activity bar, its editor's tab strip and its
// status bar where the panels will stand, in the theme's colours, painted by
// hand. The panels and the theme's sheet, which cost more than the rest of
// the start, come right after it.
class StartupCover final : public QWidget {
    Q_OBJECT
public:
    StartupCover(const ThemeManager *theme, const AppSettings *settings, QWidget *parent = nullptr);

    // Sizes as the themed window has them.
    static constexpr int kTitleBarHeight = 37;
    static constexpr int kActivityBarWidth = 56;
    static constexpr int kStatusBarHeight = 30;
    static constexpr int kSplitterHandle = 4;
    static constexpr int kTabStripHeight = 34;
    static constexpr int kTabCornerWidth = 32;

signals:
    // Once, after the first paint.
    void painted();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QColor m_ground;
    QColor m_activityBar;
    QColor m_tabStrip;
    QColor m_statusBar;
    QColor m_border;
    QColor m_accent;
    bool m_titleBar = true;
    bool m_statusBarShown = true;
    bool m_sideBar = true;
    int m_sideWidth = 260;
    bool m_painted = false;
};
