#pragma once

#include <QObject>

class QWidget;

// Combo and spin boxes on a scrolled settings page take the wheel only while
// focused: an unfocused one hands it to the page's scroll area, so scrolling
// past a control never changes (and stores) its value.
class WheelGuard final : public QObject {
    Q_OBJECT
public:
    // Guards every combo and spin box under `root` not guarded yet.
    static void guardControls(QWidget *root);

    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    explicit WheelGuard(QObject *parent);
};
