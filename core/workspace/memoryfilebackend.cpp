/*
 * Carries out file operations on a tree of nodes held in memory. An operation on the tree first
 * turns its path into an absolute, slash-separated form, then tests it against the configured
 * root, and then walks the nodes with the mutex held. Mutations announce the affected paths once
 * that mutex is released. The bound test locks the same non-recursive mutex, so it has to finish
 * before an operation takes its own lock. The tree-walking helpers take no lock and rely on their
 * caller to hold it.
 */
#include "core/workspace/memoryfilebackend.h"

#include "core/app/filebackendpaths.h"

#include <QDir>
#include <QMutexLocker>

#include <algorithm>

namespace {
QString lastComponent(const QString &normalized)
{
    // "/docs/a.txt" has its last slash at index 5, so mid(6) yields "a.txt"; "/" yields an empty
    // name.
    return normalized.mid(normalized.lastIndexOf(QLatin1Char('/')) + 1);
}

// The timestamp is taken in UTC at creation. For a directory it stays there, since adding or
// removing children does not update it.
std::unique_ptr<MemoryFileBackend::Node> newNode(bool isDir)
{
    auto node = std::make_unique<MemoryFileBackend::Node>();
    node->isDir = isDir;
    node->modified = QDateTime::currentDateTimeUtc();
    return node;
}

FileIoResult isDirectoryFailure()
{
    return FileIoResult::failure(QStringLiteral("is_directory"), MemoryFileBackend::tr("Cannot write to a directory path"));
}

// Shared by rename and copyFile; copyFile also returns it when the source exists but is a
// directory.
FileIoResult sourceMissing()
{
    return FileIoResult::failure(QStringLiteral("not_found"), MemoryFileBackend::tr("Source not found"));
}
}

// The root directory node is created here and never replaced, so tree walks can start from m_tree
// without a null check.
MemoryFileBackend::MemoryFileBackend(QObject *parent)
    : IFileBackend(parent)
    , m_tree(newNode(true))
{
}

MemoryFileBackend::~MemoryFileBackend() = default;

// Makes every spelling of a path lead to one tree key: " docs//a/../b " becomes "docs/b" and then
// "/docs/b". Relative paths therefore count from the tree root, not from the configured root.
// Empty input and "." both become "/".
QString MemoryFileBackend::normalize(const QString &path)
{
    QString cleaned = QDir::cleanPath(QDir::fromNativeSeparators(path.trimmed()));
    if (cleaned.isEmpty() || cleaned == QLatin1String("."))
        return QStringLiteral("/");
    if (!cleaned.startsWith(QLatin1Char('/')))
        cleaned.prepend(QLatin1Char('/'));
    return cleaned;
}

void MemoryFileBackend::setRoot(const QString &root)
{
    const QString trimmed = root.trimmed();
    QMutexLocker lock(&m_mutex);
    // Blank and "." clear the bound instead of becoming "/", and checkBound reads an empty m_root
    // as no restriction.
    m_root = trimmed.isEmpty() || trimmed == QLatin1String(".") ? QString() : normalize(trimmed);
}

QString MemoryFileBackend::root() const
{
    QMutexLocker lock(&m_mutex);
    return m_root;
}

// Expects a path that normalize has already processed. Must not be called with m_mutex held,
// because it locks the mutex itself and would deadlock. The NUL test applies even when no root is
// set.
FileIoResult MemoryFileBackend::checkBound(const QString &normalized) const
{
    if (filePathHasNul(normalized))
        return FileIoResult::failure(QStringLiteral("invalid_path"), tr("Path contains a NUL character"));
    QString bound;
    {
        QMutexLocker lock(&m_mutex);
        bound = m_root;
    }
    if (!bound.isEmpty() && !filePathInsideRoot(normalized, bound))
        return FileIoResult::failure(QStringLiteral("path_outside_workspace"), tr("Path escapes the workspace root"));
    return FileIoResult::success();
}

// Both output paths are filled in even when the check fails. The source is tested first, so its
// error is the one reported when both paths are out of bounds.
FileIoResult MemoryFileBackend::checkBoundPair(const QString &from, const QString &to, QString *source,
                                               QString *destination) const
{
    *source = normalize(from);
    *destination = normalize(to);
    const FileIoResult check = checkBound(*source);
    return check.ok ? checkBound(*destination) : check;
}

// The caller must hold m_mutex, and the returned pointer may be used only while it stays held. "/"
// splits into no parts, so the loop is skipped and the root node is returned.
MemoryFileBackend::Node *MemoryFileBackend::find(const QString &normalized) const
{
    Node *node = m_tree.get();
    const QStringList parts = normalized.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (const QString &part : parts) {
        // A file in the middle of a path ends the walk, so "/a.txt/b" is not found when "/a.txt"
        // is a file.
        if (!node->isDir)
            return nullptr;
        const auto it = node->children.find(part);
        if (it == node->children.end())
            return nullptr;
        node = it->second.get();
    }
    return node;
}

// Returns the directory at the path, creating what is missing, with m_mutex held by the caller. An
// existing directory counts as success. A failed call leaves the tree unchanged: clashes can only
// occur among existing nodes, before the first insertion, because everything below a new directory
// is new too.
MemoryFileBackend::Node *MemoryFileBackend::ensureDir(const QString &normalized, bool createParents,
                                                     FileIoResult *failure)
{
    Node *node = m_tree.get();
    const QStringList parts = normalized.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (qsizetype i = 0; i < parts.size(); ++i) {
        const auto it = node->children.find(parts.at(i));
        if (it != node->children.end()) {
            if (!it->second->isDir) {
                *failure = FileIoResult::failure(QStringLiteral("is_file"), tr("A file already exists at this path"));
                return nullptr;
            }
            node = it->second.get();
            continue;
        }
        // The last component may be created even without createParents. For "/a/b" with "a"
        // missing, index 0 is not the last index 1, so the call fails before inserting anything.
        if (!createParents && i != parts.size() - 1) {
            *failure =
                FileIoResult::failure(QStringLiteral("path_not_found"), tr("Parent directory does not exist"));
            return nullptr;
        }
        node = node->children.emplace(parts.at(i), newNode(true)).first->second.get();
    }
    return node;
}

FileStat MemoryFileBackend::stat(const QString &path) const
{
    const QString normalized = normalize(path);
    const FileIoResult check = checkBound(normalized);
    FileStat st;
    st.path = normalized;
    // The root has no last component, so it is given "." as its name.
    st.name = normalized == QLatin1String("/") ? QStringLiteral(".") : lastComponent(normalized);
    {
        QMutexLocker lock(&m_mutex);
        if (const Node *node = find(normalized)) {
            st.exists = true;
            st.isDir = node->isDir;
            st.isFile = !node->isDir;
            st.size = node->isDir ? 0 : node->content.size();
            st.modified = node->modified;
            // Nodes keep a single timestamp, so the creation time mirrors the last modification.
            st.created = node->modified;
            st.canonicalPath = normalized;
            st.permissions = node->isDir ? QStringLiteral("rwxr-xr-x") : QStringLiteral("rw-r--r--");
        }
    }
    if (!check.ok) {
        st.errorCode = check.code;
        st.errorMessage = check.message;
        // The lookup above ran regardless of the bound, so an existing node outside the root must
        // be turned back into a non-existent one here.
        st.exists = false;
    }
    return st;
}

// A missing path and a path to a file both give "not_a_directory". The result pointer is optional;
// without it, a failure looks the same as an empty directory.
QList<FileListEntry> MemoryFileBackend::list(const QString &path, const FileListOptions &options,
                                             FileIoResult *result) const
{
    const QString normalized = normalize(path);
    const FileIoResult check = checkBound(normalized);
    if (!check.ok) {
        if (result)
            *result = check;
        return {};
    }
    QList<FileListEntry> entries;
    {
        QMutexLocker lock(&m_mutex);
        const Node *dir = find(normalized);
        if (!dir || !dir->isDir) {
            if (result)
                *result = FileIoResult::failure(QStringLiteral("not_a_directory"), tr("Path is not a directory"));
            return {};
        }
        for (const auto &[name, node] : dir->children) {
            FileListEntry entry;
            entry.name = name;
            entry.isHidden = name.startsWith(QLatin1Char('.'));
            if (entry.isHidden && !options.includeHidden)
                continue;
            // Listing "/" joins to "//name", so the joined path goes through normalize again.
            entry.path = normalize(normalized + QLatin1Char('/') + name);
            entry.canonicalPath = entry.path;
            entry.isDir = node->isDir;
            entry.isFile = !node->isDir;
            entry.size = node->isDir ? 0 : node->content.size();
            entry.modified = node->modified;
            entries.append(std::move(entry));
        }
    }
    // Case-insensitive order; the case-sensitive map order breaks ties the same way every time.
    std::stable_sort(entries.begin(), entries.end(), [](const FileListEntry &a, const FileListEntry &b) {
        // The map yields "B", "A", "a" as "A", "B", "a"; after sorting they are "A", "a", "B". The
        // entries are copies, so this runs without the lock.
        return a.name.compare(b.name, Qt::CaseInsensitive) < 0;
    });
    if (result)
        *result = FileIoResult::success();
    return entries;
}

// A negative offset reads from the start and a negative maxBytes reads to the end. An offset past
// the end is a success with no data and atEnd set, which lets a caller loop until atEnd.
FileIoResult MemoryFileBackend::read(const QString &path, qint64 offset, qint64 maxBytes) const
{
    const QString normalized = normalize(path);
    const FileIoResult check = checkBound(normalized);
    if (!check.ok)
        return check;
    QMutexLocker lock(&m_mutex);
    const Node *node = find(normalized);
    if (!node || node->isDir)
        return FileIoResult::failure(QStringLiteral("io_error"), tr("File not found"));
    FileIoResult result = FileIoResult::success();
    const qint64 start = qMax<qint64>(0, offset);
    if (node->content.size() < start) {
        result.atEnd = true;
        return result;
    }
    result.data = node->content.mid(start);
    result.atEnd = true;
    // With 10 bytes and offset 4, 6 remain: maxBytes 3 returns 3 and clears atEnd, while maxBytes
    // 6 returns them all and leaves it set.
    if (maxBytes >= 0 && maxBytes < result.data.size()) {
        result.data.truncate(maxBytes);
        result.atEnd = false;
    }
    return result;
}

// Creates missing parent directories. Any mode other than ExclusiveNew replaces the whole content
// of an existing file.
FileIoResult MemoryFileBackend::write(const QString &path, const QByteArray &bytes, WriteMode mode)
{
    const QString normalized = normalize(path);
    const FileIoResult check = checkBound(normalized);
    if (!check.ok)
        return check;
    if (normalized == QLatin1String("/"))
        return isDirectoryFailure();
    {
        QMutexLocker lock(&m_mutex);
        FileIoResult failure;
        Node *dir = ensureDir(fileBackendParent(normalized), true, &failure);
        if (!dir)
            return failure;
        const QString name = lastComponent(normalized);
        auto it = dir->children.find(name);
        if (it != dir->children.end()) {
            if (it->second->isDir)
                return isDirectoryFailure();
            if (mode == WriteMode::ExclusiveNew)
                return FileIoResult::failure(QStringLiteral("already_exists"), tr("Path already exists"));
        } else {
            // The new node is empty until the content is assigned below; both happen under one
            // lock, so no reader sees the file half made.
            it = dir->children.emplace(name, newNode(false)).first;
        }
        it->second->content = bytes;
        it->second->modified = QDateTime::currentDateTimeUtc();
    }
    // Sent after the lock is released, since a handler that calls straight back into this backend
    // would otherwise block on the mutex.
    emitEntryChanged(normalized);
    FileIoResult result = FileIoResult::success();
    result.bytesWritten = bytes.size();
    return result;
}

// Succeeds and announces the path even when the directory already exists; a file at the path or
// above it gives "is_file".
FileIoResult MemoryFileBackend::mkdir(const QString &path, bool recursive)
{
    const QString normalized = normalize(path);
    const FileIoResult check = checkBound(normalized);
    if (!check.ok)
        return check;
    {
        QMutexLocker lock(&m_mutex);
        FileIoResult failure;
        if (!ensureDir(normalized, recursive, &failure))
            return failure;
    }
    emitEntryChanged(normalized);
    return FileIoResult::success();
}

// A path that is already gone counts as success, without an announcement. A non-empty directory
// needs recursive set, and only the top path is announced, not its descendants.
FileIoResult MemoryFileBackend::remove(const QString &path, bool recursive)
{
    const QString normalized = normalize(path);
    const FileIoResult check = checkBound(normalized);
    if (!check.ok)
        return check;
    if (normalized == QLatin1String("/"))
        return FileIoResult::failure(QStringLiteral("root_protected"), tr("Cannot delete the filesystem root"));
    // Declared outside the locked scope so that a large subtree is destroyed after the mutex is
    // released and other callers don't wait for it.
    std::unique_ptr<Node> removed;
    {
        QMutexLocker lock(&m_mutex);
        Node *parent = find(fileBackendParent(normalized));
        if (!parent || !parent->isDir)
            return FileIoResult::success();
        const auto it = parent->children.find(lastComponent(normalized));
        if (it == parent->children.end())
            return FileIoResult::success();
        if (it->second->isDir && !it->second->children.empty() && !recursive)
            return FileIoResult::failure(QStringLiteral("io_error"), tr("Could not remove directory"));
        removed = std::move(it->second);
        parent->children.erase(it);
    }
    removed.reset();
    emitEntryChanged(normalized);
    return FileIoResult::success();
}

// Moves a file or a whole directory by handing its node to another parent, so contents and
// timestamps stay as they were. An existing destination is never overwritten.
FileIoResult MemoryFileBackend::rename(const QString &from, const QString &to)
{
    QString source;
    QString destination;
    const FileIoResult check = checkBoundPair(from, to, &source, &destination);
    if (!check.ok)
        return check;
    // Equal paths return before any lookup, so nothing is announced.
    if (source == destination)
        return FileIoResult::success();
    {
        QMutexLocker lock(&m_mutex);
        // "/" has no parent to detach it from, so it is reported as a missing source.
        Node *oldParent = source == QLatin1String("/") ? nullptr : find(fileBackendParent(source));
        if (!oldParent || !oldParent->isDir)
            return sourceMissing();
        const auto oldIt = oldParent->children.find(lastComponent(source));
        if (oldIt == oldParent->children.end())
            return sourceMissing();
        // Moving a folder below itself would cut its subtree off the tree.
        if (filePathInsideRoot(destination, source))
            return FileIoResult::failure(QStringLiteral("io_error"), tr("Cannot move a folder into itself"));
        FileIoResult failure;
        // Inserting directories here leaves oldParent and oldIt valid, because std::map insertion
        // does not invalidate iterators or move its elements.
        Node *newParent = ensureDir(fileBackendParent(destination), true, &failure);
        if (!newParent)
            return failure;
        const QString newName = lastComponent(destination);
        if (newName.isEmpty() || newParent->children.count(newName))
            return FileIoResult::failure(QStringLiteral("already_exists"), tr("Destination already exists"));
        // Ownership must leave the map before the erase, or erasing the entry would destroy the
        // subtree being moved.
        std::unique_ptr<Node> node = std::move(oldIt->second);
        oldParent->children.erase(oldIt);
        newParent->children.emplace(newName, std::move(node));
    }
    emitEntryChanged(source);
    emitEntryChanged(destination);
    return FileIoResult::success();
}

// Copies one file, not directories, and overwrites an existing destination file, unlike rename.
FileIoResult MemoryFileBackend::copyFile(const QString &from, const QString &to)
{
    QString source;
    QString destination;
    const FileIoResult check = checkBoundPair(from, to, &source, &destination);
    if (!check.ok)
        return check;
    {
        QMutexLocker lock(&m_mutex);
        const Node *sourceNode = find(source);
        if (!sourceNode || sourceNode->isDir)
            return sourceMissing();
        // Holding the content by value keeps it intact when source and destination are the same
        // node.
        const QByteArray content = sourceNode->content;
        if (destination == QLatin1String("/"))
            return isDirectoryFailure();
        FileIoResult failure;
        Node *dir = ensureDir(fileBackendParent(destination), true, &failure);
        if (!dir)
            return failure;
        const QString name = lastComponent(destination);
        auto it = dir->children.find(name);
        if (it != dir->children.end() && it->second->isDir)
            return isDirectoryFailure();
        if (it == dir->children.end())
            it = dir->children.emplace(name, newNode(false)).first;
        it->second->content = content;
        it->second->modified = QDateTime::currentDateTimeUtc();
    }
    emitEntryChanged(destination);
    return FileIoResult::success();
}

// The deletion is permanent and includes everything below the path.
FileIoResult MemoryFileBackend::moveToTrash(const QString &path)
{
    return remove(path, true);
}

// Only validates the path; it need not exist, and nothing is registered that unwatchAll would have
// to release.
FileIoResult MemoryFileBackend::watch(const QString &path)
{
    return checkBound(normalize(path));
}

void MemoryFileBackend::unwatchAll()
{
}
