/*
 * Drives an LspClient against small Python servers and checks the bytes it writes, the signals it
 * emits and how its requests end. Run starts a stub, collects the client's signals in lists and
 * reads back the log of received bytes, which bodies() splits into frames; Answers records each
 * completion of a request. Stubs take their settings from environment variables, so these have to
 * be set before the start. Many tests wait for an "end" message or for the answer to a last
 * request, because messages are handled in order and the marker shows that everything before it is
 * done.
 */
#include "core/lsp/lspclient.h"
#include "tests/support/testenv.h"
#include "tests/support/testfiles.h"

#include <QJsonDocument>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <memory>

namespace {

// Prefers /usr/bin, then searches PATH. The result is empty when neither has the interpreter,
// which initTestCase() turns into a failure.
QString python()
{
    QString found = QStandardPaths::findExecutable(QStringLiteral("python3"), {QStringLiteral("/usr/bin")});
    return found.isEmpty() ? QStandardPaths::findExecutable(QStringLiteral("python3")) : found;
}

// LSP_STUB_DIR has to be a string literal, as it is joined to "/" at compile time.
QString stub(const QString &name)
{
    return QStringLiteral(LSP_STUB_DIR "/") + name + QStringLiteral(".py");
}

// The length counts bytes, not characters, so the body must already be UTF-8. For the body {} the
// frame is "Content-Length: 2", a blank line and {}.
QByteArray framed(const QByteArray &body)
{
    return "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

// Bodies of the frames the client wrote, which must all carry the one header
// it sends.
QList<QByteArray> bodies(const QByteArray &log)
{
    // Steps from frame to frame by the announced lengths. For a log holding just the frame of {},
    // the separator is at 17, the digit at 16 reads as length 2, the body starts at 21 and the
    // next position is 23, the end of the log.
    QList<QByteArray> out;
    qsizetype pos = 0;
    while (pos < log.size()) {
        const qsizetype sep = log.indexOf("\r\n\r\n", pos);
        // Bytes that don't start a frame end the walk and come back as one marked entry, so a
        // comparison shows them instead of losing them.
        if (sep < 0 || !log.mid(pos, sep - pos).startsWith("Content-Length: "))
            return out << ("unframed: " + log.mid(pos));
        // A second header line would land in this text, make toInt() fail and give 0; the body
        // would then be read as the start of the next frame and show up as unframed.
        const int length = log.mid(pos + 16, sep - pos - 16).toInt();
        out << log.mid(sep + 4, length);
        pos = sep + 4 + length;
    }
    return out;
}

// Text that doesn't parse, or is no object, gives an empty object and no error, so a caller that
// needs to tell these apart has to check for it.
QJsonObject json(const QByteArray &text)
{
    return QJsonDocument::fromJson(text).object();
}

// One stub server behind a client, with everything the client reported.
struct Run {
    // Comes before log, whose initializer uses it, and is destroyed after the client, so the
    // folder exists as long as the server may write to it.
    QTemporaryDir dir;
    QString log = dir.filePath(QStringLiteral("written.bin"));
    QStringList infos;
    QStringList stderrs;
    QStringList failures;
    // One entry per signal, in order: {true, false} means one finished handshake followed by one
    // end.
    QList<bool> readyChanges;
    QList<QPair<QJsonObject, QJsonValue>> editRequests;
    // Last, so that it goes first: stopping reports into the lists above.
    LspClient client{QStringLiteral("stub")};

    Run()
    {
        // Text of level "stderr" is kept apart, so that infos holds just the other messages and
        // can be compared as a whole.
        QObject::connect(&client, &LspClient::serverMessage, &client, [this](const QString &level, const QString &text) {
            (level == QLatin1String("stderr") ? stderrs : infos) << text;
        });
        QObject::connect(&client, &LspClient::failed, &client, [this](const QString &reason) { failures << reason; });
        QObject::connect(&client, &LspClient::readyChanged, &client, [this](bool ready) { readyChanges << ready; });
        QObject::connect(&client, &LspClient::applyEditRequested, &client,
                         [this](const QJsonObject &params, const QJsonValue &id) { editRequests.append({params, id}); });
    }

    bool start(const QString &script)
    {
        // Removes the log of an earlier start, so that after a restart writtenBodies() holds the
        // frames of the new server alone.
        QFile::remove(log);
        qputenv("LSP_STUB_LOG", QFile::encodeName(log));
        return client.start(python(), {stub(script)}, dir.path(), QStringLiteral("file://") + dir.path());
    }

    // Starts the stub and waits for the handshake to end.
    [[nodiscard]] bool startReady(const QString &script)
    {
        // A true result of start() is not enough, since a missing program gives true as well (see
        // startFailures()). The wait runs the event loop, without which the handshake could not go
        // on, and gives up after 20 seconds.
        return start(script) && QTest::qWaitFor([this] { return client.isReady(); }, 20000);
    }

    [[nodiscard]] QByteArray written() const { return readAll(log); }
    [[nodiscard]] QList<QByteArray> writtenBodies() const { return bodies(written()); }
};

// Collects the completions of one request.
struct Answers {
    // Holds result and error of each call, so the size also shows a request completed twice.
    QList<QPair<QJsonValue, QJsonObject>> calls;
    LspResponseCallback callback()
    {
        // Captures this object's address, so the Answers must stay in place until the request has
        // ended.
        return [this](const QJsonValue &result, const QJsonObject &error) { calls.append({result, error}); };
    }
};

// Holds a raw space, which exactBytesAndIdsAcrossRestarts() expects on the wire just as it is, not
// as %20.
const QString kUri = QStringLiteral("file:///w/a b.cpp");

} // namespace

// Qt Test runs the private slots as tests in the order declared, with initTestCase() before them,
// and a slot ending in _data supplies the rows for the test it is named after. Clients and servers
// are local to a test; the environment variables are shared by all of them.
class TestLspClient : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void frames_data();
    void frames();
    void oversizedMessage_data();
    void oversizedMessage();
    void exactBytesAndIdsAcrossRestarts();
    void initializeParams();
    void initializeOutcomes_data();
    void initializeOutcomes();
    void serverRequests();
    void serverRequestAnswers_data();
    void serverRequestAnswers();
    void stringIdTimesOut();
    void answerAfterTimeOutIgnored();
    void silentServerIsFailedAfterTwoTimeOuts();
    void exitWithRequestsPending_data();
    void exitWithRequestsPending();
    void stopWithRequestsPending();
    void stopSendsExitBeforeKill();
    void restartFailsPendingOfOldServer();
    void notReady();
    void startFailures_data();
    void startFailures();
    void stopWithoutStart();
    void requestTimeoutFloor();
    void stalledServer_data();
    void stalledServer();
    void requestAfterStopFailsAtOnce_data();
    void requestAfterStopFailsAtOnce();
    void diagnostics();
    void pathFromUri_data();
    void pathFromUri();
};

void TestLspClient::initTestCase()
{
    // A failure here keeps Qt Test from running the other tests, which would otherwise each fail
    // on a server that can't start.
    QVERIFY2(!python().isEmpty(), "python3 is needed for the stub servers");
    // Keeps Python from leaving __pycache__ folders beside the stubs.
    qputenv("PYTHONDONTWRITEBYTECODE", "1");
}

void TestLspClient::frames_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QStringList>("infos");
    // What rows with an odd or malformed header expect: exactly these two messages, so the reader
    // must find its place again and neither lose nor double one.
    const QStringList aEnd{QStringLiteral("a"), QStringLiteral("end")};
    // A read may end inside a character: the last one here takes four bytes in UTF-8. The body
    // therefore has to be gathered whole before it is decoded.
    QTest::newRow("byte by byte, through multi-byte characters")
        << "split_bytes" << QStringList{QStringLiteral("héllo → wörld 𝄞"), QStringLiteral("end")};
    QTest::newRow("several messages in one write, in order")
        << "several_in_one_write" << QStringList{"a", "b", "c", "end"};
    QTest::newRow("lower-case header") << "lowercase_header" << aEnd;
    QTest::newRow("no space after the colon") << "spaceless_header" << aEnd;
    QTest::newRow("two length lines, the last counts") << "two_lengths" << aEnd;
    QTest::newRow("header block without a length dropped") << "no_length" << aEnd;
    QTest::newRow("non-numeric length reads as empty body") << "non_numeric_length" << aEnd;
    QTest::newRow("array body dropped") << "array_body" << QStringList{QStringLiteral("end")};
    QTest::newRow("junk line before the length") << "junk_before_header" << aEnd;
}

void TestLspClient::frames()
{
    QFETCH(QString, script);
    QFETCH(QStringList, infos);
    Run run;
    QVERIFY(run.start(script));
    // Waits for the last message and not for a number of them, so that an extra one arriving
    // earlier shows in the comparison below.
    QTRY_VERIFY_WITH_TIMEOUT(run.infos.contains(QStringLiteral("end")), 20000);
    QCOMPARE(run.infos, infos);
    QVERIFY(run.client.isReady());
    QCOMPARE(run.failures, QStringList());
}

void TestLspClient::oversizedMessage_data()
{
    QTest::addColumn<QString>("script");
    QTest::newRow("1 GiB length announced") << "huge_length";
    QTest::newRow("header block past the limit without an end") << "endless_header";
}

// Both rows must end in the same single report, whether the size is announced in a header or the
// header itself never ends. The client gives up the server rather than go on buffering.
void TestLspClient::oversizedMessage()
{
    QFETCH(QString, script);
    Run run;
    QVERIFY(run.startReady(script));
    QTRY_COMPARE_WITH_TIMEOUT(run.failures, QStringList{QStringLiteral("stub sent a message over 64 MiB.")}, 20000);
    QVERIFY(!run.client.isReady());
    QVERIFY(!run.client.isRunning());
    QCOMPARE(run.readyChanges, (QList<bool>{true, false}));
    // The callback runs inside hover(), hence no wait. The error has no code here, unlike that of
    // a bare sendRequest() without a server, which carries -32000 (see
    // requestAfterStopFailsAtOnce()).
    Answers answers;
    run.client.hover(kUri, 0, 0, answers.callback());
    QCOMPARE(answers.calls.size(), 1);
    QCOMPARE(answers.calls.first().second, json(R"({"message":"not ready"})"));
}

void TestLspClient::exactBytesAndIdsAcrossRestarts()
{
    Run run;
    // Sent before the handshake ends: dropped.
    QVERIFY(run.start(QStringLiteral("recorder")));
    run.client.didOpen(kUri, QStringLiteral("cpp"), QStringLiteral("early"), 1);
    QTRY_VERIFY_WITH_TIMEOUT(run.client.isReady(), 20000);
    QCOMPARE(run.readyChanges, QList<bool>{true});

    const QJsonObject item{{QStringLiteral("name"), QStringLiteral("f")}};
    // A notification with empty parameters leaves "params" out, while "exit" and "initialized" go
    // out with "params":{}. Requests write the empty object too, as custom/noParams shows.
    run.client.sendNotification(QStringLiteral("custom/empty"), {});
    run.client.sendNotification(QStringLiteral("exit"), {});
    run.client.sendNotification(QStringLiteral("custom/full"), {{QStringLiteral("k"), 1}});
    run.client.sendRequest(QStringLiteral("custom/noParams"), {}, {});
    run.client.didOpen(kUri, QStringLiteral("cpp"), QStringLiteral("int x;\n"), 1);
    // Both changes are expected on the wire although their texts are equal; nothing but the
    // version tells them apart.
    run.client.didChange(kUri, QStringLiteral("int x;\n"), 2);
    run.client.didChange(kUri, QStringLiteral("int x;\n"), 3);
    run.client.didClose(kUri);
    run.client.completion(kUri, 2, 5, {});
    // Positions are passed on unchecked: line -1 and character 99999 must reach the server as
    // given.
    run.client.hover(kUri, -1, 99999, {});
    run.client.definition(kUri, 0, 0, {});
    run.client.references(kUri, 1, 2, {});
    // The spaces around the new name must survive, so the client may not trim it.
    run.client.rename(kUri, 1, 2, QStringLiteral(" new "), {});
    run.client.codeAction(kUri, 3, 4, 3, 4, {}, {});
    run.client.codeAction(kUri, 0, 1, 2, 3, QJsonArray{QJsonObject{{QStringLiteral("message"), QStringLiteral("m")}}},
                          {});
    run.client.formatting(kUri, {});
    run.client.signatureHelp(kUri, 1, 1, {});
    // Empty arguments leave the "arguments" member out of the request; the call after it shows the
    // member present.
    run.client.executeCommand(QStringLiteral("cmd"), {}, {});
    run.client.executeCommand(QStringLiteral("cmd"), QJsonArray{1, QStringLiteral("a")}, {});
    run.client.prepareCallHierarchy(kUri, 1, 1, {});
    run.client.incomingCalls(item, {});
    run.client.outgoingCalls(item, {});
    run.client.documentSymbol(kUri, {});
    run.client.workspaceSymbol(QString(), {});
    // A reply carries the server's id and uses up none of the client's: the requests around it
    // have 18 and 19.
    run.client.reply(QStringLiteral("abc"), 5);
    Answers last;
    // The server handles its input in order, so the answer to this request means that the frames
    // before it are in the log.
    run.client.sendRequest(QStringLiteral("custom/last"), {{QStringLiteral("k"), true}}, last.callback());
    QTRY_COMPARE_WITH_TIMEOUT(last.calls.size(), 1, 20000);
    QCOMPARE(last.calls.first().second, QJsonObject());
    QCOMPARE(last.calls.first().first.toObject().value("echo").toObject(), QJsonObject({{"k", true}}));

    const char *const uri = R"("uri":"file:///w/a b.cpp")";
    const QByteArray pos = QByteArray(R"("textDocument":{)") + uri + "}";
    // QJsonObject keeps its keys sorted, so each body has one fixed spelling: "id" before
    // "jsonrpc" before "method", and "contentChanges" before "textDocument". Ids start at 2
    // because initialize took 1, and notifications take none. A new call above needs its body at
    // the same place here, and later ids move up by one if it is a request.
    const QList<QByteArray> expected{
        R"({"jsonrpc":"2.0","method":"initialized","params":{}})",
        R"({"jsonrpc":"2.0","method":"custom/empty"})",
        R"({"jsonrpc":"2.0","method":"exit","params":{}})",
        R"({"jsonrpc":"2.0","method":"custom/full","params":{"k":1}})",
        R"({"id":2,"jsonrpc":"2.0","method":"custom/noParams","params":{}})",
        QByteArray(R"({"jsonrpc":"2.0","method":"textDocument/didOpen","params":{"textDocument":{"languageId":"cpp","text":"int x;\n",)")
            + uri + R"(,"version":1}}})",
        QByteArray(R"({"jsonrpc":"2.0","method":"textDocument/didChange","params":{"contentChanges":[{"text":"int x;\n"}],"textDocument":{)")
            + uri + R"(,"version":2}}})",
        QByteArray(R"({"jsonrpc":"2.0","method":"textDocument/didChange","params":{"contentChanges":[{"text":"int x;\n"}],"textDocument":{)")
            + uri + R"(,"version":3}}})",
        R"({"jsonrpc":"2.0","method":"textDocument/didClose","params":{)" + pos + "}}",
        R"({"id":3,"jsonrpc":"2.0","method":"textDocument/completion","params":{"context":{"triggerKind":1},"position":{"character":5,"line":2},)"
            + pos + "}}",
        R"({"id":4,"jsonrpc":"2.0","method":"textDocument/hover","params":{"position":{"character":99999,"line":-1},)"
            + pos + "}}",
        R"({"id":5,"jsonrpc":"2.0","method":"textDocument/definition","params":{"position":{"character":0,"line":0},)"
            + pos + "}}",
        R"({"id":6,"jsonrpc":"2.0","method":"textDocument/references","params":{"context":{"includeDeclaration":true},"position":{"character":2,"line":1},)"
            + pos + "}}",
        R"({"id":7,"jsonrpc":"2.0","method":"textDocument/rename","params":{"newName":" new ","position":{"character":2,"line":1},)"
            + pos + "}}",
        R"({"id":8,"jsonrpc":"2.0","method":"textDocument/codeAction","params":{"context":{"diagnostics":[],"only":["quickfix","refactor","source"]},"range":{"end":{"character":4,"line":3},"start":{"character":4,"line":3}},)"
            + pos + "}}",
        R"({"id":9,"jsonrpc":"2.0","method":"textDocument/codeAction","params":{"context":{"diagnostics":[{"message":"m"}],"only":["quickfix","refactor","source"]},"range":{"end":{"character":3,"line":2},"start":{"character":1,"line":0}},)"
            + pos + "}}",
        R"({"id":10,"jsonrpc":"2.0","method":"textDocument/formatting","params":{"options":{"insertSpaces":true,"tabSize":4},)"
            + pos + "}}",
        R"({"id":11,"jsonrpc":"2.0","method":"textDocument/signatureHelp","params":{"position":{"character":1,"line":1},)"
            + pos + "}}",
        R"({"id":12,"jsonrpc":"2.0","method":"workspace/executeCommand","params":{"command":"cmd"}})",
        R"({"id":13,"jsonrpc":"2.0","method":"workspace/executeCommand","params":{"arguments":[1,"a"],"command":"cmd"}})",
        R"({"id":14,"jsonrpc":"2.0","method":"textDocument/prepareCallHierarchy","params":{"position":{"character":1,"line":1},)"
            + pos + "}}",
        R"({"id":15,"jsonrpc":"2.0","method":"callHierarchy/incomingCalls","params":{"item":{"name":"f"}}})",
        R"({"id":16,"jsonrpc":"2.0","method":"callHierarchy/outgoingCalls","params":{"item":{"name":"f"}}})",
        R"({"id":17,"jsonrpc":"2.0","method":"textDocument/documentSymbol","params":{)" + pos + "}}",
        R"({"id":18,"jsonrpc":"2.0","method":"workspace/symbol","params":{"query":""}})",
        R"({"id":"abc","jsonrpc":"2.0","result":5})",
        R"({"id":19,"jsonrpc":"2.0","method":"custom/last","params":{"k":true}})",
    };
    const QByteArray log = run.written();
    const QList<QByteArray> written = bodies(log);
    // The extra frame is initialize. Its parameters hold the process id and a temporary path, so
    // it is checked by id and method here and in full in initializeParams().
    QCOMPARE(written.size(), expected.size() + 1);
    QCOMPARE(json(written.first()).value("id").toInt(), 1);
    QCOMPARE(json(written.first()).value("method").toString(), QStringLiteral("initialize"));
    QByteArray expectedBytes;
    for (const QByteArray &body : expected)
        expectedBytes += framed(body);
    // Compares everything after the first frame in one piece, so that header spelling, order and
    // the absence of stray bytes are all covered.
    QCOMPARE(log.mid(framed(written.first()).size()), expectedBytes);

    // The ids go on in the next run; the handshake runs again.
    run.client.stop();
    // The change to not ready is reported before stop() returns, so there is nothing to wait for.
    QCOMPARE(run.readyChanges, (QList<bool>{true, false}));
    QVERIFY(!run.client.isRunning());
    QVERIFY(run.startReady(QStringLiteral("recorder")));
    run.client.sendRequest(QStringLiteral("custom/last"), {}, last.callback());
    QTRY_COMPARE_WITH_TIMEOUT(last.calls.size(), 2, 20000);
    const QList<QByteArray> second = run.writtenBodies();
    // Just initialize, initialized and custom/last, as start() removed the old log. The last id of
    // the first run was 19, so these requests get 20 and 21; an answer to an old id can't match a
    // new request.
    QCOMPARE(second.size(), 3);
    QCOMPARE(json(second.at(0)).value("id").toInt(), 20);
    QCOMPARE(json(second.at(0)).value("method").toString(), QStringLiteral("initialize"));
    QCOMPARE(second.at(1), QByteArray(R"({"jsonrpc":"2.0","method":"initialized","params":{}})"));
    QCOMPARE(json(second.at(2)).value("id").toInt(), 21);
    QCOMPARE(run.stderrs, (QStringList{"recorder listening", "recorder listening"}));
    QCOMPARE(run.failures, QStringList());
}

void TestLspClient::initializeParams()
{
    // The client is expected to report the application's version in clientInfo, so a distinctive
    // one is set before the start.
    QCoreApplication::setApplicationVersion(QStringLiteral("9.8.7"));
    Run run;
    QVERIFY(run.startReady(QStringLiteral("recorder")));
    // Ready means that the client has sent "initialized", not that the stub has already logged it,
    // so the log is polled until both frames are there.
    QTRY_COMPARE_WITH_TIMEOUT(run.writtenBodies().size(), 2, 20000);
    const QJsonObject params = json(run.writtenBodies().first()).value("params").toObject();
    const QString root = QStringLiteral("file://") + run.dir.path();
    // The process id fills %1 first. Root and folder name then go in together, so a percent sign
    // in the path is not taken for a placeholder; %2 is used twice.
    const QJsonObject expected = json(QStringLiteral(R"({
        "processId": %1,
        "rootUri": "%2",
        "workspaceFolders": [{"uri": "%2", "name": "%3"}],
        "clientInfo": {"name": "Vorlex", "version": "9.8.7"},
        "capabilities": {
            "textDocument": {
                "publishDiagnostics": {"relatedInformation": false},
                "synchronization": {"didSave": true, "willSave": false},
                "completion": {"completionItem": {"snippetSupport": false,
                                                  "documentationFormat": ["plaintext", "markdown"]},
                               "contextSupport": true},
                "hover": {"contentFormat": ["plaintext", "markdown"]},
                "definition": {"linkSupport": true},
                "references": {},
                "rename": {"prepareSupport": false},
                "codeAction": {"codeActionLiteralSupport": {"codeActionKind": {"valueSet": ["quickfix", "refactor", "source"]}}},
                "formatting": {},
                "signatureHelp": {"signatureInformation": {"documentationFormat": ["plaintext", "markdown"],
                                                           "parameterInformation": {"labelOffsetSupport": true}},
                                  "contextSupport": true},
                "callHierarchy": {},
                "documentSymbol": {"hierarchicalDocumentSymbolSupport": true}
            },
            "workspace": {"workspaceFolders": true, "applyEdit": true, "executeCommand": {}}
        }
    })")
                                               .arg(QCoreApplication::applicationPid())
                                               .arg(root, QFileInfo(run.dir.path()).fileName())
                                               .toUtf8());
    // json() turns a typing error in the text above into an empty object, which this catches
    // before the comparison.
    QVERIFY(!expected.isEmpty());
    QCOMPARE(params, expected);
}

void TestLspClient::initializeOutcomes_data()
{
    QTest::addColumn<QString>("script");
    // The reports expected in order; an empty list marks a row where the handshake succeeds.
    QTest::addColumn<QStringList>("failures");
    // An error message that isn't text can't be shown, so a fixed one takes its place.
    QTest::newRow("error message is a number") << "initialize_error_number" << QStringList{"initialize failed"};
    QTest::newRow("error message text") << "initialize_error_text" << QStringList{"no root folder"};
    QTest::newRow("silence on initialize") << "silent_initialize" << QStringList{"timed_out"};
    // An end during the handshake gives two reports: first the pending initialize is failed, then
    // the end of the process is reported. The crash row follows the same order with other texts.
    QTest::newRow("exit on initialize") << "exit_on_initialize"
                                        << QStringList{"language server exited", "stub exited"};
    QTest::newRow("crash on initialize") << "crash_on_initialize" << QStringList{"language server stopped", "Process crashed"};
    // A null "error" member counts as absent, so the handshake goes on.
    QTest::newRow("error null is success") << "initialize_error_null" << QStringList();
    QTest::newRow("neither result nor error is success") << "initialize_bare" << QStringList();
}

void TestLspClient::initializeOutcomes()
{
    QFETCH(QString, script);
    QFETCH(QStringList, failures);
    Run run;
    // The shortest time the client accepts (see requestTimeoutFloor()), so the silent row ends
    // after about a second.
    run.client.setRequestTimeoutMs(1000);
    QVERIFY(run.start(script));
    if (failures.isEmpty()) {
        QTRY_VERIFY_WITH_TIMEOUT(run.client.isReady(), 20000);
        QCOMPARE(run.readyChanges, QList<bool>{true});
        // The stub may log "initialized" a little after the client turns ready.
        QTRY_COMPARE_WITH_TIMEOUT(run.writtenBodies().size(), 2, 20000);
        QCOMPARE(json(run.writtenBodies().at(1)).value("method").toString(), QStringLiteral("initialized"));
        QCOMPARE(run.failures, QStringList());
        return;
    }
    QTRY_COMPARE_WITH_TIMEOUT(run.failures.size(), failures.size(), 20000);
    QCOMPARE(run.failures, failures);
    QVERIFY(!run.client.isReady());
    QVERIFY(!run.client.isRunning());
    // A server that failed its handshake must never have been announced as ready, not even for a
    // moment.
    QVERIFY(!run.readyChanges.contains(true));
    // Exactly one initialize was sent, and after it at most the stop's "exit"
    // (a server already gone reads nothing more).
    QStringList methods;
    for (const QByteArray &body : run.writtenBodies())
        methods << json(body).value("method").toString();
    // value() gives an empty string for an empty list, so a missing log fails the comparison
    // instead of stopping the program as at() might.
    QCOMPARE(methods.value(0), QStringLiteral("initialize"));
    QVERIFY2(methods.size() == 1 || methods.mid(1) == QStringList{QStringLiteral("exit")}, qPrintable(methods.join(u' ')));
}

void TestLspClient::serverRequests()
{
    Run run;
    QVERIFY(run.start(QStringLiteral("server_requests")));
    QTRY_VERIFY_WITH_TIMEOUT(run.infos.contains(QStringLiteral("end")), 20000);
    QCOMPARE(run.infos, (QStringList{"shown with id", "shown", "logged with id", "end"}));
    QCOMPARE(run.editRequests.size(), 1);
    QCOMPARE(run.editRequests.first().first, json(R"({"edit":{"changes":{}}})"));
    // The id is handed over as a JSON value because servers may use numbers or strings, and the
    // reply has to return the same kind.
    QCOMPARE(run.editRequests.first().second, QJsonValue(9));
    // Every request is answered, with its id as it came; the edit by the caller.
    run.client.reply(run.editRequests.first().second, QJsonObject{{"applied", true}});
    Answers last;
    run.client.sendRequest(QStringLiteral("custom/last"), {}, last.callback());
    QTRY_COMPARE_WITH_TIMEOUT(last.calls.size(), 1, 20000);
    const QList<QByteArray> written = run.writtenBodies();
    // The first two frames, initialize and initialized, are skipped. Id 10 is answered before 9
    // because the client answers it by itself, while 9 waits for the reply() above, made after
    // "end". "s1" stays a string, and a method name in the wrong case is not found.
    QCOMPARE(written.mid(2), (QList<QByteArray>{
                                 R"({"id":7,"jsonrpc":"2.0","result":null})",
                                 R"({"id":8,"jsonrpc":"2.0","result":[null]})",
                                 R"({"id":"s1","jsonrpc":"2.0","result":null})",
                                 R"({"error":{"code":-32601,"message":"Method not found: WINDOW/LOGMESSAGE"},"id":10,"jsonrpc":"2.0"})",
                                 R"({"id":9,"jsonrpc":"2.0","result":{"applied":true}})",
                                 R"({"id":2,"jsonrpc":"2.0","method":"custom/last","params":{}})",
                             }));
}

void TestLspClient::serverRequestAnswers_data()
{
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<QByteArray>("answer"); // empty: none
    // The answer needs one entry per requested item, including the one that names no section: two
    // items give [null,null].
    QTest::newRow("configuration, one null per item")
        << QByteArray(R"({"jsonrpc":"2.0","id":3,"method":"workspace/configuration","params":{"items":[{"section":"python"},{}]}})")
        << QByteArray(R"({"id":3,"jsonrpc":"2.0","result":[null,null]})");
    // Without items the answer is an empty list and not an error, and the text id comes back as
    // text.
    QTest::newRow("configuration without items")
        << QByteArray(R"({"jsonrpc":"2.0","id":"c","method":"workspace/configuration","params":{}})")
        << QByteArray(R"({"id":"c","jsonrpc":"2.0","result":[]})");
    // A request the client doesn't support still gets an answer, as the server may be waiting for
    // one.
    QTest::newRow("registration request: method not found")
        << QByteArray(R"({"jsonrpc":"2.0","id":4,"method":"client/registerCapability","params":{"registrations":[]}})")
        << QByteArray(R"({"error":{"code":-32601,"message":"Method not found: client/registerCapability"},"id":4,"jsonrpc":"2.0"})");
    QTest::newRow("progress creation: method not found")
        << QByteArray(R"({"jsonrpc":"2.0","id":5,"method":"window/workDoneProgress/create","params":{"token":"t"}})")
        << QByteArray(R"({"error":{"code":-32601,"message":"Method not found: window/workDoneProgress/create"},"id":5,"jsonrpc":"2.0"})");
    QTest::newRow("unknown notification: no answer")
        << QByteArray(R"({"jsonrpc":"2.0","method":"custom/notice","params":{}})") << QByteArray();
}

void TestLspClient::serverRequestAnswers()
{
    QFETCH(QByteArray, sent);
    QFETCH(QByteArray, answer);
    Run run;
    // The stub gets the message through its environment. The variable is removed before the first
    // check that could leave the function, so it can't leak into another row or test.
    qputenv("LSP_STUB_SEND", sent);
    const bool started = run.startReady(QStringLiteral("send_after_initialized"));
    qunsetenv("LSP_STUB_SEND");
    QVERIFY(started);
    QTRY_VERIFY_WITH_TIMEOUT(run.infos.contains(QStringLiteral("end")), 20000);
    // The answer, if any, is written before this request.
    Answers last;
    run.client.sendRequest(QStringLiteral("custom/last"), {}, last.callback());
    QTRY_COMPARE_WITH_TIMEOUT(last.calls.size(), 1, 20000);
    QList<QByteArray> expected;
    if (!answer.isEmpty())
        expected << answer;
    // For the notification row this is the one frame after the handshake, which proves that
    // nothing was sent in reply.
    expected << R"({"id":2,"jsonrpc":"2.0","method":"custom/last","params":{}})";
    QCOMPARE(run.writtenBodies().mid(2), expected);
}

void TestLspClient::stringIdTimesOut()
{
    Run run;
    run.client.setRequestTimeoutMs(1000);
    QVERIFY(run.startReady(QStringLiteral("string_id")));
    Answers answers;
    run.client.sendRequest(QStringLiteral("custom/ask"), {}, answers.callback());
    QTRY_VERIFY_WITH_TIMEOUT(run.infos.contains(QStringLiteral("end")), 20000);
    // The stub's messages up to "end" have been handled and the request is still open, so none of
    // them was taken as its answer. It ends later by its timer, with a null result and code
    // -32001.
    QCOMPARE(answers.calls.size(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(answers.calls.size(), 1, 20000);
    QCOMPARE(answers.calls.first().first, QJsonValue());
    QCOMPARE(answers.calls.first().second, json(R"({"code":-32001,"message":"timed_out"})"));
}

void TestLspClient::answerAfterTimeOutIgnored()
{
    Run run;
    run.client.setRequestTimeoutMs(1000);
    QVERIFY(run.startReady(QStringLiteral("late_answer")));
    Answers answers;
    run.client.sendRequest(QStringLiteral("custom/slow"), {}, answers.callback());
    QTRY_COMPARE_WITH_TIMEOUT(answers.calls.size(), 1, 20000);
    QCOMPARE(answers.calls.first().second.value("message").toString(), QStringLiteral("timed_out"));
    // Tells the stub to go on, after the request has already ended. Its callback must not run
    // again, so the number of calls stays at 1.
    run.client.sendNotification(QStringLiteral("test/release"), {});
    QTRY_VERIFY_WITH_TIMEOUT(run.infos.contains(QStringLiteral("end")), 20000);
    QCOMPARE(answers.calls.size(), 1);
    // A single time-out leaves the server in use; silentServerIsFailedAfterTwoTimeOuts() shows
    // when it is given up.
    QVERIFY(run.client.isReady());
}

// A server that reads on but answers nothing: each timed-out request is
// cancelled, and the second in a row fails the server (its manager restarts
// it) instead of leaving every later request to wait out its time.
void TestLspClient::silentServerIsFailedAfterTwoTimeOuts()
{
    Run run;
    run.client.setRequestTimeoutMs(1000);
    QVERIFY(run.startReady(QStringLiteral("silent_after_initialize")));
    Answers first;
    run.client.sendRequest(QStringLiteral("textDocument/hover"), {}, first.callback());
    QTRY_COMPARE_WITH_TIMEOUT(first.calls.size(), 1, 20000);
    QCOMPARE(first.calls.first().second.value("message").toString(), QStringLiteral("timed_out"));
    // One time-out alone is no verdict.
    QVERIFY(run.client.isReady());
    QVERIFY(run.failures.isEmpty());

    Answers second;
    run.client.sendRequest(QStringLiteral("textDocument/definition"), {}, second.callback());
    QTRY_COMPARE_WITH_TIMEOUT(second.calls.size(), 1, 20000);
    // The request's callback and the failure report are awaited one after the other, so the test
    // doesn't depend on which comes first.
    QTRY_COMPARE_WITH_TIMEOUT(run.failures.size(), 1, 20000);
    QCOMPARE(run.failures.first(),
             QStringLiteral("stub is unresponsive: 2 requests in a row timed out after 1000 ms each."));
    QVERIFY(!run.client.isReady());
    QVERIFY(!run.client.isRunning());
    // Each timed-out request was cancelled by its id.
    QList<int> cancelled;
    for (const QByteArray &body : run.writtenBodies()) {
        const QJsonObject message = json(body);
        // The cancel is a notification without an id of its own; the request it means is named in
        // its parameters. With id 1 used by initialize, the two requests here have 2 and 3.
        if (message.value("method") == QLatin1String("$/cancelRequest"))
            cancelled << message.value("params").toObject().value("id").toInt();
    }
    QCOMPARE(cancelled.size(), 2);
    // A request now fails at once.
    Answers later;
    run.client.sendRequest(QStringLiteral("textDocument/hover"), {}, later.callback());
    QCOMPARE(later.calls.size(), 1);
}

void TestLspClient::exitWithRequestsPending_data()
{
    // The notification that tells the stub how to end; both ways must give the same reports.
    QTest::addColumn<QString>("how");
    QTest::newRow("exit soon after the start") << "test/exit";
    QTest::newRow("crash soon after the start") << "test/crash";
}

void TestLspClient::exitWithRequestsPending()
{
    QFETCH(QString, how);
    Run run;
    QVERIFY(run.startReady(QStringLiteral("exit_pending")));
    Answers first;
    Answers second;
    int stops = 0;
    // Connected after the handshake, so it counts just the changes to not ready, and a second
    // report of the same end would make it 2.
    QObject::connect(&run.client, &LspClient::readyChanged, &run.client, [&](bool ready) { stops += ready ? 0 : 1; });
    run.client.sendRequest(QStringLiteral("custom/a"), {}, first.callback());
    run.client.hover(kUri, 0, 0, second.callback());
    // Written after both requests, so they are still unanswered when the server ends.
    run.client.sendNotification(how, {});
    // After the handshake a crash is reported in the same words as an exit, unlike a crash during
    // initialize.
    QTRY_COMPARE_WITH_TIMEOUT(run.failures, QStringList{QStringLiteral("stub exited")}, 20000);
    // With no server a request fails at once.
    run.client.setRequestTimeoutMs(6000);
    Answers after;
    run.client.sendRequest(QStringLiteral("custom/after"), {}, after.callback());
    QCOMPARE(after.calls.size(), 1);
    // Once the start's watchdog has had its turn, the exit stays the one report.
    QTimer pastWatchdog;
    pastWatchdog.setSingleShot(true);
    // Waiting on a spy keeps the event loop running for these six seconds, so a late second report
    // would have its chance to arrive; a plain sleep would hide it.
    QSignalSpy watchdogTurn(&pastWatchdog, &QTimer::timeout);
    pastWatchdog.start(6000);
    QVERIFY(watchdogTurn.wait(20000));
    QCOMPARE(run.failures, QStringList{QStringLiteral("stub exited")});
    QCOMPARE(stops, 1);
    const QJsonObject exited = json(R"({"code":-32000,"message":"language server exited"})");
    QCOMPARE(first.calls.size(), 1);
    QCOMPARE(first.calls.first().second, exited);
    QCOMPARE(second.calls.size(), 1);
    QCOMPARE(second.calls.first().second, exited);
    QCOMPARE(run.readyChanges, (QList<bool>{true, false}));
    // The end of the server is also given as a server message, in the same words as the failure.
    QCOMPARE(run.infos, QStringList{QStringLiteral("stub exited")});
    QVERIFY(!run.client.isRunning());
    QVERIFY(!run.client.isReady());
    // The exited server is gone quietly.
    run.client.stop();
    QCOMPARE(run.failures.size(), 1);
}

void TestLspClient::stopWithRequestsPending()
{
    Run run;
    QVERIFY(run.startReady(QStringLiteral("late_answer")));
    Answers answers;
    int reentered = 0;
    run.client.sendRequest(QStringLiteral("custom/a"), {}, answers.callback());
    // A callback may call back into the client.
    run.client.sendRequest(QStringLiteral("custom/b"), {}, [&](const QJsonValue &, const QJsonObject &error) {
        ++reentered;
        run.client.sendRequest(QStringLiteral("custom/c"), {}, answers.callback());
        run.client.stop();
    });
    // Drops the entry from the handshake, so that a true found later can only come from the stop.
    run.readyChanges.clear();
    run.client.stop();
    QCOMPARE(reentered, 1);
    const QJsonObject stopped = json(R"({"code":-32000,"message":"language server stopped"})");
    // One call for custom/a, failed by stop(), and one for custom/c, sent from the callback; both
    // carry the same error.
    QCOMPARE(answers.calls.size(), 2);
    for (const auto &call : std::as_const(answers.calls)) {
        QCOMPARE(call.first, QJsonValue());
        QCOMPARE(call.second, stopped);
    }
    QVERIFY(!run.client.isRunning());
    // A stop that was asked for is no failure and must not be reported as one.
    QCOMPARE(run.failures, QStringList());
    QVERIFY(!run.readyChanges.contains(true));
}

void TestLspClient::stopSendsExitBeforeKill()
{
    // The stub sits behind a tee that outlives the killed shell, so the last
    // bytes written before the kill reach the log all the same.
    Run run;
    // Run::start() isn't used here, as the program is a shell pipeline, so the stub's log variable
    // is set by hand.
    const QString teeLog = run.dir.filePath(QStringLiteral("tee.bin"));
    qputenv("LSP_STUB_LOG", QFile::encodeName(run.log));
    // The argument after the script becomes $0, so $1 is the tee's log, $2 the interpreter and $3
    // the stub. tee copies the client's bytes to its log and on to the stub.
    QVERIFY(run.client.start(QStringLiteral("/bin/sh"),
                             {QStringLiteral("-c"), QStringLiteral(R"(tee "$1" | "$2" "$3")"), QStringLiteral("sh"),
                              teeLog, python(), stub(QStringLiteral("recorder"))},
                             run.dir.path(), QStringLiteral("file:///w")));
    QTRY_VERIFY_WITH_TIMEOUT(run.client.isReady(), 20000);
    run.readyChanges.clear();
    run.client.stop();
    QCOMPARE(run.readyChanges, QList<bool>{false});
    QVERIFY(!run.client.isRunning());
    const QByteArray exitFrame = framed(R"({"jsonrpc":"2.0","method":"exit","params":{}})");
    // The copy may be written after stop() has returned, hence the wait. The frame has to be the
    // very last thing in the log.
    QTRY_VERIFY_WITH_TIMEOUT(readAll(teeLog).endsWith(exitFrame), 20000);
    // initialize, initialized and exit.
    QCOMPARE(bodies(readAll(teeLog)).size(), 3);
    QCOMPARE(run.failures, QStringList());
    QCOMPARE(run.infos, QStringList());
}

void TestLspClient::restartFailsPendingOfOldServer()
{
    Run run;
    QVERIFY(run.startReady(QStringLiteral("late_answer")));
    Answers answers;
    run.client.sendRequest(QStringLiteral("custom/a"), {}, answers.callback());
    // Starting over a running server ends that one first. Its pending request is failed before
    // start() returns, so the count is checked without a wait.
    QVERIFY(run.start(QStringLiteral("recorder")));
    QCOMPARE(answers.calls.size(), 1);
    QCOMPARE(answers.calls.first().second.value("message").toString(), QStringLiteral("language server stopped"));
    QTRY_VERIFY_WITH_TIMEOUT(run.client.isReady(), 20000);
    // Ready with the first server, not ready when it was replaced, ready with the second.
    QCOMPARE(run.readyChanges, (QList<bool>{true, false, true}));
    QCOMPARE(run.failures, QStringList());
}

void TestLspClient::notReady()
{
    // Never started, so each call below has to be settled by the client alone, without an event
    // loop.
    LspClient client(QStringLiteral("idle"));
    QSignalSpy failed(&client, &LspClient::failed);
    QSignalSpy ready(&client, &LspClient::readyChanged);
    Answers answers;
    client.hover(kUri, 1, 1, answers.callback());
    QCOMPARE(answers.calls.size(), 1);
    QCOMPARE(answers.calls.first().first, QJsonValue());
    QCOMPARE(answers.calls.first().second, json(R"({"message":"not ready"})"));
    client.workspaceSymbol(QStringLiteral("x"), answers.callback());
    client.executeCommand(QStringLiteral("c"), {}, answers.callback());
    QCOMPARE(answers.calls.size(), 3);
    // With no callback: nothing at all.
    client.hover(kUri, 1, 1, {});
    client.didOpen(kUri, QStringLiteral("cpp"), QStringLiteral("x"), 1);
    QCOMPARE(answers.calls.size(), 3);
    // Calls made too early are a matter for their callers and must not look like a server failure.
    QCOMPARE(failed.size(), 0);
    QCOMPARE(ready.size(), 0);
}

void TestLspClient::startFailures_data()
{
    QTest::addColumn<QString>("program");
    // The value start() returns. It is false just for a program name that is blank; other problems
    // come later through failed().
    QTest::addColumn<bool>("started");
    QTest::addColumn<QString>("failure");
    QTest::newRow("empty program") << " \t" << false << "Empty language server program.";
    // The failure text stays empty here because the reason comes from the system and may differ;
    // the test then asks just for some text.
    QTest::newRow("missing program") << "/nonexistent/lsp-server" << true << QString();
    // The explicit length of 9 keeps the NUL and what follows; without it the string would end
    // after "clangd".
    QTest::newRow("program with NUL and newline") << QString::fromUtf8("clangd\0\nx", 9) << true << QString();
}

void TestLspClient::startFailures()
{
    QFETCH(QString, program);
    QFETCH(bool, started);
    QFETCH(QString, failure);
    // Qt complains of the NUL on every file system call it makes with the name.
    static QtMessageHandler previous = nullptr;
    previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &context, const QString &text) {
        if (!text.startsWith(QLatin1String("Broken filename")))
            previous(type, context, text);
    });
    // Puts the old handler back even when a failed check leaves the function early.
    const auto restore = qScopeGuard([] { qInstallMessageHandler(previous); });
    LspClient client(QStringLiteral("broken"));
    QSignalSpy failed(&client, &LspClient::failed);
    // Checks the return value at once; the report through failed() may come during the wait that
    // follows.
    QCOMPARE(client.start(program, {}, QDir::tempPath(), QStringLiteral("file:///tmp")), started);
    QTRY_COMPARE_WITH_TIMEOUT(failed.size(), 1, 20000);
    const QString reason = failed.first().first().toString();
    if (!failure.isEmpty())
        QCOMPARE(reason, failure);
    else
        QVERIFY(!reason.isEmpty());
    QVERIFY(!client.isRunning());
    QVERIFY(!client.isReady());
    Answers answers;
    client.hover(kUri, 0, 0, answers.callback());
    QCOMPARE(answers.calls.size(), 1);
    // The refused request is answered through its callback and adds no second failure.
    QCOMPARE(failed.size(), 1);
}

void TestLspClient::stopWithoutStart()
{
    LspClient client(QStringLiteral("idle"));
    QSignalSpy ready(&client, &LspClient::readyChanged);
    QSignalSpy failed(&client, &LspClient::failed);
    // Stopping an idle client does nothing however often it is called: it was never ready, so
    // there is no change to report.
    client.stop();
    client.stop();
    QCOMPARE(ready.size(), 0);
    QCOMPARE(failed.size(), 0);
    QVERIFY(!client.isRunning());
}

void TestLspClient::requestTimeoutFloor()
{
    LspClient client(QStringLiteral("idle"));
    // The default is 15 seconds. Values below 1000 ms are raised to it, so 10 becomes 1000, while
    // 2500 is kept.
    QCOMPARE(client.requestTimeoutMs(), 15000);
    client.setRequestTimeoutMs(10);
    QCOMPARE(client.requestTimeoutMs(), 1000);
    client.setRequestTimeoutMs(2500);
    QCOMPARE(client.requestTimeoutMs(), 2500);
}

void TestLspClient::stalledServer_data()
{
    QTest::addColumn<int>("documents");
    QTest::addColumn<int>("changes");
    QTest::addColumn<bool>("fails");
    // A hundred texts of about 2 MiB make some 200 MiB, and the next row offers about 180. Both
    // are more than the 130 MiB of the failing row, so they pass only if a newer text replaces the
    // one still waiting.
    QTest::newRow("one document changed a hundred times waits as its newest text") << 1 << 100 << false;
    QTest::newRow("three documents changed in turn keep one text each") << 3 << 30 << false;
    // Different documents can't replace each other's text, so 65 times 2 MiB, or 130 MiB, has to
    // be kept and is too much.
    QTest::newRow("sixty-five documents of 2 MiB pass the bound") << 65 << 1 << true;
}

void TestLspClient::stalledServer()
{
    QFETCH(int, documents);
    QFETCH(int, changes);
    QFETCH(bool, fails);
    Run run;
    // The stub leaves its input unread until this file exists, and writes a line for each message
    // it then reads to the other one.
    const QString go = run.dir.filePath(QStringLiteral("go"));
    const QString seen = run.dir.filePath(QStringLiteral("seen.jsonl"));
    qputenv("LSP_STUB_GO", QFile::encodeName(go));
    qputenv("LSP_STUB_SEEN", QFile::encodeName(seen));
    const auto unset = qScopeGuard([] {
        qunsetenv("LSP_STUB_GO");
        qunsetenv("LSP_STUB_SEEN");
    });
    QVERIFY(run.startReady(QStringLiteral("stall_reading")));
    const qsizetype size = qsizetype(2) << 20;
    auto uri = [](int d) { return QStringLiteral("file:///w/doc%1.cpp").arg(d); };
    // Each change one character shorter, so that the server's log tells which arrived.
    for (int c = 0; c < changes && run.failures.isEmpty(); ++c) {
        // Versions start at 2, so change c has version c + 2 and length size - c. The loops end at
        // the first failure, so the client isn't fed after giving up.
        for (int d = 0; d < documents && run.failures.isEmpty(); ++d)
            run.client.didChange(uri(d), QString(size - c, QLatin1Char('x')), c + 2);
    }
    if (fails) {
        // The failure is reported from within didChange(), so no wait is needed.
        QCOMPARE(run.failures.size(), 1);
        QVERIFY2(run.failures.first().contains(QStringLiteral("stopped reading its input")),
                 qPrintable(run.failures.first()));
        QVERIFY(!run.client.isReady());
        QVERIFY(!run.client.isRunning());
        // Giving up the server must also free the texts that were waiting for it.
        QCOMPARE(run.client.queuedBytes(), 0);
        return;
    }
    QVERIFY(run.client.isReady());
    QCOMPARE(run.failures, QStringList());
    // One waiting text per document, besides what the process buffer holds.
    QVERIFY2(run.client.queuedBytes() <= documents * (size + 4096) + 2 * (size + (qsizetype(1) << 20)),
             qPrintable(QString::number(run.client.queuedBytes())));

    // Lets the stub read on, so that the queue can drain.
    writeFile(go, "go");
    QTRY_VERIFY_WITH_TIMEOUT(readAll(seen).count('\n') > 0 && run.client.queuedBytes() == 0, 20000);
    // Each document's newest text comes last; the others' may still be on
    // their way when the first one's is in the server's log.
    QHash<QString, QList<QPair<int, qint64>>> received;
    const auto newestOfEach = [&] {
        // The whole log is read again on each try, so results of the last try would be counted
        // twice.
        received.clear();
        for (const QByteArray &line : readAll(seen).split('\n')) {
            // An empty or half-written line parses to an empty object, has no method and is passed
            // over until a later try.
            const QJsonObject m = json(line);
            if (m.value("method").toString() == QLatin1String("textDocument/didChange"))
                received[m.value("uri").toString()] << qMakePair(m.value("version").toInt(), m.value("length").toInteger());
        }
        if (received.size() != documents)
            return false;
        for (const auto &list : std::as_const(received)) {
            // The last change has version changes + 1: with 100 changes, c ends at 99 and its
            // version is 101.
            if (list.last().first != changes + 1)
                return false;
        }
        return true;
    };
    QTRY_VERIFY_WITH_TIMEOUT(newestOfEach(), 20000);
    for (auto it = received.cbegin(); it != received.cend(); ++it) {
        QList<int> versions;
        for (const auto &[version, length] : *it) {
            // Ties each text to its version: 101 must come with size - 99. A replaced text sent
            // under another change's version would fail here.
            QCOMPARE(length, qint64(size - (version - 2)));
            versions << version;
        }
        // In order, fewer than were sent.
        QVERIFY(std::is_sorted(versions.cbegin(), versions.cend()));
        // As many as were sent would mean that nothing was replaced while the server stalled.
        QVERIFY2(versions.size() < changes, qPrintable(QString::number(versions.size())));
    }
}

void TestLspClient::requestAfterStopFailsAtOnce_data()
{
    QTest::addColumn<bool>("exited");
    QTest::newRow("stopped by the client") << false;
    QTest::newRow("server exited") << true;
}

void TestLspClient::requestAfterStopFailsAtOnce()
{
    QFETCH(bool, exited);
    Run run;
    QVERIFY(run.startReady(QStringLiteral("exit_pending")));
    // Longer than the waits of this test, so a completed request can't be explained by its timer.
    run.client.setRequestTimeoutMs(60000);
    if (exited) {
        run.client.sendNotification(QStringLiteral("test/exit"), {});
        QTRY_VERIFY_WITH_TIMEOUT(!run.client.isRunning(), 20000);
    } else {
        run.client.stop();
    }
    Answers answers;
    run.client.sendRequest(QStringLiteral("custom/late"), {}, answers.callback());
    // Completed inside sendRequest(), with no return to the event loop.
    QCOMPARE(answers.calls.size(), 1);
    QCOMPARE(answers.calls.first().second.value("code").toInt(), -32000);
    // The code is the same in both rows; the message tells how the last server ended.
    QCOMPARE(answers.calls.first().second.value("message").toString(),
             exited ? QStringLiteral("language server exited") : QStringLiteral("language server stopped"));
}

void TestLspClient::diagnostics()
{
    Run run;
    QVERIFY(run.start(QStringLiteral("diagnostics")));
    QSignalSpy published(&run.client, &LspClient::diagnosticsPublished);
    QTRY_COMPARE_WITH_TIMEOUT(published.size(), 2, 20000);
    // The signal passes the URI on as the server wrote it, still encoded, while the entries hold
    // the decoded path.
    QCOMPARE(published.at(0).at(0).toString(), QStringLiteral("file:///w/a%20b/x.cpp"));
    const auto list = published.at(0).at(1).value<QList<LspDiagnostic>>();
    QCOMPARE(list.size(), 4);
    QCOMPARE(list.at(0).absolutePath, QStringLiteral("/w/a b/x.cpp"));
    // The client leaves the relative path empty.
    QCOMPARE(list.at(0).relativePath, QString());
    QCOMPARE(list.at(0).message, QStringLiteral("expected ';'"));
    QCOMPARE(list.at(0).source, QStringLiteral("clang"));
    QCOMPARE(list.at(0).severity, 2);
    QCOMPARE((QList<int>{list.at(0).line, list.at(0).column, list.at(0).endLine, list.at(0).endColumn}),
             (QList<int>{1, 1, 4, 11}));
    // No severity: an error; no source: the server's name.
    QCOMPARE(list.at(1).severity, 1);
    QCOMPARE(list.at(1).source, QStringLiteral("stub"));
    // Mistyped members take their defaults; a non-object entry still counts.
    for (const LspDiagnostic &d : {list.at(2), list.at(3)}) {
        QCOMPARE(d.message, QString());
        QCOMPARE(d.source, QStringLiteral("stub"));
        QCOMPARE(d.severity, 1);
        // LSP counts lines and characters from 0 and these fields count from 1, so a position that
        // can't be read becomes 1, 1.
        QCOMPARE((QList<int>{d.line, d.column, d.endLine, d.endColumn}), (QList<int>{1, 1, 1, 1}));
    }
    // An empty list clears a document.
    QCOMPARE(published.at(1).at(0).toString(), QStringLiteral("file:///w/y.py"));
    QVERIFY(published.at(1).at(1).value<QList<LspDiagnostic>>().isEmpty());
}

void TestLspClient::pathFromUri_data()
{
    QTest::addColumn<QString>("uri");
    QTest::addColumn<QString>("path");
    QTest::newRow("encoded space") << "file:///home/a%20b/x.cpp" << "/home/a b/x.cpp";
    QTest::newRow("plain file URL") << "file:///tmp/x.py" << "/tmp/x.py";
    // Decoded once only: %2541 becomes %41 and not the letter A, which would name another file.
    QTest::newRow("encoded hash, question mark and percent")
        << "file:///w/C%23/a%20b%3F/p%2541q/x.py" << "/w/C#/a b?/p%41q/x.py";
    // A percent sign without two hex digits makes the URL invalid, and the text then comes back
    // unchanged.
    QTest::newRow("stray percent is no URL") << "file:///w/50%/x.py" << "file:///w/50%/x.py";
    QTest::newRow("not a URL comes back") << "http://[::1" << "http://[::1";
    QTest::newRow("empty comes back") << "" << "";
    // Valid as a URL but not a file, so the path is empty. Callers thus have three results to
    // expect: a path, the input itself or nothing.
    QTest::newRow("other scheme gives nothing") << "untitled:Untitled-1" << "";
    // Without a scheme it isn't a file URL, even though it looks like a usable path.
    QTest::newRow("bare path gives nothing") << "/tmp/x.py" << "";
}

void TestLspClient::pathFromUri()
{
    QFETCH(QString, uri);
    QFETCH(QString, path);
    QCOMPARE(LspClient::pathFromUri(uri), path);
}

// The moc output has to be included after this, because a Q_OBJECT class declared in a source file
// gets its meta-object code compiled there.
VORLEX_TEST_MAIN(TestLspClient)
#include "tst_lspclient.moc"
