#include "core/terminal/ansitexthelper.h"
#include "core/terminal/vtscreen.h"

#include <algorithm>
#include <limits>

namespace {

QColor indexedColor(int index, bool bright)
{
    return AnsiTextHelper::ansiColor(index, bright, AnsiTextHelper::State::Light);
}

// The colour of a 256-colour index.
QColor paletteColor(int k)
{
    if (k <= 0)
        return indexedColor(0, false);
    if (k <= 7)
        return indexedColor(k, false);
    if (k <= 15)
        return indexedColor(k - 8, true);
    if (k <= 231) {
        const int v = k - 16;
        const auto level = [](int c) { return c == 0 ? 0 : 55 + 40 * c; };
        return QColor(level(v / 36), level((v / 6) % 6), level(v % 6));
    }
    if (k <= 255) {
        const int grey = 8 + 10 * (k - 232);
        return QColor(grey, grey, grey);
    }
    return QColor(238, 238, 238);
}

// BEL, ESC, CAN and SUB: the characters that end or cancel an OSC string.
bool isOscEnd(QChar ch)
{
    const char16_t c = ch.unicode();
    return c == 7 || c == 27 || c == 0x18 || c == 0x1A;
}

bool isPrintable(QChar ch)
{
    return ch.unicode() >= 0x20 && ch.unicode() != 0x7F;
}

} // namespace

void VtScreen::feed(QStringView text)
{
    feedText(text, false);
}

void VtScreen::feedEcho(QStringView text)
{
    feedText(text, true);
}

void VtScreen::feedText(QStringView text, bool echo)
{
    const qsizetype size = text.size();
    for (qsizetype i = 0; i < size; ++i) {
        const QChar ch = text[i];
        switch (m_state) {
        case ParserState::Ground:
            if (isPrintable(ch)) {
                qsizetype end = i + 1;
                while (end < size && isPrintable(text[end]))
                    ++end;
                putText(text.sliced(i, end - i));
                i = end - 1;
            } else {
                consumeGround(ch, echo);
            }
            break;
        case ParserState::Escape:
            consumeEscape(ch, echo);
            break;
        case ParserState::Csi:
            consumeCsi(ch, echo);
            break;
        case ParserState::Osc: {
            // Skip the string's body in one step: only its end matters.
            qsizetype end = i;
            while (end < size && !isOscEnd(text[end]))
                ++end;
            if (end == size) {
                i = size - 1;
                break;
            }
            i = end;
            consumeOsc(text[end]);
            break;
        }
        case ParserState::OscEscape:
        case ParserState::DcsEscape:
            // ESC ends a string; only "ESC \\" is its terminator, any other
            // character goes on as the ESC's sequence ("ESC [" a CSI).
            endSequence();
            if (ch != u'\\') {
                m_state = ParserState::Escape;
                consumeEscape(ch, echo);
            }
            break;
        case ParserState::Dcs:
            consumeDcs(ch);
            break;
        }
    }
}

void VtScreen::endSequence()
{
    m_state = ParserState::Ground;
    m_buffer.clear();
    m_csiOverflow = false;
}

void VtScreen::consumeGround(QChar ch, bool echo)
{
    if (isPrintable(ch)) {
        putChar(ch);
        return;
    }
    switch (ch.unicode()) {
    case 8:
        // Line editors and curses move left with BS and redraw what follows;
        // only locally echoed input expects it to erase.
        if (echo)
            backspace();
        else
            cursorLeft();
        break;
    case 0x7F:
        // Terminals ignore DEL from a program; typed and echoed, it erases.
        if (echo)
            backspace();
        break;
    case 14:
        m_shiftOut = true;
        break;
    case 15:
        m_shiftOut = false;
        break;
    case 9:
        tab();
        break;
    case 10:
    case 11:
    case 12:
        lineFeed();
        break;
    case 13:
        carriageReturn();
        break;
    case 27:
        m_buffer.clear();
        m_state = ParserState::Escape;
        break;
    default:
        break;
    }
}

// Inside an escape or control sequence, as xterm reads it: a control is
// done where it stands and the sequence goes on, CAN and SUB cancel it, an
// ESC starts the next one and DEL is nothing. Answers whether `ch` was one.
bool VtScreen::controlInSequence(QChar ch, bool echo)
{
    const char16_t c = ch.unicode();
    if (c == 0x7F)
        return true;
    if (c >= 0x20)
        return false;
    if (c == 0x18 || c == 0x1A || c == 27) {
        endSequence();
        if (c == 27)
            m_state = ParserState::Escape;
        return true;
    }
    consumeGround(ch, echo);
    return true;
}

void VtScreen::consumeEscape(QChar ch, bool echo)
{
    if (controlInSequence(ch, echo))
        return;
    // Every character from 0x20 to 0x2f is an intermediate, as many as come
    // ("ESC SP F", "ESC ( % 5"); the next one ends the sequence.
    if (ch.unicode() >= 0x20 && ch.unicode() <= 0x2f) {
        if (m_buffer.size() < kMaxCsiLength)
            m_buffer.append(ch);
        return;
    }
    if (!m_buffer.isEmpty()) {
        // Only the line-drawing set is told apart; every other set reads as ASCII.
        const bool lineDrawing = m_buffer.size() == 1 && ch == u'0';
        if (m_buffer.front() == u'(')
            m_g0LineDrawing = lineDrawing;
        else if (m_buffer.front() == u')')
            m_g1LineDrawing = lineDrawing;
        endSequence();
        return;
    }
    switch (ch.unicode()) {
    case u'7':
        saveCursor();
        break;
    case u'8':
        restoreCursor();
        break;
    case u'D':
        lineFeed();
        break;
    case u'E':
        carriageReturn();
        lineFeed();
        break;
    case u'M':
        reverseIndex();
        break;
    case u'H':
        setTabStop();
        break;
    case u'c':
        reset();
        break;
    case u'=':
        m_appKeypad = true;
        break;
    case u'>':
        m_appKeypad = false;
        break;
    case u'[':
        endSequence();
        m_state = ParserState::Csi;
        return;
    case u']':
        endSequence();
        m_state = ParserState::Osc;
        return;
    case u'P':
    case u'X':
    case u'^':
    case u'_':
        // DCS, SOS, PM and APC: strings nothing is read of.
        endSequence();
        m_state = ParserState::Dcs;
        return;
    default:
        break;
    }
    endSequence();
}

void VtScreen::consumeCsi(QChar ch, bool echo)
{
    if (controlInSequence(ch, echo))
        return;
    const char16_t c = ch.unicode();
    if (c >= 0x20 && c <= 0x3F) {
        if (m_buffer.size() < kMaxCsiLength)
            m_buffer.append(ch);
        else
            m_csiOverflow = true;
        return;
    }
    if (c >= 0x40 && c <= 0x7E) {
        const QStringView params(m_buffer.constData(), m_buffer.size());
        // "?4m" is no underline, ">1u" no cursor restore, " @" no insert: of
        // the other functions only the private modes are known here.
        const TextCut::CsiForm form = TextCut::csiForm(params);
        if (!m_csiOverflow && form == TextCut::CsiForm::Plain)
            handleCsi(params, ch, false);
        else if (!m_csiOverflow && form == TextCut::CsiForm::Private && params.front() == u'?')
            handleCsi(params.sliced(1), ch, true);
        endSequence();
        return;
    }
    endSequence();
}

void VtScreen::consumeOsc(QChar ch)
{
    switch (ch.unicode()) {
    case 7:
        endSequence();
        return;
    case 27:
        m_state = ParserState::OscEscape;
        return;
    default:
        break;
    }
    // CAN and SUB cancel the string. Nothing of it is kept, so a string of
    // any length is skipped to its end and never shows as text.
    if (ch.unicode() == 0x18 || ch.unicode() == 0x1A)
        endSequence();
}

void VtScreen::consumeDcs(QChar ch)
{
    // A BEL ends an OSC only; here it is data.
    if (ch.unicode() == 27)
        m_state = ParserState::DcsEscape;
    else if (ch.unicode() == 0x18 || ch.unicode() == 0x1A)
        endSequence();
}

VtScreen::Params VtScreen::parseParams(QStringView text)
{
    Params params;
    if (text.isEmpty())
        return params;
    constexpr qint64 kMax = std::numeric_limits<int>::max();
    qint64 value = 0;
    bool valid = true;
    for (const QChar ch : text) {
        const char16_t c = ch.unicode();
        if (c == u';') {
            params.append(valid ? int(value) : 0);
            value = 0;
            valid = true;
        } else if (c >= u'0' && c <= u'9' && valid) {
            value = value * 10 + (c - u'0');
            if (value > kMax)
                valid = false;
        } else {
            valid = false;
        }
    }
    params.append(valid ? int(value) : 0);
    return params;
}

int VtScreen::csiValue(const Params &list, int index, int defaultValue)
{
    if (index < 0 || index >= list.size() || list[index] == 0)
        return defaultValue;
    return list[index];
}

void VtScreen::handleCsi(QStringView paramText, QChar final, bool isPrivate)
{
    const Params params = parseParams(paramText);
    const char16_t f = final.unicode();
    if (f == u'h' || f == u'l') {
        if (params.isEmpty())
            isPrivate ? setPrivateMode(0, f == u'h') : setMode(0, f == u'h');
        for (const int mode : params)
            isPrivate ? setPrivateMode(mode, f == u'h') : setMode(mode, f == u'h');
        return;
    }
    if (isPrivate)
        return;
    // Counts reach 2147483647: relative moves are worked out in 64 bits.
    const qint64 n = csiValue(params, 0, 1);
    const auto rowUp = [this, n] {
        m_cursorY = int(std::max<qint64>(qint64(m_cursorY) - n, m_scrollTop));
    };
    const auto rowDown = [this, n] {
        m_cursorY = int(std::min<qint64>(qint64(m_cursorY) + n, m_scrollBottom));
    };
    switch (f) {
    case u'@':
        insertChars(int(n));
        break;
    case u'A':
        rowUp();
        break;
    case u'B':
        rowDown();
        break;
    case u'C':
        m_cursorX = int(std::min<qint64>(qint64(m_cursorX) + n, m_cols - 1));
        break;
    case u'D':
        m_cursorX = int(std::max<qint64>(qint64(m_cursorX) - n, 0));
        break;
    case u'E':
        m_cursorX = 0;
        rowDown();
        break;
    case u'F':
        m_cursorX = 0;
        rowUp();
        break;
    case u'G':
    case u'`':
        m_cursorX = int(std::clamp<qint64>(n - 1, 0, m_cols - 1));
        break;
    case u'I':
        for (qint64 i = 0; i < std::min<qint64>(n, m_cols); ++i)
            tab();
        break;
    case u'Z':
        for (qint64 i = 0; i < std::min<qint64>(n, m_cols); ++i)
            backTab();
        break;
    case u'X':
        eraseChars(int(n));
        break;
    case u'b':
        repeatLastChar(int(n));
        break;
    case u'g':
        if (params.value(0, 0) == 0)
            clearTabStop(false);
        else if (params.value(0, 0) == 3)
            clearTabStop(true);
        break;
    case u'H':
    case u'f':
        setCursor(csiValue(params, 0, 1), csiValue(params, 1, 1));
        break;
    case u'J':
        eraseInDisplay(params.value(0, 0));
        break;
    case u'K':
        eraseInLine(params.value(0, 0));
        break;
    case u'L':
        insertLines(int(n));
        break;
    case u'M':
        deleteLines(int(n));
        break;
    case u'P':
        deleteChars(int(n));
        break;
    case u'S':
        scrollUp(int(n));
        break;
    case u'T':
        scrollDown(int(n));
        break;
    case u'd':
        setCursor(int(n), m_cursorX + 1);
        break;
    case u'm':
        applySgr(params);
        break;
    case u'r':
        setScrollRegion(params);
        break;
    case u's':
        saveCursor();
        break;
    case u'u':
        restoreCursor();
        break;
    default:
        break;
    }
}

void VtScreen::setScrollRegion(const Params &params)
{
    // A missing or zero edge is the screen's own, as in xterm: "ESC[;r",
    // "ESC[0;0r" and "ESC[5;0r" all reach the last row.
    const int top = params.isEmpty() ? 0 : params[0];
    const int bottom = params.size() < 2 ? 0 : params[1];
    m_scrollTop = std::clamp(top - 1, 0, m_rows - 1);
    m_scrollBottom = bottom <= 0 || bottom > m_rows ? m_rows - 1 : bottom - 1;
    m_scrollBottom = std::max(m_scrollBottom, m_scrollTop);
    // Home: the top of the region in origin mode, of the screen otherwise.
    setCursor(1, 1);
}

void VtScreen::applySgr(const Params &list)
{
    if (list.isEmpty()) {
        m_pen = Sgr{};
        return;
    }
    const qsizetype count = list.size();
    for (qsizetype i = 0; i < count;) {
        const int code = list[i];
        if (code == 38 || code == 48) {
            QColor color;
            qint8 index = -1;
            qsizetype used = 1;
            if (i + 2 < count && list[i + 1] == 5) {
                color = paletteColor(list[i + 2]);
                index = list[i + 2] <= 15 ? qint8(qMax(0, list[i + 2])) : qint8(-1);
                used = 3;
            } else if (i + 4 < count && list[i + 1] == 2) {
                const int r = list[i + 2], g = list[i + 3], b = list[i + 4];
                const auto inRange = [](int v) { return v >= 0 && v <= 255; };
                if (inRange(r) && inRange(g) && inRange(b))
                    color = QColor(r, g, b);
                used = 5;
            }
            if (used > 1) {
                if (code == 38) {
                    m_pen.fg = color;
                    m_pen.fgIndex = index;
                    m_pen.hasFg = true;
                } else {
                    m_pen.bg = color;
                    m_pen.bgIndex = index;
                    m_pen.hasBg = true;
                }
            }
            i += used;
            continue;
        }
        switch (code) {
        case 0:
            m_pen = Sgr{};
            break;
        case 1:
            m_pen.bold = true;
            break;
        case 22:
            m_pen.bold = false;
            break;
        case 4:
            m_pen.underline = true;
            break;
        case 24:
            m_pen.underline = false;
            break;
        case 7:
            m_pen.inverse = true;
            break;
        case 27:
            m_pen.inverse = false;
            break;
        case 39:
            m_pen.hasFg = false;
            m_pen.fgIndex = -1;
            break;
        case 49:
            m_pen.hasBg = false;
            m_pen.bgIndex = -1;
            break;
        default:
            if (code >= 30 && code <= 37) {
                m_pen.fg = indexedColor(code - 30, false);
                m_pen.fgIndex = qint8(code - 30);
                m_pen.hasFg = true;
            } else if (code >= 90 && code <= 97) {
                m_pen.fg = indexedColor(code - 90, true);
                m_pen.fgIndex = qint8(code - 90 + 8);
                m_pen.hasFg = true;
            } else if (code >= 40 && code <= 47) {
                m_pen.bg = indexedColor(code - 40, false);
                m_pen.bgIndex = qint8(code - 40);
                m_pen.hasBg = true;
            } else if (code >= 100 && code <= 107) {
                m_pen.bg = indexedColor(code - 100, true);
                m_pen.bgIndex = qint8(code - 100 + 8);
                m_pen.hasBg = true;
            }
            break;
        }
        ++i;
    }
}
