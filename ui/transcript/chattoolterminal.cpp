#include "ui/transcript/chattoolterminal.h"

#include "ui/terminal/ansitextappend.h"
#include "ui/theme/brandpalette.h"

#include <QScrollBar>
#include <QTextCursor>
#include <QTextDocument>

namespace {

// Where an unfinished escape sequence at the end of `text` begins, or -1: by
// the rule every cut of coloured output follows, a sequence stays open up to
// its final byte, kLongestSequence characters at most. A carriage return at the end waits
// too: a "\r\n" cut between two chunks would otherwise break the line twice.
qsizetype unfinishedTail(const QString &text)
{
    if (text.endsWith(QLatin1Char('\r')))
        return text.size() - 1;
    return AnsiTextHelper::splitSequenceAt(text, text.size());
}

} // namespace

ChatToolTerminal::ChatToolTerminal(QWidget *parent)
    : QPlainTextEdit(parent)
{
    setObjectName(QStringLiteral("chatToolTerminal"));
    setReadOnly(true);
    setFrameShape(QFrame::NoFrame);
    setFocusPolicy(Qt::NoFocus);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setMinimumWidth(0);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setUndoRedoEnabled(false);
    document()->setDocumentMargin(4);
    resetState();
}

void ChatToolTerminal::resetState()
{
    m_state = AnsiTextHelper::State();
    m_state.palette = BrandPalette::isDark() ? AnsiTextHelper::State::Dark : AnsiTextHelper::State::Light;
}

void ChatToolTerminal::setAnsiText(const QString &text)
{
    clear();
    resetState();
    m_held.clear();
    if (!text.isEmpty()) {
        // The widget's cursor goes to the end only once the view is there:
        // placing it first would lay out every line on the way down.
        QTextCursor batch(document());
        batch.beginEditBlock();
        AnsiTextHelper::insertAnsi(batch, text, &m_state);
        batch.endEditBlock();
    }
    scrollToEnd();
    moveCursor(QTextCursor::End);
}

void ChatToolTerminal::appendAnsiChunkCapped(const QString &chunk, qsizetype cap)
{
    appendAnsiChunk(chunk);
    QTextDocument *doc = document();
    const int excess = doc->characterCount() - 1 - int(cap);
    if (excess > 0) {
        QTextCursor cut(doc);
        cut.setPosition(0);
        cut.setPosition(excess, QTextCursor::KeepAnchor);
        cut.removeSelectedText();
    }
}

void ChatToolTerminal::appendAnsiChunk(const QString &chunk)
{
    if (chunk.isEmpty())
        return;
    QString text = m_held + chunk;
    m_held.clear();
    const qsizetype tail = unfinishedTail(text);
    if (tail >= 0) {
        m_held = text.mid(tail);
        text.truncate(tail);
        // What is held breaks a sequence still open before it; drawn now, the
        // broken one would show as text where the whole text drops it.
        const qsizetype broken = AnsiTextHelper::splitSequenceAt(text, text.size());
        if (broken >= 0 && broken + 1 < text.size())
            text.truncate(broken);
    }
    if (!text.isEmpty()) {
        // One edit block: the layout takes the chunk's many coloured runs in
        // one pass instead of one pass per run.
        QTextCursor batch(document());
        batch.beginEditBlock();
        AnsiTextHelper::appendAnsi(this, text, &m_state);
        batch.endEditBlock();
    }
    scrollToEnd();
}

QString ChatToolTerminal::commandPrefix(const QString &command)
{
    if (command.isEmpty())
        return QString();
    return QStringLiteral("\033[90m$ %1\033[0m\n").arg(command);
}

void ChatToolTerminal::scrollToEnd()
{
    if (QScrollBar *bar = verticalScrollBar())
        bar->setValue(bar->maximum());
}
