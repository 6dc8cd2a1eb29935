#include "core/settings/securestore.h"
#include "tests/support/testenv.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusServiceWatcher>
#include <QSignalSpy>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QUuid>
#include <QtTest/QtTest>

namespace {
const QString kSecrets = QStringLiteral("org.freedesktop.secrets");
const QString kLogin = QStringLiteral("/org/freedesktop/secrets/collection/login");

QString uniqueName(const QString &prefix)
{
    return prefix + QUuid::createUuid().toString(QUuid::Id128).left(8);
}
}

// SecureStore against a real gnome-keyring on a private session bus of the test's own.
class TestSecureStore final : public QObject {
    Q_OBJECT

private:
    QProcess m_bus;
    QProcess m_keyring;
    QProcessEnvironment m_env;

    bool startKeyring()
    {
        m_keyring.setProcessEnvironment(m_env);
        m_keyring.start(QStringLiteral("gnome-keyring-daemon"),
                        {QStringLiteral("--foreground"), QStringLiteral("--unlock"), QStringLiteral("--components=secrets")});
        if (!m_keyring.waitForStarted(10000))
            return false;
        QDBusServiceWatcher watcher(kSecrets, QDBusConnection::sessionBus(), QDBusServiceWatcher::WatchForRegistration);
        QSignalSpy registered(&watcher, &QDBusServiceWatcher::serviceRegistered);
        m_keyring.write("test-password");
        m_keyring.closeWriteChannel();
        if (QDBusConnection::sessionBus().interface()->isServiceRegistered(kSecrets))
            return true;
        return registered.wait(10000);
    }

    void stopKeyring()
    {
        if (m_keyring.state() == QProcess::NotRunning)
            return;
        m_keyring.terminate();
        if (!m_keyring.waitForFinished(10000)) {
            m_keyring.kill();
            m_keyring.waitForFinished(5000);
        }
        QTRY_VERIFY_WITH_TIMEOUT(!QDBusConnection::sessionBus().interface()->isServiceRegistered(kSecrets), 10000);
    }

    static QDBusMessage service(const QString &method, const QVariantList &args)
    {
        QDBusMessage m = QDBusMessage::createMethodCall(kSecrets, QStringLiteral("/org/freedesktop/secrets"),
                                                        QStringLiteral("org.freedesktop.Secret.Service"), method);
        m.setArguments(args);
        return QDBusConnection::sessionBus().call(m, QDBus::Block, 10000);
    }

    static bool lockLogin()
    {
        return service(QStringLiteral("Lock"), {QVariant::fromValue(QList<QDBusObjectPath>{QDBusObjectPath(kLogin)})})
                   .type()
            == QDBusMessage::ReplyMessage;
    }

    // Another program of the session reading the item by its name alone.
    QByteArray lookupElsewhere(const QString &name)
    {
        QProcess tool;
        tool.setProcessEnvironment(m_env);
        tool.start(QStringLiteral("secret-tool"), {QStringLiteral("lookup"), QStringLiteral("xdg:schema"),
                                                   SecureStore::itemSchema(), QStringLiteral("name"), name});
        if (!tool.waitForFinished(10000))
            return "<hung>";
        return tool.readAllStandardOutput();
    }

    bool storeElsewhere(const QString &collection, const QString &name, const QByteArray &value)
    {
        QProcess tool;
        tool.setProcessEnvironment(m_env);
        tool.start(QStringLiteral("secret-tool"),
                   {QStringLiteral("store"), QStringLiteral("--label=planted"), QStringLiteral("--collection=") + collection,
                    QStringLiteral("xdg:schema"), SecureStore::itemSchema(), QStringLiteral("name"), name});
        if (!tool.waitForStarted(10000))
            return false;
        tool.write(value);
        tool.closeWriteChannel();
        return tool.waitForFinished(10000) && tool.exitCode() == 0;
    }

private slots:
    void initTestCase()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("gnome-keyring-daemon")).isEmpty()
            || QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty()
            || QStandardPaths::findExecutable(QStringLiteral("secret-tool")).isEmpty())
            QSKIP("gnome-keyring, dbus or libsecret-tools missing (scripts/deps.sh installs them)");
        m_bus.start(QStringLiteral("dbus-daemon"),
                    {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
        QVERIFY(m_bus.waitForStarted(10000));
        QTRY_VERIFY_WITH_TIMEOUT(m_bus.canReadLine(), 10000);
        const QByteArray address = m_bus.readLine().trimmed();
        QVERIFY(!address.isEmpty());
        // Before the first use of the session bus in this process.
        qputenv("DBUS_SESSION_BUS_ADDRESS", address);
        m_env = QProcessEnvironment::systemEnvironment();
        QVERIFY(QDBusConnection::sessionBus().isConnected());
        QVERIFY(startKeyring());
    }

    void cleanupTestCase()
    {
        stopKeyring();
        m_bus.terminate();
        m_bus.waitForFinished(10000);
    }

    void init()
    {
        QDir(SecureStore::folder()).removeRecursively();
        if (m_keyring.state() == QProcess::NotRunning)
            QVERIFY(startKeyring());
    }

    void valueGoesToTheServiceNotToDisk()
    {
        const QString name = uniqueName(QStringLiteral("accessToken-"));
        const QByteArray binary("\x00\x01\xfe tok\n", 8);
        QVERIFY(SecureStore::write(name, binary));
        QCOMPARE(SecureStore::read(name), binary);
        QVERIFY(!QFileInfo::exists(SecureStore::filePath(name)));
        QVERIFY(!QFileInfo::exists(SecureStore::folder()) || QDir(SecureStore::folder()).isEmpty());
        QVERIFY(SecureStore::write(name, "text value"));
        QCOMPARE(lookupElsewhere(name), QByteArray("text value"));
        QVERIFY(SecureStore::write(name, {}));
        QVERIFY(SecureStore::read(name).isEmpty());
        QVERIFY(lookupElsewhere(name).isEmpty());
        QVERIFY(SecureStore::remove(uniqueName(QStringLiteral("never-"))));
    }

    void pathLikeNamesStayItems()
    {
        const QString name = QStringLiteral("ssh/password/../../") + uniqueName(QStringLiteral("escape-"));
        QVERIFY(SecureStore::write(name, "pw"));
        QCOMPARE(SecureStore::read(name), QByteArray("pw"));
        QCOMPARE(lookupElsewhere(name), QByteArray("pw"));
        QVERIFY(SecureStore::remove(name));
    }

    void earlierFallbackFileMovesIntoTheService()
    {
        const QString name = uniqueName(QStringLiteral("refreshToken-"));
        QDir().mkpath(SecureStore::folder());
        QFile left(SecureStore::filePath(name));
        QVERIFY(left.open(QIODevice::WriteOnly));
        left.write("from an earlier run");
        left.close();
        QCOMPARE(SecureStore::read(name), QByteArray("from an earlier run"));
        QVERIFY(SecureStore::write(name, "now in the keyring"));
        QVERIFY(!QFileInfo::exists(SecureStore::filePath(name)));
        QCOMPARE(SecureStore::read(name), QByteArray("now in the keyring"));
    }

    void lockedKeyringCountsAsAbsent()
    {
        const QString name = uniqueName(QStringLiteral("accessToken-"));
        QVERIFY(SecureStore::write(name, "old token"));
        QVERIFY(lockLogin());
        // Never a prompt: the locked item is not read.
        QVERIFY(SecureStore::read(name).isEmpty());
        // The old item stays in the locked keyring and would come back at unlock:
        // neither the write nor the removal may report success.
        QVERIFY(!SecureStore::write(name, "new token"));
        QVERIFY(!SecureStore::remove(name));
        QVERIFY(!QFileInfo::exists(SecureStore::filePath(name)));
        // A name the locked keyring does not hold goes to an owner-only file.
        const QString fresh = uniqueName(QStringLiteral("byokGoogleKey-"));
        QVERIFY(SecureStore::write(fresh, "key"));
        QCOMPARE(SecureStore::read(fresh), QByteArray("key"));
        QCOMPARE(QFile::permissions(SecureStore::filePath(fresh)) & 0x0077, QFileDevice::Permissions());
        stopKeyring();
    }

    void refusedWriteDeletesTheOlderItemFirst()
    {
        const QString name = uniqueName(QStringLiteral("accessToken-"));
        QVERIFY(storeElsewhere(QStringLiteral("session"), name, "old token"));
        QCOMPARE(SecureStore::read(name), QByteArray("old token"));
        QVERIFY(lockLogin());
        QVERIFY(SecureStore::write(name, "new token"));
        QCOMPARE(SecureStore::read(name), QByteArray("new token"));
        QVERIFY(QFileInfo::exists(SecureStore::filePath(name)));
        QVERIFY(SecureStore::remove(name));
        QVERIFY(SecureStore::read(name).isEmpty());
        stopKeyring();
    }
};

VORLEX_TEST_MAIN(TestSecureStore)
#include "tst_securestore.moc"
