#include "ui/chrome/notificationhub.h"

#include "core/events/eventbus.h"
#include "core/settings/appsettings.h"
#include "ui/theme/brandmark.h"

#include <QApplication>
#include <QFileInfo>
#include <QSystemTrayIcon>

#ifdef Q_OS_WIN
#include "ui/chrome/notificationhub_win.h"
#endif

NotificationHub::NotificationHub(AppSettings *settings, QObject *parent)
    : NotificationHub(settings, nullptr, parent)
{
}

NotificationHub::NotificationHub(AppSettings *settings, EventBus *bus, QObject *parent)
    : IDesktopNotifier(parent)
    , m_settings(settings)
    , m_bus(bus)
{
    if (m_bus)
        connect(m_bus, &EventBus::eventPublished, this, &NotificationHub::onEvent);
}

bool NotificationHub::hasTray()
{
    showTray();
    return m_tray != nullptr;
}

void NotificationHub::showTray()
{
    if (m_trayLookedUp)
        return;
    m_trayLookedUp = true;
    if (!qobject_cast<QApplication *>(QCoreApplication::instance()) || !QSystemTrayIcon::isSystemTrayAvailable())
        return;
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
    m_lastProductId = 0;
    if (!hasTray())
        return;
    m_tray->showMessage(title, text.isEmpty() ? title : text, QSystemTrayIcon::Information, 4000);
}

void NotificationHub::notifyWarning(const QString &title, const QString &text)
{
    if (!m_settings || !m_settings->boolPref(QStringLiteral("warning_notifications")))
        return;
    m_lastProductId = 0;
    if (!hasTray())
        return;
    m_tray->showMessage(title, text.isEmpty() ? title : text, QSystemTrayIcon::Warning, 5000);
}

bool NotificationHub::notifyProduct(qint64 id, const QString &title, const QString &body)
{
    if (id <= 0 || !m_settings || !m_settings->boolPref(QStringLiteral("product_announcements")))
        return false;
    if (m_settings->boolPref(QStringLiteral("prefer_notifications_same_as_chat")) && applicationActive())
        return false;
    if (!hasTray())
        return false;
    m_lastProductId = id;
    m_tray->showMessage(title, body.isEmpty() ? title : body, QSystemTrayIcon::Information, 6000);
    return true;
}

NotificationHub::CompletionSound NotificationHub::completionSoundFor(bool enabled, const QString &path, bool isFile)
{
    if (!enabled)
        return CompletionSound::None;
    // The name is exact; blanks alone name no file.
    return !path.trimmed().isEmpty() && isFile ? CompletionSound::File : CompletionSound::Beep;
}

quint32 NotificationHub::awakeExecutionState(bool running, bool haveSettings, bool keepAwake)
{
    return running && haveSettings && keepAwake ? kAwakeRequest : kAwakeCleared;
}

void NotificationHub::playCompletionSound()
{
    if (!m_settings || !m_settings->boolPref(QStringLiteral("completion_sound")))
        return;
    ++m_soundsPlayed;
#ifdef Q_OS_WIN
    const QString path = m_settings->stringPref(QStringLiteral("completion_sound_path"));
    if (completionSoundFor(true, path, !path.trimmed().isEmpty() && QFileInfo(path).isFile()) == CompletionSound::File)
        WinNotify::playSoundFile(path.toStdWString());
    else
        WinNotify::defaultBeep();
#else
    if (qobject_cast<QApplication *>(QCoreApplication::instance()))
        QApplication::beep();
#endif
}

void NotificationHub::setAgentRunning(bool running)
{
    m_agentRunning = running;
    applyAwakeState();
}

void NotificationHub::applyAwakeState()
{
#ifdef Q_OS_WIN
    WinNotify::setExecutionState(awakeExecutionState(
        m_agentRunning, m_settings != nullptr,
        m_settings && m_settings->boolPref(QStringLiteral("keep_computer_awake"))));
#endif
}

void NotificationHub::runEnded(const QString &taskId)
{
    m_runningTasks.remove(taskId);
    setAgentRunning(!m_runningTasks.isEmpty());
}

void NotificationHub::onEvent(const BusEvent &event)
{
    const QString &type = event.type;
    if (type == QLatin1String("agent.completed")) {
        runEnded(event.taskId);
        playCompletionSound();
        notifySystem(tr("Agent finished"), event.payload.value(QLatin1String("summary")).toString());
    } else if (type == QLatin1String("agent.cancelled")) {
        runEnded(event.taskId);
    } else if (type == QLatin1String("agent.started")) {
        m_runningTasks.insert(event.taskId);
        setAgentRunning(true);
    } else if (type.endsWith(QLatin1String(".failed"))) {
        // A failed run has ended as well.
        if (type == QLatin1String("agent.failed"))
            runEnded(event.taskId);
        const QJsonValue message = event.payload.value(QLatin1String("message"));
        const QString text = message.isString() && !message.toString().isEmpty() ? message.toString() : type;
        notifyWarning(tr("Vorlex warning"), text);
    }
}
