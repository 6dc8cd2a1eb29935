#pragma once

#include "core/terminal/ansitexthelper.h"

class QPlainTextEdit;

namespace AnsiTextHelper {

// Appends a chunk of command output at the end of `edit`, in SGR colours and
// bold; other CSI sequences are dropped. A sequence cut off at the end of
// the chunk is shown as text. Does nothing without an editor, a state or
// text. GUI thread only.
void appendAnsi(QPlainTextEdit *edit, const QString &text, State *state);

} // namespace AnsiTextHelper
