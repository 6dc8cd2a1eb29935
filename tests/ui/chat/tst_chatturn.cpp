// A whole agent turn of the chat page on the stand-in model service: two Shell
// calls on real bash and a Write in a temp workspace, checked on the page and
// in the stored conversation, while another conversation's scripted run uses
// a shell of its own.

#include "core/chat/conversationstore.h"
#include "core/permissions/permissionengine.h"
#include "tests/support/testenv.h"
#include "tests/ui/chat/chatpagerig.h"
#include "ui/transcript/chattranscriptview.h"

#include <QJsonArray>

using namespace ChatRig;
using namespace ModelServiceTest;

namespace {

// Returns the first row whose tool call id matches, or -1 when no row has it, so a caller has to
// check the result before using it as an index.
int rowOfCall(ChatTranscriptView *transcript, const QString &callId)
{
    for (int i = 0; i < transcript->itemCount(); ++i) {
        if (transcript->toolCallIdAt(i) == callId)
            return i;
    }
    return -1;
}

QByteArray shellArgs(const QString &command)
{
    return ProtoWire::encodeString(1, command);
}

// The path is field 1 and the contents field 2; the two encoded fields are simply joined to form
// one message.
QByteArray writeArgs(const QString &path, const QString &contents)
{
    return ProtoWire::encodeString(1, path) + ProtoWire::encodeString(2, contents);
}

} // namespace

// The single test first holds the streamed turn open until all three call results have come back,
// then ends it and compares the page and the store with what the calls produced. The workspace and
// grants from initTestCase must be in place before that.
class TestChatTurn final : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void shellsAndWriteOnRealBash();

private:
    // Declared before the rig, so it is destroyed after it: the workspace directory outlives the
    // rig that works in it.
    QTemporaryDir m_dir;
    Rig m_rig;
};

void TestChatTurn::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // The test later compares the text printed by pwd with the workspace root, so symlinks in the
    // temp path are resolved first.
    const QString root = QFileInfo(m_dir.path()).canonicalFilePath() + QStringLiteral("/ws");
    QVERIFY(QDir().mkpath(root));
    writeFile(root + QStringLiteral("/README.md"), "hello\n");
    m_rig.start(root);
    // Nothing in this test answers a permission question, so the mode and the session grants are
    // set before any call is made.
    app()->settings()->setAgentPermissionMode(QStringLiteral("allow_all"));
    for (const char *id : {"fs.read", "fs.write", "terminal.execute"})
        app()->permissionEngine()->grant(QLatin1String(id), QStringLiteral("session"));
}

void TestChatTurn::cleanupTestCase()
{
    m_rig.stop();
}

void TestChatTurn::shellsAndWriteOnRealBash()
{
    AgentSessionService *sessions = app()->agentSessions();
    const QString conversation = sessions->create(QStringLiteral("Turn"));
    const QString other = sessions->create(QStringLiteral("Other"));
    auto page = m_rig.newPage(conversation);
    QVERIFY(page);
    auto *transcript = page->findChild<ChatTranscriptView *>();
    // Taken before the send: with no streams so far the new turn is stream 1. Read afterwards, the
    // count could already include the new turn.
    const int stream = m_rig.streams() + 1;
    const QString task = m_rig.send(page.get(), QStringLiteral("run two commands and write a file"));
    QVERIFY(!task.isEmpty());

    // Another conversation runs a shell at the same time.
    TaskCreateRequest scripted;
    scripted.type = QStringLiteral("agent");
    // The plan itself names the tool call to run, and conversation_id ties the run to the second
    // conversation.
    scripted.input = QJsonObject{
        {"provider", "scripted"},
        {"prompt", "run it"},
        {"conversation_id", other},
        {"plan", QJsonArray{QJsonObject{{"tool", "Shell"}, {"input", QJsonObject{{"command", "echo foreign-output"}}}}}}};
    const TaskCreateResult otherRun = app()->taskManager()->createTask(scripted);
    QVERIFY2(otherRun.ok, qPrintable(otherRun.message));

    // Baseline for this turn's results: with 0 earlier appends the wait below ends at 3, and mid()
    // skips whatever came before.
    const int execsBefore = int(m_rig.m_service->appendsOf(QStringLiteral("exec")).size());
    // All three calls go out in one send, so none waits for another's result. The ids s1, s2 and
    // w1 are what the rows are looked up by later. The doubled backslash reaches bash as \n inside
    // single quotes, and printf turns it into the newline.
    QVERIFY(m_rig.m_service->send(
        stream, frame(text(QStringLiteral("Running.")))
                    + frame(exec(1, 2, shellArgs(QStringLiteral("echo one; echo uno")), QStringLiteral("s1")))
                    + frame(exec(2, 2, shellArgs(QStringLiteral("printf 'two\\n' && pwd")), QStringLiteral("s2")))
                    + frame(exec(3, 3, writeArgs(QStringLiteral("out.txt"), QStringLiteral("written by the agent\n")),
                                 QStringLiteral("w1")))));
    QTRY_COMPARE_WITH_TIMEOUT(int(m_rig.m_service->appendsOf(QStringLiteral("exec")).size()), execsBefore + 3, 20000);
    // The other run must be over before the checks for foreign-output; otherwise they could pass
    // merely because its echo had not run yet.
    QTRY_VERIFY_WITH_TIMEOUT(app()->taskManager()->getTask(otherRun.task.id).task.status >= TaskStatus::Completed,
                             20000);
    const QList<Append> results = m_rig.m_service->appendsOf(QStringLiteral("exec")).mid(execsBefore);
    // The messages are joined because the checks do not depend on which append carries which
    // call's result.
    QByteArray all;
    for (const Append &a : results)
        all += a.message;
    QVERIFY(all.contains("uno"));
    QVERIFY(all.contains(QFile::encodeName(m_rig.m_root)));
    QCOMPARE(readAll(m_rig.ws("out.txt")), QByteArray("written by the agent\n"));

    // Sent only after the three results are in. The leading space continues the earlier "Running."
    // text, and the store check therefore looks for "All done." as a part of the answer.
    QVERIFY(m_rig.m_service->send(stream, frame(text(QStringLiteral(" All done."))) + frame(turnEnded(20, 5))));
    m_rig.m_service->finish(stream);
    // The transcript and the store are read only once the page has left its busy state, when the
    // turn's last text has been handled.
    QTRY_VERIFY_WITH_TIMEOUT(!page->isBusy(), 20000);

    // On the page: one row per call, each shell's own output, nothing foreign.
    const int s1 = rowOfCall(transcript, QStringLiteral("s1"));
    const int s2 = rowOfCall(transcript, QStringLiteral("s2"));
    // Guards the indexes: s1 and s2 are passed to the transcript's accessors right after this.
    QVERIFY(s1 >= 0 && s2 >= 0 && rowOfCall(transcript, QStringLiteral("w1")) >= 0);
    QVERIFY(!transcript->isRunningAt(s1) && !transcript->isRunningAt(s2));
    for (int i = 0; i < transcript->itemCount(); ++i) {
        QVERIFY(!transcript->shellOutputAt(i).contains(QStringLiteral("foreign-output")));
        QVERIFY(!transcript->textAt(i).contains(QStringLiteral("foreign-output")));
    }
    // Whole-text equality, so a line lost, doubled or leaked from the other shell fails here.
    QCOMPARE(transcript->shellOutputAt(s1), QStringLiteral("one\nuno\n"));
    QCOMPARE(transcript->shellOutputAt(s2), QStringLiteral("two\n") + m_rig.m_root + QLatin1Char('\n'));

    // In the store: the prompt, one tool message per call and the answer.
    const QList<ChatHistoryMessage> messages = sessions->store().messages(conversation);
    QStringList roles;
    int tools = 0;
    for (const ChatHistoryMessage &m : messages) {
        roles << m.role;
        // The comparison adds 1 for a tool message and 0 for any other.
        tools += m.role == QLatin1String("tool");
        QVERIFY(!m.content.contains(QStringLiteral("foreign-output")));
    }
    QCOMPARE(roles.first(), QStringLiteral("user"));
    QCOMPARE(tools, 3);
    bool answered = false;
    // Only the agent role counts, so the same words in a prompt or tool message would not pass.
    for (const ChatHistoryMessage &m : messages)
        answered = answered || (m.role == QLatin1String("agent") && m.content.contains(QStringLiteral("All done.")));
    QVERIFY2(answered, qPrintable(roles.join(QLatin1Char(' '))));
    // Together with the check on the first role, this shows that the prompt opens the conversation
    // and was stored once.
    QCOMPARE(roles.count(QStringLiteral("user")), 1);
    QCOMPARE(app()->taskManager()->getTask(task).task.status, TaskStatus::Completed);
    // The other conversation's store got none of this turn.
    for (const ChatHistoryMessage &m : sessions->store().messages(other))
        QVERIFY(!m.content.contains(QStringLiteral("written by the agent")));
}

VORLEX_TEST_MAIN_WITH(VorlexApp, TestChatTurn)
#include "tst_chatturn.moc"
