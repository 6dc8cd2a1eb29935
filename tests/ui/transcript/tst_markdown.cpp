/*
 * Checks how markdown becomes HTML and how that HTML becomes a text document, including the
 * shortcuts used while an answer is still growing. Small helpers build the expected HTML, so a row
 * names only the blocks it expects. Slots ending in _data fill a table, and the slot of the same
 * name runs once per row. The later slots compare a shortcut with the full work: a filled document
 * with a parsed one, words put in place with a whole rendering, and a resumed scan with a scan
 * from the start.
 */
#include "tests/support/testenv.h"

#include "ui/transcript/chattranscriptview.h"
#include "ui/transcript/markdownrenderer.h"

#include <QApplication>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextFrame>
#include <QTextList>
#include <QUrlQuery>
#include <QtTest/QtTest>

// Without a theme manager every rendering takes the dark palette.
namespace {

const QString kText = QStringLiteral("#eceae4");
// Direction and alignment go together as one attribute string. Expected HTML is compared character
// by character, so the order and the spacing inside these strings count.
const QString kLtr = QStringLiteral("dir=\"ltr\" align=\"left\"");
const QString kRtl = QStringLiteral("dir=\"rtl\" align=\"right\"");

// The inner HTML is joined on with plus signs instead of arg, so a percent sign followed by a
// digit in it is left alone.
QString body(const QString &inner)
{
    return QStringLiteral("<body style=\"color:#eceae4;background-color:transparent;\">") + inner
           + QStringLiteral("</body>");
}

// Giving both values to one arg call replaces the two places in a single pass, so "%1" inside the
// paragraph text is not taken for a place. The row "50%1 done %2" depends on this.
QString para(const QString &inner, const QString &dir = kLtr)
{
    return QStringLiteral("<p %1 style=\"color:#eceae4;margin-top:4px;margin-bottom:4px;\">%2</p>").arg(dir, inner);
}

QString listOpen(const QString &tag)
{
    return QStringLiteral("<%1 style=\"color:#eceae4;margin-top:4px;margin-bottom:4px;\">").arg(tag);
}

// The item's words sit in a paragraph of their own with zero margin, and that paragraph carries
// the direction. This helper writes left to right items; rows with a right to left item spell out
// the HTML.
QString li(const QString &inner)
{
    return QStringLiteral("<li style=\"color:#eceae4;margin-top:0;margin-bottom:2px;\"><p %1 style=\"color:#eceae4;"
                          "margin:0;\">%2</p></li>")
        .arg(kLtr, inner);
}

// Code is wrapped left to right whatever its text. The argument goes in as it is, so a row has to
// pass characters such as the less-than sign already escaped.
QString pre(const QString &code)
{
    return QStringLiteral("<div dir=\"ltr\" align=\"left\"><pre style=\"background-color:#0c0c0b;color:#eceae4;"
                          "font-family:Consolas,'IBM Plex Mono',monospace;font-size:12.5px;padding:8px 10px;"
                          "white-space:pre-wrap;margin-top:6px;margin-bottom:6px;\">%1</pre></div>")
        .arg(code);
}

// Covers the left to right case, where the padding is on the left. A right to left quote swaps the
// two paddings, so the Persian row spells out its own HTML.
QString quote(const QString &inner)
{
    return QStringLiteral("<blockquote style=\"color:#b5b4ae;margin:6px 0;padding-left:10px;padding-right:0;\"><p %1 "
                          "style=\"color:#b5b4ae;margin:0;\">%2</p></blockquote>")
        .arg(kLtr, inner);
}

const QString kHr = QStringLiteral("<hr style=\"color:#2e2d28;background-color:#2e2d28;height:1px;border:0;\" />");

// Inline code is isolated left to right inside its box.
QString codeSpan(const QString &inner)
{
    // U+2066 opens a left to right isolate and U+2069 closes it. They are real characters of the
    // text, so they also turn up in a document's plain text, as orderedListShowsItsStart expects
    // around "code".
    return QStringLiteral("<code style=\"font-family:Consolas,'IBM Plex Mono',monospace;font-size:12.5px;"
                          "background-color:#0c0c0b;color:#eceae4;padding:1px 4px;\">\u2066%1\u2069</code>")
        .arg(inner);
}

// The href is placed in the attribute as given, so the caller escapes it first. The style
// attribute also sets these links apart from citation links, which have nothing but an href.
QString mdLink(const QString &href, const QString &label)
{
    return QStringLiteral("<a href=\"%1\" style=\"color:#ff6a2b;text-decoration:none;\">%2</a>").arg(href, label);
}

QString th(const QString &inner)
{
    return QStringLiteral("<th style=\"color:#eceae4;background-color:#23221e;padding:4px 8px;font-weight:600;\"><p %1 "
                          "style=\"color:#eceae4;margin:0;\">%2</p></th>")
        .arg(kLtr, inner);
}

// Differs from the header cell in background and in having no font weight. An empty argument still
// gives a full cell with its paragraph, which is what a missing cell in a short row becomes.
QString td(const QString &inner)
{
    return QStringLiteral("<td style=\"color:#eceae4;background-color:#1c1b18;padding:4px 8px;\"><p %1 "
                          "style=\"color:#eceae4;margin:0;\">%2</p></td>")
        .arg(kLtr, inner);
}

// The line is kept as text so that a link without a line can be told from one with a line: it is
// then an empty string.
struct Cite {
    QString path;
    QString line;
};

QList<Cite> fileLinks(const QString &html)
{
    // The closing bracket must follow the href directly, so this finds the anchors made for
    // citations and passes over markdown links, which carry a style attribute as well.
    static const QRegularExpression anchor(QStringLiteral("<a href=\"(vorlex://file[^\"]*)\">"));
    QList<Cite> out;
    for (auto it = anchor.globalMatch(html); it.hasNext();) {
        QString href = it.next().captured(1);
        // The href comes from HTML, where the ampersand between query items is escaped. Left that
        // way, "path=a.cpp&amp;line=3" would split into the keys "path" and "amp;line", and the
        // line would read as empty.
        href.replace(QLatin1String("&amp;"), QLatin1String("&"));
        const QUrlQuery query{QUrl(href)};
        // Full decoding gives back the path as it stood in the text, backslashes included. A key
        // that is absent yields an empty string, which is what the "line zero" row of citations
        // expects.
        out.append({query.queryItemValue(QStringLiteral("path"), QUrl::FullyDecoded),
                    query.queryItemValue(QStringLiteral("line"), QUrl::FullyDecoded)});
    }
    return out;
}


// Where `filled` first differs from `parsed` besides toHtml: the formats of
// each block and each run, which toHtml leaves out in part. A list's or
// table's object number is the document's own.
QString formatsDiffer(const QTextDocument &filled, const QTextDocument &parsed)
{
    // The format is taken by value, so clearing the property leaves the document untouched.
    // Without this, two equal lists or tables could compare as different merely because the
    // documents numbered their objects differently.
    const auto plain = [](QTextFormat format) {
        format.clearProperty(QTextFormat::ObjectIndex);
        return format;
    };
    // Has to come before the walk below, which tests only the first document's block for validity
    // and steps the second along with it. With equal counts both run out together.
    if (filled.blockCount() != parsed.blockCount())
        return QStringLiteral("block count");
    if (filled.rootFrame()->frameFormat() != parsed.rootFrame()->frameFormat())
        return QStringLiteral("root frame");
    for (QTextBlock a = filled.begin(), b = parsed.begin(); a.isValid(); a = a.next(), b = b.next()) {
        // Built from the first document's block and appended to every message inside the loop, so
        // a failing row names the block number and its text.
        const QString at = QStringLiteral(" of block %1 \"%2\"").arg(a.blockNumber()).arg(a.text());
        if (plain(a.blockFormat()) != plain(b.blockFormat()))
            return QStringLiteral("block format") + at;
        if (plain(a.charFormat()) != plain(b.charFormat()))
            return QStringLiteral("block char format") + at;
        // Presence is compared first, so the formats are read only when both blocks are in a list
        // or, by the second test, when the first one is.
        if (bool(a.textList()) != bool(b.textList()) || (a.textList() && a.textList()->format() != b.textList()->format()))
            return QStringLiteral("list") + at;
        auto x = a.begin();
        auto y = b.begin();
        // Walks the runs of both blocks side by side and stops at the end of the shorter one. A
        // run is a stretch of text with one character format, so both the split into runs and
        // their formats must agree.
        for (; !x.atEnd() && !y.atEnd(); ++x, ++y) {
            if (x.fragment().text() != y.fragment().text() || plain(x.fragment().charFormat()) != plain(y.fragment().charFormat()))
                return QStringLiteral("run \"%1\"").arg(x.fragment().text()) + at;
        }
        // Catches a block that has more runs than its partner, which the loop above leaves
        // unnoticed once the shorter one ends.
        if (x.atEnd() != y.atEnd())
            return QStringLiteral("runs") + at;
    }
    // No difference gives an empty string, so callers compare the result with QString() and a
    // failure prints the place that differs.
    return {};
}

} // namespace

// Qt Test runs a slot once for each row its _data partner adds. Slots without a partner run once.
// The slots share no members, so each builds what it needs.
class TestMarkdown final : public QObject {
    Q_OBJECT
private slots:
    void blocks_data();
    void blocks();
    void inlinePass_data();
    void inlinePass();
    void styleSheetNamesThePalette();
    void direction_data();
    void direction();
    void citations_data();
    void citations();
    void citationGolden();
    void hrefRules_data();
    void hrefRules();
    void fileHrefReadsBack_data();
    void fileHrefReadsBack();
    void shapesFillAsParsed_data();
    void shapesFillAsParsed();
    void plainLinesJoinTheParagraph_data();
    void plainLinesJoinTheParagraph();
    void wordsInPlaceMakeTheWholeRenderingsDocument();
    void commitLineGoesOnAsTheWholeWalk_data();
    void commitLineGoesOnAsTheWholeWalk();
    void orderedListShowsItsStart_data();
    void orderedListShowsItsStart();
};

// Each row pairs a markdown text with the complete HTML expected for it, body element included.
// shapesFillAsParsed_data calls this too and reuses the markdown as input, so a row added here is
// also run through the filling of documents.
void TestMarkdown::blocks_data()
{
    QTest::addColumn<QString>("markdown");
    QTest::addColumn<QString>("html");
    // Empty text still produces the body wrapper, with nothing between its tags.
    QTest::newRow("empty text") << QString() << body({});
    QTest::newRow("two lines join with a space") << "a\nb" << body(para("a b"));
    QTest::newRow("blank line makes two paragraphs") << "a\n\nb" << body(para("a") + para("b"));
    // A blank line alone does not close a list: the second bullet goes on in the same one. The
    // next row shows what does, a plain line without a marker. Quotes behave the other way and are
    // split by a blank line.
    QTest::newRow("bullets across a blank line stay one list")
        << "- a\n\n- b" << body(listOpen("ul") + li("a") + li("b") + "</ul>");
    QTest::newRow("plain line closes the list") << "- a\nb" << body(listOpen("ul") + li("a") + "</ul>" + para("b"));
    QTest::newRow("ordered after bullet opens a new list")
        << "- a\n1. b" << body(listOpen("ul") + li("a") + "</ul>" + listOpen("ol") + li("b") + "</ol>");
    // Depth is dropped: items indented by zero, two and four blanks all become direct items of one
    // list, with no list inside another.
    QTest::newRow("indented bullets are one flat list")
        << "- a\n  - b\n    - c" << body(listOpen("ul") + li("a") + li("b") + li("c") + "</ul>");
    // The outer marker decides the kind of list. The number behind it is removed as well, so
    // neither marker shows in the item's text.
    QTest::newRow("bullet then number both removed") << "* 1. x" << body(listOpen("ul") + li("x") + "</ul>");
    // Only the first number counts. The second item also says 7 but is shown as 8, one after the
    // first. The list's own markers are turned off with list-style-type none, as otherwise a
    // second number would stand beside the written one.
    QTest::newRow("ordered list starting at 7 writes its numbers out")
        << "7. a\n7. b"
        << body(QStringLiteral("<ol style=\"color:#eceae4;margin-top:4px;margin-bottom:4px;list-style-type:none;\">") + li("7. a")
                + li("8. b") + "</ol>");
    // This row and the two after it show what a heading needs: no more than three number signs,
    // then a blank, then text. Failing that the line is a paragraph, and in the "# " row the blank
    // at its end is dropped.
    QTest::newRow("four number signs are text") << "#### x" << body(para("#### x"));
    QTest::newRow("number sign glued to a word is text") << "#x" << body(para("#x"));
    QTest::newRow("lone number sign and blank is text") << "# " << body(para("#"));
    QTest::newRow("h1") << "# Top" << body("<h1 " + kLtr + " style=\"color:#eceae4;margin-top:10px;margin-bottom:4px;\">Top</h1>");
    QTest::newRow("h3") << "### Deep" << body("<h3 " + kLtr + " style=\"color:#eceae4;margin-top:8px;margin-bottom:4px;\">Deep</h3>");
    QTest::newRow("three asterisks rule") << "***" << body(kHr);
    QTest::newRow("three underscores rule") << "___" << body(kHr);
    QTest::newRow("three hyphens rule") << "---" << body(kHr);
    // Without the blanks this would be a rule. With them the first hyphen is read as a bullet and
    // the remaining "- -" as the item's text.
    QTest::newRow("spaced hyphens are a bullet") << "- - -" << body(listOpen("ul") + li("- -") + "</ul>");
    // The last row has one cell under two headers, so an empty second cell is added. The colons in
    // the separator, which ask for left and right alignment, leave no trace in the cells: both
    // carry the usual left to right attributes.
    QTest::newRow("table with a short row")
        << "| a | b |\n|:--|--:|\n| 1 |"
        << body("<table " + kLtr + " " + kLtr
                + " cellspacing=\"0\" cellpadding=\"6\" style=\"color:#eceae4;background-color:transparent;margin-top:6px;"
                  "margin-bottom:6px;\"><tr>"
                + th("a") + th("b") + "</tr><tr>" + td("1") + td("") + "</tr></table>");
    // A line with pipes becomes a table only if a separator follows. Here plain text follows, so
    // both lines join into one paragraph with the pipes kept. The next row fails for a separator
    // that has a colon but no hyphen.
    QTest::newRow("row-like line without separator is text") << "| a | b |\nplain" << body(para("| a | b | plain"));
    QTest::newRow("separator without a hyphen makes no table") << "| a |\n| : |" << body(para("| a | | : |"));
    // After the blank line "| 2 |" stands alone with no separator below it, so it is a paragraph
    // and not a further row.
    QTest::newRow("blank line ends a table")
        << "| a |\n|---|\n| 1 |\n\n| 2 |"
        << body("<table " + kLtr
                + " cellspacing=\"0\" cellpadding=\"6\" style=\"color:#eceae4;background-color:transparent;margin-top:6px;"
                  "margin-bottom:6px;\"><tr>"
                + th("a") + "</tr><tr>" + td("1") + "</tr></table>" + para("| 2 |"));
    QTest::newRow("quote lines join") << "> a\n> b" << body(quote("a b"));
    QTest::newRow("blank line splits quotes") << "> a\n\n> b" << body(quote("a") + quote("b"));
    // Text still arriving often ends inside a fence, so the code seen so far is shown as a block.
    // The word after the opening ticks is not part of the code.
    QTest::newRow("unclosed fence runs to the end") << "```cpp\nint x;\nint y;" << body(pre("int x;\nint y;"));
    QTest::newRow("fence closed at once is empty") << "```\n```" << body(pre(""));
    // An opening fence with no line after it produces no block, not even an empty one. The row
    // before last, where a closing fence follows, does produce an empty block.
    QTest::newRow("opening fence as last line gives nothing") << "text\n```" << body(para("text"));
    QTest::newRow("tilde fence inside backticks is code") << "```\n~~~\n```" << body(pre("~~~"));
    QTest::newRow("leading empty code lines are lost") << "```\n\nx\n```" << body(pre("x"));
    QTest::newRow("code is escaped, not formatted") << "```\n<b>**x**</b>\n```" << body(pre("&lt;b&gt;**x**&lt;/b&gt;"));
    // Four blanks are taken off each code line. The blank line stays inside the block because
    // another indented line follows it, and "c" without an indent ends the block.
    QTest::newRow("indented code with a blank line")
        << "    a\n\n    b\nc" << body(pre("a\n\nb") + para("c"));
    QTest::newRow("tab indented code") << "\tx = 1" << body(pre("x = 1"));
    // Four blanks make these lines code before their ticks are looked at, so nothing opens a fence
    // and the ticks appear as text.
    QTest::newRow("a fence indented four spaces is indented code")
        << "    ```\n    x\n    ```\nafter" << body(pre("```\nx\n```") + para("after"));
    // Two blanks and a tab reach column four, so the indent is measured in columns and not in
    // characters. The line is too deep to close the fence and stays in the code with its own
    // indent.
    QTest::newRow("a closing fence indented four columns is code")
        << "```\nx\n  \t```\n```\nafter" << body(pre("x\n  \t```") + para("after"));
    // The item's text begins at column three. Ticks at six blanks are three past it and open or
    // close a fence; ticks at seven are four past it and are indented code. The fence's text keeps
    // all six blanks, while the indented line loses four of its seven and shows three.
    QTest::newRow("fences in a list item, three and four past its content")
        << "1. a\n      ```\n      x\n      ```\n       ```\nafter"
        << body(listOpen("ol") + li("a") + "</ol>" + pre("      x") + pre("   ```") + para("after"));
    // A line left of an item's content ends the item and the fence in it;
    // read after them, it may open a fence of its own.
    QTest::newRow("an item's open fence ended by a line left of its content")
        << "- a\n  ```\n  ls\n\n  pwd\nAfter."
        << body(listOpen("ul") + li("a") + "</ul>" + pre("  ls\n\n  pwd") + para("After."));
    // The fence belongs to the inner item, whose text begins at column four. The first tilde line
    // stands at column two, so it ends that item and its fence, and then opens a fence of its own
    // that the second tilde line closes.
    QTest::newRow("a nested item's fence ended by a line of the other kind that opens one")
        << "- a\n  - b\n    ```\n    x\n  ~~~\n  y\n  ~~~\nc"
        << body(listOpen("ul") + li("a") + li("b") + "</ul>" + pre("    x") + pre("  y") + para("c"));
    QTest::newRow("a code span across a line break") << "a `b\nc` d" << body(para("a " + codeSpan("b c") + " d"));
    QTest::newRow("a nested item's fence ended at its grandparent's content")
        << "- a\n  - b\n    ```\n    x\nc"
        << body(listOpen("ul") + li("a") + li("b") + "</ul>" + pre("    x") + para("c"));
    // The three ticks stand at column zero, left of the item's text at column two, so they end the
    // item and its four-tick fence. Read afresh, they open a new fence, which holds "y" up to the
    // end of the text.
    QTest::newRow("an item's fence ended by a shorter run that opens one")
        << "- a\n  ````\n  x\n```\ny"
        << body(listOpen("ul") + li("a") + "</ul>" + pre("  x") + pre("y"));
    // Angle brackets, the ampersand and double quotes are escaped; single quotes are left as they
    // are.
    QTest::newRow("escaping") << "<a & \"b\" 'c'>" << body(para("&lt;a &amp; &quot;b&quot; 'c'&gt;"));
    QTest::newRow("percent and digit stay literal") << "50%1 done %2" << body(para("50%1 done %2"));
    QTest::newRow("Persian paragraph") << "سلام دنیا" << body(para("سلام دنیا", kRtl));
    // Digits have no say in the direction, so the first letter decides. With digits alone, as in
    // the next row, the paragraph is left to right.
    QTest::newRow("digits then Persian") << "12 سلام" << body(para("12 سلام", kRtl));
    QTest::newRow("digits only") << "123" << body(para("123"));
    QTest::newRow("Persian quote pads on the right")
        << "> سلام"
        << body("<blockquote style=\"color:#b5b4ae;margin:6px 0;padding-right:10px;padding-left:0;\"><p " + kRtl
                + " style=\"color:#b5b4ae;margin:0;\">سلام</p></blockquote>");
    // Direction is chosen block by block: one text holds a left to right paragraph, a right to
    // left one and a right to left list item, while the list element itself carries no direction.
    QTest::newRow("mixed Persian and English blocks")
        << "Hello\n\nسلام\n\n- مورد" 
        << body(para("Hello") + para("سلام", kRtl) + listOpen("ul")
                + "<li style=\"color:#eceae4;margin-top:0;margin-bottom:2px;\"><p " + kRtl
                + " style=\"color:#eceae4;margin:0;\">مورد</p></li></ul>");
}

// The renderer for answers and the one for the user's own messages must give the same HTML for
// these rows.
void TestMarkdown::blocks()
{
    QFETCH(QString, markdown);
    QFETCH(QString, html);
    QCOMPARE(ChatTranscriptView::markdownToHtml(markdown), html);
    QCOMPARE(ChatTranscriptView::userMarkdownToHtml(markdown), html);
}

// Rows give only what is expected inside a single paragraph; inlinePass adds the paragraph and the
// body. A row's markdown must therefore render as exactly one left to right paragraph.
void TestMarkdown::inlinePass_data()
{
    QTest::addColumn<QString>("markdown");
    QTest::addColumn<QString>("inner");
    QTest::newRow("bold, strike, italic") << "**b** ~~s~~ *i*" << "<b>b</b> <s>s</s> <i>i</i>";
    QTest::newRow("no underscore emphasis") << "_x_ __y__" << "_x_ __y__";
    QTest::newRow("unmatched markers stay") << "a * b ` c [d" << "a * b ` c [d";
    QTest::newRow("inline code") << "run `ls -la`" << "run " + codeSpan("ls -la");
    // A span closes at the next run of exactly its length; one space at
    // each end goes when both are there, so a span can start with a tick.
    QTest::newRow("two ticks hold one") << "`` `a` ``" << codeSpan("`a`");
    QTest::newRow("a longer run is not a close") << "`a``b`" << codeSpan("a``b");
    // The runs have three, one and two ticks. None has a partner of its own length, so all of them
    // stay as text.
    QTest::newRow("runs of other lengths stay text") << "```a`b ``c" << "```a`b ``c";
    // The run of two finds no second run of two and stays as text. Reading then goes on behind it,
    // so the pair of single ticks around "y" still forms a span.
    QTest::newRow("a lone run before a pair") << "``x `y`" << "``x " + codeSpan("y");
    // Code spans bind first: their text is literal, and a link may hold
    // one in its label but neither start nor end inside one.
    QTest::newRow("a link inside a code span is code") << "`[x](https://e.org)`" << codeSpan("[x](https://e.org)");
    QTest::newRow("a file link inside a code span is code") << "`[a](./a.cpp)`" << codeSpan("[a](./a.cpp)");
    // The span runs from the tick before "a" to the one after the parenthesis and swallows the
    // bracket that would end the label, so no link is left to be found.
    QTest::newRow("a code span begun in a label makes no link") << "[see `a](b)` c" << "[see " + codeSpan("a](b)") + " c";
    QTest::newRow("a code span holding a link's end makes no link") << "`a [x](b`c)" << codeSpan("a [x](b") + "c)";
    // Here the link is complete before its tick could pair with a later one. The tick stays raw in
    // the target, and the two ticks around "d" form their own span.
    QTest::newRow("a backtick in a link's target opens no span") << "[a](b`c) `d`" << mdLink("b`c", "a") + " " + codeSpan("d");
    QTest::newRow("a script link inside a code span is code") << "`[x](javascript:alert(1))`" << codeSpan("[x](javascript:alert(1))");
    QTest::newRow("a span in a label, backticks in the target raw") << "[`a`](`b`)" << mdLink("`b`", codeSpan("a"));
    // The word in the box is not marked even though "confidence" comes right after the span: text
    // in a span and text outside it are not read as one phrase.
    QTest::newRow("a confidence word in a span before the word confidence") << "`HIGH` confidence" << codeSpan("HIGH") + " confidence";
    QTest::newRow("a confidence word in a link's target") << "[x](https://h/high)" << mdLink("https://h/high", "x");
    QTest::newRow("a code span in a label hides its bracket")
        << "[a `]` b](https://e.org)" << mdLink("https://e.org", "a " + codeSpan("]") + " b");
    QTest::newRow("a label holding a code span") << "[see `a`](https://e.org)" << mdLink("https://e.org", "see " + codeSpan("a"));
    QTest::newRow("a confidence word in a code span is code") << "`HIGH confidence`" << codeSpan("HIGH confidence");
    QTest::newRow("link with angle target") << "[docs](<https://a.b/c>)" << mdLink("https://a.b/c", "docs");
    QTest::newRow("link label escaped") << "[a<b](https://x)" << mdLink("https://x", "a&lt;b");
    // Mends: emphasis leaves code spans and tags alone.
    QTest::newRow("pointers in code stay") << "`*p, *q`" << codeSpan("*p, *q");
    QTest::newRow("bold markers in code stay") << "`a**b**c` and **d**" << codeSpan("a**b**c") + " and <b>d</b>";
    // The two stars in the address would otherwise read as a pair around "b" and put a tag inside
    // the href.
    QTest::newRow("URL holding stars stays") << "[x](https://h/a*b*c)" << mdLink("https://h/a*b*c", "x");
    QTest::newRow("URL holding tildes stays") << "[x](https://h/~~a~~)" << mdLink("https://h/~~a~~", "x");
    QTest::newRow("bold around a link") << "**[x](https://h)**" << QStringLiteral("<b>") + mdLink("https://h", "x") + QStringLiteral("</b>");
    QTest::newRow("private-use character kept") << QString(QChar(0xE000)) + "**a**" << QString(QChar(0xE000)) + "<b>a</b>";
    // The badge takes the place of the bold tags and needs the exact upper-case word. The row
    // "lower-case fact stays bold" shows the other side.
    QTest::newRow("FACT badge")
        << "**FACT** x"
        << "<span style=\"display:inline-block;font-size:11px;font-weight:700;letter-spacing:0.04em;padding:1px 7px;"
           "margin-right:4px;background-color:#5dba96;color:#141413;\">FACT</span> x";
    QTest::newRow("GAP badge")
        << "**GAP**"
        << "<span style=\"display:inline-block;font-size:11px;font-weight:700;letter-spacing:0.04em;padding:1px 7px;"
           "margin-right:4px;background-color:#f0718d;color:#141413;\">GAP</span>";
    QTest::newRow("lower-case fact stays bold") << "**fact**" << "<b>fact</b>";
    // The word is marked when "confidence" follows, when it stands in parentheses, or when it ends
    // the text, and its own spelling is kept. "HIGHLY" is a longer word and "high road" has none
    // of these surroundings, so both stay plain.
    QTest::newRow("confidence word")
        << "HIGH confidence" << "<span style=\"font-size:11px;font-weight:600;color:#b5b4ae;\">HIGH</span> confidence";
    QTest::newRow("confidence in parentheses, any case")
        << "(medium)" << "(<span style=\"font-size:11px;font-weight:600;color:#b5b4ae;\">medium</span>)";
    QTest::newRow("confidence at the end") << "Low" << "<span style=\"font-size:11px;font-weight:600;color:#b5b4ae;\">Low</span>";
    QTest::newRow("longer word left alone") << "HIGHLY likely" << "HIGHLY likely";
    QTest::newRow("confidence word mid sentence left alone") << "high road" << "high road";
}

void TestMarkdown::inlinePass()
{
    QFETCH(QString, markdown);
    QFETCH(QString, inner);
    QCOMPARE(ChatTranscriptView::markdownToHtml(markdown), body(para(inner)));
}

// The sheet is compared by its start, its end and two rules between them. The colours are the ones
// the helpers above use in inline styles, so a palette change has to be made in both places.
void TestMarkdown::styleSheetNamesThePalette()
{
    const QString sheet = ChatTranscriptView::markdownStyleSheet();
    QVERIFY(sheet.startsWith(QLatin1String("body { color: #eceae4; background-color: transparent; margin: 0; }p {")));
    QVERIFY(sheet.contains(QLatin1String("a { color: #ff6a2b; text-decoration: none; }hr { color: #2e2d28; }")));
    QVERIFY(sheet.endsWith(QLatin1String("td { color: #eceae4; background-color: #1c1b18; padding: 4px 8px; }")));
    QVERIFY(sheet.contains(QLatin1String("th { color: #eceae4; background-color: #23221e;")));
}

// The first letter that has a direction decides, and later letters do not matter. Marks and digits
// are skipped, Persian digits included, and a text with no such letter is left to right.
void TestMarkdown::direction_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("rtl");
    QTest::newRow("empty") << QString() << false;
    QTest::newRow("Latin") << "Hello" << false;
    QTest::newRow("Persian") << "سلام" << true;
    QTest::newRow("Hebrew") << "שלום" << true;
    QTest::newRow("punctuation then Persian") << "«۱۲» سلام" << true;
    QTest::newRow("Latin before Persian") << "x سلام" << false;
    QTest::newRow("digits and punctuation only") << "12, 34." << false;
}

void TestMarkdown::direction()
{
    QFETCH(QString, text);
    QFETCH(bool, rtl);
    QCOMPARE(TextDirection::htmlBlockAttributes(text), rtl ? kRtl : kLtr);
}

// Input here is HTML that is already escaped, not markdown. The two lists must have the same
// length, because citations reads both with one index; an empty pair means that the text must come
// out unchanged.
void TestMarkdown::citations_data()
{
    QTest::addColumn<QString>("html");
    QTest::addColumn<QStringList>("paths");
    QTest::addColumn<QStringList>("lines");
    QTest::newRow("relative path") << "see src/main.cpp:42 now" << QStringList{"src/main.cpp"} << QStringList{"42"};
    QTest::newRow("drive letter and backslashes")
        << "at C:\\work\\a.cpp:7" << QStringList{"C:\\work\\a.cpp"} << QStringList{"7"};
    // Zero is no line to jump to, so the file is still linked but the link carries no line item.
    QTest::newRow("line zero has no line item") << "a.cpp:0" << QStringList{"a.cpp"} << QStringList{""};
    // This row and the two after it mark the limits of a citation: seven digits are too many, nine
    // letters are too long for an extension, and a letter straight after the digits spoils the
    // match.
    QTest::newRow("seven digits") << "a.cpp:1234567" << QStringList{} << QStringList{};
    QTest::newRow("extension of nine") << "a.abcdefghi:3" << QStringList{} << QStringList{};
    QTest::newRow("digits then a letter") << "a.cpp:42abc" << QStringList{} << QStringList{};
    QTest::newRow("comma and full stop left out")
        << "a.cpp:4, b.py:5." << QStringList{"a.cpp", "b.py"} << QStringList{"4", "5"};
    QTest::newRow("inside code stays linked")
        << "<code style=\"x\">lib/x.h:9</code>" << QStringList{"lib/x.h"} << QStringList{"9"};
    // The entity's own letters and semicolon stand right before the path and must not become part
    // of it.
    QTest::newRow("quoted by entities") << "&quot;a.cpp:3&quot;" << QStringList{"a.cpp"} << QStringList{"3"};
    // Mends: text only, never from inside a tag, a link, a word, a path or a URL.
    QTest::newRow("URL with a port") << "http://127.0.0.1:8080/x" << QStringList{} << QStringList{};
    QTest::newRow("URL holding a citation") << "https://h.io/src/a.cpp:42" << QStringList{} << QStringList{};
    QTest::newRow("href holding a citation")
        << "<a href=\"src/a.cpp:42\">open</a>" << QStringList{} << QStringList{};
    QTest::newRow("link label holding a citation")
        << "<a href=\"https://x\" style=\"c\">see a.cpp:3</a>" << QStringList{} << QStringList{};
    // The path follows a colon glued to another word, so the whole counts as one word and nothing
    // is linked.
    QTest::newRow("inside a word") << "foo:a.cpp:3" << QStringList{} << QStringList{};
    QTest::newRow("text after a link is linked")
        << "<a href=\"https://x\">x</a> and b.cpp:2" << QStringList{"b.cpp"} << QStringList{"2"};
    QTest::newRow("attribute holding a citation")
        << "<span title=\"a.cpp:4\">t</span>" << QStringList{} << QStringList{};
}

void TestMarkdown::citations()
{
    QFETCH(QString, html);
    QFETCH(QStringList, paths);
    QFETCH(QStringList, lines);
    const QString out = ChatTranscriptView::linkifyCitations(html);
    const QList<Cite> links = fileLinks(out);
    // A failed QCOMPARE leaves the slot, so the loop below cannot index past the end of the
    // expected paths.
    QCOMPARE(links.size(), paths.size());
    for (qsizetype i = 0; i < links.size(); ++i) {
        QCOMPARE(links.at(i).path, paths.at(i));
        QCOMPARE(links.at(i).line, lines.at(i));
    }
    // With nothing to link, the result must equal the input exactly, tags and entities included.
    if (paths.isEmpty())
        QCOMPARE(out, html);
    // The visible text stays the same.
    QString visible = out;
    // Tags are stripped from both sides, since some inputs hold tags of their own. What remains
    // must be equal, so linking may add anchors but not change a character of the text.
    visible.remove(QRegularExpression(QStringLiteral("<[^>]*>")));
    QString before = html;
    before.remove(QRegularExpression(QStringLiteral("<[^>]*>")));
    QCOMPARE(visible, before);
}

void TestMarkdown::citationGolden()
{
    // Pins the exact HTML, which the table above does not: the full stop stays outside the link,
    // and the ampersand between path and line is escaped because it stands in an attribute.
    QCOMPARE(ChatTranscriptView::linkifyCitations(QStringLiteral("see src/main.cpp:42.")),
             QStringLiteral("see <a href=\"vorlex://file?path=src/main.cpp&amp;line=42\">src/main.cpp:42</a>."));
    // The link goes inside the code box, between the isolate characters, so the citation in code
    // can be clicked and the box keeps its style.
    QCOMPARE(ChatTranscriptView::markdownToHtml(QStringLiteral("Fix `a.cpp:3` now")),
             body(para("Fix " + codeSpan("<a href=\"vorlex://file?path=a.cpp&amp;line=3\">a.cpp:3</a>") + " now")));
    // A markdown link to a citation is not linked twice.
    QCOMPARE(ChatTranscriptView::markdownToHtml(QStringLiteral("[a.cpp:3](./a.cpp)")),
             body(para(mdLink("vorlex://file?path=./a.cpp", "a.cpp:3"))));
    // Digits after a colon are not enough: a host with a port looks much like a file with a line
    // and must stay plain text.
    QCOMPARE(ChatTranscriptView::markdownToHtml(QStringLiteral("Open http://127.0.0.1:8080 please")),
             body(para("Open http://127.0.0.1:8080 please")));
}

// The first column is the target as written in a markdown link, the second the href it must
// become. Schemes that pass through are kept letter for letter, while targets that clearly name a
// file turn into a file link with the path in its query.
void TestMarkdown::hrefRules_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("href");
    QTest::newRow("https unchanged") << "https://a.b/c?d=e" << "https://a.b/c?d=e";
    QTest::newRow("http unchanged") << "http://a" << "http://a";
    QTest::newRow("own scheme unchanged") << "vorlex://file?path=x" << "vorlex://file?path=x";
    QTest::newRow("mail unchanged") << "mailto:a@b.c" << "mailto:a@b.c";
    QTest::newRow("file URL becomes a file link") << "file:///tmp/a.txt" << "vorlex://file?path=/tmp/a.txt";
    QTest::newRow("file URL without a path kept") << "file:" << "file:";
    // The drive letter and its colon have the form of a scheme, yet the target must be taken as a
    // path.
    QTest::newRow("Windows absolute") << "C:/w/a.cpp" << "vorlex://file?path=C:/w/a.cpp";
    QTest::newRow("dot slash") << "./a.cpp" << "vorlex://file?path=./a.cpp";
    QTest::newRow("dot dot slash") << "../a.cpp" << "vorlex://file?path=../a.cpp";
    QTest::newRow("project folder") << ".vorlex/plan.md" << "vorlex://file?path=.vorlex/plan.md";
    QTest::newRow("absolute") << "/etc/hosts" << "vorlex://file?path=/etc/hosts";
    // This ending is enough by itself. The next row has the same kind of relative path without it
    // and is left as written.
    QTest::newRow("canvas anywhere") << "ui/x.canvas.tsx" << "vorlex://file?path=ui/x.canvas.tsx";
    QTest::newRow("bare relative path kept") << "src/a.cpp" << "src/a.cpp";
    QTest::newRow("anchor kept") << "#part" << "#part";
    QTest::newRow("other scheme kept") << "ftp://h/x" << "ftp://h/x";
    QTest::newRow("upper-case scheme kept as is") << "HTTPS://a" << "HTTPS://a";
}

void TestMarkdown::hrefRules()
{
    QFETCH(QString, target);
    QFETCH(QString, href);
    // Tests the rule by itself first, then through a whole rendering. In the HTML the href is
    // escaped, so the expected value passes through escapeHtml as well.
    QCOMPARE(TranscriptMarkdown::hrefForTarget(target), href);
    QCOMPARE(ChatTranscriptView::markdownToHtml("[l](" + target + ")"),
             body(para(mdLink(ChatTranscriptView::escapeHtml(href), "l"))));
}

void TestMarkdown::fileHrefReadsBack_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("line");
    QTest::newRow("plain") << "src/main.cpp" << 42;
    QTest::newRow("no line") << "src/main.cpp" << 0;
    QTest::newRow("negative line") << "a.cpp" << -3;
    // These characters separate or encode parts of a URL. If even one were written raw, the path
    // would be cut short, split into further items or read back as something else.
    QTest::newRow("query delimiters") << "a&b=c#d+e%20f;g h.cpp" << 7;
    QTest::newRow("Windows path") << "C:\\Users\\me\\x.cpp" << 1;
    QTest::newRow("Persian name") << "پوشه/فایل.md" << 2;
    QTest::newRow("option-like") << "--help" << 9;
}

void TestMarkdown::fileHrefReadsBack()
{
    QFETCH(QString, path);
    QFETCH(int, line);
    // Reading the link back through QUrl checks what a receiver gets, and not only how the text
    // looks.
    const QUrl url(ChatTranscriptView::fileHref(path, line));
    QCOMPARE(url.scheme(), QStringLiteral("vorlex"));
    QCOMPARE(url.host(), QStringLiteral("file"));
    // The word "file" is the host and the real path travels in the query, so the URL's own path
    // has to be empty.
    QCOMPARE(url.path(), QString());
    const QUrlQuery query(url);
    QCOMPARE(query.queryItemValue(QStringLiteral("path"), QUrl::FullyDecoded), path);
    // The line item is present only for a positive line; zero and negative numbers leave it out
    // altogether.
    QCOMPARE(query.hasQueryItem(QStringLiteral("line")), line > 0);
    if (line > 0)
        QCOMPARE(query.queryItemValue(QStringLiteral("line")).toInt(), line);
    // Only the rows with this path also pin the exact text. Their lines are 42 and 0, which is why
    // the expected string can hold 42 as written. The ampersand is raw here, since escaping for
    // HTML happens later.
    if (path == QLatin1String("src/main.cpp"))
        QCOMPARE(ChatTranscriptView::fileHref(path, line),
                 line > 0 ? QStringLiteral("vorlex://file?path=src/main.cpp&line=42")
                          : QStringLiteral("vorlex://file?path=src/main.cpp"));
}

// The blocks' inputs, and answers as agents write them; each row is filled
// twice, into an empty document and over another text of the same shape.
void TestMarkdown::shapesFillAsParsed_data()
{
    // Must come first, because it also adds the two columns that the rows below fill. The second
    // column goes unused in shapesFillAsParsed, so the helper passes an empty string for it.
    blocks_data();
    const auto row = [](const char *name, const QString &markdown) { QTest::newRow(name) << markdown << QString(); };
    // The four texts have the same build and differ in their words and numbers. The values cover
    // one and two digits; for 12 the line number is 10 + 12 % 80 = 22.
    for (int i : {0, 3, 4, 12}) {
        row(qPrintable(QStringLiteral("streamed answer part %1").arg(i)),
            QStringLiteral("## Part %1\n\nThe change in `src/module%1.cpp:%2` moves the **check** before the loop, so the "
                           "reader never sees a half-written entry; the test *module%1_test* covers it.\n\n- keep the lock "
                           "while the entry is written\n- release it before the callback\n\n| file | lines |\n|---|---|\n"
                           "| a%1.cpp | 12 |\n| b%1.cpp | 40 |\n")
                .arg(i)
                .arg(10 + i % 80));
    }
    row("links, citations and marks",
        QStringLiteral("See [the docs](https://example.org/a?b=1&c=2) and ui/x.cpp:12, ~~old~~ *new* **bold** `a < b`."));
    row("blanks around marks", QStringLiteral("a  **b**  c ** d ** `  e  ` [ f ](g)"));
    row("link with a blank label and a link in code", QStringLiteral("[ ](x.md) `[a](b)` <https://x.org>"));
    row("analysis badges and confidence",
        QStringLiteral("**Fact** the cache holds.\n\n**Inference** it is warm. Confidence: high\n\n**Gap** none"));
    row("quote, rule, ordered list and heading levels",
        QStringLiteral("# One\n### Three\n> quoted *x*\n\n---\n\n1. first\n2) second"));
    row("right to left text with code", QStringLiteral("سلام `دنیا` **پررنگ**\n\n| الف | ب |\n|---|---|\n| ۱ | ۲ |"));
    row("non-breaking space", QStringLiteral("a\u00a0b **c\u00a0** d"));
    row("tab inside a line", QStringLiteral("a\tb **c**"));
    row("private use characters", QStringLiteral("a \uE100 b \uF8FF c \uE000"));
    row("indented code after prose", QStringLiteral("text\n\n    code  here\n\nafter"));
    row("rule then text", QStringLiteral("---\n\ntext *after*"));
    row("text then rule", QStringLiteral("text\n\n***"));
    row("long cut marker", QStringLiteral("[… 4000 characters cut]\n\nrest"));
    // Model output is outside input: no text may change what another shows.
    row("frame marks inside a link label", QStringLiteral("[a\uFDD0b\uFDD1c](u) and **d\uFDD0e** f"));
    row("link targets and labels that read as the marks",
        QStringLiteral("[#vorlex-href-1](#vorlex-href-0) [x](#vorlex-href-9) #vorlex-href-0 [y](u)"));
    // These characters lie in the range that shapesFillAsParsed counts as placeholders, from
    // U+E100 to U+F8FF. The next row takes the ones just below it, which get no such exemption and
    // have to be filled.
    row("link label holding a placeholder", QStringLiteral("[a\uE101](u) [b](\uE100)"));
    row("private use just below the placeholders", QStringLiteral("\uE000 \uE0FF **\uE0FF** [\uE000](\uE0FF)"));
    row("tags and entities as text",
        QStringLiteral("<b>x</b> &amp; &nbsp; &#65; &lt; <a href=\"q\">y</a> <pre>z</pre> <!-- c --> <img src=x>"));
    row("code inside a link label and target", QStringLiteral("[a`b](x`y) [`c`](d) `[e](f)`"));
    row("confidence word inside a link target", QStringLiteral("[t](http://h/high/x) high/ and MEDIUM, [low](low)"));
    row("zero width and bidi controls",
        QStringLiteral("a\u200Bb \u202Eevil\u202C \u2066x\u2069 \u200F\u061C **\u202Bz\u202C** \u2067y"));
    row("surrogate pairs and combining marks",
        QStringLiteral("\U0001F600 e\u0301 **\U0001F600**\u0301 \U0001F468\u200D\U0001F469 `\U0001F600` [\U0001F600](u)"));
    // Lone halves of a surrogate pair cannot be written as escapes in a literal, so they are added
    // as single QChar values.
    row("lone surrogates", QStringLiteral("a") + QChar(0xD800) + QStringLiteral(" **b** ") + QChar(0xDC00) + QStringLiteral("c"));
    row("soft hyphen, byte order mark and word joiner", QStringLiteral("a\u00ADb \uFEFFc \u2060d **e\uFEFF**"));
    row("a citation inside a link label", QStringLiteral("[see x.cpp:12](y.md) x.cpp:12 [z](a.cpp:3)"));
    row("directions per block", QStringLiteral("سلام **x**\n\nhello `y`\n\n- سلام\n- hi\n\n> سلام\n\n# hello"));
    QString many;
    // Each turn adds a bold word and a blank after it, so 3000 turns make 6000 texts.
    for (int i = 0; i < 3000; ++i)
        many += QStringLiteral("**w%1** ").arg(i);
    row("six thousand texts", many);
    // The first 2000 characters again hold 10 words of seven characters, 90 of eight and 134 of
    // nine, with four characters left. That adds some 468 texts to the 6000, more than the 6144
    // characters from U+E100 to U+F8FF.
    row("more texts than placeholders", many + many.left(2000));
}

// A plain setHtml gives the reference document, and documents filled from the remembered shape
// must equal it in HTML, raw text and formats. The ProseShapes object keeps what it learned
// between calls, so the order of the fill calls below is part of the test.
void TestMarkdown::shapesFillAsParsed()
{
    QFETCH(QString, markdown);
    const QString html = ChatTranscriptView::proseHtml(markdown);
    QFont font = QApplication::font();
    font.setPixelSize(15);
    // Font and style sheet must be set before any HTML goes in, because the sheet is applied while
    // HTML is read and does not restyle text already there.
    const auto setUp = [&](QTextDocument &doc) {
        doc.setDefaultFont(font);
        doc.setDefaultStyleSheet(ChatTranscriptView::markdownStyleSheet());
        doc.setDocumentMargin(0);
    };
    QTextDocument parsed;
    setUp(parsed);
    parsed.setHtml(html);
    ProseShapes shapes;
    QTextDocument fresh;
    setUp(fresh);
    // A shape seen for the first time is left to a parse of the text.
    QVERIFY(!shapes.fill(&fresh, html));
    QVERIFY(fresh.isEmpty());
    // The same HTML for the second time: the shape is known now, so this call either fills the
    // document or declines for good reason. The result is kept because both outcomes are checked
    // below.
    const bool filled = shapes.fill(&fresh, html);
    QTextDocument reused;
    setUp(reused);
    // Gives the document a heading, a list and a table first, so that anything the fill fails to
    // clear away shows up in the comparisons.
    reused.setHtml(ChatTranscriptView::proseHtml(QStringLiteral("# other\n\n- text\n\n| a |\n|---|\n| b |")));
    // Whether a text can be filled depends on the text and not on what the document held before.
    QCOMPARE(shapes.fill(&reused, html), filled);
    if (!filled) {
        // Only text whose blanks a parse keeps or reads otherwise is parsed.
        const bool placeholder = std::any_of(markdown.cbegin(), markdown.cend(), [](QChar c) {
            return (c.unicode() >= 0xe100 && c.unicode() <= 0xf8ff) || c.unicode() == 0xfdd0 || c.unicode() == 0xfdd1;
        });
        // The reasons for declining that the test accepts: preformatted code, a tab, a
        // non-breaking space, a character from the placeholder or frame mark ranges, or more than
        // 12000 tags. Any other text that is not filled fails, with the start of its HTML as the
        // message.
        QVERIFY2(html.contains(QLatin1String("<pre")) || markdown.contains(QLatin1Char('\t'))
                     || markdown.contains(QChar(0xa0)) || placeholder || html.count(QLatin1Char('<')) > 12000,
                 qPrintable(html.left(2000)));
        // Declining must leave the document as it was, so that the caller can still parse the text
        // into it.
        QVERIFY(fresh.isEmpty());
        return;
    }
    QCOMPARE(fresh.toHtml(), parsed.toHtml());
    QCOMPARE(reused.toHtml(), parsed.toHtml());
    // Raw text keeps characters that plain text converts, such as non-breaking spaces and
    // paragraph separators.
    QCOMPARE(fresh.toRawText(), parsed.toRawText());
    // Filling replaces the content without marking the document as edited by the user.
    QCOMPARE(reused.isModified(), false);
    QCOMPARE(formatsDiffer(fresh, parsed), QString());
    QCOMPARE(formatsDiffer(reused, parsed), QString());
    // A font and a sheet changed between the shape's parse and a fill, and
    // back again.
    QFont smaller = font;
    smaller.setPixelSize(13);
    // Uses the same HTML with a smaller font and a sheet that adds rules for links and paragraphs.
    // Results learned under the first settings would give wrong colours, margins and sizes here.
    QTextDocument changed;
    changed.setDefaultFont(smaller);
    changed.setDefaultStyleSheet(ChatTranscriptView::markdownStyleSheet() + QStringLiteral("a { color: #123456; } p { margin-top: 9px; }"));
    QTextDocument changedParsed;
    changedParsed.setDefaultFont(smaller);
    changedParsed.setDefaultStyleSheet(changed.defaultStyleSheet());
    changedParsed.setHtml(html);
    // The HTML is known but the settings are new, so the first call declines again and the second
    // one fills.
    QVERIFY(!shapes.fill(&changed, html));
    QVERIFY(shapes.fill(&changed, html));
    QCOMPARE(changed.toHtml(), changedParsed.toHtml());
    QCOMPARE(formatsDiffer(changed, changedParsed), QString());
    // Going back to the first settings is once more a miss followed by a fill: what was learned
    // for them did not outlast the change.
    QVERIFY(!shapes.fill(&fresh, html));
    QVERIFY(shapes.fill(&fresh, html));
    QCOMPARE(fresh.toHtml(), parsed.toHtml());
    QCOMPARE(formatsDiffer(fresh, parsed), QString());
}

// Texts made of the bits that decide how a paragraph renders: where the
// words come in place, put at the document's end as the open end puts them,
// they leave the document that rendering the whole text makes.
void TestMarkdown::wordsInPlaceMakeTheWholeRenderingsDocument()
{
    // Pieces are drawn with equal chance, so an entry listed twice, like the single line break,
    // comes up twice as often. Many are halves of a mark, so that marks can form across the border
    // between the open and the added text.
    const QStringList bits = {
        QStringLiteral("word"), QStringLiteral("alpha"), QStringLiteral(" "), QStringLiteral("  "), QStringLiteral("\n"),
        QStringLiteral("\n"), QStringLiteral("\n\n"), QStringLiteral("-"), QStringLiteral("--"), QStringLiteral("- "),
        QStringLiteral("1."), QStringLiteral("1. "), QStringLiteral("2)"), QStringLiteral("# "), QStringLiteral("#"),
        QStringLiteral("> "), QStringLiteral("|"), QStringLiteral("**"), QStringLiteral("*"), QStringLiteral("_"),
        QStringLiteral("___"), QStringLiteral("("), QStringLiteral(")"), QStringLiteral("]("), QStringLiteral("["),
        QStringLiteral("]"), QStringLiteral("high"), QStringLiteral("LOW"), QStringLiteral("confidence"), QStringLiteral(","),
        QStringLiteral("."), QStringLiteral("\u0633\u0644\u0627\u0645"), QStringLiteral("123"), QStringLiteral("    "),
        QStringLiteral("\t"), QStringLiteral("|---|"), QStringLiteral("`"), QStringLiteral("~~"), QStringLiteral("'"),
        QStringLiteral("\""), QStringLiteral("e\u0301"), QStringLiteral("\u00a0"), QStringLiteral("\u3000"),
        QStringLiteral("\u2002"), QStringLiteral("FACT"), QStringLiteral("/"), QStringLiteral("\r"), QStringLiteral("x"),
        QStringLiteral("low)"), QStringLiteral("=")};
    // The fixed seed makes each run draw the same texts, so a failure can be repeated.
    QRandomGenerator random(12345);
    const auto pick = [&](int most) {
        QString text;
        // The count is drawn once, before the first turn, and lies between 1 and the given limit:
        // up to 8 pieces for the open text and up to 6 for the added one.
        for (int i = 0, n = 1 + random.bounded(most); i < n; ++i)
            text += bits.at(random.bounded(int(bits.size())));
        return text;
    };
    int inPlace = 0;
    for (int n = 0; n < 100000; ++n) {
        const QString open = pick(8);
        const QString added = pick(6);
        // A fence line never reaches the prose.
        if ((open + added).contains(QLatin1String("~~~")))
            continue;
        // A null result means that the words cannot simply be added and the text needs a full
        // rendering. An empty result that is not null is a valid answer, so the test below asks
        // for null and not for empty.
        const QString words = TranscriptMarkdown::plainContinuation(open, added);
        if (words.isNull())
            continue;
        // Counted so that the check after the loop can tell whether enough texts took the
        // shortcut; otherwise the loop could pass without comparing anything.
        ++inPlace;
        QTextDocument shown;
        shown.setHtml(ChatTranscriptView::proseHtml(open));
        QTextCursor cursor(&shown);
        cursor.movePosition(QTextCursor::End);
        // Inserted text takes on the character format at the cursor. A continuation wrongly
        // allowed behind bold or linked text would therefore come out in that format, and the
        // comparison of the documents would show it.
        cursor.insertText(words);
        QTextDocument whole;
        whole.setHtml(ChatTranscriptView::proseHtml(open + added));
        // The texts are percent-encoded in the message, apart from blanks, because line breaks,
        // tabs and unusual spaces could not be told apart there.
        QVERIFY2(shown.toHtml() == whole.toHtml(),
                 qPrintable(QStringLiteral("open \"%1\" added \"%2\": \"%3\" shown, \"%4\" whole")
                                .arg(QString::fromLatin1(open.toUtf8().toPercentEncoding(" ")),
                                     QString::fromLatin1(added.toUtf8().toPercentEncoding(" ")), shown.toPlainText(),
                                     whole.toPlainText())));
    }
    // The table makes both kinds of text.
    QVERIFY2(inPlace > 1000, qPrintable(QString::number(inPlace)));
}

VORLEX_TEST_GUI_MAIN(TestMarkdown)
void TestMarkdown::plainLinesJoinTheParagraph_data()
{
    // The last column holds the exact words to be added. Where the third column is false it is not
    // read, and the rows give a null string.
    QTest::addColumn<QString>("open");
    QTest::addColumn<QString>("added");
    QTest::addColumn<bool>("inPlace");
    QTest::addColumn<QString>("words");
    QTest::newRow("a plain line after a paragraph's line") << "alpha beta" << "\ngamma delta" << true << " gamma delta";
    // The added text starts in the middle of a word, so no blank is put before "ta"; the line
    // breaks after it become single blanks.
    QTest::newRow("the rest of the line, then two lines") << "alpha be" << "ta\ngamma\ndelta" << true << "ta gamma delta";
    // The blank at the end of the open text is not shown yet, so it comes back in front of "beta".
    // The blank and the break after "beta" count as one.
    QTest::newRow("blanks at a line's end are one") << "alpha " << "beta \ngamma" << true << " beta gamma";
    // There is nothing to show yet, but the break can be taken in place: the result is empty and
    // not null.
    QTest::newRow("a line break alone") << "alpha" << "\n" << true << "";
    // The plain line has already closed the list and begun a paragraph, so further words join that
    // paragraph.
    QTest::newRow("lines after a lazy line ending a list") << "- item\nlazy" << "\nmore words" << true << " more words";
    // A heading takes up one line, so words on the next line begin a new block and cannot be added
    // to the shown one.
    QTest::newRow("a line after a heading") << "# Title" << "\nwords" << false << QString();
    QTest::newRow("a line after a list item") << "- item" << "\nwords" << false << QString();
    QTest::newRow("a rule of dashes") << "words" << "\n---" << false << QString();
    QTest::newRow("a rule of underscores") << "words" << "\n___" << false << QString();
    QTest::newRow("a bullet") << "words" << "\n- item" << false << QString();
    QTest::newRow("a numbered item") << "words" << "\n2) item" << false << QString();
    QTest::newRow("indented code") << "words" << "\n    code" << false << QString();
    QTest::newRow("a blank line, then words") << "words" << "\n\nmore" << false << QString();
    QTest::newRow("a mark on the next line") << "words" << "\n**b**" << false << QString();
    QTest::newRow("a confidence word on the next line") << "words" << "\nhigh" << false << QString();
    QTest::newRow("two blanks inside the next line") << "words" << "\nsome  words" << false << QString();
    // The new line closes the link's target, which changes how the words already shown must look.
    QTest::newRow("a link's target open above") << "see [it](a b" << "\nc) d" << false << QString();
}

// Words that join the open paragraph in place render as the whole text does.
void TestMarkdown::plainLinesJoinTheParagraph()
{
    QFETCH(QString, open);
    QFETCH(QString, added);
    QFETCH(bool, inPlace);
    QFETCH(QString, words);
    const QString got = TranscriptMarkdown::plainContinuation(open, added);
    // Tests for null, since an empty result also counts as in place.
    QCOMPARE(!got.isNull(), inPlace);
    if (!inPlace)
        return;
    QCOMPARE(got, words);
    // The open text as rendered ends at its last word.
    QString shown = open;
    // Blanks at the end of the open text are not rendered, so they are cut here before the words
    // go on. For "alpha " and " beta gamma" this gives "alpha beta gamma", which renders like the
    // two lines it came from.
    while (!shown.isEmpty() && shown.back().isSpace())
        shown.chop(1);
    QCOMPARE(ChatTranscriptView::proseHtml(shown + got), ChatTranscriptView::proseHtml(open + added));
}

namespace {

// The commit line of a walk of all of `open`: the last fresh line after the
// first that starts a flat block, and its character offset.
std::pair<qsizetype, qsizetype> wholeCommitLine(const QString &open)
{
    const QStringList lines = open.split(QLatin1Char('\n'));
    // Takes the fresh lines from the renderer itself but finds the cut with a plain search, so
    // that it can serve as the reference for the scan that resumes from stored state.
    const QList<qsizetype> fresh = TranscriptMarkdown::freshLines(lines);
    qsizetype cut = 0;
    for (auto it = fresh.crbegin(); it != fresh.crend(); ++it) {
        if (*it > 0 && TranscriptMarkdown::startsFlatBlock(lines.at(*it))) {
            cut = *it;
            break;
        }
    }
    qsizetype at = 0;
    for (qsizetype i = 0; i < cut; ++i)
        at += lines.at(i).size() + 1;
    return {cut, at};
}

} // namespace

void TestMarkdown::commitLineGoesOnAsTheWholeWalk_data()
{
    // A row gives the lines to draw from, the largest number of characters added at a time, the
    // chance in percent that a possible commit is taken, and the seed. The seeds carry a u suffix
    // because the column's type is unsigned and Qt Test insists on the exact type.
    QTest::addColumn<QStringList>("pool");
    QTest::addColumn<int>("longestCut");
    QTest::addColumn<int>("commitPercent");
    QTest::addColumn<quint32>("seed");
    const QStringList prose{QStringLiteral("Some words here"), QStringLiteral("more **bold** text"),
                            QStringLiteral("lazy continued words"), QStringLiteral("# Title"),
                            QStringLiteral("## Sub"), QStringLiteral("### Small"), QStringLiteral("#nospace"),
                            QStringLiteral("==="), QStringLiteral("---"), QStringLiteral("***"), QStringLiteral("___"),
                            QString(), QString(), QStringLiteral("   "), QStringLiteral("سلام دنیا، متن فارسی"),
                            QStringLiteral("# عنوان")};
    const QStringList lists{QStringLiteral("- item"), QStringLiteral("* star item"), QStringLiteral("+ plus"),
                            QStringLiteral("  - nested"), QStringLiteral("    - deeper"), QStringLiteral("1. one"),
                            QStringLiteral("2) two"), QStringLiteral("10. ten"), QStringLiteral("  1. nested one"),
                            QStringLiteral("- مورد فارسی"), QStringLiteral("-no space"), QStringLiteral("2024")};
    const QStringList quotes{QStringLiteral("> quoted"), QStringLiteral(">close"), QStringLiteral("> > nested"),
                             QStringLiteral("> نقل قول"), QStringLiteral(">")};
    const QStringList tables{QStringLiteral("| a | b |"), QStringLiteral("|---|---|"), QStringLiteral("| :-- | --: |"),
                             QStringLiteral("a | b"), QStringLiteral("|-|"), QStringLiteral("| x |"),
                             QStringLiteral("| ستون | دو |")};
    const QStringList blocks{QStringLiteral("```"), QStringLiteral("```cpp"), QStringLiteral("~~~"),
                             QStringLiteral("````"), QStringLiteral("    indented code"), QStringLiteral("\tcode tab")};
    const QStringList all = prose + lists + quotes + tables + blocks;
    // The test puts a line feed after each line, so a carriage return at the end of the line makes
    // it CRLF. The row that uses these lines mixes them with plain ones.
    QStringList crlf;
    for (const QString &line : all)
        crlf << line + QLatin1Char('\r');
    QTest::newRow("every kind of line, cuts of 1 to 30 characters") << all << 30 << 50 << 1917u;
    QTest::newRow("every kind of line, a character at a time") << all << 1 << 30 << 1917u;
    // With a chance of zero no lines are dropped, so the scan has to carry its state across the
    // whole answer. This is the one row for which the final check accepts no commits.
    QTest::newRow("every kind of line, long cuts, nothing taken") << all << 200 << 0 << 1917u;
    QTest::newRow("every kind of line, each commit taken") << all << 12 << 100 << 1917u;
    QTest::newRow("lists, quotes and prose") << (prose + lists + quotes) << 20 << 50 << 1917u;
    // The tables are listed twice to be drawn more often, which makes a row followed by a
    // separator likelier. The next row does the same for fences and code.
    QTest::newRow("tables and prose") << (prose + tables + tables) << 9 << 50 << 1917u;
    QTest::newRow("fences, indented code and prose") << (prose + blocks + blocks) << 9 << 50 << 1917u;
    QTest::newRow("lines ending in CRLF") << (crlf + all) << 15 << 50 << 1917u;
    // Lines that sit on the edge of two kinds, or whose kind the next line
    // decides: a row then a rule reads as a table, a quote or item holding
    // a row, fences and items indented as code, tabs, lone CRs, line and
    // paragraph separators and surrogate pairs; and two very long lines.
    const QStringList edges{QStringLiteral("| h | i |"), QStringLiteral("---"), QStringLiteral("|"), QStringLiteral("||"),
                            QStringLiteral("| a"), QStringLiteral("  | indented | row |"), QStringLiteral("\t| tab | row |"),
                            QStringLiteral(" --- | --- "), QStringLiteral("|:-:|"), QStringLiteral("- - -"),
                            QStringLiteral("-"), QStringLiteral("1."), QStringLiteral("1. "), QStringLiteral("-\titem"),
                            QStringLiteral("\t- tab item"), QStringLiteral("    ```"), QStringLiteral("    - code item"),
                            QStringLiteral("    > code quote"), QStringLiteral("\t\t"), QStringLiteral("\t"),
                            QStringLiteral("> | q | r |"), QStringLiteral("> ```"), QStringLiteral("- ```"),
                            QStringLiteral("  ```  "), QStringLiteral("~~~~"), QStringLiteral("```~~~"),
                            QStringLiteral("words\rmore"), QStringLiteral("\r"), QStringLiteral("\u2028"),
                            QStringLiteral("a\u2029b"), QStringLiteral("\u2029"), QStringLiteral("\u00a0"),
                            QStringLiteral("\U0001F600 smile \U0001F44D\U0001F3FD"), QStringLiteral("# \U0001F600"),
                            QStringLiteral("| \U0001F600 | \U0001F44D |"), QStringLiteral("> \U0001F600"),
                            QStringLiteral("<div>html-ish</div>"), QStringLiteral("<br>"), QStringLiteral("#"),
                            QStringLiteral("####  deep"), QStringLiteral(">>"), QStringLiteral("  > spaced quote"),
                            QStringLiteral("   - three space item"), QString(), QString()};
    // The first line has 400 times 11 = 4400 characters, the second 200 times 7 plus a pipe =
    // 1401. Even with cuts of up to 300 characters each arrives in several pieces.
    const QStringList longLines{QString(QStringLiteral("long words ")).repeated(400),
                                QString(QStringLiteral("| cell ")).repeated(200) + QLatin1Char('|')};
    QTest::newRow("edge lines, cuts of 1 to 9 characters") << edges << 9 << 50 << 77u;
    QTest::newRow("edge lines, a character at a time, each commit taken") << edges << 1 << 100 << 5u;
    QTest::newRow("edge lines with tables and prose, cuts of 1 to 40") << (edges + tables + prose + longLines) << 40 << 60 << 31337u;
    QTest::newRow("edge lines with every kind, long cuts") << (edges + all + longLines) << 300 << 70 << 2027u;
    QTest::newRow("edge lines with fences and code, cuts of 1 to 5") << (edges + blocks + blocks) << 5 << 50 << 4242u;
    // Few kinds, so a row is often followed by a line that makes it a
    // table's header, or by one that grows into a row or a rule.
    const QStringList ahead{QStringLiteral("| a | b |"), QStringLiteral("|"), QStringLiteral("---"), QStringLiteral("|-|"),
                            QStringLiteral("words"), QString(), QStringLiteral("    code"), QStringLiteral("- x"), QStringLiteral("> q"),
                            QStringLiteral("```"), QStringLiteral("# h"), QStringLiteral("\t|x|y|"), QStringLiteral("a|b")};
    QTest::newRow("rows and what follows them, a character at a time") << ahead << 1 << 80 << 12u;
    QTest::newRow("rows and what follows them, cuts of 1 to 3") << ahead << 3 << 50 << 11u;
    QTest::newRow("rows and what follows them, cuts of 1 to 25") << ahead << 25 << 30 << 13u;
    QTest::newRow("every kind of line, another seed") << all << 17 << 40 << 99991u;
}

// Walking on from the last paint's state gives the whole walk's commit line
// at every cut, also after the lines before a commit line are taken.
void TestMarkdown::commitLineGoesOnAsTheWholeWalk()
{
    QFETCH(QStringList, pool);
    QFETCH(int, longestCut);
    QFETCH(int, commitPercent);
    QFETCH(quint32, seed);
    // One generator drives the lines, the cuts and the commits, so adding a draw anywhere changes
    // all the texts that follow for a given seed.
    QRandomGenerator random(seed);
    int commits = 0;
    for (int answer = 0; answer < 60; ++answer) {
        QString text;
        const int count = random.bounded(1, 80);
        for (int i = 0; i < count; ++i) {
            // Runs of one line make the long open blocks.
            const QString &line = pool.at(random.bounded(pool.size()));
            // About one line in four is repeated, 2 to 11 times in a row; the others appear once.
            const int repeat = random.bounded(4) == 0 ? random.bounded(2, 12) : 1;
            for (int r = 0; r < repeat; ++r)
                text += line + QLatin1Char('\n');
        }
        // About half of the answers end without a line break, so the last line is also seen as
        // unfinished at the end.
        if (random.bounded(2))
            text.chop(1);
        // The state lives for one answer and is handed to each commitLine call. It describes the
        // text from the committed position on, so both have to move together.
        TranscriptMarkdown::CommitScan scan;
        qsizetype committed = 0;
        qsizetype shown = 0;
        while (shown < text.size()) {
            // The text grows by 1 to longestCut characters, capped at its end. Cuts are counted in
            // UTF-16 units, so they may fall inside a surrogate pair, a marker or a CRLF.
            shown = qMin(text.size(), shown + random.bounded(1, longestCut + 1));
            const QString open = text.mid(committed, shown - committed);
            qsizetype offset = -1;
            const qsizetype cut = TranscriptMarkdown::commitLine(open, scan, &offset);
            const auto whole = wholeCommitLine(open);
            // The offset is compared only when there is a cut. Without one the reference gives 0,
            // while the variable may still hold the -1 set before the call.
            if (cut != whole.first || (cut > 0 && offset != whole.second)) {
                QFAIL(qPrintable(QStringLiteral("answer %1, %2 characters shown, %3 taken: line %4 at %5, whole walk "
                                                "line %6 at %7\n%8")
                                     .arg(answer)
                                     .arg(shown)
                                     .arg(committed)
                                     .arg(cut)
                                     .arg(offset)
                                     .arg(whole.first)
                                     .arg(whole.second)
                                     .arg(open)));
            }
            // A commit is taken only if the text before it is more than blanks, and then by
            // chance, so the scan is also tested with possible commits left standing.
            if (cut > 0 && !QStringView(open).first(offset).trimmed().isEmpty()
                && int(random.bounded(100)) < commitPercent) {
                // The position and the scan move on by the same offset. If only one of them moved,
                // the scan's line numbers would no longer fit the text passed next time.
                committed += offset;
                TranscriptMarkdown::dropLines(scan, cut, offset);
                ++commits;
                // Asked again in the same paint, before the text grows.
                const QString rest = text.mid(committed, shown - committed);
                qsizetype again = -1;
                const qsizetype second = TranscriptMarkdown::commitLine(rest, scan, &again);
                const auto wholeRest = wholeCommitLine(rest);
                QVERIFY2(second == wholeRest.first && (second == 0 || again == wholeRest.second),
                         qPrintable(QStringLiteral("answer %1 after a commit at %2: line %3 at %4, whole walk line %5 at %6")
                                        .arg(answer)
                                        .arg(committed)
                                        .arg(second)
                                        .arg(again)
                                        .arg(wholeRest.first)
                                        .arg(wholeRest.second)));
                // A second commit in the same step is taken whatever the chance says, and it is
                // not counted. It tests dropping lines twice before any text is added.
                if (second > 0 && !QStringView(rest).first(again).trimmed().isEmpty()) {
                    committed += again;
                    TranscriptMarkdown::dropLines(scan, second, again);
                }
            }
        }
    }
    // Guards against a run that passes because hardly anything was committed.
    QVERIFY(commitPercent == 0 || commits > 20);
}

// The shown column lists the text of every block in order, paragraphs included. Numbers appear in
// it when they are written into the text, and are absent when Qt draws them as list markers. The
// last column says which of the two is expected.
void TestMarkdown::orderedListShowsItsStart_data()
{
    QTest::addColumn<QString>("markdown");
    QTest::addColumn<QStringList>("shown");
    QTest::addColumn<bool>("counted");
    QTest::newRow("starting at 1, Qt's numbers") << QStringLiteral("1. a\n2. b\n3. c") << QStringList{"a", "b", "c"} << true;
    QTest::newRow("starting at 01, Qt's numbers") << QStringLiteral("01. a\n2. b") << QStringList{"a", "b"} << true;
    QTest::newRow("starting at 7") << QStringLiteral("7. seven\n8. eight\n9. nine")
                                   << QStringList{"7. seven", "8. eight", "9. nine"} << false;
    QTest::newRow("starting at 0") << QStringLiteral("0. a\n1. b\n2. c") << QStringList{"0. a", "1. b", "2. c"} << false;
    // Leading zeros are dropped because the value is shown, not the digits as typed; for the same
    // reason "01." above counts as starting at 1.
    QTest::newRow("starting at 007") << QStringLiteral("007. a\n8. b") << QStringList{"7. a", "8. b"} << false;
    // Nine digits are the longest number still read as a marker, but counting on from it may reach
    // ten: the next items show 1000000000 and 1000000001.
    QTest::newRow("starting at 999999999") << QStringLiteral("999999999. a\n9. b\n1. c")
                                           << QStringList{"999999999. a", "1000000000. b", "1000000001. c"} << false;
    QTest::newRow("ten digits are words, not an item")
        << QStringLiteral("1000000000. a\n\n3. b") << QStringList{"1000000000. a", "3. b"} << false;
    QTest::newRow("past what 64 bits hold, words")
        << QStringLiteral("1000000000000000000000. a\n\n1. b") << QStringList{"1000000000000000000000. a", "b"} << true;
    QTest::newRow("later numbers skip or repeat, only the first counts")
        << QStringLiteral("7. a\n7. b\n20. c\n3. d\n1. e")
        << QStringList{"7. a", "8. b", "9. c", "10. d", "11. e"} << false;
    QTest::newRow("later numbers skip from 1, Qt's numbers")
        << QStringLiteral("1. a\n5. b\n5. c") << QStringList{"a", "b", "c"} << true;
    QTest::newRow("7) markers") << QStringLiteral("7) a\n8) b") << QStringList{"7. a", "8. b"} << false;
    // The change from a parenthesis to a full stop does not start a new list, and the written
    // numbers use a full stop in either case.
    QTest::newRow("7) then 9. in one list") << QStringLiteral("7) a\n9. b") << QStringList{"7. a", "8. b"} << false;
    QTest::newRow("right to left items")
        << QStringLiteral("7. \u0645\u0648\u0631\u062F\n8. \u062F\u0648\u0645")
        << QStringList{"7. \u0645\u0648\u0631\u062F", "8. \u062F\u0648\u0645"} << false;
    QTest::newRow("a list after bullets starts from its own first item")
        << QStringLiteral("- x\n4. a\n5. b") << QStringList{"x", "4. a", "5. b"} << false;
    // The lists count separately: 7, then a list from 1 with Qt's markers, then 3 written out. The
    // row is not marked as counted, and "b" and "c" do not start with a digit, so their markers go
    // unchecked here.
    QTest::newRow("a second list starts from its own first item")
        << QStringLiteral("7. a\n\nwords\n\n1. b\n2. c\n\nmore\n\n3. d")
        << QStringList{"7. a", "words", "b", "c", "more", "3. d"} << false;
    QTest::newRow("items with marks and code after the number")
        << QStringLiteral("7. **bold** and `code`\n8. *it*")
        << QStringList{"7. bold and \u2066code\u2069", "8. it"} << false;
}

// An ordered list shows its first item's number, then the ones after it,
// whatever numbers the later items carry. One that starts at 1 is Qt's
// numbered list as it always was; one that starts elsewhere shows the
// numbers in its items' text, as a copy and a screen reader take them.
void TestMarkdown::orderedListShowsItsStart()
{
    QFETCH(QString, markdown);
    QFETCH(QStringList, shown);
    QFETCH(bool, counted);
    QTextDocument doc;
    doc.setDefaultStyleSheet(ChatTranscriptView::markdownStyleSheet());
    doc.setHtml(ChatTranscriptView::proseHtml(markdown));
    QStringList texts;
    // The text of a block holds numbers that were written out, but not the markers that Qt draws
    // for a list, so this comparison tells the two apart.
    for (QTextBlock block = doc.begin(); block.isValid(); block = block.next())
        texts << block.text();
    QCOMPARE(texts, shown);
    int numbered = 0;
    for (QTextBlock block = doc.begin(); block.isValid(); block = block.next()) {
        const QTextList *list = block.textList();
        // Leaves out paragraphs, which have no list, and bullets, so that only items of ordered
        // lists are checked below.
        if (!list || list->format().style() == QTextListFormat::ListDisc)
            continue;
        if (counted) {
            QCOMPARE(list->format().style(), QTextListFormat::ListDecimal);
            // The count runs through the whole document and is not reset, so a row marked as
            // counted may hold only one ordered list.
            QCOMPARE(list->itemText(block), QStringLiteral("%1.").arg(++numbered));
        } else if (block.text().front().isDigit()) {
            // No marker of Qt's beside the one written out.
            QCOMPARE(list->format().style(), QTextListFormat::ListStyleUndefined);
        }
    }
    QTextCursor all(&doc);
    all.select(QTextCursor::Document);
    // Goes through a selection, as copying does, so written numbers are copied with their items
    // and Qt's own markers are not.
    QCOMPARE(all.selection().toPlainText(), shown.join(QLatin1Char('\n')));
    // The same in the full styles the transcript's other texts use.
    QTextDocument full;
    // This HTML carries its styles inline, so no default style sheet is set, and the shown text
    // must still be the same.
    full.setHtml(ChatTranscriptView::markdownToHtml(markdown));
    QCOMPARE(full.toPlainText(), shown.join(QLatin1Char('\n')));
}

#include "tst_markdown.moc"
