#pragma once

#include <QPoint>
#include <QTabBar>

class QTimer;

// The tab strip of one editor group: dirty and pinned marks in the tab data,
// its own close buttons, middle click, right click and long press turned into
// signals, wheel scrolling and, in touch layouts, panning with a drag.
class EditorTabBar final : public QTabBar {
    Q_OBJECT
public:
    explicit EditorTabBar(QWidget *parent = nullptr);

    [[nodiscard]] bool isTabDirty(int index) const;
    [[nodiscard]] bool isTabPinned(int index) const;
    void setTabDirty(int index, bool dirty);
    void setTabPinned(int index, bool pinned);
    [[nodiscard]] static QString decoratedTitle(const QString &title, bool dirty, bool pinned);
    void setCloseButtonToolTip(int index, const QString &text);
    // Words the plain close buttons again; a tip set above is its caller's.
    void retranslateUi();
    void applyChrome();
    void refreshCloseButtonSize();
    void installCloseButton(int index);
    bool nudgeScroll(int direction);
    void panScroll(int dx);
    void fireLongPress();
    void cancelLongPress();
    [[nodiscard]] bool isTouchPointer(const QMouseEvent *event) const;

signals:
    void middleClickCloseRequested(int index);
    void tabContextMenuRequested(int index, const QPoint &globalPos);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    void showEvent(QShowEvent *event) override;
    QSize tabSizeHint(int index) const override;
    // Each label keeps the direction of its own first letter: a file name
    // cut in a right-to-left window ends in its ellipsis on the right.
    void initStyleOption(QStyleOptionTab *option, int tabIndex) const override;
    void tabInserted(int index) override;

private:
    [[nodiscard]] QVariantMap marks(int index) const;
    void setMark(int index, const QString &key, bool value);
    [[nodiscard]] QTabBar::ButtonPosition closeSide() const;

    QTimer *m_longPressTimer = nullptr;
    int m_pressIndex = -1;
    QPoint m_pressPos;
    int m_lastPanDx = 0;
    bool m_panning = false;
    bool m_longPressFired = false;
};
