// A window's process ends mid-turn, killed or quit, while the stand-in model
// service streams: the window runs as a child of this program on a shared
// data folder, and this program's window then opens the same folder. The chat
// shows what had streamed and, below its last message, that the turn was cut off.

#include "core/chat/agentsessionservice.h"
#include "core/chat/conversationstore.h"
#include "tests/support/chatjourney.h"

#include <QProcess>
#include <QScrollBar>
#include <QTimer>

using namespace ChatJourney;
using namespace ModelServiceTest;

namespace {
const QString kNotice = QStringLiteral("This agent was interrupted when Vorlex last quit. Use More → Continue to resume.");
}

class TestChatKilled final : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();

    void streamedTextOutlivesTheProcess_data();
    void streamedTextOutlivesTheProcess();
    // Run only as a child of the test above.
    void childTurn();

private:
    Journey m_journey;
    bool m_child = false;
};

void TestChatKilled::initTestCase()
{
    m_child = qEnvironmentVariableIsSet("VORLEX_TEST_CHILD_WINDOW");
    m_journey.start();
    QVERIFY(m_journey.ok());
}

void TestChatKilled::cleanupTestCase()
{
    m_journey.stop();
}

void TestChatKilled::streamedTextOutlivesTheProcess_data()
{
    QTest::addColumn<QString>("end");
    QTest::newRow("killed mid-turn") << "kill";
    QTest::newRow("quit mid-turn") << "quit";
}

void TestChatKilled::streamedTextOutlivesTheProcess()
{
    if (m_child)
        QSKIP("the parent's test");
    QFETCH(QString, end);
    const QString folder = TestEnv::root() + QStringLiteral("/killed-") + end;
    QVERIFY(QDir().mkpath(folder));
    const QString cue = folder + QStringLiteral(".cue");
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("VORLEX_TEST_CHILD_WINDOW"), end);
    env.insert(QStringLiteral("VORLEX_TEST_CHILD_DATA"), qEnvironmentVariable("XDG_DATA_HOME"));
    env.insert(QStringLiteral("VORLEX_TEST_CHILD_FOLDER"), folder);
    env.insert(QStringLiteral("VORLEX_TEST_CHILD_CUE"), cue);
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    const auto reap = qScopeGuard([&child] {
        if (child.state() != QProcess::NotRunning) {
            child.kill();
            child.waitForFinished(20000);
        }
    });
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("tst_chatkilled"), QStringLiteral("childTurn")});
    QVERIFY(child.waitForStarted(20000));
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(cue) || child.state() == QProcess::NotRunning, 120000);
    QVERIFY(QFileInfo::exists(cue));
    const QString conversation = QString::fromUtf8(readAll(cue)).trimmed();
    QVERIFY(!conversation.isEmpty());
    if (end == QLatin1String("kill"))
        child.kill(); // SIGKILL: nothing of the child runs after it
    // The wait above turns the event loop, which may have reaped a child that
    // quit on its own already; waitForFinished() is false for that one.
    QVERIFY(child.state() == QProcess::NotRunning || child.waitForFinished(60000));
    if (end == QLatin1String("quit")) {
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 0);
    }

    QSignalSpy loaded(app()->agentSessions(), &AgentSessionService::sessionsLoadFinished);
    QVERIFY(app()->workspaceService()->open(folder).ok);
    QTRY_VERIFY_WITH_TIMEOUT(!loaded.isEmpty() && !app()->agentSessions()->isLoading(), 10000);
    QVERIFY(app()->agentSessions()->session(conversation));
    QVERIFY(!m_journey.editor->openAgent(conversation).isEmpty());
    ChatPage *page = m_journey.editor->agentPage(conversation);
    QVERIFY(page);
    ChatTranscriptView *view = Journey::transcript(page);
    QTRY_VERIFY_WITH_TIMEOUT(view->itemCount() > 0 && view->textAt(view->itemCount() - 1) == kNotice, 10000);
    QStringList rows;
    for (int i = 0; i < view->itemCount(); ++i)
        rows << view->roleAt(i) + QLatin1Char(':') + view->textAt(i);
    // The question, all that had streamed, then the notice, once.
    QVERIFY2(rows.first() == QStringLiteral("user:tell the story"), qPrintable(rows.join('\n')));
    const QStringList told = rows.filter(QStringLiteral("Once upon a time there was a cut."));
    QCOMPARE(told.size(), 1);
    QVERIFY2(told.first().startsWith(QStringLiteral("assistant:")), qPrintable(rows.join('\n')));
    // Right after the question: a line the quit stored comes after it.
    QCOMPARE(rows.indexOf(told.first()), 1);
    QCOMPARE(rows.filter(kNotice).size(), 1);
    QVERIFY(m_journey.shot(QStringLiteral("interrupted-") + end));
}

void TestChatKilled::childTurn()
{
    if (!m_child)
        QSKIP("runs only as a child of streamedTextOutlivesTheProcess");
    const QString end = qEnvironmentVariable("VORLEX_TEST_CHILD_WINDOW");
    QSignalSpy loaded(app()->agentSessions(), &AgentSessionService::sessionsLoadFinished);
    QVERIFY(app()->workspaceService()->open(qEnvironmentVariable("VORLEX_TEST_CHILD_FOLDER")).ok);
    QTRY_VERIFY_WITH_TIMEOUT(!loaded.isEmpty() && !app()->agentSessions()->isLoading(), 10000);
    ChatPage *page = m_journey.openChat(QStringLiteral("Story"));
    QVERIFY(page);
    const int stream = m_journey.streams() + 1;
    QVERIFY(!m_journey.send(page, QStringLiteral("tell the story")).isEmpty());
    QVERIFY(m_journey.feed(stream, {text(QStringLiteral("Once upon a time ")), text(QStringLiteral("there was a cut."))}));
    // Kept at the store's pace: the file holds it soon, with no end of the turn.
    const QString file = app()->agentSessions()->store().filePath();
    QTRY_VERIFY_WITH_TIMEOUT(readAll(file).contains("there was a cut."), 20000);
    QVERIFY(page->isBusy());
    QFile cue(qEnvironmentVariable("VORLEX_TEST_CHILD_CUE"));
    QVERIFY(cue.open(QIODevice::WriteOnly));
    cue.write(page->conversationId().toUtf8());
    cue.close();
    if (end == QLatin1String("kill")) {
        // Waits for the parent's kill.
        QVERIFY(!QTest::qWaitFor([] { return false; }, 120000));
        return;
    }
    // The program's own way out, with the turn still running.
    QTimer::singleShot(0, qApp, &QCoreApplication::quit);
    QCoreApplication::exec();
}

VORLEX_TEST_ENTRY
{
    TestEnv::isolate();
    // A child writes into the parent's data folder, which the parent reads after it.
    const QByteArray data = qgetenv("VORLEX_TEST_CHILD_DATA");
    if (!data.isEmpty())
        qputenv("XDG_DATA_HOME", data);
    VorlexApp app(argc, argv);
    app.setAttribute(Qt::AA_Use96Dpi, true);
    TestChatKilled tc;
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_chatkilled.moc"
