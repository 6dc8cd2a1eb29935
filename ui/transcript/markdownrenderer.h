#pragma once

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTextDocumentFragment>
#include <QTextFormat>
#include <QTextFrameFormat>

class QTextDocument;

// Direction of a block of text by its first strong character, so Persian and
// English can mix in one message whatever the application's direction.
namespace TextDirection {
[[nodiscard]] QString htmlBlockAttributes(const QString &text);
[[nodiscard]] bool isRightToLeft(const QString &text);
} // namespace TextDirection

namespace TranscriptMarkdown {
// The run of three or more backticks or tildes that starts `line` as a
// fence, else empty. Before it stand at most three columns of spaces and
// tabs, or up to three past the content column of a list item the line may
// belong to: `items` holds those of the items open, outermost first (see
// fenceItem). More is indented code.
[[nodiscard]] QString fenceMarker(const QString &line, const QList<qsizetype> &items = {});
// Whether `line` ends the code block its opening `fence` (a fenceMarker) began.
[[nodiscard]] bool closesFence(const QString &line, const QString &fence, const QList<qsizetype> &items = {});
// Whether `line` ends the code of an open `fence` without closing it:
// `items` being the fence's own (fenceItem after its opening line), a line
// that neither closes it nor is blank and stands left of the innermost
// one's content ends that item and the fence in it. The line is then read
// as one after the fence. With `begun`, `line` is the start of a line still
// coming: true only when no line it begins closes the fence.
[[nodiscard]] bool leavesFence(const QString &line, const QString &fence, const QList<qsizetype> &items,
                               bool begun = false);
// The content columns of the list items the line after `line` may belong
// to, `items` being those `line` may belong to and `line` no line of a
// fence's code. A line less indented than an item's content ends that item
// and the ones in it, not the ones around it.
[[nodiscard]] QList<qsizetype> fenceItem(const QString &line, const QList<qsizetype> &items);
// The href a markdown link target becomes.
[[nodiscard]] QString hrefForTarget(const QString &target);
// The lines the block walk reaches with no block open, or only a list the
// line ends: the text from such a line on renders alone as it does after
// the lines before it.
[[nodiscard]] QList<qsizetype> freshLines(const QStringList &lines);
// How far commitLine's walk of a growing text is final: the walk's state at
// the start of `line` (at character `offset`), and the last commit line
// before it.
struct CommitScan {
    enum class Run { None, TableRows, IndentedCode };
    qsizetype line = 0;
    qsizetype offset = 0;
    qsizetype cut = 0;
    qsizetype cutOffset = 0;
    Run run = Run::None;
    bool inFence = false;
    QString fence;
    QList<qsizetype> fenceItem;
    bool paragraph = false;
    bool quote = false;
    QString listTag;
};
// The last fresh line after the first that startsFlatBlock, or 0, and its
// character offset in `offset`: the same as a walk of all of `text`, but
// walking only from where `scan` got. `text` only grows between calls with
// the same `scan`, or loses its first lines through dropLines.
[[nodiscard]] qsizetype commitLine(QStringView text, CommitScan &scan, qsizetype *offset);
// Takes a commit line's `lines` lines and `chars` characters off the front
// of the text `scan` walks.
void dropLines(CommitScan &scan, qsizetype lines, qsizetype chars);
// The characters `added` puts at the end of the rendered `open` text when
// they go on its last line, or on lines that join its last paragraph: plain
// words, where no mark, link, cut or new block can start or close, and the
// line's last word is plain too. Null when the text must be rendered again.
[[nodiscard]] QString plainContinuation(const QString &open, const QString &added);
// Where a growing paragraph can be rendered on in pieces. `from` is the
// start of a word of `text` that everything before renders as it does
// whatever follows: no mark, code span or link open across it. Returns the
// last such word start at or after `from`, walking only from there: marks,
// code spans and links from `from` on closed, a blank (not another space)
// before it, no confidence word just before it.
[[nodiscard]] qsizetype inlineCut(QStringView text, qsizetype from);
// A line as a line of a paragraph: Settled when later characters cannot
// make it another block (it has a letter of a direction), Open when they
// still may, Other for a blank line or one of another block.
enum class ParagraphLine { Other, Open, Settled };
[[nodiscard]] ParagraphLine paragraphLine(QStringView line);
// A line that starts a block other than a list or a table: text from it on
// can be added after a rendered text without joining a list or frame to it.
[[nodiscard]] bool startsFlatBlock(const QString &line);
// A line the block walk takes as a table's row, and as the line under a
// table's header.
[[nodiscard]] bool isTableRow(const QString &line);
[[nodiscard]] bool isTableSeparator(const QString &line);
// The kind of list the block walk takes a line as an item of.
enum class ListItem { None, Bullet, Numbered };
[[nodiscard]] ListItem listItem(const QString &line);
// An ordered item's number without leading zeros, or empty for another line.
[[nodiscard]] QString itemNumber(const QString &line);
// The decimal `number` plus `add` (not negative), in digits of any length.
[[nodiscard]] QString addToNumber(const QString &number, qsizetype add);
} // namespace TranscriptMarkdown

// Puts proseHtml's HTML into a document as QTextDocument::setHtml puts it,
// parsing it once per shape: its tags with the texts and link targets taken
// out. An answer repeats few shapes, and parsing and styling every element
// again was the most of showing its text.
class ProseShapes final {
public:
    // `doc`, its style sheet, font and margin set, cleared and filled with
    // `html`; false when the HTML holds what a shape does not carry (a
    // preformatted block, a character other than a blank that a parse
    // treats as one, a frame mark) or its shape is seen for the first time
    // since the sheet or font changed, `doc` left as it was.
    [[nodiscard]] bool fill(QTextDocument *doc, const QString &html);

private:
    struct Shape {
        QTextDocumentFragment content;
        QTextFrameFormat root;
        // A fragment leaves out the formats of an empty first block (a
        // rule): they are set after it.
        QTextBlockFormat emptyBlock;
        QTextCharFormat emptyBlockChars;
        bool usable = true;
    };
    QHash<QString, Shape> m_shapes;
    QSet<QString> m_seenOnce;
    QString m_setup;
};
