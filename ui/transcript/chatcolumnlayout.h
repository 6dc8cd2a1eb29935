#pragma once

#include <QLayout>
#include <QList>

// The transcript's column: its rows stacked top to bottom at the height they
// ask for, full width, extra space left empty below. A long history keeps
// thousands of rows in it, most of them held places (fixed gaps of a dropped
// row's height). Qt walks a layout's items on every pass, so only rows with
// a live widget are items; a pass costs a sum over those and one cached sum
// over the gaps, and a widget is moved only when its place changes.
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
    // Takes a row out, the rows after it moving up; returns its item (the
    // caller owns it), or null for a held place.
    QLayoutItem *removeRow(int index);
    [[nodiscard]] int rowCount() const;
    [[nodiscard]] bool isHeldPlace(int index) const;
    // The height the row at an index takes at an inner width; -1 for none.
    [[nodiscard]] int heightAt(int index, int width) const;

    // Qt's view: the rows holding a live widget, in order. Taking one leaves
    // a gap of its height, so the rows keep their indexes.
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
    struct Row {
        // Null for a held place.
        QLayoutItem *item = nullptr;
        int gap = 0;
        // A live row's height when last measured, kept if Qt takes its item.
        mutable int measured = 0;
    };

    // The height of a live row at an inner width, or -1 when it takes no room.
    [[nodiscard]] int liveHeight(const QLayoutItem *item, int width) const;
    // Live rows' heights at an inner width, measured once per width and pass.
    void measureLive(int innerWidth) const;
    // Room the gaps before each row take, spacing included.
    void sumGaps() const;
    [[nodiscard]] int stackHeight(int innerWidth) const;
    void measureWidths() const;
    void gapsChanged();

    QList<Row> m_rows;
    // Indexes of the rows with a live item, ascending.
    QList<int> m_live;
    mutable QList<int> m_liveHeights;
    mutable int m_liveWidth = -1;
    mutable QList<qint64> m_gapsBefore;
    mutable bool m_gapsSummed = false;
    mutable int m_cachedWidth = -1;
    mutable int m_cachedHeight = 0;
    mutable bool m_widthsKnown = false;
    mutable int m_hintWidth = 0;
    mutable int m_minimumWidth = 0;
};
