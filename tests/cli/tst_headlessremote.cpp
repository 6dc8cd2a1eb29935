/*
 * Runs the open and tunnel commands as a client process against a host that serves on the loopback
 * address, and checks the single JSON line each run prints. The host is started once in
 * initTestCase and shared by all tests, which take its port and token for their runs. runWithToken
 * starts the client, passes the token on standard input and returns an Answer with exit code, raw
 * output and parsed JSON. Besides the fields, the raw output is searched for the host's token,
 * which must not appear in it.
 */
#include "core/localapi/hostauth.h"
#include "tests/localapi/servedprogram.h"
#include "tests/support/testenv.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <memory>

namespace {
// Counts separately for the start and for the end of a run, so one run can take up to two minutes
// before it is given up.
constexpr int kWaitMs = 60000;

// The defaults describe a program that did not start: not finished, exit code -1, no output.
// Missing members turn into empty objects and strings, so code() and message() are empty for a
// success or for output that is no JSON.
struct Answer {
    bool finished = false;
    int exitCode = -1;
    QByteArray out;
    QJsonObject json;
    QString code() const { return json.value("error").toObject().value("code").toString(); }
    QString message() const { return json.value("error").toObject().value("message").toString(); }
};

// The program with the token on standard input ("-"), never as an argument.
// The seam makes the tunnel the host's own loopback port, so no SSH server
// is needed for what lies above the forward.
Answer runWithToken(const QStringList &args, const QString &token, bool seam = true)
{
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (seam)
        env.insert(QStringLiteral("VORLEX_TEST_TUNNEL_DIRECT"), QStringLiteral("1"));
    process.setProcessEnvironment(env);
    // Callers pass only the command and its own options; the headless switch goes in front and the
    // token option at the end.
    process.start(vorlexBinary(), QStringList{QStringLiteral("--headless")} + args
                                      + QStringList{QStringLiteral("--connection-token"), QStringLiteral("-")});
    Answer answer;
    if (!process.waitForStarted(kWaitMs))
        return answer;
    // The line feed completes the token's line, and closing the channel keeps the client from
    // waiting for more.
    process.write(token.toUtf8() + '\n');
    process.closeWriteChannel();
    answer.finished = process.waitForFinished(kWaitMs);
    if (!answer.finished) {
        process.kill();
        process.waitForFinished(5000);
    }
    answer.exitCode = process.exitCode();
    answer.out = process.readAllStandardOutput();
    // Output that is not JSON gives an empty object, so the lookups in the tests fall back to
    // their defaults and the checks fail in an ordinary way.
    answer.json = QJsonDocument::fromJson(answer.out).object();
    return answer;
}

// Looks for a member name at any depth, through objects and arrays, without regard to case. Whole
// names are compared: "token_required" does not count as "token". Values are not looked at.
bool holdsKey(const QJsonValue &value, const QString &key)
{
    if (value.isObject()) {
        const QJsonObject object = value.toObject();
        for (auto it = object.begin(); it != object.end(); ++it) {
            if (it.key().compare(key, Qt::CaseInsensitive) == 0 || holdsKey(it.value(), key))
                return true;
        }
    }
    if (value.isArray()) {
        for (const QJsonValue &item : value.toArray()) {
            if (holdsKey(item, key))
                return true;
        }
    }
    return false;
}
}

class TestHeadlessRemote : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();

    void openRemoteFolder_data();
    void openRemoteFolder();
    void openRefusals_data();
    void openRefusals();
    void tunnelReportsHostStatus();
    void tunnelRefusals_data();
    void tunnelRefusals();

private:
    std::unique_ptr<ServedProgram> m_host;
    std::unique_ptr<QTemporaryDir> m_dir;
    // Absolute and free of symbolic links, as reported roots are compared with it as text. It
    // begins with a slash, which the tests cut off with mid(1) where the URI already brings one.
    QString m_base;
};

// Makes the folders first, then the host. If the host does not serve, this function fails and
// QtTest skips all the tests.
void TestHeadlessRemote::initTestCase()
{
    m_dir = std::make_unique<QTemporaryDir>(TestEnv::root() + QStringLiteral("/remote-XXXXXX"));
    m_base = QDir(m_dir->path()).canonicalPath();
    for (const char *name : {"proj", "50%", "%41", "with space"})
        QVERIFY(QDir().mkpath(m_base + QLatin1Char('/') + QLatin1String(name)));
    m_host = std::make_unique<ServedProgram>(ServedProgram::Mode::Host);
    QVERIFY(m_host->isServing());
}

void TestHeadlessRemote::cleanupTestCase()
{
    // Stops the host while its folders still exist; m_dir is removed only when the test object is
    // destroyed.
    m_host.reset();
}

void TestHeadlessRemote::openRemoteFolder_data()
{
    QTest::addColumn<QString>("folder");
    QTest::newRow("plain folder") << "proj";
    // Names that look like percent-encoding keep their names.
    QTest::newRow("percent sign in the name") << "50%";
    // Goes into the URI as %2541 and must be decoded once, back to %41. Decoded twice it would
    // become A, a folder that does not exist.
    QTest::newRow("encoded-looking name") << "%41";
    QTest::newRow("blank in the name") << "with space";
}

// The remote workspace's identity, then the folder and its tunnel closed again.
void TestHeadlessRemote::openRemoteFolder()
{
    QFETCH(QString, folder);
    const QString path = m_base + QLatin1Char('/') + folder;
    const QString uri = QStringLiteral("ssh+127.0.0.1:///")
        + QString::fromLatin1(QUrl::toPercentEncoding(path.mid(1), "/"));
    const Answer run = runWithToken({"open", "--path", uri, "--remote-port", QString::number(m_host->port())},
                                    m_host->token());
    QVERIFY(run.finished);
    QCOMPARE(run.out.count('\n'), 1);
    QVERIFY2(run.exitCode == 0, run.out.constData());
    QCOMPARE(run.json.value("ok").toBool(), true);
    const QJsonObject workspace = run.json.value("workspace").toObject();
    QCOMPARE(workspace.value("scheme").toString(), QStringLiteral("ssh"));
    QCOMPARE(workspace.value("root").toString(), path);
    QCOMPARE(workspace.value("authority").toString(), QStringLiteral("127.0.0.1"));
    QVERIFY(workspace.value("open").toBool());
    QVERIFY(!run.out.contains(m_host->token().toUtf8()));
    // The folder is this client's at the host; the host's own, which other
    // clients share, stayed as it was.
    ServedConnection conn(m_host->port(), m_host->token());
    QCOMPARE(conn.request("GET", QStringLiteral("/v1/status")).json().value("workspace").toObject().value("root").toString(),
             QString());
    // The token made from the host's token and the folder's path stands for the client that opened
    // it. Asked with it, the host names that folder, while its own token above shows no root.
    ServedConnection client(m_host->port(), HostAuth::clientToken(m_host->token(), path));
    QCOMPARE(client.request("GET", QStringLiteral("/v1/status")).json().value("workspace").toObject().value("root").toString(),
             path);
}

// %1 is filled with the base folder. An empty token stands for the host's right one, and an empty
// code or message is not compared.
void TestHeadlessRemote::openRefusals_data()
{
    QTest::addColumn<QString>("uri");
    QTest::addColumn<QString>("token");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("message");
    QTest::newRow("wrong token") << "ssh+127.0.0.1:///%1/proj" << "not-the-token" << "token_required"
                                 << "Host connection token was rejected.";
    QTest::newRow("missing remote folder") << "ssh+127.0.0.1:///%1/absent" << "" << "" << "";
    // arg() replaces only the numbered marker, so %zz reaches the program as it stands.
    QTest::newRow("malformed percent-encoding") << "ssh+127.0.0.1:///%1/a%zz" << "" << "invalid_uri"
                                                << "Malformed percent-encoding in workspace URI";
    QTest::newRow("URI without a host") << "ssh+:///%1/proj" << "" << "invalid_uri" << "";
}

void TestHeadlessRemote::openRefusals()
{
    QFETCH(QString, uri);
    QFETCH(QString, token);
    QFETCH(QString, code);
    QFETCH(QString, message);
    const Answer run = runWithToken({"open", "--path", uri.arg(m_base.mid(1)), "--remote-port",
                                     QString::number(m_host->port())},
                                    token.isEmpty() ? m_host->token() : token);
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(run.out.count('\n'), 1);
    // The default is true, so an answer without "ok" fails here instead of passing for a refusal.
    QCOMPARE(run.json.value("ok").toBool(true), false);
    // Holds for every row, also where the table names no particular code.
    QVERIFY(!run.code().isEmpty());
    if (!code.isEmpty())
        QCOMPARE(run.code(), code);
    if (!message.isEmpty())
        QCOMPARE(run.message(), message);
    QVERIFY(!run.out.contains(m_host->token().toUtf8()));
}

void TestHeadlessRemote::tunnelReportsHostStatus()
{
    const Answer run =
        runWithToken({"tunnel", "--path", "127.0.0.1", "--remote-port", QString::number(m_host->port()), "--local-port",
                      "0"},
                     m_host->token());
    QVERIFY(run.finished);
    QVERIFY2(run.exitCode == 0, run.out.constData());
    QCOMPARE(run.out.count('\n'), 1);
    const QStringList keys{"local_host", "local_port", "mode", "ok", "remote_port", "ssh_host", "status",
                           "token_required"};
    // keys() is sorted, so the list above is alphabetical and complete.
    QCOMPARE(run.json.keys(), keys);
    QCOMPARE(run.json.value("local_host").toString(), QStringLiteral("127.0.0.1"));
    // Through the seam the forward is the host's own port.
    QCOMPARE(run.json.value("local_port").toInt(), int(m_host->port()));
    QCOMPARE(run.json.value("remote_port").toInt(), int(m_host->port()));
    QCOMPARE(run.json.value("mode").toString(), QStringLiteral("host"));
    QCOMPARE(run.json.value("ssh_host").toString(), QStringLiteral("127.0.0.1"));
    QVERIFY(run.json.value("token_required").toBool());
    QVERIFY(!run.json.value("status").toObject().isEmpty());
    // Passes although token_required is in the answer, since only a member named exactly "token"
    // counts.
    QVERIFY(!holdsKey(run.json, QStringLiteral("token")));
    QVERIFY(!run.out.contains(m_host->token().toUtf8()));
}

void TestHeadlessRemote::tunnelRefusals_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<bool>("rightToken");
    QTest::addColumn<bool>("seam");
    QTest::addColumn<QString>("code");
    QTest::newRow("wrong token") << "127.0.0.1" << false << true << "token_required";
    QTest::newRow("target naming no host") << "@" << true << true << "invalid_target";
    // Begins with a dash, which an ssh command line would read as an option. It must be refused as
    // a target, not passed on.
    QTest::newRow("option-like target") << "-oProxyCommand=touch" << true << true << "invalid_target";
}

void TestHeadlessRemote::tunnelRefusals()
{
    QFETCH(QString, target);
    QFETCH(bool, rightToken);
    QFETCH(bool, seam);
    QFETCH(QString, code);
    const Answer run = runWithToken({"tunnel", "--path", target, "--remote-port", QString::number(m_host->port())},
                                    rightToken ? m_host->token() : QStringLiteral("wrong"), seam);
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(run.out.count('\n'), 1);
    // Only the code is compared, so the wording of the message is free to change.
    QCOMPARE(run.code(), code);
    QVERIFY(!run.out.contains(m_host->token().toUtf8()));
}

VORLEX_TEST_MAIN(TestHeadlessRemote)
#include "tst_headlessremote.moc"
