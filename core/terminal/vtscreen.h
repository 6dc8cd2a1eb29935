#pragma once

#include <QColor>
#include <QList>
#include <QString>
#include <QStringView>
#include <QVarLengthArray>

// In-memory model of one terminal: a grid of cells with attributes, a
// cursor with deferred wrap, a scroll region, 5000 lines of history, an
// alternate screen and the keyboard-side modes, driven by an escape-sequence
// parser. A plain value object: the owner decides when to repaint.
class VtScreen final {
public:
    struct Cell {
        // Colours first: the cell packs into 44 bytes.
        QColor fg;
        QColor bg;
        QChar ch = u' ';
        // A combining mark joined to the character (the first one; more are dropped).
        QChar mark;
        bool bold = false;
        bool underline = false;
        bool inverse = false;
        bool hasFg = false;
        bool hasBg = false;
        // A character two columns wide: `wide` on its cell, `wideTail` on the
        // cell after it, which shows nothing of its own. A character outside
        // the BMP takes two cells, one per UTF-16 unit.
        bool wide = false;
        bool wideTail = false;
        // 0..15 when the colour came from the 16-colour table, else -1: such
        // colours follow the theme when painted, fg/bg hold the light one.
        qint8 fgIndex = -1;
        qint8 bgIndex = -1;

        // The colours to paint in the dark or the light table; only
        // meaningful when hasFg / hasBg.
        [[nodiscard]] QColor foreground(bool dark) const;
        [[nodiscard]] QColor background(bool dark) const;

        friend bool operator==(const Cell &, const Cell &) = default;
    };
    // The text a cell shows: none for the trailing half of a wide character.
    static void appendCellText(QString &out, const Cell &cell);

    // The pen: attributes given to every character written.
    struct Sgr {
        bool bold = false;
        bool underline = false;
        bool inverse = false;
        bool hasFg = false;
        bool hasBg = false;
        QColor fg;
        QColor bg;
        qint8 fgIndex = -1;
        qint8 bgIndex = -1;

        friend bool operator==(const Sgr &, const Sgr &) = default;
    };

    using Line = QList<Cell>;

    static constexpr int kMaxHistory = 5000;
    static constexpr int kMinCols = 20;
    static constexpr int kMaxCols = 400;
    static constexpr int kMinRows = 8;
    static constexpr int kMaxRows = 200;
    // Parameter text of a CSI sequence beyond this is not kept: the sequence
    // is swallowed up to its final character and ignored.
    static constexpr int kMaxCsiLength = 4096;

    VtScreen();

    // Decoded output of a program. BS moves the cursor left and keeps the
    // text, as curses and line editors expect; DEL is ignored, as terminals do.
    void feed(QStringView text);
    // Locally echoed input: like feed, but BS and DEL erase the character
    // the cursor moves onto.
    void feedEcho(QStringView text);

    void reset();
    void setSize(int cols, int rows);

    // Readers. Rows are absolute: history lines first (0 is the oldest),
    // then the visible lines.
    [[nodiscard]] Cell cellAt(int row, int col) const;
    [[nodiscard]] int cols() const { return m_cols; }
    [[nodiscard]] int rows() const { return m_rows; }
    [[nodiscard]] int cursorX() const { return m_cursorX; }
    [[nodiscard]] int cursorY() const { return m_cursorY; }
    [[nodiscard]] bool cursorVisible() const { return m_cursorVisible; }
    [[nodiscard]] bool applicationCursorKeys() const { return m_appCursorKeys; }
    [[nodiscard]] bool applicationKeypad() const { return m_appKeypad; }
    [[nodiscard]] bool bracketedPaste() const { return m_bracketedPaste; }
    [[nodiscard]] bool altScreenShown() const { return m_altScreen; }
    [[nodiscard]] bool insertMode() const { return m_insertMode; }
    [[nodiscard]] bool autoWrap() const { return m_autoWrap; }
    [[nodiscard]] bool originMode() const { return m_originMode; }
    [[nodiscard]] int historyCount() const { return int(m_history.size()); }
    [[nodiscard]] int totalRows() const { return historyCount() + int(m_lines.size()); }
    // Lines that left the top of the absolute numbering (history trimmed or
    // cleared, a reset) since construction. Row r now was row r + this count
    // of the first numbering: readers that keep rows across output hold them
    // against it.
    [[nodiscard]] qint64 droppedLines() const { return m_droppedLines; }
    [[nodiscard]] bool isEmpty() const;
    [[nodiscard]] QString textRange(int startRow, int startCol, int endRow, int endCol) const;
    [[nodiscard]] QString visibleText() const;
    [[nodiscard]] QString snapshotText() const;
    [[nodiscard]] QString lastNonEmptyLine() const;
    [[nodiscard]] const Sgr &pen() const { return m_pen; }
    [[nodiscard]] int scrollTop() const { return m_scrollTop; }
    [[nodiscard]] int scrollBottom() const { return m_scrollBottom; }

    // Screen operations, driven by the parser.
    void putChar(QChar ch);
    // putChar for each character of a run of printable ones.
    void putText(QStringView text);
    void carriageReturn();
    void lineFeed();
    void reverseIndex();
    // One column left, erasing the cell moved onto (local echo).
    void backspace();
    // One column left, keeping the text (program output).
    void cursorLeft();
    // To the next tab stop, or the last column when there is none.
    void tab();
    // To the previous tab stop, or column 0.
    void backTab();
    void setTabStop();
    void clearTabStop(bool all);
    // 1-based; in origin mode relative to the scroll region and kept in it.
    void setCursor(int row, int col);
    void clampCursor();
    void saveCursor();
    void restoreCursor();
    void scrollUp(int n);
    void scrollDown(int n);
    void insertLines(int n);
    void deleteLines(int n);
    void insertChars(int n);
    void deleteChars(int n);
    void eraseInLine(int mode);
    void eraseInDisplay(int mode);
    // Blanks n cells from the cursor on; the cursor does not move.
    void eraseChars(int n);
    // The last character written, again n times, up to the end of the line.
    void repeatLastChar(int n);
    void setMode(int mode, bool on);
    void setPrivateMode(int mode, bool on);
    void switchAltScreen(bool on);

    // Building blocks.
    [[nodiscard]] static Cell blankCell() { return {}; }
    [[nodiscard]] Line blankLine() const { return m_blankLine; }
    // What erasing, inserting, deleting and scrolling leave behind: a blank
    // in the pen's colours and no other attribute, as the xterm-256color
    // terminal type promises (bce) and xterm and libvterm do.
    [[nodiscard]] Cell erasedCell() const;
    [[nodiscard]] Line erasedLine() const;
    [[nodiscard]] Cell styled(QChar ch) const;
    void ensureLineWidth(Line &line) const;

private:
    enum class ParserState { Ground, Escape, Csi, Osc, OscEscape, Dcs, DcsEscape };

    void feedText(QStringView text, bool echo);
    [[nodiscard]] Cell *markTarget();
    void consumeGround(QChar ch, bool echo);
    [[nodiscard]] bool controlInSequence(QChar ch, bool echo);
    void consumeEscape(QChar ch, bool echo);
    void consumeCsi(QChar ch, bool echo);
    void consumeOsc(QChar ch);
    void consumeDcs(QChar ch);
    void endSequence();
    using Params = QVarLengthArray<int, 16>;
    [[nodiscard]] static Params parseParams(QStringView text);
    void handleCsi(QStringView paramText, QChar final, bool isPrivate);
    [[nodiscard]] static int csiValue(const Params &list, int index, int defaultValue);
    void applySgr(const Params &list);
    void setScrollRegion(const Params &params);

    void pushHistory(Line line);
    void trimHistory();
    void shiftUp(int top, int bottom, int steps);
    void shiftDown(int top, int bottom, int steps);
    void eraseCells(Line &line, int from, int to) const;
    void putTextSlow(QStringView text);
    void resetTabStops(int from);
    [[nodiscard]] bool lineDrawing() const { return m_shiftOut ? m_g1LineDrawing : m_g0LineDrawing; }

    int m_cols = 80;
    int m_rows = 24;
    int m_cursorX = 0;
    int m_cursorY = 0;
    int m_savedX = 0;
    int m_savedY = 0;
    Sgr m_pen;
    Sgr m_savedPen;
    int m_scrollTop = 0;
    int m_scrollBottom = 23;
    bool m_cursorVisible = true;
    bool m_appCursorKeys = false;
    bool m_appKeypad = false;
    bool m_bracketedPaste = false;
    bool m_altScreen = false;
    bool m_insertMode = false;
    bool m_autoWrap = true;
    bool m_originMode = false;
    // Character sets: G0 and G1 are ASCII or DEC line drawing; SO shifts to G1.
    bool m_g0LineDrawing = false;
    bool m_g1LineDrawing = false;
    bool m_shiftOut = false;
    // What repeatLastChar writes: one cell or a surrogate pair, none yet when empty.
    QChar m_lastChar[2];
    int m_lastCharSize = 0;
    QList<bool> m_tabStops;

    ParserState m_state = ParserState::Ground;
    QVarLengthArray<QChar, 64> m_buffer;
    bool m_csiOverflow = false;

    // Shared by every blank line until one is written to.
    Line m_blankLine;
    QList<Line> m_lines;
    QList<Line> m_history;
    qint64 m_droppedLines = 0;
    QList<Line> m_mainLines;
};
