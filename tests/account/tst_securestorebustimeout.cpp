// SecureStore on a session bus of the program's own: with a reply time-out
// shorter than the store's, the bus, not the caller, ends each wait on a
// hung keyring; and the last test ends the bus itself.

#include "core/settings/securestore.h"
#include "tests/support/silentkeyring.h"
#include "tests/support/testenv.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusServiceWatcher>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QThread>
#include <QUuid>
#include <QtTest/QtTest>

#include <memory>
#include <vector>

#include <csignal>

namespace {

// A gnome-keyring of the test's own, ended with the test (woken first if
// the test stopped it) or with this process.
struct KeyringProcess {
    QProcess daemon;
    KeyringProcess() { SilentKeyring::endWithThisProcess(daemon); }
    ~KeyringProcess()
    {
        if (daemon.state() == QProcess::NotRunning)
            return;
        ::kill(pid_t(daemon.processId()), SIGCONT);
        daemon.kill();
        daemon.waitForFinished(10000);
    }
    KeyringProcess(const KeyringProcess &) = delete;
    KeyringProcess &operator=(const KeyringProcess &) = delete;
};
using SilentKeyring::kSecrets;
// Well inside the store's shortened call time-out.
constexpr int kBusReplyTimeoutMs = 1000;
}

class TestSecureStoreBusTimeout final : public QObject {
    Q_OBJECT

private:
    QProcess m_bus;
    QString m_address;
    QString m_configPath;
    QByteArray m_config;
    // The secret the keyring held when the bus ended.
    QString m_held;

    // Has the bus, by its policy read again, refuse or answer NameHasOwner.
    bool busRefusesNameHasOwner(bool refuse)
    {
        QByteArray text = m_config;
        if (refuse)
            text.replace("</policy>", "<deny send_destination=\"org.freedesktop.DBus\" send_interface=\"org.freedesktop.DBus\" "
                                      "send_member=\"NameHasOwner\"/></policy>");
        QFile config(m_configPath);
        if (!config.open(QIODevice::WriteOnly | QIODevice::Truncate) || config.write(text) != text.size())
            return false;
        config.close();
        if (::kill(pid_t(m_bus.processId()), SIGHUP) != 0)
            return false;
        return QTest::qWaitFor(
            [refuse] {
                QDBusMessage ask = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                                                  QStringLiteral("/org/freedesktop/DBus"),
                                                                  QStringLiteral("org.freedesktop.DBus"),
                                                                  QStringLiteral("NameHasOwner"));
                ask.setArguments({kSecrets});
                const QDBusMessage answer = QDBusConnection::sessionBus().call(ask, QDBus::Block, 10000);
                return (answer.errorName() == QLatin1String("org.freedesktop.DBus.Error.AccessDenied")) == refuse;
            },
            10000);
    }

private slots:
    void initTestCase()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("gnome-keyring-daemon")).isEmpty()
            || QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty())
            QSKIP("gnome-keyring or dbus missing (scripts/deps.sh installs them)");
        m_configPath = TestEnv::home() + QStringLiteral("/reply-timeout-bus.conf");
        QFile config(m_configPath);
        QVERIFY(config.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QByteArray text = SilentKeyring::busConfig();
        // Read at the bus's start only.
        text.replace("<policy", "<limit name=\"reply_timeout\">" + QByteArray::number(kBusReplyTimeoutMs)
                                    + "</limit><policy");
        config.write(text);
        config.close();
        m_config = text;
        SilentKeyring::endWithThisProcess(m_bus);
        m_bus.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--config-file=") + m_configPath,
                                                    QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
        QVERIFY(m_bus.waitForStarted(10000));
        QTRY_VERIFY_WITH_TIMEOUT(m_bus.canReadLine(), 10000);
        const QByteArray address = m_bus.readLine().trimmed();
        QVERIFY(!address.isEmpty());
        // Without the bus's guid, as a login session's bus address is: a bus
        // started again at the same place is that session's bus again.
        m_address = QString::fromUtf8(address).section(QLatin1Char(','), 0, 0);
        // Before the first use of the session bus in this process.
        qputenv("DBUS_SESSION_BUS_ADDRESS", m_address.toUtf8());
        QVERIFY(QDBusConnection::sessionBus().isConnected());
        SilentKeyring::shortenCallTimeout();
    }

    void cleanupTestCase()
    {
        SecureStore::setCallTimeoutForTesting(0);
        m_bus.terminate();
        m_bus.waitForFinished(10000);
    }

    void init() { QDir(SecureStore::folder()).removeRecursively(); }

    void keyringHangingPastTheBusReplyTimeout_data()
    {
        QTest::addColumn<QString>("keyring");
        QTest::newRow("gnome-keyring stopped") << "stopped";
        QTest::newRow("a service that never answers") << "silent";
        QTest::newRow("gnome-keyring stopped, the bus refusing to say who is on it") << "stopped, owner unknown";
    }

    // The bus's NoReply comes well before the store's own time-out, yet the
    // keyring is still there, hung: that is silence, not a keyring that
    // stopped, which the writes queued behind share instead of each waiting
    // on the keyring once more. A bus that will not say whether the keyring
    // is still on it leaves that unknown, and unknown is shared the same way.
    void keyringHangingPastTheBusReplyTimeout()
    {
        QFETCH(QString, keyring);
        KeyringProcess own;
        QProcess &daemon = own.daemon;
        std::unique_ptr<SilentKeyring::SilentSecrets> silent;
        const auto restorePolicy = qScopeGuard([this] { QVERIFY(busRefusesNameHasOwner(false)); });
        if (keyring.startsWith(QLatin1String("stopped"))) {
            QVERIFY(SilentKeyring::startGnomeKeyring(daemon, m_address));
            QCOMPARE(::kill(pid_t(daemon.processId()), SIGSTOP), 0);
            if (keyring.endsWith(QLatin1String("owner unknown")))
                QVERIFY(busRefusesNameHasOwner(true));
        } else {
            silent = std::make_unique<SilentKeyring::SilentSecrets>(m_address);
            QVERIFY(silent->start());
        }
        constexpr int kThreads = 4;
        std::vector<std::unique_ptr<QThread>> threads;
        QList<bool> written(kThreads, false);
        QStringList issues(kThreads);
        QStringList names;
        for (int t = 0; t < kThreads; ++t) {
            names << QStringLiteral("byokOpenAiKey-%1-").arg(t) + QUuid::createUuid().toString(QUuid::Id128).left(8);
            threads.emplace_back(QThread::create([t, &names, &written, &issues] {
                written[t] = SecureStore::write(names.at(t), names.at(t).toUtf8(), &issues[t]);
            }));
            threads.back()->start();
        }
        const auto join = qScopeGuard([&threads] {
            for (const auto &thread : threads)
                thread->wait();
        });
        for (const auto &thread : threads)
            QTRY_VERIFY_WITH_TIMEOUT(thread->isFinished(), 60000);
        for (int t = 0; t < kThreads; ++t) {
            QVERIFY(written.at(t));
            QCOMPARE(issues.at(t), SecureStore::keyringSilentText());
            QCOMPARE(SecureStore::read(names.at(t)), names.at(t).toUtf8());
            QCOMPARE(QFile::permissions(SecureStore::filePath(names.at(t))) & 0x0077, QFileDevice::Permissions());
        }
    }

    // The session bus ends while the keyring holds a secret (the user's
    // session restarted its bus): a keyring on it may come back with what
    // it holds, so clearing the secret cannot say none is left, and nothing
    // says there is no keyring. The next test brings the bus back.
    void sessionBusEnding()
    {
        KeyringProcess own;
        QProcess &daemon = own.daemon;
        QVERIFY(SilentKeyring::startGnomeKeyring(daemon, m_address));
        const QString name = QStringLiteral("accessToken-") + QUuid::createUuid().toString(QUuid::Id128).left(8);
        QString issue;
        QVERIFY(SecureStore::write(name, "held", &issue));
        QVERIFY(issue.isEmpty());

        m_bus.kill();
        QVERIFY(m_bus.waitForFinished(10000));
        QVERIFY(!SecureStore::remove(name, &issue));
        QCOMPARE(issue, SecureStore::keyringUnreachableText());
        QVERIFY(SecureStore::read(name, &issue).isEmpty());
        QCOMPARE(issue, SecureStore::keyringUnreachableText());
        // A new secret still goes somewhere safe.
        const QString other = name + QStringLiteral("-other");
        QVERIFY(SecureStore::write(other, "kept", &issue));
        QCOMPARE(issue, SecureStore::keyringUnreachableText());
        QCOMPARE(SecureStore::read(other), QByteArray("kept"));
        QCOMPARE(QFile::permissions(SecureStore::filePath(other)) & 0x0077, QFileDevice::Permissions());
        m_held = name;
    }

    // The session's bus comes back at the same address, and the keyring
    // on it with what it holds: the store uses it again, as if the bus had
    // never gone, and the secret left behind can be cleared at last.
    void sessionBusComingBack()
    {
        if (m_held.isEmpty())
            QSKIP("needs the bus ended by sessionBusEnding");
        const QString configPath = TestEnv::home() + QStringLiteral("/bus-back.conf");
        QFile config(configPath);
        QVERIFY(config.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QByteArray text = SilentKeyring::busConfig();
        text.replace("<listen>unix:tmpdir=/tmp</listen>", "<listen>" + m_address.toUtf8() + "</listen>");
        config.write(text);
        config.close();
        m_bus.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--config-file=") + configPath,
                                                    QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
        QVERIFY(m_bus.waitForStarted(10000));
        QTRY_VERIFY_WITH_TIMEOUT(m_bus.canReadLine(), 10000);
        QCOMPARE(QString::fromUtf8(m_bus.readLine().trimmed()).section(QLatin1Char(','), 0, 0), m_address);
        KeyringProcess own;
        QProcess &daemon = own.daemon;
        QVERIFY(SilentKeyring::startGnomeKeyring(daemon, m_address));

        QString issue;
        QCOMPARE(SecureStore::read(m_held, &issue), QByteArray("held"));
        QVERIFY2(issue.isEmpty(), qPrintable(issue));
        QVERIFY(SecureStore::remove(m_held, &issue));
        QVERIFY2(issue.isEmpty(), qPrintable(issue));
        QVERIFY(SecureStore::read(m_held, &issue).isEmpty());
        QVERIFY2(issue.isEmpty(), qPrintable(issue));
        const QString fresh = m_held + QStringLiteral("-back");
        QVERIFY(SecureStore::write(fresh, "in the keyring", &issue));
        QVERIFY2(issue.isEmpty(), qPrintable(issue));
        QVERIFY(!QFileInfo::exists(SecureStore::filePath(fresh)));
        QCOMPARE(SecureStore::read(fresh), QByteArray("in the keyring"));
        QVERIFY(SecureStore::remove(fresh));
    }
};

VORLEX_TEST_MAIN(TestSecureStoreBusTimeout)
#include "tst_securestorebustimeout.moc"
