#include "app/vorlexapp.h"
#include "core/services/servicecore.h"
#include "core/settings/securestore.h"
#include "core/shell/shellsessionservice.h"
#include "tests/support/testenv.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QJsonObject>
#include <QStandardPaths>
#include <QTest>

#include <sys/stat.h>

// The program's identity as its services see it from their first moment:
// some of them start work on other threads while the application object is
// still being built.
class TestAppIdentity : public QObject {
    Q_OBJECT
private slots:
    void firstKeyReadLooksWhereKeysAreKept();
    void foldersTakenWhileBuildingAreTheProgramsOwn();
    void identityIsTheProgramsOwn();
};

namespace {
// Where the program keeps a key when no keyring is reachable, spelt out here
// rather than asked of the program, whose names are what is tested.
QString keptKeyPath()
{
    return qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/Vorlex/Vorlex/.secret/byokOpenAiKey.secret");
}

bool keepKeyBeforeStart()
{
    const QString path = keptKeyPath();
    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(folder) || ::chmod(QFile::encodeName(folder).constData(), 0700) != 0)
        return false;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || !file.setPermissions(QFile::ReadOwner | QFile::WriteOwner))
        return false;
    return file.write("sk-kept-before-start") > 0;
}

bool g_kept = false;
} // namespace

void TestAppIdentity::firstKeyReadLooksWhereKeysAreKept()
{
    QVERIFY(g_kept);
    ServiceCore *core = VorlexApp::instance()->serviceCore();
    // The read that building the services started is the first and only one.
    QTRY_VERIFY_WITH_TIMEOUT(core->providerKeysLoaded(), 20000);
    const QJsonObject byok = core->aiConfig().value(QStringLiteral("byok")).toObject();
    QVERIFY(byok.value(QStringLiteral("openai")).toObject().value(QStringLiteral("has_key")).toBool());
    QCOMPARE(SecureStore::filePath(QStringLiteral("byokOpenAiKey")), keptKeyPath());
}

void TestAppIdentity::foldersTakenWhileBuildingAreTheProgramsOwn()
{
    // The shell sessions take their folder, which holds command output, as
    // they are built, and keep it.
    const QString folder = VorlexApp::instance()->shellSessions()->terminalsFolder();
    QCOMPARE(folder, qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/Vorlex/Vorlex/terminals"));
    struct stat st {};
    QCOMPARE(::stat(QFile::encodeName(folder).constData(), &st), 0);
    QCOMPARE(st.st_mode & 0777, 0700u);
}

void TestAppIdentity::identityIsTheProgramsOwn()
{
    QCOMPARE(QCoreApplication::organizationName(), QStringLiteral("Vorlex"));
    QCOMPARE(QCoreApplication::applicationName(), QStringLiteral("Vorlex"));
    QCOMPARE(QGuiApplication::applicationDisplayName(), QStringLiteral("Vorlex"));
    QCOMPARE(QCoreApplication::applicationVersion(), QStringLiteral(VORLEX_VERSION));
    QCOMPARE(QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation),
             qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/Vorlex/Vorlex"));
}

VORLEX_TEST_ENTRY
{
    TestEnv::isolate();
    g_kept = keepKeyBeforeStart();
    VorlexApp app(argc, argv);
    app.setAttribute(Qt::AA_Use96Dpi, true);
    TestAppIdentity tc;
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_appidentity.moc"
