#include "core/localapiclient/localapiclient.h"
#include "core/ssh/sshcredentialstore.h"
#include "core/ssh/sshhostinstall.h"
#include "core/ssh/sshsession.h"
#include "tests/support/sshrig.h"
#include "tests/support/testenv.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QMutex>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <atomic>
#include <memory>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <pwd.h>
#include <unistd.h>

namespace {

int modeOf(const QString &path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

bool writeFile(const QString &path, const QByteArray &bytes, QFile::Permissions mode)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    file.write(bytes);
    file.close();
    return file.setPermissions(mode);
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Every command line on the machine, read from /proc.
QStringList commandLines()
{
    QStringList lines;
    const QStringList pids = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &pid : pids) {
        bool number = false;
        pid.toInt(&number);
        if (!number)
            continue;
        QByteArray raw = readFile(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (!raw.isEmpty())
            lines << QString::fromUtf8(raw.replace('\0', ' '));
    }
    return lines;
}

bool alive(qint64 pid)
{
    if (pid <= 0 || ::kill(pid_t(pid), 0) != 0)
        return false;
    const QByteArray stat = readFile(QStringLiteral("/proc/%1/stat").arg(pid));
    const qsizetype close = stat.lastIndexOf(')');
    return close < 0 || stat.mid(close + 2, 1) != "Z";
}

// The HOME a process was started with.
QByteArray homeOf(qint64 pid)
{
    for (const QByteArray &entry : readFile(QStringLiteral("/proc/%1/environ").arg(pid)).split('\0')) {
        if (entry.startsWith("HOME="))
            return entry.mid(5);
    }
    return {};
}

// The pids of this user's processes whose command line holds "--headless
// --host" and that run with `home`, the remote home of a rig: the hosts that
// rig started, and no other host of the user on this machine.
QList<qint64> hostsUnder(const QString &home)
{
    QList<qint64> pids;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        const qint64 pid = entry.toLongLong();
        if (pid <= 0 || !alive(pid))
            continue;
        QByteArray raw = readFile(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (!raw.replace('\0', ' ').contains("--headless --host"))
            continue;
        struct stat st {};
        if (::stat(QFile::encodeName(QStringLiteral("/proc/%1").arg(pid)).constData(), &st) == 0 && st.st_uid == ::getuid()
            && homeOf(pid) == QFile::encodeName(home))
            pids << pid;
    }
    return pids;
}

// Every version folder under `bin` as placed an hour ago: what a clean-up
// keeps never depends on a folder's age.
bool ageVersions(const QString &bin)
{
    const timespec hourAgo{QDateTime::currentSecsSinceEpoch() - 3600, 0};
    const timespec times[2] = {hourAgo, hourAgo};
    for (const QString &name : QDir(bin).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        if (::utimensat(AT_FDCWD, QFile::encodeName(bin + QLatin1Char('/') + name).constData(), times, 0) != 0)
            return false;
    }
    return true;
}

// A silent stand-in named like a host, run as user nobody or as the user
// from a folder both may read; true once it runs under the host's name.
bool startLookalikeHost(const QTemporaryDir &shared, QProcess &process, bool asNobody,
                        const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment())
{
    const QString program = shared.filePath(QStringLiteral("vorlex-host"));
    if (!QFile::setPermissions(shared.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther
                                                  | QFile::ExeOther)
        || !QFile::copy(QStringLiteral(SILENT_HOST), program)
        || !QFile::setPermissions(program, QFile::ReadOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther))
        return false;
    process.setProcessEnvironment(env);
    const QStringList args{QStringLiteral("--headless"), QStringLiteral("--host")};
    if (asNobody)
        process.start(QStringLiteral("setpriv"), QStringList{QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                                                             QStringLiteral("--clear-groups"), program}
                                                     + args);
    else
        process.start(program, args);
    if (!process.waitForStarted())
        return false;
    QDeadlineTimer deadline(10000);
    while (!readFile(QStringLiteral("/proc/%1/comm").arg(process.processId())).startsWith("vorlex-host")) {
        if (deadline.hasExpired())
            return false;
        QTest::qWait(20);
    }
    return true;
}

} // namespace

class TestSshHostInstall : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void coldInstallKeepsTheTokenPrivate();
    void runningHostIsReused();
    void restartAfterRejectedToken();
    void anotherVersionRunningIsReplaced();
    void startFailures_data();
    void startFailures();
    void killStopsHostsAndCleansUp();
    void pidFileOfAnotherProcessIsLeftAlone();
    void anotherUsersHostIsNeitherReusedNorStopped();
    void listings_data();
    void listings();
    void refusals();
    void plantedInstallRunsNothing_data();
    void plantedInstallRunsNothing();
    void uploadLeavesTheDebugSectionsHere();
    void loginBannersAreNotTheHostsLine_data();
    void loginBannersAreNotTheHostsLine();
    void rcThatReadsItsInputIsRefusedCleanly();
    void loginShellsInstall_data();
    void loginShellsInstall();
    void plantedRootFilesAreNeitherTrustedNorFollowed_data();
    void plantedRootFilesAreNeitherTrustedNorFollowed();
    void olderCleanupKeepsTheRunningVersion();
    void twoWindowsAtOnceShareOneHost();
    void secondWindowWhileTheFirstHostStarts_data();
    void secondWindowWhileTheFirstHostStarts();
    void olderCleanupMidStart_data();
    void olderCleanupMidStart();
    void twoWindowsInstallWhileAnOlderOneCleansUp();
    void hostsOutsideTheRigAreLeftAlone();
    void pidOfAGoneHostNamesNoHost_data();
    void pidOfAGoneHostNamesNoHost();
    void leftUploadsOfAnOlderClient_data();
    void leftUploadsOfAnOlderClient();
    void homeOthersCanWrite_data();
    void homeOthersCanWrite();

private:
    [[nodiscard]] QList<qint64> rigHosts() const { return hostsUnder(m_rig->remoteHome()); }
    bool rigReady() const { return m_rig && m_rig->serverPid() > 0; }
    QString root() const { return m_rig->remoteHome() + QStringLiteral("/.vorlex-server"); }
    void stopHosts();
    SshHostInstallResult prepare(bool restart, QStringList *lines = nullptr);

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<SshRig> m_rig;
    QString m_rigError;
    QString m_identity;
    mode_t m_savedUmask = 022;
    // A host of the same user that the rig did not start, running beside
    // every test of the case.
    std::unique_ptr<QProcess> m_bystander;
};

#define REQUIRE_RIG()                                                                                                  \
    do {                                                                                                               \
        if (!rigReady())                                                                                               \
            QFAIL(qPrintable(QStringLiteral("SSH rig did not start: ") + m_rigError));                                  \
    } while (false)

void TestSshHostInstall::initTestCase()
{
    // The rig's sshd, and so every host it starts, runs with a common umask.
    m_savedUmask = ::umask(022);
    m_dir = std::make_unique<QTemporaryDir>(TestEnv::root() + QStringLiteral("/rig-XXXXXX"));
    QVERIFY(m_dir->isValid());
    m_rig = std::make_unique<SshRig>(m_dir->path());
    // As a stock sshd: the sftp server starts through the login shell.
    const QString sftpServer = QStringLiteral("/usr/lib/openssh/sftp-server");
    if (QFileInfo(sftpServer).isExecutable())
        m_rig->setSftpServer(sftpServer);
    if (!m_rig->start(&m_rigError)) {
        qWarning("SSH rig: %s", qPrintable(m_rigError));
        return;
    }
    QVERIFY(m_rig->trustHostKey());
    const SshExecResult probe = SshSession::echoUname(m_rig->target(), false, 45000);
    QVERIFY2(probe.ok, qPrintable(probe.stderrText));
    m_identity = probe.output;
    qputenv("VORLEX_HOST_LINUX_BINARY", QFile::encodeName(vorlexBinary()));
    m_bystander = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    m_bystander->setProcessEnvironment(env);
    m_bystander->setStandardInputFile(QProcess::nullDevice());
    m_bystander->start(vorlexBinary(), {QStringLiteral("--headless"), QStringLiteral("--host"), QStringLiteral("--api-port"),
                                        QStringLiteral("0")});
    QVERIFY(m_bystander->waitForStarted(10000));
    QByteArray said;
    QTRY_VERIFY2_WITH_TIMEOUT((said += m_bystander->readAll()).contains("\"port\""),
                              qPrintable(QString::fromUtf8(said + m_bystander->readAllStandardError())), 20000);
    QVERIFY(!hostsUnder(QDir::homePath()).isEmpty());
}

void TestSshHostInstall::cleanupTestCase()
{
    if (rigReady())
        stopHosts();
    m_rig.reset();
    // Checked after the last test and the rig's own stop, so no later probe
    // or stop ended it either; it is ended here in any case.
    const bool bystanderSurvived =
        m_bystander && m_bystander->state() == QProcess::Running && alive(m_bystander->processId());
    if (m_bystander) {
        m_bystander->kill();
        m_bystander->waitForFinished(10000);
    }
    ::umask(m_savedUmask);
    QVERIFY2(bystanderSurvived, "the host outside the rig did not outlive the case");
}

void TestSshHostInstall::init()
{
    QCoreApplication::setApplicationVersion(QString());
    qputenv("VORLEX_HOST_LINUX_BINARY", QFile::encodeName(vorlexBinary()));
}

void TestSshHostInstall::cleanup()
{
    if (rigReady())
        stopHosts();
}

void TestSshHostInstall::stopHosts()
{
    const SshExecResult r = SshSession::exec(m_rig->target(), SshHostInstall::killHostCommand(),
                                             SshHostInstall::sessionOptions(false), 30000);
    QVERIFY2(r.ok, qPrintable(r.stderrText));
    QTRY_VERIFY_WITH_TIMEOUT(rigHosts().isEmpty(), 10000);
}

SshHostInstallResult TestSshHostInstall::prepare(bool restart, QStringList *lines)
{
    return SshHostInstall::prepare(m_rig->target(), false, m_identity,
                                   [lines](const QString &line) {
                                       if (lines)
                                           lines->append(line);
                                   },
                                   restart);
}

void TestSshHostInstall::coldInstallKeepsTheTokenPrivate()
{
    REQUIRE_RIG();
    QDir(root()).removeRecursively();
    // Leftovers of an older, looser install: world-readable folder and files.
    QVERIFY(QDir().mkpath(root()));
    QVERIFY(QFile::setPermissions(root(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther
                                              | QFile::ExeOther));
    const auto loose = QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther;
    QVERIFY(writeFile(root() + QStringLiteral("/host.log"), "old log\n", loose));
    QVERIFY(writeFile(root() + QStringLiteral("/host.pid"), "1\n", loose));

    // Every command line on the machine, sampled while the host starts.
    std::atomic<bool> done{false};
    QMutex seenLock;
    QSet<QString> seen;
    std::thread sampler([&] {
        while (!done.load()) {
            const QStringList lines = commandLines();
            QMutexLocker locker(&seenLock);
            for (const QString &line : lines)
                seen.insert(line);
        }
    });
    QStringList lines;
    const SshHostInstallResult r = prepare(false, &lines);
    done = true;
    sampler.join();
    QVERIFY2(r.ok, qPrintable(r.code + QLatin1Char(' ') + r.message + QLatin1Char('\n') + lines.join(QLatin1Char('\n'))));

    QVERIFY(!r.reusedInstall);
    QVERIFY(!r.reusedRunning);
    QVERIFY(!r.versionReplaced);
    QCOMPARE(r.platform, SshHostPlatform::detect(m_identity));
    QCOMPARE(r.version, QStringLiteral(VORLEX_VERSION));
    QVERIFY2(QRegularExpression(QStringLiteral("^[0-9a-f]{64}$")).match(r.token).hasMatch(), qPrintable(r.token));
    QVERIFY(r.port > 0);
    const QString runtime = root() + QStringLiteral("/bin/%1/vorlex-host").arg(QStringLiteral(VORLEX_VERSION));
    QCOMPARE(r.remoteBinaryPath, runtime);
    QCOMPARE(modeOf(runtime), 0755);

    // The host answers with the token it printed.
    const LocalApiResponse status =
        LocalApiClient::request(QStringLiteral("127.0.0.1"), r.port, r.token, "GET", QStringLiteral("/v1/status"), {}, 10000);
    QVERIFY2(status.ok, qPrintable(status.message));
    quint16 port = 0;
    QString token;
    QString version;
    QVERIFY(SshCredentialStore::readHostSession(SshCredentialStore::identityFor(m_rig->target()), &port, &token, &version));
    QCOMPARE(port, r.port);
    QCOMPARE(token, r.token);

    // Owner-only, the older log and pid file too.
    QCOMPARE(modeOf(root()), 0700);
    QCOMPARE(modeOf(root() + QStringLiteral("/host.log")), 0600);
    QCOMPARE(modeOf(root() + QStringLiteral("/host.pid")), 0600);
    QVERIFY(readFile(root() + QStringLiteral("/host.log")).contains(r.token.toUtf8()));
    // The host keeps the user's umask for what it writes: a file written
    // through its file route gets the mode any program of the user gives it.
    const QString project = m_dir->path() + QStringLiteral("/project");
    QVERIFY(QDir().mkpath(project));
    const LocalApiResponse opened = LocalApiClient::request(QStringLiteral("127.0.0.1"), r.port, r.token, "POST",
                                                            QStringLiteral("/v1/projects/open"),
                                                            {{QStringLiteral("path"), project}}, 10000);
    QVERIFY2(opened.ok, qPrintable(opened.message));
    const LocalApiResponse written = LocalApiClient::request(
        QStringLiteral("127.0.0.1"), r.port, r.token, "POST", QStringLiteral("/v1/files/write"),
        {{QStringLiteral("path"), QStringLiteral("made.txt")}, {QStringLiteral("content"), QStringLiteral("x\n")}},
        10000);
    QVERIFY2(written.ok, qPrintable(written.message));
    QCOMPARE(readFile(project + QStringLiteral("/made.txt")), QByteArray("x\n"));
    QCOMPARE(modeOf(project + QStringLiteral("/made.txt")), 0644);
    // No upload left behind, in the root or in the shared temp folder.
    QCOMPARE(QDir(root()).entryList({QStringLiteral(".upload-*"), QStringLiteral(".installing-*")},
                                    QDir::AllEntries | QDir::Hidden),
             QStringList());
    QCOMPARE(QDir(QStringLiteral("/tmp")).entryList({QStringLiteral("vorlex-host-*")}, QDir::AllEntries), QStringList());

    // The token stood on no command line: not ssh's, not the remote shell's,
    // not the host's, during the start or after it.
    QVERIFY(!seen.isEmpty());
    for (const QString &line : std::as_const(seen)) {
        QVERIFY2(!line.contains(r.token), qPrintable(line));
        QVERIFY2(!line.contains(QLatin1String("--connection-token")), qPrintable(line));
    }
    const ProcessRun ps = runProgram(QStringLiteral("ps"), {QStringLiteral("-eo"), QStringLiteral("args")});
    QVERIFY(ps.out.contains("--headless --host --api-port 0"));
    QVERIFY(!ps.out.contains(r.token.toUtf8()));
    for (const QString &line : std::as_const(lines))
        QVERIFY2(!line.contains(r.token), qPrintable(line));
    QVERIFY(lines.contains(QStringLiteral("Starting Vorlex host on 127.0.0.1 (token required)…")));
    QCOMPARE(lines.last(), QStringLiteral("Removed leftover Vorlex host versions (kept %1).").arg(QStringLiteral(VORLEX_VERSION)));
}

void TestSshHostInstall::runningHostIsReused()
{
    REQUIRE_RIG();
    const SshHostInstallResult first = prepare(false);
    QVERIFY2(first.ok, qPrintable(first.message));
    const QList<qint64> hosts = rigHosts();
    QCOMPARE(hosts.size(), 1);
    QStringList lines;
    const SshHostInstallResult again = prepare(false, &lines);
    QVERIFY2(again.ok, qPrintable(again.message));
    QVERIFY(again.reusedRunning);
    QVERIFY(again.reusedInstall);
    QCOMPARE(again.port, first.port);
    QCOMPARE(again.token, first.token);
    QCOMPARE(rigHosts(), hosts);
    QCOMPARE(lines.last(), QStringLiteral("Reusing the Vorlex host already listening on 127.0.0.1:%1").arg(first.port));
}

void TestSshHostInstall::restartAfterRejectedToken()
{
    REQUIRE_RIG();
    const SshHostInstallResult first = prepare(false);
    QVERIFY2(first.ok, qPrintable(first.message));
    const QList<qint64> before = rigHosts();
    QCOMPARE(before.size(), 1);
    QStringList lines;
    const SshHostInstallResult restarted = prepare(true, &lines);
    QVERIFY2(restarted.ok, qPrintable(restarted.message));
    QVERIFY(!restarted.reusedRunning);
    QVERIFY(restarted.reusedInstall);
    QVERIFY(restarted.token != first.token);
    QVERIFY(lines.contains(QStringLiteral("Host rejected the previous token. Restarting Vorlex host…")));
    QVERIFY(lines.contains(QStringLiteral("Starting existing Vorlex host (or reusing it if already running)…")));
    QTRY_VERIFY_WITH_TIMEOUT(!alive(before.first()), 10000);
    QCOMPARE(rigHosts().size(), 1);
    // The restart removed the pid file: made again, it is owner-only too.
    QCOMPARE(modeOf(root() + QStringLiteral("/host.pid")), 0600);
    QCOMPARE(modeOf(root() + QStringLiteral("/host.log")), 0600);
    const LocalApiResponse old = LocalApiClient::request(QStringLiteral("127.0.0.1"), restarted.port, first.token, "GET",
                                                         QStringLiteral("/v1/status"), {}, 10000);
    QVERIFY(!old.ok);
}

void TestSshHostInstall::anotherVersionRunningIsReplaced()
{
    REQUIRE_RIG();
    const SshHostInstallResult first = prepare(false);
    QVERIFY2(first.ok, qPrintable(first.message));
    const QList<qint64> before = rigHosts();
    QVERIFY(ageVersions(root() + QStringLiteral("/bin")));
    QCoreApplication::setApplicationVersion(QStringLiteral("0.0.1-other"));
    QStringList lines;
    const SshHostInstallResult replaced = prepare(false, &lines);
    QVERIFY2(replaced.ok, qPrintable(replaced.message + QLatin1Char('\n') + lines.join(QLatin1Char('\n'))));
    QVERIFY(replaced.versionReplaced);
    QVERIFY(!replaced.reusedRunning);
    QVERIFY(replaced.token != first.token);
    QVERIFY(lines.contains(QStringLiteral("Remote host version %1 does not match client 0.0.1-other. Installing the client "
                                          "version alongside and replacing the leftover process.")
                               .arg(QStringLiteral(VORLEX_VERSION))));
    QCOMPARE(replaced.remoteBinaryPath, root() + QStringLiteral("/bin/0.0.1-other/vorlex-host"));
    QTRY_VERIFY_WITH_TIMEOUT(!alive(before.first()), 10000);
    // The cleanup kept the client's version only.
    QCOMPARE(QDir(root() + QStringLiteral("/bin")).entryList(QDir::Dirs | QDir::NoDotAndDotDot),
             QStringList{QStringLiteral("0.0.1-other")});
}

void TestSshHostInstall::startFailures_data()
{
    QTest::addColumn<QString>("runtime");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("message");
    QTest::newRow("exits at once") << "/bin/false" << "start_aborted" << "Vorlex host process aborted while starting.";
    QTest::newRow("never prints a port") << QStringLiteral(SILENT_HOST) << "start_timeout"
                                         << "Vorlex host did not publish a listening port in time.";
}

void TestSshHostInstall::startFailures()
{
    REQUIRE_RIG();
    QFETCH(QString, runtime);
    QCoreApplication::setApplicationVersion(QStringLiteral("fail-%1").arg(QTest::currentDataTag()).replace(' ', '-'));
    qputenv("VORLEX_HOST_LINUX_BINARY", QFile::encodeName(runtime));
    QStringList lines;
    const SshHostInstallResult r = prepare(false, &lines);
    QVERIFY(!r.ok);
    QTEST(r.code, "code");
    QTEST(r.message, "message");
    QVERIFY(r.token.isEmpty());
    QVERIFY(lines.contains(QStringLiteral("Host failed to start: ") + r.message));
    // What the runtime printed reaches the progress lines with its secret
    // redacted.
    for (const QString &line : std::as_const(lines))
        QVERIFY2(!line.contains(QLatin1String("silent-secret-token")), qPrintable(line));
    if (runtime == QLatin1String(SILENT_HOST))
        QVERIFY(lines.last().contains(QLatin1String(R"("token":"[redacted]")")));
}

void TestSshHostInstall::killStopsHostsAndCleansUp()
{
    REQUIRE_RIG();
    const SshHostInstallResult first = prepare(false);
    QVERIFY2(first.ok, qPrintable(first.message));
    QVERIFY(QDir().mkpath(root() + QStringLiteral("/bin/old-1")));
    QVERIFY(ageVersions(root() + QStringLiteral("/bin")));
    QStringList lines;
    const SshHostKillResult r =
        SshHostInstall::kill(m_rig->target(), false, [&lines](const QString &line) { lines << line; });
    QVERIFY2(r.ok, qPrintable(r.message));
    QTRY_VERIFY_WITH_TIMEOUT(rigHosts().isEmpty(), 10000);
    QVERIFY(!QFile::exists(root() + QStringLiteral("/host.pid")));
    QCOMPARE(QDir(root() + QStringLiteral("/bin")).entryList(QDir::Dirs | QDir::NoDotAndDotDot),
             QStringList{QStringLiteral(VORLEX_VERSION)});
    QCOMPARE(lines, QStringList({"Stopping Vorlex host on the remote machine…", "Removed leftover Vorlex host versions.",
                                 "Remote Vorlex host was stopped."}));
    // Nothing running is not an error.
    QVERIFY(SshHostInstall::kill(m_rig->target(), false, {}).ok);
}

// host.pid naming a process that is not one of the user's hosts.
void TestSshHostInstall::pidFileOfAnotherProcessIsLeftAlone()
{
    REQUIRE_RIG();
    QProcess sleeper;
    sleeper.start(QStringLiteral("sleep"), {QStringLiteral("60")});
    QVERIFY(sleeper.waitForStarted());
    const auto end = qScopeGuard([&sleeper] {
        sleeper.kill();
        sleeper.waitForFinished();
    });
    QVERIFY(writeFile(root() + QStringLiteral("/host.pid"), QByteArray::number(sleeper.processId()) + '\n',
                      QFile::ReadOwner | QFile::WriteOwner));
    QVERIFY(SshHostInstall::kill(m_rig->target(), false, {}).ok);
    QVERIFY(!QFile::exists(root() + QStringLiteral("/host.pid")));
    QVERIFY(alive(sleeper.processId()));
    QCOMPARE(sleeper.state(), QProcess::Running);
}

void TestSshHostInstall::anotherUsersHostIsNeitherReusedNorStopped()
{
    REQUIRE_RIG();
    if (::getuid() != 0)
        QSKIP("needs root to run a process as another user");
    // A "host" of user nobody, with a log that would be reused.
    QTemporaryDir shared(QStringLiteral("/tmp/vorlex-other-XXXXXX"));
    QProcess other;
    const auto end = qScopeGuard([&other] {
        other.kill();
        other.waitForFinished();
    });
    QVERIFY(startLookalikeHost(shared, other, true));
    QVERIFY(QDir().mkpath(root()));
    QVERIFY(writeFile(root() + QStringLiteral("/host.log"),
                      R"({"mode":"host","ok":true,"port":1,"token":"not-yours","version":")" VORLEX_VERSION "\"}\n",
                      QFile::ReadOwner | QFile::WriteOwner));

    const SshExecResult probe = SshSession::exec(m_rig->target(), SshHostInstall::probeRunningCommand(),
                                                 SshHostInstall::sessionOptions(false), 30000);
    QVERIFY2(probe.ok, qPrintable(probe.stderrText));
    QCOMPARE(probe.stdoutText, QStringLiteral("STOPPED"));
    const SshHostInstallResult r = prepare(false);
    QVERIFY2(r.ok, qPrintable(r.message));
    QVERIFY(!r.reusedRunning);
    QVERIFY(r.token != QLatin1String("not-yours"));
    QVERIFY(SshHostInstall::kill(m_rig->target(), false, {}).ok);
    QTRY_VERIFY_WITH_TIMEOUT(rigHosts().isEmpty(), 10000);
    QCOMPARE(other.state(), QProcess::Running);
}

void TestSshHostInstall::listings_data()
{
    QTest::addColumn<QString>("sub");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QStringList>("names");
    QTest::newRow("home") << "" << true << "" << QStringList{"it's $HOME", "odd", "plain"};
    QTest::newRow("name with quotes and $") << "it's $HOME" << true << "" << QStringList{"in`side`"};
    QTest::newRow("names ending in a blank or holding a line break") << "odd" << true << ""
                                                                   << QStringList{"a\nb", "trail "};
    QTest::newRow("a file") << "file.txt" << false << "ssh_failed" << QStringList();
}

void TestSshHostInstall::listings()
{
    REQUIRE_RIG();
    QFETCH(QString, sub);
    const QString home = m_rig->remoteHome();
    QDir(root()).removeRecursively();
    for (const char *dir : {"it's $HOME/in`side`", "plain", "odd/a\nb", "odd/trail "})
        QVERIFY(QDir().mkpath(home + QLatin1Char('/') + QLatin1String(dir)));
    QVERIFY(writeFile(home + QStringLiteral("/file.txt"), "x", QFile::ReadOwner | QFile::WriteOwner));
    const QString path = sub.isEmpty() ? QString() : home + QLatin1Char('/') + sub;
    const SshRemoteDirList list = SshHostInstall::listDirectories(m_rig->target(), path, false);
    QTEST(list.ok, "ok");
    QTEST(list.code, "code");
    QFETCH(bool, ok);
    if (!ok) {
        QCOMPARE(list.message, QStringLiteral("SSH command failed."));
        return;
    }
    QCOMPARE(list.home, home);
    QCOMPARE(list.directory, sub.isEmpty() ? home : path);
    QStringList names;
    for (const SshRemoteDirEntry &e : list.entries) {
        if (!e.name.startsWith(QLatin1Char('.')))
            names << e.name;
    }
    names.sort();
    QTEST(names, "names");
}

void TestSshHostInstall::refusals()
{
    SshHostConfig empty;
    QStringList lines;
    const SshHostKillResult k = SshHostInstall::kill(empty, false, [&lines](const QString &l) { lines << l; });
    QCOMPARE(k.code, QStringLiteral("invalid_target"));
    QCOMPARE(k.message, QStringLiteral("SSH host is empty."));
    QVERIFY(lines.isEmpty());

    SshHostInstallResult r = SshHostInstall::prepare(empty, false, QStringLiteral("Windows_NT 10.0 ARM64"), {}, false);
    QCOMPARE(r.code, QStringLiteral("platform_unsupported"));
    QCOMPARE(r.message, QStringLiteral("Windows arm64 OpenSSH hosts are detected but not supported yet. Use Windows x64 or Linux."));
    r = SshHostInstall::prepare(empty, false, QStringLiteral("Darwin mac 23.1 arm64"), {}, false);
    QCOMPARE(r.message, QStringLiteral("Vorlex host installs on Linux x64, Linux arm64, or Windows x64 OpenSSH Server."));
    // A blank identity is Linux x64, and the empty target then fails its first run.
    r = SshHostInstall::prepare(empty, false, QString(), {}, false);
    QCOMPARE(r.platform, SshHostPlatform::LinuxX64);
    QCOMPARE(r.code, QStringLiteral("invalid_target"));

    REQUIRE_RIG();
    const SshRemoteDirList list =
        SshHostInstall::listDirectories(m_rig->target(), QString::fromLatin1("/tmp\0'; touch x", 16), false);
    QCOMPARE(list.code, QStringLiteral("invalid_path"));
}

// A runtime another user could have put or swapped anywhere in the install
// tree: the install refuses before anything there runs.
void TestSshHostInstall::plantedInstallRunsNothing_data()
{
    QTest::addColumn<QString>("plant");
    QTest::newRow("root folder writable by all, runtime of another user") << "root-open";
    QTest::newRow("version folder writable by all") << "version-open";
    QTest::newRow("runtime writable by its group") << "runtime-group";
    QTest::newRow("root folder of another user") << "root-other";
    QTest::newRow("version folder a link") << "version-link";
}

void TestSshHostInstall::plantedInstallRunsNothing()
{
    REQUIRE_RIG();
    if (::geteuid() != 0)
        QSKIP("needs root to give a file to another user");
    QFETCH(QString, plant);
    QDir(root()).removeRecursively();
    const QString ran = m_dir->path() + QStringLiteral("/planted-ran");
    QFile::remove(ran);
    const QString version = QStringLiteral(VORLEX_VERSION);
    const QString bin = root() + QStringLiteral("/bin");
    QString versionDir = bin + QLatin1Char('/') + version;
    if (plant == QLatin1String("version-link")) {
        versionDir = m_dir->path() + QStringLiteral("/elsewhere");
        QDir(versionDir).removeRecursively();
        QVERIFY(QDir().mkpath(versionDir));
        QVERIFY(QDir().mkpath(bin));
        QVERIFY(QFile::link(versionDir, bin + QLatin1Char('/') + version));
    }
    const QString runtime = versionDir + QStringLiteral("/vorlex-host");
    const auto exe = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup
        | QFile::ReadOther | QFile::ExeOther;
    QVERIFY(writeFile(runtime, "#!/bin/sh\necho ran > '" + QFile::encodeName(ran) + "'\n", exe));
    const auto chmodPath = [](const QString &path, int mode) {
        return ::chmod(QFile::encodeName(path).constData(), mode_t(mode)) == 0;
    };
    const auto chownPath = [](const QString &path) {
        return ::lchown(QFile::encodeName(path).constData(), 65534, 65534) == 0;
    };
    if (plant == QLatin1String("root-open")) {
        QVERIFY(chmodPath(root(), 0777));
        QVERIFY(chownPath(runtime));
    } else if (plant == QLatin1String("version-open")) {
        QVERIFY(chmodPath(versionDir, 0777));
    } else if (plant == QLatin1String("runtime-group")) {
        QVERIFY(chmodPath(runtime, 0775));
    } else if (plant == QLatin1String("root-other")) {
        QVERIFY(chmodPath(root(), 0755));
        QVERIFY(chownPath(root()));
    }
    QStringList lines;
    const SshHostInstallResult r = prepare(false, &lines);
    QVERIFY(!r.ok);
    QCOMPARE(r.code, QStringLiteral("install_unsafe"));
    QVERIFY2(r.message.contains(QLatin1String(".vorlex-server")), qPrintable(r.message));
    QVERIFY2(!QFile::exists(ran), qPrintable(lines.join(QLatin1Char('\n'))));
    QVERIFY(rigHosts().isEmpty());
    QVERIFY(::lchown(QFile::encodeName(root()).constData(), ::getuid(), ::getgid()) == 0);
    QDir(root()).removeRecursively();
    QDir(m_dir->path() + QStringLiteral("/elsewhere")).removeRecursively();
}

// The program keeps its debug sections; the copy that goes to the host is
// made once without them and taken from the cache after.
void TestSshHostInstall::uploadLeavesTheDebugSectionsHere()
{
    REQUIRE_RIG();
    const QString readelf = QStandardPaths::findExecutable(QStringLiteral("readelf"));
    if (readelf.isEmpty() || QStandardPaths::findExecutable(QStringLiteral("objcopy")).isEmpty())
        QSKIP("binutils is not installed");
    const auto sections = [&readelf](const QString &path) {
        QProcess run;
        run.start(readelf, {QStringLiteral("-S"), QStringLiteral("-W"), path});
        run.waitForFinished(60000);
        return run.readAllStandardOutput();
    };
    QVERIFY(sections(vorlexBinary()).contains(".debug_info"));
    QDir(root()).removeRecursively();
    const SshHostInstallResult r = prepare(false);
    QVERIFY2(r.ok, qPrintable(r.code + QLatin1Char(' ') + r.message));
    QVERIFY(!r.reusedInstall);
    const QByteArray uploaded = sections(r.remoteBinaryPath);
    QVERIFY(uploaded.contains(".text"));
    QVERIFY(!uploaded.contains(".debug_"));
    QVERIFY(QFileInfo(r.remoteBinaryPath).size() < QFileInfo(vorlexBinary()).size());
    const QString copy = SshHostInstall::uploadCopy(vorlexBinary());
    QVERIFY(copy != vorlexBinary());
    const QDateTime made = QFileInfo(copy).lastModified();
    QCOMPARE(SshHostInstall::uploadCopy(vorlexBinary()), copy);
    QCOMPARE(QFileInfo(copy).lastModified(), made);
    // The runtime answers as the program does.
    QVERIFY(LocalApiClient::getStatus(QStringLiteral("127.0.0.1"), r.port, r.token, 10000).ok);
}

// What the login shell prints before the command (here the remote user's
// bashrc, which bash reads for an ssh command) is never taken for the host's
// line, whatever it looks like.
void TestSshHostInstall::loginBannersAreNotTheHostsLine_data()
{
    QTest::addColumn<QByteArray>("banner");
    QTest::newRow("a brace") << QByteArray("Welcome {\n");
    QTest::newRow("a host's line") << QByteArray(R"({"host":"127.0.0.1","mode":"host","ok":true,"port":1,"token":"fake","version":")" VORLEX_VERSION "\"}\n");
    QTest::newRow("the probe's words") << QByteArray("RUNNING REUSED INSTALLED /tmp/x ROOT /tmp\n");
    QTest::newRow("a terminal title without a line end") << QByteArray("\033]0;user@box: ~\007");
    QTest::newRow("a prompt's text without a line end") << QByteArray("[loading prompt] ");
}

void TestSshHostInstall::loginBannersAreNotTheHostsLine()
{
    REQUIRE_RIG();
    QFETCH(QByteArray, banner);
    const QString rc = m_rig->remoteHome() + QStringLiteral("/.bashrc");
    QVERIFY(writeFile(rc, "printf '%s' '" + banner + "'\n", QFile::ReadOwner | QFile::WriteOwner));
    const auto removeRc = qScopeGuard([rc] { QFile::remove(rc); });
    const SshExecResult plain = SshSession::exec(m_rig->target(), QStringLiteral("true"), SshHostInstall::sessionOptions(false), 30000);
    if (!plain.stdoutText.contains(QString::fromUtf8(banner).trimmed()))
        QSKIP("the remote login shell does not read the bashrc for an ssh command");
    // The identity probe reads the machine's kind past the banner too.
    const SshExecResult identity = SshSession::echoUname(m_rig->target(), false, 45000);
    QVERIFY2(identity.ok, qPrintable(identity.stderrText));
    QCOMPARE(SshHostPlatform::detect(identity.output), SshHostPlatform::detect(m_identity));
    QCOMPARE(SshHostPlatform::unameFromIdentity(identity.output), SshHostPlatform::unameFromIdentity(m_identity));
    // The first prepare installs anew (the copy runs through the same login
    // shell), then starts the host; the second finds it running.
    QDir(root() + QStringLiteral("/bin")).removeRecursively();
    for (bool second : {false, true}) {
        QStringList lines;
        const SshHostInstallResult r = prepare(false, &lines);
        QVERIFY2(r.ok, qPrintable(r.code + QLatin1Char(' ') + r.message + QLatin1Char('\n') + lines.join(QLatin1Char('\n'))));
        QVERIFY2(r.remoteBinaryPath.startsWith(root() + QStringLiteral("/bin/")), qPrintable(r.remoteBinaryPath));
        QCOMPARE(r.reusedRunning, second);
        QVERIFY(r.token != QLatin1String("fake"));
        QVERIFY(r.port != 1);
        QVERIFY(LocalApiClient::getStatus(QStringLiteral("127.0.0.1"), r.port, r.token, 10000).ok);
    }
}

// A login shell whose start file reads a line of its input takes the start
// of the runtime sent there: the copy is refused with a message, and
// neither the part that arrived, its mark, nor a host is left behind.
void TestSshHostInstall::rcThatReadsItsInputIsRefusedCleanly()
{
    REQUIRE_RIG();
    const QString rc = m_rig->remoteHome() + QStringLiteral("/.bashrc");
    QVERIFY(writeFile(rc, "read vx_line\n", QFile::ReadOwner | QFile::WriteOwner));
    const auto removeRc = qScopeGuard([rc] { QFile::remove(rc); });
    QVERIFY(QDir(root() + QStringLiteral("/bin")).removeRecursively());
    QStringList lines;
    const SshHostInstallResult r = prepare(false, &lines);
    QVERIFY(!r.ok);
    QCOMPARE(r.code, QStringLiteral("scp_failed"));
    QVERIFY2(r.message.startsWith(QLatin1String("The runtime did not reach the remote machine whole")), qPrintable(r.message));
    QVERIFY(r.token.isEmpty());
    QVERIFY(rigHosts().isEmpty());
    QVERIFY(!QFileInfo::exists(root() + QStringLiteral("/bin/%1").arg(QStringLiteral(VORLEX_VERSION))));
    QCOMPARE(QDir(root()).entryList({QStringLiteral(".upload-*"), QStringLiteral(".installing-*")},
                                    QDir::AllEntries | QDir::Hidden),
             QStringList());
}

// A remote user whose login shell is fish or zsh, whose start files print
// without a line end: the install's scripts run in sh all the same, the
// host starts, answers and stops, and its terminal runs that shell.
void TestSshHostInstall::loginShellsInstall_data()
{
    QTest::addColumn<QString>("shellName");
    QTest::addColumn<QString>("startFile");
    QTest::addColumn<QByteArray>("startText");
    QTest::addColumn<QString>("versionName");
    QTest::newRow("fish with a greeting without a line end")
        << "fish" << ".config/fish/config.fish" << QByteArray("printf 'Hello from fish {'\n") << "FISH_VERSION";
    QTest::newRow("zsh with an instant prompt line in zshenv without a line end")
        << "zsh" << ".zshenv" << QByteArray("printf '\\033]0;user@box\\007[instant prompt] {'\n") << "ZSH_VERSION";
}

void TestSshHostInstall::loginShellsInstall()
{
    REQUIRE_RIG();
    QFETCH(QString, shellName);
    QFETCH(QString, startFile);
    QFETCH(QByteArray, startText);
    QFETCH(QString, versionName);
    const QString program = QStandardPaths::findExecutable(shellName);
    const QString useradd = QStandardPaths::findExecutable(QStringLiteral("useradd"));
    if (::geteuid() != 0 || program.isEmpty() || useradd.isEmpty())
        QSKIP("needs root, the shell and useradd for a remote user with that login shell");
    // A home another user may reach, outside the test's owner-only folders.
    QTemporaryDir place(QStringLiteral("/tmp/vx-shell-XXXXXX"));
    QVERIFY(place.isValid());
    QVERIFY(::chmod(QFile::encodeName(place.path()).constData(), 0711) == 0);
    SshRig rig(place.path());
    if (QFileInfo(QStringLiteral("/usr/lib/openssh/sftp-server")).isExecutable())
        rig.setSftpServer(QStringLiteral("/usr/lib/openssh/sftp-server"));
    QString error;
    QVERIFY2(rig.start(&error), qPrintable(error));
    QVERIFY(rig.trustHostKey());
    const QString name = QStringLiteral("vx%1%2").arg(shellName).arg(QRandomGenerator::global()->bounded(100000, 999999));
    // The user tools see the real user database, not the rig's wrapper.
    const auto run = [](const QString &program, const QStringList &args) {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char *key : {"LD_PRELOAD", "NSS_WRAPPER_PASSWD", "NSS_WRAPPER_GROUP"})
            env.remove(QLatin1String(key));
        p.setProcessEnvironment(env);
        p.start(program, args);
        return p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    };
    QVERIFY(run(useradd, {QStringLiteral("-M"), QStringLiteral("-N"), QStringLiteral("-s"), program, QStringLiteral("-d"),
                          rig.remoteHome(), name}));
    const auto gone = qScopeGuard([&] {
        SshHostConfig t = rig.target();
        t.user = name;
        (void)SshHostInstall::kill(t, false, {});
        run(QStandardPaths::findExecutable(QStringLiteral("userdel")), {QStringLiteral("-f"), name});
        // Qt's fallback runtime folder of the user's host process, left behind by its end.
        QDir(QStringLiteral("/tmp/runtime-") + name).removeRecursively();
        // The other rig's client home is every later ssh child's again.
        SshRig::useClientHome(m_rig->clientHome());
    });
    // A password field that is not locked: key login only.
    QVERIFY(run(QStandardPaths::findExecutable(QStringLiteral("usermod")), {QStringLiteral("-p"), QStringLiteral("*"), name}));
    QVERIFY(run(QStandardPaths::findExecutable(QStringLiteral("chown")), {name, rig.remoteHome()}));
    // sshd reads the key list as the user who logs in.
    QVERIFY(::chmod(QFile::encodeName(place.filePath(QStringLiteral("authorized_keys"))).constData(), 0644) == 0);
    SshHostConfig target = rig.target();
    target.user = name;
    const SshExecResult shell = SshSession::exec(target, QStringLiteral("echo $") + versionName, SshHostInstall::sessionOptions(false), 30000);
    QVERIFY2(shell.ok, qPrintable(shell.stderrText));
    QVERIFY2(!shell.stdoutText.trimmed().isEmpty(), "the login shell is not the one asked for");
    // Text from a start file the shell reads for an ssh command too.
    const QString config = rig.remoteHome() + QLatin1Char('/') + startFile;
    QVERIFY(QDir().mkpath(QFileInfo(config).absolutePath()));
    QVERIFY(writeFile(config, startText, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther));
    QVERIFY(run(QStandardPaths::findExecutable(QStringLiteral("chown")), {QStringLiteral("-R"), name,
                                                                          rig.remoteHome() + QLatin1Char('/') + startFile.section(QLatin1Char('/'), 0, 0)}));
    const SshExecResult identity = SshSession::echoUname(target, false, 45000);
    QVERIFY2(identity.ok, qPrintable(identity.stderrText));
    QCOMPARE(SshHostPlatform::detect(identity.output), SshHostPlatform::detect(m_identity));
    QCOMPARE(SshHostPlatform::shellFromIdentity(identity.output, SshHostPlatform::detect(m_identity)), shellName);
    QStringList lines;
    const SshHostInstallResult r = SshHostInstall::prepare(target, false, identity.output,
                                                           [&lines](const QString &line) { lines << line; }, false);
    QVERIFY2(r.ok, qPrintable(r.code + QLatin1Char(' ') + r.message + QLatin1Char('\n') + lines.join(QLatin1Char('\n'))));
    QVERIFY(LocalApiClient::getStatus(QStringLiteral("127.0.0.1"), r.port, r.token, 10000).ok);
    // The remote terminal runs the user's own login shell.
    const auto call = [&r](const QByteArray &method, const QString &path, const QJsonObject &body) {
        return LocalApiClient::request(QStringLiteral("127.0.0.1"), r.port, r.token, method, path, body, 10000);
    };
    QVERIFY(call("POST", QStringLiteral("/v1/permissions/grant"), {{QStringLiteral("permission"), QStringLiteral("terminal.session")}}).ok);
    QVERIFY(call("POST", QStringLiteral("/v1/projects/open"), {{QStringLiteral("path"), rig.remoteHome()}}).ok);
    const LocalApiResponse made = call("POST", QStringLiteral("/v1/terminals"), {});
    QVERIFY2(made.ok, qPrintable(made.message));
    const QString terminal = made.json.value(QStringLiteral("id")).toString();
    QVERIFY(!terminal.isEmpty());
    QVERIFY(call("POST", QStringLiteral("/v1/terminals/") + terminal + QStringLiteral("/write"),
                 {{QStringLiteral("text"), QStringLiteral("echo shell=$") + versionName + QStringLiteral("=\r")}})
                .ok);
    const QRegularExpression shellSaid(QStringLiteral("shell=[0-9]+\\.[0-9]+[^=]*="));
    const auto screen = [&] {
        const LocalApiResponse out =
            call("GET", QStringLiteral("/v1/terminals/") + terminal + QStringLiteral("/output?after=0"), {});
        return QString::fromUtf8(QJsonDocument(out.json).toJson(QJsonDocument::Compact));
    };
    QTRY_VERIFY2_WITH_TIMEOUT(shellSaid.match(screen()).hasMatch(), qPrintable(screen()), 20000);
    (void)call("DELETE", QStringLiteral("/v1/terminals/") + terminal, {});
    const SshRemoteDirList listed = SshHostInstall::listDirectories(target, rig.remoteHome(), false);
    QVERIFY2(listed.ok, qPrintable(listed.message));
    QVERIFY(SshHostInstall::kill(target, false, {}).ok);
    QTRY_VERIFY_WITH_TIMEOUT(!LocalApiClient::getStatus(QStringLiteral("127.0.0.1"), r.port, r.token, 2000).ok, 10000);
}

// Files beside the install tree that another user planted, or links and
// second names of the user's own files: no banner is taken from them, and
// the files they name keep their text and mode.
void TestSshHostInstall::plantedRootFilesAreNeitherTrustedNorFollowed_data()
{
    QTest::addColumn<QString>("plant");
    QTest::addColumn<bool>("running");
    QTest::newRow("host.log of another user with its own host's banner") << "log-other" << true;
    QTest::newRow("host.log a link to a file of the user, host running") << "log-link" << true;
    QTest::newRow("host.log a link to a file of the user") << "log-link" << false;
    QTest::newRow("host.pid a link to a file of the user") << "pid-link" << false;
    QTest::newRow("host.log a second name of a file of the user") << "log-hardlink" << false;
    QTest::newRow("host.pid a second name of a file of the user") << "pid-hardlink" << false;
    QTest::newRow("host.log a fifo of the user, host running") << "log-fifo" << true;
    QTest::newRow("host.pid a fifo of the user, host running") << "pid-fifo" << true;
}

void TestSshHostInstall::plantedRootFilesAreNeitherTrustedNorFollowed()
{
    REQUIRE_RIG();
    QFETCH(QString, plant);
    QFETCH(bool, running);
    if (plant == QLatin1String("log-other") && ::geteuid() != 0)
        QSKIP("needs root to give a file to another user");
    const SshHostInstallResult first = prepare(false);
    QVERIFY2(first.ok, qPrintable(first.message));
    if (!running)
        stopHosts();
    const QString victim = m_dir->path() + QStringLiteral("/victim.txt");
    QVERIFY(writeFile(victim, "keep me\n", QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther));
    const QString file = root() + (plant.startsWith(QLatin1String("pid")) ? QStringLiteral("/host.pid") : QStringLiteral("/host.log"));
    QFile::remove(file);
    if (plant == QLatin1String("log-other")) {
        QVERIFY(writeFile(file, R"({"mode":"host","ok":true,"port":1,"token":"not-yours","version":")" VORLEX_VERSION "\"}\n",
                          QFile::ReadOwner | QFile::WriteOwner));
        QVERIFY(::chown(QFile::encodeName(file).constData(), 65534, 65534) == 0);
    } else if (plant.endsWith(QLatin1String("-link"))) {
        QVERIFY(QFile::link(victim, file));
    } else if (plant.endsWith(QLatin1String("-fifo"))) {
        // Read or written, a fifo nobody opens at its other end never ends.
        QVERIFY(::mkfifo(QFile::encodeName(file).constData(), 0600) == 0);
    } else {
        QVERIFY(::link(QFile::encodeName(victim).constData(), QFile::encodeName(file).constData()) == 0);
    }
    QStringList lines;
    const SshHostInstallResult r = prepare(false, &lines);
    QVERIFY2(r.ok, qPrintable(r.code + QLatin1Char(' ') + r.message + QLatin1Char('\n') + lines.join(QLatin1Char('\n'))));
    QVERIFY(!r.reusedRunning);
    QVERIFY(r.token != QLatin1String("not-yours"));
    QVERIFY(LocalApiClient::getStatus(QStringLiteral("127.0.0.1"), r.port, r.token, 10000).ok);
    QTRY_COMPARE_WITH_TIMEOUT(rigHosts().size(), 1, 10000);
    QCOMPARE(readFile(victim), QByteArray("keep me\n"));
    QCOMPARE(modeOf(victim), 0644);
    for (const QString &name : {QStringLiteral("/host.log"), QStringLiteral("/host.pid")}) {
        struct stat st {};
        QCOMPARE(::lstat(QFile::encodeName(root() + name).constData(), &st), 0);
        QVERIFY2(S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::getuid(), qPrintable(name));
        QCOMPARE(int(st.st_mode & 0777), 0600);
    }
}

// An older window's clean-up, run while a newer version's host runs from
// its folder (placed long ago), leaves that version in place.
void TestSshHostInstall::olderCleanupKeepsTheRunningVersion()
{
    REQUIRE_RIG();
    QCoreApplication::setApplicationVersion(QStringLiteral("9.9-newer"));
    const SshHostInstallResult newer = prepare(false);
    QVERIFY2(newer.ok, qPrintable(newer.message));
    const QString bin = root() + QStringLiteral("/bin");
    QVERIFY(QDir().mkpath(bin + QStringLiteral("/old-1")));
    QVERIFY(ageVersions(bin));
    const SshExecResult cleanup = SshSession::exec(
        m_rig->target(),
        SshHostInstall::posixCommand(SshHostInstall::leftoverCleanupCommand(SshHostPlatform::LinuxX64, QStringLiteral(VORLEX_VERSION))),
        SshHostInstall::sessionOptions(false), 30000);
    QVERIFY2(cleanup.ok, qPrintable(cleanup.stderrText));
    QVERIFY(cleanup.stdoutText.contains(QLatin1String("CLEANED")));
    QVERIFY(!QFileInfo::exists(bin + QStringLiteral("/old-1")));
    QVERIFY(QFileInfo::exists(newer.remoteBinaryPath));
    QVERIFY(LocalApiClient::getStatus(QStringLiteral("127.0.0.1"), newer.port, newer.token, 10000).ok);
}

// Two windows that reconnect at the same moment to a machine whose host is
// gone: one host starts, and both get its port and token.
void TestSshHostInstall::twoWindowsAtOnceShareOneHost()
{
    REQUIRE_RIG();
    const SshHostInstallResult installed = prepare(false);
    QVERIFY2(installed.ok, qPrintable(installed.message));
    stopHosts();
    SshHostInstallResult results[2];
    std::thread windows[2];
    for (int i = 0; i < 2; ++i)
        windows[i] = std::thread([&, i] { results[i] = prepare(false); });
    for (std::thread &window : windows)
        window.join();
    for (const SshHostInstallResult &r : results)
        QVERIFY2(r.ok, qPrintable(r.code + QLatin1Char(' ') + r.message));
    QCOMPARE(results[1].port, results[0].port);
    QCOMPARE(results[1].token, results[0].token);
    QVERIFY(LocalApiClient::getStatus(QStringLiteral("127.0.0.1"), results[0].port, results[0].token, 10000).ok);
    QCOMPARE(rigHosts().size(), 1);
}

// An older window's clean-up runs while a window is between finding (or
// placing) its runtime and starting it: the window still starts its own
// version's host. Before, the version folder went when it looked old.
// A second window that looks while the first one's host is still starting
// (running, no banner yet) waits for that start and joins the host; it
// does not stop it once the first window has its banner. A second window
// of another version replaces it, as it would a host that runs already.
// The runtime is made to take a while before it runs, under its own name.
void TestSshHostInstall::secondWindowWhileTheFirstHostStarts_data()
{
    QTest::addColumn<QString>("secondVersion");
    QTest::newRow("the same version joins the host") << QString();
    QTest::newRow("another version replaces the host") << QStringLiteral("0.0.2-other");
}

void TestSshHostInstall::secondWindowWhileTheFirstHostStarts()
{
    REQUIRE_RIG();
    QFETCH(QString, secondVersion);
    const auto sameVersion = qScopeGuard([] { QCoreApplication::setApplicationVersion(QString()); });
    QDir(root()).removeRecursively();
    // The slow runtime is for this test alone.
    const auto noSlowRuntime = qScopeGuard([this] {
        stopHosts();
        QDir(root()).removeRecursively();
    });
    const SshHostInstallResult installed = prepare(false);
    QVERIFY2(installed.ok, qPrintable(installed.message));
    stopHosts();
    QTRY_VERIFY_WITH_TIMEOUT(rigHosts().isEmpty(), 10000);
    const QString runtime = installed.remoteBinaryPath;
    QVERIFY2(runtime.endsWith(QLatin1String("/vorlex-host")), qPrintable(runtime));
    const QString real = runtime.left(runtime.lastIndexOf(QLatin1Char('/'))) + QStringLiteral("/vorlex");
    QVERIFY(QFile::rename(runtime, real));
    QVERIFY(writeFile(runtime, "#!/bin/sh\nsleep 4\nexec " + QFile::encodeName(SshHostInstall::shellQuote(real)) + " \"$@\"\n",
                      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    SshHostInstallResult first;
    std::thread window([&] { first = prepare(false); });
    const auto joinWindow = qScopeGuard([&window] {
        if (window.joinable())
            window.join();
    });
    // The first window's login and upload take 20 s and more on two busy
    // cores; once its host runs, the runtime's sleep keeps it before its banner.
    QTRY_VERIFY_WITH_TIMEOUT(!rigHosts().isEmpty(), 60000);
    QVERIFY(!readFile(root() + QStringLiteral("/host.log")).contains("\"token\""));
    if (!secondVersion.isEmpty())
        QCoreApplication::setApplicationVersion(secondVersion);
    const SshHostInstallResult second = prepare(false);
    window.join();
    QVERIFY2(first.ok, qPrintable(first.code + QLatin1Char(' ') + first.message));
    QVERIFY2(second.ok, qPrintable(second.code + QLatin1Char(' ') + second.message));
    QCOMPARE(second.token == first.token, secondVersion.isEmpty());
    QVERIFY(LocalApiClient::getStatus(QStringLiteral("127.0.0.1"), second.port, second.token, 10000).ok);
    QTRY_COMPARE_WITH_TIMEOUT(rigHosts().size(), 1, 10000);
}

void TestSshHostInstall::olderCleanupMidStart_data()
{
    QTest::addColumn<bool>("installedBefore");
    QTest::addColumn<QString>("when");
    QTest::newRow("installed long ago, the host gone") << true
                                                     << "Starting existing Vorlex host (or reusing it if already running)…";
    QTest::newRow("between the upload and the start") << false << "Host binary installed.";
}

void TestSshHostInstall::olderCleanupMidStart()
{
    REQUIRE_RIG();
    QFETCH(bool, installedBefore);
    QFETCH(QString, when);
    const QString bin = root() + QStringLiteral("/bin");
    if (installedBefore) {
        const SshHostInstallResult installed = prepare(false);
        QVERIFY2(installed.ok, qPrintable(installed.message));
        stopHosts();
    } else {
        QVERIFY(QDir(bin).removeRecursively());
    }
    QStringList lines;
    SshExecResult cleanup;
    bool cleaned = false;
    const SshHostInstallResult r = SshHostInstall::prepare(
        m_rig->target(), false, m_identity,
        [&](const QString &line) {
            lines << line;
            if (line != when || cleaned)
                return;
            cleaned = true;
            // The folder's age says nothing about whether a window still
            // needs it.
            (void)ageVersions(bin);
            cleanup = SshSession::exec(m_rig->target(),
                                       SshHostInstall::posixCommand(SshHostInstall::leftoverCleanupCommand(
                                           SshHostPlatform::LinuxX64, QStringLiteral("0.9-older"))),
                                       SshHostInstall::sessionOptions(false), 30000);
        },
        false);
    QVERIFY(cleaned);
    QVERIFY2(cleanup.stdoutText.contains(QLatin1String("CLEANED")), qPrintable(cleanup.stderrText));
    QVERIFY2(r.ok, qPrintable(r.code + QLatin1Char(' ') + r.message + QLatin1Char('\n') + lines.join(QLatin1Char('\n'))));
    QCOMPARE(r.remoteBinaryPath, bin + QStringLiteral("/%1/vorlex-host").arg(QStringLiteral(VORLEX_VERSION)));
    QVERIFY(QFileInfo(r.remoteBinaryPath).isExecutable());
    QCOMPARE(rigHosts().size(), 1);
    QVERIFY(LocalApiClient::getStatus(QStringLiteral("127.0.0.1"), r.port, r.token, 10000).ok);
    QCOMPARE(QDir(root()).entryList({QStringLiteral(".upload-*"), QStringLiteral(".installing-*")},
                                    QDir::AllEntries | QDir::Hidden),
             QStringList());
}

// Two windows install the runtime at once on a machine without it while an
// older window cleans up again and again: one host, both windows on it, and
// neither window's upload or mark is left behind.
void TestSshHostInstall::twoWindowsInstallWhileAnOlderOneCleansUp()
{
    REQUIRE_RIG();
    const QString bin = root() + QStringLiteral("/bin");
    QVERIFY(QDir(bin).removeRecursively());
    std::atomic<int> running{2};
    std::atomic<int> cleanups{0};
    std::thread older([&] {
        while (running.load() > 0) {
            (void)ageVersions(bin);
            const SshExecResult run = SshSession::exec(
                m_rig->target(),
                SshHostInstall::posixCommand(
                    SshHostInstall::leftoverCleanupCommand(SshHostPlatform::LinuxX64, QStringLiteral("0.9-older"))),
                SshHostInstall::sessionOptions(false), 30000);
            if (run.stdoutText.contains(QLatin1String("CLEANED")))
                ++cleanups;
        }
    });
    SshHostInstallResult results[2];
    std::thread windows[2];
    for (int i = 0; i < 2; ++i) {
        windows[i] = std::thread([&, i] {
            results[i] = prepare(false);
            --running;
        });
    }
    for (std::thread &window : windows)
        window.join();
    older.join();
    QVERIFY(cleanups.load() > 0);
    for (const SshHostInstallResult &r : results)
        QVERIFY2(r.ok, qPrintable(r.code + QLatin1Char(' ') + r.message));
    QCOMPARE(results[1].port, results[0].port);
    QCOMPARE(results[1].token, results[0].token);
    QVERIFY(LocalApiClient::getStatus(QStringLiteral("127.0.0.1"), results[0].port, results[0].token, 10000).ok);
    const QList<qint64> hosts = rigHosts();
    QCOMPARE(hosts.size(), 1);
    // The window that came second joined the host and dropped its upload:
    // the program the host runs was not replaced under it.
    const QString exe = QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(hosts.first()));
    QCOMPARE(exe, QFileInfo(bin + QStringLiteral("/%1/vorlex-host").arg(QStringLiteral(VORLEX_VERSION))).canonicalFilePath());
    QCOMPARE(QDir(root()).entryList({QStringLiteral(".upload-*"), QStringLiteral(".installing-*")},
                                    QDir::AllEntries | QDir::Hidden),
             QStringList());
}

// A host of the same user started outside the rig (another HOME, as a
// second checkout's or the user's own): after every test of the case, the
// probes never took it for the rig's, and no stop ended it.
void TestSshHostInstall::hostsOutsideTheRigAreLeftAlone()
{
    REQUIRE_RIG();
    QVERIFY(m_bystander);
    QCOMPARE(m_bystander->state(), QProcess::Running);
    const SshExecResult probe = SshSession::exec(m_rig->target(), SshHostInstall::probeRunningCommand(),
                                                 SshHostInstall::sessionOptions(false), 30000);
    QVERIFY2(probe.ok, qPrintable(probe.stderrText));
    QCOMPARE(probe.stdoutText, QStringLiteral("STOPPED"));
    const SshHostInstallResult r = prepare(false);
    QVERIFY2(r.ok, qPrintable(r.message));
    QVERIFY(!r.reusedRunning);
    QCOMPARE(rigHosts().size(), 1);
    QVERIFY(SshHostInstall::kill(m_rig->target(), false, {}).ok);
    QTRY_VERIFY_WITH_TIMEOUT(rigHosts().isEmpty(), 10000);
    QCOMPARE(m_bystander->state(), QProcess::Running);
    QVERIFY(alive(m_bystander->processId()));
}

// The host host.pid names ended (killed), and its number now belongs to
// another process: one of the user's that looks like a host (named
// vorlex-host, "--headless --host", the same HOME), or a process of another
// user. The pid file still holds the gone host's start, its log the gone
// host's banner. Neither the probe nor a start takes that banner; another
// user's process is not signalled. Each row runs the scripts through the
// rig's sshd with `sh` being dash, bash or zsh (a folder first on the
// login shell's search path names the shell "sh").
void TestSshHostInstall::pidOfAGoneHostNamesNoHost_data()
{
    QTest::addColumn<QString>("shell");
    QTest::addColumn<bool>("otherUser");
    for (const char *shell : {"dash", "bash", "zsh"}) {
        QTest::addRow("%s as sh: a gone host's pid now another process of the user", shell) << QString::fromLatin1(shell) << false;
        QTest::addRow("%s as sh: the pid file names a process of another user", shell) << QString::fromLatin1(shell) << true;
    }
}

void TestSshHostInstall::pidOfAGoneHostNamesNoHost()
{
    REQUIRE_RIG();
    QFETCH(QString, shell);
    QFETCH(bool, otherUser);
    if (otherUser && ::geteuid() != 0)
        QSKIP("needs root to run a process as another user");
    const QString program = QStandardPaths::findExecutable(shell);
    if (program.isEmpty())
        QSKIP("the shell is not installed");
    // bash, the rig user's login shell, reads ~/.bashrc for an ssh command.
    QTemporaryDir shells(QStringLiteral("/tmp/vx-sh-XXXXXX"));
    QVERIFY(QFile::link(program, shells.filePath(QStringLiteral("sh"))));
    const QString bashrc = m_rig->remoteHome() + QStringLiteral("/.bashrc");
    QVERIFY(writeFile(bashrc, "PATH=" + QFile::encodeName(shells.path()) + ":$PATH; export PATH\n",
                      QFile::ReadOwner | QFile::WriteOwner));
    const auto noRc = qScopeGuard([&bashrc] { QFile::remove(bashrc); });
    const SshExecResult which = SshSession::exec(
        m_rig->target(), QStringLiteral("sh -c 'echo \"b=$BASH_VERSION z=$ZSH_VERSION\"'"), SshHostInstall::sessionOptions(false), 30000);
    QVERIFY2(which.ok, qPrintable(which.stderrText));
    const QString said = which.stdoutText.trimmed();
    if (shell == QLatin1String("dash"))
        QCOMPARE(said, QStringLiteral("b= z="));
    else if (shell == QLatin1String("bash"))
        QVERIFY2(said.startsWith(QLatin1String("b=5")) || said.startsWith(QLatin1String("b=4")), qPrintable(said));
    else
        QVERIFY2(said.startsWith(QLatin1String("b= z=5")), qPrintable(said));

    const SshHostInstallResult first = prepare(false);
    QVERIFY2(first.ok, qPrintable(first.message));
    const QList<qint64> hosts = rigHosts();
    QCOMPARE(hosts.size(), 1);
    QVERIFY(::kill(pid_t(hosts.first()), SIGKILL) == 0);
    QTRY_VERIFY_WITH_TIMEOUT(rigHosts().isEmpty(), 10000);

    // The process that got the number: here it cannot be the same number,
    // so the pid file's first line is made to name it.
    QTemporaryDir shared(QStringLiteral("/tmp/vorlex-other-XXXXXX"));
    QProcess other;
    const auto end = qScopeGuard([&other] {
        other.kill();
        other.waitForFinished();
    });
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), m_rig->remoteHome());
    QVERIFY(startLookalikeHost(shared, other, otherUser, env));
    const QString pidPath = root() + QStringLiteral("/host.pid");
    QByteArray pidText = readFile(pidPath);
    QVERIFY(!pidText.isEmpty());
    pidText = QByteArray::number(other.processId()) + pidText.mid(pidText.indexOf('\n'));
    QVERIFY(writeFile(pidPath, pidText, QFile::ReadOwner | QFile::WriteOwner));

    // The probe gives no banner.
    const QString marker = SshHostInstall::newMarker();
    const SshExecResult probe =
        SshSession::exec(m_rig->target(), SshHostInstall::posixCommand(SshHostInstall::probeRunningCommand(SshHostPlatform::LinuxX64, marker)),
                         SshHostInstall::sessionOptions(false), 30000);
    QVERIFY2(probe.ok, qPrintable(probe.stderrText));
    QVERIFY2(!probe.stdoutText.contains(first.token), qPrintable(probe.stdoutText));
    QVERIFY(probe.stdoutText.contains(marker + (otherUser ? QStringLiteral(" STOPPED") : QStringLiteral(" RUNNING"))));
    // A start neither reuses the gone host's banner nor waits on the other
    // process: a host of its own answers.
    QStringList lines;
    const SshHostInstallResult r = prepare(false, &lines);
    QVERIFY2(r.ok, qPrintable(r.code + QLatin1Char(' ') + r.message + QLatin1Char('\n') + lines.join(QLatin1Char('\n'))));
    QVERIFY(!r.reusedRunning);
    QVERIFY(r.token != first.token);
    QVERIFY(LocalApiClient::getStatus(QStringLiteral("127.0.0.1"), r.port, r.token, 10000).ok);
    QTRY_COMPARE_WITH_TIMEOUT(rigHosts().size(), 1, 10000);
    // Another user's process is not signalled by a start or a stop.
    if (otherUser) {
        QVERIFY(SshHostInstall::kill(m_rig->target(), false, {}).ok);
        QTRY_VERIFY_WITH_TIMEOUT(rigHosts().isEmpty(), 10000);
        QCOMPARE(other.state(), QProcess::Running);
    }
}

// An unmarked upload (what an older client's crash leaves) keeps its
// version only while it can still be an upload in flight: once nothing
// wrote to it for longer than any upload takes, a clean-up through the
// rig's sshd removes it and then the version. A fresh one, or an old one a
// live install marks, stays with its version; a link under an upload's
// name goes, the file it names stays.
void TestSshHostInstall::leftUploadsOfAnOlderClient_data()
{
    QTest::addColumn<int>("minutesOld");
    QTest::addColumn<QString>("form");
    QTest::addColumn<bool>("kept");
    QTest::newRow("left two hours ago") << 120 << "file" << false;
    QTest::newRow("left 31 minutes ago") << 31 << "file" << false;
    QTest::newRow("written a minute ago") << 1 << "file" << true;
    QTest::newRow("two hours old, marked by a live install of the user") << 120 << "marked" << true;
    QTest::newRow("two hours old, marked by an install that is gone") << 120 << "dead-mark" << false;
    QTest::newRow("a link two hours old to a file of the user") << 120 << "link" << false;
}

void TestSshHostInstall::leftUploadsOfAnOlderClient()
{
    REQUIRE_RIG();
    QFETCH(int, minutesOld);
    QFETCH(QString, form);
    QFETCH(bool, kept);
    QDir(root()).removeRecursively();
    const QString bin = root() + QStringLiteral("/bin");
    QVERIFY(QDir().mkpath(bin + QStringLiteral("/old-1")));
    QVERIFY(QDir().mkpath(bin + QStringLiteral("/") + QStringLiteral(VORLEX_VERSION)));
    QVERIFY(QFile::setPermissions(root(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    const QString id = QStringLiteral("00aa11bb22cc33dd");
    const QString upload = root() + QStringLiteral("/.upload-old-1-") + id;
    const QString target = m_dir->path() + QStringLiteral("/named.bin");
    if (form == QLatin1String("link")) {
        QVERIFY(writeFile(target, "keep me", QFile::ReadOwner | QFile::WriteOwner));
        QVERIFY(QFile::link(target, upload));
    } else {
        QVERIFY(writeFile(upload, "part of a runtime", QFile::ReadOwner | QFile::WriteOwner));
    }
    QProcess installer;
    const auto end = qScopeGuard([&installer] {
        installer.kill();
        installer.waitForFinished();
    });
    if (form == QLatin1String("marked") || form == QLatin1String("dead-mark")) {
        installer.start(QStringLiteral("sleep"), {QStringLiteral("60")});
        QVERIFY(installer.waitForStarted());
        const qint64 pid = installer.processId();
        QByteArray stat = readFile(QStringLiteral("/proc/%1/stat").arg(pid));
        const QByteArray started = stat.mid(stat.lastIndexOf(')') + 2).split(' ').value(19);
        if (form == QLatin1String("dead-mark")) {
            installer.kill();
            QVERIFY(installer.waitForFinished());
        }
        QVERIFY(writeFile(root() + QStringLiteral("/.installing-") + id,
                          QByteArray::number(pid) + "\nold-1\n" + started + '\n', QFile::ReadOwner | QFile::WriteOwner));
    }
    const timespec then{QDateTime::currentSecsSinceEpoch() - minutesOld * 60, 0};
    const timespec times[2] = {then, then};
    QVERIFY(::utimensat(AT_FDCWD, QFile::encodeName(upload).constData(), times, AT_SYMLINK_NOFOLLOW) == 0);
    QVERIFY(ageVersions(bin));
    const SshExecResult cleanup = SshSession::exec(
        m_rig->target(),
        SshHostInstall::posixCommand(SshHostInstall::leftoverCleanupCommand(SshHostPlatform::LinuxX64, QStringLiteral(VORLEX_VERSION))),
        SshHostInstall::sessionOptions(false), 30000);
    QVERIFY2(cleanup.ok, qPrintable(cleanup.stderrText));
    QCOMPARE(cleanup.stdoutText.trimmed(), QStringLiteral("CLEANED"));
    QCOMPARE(QFileInfo::exists(upload) || QFileInfo(upload).isSymLink(), kept);
    QCOMPARE(QFileInfo::exists(bin + QStringLiteral("/old-1")), kept);
    QVERIFY(QFileInfo::exists(bin + QStringLiteral("/") + QStringLiteral(VORLEX_VERSION)));
    if (form == QLatin1String("link"))
        QCOMPARE(readFile(target), QByteArray("keep me"));
}

// A HOME another user can write lets that user swap the install root's name
// for a folder of their own between a check and its use (the runtime run,
// the log with the token written). As ssh's StrictModes: such a HOME is
// refused before anything runs; sticky, or writable only by the user's
// own private group, it is used.
void TestSshHostInstall::homeOthersCanWrite_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<uint>("group");
    QTest::addColumn<bool>("used");
    QTest::addColumn<bool>("aclForAnother");
    QTest::addColumn<bool>("groupOfAnother");
    QTest::newRow("writable by all") << 0777 << 0u << false << false << false;
    QTest::newRow("writable by another group") << 0770 << 65534u << false << false << false;
    QTest::newRow("writable by all, sticky") << 01777 << 0u << true << false << false;
    QTest::newRow("writable by the user's own group") << 0770 << 0u << true << false << false;
    // The group bits then show the ACL's mask, not the group's own right.
    QTest::newRow("the user's own group, another user may write by an ACL") << 0770 << 0u << false << true << false;
    // Debian's ssh counts a group's members by their primary group too.
    QTest::newRow("the user's group, also another user's primary group") << 0770 << 0u << false << false << true;
}

void TestSshHostInstall::homeOthersCanWrite()
{
    REQUIRE_RIG();
    QFETCH(int, mode);
    QFETCH(uint, group);
    QFETCH(bool, used);
    QFETCH(bool, aclForAnother);
    QFETCH(bool, groupOfAnother);
    if (::geteuid() != 0)
        QSKIP("needs root to give the home to a group");
    const QString bashrc = m_rig->remoteHome() + QStringLiteral("/.bashrc");
    const auto noRc = qScopeGuard([&bashrc] { QFile::remove(bashrc); });
    if (groupOfAnother) {
        // The remote shell (bash, which reads ~/.bashrc for an ssh command)
        // sees a user database where another user has the group as its own.
        const QString library = QStringLiteral("/usr/lib/x86_64-linux-gnu/libnss_wrapper.so");
        if (!QFileInfo::exists(library))
            QSKIP("nss_wrapper is not installed");
        QByteArray passwd = readFile(QStringLiteral("/etc/passwd"));
        QVERIFY(::getpwuid(::geteuid()) && ::getpwuid(::geteuid())->pw_gid == 0);
        passwd += "mate:x:4242:0:another user of the group:/nonexistent:/bin/sh\n";
        const QString users = m_dir->filePath(QStringLiteral("passwd-mate"));
        const QString groups = m_dir->filePath(QStringLiteral("group-mate"));
        QVERIFY(writeFile(users, passwd, QFile::ReadOwner | QFile::WriteOwner));
        QVERIFY(writeFile(groups, readFile(QStringLiteral("/etc/group")), QFile::ReadOwner | QFile::WriteOwner));
        QVERIFY(writeFile(bashrc,
                          "export LD_PRELOAD=" + QFile::encodeName(library) + " NSS_WRAPPER_PASSWD=" + QFile::encodeName(users)
                              + " NSS_WRAPPER_GROUP=" + QFile::encodeName(groups) + "\n",
                          QFile::ReadOwner | QFile::WriteOwner));
        const SshExecResult seen = SshSession::exec(m_rig->target(), QStringLiteral("getent passwd mate"),
                                                    SshHostInstall::sessionOptions(false), 30000);
        QVERIFY2(seen.stdoutText.startsWith(QLatin1String("mate:x:4242:0:")), qPrintable(seen.stdoutText + seen.stderrText));
    }
    const QByteArray home = QFile::encodeName(m_rig->remoteHome());
    struct stat before {};
    QCOMPARE(::stat(home.constData(), &before), 0);
    const auto restore = qScopeGuard([&] {
        ::chown(home.constData(), uid_t(-1), before.st_gid);
        ::chmod(home.constData(), before.st_mode & 07777);
    });
    QCOMPARE(::chown(home.constData(), uid_t(-1), gid_t(group)), 0);
    QCOMPARE(::chmod(home.constData(), mode_t(mode)), 0);
    const auto noAcl = qScopeGuard([&home] { ::removexattr(home.constData(), "system.posix_acl_access"); });
    if (aclForAnother) {
        // The kernel's access ACL (version 2): owner, user 65534, group,
        // mask and others, each a tag, the rights and an id.
        const auto entry = [](quint16 tag, quint16 perm, quint32 id) {
            QByteArray e(8, '\0');
            qToLittleEndian(tag, e.data());
            qToLittleEndian(perm, e.data() + 2);
            qToLittleEndian(id, e.data() + 4);
            return e;
        };
        QByteArray acl(4, '\0');
        qToLittleEndian(quint32(2), acl.data());
        acl += entry(0x01, 7, ~0u) + entry(0x02, 7, 65534) + entry(0x04, 5, ~0u) + entry(0x10, 7, ~0u) + entry(0x20, 0, ~0u);
        if (::setxattr(home.constData(), "system.posix_acl_access", acl.constData(), size_t(acl.size()), 0) != 0)
            QSKIP("the file system takes no ACL");
    }
    QStringList lines;
    const SshHostInstallResult r = prepare(false, &lines);
    QCOMPARE(r.ok, used);
    if (used) {
        QVERIFY(LocalApiClient::getStatus(QStringLiteral("127.0.0.1"), r.port, r.token, 10000).ok);
        return;
    }
    QCOMPARE(r.code, QStringLiteral("install_unsafe"));
    QVERIFY2(r.message.contains(QStringLiteral("Refusing to use %1 on the remote machine").arg(m_rig->remoteHome())),
             qPrintable(r.message));
    QVERIFY(rigHosts().isEmpty());
}

VORLEX_TEST_ENTRY
{
    // ssh runs this test program as its askpass program: the built program
    // answers in its place.
    if (!qEnvironmentVariableIsEmpty("VORLEX_SSH_ASKPASS")) {
        QByteArray program = qgetenv("VORLEX_BINARY");
        argv[0] = program.data();
        ::execv(program.constData(), argv);
        return 127;
    }
    TestEnv::isolate();
    QCoreApplication app(argc, argv);
    TestSshHostInstall tc;
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_sshhostinstall.moc"
