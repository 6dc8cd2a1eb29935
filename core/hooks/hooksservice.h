#pragma once

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QStringList>

#include "core/hooks/workspacefileapprovals.h"

class SettingsFile;
class WorkspaceService;

// User hook commands from hooks.json, run around tool calls and agent sessions.
//
// The user's own files in the home folder are trusted. A workspace's hooks.json
// comes with whatever repository is opened, so its commands are loaded only
// after the user approved that exact file content (remembered by SHA-256).
class HooksService final : public QObject {
    Q_OBJECT
public:
    static constexpr int kDefaultTimeoutMs = 8000;

    struct HookCommand {
        QString command;
    };

    struct HookResult {
        bool allowed = true;
        QString reason;
        QJsonObject output;
    };

    // A workspace hooks file that was skipped because its content is not approved.
    struct PendingApproval {
        QString path;
        QString sha256;
        QStringList commands;
    };

    explicit HooksService(WorkspaceService *workspace, QObject *parent = nullptr);

    void setWorkspace(WorkspaceService *workspace);
    // Where approvals are remembered; without a store they last for this run only.
    void setApprovalStore(SettingsFile *store);

    // Reads the files off this object's thread; reloaded() tells when the table is in place.
    void reload();
    [[nodiscard]] QStringList configPaths() const;
    void loadFile(const QString &path);
    [[nodiscard]] QStringList registeredEvents() const;
    [[nodiscard]] int commandCount() const;

    [[nodiscard]] static QString beforeEventForTool(const QString &toolName);
    [[nodiscard]] static QString afterEventForTool(const QString &toolName);

    // Blocks the calling thread while the commands run; callable from any thread.
    [[nodiscard]] HookResult run(const QString &event, const QJsonObject &payload, int timeoutMs = kDefaultTimeoutMs);
    [[nodiscard]] HookResult runOne(const HookCommand &command, const QString &event, const QJsonObject &payload,
                                    int timeoutMs = kDefaultTimeoutMs);

    [[nodiscard]] QList<PendingApproval> pendingApprovals() const;
    // Approves the file only when its current content still has the hash the user was shown.
    bool approveWorkspaceHooks(const QString &path, const QString &sha256);

signals:
    void reloaded();
    void workspaceHooksNeedApproval();

private:
    [[nodiscard]] QStringList userConfigPaths() const;
    [[nodiscard]] QStringList configPathsLocked() const;
    void apply(const QList<WorkspaceFileApprovals::Read> &files);
    void loadLocked(const WorkspaceFileApprovals::Read &file);
    [[nodiscard]] QString workingDirectory() const;

    WorkspaceService *m_workspace = nullptr;
    mutable QMutex m_mutex;
    QHash<QString, QList<HookCommand>> m_table;
    QList<PendingApproval> m_pending;
    WorkspaceFileApprovals m_approvals;
    // Only the newest read is applied; an older one may finish after it.
    int m_readGeneration = 0;
};
