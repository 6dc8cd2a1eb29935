#pragma once

#include "core/settings/appsettings.h"
#include "ui/window/uiservices.h"

#include <QColor>
#include <QHash>
#include <QPointer>
#include <QWidget>

class NotificationInboxPopover;
class QBoxLayout;
class QLabel;
class QToolButton;
class UsagePopover;

// The strip of activity buttons at the window's edge (a column on the desktop,
// a row in the narrowest layout): one button per side-bar activity with count
// badges, then announcements, account and settings. It reports clicks through
// its signals and never touches the side panel.
// Uses the settings (e-mail privacy), the theme manager, the entitlement
// store, the session and the product notification store of the services;
// without them it shows the signed-out texts and no counts.
class ActivityBar final : public QWidget {
    Q_OBJECT
public:
    explicit ActivityBar(const UiServices &services, QWidget *parent = nullptr);

    void setBarOrientation(Qt::Orientation orientation);
    [[nodiscard]] Qt::Orientation barOrientation() const { return m_orientation; }
    void setCurrentActivity(AppSettings::Activity activity);
    [[nodiscard]] AppSettings::Activity currentActivity() const { return m_current; }

    void setSourceControlBadge(int count);
    void setAgentsBadge(int count);
    void setNotificationBadge(int count);
    void setLoggedIn(bool loggedIn, const QString &displayName, const QString &email);

    void refreshIcons();
    void refreshNotificationChrome();
    void refreshUsageChrome();
    void retranslateUi();

signals:
    void activityChosen(AppSettings::Activity activity);
    void activityToggledOff(AppSettings::Activity activity);
    void settingsRequested();
    void signInRequested();
    void registerRequested();
    void signOutRequested();
    void accountSettingsRequested();
    void plansSettingsRequested();
    void productNotificationActivated(qint64 id);
    void productNotificationDismissed(qint64 id);

protected:
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void buildUi();
    QToolButton *addViewButton(AppSettings::Activity activity);
    QToolButton *addChromeButton();
    QWidget *makeHost(const QString &objectName, QToolButton *button, QLabel **badge);
    void onViewButtonClicked(AppSettings::Activity activity);
    void applyChromeMetrics();
    void applyButtonChrome(QWidget *item, bool horizontal, bool wide);
    void updateButtonIcon(QToolButton *button, AppSettings::Activity activity);
    void updateChromeIcons();
    [[nodiscard]] bool iconColourChanges(QToolButton *button, const QColor &colour);
    void updateScmBadgeGeometry();
    void updateAgentsBadgeGeometry();
    void updateNotifyBadgeGeometry();
    void showAccountMenu();
    void showNotificationInbox();
    [[nodiscard]] QPoint popupAnchor(QToolButton *button, int besideGap) const;
    [[nodiscard]] QString accountName() const;
    [[nodiscard]] QColor activeIconColor() const;
    [[nodiscard]] QColor inactiveIconColor() const;

    UiServices m_services;
    QBoxLayout *m_layout = nullptr;
    QWidget *m_tailStretch = nullptr;
    QWidget *m_scmHost = nullptr;
    QWidget *m_agentsHost = nullptr;
    QWidget *m_notifyHost = nullptr;
    QToolButton *m_explorerButton = nullptr;
    QToolButton *m_searchButton = nullptr;
    QToolButton *m_scmButton = nullptr;
    QToolButton *m_agentsButton = nullptr;
    QToolButton *m_terminalButton = nullptr;
    QToolButton *m_notifyButton = nullptr;
    QToolButton *m_accountButton = nullptr;
    QToolButton *m_settingsButton = nullptr;
    QPointer<UsagePopover> m_usagePopover;
    QPointer<NotificationInboxPopover> m_inboxPopover;
    QLabel *m_scmBadge = nullptr;
    QLabel *m_agentsBadge = nullptr;
    QLabel *m_notifyBadge = nullptr;
    QHash<QToolButton *, QRgb> m_iconColours;
    AppSettings::Activity m_current = AppSettings::Activity::Explorer;
    Qt::Orientation m_orientation = Qt::Vertical;
    bool m_loggedIn = false;
    bool m_inMetrics = false;
    bool m_metricsQueued = false;
    bool m_wide = false;
    QString m_displayName;
    QString m_email;
};
