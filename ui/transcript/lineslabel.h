#pragma once

#include <QFont>
#include <QLabel>
#include <QSize>

// A rich-text label of whole lines that never wrap, such as a Task row's
// progress lines. QLabel measures such a text by laying it out six times
// (at no width, at the widest and at zero width for its minimum, each one
// undone afterwards); this one lays it out once per text and font and gives
// the same size for both hints, which for lines that never wrap are one.
class LinesLabel final : public QLabel
{
    Q_OBJECT

public:
    explicit LinesLabel(QWidget *parent = nullptr);

    [[nodiscard]] QSize sizeHint() const override;
    [[nodiscard]] QSize minimumSizeHint() const override;

private:
    mutable QSize m_size;
    // What the size depends on.
    mutable QString m_text;
    mutable QFont m_font;
    mutable QMargins m_margins;
    mutable int m_margin = -1;
};
