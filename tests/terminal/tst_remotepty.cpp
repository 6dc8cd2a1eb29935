// The remote terminal backend against a stand-in host serving the terminal
// routes: start, output, exit, lost host, and a restart of a remote session.
#include "core/terminal/remoteptybackend.h"
#include "core/terminal/terminalsession.h"
#include "tests/support/stubhttpserver.h"
#include "tests/support/testenv.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QtTest/QTest>

namespace {

StubHttpResponse jsonAnswer(const QJsonObject &object, int status = 200)
{
    return StubHttpResponse::json(status, QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// The body of one poll answer. The seq given here is what the backend sends back as "after" in its
// next poll. By default the shell is still running, and the exit code of 0 then does not end it.
QJsonObject polled(const QString &text, qint64 seq, const QString &state = QStringLiteral("running"), int code = 0)
{
    return {{QStringLiteral("text"), text},
            {QStringLiteral("seq"), seq},
            {QStringLiteral("state"), state},
            {QStringLiteral("exit_code"), code},
            {QStringLiteral("error"), QString()}};
}

} // namespace

class TestRemotePty final : public QObject {
    Q_OBJECT
private:
    // One server for all tests. It answers on the test's own thread, so a request is served only
    // while the event loop runs, which is why the tests wait with the QTRY macros.
    StubHttpServer m_host;
    // Matches the id "t1" that answerCreate() hands out; a test with another id has to set up its
    // own routes.
    const QString kPoll = QStringLiteral("/v1/terminals/t1/output");

    // The extra fields are inserted last, so one named "id" would replace "t1". Without extras the
    // host names neither a program nor a pseudo-terminal, and the backend falls back to its
    // defaults.
    void answerCreate(const QJsonObject &extra = {})
    {
        QJsonObject created{{QStringLiteral("id"), QStringLiteral("t1")}};
        for (auto it = extra.begin(); it != extra.end(); ++it)
            created.insert(it.key(), it.value());
        m_host.setResponse("POST", QStringLiteral("/v1/terminals"), jsonAnswer(created));
    }

private slots:
    void initTestCase() { QVERIFY(m_host.listen()); }
    // Restores the routes for "t1" before each test and row, since a set answer stays until it is
    // replaced. The answer to the create request is not among them, so each test sets its own.
    void init()
    {
        m_host.clearRequests();
        // An idle terminal: no text, the sequence still at 0 and the state running, so the backend
        // keeps polling until a test changes the answer.
        m_host.setResponse("GET", kPoll, jsonAnswer(polled(QString(), 0)));
        m_host.setResponse("DELETE", QStringLiteral("/v1/terminals/t1"), StubHttpResponse::json(200));
        m_host.setResponse("POST", QStringLiteral("/v1/terminals/t1/write"), StubHttpResponse::json(200));
        m_host.setResponse("POST", QStringLiteral("/v1/terminals/t1/resize"), StubHttpResponse::json(200));
    }

    void startOutputAndExit()
    {
        answerCreate();
        RemotePtyBackend backend(QStringLiteral("  "), m_host.port(), QStringLiteral("tok"));
        QSignalSpy started(&backend, &IPtyBackend::started);
        QSignalSpy exited(&backend, &IPtyBackend::exited);
        QString text;
        connect(&backend, &IPtyBackend::output, this, [&text](const QString &chunk) { text += chunk; });
        backend.start(QStringLiteral("/srv/app"), 5, 2);
        QTRY_COMPARE_WITH_TIMEOUT(started.count(), 1, 10000);
        // The create answer held no "program", so the label is the backend's own default. Likewise
        // a missing "conpty" reads as false below.
        QCOMPARE(started.first().at(0).toString(), QStringLiteral("remote-shell"));
        QVERIFY(!backend.usingConPty());
        const StubHttpRequest create = m_host.requests().first();
        const QJsonObject body = QJsonDocument::fromJson(create.body).object();
        // The size is raised before it is sent: 5 by 2 goes to the host as 20 by 8.
        QCOMPARE(body.value(QStringLiteral("cols")).toInt(), 20);
        QCOMPARE(body.value(QStringLiteral("rows")).toInt(), 8);
        QCOMPARE(body.value(QStringLiteral("cwd")).toString(), QStringLiteral("/srv/app"));

        QString error;
        QVERIFY(backend.write("ls\r", &error));
        // Lets polling get under way before the answers change, so the text below arrives in a
        // terminal that is already in use.
        QTRY_VERIFY_WITH_TIMEOUT(m_host.requestCount() > 2, 10000);
        // The queued answer is served once, ahead of the standing one set next. The backend
        // therefore reads "hello" with seq 4 first, then "bye" with the exit.
        m_host.enqueueResponse("GET", kPoll, jsonAnswer(polled(QStringLiteral("hello"), 4)));
        m_host.setResponse("GET", kPoll, jsonAnswer(polled(QStringLiteral("bye"), 5, QStringLiteral("exited"), 2)));
        QTRY_COMPARE_WITH_TIMEOUT(exited.count(), 1, 10000);
        QCOMPARE(exited.first().at(0).toInt(), 2);
        // Each text appears exactly once and in order. The standing answer would repeat "bye" for
        // every further poll, so this also shows that none of its text came in after the exit.
        QCOMPARE(text, QStringLiteral("hellobye"));
        bool sawAfter4 = false;
        bool sawRawWrite = false;
        for (const StubHttpRequest &request : m_host.requests()) {
            // The first answer carried seq 4, so the following poll has to ask for what comes
            // after 4. Otherwise a host would send the same output again.
            sawAfter4 = sawAfter4 || (request.path == kPoll && request.query == QLatin1String("after=4"));
            if (request.path.endsWith(QLatin1String("/write"))) {
                const QJsonObject written = QJsonDocument::fromJson(request.body).object();
                // The input must be marked as raw and keep its carriage return, which is the Enter
                // key for the remote shell.
                sawRawWrite = written.value(QStringLiteral("raw")).toBool()
                              && written.value(QStringLiteral("text")).toString() == QLatin1String("ls\r");
            }
        }
        QVERIFY(sawAfter4);
        QVERIFY(sawRawWrite);
        QVERIFY(!backend.write("x", &error));
        QCOMPARE(error, QStringLiteral("Shell is not running."));
    }

    // In the first row the slash becomes %2F, the question mark %3F, the percent sign %25 (so "%2"
    // turns into "%252"), the line break %0D%0A, the colon %3A and the space %20. "%2" matters
    // twice, since QString::arg would also take it for a placeholder.
    void hostChosenIdStaysOneSegment_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("base");
        // A slash, a query, a placeholder and a line break must address that
        // one terminal, not another route or a broken request.
        QTest::newRow("slash, query, line break") << QStringLiteral("a/b?c%2\r\nX: y")
                                                  << QStringLiteral("/v1/terminals/a%2Fb%3Fc%252%0D%0AX%3A%20y");
        // Dot segments would name the folder above.
        QTest::newRow("dot segment") << QStringLiteral("..") << QStringLiteral("/v1/terminals/%2E%2E");
    }

    void hostChosenIdStaysOneSegment()
    {
        QFETCH(QString, id);
        QFETCH(QString, base);
        m_host.setResponse("POST", QStringLiteral("/v1/terminals"), jsonAnswer({{QStringLiteral("id"), id}}));
        // Only the encoded route answers with code 2, so receiving that code already shows that
        // the poll reached the right terminal.
        m_host.setResponse("GET", base + QStringLiteral("/output"),
                           jsonAnswer(polled(QStringLiteral("hi"), 1, QStringLiteral("exited"), 2)));
        RemotePtyBackend backend(QStringLiteral("127.0.0.1"), m_host.port(), QStringLiteral("tok"));
        QSignalSpy exited(&backend, &IPtyBackend::exited);
        backend.start(QStringLiteral("/srv"), 80, 24);
        QTRY_COMPARE_WITH_TIMEOUT(exited.count(), 1, 10000);
        QCOMPARE(exited.first().at(0).toInt(), 2);
        // Request 0 is the create, so request 1 is the first poll. It starts from 0 because no
        // output has been received yet.
        const StubHttpRequest poll = m_host.requests().at(1);
        QCOMPARE(poll.path, base + QStringLiteral("/output"));
        QCOMPARE(poll.query, QStringLiteral("after=0"));
    }

    // What decides is whether the host itself is speaking. An error body with a code of its own
    // means that it still knows the session and polling goes on; a bare 500, a 404 or a dropped
    // connection ends it.
    void pollFailures_data()
    {
        QTest::addColumn<StubHttpResponse>("answer");
        QTest::addColumn<bool>("ends");
        QTest::newRow("404 host forgot the terminal") << StubHttpResponse::json(404) << true;
        QTest::newRow("500 without a code") << StubHttpResponse::json(500) << true;
        QTest::newRow("500 with the host's own code")
            << StubHttpResponse::json(500, R"({"error":{"code":"busy","message":"Busy."}})") << false;
        StubHttpResponse dropped;
        dropped.dropConnection = true;
        QTest::newRow("dropped connection") << dropped << true;
    }
    void pollFailures()
    {
        QFETCH(StubHttpResponse, answer);
        QFETCH(bool, ends);
        answerCreate();
        m_host.setResponse("GET", kPoll, answer);
        RemotePtyBackend backend(QStringLiteral("127.0.0.1"), m_host.port(), QStringLiteral("tok"));
        QSignalSpy exited(&backend, &IPtyBackend::exited);
        QSignalSpy started(&backend, &IPtyBackend::started);
        backend.start(QStringLiteral("/srv"), 80, 24);
        // The start rests on the create answer alone, so it is announced even where the very first
        // poll fails.
        QTRY_COMPARE_WITH_TIMEOUT(started.count(), 1, 10000);
        if (ends) {
            QTRY_COMPARE_WITH_TIMEOUT(exited.count(), 1, 10000);
            // A lost host is reported as an ordinary exit with code 1 and a text, so the user of
            // the backend needs no separate path for it.
            QCOMPARE(exited.first().at(0).toInt(), 1);
            QCOMPARE(exited.first().at(1).toString(), QStringLiteral("Disconnected from host."));
            QVERIFY(!backend.isRunning());
        } else {
            const int seen = m_host.requestCount();
            // More than three further requests after an error show that polling continues and did
            // not just survive a single failure.
            QTRY_VERIFY_WITH_TIMEOUT(m_host.requestCount() > seen + 3, 10000);
            QCOMPARE(exited.count(), 0);
            QVERIFY(backend.isRunning());
        }
    }

    void createFailures_data()
    {
        QTest::addColumn<StubHttpResponse>("answer");
        QTest::addColumn<QString>("expected");
        // A successful status is not enough: without an id there is no terminal to poll or write
        // to, so the start has to fail.
        QTest::newRow("no id") << StubHttpResponse::json(200, "{}")
                               << QStringLiteral("Remote terminal did not return a session id.");
        // The host's own message is shown unchanged; the general text is kept for answers that
        // carry none.
        QTest::newRow("host message") << StubHttpResponse::json(403, R"({"error":{"code":"denied","message":"No."}})")
                                      << QStringLiteral("No.");
        QTest::newRow("500 without a code") << StubHttpResponse::json(500) << QStringLiteral("Disconnected from host.");
    }
    void createFailures()
    {
        QFETCH(StubHttpResponse, answer);
        QFETCH(QString, expected);
        m_host.setResponse("POST", QStringLiteral("/v1/terminals"), answer);
        RemotePtyBackend backend(QStringLiteral("127.0.0.1"), m_host.port(), QStringLiteral("tok"));
        QSignalSpy failed(&backend, &IPtyBackend::startFailed);
        backend.start(QStringLiteral("/srv"), 80, 24);
        QTRY_COMPARE_WITH_TIMEOUT(failed.count(), 1, 10000);
        QCOMPARE(failed.first().at(0).toString(), expected);
    }

    // A line is recorded only if neither sign speaks against it. Echo off is enough to hold it
    // back, and so is a password prompt, even when the host says that echo is on.
    void hostSaysEchoIsOff_data()
    {
        QTest::addColumn<QJsonValue>("echo");
        QTest::addColumn<QString>("prompt");
        QTest::addColumn<bool>("recorded");
        // The prompt contains no word that would give it away, so the host's echo state is the
        // only hint that the input is a secret.
        QTest::newRow("echo off, prompt of no known word") << QJsonValue(false) << QStringLiteral("Geheimzahl eingeben ")
                                                            << false;
        QTest::newRow("echo on, shell prompt") << QJsonValue(true) << QStringLiteral("$ ") << true;
        QTest::newRow("echo on, password prompt") << QJsonValue(true) << QStringLiteral("Password: ") << false;
        // A null value makes the test leave the field out, like a host that does not tell its echo
        // state. The prompt alone decides then.
        QTest::newRow("host silent, shell prompt") << QJsonValue() << QStringLiteral("$ ") << true;
    }

    // A host that tells its pty's echo state is believed when echo is off:
    // what is typed then is a secret, whatever the prompt says.
    void hostSaysEchoIsOff()
    {
        QFETCH(QJsonValue, echo);
        QFETCH(QString, prompt);
        QFETCH(bool, recorded);
        answerCreate({{QStringLiteral("conpty"), true}});
        QJsonObject answer = polled(prompt, 1);
        if (!echo.isUndefined() && !echo.isNull())
            answer.insert(QStringLiteral("echo"), echo);
        // The prompt is sent once. Later polls get the answer below, with no text and the same
        // seq, so the prompt is not printed again and again.
        m_host.enqueueResponse("GET", kPoll, jsonAnswer(answer));
        QJsonObject quiet = polled(QString(), 1);
        // Repeats the echo state, so that it is still the host's latest word when the line is
        // typed, however many polls have passed.
        if (!echo.isUndefined() && !echo.isNull())
            quiet.insert(QStringLiteral("echo"), echo);
        m_host.setResponse("GET", kPoll, jsonAnswer(quiet));
        // The session is handed the backend here; the test keeps no pointer to it and does not
        // delete it.
        TerminalSession session(QStringLiteral("term-1"), QStringLiteral("/srv"), QStringLiteral("T"), 80, 24,
                                new RemotePtyBackend(QStringLiteral("127.0.0.1"), m_host.port(), QStringLiteral("tok")));
        QSignalSpy submitted(&session, &TerminalSession::commandSubmitted);
        QString screen;
        connect(&session, &TerminalSession::screenUpdated, this, [&] { screen = session.snapshotText(); });
        session.start();
        // The prompt must be on the screen before anything is typed, because it is part of the
        // decision. It is compared without its trailing space, which a snapshot need not keep.
        QTRY_VERIFY_WITH_TIMEOUT(screen.contains(prompt.trimmed()), 10000);
        QString error;
        QVERIFY(session.write("1234\r", &error));
        // Read right after the write, so the decision to record a line is made within that call.
        QCOMPARE(submitted.count(), recorded ? 1 : 0);
        session.stop();
        // The host can answer the DELETE only while this thread runs its event loop, so wait for
        // it before the session and its backend are destroyed.
        QTRY_VERIFY_WITH_TIMEOUT(m_host.requests().last().method == "DELETE", 10000);
    }

    void sessionRestartOverRemote()
    {
        answerCreate({{QStringLiteral("program"), QStringLiteral("/bin/bash (PTY)")}, {QStringLiteral("conpty"), true}});
        m_host.setResponse("GET", kPoll, jsonAnswer(polled(QString(), 0)));
        TerminalSession session(QStringLiteral("term-1"), QStringLiteral("/srv"), QStringLiteral("T"), 80, 24,
                                new RemotePtyBackend(QStringLiteral("127.0.0.1"), m_host.port(), QStringLiteral("tok")));
        session.start();
        // On a timeout the session's own error text is printed, which tells a refused start from a
        // slow one.
        QTRY_VERIFY2_WITH_TIMEOUT(session.state() == TerminalSession::State::Running, qPrintable(session.error()),
                                  10000);
        QVERIFY(session.conpty());
        // The remote exit arrives later than the stop: the restart must still
        // end with a new running shell on the host.
        QVERIFY(session.restart());
        // The session and its backend must agree, so that a late exit from the old run cannot
        // leave a session marked as running over a backend that has ended.
        QTRY_VERIFY_WITH_TIMEOUT(session.state() == TerminalSession::State::Running
                                     && session.backend()->isRunning(),
                                 10000);
        int creates = 0;
        bool deleted = false;
        for (const StubHttpRequest &request : m_host.requests()) {
            // Adds 1 for each create request, because a true condition counts as 1 in the sum.
            creates += request.method == "POST" && request.path == QLatin1String("/v1/terminals");
            deleted = deleted || request.method == "DELETE";
        }
        // One create for the first start and one for the restart. A third would mean that the late
        // exit had set off another start.
        QCOMPARE(creates, 2);
        // The old terminal must be deleted on the host as well, or each restart would leave a
        // shell running there.
        QVERIFY(deleted);
        // The stand-in host answers on this thread: let the I/O thread go idle
        // before the backend waits for it.
        session.stop();
        QTRY_VERIFY_WITH_TIMEOUT(m_host.requests().last().method == "DELETE", 10000);
    }
};

VORLEX_TEST_MAIN(TestRemotePty)
#include "tst_remotepty.moc"
