#pragma once

#include <QStyleOptionToolButton>
#include <QStylePainter>
#include <QToolButton>

// A button whose text is a picture ("+/", ".*"): drawn left to right in any
// window. A painter left to the application's direction lays out a text of
// neutral characters only from right to left in a right-to-left window.
class GlyphButton final : public QToolButton {
public:
    using QToolButton::QToolButton;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QStylePainter painter(this);
        painter.setLayoutDirection(Qt::LeftToRight);
        QStyleOptionToolButton option;
        initStyleOption(&option);
        painter.drawComplexControl(QStyle::CC_ToolButton, option);
    }
};
