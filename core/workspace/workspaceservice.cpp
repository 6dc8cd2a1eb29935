#include "core/workspace/workspaceservice.h"

#include "core/events/eventbus.h"

#include <QDir>
#include <QFileInfo>
#include <QMutexLocker>

namespace {
bool insideRoot(const QString &path, const QString &root)
{
    return path == root || path.startsWith(root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/'));
}

PathResolveResult refuse(const QString &code, const QString &message)
{
    PathResolveResult r;
    r.code = code;
    r.message = message;
    return r;
}

// The canonical form of the path, or of its parent joined with the last name.
QString canonicalOrParent(const QString &path)
{
    const QFileInfo info(path);
    if (info.exists() || info.isSymLink()) {
        const QString canonical = info.canonicalFilePath();
        return canonical;
    }
    const QFileInfo parent(info.absolutePath());
    if (!parent.exists())
        return QString();
    return QDir::cleanPath(parent.canonicalFilePath() + QLatin1Char('/') + info.fileName());
}
}

WorkspaceService::WorkspaceService(EventBus *bus, QObject *parent)
    : QObject(parent)
    , m_bus(bus)
{
}

bool WorkspaceService::isOpen() const
{
    QMutexLocker lock(&m_mutex);
    return !m_root.isEmpty();
}

QString WorkspaceService::root() const
{
    QMutexLocker lock(&m_mutex);
    return m_root;
}

QStringList WorkspaceService::extraFolders() const
{
    QMutexLocker lock(&m_mutex);
    return m_extraFolders;
}

QStringList WorkspaceService::allRoots() const
{
    QMutexLocker lock(&m_mutex);
    QStringList out;
    if (!m_root.isEmpty())
        out << m_root;
    for (const QString &f : m_extraFolders) {
        if (!f.isEmpty() && !out.contains(f))
            out << f;
    }
    return out;
}

PathResolveResult WorkspaceService::resolvePath(const QString &input) const
{
    const QStringList roots = allRoots();
    if (roots.isEmpty())
        return refuse(QStringLiteral("workspace_required"),
                      QStringLiteral("Open a workspace first via POST /v1/projects/open"));
    const QString root = roots.first();
    QString text = input.trimmed();
    if (text.isEmpty() || text == QLatin1String("/"))
        text = QStringLiteral(".");
    const QString candidate = QDir::cleanPath(QDir::isAbsolutePath(text) ? text : root + QLatin1Char('/') + text);
    const QString resolved = canonicalOrParent(candidate);
    if (resolved.isEmpty())
        return refuse(QStringLiteral("path_not_found"), QStringLiteral("Parent directory does not exist"));
    for (const QString &owner : roots) {
        if (!insideRoot(resolved, owner))
            continue;
        PathResolveResult r;
        r.ok = true;
        r.absolutePath = resolved;
        QString rel = QDir(owner).relativeFilePath(resolved);
        if (rel == QLatin1String("."))
            rel.clear();
        r.relativePath = owner == root ? rel
                                       : QStringLiteral("@extra/%1/%2").arg(QFileInfo(owner).fileName(), rel);
        return r;
    }
    return refuse(QStringLiteral("path_outside_workspace"), QStringLiteral("Path escapes the workspace root"));
}

WorkspaceOpenResult WorkspaceService::open(const QString &input)
{
    WorkspaceOpenResult result;
    const QFileInfo info(input.trimmed());
    if (input.trimmed().isEmpty() || !info.isDir()) {
        result.code = QStringLiteral("invalid_path");
        result.message = QStringLiteral("Folder does not exist");
        return result;
    }
    const QString canonical = info.canonicalFilePath();
    {
        QMutexLocker lock(&m_mutex);
        m_root = canonical;
        m_extraFolders.clear();
    }
    result.ok = true;
    result.root = canonical;
    result.scheme = QStringLiteral("local");
    emit workspaceChanged();
    return result;
}

void WorkspaceService::close()
{
    {
        QMutexLocker lock(&m_mutex);
        if (m_root.isEmpty())
            return;
        m_root.clear();
        m_extraFolders.clear();
    }
    emit workspaceChanged();
}
