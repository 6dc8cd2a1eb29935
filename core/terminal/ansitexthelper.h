#pragma once

#include "core/events/textcut.h"
#include "core/shell/utf8chunkdecoder.h"

#include <QByteArray>
#include <QColor>
#include <QList>
#include <QString>
#include <QTextCharFormat>

// The ANSI colour table of every terminal surface, incremental UTF-8
// decoding of output streams and the SGR state of coloured command output.
// Everything here is reentrant; appendAnsi (ui/terminal/ansitextappend.h) writes the
// coloured text into a widget.
namespace AnsiTextHelper {

// Rendering state of one output pane, kept by the caller between chunks.
struct State {
    enum Palette { Light = 0, Dark = 1 };

    Palette palette = Light;
    QTextCharFormat format;
    bool bold = false;
    QColor fg;
    QColor bg;
    bool hasFg = false;
    bool hasBg = false;
};

// The colour of ANSI index 0..7 (other indices fall back to the default
// foreground), normal or bright, in the light or dark palette.
[[nodiscard]] QColor ansiColor(int index, bool bright, State::Palette palette);

// The text of every complete UTF-8 character in `pending` + `chunk`; an
// incomplete trailing character stays in `pending` (one buffer per stream)
// for the next call. Invalid bytes become U+FFFD. Without a pending buffer
// the chunk is decoded whole.
[[nodiscard]] QString decodeUtf8Incremental(QByteArray *pending, QByteArrayView chunk);

// How many leading bytes of `bytes` decodeUtf8Incremental would decode now.
using ::completeUtf8Length;

// Updates `state` (colours, bold and the derived format) from SGR codes;
// an empty list resets it.
void applySgr(State *state, const QList<int> &codes);

// How long an escape sequence stays open and where a cut would split one:
// one rule for every cut of coloured output, kept in TextCut so that the
// captured shell output and the event history, below this area, use it too.
using TextCut::kLongestSequence;
using TextCut::splitSequenceAt;

// Where the last `length` characters of `text` begin, moved back so that
// they start neither inside a colour sequence nor inside a surrogate pair: a
// terminal drawing a kept tail that starts inside one shows its parameters as
// text.
[[nodiscard]] qsizetype tailStart(const QString &text, qsizetype length);

} // namespace AnsiTextHelper
