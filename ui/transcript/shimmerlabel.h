#pragma once

#include <QLabel>

class QPropertyAnimation;

// A one-line label that sweeps a highlight over its text while work goes on,
// then paints it in a steady, dimmed colour. It paints its own text, elided
// to its width; the dynamic property "color" ("link", "yellow") tints it.
class ShimmerLabel final : public QLabel {
    Q_OBJECT
    Q_PROPERTY(double shineOffset READ shineOffset WRITE setShineOffset)
public:
    explicit ShimmerLabel(QWidget *parent = nullptr);

    void setShimmering(bool on);
    [[nodiscard]] bool isShimmering() const { return m_shimmering; }
    // Sweeps before the highlight rests on a steady text (0: no end); a new
    // text sweeps again. A label that waits on the user costs nothing then.
    void setSweepLimit(int sweeps);
    [[nodiscard]] bool isSweeping() const;
    [[nodiscard]] double shineOffset() const { return m_shineOffset; }
    void setShineOffset(double offset);

    [[nodiscard]] QSize sizeHint() const override;
    [[nodiscard]] QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    bool m_shimmering = false;
    int m_sweepLimit = 0;
    QString m_restedText;
    double m_shineOffset = 0.0;
    QPropertyAnimation *m_shine = nullptr;
};
