/*
 * Drives clangd and pyright through LspClient on small sources written to a temporary folder. Each
 * test starts its server, waits until the client is ready, opens one document and waits for its
 * diagnostics before it sends requests one after another. An answer goes from the client's
 * callback into a Waiter, AWAIT runs the event loop until it is there, and LspManager's parsers or
 * the raw JSON give the values to compare. Requests count lines and characters from 0, while the
 * parsed results count from 1.
 */
#include "core/lsp/lspclient.h"
#include "core/lsp/lspmanager.h"
#include "core/workspace/workspaceservice.h"
#include "tests/support/testenv.h"
#include "tests/support/testfiles.h"

#include <QJsonDocument>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <optional>

// The real language servers the workbench starts: Debian's clangd and the
// pyright pinned in tests/lsp/package.json (scripts/deps.sh installs both).
// A missing server fails.

namespace {

// An upper bound, not a delay: the QTRY macros go on as soon as their condition holds.
constexpr int kServerWaitMs = 90000;

struct Answer {
    QJsonValue result;
    QJsonObject error;
};

// Starts a request and waits for its one completion.
class Waiter {
public:
    // Forgets the previous answer first; otherwise done() would still be true from the last
    // request and AWAIT would pass at once with old data. The callback holds this Waiter's address
    // and cannot tell requests apart, so run one request at a time and keep the Waiter in place
    // until the answer comes.
    LspResponseCallback callback()
    {
        m_answer.reset();
        return [this](const QJsonValue &result, const QJsonObject &error) { m_answer = Answer{result, error}; };
    }
    [[nodiscard]] bool done() const { return m_answer.has_value(); }
    // Call it once done() is true; before that the optional is empty and must not be dereferenced.
    [[nodiscard]] const Answer &answer() const { return *m_answer; }

private:
    std::optional<Answer> m_answer;
};

// A macro because the Qt checks inside return from the calling function on failure; in a helper
// function they would leave just the helper, and the test would run on without an answer. An error
// in the answer fails the test with its JSON as the message, so a request that is expected to fail
// must wait on done() itself.
#define AWAIT(waiter)                                                                                                 \
    do {                                                                                                               \
        QTRY_VERIFY_WITH_TIMEOUT((waiter).done(), kServerWaitMs);                                                      \
        QVERIFY2((waiter).answer().error.isEmpty(),                                                                    \
                 QJsonDocument((waiter).answer().error).toJson(QJsonDocument::Compact).constData());                    \
    } while (false)

// By local path: a server writes the URI in its own encoding.
struct Diagnostics {
    // Each publication replaces the list kept for its file, so an empty list clears what was
    // reported before.
    QHash<QString, QList<LspDiagnostic>> byPath;
    void connectTo(LspClient *client)
    {
        // The client is also the context object, so the connection ends with it. The lambda writes
        // through this object's address: a copy made later would not be filled.
        QObject::connect(client, &LspClient::diagnosticsPublished, client,
                         [this](const QString &uri, const QList<LspDiagnostic> &list) {
                             byPath.insert(LspClient::pathFromUri(uri), list);
                         });
    }
};

// Takes one level in the order given; nested symbols, such as the members of Point, need a second
// call on the children.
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

// The requests address this text by position, so an edit here shifts the expected numbers. The
// undeclared missing_name is the deliberate error: it starts after 11 characters of the seventh
// line, hence columns 12 to 24 with the end exclusive.
const char kCpp[] = "struct Point { int x; int y; };\n"
                    "int add(int a, int b) { return a + b; }\n"
                    "int twice(int v) { return add(v, v); }\n"
                    "int main() {\n"
                    "    Point p{1, 2};\n"
                    "    int r = twice(p.x);\n"
                    "    return missing_name + add(r, p.y);\n"
                    "}\n";

// Positions count here too. The ninth line assigns a string to an int, which is the diagnostic the
// test waits for, and caller() calls helper() twice to show how calls are grouped.
const char kPy[] = "def helper(n: int) -> int:\n"
                   "    return n * 2\n"
                   "\n"
                   "\n"
                   "def caller() -> int:\n"
                   "    return helper(1) + helper(2)\n"
                   "\n"
                   "\n"
                   "value: int = \"not an int\"\n";

} // namespace

// The tests share no client, server or folder, so either can run alone.
class TestLspServers : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void clangd();
    void pyright();
};

void TestLspServers::initTestCase()
{
    // Runs once before the tests, so the version is set before a client exists.
    QCoreApplication::setApplicationVersion(QStringLiteral("0.1-test"));
}

void TestLspServers::clangd()
{
    const QString program = QStandardPaths::findExecutable(QStringLiteral("clangd"));
    QVERIFY2(!program.isEmpty(), "clangd is missing: run scripts/deps.sh");
    QTemporaryDir dir;
    // The name has to survive the way to a URI and back: "p%41q" must travel as "p%2541q", since a
    // bare %41 would decode to "A" and give "pAq".
    const QString root = dir.path() + kFolder;
    // clangd takes its compiler flags from this file when there is no compilation database.
    writeFile(root + "/compile_flags.txt", "-std=c++17\n");
    writeFile(root + "/main.cpp", kCpp);
    const QString uri = LspManager::fileUri(root + "/main.cpp");

    LspClient client(QStringLiteral("clangd"));
    // Connected before start(), so a failure during the start is counted as well.
    QSignalSpy failed(&client, &LspClient::failed);
    Diagnostics diagnostics;
    diagnostics.connectTo(&client);
    QVERIFY(client.start(program, {}, root, LspManager::fileUri(root)));
    QTRY_VERIFY_WITH_TIMEOUT(client.isReady(), kServerWaitMs);
    client.didOpen(uri, QStringLiteral("cpp"), QString::fromUtf8(kCpp), 1);

    // Waits for a list with content, because a server may also publish an empty one. Severity 1
    // below is an error in the protocol.
    QTRY_VERIFY_WITH_TIMEOUT(!diagnostics.byPath.value(root + "/main.cpp").isEmpty(), kServerWaitMs);
    const LspDiagnostic error = diagnostics.byPath.value(root + "/main.cpp").first();
    QVERIFY2(error.message.contains(QLatin1String("missing_name")), qPrintable(error.message));
    QCOMPARE(error.severity, 1);
    QCOMPARE(error.line, 7);
    QCOMPARE(error.column, 12);
    QCOMPARE(error.endColumn, 24);

    Waiter w;
    client.hover(uri, 2, 26, w.callback());
    AWAIT(w);
    const LspHoverInfo hover = LspManager::parseHoverResult(w.answer().result);
    QVERIFY(hover.valid);
    QVERIFY2(hover.contents.contains(QLatin1String("int add(int a, int b)")), qPrintable(hover.contents));

    client.definition(uri, 2, 26, w.callback());
    AWAIT(w);
    QList<LspLocation> locations = LspManager::parseLocationsResult(w.answer().result);
    QCOMPARE(locations.size(), 1);
    QCOMPARE(locations.first().absolutePath, root + "/main.cpp");
    QCOMPARE(locations.first().line, 2);
    QCOMPARE(locations.first().column, 5);

    client.references(uri, 1, 4, w.callback());
    AWAIT(w);
    locations = LspManager::parseLocationsResult(w.answer().result);
    QList<int> lines;
    for (const LspLocation &l : std::as_const(locations))
        lines << l.line;
    std::sort(lines.begin(), lines.end());
    QCOMPARE(lines, (QList<int>{2, 3, 7}));

    client.documentSymbol(uri, w.callback());
    AWAIT(w);
    const QList<LspDocumentSymbol> symbols = LspManager::parseDocumentSymbolsResult(w.answer().result);
    QCOMPARE(names(symbols), (QStringList{"Point", "add", "twice", "main"}));
    QCOMPARE(names(symbols.first().children), (QStringList{"x", "y"}));
    QCOMPARE(symbols.at(1).line, 2);
    // Column 5 is where the name starts; the whole declaration would start at column 1.
    QCOMPARE(symbols.at(1).column, 5);

    // Character 20 is just behind the dot of "p.x", so the members of Point are on offer. Labels
    // are trimmed because a server may pad them.
    client.completion(uri, 5, 20, w.callback());
    AWAIT(w);
    QStringList labels;
    for (const LspCompletionItem &item : LspManager::parseCompletionResult(w.answer().result))
        labels << item.label.trimmed();
    QVERIFY2(labels.contains(QLatin1String("x")) && labels.contains(QLatin1String("y")), qPrintable(labels.join(',')));

    // Character 33 is behind the comma in "add(r, p.y)", which makes the second parameter the
    // active one.
    client.signatureHelp(uri, 6, 33, w.callback());
    AWAIT(w);
    const LspSignatureHelp signature = LspManager::parseSignatureHelpResult(w.answer().result);
    QVERIFY(signature.valid);
    QVERIFY2(signature.label.startsWith(QLatin1String("add(int a, int b)")), qPrintable(signature.label));
    QCOMPARE(signature.activeParameterLabel, QStringLiteral("int b"));

    client.prepareCallHierarchy(uri, 1, 4, w.callback());
    AWAIT(w);
    // The item goes back to the server unparsed, as the protocol asks for the same item in the
    // follow-up request.
    const QJsonObject item = w.answer().result.toArray().first().toObject();
    QCOMPARE(item.value("name").toString(), QStringLiteral("add"));
    client.incomingCalls(item, w.callback());
    AWAIT(w);
    QStringList callers;
    for (const QJsonValue &call : w.answer().result.toArray())
        callers << call.toObject().value("from").toObject().value("name").toString();
    std::sort(callers.begin(), callers.end());
    QCOMPARE(callers, (QStringList{"main", "twice"}));

    // clangd 14 has no outgoing calls: a real server error reaches the callback.
    client.outgoingCalls(item, w.callback());
    // AWAIT would fail on the error expected here. JSON-RPC uses -32601 for a method that is not
    // found.
    QTRY_VERIFY_WITH_TIMEOUT(w.done(), kServerWaitMs);
    QCOMPARE(w.answer().error.value("code").toInt(), -32601);
    QVERIFY(!w.answer().error.value("message").toString().isEmpty());

    client.stop();
    // An orderly stop must not be reported as a failure, so the count is taken after it.
    QCOMPARE(failed.size(), 0);
    // Its preambles, kept in the temporary folder, went with it.
    QCOMPARE(QDir::temp().entryList({QStringLiteral("preamble-*")}, QDir::Files), QStringList());
}

void TestLspServers::pyright()
{
    const QString program = QStringLiteral(LSP_NODE_BIN "/pyright-langserver");
    QVERIFY2(QFileInfo(program).isExecutable(), "pyright is missing: run scripts/deps.sh");
    QTemporaryDir dir;
    const QString root = dir.path() + kFolder;
    writeFile(root + "/a.py", kPy);
    // Never opened: found only through the workspace folder.
    writeFile(root + "/pkg/b.py", "def never_opened_symbol():\n    return 1\n");
    const QString uri = LspManager::fileUri(root + "/a.py");

    LspClient client(QStringLiteral("pyright"));
    QSignalSpy failed(&client, &LspClient::failed);
    Diagnostics diagnostics;
    diagnostics.connectTo(&client);
    // The server has to be told which transport to use; with --stdio it talks over its standard
    // input and output.
    QVERIFY(client.start(program, {QStringLiteral("--stdio")}, root, LspManager::fileUri(root)));
    QTRY_VERIFY_WITH_TIMEOUT(client.isReady(), kServerWaitMs);
    client.didOpen(uri, QStringLiteral("python"), QString::fromUtf8(kPy), 1);

    QTRY_VERIFY_WITH_TIMEOUT(!diagnostics.byPath.value(root + "/a.py").isEmpty(), kServerWaitMs);
    const LspDiagnostic error = diagnostics.byPath.value(root + "/a.py").first();
    QCOMPARE(error.severity, 1);
    QCOMPARE(error.line, 9);
    QCOMPARE(error.source, QStringLiteral("Pyright"));

    Waiter w;
    client.prepareCallHierarchy(uri, 4, 4, w.callback());
    AWAIT(w);
    const QJsonObject item = w.answer().result.toArray().first().toObject();
    QCOMPARE(item.value("name").toString(), QStringLiteral("caller"));
    client.outgoingCalls(item, w.callback());
    AWAIT(w);
    const QJsonArray calls = w.answer().result.toArray();
    // One entry for each function called, not for each call: helper(1) and helper(2) share an
    // entry with two ranges.
    QCOMPARE(calls.size(), 1);
    QCOMPARE(calls.first().toObject().value("to").toObject().value("name").toString(), QStringLiteral("helper"));
    QCOMPARE(calls.first().toObject().value("fromRanges").toArray().size(), 2);

    // The symbol parser is called on a manager with this folder open, and its results are checked
    // for a path relative to that folder.
    WorkspaceService workspace(nullptr);
    QVERIFY(workspace.open(root).ok);
    LspManager manager(&workspace);
    QList<LspWorkspaceSymbol> found;
    // The deadline is looked at between requests, and AWAIT has its own limit, so a request sent
    // just before 90 seconds may still wait its full time.
    QDeadlineTimer deadline(kServerWaitMs);
    // pyright may still be listing the folder: ask until it answers with the symbol.
    while (found.isEmpty() && !deadline.hasExpired()) {
        client.workspaceSymbol(QStringLiteral("never_opened"), w.callback());
        AWAIT(w);
        found = manager.parseWorkspaceSymbolsResult(w.answer().result);
    }
    QCOMPARE(found.size(), 1);
    QCOMPARE(found.first().name, QStringLiteral("never_opened_symbol"));
    QCOMPARE(found.first().absolutePath, root + "/pkg/b.py");
    QCOMPARE(found.first().relativePath, QStringLiteral("pkg/b.py"));
    QCOMPARE(found.first().line, 1);
    QCOMPARE(found.first().column, 5);

    client.stop();
    QCOMPARE(failed.size(), 0);
    // Nor does pyright leave its folders there.
    QCOMPARE(QDir::temp().entryList({QStringLiteral("pyright-*")}, QDir::AllEntries), QStringList());
}

VORLEX_TEST_MAIN(TestLspServers)
#include "tst_lspservers.moc"
