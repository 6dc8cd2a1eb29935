/*
 * Runs LspManager against stub servers and checks both ends of the conversation: what the manager
 * reports through callbacks, signals and status text, and what the stub logged as received. Most
 * tests take one path: a Fixture installs stubs, opens their root as the workspace and starts the
 * servers, then the test waits for a ready client before it opens documents and sends requests.
 * Answers arrive through the event loop, so results are awaited with QTRY macros while callbacks
 * write to locals captured by reference. Settings are rebuilt around each test, and environment
 * variables meant for a stub must be set before the servers start.
 */
#include "core/lsp/lspmanager.h"
#include "core/lsp/lspsymbolsource.h"
#include "core/settings/appsettings.h"
#include "core/workspace/workspaceservice.h"
#include "lspstubbin.h"
#include "tests/support/guiticker.h"
#include "tests/support/heldstatbackend.h"
#include "tests/support/testenv.h"
#include "tests/support/testfiles.h"

#include <QScopeGuard>
#include <QTemporaryDir>
#include <QFile>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <memory>

// The manager over stand-in servers on PATH: gates, restarts, document sync,
// diagnostics, requests and the edit requests.

namespace {

// Upper limit, not a delay: the QTRY macros return as soon as their condition holds, so a generous
// value costs time only when a test fails.
constexpr int kWaitMs = 20000;

// Member order matters: members are destroyed in reverse, so the manager goes first, while the
// workspace it points to and the stub folder still exist.
struct Fixture {
    StubServers stubs;
    WorkspaceService workspace{nullptr};
    // Null until start() runs; documentSync() fills it by hand instead, to get at the manager
    // before its servers start.
    std::unique_ptr<LspManager> manager;

    // Install the stubs, write the preferences and set the environment before calling this, since
    // the servers are started here. Returning does not mean they are ready; wait for
    // hasReadyClientForPath() or the status text.
    void start(int requestTimeoutMs = 0)
    {
        QVERIFY(workspace.open(stubs.root()).ok);
        manager = std::make_unique<LspManager>(&workspace);
        // With automatic restarts off, the explicit call below is the one that starts the servers,
        // which keeps the counts from starts() predictable.
        manager->setRestartOnWorkspaceChange(false);
        // Set ahead of the restart so that the clients it creates work with this limit. Only the
        // unresponsive-server test passes a value; the others leave it at 0.
        manager->setClientRequestTimeoutForTesting(requestTimeoutMs);
        manager->restartForWorkspace();
    }
};

// A message without "params" yields an empty object, so chained lookups end in default values and
// the comparison fails instead of the test crashing.
QJsonObject params(const QJsonObject &message)
{
    return message.value("params").toObject();
}

// Gives 0 when the version is absent. Document versions in these tests start at 1, so 0 cannot be
// mistaken for a real one.
int docVersion(const QJsonObject &message)
{
    return params(message).value("textDocument").toObject().value("version").toInt();
}

} // namespace

// Qt Test runs each private slot as a test, once per row where a matching _data slot exists;
// init() and cleanup() run around each of those rows.
class TestLspManager : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void languages_data();
    void languages();
    void serverProgramNames_data();
    void serverProgramNames();
    void gates_data();
    void gates();
    void restartsOnceAfterFailure();
    void unresponsiveServerIsRestartedOnce();
    void documentSync();
    void diagnosticsSorted();
    void diagnosticsKeptForWorkspaceDocumentsBounded();
    void requests();
    void requestsResendNoUnchangedText_data();
    void requestsResendNoUnchangedText();
    void requestsFromPoolThreads();
    void refusedEdits_data();
    void refusedEdits();
    void renameFormatAndServerEdits();
    void serverEditsRunOffTheManagersThread_data();
    void serverEditsRunOffTheManagersThread();

private:
    // Alive only between init() and cleanup(); gates() writes its preference through it before the
    // manager starts.
    std::unique_ptr<AppSettings> m_settings;
};

void TestLspManager::init()
{
    // The file goes before the settings object is built, so a preference stored by one row, such
    // as enable_lsps = false, is not read back by the next.
    QFile::remove(TestEnv::settingsIni());
    m_settings = std::make_unique<AppSettings>();
}

void TestLspManager::cleanup()
{
    // Dropped here so that no settings object from this test is alive when the next init() deletes
    // the file.
    m_settings.reset();
}

void TestLspManager::languages_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("server");
    // The suffix is matched without regard to case, so .H counts as a header like .h and yields
    // "cpp"; only .c gives plain "c".
    QTest::newRow("upper-case .H is C++") << "/w/Lib.H" << "cpp" << "clangd";
    QTest::newRow(".HPP") << "/w/x.HPP" << "cpp" << "clangd";
    QTest::newRow(".c is C") << "/w/m.c" << "c" << "clangd";
    QTest::newRow(".PYW") << "/w/t.PYW" << "python" << "pyright";
    // A path with no known suffix gives an empty language, and the empty language in turn gives no
    // server.
    QTest::newRow("no dot") << "/w/Makefile" << "" << "";
    QTest::newRow(".txt") << "/w/a.txt" << "" << "";
}

void TestLspManager::languages()
{
    QFETCH(QString, path);
    QFETCH(QString, language);
    QFETCH(QString, server);
    QCOMPARE(LspManager::languageIdForPath(path), language);
    // Looks up the expected language, not the computed one, so the two mappings are checked
    // independently of each other.
    QCOMPARE(LspManager::serverIdForLanguage(language), server);
    // File suffixes ignore case but language ids do not: "c" leads to clangd while "C" leads to
    // nothing.
    QCOMPARE(LspManager::serverIdForLanguage("C"), QString());
}

void TestLspManager::serverProgramNames_data()
{
    // Executables in a folder that is the whole search path; the lookup in
    // the order the Windows build uses.
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QString>("found");
    QTest::newRow("only an npm .cmd launcher") << QStringList{"pyright-langserver.cmd"} << "pyright-langserver.cmd";
    // The .exe is created first and the .cmd still wins, so the result follows the suffix order
    // and not the order of the files.
    QTest::newRow(".cmd before .exe") << QStringList{"pyright-langserver.exe", "pyright-langserver.cmd"}
                                      << "pyright-langserver.cmd";
    QTest::newRow("only an .exe") << QStringList{"pyright-langserver.exe"} << "pyright-langserver.exe";
    QTest::newRow("the bare name first") << QStringList{"pyright-langserver.cmd", "pyright-langserver"}
                                         << "pyright-langserver";
    QTest::newRow("another suffix is no match") << QStringList{"pyright-langserver.bat"} << "";
    QTest::newRow("nothing") << QStringList{} << "";
}

void TestLspManager::serverProgramNames()
{
    QFETCH(QStringList, files);
    QFETCH(QString, found);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    for (const QString &name : files) {
        QFile file(dir.filePath(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The content is never run, as only the lookup is tested.
        file.write("@echo off\r\n");
        file.close();
        // On Unix a path search skips files without the execute bit, so without this even the bare
        // name would not be found.
        QVERIFY(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    }
    const QByteArray path = qgetenv("PATH");
    // Replaced, not extended: a real pyright on the machine would otherwise be found and upset the
    // "nothing" row.
    qputenv("PATH", dir.path().toUtf8());
    // A failing QCOMPARE returns from the function at once; the guard puts PATH back on that way
    // out too. It holds path by reference, which works because path is declared before it and so
    // outlives it.
    const auto restore = qScopeGuard([&path] { qputenv("PATH", path); });
    // The suffix list is an argument, which lets the Windows order be tested on whatever platform
    // runs this.
    QCOMPARE(LspManager::findProgramAs(QStringLiteral("pyright-langserver"), LspManager::windowsProgramSuffixes()),
             found.isEmpty() ? QString() : dir.filePath(found));
    // Elsewhere only the bare name counts.
    QCOMPARE(LspManager::findProgram(QStringLiteral("pyright-langserver")),
             files.contains(QStringLiteral("pyright-langserver")) ? dir.filePath(QStringLiteral("pyright-langserver"))
                                                                  : QString());
}

void TestLspManager::gates_data()
{
    // An empty pref means that no preference is touched, and the value column is then ignored.
    QTest::addColumn<QStringList>("programs");
    QTest::addColumn<QString>("pref");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QString>("git"); // "file", "folder" or ""
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("ready"); // the ready status that follows, or ""

    const QStringList both{"clangd", "pyright-langserver"};
    QTest::newRow("none on PATH") << QStringList{} << "" << QVariant() << ""
                                  << "No language servers found on PATH (tried clangd, pyright-langserver). Install "
                                     "them to enable Problems diagnostics."
                                  << "";
    // Which server gets ready first is not fixed, so rows with two servers give only the start of
    // the ready text and gates() compares it as a prefix.
    QTest::newRow("both") << both << "" << QVariant() << "" << "Starting clangd, pyright…"
                          << "LSP ready: ";
    QTest::newRow("only clangd") << QStringList{"clangd"} << "" << QVariant() << ""
                                 << "Starting clangd (missing: pyright)…" << "LSP ready: clangd";
    // basedpyright-langserver fills the Python slot when pyright-langserver is absent, and is
    // reported under the name pyright.
    QTest::newRow("only basedpyright") << QStringList{"basedpyright-langserver"} << "" << QVariant() << ""
                                       << "Starting pyright (missing: clangd)…" << "LSP ready: pyright";
    // A cap of 0 gives the same text as an empty PATH, even though both programs are installed.
    QTest::newRow("cap 0") << both << "max_local_lsp_workspaces" << QVariant(0) << ""
                           << "No language servers found on PATH (tried clangd, pyright-langserver). Install "
                              "them to enable Problems diagnostics."
                           << "";
    // The single place goes to clangd; pyright is then listed as missing although its program is
    // on PATH.
    QTest::newRow("cap 1") << both << "max_local_lsp_workspaces" << QVariant(1) << ""
                           << "Starting clangd (missing: pyright)…" << "LSP ready: clangd";
    QTest::newRow("servers off") << both << "enable_lsps" << QVariant(false) << ""
                                 << "Language servers are disabled in Settings." << "";
    // Git marks a linked worktree by a .git file holding a "gitdir:" line, while an ordinary
    // checkout has a .git folder. Only the file closes this gate, as the next row shows.
    QTest::newRow("git worktree, gate off") << both << "enable_lsps_worktrees" << QVariant(false) << "file"
                                            << "Language servers are disabled for git worktrees." << "";
    QTest::newRow("git folder, gate off") << both << "enable_lsps_worktrees" << QVariant(false) << "folder"
                                          << "Starting clangd, pyright…" << "LSP ready: ";
}

// Each row sets up programs, one preference and a .git entry, starts the manager and checks the
// immediate status. Refused rows then end; the others go on to wait for the ready status.
void TestLspManager::gates()
{
    QFETCH(QStringList, programs);
    QFETCH(QString, pref);
    QFETCH(QVariant, value);
    QFETCH(QString, git);
    QFETCH(QString, status);
    QFETCH(QString, ready);

    Fixture f;
    // The first argument is the program name put on PATH, the second the name under which starts()
    // and messages() find its log.
    for (const QString &program : std::as_const(programs))
        f.stubs.install(program, program);
    if (!pref.isEmpty())
        m_settings->setPreference(pref, value);
    if (git == "file")
        writeFile(f.stubs.root() + "/.git", "gitdir: /elsewhere\n");
    else if (git == "folder")
        QVERIFY(QDir().mkpath(f.stubs.root() + "/.git"));
    f.start();
    // Compared without waiting: the starting or refusing text is already set when
    // restartForWorkspace() returns.
    QCOMPARE(f.manager->statusText(), status);
    // An empty ready text marks a row in which no server may come up, so there must be no client
    // for either language.
    if (ready.isEmpty()) {
        QVERIFY(!f.manager->hasAnyReadyClient());
        QVERIFY(!f.manager->clientForLanguage("cpp") && !f.manager->clientForLanguage("python"));
        return;
    }
    QTRY_VERIFY_WITH_TIMEOUT(f.manager->statusText().startsWith(ready), kWaitMs);
    QVERIFY(f.manager->hasAnyReadyClient());
    // With servers running, a file whose suffix maps to no language still has no client.
    QVERIFY(!f.manager->hasReadyClientForPath("/w/notes.txt"));
    if (programs.contains("basedpyright-langserver")) {
        // Readiness goes by the kind of file: x.py neither exists nor has been opened.
        QVERIFY(f.manager->hasReadyClientForPath("x.py"));
        // starts() holds one entry per launch, the argument list as JSON. A single entry thus
        // proves one launch, with --stdio as the sole argument.
        QCOMPARE(f.stubs.starts("basedpyright-langserver"), QList<QByteArray>{"[\"--stdio\"]"});
    }
}

void TestLspManager::restartsOnceAfterFailure()
{
    Fixture f;
    // In "exit" mode clangd fails on each launch, while pyright behaves normally.
    f.stubs.install("clangd", "clangd", "exit");
    f.stubs.install("pyright-langserver", "pyright");
    f.start();
    // clangd's failure restarts both servers once; its second failure sets
    // the status and restarts nothing.
    QTRY_COMPARE_WITH_TIMEOUT(f.stubs.starts("clangd").size(), 2, kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(f.stubs.starts("pyright").size(), 2, kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(f.manager->hasReadyClientForPath("a.py"), kWaitMs);
    // Proves an absence: qWaitFor() returns false only if no third launch appears within 2.5 s.
    // The event loop runs meanwhile, so a pending restart would have its chance.
    QVERIFY(!QTest::qWaitFor([&] { return f.stubs.starts("clangd").size() > 2; }, 2500));
    QVERIFY(!f.manager->hasReadyClientForPath("a.cpp"));
    // Still two: clangd's second failure must not take the working pyright down with it.
    QCOMPARE(f.stubs.starts("pyright").size(), 2);

    // The count outlives a restart for another workspace.
    f.manager->restartForWorkspace();
    // The explicit restart adds launch number 3, which fails again. Had the count been reset, an
    // automatic restart would follow and make it 4.
    QVERIFY(!QTest::qWaitFor([&] { return f.stubs.starts("clangd").size() > 3; }, 2500));
    QCOMPARE(f.stubs.starts("clangd").size(), 3);
}

// A server that stops answering but keeps reading is not left "ready": after
// two time-outs in a row it is restarted once, and the status says why.
void TestLspManager::unresponsiveServerIsRestartedOnce()
{
    Fixture f;
    // In "silent" mode the stub still completes its start-up, so the client becomes ready, and
    // then leaves requests unanswered.
    f.stubs.install("clangd", "clangd", "silent");
    // 5 s instead of the client's 15 s: the server never answers a hover.
    f.start(5000);
    QTRY_VERIFY_WITH_TIMEOUT(f.manager->hasReadyClientForPath("a.cpp"), kWaitMs);
    const QString cpp = f.stubs.root() + "/a.cpp";
    f.manager->documentOpened(cpp, "int f();\n");
    // Counts callbacks, not valid hovers: a request that times out must still call back, or the
    // caller would wait forever.
    int answered = 0;
    for (int i = 0; i < 2; ++i)
        f.manager->requestHover(cpp, 1, 1, [&](const LspHoverInfo &) { ++answered; });
    // The client's time-out ends each; the restart follows.
    QTRY_COMPARE_WITH_TIMEOUT(answered, 2, 60000);
    // One launch from start() and one from the restart.
    QTRY_COMPARE_WITH_TIMEOUT(f.stubs.starts("clangd").size(), 2, kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(f.manager->hasReadyClientForPath("a.cpp"), kWaitMs);
    QVERIFY2(f.manager->statusText().contains(QLatin1String("clangd was restarted once: clangd is unresponsive")),
             qPrintable(f.manager->statusText()));
    // Each timed-out request is also withdrawn at the server, so two hovers make two cancel
    // messages. They went to the first process, and the stub's log still has them after the
    // restart.
    int cancels = 0;
    for (const QJsonObject &message : f.stubs.messages("clangd"))
        cancels += message.value("method") == QLatin1String("$/cancelRequest") ? 1 : 0;
    QCOMPARE(cancels, 2);
}

// Follows one document through open, edit, save, reopen and close, checking the version number at
// each step. The version rises with every change call, sent or not, so the numbers show which
// calls were merged into one message.
void TestLspManager::documentSync()
{
    Fixture f;
    f.stubs.install("pyright-langserver", "pyright");
    // The text on disk differs from everything sent below, so a manager that read the file instead
    // of the editor's text would be noticed.
    writeFile(f.stubs.root() + "/m.py", "x = 0\n");
    // Does by hand what Fixture::start() does, so that the signal spy is in place before the
    // servers start.
    QVERIFY(f.workspace.open(f.stubs.root()).ok);
    f.manager = std::make_unique<LspManager>(&f.workspace);
    f.manager->setRestartOnWorkspaceChange(false);
    QSignalSpy diagnostics(f.manager.get(), &LspManager::diagnosticsChanged);
    f.manager->restartForWorkspace();
    const QString path = f.stubs.root() + "/m.py";
    // Opened and edited before the server is ready: one didOpen with the
    // latest text and version.
    f.manager->documentOpened(path, "v1");
    f.manager->documentChanged(path, "v2");
    f.manager->documentChanged(path, "v3");
    // True at once: the manager tracks the document itself and does not wait for a server.
    QVERIFY(f.manager->isDocumentOpen(path));
    // Names are exact: blanks at the ends make another file.
    QVERIFY(!f.manager->isDocumentOpen("  " + path + "  "));
    QVERIFY(!f.manager->isDocumentOpen(f.stubs.root() + "/notes.txt"));
    QTRY_COMPARE_WITH_TIMEOUT(f.stubs.messages("pyright", "textDocument/didOpen").size(), 1, kWaitMs);
    const QJsonObject open = f.stubs.messages("pyright", "textDocument/didOpen").first();
    // Opening gives version 1 and the two changes make it 3; the server's first sight of the
    // document is therefore version 3 with text "v3".
    QCOMPARE(docVersion(open), 3);
    QCOMPARE(params(open).value("textDocument").toObject().value("text").toString(), QStringLiteral("v3"));
    QCOMPARE(params(open).value("textDocument").toObject().value("uri").toString(), LspManager::fileUri(path));

    // The server's diagnostics land under the file, relative to the root.
    QTRY_COMPARE_WITH_TIMEOUT(f.manager->diagnosticsFor(path).size(), 1, kWaitMs);
    QCOMPARE(f.manager->diagnosticsFor(path).first().relativePath, QStringLiteral("m.py"));
    QCOMPARE(f.manager->diagnosticsFor(path).first().message, QStringLiteral("pyright sees v3"));
    // QSignalSpy::wait() counts only signals that arrive after the call. This works because the
    // signal comes later through the event loop than the stored diagnostics checked above.
    QVERIFY(diagnostics.wait(kWaitMs));

    // A burst of changes: one didChange after the debounce, latest version.
    // (The timer of the early edits may or may not have found the server ready.)
    const auto changes = [&] { return f.stubs.messages("pyright", "textDocument/didChange"); };
    // Lets a late message from the early edits arrive first, so that it is part of base and not
    // taken for the burst's own. At most one is allowed.
    QVERIFY(!QTest::qWaitFor([&] { return changes().size() > 1; }, 600));
    const qsizetype base = changes().size();
    f.manager->documentChanged(path, "a");
    f.manager->documentChanged(path, "ab");
    f.manager->documentChanged(path, "abc");
    QTRY_COMPARE_WITH_TIMEOUT(changes().size(), base + 1, kWaitMs);
    // The burst continues from 3 with 4, 5 and 6; only the last reaches the server.
    QCOMPARE(docVersion(changes().last()), 6);

    // A save sends at once.
    f.manager->documentSaved(path, "saved");
    QTRY_COMPARE_WITH_TIMEOUT(changes().size(), base + 2, kWaitMs);
    // at(base + 1) is the message after the burst's, and the save raised the version from 6 to 7.
    QCOMPARE(docVersion(changes().at(base + 1)), 7);

    // A second open starts again at version 1.
    f.manager->documentOpened(path, "again");
    QTRY_COMPARE_WITH_TIMEOUT(f.stubs.messages("pyright", "textDocument/didOpen").size(), 2, kWaitMs);
    QCOMPARE(docVersion(f.stubs.messages("pyright", "textDocument/didOpen").last()), 1);

    // Closing drops the document and its diagnostics.
    diagnostics.clear();
    f.manager->documentClosed(path);
    QTRY_COMPARE_WITH_TIMEOUT(f.stubs.messages("pyright", "textDocument/didClose").size(), 1, kWaitMs);
    // The document and its diagnostics are gone from the manager's own state, whatever the server
    // still sends.
    QVERIFY(!f.manager->isDocumentOpen(path));
    QVERIFY(f.manager->diagnosticsFor(path).isEmpty());
    QVERIFY(diagnostics.wait(kWaitMs));
    // Closed again with the document already gone, to show that a repeat does not disturb the
    // steps that follow.
    f.manager->documentClosed(path);

    // A change of a file never opened opens it.
    f.manager->documentChanged(f.stubs.root() + "/n.py", "fresh");
    QTRY_COMPARE_WITH_TIMEOUT(f.stubs.messages("pyright", "textDocument/didOpen").size(), 3, kWaitMs);
    // n.py does not exist on disk; the text given with the change becomes the opening text at
    // version 1.
    QCOMPARE(docVersion(f.stubs.messages("pyright", "textDocument/didOpen").last()), 1);
}

// A server that publishes for thousands of documents, some outside the
// workspace, with many entries and huge messages: only the workspace's
// documents are kept, each bounded, and the whole bounded; past the bound
// the newest are kept.
void TestLspManager::diagnosticsKeptForWorkspaceDocumentsBounded()
{
    Fixture f;
    f.stubs.install("pyright-langserver", "pyright");
    writeFile(f.stubs.root() + "/flood.py", "x = 0\n");
    f.start();
    QTRY_VERIFY_WITH_TIMEOUT(f.manager->hasReadyClientForPath("flood.py"), kWaitMs);
    const QString flood = f.stubs.root() + "/flood.py";
    // Opening this document is what sets the stub off publishing.
    f.manager->documentOpened(flood, "x = 0\n");
    // The limits are checked right after this, so the entry for flood.py has to be among the last
    // to arrive. The longer limit allows for the large number of messages before it.
    QTRY_COMPARE_WITH_TIMEOUT(f.manager->diagnosticsFor(flood).size(), 1, 60000);
    const QList<QString> paths = f.manager->diagnosticPaths();
    // The upper bound is the cap on documents. The lower bound below guards against a manager that
    // meets the cap by throwing nearly everything away.
    QVERIFY2(paths.size() <= 2000, qPrintable(QString::number(paths.size())));
    QVERIFY(paths.size() >= 1000);
    for (const QString &path : paths)
        QVERIFY2(path.startsWith(f.stubs.root() + '/'), qPrintable(path));
    // many.py tests the limit within one document: at most 500 entries, yet not an empty list.
    QVERIFY(f.manager->diagnosticsFor(f.stubs.root() + "/many.py").size() <= 500);
    QVERIFY(!f.manager->diagnosticsFor(f.stubs.root() + "/many.py").isEmpty());
    QVERIFY(f.manager->diagnosticsFor(flood).first().message.size() <= 4001);
    // The open document made room for itself at the cap.
    QVERIFY(paths.contains(flood));
    // Room is made by the oldest documents, not by whichever the hash order names.
    QVERIFY(!paths.contains(f.stubs.root() + "/gen/0.py"));
    // With numbers up to 2099 and room for 2000 documents, some must go: gen/0.py as one of the
    // earliest, while gen/2099.py stays.
    QVERIFY(paths.contains(f.stubs.root() + "/gen/2099.py"));
}

// Feeds a snapshot straight into the manager, without workspace or server, to pin the sort order:
// severity first, then path, then line.
void TestLspManager::diagnosticsSorted()
{
    LspManager manager(nullptr);
    QSignalSpy changed(&manager, &LspManager::diagnosticsChanged);
    // The message repeats file and line, such as "b.cpp:3", so the sorted result can be compared
    // as a plain list of strings.
    auto d = [](const char *path, const char *relative, int severity, int line) {
        return QJsonObject{{"absolute_path", path}, {"relative_path", relative}, {"severity", severity},
                           {"line", line}, {"message", QStringLiteral("%1:%2").arg(relative).arg(line)}};
    };
    // Entries are given out of order on purpose. The one with an empty absolute path belongs to no
    // file and must disappear.
    manager.applySnapshotObject({{"diagnostics", QJsonArray{d("/w/a.cpp", "a.cpp", 2, 1), d("/w/z.cpp", "z.cpp", 1, 5),
                                                             d("/w/b.cpp", "b.cpp", 1, 10), d("/w/b.cpp", "b.cpp", 1, 3),
                                                             d("/w/B.cpp", "B.cpp", 1, 7), d("", "lost", 1, 1)}}});
    QStringList order;
    for (const LspDiagnostic &x : manager.allDiagnostics())
        order << x.message;
    // The four entries of severity 1 come before a.cpp with severity 2, despite its name. Case
    // counts in paths: B.cpp:7 precedes b.cpp:3, which a case-blind comparison would order by
    // line. Lines compare as numbers, so 3 comes before 10.
    QCOMPARE(order, (QStringList{"B.cpp:7", "b.cpp:3", "b.cpp:10", "z.cpp:5", "a.cpp:1"}));
    // Five entries remain but b.cpp has two of them; /w/B.cpp and /w/b.cpp are separate paths.
    QCOMPARE(manager.diagnosticPaths().size(), 4);
    QVERIFY(changed.wait(kWaitMs));
    // One snapshot makes one signal, not one per entry, and it is sent only once the event loop
    // runs.
    QCOMPARE(changed.size(), 1);
}

// Goes through the request kinds on one pair of servers. The steps build on each other: later ones
// use the document, its changed text and the diagnostics left by earlier ones.
void TestLspManager::requests()
{
    Fixture f;
    f.stubs.install("clangd", "clangd");
    f.stubs.install("pyright-langserver", "pyright");
    f.start();
    QTRY_VERIFY_WITH_TIMEOUT(f.manager->hasReadyClientForPath("a.cpp") && f.manager->hasReadyClientForPath("a.py"),
                             kWaitMs);
    const QString cpp = f.stubs.root() + "/a.cpp";
    f.manager->documentOpened(cpp, "int f();\n");

    // Not open: the empty answer before the call returns.
    bool answered = false;
    f.manager->requestHover(f.stubs.root() + "/b.cpp", 1, 1, [&](const LspHoverInfo &h) {
        answered = true;
        QVERIFY(!h.valid);
    });
    // Checked without running the event loop, which is what proves that the answer came during the
    // call.
    QVERIFY(answered);
    // An empty callback is allowed, so the manager must test it before calling: invoking an empty
    // std::function throws.
    f.manager->requestHover(cpp, 1, 1, {});

    LspHoverInfo hover;
    f.manager->requestHover(cpp, 3, 5, [&](const LspHoverInfo &h) { hover = h; });
    QTRY_VERIFY_WITH_TIMEOUT(hover.valid, kWaitMs);
    // Callers count lines and columns from 1 and the protocol from 0, so 3:5 reaches the server as
    // 2:4, which the stub echoes.
    QCOMPARE(hover.contents, QStringLiteral("clangd hover 2:4"));
    // Cleared because the old valid flag would end the next wait immediately.
    hover = {};
    // Positions below 1 are clamped: 0 and -3 would become -1 and -4, but the server sees 0:0.
    f.manager->requestHover(cpp, 0, -3, [&](const LspHoverInfo &h) { hover = h; });
    QTRY_VERIFY_WITH_TIMEOUT(hover.valid, kWaitMs);
    QCOMPARE(hover.contents, QStringLiteral("clangd hover 0:0"));

    // Text changed just before a request reaches the server first.
    f.manager->documentChanged(cpp, "int g();\n");
    QList<LspLocation> locations;
    bool done = false;
    f.manager->requestDefinition(cpp, 1, 5, [&](const QList<LspLocation> &l) {
        locations = l;
        done = true;
    });
    QTRY_VERIFY_WITH_TIMEOUT(done, kWaitMs);
    QCOMPARE(locations.size(), 1);
    QCOMPARE(locations.first().absolutePath, cpp);
    // A copy of the log in order of arrival; the first didChange must stand before the definition
    // request, or the server would have answered for the old text.
    const QList<QJsonObject> log = f.stubs.messages("clangd");
    qsizetype changeAt = -1;
    qsizetype definitionAt = -1;
    for (qsizetype i = 0; i < log.size(); ++i) {
        if (log.at(i).value("method") == "textDocument/didChange" && changeAt < 0)
            changeAt = i;
        if (log.at(i).value("method") == "textDocument/definition")
            definitionAt = i;
    }
    QVERIFY(changeAt >= 0 && changeAt < definitionAt);

    QList<LspDocumentSymbol> symbols;
    f.manager->requestDocumentSymbols(cpp, [&](const QList<LspDocumentSymbol> &s) { symbols = s; });
    QTRY_COMPARE_WITH_TIMEOUT(symbols.size(), 1, kWaitMs);
    QCOMPARE(symbols.first().name, QStringLiteral("sym"));

    // Workspace symbols ask exactly one of the two ready servers.
    QList<LspWorkspaceSymbol> found;
    f.manager->requestWorkspaceSymbols("q", [&](const QList<LspWorkspaceSymbol> &s) { found = s; });
    QTRY_COMPARE_WITH_TIMEOUT(found.size(), 1, kWaitMs);
    // Which server is asked is left open, so the counts of both logs are added.
    QCOMPARE(f.stubs.messages("clangd", "workspace/symbol").size() + f.stubs.messages("pyright", "workspace/symbol").size(),
             1);

    // The retrieval engine's view of the same answer.
    LspSymbolSource source(f.manager.get());
    QSignalSpy sourceStatus(&source, &WorkspaceSymbolSource::statusChanged);
    QList<IndexSymbol> indexed;
    bool sourceAnswered = false;
    source.requestWorkspaceSymbols("q", [&](const QList<IndexSymbol> &s) {
        indexed = s;
        sourceAnswered = true;
    });
    QTRY_VERIFY_WITH_TIMEOUT(sourceAnswered, kWaitMs);
    QCOMPARE(indexed.size(), 1);
    QCOMPARE(indexed.first().name, found.first().name);
    QCOMPARE(indexed.first().path, found.first().absolutePath);
    QCOMPARE(indexed.first().relativePath, found.first().relativePath);
    QCOMPARE(indexed.first().line, found.first().line);
    // Emitted by hand to check that the source passes the manager's status signal on; no wait is
    // needed as it arrives within the emit.
    emit f.manager->statusChanged();
    QCOMPARE(sourceStatus.size(), 1);
    bool nullAnswered = false;
    // Without a manager the source still answers, with an empty list and before the call returns,
    // so the temporary object and the local captured by reference are both alive.
    LspSymbolSource(nullptr).requestWorkspaceSymbols("q", [&](const QList<IndexSymbol> &s) { nullAnswered = s.isEmpty(); });
    QVERIFY(nullAnswered);

    // Calls: the first prepared item; incoming at the caller's first call
    // range, outgoing in the prepared item's file; no call ranges: the
    // peer's selection range, else its range; an empty URI is skipped.
    for (const bool incoming : {true, false}) {
        // Reset on each pass, otherwise the second direction would be checked against the first
        // one's locations.
        done = false;
        f.manager->requestCallHierarchy(cpp, 1, 5, incoming, [&](const QList<LspLocation> &l) {
            locations = l;
            done = true;
        });
        QTRY_VERIFY_WITH_TIMEOUT(done, kWaitMs);
        QCOMPARE(locations.size(), 2);
        // Only the first entry depends on the direction: an incoming call lies in the caller's
        // file, an outgoing one in the file the request came from.
        QCOMPARE(locations.at(0).absolutePath, incoming ? QStringLiteral("/peer/a.cpp") : cpp);
        QCOMPARE(locations.at(0).line, 2);
        QCOMPARE(locations.at(0).column, 3);
        // The second entry has no call range and so shows the fallback, in the peer's own file for
        // both directions.
        QCOMPARE(locations.at(1).absolutePath, QStringLiteral("/peer/b.cpp"));
        QCOMPARE(locations.at(1).line, 8);
        QCOMPARE(locations.at(1).column, 2);
    }

    // Code actions carry the diagnostics whose lines cover the request's.
    QTRY_COMPARE_WITH_TIMEOUT(f.manager->diagnosticsFor(cpp).size(), 1, kWaitMs);
    for (const auto &[line, expected] : {std::pair{1, "ctx 1"}, std::pair{2, "ctx 0"}}) {
        QList<LspCodeAction> actions;
        f.manager->requestCodeActions(cpp, line, 9, [&](const QList<LspCodeAction> &a) { actions = a; });
        QTRY_COMPARE_WITH_TIMEOUT(actions.size(), 1, kWaitMs);
        QCOMPARE(actions.first().title, QString::fromLatin1(expected));
    }
    const QJsonObject action = f.stubs.messages("clangd", "textDocument/codeAction").first();
    // The range runs from character 0 to 1 although the request was at column 9, so lines alone
    // decide which diagnostics go along.
    const QJsonObject sent = params(action).value("context").toObject().value("diagnostics").toArray().first().toObject();
    QCOMPARE(sent.value("range").toObject().value("start").toObject().value("character").toInt(), 0);
    QCOMPARE(sent.value("range").toObject().value("end").toObject().value("character").toInt(), 1);

    // Stopping the servers answers a waiting request with the empty result.
    int completions = 0;
    f.manager->requestCompletion(cpp, 1, 1, [&](const QList<LspCompletionItem> &) { ++completions; });
    f.manager->shutdown();
    QTRY_COMPARE_WITH_TIMEOUT(completions, 1, kWaitMs);
}

void TestLspManager::requestsResendNoUnchangedText_data()
{
    QTest::addColumn<QString>("before"); // what comes between the open and the hovers
    QTest::addColumn<int>("changes");    // didChange messages in the end
    // The open message already carried the text, so ten hovers need no didChange at all.
    QTest::newRow("right after the open") << "" << 0;
    QTest::newRow("after a change the debounce sent") << "debounced" << 1;
    QTest::newRow("after a save") << "save" << 1;
    QTest::newRow("after a change: the first request sends it") << "change" << 1;
}

// Brings the document to the row's state, sends a batch of hovers and counts the didChange
// messages. A manager that sent the text before each request would give ten more.
void TestLspManager::requestsResendNoUnchangedText()
{
    QFETCH(QString, before);
    QFETCH(int, changes);
    Fixture f;
    f.stubs.install("clangd", "clangd");
    f.start();
    QTRY_VERIFY_WITH_TIMEOUT(f.manager->hasReadyClientForPath("a.cpp"), kWaitMs);
    const QString cpp = f.stubs.root() + "/a.cpp";
    const auto sent = [&] { return f.stubs.messages("clangd", "textDocument/didChange").size(); };
    f.manager->documentOpened(cpp, "int f();\n");
    if (before == "debounced") {
        f.manager->documentChanged(cpp, "int g();\n");
        QTRY_COMPARE_WITH_TIMEOUT(sent(), 1, kWaitMs);
    } else if (before == "save") {
        f.manager->documentSaved(cpp, "int g();\n");
    } else if (before == "change") {
        // The hovers follow without a pause, so the change is still waiting for its debounce when
        // the first one is made. That request sends it, and the timer must not send it again.
        f.manager->documentChanged(cpp, "int g();\n");
    }
    constexpr int kHovers = 10;
    int answered = 0;
    // Only valid hovers count, so reaching ten means the server answered each one.
    for (int i = 0; i < kHovers; ++i)
        f.manager->requestHover(cpp, 1, 1, [&](const LspHoverInfo &h) { answered += h.valid ? 1 : 0; });
    QTRY_COMPARE_WITH_TIMEOUT(answered, kHovers, kWaitMs);
    // The stub logs each message before it answers it: all sent before the
    // last hover is in the log.
    QCOMPARE(sent(), qsizetype(changes));
    if (changes > 0) {
        const QJsonObject change = f.stubs.messages("clangd", "textDocument/didChange").last();
        // Version 1 was the open, and the row's single change or save makes it 2.
        QCOMPARE(docVersion(change), 2);
        QCOMPARE(params(change).value("contentChanges").toArray().first().toObject().value("text").toString(),
                 QStringLiteral("int g();\n"));
    }
}

// Requests may be made from any thread, but their callbacks must run on the manager's. Worker
// threads make the calls and each callback records where it ran.
void TestLspManager::requestsFromPoolThreads()
{
    Fixture f;
    f.stubs.install("clangd", "clangd");
    f.start();
    QTRY_VERIFY_WITH_TIMEOUT(f.manager->hasReadyClientForPath("a.cpp"), kWaitMs);
    const QString cpp = f.stubs.root() + "/a.cpp";
    f.manager->documentOpened(cpp, "int f();\n");

    // Atomic, because callbacks on wrong threads could overlap, and that is the very case to be
    // counted. Shared ownership keeps it alive until the last callback is gone.
    struct Tally {
        QAtomicInt calls;
        QAtomicInt offThread;
    };
    auto tally = std::make_shared<Tally>();
    QThread *main = QThread::currentThread();
    LspManager *manager = f.manager.get();
    constexpr int kCalls = 24;
    // Declared after the fixture and so destroyed before it; waitForDone() below also ends all use
    // of the raw manager pointer in good time.
    QThreadPool pool;
    pool.setMaxThreadCount(4);
    for (int i = 0; i < kCalls; ++i) {
        (void)QtConcurrent::run(&pool, [manager, cpp, tally, main, i] {
            auto check = [tally, main] {
                if (QThread::currentThread() != main)
                    tally->offThread.ref();
                tally->calls.ref();
            };
            // Spreads the 24 calls evenly, eight of each kind. The third asks about a document
            // that is not open: that answer needs no server, yet it too must come on the manager's
            // thread.
            if (i % 3 == 0)
                manager->requestHover(cpp, 1, 1, [check](const LspHoverInfo &) { check(); });
            else if (i % 3 == 1)
                manager->requestReferences(cpp, 1, 1, [check](const QList<LspLocation> &) { check(); });
            else
                manager->requestDocumentSymbols("/not/open.cpp", [check](const QList<LspDocumentSymbol> &) { check(); });
        });
    }
    // Blocks the manager's thread, so the requests must return without waiting for it. Their
    // callbacks run only in the wait that follows.
    pool.waitForDone();
    QTRY_COMPARE_WITH_TIMEOUT(tally->calls.loadRelaxed(), kCalls, kWaitMs);
    // Read after all calls are counted; check() raises offThread before calls, so no stray
    // callback is missed.
    QCOMPARE(tally->offThread.loadRelaxed(), 0);
}

void TestLspManager::refusedEdits_data()
{
    QTest::addColumn<QString>("op");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("argument");
    QTest::addColumn<QString>("error");
    QTest::newRow("rename, blank name") << "rename" << "a.cpp" << "  " << "Empty name";
    QTest::newRow("rename, not open") << "rename" << "b.cpp" << "x" << "Document not open";
    // a.py is open, but only clangd is installed, so the refusal is about the server and not the
    // document.
    QTest::newRow("rename, no server for Python") << "rename" << "a.py" << "x" << "Language server not ready";
    QTest::newRow("format, not open") << "format" << "b.cpp" << "" << "Document not open";
    QTest::newRow("command, blank") << "command" << "a.cpp" << " " << "Empty command";
    // The stub answers the command "fail" with an error, whose text must reach the caller
    // unchanged.
    QTest::newRow("command, server error") << "command" << "a.cpp" << "fail" << "it failed";
}

// Each refused request must call back exactly once, with the reason, and leave no file behind.
void TestLspManager::refusedEdits()
{
    QFETCH(QString, op);
    QFETCH(QString, path);
    QFETCH(QString, argument);
    QFETCH(QString, error);
    Fixture f;
    f.stubs.install("clangd", "clangd");
    f.start();
    QTRY_VERIFY_WITH_TIMEOUT(f.manager->hasReadyClientForPath("a.cpp"), kWaitMs);
    f.manager->documentOpened(f.stubs.root() + "/a.cpp", "int a;\n");
    // Opened although no Python server runs: the manager accepts the document anyway, which the
    // "no server" row needs.
    f.manager->documentOpened(f.stubs.root() + "/a.py", "a = 1\n");
    const QString full = f.stubs.root() + "/" + path;
    QString got;
    int calls = 0;
    if (op == "rename") {
        f.manager->requestRename(full, 1, 1, argument, [&](bool ok, const QString &e, int files) {
            QVERIFY(!ok);
            QCOMPARE(files, 0);
            got = e;
            ++calls;
        });
    } else if (op == "format") {
        f.manager->requestFormatDocument(full, [&](bool ok, const QString &e) {
            QVERIFY(!ok);
            got = e;
            ++calls;
        });
    } else {
        f.manager->requestExecuteCommand(full, argument, {}, [&](bool ok, const QString &e) {
            QVERIFY(!ok);
            got = e;
            ++calls;
        });
    }
    QTRY_COMPARE_WITH_TIMEOUT(calls, 1, kWaitMs);
    QCOMPARE(got, error);
    // The documents existed only in the editor, never on disk, so any file in the root would have
    // been written by a refused edit.
    QCOMPARE(QDir(f.stubs.root()).entryList(QDir::Files).size(), 0);
}

// Scripts the stub's edits through environment variables, then runs a rename across two files, a
// format and an edit the server asks for itself. Each step starts from the text the one before
// left.
void TestLspManager::renameFormatAndServerEdits()
{
    Fixture f;
    const QString root = f.stubs.root();
    writeFile(root + "/a.cpp", "int old;\n");
    writeFile(root + "/b.cpp", "int x = old;\n");
    const QString a = LspManager::fileUri(root + "/a.cpp");
    const QString b = LspManager::fileUri(root + "/b.cpp");
    // Builds a protocol edit within one line, counted from 0 with the end exclusive; equal from
    // and to make an insertion.
    auto edit = [](int line, int from, int to, const char *text) {
        return QJsonObject{{"range", QJsonObject{{"start", QJsonObject{{"line", line}, {"character", from}}},
                                                 {"end", QJsonObject{{"line", line}, {"character", to}}}}},
                           {"newText", text}};
    };
    // In "int old;" the name spans characters 4 to 7, in "int x = old;" 8 to 11.
    const QJsonObject rename{{"changes", QJsonObject{{a, QJsonArray{edit(0, 4, 7, "neu")}},
                                                    {b, QJsonArray{edit(0, 8, 11, "neu")}}}}};
    qputenv("LSP_STUB_RENAME", QJsonDocument(rename).toJson(QJsonDocument::Compact));
    // An insertion at the start of the second line, so the document needs two lines for it to fall
    // between them.
    qputenv("LSP_STUB_FORMAT", QJsonDocument(QJsonArray{edit(1, 0, 0, "// formatted\n")}).toJson(QJsonDocument::Compact));
    const QJsonObject outside{{"changes", QJsonObject{{"file:///etc/vorlex-never.txt", QJsonArray{edit(0, 0, 0, "x")}}}}};
    qputenv("LSP_STUB_APPLY", QJsonDocument(outside).toJson(QJsonDocument::Compact));
    f.stubs.install("clangd", "clangd");
    f.start();
    // The server processes took their copy of the environment when they started; removing the
    // variables now keeps them from the stubs of later tests.
    qunsetenv("LSP_STUB_RENAME");
    qunsetenv("LSP_STUB_FORMAT");
    qunsetenv("LSP_STUB_APPLY");
    QTRY_VERIFY_WITH_TIMEOUT(f.manager->hasReadyClientForPath("a.cpp"), kWaitMs);
    QSignalSpy mutated(f.manager.get(), &LspManager::filesMutated);

    // Unsaved text in the editor is the base of the edit, not the file.
    f.manager->documentOpened(root + "/a.cpp", "int old;\nint more;\n");
    // Starts at -1 so that a wrong result of 0 files differs from no answer yet.
    int files = -1;
    bool okRename = false;
    f.manager->requestRename(root + "/a.cpp", 1, 5, "neu", [&](bool ok, const QString &e, int n) {
        QVERIFY2(ok, qPrintable(e));
        okRename = ok;
        files = n;
    });
    QTRY_COMPARE_WITH_TIMEOUT(files, 2, kWaitMs);
    QVERIFY(okRename);
    QCOMPARE(readAll(root + "/a.cpp"), QByteArray("int neu;\nint more;\n"));
    QCOMPARE(readAll(root + "/b.cpp"), QByteArray("int x = neu;\n"));
    // Two files changed but one signal: the rename is announced as a whole.
    QCOMPARE(mutated.size(), 1);
    // The open document follows: version 2, sent in full.
    QTRY_COMPARE_WITH_TIMEOUT(f.stubs.messages("clangd", "textDocument/didChange").size(), 1, kWaitMs);
    const QJsonObject change = f.stubs.messages("clangd", "textDocument/didChange").last();
    QCOMPARE(docVersion(change), 2);
    QCOMPARE(params(change).value("contentChanges").toArray().first().toObject().value("text").toString(),
             QStringLiteral("int neu;\nint more;\n"));

    // Formatting a modified document formats what the editor holds.
    f.manager->documentChanged(root + "/a.cpp", "int neu;\nint edited;\n");
    bool formatted = false;
    f.manager->requestFormatDocument(root + "/a.cpp", [&](bool ok, const QString &e) {
        QVERIFY2(ok, qPrintable(e));
        formatted = true;
    });
    QTRY_VERIFY_WITH_TIMEOUT(formatted, kWaitMs);
    // The disk still held "int more;" before this, so "int edited;" in the result comes from the
    // editor's unsaved change.
    QCOMPARE(readAll(root + "/a.cpp"), QByteArray("int neu;\n// formatted\nint edited;\n"));

    // A server's own edit that leads out of the workspace is refused, and
    // the server hears why.
    bool commanded = false;
    // The command "apply" makes the stub send the edit from LSP_STUB_APPLY as a request of its
    // own. The command succeeds even though that edit is refused.
    f.manager->requestExecuteCommand(root + "/a.cpp", "apply", {}, [&](bool ok, const QString &) {
        commanded = ok;
    });
    QTRY_VERIFY_WITH_TIMEOUT(commanded, kWaitMs);
    QJsonObject reply;
    for (const QJsonObject &m : f.stubs.messages("clangd")) {
        // "srv1" is the id of the stub's own request, so the message bearing it is the manager's
        // reply.
        if (m.value("id") == "srv1")
            reply = m.value("result").toObject();
    }
    // The default is true, so a missing reply or a missing field fails the test instead of passing
    // as a refusal.
    QCOMPARE(reply.value("applied").toBool(true), false);
    QVERIFY2(reply.value("failureReason").toString().contains("outside the workspace"),
             qPrintable(reply.value("failureReason").toString()));
    QVERIFY(!QFileInfo::exists("/etc/vorlex-never.txt"));
}

void TestLspManager::serverEditsRunOffTheManagersThread_data()
{
    QTest::addColumn<bool>("serverRequest");
    QTest::newRow("rename result") << false;
    QTest::newRow("server's own workspace/applyEdit") << true;
}

// Holds the file access of an edit and checks that the manager's thread keeps running and that
// nothing is reported until the access is let go. Both ways in are covered: the result of a rename
// and an edit the server requests.
void TestLspManager::serverEditsRunOffTheManagersThread()
{
    QFETCH(bool, serverRequest);
    Fixture f;
    const QString root = f.stubs.root();
    writeFile(root + "/a.cpp", "int old;\n");
    QString big;
    QJsonArray edits;
    for (int i = 0; i < 500; ++i) {
        big += QStringLiteral("int old%1;\n").arg(i);
        edits.append(QJsonObject{{"range", QJsonObject{{"start", QJsonObject{{"line", i}, {"character", 4}}},
                                                       {"end", QJsonObject{{"line", i}, {"character", 7}}}}},
                                 {"newText", "neu"}});
    }
    writeFile(root + "/held/big.cpp", big.toUtf8());
    const QJsonObject edit{{"changes", QJsonObject{{LspManager::fileUri(root + "/held/big.cpp"), edits}}}};
    // The same edit serves both rows; the variable decides whether the stub returns it for a
    // rename or sends it as its own request.
    qputenv(serverRequest ? "LSP_STUB_APPLY" : "LSP_STUB_RENAME", QJsonDocument(edit).toJson(QJsonDocument::Compact));
    f.stubs.install("clangd", "clangd");
    f.start();
    qunsetenv("LSP_STUB_RENAME");
    qunsetenv("LSP_STUB_APPLY");
    QTRY_VERIFY_WITH_TIMEOUT(f.manager->hasReadyClientForPath("a.cpp"), kWaitMs);
    // Put in place only once the server is ready, so start-up is not held up by it. The raw
    // pointer is kept to look at its threads and release it.
    auto *backend = new HeldStatBackend;
    f.workspace.setFileBackend(backend);
    f.manager->documentOpened(root + "/a.cpp", "int old;\n");
    QSignalSpy mutated(f.manager.get(), &LspManager::filesMutated);

    // Counts ticks of this thread's event loop, which stand still if the manager blocks the
    // thread.
    const GuiTicker ticker;
    bool done = false;
    bool applied = false;
    if (serverRequest) {
        f.manager->requestExecuteCommand(root + "/a.cpp", "apply", {}, [&](bool ok, const QString &) {
            applied = ok;
            done = true;
        });
    } else {
        f.manager->requestRename(root + "/a.cpp", 1, 5, "neu", [&](bool ok, const QString &e, int) {
            QVERIFY2(ok, qPrintable(e));
            applied = ok;
            done = true;
        });
    }
    // The file is read off the manager's thread, which runs on meanwhile.
    QTRY_VERIFY_WITH_TIMEOUT(!backend->threads().isEmpty(), kWaitMs);
    QVERIFY(!backend->threads().contains(QThread::currentThread()));
    // Five further ticks during the hold show that the loop runs on; the checks after it show that
    // the edit has neither answered nor signalled early.
    const int before = ticker.ticks();
    QTRY_VERIFY_WITH_TIMEOUT(ticker.ticks() >= before + 5, kWaitMs);
    QVERIFY(!done);
    QCOMPARE(mutated.size(), 0);
    backend->release();
    QTRY_VERIFY_WITH_TIMEOUT(done, kWaitMs);
    QVERIFY(applied);
    // Written in one step: every edit of the list is in the file.
    QCOMPARE(mutated.size(), 1);
    // replace() changes big in place, which is fine as this is its last use.
    QCOMPARE(readAll(root + "/held/big.cpp"), big.replace("int old", "int neu").toUtf8());
    if (serverRequest) {
        QJsonObject reply;
        for (const QJsonObject &m : f.stubs.messages("clangd")) {
            if (m.value("id") == "srv1")
                reply = m.value("result").toObject();
        }
        // Here the default is false, so a reply that never came cannot pass as an applied edit.
        QCOMPARE(reply.value("applied").toBool(false), true);
    }
    // Released before the backend is swapped out, so that no call is left held in it.
    backend->release();
    f.workspace.restoreLocalFileBackend();
}

// Supplies the program's entry point. The .moc include after it is needed because a Q_OBJECT class
// is declared in a source file.
VORLEX_TEST_MAIN(TestLspManager)
#include "tst_lspmanager.moc"
