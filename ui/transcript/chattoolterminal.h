#pragma once

#include "core/terminal/ansitexthelper.h"

#include <QPlainTextEdit>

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
    // Continues the colours of the chunks before. An escape sequence or a
    // carriage return at the chunk's end is held back for the next chunk.
    void appendAnsiChunk(const QString &chunk);
    // Appends and then keeps only the last `cap` characters; cutting the
    // front keeps the colours of what stays and renders nothing again.
    void appendAnsiChunkCapped(const QString &chunk, qsizetype cap);
    // The part of an unfinished escape sequence waiting for the next chunk.
    [[nodiscard]] QString heldBack() const { return m_held; }

    // The command after "$ " in dim grey, then a line break; empty for none.
    [[nodiscard]] static QString commandPrefix(const QString &command);

private:
    void scrollToEnd();

    AnsiTextHelper::State m_state;
    QString m_held;
};
