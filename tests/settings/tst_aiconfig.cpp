#include "tests/settings/settingsfixture.h"

#include <QJsonDocument>
#include <QSignalSpy>
#include <QTest>

using namespace SettingsFixture;

class TestAiConfig : public QObject {
    Q_OBJECT
private slots:
    void init();

    void modelSetterAnnouncesPreference();
    void modelParameters();
    void unreadableModelParametersReadEmpty();
    void providerKeys();
    void providerForModel_data();
    void providerForModel();
    void customBaseUrl();
    void websiteUrl_data();
    void websiteUrl();
    void trustedApiUrl_data();
    void trustedApiUrl();
    void officialApiMigration_data();
    void officialApiMigration();
    void autoApplyDerivation();
    void configDocument();
    void applyConfig_data();
    void applyConfig();
    void applyConfigSetsProviderObjects();
};

void TestAiConfig::init()
{
    fresh();
}

void TestAiConfig::modelSetterAnnouncesPreference()
{
    auto s = open();
    QStringList order;
    connect(s.get(), &AppSettings::aiSettingsChanged, this, [&] { order << QStringLiteral("ai"); });
    connect(s.get(), &AppSettings::preferenceChanged, this, [&](const QString &id) { order << id; });
    s->setAiModel(QStringLiteral("  claude-x  "));
    QCOMPARE(s->aiModel(), QStringLiteral("claude-x"));
    QCOMPARE(order, (QStringList{"ai", "default_model"}));
    s->setAutoOptimizeFor(QStringLiteral("cost"));
    QCOMPARE(order, (QStringList{"ai", "default_model", "ai", "auto_optimize_for"}));
    s->setAiModel(QStringLiteral("   "));
    s->setAutoOptimizeFor(QStringLiteral("COST "));
    QCOMPARE(order.size(), 4);
}

void TestAiConfig::modelParameters()
{
    auto s = open();
    QSignalSpy spy(s.get(), &AppSettings::aiSettingsChanged);
    QVERIFY(s->modelFast(QStringLiteral("gpt-5")));
    QCOMPARE(s->modelEffort(QStringLiteral("gpt-5")), QStringLiteral("high"));

    s->setModelEffort(QStringLiteral("gpt-5"), QStringLiteral("Extra-High"));
    QCOMPARE(s->modelEffort(QStringLiteral(" gpt-5 ")), QStringLiteral("xhigh"));
    s->setModelEffort(QStringLiteral("gpt-5"), QStringLiteral("xhigh"));
    QCOMPARE(spy.count(), 1);

    s->setModelFast(QString(), false);
    s->setModelFast(QStringLiteral("gpt-5"), false);
    QCOMPARE(spy.count(), 3);
    s->setModelFast(QStringLiteral("gpt-5"), false);
    QCOMPARE(spy.count(), 3);
    QVERIFY(s->modelFast(QStringLiteral("GPT-5"))); // ids compare with their case

    const QJsonObject stored = QJsonDocument::fromJson(raw(QStringLiteral("ai/modelParameters")).toByteArray()).object();
    QCOMPARE(stored.value("auto").toObject(), (QJsonObject{{"fast", false}}));
    QCOMPARE(stored.value("gpt-5").toObject(), (QJsonObject{{"effort", "xhigh"}, {"fast", false}}));
}

void TestAiConfig::unreadableModelParametersReadEmpty()
{
    seed({{QStringLiteral("ai/modelParameters"), QStringLiteral("{\"m\":{\"fast\":\"no\"},\"x\":3")}});
    auto s = open();
    QVERIFY(s->modelFast(QStringLiteral("m")));
    s->setModelEffort(QStringLiteral("m"), QStringLiteral("low"));
    const QJsonObject stored = QJsonDocument::fromJson(raw(QStringLiteral("ai/modelParameters")).toByteArray()).object();
    QCOMPARE(stored, (QJsonObject{{"m", QJsonObject{{"effort", "low"}}}}));

    fresh();
    seed({{QStringLiteral("ai/modelParameters"), QStringLiteral("{\"m\":{\"fast\":\"no\"}}")}});
    auto text = open();
    QVERIFY(text->modelFast(QStringLiteral("m"))); // a non-boolean "fast" reads true
}

void TestAiConfig::providerKeys()
{
    auto s = open();
    QSignalSpy spy(s.get(), &AppSettings::aiSettingsChanged);
    QVERIFY(s->setByokGoogleApiKey(QStringLiteral("  g-key ")));
    QCOMPARE(s->byokGoogleApiKey(), QStringLiteral("g-key"));
    QCOMPARE(SecureStore::read(QStringLiteral("byokGoogleKey")), QByteArray("g-key"));
    QCOMPARE(spy.count(), 1);
    QVERIFY(s->setByokGoogleApiKey(QStringLiteral("   ")));
    QVERIFY(s->byokGoogleApiKey().isEmpty());
    QCOMPARE(spy.count(), 2);
    QVERIFY(s->setByokGoogleApiKey(QStringLiteral("   ")));
    QCOMPARE(spy.count(), 2);

    QVERIFY(s->setByokOpenAiApiKey(QStringLiteral("sk")));
    s->setByokOpenAiBaseUrl(QStringLiteral(" https://proxy/v1 "));
    QCOMPARE(s->byokApiKeyForProvider(QStringLiteral(" OpenAI ")), QStringLiteral("sk"));
    QCOMPARE(s->byokBaseUrlForProvider(QStringLiteral("openai")), QStringLiteral("https://proxy/v1"));
    QVERIFY(s->byokBaseUrlForProvider(QStringLiteral("google")).isEmpty());
    QVERIFY(s->byokApiKeyForProvider(QStringLiteral("mistral")).isEmpty());
}

void TestAiConfig::providerForModel_data()
{
    QTest::addColumn<QString>("model");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<bool>("keyed");
    QTest::addColumn<QString>("provider");
    QTest::newRow("openai model with key") << "gpt-5" << true << true << "openai";
    QTest::newRow("openai model without key") << "gpt-5" << true << false << "";
    QTest::newRow("openai model disabled") << "gpt-5" << false << true << "";
    QTest::newRow("claude any case") << "  Claude-Sonnet " << true << true << "anthropic";
    QTest::newRow("claude and gemini is anthropic") << "claude-gemini" << true << true << "anthropic";
    QTest::newRow("gemini") << "gemini-pro" << true << true << "google";
    QTest::newRow("rivode inside") << "my-rivode-1" << true << true << "";
    QTest::newRow("rivode prefix") << "Rivode-fast" << true << true << "";
    QTest::newRow("empty id") << "  " << true << true << "";
}

void TestAiConfig::providerForModel()
{
    QFETCH(QString, model);
    QFETCH(bool, enabled);
    QFETCH(bool, keyed);
    QFETCH(QString, provider);
    auto s = open();
    s->setByokOpenAiEnabled(enabled);
    s->setByokAnthropicEnabled(enabled);
    s->setByokGoogleEnabled(enabled);
    if (keyed) {
        QVERIFY(s->setByokOpenAiApiKey(QStringLiteral("o")));
        QVERIFY(s->setByokAnthropicApiKey(QStringLiteral("a")));
        QVERIFY(s->setByokGoogleApiKey(QStringLiteral("g")));
    }
    QCOMPARE(s->byokProviderForModel(model), provider);
}

void TestAiConfig::customBaseUrl()
{
    auto s = open();
    QSignalSpy url(s.get(), &AppSettings::apiBaseUrlChanged);
    QSignalSpy custom(s.get(), &AppSettings::customApiBaseUrlEnabledChanged);
    s->setApiBaseUrl(QStringLiteral("https://elsewhere/api"));
    QCOMPARE(s->apiBaseUrl(), AppSettings::defaultApiBaseUrl());
    QCOMPARE(url.count(), 0);

    s->setCustomApiBaseUrlEnabled(true);
    QCOMPARE(url.count(), 0);
    QCOMPARE(custom.count(), 1);
    s->setApiBaseUrl(QStringLiteral(" https://elsewhere.test/api/// "));
    QCOMPARE(s->apiBaseUrl(), QStringLiteral("https://elsewhere.test/api"));
    QCOMPARE(url.count(), 1);
    QCOMPARE(url.last().first().toString(), QStringLiteral("https://elsewhere.test/api"));
    s->setApiBaseUrl(QStringLiteral("https://elsewhere.test/api/"));
    QCOMPARE(url.count(), 1);

    QStringList order;
    connect(s.get(), &AppSettings::apiBaseUrlChanged, this, [&] { order << QStringLiteral("url"); });
    connect(s.get(), &AppSettings::customApiBaseUrlEnabledChanged, this, [&] { order << QStringLiteral("custom"); });
    s->setCustomApiBaseUrlEnabled(false);
    QCOMPARE(order, (QStringList{"url", "custom"}));
    QCOMPARE(raw(QStringLiteral("network/apiBaseUrl")).toString(), AppSettings::defaultApiBaseUrl());
    QVERIFY(!AppSettings::defaultApiBaseUrl().endsWith(QLatin1Char('/')));
    QVERIFY(AppSettings::defaultApiBaseUrl().startsWith(QLatin1String("https://")));
}

void TestAiConfig::websiteUrl_data()
{
    QTest::addColumn<bool>("custom");
    QTest::addColumn<QString>("api");
    QTest::addColumn<QString>("site");
    QTest::newRow("official") << false << "" << AppSettings::defaultWebsiteBaseUrl();
    QTest::newRow("api subdomain with path") << true << "https://api.example.test/v1/x" << "https://example.test";
    QTest::newRow("api subdomain keeps port") << true << "https://api.example.test:8443/v1" << "https://example.test:8443";
    QTest::newRow("localhost any port") << true << "http://localhost:9999/api" << "http://localhost:8000";
    QTest::newRow("loopback address") << true << "http://127.0.0.1:1/api" << "http://127.0.0.1:8000";
    QTest::newRow("other host") << true << "https://backend.example.test" << AppSettings::defaultWebsiteBaseUrl();
}

void TestAiConfig::websiteUrl()
{
    QFETCH(bool, custom);
    QFETCH(QString, api);
    QFETCH(QString, site);
    auto s = open();
    s->setCustomApiBaseUrlEnabled(custom);
    s->setApiBaseUrl(api);
    QCOMPARE(s->websiteBaseUrl(), site);
}

void TestAiConfig::trustedApiUrl_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("trusted");
    QTest::newRow("https anywhere") << "https://api.example.test/x" << true;
    QTest::newRow("http LOCALHOST") << "http://LOCALHOST:8000" << true;
    QTest::newRow("http loopback v4") << "http://127.0.0.1:5/api" << true;
    QTest::newRow("http loopback v6") << "http://[::1]:7/" << true;
    QTest::newRow("http remote") << "http://api.example.test" << false;
    QTest::newRow("ftp loopback") << "ftp://127.0.0.1" << false;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("no host") << "https:///path" << false;
}

void TestAiConfig::trustedApiUrl()
{
    QFETCH(QString, url);
    QFETCH(bool, trusted);
    QCOMPARE(AppSettings::isTrustedApiUrl(url), trusted);
}

void TestAiConfig::officialApiMigration_data()
{
    QTest::addColumn<QVariant>("storedUrl");
    QTest::addColumn<QVariant>("storedCustom");
    QTest::addColumn<bool>("custom");
    QTest::addColumn<QString>("urlAfter");
    const QString official = AppSettings::defaultApiBaseUrl();
    QTest::newRow("no address") << QVariant() << QVariant() << false << QString();
    QTest::newRow("official in other case with slash")
        << QVariant(official.toUpper() + QStringLiteral("/")) << QVariant() << false << official;
    QTest::newRow("different address kept untouched")
        << QVariant(QStringLiteral("https://mine.test/api/")) << QVariant() << true
        << QStringLiteral("https://mine.test/api/");
    QTest::newRow("a stored switch is the user's") << QVariant(QStringLiteral("https://mine.test"))
                                                 << QVariant(false) << false << QStringLiteral("https://mine.test");
}

void TestAiConfig::officialApiMigration()
{
    QFETCH(QVariant, storedUrl);
    QFETCH(QVariant, storedCustom);
    QFETCH(bool, custom);
    QFETCH(QString, urlAfter);
    if (storedUrl.isValid())
        seed({{QStringLiteral("network/apiBaseUrl"), storedUrl}});
    if (storedCustom.isValid())
        seed({{QStringLiteral("network/customApiBaseUrlEnabled"), storedCustom}});
    {
        auto s = open();
        QCOMPARE(s->customApiBaseUrlEnabled(), custom);
        QCOMPARE(raw(QStringLiteral("network/apiBaseUrl")).toString(), urlAfter);
        QCOMPARE(raw(QStringLiteral("migrations/officialApiDefault")).toInt(), 1);
    }
    // Runs once: a later change survives the next start.
    seed({{QStringLiteral("network/apiBaseUrl"), AppSettings::defaultApiBaseUrl()},
          {QStringLiteral("network/customApiBaseUrlEnabled"), true}});
    auto again = open();
    QVERIFY(again->customApiBaseUrlEnabled());
}

void TestAiConfig::autoApplyDerivation()
{
    seed({{QStringLiteral("migrations/agentApplyNowDefault"), 1}});
    auto s = open();
    QVERIFY(s->agentAutoApplyWrites());
    s->store()->setValue(QStringLiteral("ai/agentAutoApplyWrites"), false);
    QVERIFY(!s->agentAutoApplyWrites());
    s->store()->setValue(QStringLiteral("prefs/enable_shadow_workspace"), false);
    QVERIFY(s->agentAutoApplyWrites()); // a stored preference takes over from the old setting

    QSignalSpy ai(s.get(), &AppSettings::aiSettingsChanged);
    s->setAgentAutoApplyWrites(false);
    QVERIFY(!s->agentAutoApplyWrites());
    QVERIFY(s->boolPref(QStringLiteral("inline_diffs")));
    s->setAgentAutoApplyWrites(true);
    QVERIFY(s->agentAutoApplyWrites());
    QVERIFY(!s->boolPref(QStringLiteral("inline_diffs")));
    QVERIFY(!s->boolPref(QStringLiteral("enable_shadow_workspace")));
    QVERIFY(raw(QStringLiteral("ai/agentAutoApplyWrites")).toBool());
    const int count = ai.count();
    s->setAgentAutoApplyWrites(true);
    QCOMPARE(ai.count(), count + 1); // this setter announces every call
}

void TestAiConfig::configDocument()
{
    auto s = open();
    QVERIFY(s->setByokAnthropicApiKey(QStringLiteral("secret-anthropic")));
    const QJsonObject doc = s->aiConfigJson(AppSettings::storedProviderKeys(), false);
    QCOMPARE(doc.keys().size(), 11);
    QCOMPARE(doc.value("mode").toString(), QStringLiteral("cloud"));
    QCOMPARE(doc.value("provider").toString(), QStringLiteral("vorlex"));
    QCOMPARE(doc.value("selected_model").toString(), QStringLiteral("auto"));
    QCOMPARE(doc.value("timeout_ms").toInt(), 180000);
    QCOMPARE(doc.value("agent_permission_mode").toString(), QStringLiteral("allow_safe"));
    QCOMPARE(doc.value("agent_auto_apply_writes").toBool(), true);
    QCOMPARE(doc.value("signed_in").toBool(), false);
    QCOMPARE(doc.value("byok_allowed").toBool(), true);
    QCOMPARE(doc.value("cloud_api_base_url").toString(), AppSettings::defaultApiBaseUrl());
    const QJsonObject byok = doc.value("byok").toObject();
    QCOMPARE(byok.value("anthropic").toObject(), (QJsonObject{{"enabled", false}, {"has_key", true}}));
    QCOMPARE(byok.value("openai").toObject().keys(), (QStringList{"base_url", "enabled", "has_key"}));
    const QByteArray text = QJsonDocument(doc).toJson();
    QVERIFY(!text.contains("api_key"));
    QVERIFY(!text.contains("secret-anthropic"));
}

void TestAiConfig::applyConfig_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("model");
    QTest::addColumn<int>("timeout");
    QTest::addColumn<QString>("provider");

    QTest::newRow("empty object changes nothing") << QByteArray("{}") << true << "" << "auto" << 180000 << "vorlex";
    QTest::newRow("top-level base_url refused") << QByteArray(R"({"base_url":"","selected_model":"m"})") << false
                                                << "byok_removed" << "auto" << 180000 << "vorlex";
    QTest::newRow("openai provider refused before anything")
        << QByteArray(R"({"provider":" OpenAI","selected_model":"m"})") << false << "byok_removed" << "auto" << 180000
        << "vorlex";
    QTest::newRow("scripted provider and model") << QByteArray(R"({"provider":"scripted","selected_model":" m1 "})")
                                                 << true << "" << "m1" << 180000 << "scripted";
    QTest::newRow("model key used without selected_model") << QByteArray(R"({"model":"m2","timeout_ms":5000})") << true
                                                           << "" << "m2" << 5000 << "vorlex";
    QTest::newRow("selected_model wins") << QByteArray(R"({"model":"m2","selected_model":"m3"})") << true << ""
                                         << "m3" << 180000 << "vorlex";
    QTest::newRow("fractional timeout ignored") << QByteArray(R"({"timeout_ms":1500.5})") << true << "" << "auto"
                                                << 180000 << "vorlex";
    QTest::newRow("small timeout raised") << QByteArray(R"({"timeout_ms":10})") << true << "" << "auto" << 1000
                                          << "vorlex";
    QTest::newRow("unknown members ignored") << QByteArray(R"({"agent_permission_mode":"allow_all"})") << true << ""
                                             << "auto" << 180000 << "vorlex";
}

void TestAiConfig::applyConfig()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, ok);
    QFETCH(QString, code);
    QFETCH(QString, model);
    QFETCH(int, timeout);
    QFETCH(QString, provider);
    auto s = open();
    QString gotCode;
    QString gotMessage;
    QCOMPARE(s->applyAiConfig(QJsonDocument::fromJson(body).object(), &gotCode, &gotMessage), ok);
    QCOMPARE(gotCode, code);
    QCOMPARE(gotMessage.isEmpty(), ok);
    QCOMPARE(s->aiModel(), model);
    QCOMPARE(s->aiTimeoutMs(), timeout);
    QCOMPARE(s->aiProvider(), provider);
    QCOMPARE(s->agentPermissionMode(), QStringLiteral("allow_safe"));
}

void TestAiConfig::applyConfigSetsProviderObjects()
{
    auto s = open();
    QVERIFY(s->setByokAnthropicApiKey(QStringLiteral("old")));
    const QJsonObject config = QJsonDocument::fromJson(R"({"byok":{
        "openai":{"enabled":true,"api_key":" sk-new ","base_url":" https://p/v1 "},
        "anthropic":{"api_key":null},
        "google":{"enabled":"yes"}}})").object();
    QVERIFY(s->applyAiConfig(config));
    QVERIFY(s->byokOpenAiEnabled());
    QCOMPARE(s->byokOpenAiApiKey(), QStringLiteral("sk-new"));
    QCOMPARE(s->byokOpenAiBaseUrl(), QStringLiteral("https://p/v1"));
    QVERIFY(s->byokAnthropicApiKey().isEmpty());
    QVERIFY(!s->byokGoogleEnabled());
    QCOMPARE(s->byokProviderForModel(QStringLiteral("o3")), QStringLiteral("openai"));
}

VORLEX_TEST_MAIN(TestAiConfig)
#include "tst_aiconfig.moc"
