/*
 * Decides whether a DevTools command is refused, going by its method name alone; parameters are
 * not seen. The checks run in order, the first match supplies the reason, and a name that matches
 * none of them is allowed.
 */
#include "core/browser/browserautomation.h"

#include <QStringList>

bool BrowserAutomation::isCdpMethodDenied(const QString &method, QString *reason)
{
    // Surrounding spaces would make the prefix and whole-name tests below miss.
    const QString m = method.trimmed();
    // Returns true so that a check can end in one statement. The reason may be null, and stays
    // untouched when the method is allowed.
    const auto deny = [reason](const QString &text) {
        if (reason)
            *reason = text;
        return true;
    };
    if (m.startsWith(QLatin1String("Input.")))
        return deny(QStringLiteral("CDP Input.* methods are denied; use dedicated browser tools."));
    // Storage in all its domains: local/session storage, IndexedDB and the
    // cache hold the profile's data as much as Storage itself does.
    static const QStringList browserWide{
        QStringLiteral("Browser."),    QStringLiteral("Target."),     QStringLiteral("Storage."),
        QStringLiteral("Fetch."),      QStringLiteral("SystemInfo."), QStringLiteral("Tracing."),
        QStringLiteral("DOMStorage."), QStringLiteral("IndexedDB."),  QStringLiteral("CacheStorage."),
        QStringLiteral("Security."),
    };
    for (const QString &prefix : browserWide) {
        if (m.startsWith(prefix))
            return deny(QStringLiteral(
                "Browser-wide, storage, target-management, and system-level CDP commands are denied."));
    }
    static const QStringList navigation{QStringLiteral("Page.navigate"), QStringLiteral("Page.reload"),
                                        QStringLiteral("Page.navigateToHistoryEntry"),
                                        QStringLiteral("Page.handleJavaScriptDialog")};
    // Compares whole names, so Page.navigateToHistoryEntry needs its own entry beside
    // Page.navigate.
    if (navigation.contains(m))
        return deny(QStringLiteral("Use browser_navigate / dedicated tools instead of CDP navigation."));
    // Looks anywhere in the name: Network.getCookies is refused although no prefix above covers
    // Network.
    if (m.contains(QLatin1String("Cookie"), Qt::CaseInsensitive))
        return deny(QStringLiteral("Cookie CDP commands are denied."));
    if (m == QLatin1String("DOM.setFileInputFiles") || m.contains(QLatin1String("Download")))
        return deny(QStringLiteral("Filesystem-backed file input and download CDP commands are denied."));
    if (m.contains(QLatin1String("Permission")))
        return deny(QStringLiteral("Permission and download-behavior CDP commands are denied."));
    return false;
}
