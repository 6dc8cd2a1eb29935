/*
 * Runs a FileEditorWidget against an LspManager whose clangd is a stub program, and checks that
 * typing, saving, jumping and closing still work while hover or formatting answers are held back.
 * Before each test, init() builds the stub, the rig and the manager in that order and waits for a
 * ready client on a.cpp. The tests pass the manager to the page through UiServices, then judge by
 * the page's signals, the file on disk and the messages the stub recorded.
 */
#include "tests/lsp/lspstubbin.h"
#include "tests/support/testenv.h"
#include "tests/ui/editor/editorrig.h"

#include <QElapsedTimer>
#include <QToolTip>

// The file page over a language server that answers late or never: the page
// stays usable, and an answer that comes after the page closed reaches nothing.

namespace {
constexpr int kWaitMs = 30000;
}

class TestEditorLspStall : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void stalledServerLeavesPageUsable();
    void lateAnswerAfterClose();
    void silentFormatterDoesNotHoldSave_data();
    void silentFormatterDoesNotHoldSave();

private:
    std::unique_ptr<StubServers> m_stubs;
    std::unique_ptr<EditorRig> m_rig;
    std::unique_ptr<LspManager> m_lsp;
    QString m_path;
};

void TestEditorLspStall::init()
{
    m_stubs = std::make_unique<StubServers>();
    // The stub has to be in place under the name clangd before restartForWorkspace() below.
    m_stubs->install(QStringLiteral("clangd"), QStringLiteral("clangd"));
    m_rig = std::make_unique<EditorRig>();
    m_path = m_rig->put(QStringLiteral("a.cpp"), "int a;\n");
    m_lsp = std::make_unique<LspManager>(m_rig->workspace.get());
    m_lsp->setRestartOnWorkspaceChange(false);
    m_lsp->restartForWorkspace();
    m_lsp->documentOpened(m_path, QStringLiteral("int a;\n"));
    // When init() fails, Qt Test skips the test function, so no test body meets a client that is
    // not ready.
    QTRY_VERIFY_WITH_TIMEOUT(m_lsp->hasReadyClientForPath(m_path), kWaitMs);
}

void TestEditorLspStall::cleanup()
{
    // Reverse of the build order: the manager was given the rig's raw workspace pointer, so it
    // goes before the rig.
    m_lsp.reset();
    m_rig.reset();
    m_stubs.reset();
}

void TestEditorLspStall::stalledServerLeavesPageUsable()
{
    UiServices s = m_rig->services();
    s.lsp = m_lsp.get();
    auto page = m_rig->open(m_path, s);
    QVERIFY(page);
    page->show();
    QVERIFY(QTest::qWaitForWindowExposed(page.get()));
    // Line 99 is never answered by the stand-in.
    page->requestHoverAt(99, 1, QPoint(10, 10));
    // Typing starts at the top of the file, so "int b; " lands in front of "int a;".
    QTest::keyClicks(page->view(), QStringLiteral("int b; "));
    QSignalSpy saved(page.get(), &FileEditorWidget::saved);
    QVERIFY(page->save());
    QTRY_COMPARE_WITH_TIMEOUT(saved.size(), 1, kWaitMs);
    QCOMPARE(readAll(m_path), QByteArray("int b; int a;\n"));
    QSignalSpy navigate(page.get(), &FileEditorWidget::navigateRequested);
    page->gotoLine(1, 5);
    page->goToDefinition();
    QTRY_COMPARE_WITH_TIMEOUT(navigate.size(), 1, kWaitMs);
    QCOMPARE(navigate.first().at(1).toInt(), 1);
    QCOMPARE(navigate.first().at(2).toInt(), 5);
}

void TestEditorLspStall::lateAnswerAfterClose()
{
    UiServices s = m_rig->services();
    s.lsp = m_lsp.get();
    {
        auto page = m_rig->open(m_path, s);
        QVERIFY(page);
        // Line 98 is answered only when the next message reaches the server.
        page->requestHoverAt(98, 1, QPoint(10, 10));
        // The request must have reached the stub before the scope ends and destroys the page, or
        // no answer would be outstanding at the close.
        QTRY_VERIFY_WITH_TIMEOUT(!m_stubs->messages(QStringLiteral("clangd"), QStringLiteral("textDocument/hover")).isEmpty(),
                                 kWaitMs);
    }
    bool answered = false;
    m_lsp->requestHover(m_path, 1, 1, [&](const LspHoverInfo &hover) { answered = hover.valid; });
    QTRY_VERIFY_WITH_TIMEOUT(answered, kWaitMs);
    QVERIFY(!QToolTip::isVisible());
}

void TestEditorLspStall::silentFormatterDoesNotHoldSave_data()
{
    QTest::addColumn<int>("deadline");
    QTest::addColumn<bool>("saveAgain");
    // A deadline of 0 keeps the page's own; 3600000 ms is an hour, so in the other row only the
    // second save can finish in time.
    QTest::newRow("the deadline saves as typed") << 0 << false;
    QTest::newRow("a second save writes at once") << 3600000 << true;
}

void TestEditorLspStall::silentFormatterDoesNotHoldSave()
{
    QFETCH(int, deadline);
    QFETCH(bool, saveAgain);
    m_rig->settings->setPreference(QStringLiteral("format_on_save"), true);
    const QString path = m_rig->put(QStringLiteral("stall.cpp"), "int a;\n");
    m_lsp->documentOpened(path, QStringLiteral("int a;\n"));
    UiServices s = m_rig->services();
    s.lsp = m_lsp.get();
    auto page = m_rig->open(path, s);
    QVERIFY(page);
    if (deadline > 0)
        page->setFormatOnSaveDeadline(deadline);
    QTest::keyClicks(page->view(), QStringLiteral("int b; "));
    QSignalSpy saved(page.get(), &FileEditorWidget::saved);
    QElapsedTimer clock;
    qint64 savedAfter = -1;
    connect(page.get(), &FileEditorWidget::saved, this, [&] {
        // Keeps the time of the first save only; -1 means none has happened yet.
        if (savedAfter < 0)
            savedAfter = clock.elapsed();
    });
    clock.start();
    QVERIFY(page->save());
    // save() has returned true, yet the format step is still running.
    QVERIFY(page->formatOnSaveRunning());
    QTRY_VERIFY_WITH_TIMEOUT(!m_stubs->messages(QStringLiteral("clangd"), QStringLiteral("textDocument/formatting")).isEmpty(),
                             kWaitMs);
    if (saveAgain)
        QVERIFY(page->save());
    // The request's own time-out is far longer than this.
    QTRY_COMPARE_WITH_TIMEOUT(saved.size(), 1, 20000);
    // The wait above allows 20 s but the limit is 10 s, so a save after 12 s fails here with its
    // time printed.
    QVERIFY2(savedAfter >= 0 && savedAfter < 10000, qPrintable(QString::number(savedAfter)));
    QCOMPARE(readAll(path), QByteArray("int b; int a;\n"));
    QVERIFY(!page->isDirty());
    QVERIFY(!page->formatOnSaveRunning());
}

VORLEX_TEST_GUI_MAIN(TestEditorLspStall)
#include "tst_editorlspstall.moc"
