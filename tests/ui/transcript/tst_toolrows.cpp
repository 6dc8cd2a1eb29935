/*
 * Feeds a chat transcript view the tool events a running turn would give it and checks the rows it
 * builds from them: their state, text, colours and height, and whether they stand open. The first
 * slot runs real tools in a workspace and keeps their payloads, which later tests copy, change and
 * hand to a view of their own. Terminal tests mostly draw the expected text in a second terminal
 * and compare the two documents. Language, theme, permissions and pending writes belong to the one
 * application object, so what a test changes there outlasts its view unless a guard or a cleanup
 * puts it back.
 */
#include "core/settings/appsettings.h"
#include "tests/support/testenv.h"
#include "tests/support/outputcut.h"
#include "tests/support/testshots.h"
#include "tests/ui/transcript/ptyrecording.h"
#include "tests/ui/transcript/rowparts.h"
#include "tests/ui/transcript/toolcallrig.h"
#include "ui/transcript/chatfilechangecard.h"
#include "ui/transcript/chattoolterminal.h"
#include "ui/transcript/chattoolviewmodel.h"
#include "ui/transcript/chattranscriptview.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QJsonArray>
#include <QLabel>
#include <QMessageBox>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScrollBar>
#include <QRegularExpression>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTimer>
#include <QToolButton>

namespace {

// A file name as the rows show it, set apart for the bidirectional algorithm.
QString iso(const QString &name)
{
    // U+2068 opens an isolate whose direction comes from its first strong character, and U+2069
    // closes it. Both are invisible but count in a comparison: iso("main.cpp") is 10 characters
    // long, not 8.
    return QChar(0x2068) + name + QChar(0x2069);
}


using Item = ChatTranscriptView::Item;

// Values are QJsonValue, so one obj() can be nested in another as a field. Fields go in by
// insert(), which overwrites, so of two fields with the same key the later one stays.
QJsonObject obj(std::initializer_list<std::pair<QString, QJsonValue>> fields)
{
    QJsonObject o;
    for (const auto &[key, value] : fields)
        o.insert(key, value);
    return o;
}

// One tool event as the chat page hands it on.
struct Event {
    // The tool's name, or "-", which makes feed() add a system line in place of a call.
    QString tool;
    // What the call carries: its id, its arguments and, once it has run, "ok" and "data". It is
    // not read for a "-" event.
    QJsonObject payload;
    // Goes to appendToolCard() as its last argument: false for a planned or in-progress call, true
    // for a result.
    bool finished = false;
};
using Events = QList<Event>;

// The payload of a call that has not run yet: no "ok" and no "data". Without args the "arguments"
// key is still there and holds an empty object, which is a different case from a payload that
// lacks the key.
QJsonObject planned(const QString &id, const QJsonObject &args = {})
{
    return obj({{"tool_call_id", id}, {"arguments", args}});
}

// Hands the events over in their order with no turn of the event loop between them, so a test sees
// the view after the whole series, not after each event. The one turn at the end lets posted work
// run before the caller looks at the rows.
void feed(ChatTranscriptView *view, const Events &events)
{
    for (const Event &event : events) {
        if (event.tool == QLatin1String("-"))
            view->appendSystem(QStringLiteral("between"));
        else
            view->appendToolCard(event.tool, event.payload, event.finished);
    }
    // Widgets added to a shown layout appear on the next turn of the loop.
    QCoreApplication::processEvents();
}

// A shell row whose output wraps at a narrow column, and the lines between
// that push it out of the window when `spacers` is large.
void fitShellRows(ChatTranscriptView &view, int spacers = 0)
{
    // Three lines of 156 characters each: "line0 " and then 150 times x. The run of x has no
    // space, so at a narrow width the terminal has to break inside it, and the height it needs
    // depends on the column's width and the font.
    QString out;
    for (int i = 0; i < 3; ++i)
        out += QStringLiteral("line%1 ").arg(i) + QString(150, QLatin1Char('x')) + QLatin1Char('\n');
    // The call goes through its whole life here: planned, streamed, then finished with the same
    // text as its stdout. The result is a copy of the planned payload, so its id and arguments
    // match the row that is already there.
    const QJsonObject call = planned(QStringLiteral("s1"), obj({{"command", "make"}}));
    view.appendToolCard(QStringLiteral("Shell"), call, false);
    view.appendShellOutput(out);
    QJsonObject done = call;
    done.insert(QStringLiteral("ok"), true);
    done.insert(QStringLiteral("data"), obj({{"stdout", out}, {"exit_code", 0}}));
    view.appendToolCard(QStringLiteral("Shell"), done, true);
    // The system lines come after the shell row. They push it upwards, so with enough of them it
    // leaves the window and the view can drop its widgets.
    for (int i = 0; i < spacers; ++i)
        view.appendSystem(QStringLiteral("step %1").arg(i));
}

// The first row's terminal height and whether its text scrolls, or -1 while
// it is not shown.
std::pair<int, bool> fitTerminalOf(const ChatTranscriptView &view)
{
    // Reads item 0, so the shell row must be the first thing the view was given.
    auto *terminal = part<ChatToolTerminal>(view.itemAt(0).content, "chatToolTerminal");
    if (!terminal || !terminal->isVisible())
        return {-1, false};
    // A scroll bar maximum above 0 means part of the text lies outside the terminal's viewport.
    // Callers compare the pair as a whole, so a terminal of the right height that still has to
    // scroll does not match.
    return {terminal->height(), terminal->verticalScrollBar()->maximum() > 0};
}


// A row the user can open or shut, made through the view's public calls;
// its index.
int addOpenableRow(ChatTranscriptView &view, const QString &kind, const QJsonObject &grep,
                   const QJsonObject &replace, const QJsonObject &read)
{
    // A thought is streamed and then finished, and the view itself says where it stands. The other
    // kinds take the last item as their row. A kind not listed here adds nothing, and on an empty
    // view the result is then -1, which the callers' check for index >= 0 catches.
    if (kind == QLatin1String("thought")) {
        view.appendThinkingDelta(QStringLiteral("The failing test reads the config twice;\nthe second read sees the old file."));
        view.finishThinking();
        return view.thinkingIndex();
    }
    // Both shell kinds start alike: a planned call and one streamed line. The running one returns
    // before the result event below, so its row is still running when the caller gets the index.
    if (kind == QLatin1String("shell") || kind == QLatin1String("running shell")) {
        const QJsonObject call = planned(QStringLiteral("s1"), obj({{"command", "echo hi"}}));
        view.appendToolCard(QStringLiteral("Shell"), call, false);
        view.appendShellOutput(QStringLiteral("hi\n"));
        if (kind == QLatin1String("running shell")) {
            QCoreApplication::processEvents();
            return view.itemCount() - 1;
        }
        // stdout repeats what was streamed, so the finished row reads the same as the running one
        // did.
        QJsonObject done = call;
        done.insert(QStringLiteral("ok"), true);
        done.insert(QStringLiteral("data"), obj({{"stdout", "hi\n"}, {"exit_code", 0}}));
        view.appendToolCard(QStringLiteral("Shell"), done, true);
    } else if (kind == QLatin1String("search")) {
        // The payload is already a result, so the row is made finished in one step with no planned
        // event before it.
        view.appendToolCard(QStringLiteral("search.grep"), grep, true);
    } else if (kind == QLatin1String("edit") || kind == QLatin1String("change card")) {
        // Both kinds make the same row. They differ in what the test toggles afterwards:
        // openToggleOf() gives the row's own chevron for "edit" and the chevron of the card inside
        // it for "change card".
        view.appendToolCard(QStringLiteral("fs.replace_text"), replace, true);
    } else if (kind == QLatin1String("file list")) {
        // Seven reads one after another gather in a single row, so the index returned is that of
        // the one file list. Each copy needs an id of its own to count as another call; the paths
        // f0.cpp to f6.cpp give the list seven different names.
        for (int i = 0; i < 7; ++i) {
            QJsonObject one = read;
            one.insert(QStringLiteral("tool_call_id"), QStringLiteral("c%1").arg(i));
            one.insert(QStringLiteral("arguments"), obj({{"path", QStringLiteral("f%1.cpp").arg(i)}}));
            view.appendToolCard(QStringLiteral("fs.read"), one, true);
        }
    } else if (kind == QLatin1String("sub-agent")) {
        // The parent call is known by "t1" and the child by "c1". Binding has to come before the
        // progress line, because that line names the child alone and the binding is what leads it
        // to this row. The result then goes to "t1" and the finalizing call to "c1".
        const QJsonObject call = obj({{"tool_call_id", "t1"},
                                      {"arguments", obj({{"description", "look around"}, {"subagent_type", "explore"}})}});
        view.appendToolCard(QStringLiteral("Task"), call, false);
        view.bindTaskChild(QStringLiteral("t1"), QStringLiteral("c1"), QString());
        view.appendTaskNestedProgress(QStringLiteral("c1"), QStringLiteral("Read src/main.cpp"), true);
        QJsonObject done = call;
        done.insert(QStringLiteral("ok"), true);
        done.insert(QStringLiteral("data"), obj({{"final_text", "found it"}}));
        view.appendToolCard(QStringLiteral("Task"), done, true);
        view.finalizeTaskChild(QStringLiteral("c1"), true);
    }
    // One turn of the loop before the caller looks, for widgets that were added to a shown layout
    // and for posted work.
    QCoreApplication::processEvents();
    return view.itemCount() - 1;
}

// The application in English and the light theme, and back to them when
// the guard goes, whatever the test switched to.
[[nodiscard]] auto inEnglishAndLight(AppSettings *settings)
{
    // The pointer is captured by value, since the guard that holds this lambda lives on after the
    // function has returned.
    const auto reset = [settings] {
        settings->setLanguage(QStringLiteral("en"));
        settings->setThemeMode(AppSettings::ThemeMode::Light);
    };
    // Run once at the start too, so a test begins in a known language and theme even if an earlier
    // one left others.
    reset();
    // The guard works only as long as the caller keeps it in a named variable. Dropped, it would
    // reset at once and leave the rest of the test uncovered, which is why the function is
    // nodiscard. Callers declare it before the view, so the view is destroyed first and does not
    // live through the reset.
    return qScopeGuard(reset);
}

// The button that opens and shuts the row (or its change card).
QToolButton *openToggleOf(QWidget *row, const QString &kind)
{
    // The toggle is found by object name, and the name depends on the kind: a thought and a change
    // card have names of their own, the other kinds share "chatToolChevron". A renamed widget
    // shows up in openStateOf() as "no toggle".
    if (kind == QLatin1String("thought"))
        return part<QToolButton>(row, "chatThinkChevron");
    if (kind == QLatin1String("change card"))
        return part<QToolButton>(row, "chatFileChevron");
    return part<QToolButton>(row, "chatToolChevron");
}

// Whether the row reads as open: its widgets and its toggle as a screen
// reader names it ("Collapse" while open). "mixed" when they disagree.
QString openStateOf(QWidget *row, const QString &kind)
{
    // The answer is a text and not a bool, so that a failed comparison prints what was found:
    // "open", "shut", "no toggle", "no card" or a "mixed" line with the name that was read.
    QToolButton *toggle = openToggleOf(row, kind);
    if (!toggle)
        return QStringLiteral("no toggle");
    bool open = false;
    // The translation context in which "Collapse" and "Expand" are looked up. The row and the
    // change card translate these words in different contexts, so the wrong one could give another
    // text once the language is not English.
    const char *context = "ChatTranscriptView";
    if (kind == QLatin1String("change card")) {
        // The card in the row's list: a refill's old ones wait there to be deleted.
        QWidget *cards = part<QWidget>(row, "chatToolCards");
        // The first item of the card list's layout is the card in use. A search by name through
        // the row could meet a replaced card that still waits for its deletion.
        QLayoutItem *first = cards && cards->layout() ? cards->layout()->itemAt(0) : nullptr;
        auto *card = qobject_cast<ChatFileChangeCard *>(first ? first->widget() : nullptr);
        // The toggle is taken again, this time from the card just found, so the state and the name
        // that is read belong to the same card.
        toggle = part<QToolButton>(card, "chatFileChevron");
        if (!toggle)
            return QStringLiteral("no card");
        // isVisible() is false when any ancestor is hidden, so an expanded card inside a closed
        // row reads as shut.
        open = card->isExpanded() && card->isVisible();
        context = "ChatFileChangeCard";
    } else {
        // The body's visibility decides, which also means the view has to be shown: in a hidden
        // view every row would read as shut.
        const QWidget *body = part<QWidget>(row, kind == QLatin1String("thought") ? "chatThinkBody" : "chatToolBody");
        open = body && body->isVisible();
    }
    // Asks the accessibility interface and not the button's own properties, because that is the
    // name a screen reader would speak.
    QAccessibleInterface *reader = QAccessible::queryAccessibleInterface(toggle);
    const QString heard = reader ? reader->text(QAccessible::Name) : QString();
    // The expected word is translated at the moment of the check, so the comparison holds after a
    // switch to another language as well.
    const QString said = QCoreApplication::translate(context, open ? "Collapse" : "Expand");
    // For example, a visible body whose button is still called "Expand" gives: mixed: open reads
    // "Expand".
    if (heard != said)
        return QStringLiteral("mixed: %1 reads \"%2\"").arg(open ? "open" : "shut", heard);
    return open ? QStringLiteral("open") : QStringLiteral("shut");
}

// A height animation under way in the row.
bool rowAnimates(QWidget *row)
{
    // Looks through the row's whole object tree, so an animation is found if it is parented to the
    // row or to a widget in it. The row is dereferenced, so callers make sure that it is built
    // first.
    for (auto *anim : row->findChildren<QPropertyAnimation *>()) {
        if (anim->state() == QAbstractAnimation::Running)
            return true;
    }
    return false;
}

// The document's text from `from` on in runs of one look (foreground,
// background, weight), adjacent fragments of the same look joined, each line
// break a run of its own: two documents drawn alike read the same.
QStringList looksFrom(const QTextDocument *document, int from = 0)
{
    // A brush without a style means the text sets no colour of its own. It is written as "-", so
    // plain text reads "- - 400 text" whatever colour the palette gives it.
    const auto colour = [](const QBrush &brush) {
        return brush.style() == Qt::NoBrush ? QStringLiteral("-") : brush.color().name();
    };
    QStringList runs;
    QString look;
    // Starts with the block that holds `from`, which may begin before it.
    for (QTextBlock block = document->findBlock(from); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            // The part of the fragment that lies before `from`. A fragment at position 10 with 5
            // characters and `from` 12 gives 2, so three characters are taken; one that ends at or
            // before `from` is passed over.
            const int skip = qMax(0, from - fragment.position());
            if (skip >= fragment.length())
                continue;
            const QTextCharFormat format = fragment.charFormat();
            const QString now = QStringLiteral("%1 %2 %3 ")
                                    .arg(colour(format.foreground()), colour(format.background()))
                                    .arg(format.fontWeight());
            // Two neighbouring fragments can differ in ways this function does not compare.
            // Joining those of equal look keeps such a split from making two documents unequal.
            if (now == look && !runs.isEmpty())
                runs.last() += fragment.text().mid(skip);
            else
                runs << now + fragment.text().mid(skip);
            look = now;
        }
        // The last block has no break after it and adds none. Red text "ab" with a line feed thus
        // gives two runs, "#c4213f - 400 ab" and the break. Clearing the look makes the next line
        // start a run of its own even when its colour goes on.
        if (block.next().isValid() && block.next().position() > from) {
            runs << QStringLiteral("\n");
            look.clear();
        }
    }
    return runs;
}

// Output cut in pieces of `size` characters.
QStringList floodPieces(const QString &text, int size)
{
    // Sizes count UTF-16 units, so a piece may end inside an escape sequence or between the halves
    // of a surrogate pair, which is what several tests want. The last piece may be shorter. `size`
    // must be above 0, or the loop would not move on.
    QStringList out;
    for (qsizetype at = 0; at < text.size(); at += size)
        out << text.mid(at, size);
    return out;
}
} // namespace

// Lets QVariant carry the list, which addColumn<Events>() and QFETCH need. The macro specializes a
// template of Qt's, so it stands at global scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(Events)

class TestToolRows : public QObject, private ToolCallRig {
    Q_OBJECT
private slots:
    // Qt Test runs this slot before all the others and cleanupTestCase() after them. A slot whose
    // name ends in _data fills the table for the slot of the same name, which then runs once for
    // each row. The slots run in the order in which they are declared here.
    void initTestCase();
    // Ends what open() began in initTestCase().
    void cleanupTestCase() { close(); }
    void lifecycle_data();
    void lifecycle();
    void merged_data();
    void merged();
    void bodies_data();
    void bodies();
    void expandByClick_data();
    void expandByClick();
    void shellStream();
    void keptShellOutputStartsOnAWholeSequence_data();
    void keptShellOutputStartsOnAWholeSequence();
    void shellCap();
    void floodEditsTheTerminalInPlace_data();
    void floodEditsTheTerminalInPlace();
    void colourSetBeforeTheCutColoursTheEnd_data();
    void colourSetBeforeTheCutColoursTheEnd();
    void endColoursAsWholeOutput_data();
    void endColoursAsWholeOutput();
    void openSequenceAtAFullDrawWaits_data();
    void openSequenceAtAFullDrawWaits();
    void rowsOwnLinesDrawAsTheyRead_data();
    void rowsOwnLinesDrawAsTheyRead();
    void sequencesSplitAtEveryCharacter_data();
    void sequencesSplitAtEveryCharacter();
    void terminalWrapsAtItsWidth_data();
    void terminalWrapsAtItsWidth();
    void runningRowsStopKeepingWholeLines_data();
    void runningRowsStopKeepingWholeLines();
    void shellTerminalFitsAfterHiddenNarrowing_data();
    void shellTerminalFitsAfterHiddenNarrowing();
    void shellRowMatchesAFreshOneAfter_data();
    void shellRowMatchesAFreshOneAfter();
    void showThatChangedNothingRefitsNothing();
    void shellTarget();
    void review_data();
    void review();
    void searchHitsHaveAGutter();
    void openedRowsStayAsTheUserLeftThem_data();
    void openedRowsStayAsTheUserLeftThem();
    void toggledRowsReadAsLastLeft_data();
    void toggledRowsReadAsLastLeft();
    void touchedStateStaysWithItsRow_data();
    void touchedStateStaysWithItsRow();
    void clickInsideAnOpenRowLeavesItOpen_data();
    void clickInsideAnOpenRowLeavesItOpen();
    void shots_data();
    void shots();

private:
    // The result of a real read of src/main.cpp, with id "r1". Many tests copy it and change a
    // field; the member itself stays as initTestCase() left it.
    QJsonObject m_read;
    QJsonObject m_range;
    QJsonObject m_grep;
    // The same search kept to src, with id "g2", so its hits are both in a file that m_grep has
    // found too.
    QJsonObject m_grepIn;
    QJsonObject m_glob;
    // The result of an edit of src/main.cpp, with id "e1". It is what fills a change card in these
    // tests.
    QJsonObject m_replace;
    // A read of a path outside the workspace, kept for its error message.
    QJsonObject m_failedRead;
    // The output of a command as it came from a pseudo-terminal, piece by piece and in order.
    // Joined, the pieces are the whole output.
    QStringList m_ptyChunks;
    // Holds the recording's files and removes them when the test object goes.
    QTemporaryDir m_ptyDir;
};

void TestToolRows::initTestCase()
{
    open();
    write(QStringLiteral("src/main.cpp"), QByteArray("int main()\n{\n    return 0;\n}\n"));
    write(QStringLiteral("src/util.cpp"), QByteArray("// TODO one\nint x;\n// TODO two\n"));
    write(QStringLiteral("docs/notes.md"), QByteArray("TODO three\n"));
    // Makes QString from UTF-8 literals, to keep the argument lists below short.
    const auto s = [](const char *text) { return QString::fromUtf8(text); };
    m_read = call(s("fs.read"), {{s("path"), s("src/main.cpp")}}, s("r1"));
    m_range = call(s("fs.read_range"), {{s("path"), s("src/util.cpp")}, {s("start_line"), 1}, {s("end_line"), 2}},
                   s("r2"));
    m_grep = call(s("search.grep"), {{s("query"), s("TODO")}}, s("g1"));
    m_grepIn = call(s("search.grep"), {{s("query"), s("TODO")}, {s("path"), s("src")}}, s("g2"));
    m_glob = call(s("fs.glob"), {{s("pattern"), s("**/*.cpp")}}, s("gl"));
    // The edit comes after the reads and searches above, so their payloads hold the workspace as
    // it was first written.
    m_replace = call(s("fs.replace_text"),
                     {{s("path"), s("src/main.cpp")}, {s("old_text"), s("return 0;")}, {s("new_text"), s("return 1;")}},
                     s("e1"));
    m_failedRead = call(s("fs.read"), {{s("path"), s("../outside.txt")}}, s("bad"));
    QVERIFY(m_ptyDir.isValid());
    // Recorded once and shared, since the tests only replay the pieces. shellStream() later looks
    // for 20000 in the text.
    m_ptyChunks = recordPtyChunks(m_ptyDir.path(), 20000);
    // The recording must hold at least one escape sequence. Without one the tests that replay it
    // would pass on plain text and say nothing about colours.
    QVERIFY(m_ptyChunks.join(QString()).contains(QStringLiteral("\x1b[")));
}

void TestToolRows::lifecycle_data()
{
    // In an expected row such as "r1|1|0|2" the id is that of the row's first call, the two flags
    // are running and done, and the last number is how many payloads the cluster holds. A lone
    // call counts 0 there, not 1.
    QTest::addColumn<Events>("events");
    QTest::addColumn<QStringList>("rows"); // per row: id|running|done|members

    const QJsonObject readArgs = obj({{"path", "src/main.cpp"}});
    // A result that says the user has yet to be asked. It comes with finished = true and "ok"
    // false, yet the call is not over.
    QJsonObject ask = m_read;
    ask.insert(QStringLiteral("error_code"), QStringLiteral("permission_requires_ask"));
    ask.insert(QStringLiteral("ok"), false);
    // A call can be hidden by a flag at the top of its payload or by one inside "data", and both
    // are tried.
    QJsonObject hidden = m_grepIn;
    hidden.insert(QStringLiteral("hide_from_client"), true);
    QJsonObject hiddenByData = m_grepIn;
    // QJsonObject has value semantics: value() gives a copy, so the changed "data" has to be put
    // back with insert().
    QJsonObject hidingData = hiddenByData.value(QStringLiteral("data")).toObject();
    hidingData.insert(QStringLiteral("hide_from_client"), true);
    hiddenByData.insert(QStringLiteral("data"), hidingData);
    QJsonObject noArgs = m_read;
    noArgs.insert(QStringLiteral("arguments"), QJsonObject());
    // An event with no "ok" that turns up after the result. It brings the child's id, which must
    // not set the row running again.
    QJsonObject late = obj({{"tool_call_id", "t1"}, {"arguments", obj({{"description", "look"}})},
                            {"data", obj({{"task_id", "child-1"}})}});
    QJsonObject taskDone = obj({{"tool_call_id", "t1"}, {"ok", true}, {"arguments", obj({{"description", "look"}})},
                                {"data", obj({{"final_text", "done"}})}});

    // The result finds the planned row by its id and finishes it instead of adding a second one.
    QTest::newRow("planned then finished is one finished row")
        << Events{{"fs.read", planned("r1", readArgs)}, {"fs.read", m_read, true}} << QStringList{"r1|0|1|0"};
    QTest::newRow("finished without a row appends one") << Events{{"fs.read", m_read, true}}
                                                        << QStringList{"r1|0|1|0"};
    QTest::newRow("permission ask keeps the row running")
        << Events{{"fs.read", planned("r1", readArgs)}, {"fs.read", ask, true}} << QStringList{"r1|1|0|0"};
    QTest::newRow("stream ids then the real id")
        << Events{{"Shell", obj({{"tool_call_id", "stream_0"}, {"arguments", obj({{"command", "l"}})}})},
                  {"Shell", obj({{"tool_call_id", "stream_0"}, {"arguments", obj({{"command", "ls"}})}})},
                  {"Shell", planned("s1", obj({{"command", "ls"}}))}}
        << QStringList{"s1|1|0|0"};
    // fs.read and fs.read_range are different tools but share a row. The row keeps running while
    // r2 has no result, although r1 has one.
    QTest::newRow("two reads cluster, running until both finish")
        << Events{{"fs.read", planned("r1")}, {"fs.read_range", planned("r2")}, {"fs.read", m_read, true}}
        << QStringList{"r1|1|0|2"};
    QTest::newRow("two reads cluster and finish")
        << Events{{"fs.read", planned("r1")}, {"fs.read_range", planned("r2")}, {"fs.read", m_read, true},
                  {"fs.read_range", m_range, true}}
        << QStringList{"r1|0|1|2"};
    // The row was finished before the second read came, so it has to take the new call, run again
    // and then finish a second time.
    QTest::newRow("a finished read still takes the next read")
        << Events{{"fs.read", m_read, true}, {"fs.read_range", planned("r2")}, {"fs.read_range", m_range, true}}
        << QStringList{"r1|0|1|2"};
    // A system line is an item too. lifecycle() writes it as an empty string, which is the middle
    // entry here.
    QTest::newRow("anything between ends the cluster")
        << Events{{"fs.read", m_read, true}, {"-", {}}, {"fs.read_range", m_range, true}}
        << QStringList{"r1|0|1|0", "", "r2|0|1|0"};
    // Each edit keeps a row for itself, so the first stays finished while the second runs.
    QTest::newRow("edits never cluster")
        << Events{{"fs.replace_text", m_replace, true}, {"fs.replace_text", planned("e2")}}
        << QStringList{"e1|0|1|0", "e2|1|0|0"};
    QTest::newRow("a late in-progress event keeps the finished row")
        << Events{{"Task", planned("t1", obj({{"description", "look"}}))}, {"Task", taskDone, true}, {"Task", late}}
        << QStringList{"t1|0|1|0"};
    QTest::newRow("a late partial of a finished call adds no row")
        << Events{{"fs.read", m_read, true},
                  {"fs.read", obj({{"tool_call_id", "r1"}, {"arguments", readArgs}, {"partial", true}})}}
        << QStringList{"r1|0|1|0"};
    QTest::newRow("a hidden call removes its row")
        << Events{{"search.grep", planned("g2")}, {"search.grep", hidden, true}} << QStringList{};
    QTest::newRow("a call hidden by its result data removes its row")
        << Events{{"search.grep", planned("g2")}, {"search.grep", hiddenByData, true}} << QStringList{};
    // With g2 taken out only one call is left, and the row goes back to being a lone call: its
    // member count is 0 again, not 1.
    QTest::newRow("hiding one clustered call keeps the others")
        << Events{{"search.grep", m_grep, true}, {"search.grep", planned("g2")}, {"search.grep", hidden, true}}
        << QStringList{"g1|0|1|0"};
    // Here the call that goes is the one that gave the row its id, so the row has to take the id
    // and the result of the call that stays.
    QTest::newRow("hiding the cluster's first call keeps the next")
        << Events{{"search.grep", planned("g2")}, {"search.grep", m_grep, true}, {"search.grep", hidden, true}}
        << QStringList{"g1|0|1|0"};
    // The expected row looks like that of the first case. The arguments themselves are compared in
    // lifecycle(), which knows this row by the words "empty arguments" in its name.
    QTest::newRow("a finished payload with empty arguments keeps the planned ones")
        << Events{{"fs.read", planned("r1", readArgs)}, {"fs.read", noArgs, true}} << QStringList{"r1|0|1|0"};
}

void TestToolRows::lifecycle()
{
    QFETCH(Events, events);
    QFETCH(QStringList, rows);
    ChatTranscriptView view;
    view.setMotionEnabled(false);
    // Taken before the events are fed, so that a start time set by the view cannot lie before it.
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    feed(&view, events);
    QStringList got;
    for (int i = 0; i < view.itemCount(); ++i) {
        const Item &item = view.itemAt(i);
        // Items that are not tool rows leave an empty entry, so their place in the transcript is
        // compared as well.
        if (item.kind != ChatTranscriptView::Tool) {
            got << QString();
            continue;
        }
        got << QStringLiteral("%1|%2|%3|%4")
                   .arg(item.toolCallId)
                   .arg(int(item.running))
                   .arg(int(item.done))
                   .arg(item.clusterPayloads.size());
        // Exactly one of the two flags holds: a row is either running or done.
        QVERIFY(item.running != item.done);
        QVERIFY(item.content);
        // The start time is checked just where the first event was a planned call and the row
        // still bears that call's id. A row made from a result alone has no start that was seen.
        if (!events.first().finished && item.toolCallId == events.first().payload.value("tool_call_id").toString())
            QVERIFY(item.startedAtMs >= before);
        // Tied to the data row by its name: if the name loses these words, the check is skipped
        // without a failure.
        if (QByteArray(QTest::currentDataTag()).contains("empty arguments"))
            QCOMPARE(item.payload.value("arguments").toObject(), QJsonObject(obj({{"path", "src/main.cpp"}})));
    }
    QCOMPARE(got, rows);
}

void TestToolRows::merged_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<QJsonObject>("given");
    QTest::addColumn<QJsonObject>("expected");
    const QJsonObject args = obj({{"path", "x"}});
    // The view marks a finished member of a cluster with "_done" in the payload it keeps, so the
    // expected payload carries that mark. The row's own call, r1, comes back without it.
    QJsonObject member = m_range;
    member.insert(QStringLiteral("_done"), true);
    QJsonObject withArgs = m_read;
    // When there is no such call the given payload is handed back unchanged, and an empty id
    // counts as no such call.
    QTest::newRow("unknown id gives the payload back") << "nope" << obj({{"a", 1}}) << obj({{"a", 1}});
    QTest::newRow("empty id") << "" << obj({{"a", 1}}) << obj({{"a", 1}});
    // The given path "x" is not in the expected payload: arguments that were kept win over those
    // that are given.
    QTest::newRow("the row's own call") << "r1" << obj({{"arguments", args}}) << m_read;
    QTest::newRow("a clustered call's own payload") << "r2" << obj({{"arguments", args}}) << member;
}

void TestToolRows::merged()
{
    QFETCH(QString, id);
    QFETCH(QJsonObject, given);
    QFETCH(QJsonObject, expected);
    ChatTranscriptView view;
    // Two reads in a row make one cluster, with r1 as the row's own call and r2 as a member.
    feed(&view, {{"fs.read", m_read, true}, {"fs.read_range", m_range, true}});
    QCOMPARE(view.mergedToolPayload(id, given), expected);
    // A call whose kept payload lacks arguments takes the given ones.
    ChatTranscriptView bare;
    // The key is taken out altogether here. The arguments are then given as a JSON text and not as
    // an object, and they have to come back as that same text.
    QJsonObject noArgs = m_read;
    noArgs.remove(QStringLiteral("arguments"));
    bare.appendToolCard(QStringLiteral("fs.read"), noArgs, true);
    QCOMPARE(bare.mergedToolPayload(QStringLiteral("r1"), obj({{"arguments", "{\"path\":\"q\"}"}}))
                 .value(QStringLiteral("arguments")),
             QJsonValue(QStringLiteral("{\"path\":\"q\"}")));
}

void TestToolRows::bodies_data()
{
    QTest::addColumn<Events>("events");
    QTest::addColumn<QString>("verb");
    QTest::addColumn<QString>("detail");
    QTest::addColumn<QString>("state");
    QTest::addColumn<bool>("expandable");
    QTest::addColumn<bool>("expanded");
    QTest::addColumn<QString>("shownPart");

    QTest::newRow("single read links its file") << Events{{"fs.read_range", m_range, true}} << "Read"
                                                << iso("util.cpp") + " L1-2" << "done" << false << false << "";
    // Two files are few enough to stand open from the start. expandByClick() uses seven, and that
    // list starts closed.
    QTest::newRow("two reads list two files")
        << Events{{"fs.read", m_read, true}, {"fs.read_range", m_range, true}} << "Explored" << "2 file(s)" << "done"
        << true << true << "chatToolFiles";
    // The two searches found three and two lines, five in all, but only in util.cpp and notes.md,
    // so the count shown is 2.
    QTest::newRow("two greps count files, not lines")
        << Events{{"search.grep", m_grep, true}, {"search.grep", m_grepIn, true}} << "Searched" << "2 file(s)"
        << "done" << true << true << "chatToolPreview";
    QTest::newRow("a grep shows its hits") << Events{{"search.grep", m_grep, true}} << "Grepped"
                                           << "\"TODO\"  \u00b7  3" << "done" << true << true << "chatToolPreview";
    QTest::newRow("running shell shows its command")
        << Events{{"Shell", planned("s1", obj({{"command", "ls -la"}}))}} << "Running" << "ls -la" << "run" << true
        << true << "chatToolTerminal";
    // With neither a command nor output there is nothing to unfold, so the row cannot be opened
    // although it is running.
    QTest::newRow("running shell without command stays closed")
        << Events{{"Shell", planned("s1")}} << "Running" << "" << "run" << false << false << "";
    QTest::newRow("finished shell shows its output")
        << Events{{"Shell", obj({{"tool_call_id", "s1"}, {"ok", true}, {"arguments", obj({{"command", "echo hi"}})},
                                 {"data", obj({{"stdout", "hi\n"}, {"stderr", "warn"}})}}),
                   true}}
        << "Ran" << "echo hi" << "done" << true << true << "chatToolTerminal";
    // For a failed call the detail is the error message, not the path that was asked for.
    QTest::newRow("failed read shows its error") << Events{{"fs.read", m_failedRead, true}} << "Read"
                                                 << "Path escapes the workspace root" << "err" << true << true
                                                 << "chatToolPreview";
    // An unknown tool is shown under its own name, and "failed" stands in for the missing message.
    // The payload has no id, so bodies() sends no late event for it.
    QTest::newRow("failed call without a message")
        << Events{{"Mystery", obj({{"ok", false}}), true}} << "Mystery" << "failed" << "err" << true << true
        << "chatToolPreview";
    QTest::newRow("edit shows its card") << Events{{"fs.replace_text", m_replace, true}} << "Edited" << iso("main.cpp")
                                         << "done" << true << true << "chatToolCards";
    // A sub-agent's row uses its description as the verb, and its state is "ok" where the other
    // tools have "done". The detail column is not compared for Task rows.
    QTest::newRow("restored task with a final text opens")
        << Events{{"Task", obj({{"tool_call_id", "t1"}, {"ok", true}, {"arguments", obj({{"description", "Look"}})},
                                {"data", obj({{"final_text", "All done.\nSecond\nThird"}})}}),
                   true}}
        << "Look" << "" << "ok" << true << true << "chatSubagentQuote";
    // The snippet is a single space, so the text worth showing can come only from the markdown.
    QTest::newRow("web fetch shows its text")
        << Events{{"WebFetch", obj({{"ok", true}, {"arguments", obj({{"url", "https://e.org"}})},
                                    {"data", obj({{"snippet", " "}, {"markdown", "# Title"}})}}),
                   true}}
        << "Fetched" << "https://e.org" << "done" << true << true << "chatToolPreview";
    QTest::newRow("plan stays closed") << Events{{"CreatePlan", obj({{"ok", true}}), true}} << "Created plan" << ""
                                       << "done" << false << false << "";
}

void TestToolRows::bodies()
{
    QFETCH(Events, events);
    QFETCH(QString, verb);
    QFETCH(QString, detail);
    QFETCH(QString, state);
    QFETCH(bool, expandable);
    QFETCH(bool, expanded);
    QFETCH(QString, shownPart);
    ChatTranscriptView view;
    view.setMotionEnabled(false);
    view.resize(700, 600);
    view.show();
    feed(&view, events);
    // A late event of the same call fills the row again: one link
    // connection, no stale cards, the row stays as it was.
    const int last = view.itemCount() - 1;
    // The late event has the same name and id but neither arguments nor result. Rows that are
    // still running and calls without an id get none.
    const QString id = view.itemAt(last).toolCallId;
    if (!id.isEmpty() && view.itemAt(last).done)
        view.appendToolCard(view.itemAt(last).name, QJsonObject{{"tool_call_id", id}}, false);
    QCOMPARE(view.itemCount(), last + 1);
    // A widget passed to deleteLater() stays in the tree until its DeferredDelete event is
    // handled. Sending those events now makes the count of change cards at the end see only the
    // cards still in use.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QWidget *row = view.itemAt(last).content;
    QVERIFY(row);
    QCOMPARE(part<QLabel>(row, "chatToolVerb")->text(), verb);
    if (view.itemAt(last).name != QLatin1String("Task")) {
        QLabel *detailLabel = part<QLabel>(row, "chatToolDetail");
        // A detail that is a link comes as rich text, so it is read back through a document and
        // compared without its markup. Other details are compared as they stand.
        QTextDocument plain;
        plain.setHtml(detailLabel->text());
        QCOMPARE(detailLabel->textFormat() == Qt::RichText ? plain.toPlainText() : detailLabel->text(), detail);
    }
    QCOMPARE(row->property("state").toString(), state);
    QCOMPARE(row->property("expandable").toBool(), expandable);
    // isHidden() asks about the widget's own flag and not about its ancestors, so it tells whether
    // the row itself has put the part away.
    QCOMPARE(!part<QWidget>(row, "chatToolBody")->isHidden(), expanded);
    if (!shownPart.isEmpty())
        QVERIFY2(!part<QWidget>(row, shownPart.toLatin1().constData())->isHidden(), qPrintable(shownPart));
    for (const char *name : {"chatToolTerminal", "chatToolPreview", "chatToolFiles", "chatToolCards"}) {
        // A part the row never showed may not have been made at all.
        if (shownPart != QLatin1String(name)) {
            const QWidget *other = part<QWidget>(row, name);
            QVERIFY2(!other || other->isHidden(), name);
        }
    }
    // One card for an edit and none for the other rows, even after the late event has filled the
    // row a second time.
    QCOMPARE(row->findChildren<ChatFileChangeCard *>().size(), shownPart == QLatin1String("chatToolCards") ? 1 : 0);
}

void TestToolRows::expandByClick_data()
{
    QTest::addColumn<bool>("motion");
    QTest::newRow("motion off") << false;
    QTest::newRow("motion on") << true;
}

void TestToolRows::expandByClick()
{
    QFETCH(bool, motion);
    ChatTranscriptView view;
    view.setMotionEnabled(motion);
    view.resize(700, 600);
    view.show();
    // The clicks and animations below need a window that is really on the screen; the limit is 10
    // seconds.
    QVERIFY(QTest::qWaitForWindowExposed(&view, 10000));
    QList<QJsonObject> reads;
    // Seven calls with different ids and paths, which the view gathers in a single row, as the
    // count below confirms. The data stays that of m_read, because only the list of names matters
    // here.
    for (int i = 0; i < 7; ++i) {
        QJsonObject one = m_read;
        one.insert(QStringLiteral("tool_call_id"), QStringLiteral("c%1").arg(i));
        one.insert(QStringLiteral("arguments"), obj({{"path", QStringLiteral("f%1.cpp").arg(i)}}));
        view.appendToolCard(QStringLiteral("fs.read"), one, true);
    }
    QCoreApplication::processEvents();
    QCOMPARE(view.itemCount(), 1);
    QWidget *row = view.itemAt(0).content;
    QWidget *body = part<QWidget>(row, "chatToolBody");
    QVERIFY(row->property("expandable").toBool());
    QVERIFY(body->isHidden());
    // The click goes to the verb label and not to the chevron: the whole header opens and shuts
    // the row.
    QTest::mouseClick(part<QLabel>(row, "chatToolVerb"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!body->isHidden(), 10000);
    // 16777215 is QWIDGETSIZE_MAX, the maximum height of a widget that has no limit. Reaching it
    // means the animation has lifted its cap, so the body can grow with its contents afterwards.
    QTRY_COMPARE_WITH_TIMEOUT(body->maximumHeight(), 16777215, 10000);
    // The list writes each file in a div of its own, so seven of them mean that no file was left
    // out.
    QCOMPARE(part<QLabel>(row, "chatToolFiles")->text().count(QStringLiteral("<div>")), 7);
    QTest::mouseClick(part<QLabel>(row, "chatToolVerb"), Qt::LeftButton);
    // With motion the body shrinks first and is hidden at the end, so right after the click it
    // must still be there.
    if (motion)
        QVERIFY(!body->isHidden());
    QTRY_VERIFY_WITH_TIMEOUT(body->isHidden(), 10000);
}

void TestToolRows::keptShellOutputStartsOnAWholeSequence_data()
{
    QTest::addColumn<QStringList>("chunks");
    QTest::addColumn<QString>("all");
    // Line i ends in i % 97 letters, so the lengths run from none to 96 and the cut does not keep
    // falling at the same place in a line.
    const auto lines = [](int n, int from) {
        QString out;
        for (int i = from; i < from + n; ++i)
            out += QStringLiteral("line %1 ").arg(i) + QString(i % 97, QLatin1Char('a' + i % 26)) + QLatin1Char('\n');
        return out;
    };
    // Cuts the text without regard to what it holds, so chunk borders fall inside lines, sequences
    // and pairs.
    const auto pieces = [](const QString &text, int size) {
        QStringList out;
        for (qsizetype at = 0; at < text.size(); at += size)
            out << text.mid(at, size);
        return out;
    };
    const QString varied = lines(2000, 0);
    QTest::newRow("lines of various lengths") << pieces(varied, 1000) << varied;
    // The last line alone has 100000 characters and no break, so the kept end cannot begin at the
    // start of a line.
    const QString longLine = QStringLiteral("start\n") + QString(100000, QLatin1Char('q'));
    QTest::newRow("a line longer than the kept part") << pieces(longLine, 4096) << longLine;
    // One line of colour runs: the end's naive cut falls inside a sequence.
    QString coloured = QStringLiteral("head\npp") + QStringLiteral("\x1b[31mrrrrr").repeated(9000);
    // A sequence and its letters take 10 characters, 90000 in all, after 7 for "head", the break
    // and "pp". Those two letters only shift the runs against the cut.
    QTest::newRow("a colour sequence at the cut") << pieces(coloured, 999) << coloured;
    // One line of faces: the naive cut falls between a pair's halves.
    QString faces = QStringLiteral("head\n") + QStringLiteral("\U0001F600").repeated(45000) + QLatin1Char('x');
    // A face takes two UTF-16 units and the first starts at index 5, so its second half falls on
    // an even index. The x at the end makes 90006 units in all, and counting back an even number
    // from there lands on a second half. The test checks that this is so before it relies on it.
    QTest::newRow("a four-byte character at the cut") << pieces(faces, 777) << faces;
    // The output is 104000 characters with carriage returns and not one line feed.
    const QString returns = QStringLiteral("progress %1%\r").repeated(8000);
    QTest::newRow("carriage returns") << pieces(returns, 3000) << returns;
}

// The output a running row keeps: its start up to a line break, the model's
// cut line with the exact count of what went, then its newest whole lines,
// none cut inside a colour sequence or a surrogate pair; the terminal draws
// exactly that, chunk by chunk as when drawn at once.
void TestToolRows::keptShellOutputStartsOnAWholeSequence()
{
    QFETCH(QStringList, chunks);
    QFETCH(QString, all);
    ChatTranscriptView view;
    view.setMotionEnabled(false);
    view.resize(700, 600);
    view.show();
    view.appendToolCard(QStringLiteral("Shell"), planned(QStringLiteral("s1"), obj({{"command", "make"}})), false);
    // Checks the data and not the view: the naive cut, counted back from the end, has to lie
    // inside a sequence. If the kept size or the text changed, the case could otherwise pass
    // without testing what its name says.
    if (QTest::currentDataTag() == QByteArray("a colour sequence at the cut"))
        QVERIFY(TextCut::splitSequenceAt(all, all.size() - ChatTranscriptView::kShellTailKept) >= 0);
    if (QTest::currentDataTag() == QByteArray("a four-byte character at the cut"))
        QVERIFY(all.at(all.size() - ChatTranscriptView::kShellTailKept).isLowSurrogate());
    // The chunks name their call, so they reach the row by its id and not by its place.
    for (qsizetype i = 0; i < chunks.size(); ++i)
        view.appendShellOutput(chunks.at(i), QStringLiteral("s1"));
    const QString kept = view.shellOutputAt(0);
    // An empty text means the cut is as it should be. Otherwise it says what is wrong and becomes
    // the failure message.
    const QString fault = OutputCut::fault(kept, all, ChatTranscriptView::kShellHeadKept, ChatTranscriptView::kShellTailKept);
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
    auto *terminal = part<ChatToolTerminal>(view.itemAt(0).content, "chatToolTerminal");
    // The terminal in the row was drawn chunk by chunk and this one in a single call. Both start
    // with the command line that commandPrefix() makes.
    ChatToolTerminal reference;
    reference.setAnsiText(ChatToolTerminal::commandPrefix(QStringLiteral("make")) + kept);
    QCOMPARE(terminal->toPlainText(), reference.toPlainText());
    QVERIFY(terminal->toPlainText().contains(QStringLiteral(" chars omitted; full log at output_file_path")));
    // The picture is taken with the cut line in the middle of the terminal, where the join between
    // start and end can be seen.
    if (QTest::currentDataTag() == QByteArray("a colour sequence at the cut")) {
        terminal->moveCursor(QTextCursor::Start);
        if (terminal->find(QStringLiteral("omitted")))
            terminal->centerCursor();
        QCoreApplication::processEvents();
        QVERIFY(TestShots::save(&view, QStringLiteral("tool-rows"), QStringLiteral("shell-running-cut")));
    }
}

void TestToolRows::shellStream()
{
    ChatTranscriptView view;
    view.setMotionEnabled(false);
    view.resize(700, 600);
    view.show();
    view.appendToolCard(QStringLiteral("Shell"), planned(QStringLiteral("s1"), obj({{"command", "ls; seq"}})), false);
    const QString whole = m_ptyChunks.join(QString());
    // The pseudo-terminal's chunks, cut once more inside every sequence.
    for (const QString &chunk : m_ptyChunks) {
        // The chunk is split three characters after the start of its first sequence, so a code
        // like ESC [ 3 1 m arrives as ESC [ 3 and then 1 m. If the chunk ends sooner, left() gives
        // all of it and mid() an empty text.
        const qsizetype esc = chunk.indexOf(QStringLiteral("\x1b["));
        if (esc < 0) {
            view.appendShellOutput(chunk);
            continue;
        }
        view.appendShellOutput(chunk.left(esc + 3));
        view.appendShellOutput(chunk.mid(esc + 3));
    }
    QCoreApplication::processEvents();
    QWidget *row = view.itemAt(0).content;
    auto *terminal = part<ChatToolTerminal>(row, "chatToolTerminal");
    QVERIFY(terminal->isVisible());
    // Sequences are to be turned into colours, so no escape character may be left in the text.
    QVERIFY(!terminal->toPlainText().contains(QChar(0x1b)));
    QVERIFY(terminal->toPlainText().endsWith(QStringLiteral("20000\nexit")) || terminal->toPlainText().contains(QStringLiteral("20000")));
    // Output this long takes the terminal to a height of 180, and the rest is reached by
    // scrolling. shellCap() expects the same number.
    QCOMPARE(terminal->height(), 180);
    const QString kept = view.shellOutputAt(0);
    QVERIFY2(OutputCut::fault(kept, whole, ChatTranscriptView::kShellHeadKept, ChatTranscriptView::kShellTailKept).isEmpty(),
             qPrintable(OutputCut::fault(kept, whole, ChatTranscriptView::kShellHeadKept, ChatTranscriptView::kShellTailKept)));
    // Chunk by chunk, the terminal reads as the kept text drawn at once.
    ChatToolTerminal reference;
    reference.setAnsiText(ChatToolTerminal::commandPrefix(QStringLiteral("ls; seq")) + kept);
    QCOMPARE(terminal->toPlainText(), reference.toPlainText());
    QTextCursor at(terminal->document());
    const qsizetype dir = terminal->toPlainText().indexOf(QStringLiteral("subdir"));
    // The word may have gone with the cut, so its colour is checked only if it is still there. A
    // cursor's charFormat() describes the character before it, which is why the position is one
    // past the start of the word.
    if (dir >= 0) {
        at.setPosition(int(dir) + 1);
        QVERIFY(at.charFormat().foreground().style() != Qt::NoBrush);
    }
}

void TestToolRows::runningRowsStopKeepingWholeLines_data()
{
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QString>("streamed");
    QTest::addColumn<QString>("kept");
    // Lines of 9 characters, 90000 in all. The few characters put before and after them decide
    // whether the cut falls inside a line or right behind one.
    const QString lines = QStringLiteral("12345678\n").repeated(10000);
    // The "45" has no line end, so it goes when the row is stopped.
    QTest::newRow("shell cut inside a line") << "Shell" << "1\n2\n3\n45" << "1\n2\n3\n";
    // Past the row's bounds its start went, in the middle of a line, or
    // just after one's end.
    // Past the row's bounds: its start up to a line break, the cut line,
    // its newest whole lines, the end's cut inside a line or on a line end.
    const auto stoppedAs = [&lines](const QString &suffix, bool onLineEnd) {
        // Builds the expected text by the cut's own rules: the start up to a line break, the cut
        // line with the number of characters that went, then the end. The row is stopped
        // afterwards, so what follows the last line break, the suffix, goes as well.
        const QString stream = QStringLiteral("abc") + lines + suffix;
        const qsizetype head = TextCut::lineStartBefore(stream, ChatTranscriptView::kShellHeadKept);
        qsizetype tail = stream.size() - ChatTranscriptView::kShellTailKept;
        // If the suffix does not put the cut where the case wants it, the result is an empty text.
        // The data row then fails instead of testing the wrong case.
        if (onLineEnd != (stream.at(tail - 1) == QLatin1Char('\n')))
            return QString();
        // Inside a line, the end moves on to the next line start, and the marker counts those
        // skipped characters too.
        if (!onLineEnd)
            tail = TextCut::lineStartAfter(stream, tail);
        const QString kept = stream.left(head) + TextCut::outputMarker(tail - head) + stream.mid(tail);
        return kept.left(kept.lastIndexOf(QLatin1Char('\n')) + 1);
    };
    // The suffix has three characters here and seven in the next case. Four more characters at the
    // end move the cut by four, from inside a line to just after a line feed.
    QTest::newRow("shell whose start went mid line") << "Shell" << QStringLiteral("abc") + lines + QStringLiteral("123")
                                                     << stoppedAs(QStringLiteral("123"), false);
    QTest::newRow("shell whose start went on a line end") << "Shell" << QStringLiteral("abc") + lines + QStringLiteral("1234567")
                                                          << stoppedAs(QStringLiteral("1234567"), true);
    // With no line end at all there is no whole line to keep, and nothing of the output stays.
    QTest::newRow("shell without a line end") << "Shell" << "progress 45%" << "";
    // Its last line longer than the row keeps: what the row showed of it
    // stays, and the cut line's count is still what went.
    const QString longLast = QStringLiteral("start\n") + QString(100000, QLatin1Char('q'));
    QTest::newRow("shell whose last line is longer than the row keeps")
        << "Shell" << longLast
        << QStringLiteral("start\n") + TextCut::outputMarker(100000 - ChatTranscriptView::kShellTailKept)
               + QString(ChatTranscriptView::kShellTailKept, QLatin1Char('q'));
    // A waiting call has no output and shows no terminal, so the expected text is not looked at
    // for it.
    QTest::newRow("wait") << "Await" << "" << "";
}

// The rows a turn left running end as stopped: they say so, name what ran,
// and keep what they had streamed up to its last whole line.
void TestToolRows::runningRowsStopKeepingWholeLines()
{
    QFETCH(QString, tool);
    QFETCH(QString, streamed);
    QFETCH(QString, kept);
    ChatTranscriptView view;
    view.setMotionEnabled(false);
    view.resize(700, 600);
    view.show();
    // This call is already finished when the others are stopped. It is there to show that stopping
    // leaves finished rows alone.
    const QJsonObject done = obj({{"tool_call_id", "d1"}, {"arguments", obj({{"command", "true"}})}, {"ok", true},
                                  {"data", obj({{"stdout", ""}, {"exit_code", 0}})}});
    view.appendToolCard(QStringLiteral("Shell"), planned(QStringLiteral("d1"), obj({{"command", "true"}})), false);
    view.appendToolCard(QStringLiteral("Shell"), done, true);
    view.appendSystem(QStringLiteral("between"));
    // A waiting call takes a time and no command, so each tool gets arguments of its own.
    const QJsonObject args = tool == QLatin1String("Shell") ? obj({{"command", "make"}}) : obj({{"block_until_ms", 60000}});
    view.appendToolCard(tool, planned(QStringLiteral("s1"), args), false);
    if (!streamed.isEmpty())
        view.appendShellOutput(streamed);
    QCoreApplication::processEvents();
    const int row = view.itemCount() - 1;
    QVERIFY(view.isRunningAt(row));

    // Returns one payload for each call that it ended. Only s1 was running, so there is one.
    const QList<QJsonObject> ended = view.stopRunningTools();
    QCOMPARE(ended.size(), 1);
    QCOMPARE(ended.constFirst().value("tool_call_id").toString(), QStringLiteral("s1"));
    // The default is true, so a payload that lacks "ok" fails here instead of passing as false.
    QCOMPARE(ended.constFirst().value("ok").toBool(true), false);
    QCOMPARE(ended.constFirst().value("error_code").toString(), QStringLiteral("cancelled"));
    QCOMPARE(ChatToolView::argsOf(ended.constFirst()), args);
    QCoreApplication::processEvents();
    QVERIFY(!view.isRunningAt(row));
    QWidget *content = view.itemAt(row).content;
    QCOMPARE(part<QLabel>(content, "chatToolVerb")->text(), QStringLiteral("Stopped"));
    auto *terminal = part<ChatToolTerminal>(content, "chatToolTerminal");
    if (tool == QLatin1String("Shell")) {
        // The payload and the terminal have to agree on what was kept, since the payload is what
        // remains of the call.
        QCOMPARE(ended.constFirst().value("data").toObject().value("stdout").toString(), kept);
        QCOMPARE(part<QLabel>(content, "chatToolDetail")->text(), QStringLiteral("make"));
        QVERIFY(terminal && terminal->isVisible());
        QCOMPARE(terminal->toPlainText(), QStringLiteral("$ make\n") + kept);
    } else {
        QVERIFY(!terminal || !terminal->isVisible());
    }
    // The finished row is left as it was; nothing is left to stop.
    QCOMPARE(part<QLabel>(view.itemAt(0).content, "chatToolVerb")->text(), QStringLiteral("Ran"));
    // The rows are no longer running, so a second call finds nothing to end.
    QVERIFY(view.stopRunningTools().isEmpty());
}

void TestToolRows::shellCap()
{
    ChatTranscriptView view;
    view.setMotionEnabled(false);
    view.show();
    view.appendToolCard(QStringLiteral("Shell"), planned(QStringLiteral("s1"), obj({{"command", "x"}})), false);
    auto *terminal = part<ChatToolTerminal>(view.itemAt(0).content, "chatToolTerminal");
    // 86 characters a line, of which the terminal shows 81 with the line feed. The colour code is
    // repeated on each line and never reset.
    const QString colouredTail = QStringLiteral("\x1b[32m") + QString(80, QLatin1Char('g')) + QStringLiteral("\n");
    QString sent;
    // Counts what was sent, codes included: the loop ends after 953 lines, at 81958 characters.
    while (sent.size() < 81900) {
        view.appendShellOutput(colouredTail);
        sent += colouredTail;
    }
    view.appendShellOutput(QString(100, QLatin1Char('z')));
    // Compares the text as drawn, without the codes, and the newest output has to be at its end.
    QVERIFY(terminal->toPlainText().size() <= 81920);
    QVERIFY(terminal->toPlainText().endsWith(QString(100, QLatin1Char('z'))));
    QCOMPARE(terminal->height(), 180);
    // The terminal follows the output: after the last chunk it is scrolled to its end.
    QCOMPARE(terminal->verticalScrollBar()->value(), terminal->verticalScrollBar()->maximum());
}

void TestToolRows::floodEditsTheTerminalInPlace_data()
{
    QTest::addColumn<QString>("all");
    QTest::addColumn<int>("chunk");
    // Joins n lines made by the given function. Each case below differs only in how it writes line
    // i.
    const auto lines = [](int n, auto line) {
        QString out;
        for (int i = 0; i < n; ++i)
            out += line(i);
        return out;
    };
    QTest::newRow("plain lines") << lines(9000, [](int i) {
        return QStringLiteral("line %1 ").arg(i) + QString(i % 23, QLatin1Char('a' + i % 26)) + QLatin1Char('\n');
    }) << 1531;
    // Colours set on one line hold over the next ones, across the cut; the
    // odd chunk size cuts sequences in two.
    QTest::newRow("lines with colours crossing the cut") << lines(12000, [](int i) {
        QString line = QStringLiteral("row %1 ").arg(i);
        if (i % 5 == 0)
            line += QStringLiteral("\x1b[%1m").arg(31 + i % 7);
        if (i % 9 == 0)
            line += QStringLiteral("\x1b[1;4%1m").arg(i % 8);
        line += QStringLiteral("text");
        if (i % 13 == 0)
            line += QStringLiteral("\x1b[0m");
        return line + QLatin1Char('\n');
    }) << 1531;
    // A face is two units long and 1001 is odd, so chunk borders fall between the halves of a pair
    // again and again.
    QTest::newRow("four-byte characters at the cut") << lines(10000, [](int i) {
        return QStringLiteral("\U0001F600").repeated(1 + i % 17) + QLatin1Char('\n');
    }) << 1001;
    // The line end itself is two characters, which a chunk border can separate.
    QTest::newRow("CRLF lines") << lines(12000, [](int i) { return QStringLiteral("crlf %1 abc\r\n").arg(i); }) << 1531;
    // 180000 digits without a break: each chunk makes the same line longer, and the end never
    // finds a line start to begin on.
    QTest::newRow("one long line") << QStringLiteral("start\n") + QStringLiteral("0123456789").repeated(18000) << 4096;
    // A line longer than the end, then lines again: the end leaves the long
    // line's last part for whole lines.
    QTest::newRow("long line, then lines") << QStringLiteral("start\n") + QStringLiteral("0123456789").repeated(9000)
            + lines(20000, [](int i) { return QStringLiteral("after %1\n").arg(i); }) << 4096;
    // A progress bar redrawn by lone carriage returns, a line now and then.
    QTest::newRow("carriage returns alone") << lines(14000, [](int i) {
        return QStringLiteral("\x1b[3%1mstep %2").arg(1 + i % 6).arg(i) + (i % 50 == 0 ? QStringLiteral("\r\n") : QStringLiteral("\r"));
    }) << 1531;
    // Hostile escapes: one past the longest sequence (text), lone escapes, a
    // charset switch, a broken sequence.
    QTest::newRow("long, lone and broken escapes") << lines(9000, [](int i) {
        QString line = QStringLiteral("e%1 ").arg(i);
        if (i % 400 == 7)
            line += QStringLiteral("\x1b[") + QString(5000, QLatin1Char('1')) + QStringLiteral("m long ");
        // A third of the lines have an escape right before a good sequence. The others switch the
        // character set and then open a sequence that the line feed breaks off.
        line += i % 3 == 0 ? QStringLiteral("\x1b\x1b[3%1m").arg(i % 8) : QStringLiteral("\x1b(B\x1b[1");
        return line + QStringLiteral("\n");
    }) << 1531;
}

// Output pouring in past what a running row keeps: each chunk makes in the
// terminal only the lines it brought (what left the kept end goes, the cut
// line's count changes in place), never the whole kept text again, and the
// terminal ends as the kept text drawn at once, look for look.
void TestToolRows::floodEditsTheTerminalInPlace()
{
    QFETCH(QString, all);
    QFETCH(int, chunk);
    // The output must pass the kept size by more than 20 chunks, or the cut could not move the 20
    // times that are asked for below.
    QVERIFY(all.size() > ChatTranscriptView::kShellHeadKept + ChatTranscriptView::kShellTailKept + 20 * chunk);
    ChatTranscriptView view;
    view.setMotionEnabled(false);
    view.resize(700, 600);
    view.show();
    view.appendToolCard(QStringLiteral("Shell"), planned(QStringLiteral("s1"), obj({{"command", "make"}})), false);
    auto *terminal = part<ChatToolTerminal>(view.itemAt(0).content, "chatToolTerminal");
    QVERIFY(terminal);
    // Every line the terminal shows is marked before a chunk; the lines
    // without the mark after it were made for it.
    const auto markLines = [terminal] {
        // A block's user state is -1 until it is set, so the value 1 marks the lines that were
        // there before the chunk.
        for (QTextBlock block = terminal->document()->begin(); block.isValid(); block = block.next())
            block.setUserState(1);
    };
    // Adds up the lengths of the unmarked lines. length() counts a block's separator as well, so
    // each line weighs one more than its text.
    const auto madeAnew = [terminal] {
        qsizetype made = 0;
        for (QTextBlock block = terminal->document()->begin(); block.isValid(); block = block.next())
            made += block.userState() == 1 ? 0 : block.length();
        return made;
    };
    qsizetype worst = 0;
    int moved = 0;
    for (const QString &piece : floodPieces(all, chunk)) {
        // Zero as long as nothing has been left out. Read before the chunk, it tells whether the
        // chunk met an output that was already cut.
        const qsizetype cutBefore = view.itemAt(0).shellOutput.cut();
        markLines();
        view.appendShellOutput(piece, QStringLiteral("s1"));
        // The first cut draws the row anew once; after it, the chunks.
        if (cutBefore > 0) {
            worst = qMax(worst, madeAnew());
            // Counts the chunks that pushed more out of the kept end, so that the bound on the
            // work is measured where lines also have to go.
            moved += view.itemAt(0).shellOutput.cut() != cutBefore;
        }
    }
    // Without this a run in which the cut hardly moved would pass the next check and prove little.
    QVERIFY(moved >= 20);
    // A chunk may cost its own size and 64 characters more. That leaves room for short lines
    // remade on the side but not for drawing the kept text again.
    QVERIFY2(worst <= chunk + 64, qPrintable(QStringLiteral("a chunk of %1 made lines of %2").arg(chunk).arg(worst)));
    const QString kept = view.shellOutputAt(0);
    QVERIFY2(OutputCut::fault(kept, all, ChatTranscriptView::kShellHeadKept, ChatTranscriptView::kShellTailKept).isEmpty(),
             qPrintable(OutputCut::fault(kept, all, ChatTranscriptView::kShellHeadKept, ChatTranscriptView::kShellTailKept)));
    ChatToolTerminal reference;
    reference.setAnsiText(ChatToolTerminal::commandPrefix(QStringLiteral("make")) + kept);
    QCOMPARE(terminal->toPlainText(), reference.toPlainText());
    // Equal text is not enough: a colour lost or carried too far by an edit in place shows only in
    // the runs.
    QCOMPARE(looksFrom(terminal->document()), looksFrom(reference.document()));
}

void TestToolRows::colourSetBeforeTheCutColoursTheEnd_data()
{
    QTest::addColumn<QString>("row");
    QTest::addColumn<QString>("all");
    // Set once in the cut part and never reset: all the end is bold red on
    // blue.
    QString once = QStringLiteral("head\n");
    // 2000 lines before the colours and 12000 after them, so the place where they are set is far
    // from both ends of the output.
    for (int i = 0; i < 2000; ++i)
        once += QStringLiteral("plain %1\n").arg(i);
    once += QStringLiteral("\x1b[44m\x1b[1;31mred from here\n");
    for (int i = 0; i < 12000; ++i)
        once += QStringLiteral("still red %1\n").arg(i);
    // Changed line after line; the end begins where green, set last in the
    // cut part, holds, over the blue the first lines set.
    QString changing = QStringLiteral("head\n\x1b[44mblue\n");
    for (int i = 0; i < 12000; ++i)
        changing += (i % 100 == 0 ? QStringLiteral("\x1b[3%1m").arg(1 + (i / 100) % 6) : QString())
            + QStringLiteral("line %1\n").arg(i);
    changing += QStringLiteral("\x1b[32m");
    for (int i = 0; i < 4000; ++i)
        changing += QStringLiteral("green %1\n").arg(i);
    // Each output is tried on three kinds of row, six data rows in all. They share the rule for
    // the cut but are fed in different ways.
    for (const QString &row : {QStringLiteral("running"), QStringLiteral("stopped"), QStringLiteral("sub-agent")}) {
        QTest::addRow("%s, set once", qPrintable(row)) << row << once;
        QTest::addRow("%s, changed line after line", qPrintable(row)) << row << changing;
    }
}

// A colour set before the cut colours the kept end as xterm, which saw all
// the output, draws it: in the running row, in the row stopped from it, and
// in a sub-agent's shell, the end reads as the end of the whole output
// drawn at once.
void TestToolRows::colourSetBeforeTheCutColoursTheEnd()
{
    QFETCH(QString, row);
    QFETCH(QString, all);
    ChatTranscriptView view;
    view.setMotionEnabled(false);
    view.resize(700, 600);
    view.show();
    int index = 0;
    // A sub-agent's shell output is addressed to the child, so the call has to be bound to "c1"
    // before the first piece.
    if (row == QLatin1String("sub-agent")) {
        const QJsonObject call = obj({{"tool_call_id", "t1"},
                                      {"arguments", obj({{"description", "build"}, {"subagent_type", "general"}})}});
        view.appendToolCard(QStringLiteral("Task"), call, false);
        view.bindTaskChild(QStringLiteral("t1"), QStringLiteral("c1"), QString());
        for (const QString &piece : floodPieces(all, 4096))
            view.appendTaskNestedShellOutput(QStringLiteral("c1"), piece);
    } else {
        view.appendToolCard(QStringLiteral("Shell"), planned(QStringLiteral("s1"), obj({{"command", "make"}})), false);
        for (const QString &piece : floodPieces(all, 4096))
            view.appendShellOutput(piece, QStringLiteral("s1"));
        // Stopped after the whole stream, so the row has to carry the colours over from the
        // running state.
        if (row == QLatin1String("stopped"))
            QCOMPARE(view.stopRunningTools().size(), 1);
    }
    QCoreApplication::processEvents();
    auto *terminal = part<ChatToolTerminal>(view.itemAt(index).content, "chatToolTerminal");
    QVERIFY(terminal && terminal->isVisible());
    const QString text = terminal->toPlainText();
    const qsizetype cutLine = text.indexOf(QStringLiteral(" chars omitted; full log at output_file_path"));
    QVERIFY(cutLine > 0);
    // The first character after the line that holds the cut notice, which is where the kept end
    // begins.
    const int endAt = int(text.indexOf(QLatin1Char('\n'), cutLine)) + 1;
    // Draws the complete output with no cut and no command line. It is the measure for the colours
    // at the end.
    ChatToolTerminal whole;
    whole.setAnsiText(all);
    // The two documents have different beginnings, so the place is counted from the end. If the
    // terminal has 1000 characters and its end starts at 400, the last 600 are compared, and in a
    // whole document of 5000 they start at 4400.
    const int wholeAt = whole.document()->characterCount() - (terminal->document()->characterCount() - endAt);
    const QStringList end = looksFrom(terminal->document(), endAt);
    // Guards against comparing two nearly empty lists, which would be equal too.
    QVERIFY(end.size() > 2);
    QCOMPARE(end, looksFrom(whole.document(), wholeAt));
    // The first run has to have a foreground or a background. If both sides had lost the colour
    // they would still be equal, and this is what would show it.
    QVERIFY2(!end.first().startsWith(QLatin1String("- -")), qPrintable(end.first()));
}

void TestToolRows::endColoursAsWholeOutput_data()
{
    QTest::addColumn<QString>("row");
    QTest::addColumn<QString>("all");
    // `before` opens the output, `cut` lies where every row cuts (past the
    // model's start of 16 K, before the end of the last 8 K), `after` ends it.
    const auto output = [](const QString &before, const QString &cut, const QString &after) {
        // The text under test stands in the middle: 2200 lines of 16 characters put 35200 in front
        // of `cut`, and 9000 lines of 15 put 135000 behind it.
        QString out = before + QStringLiteral("first\n");
        for (int i = 0; i < 2200; ++i)
            out += QStringLiteral("head line %1\n").arg(i, 5, 10, QLatin1Char('0'));
        out += cut;
        for (int i = 0; i < 9000; ++i)
            out += QStringLiteral("end line %1\n").arg(i, 5, 10, QLatin1Char('0'));
        return out + after + QStringLiteral("last\n");
    };
    // Each case sets or clears a colour where the row no longer keeps the text, so the kept end
    // can be right only if the state was carried across. In the 256-colour and truecolour case the
    // 1, 2 and 3 are colour numbers and not bold or faint; the 35 after them is a code again.
    const struct {
        const char *name;
        QString all;
    } cases[] = {
        {"red set in the cut part", output({}, QStringLiteral("\x1b[31m"), {})},
        {"bold cleared by 22 in the cut part", output(QStringLiteral("\x1b[1;34m"), QStringLiteral("\x1b[22m"), {})},
        {"red cleared by an empty reset", output(QStringLiteral("\x1b[31m"), QStringLiteral("\x1b[m"), {})},
        {"reset then bold in one", output(QStringLiteral("\x1b[31;42m"), QStringLiteral("\x1b[0;1m"), {})},
        {"foreground cleared by 39 keeps the background",
         output(QStringLiteral("\x1b[33;44m"), QStringLiteral("\x1b[39m"), {})},
        {"256-colour and truecolour forms skip their numbers",
         output({}, QStringLiteral("\x1b[38;5;1m\x1b[48;2;1;2;3;35m"), {})},
        {"key modifiers and a query in the cut part change no colour",
         output(QStringLiteral("\x1b[1;31m"), QStringLiteral("\x1b[>4;2m\x1b[?1m\x1b[0 m"), {})},
    };
    // Both rows get the same output, but the cut is made in different places: by the view for the
    // running row and by the tool for the finished one.
    for (const auto &one : cases) {
        for (const char *row : {"running", "finished"})
            QTest::addRow("%s, %s", row, one.name) << QString::fromLatin1(row) << one.all;
    }
    // Every line of the end sets its colour, then the character set tput
    // writes: shifted a character at a time, each cut lands on every
    // character of a line, between ESC and "(" and "B" too.
    for (int shift = 0; shift < 11; ++shift) {
        // A line is 11 characters: 5 for the colour, 3 for the character set, 2 letters and the
        // break. Shifts from 0 to 10 therefore put a cut on each position of a line. The colours
        // alternate, so a cut that takes the wrong state shows in the first run.
        QString end;
        for (int i = 0; i < 1000; ++i)
            end += i % 2 ? QStringLiteral("\x1b[32m\x1b(Bcd\n") : QStringLiteral("\x1b[31m\x1b(Bab\n");
        const QString all = output(QStringLiteral("\x1b[1m"), QStringLiteral("\x1b[m"), end + QString(shift, u'-') + u'\n');
        for (const char *row : {"running", "finished"})
            QTest::addRow("%s, character sets in the end, shifted by %d", row, shift) << QString::fromLatin1(row) << all;
    }
}

// A real command's coloured output past every cut: the running row (fed the
// stream) and the finished row (the model's cut) begin their end in the
// colours xterm, which saw all of it, draws it in, read as the drawing reads
// them.
void TestToolRows::endColoursAsWholeOutput()
{
    QFETCH(QString, row);
    QFETCH(QString, all);
    // The output is written to a file and printed by cat, so the escapes reach the terminal
    // without a shell reading them.
    write(QStringLiteral("coloured.txt"), all.toUtf8());
    // Running a command needs this permission. It is granted for the session, so the call below is
    // not held up by a question.
    VorlexApp::instance()->permissionEngine()->grant(QStringLiteral("terminal.execute"), QStringLiteral("session"));
    const QJsonObject args = obj({{"command", "cat coloured.txt"}, {"working_directory", root()}});
    ChatTranscriptView view;
    view.setMotionEnabled(false);
    view.resize(700, 600);
    view.show();
    view.appendToolCard(QStringLiteral("Shell"), planned(QStringLiteral("s1"), args), false);
    for (const QString &piece : floodPieces(all, 4096))
        view.appendShellOutput(piece, QStringLiteral("s1"));
    // What the model would read as the call's output. It stays empty for a running row, and the
    // last check is then left out.
    QString told;
    if (row == QLatin1String("finished")) {
        // Runs the command for real. Its stdout is already cut by the tool, which the next check
        // makes sure of.
        const QJsonObject done = call(QStringLiteral("Shell"), args, QStringLiteral("s1"));
        told = done.value(QStringLiteral("data")).toObject().value(QStringLiteral("stdout")).toString();
        QVERIFY2(told.contains(QLatin1String("chars omitted")), qPrintable(told.left(300)));
        view.appendToolCard(QStringLiteral("Shell"), done, true);
    }
    QCoreApplication::processEvents();
    auto *terminal = part<ChatToolTerminal>(view.itemAt(0).content, "chatToolTerminal");
    QVERIFY(terminal && terminal->isVisible());
    QTextDocument *document = terminal->document();
    const QString text = terminal->toPlainText();
    const qsizetype cutLine = text.indexOf(QStringLiteral(" chars omitted; full log at output_file_path"));
    QVERIFY(cutLine > 0);
    const int endAt = int(text.indexOf(QLatin1Char('\n'), cutLine)) + 1;
    // The end runs to the output's last line; a finished row adds where the log is.
    const int endTo = int(text.indexOf(QStringLiteral("last\n"), endAt)) + 5;
    QVERIFY(endTo > endAt + 1000);
    ChatToolTerminal whole;
    whole.setAnsiText(all);
    // The same place in the whole output. Counting back from it by the length of the kept end
    // gives the matching start.
    const int wholeTo = int(whole.toPlainText().lastIndexOf(QStringLiteral("last\n"))) + 5;
    QStringList end = looksFrom(document, endAt);
    QStringList wholeEnd = looksFrom(whole.document(), wholeTo - (endTo - endAt));
    // Both from the end's start to just past "last".
    const auto upToLast = [](QStringList runs) {
        for (qsizetype i = 0; i < runs.size(); ++i) {
            if (runs.at(i).endsWith(QLatin1String(" last"))) {
                runs.resize(i + 1);
                break;
            }
        }
        return runs;
    };
    end = upToLast(end);
    wholeEnd = upToLast(wholeEnd);
    QVERIFY(end.size() > 2);
    // Compared by itself first: the run right after the cut is where a lost colour shows, and the
    // failure message then names just that run.
    QCOMPARE(end.first(), wholeEnd.first());
    QCOMPARE(end, wholeEnd);
    // What the model was told draws as the row shows it.
    if (!told.isEmpty()) {
        ChatToolTerminal model;
        model.setAnsiText(told);
        const QString modelText = model.toPlainText();
        // This terminal has no command line in front, so the end has to be found again by its own
        // cut notice.
        const int modelAt = int(modelText.indexOf(QLatin1Char('\n'), modelText.indexOf(QLatin1String(" chars omitted")))) + 1;
        QCOMPARE(upToLast(looksFrom(model.document(), modelAt)), end);
    }
}

void TestToolRows::rowsOwnLinesDrawAsTheyRead_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("file");
    QTest::addColumn<bool>("finished");
    QTest::addColumn<QString>("shown");
    // The start of the output, as far as it streamed before the call ended.
    QTest::addColumn<QString>("streamed");
    // A colour that is never reset, over 3000 lines. That is enough to be cut, and a cut output is
    // what makes the row add the line about the full log.
    QString red = QStringLiteral("\x1b[31m");
    for (int i = 0; i < 3000; ++i)
        red += QStringLiteral("red line %1 of a long output\n").arg(i, 5, 10, QLatin1Char('0'));
    // How the row writes an escape character inside a command: as its code point, in plain
    // letters.
    const QString esc = QStringLiteral("<U+001B>");
    for (const bool finished : {false, true}) {
        const char *row = finished ? "finished" : "running";
        // The escape stands behind a # and is a comment to the shell, so the command prints "ok"
        // alone. If the row obeyed the escape, it would vanish from the command and turn the rest
        // red.
        QTest::addRow("%s, an escape in the command shows", row)
            << QStringLiteral("printf 'ok\\n' # \x1b[31mred") << QString() << finished
            << QStringLiteral("$ printf 'ok\\n' # %1[31mred\n").arg(esc) << QStringLiteral("o");
        // An opened sequence would take the characters after it up to its final letter, so part of
        // the command would be missing from the row.
        QTest::addRow("%s, an escape hides none of the command", row)
            << QStringLiteral("true '\x1b[' ; echo shown") << QString() << finished
            << QStringLiteral("$ true '%1[' ; echo shown\n").arg(esc) << QStringLiteral("sho");
        QTest::addRow("%s, a zero-width space in the command shows", row)
            << QStringLiteral("printf 'ok\\n' # a\u200bb") << QString() << finished
            << QStringLiteral("$ printf 'ok\\n' # a<U+200B>b\n") << QStringLiteral("o");
    }
    // The output ends in red, and the line about the log comes right behind it. Only the finished
    // row has that line, so there is no running case.
    QTest::newRow("finished, where the log is after red output")
        << QStringLiteral("cat red.txt") << red << true << QStringLiteral("$ cat red.txt\n") << red.left(40);
}

// The command and the line that says where the whole log is are the row's
// own text, not output: an escape in them shows, nothing of them hides, and
// the colours the output ends in do not run into them.
void TestToolRows::rowsOwnLinesDrawAsTheyRead()
{
    QFETCH(QString, command);
    QFETCH(QString, file);
    QFETCH(bool, finished);
    QFETCH(QString, shown);
    QFETCH(QString, streamed);
    if (!file.isEmpty())
        write(QStringLiteral("red.txt"), file.toUtf8());
    VorlexApp::instance()->permissionEngine()->grant(QStringLiteral("terminal.execute"), QStringLiteral("session"));
    const QJsonObject args = obj({{"command", command}, {"working_directory", root()}});
    ChatTranscriptView view;
    view.setMotionEnabled(false);
    view.resize(700, 600);
    view.show();
    view.appendToolCard(QStringLiteral("Shell"), planned(QStringLiteral("s1"), args), false);
    // Just the beginning has been streamed when the call ends, so a finished row that kept to the
    // stream would be short.
    view.appendShellOutput(streamed, QStringLiteral("s1"));
    QString told;
    if (finished) {
        const QJsonObject done = call(QStringLiteral("Shell"), args, QStringLiteral("s1"));
        told = done.value(QStringLiteral("data")).toObject().value(QStringLiteral("stdout")).toString();
        view.appendToolCard(QStringLiteral("Shell"), done, true);
    }
    QCoreApplication::processEvents();
    auto *terminal = part<ChatToolTerminal>(view.itemAt(0).content, "chatToolTerminal");
    QVERIFY(terminal && terminal->isVisible());
    const QString text = terminal->toPlainText();
    QVERIFY2(text.startsWith(shown), qPrintable(text.left(200)));
    // A finished row shows all the call gave, not the start that streamed,
    // whatever its command holds.
    if (finished && file.isEmpty())
        QCOMPARE(text.mid(shown.size()), told);
    // Starts at the first character behind the command line, whose length is that of the expected
    // text.
    const QStringList runs = looksFrom(terminal->document(), int(shown.size()));
    QVERIFY(!runs.isEmpty());
    // The output after the command is drawn in the plain colours.
    if (file.isEmpty())
        QVERIFY2(runs.first().startsWith(QLatin1String("- - 400 ")), qPrintable(runs.first()));
    if (!file.isEmpty()) {
        // A run that begins with "#" has a foreground colour, so the output itself is still red.
        QVERIFY2(runs.first().startsWith(QLatin1String("#")), qPrintable(runs.first()));
        // Searched from the end, because the note is the row's last line. One is added below to
        // step over the line feed.
        const qsizetype at = text.lastIndexOf(QLatin1String("\nFull output: "));
        QVERIFY2(at > 0, qPrintable(text.right(300)));
        const QStringList note = looksFrom(terminal->document(), int(at) + 1);
        // The whole note is one run in the plain look: no colour from the output reaches any part
        // of it.
        QCOMPARE(note.size(), 1);
        QVERIFY2(note.first().startsWith(QLatin1String("- - 400 Full output: ")), qPrintable(note.first()));
        terminal->moveCursor(QTextCursor::End);
        terminal->ensureCursorVisible();
        QVERIFY(TestShots::save(&view, QStringLiteral("shell-rows"), QStringLiteral("full-output-line-after-red")));
    }
    if (QTest::currentDataTag() == QByteArray("finished, an escape hides none of the command"))
        QVERIFY(TestShots::save(&view, QStringLiteral("shell-rows"), QStringLiteral("command-with-an-escape")));
}

void TestToolRows::sequencesSplitAtEveryCharacter_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("output");
    QTest::addColumn<QString>("shown");
    // The runs of looksFrom(), joined by a bar. "ab" in red and its line break read as the colour,
    // "-" for no background, 400 for the weight, then ab|, then the break.
    QTest::addColumn<QString>("looks");
    const QString cat = QStringLiteral("cat seq.txt");
    const QString line = QStringLiteral("$ cat seq.txt\n");
    const QString red = QStringLiteral("#c4213f - 400 ");
    // The question mark makes it a private sequence, so its 1 must not be read as bold: "ab" stays
    // one run of weight 400.
    QTest::newRow("a query right after the bracket")
        << cat << QStringLiteral("\x1b[31ma\x1b[?1mb\n") << line + "ab\n" << red + "ab|\n";
    // With ">" in front the 4 and 2 are no text styles. The 0m after it is a normal reset, so the
    // c is plain.
    QTest::newRow("key modifiers") << cat << QStringLiteral("\x1b[31ma\x1b[>4;2mb\x1b[0mc\n") << line + "abc\n"
                                   << red + "ab|- - 400 c|\n";
    // A space before the final letter makes this another sequence than a reset, so the bold red
    // goes on over the b.
    QTest::newRow("an intermediate after a marker")
        << cat << QStringLiteral("\x1b[1;31ma\x1b[? 0mb\n") << line + "ab\n" << "#c4213f - 700 ab|\n";
    // The reset tput writes begins with a character set: it shows nothing.
    QTest::newRow("a character set after the colour") << cat << QStringLiteral("\x1b[31mred\x1b(B\x1b[mplain\n")
                                                      << line + "redplain\n" << red + "red|- - 400 plain|\n";
    // Two-character sequences and a character set at the very end. None of them leaves a trace in
    // the text, nor do they change the look.
    QTest::newRow("keypad modes") << cat << QStringLiteral("\x1b=a\x1b>b\x1b(0\n") << line + "ab\n"
                                  << "- - 400 ab|\n";
    QTest::newRow("a command ending in a lone escape")
        << cat + QStringLiteral(" #\x1b") << QStringLiteral("\x1b[31mred\n")
        << QStringLiteral("$ cat seq.txt #<U+001B>\nred\n") << red + "red|\n";
    // If the command's escape were live it would join the output's first characters, and "1m"
    // would vanish as a code for bold. Both are expected to stay as text.
    QTest::newRow("a command's escape opens no sequence over the output")
        << cat + QStringLiteral(" #\x1b[") << QStringLiteral("1mplain\n") << QStringLiteral("$ cat seq.txt #<U+001B>[\n1mplain\n")
        << "- - 400 1mplain|\n";
    // A carriage return in a command breaks no line of the row: copied, it
    // would be a line feed that runs what follows it.
    QTest::newRow("a command ending in a carriage return")
        << cat + QStringLiteral(" #\r") << QStringLiteral("ok\n") << QStringLiteral("$ cat seq.txt #<U+000D>\nok\n")
        << "- - 400 ok|\n";
    QTest::newRow("a carriage return inside a command")
        << cat + QStringLiteral(" #\recho gone") << QStringLiteral("ok\n")
        << QStringLiteral("$ cat seq.txt #<U+000D>echo gone\nok\n") << "- - 400 ok|\n";
    // Nor does a line or paragraph separator, and no direction control
    // turns the command's text around: each shows as its code point.
    QTest::newRow("a line separator inside a command")
        << cat + QStringLiteral(" #\u2028echo gone") << QStringLiteral("ok\n")
        << QStringLiteral("$ cat seq.txt #<U+2028>echo gone\nok\n") << "- - 400 ok|\n";
    QTest::newRow("a paragraph separator inside a command")
        << cat + QStringLiteral(" #\u2029echo gone") << QStringLiteral("ok\n")
        << QStringLiteral("$ cat seq.txt #<U+2029>echo gone\nok\n") << "- - 400 ok|\n";
    QTest::newRow("direction controls inside a command")
        << cat + QStringLiteral(" #\u202egnp.exe\u2066x\u2069\u200f") << QStringLiteral("ok\n")
        << QStringLiteral("$ cat seq.txt #<U+202E>gnp.exe<U+2066>x<U+2069><U+200F>\nok\n") << "- - 400 ok|\n";
    // Here an escape takes one or two intermediate characters and a final one, so A, 5 and F
    // belong to the sequences and only a, b, c and d are text.
    QTest::newRow("sets named by one and two intermediates, seven-bit controls")
        << cat << QStringLiteral("\x1b[31ma\x1b-Ab\x1b(%5c\x1b Fd\n") << line + "abcd\n" << red + "abcd|\n";
}

// A shell row fed its output one character at a time draws it as the
// finished row does, and as the user copies it: every reader holds a
// sequence split anywhere, a marker right after "[" included, and the
// command, drawn as it reads, opens none and breaks no line.
void TestToolRows::sequencesSplitAtEveryCharacter()
{
    QFETCH(QString, command);
    QFETCH(QString, output);
    QFETCH(QString, shown);
    QFETCH(QString, looks);
    // The file holds the bytes for the finished row, which gets them from a real call. The running
    // row is given the same text directly.
    write(QStringLiteral("seq.txt"), output.toUtf8());
    VorlexApp::instance()->permissionEngine()->grant(QStringLiteral("terminal.execute"), QStringLiteral("session"));
    const QJsonObject args = obj({{"command", command}, {"working_directory", root()}});
    // Where the output begins: behind the first line feed, which ends the command line.
    const int line = int(shown.indexOf(u'\n')) + 1;
    ChatTranscriptView view;
    view.setMotionEnabled(false);
    view.resize(700, 600);
    view.show();
    view.appendToolCard(QStringLiteral("Shell"), planned(QStringLiteral("s1"), args), false);
    // One UTF-16 unit at a time, so each sequence is split at all of its positions within the one
    // run.
    for (const QChar ch : std::as_const(output))
        view.appendShellOutput(QString(ch), QStringLiteral("s1"));
    QCoreApplication::processEvents();
    // The same view is checked twice, first while the call runs and then after its result, so both
    // states are held to the same text and looks.
    for (const bool finished : {false, true}) {
        if (finished) {
            view.appendToolCard(QStringLiteral("Shell"), call(QStringLiteral("Shell"), args, QStringLiteral("s1")), true);
            QCoreApplication::processEvents();
        }
        auto *terminal = part<ChatToolTerminal>(view.itemAt(0).content, "chatToolTerminal");
        QVERIFY(terminal && terminal->isVisible());
        QCOMPARE(terminal->toPlainText(), shown);
        QCOMPARE(looksFrom(terminal->document(), line).join(u'|'), looks);
        terminal->selectAll();
        terminal->copy();
        // The copied text has to be what is shown, with the code points written out. The test
        // replaces what was on the clipboard.
        QCOMPARE(QApplication::clipboard()->text(), shown);
    }
}

void TestToolRows::openSequenceAtAFullDrawWaits_data()
{
    QTest::addColumn<QString>("row");
    QTest::addColumn<int>("lines");
    QTest::addColumn<QString>("redraw");
    // 9000 lines pass the kept head and end; 100 stay inside the head.
    QTest::newRow("running, first cut") << QStringLiteral("running") << 9000 << QStringLiteral("cut");
    QTest::newRow("running, theme switch past the cut") << QStringLiteral("running") << 9000 << QStringLiteral("theme");
    QTest::newRow("running, theme switch before any cut") << QStringLiteral("running") << 100 << QStringLiteral("theme");
    QTest::newRow("running, language switch past the cut")
        << QStringLiteral("running") << 9000 << QStringLiteral("language");
    QTest::newRow("sub-agent, first cut") << QStringLiteral("sub-agent") << 9000 << QStringLiteral("cut");
    QTest::newRow("sub-agent, theme switch past the cut")
        << QStringLiteral("sub-agent") << 9000 << QStringLiteral("theme");
}

// The chunk that makes a running terminal draw all it keeps anew ends
// inside a colour sequence, and the next one ends it: the sequence waits
// for its end, as every chunk's does, and colours what follows instead of
// showing as text.
void TestToolRows::openSequenceAtAFullDrawWaits()
{
    QFETCH(QString, row);
    QFETCH(int, lines);
    QFETCH(QString, redraw);
    AppSettings *settings = VorlexApp::instance()->settings();
    const auto restore = inEnglishAndLight(settings);
    ChatTranscriptView view;
    view.setMotionEnabled(false);
    view.resize(700, 600);
    view.show();
    // A sub-agent's terminal and a shell row's are fed by different calls but have to treat an
    // open sequence alike.
    const bool child = row == QLatin1String("sub-agent");
    if (child) {
        view.appendToolCard(QStringLiteral("Task"),
                            obj({{"tool_call_id", "t1"},
                                 {"arguments", obj({{"description", "build"}, {"subagent_type", "general"}})}}),
                            false);
        view.bindTaskChild(QStringLiteral("t1"), QStringLiteral("c1"), QString());
    } else {
        view.appendToolCard(QStringLiteral("Shell"), planned(QStringLiteral("s1"), obj({{"command", "make"}})), false);
    }
    // Lets the loop turn after each piece, so what the view posts for later has run before the
    // next piece comes.
    const auto feedOut = [&](const QString &piece) {
        if (child)
            view.appendTaskNestedShellOutput(QStringLiteral("c1"), piece);
        else
            view.appendShellOutput(piece, QStringLiteral("s1"));
        QCoreApplication::processEvents();
    };
    // Looked up anew at each use, since a redraw may replace the widgets of the row.
    const auto terminal = [&view] { return part<ChatToolTerminal>(view.itemAt(0).content, "chatToolTerminal"); };
    QString before;
    // Lines of 11 characters: 9000 of them make 99000, 100 make 1100.
    for (int i = 0; i < lines; ++i)
        before += QStringLiteral("line %1\n").arg(i, 5, 10, QLatin1Char('0'));
    // In the cut case the whole output arrives in a single chunk, so the first cut and the open
    // sequence fall into the same draw.
    if (redraw == QLatin1String("cut")) {
        // The first cut comes with the open sequence.
        feedOut(before + QStringLiteral("\x1b[3"));
    } else {
        // The open sequence comes after the terminal drew what it keeps.
        feedOut(before.left(before.size() - 10));
        // Completes the last line, 10 of whose 11 characters were held back above, and adds the
        // open sequence. The terminal has to report it as held back before the redraw, or the
        // redraw would not meet the state this case is about.
        feedOut(before.right(10) + QStringLiteral("\x1b[3"));
        QVERIFY(terminal() && terminal()->heldBack() == QLatin1String("\x1b[3"));
        if (redraw == QLatin1String("theme")) {
            settings->setThemeMode(AppSettings::ThemeMode::Dark);
            QCoreApplication::processEvents();
        } else {
            settings->setLanguage(QStringLiteral("fa_IR"));
            // The language switch is not over when setLanguage() returns. The view's accessible
            // name in the new language is the sign that it has arrived.
            QTRY_COMPARE_WITH_TIMEOUT(view.accessibleName(),
                                      QCoreApplication::translate("ChatTranscriptView", "Conversation"), 10000);
        }
    }
    // Joined with the held characters this reads as code 35, followed by the word it colours. If
    // the first half had been dropped or shown, "5m" or a stray "[3" would stand in the text.
    feedOut(QStringLiteral("5mmagenta\n"));
    QCoreApplication::processEvents();
    QVERIFY(terminal());
    const QString text = terminal()->toPlainText();
    QVERIFY2(text.endsWith(QLatin1String("\nmagenta\n")), qPrintable(text.right(40)));
    // The last 8 characters are "magenta" and its line feed.
    const QStringList runs = looksFrom(terminal()->document(), int(text.size()) - 8);
    ChatToolTerminal reference;
    reference.setAnsiText(QStringLiteral("\x1b[35mmagenta\n"));
    QCOMPARE(runs, looksFrom(reference.document()));
    if (redraw == QLatin1String("theme") && !child && lines > 1000)
        QVERIFY(TestShots::save(&view, QStringLiteral("shell-rows"), QStringLiteral("running-cut-dark-after-switch")));
}

void TestToolRows::terminalWrapsAtItsWidth_data()
{
    QTest::addColumn<QString>("line");
    QString words;
    // Words of 1 to 13 letters with a space between them, up to 3000 characters. A layout that
    // broke at words would have many places to do so.
    for (int i = 0; words.size() < 3000; ++i)
        words += QString(1 + i % 13, QLatin1Char('a' + i % 26)) + QLatin1Char(' ');
    QTest::newRow("words") << words;
    QTest::newRow("digits without a break") << QStringLiteral("0123456789").repeated(300);
}

// A line wider than the terminal wraps where the width ends, word or not,
// as a terminal's does (so a long line without a break costs one layout, not
// a search for a word end per wrapped line); the text stays the output's.
void TestToolRows::terminalWrapsAtItsWidth()
{
    QFETCH(QString, line);
    ChatTranscriptView view;
    view.setMotionEnabled(false);
    view.resize(500, 600);
    view.show();
    view.appendToolCard(QStringLiteral("Shell"), planned(QStringLiteral("s1"), obj({{"command", "cat"}})), false);
    view.appendShellOutput(line + QLatin1Char('\n'), QStringLiteral("s1"));
    QCoreApplication::processEvents();
    auto *terminal = part<ChatToolTerminal>(view.itemAt(0).content, "chatToolTerminal");
    QVERIFY(terminal && terminal->isVisible());
    QVERIFY(terminal->toPlainText().contains(QLatin1Char('\n') + line + QLatin1Char('\n')));
    // Block 0 is the command line, so the output's first line is block 1.
    const QTextBlock block = terminal->document()->findBlockByNumber(1);
    QCOMPARE(block.text(), line);
    // Wrapping is known once the block has been laid out, which may take some turns of the loop.
    QTRY_VERIFY_WITH_TIMEOUT(block.layout() && block.layout()->lineCount() > 3, 10000);
    // Most wrapped lines end inside a word: the width, not a word's end,
    // ends them.
    int inside = 0;
    const int lines = block.layout()->lineCount();
    // The last wrapped line ends with the text and not at the width, so it is left out of the
    // count.
    for (int i = 0; i + 1 < lines; ++i) {
        // The index of the character that starts the next wrapped line. If it and the one before
        // are both no spaces, the break lies inside a word.
        const int end = block.layout()->lineAt(i).textStart() + block.layout()->lineAt(i).textLength();
        inside += !line.at(end - 1).isSpace() && !line.at(end).isSpace() ? 1 : 0;
    }
    // More than half of the breaks have to be inside words. Some fall next to a space by chance,
    // so not all can be asked for.
    QVERIFY2(inside * 2 > lines - 1, qPrintable(QStringLiteral("%1 of %2 lines end inside a word").arg(inside).arg(lines - 1)));
}

void TestToolRows::shellTarget()
{
    ChatTranscriptView view;
    view.setMotionEnabled(false);
    // The call is finished and has no output. A chunk without an id still goes to it, as it is the
    // latest shell row.
    view.appendToolCard(QStringLiteral("Shell"),
                        obj({{"tool_call_id", "s1"}, {"ok", true}, {"arguments", obj({{"command", "a"}})}}), true);
    view.appendShellOutput(QStringLiteral("late\n"));
    QCOMPARE(view.shellOutputAt(0), QStringLiteral("late\n"));
    for (int i = 0; i < 8; ++i)
        view.appendSystem(QStringLiteral("line"));
    // After eight other items the row is too far back to be meant by a chunk without an id, and
    // the chunk is dropped, not added to some other row.
    view.appendShellOutput(QStringLiteral("dropped\n"));
    QCOMPARE(view.shellOutputAt(0), QStringLiteral("late\n"));
    // A named call takes its chunk even when it is far back.
    view.appendShellOutput(QStringLiteral("named\n"), QStringLiteral("s1"));
    QCOMPARE(view.shellOutputAt(0), QStringLiteral("late\nnamed\n"));
}

void TestToolRows::review_data()
{
    QTest::addColumn<bool>("accept");
    QTest::addColumn<bool>("blocked");
    // The flags are accept and blocked. Blocked means that a folder stands where the file is to be
    // written, so that accepting cannot work.
    QTest::newRow("accept writes the staged file") << true << false;
    QTest::newRow("reject only drops the staged write") << false << false;
    QTest::newRow("accept over a folder shows why") << true << true;
}

void TestToolRows::review()
{
    QFETCH(bool, accept);
    QFETCH(bool, blocked);
    // The name takes the length of the data row's name, which gives staged-29.txt, staged-34.txt
    // and staged-30.txt. Two data rows with names of equal length would share a file.
    const QString name = QStringLiteral("staged-%1.txt").arg(QString::fromLatin1(QTest::currentDataTag()).size());
    // Staging is on for this one call: the write is held back and the payload says so. It is
    // switched off at once, because the setting outlives this test.
    setStaging(true);
    const QJsonObject payload = call(QStringLiteral("fs.write"),
                                     {{QStringLiteral("path"), name}, {QStringLiteral("content"), QStringLiteral("new\n")}},
                                     QStringLiteral("w1"));
    setStaging(false);
    QVERIFY(payload.value(QStringLiteral("data")).toObject().value(QStringLiteral("staged")).toBool());
    // The file must not be there yet, or the later check that accepting writes it would prove
    // nothing.
    QVERIFY(!QFile::exists(file(name)));
    if (blocked)
        QVERIFY(QDir().mkpath(file(name)));

    ChatTranscriptView view;
    view.setMotionEnabled(false);
    view.resize(700, 500);
    view.show();
    view.appendToolCard(QStringLiteral("fs.write"), payload, true);
    auto *card = view.itemAt(0).content->findChild<ChatFileChangeCard *>();
    QVERIFY(card);
    QVERIFY(card->isPendingApply());
    QCOMPARE(card->kind(), ChatFileChangeCard::Created);

    // Accepting may open a modal message box, and the click below does not return until it is
    // closed. The timer fires inside the box's own event loop, notes its title and text and closes
    // it.
    QString boxTitle;
    QString boxText;
    QTimer closer;
    connect(&closer, &QTimer::timeout, this, [&] {
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            boxTitle = box->windowTitle();
            boxText = box->text();
            box->accept();
        }
    });
    // Started before the click, since nothing after the click runs while a box is open.
    closer.start(20);
    QTest::mouseClick(card->findChild<QPushButton *>(accept ? QStringLiteral("chatFileAccept")
                                                            : QStringLiteral("chatFileReject")),
                      Qt::LeftButton);
    closer.stop();
    // A failed accept has to change nothing: the card still waits and the write is still pending.
    // The folder and the pending write are then removed, so that the next data row starts clean.
    if (blocked) {
        QCOMPARE(boxTitle, QStringLiteral("Accept"));
        QVERIFY(!boxText.isEmpty());
        QVERIFY(card->isPendingApply());
        QVERIFY(VorlexApp::instance()->pendingWrites()->has(file(name)));
        QDir(file(name)).removeRecursively();
        VorlexApp::instance()->pendingWrites()->clearAll();
        return;
    }
    QVERIFY(boxTitle.isEmpty());
    QVERIFY(!card->isPendingApply());
    QVERIFY(!VorlexApp::instance()->pendingWrites()->has(file(name)));
    // The file is there exactly when the write was accepted. Rejecting clears the pending write as
    // well but leaves no file.
    QCOMPARE(QFile::exists(file(name)), accept);
    if (accept) {
        QFile written(file(name));
        QVERIFY(written.open(QIODevice::ReadOnly));
        QCOMPARE(written.readAll(), QByteArray("new\n"));
    }
}

// The line numbers of search hits stand in a gutter of their own width,
// apart from the text.
void TestToolRows::searchHitsHaveAGutter()
{
    ChatTranscriptView view;
    view.setMotionEnabled(false);
    view.resize(640, 400);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view, 10000));
    view.appendToolCard(QStringLiteral("search.grep"), m_grep, true);
    QApplication::processEvents();
    auto *preview = view.itemAt(0).content->findChild<QTextBrowser *>(QStringLiteral("chatToolPreview"));
    QVERIFY(preview);
    // Figure spaces (U+2007) for padding, the line number, exactly two spaces of either kind, then
    // the text. A figure space is as wide as a digit, so the padded numbers line up.
    const QRegularExpression numbered(QStringLiteral("^\\x{2007}*(\\d+)[ \\x{00a0}]{2}\\S"));
    int lines = 0;
    qsizetype width = -1;
    for (const QString &line : preview->toPlainText().split(QLatin1Char('\n'))) {
        // File names and blank lines are not hits and are passed over.
        if (line.isEmpty() || !(line.at(0).isDigit() || line.at(0) == QChar(0x2007)))
            continue;
        const QRegularExpressionMatch match = numbered.match(line);
        QVERIFY2(match.hasMatch(), qPrintable(line));
        // Padding and digits together. A number 7 padded by one and a number 12 both give 2, and
        // all hits must give the same value.
        const qsizetype gutter = match.capturedEnd(1);
        QVERIFY(width < 0 || width == gutter);
        width = gutter;
        ++lines;
    }
    // With fewer than two numbered lines there would be nothing to compare the width with.
    QVERIFY(lines >= 2);
}

// What the user opened stays open and what they shut stays shut whenever
// the row's widgets are made again or restyled: a switch of language (and
// back), of theme, or the row dropped far out of view and built again. The
// state comes back as it was, not by a new animation.
void TestToolRows::openedRowsStayAsTheUserLeftThem_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("open"); // what the user makes it
    QTest::addColumn<QString>("rebuild");
    // The bool is the state the user's click leads to, so it is the opposite of how the kind
    // starts: thoughts, file lists and change cards start shut, the others open.
    const QList<std::pair<const char *, bool>> kinds = {{"thought", true},   {"file list", true}, {"change card", true},
                                                        {"shell", false},    {"search", false},   {"edit", false},
                                                        {"sub-agent", false}};
    // Seven kinds and three ways to rebuild make 21 data rows; the running shell below adds three
    // more.
    for (const char *rebuild : {"language", "theme", "scrolled away"}) {
        for (const auto &[kind, open] : kinds)
            QTest::addRow("%s %s, %s", kind, open ? "opened" : "shut", rebuild)
                << QString::fromLatin1(kind) << open << QString::fromLatin1(rebuild);
    }
    // A running row stays built, and refilled in place, while it runs.
    for (const char *rebuild : {"language", "theme", "more output"})
        QTest::addRow("running shell shut, %s", rebuild)
            << QStringLiteral("running shell") << false << QString::fromLatin1(rebuild);
}

void TestToolRows::clickInsideAnOpenRowLeavesItOpen_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("where"); // an object name in the row's body, or "margin"
    QTest::newRow("a sub-agent's progress lines") << "sub-agent" << "chatToolNested";
    QTest::newRow("a sub-agent's answer") << "sub-agent" << "chatSubagentQuote";
    QTest::newRow("a sub-agent's body margin") << "sub-agent" << "margin";
    QTest::newRow("a shell row's body margin") << "shell" << "margin";
    QTest::newRow("a search row's body margin") << "search" << "margin";
}

// A click inside an open row's body (on a line of its text, or beside it)
// leaves the row open, as in the explorer's tree: only its header folds it.
void TestToolRows::clickInsideAnOpenRowLeavesItOpen()
{
    QFETCH(QString, kind);
    QFETCH(QString, where);
    ChatTranscriptView view;
    view.setMotionEnabled(false);
    view.resize(640, 420);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view, 10000));
    const int index = addOpenableRow(view, kind, m_grep, m_replace, m_read);
    QVERIFY(index >= 0);
    // Asks the view each time, as a pointer kept from before could belong to widgets that were
    // replaced.
    const auto row = [&] { return view.itemAt(index).content; };
    QTRY_VERIFY_WITH_TIMEOUT(row() && openToggleOf(row(), kind), 10000);
    // Some kinds may already stand open, and a click would then shut them.
    if (openStateOf(row(), kind) != QLatin1String("open"))
        QTest::mouseClick(openToggleOf(row(), kind), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(openStateOf(row(), kind), QStringLiteral("open"), 10000);
    QWidget *body = part<QWidget>(row(), "chatToolBody");
    QVERIFY(body && body->isVisible());
    // For the margin the click goes to the body itself, otherwise to the named widget inside it.
    QWidget *target = where == QLatin1String("margin") ? body : part<QWidget>(body, where.toUtf8().constData());
    QVERIFY2(target && target->isVisible(), qPrintable(where));
    // Beside the text: the body's left margin, halfway down.
    const QPoint at = where == QLatin1String("margin") ? QPoint(4, body->height() / 2) : target->rect().center();
    QTest::mouseClick(target, Qt::LeftButton, {}, at);
    QCoreApplication::processEvents();
    QCOMPARE(openStateOf(row(), kind), QStringLiteral("open"));
    // The header still folds it.
    QTest::mouseClick(part<QWidget>(row(), "chatToolVerb"), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(openStateOf(row(), kind), QStringLiteral("shut"), 10000);
}

void TestToolRows::openedRowsStayAsTheUserLeftThem()
{
    QFETCH(QString, kind);
    QFETCH(bool, open);
    QFETCH(QString, rebuild);
    AppSettings *settings = VorlexApp::instance()->settings();
    const auto restore = inEnglishAndLight(settings);
    ChatTranscriptView view;
    // Motion is on here, so that a rebuild which started an animation of its own could be noticed.
    view.setMotionEnabled(true);
    view.resize(640, 420);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view, 10000));
    const int index = addOpenableRow(view, kind, m_grep, m_replace, m_read);
    QVERIFY(index >= 0);
    const QString wanted = open ? QStringLiteral("open") : QStringLiteral("shut");
    const QString other = open ? QStringLiteral("shut") : QStringLiteral("open");
    const auto row = [&] { return view.itemAt(index).content; };
    QTRY_VERIFY_WITH_TIMEOUT(row() && openToggleOf(row(), kind), 10000);
    // The row has to start in the other state, or the click would not lead to the wanted one.
    QCOMPARE(openStateOf(row(), kind), other);

    QTest::mouseClick(openToggleOf(row(), kind), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!rowAnimates(row()), 10000);
    QCOMPARE(openStateOf(row(), kind), wanted);

    // The row as it reads at once, with no animation to end first.
    const bool running = view.itemAt(index).running;
    // One word for all that can be wrong at this moment. A row that is not built, or is still
    // moving, does not compare equal to the wanted state even if it would get there later.
    const auto state = [&] {
        if (!row() || !view.itemAt(index).realized)
            return QStringLiteral("not built");
        return rowAnimates(row()) ? QStringLiteral("animating") : openStateOf(row(), kind);
    };
    // Makes a file name of the data row's name: "thought opened, language" becomes
    // "thought-opened-language".
    const QString tag = QString::fromUtf8(QTest::currentDataTag()).replace(QRegularExpression(QStringLiteral("[^a-z]+")),
                                                                           QStringLiteral("-"));
    if (rebuild == QLatin1String("language")) {
        for (const char *language : {"fa_IR", "en"}) {
            // A QPointer turns null when its widget is destroyed. Waiting for that proves that the
            // old row has gone and that the state is read from a new one.
            QPointer<QWidget> before = row();
            settings->setLanguage(QString::fromLatin1(language));
            // The rows are made again once the switch is whole; a running
            // one takes the words in place.
            const QString conversation = QCoreApplication::translate("ChatTranscriptView", "Conversation");
            QTRY_COMPARE_WITH_TIMEOUT(view.accessibleName(), conversation, 10000);
            // A running row keeps its widgets through the switch, so waiting for them to go would
            // run into the time limit.
            if (!running)
                QTRY_VERIFY_WITH_TIMEOUT(!before, 10000);
            QCOMPARE(state(), wanted);
            if (QLatin1String(language) == QLatin1String("fa_IR"))
                QVERIFY(TestShots::save(&view, QStringLiteral("row-state"), tag + QStringLiteral("-fa")));
        }
    } else if (rebuild == QLatin1String("theme")) {
        // There is no turn of the loop between the switch and the check: the state must be right
        // as soon as the call returns.
        settings->setThemeMode(AppSettings::ThemeMode::Dark);
        QCOMPARE(state(), wanted);
        QVERIFY(TestShots::save(&view, QStringLiteral("row-state"), tag + QStringLiteral("-dark")));
    } else if (rebuild == QLatin1String("more output")) {
        view.appendShellOutput(QStringLiteral("more\n"));
        QCoreApplication::processEvents();
        QCOMPARE(state(), wanted);
        // "hi" comes from addOpenableRow(), so the new line was added to the output that was
        // there.
        QCOMPARE(view.shellOutputAt(index), QStringLiteral("hi\nmore\n"));
    } else {
        // Enough rows below that the first is dropped once the view is at
        // the end, and built again when scrolled back.
        for (int i = 0; i < 90; ++i)
            view.appendSystem(QStringLiteral("step %1").arg(i));
        QScrollBar *bar = view.verticalScrollBar();
        bar->setValue(bar->maximum());
        // No content means that the view has dropped the row's widgets; only then is the way back
        // a true rebuild.
        QTRY_VERIFY_WITH_TIMEOUT(!view.itemAt(index).content, 10000);
        bar->setValue(0);
        QTRY_VERIFY_WITH_TIMEOUT(view.itemAt(index).realized && row(), 10000);
        QCOMPARE(state(), wanted);
    }
}

// However the user toggled the row (its chevron, the header around it, a
// screen reader's press, twice while the first animation runs) and whenever
// the rebuild comes (after the row settled, or while it still animates), the
// row reads as their last toggle left it once it settles.
void TestToolRows::toggledRowsReadAsLastLeft_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("rebuild");
    QTest::addColumn<bool>("settleFirst");
    // Adds " at once" to the name when the rebuild comes during the animation, which keeps it
    // apart from the settled cases.
    const auto row = [](const char *kind, const char *how, const char *rebuild, bool settle) {
        QTest::addRow("%s, %s, %s%s", kind, how, rebuild, settle ? "" : " at once")
            << QString::fromLatin1(kind) << QString::fromLatin1(how) << QString::fromLatin1(rebuild) << settle;
    };
    row("shell", "header", "language", true);
    row("thought", "header", "scrolled away", true);
    row("change card", "header", "theme", true);
    row("shell", "reader", "theme", true);
    row("thought", "reader", "language", true);
    row("change card", "reader", "language", true);
    row("shell", "twice", "theme", true);
    row("shell", "twice", "language", true);
    row("sub-agent", "twice", "scrolled away", true);
    row("search", "header twice", "theme", true);
    row("change card", "twice", "language", true);
    row("file list", "twice", "theme", true);
    // In these last four the rebuild does not wait for the animation to end.
    row("shell", "chevron", "theme", false);
    row("shell", "chevron", "language", false);
    row("file list", "chevron", "theme", false);
    row("change card", "chevron", "theme", false);
}

void TestToolRows::toggledRowsReadAsLastLeft()
{
    QFETCH(QString, kind);
    QFETCH(QString, how);
    QFETCH(QString, rebuild);
    QFETCH(bool, settleFirst);
    AppSettings *settings = VorlexApp::instance()->settings();
    const auto restore = inEnglishAndLight(settings);
    ChatTranscriptView view;
    view.setMotionEnabled(true);
    view.resize(640, 420);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view, 10000));
    const int index = addOpenableRow(view, kind, m_grep, m_replace, m_read);
    QVERIFY(index >= 0);
    const auto row = [&] { return view.itemAt(index).content; };
    QTRY_VERIFY_WITH_TIMEOUT(row() && openToggleOf(row(), kind), 10000);
    const QString before = openStateOf(row(), kind);
    QVERIFY2(before == QLatin1String("open") || before == QLatin1String("shut"), qPrintable(before));
    const bool twice = how.contains(QLatin1String("twice"));
    // Two toggles lead back to where the row began, one leads to the opposite.
    const QString wanted = twice ? before : before == QLatin1String("open") ? QStringLiteral("shut") : QStringLiteral("open");

    // The widget a press on the header lands on, away from the chevron.
    const auto header = [&]() -> QWidget * {
        if (kind == QLatin1String("change card"))
            return part<QWidget>(part<ChatFileChangeCard>(row(), "chatFileCard"), "chatFileHeader");
        return part<QWidget>(row(), kind == QLatin1String("thought") ? "chatThinkHeader" : "chatToolHeader");
    };
    const auto press = [&] {
        if (how.startsWith(QLatin1String("header"))) {
            QWidget *place = header();
            QVERIFY(place);
            // Three pixels from the right edge, so the press lands on the header itself and not on
            // the chevron.
            QTest::mouseClick(place, Qt::LeftButton, {}, QPoint(place->width() - 3, place->height() / 2));
        } else if (how == QLatin1String("reader")) {
            // Presses through the accessibility interface, with no mouse event involved.
            QAccessibleInterface *reader = QAccessible::queryAccessibleInterface(openToggleOf(row(), kind));
            QVERIFY(reader && reader->actionInterface());
            reader->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        } else {
            QToolButton *toggle = openToggleOf(row(), kind);
            // Taken from the card itself, as the card's chevron and the row's own are different
            // buttons.
            if (kind == QLatin1String("change card"))
                toggle = part<QToolButton>(part<ChatFileChangeCard>(row(), "chatFileCard"), "chatFileChevron");
            QVERIFY(toggle);
            QTest::mouseClick(toggle, Qt::LeftButton);
        }
    };
    press();
    // A QVERIFY inside the lambda returns from the lambda alone, so the test has to ask whether it
    // failed and stop by itself.
    if (QTest::currentTestFailed())
        return;
    // This makes sure that the first animation is still running; otherwise the second press would
    // be an ordinary one on a settled row.
    if (twice) {
        // The second press comes while the first one's animation runs.
        QVERIFY(rowAnimates(row()));
        press();
        if (QTest::currentTestFailed())
            return;
    }
    if (settleFirst) {
        QTRY_VERIFY_WITH_TIMEOUT(!rowAnimates(row()) && openStateOf(row(), kind) == wanted, 10000);
    } else {
        // The rebuild below has to meet a moving row, and this confirms that it does.
        QVERIFY(rowAnimates(row()));
    }

    if (rebuild == QLatin1String("language")) {
        for (const char *language : {"fa_IR", "en"}) {
            settings->setLanguage(QString::fromLatin1(language));
            const QString conversation = QCoreApplication::translate("ChatTranscriptView", "Conversation");
            QTRY_COMPARE_WITH_TIMEOUT(view.accessibleName(), conversation, 10000);
        }
    } else if (rebuild == QLatin1String("theme")) {
        // Here the state is not checked right after the switch. The row may still be moving and is
        // asked once it has settled.
        settings->setThemeMode(AppSettings::ThemeMode::Dark);
    } else {
        for (int i = 0; i < 90; ++i)
            view.appendSystem(QStringLiteral("step %1").arg(i));
        QScrollBar *bar = view.verticalScrollBar();
        bar->setValue(bar->maximum());
        QTRY_VERIFY_WITH_TIMEOUT(!view.itemAt(index).content, 10000);
        bar->setValue(0);
        QTRY_VERIFY_WITH_TIMEOUT(view.itemAt(index).realized && row(), 10000);
    }
    // Settled, the row reads as the last press left it, and stays so.
    QTRY_VERIFY_WITH_TIMEOUT(row() && !rowAnimates(row()), 10000);
    QCOMPARE(openStateOf(row(), kind), wanted);
    if (kind != QLatin1String("change card") && kind != QLatin1String("thought")) {
        const QWidget *body = part<QWidget>(row(), "chatToolBody");
        QVERIFY(body);
        // An animation limits the body's height while it runs. In an open row no such limit may be
        // left after the rebuild, or later output would be cut off; in a hidden body it does no
        // harm.
        QVERIFY(body->maximumHeight() >= 16777215 || body->isHidden());
    }
    if (!settleFirst || twice) {
        const QString tag = QString::fromUtf8(QTest::currentDataTag())
                                .replace(QRegularExpression(QStringLiteral("[^a-z]+")), QStringLiteral("-"));
        QVERIFY(TestShots::save(&view, QStringLiteral("row-state"), QStringLiteral("last-") + tag));
    }
}

// What the user chose for one row never reaches another: a row in its
// place after the first is taken away (an edit and resend, a cleared
// transcript), a change card of the same file in a later row, a running
// row's next event, and a running row stopped.
void TestToolRows::touchedStateStaysWithItsRow_data()
{
    QTest::addColumn<QString>("then");
    // Each entry names what happens after the user has toggled the first row. The first three
    // bring a new row, which must not take over the choice; the others go on with the same row,
    // which must keep it.
    QTest::newRow("shell shut, resent: a new shell in its place") << QStringLiteral("resend");
    QTest::newRow("shell shut, cleared: a new shell in its place") << QStringLiteral("clear");
    QTest::newRow("card opened, the same file's card in the next row") << QStringLiteral("same path");
    QTest::newRow("running sub-agent shut, its shell writes") << QStringLiteral("nested shell");
    QTest::newRow("running shell shut, stopped") << QStringLiteral("stopped");
    QTest::newRow("running shell shut, ends failing") << QStringLiteral("fails");
}

void TestToolRows::touchedStateStaysWithItsRow()
{
    QFETCH(QString, then);
    AppSettings *settings = VorlexApp::instance()->settings();
    const auto restore = inEnglishAndLight(settings);
    ChatTranscriptView view;
    view.setMotionEnabled(false);
    view.resize(640, 520);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view, 10000));
    // The message carries a task id, which the resend case uses to cut the transcript back to this
    // point. It also makes the tool row item 1 and not item 0.
    view.appendUserMessage(QStringLiteral("go"), QStringLiteral("task-a"));
    const bool card = then == QLatin1String("same path");
    const bool running = then == QLatin1String("stopped") || then == QLatin1String("fails");
    QString kind = card ? QStringLiteral("change card") : QStringLiteral("shell");
    if (then == QLatin1String("nested shell"))
        kind = QStringLiteral("sub-agent");
    if (running)
        kind = QStringLiteral("running shell");
    int index = -1;
    // Built here because addOpenableRow() finishes its sub-agent, while this case needs one that
    // is still running and has written to its shell.
    if (kind == QLatin1String("sub-agent")) {
        const QJsonObject call = obj({{"tool_call_id", "t1"},
                                      {"arguments", obj({{"description", "look around"}, {"subagent_type", "explore"}})}});
        view.appendToolCard(QStringLiteral("Task"), call, false);
        view.bindTaskChild(QStringLiteral("t1"), QStringLiteral("c1"), QString());
        view.appendTaskNestedShellOutput(QStringLiteral("c1"), QStringLiteral("first\n"));
        index = view.itemCount() - 1;
    } else {
        index = addOpenableRow(view, kind, m_grep, m_replace, m_read);
    }
    const auto row = [&](int at) { return view.itemAt(at).content; };
    QTRY_VERIFY_WITH_TIMEOUT(row(index) && openToggleOf(row(index), kind), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(openStateOf(row(index), kind), card ? QStringLiteral("shut") : QStringLiteral("open"), 10000);
    QTest::mouseClick(openToggleOf(row(index), kind), Qt::LeftButton);
    // The state after the one click: a card starts shut and is opened, the other kinds start open
    // and are shut.
    const QString left = card ? QStringLiteral("open") : QStringLiteral("shut");
    QCOMPARE(openStateOf(row(index), kind), left);

    int fresh = -1;
    QString freshKind = kind;
    if (then == QLatin1String("resend") || then == QLatin1String("clear")) {
        if (then == QLatin1String("resend")) {
            QVERIFY(view.truncateAfterUserTask(QStringLiteral("task-a")));
        } else {
            view.clear();
            view.appendUserMessage(QStringLiteral("go"), QStringLiteral("task-b"));
        }
        // Only the items before the tool row are left, so the next row gets the same index. That
        // is what could make it inherit the old one's state.
        QCOMPARE(view.itemCount(), index);
        fresh = addOpenableRow(view, kind, m_grep, m_replace, m_read);
        QCOMPARE(fresh, index);
    } else if (card) {
        // The same edit under another id, so it counts as a new call on the same file. The two
        // cards can be told apart by their rows but not by their path.
        QJsonObject again = m_replace;
        again.insert(QStringLiteral("tool_call_id"), QStringLiteral("again"));
        view.appendSystem(QStringLiteral("between"));
        view.appendToolCard(QStringLiteral("fs.replace_text"), again, true);
        fresh = view.itemCount() - 1;
    } else if (then == QLatin1String("nested shell")) {
        for (int i = 0; i < 5; ++i)
            view.appendTaskNestedShellOutput(QStringLiteral("c1"), QStringLiteral("more %1\n").arg(i));
        view.appendTaskNestedProgress(QStringLiteral("c1"), QStringLiteral("Read src/main.cpp"), true);
        // Sub-agent rows are refilled a little later and not on each event. Waiting for the flag
        // to clear makes sure that the refill has happened before the state is read.
        QTRY_VERIFY_WITH_TIMEOUT(!view.itemAt(index).taskRefillPending, 10000);
    } else if (then == QLatin1String("stopped")) {
        QCOMPARE(view.stopRunningTools().size(), 1);
    } else {
        // The result keeps the id and the command and adds a failure. A failing call might want to
        // show its error, but the row that the user shut has to stay shut.
        QJsonObject failed = planned(QStringLiteral("s1"), obj({{"command", "echo hi"}}));
        failed.insert(QStringLiteral("ok"), false);
        failed.insert(QStringLiteral("error_message"), QStringLiteral("exit 2"));
        view.appendToolCard(QStringLiteral("Shell"), failed, true);
    }
    QCoreApplication::processEvents();
    // A new row exists only in the first three cases, and the test ends here for them.
    if (fresh >= 0) {
        // The new row is untouched: it opens as its contents say, through a rebuild too.
        const QString untouched = card ? QStringLiteral("shut") : QStringLiteral("open");
        QTRY_VERIFY_WITH_TIMEOUT(row(fresh) && openToggleOf(row(fresh), freshKind), 10000);
        QCOMPARE(openStateOf(row(fresh), freshKind), untouched);
        settings->setThemeMode(AppSettings::ThemeMode::Dark);
        QCOMPARE(openStateOf(row(fresh), freshKind), untouched);
        // The first card was opened by the user and stays open, while the second one, for the same
        // file, is shut.
        if (card)
            QCOMPARE(openStateOf(row(index), kind), left);
        return;
    }
    QCOMPARE(openStateOf(row(index), kind), left);
    // The state must also survive the switch to another language, after the event that has just
    // been handled.
    settings->setLanguage(QStringLiteral("fa_IR"));
    QTRY_COMPARE_WITH_TIMEOUT(view.accessibleName(), QCoreApplication::translate("ChatTranscriptView", "Conversation"),
                              10000);
    QTRY_VERIFY_WITH_TIMEOUT(row(index) && openToggleOf(row(index), kind), 10000);
    QCOMPARE(openStateOf(row(index), kind), left);
}

void TestToolRows::shots_data()
{
    QTest::addColumn<AppSettings::ThemeMode>("mode");
    QTest::addColumn<QString>("language");
    // Two themes in two languages. The Persian ones show the rows laid out from right to left.
    QTest::newRow("light") << AppSettings::ThemeMode::Light << QStringLiteral("en");
    QTest::newRow("dark") << AppSettings::ThemeMode::Dark << QStringLiteral("en");
    QTest::newRow("persian-light") << AppSettings::ThemeMode::Light << QStringLiteral("fa_IR");
    QTest::newRow("persian-dark") << AppSettings::ThemeMode::Dark << QStringLiteral("fa_IR");
}

void TestToolRows::shots()
{
    QFETCH(AppSettings::ThemeMode, mode);
    QFETCH(QString, language);
    VorlexApp::instance()->settings()->setThemeMode(mode);
    VorlexApp::instance()->settings()->setLanguage(language);
    // The guard puts back the language alone. The theme stays as the data row set it, and this
    // slot is the last one declared.
    auto english = qScopeGuard([] { VorlexApp::instance()->settings()->setLanguage(QStringLiteral("en")); });
    ChatTranscriptView view;
    view.setMotionEnabled(false);
    view.resize(720, 1100);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view, 10000));
    view.appendToolCard(QStringLiteral("Shell"), planned(QStringLiteral("s1"), obj({{"command", "ls --color=always"}})),
                        false);
    // Three pieces are enough for a picture of a running shell with colours; the call gets no
    // result.
    for (const QString &chunk : m_ptyChunks.mid(0, 3))
        view.appendShellOutput(chunk);
    // A system line between the calls, so that each group below begins a row of its own.
    view.appendSystem(QStringLiteral("·"));
    view.appendToolCard(QStringLiteral("fs.read"), m_read, true);
    view.appendToolCard(QStringLiteral("fs.read_range"), m_range, true);
    view.appendSystem(QStringLiteral("·"));
    view.appendToolCard(QStringLiteral("search.grep"), m_grep, true);
    view.appendToolCard(QStringLiteral("fs.replace_text"), m_replace, true);
    // A file name in Persian letters with a Latin ending, which puts both directions into one
    // name.
    const QString persian = QString::fromUtf8("\u06cc\u0627\u062f\u062f\u0627\u0634\u062a.md");
    // Written by hand, not by a tool, so there is no pending write behind it. The card shows a new
    // file that waits for the user.
    view.appendToolCard(QStringLiteral("fs.write"),
                        obj({{"tool_call_id", "w9"}, {"ok", true},
                             {"arguments", obj({{"path", "docs/" + persian}, {"content", "سلام\nدنیا\n"}})},
                             {"data", obj({{"staged", true}, {"created", true}})}}),
                        true);
    view.appendToolCard(QStringLiteral("fs.read"), m_failedRead, true);
    QApplication::processEvents();
    QVERIFY(TestShots::save(&view, QStringLiteral("tool-rows"),
                            QStringLiteral("rows-%1").arg(QString::fromUtf8(QTest::currentDataTag()))));
}

// A shell row narrowed while the view is hidden is sized at that width with
// its terminal out of sight: a later refit at the width must fit the
// terminal, not pass the row by as fitted. Compared with the row made at the
// narrow width at once.
void TestToolRows::shellTerminalFitsAfterHiddenNarrowing_data()
{
    QTest::addColumn<QString>("then");
    // The end of an answer refits the column.
    QTest::newRow("a stream's end") << QStringLiteral("stream");
    // A scroll bar's coming and going leaves the column's width.
    QTest::newRow("a resize keeping the column's width") << QStringLiteral("height");
}

void TestToolRows::shellTerminalFitsAfterHiddenNarrowing()
{
    QFETCH(QString, then);
    QString out;
    // The same three lines as in fitShellRows(): 150 characters without a space, so the height
    // depends on the width.
    for (int i = 0; i < 3; ++i)
        out += QStringLiteral("line%1 ").arg(i) + QString(150, QLatin1Char('x')) + QLatin1Char('\n');
    // Used for the view under test and for the reference, so that both rows go through the same
    // three events.
    const auto make = [&](ChatTranscriptView &view) {
        view.appendToolCard(QStringLiteral("Shell"), planned(QStringLiteral("s1"), obj({{"command", "make"}})), false);
        view.appendShellOutput(out);
        view.appendToolCard(QStringLiteral("Shell"), planned(QStringLiteral("s1"), obj({{"command", "make"}})), true);
    };
    // -1 stands for a terminal that is missing or not visible, so a wait for a height above 0 is
    // also a wait for the terminal to appear.
    const auto terminalHeight = [](const ChatTranscriptView &view) {
        auto *terminal = part<ChatToolTerminal>(view.itemAt(0).content, "chatToolTerminal");
        return terminal && terminal->isVisible() ? terminal->height() : -1;
    };
    ChatTranscriptView view;
    view.setColumnMaxWidth(0);
    view.setMotionEnabled(false);
    view.resize(900, 600);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view, 10000));
    make(view);
    QTRY_VERIFY(terminalHeight(view) > 0);
    view.hide();
    // The width changes while the view is hidden, so the row is sized without its terminal being
    // visible.
    view.resize(420, 600);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view, 10000));
    // Remembered after the narrowing. The later comparison makes sure that what follows leaves the
    // column's width alone, since a new width would cause a full refit and hide what is tested.
    const int column = view.columnWidth();
    if (then == QLatin1String("stream")) {
        view.beginAssistantStream(QStringLiteral("Agent"));
        view.appendAssistantDelta(QStringLiteral("Done.\n"));
        view.finalizeAssistantStream(QStringLiteral("Done.\n"));
        QTRY_VERIFY(!view.itemAt(view.itemCount() - 1).streaming);
    } else {
        // Only the height changes, from 600 to 590.
        view.resize(420, 590);
    }
    // Made at the narrow size from the start, so its terminal has had no other width. Its height
    // is the one to reach.
    ChatTranscriptView reference;
    reference.setColumnMaxWidth(0);
    reference.setMotionEnabled(false);
    reference.resize(view.size());
    reference.show();
    QVERIFY(QTest::qWaitForWindowExposed(&reference, 10000));
    make(reference);
    QTRY_VERIFY(terminalHeight(reference) > 0);
    QCOMPARE(view.columnWidth(), column);
    QCOMPARE(reference.columnWidth(), column);
    QTRY_COMPARE(terminalHeight(view), terminalHeight(reference));
}

// After each change of what a shell row's widgets need, its terminal is
// the one the same row made fresh in the new state has: the height its
// wrapped text takes, with nothing cut under a scroll bar.
void TestToolRows::shellRowMatchesAFreshOneAfter_data()
{
    QTest::addColumn<QString>("change");
    QTest::newRow("a larger font") << QStringLiteral("font");
    QTest::newRow("a smaller font") << QStringLiteral("font small");
    // The theme's sheet gives the terminal a font of its own; without it the
    // terminal takes the transcript's.
    QTest::newRow("a larger font, no style sheet") << QStringLiteral("font bare");
    QTest::newRow("narrowed while hidden, shown") << QStringLiteral("hidden");
    QTest::newRow("a larger font while hidden, shown") << QStringLiteral("hidden font");
    QTest::newRow("the other theme") << QStringLiteral("theme");
    QTest::newRow("a right to left language") << QStringLiteral("language");
    QTest::newRow("code wrap turned off") << QStringLiteral("wrap");
    QTest::newRow("narrowed scrolled away, built again") << QStringLiteral("scrolled");
    QTest::newRow("a larger font scrolled away, built again") << QStringLiteral("scrolled font");
}

void TestToolRows::shellRowMatchesAFreshOneAfter()
{
    QFETCH(QString, change);
    AppSettings *settings = VorlexApp::instance()->settings();
    settings->setThemeMode(AppSettings::ThemeMode::Light);
    // Both guards are declared before the views and so run after the views are gone. The reset
    // thus touches no view of this test.
    auto restore = qScopeGuard([settings] {
        settings->setLanguage(QStringLiteral("en"));
        settings->setThemeMode(AppSettings::ThemeMode::Light);
    });
    // The font the chat page gives the transcript for its largest text size.
    QFont font = QApplication::font();
    // 17.6 points for the large font and 8.8 for the small one, both from a base of 11.
    font.setPointSizeF(change.contains(QLatin1String("small")) ? 11 * 0.8 : 11 * 1.6);
    const bool changesFont = change.contains(QLatin1String("font"));
    const QString sheet = qApp->styleSheet();
    // The sheet is taken away before the first view is made, so that both views are built without
    // it.
    if (change.contains(QLatin1String("bare")))
        qApp->setStyleSheet(QString());
    // The sheet is set again only if it is not the current one, which spares the other cases a
    // restyling of the whole application.
    auto sheetBack = qScopeGuard([sheet] {
        if (qApp->styleSheet() != sheet)
            qApp->setStyleSheet(sheet);
    });
    // Only the two plain cases change the width. "hidden font" and "scrolled font" start at 520
    // and keep it, so there the font is the one thing that changes.
    const bool narrows = change == QLatin1String("hidden") || change == QLatin1String("scrolled");
    const bool away = change.startsWith(QLatin1String("scrolled"));
    // 80 lines below the shell row carry it out of the window, so that its widgets are dropped.
    const int spacers = away ? 80 : 0;

    ChatTranscriptView view;
    view.setColumnMaxWidth(0);
    view.setMotionEnabled(false);
    view.resize(narrows ? 900 : 520, 600);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view, 10000));
    fitShellRows(view, spacers);
    if (away) {
        QTRY_VERIFY_WITH_TIMEOUT(fitTerminalOf(view).first > 0, 10000);
        QScrollBar *bar = view.verticalScrollBar();
        // At the end of the transcript the first row is farthest from view. The wait for its
        // content to go has to come before the change, or the change would still meet built
        // widgets.
        QTRY_VERIFY_WITH_TIMEOUT(bar->maximum() > 0 && bar->value() == bar->maximum(), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!view.itemAt(0).content, 10000);
        if (changesFont)
            view.setFont(font);
        else
            view.resize(520, 600);
        QCoreApplication::processEvents();
        // Scrolling back to the top makes the view build the row again, now with the new width or
        // font.
        bar->setValue(0);
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(fitTerminalOf(view).first > 0, 10000);
        if (change.startsWith(QLatin1String("hidden"))) {
            view.hide();
            if (changesFont)
                view.setFont(font);
            else
                view.resize(520, 600);
            // Lets the change be handled while the view is still hidden, which is the order this
            // case is about.
            QCoreApplication::processEvents();
            view.show();
            QVERIFY(QTest::qWaitForWindowExposed(&view, 10000));
        } else if (changesFont) {
            view.setFont(font);
        } else if (change == QLatin1String("theme")) {
            settings->setThemeMode(AppSettings::ThemeMode::Dark);
        } else if (change == QLatin1String("language")) {
            settings->setLanguage(QStringLiteral("fa_IR"));
        } else if (change == QLatin1String("wrap")) {
            view.setCodeWordWrap(false);
        }
    }

    ChatTranscriptView fresh;
    fresh.setColumnMaxWidth(0);
    fresh.setMotionEnabled(false);
    // The second view gets the new state before it gets any row. Theme and language are not set on
    // it, because the whole application has them already.
    if (changesFont)
        fresh.setFont(font);
    if (change == QLatin1String("wrap"))
        fresh.setCodeWordWrap(false);
    // Takes the size from the changed view, so a difference between the two can come only from how
    // the row was fitted.
    fresh.resize(view.size());
    fresh.show();
    QVERIFY(QTest::qWaitForWindowExposed(&fresh, 10000));
    fitShellRows(fresh, spacers);
    if (away) {
        QScrollBar *bar = fresh.verticalScrollBar();
        QTRY_VERIFY_WITH_TIMEOUT(bar->maximum() > 0 && bar->value() == bar->maximum(), 10000);
        bar->setValue(0);
    }
    QTRY_VERIFY_WITH_TIMEOUT(fitTerminalOf(fresh).first > 0, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(fitTerminalOf(view).first > 0, 10000);
    // With different column widths the heights could not be compared, so this is settled first.
    QCOMPARE(view.columnWidth(), fresh.columnWidth());
    // Settled: the fresh row's height is what the changed one must reach.
    QTRY_COMPARE_WITH_TIMEOUT(fitTerminalOf(view), fitTerminalOf(fresh), 10000);
    // The terminal may be right while the row around it still has its old height, so the row is
    // compared as well.
    QTRY_COMPARE_WITH_TIMEOUT(view.itemAt(0).content->height(), fresh.itemAt(0).content->height(), 10000);
    if (change == QLatin1String("hidden"))
        QVERIFY(TestShots::save(&view, QStringLiteral("tool-rows"), QStringLiteral("shell-row-narrowed-while-hidden")));
}

// Showing the view again with nothing changed refits no row of a long
// transcript; a change while hidden refits only the rows that are built.
void TestToolRows::showThatChangedNothingRefitsNothing()
{
    ChatTranscriptView view;
    view.setColumnMaxWidth(0);
    view.setMotionEnabled(false);
    view.resize(640, 600);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view, 10000));
    // Adds at least 2000 items, far more than the view keeps built, so that work on the whole
    // history would stand out in the count.
    for (int i = 0; i < 40; ++i)
        fitShellRows(view, 50);
    const int rows = view.itemCount();
    // The first row may have been dropped already, in which case it has no terminal to wait for.
    QTRY_VERIFY_WITH_TIMEOUT(fitTerminalOf(view).first > 0 || !view.itemAt(0).content, 10000);
    QScrollBar *bar = view.verticalScrollBar();
    QTRY_VERIFY_WITH_TIMEOUT(bar->value() == bar->maximum(), 10000);
    QCoreApplication::processEvents();
    // Counts the items that have widgets at the moment; the others are kept without any.
    const auto built = [&view] {
        int n = 0;
        for (int i = 0; i < view.itemCount(); ++i)
            n += view.itemAt(i).content ? 1 : 0;
        return n;
    };
    // Two rounds, so that a refit put off by the first showing would be caught in the second.
    for (int round = 0; round < 2; ++round) {
        const qint64 before = view.refitPieces();
        view.hide();
        QCoreApplication::processEvents();
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view, 10000));
        QCoreApplication::processEvents();
        // The counter only has to stay the same, whatever it was before.
        QCOMPARE(view.refitPieces(), before);
    }
    // Narrowed while hidden: what is built is refit once, not the history.
    const qint64 before = view.refitPieces();
    view.hide();
    view.resize(520, 600);
    QCoreApplication::processEvents();
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view, 10000));
    QCoreApplication::processEvents();
    // The difference is the work caused by this one change. It must be above 0, since the width
    // did change.
    const qint64 refit = view.refitPieces() - before;
    QVERIFY(refit > 0);
    // Up to 20 pieces for each built row are allowed. The bound grows with what is built and not
    // with the length of the transcript, which is the point of the test.
    QVERIFY2(refit <= 20 * built(),
             qPrintable(QStringLiteral("%1 pieces for %2 built rows of %3").arg(refit).arg(built()).arg(rows)));
}

// The class with Q_OBJECT is declared in a source file and not in a header, so the output of moc
// has to be included at the end, after the class.
VORLEX_TEST_MAIN_WITH(VorlexApp, TestToolRows)
#include "tst_toolrows.moc"
