#include "core/account/apiclient.h"
#include "core/account/sessionmanager.h"
#include "core/app/applog.h"
#include "core/app/asyncwork.h"
#include "core/settings/appsettings.h"
#include "core/settings/securestore.h"
#include "core/ssh/sshcredentialstore.h"
#include "tests/settings/settingsfixture.h"
#include "tests/support/guiticker.h"
#include "tests/support/silentkeyring.h"
#include "tests/support/stubhttpserver.h"
#include "tests/support/testenv.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QHash>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QDBusVirtualObject>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QThread>
#include <QUuid>
#include <QtTest/QtTest>

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

namespace {

// A call that waits on a silent keyring holds the thread 5 s; a busy machine
// alone can stall the GUI thread for a few hundred milliseconds.
constexpr qint64 kGuiGapLimitMs = 2000;
using SilentKeyring::kSecrets;
using SilentKeyring::SilentSecrets;
const QString kLogin = QStringLiteral("/org/freedesktop/secrets/collection/login");

QString uniqueName(const QString &prefix)
{
    return prefix + QUuid::createUuid().toString(QUuid::Id128).left(8);
}

// Holds the Secret Service's name and answers every call with one error, as
// the bus does for a keyring whose start timed out or failed.
class RefusingSecrets final : public QDBusVirtualObject {
public:
    RefusingSecrets(const QString &address, const QString &error)
        : m_bus(QDBusConnection::connectToBus(address, QStringLiteral("refusing-secrets")))
        , m_error(error)
    {
    }
    ~RefusingSecrets() override
    {
        m_bus.unregisterService(kSecrets);
        m_bus.unregisterObject(QStringLiteral("/"), QDBusConnection::UnregisterTree);
        QDBusConnection::disconnectFromBus(QStringLiteral("refusing-secrets"));
    }
    RefusingSecrets(const RefusingSecrets &) = delete;
    RefusingSecrets &operator=(const RefusingSecrets &) = delete;

    [[nodiscard]] bool start()
    {
        return m_bus.isConnected() && m_bus.registerVirtualObject(QStringLiteral("/"), this, QDBusConnection::SubPath)
            && m_bus.registerService(kSecrets);
    }
    QString introspect(const QString &) const override { return {}; }
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override
    {
        connection.send(message.createErrorReply(m_error, QStringLiteral("refused")));
        return true;
    }

private:
    QDBusConnection m_bus;
    QString m_error;
};

// `message` as a call to the keyring's name, for a keyring on another bus.
QDBusMessage forwardOf(const QDBusMessage &message)
{
    QDBusMessage forward =
        QDBusMessage::createMethodCall(kSecrets, message.path(), message.interface(), message.member());
    forward.setArguments(message.arguments());
    return forward;
}

// Hands `message` on to the keyring behind and its answer back to the caller.
void handOn(const QDBusConnection &keyring, const QDBusMessage &message, const QDBusConnection &connection)
{
    auto *watcher = new QDBusPendingCallWatcher(QDBusConnection(keyring).asyncCall(forwardOf(message), 10000));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [message, connection](QDBusPendingCallWatcher *w) {
                         const QDBusMessage reply = w->reply();
                         QDBusConnection(connection).send(
                             reply.type() == QDBusMessage::ReplyMessage
                                 ? message.createReply(reply.arguments())
                                 : message.createErrorReply(reply.errorName(), reply.errorMessage()));
                         w->deleteLater();
                     });
}

// Holds the Secret Service's name and hands every call on to a real keyring
// on another bus, except the first search after an item was created, which
// it leaves unanswered: a keyring that hangs in the middle of a write.
class HangingAfterCreate final : public QDBusVirtualObject {
public:
    HangingAfterCreate(const QString &address, const QString &keyringAddress)
        : m_bus(QDBusConnection::connectToBus(address, QStringLiteral("hanging-after-create")))
        , m_keyring(QDBusConnection::connectToBus(keyringAddress, QStringLiteral("keyring-behind")))
    {
    }
    ~HangingAfterCreate() override
    {
        m_bus.unregisterService(kSecrets);
        m_bus.unregisterObject(QStringLiteral("/"), QDBusConnection::UnregisterTree);
        QDBusConnection::disconnectFromBus(QStringLiteral("hanging-after-create"));
        QDBusConnection::disconnectFromBus(QStringLiteral("keyring-behind"));
    }
    HangingAfterCreate(const HangingAfterCreate &) = delete;
    HangingAfterCreate &operator=(const HangingAfterCreate &) = delete;

    [[nodiscard]] bool start()
    {
        return m_bus.isConnected() && m_keyring.isConnected()
            && m_bus.registerVirtualObject(QStringLiteral("/"), this, QDBusConnection::SubPath)
            && m_bus.registerService(kSecrets);
    }
    [[nodiscard]] int dropped() const { return m_dropped; }

    QString introspect(const QString &) const override { return {}; }
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override
    {
        if (message.member() == QLatin1String("CreateItem"))
            m_created = true;
        if (m_created && message.member() == QLatin1String("SearchItems")) {
            m_created = false;
            ++m_dropped;
            return true;
        }
        handOn(m_keyring, message, connection);
        return true;
    }

private:
    QDBusConnection m_bus;
    QDBusConnection m_keyring;
    bool m_created = false;
    int m_dropped = 0;
};

// A real gnome-keyring on a bus of its own, which a stand-in on the test's
// bus hands calls on to.
class KeyringBehind final {
public:
    KeyringBehind(const QString &busConfig, const QProcessEnvironment &env)
    {
        SilentKeyring::endWithThisProcess(m_bus);
        SilentKeyring::endWithThisProcess(m_keyring);
        m_bus.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--config-file=") + busConfig,
                                                    QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
        if (!m_bus.waitForStarted(10000) || !QTest::qWaitFor([this] { return m_bus.canReadLine(); }, 10000))
            return;
        m_address = QString::fromUtf8(m_bus.readLine().trimmed());
        QProcessEnvironment keyringEnv = env;
        keyringEnv.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_address);
        m_keyring.setProcessEnvironment(keyringEnv);
        m_keyring.start(QStringLiteral("gnome-keyring-daemon"), {QStringLiteral("--foreground"), QStringLiteral("--unlock"),
                                                                 QStringLiteral("--components=secrets")});
        if (!m_keyring.waitForStarted(10000))
            return;
        m_keyring.write("test-password");
        m_keyring.closeWriteChannel();
    }
    ~KeyringBehind()
    {
        m_keyring.terminate();
        m_keyring.waitForFinished(10000);
        QDBusConnection::disconnectFromBus(QStringLiteral("check-behind"));
        m_bus.terminate();
        m_bus.waitForFinished(10000);
    }
    KeyringBehind(const KeyringBehind &) = delete;
    KeyringBehind &operator=(const KeyringBehind &) = delete;

    // Whether the keyring holds its name on its bus.
    [[nodiscard]] bool started()
    {
        if (m_address.isEmpty())
            return false;
        QDBusConnection bus = QDBusConnection::connectToBus(m_address, QStringLiteral("check-behind"));
        return QTest::qWaitFor([&bus] { return bus.interface()->isServiceRegistered(kSecrets).value(); }, 10000);
    }
    [[nodiscard]] QString address() const { return m_address; }

private:
    QProcess m_bus;
    QProcess m_keyring;
    QString m_address;
};

// Holds the Secret Service's name and hands every call on to a real keyring
// on another bus, until the first call of `member`: that one it holds until
// `end()`, then leaves the bus without answering it, as a keyring does that
// is killed before (`carriedOut` false) or right after carrying it out.
// With a `refusal`, it answers every call of `member` with that error instead.
class EndingAt final : public QDBusVirtualObject {
public:
    EndingAt(const QString &address, const QString &keyringAddress, const QString &member, bool carriedOut,
             const QString &refusal = QString())
        : m_bus(QDBusConnection::connectToBus(address, QStringLiteral("ending-at")))
        , m_keyring(QDBusConnection::connectToBus(keyringAddress, QStringLiteral("keyring-behind-ending")))
        , m_member(member)
        , m_carriedOut(carriedOut)
        , m_refusal(refusal)
    {
    }
    ~EndingAt() override
    {
        leave();
        QDBusConnection::disconnectFromBus(QStringLiteral("keyring-behind-ending"));
    }
    EndingAt(const EndingAt &) = delete;
    EndingAt &operator=(const EndingAt &) = delete;

    [[nodiscard]] bool start()
    {
        return m_bus.isConnected() && m_keyring.isConnected()
            && m_bus.registerVirtualObject(QStringLiteral("/"), this, QDBusConnection::SubPath)
            && m_bus.registerService(kSecrets);
    }
    [[nodiscard]] bool holding() const { return m_held.has_value(); }
    [[nodiscard]] bool left() const { return m_left; }
    void end()
    {
        if (!m_held || !m_carriedOut) {
            leave();
            return;
        }
        m_keyring.call(forwardOf(*m_held), QDBus::Block, 10000);
        leave();
    }

    QString introspect(const QString &) const override { return {}; }
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override
    {
        if (m_left)
            return true;
        if (!m_refusal.isEmpty() && message.member() == m_member) {
            connection.send(message.createErrorReply(m_refusal, QStringLiteral("refused")));
            return true;
        }
        if (!m_held && message.member() == m_member) {
            m_held = message;
            return true;
        }
        handOn(m_keyring, message, connection);
        return true;
    }

private:
    void leave()
    {
        if (m_left)
            return;
        m_left = true;
        m_bus.unregisterObject(QStringLiteral("/"), QDBusConnection::UnregisterTree);
        // The connection closes with its last holder.
        m_bus = QDBusConnection(QString());
        QDBusConnection::disconnectFromBus(QStringLiteral("ending-at"));
    }

    QDBusConnection m_bus;
    QDBusConnection m_keyring;
    QString m_member;
    bool m_carriedOut = false;
    QString m_refusal;
    std::optional<QDBusMessage> m_held;
    bool m_left = false;
};

// Every call sent to the keyring's name on the test's bus, as dbus-monitor
// prints it: type, time, serial, sender, destination, path, interface, member.
class KeyringCalls final {
public:
    KeyringCalls(const QString &address, const QProcessEnvironment &env)
    {
        SilentKeyring::endWithThisProcess(m_monitor);
        m_monitor.setProcessEnvironment(env);
        m_monitor.start(QStringLiteral("dbus-monitor"), {QStringLiteral("--address"), address, QStringLiteral("--profile"),
                                                         QStringLiteral("destination='%1'").arg(kSecrets)});
    }
    ~KeyringCalls()
    {
        m_monitor.kill();
        m_monitor.waitForFinished(10000);
    }
    KeyringCalls(const KeyringCalls &) = delete;
    KeyringCalls &operator=(const KeyringCalls &) = delete;

    [[nodiscard]] bool started() { return m_monitor.waitForStarted(10000); }

    // The calls printed so far.
    const QList<QStringList> &calls()
    {
        m_pending += m_monitor.readAllStandardOutput();
        qsizetype end = 0;
        while ((end = m_pending.indexOf('\n')) >= 0) {
            const QStringList fields = QString::fromUtf8(m_pending.left(end)).split(QLatin1Char('\t'));
            m_pending.remove(0, end + 1);
            if (fields.size() >= 8 && fields.at(0) == QLatin1String("mc"))
                m_calls << fields;
        }
        return m_calls;
    }
    void clear() { m_calls.clear(); }

    // Whether someone other than this process has called `member`.
    [[nodiscard]] bool calledByAnother(const QString &member)
    {
        const QString self = QDBusConnection::sessionBus().baseService();
        for (const QStringList &c : calls()) {
            if (c.at(3) != self && c.at(7) == member)
                return true;
        }
        return false;
    }

    // A call of the test's own, at a path of its own, marks where the
    // monitor has got to; it is sent again until the monitor is up.
    [[nodiscard]] bool markSeen(const QString &mark)
    {
        const QString self = QDBusConnection::sessionBus().baseService();
        const QString path = QStringLiteral("/org/freedesktop/secrets/") + mark;
        QDBusMessage call = QDBusMessage::createMethodCall(kSecrets, path, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                           QStringLiteral("GetAll"));
        call.setArguments({QStringLiteral("org.freedesktop.Secret.Service")});
        const QDeadlineTimer deadline(30000);
        while (!deadline.hasExpired()) {
            QDBusConnection::sessionBus().call(call, QDBus::Block, 10000);
            if (!m_monitor.waitForReadyRead(100) && m_monitor.state() != QProcess::Running)
                return false;
            for (const QStringList &c : calls()) {
                if (c.at(3) == self && c.at(5) == path)
                    return true;
            }
        }
        return false;
    }

private:
    QProcess m_monitor;
    QByteArray m_pending;
    QList<QStringList> m_calls;
};

// Whether the thread `tid` of this process waits in the kernel on a lock.
bool waitsOnALock(qint64 tid)
{
    QFile syscall(QStringLiteral("/proc/self/task/%1/syscall").arg(tid));
    if (!syscall.open(QIODevice::ReadOnly))
        return false;
    // futex: 202 on x86-64, 98 on arm64.
    const QByteArray now = syscall.readAll();
    return now.startsWith("202 ") || now.startsWith("98 ");
}

struct StoreOutcome {
    bool ok = false;
    QByteArray value;
    QString issue;
};
}

// SecureStore against a real gnome-keyring on a private session bus of the test's own.
class TestSecureStore final : public QObject {
    Q_OBJECT

private:
    QProcess m_bus;
    QProcess m_keyring;
    QProcessEnvironment m_env;
    QString m_address;
    QString m_busConfig;

    // A write and a read of the name off the GUI thread, as every caller
    // makes them, with what each said of the keyring.
    static std::pair<StoreOutcome, StoreOutcome> writeThenRead(const QString &name, const QByteArray &value)
    {
        std::optional<std::pair<StoreOutcome, StoreOutcome>> outcome;
        QObject context;
        AsyncWork::run<std::pair<StoreOutcome, StoreOutcome>>(
            &context,
            [name, value] {
                StoreOutcome written;
                written.ok = SecureStore::write(name, value, &written.issue);
                StoreOutcome read;
                read.value = SecureStore::read(name, &read.issue);
                return std::make_pair(written, read);
            },
            [&outcome](const std::pair<StoreOutcome, StoreOutcome> &r) { outcome = r; });
        if (!QTest::qWaitFor([&outcome] { return outcome.has_value(); }, 30000))
            return {};
        return *outcome;
    }

    bool startKeyring()
    {
        m_keyring.setProcessEnvironment(m_env);
        return SilentKeyring::startGnomeKeyring(m_keyring, m_address);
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

    // The sessions the keyring holds open, for any caller.
    static int openSessions()
    {
        const QDBusMessage m = QDBusMessage::createMethodCall(kSecrets, QStringLiteral("/org/freedesktop/secrets/session"),
                                                              QStringLiteral("org.freedesktop.DBus.Introspectable"),
                                                              QStringLiteral("Introspect"));
        const QDBusMessage reply = QDBusConnection::sessionBus().call(m, QDBus::Block, 10000);
        if (reply.type() != QDBusMessage::ReplyMessage)
            return -1;
        return int(reply.arguments().value(0).toString().count(QLatin1String("<node name=")));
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

    QByteArray lookupElsewhereOn(const QString &name, const QString &busAddress)
    {
        QProcess tool;
        QProcessEnvironment env = m_env;
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), busAddress);
        tool.setProcessEnvironment(env);
        tool.start(QStringLiteral("secret-tool"), {QStringLiteral("lookup"), QStringLiteral("xdg:schema"),
                                                   SecureStore::itemSchema(), QStringLiteral("name"), name});
        if (!tool.waitForFinished(10000))
            return "<hung>";
        return tool.readAllStandardOutput();
    }

    bool storeElsewhere(const QString &collection, const QString &name, const QByteArray &value,
                        const QString &busAddress = QString())
    {
        QProcess tool;
        QProcessEnvironment env = m_env;
        if (!busAddress.isEmpty())
            env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), busAddress);
        tool.setProcessEnvironment(env);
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
        // A session bus that starts no service on demand: "no keyring" stays so.
        m_busConfig = TestEnv::home() + QStringLiteral("/secure-store-bus.conf");
        QFile config(m_busConfig);
        QVERIFY(config.open(QIODevice::WriteOnly | QIODevice::Truncate));
        config.write(SilentKeyring::busConfig());
        config.close();
        // Neither daemon may outlive a crash of this program.
        SilentKeyring::endWithThisProcess(m_bus);
        SilentKeyring::endWithThisProcess(m_keyring);
        m_bus.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--config-file=") + m_busConfig,
                                                    QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
        QVERIFY(m_bus.waitForStarted(10000));
        QTRY_VERIFY_WITH_TIMEOUT(m_bus.canReadLine(), 10000);
        const QByteArray address = m_bus.readLine().trimmed();
        QVERIFY(!address.isEmpty());
        m_address = QString::fromUtf8(address);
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

    void keyringIssues_data()
    {
        QTest::addColumn<QString>("keyring");
        QTest::addColumn<QString>("issue");
        QTest::addColumn<QString>("readIssue");
        QTest::newRow("keyring open") << "open" << QString() << QString();
        // The read finds the fallback file first and never asks the keyring: nothing to say.
        QTest::newRow("no keyring running") << "none" << SecureStore::noKeyringText() << QString();
        QTest::newRow("keyring never answers") << "silent" << QString() << QString();
        QTest::newRow("keyring locked") << "locked" << SecureStore::keyringLockedText() << QString();
    }

    // Whatever the keyring does, the call ends, the secret is kept, and the
    // caller learns why the keyring was passed over.
    void keyringIssues()
    {
        QFETCH(QString, keyring);
        QFETCH(QString, issue);
        QFETCH(QString, readIssue);
        std::unique_ptr<SilentSecrets> silent;
        const auto restore = qScopeGuard([] { SecureStore::setCallTimeoutForTesting(0); });
        if (keyring == QLatin1String("none") || keyring == QLatin1String("silent"))
            stopKeyring();
        if (keyring == QLatin1String("silent")) {
            silent = std::make_unique<SilentSecrets>(m_address);
            QVERIFY(silent->start());
            SilentKeyring::shortenCallTimeout();
            issue = SecureStore::keyringSilentText();
        }
        if (keyring == QLatin1String("locked"))
            QVERIFY(lockLogin());
        const QString name = uniqueName(QStringLiteral("byokOpenAiKey-"));
        GuiTicker ticker;
        QElapsedTimer clock;
        clock.start();
        const auto [written, read] = writeThenRead(name, "sk-value");
        QVERIFY(written.ok);
        QCOMPARE(written.issue, issue);
        QCOMPARE(read.value, QByteArray("sk-value"));
        QCOMPARE(read.issue, readIssue);
        QCOMPARE(QFileInfo::exists(SecureStore::filePath(name)), !issue.isEmpty());
        QVERIFY2(ticker.longestGapMs() < kGuiGapLimitMs, qPrintable(QString::number(ticker.longestGapMs())));
        if (silent) {
            QVERIFY(silent->calls() >= 1);
            // One call time-out for the write, not one per D-Bus message.
            QVERIFY2(clock.elapsed() < 2 * SilentKeyring::kCallTimeoutMs + 5000,
                     qPrintable(QString::number(clock.elapsed())));
        }
        if (keyring == QLatin1String("locked"))
            stopKeyring();
    }

    void keyringHangingForOneCall_data()
    {
        QTest::addColumn<QString>("call");
        QTest::newRow("write over an older item") << "write";
        QTest::newRow("removal") << "remove";
        QTest::newRow("read") << "read";
    }

    // The real keyring stops answering (a hung or swamped daemon) for one
    // call and then comes back with what it held: the call's result still
    // tells the truth, and the last write is what is read.
    void keyringHangingForOneCall()
    {
        QFETCH(QString, call);
        const QString name = uniqueName(QStringLiteral("accessToken-"));
        QVERIFY(SecureStore::write(name, "older"));
        const auto restore = qScopeGuard([] { SecureStore::setCallTimeoutForTesting(0); });
        SilentKeyring::shortenCallTimeout();
        const qint64 daemon = m_keyring.processId();
        QVERIFY(daemon > 0);
        const auto resume = qScopeGuard([daemon] { ::kill(pid_t(daemon), SIGCONT); });
        QCOMPARE(::kill(pid_t(daemon), SIGSTOP), 0);
        QString issue;
        if (call == QLatin1String("write")) {
            QVERIFY(SecureStore::write(name, "newer", &issue));
            QCOMPARE(issue, SecureStore::keyringSilentText());
        } else if (call == QLatin1String("remove")) {
            // The keyring may still hold the item: no success to report.
            QVERIFY(!SecureStore::remove(name, &issue));
            QCOMPARE(issue, SecureStore::keyringSilentText());
        } else {
            QVERIFY(SecureStore::read(name, &issue).isEmpty());
            QCOMPARE(issue, SecureStore::keyringSilentText());
        }
        QCOMPARE(::kill(pid_t(daemon), SIGCONT), 0);
        SecureStore::setCallTimeoutForTesting(0);
        QCOMPARE(SecureStore::read(name), call == QLatin1String("write") ? QByteArray("newer") : QByteArray("older"));
        // The keyring answers again: the next write moves the secret back into it.
        QVERIFY(SecureStore::write(name, "latest", &issue));
        QVERIFY(issue.isEmpty());
        QVERIFY(!QFileInfo::exists(SecureStore::filePath(name)));
        QCOMPARE(lookupElsewhere(name), QByteArray("latest"));
        QCOMPARE(SecureStore::read(name), QByteArray("latest"));
        QVERIFY(SecureStore::remove(name));
        QVERIFY(SecureStore::read(name).isEmpty());
        QCOMPARE(m_keyring.state(), QProcess::Running);
    }

    void keyringStallingMidConversation_data()
    {
        QTest::addColumn<QString>("call");
        QTest::newRow("read of many names") << "read";
        QTest::newRow("removal of many names") << "remove";
    }

    // The keyring stops answering once the session is open and comes back
    // later: it holds no session for the conversation that gave up on it,
    // however long this process lives.
    void keyringStallingMidConversation()
    {
        QFETCH(QString, call);
        QCOMPARE(openSessions(), 0);
        const QString name = uniqueName(QStringLiteral("byokGoogleKey-"));
        QStringList names;
        // Enough that the conversation lasts seconds.
        for (int i = 0; i < 20000; ++i)
            names << name + QString::number(i);
        const auto restore = qScopeGuard([] { SecureStore::setCallTimeoutForTesting(0); });
        SilentKeyring::shortenCallTimeout();
        const qint64 daemon = m_keyring.processId();
        QVERIFY(daemon > 0);
        const auto resume = qScopeGuard([daemon] { ::kill(pid_t(daemon), SIGCONT); });
        StoreOutcome outcome;
        std::unique_ptr<QThread> calling(QThread::create([&outcome, &names, call] {
            if (call == QLatin1String("read"))
                outcome.ok = SecureStore::read(names, &outcome.issue) == QList<QByteArray>(names.size());
            else
                outcome.ok = SecureStore::remove(names, &outcome.issue);
        }));
        calling->start();
        const auto join = qScopeGuard([&calling] { calling->wait(); });
        QTRY_COMPARE_WITH_TIMEOUT(openSessions(), 1, 30000);
        QCOMPARE(::kill(pid_t(daemon), SIGSTOP), 0);
        QVERIFY(calling->wait(60000));
        QCOMPARE(outcome.issue, SecureStore::keyringSilentText());
        // No value read; a removal cannot say that none is left.
        QCOMPARE(outcome.ok, call == QLatin1String("read"));
        QCOMPARE(::kill(pid_t(daemon), SIGCONT), 0);
        SecureStore::setCallTimeoutForTesting(0);
        QTRY_COMPARE_WITH_TIMEOUT(openSessions(), 0, 10000);
        // The store talks to it again.
        QString issue;
        QVERIFY(SecureStore::write(name, "after", &issue));
        QVERIFY(issue.isEmpty());
        QCOMPARE(SecureStore::read(name), QByteArray("after"));
        QVERIFY(SecureStore::remove(name));
        QCOMPARE(openSessions(), 0);
        QCOMPARE(m_keyring.state(), QProcess::Running);
    }

    void keyringEndingMidCall_data() { keyringHangingForOneCall_data(); }

    // The keyring ends while a call waits for it (it crashed or was killed):
    // the bus answers at once, and the caller says that it stopped, not that
    // it kept silent for the whole time-out. A conversation queued behind
    // does not take that for silence: it tries, finds no keyring and keeps
    // its secret in a file.
    void keyringEndingMidCall()
    {
        QFETCH(QString, call);
        const QString name = uniqueName(QStringLiteral("accessToken-"));
        QVERIFY(SecureStore::write(name, "older"));
        KeyringCalls monitor(m_address, m_env);
        QVERIFY(monitor.started());
        QVERIFY(monitor.markSeen(QStringLiteral("mark_before")));
        const qint64 daemon = m_keyring.processId();
        QVERIFY(daemon > 0);
        const auto resume = qScopeGuard([this, daemon] {
            if (m_keyring.state() == QProcess::Running)
                ::kill(pid_t(daemon), SIGCONT);
        });
        QCOMPARE(::kill(pid_t(daemon), SIGSTOP), 0);

        StoreOutcome first;
        std::unique_ptr<QThread> calling(QThread::create([&first, call, name] {
            if (call == QLatin1String("write"))
                first.ok = SecureStore::write(name, "newer", &first.issue);
            else if (call == QLatin1String("remove"))
                first.ok = SecureStore::remove(name, &first.issue);
            else
                first.value = SecureStore::read(name, &first.issue);
        }));
        calling->start();
        const auto joinFirst = qScopeGuard([&calling] { calling->wait(); });
        QTRY_VERIFY_WITH_TIMEOUT(monitor.calledByAnother(QStringLiteral("Ping")), 30000);

        const QString queuedName = uniqueName(QStringLiteral("byokOpenAiKey-"));
        StoreOutcome queued;
        std::atomic<qint64> queuedTid = 0;
        std::unique_ptr<QThread> waiting(QThread::create([&queued, &queuedTid, queuedName] {
            queuedTid = qint64(::gettid());
            queued.ok = SecureStore::write(queuedName, "queued", &queued.issue);
        }));
        waiting->start();
        const auto joinQueued = qScopeGuard([&waiting] { waiting->wait(); });
        // It waits its turn behind the call in flight.
        QTRY_VERIFY_WITH_TIMEOUT(queuedTid.load() != 0 && waitsOnALock(queuedTid.load()), 30000);

        m_keyring.kill();
        QVERIFY(m_keyring.waitForFinished(10000));
        QVERIFY(calling->wait(30000));
        QVERIFY(waiting->wait(30000));

        QCOMPARE(first.issue, SecureStore::keyringStoppedText());
        if (call == QLatin1String("write")) {
            QVERIFY(first.ok);
            QVERIFY(QFileInfo::exists(SecureStore::filePath(name)));
        } else if (call == QLatin1String("remove")) {
            // The keyring's own file may still hold the item.
            QVERIFY(!first.ok);
        } else {
            QVERIFY(first.value.isEmpty());
        }
        QVERIFY(queued.ok);
        QCOMPARE(queued.issue, SecureStore::noKeyringText());
        QCOMPARE(SecureStore::read(queuedName), QByteArray("queued"));

        // Started again, the keyring holds what it held when it ended.
        QVERIFY(startKeyring());
        QCOMPARE(SecureStore::read(name), call == QLatin1String("write") ? QByteArray("newer") : QByteArray("older"));
        QVERIFY(SecureStore::remove(name));
        QVERIFY(SecureStore::remove(queuedName));
    }

    // gnome-keyring (42) learns of a caller from its first message and, now and
    // then in a burst of conversations, aborts on an OpenSession it dispatches
    // before it has: the conversations of a process are one caller to it, and
    // none opens its session with its first message, as a keyring started
    // since the last one has not seen that caller yet.
    void sessionIsNeverAConversationsFirstMessage_data()
    {
        QTest::addColumn<bool>("restarted");
        QTest::newRow("one keyring throughout") << false;
        QTest::newRow("keyring started again between conversations") << true;
    }
    void sessionIsNeverAConversationsFirstMessage()
    {
        QFETCH(bool, restarted);
        KeyringCalls monitor(m_address, m_env);
        QVERIFY(monitor.started());
        QVERIFY(monitor.markSeen(QStringLiteral("mark_before")));
        monitor.clear();
        const QString name = uniqueName(QStringLiteral("byokOpenAiKey-"));
        for (int i = 0; i < 5; ++i) {
            QVERIFY(SecureStore::write(name, "v" + QByteArray::number(i)));
            QCOMPARE(SecureStore::read(name), "v" + QByteArray::number(i));
            if (restarted && i == 2) {
                stopKeyring();
                QVERIFY(startKeyring());
            }
        }
        QVERIFY(SecureStore::remove(name));
        QVERIFY(monitor.markSeen(QStringLiteral("mark_after")));
        const QString self = QDBusConnection::sessionBus().baseService();
        QHash<QString, QStringList> bySender;
        for (const QStringList &c : monitor.calls()) {
            if (c.at(3) != self)
                bySender[c.at(3)] << c.at(7);
        }
        QCOMPARE(bySender.size(), 1);
        const QStringList members = bySender.cbegin().value();
        QCOMPARE(members.count(QStringLiteral("OpenSession")), 11);
        for (qsizetype i = 0; i < members.size(); ++i) {
            if (members.at(i) == QLatin1String("OpenSession"))
                QVERIFY2(i > 0 && members.at(i - 1) == QLatin1String("Ping"),
                         qPrintable(QString::number(i) + QLatin1String(": ") + members.join(QLatin1Char(' '))));
        }
        QCOMPARE(m_keyring.state(), QProcess::Running);
    }

    // Conversations go to the keyring one at a time; those queued behind a
    // call it leaves unanswered share that call's time-out instead of each
    // waiting one of their own, and still keep every secret.
    void callsQueuedOnAHungKeyringShareOneWait()
    {
        stopKeyring();
        SilentSecrets silent(m_address);
        QVERIFY(silent.start());
        const auto restore = qScopeGuard([] { SecureStore::setCallTimeoutForTesting(0); });
        SilentKeyring::shortenCallTimeout();
        constexpr int kThreads = 8;
        constexpr int kWrites = 2;
        std::atomic_int wrong = 0;
        std::vector<std::unique_ptr<QThread>> threads;
        const auto join = qScopeGuard([&threads] {
            for (const auto &thread : threads)
                thread->wait();
        });
        QElapsedTimer clock;
        clock.start();
        for (int t = 0; t < kThreads; ++t) {
            const QString name = uniqueName(QStringLiteral("byokAnthropicKey-%1-").arg(t));
            threads.emplace_back(QThread::create([name, &wrong] {
                for (int i = 0; i < kWrites; ++i) {
                    const QByteArray value = name.toUtf8() + '-' + QByteArray::number(i);
                    QString issue;
                    if (!SecureStore::write(name, value, &issue) || issue != SecureStore::keyringSilentText()
                        || SecureStore::read(name) != value)
                        ++wrong;
                }
            }));
            threads.back()->start();
        }
        for (const auto &thread : threads)
            QVERIFY(thread->wait(120000));
        QCOMPARE(wrong.load(), 0);
        // Waiting one time-out each, the writes alone would take kThreads * kWrites of them.
        QVERIFY2(clock.elapsed() < kThreads * SilentKeyring::kCallTimeoutMs, qPrintable(QString::number(clock.elapsed())));
    }

    void keyringHangingAfterItsSessionOpens_data()
    {
        QTest::addColumn<QString>("call");
        QTest::newRow("write") << "write";
        QTest::newRow("removal") << "remove";
        QTest::newRow("read of three names") << "read";
    }

    // The keyring opens the session and then answers nothing: the call tells
    // the truth and gives up on the conversation at its first unanswered
    // call, rather than waiting the time-out out once more per name and
    // again for closing the session.
    void keyringHangingAfterItsSessionOpens()
    {
        QFETCH(QString, call);
        stopKeyring();
        const auto restore = qScopeGuard([] { SecureStore::setCallTimeoutForTesting(0); });
        SilentSecrets silent(m_address, true);
        QVERIFY(silent.start());
        SilentKeyring::shortenCallTimeout();
        const QString name = uniqueName(QStringLiteral("byokOpenAiKey-"));
        const QStringList names{name, name + QStringLiteral("-b"), name + QStringLiteral("-c")};
        // Off the GUI thread, which delivers the keyring's calls.
        std::atomic_bool done = false;
        bool ok = false;
        QList<QByteArray> values;
        QString issue;
        std::unique_ptr<QThread> caller(QThread::create([&] {
            if (call == QLatin1String("write"))
                ok = SecureStore::write(name, "sk-value", &issue);
            else if (call == QLatin1String("remove"))
                ok = SecureStore::remove(name, &issue);
            else
                values = SecureStore::read(names, &issue);
            done = true;
        }));
        caller->start();
        const auto join = qScopeGuard([&caller] { caller->wait(); });
        QTRY_VERIFY_WITH_TIMEOUT(done.load(), 60000);
        // The keyring may still carry out what it did not answer: neither a
        // success nor a file beside it.
        QVERIFY(!ok);
        QVERIFY(!QFileInfo::exists(SecureStore::filePath(name)));
        if (call == QLatin1String("read"))
            QCOMPARE(values, QList<QByteArray>(3));
        QCOMPARE(issue, SecureStore::keyringSilentText());
        // OpenSession and the one call left unanswered.
        QCOMPARE(silent.calls(), 2);
    }

    void keyringThatFailsToStart_data()
    {
        QTest::addColumn<QString>("error");
        QTest::newRow("start timed out") << "org.freedesktop.DBus.Error.TimedOut";
        QTest::newRow("start failed") << "org.freedesktop.DBus.Error.Spawn.ChildExited";
        QTest::newRow("calls refused") << "org.freedesktop.DBus.Error.AccessDenied";
        // Answers, though named like the bus's own word for a peer that left or hung.
        QTest::newRow("calls answered with an error named NoReply") << "org.freedesktop.DBus.Error.NoReply";
        QTest::newRow("calls answered with an error named Timeout") << "org.freedesktop.DBus.Error.Timeout";
    }

    // A keyring that is there but cannot be reached this time keeps what it
    // holds on disk: a removal cannot say that no copy is left.
    void keyringThatFailsToStart()
    {
        QFETCH(QString, error);
        const QString name = uniqueName(QStringLiteral("accessToken-"));
        QVERIFY(SecureStore::write(name, "held"));
        SettingsFixture::fresh();
        std::unique_ptr<AppSettings> settings = SettingsFixture::open();
        QVERIFY(settings->setByokOpenAiApiKey(QStringLiteral("sk-held")));
        stopKeyring();
        {
            RefusingSecrets refusing(m_address, error);
            QVERIFY(refusing.start());
            // Off the GUI thread, which answers for the keyring.
            struct Outcome {
                bool removed = true;
                QString issue;
                bool keyCleared = true;
            };
            std::optional<Outcome> outcome;
            QObject context;
            AppSettings *s = settings.get();
            AsyncWork::run<Outcome>(
                &context,
                [name, s] {
                    Outcome o;
                    o.removed = SecureStore::remove(name, &o.issue);
                    o.keyCleared = s->setByokOpenAiApiKey(QString());
                    return o;
                },
                [&outcome](const Outcome &o) { outcome = o; });
            QTRY_VERIFY_WITH_TIMEOUT(outcome.has_value(), 30000);
            QVERIFY(!outcome->removed);
            // Not "none running": it is there and holds its items.
            QCOMPARE(outcome->issue, SecureStore::keyringUnreachableText());
            QVERIFY(!outcome->keyCleared);
        }
        QTRY_VERIFY_WITH_TIMEOUT(!QDBusConnection::sessionBus().interface()->isServiceRegistered(kSecrets), 10000);
        QVERIFY(startKeyring());
        QCOMPARE(SecureStore::read(name), QByteArray("held"));
        QCOMPARE(settings->byokOpenAiApiKey(), QStringLiteral("sk-held"));
        QVERIFY(SecureStore::remove(name));
        QVERIFY(settings->setByokOpenAiApiKey(QString()));
    }

    void keyringStartedOnDemandThatNeverComesUp_data()
    {
        QTest::addColumn<QByteArray>("script");
        QTest::newRow("exits at once") << QByteArray("exit 1\n");
        QTest::newRow("never takes its name") << QByteArray("exec sleep 3\n");
    }

    // A session bus that starts the keyring on demand answers for a start
    // that fails or times out: each conversation costs one start, not one
    // per call.
    void keyringStartedOnDemandThatNeverComesUp()
    {
        QFETCH(QByteArray, script);
        stopKeyring();
        const QString dir = TestEnv::home() + QStringLiteral("/on-demand");
        QDir(dir).removeRecursively();
        QVERIFY(QDir().mkpath(dir));
        const QString starts = dir + QStringLiteral("/starts");
        const QString program = dir + QStringLiteral("/keyring.sh");
        QFile exec(program);
        QVERIFY(exec.open(QIODevice::WriteOnly));
        exec.write("#!/bin/sh\necho started >> '" + starts.toUtf8() + "'\n" + script);
        exec.close();
        QVERIFY(exec.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
        QFile service(dir + QStringLiteral("/org.freedesktop.secrets.service"));
        QVERIFY(service.open(QIODevice::WriteOnly));
        service.write("[D-BUS Service]\nName=org.freedesktop.secrets\nExec=" + program.toUtf8() + "\n");
        service.close();
        // The bus reads its configuration again on SIGHUP; its address stays.
        const auto configure = [this](const QByteArray &config) {
            QFile file(m_busConfig);
            if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(config) != config.size())
                return false;
            file.close();
            return ::kill(pid_t(m_bus.processId()), SIGHUP) == 0;
        };
        const auto activatable = [] {
            return QDBusConnection::sessionBus().interface()->activatableServiceNames().value().contains(kSecrets);
        };
        QByteArray onDemand = SilentKeyring::busConfig();
        onDemand.replace("<policy", "<servicedir>" + dir.toUtf8()
                                        + "</servicedir><limit name=\"service_start_timeout\">1000</limit><policy");
        const auto restore = qScopeGuard([&configure] { configure(SilentKeyring::busConfig()); });
        QVERIFY(configure(onDemand));
        QTRY_VERIFY_WITH_TIMEOUT(activatable(), 10000);
        const QString name = uniqueName(QStringLiteral("accessToken-"));
        QString issue;
        QVERIFY(SecureStore::write(name, "value", &issue));
        QCOMPARE(issue, SecureStore::keyringUnreachableText());
        QCOMPARE(SecureStore::read(name), QByteArray("value"));
        QFile started(starts);
        QVERIFY(started.open(QIODevice::ReadOnly));
        // The write, then nothing: the read found its file.
        QCOMPARE(started.readAll(), QByteArray("started\n"));
        QVERIFY(!SecureStore::remove(name, &issue));
        QCOMPARE(issue, SecureStore::keyringUnreachableText());
        started.close();
        QVERIFY(started.open(QIODevice::ReadOnly));
        QCOMPARE(started.readAll(), QByteArray("started\nstarted\n"));
        QVERIFY(configure(SilentKeyring::busConfig()));
        QTRY_VERIFY_WITH_TIMEOUT(!activatable(), 10000);
    }

    // An older copy in another collection that the write could not delete
    // (the keyring stopped answering right after taking the new value) is
    // what reads find first: the write has no success to report.
    void olderCopyLeftByAWriteTheKeyringStoppedAnswering()
    {
        const QString name = uniqueName(QStringLiteral("accessToken-"));
        stopKeyring();
        // The real keyring on a bus of its own, reached through the stand-in.
        QProcess bus;
        SilentKeyring::endWithThisProcess(bus);
        bus.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--config-file=") + m_busConfig,
                                                  QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
        QVERIFY(bus.waitForStarted(10000));
        QTRY_VERIFY_WITH_TIMEOUT(bus.canReadLine(), 10000);
        const QString behind = QString::fromUtf8(bus.readLine().trimmed());
        const auto endBus = qScopeGuard([&bus] {
            bus.terminate();
            bus.waitForFinished(10000);
        });
        QProcess keyring;
        SilentKeyring::endWithThisProcess(keyring);
        QProcessEnvironment env = m_env;
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), behind);
        keyring.setProcessEnvironment(env);
        keyring.start(QStringLiteral("gnome-keyring-daemon"), {QStringLiteral("--foreground"), QStringLiteral("--unlock"),
                                                               QStringLiteral("--components=secrets")});
        QVERIFY(keyring.waitForStarted(10000));
        const auto endKeyring = qScopeGuard([&keyring] {
            keyring.terminate();
            keyring.waitForFinished(10000);
        });
        keyring.write("test-password");
        keyring.closeWriteChannel();
        QDBusConnection behindBus = QDBusConnection::connectToBus(behind, QStringLiteral("check-behind"));
        const auto endCheck = qScopeGuard([] { QDBusConnection::disconnectFromBus(QStringLiteral("check-behind")); });
        QTRY_VERIFY_WITH_TIMEOUT(behindBus.interface()->isServiceRegistered(kSecrets), 10000);
        QVERIFY(storeElsewhere(QStringLiteral("session"), name, "older", behind));
        const auto restore = qScopeGuard([] { SecureStore::setCallTimeoutForTesting(0); });
        SilentKeyring::shortenCallTimeout();
        std::optional<bool> written;
        {
            HangingAfterCreate hanging(m_address, behind);
            QVERIFY(hanging.start());
            // Off the GUI thread, which hands the calls on.
            QObject context;
            AsyncWork::run<bool>(
                &context, [name] { return SecureStore::write(name, "newer"); }, [&written](bool r) { written = r; });
            QTRY_VERIFY_WITH_TIMEOUT(written.has_value(), 30000);
            QCOMPARE(hanging.dropped(), 1);
            std::optional<QByteArray> read;
            AsyncWork::run<QByteArray>(
                &context, [name] { return SecureStore::read(name); }, [&read](const QByteArray &r) { read = r; });
            QTRY_VERIFY_WITH_TIMEOUT(read.has_value(), 30000);
            QVERIFY2(!*written || *read == "newer", read->constData());
        }
        QVERIFY(!*written);
    }

    void fallbackFileThatCannotGo_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("keyring");
        QTest::newRow("folder in its place, keyring open") << "folder" << "open";
        QTest::newRow("older file made immutable, keyring open") << "immutable" << "open";
        QTest::newRow("older file made immutable, keyring hanging") << "immutable" << "hanging";
    }

    // Reads find a fallback file first: a write or a removal that cannot
    // replace or delete it (root passes over modes, not over these) has no
    // success to report, and what is read still agrees with it.
    void fallbackFileThatCannotGo()
    {
        QFETCH(QString, file);
        QFETCH(QString, keyring);
        if (file == QLatin1String("immutable") && QStandardPaths::findExecutable(QStringLiteral("chattr")).isEmpty())
            QSKIP("chattr missing");
        const QString name = uniqueName(QStringLiteral("ssh/password/u@h:22-"));
        const QString path = SecureStore::filePath(name);
        QVERIFY(QDir().mkpath(SecureStore::folder()));
        const auto chattr = [&path](const char *flag) {
            QProcess tool;
            tool.start(QStringLiteral("chattr"), {QString::fromLatin1(flag), path});
            return tool.waitForFinished(10000) && tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0;
        };
        const auto thaw = qScopeGuard([&chattr, &file] {
            if (file == QLatin1String("immutable"))
                (void)chattr("-i");
        });
        if (file == QLatin1String("folder")) {
            QVERIFY(QDir().mkdir(path));
        } else {
            QFile older(path);
            QVERIFY(older.open(QIODevice::WriteOnly));
            older.write("older");
            older.close();
            if (!chattr("+i"))
                QSKIP("this file system keeps no immutable flag");
        }
        const auto restore = qScopeGuard([] { SecureStore::setCallTimeoutForTesting(0); });
        const qint64 daemon = m_keyring.processId();
        QVERIFY(daemon > 0);
        const bool hanging = keyring == QLatin1String("hanging");
        const auto resume = qScopeGuard([daemon, hanging] {
            if (hanging)
                ::kill(pid_t(daemon), SIGCONT);
        });
        if (hanging) {
            SilentKeyring::shortenCallTimeout();
            QCOMPARE(::kill(pid_t(daemon), SIGSTOP), 0);
        }
        QString issue;
        QVERIFY(!SecureStore::write(name, "newer", &issue));
        // The reason names the file, past what the keyring did.
        QCOMPARE(issue, hanging ? SecureStore::keyringSilentText() + QLatin1Char(' ') + SecureStore::fallbackFileText()
                                : SecureStore::fallbackFileText());
        if (hanging) {
            QCOMPARE(::kill(pid_t(daemon), SIGCONT), 0);
            SecureStore::setCallTimeoutForTesting(0);
        }
        // A folder holds nothing to read: the keyring's new item is read past it.
        QCOMPARE(SecureStore::read(name), file == QLatin1String("folder") ? QByteArray("newer") : QByteArray("older"));
        QVERIFY(!SecureStore::remove(name, &issue));
        QCOMPARE(issue, SecureStore::fallbackFileText());
        QVERIFY(QFileInfo::exists(path));
    }

    // The askpass program is a process of its own, reading the stored
    // password while the workbench writes it and other secrets from several
    // threads: their conversations overlap at the keyring, which must stay
    // up, and each read finds a value that was written.
    void askpassReadingWhileTheWorkbenchWrites()
    {
        const QString identity = QStringLiteral("u@") + uniqueName(QStringLiteral("host-")) + QStringLiteral(":22");
        const QString key = QStringLiteral("ssh/password/") + identity;
        QVERIFY(SecureStore::write(key, "pw-start"));
        constexpr int kThreads = 4;
        std::atomic_bool stop = false;
        std::atomic_int wrong = 0;
        std::atomic_int rounds = 0;
        std::vector<std::unique_ptr<QThread>> threads;
        const auto join = qScopeGuard([&threads, &stop] {
            stop = true;
            for (const auto &thread : threads)
                thread->wait();
        });
        for (int t = 0; t < kThreads; ++t) {
            const QString own = uniqueName(QStringLiteral("byokGoogleKey-%1-").arg(t));
            threads.emplace_back(QThread::create([t, own, key, &stop, &wrong, &rounds] {
                for (int i = 0; !stop.load(); ++i) {
                    const QByteArray value = own.toUtf8() + '-' + QByteArray::number(i);
                    if (!SecureStore::write(own, value) || SecureStore::read(own) != value)
                        ++wrong;
                    if (t == 0 && !SecureStore::write(key, "pw-" + QByteArray::number(i)))
                        ++wrong;
                    ++rounds;
                }
                if (!SecureStore::remove(own))
                    ++wrong;
            }));
            threads.back()->start();
        }
        QProcessEnvironment env = m_env;
        env.insert(QStringLiteral("VORLEX_SSH_ASKPASS"), QStringLiteral("1"));
        env.insert(QStringLiteral("VORLEX_SSH_TARGET"), identity);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        const QString prompt = identity.section(QLatin1Char(':'), 0, 0) + QStringLiteral("'s password: ");
        constexpr int kAskpasses = 3;
        QStringList answers;
        for (int round = 0; round < 6; ++round) {
            std::vector<std::unique_ptr<QProcess>> askpasses;
            for (int a = 0; a < kAskpasses; ++a) {
                auto askpass = std::make_unique<QProcess>();
                SilentKeyring::endWithThisProcess(*askpass);
                askpass->setProcessEnvironment(env);
                askpass->start(vorlexBinary(), {prompt});
                askpasses.push_back(std::move(askpass));
            }
            for (const auto &askpass : askpasses) {
                // With no password found it would show its prompt and wait.
                if (!askpass->waitForFinished(30000))
                    askpass->kill();
                askpass->waitForFinished(10000);
                answers << QString::fromUtf8(askpass->readAllStandardOutput());
            }
        }
        stop = true;
        for (const auto &thread : threads)
            QVERIFY(thread->wait(60000));
        QVERIFY(rounds.load() > 0);
        QCOMPARE(m_keyring.state(), QProcess::Running);
        for (const QString &said : std::as_const(answers))
            QVERIFY2(said.startsWith(QLatin1String("pw-")) && said.endsWith(QLatin1Char('\n')), qPrintable(said));
        QCOMPARE(wrong.load(), 0);
        QVERIFY(SecureStore::remove(key));
    }

    // The session's secret jobs run one after another, each after the one
    // before has ended: on a keyring that never answers, a sign-in and a
    // sign-out each wait out about one call time-out, not one per token.
    void signInAndOutWaitOneTimeOutEachOnAHungKeyring()
    {
        SettingsFixture::fresh();
        stopKeyring();
        SilentSecrets silent(m_address);
        QVERIFY(silent.start());
        const auto restore = qScopeGuard([] { SecureStore::setCallTimeoutForTesting(0); });
        SilentKeyring::shortenCallTimeout();
        std::unique_ptr<AppSettings> settings = SettingsFixture::open();
        StubHttpServer backend;
        QVERIFY(backend.listen());
        backend.setResponse("POST", QStringLiteral("/api/v1/auth/challenge"),
                            StubHttpResponse::json(200, R"({"challenge_id":"c1","nonce":"n","difficulty":8})"));
        backend.setResponse("POST", QStringLiteral("/api/v1/auth/login"),
                            StubHttpResponse::json(200, R"({"access_token":"tok-new","refresh_token":"ref-new",)"
                                                        R"("expires_in":3600,"user":{"id":7,"email":"u@example.com"}})"));
        backend.setResponse("POST", QStringLiteral("/api/v1/auth/logout"), StubHttpResponse::json(204, ""));
        settings->setCustomApiBaseUrlEnabled(true);
        settings->setApiBaseUrl(backend.baseUrl());
        auto api = std::make_unique<ApiClient>(settings.get());
        auto session = std::make_unique<SessionManager>(settings.get(), api.get());
        QSignalSpy succeeded(session.get(), &SessionManager::authSucceeded);
        const QString access = SecureStore::filePath(QStringLiteral("accessToken"));
        const QString refresh = SecureStore::filePath(QStringLiteral("refreshToken"));
        // What the session reads at its start is its own wait.
        QTRY_VERIFY_WITH_TIMEOUT(session->sessionLoaded(), 60000);
        const int atStart = silent.calls();
        session->login(QStringLiteral("u@example.com"), QStringLiteral("pw"), QString());
        QTRY_COMPARE_WITH_TIMEOUT(succeeded.size(), 1, 60000);
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(access) && QFileInfo::exists(refresh), 60000);
        const int signIn = silent.calls() - atStart;
        session->logout();
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(access) && !QFileInfo::exists(refresh), 60000);
        const int signOut = silent.calls() - atStart - signIn;
        session.reset();
        AsyncWork::pool()->waitForDone();
        api.reset();
        settings.reset();
        QVERIFY2(signIn <= 1 && signOut <= 1,
                 qPrintable(QStringLiteral("%1 unanswered calls to sign in, %2 to sign out").arg(signIn).arg(signOut)));
    }

    void clearingWhatTheKeyringStillHolds_data()
    {
        QTest::addColumn<QString>("entry");
        QTest::addColumn<QString>("keyring");
        QTest::newRow("OpenAI key, keyring locked") << "byokOpenAiKey" << "locked";
        QTest::newRow("web search key, keyring locked") << "webSearchApiKey" << "locked";
        QTest::newRow("access token, keyring locked") << "accessToken" << "locked";
        QTest::newRow("OpenAI key, keyring hanging") << "byokOpenAiKey" << "hanging";
        QTest::newRow("refresh token, keyring hanging") << "refreshToken" << "hanging";
    }

    // A key cleared in the settings while the keyring that holds it is locked
    // or hangs reads as absent, yet is still held: the clearing is not done.
    void clearingWhatTheKeyringStillHolds()
    {
        QFETCH(QString, entry);
        QFETCH(QString, keyring);
        SettingsFixture::fresh();
        std::unique_ptr<AppSettings> settings = SettingsFixture::open();
        const auto set = [&settings, &entry](const QString &value) {
            if (entry == QLatin1String("byokOpenAiKey"))
                return settings->setByokOpenAiApiKey(value);
            if (entry == QLatin1String("webSearchApiKey"))
                return settings->setWebSearchApiKey(value);
            if (entry == QLatin1String("accessToken"))
                return settings->setAccessToken(value);
            return settings->setRefreshToken(value);
        };
        QVERIFY(set(QStringLiteral("held-value")));
        QCOMPARE(SecureStore::read(entry), QByteArray("held-value"));
        QVERIFY(!QFileInfo::exists(SecureStore::filePath(entry)));
        const auto restore = qScopeGuard([] { SecureStore::setCallTimeoutForTesting(0); });
        const qint64 daemon = m_keyring.processId();
        QVERIFY(daemon > 0);
        const bool hanging = keyring == QLatin1String("hanging");
        const auto resume = qScopeGuard([daemon, hanging] {
            if (hanging)
                ::kill(pid_t(daemon), SIGCONT);
        });
        bool relocked = false;
        // A locked login collection is opened again only by a restart with its password.
        const auto unlock = qScopeGuard([this, &relocked] {
            if (relocked)
                stopKeyring();
        });
        if (!hanging) {
            relocked = true;
            QVERIFY(lockLogin());
        } else {
            SilentKeyring::shortenCallTimeout();
            QCOMPARE(::kill(pid_t(daemon), SIGSTOP), 0);
        }
        QVERIFY(!set(QString()));
        if (relocked) {
            stopKeyring();
            relocked = false;
            QVERIFY(startKeyring());
        } else {
            QCOMPARE(::kill(pid_t(daemon), SIGCONT), 0);
            SecureStore::setCallTimeoutForTesting(0);
        }
        QCOMPARE(SecureStore::read(entry), QByteArray("held-value"));
        QVERIFY(set(QString()));
        QVERIFY(SecureStore::read(entry).isEmpty());
        QVERIFY(lookupElsewhere(entry).isEmpty());
    }

    void callsFromSeveralThreadsAtOnce_data()
    {
        QTest::addColumn<QString>("keyring");
        QTest::addColumn<int>("rounds");
        QTest::addColumn<bool>("guiThreadToo");
        // Each call is answered at once with an error: many calls overlap.
        QTest::newRow("no keyring running, many overlapping calls") << "none" << 200 << false;
        QTest::newRow("keyring open, writes and reads overlapping") << "open" << 10 << false;
        // As at start, when the GUI thread stores keys while work threads read them.
        QTest::newRow("no keyring running, GUI thread calling as well") << "none" << 200 << true;
        QTest::newRow("keyring open, GUI thread calling as well") << "open" << 10 << true;
    }

    // The store is reached from several work threads at once (a turn's own
    // key, the session's tokens, the settings' key list): no call may harm
    // another's, and each thread reads back what it wrote.
    void callsFromSeveralThreadsAtOnce()
    {
        QFETCH(QString, keyring);
        QFETCH(int, rounds);
        QFETCH(bool, guiThreadToo);
        if (keyring == QLatin1String("none"))
            stopKeyring();
        constexpr int kThreads = 8;
        std::atomic_int wrong = 0;
        std::atomic_int finished = 0;
        std::vector<std::unique_ptr<QThread>> threads;
        const auto join = qScopeGuard([&threads] {
            for (const auto &thread : threads)
                thread->wait();
        });
        for (int t = 0; t < kThreads; ++t) {
            const QString name = uniqueName(QStringLiteral("byokGoogleKey-%1-").arg(t));
            threads.emplace_back(QThread::create([name, rounds, &wrong, &finished] {
                for (int i = 0; i < rounds; ++i) {
                    const QByteArray value = name.toUtf8() + '-' + QByteArray::number(i);
                    if (!SecureStore::write(name, value) || SecureStore::read(name) != value)
                        ++wrong;
                }
                if (!SecureStore::remove(name) || !SecureStore::read(name).isEmpty())
                    ++wrong;
                ++finished;
            }));
            threads.back()->start();
        }
        if (guiThreadToo) {
            const QString name = uniqueName(QStringLiteral("byokOpenAiKey-gui-"));
            QDeadlineTimer deadline(120000);
            for (int i = 0; finished.load() < kThreads && !deadline.hasExpired(); ++i) {
                const QByteArray value = "gui-" + QByteArray::number(i);
                if (!SecureStore::write(name, value) || SecureStore::read(name) != value)
                    ++wrong;
            }
            if (!SecureStore::remove(name))
                ++wrong;
        }
        QTRY_COMPARE_WITH_TIMEOUT(finished.load(), kThreads, 120000);
        QCOMPARE(wrong.load(), 0);
    }

    // The keyring ends while calls are on their way: every call still ends,
    // none crashes, and the calls after it keep the secret in a file.
    void keyringEndingDuringCalls()
    {
        constexpr int kThreads = 6;
        std::atomic_bool stop = false;
        std::atomic_int finished = 0;
        std::atomic_int calls = 0;
        std::vector<std::unique_ptr<QThread>> threads;
        const auto join = qScopeGuard([&threads, &stop] {
            stop = true;
            for (const auto &thread : threads)
                thread->wait();
        });
        for (int t = 0; t < kThreads; ++t) {
            const QString name = uniqueName(QStringLiteral("byokGoogleKey-%1-").arg(t));
            threads.emplace_back(QThread::create([name, &stop, &finished, &calls] {
                for (int i = 0; !stop.load(); ++i) {
                    (void)SecureStore::write(name, name.toUtf8() + '-' + QByteArray::number(i));
                    (void)SecureStore::read(name);
                    ++calls;
                }
                (void)SecureStore::remove(name);
                ++finished;
            }));
            threads.back()->start();
        }
        QTRY_VERIFY_WITH_TIMEOUT(calls.load() >= kThreads, 30000);
        m_keyring.kill();
        m_keyring.waitForFinished(10000);
        QTRY_VERIFY_WITH_TIMEOUT(!QDBusConnection::sessionBus().interface()->isServiceRegistered(kSecrets), 10000);
        const int atEnd = calls.load();
        QTRY_VERIFY_WITH_TIMEOUT(calls.load() >= atEnd + kThreads, 30000);
        stop = true;
        QTRY_COMPARE_WITH_TIMEOUT(finished.load(), kThreads, 60000);
        const QString name = uniqueName(QStringLiteral("accessToken-"));
        QString issue;
        QVERIFY(SecureStore::write(name, "kept", &issue));
        QCOMPARE(issue, SecureStore::noKeyringText());
        QCOMPARE(SecureStore::read(name), QByteArray("kept"));
        QCOMPARE(QFile::permissions(SecureStore::filePath(name)) & 0x0077, QFileDevice::Permissions());
    }

    void conversationsLeaveNothingOpen_data()
    {
        QTest::addColumn<QString>("keyring");
        QTest::addColumn<int>("rounds");
        QTest::newRow("keyring open, many conversations") << "open" << 100;
        QTest::newRow("no keyring running, many conversations") << "none" << 300;
        QTest::newRow("keyring never answers, a few conversations") << "silent" << 2;
    }

    // Neither a file descriptor nor a connection on the bus is left per call.
    void conversationsLeaveNothingOpen()
    {
        QFETCH(QString, keyring);
        QFETCH(int, rounds);
        std::unique_ptr<SilentSecrets> silent;
        const auto restore = qScopeGuard([] { SecureStore::setCallTimeoutForTesting(0); });
        if (keyring != QLatin1String("open"))
            stopKeyring();
        if (keyring == QLatin1String("silent")) {
            silent = std::make_unique<SilentSecrets>(m_address);
            QVERIFY(silent->start());
            SilentKeyring::shortenCallTimeout();
        }
        const auto openFds = [] {
            return QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size();
        };
        const auto busNames = [] {
            return QDBusConnection::sessionBus().interface()->registeredServiceNames().value().size();
        };
        const QString name = uniqueName(QStringLiteral("byokGoogleKey-"));
        // The first call sets up what lasts the whole process (the bus library, its thread).
        (void)SecureStore::read(name);
        const qsizetype fdsBefore = openFds();
        const int namesBefore = busNames();
        for (int i = 0; i < rounds; ++i) {
            const QByteArray value = "v" + QByteArray::number(i);
            QVERIFY(SecureStore::write(name, value));
            QCOMPARE(SecureStore::read(name), value);
        }
        // A keyring that never answers may hold a copy: the removal cannot say none is left.
        QCOMPARE(SecureStore::remove(name), keyring != QLatin1String("silent"));
        // At most as many as before: an earlier row's last handles may still be closing then.
        QTRY_VERIFY_WITH_TIMEOUT(busNames() <= namesBefore, 10000);
        QTRY_VERIFY2_WITH_TIMEOUT(openFds() <= fdsBefore,
                                  qPrintable(QStringLiteral("%1 open, %2 before").arg(openFds()).arg(fdsBefore)),
                                  10000);
    }

    void sessionNeverWaitsOnTheKeyring_data()
    {
        QTest::addColumn<QString>("keyring");
        QTest::newRow("keyring never answers") << "silent";
        QTest::newRow("keyring locked over the old session") << "locked";
    }

    // Start, sign-in and sign-out reach the secure store off the GUI thread:
    // it keeps answering within 100 ms while the keyring hangs, and a locked
    // keyring that still holds the old session is named in the error.
    void sessionNeverWaitsOnTheKeyring()
    {
        QFETCH(QString, keyring);
        SettingsFixture::fresh();
        std::unique_ptr<SilentSecrets> silent;
        // The store's own time-out again for the rows after this one.
        const auto restore = qScopeGuard([] { SecureStore::setCallTimeoutForTesting(0); });
        if (keyring == QLatin1String("silent")) {
            stopKeyring();
            silent = std::make_unique<SilentSecrets>(m_address);
            QVERIFY(silent->start());
            SilentKeyring::shortenCallTimeout();
        } else {
            QVERIFY(SecureStore::write(QStringLiteral("accessToken"), "old token"));
            QVERIFY(lockLogin());
        }
        std::unique_ptr<AppSettings> settings = SettingsFixture::open();
        // A password sign-in against a stand-in backend.
        StubHttpServer backend;
        QVERIFY(backend.listen());
        backend.setResponse("POST", QStringLiteral("/api/v1/auth/challenge"),
                            StubHttpResponse::json(200, R"({"challenge_id":"c1","nonce":"n","difficulty":8})"));
        backend.setResponse("POST", QStringLiteral("/api/v1/auth/login"),
                            StubHttpResponse::json(200, R"({"access_token":"tok-new","refresh_token":"ref-new",)"
                                                        R"("expires_in":3600,"user":{"id":7,"email":"u@example.com"}})"));
        backend.setResponse("POST", QStringLiteral("/api/v1/auth/logout"), StubHttpResponse::json(204, ""));
        settings->setCustomApiBaseUrlEnabled(true);
        settings->setApiBaseUrl(backend.baseUrl());
        GuiTicker ticker;
        auto api = std::make_unique<ApiClient>(settings.get());
        auto session = std::make_unique<SessionManager>(settings.get(), api.get());
        QSignalSpy succeeded(session.get(), &SessionManager::authSucceeded);
        QSignalSpy errors(session.get(), &SessionManager::authError);
        QSignalSpy state(session.get(), &SessionManager::authStateChanged);
        session->login(QStringLiteral("u@example.com"), QStringLiteral("pw"), QString());
        if (silent) {
            QTRY_COMPARE_WITH_TIMEOUT(succeeded.size(), 1, 60000);
            QVERIFY(session->isLoggedIn());
            QVERIFY(QFileInfo::exists(SecureStore::filePath(QStringLiteral("accessToken"))));
            session->logout();
            QVERIFY(!session->isLoggedIn());
            QCOMPARE(state.constLast().at(0).toBool(), false);
            QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(SecureStore::filePath(QStringLiteral("accessToken"))), 60000);
            QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(SecureStore::filePath(QStringLiteral("refreshToken"))), 60000);
            QVERIFY(errors.isEmpty());
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(errors.size(), 1, 30000);
            const QString message = errors.constFirst().at(0).toString();
            QVERIFY2(message.contains(QLatin1String("The keyring is locked")), qPrintable(message));
            QVERIFY(succeeded.isEmpty());
        }
        QVERIFY2(ticker.longestGapMs() < kGuiGapLimitMs, qPrintable(QString::number(ticker.longestGapMs())));
        // Work still out reads the settings: it ends before they go.
        session.reset();
        AsyncWork::pool()->waitForDone();
        api.reset();
        settings.reset();
        if (!silent)
            stopKeyring();
    }

    void keyringEndingAtEachCall_data()
    {
        QTest::addColumn<QString>("call");
        QTest::addColumn<QString>("member");
        QTest::addColumn<bool>("carriedOut");
        QTest::addColumn<QString>("before");
        const QList<std::pair<QString, QStringList>> calls{
            {"write", {"OpenSession", "ReadAlias", "CreateItem", "SearchItems", "Close"}},
            {"remove", {"OpenSession", "SearchItems", "Delete", "Close"}},
            {"read", {"OpenSession", "SearchItems", "GetSecret", "Close"}},
        };
        for (const auto &[call, members] : calls) {
            for (const QString &member : members) {
                for (const bool carried : {false, true}) {
                    for (const QString &before : {QStringLiteral("item"), QStringLiteral("file")}) {
                        if (call != QLatin1String("write") && before == QLatin1String("file"))
                            continue;
                        QTest::addRow("%s, %s %s, older %s", qPrintable(call), carried ? "after" : "before",
                                      qPrintable(member), qPrintable(before))
                            << call << member << carried << before;
                    }
                }
            }
        }
    }

    // The keyring ends at each call of a conversation in turn, before or
    // right after carrying it out, with a write queued behind: the call says
    // that it stopped, what it reports stays true once the keyring is back,
    // and the queued write tries for itself and finds none.
    void keyringEndingAtEachCall()
    {
        QFETCH(QString, call);
        QFETCH(QString, member);
        QFETCH(bool, carriedOut);
        QFETCH(QString, before);
        const QString name = uniqueName(QStringLiteral("accessToken-"));
        stopKeyring();
        KeyringBehind keyring(m_busConfig, m_env);
        QVERIFY(keyring.started());
        const QString behind = keyring.address();
        if (before == QLatin1String("item")) {
            QVERIFY(storeElsewhere(QStringLiteral("login"), name, "older", behind));
        } else {
            QVERIFY(QDir().mkpath(SecureStore::folder()));
            QFile older(SecureStore::filePath(name));
            QVERIFY(older.open(QIODevice::WriteOnly));
            older.write("older");
            older.close();
            QVERIFY(older.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        }
        const QString queuedName = uniqueName(QStringLiteral("byokOpenAiKey-"));
        StoreOutcome first;
        StoreOutcome queued;
        {
            EndingAt ending(m_address, behind, member, carriedOut);
            QVERIFY(ending.start());
            std::atomic_bool firstDone = false;
            std::unique_ptr<QThread> calling(QThread::create([&first, &firstDone, call, name] {
                if (call == QLatin1String("write"))
                    first.ok = SecureStore::write(name, "newer", &first.issue);
                else if (call == QLatin1String("remove"))
                    first.ok = SecureStore::remove(name, &first.issue);
                else
                    first.value = SecureStore::read(name, &first.issue);
                firstDone = true;
            }));
            calling->start();
            const auto joinFirst = qScopeGuard([&calling] { calling->wait(); });
            QTRY_VERIFY_WITH_TIMEOUT(ending.holding() || firstDone.load(), 30000);
            QVERIFY2(ending.holding(), qPrintable(member + QLatin1String(" never called")));
            std::atomic<qint64> queuedTid = 0;
            std::unique_ptr<QThread> waiting(QThread::create([&queued, &queuedTid, queuedName] {
                queuedTid = qint64(::gettid());
                queued.ok = SecureStore::write(queuedName, "queued", &queued.issue);
            }));
            waiting->start();
            const auto joinQueued = qScopeGuard([&waiting] { waiting->wait(); });
            QTRY_VERIFY_WITH_TIMEOUT(queuedTid.load() != 0 && waitsOnALock(queuedTid.load()), 30000);
            ending.end();
            QTRY_VERIFY_WITH_TIMEOUT(firstDone.load(), 30000);
            QVERIFY(waiting->wait(30000));
            QVERIFY(calling->wait(30000));
        }
        // The session's Close comes after the result was told.
        QCOMPARE(first.issue, member == QLatin1String("Close") ? QString() : SecureStore::keyringStoppedText());
        QVERIFY(queued.ok);
        QCOMPARE(queued.issue, SecureStore::noKeyringText());
        // The keyring behind reached again (a read creates nothing, so every
        // call is handed on): what the calls said still holds.
        HangingAfterCreate plain(m_address, behind);
        QVERIFY(plain.start());
        std::optional<QByteArray> read;
        QObject context;
        AsyncWork::run<QByteArray>(
            &context, [name] { return SecureStore::read(name); }, [&read](const QByteArray &r) { read = r; });
        QTRY_VERIFY_WITH_TIMEOUT(read.has_value(), 30000);
        if (call == QLatin1String("write")) {
            if (first.ok)
                QCOMPARE(*read, QByteArray("newer"));
            else
                QVERIFY2(*read == "newer" || *read == "older", read->constData());
        } else if (call == QLatin1String("remove")) {
            if (first.ok)
                QVERIFY2(read->isEmpty(), read->constData());
            QVERIFY(!first.ok || lookupElsewhereOn(name, behind).isEmpty());
        } else {
            QVERIFY2(first.value.isEmpty() || first.value == "older", first.value.constData());
            QCOMPARE(*read, QByteArray("older"));
        }
        if (QFileInfo::exists(SecureStore::filePath(name)))
            QCOMPARE(QFile::permissions(SecureStore::filePath(name)) & 0x0077, QFileDevice::Permissions());
    }

    void keyringRefusingOneCall_data()
    {
        QTest::addColumn<QString>("member");
        QTest::addColumn<QString>("error");
        QTest::newRow("search refused") << "SearchItems" << "org.freedesktop.DBus.Error.AccessDenied";
        QTest::newRow("secret refused") << "GetSecret" << "org.freedesktop.DBus.Error.AccessDenied";
        QTest::newRow("search answered with an error named NoReply") << "SearchItems"
                                                                     << "org.freedesktop.DBus.Error.NoReply";
    }

    // The keyring opens the session and then refuses the calls that would
    // find or hand over an item it holds: a read finds nothing and says
    // why, so that clearing a key does not take that nothing for done.
    void keyringRefusingOneCall()
    {
        QFETCH(QString, member);
        QFETCH(QString, error);
        stopKeyring();
        KeyringBehind keyring(m_busConfig, m_env);
        QVERIFY(keyring.started());
        const QString name = uniqueName(QStringLiteral("accessToken-"));
        QVERIFY(storeElsewhere(QStringLiteral("login"), name, "held", keyring.address()));
        QVERIFY(storeElsewhere(QStringLiteral("login"), QStringLiteral("byokOpenAiKey"), "sk-held", keyring.address()));
        SettingsFixture::fresh();
        std::unique_ptr<AppSettings> settings = SettingsFixture::open();
        struct Outcome {
            QByteArray value;
            QString issue;
            bool keyCleared = true;
        };
        std::optional<Outcome> outcome;
        {
            EndingAt refusing(m_address, keyring.address(), member, false, error);
            QVERIFY(refusing.start());
            // Off the GUI thread, which hands the calls on.
            QObject context;
            AppSettings *s = settings.get();
            AsyncWork::run<Outcome>(
                &context,
                [name, s] {
                    Outcome o;
                    o.value = SecureStore::read(name, &o.issue);
                    o.keyCleared = s->setByokOpenAiApiKey(QString());
                    return o;
                },
                [&outcome](const Outcome &o) { outcome = o; });
            QTRY_VERIFY_WITH_TIMEOUT(outcome.has_value(), 30000);
        }
        QVERIFY(outcome->value.isEmpty());
        // Cleared only if the key is gone from the keyring.
        const QByteArray left = lookupElsewhereOn(QStringLiteral("byokOpenAiKey"), keyring.address());
        QVERIFY2(outcome->keyCleared == left.isEmpty(), left.constData());
        QCOMPARE(outcome->issue, SecureStore::keyringUnreachableText());
    }

    void keyringRefusingAChange_data()
    {
        QTest::addColumn<QString>("member");
        QTest::newRow("new item refused") << "CreateItem";
        QTest::newRow("deletion refused") << "Delete";
    }

    // The keyring opens the session and finds items, yet refuses to store
    // or to delete one: whatever the result, the caller learns that the
    // keyring refused, not that it was used.
    void keyringRefusingAChange()
    {
        QFETCH(QString, member);
        stopKeyring();
        KeyringBehind keyring(m_busConfig, m_env);
        QVERIFY(keyring.started());
        const QString name = uniqueName(QStringLiteral("accessToken-"));
        QVERIFY(storeElsewhere(QStringLiteral("login"), name, "held", keyring.address()));
        QVERIFY(storeElsewhere(QStringLiteral("login"), QStringLiteral("byokOpenAiKey"), "sk-held", keyring.address()));
        SettingsFixture::fresh();
        std::unique_ptr<AppSettings> settings = SettingsFixture::open();
        struct Outcome {
            StoreOutcome written;
            QByteArray readBack;
            StoreOutcome removed;
            StoreOutcome keyCleared;
        };
        std::optional<Outcome> outcome;
        {
            EndingAt refusing(m_address, keyring.address(), member, false,
                              QStringLiteral("org.freedesktop.DBus.Error.AccessDenied"));
            QVERIFY(refusing.start());
            QObject context;
            AppSettings *s = settings.get();
            AsyncWork::run<Outcome>(
                &context,
                [name, s] {
                    Outcome o;
                    o.written.ok = SecureStore::write(name, "new", &o.written.issue);
                    o.readBack = SecureStore::read(name);
                    o.removed.ok = SecureStore::remove(name, &o.removed.issue);
                    o.keyCleared.ok = s->setByokOpenAiApiKey(QString(), &o.keyCleared.issue);
                    return o;
                },
                [&outcome](const Outcome &o) { outcome = o; });
            QTRY_VERIFY_WITH_TIMEOUT(outcome.has_value(), 30000);
        }
        const QString refused = SecureStore::keyringUnreachableText();
        if (member == QLatin1String("CreateItem")) {
            // Kept in an owner-only file instead, the keyring's older item deleted.
            QVERIFY(outcome->written.ok);
            QCOMPARE(outcome->readBack, QByteArray("new"));
            QCOMPARE(outcome->written.issue, refused);
            QVERIFY(lookupElsewhereOn(name, keyring.address()).isEmpty());
        } else {
            // The new value replaces the older in its item; only deleting it is refused.
            QVERIFY(outcome->written.ok);
            QVERIFY(outcome->written.issue.isEmpty());
            QCOMPARE(outcome->readBack, QByteArray("new"));
            QVERIFY(!outcome->removed.ok);
            QCOMPARE(outcome->removed.issue, refused);
            QVERIFY(!outcome->keyCleared.ok);
            QCOMPARE(outcome->keyCleared.issue, refused);
            QCOMPARE(lookupElsewhereOn(QStringLiteral("byokOpenAiKey"), keyring.address()), QByteArray("sk-held"));
        }
    }

    void sshPasswordRemovalSaysWhatIsLeft_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("keyring");
        QTest::addColumn<QString>("asked");
        QTest::addColumn<bool>("removed");
        const QString plain = QStringLiteral("ops@db1:2200");
        QTest::newRow("absent, keyring open") << QString() << "open" << plain << true;
        QTest::newRow("absent, keyring locked") << QString() << "locked" << plain << true;
        QTest::newRow("absent, no keyring") << QString() << "none" << plain << true;
        QTest::newRow("held, keyring open") << plain << "open" << plain << true;
        QTest::newRow("held, keyring locked") << plain << "locked" << plain << false;
        QTest::newRow("held, keyring hanging") << plain << "hanging" << plain << false;
        QTest::newRow("saved with blanks at its ends, removed without")
            << QStringLiteral("  ops@db1:2200 \t") << "open" << plain << true;
        QTest::newRow("odd characters") << QStringLiteral("d\u00e9v ops/..%2F@[::1]:22") << "open"
                                        << QStringLiteral("d\u00e9v ops/..%2F@[::1]:22 ") << true;
        QTest::newRow("blanks only") << QString() << "open" << QStringLiteral("  ") << true;
    }

    // Forgetting an SSH password: true exactly when no copy is left, with the
    // keyring's reason otherwise; a password never saved is forgotten at once.
    void sshPasswordRemovalSaysWhatIsLeft()
    {
        QFETCH(QString, stored);
        QFETCH(QString, keyring);
        QFETCH(QString, asked);
        QFETCH(bool, removed);
        if (!stored.isEmpty())
            QVERIFY(SshCredentialStore::writePassword(stored, QStringLiteral("held-pw")));
        const auto restore = qScopeGuard([] { SecureStore::setCallTimeoutForTesting(0); });
        const qint64 daemon = m_keyring.processId();
        QVERIFY(daemon > 0);
        const auto resume = qScopeGuard([daemon, keyring] {
            if (keyring == QLatin1String("hanging"))
                ::kill(pid_t(daemon), SIGCONT);
        });
        // A locked login collection is opened again only by a restart with its password.
        const auto restart = qScopeGuard([this, keyring] {
            if (keyring == QLatin1String("locked"))
                stopKeyring();
        });
        QString expectedIssue;
        if (keyring == QLatin1String("locked")) {
            QVERIFY(lockLogin());
            expectedIssue = removed ? QString() : SecureStore::keyringLockedText();
        } else if (keyring == QLatin1String("hanging")) {
            SilentKeyring::shortenCallTimeout();
            QCOMPARE(::kill(pid_t(daemon), SIGSTOP), 0);
            expectedIssue = SecureStore::keyringSilentText();
        } else if (keyring == QLatin1String("none")) {
            stopKeyring();
            // The bus this process reached stays, with nobody holding the name.
            expectedIssue = SecureStore::noKeyringText();
        }
        std::optional<std::pair<bool, QString>> outcome;
        QObject context;
        AsyncWork::run<std::pair<bool, QString>>(
            &context,
            [asked] {
                QString issue;
                const bool ok = SshCredentialStore::removePassword(asked, &issue);
                return std::make_pair(ok, issue);
            },
            [&outcome](const std::pair<bool, QString> &r) { outcome = r; });
        QTRY_VERIFY_WITH_TIMEOUT(outcome.has_value(), 30000);
        QCOMPARE(outcome->first, removed);
        QCOMPARE(outcome->second, expectedIssue);
        QVERIFY(!outcome->second.contains(QLatin1String("held-pw")));
        if (keyring == QLatin1String("hanging")) {
            QCOMPARE(::kill(pid_t(daemon), SIGCONT), 0);
            SecureStore::setCallTimeoutForTesting(0);
        } else if (keyring == QLatin1String("locked")) {
            stopKeyring();
            QVERIFY(startKeyring());
        } else if (keyring == QLatin1String("none")) {
            QVERIFY(startKeyring());
        }
        // What is read back, from the keyring unlocked again, agrees.
        if (!stored.isEmpty()) {
            QCOMPARE(SshCredentialStore::readPassword(stored), removed ? QString() : QStringLiteral("held-pw"));
            QVERIFY(SshCredentialStore::removePassword(stored));
        }
    }

    void signOutTheKeyringRefuses_data()
    {
        QTest::addColumn<bool>("refused");
        QTest::newRow("keyring refuses the deletion") << true;
        QTest::newRow("keyring deletes") << false;
    }

    // Signing out while the keyring refuses to delete the tokens: they stay
    // in it, and the log says the sign-in is still on this computer.
    void signOutTheKeyringRefuses()
    {
        QFETCH(bool, refused);
        stopKeyring();
        KeyringBehind keyring(m_busConfig, m_env);
        QVERIFY(keyring.started());
        for (const char *name : {"accessToken", "refreshToken"})
            QVERIFY(storeElsewhere(QStringLiteral("login"), QString::fromLatin1(name), "tok-held", keyring.address()));
        SettingsFixture::fresh();
        std::unique_ptr<AppSettings> settings = SettingsFixture::open();
        StubHttpServer backend;
        QVERIFY(backend.listen());
        backend.setResponse("POST", QStringLiteral("/api/v1/auth/logout"), StubHttpResponse::json(204, ""));
        settings->setCustomApiBaseUrlEnabled(true);
        settings->setApiBaseUrl(backend.baseUrl());
        EndingAt keyringFront(m_address, keyring.address(), refused ? QStringLiteral("Delete") : QStringLiteral("Unlock"),
                              false, QStringLiteral("org.freedesktop.DBus.Error.AccessDenied"));
        QVERIFY(keyringFront.start());
        QSignalSpy log(AppLog::instance(), &AppLog::lineAppended);
        auto api = std::make_unique<ApiClient>(settings.get());
        auto session = std::make_unique<SessionManager>(settings.get(), api.get());
        QTRY_VERIFY_WITH_TIMEOUT(session->sessionLoaded(), 30000);
        session->logout();
        // The server hears of the sign-out once the tokens were read and cleared.
        const auto loggedOut = [&backend] {
            for (const StubHttpRequest &r : backend.requests()) {
                if (r.path == QLatin1String("/api/v1/auth/logout"))
                    return true;
            }
            return false;
        };
        QTRY_VERIFY_WITH_TIMEOUT(loggedOut(), 30000);
        session.reset();
        QVERIFY(AsyncWork::pool()->waitForDone(30000));
        api.reset();
        bool told = false;
        for (const QList<QVariant> &line : std::as_const(log)) {
            told = told || line.at(1).toString().contains(QLatin1String("Could not remove the sign-in from this computer. ")
                                                          + SecureStore::keyringUnreachableText());
            QVERIFY(!line.at(1).toString().contains(QLatin1String("tok-held")));
        }
        QCOMPARE(told, refused);
        for (const char *name : {"accessToken", "refreshToken"})
            QCOMPARE(lookupElsewhereOn(QString::fromLatin1(name), keyring.address()),
                     refused ? QByteArray("tok-held") : QByteArray());
    }

    void callersReportWhatTheKeyringDidNotDo_data()
    {
        QTest::addColumn<QString>("caller");
        QTest::addColumn<bool>("refused");
        for (const char *caller : {"ssh password removal", "host session removal", "access token clearing",
                                   "session clearing", "ssh password save", "host session save", "access token save"}) {
            QTest::newRow(qPrintable(QStringLiteral("%1, keyring refuses").arg(QLatin1String(caller))))
                << QString::fromLatin1(caller) << true;
            QTest::newRow(qPrintable(QStringLiteral("%1, keyring works").arg(QLatin1String(caller))))
                << QString::fromLatin1(caller) << false;
        }
    }

    // Every wrapper that changes a secret says whether the store holds what
    // was asked, with the keyring's reason, and a refused removal leaves the
    // secret in the real keyring. A refused save has its fallback file blocked
    // too, so that nothing can hold it.
    void callersReportWhatTheKeyringDidNotDo()
    {
        QFETCH(QString, caller);
        QFETCH(bool, refused);
        const bool removal = caller.endsWith(QLatin1String("removal")) || caller.endsWith(QLatin1String("clearing"));
        const QString identity = QStringLiteral("ops@db1:2200");
        const QByteArray session = SshCredentialStore::serializeHostSession(4242, QStringLiteral("tok-held"), {});
        QStringList names;
        if (caller.startsWith(QLatin1String("ssh password")))
            names << SshCredentialStore::storeKey(identity);
        else if (caller.startsWith(QLatin1String("host session")))
            names << SshCredentialStore::hostSessionStoreKey(identity);
        else if (caller.startsWith(QLatin1String("access token")))
            names << QStringLiteral("accessToken");
        else
            names << QStringLiteral("accessToken") << QStringLiteral("refreshToken");
        const QByteArray held = caller.startsWith(QLatin1String("host session")) ? session : QByteArray("held-value");
        stopKeyring();
        KeyringBehind keyring(m_busConfig, m_env);
        QVERIFY(keyring.started());
        if (removal) {
            for (const QString &name : std::as_const(names))
                QVERIFY(storeElsewhere(QStringLiteral("login"), name, held, keyring.address()));
        }
        SettingsFixture::fresh();
        std::unique_ptr<AppSettings> settings = SettingsFixture::open();
        if (!removal && refused)
            QVERIFY(QDir().mkpath(SecureStore::filePath(names.first())));
        QSignalSpy tokensChanged(settings.get(), &AppSettings::sessionTokensChanged);
        struct Outcome {
            bool ok = false;
            QString issue;
            QByteArray readBack;
        };
        std::optional<Outcome> outcome;
        {
            // A member no call of these makes, for the keyring that works.
            EndingAt keyringFront(m_address, keyring.address(),
                                  !refused ? QStringLiteral("Unlock")
                                           : (removal ? QStringLiteral("Delete") : QStringLiteral("CreateItem")),
                                  false, QStringLiteral("org.freedesktop.DBus.Error.AccessDenied"));
            QVERIFY(keyringFront.start());
            QObject context;
            AppSettings *s = settings.get();
            AsyncWork::run<Outcome>(
                &context,
                [caller, identity, s] {
                    Outcome o;
                    if (caller == QLatin1String("ssh password removal")) {
                        o.ok = SshCredentialStore::removePassword(identity, &o.issue);
                        o.readBack = SshCredentialStore::readPassword(identity).toUtf8();
                    } else if (caller == QLatin1String("host session removal")) {
                        o.ok = SshCredentialStore::removeHostSession(identity, &o.issue);
                        quint16 port = 0;
                        QString token;
                        if (SshCredentialStore::readHostSession(identity, &port, &token, nullptr))
                            o.readBack = SshCredentialStore::serializeHostSession(port, token, {});
                    } else if (caller == QLatin1String("access token clearing")) {
                        o.ok = s->clearAccessToken(&o.issue);
                        o.readBack = s->accessToken().toUtf8();
                    } else if (caller == QLatin1String("session clearing")) {
                        o.ok = s->clearSession(&o.issue);
                        const auto [access, refresh] = s->sessionTokens();
                        o.readBack = (access + refresh).toUtf8();
                    } else if (caller == QLatin1String("ssh password save")) {
                        o.ok = SshCredentialStore::writePassword(identity, QStringLiteral("new-value"), &o.issue);
                        o.readBack = SshCredentialStore::readPassword(identity).toUtf8();
                    } else if (caller == QLatin1String("host session save")) {
                        o.ok = SshCredentialStore::writeHostSession(identity, 4343, QStringLiteral("tok-new"), {},
                                                                    &o.issue);
                        quint16 port = 0;
                        QString token;
                        if (SshCredentialStore::readHostSession(identity, &port, &token, nullptr))
                            o.readBack = token.toUtf8();
                    } else {
                        o.ok = s->setAccessToken(QStringLiteral("new-value"), &o.issue);
                        o.readBack = s->accessToken().toUtf8();
                    }
                    return o;
                },
                [&outcome](const Outcome &o) { outcome = o; });
            QTRY_VERIFY_WITH_TIMEOUT(outcome.has_value(), 30000);
        }
        QCOMPARE(outcome->ok, !refused);
        // A refused save also found its fallback file blocked, and says so.
        const QString reason = removal ? SecureStore::keyringUnreachableText()
                                       : SecureStore::keyringUnreachableText() + QLatin1Char(' ')
                + SecureStore::fallbackFileText();
        QCOMPARE(outcome->issue, refused ? reason : QString());
        const QByteArray saved = caller.startsWith(QLatin1String("host session")) ? QByteArray("tok-new")
                                                                                  : QByteArray("new-value");
        if (removal) {
            const QByteArray left = caller == QLatin1String("session clearing") ? held + held : held;
            QCOMPARE(outcome->readBack, refused ? left : QByteArray());
            for (const QString &name : std::as_const(names))
                QCOMPARE(lookupElsewhereOn(name, keyring.address()), refused ? held : QByteArray());
        } else {
            QCOMPARE(outcome->readBack, refused ? QByteArray() : saved);
            const QByteArray item = caller.startsWith(QLatin1String("host session"))
                ? SshCredentialStore::serializeHostSession(4343, QStringLiteral("tok-new"), {})
                : saved;
            QCOMPARE(lookupElsewhereOn(names.first(), keyring.address()), refused ? QByteArray() : item);
        }
        // A clearing or a save the store did not carry out announces nothing.
        if (caller == QLatin1String("access token clearing") || caller == QLatin1String("access token save"))
            QCOMPARE(tokensChanged.size(), refused ? 0 : 1);
    }
};

VORLEX_TEST_MAIN(TestSecureStore)
#include "tst_securestore.moc"
