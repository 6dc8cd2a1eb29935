#pragma once

#include <QList>
#include <QString>
#include <QStringView>

#include <utility>

// Long texts kept in memory are cut in the middle: their start and their end
// stay, with a marker in between that says how much went.
namespace TextCut {

// How many characters, its ESC included, an escape sequence may run before
// its final byte is read and still count as one. A terminal keeps one open
// whatever its length; the bound only stops a sequence that never ends from
// holding output back forever. Real ones stay far below it: xterm reads 30
// parameters at most, a few hundred characters even with true colours. It is
// the terminal screen's limit on a sequence's parameters too.
inline constexpr qsizetype kLongestSequence = 4096;

// Whether an ESC followed by `ch` begins an escape sequence other than a
// CSI or a string ("ESC ( B", "ESC ="): the drawing of output shows none.
[[nodiscard]] inline bool opensEscape(QChar ch)
{
    const char16_t c = ch.unicode();
    return c >= 0x20 && c <= 0x7e && c != u'[' && c != u']' && c != u'P' && c != u'X' && c != u'^' && c != u'_';
}

// Where a sequence that a cut at `at` would split begins (an escape, one
// with "[" and parameters only before `at`, at most kLongestSequence
// characters back, or one with intermediates only), or -1. Every cut of
// coloured output, and every chunk end held for the next chunk, asks this.
[[nodiscard]] inline qsizetype splitSequenceAt(QStringView text, qsizetype at)
{
    // The scan stops at the first character no sequence holds, so the bound
    // only limits a run of parameters.
    bool intermediates = true;
    for (qsizetype k = at - 1; k >= 0 && at - k <= kLongestSequence; --k) {
        const char16_t c = text.at(k).unicode();
        if (c == u'\x1b') {
            if (k + 1 == at)
                return k;
            return text.at(k + 1) == u'[' || intermediates ? k : -1;
        }
        intermediates = intermediates && c >= 0x20 && c <= 0x2f;
        // Only a sequence's parameters may lie between its "[" and `at`.
        if (c < 0x20 || c > 0x3f) {
            if (c != u'[' || k == 0 || text.at(k - 1) != u'\x1b')
                return -1;
        }
    }
    return -1;
}

inline QString marker(qsizetype cut)
{
    return QStringLiteral("\n[… %1 characters cut]\n").arg(cut);
}

// The line a command's output shows where characters were left out: the
// model reads it, and so does every row that shows a part of that output.
inline QString outputMarker(qsizetype cut)
{
    return QStringLiteral("\n... [%1 chars omitted; full log at output_file_path \u2014 Read/Grep that plain-text file "
                          "with offset/limit] ...\n")
        .arg(cut);
}

// Just past the first line break at or after `from` ("\r\n" counts as one,
// a lone "\r" too, as a terminal draws it), or -1.
[[nodiscard]] inline qsizetype lineStartAfter(QStringView text, qsizetype from)
{
    for (qsizetype k = from; k < text.size(); ++k) {
        const QChar c = text.at(k);
        if (c == u'\n')
            return k + 1;
        if (c == u'\r')
            return k + 1 < text.size() && text.at(k + 1) == u'\n' ? k + 2 : k + 1;
    }
    return -1;
}

// Just past the last line break that ends at or before `at`, or -1.
[[nodiscard]] inline qsizetype lineStartBefore(QStringView text, qsizetype at)
{
    for (qsizetype k = at - 1; k >= 0; --k) {
        const QChar c = text.at(k);
        if (c == u'\n')
            return k + 1;
        // A "\r" whose "\n" lies past `at` breaks the line after that "\n".
        if (c == u'\r' && !(k + 1 < text.size() && text.at(k + 1) == u'\n'))
            return k + 1;
    }
    return -1;
}

// How xterm reads a CSI sequence by its parameter text (what lies between
// "[" and the final byte): a leading "<", "=", ">" or "?" selects another
// function than the plain one ("CSI > 4 ; 2 m" sets key modifiers, "CSI ? 4 m"
// asks for them), and one with an intermediate byte, or with one of those
// four after the start, is no function it knows and does nothing. The
// terminal screen and every drawing of output read sequences by this rule.
enum class CsiForm { Plain, Private, Ignored };

[[nodiscard]] inline CsiForm csiForm(QStringView params)
{
    const auto marker = [](char16_t c) { return c >= u'<' && c <= u'?'; };
    const bool prefixed = !params.isEmpty() && marker(params.front().unicode());
    for (qsizetype i = prefixed ? 1 : 0; i < params.size(); ++i) {
        const char16_t c = params.at(i).unicode();
        if ((c >= 0x20 && c <= 0x2f) || marker(c))
            return CsiForm::Ignored;
    }
    return prefixed ? CsiForm::Private : CsiForm::Plain;
}

// What the SGR codes of one sequence do to what the drawing of terminal
// output shows, in order; no codes at all reset. A 38 or 48 and the numbers
// of its colour change nothing shown; other codes neither. The drawing and
// the colours a cut carries read them by this one rule.
enum class SgrStep { Reset, Bold, NotBold, Foreground, Background, DefaultForeground, DefaultBackground };

template <typename Step>
void readSgrCodes(const QList<int> &codes, Step &&step)
{
    if (codes.isEmpty())
        step(SgrStep::Reset, 0);
    const qsizetype count = codes.size();
    for (qsizetype i = 0; i < count;) {
        const int code = codes[i];
        if (code == 38 || code == 48) {
            if (i + 1 < count && codes[i + 1] == 5)
                i += 3;
            else if (i + 1 < count && codes[i + 1] == 2 && i + 4 < count)
                i += 5;
            else
                i += 2;
            continue;
        }
        if (code == 0)
            step(SgrStep::Reset, code);
        else if (code == 1)
            step(SgrStep::Bold, code);
        else if (code == 22)
            step(SgrStep::NotBold, code);
        else if ((code >= 30 && code <= 37) || (code >= 90 && code <= 97))
            step(SgrStep::Foreground, code);
        else if ((code >= 40 && code <= 47) || (code >= 100 && code <= 107))
            step(SgrStep::Background, code);
        else if (code == 39)
            step(SgrStep::DefaultForeground, code);
        else if (code == 49)
            step(SgrStep::DefaultBackground, code);
        ++i;
    }
}

// The colours and weight that the SGR sequences of a stream of terminal
// output leave in effect, read as the output's drawing reads them: a
// sequence counts once its final byte came, one longer than
// kLongestSequence is text. It gives a kept end the colours xterm, which saw
// everything before it, would draw it in.
class Sgr {
public:
    // Reads `text`, the output's next piece; a sequence open at its end
    // waits for the next piece.
    void feed(QStringView text)
    {
        if (text.isEmpty())
            return;
        if (!m_open.isEmpty()) {
            m_open.append(text);
            const QString open = std::exchange(m_open, QString());
            scan(open);
            return;
        }
        scan(text);
    }
    // The sequence that sets this state from any other.
    [[nodiscard]] QString sequence() const
    {
        QString out = QStringLiteral("\x1b[0");
        if (m_bold)
            out += QStringLiteral(";1");
        if (m_fg >= 0)
            out += QLatin1Char(';') + QString::number(m_fg);
        if (m_bg >= 0)
            out += QLatin1Char(';') + QString::number(m_bg);
        return out + QLatin1Char('m');
    }
    [[nodiscard]] bool sameLook(const Sgr &other) const
    {
        return m_bold == other.m_bold && m_fg == other.m_fg && m_bg == other.m_bg;
    }

private:
    void scan(QStringView text)
    {
        const qsizetype size = text.size();
        qsizetype p = text.indexOf(u'\x1b');
        while (p >= 0 && p < size) {
            if (p + 1 == size) {
                m_open = text.mid(p).toString();
                return;
            }
            if (text.at(p + 1) != u'[') {
                p = text.indexOf(u'\x1b', p + 1);
                continue;
            }
            qsizetype end = p + 2;
            while (end < size && text.at(end).unicode() >= 0x20 && text.at(end).unicode() <= 0x3f)
                ++end;
            if (end - p > kLongestSequence) {
                p = text.indexOf(u'\x1b', end);
                continue;
            }
            if (end >= size) {
                m_open = text.mid(p).toString();
                return;
            }
            const char16_t last = text.at(end).unicode();
            if (last == u'm' && csiForm(text.sliced(p + 2, end - p - 2)) == CsiForm::Plain)
                apply(text.sliced(p + 2, end - p - 2));
            p = last >= 0x40 && last <= 0x7e ? text.indexOf(u'\x1b', end + 1) : text.indexOf(u'\x1b', end);
        }
    }

    void apply(QStringView params)
    {
        QList<int> codes;
        for (const QStringView field : params.split(u';'))
            codes.append(field.toInt());
        readSgrCodes(codes, [this](SgrStep step, int code) {
            switch (step) {
            case SgrStep::Reset:
                m_bold = false;
                m_fg = m_bg = -1;
                break;
            case SgrStep::Bold:
                m_bold = true;
                break;
            case SgrStep::NotBold:
                m_bold = false;
                break;
            case SgrStep::Foreground:
                m_fg = code;
                break;
            case SgrStep::Background:
                m_bg = code;
                break;
            case SgrStep::DefaultForeground:
                m_fg = -1;
                break;
            case SgrStep::DefaultBackground:
                m_bg = -1;
                break;
            }
        });
    }

    bool m_bold = false;
    int m_fg = -1;
    int m_bg = -1;
    QString m_open;
};

// At most `keep` characters of `text` besides the marker: half from its start,
// half from its end, never splitting a surrogate pair. Nor a colour sequence
// of terminal output: the start ends before it and the end starts at its
// escape, which keeps up to kLongestSequence more. `cut` receives the number
// of characters left out.
inline QString middle(const QString &text, qsizetype keep, qsizetype *cut = nullptr)
{
    if (keep < 0)
        keep = 0;
    if (text.size() <= keep) {
        if (cut)
            *cut = 0;
        return text;
    }
    qsizetype head = keep / 2;
    qsizetype tail = keep - head;
    if (head > 0 && text.at(head - 1).isHighSurrogate())
        --head;
    if (tail > 0 && text.at(text.size() - tail).isLowSurrogate())
        --tail;
    if (const qsizetype split = splitSequenceAt(text, head); split >= 0)
        head = split;
    if (const qsizetype split = tail > 0 ? splitSequenceAt(text, text.size() - tail) : -1; split > head)
        tail = text.size() - split;
    const qsizetype gone = text.size() - head - tail;
    if (cut)
        *cut = gone;
    const QString mark = marker(gone);
    QString out;
    out.reserve(head + mark.size() + tail);
    out.append(QStringView(text).left(head));
    out.append(mark);
    out.append(QStringView(text).right(tail));
    return out;
}

// A text that grows piece by piece and keeps at most its first `headLimit`
// and its newest `tailLimit` characters, counting what went between.
//
// Of a command's output (`Output`) it keeps whole lines and the marker the
// model reads: the start ends after its last line break, the end begins on
// a line of its own (the line the bound cut into is left out and counted),
// and neither splits a colour sequence. Only a line longer than the end
// keeps its last part, begun on a whole character and sequence.
class Kept {
public:
    enum Kind { Text, Output };

    Kept(qsizetype headLimit, qsizetype tailLimit, Kind kind = Text)
        : m_headLimit(headLimit)
        , m_tailLimit(tailLimit)
        , m_kind(kind)
    {
    }

    // Adds `piece`; answers how many of its first characters joined the start.
    qsizetype append(QStringView piece)
    {
        qsizetype take = qMin(qMax<qsizetype>(0, m_headLimit - m_head.size()), piece.size());
        // A surrogate pair stays whole, in the start or out of it.
        if (take > 0 && take < piece.size() && piece.at(take - 1).isHighSurrogate())
            --take;
        // Past a cut, output's start is closed.
        if (take == piece.size() && m_tail.isEmpty() && (m_kind == Text || m_cut == 0)) {
            m_head.append(piece);
            return take;
        }
        if (m_tail.isEmpty() && m_cut == 0) {
            if (m_kind == Output)
                return closeHead(piece, take);
            m_head.append(piece.left(take));
        } else {
            take = 0;
        }
        keepEnd(piece.mid(take));
        return take;
    }

    // The start, then a marker when anything was cut, then the end. Of
    // output, the end begins with the colours in effect there when they
    // are not those the start left.
    [[nodiscard]] QString text() const
    {
        const qsizetype from = endFrom();
        if (m_cut + from == 0)
            return m_head + m_tail;
        const QString mark = cutLine();
        const QString colours = carried();
        QString out;
        out.reserve(m_head.size() + mark.size() + colours.size() + m_tail.size() - from);
        out.append(m_head);
        out.append(mark);
        out.append(colours);
        out.append(QStringView(m_tail).mid(from));
        return out;
    }
    // The parts text() joins: the start, the marker (empty while nothing
    // was cut), the colour sequence the end begins with, and the end.
    [[nodiscard]] const QString &head() const { return m_head; }
    [[nodiscard]] QString cutLine() const
    {
        const qsizetype cut = m_cut + endFrom();
        if (cut == 0)
            return QString();
        QString mark = m_kind == Output ? outputMarker(cut) : marker(cut);
        // Nothing stands above the marker for its line break to end.
        if (m_head.isEmpty() && m_kind == Output)
            mark.remove(0, 1);
        return mark;
    }
    // Of output cut, the colours xterm would draw the end in: those all
    // that came before it left; empty when the start left them too.
    [[nodiscard]] QString carried() const
    {
        if (m_kind != Output || m_cut + endFrom() == 0)
            return QString();
        Sgr atEnd = m_gone;
        atEnd.feed(QStringView(m_tail).left(endFrom()));
        return atEnd.sameLook(m_headLook) ? QString() : atEnd.sequence();
    }
    [[nodiscard]] QStringView end() const { return QStringView(m_tail).mid(endFrom()); }
    // The count the marker shows.
    [[nodiscard]] qsizetype cut() const { return m_cut + endFrom(); }
    // Characters the sender already left out of the pieces.
    void addCut(qsizetype cut)
    {
        if (cut > 0)
            m_cut += cut;
    }
    [[nodiscard]] bool isEmpty() const { return m_head.isEmpty() && m_tail.isEmpty(); }
    // Past the start: what comes now reaches only the end.
    [[nodiscard]] bool pastHead() const { return !m_tail.isEmpty() || m_cut > 0; }
    void clear()
    {
        m_head.clear();
        m_tail.clear();
        m_cut = 0;
        m_endBroken = false;
        m_headLook = Sgr();
        m_gone = Sgr();
    }

private:
    // The start is full: of output it ends after its last line break, or
    // on a whole character and sequence in a line longer than it.
    qsizetype closeHead(QStringView piece, qsizetype take)
    {
        QString head = m_head;
        head.append(piece.left(take));
        qsizetype end = lineStartBefore(head, head.size());
        if (end < 0) {
            end = head.size();
            if (const qsizetype split = splitSequenceAt(head, end); split >= 0)
                end = split;
        }
        const qsizetype joined = qMax<qsizetype>(0, end - m_head.size());
        QString rest = head.mid(end);
        m_head = head.left(end);
        m_headLook.feed(m_head);
        m_gone = m_headLook;
        rest.append(piece.mid(take));
        keepEnd(rest);
        return joined;
    }

    void keepEnd(QStringView rest)
    {
        if (rest.size() >= m_tailLimit) {
            qsizetype from = rest.size() - m_tailLimit;
            if (from < rest.size() && rest.at(from).isLowSurrogate())
                ++from;
            if (m_kind == Output)
                from = wholeFrom(rest, from);
            noteBreak(from > 0 ? rest.at(from - 1) : (m_tail.isEmpty() ? QChar() : m_tail.back()), rest, from);
            if (m_kind == Output) {
                m_gone.feed(m_tail);
                m_gone.feed(rest.left(from));
            }
            m_cut += m_tail.size() + from;
            m_tail = rest.mid(from).toString();
            return;
        }
        qsizetype drop = qMax<qsizetype>(0, m_tail.size() + rest.size() - m_tailLimit);
        if (m_kind == Output && drop > 0) {
            QString tail = m_tail;
            tail.append(rest);
            drop = wholeFrom(tail, drop);
            if (drop == 0) {
                m_tail = std::move(tail);
                return;
            }
            noteBreak(tail.at(drop - 1), tail, drop);
            m_gone.feed(QStringView(tail).left(drop));
            m_cut += drop;
            tail.remove(0, drop);
            m_tail = std::move(tail);
            return;
        }
        if (drop > 0 && drop < m_tail.size() && m_tail.at(drop).isLowSurrogate())
            ++drop;
        m_cut += drop;
        QString tail;
        tail.reserve(m_tail.size() - drop + rest.size());
        tail.append(QStringView(m_tail).mid(drop));
        tail.append(rest);
        m_tail = std::move(tail);
    }

    // A drop point of output moved back to the escape of a sequence it
    // would split, and past a low surrogate.
    static qsizetype wholeFrom(QStringView text, qsizetype from)
    {
        if (from > 0 && from < text.size() && text.at(from).isLowSurrogate())
            ++from;
        if (const qsizetype split = splitSequenceAt(text, from); split >= 0)
            from = split;
        return from;
    }

    // Whether the end now begins inside a line: the character before it
    // broke none.
    void noteBreak(QChar before, QStringView text, qsizetype at)
    {
        if (at == 0 && before.isNull())
            return;
        const bool lineEnd = before == u'\n' || (before == u'\r' && !(at < text.size() && text.at(at) == u'\n'));
        m_endBroken = !lineEnd;
    }

    // Where the shown end begins in m_tail: of output cut inside a line,
    // past that line's rest.
    [[nodiscard]] qsizetype endFrom() const
    {
        if (m_kind != Output || !m_endBroken || m_cut == 0)
            return 0;
        // A line longer than the end shows its last part, not nothing.
        const qsizetype from = lineStartAfter(m_tail, 0);
        return from < 0 || from == m_tail.size() ? 0 : from;
    }

    qsizetype m_headLimit;
    qsizetype m_tailLimit;
    Kind m_kind;
    QString m_head;
    QString m_tail;
    qsizetype m_cut = 0;
    bool m_endBroken = false;
    // Of output: the colours its start leaves, and those all it cut after
    // the start leave.
    Sgr m_headLook;
    Sgr m_gone;
};

} // namespace TextCut
