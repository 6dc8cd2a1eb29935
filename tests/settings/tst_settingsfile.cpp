// The settings store's file: what the GUI thread changes is read back at
// once and written by the store's own thread, which a slow disk may hold as
// long as it likes; a quit or the store's end writes what is pending; two
// processes on one file keep each other's keys; the file is the owner's.

#include "tests/settings/settingsfixture.h"
#include "tests/support/guiticker.h"
#include "tests/support/silentkeyring.h"

#include <QCoreApplication>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include <atomic>
#include <functional>

using namespace SettingsFixture;
using SilentKeyring::kGuiGapLimitMs;

namespace {

// Holds each write of the file on the writer thread until released; counts
// the writes and those made on the GUI thread. The state outlives the hook's
// last run.
class HeldWrites final {
public:
    HeldWrites()
        : m_state(std::make_shared<State>())
    {
        QThread *gui = QCoreApplication::instance()->thread();
        SettingsFileTesting::setBeforeWriteHook([state = m_state, gui](const QString &) {
            ++state->writes;
            if (QThread::currentThread() == gui)
                ++state->onGui;
            if (!state->holding.load())
                return;
            state->held = true;
            (void)state->go.tryAcquire(1, 20000);
            state->held = false;
        });
    }
    ~HeldWrites()
    {
        release();
        SettingsFileTesting::setBeforeWriteHook({});
    }
    HeldWrites(const HeldWrites &) = delete;
    HeldWrites &operator=(const HeldWrites &) = delete;

    void release()
    {
        m_state->holding = false;
        m_state->go.release(64);
    }
    [[nodiscard]] bool held() const { return m_state->held.load(); }
    [[nodiscard]] int writes() const { return m_state->writes.load(); }
    [[nodiscard]] int onGui() const { return m_state->onGui.load(); }

private:
    struct State {
        QSemaphore go;
        std::atomic_bool holding = true;
        std::atomic_bool held = false;
        std::atomic_int writes = 0;
        std::atomic_int onGui = 0;
    };
    std::shared_ptr<State> m_state;
};

// A change the GUI thread makes, what reads it back and what the file holds after.
struct GuiWrite {
    const char *name;
    const char *key;
    std::function<void(AppSettings &)> change;
    std::function<bool(AppSettings &)> readsBack;
    std::function<bool(const QVariant &)> inFile;
};

const QList<GuiWrite> &guiWrites()
{
    static const QString folder = QStringLiteral("/srv/project-one");
    static const QList<GuiWrite> writes{
        {"entitlements cached after a turn", "session/cachedEntitlementsJson",
         [](AppSettings &s) { s.setCachedEntitlementsJson(QByteArrayLiteral("{\"plan\":\"team\"}")); },
         [](AppSettings &s) { return s.cachedEntitlementsJson() == QByteArrayLiteral("{\"plan\":\"team\"}"); },
         [](const QVariant &v) { return v.toByteArray() == QByteArrayLiteral("{\"plan\":\"team\"}"); }},
        {"a preference toggled in the settings page", "prefs/inline_diffs",
         [](AppSettings &s) { s.setPreference(QStringLiteral("inline_diffs"), true); },
         [](AppSettings &s) { return s.boolPref(QStringLiteral("inline_diffs")) && !s.agentAutoApplyWrites(); },
         [](const QVariant &v) { return v.toBool(); }},
        {"a model chosen in the composer", "ai/model",
         [](AppSettings &s) { s.setAiModel(QStringLiteral("claude-4-sonnet")); },
         [](AppSettings &s) { return s.aiModel() == QLatin1String("claude-4-sonnet"); },
         [](const QVariant &v) { return v.toString() == QLatin1String("claude-4-sonnet"); }},
        {"a model's effort", "ai/modelParameters",
         [](AppSettings &s) { s.setModelEffort(QStringLiteral("gpt-5"), QStringLiteral("low")); },
         [](AppSettings &s) { return s.modelEffort(QStringLiteral("gpt-5")) == QLatin1String("low"); },
         [](const QVariant &v) { return v.toString().contains(QLatin1String("\"low\"")); }},
        {"the theme picked", "general/themeMode",
         [](AppSettings &s) { s.setThemeMode(AppSettings::ThemeMode::Light); },
         [](AppSettings &s) { return s.themeMode() == AppSettings::ThemeMode::Light; },
         [](const QVariant &v) { return v.toString() == QLatin1String("light"); }},
        {"a side bar dragged wider", "workbench/primarySideWidth",
         [](AppSettings &s) { s.setPrimarySideWidth(333); }, [](AppSettings &s) { return s.primarySideWidth() == 333; },
         [](const QVariant &v) { return v.toInt() == 333; }},
        {"a folder opened", "workbench/recentWorkspaces",
         [](AppSettings &s) { s.addRecentWorkspace(folder); },
         [](AppSettings &s) { return s.recentWorkspaces().value(0).endsWith(folder); },
         [](const QVariant &v) { return v.toStringList().value(0).endsWith(folder); }},
        {"the session's user after sign-in", "session/userEmail",
         [](AppSettings &s) { s.setUserEmail(QStringLiteral("ann@example.org")); },
         [](AppSettings &s) { return s.userEmail() == QLatin1String("ann@example.org"); },
         [](const QVariant &v) { return v.toString() == QLatin1String("ann@example.org"); }},
    };
    return writes;
}

const GuiWrite &guiWriteNamed(const QString &name)
{
    for (const GuiWrite &w : guiWrites())
        if (name == QLatin1String(w.name))
            return w;
    qFatal("no such write");
}

QFileDevice::Permissions modes(const QString &path)
{
    return QFileInfo(path).permissions()
        & (QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::WriteGroup
           | QFile::ExeGroup | QFile::ReadOther | QFile::WriteOther | QFile::ExeOther);
}

} // namespace

class TestSettingsFile final : public QObject {
    Q_OBJECT
private slots:
    void init();
    void guiWritesNeverWaitOnTheDisk_data();
    void guiWritesNeverWaitOnTheDisk();
    void changesWhileAWriteIsHeldGoInOneMore();
    void pendingWriteSurvivesTheEnd_data();
    void pendingWriteSurvivesTheEnd();
    void twoProcessesKeepEachOthersKeys();
    void twoStoresInOneProcessMerge();
    void removeTakesTheKeysBeneath();
    void fileIsTheOwnersOnly_data();
    void fileIsTheOwnersOnly();
};

void TestSettingsFile::init()
{
    fresh();
}

void TestSettingsFile::guiWritesNeverWaitOnTheDisk_data()
{
    QTest::addColumn<QString>("write");
    for (const GuiWrite &w : guiWrites())
        QTest::newRow(w.name) << QString::fromLatin1(w.name);
}

// A first change's write is held on the disk; the row's change is made on
// the GUI thread meanwhile, comes back at once, reads back at once, and
// reaches the file once the disk answers.
void TestSettingsFile::guiWritesNeverWaitOnTheDisk()
{
    QFETCH(QString, write);
    const GuiWrite &w = guiWriteNamed(write);
    auto s = open();
    HeldWrites disk;
    GuiTicker ticker;
    s->setLastSshTarget(QStringLiteral("first@host"));
    QTRY_VERIFY_WITH_TIMEOUT(disk.held(), 10000);
    w.change(*s);
    QVERIFY2(disk.held(), "the change waited for the write");
    QVERIFY(w.readsBack(*s));
    const int ticks = ticker.ticks();
    QTRY_VERIFY_WITH_TIMEOUT(ticker.ticks() >= ticks + 20, 10000);
    QVERIFY(disk.held());
    QVERIFY2(ticker.longestGapMs() < kGuiGapLimitMs, qPrintable(QString::number(ticker.longestGapMs())));
    disk.release();
    QVERIFY2(w.inFile(raw(QLatin1String(w.key))), qPrintable(raw(QLatin1String(w.key)).toString()));
    QCOMPARE(raw(QStringLiteral("workbench/lastSshTarget")).toString(), QStringLiteral("first@host"));
    QCOMPARE(disk.onGui(), 0);
}

void TestSettingsFile::changesWhileAWriteIsHeldGoInOneMore()
{
    auto s = open();
    HeldWrites disk;
    s->setPrimarySideWidth(200);
    QTRY_VERIFY_WITH_TIMEOUT(disk.held(), 10000);
    for (int width = 201; width <= 260; ++width)
        s->setPrimarySideWidth(width);
    QCOMPARE(disk.writes(), 1);
    disk.release();
    s->store()->sync();
    // The held one, the one that took all sixty, and perhaps the sync's own.
    QVERIFY2(disk.writes() <= 3, qPrintable(QString::number(disk.writes())));
    QCOMPARE(raw(QStringLiteral("workbench/primarySideWidth")).toInt(), 260);
}

void TestSettingsFile::pendingWriteSurvivesTheEnd_data()
{
    QTest::addColumn<QString>("end");
    QTest::newRow("quit through the event loop, no destructor after") << QStringLiteral("quit");
    QTest::newRow("the store's object ends") << QStringLiteral("end");
}

void TestSettingsFile::pendingWriteSurvivesTheEnd()
{
    QFETCH(QString, end);
    QProcessEnvironment env;
    env.insert(QStringLiteral("VORLEX_SETTINGS_INI"), currentIni());
    const ProcessRun run = runProgram(QStringLiteral(VORLEX_WRITE_PROBE), {end}, env);
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(raw(QStringLiteral("general/themeMode")).toString(), QStringLiteral("dark"));
    QCOMPARE(raw(QStringLiteral("session/cachedEntitlementsJson")).toByteArray(),
             QByteArrayLiteral("{\"plan\":\"pro\"}"));
}

// The window and the command line on one file: each write takes the other's
// keys along, and the keys a process did not change follow the file.
void TestSettingsFile::twoProcessesKeepEachOthersKeys()
{
    auto s = open();
    s->setThemeMode(AppSettings::ThemeMode::Light);
    s->store()->sync();
    QProcessEnvironment env;
    env.insert(QStringLiteral("VORLEX_SETTINGS_INI"), currentIni());
    const ProcessRun run =
        runProgram(QStringLiteral(VORLEX_WRITE_PROBE), {QStringLiteral("end"), QStringLiteral("other/key=theirs")}, env);
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 0);
    s->setLocalApiPort(4242);
    s->store()->sync();
    QCOMPARE(raw(QStringLiteral("localApi/port")).toInt(), 4242);
    QCOMPARE(raw(QStringLiteral("other/key")).toString(), QStringLiteral("theirs"));
    QCOMPARE(raw(QStringLiteral("session/cachedEntitlementsJson")).toByteArray(),
             QByteArrayLiteral("{\"plan\":\"pro\"}"));
    QCOMPARE(raw(QStringLiteral("general/themeMode")).toString(), QStringLiteral("dark"));
    // What the other process wrote is read here after this one's write.
    QCOMPARE(s->store()->value(QStringLiteral("other/key")).toString(), QStringLiteral("theirs"));
    QCOMPARE(s->themeMode(), AppSettings::ThemeMode::Dark);
    QCOMPARE(s->localApiPort(), 4242);
}

void TestSettingsFile::twoStoresInOneProcessMerge()
{
    SettingsFile first(currentIni());
    SettingsFile second(currentIni());
    first.setValue(QStringLiteral("a/one"), 1);
    second.setValue(QStringLiteral("b/two"), 2);
    first.sync();
    second.sync();
    QSettings reader(currentIni(), QSettings::IniFormat);
    QCOMPARE(reader.value(QStringLiteral("a/one")).toInt(), 1);
    QCOMPARE(reader.value(QStringLiteral("b/two")).toInt(), 2);
    QCOMPARE(second.value(QStringLiteral("a/one")).toInt(), 1);
}

void TestSettingsFile::removeTakesTheKeysBeneath()
{
    seed({{QStringLiteral("shell/allowPrefixes"), QStringLiteral("git")},
          {QStringLiteral("shell/deep/er"), 1},
          {QStringLiteral("shellish"), QStringLiteral("stays")}});
    auto s = open();
    QCOMPARE(s->shellAllowPrefixes(), QStringList{QStringLiteral("git")});
    s->store()->remove(QStringLiteral("shell"));
    QVERIFY(s->shellAllowPrefixes().isEmpty());
    QVERIFY(!s->store()->contains(QStringLiteral("shell/deep/er")));
    QVERIFY(!rawHas(QStringLiteral("shell/allowPrefixes")));
    QVERIFY(!rawHas(QStringLiteral("shell/deep/er")));
    QCOMPARE(raw(QStringLiteral("shellish")).toString(), QStringLiteral("stays"));
    s->store()->clear();
    QVERIFY(s->store()->allKeys().isEmpty());
    QVERIFY(!rawHas(QStringLiteral("shellish")));
}

void TestSettingsFile::fileIsTheOwnersOnly_data()
{
    QTest::addColumn<bool>("older");
    QTest::newRow("a first start makes it") << false;
    QTest::newRow("an older file others could read") << true;
}

void TestSettingsFile::fileIsTheOwnersOnly()
{
    QFETCH(bool, older);
    if (older) {
        seed({{QStringLiteral("session/userEmail"), QStringLiteral("ann@example.org")}});
        QVERIFY(QFile::setPermissions(currentIni(), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup
                                                        | QFile::ReadOther));
    }
    auto s = open();
    // The older file is read as it was written.
    QCOMPARE(s->userEmail(), older ? QStringLiteral("ann@example.org") : QString());
    s->setUserFullName(QStringLiteral("Ann"));
    s->store()->sync();
    QCOMPARE(modes(currentIni()), QFile::ReadOwner | QFile::WriteOwner);
    QCOMPARE(raw(QStringLiteral("session/userFullName")).toString(), QStringLiteral("Ann"));
}

VORLEX_TEST_MAIN(TestSettingsFile)

#include "tst_settingsfile.moc"
