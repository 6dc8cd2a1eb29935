#pragma once

#include <QString>

#include <initializer_list>
#include <utility>

class QColor;
class QWidget;

// How a side-panel session list (agents, terminals) dresses its rows: the
// style name the theme's sheet draws a row by, the accent bar, the one-line
// texts and the counts line over the rows. The agent list's painted rows and
// the terminal list's row widgets take their looks from here alike.
class SessionRowPainter final {
public:
    SessionRowPainter() = delete;

    // <prefix>RowActive for the open tab in view, else <prefix>RowUnread for
    // unread output, <prefix>Row for another open tab and <prefix>RowHidden
    // for a session without one.
    [[nodiscard]] static QString rowName(const QString &prefix, bool viewing, bool open, bool unread);
    // Gives a row widget its style name; the sheet is read again only when
    // the name changes.
    static void setRowName(QWidget *row, const QString &name);
    // Makes the sheet style a widget again after its name changed.
    static void repolish(QWidget *widget);
    // Setting a style sheet re-polishes even when it is the same: an accent
    // bar that already has the colour is left alone.
    static void paintAccent(QWidget *accent, const QColor &colour);
    // The text on one line, cut to `max` characters with an ellipsis.
    [[nodiscard]] static QString elideLine(const QString &text, int max);
    // The texts of the counts that are not zero, in their order, joined by
    // middle dots: "2 running  ·  1 hidden".
    [[nodiscard]] static QString countsLine(std::initializer_list<std::pair<int, QString>> counts);
};
