/*
 * Opens real text files in a FileEditorWidget and drives its find, replace and shortcut handling,
 * then checks what a user would see: text, cursor, status label, focus and colours. A test opens a
 * page through openText, fills child widgets found by object name, and acts by calling the page or
 * sending it keys and clicks. The rig and the page are kept in members, rebuilt for each test row,
 * so no query, theme or dirty flag set on them carries over to the next. Tests with a table get
 * their inputs and expected results from the function of the same name ending in _data.
 */
#include "tests/support/testenv.h"
#include "tests/support/testshots.h"
#include "tests/ui/editor/editorrig.h"
#include "ui/editor/codesyntaxhighlighter.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextLayout>
#include <QTimer>

// The file page's find and replace bar and its key table.

namespace {

const QString kShots = QStringLiteral("editor");

// Reads the label by its object name, so it works whether or not the find bar is shown. Renaming
// the label in the page means changing the string here and in the tests that look it up
// themselves.
QString status(FileEditorWidget *page)
{
    return page->findChild<QLabel *>(QStringLiteral("findStatus"))->text();
}

QLineEdit *field(FileEditorWidget *page, const char *name)
{
    return page->findChild<QLineEdit *>(QString::fromLatin1(name));
}

// A QTextCursor made from the document is separate from the one the view shows, so moving it has
// no visible effect until it is handed back with setTextCursor. Setting the position without
// KeepAnchor also leaves no selection.
void setCursor(FileEditorWidget *page, int position)
{
    QTextCursor c(page->view()->document());
    c.setPosition(position);
    page->view()->setTextCursor(c);
}

} // namespace

// Qt Test finds the private slots through moc: init and cleanup run around each row, and a slot
// ending in _data supplies the rows for the slot it is named after. A new test therefore has to be
// declared under private slots, while helpers such as openText stay outside so they are not run as
// tests.
class TestEditorFind : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void findNext_data();
    void findNext();
    void replaceOneMatchesSelection_data();
    void replaceOneMatchesSelection();
    void replaceAll_data();
    void replaceAll();
    void replaceAllIsOneUndoStep();
    void replaceAllInHugeFile();
    void replaceAllColoursFarBlocksOnceShown_data();
    void replaceAllColoursFarBlocksOnceShown();
    void emptyQuery();
    void showFindTakesSelection();
    void escapeClosesBar_data();
    void escapeClosesBar();
    void keyTable_data();
    void keyTable();
    void statusColourFollowsThemeSwitch_data();
    void statusColourFollowsThemeSwitch();
    void shots();

private:
    std::unique_ptr<EditorRig> m_rig;
    // Declared after the rig so that it is destroyed first, the same order cleanup uses.
    std::unique_ptr<FileEditorWidget> m_page;
    void openText(const QByteArray &text, const QString &name = QStringLiteral("a.txt"));
};

void TestEditorFind::init()
{
    m_rig = std::make_unique<EditorRig>();
}

void TestEditorFind::cleanup()
{
    // The page was opened through the rig, so it goes first and the rig outlives it.
    m_page.reset();
    m_rig.reset();
}

// Writes the text to a file through the rig and opens that file, so the page has a path and starts
// out clean. Assigning m_page destroys a page left from an earlier call. The file name matters to
// the colour tests, which pass a .cpp name and expect C++ colours.
void TestEditorFind::openText(const QByteArray &text, const QString &name)
{
    m_page = m_rig->open(m_rig->put(name, text));
    QVERIFY(m_page);
    m_page->show();
    // Focus, visibility and scroll checks later on need a window that is really on screen.
    QVERIFY(QTest::qWaitForWindowExposed(m_page.get()));
}

void TestEditorFind::findNext_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("query");
    QTest::addColumn<bool>("matchCase");
    QTest::addColumn<bool>("backward");
    QTest::addColumn<int>("from");
    QTest::addColumn<int>("expected"); // selection start, -1 = no match
    // In "x foo y foo" the matches start at 2 and 8.
    QTest::newRow("forward from start") << "x foo y foo" << "foo" << false << false << 0 << 2;
    // Position 10 is inside the last foo (8 to 10), so no whole match lies ahead and the search
    // goes round to 2.
    QTest::newRow("forward past last wraps") << "x foo y foo" << "foo" << false << false << 10 << 2;
    QTest::newRow("backward from start wraps to last") << "x foo y foo" << "foo" << false << true << 0 << 8;
    QTest::newRow("case off finds Foo") << "x Foo" << "foo" << false << false << 0 << 2;
    QTest::newRow("case on skips Foo") << "x Foo foo" << "foo" << true << false << 0 << 6;
    QTest::newRow("case on no match") << "x Foo" << "foo" << true << false << 0 << -1;
    // Read as a pattern, a*b would mean any number of a followed by b, and would match the lone b
    // at 2. Taken literally, the first match is at 4.
    QTest::newRow("regex specials are plain text") << "a.b a*b (x)" << "a*b" << false << false << 0 << 4;
    QTest::newRow("dot is not any character") << "axb" << "a.b" << false << false << 0 << -1;
    QTest::newRow("parentheses and brackets") << "f[0](x)" << "[0](" << false << false << 0 << 1;
    // After C++ escaping the text is four characters, a, backslash, n, b, and the query is the two
    // characters backslash and n, so the match starts at 1 and no line break is involved.
    QTest::newRow("backslash") << "a\\nb" << "\\n" << false << false << 0 << 1;
}

void TestEditorFind::findNext()
{
    QFETCH(QString, text);
    QFETCH(QString, query);
    QFETCH(bool, matchCase);
    QFETCH(bool, backward);
    QFETCH(int, from);
    QFETCH(int, expected);
    openText(text.toUtf8());
    setCursor(m_page.get(), from);
    field(m_page.get(), "findQuery")->setText(query);
    m_page->findChild<QCheckBox *>(QStringLiteral("findMatchCase"))->setChecked(matchCase);
    m_page->findNext(backward);
    const QTextCursor c = m_page->view()->textCursor();
    // A failed search must leave the cursor where it was and select nothing, not move it to the
    // start or end as a side effect of wrapping.
    if (expected < 0) {
        QCOMPARE(status(m_page.get()), QStringLiteral("No matches"));
        QCOMPARE(c.position(), from);
        QVERIFY(!c.hasSelection());
        return;
    }
    QCOMPARE(status(m_page.get()), QStringLiteral("Found"));
    QCOMPARE(c.selectionStart(), expected);
    // Lower-cased on both sides because with case off the query foo may select Foo.
    QCOMPARE(c.selectedText().toLower(), query.toLower());
}

void TestEditorFind::replaceOneMatchesSelection_data()
{
    QTest::addColumn<bool>("matchCase");
    QTest::addColumn<QString>("expected");
    QTest::newRow("case off replaces a selected FOO") << false << "bar foo";
    QTest::newRow("case on leaves FOO, selects the next") << true << "FOO foo";
}

// replaceOne acts on the selection only if it matches the query under the current case setting,
// then moves on to the next match. With case off the selected FOO becomes bar; with case on FOO is
// no match, so nothing is edited and the cursor just goes to foo.
void TestEditorFind::replaceOneMatchesSelection()
{
    QFETCH(bool, matchCase);
    QFETCH(QString, expected);
    openText("FOO foo");
    QTextCursor c(m_page->view()->document());
    // A new cursor starts at 0, so moving it to 3 with the anchor kept selects FOO.
    c.setPosition(3, QTextCursor::KeepAnchor);
    m_page->view()->setTextCursor(c);
    field(m_page.get(), "findQuery")->setText(QStringLiteral("foo"));
    field(m_page.get(), "findReplace")->setText(QStringLiteral("bar"));
    m_page->findChild<QCheckBox *>(QStringLiteral("findMatchCase"))->setChecked(matchCase);
    m_page->replaceOne();
    QCOMPARE(m_page->documentText(), expected);
    // Only the case-off row edits the text, so only that row may leave the page dirty.
    QCOMPARE(m_page->isDirty(), !matchCase);
    // Then the next match is selected.
    QCOMPARE(m_page->view()->textCursor().selectedText(), QStringLiteral("foo"));
}

void TestEditorFind::replaceAll_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("query");
    QTest::addColumn<QString>("replacement");
    QTest::addColumn<bool>("matchCase");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<int>("count");
    QTest::newRow("three matches") << "a foo\nfoo b foo" << "foo" << "x" << false << "a x\nx b x" << 3;
    QTest::newRow("no match leaves the page clean") << "abc" << "zz" << "y" << false << "abc" << 0;
    // Inserted text is not searched again: each a becomes aa once, giving three replacements and
    // not an endless run.
    QTest::newRow("replacement holds the query") << "a a a" << "a" << "aa" << false << "aa aa aa" << 3;
    // The text ends up identical, yet the three replacements are still counted and the page is
    // expected to be dirty.
    QTest::newRow("replacement is the query") << "aaa" << "a" << "a" << false << "aaa" << 3;
    // The replacement is literal too: $1 and \0 must come out as typed, not as references to
    // captured groups.
    QTest::newRow("regex specials literally") << "x.*y .*" << ".*" << "$1\\0" << false << "x$1\\0y $1\\0" << 2;
    QTest::newRow("case off takes every case") << "Foo FOO foo" << "foo" << "b" << false << "b b b" << 3;
    QTest::newRow("case on takes one") << "Foo FOO foo" << "foo" << "b" << true << "Foo FOO b" << 1;
    QTest::newRow("empty replacement deletes") << "a-b-c" << "-" << "" << false << "abc" << 2;
    // Matches are taken from the left without overlap: 0 to 2, then 2 to 4. The candidate at 1 is
    // swallowed by the first, so the count is 2, not 3.
    QTest::newRow("overlapping candidates") << "aaaa" << "aa" << "b" << false << "bb" << 2;
    // The emoji takes two UTF-16 units and é takes one, so a replacement that counted characters
    // instead of units would cut a surrogate pair or shift the second match.
    QTest::newRow("unicode and surrogates") << QString::fromUtf8("é😀é😀") << QString::fromUtf8("😀") << "!"
                                            << false << QString::fromUtf8("é!é!") << 2;
}

void TestEditorFind::replaceAll()
{
    QFETCH(QString, text);
    QFETCH(QString, query);
    QFETCH(QString, replacement);
    QFETCH(bool, matchCase);
    QFETCH(QString, expected);
    QFETCH(int, count);
    openText(text.toUtf8());
    setCursor(m_page.get(), 1);
    // Opened with the replace part, since the Replace all button is hidden otherwise and the mouse
    // click below needs it on screen.
    m_page->showFind(true);
    field(m_page.get(), "findQuery")->setText(query);
    field(m_page.get(), "findReplace")->setText(replacement);
    m_page->findChild<QCheckBox *>(QStringLiteral("findMatchCase"))->setChecked(matchCase);
    QTest::mouseClick(m_page->findChild<QPushButton *>(QStringLiteral("findReplaceAll")), Qt::LeftButton);
    QCOMPARE(m_page->documentText(), expected);
    QCOMPARE(status(m_page.get()), QStringLiteral("Replaced %1").arg(count));
    // Dirty follows the count, not a comparison of old and new text, which is what the row
    // replacing a with a relies on.
    QCOMPARE(m_page->isDirty(), count > 0);
    // The view's own cursor does not jump to a match.
    QVERIFY(!m_page->view()->textCursor().hasSelection());
}

void TestEditorFind::replaceAllIsOneUndoStep()
{
    openText("foo 1\nfoo 2\nfoo 3\n");
    // The typed z is an edit of its own ahead of the replace. One undo must take back all three
    // replacements and still leave the z, which shows the replace was neither split up nor merged
    // with the typing.
    QTest::keyClicks(m_page->view(), QStringLiteral("z"));
    field(m_page.get(), "findQuery")->setText(QStringLiteral("foo"));
    field(m_page.get(), "findReplace")->setText(QStringLiteral("bar"));
    m_page->replaceAll();
    QCOMPARE(m_page->documentText(), QStringLiteral("zbar 1\nbar 2\nbar 3\n"));
    m_page->view()->undo();
    QCOMPARE(m_page->documentText(), QStringLiteral("zfoo 1\nfoo 2\nfoo 3\n"));
}

// Each line is 15 bytes and holds f twice, so 100000 lines make 1500000 bytes, below the 2 MiB
// bound checked here, and 200000 matches. The replacement contains the query, so positions keep
// shifting as the text grows.
void TestEditorFind::replaceAllInHugeFile()
{
    QByteArray text;
    for (int i = 0; i < 100000; ++i)
        text += "x = f(y); // f\n";
    QVERIFY(text.size() < 2 * 1024 * 1024);
    openText(text, QStringLiteral("huge.cpp"));
    field(m_page.get(), "findQuery")->setText(QStringLiteral("f"));
    field(m_page.get(), "findReplace")->setText(QStringLiteral("ff"));
    m_page->replaceAll();
    QCOMPARE(status(m_page.get()), QStringLiteral("Replaced 200000"));
    // Block numbers start at 0, so 99999 is the last line with text; the final newline leaves an
    // empty block after it.
    QCOMPARE(m_page->view()->document()->findBlockByNumber(99999).text(), QStringLiteral("x = ff(y); // ff"));
}

void TestEditorFind::replaceAllColoursFarBlocksOnceShown_data()
{
    QTest::addColumn<QString>("replacement");
    // The text repeats every five lines, so 29000 is a function's first line, 29002 the line that
    // held oldName and 29003 the one after it. The row with the unclosed comment uses 29003, a
    // line the replace itself never touches.
    QTest::addColumn<int>("farLine"); // 0-based, shown after the replace
    QTest::newRow("name becomes a keyword") << "return" << 29000;
    QTest::newRow("name becomes a line comment") << "// gone" << 29002;
    QTest::newRow("call becomes a string") << "\"s\"" << 29002;
    QTest::newRow("block comment opened on the first line only") << "/* open" << 29003;
    QTest::newRow("block comment opened and closed") << "/* x */" << 29002;
}

// Replace all in a long C++ file: a far edited block, scrolled to at once,
// shows the colours a fresh highlighter gives the final text, and so does
// every block once the page settles.
void TestEditorFind::replaceAllColoursFarBlocksOnceShown()
{
    QFETCH(QString, replacement);
    QFETCH(int, farLine);
    QByteArray text;
    for (int i = 0; i < 6000; ++i)
        text += "int f(int k) {\n  if (!k) return 0;\n  int t = oldName(k);\n  t += g(k); // old\n}\n";
    openText(text, QStringLiteral("big.cpp"));
    QTextDocument *doc = m_page->view()->document();
    QString query = QStringLiteral("oldName");
    const bool once = replacement == QLatin1String("/* open");
    if (once) {
        // Only the first line opens the comment: everything after it turns comment.
        QTextCursor first(doc);
        first.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
        first.insertText(QStringLiteral("int f(int k) { /*shut*/ oldOnce"));
        query = QStringLiteral("oldOnce");
    }
    // Taken after the first line was rewritten, because the undo at the end must go back to this
    // text and not to the file as opened.
    const QString before = doc->toPlainText();
    field(m_page.get(), "findQuery")->setText(query);
    field(m_page.get(), "findReplace")->setText(replacement);
    m_page->replaceAll();
    QVERIFY(doc->findBlockByNumber(once ? 0 : 2).text().contains(replacement));

    // The same text coloured from scratch.
    QTextDocument reference;
    reference.setPlainText(doc->toPlainText());
    // Declared after the document it works on, so it is destroyed before it.
    CodeSyntaxHighlighter fresh(&reference);
    fresh.setLanguage(CodeSyntaxHighlighter::Language::Cpp);
    // Compares the formats held in the block layouts, where a syntax highlighter puts its colours,
    // rather than the document's own character formats. Ranges must agree in start, length,
    // foreground and italics; other properties are not compared. It captures by reference, so it
    // also sees the reference text set again after the undo.
    const auto sameColours = [&](int line) {
        const QList<QTextLayout::FormatRange> got = doc->findBlockByNumber(line).layout()->formats();
        const QList<QTextLayout::FormatRange> want = reference.findBlockByNumber(line).layout()->formats();
        if (got.size() != want.size())
            return false;
        for (qsizetype i = 0; i < got.size(); ++i) {
            if (got[i].start != want[i].start || got[i].length != want[i].length
                || got[i].format.foreground() != want[i].format.foreground()
                || got[i].format.fontItalic() != want[i].format.fontItalic())
                return false;
        }
        return true;
    };

    QTextCursor far(doc->findBlockByNumber(farLine));
    m_page->view()->setTextCursor(far);
    m_page->view()->centerCursor();
    // The block at the viewport's top left is the first visible one. Requiring it to be past 20000
    // proves the view really scrolled, otherwise the checks below would look at lines near the
    // start.
    const QTextBlock top = m_page->view()->cursorForPosition(QPoint(0, 0)).block();
    QVERIFY2(top.blockNumber() > 20000, qPrintable(QString::number(top.blockNumber())));
    // The test has not gone back to the event loop since replaceAll, so these lines must already
    // be coloured without help from a timer.
    for (int line = top.blockNumber(); line < top.blockNumber() + 10; ++line)
        QVERIFY2(sameColours(line), qPrintable(QStringLiteral("line %1: %2").arg(line).arg(doc->findBlockByNumber(line).text())));

    auto *pending = m_page->findChild<QTimer *>(QStringLiteral("highlightPendingTimer"));
    QVERIFY(pending);
    // The timer going idle is taken as the sign that background colouring is done; QTRY keeps the
    // event loop running while it waits.
    QTRY_VERIFY_WITH_TIMEOUT(!pending->isActive(), 20000);
    // A step of 7 against a five-line pattern visits all five kinds of line in turn (offsets 0, 2,
    // 4, 1, 3) while comparing only a seventh of about 30000 blocks.
    for (int line = 0; line < doc->blockCount(); line += 7)
        QVERIFY2(sameColours(line), qPrintable(QStringLiteral("line %1").arg(line)));
    // The last block is empty after the final newline, so minus 2 gives the closing brace of the
    // last function, which the stepping may skip.
    QVERIFY(sameColours(doc->blockCount() - 2));

    // Undone in one step, coloured as before.
    m_page->view()->undo();
    QCOMPARE(doc->toPlainText(), before);
    QTRY_VERIFY_WITH_TIMEOUT(!pending->isActive(), 20000);
    reference.setPlainText(doc->toPlainText());
    fresh.rehighlight();
    for (int line = top.blockNumber(); line < top.blockNumber() + 10; ++line)
        QVERIFY2(sameColours(line), qPrintable(QStringLiteral("after undo, line %1").arg(line)));
}

// With an empty query findNext asks for text, while replaceAll and replaceOne do nothing and say
// nothing. The label is cleared in between, so that a message from either of them would be
// noticed.
void TestEditorFind::emptyQuery()
{
    openText("abc");
    m_page->findNext(false);
    QCOMPARE(status(m_page.get()), QStringLiteral("Enter text to find"));
    m_page->findChild<QLabel *>(QStringLiteral("findStatus"))->clear();
    m_page->replaceAll();
    m_page->replaceOne();
    QCOMPARE(status(m_page.get()), QString());
    QCOMPARE(m_page->documentText(), QStringLiteral("abc"));
    QVERIFY(!m_page->isDirty());
}

void TestEditorFind::showFindTakesSelection()
{
    openText("one\ntwo\nthree");
    QTextCursor c(m_page->view()->document());
    // Selects from the e of one (2) up to the o of two (6), across a line break. QTextCursor
    // reports such a break as U+2029, but the query field is expected to hold a plain newline.
    c.setPosition(2);
    c.setPosition(6, QTextCursor::KeepAnchor);
    m_page->view()->setTextCursor(c);
    m_page->showFind(false);
    QLineEdit *find = field(m_page.get(), "findQuery");
    QCOMPARE(find->text(), QStringLiteral("e\ntw"));
    // The query is fully selected, so typing at once replaces it.
    QCOMPARE(find->selectedText(), find->text());
    QTRY_VERIFY(find->hasFocus());
}

void TestEditorFind::escapeClosesBar_data()
{
    QTest::addColumn<QString>("fieldName");
    QTest::newRow("find field") << "findQuery";
    QTest::newRow("replace field") << "findReplace";
}

void TestEditorFind::escapeClosesBar()
{
    QFETCH(QString, fieldName);
    openText("abc");
    m_page->showFind(true);
    QLineEdit *f = m_page->findChild<QLineEdit *>(fieldName);
    f->setFocus();
    // Set by hand so there is something for Escape to clear.
    m_page->findChild<QLabel *>(QStringLiteral("findStatus"))->setText(QStringLiteral("Found"));
    QTest::keyClick(f, Qt::Key_Escape);
    QVERIFY(!m_page->findBar()->isVisible());
    QCOMPARE(status(m_page.get()), QString());
    QTRY_VERIFY(m_page->view()->hasFocus());
}

// Each row: the key pressed in the code view, what was set up before and
// what must follow.
void TestEditorFind::keyTable_data()
{
    // Key and modifiers travel as plain ints and are cast back in keyTable. The setup and effect
    // strings must match the ones compared there; an effect without a branch fails the row.
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("effect");
    const int none = Qt::NoModifier;
    const int ctrl = Qt::ControlModifier;
    const int shift = Qt::ShiftModifier;
    const int shiftAlt = Qt::ShiftModifier | Qt::AltModifier;
    QTest::newRow("Ctrl+S saves") << int(Qt::Key_S) << ctrl << "edit" << "saved";
    QTest::newRow("Ctrl+F opens find alone") << int(Qt::Key_F) << ctrl << "" << "find";
    QTest::newRow("Ctrl+H opens find and replace") << int(Qt::Key_H) << ctrl << "" << "replace";
    QTest::newRow("F3 with the bar closed finds on") << int(Qt::Key_F3) << none << "query" << "next match";
    QTest::newRow("Shift+F3 finds backward") << int(Qt::Key_F3) << shift << "query" << "previous match";
    QTest::newRow("Ctrl+K opens the inline bar") << int(Qt::Key_K) << ctrl << "" << "inline bar";
    QTest::newRow("Tab takes the whole ghost text") << int(Qt::Key_Tab) << none << "ghost" << "ghost inserted";
    QTest::newRow("Tab without ghost inserts a tab") << int(Qt::Key_Tab) << none << "" << "tab inserted";
    QTest::newRow("Ctrl+Tab leaves the ghost") << int(Qt::Key_Tab) << ctrl << "ghost" << "ghost kept";
    QTest::newRow("Escape closes the inline bar") << int(Qt::Key_Escape) << none << "inline bar" << "inline closed";
    QTest::newRow("Shift+Alt+H offers the call hierarchy") << int(Qt::Key_H) << shiftAlt << "" << "call menu";
    QTest::newRow("Ctrl+Right without a popup moves a word") << int(Qt::Key_Right) << ctrl << "" << "word moved";
    QTest::newRow("Ctrl+Shift+H is no replace") << int(Qt::Key_H) << (ctrl | shift) << "" << "nothing";
    QTest::newRow("a plain letter is typed") << int(Qt::Key_Q) << none << "" << "typed q";
}

void TestEditorFind::keyTable()
{
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(QString, setup);
    QFETCH(QString, effect);
    openText("alpha beta alpha beta\n");
    // The words start at 0, 6, 11 and 17. From 6, the start of the first beta, a forward search
    // for alpha gives 11 and a backward one gives 0.
    setCursor(m_page.get(), 6);
    // Connected before the key is sent, so a save that finishes at once is counted too.
    QSignalSpy saved(m_page.get(), &FileEditorWidget::saved);
    if (setup == QLatin1String("edit")) {
        QTest::keyClicks(m_page->view(), QStringLiteral("z"));
    } else if (setup == QLatin1String("query")) {
        // Fills the field without opening the bar, so the F3 rows show that the query is used even
        // while the bar is hidden.
        field(m_page.get(), "findQuery")->setText(QStringLiteral("alpha"));
    } else if (setup == QLatin1String("ghost")) {
        m_page->view()->setGhostText(QStringLiteral("one\ntwo\nthree"));
    } else if (setup == QLatin1String("inline bar")) {
        m_page->showInlineEdit();
        // Hands focus back to the code view, so Escape is pressed there and not in the inline bar.
        m_page->view()->setFocus();
    }
    QTest::keyClick(m_page->view(), Qt::Key(key), Qt::KeyboardModifiers(modifiers));

    const QTextCursor c = m_page->view()->textCursor();
    if (effect == QLatin1String("saved")) {
        // Waits for the signal before reading the file, so the save may finish after the key press
        // returns.
        QTRY_COMPARE(saved.size(), 1);
        QCOMPARE(readAll(m_page->path()), QByteArray("alpha zbeta alpha beta\n"));
        QVERIFY(!m_page->isDirty());
    } else if (effect == QLatin1String("find") || effect == QLatin1String("replace")) {
        const bool replace = effect == QLatin1String("replace");
        QVERIFY(m_page->findBar()->isVisible());
        QCOMPARE(field(m_page.get(), "findReplace")->isVisible(), replace);
        QCOMPARE(m_page->findChild<QPushButton *>(QStringLiteral("findReplaceAll"))->isVisible(), replace);
        QVERIFY(m_page->findChild<QLabel *>(QStringLiteral("findStatus"))->isVisible());
    } else if (effect == QLatin1String("next match")) {
        QVERIFY(!m_page->findBar()->isVisible());
        QCOMPARE(c.selectionStart(), 11);
    } else if (effect == QLatin1String("previous match")) {
        QCOMPARE(c.selectionStart(), 0);
    } else if (effect == QLatin1String("inline bar")) {
        QVERIFY(m_page->inlineBar()->isVisible());
    } else if (effect == QLatin1String("ghost inserted")) {
        // All three ghost lines go in at position 6, ahead of beta, and the ghost itself is gone.
        QCOMPARE(m_page->documentText(), QStringLiteral("alpha one\ntwo\nthreebeta alpha beta\n"));
        QVERIFY(m_page->view()->ghostText().isEmpty());
        QVERIFY(m_page->isDirty());
    } else if (effect == QLatin1String("tab inserted")) {
        QCOMPARE(m_page->documentText(), QStringLiteral("alpha \tbeta alpha beta\n"));
    } else if (effect == QLatin1String("ghost kept")) {
        QCOMPARE(m_page->documentText(), QStringLiteral("alpha beta alpha beta\n"));
    } else if (effect == QLatin1String("inline closed")) {
        QVERIFY(!m_page->inlineBar()->isVisible());
    } else if (effect == QLatin1String("call menu")) {
        // The menu has to open without blocking: one run with exec would hold up the key press
        // above and this line would not be reached.
        QMenu *menu = m_page->findChild<QMenu *>(QStringLiteral("callHierarchyMenu"));
        QVERIFY(menu);
        QStringList titles;
        for (QAction *a : menu->actions())
            titles << a->text();
        QCOMPARE(titles, (QStringList{QStringLiteral("Incoming Calls"), QStringLiteral("Outgoing Calls")}));
        menu->close();
    } else if (effect == QLatin1String("word moved")) {
        QCOMPARE(c.position(), 11);
        QCOMPARE(m_page->documentText(), QStringLiteral("alpha beta alpha beta\n"));
    } else if (effect == QLatin1String("nothing")) {
        // Ctrl+H with an extra Shift must not open the bar, so the modifiers have to match
        // exactly.
        QVERIFY(!m_page->findBar()->isVisible());
    } else if (effect == QLatin1String("typed q")) {
        QCOMPARE(m_page->documentText(), QStringLiteral("alpha qbeta alpha beta\n"));
    } else {
        QFAIL("unknown effect");
    }
}

void TestEditorFind::statusColourFollowsThemeSwitch_data()
{
    QTest::addColumn<ThemeManager::ResolvedTheme>("from");
    QTest::addColumn<ThemeManager::ResolvedTheme>("to");
    QTest::addColumn<bool>("barShown");
    using T = ThemeManager::ResolvedTheme;
    QTest::newRow("dark to light, bar shown") << T::Dark << T::Light << true;
    QTest::newRow("light to dark, bar shown") << T::Light << T::Dark << true;
    // Here the switch happens while the bar is hidden, and it is shown again only afterwards.
    QTest::newRow("dark to light, bar hidden") << T::Dark << T::Light << false;
}

// After a switch the status reads as it does on a page made in the new theme.
void TestEditorFind::statusColourFollowsThemeSwitch()
{
    QFETCH(ThemeManager::ResolvedTheme, from);
    QFETCH(ThemeManager::ResolvedTheme, to);
    QFETCH(bool, barShown);
    // Asks for the colour the label's text role resolves to, so it does not matter how the page
    // set it.
    const auto statusColour = [](FileEditorWidget *page) {
        auto *label = page->findChild<QLabel *>(QStringLiteral("findStatus"));
        return label->palette().color(label->foregroundRole());
    };
    m_rig->theme->applyResolvedTheme(to);
    openText("alpha beta\n", QStringLiteral("fresh.txt"));
    m_page->showFind(false);
    // The query is empty here, so the colour is taken from the prompt to enter text, while the
    // page below shows "No matches". The comparison holds only as long as both messages share one
    // colour.
    m_page->findNext(false);
    const QColor expected = statusColour(m_page.get());
    // Closed before the theme goes back, so only the second page lives through the switch.
    m_page.reset();

    m_rig->theme->applyResolvedTheme(from);
    openText("alpha beta\n");
    m_page->showFind(false);
    field(m_page.get(), "findQuery")->setText(QStringLiteral("gamma"));
    m_page->findNext(false);
    QCOMPARE(status(m_page.get()), QStringLiteral("No matches"));
    if (!barShown)
        m_page->hideFindBar();
    m_rig->theme->applyResolvedTheme(to);
    if (!barShown)
        m_page->showFind(false);
    m_page->findNext(false);
    // Retried because palette changes may arrive through the event loop. The name form is #rrggbb,
    // so alpha plays no part.
    QTRY_COMPARE(statusColour(m_page.get()).name(), expected.name());
    // Turns the row name into a file name: "dark to light, bar shown" ends as
    // dark-to-light-bar-shown.
    QVERIFY(TestShots::save(m_page.get(), kShots,
                            QStringLiteral("find-status-after-switch-%1").arg(QString::fromLatin1(QTest::currentDataTag()).replace(u' ', u'-').remove(u','))));
}

// Saves pictures of the find bar, the inline bar and a right-to-left page for people to look at.
// Only the saving is checked, not how they look.
void TestEditorFind::shots()
{
    openText("int main() {\n    int total = 0;\n    total += 1;\n    return total;\n}\n", QStringLiteral("main.cpp"));
    m_page->showFind(true);
    field(m_page.get(), "findQuery")->setText(QStringLiteral("total"));
    field(m_page.get(), "findReplace")->setText(QStringLiteral("sum"));
    m_page->findNext(false);
    QVERIFY(TestShots::save(m_page.get(), kShots, QStringLiteral("find-bar")));
    m_page->hideFindBar();
    m_page->showInlineEdit();
    m_page->findChild<QLineEdit *>(QStringLiteral("inlineEditInstruction"))->setText(QStringLiteral("rename total to sum"));
    QVERIFY(TestShots::save(m_page.get(), kShots, QStringLiteral("inline-bar")));

    // Closes the first page before the next is opened; the assignment in openText alone would have
    // both alive for a moment.
    m_page.reset();
    openText(QString::fromUtf8("// جمع همه اعداد\nint جمع = 0;\n").toUtf8(), QStringLiteral("fa.cpp"));
    m_page->setLayoutDirection(Qt::RightToLeft);
    m_page->showFind(true);
    field(m_page.get(), "findQuery")->setText(QString::fromUtf8("جمع"));
    m_page->findNext(false);
    QVERIFY(TestShots::save(m_page.get(), kShots, QStringLiteral("find-bar-persian-rtl")));
}

// The moc output is included after this because the Q_OBJECT class is defined in a .cpp and not in
// a header.
VORLEX_TEST_GUI_MAIN(TestEditorFind)
#include "tst_editorfind.moc"
