/*
 * Checks that a terminal widget fed ANSI text in arbitrary chunks ends up with the same text and
 * formatting as one given the whole text at once. A recording is made once in initTestCase() and
 * shared through members, and the data functions cut it, or hand-written sequences, into chunks.
 * The test bodies append those chunks to one ChatToolTerminal and compare it with a reference
 * filled by setAnsiText(), or with literal texts. Further rows look at what heldBack() returns for
 * unfinished sequences and at the command line put before the output.
 */
#include "tests/support/testenv.h"
#include "tests/ui/transcript/ptyrecording.h"
#include "ui/transcript/chattoolterminal.h"

#include <QApplication>
#include <QTextBlock>
#include <QTextDocument>

namespace {

// Text runs of a document with their foreground colours.
QStringList runsOf(const QTextDocument *document)
{
    // Each entry is a colour and a text, such as "#ff0000 red", or "- plain" where the format sets
    // no foreground. A line-break entry closes each block, so a break in a different place changes
    // the list.
    QStringList runs;
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            const QBrush fg = fragment.charFormat().foreground();
            // The two-argument arg() fills both places in one pass, so a %1 inside the recorded
            // text is not taken for a placeholder.
            runs << QStringLiteral("%1 %2").arg(fg.style() == Qt::NoBrush ? QStringLiteral("-") : fg.color().name(),
                                               fragment.text());
        }
        runs << QStringLiteral("\n");
    }
    return runs;
}

// Text runs with everything a sequence sets on them: foreground,
// background and weight.
QStringList styledRunsOf(const QTextDocument *document)
{
    const auto colour = [](const QBrush &brush) {
        return brush.style() == Qt::NoBrush ? QStringLiteral("-") : brush.color().name();
    };
    QStringList runs;
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextCharFormat format = it.fragment().charFormat();
            runs << QStringLiteral("%1 %2 %3 %4")
                        .arg(colour(format.foreground()), colour(format.background()))
                        .arg(format.fontWeight())
                        .arg(it.fragment().text());
        }
        runs << QStringLiteral("\n");
    }
    return runs;
}

// Cuts `text` into chunks inside every escape sequence, `offset` characters
// after its ESC (1: after ESC, 2: after "[", 3: inside the parameters).
QStringList cutInsideSequences(const QString &text, int offset)
{
    // For a, ESC, [31mb and offset 1, the ESC is at 1 and the cut at 2, so the chunks are "a ESC"
    // and "[31mb". Joined in order, the chunks give back the text exactly; the last one may be
    // empty.
    QStringList chunks;
    qsizetype from = 0;
    qsizetype esc = text.indexOf(QChar(0x1b));
    while (esc >= 0) {
        const qsizetype cut = qMin(esc + offset, text.size());
        chunks << text.mid(from, cut - from);
        from = cut;
        // The search goes on from the cut, so an ESC already passed gets no cut of its own. The
        // esc + 1 keeps the loop moving even for an offset of 0.
        esc = text.indexOf(QChar(0x1b), qMax(cut, esc + 1));
    }
    chunks << text.mid(from);
    return chunks;
}

} // namespace

// Qt Test runs the private slots in the order declared. A _data slot fills the rows for the test
// of the same name, which then runs once per row.
class TestToolTerminal : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void chunked_data();
    void chunked();
    void longSequenceAnyCut_data();
    void longSequenceAnyCut();
    void heldBack_data();
    void heldBack();
    void commandPrefix_data();
    void commandPrefix();

private:
    QTemporaryDir m_dir;
    QStringList m_chunks;
    QString m_whole;
};

void TestToolTerminal::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_chunks = recordPtyChunks(m_dir.path(), 20000);
    m_whole = m_chunks.join(QString());
    // Without an escape sequence in the recording, cutInsideSequences() would return it in one
    // piece and the cut rows would test nothing. The message shows the first 400 characters.
    QVERIFY2(m_whole.contains(QStringLiteral("\x1b[")), qPrintable(m_whole.left(400)));
    QVERIFY(m_whole.contains(QStringLiteral("subdir")));
    QVERIFY(m_whole.contains(QStringLiteral("19999")));
}

void TestToolTerminal::chunked_data()
{
    QTest::addColumn<QStringList>("chunks");
    QTest::newRow("as the pseudo-terminal sent them") << m_chunks;
    QTest::newRow("cut right after ESC") << cutInsideSequences(m_whole, 1);
    QTest::newRow("cut after ESC [") << cutInsideSequences(m_whole, 2);
    // For ESC [31m the cut at 4 falls between 31 and m. A shorter sequence, such as ESC [m, stays
    // whole and takes the next character with it.
    QTest::newRow("cut inside the parameters") << cutInsideSequences(m_whole, 4);
    QStringList pieces;
    for (qsizetype at = 0; at < m_whole.size(); at += 4096)
        pieces << m_whole.mid(at, 4096);
    QTest::newRow("4 KiB pieces") << pieces;
}

// However the output is cut, the terminal shows what the whole text shows,
// colours included.
void TestToolTerminal::chunked()
{
    QFETCH(QStringList, chunks);
    ChatToolTerminal reference;
    reference.setAnsiText(m_whole);
    ChatToolTerminal terminal;
    for (const QString &chunk : chunks)
        terminal.appendAnsiChunk(chunk);
    QVERIFY(!terminal.toPlainText().contains(QChar(0x1b)));
    QCOMPARE(terminal.toPlainText(), reference.toPlainText());
    QCOMPARE(runsOf(terminal.document()), runsOf(reference.document()));
    const QStringList runs = runsOf(terminal.document());
    // Equal runs could also mean that both terminals lost their colours. A run with a foreground
    // starts with the # of the colour name and one without starts with "-", so at least one subdir
    // run has to be coloured.
    bool colouredDir = false;
    for (const QString &run : runs)
        colouredDir = colouredDir || (run.endsWith(QLatin1String(" subdir")) && !run.startsWith(QLatin1Char('-')));
    QVERIFY(colouredDir);
}

void TestToolTerminal::longSequenceAnyCut_data()
{
    QTest::addColumn<QString>("sequence");
    QTest::newRow("bold, italic, underline and two true colours")
        << QStringLiteral("\x1b[1;3;4;38;2;255;128;0;48;2;10;20;30m");
    QTest::newRow("every attribute, three true colours and two plain ones")
        << QStringLiteral("\x1b[0;1;2;3;4;5;7;9;38;2;255;128;0;48;2;10;20;30;58;2;1;2;3;31;44m");
    QTest::newRow("colon subparameters") << QStringLiteral("\x1b[1;4:3;38:2::255:128:0;48:2::10:20:30;32m");
    // 2 characters for ESC [, 14 times 17 and 5 for the end make 245.
    QTest::newRow("just under 256 characters")
        << QStringLiteral("\x1b[") + QStringLiteral("38;2;255;255;255;").repeated(14) + QStringLiteral("1;35m");
    QTest::newRow("past 256 characters")
        << QStringLiteral("\x1b[") + QStringLiteral("48;2;255;255;255;").repeated(20) + QStringLiteral("43m");
    // The second ESC comes before any final letter, so the first sequence has to leave nothing in
    // the text.
    QTest::newRow("a long one broken by another")
        << QStringLiteral("\x1b[1;2;3;4;5;6;7;8;9;10;11;12\x1b[1;3;4;38;2;255;128;0;48;2;10;20;30;31m");
    QTest::newRow("a long one ending in a tilde") << QStringLiteral("\x1b[") + QString(40, QLatin1Char('2')) + u'~';
}

// A pipe cuts output anywhere: a long sequence cut at any of its characters
// colours what follows as the whole text given at once does, and none of its
// parameters shows.
void TestToolTerminal::longSequenceAnyCut()
{
    QFETCH(QString, sequence);
    const QString whole = QStringLiteral("a") + sequence + QStringLiteral("styled\x1b[0m plain\n\x1b[31mred\x1b[0m.");
    ChatToolTerminal reference;
    reference.setAnsiText(whole);
    const QString text = reference.toPlainText();
    const QStringList runs = styledRunsOf(reference.document());
    // An absolute check of the reference, since the comparisons below would not notice an error
    // that both ways of feeding share.
    QCOMPARE(text, QStringLiteral("astyled plain\nred."));
    // From 1 to size - 1, so both halves hold at least one character. A fresh terminal for each
    // cut keeps styles and held text from carrying over.
    for (qsizetype cut = 1; cut < whole.size(); ++cut) {
        ChatToolTerminal terminal;
        terminal.appendAnsiChunk(whole.left(cut));
        terminal.appendAnsiChunk(whole.mid(cut));
        QVERIFY2(terminal.toPlainText() == text,
                 qPrintable(QStringLiteral("cut at %1: %2").arg(cut).arg(terminal.toPlainText())));
        QVERIFY2(styledRunsOf(terminal.document()) == runs, qPrintable(QStringLiteral("cut at %1").arg(cut)));
        QVERIFY(terminal.heldBack().isEmpty());
    }
    // One character at a time: the held part grows chunk by chunk.
    ChatToolTerminal terminal;
    for (const QChar ch : whole)
        terminal.appendAnsiChunk(QString(ch));
    QCOMPARE(terminal.toPlainText(), text);
    QCOMPARE(styledRunsOf(terminal.document()), runs);
}

// The chunks are appended in order; a non-empty reset is then given as whole text, followed by one
// more fixed chunk. text and held are the state after that, and lastColoured tells if the last
// piece of the last line has a foreground.
void TestToolTerminal::heldBack_data()
{
    QTest::addColumn<QStringList>("chunks");
    QTest::addColumn<QString>("reset");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("held");
    QTest::addColumn<bool>("lastColoured");

    QTest::newRow("colour carried into the next chunk") << QStringList{"a\x1b[31mb", "c"} << QString() << "abc"
                                                        << "" << true;
    QTest::newRow("sequence completed by the next chunk")
        << QStringList{"a\x1b[3", "1mc"} << QString() << "ac" << "" << true;
    QTest::newRow("lone ESC at the end") << QStringList{"a\x1b", "[31mc"} << QString() << "ac" << "" << true;
    QTest::newRow("unfinished sequence waits") << QStringList{"a\x1b[01;3"} << QString() << "a" << "\x1b[01;3"
                                               << false;
    QTest::newRow("a long unfinished sequence waits")
        << QStringList{"a\x1b[" + QString(40, QLatin1Char('1'))} << QString() << "a"
        << "\x1b[" + QString(40, QLatin1Char('1')) << false;
    // A sequence that never ends holds no more than the bound, and past it
    // shows what the same text in one piece shows.
    QTest::newRow("a sequence at the bound waits")
        << QStringList{"a\x1b[" + QString(AnsiTextHelper::kLongestSequence - 2, QLatin1Char('1'))} << QString()
        << "a" << "\x1b[" + QString(AnsiTextHelper::kLongestSequence - 2, QLatin1Char('1')) << false;
    // 2 characters for ESC [ and kLongestSequence - 1 digits are one more than the bound, so the
    // wait is over. The 1 of the second chunk brings the digits shown to kLongestSequence, and b
    // stays uncoloured though an m has come.
    QTest::newRow("a sequence past the bound is text")
        << QStringList{"a\x1b[" + QString(AnsiTextHelper::kLongestSequence - 1, QLatin1Char('1')), "1mb"}
        << QString() << "a\x1b[" + QString(AnsiTextHelper::kLongestSequence, QLatin1Char('1')) + "mb" << ""
        << false;
    // An escape's intermediates are bound as a CSI's parameters are: split
    // or whole, past the bound they show as text.
    QTest::newRow("an escape's intermediates at the bound wait")
        << QStringList{"a\x1b" + QString(AnsiTextHelper::kLongestSequence - 1, QLatin1Char(' '))} << QString() << "a"
        << "\x1b" + QString(AnsiTextHelper::kLongestSequence - 1, QLatin1Char(' ')) << false;
    // ESC and kLongestSequence blanks are one character past the bound; the row above, with one
    // blank less, still waits.
    QTest::newRow("an escape's intermediates past the bound are text")
        << QStringList{"a\x1b" + QString(AnsiTextHelper::kLongestSequence, QLatin1Char(' ')), "Bb"} << QString()
        << "a\x1b" + QString(AnsiTextHelper::kLongestSequence, QLatin1Char(' ')) + "Bb" << "" << false;
    QTest::newRow("an escape's intermediates past the bound in one chunk are text")
        << QStringList{"a\x1b" + QString(AnsiTextHelper::kLongestSequence, QLatin1Char(' ')) + "Bb"} << QString()
        << "a\x1b" + QString(AnsiTextHelper::kLongestSequence, QLatin1Char(' ')) + "Bb" << "" << false;
    // Had the held ESC [3 outlived setAnsiText(), the 1m would complete it and a coloured c would
    // follow the b.
    QTest::newRow("whole text drops what was held") << QStringList{"a\x1b[3"} << "b" << "b1mc" << "" << false;
    QTest::newRow("line end cut between CR and LF") << QStringList{"a\r", "\nb"} << QString() << "a\nb" << ""
                                                    << false;
    QTest::newRow("a sequence ending in a tilde hides nothing after it")
        << QStringList{"a\x1b[200~pasted\x1b[201~ b"} << QString() << "apasted b" << "" << false;
    QTest::newRow("a tilde sequence completed by the next chunk")
        << QStringList{"a\x1b[20", "0~b"} << QString() << "ab" << "" << false;
    // The line break ends the wait and is kept, while ESC [31 is dropped without colouring the
    // next line.
    QTest::newRow("a broken sequence gives way at a line end")
        << QStringList{"a\x1b[31\nnext line"} << QString() << "a\nnext line" << "" << false;
    QTest::newRow("ESC inside a long sequence begins another")
        << QStringList{"a\x1b[1;2;3;4;5;6;7;8;9;10;11;12;13;14;15\x1b[3", "1mb"} << QString() << "ab" << "" << true;
    QTest::newRow("a sequence broken by a held carriage return")
        << QStringList{"a\x1b[31\r", "\nb"} << QString() << "a\nb" << "" << false;
    QTest::newRow("ESC followed by another character is text")
        << QStringList{"a\x1b]0;t"} << QString() << "a\x1b]0;t" << "" << false;
}

void TestToolTerminal::heldBack()
{
    QFETCH(QStringList, chunks);
    QFETCH(QString, reset);
    QFETCH(QString, text);
    QFETCH(QString, held);
    QFETCH(bool, lastColoured);
    ChatToolTerminal terminal;
    for (const QString &chunk : chunks)
        terminal.appendAnsiChunk(chunk);
    if (!reset.isEmpty()) {
        terminal.setAnsiText(reset);
        terminal.appendAnsiChunk(QStringLiteral("1mc"));
    }
    QCOMPARE(terminal.toPlainText(), text);
    QCOMPARE(terminal.heldBack(), held);
    const QTextBlock last = terminal.document()->lastBlock();
    // end() is one past the last fragment, so the step back needs a last line that is not empty.
    // The text of a new row therefore has to end in a character other than a line break.
    const QTextFragment fragment = (--last.end()).fragment();
    QCOMPARE(fragment.charFormat().foreground().style() != Qt::NoBrush, lastColoured);
}

void TestToolTerminal::commandPrefix_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("prefix");
    QTest::newRow("empty") << QString() << QString();
    QTest::newRow("ls -la") << "ls -la" << "\x1b[90m$ ls -la\x1b[0m\n";
    // The percent signs would be at risk if the command were put into a template and another arg()
    // followed.
    QTest::newRow("placeholder-like text stays") << "echo %1 %2" << "\x1b[90m$ echo %1 %2\x1b[0m\n";
}

void TestToolTerminal::commandPrefix()
{
    QFETCH(QString, command);
    QFETCH(QString, prefix);
    QCOMPARE(ChatToolTerminal::commandPrefix(command), prefix);
    ChatToolTerminal terminal;
    terminal.setAnsiText(prefix + QStringLiteral("out"));
    QCOMPARE(terminal.toPlainText(), command.isEmpty() ? QStringLiteral("out") : "$ " + command + "\nout");
    QCOMPARE(terminal.objectName(), QStringLiteral("chatToolTerminal"));
    QVERIFY(terminal.isReadOnly());
}

// The class with Q_OBJECT is declared in this source file, so its moc output has to be included
// here too.
VORLEX_TEST_GUI_MAIN(TestToolTerminal)
#include "tst_toolterminal.moc"
