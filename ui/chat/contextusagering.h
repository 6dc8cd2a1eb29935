#pragma once

#include <QWidget>

// The small ring beside the send button that fills with the share of the
// model's context window the conversation uses.
class ContextUsageRing final : public QWidget {
    Q_OBJECT
public:
    explicit ContextUsageRing(QWidget *parent = nullptr);

    // Not finite or not above 0 counts as 0; above 1 is kept (the ring stays full).
    void setFraction(double fraction);
    // The tooltip's counts; a limit of 0 or less shows the plain title.
    void setTokenStats(int used, int max);
    [[nodiscard]] double fraction() const { return m_fraction; }
    [[nodiscard]] int usedTokens() const { return m_used; }
    [[nodiscard]] int tokenLimit() const { return m_limit; }

    [[nodiscard]] QSize sizeHint() const override { return {18, 18}; }
    [[nodiscard]] QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    double m_fraction = 0;
    int m_used = 0;
    int m_limit = 0;
};
