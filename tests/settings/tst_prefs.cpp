/*
 * Checks the preference catalogue and how AppSettings reads, writes, merges and migrates the
 * values behind it. The usual path is to put raw values in the store with seed(), construct the
 * settings with open(), act through the generic preference calls or the typed setters, and then
 * compare what the getters, the change signals and the raw keys report. Seeding has to come before
 * open(), because opening also runs the migrations, which write keys of their own. The last test
 * leaves this single-threaded pattern and reads from a thread pool while the main thread writes.
 */
#include "core/settings/userpreferences.h"
#include "tests/settings/settingsfixture.h"

#include <QJsonArray>
#include <QSignalSpy>
#include <QThreadPool>
#include <QtConcurrent>
#include <QTest>

#include <atomic>

using namespace SettingsFixture;

class TestPrefs : public QObject {
    Q_OBJECT
private slots:
    // Qt Test finds init() by its name and runs it before each test function and again before each
    // data row, so no row sees keys left by the row before it.
    void init();

    void catalogueShape();
    void catalogueLookups();
    // A slot named like a test plus _data fills the table for that test. The pairing is by name,
    // so both must be renamed together.
    void storageKeys_data();
    void storageKeys();

    void readsFallBackToDefaults();
    void storedValuesDecode_data();
    void storedValuesDecode();
    void unknownIdIsIgnored();
    void equalValueWritesNothing_data();
    void equalValueWritesNothing();
    void tiedPreferencesUseTypedSettings();
    void remoteControlFollowsLocalApi();
    void reviewPreferencesRederiveAutoApply();
    void mergeAccountPrefs();
    void accountPayloadHoldsEveryAccountId();

    void freshStoreAfterMigrations();
    void migrationsRunOnce();
    void migrationsKeepChoices();

    void concurrentReadsFromThreadPool();
};

void TestPrefs::init()
{
    fresh();
}

void TestPrefs::catalogueShape()
{
    const QList<PreferenceDef> &rows = UserPreferences::catalog();
    // Comparing addresses shows that both calls return the same list object. The pointer
    // comparison in catalogueLookups() relies on this.
    QCOMPARE(&rows, &UserPreferences::catalog());
    // The totals are pinned on purpose. A new row changes this number, one of the type counts
    // below and the sum over the tabs, and for account scope also both account counts and the
    // payload size.
    QCOMPARE(rows.size(), 122);
    QSet<QString> ids;
    QMap<int, int> types;
    int account = 0;
    int withKey = 0;
    for (const PreferenceDef &def : rows) {
        QVERIFY2(!ids.contains(def.id), qPrintable(def.id));
        ids.insert(def.id);
        ++types[def.type];
        // The comparison yields a bool, which adds 0 or 1. The same trick counts rows with their
        // own key.
        account += def.scope == PreferenceDef::Account;
        withKey += !def.storageKey.isEmpty();
        QVERIFY2(!def.title.isEmpty() && !def.section.isEmpty() && !def.description.isEmpty(), qPrintable(def.id));
        // The default of a choice must be one of its options, because a stored value outside the
        // options reads as the default. Other types must leave the options empty.
        if (def.type == PreferenceDef::Enum)
            QVERIFY2(def.options.contains(def.defaultValue.toString()), qPrintable(def.id));
        else
            QVERIFY2(def.options.isEmpty(), qPrintable(def.id));
        if (def.type == PreferenceDef::List) {
            // The type is checked separately because an invalid QVariant also converts to an empty
            // string list and would pass the next check unnoticed.
            QCOMPARE(def.defaultValue.metaType(), QMetaType::fromType<QStringList>());
            QVERIFY(def.defaultValue.toStringList().isEmpty());
        }
    }
    QCOMPARE(account, 51);
    QCOMPARE(withKey, 4);
    // The six type counts add up to the row total: 70 + 8 + 2 + 8 + 21 + 13 = 122.
    QCOMPARE(types.value(PreferenceDef::Bool), 70);
    QCOMPARE(types.value(PreferenceDef::Int), 8);
    QCOMPARE(types.value(PreferenceDef::Double), 2);
    QCOMPARE(types.value(PreferenceDef::String), 8);
    QCOMPARE(types.value(PreferenceDef::Enum), 21);
    QCOMPARE(types.value(PreferenceDef::List), 13);
}

void TestPrefs::catalogueLookups()
{
    QVERIFY(!UserPreferences::find(QString()));
    // Ids are matched with case, and so are the tab names further down.
    QVERIFY(!UserPreferences::find(QStringLiteral("Tips_Enabled")));
    // This pins the row position as well as the lookup, so inserting a row ahead of index 2 fails
    // here.
    QCOMPARE(UserPreferences::find(QStringLiteral("tips_enabled")), &UserPreferences::catalog().at(2));
    const QStringList general = UserPreferences::idsForTab(QStringLiteral("general"));
    QCOMPARE(general.size(), 16);
    QCOMPARE(general.first(), QStringLiteral("privacy_mode"));
    QCOMPARE(general.last(), QStringLiteral("import_third_party_configs"));
    QCOMPARE(general.at(6), QStringLiteral("continue_interrupted_agents"));
    QVERIFY(UserPreferences::idsForTab(QStringLiteral("General")).isEmpty());
    QVERIFY(UserPreferences::idsForTab(QString()).isEmpty());
    const QStringList account = UserPreferences::accountIds();
    QCOMPARE(account.size(), 51);
    QCOMPARE(account.first(), QStringLiteral("privacy_mode"));
    QCOMPARE(account.last(), QStringLiteral("cloud_network_mode"));
    // The tab sizes must sum to the whole catalogue. A row filed under a tab name missing from
    // this list would leave the total short of 122.
    int total = 0;
    for (const char *tab : {"general", "appearance", "agents", "models", "git", "tab", "indexing", "network", "beta"})
        total += UserPreferences::idsForTab(QLatin1String(tab)).size();
    QCOMPARE(total, 122);
}

void TestPrefs::storageKeys_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("key");
    // Without a key of its own, a row is stored under its id with a prefix taken from its scope:
    // account/ or prefs/.
    QTest::newRow("account scope") << "branch_prefix" << "account/branch_prefix";
    QTest::newRow("local scope") << "reduce_transparency" << "prefs/reduce_transparency";
    // A key of its own wins over the scope prefix. default_model has account scope, yet it lives
    // at ai/model and not at account/default_model.
    QTest::newRow("own key on account row") << "default_model" << "ai/model";
    QTest::newRow("optimise for") << "auto_optimize_for" << "ai/autoOptimizeFor";
    QTest::newRow("command allowlist") << "command_allowlist" << "shell/allowPrefixes";
    QTest::newRow("status bar") << "status_bar_visible" << "workbench/statusBarVisible";
}

void TestPrefs::storageKeys()
{
    QFETCH(QString, id);
    QFETCH(QString, key);
    const PreferenceDef *def = UserPreferences::find(id);
    QVERIFY(def);
    QCOMPARE(UserPreferences::resolvedStorageKey(*def), key);
}

void TestPrefs::readsFallBackToDefaults()
{
    auto s = open();
    for (const PreferenceDef &def : UserPreferences::catalog()) {
        // These rows take their value from elsewhere: those with their own key share it with a
        // typed setting, and remote_control_enabled follows the local API while nothing is stored
        // for it.
        if (!def.storageKey.isEmpty() || def.id == QLatin1String("remote_control_enabled"))
            continue;
        // inline_diffs passes through here too, although a migration has already stored false for
        // it, so its catalogue default has to stay false.
        QCOMPARE(s->preference(def.id), def.defaultValue);
    }
    QCOMPARE(s->stringPref(QStringLiteral("default_model")), QStringLiteral("auto"));
    QCOMPARE(s->preference(QStringLiteral("command_allowlist")).toStringList(), QStringList());
    QCOMPARE(s->doublePref(QStringLiteral("text_size_scale")), 1.0);
    QCOMPARE(s->intPref(QStringLiteral("crash_hang_threshold_ms")), 15000);
    QVERIFY(!rawHas(QStringLiteral("account/branch_prefix"))); // reading writes nothing
}

void TestPrefs::storedValuesDecode_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<QVariant>("read");
    // An INI file hands scalars back as text, so the text must be decoded to the type of the row.
    // The variant "12" is not equal to the number 12, so a missing conversion fails the
    // comparison.
    QTest::newRow("int stored as text") << "worktree_max_count" << QVariant("12") << QVariant(12);
    QTest::newRow("bool stored as text") << "leak_detection" << QVariant("false") << QVariant(false);
    QTest::newRow("double") << "text_size_scale" << QVariant("1.25") << QVariant(1.25);
    QTest::newRow("choice outside options") << "privacy_mode" << QVariant("everything") << QVariant("no_training");
    // Options match with case: "Thorough" is not "thorough", so the read gives the default,
    // "quick".
    QTest::newRow("choice differs in case") << "review_approach" << QVariant("Thorough") << QVariant("quick");
    QTest::newRow("choice inside options") << "review_approach" << QVariant("thorough") << QVariant("thorough");
    QTest::newRow("list") << "docs_urls" << QVariant(QStringList{"a", "b"}) << QVariant(QStringList{"a", "b"});
    QTest::newRow("string") << "branch_prefix" << QVariant("feat/") << QVariant("feat/");
}

void TestPrefs::storedValuesDecode()
{
    QFETCH(QString, id);
    QFETCH(QVariant, stored);
    QFETCH(QVariant, read);
    // Ids in the data table must exist in the catalogue, since the pointer from find() is
    // dereferenced at once.
    seed({{UserPreferences::resolvedStorageKey(*UserPreferences::find(id)), stored}});
    auto s = open();
    QCOMPARE(s->preference(id), read);
}

void TestPrefs::unknownIdIsIgnored()
{
    auto s = open();
    QSignalSpy spy(s.get(), &AppSettings::preferenceChanged);
    // An unknown id gives an invalid variant, and the typed getters turn that into false, 0 or an
    // empty list.
    QVERIFY(!s->preference(QStringLiteral("no_such")).isValid());
    QVERIFY(!s->boolPref(QStringLiteral("no_such")));
    QCOMPARE(s->intPref(QStringLiteral("no_such")), 0);
    QVERIFY(s->listPref(QStringLiteral("no_such")).isEmpty());
    s->setPreference(QStringLiteral("no_such"), true);
    QVERIFY(!rawHas(QStringLiteral("prefs/no_such")));
    QCOMPARE(spy.count(), 0);
}

void TestPrefs::equalValueWritesNothing_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<QVariant>("value");
    QTest::newRow("bool default") << "tips_enabled" << QVariant(true);
    // The new value is decoded before it is compared. The text "true" becomes true, equals the
    // default in effect, and so is neither stored nor announced.
    QTest::newRow("bool as text") << "tips_enabled" << QVariant("true");
    QTest::newRow("int as text") << "worktree_max_count" << QVariant("4");
    // "bogus" is first replaced by the default, "no_training", which is already the current value,
    // so nothing changes.
    QTest::newRow("choice outside options is the default") << "privacy_mode" << QVariant("bogus");
    QTest::newRow("empty list") << "docs_urls" << QVariant(QStringList());
    QTest::newRow("typed setting default") << "status_bar_visible" << QVariant(true);
}

void TestPrefs::equalValueWritesNothing()
{
    QFETCH(QString, id);
    QFETCH(QVariant, value);
    auto s = open();
    QSignalSpy spy(s.get(), &AppSettings::preferenceChanged);
    const QString key = UserPreferences::resolvedStorageKey(*UserPreferences::find(id));
    s->setPreference(id, value);
    // The key is absent from the start, so its continued absence proves that a value equal to the
    // default is not written out.
    QVERIFY(!rawHas(key));
    QCOMPARE(spy.count(), 0);
}

void TestPrefs::tiedPreferencesUseTypedSettings()
{
    auto s = open();
    QSignalSpy prefs(s.get(), &AppSettings::preferenceChanged);
    QSignalSpy statusBar(s.get(), &AppSettings::statusBarVisibleChanged);

    // The spy keeps counting across the steps, so the later expectation of 3 includes the two
    // signals from this call.
    s->setPreference(QStringLiteral("default_model"), QStringLiteral("gpt-5"));
    QCOMPARE(s->aiModel(), QStringLiteral("gpt-5"));
    QCOMPARE(prefs.count(), 2); // once by the typed setter, once here

    s->setPreference(QStringLiteral("default_model"), QStringLiteral("   "));
    QCOMPARE(s->aiModel(), QStringLiteral("gpt-5"));
    QCOMPARE(prefs.count(), 3); // announced although the typed setter ignored the blank

    // The typed setter trims entries and drops empty ones, so " git ", "" and "ls" become "git"
    // and "ls". Reading by preference id shows the same cleaned list because both share one key.
    s->setPreference(QStringLiteral("command_allowlist"), QStringList{" git ", "", "ls"});
    QCOMPARE(s->shellAllowPrefixes(), (QStringList{"git", "ls"}));
    QCOMPARE(s->listPref(QStringLiteral("command_allowlist")), (QStringList{"git", "ls"}));

    s->setPreference(QStringLiteral("status_bar_visible"), false);
    // Writing through the preference must still raise the signal of the typed setting, for
    // listeners that know only that one.
    QCOMPARE(statusBar.count(), 1);
    QVERIFY(!s->statusBarVisible());

    s->setPreference(QStringLiteral("auto_optimize_for"), QStringLiteral("cost"));
    QCOMPARE(s->autoOptimizeFor(), QStringLiteral("cost"));
    // An unknown choice resets to "balanced" and does not keep the earlier "cost". This differs
    // from the blank model name above, which leaves the old value standing.
    s->setPreference(QStringLiteral("auto_optimize_for"), QStringLiteral("nonsense"));
    QCOMPARE(s->autoOptimizeFor(), QStringLiteral("balanced"));
}

void TestPrefs::remoteControlFollowsLocalApi()
{
    auto s = open();
    QVERIFY(s->boolPref(QStringLiteral("remote_control_enabled")));
    // No key is stored for the preference yet, so switching the local API off switches its value
    // off as well.
    s->setLocalApiEnabled(false);
    QVERIFY(!s->boolPref(QStringLiteral("remote_control_enabled")));
    // The API is turned back on so that writing false below is a real change. The spies are
    // created after this point and count the signals of that one write.
    s->setLocalApiEnabled(true);

    QSignalSpy api(s.get(), &AppSettings::localApiSettingsChanged);
    QSignalSpy prefs(s.get(), &AppSettings::preferenceChanged);
    // One write does two things: it stores the preference under its own key and switches the local
    // API off, with one signal for each.
    s->setPreference(QStringLiteral("remote_control_enabled"), false);
    QCOMPARE(api.count(), 1);
    QCOMPARE(prefs.count(), 1);
    QVERIFY(!s->localApiEnabled());
    QCOMPARE(raw(QStringLiteral("account/remote_control_enabled")).toBool(), false);
    s->setLocalApiEnabled(true);
    QVERIFY(!s->boolPref(QStringLiteral("remote_control_enabled"))); // its own key rules once stored
}

void TestPrefs::reviewPreferencesRederiveAutoApply()
{
    auto s = open();
    // Both handlers append to one list, which records the order across two different signals. Two
    // separate spies could not show that the preference is announced before the AI settings.
    QStringList order;
    connect(s.get(), &AppSettings::preferenceChanged, this, [&](const QString &id) { order << id; });
    connect(s.get(), &AppSettings::aiSettingsChanged, this, [&] { order << QStringLiteral("ai"); });
    // A fresh store has auto-apply on. Turning inline diffs on derives it anew as false and stores
    // the result, so the getter and the raw key must agree.
    s->setPreference(QStringLiteral("inline_diffs"), true);
    QCOMPARE(order, (QStringList{"inline_diffs", "ai"}));
    QCOMPARE(raw(QStringLiteral("ai/agentAutoApplyWrites")).toBool(), false);
    QVERIFY(!s->agentAutoApplyWrites());
    s->setPreference(QStringLiteral("inline_diffs"), false);
    // Inline diffs are off again by now, so the shadow workspace alone is enough to hold
    // auto-apply off.
    s->setPreference(QStringLiteral("enable_shadow_workspace"), true);
    QVERIFY(!s->agentAutoApplyWrites());
    QCOMPARE(raw(QStringLiteral("ai/agentAutoApplyWrites")).toBool(), false);
}

void TestPrefs::mergeAccountPrefs()
{
    auto s = open();
    QSignalSpy spy(s.get(), &AppSettings::preferenceChanged);
    s->mergeAccountPrefs(QJsonObject{
        {"reduce_transparency", true},                       // local scope: skipped
        {"unknown_pref", 1},                                  // not in the catalogue
        {"docs_urls", "a\n\nb"},                              // string split at line feeds, empties kept
        {"voice_submit_keywords", QJsonArray{"a", " ", 7}},   // array: trimmed, empties dropped
        {"monthly_spend_limit_cents", 2.5},                   // not integral: default
        {"tips_enabled", "yes"},                              // not a boolean: default (no change)
        {"privacy_mode", "no_storage"},
        {"branch_prefix", 5},                                 // not a string: empty text
    });
    QVERIFY(!s->boolPref(QStringLiteral("reduce_transparency")));
    QCOMPARE(s->listPref(QStringLiteral("docs_urls")), (QStringList{"a", "", "b"}));
    QCOMPARE(s->listPref(QStringLiteral("voice_submit_keywords")), QStringList{"a"});
    QCOMPARE(s->intPref(QStringLiteral("monthly_spend_limit_cents")), 0);
    QVERIFY(s->boolPref(QStringLiteral("tips_enabled")));
    QCOMPARE(s->stringPref(QStringLiteral("privacy_mode")), QStringLiteral("no_storage"));
    QCOMPARE(s->stringPref(QStringLiteral("branch_prefix")), QString());
    // Four values really change: docs_urls, voice_submit_keywords, privacy_mode and branch_prefix.
    // The last counts because its default is not empty. The spend limit and tips_enabled fall back
    // to defaults already in effect, so they stay silent.
    QCOMPARE(spy.count(), 4);
}

void TestPrefs::accountPayloadHoldsEveryAccountId()
{
    auto s = open();
    s->setPreference(QStringLiteral("enabled_models"), QStringList{"m1"});
    const QJsonObject payload = s->accountPrefsPayload();
    // The payload carries all 51 account rows, including those never set, which appear with their
    // current or default value.
    QCOMPARE(payload.size(), 51);
    QCOMPARE(payload.value("default_model").toString(), QStringLiteral("auto"));
    QCOMPARE(payload.value("remote_control_enabled").toBool(), true);
    QCOMPARE(payload.value("enabled_models").toArray(), QJsonArray{"m1"});
    QCOMPARE(payload.value("monthly_spend_limit_cents").toInt(), 0);
    // toInt() gives 0 for a value that is not a number too, so this check proves that a number was
    // sent. JSON has one number type, which Qt reports as double.
    QVERIFY(payload.value("monthly_spend_limit_cents").isDouble());
    QCOMPARE(payload.value("privacy_mode").toString(), QStringLiteral("no_training"));
    QVERIFY(!payload.contains("reduce_transparency"));
}

void TestPrefs::freshStoreAfterMigrations()
{
    auto s = open();
    QCOMPARE(raw(QStringLiteral("prefs/inline_diffs")).toBool(), false);
    // A missing value also converts to false, so the line above cannot tell whether the migration
    // wrote the key. This one can.
    QVERIFY(rawHas(QStringLiteral("prefs/inline_diffs")));
    QCOMPARE(raw(QStringLiteral("prefs/enable_shadow_workspace")).toBool(), false);
    QCOMPARE(raw(QStringLiteral("ai/agentAutoApplyWrites")).toBool(), true);
    QCOMPARE(raw(QStringLiteral("prefs/terminal_ai_checks")).toBool(), false);
    QCOMPARE(raw(QStringLiteral("shell/denyNetworkByDefault")).toBool(), false);
    QCOMPARE(raw(QStringLiteral("migrations/agentApplyNowDefault")).toInt(), 1);
    QCOMPARE(raw(QStringLiteral("migrations/agentDrivenAllowAllDefault")).toInt(), 1);
    QCOMPARE(raw(QStringLiteral("migrations/officialApiDefault")).toInt(), 1);
    // Agent permissions fail closed on a fresh install.
    QVERIFY(!rawHas(QStringLiteral("ai/agentPermissionMode")));
    // The mode comes from the built-in default, as no key is stored for it.
    QCOMPARE(s->agentPermissionMode(), QStringLiteral("allow_safe"));
    QVERIFY(s->agentAutoApplyWrites());
}

void TestPrefs::migrationsRunOnce()
{
    {
        // The first start runs the migrations and records them as done. The inner scope destroys
        // this object before the store is changed below.
        auto s = open();
    }
    // Choices made after the first start survive every later start.
    seed({{QStringLiteral("prefs/inline_diffs"), true},
          {QStringLiteral("ai/agentAutoApplyWrites"), false},
          {QStringLiteral("prefs/terminal_ai_checks"), true},
          {QStringLiteral("shell/denyNetworkByDefault"), true},
          {QStringLiteral("network/customApiBaseUrlEnabled"), true}});
    QSettings before(currentIni(), QSettings::IniFormat);
    // The key list is taken before the second start, so a migration that ran again and added or
    // removed a key would show up. Changed values would not, which is why the getters are checked
    // afterwards.
    const QStringList keys = before.allKeys();
    auto s = open();
    QCOMPARE(QSettings(currentIni(), QSettings::IniFormat).allKeys(), keys);
    QVERIFY(s->boolPref(QStringLiteral("inline_diffs")));
    QVERIFY(s->boolPref(QStringLiteral("terminal_ai_checks")));
    QVERIFY(s->shellDenyNetworkByDefault());
    QVERIFY(s->customApiBaseUrlEnabled());
}

void TestPrefs::migrationsKeepChoices()
{
    // A store from before the migrations existed, with choices the user made.
    seed({{QStringLiteral("ai/agentPermissionMode"), QStringLiteral("ask")},
          {QStringLiteral("ai/agentAutoApplyWrites"), false},
          {QStringLiteral("prefs/terminal_ai_checks"), true},
          {QStringLiteral("shell/denyNetworkByDefault"), true}});
    auto s = open();
    QCOMPARE(s->agentPermissionMode(), QStringLiteral("ask"));
    // A stored false counts as a choice, although a store without this key ends up with true.
    QVERIFY(!s->agentAutoApplyWrites());
    QVERIFY(s->boolPref(QStringLiteral("terminal_ai_checks")));
    QVERIFY(s->shellDenyNetworkByDefault());

    // init() does not run in the middle of a test, so the second scenario asks for its own empty
    // store.
    fresh();
    seed({{QStringLiteral("prefs/enable_shadow_workspace"), true}});
    auto shadow = open();
    // With inline diffs off, the stored shadow workspace choice is what makes the migration arrive
    // at false here.
    QVERIFY(!shadow->agentAutoApplyWrites());
    QVERIFY(!shadow->boolPref(QStringLiteral("inline_diffs")));
}

void TestPrefs::concurrentReadsFromThreadPool()
{
    auto s = open();
    s->setPreference(QStringLiteral("docs_urls"), QStringList{"a"});
    QThreadPool pool;
    // One thread for each reader. With fewer, the surplus readers would wait in the queue, since
    // the running ones do not return until they are told to stop.
    pool.setMaxThreadCount(6);
    std::atomic<bool> stop{false};
    std::atomic<int> badReads{0};
    std::atomic<int> reads{0};
    // Stops the readers on every way out, a failed check too, before the pool
    // (which waits for them) goes away.
    struct StopReaders {
        std::atomic<bool> &stop;
        QThreadPool &pool;
        ~StopReaders()
        {
            // The flag must be set before the wait, or the readers would keep looping until the
            // timeout. The guard is declared after the settings, the pool and the counters, so it
            // is destroyed before them, while the references held by the readers are still valid.
            stop = true;
            (void)pool.waitForDone(30000);
        }
    } stopReaders{stop, pool};
    // Destroying a QFuture neither cancels nor waits for its task, so ending the readers depends
    // on the stop flag and the pool.
    QList<QFuture<void>> readers;
    for (int t = 0; t < 6; ++t) {
        readers << QtConcurrent::run(&pool, [&] {
            while (!stop.load()) {
                const QStringList docs = s->listPref(QStringLiteral("docs_urls"));
                // These are the two lists the writer ever stores. The empty default is not
                // allowed, because {"a"} was set before the readers started.
                if (docs != QStringList{"a"} && docs != QStringList{"a", "b"})
                    ++badReads;
                const int scale = s->intPref(QStringLiteral("worktree_max_count"));
                // 4 is the default and also one of the written values, so reads before the first
                // write are valid too.
                if (scale != 4 && scale != 9)
                    ++badReads;
                (void)s->agentAutoApplyWrites();
                (void)s->stringPref(QStringLiteral("default_model"));
                ++reads;
            }
        });
    }
    // Even steps write the two-entry list, 9 and true; odd steps write {"a"}, 4 and false. Each
    // step differs from the one before, so no write is dropped as equal. Toggling inline diffs
    // also rewrites the auto-apply value, and setAiModel() changes what default_model reads.
    for (int i = 0; i < 400; ++i) {
        s->setPreference(QStringLiteral("docs_urls"), i % 2 ? QStringList{"a"} : QStringList{"a", "b"});
        s->setPreference(QStringLiteral("worktree_max_count"), i % 2 ? 4 : 9);
        s->setPreference(QStringLiteral("inline_diffs"), i % 2 == 0);
        s->setAiModel(QStringLiteral("m%1").arg(i));
    }
    // The writes may finish before the readers have done much. Waiting for more than 100 full
    // passes keeps the test from succeeding with hardly a read made.
    QTRY_VERIFY(reads.load() > 100);
    stop = true;
    // The error count is final once all readers have returned, so the wait comes before the last
    // comparison.
    QVERIFY(pool.waitForDone(30000));
    QCOMPARE(badReads.load(), 0);
}

VORLEX_TEST_MAIN(TestPrefs)
#include "tst_prefs.moc"
