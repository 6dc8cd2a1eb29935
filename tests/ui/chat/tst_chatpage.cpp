// The chat page on a real application: its widget tree and chrome, sending a
// prompt as a cloud agent turn against the stand-in model service, the
// composed model text, and the routing of bus events.

#include "app/vorlexapp.h"
#include "core/account/entitlementstore.h"
#include "core/account/sessionmanager.h"
#include "core/chat/agentmodestore.h"
#include "core/chat/agentsessionservice.h"
#include "core/chat/chathistory.h"
#include "core/chat/conversationstore.h"
#include "core/git/gitservice.h"
#include "core/permissions/permissionengine.h"
#include "core/settings/appsettings.h"
#include "core/tasks/taskmanager.h"
#include "core/terminal/terminalsession.h"
#include "core/terminal/terminalsessionservice.h"
#include "core/workspace/workspaceservice.h"
#include "tests/support/forwardingbackend.h"
#include "tests/support/modelservice.h"
#include "tests/support/testenv.h"
#include "tests/support/testfiles.h"
#include "tests/support/testshots.h"
#include "ui/chat/chatpage.h"
#include "ui/chat/contextusagering.h"
#include "ui/chat/mentionpopup.h"
#include "ui/chat/modelpickertrigger.h"
#include "ui/transcript/chattranscriptview.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProcess>
#include <QSignalSpy>
#include <QPushButton>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QTextDocument>
#include <QThread>
#include <QTest>
#include <QToolButton>

#include <sys/stat.h>

using namespace ModelServiceTest;

namespace {

// The one application object that the test main creates; the slots and helpers reach the services
// through it, so nothing here may run before that main has started it.
VorlexApp *app()
{
    return VorlexApp::instance();
}

// True only for a command that ended within 30 seconds, normally and with exit code 0. The exit
// status is asked first, as the exit code means nothing after a crash. A git that cannot be
// started also gives false, because waitForFinished() fails then.
bool git(const QString &dir, const QStringList &args)
{
    QProcess p;
    p.setWorkingDirectory(dir);
    p.start(QStringLiteral("git"), args);
    return p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// A local workspace that claims to live on another host.
class RemoteLookingBackend final : public ForwardingBackend<LocalFileBackend> {
public:
    // The one override: reads still go to the local disk, so a test that finds no file content in
    // the prompt shows that the page chose not to read it.
    bool isRemote() const override { return true; }
};

StubHttpResponse json(int status, const QByteArray &body)
{
    return StubHttpResponse::json(status, body);
}

// Only the remaining credits vary, spliced into fixed JSON: 0 gives a plan with
// "remaining_credits":0 of 100 included, the state setCredits() waits to see as Exhausted.
QByteArray entitlements(double remaining)
{
    return QByteArray(R"({"plan_code":"pro","plan_title":"Pro","included_credits":100,"remaining_credits":)")
           + QByteArray::number(remaining) + "}";
}


// The rows besides the agent's status line, which comes and goes with the
// working state of the turn.
QList<int> contentRows(const ChatTranscriptView *transcript)
{
    // Holds row numbers of the transcript, not a count, so callers can pass its last element
    // straight to roleAt() or textAt().
    QList<int> rows;
    for (int i = 0; i < transcript->itemCount(); ++i) {
        if (transcript->roleAt(i) != QLatin1String("status"))
            rows.append(i);
    }
    return rows;
}

} // namespace

// The slots share one application, one model service, one repository and the conversation
// m_conversation. Messages sent by one slot stay in the store for the next, which is why later
// slots count from the size they find. The slots declared ahead of cloudTurn() send no turn on
// that conversation, and sendRefusals() needs that: it expects a transcript with a single row.
class TestChatPage final : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    // Qt Test calls this after each slot and after each data row, also when the row failed.
    void cleanup();

    void widgetTree();
    void storedModeSelectsItem_data();
    void storedModeSelectsItem();
    void widths_data();
    void widths();
    void preferencesReapplyChrome();
    void sendRefusals_data();
    void sendRefusals();
    void composition_data();
    void composition();
    void attachmentsAndPills();
    void applyingMentions();
    void cloudTurn();
    void router_data();
    void router();
    void attachedFilesAlone();
    void stopAndContinue();
    void failedTurnRetries();
    void interruptedRunNotice();
    void turnEvents_data();
    void turnEvents();
    void shellOutputByCall();
    void workingStatusByTool_data();
    void workingStatusByTool();
    void completedTurnEnds();
    void failedTurns_data();
    void failedTurns();
    void reproductionSteps_data();
    void reproductionSteps();
    void retryableErrors_data();
    void retryableErrors();
    void composerKeys_data();
    void composerKeys();
    void composerDirection_data();
    void composerDirection();
    void draftSavedInTheBackground();
    void pictures();

private:
    // Returns null when the window is not exposed in time, so callers check it before use.
    std::unique_ptr<ChatPage> newPage(const QString &conversationId, int width = 640);
    void signIn();
    void setCredits(double remaining);
    // Types into the composer, puts the cursor at the end and applies entry.
    void mention(ChatPage *page, const MentionEntry &entry);
    // Sends a typed prompt and waits for the model service to be asked.
    QString sendCloudPrompt(ChatPage *page, const QString &text);
    // Streams are numbered from 1. Callers read opened.size() + 1 before they send, which is the
    // number their turn will get.
    void endCloudTurn(int stream, const QString &taskId);
    // Publishes events as the running task would.
    void publishAll(const QString &taskId, const QJsonArray &events);

    // m_repo is the workspace and m_upstream its bare remote. m_files lies outside the workspace,
    // so files attached from there keep their absolute path in the prompt.
    QTemporaryDir m_repo;
    QTemporaryDir m_upstream;
    QTemporaryDir m_files;
    // Held by pointer so that cleanupTestCase() can end the service at a chosen moment, after the
    // running turns are cancelled.
    std::unique_ptr<ModelService> m_service;
    QString m_conversation;
    // A second chat: the target of a conversation mention, and the home of a run that must leave
    // no trace on the page under test.
    QString m_other;
};

void TestChatPage::initTestCase()
{
    QVERIFY(m_repo.isValid() && m_upstream.isValid() && m_files.isValid());
    // The branch is named on both sides, so the tests do not depend on the default branch of the
    // machine's git.
    QVERIFY(git(m_upstream.path(), {"init", "-q", "--bare", "-b", "main"}));
    QVERIFY(git(m_repo.path(), {"init", "-q", "-b", "main"}));
    // Set in the repository itself, as a commit needs an identity and the machine may have none
    // configured.
    QVERIFY(git(m_repo.path(), {"config", "user.email", "t@example.com"}));
    QVERIFY(git(m_repo.path(), {"config", "user.name", "T"}));
    // cloudTurn() expects these exact bytes inside the fenced block of the prompt.
    writeFile(m_repo.filePath("README.md"), "hello\n");
    QVERIFY(git(m_repo.path(), {"add", "README.md"}));
    QVERIFY(git(m_repo.path(), {"commit", "-q", "-m", "first"}));
    QVERIFY(git(m_repo.path(), {"remote", "add", "origin", m_upstream.path()}));
    // The -u makes origin/main the upstream of main; the git service reports it and the branch
    // mention prints it.
    QVERIFY(git(m_repo.path(), {"push", "-q", "-u", "origin", "main"}));
    // Stays uncommitted, so the working state always has at least one changed file to count.
    writeFile(m_repo.filePath("notes.txt"), "untracked\n");

    m_service = std::make_unique<ModelService>();
    QVERIFY(m_service->listen());
    // The answers are in place before anything signs in, so the first request for the account or
    // the credits already finds them.
    m_service->server.setResponse("GET", QStringLiteral("/api/v1/auth/me"),
                                  json(200, R"({"id":7,"email":"u@example.com"})"));
    m_service->server.setResponse("POST", QStringLiteral("/api/v1/auth/logout"), json(204, ""));
    m_service->server.setResponse("GET", QStringLiteral("/api/v1/me/entitlements"), json(200, entitlements(100)));
    AppSettings *settings = app()->settings();
    // The custom address is enabled before it is set, and the comparison below confirms that the
    // settings really hand out the local service's address.
    settings->setCustomApiBaseUrlEnabled(true);
    settings->setApiBaseUrl(m_service->baseUrl());
    QCOMPARE(settings->apiBaseUrl(), m_service->baseUrl());

    // Created before the workspace opens, so a load that finishes quickly is not missed.
    QSignalSpy loaded(app()->agentSessions(), &AgentSessionService::sessionsLoadFinished);
    QVERIFY(app()->workspaceService()->open(m_repo.path()).ok);
    // Wants both the finished signal and an idle service: conversations are created only when the
    // load of the stored ones is over.
    QTRY_VERIFY_WITH_TIMEOUT(!loaded.isEmpty() && !app()->agentSessions()->isLoading(), 10000);
    m_conversation = app()->agentSessions()->create(QStringLiteral("Chat under test"));
    m_other = app()->agentSessions()->create(QStringLiteral("Other chat"));
    QVERIFY(!m_conversation.isEmpty() && !m_other.isEmpty());
    app()->agentSessions()->persist();
    app()->gitService()->refresh();
    // The first snapshot comes from a git run in the background. Waiting here means that the
    // branch context composed later holds "Upstream: origin/main".
    QTRY_COMPARE_WITH_TIMEOUT(app()->gitService()->snapshot().upstream, QStringLiteral("origin/main"), 10000);
    signIn();
    setCredits(100);
}

void TestChatPage::cleanupTestCase()
{
    // Runs are cancelled while the service they stream from still exists; the service goes
    // afterwards.
    app()->agentSessions()->cancelAllRunning();
    m_service.reset();
}

void TestChatPage::cleanup()
{
    // A test that failed half way leaves no turn running for the next.
    app()->agentSessions()->cancelAllRunning();
    // widths() and preferencesReapplyChrome() change these on the shared application. They are
    // reset here because a failed comparison leaves its slot at once and would skip a reset at the
    // slot's end.
    for (const char *id : {"chat_max_width", "conversation_density", "text_size_scale"})
        app()->settings()->setPreference(QLatin1String(id), QVariant());
}

void TestChatPage::signIn()
{
    // Writes a session into the settings and has it restored, which avoids any sign-in form. The
    // service's account answer carries the same user id, 7.
    QVERIFY(app()->settings()->setSession(QStringLiteral("tok-1"), QString(), 7, QStringLiteral("u@example.com"),
                                          QStringLiteral("U")));
    app()->sessionManager()->restoreSession();
    QTRY_VERIFY_WITH_TIMEOUT(app()->sessionManager()->isLoggedIn(), 10000);
}

// Changes the service's answer first, then forces a refresh and waits for the tone. The tone is
// what tells that the new figure has arrived: 100 leads to Ok, 0 to Exhausted.
void TestChatPage::setCredits(double remaining)
{
    m_service->server.setResponse("GET", QStringLiteral("/api/v1/me/entitlements"), json(200, entitlements(remaining)));
    app()->entitlements()->refresh(true);
    const int tone = remaining > 0 ? EntitlementsInfo::Ok : EntitlementsInfo::Exhausted;
    QTRY_COMPARE_WITH_TIMEOUT(int(app()->entitlements()->tone()), tone, 10000);
}

std::unique_ptr<ChatPage> TestChatPage::newPage(const QString &conversationId, int width)
{
    // The size is given before the page is shown, so its first layout already uses the requested
    // width.
    auto page = std::make_unique<ChatPage>(app()->uiServices(), conversationId);
    page->resize(width, 720);
    page->show();
    if (!QTest::qWaitForWindowExposed(page.get()))
        return nullptr;
    // The page finishes its start on the first event-loop turns.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    return page;
}

// Types a real "@" but emits the popup's signal itself instead of choosing a row. The entry
// therefore need not be in any list, and the popup need not be open.
void TestChatPage::mention(ChatPage *page, const MentionEntry &entry)
{
    auto *prompt = page->findChild<QPlainTextEdit *>(QStringLiteral("chatPrompt"));
    // Applying an entry replaces the "@" before the cursor, so the cursor has to stand at the end
    // where the new one is typed.
    prompt->moveCursor(QTextCursor::End);
    QTest::keyClicks(prompt, QStringLiteral(" @"));
    auto *popup = page->findChild<MentionPopup *>(QStringLiteral("mentionPopup"));
    QVERIFY(popup);
    emit popup->entryActivated(entry);
}

// Returns the id of the started task. An empty string means that Send was disabled, that the start
// took over 10 seconds, or that the page did not become busy. An empty text is allowed, for a
// prompt made of attachments alone.
QString TestChatPage::sendCloudPrompt(ChatPage *page, const QString &text)
{
    // Counted before the click, so that the wait below looks for exactly one more stream.
    const int streams = int(m_service->opened.size());
    auto *prompt = page->findChild<QPlainTextEdit *>(QStringLiteral("chatPrompt"));
    prompt->setFocus();
    QTest::keyClicks(prompt, text);
    auto *send = page->findChild<QPushButton *>(QStringLiteral("chatSendButton"));
    if (!send->isEnabled())
        return {};
    QTest::mouseClick(send, Qt::LeftButton);
    // The click only begins the send, part of which runs in the background; the page's state
    // counts once sendPending() is false.
    if (!QTest::qWaitFor([page] { return !page->sendPending(); }, 10000) || !page->isBusy())
        return {};
    // The lambda is needed because the QTRY macros leave with a plain return, which does not
    // compile in a function that returns a QString.
    [&] { QTRY_COMPARE_WITH_TIMEOUT(int(m_service->opened.size()), streams + 1, 10000); }();
    return page->activeTaskId();
}

// Sends the closing words and the end-of-turn frame together, closes the stream and waits for the
// task. The page learns of the end on its own, so callers wait for isBusy() to drop separately.
void TestChatPage::endCloudTurn(int stream, const QString &taskId)
{
    QVERIFY(m_service->send(stream, frame(text(QStringLiteral("Done."))) + frame(turnEnded(10, 2))));
    m_service->finish(stream);
    QTRY_COMPARE_WITH_TIMEOUT(app()->taskManager()->getTask(taskId).task.status, TaskStatus::Completed, 10000);
}

// Puts the events on the bus in their order, past the model stream. An event without a payload
// goes out with an empty object, and the event loop then runs once for work the handlers have
// queued.
void TestChatPage::publishAll(const QString &taskId, const QJsonArray &events)
{
    for (const QJsonValue &value : events) {
        const QJsonObject event = value.toObject();
        app()->eventBus()->publish(event.value("type").toString(), taskId, event.value("payload").toObject());
    }
    QCoreApplication::processEvents();
}

void TestChatPage::widgetTree()
{
    auto page = newPage(m_conversation);
    QVERIFY(page);
    QCOMPARE(page->objectName(), QStringLiteral("chatPage"));
    // The slots find the widgets by these names, so a renamed widget fails here first, with its
    // name in the message, and not as a null pointer later.
    for (const char *name :
         {"chatPageHeader", "chatPageTitle", "chatStatusPill", "chatBanner", "chatEmptyPane", "chatEmptyTitle",
          "chatEmptyHint", "chatComposerDock", "chatComposerColumn", "chatTodoStrip", "chatTodoToggle",
          "chatTodoTitle", "chatTodoList", "chatPlanStrip", "chatPlanTitle", "chatDebugStrip", "chatDebugTitle",
          "chatDebugSteps", "chatDebugLogTail", "permissionCard", "permissionCardTitle", "askQuestionHost",
          "chatPermissionQuiet", "chatReviewStrip", "chatReviewHeader", "chatReviewChevron", "chatReviewTitle",
          "chatReviewStatsAdd", "chatReviewStatsDel", "chatReviewUndoAll", "chatReviewKeepAll", "chatReviewList",
          "chatQueueStrip", "chatComposerShell", "chatAttachPillsWrap", "chatAttachPills", "chatPrompt",
          "chatComposerToolbar", "chatModeCombo", "chatModelTrigger", "chatContextUsageRing", "chatUsageChip",
          "chatComposerIconCluster", "chatAttachButton", "chatOverflowButton", "chatSendButton", "chatStopButton",
          "chatModelControls", "chatModelEffortLabel", "chatModelEffortCombo", "chatModelFastButton",
          "chatDesignButton", "mentionPopup"}) {
        QVERIFY2(page->findChild<QWidget *>(QLatin1String(name)), name);
    }
    // The strips and the hidden controls start hidden; the header sits outside every layout.
    for (const char *name : {"chatPageHeader", "chatBanner", "chatTodoStrip", "chatPlanStrip", "chatDebugStrip",
                             "permissionCard", "chatReviewStrip", "chatQueueStrip", "chatAttachPillsWrap",
                             "chatStopButton", "chatModelControls", "chatDesignButton", "chatEmptyTitle"}) {
        // isHidden() asks whether the widget itself was hidden. isVisible() would also be false
        // for a child of a hidden parent and could not tell the two apart.
        QVERIFY2(page->findChild<QWidget *>(QLatin1String(name))->isHidden(), name);
    }
    // An index of -1 says that the page's layout does not manage the header, so the header takes
    // no room from the rows of the page.
    QCOMPARE(page->layout()->indexOf(page->findChild<QWidget *>(QStringLiteral("chatPageHeader"))), -1);
    auto *send = page->findChild<QPushButton *>(QStringLiteral("chatSendButton"));
    QCOMPARE(send->text(), QStringLiteral("\u2191"));
    QCOMPARE(send->toolTip(), QStringLiteral("Send (Enter) · New line (Shift+Enter)"));
    QCOMPARE(send->size(), QSize(32, 32));
    QVERIFY(!send->isEnabled());
    QCOMPARE(page->findChild<QPushButton *>(QStringLiteral("chatStopButton"))->text(), QStringLiteral("\u25A0"));
    QCOMPARE(page->findChild<QPlainTextEdit *>(QStringLiteral("chatPrompt"))->placeholderText(),
             QStringLiteral("Plan, search, build anything…"));
    auto *mode = page->findChild<QComboBox *>(QStringLiteral("chatModeCombo"));
    // The count and the last item together pin the end of the list: index 4 is the fifth mode.
    QCOMPARE(mode->count(), 5);
    QCOMPARE(mode->itemText(4), QStringLiteral("Multitask"));
    // The mode's id is also kept as a property on the combo and the Send button;
    // storedModeSelectsItem() checks that the button's copy follows the page.
    QCOMPARE(mode->property("mode").toString(), QStringLiteral("agent"));
    QCOMPARE(send->property("mode").toString(), QStringLiteral("agent"));
    QCOMPARE(page->findChild<QWidget *>(QStringLiteral("chatModelControls"))->property("besideModel").toBool(), true);
    QCOMPARE(page->findChild<QWidget *>(QStringLiteral("chatComposerShell"))->property("emptyChat").toBool(), true);
    auto *attach = page->findChild<QToolButton *>(QStringLiteral("chatAttachButton"));
    QCOMPARE(attach->size(), QSize(24, 24));
    QCOMPARE(attach->toolTip(), QStringLiteral("Attach file"));
    QVERIFY(!attach->icon().isNull());
    QCOMPARE(page->findChild<ContextUsageRing *>()->toolTip(), QStringLiteral("Context usage"));
    // The stored model of the conversation is the trigger's, else the settings' model.
    QCOMPARE(page->findChild<ModelPickerTrigger *>()->selectedId(), app()->settings()->aiModel());
    QCOMPARE(page->findChild<QLabel *>(QStringLiteral("chatPageTitle"))->text(), QStringLiteral("Chat under test"));
    // Typing enables Send; the composer shell stays the prompt's parent.
    QTest::keyClicks(page->findChild<QPlainTextEdit *>(QStringLiteral("chatPrompt")), QStringLiteral("x"));
    QVERIFY(send->isEnabled());
}

void TestChatPage::storedModeSelectsItem_data()
{
    // "stored" is what the mode store holds and "shown" the text in the combo. An alias and an
    // unknown value both have to end on an existing item.
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("shown");
    QTest::newRow("chat counts as ask") << "chat" << "Ask";
    QTest::newRow("plan") << "plan" << "Plan";
    QTest::newRow("unknown mode is agent") << "dance" << "Agent";
}

void TestChatPage::storedModeSelectsItem()
{
    QFETCH(QString, stored);
    QFETCH(QString, shown);
    // Each row gets a conversation of its own, so no odd mode is left on the shared one.
    const QString id = app()->agentSessions()->create(QStringLiteral("mode"));
    // Stored before the page exists, because the row checks what a new page makes of a stored
    // mode.
    AgentModeStore::instance()->setMode(id, stored);
    auto page = newPage(id);
    QVERIFY(page);
    QCOMPARE(page->findChild<QComboBox *>(QStringLiteral("chatModeCombo"))->currentText(), shown);
    QCOMPARE(page->findChild<QPushButton *>(QStringLiteral("chatSendButton"))->property("mode").toString(),
             page->currentModeId());
}

void TestChatPage::widths_data()
{
    // The pixel values expected at each page width. A columnWidth of -1 means that the column is
    // not fixed: its minimum is 0 and it takes the stretch.
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("maxColumn");
    QTest::addColumn<int>("side");
    QTest::addColumn<bool>("ring");
    QTest::addColumn<bool>("chip");
    QTest::addColumn<int>("triggerMax");
    QTest::addColumn<int>("comboMax");
    QTest::addColumn<int>("columnWidth");
    // 47 keeps the layout of 640 before it.
    QTest::newRow("47 keeps the earlier layout") << 47 << 760 << 16 << true << true << 240 << 120 << -1;
    // The smallest width that is laid out at all, with the narrowest margin of 8 and both the ring
    // and the chip gone.
    QTest::newRow("48 lays out") << 48 << 760 << 8 << false << false << 128 << 72 << -1;
    QTest::newRow("380") << 380 << 760 << 8 << false << false << 128 << 72 << -1;
    // The side margin of 12 counts twice: 440 - 24 = 416.
    QTest::newRow("440 leaves 416 for the column") << 440 << 760 << 12 << false << false << 168 << 96 << -1;
    // The ring and the chip go at different widths: at 560 the ring is still there and the chip is
    // not.
    QTest::newRow("560 shows the ring, not the chip") << 560 << 760 << 12 << true << false << 240 << 120 << -1;
    QTest::newRow("640 shows both") << 640 << 760 << 16 << true << true << 240 << 120 << -1;
    // With margins of 16 there are 640 - 32 = 608 pixels, more than the 600 allowed, so the column
    // is fixed at 600 and centred.
    QTest::newRow("640 with a 600 column is centred") << 640 << 600 << 16 << true << true << 240 << 120 << 600;
    // The other side of that limit: 624 - 24 = 600 leaves nothing over, so the column simply fills
    // the room and is not fixed.
    QTest::newRow("624 has exactly 600 of room") << 624 << 600 << 12 << true << true << 240 << 120 << -1;
}

void TestChatPage::widths()
{
    QFETCH(int, width);
    QFETCH(int, maxColumn);
    QFETCH(int, side);
    QFETCH(bool, ring);
    QFETCH(bool, chip);
    QFETCH(int, triggerMax);
    QFETCH(int, comboMax);
    QFETCH(int, columnWidth);
    // Set before the page is built, so the first layout already uses this row's maximum.
    app()->settings()->setPreference(QStringLiteral("chat_max_width"), maxColumn);
    // Inside a host, so that no window manager bounds the page's width.
    QWidget host;
    host.resize(800, 760);
    auto *page = new ChatPage(app()->uiServices(), m_conversation, &host);
    // Starts at 640 and is narrowed later, which gives the row for 47 an earlier layout to keep.
    page->setGeometry(0, 0, 640, 720);
    host.show();
    QVERIFY(QTest::qWaitForWindowExposed(&host));
    QCoreApplication::processEvents();
    page->resize(width, 720);
    // A minimum size on the page would stop the resize short, and the figures below would then be
    // checked for the wrong width.
    QCOMPARE(page->width(), width);
    QCoreApplication::processEvents();
    auto *dock = page->findChild<QWidget *>(QStringLiteral("chatComposerDock"));
    const QMargins margins = dock->layout()->contentsMargins();
    QCOMPARE(margins.left(), side);
    QCOMPARE(margins.right(), side);
    QCOMPARE(!page->findChild<ContextUsageRing *>()->isHidden(), ring);
    QCOMPARE(!page->findChild<QWidget *>(QStringLiteral("chatUsageChip"))->isHidden(), chip);
    QCOMPARE(page->findChild<ModelPickerTrigger *>()->maximumWidth(), triggerMax);
    QCOMPARE(page->findChild<QComboBox *>(QStringLiteral("chatModeCombo"))->maximumWidth(), comboMax);
    auto *column = page->findChild<QWidget *>(QStringLiteral("chatComposerColumn"));
    auto *dockBox = qobject_cast<QHBoxLayout *>(dock->layout());
    // The dock's row has three places: an empty one on each side and the column between them.
    // Centring gives the outer two the stretch; otherwise the middle one has it.
    if (columnWidth > 0) {
        QCOMPARE(column->minimumWidth(), columnWidth);
        QCOMPARE(column->maximumWidth(), columnWidth);
        QCOMPARE(dockBox->stretch(0), 1);
        QCOMPARE(dockBox->stretch(2), 1);
    } else {
        QCOMPARE(column->minimumWidth(), 0);
        QCOMPARE(dockBox->stretch(1), 1);
    }
    // The composer edit never drops under 38 pixels or grows past 420.
    auto *prompt = page->findChild<QPlainTextEdit *>(QStringLiteral("chatPrompt"));
    // The height follows the text and the layout a little later, so it is waited for and not read
    // once.
    QTRY_VERIFY(prompt->height() >= 38 && prompt->height() <= 420);
    // An empty conversation keeps a larger margin under the composer.
    if (width >= 48)
        QCOMPARE(margins.bottom(), width >= 640 ? 22 : width >= 400 ? 18 : 14);
}

void TestChatPage::preferencesReapplyChrome()
{
    auto page = newPage(m_conversation, 640);
    QVERIFY(page);
    auto *transcript = page->findChild<ChatTranscriptView *>();
    auto *column = page->findChild<QWidget *>(QStringLiteral("chatComposerColumn"));
    AppSettings *settings = app()->settings();
    // The comparisons follow with no event loop between, so the page has to react while the
    // preference is being set. At a width of 640 a maximum of 500 fits and fixes the column.
    settings->setPreference(QStringLiteral("chat_max_width"), 500);
    QCOMPARE(column->maximumWidth(), 500);
    QCOMPARE(transcript->columnMaxWidth(), 500);
    settings->setPreference(QStringLiteral("chat_max_width"), 760);
    // 760 is more than the page has room for: the column is free again, and the transcript uses 0
    // to say that it has no maximum.
    QCOMPARE(column->minimumWidth(), 0);
    QCOMPARE(transcript->columnMaxWidth(), 0);
    settings->setPreference(QStringLiteral("conversation_density"), QStringLiteral("compact"));
    QCOMPARE(transcript->property("compactConversation").toBool(), true);
    // In an editor tab the editor's own density counts.
    page->setEmbeddedInEditor(true);
    QCOMPARE(transcript->property("compactConversation").toBool(), false);
    // The scale is cut at 1.6, so a request for 2.0 gives 11 × 1.6 = 17.6 points. The check is
    // skipped for a font measured in pixels, whose point size is -1.
    settings->setPreference(QStringLiteral("text_size_scale"), 2.0);
    if (transcript->font().pointSizeF() > 0)
        QCOMPARE(transcript->font().pointSizeF(), 11 * 1.6);
}

void TestChatPage::sendRefusals_data()
{
    // "line" is the row a refused send adds to the transcript, and "banner" the text shown before
    // anything is sent. sendEnabled says whether the button stays usable in that state.
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("banner");
    QTest::addColumn<bool>("sendEnabled");
    // Here and when signed out, Send stays enabled and the refusal comes on the click, with a
    // wording shorter than the banner's.
    QTest::newRow("no workspace") << "no workspace" << "Open a workspace first."
                                  << "Open a folder before sending — the agent works inside your workspace." << true;
    QTest::newRow("signed out") << "signed out" << "Sign in to use cloud AI."
                                << "Sign in to use cloud agents." << true;
    QTest::newRow("credits exhausted")
        << "tone 3" << "Plan credits are exhausted. Top up the wallet and enable On-Demand Usage to continue."
        << "Plan credits are exhausted. Top up the wallet and enable On-Demand Usage to continue." << false;
    QTest::newRow("eight agents run") << "eight running"
                                      << "Too many agents are running at once (max 8). Wait for one to finish."
                                      << "Too many agents are running at once (max 8). Wait for one to finish."
                                      << false;
}

// Brings the application into one blocked state, tries to send from a new page, and undoes the
// state afterwards. A refused send must add one system row, keep the typed text and create no
// task.
void TestChatPage::sendRefusals()
{
    QFETCH(QString, state);
    QFETCH(QString, line);
    QFETCH(QString, banner);
    QFETCH(bool, sendEnabled);
    AgentSessionService *sessions = app()->agentSessions();
    QStringList busyConversations;
    if (state == QLatin1String("no workspace")) {
        // Saved first, because the conversation has to come back from disk when the workspace is
        // opened again.
        sessions->persist();
        app()->workspaceService()->close();
    } else if (state == QLatin1String("signed out")) {
        app()->sessionManager()->logout();
        QTRY_VERIFY(!app()->sessionManager()->isLoggedIn());
    } else if (state == QLatin1String("tone 3")) {
        setCredits(0);
    } else {
        // The capacity goes by conversations bound to a task. Ids of tasks that were never created
        // are enough to fill all eight places.
        for (int i = 0; i < 8; ++i) {
            const QString id = sessions->create(QStringLiteral("busy %1").arg(i));
            sessions->bindTask(id, QStringLiteral("elsewhere-%1").arg(i));
            busyConversations << id;
        }
        QVERIFY(sessions->atCapacity());
    }
    const int tasksBefore = int(app()->taskManager()->listTasks(1000).size());
    {
        // The page lives in a block of its own, so it is gone before the blocked state is undone.
        auto page = newPage(m_conversation);
        QVERIFY(page);
        auto *prompt = page->findChild<QPlainTextEdit *>(QStringLiteral("chatPrompt"));
        QTest::keyClicks(prompt, QStringLiteral("please refactor"));
        auto *send = page->findChild<QPushButton *>(QStringLiteral("chatSendButton"));
        auto *bannerLabel = page->findChild<QLabel *>(QStringLiteral("chatBanner"));
        QCOMPARE(bannerLabel->text(), banner);
        QVERIFY(!bannerLabel->isHidden());
        QCOMPARE(send->isEnabled(), sendEnabled);
        // Exhausted credits also lock the model and mode choices.
        QCOMPARE(page->findChild<QComboBox *>(QStringLiteral("chatModeCombo"))->isEnabled(), state != "tone 3");
        QCOMPARE(page->findChild<ModelPickerTrigger *>()->isEnabled(), state != "tone 3");
        // With the button disabled, the slot is called by name. The refusal must come from the
        // send itself and not merely from a button that cannot be clicked.
        if (send->isEnabled())
            QTest::mouseClick(send, Qt::LeftButton);
        else
            QVERIFY(QMetaObject::invokeMethod(page.get(), "sendPrompt"));
        auto *transcript = page->findChild<ChatTranscriptView *>();
        // Exactly one row: the conversation has no messages yet, so the refusal is everything the
        // transcript shows.
        QCOMPARE(transcript->itemCount(), 1);
        QCOMPARE(transcript->roleAt(0), QStringLiteral("system"));
        QCOMPARE(transcript->textAt(0), line);
        QVERIFY(!page->isBusy());
        // A refused prompt stays in the composer, so the user can send it once the obstacle is
        // gone.
        QCOMPARE(prompt->toPlainText(), QStringLiteral("please refactor"));
        QCOMPARE(int(app()->taskManager()->listTasks(1000).size()), tasksBefore);
        // Blanks in the state's name become hyphens for the picture: "no workspace" gives
        // "banner-no-workspace".
        QVERIFY(TestShots::save(page.get(), QStringLiteral("chat"), QStringLiteral("banner-") + QString(state).replace(' ', '-')));
    }
    if (state == QLatin1String("no workspace")) {
        QVERIFY(app()->workspaceService()->open(m_repo.path()).ok);
        // Opening the workspace loads its conversations in the background. The next row needs
        // m_conversation, so the wait covers both its return and the end of the load.
        QTRY_VERIFY_WITH_TIMEOUT(sessions->session(m_conversation) && !sessions->isLoading(), 10000);
    } else if (state == QLatin1String("signed out")) {
        signIn();
    } else if (state == QLatin1String("tone 3")) {
        setCredits(100);
    } else {
        // The binding is cleared before the conversation is removed, and with the eight gone the
        // capacity is free for the next row.
        for (const QString &id : busyConversations) {
            sessions->clearTask(id);
            QVERIFY(sessions->remove(id));
        }
    }
}

void TestChatPage::composition_data()
{
    // "fenced" tells whether the file's content goes into the prompt between ``` lines. Otherwise
    // its path alone is listed.
    QTest::addColumn<QString>("file");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("remote");
    QTest::addColumn<bool>("fenced");
    // The limit is inclusive: 65536 bytes are still copied in, and one byte more leaves just the
    // path.
    QTest::newRow("65536 bytes are fenced") << "full.txt" << QByteArray(65536, 'a') << false << true;
    QTest::newRow("65537 bytes are listed only") << "over.txt" << QByteArray(65537, 'a') << false << false;
    // The length 5 is given because a QByteArray made from a plain string would end at the NUL and
    // hold only "ab".
    QTest::newRow("a NUL byte makes it binary") << "nul.bin" << QByteArray("ab\0cd", 5) << false << false;
    QTest::newRow("a remote workspace is not read") << "remote.txt" << QByteArray("small\n") << true << false;
    // A FIFO has size 0 and blocks a reader until a writer comes.
    QTest::newRow("a FIFO is listed, never read") << "pipe" << QByteArray() << false << false;
    // Blanks at the ends belong to the name: the file beside without them stays out.
    QTest::newRow("a name with a blank at its end, beside the name without it")
        << "beside.txt " << QByteArray("mine\n") << false << true;
}

// Attaches one file, composes the prompt around the word "look" and compares the whole text, so
// that a changed blank line or fence shows up too.
void TestChatPage::composition()
{
    QFETCH(QString, file);
    QFETCH(QByteArray, bytes);
    QFETCH(bool, remote);
    QFETCH(bool, fenced);
    const QString path = m_files.filePath(file);
    if (file == QLatin1String("pipe")) {
        // A read of this pipe would wait for a writer that does not come, so code that opened it
        // would hang the test.
        QVERIFY(::mkfifo(QFile::encodeName(path).constData(), 0600) == 0);
    } else {
        writeFile(path, bytes);
    }
    // Differs from the path only for the name that ends in a blank. "beside.txt" then holds other
    // words, and a page that trims the name would attach or read the wrong file.
    const QString decoy = m_files.filePath(file.trimmed());
    if (decoy != path)
        writeFile(decoy, "decoy\n");
    // The workspace owns the backend and drops it when the local one returns.
    if (remote)
        app()->workspaceService()->setFileBackend(new RemoteLookingBackend);
    auto page = newPage(m_conversation);
    QVERIFY(page);
    page->attachFile(path);
    // The file is checked in the background. The path that comes back must be the one given, blank
    // at the end included.
    QTRY_COMPARE_WITH_TIMEOUT(page->attachments(), QStringList{path}, 10000);
    // The path is written in full because m_files lies outside the workspace.
    QString expected = QStringLiteral("Context files:\n- @file ") + path + QLatin1Char('\n');
    if (fenced)
        expected += QStringLiteral("```\n") + QString::fromUtf8(bytes) + QStringLiteral("\n```\n");
    expected += QStringLiteral("\nlook");
    const QString composed = page->composePrompt(
        ChatPage::attachedFilesContext(app()->workspaceService(), page->attachments(), remote), QStringLiteral("look"));
    // Done before the comparisons, which leave the slot when they fail and would otherwise leave
    // the shared workspace on the remote backend.
    if (remote)
        app()->workspaceService()->restoreLocalFileBackend();
    // The sizes are compared first: a mismatch is then reported as two numbers and not as two
    // texts of 64 KiB.
    QCOMPARE(composed.size(), expected.size());
    QCOMPARE(composed, expected);
    // Where the content was fenced, the display text drops the context and leaves the typed word;
    // where the file is merely listed, the text comes back unchanged.
    QCOMPARE(ChatPage::displayUserContent(composed, {}), fenced ? QStringLiteral("look") : composed);
    QFile::remove(path);
    QFile::remove(decoy);
}

void TestChatPage::attachmentsAndPills()
{
    auto page = newPage(m_conversation);
    QVERIFY(page);
    auto *wrap = page->findChild<QWidget *>(QStringLiteral("chatAttachPillsWrap"));
    // A path of nothing but blanks is ignored, and the row of pills stays hidden.
    page->attachFile(QStringLiteral("   "));
    QVERIFY(page->attachments().isEmpty());
    QVERIFY(wrap->isHidden());
    // The relative and the absolute form name the same file, so two requests leave one attachment.
    page->attachFile(QStringLiteral("README.md"));
    page->attachFile(m_repo.filePath(QStringLiteral("README.md")));
    QTRY_VERIFY_WITH_TIMEOUT(!page->attachmentsPending(), 10000);
    QCOMPARE(page->attachments(), QStringList{m_repo.filePath(QStringLiteral("README.md"))});
    QVERIFY(!wrap->isHidden());
    // Nine files keep the newest eight.
    QStringList paths;
    // Together with README.md this makes ten files for eight places. README.md and f0.txt are the
    // oldest and drop out, which leaves f1 to f8.
    for (int i = 0; i < 9; ++i) {
        paths << m_files.filePath(QStringLiteral("f%1.txt").arg(i));
        writeFile(paths.last(), "x\n");
        page->attachFile(paths.last());
    }
    QTRY_VERIFY_WITH_TIMEOUT(!page->attachmentsPending(), 10000);
    QCOMPARE(page->attachments(), paths.mid(1));
    // Pills that were replaced wait for deferred deletion and would still be counted without this.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QList<QFrame *> pills = page->findChildren<QFrame *>(QStringLiteral("chatContextPill"));
    QCOMPARE(pills.size(), 8);
    QCOMPARE(pills.first()->findChild<QLabel *>(QStringLiteral("chatContextPillLabel"))->text(), QStringLiteral("f1.txt"));
    auto *close = pills.first()->findChild<QToolButton *>(QStringLiteral("chatContextPillClose"));
    QCOMPARE(close->text(), QStringLiteral("\u00D7"));
    QCOMPARE(close->toolTip(), QStringLiteral("Remove"));
    // Removing the first pill takes f1.txt out at once and leaves f2 to f8, seven files.
    QTest::mouseClick(close, Qt::LeftButton);
    QCOMPARE(page->attachments(), paths.mid(2));
    // Attached files alone enable Send; the display text asks for a review.
    QVERIFY(page->findChild<QPushButton *>(QStringLiteral("chatSendButton"))->isEnabled());
    for (const QString &path : std::as_const(paths))
        QFile::remove(path);
}

void TestChatPage::applyingMentions()
{
    auto page = newPage(m_conversation);
    QVERIFY(page);
    auto *prompt = page->findChild<QPlainTextEdit *>(QStringLiteral("chatPrompt"));
    auto *popup = page->findChild<MentionPopup *>(QStringLiteral("mentionPopup"));
    // The id "t-9" belongs to no terminal, which does not matter here: applying an entry writes
    // text and records the mention. With no insert text given, the label is written after the "@".
    const MentionEntry terminal{MentionEntry::Terminal, QStringLiteral("zsh"), {}, QStringLiteral("t-9"), {}};
    QTest::keyClicks(prompt, QStringLiteral("fix @ter"));
    emit popup->entryActivated(terminal);
    QCOMPARE(prompt->toPlainText(), QStringLiteral("fix @zsh "));
    // "fix @zsh " has nine characters, so the cursor stands after the blank, ready for the next
    // word.
    QCOMPARE(prompt->textCursor().position(), 9);
    QTest::keyClicks(prompt, QStringLiteral("@"));
    emit popup->entryActivated(terminal);
    // The same terminal mentioned twice is recorded twice; the list is not reduced to distinct
    // entries.
    QCOMPARE(page->appliedMentions().size(), 2);
    // A header, or no "@" before the cursor, changes nothing.
    emit popup->entryActivated(MentionEntry{MentionEntry::Header, QStringLiteral("Terminals"), {}, {}, {}});
    prompt->clear();
    QTest::keyClicks(prompt, QStringLiteral("plain"));
    emit popup->entryActivated(terminal);
    QCOMPARE(prompt->toPlainText(), QStringLiteral("plain"));
    // Emptying the prompt by hand does not drop the mentions applied earlier, and the refused
    // entry adds none.
    QCOMPARE(page->appliedMentions().size(), 2);
    // A file mention attaches the file under the workspace root; a folder only writes its text.
    prompt->clear();
    QTest::keyClicks(prompt, QStringLiteral("see @REA"));
    emit popup->entryActivated(MentionEntry{MentionEntry::File, QStringLiteral("README.md"), {}, QStringLiteral("README.md"), {}});
    QCOMPARE(prompt->toPlainText(), QStringLiteral("see @README.md "));
    // The file becomes an attachment under its absolute path, although the prompt shows the
    // relative one.
    QTRY_COMPARE_WITH_TIMEOUT(page->attachments(), QStringList{m_repo.filePath(QStringLiteral("README.md"))}, 10000);
    QTest::keyClicks(prompt, QStringLiteral("@s"));
    emit popup->entryActivated(MentionEntry{MentionEntry::Folder, QStringLiteral("src/"), {}, QStringLiteral("src/"), {}});
    QCOMPARE(prompt->toPlainText(), QStringLiteral("see @README.md @src/ "));
    QCOMPARE(page->attachments().size(), 1);
    // Still the two terminals: neither the file nor the folder joins the applied mentions.
    QCOMPARE(page->appliedMentions().size(), 2);
}

// Follows one turn from end to end. It gathers context, sends it, and checks the task's input, the
// stored message and the busy page. It then queues a second prompt, lets another conversation run
// beside it, and sees the queued prompt start when the first turn ends.
void TestChatPage::cloudTurn()
{
    AgentSessionService *sessions = app()->agentSessions();
    auto page = newPage(m_conversation);
    QVERIFY(page);
    auto *transcript = page->findChild<ChatTranscriptView *>();

    // Context for the prompt: a file, a long terminal screen, another chat,
    // both git entries and the browser.
    const QString attached = m_repo.filePath(QStringLiteral("README.md"));
    page->attachFile(QStringLiteral("README.md"));
    QTRY_COMPARE_WITH_TIMEOUT(page->attachments(), QStringList{attached}, 10000);
    QVERIFY(page->findChild<QWidget *>(QStringLiteral("chatAttachPillsWrap"))->isVisibleTo(page.get()));
    QCOMPARE(page->findChild<QLabel *>(QStringLiteral("chatContextPillLabel"))->text(), QStringLiteral("README.md"));

    QString error;
    TerminalSession *terminal = app()->terminalSessions()->create(&error, 120, 30);
    QVERIFY2(terminal, qPrintable(error));
    // Prints 3001 numbers of six digits, about 21000 characters with the line ends, well over the
    // 8000 that a mention may carry.
    QVERIFY(app()->terminalSessions()->write(terminal->id(), "seq 100000 103000\n", &error));
    // The echoed command holds "103000" too: wait for the output's last lines.
    QTRY_VERIFY_WITH_TIMEOUT(terminal->snapshotText().contains(QLatin1String("102999")), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(terminal->snapshotText().size() > 8000, 10000);
    ChatHistoryMessage long_;
    long_.role = QStringLiteral("user");
    // 9004 characters, so the 8000-character limit must cut the front of the transcript while the
    // end with "tail" survives.
    long_.content = QString(9000, QLatin1Char('q')) + QStringLiteral("tail");
    sessions->appendMessage(m_other, long_);
    // The conversation's branch is set to one that is not checked out. The branch mention can then
    // be seen to print two different values: "feature" for the chat and "main" for the workspace.
    AgentModeStore::instance()->setActiveBranch(m_conversation, QStringLiteral("feature"));

    // The order of these calls is the order of the blocks in the composed context.
    mention(page.get(), {MentionEntry::Terminal, terminal->title(), {}, terminal->id(), {}});
    mention(page.get(), {MentionEntry::Conversation, QStringLiteral("Other chat"), {}, m_other, {}});
    mention(page.get(), {MentionEntry::WorkingStateDiff, QStringLiteral("Commit (Diff of Working State)"), {}, {}, {}});
    mention(page.get(), {MentionEntry::BranchDiff, QStringLiteral("Branch (Diff with Main)"), {}, {}, {}});
    mention(page.get(), {MentionEntry::Browser, QStringLiteral("Browser"), {}, {}, {}});
    QCOMPARE(page->appliedMentions().size(), 5);
    // Computed from the store with the same limit, so the expected text does not depend on how the
    // store formats a message.
    const QString chat = sessions->store().transcriptText(m_other).right(8000);
    // The working state as git itself reports it, once the service has caught up.
    QProcess status;
    status.setWorkingDirectory(m_repo.path());
    status.start(QStringLiteral("git"), {"status", "--porcelain"});
    QVERIFY(status.waitForFinished(30000));
    // Porcelain output has one line for each changed path. It is trimmed so that the last line end
    // does not add an empty item, and it is not empty because notes.txt stays untracked.
    const int changed = int(status.readAllStandardOutput().trimmed().split('\n').size());
    app()->gitService()->refresh();
    // Nothing is staged here, so untracked plus unstaged files add up to git's own count. The
    // mention reads this snapshot, so it must be up to date before the send.
    QTRY_COMPARE_WITH_TIMEOUT(int(app()->gitService()->snapshot().untracked.size()
                                  + app()->gitService()->snapshot().unstaged.size()),
                              changed, 10000);
    // Covers everything after the terminal block. The terminal's screen is not known in advance
    // and is checked by position further down.
    const QString expectedContext = QStringLiteral("- @Chats Other chat\n") + chat + QStringLiteral("\n- @Commit (Diff of Working State)\nBranch: main\n"
                                                            "Changed files: %1\n- @Branch (Diff with Main)\n"
                                                            "Current branch: feature\nUpstream: origin/main\n"
                                                            "Workspace HEAD: main\n- @Browser — use built-in browser "
                                                            "tools for page context.\n\n").arg(changed);

    // Read before sending: this turn's stream gets the next number, and endCloudTurn() needs it
    // later.
    const int stream = int(m_service->opened.size()) + 1;
    const QString taskId = sendCloudPrompt(page.get(), QStringLiteral("explain"));
    QVERIFY(!taskId.isEmpty());
    // The task: eleven input keys, bound to the conversation.
    const TaskRecord task = app()->taskManager()->getTask(taskId).task;
    QCOMPARE(task.type, QStringLiteral("agent"));
    QStringList keys = task.input.keys();
    keys.sort();
    // The whole list of keys is compared, so an added key fails just as a missing one does.
    QCOMPARE(keys, (QStringList{"conversation_id", "effort", "fast", "max_iterations", "mode", "model",
                                "optimize_for", "prompt", "provider", "selected_model", "wire_model"}));
    QCOMPARE(task.input.value("provider").toString(), QStringLiteral("vorlex"));
    QCOMPARE(task.input.value("max_iterations").toInt(), 512);
    QCOMPARE(task.input.value("conversation_id").toString(), m_conversation);
    QCOMPARE(task.input.value("mode").toString(), QStringLiteral("agent"));
    QCOMPARE(task.input.value("model").toString(), page->selectedModelId());
    const QString modelText = task.input.value("prompt").toString();
    // The composer is emptied by the send, so the words now exist only in the task and the store.
    const QString userWords = page->findChild<QPlainTextEdit *>(QStringLiteral("chatPrompt"))->toPlainText();
    QVERIFY(userWords.isEmpty());
    // The file ends with a line break and the composer adds its own before the closing fence,
    // hence the empty line after "hello". Inside the workspace the path is written relative to its
    // root.
    const QString files = QStringLiteral("Context files:\n- @file README.md\n```\nhello\n\n```\n\n");
    QVERIFY(modelText.startsWith(files + QStringLiteral("Attached context:\n- @Terminals ") + terminal->title()
                                 + QStringLiteral("\n```\n")));
    // The terminal gives exactly the last 8000 characters of its screen.
    const qsizetype screenAt = files.size() + QStringLiteral("Attached context:\n- @Terminals \n```\n").size()
                               + terminal->title().size();
    // screenAt is where the terminal text begins. Finding the closing fence exactly 8000
    // characters later, with no fence in between, proves the length of the block.
    QCOMPARE(modelText.mid(screenAt + 8000, 5), QStringLiteral("\n```\n"));
    QVERIFY(!modelText.mid(screenAt, 8000).contains(QLatin1String("```")));
    // The last number printed is there, so the block holds the end of the screen and not its
    // beginning.
    QVERIFY(modelText.mid(screenAt, 8000).contains(QLatin1String("103000")));
    const QString chatPart = QStringLiteral("- @Chats Other chat\n") + chat + QLatin1Char('\n');
    // 8005 is the 8000 characters of the screen plus the five of the closing "\n```\n".
    QCOMPARE(modelText.mid(screenAt + 8005, chatPart.size()), chatPart);
    QCOMPARE(modelText.mid(screenAt + 8005 + chatPart.size(), expectedContext.size() - chatPart.size()),
             expectedContext.mid(chatPart.size()));
    QVERIFY(modelText.endsWith(QLatin1String("explain")));
    QCOMPARE(sessions->runningTaskId(m_conversation), taskId);
    // The stored user message carries the display text.
    const ChatHistoryMessage stored = sessions->store().messages(m_conversation).constLast();
    QCOMPARE(stored.role, QStringLiteral("user"));
    // The content is the full model text, which a retry can send again unchanged; the words meant
    // for the reader are kept beside it under "display".
    QCOMPARE(stored.content, modelText);
    QCOMPARE(stored.taskId, taskId);
    const QString shown = stored.extra.value("display").toString();
    QVERIFY(shown.endsWith(QLatin1String("explain")));
    // Goes through contentRows(), as the agent's status line may already stand below the user's
    // row.
    QCOMPARE(transcript->roleAt(contentRows(transcript).constLast()), QStringLiteral("user"));
    QCOMPARE(transcript->taskIdAt(contentRows(transcript).constLast()), taskId);
    // Busy: Stop instead of Send; attachments and mentions left with the prompt.
    QVERIFY(page->isBusy());
    QVERIFY(page->findChild<QPushButton *>(QStringLiteral("chatSendButton"))->isHidden());
    QVERIFY(!page->findChild<QPushButton *>(QStringLiteral("chatStopButton"))->isHidden());
    QVERIFY(page->attachments().isEmpty());
    QVERIFY(page->appliedMentions().isEmpty());
    QVERIFY(page->findChild<QWidget *>(QStringLiteral("chatAttachPillsWrap"))->isHidden());
    QVERIFY(TestShots::save(page.get(), QStringLiteral("chat"), QStringLiteral("busy")));

    // A prompt sent while busy waits in the queue, and its mention goes with it.
    mention(page.get(), {MentionEntry::Browser, QStringLiteral("Browser"), {}, {}, {}});
    QTest::keyClicks(page->findChild<QPlainTextEdit *>(QStringLiteral("chatPrompt")), QStringLiteral(" then test"));
    // Called by name because the Send button is hidden while a turn runs.
    QVERIFY(QMetaObject::invokeMethod(page.get(), "sendPrompt"));
    QCOMPARE(page->queuedPrompts().size(), 1);
    QVERIFY(page->queuedPrompts().first().startsWith(QLatin1String("Attached context:\n- @Browser")));
    // The two blanks are right: one follows the mention and the other begins the typed words.
    QVERIFY(page->queuedPrompts().first().endsWith(QLatin1String("@Browser  then test")));
    QVERIFY(page->appliedMentions().isEmpty());
    QVERIFY(page->findChild<QPlainTextEdit *>(QStringLiteral("chatPrompt"))->toPlainText().isEmpty());

    // Another conversation's scripted run at the same time leaves no trace here.
    QVERIFY(app()->permissionEngine()->grant(QStringLiteral("fs.read"), QStringLiteral("session")));
    const int rowsBefore = transcript->itemCount();
    // This run plays a fixed plan of one Read call from its own input and needs no stream from the
    // model service, so the stream numbers of this slot stay as they are.
    TaskCreateRequest scripted;
    scripted.type = QStringLiteral("agent");
    scripted.input = QJsonObject{
        {"provider", "scripted"},
        {"prompt", "read it"},
        {"conversation_id", m_other},
        {"plan", QJsonArray{QJsonObject{{"tool", "Read"}, {"input", QJsonObject{{"path", "README.md"}}}}}}};
    const TaskCreateResult other = app()->taskManager()->createTask(scripted);
    QVERIFY2(other.ok, qPrintable(other.message));
    // Compares by the order of the enum, so the wait ends at Completed or at any value after it.
    QTRY_VERIFY_WITH_TIMEOUT(app()->taskManager()->getTask(other.task.id).task.status >= TaskStatus::Completed, 10000);
    QCOMPARE(transcript->itemCount(), rowsBefore);
    QVERIFY(page->isBusy());
    QCOMPARE(page->activeTaskId(), taskId);

    // The turn ends through the poll or the bus; the queued prompt follows.
    endCloudTurn(stream, taskId);
    // Nothing is clicked here: the end of the first turn alone has to open the second stream.
    QTRY_COMPARE_WITH_TIMEOUT(int(m_service->opened.size()), stream + 1, 10000);
    QVERIFY(page->isBusy());
    QVERIFY(page->queuedPrompts().isEmpty());
    const QString followUp = page->activeTaskId();
    QVERIFY(followUp != taskId);
    const QString followUpPrompt = app()->taskManager()->getTask(followUp).task.input.value("prompt").toString();
    QVERIFY(followUpPrompt.startsWith(QLatin1String("Attached context:\n- @Browser")));
    // One context entry in the whole prompt: the five mentions of the first turn have not come
    // along with the queued one.
    QCOMPARE(followUpPrompt.count(QLatin1String("- @")), 1);
    endCloudTurn(stream + 1, followUp);
    QTRY_VERIFY_WITH_TIMEOUT(!page->isBusy(), 10000);
    QVERIFY(page->activeTaskId().isEmpty());
    QVERIFY(sessions->runningTaskId(m_conversation).isEmpty());
    QVERIFY(!page->findChild<QPushButton *>(QStringLiteral("chatSendButton"))->isHidden());
    // The terminal and the branch belong to the shared application, so they are put back for the
    // slots that follow.
    app()->terminalSessions()->close(terminal->id());
    AgentModeStore::instance()->setActiveBranch(m_conversation, QStringLiteral("main"));
}

void TestChatPage::router_data()
{
    // Each row is a bus event, the task it claims to come from, and its expected effect: "line" is
    // the one system row it may add, "shell" the text in the Shell row. Empty means no effect.
    QTest::addColumn<QString>("type");
    // "own", "other", "empty"
    QTest::addColumn<QString>("task");
    QTest::addColumn<QJsonObject>("payload");
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("shell");

    const QJsonObject none;
    QTest::newRow("own failure shows no event name") << "agent.failed" << "own" << none << "" << "";
    QTest::newRow("own cancellation shows no event name") << "agent.cancelled" << "own" << none << "" << "";
    QTest::newRow("own completion is silent") << "agent.completed" << "own" << none << "" << "";
    QTest::newRow("own unknown agent event shows no event name")
        << "agent.tools_parallel" << "own" << QJsonObject{{"batch_size", 2}} << "" << "";
    // The line break becomes a blank, so a message of several lines takes a single row.
    QTest::newRow("own progress joins its lines")
        << "task.progress" << "own" << QJsonObject{{"message", "first\nsecond"}} << "• first second" << "";
    // 100 letters are cut to 79 and an ellipsis, 80 characters in all; the bullet and its blank
    // are not counted.
    QTest::newRow("own progress cut at 80")
        << "task.progress" << "own" << QJsonObject{{"message", QString(100, 'p')}}
        << QStringLiteral("• ") + QString(79, 'p') + QStringLiteral("\u2026") << "";
    QTest::newRow("own empty progress") << "task.progress" << "own" << QJsonObject{{"message", ""}} << "" << "";
    QTest::newRow("own permission event") << "permission.granted" << "own" << none << "" << "";
    QTest::newRow("own tool event") << "tool.started" << "own" << none << "" << "";
    QTest::newRow("own waiting for permission") << "agent.waiting_permission" << "own" << none << "" << "";
    QTest::newRow("own task completion adds no line") << "task.completed" << "own" << none << "" << "";
    QTest::newRow("other task's failure") << "agent.failed" << "other" << none << "" << "";
    // An event without a task id belongs to nobody and must not be taken for the page's own.
    QTest::newRow("empty task id") << "agent.failed" << "empty" << none << "" << "";
    // Event names are compared with their case, so this one is not a known event.
    QTest::newRow("capital letter is another type") << "Agent.failed" << "own" << none << "" << "";
    // The chunk names no call; it goes to the Shell row because the event comes from the page's
    // own task.
    QTest::newRow("own terminal output reaches the shell row")
        << "terminal.output" << "own" << QJsonObject{{"stream", "stdout"}, {"chunk", "built\n"}} << "" << "built\n";
    QTest::newRow("another task's terminal output stays out")
        << "terminal.output" << "other" << QJsonObject{{"stream", "stdout"}, {"chunk", "foreign\n"}} << "" << "";
}

void TestChatPage::router()
{
    QFETCH(QString, type);
    QFETCH(QString, task);
    QFETCH(QJsonObject, payload);
    QFETCH(QString, line);
    QFETCH(QString, shell);
    auto page = newPage(m_conversation);
    QVERIFY(page);
    const int stream = int(m_service->opened.size()) + 1;
    const QString own = sendCloudPrompt(page.get(), QStringLiteral("route"));
    QVERIFY(!own.isEmpty());
    auto *transcript = page->findChild<ChatTranscriptView *>();
    // Gives terminal output a row to go to. It is added before the rows are counted, so it is the
    // last of them.
    transcript->appendToolCard(QStringLiteral("Shell"), {{"tool_call_id", "call-1"}}, false);
    const QList<int> before = contentRows(transcript);
    const QString id = task == QLatin1String("own") ? own : task == QLatin1String("other") ? QStringLiteral("task-x")
                                                                                             : QString();
    app()->eventBus()->publish(type, id, payload);
    const QList<int> after = contentRows(transcript);
    // Read right after the publish with no event loop between, so the page must have handled the
    // event by then.
    QCOMPARE(after.size(), before.size() + (line.isEmpty() ? 0 : 1));
    if (!line.isEmpty()) {
        // The index of the first row that was not there before.
        QCOMPARE(transcript->roleAt(after.at(before.size())), QStringLiteral("system"));
        QCOMPARE(transcript->textAt(after.at(before.size())), line);
    }
    QCOMPARE(transcript->shellOutputAt(before.constLast()), shell);
    // Even an event named completed or failed does not end the turn here, since the task itself is
    // still running.
    QVERIFY(page->isBusy());
    // The real stream is closed properly, so the next row finds no turn running on the
    // conversation.
    endCloudTurn(stream, own);
    QTRY_VERIFY_WITH_TIMEOUT(!page->isBusy(), 10000);
}

void TestChatPage::attachedFilesAlone()
{
    auto page = newPage(m_conversation);
    QVERIFY(page);
    page->attachFile(QStringLiteral("README.md"));
    // Send comes on with the file, once its check answered.
    QTRY_VERIFY_WITH_TIMEOUT(!page->attachmentsPending(), 10000);
    const int stream = int(m_service->opened.size()) + 1;
    // No text is typed: the attached file alone must have enabled the button, or the helper
    // returns an empty id.
    const QString id = sendCloudPrompt(page.get(), QString());
    QVERIFY(!id.isEmpty());
    const QString prompt = app()->taskManager()->getTask(id).task.input.value("prompt").toString();
    QVERIFY(prompt.startsWith(QLatin1String("Context files:\n- @file README.md\n")));
    // The context is followed by a request that the page supplies, so the model is not left with
    // files and no question.
    QVERIFY(prompt.endsWith(QLatin1String("\n\nPlease review the attached files.")));
    const ChatHistoryMessage stored = app()->agentSessions()->store().messages(m_conversation).constLast();
    QCOMPARE(stored.extra.value("display").toString(), QStringLiteral("Please review the attached files."));
    // The display text is reached in two ways, from the stored field and by taking the context off
    // the full text, and both must agree.
    QCOMPARE(ChatPage::displayUserContent(stored.content, {}), QStringLiteral("Please review the attached files."));
    endCloudTurn(stream, id);
    QTRY_VERIFY_WITH_TIMEOUT(!page->isBusy(), 10000);
}

// Stops a turn through the button, then resumes it. Cancelling leaves a notice and an offer to
// continue, and a turn that completes takes the offer away.
void TestChatPage::stopAndContinue()
{
    auto page = newPage(m_conversation);
    QVERIFY(page);
    auto *transcript = page->findChild<ChatTranscriptView *>();
    const QString first = sendCloudPrompt(page.get(), QStringLiteral("long job"));
    QVERIFY(!first.isEmpty());
    // The turn has no output yet; stopping works on a stream that is open and silent.
    QTest::mouseClick(page->findChild<QPushButton *>(QStringLiteral("chatStopButton")), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!page->isBusy(), 10000);
    QCOMPARE(app()->taskManager()->getTask(first).task.status, TaskStatus::Cancelled);
    QCOMPARE(transcript->textAt(transcript->itemCount() - 1),
             QStringLiteral("Agent stopped — press Continue to resume with a follow-up."));
    QVERIFY(page->resumeOffered());
    QVERIFY(page->activeTaskId().isEmpty());
    // Continue on a blank composer sends the resume words.
    const int stream = int(m_service->opened.size()) + 1;
    // No wait follows the call: the page must be busy, with a new task id, as soon as the slot
    // returns.
    QVERIFY(QMetaObject::invokeMethod(page.get(), "resumeAfterCancel"));
    QVERIFY(page->isBusy());
    const QString resumed = page->activeTaskId();
    // The stopped prompt is not repeated. The composer is empty, so a fixed sentence asks the
    // model to go on.
    QCOMPARE(app()->taskManager()->getTask(resumed).task.input.value("prompt").toString(),
             QStringLiteral("Continue from where you left off."));
    QTRY_COMPARE_WITH_TIMEOUT(int(m_service->opened.size()), stream, 10000);
    endCloudTurn(stream, resumed);
    QTRY_VERIFY_WITH_TIMEOUT(!page->isBusy(), 10000);
    QVERIFY(!page->resumeOffered());
}

// Checks the Retry button apart from the way a turn comes to fail: the first turn is cancelled,
// and the test then puts the error row up itself.
void TestChatPage::failedTurnRetries()
{
    auto page = newPage(m_conversation);
    QVERIFY(page);
    auto *transcript = page->findChild<ChatTranscriptView *>();
    const QString first = sendCloudPrompt(page.get(), QStringLiteral("try me"));
    QVERIFY(!first.isEmpty());
    // The model service drops the stream with an error.
    app()->taskManager()->cancelTask(first);
    QTRY_VERIFY_WITH_TIMEOUT(!page->isBusy(), 10000);
    // Counts all stored messages of the conversation, so any extra row a retry might store would
    // show.
    const int userRows = int(app()->agentSessions()->store().messages(m_conversation).size());
    // A failure shown by the transcript's error row offers Retry, which sends
    // the stored model text again without a second user row.
    transcript->showTurnError(QStringLiteral("Something went wrong: boom"), true);
    auto *retry = transcript->findChild<QPushButton *>(QStringLiteral("chatTurnRetry"));
    QVERIFY(retry);
    // Taken with the error row in place, which is why one row fewer is expected after the click.
    const int rows = int(contentRows(transcript).size());
    const int stream = int(m_service->opened.size()) + 1;
    QTest::mouseClick(retry, Qt::LeftButton);
    QVERIFY(page->isBusy());
    const QString again = page->activeTaskId();
    // A retry is a new task with the same prompt; the cancelled one is not revived.
    QVERIFY(again != first);
    QCOMPARE(app()->taskManager()->getTask(again).task.input.value("prompt").toString(), QStringLiteral("try me"));
    QCOMPARE(transcript->turnErrorText(), QString());
    // The error row is gone and no second user row has come: the change is exactly one row.
    QCOMPARE(int(contentRows(transcript).size()), rows - 1);
    QCOMPARE(int(app()->agentSessions()->store().messages(m_conversation).size()), userRows);
    QTRY_COMPARE_WITH_TIMEOUT(int(m_service->opened.size()), stream, 10000);
    endCloudTurn(stream, again);
    QTRY_VERIFY_WITH_TIMEOUT(!page->isBusy(), 10000);
}

void TestChatPage::interruptedRunNotice()
{
    const QString id = app()->agentSessions()->create(QStringLiteral("interrupted"));
    // Marks the conversation by hand as a run that was cut off, in place of a real restart.
    app()->agentSessions()->store().setInterruptedIds({id});
    const QString notice
        = QStringLiteral("This agent was interrupted when Vorlex last quit. Use More → Continue to resume.");
    {
        auto page = newPage(id);
        QVERIFY(page);
        auto *transcript = page->findChild<ChatTranscriptView *>();
        // The conversation is new and has no messages, so the notice is its single row.
        QTRY_COMPARE(transcript->itemCount(), 1);
        QCOMPARE(transcript->textAt(0), notice);
        QVERIFY(page->resumeOffered());
    }
    // The first page uses the mark up. A second page shows neither the notice nor the offer, and
    // the row count of 0 also shows that the notice was not stored as a message.
    auto again = newPage(id);
    QVERIFY(again);
    QCOMPARE(again->findChild<ChatTranscriptView *>()->itemCount(), 0);
    QVERIFY(!again->resumeOffered());
}

namespace {

// Text that is not valid JSON gives an empty array, and then no event is published; the
// expectations of the row would fail on that.
QJsonArray events(const char *json)
{
    return QJsonDocument::fromJson(QByteArray(json)).array();
}

// The stored rows of a turn after its user row, as "role:content" with the
// tool name, call id and flags that matter.
QStringList storedAfter(const QString &conversation, int from)
{
    // Turns messages into short lines that compare well: a Read call becomes "tool:Read/c1", a
    // hidden one ends in " hidden", and stored thinking follows in brackets, as in "agent:Answer
    // [ponder]".
    QStringList out;
    const QList<ChatHistoryMessage> messages = app()->agentSessions()->store().messages(conversation);
    // "from" is the number of messages before the events, so it is also the index of the first new
    // one.
    for (qsizetype i = from; i < messages.size(); ++i) {
        const ChatHistoryMessage &m = messages.at(i);
        QString line = m.role + QLatin1Char(':');
        if (m.role == QLatin1String("tool")) {
            line += m.extra.value("tool").toString() + QLatin1Char('/') + m.extra.value("tool_call_id").toString();
            if (m.extra.value("hide_from_client").toBool())
                line += QStringLiteral(" hidden");
        } else {
            line += m.content;
        }
        if (m.extra.contains("reasoning_content"))
            line += QStringLiteral(" [") + m.extra.value("reasoning_content").toString() + QLatin1Char(']');
        out << line;
    }
    return out;
}

// Types any script, as an input method would hand the text over.
void typeText(QWidget *widget, const QString &text)
{
    // keyClicks() works with Latin key codes, so each character is sent as the text of an unknown
    // key, which the editor inserts as it is.
    for (const QChar c : text)
        QTest::sendKeyEvent(QTest::Click, widget, Qt::Key_unknown, QString(c), Qt::NoModifier);
}

int rowOfCall(ChatTranscriptView *transcript, const QString &callId)
{
    // Gives the first row of the call, or -1 when the call has no row, for example after it was
    // hidden.
    for (int i = 0; i < transcript->itemCount(); ++i) {
        if (transcript->toolCallIdAt(i) == callId)
            return i;
    }
    return -1;
}

} // namespace

void TestChatPage::turnEvents_data()
{
    // The events as JSON, the messages that must be stored after them, and the calls that must
    // still have a row. A hidden call is missing from the last list.
    QTest::addColumn<QString>("sequence");
    QTest::addColumn<QStringList>("stored");
    QTest::addColumn<QStringList>("rowsOfCalls");

    // The two tokens are joined and stored when the tool is planned. "Found it." opens a new
    // segment that is still open at the end, so it is not among the stored rows.
    QTest::newRow("text, tool, text: the first segment stored ahead of the tool")
        << R"([{"type":"agent.token","payload":{"delta":"Looking "}},{"type":"agent.token","payload":{"delta":"around."}},
              {"type":"agent.tool_planned","payload":{"tool":"Read","tool_call_id":"c1","arguments":{"path":"README.md"}}},
              {"type":"agent.tool_finished","payload":{"tool":"Read","tool_call_id":"c1","ok":true,"data":{"content":"hello"}}},
              {"type":"agent.token","payload":{"delta":"Found it."}}])"
        << QStringList{"agent:Looking around.", "tool:Read/c1"} << QStringList{"c1"};
    // One thought belongs to both the words and the call that follows, so each of the two messages
    // carries it.
    QTest::newRow("thinking travels with the segment and the tool")
        << R"([{"type":"agent.thinking","payload":{"delta":"ponder"}},{"type":"agent.token","payload":{"delta":"Answer"}},
              {"type":"agent.tool_planned","payload":{"tool":"Grep","tool_call_id":"c2","arguments":{"pattern":"x"}}},
              {"type":"agent.tool_finished","payload":{"tool":"Grep","tool_call_id":"c2","ok":true,"data":{"count":0,"total":12}}}])"
        << QStringList{"agent:Answer [ponder]", "tool:Grep/c2 [ponder]"} << QStringList{"c2"};
    QTest::newRow("empty token opens no segment")
        << R"([{"type":"agent.token","payload":{"delta":""}},
              {"type":"agent.tool_planned","payload":{"tool":"Read","tool_call_id":"c3","arguments":{}}},
              {"type":"agent.tool_finished","payload":{"tool":"Read","tool_call_id":"c3","ok":true}}])"
        << QStringList{"tool:Read/c3"} << QStringList{"c3"};
    // The row appears when the call is planned and goes when the finish asks to hide it; the
    // history still keeps the call.
    QTest::newRow("hidden call leaves no row but is stored hidden")
        << R"([{"type":"agent.tool_planned","payload":{"tool":"Probe","tool_call_id":"c4","arguments":{}}},
              {"type":"agent.tool_finished","payload":{"tool":"Probe","tool_call_id":"c4","ok":true,"hide_from_client":true}}])"
        << QStringList{"tool:Probe/c4 hidden"} << QStringList{};
    // Has no hide flag: the error code alone is enough to hide the row.
    QTest::newRow("smart block is hidden and stored")
        << R"([{"type":"agent.tool_planned","payload":{"tool":"Shell","tool_call_id":"c5","arguments":{"command":"rm -rf /"}}},
              {"type":"agent.tool_finished","payload":{"tool":"Shell","tool_call_id":"c5","ok":false,"error_code":"smart_mode_blocked"}}])"
        << QStringList{"tool:Shell/c5 hidden"} << QStringList{};
    // The opposite of the hidden call above: the same flag is set, but a call that waits for an
    // answer must keep its row and is not finished enough to store.
    QTest::newRow("a call waiting for permission stores nothing and keeps its row")
        << R"([{"type":"agent.tool_planned","payload":{"tool":"Shell","tool_call_id":"c6","arguments":{"command":"make"}}},
              {"type":"agent.tool_finished","payload":{"tool":"Shell","tool_call_id":"c6","ok":false,"hide_from_client":true,"error_code":"permission_requires_ask"}}])"
        << QStringList{} << QStringList{"c6"};
    // An early finish is meant for the screen alone, so the store stays as it was until a final
    // one comes.
    QTest::newRow("an early finish updates the row and stores nothing")
        << R"([{"type":"agent.tool_planned","payload":{"tool":"Read","tool_call_id":"c7","arguments":{}}},
              {"type":"agent.tool_finished","payload":{"tool":"Read","tool_call_id":"c7","ok":true,"ui_early":true}}])"
        << QStringList{} << QStringList{"c7"};
    QTest::newRow("summarisation and waits store nothing")
        << R"([{"type":"agent.summarization","payload":{"phase":"start","est_tokens":5000}},
              {"type":"agent.summarization","payload":{"phase":"applied"}},
              {"type":"agent.await_waiting","payload":{"block_until_ms":90000}},
              {"type":"agent.iteration","payload":{"iteration":2}}])"
        << QStringList{} << QStringList{};
}

void TestChatPage::turnEvents()
{
    QFETCH(QString, sequence);
    QFETCH(QStringList, stored);
    QFETCH(QStringList, rowsOfCalls);
    auto page = newPage(m_conversation);
    QVERIFY(page);
    auto *transcript = page->findChild<ChatTranscriptView *>();
    const QString task = sendCloudPrompt(page.get(), QStringLiteral("walk the tree"));
    QVERIFY(!task.isEmpty());
    // Taken after the send, so the user's own message is not part of the comparison.
    const int from = int(app()->agentSessions()->store().messages(m_conversation).size());
    // The events go straight to the bus while the model's stream stays open and silent, so nothing
    // else writes to the turn.
    publishAll(task, events(sequence.toUtf8().constData()));
    QCOMPARE(storedAfter(m_conversation, from), stored);
    for (const QString &call : rowsOfCalls)
        QVERIFY2(rowOfCall(transcript, call) >= 0, qPrintable(call));
    // Another task's events touch neither the page nor the store.
    publishAll(QStringLiteral("someone-else"), events(sequence.toUtf8().constData()));
    // The foreign events repeat the same call ids, so the task id is what must keep them out.
    QCOMPARE(storedAfter(m_conversation, from), stored);
    // These events never end the turn, so it is cancelled to leave the conversation free for the
    // next row.
    app()->taskManager()->cancelTask(task);
    QTRY_VERIFY_WITH_TIMEOUT(!page->isBusy(), 10000);
}

void TestChatPage::workingStatusByTool_data()
{
    // The status line depends on the family of the tool. Several names can mean the same kind of
    // work, and a name of no family falls back to "Working".
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QString>("status");
    QTest::newRow("a read explores its file") << "Read" << "Explored 1 file(s)";
    QTest::newRow("a read by another name") << "PiRead" << "Explored 1 file(s)";
    QTest::newRow("a semantic search of the index") << "search.semantic" << "1 search(es)";
    QTest::newRow("a write through the file tools") << "fs.write" << "Editing";
    QTest::newRow("a delete edits") << "DeleteFile" << "Editing";
    QTest::newRow("another agent's shell") << "MiniSweAgentBash" << "Running command";
    QTest::newRow("an await waits") << "Await" << "Waiting";
    QTest::newRow("a tool of no family") << "Probe" << "Working";
}

void TestChatPage::workingStatusByTool()
{
    QFETCH(QString, tool);
    QFETCH(QString, status);
    auto page = newPage(m_conversation);
    QVERIFY(page);
    auto *transcript = page->findChild<ChatTranscriptView *>();
    const QString task = sendCloudPrompt(page.get(), QStringLiteral("look around"));
    QVERIFY(!task.isEmpty());
    // The same arguments are sent for every tool, so the name is the only thing that can change
    // the status. The call is planned and not finished, as the status describes work in progress.
    const QJsonObject planned{{"tool", tool}, {"tool_call_id", "k1"}, {"arguments", QJsonObject{{"path", "src/a.cpp"}}}};
    publishAll(task, QJsonArray{QJsonObject{{"type", "agent.tool_planned"}, {"payload", planned}}});
    QCOMPARE(transcript->agentStatusText(), status);
    app()->taskManager()->cancelTask(task);
    QTRY_VERIFY_WITH_TIMEOUT(!page->isBusy(), 10000);
}

void TestChatPage::shellOutputByCall()
{
    auto page = newPage(m_conversation);
    QVERIFY(page);
    auto *transcript = page->findChild<ChatTranscriptView *>();
    const QString task = sendCloudPrompt(page.get(), QStringLiteral("run two commands"));
    QVERIFY(!task.isEmpty());
    // The output of the two commands arrives mixed. It must be sorted by call id: the first row
    // ends with "one" and "uno", the second has just "two".
    publishAll(task, events(R"([
        {"type":"agent.tool_planned","payload":{"tool":"Shell","tool_call_id":"s1","arguments":{"command":"echo one"}}},
        {"type":"agent.tool_planned","payload":{"tool":"Shell","tool_call_id":"s2","arguments":{"command":"echo two"}}},
        {"type":"agent.shell_stream","payload":{"tool_call_id":"s1","chunk":"one\n"}},
        {"type":"agent.shell_stream","payload":{"tool_call_id":"s2","chunk":"two\n"}},
        {"type":"agent.shell_stream","payload":{"tool_call_id":"s1","chunk":"uno\n"}}])"));
    // Another conversation's shell at the same time.
    publishAll(QStringLiteral("other-run"),
               events(R"([{"type":"agent.shell_stream","payload":{"tool_call_id":"s1","chunk":"foreign\n"}}])"));
    // The foreign chunk used the id s1 as well, so matching by call id alone would have put it
    // into this row.
    QCOMPARE(transcript->shellOutputAt(rowOfCall(transcript, "s1")), QStringLiteral("one\nuno\n"));
    QCOMPARE(transcript->shellOutputAt(rowOfCall(transcript, "s2")), QStringLiteral("two\n"));
    QVERIFY(TestShots::save(page.get(), QStringLiteral("chat"), QStringLiteral("tool-rows-shell")));
    app()->taskManager()->cancelTask(task);
    QTRY_VERIFY_WITH_TIMEOUT(!page->isBusy(), 10000);
}

// Ends a turn that edited files and had an open text segment, then follows the review that starts
// by itself. The review edits a file too and must not lead to another review.
void TestChatPage::completedTurnEnds()
{
    AppSettings *settings = app()->settings();
    // With this preference a finished turn that changed files is followed by a review turn. It is
    // not among those cleanup() resets, so the slot resets it at its end.
    settings->setPreference(QStringLiteral("auto_run_review_on_agent_finish"), true);
    auto page = newPage(m_conversation);
    QVERIFY(page);
    auto *transcript = page->findChild<ChatTranscriptView *>();
    // The count before the send: streams + 1 is this turn and streams + 2 will be the review.
    const int streams = int(m_service->opened.size());
    const QString task = sendCloudPrompt(page.get(), QStringLiteral("fix the files"));
    QVERIFY(!task.isEmpty());
    const int from = int(app()->agentSessions()->store().messages(m_conversation).size());
    // One write fails and one succeeds, so the summary and the review must be based on good.txt
    // alone. The last token carries thinking inside the text, which has to be taken out again.
    publishAll(task, events(R"([
        {"type":"agent.tool_planned","payload":{"tool":"Write","tool_call_id":"w1","arguments":{"path":"bad.txt"}}},
        {"type":"agent.tool_finished","payload":{"tool":"Write","tool_call_id":"w1","ok":false,"error_code":"denied","arguments":{"path":"bad.txt"}}},
        {"type":"agent.tool_planned","payload":{"tool":"Write","tool_call_id":"w2","arguments":{"path":"good.txt"}}},
        {"type":"agent.tool_finished","payload":{"tool":"Write","tool_call_id":"w2","ok":true,"arguments":{"path":"good.txt"}}},
        {"type":"agent.token","payload":{"delta":"Fixed. <thinking>check twice</thinking>"}}])"));
    // The picture shows the streamed words once they are on screen.
    QTRY_VERIFY_WITH_TIMEOUT(transcript->itemCount() > 0
                                 && transcript->itemAt(transcript->itemCount() - 1).browser
                                 && transcript->itemAt(transcript->itemCount() - 1)
                                        .browser->toPlainText()
                                        .contains(QLatin1String("Fixed.")),
                             10000);
    QVERIFY(TestShots::save(page.get(), QStringLiteral("chat"), QStringLiteral("streaming")));
    // The model's own last words close the turn while the segment is open.
    QVERIFY(m_service->send(streams + 1, frame(text(QStringLiteral("All done."))) + frame(turnEnded(10, 2))));
    m_service->finish(streams + 1);
    // Nobody sends this one: the second stream shows that the review has started.
    QTRY_COMPARE_WITH_TIMEOUT(int(m_service->opened.size()), streams + 2, 10000);

    const QStringList stored = storedAfter(m_conversation, from);
    // The closing words join the open segment, and the tagged thought leaves the text and becomes
    // its reasoning: "Fixed. " and "All done." make one message.
    QVERIFY2(stored.contains(QStringLiteral("agent:Fixed. All done. [check twice]")), qPrintable(stored.join('|')));
    // Two writes were planned, but the counts show one edit in one file.
    QVERIFY2(stored.contains(QStringLiteral("system:1 edit(s) · 1 file(s)  ·  Edit attempted")), qPrintable(stored.join('|')));
    // Only the edit that succeeded changed a file: one file gets no summary line.
    for (int i = 0; i < transcript->itemCount(); ++i) {
        if (transcript->roleAt(i) == QLatin1String("summary"))
            QVERIFY2(!transcript->textAt(i).contains(QLatin1String("Changed")), qPrintable(transcript->textAt(i)));
    }
    QVERIFY(page->isBusy());
    const QString review = page->activeTaskId();
    QVERIFY(review != task);
    // The prompt names the files of the last turn; bad.txt is absent because its write was
    // refused.
    QVERIFY(app()->taskManager()->getTask(review).task.input.value("prompt").toString().startsWith(
        QStringLiteral("Review the files changed in the last turn (good.txt). Approach: ")));

    // The review edits a file too, and asks for no review of its own.
    publishAll(review, events(R"([
        {"type":"agent.tool_planned","payload":{"tool":"Write","tool_call_id":"w3","arguments":{"path":"good.txt"}}},
        {"type":"agent.tool_finished","payload":{"tool":"Write","tool_call_id":"w3","ok":true,"arguments":{"path":"good.txt"}}}])"));
    endCloudTurn(streams + 2, review);
    QTRY_VERIFY_WITH_TIMEOUT(!page->isBusy(), 10000);
    // One more round of the event loop, so that a follow-up started late would be seen by the
    // checks below.
    QCoreApplication::processEvents();
    QVERIFY(!page->isBusy());
    QVERIFY(page->queuedPrompts().isEmpty());
    // No third stream: the chain ends with the review.
    QCOMPARE(int(m_service->opened.size()), streams + 2);
    settings->setPreference(QStringLiteral("auto_run_review_on_agent_finish"), QVariant());
}

void TestChatPage::failedTurns_data()
{
    // retryBlocked takes away the credits while the turn runs. streamsUsed counts the streams
    // opened in all, the first attempt included.
    QTest::addColumn<bool>("retryBlocked");
    QTest::addColumn<int>("streamsUsed");
    QTest::newRow("a network failure is retried once, the second shown") << false << 2;
    QTest::newRow("a retry that cannot start shows the failure") << true << 1;
}

void TestChatPage::failedTurns()
{
    QFETCH(bool, retryBlocked);
    QFETCH(int, streamsUsed);
    auto page = newPage(m_conversation);
    QVERIFY(page);
    auto *transcript = page->findChild<ChatTranscriptView *>();
    const int streams = int(m_service->opened.size());
    const QString task = sendCloudPrompt(page.get(), QStringLiteral("flaky"));
    QVERIFY(!task.isEmpty());
    const int from = int(app()->agentSessions()->store().messages(m_conversation).size());
    // Done after the turn has started: the running stream goes on, but a new turn is refused.
    if (retryBlocked)
        setCredits(0);
    // Cut off without its end: a network failure.
    m_service->finish(streams + 1, false);
    if (!retryBlocked) {
        // The first failure is not shown. The page starts a second task by itself, and the
        // conversation stays busy.
        QTRY_COMPARE_WITH_TIMEOUT(int(m_service->opened.size()), streams + 2, 10000);
        QVERIFY(page->isBusy());
        QVERIFY(page->activeTaskId() != task);
        // The second cut must be the last: there is one automatic retry, after which the error is
        // shown with a button.
        m_service->finish(streams + 2, false);
    }
    QTRY_VERIFY_WITH_TIMEOUT(!page->isBusy(), 10000);
    QVERIFY(!transcript->turnErrorText().isEmpty());
    QVERIFY(transcript->findChild<QPushButton *>(QStringLiteral("chatTurnRetry")));
    QCOMPARE(int(m_service->opened.size()), streams + streamsUsed);
    if (!retryBlocked)
        QVERIFY(TestShots::save(page.get(), QStringLiteral("chat"), QStringLiteral("error-with-retry")));
    const QStringList stored = storedAfter(m_conversation, from);
    // The failure is kept in the history with its error code, so it can still be read after the
    // error row has gone.
    QVERIFY2(!stored.isEmpty() && stored.last().startsWith(QStringLiteral("agent:FAILED: model_network_error ")),
             qPrintable(stored.join('|')));
    QVERIFY(page->resumeOffered());
    // Credits belong to the shared account, so they are given back for the slots after this one.
    if (retryBlocked)
        setCredits(100);
}

void TestChatPage::reproductionSteps_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("steps");
    // The two tags differ in case and still match. Each kind of list marker is taken off, and the
    // steps are numbered from 1 to 5 again.
    QTest::newRow("own numbers and bullets renumbered")
        << "debug"
        << "Try this:\n<Reproduction_Steps>\n1. Open the app\n2) Click Save\n- Watch the log\n* Close it\n\u2022 Reopen\n</reproduction_steps>"
        << "1. Open the app\n2. Click Save\n3. Watch the log\n4. Close it\n5. Reopen";
    // Blanks around the text are trimmed, but the three inside stay, as they may be part of a
    // command.
    QTest::newRow("one line without markers") << "debug" << "<reproduction_steps>  run   make  </reproduction_steps>"
                                              << "1. run   make";
    QTest::newRow("empty block shows nothing") << "debug" << "<reproduction_steps>   </reproduction_steps>" << "";
    QTest::newRow("not in Debug mode") << "agent" << "<reproduction_steps>1. a</reproduction_steps>" << "";
}

void TestChatPage::reproductionSteps()
{
    QFETCH(QString, mode);
    QFETCH(QString, text);
    QFETCH(QString, steps);
    auto page = newPage(m_conversation);
    QVERIFY(page);
    auto *combo = page->findChild<QComboBox *>(QStringLiteral("chatModeCombo"));
    // Looks the item up by the mode's id, which does not change with the language as the visible
    // text may.
    combo->setCurrentIndex(combo->findData(mode));
    QCOMPARE(page->currentModeId(), mode);
    auto *transcript = page->findChild<ChatTranscriptView *>();
    const int rows = transcript->itemCount();
    // Called directly with the text, so no turn is needed to check how the block is read.
    page->maybePresentReproductionSteps(text);
    if (steps.isEmpty()) {
        QCOMPARE(transcript->itemCount(), rows);
    } else {
        // Two rows are added: a heading and below it the numbered steps.
        QCOMPARE(transcript->itemCount(), rows + 2);
        QCOMPARE(transcript->textAt(rows),
                 QStringLiteral("<span class=\"sum\">Reproduction steps · run these and share the outcome</span>"));
        QCOMPARE(transcript->textAt(rows + 1), steps);
        // The strip's words follow a change of language; the steps stay.
        auto *strip = page->findChild<QLabel *>(QStringLiteral("chatDebugSteps"));
        QCOMPARE(strip->text(), QStringLiteral("Reproduce:\n") + steps);
        app()->settings()->setLanguage(QStringLiteral("fa_IR"));
        // Declared right after the change, so the language goes back to English even when a
        // comparison below leaves the slot early.
        const auto english = qScopeGuard([] { app()->settings()->setLanguage(QStringLiteral("en")); });
        page->retranslateUi();
        QCOMPARE(strip->text(), QCoreApplication::translate("ChatPage", "Reproduce:\n%1").arg(steps));
        // Needed beside the comparison above: translate() returns the English text when there is
        // no translation, and the comparison alone would then pass without showing any change.
        QVERIFY(!strip->text().startsWith(QStringLiteral("Reproduce:")));
    }
    // The shared conversation goes back to Agent, the mode the other slots expect.
    combo->setCurrentIndex(combo->findData(QStringLiteral("agent")));
}

void TestChatPage::retryableErrors_data()
{
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("retryable");
    QTest::newRow("model timeout") << "model_timeout" << "" << true;
    // The code alone says little here; the words in the message make the error one to retry.
    QTest::newRow("rate limit in the message") << "model_error" << "Rate limit reached" << true;
    // Both "generate" and "accurate" contain "rate", so a plain search for these letters would
    // retry an error that has nothing to do with a limit.
    QTest::newRow("rate inside another word") << "model_error" << "could not generate an accurate answer" << false;
    QTest::newRow("cut-off stream") << "model_network_error" << "RunSSE closed without turn_ended" << true;
    // The code wins: "network" in the message would otherwise count as a reason to retry.
    QTest::newRow("quota exceeded") << "quota_exceeded" << "network" << false;
    QTest::newRow("http 429") << "" << "HTTP 429 rate limited" << false;
    // Blanks and case in the code are ignored, so it is still known as a spending limit and
    // outweighs "timeout" in the message.
    QTest::newRow("code in other case") << " Spend_Limit " << "timeout" << false;
}

void TestChatPage::retryableErrors()
{
    QFETCH(QString, code);
    QFETCH(QString, message);
    QFETCH(bool, retryable);
    QCOMPARE(ChatPage::isRetryableError(code, message), retryable);
}

void TestChatPage::composerKeys_data()
{
    // Keys and modifiers are held as plain integers, since the data table then needs no registered
    // type for them.
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<bool>("sends");
    QTest::addColumn<QString>("text");
    QTest::newRow("Return sends") << int(Qt::Key_Return) << int(Qt::NoModifier) << true << QString();
    // Qt sets the keypad modifier by itself for this key, so it must not be treated like Shift or
    // Ctrl.
    QTest::newRow("keypad Enter sends") << int(Qt::Key_Enter) << int(Qt::KeypadModifier) << true << QString();
    QTest::newRow("Alt+Return sends") << int(Qt::Key_Return) << int(Qt::AltModifier) << true << QString();
    QTest::newRow("Shift+Return breaks the line") << int(Qt::Key_Return) << int(Qt::ShiftModifier) << false
                                                  << QStringLiteral("say hi\n");
    QTest::newRow("Ctrl+Return breaks the line") << int(Qt::Key_Return) << int(Qt::ControlModifier) << false
                                                 << QStringLiteral("say hi\n");
}

void TestChatPage::composerKeys()
{
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(bool, sends);
    QFETCH(QString, text);
    auto page = newPage(m_conversation);
    QVERIFY(page);
    auto *prompt = page->findChild<QPlainTextEdit *>(QStringLiteral("chatPrompt"));
    prompt->setFocus();
    QTest::keyClicks(prompt, QStringLiteral("say hi"));
    const int streams = int(m_service->opened.size());
    // The conversion back to the Qt types happens here; the result is checked at once, without
    // running the event loop for it.
    QTest::keyClick(prompt, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
    QCOMPARE(page->isBusy(), sends);
    if (sends) {
        QCOMPARE(prompt->toPlainText(), QString());
        QTRY_COMPARE_WITH_TIMEOUT(int(m_service->opened.size()), streams + 1, 10000);
        // Also shows that the key which sends leaves no line break in the prompt.
        QCOMPARE(app()->taskManager()->getTask(page->activeTaskId()).task.input.value("prompt").toString(),
                 QStringLiteral("say hi"));
        // The stream has done its part, so the turn is cancelled and the next row starts with an
        // idle conversation.
        app()->taskManager()->cancelTask(page->activeTaskId());
        QTRY_VERIFY_WITH_TIMEOUT(!page->isBusy(), 10000);
    } else {
        QCOMPARE(prompt->toPlainText(), text);
    }
}

void TestChatPage::composerDirection_data()
{
    // The first letter with a direction of its own decides. Digits and punctuation have none and
    // are passed over.
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("rightToLeft");
    QTest::newRow("Persian first word") << QStringLiteral("سلام، این فایل را ببین") << true;
    QTest::newRow("digits then Persian") << QStringLiteral("12) سلام") << true;
    // The Latin word comes before the Persian one, so the whole text runs left to right.
    QTest::newRow("digits then Latin") << QStringLiteral("12) hello سلام") << false;
    QTest::newRow("Latin") << QStringLiteral("explain main.cpp") << false;
    // With no letter to go by, the composer keeps left to right.
    QTest::newRow("no strong letter") << QStringLiteral("123 !?") << false;
}

void TestChatPage::composerDirection()
{
    QFETCH(QString, typed);
    QFETCH(bool, rightToLeft);
    auto page = newPage(m_conversation);
    QVERIFY(page);
    auto *prompt = page->findChild<QPlainTextEdit *>(QStringLiteral("chatPrompt"));
    prompt->setFocus();
    // Goes through typeText() because the rows contain Persian letters.
    typeText(prompt, typed);
    QCOMPARE(prompt->toPlainText(), typed);
    const QTextOption option = prompt->document()->defaultTextOption();
    QCOMPARE(option.textDirection(), rightToLeft ? Qt::RightToLeft : Qt::LeftToRight);
    // The mask drops the vertical part of the alignment, which is not under test.
    QCOMPARE(option.alignment() & Qt::AlignHorizontal_Mask, rightToLeft ? Qt::AlignRight : Qt::AlignLeft);
    prompt->clear();
    // An emptied composer returns to left to right and does not keep the direction of the last
    // text.
    QCOMPARE(prompt->document()->defaultTextOption().textDirection(), Qt::LeftToRight);
}

// Counts the store's writes that happen on the GUI thread while a draft is typed, saved and left
// behind by a closed page. The count must be 0, and a new page must find the draft.
void TestChatPage::draftSavedInTheBackground()
{
    const QString id = app()->agentSessions()->create(QStringLiteral("drafts"));
    // Atomic because the hook may run on another thread than the one that reads the count.
    std::atomic<int> guiWrites{0};
    QThread *gui = QCoreApplication::instance()->thread();
    ConversationStoreTesting::setBeforeWriteHook([&guiWrites, gui](const ConversationStore::PersistBlob &) {
        if (QThread::currentThread() == gui)
            ++guiWrites;
    });
    // The hook holds a reference to guiWrites. The guard is declared after the counter and so runs
    // before the counter goes, and no later write can touch a variable that has ended.
    const auto unhook = qScopeGuard([] { ConversationStoreTesting::setBeforeWriteHook({}); });
    // Lets earlier changes reach the disk first, so the waits below are about the draft.
    QTRY_VERIFY_WITH_TIMEOUT(!app()->agentSessions()->store().isDirty(), 10000);
    const QString draft = QStringLiteral("plan the migration\nstep by step");
    {
        auto page = newPage(id);
        QVERIFY(page);
        auto *mode = page->findChild<QComboBox *>(QStringLiteral("chatModeCombo"));
        mode->setCurrentIndex(mode->findData(QStringLiteral("plan")));
        auto *prompt = page->findChild<QPlainTextEdit *>(QStringLiteral("chatPrompt"));
        prompt->setFocus();
        QTest::keyClicks(prompt, QStringLiteral("plan the migration"));
        // Puts a line break into the draft, which must survive the way to the store and back.
        QTest::keyClick(prompt, Qt::Key_Return, Qt::ShiftModifier);
        QTest::keyClicks(prompt, QStringLiteral("step by step"));
        // Straight after typing the store knows nothing yet: the draft is saved with a delay and
        // not on each key.
        QCOMPARE(app()->agentSessions()->store().composerDraft(id), QString());
        QTRY_COMPARE_WITH_TIMEOUT(app()->agentSessions()->store().composerDraft(id), draft, 10000);
        const int commits = ConversationStoreTesting::commitCount();
        // The write may already be over when the count is read. A clean store is therefore
        // accepted as well as a new commit.
        QTRY_VERIFY_WITH_TIMEOUT(ConversationStoreTesting::commitCount() > commits
                                     || !app()->agentSessions()->store().isDirty(), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!app()->agentSessions()->store().isDirty(), 10000);
        mode->setCurrentIndex(mode->findData(QStringLiteral("agent")));
    }
    // Checked after the page is gone, so writes caused by closing it are counted too.
    QCOMPARE(guiWrites.load(), 0);
    // The stored draft comes back on a new page of the conversation.
    auto again = newPage(id);
    QVERIFY(again);
    // This page is a new object, so the text can only have come from the store.
    QCOMPARE(again->findChild<QPlainTextEdit *>(QStringLiteral("chatPrompt"))->toPlainText(), draft);
}

void TestChatPage::pictures()
{
    auto page = newPage(m_conversation, 720);
    QVERIFY(page);
    QVERIFY(TestShots::save(page.get(), QStringLiteral("chat"), QStringLiteral("empty")));
    page->attachFile(QStringLiteral("README.md"));
    page->attachFile(QStringLiteral("notes.txt"));
    QTRY_VERIFY_WITH_TIMEOUT(!page->attachmentsPending(), 10000);
    QTest::keyClicks(page->findChild<QPlainTextEdit *>(QStringLiteral("chatPrompt")), QStringLiteral("Explain these two files"));
    // Removes replaced pills that still wait for deletion, so that the count and the picture show
    // just the two files.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCOMPARE(page->findChildren<QFrame *>(QStringLiteral("chatContextPill")).size(), 2);
    QCoreApplication::processEvents();
    QVERIFY(TestShots::save(page.get(), QStringLiteral("chat"), QStringLiteral("typed-with-pills")));

    // Persian: right to left, the toolbar mirrored.
    app()->settings()->setLanguage(QStringLiteral("fa_IR"));
    QTRY_COMPARE(QGuiApplication::layoutDirection(), Qt::RightToLeft);
    page->retranslateUi();
    QCoreApplication::processEvents();
    // The expected text comes from the loaded translation and is not written here; the next check
    // makes sure that it really differs from the English.
    QCOMPARE(page->findChild<QToolButton *>(QStringLiteral("chatAttachButton"))->toolTip(),
             QCoreApplication::translate("ChatPage", "Attach file"));
    QVERIFY(page->findChild<QToolButton *>(QStringLiteral("chatAttachButton"))->toolTip()
            != QStringLiteral("Attach file"));
    auto *send = page->findChild<QPushButton *>(QStringLiteral("chatSendButton"));
    auto *mode = page->findChild<QComboBox *>(QStringLiteral("chatModeCombo"));
    // Both positions are converted to the page's coordinates, as the widgets may have different
    // parents. Mirrored, Send lies to the left of the mode combo.
    QTRY_VERIFY(send->mapTo(page.get(), QPoint()).x() < mode->mapTo(page.get(), QPoint()).x());
    QCoreApplication::processEvents();
    QVERIFY(TestShots::save(page.get(), QStringLiteral("chat"), QStringLiteral("typed-persian-rtl")));
    // The language is shared by the whole application, so it goes back to English, and the layout
    // direction is waited for as well.
    app()->settings()->setLanguage(QStringLiteral("en"));
    QTRY_COMPARE(QGuiApplication::layoutDirection(), Qt::LeftToRight);
}

VORLEX_TEST_MAIN_WITH(VorlexApp, TestChatPage)
#include "tst_chatpage.moc"
