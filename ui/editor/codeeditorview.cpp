#include "ui/editor/codeeditorview.h"

#include "ui/chrome/touchscroll.h"
#include "ui/theme/brandpalette.h"
#include "ui/theme/thememanager.h"

#include <QFontInfo>
#include <QFontMetricsF>
#include <QPainter>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>

namespace {

// The plain layout takes a change's extent as removed plus added characters.
// A highlighter marks a recoloured block dirty as a change of its whole
// length, so that sum reaches into the following blocks and every keystroke
// cleared their layouts and repainted the whole viewport. What changed in the
// document as it is now is [from, from + added): with the block count
// unchanged that is the extent passed on, so an edit within one line lays out
// and repaints that line only.
class CodeDocumentLayout final : public QPlainTextDocumentLayout {
public:
    explicit CodeDocumentLayout(QTextDocument *document)
        : QPlainTextDocumentLayout(document)
        , m_blockCount(document->blockCount())
    {
    }

protected:
    void documentChanged(int from, int charsRemoved, int charsAdded) override
    {
        if (document()->blockCount() == m_blockCount)
            QPlainTextDocumentLayout::documentChanged(from, 0, qMax(1, charsAdded));
        else
            QPlainTextDocumentLayout::documentChanged(from, charsRemoved, charsAdded);
        m_blockCount = document()->blockCount();
    }

private:
    int m_blockCount;
};

class LineNumberArea final : public QWidget {
public:
    explicit LineNumberArea(CodeEditorView *view)
        : QWidget(view)
        , m_view(view)
    {
        setObjectName(QStringLiteral("lineNumberArea"));
    }
    QSize sizeHint() const override { return {m_view->lineNumberAreaWidth(), 0}; }

protected:
    void paintEvent(QPaintEvent *event) override { m_view->lineNumberAreaPaintEvent(event); }

private:
    CodeEditorView *m_view;
};

} // namespace

CodeEditorView::CodeEditorView(QWidget *parent, ThemeManager *theme)
    : QPlainTextEdit(parent)
{
    setObjectName(QStringLiteral("fileEditorView"));
    auto *document = new QTextDocument(this);
    document->setDocumentLayout(new CodeDocumentLayout(document));
    setDocument(document);
    setFrameShape(QFrame::NoFrame);
    setLineWrapMode(QPlainTextEdit::NoWrap);
    // The document keeps Qt's own margin: with a smaller one every keystroke
    // in a long file costs several times more (bench_codeeditor).
    m_lineNumberArea = new LineNumberArea(this);
    connect(this, &QPlainTextEdit::blockCountChanged, this, &CodeEditorView::updateLineNumberAreaWidth);
    connect(this, &QPlainTextEdit::updateRequest, this, &CodeEditorView::updateLineNumberArea);
    connect(this, &QPlainTextEdit::cursorPositionChanged, this, &CodeEditorView::highlightCurrentLine);
    updateLineNumberAreaWidth(0);
    highlightCurrentLine();
    setTabStopDistance(4 * QFontMetricsF(font()).horizontalAdvance(QLatin1Char(' ')));
    if (theme) {
        connect(theme, &ThemeManager::effectiveThemeChanged, this, [this] {
            highlightCurrentLine();
            m_lineNumberArea->update();
        });
    }
    TouchScroll::install(this);
}

void CodeEditorView::changeEvent(QEvent *event)
{
    QPlainTextEdit::changeEvent(event);
    if (event->type() == QEvent::FontChange)
        setTabStopDistance(4 * QFontMetricsF(font()).horizontalAdvance(QLatin1Char(' ')));
}

int CodeEditorView::lineNumberAreaWidth() const
{
    int digits = 1;
    for (int n = qMax(1, blockCount()); n >= 10; n /= 10)
        ++digits;
    return digits * fontMetrics().horizontalAdvance(QLatin1Char('9')) + 12;
}

void CodeEditorView::updateLineNumberAreaWidth(int)
{
    // Setting the margins lays the whole view out again, even when unchanged:
    // on a long document that would cost every keystroke.
    const QMargins margins(lineNumberAreaWidth(), 0, 0, 0);
    if (viewportMargins() != margins)
        setViewportMargins(margins);
}

void CodeEditorView::updateLineNumberArea(const QRect &rect, int dy)
{
    if (dy != 0)
        m_lineNumberArea->scroll(0, dy);
    else
        m_lineNumberArea->update(0, rect.y(), m_lineNumberArea->width(), rect.height());
    if (rect.contains(viewport()->rect()))
        updateLineNumberAreaWidth(0);
}

void CodeEditorView::resizeEvent(QResizeEvent *event)
{
    QPlainTextEdit::resizeEvent(event);
    // Beside the text, also in right-to-left pages, where the scroll bar takes
    // the contents rectangle's left edge.
    const QRect cr = contentsRect();
    const int width = lineNumberAreaWidth();
    m_lineNumberArea->setGeometry(QRect(viewport()->geometry().left() - width, cr.top(), width, cr.height()));
}

void CodeEditorView::lineNumberAreaPaintEvent(QPaintEvent *event)
{
    const BrandPalette palette = BrandPalette::current();
    QPainter painter(m_lineNumberArea);
    painter.fillRect(event->rect(), palette.surface);
    painter.setPen(palette.textMuted);
    const int lineHeight = fontMetrics().height();
    QTextBlock block = firstVisibleBlock();
    int number = block.blockNumber() + 1;
    int top = qRound(blockBoundingGeometry(block).translated(contentOffset()).top());
    int bottom = top + qRound(blockBoundingRect(block).height());
    while (block.isValid() && top <= event->rect().bottom()) {
        if (block.isVisible() && bottom >= event->rect().top())
            painter.drawText(0, top, m_lineNumberArea->width() - 6, lineHeight, Qt::AlignRight,
                             QString::number(number));
        block = block.next();
        top = bottom;
        bottom = top + qRound(blockBoundingRect(block).height());
        ++number;
    }
}

QTextEdit::ExtraSelection CodeEditorView::currentLineSelection() const
{
    const BrandPalette palette = BrandPalette::current();
    QTextEdit::ExtraSelection selection;
    selection.format.setBackground(palette.withAlpha(palette.surface, BrandPalette::isDark() ? 220 : 255));
    selection.format.setProperty(QTextFormat::FullWidthSelection, true);
    selection.cursor = textCursor();
    selection.cursor.clearSelection();
    return selection;
}

void CodeEditorView::highlightCurrentLine()
{
    if (isReadOnly()) {
        setExtraSelections({});
        return;
    }
    setExtraSelections({currentLineSelection()});
}

void CodeEditorView::applyThemeColors()
{
    highlightCurrentLine();
    m_lineNumberArea->update();
    viewport()->update();
}

QRect CodeEditorView::rowOf(const QTextBlock &block) const
{
    if (!block.isValid())
        return {};
    const QRect box = blockBoundingGeometry(block).translated(contentOffset()).toAlignedRect();
    return QRect(0, box.top(), viewport()->width(), box.height());
}

void CodeEditorView::setGhostText(const QString &text)
{
    if (text == m_ghostText)
        return;
    m_ghostText = text;
    // Only the line the ghost leaves and the one it goes to change.
    QRegion rows(rowOf(textCursor().block()));
    if (!m_ghostLine.isNull())
        rows += rowOf(m_ghostLine.block());
    viewport()->update(rows);
}

void CodeEditorView::paintEvent(QPaintEvent *event)
{
    QPlainTextEdit::paintEvent(event);
    if (m_ghostText.isEmpty() || textCursor().hasSelection())
        return;
    const QString ghost = m_ghostText.section(QLatin1Char('\n'), 0, 0);
    const QTextCursor cursor = textCursor();
    const QTextBlock block = cursor.block();
    const QTextLayout *layout = block.layout();
    if (ghost.isEmpty() || !layout)
        return;
    const QTextLine line = layout->lineForTextPosition(cursor.positionInBlock());
    if (!line.isValid())
        return;
    const QPointF origin = blockBoundingGeometry(block).translated(contentOffset()).topLeft();
    const QRect cr = cursorRect();
    const int x = cr.left() + 1;
    const int ghostWidth = fontMetrics().horizontalAdvance(ghost);
    const QRectF lineBox = line.rect().translated(origin);
    m_ghostLine = QTextCursor(block);
    QPainter painter(viewport());
    const int lineEnd = line.textStart() + line.textLength();
    if (cursor.positionInBlock() < lineEnd) {
        // Text after the cursor moves right to make room, as it will when
        // the suggestion is taken, instead of being drawn over.
        const QRectF tail(x, lineBox.top(), viewport()->width() - x, lineBox.height());
        painter.fillRect(tail, viewport()->palette().brush(viewport()->backgroundRole()));
        if (!isReadOnly())
            painter.fillRect(tail, currentLineSelection().format.background());
        painter.save();
        painter.setClipRect(tail.adjusted(ghostWidth, 0, 0, 0));
        layout->draw(&painter, origin + QPointF(ghostWidth, 0));
        painter.restore();
    }
    // The painter resolves a font against the viewport's, which would lose
    // the sheet's family list: name the family the text is drawn in.
    QFont ghostFont = font();
    ghostFont.setFamily(QFontInfo(font()).family());
    painter.setPen(BrandPalette::current().textSecondary);
    painter.setFont(ghostFont);
    painter.drawText(QPoint(x, cr.top() + fontMetrics().ascent() - 1), ghost);
}
