/*
 * Drives a real AgentSessionService through creating, running, changing, removing and switching
 * conversations, and checks signals, memory and the file on disk. Each test builds its own
 * Sessions, waits in ready() for the first load, then either publishes made-up task events on the
 * bus or runs real tasks through the task manager. Signals land as text in one log, which lets a
 * test compare both their number and their order. Saves happen partly on pool threads, so file
 * checks poll with QTRY or wait for the pool, and the write hook and commit counter show when and
 * where a write took place.
 */
#include "chattestutil.h"
#include "core/app/asyncwork.h"

#include "core/chat/agentsessionservice.h"
#include "core/permissions/permissionengine.h"
#include "core/settings/appsettings.h"
#include "core/tasks/taskmanager.h"
#include "core/workspace/workspaceservice.h"
#include "tests/support/testenv.h"

#include <QScopeGuard>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <QtTest>

#include <atomic>
#include <memory>

namespace {

using ChatTest::row;

// Real bus, task manager and workspace service around one session service.
struct Sessions {
    // The connected lambdas keep this pointer, so a Sessions object has to stay where it was
    // built.
    Sessions()
    {
        service = std::make_unique<AgentSessionService>(&bus, &tasks);
        // The service is also the context object: a signal raised on its own thread is logged at
        // once, and one raised on another thread would be queued to it. The log is therefore
        // touched by one thread only.
        QObject *s = service.get();
        const auto note = [this](const char *name) {
            // Entries read "name:id", for example "viewing:c0"; an empty id leaves just
            // "viewing:".
            return [this, name](const QString &id) { log.append(QString::fromLatin1(name) + QLatin1Char(':') + id); };
        };
        QObject::connect(service.get(), &AgentSessionService::sessionCreated, s, note("created"));
        QObject::connect(service.get(), &AgentSessionService::sessionRemoved, s, note("removed"));
        QObject::connect(service.get(), &AgentSessionService::sessionChanged, s, note("changed"));
        QObject::connect(service.get(), &AgentSessionService::sessionOutput, s, note("output"));
        QObject::connect(service.get(), &AgentSessionService::activeSessionChanged, s, note("active"));
        QObject::connect(service.get(), &AgentSessionService::viewingSessionChanged, s, note("viewing"));
        QObject::connect(service.get(), &AgentSessionService::runningCountChanged, s,
                         [this](int n) { log.append(QStringLiteral("running:%1").arg(n)); });
        QObject::connect(service.get(), &AgentSessionService::sessionsLoadStarted, s,
                         [this] { log.append(QStringLiteral("loadStarted")); });
        QObject::connect(service.get(), &AgentSessionService::sessionsLoadFinished, s,
                         [this] { log.append(QStringLiteral("loadFinished")); });
    }

    bool ready()
    {
        service->bindWorkspace(&workspace);
        // Looks through the whole log, so it waits for the first load only. That entry stays in
        // the log, which is why tests that don't clear it expect a count of 2 after one more load.
        // Returns false when ten seconds pass without it.
        return QTest::qWaitFor([this] { return log.contains(QStringLiteral("loadFinished")); }, 10000);
    }

    QString sleepTask()
    {
        TaskCreateRequest request;
        request.type = QStringLiteral("sleep");
        // One minute is longer than the waits in these tests, so the task ends by being cancelled
        // and not by running out in the middle of a check.
        request.input = QJsonObject{{QStringLiteral("ms"), 60000}};
        return tasks.createTask(request).task.id;
    }

    // Counts entries equal to the whole text, so "running:1" does not match "running:10".
    int count(const QString &entry) const { return int(log.count(entry)); }

    // The order of these members matters: the bus comes first because the others take its address
    // when built, and the service comes after the bus and the task manager so that it is destroyed
    // before them.
    EventBus bus;
    PermissionEngine permissions{&bus};
    WorkspaceService workspace{&bus};
    TaskManager tasks{&bus, &permissions, &workspace, nullptr};
    std::unique_ptr<AgentSessionService> service;
    QStringList log;
};

QJsonArray storedConversations(const QString &uri)
{
    // A file without a "conversations" key gives an empty array, so a polling check just tries
    // again.
    return ChatTest::readJson(ChatTest::workspaceFile(uri)).value(QStringLiteral("conversations")).toArray();
}

} // namespace

class TstAgentSessions : public QObject {
    Q_OBJECT
private slots:
    void init()
    {
        // Runs before each test and each data row. Writers left over from the previous test must
        // end before the folder is cleared, or one of them could put an old file back after the
        // reset.
        QVERIFY(AsyncWork::pool()->waitForDone(10000));
        ChatTest::resetData();
    }

    void capacity()
    {
        Sessions s;
        QVERIFY(s.ready());
        QStringList ids;
        for (int i = 0; i < 9; ++i)
            ids.append(s.service->create(QString::number(i)));
        // Seven of nine conversations get a run, which leaves room for exactly one more before the
        // limit of eight.
        for (int i = 0; i < 7; ++i)
            s.service->bindTask(ids.at(i), QStringLiteral("t%1").arg(i));
        QVERIFY(s.service->canStart(QString()));
        // There is still a free place here; this conversation is refused because it already has a
        // run of its own.
        QVERIFY(!s.service->canStart(ids.at(0)));
        s.service->bindTask(ids.at(7), QStringLiteral("t7"));
        QVERIFY(!s.service->canStart(QString()));
        QVERIFY(s.service->atCapacity());
        // The limit is a question asked through canStart, not something bindTask enforces: a ninth
        // run is still recorded.
        s.service->bindTask(ids.at(8), QStringLiteral("t8"));
        QCOMPARE(s.service->runningCount(), 9);
        s.service->clearTask(ids.at(0));
        // Nine runs less one is eight, still full; only the next clear brings it to seven and
        // opens a place.
        QVERIFY(s.service->atCapacity());
        s.service->clearTask(ids.at(1));
        QVERIFY(!s.service->atCapacity());
        QCOMPARE(s.service->conversationForTask(QStringLiteral("t8")), ids.at(8));
        // Conversations without a run have no task id, so an empty id must not match one of them.
        QVERIFY(s.service->conversationForTask(QString()).isEmpty());
    }

    void bindIgnored_data()
    {
        QTest::addColumn<bool>("knownConversation");
        QTest::addColumn<QString>("taskId");
        QTest::newRow("empty task") << true << QString();
        QTest::newRow("empty conversation") << false << QStringLiteral("t");
    }

    void bindIgnored()
    {
        QFETCH(bool, knownConversation);
        QFETCH(QString, taskId);
        Sessions s;
        QVERIFY(s.ready());
        const QString id = s.service->create(QString());
        // Creating the conversation logs entries of its own, which would hide whether the ignored
        // binds raised a signal.
        s.log.clear();
        s.service->bindTask(knownConversation ? id : QString(), taskId);
        // Both rows also try an unknown conversation with a valid task id, so the three ways to be
        // ignored are an empty task, an empty conversation and an unknown one.
        s.service->bindTask(QStringLiteral("unknown"), QStringLiteral("t"));
        QVERIFY(s.log.isEmpty());
        QCOMPARE(s.service->runningCount(), 0);
    }

    void rebindIgnoresOldTask()
    {
        Sessions s;
        QVERIFY(s.ready());
        const QString id = s.service->create(QString());
        s.service->bindTask(id, QStringLiteral("first"));
        // The second bind replaces the first, and the late end of "first" must not clear the run
        // that now belongs to "second".
        s.service->bindTask(id, QStringLiteral("second"));
        s.bus.publish(QStringLiteral("task.completed"), QStringLiteral("first"), {});
        QCOMPARE(s.service->runningTaskId(id), QStringLiteral("second"));
    }

    void subagentClosingRows_data()
    {
        QTest::addColumn<bool>("subagent");
        QTest::addColumn<int>("rows");
        // The rows are those left after one failed and one cancelled run: a sub-agent gets a
        // closing row for each, a normal chat gets none.
        QTest::newRow("sub-agent") << true << 2;
        QTest::newRow("normal") << false << 0;
    }

    void subagentClosingRows()
    {
        QFETCH(bool, subagent);
        QFETCH(int, rows);
        Sessions s;
        QVERIFY(s.ready());
        const QString parent = s.service->create(QStringLiteral("parent"));
        const QString id = subagent ? s.service->createSubagent(parent, QStringLiteral("sub")) : s.service->create({});
        const QString failing = s.sleepTask();
        s.service->bindTask(id, failing);
        // Clearing after the bind leaves only the signals caused by the failure to be counted.
        s.log.clear();
        // The event is made up: the sleep task is still waiting in the task manager, but the
        // service goes by the event and ends the run.
        s.bus.publish(QStringLiteral("task.failed"), failing, {}); // the task itself has no error text
        // A sub-agent has one more change than a normal chat, as it also receives a closing row,
        // while the running count is announced once in both cases.
        QCOMPARE(s.count(QStringLiteral("changed:") + id), subagent ? 2 : 1);
        QCOMPARE(s.count(QStringLiteral("running:0")), 1);
        QVERIFY(!s.service->isRunning(id));

        const QString cancelled = s.sleepTask();
        s.service->bindTask(id, cancelled);
        // The second ending goes the real way, through the task manager, so the end of the run is
        // polled for and not expected on return.
        s.service->cancel(id);
        QTRY_VERIFY(!s.service->isRunning(id));
        QCOMPARE(s.service->store().messageCount(id), rows);
        if (!subagent)
            return;
        const QList<ChatHistoryMessage> messages = s.service->store().messages(id);
        QCOMPARE(messages.at(0).content, QStringLiteral("Subagent failed."));
        // The row keeps the id of the task that ended, so the two closing rows of one conversation
        // can be told apart.
        QCOMPARE(messages.at(0).taskId, failing);
        QVERIFY(messages.at(0).extra.value(QStringLiteral("subagent_terminal")).toBool());
        QCOMPARE(messages.at(1).content, QStringLiteral("Subagent cancelled."));
        // Our own words carry their code, so a reopened chat draws them in
        // the window's language.
        QCOMPARE(messages.at(0).extra.value(QStringLiteral("say")).toString(), QStringLiteral("subagent_failed"));
        QCOMPARE(messages.at(1).extra.value(QStringLiteral("say")).toString(), QStringLiteral("subagent_cancelled"));
        // Creating and running a sub-agent leaves the parent active; the sub-agent itself is
        // archived and linked to that parent.
        QCOMPARE(s.service->activeId(), parent);
        QVERIFY(s.service->session(id)->archived);
        QCOMPARE(s.service->session(id)->parentConversationId, parent);
    }

    void completedWithoutTextAppendsNothing()
    {
        Sessions s;
        QVERIFY(s.ready());
        // A sub-agent may have an empty parent id. Its echo task is given no input, so it
        // completes with no text to show, and unlike a failure or a cancel that must leave no
        // closing row behind.
        const QString id = s.service->createSubagent(QString(), QStringLiteral("sub"));
        TaskCreateRequest request;
        request.type = QStringLiteral("echo");
        const QString task = s.tasks.createTask(request).task.id;
        s.service->bindTask(id, task);
        QTRY_VERIFY(!s.service->isRunning(id));
        QCOMPARE(s.service->store().messageCount(id), 0);
    }

    void outputAndUnread()
    {
        Sessions s;
        QVERIFY(s.ready());
        const QString shown = s.service->create({});
        const QString other = s.service->create({});
        s.service->bindTask(shown, QStringLiteral("a"));
        s.service->bindTask(other, QStringLiteral("b"));
        // Only the conversation being viewed is spared the unread mark, so the same token event
        // has different results for "a" and "b".
        s.service->setViewingId(shown);
        s.log.clear();
        s.bus.publish(QStringLiteral("agent.token"), QStringLiteral("a"), {});
        QCOMPARE(s.log, (QStringList{QStringLiteral("output:") + shown}));
        s.log.clear();
        s.bus.publish(QStringLiteral("agent.token"), QStringLiteral("b"), {});
        s.bus.publish(QStringLiteral("tool.started"), QStringLiteral("b"), {});
        s.bus.publish(QStringLiteral("task.started"), QStringLiteral("b"), {});
        // Three events give three entries, but not one each: the first makes the conversation
        // unread, hence "changed" before its output. The later ones find it unread already and add
        // no second "changed", and one of the three events gives no output at all.
        QCOMPARE(s.log, (QStringList{QStringLiteral("changed:") + other, QStringLiteral("output:") + other,
                                     QStringLiteral("output:") + other}));
        QVERIFY(s.service->isUnread(other));
        s.log.clear();
        s.service->setViewingId(other);
        // Viewing the conversation clears its unread mark, and that change is announced before the
        // new viewing id.
        QCOMPARE(s.log, (QStringList{QStringLiteral("changed:") + other, QStringLiteral("viewing:") + other}));
        QVERIFY(!s.service->isUnread(other));
        s.log.clear();
        // Setting the id already viewed must be silent, or listeners would refresh for nothing.
        s.service->setViewingId(other);
        QVERIFY(s.log.isEmpty());
    }

    void todoToolMarksStoreChanged()
    {
        Sessions s;
        QVERIFY(s.ready());
        const QString id = s.service->create({});
        // Saves the new conversation so that the store starts clean and a later dirty state can be
        // put down to a single event.
        s.service->persist();
        QVERIFY(!s.service->store().isDirty());
        s.service->bindTask(id, QStringLiteral("t"));
        // The turn's open mark is written first.
        s.service->persist();
        // Another tool that finishes must not mark the store changed, or each tool call of a turn
        // would cause a save.
        s.bus.publish(QStringLiteral("agent.tool_finished"), QStringLiteral("t"),
                      {{QStringLiteral("tool"), QStringLiteral("Read")}});
        QVERIFY(!s.service->store().isDirty());
        TodoStore::instance()->write(id, QJsonArray{QJsonObject{{QStringLiteral("id"), QStringLiteral("x")}}}, false);
        s.bus.publish(QStringLiteral("agent.tool_finished"), QStringLiteral("t"),
                      {{QStringLiteral("tool"), QStringLiteral("TodoWrite")}});
        QVERIFY(s.service->store().isDirty());
        QTRY_COMPARE(storedConversations(s.service->store().workspaceUri()).first().toObject()
                         .value(QStringLiteral("todos")).toArray().size(), 1);
    }

    void changesAreWrittenOffTheGuiThread_data()
    {
        QTest::addColumn<QString>("change");
        // Each text selects a branch of the test below. "fork" has no test of its own and takes
        // the last else, so a new row without a branch would silently run the fork case.
        QTest::newRow("model of a turn") << QStringLiteral("model");
        QTest::newRow("rename") << QStringLiteral("rename");
        QTest::newRow("pin") << QStringLiteral("pin");
        QTest::newRow("archive") << QStringLiteral("archive");
        QTest::newRow("unarchive") << QStringLiteral("unarchive");
        QTest::newRow("delete") << QStringLiteral("delete");
        QTest::newRow("fork") << QStringLiteral("fork");
    }

    // A change the GUI thread makes returns before anything is written; the
    // background writer puts it in the file. A whole-file write and sync on
    // the GUI thread stalls the window while the disk is busy.
    void changesAreWrittenOffTheGuiThread()
    {
        QFETCH(QString, change);
        Sessions s;
        QVERIFY(s.ready());
        const QString id = s.service->create(QStringLiteral("first"));
        s.service->appendMessage(id, row(QStringLiteral("user"), QStringLiteral("hello")));
        // This row needs a conversation that is archived on disk already, so it is archived before
        // the save and before the hook starts counting.
        if (change == QLatin1String("unarchive"))
            QVERIFY(s.service->archive(id));
        s.service->persist();
        QVERIFY(!s.service->store().isDirty());
        const QString uri = s.service->store().workspaceUri();
        // Atomic because the hook is called on whichever thread does the write.
        std::atomic_int guiWrites = 0;
        QThread *gui = QThread::currentThread();
        ConversationStoreTesting::setBeforeWriteHook([&guiWrites, gui](const ConversationStore::PersistBlob &) {
            if (QThread::currentThread() == gui)
                ++guiWrites;
        });
        // Declared after the counter, so on an early return from a failed check the hook is
        // removed before the counter it refers to is gone.
        const auto unhook = qScopeGuard([] { ConversationStoreTesting::setBeforeWriteHook({}); });

        // Reads the file afresh on each call, as the polling checks need. With no conversation it
        // gives a null value, which turns into an empty string or false.
        const auto stored = [&uri](const char *key) {
            const QJsonArray list = storedConversations(uri);
            return list.isEmpty() ? QJsonValue() : list.first().toObject().value(QLatin1String(key));
        };
        if (change == QLatin1String("model")) {
            QVERIFY(s.service->setModel(id, QStringLiteral("m-two")));
            // Checked straight after the call, before the event loop runs again: the change is
            // accepted, yet this thread has written nothing. The other branches follow the same
            // three steps of change, count and poll.
            QCOMPARE(guiWrites.load(), 0);
            QTRY_COMPARE(stored("model").toString(), QStringLiteral("m-two"));
        } else if (change == QLatin1String("rename")) {
            QVERIFY(s.service->rename(id, QStringLiteral("second")));
            QCOMPARE(guiWrites.load(), 0);
            QTRY_COMPARE(stored("title").toString(), QStringLiteral("second"));
        } else if (change == QLatin1String("pin")) {
            QVERIFY(s.service->setPinned(id, true));
            QCOMPARE(guiWrites.load(), 0);
            QTRY_VERIFY(stored("pinned").toBool());
        } else if (change == QLatin1String("archive")) {
            QVERIFY(s.service->archive(id));
            QCOMPARE(guiWrites.load(), 0);
            QTRY_VERIFY(stored("archived").toBool());
        } else if (change == QLatin1String("unarchive")) {
            // Shows that the file starts out as archived, so the false polled for below has to
            // come from the new write.
            QVERIFY(stored("archived").toBool());
            QVERIFY(s.service->unarchive(id));
            QCOMPARE(guiWrites.load(), 0);
            QTRY_VERIFY(!stored("archived").toBool());
        } else if (change == QLatin1String("delete")) {
            QVERIFY(s.service->remove(id));
            QCOMPARE(guiWrites.load(), 0);
            QTRY_VERIFY(storedConversations(uri).isEmpty());
        } else {
            QVERIFY(!s.service->fork(id, -1).isEmpty());
            QCOMPARE(guiWrites.load(), 0);
            QTRY_COMPARE(storedConversations(uri).size(), 2);
        }
        QTRY_VERIFY(!s.service->store().isDirty());
        // Asked once more because the polling ran the event loop, where a delayed save could still
        // have written on this thread.
        QCOMPARE(guiWrites.load(), 0);
    }

    void removeRunningShownActive()
    {
        Sessions s;
        QVERIFY(s.ready());
        const QString older = s.service->create({});
        const QString id = s.service->create({});
        const QString task = s.sleepTask();
        s.service->bindTask(id, task);
        // Waits until the task really runs, so that removal has to cancel live work and not a task
        // still in the queue.
        QTRY_COMPARE(s.tasks.getTask(task).task.status, TaskStatus::Running);
        s.service->setViewingId(id);
        s.log.clear();
        QVERIFY(s.service->remove(id));
        // The conversation is viewed, active and running all at once, which fixes the order:
        // viewing is emptied first, then the removal is told, then the older conversation becomes
        // active, and the running count drops last. A listener never hears of the removal while
        // the id is still the viewed one.
        QCOMPARE(s.log, (QStringList{QStringLiteral("viewing:"), QStringLiteral("removed:") + id,
                                     QStringLiteral("active:") + older, QStringLiteral("running:0")}));
        s.log.clear();
        QTRY_COMPARE(s.tasks.getTask(task).task.status, TaskStatus::Cancelled);
        // The task's cancel event comes after its conversation is gone and must find nothing to
        // change or announce.
        QVERIFY(s.log.isEmpty());
        QVERIFY(!s.service->remove(id));
    }

    void callsFromPoolThreads()
    {
        Sessions s;
        QVERIFY(s.ready());
        const QString parent = s.service->create(QStringLiteral("p"));
        // Written by the pool thread and read in the signal handler on the service's thread, hence
        // atomic. The plain flag below is changed by that handler alone.
        std::atomic<bool> returned{false};
        bool emittedBeforeReturn = true;
        // Turns false for good if a change is announced after the pool thread has finished its
        // calls. That would happen if a call only queued its work and returned, so this pins down
        // that each call is complete, signals included, when it returns.
        QObject::connect(s.service.get(), &AgentSessionService::sessionChanged, s.service.get(),
                         [&](const QString &) { emittedBeforeReturn = emittedBeforeReturn && !returned; });
        QFuture<QString> future = QtConcurrent::run(QThreadPool::globalInstance(), [&] {
            const QString sub = s.service->createSubagent(parent, QStringLiteral("sub"));
            for (int i = 0; i < 5; ++i)
                s.service->appendMessage(sub, row(QStringLiteral("agent"), QString::number(i)));
            s.service->bindTask(sub, QStringLiteral("pool-task"));
            returned = true;
            return sub;
        });
        // Polling keeps this thread's event loop running while the pool thread calls in. Asking
        // for the result right away would block the loop, and calls that need this thread would
        // then wait forever.
        QTRY_VERIFY_WITH_TIMEOUT(future.isFinished(), 10000);
        const QString sub = future.result();
        QVERIFY(!sub.isEmpty());
        QVERIFY(emittedBeforeReturn);
        QCOMPARE(s.service->store().messageCount(sub), 5);
        QCOMPARE(s.service->runningTaskId(sub), QStringLiteral("pool-task"));
        // A sub-agent made from another thread must not take over as the active conversation
        // either.
        QCOMPARE(s.service->activeId(), parent);
    }

    void burstIsOneWrite()
    {
        Sessions s;
        QVERIFY(s.ready());
        const QString id = s.service->create({});
        s.service->persist();
        // Read after the save, so the write for the new conversation is not counted with the
        // burst.
        const int before = ConversationStoreTesting::commitCount();
        // The ten rows are added without returning to the event loop, so they have to be gathered
        // into a single background write that holds all ten.
        for (int i = 0; i < 10; ++i)
            s.service->appendMessage(id, row(QStringLiteral("user"), QString::number(i)));
        QTRY_COMPARE(ConversationStoreTesting::commitCount(), before + 1);
        QCOMPARE(storedConversations(s.service->store().workspaceUri()).first().toObject()
                     .value(QStringLiteral("messages")).toArray().size(), 10);
        QVERIFY(!s.service->store().isDirty());
    }

    // A regular file where the data folder must go makes writes fail, even as root.
    void failedWritesAreRetried()
    {
        Sessions s;
        QVERIFY(s.ready());
        const QString id = s.service->create(QStringLiteral("kept"));
        const QString blocker = ConversationStore::appDataRoot() + QStringLiteral("/workspaces");
        // The folder has to go first, since a file cannot be opened for writing where a directory
        // stands.
        QDir(blocker).removeRecursively();
        QVERIFY(ChatTest::writeFile(blocker, "x"));
        QVERIFY(s.service->rename(id, QStringLiteral("renamed"))); // accepted; its save failed
        // The failed save leaves the store dirty, which keeps the new title due for a later write.
        QVERIFY(s.service->store().isDirty());
        s.service->appendMessage(id, row(QStringLiteral("user"), QStringLiteral("hello")));
        const int before = ConversationStoreTesting::commitCount();
        std::atomic<int> attempts{0};
        // The hook runs before a write is tried, so it counts failed attempts too, while
        // commitCount rises only for writes that succeed.
        ConversationStoreTesting::setBeforeWriteHook([&](const ConversationStore::PersistBlob &) { ++attempts; });
        const auto unhook = qScopeGuard([] { ConversationStoreTesting::setBeforeWriteHook({}); });
        QTRY_VERIFY_WITH_TIMEOUT(attempts >= 2, 10000); // a failed background write is tried again
        QCOMPARE(ConversationStoreTesting::commitCount(), before);
        // With the path free again, the next retry can create the folder, and no further change by
        // the test is needed to set it off.
        QVERIFY(QFile::remove(blocker));
        QTRY_VERIFY_WITH_TIMEOUT(ConversationStoreTesting::commitCount() > before, 10000);
        const QJsonObject stored = storedConversations(s.service->store().workspaceUri()).first().toObject();
        // The title was changed before the message was added, and both must have survived the
        // failed attempts.
        QCOMPARE(stored.value(QStringLiteral("title")).toString(), QStringLiteral("renamed"));
        QCOMPARE(stored.value(QStringLiteral("messages")).toArray().size(), 1);
    }

    // A background write held back must not replace what a later synchronous save wrote.
    void heldBackgroundWriteLosesToLaterSave()
    {
        Sessions s;
        QVERIFY(s.ready());
        const QString id = s.service->create(QStringLiteral("old"));
        QSemaphore reached;
        QSemaphore release;
        std::atomic<bool> hold{true};
        ConversationStoreTesting::setBeforeWriteHook([&](const ConversationStore::PersistBlob &) {
            // Only the first write is parked: exchange hands true to one caller and false to those
            // after it, so the later save on the test thread passes straight through instead of
            // blocking itself.
            if (hold.exchange(false)) {
                reached.release();
                release.acquire();
            }
        });
        s.service->appendMessage(id, row(QStringLiteral("user"), QStringLiteral("first")));
        // Also frees the parked writer if a check fails early, since the pool thread would
        // otherwise stay blocked. On the normal path this is a second release that nobody takes.
        const auto unhook = qScopeGuard([&] {
            ConversationStoreTesting::setBeforeWriteHook({});
            release.release();
        });
        // From here on the background writer holds content taken before the draft existed, so
        // writing it last would lose the draft.
        QTRY_VERIFY_WITH_TIMEOUT(reached.available() > 0, 10000);
        s.service->store().setComposerDraft(id, QStringLiteral("draft")); // saves at once
        s.service->persist();
        release.release();
        ConversationStoreTesting::setBeforeWriteHook({});
        // The old write has to be over, whether written or dropped, before the file is read, or
        // the check could pass too early. The event loop then delivers what the writer posted
        // back.
        QVERIFY(AsyncWork::pool()->waitForDone(10000));
        QCoreApplication::processEvents();
        const QJsonObject stored = storedConversations(s.service->store().workspaceUri()).first().toObject();
        QCOMPARE(stored.value(QStringLiteral("composer_draft")).toString(), QStringLiteral("draft"));
    }

    void quitRecordsRunning_data()
    {
        QTest::addColumn<bool>("continueRuns");
        QTest::newRow("preference on") << true;
        QTest::newRow("preference off") << false;
    }

    void quitRecordsRunning()
    {
        QFETCH(bool, continueRuns);
        std::unique_ptr<AppSettings> settings;
        if (!continueRuns) {
            // Settings are made only for the "off" row; the other row relies on what applies when
            // nobody has set the preference. The object is declared outside the branch so that it
            // lives until after the Sessions.
            settings = std::make_unique<AppSettings>();
            settings->setPreference(QStringLiteral("continue_interrupted_agents"), false);
        }
        Sessions s;
        QVERIFY(s.ready());
        const QString a = s.service->create({});
        const QString b = s.service->create({});
        // A third conversation without a run: it must be saved with the others but stay out of the
        // interrupted ids.
        s.service->create({});
        s.service->bindTask(a, QStringLiteral("ta"));
        s.service->bindTask(b, QStringLiteral("tb"));
        // Invokes the signal by name without ending the application. The direct connection type
        // runs it before the call returns, so the file can be read on the next line.
        QVERIFY(QMetaObject::invokeMethod(QCoreApplication::instance(), "aboutToQuit", Qt::DirectConnection));
        const QJsonObject doc = ChatTest::readJson(ChatTest::workspaceFile(s.service->store().workspaceUri()));
        QStringList stored;
        for (const QJsonValue &v : doc.value(QStringLiteral("interrupted_ids")).toArray())
            stored.append(v.toString());
        // Both lists are sorted because the order of the ids is not part of what is checked.
        stored.sort();
        QStringList expected = continueRuns ? QStringList{a, b} : QStringList{};
        expected.sort();
        QCOMPARE(stored, expected);
        QCOMPARE(doc.value(QStringLiteral("conversations")).toArray().size(), 3);
        // Quitting records the runs but does not clear them in memory.
        QCOMPARE(s.service->runningCount(), 2);
    }

    void consumeInterrupted()
    {
        Sessions s;
        QVERIFY(s.ready());
        const QString a = s.service->create({});
        // The same id twice: one successful consume must remove both entries, so that the second
        // call finds nothing and an interrupted run is not picked up twice.
        s.service->store().setInterruptedIds({a, a});
        const int before = ConversationStoreTesting::commitCount();
        QVERIFY(!s.service->consumeInterrupted(QStringLiteral("other")));
        // An id that is not in the list causes no write.
        QCOMPARE(ConversationStoreTesting::commitCount(), before);
        QVERIFY(s.service->consumeInterrupted(a));
        QVERIFY(!s.service->consumeInterrupted(a));
        QVERIFY(s.service->store().interruptedIds().isEmpty());
    }

    void quickSwitchesEndOnLastWorkspace()
    {
        QTemporaryDir first;
        QTemporaryDir second;
        Sessions s;
        QVERIFY(s.ready());
        QVERIFY(s.workspace.open(first.path()).ok);
        const QString firstUri = s.workspace.handle().uri();
        QVERIFY(s.workspace.open(second.path()).ok);
        const QString secondUri = s.workspace.handle().uri();
        // The paths depend on the workspace uris, known only after opening, so the files are
        // written now, before the event loop runs and the delayed reload can read them.
        QVERIFY(ChatTest::writeFile(ChatTest::workspaceFile(firstUri), ChatTest::storeFile({"one"})));
        QVERIFY(ChatTest::writeFile(ChatTest::workspaceFile(secondUri), ChatTest::storeFile({"two", "three"})));
        // One entry is from ready() and one from the two opens together, so the quick second open
        // replaced the first before it could finish.
        QTRY_COMPARE(s.count(QStringLiteral("loadFinished")), 2);
        QCOMPARE(s.service->store().workspaceUri(), secondUri);

        // Both switches start before the event loop can deliver the first load.
        s.log.clear();
        QVERIFY(s.workspace.open(first.path()).ok);
        s.service->reloadForCurrentWorkspace();
        QVERIFY(s.workspace.open(second.path()).ok);
        s.service->reloadForCurrentWorkspace();
        QCOMPARE(s.count(QStringLiteral("loadStarted")), 2);
        // Two loads start but only one finishes: the result for the first workspace is out of date
        // when it arrives and is dropped without a signal.
        QTRY_COMPARE(s.count(QStringLiteral("loadFinished")), 1);
        QVERIFY(AsyncWork::pool()->waitForDone(10000));
        s.service->reloadForCurrentWorkspace(); // as the delayed reloads of both changes: the store is current
        QCOMPARE(s.count(QStringLiteral("loadFinished")), 1);
        QCOMPARE(s.count(QStringLiteral("loadStarted")), 2);
        QCOMPARE(s.service->store().workspaceUri(), secondUri);
        // The second file holds two conversations and the first only one, so the size alone would
        // show a load that ended on the wrong workspace.
        QCOMPARE(s.service->sessions().size(), 2);
        QCOMPARE(s.service->sessions().first().title, QStringLiteral("two"));

        s.log.clear();
        s.service->bindWorkspace(&s.workspace); // same workspace: nothing happens
        QVERIFY(s.log.isEmpty());
    }

    void switchCancelsRunsAndWritesOldContent()
    {
        QTemporaryDir dir;
        Sessions s;
        QVERIFY(s.ready());
        const QString noneUri = s.service->store().workspaceUri();
        const QString id = s.service->create(QStringLiteral("unsaved"));
        const QString task = s.sleepTask();
        s.service->bindTask(id, task);
        // The conversation exists only in memory at this point, so if it turns up later, the
        // switch itself must have written it.
        QVERIFY(s.service->store().isDirty());
        QVERIFY(s.workspace.open(dir.path()).ok);
        // One load is from ready() and one from opening the folder.
        QTRY_COMPARE(s.count(QStringLiteral("loadFinished")), 2);
        // The runs are gone from the service as soon as the new workspace is loaded, while the
        // task manager may need longer to cancel the task, so its status is polled.
        QCOMPARE(s.service->runningCount(), 0);
        QTRY_COMPARE(s.tasks.getTask(task).task.status, TaskStatus::Cancelled);
        QVERIFY(AsyncWork::pool()->waitForDone(10000));
        // The empty new workspace adopted the loose conversations written at the switch.
        QCOMPARE(s.service->sessions().size(), 1);
        QCOMPARE(s.service->sessions().first().title, QStringLiteral("unsaved"));
        // The ".moved" file shows that the loose conversations were handed over and their old file
        // set aside, so the next empty workspace does not adopt them again.
        QVERIFY(QFileInfo::exists(ConversationStore::noneFilePath() + QStringLiteral(".moved")));
        QCOMPARE(noneUri, QString());
    }
};

VORLEX_TEST_MAIN(TstAgentSessions)
#include "tst_agentsessions.moc"
