#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

#include <cstdio>
#include <unistd.h>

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

// Chromium refuses to start as root without --no-sandbox, which the product
// never passes: a "google-chrome" wrapper in `dir`, put first on PATH, adds
// it. Home is `dir` too. Returns the wrapper's path, empty (and says why)
// when the browser is missing or the wrapper could not be written.
inline QString wrapChromium(const QString &dir, const QString &chromium = QStringLiteral("/usr/bin/chromium"))
{
    if (!QFile::exists(chromium)) {
        std::fprintf(stderr, "run scripts/deps.sh first\n");
        return {};
    }
    const QString wrapper = dir + QStringLiteral("/google-chrome");
    QFile file(wrapper);
    if (!file.open(QIODevice::WriteOnly))
        return {};
    file.write(QStringLiteral("#!/bin/sh\nHOME='%1' exec %2 %3 \"$@\"\n")
                   .arg(dir, chromium, ::geteuid() == 0 ? QStringLiteral("--no-sandbox") : QString())
                   .toLocal8Bit());
    file.close();
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("PATH", dir.toLocal8Bit() + ':' + qgetenv("PATH"));
    qputenv("HOME", dir.toLocal8Bit());
    return wrapper;
}

} // namespace BenchHome
