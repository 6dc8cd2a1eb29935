/*
 * Runs the built binary in processes of its own and checks, from the outside, the verbs that serve
 * the local HTTP API and the one that installs the host program. Cases that keep serving go
 * through ServingProcess, which hands over the first output line; the port taken from it, with the
 * token from the handshake or from the token file, then feeds getStatus, which asks the live
 * server with curl. Runs that end on their own go through runProgram and are judged by exit code
 * and output. Each data function supplies the argument lists for the test of the same name.
 */
#include "tests/support/testenv.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

// The serving verbs and the install of the host program, run as the built
// program in its own process.
class TestHeadlessServe : public QObject {
    Q_OBJECT
private slots:
    void hostPrintsTheHandshakeOnce_data();
    void hostPrintsTheHandshakeOnce();
    void plainServePrintsStatusAndKeepsTheTokenFile_data();
    void plainServePrintsStatusAndKeepsTheTokenFile();
    void serveWithoutListenerFails_data();
    void serveWithoutListenerFails();
    void outputFileIsReplacedNotRewritten();
    void installHostTwice_data();
    void installHostTwice();
    void installHostIntoTheHomeFolder();
    void installHostFailureIsReported();

private:
    // Belongs to the test object because the data function runs before the first row: a local
    // there would free the port again before serveWithoutListenerFails starts the program.
    QTcpServer portHolder;
};

namespace {
// The keys stand in alphabetical order, the order in which QJsonObject writes them, so an added or
// missing key breaks the match. Capture 1 is the port, 2 the token and 3 the version.
const QRegularExpression kHandshake(QStringLiteral(
    R"re(^\{"host":"127\.0\.0\.1","mode":"host","ok":true,"port":(\d+),"token":"([^"]*)","version":"([^"]*)"\}\n$)re"));

// A program that serves until the test ends it by its own process id.
class ServingProcess {
public:
    explicit ServingProcess(const QStringList &args)
    {
        // The child gets this process's own environment, so both sides agree on XDG_DATA_HOME,
        // from which dataTokenFile builds its path.
        process.setProcessEnvironment(QProcessEnvironment::systemEnvironment());
        process.start(vorlexBinary(), args);
    }
    // A failed QVERIFY or QCOMPARE returns from the test at once; the destructor still ends the
    // server then.
    ~ServingProcess() { stop(); }

    // The first line of standard output; empty when the program ends or
    // stays silent first.
    QByteArray firstLine(int timeoutMs = 30000)
    {
        // One deadline covers the whole wait. A program that sends its line in pieces gets no new
        // 30 seconds for each piece.
        const QDeadlineTimer deadline(timeoutMs);
        // waitForReadyRead returns for any bytes, so the loop goes on until a newline has come.
        // The floor of 1 ms covers a deadline that runs out between the check and the call.
        while (!process.canReadLine() && process.state() != QProcess::NotRunning && !deadline.hasExpired())
            process.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
        // Output stays buffered after the process has ended, so a program that printed its line
        // and quit still yields it. Text without a newline counts as nothing.
        return process.canReadLine() ? process.readLine() : QByteArray();
    }

    void stop()
    {
        // Makes a second call harmless: tests call stop themselves and the destructor calls it
        // again.
        if (process.state() == QProcess::NotRunning)
            return;
        // The polite request comes first, so that the program can shut down by itself; only after
        // 10 seconds without an end is it killed.
        process.terminate();
        if (!process.waitForFinished(10000)) {
            process.kill();
            process.waitForFinished(5000);
        }
    }

    // Public, so that tests can look at the state and at output left after the first line.
    QProcess process;
};

// A status of 0 means that no HTTP answer came; it equals neither 200 nor 401, so a failed request
// fails the checks.
struct HttpAnswer {
    int status = 0;
    QJsonObject body;
};

// GET /v1/status with curl, the way a script would ask.
HttpAnswer getStatus(const QString &baseUrl, const QString &token)
{
    QStringList args{"-s", "-g", "--noproxy", "*", "--max-time", "20", "-w", "\n%{http_code}"};
    // An empty token sends no Authorization header at all, which is how the tests ask for the 401.
    if (!token.isEmpty())
        args << "-H" << QStringLiteral("Authorization: Bearer ") + token;
    args << baseUrl + QStringLiteral("/v1/status");
    const ProcessRun run = runProgram(QStringLiteral("curl"), args);
    // Splits at the last newline, the one -w added: from {"mode":"host"}, a newline and 200, the
    // body is the part before and the status is 200. Newlines inside the body do no harm.
    const qsizetype cut = run.out.lastIndexOf('\n');
    HttpAnswer answer;
    if (cut < 0)
        return answer;
    answer.status = run.out.mid(cut + 1).toInt();
    answer.body = QJsonDocument::fromJson(run.out.left(cut)).object();
    return answer;
}

// For the host cases: the handshake gives a port but no base URL, and its pattern fixes the
// address to 127.0.0.1.
HttpAnswer getStatus(int port, const QString &token)
{
    return getStatus(QStringLiteral("http://127.0.0.1:%1").arg(port), token);
}

// There is one file per port, for example 40123.token. Plain serving must create it and a host
// must not, so both tests ask for the same path.
QString dataTokenFile(int port)
{
    return qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/Vorlex/Vorlex/local-api/%1.token").arg(port);
}

// Settings in which the local API is off unless a mode forces it on.
QProcessEnvironment apiOffSettings()
{
    // Each call writes the same contents to the same path, so tests can call this repeatedly and
    // in any order.
    const QString ini = TestEnv::root() + QStringLiteral("/api-off.ini");
    QFile file(ini);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write("[localApi]\nenabled=false\n");
    QProcessEnvironment env;
    env.insert(QStringLiteral("VORLEX_SETTINGS_INI"), ini);
    return env;
}

QString errorLine(const QString &code, const QString &message)
{
    // QJsonObject sorts its keys, so the order here does not matter: code c and message m give
    // {"error":{"code":"c","message":"m"},"ok":false}. Compact output has no line end, hence the
    // newline added after it.
    return QString::fromUtf8(QJsonDocument(QJsonObject{{"ok", false}, {"error", QJsonObject{{"code", code}, {"message", message}}}})
                                 .toJson(QJsonDocument::Compact))
        + QLatin1Char('\n');
}
}

void TestHeadlessServe::hostPrintsTheHandshakeOnce_data()
{
    QTest::addColumn<QStringList>("args");
    // An empty token column means that the program has to generate one. Port 0 in the rows lets
    // the system pick a free port, so runs do not collide.
    QTest::addColumn<QString>("token");
    QTest::newRow("headless host, token generated") << QStringList{"--headless", "--host", "--api-port", "0"} << QString();
    QTest::newRow("host alone serves headless") << QStringList{"--host", "--api-port", "0"} << QString();
    QTest::newRow("given token, trimmed")
        << QStringList{"--headless", "--host", "--connection-token", "  tok-42 ", "--api-port", "0"} << "tok-42";
    QTest::newRow("host with the serve word")
        << QStringList{"--headless", "serve", "--host", "--connection-token", "abc", "--api-port", "0"} << "abc";
}

void TestHeadlessServe::hostPrintsTheHandshakeOnce()
{
    QFETCH(QStringList, args);
    QFETCH(QString, token);
    ServingProcess host(args);
    const QByteArray line = host.firstLine();
    const QRegularExpressionMatch match = kHandshake.match(QString::fromUtf8(line));
    // On a mismatch the line itself is the failure message, which shows what was printed instead.
    QVERIFY2(match.hasMatch(), line.constData());
    const int port = match.captured(1).toInt();
    const QString printed = match.captured(2);
    QVERIFY(port > 0);
    if (token.isEmpty())
        QVERIFY2(QRegularExpression(QStringLiteral("^[0-9a-f]{64}$")).match(printed).hasMatch(), qPrintable(printed));
    else
        QCOMPARE(printed, token);
    QCOMPARE(match.captured(3), QStringLiteral(VORLEX_VERSION));

    const HttpAnswer withToken = getStatus(port, printed);
    QCOMPARE(withToken.status, 200);
    QCOMPARE(withToken.body.value("mode").toString(), QStringLiteral("host"));
    QCOMPARE(withToken.body.value("local_api").toObject().value("port").toInt(), port);
    QCOMPARE(getStatus(port, QString()).status, 401);
    // The right token with one character more: it must be refused, so matching just the beginning
    // is not enough.
    QCOMPARE(getStatus(port, printed + QLatin1Char('0')).status, 401);

    // The host hands its token over the handshake only: no token file.
    QVERIFY(!QFileInfo::exists(dataTokenFile(port)));
    // Printed once: the host served until ended, and nothing followed the handshake.
    QCOMPARE(host.process.state(), QProcess::Running);
    // Ending the host before the read lets output written during shutdown count too.
    host.stop();
    QCOMPARE(host.process.readAllStandardOutput(), QByteArray());
}

void TestHeadlessServe::plainServePrintsStatusAndKeepsTheTokenFile_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("urlHost");
    QTest::newRow("serve word") << QStringList{"--headless", "serve", "--api-port", "0"} << "127.0.0.1";
    QTest::newRow("no command word") << QStringList{"--headless", "--api-port", "0"} << "127.0.0.1";
    QTest::newRow("localhost") << QStringList{"--headless", "serve", "--api-host", "localhost", "--api-port", "0"}
                               << "127.0.0.1";
    QTest::newRow("IPv6 loopback") << QStringList{"--headless", "serve", "--api-host", "::1", "--api-port", "0"}
                                   << "[::1]";
}

void TestHeadlessServe::plainServePrintsStatusAndKeepsTheTokenFile()
{
    QFETCH(QStringList, args);
    QFETCH(QString, urlHost);
    // The bracket marks the IPv6 row. The probe is closed at the end of this block, before the
    // server starts, and the skip drops just this row.
    if (urlHost.startsWith(QLatin1Char('['))) {
        QTcpServer probe;
        if (!probe.listen(QHostAddress::LocalHostIPv6, 0))
            QSKIP("no IPv6 loopback here");
    }
    ServingProcess server(args);
    const QByteArray line = server.firstLine();
    // Compared as raw text because parsing would hide key order and spacing; the parsed checks
    // below then look at the values.
    QVERIFY2(line.startsWith("{\"message\":\"Vorlex headless serving Local API\",\"ok\":true,\"status\":{"),
             line.constData());
    QVERIFY(line.endsWith("}\n"));
    const QJsonObject json = QJsonDocument::fromJson(line).object();
    QCOMPARE(json.keys(), (QStringList{"message", "ok", "status"}));
    const QJsonObject status = json.value("status").toObject();
    QCOMPARE(status.value("mode").toString(), QStringLiteral("headless"));
    const QJsonObject api = status.value("local_api").toObject();
    QVERIFY(api.value("listening").toBool());
    QVERIFY(api.value("token_required").toBool());
    const int port = api.value("port").toInt();
    QVERIFY(port > 0);
    // Unlike a host, plain serving must not print its token: no run of 64 hex digits may occur
    // anywhere in the line.
    QVERIFY(!QRegularExpression(QStringLiteral("[0-9a-f]{64}")).match(QString::fromUtf8(line)).hasMatch());

    // A client of this user learns the token from the owner-only file of the port.
    const QString tokenPath = dataTokenFile(port);
    // The file may appear later than the line, so its absence at first is no failure.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(tokenPath), 10000);
    // The mask covers the group and other bits. Mode 0644 leaves 0x0044 and fails; 0600 leaves 0.
    QCOMPARE(QFileInfo(tokenPath).permissions() & 0x0077, QFileDevice::Permissions());
    QFile tokenFile(tokenPath);
    QVERIFY(tokenFile.open(QIODevice::ReadOnly));
    const QString token = QString::fromUtf8(tokenFile.readAll()).trimmed();
    QCOMPARE(token.size(), 64);
    // The printed base URL is one a client can use as it is.
    const QString baseUrl = api.value("base_url").toString();
    QCOMPARE(baseUrl, QStringLiteral("http://%1:%2").arg(urlHost).arg(port));
    const HttpAnswer answer = getStatus(baseUrl, token);
    QCOMPARE(answer.status, 200);
    QCOMPARE(answer.body.value("mode").toString(), QStringLiteral("headless"));
    QCOMPARE(answer.body.value("local_api").toObject().value("base_url").toString(), baseUrl);
    QCOMPARE(getStatus(baseUrl, QString()).status, 401);
    server.stop();
}

void TestHeadlessServe::serveWithoutListenerFails_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("message");

    // The test holds a port; the program must not claim it.
    if (!portHolder.isListening())
        QVERIFY(portHolder.listen(QHostAddress::LocalHost, 0));
    // This second listen has to fail. It proves that the port is taken and yields the system's own
    // wording, which the rows then expect from the program.
    QTcpServer probe;
    QVERIFY(!probe.listen(QHostAddress::LocalHost, portHolder.serverPort()));
    const QString taken = QString::number(portHolder.serverPort());

    QTest::newRow("host on a taken port") << QStringList{"--headless", "--host", "--api-port", taken} << probe.errorString();
    QTest::newRow("host alone on a taken port") << QStringList{"--host", "--api-port", taken} << probe.errorString();
    QTest::newRow("serve on a taken port") << QStringList{"--headless", "serve", "--api-port", taken}
                                           << probe.errorString();
    // Port 0 rules out a taken port, so the address alone is the reason for the refusal.
    QTest::newRow("serve on a non-loopback host")
        << QStringList{"--headless", "serve", "--api-host", "0.0.0.0", "--api-port", "0"}
        << "Local API may only bind to localhost in v0.";
}

void TestHeadlessServe::serveWithoutListenerFails()
{
    QFETCH(QStringList, args);
    QFETCH(QString, message);
    QVERIFY(!message.isEmpty());
    const ProcessRun run = runProgram(vorlexBinary(), args);
    // A program that went on serving in spite of the error would show up here as not finished.
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 1);
    // The error line is all: no handshake, no token.
    QCOMPARE(QString::fromUtf8(run.out), errorLine(QStringLiteral("local_api_not_listening"), message));
}

void TestHeadlessServe::outputFileIsReplacedNotRewritten()
{
    // The test rests on how open files work: a descriptor opened earlier stays with the old file
    // when the path gets a new one. If the program wrote into the existing file, the held reader
    // would see the token.
    const QString path = TestEnv::root() + QStringLiteral("/handshake.json");
    const QByteArray before("left by an earlier run\n");
    {
        QFile old(path);
        QVERIFY(old.open(QIODevice::WriteOnly | QIODevice::Truncate));
        old.write(before);
    }
    // Starts at 0644, so the later permission check proves that the mode of the old file was not
    // carried over.
    QVERIFY(QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                                            | QFileDevice::ReadOther));
    // A reader that opened the file before the run.
    QFile held(path);
    QVERIFY(held.open(QIODevice::ReadOnly));

    ServingProcess host({"--headless", "--host", "--api-port", "0", "--output", path});
    const QByteArray line = host.firstLine();
    const QRegularExpressionMatch match = kHandshake.match(QString::fromUtf8(line));
    QVERIFY2(match.hasMatch(), line.constData());
    const QByteArray token = match.captured(2).toUtf8();

    // Standard output gets the line first, the file right after it.
    const auto fileContents = [&path] {
        // Opened anew for each poll, because a file kept open would go on showing the replaced
        // contents.
        QFile now(path);
        return now.open(QIODevice::ReadOnly) ? now.readAll() : QByteArray();
    };
    QTRY_COMPARE_WITH_TIMEOUT(fileContents(), line, 10000);
    QCOMPARE(QFileInfo(path).permissions() & 0x0077, QFileDevice::Permissions());
    const QByteArray seen = held.readAll();
    QCOMPARE(seen, before);
    QVERIFY(!seen.contains(token));
    host.stop();
}

// Three spellings of one command; in the last row the option must win over the status word.
void TestHeadlessServe::installHostTwice_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::newRow("command word") << QStringList{"--headless", "install-host"};
    QTest::newRow("option alone") << QStringList{"--install-host"};
    QTest::newRow("option over another command") << QStringList{"--headless", "status", "--install-host"};
}

void TestHeadlessServe::installHostTwice()
{
    QFETCH(QStringList, args);
    // A fresh prefix for each row, so the first of the two runs finds nothing installed.
    QTemporaryDir prefix(TestEnv::root() + QStringLiteral("/prefixXXXXXX"));
    QVERIFY(prefix.isValid());
    // The blank in the folder name checks that the path stays in one piece.
    const QString root = prefix.path() + QStringLiteral("/a b");
    const QString dir = root + QStringLiteral("/bin/") + QStringLiteral(VORLEX_VERSION);
    const QString binary = dir + QStringLiteral("/vorlex-host");
    args << "--install-prefix" << root;

    // In alphabetical order, as QJsonObject::keys returns them.
    const QStringList keys{"already_installed", "binary_path", "code", "install_dir", "ok", "version"};
    // The same command twice: the first pass must report installed and the second
    // already_installed, with equal paths and exit code 0 both times.
    for (const bool second : {false, true}) {
        const ProcessRun run = runProgram(vorlexBinary(), args, apiOffSettings(), 60000);
        QVERIFY(run.finished);
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(run.out.count('\n'), 1);
        QVERIFY(run.out.startsWith(second ? "{\"already_installed\":true," : "{\"already_installed\":false,"));
        const QJsonObject json = QJsonDocument::fromJson(run.out).object();
        QCOMPARE(json.keys(), keys);
        QCOMPARE(json.value("ok").toBool(), true);
        QCOMPARE(json.value("code").toString(), second ? QStringLiteral("already_installed") : QStringLiteral("installed"));
        QCOMPARE(json.value("version").toString(), QStringLiteral(VORLEX_VERSION));
        QCOMPARE(json.value("install_dir").toString(), dir);
        QCOMPARE(json.value("binary_path").toString(), binary);
    }
    const QFileInfo installed(binary);
    QVERIFY(installed.isExecutable());
    // Equal sizes show that the program was copied whole; the contents are not compared.
    QCOMPARE(installed.size(), QFileInfo(vorlexBinary()).size());
}

void TestHeadlessServe::installHostIntoTheHomeFolder()
{
    // Without --install-prefix the target lies below the home folder, in .vorlex-server.
    const ProcessRun run = runProgram(vorlexBinary(), {"--headless", "install-host"}, apiOffSettings(), 60000);
    QCOMPARE(run.exitCode, 0);
    const QJsonObject json = QJsonDocument::fromJson(run.out).object();
    const QString dir = TestEnv::home() + QStringLiteral("/.vorlex-server/bin/") + QStringLiteral(VORLEX_VERSION);
    QCOMPARE(json.value("install_dir").toString(), dir);
    QVERIFY(QFileInfo(dir + QStringLiteral("/vorlex-host")).isExecutable());
}

void TestHeadlessServe::installHostFailureIsReported()
{
    // The prefix is a plain file, so no folder can be made below it.
    const QString blocker = TestEnv::root() + QStringLiteral("/blocker");
    QFile file(blocker);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    const QString output = TestEnv::root() + QStringLiteral("/install.json");
    const ProcessRun run = runProgram(vorlexBinary(),
                                      {"--headless", "install-host", "--install-prefix", blocker, "--output", output},
                                      apiOffSettings());
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 1);
    const QString expected = errorLine(QStringLiteral("install_dir_failed"),
                                       QStringLiteral("Unable to create host install directory."));
    QCOMPARE(QString::fromUtf8(run.out), expected);
    QFile written(output);
    QVERIFY(written.open(QIODevice::ReadOnly));
    // The --output file must hold the same bytes as standard output, for a failure as well.
    QCOMPARE(written.readAll(), run.out);
}

VORLEX_TEST_MAIN(TestHeadlessServe)
#include "tst_headlessserve.moc"
