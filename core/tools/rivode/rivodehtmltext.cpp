#include "core/tools/rivode/rivodewebtools.h"

#include <gumbo.h>

#include <algorithm>
#include <cstring>
#include <vector>

// A page's text as a browser's innerText gives it: parsed by an HTML5 parser
// (so entities, comments and stray "<" in text read as a browser reads them),
// with what a browser does not render left out, blocks on lines of their own,
// white space collapsed outside preformatted elements, table cells apart by
// tabs and rows by line breaks.
namespace {

bool isUnrendered(GumboTag tag)
{
    switch (tag) {
    case GUMBO_TAG_HEAD:
    case GUMBO_TAG_TITLE:
    case GUMBO_TAG_SCRIPT:
    case GUMBO_TAG_STYLE:
    case GUMBO_TAG_TEMPLATE:
    case GUMBO_TAG_NOSCRIPT:
    case GUMBO_TAG_META:
    case GUMBO_TAG_LINK:
    case GUMBO_TAG_BASE:
    case GUMBO_TAG_AREA:
    case GUMBO_TAG_DATALIST:
    case GUMBO_TAG_NOEMBED:
    case GUMBO_TAG_NOFRAMES:
    case GUMBO_TAG_PARAM:
    case GUMBO_TAG_RP:
    case GUMBO_TAG_IFRAME:
    case GUMBO_TAG_OBJECT:
    case GUMBO_TAG_EMBED:
    case GUMBO_TAG_VIDEO:
    case GUMBO_TAG_AUDIO:
    case GUMBO_TAG_CANVAS:
    case GUMBO_TAG_IMG:
    case GUMBO_TAG_INPUT:
    case GUMBO_TAG_TEXTAREA:
    case GUMBO_TAG_MATH:
        return true;
    default:
        return false;
    }
}

// Elements a browser's own style sheet lays out as blocks.
bool isBlock(GumboTag tag)
{
    switch (tag) {
    case GUMBO_TAG_HTML:
    case GUMBO_TAG_BODY:
    case GUMBO_TAG_ADDRESS:
    case GUMBO_TAG_ARTICLE:
    case GUMBO_TAG_ASIDE:
    case GUMBO_TAG_BLOCKQUOTE:
    case GUMBO_TAG_CENTER:
    case GUMBO_TAG_DETAILS:
    case GUMBO_TAG_DD:
    case GUMBO_TAG_DIR:
    case GUMBO_TAG_DIV:
    case GUMBO_TAG_DL:
    case GUMBO_TAG_DT:
    case GUMBO_TAG_FIELDSET:
    case GUMBO_TAG_FIGCAPTION:
    case GUMBO_TAG_FIGURE:
    case GUMBO_TAG_FOOTER:
    case GUMBO_TAG_FORM:
    case GUMBO_TAG_H1:
    case GUMBO_TAG_H2:
    case GUMBO_TAG_H3:
    case GUMBO_TAG_H4:
    case GUMBO_TAG_H5:
    case GUMBO_TAG_H6:
    case GUMBO_TAG_HEADER:
    case GUMBO_TAG_HGROUP:
    case GUMBO_TAG_HR:
    case GUMBO_TAG_LEGEND:
    case GUMBO_TAG_LI:
    case GUMBO_TAG_LISTING:
    case GUMBO_TAG_MAIN:
    case GUMBO_TAG_MENU:
    case GUMBO_TAG_NAV:
    case GUMBO_TAG_OL:
    case GUMBO_TAG_PLAINTEXT:
    case GUMBO_TAG_PRE:
    case GUMBO_TAG_SECTION:
    case GUMBO_TAG_SUMMARY:
    case GUMBO_TAG_UL:
    case GUMBO_TAG_XMP:
    case GUMBO_TAG_TABLE:
    case GUMBO_TAG_CAPTION:
    case GUMBO_TAG_OPTION:
        return true;
    default:
        return false;
    }
}

bool keepsWhiteSpace(GumboTag tag)
{
    return tag == GUMBO_TAG_PRE || tag == GUMBO_TAG_LISTING || tag == GUMBO_TAG_XMP || tag == GUMBO_TAG_PLAINTEXT;
}

bool isCollapsible(QChar c)
{
    return c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\n') || c == QLatin1Char('\r')
        || c == QLatin1Char('\f');
}

// The next element sibling with `tag` after `node` within its parent.
bool hasLaterSibling(const GumboNode *node, GumboTag tag)
{
    const GumboNode *parent = node->parent;
    if (!parent || (parent->type != GUMBO_NODE_ELEMENT && parent->type != GUMBO_NODE_TEMPLATE))
        return false;
    const GumboVector &children = parent->v.element.children;
    for (unsigned i = node->index_within_parent + 1; i < children.length; ++i) {
        const auto *next = static_cast<const GumboNode *>(children.data[i]);
        if (next->type == GUMBO_NODE_ELEMENT && next->v.element.tag == tag)
            return true;
    }
    return false;
}

// A row is the last of its table when no later row follows, in its own
// section or in a later one.
bool isLastRow(const GumboNode *row)
{
    if (hasLaterSibling(row, GUMBO_TAG_TR))
        return false;
    const GumboNode *section = row->parent;
    if (!section || section->type != GUMBO_NODE_ELEMENT || section->v.element.tag == GUMBO_TAG_TABLE)
        return true;
    const GumboNode *table = section->parent;
    if (!table || table->type != GUMBO_NODE_ELEMENT)
        return true;
    const GumboVector &sections = table->v.element.children;
    for (unsigned i = section->index_within_parent + 1; i < sections.length; ++i) {
        const auto *next = static_cast<const GumboNode *>(sections.data[i]);
        if (next->type != GUMBO_NODE_ELEMENT)
            continue;
        const GumboVector &rows = next->v.element.children;
        for (unsigned r = 0; r < rows.length; ++r) {
            const auto *child = static_cast<const GumboNode *>(rows.data[r]);
            if (child->type == GUMBO_NODE_ELEMENT && child->v.element.tag == GUMBO_TAG_TR)
                return false;
        }
    }
    return true;
}

// Where a node sits as to SVG: only an SVG text element's content is drawn.
enum class Svg { None, Drawing, Text };

bool isSvgText(const GumboNode *node)
{
    if (node->v.element.tag_namespace != GUMBO_NAMESPACE_SVG)
        return false;
    GumboStringPiece name = node->v.element.original_tag;
    gumbo_tag_from_original_text(&name);
    return name.length == 4 && ::strncasecmp(name.data, "text", 4) == 0;
}

const GumboVector &childrenOf(const GumboNode *node)
{
    return node->type == GUMBO_NODE_DOCUMENT ? node->v.document.children : node->v.element.children;
}

// A closed details element shows only its first summary.
bool isShownChild(const GumboNode *parent, const GumboNode *child)
{
    if (parent->type != GUMBO_NODE_ELEMENT || parent->v.element.tag != GUMBO_TAG_DETAILS
        || gumbo_get_attribute(&parent->v.element.attributes, "open"))
        return true;
    if (child->type != GUMBO_NODE_ELEMENT || child->v.element.tag != GUMBO_TAG_SUMMARY)
        return false;
    const GumboVector &siblings = parent->v.element.children;
    for (unsigned i = 0; i < child->index_within_parent; ++i) {
        const auto *before = static_cast<const GumboNode *>(siblings.data[i]);
        if (before->type == GUMBO_NODE_ELEMENT && before->v.element.tag == GUMBO_TAG_SUMMARY)
            return false;
    }
    return true;
}

class TextCollector {
public:
    // Walked with a stack of its own: a page may nest far deeper than the
    // call stack goes.
    void walk(const GumboNode *root)
    {
        struct Frame {
            const GumboNode *node;
            bool preformatted;
            Svg svg;
            unsigned next;
        };
        std::vector<Frame> stack;
        stack.push_back({root, false, Svg::None, 0});
        while (!stack.empty()) {
            Frame &top = stack.back();
            const GumboVector &list = childrenOf(top.node);
            if (top.next >= list.length) {
                if (top.node->type != GUMBO_NODE_DOCUMENT)
                    close(top.node);
                stack.pop_back();
                continue;
            }
            const auto *child = static_cast<const GumboNode *>(list.data[top.next++]);
            const bool preformatted = top.preformatted;
            Svg svg = top.svg;
            if (!isShownChild(top.node, child))
                continue;
            switch (child->type) {
            case GUMBO_NODE_TEXT:
            case GUMBO_NODE_CDATA:
            case GUMBO_NODE_WHITESPACE:
                if (svg != Svg::Drawing)
                    text(QString::fromUtf8(child->v.text.text), preformatted);
                break;
            case GUMBO_NODE_ELEMENT:
            case GUMBO_NODE_TEMPLATE:
                if (open(child, svg))
                    stack.push_back({child, preformatted || keepsWhiteSpace(child->v.element.tag), svg, 0});
                break;
            case GUMBO_NODE_DOCUMENT:
            case GUMBO_NODE_COMMENT:
                break;
            }
        }
    }

    [[nodiscard]] QString result() const { return m_out; }

private:
    static int breaksOf(const GumboNode *node)
    {
        const GumboTag tag = node->v.element.tag;
        if (node->v.element.tag_namespace == GUMBO_NAMESPACE_SVG)
            return isSvgText(node) ? 1 : 0;
        return tag == GUMBO_TAG_P ? 2 : isBlock(tag) ? 1 : 0;
    }

    // What an element puts before its children; false when they are not shown.
    bool open(const GumboNode *node, Svg &svg)
    {
        const GumboTag tag = node->v.element.tag;
        if (isUnrendered(tag) || gumbo_get_attribute(&node->v.element.attributes, "hidden"))
            return false;
        if (tag == GUMBO_TAG_SVG)
            svg = Svg::Drawing;
        else if (svg == Svg::Drawing && isSvgText(node))
            svg = Svg::Text;
        if (tag == GUMBO_TAG_BR) {
            literal(QStringLiteral("\n"));
            return false;
        }
        require(breaksOf(node));
        if (tag == GUMBO_TAG_TD || tag == GUMBO_TAG_TH || tag == GUMBO_TAG_TR)
            lineStart();
        return true;
    }

    // What an element puts after its children.
    void close(const GumboNode *node)
    {
        const GumboTag tag = node->v.element.tag;
        require(breaksOf(node));
        if (tag == GUMBO_TAG_TD || tag == GUMBO_TAG_TH) {
            m_space = false;
            if (hasLaterSibling(node, GUMBO_TAG_TD) || hasLaterSibling(node, GUMBO_TAG_TH))
                literal(QStringLiteral("\t"));
        } else if (tag == GUMBO_TAG_TR) {
            m_space = false;
            if (!isLastRow(node))
                literal(QStringLiteral("\n"));
        }
    }

    void text(const QString &chunk, bool preformatted)
    {
        if (preformatted) {
            if (chunk.isEmpty())
                return;
            flush();
            m_out += chunk;
            m_atLineStart = chunk.endsWith(QLatin1Char('\n'));
            m_space = false;
            return;
        }
        for (const QChar c : chunk) {
            if (isCollapsible(c)) {
                m_space = true;
                continue;
            }
            flush();
            if (m_space && !m_atLineStart)
                m_out += QLatin1Char(' ');
            m_space = false;
            m_out += c;
            m_atLineStart = false;
        }
    }

    // A string of its own (a line break tag, a cell's tab, a row's line break).
    void literal(const QString &what)
    {
        flush();
        m_out += what;
        m_space = false;
        m_atLineStart = true;
    }

    void lineStart()
    {
        m_space = false;
        m_atLineStart = true;
    }

    // Line breaks a block asks for at its ends; neighbours share theirs, and
    // those at the ends of the whole text go.
    void require(int count)
    {
        if (count <= 0)
            return;
        m_breaks = std::max(m_breaks, count);
        m_space = false;
        m_atLineStart = true;
    }

    void flush()
    {
        if (m_breaks > 0 && !m_out.isEmpty())
            m_out += QString(m_breaks, QLatin1Char('\n'));
        m_breaks = 0;
    }

    QString m_out;
    int m_breaks = 0;
    bool m_space = false;
    bool m_atLineStart = true;
};

// As Chromium's parser, an element past this depth is added beside the
// deepest one instead of inside it, so the parser, whose work for each block
// grows with the depth, never holds a deeper tree.
constexpr int kMostDepth = 512;

bool isVoidElement(QStringView name)
{
    static const QStringList names{"area", "base", "br", "col", "embed", "hr", "img", "input", "keygen", "link",
                                   "meta", "param", "source", "track", "wbr", "basefont", "bgsound", "frame"};
    return names.contains(name);
}

// Elements whose content is text up to their own end tag.
bool isRawTextElement(QStringView name)
{
    static const QStringList names{"script", "style", "textarea", "title", "xmp", "iframe", "noembed", "noframes"};
    return names.contains(name);
}

// A start tag of these ends an open element of the same name nearby.
bool closesItsOwnKind(QStringView name)
{
    static const QStringList names{"p", "li", "dt", "dd", "option", "optgroup", "tr", "td", "th", "rt", "rp", "rb"};
    return names.contains(name);
}

// The page with each element past kMostDepth made the sibling of the deepest
// one: that one's end tag is put before its start tag, and the end tags of
// elements so ended are left out. The nesting is told by a scan of the tags
// that knows comments, void, raw-text and self-closing elements; an end tag
// closes the nearest open element of its name.
QString flattenedPastMostDepth(const QString &page)
{
    struct Open {
        QString name;
        // Still open for the parser.
        bool kept = true;
    };
    std::vector<Open> open;
    qsizetype keptCount = 0;
    QString out;
    bool changed = false;
    qsizetype copiedTo = 0;
    const qsizetype n = page.size();
    const auto copyUpTo = [&](qsizetype to) {
        if (!changed) {
            out.reserve(n + n / 8);
            changed = true;
        }
        out += QStringView(page).mid(copiedTo, to - copiedTo);
        copiedTo = to;
    };
    const auto findOpen = [&](QStringView name) -> qsizetype {
        for (qsizetype i = qsizetype(open.size()) - 1, seen = 0; i >= 0 && seen < 64; --i, ++seen) {
            if (open[size_t(i)].name == name)
                return i;
        }
        return -1;
    };
    const auto popTo = [&](qsizetype index) {
        for (qsizetype i = qsizetype(open.size()) - 1; i >= index; --i)
            keptCount -= open[size_t(i)].kept ? 1 : 0;
        open.resize(size_t(index));
    };
    for (qsizetype at = page.indexOf(QLatin1Char('<')); at >= 0 && at < n; at = page.indexOf(QLatin1Char('<'), at)) {
        if (QStringView(page).mid(at, 4) == QLatin1String("<!--")) {
            const qsizetype end = page.indexOf(QLatin1String("-->"), at + 4);
            at = end < 0 ? n : end + 3;
            continue;
        }
        const bool closing = at + 1 < n && page.at(at + 1) == QLatin1Char('/');
        const qsizetype nameAt = at + (closing ? 2 : 1);
        if (nameAt >= n || !page.at(nameAt).isLetter()) {
            at = nameAt;
            continue;
        }
        qsizetype nameEnd = nameAt;
        while (nameEnd < n && !page.at(nameEnd).isSpace() && page.at(nameEnd) != QLatin1Char('>')
               && page.at(nameEnd) != QLatin1Char('/'))
            ++nameEnd;
        const QString name = page.mid(nameAt, nameEnd - nameAt).toLower();
        // The tag ends at the first ">" outside a quoted value.
        qsizetype end = nameEnd;
        QChar quote;
        for (; end < n; ++end) {
            const QChar c = page.at(end);
            if (!quote.isNull()) {
                if (c == quote)
                    quote = QChar();
            } else if (c == QLatin1Char('"') || c == QLatin1Char('\'')) {
                quote = c;
            } else if (c == QLatin1Char('>')) {
                break;
            }
        }
        const qsizetype after = std::min(end + 1, n);
        if (closing) {
            const qsizetype found = findOpen(name);
            if (found >= 0) {
                if (!open[size_t(found)].kept) {
                    // Ended already, before a sibling that took its place.
                    copyUpTo(at);
                    copiedTo = after;
                }
                popTo(found);
            }
            at = after;
            continue;
        }
        if (isRawTextElement(name)) {
            // Its text runs to its own end tag; it nests nothing.
            const qsizetype close = page.indexOf(QStringLiteral("</") + name, after, Qt::CaseInsensitive);
            const qsizetype closeEnd = close < 0 ? -1 : page.indexOf(QLatin1Char('>'), close);
            at = closeEnd < 0 ? n : closeEnd + 1;
            continue;
        }
        const bool selfClosed = end > nameEnd && page.at(end - 1) == QLatin1Char('/');
        if (isVoidElement(name) || selfClosed) {
            at = after;
            continue;
        }
        if (closesItsOwnKind(name)) {
            const qsizetype found = findOpen(name);
            if (found >= 0 && qsizetype(open.size()) - found <= 8)
                popTo(found);
        }
        if (keptCount >= kMostDepth) {
            // The deepest open element ends here, and this one takes its place.
            for (qsizetype i = qsizetype(open.size()) - 1; i >= 0; --i) {
                if (!open[size_t(i)].kept)
                    continue;
                copyUpTo(at);
                out += QStringLiteral("</") + open[size_t(i)].name + QLatin1Char('>');
                open[size_t(i)].kept = false;
                --keptCount;
                break;
            }
        }
        open.push_back({name, true});
        ++keptCount;
        at = after;
    }
    if (!changed)
        return page;
    out += QStringView(page).mid(copiedTo);
    return out;
}

} // namespace

namespace RivodeWeb {

QString htmlToText(const QString &page)
{
    const QByteArray utf8 = flattenedPastMostDepth(page).toUtf8();
    // No parse errors kept: each holds a copy of the open elements, so a page
    // of many unclosed tags would cost memory in the square of its depth.
    GumboOptions options = kGumboDefaultOptions;
    options.max_errors = 0;
    GumboOutput *output = gumbo_parse_with_options(&options, utf8.constData(), size_t(utf8.size()));
    if (!output)
        return {};
    TextCollector collector;
    collector.walk(output->root);
    gumbo_destroy_output(&options, output);
    return collector.result();
}

} // namespace RivodeWeb
