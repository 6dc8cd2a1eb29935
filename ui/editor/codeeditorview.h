#pragma once

#include <QPlainTextEdit>
#include <QTextCursor>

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

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    // Keeps tab stops at four space widths of whatever font the style sheet gives.
    void changeEvent(QEvent *event) override;

private slots:
    void updateLineNumberAreaWidth(int newBlockCount);
    void updateLineNumberArea(const QRect &rect, int dy);

private:
    // The viewport's full-width row of `block`.
    [[nodiscard]] QRect rowOf(const QTextBlock &block) const;

    QWidget *m_lineNumberArea = nullptr;
    QString m_ghostText;
    // Where the ghost text was last drawn; it moves with edits above it.
    QTextCursor m_ghostLine;
};
