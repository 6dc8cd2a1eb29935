/*
 * Drives ChatTranscriptView through appending, scrolling, interrupting, removing and fading rows,
 * then compares its widgets, heights, scroll values and pixels with what is expected. Most tests
 * put in enough tall rows that far ones are dropped and rebuilt, let the view come to rest with
 * settle() or a timed wait on m_windowSyncTimer, act, and wait again. Pixel tests hold a row
 * against the same row built in one go, or against Qt's own opacity effect. All tests share one
 * QApplication, so those that change its style sheet, palette or layout direction put them back
 * through scope guards.
 */
#include "tests/support/testenv.h"
#include "tests/support/testshots.h"

#include "core/settings/appsettings.h"
#include "ui/theme/thememanager.h"
#include "ui/transcript/chattranscriptview.h"
#include "ui/transcript/chatcolumnlayout.h"

#include <QApplication>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QPlainTextEdit>
#include <QJsonArray>
#include <QJsonObject>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QRegularExpression>
#include <QElapsedTimer>
#include <QMenu>
#include <QScrollBar>
#include <QPointer>
#include <QSignalSpy>
#include <QStyle>
#include <QStyleFactory>
#include <QTextBrowser>
#include <QTimer>
#include <QToolButton>
#include <QUrlQuery>
#include <QVBoxLayout>
#include <QtTest/QtTest>

using Item = ChatTranscriptView::Item;

namespace {

// A system line of ten text lines: tall enough that a few hundred rows
// leave most of them far outside the viewport.
QString tallText(int i)
{
    QStringList lines;
    for (int l = 0; l < 10; ++l)
        lines << QStringLiteral("row %1 line %2").arg(i).arg(l);
    return lines.join(QLatin1Char('\n'));
}

// Counts the paint events a widget receives.
class PaintCounter final : public QObject {
public:
    // The watched widget is also the parent, so the counter goes away with it and the caller has
    // nothing to free or to unhook.
    explicit PaintCounter(QWidget *widget)
        : QObject(widget)
    {
        widget->installEventFilter(this);
    }
    // Public so that a test can set it back to zero once the paints of its own setup have been
    // delivered.
    int paints = 0;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            ++paints;
        // The base filter returns false, so the paint still reaches the widget. Returning true
        // would swallow it and change the very thing being measured.
        return QObject::eventFilter(watched, event);
    }
};

// Remembers every widget that received a paint event, and what it painted.
class PaintedWidgets final : public QObject {
public:
    // Weak pointers, because the view may drop a row and delete its widgets before the test reads
    // the list. Such entries turn null and the readers skip them.
    QList<QPointer<QWidget>> painted;
    // Runs parallel to painted: rects.at(k) is the area asked for in the paint that painted.at(k)
    // received. Both lists must grow together in eventFilter().
    QList<QRect> rects;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // Installed on the application, this filter sees events for objects of every type, so
        // isWidgetType() is what makes the static_cast below it valid.
        if (event->type() == QEvent::Paint && watched->isWidgetType()) {
            painted.append(static_cast<QWidget *>(watched));
            rects.append(static_cast<QPaintEvent *>(event)->rect());
        }
        return QObject::eventFilter(watched, event);
    }
};

} // namespace

// QtTest runs each private slot as a test, except that a slot ending in _data only supplies the
// rows for the slot of the same name. The helpers stay outside the slots section, or QtTest would
// take them for tests too.
class TestTranscriptView final : public QObject {
    Q_OBJECT
private slots:
    void widgetTree();
    void holderSpacing_data();
    void holderSpacing();
    void fewRowsStayBuilt_data();
    void fewRowsStayBuilt();
    void windowAtTwentyFour();
    void selectedAnswerStaysBuiltFarAway_data();
    void selectedAnswerStaysBuiltFarAway();
    void twoThousandRows();
    void scrollThroughAndBack();
    void answerBuiltPieceByPiece();
    void rowBuiltOutOfSight_data();
    void rowBuiltOutOfSight();
    void rowInterruptedOutOfSight_data();
    void rowInterruptedOutOfSight();
    void rowIsPaintedBeforeItScrollsIn();
    void tallRowIsPaintedOutOfSightInPart_data();
    void tallRowIsPaintedOutOfSightInPart();
    void warmedRowLooksAsBuiltInOneGo_data();
    void warmedRowLooksAsBuiltInOneGo();
    void scrollBarRepaintsOnlyWhenItChanges();
    void scrollBarKeepsNoStaleDrawing_data();
    void scrollBarKeepsNoStaleDrawing();
    void appendPastWindow_data();
    void appendPastWindow();
    void busyRowsAreKept();
    void widthChangeForgetsHeights();
    void removalMovesRememberedIndices();
    void editingIndexFollowsRemovalAndClear();
    void clearKeepsSettings();
    void columnGeometry_data();
    void columnGeometry();
    void columnWidthFor_data();
    void columnWidthFor();
    void tailSpacer_data();
    void tailSpacer();
    void followsTheBottom();
    void forcedScrollAnimates_data();
    void forcedScrollAnimates();
    void openPathClick();
    void fitBrowserHeights();
    void motionOffLeavesNoEffect();
    void fadeInEndsOpaque();
    void fadingRowPaintsWhatItShows_data();
    void fadingRowPaintsWhatItShows();
    void fadingRowLooksAsQtFadesIt_data();
    void fadingRowLooksAsQtFadesIt();
    void spinnerOpacityBounds_data();
    void spinnerOpacityBounds();
    void waitingShellCountsDown();
    void lastRunningRowStopsTheTimer();
    void waitingText_data();
    void waitingText();
    void shortPath_data();
    void shortPath();
    void rowsHonourTheColumn_data();
    void rowsHonourTheColumn();

private:
    std::unique_ptr<ChatTranscriptView> newView(int width = 640, int height = 480);
    static QPair<int, int> rowsInView(ChatTranscriptView *view, int top, int bottom);
    static bool settle(ChatTranscriptView *view);
};

std::unique_ptr<ChatTranscriptView> TestTranscriptView::newView(int width, int height)
{
    auto view = std::make_unique<ChatTranscriptView>();
    // Switched off before the view is shown, so appended rows get no fade and forced scrolls jump
    // at once. Tests about motion switch it back on after their setup.
    view->setMotionEnabled(false);
    view->resize(width, height);
    view->show();
    // Callers read viewport sizes and scroll ranges straight away, so the window has to be on
    // screen first. If it does not appear in time the result is null, and each caller checks that
    // with QVERIFY(view) before using it.
    if (!QTest::qWaitForWindowExposed(view.get()))
        return nullptr;
    return view;
}

void TestTranscriptView::widgetTree()
{
    ChatTranscriptView view;
    QCOMPARE(view.objectName(), QStringLiteral("chatTranscript"));
    QVERIFY(view.widgetResizable());
    QCOMPARE(view.horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    QCOMPARE(view.widget()->objectName(), QStringLiteral("chatTranscriptInner"));
    auto *column = view.findChild<QWidget *>(QStringLiteral("chatTranscriptColumn"));
    QVERIFY(column);
    // These are the side margins of a view that was not shown or resized. Once the view is laid
    // out they depend on its width, as the columnGeometry test shows with 8, 12 and 16 px.
    QCOMPARE(column->layout()->contentsMargins(), QMargins(11, 4, 11, 12));
    auto *spacer = column->findChild<QWidget *>(QStringLiteral("chatTailSpacer"));
    QVERIFY(spacer);
    QCOMPARE(spacer->height(), 0);
    auto *jump = view.findChild<QToolButton *>(QStringLiteral("chatJumpBottom"));
    QVERIFY(jump);
    QCOMPARE(jump->parentWidget(), &view);
    QCOMPARE(jump->size(), QSize(32, 32));
    QCOMPARE(jump->toolTip(), QStringLiteral("Scroll to bottom"));
    QVERIFY(jump->isHidden());
    QVERIFY(view.property("spinnerOpacity").isValid());
    QCOMPARE(view.spinnerOpacity(), 1.0);
    QCOMPARE(view.streamIndex(), -1);
    QCOMPARE(view.editingIndex(), -1);
    QVERIFY(view.sticksToBottom());
    QVERIFY(view.codeWordWrap());
    QVERIFY(view.checkpointsEnabled());
}

void TestTranscriptView::holderSpacing_data()
{
    // The expected margins belong to the last kind in the list; the kinds before it are there
    // because the spacing depends on the row above. A tool row gets 8 px on top as the first row,
    // 6 after an answer and 0 after another tool, so consecutive tools stand without a gap.
    QTest::addColumn<QList<int>>("kinds");
    QTest::addColumn<QMargins>("last");
    using K = ChatTranscriptView::Kind;
    QTest::newRow("first user") << QList<int>{K::User} << QMargins(0, 4, 0, 0);
    QTest::newRow("later user") << QList<int>{K::System, K::User} << QMargins(0, 16, 0, 0);
    QTest::newRow("answer after user") << QList<int>{K::User, K::Assistant} << QMargins(0, 10, 0, 2);
    QTest::newRow("first answer") << QList<int>{K::Assistant} << QMargins(0, 8, 0, 2);
    QTest::newRow("tool after tool") << QList<int>{K::Tool, K::Tool} << QMargins(0, 0, 0, 0);
    QTest::newRow("tool after answer") << QList<int>{K::Assistant, K::Tool} << QMargins(0, 6, 0, 0);
    QTest::newRow("first tool") << QList<int>{K::Tool} << QMargins(0, 8, 0, 0);
    QTest::newRow("summary") << QList<int>{K::Summary} << QMargins(0, 12, 0, 4);
    QTest::newRow("status") << QList<int>{K::Status} << QMargins(0, 8, 0, 4);
    QTest::newRow("thinking") << QList<int>{K::Thinking} << QMargins(0, 6, 0, 2);
    QTest::newRow("error") << QList<int>{K::Error} << QMargins(0, 10, 0, 6);
}

void TestTranscriptView::holderSpacing()
{
    QFETCH(QList<int>, kinds);
    QFETCH(QMargins, last);
    // This view is not shown. Rows are built by the explicit realize() calls below, so the result
    // does not hang on a viewport size or a timer.
    ChatTranscriptView view;
    for (int kind : kinds)
        view.appendHolderItem(ChatTranscriptView::Kind(kind));
    // A row not built yet is a place in the column, no widget.
    QVERIFY(!view.itemAt(view.itemCount() - 1).holder);
    QVERIFY(!view.itemAt(view.itemCount() - 1).content);
    // Built holders stand in the column in item order, before the tail spacer.
    for (int i = 0; i < view.itemCount(); ++i)
        view.realize(i);
    const Item &item = view.itemAt(view.itemCount() - 1);
    QCOMPARE(item.holder->objectName(), QStringLiteral("chatItemHolder"));
    QCOMPARE(item.holder->layout()->contentsMargins(), last);
    QVERIFY(item.realized);
    auto *column = view.findChild<QWidget *>(QStringLiteral("chatTranscriptColumn"));
    for (int i = 0; i < view.itemCount(); ++i)
        QCOMPARE(column->layout()->indexOf(view.itemAt(i).holder), i);
    // An index equal to the item count means the spacer stands right after the last row. Any stray
    // entry among the rows would shift it.
    QCOMPARE(column->layout()->indexOf(column->findChild<QWidget *>(QStringLiteral("chatTailSpacer"))), view.itemCount());
}

void TestTranscriptView::fewRowsStayBuilt_data()
{
    // The two counts sit on either side of the limit at which the view starts to drop far rows.
    // The windowed column says whether row 0 is expected to lose its widgets.
    QTest::addColumn<int>("rows");
    QTest::addColumn<bool>("windowed");
    QTest::newRow("23 rows stay built") << 23 << false;
    QTest::newRow("24 rows are windowed") << 24 << true;
}

void TestTranscriptView::fewRowsStayBuilt()
{
    QFETCH(int, rows);
    QFETCH(bool, windowed);
    auto view = newView(640, 300);
    QVERIFY(view);
    for (int i = 0; i < rows; ++i)
        view->appendSystem(tallText(i));
    // The range has to grow first. Comparing value with maximum too early could succeed while both
    // are still small, and row 0 would not yet be far from the viewport.
    QTRY_VERIFY_WITH_TIMEOUT(view->verticalScrollBar()->maximum() > 3000, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(view->verticalScrollBar()->value(), view->verticalScrollBar()->maximum(), 10000);
    // The window frees far rows over its next turns.
    view->syncVisibleWindow();
    QTRY_COMPARE_WITH_TIMEOUT(view->itemAt(0).realized, !windowed, 10000);
    // Both signs of a built row must agree: a dropped row has realized false and no content, a
    // kept one has both.
    QCOMPARE(view->itemAt(0).content != nullptr, !windowed);
    // A turn that frees far rows builds none: the newest row is built on the next.
    QTRY_VERIFY_WITH_TIMEOUT(view->itemAt(rows - 1).realized, 10000);
    // Asked again after the extra turns that built the newest row, since with 23 rows the first
    // one has to survive those turns as well.
    QCOMPARE(view->itemAt(0).realized, !windowed);
}

void TestTranscriptView::windowAtTwentyFour()
{
    auto view = newView(640, 300);
    QVERIFY(view);
    for (int i = 0; i < 24; ++i)
        view->appendSystem(tallText(i));
    QTRY_VERIFY_WITH_TIMEOUT(view->verticalScrollBar()->maximum() > 3000, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(view->itemAt(23).content && !view->m_windowSyncTimer->isActive(), 10000);
    QApplication::processEvents();
    // Built at once (the view had few rows then), perhaps dropped since:
    // its place holds the height it was built at.
    const int measured = view->m_columnLayout->heightAt(0, view->rowWidth());
    // Ten lines of text measure well over 100 px, while a row that was not measured yet holds
    // about 36. Passing here shows that row 0 really was built once, so the height compared below
    // is a true one.
    QVERIFY(measured > 100);
    // The position of the newest row while row 0's height is known. If dropping row 0 lost or
    // changed that height, every row below would shift and this value would no longer match.
    const int lastY = view->itemAt(23).holder->y();
    view->verticalScrollBar()->setValue(view->verticalScrollBar()->maximum());
    QTRY_VERIFY_WITH_TIMEOUT(!view->itemAt(0).realized, 10000);
    const Item &dropped = view->itemAt(0);
    QVERIFY(!dropped.content);
    QCOMPARE(dropped.cachedHeight, measured);
    // The holder goes with the content; its place in the column keeps the
    // height, so the rows after it do not move.
    QVERIFY(!dropped.holder);
    QVERIFY(view->m_columnLayout->isHeldPlace(0));
    QCOMPARE(view->m_columnLayout->heightAt(0, view->rowWidth()), measured);
    QTRY_COMPARE_WITH_TIMEOUT(view->itemAt(23).holder->y(), lastY, 10000);
    // The last ten rows stay built wherever the view is.
    for (int i = 14; i < 24; ++i)
        QVERIFY(view->itemAt(i).content);
    // Back at the top the row is built again from its item.
    view->verticalScrollBar()->setValue(0);
    QTRY_VERIFY_WITH_TIMEOUT(view->itemAt(0).content && view->itemAt(0).realized, 10000);
    // QWIDGETSIZE_MAX is Qt's value for no maximum. The rebuilt holder must not stay pinned to the
    // height its place was held at, or its content could not grow.
    QCOMPARE(view->itemAt(0).holder->maximumHeight(), QWIDGETSIZE_MAX);
    QVERIFY(view->itemAt(0).holder->isVisible());
    auto *label = qobject_cast<QLabel *>(view->itemAt(0).content);
    QVERIFY(label);
    QCOMPARE(label->text(), tallText(0));
    // Far rows are freed in the turns between builds.
    QTRY_VERIFY_WITH_TIMEOUT(!view->itemAt(13).realized, 10000);
    QVERIFY(TestShots::save(view.get(), QStringLiteral("transcript"), QStringLiteral("scrolled-up")));
}

void TestTranscriptView::selectedAnswerStaysBuiltFarAway_data()
{
    // Prose and code sit in different widget classes, a QTextBrowser and a QPlainTextEdit, and a
    // selection in either has to keep the row.
    QTest::addColumn<bool>("inCode");
    QTest::newRow("prose") << false;
    QTest::newRow("code body") << true;
}

// A finished answer holding the newest selection, the focus gone elsewhere,
// stays built while the view is far below it: built again, it came back
// with nothing selected.
void TestTranscriptView::selectedAnswerStaysBuiltFarAway()
{
    QFETCH(bool, inCode);
    auto view = newView(640, 300);
    QVERIFY(view);
    view->beginAssistantStream(QStringLiteral("Agent"));
    // One answer supplies both the prose and the code body. It is finalized so that an open stream
    // cannot be the reason it stays built; busyRowsAreKept covers that case.
    view->finalizeAssistantStream(QStringLiteral("First answer, with words to select.\n\n```cpp\nint lockAll();\n```\n"));
    for (int i = 0; i < 30; ++i)
        view->appendSystem(tallText(i));
    QTRY_VERIFY_WITH_TIMEOUT(view->verticalScrollBar()->maximum() > 3000, 10000);
    int answer = -1;
    for (int i = 0; i < view->itemCount() && answer < 0; ++i) {
        if (view->itemAt(i).kind == ChatTranscriptView::Assistant)
            answer = i;
    }
    QVERIFY(answer >= 0);
    view->verticalScrollBar()->setValue(0);
    QTRY_VERIFY_WITH_TIMEOUT(view->itemAt(answer).content && view->itemAt(answer).realized, 10000);
    // The widget found below is held by pointer until the end of the test, so it is looked up only
    // after the building has come to rest.
    QTRY_VERIFY_WITH_TIMEOUT(!view->m_windowSyncTimer->isActive(), 10000);
    QWidget *piece = inCode ? static_cast<QWidget *>(view->itemAt(answer).content->findChild<QPlainTextEdit *>(QStringLiteral("chatCodeBody")))
                            : static_cast<QWidget *>(view->itemAt(answer).content->findChild<QTextBrowser *>(QStringLiteral("chatAssistantBody")));
    QVERIFY(piece);
    // QAbstractScrollArea is the base both editors share. Mouse events have to go to its viewport,
    // because that is the widget that handles them and the one cursorRect() measures in.
    auto *edit = qobject_cast<QAbstractScrollArea *>(piece);
    // The shared base has no textCursor(), so the class is tried first. The cursor is read anew on
    // each call, because textCursor() returns a copy that would not follow later changes.
    const auto cursorOf = [piece] {
        if (auto *code = qobject_cast<QPlainTextEdit *>(piece))
            return code->textCursor();
        return qobject_cast<QTextBrowser *>(piece)->textCursor();
    };
    // A separate cursor on the document finds the pixel position of a character. It leaves the
    // widget's own cursor, and so the selection under test, untouched.
    const auto pointAt = [piece](int position) {
        if (auto *code = qobject_cast<QPlainTextEdit *>(piece)) {
            QTextCursor at(code->document());
            at.setPosition(position);
            return code->cursorRect(at).center();
        }
        auto *prose = qobject_cast<QTextBrowser *>(piece);
        QTextCursor at(prose->document());
        at.setPosition(position);
        return prose->cursorRect(at).center();
    };
    const QString wanted = inCode ? QStringLiteral("lockAll") : QStringLiteral("words to");
    const QString text = inCode ? qobject_cast<QPlainTextEdit *>(piece)->toPlainText() : qobject_cast<QTextBrowser *>(piece)->toPlainText();
    // The offset in the plain text serves as the cursor position. "words to" starts at 19 in the
    // prose and "lockAll" at 4 in the code, so the drag runs from 19 to 27 or from 4 to 11.
    const int from = int(text.indexOf(wanted));
    QVERIFY(from >= 0);
    QTest::mousePress(edit->viewport(), Qt::LeftButton, {}, pointAt(from));
    // The drag is given in two moves, first to one character short of the end and then to the end:
    // for the prose that is 26, then 27. The release repeats the last point.
    QTest::mouseMove(edit->viewport(), pointAt(from + int(wanted.size()) - 1));
    QTest::mouseMove(edit->viewport(), pointAt(from + int(wanted.size())));
    QTest::mouseRelease(edit->viewport(), Qt::LeftButton, {}, pointAt(from + int(wanted.size())));
    QTRY_COMPARE_WITH_TIMEOUT(cursorOf().selectedText(), wanted, 10000);
    // Left in place, the focus might be what keeps the row built. Clearing it leaves the selection
    // as the thing being tested.
    if (QWidget *focus = QApplication::focusWidget())
        focus->clearFocus();
    // Far below: the window frees the rows around the answer.
    view->verticalScrollBar()->setValue(view->verticalScrollBar()->maximum());
    QTRY_VERIFY_WITH_TIMEOUT(!view->itemAt(answer + 1).realized, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(!view->m_windowSyncTimer->isActive(), 10000);
    QVERIFY(view->itemAt(answer).content && view->itemAt(answer).realized);
    // The very widget that was selected in is still inside the row's content, so the row was kept
    // rather than dropped and made a second time.
    QVERIFY(view->itemAt(answer).content->isAncestorOf(piece));
    view->verticalScrollBar()->setValue(0);
    QTRY_VERIFY_WITH_TIMEOUT(!view->m_windowSyncTimer->isActive(), 10000);
    QCOMPARE(cursorOf().selectedText(), wanted);
}

void TestTranscriptView::twoThousandRows()
{
    auto view = newView(640, 400);
    QVERIFY(view);
    for (int i = 0; i < 2000; ++i)
        view->appendSystem(i % 100 == 0 ? tallText(i) : QStringLiteral("line %1").arg(i));
    QTRY_VERIFY_WITH_TIMEOUT(!view->itemAt(0).realized && view->itemAt(1999).content, 10000);
    // Counted over all items, not just those near the viewport, so widgets left behind anywhere in
    // the history show up in the total.
    int built = 0;
    for (int i = 0; i < view->itemCount(); ++i)
        built += view->itemAt(i).content ? 1 : 0;
    // Rows within 700 px of the viewport plus the last ten: far fewer than all.
    QVERIFY2(built > 10 && built < 200, qPrintable(QString::number(built)));
    QVERIFY(view->itemAt(1999).content);
    // A row built and then dropped remembers its height; one never built
    // waits at the 36 px estimate. Far rows go in the turns between builds.
    QTRY_VERIFY_WITH_TIMEOUT(!view->itemAt(10).content, 10000);
    QVERIFY(view->itemAt(10).cachedHeight >= 20);
    QCOMPARE(view->m_columnLayout->heightAt(10, view->rowWidth()), view->itemAt(10).cachedHeight);
    QVERIFY(view->m_columnLayout->heightAt(1000, view->rowWidth()) >= 20);
    // Rows not built have no widget at all: thousands of them cost places only.
    QVERIFY(!view->itemAt(10).holder && !view->itemAt(1000).holder);
    // The jump button sits centred 12 px above the viewport's bottom once the
    // view leaves the bottom.
    auto *jump = view->findChild<QToolButton *>(QStringLiteral("chatJumpBottom"));
    QVERIFY(jump->isHidden());
    view->verticalScrollBar()->setValue(view->verticalScrollBar()->maximum() / 2);
    // Nothing runs the event loop between setValue() and these checks, so leaving the bottom and
    // showing the jump button have to happen within the scroll itself.
    QVERIFY(!view->sticksToBottom());
    QVERIFY(jump->isVisible());
    const QRect port = view->viewport()->geometry();
    // The button is 32 px square. In a viewport of 640 by 400 at the origin it would stand at x =
    // (640 - 32) / 2 = 304 and y = 400 - 32 - 12 = 356.
    QCOMPARE(jump->x(), port.x() + (port.width() - 32) / 2);
    QCOMPARE(jump->y(), port.y() + port.height() - 32 - 12);
    QTRY_VERIFY_WITH_TIMEOUT(view->itemAt(1000).content || view->itemAt(990).content || view->itemAt(1010).content, 10000);
    // New rows do not move a view that left the bottom.
    const int value = view->verticalScrollBar()->value();
    view->appendSystem(QStringLiteral("late"));
    QCOMPARE(view->verticalScrollBar()->value(), value);
    QTest::mouseClick(jump, Qt::LeftButton);
    // Motion is off, so the click moves the view to the end at once and no waiting is needed
    // before the comparison.
    QCOMPARE(view->verticalScrollBar()->value(), view->verticalScrollBar()->maximum());
    QVERIFY(view->sticksToBottom());
    QVERIFY(jump->isHidden());
    view->clear();
    QCOMPARE(view->itemCount(), 0);
}

// Rows in the viewport: the index range whose places meet [top, bottom].
QPair<int, int> TestTranscriptView::rowsInView(ChatTranscriptView *view, int top, int bottom)
{
    const int width = view->rowWidth();
    // Positions are summed from the layout's heights instead of read from widgets, because rows
    // outside the window have none. Nothing is added between rows: with a top margin of 4 and rows
    // of 36 px, row 0 spans 4 to 40 and row 1 spans 40 to 76.
    int y = view->m_columnLayout->contentsMargins().top();
    int first = -1;
    int last = -1;
    for (int i = 0; i < view->itemCount(); ++i) {
        const int h = qMax(0, view->m_columnLayout->heightAt(i, width));
        // Both edges are inclusive, so a row that merely touches the range counts. A row spanning
        // 4 to 40 is still reported for a top of 40.
        if (y + h >= top && y <= bottom) {
            if (first < 0)
                first = i;
            last = i;
        }
        y += h;
    }
    // Stays {-1, -1} when there are no rows or none meets the range. Callers have to check for
    // that before they use the indices.
    return {first, last};
}

// Lets the window settle: every row in the viewport built, the turn's
// leftovers done.
bool TestTranscriptView::settle(ChatTranscriptView *view)
{
    QElapsedTimer deadline;
    deadline.start();
    while (deadline.elapsed() < 10000) {
        QCoreApplication::processEvents();
        // Called from a test with no event loop of its own around it, processEvents() can leave
        // deferred deletes pending. Sending them here makes the widgets of dropped rows really go
        // before the test looks.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // Read again on each pass, because building a row replaces its estimated height by a
        // measured one, which can change the scroll value and the set of rows in view.
        const int top = view->verticalScrollBar()->value();
        const QPair<int, int> shown = rowsInView(view, top, top + view->viewport()->height());
        // With no row in view this is false, so settle() on an empty transcript runs into its
        // deadline and reports failure rather than success.
        bool built = shown.first >= 0;
        for (int i = shown.first; built && i <= shown.second; ++i)
            built = view->itemAt(i).content;
        // Built rows alone are not enough: an active timer means the window still has rows to
        // build near the viewport, to drop or to paint in advance.
        if (built && !view->m_windowSyncTimer->isActive())
            return true;
    }
    return false;
}

// Rows the window builds below the viewport are painted once, out of sight,
// before a scroll shows them: that scroll's frame then repaints warm widgets
// only.
void TestTranscriptView::rowIsPaintedBeforeItScrollsIn()
{
    auto view = newView(640, 400);
    QVERIFY(view);
    const auto s = [](const char *text) { return QString::fromUtf8(text); };
    for (int i = 0; i < 60; ++i) {
        // Each pass adds a question and a tool card, 120 rows in all, far past the 24 at which
        // rows start to be dropped.
        view->appendUserMessage(QStringLiteral("Question %1 about the sum test").arg(i), QString());
        view->appendToolCard(s("Read"),
                             QJsonObject{{s("tool_call_id"), QStringLiteral("r%1").arg(i)}, {s("ok"), true},
                                         {s("arguments"), QJsonObject{{s("path"), s("src/sum.cpp")}}}},
                             true);
    }
    QScrollBar *bar = view->verticalScrollBar();
    QTRY_VERIFY_WITH_TIMEOUT(bar->maximum() > 2000 && bar->value() == bar->maximum(), 10000);
    QVERIFY(settle(view.get()));
    QVERIFY(!view->itemAt(0).content);
    // Remembers which rows have widgets already, the newest ones among them. They may have been
    // painted before the spy listens, so the loop below has to tell them from rows built after the
    // scroll.
    QList<bool> builtBefore;
    for (int i = 0; i < view->itemCount(); ++i)
        builtBefore << (view->itemAt(i).content != nullptr);

    PaintedWidgets spy;
    qApp->installEventFilter(&spy);
    // QVERIFY returns from the function when it fails, so the filter is removed by a guard.
    // Declared after the spy, the guard runs before the spy is destroyed.
    const auto uninstall = qScopeGuard([&] { qApp->removeEventFilter(&spy); });
    bar->setValue(0);
    QVERIFY(settle(view.get()));
    const QPair<int, int> shown = rowsInView(view.get(), 0, view->viewport()->height());
    QVERIFY(shown.second >= 0);
    int below = 0;
    for (int i = shown.second + 1; i < view->itemCount(); ++i) {
        const Item &item = view->itemAt(i);
        if (!item.realized || !item.content || builtBefore.at(i))
            continue;
        ++below;
        // isAncestorOf() is false for the widget itself, so a row counts as painted once some
        // widget inside its content was. User and tool rows both have such children.
        const bool painted = std::any_of(spy.painted.cbegin(), spy.painted.cend(), [&](const QPointer<QWidget> &w) {
            return w && item.content->isAncestorOf(w);
        });
        QVERIFY2(painted, qPrintable(QStringLiteral("row %1 below the viewport was never painted").arg(i)));
    }
    // Without this the test would also pass when the window built nothing below the viewport,
    // since the loop would then have checked no row at all.
    QVERIFY(below > 0);
}

// A row far taller than the viewport, just past it: its paint out of sight
// covers what a scroll would show first, not the whole row, which for a
// long answer would take one turn far past the budget and an image of its
// whole height.
void TestTranscriptView::tallRowIsPaintedOutOfSightInPart_data()
{
    QTest::addColumn<bool>("above");
    QTest::newRow("below the viewport") << false;
    QTest::newRow("above the viewport") << true;
}

void TestTranscriptView::tallRowIsPaintedOutOfSightInPart()
{
    QFETCH(bool, above);
    auto view = newView(640, 400);
    QVERIFY(view);
    for (int i = 0; i < 3; ++i)
        view->appendSystem(tallText(i));
    QStringList paragraphs;
    for (int i = 0; i < 400; ++i)
        paragraphs << QStringLiteral("Paragraph %1 of a long answer about the sum test and its fix.").arg(i);
    // Appended while the view has few rows, so the answer's height gets measured early. The 60
    // rows after it push it far away, and its widgets have to be gone before the spy starts, which
    // the check on content confirms.
    view->appendBubble(QStringLiteral("agent"), QString(), paragraphs.join(QStringLiteral("\n\n")));
    const int answer = view->itemCount() - 1;
    for (int i = 0; i < 60; ++i)
        view->appendSystem(tallText(i));
    QScrollBar *bar = view->verticalScrollBar();
    QVERIFY(settle(view.get()));
    QVERIFY(!view->itemAt(answer).content);

    PaintedWidgets spy;
    qApp->installEventFilter(&spy);
    const auto uninstall = qScopeGuard([&] { qApp->removeEventFilter(&spy); });
    if (above) {
        // Sums the places up to and including the answer, giving its bottom edge in the scrolled
        // content. Scrolling 200 px past that leaves the answer just above the viewport, near
        // enough for the window to build it.
        int bottom = view->m_columnLayout->contentsMargins().top();
        for (int i = 0; i <= answer; ++i)
            bottom += view->m_columnLayout->heightAt(i, view->rowWidth());
        bar->setValue(bottom + 200);
        QVERIFY(settle(view.get()));
        // Read back after settling, since rows measured in the meantime can move the scroll value
        // away from the one that was set.
        const int top = bar->value();
        QVERIFY(rowsInView(view.get(), top, top + view->viewport()->height()).first > answer);
    } else {
        bar->setValue(0);
        QVERIFY(settle(view.get()));
        QVERIFY(rowsInView(view.get(), 0, view->viewport()->height()).second < answer);
    }
    QTRY_VERIFY_WITH_TIMEOUT(view->itemAt(answer).realized && view->itemAt(answer).warmed, 10000);
    const Item &item = view->itemAt(answer);
    // Makes sure the row is tall enough to matter: with a 400 px viewport it must exceed 1600 px,
    // so painting it whole could not slip under the limit checked below.
    QVERIFY(item.content->height() > 4 * view->viewport()->height());
    int paints = 0;
    for (int k = 0; k < spy.painted.size(); ++k) {
        const QPointer<QWidget> &w = spy.painted.at(k);
        if (!w || !item.content->isAncestorOf(w))
            continue;
        ++paints;
        // The limit holds for each single paint of each widget in the row, not for their sum, so
        // several small paints out of sight are allowed.
        QVERIFY2(spy.rects.at(k).height() <= view->viewport()->height(),
                 qPrintable(QStringLiteral("%1 painted %2 px of the row out of sight")
                                .arg(w->metaObject()->className())
                                .arg(spy.rects.at(k).height())));
    }
    // The limit above would hold trivially if the row had not been painted at all, so at least one
    // paint is required.
    QVERIFY(paints > 0);
}

void TestTranscriptView::warmedRowLooksAsBuiltInOneGo_data()
{
    // Kind 0 is a user message, 1 a read tool row and 2 an answer with a code card, as appendRow
    // below maps them.
    QTest::addColumn<int>("kind");
    QTest::addColumn<bool>("dark");
    // The dark column names the theme at the start; switched flips it after the paint out of
    // sight. So false with true starts light and ends dark, and true with true ends light.
    QTest::addColumn<bool>("switched");
    QTest::newRow("user message, light") << 0 << false << false;
    QTest::newRow("read, dark") << 1 << true << false;
    QTest::newRow("answer, light") << 2 << false << false;
    QTest::newRow("user message, dark after its warm paint") << 0 << false << true;
    QTest::newRow("answer, light after its warm paint") << 2 << true << true;
}

// A row painted once out of sight, then scrolled in, looks as the same row
// built in one go, also when the theme changed between that paint and the
// scroll.
void TestTranscriptView::warmedRowLooksAsBuiltInOneGo()
{
    QFETCH(int, kind);
    QFETCH(bool, dark);
    QFETCH(bool, switched);
    const QString sheet = qApp->styleSheet();
    const QPalette palette = QApplication::palette();
    const auto restore = qScopeGuard([&] {
        qApp->setStyleSheet(sheet);
        QApplication::setPalette(palette);
    });
    AppSettings settings;
    ThemeManager theme(&settings);
    const auto themeOf = [](bool isDark) {
        return isDark ? ThemeManager::ResolvedTheme::Dark : ThemeManager::ResolvedTheme::Light;
    };
    theme.applyResolvedTheme(themeOf(dark));
    const auto s = [](const char *text) { return QString::fromUtf8(text); };
    // Both views get their row from this one lambda, so any difference in the pixels comes from
    // how the row was built and not from its data.
    const auto appendRow = [&](ChatTranscriptView *target) {
        if (kind == 0)
            target->appendUserMessage(s("Why does the sum test fail?"), QString());
        else if (kind == 1)
            target->appendToolCard(s("Read"),
                                   QJsonObject{{s("tool_call_id"), s("r1")}, {s("ok"), true},
                                               {s("arguments"), QJsonObject{{s("path"), s("src/sum.cpp")}}}},
                                   true);
        else
            target->appendBubble(s("agent"), QString(),
                                 s("The loop runs one step too far.\n\n```cpp src/sum.cpp\nfor (i = 0; i < n; ++i)\n```\n\nDone."));
    };
    auto view = newView(640, 400);
    QVERIFY(view);
    // The reference view holds a single row and would show no bar by itself. Its row would then be
    // wider and could wrap elsewhere, so both views keep the bar.
    view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    for (int i = 0; i < 3; ++i)
        view->appendSystem(tallText(i));
    appendRow(view.get());
    const int row = view->itemCount() - 1;
    for (int i = 0; i < 60; ++i)
        view->appendSystem(tallText(i));
    QScrollBar *bar = view->verticalScrollBar();
    QTRY_VERIFY_WITH_TIMEOUT(bar->maximum() > 3000 && bar->value() == bar->maximum(), 10000);
    QVERIFY(settle(view.get()));
    QTRY_VERIFY_WITH_TIMEOUT(!view->itemAt(row).content, 10000);
    bar->setValue(0);
    QVERIFY(settle(view.get()));
    QVERIFY(rowsInView(view.get(), 0, view->viewport()->height()).second < row);
    QTRY_VERIFY_WITH_TIMEOUT(view->itemAt(row).realized && view->itemAt(row).warmed, 10000);
    // The change falls between the paint out of sight and the scroll that shows the row. Anything
    // kept from that paint in the old colours would show up in the comparison.
    if (switched)
        theme.applyResolvedTheme(themeOf(!dark));
    QVERIFY(view->itemAt(row).holder);
    bar->setValue(view->itemAt(row).holder->y());
    QVERIFY(settle(view.get()));
    QVERIFY(view->itemAt(row).content->isVisible());

    // Created after the possible theme change, so the reference is styled from the start in the
    // theme the scrolled row has to end up in.
    auto whole = newView(640, 400);
    QVERIFY(whole);
    whole->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    appendRow(whole.get());
    QVERIFY(settle(whole.get()));
    const QImage warmed = view->itemAt(row).content->grab().toImage();
    const QImage inOneGo = whole->itemAt(0).content->grab().toImage();
    // The sizes are compared first because a layout difference then fails with two readable
    // numbers; the image comparison by itself says only that something differs.
    QCOMPARE(warmed.size(), inOneGo.size());
    QVERIFY(warmed == inOneGo);
}

void TestTranscriptView::scrollThroughAndBack()
{
    auto view = newView(640, 700);
    QVERIFY(view);
    // Rows repeat in threes: a user message, an answer, a system line. Row 1 is therefore the
    // first answer, the one followed through the whole test.
    constexpr int rows = 3000;
    for (int i = 0; i < rows; ++i) {
        if (i % 3 == 0)
            view->appendUserMessage(QStringLiteral("Why does test %1 fail?").arg(i), QString());
        else if (i % 3 == 1)
            view->appendBubble(QStringLiteral("agent"), QString(),
                               QStringLiteral("The **cause** is in `src/m%1.cpp:4`.\n\n```cpp\nint x = %1;\n```\n- fix it").arg(i));
        else
            view->appendSystem(QStringLiteral("Checkpoint %1 saved").arg(i));
    }
    QScrollBar *bar = view->verticalScrollBar();
    QVERIFY(settle(view.get()));
    QVERIFY(view->sticksToBottom());
    bar->setValue(0);
    QVERIFY(settle(view.get()));
    QVERIFY(view->itemAt(1).content);
    QVERIFY(view->itemAt(1).browser);
    const QString firstAnswer = view->itemAt(1).browser->toPlainText();
    QVERIFY(firstAnswer.contains(QStringLiteral("cause")));
    // Moving by exactly one viewport height lets no row slip past unseen on the way down, so each
    // of them is built and measured once.
    const int step = view->viewport()->height();
    int guard = 0;
    // The maximum changes as estimated heights become measured ones, so the number of steps is not
    // known beforehand. The guard ends the loop after 2000 passes, and the comparison after it
    // fails if the end was not reached.
    while (bar->value() < bar->maximum() && ++guard < 2000) {
        bar->setValue(bar->value() + step);
        QVERIFY(settle(view.get()));
    }
    QCOMPARE(bar->value(), bar->maximum());
    // Only rows near the viewport stay built: the margin and the drop slack
    // on each side, and the last ten rows.
    const int top = bar->value();
    // Rows are built within 700 px of the viewport and dropped only after another 500, plus 1 px
    // for rounding at the edge. The range therefore reaches 1201 px beyond the viewport on both
    // sides.
    const QPair<int, int> near = rowsInView(view.get(), top - 700 - 500 - 1, top + step + 700 + 500 + 1);
    int built = 0;
    for (int i = 0; i < rows; ++i) {
        if (!view->itemAt(i).content)
            continue;
        ++built;
        // Only the lower index is tested: the view stands at the end of the history, so no row can
        // lie too far below it.
        QVERIFY2(i >= near.first || i >= rows - 10, qPrintable(QString::number(i)));
    }
    QVERIFY2(built < 120, qPrintable(QString::number(built)));
    QVERIFY(!view->itemAt(1).content);
    QVERIFY(view->itemAt(1).cachedHeight > 0);
    // Every row has been built once: the way back moves nothing.
    const int maximum = bar->maximum();
    guard = 0;
    while (bar->value() > 0 && ++guard < 2000) {
        bar->setValue(bar->value() - step);
        QVERIFY(settle(view.get()));
        // Checked at every step, so a single row whose rebuilt height differs from the remembered
        // one fails here, at the place where it happens.
        QCOMPARE(bar->maximum(), maximum);
    }
    QCOMPARE(bar->value(), 0);
    // The first answer is built again from its item, with the same text.
    QVERIFY(view->itemAt(1).browser);
    QCOMPARE(view->itemAt(1).browser->toPlainText(), firstAnswer);
    // Pictured last: the theme put on for the picture lays the rows out anew.
    bar->setValue(40 * step);
    QVERIFY(settle(view.get()));
    QVERIFY(TestShots::save(view.get(), QStringLiteral("transcript"), QStringLiteral("long-history-mid-scroll")));
}

// An answer built from the window grows a piece per turn out of sight: the
// finished block holds every piece of the answer, in order, once.
void TestTranscriptView::answerBuiltPieceByPiece()
{
    auto view = newView(640, 400);
    QVERIFY(view);
    // Four pieces of prose around three code blocks. Two blocks name a file after the language and
    // are titled with it; the third names just its language, "sh", which then serves as the title.
    view->appendBubble(QStringLiteral("agent"), QString(),
                       QStringLiteral("First the cause.\n\n```cpp src/a.cpp\nint a;\n```\n\nThen the fix.\n\n"
                                      "```python tools/b.py\nb = 1\n```\n\nAnd a check.\n\n```sh\nmake test\n```\n\nDone."));
    for (int i = 0; i < 60; ++i)
        view->appendSystem(tallText(i));
    QVERIFY(settle(view.get()));
    QVERIFY(!view->itemAt(0).content);
    view->verticalScrollBar()->setValue(0);
    QVERIFY(settle(view.get()));
    QWidget *block = view->itemAt(0).content;
    QVERIFY(block);
    // A block still growing is kept in partial, apart from content. Null here means the last piece
    // was added and the block handed over.
    QVERIFY(!view->itemAt(0).partial);
    QStringList pieces;
    for (int i = 0; i < block->layout()->count(); ++i) {
        QWidget *piece = block->layout()->itemAt(i)->widget();
        QVERIFY(piece);
        if (auto *browser = qobject_cast<QTextBrowser *>(piece)) {
            pieces << browser->toPlainText().trimmed();
        } else {
            QCOMPARE(piece->objectName(), QStringLiteral("chatCodeCard"));
            const auto *title = piece->findChild<QLabel *>(QStringLiteral("chatCodeTitle"));
            const auto *body = piece->findChild<QPlainTextEdit *>(QStringLiteral("chatCodeBody"));
            QVERIFY(title && body);
            // Title and body are joined so that one string identifies a card, as in "src/a.cpp|int
            // a;". A body under the wrong title would not match.
            pieces << title->text() + QLatin1Char('|') + body->toPlainText();
        }
    }
    const QStringList expected{QStringLiteral("First the cause."), QStringLiteral("src/a.cpp|int a;"),
                               QStringLiteral("Then the fix."),    QStringLiteral("tools/b.py|b = 1"),
                               QStringLiteral("And a check."),     QStringLiteral("sh|make test"),
                               QStringLiteral("Done.")};
    // One comparison of the ordered list finds a missing piece, a repeated one and two that
    // changed places.
    QCOMPARE(pieces, expected);
}

void TestTranscriptView::rowBuiltOutOfSight_data()
{
    QTest::addColumn<int>("kind");
    // Counts calls of the sync until the row is shown. Read takes 4: made, styled, filled, shown.
    // Edit adds one to make its card and one to style it, giving 6, and a second card adds none.
    // The answer takes 5: three segments, then styled and shown.
    QTest::addColumn<int>("turns");
    QTest::addColumn<int>("cards");
    QTest::addColumn<bool>("dark");
    // Made, styled and shown; a shell row makes and styles its output view
    // after it is styled, a tool row is filled then and makes its change
    // cards, if any, and styles them, each in a turn of its own, an answer
    // is made a segment (prose, code, prose) per turn.
    QTest::newRow("user message") << 0 << 3 << 0 << false;
    QTest::newRow("shell with its output") << 1 << 6 << 0 << false;
    QTest::newRow("edit with its change card") << 2 << 6 << 1 << false;
    QTest::newRow("answer with a code card") << 3 << 5 << 0 << false;
    QTest::newRow("read") << 4 << 4 << 0 << false;
    QTest::newRow("new file with its card") << 5 << 6 << 1 << false;
    QTest::newRow("patch of two files, a card each") << 6 << 6 << 2 << false;
    QTest::newRow("deleted file with its card") << 7 << 6 << 1 << false;
    QTest::newRow("finished sub-agent") << 8 << 6 << 0 << false;
    QTest::newRow("user message, dark") << 0 << 3 << 0 << true;
    QTest::newRow("shell with its output, dark") << 1 << 6 << 0 << true;
    QTest::newRow("patch of two files, dark") << 6 << 6 << 2 << true;
    QTest::newRow("finished sub-agent, dark") << 8 << 6 << 0 << true;
}

// A row the window builds as it scrolls into view is made, styled and shown
// in turns of its own, each far shorter than building it whole, in a hidden
// holder already standing in the column (moved in, all of it would be styled
// again); its place keeps its height meanwhile. Shown, it looks as the same
// row built in one go does, under the application's style sheet.
void TestTranscriptView::rowBuiltOutOfSight()
{
    QFETCH(int, kind);
    QFETCH(int, turns);
    QFETCH(int, cards);
    QFETCH(bool, dark);
    const QString sheet = qApp->styleSheet();
    const QPalette palette = QApplication::palette();
    const auto restore = qScopeGuard([&] {
        qApp->setStyleSheet(sheet);
        QApplication::setPalette(palette);
    });
    AppSettings settings;
    ThemeManager theme(&settings);
    theme.applyResolvedTheme(dark ? ThemeManager::ResolvedTheme::Dark : ThemeManager::ResolvedTheme::Light);
    // The styling turns are part of what is counted and compared, so there has to be a real style
    // sheet for them to apply.
    QVERIFY(!qApp->styleSheet().isEmpty());

    const auto s = [](const char *text) { return QString::fromUtf8(text); };
    const auto appendRow = [&](ChatTranscriptView *target) {
        switch (kind) {
        case 0:
            target->appendUserMessage(s("Why does the sum test fail?"), QString());
            break;
        case 1:
            target->appendToolCard(s("Shell"),
                                   QJsonObject{{s("tool_call_id"), s("s1")}, {s("ok"), true},
                                               {s("arguments"), QJsonObject{{s("command"), s("ctest -R sum")}}},
                                               {s("data"), QJsonObject{{s("stdout"), s("sum ... Passed\n")},
                                                                       {s("exit_code"), 0}}}},
                                   true);
            break;
        case 2:
            target->appendToolCard(s("StrReplace"),
                                   QJsonObject{{s("tool_call_id"), s("e1")}, {s("ok"), true},
                                               {s("arguments"), QJsonObject{{s("path"), s("src/sum.cpp")},
                                                                            {s("old_string"), s("i <= n")},
                                                                            {s("new_string"), s("i < n")}}}},
                                   true);
            break;
        case 3:
            target->appendBubble(s("agent"), QString(),
                                 s("The **cause** is the bound.\n\n```cpp src/sum.cpp\nfor (int i = 0; i < n; ++i)\n```\n"
                                   "- fix the bound"));
            break;
        case 5:
            target->appendToolCard(s("Write"),
                                   QJsonObject{{s("tool_call_id"), s("w1")}, {s("ok"), true},
                                               {s("arguments"), QJsonObject{{s("path"), s("src/sum_test.cpp")},
                                                                            {s("contents"), s("#include \"sum.h\"\n")}}},
                                               {s("data"), QJsonObject{{s("created"), true}}}},
                                   true);
            break;
        // One call carrying two patches, so a single row has to make two file cards.
        case 6:
            target->appendToolCard(
                s("StrReplace"),
                QJsonObject{{s("tool_call_id"), s("p1")}, {s("ok"), true},
                            {s("arguments"),
                             QJsonObject{{s("patches"),
                                          QJsonArray{QJsonObject{{s("path"), s("src/sum.cpp")},
                                                                 {s("old_text"), s("i <= n")},
                                                                 {s("new_text"), s("i < n")}},
                                                     QJsonObject{{s("path"), s("src/sum.h")},
                                                                 {s("old_text"), s("int sum(int);")},
                                                                 {s("new_text"), s("int sum(int n);")}}}}}}},
                true);
            break;
        case 8:
            target->appendToolCard(
                s("Task"),
                QJsonObject{{s("tool_call_id"), s("t1")}, {s("ok"), true},
                            {s("arguments"), QJsonObject{{s("description"), s("Check the bound")},
                                                         {s("prompt"), s("Find why the sum test fails.")}}},
                            {s("data"), QJsonObject{{s("child_task_id"), s("task-1")},
                                                    {s("child_conversation_id"), s("conv-child")},
                                                    {s("result"), s("The loop runs one step too far.")}}}},
                true);
            break;
        case 7:
            target->appendToolCard(s("Delete"),
                                   QJsonObject{{s("tool_call_id"), s("d1")}, {s("ok"), true},
                                               {s("arguments"), QJsonObject{{s("path"), s("src/old_sum.cpp")}}}},
                                   true);
            break;
        // Kind 4 ends up here: a read has neither output nor a change card, which makes it the
        // shortest of the tool rows.
        default:
            target->appendToolCard(s("Read"),
                                   QJsonObject{{s("tool_call_id"), s("r1")}, {s("ok"), true},
                                               {s("arguments"), QJsonObject{{s("path"), s("src/sum.cpp")}}}},
                                   true);
            break;
        }
    };
    // Built in one go: a view of few rows builds each as it comes. Both
    // views keep their bar so their rows have the same width.
    auto whole = newView(640, 400);
    QVERIFY(whole);
    whole->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    appendRow(whole.get());
    QVERIFY(whole->itemAt(0).realized);
    QVERIFY(settle(whole.get()));

    auto view = newView(640, 400);
    QVERIFY(view);
    view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // The row under test is appended first and the 40 tall rows after it carry the view away, so
    // it gets dropped and has to be built a second time, now by the window.
    appendRow(view.get());
    for (int i = 0; i < 40; ++i)
        view->appendSystem(tallText(i));
    QScrollBar *bar = view->verticalScrollBar();
    QTRY_VERIFY_WITH_TIMEOUT(bar->maximum() > 3000 && bar->value() == bar->maximum(), 10000);
    QVERIFY(settle(view.get()));
    QTRY_VERIFY_WITH_TIMEOUT(!view->itemAt(0).content, 10000);

    // Turn by turn, as the window's timer would run them.
    bar->setValue(0);
    // The height left over from the row's first build. Each unfinished turn has to report it
    // unchanged, or the rows below would jump while this one is being made.
    const int held = view->m_columnLayout->heightAt(0, view->rowWidth());
    int taken = 0;
    bool styledBeforeShown = false;
    // Capped at 20 turns, so a row that is never finished fails the comparison of turns below
    // instead of hanging the test.
    while (!view->itemAt(0).realized && taken < 20) {
        // With the timer stopped, the direct call is the only thing that advances the row, so one
        // pass of the loop is exactly one turn.
        view->m_windowSyncTimer->stop();
        view->syncVisibleWindow();
        ++taken;
        const Item &item = view->itemAt(0);
        // The finished row is visible and has real widgets in its place, so the checks below,
        // which describe a row still in the making, must not be applied to it.
        if (item.realized)
            break;
        QVERIFY(item.holder);
        QCOMPARE(item.holder->parentWidget(), view->m_column);
        QVERIFY(item.holder->isHidden());
        QVERIFY(view->m_columnLayout->isHeldPlace(0));
        QCOMPARE(view->m_columnLayout->heightAt(0, view->rowWidth()), held);
        // An unfinished row may have its widget in content or still in partial, depending on its
        // kind and on how far it has come.
        QWidget *built = item.content ? item.content : item.partial;
        // Overwritten on each unfinished turn, so after the loop it tells the state just before
        // the row was shown. Styling has to be finished by then.
        styledBeforeShown = built && built->testAttribute(Qt::WA_WState_Polished);
        // A tool or user row is styled in the window's steps, never by a
        // polish its new widgets posted, which lands in whatever turn comes
        // next, a painting one too.
        if (kind != 3) {
            // Counts the widgets of the holder, itself included, that Qt has not polished yet. Qt
            // sets this attribute when a widget receives its style.
            const auto unstyled = [&item] {
                int count = item.holder->testAttribute(Qt::WA_WState_Polished) ? 0 : 1;
                for (const QWidget *widget : item.holder->findChildren<QWidget *>())
                    count += widget->testAttribute(Qt::WA_WState_Polished) ? 0 : 1;
                return count;
            };
            const int before = unstyled();
            // Delivers whatever polish is still queued. If the count changes, new widgets had left
            // styling behind for some later turn.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::PolishRequest);
            QCOMPARE(unstyled(), before);
        }
    }
    // Too many turns would mean a step that does nothing; too few would mean that steps meant to
    // be separate ran together and made one turn longer.
    QCOMPARE(taken, turns);
    QVERIFY(styledBeforeShown);
    QVERIFY(settle(view.get()));
    QVERIFY(view->itemAt(0).holder->isVisible());
    QCOMPARE(whole->itemAt(0).content->findChildren<QWidget *>(QStringLiteral("chatFileCard")).size(), cards);
    QCOMPARE(view->itemAt(0).content->findChildren<QWidget *>(QStringLiteral("chatFileCard")).size(), cards);
    const QImage outOfSight = view->itemAt(0).content->grab().toImage();
    const QImage inOneGo = whole->itemAt(0).content->grab().toImage();
    QCOMPARE(outOfSight.size(), inOneGo.size());
    QVERIFY(outOfSight == inOneGo);
    QVERIFY(TestShots::save(view.get(), QStringLiteral("transcript"),
                            QStringLiteral("built-out-of-sight-%1")
                                .arg(QString::fromUtf8(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-')))));
}

void TestTranscriptView::rowInterruptedOutOfSight_data()
{
    QTest::addColumn<QString>("tool");
    QTest::addColumn<int>("steps");
    QTest::addColumn<int>("interruption");
    // What may come between two of the window's steps: an update of the
    // row (an approval asked and answered refills it), the row brought into
    // view and built at once, another theme or direction, its window hidden
    // or closed.
    for (const char *tool : {"Shell", "StrReplace", "Task"}) {
        // Three tools, four step counts and eight interruptions make 96 rows. Each of these tools
        // takes six turns to build, so after one to four of them the row is still unfinished.
        for (int steps = 1; steps <= 4; ++steps) {
            const QByteArray at = QByteArray(tool) + " after " + QByteArray::number(steps) + " steps";
            QTest::newRow(at + ", refilled") << QString::fromUtf8(tool) << steps << 0;
            QTest::newRow(at + ", built at once") << QString::fromUtf8(tool) << steps << 1;
            QTest::newRow(at + ", dark theme") << QString::fromUtf8(tool) << steps << 2;
            QTest::newRow(at + ", theme of another font") << QString::fromUtf8(tool) << steps << 3;
            QTest::newRow(at + ", right to left") << QString::fromUtf8(tool) << steps << 4;
            QTest::newRow(at + ", window hidden and shown") << QString::fromUtf8(tool) << steps << 5;
            QTest::newRow(at + ", window closed") << QString::fromUtf8(tool) << steps << 6;
            QTest::newRow(at + ", removed") << QString::fromUtf8(tool) << steps << 7;
        }
    }
}

// A row half built out of sight that is refilled, built at once, given
// another theme or direction, or whose window is hidden meanwhile looks,
// once shown, as the same row built in one go now.
void TestTranscriptView::rowInterruptedOutOfSight()
{
    QFETCH(QString, tool);
    QFETCH(int, steps);
    QFETCH(int, interruption);
    const QString sheet = qApp->styleSheet();
    const QPalette palette = QApplication::palette();
    const auto restore = qScopeGuard([&] {
        qApp->setStyleSheet(sheet);
        QApplication::setPalette(palette);
        QApplication::setLayoutDirection(Qt::LeftToRight);
    });
    AppSettings settings;
    ThemeManager theme(&settings);
    theme.applyResolvedTheme(ThemeManager::ResolvedTheme::Light);
    const auto s = [](const char *text) { return QString::fromUtf8(text); };
    const bool task = tool == s("Task");
    // True for Task as well, because a sub-agent's row also has a terminal block. The check for
    // chatToolTerminal near the end relies on it.
    const bool shell = tool == s("Shell") || task;
    const QJsonObject payload =
        task ? QJsonObject{{s("tool_call_id"), s("c1")}, {s("ok"), true},
                           {s("arguments"), QJsonObject{{s("description"), s("Check the bound")},
                                                        {s("prompt"), s("Find why the sum test fails.")}}},
                           {s("nested_progress"),
                            QJsonArray{QJsonObject{{s("tool"), s("Read")}, {s("path"), s("src/sum.cpp")}, {s("done"), true}},
                                       QJsonObject{{s("tool"), s("Grep")}, {s("path"), s("src")}, {s("done"), true}}}},
                           {s("data"), QJsonObject{{s("child_task_id"), s("task-1")},
                                                   {s("child_conversation_id"), s("conv-child")},
                                                   {s("result"), s("The loop runs one step too far.")}}}}
        : shell ? QJsonObject{{s("tool_call_id"), s("c1")}, {s("ok"), true},
                            {s("arguments"), QJsonObject{{s("command"), s("ctest -R sum")}}},
                            {s("data"), QJsonObject{{s("stdout"), s("sum ... Passed\n")}, {s("exit_code"), 0}}}}
              : QJsonObject{{s("tool_call_id"), s("c1")}, {s("ok"), true},
                            {s("arguments"), QJsonObject{{s("path"), s("src/sum.cpp")}, {s("old_string"), s("i <= n")},
                                                         {s("new_string"), s("i < n")}}}};

    auto view = newView(640, 400);
    QVERIFY(view);
    view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    view->appendToolCard(tool, payload, true);
    for (int i = 0; i < 40; ++i)
        view->appendSystem(tallText(i));
    QScrollBar *bar = view->verticalScrollBar();
    QTRY_VERIFY_WITH_TIMEOUT(bar->maximum() > 3000 && bar->value() == bar->maximum(), 10000);
    QVERIFY(settle(view.get()));
    QTRY_VERIFY_WITH_TIMEOUT(!view->itemAt(0).content, 10000);
    bar->setValue(0);
    // A menu opened meanwhile keeps the polish it posted.
    auto *menu = new QMenu(view.get());
    for (int i = 0; i < steps; ++i) {
        view->m_windowSyncTimer->stop();
        view->syncVisibleWindow();
        // Confirms after each step that the row is still half built, so the interruption below
        // really lands in the middle.
        QVERIFY(!view->itemAt(0).realized);
    }
    // The steps above may handle queued polish only for their own row. The menu's request must
    // still be waiting, and delivering it here must still take effect, which shows it was neither
    // run early nor thrown away.
    QVERIFY(!menu->testAttribute(Qt::WA_WState_Polished));
    QCoreApplication::sendPostedEvents(menu, QEvent::PolishRequest);
    QVERIFY(menu->testAttribute(Qt::WA_WState_Polished));
    switch (interruption) {
    case 0:
        // A sub-agent's row is refilled as its child settles.
        if (task) {
            // This changes what the row shows for good, so the reference view goes through the
            // same two calls further down before the pictures are compared.
            view->finalizeTaskChild(s("task-1"), true, false);
            QCoreApplication::sendPostedEvents(nullptr, QEvent::PolishRequest);
            view->flushTaskRows();
        } else {
            // Approval is asked and then answered, so the row is refilled twice and ends as it
            // began. The reference needs no matching step.
            view->setAwaitingApproval(s("c1"), true);
            QCoreApplication::sendPostedEvents(nullptr, QEvent::PolishRequest);
            view->setAwaitingApproval(s("c1"), false);
        }
        break;
    case 1:
        // Has to complete the half-built row rather than start over beside it; a second set of
        // parts would show in the card count and in the pixels.
        view->realize(0);
        break;
    case 2:
        theme.applyResolvedTheme(ThemeManager::ResolvedTheme::Dark);
        break;
    case 3:
        theme.applyResolvedTheme(ThemeManager::ResolvedTheme::VsCodeLight);
        break;
    case 4:
        QApplication::setLayoutDirection(Qt::RightToLeft);
        break;
    case 5:
        view->hide();
        // Lets the hiding take its full effect before the view is shown again. Without it the two
        // calls could be handled as one, with nothing interrupted.
        QCoreApplication::processEvents();
        view->show();
        QVERIFY(QTest::qWaitForWindowExposed(view.get()));
        break;
    case 7: {
        // Removed half built: its widgets go and the window ends its work.
        QPointer<QWidget> holder = view->itemAt(0).holder;
        const int rows = view->m_items.size();
        view->hideClientHiddenToolCall(s("c1"), tool);
        QCOMPARE(int(view->m_items.size()), rows - 1);
        QVERIFY(settle(view.get()));
        // The pointer turned null, so the half-built holder was deleted along with its item and
        // does not linger in the column.
        QVERIFY(!holder);
        // The first plain text row has moved up to index 0, so the row under test was removed and
        // not just hidden.
        QCOMPARE(view->itemAt(0).kind, int(ChatTranscriptView::System));
        // The row is gone, so there is nothing left to compare with a reference.
        return;
    }
    default: {
        // Closed and gone with its row half built: nothing of it runs on.
        QPointer<QWidget> holder = view->itemAt(0).holder;
        view->close();
        view.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // Runs the event loop once after the view is destroyed, so that a timer or queued call
        // left over from the half-built row would fire here, inside the test.
        QCoreApplication::processEvents();
        QVERIFY(!holder);
        return;
    }
    }
    QVERIFY(settle(view.get()));
    QTRY_VERIFY_WITH_TIMEOUT(view->itemAt(0).realized && view->itemAt(0).holder->isVisible(), 10000);
    QVERIFY(settle(view.get()));
    // Made in one go in what now holds.
    auto whole = newView(640, 400);
    QVERIFY(whole);
    whole->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    whole->appendToolCard(tool, payload, true);
    QVERIFY(whole->itemAt(0).realized);
    if (task && interruption == 0) {
        whole->finalizeTaskChild(s("task-1"), true, false);
        whole->flushTaskRows();
    }
    QVERIFY(settle(whole.get()));

    // Compared before the pixels, since a row continued wrongly after an interruption could hold a
    // second card.
    QCOMPARE(view->itemAt(0).content->findChildren<QWidget *>(QStringLiteral("chatFileCard")).size(),
             whole->itemAt(0).content->findChildren<QWidget *>(QStringLiteral("chatFileCard")).size());
    const auto *terminal = view->itemAt(0).content->findChild<QWidget *>(QStringLiteral("chatToolTerminal"));
    QCOMPARE(terminal != nullptr, shell);
    const QImage outOfSight = view->itemAt(0).content->grab().toImage();
    const QImage inOneGo = whole->itemAt(0).content->grab().toImage();
    QCOMPARE(outOfSight.size(), inOneGo.size());
    QVERIFY(outOfSight == inOneGo);
}

// Over a long history a small scroll moves the handle by less than a pixel:
// repainting the bar then is wasted, and so was raising the jump button over
// it; a move of the handle or reaching the end, which changes an arrow, must
// still show.
void TestTranscriptView::scrollBarRepaintsOnlyWhenItChanges()
{
    auto view = newView(640, 400);
    QVERIFY(view);
    for (int i = 0; i < 2000; ++i)
        view->appendSystem(QStringLiteral("line %1").arg(i));
    QVERIFY(settle(view.get()));
    QScrollBar *bar = view->verticalScrollBar();
    // The handle travels at most the height of the bar, so with a range over 100 times that height
    // a scroll of 3 px moves it by less than 0.03 px.
    QVERIFY(bar->maximum() > 100 * bar->height());
    // The middle keeps the small steps away from both ends, where an arrow would change its look
    // and justify a repaint.
    bar->setValue(bar->maximum() / 2);
    QVERIFY(settle(view.get()));
    // The rows a 3 px step brings within reach are built, and measured,
    // first: building one moves the range by what its estimate missed,
    // which is a change the bar has to show.
    bar->setValue(bar->value() + 3);
    QVERIFY(settle(view.get()));
    bar->setValue(bar->value() - 3);
    QVERIFY(settle(view.get()));
    auto *counter = new PaintCounter(bar);
    QCoreApplication::processEvents();
    // Set to zero after the events above have run, so that paints still owed to the setup are not
    // counted against the small scroll.
    counter->paints = 0;
    const int range = bar->maximum();
    bar->setValue(bar->value() + 3);
    QVERIFY(settle(view.get()));
    // A changed range would be a good reason to repaint, so the zero below is a fair demand only
    // while the range stays the same.
    QCOMPARE(bar->maximum(), range);
    QCOMPARE(counter->paints, 0);
    // A quarter of the range moves the handle by many pixels, so here a repaint is required.
    bar->setValue(bar->value() + bar->maximum() / 4);
    QTRY_VERIFY_WITH_TIMEOUT(counter->paints > 0, 10000);
    QVERIFY(settle(view.get()));
    // Taken once the view is at rest again, so that a higher count afterwards can come only from
    // the scroll to the end.
    const int moved = counter->paints;
    bar->setValue(bar->maximum());
    QTRY_VERIFY_WITH_TIMEOUT(counter->paints > moved, 10000);
}

void TestTranscriptView::scrollBarKeepsNoStaleDrawing_data()
{
    // Position is a percentage of the scroll range. Height is the size the window gets after the
    // first drawing: 400 leaves it as it was, 260 shrinks it.
    QTest::addColumn<int>("position");
    QTest::addColumn<int>("height");
    QTest::addColumn<QString>("styleSheet");
    QTest::addColumn<QString>("style");
    // The scroll bar rules of the shipped themes.
    const QString themed = QStringLiteral(
        "QScrollBar:vertical { background: transparent; width: 10px; margin: 2px; }"
        "QScrollBar::handle { background: #d6d5cf; border-radius: 5px; }"
        "QScrollBar::handle:vertical { min-height: 28px; }"
        "QScrollBar::add-line, QScrollBar::sub-line { width: 0px; height: 0px; border: none; background: transparent; }"
        "QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }");
    QTest::newRow("back at the top") << 0 << 400 << QString() << QString();
    QTest::newRow("in the middle") << 50 << 400 << QString() << QString();
    QTest::newRow("at the bottom") << 100 << 400 << QString() << QString();
    QTest::newRow("middle after a resize") << 50 << 260 << QString() << QString();
    QTest::newRow("top after a resize") << 0 << 260 << QString() << QString();
    QTest::newRow("themed, in the middle") << 50 << 400 << themed << QString();
    QTest::newRow("themed, bottom after a resize") << 100 << 260 << themed << QString();
    // Another style, which draws its arrows and pages its own way.
    QTest::newRow("windows, back at the top") << 0 << 400 << QString() << QStringLiteral("Windows");
    QTest::newRow("windows, at the bottom") << 100 << 400 << QString() << QStringLiteral("Windows");
}

// The bar keeps its drawing without the handle between paints. One whose
// kept drawing came from another place and size must look exactly as one
// that reached the same state directly.
void TestTranscriptView::scrollBarKeepsNoStaleDrawing()
{
    QFETCH(int, position);
    QFETCH(int, height);
    QFETCH(QString, styleSheet);
    QFETCH(QString, style);
    // setStyle() does not take ownership, so the style must outlive both scroll bars. Declared
    // before the host window, it is destroyed after it.
    std::unique_ptr<QStyle> barStyle(style.isEmpty() ? nullptr : QStyleFactory::create(style));
    QVERIFY(style.isEmpty() || barStyle);
    // Side by side in one window, so both see the same window state.
    QWidget host;
    host.setStyleSheet(styleSheet);
    auto *box = new QHBoxLayout(&host);
    box->setContentsMargins(0, 0, 0, 0);
    // Both views belong to the host window and go with it. This one first visits another position;
    // the other goes to the final position without that detour.
    auto *travelled = new ChatTranscriptView(&host);
    auto *direct = new ChatTranscriptView(&host);
    for (ChatTranscriptView *view : {travelled, direct}) {
        view->setMotionEnabled(false);
        if (barStyle)
            view->verticalScrollBar()->setStyle(barStyle.get());
        box->addWidget(view);
        // Few enough rows that all stay built, so both ranges are exact.
        for (int i = 0; i < 20; ++i)
            view->appendSystem(tallText(i));
    }
    host.resize(1280, 400);
    host.show();
    QVERIFY(QTest::qWaitForWindowExposed(&host));
    QVERIFY(settle(travelled));
    QVERIFY(settle(direct));
    QScrollBar *bar = travelled->verticalScrollBar();
    // One third matches none of the tested positions of 0, 50 and 100 percent, so whatever the bar
    // keeps from the grab below is out of date at the final position.
    bar->setValue(bar->maximum() / 3);
    QVERIFY(settle(travelled));
    (void)bar->grab();
    host.resize(1280, height);
    for (ChatTranscriptView *view : {travelled, direct}) {
        QVERIFY(settle(view));
        view->verticalScrollBar()->setValue(view->verticalScrollBar()->maximum() * position / 100);
        QVERIFY(settle(view));
    }
    // The pictures can be compared only if both bars stand at the same value, so a difference in
    // range or rounding is caught here first.
    QCOMPARE(bar->value(), direct->verticalScrollBar()->value());
    const QImage ours = bar->grab().toImage();
    const QImage fresh = direct->verticalScrollBar()->grab().toImage();
    QCOMPARE(ours.size(), fresh.size());
    QVERIFY(ours == fresh);
}

void TestTranscriptView::appendPastWindow_data()
{
    QTest::addColumn<int>("row");
    QTest::addColumn<bool>("motion");
    // Tells whether the row must have its widgets as soon as the append call returns, or may wait
    // for the next sync of the window.
    QTest::addColumn<bool>("builtAtOnce");
    // 0 system line, 1 summary, 2 finished answer, 3 user message, 4 status,
    // 5 error, 6 thinking, 7 streaming answer
    QTest::newRow("system line waits for the sync") << 0 << false << false;
    QTest::newRow("summary waits for the sync") << 1 << false << false;
    QTest::newRow("finished answer waits for the sync") << 2 << false << false;
    QTest::newRow("user message waits for the sync") << 3 << false << false;
    QTest::newRow("status is built at once") << 4 << false << true;
    QTest::newRow("error is built at once") << 5 << false << true;
    QTest::newRow("running thinking is built at once") << 6 << false << true;
    QTest::newRow("streaming answer is built at once") << 7 << false << true;
    QTest::newRow("with motion the new bottom row fades in") << 2 << true << true;
}

void TestTranscriptView::appendPastWindow()
{
    QFETCH(int, row);
    QFETCH(bool, motion);
    QFETCH(bool, builtAtOnce);
    auto view = newView(640, 300);
    QVERIFY(view);
    for (int i = 0; i < 30; ++i)
        view->appendSystem(QStringLiteral("line %1").arg(i));
    QTRY_VERIFY_WITH_TIMEOUT(view->itemAt(29).content, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(view->sticksToBottom(), 10000);
    // Set only after the 30 rows are in place, so they come without a fade and the row appended
    // next is the one affected.
    view->setMotionEnabled(motion);
    switch (row) {
    case 0:
        view->appendSystem(QStringLiteral("late"));
        break;
    case 1:
        view->appendActivitySummary(QStringLiteral("Read 3 files"));
        break;
    case 2:
        view->appendBubble(QStringLiteral("agent"), QString(), QStringLiteral("The **fix**:\n\n```cpp\nint x;\n```"));
        break;
    case 3:
        view->appendUserMessage(QStringLiteral("hello"), QString());
        break;
    case 4:
        view->showAgentStatus(QStringLiteral("Working"));
        break;
    case 5:
        view->showTurnError(QStringLiteral("failed"), true);
        break;
    case 6:
        view->appendThinkingDelta(QStringLiteral("hmm"));
        break;
    default:
        view->beginAssistantStream(QStringLiteral("Agent"));
        break;
    }
    const int last = view->itemCount() - 1;
    // Indices 0 to 29 were taken, so 30 means that the call added exactly one row, whatever its
    // kind.
    QCOMPARE(last, 30);
    const Item &appended = view->itemAt(last);
    QCOMPARE(appended.content != nullptr, builtAtOnce);
    QCOMPARE(appended.realized, builtAtOnce);
    // The fade has to be attached before the event loop runs, or the row would show for a frame at
    // full opacity.
    if (motion)
        QVERIFY(appended.content->graphicsEffect());
    // A row waiting for the sync holds the height rows of its kind had, or
    // 36 px before any was measured.
    if (!builtAtOnce)
        QCOMPARE(view->m_columnLayout->heightAt(last, view->rowWidth()), view->heightEstimate(appended.kind));
    // The last rows are built by the next sync whatever the kind.
    QTRY_VERIFY_WITH_TIMEOUT(view->itemAt(last).content && view->itemAt(last).realized, 10000);
    QCOMPARE(view->itemAt(last).holder->maximumHeight(), QWIDGETSIZE_MAX);
    if (view->itemAt(last).kind == ChatTranscriptView::Assistant) {
        // The stream's block is there at once; its browser comes with the first text.
        QCOMPARE(view->itemAt(last).content->objectName(), QStringLiteral("chatAssistantBlock"));
        view->appendAssistantDelta(QStringLiteral("first words"));
        QTRY_VERIFY_WITH_TIMEOUT(view->itemAt(last).browser, 10000);
    }
}

void TestTranscriptView::busyRowsAreKept()
{
    auto view = newView(640, 300);
    QVERIFY(view);
    view->beginAssistantStream(QStringLiteral("Agent"));
    view->appendAssistantDelta(tallText(0));
    view->showTurnError(QStringLiteral("failed"), true);
    // The flag is set on the item that appendHolderItem() hands back, before realize(2) builds the
    // row. Row 0 now has an open stream, row 1 an error and row 2 a running tool.
    view->appendHolderItem(ChatTranscriptView::Tool).running = true;
    view->realize(2);
    for (int i = 0; i < 60; ++i)
        view->appendSystem(tallText(i));
    view->verticalScrollBar()->setValue(view->verticalScrollBar()->maximum());
    // Row 3 is the first ordinary line. Once it has been dropped the window has worked through
    // this end of the history, and the three rows above it were left in place on purpose.
    QTRY_VERIFY_WITH_TIMEOUT(!view->itemAt(3).realized, 10000);
    QVERIFY(view->itemAt(0).content);
    QVERIFY(view->itemAt(0).browser);
    QVERIFY(view->itemAt(1).content);
    QVERIFY(view->itemAt(2).content);
    for (int i = 0; i < 3; ++i) {
        // Asked directly, without the window deciding, unrealize() must also decline to drop a
        // busy row.
        view->unrealize(i);
        QVERIFY(view->itemAt(i).content);
    }
}

void TestTranscriptView::widthChangeForgetsHeights()
{
    auto view = newView(640, 300);
    QVERIFY(view);
    for (int i = 0; i < 40; ++i)
        view->appendSystem(tallText(i));
    view->verticalScrollBar()->setValue(view->verticalScrollBar()->maximum());
    QTRY_VERIFY_WITH_TIMEOUT(!view->itemAt(0).realized, 10000);
    QVERIFY(view->itemAt(0).cachedHeight > 0);
    view->resize(500, 300);
    // At this width the column has 12 px of padding on each side, which makes the 24 taken from
    // the viewport.
    QTRY_COMPARE_WITH_TIMEOUT(view->columnWidth(), view->viewport()->width() - 24, 10000);
    // Text wraps differently at another width, so a remembered height no longer holds. Zero stands
    // for not known.
    QCOMPARE(view->itemAt(0).cachedHeight, 0);
}

void TestTranscriptView::removalMovesRememberedIndices()
{
    ChatTranscriptView view;
    view.appendSystem(QStringLiteral("a"));
    view.showTurnError(QStringLiteral("e"), false);
    view.appendSystem(QStringLiteral("b"));
    view.appendHolderItem(ChatTranscriptView::Status);
    // Set by hand, because the status row was appended as a bare item. The rows are now a line at
    // 0, the error at 1, a line at 2 and the status at 3.
    view.m_statusIndex = 3;
    QCOMPARE(view.errorIndex(), 1);
    view.removeItemAt(0);
    QCOMPARE(view.errorIndex(), 0);
    QCOMPARE(view.statusIndex(), 2);
    // Removing the status row itself must forget its index. Had it stayed at 2, it would point
    // past the two rows that are left.
    view.removeItemAt(2);
    QCOMPARE(view.statusIndex(), -1);
    // Index 7 is past the end and -1 before the start. Both calls must change nothing, which the
    // count of 2 confirms.
    view.removeItemAt(7);
    view.removeItemAt(-1);
    QCOMPARE(view.itemCount(), 2);
    QCOMPARE(view.turnErrorText(), QStringLiteral("e"));
}

// The inline editor's row moves with removals and is forgotten by clear, so
// ending the edit never touches another row.
void TestTranscriptView::editingIndexFollowsRemovalAndClear()
{
    ChatTranscriptView view;
    for (int i = 0; i < 5; ++i)
        view.appendUserMessage(QStringLiteral("m%1").arg(i), QStringLiteral("t%1").arg(i));
    // Written directly, so no editor is opened and only the bookkeeping of the index is tested.
    // Row 3 carries the id t3.
    view.m_editingIndex = 3;
    view.removeItemAt(1);
    // A row above the edited one went, so the index moves from 3 to 2, and it still leads to t3.
    QCOMPARE(view.editingIndex(), 2);
    QCOMPARE(view.taskIdAt(view.editingIndex()), QStringLiteral("t3"));
    view.removeItemAt(3);
    // The removed row stood below the edited one, so this time the index stays where it is.
    QCOMPARE(view.editingIndex(), 2);
    view.removeItemAt(2);
    QCOMPARE(view.editingIndex(), -1);
    view.m_editingIndex = 1;
    view.clear();
    QCOMPARE(view.editingIndex(), -1);
    view.appendUserMessage(QStringLiteral("fresh"), QStringLiteral("t9"));
    view.appendUserMessage(QStringLiteral("other"), QStringLiteral("t10"));
    // Index 1 was being edited before clear(). Had it survived, this call would now act on the row
    // "other", which has nothing to do with that edit.
    view.cancelUserEdit();
    QCOMPARE(view.editingIndex(), -1);
}

void TestTranscriptView::clearKeepsSettings()
{
    auto view = newView();
    QVERIFY(view);
    // These values differ from the ones a new view starts with, so a clear() that reset them could
    // not go unnoticed.
    view->setColumnMaxWidth(500);
    view->setCodeWordWrap(false);
    view->setCheckpointsEnabled(false);
    view->setTurnGenerating(true);
    // From here on the view is made as busy as possible, with a stream, an error, a running tool
    // and the spinner timer, so that clear() has something of each kind to end.
    view->beginAssistantStream(QStringLiteral("Agent"));
    view->showTurnError(QStringLiteral("x"), true);
    view->appendHolderItem(ChatTranscriptView::Tool).running = true;
    view->startBusyMotion();
    QVERIFY(view->m_spinnerTimer->isActive());
    view->clear();
    QCOMPARE(view->itemCount(), 0);
    QCOMPARE(view->streamIndex(), -1);
    QCOMPARE(view->errorIndex(), -1);
    QVERIFY(!view->isTurnGenerating());
    QCOMPARE(view->findChild<QWidget *>(QStringLiteral("chatTailSpacer"))->height(), 0);
    QVERIFY(!view->m_spinnerTimer->isActive());
    QCOMPARE(view->spinnerOpacity(), 1.0);
    QCOMPARE(view->columnMaxWidth(), 500);
    QVERIFY(!view->codeWordWrap());
    QVERIFY(!view->checkpointsEnabled());
    QVERIFY(!view->motionEnabled());
}

void TestTranscriptView::columnGeometry_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("maxWidth");
    QTest::addColumn<int>("pad");
    QTest::addColumn<int>("column");
    // The padding on each side is 8 px at 399 px of width, 12 at 400 and 16 at 640. That leaves
    // 399 - 16 = 383, 400 - 24 = 376 and 640 - 32 = 608 for the column.
    QTest::newRow("399 px fills") << 399 << 0 << 8 << 383;
    QTest::newRow("400 px fills") << 400 << 0 << 12 << 376;
    QTest::newRow("640 px fills") << 640 << 0 << 16 << 608;
    QTest::newRow("640 px capped at 500") << 640 << 500 << 16 << 500;
    QTest::newRow("cap wider than the room fills") << 640 << 700 << 16 << 608;
}

void TestTranscriptView::columnGeometry()
{
    QFETCH(int, width);
    QFETCH(int, maxWidth);
    QFETCH(int, pad);
    QFETCH(int, column);
    auto view = newView(width, 300);
    QVERIFY(view);
    view->setColumnMaxWidth(maxWidth);
    view->appendSystem(QStringLiteral("short"));
    // A single short row needs no scroll bar, so the viewport is as wide as the window and the
    // numbers of the data rows apply directly.
    QCOMPARE(view->viewport()->width(), width);
    QTRY_COMPARE_WITH_TIMEOUT(view->columnWidth(), column, 10000);
    auto *columnWidget = view->findChild<QWidget *>(QStringLiteral("chatTranscriptColumn"));
    QCOMPARE(columnWidget->layout()->contentsMargins(), QMargins(pad, 4, pad, 12));
    // Where the cap is narrower than the room, the widget itself shrinks to it and is centred: 500
    // px in a 640 px view stands at x = 70. Otherwise the widget fills the viewport and its
    // margins make the column narrower.
    QTRY_COMPARE_WITH_TIMEOUT(columnWidget->width(), maxWidth > 0 && maxWidth < width - 2 * pad ? column : width, 10000);
    if (maxWidth > 0 && maxWidth < width - 2 * pad)
        QTRY_COMPARE_WITH_TIMEOUT(columnWidget->x(), (width - column) / 2, 10000);
}

void TestTranscriptView::columnWidthFor_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("maxWidth");
    QTest::addColumn<int>("expected");
    // A width that the padding would use up is returned whole, so 10 gives 10 and 16 gives 16, and
    // nothing goes below 1. With room, 1000 - 2 * 16 leaves 968, and a cap applies only if it is
    // smaller.
    QTest::newRow("no room") << 10 << 0 << 10;
    QTest::newRow("zero width") << 0 << 0 << 1;
    QTest::newRow("negative width") << -5 << 300 << 1;
    QTest::newRow("exactly the padding") << 16 << 0 << 16;
    QTest::newRow("cap below the room") << 1000 << 760 << 760;
    QTest::newRow("cap equal to the room") << 1000 << 968 << 968;
    QTest::newRow("negative cap counts as none") << 1000 << -20 << 968;
}

void TestTranscriptView::columnWidthFor()
{
    QFETCH(int, width);
    QFETCH(int, maxWidth);
    QFETCH(int, expected);
    ChatTranscriptView view;
    view.setColumnMaxWidth(maxWidth);
    QCOMPARE(view.columnMaxWidth(), qMax(0, maxWidth));
    QCOMPARE(view.columnWidthFor(width), expected);
}

void TestTranscriptView::tailSpacer_data()
{
    QTest::addColumn<int>("height");
    QTest::addColumn<int>("spacer");
    // The spacer is a fifth of the viewport, at least 80 and at most 240 px: 300 gives 60 and is
    // raised to 80, 1000 gives 200, and 1300 gives 260 and is cut to 240. A height of zero gives
    // zero.
    QTest::newRow("none") << 0 << 0;
    QTest::newRow("small viewport") << 300 << 80;
    QTest::newRow("400 px") << 400 << 80;
    QTest::newRow("20 percent") << 1000 << 200;
    QTest::newRow("capped") << 1300 << 240;
}

void TestTranscriptView::tailSpacer()
{
    QFETCH(int, height);
    QFETCH(int, spacer);
    QCOMPARE(ChatTranscriptView::cursorTailSpacerHeight(height), spacer);
    // The data row with height zero tests just the calculation; no window of that height is
    // opened.
    if (height < 100)
        return;
    auto view = newView(640, height);
    QVERIFY(view);
    auto *tail = view->findChild<QWidget *>(QStringLiteral("chatTailSpacer"));
    view->setTurnGenerating(true);
    // The minimum height is set within the call, whereas the actual height follows with a later
    // layout pass, so the minimum can be compared without waiting.
    QCOMPARE(tail->minimumHeight(), spacer);
    view->setTurnGenerating(false);
    QCOMPARE(tail->minimumHeight(), 0);
}

void TestTranscriptView::followsTheBottom()
{
    auto view = newView(640, 300);
    QVERIFY(view);
    for (int i = 0; i < 10; ++i)
        view->appendSystem(tallText(i));
    QScrollBar *bar = view->verticalScrollBar();
    QTRY_VERIFY_WITH_TIMEOUT(bar->maximum() > 500, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(bar->value(), bar->maximum(), 10000);
    // Within 50 px of the end still counts as the bottom.
    bar->setValue(bar->maximum() - 50);
    // At exactly 50 px the view is still held to the end, so the next append pulls it down. One
    // pixel more, 51, lets it go and brings up the jump button.
    QVERIFY(view->sticksToBottom());
    view->appendSystem(tallText(11));
    QTRY_COMPARE_WITH_TIMEOUT(bar->value(), bar->maximum(), 10000);
    bar->setValue(bar->maximum() - 51);
    QVERIFY(!view->sticksToBottom());
    QVERIFY(view->findChild<QToolButton *>(QStringLiteral("chatJumpBottom"))->isVisible());
    // Errors and user messages force the way down.
    view->showTurnError(QStringLiteral("boom"), false);
    QTRY_COMPARE_WITH_TIMEOUT(bar->value(), bar->maximum(), 10000);
    QVERIFY(view->sticksToBottom());
}

void TestTranscriptView::forcedScrollAnimates_data()
{
    QTest::addColumn<int>("distance");
    QTest::addColumn<bool>("motion");
    QTest::addColumn<bool>("animated");
    // The scroll is animated for distances above 12 and below 420 px. Both limits themselves jump,
    // so 12 and 420 are tested next to 13 and 419.
    QTest::newRow("12 px jumps") << 12 << true << false;
    QTest::newRow("13 px animates") << 13 << true << true;
    QTest::newRow("419 px animates") << 419 << true << true;
    QTest::newRow("420 px jumps") << 420 << true << false;
    QTest::newRow("motion off jumps") << 100 << false << false;
}

void TestTranscriptView::forcedScrollAnimates()
{
    QFETCH(int, distance);
    QFETCH(bool, motion);
    QFETCH(bool, animated);
    auto view = newView(640, 300);
    QVERIFY(view);
    for (int i = 0; i < 10; ++i)
        view->appendSystem(tallText(i));
    QScrollBar *bar = view->verticalScrollBar();
    QTRY_VERIFY_WITH_TIMEOUT(bar->maximum() > 600, 10000);
    view->setMotionEnabled(motion);
    bar->setValue(bar->maximum() - distance);
    // The argument forces the scroll. Without it a view standing 419 px up would stay there, being
    // outside the 50 px that count as the bottom.
    view->scrollToBottomIfNeeded(true);
    // The animation is a child of the scroll bar, so finding none means the view jumped.
    auto *animation = bar->findChild<QPropertyAnimation *>();
    QCOMPARE(animation != nullptr, animated);
    if (animated) {
        QCOMPARE(animation->duration(), 120);
        // No events have run since the call, so an animated scroll cannot have arrived yet.
        QVERIFY(bar->value() < bar->maximum());
        QTRY_COMPARE_WITH_TIMEOUT(bar->value(), bar->maximum(), 10000);
        // The finished animation must be gone, or it would be found again and pile up with each
        // forced scroll.
        QTRY_VERIFY_WITH_TIMEOUT(!bar->findChild<QPropertyAnimation *>(), 10000);
    } else {
        QCOMPARE(bar->value(), bar->maximum());
    }
    QVERIFY(view->sticksToBottom());
}

void TestTranscriptView::openPathClick()
{
    auto view = newView();
    QVERIFY(view);
    QSignalSpy clicked(view.get(), &ChatTranscriptView::citationClicked);
    // A plain label stands in for any widget of a row: a path in the openPath property and the
    // view as event filter are all that a click needs.
    auto *label = new QLabel(QStringLiteral("file"), view->m_column);
    label->setProperty("openPath", QStringLiteral("docs/read me.md"));
    label->installEventFilter(view.get());
    label->show();
    QTest::mouseClick(label, Qt::LeftButton);
    QCOMPARE(clicked.size(), 1);
    // The path holds a space, which may be encoded in the URL. Decoding the query value has to
    // give back exactly the text that was set.
    QCOMPARE(QUrlQuery(clicked.at(0).at(0).toUrl()).queryItemValue(QStringLiteral("path"), QUrl::FullyDecoded),
             QStringLiteral("docs/read me.md"));
    // With an empty path the same click must add no signal, so the count stays at 1.
    label->setProperty("openPath", QString());
    QTest::mouseClick(label, Qt::LeftButton);
    QCOMPARE(clicked.size(), 1);
    // Links in an answer reach the same signal, whatever their kind.
    view->appendBubble(QStringLiteral("agent"), {}, QStringLiteral("[site](https://example.com) and a.cpp:3"));
    QTextBrowser *browser = view->itemAt(0).browser;
    QVERIFY(browser);
    // The browser must not follow links by itself, since that would replace the answer's text with
    // the target. The signal is then emitted by hand, which spares the test finding the link's
    // pixels.
    QVERIFY(!browser->openLinks());
    emit browser->anchorClicked(QUrl(QStringLiteral("https://example.com")));
    QCOMPARE(clicked.size(), 2);
    QCOMPARE(clicked.at(1).at(0).toUrl(), QUrl(QStringLiteral("https://example.com")));
}

void TestTranscriptView::fitBrowserHeights()
{
    auto view = newView();
    QVERIFY(view);
    // A text laid out below 8 px takes 10 px.
    QTextBrowser empty(view->m_column);
    QFont tiny = empty.font();
    // The tiny font brings the height of the empty document down to where the minimum of 10 px
    // applies.
    tiny.setPixelSize(3);
    empty.document()->setDefaultFont(tiny);
    empty.resize(300, 50);
    view->fitBrowser(&empty);
    QCOMPARE(empty.height(), 10);
    // Both browsers live on the stack although the column is their parent. Declared after the
    // view, they are destroyed before it and leave the column's children, so they are not deleted
    // twice.
    QTextBrowser text(view->m_column);
    text.resize(300, 50);
    text.setPlainText(QStringLiteral("one\ntwo\nthree"));
    view->fitBrowser(&text);
    // The height is rounded up and given 2 px more: a document 50.4 px high would give 53.
    // Rounding down could cut the last line or make the text scrollable.
    QCOMPARE(text.height(), int(std::ceil(text.document()->size().height())) + 2);
    QCOMPARE(text.sizePolicy().verticalPolicy(), QSizePolicy::Fixed);
}

void TestTranscriptView::motionOffLeavesNoEffect()
{
    auto view = newView();
    QVERIFY(view);
    view->appendSystem(QStringLiteral("still"));
    view->appendBubble(QStringLiteral("agent"), {}, QStringLiteral("answer"));
    QVERIFY(!view->itemAt(0).content->graphicsEffect());
    // The answer is the stricter case of the two, since system lines come without a fade even when
    // motion is on.
    QVERIFY(!view->itemAt(1).content->graphicsEffect());
}

void TestTranscriptView::fadeInEndsOpaque()
{
    auto view = newView();
    QVERIFY(view);
    view->setMotionEnabled(true);
    // System lines come without a fade; an activity summary fades in.
    view->appendActivitySummary(QStringLiteral("fading"));
    QWidget *content = view->itemAt(0).content;
    auto *effect = qobject_cast<QGraphicsOpacityEffect *>(content->graphicsEffect());
    QVERIFY(effect);
    QVERIFY(effect->opacity() < 1.0);
    // The effect has to be removed at the end, not just reach full opacity, because an effect that
    // stays on keeps sending the row's paints through it.
    QTRY_VERIFY_WITH_TIMEOUT(!content->graphicsEffect(), 10000);
}

namespace {

// The row's fade-in held at `opacity`: its effect, or null when the row
// does not fade.
QGraphicsOpacityEffect *pauseFade(QWidget *content, double opacity)
{
    // Accepts null content, as a row not built yet has, and then returns null, so the caller's
    // check fails cleanly.
    auto *effect = content ? qobject_cast<QGraphicsOpacityEffect *>(content->graphicsEffect()) : nullptr;
    auto *fade = content ? content->findChild<QPropertyAnimation *>() : nullptr;
    if (!effect || !fade)
        return nullptr;
    // Paused before the opacity is set, since the next step of a running animation would overwrite
    // it. The fade then stays where it is for as long as the test needs.
    fade->pause();
    effect->setOpacity(opacity);
    return effect;
}

// Records the rects its watched widgets are asked to paint.
class PaintRects final : public QObject {
public:
    QList<QRect> rects;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // Installed only on widgets the test picks, so unlike the filter used on the whole
        // application it needs no check of the receiver's type.
        if (event->type() == QEvent::Paint)
            rects << static_cast<QPaintEvent *>(event)->rect();
        return QObject::eventFilter(watched, event);
    }
};

} // namespace

void TestTranscriptView::fadingRowPaintsWhatItShows_data()
{
    // Streamed answers come in through the delta calls and the others whole, because the text
    // reaches the browser by different ways and both must paint only what shows.
    QTest::addColumn<bool>("streamed");
    QTest::addColumn<int>("lines");
    QTest::addColumn<bool>("scrolledIn");
    QTest::newRow("a short answer shows whole") << false << 2 << false;
    QTest::newRow("an answer taller than the view") << false << 400 << false;
    QTest::newRow("an answer taller than the view, scrolled to its middle") << false << 400 << true;
    QTest::newRow("a short streamed answer shows whole") << true << 2 << false;
    QTest::newRow("a streamed answer taller than the view") << true << 400 << false;
}

// Half way through its fade a row paints only what the viewport shows, and
// those pixels are the ones Qt's own opacity effect paints.
void TestTranscriptView::fadingRowPaintsWhatItShows()
{
    QFETCH(bool, streamed);
    QFETCH(int, lines);
    QFETCH(bool, scrolledIn);
    auto view = newView(640, 300);
    QVERIFY(view);
    view->setMotionEnabled(true);
    const QString text = QStringLiteral("A line of the answer, long enough to wrap once or twice in the row.\n").repeated(lines);
    if (streamed) {
        view->beginAssistantStream(QStringLiteral("Agent"));
        view->appendAssistantDelta(text);
    } else {
        view->appendBubble(QStringLiteral("agent"), QString(), text);
    }
    const int row = view->itemCount() - 1;
    QWidget *content = view->itemAt(row).content;
    QVERIFY(pauseFade(content, 0.5));
    // The text is in its browser before the paint that counts.
    QTRY_VERIFY_WITH_TIMEOUT(view->itemAt(row).browser
                                 && view->itemAt(row).browser->toPlainText().contains(QStringLiteral("A line of the answer")),
                             10000);
    QVERIFY(settle(view.get()));
    if (scrolledIn) {
        // The row's middle in the coordinates of the scrolled widget is also the scroll value that
        // brings it to the top of the viewport. The row is then cut above and below.
        view->verticalScrollBar()->setValue(content->mapTo(view->widget(), QPoint(0, content->height() / 2)).y());
        QVERIFY(settle(view.get()));
        QVERIFY(content->mapTo(view->viewport(), QPoint(0, 0)).y() < 0);
    }
    const bool taller = content->height() > view->viewport()->height();
    // Ties the sizes to the data: 2 repeats of the text must fit the 300 px view and 400 must not,
    // or the rows would not test what their names say.
    QCOMPARE(taller, lines > 10);
    PaintRects painted;
    const auto browsers = content->findChildren<QTextBrowser *>();
    QVERIFY(!browsers.isEmpty());
    // Text browsers paint on their viewport widget, so the filter has to sit there to see the
    // rects.
    for (QTextBrowser *browser : browsers)
        browser->viewport()->installEventFilter(&painted);
    const QImage ours = view->grab().toImage();
    QVERIFY(!painted.rects.isEmpty());
    for (const QRect &rect : std::as_const(painted.rects))
        QVERIFY2(rect.height() <= view->viewport()->height(),
                 qPrintable(QStringLiteral("painted %1 px of a %2 px viewport").arg(rect.height()).arg(view->viewport()->height())));
    // Setting a new effect deletes the row's own one, so this comes after the first picture has
    // been taken.
    auto *plain = new QGraphicsOpacityEffect;
    plain->setOpacity(0.5);
    content->setGraphicsEffect(plain);
    const QImage qts = view->grab().toImage();
    QCOMPARE(ours, qts);
}

void TestTranscriptView::fadingRowLooksAsQtFadesIt_data()
{
    QTest::addColumn<QString>("answer");
    // Place says where the viewport cuts the row, and meanwhile what happens once the fade is held
    // and painted: a scroll, another width, or for "dark" and "rtl" a setting made before the view
    // exists.
    QTest::addColumn<QString>("place");
    QTest::addColumn<QString>("meanwhile");
    QTest::addColumn<double>("opacity");
    QTest::addColumn<double>("ratio");
    const QString prose = QStringLiteral("A line of the answer, long enough to wrap once or twice in the row.\n").repeated(300);
    QString cards;
    // Twelve steps, each with a line of prose, a code card and a table, so that nested widgets are
    // cut by the viewport's edges and not just plain text.
    for (int i = 0; i < 12; ++i)
        cards += QStringLiteral("Step %1 of the plan.\n\n```cpp src/step%1.cpp\nint step%1() { return %1; }\n```\n\n"
                                "| name | value |\n|---|---|\n| step | %1 |\n| long | a cell wide enough to wrap in its column |\n\n")
                     .arg(i);
    const QString rtl = QStringLiteral("سطر من الإجابة طويل بما يكفي ليلتف مرة أو مرتين في الصف.\n").repeated(300);
    QTest::newRow("prose cut at the top by an odd pixel") << prose << QStringLiteral("top+1") << QString() << 0.5 << 1.0;
    QTest::newRow("prose cut at both ends") << prose << QStringLiteral("middle") << QString() << 0.5 << 1.0;
    QTest::newRow("prose cut at the bottom") << prose << QStringLiteral("start") << QString() << 0.5 << 1.0;
    QTest::newRow("prose scrolled by an odd step while fading") << prose << QStringLiteral("middle") << QStringLiteral("scroll") << 0.5 << 1.0;
    QTest::newRow("prose made narrower while fading") << prose << QStringLiteral("middle") << QStringLiteral("narrow") << 0.5 << 1.0;
    QTest::newRow("prose made wider while fading") << prose << QStringLiteral("middle") << QStringLiteral("wide") << 0.5 << 1.0;
    QTest::newRow("prose in the dark theme") << prose << QStringLiteral("middle") << QStringLiteral("dark") << 0.5 << 1.0;
    QTest::newRow("right-to-left prose") << rtl << QStringLiteral("middle") << QStringLiteral("rtl") << 0.5 << 1.0;
    QTest::newRow("code cards and tables cut at both ends") << cards << QStringLiteral("middle") << QString() << 0.5 << 1.0;
    QTest::newRow("code cards and tables scrolled while fading") << cards << QStringLiteral("top+1") << QStringLiteral("scroll") << 0.5 << 1.0;
    QTest::newRow("an early frame of the fade") << prose << QStringLiteral("middle") << QString() << 0.02 << 1.0;
    QTest::newRow("a late frame of the fade") << prose << QStringLiteral("middle") << QString() << 0.98 << 1.0;
    QTest::newRow("prose cut at the top by an odd pixel, device pixel ratio 1.5")
        << prose << QStringLiteral("top+1") << QString() << 0.5 << 1.5;
    QTest::newRow("prose scrolled by an odd step while fading, device pixel ratio 1.5")
        << prose << QStringLiteral("middle") << QStringLiteral("scroll") << 0.5 << 1.5;
    QTest::newRow("code cards and tables cut at both ends, device pixel ratio 1.25")
        << cards << QStringLiteral("middle") << QString() << 0.5 << 1.25;
    QTest::newRow("right-to-left prose, device pixel ratio 1.25") << rtl << QStringLiteral("middle") << QStringLiteral("rtl") << 0.5 << 1.25;
    QTest::newRow("prose cut at both ends, device pixel ratio 2") << prose << QStringLiteral("middle") << QString() << 0.5 << 2.0;
}

// A tall answer faded part way, cut by the viewport: the window shows what
// Qt's own opacity effect paints, on screen and in a grab, whatever happens
// to the view meanwhile.
void TestTranscriptView::fadingRowLooksAsQtFadesIt()
{
    QFETCH(QString, answer);
    QFETCH(QString, place);
    QFETCH(QString, meanwhile);
    QFETCH(double, opacity);
    QFETCH(double, ratio);
    const QString sheet = qApp->styleSheet();
    const QPalette palette = QApplication::palette();
    // Three application-wide settings may change in this test, and a failing check returns early,
    // so they are put back by a guard.
    const auto restore = qScopeGuard([&] {
        QApplication::setLayoutDirection(Qt::LeftToRight);
        qApp->setStyleSheet(sheet);
        QApplication::setPalette(palette);
    });
    AppSettings settings;
    ThemeManager theme(&settings);
    theme.applyResolvedTheme(meanwhile == QLatin1String("dark") ? ThemeManager::ResolvedTheme::Dark
                                                                : ThemeManager::ResolvedTheme::Light);
    if (meanwhile == QLatin1String("rtl"))
        QApplication::setLayoutDirection(Qt::RightToLeft);
    // The odd height puts the viewport's bottom edge on uneven coordinates, where rounding in a
    // picture kept by the effect would show.
    auto view = newView(640, 301);
    QVERIFY(view);
    view->setMotionEnabled(true);
    view->appendBubble(QStringLiteral("agent"), QString(), answer);
    const int row = view->itemCount() - 1;
    QWidget *content = view->itemAt(row).content;
    // Held at one opacity throughout, so all pictures below show the same moment of the fade
    // however long they take.
    QGraphicsOpacityEffect *effect = pauseFade(content, opacity);
    QVERIFY(effect);
    QVERIFY(settle(view.get()));
    const int top = content->mapTo(view->widget(), QPoint(0, 0)).y();
    // "top+1" hides just the first pixel row of the answer, "middle" cuts it at both ends, and
    // "start" stands up to 41 px above it so that only the bottom is cut.
    if (place == QLatin1String("top+1"))
        view->verticalScrollBar()->setValue(top + 1);
    else if (place == QLatin1String("middle"))
        view->verticalScrollBar()->setValue(top + content->height() / 2 + 1);
    else
        view->verticalScrollBar()->setValue(qMax(0, top - 41));
    QVERIFY(settle(view.get()));
    QVERIFY(content->height() > view->viewport()->height());
    // Takes the window as it stands on the screen, after pending paints have run. Pixel format and
    // ratio are made the same as in the other pictures, so that only the pixels can differ.
    const auto screen = [&] {
        QCoreApplication::processEvents();
        QImage image = view->screen()->grabWindow(view->winId()).toImage().convertToFormat(QImage::Format_RGB32);
        image.setDevicePixelRatio(1.0);
        return image;
    };
    // A screen of that many device pixels a pixel, as a grab does for the window's own.
    const auto grabbed = [&] {
        // Sized in device pixels: 640 by 301 at a ratio of 1.5 becomes 960 by 452. The ratio set
        // on the pixmap makes the view paint at that scale without a screen of its kind.
        QPixmap pixmap(view->size() * ratio);
        pixmap.setDevicePixelRatio(ratio);
        // Filled first, so that any pixel the view leaves unpainted has the same colour in both
        // pictures.
        pixmap.fill(Qt::black);
        view->render(&pixmap);
        QImage image = pixmap.toImage().convertToFormat(QImage::Format_RGB32);
        image.setDevicePixelRatio(1.0);
        return image;
    };
    // Paints of our effect reach the screen first; then the change.
    QImage before = screen();
    QVERIFY(!before.isNull());
    if (meanwhile == QLatin1String("scroll")) {
        // An odd distance, so the rows do not land on the same grid as before and a kept picture
        // moved by a wrong amount would be off.
        view->verticalScrollBar()->setValue(view->verticalScrollBar()->value() + 37);
    } else if (meanwhile == QLatin1String("narrow")) {
        view->resize(431, 301);
    } else if (meanwhile == QLatin1String("wide")) {
        view->resize(877, 301);
    }
    QVERIFY(settle(view.get()));
    // The view's own effect must still be in place after the change. Otherwise the pictures called
    // ours would show a row without it and prove nothing.
    QVERIFY(content->graphicsEffect() == effect);
    QCOMPARE(content->mapTo(view->viewport(), QPoint(0, 0)).y() < 0, place != QLatin1String("start"));
    const QImage oursOnScreen = screen();
    const QImage ours = grabbed();
    auto *plain = new QGraphicsOpacityEffect;
    plain->setOpacity(opacity);
    // The earlier effect is deleted by this call, so its pointer must not be used from here on.
    // All pictures of it have been taken by now.
    content->setGraphicsEffect(plain);
    QVERIFY(settle(view.get()));
    const QImage qts = grabbed();
    const QImage qtsOnScreen = screen();
    QCOMPARE(ours, qts);
    // The screen shows the window's own ratio.
    if (qFuzzyCompare(ratio, view->devicePixelRatioF()) && qtsOnScreen.size() == qts.size()) {
        // Qt's effect on the screen is compared first. If that already differs from the grab, the
        // capture is to blame and not the view's effect.
        QCOMPARE(qtsOnScreen, qts);
        QCOMPARE(oursOnScreen, qts);
    }
}

void TestTranscriptView::spinnerOpacityBounds_data()
{
    // Values are held between 0.28 and 1.0: 0.1 is raised to the floor and 1.5 lowered to the
    // ceiling.
    QTest::addColumn<double>("value");
    QTest::addColumn<double>("stored");
    QTest::newRow("below") << 0.1 << 0.28;
    QTest::newRow("at the floor") << 0.28 << 0.28;
    QTest::newRow("inside") << 0.5 << 0.5;
    QTest::newRow("above") << 1.5 << 1.0;
}

void TestTranscriptView::spinnerOpacityBounds()
{
    QFETCH(double, value);
    QFETCH(double, stored);
    ChatTranscriptView view;
    // Set by name, the way a property animation would. The call returns true only for a property
    // the class declares.
    QVERIFY(view.setProperty("spinnerOpacity", value));
    QCOMPARE(view.spinnerOpacity(), stored);
}

void TestTranscriptView::waitingShellCountsDown()
{
    auto view = newView();
    QVERIFY(view);
    const QJsonObject payload{{"tool_call_id", "w1"},
                              {"arguments", QJsonObject{{"command", "sleep 60"}, {"block_until_ms", 30000.7}}}};
    view->appendToolCard(QStringLiteral("Shell"), payload, false);
    QCOMPARE(view->itemCount(), 1);
    // Moves the start 10 s back. Of the 30000.7 ms allowed about 20000 are then left, which rounds
    // up to 20 seconds; the fraction shows that a limit that is no whole number is accepted.
    view->m_items[0].startedAtMs = QDateTime::currentMSecsSinceEpoch() - 10000;
    view->startBusyMotion();
    auto *detail = view->itemAt(0).content->findChild<QLabel *>(QStringLiteral("chatToolDetail"));
    QVERIFY(detail);
    // 20 s left at the first tick; a slow machine may tick a second later.
    static const QRegularExpression waiting(QStringLiteral("^Waiting up (19|20) sec$"));
    QTRY_VERIFY_WITH_TIMEOUT(waiting.match(detail->text()).hasMatch(), 10000);
    QCOMPARE(detail->textFormat(), Qt::PlainText);
    // Without a start time the label is left alone.
    view->appendToolCard(QStringLiteral("Await"), {{"tool_call_id", "w2"}, {"arguments", QJsonObject{{"block_until_ms", 5000}}}},
                         false);
    // Zero stands for no known start time, from which no remaining time could be worked out.
    view->m_items[1].startedAtMs = 0;
    auto *other = view->itemAt(1).content->findChild<QLabel *>(QStringLiteral("chatToolDetail"));
    const QString before = other->text();
    view->tickSpinners();
    QCOMPARE(other->text(), before);
}

void TestTranscriptView::lastRunningRowStopsTheTimer()
{
    auto view = newView();
    QVERIFY(view);
    view->appendToolCard(QStringLiteral("Read"), {{"tool_call_id", "r1"}}, false);
    view->startBusyMotion();
    QVERIFY(view->m_spinnerTimer->isActive());
    view->tickSpinners();
    // A tick while the row is still running must not stop the timer, or the spinner would freeze
    // after its first step.
    QVERIFY(view->m_spinnerTimer->isActive());
    // The same call id with a result updates row 0 instead of adding another. With no running row
    // left, the timer has to stop and the opacity go back to 1.0.
    view->appendToolCard(QStringLiteral("Read"), {{"tool_call_id", "r1"}, {"ok", true}}, true);
    QVERIFY(!view->isRunningAt(0));
    QTRY_VERIFY_WITH_TIMEOUT(!view->m_spinnerTimer->isActive(), 10000);
    QCOMPARE(view->spinnerOpacity(), 1.0);
}

void TestTranscriptView::waitingText_data()
{
    QTest::addColumn<qint64>("ms");
    QTest::addColumn<QString>("text");
    // Time is rounded up to whole seconds before it is split: 59001 ms becomes 60 s and reads "1
    // min 0 sec", 119500 ms becomes 120 s. Minutes are not turned into hours, and nothing left to
    // wait gives the text without a number.
    QTest::newRow("negative") << qint64(-5) << QStringLiteral("Waiting…");
    QTest::newRow("zero") << qint64(0) << QStringLiteral("Waiting…");
    QTest::newRow("one ms") << qint64(1) << QStringLiteral("Waiting up 1 sec");
    QTest::newRow("59000") << qint64(59000) << QStringLiteral("Waiting up 59 sec");
    QTest::newRow("59001") << qint64(59001) << QStringLiteral("Waiting up 1 min 0 sec");
    QTest::newRow("125 s") << qint64(125000) << QStringLiteral("Waiting up 2 min 5 sec");
    QTest::newRow("just under two minutes") << qint64(119500) << QStringLiteral("Waiting up 2 min 0 sec");
    QTest::newRow("an hour") << qint64(3600000) << QStringLiteral("Waiting up 60 min 0 sec");
}

void TestTranscriptView::waitingText()
{
    QFETCH(qint64, ms);
    QFETCH(QString, text);
    QCOMPARE(ChatTranscriptView::formatWaitingUp(ms), text);
}

void TestTranscriptView::shortPath_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("shown");
    // Up to 56 characters a path is kept whole. A longer one becomes an ellipsis and its last 54
    // characters, so the 60 characters below end up as 55 and the file name's end stays readable.
    const QString fiftySix = QString(56, QLatin1Char('a'));
    QTest::newRow("short") << "src/a.cpp" << "src/a.cpp";
    QTest::newRow("56 chars kept") << fiftySix << fiftySix;
    QTest::newRow("60 chars shortened") << QStringLiteral("abcd") + fiftySix
                                        << QString(QChar(0x2026)) + fiftySix.right(54);
}

void TestTranscriptView::shortPath()
{
    QFETCH(QString, path);
    QFETCH(QString, shown);
    QCOMPARE(ChatTranscriptView::shortPath(path), shown);
}

void TestTranscriptView::rowsHonourTheColumn_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("width");
    // Two widths and six kinds give 12 rows. The narrow one tests whether long content is broken
    // or cut, the wide one whether it stops at the column.
    for (int width : {380, 1200}) {
        for (const char *kind : {"change card", "prose", "prose with a long path", "code", "error", "system line"})
            QTest::newRow(qPrintable(QStringLiteral("%1 at %2").arg(QLatin1String(kind)).arg(width)))
                << QString::fromLatin1(kind) << width;
    }
}

// Every row fits the column: nothing runs past its right edge into the
// scroll bar's strip or out of sight.
void TestTranscriptView::rowsHonourTheColumn()
{
    QFETCH(QString, kind);
    QFETCH(int, width);
    auto view = newView(width, 500);
    QVERIFY(view);
    // Long and without a space, so there is no ordinary place to wrap it. This is what would push
    // a row past the narrow column.
    const QString path = QStringLiteral("src/some/rather/deep/folder/with/a/long/name/settings_migration_helpers.cpp");
    if (kind == QLatin1String("change card")) {
        QJsonObject payload{{QStringLiteral("tool_call_id"), QStringLiteral("w1")},
                            {QStringLiteral("ok"), true},
                            {QStringLiteral("arguments"),
                             QJsonObject{{QStringLiteral("path"), path},
                                         {QStringLiteral("content"),
                                          QStringLiteral("const char *kGreeting = \"a long line of code that goes on "
                                                         "and on past any narrow column\";\n")}}},
                            {QStringLiteral("data"), QJsonObject{{QStringLiteral("staged"), true},
                                                                 {QStringLiteral("created"), true}}}};
        view->appendToolCard(QStringLiteral("fs.write"), payload, true);
    } else if (kind == QLatin1String("prose")) {
        view->appendBubble(QStringLiteral("assistant"), QString(),
                           QStringLiteral("The parser now skips blank lines, keeps comments in place and reports "
                                          "the first error with its line and column, so a user sees where to look."));
    } else if (kind == QLatin1String("prose with a long path")) {
        view->appendBubble(QStringLiteral("assistant"), QString(), QStringLiteral("See `%1` and %1.").arg(path));
    } else if (kind == QLatin1String("code")) {
        view->appendBubble(QStringLiteral("assistant"), QString(),
                           QStringLiteral("```cpp\nint main() { return run(\"%1\"); }\n```").arg(path));
    } else if (kind == QLatin1String("error")) {
        view->showTurnError(QStringLiteral("The model service refused the request: the context window of the chosen "
                                           "model is full (%1).")
                                .arg(path),
                            true);
    } else {
        view->appendSystem(QStringLiteral("• restored checkpoint (2 file(s)) \u21a9 %1").arg(path));
    }
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    // Saved before the checks, so the picture is there to look at when one of them fails.
    QVERIFY(TestShots::save(view.get(), QStringLiteral("transcript"),
                            QStringLiteral("fit-%1").arg(QString::fromUtf8(QTest::currentDataTag()).replace(' ', '-'))));
    auto *column = view->findChild<QWidget *>(QStringLiteral("chatTranscriptColumn"));
    QVERIFY(column);
    // The limit is the column's own edge or the end of what the viewport shows of it, whichever
    // comes first. QRect::right() is x + width - 1, so in a column of 1200 px the last pixel
    // allowed is 1199.
    const int right = qMin(column->width(), view->viewport()->width() - column->x());
    int checked = 0;
    for (QWidget *widget : column->findChildren<QWidget *>()) {
        // Visibility is asked relative to the column, so widgets inside a collapsed part are
        // skipped, while those merely scrolled out of view are still checked.
        if (!widget->isVisibleTo(column) || widget->width() <= 0)
            continue;
        const QRect rect(widget->mapTo(column, QPoint(0, 0)), widget->size());
        ++checked;
        QVERIFY2(rect.right() < right,
                 qPrintable(QStringLiteral("%1 %2 ends at %3, the column at %4")
                                .arg(QString::fromLatin1(widget->metaObject()->className()), widget->objectName())
                                .arg(rect.right())
                                .arg(right)));
    }
    // A column without visible widgets would pass the loop unchecked, so at least one is required.
    QVERIFY(checked > 0);
}

VORLEX_TEST_GUI_MAIN(TestTranscriptView)
#include "tst_transcriptview.moc"
