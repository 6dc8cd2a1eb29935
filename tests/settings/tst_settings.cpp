/*
 * Exercises AppSettings and SecureStore from the outside: a value goes in through a setter or
 * straight into the settings file, and comes out through the getter, the raw key and the change
 * signals. Tables of accessors let one test body serve a whole family of settings, with data rows
 * naming the accessor they want. The order within a test matters: the file is seeded before
 * open(), because opening may already convert what it finds, and spies are attached after it.
 * Later tests cover lists, recent workspaces, secrets kept in separate files, and the move of
 * plain secrets out of the settings file.
 */
#include "tests/settings/settingsfixture.h"

#include <QDateTime>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTest>

#include <functional>

using namespace SettingsFixture;

namespace {

// One row per typed accessor of a family: key, default, and the accessors
// reduced to QVariant so that one test body serves the whole family.
struct Accessor {
    // Serves both as the QtTest row tag and as the text accessorNamed() searches for, so it must
    // be unique within its table.
    const char *name;
    // The raw key lets a test look past the getter at what was really stored, which is how "reads
    // as" and "is stored as" are told apart.
    const char *key;
    // What the getter must return with nothing stored. boolFamily() compares it as a QVariant, so
    // its type should match what the getter wraps.
    QVariant defaultValue;
    std::function<QVariant(AppSettings &)> get;
    std::function<void(AppSettings &, const QVariant &)> set;
    const char *signal; // normalised signature, or nullptr when the setter is silent
};

// The table is a function-local static: it is built on first use and then stays put, so references
// handed out by accessorNamed() remain valid for the whole run.
const QList<Accessor> &boolAccessors()
{
    // Some signals here carry the new bool and others, such as aiSettingsChanged(), carry nothing.
    // boolFamily() handles both, and a nullptr signal as well.
    static const QList<Accessor> rows = {
        {"localApiEnabled", "localApi/enabled", true, [](AppSettings &s) { return QVariant(s.localApiEnabled()); },
         [](AppSettings &s, const QVariant &v) { s.setLocalApiEnabled(v.toBool()); }, SIGNAL(localApiSettingsChanged())},
        {"primarySideVisible", "workbench/primarySideVisible", true,
         [](AppSettings &s) { return QVariant(s.primarySideVisible()); },
         [](AppSettings &s, const QVariant &v) { s.setPrimarySideVisible(v.toBool()); },
         SIGNAL(primarySideVisibleChanged(bool))},
        {"auxiliarySideVisible", "workbench/auxiliarySideVisible", false,
         [](AppSettings &s) { return QVariant(s.auxiliarySideVisible()); },
         [](AppSettings &s, const QVariant &v) { s.setAuxiliarySideVisible(v.toBool()); },
         SIGNAL(auxiliarySideVisibleChanged(bool))},
        {"statusBarVisible", "workbench/statusBarVisible", true,
         [](AppSettings &s) { return QVariant(s.statusBarVisible()); },
         [](AppSettings &s, const QVariant &v) { s.setStatusBarVisible(v.toBool()); },
         SIGNAL(statusBarVisibleChanged(bool))},
        {"bottomPanelVisible", "workbench/bottomPanelVisible", false,
         [](AppSettings &s) { return QVariant(s.bottomPanelVisible()); },
         [](AppSettings &s, const QVariant &v) { s.setBottomPanelVisible(v.toBool()); },
         SIGNAL(bottomPanelVisibleChanged(bool))},
        {"authPromptSkipped", "session/authPromptSkipped", false,
         [](AppSettings &s) { return QVariant(s.authPromptSkipped()); },
         [](AppSettings &s, const QVariant &v) { s.setAuthPromptSkipped(v.toBool()); }, nullptr},
        {"shellConfineToWorkspace", "shell/confineToWorkspace", true,
         [](AppSettings &s) { return QVariant(s.shellConfineToWorkspace()); },
         [](AppSettings &s, const QVariant &v) { s.setShellConfineToWorkspace(v.toBool()); },
         SIGNAL(aiSettingsChanged())},
        {"shellDenyNetworkByDefault", "shell/denyNetworkByDefault", false,
         [](AppSettings &s) { return QVariant(s.shellDenyNetworkByDefault()); },
         [](AppSettings &s, const QVariant &v) { s.setShellDenyNetworkByDefault(v.toBool()); },
         SIGNAL(aiSettingsChanged())},
        {"debugPromptAssembly", "ai/debugPromptAssembly", false,
         [](AppSettings &s) { return QVariant(s.debugPromptAssembly()); },
         [](AppSettings &s, const QVariant &v) { s.setDebugPromptAssembly(v.toBool()); }, SIGNAL(aiSettingsChanged())},
        {"byokOpenAiEnabled", "ai/byokOpenAiEnabled", false,
         [](AppSettings &s) { return QVariant(s.byokOpenAiEnabled()); },
         [](AppSettings &s, const QVariant &v) { s.setByokOpenAiEnabled(v.toBool()); }, SIGNAL(aiSettingsChanged())},
        {"byokAnthropicEnabled", "ai/byokAnthropicEnabled", false,
         [](AppSettings &s) { return QVariant(s.byokAnthropicEnabled()); },
         [](AppSettings &s, const QVariant &v) { s.setByokAnthropicEnabled(v.toBool()); },
         SIGNAL(aiSettingsChanged())},
        {"byokGoogleEnabled", "ai/byokGoogleEnabled", false,
         [](AppSettings &s) { return QVariant(s.byokGoogleEnabled()); },
         [](AppSettings &s, const QVariant &v) { s.setByokGoogleEnabled(v.toBool()); }, SIGNAL(aiSettingsChanged())},
    };
    return rows;
}

// Rows of intFamily_data() with nothing stored expect these same defaults in their read column,
// for instance 17300 for localApiPort, so the two tables have to be kept in step.
const QList<Accessor> &intAccessors()
{
    static const QList<Accessor> rows = {
        {"localApiPort", "localApi/port", 17300, [](AppSettings &s) { return QVariant(s.localApiPort()); },
         [](AppSettings &s, const QVariant &v) { s.setLocalApiPort(v.toInt()); }, SIGNAL(localApiSettingsChanged())},
        {"primarySideWidth", "workbench/primarySideWidth", 260,
         [](AppSettings &s) { return QVariant(s.primarySideWidth()); },
         [](AppSettings &s, const QVariant &v) { s.setPrimarySideWidth(v.toInt()); }, SIGNAL(layoutGeometryChanged())},
        {"auxiliarySideWidth", "workbench/auxiliarySideWidth", 280,
         [](AppSettings &s) { return QVariant(s.auxiliarySideWidth()); },
         [](AppSettings &s, const QVariant &v) { s.setAuxiliarySideWidth(v.toInt()); }, SIGNAL(layoutGeometryChanged())},
        {"bottomPanelHeight", "workbench/bottomPanelHeight", 180,
         [](AppSettings &s) { return QVariant(s.bottomPanelHeight()); },
         [](AppSettings &s, const QVariant &v) { s.setBottomPanelHeight(v.toInt()); }, SIGNAL(layoutGeometryChanged())},
        {"aiTimeoutMs", "ai/timeoutMs", 180000, [](AppSettings &s) { return QVariant(s.aiTimeoutMs()); },
         [](AppSettings &s, const QVariant &v) { s.setAiTimeoutMs(v.toInt()); }, SIGNAL(aiSettingsChanged())},
        {"userId", "session/userId", 0, [](AppSettings &s) { return QVariant(s.userId()); },
         [](AppSettings &s, const QVariant &v) { s.setUserId(v.toInt()); }, SIGNAL(sessionChanged())},
    };
    return rows;
}

// textReading() checks these defaults on an empty store. textWriting() depends on them too: an
// input that comes out equal to the default counts as no change and must leave the file alone.
const QList<Accessor> &textAccessors()
{
    static const QList<Accessor> rows = {
        {"localApiHost", "localApi/host", "127.0.0.1", [](AppSettings &s) { return QVariant(s.localApiHost()); },
         [](AppSettings &s, const QVariant &v) { s.setLocalApiHost(v.toString()); }, SIGNAL(localApiSettingsChanged())},
        {"webSearchProvider", "network/webSearchProvider", "ddg",
         [](AppSettings &s) { return QVariant(s.webSearchProvider()); },
         [](AppSettings &s, const QVariant &v) { s.setWebSearchProvider(v.toString()); }, SIGNAL(aiSettingsChanged())},
        {"shellSandboxLevel", "shell/sandboxLevel", "soft", [](AppSettings &s) { return QVariant(s.shellSandboxLevel()); },
         [](AppSettings &s, const QVariant &v) { s.setShellSandboxLevel(v.toString()); }, SIGNAL(aiSettingsChanged())},
        {"aiProvider", "ai/provider", "vorlex", [](AppSettings &s) { return QVariant(s.aiProvider()); },
         [](AppSettings &s, const QVariant &v) { s.setAiProvider(v.toString()); }, SIGNAL(aiSettingsChanged())},
        {"aiModel", "ai/model", "auto", [](AppSettings &s) { return QVariant(s.aiModel()); },
         [](AppSettings &s, const QVariant &v) { s.setAiModel(v.toString()); }, SIGNAL(aiSettingsChanged())},
        {"autoOptimizeFor", "ai/autoOptimizeFor", "balanced", [](AppSettings &s) { return QVariant(s.autoOptimizeFor()); },
         [](AppSettings &s, const QVariant &v) { s.setAutoOptimizeFor(v.toString()); }, SIGNAL(aiSettingsChanged())},
        {"agentPermissionMode", "ai/agentPermissionMode", "allow_safe",
         [](AppSettings &s) { return QVariant(s.agentPermissionMode()); },
         [](AppSettings &s, const QVariant &v) { s.setAgentPermissionMode(v.toString()); }, SIGNAL(aiSettingsChanged())},
        {"agentProtocol", "ai/agentProtocol", "path_a", [](AppSettings &s) { return QVariant(s.agentProtocol()); },
         [](AppSettings &s, const QVariant &v) { s.setAgentProtocol(v.toString()); }, SIGNAL(aiSettingsChanged())},
        {"byokOpenAiBaseUrl", "ai/byokOpenAiBaseUrl", "", [](AppSettings &s) { return QVariant(s.byokOpenAiBaseUrl()); },
         [](AppSettings &s, const QVariant &v) { s.setByokOpenAiBaseUrl(v.toString()); }, SIGNAL(aiSettingsChanged())},
        {"lastSshTarget", "workbench/lastSshTarget", "", [](AppSettings &s) { return QVariant(s.lastSshTarget()); },
         [](AppSettings &s, const QVariant &v) { s.setLastSshTarget(v.toString()); }, nullptr},
        {"language", "general/language", "en", [](AppSettings &s) { return QVariant(s.language()); },
         [](AppSettings &s, const QVariant &v) { s.setLanguage(v.toString()); }, SIGNAL(languageChanged(QString))},
        {"userEmail", "session/userEmail", "", [](AppSettings &s) { return QVariant(s.userEmail()); },
         [](AppSettings &s, const QVariant &v) { s.setUserEmail(v.toString()); }, SIGNAL(sessionChanged())},
    };
    return rows;
}

// Linear search by tag. The result points into the list passed in, so that list must outlive it,
// as the static tables do. A mistyped name in a data row ends in qFatal(), which aborts the whole
// program instead of failing one row.
const Accessor &accessorNamed(const QList<Accessor> &rows, const QString &name)
{
    for (const Accessor &a : rows) {
        if (name == QLatin1String(a.name))
            return a;
    }
    qFatal("no accessor %s", qPrintable(name));
}

// A null spy stands for a setter without a signal and counts as zero, so callers can use the same
// comparison for silent and signalling accessors.
int signalCount(QSignalSpy *spy)
{
    return spy ? int(spy->count()) : 0;
}

} // namespace

// QtTest finds the private slots through the meta-object and pairs a test with the slot of the
// same name plus "_data". As the class lives in a .cpp file, its moc output has to be included at
// the end of that file.
class TestSettings : public QObject {
    Q_OBJECT
private slots:
    void vsCodeThemeMapping_data();
    void vsCodeThemeMapping();
    // A name reserved by QtTest: it runs before every test function and again before every data
    // row, so what one row stores is not meant to reach the next.
    void init();

    void liveFollowsTheInstance();
    void emptyIniSelectsNativeStore();
    void firstRunLanguage_data();
    void firstRunLanguage();

    void boolFamily_data();
    void boolFamily();
    void intFamily_data();
    void intFamily();
    void textReading_data();
    void textReading();
    void textWriting_data();
    void textWriting();
    void enumTexts_data();
    void enumTexts();
    void listFamily_data();
    void listFamily();

    void geometryAndCachedDocuments();
    void recentWorkspacesOrderAndLimit();
    void recentWorkspacesMigrateWithoutSignal();
    void extraFoldersPerWorkspace();
    void tokenExpiry();

    void secureStoreRoundTripAndModes();
    void secureStoreNamesStayInsideItsFolder();
    void sessionStoresSecretsOutsideTheFile();
    void secretSettersReportFailure();
    void legacySecretsMove();
    void legacySecretStaysWhenSecureWriteFails();
};

void TestSettings::init()
{
    fresh();
}

// live() points at the most recently constructed instance and becomes null once that one is gone.
void TestSettings::liveFollowsTheInstance()
{
    QVERIFY(!AppSettings::live());
    auto first = open();
    QCOMPARE(AppSettings::live(), first.get());
    auto second = open();
    QCOMPARE(AppSettings::live(), second.get());
    // The older instance is destroyed first on purpose. A destructor that cleared the pointer
    // without checking whose it is would leave live() null here, while the second instance still
    // exists.
    first.reset();
    QCOMPARE(AppSettings::live(), second.get());
    second.reset();
    QVERIFY(!AppSettings::live());
}

void TestSettings::emptyIniSelectsNativeStore()
{
    // The variable is set but empty, which must count as "no ini file given" and not as a path.
    qputenv("VORLEX_SETTINGS_INI", QByteArray());
    auto s = open();
    QCOMPARE(s->store()->format(), QSettings::NativeFormat);
    // The native file has to land below the test's own root; otherwise this test would work on the
    // settings of the user who runs it.
    QVERIFY(s->store()->fileName().startsWith(TestEnv::root()));
}

// An empty stored column means the key is absent. Any Persian region gives "fa_IR", other locales
// give "en", and a language already stored wins even when the locale would choose differently.
void TestSettings::firstRunLanguage_data()
{
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("expected");
    QTest::newRow("persian iran") << "fa_IR.UTF-8" << "" << "fa_IR";
    QTest::newRow("persian afghanistan") << "fa_AF.UTF-8" << "" << "fa_IR";
    QTest::newRow("english us") << "en_US.UTF-8" << "" << "en";
    QTest::newRow("german") << "de_DE.UTF-8" << "" << "en";
    QTest::newRow("existing choice kept") << "fa_IR.UTF-8" << "de" << "de";
}

// Detection runs in a child process, because the locale comes from environment variables that this
// process should not change for itself.
void TestSettings::firstRunLanguage()
{
    QFETCH(QString, locale);
    QFETCH(QString, stored);
    QFETCH(QString, expected);
    if (!stored.isEmpty())
        seed({{QStringLiteral("general/language"), stored}});
    QProcessEnvironment env;
    env.insert(QStringLiteral("LC_ALL"), locale);
    env.insert(QStringLiteral("LANG"), locale);
    // The child works on the same ini file as this test, so raw() can check afterwards what the
    // child wrote.
    env.insert(QStringLiteral("VORLEX_SETTINGS_INI"), currentIni());
    const ProcessRun run = runProgram(QStringLiteral(VORLEX_LANGUAGE_PROBE), {}, env);
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 0);
    // The probe prints its answers on separate lines. value() returns an empty string for a
    // missing line, so short output fails the comparison instead of going out of range.
    const QStringList lines = QString::fromUtf8(run.out).split(QLatin1Char('\n'));
    QCOMPARE(lines.value(0), expected);
    QCOMPARE(lines.value(1), expected);
    // The detected language must also be written to the file, not just returned; the second run
    // below depends on that.
    QCOMPARE(raw(QStringLiteral("general/language")).toString(), expected);

    // The stored language is the one a later start reads.
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("de_DE.UTF-8"));
    env.insert(QStringLiteral("LANG"), QStringLiteral("de_DE.UTF-8"));
    // German on its own would give "en", so the rows expecting "fa_IR" or "de" are the ones that
    // prove the stored value is used and detection is not repeated.
    const ProcessRun again = runProgram(QStringLiteral(VORLEX_LANGUAGE_PROBE), {}, env);
    QCOMPARE(QString::fromUtf8(again.out).split(QLatin1Char('\n')).value(0), expected);
}

void TestSettings::boolFamily_data()
{
    QTest::addColumn<QString>("accessor");
    for (const Accessor &a : boolAccessors())
        QTest::newRow(a.name) << QString::fromLatin1(a.name);
}

// Takes one accessor through four steps: read the default, write the default, write the opposite,
// write the opposite again. Only the third step may change the file or emit.
void TestSettings::boolFamily()
{
    QFETCH(QString, accessor);
    const Accessor &a = accessorNamed(boolAccessors(), accessor);
    auto s = open();
    std::unique_ptr<QSignalSpy> spy(a.signal ? new QSignalSpy(s.get(), a.signal) : nullptr);

    QCOMPARE(a.get(*s), a.defaultValue);
    // The raw value is captured instead of assumed absent, so the check below also holds for a key
    // that opening the settings has already written.
    const QVariant before = raw(QLatin1String(a.key));
    a.set(*s, a.defaultValue);
    QVERIFY2(raw(QLatin1String(a.key)) == before, "an equal value must not be written");
    QCOMPARE(signalCount(spy.get()), 0);

    // Flipping the default guarantees a real change whether the default is true or false.
    const bool flipped = !a.defaultValue.toBool();
    a.set(*s, flipped);
    QCOMPARE(a.get(*s).toBool(), flipped);
    QCOMPARE(raw(QLatin1String(a.key)).toBool(), flipped);
    QCOMPARE(signalCount(spy.get()), a.signal ? 1 : 0);
    // Signals without parameters record an empty argument list, so the payload is compared only
    // where the signal carries the bool.
    if (spy && !spy->first().isEmpty())
        QCOMPARE(spy->first().first().toBool(), flipped);

    a.set(*s, flipped);
    QCOMPARE(signalCount(spy.get()), a.signal ? 1 : 0);
}

// An invalid stored value means the key is absent. "read" is what the getter gives before the
// write, "written" goes into the setter, and "expectStored" is that number after its lower limit
// has been applied.
void TestSettings::intFamily_data()
{
    QTest::addColumn<QString>("accessor");
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<int>("read");
    QTest::addColumn<int>("written");
    QTest::addColumn<int>("expectStored");

    // Stored 0 reads as 1, and writing 0 also becomes 1. As 1 equals 1, the setter must see no
    // change and stay silent.
    QTest::newRow("port stored zero reads one") << "localApiPort" << QVariant(0) << 1 << 0 << 1;
    QTest::newRow("port stored negative reads one") << "localApiPort" << QVariant(-5) << 1 << 70000 << 70000;
    QTest::newRow("port has no upper bound") << "localApiPort" << QVariant() << 17300 << 70000 << 70000;
    QTest::newRow("port written zero stores one") << "localApiPort" << QVariant() << 17300 << 0 << 1;
    QTest::newRow("port as text") << "localApiPort" << QVariant("8080") << 8080 << 9090 << 9090;
    // Text that is no number converts to 0, which the lower limit raises to 1. The default 17300
    // applies to a missing key, not to an unreadable one.
    QTest::newRow("port as garbage text") << "localApiPort" << QVariant("x") << 1 << 5 << 5;
    QTest::newRow("primary width clamps") << "primarySideWidth" << QVariant(10) << 180 << 100 << 180;
    // The same write of 100 as in the row above, but from the default: 260 becomes 180, which is a
    // change and must emit. There the value already read as 180, so nothing was emitted.
    QTest::newRow("primary width raised from default") << "primarySideWidth" << QVariant() << 260 << 100 << 180;
    QTest::newRow("auxiliary width clamps") << "auxiliarySideWidth" << QVariant() << 280 << 199 << 200;
    QTest::newRow("bottom height clamps") << "bottomPanelHeight" << QVariant(119) << 120 << 50 << 120;
    QTest::newRow("timeout stored zero") << "aiTimeoutMs" << QVariant(0) << 1000 << 10 << 1000;
    QTest::newRow("timeout large") << "aiTimeoutMs" << QVariant() << 180000 << 600000 << 600000;
    QTest::newRow("user id") << "userId" << QVariant(7) << 7 << 9 << 9;
}

// Change is judged between limited values: what the getter returned before against the written
// number after its limit, not against the raw stored number.
void TestSettings::intFamily()
{
    QFETCH(QString, accessor);
    QFETCH(QVariant, stored);
    QFETCH(int, read);
    QFETCH(int, written);
    QFETCH(int, expectStored);
    const Accessor &a = accessorNamed(intAccessors(), accessor);
    // Seeding comes before open(), so the instance meets the odd value the way it would at a
    // normal start.
    if (stored.isValid())
        seed({{QLatin1String(a.key), stored}});
    auto s = open();
    QCOMPARE(a.get(*s).toInt(), read);

    // The signature is passed on without a null check, so every row of the int table must name a
    // signal.
    QSignalSpy spy(s.get(), a.signal);
    a.set(*s, written);
    QCOMPARE(a.get(*s).toInt(), expectStored);
    const bool changed = expectStored != read;
    QCOMPARE(spy.count(), changed ? 1 : 0);
    // The raw key is compared only after a change. With 0 stored and 0 written the value reads as
    // 1 throughout, and what the file then holds is left open.
    if (changed)
        QCOMPARE(raw(QLatin1String(a.key)).toInt(), expectStored);
    a.set(*s, written);
    QCOMPARE(spy.count(), changed ? 1 : 0);
}

// Shows what each getter makes of text that was not written by its setter, such as a hand-edited
// file: some trim and ignore case, some match exactly, and some return the text as it is.
void TestSettings::textReading_data()
{
    QTest::addColumn<QString>("accessor");
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("read");

    // The host getter keeps the blanks; trimming happens in the setter, as the "host trimmed" row
    // of textWriting_data() shows.
    QTest::newRow("host stored unchanged") << "localApiHost" << " 0.0.0.0 " << " 0.0.0.0 ";
    QTest::newRow("provider brave any case") << "webSearchProvider" << " Brave " << "brave";
    QTest::newRow("provider unknown") << "webSearchProvider" << "bing" << "ddg";
    QTest::newRow("sandbox exact off") << "shellSandboxLevel" << "off" << "off";
    // Reading the sandbox level is exact, so "Off" falls back to "soft". The setter is more
    // lenient and turns " OFF " into "off" before storing it.
    QTest::newRow("sandbox capital Off") << "shellSandboxLevel" << "Off" << "soft";
    QTest::newRow("sandbox restricted") << "shellSandboxLevel" << "restricted" << "restricted";
    QTest::newRow("ai provider scripted with blank") << "aiProvider" << "Scripted " << "scripted";
    QTest::newRow("ai provider auto") << "aiProvider" << "auto" << "vorlex";
    QTest::newRow("ai provider openai") << "aiProvider" << "openai" << "vorlex";
    QTest::newRow("model as stored") << "aiModel" << " gpt-x " << " gpt-x ";
    QTest::newRow("optimise for cost") << "autoOptimizeFor" << "COST" << "cost";
    QTest::newRow("optimise for junk") << "autoOptimizeFor" << "speed" << "balanced";
    QTest::newRow("permission mode allow_all kept") << "agentPermissionMode" << " Allow_All " << "allow_all";
    QTest::newRow("permission mode ask") << "agentPermissionMode" << "ask" << "ask";
    // An unknown mode reads as "ask", the cautious choice, and not as the default "allow_safe".
    // The default is reserved for a missing key, which is why the empty string in the next row
    // also gives "ask".
    QTest::newRow("unknown permission mode asks") << "agentPermissionMode" << "yolo" << "ask";
    QTest::newRow("empty permission mode asks") << "agentPermissionMode" << "" << "ask";
    // "B" and "agent_v1" are accepted as other spellings of "path_b"; text that is not recognised
    // falls back to "path_a".
    QTest::newRow("protocol b") << "agentProtocol" << "B" << "path_b";
    QTest::newRow("protocol agent_v1") << "agentProtocol" << "agent_v1" << "path_b";
    QTest::newRow("protocol other") << "agentProtocol" << "path_c" << "path_a";
    QTest::newRow("openai base url trimmed") << "byokOpenAiBaseUrl" << " http://x " << "http://x";
    QTest::newRow("ssh target trimmed") << "lastSshTarget" << " dev " << "dev";
}

void TestSettings::textReading()
{
    QFETCH(QString, accessor);
    QFETCH(QString, stored);
    QFETCH(QString, read);
    const Accessor &a = accessorNamed(textAccessors(), accessor);
    {
        // The extra scope closes this instance before fresh() and seed() prepare the store for the
        // second one, so two instances do not work on it at once.
        auto unset = open();
        QCOMPARE(a.get(*unset).toString(), a.defaultValue.toString());
    }
    fresh();
    seed({{QLatin1String(a.key), stored}});
    auto s = open();
    QCOMPARE(a.get(*s).toString(), read);
}

// Expects the normalised text in the store, or no write at all. The rows start from an unset key,
// so an input that amounts to the default, like "allow_safe" for the permission mode, belongs to
// the second group.
void TestSettings::textWriting_data()
{
    QTest::addColumn<QString>("accessor");
    QTest::addColumn<QString>("input");
    QTest::addColumn<QVariant>("stored"); // invalid: nothing written

    QTest::newRow("blank host on fresh store writes nothing") << "localApiHost" << "   " << QVariant();
    QTest::newRow("host trimmed") << "localApiHost" << " ::1 " << QVariant("::1");
    QTest::newRow("provider serpapi") << "webSearchProvider" << " SerpAPI " << QVariant("serpapi");
    QTest::newRow("provider unknown on fresh store") << "webSearchProvider" << "bing" << QVariant();
    QTest::newRow("sandbox OFF with blanks") << "shellSandboxLevel" << " OFF " << QVariant("off");
    QTest::newRow("ai provider openai") << "aiProvider" << "openai" << QVariant();
    QTest::newRow("ai provider scripted") << "aiProvider" << " SCRIPTED" << QVariant("scripted");
    QTest::newRow("blank model ignored") << "aiModel" << "   " << QVariant();
    QTest::newRow("model trimmed") << "aiModel" << " gpt-5 " << QVariant("gpt-5");
    QTest::newRow("optimise intelligence") << "autoOptimizeFor" << "Intelligence" << QVariant("intelligence");
    QTest::newRow("permission Allow_All") << "agentPermissionMode" << "Allow_All" << QVariant("allow_all");
    // Unlike the unknown provider above, an unknown permission mode is stored: it becomes "ask",
    // which differs from the current "allow_safe" and is therefore a change.
    QTest::newRow("permission unknown stores ask") << "agentPermissionMode" << "sure" << QVariant("ask");
    QTest::newRow("permission allow_safe on fresh store") << "agentPermissionMode" << "allow_safe" << QVariant();
    QTest::newRow("protocol B") << "agentProtocol" << "B" << QVariant("path_b");
    QTest::newRow("protocol garbage on fresh store") << "agentProtocol" << "zz" << QVariant();
    QTest::newRow("ssh target blank") << "lastSshTarget" << "  " << QVariant();
    QTest::newRow("language kept as passed") << "language" << "fa_IR" << QVariant("fa_IR");
}

// A row with a valid stored value must differ from the accessor's default, because exactly one
// signal is expected for it where the accessor has one.
void TestSettings::textWriting()
{
    QFETCH(QString, accessor);
    QFETCH(QString, input);
    QFETCH(QVariant, stored);
    const Accessor &a = accessorNamed(textAccessors(), accessor);
    auto s = open();
    const QVariant before = raw(QLatin1String(a.key));
    std::unique_ptr<QSignalSpy> spy(a.signal ? new QSignalSpy(s.get(), a.signal) : nullptr);
    a.set(*s, input);
    if (stored.isValid()) {
        QCOMPARE(raw(QLatin1String(a.key)).toString(), stored.toString());
        QCOMPARE(a.get(*s).toString(), stored.toString());
        QCOMPARE(signalCount(spy.get()), a.signal ? 1 : 0);
    } else {
        QCOMPARE(raw(QLatin1String(a.key)), before);
        QCOMPARE(signalCount(spy.get()), 0);
    }
    // The raw input is repeated, not its normalised form. For " ::1 " the setter has to trim
    // before it compares with the stored "::1"; comparing first would emit a second time.
    a.set(*s, input);
    QCOMPARE(signalCount(spy.get()), stored.isValid() && a.signal ? 1 : 0);
}

// Enum values travel as int, a type QtTest columns handle without further registration. The rows
// cover alternative spellings and show that matching respects case: "Dark" gives System and
// "Search" gives Explorer.
void TestSettings::enumTexts_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("stored");
    QTest::addColumn<int>("value");
    QTest::newRow("theme Dark capital reads system") << "general/themeMode" << "Dark" << int(AppSettings::ThemeMode::System);
    QTest::newRow("theme dark") << "general/themeMode" << "dark" << int(AppSettings::ThemeMode::Dark);
    QTest::newRow("theme vscode-dark") << "general/themeMode" << "vscode-dark" << int(AppSettings::ThemeMode::VsCodeDark);
    QTest::newRow("theme vscodelight") << "general/themeMode" << "vscodelight" << int(AppSettings::ThemeMode::VsCodeLight);
    QTest::newRow("activity git") << "workbench/activeActivity" << "git" << int(AppSettings::Activity::SourceControl);
    QTest::newRow("activity chat") << "workbench/activeActivity" << "chat" << int(AppSettings::Activity::Agents);
    QTest::newRow("activity unknown") << "workbench/activeActivity" << "Search" << int(AppSettings::Activity::Explorer);
}

void TestSettings::enumTexts()
{
    QFETCH(QString, key);
    QFETCH(QString, stored);
    QFETCH(int, value);
    seed({{key, stored}});
    auto s = open();
    QSignalSpy themeSpy(s.get(), &AppSettings::themeModeChanged);
    QSignalSpy activitySpy(s.get(), &AppSettings::activeActivityChanged);
    if (key == QLatin1String("general/themeMode")) {
        QCOMPARE(int(s->themeMode()), value);
        // Setting the mode that is already in effect must not rewrite the key, so an alternative
        // spelling such as "vscodelight" stays in the file until the mode really changes.
        s->setThemeMode(AppSettings::ThemeMode(value));
        QCOMPARE(themeSpy.count(), 0);
        QCOMPARE(raw(key).toString(), stored);
        // Picks a mode different from the current one: 4 is stored as "vscode_dark" and 3 as
        // "vscode_light", so a current 4 moves to 3 and any other value moves to 4. Renumbering
        // ThemeMode would break this line.
        s->setThemeMode(AppSettings::ThemeMode(value == 4 ? 3 : 4));
        QCOMPARE(themeSpy.count(), 1);
        QCOMPARE(raw(key).toString(), value == 4 ? QStringLiteral("vscode_light") : QStringLiteral("vscode_dark"));
    } else {
        QCOMPARE(int(s->activeActivity()), value);
        s->setActiveActivity(AppSettings::Activity(value));
        QCOMPARE(activitySpy.count(), 0);
        // No row starts at Terminal, so this is a real change for each of them.
        s->setActiveActivity(AppSettings::Activity::Terminal);
        QCOMPARE(activitySpy.count(), 1);
        QCOMPARE(raw(key).toString(), QStringLiteral("terminal"));
    }
    QVERIFY(AppSettings::isSidebarActivity(AppSettings::Activity::Agents));
    // "git" is accepted when reading, but the spelling written for SourceControl is "scm".
    QCOMPARE(AppSettings::activityToString(AppSettings::Activity::SourceControl), QStringLiteral("scm"));
}

// Pinned tabs drop repeats while the shell lists keep them. Entries are trimmed and blank ones
// vanish, yet inner blanks survive, as in "rm -rf". "emits" refers to aiSettingsChanged alone,
// which pinned tabs do not raise.
void TestSettings::listFamily_data()
{
    QTest::addColumn<QString>("accessor");
    QTest::addColumn<QStringList>("input");
    QTest::addColumn<QStringList>("read");
    QTest::addColumn<bool>("emits");
    QTest::newRow("pinned tabs trimmed and unique") << "pinned" << QStringList{" a", "a", "", "b"} << QStringList{"a", "b"}
                                                   << false;
    QTest::newRow("allow prefixes keep repeats") << "allow" << QStringList{"git ", "", "git"} << QStringList{"git", "git"}
                                                 << true;
    QTest::newRow("deny patterns trimmed") << "deny" << QStringList{"  rm -rf ", "\t"} << QStringList{"rm -rf"} << true;
}

void TestSettings::listFamily()
{
    QFETCH(QString, accessor);
    QFETCH(QStringList, input);
    QFETCH(QStringList, read);
    QFETCH(bool, emits);
    auto s = open();
    QSignalSpy spy(s.get(), &AppSettings::aiSettingsChanged);
    const auto get = [&] {
        return accessor == QLatin1String("pinned") ? s->pinnedEditorTabs()
            : accessor == QLatin1String("allow")   ? s->shellAllowPrefixes()
                                                   : s->shellExtraDenyPatterns();
    };
    const auto set = [&](const QStringList &list) {
        if (accessor == QLatin1String("pinned"))
            s->setPinnedEditorTabs(list);
        else if (accessor == QLatin1String("allow"))
            s->setShellAllowPrefixes(list);
        else
            s->setShellExtraDenyPatterns(list);
    };
    QVERIFY(get().isEmpty());
    set(input);
    QCOMPARE(get(), read);
    QCOMPARE(spy.count(), emits ? 1 : 0);
    set(input);
    // The untrimmed list is set again; it must compare equal after cleaning, so the count stays
    // where it was.
    QCOMPARE(spy.count(), emits ? 1 : 0);
    // Both shell lists are stored as one string with a line break between entries, so {"git",
    // "git"} becomes "git\ngit". Pinned tabs are left out of this raw check.
    if (accessor != QLatin1String("pinned"))
        QCOMPARE(raw(accessor == QLatin1String("allow") ? QStringLiteral("shell/allowPrefixes")
                                                        : QStringLiteral("shell/extraDenyPatterns"))
                     .toString(),
                 read.join(QLatin1Char('\n')));
}

void TestSettings::geometryAndCachedDocuments()
{
    auto s = open();
    s->setWindowGeometry("geo");
    // An empty geometry is ignored, so the last usable one is kept. The cached entitlements below
    // behave the other way round: there an empty value removes the key.
    s->setWindowGeometry(QByteArray());
    QCOMPARE(s->windowGeometry(), QByteArray("geo"));
    s->setCachedEntitlementsJson("{\"a\":1}");
    QCOMPARE(s->cachedEntitlementsJson(), QByteArray("{\"a\":1}"));
    s->setCachedEntitlementsJson(QByteArray());
    QVERIFY(!rawHas(QStringLiteral("session/cachedEntitlementsJson")));
    s->setCachedProductInboxJson("[]");
    s->clearCachedProductInbox();
    QVERIFY(s->cachedProductInboxJson().isEmpty());
}

void TestSettings::recentWorkspacesOrderAndLimit()
{
    auto s = open();
    QSignalSpy spy(s.get(), &AppSettings::recentWorkspacesChanged);
    for (int i = 1; i <= 8; ++i)
        s->addRecentWorkspace(QStringLiteral("/w%1").arg(i));
    QCOMPARE(spy.count(), 8);
    QCOMPARE(s->recentWorkspaces().first(), QStringLiteral("local:///w8"));

    // Adding a known workspace moves it to the front: w8..w1 becomes w4, w8, w7, w6, w5, w3, w2,
    // w1. The size stays 8, but the new order counts as a change and emits.
    s->addRecentWorkspace(QStringLiteral("local:///w4"));
    QCOMPARE(s->recentWorkspaces().first(), QStringLiteral("local:///w4"));
    QCOMPARE(s->recentWorkspaces().size(), 8);
    QCOMPARE(spy.count(), 9);

    s->addRecentWorkspace(QStringLiteral("/w9"));
    QCOMPARE(s->recentWorkspaces().size(), 8);
    // w9 would be the ninth entry, so the oldest at the end, w1, drops out.
    QVERIFY(!s->recentWorkspaces().contains(QStringLiteral("local:///w1")));
    QCOMPARE(spy.count(), 10);

    // None of these three changes the list: "/w9/" normalises to the entry already in front, the
    // file scheme is not accepted, and an empty path is skipped. The count therefore stays at 10.
    s->addRecentWorkspace(QStringLiteral("/w9/"));
    s->addRecentWorkspace(QStringLiteral("file:///nope"));
    s->addRecentWorkspace(QString());
    QCOMPARE(spy.count(), 10);

    s->clearRecentWorkspaces();
    QCOMPARE(spy.count(), 11);
    QVERIFY(!rawHas(QStringLiteral("workbench/recentWorkspaces")));
    // Clearing a list that is already empty must not emit.
    s->clearRecentWorkspaces();
    QCOMPARE(spy.count(), 11);
}

void TestSettings::recentWorkspacesMigrateWithoutSignal()
{
    seed({{QStringLiteral("workbench/recentWorkspaces"),
           QStringList{"/a", "local:///a", "junk://x", "ssh+h:///b", "/c/"}}});
    auto s = open();
    QSignalSpy spy(s.get(), &AppSettings::recentWorkspacesChanged);
    const QStringList expected{"local:///a", "ssh+h:///b", "local:///c"};
    QCOMPARE(s->recentWorkspaces(), expected);
    QCOMPARE(raw(QStringLiteral("workbench/recentWorkspaces")).toStringList(), expected);
    QCOMPARE(spy.count(), 0);
}

void TestSettings::extraFoldersPerWorkspace()
{
    auto s = open();
    // The key is the path in lower case, without its trailing slash and with "/" turned into "_".
    // An empty path still yields "_".
    QCOMPARE(AppSettings::workspaceExtrasKey(QStringLiteral("/home/Ann/proj/")), QStringLiteral("_home_ann_proj"));
    QCOMPARE(AppSettings::workspaceExtrasKey(QString()), QStringLiteral("_"));
    // Folders are trimmed and cleaned before repeats are removed: "/a/" and " /a" are both "/a",
    // the blank entry goes, and "/b/../c" resolves to "/c".
    s->setExtraFoldersForWorkspace(QStringLiteral("/w"), {"/a/", " /a", "", "/b/../c"});
    QCOMPARE(s->extraFoldersForWorkspace(QStringLiteral("/w")), (QStringList{"/a", "/c"}));
    // "/W/" and "/w" give the same key "_w", so paths that differ only in case or a trailing slash
    // share their folders.
    QCOMPARE(s->extraFoldersForWorkspace(QStringLiteral("/W/")), (QStringList{"/a", "/c"}));
    QCOMPARE(raw(QStringLiteral("workspace/extraFolders/_w")).toStringList(), (QStringList{"/a", "/c"}));
    s->setExtraFoldersForWorkspace(QStringLiteral("  "), {"/x"});
    QVERIFY(s->extraFoldersForWorkspace(QStringLiteral("  ")).isEmpty());
    s->setExtraFoldersForWorkspace(QStringLiteral("/w"), {});
    QVERIFY(!rawHas(QStringLiteral("workspace/extraFolders/_w")));
}

void TestSettings::tokenExpiry()
{
    auto s = open();
    // The setter reads the clock itself, so the expected time is bracketed: 3600 s is 3600000 ms,
    // added to a moment between before and after.
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    s->setAccessTokenExpiresInSeconds(3600);
    const qint64 after = QDateTime::currentMSecsSinceEpoch();
    QVERIFY(s->accessTokenExpiresAtMs() >= before + 3600000);
    QVERIFY(s->accessTokenExpiresAtMs() <= after + 3600000);
    s->setAccessTokenExpiresInSeconds(0);
    QVERIFY(!rawHas(QStringLiteral("session/accessTokenExpiresAtMs")));
    QCOMPARE(s->accessTokenExpiresAtMs(), qint64(0));
}

void TestSettings::secureStoreRoundTripAndModes()
{
    // The length is explicit because the data starts with a zero byte, at which a plain C string
    // would end: three escaped bytes plus six letters make 9.
    const QByteArray binary("\x00\xff\x10secret", 9);
    QVERIFY(SecureStore::write(QStringLiteral("accessToken"), binary));
    QCOMPARE(SecureStore::read(QStringLiteral("accessToken")), binary);
    QCOMPARE(QFileInfo(SecureStore::filePath(QStringLiteral("accessToken"))).permissions()
                 & (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther | QFile::ExeOwner),
             QFileDevice::Permissions());
    // The mask above would also pass for a file with no permissions at all, or for a missing one,
    // so the owner's read right is checked separately.
    QVERIFY(QFileInfo(SecureStore::filePath(QStringLiteral("accessToken"))).permissions() & QFile::ReadOwner);
    const QFileDevice::Permissions folderModes = QFileInfo(SecureStore::folder()).permissions();
    QCOMPARE(folderModes & (QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther),
             QFileDevice::Permissions());
    // The new value is shorter than the first, so bytes left over from the old content would show
    // up in the comparison.
    QVERIFY(SecureStore::write(QStringLiteral("accessToken"), "second"));
    QCOMPARE(SecureStore::read(QStringLiteral("accessToken")), QByteArray("second"));
    // Writing an empty value means removal: the file disappears and a read gives empty. For a name
    // with nothing stored this still counts as success, whereas an empty name is refused.
    QVERIFY(SecureStore::write(QStringLiteral("accessToken"), {}));
    QVERIFY(SecureStore::read(QStringLiteral("accessToken")).isEmpty());
    QVERIFY(!QFileInfo::exists(SecureStore::filePath(QStringLiteral("accessToken"))));
    QVERIFY(SecureStore::write(QStringLiteral("never"), {}));
    SecureStore::remove(QStringLiteral("never"));
    QVERIFY(!SecureStore::write(QString(), "x"));
    QVERIFY(SecureStore::read(QString()).isEmpty());
}

// Names contain separators and dots that would lead out of the folder, or name the folder itself,
// if used as paths. Each must map to one file directly inside it.
void TestSettings::secureStoreNamesStayInsideItsFolder()
{
    const QStringList names{"ssh/password/ann@host", "ssh/passphrase//home/u/.ssh/id_ed25519", "../../escape",
                            "..", "."};
    for (const QString &name : names) {
        QVERIFY(SecureStore::write(name, name.toUtf8()));
        const QFileInfo file(SecureStore::filePath(name));
        QCOMPARE(file.absolutePath(), SecureStore::folder());
        QVERIFY(file.exists());
    }
    // Reading starts only after the last write, so two names sharing a file would show as an
    // overwritten value.
    for (const QString &name : names)
        QCOMPARE(SecureStore::read(name), name.toUtf8());
    // QDir::Files leaves out hidden entries, so on Unix a file name starting with a dot would also
    // make this count too low.
    QCOMPARE(QDir(SecureStore::folder()).entryList(QDir::Files).size(), names.size());
}

void TestSettings::sessionStoresSecretsOutsideTheFile()
{
    auto s = open();
    QSignalSpy spy(s.get(), &AppSettings::sessionChanged);
    QVERIFY(s->setSession(QStringLiteral("acc-123"), QStringLiteral("ref-456"), 42, QStringLiteral("a@b.c"),
                          QStringLiteral("Ann")));
    QCOMPARE(spy.count(), 1);
    QCOMPARE(s->accessToken(), QStringLiteral("acc-123"));
    QCOMPARE(s->refreshToken(), QStringLiteral("ref-456"));
    QCOMPARE(s->userId(), 42);
    // QSettings may hold writes back, so the file is brought up to date first; otherwise the
    // search for the tokens could pass on old content.
    s->store()->sync();
    QFile ini(currentIni());
    QVERIFY(ini.open(QIODevice::ReadOnly));
    const QByteArray text = ini.readAll();
    QVERIFY(!text.contains("acc-123"));
    QVERIFY(!text.contains("ref-456"));

    // The return value reports success, not change: storing the same token again gives true
    // without a signal.
    QVERIFY(s->setRefreshToken(QStringLiteral("ref-456")));
    QCOMPARE(spy.count(), 1);
    // An empty refresh token replaces the earlier one, so a new session cannot inherit the token
    // of the previous one.
    QVERIFY(s->setSession(QStringLiteral("acc-2"), QString(), 1, QString(), QString()));
    QVERIFY(s->refreshToken().isEmpty());

    s->setAuthPromptSkipped(true);
    QVERIFY(s->clearSession());
    // One signal for each of the two setSession() calls and one for clearSession(). The skipped
    // prompt adds none, and it survives the end of the session.
    QCOMPARE(spy.count(), 3);
    QVERIFY(s->accessToken().isEmpty());
    QCOMPARE(s->userId(), 0);
    QVERIFY(s->authPromptSkipped());
    QVERIFY(s->clearAccessToken());
    QCOMPARE(spy.count(), 3);
}

void TestSettings::secretSettersReportFailure()
{
    auto s = open();
    // The store is broken only after open(), so the failures below come from the setters and not
    // from start-up.
    breakSecretStore();
    QSignalSpy session(s.get(), &AppSettings::sessionChanged);
    QSignalSpy ai(s.get(), &AppSettings::aiSettingsChanged);
    QVERIFY(!s->setAccessToken(QStringLiteral("tok")));
    QVERIFY(!s->setWebSearchApiKey(QStringLiteral("key")));
    QVERIFY(!s->setByokOpenAiApiKey(QStringLiteral("sk-1")));
    QVERIFY(!s->setSession(QStringLiteral("a"), QStringLiteral("r"), 1, QString(), QString()));
    QCOMPARE(session.count(), 1); // the user fields of the session did change
    QCOMPARE(ai.count(), 0);
    // The token must not be kept anywhere as a fallback once the secure write has failed.
    QVERIFY(s->accessToken().isEmpty());

    QString code;
    // The same failure seen through applyAiConfig(): it returns false and names the reason in its
    // out parameter.
    QVERIFY(!s->applyAiConfig(QJsonObject{{"byok", QJsonObject{{"google", QJsonObject{{"api_key", "g"}}}}}}, &code));
    QCOMPARE(code, QStringLiteral("secret_store_failed"));
    QVERIFY(s->setByokOpenAiApiKey(QString())); // nothing stored, nothing to remove
}

// Two cases in one start: the access token exists only in plain form and is moved, while the
// search key already has a secure value, which wins. The plain copies leave the settings file in
// both cases.
void TestSettings::legacySecretsMove()
{
    seed({{QStringLiteral("session/accessToken"), QStringLiteral("plain-token")},
          {QStringLiteral("network/webSearchApiKey"), QStringLiteral("plain-key")}});
    QVERIFY(SecureStore::write(QStringLiteral("webSearchApiKey"), "already-secure"));
    auto s = open();
    QCOMPARE(s->accessToken(), QStringLiteral("plain-token"));
    QCOMPARE(s->webSearchApiKey(), QStringLiteral("already-secure"));
    QVERIFY(!rawHas(QStringLiteral("session/accessToken")));
    QVERIFY(!rawHas(QStringLiteral("network/webSearchApiKey")));
}

// The plain copy may be deleted only after the secure write has succeeded; otherwise a failed move
// would lose the token and end the user's session.
void TestSettings::legacySecretStaysWhenSecureWriteFails()
{
    seed({{QStringLiteral("session/accessToken"), QStringLiteral("plain-token")}});
    breakSecretStore();
    {
        auto s = open();
        QCOMPARE(raw(QStringLiteral("session/accessToken")).toString(), QStringLiteral("plain-token"));
    }
    // QFile::remove() deletes a file, not a directory, so this clears a file standing at the
    // folder's path. The first instance is already closed, and the next open() has to complete the
    // move.
    QFile::remove(SecureStore::folder());
    auto s = open();
    QCOMPARE(s->accessToken(), QStringLiteral("plain-token"));
    QVERIFY(!rawHas(QStringLiteral("session/accessToken")));
}

// Matching ignores case. A VS Code style word such as "modern", "+" or "Rivode" selects the VsCode
// modes, other names get plain Light or Dark, and a name with neither word changes nothing.
void TestSettings::vsCodeThemeMapping_data()
{
    QTest::addColumn<QString>("theme");
    QTest::addColumn<int>("mode"); // -1: no change
    QTest::newRow("Default Light Modern") << "Default Light Modern" << int(AppSettings::ThemeMode::VsCodeLight);
    QTest::newRow("Default Dark+") << "Default Dark+" << int(AppSettings::ThemeMode::VsCodeDark);
    QTest::newRow("Solarized Dark") << "Solarized Dark" << int(AppSettings::ThemeMode::Dark);
    QTest::newRow("Quiet Light") << "Quiet Light" << int(AppSettings::ThemeMode::Light);
    QTest::newRow("Monokai: no change") << "Monokai" << -1;
    // With both words present and no style word, dark wins. In the "Light+" row below, the style
    // match is decided first and the later "dark" no longer counts.
    QTest::newRow("light and dark without a style word: dark") << "Light Dark Mix" << int(AppSettings::ThemeMode::Dark);
    QTest::newRow("lower case modern") << "default dark modern" << int(AppSettings::ThemeMode::VsCodeDark);
    QTest::newRow("Rivode light") << "Rivode Light" << int(AppSettings::ThemeMode::VsCodeLight);
    QTest::newRow("Light+ wins over its dark word") << "Light+ (not dark)" << int(AppSettings::ThemeMode::VsCodeLight);
    QTest::newRow("no theme set: no change") << "" << -1;
}

void TestSettings::vsCodeThemeMapping()
{
    QFETCH(QString, theme);
    QFETCH(int, mode);
    const std::optional<AppSettings::ThemeMode> got = AppSettings::themeModeForVsCodeTheme(theme);
    // An empty optional means "leave the theme as it is"; it is turned into -1 so that both
    // outcomes fit one int column.
    QCOMPARE(got ? int(*got) : -1, mode);
}

VORLEX_TEST_MAIN(TestSettings)
#include "tst_settings.moc"
