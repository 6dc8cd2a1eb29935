#include "core/account/apiclient.h"
#include "core/account/sessionmanager.h"
#include "core/app/applog.h"
#include "core/settings/securestore.h"
#include "core/agent/agentv1modelprovider.h"
#include "tests/support/closedstandardstreams.h"
#include "tests/agent/agentfixture.h"
#include "core/protocol/agentv1codec.h"
#include "core/settings/appsettings.h"
#include "tests/support/guiticker.h"
#include "tests/support/modelservice.h"
#include "tests/support/processmemory.h"
#include "tests/support/redirectrig.h"
#include "tests/support/testenv.h"
#include "tests/support/testtls.h"
#include "tests/support/toolgates.h"

#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QScopeGuard>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <deque>
#include <optional>

using namespace ModelServiceTest;

namespace {

// One step's answer, kept once it arrives.
struct Step {
    // Empty until the callback runs, so a test must wait for calls to become 1 before it
    // dereferences this.
    std::optional<ModelResponse> response;
    // Counted rather than flagged, so that a step answered twice shows up as 2 and fails the
    // comparisons with 1.
    int calls = 0;
    // The callback captures this Step by address, so the Step must neither move nor die while the
    // provider may still call it. m_steps in the test class sees to that.
    std::function<void(const ModelResponse &)> fn()
    {
        return [this](const ModelResponse &r) {
            ++calls;
            response = r;
        };
    }
};

// The smallest conversation a turn can start from: one user message. The model name set here is
// the one textTurn expects back in a request header.
ModelRequest userRequest(const QString &runId, const QString &text = QStringLiteral("hello"))
{
    ModelRequest request;
    request.runId = runId;
    request.model = QStringLiteral("m-one");
    request.messages = {{QStringLiteral("user"), text, {}, {}, {}}};
    return request;
}

// The request that returns a round's results.
ModelRequest withResults(ModelRequest request, const QList<ModelToolCall> &calls, const QStringList &contents)
{
    // The assistant message with the calls comes before their results, and the whole earlier
    // conversation stays in front. The provider can thus answer a running turn from the tail, or
    // start a new turn from the full list when the stream is gone.
    ModelMessage assistant;
    assistant.role = QStringLiteral("assistant");
    assistant.toolCalls = calls;
    request.messages.append(assistant);
    // Results are matched to calls by position and carry the id of their call. With two calls and
    // one content, the second result is an empty string, since value() returns a default past the
    // end.
    for (int i = 0; i < calls.size(); ++i)
        request.messages.append({QStringLiteral("tool"), contents.value(i), calls.at(i).id, {}, {}});
    return request;
}

QByteArray readArgs(const QString &path)
{
    // The path travels as string field 1 of the Read arguments; the provider hands it to the
    // engine under the name "path", as toolRounds checks.
    return ProtoWire::encodeString(1, path);
}

// The process's resident set (VmRSS), in bytes; 0 when it cannot be read.
qint64 residentBytes()
{
    // This file exists on Linux only. Elsewhere the function returns 0, and endlessAnswerIsCut
    // fails its first check instead of measuring nothing.
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    // The figure is given in kB, so a line "VmRSS:   1234 kB" is cut after the six characters of
    // its label, trimmed, split at the space and returned as 1234 * 1024 = 1263616.
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
    }
    return 0;
}

// Requests that reached a path.
int countPath(const StubHttpServer &server, const QString &path)
{
    // Paths are compared whole, and refused requests count too if the server recorded them.
    int n = 0;
    for (const StubHttpRequest &r : server.requests())
        n += r.path == path ? 1 : 0;
    return n;
}

} // namespace

// The private slots are the test functions, and Qt Test runs them by name: a slot ending in _data
// fills the table for the slot without that ending, while init and cleanup run around a function,
// once for a row of its table.
class TestCloudProvider final : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void textTurn();
    void streamStaysOffTheStandardNumbers_data();
    void streamStaysOffTheStandardNumbers();
    void thinkingThenText();
    void toolRounds();
    void refusedStreamRefreshesOnce();
    void refusedAppendIsPostedAgain();
    void secondRefusalIsNotRetried();
    void refusedResultAppendMidTurn();
    void keyValuesOutliveTurns();
    void lostStreamWhileToolsRun();
    void quietStreams_data();
    void quietStreams();
    void oversizedAnswers_data();
    void oversizedAnswers();
    void endlessAnswerIsCut_data();
    void endlessAnswerIsCut();
    void backendRestart_data();
    void backendRestart();
    void execRequestsWithoutIds();
    void endings_data();
    void endings();
    void heartbeatFollowsRunRequest();
    void untrustedBaseUrlIsRefused();
    void redirectRefused_data();
    void redirectRefused();
    void busyWhileAuthenticating();
    void endingsFromTheEngine();
    void authFailures_data();
    void authFailures();
    void sessionCheckWithoutRefresh();
    void engineRunsToolRounds();
    void failedStreamEndsTheRunningCall_data();
    void failedStreamEndsTheRunningCall();
    void streamedTextToolCallsAreRun();
    void approvedPrecheckStillAsks();
    void sessionEndsMidTurn_data();
    void sessionEndsMidTurn();
    void accountChangesUnderTurn_data();
    void accountChangesUnderTurn();
    void floodsAreBounded_data();
    void floodsAreBounded();
    void connectionFaultsAreNamed_data();
    void connectionFaultsAreNamed();
    void frameNearTheLimit();

private:
    // Steps outlive the test function: the provider may answer them when it goes.
    Step &newStep() { return m_steps.emplace_back(); }

    // A deque, because emplace_back leaves references to its elements valid. A test may hold
    // several Step references at once while callbacks point at them; in a vector the next newStep
    // could move them all.
    std::deque<Step> m_steps;
    // Declared before the service and the provider, so that it is destroyed after them even where
    // cleanup did not run; the provider holds a raw pointer to it.
    std::unique_ptr<AppSettings> m_settings;
    std::unique_ptr<ModelService> m_service;
    std::unique_ptr<AgentV1ModelProvider> m_provider;
    // Counts the forced token checks the provider asks for through the callback set in init. Tests
    // use it to show that a refusal leads to one refresh and no more.
    int m_forcedChecks = 0;
    bool m_refreshOk = true;
};

void TestCloudProvider::init()
{
    m_settings = std::make_unique<AppSettings>();
    m_service = std::make_unique<ModelService>();
    QVERIFY(m_service->listen());
    // The custom address must be switched on before it is set; the comparison after the next line
    // proves that the settings took it and did not keep another one.
    m_settings->setCustomApiBaseUrlEnabled(true);
    m_settings->setApiBaseUrl(m_service->baseUrl());
    // Nothing may leave the loopback stand-in.
    QCOMPARE(m_settings->apiBaseUrl(), m_service->baseUrl());
    // The token that requests carry until a forced check replaces it. Header checks throughout
    // compare with "Bearer tok-1".
    QVERIFY(m_settings->setAccessToken(QStringLiteral("tok-1")));
    // Three minutes is far longer than the waits in the tests, so the idle budget does not end a
    // turn by itself. quietStreams and floodsAreBounded lower it for their own purpose.
    m_settings->setAiTimeoutMs(180000);
    m_provider = std::make_unique<AgentV1ModelProvider>(m_settings.get());
    m_forcedChecks = 0;
    m_refreshOk = true;
    // Replaces the session manager's token check. The unforced check before a request answers
    // within the call, which lets some tests expect an answer as soon as requestNext returns; a
    // forced one follows a refusal and answers from the event loop.
    m_provider->setEnsureFreshAccess([this](std::function<void(bool)> done, bool force) {
        if (!force) {
            done(!m_settings->accessToken().isEmpty());
            return;
        }
        // The new token is stored before the answer is queued, so the provider already finds it in
        // the settings when done runs. The timer is bound to the provider, so an answer still
        // queued when the provider is destroyed is dropped.
        ++m_forcedChecks;
        if (m_refreshOk)
            (void)m_settings->setAccessToken(QStringLiteral("tok-2"));
        // A refresh answers later, from the event loop.
        QTimer::singleShot(0, m_provider.get(), [done, ok = m_refreshOk] { done(ok); });
    });
}

// Takes the objects down in order of dependence. It runs after a failed test too, so it must cope
// with turns that are still open.
void TestCloudProvider::cleanup()
{
    // Destroying the provider answers the steps still waiting, through callbacks that point into
    // m_steps, so it must come before the steps are cleared and while the settings it reads still
    // exist.
    m_provider.reset();
    m_steps.clear();
    m_service.reset();
    QVERIFY(m_settings->clearSession());
    // Puts back the mode that approvedPrecheckStillAsks changes, since init does not set it and
    // the engine tests count on their tools running without a question.
    m_settings->setAgentPermissionMode(QStringLiteral("allow_all"));
    m_settings.reset();
}

// Follows the plainest turn from request to answer and pins what goes over the wire: the headers
// of the stream, the first append and its place in the session.
void TestCloudProvider::textTurn()
{
    // The spy is attached before the request, so that no delta can arrive unseen.
    QSignalSpy tokens(m_provider.get(), &AgentV1ModelProvider::tokenDelta);
    Step &step = newStep();
    m_provider->requestNext(userRequest(QStringLiteral("run-a")), step.fn());
    // Stream and run request are two separate posts, so both are awaited before the service
    // speaks.
    QTRY_COMPARE(m_service->opened.size(), 1);
    QTRY_COMPARE(m_service->appends.size(), 1);
    // Both frames go out in one write, yet they must come out as two deltas: framing, not the
    // boundaries of network reads, decides what a message is.
    m_service->send(1, frame(text(QStringLiteral("Hel"))) + frame(text(QStringLiteral("lo"))));
    QTRY_COMPARE(tokens.size(), 2);
    // Text alone does not answer the step. The callback waits for the end of the turn and then
    // gets the joined text.
    QCOMPARE(step.calls, 0);
    // The two numbers come back as usage: 120 prompt tokens and 7 completion tokens.
    m_service->send(1, frame(turnEnded(120, 7)));
    QTRY_COMPARE(step.calls, 1);

    const ModelResponse &r = *step.response;
    QVERIFY(r.ok);
    QVERIFY(r.finished);
    QCOMPARE(r.text, QStringLiteral("Hello"));
    QCOMPARE(r.finishReason, QStringLiteral("stop"));
    QCOMPARE(r.usage.value(QStringLiteral("prompt_tokens")).toInt(), 120);
    QCOMPARE(r.usage.value(QStringLiteral("completion_tokens")).toInt(), 7);
    // The signal carries the run id first and the text second, so a listener can tell parallel
    // runs apart.
    QCOMPARE(tokens.first().at(0).toString(), QStringLiteral("run-a"));

    const StubHttpRequest &run = m_service->runs.first();
    QCOMPARE(run.header("Authorization"), QByteArray("Bearer tok-1"));
    QCOMPARE(run.header("X-Vorlex-Model"), QByteArray("m-one"));
    QCOMPARE(run.header("X-Vorlex-Agent-Run-Id"), QByteArray("run-a"));
    QCOMPARE(run.header("Content-Type"), QByteArray("application/connect+proto"));
    // The run request is the first append and has number 0. Its session id must equal the one the
    // stream was opened with, as that is what ties the separate posts to the stream.
    const Append &first = m_service->appends.first();
    QCOMPARE(first.kind, QStringLiteral("run"));
    QCOMPARE(first.seq, 0);
    QCOMPARE(first.sessionId, m_service->sessionOf(1));
    QVERIFY(first.message.contains("hello"));
    // An ended turn leaves nothing behind in the provider's table of open turns.
    QCOMPARE(m_provider->inflightCount(), 0);
    // Covers the stream and the appends alike, including a heartbeat if one went out meanwhile.
    for (const StubHttpRequest &r : m_service->server.requests()) {
        QCOMPARE(r.header("Authorization"), QByteArray("Bearer tok-1"));
        QCOMPARE(r.header("Connect-Protocol-Version"), QByteArray("1"));
    }
}

void TestCloudProvider::streamStaysOffTheStandardNumbers_data()
{
    // Holds the descriptor numbers to close: 0 is standard input, 1 standard output and 2 standard
    // error. A new socket gets the lowest free number, which is how a connection could land on one
    // of them.
    QTest::addColumn<QList<int>>("closed");
    QTest::newRow("stderr closed") << QList<int>{2};
    QTest::newRow("all three closed") << QList<int>{0, 1, 2};
}

// A turn run from a process lacking some of its streams: the connections held
// open for the turn must not be where this process writes its log lines, or
// a line written there goes to the model service.
void TestCloudProvider::streamStaysOffTheStandardNumbers()
{
    QFETCH(QList<int>, closed);
    Step &step = newStep();
    // What is seen inside the block is kept in variables and checked after it, because a failed
    // QVERIFY would return and print its report while the standard streams are closed.
    bool opened = false;
    QStringList kept;
    {
        ClosedStandardStreams streams(closed);
        m_provider->requestNext(userRequest(QStringLiteral("run-a")), step.fn());
        // qWaitFor returns its result instead of leaving the function, so the block runs to its
        // end even if the stream never opens.
        opened = QTest::qWaitFor([this] { return m_service->opened.size() == 1 && m_service->appends.size() == 1; },
                                 15000);
        // /dev/null parked on a number is fine: it is what the stream lacks anyway.
        for (const int fd : streams.putBackFree()) {
            // Names what now sits on a number that was closed. A socket there is recorded with its
            // number and target, for example "2 -> socket:[...]", and fails the last check.
            const QString link = ClosedStandardStreams::targetOf(fd);
            if (link != QLatin1String("/dev/null"))
                kept.append(QStringLiteral("%1 -> %2").arg(fd).arg(link));
        }
        // Without an open stream there is nothing to send on; the turn is then ended by the reset
        // of the provider below.
        if (opened) {
            m_service->send(1, frame(turnEnded(1, 1)));
            (void)QTest::qWaitFor([&step] { return step.calls == 1; }, 15000);
        }
        // The provider goes while the block still holds, so its connections are closed before the
        // standard streams change again.
        m_provider.reset();
    }
    QVERIFY(opened);
    QCOMPARE(step.calls, 1);
    QVERIFY2(kept.isEmpty(), qPrintable(kept.join(QLatin1String(", "))));
}

// Thinking and text arrive on one stream but are collected apart: neither may leak into the other,
// and their deltas go out through different signals.
void TestCloudProvider::thinkingThenText()
{
    QSignalSpy thoughts(m_provider.get(), &AgentV1ModelProvider::thinkingDelta);
    Step &step = newStep();
    m_provider->requestNext(userRequest(QStringLiteral("run-t")), step.fn());
    QTRY_COMPARE(m_service->opened.size(), 1);
    m_service->send(1, frame(thinking(QStringLiteral("weigh"))) + frame(thinking(QStringLiteral("ing"))));
    // The end of the turn shares a write with the last text. The text must be taken in before the
    // step is answered.
    m_service->send(1, frame(text(QStringLiteral("done"))) + frame(turnEnded(1, 1)));
    QTRY_COMPARE(step.calls, 1);
    QCOMPARE(step.response->thinking, QStringLiteral("weighing"));
    // Counts characters, not deltas: "weigh" and "ing" make 5 + 3 = 8.
    QCOMPARE(step.response->thinkingChars, 8);
    QCOMPARE(step.response->text, QStringLiteral("done"));
    QCOMPARE(thoughts.size(), 2);
}

// Takes one turn through two rounds of tool calls and a final text. The three steps are answered
// one after the other while the service sees a single stream.
void TestCloudProvider::toolRounds()
{
    QSignalSpy partials(m_provider.get(), &AgentV1ModelProvider::toolPartial);
    Step &first = newStep();
    // Kept, because later requests must contain the conversation from its start; withResults works
    // on a copy and leaves this one as it is.
    const ModelRequest start = userRequest(QStringLiteral("run-r"));
    m_provider->requestNext(start, first.fn());
    QTRY_COMPARE(m_service->opened.size(), 1);
    // Two requests in one batch make one round.
    m_service->send(1, frame(text(QStringLiteral("looking")))
                           + frame(exec(11, 7, readArgs(QStringLiteral("a.txt")), QStringLiteral("c1")))
                           + frame(exec(12, 7, readArgs(QStringLiteral("b.txt")), QStringLiteral("c2"))));
    // The step is answered once with both calls. Had the provider answered at the first exec
    // frame, the second call would be missing here.
    QTRY_COMPARE(first.calls, 1);
    QCOMPARE(first.response->finishReason, QStringLiteral("tool_calls"));
    // Not finished: the turn stays open in the provider and waits for the results.
    QVERIFY(!first.response->finished);
    QCOMPARE(first.response->text, QStringLiteral("looking"));
    QCOMPARE(first.response->toolCalls.size(), 2);
    QCOMPARE(first.response->toolCalls.at(0).id, QStringLiteral("c1"));
    QCOMPARE(first.response->toolCalls.at(1).name, QStringLiteral("Read"));
    QCOMPARE(first.response->toolCalls.at(1).arguments.value(QStringLiteral("path")).toString(), QStringLiteral("b.txt"));
    // One partial notice for a call, so a listener can show the calls before the round is handed
    // over.
    QCOMPARE(partials.size(), 2);

    Step &second = newStep();
    // Contents are given in the order of the calls, so "alpha-content" belongs to c1 and
    // "beta-content" to c2.
    const ModelRequest results =
        withResults(start, first.response->toolCalls, {QStringLiteral("alpha-content"), QStringLiteral("beta-content")});
    m_provider->requestNext(results, second.fn());
    QTRY_COMPARE(m_service->appendsOf(QStringLiteral("exec")).size(), 2);
    const QList<Append> execs = m_service->appendsOf(QStringLiteral("exec"));
    QVERIFY(execs.at(0).message.contains("alpha-content"));
    QVERIFY(execs.at(1).message.contains("beta-content"));
    // Numbering goes on from the run request, which was 0: the results are 1 and 2, in the order
    // of the calls and under the same session id.
    QCOMPARE(execs.at(0).seq, 1);
    QCOMPARE(execs.at(1).seq, 2);
    QCOMPARE(execs.at(1).sessionId, m_service->sessionOf(1));

    // The next round, on the same stream.
    m_service->send(1, frame(exec(13, 2, ProtoWire::encodeString(1, QStringLiteral("make")), QStringLiteral("c3"))));
    // The second step is answered by a call of another kind: request field 2 reaches the engine as
    // Shell, where 7 was Read.
    QTRY_COMPARE(second.calls, 1);
    QCOMPARE(second.response->toolCalls.size(), 1);
    QCOMPARE(second.response->toolCalls.first().name, QStringLiteral("Shell"));
    // Text belongs to the step in which it arrived. "looking" was handed over with the first step
    // and must not come again.
    QCOMPARE(second.response->text, QString());

    Step &third = newStep();
    // The request now holds both rounds, three results in all, but the count of exec appends goes
    // from 2 to 3 and not to 5: results already sent are not sent again.
    m_provider->requestNext(withResults(results, second.response->toolCalls, {QStringLiteral("built")}), third.fn());
    QTRY_COMPARE(m_service->appendsOf(QStringLiteral("exec")).size(), 3);
    m_service->send(1, frame(text(QStringLiteral("all done"))) + frame(turnEnded(5, 5)));
    QTRY_COMPARE(third.calls, 1);
    QCOMPARE(third.response->text, QStringLiteral("all done"));
    // The three steps shared one stream, and none of the earlier callbacks was called a second
    // time.
    QCOMPARE(m_service->opened.size(), 1);
    QCOMPARE(first.calls, 1);
    QCOMPARE(second.calls, 1);
}

// A 401 on the stream leads to one forced token check and a second stream, without the step
// hearing of it.
void TestCloudProvider::refusedStreamRefreshesOnce()
{
    m_service->server.enqueueResponse("POST", QString::fromLatin1(kRunPath),
                                      StubHttpResponse::json(401, R"({"error":"expired"})"));
    Step &step = newStep();
    m_provider->requestNext(userRequest(QStringLiteral("run-401")), step.fn());
    // The refused post counts as a run but not as an opened stream, hence one opened stream beside
    // two runs.
    QTRY_COMPARE(m_service->opened.size(), 1);
    QCOMPARE(m_forcedChecks, 1);
    QCOMPARE(m_service->runs.size(), 2);
    QCOMPARE(m_service->runs.at(1).header("Authorization"), QByteArray("Bearer tok-2"));
    QTRY_COMPARE(m_service->appends.size(), 1);
    // The run request goes to the new session only, numbered from 0.
    QCOMPARE(m_service->appends.first().sessionId, m_service->sessionOf(2));
    // The retry takes a new session id instead of reusing the refused one, so its appends can
    // start again from 0.
    QVERIFY(m_service->sessionOf(1) != m_service->sessionOf(2));
    QCOMPARE(m_service->appends.first().seq, 0);
    QCOMPARE(step.calls, 0);
    // Streams are numbered by opening and sessions by run: stream 1 here belongs to the second
    // run, whose session was read with sessionOf(2).
    m_service->send(1, frame(text(QStringLiteral("fine"))) + frame(turnEnded(1, 1)));
    QTRY_COMPARE(step.calls, 1);
    QVERIFY(step.response->ok);
    QCOMPARE(step.response->text, QStringLiteral("fine"));
}

// Here the stream is accepted and the append is refused. Only the append is repeated, because the
// open stream is still good.
void TestCloudProvider::refusedAppendIsPostedAgain()
{
    m_service->server.enqueueResponse("POST", QString::fromLatin1(kAppendPath), StubHttpResponse::json(401));
    Step &step = newStep();
    m_provider->requestNext(userRequest(QStringLiteral("run-a401")), step.fn());
    QTRY_COMPARE(m_service->appends.size(), 2);
    QCOMPARE(m_forcedChecks, 1);
    const Append &refused = m_service->appends.at(0);
    const Append &again = m_service->appends.at(1);
    // The repetition is the same message down to the byte, with its old number. A new number would
    // leave a gap at 0 in what the service accepted.
    QCOMPARE(again.body, refused.body);
    QCOMPARE(again.seq, 0);
    QCOMPARE(again.sessionId, m_service->sessionOf(1));
    // The stream stayed: the turn goes on on it.
    QCOMPARE(m_service->runs.size(), 1);
    m_service->send(1, frame(text(QStringLiteral("ok"))) + frame(turnEnded(1, 1)));
    QTRY_COMPARE(step.calls, 1);
    QVERIFY(step.response->ok);
}

// One refresh is allowed for a refusal in a turn: the stream's 401 uses it up, so the append's 401
// afterwards ends the turn instead of starting another round of refreshing.
void TestCloudProvider::secondRefusalIsNotRetried()
{
    m_service->server.enqueueResponse("POST", QString::fromLatin1(kRunPath), StubHttpResponse::json(401));
    m_service->server.enqueueResponse("POST", QString::fromLatin1(kAppendPath), StubHttpResponse::json(401));
    Step &step = newStep();
    m_provider->requestNext(userRequest(QStringLiteral("run-2x401")), step.fn());
    QTRY_COMPARE(step.calls, 1);
    QCOMPARE(m_forcedChecks, 1);
    // The failure names the append, the later of the two refusals, and keeps its HTTP status in
    // the message.
    QCOMPARE(step.response->errorCode, QStringLiteral("rivode_bidi_append_failed"));
    QCOMPARE(step.response->errorMessage, QStringLiteral("BidiAppend failed (401)"));
}

// The token runs out after the turn has started: the result of a tool is refused, refreshed for
// and posted again while the stream stays open.
void TestCloudProvider::refusedResultAppendMidTurn()
{
    Step &first = newStep();
    const ModelRequest start = userRequest(QStringLiteral("run-mid"));
    m_provider->requestNext(start, first.fn());
    QTRY_COMPARE(m_service->appends.size(), 1);
    m_service->send(1, frame(exec(21, 7, readArgs(QStringLiteral("a.txt")), QStringLiteral("m1"))));
    QTRY_COMPARE(first.calls, 1);
    // Queued after the run request went through, so the 401 meets the next append, which is the
    // result sent below.
    m_service->server.enqueueResponse("POST", QString::fromLatin1(kAppendPath), StubHttpResponse::json(401));
    Step &second = newStep();
    m_provider->requestNext(withResults(start, first.response->toolCalls, {QStringLiteral("result-a")}), second.fn());
    QTRY_COMPARE(m_service->appendsOf(QStringLiteral("exec")).size(), 2);
    QCOMPARE(m_forcedChecks, 1);
    const QList<Append> execs = m_service->appendsOf(QStringLiteral("exec"));
    // Same body and same number 1 as in the refused post: a result must not look like a second one
    // to the service.
    QCOMPARE(execs.at(1).body, execs.at(0).body);
    QCOMPARE(execs.at(1).seq, 1);
    QCOMPARE(m_service->runs.size(), 1);
    // The token is read anew for the repeated post, so it carries what the forced check stored.
    QCOMPARE(m_service->server.requests().last().header("Authorization"), QByteArray("Bearer tok-2"));
    m_service->send(1, frame(text(QStringLiteral("read it"))) + frame(turnEnded(1, 1)));
    QTRY_COMPARE(second.calls, 1);
    QVERIFY(second.response->ok);
    QCOMPARE(second.response->text, QStringLiteral("read it"));
}

// The service may park values with the client and ask for them later. The store belongs to the
// provider, not to the turn, so a value set in one run is found in the next.
void TestCloudProvider::keyValuesOutliveTurns()
{
    using namespace ProtoWire;
    Step &one = newStep();
    m_provider->requestNext(userRequest(QStringLiteral("run-kv1")), one.fn());
    QTRY_COMPARE(m_service->opened.size(), 1);
    // The key holds a control byte, so a store that took keys for printable or zero-ended text
    // would show here. The escape ends after 01 because k is no hex digit.
    const QByteArray key = encodeString(1, QStringLiteral("blob\x01key"));
    // Field 4 carries a store request: its field 1 is the request's number, and field 3 means set,
    // with the key in field 1 and the value in field 2. The client confirms with a kv append.
    m_service->send(1, frame(encodeMessage(4, encodeInt64(1, 9) + encodeMessage(3, key + encodeBytes(2, "stored-value")))));
    QTRY_COMPARE(m_service->appendsOf(QStringLiteral("kv")).size(), 1);
    m_service->send(1, frame(turnEnded(1, 1)));
    QTRY_COMPARE(one.calls, 1);

    Step &two = newStep();
    // A different run id, so nothing but the provider itself links the two turns.
    m_provider->requestNext(userRequest(QStringLiteral("run-kv2")), two.fn());
    QTRY_COMPARE(m_service->opened.size(), 2);
    // The same envelope with field 2 instead of 3 asks for the value of the key; the answer is the
    // second kv append.
    m_service->send(2, frame(encodeMessage(4, encodeInt64(1, 10) + encodeMessage(2, key))));
    QTRY_COMPARE(m_service->appendsOf(QStringLiteral("kv")).size(), 2);
    QVERIFY(m_service->appendsOf(QStringLiteral("kv")).at(1).message.contains("stored-value"));
}

// A stream lost between two steps cannot be reported, since no callback is waiting. The provider
// remembers it and acts when the results arrive.
void TestCloudProvider::lostStreamWhileToolsRun()
{
    Step &first = newStep();
    const ModelRequest start = userRequest(QStringLiteral("run-lost"));
    m_provider->requestNext(start, first.fn());
    QTRY_COMPARE(m_service->appends.size(), 1);
    m_service->send(1, frame(exec(31, 7, readArgs(QStringLiteral("a.txt")), QStringLiteral("l1"))));
    QTRY_COMPARE(first.calls, 1);
    // The stream goes while the engine runs the tool: nobody is told yet.
    m_service->server.streamCut(1);
    QTRY_VERIFY(!m_service->server.streamOpen(1));
    // Gives a wrong second answer time to arrive; the check right after would otherwise pass
    // simply for being early.
    QTest::qWait(100);
    QCOMPARE(first.calls, 1);
    // The turn is still on the books although its stream is gone, as the engine is going to come
    // back with results.
    QCOMPARE(m_provider->inflightCount(), 1);
    // The results start a new turn that sends the whole conversation again.
    Step &second = newStep();
    m_provider->requestNext(withResults(start, first.response->toolCalls, {QStringLiteral("late-result")}), second.fn());
    QTRY_COMPARE(m_service->opened.size(), 2);
    QTRY_COMPARE(m_service->appendsOf(QStringLiteral("run")).size(), 2);
    // The new turn has its own session and sends a run request rather than an exec result, because
    // the service knows nothing of the old session's calls here.
    QCOMPARE(m_service->appendsOf(QStringLiteral("run")).at(1).sessionId, m_service->sessionOf(2));
    m_service->send(2, frame(text(QStringLiteral("again"))) + frame(turnEnded(1, 1)));
    QTRY_COMPARE(second.calls, 1);
    QVERIFY(second.response->ok);
    // The first callback was used up by the tool calls and stays at one call through the whole
    // recovery.
    QCOMPARE(first.calls, 1);
}

// Rows vary what was sent once and what keeps being sent. The expected message depends on whether
// content had come: nothing so far gives "no answer", content followed by none gives "cut off".
void TestCloudProvider::quietStreams_data()
{
    QTest::addColumn<QByteArray>("streamed");
    // Sent every 0.2 s while the turn runs; none when empty.
    QTest::addColumn<QByteArray>("beat");
    QTest::addColumn<QString>("message");

    const QString none = QStringLiteral("The model service sent no answer for 1 s");
    const QString cut = QStringLiteral("The model service went quiet for 1 s in the middle of its answer; the answer is cut off");
    // Sent again and again in the rows that follow; the stream is then busy on the wire without
    // bringing the answer forward.
    const QByteArray beat = frame(heartbeat());
    const QByteArray emptyText = frame(text(QString()));
    const QByteArray emptyThinking = frame(thinking(QString()));
    QTest::newRow("nothing at all") << QByteArray() << QByteArray() << none;
    QTest::newRow("only heartbeats") << QByteArray() << beat << none;
    QTest::newRow("partial text, then silence") << frame(text(QStringLiteral("partial"))) << QByteArray() << cut;
    QTest::newRow("partial text, then only heartbeats") << frame(text(QStringLiteral("partial"))) << beat << cut;
    QTest::newRow("thinking, then silence") << frame(thinking(QStringLiteral("hmm"))) << QByteArray() << cut;
    QTest::newRow("only empty text deltas") << QByteArray() << emptyText << none;
    QTest::newRow("only empty thinking deltas") << QByteArray() << emptyThinking << none;
    QTest::newRow("partial text, then empty text deltas") << frame(text(QStringLiteral("partial"))) << emptyText << cut;
    QTest::newRow("thinking, then empty thinking and text deltas")
        << frame(thinking(QStringLiteral("hmm"))) << emptyThinking + emptyText << cut;
    // An envelope with no message in it, and an update of a kind without content.
    const QByteArray keepAlive("\x00\x00\x00\x00\x00", 5);
    // The length is given because the literal contains a zero byte: built without it, the array
    // would end there. The same holds for the envelope above.
    const QByteArray emptyOther = frame(QByteArray("\x0a\x02\x7a\x00", 4));
    QTest::newRow("only keep-alive frames") << QByteArray() << keepAlive << none;
    QTest::newRow("partial text, then keep-alive frames") << frame(text(QStringLiteral("partial"))) << keepAlive << cut;
    QTest::newRow("only empty updates of another kind") << QByteArray() << emptyOther << none;
    QTest::newRow("thinking, then empty updates of another kind")
        << frame(thinking(QStringLiteral("hmm"))) << emptyOther + keepAlive << cut;
}

// A stream that stays open but quiet past the budget is no answer.
void TestCloudProvider::quietStreams()
{
    QFETCH(QByteArray, streamed);
    QFETCH(QByteArray, beat);
    QFETCH(QString, message);
    // The budget is lowered before the request, so the turn runs under it from the start; the
    // expected messages name it as 1 s.
    m_settings->setAiTimeoutMs(1000);
    QCOMPARE(m_provider->idleBudgetMs(), 1000);
    Step &step = newStep();
    m_provider->requestNext(userRequest(QStringLiteral("run-quiet")), step.fn());
    QTRY_COMPARE(m_service->opened.size(), 1);
    if (!streamed.isEmpty())
        m_service->send(1, streamed);
    // Heartbeats and empty deltas keep the stream alive but are no progress.
    QTimer beating;
    // The beat is captured by value, and the timer is a local object, so it stops with the
    // function even when a check returns early.
    connect(&beating, &QTimer::timeout, this, [this, beat] { m_service->send(1, beat); });
    if (!beat.isEmpty())
        beating.start(200);
    // At one beat in 200 ms about five fall into the budget of 1000 ms. If they counted as
    // progress, the step would stay unanswered and this wait would run out.
    QTRY_COMPARE_WITH_TIMEOUT(step.calls, 1, 10000);
    beating.stop();
    const ModelResponse &r = *step.response;
    QVERIFY(!r.ok);
    QCOMPARE(r.errorCode, QStringLiteral("model_network_error"));
    QCOMPARE(r.errorMessage, message);
    // The turn is gone from the provider by the time its failure is told, and the stream is closed
    // from the client's side.
    QCOMPARE(m_provider->inflightCount(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(!m_service->server.streamOpen(1), 10000);
}

// The expected messages are whole, since they quote the start of what came: up to 16 bytes of the
// frame in hex, which makes a broken stream recognisable in a log.
void TestCloudProvider::oversizedAnswers_data()
{
    QTest::addColumn<QByteArray>("streamed");
    QTest::addColumn<QString>("message");

    // The length field promises 4294967295 bytes against a limit of 33554432, which is 32 MiB. The
    // quoted 16 bytes are the 5 of the header and 11 of the letter a, 61 in hex.
    QTest::newRow("header promising 4 GiB")
        << QByteArray::fromHex("00ffffffff") + QByteArray(256 * 1024, 'a')
        << QStringLiteral("protocol error: envelope of 4294967295 bytes exceeds the limit of 33554432 bytes "
                          "header=00 ff ff ff ff 61 61 61 61 61 61 61 61 61 61 61");
    // A body that starts like JSON instead of an envelope is shown as text. Its first 240
    // characters are the 11 up to the opening quote of the value and 229 times x.
    const QByteArray endless = "{\"detail\":\"" + QByteArray(256 * 1024, 'x');
    QTest::newRow("JSON error body that never ends") << endless << QString::fromUtf8(endless.left(240));
    // No compression is agreed: read as plain protobuf it would pass for other fields.
    QByteArray compressed = frame(text(QStringLiteral("packed")));
    // Sets the first byte of the envelope, its flags, to 1 and leaves the rest as it was. The
    // length 0c is 12 payload bytes; with the header that is 17, so the quote stops one byte
    // before the end, at the e of "packed".
    compressed[0] = 1;
    QTest::newRow("frame marked compressed")
        << compressed
        << QStringLiteral("Refused a compressed Connect frame: no compression was agreed header=01 00 00 00 0c 0a 0a 0a "
                          "08 0a 06 70 61 63 6b 65");
}

// What the reader would have to buffer without bound, or cannot read as
// sent, is refused at once and the stream dropped, without waiting for the rest.
void TestCloudProvider::oversizedAnswers()
{
    QFETCH(QByteArray, streamed);
    QFETCH(QString, message);
    Step &step = newStep();
    m_provider->requestNext(userRequest(QStringLiteral("run-big")), step.fn());
    QTRY_COMPARE_WITH_TIMEOUT(m_service->opened.size(), 1, 10000);
    // The stream is left open after this write. A reader that waited for the promised rest would
    // run into the time limit of the next line.
    m_service->send(1, streamed);
    QTRY_COMPARE_WITH_TIMEOUT(step.calls, 1, 10000);
    const ModelResponse &r = *step.response;
    QVERIFY(!r.ok);
    // The three rows share one code; the message tells them apart.
    QCOMPARE(r.errorCode, QStringLiteral("rivode_bad_frame"));
    QCOMPARE(r.errorMessage, message);
    QTRY_VERIFY_WITH_TIMEOUT(!m_service->server.streamOpen(1), 10000);
}

// Text and thinking are both kept until the step is answered, so the cap has to hold for either of
// them.
void TestCloudProvider::endlessAnswerIsCut_data()
{
    QTest::addColumn<bool>("thinking");
    QTest::newRow("text without end") << false;
    QTest::newRow("thinking without end") << true;
}

// Valid frames that never stop end the turn at the cap, with memory held to it.
void TestCloudProvider::endlessAnswerIsCut()
{
    QFETCH(bool, thinking);
    // A lower cap than a run would use keeps the test short; it is passed on to the provider
    // before the turn starts.
    constexpr qint64 kCap = 16LL * 1024 * 1024;
    m_provider->setTextCapBytes(kCap);
    // The baseline for the growth measured below. A 0 would mean that the figure could not be
    // read, and the test stops there.
    const qint64 rssBefore = residentBytes();
    QVERIFY(rssBefore > 0);
    Step &step = newStep();
    m_provider->requestNext(userRequest(QStringLiteral("run-endless")), step.fn());
    QTRY_COMPARE_WITH_TIMEOUT(m_service->opened.size(), 1, 10000);
    const QString piece(4096, QLatin1Char('w'));
    QByteArray chunk;
    // Frames of slightly more than 4096 bytes are joined until 256 KiB are reached, which takes 64
    // of them, so that one send keeps the provider busy for a while.
    while (chunk.size() < 256 * 1024)
        chunk += frame(thinking ? ModelServiceTest::thinking(piece) : text(piece));
    qint64 taken = 0;
    // Adds up the characters handed on. The text is ASCII, so a character is a byte on the wire
    // and the sum can be set against fed, which also counts the small overhead of the frames.
    const auto count = [&taken](const QString &, const QString &delta) { taken += delta.size(); };
    connect(m_provider.get(), &AgentV1ModelProvider::tokenDelta, this, count);
    connect(m_provider.get(), &AgentV1ModelProvider::thinkingDelta, this, count);
    qint64 peak = rssBefore;
    qint64 fed = 0;
    QElapsedTimer clock;
    clock.start();
    // Fed as fast as the provider takes it (a few MiB ahead), for as long as
    // the stream is open: what waits between the two sides stays small.
    const qint64 bound = kCap + 50LL * 1024 * 1024;
    // Three ways out: the provider answered, a minute went by, or memory passed the bound. Leaving
    // early in the last case keeps a runaway test from exhausting the machine.
    while (step.calls == 0 && clock.elapsed() < 60000 && peak - rssBefore < bound) {
        const qint64 backlog = m_service->server.streamBacklog(1);
        // Sends while less than 1 MiB waits in the server and the provider is less than 4 MiB
        // behind. Without these limits the measured memory would be the feeder's own queue. A
        // negative backlog stops the feeding.
        if (backlog >= 0 && backlog < 1024 * 1024 && fed - taken < 4 * 1024 * 1024) {
            QVERIFY(m_service->send(1, chunk));
            fed += chunk.size();
        }
        // The loop does not return to Qt by itself, so sockets, signals and the provider get their
        // turn here, for up to 50 ms.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        // The peak is sampled after the events of a pass, when what they buffered is still held.
        peak = qMax(peak, residentBytes());
    }
    QVERIFY2(peak - rssBefore < bound, qPrintable(QStringLiteral("resident set grew by %1 bytes").arg(peak - rssBefore)));
    QCOMPARE(step.calls, 1);
    const ModelResponse &r = *step.response;
    QVERIFY(!r.ok);
    QCOMPARE(r.errorCode, QStringLiteral("model_output_too_large"));
    QCOMPARE(r.errorMessage, QStringLiteral("The model's answer grew past 16 MiB; the turn was ended"));
    // A turn ended at the cap hands over no text, so the engine does not take the cut part for an
    // answer.
    QVERIFY(r.text.isEmpty());
    // At 4096 characters a frame the cap is passed after about 8 MiB on the wire.
    QVERIFY2(fed >= 8 * 1024 * 1024, qPrintable(QString::number(fed)));
    QTRY_VERIFY_WITH_TIMEOUT(!m_service->server.streamOpen(1), 10000);
}

// The two rows differ in what the provider meets: a connection that looks alive and dies on use,
// or a port where nobody listens for a moment.
void TestCloudProvider::backendRestart_data()
{
    QTest::addColumn<bool>("dropsNextRequest"); // else it closes its idle connections as it stops
    QTest::newRow("the next request meets a kept-alive connection the service drops") << true;
    QTest::newRow("the service closed its kept-alive connections and is not back yet") << false;
}

// The service restarts on its port while the provider holds kept-alive
// connections to it: the next turn still gets through, once it is back.
void TestCloudProvider::backendRestart()
{
    QFETCH(bool, dropsNextRequest);
    const auto streamTurn = [this](Step &step) {
        QTRY_COMPARE_WITH_TIMEOUT(m_service->appendsOf(QStringLiteral("run")).size(), 1, 15000);
        m_service->send(1, frame(text(QStringLiteral("hi"))) + frame(turnEnded(1, 1)));
        QTRY_COMPARE_WITH_TIMEOUT(step.calls, 1, 10000);
        m_service->finish(1);
    };
    Step &before = newStep();
    m_provider->requestNext(userRequest(QStringLiteral("run-before")), before.fn());
    streamTurn(before);
    // A failed QTRY in the lambda leaves the lambda, not the test, so the outcome is checked here
    // again, with the response tested before it is read.
    QVERIFY(before.response && before.response->ok);

    // Remembered because the provider keeps the address set in init; the new service must come
    // back on this very port.
    const quint16 port = m_service->server.port();
    // The old service lives on in this function, while the member already holds its successor,
    // which does not listen yet.
    std::unique_ptr<ModelService> old = std::move(m_service);
    m_service = std::make_unique<ModelService>();
    // Back up on the same port a moment after it went.
    const auto comeBack = [this, port] {
        // Leaves a gap of 300 ms in which the port is closed, so a retry has to outlast it. The
        // port must have been given up first, which is why comeBack is called after old.reset().
        QTimer::singleShot(300, this, [this, port] { QVERIFY(m_service->listen(port)); });
    };
    if (dropsNextRequest) {
        // A response that closes the connection without a word. It is set for the fallback and for
        // both paths, so whichever request comes first is dropped.
        StubHttpResponse drop;
        drop.dropConnection = true;
        old->server.setFallback(drop);
        old->server.setResponse("POST", QString::fromLatin1(kRunPath), drop);
        old->server.setResponse("POST", QString::fromLatin1(kAppendPath), drop);
        // The first request brings the old service down. That is put off to the next pass of the
        // event loop, because the signal is still being sent by the server that would be deleted.
        connect(&old->server, &StubHttpServer::requestReceived, this, [this, &old, comeBack] {
            QTimer::singleShot(0, this, [&old, comeBack] {
                // A second request may have queued another of these calls before the first one
                // ran. The test for null keeps the port from being opened twice.
                if (!old)
                    return;
                old.reset();
                comeBack();
            });
        });
    } else {
        // Closes what is idle first, so the provider can notice the loss before its next request;
        // then the listener itself goes.
        old->server.closeIdleConnections();
        old.reset();
        comeBack();
    }

    Step &after = newStep();
    m_provider->requestNext(userRequest(QStringLiteral("run-after")), after.fn());
    // The sum becomes 1 on either outcome, a failed step or an opened stream, so a failure is
    // reported at once with its message instead of as a time-out.
    QTRY_COMPARE_WITH_TIMEOUT(after.calls + int(m_service->opened.size()), 1, 15000);
    QVERIFY2(after.calls == 0, qPrintable(after.response->errorCode + QLatin1Char(' ') + after.response->errorMessage));
    streamTurn(after);
    QVERIFY(after.response);
    QVERIFY2(after.response->ok, qPrintable(after.response->errorMessage));
    QCOMPARE(after.response->text, QStringLiteral("hi"));
    // The new service saw one run: an attempt that failed on the way left no second stream behind.
    QCOMPARE(m_service->runs.size(), 1);
    QCOMPARE(m_service->appendsOf(QStringLiteral("run")).first().sessionId, m_service->sessionOf(1));
}

// Request number 0 and an empty call id give the provider nothing to tell two calls apart by, so
// it has to make up ids of its own.
void TestCloudProvider::execRequestsWithoutIds()
{
    Step &first = newStep();
    const ModelRequest start = userRequest(QStringLiteral("run-noid"));
    m_provider->requestNext(start, first.fn());
    QTRY_COMPARE_WITH_TIMEOUT(m_service->appends.size(), 1, 10000);
    m_service->send(1, frame(exec(0, 7, readArgs(QStringLiteral("a.txt")), QString()))
                           + frame(exec(0, 7, readArgs(QStringLiteral("b.txt")), QString())));
    QTRY_COMPARE_WITH_TIMEOUT(first.calls, 1, 10000);
    const QList<ModelToolCall> calls = first.response->toolCalls;
    QCOMPARE(calls.size(), 2);
    QVERIFY(calls.at(0).id.startsWith(QLatin1String("exec_0")));
    QVERIFY(calls.at(1).id.startsWith(QLatin1String("exec_0")));
    // Both start with "exec_0" but must differ, otherwise the two results could not be matched to
    // their requests.
    QVERIFY2(calls.at(0).id != calls.at(1).id, qPrintable(calls.at(0).id));
    QCOMPARE(calls.at(0).arguments.value(QStringLiteral("path")).toString(), QStringLiteral("a.txt"));
    QCOMPARE(calls.at(1).arguments.value(QStringLiteral("path")).toString(), QStringLiteral("b.txt"));

    // Each result goes back as the answer of its own request.
    Step &second = newStep();
    m_provider->requestNext(withResults(start, calls, {QStringLiteral("alpha-content"), QStringLiteral("beta-content")}),
                            second.fn());
    QTRY_COMPARE_WITH_TIMEOUT(m_service->appendsOf(QStringLiteral("exec")).size(), 2, 10000);
    const QList<Append> execs = m_service->appendsOf(QStringLiteral("exec"));
    QVERIFY(execs.at(0).message.contains("alpha-content"));
    // The made-up id goes back to the service with the result, so an id must stay the same from
    // the call to its answer.
    QVERIFY(execs.at(0).message.contains(calls.at(0).id.toUtf8()));
    QVERIFY(execs.at(1).message.contains("beta-content"));
    QVERIFY(execs.at(1).message.contains(calls.at(1).id.toUtf8()));
}

// Pairs ways for a stream to end with the code the engine sees. Rows with a status other than 200
// never open a stream; the others send something and then end as the number in "end" says.
void TestCloudProvider::endings_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("streamed");
    QTest::addColumn<int>("end"); // 0 clean with envelope, 1 clean without it, 2 cut
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("message");

    QTest::newRow("501 from the service") << 501 << QByteArray() << QByteArray() << 0
                                          << QStringLiteral("agent_runtime_pending")
                                          << QStringLiteral("AgentRuntime is not available for this model yet");
    QTest::newRow("502 with a JSON body") << 502 << QByteArray(R"({"error":{"message":"upstream down"}})")
                                          << QByteArray() << 0 << QStringLiteral("rivode_bad_frame")
                                          << QStringLiteral("upstream down");
    QTest::newRow("502 with no body") << 502 << QByteArray() << QByteArray() << 0
                                      << QStringLiteral("model_network_error")
                                      << QStringLiteral("RunSSE closed without turn_ended");
    // Seven bytes are the 5 of the header and 2 of the payload, so the connection ends with a
    // frame begun and not finished. That is a bad frame, unlike a cut between two frames.
    QTest::newRow("cut mid-envelope") << 200 << QByteArray() << frame(text(QStringLiteral("abc"))).left(7) << 2
                                      << QStringLiteral("rivode_bad_frame") << QString();
    QTest::newRow("text, then closed without end envelope")
        << 200 << QByteArray() << frame(text(QStringLiteral("half"))) << 1 << QStringLiteral("model_network_error")
        << QStringLiteral("RunSSE closed without turn_ended");
    QTest::newRow("text, then cut") << 200 << QByteArray() << frame(text(QStringLiteral("half"))) << 2
                                    << QStringLiteral("model_network_error")
                                    << QStringLiteral("RunSSE closed without turn_ended");
    // The end envelope counts as a proper end even without a turn_ended message. The step then
    // succeeds, but with an empty finish reason, where textTurn got "stop".
    QTest::newRow("text, then a clean end") << 200 << QByteArray() << frame(text(QStringLiteral("whole"))) << 0
                                            << QString() << QString();
    // The second argument marks the envelope as the trailer. An error in it fails the turn
    // although the HTTP status was 200 and the stream closed in order.
    QTest::newRow("trailer with an error")
        << 200 << QByteArray() << ConnectFraming::encode(R"({"error":{"code":"internal","message":"boom"}})", true) << 0
        << QStringLiteral("rivode_connect_trailer") << QString();
}

void TestCloudProvider::endings()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, streamed);
    QFETCH(int, end);
    QFETCH(QString, code);
    QFETCH(QString, message);

    // The queued answer replaces the stream for the one request this test makes.
    if (status != 200)
        m_service->server.enqueueResponse("POST", QString::fromLatin1(kRunPath), StubHttpResponse::json(status, body));
    Step &step = newStep();
    m_provider->requestNext(userRequest(QStringLiteral("run-end")), step.fn());
    if (status == 200) {
        QTRY_COMPARE(m_service->opened.size(), 1);
        m_service->send(1, streamed);
        if (end == 2) {
            // Before the cut the run request must have arrived and the event loop must have run
            // once, so that the frame is on its way and the cut does not discard it.
            QTRY_VERIFY(m_service->appends.size() >= 1);
            QTest::qWait(0);
            m_service->server.streamCut(1);
        } else {
            // With end 0 the end envelope is sent before the response closes; with end 1 the
            // response just closes.
            m_service->finish(1, end == 0);
        }
    }
    QTRY_COMPARE(step.calls, 1);
    const ModelResponse &r = *step.response;
    // The row without a code is the one that succeeds, and its text is the "whole" of the table.
    if (code.isEmpty()) {
        QVERIFY2(r.ok, qPrintable(r.errorCode + QLatin1Char(' ') + r.errorMessage));
        QCOMPARE(r.text, QStringLiteral("whole"));
        QCOMPARE(r.finishReason, QString());
        return;
    }
    QVERIFY(!r.ok);
    QCOMPARE(r.errorCode, code);
    if (!message.isEmpty())
        QVERIFY2(r.errorMessage.contains(message), qPrintable(r.errorMessage));
    // Text that came before a failure is not handed over as an answer: the rows that streamed
    // "half" end with an empty text too.
    QCOMPARE(r.text, QString());
}

// A heartbeat is an append like the others, so it takes the next number of the session and must
// not overtake the run request.
void TestCloudProvider::heartbeatFollowsRunRequest()
{
    Step &step = newStep();
    m_provider->requestNext(userRequest(QStringLiteral("run-hb")), step.fn());
    QTRY_COMPARE_WITH_TIMEOUT(m_service->appendsOf(QStringLiteral("heartbeat")).size(), 1, 10000);
    QCOMPARE(m_service->appends.first().kind, QStringLiteral("run"));
    const Append hb = m_service->appendsOf(QStringLiteral("heartbeat")).first();
    // Compared byte for byte and with its length given, since the second byte is zero.
    QCOMPARE(hb.message, QByteArray("\x3a\x00", 2));
    // The run request has number 0, so the heartbeat gets 1.
    QCOMPARE(hb.seq, 1);
    QCOMPARE(step.calls, 0);
}

void TestCloudProvider::untrustedBaseUrlIsRefused()
{
    QTcpServer elsewhere;
    // Port 0 lets the system choose a free one. Where the address cannot be bound, the test is
    // skipped rather than failed.
    if (!elsewhere.listen(QHostAddress(QStringLiteral("127.0.0.2")), 0))
        QSKIP("127.0.0.2 is not reachable here");
    QSignalSpy connections(&elsewhere, &QTcpServer::newConnection);
    m_settings->setApiBaseUrl(QStringLiteral("http://127.0.0.2:%1").arg(elsewhere.serverPort()));
    QCOMPARE(m_settings->apiBaseUrl(), QStringLiteral("http://127.0.0.2:%1").arg(elsewhere.serverPort()));
    Step &step = newStep();
    m_provider->requestNext(userRequest(QStringLiteral("run-far")), step.fn());
    // The refusal comes within requestNext, before a token check or a socket, so no waiting is
    // needed.
    QCOMPARE(step.calls, 1);
    QCOMPARE(step.response->errorCode, QStringLiteral("cloud_api_required"));
    QCOMPARE(step.response->errorMessage,
             QStringLiteral("HTTPS is required for remote vorlex-server addresses. Loopback HTTP is allowed."));
    // Lets a connection that was opened all the same arrive before the count is read.
    QTest::qWait(50);
    QCOMPARE(connections.size(), 0);
    QCOMPARE(m_provider->inflightCount(), 0);
}

// Crosses where a redirect points with what is redirected: the post that opens the stream, or an
// append of a stream already open. Either request carries the credentials.
void TestCloudProvider::redirectRefused_data()
{
    QTest::addColumn<RedirectRig::Target>("target");
    QTest::addColumn<bool>("streamAnswers"); // the stream opens; its appends are redirected
    QTest::newRow("stream sent to another host") << RedirectRig::Target::OtherHost << false;
    QTest::newRow("stream sent to another port") << RedirectRig::Target::OtherPort << false;
    QTest::newRow("stream sent from https to plain http") << RedirectRig::Target::PlainHttp << false;
    QTest::newRow("append sent to another host") << RedirectRig::Target::OtherHost << true;
    QTest::newRow("append sent from https to plain http") << RedirectRig::Target::PlainHttp << true;
    QTest::newRow("stream sent to a file: address") << RedirectRig::Target::FileAddress << false;
    QTest::newRow("append sent to a file: address") << RedirectRig::Target::FileAddress << true;
}

// Neither the token nor the user's own provider key follows a redirect away
// from the backend; the turn fails saying so.
void TestCloudProvider::redirectRefused()
{
    QFETCH(RedirectRig::Target, target);
    QFETCH(bool, streamAnswers);
    RedirectRig::Rig rig;
    // 307 asks the client to repeat the same method and body at the new place, so following it
    // would carry the whole post along. The last argument is what the landing place would answer.
    QVERIFY2(rig.start(target, 307, StubHttpResponse::json(200, "")), qPrintable(rig.error));
    if (streamAnswers) {
        // Lets the stream itself open at the backend, so that the first redirect the provider
        // meets is the one for its append.
        StubHttpResponse stream;
        stream.stream = true;
        stream.contentType = "application/connect+proto";
        rig.backend.setResponse("POST", QString::fromLatin1(kRunPath), stream);
    }
    m_settings->setApiBaseUrl(rig.backend.baseUrl());
    // Gives the provider a second secret to send beside the token. The checks below look for it in
    // a header of its own.
    QVERIFY(m_settings->setByokOpenAiApiKey(QStringLiteral("sk-own")));
    m_settings->setByokOpenAiEnabled(true);

    Step &step = newStep();
    m_provider->requestNext(userRequest(QStringLiteral("run-redirect")), step.fn());
    QTRY_COMPARE_WITH_TIMEOUT(step.calls, 1, 15000);
    const ModelResponse &r = *step.response;
    QVERIFY(!r.ok);
    QCOMPARE(r.errorCode, QStringLiteral("redirect_refused"));
    // The message names the place the redirect pointed to, which differs by row, so the rig
    // supplies it.
    QVERIFY2(r.errorMessage.startsWith(QLatin1String("Refused a redirect to ") + rig.landing()),
             qPrintable(r.errorMessage));
    QVERIFY(rig.backend.requestCount() >= 1);
    // The credentials did go to the backend itself; without this the empty list further down could
    // come from a provider that sends none at all.
    for (const StubHttpRequest &sent : rig.backend.requests()) {
        QCOMPARE(sent.header("Authorization"), QByteArray("Bearer tok-1"));
        QCOMPARE(sent.header("X-Vorlex-Byok-Api-Key"), QByteArray("sk-own"));
    }
    // The last request the backend saw is the redirected one: the append where the stream was
    // allowed to open, else the stream.
    QCOMPARE(rig.backend.requests().constLast().path,
             QString::fromLatin1(streamAnswers ? kAppendPath : kRunPath));
    QCOMPARE(rig.credentialsElsewhere(), QList<QByteArray>());
    QCOMPARE(rig.elsewhere.requestCount(), 0);
}

// Between requestNext and the answer of the token check no stream exists yet, but the run must
// already count as taken.
void TestCloudProvider::busyWhileAuthenticating()
{
    std::function<void(bool)> held;
    // Keeps the answer back instead of giving it, which holds the first request in the middle of
    // its check.
    m_provider->setEnsureFreshAccess([&held](std::function<void(bool)> done, bool) { held = done; });
    Step &first = newStep();
    Step &second = newStep();
    m_provider->requestNext(userRequest(QStringLiteral("run-b")), first.fn());
    // The same run id as the first. The second request is turned away within the call and must
    // leave the first one untouched.
    m_provider->requestNext(userRequest(QStringLiteral("run-b")), second.fn());
    QCOMPARE(second.calls, 1);
    QCOMPARE(second.response->errorCode, QStringLiteral("model_busy"));
    QVERIFY(held);
    // Lets the first request go on; it opens its stream and ends normally, although a second one
    // was refused meanwhile.
    held(true);
    QTRY_COMPARE(m_service->opened.size(), 1);
    m_service->send(1, frame(text(QStringLiteral("x"))) + frame(turnEnded(1, 1)));
    QTRY_COMPARE(first.calls, 1);
    QVERIFY(first.response->ok);
}

// Three parallel runs end in three ways: ended by the engine in silence, cancelled with an answer,
// and taken along when the provider is destroyed.
void TestCloudProvider::endingsFromTheEngine()
{
    Step &ended = newStep();
    Step &cancelled = newStep();
    Step &destroyed = newStep();
    m_provider->requestNext(userRequest(QStringLiteral("run-e1")), ended.fn());
    m_provider->requestNext(userRequest(QStringLiteral("run-e2")), cancelled.fn());
    m_provider->requestNext(userRequest(QStringLiteral("run-e3")), destroyed.fn());
    QTRY_COMPARE(m_service->opened.size(), 3);
    // The engine ended this run itself and expects no answer, so the callback is dropped: its
    // count is still 0 after the provider is gone.
    m_provider->endAgentSession(QStringLiteral("run-e1"));
    // Unknown run ids must pass without effect on the open runs; the count of open turns below
    // would show it.
    m_provider->endAgentSession(QStringLiteral("unknown"));
    m_provider->cancelRun(QStringLiteral("unknown"));
    m_provider->cancelRun(QStringLiteral("run-e2"));
    QCOMPARE(ended.calls, 0);
    // Cancelling answers before the call returns, without waiting for the network.
    QCOMPARE(cancelled.calls, 1);
    QCOMPARE(cancelled.response->errorCode, QStringLiteral("cancelled"));
    // Of three turns one was ended and one cancelled, which leaves run-e3.
    QCOMPARE(m_provider->inflightCount(), 1);
    // The destructor answers the last turn, still within this line. This is why the steps must
    // outlive the provider in cleanup too.
    m_provider.reset();
    QCOMPARE(destroyed.calls, 1);
    QCOMPARE(destroyed.response->errorMessage, QStringLiteral("Agent cancelled"));
    QCOMPARE(ended.calls, 0);
}

// Tells "not signed in" from "could not check". A user id or a refresh token shows that there is a
// session, so a failed check is then a network error; with neither of them the user has to sign
// in.
void TestCloudProvider::authFailures_data()
{
    QTest::addColumn<QString>("access");
    QTest::addColumn<QString>("refresh");
    QTest::addColumn<int>("userId");
    QTest::addColumn<bool>("checkOk");
    QTest::addColumn<QString>("code");
    QTest::newRow("no token at all") << QString() << QString() << 0 << true << QStringLiteral("auth_required");
    QTest::newRow("check fails for a signed-in user") << QStringLiteral("t") << QString() << 7 << false
                                                      << QStringLiteral("model_network_error");
    QTest::newRow("check fails, signed out") << QStringLiteral("t") << QString() << 0 << false
                                             << QStringLiteral("auth_required");
    QTest::newRow("refresh token only, check fails") << QString() << QStringLiteral("r") << 0 << false
                                                     << QStringLiteral("model_network_error");
}

void TestCloudProvider::authFailures()
{
    QFETCH(QString, access);
    QFETCH(QString, refresh);
    QFETCH(int, userId);
    QFETCH(bool, checkOk);
    QFETCH(QString, code);
    // Removes the "tok-1" stored by init, so that the row alone decides what the settings hold.
    QVERIFY(m_settings->clearSession());
    if (!access.isEmpty())
        QVERIFY(m_settings->setAccessToken(access));
    if (!refresh.isEmpty())
        QVERIFY(m_settings->setRefreshToken(refresh));
    m_settings->setUserId(userId);
    // Answers at once with the result of the row, so the failure arrives within requestNext.
    m_provider->setEnsureFreshAccess([checkOk](std::function<void(bool)> done, bool) { done(checkOk); });
    Step &step = newStep();
    m_provider->requestNext(userRequest(QStringLiteral("run-auth")), step.fn());
    QCOMPARE(step.calls, 1);
    QCOMPARE(step.response->errorCode, code);
    QTest::qWait(20);
    // Without a usable token nothing goes out, neither a stream nor an append.
    QCOMPARE(m_service->server.requestCount(), 0);
}

// Drives SessionManager without an API client, so it has no way to refresh, and checks that a
// callback still gets its answer in the order of the calls.
void TestCloudProvider::sessionCheckWithoutRefresh()
{
    SessionManager session(m_settings.get(), nullptr);
    // The stored token is read off the GUI thread.
    QTRY_VERIFY_WITH_TIMEOUT(session.hasAccessToken(), 10000);
    QList<bool> answers;
    const auto record = [&answers](bool ok) { answers.append(ok); };
    // The stored token is enough for an unforced check, which gives true. The forced one after it
    // needs a refresh that cannot be made and gives false.
    session.ensureFreshAccess(record, false);
    session.ensureFreshAccess(record, true);
    // With the session gone the unforced check fails as well: the third answer, false.
    QVERIFY(m_settings->clearSession());
    session.ensureFreshAccess(record, false);
    // An empty callback must be accepted. It adds nothing to the list, so five calls lead to four
    // answers.
    session.ensureFreshAccess({}, false);
    // Without settings there is no token to look at, and the check answers false, the fourth
    // entry.
    SessionManager bare(nullptr, nullptr);
    bare.ensureFreshAccess(record, false);
    // A check that needs the refresh token answers once it is read.
    QTRY_COMPARE_WITH_TIMEOUT(answers, (QList<bool>{true, false, false, false}), 10000);
}

namespace {

// An engine over a temp workspace with test tools named Read and Shell.
struct EngineRig : AgentTest::AgentFixture<> {
    // `shell` stands in for the Shell tool's run when given.
    explicit EngineRig(AppSettings *settings, QStringList shellPermissions = {}, AgentTest::ToolBody shell = {})
        : AgentFixture(false, settings)
    {
        // The tools take an object without naming its fields, so arguments from the model reach
        // them as they come.
        const QJsonObject schema{{QStringLiteral("type"), QStringLiteral("object")}};
        registry.registerTool(std::make_unique<AgentTest::FakeTool>(QStringLiteral("Read"), schema, AgentTest::readFile));
        // An empty std::function selects the default body. Its exit code 3 is neither 0 nor the -1
        // of shellExitCode, so a code lost on the way is noticed.
        if (!shell) {
            shell = [](const QJsonObject &, const ToolExecutionContext &) {
                return ToolResult::success({{QStringLiteral("stdout"), QStringLiteral("shell-said-hi")},
                                            {QStringLiteral("exit_code"), 3}});
            };
        }
        // The permissions are attached to Shell alone. With an empty list the call needs no
        // approval, which all but one of the engine tests rely on.
        registry.registerTool(std::make_unique<AgentTest::FakeTool>(QStringLiteral("Shell"), schema, std::move(shell),
                                                                    shellPermissions));
    }
    // The file the model's Read asks for.
    [[nodiscard]] bool writeNotes() const
    {
        QFile file(dir.filePath(QStringLiteral("notes.txt")));
        // "file-body-42" is 12 bytes long, so a shorter write counts as a failure; change the
        // number along with the text. The file closes when the function returns.
        return file.open(QIODevice::WriteOnly) && file.write("file-body-42") == 12;
    }
    // Reads the bus history from its start instead of listening, so events sent before the call
    // are found too, in the order they were published.
    QStringList typesOf(const QString &taskId) const
    {
        QStringList out;
        for (const BusEvent &e : bus.eventsAfter(0, EventBus::kHistoryLimit)) {
            if (e.taskId == taskId)
                out.append(e.type);
        }
        return out;
    }
};

// The exit code inside a Shell exec result message.
qint64 shellExitCode(const QByteArray &clientMessage)
{
    using namespace ProtoWire;
    // Goes down by field number: field 2 of the client message is the exec result, and inside it
    // the field for Shell holds the outcome. The number for Shell comes from the codec, so both
    // sides use the same table.
    const QList<ProtoField> exec = parseFields(fieldBytes(parseFields(clientMessage), 2));
    const QList<ProtoField> result = parseFields(fieldBytes(exec, AgentV1Codec::resultFieldForKind(QStringLiteral("Shell"))));
    // The first field of the outcome is a message with the exit code in field 3. An empty outcome
    // or a missing code gives -1.
    return result.isEmpty() ? -1 : fieldInt(parseFields(result.first().bytes), 3, -1);
}

} // namespace

// The same rounds as in toolRounds, but with the engine making the requests and running the tools,
// so the results are what the tools really returned.
void TestCloudProvider::engineRunsToolRounds()
{
    EngineRig rig(m_settings.get());
    QVERIFY(rig.ok);
    QVERIFY(rig.writeNotes());

    QSignalSpy finished(&rig.engine, &AgentEngine::finished);
    rig.engine.start(QStringLiteral("task-1"), {{QStringLiteral("provider"), QStringLiteral("vorlex")},
                                                {QStringLiteral("prompt"), QStringLiteral("look around")}});
    // The first wait is longer than the usual one, since the engine has its own preparations
    // before it asks the model.
    QTRY_COMPARE_WITH_TIMEOUT(m_service->opened.size(), 1, 10000);
    QTRY_COMPARE(m_service->appendsOf(QStringLiteral("run")).size(), 1);
    QVERIFY(m_service->appendsOf(QStringLiteral("run")).first().message.contains("look around"));
    // Text and two calls in one write: Read with r1 and Shell with s1. Both must run before the
    // engine comes back with the results.
    m_service->send(1, frame(text(QStringLiteral("Checking."))) + frame(exec(1, 7, readArgs(QStringLiteral("notes.txt")), QStringLiteral("r1")))
                           + frame(exec(2, 2, ProtoWire::encodeString(1, QStringLiteral("echo hi")), QStringLiteral("s1"))));
    QTRY_COMPARE_WITH_TIMEOUT(m_service->appendsOf(QStringLiteral("exec")).size(), 2, 10000);
    const QList<Append> results = m_service->appendsOf(QStringLiteral("exec"));
    QVERIFY(results.at(0).message.contains("file-body-42"));
    QVERIFY(results.at(1).message.contains("shell-said-hi"));
    // Looks past the text of the result: the exit code has a field of its own and must survive the
    // way from the tool's JSON to the message.
    QCOMPARE(shellExitCode(results.at(1).message), 3);

    m_service->send(1, frame(text(QStringLiteral("All good."))) + frame(turnEnded(10, 3)));
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 10000);
    // The signal carries success at index 1, a JSON result at 2 and a message at 3, which is
    // printed if the run failed.
    QVERIFY2(finished.first().at(1).toBool(), qPrintable(finished.first().at(3).toString()));
    QCOMPARE(m_service->opened.size(), 1);
    const QStringList types = rig.typesOf(QStringLiteral("task-1"));
    // The provider's signals reach the bus as events of the task, which is where the rest of the
    // program can see them.
    QVERIFY(types.contains(QStringLiteral("agent.token")));
    QVERIFY(types.contains(QStringLiteral("agent.tool_partial")));
}

// Sorts ends of a stream by what the engine does. Where the service refused the turn a code is
// given and the run fails; where the stream merely stopped, or the prompt was too long, the code
// is empty and the run goes on.
void TestCloudProvider::failedStreamEndsTheRunningCall_data()
{
    QTest::addColumn<QByteArray>("streamed"); // while the call runs
    QTest::addColumn<int>("end");             // 0 clean with envelope, 1 clean without it, 2 cut
    QTest::addColumn<QString>("code");        // empty: the run goes on in a new turn
    QTest::addColumn<QString>("message");  // or, for a run that goes on, the log line that says why

    using namespace ProtoWire;
    const QString newTurn = QStringLiteral("the next step opens a new turn");
    QTest::newRow("the service ends with an error")
        << ConnectFraming::encode(R"({"error":{"code":"invalid_argument","message":"refused here"}})", true) << 0
        << QStringLiteral("rivode_connect_trailer") << QStringLiteral("refused here");
    QTest::newRow("the service sends a broken frame")
        << QByteArray("\x07\x00\x00\x00\x02hi", 7) << 1 << QStringLiteral("rivode_bad_frame") << QString();
    // Sixteen bytes more than one key may hold. The cap is taken from the provider, but the
    // message below spells it out as 1 MiB and has to follow a change.
    const QByteArray big(int(AgentV1ModelProvider::kKvEntryCapBytes) + 16, 'v');
    QTest::newRow("the service stores past its bound")
        << frame(encodeMessage(4, encodeInt64(1, 3) + encodeMessage(3, encodeString(1, QStringLiteral("k"))
                                                                          + encodeBytes(2, big))))
        << 1 << QStringLiteral("model_state_too_large") << QStringLiteral("past the 1 MiB kept for a key");
    QTest::newRow("the connection drops") << QByteArray() << 2 << QString() << newTurn;
    QTest::newRow("the connection drops inside a frame")
        << frame(text(QStringLiteral("half"))).left(7) << 2 << QString() << newTurn;
    // Ends with the end envelope but no turn_ended while a call is out. That is no error: the step
    // was already answered, and the next one gets a new stream.
    QTest::newRow("the stream ends without its turn") << QByteArray() << 0 << QString() << newTurn;
    // The engine summarises and asks again: no reason to end the call.
    QTest::newRow("the service finds the prompt too long")
        << ConnectFraming::encode(R"({"error":{"code":"invalid_argument","message":"prompt is too long"}})", true) << 0
        << QString() << QStringLiteral("its next step retries");
}

// The service fails the turn while a call runs: the run fails at once with
// the service's error, the call is cancelled as at Stop and told as stopped,
// and no new turn is opened. A stream that merely ended is taken up again
// by a new turn once the call is done.
void TestCloudProvider::failedStreamEndsTheRunningCall()
{
    QFETCH(QByteArray, streamed);
    QFETCH(int, end);
    QFETCH(QString, code);
    QFETCH(QString, message);
    const QString newTurn = QStringLiteral("the next step opens a new turn");
    // Holds the Shell call until a gate opens or the call is cancelled. It is declared before the
    // rig because the tool body refers to it and must find it as long as the engine lives.
    Gates gates;
    // Atomic because a tool body need not run on the thread that checks the flag.
    std::atomic<bool> sawCancel = false;
    EngineRig rig(m_settings.get(), {}, [&gates, &sawCancel](const QJsonObject &, const ToolExecutionContext &ctx) {
        // A false from the gate means that the call was cancelled while it waited. Noting it here
        // proves that the tool itself was reached by the cancellation, not just the record of the
        // run.
        if (!gates.pass(QStringLiteral("shell"), ctx)) {
            sawCancel = true;
            return ToolResult::fail(499, QStringLiteral("cancelled"), QStringLiteral("Tool execution was cancelled"));
        }
        return ToolResult::success({{QStringLiteral("stdout"), QStringLiteral("shell-said-hi")},
                                    {QStringLiteral("exit_code"), 0}});
    });
    QVERIFY(rig.ok);
    // No call is left blocked if a check fails.
    const auto release = qScopeGuard([&gates] { gates.openAll(); });
    QSignalSpy finished(&rig.engine, &AgentEngine::finished);
    // For the rows that go on, the log line is the first outward sign that the provider has taken
    // note of the lost stream.
    QSignalSpy log(AppLog::instance(), &AppLog::lineAppended);
    rig.engine.start(QStringLiteral("task-f"), {{QStringLiteral("provider"), QStringLiteral("vorlex")},
                                                {QStringLiteral("prompt"), QStringLiteral("build it")}});
    QTRY_COMPARE_WITH_TIMEOUT(m_service->appendsOf(QStringLiteral("run")).size(), 1, 10000);
    m_service->send(1, frame(exec(1, 2, ProtoWire::encodeString(1, QStringLiteral("make")), QStringLiteral("s1"))));
    // The stream must not fail before the engine has taken up the call, or the test would cover a
    // different case.
    QTRY_VERIFY_WITH_TIMEOUT(rig.typesOf(QStringLiteral("task-f")).contains(QStringLiteral("agent.tool_planned")), 10000);

    if (!streamed.isEmpty())
        m_service->send(1, streamed);
    // With 2 the connection is broken off; with 0 and 1 the response ends, with or without the end
    // envelope.
    if (end == 2) {
        m_service->server.streamCut(1);
    } else {
        m_service->finish(1, end == 0);
    }

    if (code.isEmpty()) {
        // Recorded for the next step; the call goes on.
        QTRY_VERIFY_WITH_TIMEOUT(!finished.isEmpty() || std::any_of(log.cbegin(), log.cend(),
                                                                    [&message](const QList<QVariant> &line) {
                                                                        // Index 1 of the signal is the text of the line; the
                                                                        // row gives a part of it.
                                                                        return line.at(1).toString().contains(message);
                                                                    }),
                                 10000);
        // The wait above also ends when the run finishes, so that a wrong failure shows here at
        // once rather than after ten seconds.
        QCOMPARE(finished.size(), 0);
        QVERIFY(rig.engine.isRunning(QStringLiteral("task-f")));
        // The call may now end by itself. Until then no second stream may open, as the next step
        // needs its result.
        gates.open(QStringLiteral("shell"));
        QTRY_COMPARE_WITH_TIMEOUT(m_service->opened.size(), 2, 10000);
        // Only the row with the long prompt has another message. Its second stream asks for a
        // summary, so it is not fed an answer; the run is cancelled to end the test.
        if (message != newTurn) {
            // The summary's request: the run is still on, its call ran to its end.
            QVERIFY(rig.engine.isRunning(QStringLiteral("task-f")));
            QVERIFY(!sawCancel);
            rig.engine.cancel(QStringLiteral("task-f"));
            QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 10000);
            return;
        }
        QTRY_COMPARE_WITH_TIMEOUT(m_service->appendsOf(QStringLiteral("run")).size(), 2, 10000);
        // The new turn carries the conversation with the result of the call, so the work done
        // while the stream was gone is not lost.
        QVERIFY(m_service->appendsOf(QStringLiteral("run")).at(1).message.contains("shell-said-hi"));
        m_service->send(2, frame(text(QStringLiteral("Built."))) + frame(turnEnded(10, 3)));
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 10000);
        QVERIFY2(finished.first().at(1).toBool(), qPrintable(finished.first().at(3).toString()));
        QVERIFY(!sawCancel);
        return;
    }

    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 10000);
    QVERIFY(!finished.first().at(1).toBool());
    // The code is read from the result object, as the rest of the program sees it, and must be the
    // provider's own rather than a general one.
    const QJsonObject result = finished.first().at(2).toJsonObject();
    QCOMPARE(result.value(QStringLiteral("error_code")).toString(), code);
    QVERIFY2(finished.first().at(3).toString().contains(message), qPrintable(finished.first().at(3).toString()));
    QVERIFY(sawCancel);
    // The call is told as stopped before the run's end, and the run fails,
    // not cancelled; no new turn is opened for it.
    QStringList told;
    // Builds the order of the story as a listener saw it: the end of the call first, then the end
    // of the run.
    for (const BusEvent &e : rig.bus.eventsAfter(0, EventBus::kHistoryLimit)) {
        if (e.taskId != QLatin1String("task-f"))
            continue;
        // A finish marked ui_early is a notice ahead of the real one. It is left out, or s1 would
        // be listed twice.
        if (e.type == QLatin1String("agent.tool_finished") && !e.payload.value(QStringLiteral("ui_early")).toBool()) {
            QCOMPARE(e.payload.value(QStringLiteral("tool_call_id")).toString(), QStringLiteral("s1"));
            QCOMPARE(e.payload.value(QStringLiteral("error_code")).toString(), QStringLiteral("cancelled"));
            told << QStringLiteral("s1");
        } else if (e.type == QLatin1String("agent.failed") || e.type == QLatin1String("agent.cancelled")) {
            told << e.type;
        }
    }
    // The call counts as cancelled, but the run as failed: were it reported as cancelled, the
    // service's error would pass for a stop by the user.
    QCOMPARE(told, (QStringList{QStringLiteral("s1"), QStringLiteral("agent.failed")}));
    QCOMPARE(m_service->opened.size(), 1);
}

void TestCloudProvider::streamedTextToolCallsAreRun()
{
    // A call the model wrote into its text, streamed in pieces that split
    // its tags, runs as a call once the turn ends.
    EngineRig rig(m_settings.get());
    QVERIFY(rig.ok);
    QVERIFY(rig.writeNotes());
    QSignalSpy finished(&rig.engine, &AgentEngine::finished);
    rig.engine.start(QStringLiteral("task-t"), {{QStringLiteral("provider"), QStringLiteral("vorlex")},
                                                {QStringLiteral("prompt"), QStringLiteral("read it")}});
    QTRY_COMPARE_WITH_TIMEOUT(m_service->opened.size(), 1, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(m_service->appendsOf(QStringLiteral("run")).size(), 1, 10000);
    // The cuts fall inside three tags: "<inv|oke", "</para|meter>" and "</tool_|call>". A parser
    // that looked at a single delta would find no call.
    m_service->send(1, frame(text(QStringLiteral("Reading.\n<tool_call><inv")))
                           + frame(text(QStringLiteral("oke name=\"Read\"><parameter name=\"path\">notes.txt</para")))
                           + frame(text(QStringLiteral("meter></invoke></tool_")))
                           + frame(text(QStringLiteral("call>"))) + frame(turnEnded(10, 3)));
    // The call runs on the client, and its result goes back in a new run.
    QTRY_COMPARE_WITH_TIMEOUT(m_service->opened.size(), 2, 10000);
    // Takes the last finish event of the task; with one call there is nothing it could hide.
    QJsonObject read;
    for (const BusEvent &e : rig.bus.eventsAfter(0, EventBus::kHistoryLimit)) {
        if (e.taskId == QLatin1String("task-t") && e.type == QLatin1String("agent.tool_finished"))
            read = e.payload;
    }
    // Name and path were cut out of the text, and the file's content shows that the path came
    // through whole.
    QCOMPARE(read.value(QStringLiteral("tool")).toString(), QStringLiteral("Read"));
    QVERIFY(read.value(QStringLiteral("ok")).toBool());
    QCOMPARE(read.value(QStringLiteral("data")).toObject().value(QStringLiteral("content")).toString(),
             QStringLiteral("file-body-42"));
    QTRY_COMPARE_WITH_TIMEOUT(m_service->appendsOf(QStringLiteral("run")).size(), 2, 10000);
    // The first turn was over when the call was found, so its result cannot go back as an exec
    // append; the second run request brings it.
    QVERIFY(m_service->appendsOf(QStringLiteral("run")).at(1).message.contains("file-body-42"));
    m_service->send(2, frame(text(QStringLiteral("Done."))) + frame(turnEnded(10, 3)));
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 10000);
    QVERIFY2(finished.first().at(1).toBool(), qPrintable(finished.first().at(3).toString()));
}

// A precheck is the service asking in advance whether a command may run. The client's answer to it
// must not stand in for the user's approval of the call that follows.
void TestCloudProvider::approvedPrecheckStillAsks()
{
    m_settings->setAgentPermissionMode(QStringLiteral("ask"));
    QCOMPARE(m_settings->agentPermissionMode(), QStringLiteral("ask"));
    // Gives Shell a permission to ask for. Without one it would run in this mode as well, and the
    // test would prove nothing.
    EngineRig rig(m_settings.get(), {QStringLiteral("terminal.execute")});
    QVERIFY(rig.ok);
    rig.engine.start(QStringLiteral("task-2"), {{QStringLiteral("provider"), QStringLiteral("vorlex")},
                                                {QStringLiteral("prompt"), QStringLiteral("run it")}});
    QTRY_COMPARE_WITH_TIMEOUT(m_service->opened.size(), 1, 10000);
    QTRY_COMPARE(m_service->appends.size(), 1);
    // The same arguments serve the precheck and the call, so the command cannot be what sets them
    // apart.
    const QByteArray args = ProtoWire::encodeString(1, QStringLiteral("rm -rf build"));
    m_service->send(1, frame(exec(5, 41, args, QStringLiteral("p1"))));
    // The service's precheck is answered by the client alone...
    QTRY_COMPARE(m_service->appendsOf(QStringLiteral("exec")).size(), 1);
    // ...but it grants nothing: the Shell call itself meets the user's policy.
    m_service->send(1, frame(exec(6, 2, args, QStringLiteral("s1"))));
    QTRY_COMPARE_WITH_TIMEOUT(m_service->appendsOf(QStringLiteral("exec")).size(), 2, 10000);
    // Index 0 is the answer to the precheck and index 1 that to the Shell call, which says that
    // approval is missing and has none of the tool's output.
    const Append refused = m_service->appendsOf(QStringLiteral("exec")).at(1);
    QVERIFY(refused.message.contains("requires approval"));
    QVERIFY(!refused.message.contains("shell-said-hi"));
    // The bus event explains the refusal to the user's side: the permission concerned and that the
    // mode asks for it.
    QJsonObject finished;
    for (const BusEvent &e : rig.bus.eventsAfter(0, EventBus::kHistoryLimit)) {
        if (e.taskId == QLatin1String("task-2") && e.type == QLatin1String("agent.tool_finished"))
            finished = e.payload;
    }
    QCOMPARE(finished.value(QStringLiteral("tool")).toString(), QStringLiteral("Shell"));
    QCOMPARE(finished.value(QStringLiteral("data")).toObject().value(QStringLiteral("permission")).toString(),
             QStringLiteral("terminal.execute"));
    QCOMPARE(finished.value(QStringLiteral("data")).toObject().value(QStringLiteral("reason")).toString(),
             QStringLiteral("requires_ask"));
    // The refusal went to the model, so the run is still waiting for its next word and has to be
    // stopped here.
    rig.engine.cancel(QStringLiteral("task-2"));
}

// "announced" says whether the provider hears of the sign-out through a signal. Without it the
// provider has to find out by comparing session serials before it posts.
void TestCloudProvider::sessionEndsMidTurn_data()
{
    QTest::addColumn<bool>("toolsRunning");
    QTest::addColumn<bool>("announced");
    QTest::newRow("sign-out while the model streams, another user signs in") << false << true;
    QTest::newRow("sign-out while tools run, another user signs in") << true << true;
    QTest::newRow("session ends unannounced while tools run") << true << false;
}

// A turn belongs to the sign-in session it started in: once that one ends
// nothing of the turn goes out under the next user's token, and the turn ends.
void TestCloudProvider::sessionEndsMidTurn()
{
    QFETCH(bool, toolsRunning);
    QFETCH(bool, announced);
    SessionManager session(m_settings.get(), nullptr);
    QTRY_VERIFY_WITH_TIMEOUT(session.sessionLoaded(), 10000);
    // The provider remembers the serial a turn started under and compares it later. Tokens alone
    // would not do, since a refresh changes them within one session.
    m_provider->setSessionSerialSource([&session] { return session.sessionSerial(); });
    // The source refers to the local session, while the provider lives on until cleanup. The guard
    // is declared after the session and so runs before it is destroyed.
    const auto unhook = qScopeGuard([this] { m_provider->setSessionSerialSource({}); });
    if (announced)
        connect(&session, &SessionManager::authStateChanged, m_provider.get(),
                &AgentV1ModelProvider::endTurnsOfEndedSessions);

    Step &first = newStep();
    const ModelRequest start = userRequest(QStringLiteral("run-user-a"));
    m_provider->requestNext(start, first.fn());
    QTRY_COMPARE_WITH_TIMEOUT(m_service->appendsOf(QStringLiteral("run")).size(), 1, 10000);
    using namespace ProtoWire;
    const QByteArray key = encodeString(1, QStringLiteral("k"));
    // User A's turn leaves a value in the provider's store. At the end user B asks for the same
    // key and must not get it.
    m_service->send(1, frame(encodeMessage(4, encodeInt64(1, 3) + encodeMessage(3, key + encodeBytes(2, "state-of-a")))));
    QTRY_COMPARE_WITH_TIMEOUT(m_service->appendsOf(QStringLiteral("kv")).size(), 1, 10000);
    if (toolsRunning) {
        m_service->send(1, frame(exec(7, 7, readArgs(QStringLiteral("secret.txt")), QStringLiteral("a1"))));
        QTRY_COMPARE_WITH_TIMEOUT(first.calls, 1, 10000);
    } else {
        QSignalSpy tokens(m_provider.get(), &AgentV1ModelProvider::tokenDelta);
        // One delta is awaited to make sure that the turn is really in the middle of its answer
        // when the sign-out comes.
        m_service->send(1, frame(text(QStringLiteral("partial"))));
        QTRY_COMPARE_WITH_TIMEOUT(tokens.size(), 1, 10000);
    }

    // Ends the session and with it the serial. The wait after it matters: a late clearing would
    // wipe out the token of user B stored next.
    session.logout();
    QTRY_VERIFY_WITH_TIMEOUT(m_settings->accessToken().isEmpty(), 10000);
    // User B's session: the provider reads the token at every post.
    QVERIFY(m_settings->setAccessToken(QStringLiteral("tok-b")));
    if (!announced) {
        // The next heartbeat is the first post after the change.
        QTRY_VERIFY_WITH_TIMEOUT(!m_service->server.streamOpen(1), 10000);
    }

    // Points at the step that will hear of the end. While the model streams that is the first one;
    // with tools running the first has already been answered, so the next request hears it.
    Step *ended = &first;
    if (toolsRunning) {
        QCOMPARE(first.calls, 1);
        Step &second = newStep();
        // Brings a file of user A after the change of user, the one thing that must not be posted
        // under the new token.
        m_provider->requestNext(withResults(start, first.response->toolCalls, {QStringLiteral("file-of-user-a")}),
                                second.fn());
        ended = &second;
    }
    QTRY_COMPARE_WITH_TIMEOUT(ended->calls, 1, 10000);
    QVERIFY(!ended->response->ok);
    QCOMPARE(ended->response->errorCode, QStringLiteral("session_ended"));
    QCOMPARE(ended->response->errorMessage,
             QStringLiteral("The account this turn started under is no longer signed in; the turn was ended"));
    QTRY_VERIFY_WITH_TIMEOUT(!m_service->server.streamOpen(1), 10000);
    // The results did not start a new turn either, as they would after a merely lost stream.
    QCOMPARE(m_service->runs.size(), 1);
    // A heartbeat interval passes: nothing more goes out.
    const int requests = m_service->server.requestCount();
    QTest::qWait(4500);
    QCOMPARE(m_service->server.requestCount(), requests);
    // Checks the requests of the whole test so far: they went out under A's token, and none of
    // them holds the file.
    for (const StubHttpRequest &r : m_service->server.requests()) {
        QCOMPARE(r.header("Authorization"), QByteArray("Bearer tok-1"));
        QVERIFY(!r.body.contains("file-of-user-a"));
    }

    // B's own turn opens under B's token and finds none of A's stored state.
    Step &mine = newStep();
    // The provider itself is still usable: a new turn takes the current serial and the current
    // token.
    m_provider->requestNext(userRequest(QStringLiteral("run-user-b")), mine.fn());
    QTRY_COMPARE_WITH_TIMEOUT(m_service->opened.size(), 2, 10000);
    QCOMPARE(m_service->runs.at(1).header("Authorization"), QByteArray("Bearer tok-b"));
    m_service->send(2, frame(encodeMessage(4, encodeInt64(1, 4) + encodeMessage(2, key))));
    QTRY_COMPARE_WITH_TIMEOUT(m_service->appendsOf(QStringLiteral("kv")).size(), 2, 10000);
    // The store was emptied with A's session, unlike in keyValuesOutliveTurns, where both turns
    // belong to one session.
    QVERIFY(!m_service->appendsOf(QStringLiteral("kv")).at(1).message.contains("state-of-a"));
    QCOMPARE(m_service->appendsOf(QStringLiteral("kv")).at(1).authorization, QByteArray("Bearer tok-b"));
}

// The "change" column picks the way the account changes, and the answer is what the service
// returns if a refresh is made. In one row it names no user, so the change must be found by other
// means.
void TestCloudProvider::accountChangesUnderTurn_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<QByteArray>("refreshAnswer");

    const QByteArray namesB = R"({"access_token":"tok-b","refresh_token":"ref-b2","user":{"id":8,"email":"b@example.com"}})";
    QTest::newRow("refresh answer names another user") << QStringLiteral("answer") << namesB;
    QTest::newRow("another process signed B in, the refresh answer names B") << QStringLiteral("other process") << namesB;
    QTest::newRow("another process signed B in, the refresh answer names nobody")
        << QStringLiteral("other process") << QByteArray(R"({"access_token":"tok-b"})");
    QTest::newRow("this program stored B's session") << QStringLiteral("this program") << namesB;
    QTest::newRow("profile answer names another user") << QStringLiteral("profile") << namesB;
}

// However the account changes under a running turn, nothing of the turn goes
// out under the new account's token: the turn ends as at a sign-out.
void TestCloudProvider::accountChangesUnderTurn()
{
    QFETCH(QString, change);
    QFETCH(QByteArray, refreshAnswer);
    const QString refreshPath = QStringLiteral("/api/v1/auth/refresh");
    // User 7 is A, with a refresh token, so the real session manager can refresh. The answers set
    // up next speak of user 8, who is B.
    QVERIFY(m_settings->setSession(QStringLiteral("tok-1"), QStringLiteral("ref-a"), 7, QStringLiteral("a@example.com"),
                                   QStringLiteral("A")));
    m_service->server.setResponse("POST", refreshPath, StubHttpResponse::json(200, refreshAnswer));
    m_service->server.setResponse("GET", QStringLiteral("/api/v1/auth/me"),
                                  StubHttpResponse::json(200, R"({"id":8,"email":"b@example.com"})"));
    ApiClient api(m_settings.get());
    SessionManager session(m_settings.get(), &api);
    QTRY_VERIFY_WITH_TIMEOUT(session.sessionLoaded(), 10000);
    QCOMPARE(session.currentUser().id, 7);
    // Replaces the scripted check of init with the real one, since the refresh and what it finds
    // out about the user are the subject here.
    m_provider->setEnsureFreshAccess(
        [&session](std::function<void(bool)> done, bool force) { session.ensureFreshAccess(done, force); });
    // The provider reads the token from the session's memory instead of the settings, so a token
    // that another process puts into the store does not reach a post by that way.
    m_provider->setSessionTokenSource([&session] { return session.accessToken(); },
                                      [&session] { return session.hasRefreshToken(); });
    m_provider->setSessionSerialSource([&session] { return session.sessionSerial(); });
    connect(&session, &SessionManager::authStateChanged, m_provider.get(),
            &AgentV1ModelProvider::endTurnsOfEndedSessions);
    // The provider goes before the session its callables name.
    const auto drop = qScopeGuard([this] { m_provider.reset(); });

    Step &first = newStep();
    const ModelRequest start = userRequest(QStringLiteral("run-of-a"));
    m_provider->requestNext(start, first.fn());
    QTRY_COMPARE_WITH_TIMEOUT(m_service->appendsOf(QStringLiteral("run")).size(), 1, 10000);
    m_service->send(1, frame(exec(7, 7, readArgs(QStringLiteral("secret.txt")), QStringLiteral("a1"))));
    QTRY_COMPARE_WITH_TIMEOUT(first.calls, 1, 10000);

    // The change comes while the tool runs: the turn is open, its stream stands and no step is
    // waiting.
    if (change == QLatin1String("other process")) {
        // Another process of this account signed A out and B in: the shared
        // store holds B's tokens, this one's memory still A's.
        QVERIFY(SecureStore::write(QStringLiteral("accessToken"), "tok-b0"));
        QVERIFY(SecureStore::write(QStringLiteral("refreshToken"), "ref-b"));
    } else if (change == QLatin1String("this program")) {
        // Goes through the settings of this process, so the session has changed before the results
        // are handed over.
        QVERIFY(m_settings->setSession(QStringLiteral("tok-b0"), QStringLiteral("ref-b"), 8,
                                       QStringLiteral("b@example.com"), QStringLiteral("B")));
    } else if (change == QLatin1String("profile")) {
        // The profile of the stored token is B's: the token is no longer A's.
        session.restoreSession();
        // The profile answer turned the current user from 7 into 8 although the token is still
        // "tok-1", so comparing tokens would not reveal the change.
        QTRY_COMPARE_WITH_TIMEOUT(session.currentUser().id, 8, 10000);
    }
    // A's token is refused at the result's append: a refresh follows.
    m_service->server.enqueueResponse("POST", QString::fromLatin1(kAppendPath), StubHttpResponse::json(401, "{}"));
    Step &second = newStep();
    // Hands over the results after the change. Whether they end the turn before a post or after
    // the refused one depends on the row; the step must hear "session_ended" in both cases.
    m_provider->requestNext(withResults(start, first.response->toolCalls, {QStringLiteral("file-of-user-a")}),
                            second.fn());
    QTRY_COMPARE_WITH_TIMEOUT(second.calls, 1, 10000);
    QVERIFY(!second.response->ok);
    QCOMPARE(second.response->errorCode, QStringLiteral("session_ended"));
    // In the other rows the change is known through the refresh alone, so one must have been made,
    // and just one.
    if (change != QLatin1String("this program") && change != QLatin1String("profile")) {
        QTRY_COMPARE_WITH_TIMEOUT(countPath(m_service->server, refreshPath), 1, 10000);
        // The window shows B once B's session is taken.
        QTRY_COMPARE_WITH_TIMEOUT(session.currentUser().id, 8, 10000);
    }
    QTRY_VERIFY_WITH_TIMEOUT(!m_service->server.streamOpen(1), 10000);
    // A heartbeat interval passes: nothing more of the turn goes out.
    QTest::qWait(4500);
    for (const StubHttpRequest &r : m_service->server.requests()) {
        // The refresh and profile requests belong to the account, not to the turn, and may carry
        // other tokens.
        if (r.path != QLatin1String(kRunPath) && r.path != QLatin1String(kAppendPath))
            continue;
        QCOMPARE(r.header("Authorization"), QByteArray("Bearer tok-1"));
        // Once the token named B, A's file went nowhere under it.
        if (change == QLatin1String("profile"))
            QVERIFY(!r.body.contains("file-of-user-a"));
    }
    // No second stream was opened for the conversation of A, neither after the refusal nor after
    // the refresh.
    QCOMPARE(m_service->runs.size(), 1);
}

// One frame just under the limit: taken apart without copies of it, off the
// GUI thread, so that the turn holds little more than the frame and its
// text, and the GUI thread never waits on it.
void TestCloudProvider::frameNearTheLimit()
{
    QSignalSpy tokens(m_provider.get(), &AgentV1ModelProvider::tokenDelta);
    Step &step = newStep();
    m_provider->requestNext(userRequest(QStringLiteral("run-frame")), step.fn());
    QTRY_COMPARE_WITH_TIMEOUT(m_service->appendsOf(QStringLiteral("run")).size(), 1, 10000);
    // 31 MiB of text against the limit of 32 MiB for an envelope leaves room for the header and
    // the wrapping fields.
    constexpr qsizetype kText = 31 * 1024 * 1024;
    QByteArray framed = frame(text(QString(kText, QLatin1Char('x'))));
    // The peak figure otherwise covers the whole life of the process, and an earlier, larger test
    // would hide this one.
    QVERIFY(ProcessMemory::resetPeak());
    const qint64 before = ProcessMemory::field("VmRSS");
    GuiTicker ticker;
    // The stand-in's socket holds a copy of the frame while it is sent.
    QVERIFY(m_service->send(1, framed));
    // Gives up the test's own reference to the frame, so it does not weigh in the measured peak.
    framed = QByteArray();
    // The whole frame is one message, so it must come out as a single delta.
    QTRY_COMPARE_WITH_TIMEOUT(tokens.size(), 1, 20000);
    // VmHWM is the highest resident size since the reset, so a copy made and freed between two
    // looks is still counted, which sampling VmRSS would miss.
    const qint64 grown = ProcessMemory::field("VmHWM") - before;
    const qint64 gap = ticker.longestGapMs();
    QCOMPARE(tokens.first().at(1).toString().size(), kText);
    // The stand-in's copy, the frame and its text (two bytes a character),
    // with room for a busy machine; eight copies were taken before.
    const qint64 frameBytes = kText + 5;
    QVERIFY2(grown < 5 * frameBytes,
             qPrintable(QStringLiteral("%1 MB resident for a frame of %2 MB (longest GUI gap %3 ms)")
                            .arg(grown / 1000000)
                            .arg(frameBytes / 1000000)
                            .arg(gap)));
    m_service->send(1, frame(turnEnded(1, 1)));
    QTRY_COMPARE_WITH_TIMEOUT(step.calls, 1, 20000);
    QVERIFY(step.response->ok);
    // The text is complete in the answer as well, not just in the delta.
    QCOMPARE(step.response->text.size(), kText);
}

namespace {

// `count` server messages of one flood, starting at `from`.
QByteArray floodFrames(const QString &kind, qint64 from, int count)
{
    using namespace ProtoWire;
    QByteArray out;
    // Numbers run on from "from", so a later batch continues with new keys, request numbers and
    // call ids instead of repeating those of the first.
    for (qint64 i = from; i < from + count; ++i) {
        QByteArray message;
        // Values of 60 KiB stay below the 1 MiB for one key, so it is their sum that passes 16
        // MiB, with the 274th key: 274 * 61440 is 16834560, and the cap is 16777216.
        if (kind == QLatin1String("kv new keys"))
            message = encodeMessage(4, encodeInt64(1, i)
                                           + encodeMessage(3, encodeBytes(1, "key-" + QByteArray::number(i))
                                                                  + encodeBytes(2, QByteArray(60 * 1024, 'v'))));
        else if (kind == QLatin1String("kv one key"))
            message = encodeMessage(4, encodeInt64(1, i) + encodeMessage(3, encodeBytes(1, "same") + encodeBytes(2, "v")));
        else if (kind == QLatin1String("kv huge value"))
            message = encodeMessage(4, encodeInt64(1, i)
                                           + encodeMessage(3, encodeBytes(1, "big") + encodeBytes(2, QByteArray(2 << 20, 'v'))));
        else if (kind == QLatin1String("exec"))
            message = exec(1000 + i, 7, readArgs(QStringLiteral("f%1").arg(i)), QStringLiteral("x%1").arg(i));
        else if (kind == QLatin1String("interaction"))
            message = encodeMessage(7, encodeInt64(1, i) + encodeMessage(2, QByteArray()));
        out += frame(message);
    }
    return out;
}

} // namespace

// A row gives the flood, how much memory the client may gain from it, and the reasons accepted for
// the end. An empty message means that the code alone is checked.
void TestCloudProvider::floodsAreBounded_data()
{
    QTest::addColumn<QString>("flood");
    QTest::addColumn<bool>("duringRound");
    QTest::addColumn<qint64>("fillBytes"); // of the append answers; below 0 endless
    QTest::addColumn<qint64>("bound");
    QTest::addColumn<QStringList>("codes");
    QTest::addColumn<QString>("message");

    constexpr qint64 MiB = 1024 * 1024;
    QTest::newRow("kv values under ever new keys")
        << QStringLiteral("kv new keys") << false << qint64(0) << 16 * MiB << QStringList{QStringLiteral("model_state_too_large")}
        << QStringLiteral("The model service's stored state grew past 16 MiB; the turn was ended");
    // The count in the message is key and value together: "big" with its 3 bytes and 2 << 20 =
    // 2097152 bytes of value make 2097155.
    QTest::newRow("kv value past the cap of a key")
        << QStringLiteral("kv huge value") << false << qint64(0) << 1 * MiB
        << QStringList{QStringLiteral("model_state_too_large")}
        << QStringLiteral("The model service stored 2097155 bytes under one key, past the 1 MiB kept for a key; the turn was ended");
    // Overwriting one key does not grow the store, but the confirmations pile up as appends. They
    // are no content either, so the idle budget may end the turn first; both codes are accepted.
    QTest::newRow("kv overwrites of one key, endless")
        << QStringLiteral("kv one key") << false << qint64(0) << 1 * MiB
        << QStringList{QStringLiteral("model_append_backlog"), QStringLiteral("model_network_error")} << QString();
    // With a round out no step is waiting, so the calls collect for the next one. The cap is on
    // their number: batches of 64 pass 256 with the fifth.
    QTest::newRow("exec requests while a round is out")
        << QStringLiteral("exec") << true << qint64(0) << 1 * MiB
        << QStringList{QStringLiteral("model_too_many_calls")}
        << QStringLiteral("The model service asked for more than 256 tool calls at once; the turn was ended");
    QTest::newRow("interaction queries, endless")
        << QStringLiteral("interaction") << false << qint64(0) << 1 * MiB
        << QStringList{QStringLiteral("model_append_backlog")} << QString();
    // Here the flood is not on the stream but in the answer to the client's own post, so nothing
    // is sent by the loop below.
    QTest::newRow("append answered with 1 GiB")
        << QString() << false << qint64(1) * 1024 * MiB << 1 * MiB
        << QStringList{QStringLiteral("model_append_answer_too_large")}
        << QStringLiteral("The model service answered a client message with more than 64 KiB; the turn was ended");
    QTest::newRow("append answered without end")
        << QString() << false << qint64(-1) << 1 * MiB
        << QStringList{QStringLiteral("model_append_answer_too_large")}
        << QStringLiteral("The model service answered a client message with more than 64 KiB; the turn was ended");
}

// Whatever a service sends without end, the client holds no more than its
// bounds, the thread keeps answering and the turn ends with the reason.
void TestCloudProvider::floodsAreBounded()
{
    QFETCH(QString, flood);
    QFETCH(bool, duringRound);
    QFETCH(qint64, fillBytes);
    QFETCH(qint64, bound);
    QFETCH(QStringList, codes);
    QFETCH(QString, message);
    // Short enough for a turn ended by the idle budget to fall within the loop's time, which is 2
    // seconds longer.
    constexpr int kBudgetMs = 8000;
    m_settings->setAiTimeoutMs(kBudgetMs);
    // Set before the request, so the answer to the run request is already the oversized one.
    if (fillBytes != 0) {
        StubHttpResponse endless;
        endless.contentType = "application/proto";
        endless.fillBytes = fillBytes;
        m_service->server.setResponse("POST", QString::fromLatin1(kAppendPath), endless);
    }
    const qint64 rssBefore = ProcessMemory::field("VmRSS");
    QVERIFY(rssBefore > 0);
    Step &first = newStep();
    const ModelRequest start = userRequest(QStringLiteral("run-flood"));
    m_provider->requestNext(start, first.fn());
    QTRY_COMPARE_WITH_TIMEOUT(m_service->opened.size(), 1, 10000);
    if (duringRound) {
        m_service->send(1, frame(exec(1, 7, readArgs(QStringLiteral("a.txt")), QStringLiteral("r1"))));
        QTRY_COMPARE_WITH_TIMEOUT(first.calls, 1, 10000);
    }
    // With a round out the first step has had its answer and the failure will go to the next
    // request, whose step is made now. Otherwise the first step itself is waiting.
    Step &waiting = duringRound ? newStep() : first;

    GuiTicker ticker;
    qint64 peak = rssBefore;
    qint64 sent = 0;
    QElapsedTimer clock;
    clock.start();
    // During a round no callback can fire, so the closing of the stream is what tells that the
    // provider gave up.
    const auto over = [&] { return duringRound ? !m_service->server.streamOpen(1) : waiting.calls > 0; };
    while (!over() && clock.elapsed() < kBudgetMs + 2000) {
        const qint64 backlog = m_service->server.streamBacklog(1);
        // Keeps less than 1 MiB waiting in the server, so that the growth measured is the client's
        // and not that of the sender.
        if (!flood.isEmpty() && backlog >= 0 && backlog < 1024 * 1024) {
            // One huge value is 2 MiB already; a batch of 64 would put 128 MiB into the test's own
            // memory and spoil the measurement.
            const int count = flood == QLatin1String("kv huge value") ? 1 : 64;
            QVERIFY(m_service->send(1, floodFrames(flood, sent, count)));
            // Also the starting number for the next batch.
            sent += count;
        }
        // Lets both ends work, with a short limit, so that memory is sampled often while the flood
        // runs.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        peak = qMax(peak, ProcessMemory::field("VmRSS"));
    }
    // Leaving the loop by its clock is a failure, and the message tells how much was sent by then.
    QVERIFY2(over(), qPrintable(QStringLiteral("still running after %1 ms, %2 messages sent")
                                    .arg(clock.elapsed())
                                    .arg(sent)));
    // The client's bound plus 50 MiB for buffers on both sides. For the store row that is 16 + 50
    // = 66 MiB.
    const qint64 limit = bound + 50LL * 1024 * 1024;
    QVERIFY2(peak - rssBefore < limit, qPrintable(QStringLiteral("resident set grew by %1 bytes").arg(peak - rssBefore)));
    // A freeze, not slowness: the machine may be busy.
    QVERIFY2(ticker.longestGapMs() < 2000, qPrintable(QString::number(ticker.longestGapMs())));
    if (duringRound) {
        // The engine, back with its results, learns why instead of a new turn.
        m_provider->requestNext(withResults(start, first.response->toolCalls, {QStringLiteral("r")}), waiting.fn());
        QTRY_COMPARE_WITH_TIMEOUT(waiting.calls, 1, 10000);
        // The results were not taken as the start of a new turn, as they are after a lost stream:
        // a service that floods would just be asked again.
        QCOMPARE(m_service->opened.size(), 1);
    }
    const ModelResponse &r = *waiting.response;
    QVERIFY(!r.ok);
    QVERIFY2(codes.contains(r.errorCode), qPrintable(r.errorCode + QLatin1Char(' ') + r.errorMessage));
    if (!message.isEmpty())
        QCOMPARE(r.errorMessage, message);
    QTRY_VERIFY_WITH_TIMEOUT(!m_service->server.streamOpen(1), 10000);
    QCOMPARE(m_provider->inflightCount(), 0);
}

// The messages are beginnings: what follows a colon comes from the TLS library and is left open,
// except for the expired certificate, whose reason is part of the check.
void TestCloudProvider::connectionFaultsAreNamed_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("message");
    QTest::newRow("certificate of an unknown authority")
        << "untrusted" << "model_tls_error" << "The server's certificate is not trusted: ";
    QTest::newRow("plain server on the TLS port")
        << "plain" << "model_tls_error" << "The secure connection to the server could not be set up: ";
    QTest::newRow("expired certificate of a trusted authority")
        << "expired" << "model_tls_error" << "The server's certificate is not trusted: The certificate has expired";
}

// A turn that meets a fault of the connection says which, as the account
// client does, instead of a stream that closed without its end.
void TestCloudProvider::connectionFaultsAreNamed()
{
    QFETCH(QString, fault);
    QFETCH(QString, code);
    QFETCH(QString, message);
    QTemporaryDir dir;
    StubHttpServer secure;
    QTcpServer plain;
    // Trusting the test's authority changes the default configuration of the process. It is put
    // back at the end, also after a failed check, so that later tests do not inherit the trust.
    const QSslConfiguration trustedBefore = QSslConfiguration::defaultConfiguration();
    const auto restoreTrust = qScopeGuard([&] { QSslConfiguration::setDefaultConfiguration(trustedBefore); });
    if (fault != QLatin1String("plain")) {
        const bool expired = fault == QLatin1String("expired");
        const TestTls tls = TestTls::make(dir.path(), expired ? TestTls::Validity::Expired : TestTls::Validity::Current);
        QVERIFY2(tls.ok, qPrintable(tls.error));
        // The authority is trusted in the expired row alone, which leaves the date as the sole
        // reason to refuse. In the other row the certificate is current and its authority unknown.
        if (expired)
            tls.trustInThisProcess();
        QVERIFY(secure.listenTls(tls.serverConfiguration));
        m_settings->setApiBaseUrl(secure.baseUrl());
    } else {
        // A plain HTTP server answers the TLS greeting with plain HTTP.
        QVERIFY(plain.listen(QHostAddress::LocalHost));
        // The server is the context of the outer connection and the socket that of the inner one,
        // so neither handler outlives the object it uses.
        connect(&plain, &QTcpServer::newConnection, &plain, [&plain] {
            QTcpSocket *socket = plain.nextPendingConnection();
            connect(socket, &QTcpSocket::readyRead, socket, [socket] {
                // Takes the TLS greeting off the socket unread and answers in plain text, so the
                // client meets bytes that are no handshake.
                socket->readAll();
                socket->write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                socket->disconnectFromHost();
            });
        });
        // The address says https while the port speaks plain HTTP, which is what makes the setup
        // fail before a request is sent.
        m_settings->setApiBaseUrl(QStringLiteral("https://127.0.0.1:%1").arg(plain.serverPort()));
    }
    Step &step = newStep();
    m_provider->requestNext(userRequest(QStringLiteral("run-tls")), step.fn());
    QTRY_COMPARE_WITH_TIMEOUT(step.calls, 1, 15000);
    QVERIFY(!step.response->ok);
    QCOMPARE(step.response->errorCode, code);
    QVERIFY2(step.response->errorMessage.startsWith(message), qPrintable(step.response->errorMessage));
    // The handshake fails before HTTP begins, so no request, and with it no token, reached the TLS
    // server. In the plain row that server does not listen at all.
    QCOMPARE(secure.requestCount(), 0);
}

// The class with Q_OBJECT is defined in this source file and not in a header, so the moc output
// has to be included after it for the slots and the meta object to be built.
VORLEX_TEST_MAIN(TestCloudProvider)
#include "tst_cloudprovider.moc"
