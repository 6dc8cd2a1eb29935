/*
 * Backs the typed settings with key/value pairs in a SettingsFile and keeps tokens and API keys
 * apart in SecureStore. A plain getter goes through readValue(), which maps the key with
 * storeKey() and reads m_store under m_lock; unknown or out-of-range values are turned into a
 * usable one on the way out. A typical setter normalises its input, compares it with what the
 * getter returns, writes, and only then emits, so a slot that reads the setting back sees the new
 * value. Session and key setters ask SecureStore first and report through their return value
 * whether it took the change. The constructor publishes the object for live() and moves old stored
 * values forward before anyone gets the finished object from it.
 */
#include "core/settings/appsettings.h"

#include "core/settings/securestore.h"
#include "core/settings/settingsfile.h"
#include "core/app/workspacehandle.h"

#include <QAtomicPointer>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QLocale>
#include <QUrl>

namespace {
// The instance live() hands out. It is a plain pointer that owns nothing: the constructor sets it
// and the destructor clears it.
QAtomicPointer<AppSettings> g_liveSettings;

// These strings are the names under which values sit in the user's settings file. Changing one
// makes the stored value unreachable, and the getter falls back to its default, unless a migration
// carries the old key over.
const QString kLanguage = QStringLiteral("general/language");
const QString kThemeMode = QStringLiteral("general/themeMode");
const QString kLocalApiEnabled = QStringLiteral("localApi/enabled");
const QString kLocalApiPort = QStringLiteral("localApi/port");
const QString kLocalApiHost = QStringLiteral("localApi/host");
const QString kPrimarySideVisible = QStringLiteral("workbench/primarySideVisible");
const QString kAuxiliarySideVisible = QStringLiteral("workbench/auxiliarySideVisible");
const QString kStatusBarVisible = QStringLiteral("workbench/statusBarVisible");
const QString kBottomPanelVisible = QStringLiteral("workbench/bottomPanelVisible");
const QString kPrimarySideWidth = QStringLiteral("workbench/primarySideWidth");
const QString kAuxiliarySideWidth = QStringLiteral("workbench/auxiliarySideWidth");
const QString kBottomPanelHeight = QStringLiteral("workbench/bottomPanelHeight");
const QString kWindowGeometry = QStringLiteral("workbench/windowGeometry");
const QString kPinnedEditorTabs = QStringLiteral("workbench/pinnedEditorTabs");
const QString kActiveActivity = QStringLiteral("workbench/activeActivity");
const QString kLastSshTarget = QStringLiteral("workbench/lastSshTarget");
const QString kRecentWorkspaces = QStringLiteral("workbench/recentWorkspaces");
// A group, not a whole key: the text from workspaceExtrasKey() is appended after a slash, giving
// each workspace its own entry.
const QString kWorkspaceExtraFoldersGroup = QStringLiteral("workspace/extraFolders");
const QString kUserId = QStringLiteral("session/userId");
const QString kUserEmail = QStringLiteral("session/userEmail");
const QString kUserFullName = QStringLiteral("session/userFullName");
const QString kAuthPromptSkipped = QStringLiteral("session/authPromptSkipped");
const QString kAccessTokenExpiresAtMs = QStringLiteral("session/accessTokenExpiresAtMs");
const QString kCachedEntitlementsJson = QStringLiteral("session/cachedEntitlementsJson");
const QString kCachedProductInboxJson = QStringLiteral("session/cachedProductInboxJson");
// Plain-text place of the access token, kept here only so that it can be moved into SecureStore or
// removed. kLegacyWebSearchApiKey plays the same part for the search key.
const QString kLegacyAccessToken = QStringLiteral("session/accessToken");
const QString kWebSearchProvider = QStringLiteral("network/webSearchProvider");
const QString kLegacyWebSearchApiKey = QStringLiteral("network/webSearchApiKey");
const QString kShellSandboxLevel = QStringLiteral("shell/sandboxLevel");
const QString kShellConfineToWorkspace = QStringLiteral("shell/confineToWorkspace");
const QString kShellDenyNetworkByDefault = QStringLiteral("shell/denyNetworkByDefault");
const QString kShellAllowPrefixes = QStringLiteral("shell/allowPrefixes");
const QString kShellExtraDenyPatterns = QStringLiteral("shell/extraDenyPatterns");

// Entry names inside SecureStore, a namespace separate from the settings keys above. Renaming one
// loses sight of the secret stored under the old name.
const char kAccessTokenEntry[] = "accessToken";
const char kRefreshTokenEntry[] = "refreshToken";
const char kWebSearchApiKeyEntry[] = "webSearchApiKey";

// The loopback address, so by default only programs on the same machine can reach the local API.
const QString kDefaultLocalApiHost = QStringLiteral("127.0.0.1");
constexpr int kDefaultLocalApiPort = 17300;
constexpr int kMaxRecentWorkspaces = 8;

// Reads a list kept as one newline-separated string. Trimming also removes the carriage return of
// Windows line ends: "git status\r\n\n  ls " gives "git status" and "ls". Empty text gives an
// empty list.
QStringList splitLines(const QString &text)
{
    QStringList out;
    for (const QString &line : text.split(QLatin1Char('\n'))) {
        const QString trimmed = line.trimmed();
        if (!trimmed.isEmpty())
            out.append(trimmed);
    }
    return out;
}

// Order and duplicates are kept; a caller that wants unique entries, such as
// setPinnedEditorTabs(), removes repeats itself.
QStringList trimmedNonEmpty(const QStringList &list)
{
    QStringList out;
    for (const QString &entry : list) {
        const QString trimmed = entry.trimmed();
        if (!trimmed.isEmpty())
            out.append(trimmed);
    }
    return out;
}
} // namespace

AppSettings::AppSettings(QObject *parent)
    : QObject(parent)
{
    m_store = std::make_unique<SettingsFile>(QString::fromUtf8(qgetenv("VORLEX_SETTINGS_INI")));
    // The store has to exist before this line, since another thread may call live() and read a
    // setting at once. The release store pairs with the acquire load in live(), so that thread
    // also sees m_store filled in.
    g_liveSettings.storeRelease(this);
    // Nothing changed is lost on quit, even when the object outlives it.
    if (QCoreApplication *app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, [this] { m_store->sync(); });

    // The system locale is consulted only while no language is stored. Writing the choice down
    // fixes it, so a later change of the system locale does not switch the language of an existing
    // installation. "fa_IR" from the system gives Persian, "de_DE" gives English.
    if (!hasKey(kLanguage)) {
        const bool persian = QLocale::system().name().startsWith(QLatin1String("fa"));
        writeValue(kLanguage, persian ? QStringLiteral("fa_IR") : QStringLiteral("en"));
    }
    migrateLegacySecrets();
    migrateAgentApplyNowDefault();
    migrateOfficialApiDefault();
    migrateAgentDrivenAllowAllDefault();
}

AppSettings::~AppSettings()
{
    // Clears the pointer only if it still names this object, so destroying an older instance does
    // not withdraw a newer one. It comes before the store is released, so that live() stops
    // handing out an object whose store is gone.
    g_liveSettings.testAndSetOrdered(this, nullptr);
    // Writes what is still pending.
    m_store.reset();
}

// Null before the first instance is built and after the published one is destroyed, so callers
// must check. The pointer does not keep the object alive.
AppSettings *AppSettings::live()
{
    return g_liveSettings.loadAcquire();
}

// Every access to m_store in this file goes through this mapping; a key passed to the store
// directly could miss the value written here.
QString AppSettings::storeKey(const QString &key)
{
    // QSettings writes a group named "general" as "[%General]" and reads it
    // back as "General", so "general/..." keys would not survive a restart.
    if (key.startsWith(QLatin1String("general/")))
        return QLatin1String("General") + key.mid(7);
    // The cut at 7 keeps the slash: "general/language" becomes "General" plus "/language". Keys of
    // other groups pass unchanged.
    return key;
}

// The fallback applies only when the key is absent. A stored value of the wrong kind comes back as
// it is, and the caller's conversion or clamping has to deal with it.
QVariant AppSettings::readValue(const QString &key, const QVariant &fallback) const
{
    QMutexLocker lock(&m_lock);
    return m_store->value(storeKey(key), fallback);
}

void AppSettings::writeValue(const QString &key, const QVariant &value)
{
    QMutexLocker lock(&m_lock);
    m_store->setValue(storeKey(key), value);
}

void AppSettings::removeKey(const QString &key)
{
    QMutexLocker lock(&m_lock);
    m_store->remove(storeKey(key));
}

bool AppSettings::hasKey(const QString &key) const
{
    QMutexLocker lock(&m_lock);
    return m_store->contains(storeKey(key));
}

// Check and write happen under one hold of the lock, so a value that another thread stores in
// between cannot be overwritten. Calling hasKey() and then writeValue() would leave that gap. No
// signal is emitted.
void AppSettings::fillIfAbsent(const QString &key, const QVariant &value)
{
    QMutexLocker lock(&m_lock);
    if (!m_store->contains(storeKey(key)))
        m_store->setValue(storeKey(key), value);
}

// Gives an empty string both for a missing entry and for a failed read, as the reason is not
// passed on. Code that must tell the two apart uses holdsSecret().
QString AppSettings::readSecret(const char *entry)
{
    return QString::fromUtf8(SecureStore::read(QLatin1String(entry)));
}

bool AppSettings::holdsSecret(const char *entry, const QString &value)
{
    QString issue;
    const QString stored = QString::fromUtf8(SecureStore::read(QLatin1String(entry), &issue));
    // A match on a non-empty value is proof enough. Two empty values match also when the read
    // failed, so an empty match counts only if no issue was reported, or if the issue is that
    // there is no keyring at all. Otherwise the caller goes on to write or remove, rather than
    // report a secret as gone when it may still be there.
    return stored == value && (!value.isEmpty() || issue.isEmpty() || issue == SecureStore::noKeyringText());
}

// Stored as UTF-8, which readSecret() and holdsSecret() decode in the same way; the encodings must
// change together. Emits nothing, so announcing the change is left to the caller.
bool AppSettings::setSecret(const char *entry, const QString &value, QString *keyringIssue)
{
    return SecureStore::write(QLatin1String(entry), value.toUtf8(), keyringIssue);
}

// Moves secrets that were kept as plain text in the settings file into SecureStore. A value
// already in the secure store wins, and the plain one is then just dropped.
void AppSettings::migrateLegacySecrets()
{
    const std::pair<QString, const char *> pairs[] = {{kLegacyAccessToken, kAccessTokenEntry},
                                                      {kLegacyWebSearchApiKey, kWebSearchApiKeyEntry}};
    for (const auto &[plainKey, entry] : pairs) {
        // Tested first, so a start with no plain copies left makes no call to the secure store,
        // which may be slow to answer.
        if (!hasKey(plainKey))
            continue;
        // The condition below relies on short-circuit order: an empty plain value skips the store,
        // an occupied entry skips the write, and only a failed write reaches the continue. The
        // plain copy then stays, and the move is tried again when the next AppSettings is built.
        const QString plain = readValue(plainKey).toString();
        // The plain copy goes only once the secure store holds a value.
        if (!plain.isEmpty() && readSecret(entry).isEmpty() && !setSecret(entry, plain))
            continue;
        removeKey(plainKey);
    }
}

// These texts are the stored form and must be ones themeModeFromString() understands, or a saved
// mode reads back as System. System itself and any number outside the enum give "system".
QString AppSettings::themeModeToString(ThemeMode mode)
{
    switch (mode) {
    case ThemeMode::Light:
        return QStringLiteral("light");
    case ThemeMode::Dark:
        return QStringLiteral("dark");
    case ThemeMode::VsCodeLight:
        return QStringLiteral("vscode_light");
    case ThemeMode::VsCodeDark:
        return QStringLiteral("vscode_dark");
    case ThemeMode::System:
        break;
    }
    return QStringLiteral("system");
}

// Matches words anywhere in the name, ignoring case. "Default Dark Modern" and "Default Dark+"
// give VsCodeDark, "Visual Studio Light" gives Light, and "Monokai" gives no mode, which leaves
// the decision to the caller.
std::optional<AppSettings::ThemeMode> AppSettings::themeModeForVsCodeTheme(const QString &theme)
{
    const auto has = [&theme](const char *word) { return theme.contains(QLatin1String(word), Qt::CaseInsensitive); };
    const bool styled = has("Modern") || has("Rivode") || has("+");
    // The styled tests must come before the plain ones, since "Default Light+" also contains
    // "Light" and would otherwise end as the plain Light mode.
    if (has("Light") && styled)
        return ThemeMode::VsCodeLight;
    if (has("Dark") && styled)
        return ThemeMode::VsCodeDark;
    if (has("Dark"))
        return ThemeMode::Dark;
    if (has("Light"))
        return ThemeMode::Light;
    return std::nullopt;
}

// The match is exact and case-sensitive, so "Dark" reads as System. The VS Code modes are accepted
// in three spellings, but themeModeToString() writes only the one with the underscore.
AppSettings::ThemeMode AppSettings::themeModeFromString(const QString &text)
{
    if (text == QLatin1String("light"))
        return ThemeMode::Light;
    if (text == QLatin1String("dark"))
        return ThemeMode::Dark;
    if (text == QLatin1String("vscode_light") || text == QLatin1String("vscode-light")
        || text == QLatin1String("vscodelight"))
        return ThemeMode::VsCodeLight;
    if (text == QLatin1String("vscode_dark") || text == QLatin1String("vscode-dark")
        || text == QLatin1String("vscodedark"))
        return ThemeMode::VsCodeDark;
    return ThemeMode::System;
}

// SourceControl is stored as "scm". Explorer doubles as the result for a number outside the enum,
// matching the fallback in activityFromString().
QString AppSettings::activityToString(Activity activity)
{
    switch (activity) {
    case Activity::Search:
        return QStringLiteral("search");
    case Activity::Terminal:
        return QStringLiteral("terminal");
    case Activity::SourceControl:
        return QStringLiteral("scm");
    case Activity::Agents:
        return QStringLiteral("agents");
    case Activity::Explorer:
        break;
    }
    return QStringLiteral("explorer");
}

// Accepts aliases besides the stored form: "git" and "sourceControl" for "scm", "ai" and "chat"
// for "agents". An alias found in the file is replaced by the stored form only when a different
// activity is set.
AppSettings::Activity AppSettings::activityFromString(const QString &text)
{
    if (text == QLatin1String("search"))
        return Activity::Search;
    if (text == QLatin1String("terminal"))
        return Activity::Terminal;
    if (text == QLatin1String("scm") || text == QLatin1String("git") || text == QLatin1String("sourceControl"))
        return Activity::SourceControl;
    if (text == QLatin1String("agents") || text == QLatin1String("ai") || text == QLatin1String("chat"))
        return Activity::Agents;
    return Activity::Explorer;
}

// The bounds are the first and last enumerators, Explorer at 0 and Agents at 4, so this rejects
// numbers cast to Activity from outside. An enumerator added after Agents is refused until the
// upper bound is raised.
bool AppSettings::isSidebarActivity(Activity activity)
{
    const int value = static_cast<int>(activity);
    return value >= 0 && value <= 4;
}

QString AppSettings::language() const
{
    return readValue(kLanguage, QStringLiteral("en")).toString();
}

void AppSettings::setLanguage(const QString &language)
{
    if (this->language() == language)
        return;
    writeValue(kLanguage, language);
    emit languageChanged(language);
}

AppSettings::ThemeMode AppSettings::themeMode() const
{
    return themeModeFromString(readValue(kThemeMode, QStringLiteral("system")).toString());
}

void AppSettings::setThemeMode(ThemeMode mode)
{
    if (themeMode() == mode)
        return;
    writeValue(kThemeMode, themeModeToString(mode));
    emit themeModeChanged(mode);
}

bool AppSettings::localApiEnabled() const
{
    return readValue(kLocalApiEnabled, true).toBool();
}

void AppSettings::setLocalApiEnabled(bool enabled)
{
    if (localApiEnabled() == enabled)
        return;
    writeValue(kLocalApiEnabled, enabled);
    emit localApiSettingsChanged();
}

// The default 17300 is used only when no port is stored. A stored 0, a negative number or text
// that is no number (which converts to 0) reads as 1.
int AppSettings::localApiPort() const
{
    return qMax(1, readValue(kLocalApiPort, kDefaultLocalApiPort).toInt());
}

void AppSettings::setLocalApiPort(int port)
{
    const int normalised = qMax(1, port);
    if (localApiPort() == normalised)
        return;
    writeValue(kLocalApiPort, normalised);
    emit localApiSettingsChanged();
}

QString AppSettings::localApiHost() const
{
    return readValue(kLocalApiHost, kDefaultLocalApiHost).toString();
}

// A blank host means the loopback default, so clearing the field never stores an empty address.
// The default is written out like any other value, not expressed by removing the key.
void AppSettings::setLocalApiHost(const QString &host)
{
    QString normalised = host.trimmed();
    if (normalised.isEmpty())
        normalised = kDefaultLocalApiHost;
    if (localApiHost() == normalised)
        return;
    writeValue(kLocalApiHost, normalised);
    emit localApiSettingsChanged();
}

bool AppSettings::primarySideVisible() const
{
    return readValue(kPrimarySideVisible, true).toBool();
}

void AppSettings::setPrimarySideVisible(bool visible)
{
    if (primarySideVisible() == visible)
        return;
    writeValue(kPrimarySideVisible, visible);
    emit primarySideVisibleChanged(visible);
}

bool AppSettings::auxiliarySideVisible() const
{
    return readValue(kAuxiliarySideVisible, false).toBool();
}

void AppSettings::setAuxiliarySideVisible(bool visible)
{
    if (auxiliarySideVisible() == visible)
        return;
    writeValue(kAuxiliarySideVisible, visible);
    emit auxiliarySideVisibleChanged(visible);
}

bool AppSettings::statusBarVisible() const
{
    return readValue(kStatusBarVisible, true).toBool();
}

void AppSettings::setStatusBarVisible(bool visible)
{
    if (statusBarVisible() == visible)
        return;
    writeValue(kStatusBarVisible, visible);
    emit statusBarVisibleChanged(visible);
}

bool AppSettings::bottomPanelVisible() const
{
    return readValue(kBottomPanelVisible, false).toBool();
}

void AppSettings::setBottomPanelVisible(bool visible)
{
    if (bottomPanelVisible() == visible)
        return;
    writeValue(kBottomPanelVisible, visible);
    emit bottomPanelVisibleChanged(visible);
}

// Clamped on reading as well as on writing, because the file may hold a smaller number than the
// setter lets through. The minimum here and in the setter must stay equal, or the setter would
// compare against a value it can never store.
int AppSettings::primarySideWidth() const
{
    return qMax(180, readValue(kPrimarySideWidth, 260).toInt());
}

// With 260 stored, a width of 100 is written as 180 and announced; a following 150 also becomes
// 180, equals the current value and does nothing. Both side widths and the panel height share
// layoutGeometryChanged(), which carries no value, so listeners read the sizes back.
void AppSettings::setPrimarySideWidth(int width)
{
    const int normalised = qMax(180, width);
    if (primarySideWidth() == normalised)
        return;
    writeValue(kPrimarySideWidth, normalised);
    emit layoutGeometryChanged();
}

int AppSettings::auxiliarySideWidth() const
{
    return qMax(200, readValue(kAuxiliarySideWidth, 280).toInt());
}

void AppSettings::setAuxiliarySideWidth(int width)
{
    const int normalised = qMax(200, width);
    if (auxiliarySideWidth() == normalised)
        return;
    writeValue(kAuxiliarySideWidth, normalised);
    emit layoutGeometryChanged();
}

int AppSettings::bottomPanelHeight() const
{
    return qMax(120, readValue(kBottomPanelHeight, 180).toInt());
}

void AppSettings::setBottomPanelHeight(int height)
{
    const int normalised = qMax(120, height);
    if (bottomPanelHeight() == normalised)
        return;
    writeValue(kBottomPanelHeight, normalised);
    emit layoutGeometryChanged();
}

QByteArray AppSettings::windowGeometry() const
{
    return readValue(kWindowGeometry).toByteArray();
}

// An empty geometry is ignored, not treated as a reset, so the last usable one survives. No signal
// is emitted.
void AppSettings::setWindowGeometry(const QByteArray &geometry)
{
    if (geometry.isEmpty() || windowGeometry() == geometry)
        return;
    writeValue(kWindowGeometry, geometry);
}

QStringList AppSettings::pinnedEditorTabs() const
{
    return readValue(kPinnedEditorTabs).toStringList();
}

// Keeps the first occurrence of each tab and the given order: " a", "b", "a" is stored as "a",
// "b". The comparison minds order, so moving a tab counts as a change.
void AppSettings::setPinnedEditorTabs(const QStringList &tabs)
{
    QStringList normalised;
    for (const QString &tab : trimmedNonEmpty(tabs)) {
        if (!normalised.contains(tab))
            normalised.append(tab);
    }
    if (pinnedEditorTabs() == normalised)
        return;
    writeValue(kPinnedEditorTabs, normalised);
}

AppSettings::Activity AppSettings::activeActivity() const
{
    return activityFromString(readValue(kActiveActivity, QStringLiteral("explorer")).toString());
}

void AppSettings::setActiveActivity(Activity activity)
{
    if (activeActivity() == activity)
        return;
    writeValue(kActiveActivity, activityToString(activity));
    emit activeActivityChanged(activity);
}

QString AppSettings::lastSshTarget() const
{
    return readValue(kLastSshTarget).toString().trimmed();
}

// A blank target removes the key, and the getter then returns an empty string, so "none" has a
// single stored form.
void AppSettings::setLastSshTarget(const QString &target)
{
    const QString normalised = target.trimmed();
    if (lastSshTarget() == normalised)
        return;
    if (normalised.isEmpty())
        removeKey(kLastSshTarget);
    else
        writeValue(kLastSshTarget, normalised);
}

// Not const because reading may write: when the migrated list differs from the stored one it is
// saved at once, so later calls find nothing to change. That rewrite is not announced.
QStringList AppSettings::recentWorkspaces()
{
    const QStringList stored = readValue(kRecentWorkspaces).toStringList();
    const QStringList migrated = WorkspaceHandle::migrateRecentList(stored);
    if (migrated != stored)
        writeValue(kRecentWorkspaces, migrated);
    return migrated;
}

void AppSettings::addRecentWorkspace(const QString &pathOrUri)
{
    const WorkspaceHandle handle = WorkspaceHandle::parse(pathOrUri);
    if (!handle.isValid())
        return;
    const QString uri = handle.uri();
    const QStringList current = recentWorkspaces();
    QStringList list = current;
    // Removing before prepending keeps an entry from appearing twice. It compares the handle's URI
    // text, so it relies on the list from recentWorkspaces() holding entries in that same form.
    list.removeAll(uri);
    list.prepend(uri);
    while (list.size() > kMaxRecentWorkspaces)
        list.removeLast();
    // True when the workspace was at the front already; reopening it then neither writes nor
    // emits.
    if (list == current)
        return;
    writeValue(kRecentWorkspaces, list);
    emit recentWorkspacesChanged();
}

void AppSettings::clearRecentWorkspaces()
{
    if (recentWorkspaces().isEmpty())
        return;
    removeKey(kRecentWorkspaces);
    emit recentWorkspacesChanged();
}

// Flattens a path into a single key segment, since QSettings takes slashes as group separators.
// "C:/Work/App/" loses its last slash and its capitals and becomes "c__work_app". Spellings that
// differ only in case share one entry. Changing any step here cuts existing workspaces off from
// their stored folders.
QString AppSettings::workspaceExtrasKey(const QString &workspace)
{
    QString key = QDir::toNativeSeparators(QDir::cleanPath(workspace)).toLower();
    key.replace(QLatin1Char('\\'), QLatin1Char('/'));
    key.replace(QLatin1Char('/'), QLatin1Char('_'));
    key.replace(QLatin1Char(':'), QLatin1Char('_'));
    return key.isEmpty() ? QStringLiteral("_") : key;
}

QStringList AppSettings::extraFoldersForWorkspace(const QString &workspace) const
{
    if (workspace.trimmed().isEmpty())
        return {};
    return readValue(kWorkspaceExtraFoldersGroup + QLatin1Char('/') + workspaceExtrasKey(workspace)).toStringList();
}

// Folders are trimmed and cleaned before the duplicate check, so "/src/lib/" and "/src/./lib" end
// as one "/src/lib". An empty result removes the key, so workspaces without extra folders leave
// nothing in the file. No signal is emitted.
void AppSettings::setExtraFoldersForWorkspace(const QString &workspace, const QStringList &folders)
{
    if (workspace.trimmed().isEmpty())
        return;
    QStringList normalised;
    for (const QString &folder : folders) {
        const QString cleaned = QDir::cleanPath(folder.trimmed());
        if (!cleaned.isEmpty() && !normalised.contains(cleaned))
            normalised.append(cleaned);
    }
    if (normalised == extraFoldersForWorkspace(workspace))
        return;
    const QString key = kWorkspaceExtraFoldersGroup + QLatin1Char('/') + workspaceExtrasKey(workspace);
    if (normalised.isEmpty())
        removeKey(key);
    else
        writeValue(key, normalised);
}

// 0 stands for no stored user, which is also what clearSession() leads to by removing the key.
int AppSettings::userId() const
{
    return readValue(kUserId, 0).toInt();
}

void AppSettings::setUserId(int id)
{
    if (userId() == id)
        return;
    writeValue(kUserId, id);
    emit sessionChanged();
}

QString AppSettings::userEmail() const
{
    return readValue(kUserEmail).toString();
}

void AppSettings::setUserEmail(const QString &email)
{
    if (userEmail() == email)
        return;
    writeValue(kUserEmail, email);
    emit sessionChanged();
}

QString AppSettings::userFullName() const
{
    return readValue(kUserFullName).toString();
}

void AppSettings::setUserFullName(const QString &name)
{
    if (userFullName() == name)
        return;
    writeValue(kUserFullName, name);
    emit sessionChanged();
}

bool AppSettings::authPromptSkipped() const
{
    return readValue(kAuthPromptSkipped, false).toBool();
}

void AppSettings::setAuthPromptSkipped(bool skipped)
{
    if (authPromptSkipped() == skipped)
        return;
    writeValue(kAuthPromptSkipped, skipped);
}

qint64 AppSettings::accessTokenExpiresAtMs() const
{
    return readValue(kAccessTokenExpiresAtMs, qint64(0)).toLongLong();
}

// Anything below 1 means "no known expiry" and removes the key, after which the getter returns 0.
// The value is a point in time in milliseconds since the epoch, not a duration. No signal is
// emitted.
void AppSettings::setAccessTokenExpiresAtMs(qint64 ms)
{
    if (ms < 1) {
        removeKey(kAccessTokenExpiresAtMs);
        return;
    }
    if (accessTokenExpiresAtMs() == ms)
        return;
    writeValue(kAccessTokenExpiresAtMs, ms);
}

// Turns a lifetime into a point in time by this machine's clock: 3600 becomes the current time
// plus 3,600,000 ms. Call it when the token arrives, as any delay moves the expiry later. Zero or
// less clears the expiry.
void AppSettings::setAccessTokenExpiresInSeconds(qint64 seconds)
{
    if (seconds <= 0) {
        setAccessTokenExpiresAtMs(0);
        return;
    }
    setAccessTokenExpiresAtMs(QDateTime::currentMSecsSinceEpoch() + seconds * 1000);
}

QByteArray AppSettings::cachedEntitlementsJson() const
{
    return readValue(kCachedEntitlementsJson).toByteArray();
}

// The bytes are stored as given, without parsing, comparing or announcing; empty input clears the
// cache. The product inbox cache below works the same way.
void AppSettings::setCachedEntitlementsJson(const QByteArray &json)
{
    if (json.isEmpty())
        removeKey(kCachedEntitlementsJson);
    else
        writeValue(kCachedEntitlementsJson, json);
}

void AppSettings::clearCachedEntitlements()
{
    removeKey(kCachedEntitlementsJson);
}

QByteArray AppSettings::cachedProductInboxJson() const
{
    return readValue(kCachedProductInboxJson).toByteArray();
}

void AppSettings::setCachedProductInboxJson(const QByteArray &json)
{
    if (json.isEmpty())
        removeKey(kCachedProductInboxJson);
    else
        writeValue(kCachedProductInboxJson, json);
}

void AppSettings::clearCachedProductInbox()
{
    removeKey(kCachedProductInboxJson);
}

QString AppSettings::accessToken() const
{
    return readSecret(kAccessTokenEntry);
}

QString AppSettings::refreshToken() const
{
    return readSecret(kRefreshTokenEntry);
}

// The result is read by position, so values.at(0) and values.at(1) depend on the order of the
// names in the request.
std::pair<QString, QString> AppSettings::sessionTokens() const
{
    const QList<QByteArray> values =
        SecureStore::read(QStringList{QLatin1String(kAccessTokenEntry), QLatin1String(kRefreshTokenEntry)});
    return {QString::fromUtf8(values.at(0)), QString::fromUtf8(values.at(1))};
}

// When the token is stored already this returns true without a write or a signal, and keyringIssue
// is left untouched. When the write fails nothing is emitted, so listeners do not act on a token
// that was not kept.
bool AppSettings::setAccessToken(const QString &token, QString *keyringIssue)
{
    if (holdsSecret(kAccessTokenEntry, token))
        return true;
    if (!setSecret(kAccessTokenEntry, token, keyringIssue))
        return false;
    emit sessionTokensChanged();
    emit sessionChanged();
    return true;
}

bool AppSettings::setRefreshToken(const QString &token, QString *keyringIssue)
{
    if (holdsSecret(kRefreshTokenEntry, token))
        return true;
    if (!setSecret(kRefreshTokenEntry, token, keyringIssue))
        return false;
    emit sessionTokensChanged();
    emit sessionChanged();
    return true;
}

// Removes the access token alone; the refresh token, the expiry and the user fields stay.
// clearSession() is the one that ends the whole session.
bool AppSettings::clearAccessToken(QString *keyringIssue)
{
    if (holdsSecret(kAccessTokenEntry, QString()))
        return true;
    if (!SecureStore::remove(QLatin1String(kAccessTokenEntry), keyringIssue))
        return false;
    emit sessionTokensChanged();
    emit sessionChanged();
    return true;
}

// The user fields are written and both signals sent even when the tokens could not be stored; only
// the return value tells, so callers must check it. The token expiry is not set here and needs its
// own call.
bool AppSettings::setSession(const QString &accessToken, const QString &refreshToken, int userId,
                             const QString &email, const QString &fullName, QString *keyringIssue)
{
    // One conversation for both: a keyring that does not answer costs one call time-out.
    const QStringList entries{QLatin1String(kAccessTokenEntry), QLatin1String(kRefreshTokenEntry)};
    // Names and values are paired by position: access token first, refresh token second, as in
    // sessionTokens().
    const bool stored =
        SecureStore::write(entries, QList<QByteArray>{accessToken.toUtf8(), refreshToken.toUtf8()}, keyringIssue);
    removeKey(kLegacyAccessToken);
    writeValue(kUserId, userId);
    writeValue(kUserEmail, email);
    writeValue(kUserFullName, fullName);
    emit sessionTokensChanged();
    emit sessionChanged();
    return stored;
}

// Settings that belong to the installation, such as the web search key and authPromptSkipped, are
// left alone. The signals go out last, so a listener finds the user fields already gone.
bool AppSettings::clearSession(QString *keyringIssue)
{
    const bool removed = SecureStore::remove(
        QStringList{QLatin1String(kAccessTokenEntry), QLatin1String(kRefreshTokenEntry)}, keyringIssue);
    // The old plain token has to go too: with the secure entry empty, migrateLegacySecrets() would
    // move it back in at the next start.
    for (const QString &key : {kLegacyAccessToken, kAccessTokenExpiresAtMs, kCachedEntitlementsJson,
                               kCachedProductInboxJson, kUserId, kUserEmail, kUserFullName})
        removeKey(key);
    emit sessionTokensChanged();
    emit sessionChanged();
    return removed;
}

// Normalised on reading as well, so a hand-edited " Brave" works and an unknown name falls back to
// "ddg". The web search and shell setters that emit all use aiSettingsChanged().
QString AppSettings::webSearchProvider() const
{
    const QString value = readValue(kWebSearchProvider, QStringLiteral("ddg")).toString().trimmed().toLower();
    return value == QLatin1String("brave") || value == QLatin1String("serpapi") ? value : QStringLiteral("ddg");
}

void AppSettings::setWebSearchProvider(const QString &provider)
{
    QString normalised = provider.trimmed().toLower();
    if (normalised != QLatin1String("brave") && normalised != QLatin1String("serpapi"))
        normalised = QStringLiteral("ddg");
    if (webSearchProvider() == normalised)
        return;
    writeValue(kWebSearchProvider, normalised);
    emit aiSettingsChanged();
}

QString AppSettings::webSearchApiKey() const
{
    return readSecret(kWebSearchApiKeyEntry);
}

QLatin1String AppSettings::webSearchApiKeyEntry()
{
    return QLatin1String(kWebSearchApiKeyEntry);
}

// Expects the lower-case names webSearchProvider() returns; anything else gets the DuckDuckGo
// host.
QString AppSettings::defaultWebSearchHost(const QString &provider)
{
    if (provider == QLatin1String("brave"))
        return QStringLiteral("api.search.brave.com");
    if (provider == QLatin1String("serpapi"))
        return QStringLiteral("serpapi.com");
    return QStringLiteral("html.duckduckgo.com");
}

namespace {
// Unknown providers share the "ddg" entry, in step with the fallback in defaultWebSearchHost(), so
// the stored host and the default always concern the same service.
QString webSearchHostKey(const QString &provider)
{
    const QString name = provider == QLatin1String("brave") || provider == QLatin1String("serpapi")
        ? provider
        : QStringLiteral("ddg");
    return QStringLiteral("network/webSearchHost/") + name;
}

// A host and an optional port, nothing more: a path, user or query would
// change where the search (and its key) goes.
bool isBareAuthority(const QString &value)
{
    if (value.isEmpty())
        return false;
    const QUrl url(QStringLiteral("https://") + value, QUrl::StrictMode);
    return url.isValid() && !url.host().isEmpty() && url.userInfo().isEmpty() && url.path().isEmpty()
        && !url.hasQuery() && !url.hasFragment();
}
} // namespace

QString AppSettings::webSearchHost(const QString &provider) const
{
    const QString value = readValue(webSearchHostKey(provider)).toString().trimmed();
    return isBareAuthority(value) ? value : defaultWebSearchHost(provider);
}

// Storing nothing for the default host lets the setting follow defaultWebSearchHost() if that
// changes. Other text is stored as trimmed and judged by webSearchHost() on each read, which
// covers edits to the file as well. No signal is emitted.
void AppSettings::setWebSearchHost(const QString &provider, const QString &host)
{
    const QString value = host.trimmed();
    if (value.isEmpty() || value == defaultWebSearchHost(provider))
        removeKey(webSearchHostKey(provider));
    else
        writeValue(webSearchHostKey(provider), value);
}

bool AppSettings::setWebSearchApiKey(const QString &key, QString *keyringIssue)
{
    if (holdsSecret(kWebSearchApiKeyEntry, key))
        return true;
    if (!setSecret(kWebSearchApiKeyEntry, key, keyringIssue))
        return false;
    // Done only after the secure store took the key. If a plain copy stayed behind and the user
    // later cleared the key, migrateLegacySecrets() would bring the old one back.
    removeKey(kLegacyWebSearchApiKey);
    emit aiSettingsChanged();
    return true;
}

// Unlike the setter, this neither trims nor lowers the case, so a hand-edited "Off" reads as
// "soft". Any unknown level does the same, which means a typing error cannot switch the level to
// "off".
QString AppSettings::shellSandboxLevel() const
{
    const QString value = readValue(kShellSandboxLevel, QStringLiteral("soft")).toString();
    return value == QLatin1String("off") || value == QLatin1String("restricted") ? value : QStringLiteral("soft");
}

void AppSettings::setShellSandboxLevel(const QString &level)
{
    QString normalised = level.trimmed().toLower();
    if (normalised != QLatin1String("off") && normalised != QLatin1String("restricted"))
        normalised = QStringLiteral("soft");
    if (shellSandboxLevel() == normalised)
        return;
    writeValue(kShellSandboxLevel, normalised);
    emit aiSettingsChanged();
}

bool AppSettings::shellConfineToWorkspace() const
{
    return readValue(kShellConfineToWorkspace, true).toBool();
}

void AppSettings::setShellConfineToWorkspace(bool confine)
{
    if (shellConfineToWorkspace() == confine)
        return;
    writeValue(kShellConfineToWorkspace, confine);
    emit aiSettingsChanged();
}

bool AppSettings::shellDenyNetworkByDefault() const
{
    return readValue(kShellDenyNetworkByDefault, false).toBool();
}

void AppSettings::setShellDenyNetworkByDefault(bool deny)
{
    if (shellDenyNetworkByDefault() == deny)
        return;
    writeValue(kShellDenyNetworkByDefault, deny);
    emit aiSettingsChanged();
}

QStringList AppSettings::shellAllowPrefixes() const
{
    return splitLines(readValue(kShellAllowPrefixes).toString());
}

// Kept as one newline-joined string that splitLines() takes apart again, so a prefix must not
// contain a line break, or it reads back as two. An empty list is stored as empty text and reads
// back as empty. Order and duplicates are kept.
void AppSettings::setShellAllowPrefixes(const QStringList &prefixes)
{
    const QStringList normalised = trimmedNonEmpty(prefixes);
    if (shellAllowPrefixes() == normalised)
        return;
    writeValue(kShellAllowPrefixes, normalised.join(QLatin1Char('\n')));
    emit aiSettingsChanged();
}

QStringList AppSettings::shellExtraDenyPatterns() const
{
    return splitLines(readValue(kShellExtraDenyPatterns).toString());
}

// Same stored form and the same rule about line breaks as the allow prefixes. Patterns are kept as
// plain text and not checked here.
void AppSettings::setShellExtraDenyPatterns(const QStringList &patterns)
{
    const QStringList normalised = trimmedNonEmpty(patterns);
    if (shellExtraDenyPatterns() == normalised)
        return;
    writeValue(kShellExtraDenyPatterns, normalised.join(QLatin1Char('\n')));
    emit aiSettingsChanged();
}
