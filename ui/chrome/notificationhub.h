#pragma once

#include "core/account/desktopnotifier.h"

class AppSettings;
class QSystemTrayIcon;

// Desktop notices through the system tray, each kind behind its preference.
// Without a settings store or a tray (offscreen, a desktop without one)
// nothing is shown and product notices report false.
class NotificationHub final : public IDesktopNotifier {
    Q_OBJECT
public:
    explicit NotificationHub(AppSettings *settings, QObject *parent = nullptr);

    void notifySystem(const QString &title, const QString &text) override;
    void notifyWarning(const QString &title, const QString &text) override;
    [[nodiscard]] bool notifyProduct(qint64 id, const QString &title, const QString &body) override;

private:
    // The tray icon, made and shown on first use; null without a tray.
    QSystemTrayIcon *tray();
    [[nodiscard]] static bool applicationActive();

    AppSettings *m_settings;
    QSystemTrayIcon *m_tray = nullptr;
    qint64 m_lastProductId = 0;
};
