#pragma once

#include <QLayout>
#include <QList>

// Lays its items out left to right (right to left in a mirrored layout),
// wrapping to a new line when the width runs out.
class ChatFlowLayout final : public QLayout {
public:
    ChatFlowLayout(QWidget *parent, int margin = 0, int hSpacing = 4, int vSpacing = 4);
    ~ChatFlowLayout() override;

    void addItem(QLayoutItem *item) override;
    [[nodiscard]] int count() const override;
    [[nodiscard]] QLayoutItem *itemAt(int index) const override;
    QLayoutItem *takeAt(int index) override;
    [[nodiscard]] Qt::Orientations expandingDirections() const override;
    [[nodiscard]] bool hasHeightForWidth() const override;
    [[nodiscard]] int heightForWidth(int width) const override;
    [[nodiscard]] QSize sizeHint() const override;
    [[nodiscard]] QSize minimumSize() const override;
    void setGeometry(const QRect &rect) override;

    [[nodiscard]] int horizontalSpacing() const { return resolvedSpacing(true); }
    [[nodiscard]] int verticalSpacing() const { return resolvedSpacing(false); }

private:
    // Gap between items (horizontal) or lines; a negative member asks the
    // parent widget's style or the parent layout.
    [[nodiscard]] int resolvedSpacing(bool horizontal) const;
    int arrange(const QRect &rect, bool apply) const;

    QList<QLayoutItem *> m_items;
    int m_hSpacing;
    int m_vSpacing;
};
