/*
 * Checks that a selection or caret in one version of a text lands on the same characters in the
 * next version, when words are added or markup disappears. Each row gives the text before and
 * after; the tests build a map from the pair and ask it for a range or a caret position.
 * Characters that are gone give an empty range, even if equal ones appear later.
 */
#include "tests/support/testenv.h"
#include "ui/transcript/textplacemap.h"

#include <QtTest>

class TestTextPlaceMap final : public QObject {
    Q_OBJECT

private slots:
    void rangeGoesWithItsCharacters_data();
    void rangeGoesWithItsCharacters();
    void caretStaysAfterItsCharacter_data();
    void caretStaysAfterItsCharacter();
};

void TestTextPlaceMap::rangeGoesWithItsCharacters_data()
{
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("after");
    QTest::addColumn<QString>("selected");
    // What the same characters read as afterwards; empty when none is left.
    QTest::addColumn<QString>("kept");
    const QChar p = QChar::ParagraphSeparator;
    QTest::newRow("words added after it") << QStringLiteral("the lock") << QStringLiteral("the lock is taken")
                                          << QStringLiteral("lock") << QStringLiteral("lock");
    // The selected words also begin the last paragraph's ending, "tells h". The range must stay
    // with paragraph 5 and not jump to the text that now stands last.
    QTest::newRow("the text moves on into the browser above")
        << QString(p + QStringLiteral("Done.") + p + QStringLiteral("Paragraph 5 tells h"))
        << QString(p + QStringLiteral("Done.") + p + QStringLiteral("Paragraph 5 tells how.") + p + QStringLiteral("Paragraph 6")
                   + p + QStringLiteral("Paragraph 7 tells h"))
        << QStringLiteral("Paragraph 5 tells h") << QStringLiteral("Paragraph 5 tells h");
    // The range starts at 9 in both texts but shrinks from ten characters to eight, as the two
    // stars inside it go.
    QTest::newRow("a bold mark's characters go") << QStringLiteral("It takes the **lock fi") << QStringLiteral("It takes the lock first")
                                                 << QStringLiteral("the **lock") << QStringLiteral("the lock");
    QTest::newRow("only marks selected") << QStringLiteral("A **b") << QStringLiteral("A b") << QStringLiteral("**")
                                         << QString();
    QTest::newRow("a row becomes cells") << QStringLiteral("| alpha | 1 |") << QString(QChar(0xfdd0) + QStringLiteral("alpha") + QChar(0xfdd0) + QStringLiteral("1") + QChar(0xfdd1))
                                         << QStringLiteral("alpha") << QStringLiteral("alpha");
    QTest::newRow("the same words end another paragraph")
        << QString(p + QStringLiteral("x tells h")) << QString(p + QStringLiteral("y tells how") + p + QStringLiteral("z tells h"))
        << QStringLiteral("tells h") << QStringLiteral("tells h");
    // What went does not take the same letters that came after it.
    QTest::newRow("a link's address goes, the same word comes after")
        << QStringLiteral("Read [guide](guide") << QStringLiteral("Read guide and the guide") << QStringLiteral("guide")
        << QString();
    QTest::newRow("marks go, the same marks come after") << QStringLiteral("It is **") << QStringLiteral("It is bold and **")
                                                         << QStringLiteral("**") << QString();
    // Builds at least 20000 characters of numbered words, so that dropping the two leading stars
    // shifts a long stretch that is otherwise unchanged.
    QString line = QStringLiteral("**");
    for (int i = 0; line.size() < 20000; ++i)
        line += QStringLiteral("word %1 ").arg(i);
    QTest::newRow("marks go at the start of a long line")
        << QString(line + QStringLiteral("the end")) << QString(line.mid(2) + QStringLiteral("the end and more"))
        << QStringLiteral("the end") << QStringLiteral("the end");
}

// The selection's characters are found where they went, and only they:
// nothing between them that they did not hold is added at either end.
void TestTextPlaceMap::rangeGoesWithItsCharacters()
{
    QFETCH(QString, before);
    QFETCH(QString, after);
    QFETCH(QString, selected);
    QFETCH(QString, kept);
    // The last occurrence is the one selected. In "Read [guide](guide" that is position 13, the
    // address, and not the link text at 6.
    const qsizetype from = before.lastIndexOf(selected);
    QVERIFY(from >= 0);
    const TextPlaceMap map(before, after);
    const auto [start, end] = map.rangeOf(from, from + selected.size());
    // When nothing is kept, this checks only that the range is empty, not where it lies.
    QCOMPARE(after.mid(start, end - start), kept);
    // The kept words may occur again further on, so equal text is not enough; the range has to
    // start at the first occurrence.
    if (!kept.isEmpty())
        QCOMPARE(start, after.indexOf(kept));
}

void TestTextPlaceMap::caretStaysAfterItsCharacter_data()
{
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("after");
    QTest::addColumn<int>("at");
    QTest::addColumn<int>("place");
    QTest::newRow("at the end as words come") << QStringLiteral("the lock") << QStringLiteral("the lock is") << 8 << 8;
    // The caret stands behind both stars. They go, so it falls back to just after the space, from
    // 4 to 2.
    QTest::newRow("after a mark that goes") << QStringLiteral("a **b") << QStringLiteral("a b") << 4 << 2;
    // With no character before it, the caret stays at 0 and does not follow "abc" to 1.
    QTest::newRow("at the start") << QStringLiteral("abc") << QStringLiteral("xabc") << 0 << 0;
}

void TestTextPlaceMap::caretStaysAfterItsCharacter()
{
    QFETCH(QString, before);
    QFETCH(QString, after);
    QFETCH(int, at);
    QFETCH(int, place);
    QCOMPARE(TextPlaceMap(before, after).caretOf(at), qsizetype(place));
}

VORLEX_TEST_MAIN(TestTextPlaceMap)
#include "tst_textplacemap.moc"
