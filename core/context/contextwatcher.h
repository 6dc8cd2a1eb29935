#pragma once

#include <QObject>
#include <QPointer>
#include <QStringList>

class QFileSystemWatcher;
class WorkspaceService;

// Notices edits to the rules, skills and instruction files that shape the
// agent's context; passes every notification on at once (no coalescing).
class ContextWatcher final : public QObject {
    Q_OBJECT
public:
    explicit ContextWatcher(QObject *parent = nullptr);

    void setWorkspace(WorkspaceService *workspace);
    void setExtraWatchPaths(const QStringList &paths);
    [[nodiscard]] QStringList watchedPaths() const { return m_watched; }
    void refreshWatches();
    void clearWatches();
    void addPath(const QString &path);

signals:
    void contextChanged(const QString &path);

public slots:
    void onPathChanged(const QString &path);
    void onWorkspaceChanged();

private:
    QPointer<WorkspaceService> m_workspace;
    QFileSystemWatcher *m_fsWatcher = nullptr;
    QStringList m_extraPaths;
    QStringList m_watched;
};
