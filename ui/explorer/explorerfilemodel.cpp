/*
 * Backs the explorer tree: renaming in place, drag data, filtering and the look of rows. A name
 * typed in the tree goes through setData() to the file operations service, or comes back as a
 * renameRefused signal with the reason. The proxy sits on a WorkspaceTreeModel, decides which rows
 * show, and paints them from a cut list and a git snapshot that it stores; when either is set,
 * restyle() tells the view. The mime functions tie dragged paths to one workspace, and the view
 * leaves the drop itself to a handler.
 */
#include "ui/explorer/explorerfilemodel.h"

#include "core/app/filebackendpaths.h"
#include "core/workspace/fileoperationsservice.h"
#include "ui/theme/brandpalette.h"

#include <QApplication>
#include <QDir>
#include <QDragEnterEvent>
#include <QFont>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMimeData>
#include <QStyle>

#include <functional>

namespace {

// filterAcceptsRow() compares these without regard to case, for a row and for the folders above
// it.
const QStringList kExcludedNames{QStringLiteral(".git"), QStringLiteral(".svn"), QStringLiteral(".hg")};

// Uses filePathsEqual() rather than the list's own contains(), so paths match here by the same
// rule as elsewhere in the explorer. It walks the whole list and runs for each colour or font that
// data() is asked for, so it suits short lists.
bool containsPath(const QStringList &paths, const QString &path)
{
    for (const QString &p : paths) {
        if (filePathsEqual(p, path))
            return true;
    }
    return false;
}

} // namespace

QStringList explorerMimePaths(const QMimeData *mime, const QString &workspaceUri)
{
    // An empty workspace must be turned away before the comparison below: data without a
    // "workspace" key, or broken JSON, reads as an empty string and would otherwise match it.
    if (!mime || workspaceUri.isEmpty() || !mime->hasFormat(QString::fromLatin1(kExplorerPathsMime)))
        return {};
    const QJsonObject doc = QJsonDocument::fromJson(mime->data(QString::fromLatin1(kExplorerPathsMime))).object();
    if (doc.value(QStringLiteral("workspace")).toString() != workspaceUri)
        return {};
    QStringList paths;
    for (const QJsonValue &value : doc.value(QStringLiteral("paths")).toArray()) {
        // A value that is not a string reads as empty and is dropped with the empty paths.
        if (!value.toString().isEmpty())
            paths << value.toString();
    }
    return paths;
}

void setExplorerMimePaths(QMimeData *mime, const QString &workspaceUri, const QStringList &paths)
{
    // Without a workspace nothing is written, as explorerMimePaths() could not match the paths to
    // one.
    if (!mime || workspaceUri.isEmpty())
        return;
    const QJsonObject doc{{QStringLiteral("workspace"), workspaceUri},
                          {QStringLiteral("paths"), QJsonArray::fromStringList(paths)}};
    mime->setData(QString::fromLatin1(kExplorerPathsMime), QJsonDocument(doc).toJson(QJsonDocument::Compact));
}

QChar explorerGitLetter(const GitSnapshot &snapshot, const QString &absolutePath)
{
    // The order is the ranking: a conflict hides any other state, and a file with both staged and
    // unstaged changes shows the unstaged one.
    for (const QList<GitFileEntry> *list :
         {&snapshot.conflicts, &snapshot.unstaged, &snapshot.untracked, &snapshot.staged}) {
        for (const GitFileEntry &entry : *list) {
            if (!filePathsEqual(entry.absolutePath, absolutePath))
                continue;
            QChar letter;
            if (entry.conflict)
                letter = QLatin1Char('C');
            else if (entry.untracked)
                letter = QLatin1Char('U');
            else {
                // The worktree status comes first, then the index status, then M. Worktree M with
                // index A gives M; a blank worktree with index A gives A; blanks in both give M.
                letter = entry.worktreeStatus;
                if (letter == QLatin1Char('?') || letter == QLatin1Char(' '))
                    letter = entry.indexStatus;
                if (letter == QLatin1Char(' ') || letter == QLatin1Char('?'))
                    letter = QLatin1Char('M');
            }
            // A null status is no answer, so the search goes on with the next list. Only the first
            // entry for the path in each list is looked at.
            if (!letter.isNull())
                return letter;
            break;
        }
    }
    // The null character means no git state; data() tests for it before it picks a colour or adds
    // to the tip.
    return {};
}

bool ExplorerFileModel::setData(const QModelIndex &index, const QVariant &value, int role)
{
    if (role != Qt::EditRole || !m_fileOps)
        return false;
    const QString path = filePath(index);
    // The name as typed: blanks at its ends are part of it; blanks alone name nothing.
    const QString name = value.toString();
    if (path.isEmpty())
        return false;
    // Comes before the checks and the service call, so closing the editor with the name unchanged
    // neither renames nor reports anything.
    if (name == fileName(index))
        return true;
    // The shown form is for messages only; the rename itself works on the path and the name as
    // typed.
    const QString old = shownName(fileBackendName(path));
    if (name.trimmed().isEmpty()) {
        emit renameRefused(path, name, tr("Cannot rename “%1”: a name cannot be blank.").arg(old));
        return false;
    }
    // A separator would make the joined path point into another folder, so typing "sub/a.txt"
    // would move the file instead of renaming it. Both kinds are refused on every platform.
    if (name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\'))) {
        emit renameRefused(path, name,
                           tr("Cannot rename “%1” to “%2”: a name cannot hold / or \\. To move it, drag it to "
                              "another folder.")
                               .arg(old, shownName(name)));
        return false;
    }
    // The new path is built from the old one's parent, so the item stays in its folder.
    const QString destination = fileBackendJoin(fileBackendParent(path), name);
    const FileOpResult result = m_fileOps->renamePath(path, destination, QStringLiteral("ui"));
    if (!result.ok) {
        emit renameRefused(path, name,
                           tr("Cannot rename “%1” to “%2”: %3").arg(old, shownName(name), result.message));
        return false;
    }
    return true;
}

QStringList ExplorerFileModel::mimeTypes() const
{
    // The first format carries paths with their workspace for the explorer itself; the second is
    // the standard list of URLs that other programs read.
    return {QString::fromLatin1(kExplorerPathsMime), QStringLiteral("text/uri-list")};
}

QMimeData *ExplorerFileModel::mimeData(const QModelIndexList &indexes) const
{
    QMimeData *mime = WorkspaceTreeModel::mimeData(indexes);
    QStringList paths;
    for (const QModelIndex &index : indexes) {
        const QString path = filePath(index);
        // A selected row can give one index for each of its columns, all with the same path, so
        // repeats are left out.
        if (!path.isEmpty() && !paths.contains(path))
            paths << path;
    }
    setExplorerMimePaths(mime, m_workspaceUri, paths);
    // A host path is no file of this machine: other programs must not see it as one.
    if (backend() && backend()->isRemote())
        mime->setUrls({});
    return mime;
}

ExplorerFilterProxy::ExplorerFilterProxy(QObject *parent)
    : QSortFilterProxyModel(parent)
{
    // A folder stays when a row inside it matches, so a match deep in the tree can still be
    // reached.
    setRecursiveFilteringEnabled(true);
    setFilterCaseSensitivity(Qt::CaseInsensitive);
}

bool ExplorerFilterProxy::filterAcceptsRow(int sourceRow, const QModelIndex &sourceParent) const
{
    const auto *model = qobject_cast<const WorkspaceTreeModel *>(sourceModel());
    if (!model)
        return true;
    const QModelIndex index = model->index(sourceRow, 0, sourceParent);
    if (!index.isValid())
        return false;
    // The root passes before any other test; otherwise a filter text that does not match its name,
    // or a root that is itself a dot folder, could drop it.
    if (filePathsEqual(model->filePath(index), model->rootPath()))
        return true;
    const QString name = model->fileName(index);
    // The loop stops at a row without a parent, so the topmost row's own name never hides what is
    // below it.
    if (!m_showHidden) {
        // Every folder up to the root too: the name filter shows a folder
        // for a row that matches inside it, and a hidden folder once listed
        // (by a reveal, a search, hidden files shown and hidden again) must
        // not come back for the rows in it.
        for (QModelIndex up = index; up.isValid() && up.parent().isValid(); up = up.parent()) {
            const QString upName = model->fileName(up);
            if (up.data(WorkspaceTreeModel::IsHiddenRole).toBool() || upName.startsWith(QLatin1Char('.'))
                || kExcludedNames.contains(upName, Qt::CaseInsensitive))
                return false;
        }
    }
    // Only the row's own name is compared here. Folders above a match are kept by the recursive
    // filtering set in the constructor.
    return m_filterText.isEmpty() || name.contains(m_filterText, Qt::CaseInsensitive);
}

void ExplorerFilterProxy::setFilterText(const QString &text)
{
    if (text == m_filterText)
        return;
    m_filterText = text;
    // Tests the rows again and moves them in or out, without resetting the model, so rows that
    // stay keep their place in the view.
    invalidateFilter();
}

void ExplorerFilterProxy::setShowHidden(bool show)
{
    if (show == m_showHidden)
        return;
    m_showHidden = show;
    invalidateFilter();
}

void ExplorerFilterProxy::setCutPaths(const QStringList &paths)
{
    if (paths == m_cutPaths)
        return;
    m_cutPaths = paths;
    // The cut list changes only colour and font, never which rows are shown, so the filter need
    // not run again.
    restyle();
}

void ExplorerFilterProxy::setGitSnapshot(const GitSnapshot &snapshot)
{
    m_gitSnapshot = snapshot;
    restyle();
}

void ExplorerFilterProxy::restyle()
{
    const auto *model = qobject_cast<const WorkspaceTreeModel *>(sourceModel());
    if (!model)
        return;
    // These are the roles for which data() reads the cut list or the git snapshot. A further role
    // drawn from either has to be added here, or views may keep showing its old value.
    static const QList<int> roles{Qt::ForegroundRole, Qt::FontRole, Qt::ToolTipRole};
    std::function<void(const QModelIndex &)> walk = [&](const QModelIndex &parent) {
        // Counts the proxy's rows, so rows that are filtered out are not told.
        const int rows = rowCount(parent);
        if (rows == 0)
            return;
        // One signal covers all rows of a folder, since the two ends of a changed range must share
        // a parent. The check for no rows above keeps the last row from becoming -1.
        emit dataChanged(index(0, 0, parent), index(rows - 1, 0, parent), roles);
        for (int row = 0; row < rows; ++row) {
            // The child is an index of the proxy, while the source model knows only its own, hence
            // the mapping before it is asked.
            const QModelIndex child = index(row, 0, parent);
            // A folder not listed yet has no rows to tell.
            if (model->isLoaded(mapToSource(child)))
                walk(child);
        }
    };
    walk({});
}

QVariant ExplorerFilterProxy::data(const QModelIndex &index, int role) const
{
    const auto *model = qobject_cast<const WorkspaceTreeModel *>(sourceModel());
    if (!model)
        return QSortFilterProxyModel::data(index, role);
    // The path and folder questions below go to the source model, so the index has to be mapped
    // first. Roles that are not handled here go on to the base class with the proxy's index.
    const QModelIndex source = mapToSource(index);
    const QString path = model->filePath(source);
    switch (role) {
    case Qt::DecorationRole:
        return QApplication::style()->standardIcon(model->isDir(source) ? QStyle::SP_DirIcon : QStyle::SP_FileIcon);
    case Qt::ForegroundRole: {
        // Read on each call rather than stored, so the next paint uses the palette that is current
        // then.
        const BrandPalette palette = BrandPalette::current();
        // The cut mark wins over git: a modified file waiting to be moved shows in the secondary
        // colour, not the accent.
        if (containsPath(m_cutPaths, path))
            return palette.textSecondary;
        const QChar letter = explorerGitLetter(m_gitSnapshot, path);
        if (letter.isNull())
            break;
        if (letter == QLatin1Char('C'))
            return palette.danger;
        if (letter == QLatin1Char('U') || letter == QLatin1Char('?'))
            return palette.success;
        // Other letters, such as M, A or D, share the accent colour.
        return palette.accent;
    }
    case Qt::FontRole:
        if (containsPath(m_cutPaths, path)) {
            // Starts from the font the base class gives, so the strike-out is added to its other
            // traits instead of replacing them.
            QFont font = QSortFilterProxyModel::data(index, role).value<QFont>();
            if (font.family().isEmpty())
                font = QApplication::font();
            font.setStrikeOut(true);
            return font;
        }
        break;
    case Qt::ToolTipRole: {
        QString tip = QDir::toNativeSeparators(shownName(path));
        const QChar letter = explorerGitLetter(m_gitSnapshot, path);
        // A row with a git state gets a second line, such as "Git: M"; other rows show the path
        // alone.
        if (!letter.isNull())
            tip += QStringLiteral("\nGit: %1").arg(letter);
        return tip;
    }
    default:
        break;
    }
    return QSortFilterProxyModel::data(index, role);
}

void ExplorerTreeView::dragEnterEvent(QDragEnterEvent *event)
{
    // The explorer's own format has to be enough by itself, because mimeData() clears the URLs for
    // a remote backend. Which workspace the paths belong to is not checked at this point.
    if (event->mimeData()->hasUrls() || event->mimeData()->hasFormat(QString::fromLatin1(kExplorerPathsMime)))
        event->acceptProposedAction();
    else
        QTreeView::dragEnterEvent(event);
}

void ExplorerTreeView::dragMoveEvent(QDragMoveEvent *event)
{
    // The same test as on entry, and the two must stay alike: a drag let in there would otherwise
    // be left to the base view's own rules as it moves over the rows.
    if (event->mimeData()->hasUrls() || event->mimeData()->hasFormat(QString::fromLatin1(kExplorerPathsMime)))
        event->acceptProposedAction();
    else
        QTreeView::dragMoveEvent(event);
}

void ExplorerTreeView::dropEvent(QDropEvent *event)
{
    // The handler returns true when it has dealt with the drop, and accepting the event is then up
    // to it. With no handler set, or a false answer, the drop is ignored. The base class is not
    // called, so the view never drops into the model by itself.
    if (dropHandler && dropHandler(event))
        return;
    event->ignore();
}
