// Background shells reach the model: a completion nobody awaited and an
// output match become notices in the next step of the conversation's run.
#include "core/chat/conversationstore.h"
#include "core/shell/shellsessionservice.h"
#include "core/shell/terminalexecutor.h"
#include "tests/agent/agentfixture.h"
#include "tests/support/testenv.h"

#include <QSignalSpy>

using namespace AgentTest;

namespace {

// Kept as a separate base so the next struct can list it ahead of the engine's fixture. Bases are
// built in the order listed and destroyed in reverse, so the store exists before the engine and
// outlives it.
struct StoreHolder {
    ConversationStore store;
};

struct Fixture : StoreHolder, AgentFixture<> {
    Fixture()
    {
        engine.setConversationStore(&store);
        engine.setShellSessions(&shells);
        conversationId = store.createConversation(QStringLiteral("t"));
    }
    QJsonObject cloud() const
    {
        return {{QStringLiteral("provider"), QStringLiteral("vorlex")},
                {QStringLiteral("prompt"), QStringLiteral("next")},
                {QStringLiteral("conversation_id"), conversationId}};
    }
    // Member order matters: the service takes the executor's address, so the executor is declared
    // first. The bus belongs to the AgentFixture base and already exists here.
    TerminalExecutor executor{&bus};
    ShellSessionService shells{&executor, nullptr, &bus};
    QString conversationId;
};

} // namespace

class TestAgentShellNotices final : public QObject {
    Q_OBJECT
private slots:
    void shellNoticesInRun()
    {
        Fixture f;
        QVERIFY(f.ok);
        ShellOutputNotifyConfig notify;
        // The command prints "built ok", which this pattern covers in full; the notice repeats
        // that text as its match.
        notify.pattern = QStringLiteral("built \\w+");
        notify.reason = QStringLiteral("build done");
        QString error;
        const QString id = f.shells.startBackground(QStringLiteral("echo built ok"), f.dir.path(), 0, &error, {}, {},
                                                    false, ShellSandboxLevel::Soft, f.conversationId,
                                                    QStringLiteral("build"), notify);
        QVERIFY2(!id.isEmpty(), qPrintable(error));
        f.shells.markBackgrounded(id);
        // The shell has to end before the run starts. Both notices are then pending when the first
        // request is built, and one scripted answer is enough.
        QTRY_VERIFY_WITH_TIMEOUT(f.shells.snapshot(id).finished, 20000);
        const QString file = f.shells.snapshot(id).outputFilePath;

        f.provider->answers = {answer(QStringLiteral("done"))};
        QSignalSpy finished(&f.engine, &AgentEngine::finished);
        f.engine.start(QStringLiteral("T"), f.cloud());
        QTRY_VERIFY(!f.engine.isRunning(QStringLiteral("T")) && finished.size() >= 1);
        QCOMPARE(f.provider->requests.size(), size_t(1));
        const ModelMessage &last = f.provider->requests.front().messages.last();
        QCOMPARE(last.role, QStringLiteral("user"));
        // Completion first, then the output match, joined by a line break in one user message. The
        // two-argument arg() fills both uses of %1 and %2 in a single pass, so a percent sign in
        // the id is not taken for a marker.
        const QString expected =
            QStringLiteral("<system_notification>\nBackground shell completed (unawaited).\nshell_id: %1\nexit_code: 0\n"
                           "output_file_path: %2\ncommand: echo built ok\n</system_notification>\n"
                           "<system_notification>\nShell output matched notify_on_output.\nshell_id: %1\n"
                           "reason: build done\nmatch: built ok\noutput_file_path: %2\n</system_notification>")
                .arg(id, file);
        QCOMPARE(last.content, expected);
        const QList<QJsonObject> notes = f.payloadsOf(QStringLiteral("agent.job_notification"));
        // A single event covers both notices, with a count for each kind.
        QCOMPARE(notes.size(), 1);
        QCOMPARE(notes.first().value(QStringLiteral("completed_shells")).toInt(), 1);
        QCOMPARE(notes.first().value(QStringLiteral("output_matches")).toInt(), 1);
        // The run has taken both notices, so asking again for this conversation yields nothing.
        QVERIFY(f.shells.takeCompletionNotifications(f.conversationId).isEmpty());
        QVERIFY(f.shells.takeOutputNotifications(f.conversationId).isEmpty());
    }
};

VORLEX_TEST_MAIN(TestAgentShellNotices)
#include "tst_agentshellnotices.moc"
