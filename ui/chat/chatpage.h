#pragma once

#include "core/permissions/permissionengine.h"
#include "ui/window/uiservices.h"

#include <QWidget>

class QLabel;
class QPushButton;

// The page on which the user talks to the agent about one conversation. One
// page per conversation id; the editor area creates it for an "agent:" tab.
class ChatPage final : public QWidget {
    Q_OBJECT
public:
    ChatPage(const UiServices &services, const QString &conversationId, QWidget *parent = nullptr);

    [[nodiscard]] QString conversationId() const { return m_conversationId; }

    void focusComposer();
    void setEmbeddedInEditor(bool embedded);
    void attachFile(const QString &path);
    // Shows the ask on the page's card; always true once called.
    bool presentPermissionAsk(const PermissionAsk &ask);
    void retranslateUi();

    // Id of the ask the card shows; empty when none.
    [[nodiscard]] QString activeAskId() const { return m_activeAskId; }

signals:
    void openCitationRequested(const QString &path, int line);
    void fileAppliedRequested(const QString &path);
    void plansSettingsRequested();
    void mcpSettingsRequested();
    void conversationForked(const QString &conversationId);
    void openAgentConversationRequested(const QString &conversationId);
    void modelsSettingsRequested();

public slots:
    void resolvePermission(bool allow, bool always = false);
    void clearPermissionCard();

private:
    void buildUi();

    UiServices m_services;
    const QString m_conversationId;
    bool m_embeddedInEditor = false;

    QString m_activeAskId;
    PermissionAsk m_pendingAsk;

    QWidget *m_permissionCard = nullptr;
    QLabel *m_permissionTitle = nullptr;
    QPushButton *m_permissionAllowButton = nullptr;
    QPushButton *m_permissionDenyButton = nullptr;
};
