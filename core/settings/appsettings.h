#pragma once

#include "core/settings/settingsfile.h"

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QRecursiveMutex>
#include <QString>

#include <optional>
#include <QStringList>
#include <QVariant>

#include <memory>
#include <utility>

struct PreferenceDef;

// The one persistent settings store. Getters read the store's values in
// memory; setters normalise, compare first and neither write nor emit for an
// equal value, and the store's own thread writes the file a moment later, so
// no getter or setter waits on the disk. Secrets never enter the settings
// file: they live in SecureStore. A recursive lock keeps the read-then-write
// steps whole next to the reads that other threads make through live().
class AppSettings final : public QObject {
    Q_OBJECT
public:
    enum class ThemeMode { System = 0, Light = 1, Dark = 2, VsCodeLight = 3, VsCodeDark = 4 };
    Q_ENUM(ThemeMode)
    enum class Activity { Explorer = 0, Search = 1, Terminal = 2, SourceControl = 3, Agents = 4 };
    Q_ENUM(Activity)

    explicit AppSettings(QObject *parent = nullptr);
    ~AppSettings() override;

    [[nodiscard]] static AppSettings *live();
    [[nodiscard]] SettingsFile *store() const { return m_store.get(); }

    [[nodiscard]] static QString themeModeToString(ThemeMode mode);
    [[nodiscard]] static ThemeMode themeModeFromString(const QString &text);
    // The mode for a VS Code theme name ("workbench.colorTheme"); none when no word of it matches.
    [[nodiscard]] static std::optional<ThemeMode> themeModeForVsCodeTheme(const QString &theme);
    [[nodiscard]] static QString activityToString(Activity activity);
    [[nodiscard]] static Activity activityFromString(const QString &text);
    [[nodiscard]] static bool isSidebarActivity(Activity activity);
    // The key under which QSettings keeps a settings key (see the .cpp).
    [[nodiscard]] static QString storeKey(const QString &key);

    // General and appearance
    [[nodiscard]] QString language() const;
    void setLanguage(const QString &language);
    [[nodiscard]] ThemeMode themeMode() const;
    void setThemeMode(ThemeMode mode);

    // Local API
    [[nodiscard]] bool localApiEnabled() const;
    void setLocalApiEnabled(bool enabled);
    [[nodiscard]] int localApiPort() const;
    void setLocalApiPort(int port);
    [[nodiscard]] QString localApiHost() const;
    void setLocalApiHost(const QString &host);

    // Workbench layout
    [[nodiscard]] bool primarySideVisible() const;
    void setPrimarySideVisible(bool visible);
    [[nodiscard]] bool auxiliarySideVisible() const;
    void setAuxiliarySideVisible(bool visible);
    [[nodiscard]] bool statusBarVisible() const;
    void setStatusBarVisible(bool visible);
    [[nodiscard]] bool bottomPanelVisible() const;
    void setBottomPanelVisible(bool visible);
    [[nodiscard]] int primarySideWidth() const;
    void setPrimarySideWidth(int width);
    [[nodiscard]] int auxiliarySideWidth() const;
    void setAuxiliarySideWidth(int width);
    [[nodiscard]] int bottomPanelHeight() const;
    void setBottomPanelHeight(int height);
    [[nodiscard]] QByteArray windowGeometry() const;
    void setWindowGeometry(const QByteArray &geometry);
    [[nodiscard]] QStringList pinnedEditorTabs() const;
    void setPinnedEditorTabs(const QStringList &tabs);
    [[nodiscard]] Activity activeActivity() const;
    void setActiveActivity(Activity activity);
    [[nodiscard]] QString lastSshTarget() const;
    void setLastSshTarget(const QString &target);

    // Workspace lists
    [[nodiscard]] QStringList recentWorkspaces();
    void addRecentWorkspace(const QString &pathOrUri);
    void clearRecentWorkspaces();
    [[nodiscard]] QStringList extraFoldersForWorkspace(const QString &workspace) const;
    void setExtraFoldersForWorkspace(const QString &workspace, const QStringList &folders);
    [[nodiscard]] static QString workspaceExtrasKey(const QString &workspace);

    // Session. The secret setters return whether the secret store took the value.
    [[nodiscard]] int userId() const;
    void setUserId(int id);
    [[nodiscard]] QString userEmail() const;
    void setUserEmail(const QString &email);
    [[nodiscard]] QString userFullName() const;
    void setUserFullName(const QString &name);
    [[nodiscard]] bool authPromptSkipped() const;
    void setAuthPromptSkipped(bool skipped);
    [[nodiscard]] qint64 accessTokenExpiresAtMs() const;
    void setAccessTokenExpiresAtMs(qint64 ms);
    void setAccessTokenExpiresInSeconds(qint64 seconds);
    [[nodiscard]] QByteArray cachedEntitlementsJson() const;
    void setCachedEntitlementsJson(const QByteArray &json);
    void clearCachedEntitlements();
    [[nodiscard]] QByteArray cachedProductInboxJson() const;
    void setCachedProductInboxJson(const QByteArray &json);
    void clearCachedProductInbox();
    [[nodiscard]] QString accessToken() const;
    [[nodiscard]] QString refreshToken() const;
    // The access and the refresh token in one conversation with the secure store.
    [[nodiscard]] std::pair<QString, QString> sessionTokens() const;
    [[nodiscard]] bool setAccessToken(const QString &token, QString *keyringIssue = nullptr);
    [[nodiscard]] bool setRefreshToken(const QString &token, QString *keyringIssue = nullptr);
    // False, with nothing announced, when a copy is or may be left.
    [[nodiscard]] bool clearAccessToken(QString *keyringIssue = nullptr);
    // Both reach the secure store, which may wait seconds on the keyring:
    // off the GUI thread. `keyringIssue` receives why the keyring was passed over.
    [[nodiscard]] bool setSession(const QString &accessToken, const QString &refreshToken, int userId,
                                  const QString &email, const QString &fullName, QString *keyringIssue = nullptr);
    // False when a token is or may be left in the secure store; the rest of the session goes all the same.
    [[nodiscard]] bool clearSession(QString *keyringIssue = nullptr);

    // Web search and shell
    [[nodiscard]] QString webSearchProvider() const;
    void setWebSearchProvider(const QString &provider);
    [[nodiscard]] QString webSearchApiKey() const;
    [[nodiscard]] bool setWebSearchApiKey(const QString &key, QString *keyringIssue = nullptr);
    // Where each search service ("ddg", "brave", "serpapi") is reached: a host
    // with an optional ":port", always over HTTPS. A value that is not a bare
    // host reads as the service's public host.
    [[nodiscard]] QString webSearchHost(const QString &provider) const;
    void setWebSearchHost(const QString &provider, const QString &host);
    [[nodiscard]] static QString defaultWebSearchHost(const QString &provider);
    [[nodiscard]] QString shellSandboxLevel() const;
    void setShellSandboxLevel(const QString &level);
    [[nodiscard]] bool shellConfineToWorkspace() const;
    void setShellConfineToWorkspace(bool confine);
    [[nodiscard]] bool shellDenyNetworkByDefault() const;
    void setShellDenyNetworkByDefault(bool deny);
    [[nodiscard]] QStringList shellAllowPrefixes() const;
    void setShellAllowPrefixes(const QStringList &prefixes);
    [[nodiscard]] QStringList shellExtraDenyPatterns() const;
    void setShellExtraDenyPatterns(const QStringList &patterns);

    // AI, model and provider configuration (appsettings_ai.cpp)
    [[nodiscard]] QString aiProvider() const;
    void setAiProvider(const QString &provider);
    [[nodiscard]] QString aiModel() const;
    void setAiModel(const QString &modelId);
    [[nodiscard]] QString autoOptimizeFor() const;
    void setAutoOptimizeFor(const QString &value);
    [[nodiscard]] int aiTimeoutMs() const;
    void setAiTimeoutMs(int ms);
    [[nodiscard]] bool debugPromptAssembly() const;
    void setDebugPromptAssembly(bool on);
    // "ask", "allow_safe" (the default) or "allow_all"; unknown text reads "ask".
    [[nodiscard]] QString agentPermissionMode() const;
    void setAgentPermissionMode(const QString &mode);
    [[nodiscard]] QString agentProtocol() const;
    void setAgentProtocol(const QString &protocol);
    [[nodiscard]] bool agentAutoApplyWrites() const;
    void setAgentAutoApplyWrites(bool on);
    [[nodiscard]] bool modelFast(const QString &modelId) const;
    [[nodiscard]] QString modelEffort(const QString &modelId) const;
    void setModelFast(const QString &modelId, bool on);
    void setModelEffort(const QString &modelId, const QString &effort);
    [[nodiscard]] bool byokOpenAiEnabled() const;
    void setByokOpenAiEnabled(bool on);
    [[nodiscard]] bool byokAnthropicEnabled() const;
    void setByokAnthropicEnabled(bool on);
    [[nodiscard]] bool byokGoogleEnabled() const;
    void setByokGoogleEnabled(bool on);
    [[nodiscard]] QString byokOpenAiApiKey() const;
    [[nodiscard]] bool setByokOpenAiApiKey(const QString &key, QString *keyringIssue = nullptr);
    [[nodiscard]] QString byokAnthropicApiKey() const;
    [[nodiscard]] bool setByokAnthropicApiKey(const QString &key, QString *keyringIssue = nullptr);
    [[nodiscard]] QString byokGoogleApiKey() const;
    [[nodiscard]] bool setByokGoogleApiKey(const QString &key, QString *keyringIssue = nullptr);
    // The user's own provider keys and the web search key.
    struct StoredKeys {
        QString openAi;
        QString anthropic;
        QString google;
        QString webSearch;
    };
    // All of them in one conversation with the secure store, which may wait
    // seconds on the keyring: off the GUI thread, as are the key setters.
    [[nodiscard]] static StoredKeys storedKeys(QString *keyringIssue = nullptr);
    // Which of the user's own provider keys are stored (not empty).
    struct ProviderKeys {
        bool openAi = false;
        bool anthropic = false;
        bool google = false;
        bool operator==(const ProviderKeys &) const = default;
    };
    // Read in one conversation with the secure store: off the GUI thread.
    [[nodiscard]] static ProviderKeys storedProviderKeys();
    [[nodiscard]] QString byokOpenAiBaseUrl() const;
    void setByokOpenAiBaseUrl(const QString &url);
    [[nodiscard]] QString byokApiKeyForProvider(const QString &provider) const;
    [[nodiscard]] QString byokBaseUrlForProvider(const QString &provider) const;
    [[nodiscard]] QString byokProviderForModel(const QString &modelId) const;
    // The provider whose own key a model would go with once it is switched on,
    // key or none: no secret-store read.
    [[nodiscard]] QString byokEnabledProviderForModel(const QString &modelId) const;
    [[nodiscard]] static QString defaultApiBaseUrl();
    [[nodiscard]] static QString defaultWebsiteBaseUrl();
    [[nodiscard]] bool customApiBaseUrlEnabled() const;
    void setCustomApiBaseUrlEnabled(bool enabled);
    [[nodiscard]] QString apiBaseUrl() const;
    void setApiBaseUrl(const QString &url);
    [[nodiscard]] QString websiteBaseUrl() const;
    [[nodiscard]] static bool isTrustedApiUrl(const QString &url);
    [[nodiscard]] bool isApiUrlTrusted() const;
    // The AI configuration document. What it says of the secrets comes from
    // the caller (whether each provider key is stored, whether signed in), so
    // building it never waits on the keyring; the keys themselves are never
    // part of it.
    [[nodiscard]] QJsonObject aiConfigJson(const ProviderKeys &keys, bool signedIn) const;
    // Writes provider keys: off the GUI thread.
    [[nodiscard]] bool applyAiConfig(const QJsonObject &config, QString *errorCode = nullptr,
                                     QString *errorMessage = nullptr);

    // Preference values (appsettings_prefs.cpp); any thread.
    [[nodiscard]] QVariant preference(const QString &id) const;
    [[nodiscard]] bool boolPref(const QString &id) const;
    [[nodiscard]] int intPref(const QString &id) const;
    [[nodiscard]] double doublePref(const QString &id) const;
    [[nodiscard]] QString stringPref(const QString &id) const;
    [[nodiscard]] QStringList listPref(const QString &id) const;
    void setPreference(const QString &id, const QVariant &value);
    void mergeAccountPrefs(const QJsonObject &values);
    [[nodiscard]] QJsonObject accountPrefsPayload() const;

signals:
    void languageChanged(const QString &language);
    void themeModeChanged(AppSettings::ThemeMode mode);
    void apiBaseUrlChanged(const QString &url);
    void customApiBaseUrlEnabledChanged(bool enabled);
    void localApiSettingsChanged();
    void aiSettingsChanged();
    void sessionChanged();
    // The stored tokens changed (sessionChanged follows).
    void sessionTokensChanged();
    // A provider key ("openai", "anthropic", "google") was stored or removed;
    // emitted on the thread that stored it, after aiSettingsChanged.
    void providerKeyStored(const QString &provider, bool present);
    void primarySideVisibleChanged(bool visible);
    void auxiliarySideVisibleChanged(bool visible);
    void statusBarVisibleChanged(bool visible);
    void bottomPanelVisibleChanged(bool visible);
    void layoutGeometryChanged();
    void activeActivityChanged(AppSettings::Activity activity);
    void recentWorkspacesChanged();
    void preferenceChanged(const QString &id);

private:
    [[nodiscard]] QVariant readValue(const QString &key, const QVariant &fallback = QVariant()) const;
    void writeValue(const QString &key, const QVariant &value);
    void removeKey(const QString &key);
    [[nodiscard]] bool hasKey(const QString &key) const;
    [[nodiscard]] static QVariant decodeStored(const PreferenceDef &def, const QVariant &value);
    [[nodiscard]] QJsonObject modelParameters() const;
    [[nodiscard]] static QString readSecret(const char *entry);
    // True when the store is known to hold `value` already (for an empty one:
    // to hold nothing, which a locked or silent keyring cannot tell).
    [[nodiscard]] static bool holdsSecret(const char *entry, const QString &value);
    [[nodiscard]] bool setSecret(const char *entry, const QString &value, QString *keyringIssue = nullptr);
    [[nodiscard]] bool setByokKey(const char *entry, const QString &provider, const QString &key,
                                  QString *keyringIssue);
    [[nodiscard]] static QLatin1String webSearchApiKeyEntry();

    void migrateLegacySecrets();
    void migrateAgentApplyNowDefault();
    void migrateOfficialApiDefault();
    void migrateAgentDrivenAllowAllDefault();
    void fillIfAbsent(const QString &key, const QVariant &value);

    std::unique_ptr<SettingsFile> m_store;
    mutable QRecursiveMutex m_lock;
};
