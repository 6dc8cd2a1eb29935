/*
 * Applies one table of changes to two labels, a WrappedLabel and a plain word-wrapped QLabel, and
 * demands the same heightForWidth from both. Each row carries a function that takes a QLabel
 * pointer and the width to ask for; the test measures once, runs the function on both labels and
 * measures twice more. The plain label is the reference, so no pixel height is written down and
 * the rows do not depend on the fonts installed.
 */
#include "tests/support/testenv.h"
#include "ui/transcript/wrappedlabel.h"

#include <QApplication>
#include <QTest>
#include <QWidget>

#include <functional>

// A remembered height must never outlive what it was measured for: after
// each change the label answers as a plain QLabel set up the same way.
class TestWrappedLabel : public QObject
{
    Q_OBJECT

private slots:
    void heightFollowsChanges_data();
    void heightFollowsChanges();
};

using Change = std::function<void(QLabel *)>;
// addColumn and QFETCH move values through the meta-type system, which has to know the
// std::function type by this name.
Q_DECLARE_METATYPE(Change)

namespace {

const QString kWords = QStringLiteral("one two three four five six seven eight nine ten eleven twelve");

} // namespace

void TestWrappedLabel::heightFollowsChanges_data()
{
    QTest::addColumn<Change>("change");
    QTest::addColumn<int>("width");
    QTest::newRow("nothing") << Change([](QLabel *) {}) << 120;
    QTest::newRow("another width") << Change([](QLabel *) {}) << 60;
    QTest::newRow("longer text") << Change([](QLabel *l) { l->setText(kWords + QLatin1Char(' ') + kWords); }) << 120;
    // Same length, breaks differently: one unbreakable word.
    QTest::newRow("same length, other text")
        << Change([](QLabel *l) { l->setText(QString(kWords.size(), QLatin1Char('w'))); }) << 120;
    QTest::newRow("bigger font") << Change([](QLabel *l) {
        QFont font = l->font();
        font.setPixelSize(30);
        l->setFont(font);
    }) << 120;
    QTest::newRow("font from a style sheet")
        << Change([](QLabel *l) { l->setStyleSheet(QStringLiteral("QLabel { font-size: 28px; }")); }) << 120;
    // The change lands on the parent, so the label learns of it only through font propagation and
    // none of its own setters is called.
    QTest::newRow("parent font") << Change([](QLabel *l) {
        QFont font = l->parentWidget()->font();
        font.setPixelSize(26);
        l->parentWidget()->setFont(font);
    }) << 120;
    QTest::newRow("contents margins") << Change([](QLabel *l) { l->setContentsMargins(20, 15, 20, 15); }) << 120;
    QTest::newRow("margin") << Change([](QLabel *l) { l->setMargin(12); }) << 120;
    QTest::newRow("indent") << Change([](QLabel *l) { l->setIndent(40); }) << 120;
    QTest::newRow("rich text") << Change([](QLabel *l) {
        l->setTextFormat(Qt::RichText);
        l->setText(QStringLiteral("<h1>%1</h1>").arg(kWords));
    }) << 120;
    QTest::newRow("wrap off") << Change([](QLabel *l) { l->setWordWrap(false); }) << 120;
}

void TestWrappedLabel::heightFollowsChanges()
{
    QFETCH(Change, change);
    QFETCH(int, width);
    // Each label has a parent of its own, so the row that changes the parent's font reaches one
    // label per call.
    QWidget parent;
    QWidget plainParent;
    auto *label = new WrappedLabel(kWords, &parent);
    auto *plain = new QLabel(kWords, &plainParent);
    // QLabel starts with wrapping off; without this the two labels would be measured in different
    // modes.
    plain->setWordWrap(true);
    QVERIFY(label->wordWrap());
    // Remember a height first, at the width asked again below.
    QCOMPARE(label->heightForWidth(width), plain->heightForWidth(width));
    change(label);
    change(plain);
    QCOMPARE(label->heightForWidth(width), plain->heightForWidth(width));
    // Asked twice, as layouts do.
    QCOMPARE(label->heightForWidth(width), plain->heightForWidth(width));
}

VORLEX_TEST_GUI_MAIN(TestWrappedLabel)
#include "tst_wrappedlabel.moc"
