// The terminal preview card: placement on the screen, header, the miniature
// of a session's screen, the open page's own picture, and a session that
// goes away while its card shows.
#include "core/terminal/memoryptybackend.h"
#include "core/terminal/terminalsession.h"
#include "tests/support/testenv.h"
#include "tests/support/testshots.h"
#include "ui/terminal/terminalpreviewpopup.h"
#include "ui/theme/brandpalette.h"

#include <QApplication>
#include <QScreen>
#include <QTest>

namespace {

// A started session together with its backend, so a test can feed output or end the process
// itself. The member order matters: members are initialised in declaration order, so the backend
// pointer is set before the session's constructor receives it.
struct Session {
    Session(const QString &title = QStringLiteral("build"))
        : backend(new MemoryPtyBackend),
          session(QStringLiteral("term-1"), QStringLiteral("/w"), title, 80, 24, backend)
    {
        session.start();
    }
    MemoryPtyBackend *backend;
    TerminalSession session;
};

// Compares channel by channel and ignores alpha. The tolerance is inclusive: with 3, a red of 100
// matches 103 but not 104.
bool near(const QColor &a, const QColor &b, int tolerance = 3)
{
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance
           && std::abs(a.blue() - b.blue()) <= tolerance;
}

} // namespace

class TestTerminalPreview : public QObject {
    Q_OBJECT
private slots:
    void placement_data();
    void placement();
    void nullSessionHides();
    void header();
    void miniature();
    void sessionDestroyedWhileShown();
};

void TestTerminalPreview::placement_data()
{
    QTest::addColumn<QPoint>("offset");
    QTest::addColumn<QPoint>("expected");
    // Expected positions are built from the real screen area, so the rows hold on a screen that
    // does not start at 0,0 or has a panel.
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    QTest::newRow("inside stays") << QPoint(100, 100) << area.topLeft() + QPoint(100, 100);
    // QRect::right() is the last column inside the area, not one past it. For an area of 1920 ×
    // 1080 at 0,0 the expected corner is 1919 - 420 - 8 = 1491 and 1079 - 268 - 8 = 803.
    QTest::newRow("near the right and bottom edges moves back")
        << QPoint(area.width() - 10, area.height() - 10)
        << QPoint(area.right() - 420 - 8, area.bottom() - 268 - 8);
    QTest::newRow("near the left and top edges starts inside") << QPoint(2, 1) << area.topLeft() + QPoint(8, 8);
}

void TestTerminalPreview::placement()
{
    QFETCH(QPoint, offset);
    QFETCH(QPoint, expected);
    Session s;
    QWidget list;
    TerminalPreviewPopup popup(&list);
    QVERIFY(!popup.isVisible());
    popup.showFor(&s.session, QGuiApplication::primaryScreen()->availableGeometry().topLeft() + offset);
    QVERIFY(popup.isVisible());
    QCOMPARE(popup.pos(), expected);
    QCOMPARE(popup.size(), QSize(420, 268));
    // The card lies over the list it describes, so it must neither catch the mouse nor take
    // activation from the window below.
    QVERIFY(popup.testAttribute(Qt::WA_TransparentForMouseEvents));
    QVERIFY(popup.testAttribute(Qt::WA_ShowWithoutActivating));
}

void TestTerminalPreview::nullSessionHides()
{
    Session s;
    QWidget list;
    TerminalPreviewPopup popup(&list);
    popup.showFor(&s.session, {50, 50});
    QCOMPARE(popup.sessionId(), QStringLiteral("term-1"));
    // Null on a card that is already showing must both hide it and drop the old binding, hence the
    // three checks.
    popup.showFor(nullptr, {50, 50});
    QVERIFY(!popup.isVisible());
    QVERIFY(popup.sessionId().isEmpty());
    QVERIFY(!popup.session());
    // Unbound, the card reads "No preview".
    QVERIFY(TestShots::save(&popup, QStringLiteral("terminal"), QStringLiteral("preview-unbound")));
}

void TestTerminalPreview::header()
{
    Session s;
    TerminalPreviewPopup popup;
    QCOMPARE(popup.stateLabel(&s.session), QStringLiteral("live"));
    QCOMPARE(popup.stateLabel(nullptr), QString());
    // The process ends before the card is shown, so the grab below paints the exited state.
    s.backend->finish(0, QString());
    QCOMPARE(popup.stateLabel(&s.session), QStringLiteral("exited"));
    popup.showFor(&s.session, {40, 40});
    const QImage image = popup.grab().toImage();
    // The status dot of an exited session is the danger colour.
    QVERIFY(near(image.pixelColor(16, 17), BrandPalette::current().danger, 10));
}

void TestTerminalPreview::miniature()
{
    Session s;
    // Fills columns 0 to 4 of the first row: a red X, a plain blank and three underlined blanks.
    // The cursor is left in column 5, which is where the 8 * 5 below comes from.
    s.backend->feed(QStringLiteral("\x1b[41mX\x1b[0m \x1b[4m   \x1b[0m"));
    const QImage mini = TerminalPreviewPopup::miniature(s.session.screen());
    const BrandPalette palette = BrandPalette::current();
    // A cell is 8 × 16 pixels here: 80 × 8 = 640 and 24 × 16 = 384.
    QCOMPARE(mini.size(), QSize(640, 384));
    // A set background fills its cell; the cursor is a 5-pixel accent bar.
    QVERIFY(mini.pixelColor(0, 0).red() > 150);
    QCOMPARE(mini.pixelColor(8 * 5, 0), palette.accent);
    QCOMPARE(mini.pixelColor(8 * 5 + 4, 15), palette.accent);
    // The bar covers x 40 to 44, so x 45 is the first pixel of the cursor's cell that shows the
    // background again.
    QCOMPARE(mini.pixelColor(8 * 5 + 5, 8), palette.inset);
    // An underlined blank run draws no line.
    QCOMPARE(mini.pixelColor(8 * 2 + 3, 14), palette.inset);

    // A hidden cursor draws no bar.
    s.backend->feed(QStringLiteral("\x1b[?25l"));
    QCOMPARE(TerminalPreviewPopup::miniature(s.session.screen()).pixelColor(8 * 5, 0), palette.inset);

    // In the card it is scaled to 360 × 216 and centred: 20 px free on each side.
    s.backend->feed(QStringLiteral("\x1b[?25h\x1b[H\x1b[42m") + QString(80, u'G') + QStringLiteral("\x1b[0m"));
    TerminalPreviewPopup popup;
    popup.showFor(&s.session, {40, 40});
    const QImage card = popup.grab().toImage();
    // The row of 80 green cells reaches both edges of the picture, which makes them visible. The
    // picture spans x 30 to 389, so 29 and 391 lie outside it, and 32 and 388 inside. Scaled by
    // 0.5625, the row is 9 pixels high, and y 44 has to fall within it.
    QVERIFY(near(card.pixelColor(10 + 19, 44), palette.inset));
    QVERIFY(card.pixelColor(10 + 22, 44).green() > 120);
    QVERIFY(card.pixelColor(10 + 400 - 22, 44).green() > 120);
    QVERIFY(near(card.pixelColor(10 + 400 - 19, 44), palette.inset));
    QVERIFY(TestShots::save(&popup, QStringLiteral("terminal"), QStringLiteral("preview-miniature")));
}

void TestTerminalPreview::sessionDestroyedWhileShown()
{
    QWidget list;
    TerminalPreviewPopup popup(&list);
    {
        Session s;
        popup.showFor(&s.session, {60, 60});
        QVERIFY(popup.isVisible());
    }
    // No event loop runs between the end of the scope and these checks, so the card has to hide
    // and forget the session during its destruction.
    QVERIFY(!popup.isVisible());
    QVERIFY(popup.sessionId().isEmpty());
    QVERIFY(!popup.session());
}

VORLEX_TEST_GUI_MAIN(TestTerminalPreview)
#include "tst_terminalpreview.moc"
