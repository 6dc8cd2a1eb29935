/*
 * Turns a unified diff into a short list of rows and paints them with a number gutter and colours.
 * Setting a diff splits it into lines, takes a role for each from the shared diff code, numbers
 * them, folds long unchanged runs and cuts the list to a cap. Painting and both size hints read
 * only that finished list, so text, folding and height change together when a diff is set. Colours
 * are looked up at paint time instead, so a repaint is enough after a theme change.
 */
#include "ui/transcript/chatslimdiffview.h"

#include "core/git/textdiff.h"
#include "ui/theme/brandpalette.h"

#include <QFontMetrics>
#include <QPainter>

#include <algorithm>

namespace {

constexpr int kRowHeight = 20;
constexpr int kCollapsedRows = 8;
constexpr int kExpandedRows = 48;

// Takes off one marker at most, so an added "++i;" sent as "+++i;" keeps both of its own plus
// signs. Text without a marker, and an empty line, come back unchanged.
QString stripPrefix(const QString &s)
{
    if (!s.isEmpty() && (s.at(0) == QLatin1Char(' ') || s.at(0) == QLatin1Char('+') || s.at(0) == QLatin1Char('-')))
        return s.mid(1);
    return s;
}

// `t` is the share of `a`: at 0.16 the result is 16% `a` and 84% `b`. Both alphas are ignored and
// the result is opaque.
QColor mixSrgb(const QColor &a, const QColor &b, double t)
{
    t = qBound(0.0, t, 1.0);
    return QColor::fromRgbF(float(a.redF() * t + b.redF() * (1 - t)), float(a.greenF() * t + b.greenF() * (1 - t)),
                            float(a.blueF() * t + b.blueF() * (1 - t)), 1.0f);
}

// The number after the first `sign` of a hunk header; -1 without the sign.
int hunkStart(const QString &header, QChar sign)
{
    const qsizetype at = header.indexOf(sign);
    if (at < 0)
        return -1;
    // Held far below the int range, so the line numbers counted on from it cannot overflow.
    constexpr int kMostLine = 1000000000;
    int value = 0;
    // Stops at the first character that is no digit: "@@ -12,5 +14,7 @@" gives 12 for '-' and 14
    // for '+'. A sign with no digit after it gives 0, not -1.
    for (qsizetype k = at + 1; k < header.size() && header.at(k).isDigit(); ++k)
        value = int(qMin<qint64>(kMostLine, qint64(value) * 10 + header.at(k).digitValue()));
    return value;
}

// Pieces at line feeds; the feed that ends the last line makes no line.
QStringList splitDiff(const QString &diff)
{
    // Blank lines inside the diff must stay, as they count towards the line numbers. An empty diff
    // still yields one empty piece, because the last one is dropped only when another stands
    // before it.
    QStringList pieces = diff.split(QLatin1Char('\n'), Qt::KeepEmptyParts);
    if (pieces.size() > 1 && pieces.constLast().isEmpty())
        pieces.removeLast();
    return pieces;
}

} // namespace

ChatSlimDiffView::ChatSlimDiffView(QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("chatSlimDiff"));
    setAttribute(Qt::WA_StyledBackground);
    setMinimumSize(0, 0);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // Code reads left to right whatever the language around it.
    setLayoutDirection(Qt::LeftToRight);
}

// Splits and sorts lines as setUnifiedDiff does, but neither folds, caps nor strips markers, so it
// can return more lines than the view has rows.
QStringList ChatSlimDiffView::shownLines(const QString &diff)
{
    const QStringList pieces = splitDiff(diff);
    const QList<TextDiff::LineRole> roles = TextDiff::lineRoles(pieces);
    QStringList out;
    for (qsizetype k = 0; k < pieces.size(); ++k) {
        if (roles.at(k) != TextDiff::LineRole::Outside)
            out.append(pieces.at(k));
    }
    return out;
}

void ChatSlimDiffView::setUnifiedDiff(const QString &diff, bool expanded)
{
    m_lines.clear();
    const QStringList pieces = splitDiff(diff);
    const QList<TextDiff::LineRole> roles = TextDiff::lineRoles(pieces);
    // Judged on the whole input before folding and capping, so a cut never changes the answer.
    m_sentence = std::none_of(roles.cbegin(), roles.cend(), [](TextDiff::LineRole role) {
        return role == TextDiff::LineRole::HunkHeader || role == TextDiff::LineRole::Added
            || role == TextDiff::LineRole::Removed;
    });
    QList<Line> rows;
    int nextOld = 1;
    int nextNew = 1;
    for (qsizetype k = 0; k < pieces.size(); ++k) {
        const QString &piece = pieces.at(k);
        Line line;
        switch (roles.at(k)) {
        case TextDiff::LineRole::Outside:
            continue;
        case TextDiff::LineRole::HunkHeader: {
            line.kind = Line::Hunk;
            line.text = piece;
            const int oldStart = hunkStart(piece, QLatin1Char('-'));
            const int newStart = hunkStart(piece, QLatin1Char('+'));
            // A header without a readable start leaves the counter running on from the lines
            // before it.
            if (oldStart >= 0)
                nextOld = oldStart;
            if (newStart >= 0)
                nextNew = newStart;
            break;
        }
        case TextDiff::LineRole::Added:
            line.kind = Line::Added;
            line.text = stripPrefix(piece);
            // Each side counts on its own. After "@@ -12,2 +14,2 @@", a context line is 12 old and
            // 14 new, a removed line then 13 old, and an added one 15 new.
            line.newLine = nextNew++;
            break;
        case TextDiff::LineRole::Removed:
            line.kind = Line::Removed;
            line.text = stripPrefix(piece);
            line.oldLine = nextOld++;
            break;
        // A remark about the line before it, not a line of the file: it keeps its full text and
        // moves neither counter, and its numbers stay 0 so none is painted.
        case TextDiff::LineRole::NoNewline:
            line.kind = Line::Context;
            line.text = piece;
            break;
        case TextDiff::LineRole::Context:
            line.kind = Line::Context;
            line.text = stripPrefix(piece);
            line.oldLine = nextOld++;
            line.newLine = nextNew++;
            break;
        }
        rows.append(line);
    }

    // A run reaching this length is replaced whole, with no line kept at its edges: collapsed, 2
    // context lines stay and 3 become one row; expanded, 7 stay and 8 fold.
    const int foldAt = expanded ? 8 : 3;
    for (qsizetype k = 0; k < rows.size();) {
        if (rows.at(k).kind != Line::Context) {
            m_lines.append(rows.at(k++));
            continue;
        }
        qsizetype end = k;
        while (end < rows.size() && rows.at(end).kind == Line::Context)
            ++end;
        const int run = int(end - k);
        if (run < foldAt) {
            for (; k < end; ++k)
                m_lines.append(rows.at(k));
        } else {
            Line gap;
            gap.kind = Line::Gap;
            gap.hiddenCount = run;
            gap.text = tr("%n unchanged line(s)", nullptr, run);
            m_lines.append(gap);
            k = end;
        }
    }

    // Applied after folding, so a fold costs one row however many lines it hides. With 12 rows
    // collapsed, 8 stay and a "…" row follows, making 9 in all; that row's hiddenCount stays 0.
    const int cap = expanded ? kExpandedRows : kCollapsedRows;
    if (m_lines.size() > cap) {
        m_lines.resize(cap);
        Line more;
        more.kind = Line::Gap;
        more.text = tr("…");
        m_lines.append(more);
    }
    // The row count sets the size hints, so the layout has to ask again; a repaint alone would
    // keep the old height.
    updateGeometry();
    update();
}

QSize ChatSlimDiffView::sizeHint() const
{
    return {120, kRowHeight * int(m_lines.size())};
}

QSize ChatSlimDiffView::minimumSizeHint() const
{
    // Zero width lets a narrow card shrink the view, as long text is elided; the full height keeps
    // a layout from squeezing rows out of sight.
    return {0, kRowHeight * int(m_lines.size())};
}

void ChatSlimDiffView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setLayoutDirection(Qt::LeftToRight);
    painter.setRenderHint(QPainter::TextAntialiasing);
    QFont mono = font();
    mono.setFamilies({QStringLiteral("IBM Plex Mono"), QStringLiteral("Cascadia Mono"), QStringLiteral("Consolas")});
    mono.setPixelSize(12);
    painter.setFont(mono);
    const QFontMetrics metrics(mono);

    const BrandPalette palette = BrandPalette::current();
    const bool dark = BrandPalette::isDark();
    const QColor added = dark ? QColor(QStringLiteral("#3FA266")) : palette.success;
    const QColor removed = dark ? QColor(QStringLiteral("#FC6B83")) : palette.danger;
    const QColor base = dark ? QColor(QStringLiteral("#181818")) : palette.inset;
    const QColor addedFill = mixSrgb(added, base, 0.16);
    const QColor addedBar = mixSrgb(added, base, 0.6);
    const QColor removedFill = mixSrgb(removed, base, 0.16);
    const QColor removedBar = mixSrgb(removed, base, 0.6);
    const QColor numberPen = palette.withAlpha(palette.textBody, dark ? 92 : 110);
    const QColor headerPen = palette.withAlpha(palette.textBody, 140);
    const QColor addedText = dark ? QColor(QStringLiteral("#70B489")) : palette.success;
    const QColor removedText = dark ? QColor(QStringLiteral("#FC6B83")) : palette.danger;
    const QColor contextText = palette.textBody;

    // Code reads left to right; words (a fold's count, a sentence in place
    // of a diff) in their own direction, so a Persian one ends on its left.
    const auto flags = [](const QString &text, bool words) {
        return int(Qt::AlignLeft | Qt::AlignAbsolute | Qt::AlignVCenter)
            | (words && text.isRightToLeft() ? Qt::TextForceRightToLeft : Qt::TextForceLeftToRight);
    };
    // 45 px on the left for bar and numbers plus 8 px free on the right; the floor keeps the width
    // positive in a very narrow view.
    const int textWidth = qMax(8, width() - 53);
    for (int i = 0; i < m_lines.size(); ++i) {
        const Line &line = m_lines.at(i);
        const int y = kRowHeight * i;
        const QRect row(0, y, width(), kRowHeight);
        const QRect textRect(45, y, textWidth, kRowHeight);
        if (line.kind == Line::Added || line.kind == Line::Removed) {
            const bool isAdded = line.kind == Line::Added;
            painter.fillRect(row, isAdded ? addedFill : removedFill);
            // Drawn after the fill, which covers the full row and would otherwise hide the bar.
            painter.fillRect(QRect(0, y, 3, kRowHeight), isAdded ? addedBar : removedBar);
        }
        if (line.kind == Line::Hunk || line.kind == Line::Gap) {
            painter.setPen(headerPen);
            painter.drawText(textRect, flags(line.text, line.kind == Line::Gap),
                             metrics.elidedText(line.text, Qt::ElideRight, textWidth));
            continue;
        }
        // Context lines show their new number; 0 means the row has none.
        const int number = line.kind == Line::Removed ? line.oldLine : line.newLine;
        if (number > 0) {
            painter.setPen(numberPen);
            painter.drawText(QRect(3, y, 36, kRowHeight), Qt::AlignRight | Qt::AlignVCenter, QString::number(number));
        }
        painter.setPen(line.kind == Line::Added ? addedText : line.kind == Line::Removed ? removedText : contextText);
        painter.drawText(textRect, flags(line.text, m_sentence && line.kind == Line::Context),
                         metrics.elidedText(line.text, Qt::ElideRight, textWidth));
    }
}
