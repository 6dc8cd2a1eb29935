/*
 * Serves a folder tree to Qt item views, filling each folder's rows from asynchronous listings.
 * The root is itself a row, at row 0 under the invalid index. A folder first goes through
 * populate, listDirectory and finishPopulate, and later through refreshNode and mergeListing when
 * a change is reported. Reports gather in m_dirtyPaths until the timer runs flushDirty. Nodes can
 * die while a listing runs, so its result finds its folder again by path, and m_generation
 * discards results from before the last setRootPath. The backend must be set before the root path,
 * or no tree is built.
 */
#include "core/workspace/workspacetreemodel.h"

#include "core/app/asyncwork.h"
#include "core/app/filebackendpaths.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QMimeData>
#include <QUrl>

#include <unordered_map>
#include <utility>

namespace {

// Delays between the last change report and the flush. The threshold counts distinct pending
// paths: with 7 waiting the next flush is 50 ms away, and the 8th stretches that to 200 ms so that
// a burst costs fewer listings.
constexpr int kQuietFlushMs = 50;
constexpr int kBurstFlushMs = 200;
constexpr int kBurstThreshold = 8;

// Paths are compared and stored in this one form; for example "/a/./b/../c/" becomes "/a/c".
QString normalized(const QString &path)
{
    return path.isEmpty() ? QString() : QDir::cleanPath(path);
}

} // namespace

WorkspaceTreeModel::WorkspaceTreeModel(QObject *parent)
    : QAbstractItemModel(parent)
    , m_flushTimer(this)
{
    m_flushTimer.setSingleShot(true);
    m_flushTimer.setInterval(kQuietFlushMs);
    connect(&m_flushTimer, &QTimer::timeout, this, &WorkspaceTreeModel::flushDirty);
}

WorkspaceTreeModel::~WorkspaceTreeModel() = default;

// Rows already shown are left alone; setRootPath is what builds a tree from the new backend. With
// a null backend, populate and refreshNode return without doing anything.
void WorkspaceTreeModel::setBackend(const std::shared_ptr<IFileBackend> &backend)
{
    if (m_backend == backend.get())
        return;
    // Without this the old backend's reports would keep landing in m_dirtyPaths beside the new
    // one's.
    disconnect(m_changeConnection);
    m_backend = backend.get();
    m_sharedBackend = backend;
    // Queued, so a report runs on the model's thread from its event loop, not inside the call that
    // emitted it.
    if (backend)
        m_changeConnection = connect(backend.get(), &IFileBackend::entryChanged, this,
                                     &WorkspaceTreeModel::onEntryChanged, Qt::QueuedConnection);
}

// Returns the root's index, which is invalid when the path is empty or there is no backend. The
// root's children arrive later; directoryLoaded tells when.
QModelIndex WorkspaceTreeModel::setRootPath(const QString &path)
{
    beginResetModel();
    // Listings still running carry the old number and are dropped when they return, even if the
    // same path is set again.
    ++m_generation;
    clearTree();
    // Pending reports belong to the old tree and must not trigger listings in the new one.
    m_dirtyPaths.clear();
    m_flushTimer.stop();
    const QString clean = normalized(path);
    if (!clean.isEmpty() && m_backend) {
        auto root = std::make_unique<Node>();
        root->name = fileBackendName(clean);
        root->path = clean;
        root->isDir = true;
        // A remote root is taken to be a folder without asking. A local one is checked on disk,
        // and a path that does not exist keeps isDir true.
        if (!m_backend->isRemote()) {
            const QFileInfo info(clean);
            if (info.exists()) {
                root->isDir = info.isDir();
                root->isFile = info.isFile();
                root->isSymlink = info.isSymLink();
                if (info.isFile())
                    root->size = info.size();
            }
        }
        m_root = std::move(root);
    }
    endResetModel();
    // After the reset has ended, since rows may not be inserted while a reset is under way.
    if (m_root && m_root->isDir)
        populate(m_root.get());
    return indexFromNode(m_root.get());
}

QString WorkspaceTreeModel::rootPath() const
{
    return m_root ? m_root->path : QString();
}

QString WorkspaceTreeModel::filePath(const QModelIndex &index) const
{
    const Node *node = nodeFromIndex(index);
    return node ? node->path : QString();
}

QString WorkspaceTreeModel::fileName(const QModelIndex &index) const
{
    const Node *node = nodeFromIndex(index);
    return node ? node->name : QString();
}

bool WorkspaceTreeModel::isDir(const QModelIndex &index) const
{
    const Node *node = nodeFromIndex(index);
    return node && node->isDir;
}

bool WorkspaceTreeModel::isLoaded(const QModelIndex &index) const
{
    const Node *node = nodeFromIndex(index);
    return node && node->loaded;
}

bool WorkspaceTreeModel::isLoading(const QModelIndex &index) const
{
    const Node *node = nodeFromIndex(index);
    return node && node->loading;
}

// The tree answers first, from its last listing; the backend is asked only for a path that has no
// row.
bool WorkspaceTreeModel::isDirPath(const QString &path) const
{
    if (const Node *node = findNode(path))
        return node->isDir;
    return m_backend && m_backend->isDirectory(path);
}

QModelIndex WorkspaceTreeModel::indexForPath(const QString &path) const
{
    return indexFromNode(findNode(path));
}

// Walks towards the path and starts a listing at the first folder not loaded yet. That listing
// ends later, so the call returns false then, and a caller can try again after directoryLoaded.
// For a path three folders below a fresh root this takes one round for each unlisted level.
bool WorkspaceTreeModel::ensurePath(const QString &path)
{
    if (!m_root || path.isEmpty())
        return false;
    const QString clean = normalized(path);
    // True here means the root row exists, not that its children are loaded.
    if (filePathsEqual(clean, m_root->path)) {
        const QModelIndex rootIndex = indexFromNode(m_root.get());
        if (canFetchMore(rootIndex))
            fetchMore(rootIndex);
        return true;
    }
    if (!filePathInsideRoot(clean, m_root->path))
        return false;
    Node *node = m_root.get();
    for (const QString &part : relativeParts(clean)) {
        // Does nothing when the folder is already loading, so repeated calls do not stack up
        // listings.
        if (!node->loaded)
            populate(node);
        node = childNamed(node, part);
        if (!node)
            return false;
    }
    return true;
}

QModelIndex WorkspaceTreeModel::index(int row, int column, const QModelIndex &parent) const
{
    if (row < 0 || column != 0 || !m_root)
        return {};
    // The invalid parent has exactly one child, the root; its files and folders are one level
    // further down.
    if (!parent.isValid())
        return row == 0 ? createIndex(0, 0, m_root.get()) : QModelIndex();
    const Node *node = nodeFromIndex(parent);
    if (!node || row >= int(node->children.size()))
        return {};
    return createIndex(row, 0, node->children[size_t(row)].get());
}

QModelIndex WorkspaceTreeModel::parent(const QModelIndex &index) const
{
    const Node *node = nodeFromIndex(index);
    // The root has no parent node, which gives the invalid index that views expect for a top-level
    // row.
    return node ? indexFromNode(node->parent) : QModelIndex();
}

int WorkspaceTreeModel::rowCount(const QModelIndex &parent) const
{
    if (!m_root)
        return 0;
    if (!parent.isValid())
        return 1;
    const Node *node = nodeFromIndex(parent);
    return node ? int(node->children.size()) : 0;
}

int WorkspaceTreeModel::columnCount(const QModelIndex &) const
{
    return 1;
}

bool WorkspaceTreeModel::hasChildren(const QModelIndex &parent) const
{
    if (!parent.isValid())
        return bool(m_root);
    const Node *node = nodeFromIndex(parent);
    // A folder not listed yet claims to have children, so that a view offers to expand it and
    // calls fetchMore. Once loaded, an empty folder answers false.
    return node && node->isDir && (!node->loaded || !node->children.empty());
}

QVariant WorkspaceTreeModel::data(const QModelIndex &index, int role) const
{
    const Node *node = nodeFromIndex(index);
    if (!node)
        return {};
    switch (role) {
    case Qt::DisplayRole:
        // A name that is not UTF-8 by its bytes (\xNN), never as lone surrogates.
        return shownName(node->name);
    // The unaltered name, unlike DisplayRole, so an editor starts from what the backend calls the
    // entry.
    case Qt::EditRole:
        return node->name;
    case Qt::ToolTipRole:
        return QDir::toNativeSeparators(shownName(node->path));
    case PathRole:
        return node->path;
    case IsDirRole:
        return node->isDir;
    case IsFileRole:
        return node->isFile;
    case IsSymlinkRole:
        return node->isSymlink;
    case IsHiddenRole:
        return node->isHidden;
    case SizeRole:
        return node->size;
    default:
        return {};
    }
}

Qt::ItemFlags WorkspaceTreeModel::flags(const QModelIndex &index) const
{
    const Node *node = nodeFromIndex(index);
    if (!node)
        return Qt::NoItemFlags;
    Qt::ItemFlags result = Qt::ItemIsSelectable | Qt::ItemIsDragEnabled | Qt::ItemIsEnabled;
    // Every row but the root can be edited.
    if (node->parent)
        result |= Qt::ItemIsEditable;
    if (node->isDir)
        result |= Qt::ItemIsDropEnabled;
    return result;
}

QStringList WorkspaceTreeModel::mimeTypes() const
{
    return {QStringLiteral("text/uri-list")};
}

// Ownership of the returned object passes to the caller. Indexes that give no node are skipped, so
// the URL list can be empty.
QMimeData *WorkspaceTreeModel::mimeData(const QModelIndexList &indexes) const
{
    QList<QUrl> urls;
    for (const QModelIndex &index : indexes) {
        const Node *node = nodeFromIndex(index);
        if (node && !node->path.isEmpty())
            urls.append(QUrl::fromLocalFile(node->path));
    }
    auto *mime = new QMimeData;
    mime->setUrls(urls);
    return mime;
}

bool WorkspaceTreeModel::canFetchMore(const QModelIndex &parent) const
{
    const Node *node = nodeFromIndex(parent);
    // The loading test keeps a view from asking again while the first listing is on its way.
    return node && node->isDir && !node->loaded && !node->loading && m_backend;
}

void WorkspaceTreeModel::fetchMore(const QModelIndex &parent)
{
    populate(nodeFromIndex(parent));
}

// Static and free of model state, because it runs on a worker thread. A null backend gives a
// listing with ok false and no entries, the same as a failure.
WorkspaceTreeModel::Listing WorkspaceTreeModel::listDirectory(IFileBackend *backend, const QString &path)
{
    Listing listing;
    if (!backend)
        return listing;
    FileListOptions options;
    // Hidden entries get rows too; a filter on top can leave them out through IsHiddenRole.
    options.includeHidden = true;
    options.includeSystem = true;
    FileIoResult result;
    listing.entries = backend->list(path, options, &result);
    listing.ok = result.ok;
    return listing;
}

WorkspaceTreeModel::Node *WorkspaceTreeModel::nodeFromIndex(const QModelIndex &index) const
{
    // The model test must come before the cast: an index of another model, such as a proxy,
    // carries a pointer that is not a Node.
    if (!index.isValid() || index.row() < 0 || index.column() < 0 || index.model() != this)
        return nullptr;
    return static_cast<Node *>(index.internalPointer());
}

// Rows are not stored in the nodes, so inserting and removing need no renumbering. The price is a
// scan of the siblings on each call.
QModelIndex WorkspaceTreeModel::indexFromNode(const Node *node) const
{
    if (!node)
        return {};
    if (!node->parent)
        return createIndex(0, 0, const_cast<Node *>(node));
    const auto &siblings = node->parent->children;
    for (size_t i = 0; i < siblings.size(); ++i) {
        if (siblings[i].get() == node)
            return createIndex(int(i), 0, const_cast<Node *>(node));
    }
    return {};
}

// Needs a root, and a path already known to lie inside it; the callers check both first.
QStringList WorkspaceTreeModel::relativeParts(const QString &path) const
{
    return fileBackendRelative(m_root->path, path).split(QLatin1Char('/'), Qt::SkipEmptyParts);
}

WorkspaceTreeModel::Node *WorkspaceTreeModel::childNamed(const Node *node, const QString &name) const
{
    // The root's form decides: under "/home/w" the names "Src" and "src" differ, under "C:/w" they
    // match.
    const Qt::CaseSensitivity cs = m_root->path.startsWith(QLatin1Char('/')) ? Qt::CaseSensitive : Qt::CaseInsensitive;
    for (const auto &child : node->children) {
        if (child->name.compare(name, cs) == 0)
            return child.get();
    }
    return nullptr;
}

// Looks only at rows that exist and never starts a listing, so null can also mean that a folder on
// the way is not loaded.
WorkspaceTreeModel::Node *WorkspaceTreeModel::findNode(const QString &path) const
{
    if (!m_root || path.isEmpty())
        return nullptr;
    const QString clean = normalized(path);
    if (filePathsEqual(clean, m_root->path))
        return m_root.get();
    if (!filePathInsideRoot(clean, m_root->path))
        return nullptr;
    Node *node = m_root.get();
    for (const QString &part : relativeParts(clean)) {
        node = childNamed(node, part);
        if (!node)
            return nullptr;
    }
    return node;
}

// Finds the deepest loaded folder on the way to a path that may have no row. If the root and "a"
// are loaded but "a/b" is not, "a/b/c" gives "a". A path outside the root gives the root, and null
// comes back when the root itself is not loaded.
WorkspaceTreeModel::Node *WorkspaceTreeModel::findLoadedAncestor(const QString &path) const
{
    if (!m_root)
        return nullptr;
    const QString clean = normalized(path);
    if (filePathsEqual(clean, m_root->path) || !filePathInsideRoot(clean, m_root->path))
        return m_root->loaded ? m_root.get() : nullptr;
    if (!m_root->loaded)
        return nullptr;
    Node *deepest = m_root.get();
    for (const QString &part : relativeParts(clean)) {
        Node *child = childNamed(deepest, part);
        if (!child || !child->loaded)
            break;
        deepest = child;
    }
    return deepest;
}

// First listing of a folder. The loading flag is set before the work starts, so a second call
// returns at the top.
void WorkspaceTreeModel::populate(Node *node)
{
    if (!node || !node->isDir || node->loaded || node->loading || !m_backend)
        return;
    node->loading = true;
    // The path is captured instead of the node, which may be deleted before the result arrives.
    const QString path = node->path;
    watchFolder(path);
    const quint64 generation = m_generation;
    // A weak reference, locked on the worker, so waiting work does not keep the backend alive.
    const std::weak_ptr<IFileBackend> backend = m_sharedBackend;
    AsyncWork::run<Listing>(
        this,
        [backend, path] {
            const std::shared_ptr<IFileBackend> live = backend.lock();
            return listDirectory(live.get(), path);
        },
        [this, path, generation](const Listing &listing) {
            if (generation != m_generation)
                return;
            // The node at this path may be a newer one that never asked for a listing; the loading
            // test leaves such a node alone.
            Node *current = findNode(path);
            if (current && !current->loaded && current->loading) {
                finishPopulate(current, listing.entries);
                listAgainIfChanged(current);
            }
        });
}

void WorkspaceTreeModel::finishPopulate(Node *node, const QList<FileListEntry> &entries)
{
    if (!node || node->loaded)
        return;
    // Both flags change before the rows are announced, so a view that reacts to the insertion sees
    // a loaded folder and does not fetch again.
    node->loaded = true;
    node->loading = false;
    // An empty folder must skip this, as the range would run from 0 to -1. Three entries announce
    // rows 0 to 2.
    if (!entries.isEmpty()) {
        beginInsertRows(indexFromNode(node), 0, int(entries.size()) - 1);
        node->children.reserve(size_t(entries.size()));
        for (const FileListEntry &entry : entries)
            node->children.push_back(createNode(entry, node));
        endInsertRows();
    }
    emit directoryLoaded(node->path);
}

// Lists a loaded folder again and merges the result. A folder that was never loaded is left alone,
// since its first listing will read the current state anyway.
void WorkspaceTreeModel::refreshNode(Node *node)
{
    if (!node || !node->isDir || !m_backend)
        return;
    // The listing under way may have been read before the change.
    if (node->loading) {
        node->relist = true;
        return;
    }
    if (!node->loaded)
        return;
    // loaded stays true meanwhile, so the old rows remain visible and canFetchMore stays false.
    node->loading = true;
    const QString path = node->path;
    // Again before the listing: a folder made anew lost its old watch.
    watchFolder(path);
    const quint64 generation = m_generation;
    const std::weak_ptr<IFileBackend> backend = m_sharedBackend;
    AsyncWork::run<Listing>(
        this,
        [backend, path] {
            const std::shared_ptr<IFileBackend> live = backend.lock();
            return listDirectory(live.get(), path);
        },
        [this, path, generation](const Listing &listing) {
            if (generation != m_generation)
                return;
            Node *current = findNode(path);
            if (!current || !current->loaded)
                return;
            // Cleared before listAgainIfChanged: with loading still set, refreshNode would only
            // set relist again and no new listing would start.
            current->loading = false;
            // A listing that failed (a remote time-out, a folder briefly
            // unreadable) says nothing about the rows: keep them.
            if (listing.ok)
                mergeListing(current, listing.entries);
            listAgainIfChanged(current);
        });
}

void WorkspaceTreeModel::listAgainIfChanged(Node *node)
{
    // The flag is cleared as it is read, so however many changes came during one listing, one more
    // listing follows.
    if (node && std::exchange(node->relist, false))
        refreshNode(node);
}

// Only what changed is told: rows gone are removed, new rows inserted and
// rows that moved moved, so a row that stays keeps its index, and with it
// its selection, its open state and whatever a screen reader holds of it.
void WorkspaceTreeModel::mergeListing(Node *node, const QList<FileListEntry> &entries)
{
    // Starts with every current row and loses each one the new listing confirms; what remains at
    // the end is gone.
    QHash<QString, Node *> listed;
    listed.reserve(qsizetype(node->children.size()));
    for (const auto &child : node->children)
        listed.insert(child->name, child.get());
    // The rows as they should end up, in the listing's order. These pointers own nothing: the
    // nodes belong to node->children or to `created`.
    std::vector<Node *> order;
    order.reserve(size_t(entries.size()));
    std::vector<std::unique_ptr<Node>> created;
    for (const FileListEntry &entry : entries) {
        // A folder that became a file, or a file a folder, is a new row:
        // the old one's rows and listed state belong to what is gone.
        Node *existing = listed.value(entry.name);
        if (existing && existing->isDir == entry.isDir) {
            listed.remove(entry.name);
            // Updates the node in place, so its children and loaded state survive. Views hear of
            // it through the dataChanged at the end.
            applyEntry(existing, entry);
            order.push_back(existing);
        } else {
            // The name stays in `listed` when the kind changed, so the old row is removed below
            // before this one goes in.
            created.push_back(createNode(entry, node));
            order.push_back(created.back().get());
        }
    }

    const QModelIndex parentIndex = indexFromNode(node);
    // Whatever is left in `listed` is no longer listed: removed from the last
    // row up, a run of neighbours at a time, each dying with its subtree.
    for (int row = int(node->children.size()) - 1; row >= 0;) {
        if (!listed.contains(node->children[size_t(row)]->name)) {
            --row;
            continue;
        }
        // With rows a b c d e and b, c, e gone, row 4 goes first by itself, d stays, then rows 1
        // to 2 go in one step. Working upwards keeps the lower row numbers valid.
        int first = row;
        while (first > 0 && listed.contains(node->children[size_t(first) - 1]->name))
            --first;
        beginRemoveRows(parentIndex, first, row);
        // The erase range excludes its end while beginRemoveRows includes its last row, hence the
        // + 1.
        node->children.erase(node->children.begin() + first, node->children.begin() + row + 1);
        endRemoveRows();
        row = first - 1;
    }

    // Ownership of the new nodes, found by address. A node still in here has no row yet.
    std::unordered_map<Node *, std::unique_ptr<Node>> fresh;
    for (auto &child : created)
        fresh.emplace(child.get(), std::move(child));
    // Before each step, rows 0 to at - 1 already match the order. With rows A C and listing A B C,
    // A matches, B is inserted at row 1, and C then matches without a signal.
    for (size_t at = 0; at < order.size(); ++at) {
        Node *wanted = order[at];
        if (at < node->children.size() && node->children[at].get() == wanted)
            continue;
        if (auto it = fresh.find(wanted); it != fresh.end()) {
            beginInsertRows(parentIndex, int(at), int(at));
            node->children.insert(node->children.begin() + qsizetype(at), std::move(it->second));
            endInsertRows();
            fresh.erase(it);
            continue;
        }
        // The wanted node is an old row that was kept, and all rows above are settled, so it must
        // be further down and the search ends. With rows A B C and listing C A B, C is taken from
        // row 2 to row 0, and A and B then match.
        size_t from = at + 1;
        while (node->children[from].get() != wanted)
            ++from;
        // Taken out and put back, never moved: a filter proxy takes a move
        // for a layout change of the whole model and frees all its rows.
        beginRemoveRows(parentIndex, int(from), int(from));
        // Held here between the two signals, so the node and its subtree live on although views
        // see a removal and an insertion.
        std::unique_ptr<Node> moving = std::move(node->children[from]);
        node->children.erase(node->children.begin() + qsizetype(from));
        endRemoveRows();
        beginInsertRows(parentIndex, int(at), int(at));
        node->children.insert(node->children.begin() + qsizetype(at), std::move(moving));
        endInsertRows();
    }
    // Sizes and kinds of the rows that stayed may have changed.
    if (!node->children.empty())
        emit dataChanged(indexFromNode(node->children.front().get()), indexFromNode(node->children.back().get()), {});
    emit directoryLoaded(node->path);
}

void WorkspaceTreeModel::onEntryChanged(const QString &path)
{
    if (!m_root || path.isEmpty())
        return;
    // A set, so repeated reports for one path count once towards the burst threshold.
    m_dirtyPaths.insert(normalized(path));
    // Starting a running timer restarts it, so the flush waits until reports pause for the whole
    // delay.
    m_flushTimer.start(m_dirtyPaths.size() >= kBurstThreshold ? kBurstFlushMs : kQuietFlushMs);
}

// Turns the gathered paths into as few listings as it can: ten changed files in one loaded folder
// lead to one refresh of that folder.
void WorkspaceTreeModel::flushDirty()
{
    // Emptied before the work, so later reports gather for the next flush.
    const QSet<QString> paths = std::exchange(m_dirtyPaths, {});
    QSet<Node *> chosen;
    for (const QString &path : paths) {
        Node *target = nullptr;
        Node *node = findNode(path);
        // A folder listed since before this flush (its first listing too):
        // that listing may be older than the change.
        Node *folder = node && node->isDir ? node : findNode(fileBackendParent(normalized(path)));
        // Folders in `chosen` are skipped because their listing was started by this very flush,
        // after the changes were reported, and needs no repeat.
        if (folder && folder->isDir && folder->loading && !chosen.contains(folder))
            folder->relist = true;
        // A loaded folder is listed itself. A file, or a folder not loaded, is covered by its
        // parent's listing. A path without a row, such as a new file, goes to the nearest loaded
        // folder above it.
        if (node && node->isDir && node->loaded)
            target = node;
        else if (node && node->parent && node->parent->loaded)
            target = node->parent;
        else if (Node *ancestor = findLoadedAncestor(path); ancestor && ancestor->loaded)
            target = ancestor;
        if (!target || chosen.contains(target))
            continue;
        chosen.insert(target);
        refreshNode(target);
    }
}

// Before the folder is listed, so a change after the listing is read is told.
void WorkspaceTreeModel::watchFolder(const QString &path)
{
    // The result is ignored, so the listing goes ahead whether or not the watch was set up.
    if (m_backend)
        (void)m_backend->watch(path);
}

// The node knows its parent but is not yet among its children; the caller adds it between the
// begin and end insert calls.
std::unique_ptr<WorkspaceTreeModel::Node> WorkspaceTreeModel::createNode(const FileListEntry &entry, Node *parent) const
{
    auto node = std::make_unique<Node>();
    applyEntry(node.get(), entry);
    node->parent = parent;
    return node;
}

// Copies only what a listing tells. Parent, children and the loaded, loading and relist flags stay
// untouched, which lets mergeListing use it on live rows.
void WorkspaceTreeModel::applyEntry(Node *node, const FileListEntry &entry)
{
    node->name = entry.name;
    node->path = normalized(entry.path);
    node->isDir = entry.isDir;
    node->isFile = entry.isFile;
    // A junction is shown as a symlink.
    node->isSymlink = entry.isSymlink || entry.isJunction;
    node->isHidden = entry.isHidden;
    node->size = entry.size;
}

// Frees the whole tree, as each node owns its children. Every index's internal pointer dangles
// afterwards, so this belongs inside a model reset.
void WorkspaceTreeModel::clearTree()
{
    m_root.reset();
}
