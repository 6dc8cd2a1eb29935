#include "core/events/eventbus.h"
#include "core/ssh/sshfsmountservice.h"
#include "tests/support/testenv.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

namespace {
QStringList topics(const QSignalSpy &spy)
{
    QStringList list;
    for (const QList<QVariant> &args : spy)
        list << args.at(0).value<BusEvent>().type;
    return list;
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
    void realMount();

private:
    QString standIn(const QByteArray &body);

    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_argsFile;
    EventBus m_bus;
    int m_scripts = 0;
};

void TestSshFsMount::initTestCase()
{
    m_dir = std::make_unique<QTemporaryDir>(TestEnv::root() + QStringLiteral("/sshfs-XXXXXX"));
    m_argsFile = m_dir->path() + QStringLiteral("/args");
}

QString TestSshFsMount::standIn(const QByteArray &body)
{
    const QString path = m_dir->path() + QStringLiteral("/sshfs-%1").arg(++m_scripts);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return {};
    file.write("#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + QFile::encodeName(m_argsFile) + "'\n" + body + "\n");
    file.close();
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

void TestSshFsMount::mountOutcomes_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("message");
    QTest::newRow("fails at once") << QByteArray("echo 'read: Connection reset by peer' >&2; exit 1")
                                   << "sshfs_failed" << "read: Connection reset by peer";
    // Ended inside the wait: in the foreground that is never a mount.
    QTest::newRow("fails late") << QByteArray("sleep 1; exit 0") << "sshfs_failed" << "SSHFS mount failed.";
    QTest::newRow("stays") << QByteArray("exec sleep 60") << "" << "";
}

void TestSshFsMount::mountOutcomes()
{
    QFETCH(QByteArray, body);
    QFETCH(QString, code);
    QFETCH(QString, message);
    qputenv("VORLEX_SSHFS_BINARY", QFile::encodeName(standIn(body)));
    SshFsMountService service(&m_bus);
    QSignalSpy events(&m_bus, &EventBus::eventPublished);
    QSignalSpy changed(&service, &SshFsMountService::changed);
    SshHostConfig target;
    target.hostName = QStringLiteral("devbox");
    const QString point = m_dir->path() + QStringLiteral("/mnt-") + QString::number(m_scripts);
    const SshFsMountResult result = service.mount(target, QStringLiteral("/srv/app"), point, false);
    QCOMPARE(result.errorCode, code);
    if (!code.isEmpty()) {
        QVERIFY(!result.ok);
        QCOMPARE(result.message, message);
        QVERIFY(!service.hasMounts());
        QVERIFY(events.isEmpty());
        return;
    }
    QVERIFY(result.ok);
    QVERIFY(service.mounts().value(0).running);
    QCOMPARE(topics(events), QStringList{"ssh.sshfs.mounted"});
    QCOMPARE(changed.size(), 1);
    QVERIFY(service.unmount(point));
    QVERIFY(!service.hasMounts());
    QCOMPARE(topics(events), (QStringList{"ssh.sshfs.mounted", "ssh.sshfs.unmounted"}));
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
    target.identityFiles = {m_dir->path() + QStringLiteral("/key,one")};
    target.identitiesOnly = true;
    target.proxyJump = QStringLiteral("jump.example");
    QVERIFY(QDir::setCurrent(m_dir->path()));
    const SshFsMountResult result = service.mount(target, QStringLiteral(" /srv/app "), QStringLiteral("rel/mnt"), true);
    QVERIFY2(result.ok, qPrintable(result.message));
    QFile file(m_argsFile);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QStringList args = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(args.value(0), QStringLiteral("me@10.0.0.5:/srv/app"));
    QCOMPARE(args.value(1), QDir(m_dir->path()).absoluteFilePath(QStringLiteral("rel/mnt")));
    QVERIFY(args.contains(QStringLiteral("-f")));
    QVERIFY(args.contains(QStringLiteral("StrictHostKeyChecking=accept-new")));
    QVERIFY(args.contains(QStringLiteral("IdentityFile=%1/key\\,one").arg(m_dir->path())));
    QVERIFY(args.contains(QStringLiteral("IdentitiesOnly=yes")));
    QVERIFY(args.contains(QStringLiteral("ProxyJump=jump.example")));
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
    QVERIFY(service.mount(target, QStringLiteral("/a"), point + QStringLiteral("/"), false).ok);
    QCOMPARE(service.mount(target, QStringLiteral("/b"), point + QStringLiteral("/./"), false).errorCode,
             QStringLiteral("already_mounted"));
    QVERIFY(!service.unmount(point + QStringLiteral("x")));
    QVERIFY(service.unmount(point));
    QVERIFY(!service.hasMounts());
}

void TestSshFsMount::unmountAllOnce()
{
    qputenv("VORLEX_SSHFS_BINARY", QFile::encodeName(standIn("exec sleep 60")));
    SshFsMountService service(&m_bus);
    QSignalSpy changed(&service, &SshFsMountService::changed);
    service.unmountAll();
    QCOMPARE(changed.size(), 0);
    SshHostConfig target;
    target.hostName = QStringLiteral("devbox");
    QVERIFY(service.mount(target, QStringLiteral("/a"), m_dir->path() + QStringLiteral("/m1"), false).ok);
    QVERIFY(service.mount(target, QStringLiteral("/b"), m_dir->path() + QStringLiteral("/m2"), false).ok);
    QSignalSpy events(&m_bus, &EventBus::eventPublished);
    changed.clear();
    service.unmountAll();
    QCOMPARE(topics(events), (QStringList{"ssh.sshfs.unmounted", "ssh.sshfs.unmounted"}));
    QCOMPARE(changed.size(), 1);
}

void TestSshFsMount::missingProgram()
{
    qputenv("VORLEX_SSHFS_BINARY", "   ");
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", QFile::encodeName(m_dir->path()));
    SshFsMountService service(&m_bus);
    const SshFsMountResult result = service.mount(SshHostConfig(), QString(), QString(), false);
    qputenv("PATH", path);
    QCOMPARE(result.errorCode, QStringLiteral("sshfs_missing"));
    QVERIFY(!SshFsMountService::isAvailable() || !QStandardPaths::findExecutable(QStringLiteral("sshfs")).isEmpty());
}

void TestSshFsMount::realMount()
{
    if (QStandardPaths::findExecutable(QStringLiteral("sshfs")).isEmpty())
        QSKIP("sshfs is not installed here; the stand-ins above cover the service");
    QSKIP("a real mount needs the SSH rig and root for /dev/fuse; not run in this test");
}

VORLEX_TEST_MAIN(TestSshFsMount)
#include "tst_sshfsmount.moc"
