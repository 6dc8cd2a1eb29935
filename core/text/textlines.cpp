/*
 * Splits text into lines paired with the breaks that ended them, and pairs edited lines with those
 * breaks again. splitTextLines fills two lists of equal length, the last break being empty.
 * rejoinTextLines compares the current lines with that loaded result, falling back on
 * dominantBreak for lines that match nothing, and joined turns lines and breaks back into one
 * text.
 */
#include "core/text/textlines.h"

namespace {

const QString kLf = QStringLiteral("\n");
const QString kCrLf = QStringLiteral("\r\n");
const QString kCr = QStringLiteral("\r");
const QString kParagraph = QString(QChar::ParagraphSeparator);

// How far ahead an added or removed stretch is searched for an unchanged line.
constexpr qsizetype kMatchWindow = 256;

} // namespace

// LF wins a tie with either other kind, and CRLF wins one with CR: two LF and two CRLF give LF,
// two CRLF and two CR give CRLF. U+2029 is not counted, so a text broken only by it yields LF.
QString TextLines::dominantBreak() const
{
    qsizetype lf = 0;
    qsizetype crlf = 0;
    qsizetype cr = 0;
    for (const QString &b : breaks) {
        if (b == kLf)
            ++lf;
        else if (b == kCrLf)
            ++crlf;
        else if (b == kCr)
            ++cr;
    }
    if (crlf > lf && crlf >= cr)
        return kCrLf;
    if (cr > lf && cr > crlf)
        return kCr;
    return kLf;
}

QString TextLines::joined() const
{
    QString out;
    qsizetype size = 0;
    for (qsizetype i = 0; i < lines.size(); ++i)
        size += lines.at(i).size() + (i < breaks.size() ? breaks.at(i).size() : 0);
    out.reserve(size);
    for (qsizetype i = 0; i < lines.size(); ++i) {
        out += lines.at(i);
        if (i < breaks.size())
            out += breaks.at(i);
    }
    return out;
}

TextLines splitTextLines(const QString &text)
{
    TextLines out;
    qsizetype start = 0;
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = text.at(i);
        if (c == u'\r') {
            out.lines << text.mid(start, i - start);
            // Looking one character ahead keeps CRLF a single break; without the extra step its LF
            // would end a second, empty line.
            if (i + 1 < n && text.at(i + 1) == u'\n') {
                out.breaks << kCrLf;
                ++i;
            } else {
                out.breaks << kCr;
            }
            start = i + 1;
        } else if (c == u'\n' || c == QChar::ParagraphSeparator) {
            out.lines << text.mid(start, i - start);
            out.breaks << (c == u'\n' ? kLf : kParagraph);
            start = i + 1;
        }
    }
    // What follows the last break is a line even when empty: "a\n" gives "a" and "", and an empty
    // text gives one empty line.
    out.lines << text.mid(start);
    out.breaks << QString();
    return out;
}

TextLines rejoinTextLines(const TextLines &loaded, const QStringList &current)
{
    TextLines out;
    out.lines = current;
    const qsizetype m = loaded.lines.size();
    const qsizetype k = current.size();
    out.breaks.resize(k);
    const QString typed = loaded.dominantBreak();
    // The last loaded line has no break; a line matched to it that is no
    // longer last gets the one typed lines get.
    auto breakOf = [&](qsizetype loadedIndex) {
        const QString &b = loaded.breaks.value(loadedIndex);
        return b.isEmpty() ? typed : b;
    };

    qsizetype prefix = 0;
    while (prefix < m && prefix < k && loaded.lines.at(prefix) == current.at(prefix)) {
        out.breaks[prefix] = breakOf(prefix);
        ++prefix;
    }
    qsizetype suffix = 0;
    // These bounds keep the suffix off lines the prefix already took: with "a", "a" loaded and one
    // "a" left, the prefix is 1 and the suffix 0.
    while (suffix < m - prefix && suffix < k - prefix
           && loaded.lines.at(m - 1 - suffix) == current.at(k - 1 - suffix)) {
        out.breaks[k - 1 - suffix] = breakOf(m - 1 - suffix);
        ++suffix;
    }
    const qsizetype loadedMid = m - prefix - suffix;
    const qsizetype currentMid = k - prefix - suffix;
    if (loadedMid == currentMid) {
        for (qsizetype i = 0; i < currentMid; ++i)
            out.breaks[prefix + i] = breakOf(prefix + i);
    } else {
        // Matches must keep their order, so j moves past each line found and stays put on a miss.
        // With a b c d loaded and a c x y d current, c finds its old break while x and y get the
        // typed one.
        qsizetype j = prefix;
        const qsizetype loadedEnd = m - suffix;
        for (qsizetype i = prefix; i < k - suffix; ++i) {
            out.breaks[i] = typed;
            const qsizetype limit = qMin(loadedEnd, j + kMatchWindow);
            for (qsizetype at = j; at < limit; ++at) {
                if (loaded.lines.at(at) == current.at(i)) {
                    out.breaks[i] = breakOf(at);
                    j = at + 1;
                    break;
                }
            }
        }
    }
    // The last line may have been given a break above; joined would write it as an additional line
    // end.
    if (k > 0)
        out.breaks[k - 1] = QString();
    return out;
}
