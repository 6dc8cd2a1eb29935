/*
 * Keeps the settings in a QSettings store that the constructor picks once. Setters compare the
 * wanted value with what the getter returns, then write and emit one shared change signal. The
 * newest object is also published through an atomic pointer, which live() reads.
 */
#include "core/appsettings.h"

#include <QAtomicPointer>
#include <QSettings>

namespace {
QAtomicPointer<AppSettings> g_liveSettings;

const QString kLocalApiEnabled = QStringLiteral("localApi/enabled");
const QString kLocalApiPort = QStringLiteral("localApi/port");
const QString kLocalApiHost = QStringLiteral("localApi/host");
const QString kDefaultLocalApiHost = QStringLiteral("127.0.0.1");
constexpr int kDefaultLocalApiPort = 17300;
}

AppSettings::AppSettings(QObject *parent)
    : QObject(parent)
{
    const QByteArray ini = qgetenv("VORLEX_SETTINGS_INI");
    // An empty variable counts as unset.
    if (!ini.isEmpty())
        m_store = new QSettings(QString::fromUtf8(ini), QSettings::IniFormat, this);
    else
        m_store = new QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Vorlex"),
                                QStringLiteral("Vorlex"), this);
    g_liveSettings.storeRelease(this);
}

AppSettings::~AppSettings()
{
    // Clears the pointer only while it still names this object, so destroying an older instance
    // leaves a newer one published.
    g_liveSettings.testAndSetOrdered(this, nullptr);
}

AppSettings *AppSettings::live()
{
    return g_liveSettings.loadAcquire();
}

bool AppSettings::localApiEnabled() const
{
    return m_store->value(kLocalApiEnabled, true).toBool();
}

void AppSettings::setLocalApiEnabled(bool enabled)
{
    // Compares with the effective value: enabling while the key is absent matches the default, so
    // nothing is written.
    if (localApiEnabled() == enabled)
        return;
    m_store->setValue(kLocalApiEnabled, enabled);
    emit localApiSettingsChanged();
}

int AppSettings::localApiPort() const
{
    // A stored value that is no number converts to 0 and reads as 1. The default applies only when
    // the key is missing.
    return qMax(1, m_store->value(kLocalApiPort, kDefaultLocalApiPort).toInt());
}

void AppSettings::setLocalApiPort(int port)
{
    const int normalised = qMax(1, port);
    if (localApiPort() == normalised)
        return;
    m_store->setValue(kLocalApiPort, normalised);
    emit localApiSettingsChanged();
}

QString AppSettings::localApiHost() const
{
    return m_store->value(kLocalApiHost, kDefaultLocalApiHost).toString();
}

void AppSettings::setLocalApiHost(const QString &host)
{
    QString normalised = host.trimmed();
    if (normalised.isEmpty())
        normalised = kDefaultLocalApiHost;
    if (localApiHost() == normalised)
        return;
    m_store->setValue(kLocalApiHost, normalised);
    emit localApiSettingsChanged();
}

bool AppSettings::boolPref(const QString &id) const
{
    return m_store->value(QStringLiteral("prefs/%1").arg(id), false).toBool();
}
