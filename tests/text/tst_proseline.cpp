/*
 * Feeds proseLine a table of texts and compares each result with the one line expected. Qt Test
 * pairs lines_data() with lines() by the _data suffix and runs lines() once for each row, so a new
 * case needs only a new row.
 */
#include "core/text/proseline.h"
#include "tests/support/testenv.h"

#include <QTest>

// A message's one line of prose for previews and searches: marks a reader
// does not see go, and a line or text with none of them is taken as it is.
class TestProseLine : public QObject {
    Q_OBJECT
private slots:
    void lines_data();
    void lines();
};

void TestProseLine::lines_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");
    QTest::newRow("plain prose") << "Look at src/module_3.cpp and  explain." << "Look at src/module_3.cpp and explain.";
    QTest::newRow("underscores inside words") << "snake_case_name stays" << "snake_case_name stays";
    QTest::newRow("emphasis by underscores") << "an _emphasised_ word" << "an emphasised word";
    QTest::newRow("strong by double underscores inside a word") << "a__b__c" << "abc";
    QTest::newRow("strike") << "was ~~wrong~~ right" << "was wrong right";
    QTest::newRow("inline code") << "run `make test` now" << "run make test now";
    QTest::newRow("link") << "see [the docs](https://example.com)" << "see the docs";
    // The literal holds one backslash before each star: the backslash goes and the star stays as
    // text, not as emphasis.
    QTest::newRow("escaped mark") << "a \\*literal\\* star" << "a *literal* star";
    QTest::newRow("heading after blanks") << "   ## Title ##" << "Title";
    QTest::newRow("numbered item") << "12. twelfth" << "twelfth";
    QTest::newRow("digits that are no item") << "2026 was long" << "2026 was long";
    QTest::newRow("quote") << "> quoted" << "quoted";
    QTest::newRow("table row") << "| a | b |\n|---|---|" << "a b";
    QTest::newRow("rule only, then prose") << "***\nafter" << "after";
    // The no-break space is trimmed, yet the # after it stays, while plain blanks before ## still
    // make a heading.
    QTest::newRow("line led by a non-ASCII blank") << QString::fromUtf8("\u00a0# not a heading?") << QString::fromUtf8("# not a heading?");
    QTest::newRow("tool markup") << "before <thinking>hidden</thinking> after" << "before after";
    // An opening brace is not enough to count as JSON; text that does not parse comes back whole.
    QTest::newRow("text that only looks like json") << "{not json" << "{not json";
    QTest::newRow("json message") << "{\"text\": \"hello **there**\"}" << "hello there";
}

void TestProseLine::lines()
{
    QFETCH(QString, text);
    QFETCH(QString, expected);
    QCOMPARE(proseLine(text), expected);
}

VORLEX_TEST_MAIN(TestProseLine)
#include "tst_proseline.moc"
