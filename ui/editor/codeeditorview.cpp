#include "ui/editor/codeeditorview.h"

#include "ui/chrome/touchscroll.h"
#include "ui/theme/brandpalette.h"
#include "ui/theme/thememanager.h"

#include <QFontInfo>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QMimeData>
#include <QPainter>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>

#include <algorithm>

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
        if (document()->blockCount() == m_blockCount) {
            // An edit within one block cleared its layout. The plain layout
            // would lay it out for its old rectangle, find the new one, lay it
            // out again and compare the two: that is one layout, then the
            // same update of the block.
            const QTextBlock block = document()->findBlock(from);
            if (block.isValid() && block.length() > 0 && block.layout()->lineCount() == 0
                && block == document()->findBlock(qMax(0, from + qMax(1, charsAdded) - 1))) {
                ensureBlockLayout(block);
                emit updateBlock(block);
                return;
            }
            QPlainTextDocumentLayout::documentChanged(from, 0, qMax(1, charsAdded));
        } else {
            QPlainTextDocumentLayout::documentChanged(from, charsRemoved, charsAdded);
        }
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

// Columns of a tab stop; the view draws tabs at this width and Tab types one.
constexpr int kTabColumns = 4;

// The leading blanks of `line`: their length and the columns they fill.
struct Indent {
    int length = 0;
    int columns = 0;
};

Indent indentOf(const QString &line)
{
    Indent indent;
    for (const QChar c : line) {
        if (c == u'\t')
            indent.columns = (indent.columns / kTabColumns + 1) * kTabColumns;
        else if (c == u' ')
            ++indent.columns;
        else
            break;
        ++indent.length;
    }
    return indent;
}

// vim's rule for > and < with noexpandtab: the indent moves by one tab stop
// (never below none) and is written anew as tabs, then spaces.
QString shiftedIndent(int columns, bool outdent)
{
    const int width = outdent ? std::max(0, columns - kTabColumns) : columns + kTabColumns;
    return QString(width / kTabColumns, u'\t') + QString(width % kTabColumns, u' ');
}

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
    // A cursor that moves off the indent Return put in makes it the user's.
    connect(this, &QPlainTextEdit::cursorPositionChanged, this, [this] {
        if (textCursor().position() != m_autoIndentPosition)
            m_autoIndentLength = 0;
        keepShapesOfCursorLine();
    });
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
    if (event->type() == QEvent::FontChange) {
        setTabStopDistance(4 * QFontMetricsF(font()).horizontalAdvance(QLatin1Char(' ')));
        // Glyphs kept from the old font are shaped anew.
        if (!m_shapedLine.isNull())
            dropShapes(m_shapedLine.block());
        keepShapesOfCursorLine();
    }
    // A live switch of direction moves the viewport and the scroll bar but
    // resizes nothing: the gutter follows them here.
    if (event->type() == QEvent::LayoutDirectionChange)
        placeLineNumberArea();
}

void CodeEditorView::keyPressEvent(QKeyEvent *event)
{
    const Qt::KeyboardModifiers mods =
        event->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
    if (isReadOnly()) {
        QPlainTextEdit::keyPressEvent(event);
        return;
    }
    const QTextCursor cursor = textCursor();
    const bool spansLines =
        cursor.hasSelection() && document()->findBlock(cursor.selectionStart()) != document()->findBlock(cursor.selectionEnd());
    if (event->key() == Qt::Key_Tab && mods == Qt::NoModifier && spansLines) {
        shiftLines(false);
        event->accept();
        return;
    }
    if (event->key() == Qt::Key_Backtab && (mods == Qt::ShiftModifier || mods == Qt::NoModifier)) {
        shiftLines(true);
        event->accept();
        return;
    }
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)
        && (mods == Qt::NoModifier || mods == Qt::ShiftModifier)) {
        // vim's autoindent: the new line takes the blanks in front of where
        // the break goes (never more than stand before it), the text moved
        // down loses its leading blanks, and an indent the last Return put in
        // that was left untouched is taken off the line left behind.
        QTextCursor edit = cursor;
        const QTextBlock block = document()->findBlock(edit.selectionStart());
        const int before = edit.selectionStart() - block.position();
        const QString indent = block.text().left(std::min(indentOf(block.text()).length, before));
        const bool untouchedIndent = !edit.hasSelection() && m_autoIndentLength > 0
                                     && m_autoIndentRevision == document()->revision()
                                     && m_autoIndentPosition == edit.position();
        edit.beginEditBlock();
        if (untouchedIndent) {
            edit.setPosition(edit.position() - m_autoIndentLength, QTextCursor::KeepAnchor);
            edit.removeSelectedText();
        }
        edit.insertText(QStringLiteral("\n") + indent);
        const QTextBlock moved = edit.block();
        const int blanks = indentOf(moved.text().mid(edit.positionInBlock())).length;
        if (blanks > 0) {
            QTextCursor rest = edit;
            rest.setPosition(edit.position() + blanks, QTextCursor::KeepAnchor);
            rest.removeSelectedText();
        }
        edit.endEditBlock();
        setTextCursor(edit);
        m_autoIndentLength = int(indent.size());
        m_autoIndentPosition = edit.position();
        m_autoIndentRevision = document()->revision();
        ensureCursorVisible();
        event->accept();
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}

void CodeEditorView::keepShapesOfCursorLine()
{
    const QTextBlock block = textCursor().block();
    const QTextBlock shaped = m_shapedLine.isNull() ? QTextBlock() : m_shapedLine.block();
    if (block == shaped && block.layout() && block.layout()->cacheEnabled())
        return;
    if (shaped.isValid() && shaped != block)
        dropShapes(shaped);
    m_shapedLine = QTextCursor(block);
    if (block.isValid())
        block.layout()->setCacheEnabled(true);
}

void CodeEditorView::dropShapes(const QTextBlock &block)
{
    QTextLayout *layout = block.layout();
    if (!layout || !layout->cacheEnabled())
        return;
    layout->setCacheEnabled(false);
    // Frees the glyphs kept (a block's layout takes its text from the block).
    layout->setText(QString());
}

void CodeEditorView::shiftLines(bool outdent)
{
    QTextCursor cursor = textCursor();
    const bool forward = cursor.position() >= cursor.anchor();
    QTextBlock first = document()->findBlock(cursor.selectionStart());
    QTextBlock last = document()->findBlock(cursor.selectionEnd());
    // A selection that ends at the start of a line leaves that line alone.
    if (cursor.hasSelection() && last != first && cursor.selectionEnd() == last.position())
        last = last.previous();
    const bool wasSelection = cursor.hasSelection();
    const int cursorColumn = cursor.position() - cursor.block().position();
    const int cursorLine = cursor.blockNumber();
    int cursorShift = 0;
    int cursorIndent = 0;
    QTextCursor edit(document());
    edit.beginEditBlock();
    for (QTextBlock block = first; block.isValid(); block = block.next()) {
        const QString text = block.text();
        const Indent indent = indentOf(text);
        // vim leaves empty lines as they are.
        if (!text.isEmpty()) {
            const QString replacement = shiftedIndent(indent.columns, outdent);
            if (replacement != text.left(indent.length)) {
                edit.setPosition(block.position());
                edit.setPosition(block.position() + indent.length, QTextCursor::KeepAnchor);
                edit.insertText(replacement);
            }
            if (block.blockNumber() == cursorLine) {
                cursorShift = int(replacement.size()) - indent.length;
                cursorIndent = indent.length;
            }
        }
        if (block == last)
            break;
    }
    edit.endEditBlock();
    if (!wasSelection) {
        const QTextBlock block = document()->findBlockByNumber(cursorLine);
        // A cursor in the text moves with it; one in the indent stays within it.
        const int column = cursorColumn >= cursorIndent
                               ? cursorColumn + cursorShift
                               : std::min(cursorColumn, cursorIndent + cursorShift);
        cursor.setPosition(block.position() + std::clamp(column, 0, int(block.length()) - 1));
        setTextCursor(cursor);
        return;
    }
    // The shifted lines stay selected, whole, in the direction they were.
    const int start = first.position();
    const int end = last.position() + last.length() - 1;
    cursor.setPosition(forward ? start : end);
    cursor.setPosition(forward ? end : start, QTextCursor::KeepAnchor);
    setTextCursor(cursor);
}

int CodeEditorView::lineNumberAreaWidth() const
{
    int digits = 1;
    for (int n = qMax(1, hasLinePieces() ? int(m_lineFirstBlocks.size()) : blockCount()); n >= 10; n /= 10)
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
    placeLineNumberArea();
}

void CodeEditorView::placeLineNumberArea()
{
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
    QTextBlock block = firstVisibleBlock();
    int top = qRound(blockBoundingGeometry(block).translated(contentOffset()).top());
    int bottom = top + qRound(blockBoundingRect(block).height());
    if (painter.font() != m_numberFont || m_numberTexts.size() > 4096) {
        m_numberTexts.clear();
        m_numberFont = painter.font();
    }
    const int right = m_lineNumberArea->width() - 6;
    while (block.isValid() && top <= event->rect().bottom()) {
        // A line's later pieces carry no number of their own.
        if (block.isVisible() && bottom >= event->rect().top() && startsLine(block)) {
            const int number = lineOfBlock(block.blockNumber()) + 1;
            auto text = m_numberTexts.find(number);
            if (text == m_numberTexts.end()) {
                QStaticText laid(QString::number(number));
                laid.setTextFormat(Qt::PlainText);
                laid.prepare(QTransform(), m_numberFont);
                text = m_numberTexts.insert(number, laid);
            }
            // Right-aligned at the gutter's edge; the gutter is as wide as the
            // longest number, so none reaches past its row.
            painter.drawStaticText(QPointF(right - text->size().width(), top), *text);
        }
        block = block.next();
        top = bottom;
        bottom = top + qRound(blockBoundingRect(block).height());
    }
}

void CodeEditorView::setLinePieces(QList<int> firstBlocks)
{
    // One block a line needs no table.
    if (firstBlocks.size() == blockCount())
        firstBlocks.clear();
    m_lineFirstBlocks = std::move(firstBlocks);
    updateLineNumberAreaWidth(0);
    m_lineNumberArea->update();
}

int CodeEditorView::lineOfBlock(int block) const
{
    if (!hasLinePieces())
        return block;
    const auto after = std::upper_bound(m_lineFirstBlocks.cbegin(), m_lineFirstBlocks.cend(), block);
    return int(qMax<qsizetype>(0, after - m_lineFirstBlocks.cbegin() - 1));
}

bool CodeEditorView::startsLine(const QTextBlock &block) const
{
    return !hasLinePieces() || std::binary_search(m_lineFirstBlocks.cbegin(), m_lineFirstBlocks.cend(),
                                                  block.blockNumber());
}

QTextCursor CodeEditorView::cursorAt(int line, int column) const
{
    QTextDocument *doc = document();
    const int lines = hasLinePieces() ? int(m_lineFirstBlocks.size()) : doc->blockCount();
    const int index = qBound(0, line - 1, lines - 1);
    QTextBlock block = doc->findBlockByNumber(hasLinePieces() ? m_lineFirstBlocks.at(index) : index);
    if (!block.isValid())
        block = doc->lastBlock();
    // Walks the line's pieces to the one holding the column; past the
    // line's end it stops at that end.
    int offset = qMax(0, column - 1);
    for (;;) {
        const int length = qMax(0, block.length() - 1);
        const QTextBlock next = block.next();
        if (offset <= length && (offset < length || !next.isValid() || startsLine(next)))
            break;
        if (!next.isValid() || startsLine(next)) {
            offset = length;
            break;
        }
        offset -= length;
        block = next;
    }
    QTextCursor cursor(block);
    cursor.setPosition(block.position() + offset);
    return cursor;
}

void CodeEditorView::lineColumnOf(const QTextCursor &cursor, int *line, int *column) const
{
    QTextBlock block = cursor.block();
    int offset = cursor.positionInBlock();
    if (line)
        *line = lineOfBlock(block.blockNumber()) + 1;
    while (!startsLine(block) && block.previous().isValid()) {
        block = block.previous();
        offset += block.length() - 1;
    }
    if (column)
        *column = offset + 1;
}

QStringList CodeEditorView::lineTexts() const
{
    QStringList lines;
    lines.reserve(hasLinePieces() ? m_lineFirstBlocks.size() : blockCount());
    for (QTextBlock block = document()->begin(); block.isValid(); block = block.next()) {
        if (startsLine(block) || lines.isEmpty())
            lines << block.text();
        else
            lines.last() += block.text();
    }
    return lines;
}

QTextCursor CodeEditorView::findText(const QString &query, const QTextCursor &from,
                                     QTextDocument::FindFlags flags) const
{
    if (!hasLinePieces())
        return document()->find(query, from, flags);
    if (query.isEmpty())
        return {};
    const bool backward = flags.testFlag(QTextDocument::FindBackward);
    const Qt::CaseSensitivity cs =
        flags.testFlag(QTextDocument::FindCaseSensitively) ? Qt::CaseSensitive : Qt::CaseInsensitive;
    QTextCursor start(document());
    start.setPosition(backward ? from.selectionStart() : from.selectionEnd());
    int line = 0;
    int column = 0;
    lineColumnOf(start, &line, &column);
    const QStringList lines = lineTexts();
    for (int index = line - 1; index >= 0 && index < lines.size(); index += backward ? -1 : 1) {
        const QString &text = lines.at(index);
        qsizetype at = -1;
        if (!backward)
            at = text.indexOf(query, index == line - 1 ? column - 1 : 0, cs);
        else if (index != line - 1)
            at = text.lastIndexOf(query, -1, cs);
        else if (column > 1)
            at = text.lastIndexOf(query, column - 2, cs);
        if (at < 0)
            continue;
        QTextCursor found = cursorAt(index + 1, int(at) + 1);
        found.setPosition(cursorAt(index + 1, int(at + query.size()) + 1).position(), QTextCursor::KeepAnchor);
        return found;
    }
    return {};
}

QString CodeEditorView::selectedLineText() const
{
    const QTextCursor cursor = textCursor();
    if (!hasLinePieces()) {
        QString text = cursor.selectedText();
        text.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
        return text;
    }
    const int start = cursor.selectionStart();
    const int end = cursor.selectionEnd();
    QString text;
    for (QTextBlock block = document()->findBlock(start); block.isValid() && block.position() <= end;
         block = block.next()) {
        if (block.position() > start && startsLine(block))
            text += QLatin1Char('\n');
        const int from = qMax(start - block.position(), 0);
        const int to = qMin(end - block.position(), block.length() - 1);
        text += block.text().mid(from, qMax(0, to - from));
    }
    return text;
}

QMimeData *CodeEditorView::createMimeDataFromSelection() const
{
    if (!hasLinePieces())
        return QPlainTextEdit::createMimeDataFromSelection();
    auto *data = new QMimeData;
    data->setText(selectedLineText());
    return data;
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
