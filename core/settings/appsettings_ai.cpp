/*
 * Reads, normalises and stores the settings behind the AI features: provider and model choice,
 * timeouts, agent behaviour, provider keys and the API address. Plain values go through readValue
 * and writeValue, while provider keys go to a separate secret store. A typical setter normalises
 * its input, compares it with what the matching getter returns, and only on a difference writes
 * and emits a signal, so setting a value that equals the default on a fresh store writes nothing.
 * aiConfigJson gathers the state into one JSON object, and applyAiConfig takes such an object and
 * feeds it back through the same setters. migrateOfficialApiDefault settles whether an already
 * stored API address counts as custom.
 */
#include "core/settings/appsettings.h"

#include "core/settings/modelselection.h"
#include "core/settings/securestore.h"
#include "core/settings/settingsfile.h"

#include <QJsonDocument>
#include <QUrl>

#include <climits>
#include <cmath>

namespace {
const QString kAiProvider = QStringLiteral("ai/provider");
const QString kAiModel = QStringLiteral("ai/model");
const QString kAutoOptimizeFor = QStringLiteral("ai/autoOptimizeFor");
const QString kAiTimeoutMs = QStringLiteral("ai/timeoutMs");
const QString kDebugPromptAssembly = QStringLiteral("ai/debugPromptAssembly");
const QString kAgentPermissionMode = QStringLiteral("ai/agentPermissionMode");
const QString kAgentProtocol = QStringLiteral("ai/agentProtocol");
const QString kAgentAutoApplyWrites = QStringLiteral("ai/agentAutoApplyWrites");
const QString kModelParameters = QStringLiteral("ai/modelParameters");
const QString kByokOpenAiEnabled = QStringLiteral("ai/byokOpenAiEnabled");
const QString kByokAnthropicEnabled = QStringLiteral("ai/byokAnthropicEnabled");
const QString kByokGoogleEnabled = QStringLiteral("ai/byokGoogleEnabled");
const QString kByokOpenAiBaseUrl = QStringLiteral("ai/byokOpenAiBaseUrl");
const QString kCustomApiBaseUrlEnabled = QStringLiteral("network/customApiBaseUrlEnabled");
const QString kApiBaseUrl = QStringLiteral("network/apiBaseUrl");
const QString kMigrationOfficialApi = QStringLiteral("migrations/officialApiDefault");
// agentAutoApplyWrites looks these two keys up in m_store directly, because it has to tell a
// stored false from a value that was never set.
const QString kPrefInlineDiffs = QStringLiteral("prefs/inline_diffs");
const QString kPrefShadowWorkspace = QStringLiteral("prefs/enable_shadow_workspace");

// Entry names in the secret store, not settings keys; readSecret, setSecret and SecureStore::read
// take them. Renaming one would make a key already saved under the old name unreachable.
const char kByokOpenAiKeyEntry[] = "byokOpenAiKey";
const char kByokAnthropicKeyEntry[] = "byokAnthropicKey";
const char kByokGoogleKeyEntry[] = "byokGoogleKey";

constexpr int kDefaultTimeoutMs = 180000;
// Lower bound applied on both read and write, so a stored 0 or a value that doesn't convert to a
// number still yields 1000.
constexpr int kMinTimeoutMs = 1000;

// Maps a model id to its key in the modelParameters object. An empty or blank id shares the "auto"
// entry, which matches the default of aiModel. Case is kept, so ids differing only in case have
// separate entries.
QString parameterKey(const QString &modelId)
{
    const QString trimmed = modelId.trimmed();
    return trimmed.isEmpty() ? QStringLiteral("auto") : trimmed;
}

// Removes every trailing slash, not just one, so text made up only of slashes comes back empty.
// Callers that need an address must handle that result.
QString stripTrailingSlashes(QString text)
{
    while (text.endsWith(QLatin1Char('/')))
        text.chop(1);
    return text;
}
} // namespace

// Only two results are possible: "scripted", or the default for everything else, including a
// stored value that isn't recognised.
QString AppSettings::aiProvider() const
{
    const QString value = readValue(kAiProvider, QStringLiteral("vorlex")).toString().trimmed().toLower();
    return value == QLatin1String("scripted") ? value : QStringLiteral("vorlex");
}

void AppSettings::setAiProvider(const QString &provider)
{
    const QString value = provider.trimmed().toLower();
    const QString normalised = value == QLatin1String("scripted") ? value : QStringLiteral("vorlex");
    if (aiProvider() == normalised)
        return;
    writeValue(kAiProvider, normalised);
    emit aiSettingsChanged();
}

QString AppSettings::aiModel() const
{
    return readValue(kAiModel, QStringLiteral("auto")).toString();
}

// A blank id is ignored and doesn't reset the choice; going back to automatic selection takes the
// explicit id "auto". A real change emits two signals, the general one and the one naming the
// single preference.
void AppSettings::setAiModel(const QString &modelId)
{
    const QString trimmed = modelId.trimmed();
    if (trimmed.isEmpty() || aiModel() == trimmed)
        return;
    writeValue(kAiModel, trimmed);
    emit aiSettingsChanged();
    emit preferenceChanged(QStringLiteral("default_model"));
}

QString AppSettings::autoOptimizeFor() const
{
    return ModelSelection::normalizeOptimizeFor(readValue(kAutoOptimizeFor, QStringLiteral("balanced")).toString());
}

// Both sides of the comparison have passed through normalizeOptimizeFor, so two spellings that
// normalise to the same value cause no write and no signal.
void AppSettings::setAutoOptimizeFor(const QString &value)
{
    const QString normalised = ModelSelection::normalizeOptimizeFor(value);
    if (autoOptimizeFor() == normalised)
        return;
    writeValue(kAutoOptimizeFor, normalised);
    emit aiSettingsChanged();
    emit preferenceChanged(QStringLiteral("auto_optimize_for"));
}

int AppSettings::aiTimeoutMs() const
{
    return qMax(kMinTimeoutMs, readValue(kAiTimeoutMs, kDefaultTimeoutMs).toInt());
}

// Values below the minimum are raised rather than refused: 250 is stored as 1000, and a second
// call with 250 then finds 1000 on both sides and returns early.
void AppSettings::setAiTimeoutMs(int ms)
{
    const int normalised = qMax(kMinTimeoutMs, ms);
    if (aiTimeoutMs() == normalised)
        return;
    writeValue(kAiTimeoutMs, normalised);
    emit aiSettingsChanged();
}

bool AppSettings::debugPromptAssembly() const
{
    return readValue(kDebugPromptAssembly, false).toBool();
}

void AppSettings::setDebugPromptAssembly(bool on)
{
    if (debugPromptAssembly() == on)
        return;
    writeValue(kDebugPromptAssembly, on);
    emit aiSettingsChanged();
}

QString AppSettings::agentPermissionMode() const
{
    // Fails closed: a fresh store asks before writes, deletes and commands, and
    // a value this build does not know asks before everything.
    const QString value = readValue(kAgentPermissionMode, QStringLiteral("allow_safe")).toString().trimmed().toLower();
    if (value == QLatin1String("ask") || value == QLatin1String("allow_safe") || value == QLatin1String("allow_all"))
        return value;
    return QStringLiteral("ask");
}

// An unrecognised mode becomes "ask", the same fallback the getter uses for an unknown stored
// value. An absent value is different: the getter reads that as "allow_safe".
void AppSettings::setAgentPermissionMode(const QString &mode)
{
    QString normalised = mode.trimmed().toLower();
    if (normalised != QLatin1String("allow_safe") && normalised != QLatin1String("allow_all"))
        normalised = QStringLiteral("ask");
    if (agentPermissionMode() == normalised)
        return;
    writeValue(kAgentPermissionMode, normalised);
    emit aiSettingsChanged();
}

// "b" and "agent_v1" are accepted as aliases of "path_b"; everything else reads as "path_a".
// Callers therefore only need to compare against the two canonical names. setAgentProtocol accepts
// the same aliases, so the two lists must stay in step.
QString AppSettings::agentProtocol() const
{
    const QString value = readValue(kAgentProtocol, QStringLiteral("path_a")).toString().trimmed().toLower();
    if (value == QLatin1String("path_b") || value == QLatin1String("b") || value == QLatin1String("agent_v1"))
        return QStringLiteral("path_b");
    return QStringLiteral("path_a");
}

void AppSettings::setAgentProtocol(const QString &protocol)
{
    const QString value = protocol.trimmed().toLower();
    const QString normalised = value == QLatin1String("path_b") || value == QLatin1String("b")
            || value == QLatin1String("agent_v1")
        ? QStringLiteral("path_b")
        : QStringLiteral("path_a");
    if (agentProtocol() == normalised)
        return;
    writeValue(kAgentProtocol, normalised);
    emit aiSettingsChanged();
}

// Derived from two preferences first and from its own key last. Either preference being on means
// writes are not applied automatically. If both are off and at least one was stored explicitly,
// the answer is true whatever the own key holds; only when neither is stored does that key decide,
// defaulting to true.
bool AppSettings::agentAutoApplyWrites() const
{
    if (boolPref(QStringLiteral("inline_diffs")))
        return false;
    if (boolPref(QStringLiteral("enable_shadow_workspace")))
        return false;
    // The contains checks and the fallback read happen under one hold of the lock.
    QMutexLocker lock(&m_lock);
    if (m_store->contains(kPrefInlineDiffs) || m_store->contains(kPrefShadowWorkspace))
        return true;
    return m_store->value(kAgentAutoApplyWrites, true).toBool();
}

// Writes the preferences as well as its own key, since the getter gives the preferences
// precedence. Turning it off only needs inline_diffs set to true, as that alone makes the getter
// return false; turning it on has to clear both. Unlike the other setters here, it doesn't compare
// first and emits on every call.
void AppSettings::setAgentAutoApplyWrites(bool on)
{
    setPreference(QStringLiteral("inline_diffs"), !on);
    if (on)
        setPreference(QStringLiteral("enable_shadow_workspace"), false);
    writeValue(kAgentAutoApplyWrites, on);
    emit aiSettingsChanged();
}

// Holds the per-model options as one JSON object keyed by parameterKey, for example
// {"auto":{"fast":false}}. Missing, malformed or non-object content gives an empty object, so
// callers fall back to their defaults instead of handling an error.
QJsonObject AppSettings::modelParameters() const
{
    const QVariant stored = readValue(kModelParameters);
    QByteArray bytes = stored.toByteArray();
    if (bytes.isEmpty())
        bytes = stored.toString().toUtf8();
    if (bytes.isEmpty())
        return {};
    const QJsonDocument doc = QJsonDocument::fromJson(bytes);
    return doc.isObject() ? doc.object() : QJsonObject();
}

// Defaults to true when the model has no entry, or when "fast" is absent or not a JSON boolean.
// Chained lookups on missing values are harmless, because toObject on anything but an object gives
// an empty one.
bool AppSettings::modelFast(const QString &modelId) const
{
    const QJsonValue entry = modelParameters().value(parameterKey(modelId));
    const QJsonValue fast = entry.toObject().value(QLatin1String("fast"));
    return fast.isBool() ? fast.toBool() : true;
}

// A missing entry reaches normalizeEffort as an empty string, so that function decides the default
// effort.
QString AppSettings::modelEffort(const QString &modelId) const
{
    const QJsonValue entry = modelParameters().value(parameterKey(modelId));
    return ModelSelection::normalizeEffort(entry.toObject().value(QLatin1String("effort")).toString());
}

// Because the getter defaults to true, switching fast on for a model without an entry stores
// nothing.
void AppSettings::setModelFast(const QString &modelId, bool on)
{
    if (modelFast(modelId) == on)
        return;
    QJsonObject params = modelParameters();
    const QString key = parameterKey(modelId);
    // Start from the existing entry so the model's "effort" survives; inserting a fresh object
    // would drop it. The entry is a copy, so it has to be put back into params before writing.
    QJsonObject entry = params.value(key).toObject();
    entry.insert(QStringLiteral("fast"), on);
    params.insert(key, entry);
    writeValue(kModelParameters, QJsonDocument(params).toJson(QJsonDocument::Compact));
    emit aiSettingsChanged();
}

void AppSettings::setModelEffort(const QString &modelId, const QString &effort)
{
    const QString normalised = ModelSelection::normalizeEffort(effort);
    if (modelEffort(modelId) == normalised)
        return;
    QJsonObject params = modelParameters();
    const QString key = parameterKey(modelId);
    // Same read, modify and write sequence as in setModelFast, here keeping the "fast" value of
    // the entry.
    QJsonObject entry = params.value(key).toObject();
    entry.insert(QStringLiteral("effort"), normalised);
    params.insert(key, entry);
    writeValue(kModelParameters, QJsonDocument(params).toJson(QJsonDocument::Compact));
    emit aiSettingsChanged();
}

bool AppSettings::byokOpenAiEnabled() const
{
    return readValue(kByokOpenAiEnabled, false).toBool();
}

void AppSettings::setByokOpenAiEnabled(bool on)
{
    if (byokOpenAiEnabled() == on)
        return;
    writeValue(kByokOpenAiEnabled, on);
    emit aiSettingsChanged();
}

bool AppSettings::byokAnthropicEnabled() const
{
    return readValue(kByokAnthropicEnabled, false).toBool();
}

void AppSettings::setByokAnthropicEnabled(bool on)
{
    if (byokAnthropicEnabled() == on)
        return;
    writeValue(kByokAnthropicEnabled, on);
    emit aiSettingsChanged();
}

bool AppSettings::byokGoogleEnabled() const
{
    return readValue(kByokGoogleEnabled, false).toBool();
}

void AppSettings::setByokGoogleEnabled(bool on)
{
    if (byokGoogleEnabled() == on)
        return;
    writeValue(kByokGoogleEnabled, on);
    emit aiSettingsChanged();
}

// Shared path of the three provider key setters. An unchanged key returns true without a write or
// signals. When storing fails it returns false and emits nothing, so listeners hear only of keys
// that were really stored. An empty key is passed on as well and is announced through
// providerKeyStored with false; the key text itself never goes into a signal.
bool AppSettings::setByokKey(const char *entry, const QString &provider, const QString &key,
                             QString *keyringIssue)
{
    const QString trimmed = key.trimmed();
    if (holdsSecret(entry, trimmed))
        return true;
    if (!setSecret(entry, trimmed, keyringIssue))
        return false;
    emit aiSettingsChanged();
    emit providerKeyStored(provider, !trimmed.isEmpty());
    return true;
}

QString AppSettings::byokOpenAiApiKey() const
{
    return readSecret(kByokOpenAiKeyEntry);
}

bool AppSettings::setByokOpenAiApiKey(const QString &key, QString *keyringIssue)
{
    return setByokKey(kByokOpenAiKeyEntry, QStringLiteral("openai"), key, keyringIssue);
}

QString AppSettings::byokAnthropicApiKey() const
{
    return readSecret(kByokAnthropicKeyEntry);
}

bool AppSettings::setByokAnthropicApiKey(const QString &key, QString *keyringIssue)
{
    return setByokKey(kByokAnthropicKeyEntry, QStringLiteral("anthropic"), key, keyringIssue);
}

QString AppSettings::byokGoogleApiKey() const
{
    return readSecret(kByokGoogleKeyEntry);
}

bool AppSettings::setByokGoogleApiKey(const QString &key, QString *keyringIssue)
{
    return setByokKey(kByokGoogleKeyEntry, QStringLiteral("google"), key, keyringIssue);
}

// Fetches four secrets with a single read call. The indexes below follow the order of the names in
// the list, and the braces fill StoredKeys by position, so a change to the list, the indexes or
// the struct's member order must be made in all three.
AppSettings::StoredKeys AppSettings::storedKeys(QString *keyringIssue)
{
    const QList<QByteArray> values =
        SecureStore::read(QStringList{QLatin1String(kByokOpenAiKeyEntry), QLatin1String(kByokAnthropicKeyEntry),
                                      QLatin1String(kByokGoogleKeyEntry), webSearchApiKeyEntry()},
                          keyringIssue);
    return {QString::fromUtf8(values.at(0)), QString::fromUtf8(values.at(1)), QString::fromUtf8(values.at(2)),
            QString::fromUtf8(values.at(3))};
}

// Reports only whether each key exists, for callers such as aiConfigJson that need no key text. An
// empty value counts as no key, and the order is again positional: OpenAI, Anthropic, Google.
AppSettings::ProviderKeys AppSettings::storedProviderKeys()
{
    const QList<QByteArray> values = SecureStore::read(QStringList{
        QLatin1String(kByokOpenAiKeyEntry), QLatin1String(kByokAnthropicKeyEntry), QLatin1String(kByokGoogleKeyEntry)});
    return {!values.at(0).isEmpty(), !values.at(1).isEmpty(), !values.at(2).isEmpty()};
}

QString AppSettings::byokOpenAiBaseUrl() const
{
    return readValue(kByokOpenAiBaseUrl).toString().trimmed();
}

void AppSettings::setByokOpenAiBaseUrl(const QString &url)
{
    const QString normalised = url.trimmed();
    if (byokOpenAiBaseUrl() == normalised)
        return;
    writeValue(kByokOpenAiBaseUrl, normalised);
    emit aiSettingsChanged();
}

// The name is matched without regard to case or surrounding blanks. An unknown provider gives an
// empty string, the same result as a provider with no stored key.
QString AppSettings::byokApiKeyForProvider(const QString &provider) const
{
    const QString name = provider.trimmed().toLower();
    if (name == QLatin1String("openai"))
        return byokOpenAiApiKey();
    if (name == QLatin1String("anthropic"))
        return byokAnthropicApiKey();
    if (name == QLatin1String("google"))
        return byokGoogleApiKey();
    return {};
}

// Only OpenAI has a configurable address; for other providers the empty result means there is no
// override.
QString AppSettings::byokBaseUrlForProvider(const QString &provider) const
{
    return provider.trimmed().toLower() == QLatin1String("openai") ? byokOpenAiBaseUrl() : QString();
}

// Needs both the provider's switch and a stored key. The switch is checked first, so the secret is
// read only if the provider is enabled.
QString AppSettings::byokProviderForModel(const QString &modelId) const
{
    const QString candidate = byokEnabledProviderForModel(modelId);
    return !candidate.isEmpty() && !byokApiKeyForProvider(candidate).isEmpty() ? candidate : QString();
}

// Picks a provider from substrings of the model id and returns it only if its switch is on,
// without looking for a key. The tests run in order, so an id containing both "claude" and
// "google" goes to anthropic.
QString AppSettings::byokEnabledProviderForModel(const QString &modelId) const
{
    const QString id = modelId.trimmed().toLower();
    // An empty id, or one containing this marker, never uses a user's own provider key.
    if (id.isEmpty() || id.contains(QLatin1String("rivode")))
        return {};
    QString candidate;
    bool enabled = false;
    if (id.contains(QLatin1String("claude")) || id.contains(QLatin1String("anthropic"))) {
        candidate = QStringLiteral("anthropic");
        enabled = byokAnthropicEnabled();
    } else if (id.contains(QLatin1String("gemini")) || id.contains(QLatin1String("google"))) {
        candidate = QStringLiteral("google");
        enabled = byokGoogleEnabled();
    } else {
        // Everything not matched above falls to openai, so even the id "auto" gives "openai" when
        // that switch is on.
        candidate = QStringLiteral("openai");
        enabled = byokOpenAiEnabled();
    }
    return enabled ? candidate : QString();
}

// VORLEX_ORG_DOMAIN must be a string literal holding a bare domain, because this function and
// defaultWebsiteBaseUrl each put their own prefix in front of it.
QString AppSettings::defaultApiBaseUrl()
{
    return QStringLiteral("https://api.") + QLatin1String(VORLEX_ORG_DOMAIN);
}

QString AppSettings::defaultWebsiteBaseUrl()
{
    return QStringLiteral("https://") + QLatin1String(VORLEX_ORG_DOMAIN);
}

bool AppSettings::customApiBaseUrlEnabled() const
{
    return readValue(kCustomApiBaseUrlEnabled, false).toBool();
}

void AppSettings::setCustomApiBaseUrlEnabled(bool enabled)
{
    if (customApiBaseUrlEnabled() == enabled)
        return;
    writeValue(kCustomApiBaseUrlEnabled, enabled);
    if (!enabled) {
        // Switching the option off overwrites the custom address, so switching it on again starts
        // from the default instead of the earlier entry. The address signal goes out before the
        // one for the switch.
        writeValue(kApiBaseUrl, defaultApiBaseUrl());
        emit apiBaseUrlChanged(defaultApiBaseUrl());
    }
    emit customApiBaseUrlEnabledChanged(enabled);
}

// A stored address counts only while the custom option is on; a blank one falls back to the
// default, so the result is never empty.
QString AppSettings::apiBaseUrl() const
{
    if (customApiBaseUrlEnabled()) {
        const QString stored = readValue(kApiBaseUrl, defaultApiBaseUrl()).toString().trimmed();
        if (!stored.isEmpty())
            return stored;
    }
    return defaultApiBaseUrl();
}

// Does nothing while the custom option is off, so a caller setting both must enable the option
// first.
void AppSettings::setApiBaseUrl(const QString &url)
{
    if (!customApiBaseUrlEnabled())
        return;
    QString normalised = url.trimmed();
    normalised = normalised.isEmpty() ? defaultApiBaseUrl() : stripTrailingSlashes(normalised);
    // Second check for input such as "///", which is not empty after trimming but is once its
    // slashes are removed.
    if (normalised.isEmpty())
        normalised = defaultApiBaseUrl();
    if (apiBaseUrl() == normalised)
        return;
    writeValue(kApiBaseUrl, normalised);
    emit apiBaseUrlChanged(normalised);
}

// Derives the website address from the API address. Loopback hosts map to plain http on port 8000,
// whatever scheme or port the API uses. A host starting with "api." loses that prefix, and any
// other custom host gives the default website.
QString AppSettings::websiteBaseUrl() const
{
    if (!customApiBaseUrlEnabled())
        return defaultWebsiteBaseUrl();
    const QUrl api(apiBaseUrl());
    const QString host = api.host();
    if (host == QLatin1String("127.0.0.1") || host == QLatin1String("localhost"))
        return QStringLiteral("http://%1:8000").arg(host);
    if (host.startsWith(QLatin1String("api."))) {
        QUrl site = api;
        // mid(4) skips the four characters of "api.". Scheme and port are carried over from the
        // API address, while the path is cleared since it belongs to the API.
        site.setHost(host.mid(4));
        site.setPath(QString());
        const QString text = stripTrailingSlashes(site.toString(QUrl::StripTrailingSlash));
        return text.isEmpty() ? defaultWebsiteBaseUrl() : text;
    }
    return defaultWebsiteBaseUrl();
}

// Accepts https for any host, but plain http only for the three loopback names listed. A string
// without a host, such as a bare path, is refused. The host is compared as "::1" because QUrl
// returns IPv6 hosts without brackets.
bool AppSettings::isTrustedApiUrl(const QString &url)
{
    const QUrl parsed(url, QUrl::TolerantMode);
    if (!parsed.isValid() || parsed.host().isEmpty())
        return false;
    const QString scheme = parsed.scheme().toLower();
    const QString host = parsed.host().toLower();
    if (scheme == QLatin1String("https"))
        return true;
    return scheme == QLatin1String("http")
        && (host == QLatin1String("127.0.0.1") || host == QLatin1String("localhost") || host == QLatin1String("::1"));
}

bool AppSettings::isApiUrlTrusted() const
{
    return isTrustedApiUrl(apiBaseUrl());
}

// Provider keys appear only as has_key flags. The caller passes these in, for example from
// storedProviderKeys, so building the object needs no read of the secret store here.
QJsonObject AppSettings::aiConfigJson(const ProviderKeys &keys, bool signedIn) const
{
    QJsonObject openai{{QStringLiteral("enabled"), byokOpenAiEnabled()},
                       {QStringLiteral("has_key"), keys.openAi},
                       {QStringLiteral("base_url"), byokOpenAiBaseUrl()}};
    QJsonObject anthropic{{QStringLiteral("enabled"), byokAnthropicEnabled()},
                          {QStringLiteral("has_key"), keys.anthropic}};
    QJsonObject google{{QStringLiteral("enabled"), byokGoogleEnabled()},
                       {QStringLiteral("has_key"), keys.google}};
    return QJsonObject{
        {QStringLiteral("mode"), QStringLiteral("cloud")},
        {QStringLiteral("provider"), aiProvider()},
        {QStringLiteral("selected_model"), aiModel()},
        {QStringLiteral("timeout_ms"), aiTimeoutMs()},
        {QStringLiteral("agent_auto_apply_writes"), agentAutoApplyWrites()},
        {QStringLiteral("agent_permission_mode"), agentPermissionMode()},
        {QStringLiteral("debug_prompt_assembly"), debugPromptAssembly()},
        {QStringLiteral("signed_in"), signedIn},
        {QStringLiteral("cloud_api_base_url"), apiBaseUrl()},
        {QStringLiteral("byok_allowed"), true},
        {QStringLiteral("byok"),
         QJsonObject{{QStringLiteral("openai"), openai},
                     {QStringLiteral("anthropic"), anthropic},
                     {QStringLiteral("google"), google}}},
    };
}

// Applies the fields that are present and leaves settings for absent ones alone. Both byok_removed
// rejections come before the first setter, so they change nothing. A secret_store_failed result
// comes at the end: settings applied up to then stay in force, and keys of other providers may
// have been stored.
bool AppSettings::applyAiConfig(const QJsonObject &config, QString *errorCode, QString *errorMessage)
{
    // Fills whichever output pointers the caller supplied and returns false, so a failing branch
    // can report and leave in one statement.
    const auto fail = [&](const char *code, const QString &message) {
        if (errorCode)
            *errorCode = QString::fromLatin1(code);
        if (errorMessage)
            *errorMessage = message;
        return false;
    };
    if (config.contains(QLatin1String("api_key")) || config.contains(QLatin1String("base_url")))
        return fail("byok_removed",
                    tr("Direct provider keys/base_url are removed. Use byok.openai / byok.anthropic / byok.google"));
    if (config.contains(QLatin1String("provider"))) {
        const QString provider = config.value(QLatin1String("provider")).toString().trimmed().toLower();
        // Must be tested before setAiProvider, which would otherwise turn "openai" into the
        // default provider without telling the caller.
        if (provider == QLatin1String("openai"))
            return fail("byok_removed", tr("provider=openai is removed; use vorlex or scripted"));
        setAiProvider(provider);
    }
    // "selected_model" wins if both names are present, even when it is blank; setAiModel then
    // ignores it and "model" isn't consulted.
    if (config.contains(QLatin1String("selected_model")))
        setAiModel(config.value(QLatin1String("selected_model")).toString());
    else if (config.contains(QLatin1String("model")))
        setAiModel(config.value(QLatin1String("model")).toString());
    if (config.contains(QLatin1String("timeout_ms"))) {
        const QJsonValue timeout = config.value(QLatin1String("timeout_ms"));
        const double value = timeout.toDouble();
        // JSON numbers are doubles, so the value must be whole and within int range before the
        // cast. 1500.5, 3000000000 and the string "5000" are skipped without an error, while -5
        // passes this test and is then raised to 1000 by setAiTimeoutMs.
        if (timeout.isDouble() && std::floor(value) == value && value >= INT_MIN && value <= INT_MAX)
            setAiTimeoutMs(static_cast<int>(value));
    }

    bool keysStored = true;
    const QJsonObject byok = config.value(QLatin1String("byok")).toObject();
    // Applies one provider's block through member function pointers, so the three providers share
    // the same handling. An absent, empty or non-object block is skipped.
    const auto applyProvider = [&](const char *name, void (AppSettings::*setEnabled)(bool),
                                   bool (AppSettings::*setKey)(const QString &, QString *)) {
        const QJsonObject provider = byok.value(QLatin1String(name)).toObject();
        if (provider.isEmpty())
            return;
        // A value that isn't a boolean counts as false and switches the provider off.
        if (provider.contains(QLatin1String("enabled")))
            (this->*setEnabled)(provider.value(QLatin1String("enabled")).toBool(false));
        // Presence matters, not content: an "api_key" that is empty or not a string reaches the
        // setter as an empty key, so a caller that wants to keep the stored key must leave the
        // field out. The setter stands left of && so that it still runs after an earlier provider
        // failed.
        if (provider.contains(QLatin1String("api_key")))
            keysStored = (this->*setKey)(provider.value(QLatin1String("api_key")).toString(), nullptr) && keysStored;
        // The setter pointer identifies the OpenAI block, the only one whose base_url is used.
        if (setEnabled == &AppSettings::setByokOpenAiEnabled && provider.contains(QLatin1String("base_url")))
            setByokOpenAiBaseUrl(provider.value(QLatin1String("base_url")).toString());
    };
    if (!byok.isEmpty()) {
        applyProvider("openai", &AppSettings::setByokOpenAiEnabled, &AppSettings::setByokOpenAiApiKey);
        applyProvider("anthropic", &AppSettings::setByokAnthropicEnabled, &AppSettings::setByokAnthropicApiKey);
        applyProvider("google", &AppSettings::setByokGoogleEnabled, &AppSettings::setByokGoogleApiKey);
    }
    if (!keysStored)
        return fail("secret_store_failed", tr("The provider key could not be stored in the secure store"));
    return true;
}

// Runs once per store, guarded by its own marker key. An address already stored is treated as
// custom only if it differs from the default after trimming, removing trailing slashes and
// ignoring case; a blank or equivalent one is rewritten in the default's exact form.
void AppSettings::migrateOfficialApiDefault()
{
    if (hasKey(kMigrationOfficialApi))
        return;
    if (hasKey(kApiBaseUrl)) {
        const QString stored = stripTrailingSlashes(readValue(kApiBaseUrl).toString().trimmed());
        if (!stored.isEmpty() && stored.compare(defaultApiBaseUrl(), Qt::CaseInsensitive) != 0) {
            // Without this, apiBaseUrl would ignore the stored address, since the custom option
            // defaults to off.
            fillIfAbsent(kCustomApiBaseUrlEnabled, true);
        } else {
            writeValue(kApiBaseUrl, defaultApiBaseUrl());
            fillIfAbsent(kCustomApiBaseUrlEnabled, false);
        }
    } else {
        fillIfAbsent(kCustomApiBaseUrlEnabled, false);
    }
    // Written last, so a run that ends early leaves no marker and the steps are repeated next
    // time.
    writeValue(kMigrationOfficialApi, 1);
}
