#pragma once

#include <QTabWidget>

class EditorTabBar;
class QToolButton;

// One editor group: a tab widget over an EditorTabBar with an overflow
// button that asks for the tab menu. Reports; the editor area acts.
class EditorTabWidget final : public QTabWidget {
    Q_OBJECT
public:
    explicit EditorTabWidget(QWidget *parent = nullptr);

    [[nodiscard]] EditorTabBar *editorTabBar() const;
    [[nodiscard]] bool isActiveGroup() const { return m_activeGroup; }
    void setActiveGroup(bool active);
    void applyChrome();
    void buildOverflowButton();
    void retranslateUi();

signals:
    void overflowMenuRequested(const QPoint &globalPos);
    void groupActivated();

protected:
    void mousePressEvent(QMouseEvent *event) override;

private:
    QToolButton *m_overflowButton = nullptr;
    bool m_activeGroup = false;
};
