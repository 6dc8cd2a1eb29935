#pragma once

#include "core/terminal/ansitexthelper.h"

class QPlainTextEdit;
class QTextCursor;

namespace AnsiTextHelper {

// Appends a chunk of command output at the end of `edit`, in SGR colours and
// bold; other CSI sequences are dropped. A sequence cut off at the end of
// the chunk is shown as text, as is one longer than kLongestSequence. Does
// nothing without an editor, a state or text. GUI thread only.
void appendAnsi(QPlainTextEdit *edit, const QString &text, State *state);

// The same at `cursor`, leaving an editor's own cursor and scrolling alone:
// placing the cursor asks the editor to lay out every line above it.
void insertAnsi(QTextCursor &cursor, const QString &text, State *state);

} // namespace AnsiTextHelper
