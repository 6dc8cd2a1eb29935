/*
 * Keeps the cell grid of a terminal screen, its cursor, pen, margins and modes, and the lines that
 * have scrolled off the top. Text enters through putChar() or putText(), which hands anything but
 * plain one-column writing to putTextSlow(); both wrap through lineFeed(), and a full-screen
 * scroll on the main screen moves lines into m_history. Erasing, inserting and scrolling act on
 * m_lines, which holds whichever of the two screens is showing, while m_mainLines keeps the main
 * one meanwhile. The reading methods go through cellAt(), whose row numbers run over the history
 * first and then the screen.
 */
#include "core/terminal/vtscreen.h"

#include "core/terminal/ansitexthelper.h"
#include "core/terminal/charwidth.h"

#include <algorithm>
#include <utility>

VtScreen::VtScreen()
{
    reset();
}

// Returns all state to the defaults but keeps the size: m_cols and m_rows are read here, not set.
// The blank line is built before m_lines, which is filled with copies of it.
void VtScreen::reset()
{
    m_state = ParserState::Ground;
    m_buffer.clear();
    m_csiOverflow = false;
    m_pen = Sgr{};
    m_savedPen = Sgr{};
    m_cursorX = m_cursorY = 0;
    m_savedX = m_savedY = 0;
    m_scrollTop = 0;
    m_scrollBottom = m_rows - 1;
    m_cursorVisible = true;
    m_appCursorKeys = false;
    m_appKeypad = false;
    m_bracketedPaste = false;
    m_altScreen = false;
    m_insertMode = false;
    m_autoWrap = true;
    m_originMode = false;
    m_g0LineDrawing = m_g1LineDrawing = m_shiftOut = false;
    m_lastCharSize = 0;
    m_tabStops.clear();
    resetTabStops(0);
    // Counted before the history and the screen are replaced, so the rows thrown away here are
    // included.
    m_droppedLines += totalRows();
    m_history.clear();
    m_mainLines.clear();
    m_blankLine = Line(m_cols, blankCell());
    m_lines = QList<Line>(m_rows, m_blankLine);
}

// Adds the character and the bold, underline and inverse attributes to the pen's colours. NUL is
// stored as a space, so writing it still fills a cell.
VtScreen::Cell VtScreen::styled(QChar ch) const
{
    Cell cell = erasedCell();
    cell.ch = ch.unicode() == 0 ? QChar(u' ') : ch;
    cell.bold = m_pen.bold;
    cell.underline = m_pen.underline;
    cell.inverse = m_pen.inverse;
    return cell;
}

// Takes only the colours from the pen. Bold, underline and inverse stay at the cell's defaults, so
// an erased area gets the background but no underline.
VtScreen::Cell VtScreen::erasedCell() const
{
    Cell cell;
    cell.hasFg = m_pen.hasFg;
    cell.hasBg = m_pen.hasBg;
    cell.fg = m_pen.fg;
    cell.bg = m_pen.bg;
    cell.fgIndex = m_pen.fgIndex;
    cell.bgIndex = m_pen.bgIndex;
    return cell;
}

VtScreen::Line VtScreen::erasedLine() const
{
    // Without pen colours an erased line equals the prebuilt blank one, so no new line has to be
    // filled.
    if (!m_pen.hasFg && !m_pen.hasBg)
        return m_blankLine;
    return Line(m_cols, erasedCell());
}

void VtScreen::appendCellText(QString &out, const Cell &cell)
{
    // The trailing half of a wide character holds only a filler space; copying it would put a
    // stray blank after the character.
    if (cell.wideTail)
        return;
    out.append(cell.ch.unicode() == 0 ? QChar(u' ') : cell.ch);
    if (cell.mark.unicode() != 0)
        out.append(cell.mark);
}

QColor VtScreen::Cell::foreground(bool dark) const
{
    if (fgIndex < 0)
        return fg;
    // Indexes from 8 up are the second set of eight colours: 9 becomes colour 1 with the second
    // argument true. A negative index means the colour is held directly in the cell.
    return AnsiTextHelper::ansiColor(fgIndex % 8, fgIndex >= 8,
                                     dark ? AnsiTextHelper::State::Dark : AnsiTextHelper::State::Light);
}

QColor VtScreen::Cell::background(bool dark) const
{
    if (bgIndex < 0)
        return bg;
    return AnsiTextHelper::ansiColor(bgIndex % 8, bgIndex >= 8,
                                     dark ? AnsiTextHelper::State::Dark : AnsiTextHelper::State::Light);
}

// Brings a line to the current width by cutting or by padding with plain blanks. It may resize the
// line, so take pointers into its cells after this call, as putText() does.
void VtScreen::ensureLineWidth(Line &line) const
{
    if (line.size() > m_cols)
        line.resize(m_cols);
    else if (line.size() < m_cols)
        line.resize(m_cols, blankCell());
}

// Writing and moving

namespace {

// DEC line drawing for 0x60..0x7E, as libvterm and xterm show it.
constexpr char16_t kLineDrawing[] = {
    0x25C6, 0x2592, 0x2409, 0x240C, 0x240D, 0x240A, 0x00B0, 0x00B1, 0x2424, 0x240B, 0x2518, 0x2510,
    0x250C, 0x2514, 0x253C, 0x23BA, 0x23BB, 0x2500, 0x23BC, 0x23BD, 0x251C, 0x2524, 0x2534, 0x252C,
    0x2502, 0x2A7D, 0x2A7E, 0x03C0, 0x2260, 0x00A3, 0x00B7,
};

} // namespace

void VtScreen::putChar(QChar ch)
{
    putText(QStringView(&ch, 1));
}

void VtScreen::putText(QStringView text)
{
    if (text.isEmpty())
        return;
    // Kept for REP: the last character, a surrogate pair whole (its halves
    // may come in two calls).
    const QChar last = text.back();
    // If this call holds a single unit, the one before it comes from the previous call, and only
    // if that call left one lone unit. A high half in one call and a low half in the next are thus
    // joined.
    const QChar before = text.size() > 1 ? text[text.size() - 2] : m_lastCharSize == 1 ? m_lastChar[0] : QChar();
    if (last.isLowSurrogate() && before.isHighSurrogate()) {
        m_lastChar[0] = before;
        m_lastChar[1] = last;
        m_lastCharSize = 2;
    } else {
        m_lastChar[0] = last;
        m_lastCharSize = 1;
    }
    // Below the first combining mark every character takes one column.
    const bool plain = std::all_of(text.begin(), text.end(), [](QChar unit) { return unit.unicode() < 0x300; });
    // The fast path below copies runs of cells and is right only if every unit takes one column,
    // nothing has to shift right, the line wraps and no character is mapped.
    if (!plain || m_insertMode || !m_autoWrap || lineDrawing()) {
        putTextSlow(text);
        return;
    }
    Cell cell = styled(u' ');
    const QChar *next = text.data();
    const QChar *const end = next + text.size();
    while (next < end) {
        // The wrap is delayed. Filling column 79 of 80 leaves the cursor at 80 with no line feed;
        // only the next character moves to column 0 of the following row. Other methods must
        // therefore expect m_cursorX == m_cols.
        if (m_cursorX >= m_cols) {
            m_cursorX = 0;
            lineFeed();
        }
        if (m_cursorY < 0 || m_cursorY >= m_lines.size())
            return;
        // Fetched anew for each run, since lineFeed() may have moved the cursor or shifted the
        // lines.
        Line &line = m_lines[m_cursorY];
        ensureLineWidth(line);
        Cell *cells = line.data() + m_cursorX;
        // At least 1 here, so cells[count - 1] below is valid. With 80 columns, the cursor at 70
        // and 25 characters left, this run takes 10 and the next takes 15.
        const qsizetype count = std::min<qsizetype>(end - next, m_cols - m_cursorX);
        // Half of a wide character overwritten: its other half goes too.
        if (cells[0].wideTail)
            cells[-1] = blankCell();
        if (cells[count - 1].wide && m_cursorX + count < m_cols)
            cells[count] = blankCell();
        for (qsizetype i = 0; i < count; ++i) {
            cell.ch = next[i].unicode() == 0 ? QChar(u' ') : next[i];
            cells[i] = cell;
        }
        next += count;
        m_cursorX += int(count);
    }
}

// The cell a combining mark joins: the one before the cursor, the start of a
// wide character for its trailing half. None at the start of a line.
VtScreen::Cell *VtScreen::markTarget()
{
    if (m_cursorY < 0 || m_cursorY >= m_lines.size())
        return nullptr;
    Line &line = m_lines[m_cursorY];
    ensureLineWidth(line);
    // With a wrap pending the cursor is at m_cols, so the mark joins the last column. If that cell
    // is a trailing half, the column before it is used.
    int col = std::min(m_cursorX, m_cols) - 1;
    if (col >= 0 && line[col].wideTail)
        --col;
    return col >= 0 ? &line[col] : nullptr;
}

// One code unit at a time, for insert mode, wrap off and line drawing.
void VtScreen::putTextSlow(QStringView text)
{
    // The pen cannot change during a call, so one styled cell serves as the template and only its
    // character and width flag change.
    Cell cell = styled(u' ');
    const bool drawing = lineDrawing();
    for (const QChar unit : text) {
        // Surrogate halves are not measured on their own, and while line drawing is on every unit
        // counts as one column.
        const int width = unit.isSurrogate() || drawing ? 1 : terminalCharWidth(unit.unicode());
        if (width == 0) {
            // A cell holds one mark: a second one for the same cell is dropped, as is one with no
            // cell to join. The cursor does not move.
            if (Cell *target = markTarget(); target && target->mark.unicode() == 0)
                target->mark = unit;
            continue;
        }
        // A pair's halves take a cell each: the high one wraps as a wide character.
        const bool wide = width == 2 || unit.isHighSurrogate();
        // A wide character does not fit in the last column alone, so it wraps one column early and
        // leaves that column as it was.
        if (m_cursorX >= m_cols || (wide && m_cursorX == m_cols - 1)) {
            if (m_autoWrap) {
                m_cursorX = 0;
                lineFeed();
            } else {
                // Without wrapping, step back just far enough to fit: of 80 columns, a wide
                // character goes to 78 and a narrow one to 79.
                m_cursorX = m_cols - (wide ? 2 : 1);
            }
        }
        if (m_cursorY < 0 || m_cursorY >= m_lines.size())
            return;
        Line &line = m_lines[m_cursorY];
        ensureLineWidth(line);
        // The insertion makes the line longer than the screen; the resize drops the cells pushed
        // past the right edge.
        if (m_insertMode) {
            line.insert(m_cursorX, width, blankCell());
            line.resize(m_cols);
        }
        // Half of a wide character overwritten: its other half goes too.
        if (line[m_cursorX].wideTail && m_cursorX > 0)
            line[m_cursorX - 1] = blankCell();
        // The last column this character covers. If a wide character starts there, its trailing
        // half lies one further right and would be left without its start.
        const int last = m_cursorX + width - 1;
        if (line[last].wide && last + 1 < m_cols)
            line[last + 1] = blankCell();
        const char16_t c = unit.unicode();
        if (c == 0)
            cell.ch = u' ';
        else if (drawing && c >= 0x60 && c <= 0x7E)
            cell.ch = QChar(kLineDrawing[c - 0x60]);
        else
            cell.ch = unit;
        cell.wide = width == 2;
        line[m_cursorX] = cell;
        if (width == 2) {
            Cell tail = cell;
            tail.ch = u' ';
            tail.wide = false;
            tail.wideTail = true;
            line[m_cursorX + 1] = tail;
        }
        // With wrapping off the cursor stays within the line, so further characters keep replacing
        // the last column.
        if (m_autoWrap)
            m_cursorX += width;
        else
            m_cursorX = std::min(m_cursorX + width, m_cols - 1);
    }
    // The stored character is replaced by its drawn form, because repeatLastChar() writes with the
    // mapping off. For example, 'q' (0x71) is entry 17 and is kept as 0x2500.
    if (drawing && m_lastCharSize == 1) {
        const char16_t c = m_lastChar[0].unicode();
        if (c >= 0x60 && c <= 0x7E)
            m_lastChar[0] = QChar(kLineDrawing[c - 0x60]);
    }
}

void VtScreen::repeatLastChar(int n)
{
    // Nothing is repeated before the first character, nor while a wrap is pending, when no column
    // is left on the line.
    if (m_lastCharSize == 0 || m_cursorX >= m_cols)
        return;
    // As libvterm: copies stop at the end of the line, which also bounds the work.
    const int count = std::min(std::max(n, 1), (m_cols - m_cursorX) / m_lastCharSize);
    QVarLengthArray<QChar, 256> text;
    for (int i = 0; i < count; ++i)
        text.append(m_lastChar, m_lastCharSize);
    // Already mapped: the copies are written as they are.
    const bool g0 = std::exchange(m_g0LineDrawing, false);
    const bool g1 = std::exchange(m_g1LineDrawing, false);
    putText(QStringView(text.constData(), text.size()));
    m_g0LineDrawing = g0;
    m_g1LineDrawing = g1;
}

// Moves down one row and keeps the column. Only the bottom margin scrolls; a cursor below the
// region moves down to the last row and stays there.
void VtScreen::lineFeed()
{
    if (m_cursorY == m_scrollBottom)
        scrollUp(1);
    else if (m_cursorY < m_rows - 1)
        ++m_cursorY;
}

// The mirror of lineFeed(): only the top margin scrolls, and a cursor above the region stops at
// row 0.
void VtScreen::reverseIndex()
{
    if (m_cursorY == m_scrollTop)
        scrollDown(1);
    else if (m_cursorY > 0)
        --m_cursorY;
}

void VtScreen::carriageReturn()
{
    m_cursorX = 0;
}

// Also blanks the cell it moves onto, unlike cursorLeft(). With a wrap pending it goes from m_cols
// to the last column and clears the character just written there.
void VtScreen::backspace()
{
    if (m_cursorX <= 0)
        return;
    --m_cursorX;
    if (m_cursorY < 0 || m_cursorY >= m_lines.size() || m_cursorX >= m_cols)
        return;
    Line &line = m_lines[m_cursorY];
    ensureLineWidth(line);
    line[m_cursorX] = styled(u' ');
}

void VtScreen::cursorLeft()
{
    if (m_cursorX > 0)
        --m_cursorX;
}

// Sets default stops at multiples of 8 from column `from` on and leaves earlier ones alone.
// Widening from 80 to 100 columns adds 80, 88 and 96 while stops set by the program survive;
// narrowing only cuts the list.
void VtScreen::resetTabStops(int from)
{
    m_tabStops.resize(m_cols);
    for (int col = std::max(from, 0); col < m_cols; ++col)
        m_tabStops[col] = col % 8 == 0;
}

// Moves to the next stop without touching any cells: from column 3 to 8, from 8 to 16. With no
// stop ahead it ends in the last column.
void VtScreen::tab()
{
    int col = m_cursorX + 1;
    while (col < m_cols - 1 && !m_tabStops[col])
        ++col;
    m_cursorX = std::min(col, m_cols - 1);
}

void VtScreen::backTab()
{
    // Starts one column left of the cursor, so standing on a stop still moves: from 16 to 8. The
    // loop tests col > 0 before the lookup, which keeps -1 from being used as an index.
    int col = std::min(m_cursorX, m_cols - 1) - 1;
    while (col > 0 && !m_tabStops[col])
        --col;
    m_cursorX = std::max(col, 0);
}

void VtScreen::setTabStop()
{
    // With a wrap pending the cursor is one past the end of m_tabStops, so no stop is set.
    if (m_cursorX >= 0 && m_cursorX < m_cols)
        m_tabStops[m_cursorX] = true;
}

void VtScreen::clearTabStop(bool all)
{
    if (all)
        m_tabStops.fill(false);
    else if (m_cursorX >= 0 && m_cursorX < m_cols)
        m_tabStops[m_cursorX] = false;
}

// Row and column count from 1, and anything lower is taken as 1. In origin mode the row is
// relative to the top margin and held inside the region: with margins 4 and 19, row 3 becomes 6.
void VtScreen::setCursor(int row, int col)
{
    const int top = m_originMode ? m_scrollTop : 0;
    const int bottom = m_originMode ? m_scrollBottom : m_rows - 1;
    // The sum is made in 64 bits because a huge row number plus the top margin could overflow an
    // int before it is clamped.
    m_cursorY = int(std::clamp<qint64>(qint64(top) + std::max(row, 1) - 1, top, bottom));
    m_cursorX = std::clamp(std::max(col, 1) - 1, 0, m_cols - 1);
}

// Also cancels a pending wrap, since m_cols becomes the last column.
void VtScreen::clampCursor()
{
    m_cursorX = std::clamp(m_cursorX, 0, m_cols - 1);
    m_cursorY = std::clamp(m_cursorY, 0, m_rows - 1);
}

// There is a single saved slot: a second save replaces the first. Margins, modes and character
// sets are not part of it.
void VtScreen::saveCursor()
{
    m_savedX = m_cursorX;
    m_savedY = m_cursorY;
    m_savedPen = m_pen;
}

void VtScreen::restoreCursor()
{
    m_cursorX = m_savedX;
    m_cursorY = m_savedY;
    m_pen = m_savedPen;
    // The screen may have shrunk since the save, so the saved position can lie outside it.
    clampCursor();
}

// Scrolling. Counts come from program output and may be huge: each one is
// cut to the height of the region, as libvterm and xterm do, and lines move
// in one pass.

void VtScreen::pushHistory(Line line)
{
    m_history.append(std::move(line));
}

void VtScreen::trimHistory()
{
    if (m_history.size() > kMaxHistory) {
        // Removing old lines lowers the row number of those that remain; m_droppedLines records by
        // how much in total.
        m_droppedLines += m_history.size() - kMaxHistory;
        m_history.remove(0, m_history.size() - kMaxHistory);
    }
}

// Lines top..bottom move `steps` rows up (or down); the rows left behind
// become blank. `steps` is at most the height of the range.
void VtScreen::shiftUp(int top, int bottom, int steps)
{
    // Runs from the top so that each line is read before it is overwritten. With rows 2 to 6 and 2
    // steps, rows 4 to 6 land on 2 to 4, then 5 and 6 become blank.
    for (int row = top; row + steps <= bottom; ++row)
        m_lines[row] = std::move(m_lines[row + steps]);
    const Line blank = erasedLine();
    for (int row = bottom - steps + 1; row <= bottom; ++row)
        m_lines[row] = blank;
}

void VtScreen::shiftDown(int top, int bottom, int steps)
{
    // Runs from the bottom for the same reason as in shiftUp(): going the other way would
    // overwrite lines still to be moved.
    for (int row = bottom; row - steps >= top; --row)
        m_lines[row] = std::move(m_lines[row - steps]);
    const Line blank = erasedLine();
    for (int row = top; row < top + steps; ++row)
        m_lines[row] = blank;
}

void VtScreen::scrollUp(int n)
{
    if (m_lines.isEmpty())
        return;
    const int top = std::clamp(m_scrollTop, 0, m_rows - 1);
    const int bottom = std::clamp(m_scrollBottom, top, m_rows - 1);
    const int height = bottom - top + 1;
    const int count = std::max(n, 1);
    const int steps = std::min(count, height);
    // Only lines leaving a full-height region of the main screen are kept. Those scrolled out of a
    // partial region or off the alternate screen are lost.
    if (top == 0 && bottom == m_rows - 1 && !m_altScreen) {
        for (int i = 0; i < steps; ++i)
            pushHistory(std::move(m_lines[i]));
        // Trimmed once after the whole batch, so the front of the history is cut in one go.
        trimHistory();
        m_lines.remove(0, steps);
        // As many lines are added as were removed, which keeps m_lines at m_rows entries.
        m_lines.insert(m_lines.size(), steps, erasedLine());
        return;
    }
    shiftUp(top, bottom, steps);
}

// Lines pushed out at the bottom are lost, and the rows opened at the top are blank; nothing comes
// back from the history.
void VtScreen::scrollDown(int n)
{
    if (m_lines.isEmpty())
        return;
    const int top = std::clamp(m_scrollTop, 0, m_rows - 1);
    const int bottom = std::clamp(m_scrollBottom, top, m_rows - 1);
    shiftDown(top, bottom, std::min(std::max(n, 1), bottom - top + 1));
}

void VtScreen::insertLines(int n)
{
    if (m_cursorY < 0 || m_cursorY >= m_lines.size())
        return;
    // The max keeps the range at least one row high when the cursor is below the bottom margin;
    // then only the cursor's row is affected.
    const int bottom = std::max(std::min(m_scrollBottom, m_rows - 1), m_cursorY);
    shiftDown(m_cursorY, bottom, std::min(std::max(n, 1), bottom - m_cursorY + 1));
}

void VtScreen::deleteLines(int n)
{
    if (m_cursorY < 0 || m_cursorY >= m_lines.size())
        return;
    const int bottom = std::max(std::min(m_scrollBottom, m_rows - 1), m_cursorY);
    shiftUp(m_cursorY, bottom, std::min(std::max(n, 1), bottom - m_cursorY + 1));
}

void VtScreen::insertChars(int n)
{
    if (m_cursorY < 0 || m_cursorY >= m_lines.size())
        return;
    Line &line = m_lines[m_cursorY];
    if (m_cursorX < 0 || m_cursorX >= line.size())
        return;
    // Cells pushed past the right edge are lost, so more than the rest of
    // the line changes nothing further.
    const qsizetype steps = std::min<qsizetype>(std::max(n, 1), line.size() - m_cursorX);
    if (line.size() == m_cols) {
        // In place: a full line neither grows nor reallocates.
        Cell *cells = line.data();
        // The ranges overlap and the cells go right, so they are copied from the end. With 80
        // columns, the cursor at 10 and 3 steps, cells 10 to 76 move to 13 to 79 and 10 to 12 are
        // erased.
        std::move_backward(cells + m_cursorX, cells + m_cols - steps, cells + m_cols);
        std::fill(cells + m_cursorX, cells + m_cursorX + steps, erasedCell());
        return;
    }
    line.insert(m_cursorX, steps, erasedCell());
    line.resize(std::min<qsizetype>(line.size(), m_cols));
}

void VtScreen::deleteChars(int n)
{
    if (m_cursorY < 0 || m_cursorY >= m_lines.size())
        return;
    Line &line = m_lines[m_cursorY];
    if (m_cursorX >= 0 && m_cursorX < line.size()) {
        const qsizetype steps = std::min<qsizetype>(std::max(n, 1), line.size() - m_cursorX);
        if (line.size() == m_cols) {
            Cell *cells = line.data();
            // Here the cells go left, so a forward move is right for the overlap. With 80 columns,
            // the cursor at 10 and 3 steps, 13 to 79 move to 10 to 76 and 77 to 79 are erased.
            std::move(cells + m_cursorX + steps, cells + m_cols, cells + m_cursorX);
            std::fill(cells + m_cols - steps, cells + m_cols, erasedCell());
            return;
        }
        line.remove(m_cursorX, steps);
    }
    if (line.size() < m_cols)
        line.resize(m_cols, erasedCell());
}

// Erasing: erased cells keep the pen's colours (erasedCell).

void VtScreen::eraseCells(Line &line, int from, int to) const
{
    // The range is half-open, from `from` up to but not including `to`, and is cut to the line, so
    // callers may pass a cursor resting at m_cols.
    ensureLineWidth(line);
    from = std::max(from, 0);
    to = std::min(to, m_cols);
    if (from < to)
        std::fill(line.begin() + from, line.begin() + to, erasedCell());
}

void VtScreen::eraseInLine(int mode)
{
    if (m_cursorY < 0 || m_cursorY >= m_lines.size())
        return;
    Line &line = m_lines[m_cursorY];
    // Mode 0 erases from the cursor to the end, mode 1 from the start through the cursor's own
    // cell, any other value the whole line. The cursor stays put.
    if (mode == 0)
        eraseCells(line, m_cursorX, m_cols);
    else if (mode == 1)
        eraseCells(line, 0, m_cursorX + 1);
    else
        eraseCells(line, 0, m_cols);
}

void VtScreen::eraseInDisplay(int mode)
{
    const Line blank = erasedLine();
    switch (mode) {
    case 0:
        eraseInLine(0);
        for (qsizetype row = m_cursorY + 1; row < m_lines.size(); ++row)
            m_lines[row] = blank;
        break;
    case 1:
        for (qsizetype row = 0; row < std::min<qsizetype>(m_cursorY, m_lines.size()); ++row)
            m_lines[row] = blank;
        eraseInLine(1);
        break;
    // Mode 2 overwrites the screen without saving its lines to the history; mode 3 empties the
    // history as well.
    case 2:
    case 3:
        for (Line &line : m_lines)
            line = blank;
        if (mode == 3) {
            m_droppedLines += m_history.size();
            m_history.clear();
        }
        break;
    default:
        break;
    }
}

void VtScreen::eraseChars(int n)
{
    if (m_cursorY < 0 || m_cursorY >= m_lines.size())
        return;
    // With a wrap pending the last column is the one erased. Limiting the count to the rest of the
    // line before adding also keeps a huge n from overflowing.
    const int from = std::min(m_cursorX, m_cols - 1);
    eraseCells(m_lines[m_cursorY], from, from + std::min(std::max(n, 1), m_cols - from));
}

// Modes and the alternate screen

void VtScreen::setMode(int mode, bool on)
{
    if (mode == 4)
        m_insertMode = on;
}

void VtScreen::setPrivateMode(int mode, bool on)
{
    switch (mode) {
    case 1:
        m_appCursorKeys = on;
        break;
    case 6:
        m_originMode = on;
        // Must follow the change of m_originMode, which setCursor() reads: switching on goes to
        // the top margin, switching off to the top of the screen.
        setCursor(1, 1);
        break;
    case 7:
        m_autoWrap = on;
        break;
    case 25:
        m_cursorVisible = on;
        break;
    case 2004:
        m_bracketedPaste = on;
        break;
    case 47:
    case 1047:
        switchAltScreen(on);
        break;
    case 1048:
        if (on)
            saveCursor();
        else
            restoreCursor();
        break;
    case 1049:
        if (on) {
            saveCursor();
            switchAltScreen(true);
        } else {
            restoreCursor();
            switchAltScreen(false);
        }
        break;
    default:
        break;
    }
}

// The cursor stays where it is both ways, as in xterm and libvterm; only
// 1049 and 1048 save and restore it.
void VtScreen::switchAltScreen(bool on)
{
    // A repeated switch must do nothing: a second "on" would overwrite the kept main screen with
    // the alternate one.
    if (on == m_altScreen)
        return;
    if (on) {
        m_mainLines = m_lines;
        m_lines = QList<Line>(m_rows, erasedLine());
        m_altScreen = true;
        return;
    }
    if (!m_mainLines.isEmpty())
        m_lines = m_mainLines;
    m_mainLines.clear();
    m_altScreen = false;
    clampCursor();
}

// Resizing never re-wraps text; lines cut from the top of the main screen
// go to the history.

void VtScreen::setSize(int cols, int rows)
{
    cols = std::clamp(cols, kMinCols, kMaxCols);
    rows = std::clamp(rows, kMinRows, kMaxRows);
    if (cols == m_cols && rows == m_rows)
        return;
    // Fewer rows: blank lines below the cursor go first, as libvterm drops
    // them, so the text above stays on screen; only what is still too much
    // leaves the top of the main screen for the history. The alternate
    // screen is cut from the bottom, and so is an untouched screen (its
    // owner sizes it right after construction): its blank lines would only
    // fill the history and make it look used.
    if (rows < m_lines.size() && !m_altScreen && !isEmpty()) {
        // Example: 24 rows become 20 with the cursor on row 21 and rows 22 and 23 blank. Those two
        // are removed, the top two lines go to the history, and the cursor ends on row 19, still
        // on its text.
        int surplus = int(m_lines.size()) - rows;
        // Blank: no character written, whatever the cells' colours.
        const auto blank = [](const Line &line) {
            return std::all_of(line.begin(), line.end(), [](const Cell &cell) {
                return (cell.ch == u' ' || cell.ch.unicode() == 0) && cell.mark.unicode() == 0;
            });
        };
        // Stops at the cursor's row, so that row is not removed even if it is blank.
        while (surplus > 0 && m_lines.size() - 1 > m_cursorY && blank(m_lines.constLast())) {
            m_lines.removeLast();
            --surplus;
        }
        for (int i = 0; i < surplus; ++i)
            pushHistory(std::move(m_lines[i]));
        trimHistory();
        m_lines.remove(0, surplus);
        m_cursorY = std::max(m_cursorY - surplus, 0);
    }
    const int oldCols = m_cols;
    m_cols = cols;
    m_rows = rows;
    resetTabStops(oldCols);
    // erasedLine() hands out this line, so it has to match the new width.
    m_blankLine = Line(m_cols, blankCell());
    const auto fit = [this](QList<Line> &lines) {
        if (lines.size() > m_rows)
            lines.resize(m_rows);
        else if (lines.size() < m_rows)
            lines.insert(lines.size(), m_rows - lines.size(), blankLine());
        for (Line &line : lines) {
            if (line.isEmpty())
                line = blankLine();
            else
                ensureLineWidth(line);
        }
    };
    fit(m_lines);
    // The hidden main screen is resized too, so it fits when the alternate screen is left. Its
    // surplus rows are cut from the bottom.
    if (!m_mainLines.isEmpty() || m_altScreen)
        fit(m_mainLines);
    // Old margins may lie outside the new height, so the region becomes the whole screen again.
    m_scrollTop = 0;
    m_scrollBottom = m_rows - 1;
    clampCursor();
}

// Reading

VtScreen::Cell VtScreen::cellAt(int row, int col) const
{
    // With 100 history lines, row 105 is screen row 5. A position outside the stored lines reads
    // as a blank cell.
    if (row < 0 || col < 0 || col >= m_cols)
        return blankCell();
    const Line *line = nullptr;
    if (row < m_history.size())
        line = &m_history[row];
    else if (row - m_history.size() < m_lines.size())
        line = &m_lines[row - m_history.size()];
    // History lines keep the width they had when stored, because setSize() does not touch them;
    // after widening, the missing columns read as blank.
    if (!line || col >= line->size())
        return blankCell();
    return line->at(col);
}

// Looks at characters only, so a screen with coloured but unwritten cells counts as empty.
// setSize() relies on this to spot an unused screen.
bool VtScreen::isEmpty() const
{
    if (!m_history.isEmpty())
        return false;
    for (const Line &line : m_lines) {
        for (const Cell &cell : line) {
            if (cell.ch != u' ' && cell.ch.unicode() != 0)
                return false;
        }
    }
    return true;
}

// The end column is exclusive, and the two ends may come in either order: (5,10) to (3,2) reads as
// (3,2) to (5,10). Trailing spaces are cut from each row, so padding is not copied.
QString VtScreen::textRange(int startRow, int startCol, int endRow, int endCol) const
{
    const int total = totalRows();
    if (total <= 0)
        return {};
    if (startRow > endRow || (startRow == endRow && startCol > endCol)) {
        std::swap(startRow, endRow);
        std::swap(startCol, endCol);
    }
    startRow = std::clamp(startRow, 0, total - 1);
    endRow = std::clamp(endRow, 0, total - 1);
    startCol = std::clamp(startCol, 0, m_cols);
    endCol = std::clamp(endCol, 0, m_cols);
    QString out;
    for (int row = startRow; row <= endRow; ++row) {
        const int from = row == startRow ? startCol : 0;
        const int to = row == endRow ? endCol : m_cols;
        QString text;
        text.reserve(std::max(to - from, 0));
        for (int col = from; col < to; ++col) {
            appendCellText(text, cellAt(row, col));
        }
        qsizetype end = text.size();
        while (end > 0 && text.at(end - 1) == u' ')
            --end;
        text.truncate(end);
        // The break goes before each row but the first, so blank rows remain as empty lines and
        // none is added at the end.
        if (row != startRow)
            out.append(u'\n');
        out.append(text);
    }
    return out;
}

QString VtScreen::visibleText() const
{
    return textRange(historyCount(), 0, historyCount() + m_rows - 1, m_cols);
}

QString VtScreen::snapshotText() const
{
    if (totalRows() == 0)
        return {};
    return textRange(0, 0, totalRows() - 1, m_cols);
}

// Searches the visible screen from the bottom up and ignores the history. Spaces are trimmed at
// both ends, so indentation is lost; a blank screen gives an empty string.
QString VtScreen::lastNonEmptyLine() const
{
    for (qsizetype row = m_lines.size() - 1; row >= 0; --row) {
        QString text;
        text.reserve(m_cols);
        for (int col = 0; col < m_cols; ++col) {
            appendCellText(text, cellAt(historyCount() + int(row), col));
        }
        text = text.trimmed();
        if (!text.isEmpty())
            return text;
    }
    return {};
}
