/*
 * Decides whether a path may be used, and describes single entries, for a file backend bound to a
 * root folder and some extra roots. Checks build on each other: a lexical test on the cleaned
 * path, then a test of where its links really lead, then an open handle on the parent folder plus
 * the entry's name. The roots are shared between threads, so a mutex guards them and each check
 * works on its own copy. An empty root means no boundary at all. On Unix, names that are not UTF-8
 * bypass Qt's file classes and go to system calls by their bytes.
 */
#include "core/workspace/localfilebackend.h"

#include "core/app/standardstreams.h"
#include "core/workspace/conversationworkspace.h"
#include "core/workspace/localfilebackend_p.h"
#include "core/workspace/pathguard.h"

#include "core/prefs/prefruntime.h"
#include "core/app/beneathfs.h"
#include "core/app/filebackendpaths.h"

#include <QDir>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QMutexLocker>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace LocalFs {

// Reads the current errno, so it must be called right after the call that failed, before another
// one can overwrite the value.
QString errnoText()
{
    return QString::fromLocal8Bit(::strerror(errno));
}

// The lexical check, the link check and the handle opening all fail with this one result, so
// callers see the same code whichever stage refused.
FileIoResult outsideFailure()
{
    return FileIoResult::failure(QStringLiteral("path_outside_workspace"),
                                 LocalFileBackend::tr("Path escapes the workspace root"));
}

QString readLinkTarget(const QString &path)
{
#ifdef Q_OS_UNIX
    char buffer[PATH_MAX];
    const QByteArray native = nameBytesOf(path);
    const ssize_t n = ::readlink(native.constData(), buffer, sizeof(buffer));
    // Null means "not a link" as well as "missing" or "unreadable". resolveLinks relies on that to
    // keep missing components in the path.
    if (n <= 0)
        return QString();
    // readlink writes no terminating zero, so the length has to come from its return value.
    return decodedNameBytes(QByteArray(buffer, int(n)));
#else
    const QFileInfo info(path);
    if (info.isJunction())
        return info.junctionTarget();
    return info.isSymLink() ? info.symLinkTarget() : QString();
#endif
}

#ifdef Q_OS_UNIX
// lstat looks at the entry itself and stat at what it leads to. A dangling link therefore comes
// back with isLink true and exists false.
EntryKind entryKind(const QString &path)
{
    EntryKind kind;
    const QByteArray native = nameBytesOf(path);
    struct stat st;
    if (::lstat(native.constData(), &st) == 0)
        kind.isLink = S_ISLNK(st.st_mode);
    if (::stat(native.constData(), &st) == 0) {
        kind.exists = true;
        kind.isDir = S_ISDIR(st.st_mode);
        kind.isFile = S_ISREG(st.st_mode);
    }
    return kind;
}
#endif

QString canonicalOf(const QString &path)
{
#ifdef Q_OS_UNIX
    // Qt would look up a different name for these bytes, so realpath is asked directly. Either way
    // the result is empty when the path does not resolve.
    if (nameHoldsRawBytes(path)) {
        char resolved[PATH_MAX];
        return ::realpath(nameBytesOf(path).constData(), resolved) ? decodedNameBytes(resolved) : QString();
    }
#endif
    return QFileInfo(path).canonicalFilePath();
}

QString cleanCanonical(const QString &canonical)
{
#ifdef Q_OS_WIN
    return LocalFileBackend::normalizeNativePath(QDir::toNativeSeparators(canonical));
#else
    return QDir::cleanPath(canonical);
#endif
}

// A real folder counts as 0, while a link or junction to a folder keeps the size Qt reports for
// it.
qint64 entrySize(const QFileInfo &info)
{
    const bool link = info.isSymLink() || info.isJunction();
    return info.isDir() && !link ? 0 : info.size();
}

} // namespace LocalFs

namespace {
// The 40th link on a path is still followed; the 41st makes resolveLinks give up, which is how a
// loop ends.
constexpr int kMaxLinkHops = 40;

QString resolvedLinkTarget(const QFileInfo &info)
{
    const QString target = info.isJunction() ? info.junctionTarget() : info.symLinkTarget();
    // With no readable target, the final path from PathGuard is tried first and Qt's canonical
    // path after it.
    if (target.isEmpty()) {
        if (const QString final = PathGuard::winFinalPath(info); !final.isEmpty())
            return final;
        return LocalFs::cleanCanonical(info.canonicalFilePath());
    }
    const QFileInfo targetInfo(target);
    const QString canonical = targetInfo.canonicalFilePath();
    // A dangling target has no canonical path, so its absolute path is shown instead of nothing.
    return QDir::cleanPath(canonical.isEmpty() ? targetInfo.absoluteFilePath() : canonical);
}
}

// Starts from nine dashes and replaces the position of each bit that is set. Bit 5 is the group's
// execute bit and takes letters[5 % 3], which is 'x'; mode 0640 gives "rw-r-----".
QString LocalFileBackend::permissionText(QFile::Permissions p)
{
    QString text = QStringLiteral("---------");
    const QFile::Permission bits[9] = {QFile::ReadOwner, QFile::WriteOwner, QFile::ExeOwner,
                                       QFile::ReadGroup, QFile::WriteGroup, QFile::ExeGroup,
                                       QFile::ReadOther, QFile::WriteOther, QFile::ExeOther};
    const char letters[3] = {'r', 'w', 'x'};
    for (int i = 0; i < 9; ++i) {
        if (p.testFlag(bits[i]))
            text[i] = QLatin1Char(letters[i % 3]);
    }
    return text;
}

// The comma operator makes openMissing run before the watcher is constructed; the order of the two
// matters, so keep them in one expression.
LocalFileBackend::LocalFileBackend(QObject *parent)
    : IFileBackend(parent)
    // Its inotify descriptor lives as long as the folder is open.
    , m_watcher((StandardStreams::openMissing(), new QFileSystemWatcher(this)))
{
    // A file change is passed on as it is. A folder change first goes through onDirectoryChanged,
    // which works out the entries concerned.
    connect(m_watcher, &QFileSystemWatcher::fileChanged, this, &IFileBackend::entryChanged);
    connect(m_watcher, &QFileSystemWatcher::directoryChanged, this, &LocalFileBackend::onDirectoryChanged);
}

// A blank path, or one that cleans to ".", unsets the root. That also drops the extra roots, while
// a change to another non-empty root keeps them.
void LocalFileBackend::setRoot(const QString &root)
{
    // The folder's own path: a name may end in blanks.
    QString cleaned = root.trimmed().isEmpty() ? QString() : QDir::cleanPath(root);
    if (cleaned == QLatin1String("."))
        cleaned.clear();
    QMutexLocker lock(&m_mutex);
    m_root = cleaned;
    if (m_root.isEmpty())
        m_extraRoots.clear();
}

QString LocalFileBackend::root() const
{
    QMutexLocker lock(&m_mutex);
    return m_root;
}

// Needs the root to be set first: without one the list is emptied and the new entries are ignored.
// Duplicates are found after cleaning, so "/a/b/" and "/a/b" become one entry.
void LocalFileBackend::setExtraRoots(const QStringList &roots)
{
    QMutexLocker lock(&m_mutex);
    m_extraRoots.clear();
    if (m_root.isEmpty())
        return;
    for (const QString &entry : roots) {
        const QString cleaned = entry.trimmed().isEmpty() ? QString() : QDir::cleanPath(entry);
        if (cleaned.isEmpty() || cleaned == QLatin1String(".") || cleaned == m_root || m_extraRoots.contains(cleaned))
            continue;
        m_extraRoots.append(cleaned);
    }
}

QStringList LocalFileBackend::extraRoots() const
{
    QMutexLocker lock(&m_mutex);
    return m_extraRoots;
}

// Compares names only and never touches the disk for links; checkChange adds that part.
FileIoResult LocalFileBackend::checkInside(const QString &path, Use use) const
{
    // Native calls end a path at the first NUL, so the path checked and the path opened would
    // differ.
    if (filePathHasNul(path))
        return FileIoResult::failure(QStringLiteral("invalid_path"), tr("Path contains a NUL character"));
    QString root;
    QStringList extras;
    {
        // The roots are copied so that the lock is not held during the comparisons and preference
        // lookups below.
        QMutexLocker lock(&m_mutex);
        root = m_root;
        extras = m_extraRoots;
    }
    // A host's client works in the folder its request names.
    if (const QString client = ConversationWorkspaceScope::clientRoot(); !client.isEmpty()) {
        root = client;
        extras.clear();
    }
    if (root.isEmpty())
        return FileIoResult::success();
    const QString cleaned = QDir::cleanPath(path);
    if (filePathInsideRoot(cleaned, root))
        return FileIoResult::success();
    for (const QString &extra : std::as_const(extras)) {
        if (filePathInsideRoot(cleaned, extra))
            return FileIoResult::success();
    }
    if (!PrefRuntime::externalFileProtection())
        return FileIoResult::success();
    // The exemption applies to reading alone, and it is tried on the path both as cleaned and as
    // given.
    if (use == Use::Read
        && (PrefRuntime::isAgentRuntimePath(cleaned, root) || PrefRuntime::isAgentRuntimePath(path, root)))
        return FileIoResult::success();
    return LocalFs::outsideFailure();
}

// Fills the two out parameters only when a root or runtime folder was matched against the resolved
// path. With no root, a relative path or protection switched off it succeeds and leaves base
// empty, which anchor takes as "nothing to hold on to".
FileIoResult LocalFileBackend::checkChange(const QString &path, LastLink last, Use use, QString *resolved,
                                          QString *base) const
{
    FileIoResult lexical = checkInside(path, use);
    if (!lexical.ok)
        return lexical;
    QStringList roots;
    if (const QString client = ConversationWorkspaceScope::clientRoot(); !client.isEmpty()) {
        roots = QStringList{client};
    } else {
        QMutexLocker lock(&m_mutex);
        if (m_root.isEmpty())
            return lexical;
        roots = QStringList{m_root} + m_extraRoots;
    }
    const QString cleaned = QDir::cleanPath(path);
    if (!QDir::isAbsolutePath(cleaned) || !PrefRuntime::externalFileProtection())
        return lexical;
    // A lexically inside path may still reach outside through a link on the way
    // (or a dangling link at its end); the entry actually changed decides.
    const QString target = resolveLinks(cleaned, last == LastLink::Follow);
    // Empty stands for a link loop or a target that cannot be named, so it is refused rather than
    // compared.
    if (target.isEmpty())
        return LocalFs::outsideFailure();
    if (resolved)
        *resolved = target;
    for (const QString &root : std::as_const(roots)) {
        if (filePathInsideRoot(target, root)) {
            if (base)
                *base = root;
            return lexical;
        }
        // The root may itself be reached through a link. If /w links to /data/w, then /w/a
        // resolves to /data/w/a, which is outside "/w" but inside the canonical root, and base
        // becomes /data/w.
        const QString canonical = QFileInfo(root).canonicalFilePath();
        if (!canonical.isEmpty() && filePathInsideRoot(target, canonical)) {
            if (base)
                *base = canonical;
            return lexical;
        }
    }
    // An exempt runtime path is anchored at its own (resolved) folder.
    if (use == Use::Read && PrefRuntime::isAgentRuntimePath(target, roots.first())) {
        if (base)
            *base = fileBackendParent(target);
        return lexical;
    }
    return LocalFs::outsideFailure();
}


// Turns a checked path into a handle on its parent folder and a bare name, so a later operation
// need not walk the path again. A success with an invalid folder handle is possible, and then only
// out->path is filled.
FileIoResult LocalFileBackend::anchor(const QString &path, LastLink last, Use use, Anchor *out,
                                      bool createParents) const
{
    QString target;
    QString base;
    const FileIoResult check = checkChange(path, last, use, &target, &base);
    // Reading never creates folders, whatever the caller passes.
    createParents = createParents && use == Use::Change;
    out->path = QDir::cleanPath(path);
#ifdef Q_OS_LINUX
    // By name Qt's file classes would take another name for one that is not
    // UTF-8: such a path goes through its folder's handle all the same.
    if (check.ok && base.isEmpty() && nameHoldsRawBytes(out->path) && QDir::isAbsolutePath(out->path)
        && out->path != QLatin1String("/"))
        return anchorByBytes(out, createParents)
            ? check
            : FileIoResult::failure(LocalFs::kIoError, createParents ? tr("Could not create parent directory")
                                                                     : tr("Parent directory does not exist"));
#endif
    // The root itself has no parent below base, so it gets no handle, just like a path that no
    // root binds.
    if (!check.ok || base.isEmpty() || !BeneathFs::supported() || filePathsEqual(target, base))
        return check;
    const BeneathFs::Fd baseFd = BeneathFs::openBase(base);
    if (!baseFd.isValid())
        return FileIoResult::failure(LocalFs::kIoError, tr("Could not open the workspace folder"));
    // For base /w and target /w/a/b.txt the folder opened is "a" and the name is "b.txt". For
    // /w/b.txt the relative part is cleared, and base itself is the folder.
    QString relative = fileBackendRelative(base, fileBackendParent(target));
    if (filePathsEqual(fileBackendParent(target), base))
        relative.clear();
    out->folder = BeneathFs::openFolder(baseFd.get(), relative, createParents);
    if (!out->folder.isValid()) {
        // errno must still be the one openFolder left. These two values are reported as an escape,
        // any other as a missing or uncreatable parent.
        if (errno == EXDEV || errno == ELOOP)
            return LocalFs::outsideFailure();
        return FileIoResult::failure(LocalFs::kIoError, createParents ? tr("Could not create parent directory")
                                                                      : tr("Parent directory does not exist"));
    }
    out->name = nameBytesOf(fileBackendName(target));
    return check;
}

#ifdef Q_OS_LINUX
bool LocalFileBackend::anchorByBytes(Anchor *out, bool createParents)
{
    const QString parent = fileBackendParent(out->path);
    if (createParents) {
        // Each missing folder on the way, by its bytes.
        const QStringList parts = parent.split(QLatin1Char('/'), Qt::SkipEmptyParts);
        QString walked;
        for (const QString &part : parts) {
            walked += QLatin1Char('/') + part;
            // For /a/b/c.txt this makes /a and then /a/b. EEXIST is accepted even if a plain file
            // has the name, because the O_DIRECTORY open below then fails.
            if (::mkdir(nameBytesOf(walked).constData(), 0777) != 0 && errno != EEXIST)
                return false;
        }
    }
    // O_PATH needs no read permission on the folder; the handle only serves as a starting point
    // for calls relative to it.
    out->folder = BeneathFs::Fd(::open(nameBytesOf(parent).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    out->name = nameBytesOf(fileBackendName(out->path));
    return out->folder.isValid();
}
#endif

// Keeps a resolved prefix and a queue of components still to walk; a link puts its target's
// components at the front of the queue. With /w/l linking to ../d, the path /w/l/x goes from /w up
// to /, then to /d and /d/x.
QString LocalFileBackend::resolveLinks(const QString &absolutePath, bool followLast)
{
#ifdef Q_OS_WIN
    // Walked from the path's drive or share, which no ".." leaves.
    const QString cleaned = filePathNormalize(absolutePath);
    QString top = windowsPathRoot(cleaned);
    QStringList pending = cleaned.mid(top.size()).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (top.isEmpty())
        top = QStringLiteral("/");
#else
    QStringList pending = QDir::cleanPath(absolutePath).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QString top = QStringLiteral("/");
#endif
    QString resolved = top;
    int hops = 0;
    while (!pending.isEmpty()) {
        const QString part = pending.takeFirst();
        if (part == QLatin1String("."))
            continue;
        if (part == QLatin1String("..")) {
            // The prefix holds no links any more, so its parent is the real one. At the top ".."
            // stays where it is.
            if (!filePathsEqual(resolved, top))
                resolved = fileBackendParent(resolved);
            continue;
        }
        const QString candidate =
            resolved.endsWith(QLatin1Char('/')) ? resolved + part : resolved + QLatin1Char('/') + part;
        // The last component is added without being read, so removing or renaming a link concerns
        // the link and not its target.
        if (pending.isEmpty() && !followLast) {
            resolved = candidate;
            break;
        }
        const QString target = LocalFs::readLinkTarget(candidate);
        if (target.isNull()) {
            resolved = candidate;
            continue;
        }
        // A link whose target cannot be named leads nowhere that was checked.
        if (target.isEmpty() || ++hops > kMaxLinkHops)
            return QString();
#ifdef Q_OS_WIN
        const QString targetPath = filePathNormalize(target);
        // A target with its own drive or share restarts the walk there, and top moves along so
        // that later ".." steps stop at the new root.
        if (const QString targetTop = windowsPathRoot(targetPath); !targetTop.isEmpty()) {
            resolved = top = targetTop;
            pending = targetPath.mid(targetTop.size()).split(QLatin1Char('/'), Qt::SkipEmptyParts) + pending;
            continue;
        }
        pending = targetPath.split(QLatin1Char('/'), Qt::SkipEmptyParts) + pending;
#else
        // A relative target continues from the folder holding the link, since the link's own name
        // was never added to resolved.
        if (target.startsWith(QLatin1Char('/')))
            resolved = QStringLiteral("/");
        pending = target.split(QLatin1Char('/'), Qt::SkipEmptyParts) + pending;
#endif
    }
    return resolved;
}

QString LocalFileBackend::normalizeNativePath(const QString &nativePath)
{
    return windowsNativePathNormalize(nativePath);
}

// The system's own text is used only for a file whose code is not 32, 33 or 5; a folder gets the
// same general failure for every code.
FileIoResult LocalFileBackend::removeFailure(unsigned long systemError, bool folder, const QString &systemText)
{
    if (folder)
        return FileIoResult::failure(LocalFs::kIoError, tr("Could not remove directory"));
    // ERROR_SHARING_VIOLATION, ERROR_LOCK_VIOLATION: another process holds it.
    if (systemError == 32 || systemError == 33)
        return FileIoResult::failure(QStringLiteral("file_busy"), tr("File is busy"));
    if (systemError == 5)
        return FileIoResult::failure(QStringLiteral("permission_denied"), tr("Permission denied"));
    return FileIoResult::failure(LocalFs::kIoError, systemText.isEmpty() ? tr("Could not remove file") : systemText);
}

// Fills the fields first and applies the root check last, so a refused path comes back with the
// check's error and exists set to false.
FileStat LocalFileBackend::stat(const QString &path) const
{
    const FileIoResult check = checkInside(path);
    FileStat st;
    st.path = QDir::cleanPath(path);
    st.name = fileBackendName(st.path);
#ifdef Q_OS_UNIX
    if (nameHoldsRawBytes(st.path)) {
        statByBytes(&st);
        if (!check.ok) {
            st.errorCode = check.code;
            st.errorMessage = check.message;
            st.exists = false;
        }
        return st;
    }
#endif
    const QFileInfo info(st.path);
    st.exists = info.exists();
    st.isFile = info.isFile();
    st.isDir = info.isDir();
    st.isJunction = info.isJunction() || PathGuard::isReparsePoint(info);
    st.isSymlink = info.isSymLink() || st.isJunction;
    if (st.isSymlink) {
        // symlinkTarget is the resolved destination, linkText the target as the link states it.
        st.symlinkTarget = resolvedLinkTarget(info);
        st.linkText = LocalFs::readLinkTarget(st.path);
    }
    // Asks st.isSymlink because it also covers reparse points that entrySize would treat as plain
    // folders of size 0.
    st.size = st.isSymlink ? info.size() : LocalFs::entrySize(info);
    st.modified = info.lastModified();
    st.created = info.birthTime();
    const QString canonical = info.canonicalFilePath();
    st.canonicalPath = canonical.isEmpty() ? QString() : LocalFs::cleanCanonical(canonical);
    st.permissions = permissionText(info.permissions());
    if (!check.ok) {
        st.errorCode = check.code;
        st.errorMessage = check.message;
        st.exists = false;
    }
    return st;
}

#ifdef Q_OS_UNIX
// Expects st->path to be cleaned already and fills the rest from lstat and stat, except the
// creation time, which stays unset.
void LocalFileBackend::statByBytes(FileStat *st)
{
    const QByteArray native = nameBytesOf(st->path);
    struct stat link;
    struct stat target;
    const bool linked = ::lstat(native.constData(), &link) == 0;
    const bool found = ::stat(native.constData(), &target) == 0;
    st->isSymlink = linked && S_ISLNK(link.st_mode);
    st->exists = found;
    if (st->isSymlink) {
        st->symlinkTarget = LocalFs::canonicalOf(st->path);
        st->linkText = LocalFs::readLinkTarget(st->path);
    }
    // Nothing is there, not even a dangling link, so the remaining fields keep their defaults.
    if (!found && !st->isSymlink)
        return;
    // A dangling link has no target to describe, so its time and permissions are the link's own,
    // and it counts as neither file nor folder.
    const struct stat &shown = found ? target : link;
    st->isFile = found && S_ISREG(target.st_mode);
    st->isDir = found && S_ISDIR(target.st_mode);
    st->size = st->isSymlink ? qint64(link.st_size) : st->isDir ? 0 : qint64(shown.st_size);
    // Nanoseconds are cut to whole milliseconds: 10 s and 250999999 ns give 10250.
    st->modified = QDateTime::fromMSecsSinceEpoch(
        qint64(shown.st_mtim.tv_sec) * 1000 + shown.st_mtim.tv_nsec / 1000000, Qt::UTC).toLocalTime();
    st->canonicalPath = found ? QDir::cleanPath(LocalFs::canonicalOf(st->path)) : QString();
    QFile::Permissions permissions;
    // bits and flags are matched by position, so both arrays must keep the same order.
    const mode_t bits[9] = {S_IRUSR, S_IWUSR, S_IXUSR, S_IRGRP, S_IWGRP, S_IXGRP, S_IROTH, S_IWOTH, S_IXOTH};
    const QFile::Permission flags[9] = {QFile::ReadOwner, QFile::WriteOwner, QFile::ExeOwner,
                                        QFile::ReadGroup, QFile::WriteGroup, QFile::ExeGroup,
                                        QFile::ReadOther, QFile::WriteOther, QFile::ExeOther};
    for (int i = 0; i < 9; ++i) {
        if (shown.st_mode & bits[i])
            permissions |= flags[i];
    }
    st->permissions = permissionText(permissions);
}
#endif
