/*
 * Drives editor pages with simulated keys and mouse against a shared language server manager, then
 * checks page text, popups, tooltips, signals and the bytes on disk. One rig and one manager are
 * built before the first test and reused, while each test opens its own pages, whose text changes
 * are forwarded to the manager. Server answers arrive through the event loop, so tests either poll
 * for a result or repeat the request until a deadline. Files written by one test stay changed for
 * the next, which makes the order of the tests matter. The Python test builds its own rig and
 * manager instead.
 */
#include "core/lsp/lspmanager.h"
#include "tests/support/testenv.h"
#include "tests/support/testshots.h"
#include "tests/ui/editor/editorrig.h"

#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QListWidget>
#include <QMenu>
#include <QTextBlock>
#include <QToolTip>

// The file page's language features on the real servers: clangd on a small
// C++ project with a compilation database, the pinned pyright for Python.

namespace {

// Upper bound for one wait on a server, in milliseconds. The polling macros return as soon as
// their condition holds, so the full 90 seconds are spent only when a test fails.
constexpr int kServerWaitMs = 90000;
const QString kShots = QStringLiteral("editor");

const char kUtilH[] = "#pragma once\n"
                      "int add(int a, int b);\n"
                      "extern int counterValue;\n";
// Defines what the header declares, so looking up `add` has two valid targets, the declaration and
// this definition.
const char kUtilCpp[] = "#include \"util.h\"\n"
                        "int counterValue = 1;\n"
                        "int add(int a, int b) { return a + b; }\n";
const char kMainCpp[] = "#include \"util.h\"\n"
                        "int twice(int v) { return add(v, v); }\n"
                        "int main() {\n"
                        "    return twice(add(1, 2));\n"
                        "}\n";

// Item texts from top to bottom, so an index in the result is also the row number in the list. An
// empty list gives an empty result.
QStringList rows(QListWidget *list)
{
    QStringList out;
    for (int i = 0; i < list->count(); ++i)
        out << list->item(i)->text();
    return out;
}

} // namespace

// Qt Test runs the private slots in the order they are declared. The rename test rewrites util.h,
// util.cpp and main.cpp on disk, turning `add` into `sum`, so tests that look for `add` have to be
// declared before it. Earlier tests that type into main.cpp never save it, which leaves the file
// as it was for the next page.
class TestEditorLsp : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();

    void partialAccept_data();
    void partialAccept();
    void keysReachingThePopup();
    void completionPopup();
    void ghostFromServerAddsOnlyTheRest();
    void hover();
    void definitionInAnotherFile();
    void ctrlClickGoesToDefinition();
    void references();
    void signatureHelp();
    void codeAction();
    void formatOnSave_data();
    void formatOnSave();
    void formatDocumentKey();
    void lateAnswersSkipClosedPages();
    void renameAcrossOpenDirtyAndClosedFiles();
    void pythonImportOfAcceptedItem();

private:
    // Gives a null pointer when the page can't be opened or its window isn't exposed in time, so
    // callers check the result before using it.
    [[nodiscard]] std::unique_ptr<FileEditorWidget> page(const QString &relative, LspManager *lsp = nullptr);
    void placeCursor(FileEditorWidget *p, int line, int column);

    // Declared before the manager, which is built on the rig's workspace: members are destroyed in
    // reverse order, so the manager goes first.
    std::unique_ptr<EditorRig> m_rig;
    std::unique_ptr<LspManager> m_lsp;
    // PATH as it was before the suite changed it, put back in cleanupTestCase().
    QByteArray m_path;
    QString m_root;
};

void TestEditorLsp::initTestCase()
{
    // PATH is saved first and then narrowed to the system directories, so the lookup of clangd
    // doesn't depend on the caller's environment.
    m_path = qgetenv("PATH");
    qputenv("PATH", "/usr/bin:/bin");
    QVERIFY2(!LspManager::findProgram("clangd").isEmpty(), "clangd is missing: run scripts/deps.sh");
    m_rig = std::make_unique<EditorRig>();
    m_root = m_rig->root;
    m_rig->put("include/util.h", kUtilH);
    m_rig->put("src/util.cpp", kUtilCpp);
    m_rig->put("src/main.cpp", kMainCpp);
    // The missing semicolon after `int y = 1` is deliberate: codeAction() needs a diagnostic to
    // act on.
    m_rig->put("src/fix.cpp", "int fixme() {\n    int y = 1\n    return y;\n}\n");
    m_rig->put("src/fmt.cpp", "int f(int a,int b){return a+b;}\n");
    // A file of its own, because lateAnswersSkipClosedPages() saves an edit that leaves it
    // changed.
    m_rig->put("src/late.cpp", "int late(int a,int b){return a-b;}\n");
    QJsonArray database;
    for (const char *file : {"src/util.cpp", "src/main.cpp", "src/fix.cpp", "src/fmt.cpp", "src/late.cpp"}) {
        // The include path is relative and resolves against "directory", the project root. That is
        // how `#include "util.h"` in src/main.cpp reaches include/util.h.
        database.append(QJsonObject{{"directory", m_root},
                                    {"file", QString::fromLatin1(file)},
                                    {"command", QStringLiteral("c++ -std=c++17 -Iinclude -c %1").arg(file)}});
    }
    // Written before the manager starts, so the server finds the compile commands when it first
    // looks at the project.
    m_rig->put("compile_commands.json", QJsonDocument(database).toJson());

    m_lsp = std::make_unique<LspManager>(m_rig->workspace.get());
    // Automatic restarts are switched off and the one start is made explicitly on the next line,
    // so the server the tests share isn't replaced between them.
    m_lsp->setRestartOnWorkspaceChange(false);
    m_lsp->restartForWorkspace();
    const QString main = m_root + "/src/main.cpp";
    m_lsp->documentOpened(main, QString::fromUtf8(kMainCpp));
    // Waiting here keeps the start-up time of the server out of the first test that needs an
    // answer.
    QTRY_VERIFY_WITH_TIMEOUT(m_lsp->hasReadyClientForPath(main), kServerWaitMs);
}

void TestEditorLsp::cleanupTestCase()
{
    // The manager was given a raw pointer to the rig's workspace, so it has to go before the rig.
    m_lsp.reset();
    m_rig.reset();
    qputenv("PATH", m_path);
}

void TestEditorLsp::cleanup()
{
    // Runs after each test function and each data row, also after a failed one. The tooltip is
    // global to the application, and hover() and signatureHelp() read its text, so a leftover
    // could satisfy them too early.
    QToolTip::hideText();
    // partialAccept() ends with this preference off and formatOnSave() may turn the next one on;
    // both are set back here so that no later test inherits them.
    m_rig->settings->setPreference(QStringLiteral("tab_partial_accepts"), true);
    m_rig->settings->setPreference(QStringLiteral("format_on_save"), false);
    // Several tests compare the whole list of notes or require no warnings at all, so entries from
    // an earlier test would fail them.
    m_rig->warnings.clear();
    m_rig->notes.clear();
}

std::unique_ptr<FileEditorWidget> TestEditorLsp::page(const QString &relative, LspManager *lsp)
{
    UiServices s = m_rig->services();
    s.lsp = lsp ? lsp : m_lsp.get();
    auto p = m_rig->open(m_root + QLatin1Char('/') + relative, s);
    if (!p)
        return p;
    // What the editor area does for each page: the manager follows the text.
    LspManager *manager = s.lsp;
    // Sends the starting text once, since the signal connected next reports only later changes.
    // Without it the server could answer from the text of an earlier page on the same path.
    manager->documentChanged(p->path(), p->documentText());
    connect(p.get(), &FileEditorWidget::documentTextChanged, manager, &LspManager::documentChanged);
    p->show();
    // Popups, tooltips and mouse positions depend on a window that is really on screen.
    if (!QTest::qWaitForWindowExposed(p.get()))
        return {};
    return p;
}

void TestEditorLsp::placeCursor(FileEditorWidget *p, int line, int column)
{
    // Line and column both count from 1, so column 3 in "fo" is the place after the last letter.
    p->gotoLine(line, column);
}

void TestEditorLsp::partialAccept_data()
{
    // Number of Ctrl+Right presses, the text expected after them, and whether the popup is still
    // open.
    QTest::addColumn<int>("presses");
    QTest::addColumn<QString>("line");
    QTest::addColumn<bool>("open");
    QTest::newRow("first piece replaces the typed start") << 1 << "foo " << true;
    QTest::newRow("second piece is the next word") << 2 << "foo bar " << true;
    QTest::newRow("last piece closes the popup") << 3 << "foo bar baz" << false;
}

void TestEditorLsp::partialAccept()
{
    QFETCH(int, presses);
    QFETCH(QString, line);
    QFETCH(bool, open);
    m_rig->put("notes.txt", "fo");
    auto p = page(QStringLiteral("notes.txt"));
    QVERIFY(p);
    // The cursor stands at the end of "fo". The first press replaces those two letters with "foo
    // ", the second adds "bar ", and the third adds "baz", after which nothing is left to accept
    // and the popup closes.
    placeCursor(p.get(), 1, 3);
    LspCompletionItem item;
    item.label = QStringLiteral("foo bar baz");
    item.insertText = item.label;
    // The item is handed to the page directly, so no server takes part and the result doesn't
    // depend on timing.
    p->showCompletionItems({item});
    for (int i = 0; i < presses; ++i)
        QTest::keyClick(p->view(), Qt::Key_Right, Qt::ControlModifier);
    QCOMPARE(p->documentText(), line);
    QCOMPARE(p->completionPopup()->isVisible(), open);
    if (open) {
        // Tab then adds only what is still missing.
        QTest::keyClick(p->view(), Qt::Key_Tab);
        QCOMPARE(p->documentText(), QStringLiteral("foo bar baz"));
    }
    // With the preference off, Ctrl+Right is plain word movement even while items are offered:
    // from position 0 in "fo x" it goes to position 3, the start of "x", and the text stays as it
    // is.
    m_rig->settings->setPreference(QStringLiteral("tab_partial_accepts"), false);
    p->view()->setPlainText(QStringLiteral("fo x"));
    placeCursor(p.get(), 1, 1);
    p->showCompletionItems({item});
    QTest::keyClick(p->view(), Qt::Key_Right, Qt::ControlModifier);
    QCOMPARE(p->documentText(), QStringLiteral("fo x"));
    QCOMPARE(p->view()->textCursor().position(), 3);
}

// A shown popup window gets the keyboard: its keys act as in the view.
void TestEditorLsp::keysReachingThePopup()
{
    m_rig->put("keys.txt", "va");
    auto p = page(QStringLiteral("keys.txt"));
    QVERIFY(p);
    placeCursor(p.get(), 1, 3);
    LspCompletionItem first;
    first.label = first.insertText = QStringLiteral("value");
    LspCompletionItem second;
    second.label = second.insertText = QStringLiteral("variant");
    p->showCompletionItems({first, second});
    QListWidget *popup = p->completionPopup();
    QTest::keyClick(popup, Qt::Key_Down);
    QCOMPARE(popup->currentRow(), 1);
    // The second press is on the last row already: the selection stays there and doesn't wrap to
    // the top.
    QTest::keyClick(popup, Qt::Key_Down);
    QCOMPARE(popup->currentRow(), 1);
    // The letter goes into the document although the popup got the key. "var" no longer matches
    // "value", so Return accepts "variant".
    QTest::keyClick(popup, Qt::Key_R);
    QCOMPARE(p->documentText(), QStringLiteral("var"));
    QVERIFY(popup->isVisible());
    QTest::keyClick(popup, Qt::Key_Return);
    QCOMPARE(p->documentText(), QStringLiteral("variant"));
    QVERIFY(!popup->isVisible());

    LspLocation here;
    here.absolutePath = p->path();
    here.line = 1;
    here.column = 4;
    // Two equal locations give two rows: the list doesn't merge duplicates. Each row shows the
    // file name without its directory, then line and column.
    p->showLocationItems({here, here});
    QCOMPARE(rows(p->locationPopup()), (QStringList{QStringLiteral("keys.txt:1:4"), QStringLiteral("keys.txt:1:4")}));
    QTest::keyClick(p->locationPopup(), Qt::Key_Escape);
    QVERIFY(!p->locationPopup()->isVisible());
}

void TestEditorLsp::completionPopup()
{
    auto p = page(QStringLiteral("src/main.cpp"));
    QVERIFY(p);
    placeCursor(p.get(), 4, 5);
    QTest::keyClicks(p->view(), QStringLiteral("counterV"));
    QDeadlineTimer deadline(kServerWaitMs);
    int row = -1;
    // Row of the server's item, or -1 while the popup is hidden or doesn't list it yet.
    const auto serverRow = [&] {
        if (!p->completionPopup()->isVisible())
            return -1;
        const QStringList labels = rows(p->completionPopup());
        for (int i = 0; i < labels.size(); ++i) {
            if (labels.at(i).contains(QLatin1String("counterValue")))
                return i;
        }
        return -1;
    };
    while (row < 0 && !deadline.hasExpired()) {
        QTest::keyClick(p->view(), Qt::Key_Space, Qt::ControlModifier);
        // The popup may show the file's own words first; asking again at once
        // would flood a busy server with requests, so its items get time to come.
        (void)QTest::qWaitFor([&] { return (row = serverRow()) >= 0; }, 10000);
    }
    QVERIFY2(row >= 0, qPrintable(rows(p->completionPopup()).join(QLatin1Char('|'))));
    QVERIFY(TestShots::save(p->completionPopup(), kShots, QStringLiteral("completion-popup")));
    // Moves down from the first row, so an item in row 2 takes two presses.
    for (int i = 0; i < row; ++i)
        QTest::keyClick(p->view(), Qt::Key_Down);
    QTest::keyClick(p->view(), Qt::Key_Return);
    QVERIFY(!p->completionPopup()->isVisible());
    QCOMPARE(p->view()->document()->findBlockByNumber(3).text(), QStringLiteral("    counterValuereturn twice(add(1, 2));"));
    QVERIFY(p->isDirty());
}

void TestEditorLsp::ghostFromServerAddsOnlyTheRest()
{
    auto p = page(QStringLiteral("src/main.cpp"));
    QVERIFY(p);
    placeCursor(p.get(), 4, 5);
    QTest::keyClicks(p->view(), QStringLiteral("counterV"));
    // Signed out: the ghost comes from the server's first item.
    QTRY_COMPARE_WITH_TIMEOUT(p->view()->ghostText(), QStringLiteral("alue"), kServerWaitMs);
    QVERIFY(TestShots::save(p.get(), kShots, QStringLiteral("ghost-from-server")));
    // The ghost holds just "alue", the part after the typed "counterV", so accepting it must not
    // repeat the typed start.
    QTest::keyClick(p->view(), Qt::Key_Tab);
    QCOMPARE(p->view()->document()->findBlockByNumber(3).text(), QStringLiteral("    counterValuereturn twice(add(1, 2));"));
}

void TestEditorLsp::hover()
{
    auto p = page(QStringLiteral("src/main.cpp"));
    QVERIFY(p);
    QTextCursor at(p->view()->document()->findBlockByNumber(1));
    at.setPosition(at.position() + 27);
    const QPoint point = p->view()->cursorRect(at).center();
    QDeadlineTimer deadline(kServerWaitMs);
    // The text is tested and not just visibility, because a tooltip with other content may show
    // first. Each round moves the mouse again and gives the tooltip three seconds to appear.
    while (!QToolTip::text().contains(QLatin1String("int add(int a, int b)")) && !deadline.hasExpired()) {
        QTest::mouseMove(p->view()->viewport(), point);
        (void)QTest::qWaitFor([] { return QToolTip::isVisible(); }, 3000);
    }
    QVERIFY2(QToolTip::text().contains(QLatin1String("int add(int a, int b)")), qPrintable(QToolTip::text()));
    // Leaving the view hides it.
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(p->view()->viewport(), &leave);
    QTRY_VERIFY(!QToolTip::isVisible());
}

void TestEditorLsp::definitionInAnotherFile()
{
    auto p = page(QStringLiteral("src/main.cpp"));
    QVERIFY(p);
    placeCursor(p.get(), 2, 27);
    QSignalSpy navigate(p.get(), &FileEditorWidget::navigateRequested);
    QTest::keyClick(p->view(), Qt::Key_F12);
    // The server may name one target or several. One leads straight to the navigate signal,
    // several open the location popup, and both count as an answer.
    QTRY_VERIFY_WITH_TIMEOUT(!navigate.isEmpty() || p->locationPopup()->isVisible(), kServerWaitMs);
    QString target;
    if (!navigate.isEmpty()) {
        target = navigate.first().at(0).toString();
    } else {
        // Return takes the selected row, which must then emit exactly one navigate signal.
        QTest::keyClick(p->view(), Qt::Key_Return);
        QCOMPARE(navigate.size(), 1);
        target = navigate.first().at(0).toString();
    }
    // Either the declaration in the header or the definition in util.cpp is correct, depending on
    // how much the server has indexed.
    QVERIFY2(target.endsWith(QLatin1String("/include/util.h")) || target.endsWith(QLatin1String("/src/util.cpp")),
             qPrintable(target));
}

void TestEditorLsp::ctrlClickGoesToDefinition()
{
    auto p = page(QStringLiteral("src/main.cpp"));
    QVERIFY(p);
    QTextCursor at(p->view()->document()->findBlockByNumber(3));
    at.setPosition(at.position() + 13);
    const QPoint point = p->view()->cursorRect(at).center();
    QSignalSpy navigate(p.get(), &FileEditorWidget::navigateRequested);
    QTest::mouseClick(p->view()->viewport(), Qt::LeftButton, Qt::ControlModifier, point);
    QTRY_COMPARE_WITH_TIMEOUT(navigate.size(), 1, kServerWaitMs);
    QCOMPARE(navigate.first().at(0).toString(), p->path());
    QCOMPARE(navigate.first().at(1).toInt(), 2);
    QCOMPARE(navigate.first().at(2).toInt(), 5);
}

void TestEditorLsp::references()
{
    auto p = page(QStringLiteral("src/main.cpp"));
    QVERIFY(p);
    placeCursor(p.get(), 2, 27);
    // The background index knows the closed files once it has run.
    QDeadlineTimer deadline(kServerWaitMs);
    QStringList found;
    while (!found.contains(QStringLiteral("util.h:2:5")) && !deadline.hasExpired()) {
        // Closing the old popup first makes the wait below see the one opened by this request, not
        // the leftover from the previous round.
        p->hideLocationPopup();
        QTest::keyClick(p->view(), Qt::Key_F12, Qt::ShiftModifier);
        (void)QTest::qWaitFor([&] { return p->locationPopup()->isVisible(); }, 10000);
        found = rows(p->locationPopup());
    }
    QVERIFY2(found.contains(QStringLiteral("util.h:2:5")), qPrintable(found.join(QLatin1Char('|'))));
    // The call under the cursor is listed too, next to the declaration in the header.
    QVERIFY(found.contains(QStringLiteral("main.cpp:2:27")));
    QVERIFY(TestShots::save(p->locationPopup(), kShots, QStringLiteral("location-popup")));
    const int target = int(found.indexOf(QStringLiteral("util.h:2:5")));
    for (int i = 0; i < target; ++i)
        QTest::keyClick(p->view(), Qt::Key_Down);
    // The spy is created only now, so it records nothing but the jump made by Return.
    QSignalSpy navigate(p.get(), &FileEditorWidget::navigateRequested);
    QTest::keyClick(p->view(), Qt::Key_Return);
    QCOMPARE(navigate.size(), 1);
    QCOMPARE(navigate.first().at(0).toString(), m_root + QStringLiteral("/include/util.h"));
    QCOMPARE(navigate.first().at(1).toInt(), 2);
    QVERIFY(!p->locationPopup()->isVisible());
}

void TestEditorLsp::signatureHelp()
{
    auto p = page(QStringLiteral("src/main.cpp"));
    QVERIFY(p);
    placeCursor(p.get(), 4, 5);
    QTest::keyClicks(p->view(), QStringLiteral("add("));
    // The arrow marks the parameter being typed; right after the opening bracket that is the first
    // one, `int a`.
    QTRY_VERIFY_WITH_TIMEOUT(QToolTip::text().contains(QStringLiteral("\n→ int a")), kServerWaitMs);
    QVERIFY(QToolTip::text().startsWith(QStringLiteral("add(int a, int b)"))
            || QToolTip::text().contains(QStringLiteral("int add(int a, int b)")));
}

void TestEditorLsp::codeAction()
{
    const QString path = m_root + QStringLiteral("/src/fix.cpp");
    auto p = page(QStringLiteral("src/fix.cpp"));
    QVERIFY(p);
    // The action answers a diagnostic, so asking before the server has reported one could bring
    // back an empty menu.
    QTRY_VERIFY_WITH_TIMEOUT(!m_lsp->diagnosticsFor(path).isEmpty(), kServerWaitMs);
    // clangd reports the missing ';' where the next statement starts.
    placeCursor(p.get(), 3, 5);
    QTest::keyClick(p->view(), Qt::Key_Period, Qt::ControlModifier);
    QMenu *menu = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((menu = p->findChild<QMenu *>(QStringLiteral("codeActionsMenu"))), kServerWaitMs);
    QAction *fix = nullptr;
    QStringList titles;
    // The action is picked by the quoted semicolon in its title, since its position in the menu
    // isn't fixed. The titles are collected for the failure message.
    for (QAction *a : menu->actions()) {
        titles << a->text();
        if (a->text().contains(QLatin1String("';'")))
            fix = a;
    }
    QVERIFY2(fix, qPrintable(titles.join(QLatin1Char('|'))));
    fix->trigger();
    // The note and the file are checked at once because triggering the action writes the file
    // before it returns. The open page takes over the new content later, hence the polling for its
    // text.
    QCOMPARE(m_rig->notes, QStringList{QStringLiteral("Code Action: Updated 1 file(s).")});
    QCOMPARE(readAll(path), QByteArray("int fixme() {\n    int y = 1;\n    return y;\n}\n"));
    QTRY_COMPARE(p->documentText(), QStringLiteral("int fixme() {\n    int y = 1;\n    return y;\n}\n"));
}

void TestEditorLsp::formatOnSave_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<bool>("on"); // false: the setting as it starts
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("off by default saves as typed")
        << "src/asis.cpp" << false << QByteArray("int g(){return 2;}\nint f(int a,int b){return a+b;}\n");
    QTest::newRow("on formats as one undo step")
        << "src/fmt.cpp" << true << QByteArray("int g() { return 2; }\nint f(int a, int b) { return a + b; }\n");
}

void TestEditorLsp::formatOnSave()
{
    QFETCH(QString, file);
    QFETCH(bool, on);
    QFETCH(QByteArray, expected);
    const QString path = m_root + QLatin1Char('/') + file;
    // src/fmt.cpp is already there from initTestCase(), while src/asis.cpp is created here. Both
    // start with the same single line, so the two rows differ only in the setting.
    if (!QFile::exists(path))
        m_rig->put(file, "int f(int a,int b){return a+b;}\n");
    if (on)
        m_rig->settings->setPreference(QStringLiteral("format_on_save"), true);
    auto p = page(file);
    QVERIFY(p);
    // A busy machine's server still answers in time.
    p->setFormatOnSaveDeadline(kServerWaitMs);
    placeCursor(p.get(), 1, 1);
    const QString typed = QStringLiteral("int g(){return 2;}\nint f(int a,int b){return a+b;}\n");
    QTest::keyClicks(p->view(), QStringLiteral("int g(){return 2;}"));
    QTest::keyClick(p->view(), Qt::Key_Return);
    // Confirms that the keys produced exactly this text, because the undo check at the end
    // compares against it.
    QCOMPARE(p->documentText(), typed);
    QSignalSpy saved(p.get(), &FileEditorWidget::saved);
    QTest::keyClick(p->view(), Qt::Key_S, Qt::ControlModifier);
    // With formatting on, the save finishes only after the server's answer, so the signal is
    // polled for instead of being expected right after the key press.
    QTRY_COMPARE_WITH_TIMEOUT(saved.size(), 1, kServerWaitMs);
    QCOMPARE(readAll(path), expected);
    QCOMPARE(p->documentText(), QString::fromUtf8(expected));
    QVERIFY(!p->isDirty());
    QVERIFY(m_rig->warnings.isEmpty());
    if (on) {
        // The formatting is undone by one step, the typing stays.
        p->view()->undo();
        QCOMPARE(p->documentText(), typed);
        // The file on disk keeps the formatted text, so going back to the typed text makes the
        // page dirty again.
        QVERIFY(p->isDirty());
    }
}

void TestEditorLsp::formatDocumentKey()
{
    m_rig->put("src/fmt2.cpp", "int h(int a){return a;}\n");
    const QString path = m_root + QStringLiteral("/src/fmt2.cpp");
    auto p = page(QStringLiteral("src/fmt2.cpp"));
    QVERIFY(p);
    QTest::keyClick(p->view(), Qt::Key_F, Qt::ShiftModifier | Qt::AltModifier);
    // No save key is pressed: formatting the document also writes the file, and the page is
    // checked for the same text afterwards.
    QTRY_COMPARE_WITH_TIMEOUT(readAll(path), QByteArray("int h(int a) { return a; }\n"), kServerWaitMs);
    QTRY_COMPARE(p->documentText(), QStringLiteral("int h(int a) { return a; }\n"));
    QVERIFY(m_rig->warnings.isEmpty());
}

void TestEditorLsp::lateAnswersSkipClosedPages()
{
    const QString path = m_root + QStringLiteral("/src/late.cpp");
    {
        auto p = page(QStringLiteral("src/late.cpp"));
        QVERIFY(p);
        placeCursor(p.get(), 1, 5);
        QTest::keyClicks(p->view(), QStringLiteral("r"));
        // Three requests are left open when the block ends and destroys the page. Their answers
        // then arrive for a page that no longer exists and must neither touch it nor raise a
        // warning.
        p->goToDefinition();
        p->findReferences();
        p->requestHoverAt(1, 5, QPoint());
        QVERIFY(p->save());
    }
    // Answers come in order: once this one is back, the page's are too.
    bool answered = false;
    // Asked through the manager and by path, since there is no page left to ask.
    m_lsp->requestHover(path, 1, 5, [&](const LspHoverInfo &) { answered = true; });
    QTRY_VERIFY_WITH_TIMEOUT(answered, kServerWaitMs);
    QVERIFY(m_rig->warnings.isEmpty());
}

void TestEditorLsp::renameAcrossOpenDirtyAndClosedFiles()
{
    auto main = page(QStringLiteral("src/main.cpp"));
    auto util = page(QStringLiteral("src/util.cpp"));
    QVERIFY(main && util);
    // The index must know the closed header before a rename can reach it.
    QDeadlineTimer deadline(kServerWaitMs);
    QSet<QString> files;
    while (!files.contains(QStringLiteral("util.h")) && !deadline.hasExpired()) {
        bool done = false;
        m_lsp->requestReferences(main->path(), 2, 27, [&](const QList<LspLocation> &locations) {
            files.clear();
            for (const LspLocation &l : locations)
                files.insert(QFileInfo(l.absolutePath).fileName());
            done = true;
        });
        QTRY_VERIFY_WITH_TIMEOUT(done, kServerWaitMs);
    }
    QVERIFY(files.contains(QStringLiteral("util.h")));

    placeCursor(util.get(), 1, 1);
    QSignalSpy pushed(util.get(), &FileEditorWidget::documentTextChanged);
    QTest::keyClicks(util->view(), QStringLiteral("// unsaved"));
    QTest::keyClick(util->view(), Qt::Key_Return);
    // wait() needs an emission that comes after the call, so this relies on the page reporting its
    // text from the event loop and not during the key presses.
    QVERIFY(pushed.wait(10000));
    // What the manager's own short delay would do.
    m_lsp->flushPendingChange(m_lsp->canonicalDocPath(util->path()));
    QVERIFY(util->isDirty());

    placeCursor(main.get(), 2, 27);
    QStringList asked;
    // Stands in for the dialog and records what it was asked. The spaces around " sum " check that
    // the name is trimmed, as the expected texts contain plain `sum`.
    main->setTextPrompt([&](const QString &title, const QString &label, const QString &initial) {
        asked << title << label << initial;
        return std::optional<QString>(QStringLiteral(" sum "));
    });
    QTest::keyClick(main->view(), Qt::Key_F2);
    QCOMPARE(asked, (QStringList{QStringLiteral("Rename symbol"), QStringLiteral("New name:"), QStringLiteral("add")}));
    // The three files are the closed header, the dirty util.cpp and the clean main.cpp.
    QTRY_COMPARE_WITH_TIMEOUT(m_rig->notes, QStringList{QStringLiteral("Rename: Updated 3 file(s).")}, kServerWaitMs);
    QCOMPARE(readAll(m_root + QStringLiteral("/include/util.h")),
             QByteArray("#pragma once\nint sum(int a, int b);\nextern int counterValue;\n"));
    // The unsaved first line is on disk as well: a rename writes out the open page's pending edits
    // together with its own.
    const QByteArray utilNow = "// unsaved\n#include \"util.h\"\nint counterValue = 1;\nint sum(int a, int b) { return a + b; }\n";
    QCOMPARE(readAll(util->path()), utilNow);
    QTRY_COMPARE(util->documentText(), QString::fromUtf8(utilNow));
    QTRY_VERIFY(main->documentText().contains(QStringLiteral("return sum(v, v);")));
    QCOMPARE(main->documentText(), QString::fromUtf8(readAll(main->path())));
}

void TestEditorLsp::pythonImportOfAcceptedItem()
{
    // The directory from LSP_NODE_BIN comes first so that the lookup and the start of the server
    // can find pyright. PATH is narrowed again once the manager has been started.
    qputenv("PATH", QByteArray(LSP_NODE_BIN) + ":/usr/bin:/bin");
    QVERIFY2(!LspManager::findProgram("pyright-langserver").isEmpty(), "pyright is missing: run scripts/deps.sh");
    // A separate project keeps this server away from the C++ files. The rig, the manager and the
    // page are declared in this order so that they are destroyed in reverse: page, manager, rig.
    EditorRig rig;
    writeFile(rig.root + "/use.py", "x = 1\n");
    LspManager lsp(rig.workspace.get());
    lsp.setRestartOnWorkspaceChange(false);
    lsp.restartForWorkspace();
    qputenv("PATH", "/usr/bin:/bin");
    UiServices s = rig.services();
    s.lsp = &lsp;
    // page() isn't used because it opens files in the shared rig.
    auto p = rig.open(rig.root + "/use.py", s);
    QVERIFY(p);
    lsp.documentChanged(p->path(), p->documentText());
    QTRY_VERIFY_WITH_TIMEOUT(lsp.hasReadyClientForPath(p->path()), kServerWaitMs);
    p->show();
    QVERIFY(QTest::qWaitForWindowExposed(p.get()));
    placeCursor(p.get(), 2, 1);
    QTest::keyClicks(p->view(), QStringLiteral("OrderedDi"));
    QDeadlineTimer deadline(kServerWaitMs);
    int row = -1;
    while (row < 0 && !deadline.hasExpired()) {
        QTest::keyClick(p->view(), Qt::Key_Space, Qt::ControlModifier);
        if (!QTest::qWaitFor([&] { return p->completionPopup()->isVisible(); }, 10000))
            continue;
        const QStringList labels = rows(p->completionPopup());
        for (int i = 0; i < labels.size() && row < 0; ++i) {
            // A prefix match, because the label may carry more text after the name.
            if (labels.at(i).startsWith(QLatin1String("OrderedDict")))
                row = i;
        }
    }
    QVERIFY2(row >= 0, qPrintable(rows(p->completionPopup()).join(QLatin1Char('|'))));
    p->completionPopup()->setCurrentRow(row);
    QTest::keyClick(p->view(), Qt::Key_Tab);
    const QString text = p->documentText();
    // The item's import goes on line 1, its ranges unused.
    QVERIFY2(text.startsWith(QStringLiteral("from ")) && text.section(QLatin1Char('\n'), 0, 0).endsWith(QStringLiteral(" import OrderedDict")),
             qPrintable(text));
    QVERIFY2(text.endsWith(QStringLiteral("x = 1\nOrderedDict")), qPrintable(text));
    // Once in the import and once at the cursor; a third would mean that the word or the import
    // had been inserted twice.
    QCOMPARE(text.count(QStringLiteral("OrderedDict")), 2);
}

VORLEX_TEST_GUI_MAIN(TestEditorLsp)
#include "tst_editorlsp.moc"
