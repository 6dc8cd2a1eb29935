/*
 * Checks how McpManager reads, merges, saves and fingerprints MCP server configurations. The tests
 * write JSON files under the test home and a temporary workspace, call the manager and compare the
 * records or the bytes on disk. They share those home folders, so init() clears them before each
 * test and each data row. Saving is checked on success and on two kinds of failure, where the old
 * content must stay.
 */
#include "core/mcp/mcpmanager.h"
#include "core/workspace/workspaceservice.h"
#include "tests/mcp/mcptestsupport.h"
#include "tests/support/testenv.h"

#include <QTemporaryDir>
#include <QtTest/QtTest>

using McpTest::writeFile;

class TestMcpConfig final : public QObject {
    Q_OBJECT
private slots:
    void init();
    void parsesEntries_data();
    void parsesEntries();
    void mergeGivesWorkspaceRecordsWhole();
    void savesOwnerOnlyThroughSaveFile();
    void saveFailureKeepsOldFile_data();
    void saveFailureKeepsOldFile();
    void fingerprint();

private:
    QString userFile() const { return McpManager::userConfigPath(); }
};

// Qt calls this before each test function and each data row, so no test sees a file that an
// earlier one saved.
void TestMcpConfig::init()
{
    QDir(TestEnv::home() + QStringLiteral("/.vorlex")).removeRecursively();
    QDir(TestEnv::home() + QStringLiteral("/.rivode")).removeRecursively();
}

void TestMcpConfig::parsesEntries_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QStringList>("transports");
    // An empty list here means that the arguments are not checked, not that they must be empty.
    QTest::addColumn<QStringList>("firstArgs");

    // Without a "transport", the kind follows from the fields: a url gives "sse", a command gives
    // "stdio". The next two rows show that an explicit value wins, even against the field present.
    QTest::newRow("url only is sse") << QByteArray(R"({"mcpServers":{"a":{"url":"http://x"}}})") << QStringList{"a"}
                                     << QStringList{"sse"} << QStringList{};
    QTest::newRow("command with sse keeps sse")
        << QByteArray(R"({"mcpServers":{"a":{"command":"x","transport":"sse"}}})") << QStringList{"a"}
        << QStringList{"sse"} << QStringList{};
    QTest::newRow("url with stdio keeps stdio")
        << QByteArray(R"({"mcpServers":{"a":{"url":"http://x","transport":"stdio"}}})") << QStringList{"a"}
        << QStringList{"stdio"} << QStringList{};
    // Two entries are dropped for different reasons: "a" has nothing to start or connect to, and
    // "b" is a number instead of an object.
    QTest::newRow("empty command and no url dropped")
        << QByteArray(R"({"mcpServers":{"a":{"command":""},"b":5}})") << QStringList{} << QStringList{}
        << QStringList{};
    QTest::newRow("servers as array") << QByteArray(R"({"mcpServers":[{"command":"x"}]})") << QStringList{}
                                      << QStringList{} << QStringList{};
    QTest::newRow("not json") << QByteArray("{nope") << QStringList{} << QStringList{} << QStringList{};
    // The number and the boolean become empty strings instead of vanishing, so the arguments after
    // them would keep their positions.
    QTest::newRow("args of mixed types") << QByteArray(R"({"mcpServers":{"a":{"command":"x","args":["s",1,true]}}})")
                                         << QStringList{"a"} << QStringList{"stdio"} << QStringList{"s", "", ""};
    // Parsing keeps the spaces around a name, while saving trims them, as the save test shows.
    QTest::newRow("name with spaces kept") << QByteArray(R"({"mcpServers":{" b ":{"command":"x"},"a":{"command":"y"}}})")
                                           << QStringList{" b ", "a"} << QStringList{"stdio", "stdio"}
                                           << QStringList{};
}

void TestMcpConfig::parsesEntries()
{
    QFETCH(QByteArray, json);
    QFETCH(QStringList, names);
    QFETCH(QStringList, transports);
    QFETCH(QStringList, firstArgs);
    const QList<McpServerConfig> configs = McpManager::parseMcpJson(json);
    QStringList gotNames, gotTransports;
    for (const McpServerConfig &c : configs) {
        gotNames << c.name;
        gotTransports << c.transport;
    }
    // Whole lists are compared, so a wrong count or order fails as well.
    QCOMPARE(gotNames, names);
    QCOMPARE(gotTransports, transports);
    // Also keeps first() away from the rows that yield no configuration.
    if (!firstArgs.isEmpty())
        QCOMPARE(configs.first().args, firstArgs);
}

void TestMcpConfig::mergeGivesWorkspaceRecordsWhole()
{
    QTemporaryDir root;
    WorkspaceService ws(nullptr);
    QVERIFY(ws.open(root.path()).ok);
    // Three sources: the user file has "s" and "u", the second home folder has "r", and the
    // workspace file has another "s".
    writeFile(userFile(), R"({"mcpServers":{"s":{"command":"user","args":["a"]},"u":{"command":"only-user"}}})");
    writeFile(TestEnv::home() + "/.rivode/mcp.json", R"({"mcpServers":{"r":{"url":"http://r"}}})");
    const QString wsFile = root.path() + "/.vorlex/mcp.json";
    writeFile(wsFile, R"({"mcpServers":{"s":{"url":"http://ws"}}})");

    McpManager manager(&ws);
    QList<McpManager::PendingApproval> pending;
    QList<McpServerConfig> configs = manager.loadConfigs(&pending);
    // Not approved yet: the workspace file adds and replaces nothing.
    QCOMPARE(configs.size(), 3);
    QCOMPARE(pending.size(), 1);
    QCOMPARE(pending.first().urls, QStringList{"http://ws"});
    // The approval names the file and the hash reported for it, so it is given for that content.
    QVERIFY(manager.approveWorkspaceConfig(wsFile, pending.first().sha256));

    configs = manager.loadConfigs();
    // Still three, because the workspace's "s" takes the place of the user's "s" instead of
    // joining it.
    QCOMPARE(configs.size(), 3);
    for (const McpServerConfig &c : configs) {
        if (c.name == "s") {
            QCOMPARE(c.url, QStringLiteral("http://ws"));
            // The record is replaced as a whole: a field-by-field merge would leave the user's
            // command "user" and argument "a" beside the new url.
            QVERIFY(c.command.isEmpty());
            QVERIFY(c.args.isEmpty());
        }
    }
    // Counts "s" and "u" alone; "r" and the workspace file do not belong to the user's own list.
    QCOMPARE(manager.loadUserConfigs().size(), 2);
}

void TestMcpConfig::savesOwnerOnlyThroughSaveFile()
{
    // Saving the user's file needs no workspace.
    McpManager manager(nullptr);
    McpServerConfig a;
    a.name = QStringLiteral("  spaced ");
    a.command = QStringLiteral("run");
    a.args = {QStringLiteral("--x")};
    a.env = QJsonObject{{QStringLiteral("TOKEN"), QStringLiteral("secret")}};
    McpServerConfig blank;
    // A name of nothing but spaces is empty once trimmed, so this entry is left out: three go in,
    // two are saved.
    blank.name = QStringLiteral("   ");
    blank.command = QStringLiteral("x");
    McpServerConfig web;
    web.name = QStringLiteral("web");
    web.url = QStringLiteral("http://w");
    QString error;
    QVERIFY(manager.saveUserConfigs({a, blank, web}, &error));
    QVERIFY(error.isEmpty());

    // Bits 0x0fff are user, group and other: 0600 and 0700.
    QCOMPARE(int(QFile::permissions(userFile()) & 0x0fff), 0x0600);
    // These are hexadecimal Qt flags with one digit per class, not octal modes: 0x0700 is read,
    // write and execute for the user, with zero digits for group and other. The mask drops the
    // separate owner digit.
    QCOMPARE(int(QFile::permissions(QFileInfo(userFile()).absolutePath()) & 0x0fff), 0x0700);
    QFile file(userFile());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    QVERIFY(bytes.endsWith("}\n"));
    // Eight spaces are two levels of indentation, so the file is written in readable form, with
    // the name already trimmed.
    QVERIFY(bytes.contains("\n        \"spaced\": {"));
    const QJsonObject servers = QJsonDocument::fromJson(bytes).object().value("mcpServers").toObject();
    QCOMPARE(servers.keys(), (QStringList{"spaced", "web"}));
    QCOMPARE(servers.value("spaced").toObject().value("transport").toString(), QStringLiteral("stdio"));
    QCOMPARE(servers.value("web").toObject().value("transport").toString(), QStringLiteral("sse"));
    // An empty environment is left out of the file instead of being written as an empty object.
    QVERIFY(!servers.value("web").toObject().contains("env"));

    // Saving an empty list removes the old entries but keeps the file, with an empty "mcpServers"
    // object in it.
    QVERIFY(manager.saveUserConfigs({}, &error));
    QFile saved(userFile());
    QVERIFY(saved.open(QIODevice::ReadOnly));
    const QJsonObject empty{{"mcpServers", QJsonObject()}};
    QCOMPARE(QJsonDocument::fromJson(saved.readAll()).object(), empty);
}

void TestMcpConfig::saveFailureKeepsOldFile_data()
{
    QTest::addColumn<bool>("folderIsFile");
    QTest::newRow("folder is a file") << true;
    QTest::newRow("target is a folder") << false;
}

// Blocks the save in one of two ways, then checks both the message and that the obstacle is
// unchanged.
void TestMcpConfig::saveFailureKeepsOldFile()
{
    QFETCH(bool, folderIsFile);
    // In the first case a plain file stands where the folder should be, so the target cannot be
    // created. In the second the target itself is a folder with something in it, which a file
    // cannot replace.
    const QString folder = QFileInfo(userFile()).absolutePath();
    if (folderIsFile)
        writeFile(folder, "not a folder");
    else
        QVERIFY(QDir().mkpath(userFile() + "/inner"));
    McpManager manager(nullptr);
    McpServerConfig a;
    a.name = QStringLiteral("a");
    a.command = QStringLiteral("x");
    QString error;
    QVERIFY(!manager.saveUserConfigs({a}, &error));
    QCOMPARE(error, QStringLiteral("Cannot write %1").arg(userFile()));
    if (folderIsFile) {
        QFile f(folder);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), QByteArray("not a folder"));
        // init() removes folders, not a plain file in their place; left here, it would block the
        // next row, which has to create that folder.
        QFile::remove(folder);
    } else {
        QVERIFY(QFileInfo(userFile() + "/inner").isDir());
    }
}

void TestMcpConfig::fingerprint()
{
    McpServerConfig a;
    a.name = QStringLiteral("a");
    a.command = QStringLiteral("x");
    McpServerConfig b;
    b.name = QStringLiteral("b");
    b.url = QStringLiteral("http://b");
    // The order of the list must not matter, so the same servers give the same fingerprint.
    QCOMPARE(McpManager::fingerprintConfigs({a, b}), McpManager::fingerprintConfigs({b, a}));
    // Pins the value for no servers: the SHA-256 of an empty JSON array, in hex.
    QCOMPARE(McpManager::fingerprintConfigs({}),
             QString::fromLatin1(QCryptographicHash::hash("[]", QCryptographicHash::Sha256).toHex()));
    McpServerConfig changed = b;
    // A change in the environment alone must give another fingerprint.
    changed.env.insert(QStringLiteral("K"), QStringLiteral("v"));
    QVERIFY(McpManager::fingerprintConfigs({a, b}) != McpManager::fingerprintConfigs({a, changed}));
}

VORLEX_TEST_MAIN(TestMcpConfig)
#include "tst_mcpconfig.moc"
