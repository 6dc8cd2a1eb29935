#pragma once

#include "core/terminal/ansitexthelper.h"

#include <QPlainTextEdit>

class QTextCursor;

// The small read-only terminal of a shell tool row: command output with its
// ANSI colours, appended chunk by chunk.
class ChatToolTerminal final : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit ChatToolTerminal(QWidget *parent = nullptr);

    void resetState();
    // Replaces the whole text; a sequence held back from earlier chunks is
    // dropped.
    void setAnsiText(const QString &text);
    // Continues the colours of the chunks before. An escape sequence at the
    // chunk's end is held back for the next chunk; a carriage return there
    // breaks the line, and a line feed opening the next chunk joins that
    // break, as "\r\n" does.
    void appendAnsiChunk(const QString &chunk);
    // Replaces the whole text of output still coming: as setAnsiText, but a
    // sequence open at its end waits for the next chunk.
    void setRunningText(const QString &text);
    // Appends and then keeps only the last `cap` characters; cutting the
    // front keeps the colours of what stays and renders nothing again.
    void appendAnsiChunkCapped(const QString &chunk, qsizetype cap);
    // Shows kept output: `fixed` (the command and the output's start), the
    // cut line `cutLine`, then the output's newest part `end`, begun in the
    // colours `carry` sets. The document is setAnsiText's of all four joined.
    void setKeptText(const QString &fixed, const QString &cutLine, const QString &carry, QStringView end);
    // The kept end moved on: its first `gone` characters went, the cut line
    // reads `cutLine` now, `chunk` arrived, and the end begins in the colours
    // `carry` sets; `endSize` is its new size. Edits only what changed; false,
    // with nothing done, when that is not the end this terminal shows.
    bool moveKeptEnd(qsizetype gone, const QString &cutLine, const QString &carry, const QString &chunk,
                     qsizetype endSize);
    // The part of an unfinished escape sequence waiting for the next chunk.
    [[nodiscard]] QString heldBack() const { return m_held; }

    // The command after "$ " in dim grey, then a line break; empty for none.
    [[nodiscard]] static QString commandPrefix(const QString &command);
    // The command as its line shows it, without its colours.
    [[nodiscard]] static QString shownCommand(const QString &command);
    // A line of the row's own after the output, in the plain colours.
    [[nodiscard]] static QString noteLine(const QString &text);

private:
    void scrollToEnd();

    void forgetKept();
    void replaceCutLine(QTextCursor &edit, const QString &cutLine);

    AnsiTextHelper::State m_state;
    QString m_held;
    // The last character drawn was a carriage return.
    bool m_afterCr = false;
    // Of kept output: where the cut line stands in the document, the
    // colours it was drawn in, and the end's text from m_endFrom on (drawn
    // but for m_held).
    bool m_kept = false;
    int m_cutLineAt = 0;
    QString m_cutLine;
    AnsiTextHelper::State m_cutLineState;
    QString m_end;
    qsizetype m_endFrom = 0;
};
