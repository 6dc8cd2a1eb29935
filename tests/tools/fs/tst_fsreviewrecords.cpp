// What the file tools tell the review of the agent's changes: which
// conversation made a change, in which order staged writes arrived, and
// whether the earlier text can be put back.

#include "core/tools/fs/fsedittools.h"
#include "core/workspace/agentchangereview.h"
#include "core/workspace/pendingwritesstore.h"
#include "tests/support/testenv.h"
#include "tests/tools/fs/fstoolfixture.h"

#include <QJsonArray>
#include <QTest>

class TestFsReviewRecords final : public QObject, private FsToolFixture {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void eventsNameTheirConversation_data();
    void eventsNameTheirConversation();
    void stagedWritesKeepTheirConversation();
    void stagingOrderIsKept();
    void writesWithoutEarlierTextAreNotUndone_data();
    void writesWithoutEarlierTextAreNotUndone();
    void acceptNamesTheConversation();
};

namespace {
QJsonObject patch(const QString &path, const QString &oldText, const QString &newText)
{
    return {{QStringLiteral("path"), path}, {QStringLiteral("old_text"), oldText}, {QStringLiteral("new_text"), newText}};
}

// The registry's replace tool writes at once; the one the agent stages
// through holds the pending-writes store.
ToolResult stagedReplace(const QString &tool, bool staged, const QJsonObject &args)
{
    if (tool != QLatin1String("fs.replace_text") || !staged)
        return call(tool, args);
    FsReplaceTextTool direct(app()->workspaceService(), app()->eventBus(), app()->pendingWrites());
    ToolExecutionContext ctx;
    ctx.conversationId = args.value(QStringLiteral("_conversation_id")).toString();
    return direct.execute(args, ctx);
}

FileChangeRecord recordOf(const BusEvent &event)
{
    return FileChangeRecord::fromEditEvent(event.payload, event.type == QLatin1String("workspace.file_staged"));
}
} // namespace

void TestFsReviewRecords::initTestCase()
{
    grantPermissions({"fs.read", "fs.write"});
}

void TestFsReviewRecords::init()
{
    openWorkspace();
    app()->settings()->setAgentAutoApplyWrites(true);
}

void TestFsReviewRecords::cleanup()
{
    app()->settings()->setAgentAutoApplyWrites(true);
    closeWorkspace();
}

void TestFsReviewRecords::eventsNameTheirConversation_data()
{
    QTest::addColumn<QString>("tool");
    QTest::addColumn<bool>("staged");
    QTest::addColumn<QString>("conversation");
    QTest::newRow("fs.write applied") << "fs.write" << false << "conv-a";
    QTest::newRow("fs.write staged") << "fs.write" << true << "conv-b";
    QTest::newRow("fs.replace_text applied") << "fs.replace_text" << false << "conv-a";
    QTest::newRow("fs.replace_text staged") << "fs.replace_text" << true << "conv-b";
    QTest::newRow("fs.apply_patch") << "fs.apply_patch" << false << "conv-c";
    QTest::newRow("fs.write_atomic") << "fs.write_atomic" << false << "conv-d";
    QTest::newRow("no conversation") << "fs.write" << false << "";
}

void TestFsReviewRecords::eventsNameTheirConversation()
{
    QFETCH(QString, tool);
    QFETCH(bool, staged);
    QFETCH(QString, conversation);
    writeFile(ws("f.txt"), "one\n");
    app()->settings()->setAgentAutoApplyWrites(!staged);
    QJsonObject args{{QStringLiteral("_conversation_id"), conversation}};
    if (tool == QLatin1String("fs.write") || tool == QLatin1String("fs.write_atomic")) {
        args.insert(QStringLiteral("path"), QStringLiteral("f.txt"));
        args.insert(QStringLiteral("content"), QStringLiteral("two\n"));
    } else if (tool == QLatin1String("fs.replace_text")) {
        args.insert(QStringLiteral("path"), QStringLiteral("f.txt"));
        args.insert(QStringLiteral("old_text"), QStringLiteral("one"));
        args.insert(QStringLiteral("new_text"), QStringLiteral("two"));
    } else {
        args.insert(QStringLiteral("patches"), QJsonArray{patch(QStringLiteral("f.txt"), QStringLiteral("one"),
                                                                 QStringLiteral("two"))});
    }
    const qint64 seq = app()->eventBus()->latestSeq();
    const ToolResult r = stagedReplace(tool, staged, args);
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    const QString type = staged ? QStringLiteral("workspace.file_staged") : QStringLiteral("workspace.file_written");
    const QList<BusEvent> events = eventsOfType(type, seq);
    QCOMPARE(events.size(), 1);
    QVERIFY(events.first().payload.contains(QStringLiteral("conversation_id")));
    QCOMPARE(events.first().payload.value(QStringLiteral("conversation_id")).toString(), conversation);
}

void TestFsReviewRecords::stagedWritesKeepTheirConversation()
{
    writeFile(ws("s.txt"), "one\n");
    app()->settings()->setAgentAutoApplyWrites(false);
    ToolResult r = call(QStringLiteral("fs.write"), {{QStringLiteral("path"), QStringLiteral("w.txt")},
                                                    {QStringLiteral("content"), QStringLiteral("new\n")},
                                                    {QStringLiteral("_conversation_id"), QStringLiteral("conv-w")}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    r = stagedReplace(QStringLiteral("fs.replace_text"), true,
                      {{QStringLiteral("path"), QStringLiteral("s.txt")},
                       {QStringLiteral("old_text"), QStringLiteral("one")},
                       {QStringLiteral("new_text"), QStringLiteral("two")},
                       {QStringLiteral("_conversation_id"), QStringLiteral("conv-r")}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    QCOMPARE(app()->pendingWrites()->get(ws("w.txt")).conversationId, QStringLiteral("conv-w"));
    QCOMPARE(app()->pendingWrites()->get(ws("s.txt")).conversationId, QStringLiteral("conv-r"));
}

void TestFsReviewRecords::stagingOrderIsKept()
{
    PendingWritesStore store;
    QStringList expected;
    // Enough paths that a hash would hand them back in another order.
    for (int i = 0; i < 64; ++i) {
        PendingWrite w;
        w.absolutePath = QStringLiteral("/w/f%1.txt").arg(63 - i);
        w.content = QString::number(i);
        store.stage(w);
        expected << w.absolutePath;
    }
    // Staging a path again keeps its place; clearing one drops only it.
    PendingWrite again;
    again.absolutePath = expected.at(3);
    again.content = QStringLiteral("again");
    store.stage(again);
    store.clear(expected.at(10));
    expected.removeAt(10);
    QStringList got;
    for (const PendingWrite &w : store.all())
        got << w.absolutePath;
    QCOMPARE(got, expected);
    QCOMPARE(store.all().at(3).content, QStringLiteral("again"));
    store.clearAll();
    QVERIFY(store.all().isEmpty());
}

void TestFsReviewRecords::writesWithoutEarlierTextAreNotUndone_data()
{
    QTest::addColumn<QString>("tool");
    QTest::newRow("fs.apply_patch") << "fs.apply_patch";
    QTest::newRow("fs.write_atomic over a file") << "fs.write_atomic";
}

void TestFsReviewRecords::writesWithoutEarlierTextAreNotUndone()
{
    QFETCH(QString, tool);
    writeFile(ws("p.txt"), "keep\nold\n");
    QJsonObject args{{QStringLiteral("_conversation_id"), QStringLiteral("conv-p")}};
    if (tool == QLatin1String("fs.apply_patch")) {
        args.insert(QStringLiteral("patches"),
                    QJsonArray{patch(QStringLiteral("p.txt"), QStringLiteral("old"), QStringLiteral("new"))});
    } else {
        args.insert(QStringLiteral("path"), QStringLiteral("p.txt"));
        args.insert(QStringLiteral("content"), QStringLiteral("keep\nnew\n"));
    }
    const qint64 seq = app()->eventBus()->latestSeq();
    const ToolResult r = call(tool, args);
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    const QList<BusEvent> written = eventsOfType(QStringLiteral("workspace.file_written"), seq);
    QCOMPARE(written.size(), 1);
    const FileChangeRecord record = recordOf(written.first());
    QVERIFY(record.beforeTruncated);
    QString error;
    QVERIFY(!AgentChangeReview::reject(record, &error));
    QVERIFY(!error.isEmpty());
    // The patched file stays as it is, not emptied.
    QCOMPARE(readAll(ws("p.txt")), QByteArray("keep\nnew\n"));

    // A file the call created has nothing earlier: undoing removes it.
    const qint64 seq2 = app()->eventBus()->latestSeq();
    const ToolResult made = call(QStringLiteral("fs.write_atomic"),
                                 {{QStringLiteral("path"), QStringLiteral("made.txt")},
                                  {QStringLiteral("content"), QStringLiteral("x")}});
    QVERIFY2(made.ok, qPrintable(made.errorMessage));
    const FileChangeRecord created = recordOf(eventsOfType(QStringLiteral("workspace.file_written"), seq2).first());
    QVERIFY(created.created && !created.beforeTruncated);
    QVERIFY(AgentChangeReview::reject(created, &error));
    QVERIFY(!QFile::exists(ws("made.txt")));
}

void TestFsReviewRecords::acceptNamesTheConversation()
{
    app()->settings()->setAgentAutoApplyWrites(false);
    const qint64 seq = app()->eventBus()->latestSeq();
    const ToolResult r = call(QStringLiteral("fs.write"), {{QStringLiteral("path"), QStringLiteral("a.txt")},
                                                          {QStringLiteral("content"), QStringLiteral("a\n")},
                                                          {QStringLiteral("_conversation_id"), QStringLiteral("conv-k")}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    const FileChangeRecord record = recordOf(eventsOfType(QStringLiteral("workspace.file_staged"), seq).first());
    QCOMPARE(record.conversationId, QStringLiteral("conv-k"));
    const qint64 before = app()->eventBus()->latestSeq();
    QString error;
    QVERIFY2(AgentChangeReview::accept(record, &error), qPrintable(error));
    const QList<BusEvent> accepted = eventsOfType(QStringLiteral("workspace.file_written"), before);
    QCOMPARE(accepted.size(), 1);
    QCOMPARE(accepted.first().payload.value(QStringLiteral("from_accept")).toBool(), true);
    QCOMPARE(accepted.first().payload.value(QStringLiteral("conversation_id")).toString(), QStringLiteral("conv-k"));
    QCOMPARE(readAll(ws("a.txt")), QByteArray("a\n"));
}

VORLEX_TEST_MAIN_WITH(VorlexApp, TestFsReviewRecords)
#include "tst_fsreviewrecords.moc"
