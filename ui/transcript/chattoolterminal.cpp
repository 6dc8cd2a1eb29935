#include "ui/transcript/chattoolterminal.h"

#include "core/app/filebackendpaths.h"

#include "ui/terminal/ansitextappend.h"
#include "ui/theme/brandpalette.h"

#include <QScrollBar>
#include <QTextCursor>
#include <QTextDocument>

#include <utility>

namespace {

// Where an unfinished escape sequence at the end of `text` begins, or -1: by
// the rule every cut of coloured output follows, a sequence stays open up to
// its final byte, kLongestSequence characters at most.
qsizetype unfinishedTail(const QString &text)
{
    return AnsiTextHelper::splitSequenceAt(text, text.size());
}

// How many characters `text`, the start of a kept end, takes in the
// document: drawn, its sequences show nothing and a "\r\n" is one break.
// It ends on a line start or a whole character and sequence, so drawn
// alone it takes what it takes in the end.
int drawnLength(QStringView text)
{
    if (text.isEmpty())
        return 0;
    // Without sequences and carriage returns every character is one.
    if (!text.contains(u'\x1b') && !text.contains(u'\r'))
        return int(text.size());
    QTextDocument scratch;
    QTextCursor cursor(&scratch);
    AnsiTextHelper::State state;
    AnsiTextHelper::insertAnsi(cursor, text.toString(), &state);
    return scratch.characterCount() - 1;
}

// Text that is no output, drawn as it reads: an escape in a command or a path
// would colour it, or hide what follows it up to a final byte, and a lone
// carriage return would break its line, a line feed where the user copies
// it; a line or paragraph separator would break it too, a direction control
// turn the text after it around, a zero-width one hide itself. Each such
// character but a line feed or a tab, by the rule names are shown by, shows
// as its code point, which every font can draw.
QString drawnAsItReads(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        const bool pair = c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate();
        const char32_t code = pair ? QChar::surrogateToUcs4(c, text.at(i + 1)) : c.unicode();
        if (code != u'\n' && code != u'\t' && hiddenInName(code))
            out += QStringLiteral("<U+%1>").arg(QString::number(uint(code), 16).toUpper().rightJustified(4, QLatin1Char('0')));
        else
            out += text.mid(i, pair ? 2 : 1);
        i += pair ? 1 : 0;
    }
    return out;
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
    // As a terminal wraps at its width, not at words: a long line without
    // a break (minified JSON, a digest) is laid out once per chunk, not
    // searched for a word end once per wrapped line.
    setWordWrapMode(QTextOption::WrapAnywhere);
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

void ChatToolTerminal::forgetKept()
{
    m_kept = false;
    m_cutLine.clear();
    m_end.clear();
    m_endFrom = 0;
}

void ChatToolTerminal::setAnsiText(const QString &text)
{
    forgetKept();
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
    m_afterCr = text.endsWith(QLatin1Char('\r'));
    scrollToEnd();
    moveCursor(QTextCursor::End);
}

void ChatToolTerminal::setKeptText(const QString &fixed, const QString &cutLine, const QString &carry, QStringView end)
{
    setAnsiText(QString());
    QTextCursor batch(document());
    batch.beginEditBlock();
    // A "\r" ending the start and the cut line's "\n" are one line break,
    // drawn together as in the joined text.
    const bool joinsBreak = fixed.endsWith(QLatin1Char('\r')) && cutLine.startsWith(QLatin1Char('\n'));
    AnsiTextHelper::insertAnsi(batch, joinsBreak ? fixed.chopped(1) : fixed, &m_state);
    m_cutLineAt = batch.position();
    m_cutLineState = m_state;
    AnsiTextHelper::insertAnsi(batch, joinsBreak ? QLatin1Char('\r') + cutLine : cutLine, &m_state);
    AnsiTextHelper::insertAnsi(batch, carry, &m_state);
    m_cutLine = cutLine;
    m_kept = true;
    // Drawn as a chunk is: a sequence still open at the end waits for the
    // chunk that ends it.
    appendAnsiChunk(end.toString());
    batch.endEditBlock();
    scrollToEnd();
    moveCursor(QTextCursor::End);
}

bool ChatToolTerminal::moveKeptEnd(qsizetype gone, const QString &cutLine, const QString &carry, const QString &chunk,
                                   qsizetype endSize)
{
    const qsizetype had = m_end.size() - m_endFrom;
    if (!m_kept || gone < 0 || had - gone + chunk.size() != endSize || m_cutLine.isEmpty() || cutLine.isEmpty())
        return false;
    const int endAt = m_cutLineAt + int(m_cutLine.size());
    // One edit for all of it: the last line is laid out once.
    QTextCursor edit(document());
    edit.beginEditBlock();
    QString fresh = chunk;
    if (gone <= had - m_held.size()) {
        // What left the end goes from the document's front of it; the rest
        // was drawn in the colours it has, whatever the cut line says.
        if (const int length = drawnLength(QStringView(m_end).sliced(m_endFrom, gone)); length > 0) {
            edit.setPosition(endAt);
            edit.setPosition(endAt + length, QTextCursor::KeepAnchor);
            edit.removeSelectedText();
        }
        m_endFrom += gone;
        // A carriage return that went takes no line feed after it along.
        if (gone == had)
            m_afterCr = false;
        // The text before the end's front is dropped once it is as long as
        // what stays: each character is moved once at most.
        if (m_endFrom > 4096 && m_endFrom * 2 > m_end.size()) {
            m_end.remove(0, m_endFrom);
            m_endFrom = 0;
        }
    } else {
        // All the end drawn went: what stays of it is drawn anew after the
        // cut line, in the colours the cut line leaves and `carry` sets.
        fresh = (m_end.mid(m_endFrom) + chunk).right(endSize);
        edit.setPosition(endAt);
        edit.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
        edit.removeSelectedText();
        m_end.clear();
        m_endFrom = 0;
        m_held.clear();
        m_afterCr = false;
        m_state = m_cutLineState;
        AnsiTextHelper::insertAnsi(edit, carry, &m_state);
    }
    replaceCutLine(edit, cutLine);
    appendAnsiChunk(fresh);
    edit.endEditBlock();
    return true;
}

// The cut line's count changes: only its characters that differ are
// written, in the colours it was drawn in; every one of its characters is
// one in the document.
void ChatToolTerminal::replaceCutLine(QTextCursor &edit, const QString &cutLine)
{
    qsizetype same = 0;
    const qsizetype shorter = qMin(m_cutLine.size(), cutLine.size());
    while (same < shorter && m_cutLine.at(same) == cutLine.at(same))
        ++same;
    qsizetype sameEnd = 0;
    while (sameEnd < shorter - same
           && m_cutLine.at(m_cutLine.size() - 1 - sameEnd) == cutLine.at(cutLine.size() - 1 - sameEnd))
        ++sameEnd;
    if (same + sameEnd == m_cutLine.size() && same + sameEnd == cutLine.size())
        return;
    edit.setPosition(m_cutLineAt + int(same));
    edit.setPosition(m_cutLineAt + int(m_cutLine.size() - sameEnd), QTextCursor::KeepAnchor);
    edit.insertText(cutLine.sliced(same, cutLine.size() - sameEnd - same), m_cutLineState.format);
    m_cutLine = cutLine;
}

void ChatToolTerminal::setRunningText(const QString &text)
{
    setAnsiText(QString());
    appendAnsiChunk(text);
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
    if (m_kept)
        m_end.append(chunk);
    QString text = m_held + chunk;
    m_held.clear();
    // A carriage return ending the last chunk broke its line already: a
    // line feed right after it is part of that break, as in "\r\n" at once.
    if (std::exchange(m_afterCr, false) && text.startsWith(QLatin1Char('\n')))
        text.remove(0, 1);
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
        // one pass instead of one pass per run. Inside it a cursor moves
        // without laying out the line it reaches; the widget's goes to the
        // end once the chunk is in, so the last line is laid out once.
        QTextCursor batch(document());
        batch.beginEditBlock();
        batch.movePosition(QTextCursor::End);
        AnsiTextHelper::insertAnsi(batch, text, &m_state);
        batch.endEditBlock();
        m_afterCr = text.endsWith(QLatin1Char('\r'));
        moveCursor(QTextCursor::End);
    }
    scrollToEnd();
}

QString ChatToolTerminal::commandPrefix(const QString &command)
{
    if (command.isEmpty())
        return QString();
    return QStringLiteral("\033[90m$ %1\033[0m\n").arg(drawnAsItReads(command));
}

QString ChatToolTerminal::shownCommand(const QString &command)
{
    return drawnAsItReads(command);
}

QString ChatToolTerminal::noteLine(const QString &text)
{
    return QStringLiteral("\n\033[0m") + drawnAsItReads(text);
}

void ChatToolTerminal::scrollToEnd()
{
    if (QScrollBar *bar = verticalScrollBar())
        bar->setValue(bar->maximum());
}
