#pragma once

#include <QListView>
#include <QPersistentModelIndex>
#include <QStyledItemDelegate>

#include <array>
#include <functional>

class QLabel;
class SessionListRow;

// The data a session list model gives each row, read by SessionRowDelegate.
namespace SessionRows {

// A spacer row holds the view's spacer widget (see setSpacerWidget).
enum Kind { Session = 0, Header = 1, Spacer = 2 };

enum Role {
    KindRole = Qt::UserRole + 1,
    IdRole,
    SubtitleRole,
    ChipRole,
    UnreadRole,     // bool: the badge shows
    MarkerRole,     // bool: the accent bar shows
    TrailingRole,   // the trailing button's text
    TrailingTipRole,
    RowNameRole,    // the row's style name (<prefix>Row, <prefix>RowActive, ...)
    StatusRole,     // int, the list's own meaning
};

} // namespace SessionRows

// Paints the rows of a session list (agents, terminals) with one hidden
// SessionListRow per row style, filled from the index and rendered where
// the row stands, so that a painted row looks as a row widget would under
// the theme's style sheet. It also answers where a row's parts are, for the
// view's hit-testing.
class SessionRowDelegate final : public QStyledItemDelegate {
    Q_OBJECT
public:
    // Makes the status widget a new stamp row holds, and fills it for an index.
    using StatusFactory = std::function<QWidget *()>;
    using StatusFill = std::function<void(QWidget *status, const QModelIndex &index)>;

    SessionRowDelegate(const QString &prefix, const QString &headerName, StatusFactory factory, StatusFill fill,
                       QWidget *stampParent);

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    [[nodiscard]] QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;

    // The row's own rectangle inside its item (items keep a gap and a margin).
    [[nodiscard]] static QRect contentRect(const QRect &itemRect, SessionRows::Kind kind);
    // The rectangle of the named part (<prefix>Title, <prefix>Close, ...) of
    // a session row whose content stands at `content`; null when unknown.
    [[nodiscard]] QRect partRect(const QRect &content, const QModelIndex &index, const QString &part) const;
    [[nodiscard]] QRect trailingRect(const QRect &content, const QModelIndex &index) const;
    // The row as a widget, filled for the index and laid out at `size`.
    SessionListRow *stampFor(const QModelIndex &index, QSize size, bool hovered, bool trailingHovered) const;
    // Forgets the measured heights (a new style or font).
    void invalidateSizes() const;

private:
    SessionListRow *stamp(const QString &rowName) const;

    QString m_prefix;
    QString m_headerName;
    StatusFactory m_factory;
    StatusFill m_fill;
    QWidget *m_stampParent = nullptr;
    mutable QHash<QString, SessionListRow *> m_stamps;
    mutable QHash<const SessionListRow *, QWidget *> m_status;
    mutable QLabel *m_header = nullptr;
    mutable int m_rowHeight = -1;
    mutable int m_headerHeight = -1;
};

// A list of session rows: only the rows in sight are painted, and the
// pointer becomes the same intents a SessionListRow gives.
class SessionListView final : public QListView {
    Q_OBJECT
public:
    explicit SessionListView(QWidget *parent = nullptr);

    void setRowDelegate(SessionRowDelegate *delegate);
    [[nodiscard]] SessionRowDelegate *rowDelegate() const { return m_delegate; }
    [[nodiscard]] QModelIndex indexOfId(const QString &id) const;
    // A session row's own rectangle in the viewport; null when not a row.
    [[nodiscard]] QRect rowRect(const QModelIndex &index) const;
    [[nodiscard]] QString hoveredId() const;
    [[nodiscard]] bool isHovered(const QModelIndex &index) const { return index.isValid() && index == m_hover; }
    [[nodiscard]] bool isTrailingHovered(const QModelIndex &index) const { return isHovered(index) && m_hoverTrailing; }
    // A widget placed over the spacer row of the given id (the list's toggle),
    // kept there across layouts and scrolls.
    void setSpacerWidget(const QString &id, QWidget *widget);
    void placeSpacerWidget();
    [[nodiscard]] QWidget *spacerWidget() const { return m_spacerWidget; }

signals:
    void hovered(const QString &id);
    void left(const QString &id);
    void activated(const QString &id);
    void middleClicked(const QString &id);
    void menuRequested(const QString &id, const QPoint &globalPos);
    void trailingClicked(const QString &id);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    void updateGeometries() override;
    bool viewportEvent(QEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    [[nodiscard]] QModelIndex sessionAt(const QPoint &pos) const;
    [[nodiscard]] bool onTrailing(const QModelIndex &index, const QPoint &pos) const;
    void setHover(const QModelIndex &index, bool trailing);

    SessionRowDelegate *m_delegate = nullptr;
    QPersistentModelIndex m_hover;
    bool m_hoverTrailing = false;
    QString m_spacerId;
    QWidget *m_spacerWidget = nullptr;
    QPersistentModelIndex m_spacerIndex;
};
