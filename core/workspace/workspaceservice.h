#pragma once

#include "core/workspace/workspacecapabilities.h"
#include "core/app/workspacehandle.h"

#include <QJsonObject>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class EventBus;
class IFileBackend;
class QTimer;
class RetrievalEngine;

// What the caller means to do with a path. Write covers creating, changing,
// deleting and moving, and running commands in a folder.
enum class PathAccess { Read, Write };

struct PathResolveResult {
    bool ok = false;
    QString absolutePath;
    QString relativePath;
    QString code;
    QString message;
    // Outside every root, let through for reading only because it is one of
    // the program's own files for the agent (a command's output log, a
    // spilled result); `absolutePath` is then its resolved path.
    bool runtimeFile = false;
};

struct WorkspaceOpenResult {
    bool ok = false;
    QString root;
    QString uri;
    QString authority;
    QString scheme;
    QString code;
    QString message;

    [[nodiscard]] static WorkspaceOpenResult fail(const QString &code, const QString &message);
};

// Latest state of the codebase index, as its retrieval engine last reported it.
struct CodebaseIndexHint {
    bool published = false;
    bool ready = false;
    qint32 fileCount = 0;

    bool operator==(const CodebaseIndexHint &) const = default;
};

// The single open workspace: its identity, root, extra folders, capabilities
// and the file backend through which its files are touched, and the one gate
// (resolvePath) that decides whether a path may be touched at all.
class OpenFileWatcher;

class WorkspaceService final : public QObject {
    Q_OBJECT
public:
    explicit WorkspaceService(EventBus *bus, QObject *parent = nullptr);
    ~WorkspaceService() override;

    // Queries: any thread.
    // The agent's own files outside the workspace (skill files, tool output,
    // terminal logs) admit reading only.
    [[nodiscard]] PathResolveResult resolvePath(const QString &path, PathAccess access) const;
    // The path text an input stands for before it is judged: "~", "~/rest"
    // and "~user/rest" a home folder of this machine, a file URI its local
    // path; any other input comes back trimmed, unchanged. False, with the
    // refusal, for a form that names no path here (a file URI of another
    // host, a home folder on a remote workspace).
    [[nodiscard]] bool expandPathInput(const QString &input, QString *path, PathResolveResult *refused = nullptr) const;
    [[nodiscard]] IFileBackend *fileBackend() const;
    // The current backend for work that outlives this call on another thread:
    // a backend the service owns is deleted only when its last handle goes,
    // even when it is replaced or the service is destroyed meanwhile.
    [[nodiscard]] std::shared_ptr<IFileBackend> sharedFileBackend() const;
    [[nodiscard]] RetrievalEngine *retrievalEngine() const;
    [[nodiscard]] CodebaseIndexHint codebaseIndexHint() const;
    [[nodiscard]] bool isOpen() const;
    [[nodiscard]] QStringList extraFolders() const;
    [[nodiscard]] WorkspaceHandle handle() const;
    [[nodiscard]] WorkspaceCapabilities capabilities() const;
    [[nodiscard]] WorkspaceCapabilities declaredCapabilities() const;
    [[nodiscard]] bool hasCapability(WorkspaceCapability flag) const;
    [[nodiscard]] bool hasCapability(const QString &name) const;
    [[nodiscard]] bool hasTunneledApiEndpoint() const;
    [[nodiscard]] QString tunneledApiHost() const;
    [[nodiscard]] quint16 tunneledApiPort() const;
    [[nodiscard]] QString tunneledApiToken() const;
    [[nodiscard]] bool hasAgentExecutionEnvironment() const;
    [[nodiscard]] QString agentExecutionOsVersion() const;
    [[nodiscard]] QString agentExecutionShell() const;
    // Both honour the calling thread's conversation worktree override.
    [[nodiscard]] QString root() const;
    [[nodiscard]] QStringList allRoots() const;
    [[nodiscard]] QJsonObject toJson() const;
    [[nodiscard]] static QJsonObject identityJson(const WorkspaceHandle &handle, const QString &root, bool open,
                                                  const WorkspaceCapabilities &capabilities);

    // Setters: any thread.
    void setRetrievalEngine(RetrievalEngine *engine);
    void setCodebaseIndexHint(const CodebaseIndexHint &hint);
    void setDeclaredCapabilities(const WorkspaceCapabilities &capabilities);
    void setTunneledApiEndpoint(const QString &host, quint16 port, const QString &token);
    void clearTunneledApiEndpoint();
    void setAgentExecutionEnvironment(const QString &osVersion, const QString &shell);
    void clearAgentExecutionEnvironment();

    // Workspace operations: main thread only.
    WorkspaceOpenResult open(const QString &input);
    WorkspaceOpenResult open(const WorkspaceHandle &handle);
    WorkspaceOpenResult openLocal(const WorkspaceHandle &handle);
    // The root a local folder would open as, without opening it: the folder
    // a client of a host works in while the host's own stays open.
    [[nodiscard]] WorkspaceOpenResult probeLocal(const WorkspaceHandle &handle) const;
    WorkspaceOpenResult openSsh(const WorkspaceHandle &handle, IFileBackend *backend);
    // False when the leave guard kept the workspace open.
    bool close();
    bool addExtraFolder(const QString &path, QString *error = nullptr);
    void replaceExtraFolders(const QStringList &paths);
    bool removeExtraFolder(const QString &path);
    void setFileBackend(IFileBackend *backend);
    void restoreLocalFileBackend();
    // Asked, with the roots about to be left, before an open workspace gives
    // way to another folder or is closed; false keeps it open. The guard
    // lapses with `owner`. Main thread only.
    using LeaveGuard = std::function<bool(const QStringList &roots)>;
    void setLeaveGuard(QObject *owner, LeaveGuard guard);
    // The one watcher of the files the editor pages show.
    [[nodiscard]] OpenFileWatcher *openFiles() const { return m_openFiles; }

signals:
    void workspaceChanged();

private:
    [[nodiscard]] PathResolveResult resolvePathInRoots(const QString &path, PathAccess access) const;
    [[nodiscard]] static WorkspaceOpenResult localFolder(IFileBackend *probe, const WorkspaceHandle &handle);
    WorkspaceOpenResult openSshFolder(const WorkspaceHandle &handle, IFileBackend *backend);
    WorkspaceOpenResult finishOpen(const QString &newRoot, const WorkspaceHandle &newHandle,
                                   const WorkspaceCapabilities &newCapabilities, const QString &logLine);
    void bindBackend(IFileBackend *backend);
    [[nodiscard]] bool mayLeave(const QString &newRoot);
    void syncFileBackendExtraRoots();
    void onFsEntryChanged(const QString &path);
    void publishFsChange();
    void publish(const QString &type, const QJsonObject &payload);

    EventBus *const m_bus;
    OpenFileWatcher *const m_openFiles;
    QPointer<QObject> m_leaveGuardOwner;
    LeaveGuard m_leaveGuard;
    IFileBackend *m_fileBackend = nullptr;
    std::shared_ptr<IFileBackend> m_backendHold;
    RetrievalEngine *m_retrievalEngine = nullptr;
    CodebaseIndexHint m_codebaseIndexHint;
    mutable QMutex m_mutex;
    QString m_root;
    QStringList m_extraFolders;
    WorkspaceHandle m_handle;
    WorkspaceCapabilities m_declaredCapabilities;
    WorkspaceCapabilities m_capabilities;
    QString m_tunneledApiHost;
    quint16 m_tunneledApiPort = 0;
    QString m_tunneledApiToken;
    QString m_agentExecutionOsVersion;
    QString m_agentExecutionShell;
    QTimer *m_fsChangeTimer = nullptr;
    // The paths changed in the current burst, in order, each once; inside
    // the open folder or outside it (a host's clients' folders) alike.
    QStringList m_pendingFsChangePaths;
    QSet<QString> m_pendingFsChangeSet;
};
