// The markdown the agent writes, as direction-aware HTML with inline styles,
// with file citations turned into links; and the setup of the transcript's
// text browsers.
#include "ui/transcript/markdownrenderer.h"

#include "ui/theme/brandpalette.h"
#include "ui/transcript/chattranscriptview.h"

#include <QAbstractTextDocumentLayout>
#include <QRegularExpression>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFrame>
#include <QTextLayout>
#include <QTextList>
#include <QTextTable>
#include <QUrl>
#include <QUrlQuery>

#include <algorithm>
#include <cmath>

namespace {

struct MdTheme {
    QString text;
    QString muted;
    QString codeBackground;
    QString cellBackground;
    QString headerBackground;
    QString rule;
    QString link;
    QString fact;
    QString inference;
    QString gap;
    QString recommendation;
    // For a document holding markdownStyleSheet(): what the sheet gives an
    // element is left out of its inline style, which the importer parses
    // at every element.
    bool sheeted = false;
};

// ` style="css"`, or nothing for no css.
QString styleAttr(const QString &css)
{
    return css.isEmpty() ? QString() : QStringLiteral(" style=\"%1\"").arg(css);
}

// The palette's members carry the theme's own names: textBody is the content
// text, inset the code background, panel the surface, surface the raised
// background and primary the info colour.
MdTheme currentMdTheme()
{
    const BrandPalette p = BrandPalette::current();
    return MdTheme{p.textBody.name(), p.textSecondary.name(), p.inset.name(),   p.panel.name(),
                   p.surface.name(),  p.border.name(),        p.accent.name(),  p.success.name(),
                   p.accent.name(),   p.danger.name(),        p.primary.name()};
}

QString htmlEsc(const QString &text)
{
    QString out;
    out.reserve(text.size() + text.size() / 8);
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '&':
            out += QLatin1String("&amp;");
            break;
        case '<':
            out += QLatin1String("&lt;");
            break;
        case '>':
            out += QLatin1String("&gt;");
            break;
        case '"':
            out += QLatin1String("&quot;");
            break;
        default:
            out += c;
        }
    }
    return out;
}

const QString kCodeFont = QStringLiteral("font-family:Consolas,'IBM Plex Mono',monospace;font-size:12.5px;");

QString analysisBadgeHtml(const QString &label, const QString &background, const QString &foreground)
{
    return QStringLiteral("<span style=\"display:inline-block;font-size:11px;font-weight:700;letter-spacing:0.04em;"
                          "padding:1px 7px;margin-right:4px;background-color:%1;color:%2;\">%3</span>")
        .arg(background, foreground, label);
}

// Tags and code spans are set aside while emphasis runs, so a URL or code
// holding "*" or "~~" keeps it. Every U+E000 of the text is set aside as well,
// so putting the pieces back in order is exact.
constexpr QChar kMask(0xE000);

QString maskTagsAndCode(const QString &html, QStringList *pieces)
{
    QString out;
    out.reserve(html.size());
    qsizetype i = 0;
    while (i < html.size()) {
        const QChar c = html.at(i);
        if (c == kMask) {
            pieces->append(QString(c));
            out += kMask;
            ++i;
            continue;
        }
        if (c != QLatin1Char('<')) {
            out += c;
            ++i;
            continue;
        }
        qsizetype end = -1;
        if (html.mid(i, 5) == QLatin1String("<code")) {
            end = html.indexOf(QLatin1String("</code>"), i);
            if (end >= 0)
                end += 6;
        }
        if (end < 0)
            end = html.indexOf(QLatin1Char('>'), i);
        if (end < 0)
            end = html.size() - 1;
        pieces->append(html.mid(i, end - i + 1));
        out += kMask;
        i = end + 1;
    }
    return out;
}

QString unmask(const QString &masked, const QStringList &pieces)
{
    QString out;
    out.reserve(masked.size() + pieces.size() * 24);
    qsizetype next = 0;
    for (const QChar c : masked) {
        if (c == kMask && next < pieces.size())
            out += pieces.at(next++);
        else
            out += c;
    }
    return out;
}

// Code spans and links as markdown reads them, left to right. A run of
// backticks opens a span only the next run of exactly its length closes,
// and the span's text is literal; an unmatched run is text. One space goes
// from each end of a span that has one at both and is not only spaces, so
// a span can start or end with a backtick. A link's label may hold a span,
// but a span begun in it hides the brackets it holds: a link neither starts
// nor ends inside one.
class CodeAndLinks {
public:
    CodeAndLinks(const QString &text, const MdTheme &theme, const QString &codeStyle)
        : m_text(text), m_theme(theme), m_codeStyle(codeStyle)
    {
        for (qsizetype i = 0; i < text.size(); ++i) {
            if (text.at(i) != QLatin1Char('`'))
                continue;
            qsizetype end = i;
            while (end < text.size() && text.at(end) == QLatin1Char('`'))
                ++end;
            m_runs.append({i, end - i});
            i = end - 1;
        }
        // Each run's next run of the same length, found from the end, so
        // that many unmatched runs cost no more than one pass.
        m_next.resize(m_runs.size(), -1);
        QHash<qsizetype, qsizetype> seen;
        for (qsizetype r = m_runs.size() - 1; r >= 0; --r) {
            m_next[r] = seen.value(m_runs.at(r).length, -1);
            seen.insert(m_runs.at(r).length, r);
        }
    }

    QString html()
    {
        m_out.reserve(m_text.size() + 64);
        render(0, m_text.size(), true);
        return m_out;
    }

private:
    struct Run {
        qsizetype at;
        qsizetype length;
    };

    // The run that starts at `at`.
    qsizetype runAt(qsizetype at) const
    {
        const auto it = std::lower_bound(m_runs.cbegin(), m_runs.cend(), at,
                                         [](const Run &run, qsizetype where) { return run.at < where; });
        return it - m_runs.cbegin();
    }

    // Past the end of the span the run at `at` opens, or past the run when
    // it opens none.
    qsizetype skip(qsizetype at, bool *span) const
    {
        const qsizetype r = runAt(at);
        const qsizetype close = m_next.at(r);
        *span = close >= 0;
        return close >= 0 ? m_runs.at(close).at + m_runs.at(close).length : at + m_runs.at(r).length;
    }

    void render(qsizetype from, qsizetype to, bool links)
    {
        qsizetype done = from;
        qsizetype i = from;
        while (i < to) {
            const QChar c = m_text.at(i);
            if (c == QLatin1Char('`')) {
                bool span = false;
                const qsizetype end = skip(i, &span);
                if (span) {
                    m_out += htmlEsc(m_text.mid(done, i - done));
                    const qsizetype r = runAt(i);
                    const Run open = m_runs.at(r);
                    const Run close = m_runs.at(m_next.at(r));
                    const qsizetype inside = open.at + open.length;
                    QStringView inner = QStringView(m_text).mid(inside, close.at - inside);
                    if (inner.size() >= 2 && inner.startsWith(QLatin1Char(' ')) && inner.endsWith(QLatin1Char(' '))
                        && inner.count(QLatin1Char(' ')) != inner.size())
                        inner = inner.mid(1, inner.size() - 2);
                    m_out += QStringLiteral("<code style=\"%1\">\u2066").arg(m_codeStyle);
                    m_out += htmlEsc(inner.toString());
                    m_out += QStringLiteral("\u2069</code>");
                    done = end;
                }
                i = end;
                continue;
            }
            if (links && c == QLatin1Char('[')) {
                if (const qsizetype end = link(i, to, done); end > 0) {
                    i = done = end;
                    continue;
                }
            }
            ++i;
        }
        m_out += htmlEsc(m_text.mid(done, to - done));
    }

    // The link at `at`, written after the text from `done` on: past its
    // ")", or 0 when none starts there. Its label ends at the first "]" no
    // span holds, its target at the first ")".
    qsizetype link(qsizetype at, qsizetype to, qsizetype done)
    {
        // A label or target that runs to the end stays unclosed for the
        // brackets after it too: many of them cost one pass.
        if (m_unclosed)
            return 0;
        qsizetype label = -1;
        for (qsizetype j = at + 1; j < to;) {
            const QChar c = m_text.at(j);
            if (c == QLatin1Char(']')) {
                label = j;
                break;
            }
            if (c == QLatin1Char('`')) {
                bool span = false;
                j = skip(j, &span);
                continue;
            }
            ++j;
        }
        m_unclosed = label < 0;
        if (label <= at + 1 || label + 1 >= to || m_text.at(label + 1) != QLatin1Char('('))
            return 0;
        const qsizetype close = m_text.indexOf(QLatin1Char(')'), label + 2);
        m_unclosed = close < 0 || close >= to;
        if (close <= label + 2 || m_unclosed)
            return 0;
        m_out += htmlEsc(m_text.mid(done, at - done));
        QString target = m_text.mid(label + 2, close - label - 2).trimmed();
        if (target.startsWith(QLatin1Char('<')) && target.endsWith(QLatin1Char('>')) && target.size() >= 2)
            target = target.mid(1, target.size() - 2).trimmed();
        const QString style =
            m_theme.sheeted ? QString() : QStringLiteral("color:%1;text-decoration:none;").arg(m_theme.link);
        m_out += QStringLiteral("<a href=\"%1\"%2>").arg(htmlEsc(TranscriptMarkdown::hrefForTarget(target)), styleAttr(style));
        render(at + 1, label, false);
        m_out += QLatin1String("</a>");
        return close + 1;
    }

    const QString &m_text;
    const MdTheme &m_theme;
    const QString &m_codeStyle;
    QList<Run> m_runs;
    QList<qsizetype> m_next;
    QString m_out;
    bool m_unclosed = false;
};

QString formatInline(const QString &text, const MdTheme &theme)
{
    static const QRegularExpression bold(QStringLiteral("\\*\\*(.+?)\\*\\*"));
    static const QRegularExpression strike(QStringLiteral("~~(.+?)~~"));
    static const QRegularExpression italic(QStringLiteral("(?<!\\*)\\*(?!\\*)(.+?)(?<!\\*)\\*(?!\\*)"));
    static const QRegularExpression conf(QStringLiteral("\\b(HIGH|MEDIUM|LOW)\\b(?=\\s*(?:confidence|/|\\)|,|$))"),
                                         QRegularExpression::CaseInsensitiveOption);

    // Code reads left to right inside any prose: isolated, a path's slash or
    // a call's brackets stay inside its box in a right-to-left answer.
    const QString codeStyle = theme.sheeted ? kCodeFont
                                            : QStringLiteral("%1background-color:%2;color:%3;padding:1px 4px;")
                                                  .arg(kCodeFont, theme.codeBackground, theme.text);
    // Each pass runs only where the text holds what it needs to match:
    // most lines of prose hold no mark at all.
    QString html = text.contains(QLatin1Char('`')) || text.contains(QLatin1String("]("))
                       ? CodeAndLinks(text, theme, codeStyle).html()
                       : htmlEsc(text);
    if (html.contains(QLatin1Char('*')) || html.contains(QLatin1String("~~"))) {
        QStringList pieces;
        QString masked = maskTagsAndCode(html, &pieces);
        masked.replace(bold, QStringLiteral("<b>\\1</b>"));
        masked.replace(strike, QStringLiteral("<s>\\1</s>"));
        masked.replace(italic, QStringLiteral("<i>\\1</i>"));
        html = unmask(masked, pieces);
    }

    const QString badgeText = BrandPalette::isDark() ? QStringLiteral("#141413") : QStringLiteral("#f7f7f4");
    const std::pair<const char *, QString> badges[] = {
        {"FACT", theme.fact}, {"INFERENCE", theme.inference}, {"GAP", theme.gap}, {"RECOMMENDATION", theme.recommendation}};
    for (const auto &[label, background] : badges) {
        if (!html.contains(QLatin1String("<b>")))
            break;
        const QString name = QLatin1String(label);
        html.replace(QStringLiteral("<b>%1</b>").arg(name), analysisBadgeHtml(name, background, badgeText));
    }
    if (html.contains(QLatin1String("high"), Qt::CaseInsensitive) || html.contains(QLatin1String("medium"), Qt::CaseInsensitive)
        || html.contains(QLatin1String("low"), Qt::CaseInsensitive)) {
        // Not in a code span, whose text is literal, nor in a tag.
        QStringList pieces;
        QString masked = maskTagsAndCode(html, &pieces);
        masked.replace(conf, QStringLiteral("<span style=\"font-size:11px;font-weight:600;color:%1;\">\\1</span>").arg(theme.muted));
        html = unmask(masked, pieces);
    }
    return html;
}

bool isTableRowLine(const QString &s)
{
    return s.startsWith(QLatin1Char('|')) && s.indexOf(QLatin1Char('|'), 1) > 0;
}

QStringList splitTableCells(const QString &line)
{
    QString t = line.trimmed();
    if (t.startsWith(QLatin1Char('|')))
        t.remove(0, 1);
    if (t.endsWith(QLatin1Char('|')))
        t.chop(1);
    QStringList cells = t.split(QLatin1Char('|'));
    for (QString &cell : cells)
        cell = cell.trimmed();
    return cells;
}

bool isTableSeparator(const QString &line)
{
    static const QRegularExpression sepChars(QStringLiteral("[\\s|:\\-]"));
    const QString t = line.trimmed();
    if (!t.contains(QLatin1Char('-')))
        return false;
    QString rest = t;
    rest.remove(sepChars);
    return rest.isEmpty();
}

QString codeBlockHtml(const QString &code, const MdTheme &theme)
{
    return QStringLiteral("<div dir=\"ltr\" align=\"left\"><pre style=\"background-color:%1;color:%2;font-family:Consolas,"
                          "'IBM Plex Mono',monospace;font-size:12.5px;padding:8px 10px;white-space:pre-wrap;"
                          "margin-top:6px;margin-bottom:6px;\">%3</pre></div>")
        .arg(theme.codeBackground, theme.text, htmlEsc(code));
}

QString tableHtml(const QStringList &header, const QList<QStringList> &rows, const MdTheme &theme)
{
    QStringList dirs;
    for (const QString &cell : header)
        dirs << TextDirection::htmlBlockAttributes(cell);
    const bool full = !theme.sheeted;
    const QString tableStyle =
        full ? QStringLiteral("color:%1;background-color:transparent;margin-top:6px;margin-bottom:6px;").arg(theme.text)
             : QString();
    const QString thStyle =
        full ? QStringLiteral("color:%1;background-color:%2;padding:4px 8px;font-weight:600;").arg(theme.text, theme.headerBackground)
             : QString();
    const QString tdStyle =
        full ? QStringLiteral("color:%1;background-color:%2;padding:4px 8px;").arg(theme.text, theme.cellBackground) : QString();
    const QString cellParagraph = full ? QStringLiteral("color:%1;margin:0;").arg(theme.text) : QStringLiteral("margin:0;");
    QString out = QStringLiteral("<table %1 cellspacing=\"0\" cellpadding=\"6\"%2>")
                      .arg(dirs.join(QLatin1Char(' ')), styleAttr(tableStyle));
    out += QLatin1String("<tr>");
    for (const QString &cell : header) {
        out += QStringLiteral("<th%1><p %2 style=\"%3\">%4</p></th>")
                   .arg(styleAttr(thStyle), TextDirection::htmlBlockAttributes(cell), cellParagraph,
                        formatInline(cell, theme));
    }
    out += QLatin1String("</tr>");
    for (const QStringList &row : rows) {
        out += QLatin1String("<tr>");
        const qsizetype columns = header.isEmpty() ? row.size() : header.size();
        for (qsizetype c = 0; c < columns; ++c) {
            const QString cell = c < row.size() ? row.at(c) : QString();
            out += QStringLiteral("<td%1><p %2 style=\"%3\">%4</p></td>")
                       .arg(styleAttr(tdStyle), TextDirection::htmlBlockAttributes(cell), cellParagraph,
                            formatInline(cell, theme));
        }
        out += QLatin1String("</tr>");
    }
    out += QLatin1String("</table>");
    return out;
}

bool isIndentedCode(const QString &line)
{
    return line.startsWith(QLatin1String("    ")) || line.startsWith(QLatin1Char('\t'));
}

QString stripIndent(const QString &line)
{
    return line.startsWith(QLatin1Char('\t')) ? line.mid(1) : line.mid(4);
}

} // namespace

bool TextDirection::isRightToLeft(const QString &text)
{
    for (const QChar c : text) {
        switch (c.direction()) {
        case QChar::DirL:
            return false;
        case QChar::DirR:
        case QChar::DirAL:
            return true;
        default:
            break;
        }
    }
    return false;
}

QString TextDirection::htmlBlockAttributes(const QString &text)
{
    return isRightToLeft(text) ? QStringLiteral("dir=\"rtl\" align=\"right\"") : QStringLiteral("dir=\"ltr\" align=\"left\"");
}

namespace {

// The column `line`'s first character other than a space or tab stands at,
// a tab reaching the next multiple of four, and that character's index in
// `at`. A carriage return is a line end: the column starts again after it.
qsizetype indentColumns(const QString &line, qsizetype *at)
{
    qsizetype column = 0;
    qsizetype i = 0;
    for (; i < line.size(); ++i) {
        const QChar c = line.at(i);
        if (c == QLatin1Char(' '))
            ++column;
        else if (c == QLatin1Char('\t'))
            column += 4 - column % 4;
        else if (c == QLatin1Char('\r'))
            column = 0;
        else
            break;
    }
    *at = i;
    return column;
}

// The open items a line at `column` stays in: those whose content it
// reaches.
QList<qsizetype> itemsReached(qsizetype column, const QList<qsizetype> &items)
{
    qsizetype kept = items.size();
    while (kept > 0 && items.at(kept - 1) > column)
        --kept;
    return kept == items.size() ? items : items.first(kept);
}

// Whether a block such as a fence may start at `column`: four columns in,
// at the top or past the content of the innermost item it stays in, a line
// is indented code.
bool startsBlockAt(qsizetype column, const QList<qsizetype> &items)
{
    if (column <= 3)
        return true;
    const QList<qsizetype> in = itemsReached(column, items);
    return !in.isEmpty() && column - in.last() <= 3;
}

} // namespace

QString TranscriptMarkdown::fenceMarker(const QString &line, const QList<qsizetype> &items)
{
    qsizetype at = 0;
    if (!startsBlockAt(indentColumns(line, &at), items) || at >= line.size())
        return {};
    const QChar mark = line.at(at);
    if (mark != QLatin1Char('`') && mark != QLatin1Char('~'))
        return {};
    qsizetype run = 0;
    while (at + run < line.size() && line.at(at + run) == mark)
        ++run;
    if (run < 3)
        return {};
    // As markdown: a backtick run with a backtick after it is inline code
    // (```x``` is x), no fence, so the lines after it stay prose.
    if (mark == QLatin1Char('`') && line.indexOf(mark, at + run) >= 0)
        return {};
    return line.mid(at, run);
}

bool TranscriptMarkdown::closesFence(const QString &line, const QString &fence, const QList<qsizetype> &items)
{
    // As markdown: a run of the opening's character, at least as long, with
    // only spaces and tabs after it; a shorter run or one with words is a
    // line of code.
    const QString marker = fenceMarker(line, items);
    if (fence.isEmpty() || marker.isEmpty() || marker.at(0) != fence.at(0) || marker.size() < fence.size())
        return false;
    qsizetype at = 0;
    indentColumns(line, &at);
    for (qsizetype i = at + marker.size(); i < line.size(); ++i) {
        const QChar c = line.at(i);
        if (c != QLatin1Char(' ') && c != QLatin1Char('\t') && c != QLatin1Char('\r'))
            return false;
    }
    return true;
}

bool TranscriptMarkdown::leavesFence(const QString &line, const QString &fence, const QList<qsizetype> &items, bool begun)
{
    // A fenced block takes no lazy lines: less indented than its item's
    // content, a line is no longer the item's. A closing run there still
    // closes the fence, as a model writing it means. A line begun with
    // marks alone may still grow into one.
    if (items.isEmpty() || closesFence(line, fence, items) || (begun && closesFence(line + fence, fence, items)))
        return false;
    qsizetype at = 0;
    const qsizetype column = indentColumns(line, &at);
    return at < line.size() && column < items.last();
}

QList<qsizetype> TranscriptMarkdown::fenceItem(const QString &line, const QList<qsizetype> &items)
{
    qsizetype at = 0;
    const qsizetype column = indentColumns(line, &at);
    if (at >= line.size())
        return items;
    // Another line ends the items whose content it does not reach.
    QList<qsizetype> in = itemsReached(column, items);
    if (startsBlockAt(column, in)) {
        // A bullet or an ordered item's number of up to nine digits, then a
        // blank; a rule of spaced marks is no item.
        qsizetype end = at;
        const QChar c = line.at(at);
        if (c == QLatin1Char('-') || c == QLatin1Char('*') || c == QLatin1Char('+')) {
            ++end;
        } else {
            while (end < line.size() && end - at < 10 && line.at(end).isDigit() && line.at(end).unicode() < 128)
                ++end;
            if (end == at || end - at > 9 || end >= line.size()
                || (line.at(end) != QLatin1Char('.') && line.at(end) != QLatin1Char(')')))
                end = at;
            else
                ++end;
        }
        QString marks = line.mid(at);
        marks.remove(QLatin1Char(' '));
        marks.remove(QLatin1Char('\t'));
        const bool rule = marks.size() >= 3 && marks.count(marks.at(0)) == marks.size()
                          && (marks.at(0) == QLatin1Char('-') || marks.at(0) == QLatin1Char('*')
                              || marks.at(0) == QLatin1Char('_'));
        if (end > at && end < line.size() && (line.at(end) == QLatin1Char(' ') || line.at(end) == QLatin1Char('\t'))
            && !rule) {
            // The content starts after the marker's blanks; five columns or
            // more of them, or none but blanks after, leave one: the rest is
            // the item's indented code.
            const qsizetype markEnd = column + (end - at);
            qsizetype content = markEnd;
            qsizetype i = end;
            for (; i < line.size(); ++i) {
                if (line.at(i) == QLatin1Char(' '))
                    ++content;
                else if (line.at(i) == QLatin1Char('\t'))
                    content += 4 - content % 4;
                else
                    break;
            }
            if (i >= line.size() || line.at(i) == QLatin1Char('\r') || content - markEnd > 4)
                content = markEnd + 1;
            in.append(content);
        }
    }
    return in;
}

QString TranscriptMarkdown::hrefForTarget(const QString &target)
{
    static const QRegularExpression winAbs(QStringLiteral("^[A-Za-z]:[\\\\/].+"));
    for (const char *scheme : {"vorlex://", "http://", "https://", "mailto:"}) {
        if (target.startsWith(QLatin1String(scheme)))
            return target;
    }
    if (target.startsWith(QLatin1String("file:"))) {
        const QString local = QUrl(target).toLocalFile();
        return local.isEmpty() ? target : ChatTranscriptView::fileHref(local, 0);
    }
    if (winAbs.match(target).hasMatch() || target.startsWith(QLatin1String("./")) || target.startsWith(QLatin1String("../"))
        || target.startsWith(QLatin1String(".vorlex/")) || target.startsWith(QLatin1Char('/'))
        || target.contains(QLatin1String(".canvas.tsx")))
        return ChatTranscriptView::fileHref(target, 0);
    return target;
}

QString ChatTranscriptView::escapeHtml(const QString &text)
{
    return htmlEsc(text);
}

QString ChatTranscriptView::userMarkdownToHtml(const QString &text)
{
    return markdownToHtml(text);
}

namespace {

const QRegularExpression &bulletPattern()
{
    static const QRegularExpression ul(QStringLiteral("^[-*+]\\s+"));
    return ul;
}

const QRegularExpression &orderedPattern()
{
    // Ten digits or more are words: CommonMark's markers hold up to nine.
    static const QRegularExpression ol(QStringLiteral("^\\d{1,9}[.)]\\s+"));
    return ol;
}

// A trimmed line that renders as a horizontal rule.
const QRegularExpression &rulePattern()
{
    static const QRegularExpression hr(QStringLiteral("^(?:-{3,}|\\*{3,}|_{3,})$"));
    return hr;
}

// The blocks of `lines` as HTML into `html` (none when null: only the scan),
// and into `fresh` the lines the walk reaches with nothing open, where what
// follows renders the same alone as after what came before.
// `walk`, with `fresh` only: the walk starts in its state, at its line 0,
// and leaves in it the state at the start of the last line it reached that
// is not the last: what it saw of the lines before that one is final.
void renderBlocks(const QStringList &lines, QString *html, QList<qsizetype> *fresh, bool sheeted = false,
                  TranscriptMarkdown::CommitScan *walk = nullptr)
{
    using Run = TranscriptMarkdown::CommitScan::Run;
    const QRegularExpression &hr = rulePattern();
    const QRegularExpression &ul = bulletPattern();
    const QRegularExpression &ol = orderedPattern();

    MdTheme theme = html ? currentMdTheme() : MdTheme{};
    theme.sheeted = sheeted;
    const bool full = !sheeted;
    QString scratch;
    QString &out = html ? *html : scratch;
    QString paragraph;
    QString listTag;
    // The number the next item of an ordered list shows when the list
    // does not start at 1: its markers are then its items' own text.
    QString number;
    QString quote;
    bool inFence = false;
    QString fence;
    // The list item a fence line may stand in, as fenceItem reads it.
    QList<qsizetype> fenceItem;
    QString code;

    const auto flushParagraph = [&] {
        const QString t = html ? paragraph.trimmed() : QString();
        if (!t.isEmpty()) {
            out += QStringLiteral("<p %1 style=\"%2margin-top:4px;margin-bottom:4px;\">%3</p>")
                       .arg(TextDirection::htmlBlockAttributes(t), full ? QStringLiteral("color:%1;").arg(theme.text) : QString(),
                            formatInline(t, theme));
        }
        paragraph.clear();
    };
    const auto closeList = [&] {
        if (!listTag.isEmpty()) {
            out += QStringLiteral("</%1>").arg(listTag);
            listTag.clear();
        }
    };
    const auto flushQuote = [&] {
        if (quote.isEmpty())
            return;
        if (!html) {
            quote.clear();
            return;
        }
        const bool rtl = TextDirection::isRightToLeft(quote);
        out += QStringLiteral("<blockquote style=\"%5margin:6px 0;%2\"><p %3 style=\"color:%1;margin:0;\">%4</p>"
                              "</blockquote>")
                   .arg(theme.muted,
                        rtl ? QStringLiteral("padding-right:10px;padding-left:0;")
                            : QStringLiteral("padding-left:10px;padding-right:0;"),
                        TextDirection::htmlBlockAttributes(quote), formatInline(quote, theme),
                        full ? QStringLiteral("color:%1;").arg(theme.muted) : QString());
        quote.clear();
    };
    const auto flushAll = [&] {
        flushParagraph();
        closeList();
        flushQuote();
    };
    const auto keep = [&](qsizetype at, Run run) {
        if (!walk || at + 1 >= lines.size())
            return;
        walk->line = at;
        walk->run = run;
        walk->inFence = inFence;
        walk->fence = fence;
        walk->fenceItem = fenceItem;
        walk->paragraph = !paragraph.isEmpty();
        walk->quote = !quote.isEmpty();
        walk->listTag = listTag;
    };

    qsizetype start = 0;
    if (walk) {
        // Only emptiness is read of the paragraph and quote without HTML.
        inFence = walk->inFence;
        fence = walk->fence;
        fenceItem = walk->fenceItem;
        paragraph = walk->paragraph ? QStringLiteral(" ") : QString();
        quote = walk->quote ? QStringLiteral(" ") : QString();
        listTag = walk->listTag;
        const Run run = walk->run;
        walk->line = 0;
        while (start < lines.size()) {
            keep(start, run);
            const QString &line = lines.at(start);
            if (run == Run::None || (run == Run::TableRows && !isTableRowLine(line.trimmed()))
                || (run == Run::IndentedCode && !line.trimmed().isEmpty() && !isIndentedCode(line)))
                break;
            fenceItem = TranscriptMarkdown::fenceItem(line, fenceItem);
            ++start;
        }
    }

    for (qsizetype i = start; i < lines.size(); ++i) {
        keep(i, Run::None);
        const QString &line = lines.at(i);
        // A line that ends the item its fence stands in ends the fence too,
        // and is read as one after it.
        if (inFence && TranscriptMarkdown::leavesFence(line, fence, fenceItem)) {
            out += codeBlockHtml(code, theme);
            code.clear();
            fence.clear();
            inFence = false;
        }
        // A line that is neither blank nor an item ends an open list before
        // anything else, so it starts afresh as well.
        const auto endsList = [&] {
            const QString t = line.trimmed();
            return !t.isEmpty() && !ul.match(t).hasMatch() && !ol.match(t).hasMatch();
        };
        // A line that ends the list as this walk reads lists ends its items
        // for the fence lines after it too, unless it is itself a fence only
        // an open item makes: a walk starting there reads the same. Kept
        // open, no line of a list whose items go on on lines of their own
        // could start a walk, and each paint of a streamed one rendered all
        // of it anew. Nor is a fence in an item: a line left of the item's
        // content ends it, which alone it runs past. The answer's split,
        // which reads items as markdown, makes cards of the fences it finds,
        // so no prose of it holds one.
        const QString marker = TranscriptMarkdown::fenceMarker(line, fenceItem);
        const bool freshLine = !inFence && paragraph.isEmpty() && quote.isEmpty() && (listTag.isEmpty() || endsList())
                               && (fenceItem.isEmpty()
                                   || (marker == TranscriptMarkdown::fenceMarker(line, {})
                                       && (marker.isEmpty() || TranscriptMarkdown::fenceItem(line, fenceItem).isEmpty())));
        if (fresh && freshLine)
            fresh->append(i);
        const bool fenceLine = inFence ? TranscriptMarkdown::closesFence(line, fence, fenceItem) : !marker.isEmpty();
        if (!inFence)
            fenceItem = TranscriptMarkdown::fenceItem(line, freshLine ? QList<qsizetype>() : fenceItem);
        if (fenceLine) {
            if (!inFence) {
                flushAll();
                fence = marker;
                code.clear();
                inFence = true;
            } else {
                out += codeBlockHtml(code, theme);
                code.clear();
                fence.clear();
                inFence = false;
            }
            continue;
        }
        if (inFence) {
            if (!code.isEmpty())
                code += QLatin1Char('\n');
            code += line;
            continue;
        }
        const QString t = line.trimmed();
        if (t.isEmpty()) {
            flushParagraph();
            flushQuote();
            continue;
        }
        if (isTableRowLine(t) && i + 1 < lines.size() && isTableSeparator(lines.at(i + 1))) {
            flushAll();
            const QStringList header = splitTableCells(t);
            QList<QStringList> rows;
            qsizetype j = i + 2;
            while (j < lines.size()) {
                keep(j, Run::TableRows);
                if (!isTableRowLine(lines.at(j).trimmed()))
                    break;
                fenceItem = TranscriptMarkdown::fenceItem(lines.at(j), fenceItem);
                rows << splitTableCells(lines.at(j));
                ++j;
            }
            if (html)
                out += tableHtml(header, rows, theme);
            i = j - 1;
            continue;
        }
        if (hr.match(t).hasMatch()) {
            flushAll();
            out += QStringLiteral("<hr style=\"color:%1;background-color:%1;height:1px;border:0;\" />").arg(theme.rule);
            continue;
        }
        if (t.startsWith(QLatin1String("### ")) || t.startsWith(QLatin1String("## ")) || t.startsWith(QLatin1String("# "))) {
            flushAll();
            const int level = t.startsWith(QLatin1String("### ")) ? 3 : t.startsWith(QLatin1String("## ")) ? 2 : 1;
            const QString heading = t.mid(level + 1);
            // The sheet gives an h3 its margins and an h2 its top one.
            QString style = full ? QStringLiteral("color:%1;").arg(theme.text) : QString();
            if (full || level == 1)
                style += level == 3 ? QStringLiteral("margin-top:8px;") : QStringLiteral("margin-top:10px;");
            if (full || level < 3)
                style += QStringLiteral("margin-bottom:4px;");
            if (html)
                out += QStringLiteral("<h%4 %1%2>%3</h%4>")
                           .arg(TextDirection::htmlBlockAttributes(heading), styleAttr(style), formatInline(heading, theme),
                                QString::number(level));
            continue;
        }
        if (t.startsWith(QLatin1Char('>'))) {
            flushParagraph();
            closeList();
            QString body = t.mid(1);
            if (body.startsWith(QLatin1Char(' ')))
                body.remove(0, 1);
            if (!quote.isEmpty())
                quote += QLatin1Char(' ');
            quote += body;
            continue;
        }
        flushQuote();
        const bool bullet = ul.match(t).hasMatch();
        if (bullet || ol.match(t).hasMatch()) {
            flushParagraph();
            const QString tag = bullet ? QStringLiteral("ul") : QStringLiteral("ol");
            if (tag != listTag) {
                closeList();
                // The first item's number is the list's start. Qt numbers a
                // list from 1 only, so another start is written out.
                number = bullet ? QString() : TranscriptMarkdown::itemNumber(t);
                if (number == QLatin1String("1"))
                    number.clear();
                QString css = full ? QStringLiteral("color:%1;margin-top:4px;margin-bottom:4px;").arg(theme.text) : QString();
                if (!number.isEmpty())
                    css += QStringLiteral("list-style-type:none;");
                out += QStringLiteral("<%1%2>").arg(tag, styleAttr(css));
                listTag = tag;
            }
            QString item = t;
            item.remove(ul);
            item.remove(ol);
            QString marker;
            if (!bullet && !number.isEmpty()) {
                marker = number + QStringLiteral(". ");
                number = TranscriptMarkdown::addToNumber(number, 1);
            }
            if (html)
                // The item's paragraph gives its block the margins.
                out += QStringLiteral("<li%1><p %2 style=\"%3\">%4%5</p></li>")
                           .arg(full ? styleAttr(QStringLiteral("color:%1;margin-top:0;margin-bottom:2px;").arg(theme.text))
                                     : QString(),
                                TextDirection::htmlBlockAttributes(item),
                                full ? QStringLiteral("color:%1;margin:0;").arg(theme.text) : QStringLiteral("margin:0;"),
                                marker, formatInline(item, theme));
            continue;
        }
        if (isIndentedCode(line)) {
            flushParagraph();
            closeList();
            QString block = stripIndent(line);
            while (i + 1 < lines.size()) {
                keep(i + 1, Run::IndentedCode);
                const QString &next = lines.at(i + 1);
                const bool blank = next.trimmed().isEmpty();
                if (!blank && !isIndentedCode(next))
                    break;
                fenceItem = TranscriptMarkdown::fenceItem(next, fenceItem);
                block += QLatin1Char('\n');
                if (!blank)
                    block += stripIndent(next);
                ++i;
            }
            out += codeBlockHtml(block, theme);
            continue;
        }
        closeList();
        if (!paragraph.isEmpty())
            paragraph += QLatin1Char(' ');
        paragraph += t;
    }
    flushAll();
    if (inFence && !code.isEmpty())
        out += codeBlockHtml(code, theme);
    if (!html)
        out.clear();
}

} // namespace

QList<qsizetype> TranscriptMarkdown::freshLines(const QStringList &lines)
{
    QList<qsizetype> fresh;
    renderBlocks(lines, nullptr, &fresh);
    return fresh;
}

qsizetype TranscriptMarkdown::commitLine(QStringView text, CommitScan &scan, qsizetype *offset)
{
    const QStringList lines = text.mid(scan.offset).toString().split(QLatin1Char('\n'));
    CommitScan walk = scan;
    QList<qsizetype> fresh;
    renderBlocks(lines, nullptr, &fresh, false, &walk);
    qsizetype cut = scan.cut;
    qsizetype cutAt = scan.cutOffset;
    qsizetype at = scan.offset;
    qsizetype next = 0;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (i == walk.line) {
            // Only lines before the walk's new start stay seen.
            walk.cut = cut;
            walk.cutOffset = cutAt;
            walk.offset = at;
        }
        if (next < fresh.size() && fresh.at(next) == i) {
            ++next;
            if (scan.line + i > 0 && startsFlatBlock(lines.at(i))) {
                cut = scan.line + i;
                cutAt = at;
            }
        }
        at += lines.at(i).size() + 1;
    }
    walk.line += scan.line;
    scan = walk;
    if (offset)
        *offset = cutAt;
    return cut;
}

void TranscriptMarkdown::dropLines(CommitScan &scan, qsizetype lines, qsizetype chars)
{
    // The first line kept has nothing open: the walk of the rest alone
    // starts there as it did after the lines dropped.
    if (scan.line <= lines) {
        scan = CommitScan();
        return;
    }
    scan.line -= lines;
    scan.offset -= chars;
    scan.cut = 0;
    scan.cutOffset = 0;
}

QString TranscriptMarkdown::plainContinuation(const QString &open, const QString &added)
{
    const QString line = open.mid(open.lastIndexOf(QLatin1Char('\n')) + 1);
    static const QRegularExpression rated(QStringLiteral("\\b(?:high|medium|low)\\b|confidence"),
                                          QRegularExpression::CaseInsensitiveOption);
    const auto plain = [](QChar c) {
        return c.isLetterOrNumber() || c.isMark() || c == QLatin1Char(' ') || QStringView(u".,;!?'\"()-_").contains(c);
    };
    // A line of a paragraph, heading or list item that already has its
    // direction: indented code, quotes and table rows render otherwise.
    const QString trimmed = line.trimmed();
    if (trimmed.isEmpty() || line.at(0).isSpace() || trimmed.startsWith(QLatin1Char('>'))
        || line.contains(QLatin1Char('|')))
        return {};
    const bool directed = std::any_of(line.cbegin(), line.cend(), [](QChar c) {
        return c.direction() == QChar::DirL || c.direction() == QChar::DirR || c.direction() == QChar::DirAL;
    });
    if (!directed)
        return {};
    // Lines after the open one join its paragraph when they are plain words
    // that start no block (a list item, a rule, indented code, a blank
    // line), and the open line is a paragraph's: after a heading or an item
    // a line starts a block of its own.
    const QStringList lines = added.split(QLatin1Char('\n'));
    const auto paragraphLine = [&](const QString &l) {
        const QString t = l.trimmed();
        return !t.isEmpty() && !l.at(0).isSpace() && !t.startsWith(QLatin1Char('#')) && !rulePattern().match(t).hasMatch()
               && !bulletPattern().match(t).hasMatch() && !orderedPattern().match(t).hasMatch();
    };
    if (lines.size() > 1 && !paragraphLine(line))
        return {};
    for (qsizetype i = 1; i < lines.size(); ++i) {
        if (!paragraphLine(lines.at(i)) && !(i == lines.size() - 1 && lines.at(i).isEmpty()))
            return {};
    }
    for (const QString &each : lines) {
        if (each.trimmed().contains(QLatin1String("  ")))
            return {};
    }
    // Rendered alone the line loses its trailing blanks, rendered with words
    // after it a no-break or other wide blank stays.
    for (qsizetype i = line.size() - 1; i >= 0 && line.at(i).isSpace(); --i) {
        if (line.at(i) != QLatin1Char(' '))
            return {};
    }
    const QString last = trimmed.mid(trimmed.lastIndexOf(QLatin1Char(' ')) + 1);
    if (!std::all_of(last.cbegin(), last.cend(), plain)
        || !std::all_of(added.cbegin(), added.cend(), [&](QChar c) { return c == QLatin1Char('\n') || plain(c); }))
        return {};
    // A link's target may hold blanks and go over lines of its paragraph:
    // a ")" after "](" can close it, and words put after a link that ends
    // the line would take its format and its target.
    if ((added.contains(QLatin1Char(')')) || trimmed.endsWith(QLatin1Char(')'))) && open.contains(QLatin1String("](")))
        return {};
    // A confidence word is styled where it ends the text; letters put after
    // one so styled would take its style.
    if (rated.match(last).hasMatch() || rated.match(last + lines.constFirst()).hasMatch() || rated.match(added).hasMatch())
        return {};
    // Rendered, each line is trimmed, its blanks are one and the lines of a
    // paragraph are joined by a blank.
    QString words;
    bool blank = line.back().isSpace();
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString &each = lines.at(i);
        if (i > 0)
            blank = true;
        const QString t = each.trimmed();
        if (t.isEmpty()) {
            blank = blank || !each.isEmpty();
            continue;
        }
        if (blank || each.front().isSpace())
            words += QLatin1Char(' ');
        words += t;
        blank = each.back().isSpace();
    }
    return words.isEmpty() ? QStringLiteral("") : words;
}

namespace {

// Characters a piece is never cut after: private-use ones stand in for
// tags and texts while a paragraph is rendered, and direction controls
// reach over the words after them.
bool holdsPieces(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= 0xE000 && u <= 0xF8FF) || u == 0x200E || u == 0x200F || u == 0x061C || (u >= 0x202A && u <= 0x202E)
           || (u >= 0x2066 && u <= 0x2069);
}

// A character that opens or closes nothing inline.
bool inertChar(QChar c)
{
    return !c.isSpace() && c != QLatin1Char('`') && c != QLatin1Char('*') && c != QLatin1Char('~') && c != QLatin1Char('[')
           && !holdsPieces(c);
}

// The end of the mark, code span or link at `at`, after its closing
// character, or -1 when it is not closed in `text` or holds what another
// mark could take. The closing character is not followed by another of its
// kind, which the patterns would take as a longer mark.
qsizetype markEnd(QStringView text, qsizetype at)
{
    const qsizetype n = text.size();
    const auto inside = [](QChar c) {
        return c != QLatin1Char('`') && c != QLatin1Char('*') && c != QLatin1Char('~') && c != QLatin1Char('[')
               && c != QLatin1Char(']') && c != QLatin1Char('|') && !holdsPieces(c);
    };
    const auto upTo = [&](qsizetype from, QStringView close, bool code) -> qsizetype {
        qsizetype i = from;
        for (; i < n; ++i) {
            if (text.mid(i).startsWith(close))
                break;
            const QChar c = text.at(i);
            if (code ? (c == QLatin1Char('`') || c == QLatin1Char('[') || c == QLatin1Char(']') || c == QLatin1Char('|')
                        || holdsPieces(c))
                     : !inside(c))
                return -1;
        }
        if (i >= n || i == from)
            return -1;
        // A blank at the marked words' end shows as one with the blank after
        // the mark, which a piece rendered on its own would show again.
        if (!code && text.at(i - 1).isSpace())
            return -1;
        return i + close.size();
    };
    const QChar c = text.at(at);
    qsizetype end = -1;
    if (c == QLatin1Char('`')) {
        end = upTo(at + 1, u"`", true);
    } else if (c == QLatin1Char('*')) {
        const bool strong = at + 1 < n && text.at(at + 1) == QLatin1Char('*');
        end = strong ? upTo(at + 2, u"**", false) : upTo(at + 1, u"*", false);
    } else if (c == QLatin1Char('~')) {
        if (at + 1 < n && text.at(at + 1) == QLatin1Char('~'))
            end = upTo(at + 2, u"~~", false);
    } else if (c == QLatin1Char('[')) {
        const qsizetype label = upTo(at + 1, u"]", false);
        if (label >= 0 && label < n && text.at(label) == QLatin1Char('(')) {
            qsizetype i = label + 1;
            for (; i < n && text.at(i) != QLatin1Char(')'); ++i) {
                const QChar t = text.at(i);
                if (t == QLatin1Char('(') || !inside(t))
                    return -1;
            }
            end = i < n && i > label + 1 ? i + 1 : -1;
        }
    }
    if (end < 0 || (end < n && (text.at(end) == QLatin1Char('`') || text.at(end) == QLatin1Char('*') || text.at(end) == QLatin1Char('~'))))
        return -1;
    return end;
}

// A word the confidence style may take, or whose style depends on what
// follows it: not cut after.
bool mayBeRated(QStringView word)
{
    return word.contains(u"high", Qt::CaseInsensitive) || word.contains(u"medium", Qt::CaseInsensitive)
           || word.contains(u"low", Qt::CaseInsensitive);
}

} // namespace

qsizetype TranscriptMarkdown::inlineCut(QStringView text, qsizetype from)
{
    qsizetype cut = from;
    qsizetype i = from;
    const qsizetype n = text.size();
    while (i < n) {
        // A word: inert characters and whole marks.
        const qsizetype word = i;
        bool whole = true;
        while (i < n && !text.at(i).isSpace()) {
            const QChar c = text.at(i);
            // A lone tilde strikes nothing: the pattern takes two.
            if (inertChar(c) || (c == QLatin1Char('~') && (i + 1 >= n || text.at(i + 1) != QLatin1Char('~')))) {
                ++i;
                continue;
            }
            const qsizetype end = markEnd(text, i);
            if (end < 0) {
                whole = false;
                break;
            }
            i = end;
        }
        if (!whole)
            return cut;
        // Marks may hold blanks: the word ends at the first blank after them.
        const bool rated = mayBeRated(text.mid(word, i - word));
        bool plainBlank = true;
        bool blank = false;
        while (i < n && text.at(i).isSpace()) {
            blank = true;
            plainBlank = plainBlank && (text.at(i) == QLatin1Char(' ') || text.at(i) == QLatin1Char('\n'));
            ++i;
        }
        if (i < n && blank && plainBlank && !rated)
            cut = i;
    }
    return cut;
}

TranscriptMarkdown::ParagraphLine TranscriptMarkdown::paragraphLine(QStringView line)
{
    if (line.isEmpty() || line.front().isSpace() || line.contains(QLatin1Char('|')))
        return ParagraphLine::Other;
    qsizetype strong = 0;
    while (strong < line.size() && line.at(strong).direction() != QChar::DirL && line.at(strong).direction() != QChar::DirR
           && line.at(strong).direction() != QChar::DirAL)
        ++strong;
    // What kind of block a line starts is read before its first letter.
    const bool settled = strong < line.size();
    const QString head = line.first(settled ? strong + 1 : line.size()).toString();
    if (head.startsWith(QLatin1Char('#')) || head.startsWith(QLatin1Char('>')) || !fenceMarker(head).isEmpty()
        || bulletPattern().match(head).hasMatch() || orderedPattern().match(head).hasMatch()
        || rulePattern().match(head.trimmed()).hasMatch())
        return ParagraphLine::Other;
    return settled ? ParagraphLine::Settled : ParagraphLine::Open;
}

bool TranscriptMarkdown::isTableRow(const QString &line)
{
    return isTableRowLine(line.trimmed());
}

bool TranscriptMarkdown::isTableSeparator(const QString &line)
{
    return ::isTableSeparator(line);
}

TranscriptMarkdown::ListItem TranscriptMarkdown::listItem(const QString &line)
{
    const QString t = line.trimmed();
    if (bulletPattern().match(t).hasMatch())
        return ListItem::Bullet;
    return orderedPattern().match(t).hasMatch() ? ListItem::Numbered : ListItem::None;
}

QString TranscriptMarkdown::itemNumber(const QString &line)
{
    const QString t = line.trimmed();
    const QRegularExpressionMatch m = orderedPattern().match(t);
    if (!m.hasMatch())
        return {};
    qsizetype from = 0;
    qsizetype to = 0;
    while (to < t.size() && t.at(to) >= QLatin1Char('0') && t.at(to) <= QLatin1Char('9'))
        ++to;
    while (from + 1 < to && t.at(from) == QLatin1Char('0'))
        ++from;
    return t.mid(from, to - from);
}

QString TranscriptMarkdown::addToNumber(const QString &number, qsizetype add)
{
    // Digits of any length: a list may start past what an integer holds.
    QString out = number;
    qsizetype carry = add;
    for (qsizetype i = out.size() - 1; i >= 0 && carry > 0; --i) {
        const qsizetype digit = out.at(i).unicode() - '0' + carry;
        out[i] = QChar(char16_t('0' + digit % 10));
        carry = digit / 10;
    }
    return carry > 0 ? QString::number(carry) + out : out;
}

bool TranscriptMarkdown::startsFlatBlock(const QString &line)
{
    const QString t = line.trimmed();
    if (t.isEmpty() || t.startsWith(QLatin1Char('|')))
        return false;
    return !bulletPattern().match(t).hasMatch() && !orderedPattern().match(t).hasMatch();
}

QString ChatTranscriptView::markdownToHtml(const QString &text)
{
    const MdTheme theme = currentMdTheme();
    QString out;
    out.reserve(text.size() * 2 + 128);
    renderBlocks(text.split(QLatin1Char('\n')), &out, nullptr);
    return linkifyCitations(
        QStringLiteral("<body style=\"color:%1;background-color:transparent;\">%2</body>").arg(theme.text, out));
}

QString ChatTranscriptView::proseHtml(const QString &text)
{
    QString out;
    out.reserve(text.size() * 2 + 128);
    renderBlocks(text.split(QLatin1Char('\n')), &out, nullptr, true);
    return linkifyCitations(QStringLiteral("<body>%1</body>").arg(out));
}

QString ChatTranscriptView::markdownStyleSheet()
{
    const MdTheme t = currentMdTheme();
    return QStringLiteral(
               "body { color: %1; background-color: transparent; margin: 0; }"
               "p { color: %1; margin-top: 6px; margin-bottom: 6px; }"
               "h1 { color: %1; font-size: 1.10em; font-weight: 600; margin-top: 12px; margin-bottom: 6px; }"
               "h2 { color: %1; font-size: 1.06em; font-weight: 600; margin-top: 10px; margin-bottom: 5px; }"
               "h3 { color: %1; font-size: 1.02em; font-weight: 600; margin-top: 8px; margin-bottom: 4px; }"
               "ul { color: %1; margin-top: 4px; margin-bottom: 4px; -qt-list-indent: 1; }"
               "ol { color: %1; margin-top: 4px; margin-bottom: 4px; -qt-list-indent: 1; }"
               "li { color: %1; margin-top: 0; margin-bottom: 3px; }"
               "blockquote { margin: 8px 0; padding-left: 12px; color: %4; }"
               "a { color: %2; text-decoration: none; }"
               "hr { color: %7; }"
               "code { font-family: 'IBM Plex Mono', Consolas, monospace; font-size: 12px; background-color: %3; "
               "color: %1; padding: 1px 5px; }"
               "pre { font-family: 'IBM Plex Mono', Consolas, monospace; font-size: 12px; background-color: %3; "
               "color: %1; padding: 8px 10px; white-space: pre-wrap; margin-top: 8px; margin-bottom: 8px; }"
               "table { color: %1; background-color: transparent; margin-top: 6px; margin-bottom: 6px; }"
               "th { color: %1; background-color: %6; padding: 4px 8px; font-weight: 600; }"
               "td { color: %1; background-color: %5; padding: 4px 8px; }")
        .arg(t.text, t.link, t.codeBackground, t.muted, t.cellBackground, t.headerBackground, t.rule);
}

QString ChatTranscriptView::fileHref(const QString &path, int line)
{
    QUrl url(QStringLiteral("vorlex://file"));
    QUrlQuery query;
    // Query delimiters in a path are encoded so the items read back whole.
    QString value = path;
    value.replace(QLatin1Char('%'), QLatin1String("%25"))
        .replace(QLatin1Char('&'), QLatin1String("%26"))
        .replace(QLatin1Char('#'), QLatin1String("%23"))
        .replace(QLatin1Char('+'), QLatin1String("%2B"))
        .replace(QLatin1Char(';'), QLatin1String("%3B"));
    query.addQueryItem(QStringLiteral("path"), value);
    if (line > 0)
        query.addQueryItem(QStringLiteral("line"), QString::number(line));
    url.setQuery(query);
    return url.toString();
}

namespace {

// Citations inside text only: never in a tag (an href holding a citation),
// never in a link's label, never from the middle of a word, path or URL.
QString linkifyText(const QString &text)
{
    static const QRegularExpression cite(
        QStringLiteral("(?<![\\w\"/=.\\\\:\\-])((?:[A-Za-z]:)?[\\w./\\\\-]+\\.\\w{1,8}):(\\d{1,6})\\b"));
    static const QRegularExpression url(QStringLiteral("[A-Za-z][A-Za-z0-9+.\\-]*://[^\\s<]*"));
    // A citation holds a colon.
    if (!text.contains(QLatin1Char(':')))
        return text;
    QList<std::pair<qsizetype, qsizetype>> urls;
    for (auto it = url.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        urls.append({m.capturedStart(), m.capturedEnd()});
    }
    QString out;
    qsizetype last = 0;
    for (auto it = cite.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        bool inUrl = false;
        for (const auto &[start, end] : std::as_const(urls))
            inUrl = inUrl || (m.capturedStart() < end && m.capturedEnd() > start);
        if (inUrl)
            continue;
        out += text.mid(last, m.capturedStart() - last);
        const QString path = m.captured(1);
        const QString digits = m.captured(2);
        out += QStringLiteral("<a href=\"%1\">%2:%3</a>")
                   .arg(htmlEsc(ChatTranscriptView::fileHref(path, digits.toInt())), htmlEsc(path), htmlEsc(digits));
        last = m.capturedEnd();
    }
    if (last == 0)
        return text;
    out += text.mid(last);
    return out;
}

} // namespace

QString ChatTranscriptView::linkifyCitations(const QString &html)
{
    QString out;
    out.reserve(html.size() + 64);
    int anchorDepth = 0;
    qsizetype i = 0;
    while (i < html.size()) {
        if (html.at(i) == QLatin1Char('<')) {
            qsizetype end = html.indexOf(QLatin1Char('>'), i);
            end = end < 0 ? html.size() : end + 1;
            const QString tag = html.mid(i, end - i);
            if (tag.size() > 2 && tag.at(1).toLower() == QLatin1Char('a')
                && (tag.at(2) == QLatin1Char('>') || tag.at(2).isSpace()))
                ++anchorDepth;
            else if (tag.startsWith(QLatin1String("</a"), Qt::CaseInsensitive)
                     && (tag.size() == 3 || tag.at(3) == QLatin1Char('>') || tag.at(3).isSpace()))
                anchorDepth = qMax(0, anchorDepth - 1);
            out += tag;
            i = end;
            continue;
        }
        qsizetype end = html.indexOf(QLatin1Char('<'), i);
        if (end < 0)
            end = html.size();
        const QString text = html.mid(i, end - i);
        out += anchorDepth > 0 ? text : linkifyText(text);
        i = end;
    }
    return out;
}

namespace {

// The characters that stand for a shape's texts, one per text in order.
constexpr char16_t kFirstText = 0xE100;
constexpr char16_t kLastText = 0xF8FF;
const QLatin1String kHrefMark("#vorlex-href-");

// `in` with the entities htmlEsc writes decoded; false for any other.
bool decodeEntities(QStringView in, QString *out)
{
    out->clear();
    out->reserve(in.size());
    for (qsizetype i = 0; i < in.size(); ++i) {
        if (in[i] != QLatin1Char('&')) {
            *out += in[i];
            continue;
        }
        const QStringView rest = in.mid(i);
        const std::pair<QStringView, QChar> entities[] = {
            {u"&amp;", QLatin1Char('&')}, {u"&lt;", QLatin1Char('<')}, {u"&gt;", QLatin1Char('>')}, {u"&quot;", QLatin1Char('"')}};
        bool known = false;
        for (const auto &[name, c] : entities) {
            if (rest.startsWith(name)) {
                *out += c;
                i += name.size() - 1;
                known = true;
                break;
            }
        }
        if (!known)
            return false;
    }
    return true;
}

// `html`'s shape: each text a placeholder character, with the blanks it
// starts or ends with (what the parse joins or drops with its neighbours'),
// each link target a numbered mark; its texts, blanks inside made one as the
// parse makes them, and targets into `texts` and `hrefs`.
bool shapeOf(const QString &html, QString *shape, QStringList *texts, QStringList *hrefs)
{
    shape->reserve(html.size() / 2);
    QString text;
    qsizetype i = 0;
    while (i < html.size()) {
        if (html.at(i) == QLatin1Char('<')) {
            const qsizetype end = html.indexOf(QLatin1Char('>'), i);
            if (end < 0)
                return false;
            const QStringView tag = QStringView(html).mid(i, end - i + 1);
            // Blanks in preformatted text are kept as they are.
            if (tag.startsWith(u"<pre") || tag.startsWith(u"<img") || tag.startsWith(u"<style"))
                return false;
            if (tag.startsWith(u"<a ")) {
                const qsizetype at = tag.indexOf(u" href=\"");
                const qsizetype from = at + 7;
                const qsizetype to = at < 0 ? -1 : tag.indexOf(QLatin1Char('"'), from);
                if (to < 0 || !decodeEntities(tag.mid(from, to - from), &text))
                    return false;
                *shape += tag.left(from);
                *shape += kHrefMark + QString::number(hrefs->size());
                *shape += tag.mid(to);
                hrefs->append(text);
            } else {
                *shape += tag;
            }
            i = end + 1;
            continue;
        }
        qsizetype end = html.indexOf(QLatin1Char('<'), i);
        if (end < 0)
            end = html.size();
        if (!decodeEntities(QStringView(html).mid(i, end - i), &text))
            return false;
        i = end;
        QString words;
        words.reserve(text.size());
        bool before = false;
        bool blank = false;
        for (const QChar c : std::as_const(text)) {
            if (c == QLatin1Char(' ')) {
                blank = true;
                continue;
            }
            // A frame mark breaks the block where a cursor inserts it, and the
            // new block takes the placeholder's format, link target and all.
            if (c.isSpace() || c == QChar::ObjectReplacementCharacter || c == QChar(0xFDD0) || c == QChar(0xFDD1)
                || (c.unicode() >= kFirstText && c.unicode() <= kLastText))
                return false;
            if (blank && words.isEmpty())
                before = true;
            else if (blank)
                words += QLatin1Char(' ');
            blank = false;
            words += c;
        }
        if (words.isEmpty()) {
            if (blank)
                *shape += QLatin1Char(' ');
            continue;
        }
        if (texts->size() > kLastText - kFirstText)
            return false;
        if (before)
            *shape += QLatin1Char(' ');
        *shape += QChar(char16_t(kFirstText + texts->size()));
        if (blank)
            *shape += QLatin1Char(' ');
        texts->append(words);
    }
    return true;
}

} // namespace

bool ProseShapes::fill(QTextDocument *doc, const QString &html)
{
    QString key;
    QStringList texts;
    QStringList hrefs;
    if (!shapeOf(html, &key, &texts, &hrefs))
        return false;
    // A shape is parsed in a document set up as `doc` is: the sheet and the
    // font decide every format.
    const QString setup = doc->defaultStyleSheet() + QLatin1Char('\n') + doc->defaultFont().key();
    if (setup != m_setup || m_shapes.size() > 256) {
        m_shapes.clear();
        m_seenOnce.clear();
        m_setup = setup;
    }
    if (m_seenOnce.size() > 1024)
        m_seenOnce.clear();
    auto found = m_shapes.find(key);
    if (found == m_shapes.end()) {
        // Parsing a shape and filling it costs more than parsing the text:
        // worth it only for a shape that comes again, as the blocks of a
        // streamed answer do.
        if (!m_seenOnce.contains(key)) {
            m_seenOnce.insert(key);
            return false;
        }
        m_seenOnce.remove(key);
        QTextDocument parsed;
        parsed.setDefaultFont(doc->defaultFont());
        parsed.setDefaultStyleSheet(doc->defaultStyleSheet());
        parsed.setIndentWidth(doc->indentWidth());
        parsed.setDocumentMargin(doc->documentMargin());
        parsed.setHtml(key);
        Shape shape{QTextDocumentFragment(&parsed), parsed.rootFrame()->frameFormat(), {}, {}, true};
        if (const QTextBlock first = parsed.begin(); first.length() == 1) {
            shape.emptyBlock = first.blockFormat();
            shape.emptyBlockChars = first.charFormat();
            // One in a list or a table is never the document's first.
            shape.usable = !first.textList() && !QTextCursor(first).currentTable();
        }
        found = m_shapes.insert(key, shape);
    }
    if (!found->usable)
        return false;
    const bool undo = doc->isUndoRedoEnabled();
    doc->setUndoRedoEnabled(false);
    doc->clear();
    QTextCursor cursor(doc);
    // One layout, at the end, as the parse has.
    cursor.beginEditBlock();
    cursor.insertFragment(found->content);
    if (found->emptyBlock.isValid() || found->emptyBlockChars.isValid()) {
        QTextCursor first(doc->begin());
        if (found->emptyBlock.isValid() && !found->emptyBlock.isEmpty())
            first.setBlockFormat(found->emptyBlock);
        if (found->emptyBlockChars.isValid() && !found->emptyBlockChars.isEmpty())
            first.setBlockCharFormat(found->emptyBlockChars);
    }
    QTextFrameFormat root = found->root;
    root.setMargin(doc->documentMargin());
    doc->rootFrame()->setFrameFormat(root);
    QList<std::pair<int, int>> spots;
    for (QTextBlock block = doc->begin(); block.isValid(); block = block.next()) {
        const QString shown = block.text();
        for (int k = 0; k < shown.size(); ++k) {
            const int index = shown.at(k).unicode() - kFirstText;
            if (index >= 0 && index < texts.size())
                spots.append({block.position() + k, index});
        }
    }
    // From the end, so the places before stay where they were.
    for (auto it = spots.crbegin(); it != spots.crend(); ++it) {
        cursor.setPosition(it->first);
        cursor.setPosition(it->first + 1, QTextCursor::KeepAnchor);
        cursor.insertText(texts.at(it->second), cursor.charFormat());
    }
    // Links take their targets once all runs are in: a run changed while
    // its block is walked may join its neighbour.
    struct Link {
        int from;
        int length;
        QTextCharFormat format;
    };
    QList<Link> links;
    for (QTextBlock block = doc->begin(); !hrefs.isEmpty() && block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment piece = it.fragment();
            QTextCharFormat format = piece.charFormat();
            const QString href = format.anchorHref();
            if (!href.startsWith(kHrefMark))
                continue;
            format.setAnchorHref(hrefs.value(QStringView(href).mid(kHrefMark.size()).toInt()));
            links.append({piece.position(), piece.length(), format});
        }
    }
    for (const Link &link : std::as_const(links)) {
        cursor.setPosition(link.from);
        cursor.setPosition(link.from + link.length, QTextCursor::KeepAnchor);
        cursor.setCharFormat(link.format);
    }
    cursor.endEditBlock();
    doc->setModified(false);
    doc->setUndoRedoEnabled(undo);
    return true;
}

void ChatTranscriptView::emitFileOpen(const QString &path)
{
    if (path.isEmpty())
        return;
    emit citationClicked(QUrl(fileHref(path, 0)));
}

void ChatTranscriptView::applyBrowserTheme(QTextBrowser *browser)
{
    if (!browser)
        return;
    const BrandPalette p = BrandPalette::current();
    QPalette pal = browser->palette();
    for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        pal.setColor(group, QPalette::Base, QColor(0, 0, 0, 0));
        pal.setColor(group, QPalette::Window, QColor(0, 0, 0, 0));
        for (const auto role : {QPalette::Text, QPalette::WindowText, QPalette::ButtonText, QPalette::HighlightedText})
            pal.setColor(group, role, p.textBody);
        pal.setColor(group, QPalette::Highlight, p.selection);
        pal.setColor(group, QPalette::Link, p.accent);
    }
    browser->setPalette(pal);
    browser->viewport()->setPalette(pal);
    browser->viewport()->setAutoFillBackground(false);
    browser->setMinimumHeight(0);
    browser->setSizeAdjustPolicy(QAbstractScrollArea::AdjustToContents);
    QTextDocument *doc = browser->document();
    // Parsed again only when it changed.
    if (const QString sheet = markdownStyleSheet(); doc->defaultStyleSheet() != sheet)
        doc->setDefaultStyleSheet(sheet);
    doc->setDocumentMargin(0);
    QTextOption option = doc->defaultTextOption();
    option.setAlignment(Qt::AlignLeft);
    option.setTextDirection(Qt::LeftToRight);
    doc->setDefaultTextOption(option);
}

void ChatTranscriptView::wireBrowser(QTextBrowser *browser)
{
    if (!browser)
        return;
    browser->setOpenExternalLinks(false);
    browser->setOpenLinks(false);
    applyBrowserTheme(browser);
    connect(browser, &QTextBrowser::anchorClicked, this, &ChatTranscriptView::citationClicked);
}

int ChatTranscriptView::proseWidth(int width) const
{
    return width < 32 ? qMax(40, rowWidth() - 8) : width;
}

void ChatTranscriptView::fitBrowser(QTextBrowser *browser, int width)
{
    if (!browser)
        return;
    browser->setMinimumHeight(0);
    QTextDocument *doc = browser->document();
    doc->setDocumentMargin(0);
    // A browser not laid out yet still has its default size: the width it
    // is about to get stands in, and its first resize fits it again.
    // One laid out already keeps that width until its first resize.
    if (width <= 0 && browser->testAttribute(Qt::WA_Resized) && browser->viewport())
        width = browser->viewport()->width();
    else if (width <= 0 && doc->textWidth() > 0)
        width = int(doc->textWidth());
    width = proseWidth(width);
    if (QWidget *port = browser->viewport(); port && !port->property(kRefitOnResize).toBool()) {
        port->setProperty(kRefitOnResize, true);
        port->installEventFilter(this);
    }
    // Blocks keep their shaped glyphs: a repaint of a row drew them by
    // shaping its text again. New blocks come at the end (or all anew).
    for (QTextBlock block = doc->lastBlock(); block.isValid(); block = block.previous()) {
        QTextLayout *layout = block.layout();
        if (!layout || layout->cacheEnabled())
            break;
        layout->setCacheEnabled(true);
    }
    // Laying the text out again costs as much as the first time.
    if (!qFuzzyCompare(doc->textWidth(), qreal(width))) {
        // A streamed quote's parts start lines where this width does not:
        // made one block with no layout at the old width, it is laid out
        // once, at the new one, as all the text is.
        if (hasCutQuotes(doc)) {
            doc->setPageSize(QSizeF(0, 0));
            joinBeforeUse(doc);
        }
        // A streamed table's runs take the widths its one table takes at
        // this one, and so do those the stream goes on to make.
        if (m_build.table && m_build.table->document() == doc
            && (m_build.tableRuns.size() > 1 || !m_build.tableWidths.isEmpty()))
            pinStreamTable(m_build.tableProbeRows, width);
        else
            repinTableRuns(doc, width);
        doc->setTextWidth(width);
    }
    const int height = int(std::ceil(doc->documentLayout()->documentSize().height()));
    browser->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    browser->setFixedHeight(height < 8 ? 10 : height + 2);
}
