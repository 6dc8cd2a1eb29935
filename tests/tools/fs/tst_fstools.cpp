#include "core/checkpoints/agentcheckpointstore.h"
#include "core/tools/fs/fileoperationlock.h"
#include "core/tools/fs/fsstattool.h"
#include "core/workspace/agentchangereview.h"
#include "tests/support/testenv.h"
#include "tests/tools/fs/fstoolfixture.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QUuid>
#include <QtConcurrent>
#include <QThreadPool>
#include <QTest>

#include <atomic>

namespace {
// The whole data of a result, also when the pipeline spilled it to a file.
QJsonObject fullData(const ToolResult &r)
{
    if (!r.data.value(QStringLiteral("blob_ref")).toBool())
        return r.data;
    const QString path = app()->workspaceService()->root() + QLatin1Char('/') + r.data.value(QStringLiteral("path")).toString();
    return QJsonDocument::fromJson(readAll(path)).object();
}

BusEvent lastOfType(const QString &type)
{
    const QList<BusEvent> all = app()->eventBus()->eventsAfter(0, EventBus::kHistoryLimit);
    for (auto it = all.crbegin(); it != all.crend(); ++it) {
        if (it->type == type)
            return *it;
    }
    return {};
}
}

class TestFsTools : public QObject, private FsToolFixture {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void catalogue();
    void listRoot_data();
    void listRoot();
    void listTruncatesAt2000_data();
    void listTruncatesAt2000();
    void listOnFile();
    void read_data();
    void read();
    void readFailures_data();
    void readFailures();
    void symlinkLeadingOut();
    void writeApplies();
    void writeRefusesDirectories();
    void stagedWritesWaitForAcceptance();
    void failedWriteLeavesOldFile();
    void writeIsCheckpointed();
    void fileOperationsAreCheckpointed_data();
    void fileOperationsAreCheckpointed();
    void permanentDeleteOfUncheckpointableFile();
    void stat();
    void statObjectOfLinkLeadingOut();
    void fileOperations();
    void caseOnlyRenameRenames();
    void operationArguments_data();
    void operationArguments();
    void lockKeys();
    void lockSerialisesOnePath();

};

void TestFsTools::initTestCase()
{
    grantPermissions({"fs.read", "fs.write", "fs.delete"});
}

void TestFsTools::init()
{
    openWorkspace();
    app()->settings()->setAgentAutoApplyWrites(true);
}

void TestFsTools::cleanup()
{
    closeWorkspace();
}

void TestFsTools::catalogue()
{
    const QStringList expected{"fs.list",  "fs.read", "fs.write",  "fs.create", "fs.mkdir",
                               "fs.rename", "fs.copy", "fs.move", "fs.delete", "fs.stat"};
    for (const QString &name : expected)
        QVERIFY2(app()->toolRegistry()->contains(name), qPrintable(name));
    const ToolDefinition del = app()->toolRegistry()->definition(QStringLiteral("fs.delete"));
    QCOMPARE(del.requiredPermissions, QStringList{QStringLiteral("fs.delete")});
    QCOMPARE(del.inputSchema.value(QStringLiteral("required")).toArray(), QJsonArray{QStringLiteral("path")});
    QCOMPARE(app()->toolRegistry()->definition(QStringLiteral("fs.stat")).defaultTimeoutMs, 10000);
}

void TestFsTools::listRoot_data()
{
    QTest::addColumn<QJsonObject>("args");
    QTest::newRow("no arguments") << QJsonObject();
    QTest::newRow("dot") << QJsonObject{{QStringLiteral("path"), QStringLiteral(".")}};
    QTest::newRow("empty") << QJsonObject{{QStringLiteral("path"), QString()}};
}

void TestFsTools::listRoot()
{
    QFETCH(QJsonObject, args);
    writeFile(ws("b.txt"), "12345");
    writeFile(ws(".hidden"), "h");
    QVERIFY(QDir().mkpath(ws("a-dir")));
    const ToolResult r = call(QStringLiteral("fs.list"), args);
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    QCOMPARE(r.data.value(QStringLiteral("path")).toString(), QString());
    const QJsonArray entries = r.data.value(QStringLiteral("entries")).toArray();
    QCOMPARE(entries.size(), 2);
    const QJsonObject dir = entries.at(0).toObject();
    QCOMPARE(dir.value(QStringLiteral("type")).toString(), QStringLiteral("dir"));
    QCOMPARE(dir.value(QStringLiteral("size")).toInteger(), 0);
    const QJsonObject file = entries.at(1).toObject();
    QCOMPARE(file.value(QStringLiteral("path")).toString(), QStringLiteral("b.txt"));
    QCOMPARE(file.value(QStringLiteral("size")).toInteger(), 5);
    QVERIFY(file.value(QStringLiteral("modified_at")).toString().endsWith(QLatin1Char('Z')));
}

void TestFsTools::listTruncatesAt2000_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<bool>("truncated");
    QTest::newRow("2000 entries") << 2000 << false;
    QTest::newRow("2001 entries") << 2001 << true;
}

void TestFsTools::listTruncatesAt2000()
{
    QFETCH(int, count);
    QFETCH(bool, truncated);
    QVERIFY(QDir().mkpath(ws("many")));
    for (int i = 0; i < count; ++i) {
        QFile f(ws(QStringLiteral("many/f%1").arg(i, 5, 10, QLatin1Char('0'))));
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
    const ToolResult r = call(QStringLiteral("fs.list"), {{QStringLiteral("path"), QStringLiteral("many")}});
    QVERIFY(r.ok);
    const QJsonObject data = fullData(r);
    QCOMPARE(data.value(QStringLiteral("entries")).toArray().size(), 2000);
    QCOMPARE(data.value(QStringLiteral("truncated")).toBool(), truncated);
    QCOMPARE(data.value(QStringLiteral("entries")).toArray().at(0).toObject().value(QStringLiteral("path")).toString(),
             QStringLiteral("many/f00000"));
}

void TestFsTools::listOnFile()
{
    writeFile(ws("f"), "x");
    const ToolResult r = call(QStringLiteral("fs.list"), {{QStringLiteral("path"), QStringLiteral("f")}});
    QCOMPARE(r.status, 404);
    QCOMPARE(r.errorCode, QStringLiteral("not_a_directory"));
}

void TestFsTools::read_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("maxBytes");
    QTest::addColumn<QString>("encoding");
    QTest::addColumn<QString>("content");
    QTest::addColumn<bool>("truncated");

    QByteArray nulAt8191(8191, 'a');
    nulAt8191.append('\0');
    QByteArray nulAt8192(8192, 'a');
    nulAt8192.append('\0');
    QTest::newRow("utf-8 mark dropped") << QByteArray("\xEF\xBB\xBFhi \xC3\xA9") << 0 << "utf-8" << QStringLiteral("hi é") << false;
    QTest::newRow("empty file") << QByteArray() << 0 << "utf-8" << QString() << false;
    QTest::newRow("nul at 8191 is binary") << nulAt8191 << 0 << "base64" << QString::fromLatin1(nulAt8191.toBase64()) << false;
    QTest::newRow("nul at 8192 is text") << nulAt8192 << 0 << "utf-8" << QString::fromUtf8(nulAt8192) << false;
    QTest::newRow("exactly max_bytes") << QByteArray("abcd") << 4 << "utf-8" << QStringLiteral("abcd") << false;
    QTest::newRow("one byte over") << QByteArray("abcde") << 4 << "utf-8" << QStringLiteral("abcd") << true;
}

void TestFsTools::read()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, maxBytes);
    QFETCH(QString, encoding);
    QFETCH(QString, content);
    QFETCH(bool, truncated);
    writeFile(ws("r.dat"), bytes);
    QJsonObject args{{QStringLiteral("path"), QStringLiteral("r.dat")}};
    if (maxBytes > 0)
        args.insert(QStringLiteral("max_bytes"), maxBytes);
    const ToolResult r = call(QStringLiteral("fs.read"), args);
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    QCOMPARE(r.data.value(QStringLiteral("encoding")).toString(), encoding);
    QCOMPARE(r.data.value(QStringLiteral("content")).toString(), content);
    QCOMPARE(r.data.value(QStringLiteral("truncated")).toBool(), truncated);
    QCOMPARE(r.data.value(QStringLiteral("size")).toInteger(), bytes.size());
    QVERIFY(!r.data.contains(QStringLiteral("staged")));
}

void TestFsTools::readFailures_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("code");
    QTest::newRow("utf-16 mark") << "utf16.txt" << 400 << "encoding_error";
    QTest::newRow("blank path") << "   " << 400 << "invalid_path";
    QTest::newRow("directory") << "sub" << 400 << "not_file";
    QTest::newRow("missing") << "missing.txt" << 404 << "file_not_found";
    QTest::newRow("outside") << "../outside.txt" << 400 << "path_outside_workspace";
}

void TestFsTools::readFailures()
{
    QFETCH(QString, path);
    QFETCH(int, status);
    QFETCH(QString, code);
    writeFile(ws("utf16.txt"), QByteArray("\xFF\xFEh\0i\0", 6));
    writeFile(ws("../outside.txt"), "secret");
    QVERIFY(QDir().mkpath(ws("sub")));
    const ToolResult r = call(QStringLiteral("fs.read"), {{QStringLiteral("path"), path}});
    QCOMPARE(r.status, status);
    QCOMPARE(r.errorCode, code);
}

void TestFsTools::symlinkLeadingOut()
{
    const QString outside = QFileInfo(m_dir->path()).canonicalFilePath() + QStringLiteral("/outside");
    writeFile(outside + QStringLiteral("/secret.txt"), "secret");
    QVERIFY(QFile::link(outside + QStringLiteral("/secret.txt"), ws("file-link")));
    QVERIFY(QFile::link(outside, ws("dir-link")));

    for (const QString &path : {QStringLiteral("file-link"), QStringLiteral("dir-link/secret.txt")}) {
        const ToolResult read = call(QStringLiteral("fs.read"), {{QStringLiteral("path"), path}});
        QCOMPARE(read.errorCode, QStringLiteral("path_outside_workspace"));
        const ToolResult write = call(QStringLiteral("fs.write"), {{QStringLiteral("path"), path},
                                                                   {QStringLiteral("content"), QStringLiteral("pwned")}});
        QVERIFY(!write.ok);
        const ToolResult stat = call(QStringLiteral("fs.stat"), {{QStringLiteral("path"), path}});
        QVERIFY(!stat.data.contains(QStringLiteral("size")));
        QVERIFY(!stat.data.contains(QStringLiteral("modified_time")));
    }
    // The link itself is described as a link only; a path through it is refused.
    const ToolResult linkStat = call(QStringLiteral("fs.stat"), {{QStringLiteral("path"), QStringLiteral("file-link")}});
    QVERIFY2(linkStat.ok, qPrintable(linkStat.errorMessage));
    QCOMPARE(linkStat.data.value(QStringLiteral("type")).toString(), QStringLiteral("symlink"));
    QCOMPARE(linkStat.data.value(QStringLiteral("escaped_workspace")).toBool(), true);
    QCOMPARE(linkStat.data.value(QStringLiteral("path")).toString(), QStringLiteral("file-link"));
    const ToolResult through = call(QStringLiteral("fs.stat"), {{QStringLiteral("path"), QStringLiteral("dir-link/secret.txt")}});
    QCOMPARE(through.errorCode, QStringLiteral("path_outside_workspace"));
    const ToolResult list = call(QStringLiteral("fs.list"), {{QStringLiteral("path"), QStringLiteral("dir-link")}});
    QCOMPARE(list.errorCode, QStringLiteral("path_outside_workspace"));
    QCOMPARE(readAll(outside + QStringLiteral("/secret.txt")), QByteArray("secret"));
}

void TestFsTools::writeApplies()
{
    const ToolResult r = call(QStringLiteral("fs.write"), {{QStringLiteral("path"), QStringLiteral("new/a.txt")},
                                                           {QStringLiteral("content"), QStringLiteral("\uFEFFhé")}});
    QVERIFY(!r.ok); // the parent folder must exist
    QCOMPARE(r.errorCode, QStringLiteral("path_not_found"));

    const ToolResult ok = call(QStringLiteral("fs.write"), {{QStringLiteral("path"), QStringLiteral("a.txt")},
                                                            {QStringLiteral("content"), QStringLiteral("\uFEFFhé")}});
    QVERIFY2(ok.ok, qPrintable(ok.errorMessage));
    QCOMPARE(ok.data.value(QStringLiteral("bytes_written")).toInteger(), 3);
    QCOMPARE(ok.data.value(QStringLiteral("applied")).toBool(), true);
    QCOMPARE(readAll(ws("a.txt")), QByteArray("h\xC3\xA9"));
    const BusEvent event = lastOfType(QStringLiteral("workspace.file_written"));
    QCOMPARE(event.payload.value(QStringLiteral("created")).toBool(), true);
    QCOMPARE(event.payload.value(QStringLiteral("before")).toString(), QString());
    QCOMPARE(event.payload.keys().size(), 10);
    QVERIFY(event.payload.contains(QStringLiteral("conversation_id")));

    QByteArray big(300000, 'b');
    big[10] = '\0';
    writeFile(ws("big.bin"), big);
    QVERIFY(call(QStringLiteral("fs.write"), {{QStringLiteral("path"), QStringLiteral("big.bin")},
                                              {QStringLiteral("content"), QString()}}).ok);
    QCOMPARE(readAll(ws("big.bin")), QByteArray());
    const BusEvent second = lastOfType(QStringLiteral("workspace.file_written"));
    QCOMPARE(second.payload.value(QStringLiteral("before")).toString(), QStringLiteral("<binary>"));
    QCOMPARE(second.payload.value(QStringLiteral("before_truncated")).toBool(), true);
    QCOMPARE(second.payload.value(QStringLiteral("created")).toBool(), false);

    const ToolResult missing = call(QStringLiteral("fs.write"), {{QStringLiteral("path"), QStringLiteral("c.txt")}});
    QCOMPARE(missing.status, 400);
    QVERIFY(!QFile::exists(ws("c.txt")));
}

void TestFsTools::writeRefusesDirectories()
{
    QVERIFY(QDir().mkpath(ws("d")));
    const qint64 before = app()->eventBus()->latestSeq();
    const ToolResult r = call(QStringLiteral("fs.write"), {{QStringLiteral("path"), QStringLiteral("d")},
                                                           {QStringLiteral("content"), QStringLiteral("x")}});
    QCOMPARE(r.errorCode, QStringLiteral("is_directory"));
    for (const BusEvent &e : app()->eventBus()->eventsAfter(before, 100))
        QVERIFY(!e.type.startsWith(QLatin1String("workspace.file_")));
}

void TestFsTools::stagedWritesWaitForAcceptance()
{
    app()->settings()->setAgentAutoApplyWrites(false);
    writeFile(ws("s.txt"), "disk");
    const QJsonObject first{{QStringLiteral("path"), QStringLiteral("s.txt")}, {QStringLiteral("content"), QStringLiteral("one")},
                            {QStringLiteral("apply"), true}};
    const ToolResult r = call(QStringLiteral("fs.write"), first);
    QVERIFY(r.ok);
    // "apply" in the model's arguments does not bypass the user's review.
    QCOMPARE(r.data.value(QStringLiteral("staged")).toBool(), true);
    QCOMPARE(readAll(ws("s.txt")), QByteArray("disk"));
    QVERIFY(call(QStringLiteral("fs.write"), {{QStringLiteral("path"), QStringLiteral("s.txt")},
                                              {QStringLiteral("content"), QStringLiteral("\uFEFFtwo")}}).ok);
    QCOMPARE(lastOfType(QStringLiteral("workspace.file_staged")).payload.value(QStringLiteral("before")).toString(),
             QStringLiteral("disk"));

    const ToolResult read = call(QStringLiteral("fs.read"), {{QStringLiteral("path"), QStringLiteral("s.txt")}});
    QCOMPARE(read.data.value(QStringLiteral("content")).toString(), QStringLiteral("two"));
    QCOMPARE(read.data.value(QStringLiteral("staged")).toBool(), true);
    QCOMPARE(readAll(ws("s.txt")), QByteArray("disk"));
    QVERIFY(call(QStringLiteral("fs.write"), {{QStringLiteral("path"), QStringLiteral("only-staged.txt")},
                                              {QStringLiteral("content"), QStringLiteral("new")}}).ok);
    QVERIFY(!QFile::exists(ws("only-staged.txt")));
    const ToolResult stagedNew = call(QStringLiteral("fs.read"), {{QStringLiteral("path"), QStringLiteral("only-staged.txt")}});
    QCOMPARE(stagedNew.data.value(QStringLiteral("content")).toString(), QStringLiteral("new"));
    QCOMPARE(lastOfType(QStringLiteral("workspace.file_staged")).payload.value(QStringLiteral("created")).toBool(), true);

    FileChangeRecord record;
    record.path = QStringLiteral("s.txt");
    record.absolutePath = ws("s.txt");
    record.staged = true;
    QString error;
    QVERIFY2(AgentChangeReview::accept(record, &error), qPrintable(error));
    QCOMPARE(readAll(ws("s.txt")), QByteArray("two"));
    QVERIFY(!app()->pendingWrites()->has(ws("s.txt")));

    // A staged write, then an applied one: the file is written and the staged entry goes.
    QVERIFY(call(QStringLiteral("fs.write"), {{QStringLiteral("path"), QStringLiteral("s.txt")},
                                              {QStringLiteral("content"), QStringLiteral("three")}}).ok);
    app()->settings()->setAgentAutoApplyWrites(true);
    QVERIFY(call(QStringLiteral("fs.write"), {{QStringLiteral("path"), QStringLiteral("s.txt")},
                                              {QStringLiteral("content"), QStringLiteral("four")},
                                              {QStringLiteral("apply"), false}}).ok);
    QCOMPARE(readAll(ws("s.txt")), QByteArray("four"));
    QVERIFY(!app()->pendingWrites()->has(ws("s.txt")));
    QCOMPARE(lastOfType(QStringLiteral("workspace.file_written")).payload.value(QStringLiteral("before")).toString(),
             QStringLiteral("two"));
}

void TestFsTools::failedWriteLeavesOldFile()
{
    const QByteArray old(64 * 1024, 'o');
    writeFile(ws("keep.txt"), old);
    ToolResult r;
    callUnderFileSizeLimit(QStringLiteral("fs.write"),
                           {{QStringLiteral("path"), QStringLiteral("keep.txt")},
                            {QStringLiteral("content"), QString(8192, QLatin1Char('n'))}},
                           &r);
    QCOMPARE(r.status, 500);
    QCOMPARE(readAll(ws("keep.txt")), old);
    QCOMPARE(QDir(m_root).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("keep.txt")});
}

void TestFsTools::writeIsCheckpointed()
{
    const QString conversation = QUuid::createUuid().toString(QUuid::WithoutBraces);
    QByteArray original("\xEF\xBB\xBF" "caf\xC3\xA9\r\n\x01\x02", 11);
    writeFile(ws("c.txt"), original);
    const QJsonObject args{{QStringLiteral("path"), QStringLiteral("c.txt")},
                           {QStringLiteral("content"), QStringLiteral("rewritten")},
                           {QStringLiteral("_conversation_id"), conversation}};
    QVERIFY(call(QStringLiteral("fs.write"), args).ok);
    QVERIFY(call(QStringLiteral("fs.write"), {{QStringLiteral("path"), QStringLiteral("fresh.txt")},
                                              {QStringLiteral("content"), QStringLiteral("new")},
                                              {QStringLiteral("_conversation_id"), conversation}}).ok);
    QString error;
    const QStringList restored =
        AgentCheckpointStore::instance()->restoreLatest(conversation, app()->workspaceService(), &error);
    QCOMPARE(restored, (QStringList{QStringLiteral("fresh.txt (deleted)"), QStringLiteral("c.txt")}));
    QCOMPARE(readAll(ws("c.txt")), original);
    QVERIFY(!QFile::exists(ws("fresh.txt")));
}

namespace {
// Every file below the folder with its content; folders left out.
QMap<QString, QByteArray> filesBelow(const QString &root)
{
    QMap<QString, QByteArray> out;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        out.insert(QDir(root).relativeFilePath(path), readAll(path));
    }
    return out;
}
}

void TestFsTools::fileOperationsAreCheckpointed_data()
{
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QJsonObject>("args");
    const auto path = [](const char *p) { return QJsonObject{{QStringLiteral("path"), QLatin1String(p)}}; };
    const auto two = [](const char *from, const char *to) {
        return QJsonObject{{QStringLiteral("path"), QLatin1String(from)}, {QStringLiteral("to"), QLatin1String(to)}};
    };
    QJsonObject permanent = path("dir");
    permanent.insert(QStringLiteral("permanent"), true);
    QJsonObject permanentFile = path("top.txt");
    permanentFile.insert(QStringLiteral("permanent"), true);
    QTest::newRow("delete a file permanently") << "fs.delete" << permanentFile;
    QTest::newRow("delete a folder permanently") << "fs.delete" << permanent;
    QTest::newRow("delete a folder to the trash") << "fs.delete" << path("dir");
    QTest::newRow("move a file") << "fs.move" << two("top.txt", "dir/sub");
    QTest::newRow("move a folder") << "fs.move" << two("dir/sub", "moved");
    QTest::newRow("rename a folder") << "fs.rename" << two("dir", "renamed");
    QTest::newRow("copy a folder") << "fs.copy" << two("dir", "copied");
    QTest::newRow("create a file") << "fs.create" << path("dir/new.txt");
}

// Restoring the turn brings every file back as it was before the operation.
void TestFsTools::fileOperationsAreCheckpointed()
{
    QFETCH(QString, tool);
    QFETCH(QJsonObject, args);
    writeFile(ws("top.txt"), "T");
    writeFile(ws("dir/a.txt"), "A");
    writeFile(ws("dir/sub/b.txt"), "B");
    const QMap<QString, QByteArray> before = filesBelow(m_root);
    const QString conversation = QUuid::createUuid().toString(QUuid::WithoutBraces);
    args.insert(QStringLiteral("_conversation_id"), conversation);
    const ToolResult r = call(tool, args);
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    QVERIFY(filesBelow(m_root) != before);
    QString error;
    (void)AgentCheckpointStore::instance()->restoreLatest(conversation, app()->workspaceService(), &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(filesBelow(m_root), before);
}

void TestFsTools::permanentDeleteOfUncheckpointableFile()
{
    const QByteArray big(int(AgentCheckpointStore::kSnapshotLimit) + 1, 'b');
    writeFile(ws("dir/big.bin"), big);
    const QString conversation = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const ToolResult refused = call(QStringLiteral("fs.delete"), {{QStringLiteral("path"), QStringLiteral("dir")},
                                                                  {QStringLiteral("permanent"), true},
                                                                  {QStringLiteral("_conversation_id"), conversation}});
    QVERIFY(!refused.ok);
    QCOMPARE(refused.errorCode, QStringLiteral("too_large_to_checkpoint"));
    QVERIFY(refused.errorMessage.contains(QLatin1String("big.bin")));
    QVERIFY(refused.errorMessage.contains(QLatin1String("trash")));
    QCOMPARE(QFileInfo(ws("dir/big.bin")).size(), big.size());
    QVERIFY(call(QStringLiteral("fs.delete"), {{QStringLiteral("path"), QStringLiteral("dir")},
                                               {QStringLiteral("_conversation_id"), conversation}})
                .ok);
    QVERIFY(!QFileInfo::exists(ws("dir")));
}

void TestFsTools::stat()
{
    writeFile(ws("p.txt"), "12345");
    QVERIFY(QFile::setPermissions(ws("p.txt"), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser
                                                   | QFile::ReadGroup | QFile::ReadOther));
    ToolResult r = call(QStringLiteral("fs.stat"), {{QStringLiteral("path"), QStringLiteral("p.txt")}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    QCOMPARE(r.data.value(QStringLiteral("permissions")).toString(), QStringLiteral("rw-r--r--"));
    QCOMPARE(r.data.value(QStringLiteral("size")).toInteger(), 5);
    QCOMPARE(r.data.value(QStringLiteral("type")).toString(), QStringLiteral("file"));
    QVERIFY(r.data.value(QStringLiteral("modified_time")).toString().endsWith(QLatin1Char('Z')));

    r = call(QStringLiteral("fs.stat"), {{QStringLiteral("path"), QString()}});
    QCOMPARE(r.data.value(QStringLiteral("type")).toString(), QStringLiteral("dir"));
    QCOMPARE(r.data.value(QStringLiteral("size")).toInteger(), 0);
    QCOMPARE(r.data.value(QStringLiteral("name")).toString(), QStringLiteral("ws"));

    QVERIFY(QFile::link(ws("p.txt"), ws("sub/p-link")) || (QDir().mkpath(ws("sub")) && QFile::link(ws("p.txt"), ws("sub/p-link"))));
    r = call(QStringLiteral("fs.stat"), {{QStringLiteral("path"), QStringLiteral("sub/p-link")}});
    QCOMPARE(r.data.value(QStringLiteral("type")).toString(), QStringLiteral("symlink"));
    QCOMPARE(r.data.value(QStringLiteral("path")).toString(), QStringLiteral("sub/p-link"));
    QCOMPARE(r.data.value(QStringLiteral("size")).toInteger(), 5);
    QCOMPARE(r.data.value(QStringLiteral("is_file")).toBool(), true);

    QVERIFY(QFile::link(ws("nowhere"), ws("dangling")));
    r = call(QStringLiteral("fs.stat"), {{QStringLiteral("path"), QStringLiteral("dangling")}});
    QCOMPARE(r.status, 404);
    QCOMPARE(r.errorCode, QStringLiteral("not_found"));
    r = call(QStringLiteral("fs.stat"), {});
    QCOMPARE(r.status, 400);
}

void TestFsTools::statObjectOfLinkLeadingOut()
{
    const QString outside = QFileInfo(m_dir->path()).canonicalFilePath() + QStringLiteral("/out.txt");
    writeFile(outside, "0123456789");
    QVERIFY(QFile::link(outside, ws("out-link")));
    const QJsonObject object = statObject(QFileInfo(ws("out-link")), QStringLiteral("out-link"), m_root);
    QCOMPARE(object.value(QStringLiteral("type")).toString(), QStringLiteral("symlink"));
    QCOMPARE(object.value(QStringLiteral("escaped_workspace")).toBool(), true);
    for (const char *key : {"size", "modified_time", "created_time", "permissions"})
        QVERIFY2(!object.contains(QLatin1String(key)), key);
    QCOMPARE(object.value(QStringLiteral("is_file")).toBool(), false);

    writeFile(ws("in.txt"), "abc");
    QVERIFY(QFile::link(ws("in.txt"), ws("in-link")));
    const QJsonObject inside = statObject(QFileInfo(ws("in-link")), QStringLiteral("in-link"), m_root);
    QCOMPARE(inside.value(QStringLiteral("escaped_workspace")).toBool(), false);
    QCOMPARE(inside.value(QStringLiteral("size")).toInteger(), 3);
    QCOMPARE(inside.value(QStringLiteral("is_file")).toBool(), true);
}

void TestFsTools::fileOperations()
{
    ToolResult r = call(QStringLiteral("fs.create"), {{QStringLiteral("path"), QStringLiteral("deep/er/e.txt")}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    QCOMPARE(r.data.value(QStringLiteral("created")).toBool(), true);
    QVERIFY(QFileInfo(ws("deep/er/e.txt")).isFile());
    QCOMPARE(lastOfType(QStringLiteral("workspace.file_created")).payload.value(QStringLiteral("source")).toString(),
             QStringLiteral("tool"));

    r = call(QStringLiteral("fs.mkdir"), {{QStringLiteral("path"), QStringLiteral("deep")}});
    QCOMPARE(r.errorMessage, QStringLiteral("Directory already exists"));
    QVERIFY(call(QStringLiteral("fs.mkdir"), {{QStringLiteral("path"), QStringLiteral("m/n/o")}}).ok);
    QVERIFY(QFileInfo(ws("m/n/o")).isDir());

    writeFile(ws("a.txt"), "a");
    writeFile(ws("b.txt"), "b");
    r = call(QStringLiteral("fs.copy"), {{QStringLiteral("path"), QStringLiteral("a.txt")}, {QStringLiteral("to"), QStringLiteral("b.txt")}});
    QCOMPARE(r.errorCode, QStringLiteral("already_exists"));
    QCOMPARE(r.status, 400);
    for (const QString &expected : {QStringLiteral("b copy.txt"), QStringLiteral("b copy 2.txt")}) {
        r = call(QStringLiteral("fs.copy"), {{QStringLiteral("path"), QStringLiteral("a.txt")},
                                             {QStringLiteral("to"), QStringLiteral("b.txt")},
                                             {QStringLiteral("unique"), true}});
        QCOMPARE(r.data.value(QStringLiteral("dest")).toString(), expected);
    }
    r = call(QStringLiteral("fs.move"), {{QStringLiteral("path"), QStringLiteral("a.txt")}, {QStringLiteral("dest"), QStringLiteral("m")}});
    QCOMPARE(r.data.value(QStringLiteral("dest")).toString(), QStringLiteral("m/a.txt"));
    r = call(QStringLiteral("fs.move"), {{QStringLiteral("path"), QStringLiteral("m")}, {QStringLiteral("to"), QStringLiteral("m/n")}});
    QCOMPARE(r.errorCode, QStringLiteral("invalid_destination"));
    r = call(QStringLiteral("fs.rename"), {{QStringLiteral("path"), QStringLiteral("b.txt")},
                                           {QStringLiteral("to"), QStringLiteral("c.txt")},
                                           {QStringLiteral("dest"), QStringLiteral("ignored.txt")}});
    QCOMPARE(r.data.value(QStringLiteral("dest")).toString(), QStringLiteral("c.txt"));

    r = call(QStringLiteral("fs.delete"), {{QStringLiteral("path"), QStringLiteral(".")}});
    QCOMPARE(r.errorCode, QStringLiteral("root_protected"));
    r = call(QStringLiteral("fs.delete"), {{QStringLiteral("path"), QStringLiteral("zzz")}});
    QCOMPARE(r.status, 404);
    r = call(QStringLiteral("fs.delete"), {{QStringLiteral("path"), QStringLiteral("c.txt")}, {QStringLiteral("permanent"), true}});
    QCOMPARE(r.data.value(QStringLiteral("to_trash")).toBool(), false);
    QVERIFY(!QFile::exists(ws("c.txt")));
}

void TestFsTools::caseOnlyRenameRenames()
{
    writeFile(ws("Readme.md"), "r");
    const ToolResult r = call(QStringLiteral("fs.rename"), {{QStringLiteral("path"), QStringLiteral("Readme.md")},
                                                            {QStringLiteral("to"), QStringLiteral("README.md")}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    QCOMPARE(QDir(m_root).entryList(QDir::Files), QStringList{QStringLiteral("README.md")});
}

void TestFsTools::operationArguments_data()
{
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QJsonObject>("args");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("message");
    QTest::newRow("create with blank path") << "fs.create" << QJsonObject{{QStringLiteral("path"), QStringLiteral("  ")}}
                                            << "invalid_path" << "path is required";
    QTest::newRow("delete with blank path") << "fs.delete" << QJsonObject{{QStringLiteral("path"), QStringLiteral(" ")}}
                                            << "invalid_path" << "path is required";
    QTest::newRow("rename without to or dest") << "fs.rename" << QJsonObject{{QStringLiteral("path"), QStringLiteral("x")}}
                                               << "invalid_input" << "path and to are required";
    QTest::newRow("copy with blank to") << "fs.copy"
                                        << QJsonObject{{QStringLiteral("path"), QStringLiteral("x")}, {QStringLiteral("to"), QStringLiteral(" ")}}
                                        << "invalid_input" << "path and to are required";
}

void TestFsTools::operationArguments()
{
    QFETCH(QString, tool);
    QFETCH(QJsonObject, args);
    QFETCH(QString, code);
    QFETCH(QString, message);
    const ToolResult r = call(tool, args);
    QCOMPARE(r.status, 400);
    QCOMPARE(r.errorCode, code);
    QCOMPARE(r.errorMessage, message);
}

void TestFsTools::lockKeys()
{
    const QString cwd = QDir::currentPath();
    QCOMPARE(FileOperationLock::keyFor(QStringLiteral("  /a/b/../c ")), QStringLiteral("/a/c"));
    QCOMPARE(FileOperationLock::keyFor(QStringLiteral("rel/x")), cwd + QStringLiteral("/rel/x"));
    QCOMPARE(FileOperationLock::keyFor(QStringLiteral("   ")), QStringLiteral("<empty>"));
    QVERIFY(FileOperationLock::mutexFor(QStringLiteral("/A")) != FileOperationLock::mutexFor(QStringLiteral("/a")));
    QCOMPARE(FileOperationLock::mutexFor(QString()), FileOperationLock::mutexFor(QStringLiteral(" ")));
    FileOperationLock::Guard outer(QStringLiteral("/nested"));
    FileOperationLock::Guard inner(QStringLiteral("/nested/."));
}

void TestFsTools::lockSerialisesOnePath()
{
    // One job blocks on the lock while the other must still run, also where
    // the pool would have one thread for one core.
    QThreadPool::globalInstance()->setMaxThreadCount(qMax(2, QThreadPool::globalInstance()->maxThreadCount()));
    std::atomic<bool> entered{false};
    auto guard = std::make_unique<FileOperationLock::Guard>(QStringLiteral("/locked/file"));
    QFuture<void> other = QtConcurrent::run([&entered] {
        FileOperationLock::Guard second(QStringLiteral("/locked/file"));
        entered = true;
    });
    QFuture<void> unrelated = QtConcurrent::run([] { FileOperationLock::Guard g(QStringLiteral("/other/file")); });
    QTRY_VERIFY(unrelated.isFinished());
    QVERIFY(!entered.load());
    guard.reset();
    QTRY_VERIFY(other.isFinished());
    QVERIFY(entered.load());
}

VORLEX_TEST_MAIN_WITH(VorlexApp, TestFsTools)
#include "tst_fstools.moc"
