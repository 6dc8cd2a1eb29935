/*
 * Turns a session's state into row looks and keeps no state of its own. rowName() picks a style
 * name from the flags, and setRowName() puts it on the widget and has repolish() apply the sheet.
 * The text helpers just return strings.
 */
#include "ui/chrome/sessionrowpainter.h"

#include <QColor>
#include <QStringList>
#include <QStyle>
#include <QWidget>

#include <algorithm>

QString SessionRowPainter::rowName(const QString &prefix, bool viewing, bool open, bool unread)
{
    // Being in view counts for an open tab alone; with viewing set but open not, unread still
    // decides next.
    if (viewing && open)
        return prefix + QStringLiteral("RowActive");
    if (unread)
        return prefix + QStringLiteral("RowUnread");
    if (open)
        return prefix + QStringLiteral("Row");
    return prefix + QStringLiteral("RowHidden");
}

void SessionRowPainter::setRowName(QWidget *row, const QString &name)
{
    if (row->objectName() == name)
        return;
    row->setObjectName(name);
    repolish(row);
}

void SessionRowPainter::repolish(QWidget *widget)
{
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
    widget->update();
}

void SessionRowPainter::paintAccent(QWidget *accent, const QColor &colour)
{
    const QString sheet = QStringLiteral("background: %1; border-radius: 2px;").arg(colour.name(QColor::HexRgb));
    if (accent->styleSheet() != sheet)
        accent->setStyleSheet(sheet);
}

QString SessionRowPainter::elideLine(const QString &text, int max)
{
    const QString simple = text.simplified();
    // One character is given up for the ellipsis: "abcdef" with max 4 becomes "abc…".
    if (simple.size() > max)
        return simple.left(std::max(0, max - 1)) + QChar(0x2026);
    return simple;
}

QString SessionRowPainter::countsLine(std::initializer_list<std::pair<int, QString>> counts)
{
    QStringList parts;
    for (const auto &[count, text] : counts) {
        if (count > 0)
            parts.append(text);
    }
    return parts.join(QStringLiteral("  \u00b7  "));
}
