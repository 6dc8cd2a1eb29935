#include "core/ssh/sshcommand.h"
#include "core/ssh/sshcredentialstore.h"
#include "core/ssh/sshhostplatform.h"
#include "core/ssh/sshsession.h"
#include "tests/support/sshrig.h"
#include "tests/support/testenv.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <unistd.h>

namespace {

// Returns false if the file can't be opened or its mode can't be set. The mode is set explicitly
// after closing, so a file that already existed gets it too and the umask has no say in the
// result.
bool writeFile(const QString &path, const QByteArray &bytes, QFile::Permissions mode = QFile::ReadOwner | QFile::WriteOwner)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    file.write(bytes);
    file.close();
    return file.setPermissions(mode);
}

// A file that can't be opened reads as empty, so callers compare with text that is not empty to
// tell the two apart.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Uses one name as both alias and host name and leaves the port at its default, which
// askpassEnvironment sees as 22.
SshHostConfig named(const QString &hostName, const QString &user = {})
{
    SshHostConfig c;
    c.alias = hostName;
    c.hostName = hostName;
    c.user = user;
    return c;
}

// PATH for one test: a folder of stand-in programs first, or that folder alone.
struct PathOverride {
    // Initialised before the constructor body runs, so it holds the PATH from before the change.
    QByteArray old = qgetenv("PATH");
    PathOverride(const QString &folder, bool alone)
    {
        qputenv("PATH", alone ? QFile::encodeName(folder) : QFile::encodeName(folder) + ':' + old);
    }
    // Runs on early returns too, so a failed check doesn't leave the changed PATH to later tests.
    ~PathOverride() { qputenv("PATH", old); }
};

} // namespace

// Qt Test calls the private slots in the order they are declared. initTestCase and cleanupTestCase
// run once, init runs before each test and each data row, and a slot ending in _data supplies the
// rows for its namesake.
class TestSshSession : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void classify_data();
    void classify();
    void unameHeuristic_data();
    void unameHeuristic();
    void askpassEnvironment();
    void sshMissing();
    void refusedTargets_data();
    void refusedTargets();
    void scpRefusals();

    void runsRemoteCommand();
    void remoteFailures_data();
    void remoteFailures();
    void runPastLimit();
    void refusedPort();
    void unknownHostKey();
    void changedHostKey();
    void upload();
    void probe();
    void proxyJumpToItself();
    void aliasesToOneHostNameShareNoMaster();
    void anotherKeyOfOneAliasSharesNoMaster();
    void passphraseFromStore();
    void scriptedPrompts();

private:
    bool rigReady();

    // Declared before m_rig, so members are destroyed in the order that ends the rig while its
    // folder still exists.
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<SshRig> m_rig;
    // Filled by start() in initTestCase and shown later by REQUIRE_RIG in each test that needs the
    // server.
    QString m_rigError;
};

void TestSshSession::initTestCase()
{
    m_dir = std::make_unique<QTemporaryDir>(TestEnv::root() + QStringLiteral("/rig-XXXXXX"));
    QVERIFY(m_dir->isValid());
    m_rig = std::make_unique<SshRig>(m_dir->path());
    // A failed start is just a warning here: a failure in initTestCase would keep all tests from
    // running, including those that need no server.
    if (!m_rig->start(&m_rigError))
        qWarning("SSH rig: %s", qPrintable(m_rigError));
}

void TestSshSession::cleanupTestCase()
{
    // The rig goes first, while the folder it works in is still there; m_dir follows when the test
    // object is destroyed.
    m_rig.reset();
}

// Gives each test and data row the same start: no typed secret and no known host. unknownHostKey
// relies on this, and others call trustHostKey() to undo it.
void TestSshSession::init()
{
    SshCredentialStore::clearSessionSecret();
    if (m_rig && m_rig->port())
        QFile::remove(m_rig->knownHostsFile());
}

bool TestSshSession::rigReady()
{
    return m_rig && m_rig->serverPid() > 0;
}

// A macro because QFAIL returns from the function it stands in: inside a helper function it would
// leave just the helper, and the test would go on without a server. The do-while makes it one
// statement that takes a semicolon.
#define REQUIRE_RIG()                                                                                                  \
    do {                                                                                                               \
        if (!rigReady())                                                                                               \
            QFAIL(qPrintable(QStringLiteral("SSH rig did not start: ") + m_rigError));                                  \
    } while (false)

// Rows with several possible answers fix the order of the checks: time limit, crash, then exit
// status and text.
void TestSshSession::classify_data()
{
    QTest::addColumn<QString>("output");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<bool>("timedOut");
    QTest::addColumn<bool>("crashed");
    QTest::addColumn<QString>("code");
    // Both flags are set and the text alone would mean auth_failed, yet the time limit wins. The
    // next row drops that flag, and the crash wins over the same text.
    QTest::newRow("time limit first") << "Permission denied" << 255 << true << true << "timeout";
    QTest::newRow("crash") << "Permission denied" << 255 << false << true << "ssh_crashed";
    QTest::newRow("changed key in capitals") << "@@@ WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED! @@@" << 255 << false
                                             << false << "host_key_changed";
    // ssh prints the same closing line for an unknown key and a changed one. The word about
    // eavesdropping comes from the changed-key warning, so it moves the result from
    // host_key_verification_failed to host_key_changed.
    QTest::newRow("verification failed with eavesdropping") << "Someone could be eavesdropping\nHost key verification failed."
                                                            << 255 << false << false << "host_key_changed";
    QTest::newRow("verification failed") << "Host key verification failed." << 255 << false << false
                                         << "host_key_verification_failed";
    QTest::newRow("permission denied any case") << "u@h: PERMISSION DENIED (publickey)." << 255 << false << false
                                                << "auth_failed";
    QTest::newRow("no host key type") << "no matching host key type found" << 255 << false << false << "auth_failed";
    QTest::newRow("unresolved") << "ssh: Could not resolve hostname nowhere: Name or service not known" << 255 << false
                                << false << "host_unresolved";
    QTest::newRow("refused") << "connect to host h port 22: Connection refused" << 255 << false << false
                             << "connect_failed";
    QTest::newRow("other ssh failure") << "kex_exchange_identification: read: Connection reset" << 255 << false << false
                                       << "ssh_failed";
    // ssh reports its own errors with exit status 255 and otherwise passes on the remote command's
    // status. Status 1 therefore belongs to mv, and its "Permission denied" must not read as a
    // failed login.
    QTest::newRow("remote mv denied is the command's failure") << "mv: cannot move 'a': Permission denied" << 1 << false
                                                               << false << "ssh_failed";
    QTest::newRow("remote text naming a refused connection") << "curl: Connection refused" << 7 << false << false
                                                             << "ssh_failed";
    // With -1 there is no status to say who failed, so the text is trusted as if it were ssh's own
    // and gives auth_failed.
    QTest::newRow("no exit status lets the text decide") << "Permission denied" << -1 << false << false << "auth_failed";
}

void TestSshSession::classify()
{
    QFETCH(QString, output);
    QFETCH(int, exitCode);
    QFETCH(bool, timedOut);
    QFETCH(bool, crashed);
    QTEST(SshSession::classifyError(output, exitCode, timedOut, crashed), "code");
}

// The rows show that an answer counts when stdout is not blank and stderr holds no sign of a
// connection failure. A plain warning on stderr does no harm, while a refusal there outweighs a
// good uname line.
void TestSshSession::unameHeuristic_data()
{
    QTest::addColumn<QString>("out");
    QTest::addColumn<QString>("err");
    QTest::addColumn<bool>("success");
    QTest::newRow("blank output") << "  " << "" << false;
    QTest::newRow("uname line") << "Linux h 6.1" << "" << true;
    QTest::newRow("plain warning") << "Linux h 6.1" << "Warning: something" << true;
    QTest::newRow("refused") << "Linux h 6.1" << "Connection refused" << false;
    QTest::newRow("denied") << "Linux h 6.1" << "Permission denied" << false;
    QTest::newRow("key changed") << "Linux" << "REMOTE HOST IDENTIFICATION HAS CHANGED" << false;
}

void TestSshSession::unameHeuristic()
{
    QFETCH(QString, out);
    QFETCH(QString, err);
    QTEST(SshSession::outputLooksLikeSuccessfulUname(out, err), "success");
}

void TestSshSession::askpassEnvironment()
{
    // The target and the first hop are equal on purpose, so the chain has a duplicate to drop.
    SshHostConfig c = named(QStringLiteral("h"), QStringLiteral("u"));
    SshHostConfig hop = named(QStringLiteral("h"), QStringLiteral("u"));
    c.jumpHops = {hop, named(QStringLiteral("j"))};
    // Put into this process's environment to show that the mark for Git prompts is not passed on
    // to ssh's askpass program.
    qputenv("VORLEX_GIT_ASKPASS", "1");
    qputenv("DISPLAY", ":7");
    // Both variables belong to the whole process, so they are unset even when a comparison below
    // returns early.
    const auto restore = qScopeGuard([] {
        qunsetenv("VORLEX_GIT_ASKPASS");
        qunsetenv("DISPLAY");
    });
    QProcessEnvironment env = SshSession::sshAskpassEnvironment(c);
    // The askpass program is the running executable, here this test program; the entry point at
    // the end deals with being started that way.
    QCOMPARE(env.value("SSH_ASKPASS"), QDir::toNativeSeparators(QCoreApplication::applicationFilePath()));
    QCOMPARE(env.value("SSH_ASKPASS_REQUIRE"), QStringLiteral("force"));
    QCOMPARE(env.value("VORLEX_SSH_ASKPASS"), QStringLiteral("1"));
    QVERIFY(!env.contains("VORLEX_GIT_ASKPASS"));
    QCOMPARE(env.value("VORLEX_SSH_TARGET"), QStringLiteral("u@h:22"));
    // init() cleared the session secret, so there is nothing to pass on yet.
    QVERIFY(!env.contains("VORLEX_SSH_SECRET"));
    // Target, equal hop and j make three entries, but u@h:22 appears once. A hop with no user is
    // written as host and port alone.
    QCOMPARE(env.value("VORLEX_SSH_CHAIN"), QStringLiteral("u@h:22;j:22"));
    QCOMPARE(env.value("DISPLAY"), QStringLiteral(":7"));

    // Without a DISPLAY a placeholder is filled in, while the value ":7" above was kept as it was.
    qunsetenv("DISPLAY");
    // The secret is tied to user, host and port together: one typed for port 2222 must not reach a
    // login on port 22, and line by line the same key with port 22 does.
    SshCredentialStore::setSessionSecret(QStringLiteral("u@h:2222"), QStringLiteral("other port"));
    env = SshSession::sshAskpassEnvironment(c);
    QCOMPARE(env.value("DISPLAY"), QStringLiteral("localhost:0"));
    QVERIFY(!env.contains("VORLEX_SSH_SECRET"));
    SshCredentialStore::setSessionSecret(QStringLiteral("u@h:22"), QStringLiteral("typed"));
    QCOMPARE(SshSession::sshAskpassEnvironment(c).value("VORLEX_SSH_SECRET"), QStringLiteral("typed"));
}

// The config has no host either, yet the result is ssh_missing and not invalid_target, so the
// program is looked for before the target is checked. Exit code -1 means no process gave a status.
void TestSshSession::sshMissing()
{
    QTemporaryDir empty;
    PathOverride path(empty.path(), true);
    SshExecResult r = SshSession::exec(SshHostConfig(), QStringLiteral("true"), {}, 1000);
    QCOMPARE(r.errorCode, QStringLiteral("ssh_missing"));
    QCOMPARE(r.message, QStringLiteral("OpenSSH client (ssh) was not found."));
    QCOMPARE(r.exitCode, -1);
    r = SshSession::scp(SshHostConfig(), QStringLiteral("/a"), QStringLiteral("/b"), {}, 1000);
    QCOMPARE(r.errorCode, QStringLiteral("scp_missing"));
}

void TestSshSession::refusedTargets_data()
{
    QTest::addColumn<SshHostConfig>("config");
    QTest::addColumn<QString>("message");
    // The name is two spaces, so blank counts as empty and gets its own message, unlike the rows
    // below.
    QTest::newRow("blank host and alias") << named(QStringLiteral("  ")) << "SSH host is empty.";
    // ssh would read a name with a leading dash as an option, and this option names a command to
    // run on the local machine.
    QTest::newRow("host read as an option") << named(QStringLiteral("-oProxyCommand=sh -c 'touch x'"))
                                            << "SSH user or host name is not allowed.";
    QTest::newRow("user read as an option") << named(QStringLiteral("h"), QStringLiteral("-oProxyCommand=x"))
                                            << "SSH user or host name is not allowed.";
    QTest::newRow("control character in the host") << named(QStringLiteral("h\r\nx"))
                                                    << "SSH user or host name is not allowed.";
}

// Refused before anything runs: a stand-in ssh and scp would leave a mark.
void TestSshSession::refusedTargets()
{
    QFETCH(SshHostConfig, config);
    QTemporaryDir bin;
    const QString mark = bin.path() + QStringLiteral("/ran");
    const QByteArray script = "#!/bin/sh\ntouch '" + QFile::encodeName(mark) + "'\n";
    const auto exe = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
    QVERIFY(writeFile(bin.path() + QStringLiteral("/ssh"), script, exe));
    QVERIFY(writeFile(bin.path() + QStringLiteral("/scp"), script, exe));
    PathOverride path(bin.path(), true);
    SshExecResult r = SshSession::exec(config, QStringLiteral("true"), {}, 5000);
    QCOMPARE(r.errorCode, QStringLiteral("invalid_target"));
    QTEST(r.message, "message");
    // Both paths are filled in, so the refusal comes from the target and not from the path check
    // in scpRefusals.
    r = SshSession::scp(config, QStringLiteral("/etc/hostname"), QStringLiteral("/tmp/x"), {}, 5000);
    QCOMPARE(r.errorCode, QStringLiteral("invalid_target"));
    QVERIFY(!QFile::exists(mark));
}

// A path of nothing but spaces is refused just like a null one, and either side is enough for the
// refusal.
void TestSshSession::scpRefusals()
{
    const SshHostConfig c = named(QStringLiteral("h"));
    SshExecResult r = SshSession::scp(c, QStringLiteral("/a"), QStringLiteral("   "), {}, 1000);
    QCOMPARE(r.errorCode, QStringLiteral("invalid_path"));
    QCOMPARE(r.message, QStringLiteral("scp source or destination is empty."));
    r = SshSession::scp(c, QString(), QStringLiteral("/b"), {}, 1000);
    QCOMPARE(r.errorCode, QStringLiteral("invalid_path"));
}

void TestSshSession::runsRemoteCommand()
{
    REQUIRE_RIG();
    // init() removed the known hosts file, so without this the run would end in
    // host_key_verification_failed.
    QVERIFY(m_rig->trustHostKey());
    const SshExecResult r =
        SshSession::exec(m_rig->target(), QStringLiteral("echo \"$HOME\"; echo err >&2"), {}, 30000);
    QVERIFY2(r.ok, qPrintable(r.errorCode + QLatin1Char(' ') + r.stderrText));
    QCOMPARE(r.exitCode, 0);
    // The remote shell expands $HOME, so a match shows the command ran in the rig's session. echo
    // ends its line with a newline that the result no longer has: the text is trimmed.
    QCOMPARE(r.output, m_rig->remoteHome());
    QCOMPARE(r.stdoutText, r.output);
    QCOMPARE(r.stderrText, QStringLiteral("err"));
    QVERIFY(r.errorCode.isEmpty());
}

void TestSshSession::remoteFailures_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("message");
    // Longer than the message limit: of these 450 letters, the first 400 are expected in the
    // message.
    const QString longText(450, QLatin1Char('e'));
    // With no error text to quote, the message falls back to a fixed sentence.
    QTest::newRow("exit 1, nothing said") << "exit 1" << 1 << "ssh_failed" << "SSH command failed.";
    QTest::newRow("exit 1, long error") << QStringLiteral("printf '%1' >&2; exit 1").arg(longText) << 1 << "ssh_failed"
                                        << longText.left(400);
    QTest::newRow("remote permission denied stays the command's")
        << "echo \"mv: cannot move 'a' to 'b': Permission denied\" >&2; exit 1" << 1 << "ssh_failed"
        << "mv: cannot move 'a' to 'b': Permission denied";
    // Exit status 255 from the remote command can't be told from ssh's own, so here the text is
    // taken as ssh's. The row above has nearly the same text with status 1 and keeps the command's
    // words.
    QTest::newRow("remote exit 255 reads as ssh's") << "echo 'Permission denied' >&2; exit 255" << 255 << "auth_failed"
                                                    << "SSH authentication failed.";
}

void TestSshSession::remoteFailures()
{
    REQUIRE_RIG();
    QFETCH(QString, command);
    QVERIFY(m_rig->trustHostKey());
    const SshExecResult r = SshSession::exec(m_rig->target(), command, {}, 30000);
    QVERIFY(!r.ok);
    QTEST(r.exitCode, "exitCode");
    QTEST(r.errorCode, "code");
    QTEST(r.message, "message");
    // The commands write to stderr at most, and that text must not slip into output.
    QVERIFY(r.output.isEmpty());
}

void TestSshSession::runPastLimit()
{
    REQUIRE_RIG();
    QVERIFY(m_rig->trustHostKey());
    // Prints nothing, so the limit of 1500 ms gives a timeout whether or not the login was
    // finished by then.
    SshExecResult r = SshSession::exec(m_rig->target(), QStringLiteral("exec sleep 60"), {}, 1500);
    QCOMPARE(r.errorCode, QStringLiteral("timeout"));
    QCOMPARE(r.message, QStringLiteral("SSH timed out."));
    // An answer printed before the limit counts. The limit leaves a busy
    // machine time to connect first.
    r = SshSession::exec(m_rig->target(), QStringLiteral("echo 'Linux box 6.1 x86_64'; exec sleep 60"), {}, 15000);
    // The sleep still outlasts the limit, but stdout holds a line that looks like uname's answer,
    // so the run counts as a success with exit code 0.
    QVERIFY2(r.ok, qPrintable(r.errorCode));
    QCOMPARE(r.exitCode, 0);
    QCOMPARE(r.output, QStringLiteral("Linux box 6.1 x86_64"));
}

void TestSshSession::refusedPort()
{
    REQUIRE_RIG();
    SshHostConfig c = m_rig->target();
    {
        // Port 0 lets the system pick a free port. The block closes the listener before ssh runs,
        // so nothing answers on that port and the connection is refused.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        c.port = probe.serverPort();
    }
    const SshExecResult r = SshSession::exec(c, QStringLiteral("true"), {}, 30000);
    // The refusal comes before any host key is exchanged, which is why this test needs no
    // trustHostKey().
    QCOMPARE(r.exitCode, 255);
    QCOMPARE(r.errorCode, QStringLiteral("connect_failed"));
    QCOMPARE(r.message, QStringLiteral("Could not connect to SSH host."));
}

void TestSshSession::unknownHostKey()
{
    REQUIRE_RIG();
    // No known host and no options: the default refuses the unknown key, and the next check makes
    // sure it did not record it either.
    SshExecResult r = SshSession::exec(m_rig->target(), QStringLiteral("true"), {}, 30000);
    QCOMPARE(r.errorCode, QStringLiteral("host_key_verification_failed"));
    QVERIFY(!SshCommand::knownHostsContains(QStringLiteral("127.0.0.1"), m_rig->port(), m_rig->knownHostsFile()));
    // accept-new records the key of a host not seen before but still refuses a changed one, which
    // changedHostKey tests.
    SshArgOptions accept;
    accept.strictHostKeyChecking = QStringLiteral("accept-new");
    r = SshSession::exec(m_rig->target(), QStringLiteral("echo in"), accept, 30000);
    QVERIFY2(r.ok, qPrintable(r.stderrText));
    QVERIFY(SshCommand::knownHostsContains(QStringLiteral("127.0.0.1"), m_rig->port(), m_rig->knownHostsFile()));
    // Known on its own port only.
    QVERIFY(!SshCommand::knownHostsContains(QStringLiteral("127.0.0.1"), 22, m_rig->knownHostsFile()));
}

void TestSshSession::changedHostKey()
{
    REQUIRE_RIG();
    // A valid key that the server doesn't own, so the server's real key looks changed.
    const QString other = m_dir->path() + QStringLiteral("/other_host_key");
    QVERIFY(SshRig::makeKey(other));
    // A public key file holds type, key and comment; the first two fields are what a known hosts
    // line needs.
    const QString key = QString::fromUtf8(readFile(other + QStringLiteral(".pub"))).section(QLatin1Char(' '), 0, 1);
    // A port other than 22 is written in known hosts with the host in brackets. Without the
    // brackets the entry would not match, and accept-new would take the server for a new host.
    QVERIFY(writeFile(m_rig->knownHostsFile(), QStringLiteral("[127.0.0.1]:%1 %2\n").arg(m_rig->port()).arg(key).toUtf8()));
    SshArgOptions accept;
    accept.strictHostKeyChecking = QStringLiteral("accept-new");
    const SshExecResult r = SshSession::exec(m_rig->target(), QStringLiteral("true"), accept, 30000);
    QCOMPARE(r.errorCode, QStringLiteral("host_key_changed"));
    QCOMPARE(r.message, QStringLiteral("Remote host identification has changed. The host key was not overwritten."));
    // The old entry must still be there: replacing it would silently accept the changed key.
    QVERIFY(readFile(m_rig->knownHostsFile()).contains(key.toUtf8()));
}

void TestSshSession::upload()
{
    REQUIRE_RIG();
    QVERIFY(m_rig->trustHostKey());
    // The space in the name shows that the path reaches scp as one argument.
    const QString local = m_dir->path() + QStringLiteral("/up load.txt");
    QVERIFY(writeFile(local, "payload\n"));
    const QString remote = m_rig->remoteHome() + QStringLiteral("/got.txt");
    SshExecResult r = SshSession::scp(m_rig->target(), local, remote, {}, 30000);
    QVERIFY2(r.ok, qPrintable(r.stderrText));
    QVERIFY(r.output.isEmpty());
    QCOMPARE(readFile(remote), QByteArray("payload\n"));

    // The login works and the copy itself fails, so the code is scp's own and not one of the
    // connection codes.
    r = SshSession::scp(m_rig->target(), local, m_rig->remoteHome() + QStringLiteral("/no/such/dir/x"), {}, 30000);
    QVERIFY(!r.ok);
    QCOMPARE(r.errorCode, QStringLiteral("scp_failed"));
    QVERIFY(!r.message.isEmpty());

    // Here the local side is missing, and scp's own words have to reach the message.
    r = SshSession::scp(m_rig->target(), m_dir->path() + QStringLiteral("/missing"), remote, {}, 30000);
    QVERIFY(!r.ok);
    QVERIFY(r.message.contains(QLatin1String("No such file")));
}

void TestSshSession::probe()
{
    REQUIRE_RIG();
    const SshExecResult r = SshSession::echoUname(m_rig->target(), true, 45000);
    QVERIFY2(r.ok, qPrintable(r.stderrText));
    // The rig's server runs on this machine, so a local uname must give the same line as the
    // remote one.
    QProcess uname;
    uname.start(QStringLiteral("uname"), {QStringLiteral("-a")});
    QVERIFY(uname.waitForFinished(10000));
    const QString local = QString::fromUtf8(uname.readAllStandardOutput()).trimmed();
    // The answer carries more than uname's line: the uname part is picked out here, and the shell
    // is read from the same text below.
    QCOMPARE(SshHostPlatform::unameFromIdentity(r.output), local);
    QCOMPARE(SshHostPlatform::detect(r.output), SshHostPlatform::detect(local));
    QVERIFY(!SshHostPlatform::shellFromIdentity(r.output, SshHostPlatform::detect(local)).isEmpty());
}

void TestSshSession::proxyJumpToItself()
{
    REQUIRE_RIG();
    // The jump connection is ssh's own child and takes no -o options: its
    // key must be known.
    // ssh refuses a jump to the very name it connects to: the jump goes by
    // "localhost".
    QVERIFY(m_rig->trustHostKey());
    QVERIFY(m_rig->trustHostKey(QStringLiteral("localhost")));
    SshHostConfig c = m_rig->target();
    c.proxyJump = QStringLiteral("%1@localhost:%2").arg(m_rig->user()).arg(m_rig->port());
    c.jumpHops = {m_rig->target()};
    // sshd sets SSH_CLIENT to the address, client port and server port of the connection, so the
    // second line starts with the address the jump came from.
    const SshExecResult r = SshSession::exec(c, QStringLiteral("echo through; echo \"$SSH_CLIENT\""), {}, 30000);
    QVERIFY2(r.ok, qPrintable(r.stderrText));
    QVERIFY(r.output.startsWith(QLatin1String("through\n127.0.0.1 ")));
}

// ssh asks the askpass program, which is the built program: it answers from
// the store with the passphrase of the key.
void TestSshSession::passphraseFromStore()
{
    REQUIRE_RIG();
    QVERIFY(m_rig->trustHostKey());
    const QString key = m_rig->clientHome() + QStringLiteral("/.ssh/id_locked");
    // The key file is encrypted with the same passphrase that goes into the store below, so the
    // login depends on the stored text being found by the key's path.
    QVERIFY(SshRig::makeKey(key, QStringLiteral("open sesame")));
    QVERIFY(m_rig->authorize(key + QStringLiteral(".pub")));
    QVERIFY(SshCredentialStore::writePassphrase(key, QStringLiteral("open sesame")));
    // Puts an empty passphrase in the store at the end, also when a check fails.
    const auto forget = qScopeGuard([key] { (void)SshCredentialStore::writePassphrase(key, QString()); });
    SshHostConfig c = m_rig->target();
    // Replaces the target's list of keys, so no unlocked key named there can let the run in.
    c.identityFiles = {key};
    const SshExecResult r = SshSession::exec(c, QStringLiteral("echo unlocked"), {}, 30000);
    QVERIFY2(r.ok, qPrintable(r.errorCode + QLatin1Char(' ') + r.stderrText));
    QCOMPARE(r.output, QStringLiteral("unlocked"));
}

// A stand-in ssh runs $SSH_ASKPASS with the prompts a password login through a
// jump host would show, and prints what came back.
void TestSshSession::scriptedPrompts()
{
    QTemporaryDir bin;
    // Prompts that must reach the user get four seconds and are then killed:
    // nobody answers the dialog here.
    const QByteArray script = R"(#!/bin/sh
ask() { out=$("$SSH_ASKPASS" "$1"); rc=$?; echo "$1=$out rc=$rc"; }
askUser() { out=$(timeout -s KILL 4 "$SSH_ASKPASS" "$1" </dev/null); rc=$?; echo "$1=$out rc=$rc"; }
echo "target=$VORLEX_SSH_TARGET chain=$VORLEX_SSH_CHAIN require=$SSH_ASKPASS_REQUIRE"
ask "deploy@web's password: "
ask "(jump@bastion) Password:"
askUser "mallory@web's password: "
askUser "Verification code: "
exit 0
)";
    // The owner's execute bit is needed for the script to be run as ssh.
    QVERIFY(writeFile(bin.path() + QStringLiteral("/ssh"), script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    PathOverride path(bin.path(), false);

    SshHostConfig c = named(QStringLiteral("web"), QStringLiteral("deploy"));
    c.port = 2222;
    SshHostConfig hop = named(QStringLiteral("bastion"), QStringLiteral("jump"));
    hop.port = 2200;
    c.jumpHops = {hop};
    c.proxyJump = QStringLiteral("jump@bastion:2200");
    // The two answers come from different places: the target's from the session secret typed for
    // this run, the jump host's from the password store.
    SshCredentialStore::setSessionSecret(QStringLiteral("deploy@web:2222"), QStringLiteral("typed-now"));
    // The prompt names jump@bastion without a port. The chain holds jump@bastion:2200, which
    // supplies the port needed to find this entry.
    QVERIFY(SshCredentialStore::writePassword(QStringLiteral("jump@bastion:2200"), QStringLiteral("kept-for-jump")));
    // A password does exist for this user, but mallory@web is not in the chain. The prompt must
    // stay unanswered, or a server could ask for a password kept for another login.
    QVERIFY(SshCredentialStore::writePassword(QStringLiteral("mallory@web:22"), QStringLiteral("not-for-you")));
    const auto forget = qScopeGuard([] {
        (void)SshCredentialStore::removePassword(QStringLiteral("jump@bastion:2200"));
        (void)SshCredentialStore::removePassword(QStringLiteral("mallory@web:22"));
    });

    // The limit leaves room for the two prompts that are each left waiting for four seconds.
    const SshExecResult r = SshSession::exec(c, QStringLiteral("true"), {}, 60000);
    QVERIFY2(r.ok, qPrintable(r.stderrText));
    const QStringList lines = r.output.split(QLatin1Char('\n'));
    // Shows stderr as well, which the comparison below would not print.
    if (lines.size() != 5)
        qWarning("stand-in said: %s / %s", qPrintable(r.output), qPrintable(r.stderrText));
    // An answered prompt gives its secret and status 0. The two prompts left to the user are
    // killed: no text and status 137, which is 128 plus signal 9.
    QCOMPARE(lines, QStringList({"target=deploy@web:2222 chain=deploy@web:2222;jump@bastion:2200 require=force",
                                 "deploy@web's password: =typed-now rc=0",
                                 "(jump@bastion) Password:=kept-for-jump rc=0",
                                 "mallory@web's password: = rc=137",
                                 "Verification code: = rc=137"}));
}

// Two aliases with the same user, host name and port, each behind its own
// proxy to its own machine under its own host key alias: each run reaches
// its own machine, checked against its own key, though the first leaves a
// shared connection open.
void TestSshSession::aliasesToOneHostNameShareNoMaster()
{
    REQUIRE_RIG();
    QTemporaryDir other(TestEnv::root() + QStringLiteral("/rigB-XXXXXX"));
    QVERIFY(other.isValid());
    SshRig rigB(other.path());
    QString error;
    // Kept and checked later, because the client home has to be put back first even when the
    // second rig fails to start.
    const bool started = rigB.start(&error);
    // The rig's client home is every later ssh child's again.
    QVERIFY(SshRig::useClientHome(m_rig->clientHome()));
    QVERIFY2(started, qPrintable(error));
    // Both servers accept the same client key, so a login can't fail just because it reached the
    // wrong machine; the host key and $HOME tell them apart.
    QVERIFY(rigB.authorize(m_rig->clientKey() + QStringLiteral(".pub")));
    // The reader ends with the writer: left reading, it held the socket
    // open, and sshd's session stayed on after the master had gone.
    const auto relay = [](quint16 port) {
        // Bash opens the port as descriptor 3. A background cat copies the server's bytes to
        // stdout while the front cat feeds stdin to the server; when stdin ends, the background
        // one is killed.
        return QStringLiteral("bash -c 'exec 3<>/dev/tcp/127.0.0.1/%1; cat <&3 & r=$!; cat >&3; kill $r'").arg(port);
    };
    // ssh gathers settings from each block that matches, so both aliases add the shared block to
    // their own. Names under .invalid don't resolve, so the host can be reached through the
    // proxies alone.
    const QString config = QStringLiteral("Host boxA\n  HostKeyAlias boxa\n  ProxyCommand %1\n"
                                          "Host boxB\n  HostKeyAlias boxb\n  ProxyCommand %2\n"
                                          "Host boxA boxB\n  HostName shared.invalid\n  User %3\n  IdentityFile %4\n"
                                          "  IdentitiesOnly yes\n  UserKnownHostsFile %5\n")
                               .arg(relay(m_rig->port()), relay(rigB.port()), m_rig->user(), m_rig->clientKey(),
                                    m_rig->knownHostsFile());
    const QString configFile = m_rig->clientHome() + QStringLiteral("/.ssh/config");
    QVERIFY(writeFile(configFile, config.toUtf8()));
    const auto removeConfig = qScopeGuard([configFile] { QFile::remove(configFile); });
    // HostKeyAlias makes ssh look up boxa and boxb in place of the shared host name. A proxy
    // leading to the other machine would therefore fail on the host key.
    QVERIFY(writeFile(m_rig->knownHostsFile(),
                      (QStringLiteral("boxa ") + m_rig->hostPublicKey().section(QLatin1Char(' '), 0, 1) + QStringLiteral("\nboxb ")
                       + rigB.hostPublicKey().section(QLatin1Char(' '), 0, 1) + QLatin1Char('\n'))
                          .toUtf8()));
    SshArgOptions options;
    options.useControlMaster = SshCommand::controlMasterSupported();
    if (!options.useControlMaster)
        QSKIP("no connection sharing on this system");
    // The third round returns to boxA after boxB has run, so a shared connection left by either
    // alias would show if it were picked up by the wrong one.
    for (const auto &[alias, home] : {std::pair{QStringLiteral("boxA"), m_rig->remoteHome()},
                                      std::pair{QStringLiteral("boxB"), rigB.remoteHome()},
                                      std::pair{QStringLiteral("boxA"), m_rig->remoteHome()}}) {
        // Resolving goes through ssh's own reading of the config file, so both aliases come back
        // with the same host name and differ in their proxy and key alias.
        const SshHostConfig target = SshCommand::resolveWithSsh(alias);
        QVERIFY2(target.resolvedBySsh, qPrintable(alias));
        QCOMPARE(target.hostName, QStringLiteral("shared.invalid"));
        const SshExecResult r = SshSession::exec(target, QStringLiteral("printf '%s' \"$HOME\""), options, 30000);
        QVERIFY2(r.ok, qPrintable(alias + QLatin1Char(' ') + r.stderrText));
        // Each rig has its own remote home, so this text tells which machine answered. printf adds
        // no newline.
        QCOMPARE(r.stdoutText, home);
    }
}

// One alias whose key a `Match exec` picks: a key the server ties to a
// forced command reaches another place than the user's plain key, so a run
// with the plain key never rides the master the other key made.
void TestSshSession::anotherKeyOfOneAliasSharesNoMaster()
{
    REQUIRE_RIG();
    SshArgOptions options;
    options.useControlMaster = SshCommand::controlMasterSupported();
    if (!options.useControlMaster)
        QSKIP("no connection sharing on this system");
    QVERIFY(m_rig->trustHostKey());
    const QString forcedKey = m_rig->clientHome() + QStringLiteral("/.ssh/id_forced");
    // Clears any earlier pair so that the new key is made at an unused path.
    QFile::remove(forcedKey);
    QFile::remove(forcedKey + QStringLiteral(".pub"));
    QVERIFY(SshRig::makeKey(forcedKey));
    const QString forcedPub = forcedKey + QStringLiteral(".with-command.pub");
    QFile pub(forcedKey + QStringLiteral(".pub"));
    QVERIFY(pub.open(QIODevice::ReadOnly));
    // In a list of authorized keys, a command option before the key makes sshd run that command in
    // place of the one asked for. A login with this key prints FORCED, whatever exec sends.
    QVERIFY(writeFile(forcedPub, "command=\"printf FORCED\" " + pub.readAll()));
    QVERIFY(m_rig->authorize(forcedPub));
    const QString flag = m_rig->clientHome() + QStringLiteral("/use-forced-key");
    // The Match block applies while the flag file exists. IdentityFile entries add up in file
    // order, so the forced key then stands first, before the plain key from the Host block.
    const QString config = QStringLiteral("Match host keyed exec \"test -e %1\"\n  IdentityFile %2\n"
                                          "Host keyed\n  HostName 127.0.0.1\n  Port %3\n  User %4\n  IdentityFile %5\n"
                                          "  IdentitiesOnly yes\n  UserKnownHostsFile %6\n")
                               .arg(flag, forcedKey, QString::number(m_rig->port()), m_rig->user(), m_rig->clientKey(),
                                    m_rig->knownHostsFile());
    const QString configFile = m_rig->clientHome() + QStringLiteral("/.ssh/config");
    QVERIFY(writeFile(configFile, config.toUtf8()));
    const auto removeConfig = qScopeGuard([configFile, flag] {
        QFile::remove(configFile);
        QFile::remove(flag);
    });
    // The forced run leaves a shared connection behind. If the plain run rode on it, it would
    // print FORCED instead of the home folder; the third round checks the way back.
    for (const auto &[forced, said] : {std::pair{true, QStringLiteral("FORCED")}, std::pair{false, m_rig->remoteHome()},
                                       std::pair{true, QStringLiteral("FORCED")}}) {
        // The order of rounds matters: the flag is there to be removed in the second round because
        // the first one wrote it.
        if (forced)
            QVERIFY(writeFile(flag, "1"));
        else
            QVERIFY(QFile::remove(flag));
        const SshHostConfig target = SshCommand::resolveWithSsh(QStringLiteral("keyed"));
        QVERIFY(target.resolvedBySsh);
        // Confirms that the flag really switched the key, so the output below tests connection
        // sharing and not the config.
        QCOMPARE(target.identityFiles.value(0), forced ? forcedKey : m_rig->clientKey());
        const SshExecResult r = SshSession::exec(target, QStringLiteral("printf '%s' \"$HOME\""), options, 30000);
        QVERIFY2(r.ok, qPrintable(r.stderrText));
        QCOMPARE(r.stdoutText, said);
    }
}

VORLEX_TEST_ENTRY
{
    // ssh runs this test program as its askpass program: the built program
    // answers in its place.
    if (!qEnvironmentVariableIsEmpty("VORLEX_SSH_ASKPASS")) {
        // Held in a local variable because argv[0] points into its buffer until execv has taken
        // over. The other arguments stay as they are, so ssh's prompt reaches the built program.
        QByteArray program = qgetenv("VORLEX_BINARY");
        argv[0] = program.data();
        ::execv(program.constData(), argv);
        // Reached just when execv fails, since on success it doesn't return. 127 is the shell's
        // usual status for a command not found, and ssh sees the prompt as failed.
        return 127;
    }
    TestEnv::isolate();
    QCoreApplication app(argc, argv);
    // The secure store of the built program, which answers the prompts.
    QCoreApplication::setOrganizationName(QStringLiteral("Vorlex"));
    QCoreApplication::setApplicationName(QStringLiteral("Vorlex"));
    TestSshSession tc;
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_sshsession.moc"
