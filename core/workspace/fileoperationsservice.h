#pragma once

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

class EventBus;
class IFileBackend;
class WorkspaceService;
struct PathResolveResult;
enum class PathAccess;

// Outcome of one structural file operation. A failure carries only ok, code
// and message.
struct FileOpResult {
    bool ok = false;
    QString code;
    QString message;
    QString path;
    QString dest;
    QString absolutePath;
    QString destAbsolutePath;
    bool created = false;
    bool toTrash = false;

    [[nodiscard]] static FileOpResult fail(const QString &code, const QString &message);
    [[nodiscard]] QJsonObject toJson() const;
};

// Create, delete, copy, move, rename and duplicate workspace paths through
// the current file backend. Stateless: any thread may call it.
class FileOperationsService final : public QObject {
    Q_OBJECT
public:
    enum class ConflictPolicy { Fail = 0, KeepBoth = 1 };
    Q_ENUM(ConflictPolicy)

    FileOperationsService(WorkspaceService *workspace, EventBus *bus, QObject *parent = nullptr);

    [[nodiscard]] FileOpResult createFile(const QString &path, const QString &source);
    [[nodiscard]] FileOpResult createDirectory(const QString &path, const QString &source);
    [[nodiscard]] FileOpResult removePath(const QString &path, bool permanent, const QString &source);
    [[nodiscard]] FileOpResult copyPath(const QString &from, const QString &to, ConflictPolicy policy,
                                        const QString &source);
    [[nodiscard]] FileOpResult movePath(const QString &from, const QString &to, ConflictPolicy policy,
                                        const QString &source);
    [[nodiscard]] FileOpResult renamePath(const QString &from, const QString &to, const QString &source);
    [[nodiscard]] FileOpResult duplicate(const QString &path, const QString &source);

    [[nodiscard]] WorkspaceService *workspace() const { return m_workspace; }
    // The entry a delete, move or rename of `path` acts on: a link as the
    // link itself, anything else resolved through the gate.
    [[nodiscard]] PathResolveResult resolveEntry(const QString &path) const;

private:
    // Held by each operation for as long as it acts: operations run on the
    // pool, and a remote closing meanwhile must not free the backend.
    [[nodiscard]] std::shared_ptr<IFileBackend> files() const;
    [[nodiscard]] PathResolveResult resolveTarget(const QString &path, PathAccess access) const;
    [[nodiscard]] PathResolveResult resolveExisting(const QString &path, PathAccess access) const;
    [[nodiscard]] PathResolveResult resolveWritableTarget(const QString &path) const;
    [[nodiscard]] bool isWorkspaceRoot(const QString &absolutePath) const;
    [[nodiscard]] FileOpResult resolveTransfer(const QString &from, const QString &to, const QString &rootMessage,
                                               bool linkItself, PathResolveResult *src, PathResolveResult *dst) const;
    [[nodiscard]] QString finalizeDestination(const QString &sourceAbsolute, const QString &destinationAbsolute) const;
    [[nodiscard]] QString uniqueInDirectory(const QString &directory, const QString &name) const;
    [[nodiscard]] QString uniqueSibling(const QString &path) const;
    [[nodiscard]] bool hasExactEntry(const QString &path) const;
    // Through the backend the operation holds: a remote closing mid-way
    // leaves the rest of the work on the host it began on.
    static bool copyRecursively(IFileBackend *backend, const QString &source, const QString &destination,
                                QString *error);
    static bool copyTree(IFileBackend *backend, const QString &source, const QString &destination,
                         QStringList *ancestors, QString *error);
    static bool removeRecursively(IFileBackend *backend, const QString &path, QString *error);
    static bool moveToTrash(IFileBackend *backend, const QString &path, QString *error);
    void publish(const QString &type, const FileOpResult &result, const QString &source) const;

    WorkspaceService *const m_workspace;
    EventBus *const m_bus;
};
