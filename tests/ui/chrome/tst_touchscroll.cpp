/*
 * Checks that touch gestures on a scroll area are sorted into taps, which reach the button under
 * the finger, and drags, which move the scroll bar, while a real mouse keeps its usual effect. The
 * tests build a fresh ButtonList, install TouchScroll on its area and send synthetic events, then
 * read the outcome from two sides: the scroll bar's value, and the counters of the CountingButton
 * together with its clicked signal. The touch device and a drag distance of 4 are set up once in
 * initTestCase and shared, so a test that changes the distance has to put it back.
 */
#include "tests/support/testenv.h"
#include "ui/chrome/touchscroll.h"

#include <QApplication>
#include <QMenu>
#include <QPointingDevice>
#include <QPushButton>
#include <QScopeGuard>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

namespace {

// A button that counts the presses and releases that reach it, and where.
class CountingButton final : public QPushButton {
public:
    using QPushButton::QPushButton;
    // Counts presses of whichever mouse button, so a right press raises it too.
    int presses = 0;
    int releases = 0;
    QPoint lastRelease;

protected:
    void mousePressEvent(QMouseEvent *e) override
    {
        ++presses;
        QPushButton::mousePressEvent(e);
    }
    void mouseReleaseEvent(QMouseEvent *e) override
    {
        // Counted and stored before the base class handles the release, because that call emits
        // clicked and a slot would otherwise see the old values.
        ++releases;
        lastRelease = e->position().toPoint();
        QPushButton::mouseReleaseEvent(e);
    }
};

// A scroll area holding a column of tall buttons, shown and laid out.
struct ButtonList {
    ButtonList()
    {
        area.resize(300, 300);
        auto *content = new QWidget;
        layout = new QVBoxLayout(content);
        for (int i = 0; i < 20; ++i) {
            auto *b = new CountingButton(QStringLiteral("Row %1").arg(i));
            // Twenty rows of at least 60 make the content at least 1200 high in an area of 300, so
            // the range is at least 900 and a drag of 150 is not cut off at the end.
            b->setMinimumHeight(60);
            layout->addWidget(b);
            buttons.append(b);
        }
        area.setWidget(content);
        // The content takes the viewport's width, while the rows' minimum heights still force
        // vertical scrolling.
        area.setWidgetResizable(true);
        area.show();
    }
    QScrollArea area;
    QVBoxLayout *layout = nullptr;
    // Not owned: the buttons belong to the content widget, which the area deletes, so the pointers
    // are good only while this struct lives.
    QList<CountingButton *> buttons;
};

} // namespace

class TestTouchScroll : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void tapOrScroll_data();
    void tapOrScroll();
    void cancelClicksNothing();
    void horizontalWithoutRangeOnlyScrollsVertically();
    void mouseDragSelectsAsBefore();
    void mouseFromATouchScreenScrolls();
    void installTwiceAddsNoSecondFilter();
    void laterRowIsCovered();
    void popupChildIsNot();
    void thresholdFollowsTheDragDistance();

private:
    QPointingDevice *m_touch = nullptr;
};

void TestTouchScroll::initTestCase()
{
    m_touch = QTest::createTouchDevice();
    // A failure here keeps Qt Test from running the test functions, so they use m_touch without
    // checking it.
    QVERIFY(m_touch);
    QApplication::setStartDragDistance(4);
}

void TestTouchScroll::tapOrScroll_data()
{
    QTest::addColumn<QPoint>("move");
    QTest::addColumn<bool>("tap");
    QTest::addColumn<int>("scrolled");
    // The two rows with 2 across bracket the threshold: 2 + 5 = 7 is still a tap although the drag
    // distance is 4, and 2 + 6 = 8 scrolls.
    QTest::newRow("5 down and 2 across is a tap") << QPoint(2, 5) << true << 0;
    QTest::newRow("still finger is a tap") << QPoint(0, 0) << true << 0;
    // The bar moves by the full 6: the pixels spent on reaching the threshold are not lost.
    QTest::newRow("6 down and 2 across scrolls the whole offset") << QPoint(2, -6) << false << 6;
    QTest::newRow("a long drag up scrolls towards the end") << QPoint(0, -150) << false << 150;
    // The bar is clamped at 0, yet the gesture still counts as a drag, so nothing is clicked.
    QTest::newRow("a drag down at the top stays at the top") << QPoint(0, 150) << false << 0;
}

void TestTouchScroll::tapOrScroll()
{
    QFETCH(QPoint, move);
    QFETCH(bool, tap);
    QFETCH(int, scrolled);

    ButtonList list;
    TouchScroll::install(&list.area);
    QVERIFY(QTest::qWaitForWindowExposed(&list.area));
    CountingButton *button = list.buttons.at(1);
    QSignalSpy clicked(button, &QPushButton::clicked);
    // The area has no parent, so this is the area itself, and the touch points are given in its
    // coordinates.
    QWidget *window = list.area.window();
    const QPoint start = button->mapTo(window, QPoint(40, 30));

    // The temporary sequence sends its event when it is destroyed at the end of the statement, so
    // press, move and release arrive one by one.
    QTest::touchEvent(window, m_touch).press(0, start, window);
    QTest::touchEvent(window, m_touch).move(0, start + move, window);
    QTest::touchEvent(window, m_touch).release(0, start + move, window);

    QCOMPARE(list.area.verticalScrollBar()->value(), scrolled);
    QCOMPARE(clicked.count(), tap ? 1 : 0);
    // A scroll must leave even the press count at 0, so the press has to be held back until the
    // gesture is known to be a tap.
    QCOMPARE(button->presses, tap ? 1 : 0);
    QCOMPARE(button->releases, tap ? 1 : 0);
    // The button gets the place where the finger lifted: a move of (2, 5) from (40, 30) gives (42,
    // 35).
    if (tap)
        QCOMPARE(button->lastRelease, QPoint(40, 30) + move);
}

void TestTouchScroll::cancelClicksNothing()
{
    ButtonList list;
    TouchScroll::install(&list.area);
    QVERIFY(QTest::qWaitForWindowExposed(&list.area));
    CountingButton *button = list.buttons.at(0);
    QSignalSpy clicked(button, &QPushButton::clicked);
    QWidget *window = list.area.window();
    const QPoint start = button->mapTo(window, QPoint(40, 30));
    QTest::touchEvent(window, m_touch).press(0, start, window);
    // 20 pixels is past the threshold, so the cancel below interrupts a running scroll and not an
    // undecided press.
    QTest::touchEvent(window, m_touch).move(0, start + QPoint(0, -20), window);
    QCOMPARE(list.area.verticalScrollBar()->value(), 20);
    QTouchEvent cancel(QEvent::TouchCancel, m_touch);
    QApplication::sendEvent(button, &cancel);
    // The gesture is over: a later release finds nothing to finish.
    QTest::touchEvent(window, m_touch).release(0, start, window);
    QCOMPARE(clicked.count(), 0);
    QCOMPARE(button->presses, 0);
}

void TestTouchScroll::horizontalWithoutRangeOnlyScrollsVertically()
{
    ButtonList list;
    TouchScroll::install(&list.area);
    QVERIFY(QTest::qWaitForWindowExposed(&list.area));
    QCOMPARE(list.area.horizontalScrollBar()->maximum(), 0);
    QWidget *window = list.area.window();
    const QPoint start = list.buttons.at(0)->mapTo(window, QPoint(40, 30));
    QTest::touchEvent(window, m_touch).press(0, start, window);
    // The move is larger sideways than upwards, and the 30 vertical pixels must scroll all the
    // same.
    QTest::touchEvent(window, m_touch).move(0, start + QPoint(-40, -30), window);
    QTest::touchEvent(window, m_touch).release(0, start + QPoint(-40, -30), window);
    QCOMPARE(list.area.horizontalScrollBar()->value(), 0);
    QCOMPARE(list.area.verticalScrollBar()->value(), 30);
}

void TestTouchScroll::mouseDragSelectsAsBefore()
{
    ButtonList list;
    TouchScroll::install(&list.area);
    QVERIFY(QTest::qWaitForWindowExposed(&list.area));
    CountingButton *button = list.buttons.at(0);
    QSignalSpy clicked(button, &QPushButton::clicked);
    // A real mouse: the button sees its own press and release, and a drag
    // scrolls nothing.
    QTest::mousePress(button, Qt::LeftButton, {}, QPoint(10, 10));
    // 30 pixels would be a drag for a finger, and the button would then see no press. The release
    // at (12, 20) is inside the button, which Qt requires for a click.
    QTest::mouseMove(button, QPoint(12, 40));
    QTest::mouseRelease(button, Qt::LeftButton, {}, QPoint(12, 20));
    QCOMPARE(button->presses, 1);
    QCOMPARE(button->releases, 1);
    QCOMPARE(clicked.count(), 1);
    QCOMPARE(list.area.verticalScrollBar()->value(), 0);
    // A right press from anywhere passes untouched.
    QTest::mousePress(button, Qt::RightButton, {}, QPoint(10, 10));
    QCOMPARE(button->presses, 2);
}

void TestTouchScroll::mouseFromATouchScreenScrolls()
{
    ButtonList list;
    TouchScroll::install(&list.area);
    QVERIFY(QTest::qWaitForWindowExposed(&list.area));
    CountingButton *button = list.buttons.at(0);
    QSignalSpy clicked(button, &QPushButton::clicked);
    const auto send = [&](QEvent::Type type, QPoint local, Qt::MouseButton b, Qt::MouseButtons held) {
        // Passing m_touch as the device marks the event as coming from a touch screen. The global
        // position is worked out on sending: once the move has scrolled the button up by 30, the
        // same local point lies 30 pixels higher on the screen.
        QMouseEvent e(type, local, local, button->mapToGlobal(local), b, held, Qt::NoModifier, m_touch);
        QApplication::sendEvent(button, &e);
    };
    send(QEvent::MouseButtonPress, QPoint(20, 40), Qt::LeftButton, Qt::LeftButton);
    send(QEvent::MouseMove, QPoint(20, 10), Qt::NoButton, Qt::LeftButton);
    send(QEvent::MouseButtonRelease, QPoint(20, 10), Qt::LeftButton, Qt::NoButton);
    // The move alone gives 40 - 10 = 30; the release must add nothing to it.
    QCOMPARE(list.area.verticalScrollBar()->value(), 30);
    QCOMPARE(button->presses, 0);
    QCOMPARE(clicked.count(), 0);
    // A right press from the touch screen passes untouched.
    send(QEvent::MouseButtonPress, QPoint(20, 40), Qt::RightButton, Qt::RightButton);
    QCOMPARE(button->presses, 1);
}

void TestTouchScroll::installTwiceAddsNoSecondFilter()
{
    ButtonList list;
    TouchScroll::install(&list.area);
    TouchScroll::install(&list.area);
    TouchScroll::install(nullptr);
    QVERIFY(QTest::qWaitForWindowExposed(&list.area));
    // One relay: a tap clicks once, not twice.
    CountingButton *button = list.buttons.at(2);
    QSignalSpy clicked(button, &QPushButton::clicked);
    QWidget *window = list.area.window();
    const QPoint start = button->mapTo(window, QPoint(40, 30));
    QTest::touchEvent(window, m_touch).press(0, start, window);
    QTest::touchEvent(window, m_touch).release(0, start, window);
    QCOMPARE(clicked.count(), 1);
    QCOMPARE(button->presses, 1);
    int relays = 0;
    // The relay is recognised by the class name QObject, which a subclass without the Q_OBJECT
    // macro also reports. Adding that macro to it would change the name and bring this count to 0.
    for (QObject *child : list.area.children())
        relays += !child->isWidgetType() && QByteArray(child->metaObject()->className()) == "QObject";
    QCOMPARE(relays, 1);
}

void TestTouchScroll::laterRowIsCovered()
{
    ButtonList list;
    TouchScroll::install(&list.area);
    auto *late = new CountingButton(QStringLiteral("Late row"));
    late->setMinimumHeight(60);
    list.layout->insertWidget(0, late);
    QVERIFY(QTest::qWaitForWindowExposed(&list.area));
    // A widget added to a layout already on screen is shown and placed from the event loop, hence
    // the retry. A y below 60 means the first row, as a second one starts at 60 or more.
    QTRY_VERIFY(late->isVisible() && late->y() < 60);
    QVERIFY(late->property("_vxTouchScroll").toBool());
    QWidget *window = list.area.window();
    const QPoint start = late->mapTo(window, QPoint(40, 30));
    QTest::touchEvent(window, m_touch).press(0, start, window);
    QTest::touchEvent(window, m_touch).move(0, start + QPoint(0, -40), window);
    QTest::touchEvent(window, m_touch).release(0, start + QPoint(0, -40), window);
    QCOMPARE(list.area.verticalScrollBar()->value(), 40);
    QCOMPARE(late->presses, 0);
}

void TestTouchScroll::popupChildIsNot()
{
    ButtonList list;
    TouchScroll::install(&list.area);
    // A menu is a window of its own although its parent is a row, so the marking must stop there
    // and not reach its children.
    auto *popup = new QMenu(list.buttons.at(0));
    auto *inside = new QWidget(popup);
    QVERIFY(!popup->property("_vxTouchScroll").toBool());
    QVERIFY(!inside->property("_vxTouchScroll").toBool());
    QVERIFY(!list.area.verticalScrollBar()->property("_vxTouchScroll").toBool());
    QVERIFY(list.area.viewport()->property("_vxTouchScroll").toBool());
    QVERIFY(list.area.property("_vxTouchScrollInstalled").toBool());
}

void TestTouchScroll::thresholdFollowsTheDragDistance()
{
    QApplication::setStartDragDistance(10);
    // Runs on an early return too: a failed check leaves the function, and the distance is
    // application-wide, so a leftover 10 would shift the threshold for a test run afterwards.
    const auto restore = qScopeGuard([] { QApplication::setStartDragDistance(4); });
    ButtonList list;
    TouchScroll::install(&list.area);
    QVERIFY(QTest::qWaitForWindowExposed(&list.area));
    CountingButton *button = list.buttons.at(1);
    QWidget *window = list.area.window();
    const QPoint start = button->mapTo(window, QPoint(40, 30));
    // 9 pixels: past 8 but short of the platform's 10.
    QTest::touchEvent(window, m_touch).press(0, start, window);
    QTest::touchEvent(window, m_touch).move(0, start + QPoint(0, -9), window);
    QTest::touchEvent(window, m_touch).release(0, start + QPoint(0, -9), window);
    QCOMPARE(list.area.verticalScrollBar()->value(), 0);
    QCOMPARE(button->presses, 1);
}

VORLEX_TEST_GUI_MAIN(TestTouchScroll)
#include "tst_touchscroll.moc"
