// The private session bus a keyring test starts goes with the test program,
// however the program ends: a leftover daemon would outlive the run.

#include "tests/support/silentkeyring.h"
#include "tests/support/testenv.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QtTest/QtTest>

#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace {

// Names how the child program ends once its bus is up.
constexpr char kPrivateBusEnd[] = "VORLEX_PRIVATE_BUS_END";

// A process gone, or ended and waiting to be reaped.
bool processEnded(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray line = stat.readAll();
    const qsizetype close = line.lastIndexOf(')');
    return close < 0 || line.mid(close + 2, 1) == "Z";
}

bool isDbusDaemon(qint64 pid)
{
    QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
    return cmdline.open(QIODevice::ReadOnly) && cmdline.readAll().contains("dbus-daemon");
}

// The child: starts the shared bus, prints its daemon's process id and ends as told.
int privateBusChild(const QByteArray &end)
{
    if (!SilentKeyring::sharedBus().start(TestEnv::root() + QStringLiteral("/private-bus.conf")))
        return 3;
    std::printf("%lld\n", static_cast<long long>(SilentKeyring::sharedBus().pid()));
    std::fflush(stdout);
    if (end == "killed")
        ::kill(::getpid(), SIGKILL);
    return 0;
}

} // namespace

class TestPrivateBus final : public QObject {
    Q_OBJECT
private slots:
    void busEndsWithItsProgram_data()
    {
        QTest::addColumn<QString>("end");
        QTest::newRow("program returns from main") << "returns";
        // As a crash or a test run's time-out ends it: no clean-up of its own runs.
        QTest::newRow("program killed") << "killed";
    }

    void busEndsWithItsProgram()
    {
        QFETCH(QString, end);
        if (QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty())
            QSKIP("dbus-daemon missing (scripts/deps.sh installs it)");
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QString::fromLatin1(kPrivateBusEnd), end);
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("tst_privatebus")});
        QVERIFY(child.waitForFinished(30000));
        bool numeric = false;
        const qint64 daemon = child.readAllStandardOutput().trimmed().toLongLong(&numeric);
        QVERIFY2(numeric && daemon > 0, child.readAllStandardError().constData());
        // A daemon left over by a failing row is still ended here.
        const auto reap = qScopeGuard([daemon] {
            if (!processEnded(daemon) && isDbusDaemon(daemon))
                ::kill(pid_t(daemon), SIGTERM);
        });
        QTRY_VERIFY_WITH_TIMEOUT(processEnded(daemon), 10000);
    }
};

VORLEX_TEST_ENTRY
{
    TestEnv::isolate();
    const QByteArray end = qgetenv(kPrivateBusEnd);
    if (!end.isEmpty())
        return privateBusChild(end);
    QCoreApplication app(argc, argv);
    TestPrivateBus tc;
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_privatebus.moc"
