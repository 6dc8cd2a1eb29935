#pragma once

#include <QLayout>
#include <QList>

// The transcript's column: its items stacked top to bottom at the height
// they ask for, full width, extra space left empty below. A long history
// keeps thousands of rows in it, most of them held places (fixed gaps of a
// dropped row's height), so one pass must cost little more than a sum: a
// gap or a fixed-height widget is not asked for hints, a widget is moved
// only when its place changes and the height for a width is remembered
// until the layout is invalidated.
class ChatColumnLayout final : public QLayout {
    Q_OBJECT
public:
    explicit ChatColumnLayout(QWidget *parent = nullptr);
    ~ChatColumnLayout() override;

    void insertHeldPlace(int index, int height);
    // A row whose widget is put away keeps its place as a fixed gap; the
    // widget comes back to the same index.
    void holdPlace(int index, int height);
    void putWidget(int index, QWidget *widget);
    [[nodiscard]] bool isHeldPlace(int index) const;
    // The height the item at an index takes at an inner width; -1 for none.
    [[nodiscard]] int heightAt(int index, int width) const;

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
    void invalidate() override;

private:
    // The height of an item at an inner width, or -1 when it takes no room.
    [[nodiscard]] int itemHeight(int index, int width) const;
    [[nodiscard]] int stackHeight(int innerWidth) const;
    void measureWidths() const;

    QList<QLayoutItem *> m_items;
    // A held place's height, or -1 where the item is a live widget.
    QList<int> m_gaps;
    mutable int m_cachedWidth = -1;
    mutable int m_cachedHeight = 0;
    mutable bool m_widthsKnown = false;
    mutable int m_hintWidth = 0;
    mutable int m_minimumWidth = 0;
};
