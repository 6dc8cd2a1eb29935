/*
 * Checks how a window width is turned into one of three layout modes, and how a window is cut down
 * and moved to fit a screen area. The mode rule is tested as a function of width and current mode,
 * with a 40 pixel gap between leaving a wider mode and regaining it, and through a widget, where
 * the width of its top-level window counts. Fitting is driven by a table of rectangles applied to
 * a Sized window, then tried on the primary screen.
 */
#include "tests/support/testenv.h"
#include "ui/chrome/workbenchlayout.h"

#include <QApplication>
#include <QTest>
#include <QWidget>

using Mode = WorkbenchLayout::Mode;
// Lets the enum serve as a test data column. The macro specialises a Qt template, so it has to
// stay outside the anonymous namespace.
Q_DECLARE_METATYPE(WorkbenchLayout::Mode)

namespace {

// A widget whose size hint a test chooses.
class Sized final : public QWidget {
public:
    explicit Sized(QSize hint)
        : m_hint(hint)
    {
    }
    QSize sizeHint() const override { return m_hint; }

private:
    QSize m_hint;
};

} // namespace

class TestWorkbenchLayout : public QObject {
    Q_OBJECT
private slots:
    void modeForWidth_data();
    void modeForWidth();
    void modeOfTakesTheTopLevelWidth();
    void namesAndNulls();
    void fitInto_data();
    void fitInto();
    void fitToScreenKeepsAFittingWindow();
};

void TestWorkbenchLayout::modeForWidth_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<Mode>("current");
    QTest::addColumn<Mode>("expected");
    const Mode D = WorkbenchLayout::Desktop, C = WorkbenchLayout::Compact, M = WorkbenchLayout::Mobile;
    // Desktop ends below 900, but compact needs 940 to return to it. At 920 a window therefore
    // keeps whichever of the two it had, and small resizes do not flip the layout back and forth.
    QTest::newRow("desktop stays at 900") << 900 << D << D;
    QTest::newRow("desktop turns compact at 899") << 899 << D << C;
    QTest::newRow("compact stays compact at 899") << 899 << C << C;
    QTest::newRow("compact stays compact at 939") << 939 << C << C;
    QTest::newRow("compact returns to desktop at 940") << 940 << C << D;
    QTest::newRow("desktop at 600 is compact") << 600 << D << C;
    QTest::newRow("compact at 600 stays compact") << 600 << C << C;
    QTest::newRow("desktop at 599 is mobile") << 599 << D << M;
    QTest::newRow("compact at 599 is mobile") << 599 << C << M;
    QTest::newRow("mobile at 599 stays mobile") << 599 << M << M;
    // The same gap at the lower boundary: mobile begins below 600 and is left only at 640.
    QTest::newRow("mobile at 600 stays mobile") << 600 << M << M;
    QTest::newRow("mobile at 639 stays mobile") << 639 << M << M;
    QTest::newRow("mobile at 640 is compact") << 640 << M << C;
    QTest::newRow("mobile at 939 is compact") << 939 << M << C;
    QTest::newRow("mobile at 940 is desktop") << 940 << M << D;
    QTest::newRow("mobile jumps straight to desktop at 1000") << 1000 << M << D;
    QTest::newRow("unknown current mode counts as desktop") << 899 << Mode(7) << C;
    // This row tells the fallback from compact, which would stay compact at 900.
    QTest::newRow("unknown current mode at 900") << 900 << Mode(-1) << D;
    QTest::newRow("zero width") << 0 << D << M;
    QTest::newRow("negative width") << -20 << C << M;
}

void TestWorkbenchLayout::modeForWidth()
{
    QFETCH(int, width);
    QFETCH(Mode, current);
    // QTEST reads the expected column of the current row itself, so it is not fetched above.
    QTEST(WorkbenchLayout::modeForWidth(width, current), "expected");
}

void TestWorkbenchLayout::modeOfTakesTheTopLevelWidth()
{
    QWidget window;
    window.resize(700, 500);
    auto *child = new QWidget(&window);
    child->resize(1200, 20);
    // By its own 1200 the child would be desktop; the window's 700 decides.
    QCOMPARE(WorkbenchLayout::modeOf(child), WorkbenchLayout::Compact);
    QVERIFY(WorkbenchLayout::touchFriendly(child));
    window.resize(1000, 500);
    QCOMPARE(WorkbenchLayout::modeOf(child), WorkbenchLayout::Desktop);
    QVERIFY(!WorkbenchLayout::touchFriendly(child));
    // Other widgets see plain boundaries: 900 is desktop for them.
    window.resize(900, 500);
    QCOMPARE(WorkbenchLayout::modeOf(child), WorkbenchLayout::Desktop);
    window.resize(599, 500);
    QCOMPARE(WorkbenchLayout::modeOf(child), WorkbenchLayout::Mobile);
}

void TestWorkbenchLayout::namesAndNulls()
{
    QCOMPARE(WorkbenchLayout::modeName(WorkbenchLayout::Desktop), QStringLiteral("desktop"));
    QCOMPARE(WorkbenchLayout::modeName(WorkbenchLayout::Compact), QStringLiteral("compact"));
    QCOMPARE(WorkbenchLayout::modeName(WorkbenchLayout::Mobile), QStringLiteral("mobile"));
    QCOMPARE(WorkbenchLayout::modeName(Mode(42)), QStringLiteral("desktop"));
    QCOMPARE(WorkbenchLayout::modeOf(nullptr), WorkbenchLayout::Desktop);
    QVERIFY(!WorkbenchLayout::touchFriendly(static_cast<const QWidget *>(nullptr)));
    QVERIFY(!WorkbenchLayout::isNarrow(WorkbenchLayout::Desktop));
    QVERIFY(WorkbenchLayout::isNarrow(WorkbenchLayout::Mobile));
    QCOMPARE(WorkbenchLayout::minimumWindowSize(), QSize(320, 480));
    // These two calls have no result to compare: they pass by returning without a crash.
    WorkbenchLayout::fitToScreen(nullptr, 12);
    WorkbenchLayout::fitInto(nullptr, QRect(0, 0, 100, 100), 12);
}

void TestWorkbenchLayout::fitInto_data()
{
    QTest::addColumn<QRect>("available");
    QTest::addColumn<bool>("shown");
    QTest::addColumn<QRect>("before");
    QTest::addColumn<QSize>("hint");
    QTest::addColumn<QSize>("minimum");
    QTest::addColumn<QRect>("after");
    QTest::addColumn<QSize>("minimumAfter");

    // With a margin of 12 the limit is 1366 - 24 = 1342 by 728 - 24 = 704. From x = 100 that would
    // end at 1442, so x becomes 1366 - 1342 = 24, and y likewise 728 - 704 = 24.
    QTest::newRow("too large on a laptop screen: limited and pushed inside")
        << QRect(0, 0, 1366, 728) << true << QRect(100, 50, 1400, 900) << QSize() << QSize()
        << QRect(24, 24, 1342, 704) << QSize(0, 0);
    // 200 - 24 = 176 and 300 - 24 = 276 are below the floors of 240 and 320. The result is larger
    // than the screen, and the top left corner is the one kept on it.
    QTest::newRow("a tiny screen still gets the floors")
        << QRect(0, 0, 200, 300) << true << QRect(0, 0, 500, 500) << QSize() << QSize() << QRect(0, 0, 240, 320)
        << QSize(0, 0);
    // The larger value wins on either side: 520 from the minimum, 300 from the hint.
    QTest::newRow("a hidden dialog takes its hint grown to its minimum")
        << QRect(0, 0, 1920, 1080) << false << QRect(10, 10, 1, 1) << QSize(500, 300) << QSize(520, 200)
        << QRect(10, 10, 520, 300) << QSize(520, 200);
    // 1280 - 24 = 1256 replaces the 1600, as Qt would not let the window shrink below its minimum.
    // The minimum height of 100 fits and stays.
    QTest::newRow("a minimum wider than the screen is lowered")
        << QRect(0, 0, 1280, 800) << true << QRect(0, 0, 1600, 600) << QSize() << QSize(1600, 100)
        << QRect(0, 0, 1256, 600) << QSize(1256, 100);
    // 1000 - 300 = 700 and 800 - 200 = 600: the window ends flush with the edges, because the
    // margin limits its size and not its position.
    QTest::newRow("a window past the bottom right comes back")
        << QRect(0, 0, 1000, 800) << true << QRect(900, 700, 300, 200) << QSize() << QSize()
        << QRect(700, 600, 300, 200) << QSize(0, 0);
    QTest::newRow("a screen with an offset keeps the window on it")
        << QRect(1920, 30, 1280, 994) << true << QRect(-50, -40, 400, 300) << QSize() << QSize()
        << QRect(1920, 30, 400, 300) << QSize(0, 0);
    QTest::newRow("a hidden window already sized keeps its size")
        << QRect(0, 0, 1920, 1080) << false << QRect(10, 10, 520, 360) << QSize(480, 260) << QSize()
        << QRect(10, 10, 520, 360) << QSize(0, 0);
    QTest::newRow("a window that fits stays, margin or not")
        << QRect(0, 0, 1000, 800) << true << QRect(2, 3, 400, 300) << QSize() << QSize() << QRect(2, 3, 400, 300)
        << QSize(0, 0);
}

void TestWorkbenchLayout::fitInto()
{
    QFETCH(QRect, available);
    QFETCH(bool, shown);
    QFETCH(QRect, before);
    QFETCH(QSize, hint);
    QFETCH(QSize, minimum);
    QFETCH(QRect, after);

    // An invalid hint means the row gives none; the starting size then stands in, so the hint
    // cannot change the result.
    Sized window(hint.isValid() ? hint : before.size());
    if (minimum.isValid())
        window.setMinimumSize(minimum);
    window.setGeometry(before);
    // setGeometry marks the widget as explicitly sized. Clearing the mark gives the state of a
    // dialog nobody has sized, where the hint applies; of the rows above only the 1 by 1 one gets
    // here.
    if (hint.isValid() && before.width() <= 1)
        window.setAttribute(Qt::WA_Resized, false);
    // The offscreen platform places shown windows itself; a hidden window of
    // that size takes the same path.
    Q_UNUSED(shown);
    WorkbenchLayout::fitInto(&window, available, 12);
    QCOMPARE(QRect(window.pos(), window.size()), after);
    QTEST(window.minimumSize(), "minimumAfter");
}

void TestWorkbenchLayout::fitToScreenKeepsAFittingWindow()
{
    QScreen *screen = QGuiApplication::primaryScreen();
    QVERIFY(screen);
    const QRect area = screen->availableGeometry();
    QWidget window;
    // 200 by 200 is below the floors of 240 and 320, so this also shows that they bound the limit
    // and do not enlarge a small window.
    window.setGeometry(area.left() + 20, area.top() + 20, 200, 200);
    window.show();
    WorkbenchLayout::fitToScreen(&window, 12);
    QCOMPARE(window.size(), QSize(200, 200));
    window.resize(area.width() + 400, area.height() + 400);
    WorkbenchLayout::fitToScreen(&window, 12);
    // An available area of 800 by 600 would give 776 by 576; the floors take over below 264 in
    // width or 344 in height.
    QCOMPARE(window.size(), QSize(qMax(240, area.width() - 24), qMax(320, area.height() - 24)));
}

VORLEX_TEST_GUI_MAIN(TestWorkbenchLayout)
#include "tst_workbenchlayout.moc"
