/*
 * Checks an 18 by 18 pixel ring widget in two ways: by reading pixels from off-screen renders, and
 * by counting the paint events a shown ring receives. The pixel tests compare a render with the
 * palette's current colours and with a render at fraction 0, which serves as the bare track. The
 * value tests read back what the setters stored, including input that is negative, not finite or
 * over the limit. Most tests build their own ring, so no state passes from one to the next.
 */
#include "tests/support/testenv.h"
#include "tests/support/testshots.h"
#include "ui/chat/contextusagering.h"
#include "ui/theme/brandpalette.h"

#include <QImage>
#include <QPaintEvent>

#include <cmath>
#include <limits>

namespace {

// Points well inside the stroke: three o'clock, six o'clock and nine o'clock.
const QPoint kThree(15, 8);
// The centre lines of an 18 pixel square run at 9, so pixel column 9 lies just right of the
// middle. Going clockwise, an arc of exactly one half has already covered it.
const QPoint kSix(9, 15);
const QPoint kNine(2, 8);

// The empty render flags leave out the window background and children, so pixels the ring does not
// paint stay transparent. The image has the widget's own size, so image and widget coordinates are
// the same.
QImage paint(double fraction)
{
    ContextUsageRing ring;
    ring.setFraction(fraction);
    QImage image(ring.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    ring.render(&image, QPoint(), QRegion(), QWidget::RenderFlags());
    return image;
}

// Sums the differences of all four channels, from 0 for equal to 1020 at most. Alpha counts too,
// so a translucent pixel of the right hue does not pass for the solid arc.
int distance(QRgb a, const QColor &b)
{
    return qAbs(qRed(a) - b.red()) + qAbs(qGreen(a) - b.green()) + qAbs(qBlue(a) - b.blue())
        + qAbs(qAlpha(a) - b.alpha());
}

// Any name other than the first two gives the danger colour, so a misspelt name in a data row
// would be compared with danger.
QColor colourNamed(const QString &name)
{
    const BrandPalette p = BrandPalette::current();
    if (name == QLatin1String("success"))
        return p.success;
    if (name == QLatin1String("accent"))
        return p.accent;
    return p.danger;
}

class PaintCounter final : public QObject {
public:
    int count = 0;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            ++count;
        // Returning true would swallow the event, and the ring would not paint.
        return false;
    }
};

} // namespace

class TestContextUsageRing : public QObject {
    Q_OBJECT
private slots:
    void construction();
    void onlyTheTrack_data();
    void onlyTheTrack();
    void arcColour_data();
    void arcColour();
    void tinyArcStartsAtTheTop();
    void sameFractionRepaintsOnce();
    void tooltips_data();
    void tooltips();
    void shots();
};

void TestContextUsageRing::construction()
{
    ContextUsageRing ring;
    QCOMPARE(ring.objectName(), QStringLiteral("chatContextUsageRing"));
    QCOMPARE(ring.size(), QSize(18, 18));
    QCOMPARE(ring.sizeHint(), QSize(18, 18));
    QCOMPARE(ring.minimumSizeHint(), QSize(18, 18));
    QVERIFY(!ring.testAttribute(Qt::WA_TransparentForMouseEvents));
    QCOMPARE(ring.toolTip(), QStringLiteral("Context usage"));
    QCOMPARE(ring.fraction(), 0.0);
}

void TestContextUsageRing::onlyTheTrack_data()
{
    QTest::addColumn<double>("fraction");
    QTest::newRow("zero") << 0.0;
    QTest::newRow("negative") << -0.4;
    QTest::newRow("NaN") << std::numeric_limits<double>::quiet_NaN();
    QTest::newRow("infinity") << std::numeric_limits<double>::infinity();
    // Together with the 0.002 that must draw an arc in tinyArcStartsAtTheTop, this puts the
    // drawing threshold between the two values.
    QTest::newRow("below the threshold") << 0.0005;
}

void TestContextUsageRing::onlyTheTrack()
{
    QFETCH(double, fraction);
    const QImage track = paint(0.0);
    const QImage image = paint(fraction);
    QCOMPARE(image, track);
    // The track is the muted text colour at alpha 90, the same all round.
    const QRgb three = track.pixel(kThree);
    QCOMPARE(track.pixel(kNine), three);
    QVERIFY2(qAbs(qAlpha(three) - 90) <= 3, qPrintable(QString::number(qAlpha(three))));
    for (const char *arc : {"success", "accent", "danger"})
        QVERIFY(distance(three, colourNamed(QLatin1String(arc))) > 60);
    // The stored value need not be zero here: a small fraction may be kept even though no arc is
    // drawn for it.
    ContextUsageRing ring;
    ring.setFraction(fraction);
    QVERIFY(ring.fraction() >= 0.0 && std::isfinite(ring.fraction()));
}

void TestContextUsageRing::arcColour_data()
{
    QTest::addColumn<double>("fraction");
    QTest::addColumn<QString>("colour");
    // Nine o'clock is three quarters round, at 270 degrees: 0.7 ends at 252 and falls short, while
    // 0.85 ends at 306 and passes it.
    QTest::addColumn<bool>("reachesNine");
    QTest::newRow("half") << 0.5 << "success" << false;
    QTest::newRow("just under 0.7") << 0.6999 << "success" << false;
    QTest::newRow("0.7") << 0.7 << "accent" << false;
    QTest::newRow("0.85") << 0.85 << "accent" << true;
    QTest::newRow("0.9") << 0.9 << "danger" << true;
    QTest::newRow("over full") << 1.5 << "danger" << true;
}

void TestContextUsageRing::arcColour()
{
    QFETCH(double, fraction);
    QFETCH(QString, colour);
    QFETCH(bool, reachesNine);
    const QImage image = paint(fraction);
    const QColor wanted = colourNamed(colour);
    // Clockwise from twelve: three and six o'clock are covered from a half on.
    QVERIFY2(distance(image.pixel(kThree), wanted) <= 8, qPrintable(QColor(image.pixel(kThree)).name()));
    QVERIFY2(distance(image.pixel(kSix), wanted) <= 8, qPrintable(QColor(image.pixel(kSix)).name()));
    const QImage track = paint(0.0);
    if (reachesNine)
        QVERIFY(distance(image.pixel(kNine), wanted) <= 8);
    else
        QCOMPARE(image.pixel(kNine), track.pixel(kNine));
    ContextUsageRing ring;
    ring.setFraction(fraction);
    // The row with 1.5 shows that a fraction above one is stored as given and not clamped.
    QCOMPARE(ring.fraction(), fraction);
}

void TestContextUsageRing::tinyArcStartsAtTheTop()
{
    const QImage track = paint(0.0);
    const QImage tiny = paint(0.002);
    QVERIFY(tiny != track);
    const QColor success = colourNamed(QStringLiteral("success"));
    bool nearTop = false;
    for (int y = 0; y < 18; ++y) {
        for (int x = 0; x < 18; ++x) {
            if (tiny.pixel(x, y) == track.pixel(x, y))
                continue;
            // Every changed pixel is in the top cap, and leans to the arc colour.
            QVERIFY2(y <= 4 && x >= 6 && x <= 11, qPrintable(QStringLiteral("%1,%2").arg(x).arg(y)));
            // Blended edge pixels may differ little from the track, so one pixel closer to the arc
            // colour is enough.
            nearTop = nearTop || distance(tiny.pixel(x, y), success) < distance(track.pixel(x, y), success);
        }
    }
    QVERIFY(nearTop);
}

void TestContextUsageRing::sameFractionRepaintsOnce()
{
    ContextUsageRing ring;
    ring.show();
    QVERIFY(QTest::qWaitForWindowExposed(&ring));
    // Paints caused by showing the window are handled before counting starts.
    QCoreApplication::processEvents();
    PaintCounter counter;
    ring.installEventFilter(&counter);
    ring.setFraction(0.42);
    QTRY_VERIFY_WITH_TIMEOUT(counter.count >= 1, 10000);
    QCoreApplication::processEvents();
    const int painted = counter.count;
    // Equal, equal within the relative tolerance: nothing to paint.
    ring.setFraction(0.42);
    ring.setFraction(0.42 * (1 + 1e-14));
    QCoreApplication::processEvents();
    QCOMPARE(counter.count, painted);
    // A negative fraction is stored as 0, which differs from 0.42 and so repaints. NaN and 0.0
    // then also come to 0, so they must add no paint.
    ring.setFraction(-1);
    QTRY_VERIFY_WITH_TIMEOUT(counter.count > painted, 10000);
    QCoreApplication::processEvents();
    const int cleared = counter.count;
    QCOMPARE(ring.fraction(), 0.0);
    ring.setFraction(std::numeric_limits<double>::quiet_NaN());
    ring.setFraction(0.0);
    QCoreApplication::processEvents();
    QCOMPARE(counter.count, cleared);
}

void TestContextUsageRing::tooltips_data()
{
    QTest::addColumn<int>("used");
    QTest::addColumn<int>("limit");
    QTest::addColumn<QString>("tip");
    QTest::addColumn<int>("storedUsed");
    QTest::newRow("a quarter") << 50000 << 200000 << "25% of context used · ~50000 / 200000 tokens" << 50000;
    // 5 of 200 is 2.5%, shown as 3%.
    QTest::newRow("rounded half up") << 5 << 200 << "3% of context used · ~5 / 200 tokens" << 5;
    QTest::newRow("capped at 999") << 5000000 << 1000 << "999% of context used · ~5000000 / 1000 tokens" << 5000000;
    // Multiplying this count by 100 in a 32-bit int would overflow.
    QTest::newRow("huge counts") << 2147483647 << 2147483647 << "100% of context used · ~2147483647 / 2147483647 tokens"
                                 << 2147483647;
    QTest::newRow("negative used") << -5 << 100 << "0% of context used · ~0 / 100 tokens" << 0;
    QTest::newRow("no limit") << -5 << 0 << "Context usage" << 0;
    // Without a positive limit the tip falls back to the plain text, but the used count is still
    // stored.
    QTest::newRow("negative limit") << 10 << -1 << "Context usage" << 10;
}

void TestContextUsageRing::tooltips()
{
    QFETCH(int, used);
    QFETCH(int, limit);
    QFETCH(QString, tip);
    QFETCH(int, storedUsed);
    ContextUsageRing ring;
    // Set first to show that token counts leave the fraction alone: the first row's tip says 25%
    // while the fraction stays 0.3.
    ring.setFraction(0.3);
    ring.setTokenStats(used, limit);
    QCOMPARE(ring.toolTip(), tip);
    QCOMPARE(ring.usedTokens(), storedUsed);
    QCOMPARE(ring.tokenLimit(), qMax(0, limit));
    QCOMPARE(ring.fraction(), 0.3);
}

void TestContextUsageRing::shots()
{
    // One value for the bare track and one for each arc colour. The file name truncates, so a
    // value like 0.29, whose product lands just under 29, would be named 28.
    for (const double f : {0.0, 0.35, 0.75, 0.95}) {
        ContextUsageRing ring;
        ring.setFraction(f);
        QVERIFY(TestShots::save(&ring, QStringLiteral("chat-widgets"),
                                QStringLiteral("ring-%1").arg(int(f * 100))));
    }
}

VORLEX_TEST_GUI_MAIN(TestContextUsageRing)
#include "tst_contextusagering.moc"
