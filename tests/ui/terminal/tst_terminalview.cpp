// The terminal grid on its own model: size from the widget, scrollback,
// selection and copy, painting.
#include "core/terminal/vtscreen.h"
#include "tests/support/testenv.h"
#include "tests/support/testshots.h"
#include "ui/terminal/terminalview.h"
#include "core/settings/appsettings.h"
#include "ui/theme/brandpalette.h"
#include "ui/theme/thememanager.h"

#include <QApplication>
#include <QClipboard>
#include <QMenu>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>

namespace {

// Widget coordinates of the middle of a cell, used for mouse positions and colour samples. With a
// margin of 4 and cells of 8 × 16, column 2, row 1 gives (24, 28).
QPoint cellCentre(const TerminalView &view, int col, int row)
{
    return {view.gridMargin() + col * view.cellWidth() + view.cellWidth() / 2,
            view.gridMargin() + row * view.cellHeight() + view.cellHeight() / 2};
}

QRect cellBox(const TerminalView &view, int col, int row)
{
    return {view.gridMargin() + col * view.cellWidth(), view.gridMargin() + row * view.cellHeight(),
            view.cellWidth(), view.cellHeight()};
}

// Searches for one matching pixel, because where a glyph puts its ink depends on the font. QRect's
// right() and bottom() are still inside the box, hence the <=. The box has to lie within the
// image.
bool boxHas(const QImage &image, const QRect &box, const std::function<bool(const QColor &)> &test)
{
    for (int y = box.top(); y <= box.bottom(); ++y) {
        for (int x = box.left(); x <= box.right(); ++x) {
            if (test(image.pixelColor(x, y)))
                return true;
        }
    }
    return false;
}

bool near(const QColor &a, const QColor &b, int tolerance = 2)
{
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance
           && std::abs(a.blue() - b.blue()) <= tolerance;
}

// The WCAG contrast ratio: each channel is made linear, weighted into a luminance, and the lighter
// one is divided by the darker. Argument order does not matter. Black on white gives 1.05 / 0.05 =
// 21, equal colours give 1.
double contrastRatio(const QColor &a, const QColor &b)
{
    const auto luminance = [](const QColor &c) {
        const auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Finds the view's delay timer through the object tree, so it relies on that timer being a
// single-shot QTimer below the view. Another active single-shot child would count as well.
bool resizeTimerRunning(const TerminalView &view)
{
    for (const QTimer *timer : view.findChildren<QTimer *>()) {
        if (timer->isSingleShot() && timer->isActive())
            return true;
    }
    return false;
}

} // namespace

class TestTerminalView : public QObject {
    Q_OBJECT
private slots:
    void gridFollowsWidget();
    void wheel_data();
    void wheel();
    void selection_data();
    void selection();
    void selectionStaysOnItsTextWhenHistoryDrops();
    void pixels();
    void charactersTakeTheirColumns_data();
    void charactersTakeTheirColumns();
    void sixteenColoursReadable_data();
    void sixteenColoursReadable();
    void contextMenu();
};

void TestTerminalView::gridFollowsWidget()
{
    TerminalView view;
    QCOMPARE(view.cols(), 80);
    QCOMPARE(view.rows(), 24);
    // Created before the first resize, so the counts below cover the whole test.
    QSignalSpy sizes(&view, &TerminalView::sizeChanged);
    const int cw = view.cellWidth();
    const int ch = view.cellHeight();
    const int margins = 2 * view.gridMargin();

    // Too narrow or too low: the grid keeps its size.
    view.resize(margins + 20 * cw - 1, margins + 30 * ch);
    // Passing true measures the widget at once, even if sync was already on. That lets the test
    // check a view that is not shown yet without waiting for events.
    view.setResizeSyncEnabled(true);
    // The first size was one pixel short of 20 columns with plenty of rows; this one is one pixel
    // short of 8 rows with plenty of columns. Either one alone must block the update.
    view.resize(margins + 100 * cw, margins + 8 * ch - 1);
    view.setResizeSyncEnabled(true);
    QCOMPARE(sizes.count(), 0);
    QCOMPARE(view.cols(), 80);

    // The spare half cell is rounded down, so the width still gives 100 columns.
    view.resize(margins + 100 * cw + cw / 2, margins + 30 * ch);
    view.setResizeSyncEnabled(true);
    QCOMPARE(sizes.count(), 1);
    QCOMPARE(sizes.at(0), (QList<QVariant>{100, 30}));
    QCOMPARE(view.screen().cols(), 100);
    // Less than a cell more: nothing.
    view.resize(margins + 100 * cw + cw - 1, margins + 30 * ch);
    view.setResizeSyncEnabled(true);
    QCOMPARE(sizes.count(), 1);

    // A drag of the edge: one update once it settles.
    view.show();
    // Steps through 101 to 105 columns without returning to the event loop. The view is visible
    // now, so its resize events take the delayed path.
    for (int step = 1; step <= 5; ++step)
        view.resize(margins + (100 + step) * cw, margins + 30 * ch);
    // Waits in the event loop so that the delay can run out. The second signal must carry the
    // final 105 columns, none of the widths in between.
    QTRY_COMPARE(sizes.count(), 2);
    QCOMPARE(sizes.at(1), (QList<QVariant>{105, 30}));

    // Parked: resizes are not applied until sync returns, then at once.
    view.setResizeSyncEnabled(false);
    view.resize(margins + 90 * cw, margins + 20 * ch);
    QCoreApplication::processEvents();
    // The events have been delivered by now, so a running timer would mean that a parked view
    // still had an update on its way.
    QVERIFY(!resizeTimerRunning(view));
    QCOMPARE(sizes.count(), 2);
    view.setResizeSyncEnabled(true);
    // Checked without running the event loop: turning sync on must emit before it returns.
    QCOMPARE(sizes.count(), 3);
    QCOMPARE(sizes.at(2), (QList<QVariant>{90, 20}));

    // Beyond the model's limits the view still reports its grid.
    view.setResizeSyncEnabled(false);
    view.resize(margins + 450 * cw, margins + 210 * ch);
    view.setResizeSyncEnabled(true);
    // The signal carries what fits the widget, while the model clamps to its own limits. A
    // receiver must not take the signalled numbers as the model's size.
    QCOMPARE(sizes.last(), (QList<QVariant>{450, 210}));
    QCOMPARE(view.screen().cols(), VtScreen::kMaxCols);
    QCOMPARE(view.screen().rows(), VtScreen::kMaxRows);

    // An attached model lends its size until the next grid update.
    VtScreen other;
    other.setSize(100, 30);
    view.attachScreen(&other);
    // The widget still has room for 450 × 210, so these numbers can come from the attached model
    // alone.
    QCOMPARE(view.cols(), 100);
    QCOMPARE(view.rows(), 30);
}


void TestTerminalView::wheel_data()
{
    QTest::addColumn<QList<int>>("deltas");
    QTest::addColumn<int>("offset");
    // The offsets fit three lines per 120 units with the fraction dropped: 60 gives 1.5 and so 1,
    // 200 gives 5.
    QTest::newRow("one notch scrolls three lines") << QList<int>{120} << 3;
    QTest::newRow("a small delta scrolls one line") << QList<int>{60} << 1;
    QTest::newRow("200 scrolls five lines") << QList<int>{200} << 5;
    // Each event asks for 30 lines, so the second one already runs into the 40 lines of history.
    QTest::newRow("up stops at the history") << QList<int>{1200, 1200, 1200} << 40;
    // Three lines up, then 30 down: the offset must end at 0 and not go negative.
    QTest::newRow("down stops at the bottom") << QList<int>{120, -1200} << 0;
    QTest::newRow("a zero delta is ignored") << QList<int>{0} << 0;
}


void TestTerminalView::wheel()
{
    QFETCH(QList<int>, deltas);
    QFETCH(int, offset);
    TerminalView view;
    view.resize(800, 400);
    QString lines;
    for (int i = 0; i < 63; ++i)
        lines += QStringLiteral("line %1\r\n").arg(i);
    view.feed(lines);
    QCOMPARE(view.screen().historyCount(), 40);
    for (const int delta : deltas) {
        QWheelEvent event(QPointF(50, 50), view.mapToGlobal(QPointF(50, 50)), {}, {0, delta}, Qt::NoButton, {},
                          Qt::NoScrollPhase, false);
        QApplication::sendEvent(&view, &event);
        // A zero delta must stay unaccepted, so that Qt can offer the event to a parent widget.
        QCOMPARE(event.isAccepted(), delta != 0);
    }
    QCOMPARE(view.scrollOffset(), offset);
    // Scrolled back by even one line, the view reports no cursor rectangle.
    QCOMPARE(view.cursorRect().isNull(), offset > 0);
}


void TestTerminalView::selection_data()
{
    QTest::addColumn<QPoint>("from");
    QTest::addColumn<QPoint>("to");
    QTest::addColumn<QString>("text");
    // Points are cells, column first, and the later end is not part of the selection: 0 to 5 takes
    // columns 0 to 4. Dragging backwards must give the same text.
    QTest::newRow("left to right") << QPoint(0, 0) << QPoint(5, 0) << QStringLiteral("hello");
    QTest::newRow("right to left") << QPoint(5, 0) << QPoint(0, 0) << QStringLiteral("hello");
    // The first row runs from column 6 to its end, its trailing blanks dropped, and the second
    // gives columns 0 to 2.
    QTest::newRow("top to bottom") << QPoint(6, 0) << QPoint(3, 1) << QStringLiteral("world\nsec");
    QTest::newRow("bottom to top") << QPoint(3, 1) << QPoint(6, 0) << QStringLiteral("world\nsec");
    // A column of -1 stands for the widget's right edge. The three blanks inside "second   line"
    // and the leading ones of "  third" must survive; those at the end of the line must not.
    QTest::newRow("past the right edge, trailing blanks dropped")
        << QPoint(0, 1) << QPoint(-1, 2) << QStringLiteral("second   line\n  third");
    QTest::newRow("press and release on one cell") << QPoint(2, 0) << QPoint(2, 0) << QString();
}


void TestTerminalView::selection()
{
    QFETCH(QPoint, from);
    QFETCH(QPoint, to);
    QFETCH(QString, text);
    TerminalView view;
    view.resize(900, 500);
    view.feed(QStringLiteral("hello world     \r\nsecond   line      \r\n  third"));
    const QPoint start = cellCentre(view, from.x(), from.y());
    // The last pixel column of the widget lies beyond the text, at the height of the wanted row.
    const QPoint end = to.x() < 0 ? QPoint(view.width() - 1, cellCentre(view, 0, to.y()).y())
                                  : cellCentre(view, to.x(), to.y());
    QTest::mousePress(&view, Qt::LeftButton, {}, start);
    QTest::mouseMove(&view, end);
    QTest::mouseRelease(&view, Qt::LeftButton, {}, end);
    QCOMPARE(view.hasSelection(), !text.isEmpty());
    QCOMPARE(view.selectedText(), text);
    // A known text goes in first, so the empty case can show that copying nothing leaves the
    // clipboard as it was.
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    view.copySelection();
    QCOMPARE(QGuiApplication::clipboard()->text(), text.isEmpty() ? QStringLiteral("before") : text);
}


void TestTerminalView::selectionStaysOnItsTextWhenHistoryDrops()
{
    TerminalView view;
    view.resize(800, 500);
    QString lines;
    // The text starts with a line break, so this makes kMaxHistory + 25 lines. With 24 on the
    // screen, one more than the history holds has scrolled off, and each further line pushes out
    // the oldest.
    for (int i = 0; i < VtScreen::kMaxHistory + 24; ++i)
        lines += QStringLiteral("\r\nline %1").arg(i);
    view.feed(lines);
    QCOMPARE(view.screen().historyCount(), VtScreen::kMaxHistory);
    QTest::mousePress(&view, Qt::LeftButton, {}, cellCentre(view, 0, 5));
    QTest::mouseRelease(&view, Qt::LeftButton, {}, cellCentre(view, 12, 5));
    // The lines carry different numbers, so a selection that slipped by even one row would give
    // another text below.
    const QString chosen = view.selectedText();
    QVERIFY(chosen.startsWith(QLatin1String("line ")));

    // The model now drops ten lines from its top: the selection stays on them.
    view.feed(QStringLiteral("\r\nmore").repeated(10));
    // The history count stays at its maximum while lines are dropped, so a row number counted from
    // the top of the history now means a different line. The chosen line has moved from screen row
    // 5 to five lines above the screen.
    QCOMPARE(view.selectedText(), chosen);
    QVERIFY(view.hasSelection());

    // Once its first line is gone the selection is too.
    view.feed(QStringLiteral("\r\nflood").repeated(VtScreen::kMaxHistory));
    // Another kMaxHistory lines put the chosen one kMaxHistory + 5 above the screen, past the
    // oldest line kept.
    QVERIFY(!view.hasSelection());
    QVERIFY(view.selectedText().isNull());
    QGuiApplication::clipboard()->setText(QStringLiteral("kept"));
    view.copySelection();
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("kept"));
}


void TestTerminalView::pixels()
{
    QWidget window;
    auto *layout = new QVBoxLayout(&window);
    auto *view = new TerminalView(&window);
    layout->addWidget(view);
    window.resize(900, 400);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    view->setFocus();
    // The cursor is painted just while the view has focus, so the first grab has to wait for it.
    QTRY_VERIFY(view->hasFocus());
    // Row 0 holds RED in columns 0 to 2, "plain" in 3 to 7, INV in 9 to 11 and BU in 13 and 14. In
    // row 1 the cursor steps back from column 1 onto the X. The cell numbers below depend on this
    // layout.
    view->feed(QStringLiteral("\x1b[31mRED\x1b[0mplain \x1b[7mINV\x1b[0m \x1b[1;4;42mBU\x1b[0m\r\nX\x1b[D"));

    const BrandPalette palette = BrandPalette::current();
    QImage image = view->grab().toImage();
    // Red text on the default background.
    QCOMPARE(image.pixelColor(cellBox(*view, 0, 0).topLeft()), view->defaultBg());
    QVERIFY(boxHas(image, cellBox(*view, 0, 0),
                   [](const QColor &c) { return c.red() > 150 && c.green() < 100 && c.blue() < 100; }));
    // Inverse: the default background as text on the default foreground.
    QCOMPARE(image.pixelColor(cellBox(*view, 10, 0).topLeft()), view->defaultFg());
    QVERIFY(boxHas(image, cellBox(*view, 10, 0), [&](const QColor &c) { return near(c, view->defaultBg(), 30); }));
    // A set background fills its cells; the underline runs one pixel above the bottom.
    const QRect green = cellBox(*view, 14, 0);
    QVERIFY(image.pixelColor(green.topLeft()).green() > image.pixelColor(green.topLeft()).red());
    QVERIFY(near(image.pixelColor(green.left() + 1, green.bottom() - 1), view->defaultFg(), 40));
    // The block cursor on a letter: the accent block with the letter in the background colour.
    const QRect cursor = view->cursorRect();
    QCOMPARE(cursor, cellBox(*view, 0, 1));
    const QColor accent = palette.accent;
    const QColor bg = view->defaultBg();
    // The accent at an alpha of 180 over the background, where 75 is the remaining 255 - 180. An
    // accent channel of 200 over 20 gives (36000 + 1500) / 255 = 147.
    const auto blend = [](int a, int b) { return (a * 180 + b * 75) / 255; };
    const QColor block(blend(accent.red(), bg.red()), blend(accent.green(), bg.green()),
                       blend(accent.blue(), bg.blue()));
    QVERIFY(near(image.pixelColor(cursor.topLeft()), block, 3));
    QVERIFY(boxHas(image, cursor, [&](const QColor &c) { return near(c, bg, 40); }));
    QVERIFY(TestShots::save(view, QStringLiteral("terminal"), QStringLiteral("view-runs-and-cursor")));

    // A selection takes the tint as background.
    QTest::mousePress(view, Qt::LeftButton, {}, cellCentre(*view, 3, 0));
    QTest::mouseRelease(view, Qt::LeftButton, {}, cellCentre(*view, 8, 0));
    image = view->grab().toImage();
    // The drag from column 3 to 8 tints columns 3 to 7. Column 8, where the button was released,
    // keeps the default background.
    QCOMPARE(image.pixelColor(cellBox(*view, 4, 0).topLeft()), palette.selection);
    QCOMPARE(image.pixelColor(cellBox(*view, 8, 0).topLeft()), view->defaultBg());
    QVERIFY(TestShots::save(view, QStringLiteral("terminal"), QStringLiteral("view-selection")));

    // Without focus there is no cursor.
    view->clearFocus();
    QTRY_VERIFY(!view->hasFocus());
    image = view->grab().toImage();
    // Uses the rectangle saved while the view had focus, to look at the very spot where the block
    // was.
    QCOMPARE(image.pixelColor(cursor.topLeft()), bg);
}

// The letter after wide characters is drawn in the column the screen gives
// it, and nothing beyond.
void TestTerminalView::charactersTakeTheirColumns_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("letterColumn");
    // Each wide character takes two columns: two of them put the x in column 4, a single one as in
    // the next row puts it in column 2.
    QTest::newRow("after a CJK character") << QStringLiteral("\u4E2D\u6587x") << 4;
    QTest::newRow("after a Hangul syllable") << QStringLiteral("\uD55Cx") << 2;
    QTest::newRow("after an emoji") << QStringLiteral("\u2615x") << 2;
    QTest::newRow("after fullwidth letters") << QStringLiteral("\uFF21\uFF22x") << 4;
}

void TestTerminalView::charactersTakeTheirColumns()
{
    QFETCH(QString, text);
    QFETCH(int, letterColumn);
    QWidget window;
    auto *layout = new QVBoxLayout(&window);
    auto *view = new TerminalView(&window);
    layout->addWidget(view);
    window.resize(500, 200);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // The line break takes the cursor off the first row, where its block would otherwise count as
    // ink.
    view->feed(text + QStringLiteral("\r\n"));
    const QImage image = view->grab().toImage();
    const QColor bg = view->defaultBg();
    // The wide tolerance of 60 leaves out the faint edges of smoothed glyphs.
    const auto ink = [&](const QColor &c) { return !near(c, bg, 60); };
    QVERIFY(boxHas(image, cellBox(*view, letterColumn, 0), ink));
    // Empty cells after the letter show that it was not pushed right by a fallback font whose wide
    // glyphs have a different advance than two cells.
    QVERIFY(!boxHas(image, cellBox(*view, letterColumn + 1, 0), ink));
    QVERIFY(!boxHas(image, cellBox(*view, letterColumn + 2, 0), ink));
    QVERIFY(TestShots::save(view, QStringLiteral("terminal"),
                            QStringLiteral("view-columns-") + QString::fromLatin1(QTest::currentDataTag()).replace(u' ', u'-')));
}

void TestTerminalView::sixteenColoursReadable_data()
{
    QTest::addColumn<ThemeManager::ResolvedTheme>("theme");
    QTest::newRow("light") << ThemeManager::ResolvedTheme::Light;
    QTest::newRow("dark") << ThemeManager::ResolvedTheme::Dark;
    QTest::newRow("vs code light") << ThemeManager::ResolvedTheme::VsCodeLight;
    QTest::newRow("vs code dark") << ThemeManager::ResolvedTheme::VsCodeDark;
}

// Each of the eight colours and its bright form, as programs ask for them
// (`ls --color` folders are bold blue, vim's filler lines bright blue), is
// painted readable on the theme's own background and apart from the others.
void TestTerminalView::sixteenColoursReadable()
{
    QFETCH(ThemeManager::ResolvedTheme, theme);
    AppSettings settings;
    ThemeManager manager(&settings);
    // Applied before the view is created, so that the view starts out with the colours of the
    // theme under test.
    manager.applyResolvedTheme(theme);
    TerminalView view;
    view.resize(620, 300);
    const char *names[8] = {"black", "red", "green", "yellow", "blue", "magenta", "cyan", "white"};
    // Text columns where the two groups of solid blocks begin. The name is padded to 9, three
    // blocks fill 9 to 11, a blank, "bold" and " bright " fill 12 to 24, and the bright blocks
    // start at 25. A change to the line built below has to be carried over here.
    constexpr int kNormalCol = 9;
    constexpr int kBrightCol = 25;
    QString text;
    // One row per colour, so the row number is also the colour number. For 4 the sequences become
    // 34 for the text, 94 for its bright form, 44 for the background and 1;34 for bold.
    for (int i = 0; i < 8; ++i) {
        text += QStringLiteral("\x1b[3%1m%2\u2588\u2588\u2588 \x1b[1mbold\x1b[22m\x1b[9%1m bright \u2588\u2588\u2588 "
                               "\x1b[0m\x1b[4%1m  bg  \x1b[0m\x1b[1;3%1m ~ dir/\x1b[0m\r\n")
                    .arg(i)
                    .arg(QString::fromLatin1(names[i]).leftJustified(kNormalCol));
    }
    view.feed(text);
    const QImage image = view.grab().toImage();
    const QColor bg = view.defaultBg();
    QCOMPARE(image.pixelColor(0, 0), bg);
    QList<QColor> normal;
    for (int i = 0; i < 8; ++i) {
        for (const int col : {kNormalCol, kBrightCol}) {
            // Samples the middle one of the three full blocks. Its centre is solid text colour,
            // with no smoothed edge mixed in.
            const QColor painted = image.pixelColor(cellCentre(view, col + 1, i));
            const double ratio = contrastRatio(painted, bg);
            // Checked for the normal and the bright form alike. The message names the colour and
            // the ratio, since one data row covers sixteen cases.
            QVERIFY2(ratio >= 3.0, qPrintable(QStringLiteral("%1%2: %3 on %4 is %5:1")
                                                   .arg(col == kBrightCol ? "bright " : "", names[i], painted.name(),
                                                        bg.name())
                                                   .arg(ratio, 0, 'f', 2)));
            // Just the normal colours are kept for the comparison between colours; the bright ones
            // are tested for contrast alone.
            if (col == kNormalCol)
                normal << painted;
        }
    }
    for (int i = 0; i < 8; ++i) {
        for (int j = i + 1; j < 8; ++j) {
            // The distance is the largest difference in a single channel, so (200, 0, 0) and (160,
            // 0, 0) are 40 apart and just pass. Starting j at i + 1 takes each pair once.
            const int apart = std::max({std::abs(normal[i].red() - normal[j].red()),
                                        std::abs(normal[i].green() - normal[j].green()),
                                        std::abs(normal[i].blue() - normal[j].blue())});
            QVERIFY2(apart >= 40, qPrintable(QStringLiteral("%1 and %2 look alike").arg(names[i], names[j])));
        }
    }
    QVERIFY(TestShots::save(&view, QStringLiteral("terminal"),
                            QStringLiteral("view-16-colours-") + QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-'))));
}

void TestTerminalView::contextMenu()
{
    TerminalView view;
    view.resize(800, 400);
    view.feed(QStringLiteral("menu text"));
    QStringList seen;
    // The menu runs its own loop: it is read and answered from a timer.
    const auto answer = [&seen](const QString &choice) {
        // Returns at once and leaves a timer behind that goes on ticking inside the menu's own
        // loop. The choice is captured by value because the caller's string is gone by then; the
        // list is captured by reference and outlives the timer's work.
        auto *timer = new QTimer(qApp);
        timer->setInterval(10);
        connect(timer, &QTimer::timeout, timer, [timer, choice, &seen] {
            auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
            // No popup is open yet: the timer repeats, so the next tick 10 ms later looks again.
            if (!menu)
                return;
            seen.clear();
            for (QAction *action : menu->actions()) {
                // Disabled entries are marked in the text, so a single list comparison checks
                // order, wording and state.
                seen.append(action->text() + (action->isEnabled() ? QString() : QStringLiteral(" (off)")));
                if (action->text() == choice)
                    menu->setActiveAction(action);
            }
            // Return triggers the entry made active above and closes the menu, which lets the
            // blocked sendEvent call return.
            QTest::keyClick(menu, Qt::Key_Return);
            // The timer is still inside its own signal here, so it is deleted later and not on the
            // spot.
            timer->deleteLater();
        });
        timer->start();
    };
    const QPoint at = cellCentre(view, 2, 0);
    // A press and release on one cell leave no selection: Copy is off.
    QTest::mousePress(&view, Qt::LeftButton, {}, at);
    QTest::mouseRelease(&view, Qt::LeftButton, {}, at);
    // Has to be armed before the event is sent, because sendEvent does not return while the menu
    // is open.
    answer(QStringLiteral("Select All"));
    QContextMenuEvent event(QContextMenuEvent::Mouse, at, view.mapToGlobal(at));
    QApplication::sendEvent(&view, &event);
    QCOMPARE(seen, (QStringList{QStringLiteral("Copy (off)"), QStringLiteral("Paste"), QStringLiteral("Select All")}));
    // Shows that Select All really ran, and provides the selection that turns Copy on for the
    // second round.
    QVERIFY(view.hasSelection());

    answer(QStringLiteral("Copy"));
    // Emptied first, so the text found below must come from the menu's Copy.
    QGuiApplication::clipboard()->clear();
    QApplication::sendEvent(&view, &event);
    QCOMPARE(seen.first(), QStringLiteral("Copy"));
    // Select All may take in blank space around the text, so the comparison trims it.
    QCOMPARE(QGuiApplication::clipboard()->text().trimmed(), QStringLiteral("menu text"));
}

VORLEX_TEST_GUI_MAIN(TestTerminalView)
#include "tst_terminalview.moc"
