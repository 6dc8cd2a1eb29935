#include "tests/support/testenv.h"

#include <QDir>
#include <QMetaMethod>
#include <QProcess>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// One object, so the path outlives its own clean-up at process exit.
struct Root {
    QString path;
    ~Root()
    {
        if (!path.isEmpty())
            QDir(path).removeRecursively();
    }
};

QString &rootPath()
{
    static Root root;
    return root.path;
}
}

void TestEnv::isolate()
{
    if (!rootPath().isEmpty())
        return;
    QByteArray templ = QDir::tempPath().toLocal8Bit() + "/vorlex-test-XXXXXX";
    if (!::mkdtemp(templ.data()))
        qFatal("cannot create a temporary test root");
    rootPath() = QString::fromLocal8Bit(templ);
    const QString r = rootPath();
    const auto dir = [&r](const char *name) {
        const QString path = r + QLatin1Char('/') + QLatin1String(name);
        QDir().mkpath(path);
        ::chmod(QFile::encodeName(path).constData(), 0700);
        return path.toLocal8Bit();
    };
    qputenv("HOME", dir("home"));
    qputenv("XDG_CONFIG_HOME", dir("config"));
    qputenv("XDG_DATA_HOME", dir("data"));
    qputenv("XDG_CACHE_HOME", dir("cache"));
    qputenv("XDG_STATE_HOME", dir("state"));
    qputenv("XDG_RUNTIME_DIR", dir("runtime"));
    // A temporary folder of the program's own: what the program, Chromium and
    // the language servers leave there goes with the root, and a test may
    // shape the folder without touching the machine's shared one.
    qputenv("TMPDIR", dir("tmp"));
    qputenv("VORLEX_SETTINGS_INI", (r + QStringLiteral("/settings.ini")).toLocal8Bit());
    // No test may reach the user's keyring: the session bus named here does not exist.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (r + QStringLiteral("/runtime/no-session-bus")).toLocal8Bit());
    qunsetenv("VORLEX_GIT_ASKPASS");
    qunsetenv("VORLEX_SSH_ASKPASS");
    // Qt Test sets this when it starts, after the application's threads are
    // up. Adding a variable moves the environment's array under a thread that
    // reads it (the bus library does), which crashed test programs now and
    // then; set before, Qt Test's write only replaces the value.
    qputenv("QT_QTESTLIB_RUNNING", "1");
}

QString TestEnv::root()
{
    return rootPath();
}

QString vorlexBinary()
{
    const QString path = qEnvironmentVariable("VORLEX_BINARY");
    if (path.isEmpty())
        qFatal("VORLEX_BINARY is not set; run the tests through ctest");
    return path;
}

QProcessEnvironment tracedProgramEnvironment(const QString &home, const QString &ini)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME",
                             "XDG_RUNTIME_DIR"})
        env.insert(QString::fromLatin1(name), home);
    env.insert(QStringLiteral("VORLEX_SETTINGS_INI"), ini);
    env.insert(QStringLiteral("VORLEX_STARTUP_TRACE"), QStringLiteral("1"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    return env;
}

ProcessRun runProgram(const QString &program, const QStringList &args, const QProcessEnvironment &extra, int timeoutMs)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const QString &key : extra.keys())
        env.insert(key, extra.value(key));
    return runProgramWithEnvironment(program, args, env, timeoutMs);
}

ProcessRun runProgramWithEnvironment(const QString &program, const QStringList &args, const QProcessEnvironment &env,
                                     int timeoutMs)
{
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(program, args);
    ProcessRun run;
    if (!process.waitForStarted(timeoutMs))
        return run;
    process.closeWriteChannel();
    run.finished = process.waitForFinished(timeoutMs);
    if (!run.finished) {
        process.kill();
        process.waitForFinished(5000);
    }
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

EnvOverride::~EnvOverride()
{
    for (auto it = m_saved.crbegin(); it != m_saved.crend(); ++it) {
        if (it->second.isNull())
            qunsetenv(it->first.constData());
        else
            qputenv(it->first.constData(), it->second);
    }
}

void EnvOverride::keep(const char *name)
{
    const QByteArray key(name);
    const bool kept = std::any_of(m_saved.cbegin(), m_saved.cend(), [&](const auto &saved) { return saved.first == key; });
    if (!kept)
        m_saved.append({key, qEnvironmentVariableIsSet(name) ? qgetenv(name) : QByteArray()});
}

void EnvOverride::set(const char *name, const QByteArray &value)
{
    keep(name);
    qputenv(name, value);
}

void EnvOverride::unset(const char *name)
{
    keep(name);
    qunsetenv(name);
}

QByteArray childFailures(const ProcessRun &run)
{
    QByteArray said = run.finished ? "exit " + QByteArray::number(run.exitCode) + "\n" : QByteArray("not finished\n");
    const QList<QByteArray> lines = run.out.split('\n');
    bool failed = false;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QByteArray &line = lines.at(i);
        if (!line.startsWith("FAIL!") && !line.startsWith("QFATAL") && !line.contains("Received signal"))
            continue;
        failed = true;
        // A failure message holds about a thousand bytes: the check first.
        for (qsizetype k = i; k < qMin(lines.size(), i + 4); ++k)
            said += lines.at(k).left(k == i ? 500 : 150) + '\n';
    }
    if (!failed) {
        for (qsizetype k = qMax<qsizetype>(0, lines.size() - 12); k < lines.size(); ++k)
            said += lines.at(k).left(200) + '\n';
    }
    const QList<QByteArray> errors = run.err.trimmed().split('\n');
    for (qsizetype k = qMax<qsizetype>(0, errors.size() - 6); k < errors.size(); ++k)
        said += errors.at(k).left(200) + '\n';
    return said;
}

int runTestPart(QObject *test, int argc, char **argv, const QList<QStringList> &parts, int part)
{
    // A part's functions hold many rows each, together longer than Qt's five
    // minutes a function: the part's own limit in ctest catches a hang.
    if (!qEnvironmentVariableIsSet("QTEST_FUNCTION_TIMEOUT"))
        qputenv("QTEST_FUNCTION_TIMEOUT", "590000");
    if (argc > 1)
        return QTest::qExec(test, argc, argv);
    static const QStringList fixtures{QStringLiteral("initTestCase"), QStringLiteral("cleanupTestCase"),
                                      QStringLiteral("init"), QStringLiteral("cleanup")};
    QStringList arguments{QString::fromLocal8Bit(argv[0])};
    QStringList missing;
    for (const QStringList &functions : parts)
        missing << functions;
    const QMetaObject *meta = test->metaObject();
    for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
        const QMetaMethod method = meta->method(i);
        if (method.methodType() != QMetaMethod::Slot || method.access() != QMetaMethod::Private
            || method.parameterCount() != 0)
            continue;
        const QString name = QString::fromLatin1(method.name());
        if (name.endsWith(QLatin1String("_data")) || fixtures.contains(name))
            continue;
        missing.removeAll(name);
        int in = -1;
        for (qsizetype p = 0; p < parts.size() && in < 0; ++p)
            in = parts.at(p).contains(name) ? int(p) : -1;
        if (in == part)
            arguments << name;
    }
    // A renamed function would otherwise drop out of every part unseen.
    if (!missing.isEmpty()) {
        std::fprintf(stderr, "no test function named %s\n", qPrintable(missing.join(QStringLiteral(", "))));
        return 1;
    }
    return QTest::qExec(test, arguments);
}
