#pragma once

#include <QHash>
#include <QPlainTextEdit>
#include <QStaticText>
#include <QTextCursor>
#include <QTextDocument>

class ThemeManager;

// The text widget of a file page: a plain-text editor with a line number
// gutter, a tinted current line and one line of ghost text after the cursor.
class CodeEditorView final : public QPlainTextEdit {
    Q_OBJECT
public:
    // `theme`, when given, re-colours the view on each theme change.
    explicit CodeEditorView(QWidget *parent = nullptr, ThemeManager *theme = nullptr);

    [[nodiscard]] int lineNumberAreaWidth() const;
    void lineNumberAreaPaintEvent(QPaintEvent *event);
    void highlightCurrentLine();
    void applyThemeColors();
    void setGhostText(const QString &text);
    [[nodiscard]] QString ghostText() const { return m_ghostText; }
    [[nodiscard]] QWidget *lineNumberArea() const { return m_lineNumberArea; }

    // The current-line selection the view draws itself; a file page puts it
    // first in its own selection set.
    [[nodiscard]] QTextEdit::ExtraSelection currentLineSelection() const;

    // A read-only page may show an over-long line of its file as several
    // blocks (pieces): Qt lays a block out whole, shaping every character,
    // and a line of megabytes held the window for a second at each layout.
    // `firstBlocks` holds the first block number of each line of the file;
    // empty means one block a line. Set after the text it describes.
    void setLinePieces(QList<int> firstBlocks);
    [[nodiscard]] bool hasLinePieces() const { return !m_lineFirstBlocks.isEmpty(); }
    [[nodiscard]] int lineCount() const { return hasLinePieces() ? int(m_lineFirstBlocks.size()) : blockCount(); }
    // The file line (0 first) a block belongs to, and whether it starts it.
    [[nodiscard]] int lineOfBlock(int block) const;
    [[nodiscard]] bool startsLine(const QTextBlock &block) const;
    // The cursor at a file line and column (both from 1; UTF-16 units),
    // clamped to the text, and the other way round.
    [[nodiscard]] QTextCursor cursorAt(int line, int column) const;
    void lineColumnOf(const QTextCursor &cursor, int *line, int *column) const;
    // The file's lines as the blocks hold them, pieces joined.
    [[nodiscard]] QStringList lineTexts() const;
    // QTextDocument::find over the file's lines: a match may span pieces.
    [[nodiscard]] QTextCursor findText(const QString &query, const QTextCursor &from,
                                       QTextDocument::FindFlags flags) const;
    // The selected text with "\n" between lines and nothing between pieces.
    [[nodiscard]] QString selectedLineText() const;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    // Keeps tab stops at four space widths of whatever font the style sheet gives.
    void changeEvent(QEvent *event) override;
    QMimeData *createMimeDataFromSelection() const override;
    // Tab and Shift+Tab shift the lines of a selection, Shift+Tab also the
    // cursor's line; Return starts the new line with the line's indent as
    // vim's autoindent does.
    void keyPressEvent(QKeyEvent *event) override;

private slots:
    void updateLineNumberAreaWidth(int newBlockCount);
    void updateLineNumberArea(const QRect &rect, int dy);
    void placeLineNumberArea();

private:
    // Shifts the indent of the lines the selection (or the cursor) touches by
    // one tab stop, and keeps those lines selected.
    void shiftLines(bool outdent);
    // Each key lays the typed line out and shapes it for the cursor and the
    // paint several times over; its glyphs are kept while the cursor is on it.
    void keepShapesOfCursorLine();
    static void dropShapes(const QTextBlock &block);
    // The viewport's full-width row of `block`.
    [[nodiscard]] QRect rowOf(const QTextBlock &block) const;

    QWidget *m_lineNumberArea = nullptr;
    QString m_ghostText;
    // Where the ghost text was last drawn; it moves with edits above it.
    QTextCursor m_ghostLine;
    QList<int> m_lineFirstBlocks;
    // The indent the last Return put in, until the text or the cursor moves.
    int m_autoIndentLength = 0;
    int m_autoIndentPosition = -1;
    int m_autoIndentRevision = -1;
    // On the line whose glyphs are kept; a cursor follows edits and a new text.
    QTextCursor m_shapedLine;
    // Line numbers laid out once, in the gutter's font: the gutter repaints
    // with every key, and laying a number out costs more than drawing it.
    QHash<int, QStaticText> m_numberTexts;
    QFont m_numberFont;
};
