#pragma once

#include "core/terminal/vtscreen.h"

#include <QStringList>

// Everything a reader of a screen can see, as text, so that two screens
// compare with a readable difference.
inline QString colorName(bool has, const QColor &color)
{
    if (!has)
        return QStringLiteral("-");
    return color.isValid() ? color.name(QColor::HexArgb) : QStringLiteral("invalid");
}

inline QString penText(const VtScreen::Sgr &pen)
{
    return QStringLiteral("b%1u%2i%3 fg=%4 bg=%5")
        .arg(int(pen.bold))
        .arg(int(pen.underline))
        .arg(int(pen.inverse))
        .arg(colorName(pen.hasFg, pen.fg), colorName(pen.hasBg, pen.bg));
}

// The attributes of a cell, written like a pen.
inline QString cellText(const VtScreen::Cell &cell)
{
    VtScreen::Sgr pen;
    pen.bold = cell.bold;
    pen.underline = cell.underline;
    pen.inverse = cell.inverse;
    pen.hasFg = cell.hasFg;
    pen.hasBg = cell.hasBg;
    pen.fg = cell.fg;
    pen.bg = cell.bg;
    return penText(pen);
}

inline QString dumpScreen(const VtScreen &screen)
{
    QStringList out;
    out << QStringLiteral("size=%1x%2 cursor=%3,%4 visible=%5 appkeys=%6 paste=%7 alt=%8 history=%9")
               .arg(screen.cols())
               .arg(screen.rows())
               .arg(screen.cursorX())
               .arg(screen.cursorY())
               .arg(int(screen.cursorVisible()))
               .arg(int(screen.applicationCursorKeys()))
               .arg(int(screen.bracketedPaste()))
               .arg(int(screen.altScreenShown()))
               .arg(screen.historyCount());
    out << QStringLiteral("region=%1..%2 pen=%3 insert=%4 wrap=%5 origin=%6")
               .arg(screen.scrollTop())
               .arg(screen.scrollBottom())
               .arg(penText(screen.pen()))
               .arg(int(screen.insertMode()))
               .arg(int(screen.autoWrap()))
               .arg(int(screen.originMode()));
    for (int row = 0; row < screen.totalRows(); ++row) {
        QString text;
        QStringList attrs;
        for (int col = 0; col < screen.cols(); ++col) {
            const VtScreen::Cell cell = screen.cellAt(row, col);
            text.append(cell.ch);
            if (cell.bold || cell.underline || cell.inverse || cell.hasFg || cell.hasBg)
                attrs << QStringLiteral("%1:%2").arg(col).arg(cellText(cell));
        }
        out << QStringLiteral("%1|%2|%3").arg(row).arg(text, attrs.join(u' '));
    }
    return out.join(u'\n');
}

// The visible rows without trailing blanks, joined with "|".
inline QString screenLines(const VtScreen &screen)
{
    QStringList lines = screen.visibleText().split(u'\n');
    while (!lines.isEmpty() && lines.constLast().isEmpty())
        lines.removeLast();
    return lines.join(u'|');
}
