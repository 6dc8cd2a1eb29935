#pragma once

#include <QWidget>

class EntitlementStore;
class QLabel;
class QPushButton;
class SessionManager;
class UsageMeter;

// The small frameless popup with the plan's usage: name and status, a meter,
// the remaining credits and up to four detail lines, a plan button and, in
// the account form, the account settings and sign-out buttons. It reads the
// entitlement store and follows it while visible; a null store or session
// shows the signed-out state.
class UsagePopover final : public QWidget {
    Q_OBJECT
public:
    enum Mode { Usage = 0, Account = 1 };
    Q_ENUM(Mode)

    UsagePopover(EntitlementStore *store, SessionManager *session, QWidget *parent = nullptr);

    // Fills, sizes and shows the popover at the point (6 px above it when
    // `above`), kept 8 px inside the available area of the point's screen.
    void popupAt(const QPoint &globalPos, Mode mode, bool above);
    void refreshFromStore();
    void applyTheme();
    void setAccountActionsVisible(bool visible);
    [[nodiscard]] Mode mode() const { return m_mode; }

signals:
    void managePlanRequested();
    void accountSettingsRequested();
    void signOutRequested();

private:
    void buildUi();
    void onStoreChanged();

    EntitlementStore *m_store;
    SessionManager *m_session;
    Mode m_mode = Usage;
    QLabel *m_title = nullptr;
    QLabel *m_status = nullptr;
    UsageMeter *m_meter = nullptr;
    QLabel *m_remaining = nullptr;
    QLabel *m_credits = nullptr;
    QLabel *m_reset = nullptr;
    QLabel *m_onDemand = nullptr;
    QLabel *m_requests = nullptr;
    QPushButton *m_planButton = nullptr;
    QWidget *m_accountArea = nullptr;
    QPushButton *m_accountSettings = nullptr;
    QPushButton *m_signOut = nullptr;
};
