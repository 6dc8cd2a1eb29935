#pragma once

#include <QFont>
#include <QLabel>

// A word-wrapping label that remembers its height for the last width it was
// asked about. Layouts ask a label's height for a width several times a pass
// (once cached, once as the minimum, again by every enclosing layout), and
// QLabel lays its whole text out twice for each question; in a transcript of
// many rows that was a good part of every layout pass.
class WrappedLabel : public QLabel
{
    Q_OBJECT

public:
    explicit WrappedLabel(QWidget *parent = nullptr);
    explicit WrappedLabel(const QString &text, QWidget *parent = nullptr);

    [[nodiscard]] int heightForWidth(int width) const override;

protected:
    void changeEvent(QEvent *event) override;

private:
    mutable int m_width = -1;
    mutable int m_height = -1;
    // What the height depends on besides the width.
    mutable QString m_text;
    mutable QFont m_font;
    mutable QMargins m_margins;
    mutable int m_margin = 0;
    mutable int m_indent = -1;
    mutable bool m_wrap = true;
    mutable Qt::TextFormat m_format = Qt::AutoText;
    mutable Qt::Alignment m_alignment;
};
