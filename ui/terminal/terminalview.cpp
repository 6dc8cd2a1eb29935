/*
 * Paints a terminal screen model as a grid of cells and turns mouse, wheel and size changes into
 * selection, scrolling and a new grid size. attachScreen() only borrows a model, so its owner must
 * detach it before deleting it. Rows are numbered in three ways: view rows from the top of the
 * widget, absolute rows from the oldest history line kept, and stable rows, which add the lines
 * already dropped. The selection is stored in stable rows so that it stays on its text while
 * history scrolls away. Resizes go through a short timer before the model is resized and
 * sizeChanged is emitted.
 */
#include "ui/terminal/terminalview.h"

#include "ui/theme/brandpalette.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFontInfo>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>

#include <algorithm>

namespace {

QFont terminalFont()
{
    QFont font;
    // The first installed family wins; if there is none, the last name stays and the fixed-pitch
    // hint guides the substitute.
    for (const char *family : {"IBM Plex Mono", "Cascadia Mono", "Consolas", "Courier New"}) {
        font = QFont(QString::fromLatin1(family));
        if (QFontInfo(font).exactMatch())
            break;
    }
    font.setStyleHint(QFont::Monospace);
    font.setPointSize(11);
    return font;
}

// What decides a run: cells that differ only in their character share one.
bool sameLook(const VtScreen::Cell &a, bool aSelected, const VtScreen::Cell &b, bool bSelected)
{
    return aSelected == bSelected && a.hasFg == b.hasFg && a.hasBg == b.hasBg && a.fg == b.fg && a.bg == b.bg
           && a.fgIndex == b.fgIndex && a.bgIndex == b.bgIndex && a.bold == b.bold && a.underline == b.underline && a.inverse == b.inverse;
}

} // namespace

TerminalView::TerminalView(QWidget *parent) : QWidget(parent), m_blinkTimer(this), m_resizeTimer(this)
{
    setObjectName(QStringLiteral("terminalView"));
    setAccessibleName(tr("Terminal"));
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_InputMethodEnabled, true);
    // Qt no longer clears the background before painting, so paintEvent() must fill the whole
    // widget; its first fillRect does.
    setAttribute(Qt::WA_OpaquePaintEvent, true);
    setMouseTracking(true);
    setCursor(Qt::IBeamCursor);
    setFont(terminalFont());
    // Cells run left to right in every language, as programs address them.
    setLayoutDirection(Qt::LeftToRight);

    // Each tick repaints just the cursor's cell with a pixel around it. While the view is scrolled
    // back cursorRect() is null and nothing is repainted.
    m_blinkTimer.setInterval(530);
    connect(&m_blinkTimer, &QTimer::timeout, this, [this] {
        m_cursorBlinkOn = !m_cursorBlinkOn;
        const QRect rect = cursorRect();
        if (!rect.isNull())
            update(rect.adjusted(-1, -1, 1, 1));
    });
    // Each resize event restarts this timer, so dragging a window edge yields one new grid size 40
    // ms after the last event instead of a stream of them.
    m_resizeTimer.setSingleShot(true);
    m_resizeTimer.setInterval(40);
    connect(&m_resizeTimer, &QTimer::timeout, this, &TerminalView::applySizeFromWidget);

    // Must follow setFont(), as the cell size is measured from the widget's font.
    updateCellMetrics();
    m_ownScreen.reset();
    m_ownScreen.setSize(m_cols, m_rows);
}

void TerminalView::attachScreen(VtScreen *screen)
{
    m_attachedScreen = screen;
    // The view adopts the model's grid size here; the widget's own size reaches the model only
    // with the next applySizeFromWidget(). Null keeps the last counts.
    if (screen) {
        m_cols = screen->cols();
        m_rows = screen->rows();
    }
    update();
}

void TerminalView::feed(const QString &text)
{
    if (text.isEmpty())
        return;
    screen().feed(text);
    update();
}

void TerminalView::resetScreen()
{
    screen().reset();
    m_scrollOffset = 0;
    clearSelection();
    update();
}

void TerminalView::setPlaceholder(const QString &text)
{
    if (text == m_placeholder)
        return;
    m_placeholder = text;
    update();
}

void TerminalView::setResizeSyncEnabled(bool on)
{
    const bool was = m_resizeSyncEnabled;
    m_resizeSyncEnabled = on;
    // Switching on applies the current size without waiting for a resize event; switching off
    // cancels a resize still waiting in the timer.
    if (on)
        applySizeFromWidget();
    else if (was)
        m_resizeTimer.stop();
}

QColor TerminalView::defaultFg() const
{
    return BrandPalette::current().textSecondary;
}

QColor TerminalView::defaultBg() const
{
    return BrandPalette::current().inset;
}

QRect TerminalView::cursorRect() const
{
    // The cursor belongs to the live screen, so it has no place in the view while history is
    // shown.
    if (m_scrollOffset != 0)
        return {};
    return {m_margin + screen().cursorX() * m_cellWidth, m_margin + screen().cursorY() * m_cellHeight, m_cellWidth,
            m_cellHeight};
}

void TerminalView::updateCellMetrics()
{
    const QFontMetrics metrics(font());
    // One letter's advance stands for all cells, which relies on a fixed-pitch font. The minimum
    // of 1 keeps the divisions by cell size from dividing by zero.
    m_cellWidth = std::max(metrics.horizontalAdvance(QLatin1Char('M')), 1);
    m_cellHeight = std::max(metrics.lineSpacing(), 1);
}

void TerminalView::applySizeFromWidget()
{
    if (!m_resizeSyncEnabled)
        return;
    updateCellMetrics();
    const int width = this->width() - 2 * m_margin;
    const int height = this->height() - 2 * m_margin;
    // A widget too small for the minimum grid, as can happen during layout, leaves the model at
    // its last size instead of squeezing it.
    if (width < VtScreen::kMinCols * m_cellWidth || height < VtScreen::kMinRows * m_cellHeight)
        return;
    // Whole cells only: 805 usable pixels at 9 pixels a cell give 89 columns, and the 4 pixels
    // left over stay empty.
    const int cols = std::max(width / m_cellWidth, VtScreen::kMinCols);
    const int rows = std::max(height / m_cellHeight, VtScreen::kMinRows);
    // An unchanged grid ends here, so listeners are not told of resizes by a few pixels.
    if (cols == m_cols && rows == m_rows)
        return;
    m_cols = cols;
    m_rows = rows;
    // The model is resized before the signal goes out, so receivers find it at the new size.
    screen().setSize(cols, rows);
    emit sizeChanged(cols, rows);
    update();
}

int TerminalView::firstVisibleRow() const
{
    // Absolute row of the top line: 500 history lines and an offset of 30 give 470. The lower
    // bound covers an offset larger than the history now held.
    return std::max(0, screen().historyCount() - m_scrollOffset);
}

QPoint TerminalView::cellFromPos(const QPointF &pos) const
{
    const QPoint p = pos.toPoint();
    // The column may equal m_cols, one past the last cell: selection ends are exclusive, so the
    // last column could not be selected otherwise. Positions outside the widget are clamped to the
    // grid.
    const int col = m_cols <= 0 ? 0 : std::clamp((p.x() - m_margin) / m_cellWidth, 0, m_cols);
    const int viewRow = m_rows <= 1 ? 0 : std::clamp((p.y() - m_margin) / m_cellHeight, 0, m_rows - 1);
    return {col, absRowFromView(viewRow)};
}

QPoint TerminalView::stableFromAbs(const QPoint &cell) const
{
    // With 1000 lines dropped, absolute row 120 is stored as 1120. After 20 more are dropped,
    // absFromStable() turns 1120 into 100, where the same text now sits.
    return {cell.x(), int(cell.y() + screen().droppedLines())};
}

QPoint TerminalView::absFromStable(const QPoint &cell) const
{
    return {cell.x(), int(cell.y() - screen().droppedLines())};
}

bool TerminalView::dropStaleSelection()
{
    if (!m_selectionActive)
        return false;
    // Once the first selected line has left the history the whole selection goes, even if later
    // lines of it are still there.
    const int first = std::min(m_selectionAnchor.y(), m_selectionEnd.y());
    if (first >= screen().droppedLines())
        return false;
    m_selecting = false;
    m_selectionActive = false;
    return true;
}

bool TerminalView::hasSelection() const
{
    // Equal ends are a plain click, not a selection. The check on dropped lines repeats the one in
    // dropStaleSelection(), because lines can be dropped between two paints and this method
    // changes nothing.
    if (!m_selectionActive || m_selectionAnchor == m_selectionEnd)
        return false;
    return std::min(m_selectionAnchor.y(), m_selectionEnd.y()) >= screen().droppedLines();
}

void TerminalView::clearSelection()
{
    if (!m_selectionActive)
        return;
    m_selecting = false;
    m_selectionActive = false;
    update();
}

void TerminalView::selectAll()
{
    const VtScreen &model = screen();
    if (model.totalRows() <= 0)
        return;
    m_selectionActive = true;
    m_selectionAnchor = stableFromAbs({0, 0});
    // The end lies on the row after the last, so every real row comes before the end row and is
    // selected to its full width.
    m_selectionEnd = stableFromAbs({model.cols(), model.totalRows()});
    update();
}

QString TerminalView::selectedText() const
{
    if (!hasSelection())
        return {};
    const QPoint a = absFromStable(m_selectionAnchor);
    const QPoint e = absFromStable(m_selectionEnd);
    // textRange() takes the row before the column, the reverse of QPoint's x and y.
    return screen().textRange(a.y(), a.x(), e.y(), e.x());
}

void TerminalView::copySelection()
{
    // With nothing selected the clipboard keeps what it has.
    const QString text = selectedText();
    if (!text.isEmpty())
        QGuiApplication::clipboard()->setText(text, QClipboard::Clipboard);
}

bool TerminalView::selectionBounds(QPoint *start, QPoint *end) const
{
    if (!hasSelection())
        return false;
    *start = absFromStable(m_selectionAnchor);
    *end = absFromStable(m_selectionEnd);
    // Puts the ends in reading order: a drag upwards from row 10 to row 8 comes out as 8 to 10.
    // Painting relies on this order.
    if (end->y() < start->y() || (end->y() == start->y() && end->x() < start->x()))
        std::swap(*start, *end);
    return true;
}

void TerminalView::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    setFocus(Qt::MouseFocusReason);
    m_selecting = true;
    // Active from the press on, but hasSelection() stays false until the pointer reaches another
    // cell.
    m_selectionActive = true;
    m_selectionAnchor = m_selectionEnd = stableFromAbs(cellFromPos(event->position()));
    update();
    event->accept();
}

void TerminalView::mouseMoveEvent(QMouseEvent *event)
{
    if (!m_selecting) {
        QWidget::mouseMoveEvent(event);
        return;
    }
    m_selectionEnd = stableFromAbs(cellFromPos(event->position()));
    update();
    event->accept();
}

void TerminalView::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton || !m_selecting) {
        QWidget::mouseReleaseEvent(event);
        return;
    }
    m_selecting = false;
    m_selectionEnd = stableFromAbs(cellFromPos(event->position()));
    // A click without a drag therefore also removes the selection that was there before.
    if (m_selectionEnd == m_selectionAnchor)
        m_selectionActive = false;
    update();
    event->accept();
}

void TerminalView::wheelEvent(QWheelEvent *event)
{
    const int delta = event->angleDelta().y();
    // A purely horizontal scroll is left to the parent widget.
    if (delta == 0) {
        event->ignore();
        return;
    }
    // A usual wheel notch of 120 scrolls 3 lines. Small touchpad deltas below 80 still move one
    // line, where dividing by 40 could give 0.
    const int lines = std::abs(delta) < 80 ? 1 : std::abs(delta) / 40;
    if (delta > 0)
        m_scrollOffset = std::min(m_scrollOffset + lines, screen().historyCount());
    else
        m_scrollOffset = std::max(0, m_scrollOffset - lines);
    update();
    event->accept();
}

void TerminalView::focusInEvent(QFocusEvent *event)
{
    QWidget::focusInEvent(event);
    // Starts with the cursor shown, so it appears at once and not up to half a second later.
    m_cursorBlinkOn = true;
    m_blinkTimer.start();
    update();
}

void TerminalView::focusOutEvent(QFocusEvent *event)
{
    QWidget::focusOutEvent(event);
    m_blinkTimer.stop();
    m_cursorBlinkOn = true;
    update();
}

void TerminalView::paintEvent(QPaintEvent *)
{
    // Done before any selection state is read for this paint.
    dropStaleSelection();
    const VtScreen &model = screen();
    const QColor fgDefault = defaultFg();
    const QColor bgDefault = defaultBg();
    const QColor selectionBg = BrandPalette::current().selection;
    const bool dark = BrandPalette::isDark();
    QFont boldFont = font();
    boldFont.setWeight(QFont::Bold);

    QPainter painter(this);
    painter.setLayoutDirection(Qt::LeftToRight);
    painter.setFont(font());
    painter.fillRect(rect(), bgDefault);

    const int first = firstVisibleRow();
    QPoint selStart;
    QPoint selEnd;
    const bool anySelection = selectionBounds(&selStart, &selEnd);
    const auto cellSelected = [&](int row, int col) {
        if (!anySelection || row < selStart.y() || row > selEnd.y())
            return false;
        // The start column counts on the first row, the exclusive end column on the last, and rows
        // between are full. From column 5 of row 10 to column 3 of row 12 this takes row 10 from
        // column 5, all of row 11 and columns 0 to 2 of row 12.
        return col >= (row == selStart.y() ? selStart.x() : 0) && col < (row == selEnd.y() ? selEnd.x() : m_cols);
    };
    QString text;
    text.reserve(m_cols);
    // Whether the run holds a character that may not take its font's advance.
    bool gridText = false;
    // The first cell holds the look of the run being gathered, the second the cell being compared
    // with it.
    VtScreen::Cell cells[2];
    for (int r = 0; r < m_rows; ++r) {
        const int y = m_margin + r * m_cellHeight;
        const int row = first + r;
        const auto paintRun = [&](int j, int k, const VtScreen::Cell &look, bool selected) {
            QColor bg = look.hasBg ? look.background(dark) : bgDefault;
            QColor fg = look.hasFg ? look.foreground(dark) : fgDefault;
            if (look.inverse)
                std::swap(bg, fg);
            // Set after the inverse swap, so selected cells share one background whatever their
            // own colours.
            if (selected)
                bg = selectionBg;
            const QRect box(m_margin + j * m_cellWidth, y, (k - j) * m_cellWidth, m_cellHeight);
            painter.fillRect(box, bg);
            if (!text.trimmed().isEmpty()) {
                painter.setPen(fg);
                painter.setFont(look.bold ? boldFont : font());
                // With plain characters the font's fixed advance keeps the text on the grid, so
                // one call draws the whole run.
                if (!gridText) {
                    painter.drawText(box, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text);
                } else {
                    // A fallback font's glyphs have advances of their own: each
                    // character is put on its cells, a wide one on two.
                    for (int col = j; col < k; ++col) {
                        const VtScreen::Cell cell = model.cellAt(row, col);
                        QString glyph;
                        VtScreen::appendCellText(glyph, cell);
                        int span = cell.wide ? 2 : 1;
                        // A character outside the basic plane can be split over two cells, a
                        // surrogate half in each. Both halves are joined here, as neither can be
                        // drawn alone.
                        if (cell.ch.isHighSurrogate() && col + 1 < m_cols) {
                            VtScreen::appendCellText(glyph, model.cellAt(row, col + 1));
                            span = 2;
                        }
                        if (!glyph.trimmed().isEmpty()) {
                            painter.drawText(QRect(m_margin + col * m_cellWidth, y, span * m_cellWidth, m_cellHeight),
                                             Qt::AlignHCenter | Qt::AlignVCenter | Qt::TextSingleLine, glyph);
                        }
                        // Together with the loop's own ++col this skips the second cell of a pair:
                        // a span of 2 at column 4 continues at column 6.
                        col += span - 1;
                    }
                }
            }
            // Outside the text check, so underlined blanks show their line too.
            if (look.underline) {
                painter.setPen(fg);
                painter.drawLine(box.left(), box.bottom() - 1, box.right(), box.bottom() - 1);
            }
        };
        // Characters below U+0300 are trusted to keep the font's advance: "é" (U+00E9) stays on
        // the quick path, a box-drawing line (U+2500) does not. One such cell switches its whole
        // run to placing by cell.
        const auto offGrid = [](const VtScreen::Cell &cell) {
            return cell.wide || cell.wideTail || cell.mark.unicode() != 0 || cell.ch.unicode() >= 0x300;
        };
        cells[0] = model.cellAt(row, 0);
        bool runSelected = cellSelected(row, 0);
        int start = 0;
        text.clear();
        VtScreen::appendCellText(text, cells[0]);
        gridText = offGrid(cells[0]);
        for (int k = 1; k <= m_cols; ++k) {
            // The extra step at k == m_cols paints the last run and breaks before reading past the
            // row.
            if (k == m_cols) {
                paintRun(start, k, cells[0], runSelected);
                break;
            }
            cells[1] = model.cellAt(row, k);
            const bool selected = cellSelected(row, k);
            // Selection is part of the look, so a run also splits where the selection begins or
            // ends.
            if (!sameLook(cells[0], runSelected, cells[1], selected)) {
                paintRun(start, k, cells[0], runSelected);
                start = k;
                cells[0] = cells[1];
                runSelected = selected;
                text.clear();
                gridText = false;
            }
            VtScreen::appendCellText(text, cells[1]);
            gridText = gridText || offGrid(cells[1]);
        }
    }

    if (m_scrollOffset == 0 && !m_placeholder.isEmpty() && model.isEmpty()) {
        painter.setPen(BrandPalette::current().textMuted);
        painter.setFont(font());
        painter.drawText(rect().adjusted(m_margin, m_margin, -m_margin, -m_margin),
                         Qt::AlignCenter | Qt::TextWordWrap, m_placeholder);
    }

    // Drawn last, over the finished cells, and only with focus; an unfocused view shows no cursor
    // at all.
    if (hasFocus() && m_cursorBlinkOn && model.cursorVisible() && m_scrollOffset == 0) {
        const QRect box = cursorRect();
        const BrandPalette palette = BrandPalette::current();
        painter.fillRect(box, palette.withAlpha(palette.accent, 180));
        QString glyph;
        // The cursor's row counts within the live screen, so the history is added: row 3 after 200
        // history lines is absolute row 203.
        VtScreen::appendCellText(glyph, model.cellAt(model.historyCount() + model.cursorY(), model.cursorX()));
        // The cursor covers one cell, and half of a surrogate pair cannot be drawn by itself.
        if (!glyph.trimmed().isEmpty() && !glyph.at(0).isSurrogate()) {
            painter.setPen(bgDefault);
            painter.setFont(font());
            painter.drawText(box, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, glyph);
        }
    }
}

void TerminalView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    if (m_resizeSyncEnabled)
        m_resizeTimer.start();
}

void TerminalView::contextMenuEvent(QContextMenuEvent *event)
{
    QMenu menu(this);
    QAction *copy = menu.addAction(tr("Copy"));
    copy->setEnabled(hasSelection());
    QAction *paste = menu.addAction(tr("Paste"));
    QAction *all = menu.addAction(tr("Select All"));
    QAction *chosen = menu.exec(event->globalPos());
    // A dismissed menu returns null, which matches none of the actions.
    if (chosen == copy)
        copySelection();
    else if (chosen == paste)
        pasteClipboard();
    else if (chosen == all)
        selectAll();
    event->accept();
}

void TerminalView::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    switch (event->type()) {
    // The accessible name is stored text and has to be set again; the menu is translated anew each
    // time it opens.
    case QEvent::LanguageChange:
        setAccessibleName(tr("Terminal"));
        break;
    // A new font or style can change the cell size, so the grid is counted again; if the counts
    // come out the same, applySizeFromWidget() stops without a signal.
    case QEvent::PaletteChange:
    case QEvent::FontChange:
    case QEvent::StyleChange:
        // A widget not shown yet has no size of its own (the constructor's
        // font lands here too): its first resize applies one.
        if (isVisible())
            applySizeFromWidget();
        break;
    default:
        break;
    }
}
