#include "core/context/contextwatcher.h"

#include "core/workspace/workspaceservice.h"

#include <QDir>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QStandardPaths>
#include <QTimer>

ContextWatcher::ContextWatcher(QObject *parent) : QObject(parent), m_fsWatcher(new QFileSystemWatcher(this))
{
    connect(m_fsWatcher, &QFileSystemWatcher::directoryChanged, this, &ContextWatcher::onPathChanged);
    connect(m_fsWatcher, &QFileSystemWatcher::fileChanged, this, &ContextWatcher::onPathChanged);
}

void ContextWatcher::setWorkspace(WorkspaceService *workspace)
{
    if (m_workspace == workspace)
        return;
    if (m_workspace)
        disconnect(m_workspace, nullptr, this, nullptr);
    m_workspace = workspace;
    if (workspace)
        connect(workspace, &WorkspaceService::workspaceChanged, this, &ContextWatcher::onWorkspaceChanged);
    refreshWatches();
}

void ContextWatcher::setExtraWatchPaths(const QStringList &paths)
{
    m_extraPaths = paths;
    refreshWatches();
}

void ContextWatcher::clearWatches()
{
    if (!m_fsWatcher->directories().isEmpty())
        m_fsWatcher->removePaths(m_fsWatcher->directories());
    if (!m_fsWatcher->files().isEmpty())
        m_fsWatcher->removePaths(m_fsWatcher->files());
    m_watched.clear();
}

void ContextWatcher::addPath(const QString &path)
{
    if (path.trimmed().isEmpty() || m_watched.contains(path))
        return;
    const QFileInfo info(path);
    if (info.exists()) {
        const QString absolute = info.absoluteFilePath();
        if (!m_watched.contains(absolute) && m_fsWatcher->addPath(absolute))
            m_watched.append(absolute);
        return;
    }
    // A missing entry is watched through its folder, so its creation shows.
    const QString parent = info.absolutePath();
    if (!parent.isEmpty() && QFileInfo::exists(parent) && !m_watched.contains(parent) && m_fsWatcher->addPath(parent))
        m_watched.append(parent);
}

void ContextWatcher::refreshWatches()
{
    clearWatches();
    const QString root = m_workspace ? m_workspace->root() : QString();
    if (!root.isEmpty()) {
        const QDir dir(root);
        for (const char *rel : {".vorlex", ".vorlex/rules", ".vorlex/skills", ".vorlex/workspace-model.md",
                                ".vorlex/AGENTS.md", ".rivode", ".rivode/rules", ".rivode/skills", "AGENTS.md",
                                ".rivoderules", ".rivode/AGENTS.md"})
            addPath(dir.filePath(QString::fromLatin1(rel)));
    }
    const QString home = QStandardPaths::writableLocation(QStandardPaths::HomeLocation);
    if (!home.isEmpty()) {
        addPath(QDir(home).filePath(QStringLiteral(".vorlex/skills")));
        addPath(QDir(home).filePath(QStringLiteral(".rivode/skills")));
    }
    for (const QString &extra : std::as_const(m_extraPaths))
        addPath(extra);
}

void ContextWatcher::onPathChanged(const QString &path)
{
    QTimer::singleShot(0, this, &ContextWatcher::refreshWatches);
    emit contextChanged(path);
}

void ContextWatcher::onWorkspaceChanged()
{
    QTimer::singleShot(200, this, [this] {
        refreshWatches();
        emit contextChanged(QStringLiteral("workspace"));
    });
}
