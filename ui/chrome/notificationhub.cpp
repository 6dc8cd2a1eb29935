#include "ui/chrome/notificationhub.h"

#include "core/settings/appsettings.h"
#include "ui/theme/brandmark.h"

#include <QApplication>
#include <QSystemTrayIcon>

NotificationHub::NotificationHub(AppSettings *settings, QObject *parent)
    : IDesktopNotifier(parent)
    , m_settings(settings)
{
}

QSystemTrayIcon *NotificationHub::tray()
{
    if (m_tray)
        return m_tray;
    if (!qobject_cast<QApplication *>(QCoreApplication::instance()) || !QSystemTrayIcon::isSystemTrayAvailable())
        return nullptr;
    m_tray = new QSystemTrayIcon(this);
    m_tray->setObjectName(QStringLiteral("notificationHubTray"));
    QIcon icon = QApplication::windowIcon();
    if (icon.isNull())
        icon = QIcon(BrandMark::appIconPixmap(64));
    m_tray->setIcon(icon);
    m_tray->setToolTip(QStringLiteral("Vorlex"));
    connect(m_tray, &QSystemTrayIcon::messageClicked, this, [this] {
        if (m_lastProductId > 0)
            emit productMessageClicked(m_lastProductId);
    });
    m_tray->show();
    return m_tray;
}

bool NotificationHub::applicationActive()
{
    return qobject_cast<QGuiApplication *>(QCoreApplication::instance())
        && QGuiApplication::applicationState() == Qt::ApplicationActive;
}

void NotificationHub::notifySystem(const QString &title, const QString &text)
{
    if (!m_settings || !m_settings->boolPref(QStringLiteral("system_notifications")))
        return;
    if (m_settings->boolPref(QStringLiteral("prefer_notifications_same_as_chat")) && applicationActive())
        return;
    QSystemTrayIcon *icon = tray();
    if (!icon)
        return;
    m_lastProductId = 0;
    icon->showMessage(title, text.isEmpty() ? title : text, QSystemTrayIcon::Information, 4000);
}

void NotificationHub::notifyWarning(const QString &title, const QString &text)
{
    if (!m_settings || !m_settings->boolPref(QStringLiteral("warning_notifications")))
        return;
    QSystemTrayIcon *icon = tray();
    if (!icon)
        return;
    m_lastProductId = 0;
    icon->showMessage(title, text.isEmpty() ? title : text, QSystemTrayIcon::Warning, 5000);
}

bool NotificationHub::notifyProduct(qint64 id, const QString &title, const QString &body)
{
    if (id <= 0 || !m_settings || !m_settings->boolPref(QStringLiteral("product_announcements")))
        return false;
    if (m_settings->boolPref(QStringLiteral("prefer_notifications_same_as_chat")) && applicationActive())
        return false;
    QSystemTrayIcon *icon = tray();
    if (!icon)
        return false;
    m_lastProductId = id;
    icon->showMessage(title, body.isEmpty() ? title : body, QSystemTrayIcon::Information, 6000);
    return true;
}
