/*
 * Renders the icons from ActivityIcons into images and judges them by their pixels, so no
 * reference pictures are needed. Each picture goes through imageOf, and the checks then look at
 * line width, empty corners, stroke colour or equality of whole images. The rows of a _data
 * function feed the test of the same name, which runs once per row.
 */
#include "core/settings/appsettings.h"
#include "tests/support/testenv.h"
#include "ui/chrome/activityicons.h"

#include <QApplication>
#include <QIcon>
#include <QImage>
#include <QtTest/QtTest>

namespace {

QImage imageOf(const QIcon &icon, int size)
{
    // ARGB32 keeps colours apart from alpha, so a half-covered edge pixel still shows the stroke
    // colour; one common format also lets whole images be compared with ==.
    return icon.pixmap(QSize(size, size)).toImage().convertToFormat(QImage::Format_ARGB32);
}

// The colour of the most opaque pixel: the stroke colour of a one-colour icon.
QColor strokeColour(const QIcon &icon, int size)
{
    const QImage image = imageOf(icon, size);
    // Starting fully transparent means an empty picture returns alpha 0. On equal alpha the first
    // pixel found stays.
    QColor best(0, 0, 0, 0);
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (c.alpha() > best.alpha())
                best = c;
        }
    }
    return best;
}

bool sameRgb(const QColor &a, const QColor &b)
{
    // Alpha is left out, and two steps per channel are allowed for rounding when alpha is
    // multiplied in and out.
    return qAbs(a.red() - b.red()) <= 2 && qAbs(a.green() - b.green()) <= 2 && qAbs(a.blue() - b.blue()) <= 2;
}

} // namespace

class TestActivityIcons final : public QObject {
    Q_OBJECT

private slots:
    void iconPenWidth_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<double>("pen");
        // The expected widths fit size / 15 with a floor of 1.4: 16 / 15 is 1.07 and rises to 1.4,
        // 21 / 15 is just 1.4, 24 gives 1.6 and 48 gives 3.2.
        QTest::newRow("16 px keeps the 1.4 px floor") << 16 << 1.4;
        QTest::newRow("21 px sits on the floor") << 21 << 1.4;
        QTest::newRow("24 px") << 24 << 1.6;
        QTest::newRow("48 px") << 48 << 3.2;
    }

    // Measured from the picture: a column through the folder crosses its top
    // and bottom edges, whose antialiased coverage adds up to two pen widths.
    void iconPenWidth()
    {
        QFETCH(int, size);
        QFETCH(double, pen);
        const QImage image = imageOf(ActivityIcons::iconFor(AppSettings::Activity::Explorer, Qt::black, size), size);
        QCOMPARE(image.size(), QSize(size, size));
        // For 24 px this is 1.8 + 0.70 * 20.4 = 16.08, so column 16; for 16 px it is 10.48, so
        // column 10.
        const int x = qRound(1.8 + 0.70 * (size - 3.6));
        double coverage = 0;
        for (int y = 0; y < size; ++y)
            coverage += image.pixelColor(x, y).alphaF();
        QVERIFY2(qAbs(coverage / 2 - pen) < 0.15, qPrintable(QStringLiteral("measured %1").arg(coverage / 2)));
    }

    void iconCornersStayTransparent_data()
    {
        QTest::addColumn<int>("size");
        QTest::newRow("16 px") << 16;
        QTest::newRow("24 px") << 24;
        QTest::newRow("48 px") << 48;
    }

    void iconCornersStayTransparent()
    {
        QFETCH(int, size);
        const QColor colour(Qt::red);
        QList<QIcon> icons;
        for (int a = 0; a <= 4; ++a)
            icons.append(ActivityIcons::iconFor(AppSettings::Activity(a), colour, size));
        icons << ActivityIcons::accountIcon(colour, size) << ActivityIcons::settingsIcon(colour, size)
              << ActivityIcons::notificationIcon(colour, size);
        for (int i = 0; i < icons.size(); ++i) {
            const QImage image = imageOf(icons.at(i), size);
            for (const QPoint &p : {QPoint(0, 0), QPoint(size - 1, 0), QPoint(0, size - 1), QPoint(size - 1, size - 1)})
                QVERIFY2(image.pixelColor(p).alpha() == 0, qPrintable(QStringLiteral("icon %1").arg(i)));
            QVERIFY2(sameRgb(strokeColour(icons.at(i), size), colour), qPrintable(QStringLiteral("icon %1").arg(i)));
        }
    }

    void unknownActivityGivesTheFolder()
    {
        const QImage folder = imageOf(ActivityIcons::iconFor(AppSettings::Activity::Explorer, Qt::blue, 24), 24);
        // 7 and -1 lie outside the range 0 to 4 used above, one on each side.
        QCOMPARE(imageOf(ActivityIcons::iconFor(AppSettings::Activity(7), Qt::blue, 24), 24), folder);
        QCOMPARE(imageOf(ActivityIcons::iconFor(AppSettings::Activity(-1), Qt::blue, 24), 24), folder);
        // Without this line the two comparisons above would also pass if the activity were ignored
        // altogether.
        QVERIFY(imageOf(ActivityIcons::iconFor(AppSettings::Activity::Search, Qt::blue, 24), 24) != folder);
    }
};

VORLEX_TEST_GUI_MAIN(TestActivityIcons)
#include "tst_activityicons.moc"
