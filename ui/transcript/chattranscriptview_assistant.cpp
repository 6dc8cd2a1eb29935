// The agent's answer: the live stream into one prose browser, then the final
// block of prose browsers and code cards with Copy and Apply.
#include "ui/transcript/chattranscriptview.h"

#include "core/app/filebackendpaths.h"
#include "ui/editor/codesyntaxhighlighter.h"
#include "ui/theme/brandpalette.h"
#include "ui/transcript/chatcolumnlayout.h"
#include "ui/transcript/chattoolviewmodel.h"
#include "ui/transcript/markdownrenderer.h"
#include "ui/transcript/textplacemap.h"

#include <QAbstractTextDocumentLayout>
#include <QAccessible>
#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QElapsedTimer>
#include <QFocusEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QResizeEvent>
#include <QScrollBar>
#include <QScopedValueRollback>
#include <QSignalBlocker>
#include <QStyleHints>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <QTextDocumentWriter>
#include <QTextLayout>
#include <QTextList>
#include <QTextTable>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidgetItemV2>

#include <cmath>
#include <functional>
#include <optional>

namespace {

// On the blocks a streamed quote is cut into after its first: each draws
// on from the one before, as one block.
constexpr int kQuoteGoesOn = QTextFormat::UserProperty + 1;

// On a document holding a quote cut into blocks. The cut stays after the
// stream: made one block again, the quote was laid out all anew, at once.
const char *const kCutQuotes = "cutQuotes";

// A quote's block is cut once it holds more lines than this.
constexpr int kQuotePartLines = 24;

bool goesOn(const QTextBlock &block)
{
    return block.isValid() && block.blockFormat().hasProperty(kQuoteGoesOn);
}

// Makes each cut quote in `doc` one block again; returns how many cuts went.
int joinQuoteParts(QTextDocument *doc)
{
    if (!doc || !doc->property(kCutQuotes).toBool())
        return 0;
    doc->setProperty(kCutQuotes, QVariant());
    int joined = 0;
    QTextCursor edit(doc);
    edit.beginEditBlock();
    for (QTextBlock block = doc->lastBlock(); block.isValid();) {
        if (!goesOn(block)) {
            block = block.previous();
            continue;
        }
        QTextBlock first = block;
        while (goesOn(first))
            first = first.previous();
        const QTextBlockFormat format = first.blockFormat();
        const int parts = block.blockNumber() - first.blockNumber();
        for (int i = 0; i < parts; ++i) {
            edit.setPosition(block.position() - 1);
            block = block.previous();
            edit.deleteChar();
        }
        edit.setPosition(first.position());
        edit.setBlockFormat(format);
        joined += parts;
        block = first.previous();
    }
    edit.endEditBlock();
    return joined;
}

void joinTablesInPlace(QTextDocument *doc, const QTextTable *keep = nullptr);

// A screen reader reads a cut quote as its one block, a table in runs as
// its one table. Once one starts, the finished answers' and the open ends'
// are joined, and an open end is cut no more while the reader runs.
class JoinedForReaders final : public QAccessible::ActivationObserver {
public:
    static JoinedForReaders &instance()
    {
        static JoinedForReaders readers;
        return readers;
    }

    void add(QTextDocument *doc)
    {
        m_cut.removeAll(nullptr);
        m_cut.append(doc);
    }

    // `join` makes the open end of `view`'s stream one whole when a reader
    // starts: the stream then cuts nothing more while the reader runs.
    void follow(QObject *view, std::function<void()> join)
    {
        m_open.removeIf([](const auto &open) { return !open.first; });
        m_open.append({view, std::move(join)});
    }

    // Whether a screen reader runs.
    [[nodiscard]] bool active() const { return m_active; }

    void accessibilityActiveChanged(bool active) override
    {
        m_active = active;
        if (!active)
            return;
        const auto open = m_open;
        for (const auto &[view, join] : open) {
            if (view)
                join();
        }
        const QList<QPointer<QTextDocument>> cut = m_cut;
        for (const QPointer<QTextDocument> &doc : cut) {
            const QObject *browser = doc ? doc->parent() : nullptr;
            if (browser && !browser->property("streamTail").toBool()) {
                joinQuoteParts(doc);
                joinTablesInPlace(doc);
                m_cut.removeAll(doc);
            }
        }
    }

private:
    JoinedForReaders()
        : m_active(QAccessible::isActive())
    {
        QAccessible::installActivationObserver(this);
    }

    bool m_active;
    QList<QPointer<QTextDocument>> m_cut;
    QList<std::pair<QPointer<QObject>, std::function<void()>>> m_open;
};

// On the lists a streamed list from 1 is cut into after its first: the
// number of the list's first item. Qt numbers each list from 1, so such a
// list draws no marker of its own (its style is undefined) and its browser
// draws its numbers.
constexpr int kListFrom = QTextFormat::UserProperty + 2;

// A list's format as the list rendered whole has it.
QTextListFormat asRendered(QTextListFormat format)
{
    if (format.hasProperty(kListFrom)) {
        format.setStyle(QTextListFormat::ListDecimal);
        format.clearProperty(kListFrom);
    }
    return format;
}

// On the tables a streamed table's rows go into after its first run: each
// draws on from the one above, as one table.
constexpr int kTableGoesOn = QTextFormat::UserProperty + 3;
// On a document some of whose table runs wait to be pinned.
const char *const kTableWaiting = "tableWaiting";
// On a table run none of whose lines wraps.
const char *const kTableOneLine = "tableOneLine";

// On a run's format: the top or bottom margin the one table has there,
// where the run takes none so that it meets the next.
constexpr int kTableOwnTop = QTextFormat::UserProperty + 4;
constexpr int kTableOwnBottom = QTextFormat::UserProperty + 5;

// `doc` renders text as `like` does: its font, style sheet, margin and text
// option. The sheet is parsed again only when it changed.
void renderLike(QTextDocument &doc, const QTextDocument *like)
{
    if (doc.defaultFont() != like->defaultFont())
        doc.setDefaultFont(like->defaultFont());
    if (doc.defaultStyleSheet() != like->defaultStyleSheet())
        doc.setDefaultStyleSheet(like->defaultStyleSheet());
    doc.setDocumentMargin(like->documentMargin());
    doc.setDefaultTextOption(like->defaultTextOption());
}

// `format` with the margins the one table has at its ends.
QTextTableFormat withOwnMargins(QTextTableFormat format)
{
    if (format.hasProperty(kTableOwnTop))
        format.setTopMargin(format.doubleProperty(kTableOwnTop));
    if (format.hasProperty(kTableOwnBottom))
        format.setBottomMargin(format.doubleProperty(kTableOwnBottom));
    format.clearProperty(kTableOwnTop);
    format.clearProperty(kTableOwnBottom);
    return format;
}

// On the first of those tables: the header and rows whose table takes the
// widths the one table takes.
constexpr char kTableProbe[] = "streamedTableProbe";

// Rows of a streamed table laid out again when a row joins it.
constexpr int kTableRun = 64;

// A row joining a run lays out all of its cells: a run of a wide table
// holds fewer rows, so a row costs what its cells cost.
constexpr int kTableRunCells = 8 * kTableRun;

int tableRunRows(int columns)
{
    return qBound(2, kTableRunCells / qMax(1, columns), kTableRun);
}

// New rows of a streamed table rendered together, as one shape.
constexpr int kScratchRows = 16;

// A cell's characters and its longest word.
std::pair<qsizetype, qsizetype> textLengths(const QString &text)
{
    qsizetype word = 0;
    qsizetype longest = 0;
    for (const QChar ch : text) {
        word = ch.isSpace() ? 0 : word + 1;
        longest = qMax(longest, word);
    }
    return {text.size(), longest};
}

// The widths `table`'s columns are laid out at, padding included: pinned
// to them, a table of the same columns lays them out alike.
QList<qreal> columnWidths(QTextTable *table)
{
    QAbstractTextDocumentLayout *layout = table->document()->documentLayout();
    const int columns = table->columns();
    QList<std::pair<qreal, int>> lefts;
    for (int c = 0; c < columns; ++c)
        lefts.append({layout->blockBoundingRect(table->cellAt(0, c).firstCursorPosition().block()).x(), c});
    // Right to left, the first column is the rightmost.
    std::sort(lefts.begin(), lefts.end());
    const qreal right = layout->frameBoundingRect(table).right();
    QList<qreal> widths(columns);
    for (int i = 0; i < columns; ++i)
        widths[lefts.at(i).second] = (i + 1 < columns ? lefts.at(i + 1).first : right) - lefts.at(i).first;
    return widths;
}

// A table's columns pinned to `widths`, or left to Qt when empty.
QTextTableFormat pinnedTo(QTextTableFormat format, const QList<qreal> &widths)
{
    QList<QTextLength> lengths;
    for (const qreal width : widths)
        lengths << QTextLength(QTextLength::FixedLength, width);
    if (lengths.isEmpty())
        lengths = QList<QTextLength>(format.columns(), QTextLength());
    format.setColumnWidthConstraints(lengths);
    return format;
}

// On a document holding a streamed table in runs. The runs stay after the
// stream: joined into one table there, all of it was laid out again.
const char *const kTableRuns = "tableRuns";

// Whether `run` joins `above`: it goes on from it, with its columns, right
// under it.
bool joinsAbove(const QTextTable *above, const QTextTable *run)
{
    return run->format().hasProperty(kTableGoesOn) && above && above->columns() == run->columns()
           && above->lastPosition() + 2 == run->firstPosition();
}

// A place in a streamed table, as the one table will hold it: the first
// run, which stays, and the row, column and characters into the cell there.
struct TableSpot {
    QPointer<QTextTable> first;
    int row = -1;
    int column = -1;
    int into = 0;
};

TableSpot tableSpotOf(const QTextDocument &doc, int position)
{
    const QTextTable *above = nullptr;
    QTextTable *first = nullptr;
    int rows = 0;
    for (QTextFrame *frame : doc.rootFrame()->childFrames()) {
        auto *run = qobject_cast<QTextTable *>(frame);
        if (!run) {
            above = nullptr;
            continue;
        }
        if (!joinsAbove(above, run)) {
            first = run;
            rows = 0;
        }
        above = run;
        if (position >= run->firstPosition() && position <= run->lastPosition()) {
            const QTextTableCell cell = run->cellAt(position);
            // The first run's too: the rows joining it go in at the end of
            // its last cell, and a cursor there would go with them.
            if (!cell.isValid())
                return {};
            return {first, rows + cell.row(), cell.column(), position - cell.firstPosition()};
        }
        rows += run->rows();
    }
    return {};
}

int placeOf(const TableSpot &spot, int fallback)
{
    if (!spot.first || spot.row >= spot.first->rows() || spot.column >= spot.first->columns())
        return fallback;
    const QTextTableCell cell = spot.first->cellAt(spot.row, spot.column);
    return qMin(cell.firstPosition() + spot.into, cell.lastPosition());
}

// Each table of `doc` that goes on from the one above joins it: its rows
// become the other's, the block between goes, and the one table takes its
// columns' widths from its contents again. A run `keep` stays one after
// the rest of its table, which stays pinned as a first run.
void joinTableRuns(QTextDocument &doc, const QTextTable *keep = nullptr)
{
    // Gathered first: within an edit, Qt lists no frames.
    const QList<QTextFrame *> frames = doc.rootFrame()->childFrames();
    const QTextTable *keptAfter = nullptr;
    for (const QTextTable *above = nullptr, *first = nullptr; QTextFrame *frame : frames) {
        const auto *run = qobject_cast<const QTextTable *>(frame);
        if (run && !joinsAbove(above, run))
            first = run;
        above = run;
        if (keep && run == keep) {
            keptAfter = first != keep ? first : nullptr;
            break;
        }
    }
    QTextCursor edit(&doc);
    edit.beginEditBlock();
    QTextTable *above = nullptr;
    for (QTextFrame *frame : frames) {
        auto *run = qobject_cast<QTextTable *>(frame);
        if (!run || run == keep) {
            above = nullptr;
            continue;
        }
        const bool joins = joinsAbove(above, run);
        QTextTableFormat format = withOwnMargins(run->format());
        format.clearProperty(kTableGoesOn);
        format.setColumnWidthConstraints(QList<QTextLength>(format.columns(), QTextLength()));
        if (!joins) {
            above = run;
            if (run == keptAfter)
                continue;
            // A table that stands alone keeps widths from its contents too.
            run->setFormat(format);
            run->setProperty(kTableProbe, QVariant());
            continue;
        }
        const int from = above->rows();
        above->appendRows(run->rows());
        for (int r = 0; r < run->rows(); ++r) {
            for (int c = 0; c < run->columns(); ++c) {
                const QTextTableCell cell = run->cellAt(r, c);
                QTextTableCell to = above->cellAt(from + r, c);
                to.setFormat(cell.format());
                QTextCursor into = to.firstCursorPosition();
                const QTextCursor start = cell.firstCursorPosition();
                into.setBlockFormat(start.blockFormat());
                into.setBlockCharFormat(start.blockCharFormat());
                if (start.position() == cell.lastCursorPosition().position())
                    continue;
                // A cell of one block goes over as its runs of text: a
                // fragment of each was a document of its own.
                if (start.block() == cell.lastCursorPosition().block()) {
                    for (auto it = start.block().begin(); !it.atEnd(); ++it)
                        into.insertText(it.fragment().text(), it.fragment().charFormat());
                    continue;
                }
                QTextCursor text = start;
                text.setPosition(cell.lastCursorPosition().position(), QTextCursor::KeepAnchor);
                into.insertFragment(QTextDocumentFragment(text));
            }
        }
        if (above != keptAfter) {
            QTextTableFormat whole = above->format();
            whole.setBottomMargin(format.bottomMargin());
            above->setFormat(whole);
        }
        edit.setPosition(above->lastPosition() + 1);
        edit.setPosition(run->lastPosition() + 1, QTextCursor::KeepAnchor);
        edit.removeSelectedText();
    }
    edit.endEditBlock();
}

// Qt's own memory of the word a double click chose, or the block a triple
// click did, from which a drag or Shift+click goes on by words or blocks.
// Held in a run that a join takes away, it would be lost: the browser makes
// it again in the one table.
struct ClickMemory {
    bool blocks = false;
    TableSpot anchor;
    TableSpot position;
};
std::optional<ClickMemory> clickMemoryOf(QTextEdit *browser);
void remakeClickMemory(QTextEdit *browser, const ClickMemory &memory);

// Joins the streamed tables of `doc` into their one table each where they
// stand. Text before a table's second run keeps its place: a user's
// selection is made after the join that the first touch of the runs makes.
void joinTablesInPlace(QTextDocument *doc, const QTextTable *keep)
{
    if (!doc || !doc->property(kTableRuns).toBool())
        return;
    if (!keep)
        doc->setProperty(kTableRuns, QVariant());
    // A plain click leaves the browser's cursor in a run: the cursor and a
    // drag's anchor keep their cells in the one table.
    auto *browser = qobject_cast<QTextEdit *>(doc->parent());
    const QTextCursor before = browser ? browser->textCursor() : QTextCursor();
    const TableSpot anchor = before.isNull() ? TableSpot() : tableSpotOf(*doc, before.anchor());
    const TableSpot position = before.isNull() ? TableSpot() : tableSpotOf(*doc, before.position());
    const std::optional<ClickMemory> memory = browser ? clickMemoryOf(browser) : std::nullopt;
    joinTableRuns(*doc, keep);
    if (anchor.first || position.first) {
        QTextCursor moved(doc);
        // The other end, outside the runs that went, Qt moved with the text.
        moved.setPosition(placeOf(anchor, before.anchor()));
        moved.setPosition(placeOf(position, before.position()), QTextCursor::KeepAnchor);
        browser->setTextCursor(moved);
    }
    if (memory)
        remakeClickMemory(browser, *memory);
}

// A prose browser the stream adds blocks to at its end: while it grows it
// has only the new room drawn, not all the finished text again; done, a
// static widget costs every later paint a look.
void setGrowing(QTextBrowser *browser, bool growing)
{
    browser->setAttribute(Qt::WA_StaticContents, growing);
    browser->viewport()->setAttribute(Qt::WA_StaticContents, growing);
}

// A scroll area made in its scope leaves its scroll bars and their
// containers unstyled until they show: an answer's browser never shows its
// own and a code card's body rarely, and styling them was a large part of
// making either. Their sizes do not wait: the sheet gives them all the same.
class ScrollPartsStyledAtShow final : public QObject {
public:
    ScrollPartsStyledAtShow() { qApp->installEventFilter(this); }
    ~ScrollPartsStyledAtShow() override { qApp->removeEventFilter(this); }
    ScrollPartsStyledAtShow(const ScrollPartsStyledAtShow &) = delete;
    ScrollPartsStyledAtShow &operator=(const ScrollPartsStyledAtShow &) = delete;

    // The parts of `area`, made in this scope, wait for their show.
    static void hold(QAbstractScrollArea *area)
    {
        for (QObject *child : area->children()) {
            auto *part = qobject_cast<QWidget *>(child);
            if (!part || !isScrollPart(part))
                continue;
            part->ensurePolished();
            part->installEventFilter(styler());
            for (QObject *inner : part->children()) {
                if (auto *bar = qobject_cast<QScrollBar *>(inner)) {
                    bar->ensurePolished();
                    bar->installEventFilter(styler());
                }
            }
        }
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        return event->type() == QEvent::Polish && watched->isWidgetType() && isScrollPart(static_cast<QWidget *>(watched));
    }

private:
    static bool isScrollPart(const QWidget *widget)
    {
        return qobject_cast<const QScrollBar *>(widget) || widget->objectName() == QLatin1String("qt_scrollarea_hcontainer")
               || widget->objectName() == QLatin1String("qt_scrollarea_vcontainer");
    }

    // Styles a held part at its show, before its first paint.
    class Styler final : public QObject {
    public:
        using QObject::QObject;

    protected:
        bool eventFilter(QObject *watched, QEvent *event) override
        {
            if (event->type() == QEvent::Show && watched->isWidgetType()) {
                watched->removeEventFilter(this);
                QEvent polish(QEvent::Polish);
                QCoreApplication::sendEvent(watched, &polish);
            }
            return false;
        }
    };

    static Styler *styler()
    {
        static QPointer<Styler> one;
        if (!one)
            one = new Styler(qApp);
        return one;
    }
};

// An answer's text: what is copied out of it leaves the marks that keep its
// inline code left to right behind, so a copied path pastes as it reads.
class ProseBrowser final : public QTextBrowser {
public:
    using QTextBrowser::QTextBrowser;

    // Called before anything but painting reads or changes what the
    // browser holds: the parts a streamed quote was cut into, and the runs
    // of a streamed table, go first.
    void setBeforeUse(std::function<void(QTextDocument *)> join) { m_beforeUse = std::move(join); }
    // Called before a paint that may show table runs still to be pinned,
    // with the part of the document it draws.
    void setBeforePaint(std::function<void(QTextDocument *, const QRectF &)> pin) { m_beforePaint = std::move(pin); }
    // Whether a left press on the text is still held.
    [[nodiscard]] bool held() const { return m_held && QGuiApplication::mouseButtons().testFlag(Qt::LeftButton); }
    // Whether what joins is a plain press out of the selection: it only
    // puts the cursor, unless a drag from it follows.
    [[nodiscard]] bool pressing() const { return m_pressing; }
    // What a copy of the selection gives.
    [[nodiscard]] QMimeData *selectionData() const { return createMimeDataFromSelection(); }

protected:
    bool event(QEvent *event) override
    {
        switch (event->type()) {
        // A modifier alone, as before a Shift+click or Ctrl+C, reads nothing;
        // nor does Ctrl+C of a selection within one run, which copies as the
        // one table. Nor does the Menu key, whose context menu joins for the
        // actions that need it.
        case QEvent::KeyPress:
        case QEvent::ShortcutOverride: {
            const auto *key = static_cast<QKeyEvent *>(event);
            if (!modifierAlone(key->key()) && key->key() != Qt::Key_Menu
                && !(key->matches(QKeySequence::Copy) && selectionInOneRun()))
                beforeUse();
            break;
        }
        // Focused, it is what the window's Edit menu acts on; the menu gives
        // the focus back when it closes, before its action runs. A click's
        // focus alone selects nothing in a cut quote. The browser's own
        // context menu joins for the actions that need it.
        case QEvent::FocusIn:
            if (static_cast<QFocusEvent *>(event)->reason() == Qt::PopupFocusReason && m_menu) {
                m_menu = nullptr;
            } else if (static_cast<QFocusEvent *>(event)->reason() != Qt::MouseFocusReason) {
                beforeUse();
            } else if (streamedRuns() && QGuiApplication::keyboardModifiers() != Qt::NoModifier) {
                // Given by a press, which joins as the press does: a plain
                // one joins nothing.
                beforeUse();
            }
            break;
        // A menu or another window took the press's release.
        case QEvent::FocusOut:
            m_held = false;
            break;
        default:
            break;
        }
        // A deferred delete takes the browser with it.
        const QPointer<ProseBrowser> alive(this);
        const bool done = QTextBrowser::event(event);
        if (alive)
            forgetLostPress();
        return done;
    }

    bool viewportEvent(QEvent *event) override
    {
        bool third = false;
        switch (event->type()) {
        // A plain click only puts the cursor, which lands in a cut quote's
        // parts as in the one block, and keeps its cell when a table's runs
        // join later; joining at each click laid all of a long quote or
        // table out again. What selects joins: a drag, a double click and
        // the third click after it, a click with Shift, a click into a
        // selection (which may drag it; a click out of it only puts the
        // cursor). Within the run that holds the selection's anchor, a click
        // with Shift or into the selection selects as in the one table. A
        // table the stream still writes in runs joins at any press that
        // selects; a plain one out of the selection puts the cursor in its
        // run there too, where the paints after it leave it (a drag from it
        // joins at its first move). Joined, the rows before the run being
        // written were all laid out again, the window held for it.
        // A double click selects a word of its cell, and the third click
        // after it the cell's block up to the next cell: within one run, as
        // in the one table. A right press selects nothing (a cut quote
        // still joins at it).
        case QEvent::MouseButtonPress: {
            const auto *press = static_cast<QMouseEvent *>(event);
            m_held = press->button() == Qt::LeftButton;
            const QPoint at = press->position().toPoint();
            if (press->button() == Qt::RightButton && !document()->property(kCutQuotes).toBool())
                break;
            const bool selects = press->modifiers() == Qt::ShiftModifier || (press->modifiers() == Qt::NoModifier && inSelection(at));
            // Qt takes any press near the double click, soon after it, for
            // the third click.
            third = m_doubleClicked.isValid()
                    && m_doubleClicked.elapsed() < QGuiApplication::styleHints()->mouseDoubleClickInterval() + 1000
                    && (at + scrolled() - m_doubleClickAt).manhattanLength() < QApplication::startDragDistance();
            const bool blockStays = blockStaysInRun(at);
            if (press->button() != Qt::LeftButton || (press->modifiers() != Qt::NoModifier && !selects)
                || (selects && !withinOneRun(at)) || (streamedRuns() && selects && !(third && blockStays))
                || ((third || (m_blocks && press->modifiers() == Qt::ShiftModifier)) && !blockStays)) {
                // One that selects from before it joins all.
                m_pressing = press->modifiers() == Qt::NoModifier && !inSelection(at);
                beforeUse();
                m_pressing = false;
            }
            break;
        }
        case QEvent::MouseButtonDblClick: {
            const auto *click = static_cast<QMouseEvent *>(event);
            m_doubleClicked.start();
            m_doubleClickAt = click->position().toPoint() + scrolled();
            m_held = click->button() == Qt::LeftButton;
            if (!settledRunAt(click->position().toPoint()))
                beforeUse();
            break;
        }
        // A drag goes on over rows the stream put in a run since its press.
        // In a finished table it joins once it leaves its first run: within
        // one run Qt selects the cells as in the one table; by blocks, from
        // a triple click, not into the run's last cell, whose block reaches
        // past the run.
        case QEvent::MouseMove: {
            const auto *move = static_cast<QMouseEvent *>(event);
            const QPoint at = move->position().toPoint();
            if (move->buttons() != Qt::NoButton
                && (streamedRuns() || !withinOneRun(at) || (m_blocks && !blockStaysInRun(at))))
                beforeUse();
            break;
        }
        default:
            break;
        }
        const QPointer<ProseBrowser> alive(this);
        const bool done = QTextBrowser::viewportEvent(event);
        if (!alive)
            return done;
        rememberClick(event, third);
        if (event->type() == QEvent::MouseButtonRelease)
            m_held = static_cast<QMouseEvent *>(event)->buttons() != Qt::NoButton;
        // A drag of the selection, run from within a move, took it.
        forgetLostPress();
        return done;
    }

    // A press whose release went elsewhere is over once its button is up:
    // a later press on another widget is not it.
    void forgetLostPress()
    {
        if (m_held && !QGuiApplication::mouseButtons().testFlag(Qt::LeftButton))
            m_held = false;
    }

    void paintEvent(QPaintEvent *event) override
    {
        if (m_beforePaint && document()->property(kTableWaiting).toBool()) {
            const QPoint scrolled(horizontalScrollBar()->value(), verticalScrollBar()->value());
            m_beforePaint(document(), QRectF(event->rect().translated(scrolled)));
        }
        QTextBrowser::paintEvent(event);
        drawListNumbers(event->rect());
    }

    // Qt's menu, whose Copy copies a selection in runs as the one table and
    // reads the link at the place as there: only Select All, and what else
    // reads all, joins first. A cut quote joins at once, as before.
    void contextMenuEvent(QContextMenuEvent *event) override
    {
        if (document()->property(kCutQuotes).toBool())
            beforeUse();
        QMenu *menu = createStandardContextMenu(event->pos() + scrolled());
        if (!menu)
            return;
        menu->setAttribute(Qt::WA_DeleteOnClose);
        const QStringList reads = {QStringLiteral("edit-copy"), QStringLiteral("link-copy")};
        for (QAction *action : menu->actions()) {
            if (action->isSeparator() || reads.contains(action->objectName()))
                continue;
            if (action->objectName() != QStringLiteral("select-all")) {
                beforeUse();
                continue;
            }
            auto *all = new QAction(action->icon(), action->text(), menu);
            all->setObjectName(action->objectName());
            all->setEnabled(action->isEnabled());
            connect(all, &QAction::triggered, this, [this] {
                beforeUse();
                selectAll();
            });
            menu->insertAction(action, all);
            menu->removeAction(action);
        }
        m_menu = menu;
        menu->popup(event->globalPos());
    }

    QMimeData *createMimeDataFromSelection() const override
    {
        QMimeData *data = QTextBrowser::createMimeDataFromSelection();
        if (!data)
            return data;
        // Its formats are made when first read, over what is set before.
        (void)data->text();
        copyAsShown(data);
        static const QRegularExpression marks(QStringLiteral("[\\x{2066}-\\x{2069}]"));
        if (data->hasHtml())
            data->setHtml(data->html().remove(marks));
        if (data->hasText())
            data->setText(data->text().remove(marks));
        return data;
    }

private:
    [[nodiscard]] static bool modifierAlone(int key)
    {
        return key == Qt::Key_Shift || key == Qt::Key_Control || key == Qt::Key_Alt || key == Qt::Key_Meta
               || key == Qt::Key_AltGr;
    }

    // Whether the stream is still writing a table in runs here.
    [[nodiscard]] bool streamedRuns() const
    {
        return document()->property(kTableRuns).toBool() && property("streamTail").toBool();
    }

    // Whether a press at `point` lands in the selection, where Qt may drag
    // it; out of it, the press only puts the cursor.
    [[nodiscard]] bool inSelection(QPoint point) const
    {
        const QTextCursor selected = textCursor();
        if (!selected.hasSelection())
            return false;
        const int at = cursorForPosition(point).position();
        return at >= selected.selectionStart() && at <= selected.selectionEnd();
    }

    // Whether the selection's anchor and the place at `point` lie in one
    // table of a table's runs, and nothing else needs a join.
    [[nodiscard]] bool withinOneRun(QPoint point) const
    {
        if (document()->property(kCutQuotes).toBool() || !document()->property(kTableRuns).toBool())
            return false;
        QTextCursor anchor(document());
        anchor.setPosition(textCursor().anchor());
        const QTextTable *table = anchor.currentTable();
        return table && cursorForPosition(point).currentTable() == table;
    }

    void beforeUse()
    {
        if (m_beforeUse && (document()->property(kCutQuotes).toBool() || document()->property(kTableRuns).toBool()))
            m_beforeUse(document());
    }

    [[nodiscard]] QPoint scrolled() const { return {horizontalScrollBar()->value(), verticalScrollBar()->value()}; }

    // Whether the places `a` and `b` lie in cells of one table run, of a
    // document that needs no other join.
    [[nodiscard]] bool inOneRun(int a, int b) const
    {
        if (document()->property(kCutQuotes).toBool() || !document()->property(kTableRuns).toBool())
            return false;
        QTextCursor from(document());
        from.setPosition(a);
        QTextCursor to(document());
        to.setPosition(b);
        const QTextTable *run = from.currentTable();
        return run && to.currentTable() == run && run->cellAt(a).isValid() && run->cellAt(b).isValid();
    }

    [[nodiscard]] bool selectionInOneRun() const
    {
        const QTextCursor selected = textCursor();
        return selected.hasSelection() && inOneRun(selected.anchor(), selected.position());
    }

    // Whether the place at `point` is in a cell of a run the stream no
    // longer writes in, where a double click's word stays.
    [[nodiscard]] bool settledRunAt(QPoint point) const
    {
        const QTextCursor at = cursorForPosition(point);
        if (!inOneRun(at.position(), at.position()))
            return false;
        if (!streamedRuns())
            return true;
        const QList<QTextFrame *> frames = document()->rootFrame()->childFrames();
        return !frames.isEmpty() && frames.constLast() != at.currentTable();
    }

    // Whether a triple click at `point`, which selects its block and the
    // next character as Qt does, stays in the run: not from a run's last
    // cell, nor in a run the stream still writes.
    [[nodiscard]] bool blockStaysInRun(QPoint point) const
    {
        if (!settledRunAt(point))
            return false;
        QTextCursor block = cursorForPosition(point);
        block.movePosition(QTextCursor::StartOfBlock);
        block.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
        block.movePosition(QTextCursor::NextCharacter, QTextCursor::KeepAnchor);
        return inOneRun(block.anchor(), block.position());
    }

    // Follows what Qt keeps of a double or triple click: a press that only
    // puts the cursor forgets it.
    void rememberClick(const QEvent *event, bool third)
    {
        const auto *mouse = static_cast<const QMouseEvent *>(event);
        if (event->type() == QEvent::MouseButtonDblClick && mouse->button() == Qt::LeftButton) {
            m_clicked = textCursor();
            m_blocks = false;
        } else if (event->type() == QEvent::MouseButtonPress && mouse->button() == Qt::LeftButton) {
            const QTextCursor now = textCursor();
            QTextCursor block(document());
            block.setPosition(now.selectionStart());
            block.movePosition(QTextCursor::StartOfBlock);
            block.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
            block.movePosition(QTextCursor::NextCharacter, QTextCursor::KeepAnchor);
            if (third && now.hasSelection() && now.selectionStart() == qMin(block.anchor(), block.position())
                && now.selectionEnd() == qMax(block.anchor(), block.position())) {
                m_clicked = now;
                m_blocks = true;
                m_doubleClicked.invalidate();
            } else if (!now.hasSelection()) {
                m_clicked = QTextCursor();
                m_blocks = false;
            }
        }
    }

public:
    // What Qt keeps of a double or triple click, when it lies in a run
    // that a join takes away: in the first run, it stays, but for one that
    // ends at its last cell's end, where the rows joining it go in.
    [[nodiscard]] std::optional<ClickMemory> clickMemory() const
    {
        if (m_clicked.isNull() || !m_clicked.hasSelection())
            return std::nullopt;
        const TableSpot anchor = tableSpotOf(*document(), m_clicked.anchor());
        const TableSpot position = tableSpotOf(*document(), m_clicked.position());
        QTextCursor at(document());
        at.setPosition(m_clicked.anchor());
        if (!anchor.first || !position.first
            || (at.currentTable() == anchor.first && m_clicked.selectionEnd() < anchor.first->lastPosition()))
            return std::nullopt;
        return ClickMemory{m_blocks, anchor, position};
    }

    // Makes Qt's memory of the click again in the one table, as the same
    // click there makes it; the selection stays as it is.
    void remakeClickMemory(const ClickMemory &memory)
    {
        const int from = placeOf(memory.anchor, -1);
        const int to = placeOf(memory.position, -1);
        m_clicked = QTextCursor();
        if (from < 0 || to < 0)
            return;
        const int start = qMin(from, to);
        const int end = qMax(from, to);
        // Where the click was, which the one table draws as its runs did,
        // so that Qt takes a third click there as it would; else a place in
        // the word or block.
        std::optional<QPoint> point;
        const auto lands = [&](QPoint candidate) {
            const int hit = cursorForPosition(candidate).position();
            if (hit >= start && hit < end && (!memory.blocks || document()->findBlock(hit) == document()->findBlock(start)))
                point = candidate;
        };
        lands(m_doubleClickAt - scrolled());
        for (int at = start; at < end && at < start + 8 && !point; ++at) {
            QTextCursor place(document());
            place.setPosition(at);
            lands(cursorRect(place).center());
        }
        if (!point)
            return;
        const QTextCursor kept = textCursor();
        const QSignalBlocker quiet(this);
        const auto send = [this, &point](QEvent::Type type, Qt::MouseButtons buttons) {
            QMouseEvent click(type, QPointF(*point), viewport()->mapToGlobal(QPointF(*point)), Qt::LeftButton, buttons,
                              Qt::NoModifier);
            QTextBrowser::viewportEvent(&click);
        };
        send(QEvent::MouseButtonDblClick, Qt::LeftButton);
        if (memory.blocks) {
            send(QEvent::MouseButtonPress, Qt::LeftButton);
            if (!QGuiApplication::mouseButtons().testFlag(Qt::LeftButton))
                send(QEvent::MouseButtonRelease, Qt::NoButton);
        }
        const QTextCursor made = textCursor();
        if (made.anchor() == from && made.position() == to)
            m_clicked = made;
        // Qt's third click now follows this one.
        if (memory.blocks) {
            m_doubleClicked.invalidate();
        } else {
            m_doubleClicked.start();
            m_doubleClickAt = *point + scrolled();
        }
        setTextCursor(kept);
    }

private:
    std::function<void(QTextDocument *)> m_beforeUse;
    std::function<void(QTextDocument *, const QRectF &)> m_beforePaint;
    QElapsedTimer m_doubleClicked;
    // Where the double click was, in the contents.
    QPoint m_doubleClickAt;
    // The word or block Qt keeps of a double or triple click, and which.
    QTextCursor m_clicked;
    bool m_blocks = false;
    QPointer<QMenu> m_menu;
    bool m_held = false;
    bool m_pressing = false;

    // The numbers of the lists a streamed list from 1 goes on in, drawn as
    // Qt draws a decimal list's markers: right aligned a space before the
    // first line's text (after it, right to left), in the block's font and
    // colour, in the selection's when it holds the item's start. Only the
    // items in `exposed` are drawn.
    void drawListNumbers(const QRect &exposed) const
    {
        QTextDocument *doc = document();
        if (!doc->property("drawsListNumbers").toBool())
            return;
        QAbstractTextDocumentLayout *layout = doc->documentLayout();
        const int dx = isRightToLeft() ? horizontalScrollBar()->maximum() - horizontalScrollBar()->value()
                                       : horizontalScrollBar()->value();
        const QPoint offset(dx, verticalScrollBar()->value());
        const QRectF shown = QRectF(exposed).translated(offset);
        const QTextCursor selected = textCursor();
        const QPalette::ColorGroup group = hasFocus() ? QPalette::Active : QPalette::Inactive;
        QPainter painter(viewport());
        painter.translate(-offset);
        for (QTextList *list : doc->findChildren<QTextList *>(Qt::FindDirectChildrenOnly)) {
            const QTextListFormat format = list->format();
            const int count = list->count();
            if (!format.hasProperty(kListFrom) || count == 0)
                continue;
            if (layout->blockBoundingRect(list->item(0)).top() > shown.bottom()
                || layout->blockBoundingRect(list->item(count - 1)).bottom() < shown.top())
                continue;
            // The first item whose block reaches the exposed rectangle.
            int first = 0;
            for (int last = count - 1; first < last;) {
                const int mid = (first + last) / 2;
                if (layout->blockBoundingRect(list->item(mid)).bottom() < shown.top())
                    first = mid + 1;
                else
                    last = mid;
            }
            const int from = format.intProperty(kListFrom);
            for (int i = first; i < count; ++i) {
                const QTextBlock item = list->item(i);
                if (layout->blockBoundingRect(item).top() > shown.bottom())
                    break;
                const int start = selected.selectionStart() - item.position();
                const int end = selected.selectionEnd() - item.position();
                const bool inSelection = selected.hasSelection() && start <= 0 && end >= 1;
                drawNumber(&painter, item, format, from + i, inSelection ? group : std::optional<QPalette::ColorGroup>());
            }
        }
    }

    void drawNumber(QPainter *painter, const QTextBlock &item, const QTextListFormat &format, int number,
                    std::optional<QPalette::ColorGroup> selection) const
    {
        QTextLayout *lines = item.layout();
        if (!lines || lines->lineCount() == 0)
            return;
        QPaintDevice *device = document()->documentLayout()->paintDevice();
        const QTextCharFormat charFormat = item.charFormat();
        const QFont font = device ? QFont(charFormat.font(), device) : charFormat.font();
        const QFontMetrics metrics(font);
        const QString prefix = format.numberPrefix();
        const QString suffix = format.hasProperty(QTextFormat::ListNumberSuffix) ? format.numberSuffix()
                                                                                 : QStringLiteral(".");
        const QString digits = QString::number(number);
        const QString text = item.blockFormat().layoutDirection() == Qt::RightToLeft ? suffix + digits + prefix
                                                                                      : prefix + digits + suffix;
        const Qt::LayoutDirection direction = item.textDirection();
        QPointF at = lines->position().toPoint();
        const QRectF natural = lines->lineAt(0).naturalTextRect();
        at += natural.topLeft().toPoint();
        if (direction == Qt::RightToLeft)
            at.rx() += natural.width();
        const QSizeF size(metrics.horizontalAdvance(text), metrics.height());
        QRectF box(at, size);
        const qreal space = metrics.horizontalAdvance(QLatin1Char(' '));
        box.translate(direction == Qt::LeftToRight ? -space - size.width() : space, 0);
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        if (selection) {
            painter->setPen(QPen(palette().brush(*selection, QPalette::HighlightedText), 0));
            painter->fillRect(box, palette().brush(*selection, QPalette::Highlight));
        } else {
            QBrush ink = charFormat.foreground();
            if (ink == Qt::NoBrush)
                ink = palette().text();
            painter->setPen(QPen(ink, 0));
        }
        QTextLayout marker(text, font, device);
        marker.setCacheEnabled(true);
        QTextOption option(Qt::AlignLeft | Qt::AlignAbsolute);
        option.setTextDirection(direction);
        marker.setTextOption(option);
        marker.beginLayout();
        QTextLine line = marker.createLine();
        if (line.isValid())
            line.setLeadingIncluded(true);
        marker.endLayout();
        marker.draw(painter, QPointF(box.left(), at.y()));
        painter->restore();
    }

    // Lists copy as they read. A streamed list is kept in lists of the same
    // format a run of items each, which draw as one: copied, they are one
    // list, as the answer rendered whole copies. Joined here, once per
    // copy, rather than in the browser, where each item that joins a list
    // lays out all of it. A list whose numbers are written out in its items
    // has no marker of its own, which Qt's HTML gives a bullet: its items
    // copy as paragraphs at its indent. A streamed quote cut into blocks
    // copies as its one block, in plain text too.
    void copyAsShown(QMimeData *data) const
    {
        const QTextCursor selected = textCursor();
        const char *const continuedList = "continuesTheListAbove";
        const auto runAt = [](const QTextBlock &block) {
            const QTextList *list = block.textList();
            const QTextList *before = block.previous().textList();
            return list && before && list != before && asRendered(list->format()) == asRendered(before->format());
        };
        const auto written = [](const QTextBlock &block) {
            return block.textList() && block.textList()->format().style() == QTextListFormat::ListStyleUndefined
                   && !block.textList()->format().hasProperty(kListFrom);
        };
        const auto numbered = [](const QTextBlock &block) {
            return block.textList() && block.textList()->format().hasProperty(kListFrom);
        };
        const auto quoteGoesOn = goesOn;
        // Only a list the stream made to go on with the one above is joined
        // to it: two lists of one format may also stand one under the other.
        bool differs = false;
        bool cut = false;
        QList<bool> goesOn;
        const QTextBlock first = document()->findBlock(selected.selectionStart());
        const QTextBlock last = document()->findBlock(selected.selectionEnd());
        for (QTextBlock block = first; block.isValid() && block.blockNumber() <= last.blockNumber(); block = block.next()) {
            differs = differs || written(block) || numbered(block);
            if (block != first && runAt(block)) {
                goesOn << block.textList()->property(continuedList).toBool();
                differs = differs || goesOn.constLast();
            }
            cut = cut || (block != first && quoteGoesOn(block));
        }
        // A streamed table kept in tables of a run of rows each copies as
        // the one table they draw as, however few of them it meets.
        bool runs = false;
        const QList<QTextFrame *> frames = document()->rootFrame()->childFrames();
        for (qsizetype i = 0; i < frames.size(); ++i) {
            const QTextFrame *frame = frames.at(i);
            const bool meets =
                frame->firstPosition() <= selected.selectionEnd() && frame->lastPosition() >= selected.selectionStart();
            const bool first = i + 1 < frames.size() && frames.at(i + 1)->format().hasProperty(kTableGoesOn)
                               && !frame->format().hasProperty(kTableGoesOn);
            runs = runs || (meets && (first || frame->format().hasProperty(kTableGoesOn)));
        }
        cut = cut || runs;
        if (!differs && !cut)
            return;
        QTextDocument joined;
        joined.setDefaultFont(document()->defaultFont());
        joined.setDefaultStyleSheet(document()->defaultStyleSheet());
        joined.setIndentWidth(document()->indentWidth());
        QTextCursor edit(&joined);
        edit.beginEditBlock();
        edit.insertFragment(selected.selection());
        // A streamed quote cut into blocks copies as the one block it draws as.
        for (QTextBlock block = joined.begin(); block.isValid();) {
            const QTextBlock next = block.next();
            if (!next.isValid() || !quoteGoesOn(next)) {
                block = next;
                continue;
            }
            QTextCursor join(&joined);
            join.setPosition(next.position() - 1);
            join.deleteChar();
        }
        // The lists whose numbers the browser draws are Qt's own again.
        for (QTextBlock block = joined.begin(); block.isValid(); block = block.next()) {
            if (numbered(block))
                block.textList()->setFormat(asRendered(block.textList()->format()));
        }
        QList<QTextBlock> boundaries;
        for (QTextBlock block = joined.begin().next(); block.isValid(); block = block.next()) {
            if (runAt(block))
                boundaries << block;
        }
        // A first block copied in part may have left its list: the lists
        // after it are the same in both.
        const qsizetype skip = qMax(qsizetype(0), goesOn.size() - boundaries.size());
        const qsizetype from = qMax(qsizetype(0), boundaries.size() - goesOn.size());
        for (qsizetype i = from; i < boundaries.size(); ++i) {
            if (!goesOn.at(skip + i - from))
                continue;
            QList<QTextBlock> items;
            for (QTextBlock item = boundaries.at(i); item.isValid() && item.textList() == boundaries.at(i).textList();
                 item = item.next())
                items << item;
            const int into = boundaries.at(i).previous().textList()->objectIndex();
            for (const QTextBlock &item : std::as_const(items)) {
                QTextBlockFormat format = item.blockFormat();
                format.setObjectIndex(into);
                QTextCursor(item).setBlockFormat(format);
            }
        }
        for (QTextBlock block = joined.begin(); block.isValid(); block = block.next()) {
            if (!written(block))
                continue;
            QTextBlockFormat format = block.blockFormat();
            format.setIndent(format.indent() + block.textList()->format().indent());
            format.clearProperty(QTextFormat::ObjectIndex);
            QTextCursor(block).setBlockFormat(format);
        }
        edit.endEditBlock();
        // Frames are known once the edit is done.
        if (runs)
            joinTableRuns(joined);
        edit.select(QTextCursor::Document);
        const QTextDocumentFragment whole(edit);
        data->setHtml(whole.toHtml());
        if (cut)
            data->setText(whole.toPlainText());
        // Markdown writes a list's numbers out.
        const QString markdown = QStringLiteral("text/markdown");
        if (data->hasFormat(markdown))
            data->setData(markdown, whole.toMarkdown().toUtf8());
        const QString odf = QStringLiteral("application/vnd.oasis.opendocument.text");
        if (data->hasFormat(odf)) {
            QBuffer buffer;
            QTextDocumentWriter writer(&buffer, "ODF");
            if (writer.write(whole))
                data->setData(odf, buffer.data());
        }
    }
};

std::optional<ClickMemory> clickMemoryOf(QTextEdit *browser)
{
    auto *prose = dynamic_cast<ProseBrowser *>(browser);
    return prose ? prose->clickMemory() : std::nullopt;
}

void remakeClickMemory(QTextEdit *browser, const ClickMemory &memory)
{
    if (auto *prose = dynamic_cast<ProseBrowser *>(browser))
        prose->remakeClickMemory(memory);
}


// A prose browser's text is laid out at its row's width before it shows.
// Its viewport's first resize, to that very width, would have QTextEdit lay
// all of it out once more: the resize is dropped when the width is the one
// the text has. Height changes go through, and the view still refits the
// browser to its text (its style may have changed the font meanwhile).
class LaidOutWidth final : public QObject {
public:
    // `passing` says a width is one of a moment, its text laid out at the
    // one to come (a scroll bar about to show).
    LaidOutWidth(QTextBrowser *browser, QObject *refit, std::function<bool(int)> passing = {})
        : QObject(browser)
        , m_browser(browser)
        , m_refit(refit)
        , m_passing(std::move(passing))
    {
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::Resize || watched != m_browser->viewport())
            return false;
        const auto *resize = static_cast<QResizeEvent *>(event);
        const int width = resize->size().width();
        if (width == resize->oldSize().width())
            return false;
        if (!qFuzzyCompare(m_browser->document()->textWidth(), qreal(width)))
            return m_passing && m_passing(width);
        // What the resize does besides: the scroll range follows the new
        // viewport.
        QAbstractTextDocumentLayout *layout = m_browser->document()->documentLayout();
        emit layout->documentSizeChanged(layout->documentSize());
        if (m_refit)
            m_refit->eventFilter(watched, event);
        return true;
    }

private:
    QTextBrowser *m_browser;
    QPointer<QObject> m_refit;
    std::function<bool(int)> m_passing;
};

// A streamed block's piece is placed again only when its place changed:
// at a paint only the open end grows, and each finished piece placed again
// in the same rectangle still had Qt walk its widgets for the next redraw,
// a walk as long as the answer.
class KeptPlacePiece final : public QWidgetItemV2 {
public:
    using QWidgetItemV2::QWidgetItemV2;

    void setGeometry(const QRect &rect) override
    {
        const QWidget *piece = widget();
        if (rect == m_given && piece->geometry() == m_placed && maximumSize() == m_most && !isEmpty())
            return;
        QWidgetItemV2::setGeometry(rect);
        // A hidden piece is not placed: it is placed anew once shown.
        m_given = isEmpty() ? QRect() : rect;
        m_placed = piece->geometry();
        m_most = maximumSize();
    }

private:
    QRect m_given;
    QRect m_placed;
    QSize m_most;
};

// The streamed block's box: its pieces stacked top down at their heights,
// 4 px apart, a stretch below them, as a QVBoxLayout stacks pieces of fixed
// height, with less work per piece at each pass: a measure is read from the
// item's cache and a piece is placed again only when its place changed.
// While it waits (a paint's pieces are built), only the open pieces can
// change, so a change then is measured from the first of them; any other
// change, Qt's own pass over the box included, from the top.
class StreamBlockBox final : public QLayout {
public:
    explicit StreamBlockBox(QWidget *block)
        : QLayout(block)
    {
    }

    ~StreamBlockBox() override
    {
        for (const Entry &entry : std::as_const(m_entries))
            delete entry.item;
    }

    void insertPiece(int index, QWidget *piece)
    {
        addChildWidget(piece);
        insertEntry(index, new KeptPlacePiece(piece));
        // A piece is shown now, while the box waits: shown later, each one
        // laid the whole block out on its own. A browser's text is laid out
        // at the width it is about to get, so placing it resizes nothing.
        if (!isEnabled() && parentWidget() && parentWidget()->isVisible()
            && !piece->testAttribute(Qt::WA_WState_ExplicitShowHide))
            piece->show();
    }

    void addStretch() { insertEntry(int(m_entries.size()), new QSpacerItem(0, 0, QSizePolicy::Minimum, QSizePolicy::Expanding)); }

    // The pieces from `piece` on are the ones still growing.
    void setOpenFrom(const QWidget *piece)
    {
        const int at = piece ? indexOf(piece) : -1;
        m_openFrom = at >= 0 ? at : int(m_entries.size());
    }

    void addItem(QLayoutItem *item) override { insertEntry(int(m_entries.size()), item); }
    [[nodiscard]] int count() const override { return int(m_entries.size()); }
    [[nodiscard]] QLayoutItem *itemAt(int index) const override
    {
        return index >= 0 && index < m_entries.size() ? m_entries.at(index).item : nullptr;
    }
    QLayoutItem *takeAt(int index) override
    {
        if (index < 0 || index >= m_entries.size())
            return nullptr;
        QLayoutItem *item = m_entries.takeAt(index).item;
        changedFrom(index);
        QLayout::invalidate();
        return item;
    }
    // From the end: the pieces looked for are the last ones.
    [[nodiscard]] int indexOf(const QWidget *widget) const override
    {
        for (qsizetype i = m_entries.size() - 1; i >= 0; --i) {
            if (m_entries.at(i).item->widget() == widget)
                return int(i);
        }
        return -1;
    }

    [[nodiscard]] Qt::Orientations expandingDirections() const override
    {
        measure();
        return m_entries.isEmpty() ? Qt::Orientations() : m_entries.constLast().expanding;
    }
    [[nodiscard]] QSize sizeHint() const override
    {
        measure();
        return withMargins(m_entries.isEmpty() ? QSize() : QSize(m_entries.constLast().hintWidth, m_entries.constLast().end));
    }
    [[nodiscard]] QSize minimumSize() const override
    {
        measure();
        return withMargins(m_entries.isEmpty() ? QSize() : QSize(m_entries.constLast().minWidth, m_entries.constLast().minEnd));
    }
    [[nodiscard]] QSize maximumSize() const override { return {QLAYOUTSIZE_MAX, QLAYOUTSIZE_MAX}; }

    void invalidate() override
    {
        // A piece placed refits itself to its new width. Qt's activation
        // after a paint invalidates every piece: only the open ones changed,
        // and measured from the top, each paint cost more as the answer grew.
        changedFrom(m_placing >= 0 ? m_placing : isEnabled() && !m_activating ? 0 : m_openFrom);
        QLayout::invalidate();
    }

    // Places the pieces a paint held back, as Qt's activation does.
    void activateHeld()
    {
        const QScopedValueRollback<bool> activating(m_activating, true);
        activate();
    }

    void setGeometry(const QRect &rect) override
    {
        QLayout::setGeometry(rect);
        measure();
        const QRect inner = rect.marginsRemoved(contentsMargins());
        int from = qMin(m_placeFrom, int(m_entries.size()));
        if (inner.topLeft() != m_inner.topLeft() || inner.width() != m_inner.width())
            from = 0;
        const int n = int(m_entries.size());
        // Only the stretch follows the block's height.
        if (from == n && inner.height() != m_inner.height() && n > 0 && m_entries.constLast().item->spacerItem())
            from = n - 1;
        m_inner = inner;
        m_placeFrom = n;
        for (int i = from; i < n; ++i) {
            const Entry &entry = m_entries.at(i);
            // The stretch takes what is left below the pieces.
            const int height = entry.item->spacerItem() ? qMax(0, inner.height() - entry.top) : entry.height;
            const QScopedValueRollback<int> placing(m_placing, i);
            entry.item->setGeometry(QRect(inner.x(), inner.y() + entry.top, inner.width(), height));
        }
    }

private:
    struct Entry {
        QLayoutItem *item = nullptr;
        int height = 0;
        int top = 0;
        // Running over the entries up to this one: the bottom of the last
        // piece shown (at its hint and at its minimum), whether one is
        // shown, the widest hints and what they expand to.
        int end = 0;
        int minEnd = 0;
        bool shown = false;
        int hintWidth = 0;
        int minWidth = 0;
        Qt::Orientations expanding;
    };

    void insertEntry(int index, QLayoutItem *item)
    {
        index = qBound(0, index, int(m_entries.size()));
        Entry entry;
        entry.item = item;
        m_entries.insert(index, entry);
        changedFrom(index);
        QLayout::invalidate();
    }

    void changedFrom(int index)
    {
        m_measureFrom = qMin(m_measureFrom, index);
        m_placeFrom = qMin(m_placeFrom, index);
    }

    // A hidden piece takes no room and no spacing; the spacing goes only
    // between pieces shown, as a QBoxLayout puts it.
    void measure() const
    {
        const int n = int(m_entries.size());
        if (m_measureFrom >= n)
            return;
        const int gap = qMax(0, spacing());
        for (int i = qMax(0, m_measureFrom); i < n; ++i) {
            Entry &entry = m_entries[i];
            const Entry *before = i > 0 ? &m_entries.at(i - 1) : nullptr;
            int end = before ? before->end : 0;
            int minEnd = before ? before->minEnd : 0;
            bool shown = before && before->shown;
            const QLayoutItem *item = entry.item;
            const QSize hint = item->sizeHint();
            const QSize least = item->minimumSize();
            const QSize most = item->maximumSize();
            entry.height = qBound(least.height(), hint.height(), qMax(least.height(), most.height()));
            if (item->isEmpty()) {
                entry.top = end;
            } else {
                entry.top = shown ? end + gap : end;
                end = entry.top + entry.height;
                minEnd = (shown ? minEnd + gap : minEnd) + least.height();
                shown = true;
            }
            entry.end = end;
            entry.minEnd = minEnd;
            entry.shown = shown;
            entry.hintWidth = qMax(before ? before->hintWidth : 0, hint.width());
            entry.minWidth = qMax(before ? before->minWidth : 0, least.width());
            entry.expanding = (before ? before->expanding : Qt::Orientations()) | item->expandingDirections();
        }
        m_measureFrom = n;
    }

    [[nodiscard]] QSize withMargins(QSize size) const
    {
        const QMargins m = contentsMargins();
        return {qMax(0, size.width()) + m.left() + m.right(), qMax(0, size.height()) + m.top() + m.bottom()};
    }

    mutable QList<Entry> m_entries;
    mutable int m_measureFrom = 0;
    int m_placeFrom = 0;
    int m_openFrom = 0;
    int m_placing = -1;
    bool m_activating = false;
    QRect m_inner;
};

// A new piece goes in at the size its block gives it: shown at a new
// widget's 100x30, a code card laid its header and body out there (the code
// wrapped at that width, a scroll bar shown for it) and all of it again once
// placed. Styled first, as at its show, so its height is the styled one.
void sizeAsPlaced(QWidget *piece, const QWidget *block)
{
    if (!block->isVisible() || !block->testAttribute(Qt::WA_WState_Polished))
        return;
    piece->ensurePolished();
    // Not yet placed: it keeps counting as a widget its layout sizes.
    const bool placed = piece->testAttribute(Qt::WA_Resized);
    piece->resize(block->contentsRect().width(), piece->sizeHint().height());
    piece->setAttribute(Qt::WA_Resized, placed);
    // Where it goes, the stretch's place: shown at the block's top, that
    // room was drawn again with it.
    if (const QLayout *box = block->layout(); box && box->count() > 0 && box->itemAt(box->count() - 1)->spacerItem())
        piece->move(box->itemAt(box->count() - 1)->geometry().topLeft());
}

// Delivers the layout requests posted for `widget` and the widgets in it,
// the innermost first, so that what they place is placed now.
void settleLayouts(QWidget *widget)
{
    const QList<QWidget *> inside = widget->findChildren<QWidget *>();
    for (auto it = inside.crbegin(); it != inside.crend(); ++it)
        QCoreApplication::sendPostedEvents(*it, QEvent::LayoutRequest);
    QCoreApplication::sendPostedEvents(widget, QEvent::LayoutRequest);
    // A selectable label lays its text out at its first paint at a new size
    // and asks for a paint again: measured at its size now, it is laid out.
    for (QWidget *inner : inside) {
        if (auto *label = qobject_cast<QLabel *>(inner); label && label->textInteractionFlags() != Qt::NoTextInteraction)
            (void)label->heightForWidth(label->width());
    }
}

// The streamed block's box places the pieces held back (above), now.
void placeHeldPieces(QWidget *block)
{
    if (QLayout *box = block->layout(); box && !box->isEnabled()) {
        box->setEnabled(true);
        if (auto *pieces = dynamic_cast<StreamBlockBox *>(box))
            pieces->activateHeld();
        else
            box->activate();
    }
}

// The width to fit a stream browser to: a browser made in this same pass
// keeps the width it was laid out at until it is given its own.
int laidOutWidth(const QTextBrowser *browser)
{
    return browser->testAttribute(Qt::WA_Resized) ? 0 : int(browser->document()->textWidth());
}

// The index of the first segment an answer block still lacks, while the
// window builds it a piece per turn.
const char *const kPendingPiece = "pendingPiece";

// The pieces one paint of a stream makes at most: a card costs the paint
// most of a millisecond.
constexpr qsizetype kStreamPiecesPerPaint = 8;

int nextPiece(const QWidget *block)
{
    const QVariant next = block->property(kPendingPiece);
    return next.isValid() ? next.toInt() : -1;
}

// Whether a card's path can name a file: no system's file name holds a
// NUL, and a lone surrogate is no character, written as another one.
bool namesAFile(const QString &path)
{
    for (qsizetype i = 0; i < path.size(); ++i) {
        const QChar c = path.at(i);
        if (c.isNull())
            return false;
        if (c.isHighSurrogate() && i + 1 < path.size() && path.at(i + 1).isLowSurrogate())
            ++i;
        else if (c.isSurrogate())
            return false;
    }
    return true;
}

// A card header's words as its title shows them: a file name's hidden
// characters as their bytes, as the explorer shows them. A backslash stays
// single, the separator a Windows path is written with.
QString shownHeaderText(const QString &text)
{
    QStringList parts = text.split(QLatin1Char('\\'));
    for (QString &part : parts)
        part = shownName(part);
    return parts.join(QLatin1Char('\\'));
}

// The header a fence line gives: what follows its whole run of backticks
// or tildes, however long, with its trailing blanks kept for the header's
// own reading.
QString fenceHeaderOf(const QString &line)
{
    qsizetype start = 0;
    while (start < line.size() && line.at(start).isSpace())
        ++start;
    qsizetype end = start;
    while (end < line.size() && line.at(end) == line.at(start))
        ++end;
    return line.mid(end);
}

QString fileNameForLanguage(const QString &lang)
{
    const QString l = lang.toLower();
    if (l == QLatin1String("py") || l == QLatin1String("python"))
        return QStringLiteral("file.py");
    if (l == QLatin1String("js") || l == QLatin1String("javascript") || l == QLatin1String("jsx"))
        return QStringLiteral("file.js");
    if (l == QLatin1String("ts") || l == QLatin1String("tsx") || l == QLatin1String("typescript"))
        return QStringLiteral("file.ts");
    if (l == QLatin1String("json"))
        return QStringLiteral("file.json");
    if (l == QLatin1String("md") || l == QLatin1String("markdown"))
        return QStringLiteral("file.md");
    if (l == QLatin1String("cmake"))
        return QStringLiteral("CMakeLists.txt");
    for (const char *c : {"c", "h", "cpp", "cxx", "hpp"}) {
        if (l == QLatin1String(c))
            return QStringLiteral("file.cpp");
    }
    return QStringLiteral("file.txt");
}

const char *const kCardCode = "chatCode";

// The block's first prose browser as it reads, top down: a streamed block
// makes some of them after the ones below.
QTextBrowser *firstBody(QWidget *block)
{
    QLayout *box = block ? block->layout() : nullptr;
    for (int i = 0; box && i < box->count(); ++i) {
        if (auto *browser = qobject_cast<QTextBrowser *>(box->itemAt(i)->widget());
            browser && browser->objectName() == QLatin1String("chatAssistantBody"))
            return browser;
    }
    return nullptr;
}

// The block's last piece, `piece`, goes after the pieces above it for a
// screen reader (the parent's children) and for Tab (the focus chain), as
// a piece made last does: a kept browser, or the open end once the
// finished text's browser goes in above it.
void readLast(QWidget *block, QWidget *piece)
{
    piece->raise();
    QLayout *box = block->layout();
    const int own = box->indexOf(piece);
    QWidget *before = nullptr;
    for (int i = (own < 0 ? box->count() : own) - 1; i >= 0 && !before; --i) {
        QWidget *part = box->itemAt(i)->widget();
        if (!part)
            continue;
        if (part->focusPolicy() & Qt::TabFocus)
            before = part;
        for (QWidget *w = part->nextInFocusChain(); w != part && part->isAncestorOf(w); w = w->nextInFocusChain()) {
            if (w->focusPolicy() & Qt::TabFocus)
                before = w;
        }
    }
    if (before)
        QWidget::setTabOrder(before, piece);
}

// The widgets of `part` Tab stops at, in its focus chain's order.
QList<QWidget *> tabStops(QWidget *part)
{
    QList<QWidget *> stops;
    if (part->focusPolicy() & Qt::TabFocus)
        stops.append(part);
    for (QWidget *w = part->nextInFocusChain(); w != part && part->isAncestorOf(w); w = w->nextInFocusChain()) {
        if (w->focusPolicy() & Qt::TabFocus)
            stops.append(w);
    }
    return stops;
}

// A piece made between others, `piece`, goes between them for a screen
// reader and for Tab too, as in a block made whole: made after them, it
// was read and reached last.
void readInPlace(QWidget *block, QWidget *piece)
{
    QLayout *box = block->layout();
    const int own = box->indexOf(piece);
    QWidget *next = nullptr;
    for (int i = own + 1; i < box->count() && !next; ++i)
        next = box->itemAt(i)->widget();
    // Made last, it is read and reached last already, as a streamed piece
    // is: each Tab stop moved in the chain walked thousands of them.
    if (!next)
        return;
    piece->stackUnder(next);
    QWidget *before = nullptr;
    for (int i = own - 1; i >= 0 && !before; --i) {
        if (QWidget *part = box->itemAt(i)->widget(); part && !part->isHidden()) {
            const QList<QWidget *> stops = tabStops(part);
            if (!stops.isEmpty())
                before = stops.constLast();
        }
    }
    // First of the block to take Tab: after what Tab reaches before the
    // pieces below, the piece it replaces still among them.
    for (int i = own + 1; !before && i < box->count(); ++i) {
        QWidget *part = box->itemAt(i)->widget();
        const QList<QWidget *> stops = part ? tabStops(part) : QList<QWidget *>();
        if (stops.isEmpty())
            continue;
        QWidget *w = stops.constFirst()->previousInFocusChain();
        for (int guard = 0; guard < 64 && !before && w != stops.constFirst(); ++guard, w = w->previousInFocusChain()) {
            if (w->focusPolicy() != Qt::NoFocus && !w->isAncestorOf(part) && !piece->isAncestorOf(w) && w != piece
                && !w->isWindow())
                before = w;
        }
        break;
    }
    if (!before)
        return;
    for (QWidget *stop : tabStops(piece)) {
        QWidget::setTabOrder(before, stop);
        before = stop;
    }
}

// The height a code body of `breaks` line breaks is shown at.
int codeBodyHeight(qsizetype breaks)
{
    const int lines = int(qBound(qsizetype(2), breaks + 1, qsizetype(16)));
    return qMin(220, 15 * lines + 10);
}

// Shows the lines from their start: setPlainText and a new wrap mode scroll
// to the cursor at the first line's start, the far end of a right-to-left
// line, by what the width the body has then leaves.
void showCodeStart(QPlainTextEdit *body)
{
    QScrollBar *across = body->horizontalScrollBar();
    across->setValue(body->isRightToLeft() ? across->maximum() : across->minimum());
}

void fitCodeBody(QPlainTextEdit *body, const QString &code)
{
    body->setFixedHeight(codeBodyHeight(code.count(QLatin1Char('\n'))));
}

// The table `doc` ends with, nothing but its empty last block after it.
QTextTable *lastTable(QTextDocument *doc)
{
    const QList<QTextFrame *> frames = doc->rootFrame()->childFrames();
    auto *table = frames.isEmpty() ? nullptr : qobject_cast<QTextTable *>(frames.constLast());
    if (!table || table->lastPosition() + 1 != doc->lastBlock().position() || doc->lastBlock().length() != 1)
        return nullptr;
    return table;
}

// A row whose first cell is still coming: it renders as a paragraph until
// its second pipe arrives.
bool comingRow(const QString &line)
{
    return !TranscriptMarkdown::isTableRow(line) && line.trimmed().startsWith(QLatin1Char('|'));
}

// Whether `open` holds the `kept` lines and a new line after them.
bool goesOnAfter(const QString &open, const QString &kept)
{
    return open.size() > kept.size() && open.at(kept.size()) == QLatin1Char('\n') && open.startsWith(kept);
}

// An item's marker still coming: it renders as a paragraph until its
// blank arrives, or as nothing but a blank line.
bool comingItem(const QString &line)
{
    static const QRegularExpression marker(QStringLiteral("^\\s*(?:[-*+]|\\d{1,9}[.)]?)\\s*$"));
    return !line.trimmed().isEmpty() && marker.match(line).hasMatch();
}

// The numbered item `line` numbered `number` instead.
QString numberedAs(const QString &line, const QString &number)
{
    static const QRegularExpression digits(QStringLiteral("^(\\s*)\\d+"));
    const QRegularExpressionMatch m = digits.match(line);
    return m.captured(1) + number + line.mid(m.capturedEnd());
}

// A line the block walk takes into a quote.
bool isQuoteLine(const QString &line)
{
    return line.trimmed().startsWith(QLatin1Char('>'));
}

// A quote's rendered text that leaves no mark open a later line could
// close, and whose last word is not styled by what follows it: the quote's
// next lines then render alone as they do after it. Code stands between
// isolates; a bracket may start a link over code, so none is taken.
bool closesItsMarks(QStringView rendered)
{
    static const QRegularExpression rated(QStringLiteral("\\b(?:high|medium|low)\\s*$"),
                                          QRegularExpression::CaseInsensitiveOption);
    bool code = false;
    for (const QChar c : rendered) {
        if (c == QChar(0x2066) || c == QChar(0x2069)) {
            if (code == (c == QChar(0x2066)))
                return false;
            code = !code;
        } else if (c == QLatin1Char('[') || (!code && QStringView(u"*`~").contains(c))) {
            return false;
        }
    }
    return !code && !rated.match(rendered).hasMatch();
}

// The runs of `block` from its character `from` on.
QList<std::pair<QString, QTextCharFormat>> runsOf(const QTextBlock &block, int from)
{
    QList<std::pair<QString, QTextCharFormat>> runs;
    for (auto run = block.begin(); !run.atEnd(); ++run) {
        const QTextFragment fragment = run.fragment();
        const int start = fragment.position() - block.position();
        const int skip = qMax(0, from - start);
        if (skip >= fragment.length())
            continue;
        if (!runs.isEmpty() && runs.constLast().second == fragment.charFormat())
            runs.last().first += fragment.text().mid(skip);
        else
            runs.append({fragment.text().mid(skip), fragment.charFormat()});
    }
    return runs;
}

// A character that sets the direction of what follows it up to its end:
// an embedding, override or isolate a block cut would end. Code's own
// isolates close before any cut.
bool setsDirection(QChar c)
{
    switch (c.direction()) {
    case QChar::DirLRE:
    case QChar::DirLRO:
    case QChar::DirRLE:
    case QChar::DirRLO:
    case QChar::DirPDF:
    case QChar::DirRLI:
    case QChar::DirFSI:
        return true;
    default:
        return false;
    }
}

// A character the bidi algorithm may lay out otherwise across a block cut:
// a right-to-left letter or Arabic digit, which its neutral neighbours
// follow, or one that sets the direction of what follows it.
bool anyRightToLeft(QStringView text)
{
    return std::any_of(text.begin(), text.end(), [](QChar c) {
        const QChar::Direction d = c.direction();
        return d == QChar::DirR || d == QChar::DirAL || d == QChar::DirAN || setsDirection(c);
    });
}

bool anyExplicitDirection(QStringView text)
{
    return std::any_of(text.begin(), text.end(), setsDirection);
}

// Whether a right to left letter stands on both sides of the blank before
// `at`: the blank and all around it then take the quote's own direction,
// cut there or not.
bool rightToLeftAround(const QString &text, int at)
{
    const auto strong = [](QChar c) { return c.direction() == QChar::DirR || c.direction() == QChar::DirAL; };
    return at >= 2 && at < text.size() && strong(text.at(at - 2)) && strong(text.at(at));
}

// Whether `text` holds a letter that gives a paragraph its direction.
bool anyStrong(QStringView text)
{
    return std::any_of(text.begin(), text.end(), [](QChar c) {
        return c.direction() == QChar::DirL || c.direction() == QChar::DirR || c.direction() == QChar::DirAL;
    });
}

// Whether `prose` renders as `shown` does: the same text with only blank
// lines after it, or the same rendering.
template<typename Render>
bool rendersAsShown(const QString &prose, const QString &shown, Render &&html)
{
    if (shown.isEmpty() || !prose.startsWith(shown))
        return false;
    const QStringView rest = QStringView(prose).mid(shown.size());
    if (rest.isEmpty())
        return true;
    // Blank lines after indented code are lines of that code.
    QStringView last = QStringView(shown);
    while (!last.isEmpty() && last.back().isSpace())
        last.chop(1);
    last = last.mid(last.lastIndexOf(QLatin1Char('\n')) + 1);
    const bool code = last.startsWith(QLatin1String("    ")) || last.startsWith(QLatin1Char('\t'));
    if (!code && rest.front() == QLatin1Char('\n') && rest.trimmed().isEmpty())
        return true;
    return html(prose) == html(shown);
}

// `line` joined to a segment's text as the split joins it: leading empty
// lines are dropped.
void joinLine(QString &buffer, const QString &line)
{
    if (!buffer.isEmpty())
        buffer += QLatin1Char('\n');
    buffer += line;
}

// The line a long text's cut puts between its start and its end. Prose
// after it is a piece of its own: a streamed answer's start stays as it was
// laid out while its end is added, and a whole rendering splits it alike.
bool isCutMarker(const QString &line)
{
    static const QRegularExpression cut(QStringLiteral("^\\[… \\d+ characters cut\\]$"));
    return line.startsWith(QLatin1Char('[')) && cut.match(line).hasMatch();
}

void applyCodeWrap(QPlainTextEdit *body, bool wrap)
{
    body->setLineWrapMode(wrap ? QPlainTextEdit::WidgetWidth : QPlainTextEdit::NoWrap);
    body->setHorizontalScrollBarPolicy(wrap ? Qt::ScrollBarAlwaysOff : Qt::ScrollBarAsNeeded);
    showCodeStart(body);
}

// New blocks keep the glyphs their layout shaped: a layout drops them, and
// the first paint of every block shaped all of its text a second time. Set
// before the layout runs: the document tells of a change before laying it out.
void keepShapedGlyphs(QTextDocument *doc, QObject *context)
{
    QObject::connect(doc, &QTextDocument::contentsChange, context, [doc](int from, int, int added) {
        for (QTextBlock block = doc->findBlock(from); block.isValid() && block.position() <= from + added;
             block = block.next()) {
            if (QTextLayout *layout = block.layout(); layout && !layout->cacheEnabled())
                layout->setCacheEnabled(true);
        }
    });
}

} // namespace

QList<ChatTranscriptView::MdSeg> ChatTranscriptView::splitMarkdown(const QString &text)
{
    QList<MdSeg> segments;
    QString prose;
    MdSeg code;
    QString fence;
    bool inFence = false;
    QList<qsizetype> item;
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (const QString &line : lines) {
        // A line that ends the item its fence stands in ends the card, and
        // is read as one after it.
        if (inFence && TranscriptMarkdown::leavesFence(line, fence, item)) {
            segments.append(code);
            inFence = false;
        }
        const QString marker = TranscriptMarkdown::fenceMarker(line, item);
        const bool fenceLine = inFence ? TranscriptMarkdown::closesFence(line, fence, item) : !marker.isEmpty();
        if (!inFence)
            item = TranscriptMarkdown::fenceItem(line, item);
        if (!inFence && !prose.isEmpty() && isCutMarker(line)) {
            segments.append(MdSeg{false, prose, {}, {}});
            prose.clear();
        }
        if (!fenceLine) {
            QString &buffer = inFence ? code.text : prose;
            if (!buffer.isEmpty())
                buffer += QLatin1Char('\n');
            buffer += line;
            continue;
        }
        if (!inFence) {
            if (!prose.isEmpty()) {
                segments.append(MdSeg{false, prose, {}, {}});
                prose.clear();
            }
            code = MdSeg{true, {}, {}, {}};
            parseFenceHeader(fenceHeaderOf(line), &code.lang, &code.path);
            fence = marker;
            inFence = true;
        } else {
            segments.append(code);
            inFence = false;
        }
    }
    if (!prose.isEmpty())
        segments.append(MdSeg{false, prose, {}, {}});
    if (inFence)
        segments.append(code);
    return segments;
}

void ChatTranscriptView::parseFenceHeader(const QString &header, QString *lang, QString *path)
{
    // Read by hand: a QRegularExpression fails on a lone surrogate, and the
    // header is the model's text.
    const auto digits = [](const QString &text, qsizetype from) {
        qsizetype end = from;
        while (end < text.size() && text.at(end) >= QLatin1Char('0') && text.at(end) <= QLatin1Char('9'))
            ++end;
        return end;
    };
    // The language is the header's first word, as markdown ends it: at a
    // space, tab, line or page feed or carriage return. The path is the
    // rest as written, its inner blanks and every other character kept:
    // Apply writes the file the header names, not one its words join to.
    const auto blank = [](QChar c) {
        return c == QLatin1Char(' ') || (c.unicode() >= 0x09 && c.unicode() <= 0x0d);
    };
    // Only those blanks are padding at the header's ends: any other, a
    // no-break space or a line separator, is part of the name it gives.
    const auto unpadded = [&blank](const QString &text) {
        qsizetype from = 0;
        qsizetype to = text.size();
        while (from < to && blank(text.at(from)))
            ++from;
        while (to > from && blank(text.at(to - 1)))
            --to;
        return text.mid(from, to - from);
    };
    QString language;
    QString file;
    const QString h = unpadded(header);
    const qsizetype line = digits(h, 0);
    const qsizetype column = line > 0 && line < h.size() && h.at(line) == QLatin1Char(':') ? digits(h, line + 1) : -1;
    if (column > line + 1 && column + 1 < h.size() && h.at(column) == QLatin1Char(':')) {
        file = unpadded(h.mid(column + 1));
    } else if (h.startsWith(QLatin1Char('{'))) {
        // An attribute list, {.python .numberLines}: classes, no file.
        language = h;
    } else if (const auto gap = std::find_if(h.cbegin(), h.cend(), blank); gap != h.cend()) {
        const qsizetype start = gap - h.cbegin();
        qsizetype rest = start;
        while (rest < h.size() && blank(h.at(rest)))
            ++rest;
        language = h.left(start);
        file = h.mid(rest);
    } else if (!h.isEmpty()) {
        const qsizetype dot = h.lastIndexOf(QLatin1Char('.'));
        const qsizetype suffix = dot < 0 ? 0 : h.size() - dot - 1;
        if (h.contains(QLatin1Char('/')) || h.contains(QLatin1Char('\\')))
            file = h;
        else if (dot >= 0 && suffix >= 1 && suffix <= 12)
            file = h;
        else
            language = h;
    }
    if (lang)
        *lang = language;
    if (path)
        *path = file;
}

QTextBrowser *ChatTranscriptView::makeProseBrowser(const QString &text, QWidget *parent, const QString *html)
{
    ProseBrowser *browser = nullptr;
    {
        const ScrollPartsStyledAtShow held;
        browser = new ProseBrowser(parent);
        ScrollPartsStyledAtShow::hold(browser);
    }
    browser->setObjectName(QStringLiteral("chatAssistantBody"));
    browser->setBeforeUse([this](QTextDocument *doc) { joinBeforeUse(doc); });
    browser->setBeforePaint([this](QTextDocument *doc, const QRectF &drawn) { pinWaitingRuns(doc, drawn); });
    scrollOnCtrlWheel(browser);
    browser->setReadOnly(true);
    browser->setOpenExternalLinks(false);
    browser->setOpenLinks(false);
    browser->setFrameShape(QFrame::NoFrame);
    QFont font = browser->font();
    font.setPixelSize(15);
    browser->setFont(font);
    // Its document is a copy of one holding the style sheet: parsing the
    // sheet again was a large part of making a browser. Set up as the
    // browser sets up the document it makes.
    const QString sheet = markdownStyleSheet();
    if (!m_sheetDocument || m_sheetDocument->defaultStyleSheet() != sheet) {
        delete m_sheetDocument.data();
        m_sheetDocument = new QTextDocument(this);
        m_sheetDocument->setDefaultStyleSheet(sheet);
    }
    QTextDocument *doc = m_sheetDocument->clone(browser);
    doc->setPageSize(QSizeF(0, 0));
    doc->documentLayout()->setPaintDevice(browser->viewport());
    doc->setDefaultFont(browser->font());
    doc->setUndoRedoEnabled(browser->document()->isUndoRedoEnabled());
    browser->setDocument(doc);
    keepShapedGlyphs(doc, browser);
    browser->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    browser->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    browser->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    applyBrowserTheme(browser);
    connect(browser, &QTextBrowser::anchorClicked, this, &ChatTranscriptView::citationClicked);
    connect(browser, &QTextEdit::selectionChanged, this, [this, browser] { noteSelection(browser, browser->textCursor().hasSelection()); });
    // An answer's prose spans the row. The width comes first, and its
    // viewport's too: QTextEdit lays the text out at its viewport's width,
    // a new widget's 100 px, then all of it again at the row's.
    const int width = proseWidth(rowWidthFor(text.size(), font));
    // Not yet placed: it keeps counting as a widget its layout sizes.
    const bool placed = browser->testAttribute(Qt::WA_Resized);
    browser->resize(width, browser->height());
    browser->setAttribute(Qt::WA_Resized, placed);
    fitBrowser(browser, width);
    browser->viewport()->installEventFilter(
        new LaidOutWidth(browser, this, [this, browser](int width) { return widthBeforeScrollBar(browser, width); }));
    // The style sheet's font comes with the polish: polished at its show,
    // after its text went in, the browser laid all of it out once more.
    // Polished now only where its parent is, so it is styled as at its show.
    if (parent && parent->testAttribute(Qt::WA_WState_Polished))
        browser->ensurePolished();
    setProseHtml(browser, html ? *html : proseHtml(text));
    fitBrowser(browser, width);
    return browser;
}

// proseHtml's `html` as the browser's text, as setHtml puts it there.
void ChatTranscriptView::setProseHtml(QTextBrowser *browser, const QString &html)
{
    if (!m_proseShapes.fill(browser->document(), html)) {
        browser->setHtml(html);
        return;
    }
    // What setHtml does besides: the cursor back at the start.
    browser->setTextCursor(QTextCursor(browser->document()));
}

QWidget *ChatTranscriptView::makeAssistantBlock(const QString &text, bool streaming, int pieces)
{
    // A streaming answer's block starts empty: the stream's paints fill it.
    if (streaming) {
        auto *block = new QWidget(buildParent(m_column));
        block->setObjectName(QStringLiteral("chatAssistantBlock"));
        // It grows every frame and draws nothing of its own.
        block->setAttribute(Qt::WA_StaticContents);
        auto *box = new StreamBlockBox(block);
        box->setContentsMargins(0, 0, 0, 0);
        box->setSpacing(4);
        // Until its row has grown to it, the block's room differs from its
        // pieces: the stretch below them takes the difference, which the
        // layout spread between the pieces before, moving and drawing again
        // every piece at each paint.
        box->addStretch();
        // It grows to its pieces before placing them: placed first in the
        // old height, every piece moved up, then down again once the row
        // grew, and the whole view was drawn twice at each paint.
        box->setSizeConstraint(QLayout::SetMinimumSize);
        return block;
    }
    return makeAnswerBlock(text, splitMarkdown(text), pieces);
}

// The block of an answer split into `segments`; without segments, the text
// as one prose piece.
QWidget *ChatTranscriptView::makeAnswerBlock(const QString &text, const QList<MdSeg> &segments, int pieces)
{
    auto *block = new QWidget(buildParent(m_column));
    block->setObjectName(QStringLiteral("chatAssistantBlock"));
    // Styled now where its holder is, as at its show: its cards and prose
    // are then styled as they are made, not made unstyled and styled again.
    if (block->parentWidget() && block->parentWidget()->testAttribute(Qt::WA_WState_Polished))
        block->ensurePolished();
    auto *box = new QVBoxLayout(block);
    box->setContentsMargins(0, 0, 0, 0);
    box->setSpacing(4);
    if (segments.isEmpty()) {
        box->addWidget(makeProseBrowser(text, block));
        return block;
    }
    block->setProperty(kPendingPiece, addAnswerPieces(block, segments, 0, pieces));
    return block;
}

// Adds prose browsers and code cards for the segments from `from` on, at
// most `pieces` of them (all when negative); returns the first segment left
// for later, or -1 once the block is whole.
int ChatTranscriptView::addAnswerPieces(QWidget *block, const QList<MdSeg> &segments, int from, int pieces)
{
    auto *box = qobject_cast<QVBoxLayout *>(block->layout());
    int added = 0;
    for (int i = from; i < segments.size(); ++i) {
        if (pieces >= 0 && added == pieces)
            return i;
        const MdSeg &segment = segments.at(i);
        if (segment.isCode) {
            // Made in the block: moving a built card there would restyle it.
            box->addWidget(makeCodeCard(segment.lang, segment.path, segment.text, block));
            ++added;
        } else if (!segment.text.trimmed().isEmpty()) {
            box->addWidget(makeProseBrowser(segment.text, block));
            ++added;
        }
    }
    return -1;
}

// Adds the next piece of a finished answer to its block, started when
// missing; true when the block was whole already and the turn is free for
// what comes next.
bool ChatTranscriptView::addAnswerPiece(Item &item)
{
    if (item.partial && nextPiece(item.partial) < 0)
        return true;
    if (!item.partial) {
        item.pieces = splitMarkdown(item.text);
        item.styled = false;
        standAside(item.holder);
        const QScopedValueRollback<QWidget *> building(m_buildParent, item.holder);
        item.partial = makeAnswerBlock(item.text, item.pieces, 1);
    } else if (const int from = nextPiece(item.partial); from >= 0) {
        item.partial->setProperty(kPendingPiece, addAnswerPieces(item.partial, item.pieces, from, 1));
    }
    if (nextPiece(item.partial) < 0)
        item.pieces.clear();
    return false;
}

void ChatTranscriptView::completeAnswer(Item &item)
{
    if (const int from = item.partial ? nextPiece(item.partial) : -1; from >= 0)
        item.partial->setProperty(kPendingPiece, addAnswerPieces(item.partial, item.pieces, from, -1));
    item.pieces.clear();
}

QWidget *ChatTranscriptView::makeCodeCard(const QString &lang, const QString &path, const QString &code,
                                          QWidget *parent)
{
    QWidget *in = parent ? parent : m_column;
    // Each part is styled as soon as it has its name, where its parent is
    // styled already, as at its show: polished late, every style call made
    // on it before had its rules computed only for the polish to compute
    // them again, and the title's and the code's text went in in the
    // unstyled font, to be laid out again in the sheet's.
    const bool styledNow = in->testAttribute(Qt::WA_WState_Polished);
    const auto styled = [styledNow](QWidget *part) {
        if (styledNow)
            part->ensurePolished();
    };
    auto *card = new QFrame(in);
    card->setObjectName(QStringLiteral("chatCodeCard"));
    card->setAttribute(Qt::WA_StyledBackground);
    styled(card);
    // Its height is its header's and its body's: while a streamed block
    // waits for its row to grow, a card that took up the slack moved every
    // piece below it by a pixel or two, and all of them were drawn again.
    card->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    auto *box = new QVBoxLayout(card);
    box->setContentsMargins(0, 0, 0, 0);
    box->setSpacing(0);

    auto *header = new QWidget(card);
    header->setObjectName(QStringLiteral("chatCodeHeader"));
    styled(header);
    auto *headerBox = new QHBoxLayout(header);
    headerBox->setContentsMargins(10, 6, 8, 6);
    headerBox->setSpacing(8);
    auto *title = new QLabel(header);
    title->setObjectName(QStringLiteral("chatCodeTitle"));
    styled(title);
    title->setTextFormat(Qt::PlainText);
    title->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // The header is the model's text: its controls and invisible or
    // bidirectional characters show as their bytes, so none hides or turns
    // the title. A path that can name no
    // file (a NUL, a lone surrogate the backend would write as another
    // character) is shown, but neither opened nor applied.
    const bool names = !path.isEmpty() && namesAFile(path);
    if (!path.isEmpty()) {
        title->setText(ChatToolView::inDirection(shortPath(shownHeaderText(path)), header->isRightToLeft()));
        title->setToolTip(shownHeaderText(path));
    } else {
        title->setText(ChatToolView::inDirection(lang.isEmpty() ? tr("code") : shownHeaderText(lang), header->isRightToLeft()));
    }
    if (names) {
        title->setCursor(Qt::PointingHandCursor);
        title->setProperty("openPath", path);
        title->installEventFilter(this);
    }
    headerBox->addWidget(title, 1);
    auto *copy = new QPushButton(tr("Copy"), header);
    copy->setObjectName(QStringLiteral("chatCodeCopy"));
    styled(copy);
    copy->setCursor(Qt::PointingHandCursor);
    copy->setFlat(true);
    headerBox->addWidget(copy);
    // Only code with a path can be applied: a card without one has no
    // Apply button at all, not a hidden one.
    if (names) {
        auto *apply = new QPushButton(tr("Apply"), header);
        apply->setObjectName(QStringLiteral("chatCodeApply"));
        styled(apply);
        apply->setCursor(Qt::PointingHandCursor);
        apply->setFlat(true);
        headerBox->addWidget(apply);
        connect(apply, &QPushButton::clicked, this, [this, card, apply, path] {
            emit applyCodeRequested(path, cardCode(card));
            apply->setText(tr("Applied"));
            QTimer::singleShot(1400, apply, [apply] { apply->setText(tr("Apply")); });
        });
    }
    box->addWidget(header);

    QPlainTextEdit *body = nullptr;
    {
        const ScrollPartsStyledAtShow held;
        body = new QPlainTextEdit(card);
        ScrollPartsStyledAtShow::hold(body);
    }
    body->setObjectName(QStringLiteral("chatCodeBody"));
    // Its palette before its polish, which puts the sheet's colours over it.
    const BrandPalette p = BrandPalette::current();
    QPalette pal = body->palette();
    for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        pal.setColor(group, QPalette::Base, p.inset);
        pal.setColor(group, QPalette::Text, p.textBody);
        pal.setColor(group, QPalette::WindowText, p.textBody);
    }
    body->setPalette(pal);
    body->viewport()->setPalette(pal);
    styled(body);
    scrollOnCtrlWheel(body);
    body->setReadOnly(true);
    body->setFrameShape(QFrame::NoFrame);
    // The highlighter is set up on the empty document, so the text is
    // coloured once as it goes in rather than again by a delayed pass.
    // Given its language before the document: made on it, it coloured the
    // empty document for the plain language and again for its own.
    auto *highlighter = new CodeSyntaxHighlighter(nullptr);
    highlighter->setParent(body->document());
    highlighter->setLanguage(CodeSyntaxHighlighter::languageFromPath(path.isEmpty() ? fileNameForLanguage(lang) : path));
    highlighter->setDocument(body->document());
    // A streamed card starts empty, as its new document is.
    if (!code.isEmpty())
        body->setPlainText(code);
    body->setTabChangesFocus(true);
    connect(body, &QPlainTextEdit::selectionChanged, this, [this, body] { noteSelection(body, body->textCursor().hasSelection()); });
    body->setFocusPolicy(Qt::NoFocus);
    applyCodeWrap(body, m_codeWordWrap);
    // Right to left, a value counts from the lines' far end: left as it was
    // when more code or another width changed the range, the part shown
    // moved, and a card streamed in showed its long lines elsewhere than the
    // same card made whole. It keeps its place from their start instead.
    QScrollBar *across = body->horizontalScrollBar();
    connect(across, &QScrollBar::rangeChanged, body, [body, across, before = across->maximum()](int, int max) mutable {
        if (body->isRightToLeft())
            across->setValue(across->value() + max - before);
        before = max;
    });
    fitCodeBody(body, code);
    box->addWidget(body);

    // The code is read when clicked: a card streamed in gets its code late.
    card->setProperty(kCardCode, code);
    connect(copy, &QPushButton::clicked, card, [this, card, copy] {
        QApplication::clipboard()->setText(cardCode(card));
        copy->setText(tr("Copied"));
        QTimer::singleShot(1200, copy, [copy] { copy->setText(tr("Copy")); });
    });
    return card;
}

namespace {

// On the viewport of a piece of a block made anew while a drag in it was
// held: Qt sends the rest of the drag there, so its moves go on in the new
// piece, and the old block, kept hidden until the release, goes then.
class DragHandedOn final : public QObject {
public:
    DragHandedOn(QWidget *from, QWidget *to, QWidget *block)
        : QObject(from)
        , m_to(to)
        , m_block(block)
    {
        to->setProperty(kHeld, true);
    }

    // On the viewport that took a drag on, which no enter marked as under
    // the mouse.
    static constexpr const char *kHeld = "chatDragHeld";

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        const QEvent::Type type = event->type();
        if (type != QEvent::MouseMove && type != QEvent::MouseButtonRelease)
            return QObject::eventFilter(watched, event);
        const auto *mouse = static_cast<QMouseEvent *>(event);
        if (m_to) {
            QMouseEvent passed(type, m_to->mapFromGlobal(mouse->globalPosition()), mouse->globalPosition(), mouse->button(),
                               mouse->buttons(), mouse->modifiers());
            QCoreApplication::sendEvent(m_to, &passed);
        }
        if (type == QEvent::MouseButtonRelease && !mouse->buttons().testFlag(Qt::LeftButton)) {
            if (m_to)
                m_to->setProperty(kHeld, QVariant());
            if (m_block)
                m_block->deleteLater();
        }
        return true;
    }

private:
    QPointer<QWidget> m_to;
    QPointer<QWidget> m_block;
};

QTextCursor cursorOf(QWidget *piece);
void putCursor(QWidget *piece, const QTextCursor &cursor);
QRect cursorRectOf(QWidget *piece, const QTextCursor &cursor);

QWidget *viewportOf(QWidget *piece)
{
    auto *area = qobject_cast<QAbstractScrollArea *>(piece);
    return area ? area->viewport() : nullptr;
}

} // namespace

// The answer's block made anew in the colours, words and direction now in
// force; an open stream's block starts again empty and its next paint
// renders all it got.
void ChatTranscriptView::rebuildAnswerBlock(int index)
{
    Item &item = m_items[index];
    // A stream waiting its turn has nothing made yet.
    if (!item.holder || !item.holder->layout() || !item.content || isWaitingStream(item))
        return;
    // The place read holds while the block is made again.
    if (!m_stickToBottom && verticalScrollBar() && m_heldPlace < 0)
        m_heldPlace = verticalScrollBar()->value();
    const bool open = item.streaming && index == m_streamIndex;
    QLayout *box = item.holder->layout();
    QWidget *old = item.content;
    // The user's selection, caret and focus go to the same characters in
    // the new block; a focused button to its namesake.
    const std::optional<StreamPlace> place = noteStreamPlace(true, old);
    QWidget *focus = QApplication::focusWidget();
    if (focus && !old->isAncestorOf(focus))
        focus = nullptr;
    // A drag held in it: the press stays with the old piece.
    QWidget *pressed = place && place->widget && QGuiApplication::mouseButtons().testFlag(Qt::LeftButton)
                           ? viewportOf(place->widget)
                           : nullptr;
    const auto *prose = place ? dynamic_cast<const ProseBrowser *>(place->widget.data()) : nullptr;
    if (pressed && !(prose && prose->held()) && !pressed->underMouse() && !pressed->property(DragHandedOn::kHeld).toBool())
        pressed = nullptr;
    QWidget *block = makeAssistantBlock(item.streaming ? item.streamText : item.text, open);
    const int at = box->indexOf(old);
    box->removeWidget(old);
    if (auto *vbox = qobject_cast<QBoxLayout *>(box); vbox && at >= 0)
        vbox->insertWidget(at, block);
    else
        box->addWidget(block);
    block->show();
    item.content = block;
    item.browser = block->findChild<QTextBrowser *>(QStringLiteral("chatAssistantBody"));
    if (open) {
        // Its paints make it again a few pieces at a time, but at once up to
        // the piece holding the user's place or focus, which is kept in it,
        // and, scrolled up, up to a view's height under the view: the view
        // showed the block's start until the paints had made them again.
        qsizetype upTo = -1;
        const auto holds = [](QWidget *piece, QWidget *what) { return what && (piece == what || piece->isAncestorOf(what)); };
        const int viewEnd = verticalScrollBar()->value() + 2 * viewport()->height();
        bool under = m_stickToBottom || !this->widget();
        for (int i = 0; old->layout() && i < old->layout()->count(); ++i) {
            QWidget *widget = old->layout()->itemAt(i)->widget();
            if (!widget || widget->isHidden())
                continue;
            const bool shown = !under;
            under = under || widget->mapTo(this->widget(), QPoint()).y() >= viewEnd;
            if (shown || holds(widget, place ? place->widget.data() : nullptr) || holds(widget, focus))
                upTo = i;
        }
        // Following the end, the view shows the block's end: all of it is
        // made again at once, or the view showed its start growing back.
        if (m_stickToBottom && old->layout())
            upTo = old->layout()->count();
        while (!flushStream(true) && m_build.block && m_build.block->layout()->count() <= upTo + 1) {
        }
        // A new font pending made the block again in that paint.
        block = m_items[index].content;
    }
    QWidget *kept = place ? keepStreamPlace(*place, block) : nullptr;
    // The drag goes on in the new piece from where it started: pressed
    // there with nothing selected (a press into a selection would drag it
    // away), then given the selection back.
    QWidget *takes = kept ? viewportOf(kept) : nullptr;
    if (pressed && takes) {
        const QTextCursor selected = cursorOf(kept);
        QTextCursor start = selected;
        start.setPosition(selected.anchor());
        putCursor(kept, start);
        const QRect caret = cursorRectOf(kept, start);
        const QPointF at(caret.left(), caret.center().y());
        QMouseEvent press(QEvent::MouseButtonPress, at, takes->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(takes, &press);
        putCursor(kept, selected);
        pressed->installEventFilter(new DragHandedOn(pressed, takes, old));
    }
    if (focus && old->isAncestorOf(QApplication::focusWidget())) {
        const auto named = [&focus](QWidget *in) {
            QList<QWidget *> shown;
            for (QWidget *w : in->findChildren<QWidget *>(focus->objectName())) {
                if (w->isVisibleTo(in) && w->metaObject() == focus->metaObject())
                    shown.append(w);
            }
            return shown;
        };
        const qsizetype nth = named(old).indexOf(focus);
        if (const QList<QWidget *> now = named(block); nth >= 0 && nth < now.size())
            now.at(nth)->setFocus(Qt::OtherFocusReason);
    }
    // Hidden holding the focus, it would pass it on and the view scroll to
    // where it went.
    old->hide();
    if (!pressed || !takes)
        old->deleteLater();
}

void ChatTranscriptView::setCodeWordWrap(bool wrap)
{
    m_codeWordWrap = wrap;
    const auto bodies = findChildren<QPlainTextEdit *>(QStringLiteral("chatCodeBody"));
    for (QPlainTextEdit *body : bodies)
        applyCodeWrap(body, wrap);
}

void ChatTranscriptView::beginAssistantStream(const QString &label)
{
    Q_UNUSED(label);
    // An end waiting for a row gone has nothing left to make.
    if (m_streamFinal && (m_streamIndex < 0 || m_streamIndex >= m_items.size())) {
        endStreamWith(*std::exchange(m_streamFinal, std::nullopt));
        startWaitingStreams();
    }
    hideAgentStatus();
    finishThinking();
    Item &item = appendHolderItem(Assistant);
    item.streaming = true;
    item.streamText.clear();
    // The answer before still ending, its paints go on a few pieces each
    // and this one takes its text meanwhile: its paints come after.
    if (m_streamFinal) {
        const int index = int(m_items.size()) - 1;
        m_waitingStreams.append({index, std::nullopt});
        realizeAppended(index);
        scrollToBottomIfNeeded(false);
        return;
    }
    m_streamIndex = int(m_items.size()) - 1;
    resetStreamBuild(nullptr);
    realizeAppended(m_streamIndex);
    // The first paint's browser is made now, an event before that paint:
    // made in it, it held the GUI thread longest of all.
    if (QWidget *block = m_items[m_streamIndex].content; block && block->layout()) {
        resetStreamBuild(block);
        // The stream fits each piece as it makes it, and a new width refits
        // them all: its end has none of them to fit again.
        noteFitted(m_items[m_streamIndex]);
        // Its text's fonts are loaded now too: bold, italic and code.
        m_build.spare = makeProseBrowser(QStringLiteral("**a** *a* `a`"), block);
    }
    scrollToBottomIfNeeded(false);
}

void ChatTranscriptView::appendAssistantDelta(const QString &delta)
{
    if (!m_waitingStreams.isEmpty()) {
        const WaitingStream &waiting = m_waitingStreams.constLast();
        if (!waiting.final)
            m_items[waiting.index].streamText += delta;
        return;
    }
    if (m_streamIndex < 0 || m_streamIndex >= m_items.size() || m_streamFinal)
        return;
    m_items[m_streamIndex].streamText += delta;
    // Started only when idle: restarting on every delta would hold a steady
    // stream back until it paused, and a burst of deltas is one paint.
    if (!m_streamPaintTimer->isActive())
        m_streamPaintTimer->start(kStreamPaintMs);
}

// A piece of the streamed block goes above the stretch that ends it.
void ChatTranscriptView::addStreamPiece(QWidget *piece)
{
    QLayout *box = m_build.block->layout();
    const int last = box->count() - 1;
    const int at = last >= 0 && box->itemAt(last)->spacerItem() ? last : box->count();
    if (auto *pieces = dynamic_cast<StreamBlockBox *>(box))
        pieces->insertPiece(at, piece);
    else if (auto *vbox = qobject_cast<QBoxLayout *>(box))
        vbox->insertWidget(at, piece);
    m_build.placed.append(piece);
}

void ChatTranscriptView::resetStreamBuild(QWidget *block)
{
    if (m_build.table)
        pinWaitingRuns(m_build.table->document());
    // A stream ended without its final text leaves the open card as it is.
    if (m_build.card)
        m_build.card->setProperty(kCardCode, cardCode(m_build.card));
    // A screen reader reading the stream reads the finished answer as one
    // rendered whole; without one, nothing of the answer is laid out again.
    if (JoinedForReaders::instance().active() && m_build.block) {
        const auto bodies = m_build.block->findChildren<QTextBrowser *>(QStringLiteral("chatAssistantBody"));
        for (QTextBrowser *body : bodies) {
            joinCutQuotes(body->document());
            joinTablesInPlace(body->document());
        }
    }
    // A stream ended without its final text leaves its open end as a
    // finished piece: a reader starting later and a plain click treat it so.
    if (m_build.tail)
        m_build.tail->setProperty("streamTail", QVariant());
    for (QTextBrowser *growing : {m_build.main.data(), m_build.tail.data()}) {
        if (growing)
            setGrowing(growing, false);
    }
    delete m_build.spare.data();
    m_build = StreamBuild();
    m_build.block = block;
}

// One whole line of the stream, split as the final answer is split.
void ChatTranscriptView::streamLine(const QString &line)
{
    StreamBuild &b = m_build;
    if (b.inFence && TranscriptMarkdown::leavesFence(line, b.fence, b.fenceItem)) {
        closeStreamCard();
        b.inFence = false;
    }
    const QString marker = TranscriptMarkdown::fenceMarker(line, b.fenceItem);
    const bool fenceLine = b.inFence ? TranscriptMarkdown::closesFence(line, b.fence, b.fenceItem) : !marker.isEmpty();
    if (!b.inFence)
        b.fenceItem = TranscriptMarkdown::fenceItem(line, b.fenceItem);
    if (!b.inFence && !b.prose.isEmpty() && isCutMarker(line))
        closeStreamProse();
    if (!fenceLine) {
        joinLine(b.inFence ? b.code.text : b.prose, line);
        return;
    }
    if (!b.inFence) {
        closeStreamProse();
        b.code = MdSeg{true, {}, {}, {}};
        parseFenceHeader(fenceHeaderOf(line), &b.code.lang, &b.code.path);
        b.fence = marker;
        b.inFence = true;
        // The card is made when first shown, at its fence's end or the
        // paint's end: its height is known then and it is placed once.
        b.card = nullptr;
    } else {
        closeStreamCard();
        b.inFence = false;
    }
}

// Moves the finished blocks at the front of the open prose into its browser
// for good: from a line the block walk reaches with nothing open, the rest
// renders alone as it does after them.
void ChatTranscriptView::commitStreamProse()
{
    StreamBuild &b = m_build;
    if (b.committed >= b.prose.size())
        return;
    // While a press on the open end is held its text stays there: moved on
    // into the segment's browser, the drag went on from the open end's start.
    if (const auto *pressed = dynamic_cast<const ProseBrowser *>(b.tail.data()); pressed && pressed->held())
        return;
    // The walk goes on from where the last paint's got: walking all of the
    // open text at each paint grew with an open list, quote or table.
    const QStringView open = QStringView(b.prose).mid(b.committed);
    qsizetype length = 0;
    const qsizetype cut = TranscriptMarkdown::commitLine(open, b.commitScan, &length);
    if (cut == 0 || open.first(length).trimmed().isEmpty())
        return;
    appendProseChunk(b.prose.mid(b.committed, length - 1));
    b.committed += length;
    TranscriptMarkdown::dropLines(b.commitScan, cut, length);
}

// Adds rendered blocks after those the segment's browser holds, as one
// rendering of the whole text would lay them out.
void ChatTranscriptView::appendProseChunk(const QString &chunk)
{
    keepBeforeLongQuote();
    StreamBuild &b = m_build;
    QLayout *box = b.block->layout();
    // A table the open end shows takes its last rows first: rendered anew,
    // all of it was laid out again.
    if (!b.main && b.tail && b.tail->isVisible() && b.table && chunk != b.tailText)
        (void)extendStreamTable(chunk);
    // A list or quote the open end shows takes the chunk's last items or
    // lines in place: rendered anew, a long one was laid out all again at
    // once.
    const bool shown = !b.main && b.tail && b.tail->isVisible() && chunk.startsWith(b.tailText) && !b.tailText.isEmpty();
    if (shown && b.tailText != chunk && ((b.list && extendStreamList(chunk)) || (b.quote && extendStreamQuote(chunk))))
        fitBrowser(b.tail, laidOutWidth(b.tail));
    // The open end's browser already shows a chunk that renders as it
    // does: it becomes the segment's browser, and the text is not laid out
    // a second time in a new one.
    const bool same = shown && (b.tailText == chunk || streamHtml(chunk) == streamHtml(b.tailText));
    // A long quote that ended is finished like any block: the open end
    // keeps it and goes on after it, so a quote after it is cut as it was
    // and the end moves nothing. A short one moves as any chunk does.
    if (!b.main && b.tail && (!b.tailKept.isNull() || (same && b.quote && hasCutQuotes(b.tail->document())))) {
        QTextDocument *doc = b.tail->document();
        if (!same) {
            putRendered(doc, chunk, b.tailKept.position() + 1);
            fitBrowser(b.tail, laidOutWidth(b.tail));
        }
        b.tailKept = QTextCursor(doc);
        b.tailKept.movePosition(QTextCursor::End);
        b.tailKept.setKeepPositionOnInsert(true);
        b.tailText.clear();
        b.quote = nullptr;
        b.list = nullptr;
        b.table = nullptr;
        return;
    }
    if (same) {
        b.quote = nullptr;
        b.main = b.tail;
        b.tail = nullptr;
        b.tailText.clear();
        b.main->setProperty("streamTail", QVariant());
        setGrowing(b.main, true);
        return;
    }
    if (!b.main) {
        b.main = takeSpareBrowser(chunk);
        const bool kept = b.main;
        if (!kept) {
            const QString html = streamHtml(chunk);
            b.main = makeProseBrowser(chunk, b.block, &html);
        }
        setGrowing(b.main, true);
        if (const int at = b.tail ? box->indexOf(b.tail) : -1; at >= 0 && dynamic_cast<StreamBlockBox *>(box))
            static_cast<StreamBlockBox *>(box)->insertPiece(at, b.main);
        else if (auto *vbox = qobject_cast<QBoxLayout *>(box); vbox && at >= 0)
            vbox->insertWidget(at, b.main);
        else
            addStreamPiece(b.main);
        if (kept)
            b.main->show();
        if (b.tail)
            readLast(b.block, b.tail);
        return;
    }
    QTextDocument *doc = b.main->document();
    QAbstractTextDocumentLayout *layout = doc->documentLayout();
    // What the new blocks may touch starts at the old last block.
    const qreal from = layout->blockBoundingRect(doc->lastBlock()).top();
    {
        // Qt's layout asks for all of the browser to be drawn again when
        // its text grows; only the old last block and what follows changed.
        const QSignalBlocker quiet(layout);
        putRendered(doc, chunk);
        // A browser made in this same pass keeps the width it was laid out
        // at until it is given its own.
        fitBrowser(b.main, laidOutWidth(b.main));
    }
    emit layout->documentSizeChanged(layout->documentSize());
    QWidget *port = b.main->viewport();
    const int top = qMax(0, int(std::floor(from)) - 1);
    port->update(QRect(0, top, port->width(), qMax(0, port->height() - top)));
}

// A quote the open end shows after blocks the segment's browser holds, a
// quote about to be cut: the segment's browser becomes the open end, and
// shows the open text after its blocks, so the quote is cut there and the
// segment's end moves nothing. Left in a browser of its own, the long
// quote was rendered whole into the segment's browser at the end. What
// moves is the open text, about a part of the quote, whatever came before.
void ChatTranscriptView::keepBeforeLongQuote()
{
    StreamBuild &b = m_build;
    // Hidden itself, not for a hidden view (another tab): the quote is cut
    // there all the same.
    if (!b.main || !b.tail || b.tail->isHidden() || !b.tailKept.isNull() || !b.quote || b.quote != b.tail->document()
        || b.quoteFrom != b.committed || b.tailText.isEmpty())
        return;
    const QTextLayout *laid = b.quote->lastBlock().layout();
    if (!laid || laid->lineCount() <= kQuotePartLines)
        return;
    // The open end's own browser is kept hidden for the next prose; a
    // selection made in it, and the focus, go with what it showed.
    const QTextCursor selected = b.tail->textCursor();
    const bool focused = b.tail->hasFocus();
    keepTailAsSpare();
    b.tail = b.main;
    b.main = nullptr;
    b.tail->setProperty("streamTail", true);
    // What it shows after its blocks is rendered anew at each paint.
    setGrowing(b.tail, false);
    QTextDocument *doc = b.tail->document();
    b.tailKept = QTextCursor(doc);
    b.tailKept.movePosition(QTextCursor::End);
    b.tailKept.setKeepPositionOnInsert(true);
    b.quote = nullptr;
    b.list = nullptr;
    b.table = nullptr;
    const int from = b.tailKept.position() + 1;
    putRendered(doc, b.tailText, from);
    noteStreamTable(b.tailText);
    noteStreamList(b.tailText);
    noteStreamQuote(b.tailText);
    fitBrowser(b.tail, laidOutWidth(b.tail));
    // The same text renders alike after the blocks: each position moves on
    // by where it starts. A caret a click put there moves too: a Shift and a
    // click later select from it.
    if (selected.hasSelection() || selected.position() > 0 || focused) {
        QTextCursor moved(doc);
        moved.setPosition(qMin(from + selected.anchor(), doc->characterCount() - 1));
        moved.setPosition(qMin(from + selected.position(), doc->characterCount() - 1), QTextCursor::KeepAnchor);
        b.tail->setTextCursor(moved);
    }
    if (focused)
        b.tail->setFocus(Qt::OtherFocusReason);
}

// The open end's browser out of the block's pieces, hidden and kept for
// the next prose: making a browser cost as much as rendering its text.
void ChatTranscriptView::keepTailAsSpare()
{
    StreamBuild &b = m_build;
    b.tail->hide();
    QLayout *box = b.block->layout();
    delete box->takeAt(box->indexOf(b.tail));
    delete b.spare.data();
    b.spare = b.tail;
    b.tail = nullptr;
}

bool ChatTranscriptView::showsOpen(int position) const
{
    return m_build.tailKept.isNull() || position > m_build.tailKept.position();
}

void ChatTranscriptView::putRendered(QTextDocument *doc, const QString &text, int from)
{
    // A text such as a lone quote mark renders as nothing at all.
    const bool nothing = text.trimmed().isEmpty() || streamHtml(text) == streamHtml(QString());
    QTextCursor cursor(doc);
    if (from >= 0 && from < doc->characterCount()) {
        cursor.beginEditBlock();
        // The block at `from` stays, so the one before is not laid out
        // again; with nothing to show it goes too.
        cursor.setPosition(nothing ? from - 1 : from);
        cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
        cursor.removeSelectedText();
    } else {
        from = -1;
        cursor.movePosition(QTextCursor::End);
    }
    if (!nothing) {
        QTextDocument &scratch = scratchRendering(doc, streamHtml(text));
        const QTextBlock first = scratch.begin();
        // The format's list is the scratch's, another object here (maybe
        // the list above, which the item would join). The fragment brings
        // the list's other items in a list of their own: the first joins it.
        QTextBlockFormat format = first.blockFormat();
        format.clearProperty(QTextFormat::ObjectIndex);
        if (from < 0) {
            cursor.insertBlock(format, first.charFormat());
        } else {
            cursor.setBlockFormat(format);
            cursor.setBlockCharFormat(first.charFormat());
        }
        const QTextBlock opened = cursor.block();
        if (first.textList())
            cursor.createList(first.textList()->format());
        cursor.insertFragment(QTextDocumentFragment(&scratch));
        if (const QTextList *mates = opened.next().textList(); opened.textList() && mates
            && first.textList()->count() > 1 && mates != opened.textList()) {
            format.setObjectIndex(mates->objectIndex());
            QTextCursor(opened).setBlockFormat(format);
        }
    }
    if (from >= 0)
        cursor.endEditBlock();
}

// Ends the open prose segment: all of it goes into its browser, the open
// end's browser goes.
void ChatTranscriptView::closeStreamProse()
{
    keepBeforeLongQuote();
    StreamBuild &b = m_build;
    const bool some = !b.prose.trimmed().isEmpty() && b.committed < b.prose.size();
    if (!b.main && b.tail && !b.tailKept.isNull()) {
        // The open end holds the segment's finished blocks: it is the
        // segment's browser, what it shows after them renders as the rest.
        b.tail->setProperty("streamTail", QVariant());
        const QString rest = b.prose.mid(b.committed);
        if (b.quote && b.tail->isVisible() && b.tailText != rest && extendStreamQuote(rest))
            fitBrowser(b.tail, laidOutWidth(b.tail));
        if (b.table && rest != b.tailText)
            (void)extendStreamTable(rest);
        if (rest.trimmed().isEmpty() || !rendersAsShown(rest, b.tailText, [this](const QString &t) { return streamHtml(t); })) {
            b.quote = nullptr;
            if (!rest.trimmed().isEmpty() || !b.tailText.isEmpty())
                putRendered(b.tail->document(), rest, b.tailKept.position() + 1);
        }
        fitBrowser(b.tail, laidOutWidth(b.tail));
        b.tail->show();
        b.tail = nullptr;
    } else if (!b.main && b.tail && some) {
        // A segment never cut keeps the browser it streamed into.
        b.tail->setProperty("streamTail", QVariant());
        // A quote the open end shows takes its last lines in place.
        if (b.quote && b.tail->isVisible() && b.tailText != b.prose.mid(b.committed)
            && extendStreamQuote(b.prose.mid(b.committed)))
            fitBrowser(b.tail, laidOutWidth(b.tail));
        // What the open end shows is laid out already: rendering a long
        // paragraph again held the GUI thread. A table it shows takes its
        // last rows first.
        if (b.table && b.prose.mid(b.committed) != b.tailText)
            (void)extendStreamTable(b.prose.mid(b.committed));
        if (!rendersAsShown(b.prose, b.tailText, [this](const QString &t) { return streamHtml(t); })) {
            b.quote = nullptr;
            setProseHtml(b.tail, streamHtml(b.prose));
        }
        fitBrowser(b.tail, laidOutWidth(b.tail));
        b.tail->show();
        b.tail = nullptr;
    } else {
        // Out of the block's pieces at once, so the block's first body is
        // never the open end; kept for the next prose.
        if (b.tail)
            keepTailAsSpare();
        if (some)
            appendProseChunk(b.prose.mid(b.committed));
    }
    if (b.main)
        setGrowing(b.main, false);
    b.prose.clear();
    b.committed = 0;
    b.commitScan = {};
    b.main = nullptr;
    b.quote = nullptr;
    b.tailKept = QTextCursor();
}

void ChatTranscriptView::showStreamTail(const QString &partial)
{
    StreamBuild &b = m_build;
    // A quote a blank line ended, a block starting under it: the quote is
    // finished before that block's line is whole, or the two rendered anew.
    if (b.quote && !b.main && b.tail && b.tail->isVisible() && b.quote == b.tail->document() && b.quoteFrom == b.committed
        && hasCutQuotes(b.quote) && TranscriptMarkdown::startsFlatBlock(partial)
        && TranscriptMarkdown::fenceMarker(partial, b.fenceItem).isEmpty()) {
        // The segment's lines end with the blank one; the block's line
        // joins them after a line break.
        const QString ended = b.prose.mid(b.committed);
        if (ended.endsWith(QLatin1Char('\n')) && !ended.endsWith(QLatin1String("\n\n")) && extendStreamQuote(ended)
            && b.tailText == ended) {
            appendProseChunk(ended);
            b.committed = b.prose.size() + 1;
            TranscriptMarkdown::dropLines(b.commitScan, ended.count(QLatin1Char('\n')) + 1, ended.size() + 1);
        }
    }
    QString open = b.prose.mid(b.committed);
    if (!partial.isEmpty() && TranscriptMarkdown::fenceMarker(partial, b.fenceItem).isEmpty())
        joinLine(open, partial);
    const bool show = !open.trimmed().isEmpty() && !(b.committed == 0 && b.prose.isEmpty() && open.isEmpty());
    if (!show) {
        if (b.tail && !b.tailKept.isNull()) {
            if (!b.tailText.isEmpty())
                putRendered(b.tail->document(), QString(), b.tailKept.position() + 1);
        } else if (b.tail) {
            b.tail->hide();
        }
        b.tailText.clear();
        return;
    }
    if (!b.tail) {
        b.tail = takeSpareBrowser(QString());
        if (!b.tail)
            b.tail = makeProseBrowser(QString(), b.block);
        b.tail->setProperty("streamTail", true);
        addStreamPiece(b.tail);
        b.tailText.clear();
    }
    keepBeforeLongQuote();
    QTextDocument *doc = b.tail->document();
    const qreal height = b.tail->isVisible() ? doc->size().height() : -1;
    if (extendStreamTable(open)) {
        fitBrowser(b.tail, laidOutWidth(b.tail));
    } else if (extendStreamTail(open)) {
        // Words that leave its height as it was leave the block as it was:
        // fitted again, it was laid out anew, every piece of it.
        if (doc->size().height() != height)
            fitBrowser(b.tail, laidOutWidth(b.tail));
    } else if (extendStreamList(open) || extendStreamQuote(open)) {
        fitBrowser(b.tail, laidOutWidth(b.tail));
    } else {
        // A long text goes in at the width it will be shown at.
        if (b.tailKept.isNull() && !b.tail->testAttribute(Qt::WA_Resized)) {
            const int width = proseWidth(rowWidthFor(open.size(), b.tail->font()));
            if (!qFuzzyCompare(b.tail->document()->textWidth(), qreal(width))) {
                b.tail->clear();
                b.tail->resize(width, b.tail->height());
                b.tail->setAttribute(Qt::WA_Resized, false);
                b.tail->document()->setTextWidth(width);
            }
        }
        // A row under a table is not shown while its first cell is still
        // coming, nor an item under an item while its marker is, whichever
        // way the table or list was shown before.
        const qsizetype cut = open.lastIndexOf(QLatin1Char('\n'));
        const QString above = cut > 0 ? open.left(cut) : QString();
        const QString line = above.mid(above.lastIndexOf(QLatin1Char('\n')) + 1);
        const bool row = cut > 0 && comingRow(open.mid(cut + 1))
                         && (TranscriptMarkdown::isTableRow(line) || TranscriptMarkdown::isTableSeparator(line));
        const bool item = cut > 0 && comingItem(open.mid(cut + 1))
                          && TranscriptMarkdown::listItem(line) != TranscriptMarkdown::ListItem::None;
        b.quote = nullptr;
        const auto render = [&](const QString &shown) {
            if (!b.tailKept.isNull())
                putRendered(doc, shown, b.tailKept.position() + 1);
            else
                setProseHtml(b.tail, streamHtml(shown));
        };
        render(row || item ? above : open);
        const bool held = row ? lastTable(doc) != nullptr : item && doc->lastBlock().textList();
        if ((row || item) && !held)
            render(open);
        b.tailText = held ? above : open;
        noteInlinePieces();
        noteStreamTable(b.tailText);
        noteStreamList(b.tailText);
        noteStreamQuote(b.tailText);
        fitBrowser(b.tail, laidOutWidth(b.tail));
    }
    b.tail->show();
}

// The kept open end as a new prose browser holding `text`, rendered as
// one made anew renders it; null when none is kept. Making a browser (its
// widgets, style and show) cost as much as rendering its text.
QTextBrowser *ChatTranscriptView::takeSpareBrowser(const QString &text)
{
    StreamBuild &b = m_build;
    QTextBrowser *browser = b.spare;
    if (!browser || browser->parentWidget() != b.block)
        return nullptr;
    b.spare = nullptr;
    readLast(b.block, browser);
    browser->setProperty("streamTail", QVariant());
    setProseHtml(browser, streamHtml(text));
    browser->verticalScrollBar()->setValue(0);
    browser->horizontalScrollBar()->setValue(0);
    fitBrowser(browser, rowWidth());
    return browser;
}

// Plain words added to the open end's last line go in at its end, as the
// rendering puts them: rendering it all again was most of a paint's work.
bool ChatTranscriptView::extendStreamTail(const QString &open)
{
    StreamBuild &b = m_build;
    if (b.tailText.isEmpty() || !open.startsWith(b.tailText))
        return false;
    const QString added = open.mid(b.tailText.size());
    // Plain words go in at the end first: the paragraph's last piece
    // rendered again for them cost more and drew more of it at each paint.
    const QString words = added.isEmpty() ? QString(QLatin1String("")) : TranscriptMarkdown::plainContinuation(b.tailText, added);
    if (!words.isNull()) {
        QTextDocument *doc = b.tail->document();
        const bool noted = b.inlineTail == b.tail && b.inlineShown == b.tailText.size()
                           && b.inlineChars == doc->characterCount() && b.inlineCommitted == b.committed;
        if (!words.isEmpty()) {
            b.table = nullptr;
            QTextCursor cursor(doc);
            cursor.movePosition(QTextCursor::End);
            cursor.insertText(words);
        }
        b.tailText = open;
        // The last piece goes on with the words; a line they began is one
        // of the paragraph, read again when marks follow on it.
        if (noted) {
            b.inlineShown = open.size();
            b.inlineChars = doc->characterCount();
            if (const qsizetype nl = added.lastIndexOf(QLatin1Char('\n')); nl >= 0) {
                b.inlineLine = open.size() - added.size() + nl + 1;
                b.inlineLineSettled = false;
            }
        }
        return true;
    }
    if (extendInlinePieces(open)) {
        b.tailText = open;
        b.inlineShown = open.size();
        return true;
    }
    return false;
}

// `piece` (a paragraph's text from a word on) as it renders after other
// words of its paragraph: its blank before it, its marks in their formats.
// Null when it renders as more than one block.
QTextDocumentFragment ChatTranscriptView::inlinePiece(const QTextDocument *like, const QString &piece, QString *shown)
{
    QTextDocument &scratch = scratchRendering(like, proseHtml(QStringLiteral("x ") + piece));
    if (scratch.blockCount() != 1)
        return {};
    QTextCursor cursor(&scratch);
    cursor.setPosition(1);
    cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
    if (shown)
        *shown = scratch.firstBlock().text().mid(1);
    return QTextDocumentFragment(cursor);
}

// After the open end was rendered whole: when it is one paragraph, the
// word its later paints render on from, and where it shows.
void ChatTranscriptView::noteInlinePieces()
{
    StreamBuild &b = m_build;
    b.inlineTail = nullptr;
    const QString &open = b.tailText;
    QTextDocument *doc = b.tail ? b.tail->document() : nullptr;
    if (!doc || open.isEmpty())
        return;
    // One paragraph, whose direction is set: whole lines of it, its last
    // line one of it so far.
    using Line = TranscriptMarkdown::ParagraphLine;
    bool directed = false;
    Line lastLine = Line::Other;
    qsizetype lineFrom = 0;
    for (qsizetype at = 0; at <= open.size();) {
        const qsizetype nl = open.indexOf(QLatin1Char('\n'), at);
        const qsizetype end = nl < 0 ? open.size() : nl;
        lastLine = nl < 0 && end == at ? Line::Open : TranscriptMarkdown::paragraphLine(QStringView(open).mid(at, end - at));
        if (lastLine == Line::Other)
            return;
        directed = directed || lastLine == Line::Settled;
        lineFrom = at;
        at = end + 1;
    }
    if (!directed)
        return;
    const qsizetype from = TranscriptMarkdown::inlineCut(open, 0);
    if (from <= 0)
        return;
    QString shown;
    if (inlinePiece(doc, open.mid(from), &shown).isEmpty())
        return;
    const QTextBlock last = doc->lastBlock();
    if (!last.text().endsWith(shown))
        return;
    b.inlineTail = b.tail;
    b.inlineFrom = from;
    b.inlineAt = last.position() + last.length() - 1 - int(shown.size());
    b.inlineShown = open.size();
    b.inlineChars = doc->characterCount();
    b.inlineCommitted = b.committed;
    b.inlineLine = lineFrom;
    b.inlineLineSettled = lastLine == Line::Settled;
}

// Words added to the open end's paragraph: what it shows from the last
// piece on is rendered again with them, not all of the paragraph. A piece
// ends at a word all before which renders alike whatever comes.
bool ChatTranscriptView::extendInlinePieces(const QString &open)
{
    StreamBuild &b = m_build;
    QTextDocument *doc = b.tail->document();
    if (!b.inlineTail || b.inlineTail != b.tail || b.inlineShown != b.tailText.size() || b.inlineChars != doc->characterCount()
        || b.inlineCommitted != b.committed)
        return false;
    const QStringView added = QStringView(open).mid(b.tailText.size());
    if (added.isEmpty())
        return true;
    // The open line goes on and each new line is one of the paragraph: a
    // line later words could make another block is read whole again.
    using Line = TranscriptMarkdown::ParagraphLine;
    qsizetype lineFrom = b.inlineLine;
    bool settled = b.inlineLineSettled;
    for (qsizetype at = 0; at <= added.size();) {
        const qsizetype nl = added.indexOf(QLatin1Char('\n'), at);
        const qsizetype end = nl < 0 ? added.size() : nl;
        const qsizetype lineEnd = b.tailText.size() + end;
        if (at > 0 || !settled) {
            const QStringView line = QStringView(open).mid(lineFrom, lineEnd - lineFrom);
            const Line kind = nl < 0 && line.isEmpty() ? Line::Open : TranscriptMarkdown::paragraphLine(line);
            if (kind == Line::Other)
                return false;
            settled = kind == Line::Settled;
        } else if (added.mid(at, end - at).contains(QLatin1Char('|'))) {
            return false;
        }
        if (nl >= 0)
            lineFrom = lineEnd + 1;
        at = end + 1;
    }
    const qsizetype cut = TranscriptMarkdown::inlineCut(open, b.inlineFrom);
    const QTextDocumentFragment before =
        cut > b.inlineFrom ? inlinePiece(doc, open.mid(b.inlineFrom, cut - b.inlineFrom)) : QTextDocumentFragment();
    const QTextDocumentFragment rest = inlinePiece(doc, open.mid(cut));
    if (rest.isEmpty() || (cut > b.inlineFrom && before.isEmpty()))
        return false;
    QTextCursor cursor(doc);
    cursor.beginEditBlock();
    cursor.setPosition(b.inlineAt);
    cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
    if (!before.isEmpty())
        cursor.insertFragment(before);
    const int at = cursor.position();
    cursor.insertFragment(rest);
    cursor.endEditBlock();
    b.table = nullptr;
    b.inlineFrom = cut;
    b.inlineAt = at;
    b.inlineChars = doc->characterCount();
    b.inlineLine = lineFrom;
    b.inlineLineSettled = settled;
    return true;
}

// After the open end was rendered whole: when it ends with a table whose
// last row is its last line, later paints add only the table's new rows.
void ChatTranscriptView::noteStreamTable(const QString &open)
{
    StreamBuild &b = m_build;
    b.table = nullptr;
    const qsizetype last = open.lastIndexOf(QLatin1Char('\n'));
    if (last < 0 || !TranscriptMarkdown::isTableRow(open.mid(last + 1)))
        return;
    QTextTable *table = lastTable(b.tail->document());
    if (!table || table->rows() < 2 || !showsOpen(table->firstPosition()))
        return;
    // The rendered table's rows are the last lines, under a header.
    qsizetype end = open.size();
    for (int row = table->rows() - 1; row >= 0; --row) {
        const qsizetype from = end > 0 ? open.lastIndexOf(QLatin1Char('\n'), end - 1) + 1 : -1;
        if (from < 0 || from > end)
            return;
        const QString line = open.mid(from, end - from);
        if (!TranscriptMarkdown::isTableRow(line))
            return;
        end = from - 1;
        if (row == 1) {
            // The separator line sits between the header and the first row.
            const qsizetype at = end > 0 ? open.lastIndexOf(QLatin1Char('\n'), end - 1) + 1 : -1;
            if (at < 0 || !TranscriptMarkdown::isTableSeparator(open.mid(at, end - at)))
                return;
            end = at - 1;
        }
    }
    const qsizetype head = end + 1;
    const qsizetype headEnd = open.indexOf(QLatin1Char('\n'), open.indexOf(QLatin1Char('\n'), head) + 1);
    b.tableHead = open.mid(head, headEnd - head);
    b.tableLines = open.left(last);
    b.tableRowsFrom = headEnd + 1;
    b.tableLastRow = true;
    b.tableFrom = b.committed;
    b.table = table;
    b.tableRuns = {table};
    b.tableWhole = false;
    b.tableFormat = table->format();
    b.tableNatural.clear();
    b.tableLeast.clear();
    b.tableWidestNatural.clear();
    b.tableWidestLeast.clear();
    b.tableLongest.clear();
    b.tableWidths.clear();
    b.tableWidthAt = -1;
    b.tableProbeRows.clear();
}

// New whole rows of the open end's last table go in as its rows, each cell
// as the table rendered with them alone renders it; its last row, which may
// still grow, replaces the one shown before. Rendering all the table again
// at each paint grew with it. Any other new line renders the whole again.
bool ChatTranscriptView::extendStreamTable(const QString &open)
{
    StreamBuild &b = m_build;
    if (!b.table || !b.tail || b.table->document() != b.tail->document() || b.tableFrom != b.committed
        || !goesOnAfter(open, b.tableLines))
        return false;
    const QStringList lines = open.mid(b.tableLines.size() + 1).split(QLatin1Char('\n'));
    qsizetype count = 0;
    for (qsizetype i = 0; i + 1 < lines.size(); ++i) {
        if (!TranscriptMarkdown::isTableRow(lines.at(i)))
            return false;
        ++count;
    }
    const QString &end = lines.constLast();
    const bool lastRow = TranscriptMarkdown::isTableRow(end);
    // A row whose first cell is still coming is not shown yet: rendered, it
    // was a paragraph under the table for a paint, then a row.
    const bool coming = comingRow(end);
    // Other text after a table goes the whole way.
    if (!lastRow && !coming && !end.trimmed().isEmpty())
        return false;
    QTextDocument *doc = b.tail->document();
    const int added = int(count) + (lastRow ? 1 : 0);
    const int columns = b.table->columns();
    const int runRows = tableRunRows(columns);
    // Each new cell as the table of the header and its rows renders it:
    // a few rows at a time, which render alike as a shape of the same rows
    // filled in (rendering the rows of a paint at once parsed their HTML
    // anew each time, their number seldom the same).
    struct NewCell {
        QTextCharFormat format;
        QTextBlockFormat block;
        QTextCharFormat chars;
        QList<std::pair<QString, QTextCharFormat>> runs;
    };
    QList<NewCell> cells;
    cells.reserve(added * columns);
    QTextBlockFormat afterTable;
    QTextCharFormat afterTableChars;
    for (int from = 0; from < added || (from == 0 && added == 0); from += kScratchRows) {
        const int batch = qMin(kScratchRows, added - from);
        QString rows = b.tableHead;
        for (int i = from; i < from + batch; ++i)
            rows += QLatin1Char('\n') + lines.at(i);
        if (from + batch >= added && !coming && !lastRow)
            rows += QLatin1Char('\n') + end;
        QTextDocument &scratch = scratchRendering(doc, proseHtml(rows));
        const QList<QTextFrame *> frames = scratch.rootFrame()->childFrames();
        QTextTable *fresh = frames.size() == 1 ? qobject_cast<QTextTable *>(frames.constFirst()) : nullptr;
        if (!fresh || fresh->columns() != columns || fresh->rows() != batch + 1)
            return false;
        for (int r = 1; r <= batch; ++r) {
            for (int c = 0; c < columns; ++c) {
                const QTextTableCell cell = fresh->cellAt(r, c);
                const QTextBlock start = scratch.findBlock(cell.firstPosition());
                if (cell.columnSpan() != 1 || cell.rowSpan() != 1 || start != scratch.findBlock(cell.lastPosition()))
                    return false;
                NewCell copy{cell.format(), start.blockFormat(), start.charFormat(), {}};
                // Its runs of text as they are: a fragment of each was a
                // document of its own, made and parsed again at each paint.
                for (auto it = start.begin(); !it.atEnd(); ++it)
                    copy.runs.append({it.fragment().text(), it.fragment().charFormat()});
                cells.append(copy);
            }
        }
        afterTable = scratch.lastBlock().blockFormat();
        afterTableChars = scratch.lastBlock().charFormat();
        if (batch <= 0)
            break;
    }
    QTextTable *table = b.table;
    if (b.tableRuns.isEmpty() || b.tableRuns.constLast() != table)
        return false;
    // Past a run of rows, the finished rows go into a table of their own:
    // its columns are pinned to the one table's from the first.
    int kept = table->rows() - (b.tableLastRow ? 1 : 0);
    // While a screen reader runs, or a press on the table is held (a drag
    // joined each run the stream made at its next move, all of the table
    // laid out again each time), the rows go into the one table, which
    // takes its widths from them: those found before no longer hold. It
    // stays one table: cut again, all its rows were probed and it was laid
    // out anew at once.
    const auto *touched = dynamic_cast<const ProseBrowser *>(doc->parent());
    b.tableWhole = b.tableWhole || JoinedForReaders::instance().active() || (touched && touched->held());
    // A press that joined the rows before this run is held: the run joins
    // them too.
    if (b.tableWhole && b.tableRuns.size() > 1) {
        joinBeforeUse(doc);
        if (b.tableRuns.size() != 1 || !b.table)
            return false;
        table = b.table;
        kept = table->rows() - (b.tableLastRow ? 1 : 0);
    }
    const bool cut = !b.tableWhole;
    if (!cut && b.tableRuns.size() == 1 && !b.tableWidths.isEmpty()) {
        b.tableWidths.clear();
        table->setProperty(kTableProbe, QVariant());
        // Pinned at another width since the join, it takes them from its
        // contents again.
        const QList<QTextLength> widths = table->format().columnWidthConstraints();
        if (std::any_of(widths.cbegin(), widths.cend(), [](const QTextLength &w) { return w.type() == QTextLength::FixedLength; }))
            table->setFormat(pinnedTo(table->format(), {}));
    }
    // A table joined since keeps the widths found before.
    if (cut && b.tableRuns.size() == 1 && b.tableWidths.isEmpty() && kept + int(count) > runRows) {
        const QString finished = b.tableLines.mid(b.tableRowsFrom);
        const QStringList shown = finished.isEmpty() ? QStringList() : finished.split(QLatin1Char('\n'));
        // Rows laid out on one line each have their natural widths in the
        // table shown; only the others are laid out again, in the probe.
        (void)doc->documentLayout()->documentSize();
        QStringList wrapped;
        QList<int> wrappedAt;
        if (kept == shown.size() + 1) {
            for (int r = 0; r < kept; ++r) {
                for (int c = 0; c < columns; ++c) {
                    const QTextTableCell cell = table->cellAt(r, c);
                    const QTextLayout *laid = cell.firstCursorPosition().block().layout();
                    if (cell.columnSpan() != 1 || !laid || laid->lineCount() != 1
                        || cell.firstCursorPosition().block() != cell.lastCursorPosition().block()) {
                        wrapped << (r > 0 ? shown.at(r - 1) : QString());
                        wrappedAt << r;
                        break;
                    }
                }
            }
        }
        // The header row renders alone only with a row under it.
        const bool all = kept != shown.size() + 1 || (!wrappedAt.isEmpty() && wrappedAt.constFirst() == 0) || wrapped.size() * 2 > kept;
        if (all) {
            wrapped = shown;
            wrappedAt.clear();
            for (int r = 1; r <= shown.size(); ++r)
                wrappedAt << r;
        }
        QTextDocument &probe = tableProbe(doc);
        probe.setHtml(proseHtml(b.tableHead + QLatin1Char('\n') + wrapped.join(QLatin1Char('\n'))));
        const QList<QTextFrame *> frames = probe.rootFrame()->childFrames();
        QTextTable *rendered = frames.size() == 1 ? qobject_cast<QTextTable *>(frames.constFirst()) : nullptr;
        if (!rendered || rendered->columns() != columns || rendered->rows() != wrapped.size() + 1)
            return false;
        (void)probe.documentLayout()->documentSize();
        b.tableNatural = QList<qreal>(columns, 0);
        b.tableLeast = QList<qreal>(columns, 0);
        b.tableWidestNatural = QStringList(columns, QString());
        b.tableWidestLeast = QStringList(columns, QString());
        b.tableProbeRows.clear();
        // Each row of the table shown, from the probe when it wraps there.
        for (int r = 0, next = 0; r < (all ? rendered->rows() : kept); ++r) {
            const bool probed = all || (next < wrappedAt.size() && wrappedAt.at(next) == r);
            const int from = all ? r : probed ? ++next : r;
            QTextTable *of = probed ? rendered : table;
            for (int c = 0; c < columns; ++c) {
                const QTextLayout *cell = of->cellAt(from, c).firstCursorPosition().block().layout();
                const qreal natural = cell ? cell->maximumWidth() : 0;
                const qreal least = cell ? cell->minimumWidth() : 0;
                // The header is always in the probe.
                if (natural > b.tableNatural.at(c)) {
                    b.tableNatural[c] = natural;
                    b.tableWidestNatural[c] = r > 0 ? shown.at(r - 1) : QString();
                }
                if (least > b.tableLeast.at(c)) {
                    b.tableLeast[c] = least;
                    b.tableWidestLeast[c] = r > 0 ? shown.at(r - 1) : QString();
                }
            }
        }
        b.tableLongest = QList<std::pair<qsizetype, qsizetype>>(columns, {0, 0});
        for (int r = 0; r < kept; ++r) {
            for (int c = 0; c < columns; ++c) {
                const auto [most, word] = textLengths(doc->findBlock(table->cellAt(r, c).firstPosition()).text());
                b.tableLongest[c] = {qMax(b.tableLongest.at(c).first, most), qMax(b.tableLongest.at(c).second, word)};
            }
        }
    }
    // A cursor a click put in the row still coming stays in its cell as the
    // row is written again: it went with the text after the table.
    auto *browser = qobject_cast<QTextEdit *>(doc->parent());
    QTextTable *const written = table;
    const auto spotIn = [&](int position) {
        if (!b.tableLastRow || position < written->cellAt(written->rows() - 1, 0).firstPosition() || position > written->lastPosition())
            return TableSpot();
        const QTextTableCell cell = written->cellAt(position);
        return cell.isValid() ? TableSpot{written, cell.row(), cell.column(), position - cell.firstPosition()} : TableSpot();
    };
    const QTextCursor was = browser ? browser->textCursor() : QTextCursor();
    const TableSpot anchorSpot = was.isNull() ? TableSpot() : spotIn(was.anchor());
    const TableSpot positionSpot = was.isNull() ? TableSpot() : spotIn(was.position());
    // A selection from that row stays within one table: over two, Qt
    // selects the whole of each.
    const bool holdRow = (anchorSpot.first || positionSpot.first) && was.hasSelection();
    QTextCursor edit(doc);
    edit.beginEditBlock();
    // The runs go to new widths within the edit, laid out once with the new
    // rows: pinned after it, the run written in and those in view were laid
    // out twice. The rows that may widen a column, longer than those
    // before, are measured here; the others once laid out, below.
    if (cut && b.tableNatural.size() == columns && (b.tableRuns.size() > 1 || kept + int(count) > runRows)) {
        if (b.tableLongest.size() != columns)
            b.tableLongest = QList<std::pair<qsizetype, qsizetype>>(columns, {0, 0});
        QStringList longer;
        bool longerEnd = false;
        for (int r = 0; r < added; ++r) {
            bool past = false;
            for (int c = 0; c < columns; ++c) {
                QString text;
                for (const auto &run : cells.at(r * columns + c).runs)
                    text += run.first;
                const auto [most, word] = textLengths(text);
                const auto [mostBefore, wordBefore] = b.tableLongest.at(c);
                past = past || most > mostBefore || word > wordBefore;
                // The row still coming is not one of them yet.
                if (r < count)
                    b.tableLongest[c] = {qMax(mostBefore, most), qMax(wordBefore, word)};
            }
            if (past) {
                longer << lines.at(r);
                longerEnd = r == count;
            }
        }
        widenStreamTable(QList<std::pair<QTextTable *, int>>(longer.size(), {nullptr, 0}), longer, longerEnd);
        if (b.tableWidths.isEmpty()) {
            edit.endEditBlock();
            return false;
        }
    }
    if (b.tableLastRow)
        table->removeRows(table->rows() - 1, 1);
    // The rows added, as (run, row), measured once laid out.
    QList<std::pair<QTextTable *, int>> laid;
    for (int r = 0; r < added;) {
        // A full run takes no more finished rows: they go into a new one,
        // the last row, still growing, with them.
        int rows = 0;
        if (cut && r < count && table->rows() >= runRows && !(holdRow && r == 0)) {
            QTextTableFormat above = table->format();
            above.setProperty(kTableOwnBottom, above.bottomMargin());
            above.setBottomMargin(0);
            table->setFormat(above);
            edit.setPosition(table->lastPosition() + 1);
            QTextBlock joint = edit.block();
            QTextTableFormat format = pinnedTo(b.tableFormat, b.tableWidths);
            format.setProperty(kTableOwnTop, format.topMargin());
            format.setTopMargin(0);
            format.setProperty(kTableGoesOn, true);
            rows = qMin(added - r, runRows);
            table = edit.insertTable(rows, columns, format);
            // The block between two tables takes no room.
            joint.setVisible(false);
            b.tableRuns.append(table);
            if (!doc->property(kTableRuns).toBool()) {
                doc->setProperty(kTableRuns, true);
                JoinedForReaders::instance().add(doc);
            }
        } else {
            rows = r >= count ? 1 : cut ? qMin(added - r, runRows - table->rows()) : added - r;
            if (holdRow && r == 0)
                rows = qMax(rows, 1);
            table->appendRows(rows);
        }
        const int at = table->rows() - rows;
        for (int i = 0; i < rows; ++i, ++r) {
            laid.append({table, at + i});
            for (int c = 0; c < columns; ++c) {
                const NewCell &from = cells.at(r * columns + c);
                QTextTableCell to = table->cellAt(at + i, c);
                to.setFormat(from.format);
                QTextCursor into = to.firstCursorPosition();
                into.setBlockFormat(from.block);
                into.setBlockCharFormat(from.chars);
                for (const auto &[text, format] : from.runs)
                    into.insertText(text, format);
            }
        }
    }
    // New cells change the block after the table: it goes back to the one
    // the rendering ends the table with.
    edit.movePosition(QTextCursor::End);
    edit.setBlockFormat(afterTable);
    edit.setBlockCharFormat(afterTableChars);
    edit.endEditBlock();
    if ((anchorSpot.first || positionSpot.first) && !laid.isEmpty()) {
        // The row written again is the first one added: in a table joined
        // past a run, it went into a run of its own.
        const auto rewritten = [&laid](TableSpot spot) {
            if (spot.first) {
                spot.first = laid.constFirst().first;
                spot.row = laid.constFirst().second;
            }
            return spot;
        };
        const QTextCursor now = browser->textCursor();
        QTextCursor moved(doc);
        moved.setPosition(placeOf(rewritten(anchorSpot), now.anchor()));
        moved.setPosition(placeOf(rewritten(positionSpot), now.position()), QTextCursor::KeepAnchor);
        browser->setTextCursor(moved);
    }
    b.table = table;
    if (b.tableRuns.size() > 1) {
        QStringList batch = lines.first(count);
        if (lastRow)
            batch << end;
        widenStreamTable(laid, batch, lastRow);
    }
    b.tableLines = open.left(open.lastIndexOf(QLatin1Char('\n')));
    b.tableLastRow = lastRow;
    // What is shown: a final text that ends in the coming row renders whole.
    b.tailText = coming ? b.tableLines : open;
    return true;
}

// A finished document's streamed tables take the widths their one table
// takes at `width`, read off the header and rows their first run keeps.
void ChatTranscriptView::repinTableRuns(QTextDocument *doc, qreal width)
{
    const QList<QTextFrame *> frames = doc->rootFrame()->childFrames();
    for (qsizetype i = 0; i < frames.size(); ++i) {
        auto *first = qobject_cast<QTextTable *>(frames.at(i));
        const QString probed = first ? first->property(kTableProbe).toString() : QString();
        if (probed.isEmpty())
            continue;
        QTextDocument &probe = tableProbe(doc);
        probe.setTextWidth(width);
        probe.setHtml(proseHtml(probed));
        const QList<QTextFrame *> laid = probe.rootFrame()->childFrames();
        auto *table = laid.size() == 1 ? qobject_cast<QTextTable *>(laid.constFirst()) : nullptr;
        if (!table || table->columns() != first->columns())
            continue;
        const QList<qreal> widths = columnWidths(table);
        first->setFormat(pinnedTo(first->format(), widths));
        for (qsizetype j = i + 1; j < frames.size() && frames.at(j)->format().hasProperty(kTableGoesOn); ++j) {
            if (auto *run = qobject_cast<QTextTable *>(frames.at(j)))
                run->setFormat(pinnedTo(run->format(), widths));
        }
    }
}

// The open end's probe, set up as `like`, at its width.
QTextDocument &ChatTranscriptView::tableProbe(const QTextDocument *like)
{
    StreamBuild &b = m_build;
    if (!b.tableProbe)
        b.tableProbe = std::make_shared<QTextDocument>();
    QTextDocument &probe = *b.tableProbe;
    // Emptied first: each setting below lays out what it holds again.
    probe.clear();
    renderLike(probe, like);
    probe.setIndentWidth(like->indentWidth());
    probe.setTextWidth(-1);
    return probe;
}

// The widths Qt gives a table's columns depend only on the widest natural
// and unbreakable contents of each and the width there is. The rows
// `rows`, the last one still growing when `lastRow`, are at `laid`; a cell
// laid out on one line has its natural width there, another, or one at no
// run, is measured in the probe. The runs are pinned anew to the one table's widths when
// they change.
void ChatTranscriptView::widenStreamTable(const QList<std::pair<QTextTable *, int>> &laid, const QStringList &rows,
                                          bool lastRow)
{
    StreamBuild &b = m_build;
    QTextDocument *doc = b.table->document();
    const int columns = b.table->columns();
    if (b.tableNatural.size() != columns || laid.size() != rows.size())
        return;
    (void)doc->documentLayout()->documentSize();
    // Rows whose cells wrap, laid out without a width in the probe: all of
    // a paint's in one, which a widening makes of most of its rows.
    const auto unwrapped = [&](const QStringList &lines) {
        QList<QList<std::pair<qreal, qreal>>> widths;
        QTextDocument &probe = tableProbe(doc);
        probe.setHtml(proseHtml(b.tableHead + QLatin1Char('\n') + lines.join(QLatin1Char('\n'))));
        const QList<QTextFrame *> frames = probe.rootFrame()->childFrames();
        QTextTable *table = frames.size() == 1 ? qobject_cast<QTextTable *>(frames.constFirst()) : nullptr;
        if (!table || table->rows() != lines.size() + 1 || table->columns() != columns)
            return widths;
        (void)probe.documentLayout()->documentSize();
        for (int r = 1; r < table->rows(); ++r) {
            widths.append(QList<std::pair<qreal, qreal>>());
            for (int c = 0; c < columns; ++c) {
                const QTextLayout *cell = table->cellAt(r, c).firstCursorPosition().block().layout();
                widths.last().append(cell ? std::pair(cell->maximumWidth(), cell->minimumWidth()) : std::pair(qreal(0), qreal(0)));
            }
        }
        return widths;
    };
    QList<QList<std::pair<qreal, qreal>>> measured(rows.size());
    QStringList wrapped;
    QList<qsizetype> wrappedAt;
    for (qsizetype r = 0; r < rows.size(); ++r) {
        const auto [table, row] = laid.at(r);
        for (int c = 0; c < columns; ++c) {
            const QTextLayout *cell = table ? table->cellAt(row, c).firstCursorPosition().block().layout() : nullptr;
            if (!cell || cell->lineCount() != 1)
                break;
            measured[r].append({cell->maximumWidth(), cell->minimumWidth()});
        }
        if (measured.at(r).size() != columns) {
            measured[r].clear();
            wrapped << rows.at(r);
            wrappedAt << r;
        }
    }
    if (!wrapped.isEmpty()) {
        QList<QList<std::pair<qreal, qreal>>> together = unwrapped(wrapped);
        // Rendered otherwise together, each alone.
        for (qsizetype i = 0; i < wrappedAt.size(); ++i) {
            if (together.size() != wrapped.size()) {
                const QList<QList<std::pair<qreal, qreal>>> alone = unwrapped({wrapped.at(i)});
                measured[wrappedAt.at(i)] = alone.isEmpty() ? QList<std::pair<qreal, qreal>>() : alone.constFirst();
            } else {
                measured[wrappedAt.at(i)] = together.at(i);
            }
        }
    }
    const qsizetype finished = rows.size() - (lastRow ? 1 : 0);
    bool widerEnd = false;
    for (qsizetype r = 0; r < rows.size(); ++r) {
        const QList<std::pair<qreal, qreal>> &widths = measured.at(r);
        for (int c = 0; c < int(widths.size()); ++c) {
            const auto [natural, least] = widths.at(c);
            if (r == finished) {
                widerEnd = widerEnd || natural > b.tableNatural.at(c) || least > b.tableLeast.at(c);
                continue;
            }
            if (natural > b.tableNatural.at(c)) {
                b.tableNatural[c] = natural;
                b.tableWidestNatural[c] = rows.at(r);
            }
            if (least > b.tableLeast.at(c)) {
                b.tableLeast[c] = least;
                b.tableWidestLeast[c] = rows.at(r);
            }
        }
    }
    QStringList probed;
    for (const QStringList *widest : {&b.tableWidestNatural, &b.tableWidestLeast}) {
        for (const QString &row : *widest) {
            if (!row.isEmpty() && !probed.contains(row))
                probed << row;
        }
    }
    if (widerEnd)
        probed << rows.constLast();
    const QString probeRows = probed.join(QLatin1Char('\n'));
    if (probeRows != b.tableProbeRows || b.tableWidths.isEmpty())
        pinStreamTable(probeRows, doc->textWidth(), true);
}

// The open end's table runs pinned to the widths the one table of the
// header and `probeRows` takes at `width`.
// With `later`, when no column narrows, the runs out of view whose cells
// each keep one line wait for a later step or the paint that shows them.
void ChatTranscriptView::pinStreamTable(const QString &probeRows, qreal width, bool later)
{
    StreamBuild &b = m_build;
    QTextDocument *doc = b.table->document();
    const int columns = b.table->columns();
    QTextDocument &probe = tableProbe(doc);
    probe.setTextWidth(width);
    probe.setHtml(proseHtml(probeRows.isEmpty() ? b.tableHead : b.tableHead + QLatin1Char('\n') + probeRows));
    const QList<QTextFrame *> frames = probe.rootFrame()->childFrames();
    QTextTable *table = frames.size() == 1 ? qobject_cast<QTextTable *>(frames.constFirst()) : nullptr;
    if (!table || table->columns() != columns)
        return;
    const QList<qreal> widths = columnWidths(table);
    b.tableProbeRows = probeRows;
    b.tableWidthAt = width;
    // Kept on the first run for another width once the stream is over: on
    // the table, not in its format, which has Qt lay all of it out again.
    if (QTextTable *first = b.tableRuns.constFirst())
        first->setProperty(kTableProbe, probeRows.isEmpty() ? b.tableHead : b.tableHead + QLatin1Char('\n') + probeRows);
    if (widths == b.tableWidths) {
        if (!later)
            pinWaitingRuns(doc);
        return;
    }
    const QList<qreal> before = b.tableWidths;
    b.tableWidths = widths;
    bool wider = later && before.size() == widths.size() && b.tail && b.tail->document() == doc;
    for (qsizetype c = 0; wider && c < widths.size(); ++c)
        wider = widths.at(c) >= before.at(c);
    if (wider) {
        const QPoint scrolled(b.tail->horizontalScrollBar()->value(), b.tail->verticalScrollBar()->value());
        const QRectF shown = QRectF(b.tail->viewport()->visibleRegion().boundingRect().translated(scrolled));
        QAbstractTextDocumentLayout *layout = doc->documentLayout();
        // A run all of whose lines were single at narrower widths keeps
        // them: it is looked over once.
        const auto oneLine = [doc](QTextTable *run) {
            if (run->property(kTableOneLine).toBool())
                return true;
            for (QTextBlock block = doc->findBlock(run->firstPosition()); block.isValid() && block.position() < run->lastPosition();
                 block = block.next()) {
                if (!block.layout() || block.layout()->lineCount() != 1)
                    return false;
            }
            run->setProperty(kTableOneLine, true);
            return true;
        };
        QList<QPointer<QTextTable>> waiting;
        for (QTextTable *run : std::as_const(b.tableRuns)) {
            if (!run)
                continue;
            // Above what is shown: the rows of this paint come below it,
            // and the view follows them.
            if (run != b.tableRuns.constLast() && layout->frameBoundingRect(run).bottom() < shown.top() && oneLine(run))
                waiting.append(run);
            else
                run->setFormat(pinnedTo(run->format(), widths));
        }
        b.tableWaiting = waiting;
        doc->setProperty(kTableWaiting, waiting.isEmpty() ? QVariant() : QVariant(true));
        if (!waiting.isEmpty())
            m_tablePinTimer->start();
        return;
    }
    b.tableWaiting.clear();
    doc->setProperty(kTableWaiting, QVariant());
    for (QTextTable *run : std::as_const(b.tableRuns)) {
        if (run) {
            run->setFormat(pinnedTo(run->format(), widths));
            // Narrower, its lines may wrap.
            run->setProperty(kTableOneLine, QVariant());
        }
    }
}

void ChatTranscriptView::pinWaitingRuns(const QTextDocument *doc, const QRectF &within, int most)
{
    StreamBuild &b = m_build;
    if (!doc || !b.table || b.table->document() != doc || b.tableWaiting.isEmpty())
        return;
    QAbstractTextDocumentLayout *layout = doc->documentLayout();
    // The nearest to the open end first: the view follows it.
    for (qsizetype i = b.tableWaiting.size() - 1; i >= 0 && most != 0; --i) {
        QTextTable *run = b.tableWaiting.at(i);
        if (run && !within.isNull() && layout && !within.intersects(layout->frameBoundingRect(run)))
            continue;
        b.tableWaiting.removeAt(i);
        if (run) {
            run->setFormat(pinnedTo(run->format(), b.tableWidths));
            --most;
        }
    }
    if (b.tableWaiting.isEmpty())
        const_cast<QTextDocument *>(doc)->setProperty(kTableWaiting, QVariant());
    else if (within.isNull())
        m_tablePinTimer->start();
}

// After the open end was rendered whole: when it ends with a list whose
// items are its last lines, later paints add only the list's new items.
void ChatTranscriptView::noteStreamList(const QString &open)
{
    using TranscriptMarkdown::ListItem;
    StreamBuild &b = m_build;
    b.list = nullptr;
    const qsizetype last = open.lastIndexOf(QLatin1Char('\n'));
    if (last < 0)
        return;
    const QStringList lines = open.left(last).split(QLatin1Char('\n'));
    const QString end = open.mid(last + 1);
    const ListItem kind = TranscriptMarkdown::listItem(end);
    if (kind == ListItem::None && !end.trimmed().isEmpty())
        return;
    // Blank lines between items leave the list open; any other line ends it.
    ListItem listKind = kind;
    qsizetype items = 0;
    qsizetype first = -1;
    qsizetype lastItem = -1;
    for (qsizetype i = lines.size() - 1; i >= 0; --i) {
        if (lines.at(i).trimmed().isEmpty())
            continue;
        const ListItem each = TranscriptMarkdown::listItem(lines.at(i));
        if (each == ListItem::None || (listKind != ListItem::None && each != listKind))
            break;
        listKind = each;
        ++items;
        first = i;
        if (lastItem < 0)
            lastItem = i;
    }
    if (items == 0)
        return;
    QTextDocument *doc = b.tail->document();
    QTextList *list = doc->lastBlock().textList();
    const qsizetype shown = items + (kind != ListItem::None ? 1 : 0);
    if (!list || list->count() != shown || list->item(list->count() - 1) != doc->lastBlock()
        || !showsOpen(list->item(0).position()))
        return;
    b.list = list;
    b.listFrom = b.committed;
    b.listLines = open.left(last);
    b.listHead = lines.at(first);
    b.listEnd = lines.at(lastItem);
    b.listItems = items;
    b.listLast = kind != ListItem::None;
    b.listKind = listKind;
}

// New items of the open end's last list go in as its blocks, each as the
// list rendered with them alone renders it; its last item, which may still
// grow, replaces the one shown before, and the item before the new ones
// takes the format of an item with others after it. Rendering all the list
// again at each paint grew faster than the list. Any other new line renders
// the whole again.
bool ChatTranscriptView::extendStreamList(const QString &open)
{
    StreamBuild &b = m_build;
    if (!b.list || !b.tail || b.list->document() != b.tail->document() || b.listFrom != b.committed
        || !goesOnAfter(open, b.listLines))
        return false;
    QStringList lines = open.mid(b.listLines.size() + 1).split(QLatin1Char('\n'));
    // A marker still coming under an item is not shown yet: rendered, it
    // was a paragraph under the list for a paint, then an item.
    const bool coming = comingItem(lines.constLast());
    if (coming)
        lines.last().clear();
    QStringList items;
    QString end = b.listEnd;
    qsizetype finished = 0;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString &line = lines.at(i);
        if (line.trimmed().isEmpty())
            continue;
        if (TranscriptMarkdown::listItem(line) != b.listKind)
            return false;
        items << line;
        if (i + 1 < lines.size()) {
            end = line;
            ++finished;
        }
    }
    const bool lastItem = !lines.constLast().trimmed().isEmpty();
    // The list's first item and the last one kept come first, so that each
    // is rendered where it stands: the first and the last take the list's
    // margins.
    const int at = b.listItems > 1 ? 1 : 0;
    QStringList rendered;
    if (at > 0)
        rendered << b.listHead;
    rendered << b.listEnd << items;
    // A list that does not start at 1 writes its numbers out, from its
    // first item's: the first line rendered is numbered so that the kept
    // item shows its own.
    if (const QString start = TranscriptMarkdown::itemNumber(b.listHead);
        at > 0 && b.listKind == TranscriptMarkdown::ListItem::Numbered && start != QLatin1String("1"))
        rendered.first() = numberedAs(b.listHead, TranscriptMarkdown::addToNumber(start, b.listItems - 2));
    QTextDocument *doc = b.tail->document();
    QTextDocument &scratch = scratchRendering(doc, proseHtml(rendered.join(QLatin1Char('\n'))));
    QTextList *fresh = scratch.begin().textList();
    if (!fresh || fresh->count() != rendered.size() || scratch.blockCount() != rendered.size()
        || fresh->format() != asRendered(b.list->format()))
        return false;
    // Runs are copied one by one: a fragment of a whole item brings a list
    // of its own. An image is not a run of text.
    for (QTextBlock block = fresh->item(at); block.isValid(); block = block.next()) {
        for (auto run = block.begin(); !run.atEnd(); ++run) {
            if (run.fragment().charFormat().isImageFormat())
                return false;
        }
    }
    QTextBlock kept = doc->lastBlock();
    if (b.listLast)
        kept = kept.previous();
    const QTextListFormat listFormat = asRendered(b.list->format());
    if (!kept.textList() || asRendered(kept.textList()->format()) != listFormat)
        return false;
    const auto inList = [](QTextBlockFormat format, const QTextList *list) {
        format.setObjectIndex(list->objectIndex());
        return format;
    };
    QTextCursor edit(doc);
    edit.beginEditBlock();
    if (b.listLast) {
        edit.setPosition(kept.position() + kept.length() - 1);
        edit.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
        edit.removeSelectedText();
    }
    // The open item may have been all of its list, which went with it.
    QTextList *into = kept.textList();
    const QTextBlock keptAs = fresh->item(at);
    QTextCursor keptEnd(kept);
    // The first item's format also comes with what stands above it: only
    // its bottom margin goes.
    QTextBlockFormat keptFormat = at == 0 ? kept.blockFormat() : inList(keptAs.blockFormat(), into);
    if (at == 0) {
        if (keptAs.blockFormat().hasProperty(QTextFormat::BlockBottomMargin))
            keptFormat.setBottomMargin(keptAs.blockFormat().bottomMargin());
        else
            keptFormat.clearProperty(QTextFormat::BlockBottomMargin);
    }
    keptEnd.setBlockFormat(keptFormat);
    keptEnd.setBlockCharFormat(keptAs.charFormat());
    // A block joining a list has Qt lay out all of the list's blocks again:
    // items go into lists of the same format a run of items at a time,
    // which draw as one. Qt numbers each list from 1: the runs after the
    // first of a list from 1 draw no marker of their own, and the browser
    // draws their numbers.
    constexpr int bulletRun = 64;
    const bool decimal = listFormat.style() == QTextListFormat::ListDecimal;
    for (int i = at + 1; i < fresh->count(); ++i) {
        const QTextBlock from = fresh->item(i);
        edit.movePosition(QTextCursor::End);
        if (into->count() >= bulletRun) {
            QTextBlockFormat format = from.blockFormat();
            format.clearProperty(QTextFormat::ObjectIndex);
            edit.insertBlock(format, from.charFormat());
            QTextListFormat runFormat = listFormat;
            if (decimal) {
                const QTextListFormat above = into->format();
                runFormat.setStyle(QTextListFormat::ListStyleUndefined);
                runFormat.setProperty(kListFrom, (above.hasProperty(kListFrom) ? above.intProperty(kListFrom) : 1)
                                                     + into->count());
                doc->setProperty("drawsListNumbers", true);
            }
            into = edit.createList(runFormat);
            // Read by a copy, which joins such lists.
            into->setProperty("continuesTheListAbove", true);
        } else {
            edit.insertBlock(inList(from.blockFormat(), into), from.charFormat());
        }
        for (auto run = from.begin(); !run.atEnd(); ++run)
            edit.insertText(run.fragment().text(), run.fragment().charFormat());
    }
    edit.endEditBlock();
    b.list = doc->lastBlock().textList();
    b.listLines = open.left(open.lastIndexOf(QLatin1Char('\n')));
    b.listEnd = end;
    b.listItems += finished;
    b.listLast = lastItem;
    // What is shown: a final text that ends in the coming marker renders whole.
    b.tailText = coming ? b.listLines : open;
    return true;
}

// After the open end was rendered whole: when it ends with a quote whose
// last line is its last line, later paints add only the quote's new lines.
void ChatTranscriptView::noteStreamQuote(const QString &open)
{
    StreamBuild &b = m_build;
    b.quote = nullptr;
    const qsizetype last = open.lastIndexOf(QLatin1Char('\n'));
    const QString line = open.mid(last + 1);
    if (!isQuoteLine(line) || line.contains(QChar(0x2066)) || line.contains(QChar(0x2069)))
        return;
    QTextDocument *doc = b.tail->document();
    const QTextBlock block = doc->lastBlock();
    // A table among the finished blocks kept above is no part of it.
    const QList<QTextFrame *> frames = doc->rootFrame()->childFrames();
    if ((!frames.isEmpty() && showsOpen(frames.constLast()->firstPosition())) || block.textList() || block.length() <= 1
        || !showsOpen(block.position()))
        return;
    // The last line rendered alone must be the end of the quote's block,
    // which holds the lines before it rendered alone, their marks closed:
    // a mark the last line closes takes its characters.
    QTextDocument &scratch = scratchRendering(doc, proseHtml(QStringLiteral("> 1\n") + line));
    const QTextBlock alone = scratch.lastBlock();
    if (scratch.blockCount() != 1 || !scratch.rootFrame()->childFrames().isEmpty()
        || alone.blockFormat() != block.blockFormat())
        return;
    // Rendered after a plain word, the line starts with the blank that
    // joins it to the lines before, which the quote's first line lacks.
    const QString text = block.text();
    const QString end = alone.text().mid(1);
    const bool first = !end.isEmpty() && text == end.mid(1);
    if (!first && (end.size() >= text.size() || !text.endsWith(end)))
        return;
    // Not the quote's first line, it joins the block only after a quote
    // line: after a blank it starts a quote of its own, and a line that
    // renders as nothing ends any quote block.
    const QString before = open.left(qMax<qsizetype>(last, 0));
    if (!first && (last < 0 || !isQuoteLine(before.mid(before.lastIndexOf(QLatin1Char('\n')) + 1))))
        return;
    const int at = first ? 0 : int(text.size() - end.size());
    if (!closesItsMarks(QStringView(text).first(at)))
        return;
    b.quote = doc;
    b.quoteFrom = b.committed;
    b.quoteLines = open.left(qMax<qsizetype>(last, 0));
    b.quoteAt = block.position() + at;
    b.quoteFirst = block.blockNumber();
    b.quoteFormat = block.blockFormat();
    b.quoteLeft = !anyRightToLeft(QStringView(text).first(at));
    b.quoteRight = !anyExplicitDirection(QStringView(text).first(at));
    b.quoteDirected = anyStrong(QStringView(text).first(at));
}

// New lines of the open end's last quote go in at its end, as its lines
// rendered alone render them; its last line, which may still grow, replaces
// the one shown before. Qt lays out a whole block on any change, and its
// line breaking all of it: the block is cut where a line starts once it
// holds a screen's worth, the part before that final, and the parts draw
// as the one block. Rendering all the quote again at each paint grew with it.
bool ChatTranscriptView::extendStreamQuote(const QString &open)
{
    StreamBuild &b = m_build;
    if (!b.quote || !b.tail || b.quote != b.tail->document() || b.quoteFrom != b.committed)
        return false;
    if (open == b.tailText)
        return true;
    if (!goesOnAfter(open, b.quoteLines))
        return false;
    const QStringList lines = open.mid(b.quoteLines.size() + 1).split(QLatin1Char('\n'));
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString &line = lines.at(i);
        const bool blankEnd = i + 1 == lines.size() && line.trimmed().isEmpty();
        if ((!blankEnd && !isQuoteLine(line)) || line.contains(QChar(0x2066)) || line.contains(QChar(0x2069)))
            return false;
    }
    QTextDocument *doc = b.tail->document();
    // Each part is rendered after a plain word, which gives it the blank
    // that joins it to the lines before as the whole rendering has it. Its
    // direction is the quote's, whatever its own lines' is.
    const auto render = [&](const QStringList &part, QList<std::pair<QString, QTextCharFormat>> *runs) {
        QTextDocument &scratch = scratchRendering(doc, proseHtml(QStringLiteral("> 1\n") + part.join(QLatin1Char('\n'))));
        const QTextBlock block = scratch.lastBlock();
        if (scratch.blockCount() != 1 || !scratch.rootFrame()->childFrames().isEmpty())
            return false;
        *runs = runsOf(block, 1);
        for (const auto &[text, format] : std::as_const(*runs)) {
            if (format.isImageFormat())
                return false;
        }
        return true;
    };
    const QStringList done = lines.first(lines.size() - 1);
    const QString &end = lines.constLast();
    QList<std::pair<QString, QTextCharFormat>> doneRuns;
    QList<std::pair<QString, QTextCharFormat>> endRuns;
    QString doneText;
    if (!done.isEmpty()) {
        if (!render(done, &doneRuns))
            return false;
        for (const auto &[text, format] : std::as_const(doneRuns))
            doneText += text;
        if (!closesItsMarks(doneText))
            return false;
    }
    if (isQuoteLine(end) && !render({end}, &endRuns))
        return false;
    // A quote takes the direction of its first letter: while what it keeps
    // holds none, the first to come may turn all of it.
    if (!b.quoteDirected) {
        QString added = doneText;
        for (const auto &[text, format] : std::as_const(endRuns))
            added += text;
        if (anyStrong(added)
            && TextDirection::isRightToLeft(added) != (b.quoteFormat.layoutDirection() == Qt::RightToLeft))
            return false;
    }
    const int start = doc->findBlockByNumber(b.quoteFirst).position();
    QTextCursor edit(doc);
    edit.beginEditBlock();
    // The lines of the last part before the kept text's last word are final.
    QTextBlock part = doc->lastBlock();
    const QTextLayout *laid = part.layout();
    const bool rightToLeft = b.quoteFormat.layoutDirection() == Qt::RightToLeft;
    // Not cut while a screen reader reads it, nor inside a selection the
    // user made in it, where the line before a cut draws its end otherwise.
    const QTextCursor mark = b.tail->textCursor();
    const int selectedTo = mark.hasSelection() ? mark.selectionEnd() : -1;
    if (!JoinedForReaders::instance().active() && (rightToLeft ? b.quoteRight : b.quoteLeft) && laid
        && laid->lineCount() > kQuotePartLines && b.quoteFormat.textIndent() == 0) {
        const QString text = part.text();
        for (int i = laid->lineCount() - 1; i > 0; --i) {
            const int at = laid->lineAt(i).textStart();
            if (part.position() + at >= b.quoteAt || part.position() + at <= selectedTo || text.at(at - 1) != QLatin1Char(' ')
                || (rightToLeft && !rightToLeftAround(text, at))
                || QStringView(text).first(at).count(QChar(0x2066)) != QStringView(text).first(at).count(QChar(0x2069)))
                continue;
            // The rendering gives a quote's block a top margin only.
            QTextBlockFormat lower = b.quoteFormat;
            lower.setTopMargin(0);
            lower.setProperty(kQuoteGoesOn, true);
            edit.setPosition(part.position() + at);
            edit.insertBlock(lower, part.charFormat());
            if (!hasCutQuotes(doc)) {
                doc->setProperty(kCutQuotes, true);
                JoinedForReaders::instance().add(doc);
            }
            ++b.quoteAt;
            break;
        }
    }
    edit.setPosition(b.quoteAt);
    edit.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
    edit.removeSelectedText();
    // The first text of the quote takes no joining blank, nor one after a
    // blank: the rendering makes blanks in a row one.
    const auto insert = [&](const QList<std::pair<QString, QTextCharFormat>> &runs) {
        for (const auto &[text, format] : runs) {
            const bool blank = edit.position() == start || doc->characterAt(edit.position() - 1) == QLatin1Char(' ');
            const QString put = blank && text.startsWith(QLatin1Char(' ')) ? text.mid(1) : text;
            if (!put.isEmpty())
                edit.insertText(put, format);
        }
    };
    insert(doneRuns);
    b.quoteAt = edit.position();
    insert(endRuns);
    edit.endEditBlock();
    b.quoteLeft = b.quoteLeft && !anyRightToLeft(doneText);
    b.quoteRight = b.quoteRight && !anyExplicitDirection(doneText);
    b.quoteDirected = b.quoteDirected || anyStrong(doneText);
    b.quoteLines = open.left(open.lastIndexOf(QLatin1Char('\n')));
    b.tailText = open;
    return true;
}

// The open end's quote cut into parts becomes one block again, for another
// width, where its lines start elsewhere. Its lines go on joining it.
void ChatTranscriptView::joinStreamQuote()
{
    StreamBuild &b = m_build;
    if (!b.quote)
        return;
    // Quotes the open end keeps above its own draw one block less each.
    for (QTextBlock block = b.quote->findBlockByNumber(b.quoteFirst).previous(); block.isValid(); block = block.previous())
        b.quoteFirst -= goesOn(block);
    b.quoteAt -= joinCutQuotes(b.quote);
}

// Copy takes a cut quote's parts as one; the parts stay until a user's
// touch, another width or a screen reader needs the one block.
bool ChatTranscriptView::hasCutQuotes(const QTextDocument *doc)
{
    return doc && doc->property(kCutQuotes).toBool();
}

int ChatTranscriptView::joinCutQuotes(QTextDocument *doc)
{
    return joinQuoteParts(doc);
}

void ChatTranscriptView::joinBeforeUse(QTextDocument *doc)
{
    if (hasCutQuotes(doc)) {
        if (doc == m_build.quote)
            joinStreamQuote();
        else
            joinCutQuotes(doc);
    }
    if (!doc || !doc->property(kTableRuns).toBool())
        return;
    pinWaitingRuns(doc);
    StreamBuild &b = m_build;
    const bool open = b.table && b.table->document() == doc;
    const QVariant probe = open && !b.tableRuns.isEmpty() && b.tableRuns.constFirst()
        ? b.tableRuns.constFirst()->property(kTableProbe) : QVariant();
    // A press joins the rows before the run the stream writes in: edited
    // there, the one table was all laid out again at each paint after it. A
    // drag from it joins that run too, at its first move.
    const auto *browser = dynamic_cast<const ProseBrowser *>(doc->parent());
    QTextTable *keep = open && browser && browser->pressing() && b.tableRuns.size() > 1 && b.tableRuns.constFirst()
                               && b.tableRuns.constLast() == b.table
                           ? b.table.data()
                           : nullptr;
    joinTablesInPlace(doc, keep);
    if (keep) {
        b.tableRuns = {b.tableRuns.constFirst(), keep};
        b.tableRuns.constFirst()->setProperty(kTableOneLine, QVariant());
        return;
    }
    // The open end's table goes on in runs after the one it now is, pinned
    // as before: another width later pins them all again from its probe.
    if (open && !b.tableRuns.isEmpty() && b.tableRuns.constFirst()) {
        b.table = b.tableRuns.constFirst();
        b.tableRuns = {b.table};
        b.table->setProperty(kTableProbe, probe);
        // It holds the rows of the runs it joined.
        b.table->setProperty(kTableOneLine, QVariant());
    }
}

void ChatTranscriptView::followScreenReaders()
{
    JoinedForReaders::instance().follow(this, [this] {
        if (m_build.tail)
            joinBeforeUse(m_build.tail->document());
    });
}

QTextDocument &ChatTranscriptView::scratchRendering(const QTextDocument *like, const QString &html)
{
    StreamBuild &b = m_build;
    if (!b.scratch)
        b.scratch = std::make_shared<QTextDocument>();
    QTextDocument &scratch = *b.scratch;
    renderLike(scratch, like);
    if (!m_proseShapes.fill(&scratch, html))
        scratch.setHtml(html);
    return scratch;
}

// `text` as proseHtml renders it, once per text while the stream
// lasts: the build is made anew with the block (a theme, a font).
QString ChatTranscriptView::streamHtml(const QString &text)
{
    auto &rendered = m_build.rendered;
    for (qsizetype i = rendered.size() - 1; i >= 0; --i) {
        if (rendered.at(i).first == text)
            return rendered.at(i).second;
    }
    if (rendered.size() >= 4)
        rendered.removeFirst();
    rendered.append({text, proseHtml(text)});
    return rendered.constLast().second;
}

// The open code card shows the code so far; new lines go in at its end.
void ChatTranscriptView::syncStreamCard(const QString &partial)
{
    StreamBuild &b = m_build;
    if (!b.inFence || !b.block)
        return;
    QString open;
    if (!partial.isEmpty() && !TranscriptMarkdown::closesFence(partial, b.fence, b.fenceItem)
        && !TranscriptMarkdown::leavesFence(partial, b.fence, b.fenceItem))
        open = b.code.text.isEmpty() ? partial : QLatin1Char('\n') + partial;
    if (!b.card) {
        b.card = makeCodeCard(b.code.lang, b.code.path, QString(), b.block);
        b.cardBody = b.card->findChild<QPlainTextEdit *>(QStringLiteral("chatCodeBody"));
        b.cardFixed = 0;
        b.cardOpen.clear();
        b.cardBreaks = 0;
        // Its code goes in once it is placed, at the width it is shown at.
        if (b.cardBody)
            b.cardBody->setFixedHeight(codeBodyHeight(b.code.text.count(QLatin1Char('\n')) + open.count(QLatin1Char('\n'))));
        sizeAsPlaced(b.card, b.block);
        addStreamPiece(b.card);
    }
    QPlainTextEdit *body = b.cardBody;
    if (!body)
        return;
    // The card holds code.text up to cardFixed, then cardOpen; the code is
    // now code.text and `open`: only what follows cardFixed differs.
    const QString fresh = b.code.text.mid(b.cardFixed) + open;
    if (fresh == b.cardOpen)
        return;
    const auto shownBefore = [&](qsizetype at) {
        if (at > 0)
            return b.cardOpen.at(at - 1);
        return b.cardFixed > 0 ? b.code.text.at(b.cardFixed - 1) : QChar();
    };
    if (fresh.startsWith(b.cardOpen)) {
        QStringView added = QStringView(fresh).mid(b.cardOpen.size());
        b.cardBreaks += added.count(QLatin1Char('\n'));
        // A "\r\n" cut between paints: its "\r" went in as a line break, as
        // the whole "\r\n" goes in.
        if (shownBefore(b.cardOpen.size()) == QLatin1Char('\r') && added.startsWith(QLatin1Char('\n')))
            added = added.mid(1);
        QTextCursor cursor(body->document());
        cursor.movePosition(QTextCursor::End);
        cursor.insertText(added.toString());
    } else if (b.cardOpen.startsWith(fresh) && !QStringView(b.cardOpen).mid(fresh.size()).contains(QLatin1Char('\r'))) {
        // The open line read as code until it became the closing fence:
        // it goes, each of its characters one place in the document but a
        // "\n" after a "\r", which made one line break with it.
        const QStringView removed = QStringView(b.cardOpen).mid(fresh.size());
        const bool joined = removed.startsWith(QLatin1Char('\n')) && shownBefore(fresh.size()) == QLatin1Char('\r');
        b.cardBreaks -= removed.count(QLatin1Char('\n'));
        QTextCursor cursor(body->document());
        cursor.movePosition(QTextCursor::End);
        cursor.movePosition(QTextCursor::PreviousCharacter, QTextCursor::KeepAnchor, int(removed.size()) - (joined ? 1 : 0));
        cursor.removeSelectedText();
    } else {
        const QString code = b.code.text + open;
        body->setPlainText(code);
        showCodeStart(body);
        b.cardBreaks = code.count(QLatin1Char('\n'));
    }
    b.cardFixed = b.code.text.size();
    b.cardOpen = open;
    const int height = codeBodyHeight(b.cardBreaks);
    if (height == body->minimumHeight() && height == body->maximumHeight())
        return;
    body->setFixedHeight(height);
    // It takes the height its block will give it now, before the paint: left
    // to its posted request, it grew after the paint, moving all below it.
    const bool placed = b.card->testAttribute(Qt::WA_Resized);
    b.card->resize(b.card->width(), b.card->sizeHint().height());
    b.card->setAttribute(Qt::WA_Resized, placed);
}

// The open card shows all of its fence's code and keeps it for Copy and
// Apply; the next fence makes a card of its own.
void ChatTranscriptView::closeStreamCard()
{
    StreamBuild &b = m_build;
    syncStreamCard(QString());
    if (b.card)
        b.card->setProperty(kCardCode, cardCode(b.card));
    b.card = nullptr;
}

// A card's code as Copy and Apply take it: the open card's is what it
// shows so far.
QString ChatTranscriptView::cardCode(const QWidget *card) const
{
    const StreamBuild &b = m_build;
    if (card && card == b.card.data())
        return b.cardOpen.isEmpty() ? b.code.text.left(b.cardFixed) : b.code.text.left(b.cardFixed) + b.cardOpen;
    return card ? card->property(kCardCode).toString() : QString();
}

namespace {

QTextDocument *documentOf(QWidget *piece)
{
    if (auto *prose = qobject_cast<QTextEdit *>(piece))
        return prose->document();
    if (auto *code = qobject_cast<QPlainTextEdit *>(piece))
        return code->document();
    return nullptr;
}

QTextCursor cursorOf(QWidget *piece)
{
    if (auto *prose = qobject_cast<QTextEdit *>(piece))
        return prose->textCursor();
    if (auto *code = qobject_cast<QPlainTextEdit *>(piece))
        return code->textCursor();
    return {};
}

void putCursor(QWidget *piece, const QTextCursor &cursor)
{
    if (auto *prose = qobject_cast<QTextEdit *>(piece))
        prose->setTextCursor(cursor);
    else if (auto *code = qobject_cast<QPlainTextEdit *>(piece))
        code->setTextCursor(cursor);
}

QRect cursorRectOf(QWidget *piece, const QTextCursor &cursor)
{
    if (auto *prose = qobject_cast<QTextEdit *>(piece))
        return prose->cursorRect(cursor);
    if (auto *code = qobject_cast<QPlainTextEdit *>(piece))
        return code->cursorRect(cursor);
    return {};
}

// The text of a block's shown pieces from the place `from` of it on, in
// their order, each after a paragraph break as blocks are: a place in it
// is a piece and a place in that piece's document. What comes before
// `from` is finished and only counted, so a paint does not read all of a
// long answer again.
struct PiecesText {
    QString text;
    qsizetype from = 0;
    QList<std::pair<QPointer<QWidget>, qsizetype>> starts;
};

QWidget *pieceOf(QWidget *widget)
{
    return qobject_cast<QTextEdit *>(widget) ? widget : widget->findChild<QPlainTextEdit *>(QStringLiteral("chatCodeBody"));
}

PiecesText piecesText(QWidget *block, qsizetype from = 0)
{
    PiecesText all;
    all.from = from;
    qsizetype size = 0;
    QLayout *box = block ? block->layout() : nullptr;
    for (int i = 0; box && i < box->count(); ++i) {
        QWidget *widget = box->itemAt(i)->widget();
        if (!widget || widget->isHidden())
            continue;
        QWidget *piece = pieceOf(widget);
        QTextDocument *doc = documentOf(piece);
        if (!doc)
            continue;
        if (size >= from)
            all.text += QChar::ParagraphSeparator;
        ++size;
        all.starts.append({piece, size});
        const qsizetype length = doc->characterCount() - 1;
        if (size >= from) {
            all.text += doc->toRawText().left(length);
        } else if (size + length > from) {
            for (qsizetype at = from - size; at < length; ++at)
                all.text += doc->characterAt(int(at));
        }
        size += length;
    }
    return all;
}

// What a copy of `piece`'s selection gives, as the selection clipboard
// holds it.
QString selectionText(QWidget *piece, const QTextCursor &cursor)
{
    if (auto *prose = dynamic_cast<ProseBrowser *>(piece)) {
        const std::unique_ptr<QMimeData> data(prose->selectionData());
        return data ? data->text() : QString();
    }
    return cursor.selection().toPlainText();
}

} // namespace

std::optional<ChatTranscriptView::StreamPlace> ChatTranscriptView::noteStreamPlace(bool whole, QWidget *block) const
{
    const StreamBuild &b = m_build;
    if (!block)
        block = b.block;
    // A finished piece takes nothing more: only the open ones change. A
    // block made anew loses them all: any of them may hold the place.
    QList<QWidget *> pieces;
    if (whole) {
        QLayout *box = block ? block->layout() : nullptr;
        for (int i = 0; box && i < box->count(); ++i) {
            if (QWidget *widget = box->itemAt(i)->widget(); widget && !widget->isHidden())
                pieces.append(pieceOf(widget));
        }
    } else if (block == b.block) {
        pieces = {b.main.data(), b.tail.data(), b.cardBody.data()};
    }
    // The selection first, then the focus, then a click's caret: a code
    // body's caret moves on by itself with the code written into it and is
    // never drawn; a prose browser's stays at its start unless a click
    // moved it.
    QWidget *touched = nullptr;
    int most = 0;
    for (QWidget *piece : std::as_const(pieces)) {
        if (!piece || piece->isHidden())
            continue;
        const QTextCursor cursor = cursorOf(piece);
        const bool clicked = cursor.position() > 0 && qobject_cast<QTextEdit *>(piece);
        const int rank = cursor.hasSelection() ? 3 : piece->hasFocus() ? 2 : clicked ? 1 : 0;
        if (rank > most) {
            touched = piece;
            most = rank;
        }
    }
    if (!touched)
        return std::nullopt;
    // Where a paint may change the block's text: the segment's browser
    // takes blocks after its last, the open end is shown anew after what it
    // keeps, the open card changes after its fixed code. Before that, and
    // before the user's place, nothing changes.
    const QTextCursor cursor = cursorOf(touched);
    qsizetype from = -1;
    qsizetype size = 0;
    QLayout *box = block ? block->layout() : nullptr;
    for (int i = 0; box && i < box->count() && from < 0; ++i) {
        QWidget *widget = box->itemAt(i)->widget();
        if (!widget || widget->isHidden())
            continue;
        QWidget *piece = pieceOf(widget);
        const QTextDocument *doc = documentOf(piece);
        if (!doc)
            continue;
        ++size;
        qsizetype changes = -1;
        if (whole)
            changes = 0;
        else if (piece == b.main.data())
            changes = doc->lastBlock().position();
        else if (piece == b.tail.data())
            changes = b.tailKept.isNull() ? 0 : b.tailKept.block().position();
        else if (piece == b.cardBody.data())
            changes = doc->findBlock(int(qMax<qsizetype>(0, doc->characterCount() - 1 - b.cardOpen.size()))).position();
        if (piece == touched) {
            const qsizetype user = doc->findBlock(qMin(cursor.anchor(), cursor.position())).position();
            changes = changes < 0 ? user : qMin(changes, user);
        }
        if (changes >= 0)
            from = size + changes;
        size += doc->characterCount() - 1;
    }
    if (from < 0)
        return std::nullopt;
    PiecesText all = piecesText(block, from);
    const auto at = std::find_if(all.starts.cbegin(), all.starts.cend(), [touched](const auto &s) { return s.first == touched; });
    if (at == all.starts.cend())
        return std::nullopt;
    StreamPlace place;
    place.widget = touched;
    place.text = std::move(all.text);
    place.from = from;
    place.anchor = at->second + cursor.anchor();
    place.position = at->second + cursor.position();
    place.focused = touched->hasFocus();
    // The drag may have gone on in the piece the open end moved into.
    place.followsEnd = QGuiApplication::mouseButtons().testFlag(Qt::LeftButton) && cursor.hasSelection()
                       && cursor.position() == cursor.document()->characterCount() - 1;
    if (cursor.hasSelection() && QGuiApplication::clipboard()->supportsSelection())
        place.clipped = selectionText(touched, cursor);
    return place;
}

QWidget *ChatTranscriptView::keepStreamPlace(const StreamPlace &place, QWidget *block, bool rewritten)
{
    if (!block)
        return nullptr;
    const PiecesText now = piecesText(block, place.from);
    const TextPlaceMap map(place.text, now.text, rewritten ? TextPlaceMap::Moves::Anywhere : TextPlaceMap::Moves::Back);
    const bool selected = place.anchor != place.position;
    const bool forward = place.anchor <= place.position;
    const qsizetype first = qMin(place.anchor, place.position) - place.from;
    const qsizetype last = qMax(place.anchor, place.position) - place.from;
    qsizetype anchor = 0;
    qsizetype position = 0;
    if (const auto [from, to] = map.rangeOf(first, last); from < to) {
        anchor = place.from + (forward ? from : to);
        position = place.from + (forward ? to : from);
    } else if (selected) {
        // None of it is there: a caret where it was.
        anchor = position = place.from + map.caretOf(first);
    } else {
        anchor = position = place.from + map.caretOf(last);
    }
    // The piece that holds the anchor's side; the other end stays in it.
    const qsizetype side = selected && !forward ? anchor - 1 : anchor;
    QWidget *piece = nullptr;
    qsizetype start = 0;
    for (const auto &[each, from] : now.starts) {
        if (from > side && piece)
            break;
        piece = each;
        start = from;
    }
    QTextDocument *doc = documentOf(piece);
    if (!doc)
        return nullptr;
    const qsizetype end = start + doc->characterCount() - 1;
    anchor = qBound(start, anchor, end);
    position = qBound(start, position, end);
    if (place.followsEnd)
        position = end;
    QTextCursor moved(doc);
    moved.setPosition(int(anchor - start));
    moved.setPosition(int(position - start), QTextCursor::KeepAnchor);
    if (place.widget && place.widget != piece) {
        if (QTextDocument *left = documentOf(place.widget))
            putCursor(place.widget, QTextCursor(left));
    }
    // Put again unchanged, the piece had its selection drawn again.
    if (const QTextCursor was = cursorOf(piece); was.anchor() != moved.anchor() || was.position() != moved.position())
        putCursor(piece, moved);
    if (place.focused && !piece->hasFocus())
        piece->setFocus(Qt::OtherFocusReason);
    // The selection clipboard holds what is selected, nothing that went.
    if (!selected || place.clipped.isEmpty())
        return piece;
    QClipboard *clipboard = QGuiApplication::clipboard();
    const QString kept = moved.hasSelection() ? selectionText(piece, moved) : QString();
    if (kept == place.clipped || clipboard->text(QClipboard::Selection) != place.clipped)
        return piece;
    if (kept.isEmpty())
        clipboard->clear(QClipboard::Selection);
    else
        clipboard->setText(kept, QClipboard::Selection);
    return piece;
}

void ChatTranscriptView::flushStreamPaint()
{
    if (!m_streamFinal) {
        flushStream(true);
        return;
    }
    // The stream has ended: the paint that catches up ends it too, and the
    // streams begun meanwhile start.
    if (flushStream(false) && m_streamFinal) {
        endStreamWith(*std::exchange(m_streamFinal, std::nullopt));
        startWaitingStreams();
    }
}

bool ChatTranscriptView::isWaitingStream(const Item &item) const
{
    return std::any_of(m_waitingStreams.cbegin(), m_waitingStreams.cend(), [&](const WaitingStream &waiting) {
        return waiting.index >= 0 && waiting.index < m_items.size() && &m_items.at(waiting.index) == &item;
    });
}

void ChatTranscriptView::startWaitingStreams()
{
    while (!m_streamFinal && !m_waitingStreams.isEmpty()) {
        const WaitingStream next = m_waitingStreams.takeFirst();
        if (next.index < 0 || next.index >= m_items.size())
            continue;
        m_streamIndex = next.index;
        Item &item = m_items[next.index];
        QWidget *block = item.content && item.content->layout() ? item.content : nullptr;
        resetStreamBuild(block);
        // Ended while it waited, or left open by a newer stream: it ends
        // with what it got, through the same paints.
        if (next.final || !m_waitingStreams.isEmpty()) {
            endStreamWith(next.final ? *next.final : item.streamText);
            continue;
        }
        if (block)
            m_build.spare = makeProseBrowser(QStringLiteral("**a** *a* `a`"), block);
        if (!item.streamText.isEmpty() && !m_streamPaintTimer->isActive())
            m_streamPaintTimer->start(kStreamPaintMs);
    }
}

bool ChatTranscriptView::flushStream(bool paintOpenEnd)
{
    if (m_streamIndex < 0 || m_streamIndex >= m_items.size())
        return true;
    Item &item = m_items[m_streamIndex];
    if (!item.content)
        return true;
    // Made again in the new font, the block is painted whole.
    // Its paint left the timer due at once when lines still wait.
    if (refontAnswers())
        return !m_streamPaintTimer->isActive() || m_streamPaintTimer->interval() > 0;
    // A block built again (a new theme) takes the stream from its start.
    if (m_build.block != item.content)
        resetStreamBuild(item.content);
    StreamBuild &b = m_build;
    const std::optional<StreamPlace> place = noteStreamPlace();
    const int heightBefore = b.block->height();
    // Each piece shown lays out its block, all of its pieces, at once:
    // the pieces of one paint are placed together, once, at its end.
    if (QLayout *box = b.block->layout()) {
        box->setEnabled(false);
        if (auto *pieces = dynamic_cast<StreamBlockBox *>(box))
            pieces->setOpenFrom(b.main ? b.main.data() : b.tail ? b.tail.data() : b.card.data());
    }
    const QString &text = item.streamText;
    // A paint makes a few pieces at most and leaves the lines after them to
    // the next, which comes at once: an answer of many small cards made all
    // its new cards in one paint, which took longer than the cards took to
    // arrive, so each paint had more to make than the last.
    bool behind = false;
    for (qsizetype nl = text.indexOf(QLatin1Char('\n'), b.scanned); nl >= 0;
         nl = text.indexOf(QLatin1Char('\n'), b.scanned)) {
        if (b.placed.size() >= kStreamPiecesPerPaint) {
            behind = true;
            break;
        }
        streamLine(text.mid(b.scanned, nl - b.scanned));
        b.scanned = nl + 1;
    }
    // Behind, the open end is lines ahead of what is shown: it waits too.
    const QString partial = behind ? QString() : text.mid(b.scanned);
    // A line begun that can only end the item its fence stands in has ended
    // the card: it shows in the open end, as its whole line will.
    if (!behind && b.inFence && TranscriptMarkdown::leavesFence(partial, b.fence, b.fenceItem, true)) {
        closeStreamCard();
        b.inFence = false;
    }
    if (behind) {
    } else if (b.inFence) {
        syncStreamCard(partial);
    } else {
        commitStreamProse();
        if (paintOpenEnd)
            showStreamTail(partial);
    }
    placeHeldPieces(b.block);
    if (place)
        keepStreamPlace(*place, b.block);
    // A paint that adds a view's height or more while the view follows the
    // end shows nothing that was on screen: the new pieces, the block, its
    // row and the column are laid out and the view follows, all before
    // anything is drawn. Left to their posted requests, each level was laid
    // out and drawn in a turn of its own, the last the follow-scroll that
    // moved those drawings out of view. A smaller step is left to them: its
    // new part drawn first, the scroll copies it up. So is the step that
    // brings the scroll bar, whose rows are laid out at the width it leaves.
    const QList<QPointer<QWidget>> placed = std::exchange(b.placed, {});
    if (m_stickToBottom && verticalScrollBar()->isVisible()
        && b.block->height() - heightBefore >= viewport()->height()) {
        for (const QPointer<QWidget> &piece : placed) {
            if (piece)
                settleLayouts(piece);
        }
        if (b.card && !placed.contains(b.card))
            settleLayouts(b.card);
        for (QWidget *level = b.block; level; level = level->parentWidget()) {
            QCoreApplication::sendPostedEvents(level, QEvent::LayoutRequest);
            if (level == this)
                break;
        }
    }
    item.browser = firstBody(item.content);
    scrollToBottomIfNeeded(false);
    m_streamPaintTimer->setInterval(behind ? 0 : kStreamPaintMs);
    if (behind)
        m_streamPaintTimer->start();
    return !behind;
}

// Completes the streamed block in place when the final text is what was
// streamed, or goes on from it (a long answer streams only its start): only
// what had not been rendered for good is rendered.
bool ChatTranscriptView::finishStreamBuild(Item &item, const QString &text)
{
    if (!item.content || m_build.block != item.content)
        return false;
    if (text != item.streamText) {
        if (item.streamText.isEmpty() || !text.startsWith(item.streamText))
            return false;
        item.streamText = text;
    }
    flushStream(false);
    StreamBuild &b = m_build;
    const std::optional<StreamPlace> place = noteStreamPlace();
    // The pieces the last lines make are shown and placed now, as a paint's
    // are: the box shows a piece at once only while it is held, and a piece
    // left to the layout's own show was still hidden when the answer ended,
    // the answer's last prose missing from it until the next turn of events.
    if (QLayout *box = b.block->layout())
        box->setEnabled(false);
    streamLine(text.mid(b.scanned));
    b.scanned = text.size();
    if (b.inFence)
        closeStreamCard();
    else
        closeStreamProse();
    placeHeldPieces(b.block);
    if (place)
        keepStreamPlace(*place, b.block);
    resetStreamBuild(nullptr);
    item.browser = firstBody(item.content);
    return true;
}

namespace {

// A segment the block shows as a piece of its own, as a block made whole
// shows it.
bool showsAsPiece(const ChatTranscriptView::MdSeg &segment)
{
    return segment.isCode || !segment.text.trimmed().isEmpty();
}

bool sameSegment(const ChatTranscriptView::MdSeg &a, const ChatTranscriptView::MdSeg &b)
{
    return a.isCode == b.isCode && a.text == b.text && a.lang == b.lang && a.path == b.path;
}

// Each part counted before it: a header of the model's may hold any
// character, so no separator keeps two segments' keys apart.
QString segmentKey(const ChatTranscriptView::MdSeg &segment)
{
    return QStringLiteral("%1 %2 %3 ").arg(segment.isCode ? 1 : 0).arg(segment.lang.size()).arg(segment.path.size())
           + segment.lang + segment.path + segment.text;
}

} // namespace

void ChatTranscriptView::discardLater(QWidget *piece)
{
    piece->hide();
    m_discarded.append(piece);
    if (!m_discardTimer->isActive())
        m_discardTimer->start();
}

// The chat page ends a stream with another text than it streamed when it
// takes out thinking or tool calls the model wrote as text: the pieces of
// the block, which shows what streamed, that the final text has too are
// kept, in order, and only the others made. Made whole again, an answer of
// thousands of cards held the GUI thread for seconds.
qsizetype ChatTranscriptView::rewriteAnswer(Item &item, const QString &text)
{
    QWidget *block = item.content;
    auto *box = block ? dynamic_cast<StreamBlockBox *>(block->layout()) : nullptr;
    if (!box)
        return 0;
    QList<QWidget *> shown;
    for (int i = 0; i < box->count(); ++i) {
        if (QWidget *widget = box->itemAt(i)->widget())
            shown.append(widget);
    }
    const QList<MdSeg> had = splitMarkdown(item.streamText);
    const QList<MdSeg> wanted = splitMarkdown(text);
    QList<int> hadPieces;
    for (int k = 0; k < had.size(); ++k) {
        if (showsAsPiece(had.at(k)))
            hadPieces.append(k);
    }
    bool matches = hadPieces.size() == shown.size();
    for (int i = 0; matches && i < shown.size(); ++i) {
        const MdSeg &segment = had.at(hadPieces.at(i));
        const bool card = shown.at(i)->objectName() == QLatin1String("chatCodeCard");
        matches = card == segment.isCode && (!card || cardCode(shown.at(i)) == segment.text);
    }
    // The segments both texts begin with keep their pieces whatever comes.
    int same = 0;
    while (matches && same < had.size() && same < wanted.size() && sameSegment(had.at(same), wanted.at(same)))
        ++same;
    int kept = 0;
    while (kept < hadPieces.size() && hadPieces.at(kept) < same)
        ++kept;
    // Each piece still wanted takes the next one shown with its segment.
    QHash<QString, QList<int>> byKey;
    for (int i = matches ? kept : int(shown.size()); i < shown.size(); ++i)
        byKey[segmentKey(had.at(hadPieces.at(i)))].append(i);
    QList<int> reuse(wanted.size(), -1);
    int next = kept;
    for (int k = same; matches && k < wanted.size(); ++k) {
        if (!showsAsPiece(wanted.at(k)))
            continue;
        QList<int> &found = byKey[segmentKey(wanted.at(k))];
        while (!found.isEmpty() && found.first() < next)
            found.removeFirst();
        if (!found.isEmpty()) {
            reuse[k] = found.takeFirst();
            next = reuse.at(k) + 1;
        }
    }
    // The pieces shown that the final text has stay, whatever it has more.
    QList<bool> stays(shown.size(), false);
    for (int i = 0; i < (matches ? kept : 0); ++i)
        stays[i] = true;
    for (int k = same; matches && k < wanted.size(); ++k) {
        if (reuse.at(k) >= 0)
            stays[reuse.at(k)] = true;
    }
    box->setEnabled(false);
    for (int i = int(shown.size()) - 1; i >= 0; --i) {
        if (stays.at(i))
            continue;
        QWidget *gone = shown.at(i);
        delete box->takeAt(box->indexOf(gone));
        discardLater(gone);
    }
    // Pieces that are not what streamed: all of it is made anew.
    if (!matches) {
        placeHeldPieces(block);
        return 0;
    }
    // Made in the block, as a block made whole makes them, at their place:
    // a paint's share now, the others by the paints after, each above the
    // piece that follows it. Made at once, or all those after the first
    // made again from its place, thousands of cards held the GUI thread.
    int place = kept;
    int madeNow = 0;
    QList<QPointer<QWidget>> pieceOf(wanted.size());
    for (int k = same; k < wanted.size(); ++k) {
        const MdSeg &segment = wanted.at(k);
        if (!showsAsPiece(segment))
            continue;
        if (reuse.at(k) >= 0) {
            pieceOf[k] = shown.at(reuse.at(k));
        } else if (madeNow < kStreamPiecesPerPaint) {
            QWidget *piece = segment.isCode ? makeCodeCard(segment.lang, segment.path, segment.text, block)
                                            : static_cast<QWidget *>(makeProseBrowser(segment.text, block));
            box->insertPiece(place, piece);
            readInPlace(block, piece);
            pieceOf[k] = piece;
            ++madeNow;
        } else {
            continue;
        }
        ++place;
    }
    QList<StreamBuild::Remade> later;
    QPointer<QWidget> after;
    for (qsizetype k = wanted.size() - 1; k >= same; --k) {
        if (pieceOf.at(k))
            after = pieceOf.at(k);
        else if (showsAsPiece(wanted.at(k)))
            later.prepend(StreamBuild::Remade{wanted.at(k), after});
    }
    placeHeldPieces(block);
    if (later.isEmpty())
        return -1;
    resetStreamBuild(block);
    m_build.remake = std::move(later);
    return -2;
}

bool ChatTranscriptView::remakeSome()
{
    QWidget *block = m_build.block;
    auto *box = block ? dynamic_cast<StreamBlockBox *>(block->layout()) : nullptr;
    if (!box) {
        m_build.remake.clear();
        return true;
    }
    box->setEnabled(false);
    for (int n = 0; n < kStreamPiecesPerPaint && !m_build.remake.isEmpty(); ++n) {
        const StreamBuild::Remade next = m_build.remake.takeFirst();
        const MdSeg &segment = next.segment;
        int at = next.before ? box->indexOf(next.before) : -1;
        if (at < 0) {
            at = box->count();
            if (at > 0 && box->itemAt(at - 1)->spacerItem())
                --at;
        }
        QWidget *piece = segment.isCode ? makeCodeCard(segment.lang, segment.path, segment.text, block)
                                        : static_cast<QWidget *>(makeProseBrowser(segment.text, block));
        box->insertPiece(at, piece);
        readInPlace(block, piece);
    }
    placeHeldPieces(block);
    return m_build.remake.isEmpty();
}

void ChatTranscriptView::relayoutAndFollowLater()
{
    QTimer::singleShot(0, this, [this] {
        relayoutColumn();
        scrollToBottomIfNeeded(false);
    });
}

void ChatTranscriptView::finalizeAssistantStream(const QString &text)
{
    // A stream waiting for the answer before keeps its final text for its turn.
    if (!m_waitingStreams.isEmpty()) {
        m_waitingStreams.last().final = text;
        return;
    }
    endStreamWith(text);
}

void ChatTranscriptView::endStreamWith(const QString &text)
{
    m_streamPaintTimer->stop();
    m_streamPaintTimer->setInterval(kStreamPaintMs);
    m_streamFinal.reset();
    if (m_streamIndex < 0 || m_streamIndex >= m_items.size()) {
        m_streamIndex = -1;
        relayoutAndFollowLater();
        return;
    }
    Item &item = m_items[m_streamIndex];
    if (text.trimmed().isEmpty()) {
        item.streamText = text;
        item.text = text;
        item.streaming = false;
        const int index = m_streamIndex;
        m_streamIndex = -1;
        resetStreamBuild(nullptr);
        removeItemAt(index);
        relayoutAndFollowLater();
        return;
    }
    // An answer that came whole, nothing of it streamed or made yet (a model
    // that does not stream, a stream whose turn came after the answer
    // before): the paints make it as a stream's, a few pieces each. Made
    // here at once, an answer of many cards held the GUI thread for seconds.
    if (item.streamText.isEmpty() && item.content && m_build.block == item.content && m_build.scanned == 0
        && m_build.placed.isEmpty() && !m_build.main && !m_build.tail && !m_build.card)
        item.streamText = text;
    bool goesOn = text == item.streamText || (!item.streamText.isEmpty() && text.startsWith(item.streamText));
    const bool current = item.content && m_build.block == item.content;
    bool rewritten = false;
    // The pieces an answer ended with another text still lacks, a few a paint.
    const auto remakeLater = [&] {
        m_streamFinal = text;
        m_streamPaintTimer->setInterval(0);
        m_streamPaintTimer->start();
    };
    if (current && !m_build.remake.isEmpty()) {
        if (text != item.streamText) {
            m_build.remake.clear();
        } else if (!remakeSome()) {
            remakeLater();
            return;
        } else {
            resetStreamBuild(nullptr);
            rewritten = true;
            goesOn = false;
        }
    }
    // Another final text than the one streamed: the paints make what
    // streamed whole first, then only the pieces that differ are made.
    if (current && !goesOn && !rewritten) {
        if (!flushStream(false)) {
            m_streamFinal = text;
            return;
        }
        const std::optional<StreamPlace> place = noteStreamPlace(true);
        finishStreamBuild(item, item.streamText);
        const qsizetype from = rewriteAnswer(item, text);
        if (place)
            keepStreamPlace(*place, item.content, true);
        item.browser = firstBody(item.content);
        if (from == -2) {
            m_build.scanned = text.size();
            item.streamText = text;
            remakeLater();
            return;
        }
        rewritten = from < 0;
        if (!rewritten) {
            resetStreamBuild(item.content);
            m_build.scanned = from;
            item.streamText = text;
            goesOn = true;
        }
    }
    // Paints still behind the stream go on, at once, and the one that
    // catches up ends it: made here, all the pieces due held the GUI thread.
    if (goesOn && current) {
        item.streamText = text;
        if (!flushStream(false)) {
            m_streamFinal = text;
            return;
        }
    }
    const std::optional<StreamPlace> place
        = !rewritten && item.content && m_build.block == item.content ? noteStreamPlace(!goesOn) : std::nullopt;
    const bool built = rewritten || finishStreamBuild(item, text);
    item.streamText = text;
    item.text = text;
    item.streaming = false;
    if (!built) {
        // Another text than the one streamed: its block is made anew.
        resetStreamBuild(nullptr);
        ensureHolder(m_streamIndex);
        item.browser = nullptr;
        if (item.content) {
            item.content->hide();
            item.content->deleteLater();
        }
        item.holder->setMinimumHeight(0);
        item.holder->setMaximumHeight(QWIDGETSIZE_MAX);
        item.content = makeAnswerBlock(text, splitMarkdown(text), -1);
        item.holder->layout()->addWidget(item.content);
        item.content->show();
        item.browser = firstBody(item.content);
        item.realized = true;
        if (place)
            keepStreamPlace(*place, item.content, true);
    }
    m_streamIndex = -1;
    relayoutAndFollowLater();
    scrollToBottomIfNeeded(false);
}

void ChatTranscriptView::endAssistantStream()
{
    // A stream waiting its turn ends with what it took in, once painted.
    if (!m_waitingStreams.isEmpty()) {
        WaitingStream &waiting = m_waitingStreams.last();
        if (!waiting.final)
            waiting.final = m_items.at(waiting.index).streamText;
        return;
    }
    // Its final text came: the paints catching up end it.
    if (m_streamFinal)
        return;
    if (m_streamIndex >= 0 && m_streamIndex < m_items.size()) {
        Item &item = m_items[m_streamIndex];
        item.streaming = false;
        // Made anew (a new theme) or built again in view, it shows what streamed.
        item.text = item.streamText;
    }
    resetStreamBuild(nullptr);
    m_streamIndex = -1;
}
