#pragma once

// A keyring that hangs: a session bus of the test's own on which the Secret
// Service's name is held by an object that takes every call and never
// answers, as a hung keyring daemon does.

#include "core/settings/securestore.h"

#include <QByteArray>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QtTest/QtTest>

#include <atomic>

#include <csignal>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace SilentKeyring {

inline const QString kSecrets = QStringLiteral("org.freedesktop.secrets");

// A bus that starts no service on demand, so that "no keyring" stays so.
inline QByteArray busConfig()
{
    return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen><auth>EXTERNAL</auth>"
           "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
}

// A dbus-daemon of the test's own, started without an application object so
// that it can be the session bus before the application first uses one.
class PrivateBus final {
public:
    PrivateBus() = default;
    ~PrivateBus()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    PrivateBus(const PrivateBus &) = delete;
    PrivateBus &operator=(const PrivateBus &) = delete;

    // Starts the daemon with its configuration at `configPath` and makes it
    // the session bus of this process; false when it could not be started.
    [[nodiscard]] bool start(const QString &configPath)
    {
        QFile config(configPath);
        if (!config.open(QIODevice::WriteOnly | QIODevice::Truncate) || config.write(busConfig()) <= 0)
            return false;
        config.close();
        int out[2];
        if (::pipe(out) != 0)
            return false;
        const QByteArray configArg = "--config-file=" + QFile::encodeName(configPath);
        char program[] = "dbus-daemon";
        char noFork[] = "--nofork";
        char print[] = "--print-address=1";
        char *argv[] = {program, const_cast<char *>(configArg.constData()), noFork, print, nullptr};
        // The daemon ends with this process however it ends: a crash or a
        // kill runs no destructor, and a daemon left over would outlive the
        // run. The signal follows the thread that forks, here the main one.
        const pid_t parent = ::getpid();
        m_pid = ::fork();
        if (m_pid == 0) {
            if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent)
                ::_exit(127);
            ::dup2(out[1], 1);
            ::close(out[0]);
            if (out[1] != 1)
                ::close(out[1]);
            ::execvp(program, argv);
            ::_exit(127);
        }
        ::close(out[1]);
        if (m_pid < 0) {
            m_pid = -1;
            ::close(out[0]);
            return false;
        }
        // The address is its first line.
        QByteArray line;
        pollfd reader{out[0], POLLIN, 0};
        while (!line.endsWith('\n') && ::poll(&reader, 1, 10000) > 0) {
            char c = 0;
            if (::read(out[0], &c, 1) != 1)
                break;
            line.append(c);
        }
        ::close(out[0]);
        m_address = QString::fromUtf8(line.trimmed());
        if (m_address.isEmpty())
            return false;
        qputenv("DBUS_SESSION_BUS_ADDRESS", m_address.toUtf8());
        return true;
    }
    [[nodiscard]] QString address() const { return m_address; }
    // The daemon's process id; -1 when none was started.
    [[nodiscard]] pid_t pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
    QString m_address;
};

// Makes a child the process starts from its main thread end with the process,
// as the private bus does.
inline void endWithThisProcess(QProcess &process)
{
    const pid_t parent = ::getpid();
    process.setChildProcessModifier([parent] {
        if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent)
            ::_exit(127);
    });
}

// Holds the Secret Service's name on the bus at `address` and takes every
// call without ever answering; with `opensSessions`, only OpenSession is
// answered, as by a keyring that hangs once a conversation is under way.
// Needs the application object.
// Starts a real gnome-keyring, unlocked, on the bus at `address`; true once
// it holds the Secret Service's name there.
inline bool startGnomeKeyring(QProcess &daemon, const QString &address)
{
    QProcessEnvironment env = daemon.processEnvironment().isEmpty() ? QProcessEnvironment::systemEnvironment()
                                                                    : daemon.processEnvironment();
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address);
    daemon.setProcessEnvironment(env);
    daemon.start(QStringLiteral("gnome-keyring-daemon"),
                 {QStringLiteral("--foreground"), QStringLiteral("--unlock"), QStringLiteral("--components=secrets")});
    if (!daemon.waitForStarted(10000))
        return false;
    daemon.write("test-password");
    daemon.closeWriteChannel();
    // A connection of its own: the process's session bus may be one that ended.
    const QString name = QStringLiteral("keyring-start-check");
    bool up = false;
    {
        QDBusConnection check = QDBusConnection::connectToBus(address, name);
        up = check.isConnected()
            && QTest::qWaitFor([&check] { return check.interface()->isServiceRegistered(kSecrets).value(); }, 10000);
    }
    QDBusConnection::disconnectFromBus(name);
    return up;
}

class SilentSecrets final : public QDBusVirtualObject {
public:
    explicit SilentSecrets(const QString &address, bool opensSessions = false)
        : m_bus(QDBusConnection::connectToBus(address, QStringLiteral("silent-secrets")))
        , m_opensSessions(opensSessions)
    {
    }
    ~SilentSecrets() override
    {
        m_bus.unregisterService(kSecrets);
        m_bus.unregisterObject(QStringLiteral("/"), QDBusConnection::UnregisterTree);
        QDBusConnection::disconnectFromBus(QStringLiteral("silent-secrets"));
    }
    SilentSecrets(const SilentSecrets &) = delete;
    SilentSecrets &operator=(const SilentSecrets &) = delete;

    [[nodiscard]] bool start()
    {
        return m_bus.isConnected() && m_bus.registerVirtualObject(QStringLiteral("/"), this, QDBusConnection::SubPath)
            && m_bus.registerService(kSecrets);
    }
    [[nodiscard]] int calls() const { return m_calls.load(); }

    QString introspect(const QString &) const override { return {}; }
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override
    {
        ++m_calls;
        if (m_opensSessions && message.member() == QLatin1String("OpenSession"))
            connection.send(message.createReply(
                {QVariant::fromValue(QDBusVariant(QString())),
                 QVariant::fromValue(QDBusObjectPath(QStringLiteral("/org/freedesktop/secrets/session/s1")))}));
        return true;
    }

private:
    QDBusConnection m_bus;
    bool m_opensSessions = false;
    std::atomic_int m_calls = 0;
};

// A call that waits on a silent keyring holds its thread 5 s; a busy machine
// alone can stall the GUI thread for a few hundred milliseconds.
constexpr qint64 kGuiGapLimitMs = 2000;

// The store's call time-out in the tests of a silent keyring: each call waits
// it out, and it stays well above kGuiGapLimitMs, so that a call made on the
// GUI thread still shows as a gap.
constexpr int kCallTimeoutMs = 3000;
inline void shortenCallTimeout()
{
    SecureStore::setCallTimeoutForTesting(kCallTimeoutMs);
}

// One private bus for the whole test program, started at its first use.
inline PrivateBus &sharedBus()
{
    static PrivateBus bus;
    return bus;
}

} // namespace SilentKeyring
