#include "tests/support/testenv.h"

#include "ui/transcript/chatcolumnlayout.h"

#include <QApplication>
#include <QPointer>
#include <QtTest/QtTest>

namespace {

constexpr int kSpacing = 5;
constexpr int kTop = 4;

// A column whose rows are given as heights: zero or a negative height is a
// held place of that many pixels, a positive one a live widget of that fixed
// height. Row i's widget is widgets[i] (null for a held place).
struct Column {
    QWidget host;
    ChatColumnLayout *layout = nullptr;
    QList<QPointer<QWidget>> widgets;

    explicit Column(const QList<int> &rows)
    {
        layout = new ChatColumnLayout(&host);
        layout->setContentsMargins(3, kTop, 3, 6);
        layout->setSpacing(kSpacing);
        for (int h : rows) {
            const int index = layout->rowCount();
            layout->insertHeldPlace(index, h <= 0 ? -h : 10);
            QWidget *widget = nullptr;
            if (h > 0) {
                widget = new QWidget(&host);
                widget->setFixedHeight(h);
                layout->putWidget(index, widget);
            }
            widgets << widget;
        }
        host.resize(200, 100);
        settle();
    }

    void settle() const
    {
        QApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        layout->activate();
    }

    // Where row `index` starts when every row above takes its height and the
    // spacing after it.
    int expectedTop(int index) const
    {
        int y = kTop;
        for (int i = 0; i < index; ++i)
            y += layout->heightAt(i, 194) + kSpacing;
        return y;
    }
};

} // namespace

class TestColumnLayout final : public QObject {
    Q_OBJECT

private slots:
    void placesWidgetsAcrossGaps_data()
    {
        QTest::addColumn<QList<int>>("rows");
        QTest::newRow("gap first") << QList<int>{-30, 20, -10, 40};
        QTest::newRow("widgets only") << QList<int>{12, 18, 24};
        QTest::newRow("gaps only then a widget") << QList<int>{-1, -2, -3, 7};
        QTest::newRow("zero-height gaps") << QList<int>{0, 15, 0, 15};
        QTest::newRow("thousands of gaps") << [] {
            QList<int> rows(3000, -17);
            rows[1500] = 33;
            rows.append(9);
            return rows;
        }();
    }

    void placesWidgetsAcrossGaps()
    {
        QFETCH(QList<int>, rows);
        Column column(rows);
        int live = 0;
        for (int i = 0; i < rows.size(); ++i) {
            QWidget *widget = column.widgets.at(i);
            QCOMPARE(column.layout->isHeldPlace(i), widget == nullptr);
            if (!widget)
                continue;
            ++live;
            QCOMPARE(widget->geometry(), QRect(3, column.expectedTop(i), 194, rows.at(i)));
        }
        // Qt walks only the live rows.
        QCOMPARE(column.layout->count(), live);
        QCOMPARE(column.layout->rowCount(), rows.size());
        const int stacked = column.expectedTop(int(rows.size())) - kSpacing + 6;
        QCOMPARE(column.layout->heightForWidth(200), stacked);
    }

    // A widget deleted or moved away while it stands in the column must not
    // shift the rows after it: the view keeps rows by index.
    void deletedWidgetLeavesItsPlace()
    {
        Column column({-30, 20, -10, 40});
        const QRect lastBefore = column.widgets.at(3)->geometry();
        delete column.widgets.at(1).data();
        column.settle();
        QCOMPARE(column.layout->rowCount(), 4);
        QVERIFY(column.layout->isHeldPlace(1));
        QCOMPARE(column.layout->heightAt(1, 194), 20);
        QCOMPARE(column.layout->count(), 1);
        QCOMPARE(column.widgets.at(3)->geometry(), lastBefore);

        column.widgets[2] = new QWidget(&column.host);
        column.widgets.at(2)->setFixedHeight(8);
        column.layout->putWidget(2, column.widgets.at(2));
        column.settle();
        QCOMPARE(column.layout->itemAt(0)->widget(), column.widgets.at(2).data());
        QCOMPARE(column.widgets.at(2)->y(), column.expectedTop(2));
        QCOMPARE(column.widgets.at(3)->y(), column.expectedTop(3));
    }

    void removedRowsMoveTheRestUp()
    {
        Column column({-30, 20, -10, 40});
        QLayoutItem *gap = column.layout->removeRow(0);
        QVERIFY(!gap);
        column.settle();
        QCOMPARE(column.layout->rowCount(), 3);
        QCOMPARE(column.widgets.at(1)->y(), kTop);
        delete column.layout->removeRow(0);
        column.settle();
        QCOMPARE(column.layout->count(), 1);
        QCOMPARE(column.widgets.at(3)->y(), kTop + 10 + kSpacing);
        // The widget whose row went is no longer laid out.
        column.widgets.at(1)->setGeometry(0, 500, 10, 10);
        column.settle();
        QCOMPARE(column.widgets.at(1)->y(), 500);
    }

    void heldPlaceAndBack()
    {
        Column column({15, 25, 35});
        column.layout->holdPlace(1, 60);
        column.widgets.at(1)->hide();
        column.settle();
        QCOMPARE(column.layout->count(), 2);
        QCOMPARE(column.widgets.at(2)->y(), kTop + 15 + kSpacing + 60 + kSpacing);
        column.layout->putWidget(1, column.widgets.at(1));
        column.widgets.at(1)->show();
        column.settle();
        QCOMPARE(column.layout->count(), 3);
        QCOMPARE(column.widgets.at(1)->y(), kTop + 15 + kSpacing);
        QCOMPARE(column.widgets.at(2)->y(), kTop + 15 + kSpacing + 25 + kSpacing);
    }
};

VORLEX_TEST_GUI_MAIN(TestColumnLayout)
#include "tst_columnlayout.moc"
