#include "core/ssh/sshcommand.h"
#include "core/ssh/sshconfig.h"
#include "core/ssh/sshfsmountservice.h"
#include "tests/support/sshrig.h"
#include "tests/support/testenv.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {

SshHostConfig host(const QString &hostName, const QString &user = {}, int port = 22)
{
    SshHostConfig c;
    c.alias = hostName;
    c.hostName = hostName;
    c.user = user;
    c.port = port;
    return c;
}

// The temporary folder the control path lives in, for one test.
struct TempDirOverride {
    QTemporaryDir dir;
    QByteArray old = qgetenv("TMPDIR");
    TempDirOverride() { qputenv("TMPDIR", QFile::encodeName(dir.path())); }
    ~TempDirOverride() { qputenv("TMPDIR", old); }
};

} // namespace

class TestSshCommand : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void workedExample();
    void connectionOptions_data();
    void connectionOptions();
    void commandAndForwards();
    void scpArgs();
    void optionsEndBeforeTarget_data();
    void optionsEndBeforeTarget();
    void unsafeNames_data();
    void unsafeNames();
    void timeouts_data();
    void timeouts();
    void controlPathFolder();
    void controlKeys_data();
    void controlKeys();
    void controlPathRefused_data();
    void controlPathRefused();
    void knownHosts_data();
    void knownHosts();
    void clientProgramCandidates_data();
    void clientProgramCandidates();
    void sshfsProgramCandidates_data();
    void sshfsProgramCandidates();

private:
    QString m_key; // one public key line's type and data
};

void TestSshCommand::initTestCase()
{
    // ssh-keygen reads nothing of ~/.ssh here, but stays off the real one.
    QVERIFY(SshRig::useClientHome(QDir::homePath()));
    const QString keyPath = TestEnv::root() + QStringLiteral("/hostkey");
    QVERIFY(SshRig::makeKey(keyPath));
    QFile pub(keyPath + QStringLiteral(".pub"));
    QVERIFY(pub.open(QIODevice::ReadOnly));
    m_key = QString::fromUtf8(pub.readAll()).section(QLatin1Char(' '), 0, 1);
}

void TestSshCommand::workedExample()
{
    TempDirOverride temp;
    SshHostConfig c = host(QStringLiteral("192.0.2.10"), QStringLiteral("deploy"), 2222);
    c.alias = QStringLiteral("build");
    c.identityFiles = {QStringLiteral("/home/deploy/.ssh/id_ed25519")};
    c.proxyJump = QStringLiteral("bastion");
    SshArgOptions options;
    options.useControlMaster = true;
    options.strictHostKeyChecking = QStringLiteral("accept-new");
    const QString folder = QDir::tempPath() + QStringLiteral("/vorlex-ssh-") + QString::number(::getuid());
    const QStringList expected{
        "-T", "-o", "BatchMode=no", "-o", "StrictHostKeyChecking=accept-new", "-o", "UpdateHostKeys=no",
        "-o", "ServerAliveInterval=30", "-o", "ConnectTimeout=20", "-p", "2222", "-l", "deploy",
        "-i", "/home/deploy/.ssh/id_ed25519", "-o", "ProxyJump=bastion", "-o", "ForwardAgent=no",
        "-o", "ControlMaster=auto", "-o", "ControlPath=" + folder + "/vorlex-ssh-" + SshCommand::controlKey(c), "-o", "ControlPersist=60",
        "--", "192.0.2.10", "uname -a"};
    QCOMPARE(SshCommand::buildArgs(c, QStringLiteral("uname -a"), options), expected);
}

void TestSshCommand::connectionOptions_data()
{
    QTest::addColumn<SshHostConfig>("config");
    QTest::addColumn<QStringList>("present");
    QTest::addColumn<QStringList>("absent");
    QTest::newRow("port 22 adds no port") << host("h", "", 22) << QStringList{} << QStringList{"-p", "-P"};
    QTest::newRow("port 0 adds no port") << host("h", "", 0) << QStringList{} << QStringList{"-p", "-P"};
    QTest::newRow("negative port adds no port") << host("h", "", -4) << QStringList{} << QStringList{"-p", "-P"};
    QTest::newRow("other port") << host("h", "", 2200) << QStringList{"-p", "2200"} << QStringList{"-P"};
    QTest::newRow("user of spaces adds no -l") << host("h", "   ") << QStringList{} << QStringList{"-l"};
    SshHostConfig proxy = host("h");
    proxy.proxyJump = QStringLiteral(" NoNe ");
    proxy.proxyCommand = QStringLiteral(" nc %h %p ");
    QTest::newRow("jump of none gives the command") << proxy << QStringList{"ProxyCommand=nc %h %p"}
                                                    << QStringList{"ProxyJump=NoNe"};
    proxy.proxyJump = QStringLiteral("j");
    QTest::newRow("jump beats the command") << proxy << QStringList{"ProxyJump=j"} << QStringList{"ProxyCommand=nc %h %p"};
    proxy.proxyJump = QStringLiteral("none");
    proxy.proxyCommand = QStringLiteral("NONE");
    QTest::newRow("both none") << proxy << QStringList{} << QStringList{"ProxyJump=none", "ProxyCommand=NONE"};
    SshHostConfig flags = host("h");
    flags.identitiesOnly = true;
    flags.forwardAgent = true;
    flags.identityFiles = {QStringLiteral("  "), QStringLiteral("/k")};
    QTest::newRow("flags and one identity") << flags << QStringList{"IdentitiesOnly=yes", "ForwardAgent=yes", "/k"}
                                            << QStringList{"ForwardAgent=no"};
}

void TestSshCommand::connectionOptions()
{
    QFETCH(SshHostConfig, config);
    QFETCH(QStringList, present);
    QFETCH(QStringList, absent);
    const QStringList args = SshCommand::buildArgs(config, {}, {});
    for (const QString &item : present)
        QVERIFY2(args.contains(item), qPrintable(item));
    for (const QString &item : absent)
        QVERIFY2(!args.contains(item), qPrintable(item));
    QCOMPARE(args.count(QStringLiteral("-i")), config.identityFiles.isEmpty() ? 0 : 1);
    if (config.port > 0 && config.port != 22) {
        const QStringList scp = SshCommand::buildScpArgs(config, QStringLiteral("/l"), QStringLiteral("/r"), {});
        QCOMPARE(scp.at(scp.indexOf(QStringLiteral("-P")) + 1), QString::number(config.port));
    }
}

void TestSshCommand::commandAndForwards()
{
    const SshHostConfig c = host(QStringLiteral("h"), QStringLiteral("u"));
    QCOMPARE(SshCommand::buildArgs(c, QStringLiteral("   "), {}).last(), QStringLiteral("h"));
    QCOMPARE(SshCommand::buildArgs(c, QStringLiteral(" ls -l "), {}).last(), QStringLiteral(" ls -l "));
    SshHostConfig aliasOnly = host(QString());
    aliasOnly.alias = QStringLiteral("al");
    QCOMPARE(SshCommand::buildArgs(aliasOnly, {}, {}).last(), QStringLiteral("al"));

    SshArgOptions sharing;
    sharing.useControlMaster = true;
    const QStringList local = SshCommand::buildForwardArgs(c, SshCommand::Local, 8000, 9000, sharing);
    QCOMPARE(local.mid(0, 5), QStringList({"-N", "-o", "ExitOnForwardFailure=yes", "-L", "127.0.0.1:8000:127.0.0.1:9000"}));
    QVERIFY(!local.join(' ').contains(QLatin1String("ControlMaster")));
    QCOMPARE(local.last(), QStringLiteral("h"));
    QCOMPARE(SshCommand::buildForwardArgs(c, SshCommand::Remote, 8000, 9000, {}).mid(3, 2),
             QStringList({"-R", "127.0.0.1:9000:127.0.0.1:8000"}));
    QCOMPARE(SshCommand::buildForwardArgs(c, SshCommand::Dynamic, 1080, 9000, {}).mid(3, 2),
             QStringList({"-D", "127.0.0.1:1080"}));
    QCOMPARE(SshCommand::buildForwardArgs(c, SshCommand::ForwardMode(7), 1, 2, {}).at(3), QStringLiteral("-L"));
    QCOMPARE(SshCommand::buildTunnelArgs(c, 1, 2, {}), SshCommand::buildForwardArgs(c, SshCommand::Local, 1, 2, {}));
}

void TestSshCommand::scpArgs()
{
    SshArgOptions options;
    options.useControlMaster = true;
    options.knownHostsFile = QStringLiteral(" /k h ");
    const QStringList args =
        SshCommand::buildScpArgs(host(QStringLiteral("h"), QStringLiteral(" u "), 2200), QStringLiteral(" a b"),
                                 QStringLiteral("/r s"), options);
    QVERIFY(!args.contains(QStringLiteral("-l")));
    QVERIFY(!args.contains(QStringLiteral("-T")));
    QVERIFY(!args.join(' ').contains(QLatin1String("ControlMaster")));
    QVERIFY(args.contains(QStringLiteral("UserKnownHostsFile= /k h ")));
    QCOMPARE(args.mid(args.size() - 3), QStringList({"--", " a b", "u@h:/r s"}));
    QCOMPARE(SshCommand::destination(host(QStringLiteral("h"), QStringLiteral("  "))), QStringLiteral("h"));
}

void TestSshCommand::optionsEndBeforeTarget_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("remote command") << "exec";
    QTest::newRow("forward") << "forward";
    QTest::newRow("upload") << "scp";
}

// A host ssh could read as an option stays a host: "--" ends the options.
void TestSshCommand::optionsEndBeforeTarget()
{
    QFETCH(QString, kind);
    const SshHostConfig c = host(QStringLiteral("-oProxyCommand=touch /tmp/x"));
    QStringList args;
    QString target = c.hostName;
    if (kind == QLatin1String("exec")) {
        args = SshCommand::buildArgs(c, QStringLiteral("true"), {});
        args.removeLast();
    } else if (kind == QLatin1String("forward")) {
        args = SshCommand::buildForwardArgs(c, SshCommand::Local, 1, 2, {});
    } else {
        args = SshCommand::buildScpArgs(c, QStringLiteral("/l"), QStringLiteral("/r"), {});
        args.removeLast();
        target = QStringLiteral("/l");
    }
    QCOMPARE(args.last(), target);
    QCOMPARE(args.at(args.size() - 2), QStringLiteral("--"));
    QCOMPARE(args.count(QStringLiteral("--")), 1);
}

void TestSshCommand::unsafeNames_data()
{
    QTest::addColumn<SshHostConfig>("config");
    QTest::addColumn<bool>("safe");
    QTest::newRow("plain") << host("web-1", "dev-ops", 22) << true;
    QTest::newRow("user as an option") << host("h", "-oProxyCommand=x") << false;
    QTest::newRow("host as an option") << host("-oProxyCommand=x") << false;
    QTest::newRow("host as an option after blanks") << host("  -F/tmp/c") << false;
    SshHostConfig alias = host("h");
    alias.alias = QStringLiteral("-V");
    QTest::newRow("alias as an option") << alias << false;
    QTest::newRow("line feed in the host") << host("h\nProxyCommand x") << false;
    QTest::newRow("escape in the user") << host("h", QStringLiteral("u\x1b[2J")) << false;
    QTest::newRow("delete in the host") << host(QStringLiteral("h\x7f")) << false;
    QTest::newRow("C1 control in the host") << host(QStringLiteral("h\u0085")) << false;
    QTest::newRow("NUL in the user") << host("h", QString(QChar(0))) << false;
    SshHostConfig hop = host("h");
    hop.jumpHops = {host("j", "-oProxyCommand=x")};
    QTest::newRow("jump host user as an option") << hop << false;
    SshHostConfig jumpText = host("h");
    jumpText.proxyJump = QStringLiteral("ok,-oProxyCommand=x");
    QTest::newRow("jump text naming an option") << jumpText << false;
}

void TestSshCommand::unsafeNames()
{
    QFETCH(SshHostConfig, config);
    QTEST(SshCommand::isSafeTarget(config), "safe");
}

void TestSshCommand::timeouts_data()
{
    QTest::addColumn<int>("hops");
    QTest::addColumn<bool>("proxy");
    QTest::addColumn<int>("ms");
    QTest::addColumn<int>("expected");
    QTest::newRow("no proxy, default") << 0 << false << 0 << 45000;
    QTest::newRow("no proxy, long") << 0 << false << 300000 << 300000;
    QTest::newRow("command proxy, no hop") << 0 << true << 20000 << 50000;
    QTest::newRow("three hops") << 3 << false << 45000 << 135000;
    QTest::newRow("five hops capped") << 5 << false << 45000 << 180000;
}

void TestSshCommand::timeouts()
{
    QFETCH(int, hops);
    QFETCH(bool, proxy);
    QFETCH(int, ms);
    SshHostConfig c = host(QStringLiteral("h"));
    if (proxy)
        c.proxyCommand = QStringLiteral("nc %h %p");
    for (int i = 0; i < hops; ++i)
        c.jumpHops << host(QStringLiteral("j%1").arg(i));
    QTEST(SshCommand::effectiveTimeoutMs(c, ms), "expected");
}

void TestSshCommand::controlPathFolder()
{
    TempDirOverride temp;
    const QString path = SshCommand::defaultControlPath(host(QStringLiteral("h")));
    const QString folder = QDir::tempPath() + QStringLiteral("/vorlex-ssh-") + QString::number(::getuid());
    QCOMPARE(path, folder + QStringLiteral("/vorlex-ssh-") + SshCommand::controlKey(host(QStringLiteral("h"))));
    QVERIFY(!path.contains(QLatin1Char('%')));
    struct stat st {};
    QCOMPARE(::lstat(QFile::encodeName(folder).constData(), &st), 0);
    QCOMPARE(int(st.st_mode & 0777), 0700);
    QCOMPARE(SshCommand::defaultControlPath(host(QStringLiteral("h"))), path);
}

// Two targets share a master only when nothing that decides where the
// connection goes differs.
void TestSshCommand::controlKeys_data()
{
    QTest::addColumn<SshHostConfig>("a");
    QTest::addColumn<SshHostConfig>("b");
    QTest::addColumn<bool>("shared");
    const SshHostConfig base = host(QStringLiteral("h"), QStringLiteral("u"), 22);
    SshHostConfig b = base;
    b.identityFiles = {QStringLiteral("/other/key")};
    QTest::newRow("another key, which a server may tie to a forced command") << base << b << false;
    QTest::newRow("the same, no field differs") << base << base << true;
    b = base;
    b.proxyCommand = QStringLiteral("nc gateway %p");
    QTest::newRow("another proxy command") << base << b << false;
    b = base;
    b.proxyJump = QStringLiteral("bastion");
    QTest::newRow("another jump host") << base << b << false;
    b = base;
    b.hostKeyAlias = QStringLiteral("boxb");
    QTest::newRow("another host key alias") << base << b << false;
    b = base;
    b.port = 2222;
    QTest::newRow("another port") << base << b << false;
    b = base;
    b.user = QStringLiteral("v");
    QTest::newRow("another user") << base << b << false;
    SshHostConfig resolvedA = base;
    resolvedA.resolvedBySsh = true;
    resolvedA.alias = QStringLiteral("boxA");
    SshHostConfig resolvedB = resolvedA;
    resolvedB.alias = QStringLiteral("boxB");
    QTest::newRow("two aliases ssh resolves alike") << resolvedA << resolvedB << false;
    SshHostConfig hop = base;
    hop.proxyJump = QStringLiteral("j");
    hop.jumpHops = {host(QStringLiteral("j1"))};
    SshHostConfig otherHop = hop;
    otherHop.jumpHops = {host(QStringLiteral("j2"))};
    QTest::newRow("a jump host reaching another machine") << hop << otherHop << false;
}

void TestSshCommand::controlKeys()
{
    QFETCH(SshHostConfig, a);
    QFETCH(SshHostConfig, b);
    QFETCH(bool, shared);
    TempDirOverride temp;
    SshArgOptions options;
    options.useControlMaster = true;
    const auto pathOf = [&options](const SshHostConfig &c) {
        const QStringList args = SshCommand::buildArgs(c, {}, options);
        for (const QString &arg : args) {
            if (arg.startsWith(QLatin1String("ControlPath=")))
                return arg;
        }
        return QString();
    };
    QVERIFY(!pathOf(a).isEmpty());
    QCOMPARE(pathOf(a) == pathOf(b), shared);
}

void TestSshCommand::controlPathRefused_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("folder open to others") << "mode";
    QTest::newRow("link to a folder of ours") << "link";
    QTest::newRow("a file in its place") << "file";
    QTest::newRow("folder of another user") << "owner";
}

// Someone who made the folder first, or left it open, does not get our
// sockets: no connection sharing then.
void TestSshCommand::controlPathRefused()
{
    QFETCH(QString, how);
    TempDirOverride temp;
    const QString folder = QDir::tempPath() + QStringLiteral("/vorlex-ssh-") + QString::number(::getuid());
    const QByteArray native = QFile::encodeName(folder);
    if (how == QLatin1String("mode")) {
        QCOMPARE(::mkdir(native.constData(), 0777), 0);
        QCOMPARE(::chmod(native.constData(), 0777), 0);
    } else if (how == QLatin1String("link")) {
        QVERIFY(QDir().mkpath(temp.dir.path() + QStringLiteral("/elsewhere")));
        ::chmod(QFile::encodeName(temp.dir.path() + QStringLiteral("/elsewhere")).constData(), 0700);
        QVERIFY(QFile::link(temp.dir.path() + QStringLiteral("/elsewhere"), folder));
    } else if (how == QLatin1String("file")) {
        QFile file(folder);
        QVERIFY(file.open(QIODevice::WriteOnly));
    } else {
        if (::getuid() != 0)
            QSKIP("making a folder of another user needs root");
        QCOMPARE(::mkdir(native.constData(), 0700), 0);
        QCOMPARE(::chown(native.constData(), 65534, 65534), 0);
    }
    QCOMPARE(SshCommand::defaultControlPath(host(QStringLiteral("h"))), QString());
    SshArgOptions options;
    options.useControlMaster = true;
    const QString args = SshCommand::buildArgs(host(QStringLiteral("h")), {}, options).join(' ');
    QVERIFY(!args.contains(QLatin1String("ControlPath")));
    QVERIFY(!args.contains(QLatin1String("ControlMaster")));
}

void TestSshCommand::knownHosts_data()
{
    QTest::addColumn<QString>("lines"); // "KEY" stands for a key's type and data
    QTest::addColumn<bool>("hashed");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<bool>("withKeygen");
    QTest::addColumn<bool>("withoutKeygen");
    QTest::newRow("plain host, default port") << "web KEY" << false << "web" << 22 << true << true;
    QTest::newRow("plain host, port 0") << "web KEY" << false << "web" << 0 << true << true;
    QTest::newRow("bracketed host on its port") << "[web]:2222 KEY" << false << "web" << 2222 << true << true;
    QTest::newRow("plain host only, other port") << "web KEY" << false << "web" << 2222 << false << false;
    QTest::newRow("bracketed host, default port asked") << "[web]:2222 KEY" << false << "web" << 22 << false << false;
    QTest::newRow("another port") << "[web]:2222 KEY" << false << "web" << 2200 << false << false;
    QTest::newRow("letter case ignored") << "WEB KEY" << false << "web" << 22 << true << true;
    QTest::newRow("second name of a list") << "db1,web KEY" << false << "web" << 22 << true << true;
    QTest::newRow("hashed entry") << "web KEY" << true << "web" << 22 << true << false;
    QTest::newRow("hashed bracketed entry") << "[web]:2222 KEY" << true << "web" << 2222 << true << false;
    // ssh-keygen reports a marked line as found; the text scan never matches it.
    QTest::newRow("revoked marker") << "@revoked web KEY" << false << "web" << 22 << true << false;
    QTest::newRow("comment") << "# web KEY" << false << "web" << 22 << false << false;
    QTest::newRow("blank host") << "web KEY" << false << "  " << 22 << false << false;
}

void TestSshCommand::knownHosts()
{
    QFETCH(QString, lines);
    QFETCH(bool, hashed);
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(bool, withKeygen);
    QFETCH(bool, withoutKeygen);
    QTemporaryDir dir;
    const QString file = dir.path() + QStringLiteral("/known_hosts");
    {
        QFile out(file);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(QString(lines).replace(QLatin1String("KEY"), m_key).toUtf8() + '\n');
    }
    if (hashed) {
        QProcess keygen;
        keygen.start(QStringLiteral("ssh-keygen"), {QStringLiteral("-H"), QStringLiteral("-f"), file});
        QVERIFY(keygen.waitForFinished(20000));
        QCOMPARE(keygen.exitCode(), 0);
        QFile in(file);
        QVERIFY(in.open(QIODevice::ReadOnly));
        QVERIFY(in.readAll().startsWith("|1|"));
    }
    QVERIFY(!SshCommand::findSshKeygenBinary().isEmpty());
    QCOMPARE(SshCommand::knownHostsContains(host, port, file), withKeygen);

    const QByteArray path = qgetenv("PATH");
    const auto restore = qScopeGuard([path] { qputenv("PATH", path); });
    qputenv("PATH", QFile::encodeName(dir.path()));
    QVERIFY(SshCommand::findSshKeygenBinary().isEmpty());
    QCOMPARE(SshCommand::knownHostsContains(host, port, file), withoutKeygen);
}

namespace {
// Files that exist, and "name=path" answers of the search path.
ProgramProbe fakeProbe(const QStringList &files, const QStringList &path)
{
    return {[files](const QString &file) { return files.contains(file); },
            [path](const QString &name) {
                for (const QString &entry : path) {
                    if (entry.section(QLatin1Char('='), 0, 0) == name)
                        return entry.section(QLatin1Char('='), 1);
                }
                return QString();
            }};
}
} // namespace

void TestSshCommand::clientProgramCandidates_data()
{
    QTest::addColumn<bool>("windows");
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QStringList>("path");
    QTest::addColumn<QString>("ssh");
    QTest::addColumn<QString>("scp");
    QTest::addColumn<QString>("keygen");
    const QString sys = QStringLiteral("C:/Windows/System32/OpenSSH/");
    const QString git = QStringLiteral("C:/Program Files/Git/usr/bin/");
    const QString sysNative = QStringLiteral("C:\\Windows\\System32\\OpenSSH\\");
    const QString gitNative = QStringLiteral("C:\\Program Files\\Git\\usr\\bin\\");
    QTest::newRow("system OpenSSH before Git's")
        << true
        << QStringList{sys + "ssh.exe", sys + "scp.exe", sysNative + "ssh-keygen.exe", git + "ssh.exe", git + "scp.exe"}
        << QStringList{} << sysNative + "ssh.exe" << sysNative + "scp.exe" << sysNative + "ssh-keygen.exe";
    QTest::newRow("only Git's programs, off the search path")
        << true << QStringList{git + "ssh.exe", git + "scp.exe", gitNative + "ssh-keygen.exe"} << QStringList{}
        << gitNative + "ssh.exe" << gitNative + "scp.exe" << gitNative + "ssh-keygen.exe";
    QTest::newRow("search path before Git's")
        << true << QStringList{git + "ssh.exe", git + "scp.exe", "D:/tools/ssh-keygen.exe"}
        << QStringList{"ssh=D:/tools/ssh.exe", "scp=D:/tools/scp.exe"} << "D:/tools/ssh.exe" << "D:/tools/scp.exe"
        << "D:/tools/ssh-keygen.exe";
    QTest::newRow("scp only beside ssh") << true << QStringList{"D:/tools/scp.exe"}
                                         << QStringList{"ssh=D:/tools/ssh.exe", "ssh-keygen=E:/k/ssh-keygen.exe"}
                                         << "D:/tools/ssh.exe" << "D:/tools/scp.exe" << "E:/k/ssh-keygen.exe";
    QTest::newRow("nothing on Windows") << true << QStringList{} << QStringList{} << "" << "" << "";
    QTest::newRow("POSIX: the search path, scp and ssh-keygen beside ssh")
        << false << QStringList{"/opt/ssh/scp", "/opt/ssh/ssh-keygen", sys + "ssh.exe"}
        << QStringList{"ssh=/opt/ssh/ssh"} << "/opt/ssh/ssh" << "/opt/ssh/scp" << "/opt/ssh/ssh-keygen";
    QTest::newRow("POSIX: Windows places are not looked at")
        << false << QStringList{sys + "ssh.exe", git + "scp.exe"} << QStringList{} << "" << "" << "";
}

void TestSshCommand::clientProgramCandidates()
{
    QFETCH(bool, windows);
    QFETCH(QStringList, files);
    QFETCH(QStringList, path);
    QFETCH(QString, ssh);
    QFETCH(QString, scp);
    QFETCH(QString, keygen);
    const ProgramProbe probe = fakeProbe(files, path);
    const ProgramForm form = windows ? ProgramForm::Windows : ProgramForm::Posix;
    QCOMPARE(SshCommand::findSshBinary(probe, form), ssh);
    QCOMPARE(SshCommand::findScpBinary(probe, form), scp);
    QCOMPARE(SshCommand::findSshKeygenBinary(probe, form), keygen);
}

void TestSshCommand::sshfsProgramCandidates_data()
{
    QTest::addColumn<bool>("windows");
    QTest::addColumn<QString>("configured");
    QTest::addColumn<QStringList>("path");
    QTest::addColumn<QStringList>("expected");
    const QStringList fixed{"C:/Program Files/SSHFS-Win/bin/sshfs.exe",
                            "C:/Program Files (x86)/SSHFS-Win/bin/sshfs.exe",
                            "C:/Program Files/WinFsp/bin/sshfs-win.exe"};
    QTest::newRow("Windows: the variable, SSHFS-Win's places, then the search path")
        << true << " D:/x/sshfs.exe " << QStringList{"sshfs=C:/bin/sshfs.exe", "sshfs-win=C:/bin/sshfs-win.exe"}
        << QStringList{"D:/x/sshfs.exe"} + fixed + QStringList{"C:/bin/sshfs.exe", "C:/bin/sshfs-win.exe"};
    QTest::newRow("Windows: a blank variable is no entry") << true << "  " << QStringList{} << fixed;
    QTest::newRow("POSIX: the variable and the search path only")
        << false << "/opt/sshfs" << QStringList{"sshfs=/usr/bin/sshfs", "sshfs-win=/usr/bin/sshfs-win"}
        << QStringList{"/opt/sshfs", "/usr/bin/sshfs"};
}

void TestSshCommand::sshfsProgramCandidates()
{
    QFETCH(bool, windows);
    QFETCH(QString, configured);
    QFETCH(QStringList, path);
    QFETCH(QStringList, expected);
    QCOMPARE(SshFsMountService::candidateBinaries(fakeProbe({}, path),
                                                  windows ? ProgramForm::Windows : ProgramForm::Posix, configured),
             expected);
}

VORLEX_TEST_MAIN(TestSshCommand)
#include "tst_sshcommand.moc"
