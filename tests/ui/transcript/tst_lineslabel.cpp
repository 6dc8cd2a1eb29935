/*
 * Applies one change at a time to a LinesLabel and to a plain QLabel, and requires equal size
 * hints before and after it. The data slot supplies the changes as functions taking a QLabel
 * pointer, so one function serves both labels. The hint is asked for before the change on purpose:
 * a label that remembers its measured size then has something out of date to notice.
 */
#include "tests/support/testenv.h"
#include "ui/transcript/lineslabel.h"

#include <QApplication>
#include <QTest>
#include <QWidget>

#include <functional>

// The lines label measures its text once, yet answers both size hints as a
// plain QLabel set up the same way does, after each change.
class TestLinesLabel : public QObject
{
    Q_OBJECT

private slots:
    void hintsFollowChanges_data();
    void hintsFollowChanges();
};

using Change = std::function<void(QLabel *)>;
// Qt Test stores column values as metatypes, so the function type has to be declared before
// addColumn and QFETCH can use it.
Q_DECLARE_METATYPE(Change)

namespace {

// Lines as a Task row writes them: one div per line, two coloured spans.
QString lines(int count, const QString &dir = QStringLiteral("ltr"))
{
    QString html;
    // The folder number wraps at 37 while the file number keeps growing, so paths stay distinct
    // and vary in width: i = 40 gives src/module_3/file_40.cpp.
    for (int i = 0; i < count; ++i)
        html += QStringLiteral("<div dir=\"%1\" style=\"font-size:13px;line-height:1.6;white-space:nowrap;\">"
                               "<span style=\"color:#888888;\">Read</span> <span style=\"color:#666666;\">"
                               "src/module_%2/file_%3.cpp</span></div>")
                    .arg(dir)
                    .arg(i % 37)
                    .arg(i);
    return html;
}

} // namespace

void TestLinesLabel::hintsFollowChanges_data()
{
    QTest::addColumn<Change>("change");
    QTest::newRow("nothing") << Change([](QLabel *) {});
    QTest::newRow("one line more") << Change([](QLabel *l) { l->setText(lines(13)); });
    QTest::newRow("a single line") << Change([](QLabel *l) { l->setText(lines(1)); });
    // "Edit" has as many letters as "Read", so the new text differs in content but not in length;
    // comparing lengths alone would miss this change.
    QTest::newRow("same length, other text") << Change([](QLabel *l) {
        QString text = lines(12);
        text.replace(QStringLiteral("Read"), QStringLiteral("Edit"));
        l->setText(text);
    });
    QTest::newRow("a much longer line")
        << Change([](QLabel *l) { l->setText(lines(3) + QStringLiteral("<div style=\"white-space:nowrap;\">%1</div>")
                                                                  .arg(QString(300, QLatin1Char('w')))); });
    QTest::newRow("right to left")
        << Change([](QLabel *l) { l->setText(lines(4, QStringLiteral("rtl")) + QStringLiteral("\u0628\u0627\u0632")); });
    QTest::newRow("empty") << Change([](QLabel *l) { l->setText(QString()); });
    QTest::newRow("bigger font") << Change([](QLabel *l) {
        QFont font = l->font();
        font.setPixelSize(30);
        l->setFont(font);
    });
    QTest::newRow("font from a style sheet")
        << Change([](QLabel *l) { l->setStyleSheet(QStringLiteral("QLabel { font-size: 28px; }")); });
    // The change reaches the label only by font inheritance; no setter of the label itself is
    // called.
    QTest::newRow("parent font") << Change([](QLabel *l) {
        QFont font = l->parentWidget()->font();
        font.setPixelSize(26);
        l->parentWidget()->setFont(font);
    });
    QTest::newRow("contents margins") << Change([](QLabel *l) { l->setContentsMargins(20, 15, 20, 15); });
    QTest::newRow("margin") << Change([](QLabel *l) { l->setMargin(12); });
    QTest::newRow("minimum size") << Change([](QLabel *l) { l->setMinimumSize(900, 20); });
    QTest::newRow("wrap on") << Change([](QLabel *l) {
        l->setWordWrap(true);
        l->setText(QStringLiteral("one two three four five six seven eight nine ten"));
    });
    QTest::newRow("plain text") << Change([](QLabel *l) {
        l->setTextFormat(Qt::PlainText);
        l->setText(lines(2));
    });
}

void TestLinesLabel::hintsFollowChanges()
{
    QFETCH(Change, change);
    // Each label gets a parent of its own, because the "parent font" row alters the parent and
    // must act once per label.
    QWidget parent;
    QWidget plainParent;
    auto *label = new LinesLabel(&parent);
    auto *plain = new QLabel(&plainParent);
    // Only the plain label is told to read rich text; the label under test gets no format here and
    // still has to match.
    plain->setTextFormat(Qt::RichText);
    label->setText(lines(12));
    plain->setText(lines(12));
    // Remember a size first.
    QCOMPARE(label->sizeHint(), plain->sizeHint());
    change(label);
    change(plain);
    QCOMPARE(label->sizeHint(), plain->sizeHint());
    QCOMPARE(label->minimumSizeHint(), plain->minimumSizeHint());
    // Asked twice, as layouts do.
    QCOMPARE(label->sizeHint(), plain->sizeHint());
}

VORLEX_TEST_GUI_MAIN(TestLinesLabel)
#include "tst_lineslabel.moc"
