/*
 * Keeps a file system watcher aimed at the files and folders that feed the agent's context. The
 * wanted set comes from the workspace root, the home folder and the extra paths, and
 * refreshWatches() moves the watcher from its present set to that one. A change is announced
 * through contextChanged and also queues a refresh, so entries that appear or vanish shift the
 * watches. The list of watched paths mirrors what the watcher really accepted.
 */
#include "core/context/contextwatcher.h"

#include "core/app/standardstreams.h"
#include "core/workspace/workspaceservice.h"

#include <QDir>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QStandardPaths>
#include <QTimer>

// The comma expression makes openMissing() finish before the QFileSystemWatcher is constructed;
// keep that order.
ContextWatcher::ContextWatcher(QObject *parent)
    : QObject(parent)
    , m_fsWatcher((StandardStreams::openMissing(), new QFileSystemWatcher(this)))
{
    connect(m_fsWatcher, &QFileSystemWatcher::directoryChanged, this, &ContextWatcher::onPathChanged);
    connect(m_fsWatcher, &QFileSystemWatcher::fileChanged, this, &ContextWatcher::onPathChanged);
}

void ContextWatcher::setWorkspace(WorkspaceService *workspace)
{
    if (m_workspace == workspace)
        return;
    // Without this, a workspace that was replaced but still lives would go on triggering refreshes
    // here.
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
    // removePaths() warns when given an empty list, hence the checks. The extra paths are kept, so
    // the next refreshWatches() brings the watches back.
    if (!m_fsWatcher->directories().isEmpty())
        m_fsWatcher->removePaths(m_fsWatcher->directories());
    if (!m_fsWatcher->files().isEmpty())
        m_fsWatcher->removePaths(m_fsWatcher->files());
    m_watched.clear();
}

namespace {

// The entry itself when it exists; a missing one is watched through its
// folder, so its creation shows.
QString watchTarget(const QString &path)
{
    if (path.trimmed().isEmpty())
        return {};
    const QFileInfo info(path);
    if (info.exists())
        return info.absoluteFilePath();
    // Only one level up is tried. If ".vorlex" is missing, ".vorlex/rules" yields nothing, but
    // ".vorlex" itself yields the root; once it is created there, the next refresh reaches further
    // down.
    const QString parent = info.absolutePath();
    return !parent.isEmpty() && QFileInfo::exists(parent) ? parent : QString();
}

} // namespace

void ContextWatcher::addPath(const QString &path)
{
    const QString target = watchTarget(path);
    if (!target.isEmpty() && !m_watched.contains(target) && m_fsWatcher->addPath(target))
        m_watched.append(target);
}

void ContextWatcher::refreshWatches()
{
    QStringList candidates;
    const QString root = m_workspace ? m_workspace->root() : QString();
    if (!root.isEmpty()) {
        const QDir dir(root);
        for (const char *rel : {".vorlex", ".vorlex/rules", ".vorlex/skills", ".vorlex/workspace-model.md",
                                ".vorlex/AGENTS.md", ".rivode", ".rivode/rules", ".rivode/skills", "AGENTS.md",
                                ".rivoderules", ".rivode/AGENTS.md"})
            candidates.append(dir.filePath(QString::fromLatin1(rel)));
    }
    const QString home = QStandardPaths::writableLocation(QStandardPaths::HomeLocation);
    if (!home.isEmpty()) {
        candidates.append(QDir(home).filePath(QStringLiteral(".vorlex/skills")));
        candidates.append(QDir(home).filePath(QStringLiteral(".rivode/skills")));
    }
    candidates += m_extraPaths;

    // Missing entries can share a folder: without "AGENTS.md" and ".rivoderules" both map to the
    // root, which is listed once.
    QStringList wanted;
    for (const QString &candidate : std::as_const(candidates)) {
        const QString target = watchTarget(candidate);
        if (!target.isEmpty() && !wanted.contains(target))
            wanted.append(target);
    }
    // Only the difference is changed: dropping a watch that stays wanted
    // would lose the events already queued on it (a delete right after a
    // replace went unnoticed).
    const QStringList current = m_fsWatcher->files() + m_fsWatcher->directories();
    QStringList stale;
    for (const QString &path : current) {
        if (!wanted.contains(path))
            stale.append(path);
    }
    if (!stale.isEmpty())
        m_fsWatcher->removePaths(stale);
    QStringList missing;
    for (const QString &path : std::as_const(wanted)) {
        if (!current.contains(path))
            missing.append(path);
    }
    if (!missing.isEmpty())
        m_fsWatcher->addPaths(missing);
    // Rebuilt from the watcher's own lists, since addPaths() may refuse some paths.
    m_watched.clear();
    for (const QString &path : std::as_const(wanted)) {
        if (m_fsWatcher->files().contains(path) || m_fsWatcher->directories().contains(path))
            m_watched.append(path);
    }
}

void ContextWatcher::onPathChanged(const QString &path)
{
    // Deferred to the event loop, so contextChanged goes out first. The watcher drops a file that
    // was removed or replaced; the refresh adds it again if it exists by then.
    QTimer::singleShot(0, this, &ContextWatcher::refreshWatches);
    emit contextChanged(path);
}

void ContextWatcher::onWorkspaceChanged()
{
    // The signal carries the fixed word "workspace" here, not a path, so receivers must not open
    // it as a file.
    QTimer::singleShot(200, this, [this] {
        refreshWatches();
        emit contextChanged(QStringLiteral("workspace"));
    });
}
