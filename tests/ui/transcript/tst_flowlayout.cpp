/*
 * Checks where a wrapping layout puts its chips and how a text label with a moving shine measures,
 * paints and animates. The layout tests fill a Chips rig with fixed-size widgets and compare
 * positions and sizes with sums worked out by hand. The label tests render into a transparent
 * image with paint() and read the strongest pixel through maxAlpha(), so they test what is really
 * drawn. Only the animation test waits for time to pass.
 */
#include "tests/support/testenv.h"

#include "ui/chat/chatflowlayout.h"
#include "ui/transcript/shimmerlabel.h"

#include <QApplication>
#include <QImage>
#include <QPropertyAnimation>
#include <QStyle>
#include <QtTest/QtTest>

namespace {

// The host owns the layout and the chips, so the raw pointers hold as long as the rig does. The
// layout is null until fill() runs. Hidden chips are listed too, which keeps chip indexes equal to
// width indexes.
struct Chips {
    QWidget host;
    ChatFlowLayout *flow = nullptr;
    QList<QWidget *> chips;
};

// Chips of the given widths, 20 px tall; a negative width is a hidden chip.
void fill(Chips &rig, const QList<int> &widths, int margin, int spacing)
{
    rig.flow = new ChatFlowLayout(&rig.host, margin, spacing, spacing);
    for (int w : widths) {
        auto *chip = new QWidget(&rig.host);
        chip->setFixedSize(qAbs(w), 20);
        rig.flow->addWidget(chip);
        // An explicit hide outlasts the later show of the host, so the chip stays hidden during
        // placement.
        if (w < 0)
            chip->hide();
        rig.chips << chip;
    }
}

QImage paint(QWidget *widget)
{
    QImage image(widget->size(), QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels, so it must be cleared before its alpha means anything.
    image.fill(Qt::transparent);
    // Passing DrawChildren alone leaves out the window background, which would otherwise fill the
    // image and hide what the label itself paints.
    widget->render(&image, {}, {}, QWidget::DrawChildren);
    return image;
}

// Returns 0 for an image with nothing painted and then leaves the colour untouched. Among equally
// strong pixels the first one found gives the colour.
int maxAlpha(const QImage &image, QColor *strongest = nullptr)
{
    int best = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            // The stored channels are scaled by alpha: 0xec (236) at alpha 153 is kept as about
            // 142. Undoing that makes the colour comparable with the palette value.
            const QColor c = QColor::fromRgba(qUnpremultiply(image.pixel(x, y)));
            if (c.alpha() > best) {
                best = c.alpha();
                if (strongest)
                    *strongest = c;
            }
        }
    }
    return best;
}

} // namespace

class TestFlowLayout final : public QObject {
    Q_OBJECT
private slots:
    void places_data();
    void places();
    void emptyLayout();
    void sizeHintIsOneLine();
    void negativeSpacingAsksTheParent();
    void takeAtAndRange();
    void shimmerSizes();
    void emptyTextPaintsNothing();
    void shimmerColours_data();
    void shimmerColours();
    void offsetWhileSteadyChangesNothing();
    void shimmerAnimation();
};

void TestFlowLayout::places_data()
{
    // Chips are 20 px tall and the spacing is 4, so a second line starts at 24 and two lines
    // measure 20 + 4 + 20 = 44. A place with a negative x is not checked.
    QTest::addColumn<QList<int>>("widths");
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("margin");
    QTest::addColumn<QList<QPoint>>("places");
    QTest::addColumn<int>("height");
    QTest::newRow("fits on one line") << QList<int>{30, 30} << 100 << 0 << QList<QPoint>{{0, 0}, {34, 0}} << 20;
    QTest::newRow("wraps") << QList<int>{60, 60} << 100 << 0 << QList<QPoint>{{0, 0}, {0, 24}} << 44;
    // The first chip exceeds the width but is already at the start of a line. Wrapping it would
    // leave an empty line and put it at y 24.
    QTest::newRow("too wide stays alone without an empty line")
        << QList<int>{150, 30} << 100 << 0 << QList<QPoint>{{0, 0}, {0, 24}} << 44;
    // 48 + 4 + 48 is exactly 100 and still fits; the next row needs 101 and wraps.
    QTest::newRow("exact fill stays on the line") << QList<int>{48, 48} << 100 << 0 << QList<QPoint>{{0, 0}, {52, 0}} << 20;
    QTest::newRow("one pixel over wraps") << QList<int>{48, 49} << 100 << 0 << QList<QPoint>{{0, 0}, {0, 24}} << 44;
    // The margins leave 90 px, and 30 + 4 + 60 = 94 does not fit, though it would without them.
    // The height is 5 + 20 + 4 + 20 + 5 = 54.
    QTest::newRow("margins") << QList<int>{30, 60} << 100 << 5 << QList<QPoint>{{5, 5}, {5, 29}} << 54;
    // A hidden chip takes no place, yet the measured height counts its gap
    // and so a line the real pass leaves empty.
    QTest::newRow("hidden chip")
        << QList<int>{48, -60, 48} << 100 << 0 << QList<QPoint>{{0, 0}, {-1, -1}, {52, 0}} << 44;
}

void TestFlowLayout::places()
{
    QFETCH(QList<int>, widths);
    QFETCH(int, width);
    QFETCH(int, margin);
    QFETCH(QList<QPoint>, places);
    QFETCH(int, height);
    Chips rig;
    fill(rig, widths, margin, 4);
    QVERIFY(rig.flow->hasHeightForWidth());
    QCOMPARE(rig.flow->expandingDirections(), Qt::Orientations());
    QCOMPARE(rig.flow->heightForWidth(width), height);
    rig.host.resize(width, 200);
    rig.host.show();
    // The geometry is set directly, so the places follow from the row's width even if the window
    // came out at another size.
    rig.flow->setGeometry(QRect(0, 0, width, 200));
    for (qsizetype i = 0; i < places.size(); ++i) {
        if (places.at(i).x() < 0)
            continue;
        QCOMPARE(rig.chips.at(i)->pos(), places.at(i));
    }
}

void TestFlowLayout::emptyLayout()
{
    QWidget host;
    auto *flow = new ChatFlowLayout(&host, 5, 4, 4);
    QCOMPARE(flow->count(), 0);
    QCOMPARE(flow->heightForWidth(100), 10);
    // The height for a width is just the margins, 5 + 5 = 10. The 9 here matches a default QSize,
    // which is -1 by -1, with the same margins added.
    QCOMPARE(flow->minimumSize(), QSize(9, 9));
}

void TestFlowLayout::sizeHintIsOneLine()
{
    Chips rig;
    fill(rig, {30, -40, 50}, 2, 4);
    // The hidden chip adds neither its 40 px nor a gap. The host is not shown, so the other two
    // count because they were not hidden explicitly, not because they are on screen. The minimum
    // needs only the widest counted chip, 50, plus margins.
    QCOMPARE(rig.flow->sizeHint(), QSize(30 + 4 + 50 + 4, 20 + 4));
    QCOMPARE(rig.flow->minimumSize(), QSize(50 + 4, 20 + 4));
}

void TestFlowLayout::negativeSpacingAsksTheParent()
{
    QWidget host;
    auto *flow = new ChatFlowLayout(&host, 0, -1, -1);
    // With a parent widget, a negative spacing is looked up in that widget's style.
    QCOMPARE(flow->horizontalSpacing(), host.style()->pixelMetric(QStyle::PM_LayoutHorizontalSpacing, nullptr, &host));
    QCOMPARE(flow->verticalSpacing(), host.style()->pixelMetric(QStyle::PM_LayoutVerticalSpacing, nullptr, &host));
    auto *a = new QWidget(&host);
    a->setFixedSize(10, 10);
    auto *b = new QWidget(&host);
    b->setFixedSize(10, 10);
    flow->addWidget(a);
    flow->addWidget(b);
    // A style may itself answer with a negative spacing, and the size hint then counts 6 px
    // between chips.
    const int gap = flow->horizontalSpacing() < 0 ? 6 : flow->horizontalSpacing();
    QCOMPARE(flow->sizeHint().width(), 20 + gap);
    // Nested in another layout, the spacing is that layout's.
    QWidget outerHost;
    auto *outer = new QVBoxLayout(&outerHost);
    outer->setSpacing(9);
    // It is built without a parent and gets one through addLayout(), so the spacing must be looked
    // up when asked for and not fixed in the constructor.
    auto *inner = new ChatFlowLayout(nullptr, 0, -1, -1);
    outer->addLayout(inner);
    QCOMPARE(inner->horizontalSpacing(), 9);
    // Without a parent: no spacing from anywhere, and the one-line hint counts 6.
    ChatFlowLayout loose(nullptr, 0, -1, -1);
    QCOMPARE(loose.horizontalSpacing(), -1);
}

void TestFlowLayout::takeAtAndRange()
{
    Chips rig;
    fill(rig, {10, 20}, 0, 4);
    QCOMPARE(rig.flow->itemAt(2), nullptr);
    QCOMPARE(rig.flow->itemAt(-1), nullptr);
    QCOMPARE(rig.flow->takeAt(5), nullptr);
    // takeAt() hands the item to the caller, who must delete it. Deleting it leaves the widget
    // alone, which still belongs to the host.
    std::unique_ptr<QLayoutItem> taken(rig.flow->takeAt(0));
    QCOMPARE(taken->widget(), rig.chips.at(0));
    QCOMPARE(rig.flow->count(), 1);
}

void TestFlowLayout::shimmerSizes()
{
    ShimmerLabel label;
    const QFontMetrics metrics(label.font());
    // With no text set, the label still asks for the width of "Thinking", plus 2 px. The height is
    // never below 18.
    QCOMPARE(label.sizeHint(), QSize(metrics.horizontalAdvance(QStringLiteral("Thinking")) + 2, qMax(18, metrics.height() + 2)));
    label.setText(QStringLiteral("Reading"));
    QCOMPARE(label.sizeHint().width(), metrics.horizontalAdvance(QStringLiteral("Reading")) + 2);
    // The minimum width is 8 whatever the text, so a narrow row can squeeze the label.
    QCOMPARE(label.minimumSizeHint(), QSize(8, qMax(18, metrics.height() + 2)));
    QVERIFY(label.testAttribute(Qt::WA_TranslucentBackground));
}

void TestFlowLayout::emptyTextPaintsNothing()
{
    ShimmerLabel label;
    label.resize(120, 24);
    // The size hint reserves room for a word, but that word must not be drawn, with or without the
    // shimmer.
    QCOMPARE(maxAlpha(paint(&label)), 0);
    label.setShimmering(true);
    QCOMPARE(maxAlpha(paint(&label)), 0);
    label.setText(QStringLiteral("Working on the long task name"));
    // The text is far wider than 40 px, and something must still be painted.
    label.resize(40, 24);
    QVERIFY(maxAlpha(paint(&label)) > 0);
}

void TestFlowLayout::shimmerColours_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("token");
    QTest::addColumn<int>("alpha");
    QTest::addColumn<QColor>("colour");
    // Without a theme manager the dark palette paints.
    QTest::newRow("default is dimmed") << "chatThinkText" << "" << 153 << QColor(0xec, 0xea, 0xe4);
    QTest::newRow("tool verb dims less") << "chatToolVerb" << "" << 189 << QColor(0xec, 0xea, 0xe4);
    // The colour property wins over the object name, which alone would give alpha 189 as in the
    // row above. A token the label does not know falls back to the dimmed default.
    QTest::newRow("link is opaque accent") << "chatToolVerb" << "link" << 255 << QColor(0xff, 0x6a, 0x2b);
    QTest::newRow("yellow is opaque") << "" << "yellow" << 255 << QColor(0xe5, 0xc0, 0x7b);
    QTest::newRow("unknown token is default") << "" << "green" << 153 << QColor(0xec, 0xea, 0xe4);
}

void TestFlowLayout::shimmerColours()
{
    QFETCH(QString, name);
    QFETCH(QString, token);
    QFETCH(int, alpha);
    QFETCH(QColor, colour);
    ShimmerLabel label;
    label.setObjectName(name);
    // Rows without a token leave the property unset, so they test a label that never had one.
    if (!token.isEmpty())
        label.setProperty("color", token);
    QFont font = label.font();
    // Glyph edges are blended and come out weaker than the pen. Large bold letters have fully
    // covered pixels inside, and the strongest of those shows the true alpha and colour.
    font.setPixelSize(30);
    font.setBold(true);
    label.setFont(font);
    label.setText(QStringLiteral("MW"));
    label.resize(label.sizeHint());
    QColor strongest;
    const int best = maxAlpha(paint(&label), &strongest);
    QVERIFY2(qAbs(best - alpha) <= 2, qPrintable(QString::number(best)));
    // A small tolerance is needed because scaling by alpha and back rounds each channel.
    QVERIFY(qAbs(strongest.red() - colour.red()) <= 3);
    QVERIFY(qAbs(strongest.green() - colour.green()) <= 3);
    QVERIFY(qAbs(strongest.blue() - colour.blue()) <= 3);
}

void TestFlowLayout::offsetWhileSteadyChangesNothing()
{
    ShimmerLabel label;
    label.setText(QStringLiteral("Thinking about it"));
    label.resize(label.sizeHint());
    const QImage steady = paint(&label);
    // The offset moves only the shine, so a steady label must paint the same pixels.
    label.setShineOffset(0.5);
    QCOMPARE(paint(&label), steady);
    label.setShimmering(true);
    // The animation is already running, but no events are processed between setting an offset and
    // painting, so it cannot replace the value.
    label.setShineOffset(0.1);
    const QImage early = paint(&label);
    label.setShineOffset(0.6);
    QVERIFY(paint(&label) != early);
    // A text narrower than 8 px still gets a band.
    label.setText(QStringLiteral("."));
    label.resize(label.sizeHint());
    label.setShineOffset(0.5);
    QVERIFY(maxAlpha(paint(&label)) > 0);
}

void TestFlowLayout::shimmerAnimation()
{
    ShimmerLabel label;
    label.setText(QStringLiteral("Working"));
    // The animation is created by the first start of the shimmer, so a label that never shimmers
    // has none.
    QVERIFY(!label.findChild<QPropertyAnimation *>());
    label.setShimmering(true);
    auto *shine = label.findChild<QPropertyAnimation *>();
    QVERIFY(shine);
    QCOMPARE(shine->duration(), 2000);
    QCOMPARE(shine->loopCount(), -1);
    QCOMPARE(shine->propertyName(), QByteArray("shineOffset"));
    QCOMPARE(shine->state(), QAbstractAnimation::Running);
    // The wait runs the event loop, without which the animation would not advance.
    QTRY_VERIFY_WITH_TIMEOUT(label.shineOffset() > 0.0, 10000);
    label.setShimmering(false);
    QCOMPARE(shine->state(), QAbstractAnimation::Stopped);
    // Stopping also resets the offset, so the next run begins from the start.
    QCOMPARE(label.shineOffset(), 0.0);
    QVERIFY(!label.isShimmering());
    label.setShimmering(true);
    // Restarting must reuse the first animation; a second one would drive the same property
    // against it.
    QCOMPARE(label.findChildren<QPropertyAnimation *>().size(), 1);
    QCOMPARE(shine->state(), QAbstractAnimation::Running);
}

VORLEX_TEST_GUI_MAIN(TestFlowLayout)
#include "tst_flowlayout.moc"
