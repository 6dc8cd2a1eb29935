/*
 * Drives an LspManager end to end against clangd and pyright, on small projects written to
 * temporary folders. Both server tests open the folder as a workspace, start the servers
 * explicitly, hand over documents, wait for a ready client and only then send requests. Replies
 * come through callbacks while the Qt event loop runs, so a test keeps them in an Answer or in
 * local variables and spins the loop until they are set. PATH decides which servers are found and
 * belongs to the whole process, so it is saved first and put back last. Rename and formatting
 * stand at the end because they change the files.
 */
#include "core/lsp/lspmanager.h"
#include "core/workspace/workspaceservice.h"
#include "tests/support/testenv.h"
#include "tests/support/testfiles.h"

#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <memory>
#include <optional>

// The manager over the real servers: Debian's clangd on a three-file C++
// project with a compilation database, and the pinned pyright on a small
// package. A missing server fails.

namespace {

// 90 seconds for one wait. The two retry loops in clangd() also take it as their joint deadline.
constexpr int kServerWaitMs = 90000;

// Waits for one callback's value.
template <typename T>
class Answer {
public:
    // Clears the old value before the request goes out, so one Answer can serve several requests
    // in turn and done() cannot report the previous reply. The returned function holds a pointer
    // to this object, which has to stay alive and in place until the reply has come.
    std::function<void(const T &)> callback()
    {
        m_value.reset();
        return [this](const T &value) { m_value = value; };
    }
    [[nodiscard]] bool done() const { return m_value.has_value(); }
    // Dereferences the optional without a check, so call it only once done() is true.
    [[nodiscard]] const T &value() const { return *m_value; }

private:
    std::optional<T> m_value;
};

// A macro and not a function, because a failing QTRY check returns from the function it stands in.
// Inside a helper only the helper would end, and the test would go on to read an empty Answer.
#define AWAIT(answer) QTRY_VERIFY_WITH_TIMEOUT((answer).done(), kServerWaitMs)

// Bare file names as a set: several hits in one file count once, and order does not matter.
QSet<QString> files(const QList<LspLocation> &locations)
{
    QSet<QString> out;
    for (const LspLocation &l : locations)
        out.insert(QFileInfo(l.absolutePath).fileName());
    return out;
}

// "path relative to the root:line:column", sorted.
QStringList spots(const QList<LspLocation> &locations, const QString &root)
{
    QStringList out;
    for (const LspLocation &l : locations)
        out << QStringLiteral("%1:%2:%3").arg(QDir(root).relativeFilePath(l.absolutePath)).arg(l.line).arg(l.column);
    out.sort();
    return out;
}

QStringList names(const QList<LspDocumentSymbol> &symbols)
{
    QStringList out;
    for (const LspDocumentSymbol &s : symbols)
        out << s.name;
    return out;
}

// Characters a URI must encode in the folder's name: a '#' or '?' left as
// they are cuts the path, a '%' changes it.
const QString kFolder = QStringLiteral("/C# a b? p%41q ë");

// Requests address these texts by line and column counted from 1, so an edit here shifts the
// positions used in clangd(). In kMainCpp, 3:27 is the add in twice() and 6:18 the add in main().
const char kUtilH[] = "#pragma once\n"
                      "#include <string>\n"
                      "int add(int a, int b);\n"
                      "std::string label();\n";
const char kUtilCpp[] = "#include \"util.h\"\n"
                        "int add(int a, int b) { return a + b; }\n"
                        "std::string label() { return \"x\"; }\n";
const char kMainCpp[] = "#include \"util.h\"\n"
                        "#include <vector>\n"
                        "int twice(int v) { return add(v, v); }\n"
                        "int main() {\n"
                        "    std::vector<int> v;\n"
                        "    return twice(add(1, 2)) + int(v.size());\n"
                        "}\n";

} // namespace

class TestLspManagerServers : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void clangd();
    void pyright();

private:
    QByteArray m_path;
};

void TestLspManagerServers::initTestCase()
{
    QCoreApplication::setApplicationVersion(QStringLiteral("0.1-test"));
    // Has to be read before the qputenv() below overwrites it.
    m_path = qgetenv("PATH");
    // pyright's launcher needs node, which lives beside clangd.
    qputenv("PATH", QByteArray(LSP_NODE_BIN) + ":/usr/bin:/bin");
    QVERIFY2(!LspManager::findProgram("clangd").isEmpty(), "clangd is missing: run scripts/deps.sh");
    QVERIFY2(!LspManager::findProgram("pyright-langserver").isEmpty(), "pyright is missing: run scripts/deps.sh");
}

void TestLspManagerServers::cleanupTestCase()
{
    qputenv("PATH", m_path);
}

void TestLspManagerServers::clangd()
{
    QTemporaryDir dir;
    const QString root = dir.path() + kFolder;
    writeFile(root + "/include/util.h", kUtilH);
    writeFile(root + "/src/util.cpp", kUtilCpp);
    writeFile(root + "/src/main.cpp", kMainCpp);
    // The file names and -Iinclude are relative and are resolved against "directory", so the odd
    // folder name reaches clangd through this entry as well as through the URIs.
    QJsonArray database;
    for (const char *file : {"src/util.cpp", "src/main.cpp"}) {
        database.append(QJsonObject{{"directory", root},
                                    {"file", QString::fromLatin1(file)},
                                    {"command", QStringLiteral("c++ -std=c++17 -Iinclude -c %1").arg(file)}});
    }
    writeFile(root + "/compile_commands.json", QJsonDocument(database).toJson());

    // clangd alone, so that it answers the workspace symbols.
    qputenv("PATH", "/usr/bin:/bin");
    WorkspaceService workspace(nullptr);
    QVERIFY(workspace.open(root).ok);
    LspManager manager(&workspace);
    // With automatic restarts off, the one explicit restart runs while PATH is narrow. The status
    // is read after PATH is wide again and still has to name pyright as missing, so the order
    // narrow, restart, widen has to stay.
    manager.setRestartOnWorkspaceChange(false);
    manager.restartForWorkspace();
    qputenv("PATH", QByteArray(LSP_NODE_BIN) + ":/usr/bin:/bin");
    QCOMPARE(manager.statusText(), QStringLiteral("Starting clangd (missing: pyright)…"));
    const QString main = root + "/src/main.cpp";
    const QString util = root + "/src/util.cpp";
    // Handed over while the server is still starting; the wait for a ready client comes after.
    manager.documentOpened(main, kMainCpp);
    manager.documentOpened(util, kUtilCpp);
    // Open too: clangd's background index, which alone would know the
    // header's references, runs at idle priority and on a busy machine does
    // not run at all within the wait.
    manager.documentOpened(root + "/include/util.h", kUtilH);
    QTRY_VERIFY_WITH_TIMEOUT(manager.hasReadyClientForPath(main), kServerWaitMs);

    Answer<LspHoverInfo> hover;
    manager.requestHover(main, 3, 27, hover.callback());
    AWAIT(hover);
    QVERIFY2(hover.value().contents.contains("int add(int a, int b)"), qPrintable(hover.value().contents));

    // Into a system header.
    Answer<QList<LspLocation>> locations;
    // 5:11 lies inside the word vector. The exact header depends on the installed library, so just
    // the prefix is checked.
    manager.requestDefinition(main, 5, 11, locations.callback());
    AWAIT(locations);
    QVERIFY(!locations.value().isEmpty());
    QVERIFY2(locations.value().first().absolutePath.startsWith("/usr/"),
             qPrintable(locations.value().first().absolutePath));

    // Every file's references, each named by clangd in its own encoding; a
    // file's own come once clangd has built it.
    QDeadlineTimer deadline(kServerWaitMs);
    const QSet<QString> all{"util.h", "util.cpp", "main.cpp"};
    QSet<QString> referenced;
    // Asks again until the set is complete. AWAIT runs the event loop, so no sleep is needed. The
    // symbol loop further down shares this deadline and gets what is left of it.
    while (referenced != all && !deadline.hasExpired()) {
        manager.requestReferences(main, 3, 27, locations.callback());
        AWAIT(locations);
        referenced = files(locations.value());
    }
    QCOMPARE(referenced, all);
    // Still the reply of the last round: the declaration, the two calls and the definition of
    // add().
    QCOMPARE(spots(locations.value(), root), (QStringList{"include/util.h:3:5", "src/main.cpp:3:27",
                                                          "src/main.cpp:6:18", "src/util.cpp:2:5"}));

    manager.requestCallHierarchy(util, 2, 5, true, locations.callback());
    AWAIT(locations);
    QList<int> lines;
    for (const LspLocation &l : locations.value())
        lines << l.line;
    std::sort(lines.begin(), lines.end());
    QCOMPARE(lines, (QList<int>{3, 6}));
    // clangd 14 has no outgoing calls: the empty answer.
    manager.requestCallHierarchy(main, 3, 5, false, locations.callback());
    AWAIT(locations);
    QVERIFY(locations.value().isEmpty());

    Answer<QList<LspDocumentSymbol>> symbols;
    manager.requestDocumentSymbols(main, symbols.callback());
    AWAIT(symbols);
    QCOMPARE(names(symbols.value()), (QStringList{"twice", "main"}));

    Answer<QList<LspWorkspaceSymbol>> found;
    QString where;
    while (where.isEmpty() && !deadline.hasExpired()) {
        manager.requestWorkspaceSymbols("label", found.callback());
        AWAIT(found);
        // A symbol query may match similar names too, so only an exact one counts. Both the
        // declaration and the definition are accepted as its place.
        for (const LspWorkspaceSymbol &s : found.value()) {
            if (s.name == "label")
                where = s.relativePath;
        }
    }
    QVERIFY2(where == "src/util.cpp" || where == "include/util.h", qPrintable(where));

    // Calls from pool threads answer once each, on the manager's thread.
    QAtomicInt answered;
    QAtomicInt wrongThread;
    QThread *own = manager.thread();
    QThreadPool pool;
    // The lambdas capture locals by reference, so this scope must last until the eight replies are
    // in. waitForDone() covers just the sending; the replies are awaited by the QTRY line, which
    // runs the event loop.
    for (int i = 0; i < 8; ++i) {
        (void)QtConcurrent::run(&pool, [&] {
            manager.requestHover(main, 3, 27, [&](const LspHoverInfo &h) {
                if (QThread::currentThread() != own || !h.valid)
                    wrongThread.ref();
                answered.ref();
            });
        });
    }
    pool.waitForDone();
    QTRY_COMPARE_WITH_TIMEOUT(answered.loadRelaxed(), 8, kServerWaitMs);
    QCOMPARE(wrongThread.loadRelaxed(), 0);

    // A rename through the header into the other file.
    int changed = 0;
    bool renamed = false;
    // 3:14 is inside label in its definition. A failing QVERIFY2 in the lambda leaves only the
    // lambda, so renamed stays false and the wait below fails as well.
    manager.requestRename(util, 3, 14, "title", [&](bool ok, const QString &error, int n) {
        QVERIFY2(ok, qPrintable(error));
        changed = n;
        renamed = true;
    });
    QTRY_VERIFY_WITH_TIMEOUT(renamed, kServerWaitMs);
    QCOMPARE(changed, 2);
    QVERIFY(readAll(root + "/include/util.h").contains("std::string title();"));
    QVERIFY(readAll(util).contains("std::string title() {"));

    // Formatting formats the editor's unsaved text.
    manager.documentChanged(util, "int add(int a,int b){return a+b;}\n");
    bool formatted = false;
    manager.requestFormatDocument(util, [&](bool ok, const QString &error) {
        QVERIFY2(ok, qPrintable(error));
        formatted = true;
    });
    QTRY_VERIFY_WITH_TIMEOUT(formatted, kServerWaitMs);
    QCOMPARE(readAll(util), QByteArray("int add(int a, int b) { return a + b; }\n"));
}

void TestLspManagerServers::pyright()
{
    QTemporaryDir dir;
    const QString root = dir.path() + kFolder;
    writeFile(root + "/pkg/__init__.py", "");
    writeFile(root + "/pkg/shapes.py", "def area(w: int, h: int) -> int:\n    return w * h\n");
    writeFile(root + "/pkg/use.py", "from pkg.shapes import area\n\n\ndef total() -> int:\n    return area(1, 2) + area(3, 4)\n");

    WorkspaceService workspace(nullptr);
    QVERIFY(workspace.open(root).ok);
    LspManager manager(&workspace);
    manager.setRestartOnWorkspaceChange(false);
    manager.restartForWorkspace();
    const QString use = root + "/pkg/use.py";
    manager.documentOpened(use, QString::fromUtf8(readAll(use)));
    QTRY_VERIFY_WITH_TIMEOUT(manager.hasReadyClientForPath(use), kServerWaitMs);

    Answer<LspHoverInfo> hover;
    manager.requestHover(use, 5, 12, hover.callback());
    AWAIT(hover);
    QVERIFY2(hover.value().contents.contains("area"), qPrintable(hover.value().contents));

    Answer<QList<LspLocation>> locations;
    manager.requestDefinition(use, 5, 12, locations.callback());
    AWAIT(locations);
    QCOMPARE(files(locations.value()), QSet<QString>{"shapes.py"});
    QCOMPARE(locations.value().first().line, 1);

    manager.requestReferences(use, 5, 12, locations.callback());
    AWAIT(locations);
    // Each once, under its full path.
    QCOMPARE(spots(locations.value(), root),
             (QStringList{"pkg/shapes.py:1:5", "pkg/use.py:1:24", "pkg/use.py:5:12", "pkg/use.py:5:25"}));

    manager.requestCallHierarchy(use, 4, 5, false, locations.callback());
    AWAIT(locations);
    QCOMPARE(locations.value().size(), 1);
    QCOMPARE(locations.value().first().line, 5);

    int changed = 0;
    bool renamed = false;
    // The name stands four times, once in shapes.py and three times in use.py, yet the count is 2:
    // it is the number of changed files, not of edits.
    manager.requestRename(use, 5, 12, "surface", [&](bool ok, const QString &error, int n) {
        QVERIFY2(ok, qPrintable(error));
        changed = n;
        renamed = true;
    });
    QTRY_VERIFY_WITH_TIMEOUT(renamed, kServerWaitMs);
    QCOMPARE(changed, 2);
    QVERIFY(readAll(root + "/pkg/shapes.py").startsWith("def surface("));
    QCOMPARE(readAll(use), QByteArray("from pkg.shapes import surface\n\n\ndef total() -> int:\n"
                                      "    return surface(1, 2) + surface(3, 4)\n"));
}

// The Q_OBJECT class is declared in a .cpp, so its generated meta-object code has to be included
// after it.
VORLEX_TEST_MAIN(TestLspManagerServers)
#include "tst_lspmanagerservers.moc"
