#include "core/services/servicecore.h"
#include "app/vorlexapp.h"
#include "core/workspace/agentchangereview.h"
#include "tests/support/testenv.h"
#include "tests/support/testfiles.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

class TestServices : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void acceptWritesStoreTextAndAnnounces_data();
    void acceptWritesStoreTextAndAnnounces();
    void acceptOfChangeOnDiskTouchesNothing();
    void acceptRefusesCutTextWithoutEntry();
    void acceptFailureKeepsEntry();
    void rejectStagedOnlyDropsEntry();
    void rejectRestoresBytes_data();
    void rejectRestoresBytes();
    void rejectRefusals_data();
    void rejectRefusals();

    void runtimeMode_data();
    void runtimeMode();
    void statusWithApiStopped();
    void statusWhileListening();
    void baseUrl_data();
    void baseUrl();

private:
    [[nodiscard]] QString path(const QString &rel) const { return m_root + QLatin1Char('/') + rel; }
    void put(const QString &rel, const QByteArray &bytes);
    [[nodiscard]] QByteArray bytes(const QString &rel) const;
    [[nodiscard]] FileChangeRecord record(const QString &rel, const QString &before, const QString &after,
                                          bool created, bool staged) const;

    QTemporaryDir *m_dir = nullptr;
    QString m_root;
};

namespace {
VorlexApp *app()
{
    return VorlexApp::instance();
}

QList<BusEvent> writtenEventsAfter(qint64 seq)
{
    QList<BusEvent> found;
    for (const BusEvent &e : app()->eventBus()->eventsAfter(seq, EventBus::kHistoryLimit)) {
        if (e.type == QLatin1String("workspace.file_written"))
            found.append(e);
    }
    return found;
}
}

void TestServices::init()
{
    m_dir = new QTemporaryDir(TestEnv::root() + QStringLiteral("/wsXXXXXX"));
    QVERIFY(m_dir->isValid());
    m_root = QDir(m_dir->path()).canonicalPath();
    QVERIFY(app()->workspaceService()->open(m_root).ok);
}

void TestServices::cleanup()
{
    app()->pendingWrites()->clearAll();
    app()->workspaceService()->close();
    app()->localApiServer()->stop();
    delete m_dir;
}

void TestServices::put(const QString &rel, const QByteArray &content)
{
    writeFile(path(rel), content);
}

QByteArray TestServices::bytes(const QString &rel) const
{
    QFile file(path(rel));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

FileChangeRecord TestServices::record(const QString &rel, const QString &before, const QString &after, bool created,
                                      bool staged) const
{
    FileChangeRecord r;
    r.path = rel;
    r.absolutePath = path(rel);
    r.before = before;
    r.after = after;
    r.created = created;
    r.staged = staged;
    return r;
}

void TestServices::acceptWritesStoreTextAndAnnounces_data()
{
    QTest::addColumn<bool>("stored");
    QTest::addColumn<bool>("existed");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("store holds newer text") << true << true << QByteArray("new \xc3\xa9 whole\n");
    QTest::newRow("no store entry uses the record") << false << true << QByteArray("record text");
    QTest::newRow("new file from the store") << true << false << QByteArray("new \xc3\xa9 whole\n");
}

void TestServices::acceptWritesStoreTextAndAnnounces()
{
    QFETCH(bool, stored);
    QFETCH(bool, existed);
    QFETCH(QByteArray, expected);
    if (existed)
        put(QStringLiteral("f.txt"), "old\r\n");
    if (stored) {
        PendingWrite w;
        w.absolutePath = path(QStringLiteral("f.txt"));
        w.relativePath = QStringLiteral("f.txt");
        w.before = existed ? QStringLiteral("old\r\n") : QString();
        w.content = QString::fromUtf8("new \xc3\xa9 whole\n");
        w.isNewFile = !existed;
        app()->pendingWrites()->stage(w);
    }
    QSignalSpy staged(app()->pendingWrites(), &PendingWritesStore::stagedChanged);
    const qint64 seq = app()->eventBus()->latestSeq();
    QString error = QStringLiteral("untouched");
    QVERIFY(AgentChangeReview::accept(
        record(QStringLiteral("f.txt"), QStringLiteral("old"), QStringLiteral("record text"), !existed, true), &error));
    QCOMPARE(error, QStringLiteral("untouched"));
    QCOMPARE(bytes(QStringLiteral("f.txt")), expected);
    QVERIFY(!app()->pendingWrites()->has(path(QStringLiteral("f.txt"))));
    QCOMPARE(staged.size(), stored ? 1 : 0);

    const QList<BusEvent> events = writtenEventsAfter(seq);
    QCOMPARE(events.size(), 1);
    QVERIFY(events.first().taskId.isEmpty());
    QCOMPARE(events.first().payload,
             (QJsonObject{{"path", "f.txt"}, {"absolute_path", path("f.txt")}, {"created", !existed},
                          {"staged", false}, {"from_accept", true}, {"conversation_id", ""}}));
}

void TestServices::acceptOfChangeOnDiskTouchesNothing()
{
    put(QStringLiteral("f.txt"), "on disk");
    PendingWrite w;
    w.absolutePath = path(QStringLiteral("f.txt"));
    w.content = QStringLiteral("staged");
    app()->pendingWrites()->stage(w);
    const qint64 seq = app()->eventBus()->latestSeq();
    QVERIFY(AgentChangeReview::accept(
        record(QStringLiteral("f.txt"), QStringLiteral("a"), QStringLiteral("b"), false, false)));
    QCOMPARE(bytes(QStringLiteral("f.txt")), QByteArray("on disk"));
    QVERIFY(app()->pendingWrites()->has(path(QStringLiteral("f.txt"))));
    QVERIFY(writtenEventsAfter(seq).isEmpty());
}

void TestServices::acceptRefusesCutTextWithoutEntry()
{
    put(QStringLiteral("f.txt"), "long original text");
    FileChangeRecord r = record(QStringLiteral("f.txt"), QString(), QStringLiteral("first part"), false, true);
    r.afterTruncated = true;
    QString error;
    QVERIFY(!AgentChangeReview::accept(r, &error));
    QVERIFY(!error.isEmpty());
    QCOMPARE(bytes(QStringLiteral("f.txt")), QByteArray("long original text"));
}

void TestServices::acceptFailureKeepsEntry()
{
    // A folder where the file should go makes the write fail.
    QVERIFY(QDir().mkpath(path(QStringLiteral("f.txt/inner"))));
    PendingWrite w;
    w.absolutePath = path(QStringLiteral("f.txt"));
    w.content = QStringLiteral("staged");
    app()->pendingWrites()->stage(w);
    const qint64 seq = app()->eventBus()->latestSeq();
    QString error;
    QVERIFY(!AgentChangeReview::accept(
        record(QStringLiteral("f.txt"), QString(), QStringLiteral("staged"), true, true), &error));
    QVERIFY(!error.isEmpty());
    QVERIFY(app()->pendingWrites()->has(path(QStringLiteral("f.txt"))));
    QVERIFY(QFileInfo(path(QStringLiteral("f.txt/inner"))).isDir());
    QVERIFY(writtenEventsAfter(seq).isEmpty());
}

void TestServices::rejectStagedOnlyDropsEntry()
{
    put(QStringLiteral("f.txt"), "disk");
    PendingWrite w;
    w.absolutePath = path(QStringLiteral("f.txt"));
    w.content = QStringLiteral("staged");
    app()->pendingWrites()->stage(w);
    app()->workspaceService()->close();
    const qint64 seq = app()->eventBus()->latestSeq();
    QVERIFY(AgentChangeReview::reject(
        record(QStringLiteral("f.txt"), QStringLiteral("x"), QStringLiteral("staged"), false, true)));
    QVERIFY(!app()->pendingWrites()->has(path(QStringLiteral("f.txt"))));
    QCOMPARE(bytes(QStringLiteral("f.txt")), QByteArray("disk"));
    QVERIFY(writtenEventsAfter(seq).isEmpty());
}

void TestServices::rejectRestoresBytes_data()
{
    QTest::addColumn<QString>("before");
    QTest::addColumn<bool>("created");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("edited file gets its text back") << QString::fromUtf8("line \xe2\x82\xac\nnext") << false
                                                    << QByteArray("line \xe2\x82\xac\nnext");
    QTest::newRow("created file is deleted") << QString() << true << QByteArray("<missing>");
    QTest::newRow("created with a known before text") << QStringLiteral("prior") << true << QByteArray("prior");
    QTest::newRow("emptied file is written empty") << QString() << false << QByteArray();
    QTest::newRow("placeholder in other case is text") << QStringLiteral("<BINARY>") << false << QByteArray("<BINARY>");
}

void TestServices::rejectRestoresBytes()
{
    QFETCH(QString, before);
    QFETCH(bool, created);
    QFETCH(QByteArray, expected);
    put(QStringLiteral("f.txt"), "agent wrote this");
    const qint64 seq = app()->eventBus()->latestSeq();
    QString error;
    QVERIFY2(AgentChangeReview::reject(
                 record(QStringLiteral("f.txt"), before, QStringLiteral("agent wrote this"), created, false), &error),
             qPrintable(error));
    QCOMPARE(bytes(QStringLiteral("f.txt")), expected);
    QVERIFY(writtenEventsAfter(seq).isEmpty());
}

void TestServices::rejectRefusals_data()
{
    QTest::addColumn<QString>("before");
    QTest::addColumn<bool>("beforeTruncated");
    QTest::addColumn<QString>("message");
    QTest::newRow("binary snapshot") << "<binary>" << false << "Cannot revert a binary snapshot.";
    QTest::newRow("cut earlier text") << "first part" << true
                                      << "The earlier text is incomplete and cannot be restored.";
}

void TestServices::rejectRefusals()
{
    QFETCH(QString, before);
    QFETCH(bool, beforeTruncated);
    QFETCH(QString, message);
    put(QStringLiteral("f.txt"), "current");
    FileChangeRecord r = record(QStringLiteral("f.txt"), before, QStringLiteral("current"), false, false);
    r.beforeTruncated = beforeTruncated;
    QString error;
    QVERIFY(!AgentChangeReview::reject(r, &error));
    QCOMPARE(error, message);
    QVERIFY(!AgentChangeReview::reject(r, nullptr));
    QCOMPARE(bytes(QStringLiteral("f.txt")), QByteArray("current"));
}

void TestServices::runtimeMode_data()
{
    QTest::addColumn<QString>("given");
    QTest::addColumn<QString>("stored");
    QTest::newRow("upper case with blanks") << "  HOST " << "host";
    QTest::newRow("headless") << "headless" << "headless";
    QTest::newRow("other word") << "windowed" << "ui";
    QTest::newRow("empty") << "" << "ui";
}

void TestServices::runtimeMode()
{
    QFETCH(QString, given);
    QFETCH(QString, stored);
    ServiceCore *core = app()->serviceCore();
    core->setRuntimeMode(given);
    QCOMPARE(core->runtimeMode(), stored);
    QCOMPARE(core->status().toJson().value(QStringLiteral("mode")).toString(), stored);
    core->setRuntimeMode(QStringLiteral("ui"));
}

void TestServices::statusWithApiStopped()
{
    app()->settings()->setLocalApiEnabled(false);
    app()->settings()->setLocalApiHost(QStringLiteral("127.0.0.1"));
    app()->settings()->setLocalApiPort(47123);
    app()->setConnectionToken(QStringLiteral("secret-connection-token-0123456789"));

    const QJsonObject json = app()->serviceCore()->status().toJson();
    QCOMPARE(json.keys(), (QStringList{"ai", "auth", "cloud_api", "events", "local_api", "mode", "name", "tasks",
                                       "tools", "version", "workspace"}));
    QCOMPARE(json.value("name").toString(), QStringLiteral("Vorlex"));
    QCOMPARE(json.value("version").toString(), QCoreApplication::applicationVersion());
    QCOMPARE(json.value("local_api").toObject(),
             (QJsonObject{{"enabled", false}, {"listening", false}, {"token_required", true},
                          {"host", "127.0.0.1"}, {"port", 47123}, {"base_url", "http://127.0.0.1:47123"}}));
    QCOMPARE(json.value("auth").toObject(), (QJsonObject{{"signed_in", false}}));
    QCOMPARE(json.value("cloud_api").toObject().value("base_url").toString(), app()->settings()->apiBaseUrl());
    QCOMPARE(json.value("workspace").toObject(), app()->workspaceService()->toJson());
    QCOMPARE(json.value("tasks").toObject(), app()->taskManager()->stats().toJson());
    QCOMPARE(json.value("tools").toArray(), app()->toolRegistry()->catalogJson());
    QCOMPARE(json.value("ai").toObject(),
             app()->settings()->aiConfigJson(AppSettings::storedProviderKeys(),
                                             app()->sessionManager()->hasAccessToken()));
    QCOMPARE(json.value("events").toObject(),
             (QJsonObject{{"latest_seq", app()->eventBus()->latestSeq()}, {"polling", "GET /v1/events"},
                          {"websocket", false}, {"websocket_path", "/v1/events"}, {"websocket_clients", 0}}));

    const QByteArray text = QJsonDocument(json).toJson(QJsonDocument::Compact);
    QVERIFY(!text.contains("secret-connection-token"));
    QVERIFY(!text.contains("api_key"));
    app()->setConnectionToken(QString());
}

void TestServices::statusWhileListening()
{
    app()->settings()->setLocalApiEnabled(false);
    app()->settings()->setLocalApiPort(47124);
    app()->setConnectionToken(QStringLiteral("listening-token"));
    QVERIFY(app()->localApiServer()->start(QStringLiteral("localhost"), 0));
    QTcpSocket poller;
    poller.connectToHost(QStringLiteral("127.0.0.1"), app()->localApiServer()->port());
    QVERIFY(poller.waitForConnected(10000));

    const LocalRuntimeStatus status = app()->serviceCore()->status();
    const int port = app()->localApiServer()->port();
    QVERIFY(port > 0 && port != 47124);
    QVERIFY(status.localApi.enabled);
    QVERIFY(status.localApi.listening);
    QVERIFY(status.localApi.tokenRequired);
    QCOMPARE(status.localApi.port, port);
    QCOMPARE(status.localApi.baseUrl(), QStringLiteral("http://%1:%2").arg(status.localApi.host).arg(port));
    QVERIFY(status.websocketAvailable);
    QCOMPARE(status.websocketClients, 0);
    QVERIFY(!QJsonDocument(status.toJson()).toJson().contains("listening-token"));
    app()->setConnectionToken(QString());
}

void TestServices::baseUrl_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("url");
    QTest::newRow("IPv4 loopback") << "127.0.0.1" << 9 << "http://127.0.0.1:9";
    QTest::newRow("name") << "localhost" << 9 << "http://localhost:9";
    QTest::newRow("IPv6 loopback in brackets") << "::1" << 9 << "http://[::1]:9";
    QTest::newRow("IPv6 address in brackets") << "fe80::1" << 17300 << "http://[fe80::1]:17300";
    QTest::newRow("IPv4-mapped IPv6 in brackets") << "::ffff:127.0.0.1" << 9 << "http://[::ffff:127.0.0.1]:9";
    QTest::newRow("brackets given stay single") << "[::1]" << 9 << "http://[::1]:9";
    QTest::newRow("port zero") << "127.0.0.1" << 0 << "";
    QTest::newRow("empty host") << "" << 8080 << "";
}

void TestServices::baseUrl()
{
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(QString, url);
    LocalApiRuntimeInfo info;
    info.host = host;
    info.port = port;
    QCOMPARE(info.baseUrl(), url);
    QCOMPARE(info.toJson().value(QStringLiteral("base_url")).toString(), url);
    QCOMPARE(info.toJson().size(), 6);
}

VORLEX_TEST_MAIN_WITH(VorlexApp, TestServices)
#include "tst_services.moc"
