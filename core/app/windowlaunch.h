#pragma once

#include <QString>
#include <QStringList>

// Per-process window options: read from the command line, stored in the
// application object, turned back into arguments for a new window process.
struct WindowLaunch {
    bool newWindow = false;
    bool connectHost = false;
    QString openFolder;
    QString connectHostTarget;
    QString openUrl;

    [[nodiscard]] static WindowLaunch parse(const QStringList &args);
    [[nodiscard]] QStringList toArgs() const;
    [[nodiscard]] static bool startDetached(const WindowLaunch &launch, QString *error = nullptr);
    [[nodiscard]] static QString extractOpenUrl(const QStringList &args);

    [[nodiscard]] bool skipRestoreLastWorkspace() const;
    [[nodiscard]] bool skipLocalApi() const { return newWindow; }
};
