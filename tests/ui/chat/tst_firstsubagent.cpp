// The first sub-agent of a fresh home, through the real window and the
// suite's model service, while the keyring hangs, the workspace's first
// index build is held and the disk is slow (each write of the conversations
// takes long, the conversation's checkpoints are still being read as its
// turn starts, each write of the settings takes long): the sub-agent starts,
// its Read is answered and the GUI thread keeps answering throughout.

#include "core/app/asyncwork.h"
#include "core/chat/conversationstore.h"
#include "core/index/retrievalengine.h"
#include "core/settings/settingsfile.h"
#include "tests/support/chatjourney.h"
#include "tests/support/guiticker.h"
#include "tests/support/heldcheckpointfile.h"
#include "tests/support/silentkeyring.h"

#include <QScopeGuard>
#include <QSemaphore>
#include <QThread>

#include <atomic>

using namespace ChatJourney;
using SilentKeyring::kGuiGapLimitMs;

namespace {

// How long the first build is held at most: longer than the whole journey
// takes on a loaded machine, so that every step runs while it is held.
constexpr int kHeldBuildMs = 40000;
// How long each write of the conversations takes: a sync to a busy disk.
constexpr int kSlowWriteMs = 12000;

} // namespace

class TestFirstSubagent final : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void firstSubagentNeverWaitsOnTheKeyringOrTheIndex();

private:
    void releaseBuild();

    Journey m_journey;
    std::unique_ptr<SilentKeyring::SilentSecrets> m_silent;
    QSemaphore m_release;
    QSemaphore m_writesGo;
    std::atomic_bool m_buildHeld = false;
    std::atomic_bool m_buildLetGo = false;
};

void TestFirstSubagent::initTestCase()
{
    if (SilentKeyring::sharedBus().address().isEmpty())
        QSKIP("dbus-daemon missing (scripts/deps.sh installs it)");
    // The workspace's first build stops midway until the test lets it go:
    // its update lock stays held, as in a first build of a big tree.
    app()->retrievalEngine()->setRebuildHook([this] {
        if (m_buildLetGo.load())
            return;
        m_buildHeld = true;
        (void)m_release.tryAcquire(1, kHeldBuildMs);
        m_buildHeld = false;
    });
    m_journey.start();
    QVERIFY(m_journey.ok());
    Journey::prepareTest();
    app()->settings()->setAgentPermissionMode(QStringLiteral("allow_all"));
    QTRY_VERIFY_WITH_TIMEOUT(m_buildHeld.load(), 20000);
    m_silent = std::make_unique<SilentKeyring::SilentSecrets>(SilentKeyring::sharedBus().address());
    QVERIFY(m_silent->start());
}

void TestFirstSubagent::releaseBuild()
{
    m_buildLetGo = true;
    m_release.release();
}

void TestFirstSubagent::cleanupTestCase()
{
    releaseBuild();
    m_journey.stop();
    if (RetrievalEngine *engine = app()->retrievalEngine())
        engine->setRebuildHook({});
    app()->workspaceService()->close();
    // Work still out may wait on the keyring: it ends before the name goes.
    AsyncWork::pool()->waitForDone();
    m_silent.reset();
}

// The parent delegates; the child's first step is a Read of the readme; the
// child answers and the parent's turn ends, all while the build is held and
// the keyring hangs.
void TestFirstSubagent::firstSubagentNeverWaitsOnTheKeyringOrTheIndex()
{
    using namespace ModelServiceTest;
    // Each write of the conversations waits long before it goes; those
    // written on the GUI thread are counted.
    std::atomic_int guiWrites = 0;
    std::atomic_int slowWrites = 0;
    QThread *gui = QCoreApplication::instance()->thread();
    ConversationStoreTesting::setBeforeWriteHook([&, gui](const ConversationStore::PersistBlob &) {
        if (QThread::currentThread() == gui)
            ++guiWrites;
        ++slowWrites;
        (void)m_writesGo.tryAcquire(1, kSlowWriteMs);
    });
    // So does each write of the settings file.
    std::atomic_int guiSettingsWrites = 0;
    std::atomic_int slowSettingsWrites = 0;
    SettingsFileTesting::setBeforeWriteHook([&, gui](const QString &) {
        if (QThread::currentThread() == gui)
            ++guiSettingsWrites;
        ++slowSettingsWrites;
        (void)m_writesGo.tryAcquire(1, kSlowWriteMs);
    });
    const auto unhook = qScopeGuard([this] {
        ConversationStoreTesting::setBeforeWriteHook({});
        m_writesGo.release(64);
        // A write that took the hook before it went ends before its counters do.
        SettingsFileTesting::setBeforeWriteHook({});
        app()->settings()->store()->sync();
    });
    GuiTicker ticker;
    // The conversation's checkpoints are read (from a slow disk) as its page opens.
    const QString id = app()->agentSessions()->create(QStringLiteral("Delegate"));
    QVERIFY(!id.isEmpty());
    HeldCheckpointFile held(id);
    QVERIFY(held.made());
    QVERIFY(!m_journey.editor->openAgent(id).isEmpty());
    ChatPage *page = m_journey.editor->agentPage(id);
    QVERIFY(page);
    QTRY_VERIFY_WITH_TIMEOUT(page->isVisible(), 10000);
    // The page's own start runs first, as before a user's first key.
    QCoreApplication::processEvents();
    const int stream = m_journey.streams() + 1;
    Journey::type(page, QStringLiteral("delegate the reading"));
    QTest::mouseClick(page->findChild<QPushButton *>(QStringLiteral("chatSendButton")), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(page->isBusy(), 10000);
    // A setting changed while the turn runs (as the window does when a
    // remote folder is opened): its write is held, off the GUI thread. The
    // sign-in's own writes may already be done by now on a busy machine.
    app()->settings()->setLastSshTarget(QStringLiteral("journey@host.test"));
    // The turn waits for the checkpoints while the GUI thread goes on.
    const int ticks = ticker.ticks();
    QTRY_VERIFY_WITH_TIMEOUT(ticker.ticks() >= ticks + 200, 15000);
    QVERIFY2(ticker.longestGapMs() < kGuiGapLimitMs, qPrintable(QString::number(ticker.longestGapMs())));
    QCOMPARE(m_journey.streams(), stream - 1);
    held.release();
    QTRY_VERIFY_WITH_TIMEOUT(m_journey.streams() >= stream, 20000);
    const int results = m_journey.execResults();
    QVERIFY(m_journey.feed(stream, {dynamicCall(1, QStringLiteral("k1"), QStringLiteral("Task"),
                                                {{"description", "Read the readme"},
                                                 {"prompt", "Read README.md and report."},
                                                 {"subagent_type", "generalPurpose"}})}));
    QTRY_VERIFY_WITH_TIMEOUT(m_journey.streams() >= stream + 1, 30000);
    const int child = stream + 1;
    QVERIFY(m_journey.feed(child, {exec(1, 7, ProtoWire::encodeString(1, QStringLiteral("README.md")),
                                        QStringLiteral("c1"))}));
    QVERIFY(m_journey.waitExecResults(results + 1, 30000));
    const QByteArray read = m_journey.service->appendsOf(QStringLiteral("exec")).constLast().message;
    QVERIFY2(read.contains("hello"), read.toHex().constData());
    QVERIFY(m_journey.feed(child, {text(QStringLiteral("It says hello.")), turnEnded(5, 1)}));
    m_journey.service->finish(child);
    QVERIFY(m_journey.waitExecResults(results + 2, 30000));
    QVERIFY(m_journey.endTurn(page, stream));
    // The user's message stays on screen above the sub-agent's row.
    QCOMPARE(Journey::textsOf(page, ChatTranscriptView::User), QStringList{QStringLiteral("delegate the reading")});
    bool shot = false;
    ticker.outside([&] { shot = m_journey.shot(QStringLiteral("first-subagent-read")); });
    QVERIFY(shot);
    // The conversations' write starts and is held while the GUI goes on, as
    // does the settings' write of what changed during the turn.
    QTRY_VERIFY_WITH_TIMEOUT(slowWrites.load() > 0, 20000);
    QTRY_VERIFY_WITH_TIMEOUT(slowSettingsWrites.load() > 0, 20000);
    // Everything above ran while the first build was held.
    QVERIFY(m_buildHeld.load());
    QVERIFY2(ticker.longestGapMs() < kGuiGapLimitMs, qPrintable(QString::number(ticker.longestGapMs())));
    QCOMPARE(guiWrites.load(), 0);
    QCOMPARE(guiSettingsWrites.load(), 0);
    // Once the disk answers, every change is in the file.
    m_writesGo.release(64);
    QTRY_VERIFY_WITH_TIMEOUT(!app()->agentSessions()->store().isDirty(), 20000);
    releaseBuild();
    QTRY_VERIFY_WITH_TIMEOUT(!m_buildHeld.load(), 20000);
}

// The bus is the session bus before the application first reaches one.
VORLEX_TEST_ENTRY
{
    TestEnv::isolate();
    (void)SilentKeyring::sharedBus().start(TestEnv::root() + QStringLiteral("/first-subagent-bus.conf"));
    VorlexApp app(argc, argv);
    app.setAttribute(Qt::AA_Use96Dpi, true);
    TestFirstSubagent tc;
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_firstsubagent.moc"
