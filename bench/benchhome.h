#pragma once

#include <QByteArray>
#include <QString>

namespace BenchHome {

// Points home, config, data and the settings file at `home`, so the user's
// own are never touched, and runs offscreen unless a platform was chosen.
// Call before the application object exists.
inline void use(const QString &home)
{
    qputenv("HOME", home.toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", (home + QStringLiteral("/config")).toLocal8Bit());
    qputenv("XDG_DATA_HOME", (home + QStringLiteral("/data")).toLocal8Bit());
    qputenv("VORLEX_SETTINGS_INI", (home + QStringLiteral("/settings.ini")).toLocal8Bit());
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
}

} // namespace BenchHome
