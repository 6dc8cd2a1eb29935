/*
 * Drives SshFsMountService through scripts that play sshfs, and through the real sshfs against a
 * local SSH rig where the machine has what that needs. A test first settles which program will
 * run, then builds a service on the shared bus, asks for a mount through mountAndWait() or
 * mountAsync(), and judges the answer by its error code, the service's own records and the
 * published events. Unmounting finishes in the background, so tests poll isBusy() or the events
 * before they look at the outcome. The executable also has a second role: started with a special
 * argument, it mounts, reports on stdout and waits for the parent test to kill it.
 */
#include "core/events/eventbus.h"
#include "core/ssh/mountinfo.h"
#include "core/ssh/sshfsmountservice.h"
#include "tests/support/fifogate.h"
#include "tests/support/guiticker.h"
#include "tests/support/sshrig.h"
#include "tests/support/testenv.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <csignal>
#include <unistd.h>

namespace {
// Shared by the test that starts the child and the entry point that recognises it; both sides must
// agree on it and on the five arguments that follow.
const char kMountChildArg[] = "--mount-child";

// Keeps the order of publication and any repeats, so comparing the list checks number, kind and
// order of events in one step.
QStringList topics(const QSignalSpy &spy)
{
    QStringList list;
    for (const QList<QVariant> &args : spy)
        list << args.at(0).value<BusEvent>().type;
    return list;
}

// A file that cannot be opened reads like an empty one, so callers compare with non-empty content
// to tell the two apart.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Whether /proc/self/mountinfo lists `path` as a mount point (its fifth
// field, with blanks and backslashes escaped as octal).
bool isMountPoint(const QString &path)
{
    // mountinfo writes a mount point without a trailing slash, so "/x/mnt/" has to become "/x/mnt"
    // before the byte-for-byte comparison below.
    const QByteArray wanted = QFile::encodeName(QDir::cleanPath(path));
    const QList<QByteArray> lines = readAll(QStringLiteral("/proc/self/mountinfo")).split('\n');
    for (const QByteArray &line : lines) {
        const QList<QByteArray> fields = line.split(' ');
        // The piece after the last newline is empty and gives a single field; reading the fifth
        // one from it would be out of range.
        if (fields.size() < 5)
            continue;
        const QByteArray &field = fields.at(4);
        QByteArray point;
        for (qsizetype i = 0; i < field.size(); ++i) {
            // In "my\040box" the backslash is at index 2: "040" read as octal is 32, a blank, and
            // i moves on by 3 plus the loop's own step to the "b". The bound makes sure three
            // characters follow the backslash.
            if (field.at(i) == '\\' && i + 3 < field.size()) {
                point += char(field.mid(i + 1, 3).toInt(nullptr, 8));
                i += 3;
            } else {
                point += field.at(i);
            }
        }
        if (point == wanted)
            return true;
    }
    return false;
}

// One mount request and its answer; a failure with code "no_answer" when none came.
SshFsMountResult mountAndWait(SshFsMountService &service, const SshHostConfig &target, const QString &remotePath,
                              const QString &mountPoint, bool acceptNew)
{
    // wait() below counts signals that arrive while it runs, so the service has to answer from the
    // event loop. An answer emitted inside mountAsync() itself would end as "no_answer".
    QSignalSpy done(&service, &SshFsMountService::mountFinished);
    const quint64 id = service.mountAsync(target, remotePath, mountPoint, acceptNew);
    SshFsMountResult result;
    result.errorCode = QStringLiteral("no_answer");
    // The id ties the answer to this request; if the first signal belongs to another request, the
    // result also stays "no_answer".
    if (!done.wait(20000) || done.constFirst().at(0).toULongLong() != id)
        return result;
    return done.constFirst().at(1).value<SshFsMountResult>();
}

// A mount left behind by a failed check goes, lazily, so that no later test
// or run finds it.
void forceUnmount(const QString &path)
{
    // Makes the call harmless as a last clean-up step, after a test that has already unmounted the
    // point itself.
    if (!isMountPoint(path))
        return;
    QProcess fusermount;
    fusermount.start(QStringLiteral("fusermount"), {QStringLiteral("-u"), QStringLiteral("-z"), path});
    if (fusermount.waitForStarted(10000))
        fusermount.waitForFinished(10000);
}

// Starts the rig and writes `bytes` to `file` on its remote side (in the
// folders it needs); a failure is the test's.
void startWithRemoteFile(SshRig &rig, const QString &file, const QByteArray &bytes)
{
    QString rigError;
    // A failing check in here returns from this helper and not from the test, so callers ask
    // QTest::currentTestFailed() right afterwards and stop there.
    QVERIFY2(rig.start(&rigError), qPrintable(rigError));
    QVERIFY(rig.trustHostKey());
    QVERIFY(QDir().mkpath(QFileInfo(file).path()));
    QFile out(file);
    QVERIFY(out.open(QIODevice::WriteOnly));
    // Compares the count taken by write(); the bytes are flushed when `out` closes at the end of
    // the function, before the caller mounts anything.
    QCOMPARE(out.write(bytes), bytes.size());
}
}

// Stand-ins named by VORLEX_SSHFS_BINARY play sshfs: failing at once,
// failing late, or staying like a mount; each writes its arguments down.
class TestSshFsMount : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void mountOutcomes_data();
    void mountOutcomes();
    void argumentsReachTheSessionsHost();
    void samePointInAnotherSpelling();
    void unmountAllOnce();
    void missingProgram();
    void slowProgramsLeaveTheEventLoopRunning_data();
    void slowProgramsLeaveTheEventLoopRunning();
    void realMount();
    void mountInfoDecisions_data();
    void mountInfoDecisions();
    void mountOfKilledRunClearedAtStart();

private:
    QString standIn(const QByteArray &body);

    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_argsFile;
    // One bus serves the services of all tests, so a test puts its own spy on it and does not see
    // what earlier tests published.
    EventBus m_bus;
    int m_scripts = 0;
};

void TestSshFsMount::initTestCase()
{
    m_dir = std::make_unique<QTemporaryDir>(TestEnv::root() + QStringLiteral("/sshfs-XXXXXX"));
    m_argsFile = m_dir->path() + QStringLiteral("/args");
}

// Writes a shell script that records its arguments and then runs `body`, and returns its path, or
// an empty string if the file cannot be opened.
QString TestSshFsMount::standIn(const QByteArray &body)
{
    const QString path = m_dir->path() + QStringLiteral("/sshfs-%1").arg(++m_scripts);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return {};
    // printf repeats its format for each argument, which gives one argument per line. The
    // recording comes before `body`, so it is done even when the body fails at once or replaces
    // the shell with exec.
    file.write("#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + QFile::encodeName(m_argsFile) + "'\n" + body + "\n");
    // Closing flushes the text and gives up the write handle; Linux refuses to execute a file that
    // is still open for writing.
    file.close();
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

void TestSshFsMount::mountOutcomes_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("code");
    // The first row expects the text the script wrote to stderr, without its line end. The second
    // script writes nothing there, so the service's own general sentence is expected.
    QTest::addColumn<QString>("message");
    QTest::newRow("fails at once") << QByteArray("echo 'read: Connection reset by peer' >&2; exit 1")
                                   << "sshfs_failed" << "read: Connection reset by peer";
    // Ended inside the wait: in the foreground that is never a mount.
    QTest::newRow("fails late") << QByteArray("sleep 1; exit 0") << "sshfs_failed" << "SSHFS mount failed.";
    // exec puts sleep in the place of the shell, so ending the process the service started ends
    // the sleep too, with no orphan left behind. An empty code marks the row that succeeds.
    QTest::newRow("stays") << QByteArray("exec sleep 60") << "" << "";
}

void TestSshFsMount::mountOutcomes()
{
    QFETCH(QByteArray, body);
    QFETCH(QString, code);
    QFETCH(QString, message);
    // standIn() raises m_scripts, and the mount point below takes the same number: script sshfs-1
    // goes with mnt-1, so no row reuses the point of another.
    qputenv("VORLEX_SSHFS_BINARY", QFile::encodeName(standIn(body)));
    SshFsMountService service(&m_bus);
    QSignalSpy events(&m_bus, &EventBus::eventPublished);
    QSignalSpy changed(&service, &SshFsMountService::changed);
    SshHostConfig target;
    target.hostName = QStringLiteral("devbox");
    const QString point = m_dir->path() + QStringLiteral("/mnt-") + QString::number(m_scripts);
    const SshFsMountResult result = mountAndWait(service, target, QStringLiteral("/srv/app"), point, false);
    QCOMPARE(result.errorCode, code);
    if (!code.isEmpty()) {
        QVERIFY(!result.ok);
        QCOMPARE(result.message, message);
        QVERIFY(!service.hasMounts());
        // A failed mount must not be announced on the bus at all, neither as mounted nor as
        // unmounted.
        QVERIFY(events.isEmpty());
        return;
    }
    QVERIFY(result.ok);
    QVERIFY(service.mounts().value(0).running);
    QCOMPARE(topics(events), QStringList{"ssh.sshfs.mounted"});
    QCOMPARE(changed.size(), 1);
    QVERIFY(service.unmount(point));
    // The record goes as soon as unmount() returns, while the "unmounted" event follows later from
    // the event loop, hence the polling on the next line.
    QVERIFY(!service.hasMounts());
    QTRY_COMPARE_WITH_TIMEOUT(topics(events), (QStringList{"ssh.sshfs.mounted", "ssh.sshfs.unmounted"}), 20000);
    // One change for the mount and one for the unmount; the end of the background work adds no
    // third.
    QCOMPARE(changed.size(), 2);
}

// The keys, the jump host and the host-key choice of the session reach
// sshfs's ssh; the mount point is absolute and sshfs stays in the foreground.
void TestSshFsMount::argumentsReachTheSessionsHost()
{
    qputenv("VORLEX_SSHFS_BINARY", QFile::encodeName(standIn("exec sleep 60")));
    SshFsMountService service(&m_bus);
    SshHostConfig target;
    target.alias = QStringLiteral("devbox");
    target.hostName = QStringLiteral("10.0.0.5");
    target.user = QStringLiteral("me");
    target.port = 2222;
    // The comma in the file name is deliberate: sshfs splits its -o options at commas, so the path
    // must arrive as "key\,one" to stay one option.
    target.identityFiles = {m_dir->path() + QStringLiteral("/key,one")};
    target.identitiesOnly = true;
    target.proxyJump = QStringLiteral("jump.example");
    // Gives the relative point "rel/mnt" a known base. The working directory belongs to the whole
    // process and stays changed after this test.
    QVERIFY(QDir::setCurrent(m_dir->path()));
    const SshFsMountResult result =
        mountAndWait(service, target, QStringLiteral(" /srv/app "), QStringLiteral("rel/mnt"), true);
    QVERIFY2(result.ok, qPrintable(result.message));
    // The script writes this file before it starts to sleep, and a mount is reported as good after
    // sshfs has stayed alive for a while, so the file is complete by now.
    QFile file(m_argsFile);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QStringList args = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // The address is built from the host name, not from the alias "devbox", and the blanks around
    // the remote path are gone.
    QCOMPARE(args.value(0), QStringLiteral("me@10.0.0.5:/srv/app"));
    QCOMPARE(args.value(1), QDir(m_dir->path()).absoluteFilePath(QStringLiteral("rel/mnt")));
    QVERIFY(args.contains(QStringLiteral("-f")));
    QVERIFY(args.contains(QStringLiteral("StrictHostKeyChecking=accept-new")));
    QVERIFY(args.contains(QStringLiteral("IdentityFile=%1/key\\,one").arg(m_dir->path())));
    QVERIFY(args.contains(QStringLiteral("IdentitiesOnly=yes")));
    QVERIFY(args.contains(QStringLiteral("ProxyJump=jump.example")));
    // Looked at as a pair, so that the port is known to follow its own flag.
    QCOMPARE(args.mid(args.size() - 2), (QStringList{"-p", "2222"}));
    service.unmountAll();
}

void TestSshFsMount::samePointInAnotherSpelling()
{
    qputenv("VORLEX_SSHFS_BINARY", QFile::encodeName(standIn("exec sleep 60")));
    SshFsMountService service(&m_bus);
    SshHostConfig target;
    target.hostName = QStringLiteral("devbox");
    const QString point = m_dir->path() + QStringLiteral("/same");
    // Mounted as "/same/" and asked for again as "/same/./": both clean to "/same", so the second
    // request is refused although its remote folder differs.
    QVERIFY(mountAndWait(service, target, QStringLiteral("/a"), point + QStringLiteral("/"), false).ok);
    QCOMPARE(mountAndWait(service, target, QStringLiteral("/b"), point + QStringLiteral("/./"), false).errorCode,
             QStringLiteral("already_mounted"));
    // "/samex" merely begins with the mounted path; a comparison by prefix would unmount the wrong
    // point here.
    QVERIFY(!service.unmount(point + QStringLiteral("x")));
    QVERIFY(service.unmount(point));
    QVERIFY(!service.hasMounts());
    // Until fusermount is done the point is still taken.
    QVERIFY(service.isBusy());
    // The event loop has not run since unmount(), so the end of fusermount cannot have been
    // handled yet and the refusal does not depend on how fast it is.
    QCOMPARE(mountAndWait(service, target, QStringLiteral("/b"), point, false).errorCode,
             QStringLiteral("already_mounted"));
    QTRY_VERIFY_WITH_TIMEOUT(!service.isBusy(), 20000);
}

void TestSshFsMount::unmountAllOnce()
{
    qputenv("VORLEX_SSHFS_BINARY", QFile::encodeName(standIn("exec sleep 60")));
    SshFsMountService service(&m_bus);
    QSignalSpy changed(&service, &SshFsMountService::changed);
    // With nothing mounted, unmountAll() must not report a change.
    service.unmountAll();
    QCOMPARE(changed.size(), 0);
    SshHostConfig target;
    target.hostName = QStringLiteral("devbox");
    QVERIFY(mountAndWait(service, target, QStringLiteral("/a"), m_dir->path() + QStringLiteral("/m1"), false).ok);
    QVERIFY(mountAndWait(service, target, QStringLiteral("/b"), m_dir->path() + QStringLiteral("/m2"), false).ok);
    // Attached after both mounts, so that the list checked below holds the two unmount events and
    // not the mount events before them.
    QSignalSpy events(&m_bus, &EventBus::eventPublished);
    changed.clear();
    service.unmountAll();
    QVERIFY(!service.hasMounts());
    QTRY_VERIFY_WITH_TIMEOUT(!service.isBusy(), 20000);
    QCOMPARE(topics(events), (QStringList{"ssh.sshfs.unmounted", "ssh.sshfs.unmounted"}));
    // Both records go in one step with a single change signal, while the bus gets one event for
    // each point.
    QCOMPARE(changed.size(), 1);
}

void TestSshFsMount::missingProgram()
{
    // A value of nothing but blanks counts as not set, so the service has to search PATH.
    qputenv("VORLEX_SSHFS_BINARY", "   ");
    const QByteArray path = qgetenv("PATH");
    // This folder has scripts named like "sshfs-1" but none named plain "sshfs", so the search
    // finds nothing even where sshfs is installed.
    qputenv("PATH", QFile::encodeName(m_dir->path()));
    SshFsMountService service(&m_bus);
    // Host, remote path and mount point are all empty as well: the missing program has to be
    // reported ahead of any complaint about those.
    const SshFsMountResult result = mountAndWait(service, SshHostConfig(), QString(), QString(), false);
    // Put back before the first check, because a failing check returns at once and would leave the
    // later tests without their programs.
    qputenv("PATH", path);
    QCOMPARE(result.errorCode, QStringLiteral("sshfs_missing"));
    // Reads as an implication: if the service says sshfs is available, PATH must really hold one.
    // A machine without sshfs passes by the first half.
    QVERIFY(!SshFsMountService::isAvailable() || !QStandardPaths::findExecutable(QStringLiteral("sshfs")).isEmpty());
}

// sshfs that has not decided yet and fusermount that has not finished block
// on a FIFO: the calls return at once, a GUI-thread timer keeps ticking, and
// the outcome arrives by signal once the test opens the gate.
void TestSshFsMount::slowProgramsLeaveTheEventLoopRunning_data()
{
    QTest::addColumn<bool>("unmounting");
    QTest::newRow("sshfs still deciding") << false;
    QTest::newRow("fusermount still clearing") << true;
}

void TestSshFsMount::slowProgramsLeaveTheEventLoopRunning()
{
    QFETCH(bool, unmounting);
    // The flag becomes 0 or 1 in the name, so each row has its own folder, FIFO and fusermount.
    const QString bin = m_dir->path() + QStringLiteral("/slow-bin-%1").arg(unmounting);
    QVERIFY(QDir().mkpath(bin));
    FifoGate gate(bin + QStringLiteral("/gate"));
    QVERIFY(gate.isOpen());
    // The shell stops at this line until the FIFO yields a line or is closed, so the test alone
    // decides when the program goes on.
    const QByteArray wait = "read line < '" + QFile::encodeName(bin) + "/gate'";
    // One program is held back per row: sshfs itself when mounting, or fusermount when unmounting,
    // where sshfs simply stays alive.
    qputenv("VORLEX_SSHFS_BINARY",
            QFile::encodeName(standIn(unmounting ? QByteArray("exec sleep 60")
                                                 : wait + "; echo 'remote end hung up' >&2; exit 1")));
    {
        QFile fusermount(bin + QStringLiteral("/fusermount"));
        QVERIFY(fusermount.open(QIODevice::WriteOnly));
        fusermount.write("#!/bin/sh\n" + wait + "\n");
        fusermount.close();
        fusermount.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    const QByteArray path = qgetenv("PATH");
    // The folder goes in front so that its fusermount is found first; the rest stays because the
    // scripts still need programs such as sleep.
    qputenv("PATH", QFile::encodeName(bin) + ':' + path);
    const auto restorePath = qScopeGuard([&path] { qputenv("PATH", path); });

    SshFsMountService service(&m_bus);
    SshHostConfig target;
    target.hostName = QStringLiteral("devbox");
    const QString point = bin + QStringLiteral("/mnt");
    // This first mount runs to its end before the spies below exist, so neither its answer nor its
    // "mounted" event is counted.
    if (unmounting)
        QVERIFY(mountAndWait(service, target, QStringLiteral("/srv"), point, false).ok);
    // sshfs must not count as mounted while the test still holds it back.
    if (!unmounting)
        service.setHoldForTesting(60000);
    QSignalSpy finished(&service, &SshFsMountService::mountFinished);
    QSignalSpy events(&m_bus, &EventBus::eventPublished);
    // Ticks every 10 ms from the event loop. Three ticks while the program is held back show that
    // neither call is blocking the thread.
    const GuiTicker ticker(10);
    if (unmounting)
        QVERIFY(service.unmount(point));
    else
        service.mountAsync(target, QStringLiteral("/srv"), point, false);
    QVERIFY(service.isBusy());
    QTRY_VERIFY_WITH_TIMEOUT(ticker.ticks() >= 3, 10000);
    // Asked again after the ticks: the loop has been running, yet nothing may have finished before
    // the gate opens.
    QVERIFY(service.isBusy());
    QVERIFY(finished.isEmpty());
    QVERIFY(events.isEmpty());
    gate.release();
    QTRY_VERIFY_WITH_TIMEOUT(!service.isBusy(), 20000);
    if (unmounting) {
        QCOMPARE(topics(events), QStringList{"ssh.sshfs.unmounted"});
        return;
    }
    // Exactly one answer, carrying the text the script wrote to stderr after its release.
    QCOMPARE(finished.size(), 1);
    const auto result = finished.constFirst().at(1).value<SshFsMountResult>();
    QCOMPARE(result.errorCode, QStringLiteral("sshfs_failed"));
    QCOMPARE(result.message, QStringLiteral("remote end hung up"));
    QVERIFY(events.isEmpty());
}

// A folder of the SSH rig's remote home on a local folder through the real
// sshfs: read through the mount, write back, and nothing mounted afterwards.
void TestSshFsMount::realMount()
{
    qunsetenv("VORLEX_SSHFS_BINARY");
    if (QStandardPaths::findExecutable(QStringLiteral("sshfs")).isEmpty())
        QSKIP("sshfs is not installed here; the stand-ins above cover the service");
    const QString missing = SshRig::missingPrerequisite();
    if (!missing.isEmpty())
        QSKIP(qPrintable(QStringLiteral("the SSH rig cannot run here: ") + missing));
    QTemporaryDir rigDir(TestEnv::root() + QStringLiteral("/rig-XXXXXX"));
    SshRig rig(rigDir.path());
    // The remote home is a folder on this machine, so the same file can be read through the mount
    // and directly.
    const QString remote = rig.remoteHome() + QStringLiteral("/project");
    startWithRemoteFile(rig, remote + QStringLiteral("/notes.txt"), "written on the remote side\n");
    if (QTest::currentTestFailed())
        return;

    const QString point = m_dir->path() + QStringLiteral("/real-mount");
    SshFsMountService service(&m_bus);
    // Declared after the rig: unmounts before sshd goes, also when a check fails.
    const auto unmountAtEnd = qScopeGuard([&] {
        // unmountAll() leaves its work running in the background; forceUnmount() then waits for
        // fusermount if the point is still mounted.
        service.unmountAll();
        forceUnmount(point);
    });
    // No new host key is accepted here; the connection relies on startWithRemoteFile() having
    // trusted the rig's key.
    const SshFsMountResult result = mountAndWait(service, rig.target(), remote, point, false);
    // A failure that names fuse is put down to the machine and skips the test; any other failure
    // counts against the service.
    if (!result.ok && result.message.contains(QLatin1String("fuse"), Qt::CaseInsensitive))
        QSKIP(qPrintable(QStringLiteral("FUSE is not usable here: ") + result.message));
    QVERIFY2(result.ok, qPrintable(result.errorCode + QLatin1Char(' ') + result.message));
    // sshfs stays in the foreground: the mount shows up once ssh has logged in.
    QTRY_VERIFY_WITH_TIMEOUT(isMountPoint(point) || !service.mounts().value(0).running, 20000);
    // The wait above also ends when sshfs exits, so this check tells a finished mount from an
    // early exit.
    QVERIFY2(isMountPoint(point), "sshfs ended without mounting");

    QCOMPARE(readAll(point + QStringLiteral("/notes.txt")), QByteArray("written on the remote side\n"));
    {
        QFile file(point + QStringLiteral("/reply.txt"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The text has 25 characters and a newline. The inner block closes the file before the
        // remote copy is read, so the bytes have been handed to sshfs.
        QCOMPARE(file.write("written through the mount\n"), qint64(26));
        QVERIFY(file.flush());
    }
    QCOMPARE(readAll(remote + QStringLiteral("/reply.txt")), QByteArray("written through the mount\n"));

    QVERIFY(service.unmount(point));
    QVERIFY(!service.hasMounts());
    QTRY_VERIFY_WITH_TIMEOUT(!service.isBusy(), 20000);
    QVERIFY(!isMountPoint(point));
    // The folder itself stays, empty of the remote files.
    QVERIFY(!QFileInfo::exists(point + QStringLiteral("/notes.txt")));
    // Unmounting must take away the view and not the files behind it.
    QVERIFY(QFileInfo::exists(remote + QStringLiteral("/notes.txt")));
}

// Lines as the kernel writes them: blanks, tabs, newlines and backslashes in
// a path come as octal escapes; optional fields stand before the "-".
void TestSshFsMount::mountInfoDecisions_data()
{
    QTest::addColumn<QByteArray>("mountinfo");
    QTest::addColumn<QStringList>("recorded");
    QTest::addColumn<QStringList>("stale");
    QTest::addColumn<QString>("probe");
    QTest::addColumn<bool>("probeMounted");
    // Stands first in each table so that the parser also meets an ordinary line; the last check of
    // the test expects "/" to survive whatever follows it.
    const QByteArray root = "22 1 0:21 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n";
    // `point` goes in exactly as given, so rows write the octal escapes themselves.
    const auto sshfs = [](const QByteArray &point, const QByteArray &uid) {
        return "731 22 0:58 / " + point + " rw,nosuid,nodev,relatime shared:402 - fuse.sshfs me@devbox:/srv rw,user_id="
            + uid + ",group_id=" + uid + "\n";
    };
    // Must be the id of this process, since the test hands ::getuid() to the function that picks
    // the mounts to clear.
    const QByteArray uid = QByteArray::number(::getuid());
    const QByteArray other = QByteArray::number(::getuid() + 1);
    QTest::newRow("own sshfs at a recorded point") << root + sshfs("/mnt/a", uid) << QStringList{"/mnt/a"}
                                                   << QStringList{"/mnt/a"} << "/mnt/a" << true;
    QTest::newRow("blank in the point as \\040") << root + sshfs("/mnt/my\\040box", uid) << QStringList{"/mnt/my box"}
                                                << QStringList{"/mnt/my box"} << "/mnt/my box" << true;
    // The escapes decode to a tab, a newline, a backslash and a final blank. The probe lacks that
    // blank and must not match, so decoding may not trim the path.
    QTest::newRow("trailing blank, tab, newline and backslash")
        << root + sshfs("/mnt/a\\011b\\012c\\134d\\040", uid) << QStringList{"/mnt/a\tb\nc\\d "}
        << QStringList{"/mnt/a\tb\nc\\d "} << "/mnt/a\tb\nc\\d" << false;
    // The recorded path really contains a backslash and three digits, while the mounted one
    // decodes to a blank, so they are different folders and nothing is cleared.
    QTest::newRow("escape spelled out is not the blank") << root + sshfs("/mnt/my\\040box", uid)
                                                         << QStringList{"/mnt/my\\040box"} << QStringList{}
                                                         << "/mnt/my\\040box" << false;
    QTest::newRow("another user's sshfs stays") << root + sshfs("/mnt/a", other) << QStringList{"/mnt/a"}
                                                << QStringList{} << "/mnt/a" << true;
    QTest::newRow("own sshfs never recorded stays") << root + sshfs("/mnt/b", uid) << QStringList{"/mnt/a"}
                                                    << QStringList{} << "/mnt/a" << false;
    // The point is recorded and the user id fits, but the type is tmpfs: all three have to match
    // before a mount is cleared.
    QTest::newRow("other file system at a recorded point stays")
        << root + "40 22 0:40 / /mnt/a rw - tmpfs tmpfs rw,user_id=" + uid + "\n" << QStringList{"/mnt/a"}
        << QStringList{} << "/mnt/a" << true;
    // The second line becomes mount 733 with parent 731, lying on top of the first. Each layer
    // needs its own unmount, so the point is listed twice.
    QTest::newRow("stacked twice, both cleared, topmost first")
        << root + sshfs("/mnt/a", uid) + sshfs("/mnt/a", uid).replace("731 22", "733 731") << QStringList{"/mnt/a"}
        << QStringList{"/mnt/a", "/mnt/a"} << "/mnt/a" << true;
    // With no optional field the "-" comes right after the mount options, so the type has to be
    // found from the "-" and not by a fixed position.
    QTest::newRow("no optional fields") << root + "50 22 0:60 / /mnt/c rw - fuse.sshfs x:/ rw,user_id=" + uid + "\n"
                                        << QStringList{"/mnt/c"} << QStringList{"/mnt/c"} << "/mnt/c" << true;
    // The line ends after the type, without source or options. It is dropped as a whole, which is
    // why even the probe does not find the point.
    QTest::newRow("cut-off line ignored") << root + "51 22 0:61 / /mnt/d rw shared:9 - fuse.sshfs\n"
                                          << QStringList{"/mnt/d"} << QStringList{} << "/mnt/d" << false;
    // For user 1000 the line says user_id=10000; a search for the text "user_id=1000" alone would
    // take it for the user's own mount.
    QTest::newRow("user_id as a prefix of another id") << root + sshfs("/mnt/a", uid + "0") << QStringList{"/mnt/a"}
                                                       << QStringList{} << "/mnt/a" << true;
}

void TestSshFsMount::mountInfoDecisions()
{
    QFETCH(QByteArray, mountinfo);
    QFETCH(QStringList, recorded);
    QFETCH(QStringList, stale);
    QFETCH(QString, probe);
    QFETCH(bool, probeMounted);
    const QList<MountInfoEntry> mounts = MountInfo::parse(mountinfo);
    QCOMPARE(MountInfo::sshfsMountsOf(mounts, recorded, ::getuid()), stale);
    QCOMPARE(MountInfo::isMountPoint(mounts, probe), probeMounted);
    QVERIFY(MountInfo::isMountPoint(mounts, QStringLiteral("/")));
}

// A run of the program that mounted through the rig and was then killed
// leaves sshfs running and the point mounted. The next start unmounts it;
// an sshfs mount it did not make stays, and its point is refused.
void TestSshFsMount::mountOfKilledRunClearedAtStart()
{
    qunsetenv("VORLEX_SSHFS_BINARY");
    if (QStandardPaths::findExecutable(QStringLiteral("sshfs")).isEmpty())
        QSKIP("sshfs is not installed here; mountInfoDecisions covers the decisions");
    // Mounting through FUSE needs this device, and containers often lack it even where sshfs is
    // installed.
    if (!QFileInfo(QStringLiteral("/dev/fuse")).exists())
        QSKIP("there is no /dev/fuse here; mountInfoDecisions covers the decisions");
    const QString missing = SshRig::missingPrerequisite();
    if (!missing.isEmpty())
        QSKIP(qPrintable(QStringLiteral("the SSH rig cannot run here: ") + missing));
    QTemporaryDir rigDir(TestEnv::root() + QStringLiteral("/rig-XXXXXX"));
    SshRig rig(rigDir.path());
    const QString remote = rig.remoteHome() + QStringLiteral("/left");
    startWithRemoteFile(rig, remote + QStringLiteral("/mark.txt"), "remote side\n");
    if (QTest::currentTestFailed())
        return;
    // The blank reaches mountinfo as \040.
    const QString point = m_dir->path() + QStringLiteral("/left mount");
    const QString foreign = m_dir->path() + QStringLiteral("/foreign mount");
    QVERIFY(QDir().mkpath(foreign));
    // Both processes are declared before the guard, so they still exist when it runs. The service
    // comes later and is destroyed before it.
    QProcess child;
    QProcess foreignSshfs;
    const auto cleanUp = qScopeGuard([&] {
        if (child.state() != QProcess::NotRunning) {
            child.kill();
            child.waitForFinished(5000);
        }
        if (foreignSshfs.state() != QProcess::NotRunning) {
            // sshfs unmounts by itself on this signal; forceUnmount() below takes care of a point
            // that is still there.
            foreignSshfs.terminate();
            foreignSshfs.waitForFinished(5000);
        }
        forceUnmount(point);
        forceUnmount(foreign);
    });

    // The child's stderr goes straight to the test output, which leaves its stdout free for the
    // one line read below.
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    const SshHostConfig target = rig.target();
    child.start(QCoreApplication::applicationFilePath(),
                {QString::fromLatin1(kMountChildArg), point, remote, QString::number(target.port), target.user,
                 rig.clientKey()});
    QVERIFY(child.waitForStarted(10000));
    QTRY_VERIFY_WITH_TIMEOUT(child.canReadLine() || child.state() == QProcess::NotRunning, 30000);
    // Empty when the child ended without a word, in which case the comparison with "mounted"
    // fails.
    const QByteArray said = child.readLine().trimmed();
    if (said.contains("fuse"))
        QSKIP(qPrintable(QStringLiteral("FUSE is not usable here: ") + QString::fromUtf8(said)));
    QCOMPARE(said, QByteArray("mounted"));
    QVERIFY(isMountPoint(point));
    // The whole run ends at once, as in a crash; its sshfs lives on.
    ::kill(pid_t(child.processId()), SIGKILL);
    // SIGKILL cannot be caught, so no destructor in the child had a chance to unmount anything.
    QVERIFY(child.waitForFinished(10000));
    QVERIFY(isMountPoint(point));
    // Reading a file shows that the orphaned sshfs still serves the folder, and that the point is
    // more than a leftover entry in mountinfo.
    QCOMPARE(readAll(point + QStringLiteral("/mark.txt")), QByteArray("remote side\n"));

    // Same arguments as the service would use, but started past it, so no record of this mount is
    // made.
    foreignSshfs.start(QStandardPaths::findExecutable(QStringLiteral("sshfs")),
                       SshFsMountService::buildArgs(target, remote, foreign, false));
    QVERIFY(foreignSshfs.waitForStarted(10000));
    QTRY_VERIFY_WITH_TIMEOUT(isMountPoint(foreign) || foreignSshfs.state() == QProcess::NotRunning, 20000);
    QVERIFY2(isMountPoint(foreign), foreignSshfs.readAllStandardError().constData());

    // The constructor itself begins to clear the point left by the killed run, so the service is
    // busy before the event loop turns once.
    SshFsMountService service(&m_bus);
    QVERIFY(service.isBusy());
    QTRY_VERIFY_WITH_TIMEOUT(!service.isBusy(), 30000);
    QVERIFY(!isMountPoint(point));
    QVERIFY(isMountPoint(foreign));
    // The service's own list is empty at this moment, so the refusal has to come from looking at
    // what the system has mounted.
    const SshFsMountResult refused = mountAndWait(service, target, remote, foreign, false);
    QCOMPARE(refused.errorCode, QStringLiteral("already_mounted"));
    QVERIFY(!service.hasMounts());
    // The cleared point mounts again, once.
    const SshFsMountResult again = mountAndWait(service, target, remote, point, false);
    QVERIFY2(again.ok, qPrintable(again.errorCode + QLatin1Char(' ') + again.message));
    // A good answer says that sshfs stayed alive; the mount itself can show up a little later, so
    // it is awaited before the file is read.
    QTRY_VERIFY_WITH_TIMEOUT(isMountPoint(point) || !service.mounts().value(0).running, 20000);
    QCOMPARE(readAll(point + QStringLiteral("/mark.txt")), QByteArray("remote side\n"));
    QVERIFY(service.unmount(point));
    QTRY_VERIFY_WITH_TIMEOUT(!service.isBusy(), 20000);
    QVERIFY(!isMountPoint(point));
}

namespace {
// The killed run: mounts through the rig, says so, and waits to be killed.
int mountChild(const QStringList &args)
{
    // Arguments in order: mount point, remote folder, port, user, key file. The parent passes them
    // in this same order.
    SshHostConfig target;
    target.alias = target.hostName = QStringLiteral("127.0.0.1");
    target.port = args.at(2).toInt();
    target.user = args.at(3);
    target.identityFiles = {args.at(4)};
    target.identitiesOnly = true;
    EventBus bus;
    // A new service may still be clearing old mounts, so the child waits until it is idle before
    // it asks for its own.
    SshFsMountService service(&bus);
    (void)QTest::qWaitFor([&] { return !service.isBusy(); }, 20000);
    const SshFsMountResult result = mountAndWait(service, target, args.at(1), args.at(0), false);
    (void)QTest::qWaitFor([&] { return isMountPoint(args.at(0)) || !service.mounts().value(0).running; }, 20000);
    // "mounted" needs both the good answer and the entry in mountinfo; otherwise the parent gets
    // the message. The newline matters, as the parent waits for a whole line.
    std::printf("%s\n", result.ok && isMountPoint(args.at(0)) ? "mounted" : qPrintable(result.message));
    // stdout is a pipe here and therefore fully buffered; without the flush the parent would see
    // nothing while the child waits.
    std::fflush(stdout);
    // Keeps the mount in place until the kill comes, and lets the child end by itself after two
    // minutes if it does not.
    QTest::qWait(120000);
    return 0;
}
} // namespace

// Chooses between the two roles before QtTest sees the arguments, as it would reject the child's.
// Seven arguments are the program, the flag and the five values for mountChild().
VORLEX_TEST_ENTRY
{
    if (argc == 7 && qstrcmp(argv[1], kMountChildArg) == 0) {
        // The child does not call TestEnv::isolate(); it inherits the parent's environment, so
        // whatever that call set there holds for both runs.
        QCoreApplication app(argc, argv);
        QStringList args;
        // Starts after the program name and the flag, so that args.at(0) is the mount point.
        for (int i = 2; i < argc; ++i)
            args << QString::fromLocal8Bit(argv[i]);
        return mountChild(args);
    }
    TestEnv::isolate();
    QCoreApplication app(argc, argv);
    TestSshFsMount tc;
    return QTest::qExec(&tc, argc, argv);
}
#include "tst_sshfsmount.moc"
