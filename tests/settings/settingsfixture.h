#pragma once

#include "core/settings/appsettings.h"
#include "core/settings/securestore.h"
#include "core/settings/settingsfile.h"
#include "tests/support/testenv.h"

#include <QDir>
#include <QSettings>
#include <QUuid>
#include <QVariantMap>

#include <memory>

// Each test gets a settings file and a secret folder of its own: fresh() points
// VORLEX_SETTINGS_INI at a new file, seed() writes raw values into it before
// the store is opened, open() constructs the store.
namespace SettingsFixture {

inline QString &currentIni()
{
    static QString path;
    return path;
}

inline void fresh()
{
    currentIni() = TestEnv::root() + QStringLiteral("/ini/")
        + QUuid::createUuid().toString(QUuid::WithoutBraces) + QStringLiteral(".ini");
    QDir().mkpath(TestEnv::root() + QStringLiteral("/ini"));
    qputenv("VORLEX_SETTINGS_INI", currentIni().toUtf8());
    QDir(SecureStore::folder()).removeRecursively();
    QFile::remove(SecureStore::folder());
}

inline void seed(const QVariantMap &values)
{
    QSettings raw(currentIni(), QSettings::IniFormat);
    for (auto it = values.begin(); it != values.end(); ++it)
        raw.setValue(AppSettings::storeKey(it.key()), it.value());
    raw.sync();
}

inline std::unique_ptr<AppSettings> open()
{
    return std::make_unique<AppSettings>();
}

// What the open store has changed is written first: the file holds it once
// its writer has been.
inline void flushLive()
{
    if (AppSettings *live = AppSettings::live())
        live->store()->sync();
}

// What the file holds right now, read by a separate QSettings object.
inline QVariant raw(const QString &key)
{
    flushLive();
    QSettings reader(currentIni(), QSettings::IniFormat);
    return reader.value(AppSettings::storeKey(key));
}

inline bool rawHas(const QString &key)
{
    flushLive();
    QSettings reader(currentIni(), QSettings::IniFormat);
    return reader.contains(AppSettings::storeKey(key));
}

// Makes every secret write fail: the secret folder's place is taken by a file.
inline void breakSecretStore()
{
    QDir(SecureStore::folder()).removeRecursively();
    QDir().mkpath(QFileInfo(SecureStore::folder()).path());
    QFile blocker(SecureStore::folder());
    blocker.open(QIODevice::WriteOnly);
    blocker.write("x");
}

} // namespace SettingsFixture
