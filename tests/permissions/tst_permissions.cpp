/*
 * Checks how PermissionEngine decides, remembers and announces permissions. A check uses the
 * catalogue's default unless a grant covers the whole process, the conversation or the run (task)
 * in question. Asks wait in a pending list until resolveAsk() or a covering grant answers them;
 * changes go out as signals and, if the engine has a bus, as events, and the tests read both back
 * along with check() and snapshot(). The last tests bind a client's root through
 * ConversationWorkspaceScope for the length of a block, which decides whose grants are made, seen
 * and taken back.
 */
#include "core/events/eventbus.h"
#include "core/permissions/permissionengine.h"
#include "core/workspace/conversationworkspace.h"
#include "tests/support/testenv.h"

#include <QJsonArray>
#include <QScopeGuard>
#include <QSemaphore>
#include <QSignalSpy>
#include <QThread>
#include <QTest>

namespace {
// Sequence 0 lies before the first event, as an untouched bus reports latestSeq() 0, so this reads
// the history from its start, up to kHistoryLimit events.
QStringList types(const EventBus &bus)
{
    QStringList out;
    for (const BusEvent &e : bus.eventsAfter(0, EventBus::kHistoryLimit))
        out << e.type;
    return out;
}

// Keeps the order of the bus, which the tests rely on when they pick an event by index.
QList<BusEvent> eventsOf(const EventBus &bus, const QString &type)
{
    QList<BusEvent> out;
    for (const BusEvent &e : bus.eventsAfter(0, EventBus::kHistoryLimit)) {
        if (e.type == type)
            out << e;
    }
    return out;
}

// An unknown id gives an empty object. Its missing values are undefined, which is not equal to
// QJsonValue(false), so comparing session_grant with that value also proves that the row exists.
QJsonObject snapshotRow(const PermissionEngine &engine, const QString &id)
{
    for (const QJsonValue &v : engine.snapshot()) {
        if (v.toObject().value(QStringLiteral("id")).toString() == id)
            return v.toObject();
    }
    return {};
}

// The default for this one is to ask, so an allowed result in these tests has to come from a
// grant.
const QString kTerminal = QStringLiteral("terminal.execute");
// Passed as the payload of resolveAsk(), this widens an allow from the one ask to its
// conversation, or to its run if the ask names no conversation.
const QJsonObject kConversationScope{{QStringLiteral("grant_scope"), QStringLiteral("conversation")}};
}

// Every engine is local to its test, so no grant carries over. ConversationWorkspaces::instance()
// is shared by the whole process, and a test that changes it has to undo that itself.
class TestPermissions : public QObject {
    Q_OBJECT
private slots:
    void catalogue();
    void checks_data();
    void checks();
    void grantSnapshotRevoke();
    void refusedGrantAndEmptyRevokePublishNothing();
    void conversationGrantsInSnapshotAndRevoke();
    void runGrantsInSnapshotAndRevoke();
    void askJsonAndDeduplication();
    void oneAllowAnswersOnlyThatAsk();
    void conversationGrantIsScopedToTheAskingConversation();
    void askWithoutConversationWidensToItsRun();
    void processWideGrantAnswersEveryTask();
    void denialLeavesOthersPending();
    void interactionAnswersGrantNothing();
    void payloadsAreTakenOnce();
    void answeringTwiceFails();
    void taskGrantsAndTheirClearing();
    void changesReachThreadsThatCheckedBefore();
    void askAnsweredFromAnotherThread();
    void toolWorkerWaitsForTheUsersAnswer();
    void worksWithoutBus();
    void clientGrantsStayWithTheirClient_data();
    void clientGrantsStayWithTheirClient();
    void clientGrantAnswersOnlyItsOwnAsks();
    void clientRevokeTakesBackOnlyItsOwn();
};

void TestPermissions::catalogue()
{
    const QStringList ids = PermissionCatalog::allPermissionIds();
    // Adding a permission changes this count and the size of the snapshot in
    // grantSnapshotRevoke(); adding it at either end of the catalogue also changes the two ids
    // below.
    QCOMPARE(ids.size(), 16);
    QCOMPARE(ids.first(), QStringLiteral("fs.read"));
    QCOMPARE(ids.last(), QStringLiteral("agent.plan_confirm"));
    // Input that is not understood turns into an ask: a number cast into the enum, "Allow" with a
    // capital letter, and an id that is not in the catalogue. None of them may come out as allow.
    QCOMPARE(PermissionCatalog::decisionToString(PermissionCatalog::Decision(7)), QStringLiteral("ask"));
    QCOMPARE(PermissionEngine::decisionFromString(QStringLiteral("Allow")), PermissionCatalog::Ask);
    QCOMPARE(PermissionEngine::decisionFromString(QStringLiteral("deny")), PermissionCatalog::Deny);
    QCOMPARE(PermissionCatalog::defaultDecision(QStringLiteral("not.listed")), PermissionCatalog::Ask);
}

void TestPermissions::checks_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<bool>("allowed");
    // The decision travels as an int, so the rows cast the enum and checks() casts the result in
    // the same way.
    QTest::addColumn<int>("decision");
    QTest::addColumn<QString>("reason");
    // Ids are compared with case, so this is not fs.read, which is allowed by default. check()
    // denies an unknown id outright, although defaultDecision() answers Ask for one.
    QTest::newRow("capital letters are unknown") << "FS.READ" << false << int(PermissionCatalog::Deny)
                                                 << "unknown_permission";
    QTest::newRow("fs.read by default") << "fs.read" << true << int(PermissionCatalog::Allow) << "allowed_by_default";
    QTest::newRow("fs.write needs an ask") << "fs.write" << false << int(PermissionCatalog::Ask) << "requires_ask";
    QTest::newRow("local status by default") << "localapi.public_status" << true << int(PermissionCatalog::Allow)
                                             << "allowed_by_default";
}

void TestPermissions::checks()
{
    QFETCH(QString, id);
    PermissionEngine engine(nullptr);
    const PermissionCheckResult r = engine.check(id);
    // QTEST compares with the column of that name in the current row, so only the id has to be
    // fetched.
    QTEST(r.allowed, "allowed");
    QTEST(int(r.decision), "decision");
    QTEST(r.reason, "reason");
}

void TestPermissions::grantSnapshotRevoke()
{
    EventBus bus;
    PermissionEngine engine(&bus);
    QSignalSpy changed(&engine, &PermissionEngine::permissionsChanged);

    // The scope text does not decide the reach: "anything" is accepted, and the event below
    // reports the scope "session".
    QVERIFY(engine.grant(QStringLiteral("fs.write"), QStringLiteral("anything")));
    QCOMPARE(engine.check(QStringLiteral("fs.write")).reason, QStringLiteral("allowed_by_grant"));
    const QJsonObject row = snapshotRow(engine, QStringLiteral("fs.write"));
    QCOMPARE(row.value(QStringLiteral("default")).toString(), QStringLiteral("ask"));
    QCOMPARE(row.value(QStringLiteral("effective")).toString(), QStringLiteral("allow"));
    QCOMPARE(row.value(QStringLiteral("session_grant")), QJsonValue(true));
    // The snapshot has a row for each permission in the catalogue, granted or not, so a grant must
    // not add one.
    QCOMPARE(engine.snapshot().size(), 16);

    // value(0) gives a default-made event when there is none, so a missing event fails the
    // comparison below and does not stop the program with an index error.
    const BusEvent granted = eventsOf(bus, QStringLiteral("permission.granted")).value(0);
    // A process-wide grant belongs to no run, so the event has no task id.
    QCOMPARE(granted.taskId, QString());
    QCOMPARE(granted.payload, (QJsonObject{{QStringLiteral("permission"), QStringLiteral("fs.write")},
                                           {QStringLiteral("scope"), QStringLiteral("session")}}));

    QVERIFY(engine.revoke(QStringLiteral("fs.write")));
    QCOMPARE(engine.check(QStringLiteral("fs.write")).reason, QStringLiteral("requires_ask"));
    // Taking back a process-wide grant names the permission alone; conversation and run grants add
    // a scope, as the later tests show.
    QCOMPARE(eventsOf(bus, QStringLiteral("permission.revoked")).value(0).payload,
             (QJsonObject{{QStringLiteral("permission"), QStringLiteral("fs.write")}}));
    // One signal for the grant and one for the revoke.
    QCOMPARE(changed.count(), 2);
}

void TestPermissions::refusedGrantAndEmptyRevokePublishNothing()
{
    EventBus bus;
    PermissionEngine engine(&bus);
    QSignalSpy changed(&engine, &PermissionEngine::permissionsChanged);
    QVERIFY(!engine.grant(QStringLiteral("fs.nothing"), QStringLiteral("session")));
    // revoke() returns true even with nothing to take back, and for an unknown id too, so its
    // result does not tell whether something changed. grant() does refuse an unknown id.
    QVERIFY(engine.revoke(QStringLiteral("fs.write")));
    QVERIFY(engine.revoke(QStringLiteral("no.such.id")));
    // Still 0, so no event of any type was published, not merely none about grants.
    QCOMPARE(bus.latestSeq(), 0);
    QCOMPARE(changed.count(), 0);
}

void TestPermissions::conversationGrantsInSnapshotAndRevoke()
{
    EventBus bus;
    PermissionEngine engine(&bus);
    QVERIFY(engine.grantForConversation(QStringLiteral("fs.write"), QStringLiteral("c2")));
    QVERIFY(engine.grantForConversation(QStringLiteral("fs.write"), QStringLiteral("c1")));
    QVERIFY(engine.grantForConversation(kTerminal, QStringLiteral("c1")));
    // c2 was granted before c1, yet c1 is listed first: the list is sorted and does not follow the
    // order of granting.
    QCOMPARE(snapshotRow(engine, QStringLiteral("fs.write")).value(QStringLiteral("conversation_grants")).toArray(),
             (QJsonArray{QStringLiteral("c1"), QStringLiteral("c2")}));
    QCOMPARE(snapshotRow(engine, QStringLiteral("fs.write")).value(QStringLiteral("session_grant")), QJsonValue(false));
    QCOMPARE(snapshotRow(engine, QStringLiteral("fs.read")).value(QStringLiteral("conversation_grants")).toArray(),
             QJsonArray());

    // Made after the grants, so it counts the signals of the revoke alone.
    QSignalSpy changed(&engine, &PermissionEngine::permissionsChanged);
    // Without naming a conversation, this takes back the permission in all of them. Listeners get
    // a single signal for the call, but the bus gets one event for each conversation, c1 and then
    // c2.
    QVERIFY(engine.revoke(QStringLiteral("fs.write")));
    QCOMPARE(changed.count(), 1);
    QCOMPARE(snapshotRow(engine, QStringLiteral("fs.write")).value(QStringLiteral("conversation_grants")).toArray(),
             QJsonArray());
    QCOMPARE(engine.check(QStringLiteral("fs.write"), {QStringLiteral("c1"), QString()}).reason,
             QStringLiteral("requires_ask"));
    // The other permission of the conversation stays.
    QVERIFY(engine.check(kTerminal, {QStringLiteral("c1"), QString()}).allowed);
    const QList<BusEvent> revoked = eventsOf(bus, QStringLiteral("permission.revoked"));
    QCOMPARE(revoked.size(), 2);
    QCOMPARE(revoked.at(0).payload, (QJsonObject{{QStringLiteral("permission"), QStringLiteral("fs.write")},
                                                 {QStringLiteral("scope"), QStringLiteral("conversation")},
                                                 {QStringLiteral("conversation_id"), QStringLiteral("c1")}}));
}

void TestPermissions::runGrantsInSnapshotAndRevoke()
{
    EventBus bus;
    PermissionEngine engine(&bus);
    // An answer widened to its run, as an ask without a conversation gets it.
    const QString ask = engine.requestAsk(kTerminal, QStringLiteral("t1"), {}, {});
    QVERIFY(engine.resolveAsk(ask, true, nullptr, nullptr, kConversationScope));
    // Granted after t1 but listed before it below, since run grants are sorted as well.
    QVERIFY(engine.grantForTask(kTerminal, QStringLiteral("t0")));
    // The first field is the conversation and the second the run; an empty one names none.
    const PermissionScope run{QString(), QStringLiteral("t1")};
    QCOMPARE(engine.check(kTerminal, run).reason, QStringLiteral("allowed_by_grant"));
    const QJsonObject row = snapshotRow(engine, kTerminal);
    QCOMPARE(row.value(QStringLiteral("task_grants")).toArray(),
             (QJsonArray{QStringLiteral("t0"), QStringLiteral("t1")}));
    QCOMPARE(row.value(QStringLiteral("session_grant")), QJsonValue(false));
    QCOMPARE(snapshotRow(engine, QStringLiteral("fs.write")).value(QStringLiteral("task_grants")).toArray(),
             QJsonArray());

    QSignalSpy changed(&engine, &PermissionEngine::permissionsChanged);
    QVERIFY(engine.revoke(kTerminal));
    QCOMPARE(changed.count(), 1);
    QCOMPARE(snapshotRow(engine, kTerminal).value(QStringLiteral("task_grants")).toArray(), QJsonArray());
    QCOMPARE(engine.check(kTerminal, run).reason, QStringLiteral("requires_ask"));
    const QList<BusEvent> revoked = eventsOf(bus, QStringLiteral("permission.revoked"));
    QCOMPARE(revoked.size(), 2);
    // The events follow the sorted runs, t0 and then t1. The run is given by the event's own
    // taskId and not in the payload, whereas a conversation is named there as conversation_id.
    QCOMPARE(revoked.at(1).taskId, QStringLiteral("t1"));
    QCOMPARE(revoked.at(1).payload, (QJsonObject{{QStringLiteral("permission"), kTerminal},
                                                 {QStringLiteral("scope"), QStringLiteral("task")}}));
}

void TestPermissions::askJsonAndDeduplication()
{
    EventBus bus;
    PermissionEngine engine(&bus);
    QSignalSpy requested(&engine, &PermissionEngine::askRequested);

    const QJsonObject context{{QStringLiteral("command"), QStringLiteral("make")}};
    const QString a = engine.requestAsk(kTerminal, QStringLiteral("t1"), QStringLiteral("Shell"), context);
    QCOMPARE(a.size(), 36);
    // While an ask for the same permission and run is pending, a repeat returns its id. The
    // different tool and context neither open a second ask nor announce anything, so a retrying
    // caller does not prompt the user twice.
    QCOMPARE(engine.requestAsk(kTerminal, QStringLiteral("t1"), QStringLiteral("Other"), {}), a);
    const QString b = engine.requestAsk(kTerminal, QStringLiteral("t2"), QStringLiteral("Shell"), {});
    QVERIFY(b != a);
    // An unknown permission opens no ask, and the empty id is the only sign of it, so callers must
    // test for that before they wait for an answer.
    QVERIFY(engine.requestAsk(QStringLiteral("bogus"), QStringLiteral("t1"), {}, {}).isEmpty());

    // Four requests were made, but only two opened an ask: one repeated a pending ask and one was
    // refused.
    QCOMPARE(requested.count(), 2);
    QCOMPARE(eventsOf(bus, QStringLiteral("permission.ask")).size(), 2);
    const BusEvent first = eventsOf(bus, QStringLiteral("permission.ask")).first();
    QCOMPARE(first.taskId, QStringLiteral("t1"));
    // QJsonObject returns its keys sorted. conversation_id is absent because this ask has no
    // conversation; the ask made below with one does carry it.
    QCOMPARE(first.payload.keys(),
             (QStringList{"ask_id", "context", "created_at_ms", "permission", "task_id", "tool"}));
    QCOMPARE(first.payload.value(QStringLiteral("context")).toObject(), context);

    const QJsonArray pending = engine.pendingAsksJson();
    // Pending asks are listed oldest first, which also makes last() further down the ask opened
    // latest.
    QCOMPARE(pending.size(), 2);
    QCOMPARE(pending.at(0).toObject().value(QStringLiteral("ask_id")).toString(), a);
    QCOMPARE(pending.at(1).toObject().value(QStringLiteral("ask_id")).toString(), b);

    const QString c = engine.requestAsk(QStringLiteral("fs.write"), QStringLiteral("t3"), {}, {},
                                        QStringLiteral("conv-9"));
    QCOMPARE(engine.pendingAsks().last().toJson().value(QStringLiteral("conversation_id")).toString(),
             QStringLiteral("conv-9"));
    QVERIFY(!c.isEmpty());
}

void TestPermissions::oneAllowAnswersOnlyThatAsk()
{
    EventBus bus;
    PermissionEngine engine(&bus);
    QSignalSpy resolved(&engine, &PermissionEngine::askResolved);
    const QString a = engine.requestAsk(kTerminal, QStringLiteral("t1"), QStringLiteral("Shell"), {},
                                        QStringLiteral("c1"));
    const QString b = engine.requestAsk(kTerminal, QStringLiteral("t2"), QStringLiteral("Shell"), {},
                                        QStringLiteral("c1"));

    // Without a payload the allow is good for this one ask. The other has the same permission and
    // conversation and still has to wait.
    QVERIFY(engine.resolveAsk(a, true, nullptr, nullptr));
    QCOMPARE(resolved.count(), 1);
    // The arguments of askResolved start with the ask id; the third, at index 2, tells whether it
    // was allowed.
    QCOMPARE(resolved.at(0).at(0).toString(), a);
    QCOMPARE(engine.pendingAsks().size(), 1);
    QCOMPARE(engine.pendingAsks().first().id, b);
    QCOMPARE(engine.check(kTerminal).reason, QStringLiteral("requires_ask"));
    // Even the run and conversation that were just allowed have to ask again, since a single allow
    // leaves no grant behind.
    QCOMPARE(engine.check(kTerminal, {QStringLiteral("c1"), QStringLiteral("t1")}).reason,
             QStringLiteral("requires_ask"));
    QCOMPARE(snapshotRow(engine, kTerminal).value(QStringLiteral("session_grant")), QJsonValue(false));

    // A permission.granted event is published all the same, with the scope "once". A listener must
    // read the scope before it takes the event for a lasting grant.
    const BusEvent granted = eventsOf(bus, QStringLiteral("permission.granted")).value(0);
    QCOMPARE(granted.taskId, QStringLiteral("t1"));
    QCOMPARE(granted.payload.value(QStringLiteral("scope")).toString(), QStringLiteral("once"));
    QCOMPARE(granted.payload.value(QStringLiteral("ask_id")).toString(), a);
}

void TestPermissions::conversationGrantIsScopedToTheAskingConversation()
{
    EventBus bus;
    PermissionEngine engine(&bus);
    const QString mine = engine.requestAsk(kTerminal, QStringLiteral("t1"), {}, {}, QStringLiteral("c1"));
    const QString sibling = engine.requestAsk(kTerminal, QStringLiteral("t2"), {}, {}, QStringLiteral("c1"));
    // Only the conversation differs in a way that matters here: all three asks come from different
    // runs, but this one is in c2.
    const QString stranger = engine.requestAsk(kTerminal, QStringLiteral("t3"), {}, {}, QStringLiteral("c2"));

    // The allow now covers c1, so it also answers the sibling from run t2 and leaves the ask from
    // c2 pending.
    QVERIFY(engine.resolveAsk(mine, true, nullptr, nullptr, kConversationScope));
    QCOMPARE(engine.pendingAsks().size(), 1);
    QCOMPARE(engine.pendingAsks().first().id, stranger);

    QCOMPARE(engine.check(kTerminal, {QStringLiteral("c1"), QString()}).reason, QStringLiteral("allowed_by_grant"));
    QCOMPARE(engine.check(kTerminal, {QStringLiteral("c2"), QStringLiteral("t3")}).reason,
             QStringLiteral("requires_ask"));
    // A check that names no conversation is not covered by a grant made for one.
    QCOMPARE(engine.check(kTerminal).reason, QStringLiteral("requires_ask"));

    // The sibling ask is announced before the answered one.
    const QList<BusEvent> resolvedEvents = eventsOf(bus, QStringLiteral("permission.resolved"));
    QCOMPARE(resolvedEvents.size(), 2);
    QCOMPARE(resolvedEvents.at(0).payload.value(QStringLiteral("ask_id")).toString(), sibling);
    QCOMPARE(resolvedEvents.at(1).payload.value(QStringLiteral("ask_id")).toString(), mine);
    const BusEvent granted = eventsOf(bus, QStringLiteral("permission.granted")).value(0);
    QCOMPARE(granted.payload.value(QStringLiteral("scope")).toString(), QStringLiteral("conversation"));
    QCOMPARE(granted.payload.value(QStringLiteral("conversation_id")).toString(), QStringLiteral("c1"));

    // Drops what was granted to c1 and publishes it with the conversation scope, so the next check
    // there asks again.
    engine.clearConversationGrants(QStringLiteral("c1"));
    QCOMPARE(engine.check(kTerminal, {QStringLiteral("c1"), QString()}).reason, QStringLiteral("requires_ask"));
    const BusEvent revoked = eventsOf(bus, QStringLiteral("permission.revoked")).value(0);
    QCOMPARE(revoked.payload.value(QStringLiteral("scope")).toString(), QStringLiteral("conversation"));
}

void TestPermissions::askWithoutConversationWidensToItsRun()
{
    PermissionEngine engine(nullptr);
    const QString a = engine.requestAsk(QStringLiteral("git.push"), QStringLiteral("t1"), {}, {});
    QVERIFY(engine.resolveAsk(a, true, nullptr, nullptr, kConversationScope));
    // The grant is tied to run t1. If it were stored under the empty conversation instead, it
    // would cover every check that names no conversation, and the two checks after this one would
    // pass as allowed.
    QCOMPARE(engine.check(QStringLiteral("git.push"), {QString(), QStringLiteral("t1")}).reason,
             QStringLiteral("allowed_by_grant"));
    QCOMPARE(engine.check(QStringLiteral("git.push"), {QString(), QStringLiteral("t2")}).reason,
             QStringLiteral("requires_ask"));
    QCOMPARE(engine.check(QStringLiteral("git.push")).reason, QStringLiteral("requires_ask"));
}

void TestPermissions::processWideGrantAnswersEveryTask()
{
    EventBus bus;
    PermissionEngine engine(&bus);
    QSignalSpy resolved(&engine, &PermissionEngine::askResolved);
    const QString a = engine.requestAsk(kTerminal, QStringLiteral("t1"), {}, {}, QStringLiteral("c1"));
    const QString b = engine.requestAsk(kTerminal, QStringLiteral("t2"), {}, {}, QStringLiteral("c2"));
    // An ask for another permission in the same run t1; the grant for the terminal must leave it
    // pending, and it is the one counted below.
    QVERIFY(!engine.requestAsk(QStringLiteral("fs.write"), QStringLiteral("t1"), {}, {}).isEmpty());

    // A process-wide grant answers the waiting asks for its permission in every conversation, here
    // c1 and c2, and does so in the order they were opened.
    QVERIFY(engine.grant(kTerminal, QStringLiteral("session")));
    QCOMPARE(resolved.count(), 2);
    QCOMPARE(resolved.at(0).at(0).toString(), a);
    QCOMPARE(resolved.at(1).at(0).toString(), b);
    QCOMPARE(resolved.at(1).at(2).toBool(), true);
    QCOMPARE(engine.pendingAsks().size(), 1);
    QCOMPARE(engine.check(kTerminal).reason, QStringLiteral("allowed_by_grant"));
}

void TestPermissions::denialLeavesOthersPending()
{
    EventBus bus;
    PermissionEngine engine(&bus);
    const QString a = engine.requestAsk(kTerminal, QStringLiteral("t1"), QStringLiteral("Shell"), {},
                                        QStringLiteral("c1"));
    QVERIFY(!engine.requestAsk(kTerminal, QStringLiteral("t2"), {}, {}, QStringLiteral("c1")).isEmpty());
    // The payload asks for the whole conversation, but a denial is not widened: the other ask in
    // c1 stays open, and a later check there asks again and is not denied.
    QVERIFY(engine.resolveAsk(a, false, nullptr, nullptr, kConversationScope));
    QCOMPARE(engine.pendingAsks().size(), 1);
    QCOMPARE(engine.check(kTerminal, {QStringLiteral("c1"), QString()}).reason, QStringLiteral("requires_ask"));
    QVERIFY(eventsOf(bus, QStringLiteral("permission.granted")).isEmpty());
    const BusEvent resolved = eventsOf(bus, QStringLiteral("permission.resolved")).value(0);
    QCOMPARE(resolved.taskId, QStringLiteral("t1"));
    // The whole payload is compared, so an extra key, such as the conversation of this ask, would
    // fail here.
    QCOMPARE(resolved.payload, (QJsonObject{{QStringLiteral("ask_id"), a},
                                            {QStringLiteral("permission"), kTerminal},
                                            {QStringLiteral("allowed"), false},
                                            {QStringLiteral("tool"), QStringLiteral("Shell")}}));
}

void TestPermissions::interactionAnswersGrantNothing()
{
    EventBus bus;
    PermissionEngine engine(&bus);
    // Allowing this permission answers one question. If it became a grant, later questions would
    // count as answered without the user having seen them, so the conversation scope has no effect
    // here.
    const QString question = QStringLiteral("agent.ask_question");
    const QString a = engine.requestAsk(question, QStringLiteral("t1"), {}, {}, QStringLiteral("c1"));
    QVERIFY(!engine.requestAsk(question, QStringLiteral("t2"), {}, {}, QStringLiteral("c1")).isEmpty());
    QVERIFY(engine.resolveAsk(a, true, nullptr, nullptr, kConversationScope));
    // One event for the ask that was answered. It leaves no grant, and the question from run t2
    // stays open.
    QCOMPARE(eventsOf(bus, QStringLiteral("permission.granted")).size(), 1);
    QCOMPARE(engine.check(question).reason, QStringLiteral("requires_ask"));
    QCOMPARE(engine.check(question, {QStringLiteral("c1"), QStringLiteral("t2")}).reason,
             QStringLiteral("requires_ask"));
    QCOMPARE(engine.pendingAsks().size(), 1);
}

void TestPermissions::payloadsAreTakenOnce()
{
    PermissionEngine engine(nullptr);
    const QString a = engine.requestAsk(kTerminal, QStringLiteral("t1"), {}, {});
    QVERIFY(engine.resolveAsk(a, true, nullptr, nullptr, {}));
    // An ask answered with an empty payload gives an empty object, just like a payload that was
    // already taken, so the caller cannot tell the two apart.
    QCOMPARE(engine.takeResolutionPayload(a), QJsonObject());

    const QString b = engine.requestAsk(kTerminal, QStringLiteral("t2"), {}, {});
    const QJsonObject payload{{QStringLiteral("smart_always_prefix"), QStringLiteral("make")}};
    QVERIFY(engine.resolveAsk(b, true, nullptr, nullptr, payload));
    QCOMPARE(engine.takeResolutionPayload(b), payload);
    // The first take removes the payload, so whoever reads it must keep it.
    QCOMPARE(engine.takeResolutionPayload(b), QJsonObject());
}

void TestPermissions::answeringTwiceFails()
{
    PermissionEngine engine(nullptr);
    const QString a = engine.requestAsk(kTerminal, QStringLiteral("t1"), {}, {});
    // The two null pointers stand for the error code and message, which a caller may leave out;
    // the failing call at the end passes null as well.
    QVERIFY(engine.resolveAsk(a, false, nullptr, nullptr));
    QString code;
    QString message;
    // The first answer stands. An ask leaves the pending list once answered, so a late second
    // answer gets the same kind of failure as an id that never existed.
    QVERIFY(!engine.resolveAsk(a, true, &code, &message));
    QCOMPARE(code, QStringLiteral("ask_not_found"));
    QCOMPARE(message, QStringLiteral("Pending permission ask not found"));
    QVERIFY(!engine.resolveAsk(QStringLiteral("never"), true, nullptr, nullptr));
}

void TestPermissions::taskGrantsAndTheirClearing()
{
    EventBus bus;
    PermissionEngine engine(&bus);
    const QString other = engine.requestAsk(QStringLiteral("fs.write"), QStringLiteral("t2"), {}, {});
    const QString own = engine.requestAsk(QStringLiteral("fs.write"), QStringLiteral("t1"), {}, {});
    // Answers the waiting ask of run t1 as well as covering its later checks; the ask of t2 stays.
    QVERIFY(engine.grantForTask(QStringLiteral("fs.write"), QStringLiteral("t1")));
    QVERIFY(!engine.grantForTask(QStringLiteral("bogus"), QStringLiteral("t1")));
    // A run grant needs a run id. Stored under an empty one, it could match checks that name no
    // run.
    QVERIFY(!engine.grantForTask(QStringLiteral("fs.write"), QString()));
    QCOMPARE(engine.pendingAsks().size(), 1);
    QCOMPARE(engine.pendingAsks().first().id, other);
    QVERIFY(own != other);
    QCOMPARE(engine.check(QStringLiteral("fs.write"), {QString(), QStringLiteral("t1")}).reason,
             QStringLiteral("allowed_by_grant"));
    QCOMPARE(engine.check(QStringLiteral("fs.write"), {QString(), QStringLiteral("t2")}).reason,
             QStringLiteral("requires_ask"));

    engine.clearTaskGrants(QStringLiteral("t1"));
    QCOMPARE(engine.check(QStringLiteral("fs.write"), {QString(), QStringLiteral("t1")}).reason,
             QStringLiteral("requires_ask"));
    const BusEvent revoked = eventsOf(bus, QStringLiteral("permission.revoked")).value(0);
    QCOMPARE(revoked.taskId, QStringLiteral("t1"));
    QCOMPARE(revoked.payload.value(QStringLiteral("scope")).toString(), QStringLiteral("task"));
    // Remembers the sequence after the first clearing; the second finds nothing to clear, so it
    // must publish nothing and leave the number as it is.
    const qint64 seq = bus.latestSeq();
    engine.clearTaskGrants(QStringLiteral("t1"));
    QCOMPARE(bus.latestSeq(), seq);
}

// One worker thread makes all the checks while this thread changes the grants. Whatever the worker
// remembers from an earlier check must be dropped after every grant, revoke and clearing, or it
// would go on answering with the old state.
void TestPermissions::changesReachThreadsThatCheckedBefore()
{
    PermissionEngine engine(nullptr);
    PermissionEngine other(nullptr);
    QThread worker;
    worker.start();
    // A failing check returns from the function, and destroying a QThread that still runs crashes
    // the program, so the guard stops the thread on every way out.
    const auto stop = qScopeGuard([&worker] {
        worker.quit();
        worker.wait();
    });
    QObject there;
    there.moveToThread(&worker);
    // Checks on one other thread, which keeps what it read between them.
    const auto checkThere = [&](const PermissionEngine &which, const PermissionScope &scope) {
        QString reason;
        // Blocks until the lambda has run on the worker, so the captured references stay valid and
        // the reason is filled in before the return. Called from the worker itself, this would
        // deadlock.
        QMetaObject::invokeMethod(
            &there, [&] { reason = which.check(QStringLiteral("fs.write"), scope).reason; },
            Qt::BlockingQueuedConnection);
        return reason;
    };
    const QString ask = QStringLiteral("requires_ask");
    const QString granted = QStringLiteral("allowed_by_grant");
    const PermissionScope none;
    const PermissionScope conversation{QStringLiteral("c1"), QString()};
    const PermissionScope task{QString(), QStringLiteral("t1")};

    // This first check gives the worker something to remember; without it the next one could not
    // show that a stale answer is replaced.
    QCOMPARE(checkThere(engine, none), ask);
    QVERIFY(engine.grant(QStringLiteral("fs.write"), QStringLiteral("session")));
    QCOMPARE(checkThere(engine, none), granted);
    // The same thread asks a second engine that has no grant. What a thread remembers has to be
    // kept apart for each engine, or the first one's grant would show up here.
    QCOMPARE(checkThere(other, none), ask);
    QVERIFY(engine.revoke(QStringLiteral("fs.write")));
    QCOMPARE(checkThere(engine, none), ask);

    QVERIFY(engine.grantForConversation(QStringLiteral("fs.write"), QStringLiteral("c1")));
    QCOMPARE(checkThere(engine, conversation), granted);
    engine.clearConversationGrants(QStringLiteral("c1"));
    QCOMPARE(checkThere(engine, conversation), ask);

    QVERIFY(engine.grantForTask(QStringLiteral("fs.write"), QStringLiteral("t1")));
    QCOMPARE(checkThere(engine, task), granted);
    engine.clearTaskGrants(QStringLiteral("t1"));
    QCOMPARE(checkThere(engine, task), ask);
}

void TestPermissions::askAnsweredFromAnotherThread()
{
    EventBus bus;
    PermissionEngine engine(&bus);
    const QString a = engine.requestAsk(kTerminal, QStringLiteral("t1"), QStringLiteral("Shell"), {});

    QThread *mainThread = QThread::currentThread();
    QThread *deliveredOn = nullptr;
    QString deliveredId;
    bool deliveredAllowed = false;
    QObject receiver;
    // The receiver lives on this thread and the signal is emitted on the worker, so the default
    // connection type queues the call and runs it here.
    connect(&engine, &PermissionEngine::askResolved, &receiver,
            [&](const QString &askId, const QString &, bool allowed) {
                deliveredOn = QThread::currentThread();
                deliveredId = askId;
                deliveredAllowed = allowed;
            });

    bool answered = false;
    QThread *worker = QThread::create([&] { answered = engine.resolveAsk(a, true, nullptr, nullptr); });
    worker->start();
    // wait() does not run the event loop, so the queued call is still undelivered when it returns.
    // The locals captured by reference outlive the worker because of this wait.
    QVERIFY(worker->wait(30000));
    delete worker;
    QVERIFY(answered);

    // Runs the event loop until the queued call has arrived; a plain QCOMPARE would find the id
    // still empty.
    QTRY_COMPARE(deliveredId, a);
    QCOMPARE(deliveredOn, mainThread);
    QVERIFY(deliveredAllowed);
    QVERIFY(types(bus).contains(QStringLiteral("permission.resolved")));
}

void TestPermissions::toolWorkerWaitsForTheUsersAnswer()
{
    // A worker opens asks and blocks until the GUI thread answers each of them.
    EventBus bus;
    PermissionEngine engine(&bus);
    QObject ui;
    // requestAsk() runs on the worker while ui lives on this thread, so the call is queued and the
    // answer is given here, once the event loop runs.
    connect(&engine, &PermissionEngine::askRequested, &ui, [&engine](const PermissionAsk &ask) {
        // The runs are task-0, task-5, task-10 and task-15, so the first and third are allowed and
        // the other two denied.
        const bool allow = ask.taskId.endsWith(QLatin1Char('0'));
        QVERIFY(engine.resolveAsk(ask.id, allow, nullptr, nullptr));
    });

    QSemaphore answered;
    QHash<QString, bool> answers;
    QMutex answersMutex;
    // A direct connection runs this inside resolveAsk(), on the thread that answers. The answer is
    // stored before the semaphore is released, so the worker goes on only once its answer is in
    // the hash.
    connect(
        &engine, &PermissionEngine::askResolved, &engine,
        [&](const QString &askId, const QString &, bool allowed) {
            QMutexLocker lock(&answersMutex);
            answers.insert(askId, allowed);
            answered.release();
        },
        Qt::DirectConnection);

    QStringList askIds;
    QThread *worker = QThread::create([&] {
        for (int i = 0; i < 4; ++i) {
            askIds << engine.requestAsk(kTerminal, QStringLiteral("task-%1").arg(i * 5), {}, {});
            // The time limit keeps a lost answer from blocking the worker for good; it then
            // returns early and the count of ids below fails.
            if (!answered.tryAcquire(1, 30000))
                return;
        }
    });
    worker->start();
    // This has to come before wait(): it runs the event loop that delivers the asks to ui. Waiting
    // first would block this thread, and no ask would be answered.
    QTRY_VERIFY(worker->isFinished());
    QVERIFY(worker->wait(30000));
    delete worker;

    // The worker has ended, so its list can be read here without a lock.
    QCOMPARE(askIds.size(), 4);
    QCOMPARE(answers.value(askIds.at(0)), true);
    QCOMPARE(answers.value(askIds.at(1)), false);
    QCOMPARE(answers.value(askIds.at(2)), true);
    QVERIFY(engine.pendingAsks().isEmpty());
    // Two of the four asks were allowed, and the permission still has to be asked for, as neither
    // answer was widened.
    QCOMPARE(engine.check(kTerminal).reason, QStringLiteral("requires_ask"));
}

void TestPermissions::worksWithoutBus()
{
    PermissionEngine engine(nullptr);
    QSignalSpy requested(&engine, &PermissionEngine::askRequested);
    QSignalSpy resolved(&engine, &PermissionEngine::askResolved);
    const QString a = engine.requestAsk(QStringLiteral("fs.delete"), QStringLiteral("t"), {}, {});
    // With no bus to publish to, the grant must still answer the waiting ask and report it through
    // the signal.
    QVERIFY(engine.grant(QStringLiteral("fs.delete"), QStringLiteral("session")));
    QCOMPARE(requested.count(), 1);
    QCOMPARE(resolved.count(), 1);
    QCOMPARE(resolved.at(0).at(0).toString(), a);
}

namespace {
const QString kClientA = QStringLiteral("/srv/client-a");
const QString kClientB = QStringLiteral("/srv/client-b");

// The check as a client working in `root` makes it ("" for the host's own).
bool allowedFor(const PermissionEngine &engine, const QString &root, const QString &conversation,
                const QString &task)
{
    // check() is given no root; it picks up the client from this object, which therefore has to
    // live until the call returns.
    const ConversationWorkspaceScope scope(QString(), root);
    return engine.check(kTerminal, PermissionScope{conversation, task}).allowed;
}
} // namespace

// Every kind of grant a client's user makes counts for that client's calls
// alone, whoever else names the same conversation or run.
void TestPermissions::clientGrantsStayWithTheirClient_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("allow for this session") << "session";
    QTest::newRow("a conversation's grant") << "conversation";
    QTest::newRow("a run's grant") << "run";
    QTest::newRow("an ask answered for its conversation") << "answer";
    // Makes the same grant as the first row, but reaches it through the client recorded for the
    // run and not through a bound scope.
    QTest::newRow("a run of the client checked on another thread") << "run thread";
}

void TestPermissions::clientGrantsStayWithTheirClient()
{
    QFETCH(QString, kind);
    EventBus bus;
    PermissionEngine engine(&bus);
    const QString conversation = QStringLiteral("talk-1");
    const QString task = QStringLiteral("run-1");
    // The recorded root belongs to the shared instance and would outlive this test. Setting an
    // empty root removes it, also when a check fails or the thread row returns early.
    const auto cleanup = qScopeGuard([&task] { ConversationWorkspaces::instance()->setTaskClientRoot(task, {}); });
    {
        // Whatever is granted in this block belongs to client A. The binding ends with the block,
        // so the checks below have to name their client again.
        const ConversationWorkspaceScope asA(QString(), kClientA);
        if (kind == QLatin1String("session") || kind == QLatin1String("run thread")) {
            QVERIFY(engine.grant(kTerminal, QStringLiteral("session")));
        } else if (kind == QLatin1String("conversation")) {
            QVERIFY(engine.grantForConversation(kTerminal, conversation));
        } else if (kind == QLatin1String("run")) {
            QVERIFY(engine.grantForTask(kTerminal, task));
        } else {
            const QString ask = engine.requestAsk(kTerminal, task, QStringLiteral("terminal.execute"), {}, conversation);
            // The ask names both a run and a conversation. The grant goes to the conversation,
            // which the last check of this test confirms.
            QVERIFY(engine.resolveAsk(ask, true, nullptr, nullptr, kConversationScope));
        }
    }
    if (kind == QLatin1String("run thread")) {
        // A run made for client A, checked where no client is bound.
        ConversationWorkspaces::instance()->setTaskClientRoot(task, kClientA);
        // No client is bound here, so the grant is found only because the run is recorded as
        // client A's.
        QVERIFY(allowedFor(engine, QString(), QString(), task));
        // Nothing is recorded for run-2, so it counts as the host's own, and a client's session
        // grant does not reach the host.
        QVERIFY(!allowedFor(engine, QString(), QString(), QStringLiteral("run-2")));
        // A bound client comes before the one recorded for the run: with B bound, A's grant does
        // not count even for A's run.
        QVERIFY(!allowedFor(engine, kClientB, QString(), task));
        return;
    }
    // All three checks name the same conversation and run, so the client alone makes the
    // difference. An empty root stands for the host.
    QVERIFY(allowedFor(engine, kClientA, conversation, task));
    QVERIFY(!allowedFor(engine, kClientB, conversation, task));
    QVERIFY(!allowedFor(engine, QString(), conversation, task));
    // The snapshot shows each one its own grants only.
    const auto row = [&engine](const QString &root) {
        const ConversationWorkspaceScope scope(QString(), root);
        return snapshotRow(engine, kTerminal);
    };
    const QJsonObject ofA = row(kClientA);
    // The kind of grant decides which of the three fields is filled, so one of them is enough.
    const bool listedForA = ofA.value("session_grant").toBool() || !ofA.value("conversation_grants").toArray().isEmpty()
        || !ofA.value("task_grants").toArray().isEmpty();
    QVERIFY(listedForA);
    // The host is shown none of A's grants either, although clientRevokeTakesBackOnlyItsOwn() lets
    // it take them back.
    for (const QString &other : {kClientB, QString()}) {
        const QJsonObject shown = row(other);
        QVERIFY(!shown.value("session_grant").toBool());
        QCOMPARE(shown.value("conversation_grants").toArray().size(), 0);
        QCOMPARE(shown.value("task_grants").toArray().size(), 0);
    }
    // The conversation is listed under the plain id it was granted with, with no trace of the
    // client's root in it.
    if (kind == QLatin1String("conversation") || kind == QLatin1String("answer"))
        QCOMPARE(ofA.value("conversation_grants").toArray(), QJsonArray{conversation});
}

// A client's grant answers the waiting asks of its own runs; the host's own
// grant answers every one.
void TestPermissions::clientGrantAnswersOnlyItsOwnAsks()
{
    EventBus bus;
    PermissionEngine engine(&bus);
    QString askOfA;
    QString askOfB;
    {
        const ConversationWorkspaceScope asA(QString(), kClientA);
        // The ask is tied to the client bound while it is opened. That has to be remembered with
        // it, since the binding is gone by the time a grant answers it.
        askOfA = engine.requestAsk(kTerminal, QStringLiteral("run-a"), QStringLiteral("terminal.execute"), {});
    }
    {
        const ConversationWorkspaceScope asB(QString(), kClientB);
        askOfB = engine.requestAsk(kTerminal, QStringLiteral("run-b"), QStringLiteral("terminal.execute"), {});
    }
    const auto pendingIds = [&engine] {
        QStringList out;
        for (const PermissionAsk &ask : engine.pendingAsks())
            out << ask.id;
        return out;
    };
    // Read with no client bound, the pending list holds the asks of both clients.
    QCOMPARE(pendingIds().size(), 2);
    {
        const ConversationWorkspaceScope asA(QString(), kClientA);
        QVERIFY(engine.grant(kTerminal, QStringLiteral("session")));
    }
    QCOMPARE(pendingIds(), QStringList{askOfB});
    // No client is bound here, so this is the host's own grant, and it answers the ask of client B
    // that A's grant left open.
    QVERIFY(engine.grant(kTerminal, QStringLiteral("session")));
    QVERIFY(pendingIds().isEmpty());
    // The host's grant covers later checks of a client too, even with no conversation or run
    // named.
    QVERIFY(allowedFor(engine, kClientB, QString(), QString()));
}

// A client's revoke takes back its own grant alone; the host's user takes
// back every one.
void TestPermissions::clientRevokeTakesBackOnlyItsOwn()
{
    EventBus bus;
    PermissionEngine engine(&bus);
    // Both clients use the same conversation id, so only the client can keep their grants apart
    // when one of them revokes.
    for (const QString &root : {kClientA, kClientB}) {
        const ConversationWorkspaceScope scope(QString(), root);
        QVERIFY(engine.grant(kTerminal, QStringLiteral("session")));
        QVERIFY(engine.grantForConversation(kTerminal, QStringLiteral("talk")));
    }
    {
        const ConversationWorkspaceScope asB(QString(), kClientB);
        QVERIFY(engine.revoke(kTerminal));
    }
    QVERIFY(allowedFor(engine, kClientA, QString(), QString()));
    QVERIFY(allowedFor(engine, kClientA, QStringLiteral("talk"), QString()));
    QVERIFY(!allowedFor(engine, kClientB, QString(), QString()));
    // The check above shows that B's session grant is gone but could not notice a conversation
    // grant left behind; naming the conversation here does.
    QVERIFY(!allowedFor(engine, kClientB, QStringLiteral("talk"), QString()));
    // The same call with no client bound is the host's, and it reaches the grants client A still
    // holds in both forms.
    QVERIFY(engine.revoke(kTerminal));
    QVERIFY(!allowedFor(engine, kClientA, QString(), QString()));
    QVERIFY(!allowedFor(engine, kClientA, QStringLiteral("talk"), QString()));
}

VORLEX_TEST_MAIN(TestPermissions)
#include "tst_permissions.moc"
