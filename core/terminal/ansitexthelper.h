#pragma once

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

// How many characters, its ESC included, an escape sequence may run before
// its final byte is read and still count as one. A terminal keeps one open
// whatever its length; the bound only stops a sequence that never ends from
// holding output back forever. Real ones stay far below it: xterm reads 30
// parameters at most, a few hundred characters even with true colours. It is
// the terminal screen's limit on a sequence's parameters too.
inline constexpr qsizetype kLongestSequence = 4096;

// Where a colour sequence that a cut at `at` would split begins (an escape,
// or one with "[" and parameters only before `at`, at most kLongestSequence
// characters back), or -1. Every cut of coloured output, and every chunk end
// held for the next chunk, asks this.
[[nodiscard]] qsizetype splitSequenceAt(const QString &text, qsizetype at);

// Where the last `length` characters of `text` begin, moved back so that
// they start neither inside a colour sequence nor inside a surrogate pair: a
// terminal drawing a kept tail that starts inside one shows its parameters as
// text.
[[nodiscard]] qsizetype tailStart(const QString &text, qsizetype length);

} // namespace AnsiTextHelper
