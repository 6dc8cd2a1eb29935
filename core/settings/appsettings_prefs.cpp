/*
 * Reads and writes preferences by id, taking type, default and storage key from the PreferenceDef
 * found for that id. A read goes either to a dedicated getter or to the store under m_lock, then
 * through decodeStored. A write is normalised by the same function, dropped when it equals the
 * current value, stored, and announced by signals. Account sync sits on top of these two paths and
 * converts to and from JSON, while the two migrations write straight to the store and leave a
 * marker key so that they run once.
 */
#include "core/settings/appsettings.h"

#include "core/settings/preferencesyncrules.h"
#include "core/settings/settingsfile.h"
#include "core/settings/userpreferences.h"

#include <QJsonArray>

#include <limits>

namespace {
const QString kDefaultModel = QStringLiteral("default_model");
const QString kAutoOptimizeForId = QStringLiteral("auto_optimize_for");
const QString kCommandAllowlist = QStringLiteral("command_allowlist");
const QString kStatusBarVisibleId = QStringLiteral("status_bar_visible");
const QString kRemoteControlEnabled = QStringLiteral("remote_control_enabled");
const QString kInlineDiffs = QStringLiteral("inline_diffs");
const QString kShadowWorkspace = QStringLiteral("enable_shadow_workspace");

const QString kAgentAutoApplyWrites = QStringLiteral("ai/agentAutoApplyWrites");
const QString kMigrationApplyNow = QStringLiteral("migrations/agentApplyNowDefault");
const QString kMigrationAllowAll = QStringLiteral("migrations/agentDrivenAllowAllDefault");
const QString kPrefInlineDiffs = QStringLiteral("prefs/inline_diffs");
const QString kPrefShadowWorkspace = QStringLiteral("prefs/enable_shadow_workspace");
const QString kPrefTerminalAiChecks = QStringLiteral("prefs/terminal_ai_checks");
const QString kShellDenyNetworkByDefault = QStringLiteral("shell/denyNetworkByDefault");

QVariant fromJson(const PreferenceDef &def, const QJsonValue &value)
{
    switch (def.type) {
    case PreferenceDef::Bool:
        return value.isBool() ? value.toBool() : def.defaultValue.toBool();
    // A JSON number counts as an int when it is whole and within int range: 3.0 gives 3, while 3.5
    // or the string "3" gives the default.
    case PreferenceDef::Int: {
        const double number = value.toDouble();
        const bool integral = value.isDouble() && number == static_cast<double>(static_cast<qint64>(number))
            && number >= std::numeric_limits<int>::min() && number <= std::numeric_limits<int>::max();
        return integral ? static_cast<int>(number) : def.defaultValue.toInt();
    }
    case PreferenceDef::Double:
        return value.isDouble() ? value.toDouble() : def.defaultValue.toDouble();
    case PreferenceDef::List: {
        QStringList list;
        // Array entries are trimmed, and entries that are blank or not strings are dropped, so ["
        // a ", 5, ""] becomes ["a"].
        if (value.isArray()) {
            for (const QJsonValue &element : value.toArray()) {
                const QString text = element.toString().trimmed();
                if (!text.isEmpty())
                    list.append(text);
            }
        } else if (value.isString()) {
            list = value.toString().split(QLatin1Char('\n'));
        }
        return list;
    }
    case PreferenceDef::String:
    case PreferenceDef::Enum:
        // An enum option is not checked here; decodeStored does that once setPreference receives
        // the value.
        return value.toString();
    }
    return def.defaultValue;
}

QJsonValue toJson(const PreferenceDef &def, const QVariant &value)
{
    switch (def.type) {
    case PreferenceDef::Bool:
        return value.toBool();
    case PreferenceDef::Int:
        return value.toInt();
    case PreferenceDef::Double:
        return value.toDouble();
    case PreferenceDef::List:
        return QJsonArray::fromStringList(value.toStringList());
    case PreferenceDef::String:
    case PreferenceDef::Enum:
        return value.toString();
    }
    return QJsonValue(QJsonValue::Null);
}
} // namespace

// Brings a raw variant to the declared type, both for values read from the store and for values
// handed to setPreference, so the equality test there compares like with like.
QVariant AppSettings::decodeStored(const PreferenceDef &def, const QVariant &value)
{
    if (!value.isValid())
        return def.defaultValue;
    switch (def.type) {
    case PreferenceDef::Bool:
        return value.toBool();
    case PreferenceDef::Int:
        return value.toInt();
    case PreferenceDef::Double:
        return value.toDouble();
    case PreferenceDef::List:
        return value.toStringList();
    case PreferenceDef::String:
        return value.toString();
    case PreferenceDef::Enum: {
        const QString text = value.toString();
        // With the options default and compact, a stored "wide" reads as the row's default. An
        // enum without options accepts whatever text it holds.
        if (!def.options.isEmpty() && !def.options.contains(text))
            return def.defaultValue;
        return text;
    }
    }
    return def.defaultValue;
}

QVariant AppSettings::preference(const QString &id) const
{
    const PreferenceDef *def = UserPreferences::find(id);
    // An unknown id yields an invalid variant, which the typed readers below turn into false, 0 or
    // an empty value.
    if (!def)
        return {};
    // These four ids have getters of their own. The routes table in setPreference covers the same
    // four; an id added in one place needs its counterpart in the other, or reads and writes would
    // part.
    if (id == kDefaultModel)
        return aiModel();
    if (id == kAutoOptimizeForId)
        return autoOptimizeFor();
    if (id == kCommandAllowlist)
        return shellAllowPrefixes();
    if (id == kStatusBarVisibleId)
        return statusBarVisible();
    const QString key = UserPreferences::resolvedStorageKey(*def);
    QVariant stored;
    {
        QMutexLocker lock(&m_lock);
        // Until the preference has a stored value, it follows localApiEnabled(). The lock is
        // released first, so this scope does not hold m_lock while that getter runs.
        if (id == kRemoteControlEnabled && !m_store->contains(key)) {
            lock.unlock();
            return localApiEnabled();
        }
        stored = m_store->value(key, def->defaultValue);
    }
    return decodeStored(*def, stored);
}

bool AppSettings::boolPref(const QString &id) const
{
    return preference(id).toBool();
}

int AppSettings::intPref(const QString &id) const
{
    return preference(id).toInt();
}

double AppSettings::doublePref(const QString &id) const
{
    return preference(id).toDouble();
}

QString AppSettings::stringPref(const QString &id) const
{
    return preference(id).toString();
}

QStringList AppSettings::listPref(const QString &id) const
{
    return preference(id).toStringList();
}

void AppSettings::setPreference(const QString &id, const QVariant &value)
{
    const PreferenceDef *def = UserPreferences::find(id);
    if (!def)
        return;
    const QVariant next = decodeStored(*def, value);
    // Writing the current value stops here without a signal, and an absent key stays absent when
    // the value equals its default.
    if (preference(id) == next)
        return;
    // Preferences that live under a settings key of their own go through that key's setter.
    using Route = void (*)(AppSettings *, const QVariant &);
    static const QHash<QString, Route> routes{
        {kDefaultModel, [](AppSettings *s, const QVariant &v) { s->setAiModel(v.toString()); }},
        {kAutoOptimizeForId, [](AppSettings *s, const QVariant &v) { s->setAutoOptimizeFor(v.toString()); }},
        {kCommandAllowlist, [](AppSettings *s, const QVariant &v) { s->setShellAllowPrefixes(v.toStringList()); }},
        {kStatusBarVisibleId, [](AppSettings *s, const QVariant &v) { s->setStatusBarVisible(v.toBool()); }},
    };
    // QHash::value gives a null function pointer for an id without a route, and such ids fall
    // through to the generic store path.
    if (const Route route = routes.value(id)) {
        route(this, next);
        emit preferenceChanged(id);
        return;
    }
    // Keeps the separate local API setting in step; the preference is still stored under its own
    // key below.
    if (id == kRemoteControlEnabled)
        setLocalApiEnabled(next.toBool());
    const bool derivesAutoApply = id == kInlineDiffs || id == kShadowWorkspace;
    {
        QMutexLocker lock(&m_lock);
        m_store->setValue(UserPreferences::resolvedStorageKey(*def), next);
        // Runs after the new preference is in the store and under the same lock, so the derived
        // flag is computed with the new value in place.
        if (derivesAutoApply)
            m_store->setValue(kAgentAutoApplyWrites, agentAutoApplyWrites());
    }
    // Emitted after the lock scope has closed, so a directly connected slot can read preferences
    // again.
    emit preferenceChanged(id);
    if (derivesAutoApply)
        emit aiSettingsChanged();
}

void AppSettings::mergeAccountPrefs(const QJsonObject &values)
{
    // The guards of this machine are its own: an account may tighten one,
    // never loosen it, and sets only what the rules let it.
    for (auto it = values.begin(); it != values.end(); ++it) {
        const PreferenceDef *def = UserPreferences::find(it.key());
        // Local rows are skipped whatever the account sends; inline_diffs, for example, cannot be
        // set this way.
        if (!def || def->scope != PreferenceDef::Account)
            continue;
        const QVariant current = preference(def->id);
        const QVariant accepted = PreferenceSyncRules::acceptedValue(def->id, current, fromJson(*def, it.value()));
        if (accepted != current)
            setPreference(def->id, accepted);
    }
}

QJsonObject AppSettings::accountPrefsPayload() const
{
    QJsonObject payload;
    for (const QString &id : UserPreferences::accountIds()) {
        const PreferenceDef *def = UserPreferences::find(id);
        // Reading through preference() means that an unset preference is sent with its effective
        // value, such as its default.
        if (def)
            payload.insert(id, toJson(*def, preference(id)));
    }
    return payload;
}

void AppSettings::migrateAgentApplyNowDefault()
{
    QMutexLocker lock(&m_lock);
    if (m_store->contains(kMigrationApplyNow))
        return;
    // A review choice kept only in the older setting must survive: with no
    // preference stored, writing "off" would turn auto-apply back on.
    const bool reviewChosen = m_store->contains(kAgentAutoApplyWrites) && !m_store->value(kAgentAutoApplyWrites).toBool()
        && !m_store->contains(kPrefInlineDiffs) && !m_store->contains(kPrefShadowWorkspace);
    // reviewChosen has to be computed before these fills, because they create the keys it tests. A
    // stored auto-apply of false with neither preference present gives inline_diffs true.
    fillIfAbsent(kPrefInlineDiffs, reviewChosen);
    fillIfAbsent(kPrefShadowWorkspace, false);
    fillIfAbsent(kAgentAutoApplyWrites, true);
    // Written last; its presence, not its value, makes later runs return at once.
    m_store->setValue(kMigrationApplyNow, 1);
}

void AppSettings::migrateAgentDrivenAllowAllDefault()
{
    QMutexLocker lock(&m_lock);
    if (m_store->contains(kMigrationAllowAll))
        return;
    // The permission mode is left alone: its fresh default asks before
    // writes and commands, and a stored choice is the user's.
    fillIfAbsent(kPrefTerminalAiChecks, false);
    // The fill leaves a stored choice untouched and is called with m_lock held.
    fillIfAbsent(kShellDenyNetworkByDefault, false);
    m_store->setValue(kMigrationAllowAll, 1);
}
