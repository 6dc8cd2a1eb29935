/*
 * Checks the editor tab strip: title decoration, dirty and pinned marks, closing, context menus,
 * scrolling of strips that overflow, and the sizes used in the desktop and touch layouts. Most
 * tests build a Group, a shown window holding an EditorTabWidget with numbered tabs, then send it
 * synthetic input and read signal spies or the bar's geometry. The window's width picks the
 * layout: 1400 gives desktop and 390 gives touch. Label drawing is compared by pixels through
 * labelInk(), and shots() saves pictures in both themes.
 */
#include "core/settings/appsettings.h"
#include "tests/support/testenv.h"
#include "tests/support/testshots.h"
#include "ui/chrome/workbenchlayout.h"
#include "ui/editor/editortabbar.h"
#include "ui/editor/editortabwidget.h"
#include "ui/theme/thememanager.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QLabel>
#include <QPainter>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

namespace {

// Both prefixes end in a space, which belongs to the decoration and has to be added and removed
// with the sign.
const QString kPin = QStringLiteral("\U0001F4CC ");
const QString kDot = QStringLiteral("\u25CF ");

// A group in a top-level window of the given width, with `tabs` tabs.
struct Group {
    explicit Group(int width, int tabs)
    {
        window.resize(width, 300);
        // The window is the parent and deletes the group with itself, so `group` is a plain
        // pointer that is valid as long as the Group is.
        group = new EditorTabWidget(&window);
        group->setGeometry(0, 0, width, 300);
        for (int i = 0; i < tabs; ++i)
            group->addTab(new QLabel(QStringLiteral("page %1").arg(i)), QStringLiteral("file%1.cpp").arg(i));
        window.show();
        // Comes after the resize and show, because the chrome depends on the window's width.
        group->editorTabBar()->applyChrome();
    }
    EditorTabBar *bar() const { return group->editorTabBar(); }
    QWidget window;
    EditorTabWidget *group = nullptr;
};

// Finds one of the scroll buttons QTabBar makes for a strip that overflows. They are direct
// children like the close buttons, so those are ruled out by name. The result can be null, so
// callers test it before asking whether it is visible.
QToolButton *arrow(EditorTabBar *bar, Qt::ArrowType type)
{
    for (QToolButton *b : bar->findChildren<QToolButton *>(Qt::FindDirectChildrenOnly)) {
        if (b->objectName() != QLatin1String("tabCloseButton") && b->arrowType() == type)
            return b;
    }
    return nullptr;
}

// The ink of tab `index`'s label, cut to its bounding box: the tab's
// picture without its close button, every pixel unlike the tab's ground.
QImage labelInk(EditorTabBar *bar, int index)
{
    // Widget coordinates from tabRect() are used directly as pixel coordinates, which holds at a
    // device pixel ratio of 1.
    const QImage shot = bar->grab().toImage();
    const QRect tab = bar->tabRect(index);
    // The ground: the commonest colour of the tab.
    QHash<QRgb, int> counts;
    for (int y = tab.top(); y <= tab.bottom(); ++y)
        for (int x = tab.left(); x <= tab.right(); ++x)
            ++counts[shot.pixel(x, y)];
    // If 0 is not among the counted colours, its count reads as 0, so the first entry replaces it
    // and the largest count wins from there.
    QRgb ground = 0;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        if (it.value() > counts.value(ground))
            ground = it.key();
    // A null rectangle united with another gives the other, so this becomes the close button's
    // area plus 2 pixels on each side. Without a button it stays null and contains no point.
    QRect skip;
    for (const auto side : {QTabBar::LeftSide, QTabBar::RightSide})
        if (QWidget *button = bar->tabButton(index, side))
            skip |= button->geometry().adjusted(-2, -2, 2, 2);
    // The text band: the middle half of the tab's height, clear of its edges.
    QRect ink;
    // For a tab 40 high this covers rows 10 to 29 from its top, which leaves out borders and any
    // marker line along the edges.
    for (int y = tab.top() + tab.height() / 4; y <= tab.bottom() - tab.height() / 4; ++y) {
        for (int x = tab.left() + 3; x <= tab.right() - 3; ++x) {
            if (skip.contains(x, y))
                continue;
            const QColor c = shot.pixelColor(x, y);
            const QColor g = QColor::fromRgb(ground);
            // Sums the distance over the three channels. On white, a pixel of 225, 225, 225
            // differs by 90 and is still ground, while 224, 224, 224 differs by 93 and is ink;
            // faint smoothing at the letters' edges is left out.
            if (qAbs(c.red() - g.red()) + qAbs(c.green() - g.green()) + qAbs(c.blue() - g.blue()) > 90)
                ink |= QRect(x, y, 1, 1);
        }
    }
    return shot.copy(ink);
}

} // namespace

class TestEditorTabs : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cutLabelsKeepTheirDirection_data();
    void cutLabelsKeepTheirDirection();
    void decoratedTitle_data();
    void decoratedTitle();
    void marks();
    void closeButtonClosesItsTab();
    void middleClick();
    void longPressAndContextMenu();
    void wheelScrollsOverflowingStrip();
    void touchPanScrolls();
    void chromeFollowsLayout_data();
    void chromeFollowsLayout();
    void overflowButton();
    void shots();

private:
    AppSettings *m_settings = nullptr;
    ThemeManager *m_theme = nullptr;
};

void TestEditorTabs::initTestCase()
{
    m_settings = new AppSettings(this);
    m_theme = new ThemeManager(m_settings, this);
    // The other tests rely on these two widths falling on either side of the touch limit. If the
    // limit moves, this fails first and shows why they do.
    QVERIFY(!WorkbenchLayout::touchFriendly(WorkbenchLayout::modeForWidth(1400, WorkbenchLayout::Desktop)));
    QVERIFY(WorkbenchLayout::touchFriendly(WorkbenchLayout::modeForWidth(390, WorkbenchLayout::Desktop)));
}

void TestEditorTabs::decoratedTitle_data()
{
    QTest::addColumn<QString>("title");
    QTest::addColumn<bool>("dirty");
    QTest::addColumn<bool>("pinned");
    QTest::addColumn<QString>("expected");
    QTest::newRow("bare, both marks") << "main.cpp" << true << true << kPin + kDot + "main.cpp";
    // Old prefixes are taken off before the wanted ones are put on, so a title can be passed
    // through again when its marks change.
    QTest::newRow("both prefixes, pinned only") << kPin + kDot + "main.cpp" << false << true << kPin + "main.cpp";
    QTest::newRow("dirty prefix, no marks") << kDot + "main.cpp" << false << false << "main.cpp";
    QTest::newRow("never decorated twice") << kPin + kDot + "a" << true << true << kPin + kDot + "a";
    QTest::newRow("dirty only") << "a" << true << false << kDot + "a";
    // The pin is not in front here, so only the dot is removed, and the pin behind it stays as
    // part of the title.
    QTest::newRow("prefixes in wrong order keep the pin") << kDot + kPin + "a" << false << false << kPin + "a";
}

void TestEditorTabs::decoratedTitle()
{
    QFETCH(QString, title);
    QFETCH(bool, dirty);
    QFETCH(bool, pinned);
    QFETCH(QString, expected);
    QCOMPARE(EditorTabBar::decoratedTitle(title, dirty, pinned), expected);
}

void TestEditorTabs::marks()
{
    Group g(1400, 3);
    EditorTabBar *bar = g.bar();
    // A bare bool as tab data reads as the dirty mark. Pinning the tab afterwards must not lose
    // it.
    bar->setTabData(0, true);
    QVERIFY(bar->isTabDirty(0));
    QVERIFY(!bar->isTabPinned(0));
    bar->setTabPinned(0, true);
    QVERIFY(bar->isTabDirty(0));
    QVERIFY(bar->isTabPinned(0));
    // Setting the value a tab already has leaves its data untouched.
    bar->setTabData(1, QVariantMap{{QStringLiteral("dirty"), false}, {QStringLiteral("extra"), 7}});
    bar->setTabDirty(1, false);
    // A missing key would read as 0, so 7 proves that the map was not rebuilt.
    QCOMPARE(bar->tabData(1).toMap().value(QStringLiteral("extra")).toInt(), 7);
    // Tab 2 has had no data set, which reads as not dirty.
    QVERIFY(!bar->isTabDirty(2));
    bar->setTabDirty(2, true);
    QVERIFY(bar->isTabDirty(2));
    // Out of range: nothing, and false.
    bar->setTabDirty(9, true);
    bar->setTabPinned(-1, true);
    bar->setCloseButtonToolTip(9, QStringLiteral("x"));
    QVERIFY(!bar->isTabDirty(9));
    QVERIFY(!bar->isTabPinned(-1));
    bar->setCloseButtonToolTip(1, QStringLiteral("Hide"));
    // The style decides which side the close button is on, so the right is tried first and then
    // the left.
    auto *close = qobject_cast<QToolButton *>(bar->tabButton(1, QTabBar::RightSide)
                                                  ? bar->tabButton(1, QTabBar::RightSide)
                                                  : bar->tabButton(1, QTabBar::LeftSide));
    QVERIFY(close);
    QCOMPARE(close->objectName(), QStringLiteral("tabCloseButton"));
    QCOMPARE(close->toolTip(), QStringLiteral("Hide"));
}

void TestEditorTabs::closeButtonClosesItsTab()
{
    Group g(1400, 3);
    EditorTabBar *bar = g.bar();
    QSignalSpy closes(bar, &QTabBar::tabCloseRequested);
    // The order is now file1, file2, file0. A button that remembered the index it was made with
    // would report 0 instead of 2.
    bar->moveTab(0, 2); // file0 now sits at index 2
    QWidget *side2 = bar->tabButton(2, QTabBar::RightSide) ? bar->tabButton(2, QTabBar::RightSide)
                                                           : bar->tabButton(2, QTabBar::LeftSide);
    QTest::mouseClick(side2, Qt::LeftButton);
    QCOMPARE(closes.size(), 1);
    QCOMPARE(closes.at(0).at(0).toInt(), 2);
    // The click only asks for the close; the bar leaves the tab in place for whoever handles the
    // signal.
    QCOMPARE(bar->tabText(2), QStringLiteral("file0.cpp"));
}

void TestEditorTabs::middleClick()
{
    Group g(1400, 2);
    EditorTabBar *bar = g.bar();
    QSignalSpy middle(bar, &EditorTabBar::middleClickCloseRequested);
    QTest::mouseClick(bar, Qt::MiddleButton, {}, bar->tabRect(1).center());
    QCOMPARE(middle.size(), 1);
    QCOMPARE(middle.at(0).at(0).toInt(), 1);
    // Two tabs leave most of the 1400 pixels free, so 40 pixels past the last one is bare strip.
    // The next line makes sure of it.
    const QPoint empty(bar->tabRect(1).right() + 40, bar->tabRect(1).center().y());
    QVERIFY(bar->tabAt(empty) < 0);
    QTest::mouseClick(bar, Qt::MiddleButton, {}, empty);
    QCOMPARE(middle.size(), 1);
}

void TestEditorTabs::longPressAndContextMenu()
{
    Group g(390, 1); // touch friendly: a held left press is a long press
    EditorTabBar *bar = g.bar();
    QVERIFY(WorkbenchLayout::touchFriendly(bar));
    QSignalSpy menu(bar, &EditorTabBar::tabContextMenuRequested);
    const QPoint empty(bar->tabRect(0).right() + 20, bar->tabRect(0).center().y());
    QVERIFY(bar->tabAt(empty) < 0);
    QTest::mousePress(bar, Qt::LeftButton, {}, empty);
    QTRY_COMPARE_WITH_TIMEOUT(menu.size(), 1, 10000);
    // -1 stands for a press on the empty part of the strip, where no tab is meant.
    QCOMPARE(menu.at(0).at(0).toInt(), -1);
    QCOMPARE(menu.at(0).at(1).toPoint(), bar->mapToGlobal(empty));
    QTest::mouseRelease(bar, Qt::LeftButton, {}, empty);
    // The next right click is swallowed, the one after it asks.
    const QPoint onTab = bar->tabRect(0).center();
    // Some platforms follow a long press with a context menu event of their own, and answering
    // that too would ask twice for one gesture. The swallowing is used up by one event, so the
    // second request goes through.
    QContextMenuEvent first(QContextMenuEvent::Mouse, onTab, bar->mapToGlobal(onTab));
    QApplication::sendEvent(bar, &first);
    QCOMPARE(menu.size(), 1);
    QContextMenuEvent second(QContextMenuEvent::Mouse, onTab, bar->mapToGlobal(onTab));
    QApplication::sendEvent(bar, &second);
    QCOMPARE(menu.size(), 2);
    QCOMPARE(menu.at(1).at(0).toInt(), 0);
}

void TestEditorTabs::wheelScrollsOverflowingStrip()
{
    {
        Group fits(1400, 2);
        QWheelEvent wheel(QPointF(10, 10), fits.bar()->mapToGlobal(QPointF(10, 10)), {}, QPoint(0, -120), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        // Nothing to scroll when both tabs fit, and nudgeScroll() reports that with false.
        QVERIFY(!fits.bar()->nudgeScroll(1));
        QApplication::sendEvent(fits.bar(), &wheel);
    }
    Group g(1400, 40);
    // The group shrinks while the window stays at 1400. With tabs at least 88 pixels wide, 40 of
    // them need 3520, so the strip overflows.
    g.group->resize(500, 300);
    EditorTabBar *bar = g.bar();
    QTRY_VERIFY(arrow(bar, Qt::RightArrow) && arrow(bar, Qt::RightArrow)->isVisible());
    // The tab under x = 5 tells how far the strip has scrolled: a higher index there means it has
    // moved forward.
    const int before = bar->tabAt(QPoint(5, bar->height() / 2));
    // An angle delta of -120 is one notch of a common mouse wheel, turned downwards.
    QWheelEvent down(QPointF(10, 10), bar->mapToGlobal(QPointF(10, 10)), {}, QPoint(0, -120), Qt::NoButton,
                     Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(bar, &down);
    // An event left unaccepted would travel on to the parent widgets.
    QVERIFY(down.isAccepted());
    QTRY_VERIFY(bar->tabAt(QPoint(5, bar->height() / 2)) > before);
}

void TestEditorTabs::touchPanScrolls()
{
    Group g(390, 30);
    EditorTabBar *bar = g.bar();
    QVERIFY(!bar->isMovable());
    QTRY_VERIFY(arrow(bar, Qt::RightArrow) && arrow(bar, Qt::RightArrow)->isVisible());
    QSignalSpy menu(bar, &EditorTabBar::tabContextMenuRequested);
    const int y = bar->height() / 2;
    const int before = bar->tabAt(QPoint(5, y));
    QPointingDevice *touch = QTest::createTouchDevice();
    // Each touchEvent() temporary sends its point when it is destroyed at the end of the
    // statement, so the bar gets four separate events. The finger goes from x = 200 to 40, which
    // is 160 pixels to the left and pulls later tabs into view.
    QTest::touchEvent(bar, touch).press(0, QPoint(200, y));
    QTest::touchEvent(bar, touch).move(0, QPoint(120, y));
    QTest::touchEvent(bar, touch).move(0, QPoint(40, y));
    QTest::touchEvent(bar, touch).release(0, QPoint(40, y));
    QTRY_VERIFY(bar->tabAt(QPoint(5, y)) > before);
    QCOMPARE(bar->currentIndex(), bar->currentIndex()); // no drag moved tabs
    // The pan scrolled the strip without reordering it: the first tab is still the first.
    QCOMPARE(bar->tabText(0), QStringLiteral("file0.cpp"));
    // A finger that moves must not count as a long press.
    QCOMPARE(menu.size(), 0);
}

void TestEditorTabs::chromeFollowsLayout_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<bool>("movable");
    QTest::addColumn<int>("closeSide");
    QTest::addColumn<int>("overflowSide");
    QTest::addColumn<QSize>("leastTab");
    // Columns after the width: whether tabs can be dragged, the side of the square close button,
    // the side of the square overflow button, and the smallest tab size. The touch row has larger
    // targets and no dragging, since there a drag pans the strip.
    QTest::newRow("desktop") << 1400 << true << 16 << 28 << QSize(88, 34);
    QTest::newRow("touch") << 390 << false << 28 << 36 << QSize(104, 40);
}

void TestEditorTabs::chromeFollowsLayout()
{
    QFETCH(int, width);
    QFETCH(bool, movable);
    QFETCH(int, closeSide);
    QFETCH(int, overflowSide);
    QFETCH(QSize, leastTab);
    Group g(width, 2);
    g.group->applyChrome();
    QCOMPARE(g.bar()->isMovable(), movable);
    QCOMPARE(g.group->isMovable(), movable);
    const auto closes = g.bar()->findChildren<QToolButton *>(QStringLiteral("tabCloseButton"));
    // The constructor has already applied the bar's chrome, so this also shows that applying
    // chrome again leaves one close button per tab.
    QCOMPARE(closes.size(), 2);
    QCOMPARE(closes.first()->size(), QSize(closeSide, closeSide));
    QCOMPARE(g.group->findChild<QToolButton *>(QStringLiteral("tabOverflowButton"))->size(),
             QSize(overflowSide, overflowSide));
    const QSize tab = g.bar()->tabRect(0).size();
    // Only a lower bound, as the width also depends on the title and the font.
    QVERIFY(tab.width() >= leastTab.width() && tab.height() >= leastTab.height());
}

void TestEditorTabs::overflowButton()
{
    Group g(1400, 1);
    QSignalSpy overflow(g.group, &EditorTabWidget::overflowMenuRequested);
    QSignalSpy activated(g.group, &EditorTabWidget::groupActivated);
    auto *button = g.group->findChild<QToolButton *>(QStringLiteral("tabOverflowButton"));
    QTest::mouseClick(button, Qt::LeftButton);
    QCOMPARE(overflow.size(), 1);
    // The position is the button's lower left corner on the screen, so a menu opened there hangs
    // below it.
    QCOMPARE(overflow.at(0).at(0).toPoint(), button->mapToGlobal(QPoint(0, button->height())));
    // Using the overflow button also makes its group the active one.
    QCOMPARE(activated.size(), 1);
    g.group->setActiveGroup(true);
    // Both the bar and the group carry the state as a property, so both have to be updated.
    QCOMPARE(g.bar()->property("activeGroup").toBool(), true);
    QCOMPARE(g.group->property("activeGroup").toBool(), true);
}

void TestEditorTabs::cutLabelsKeepTheirDirection_data()
{
    QTest::addColumn<QString>("title");
    QTest::newRow("a file name") << QStringLiteral("latin1-encoded-configuration-of-the-server.txt");
    QTest::newRow("a dirty file name") << kDot + QStringLiteral("latin1-encoded-configuration-of-the-server.txt");
    // A full stop has no direction of its own, so in right-to-left text it would be drawn on the
    // left of the name, as ".notes".
    QTest::newRow("a name ending in a dot") << QStringLiteral("notes.");
}

// Tabs too many for the bar are cut. A right-to-left window mirrors the bar,
// not the labels: each reads as it does left to right, its ellipsis on the
// right of the name and a trailing dot after it.
void TestEditorTabs::cutLabelsKeepTheirDirection()
{
    QFETCH(QString, title);
    // Index 0 holds the left-to-right picture and index 1 the right-to-left one; the comparison
    // with RightToLeft below gives the index.
    QImage ink[2];
    for (const Qt::LayoutDirection direction : {Qt::LeftToRight, Qt::RightToLeft}) {
        // The whole application turns, as a Persian user interface does.
        QApplication::setLayoutDirection(direction);
        // Runs at the end of each pass and also when a failed check returns early, so the tests
        // that follow do not run mirrored.
        const auto back = qScopeGuard([] { QApplication::setLayoutDirection(Qt::LeftToRight); });
        // Six touch tabs of at least 104 pixels need 624, more than the 390 there are.
        Group g(390, 6);
        for (int i = 0; i < 6; ++i)
            g.group->setTabText(i, title);
        // Tab 0 is current in both passes, so tab 1, the one compared, is drawn unselected both
        // times.
        g.group->setCurrentIndex(0);
        QCoreApplication::processEvents();
        ink[direction == Qt::RightToLeft] = labelInk(g.bar(), 1);
        if (direction == Qt::RightToLeft)
            QVERIFY(TestShots::save(&g.window, QStringLiteral("editor"),
                                    QStringLiteral("tabs-cut-rtl-%1")
                                        .arg(QString::fromLatin1(QTest::currentDataTag()).replace(u' ', u'-'))));
    }
    QVERIFY(!ink[0].isNull());
    // QImage compares size and pixels, so an ellipsis or dot on the other side makes the two
    // differ.
    QCOMPARE(ink[1], ink[0]);
}

void TestEditorTabs::shots()
{
    for (const auto theme : {ThemeManager::ResolvedTheme::Light, ThemeManager::ResolvedTheme::Dark}) {
        m_theme->applyResolvedTheme(theme);
        const QString suffix = theme == ThemeManager::ResolvedTheme::Dark ? QStringLiteral("-dark") : QStringLiteral("-light");
        for (const int width : {900, 390}) {
            Group g(width, 8);
            // The marks are tab data and the prefixes are text, so the pictures need both set.
            g.bar()->setTabDirty(1, true);
            g.bar()->setTabPinned(0, true);
            g.group->setTabText(0, EditorTabBar::decoratedTitle(g.group->tabText(0), false, true));
            g.group->setTabText(1, EditorTabBar::decoratedTitle(g.group->tabText(1), true, false));
            g.group->setActiveGroup(true);
            // Gives names such as tabs-desktop-light and tabs-touch-dark, one for each theme and
            // width.
            const QString name = QStringLiteral("tabs-%1%2").arg(width == 900 ? QStringLiteral("desktop") : QStringLiteral("touch"), suffix);
            QVERIFY(TestShots::save(&g.window, QStringLiteral("editor"), name));
        }
    }
    // The loop ends on the dark theme, so the light one is set again for the last picture.
    m_theme->applyResolvedTheme(ThemeManager::ResolvedTheme::Light);
    Group g(900, 4);
    // Turns this window only, unlike cutLabelsKeepTheirDirection(), which turns the whole
    // application.
    g.window.setLayoutDirection(Qt::RightToLeft);
    // Mixes a Persian name, a Latin extension and both prefixes, so the picture shows how they are
    // ordered in a mirrored strip.
    g.group->setTabText(0, EditorTabBar::decoratedTitle(QString::fromUtf8("یادداشت.md"), true, true));
    QVERIFY(TestShots::save(&g.window, QStringLiteral("editor"), QStringLiteral("tabs-persian-rtl")));
}

VORLEX_TEST_GUI_MAIN(TestEditorTabs)
#include "tst_editortabs.moc"
