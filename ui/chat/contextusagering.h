#pragma once

#include <QWidget>

// The small ring beside the send button that fills with the share of the
// model's context window the conversation uses.
class ContextUsageRing final : public QWidget {
    Q_OBJECT
public:
    explicit ContextUsageRing(QWidget *parent = nullptr);

    void setFraction(double fraction);
    void setTokenStats(int used, int max);
    [[nodiscard]] double fraction() const { return m_fraction; }

    [[nodiscard]] QSize sizeHint() const override { return {18, 18}; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    double m_fraction = 0;
};
