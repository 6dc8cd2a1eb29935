/*
 * Keeps the state of the open workspace (root, extra folders, handle, capabilities, file backend)
 * behind `m_mutex`, and announces changes to it. Opening asks the leave guard, checks the folder
 * through a backend, swaps the backend if needed and ends in `finishOpen`; closing clears the
 * state and goes back to a local backend. Getters such as `root` and `isOpen` look for a
 * conversation's or client's own folder first and fall back to the stored state. File changes are
 * gathered by a timer and published as a burst. Signals are emitted only after the mutex is
 * released.
 */
#include "core/workspace/workspaceservice.h"

#include "core/workspace/conversationworkspace.h"
#include "core/app/applog.h"
#include "core/events/eventbus.h"
#include "core/app/filebackendpaths.h"
#include "core/workspace/ifilebackend.h"
#include "core/workspace/localfilebackend.h"
#include "core/workspace/openfilewatcher.h"

#include <QDir>
#include <QFileInfo>
#include <QMutexLocker>
#include <QTimer>

#include <algorithm>
#include <memory>

namespace {
constexpr int kFsChangeDebounceMs = 120;
// Past this many paths a burst is told by its folders: the bus keeps a
// bounded history, and a build's thousands of files would push out of it
// what the host's clients have yet to read.
constexpr qsizetype kFsChangeNamedPaths = 64;

// Each folder a path is in, and each path that is itself such a folder,
// once, in the order first seen; an open page in a folder told checks its
// file.
QStringList foldersOfBurst(const QStringList &paths)
{
    // Gathered before the main loop, so that a folder listed ahead of its contents is known as
    // one. For "/w/a", "/w/a/x", "/w/a/y" the parents are "/w" and "/w/a", and the result is
    // "/w/a", "/w".
    QSet<QString> parents;
    for (const QString &path : paths)
        parents.insert(fileBackendParent(path));
    QStringList folders;
    QSet<QString> told;
    for (const QString &path : paths) {
        for (const QString &folder : {parents.contains(path) ? path : QString(), fileBackendParent(path)}) {
            if (!folder.isEmpty() && !told.contains(folder)) {
                told.insert(folder);
                folders << folder;
            }
        }
    }
    return folders;
}
// The open routines let this `stat` error pass, as a folder about to be opened need not lie in the
// one the backend serves now; whether it exists and is a folder still decides.
const QString kPathOutside = QStringLiteral("path_outside_workspace");

// Root comparisons: exact after cleaning where paths are case-sensitive.
bool sameFolder(const QString &a, const QString &b)
{
#ifdef Q_OS_WIN
    return QDir::toNativeSeparators(QDir::cleanPath(a)).compare(QDir::toNativeSeparators(QDir::cleanPath(b)),
                                                                Qt::CaseInsensitive)
        == 0;
#else
    return QDir::cleanPath(a) == QDir::cleanPath(b);
#endif
}

QString absoluteCleaned(const QString &path)
{
    // An empty path stays empty, which the extra-folder methods test for and refuse or skip.
    if (path.isEmpty())
        return {};
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

// The folder with links resolved, or the cleaned path when it cannot be resolved.
QString canonicalFolder(const QString &absolute)
{
    // Qt returns an empty canonical path for something that does not exist.
    const QString canonical = QFileInfo(absolute).canonicalFilePath();
    return canonical.isEmpty() ? absolute : QDir::cleanPath(canonical);
}
}

WorkspaceOpenResult WorkspaceOpenResult::fail(const QString &code, const QString &message)
{
    WorkspaceOpenResult result;
    result.code = code;
    result.message = message;
    return result;
}

namespace {

// The service's handle on a backend. One it owns is deleted when the last
// handle goes; one owned elsewhere is left to its owner.
std::shared_ptr<IFileBackend> holdBackend(IFileBackend *backend, const QObject *service)
{
    // Ownership is settled here, once: the deleter keeps the answer even after
    // `setParent(nullptr)`. So a backend must have its parent set before it gets a handle.
    const bool owned = backend->parent() == service;
    // The last handle may be dropped on a worker thread; `deleteLater` leaves the deletion to the
    // event loop of the backend's own thread.
    return std::shared_ptr<IFileBackend>(backend, [owned](IFileBackend *b) {
        if (owned)
            b->deleteLater();
    });
}

} // namespace

WorkspaceService::WorkspaceService(EventBus *bus, QObject *parent)
    : QObject(parent)
    , m_bus(bus)
    , m_openFiles(new OpenFileWatcher(this))
    , m_fileBackend(new LocalFileBackend(this))
    , m_declaredCapabilities(WorkspaceCapabilities::localDefaults())
    , m_fsChangeTimer(new QTimer(this))
{
    m_fsChangeTimer->setSingleShot(true);
    m_fsChangeTimer->setInterval(kFsChangeDebounceMs);
    connect(m_fsChangeTimer, &QTimer::timeout, this, &WorkspaceService::publishFsChange);
    // The backend was created with this service as parent, so the handle counts it as owned.
    m_backendHold = holdBackend(m_fileBackend, this);
    bindBackend(m_fileBackend);
}

WorkspaceService::~WorkspaceService()
{
    std::shared_ptr<IFileBackend> hold;
    {
        // Taken out under the lock, so that `sharedFileBackend` can give out no further handle and
        // the count below can no longer grow through it.
        QMutexLocker lock(&m_mutex);
        hold = std::move(m_backendHold);
    }
    // A worker still holding the backend keeps it past the service; alone,
    // it goes with the other children.
    if (hold && hold.use_count() > 1 && m_fileBackend->parent() == this) {
        // Without a parent the backend is not deleted by the QObject destructor while a worker
        // still uses it; the worker's handle deletes it when it goes.
        disconnect(m_fileBackend, nullptr, this, nullptr);
        m_fileBackend->setParent(nullptr);
    }
}

// The plain pointer does not keep the backend alive across a swap. Code that uses it on another
// thread, or for longer than a call, needs the handle from `sharedFileBackend`.
IFileBackend *WorkspaceService::fileBackend() const
{
    QMutexLocker lock(&m_mutex);
    return m_fileBackend;
}

std::shared_ptr<IFileBackend> WorkspaceService::sharedFileBackend() const
{
    QMutexLocker lock(&m_mutex);
    return m_backendHold;
}

RetrievalEngine *WorkspaceService::retrievalEngine() const
{
    // The index holds the host's own folder: a client's search walks its own.
    if (!ConversationWorkspaceScope::clientRoot().isEmpty())
        return nullptr;
    QMutexLocker lock(&m_mutex);
    return m_retrievalEngine;
}

CodebaseIndexHint WorkspaceService::codebaseIndexHint() const
{
    QMutexLocker lock(&m_mutex);
    return m_codebaseIndexHint;
}

bool WorkspaceService::isOpen() const
{
    // Within a client's scope a folder counts as open even when the service's own root is empty.
    if (!ConversationWorkspaceScope::clientRoot().isEmpty())
        return true;
    QMutexLocker lock(&m_mutex);
    return !m_root.isEmpty();
}

QStringList WorkspaceService::extraFolders() const
{
    if (!ConversationWorkspaceScope::clientRoot().isEmpty())
        return {};
    QMutexLocker lock(&m_mutex);
    return m_extraFolders;
}

WorkspaceHandle WorkspaceService::handle() const
{
    if (const QString client = ConversationWorkspaceScope::clientRoot(); !client.isEmpty())
        return WorkspaceHandle::fromLocalPath(client);
    QMutexLocker lock(&m_mutex);
    return m_handle;
}

WorkspaceCapabilities WorkspaceService::capabilities() const
{
    const bool client = !ConversationWorkspaceScope::clientRoot().isEmpty();
    QMutexLocker lock(&m_mutex);
    // A client's folder is one of this machine's, open as a local one is.
    if (client)
        return m_declaredCapabilities;
    // No capabilities while nothing is open; `declaredCapabilities` still tells what a local
    // folder would get.
    return m_capabilities;
}

WorkspaceCapabilities WorkspaceService::declaredCapabilities() const
{
    QMutexLocker lock(&m_mutex);
    return m_declaredCapabilities;
}

bool WorkspaceService::hasCapability(WorkspaceCapability flag) const
{
    return capabilities().has(flag);
}

bool WorkspaceService::hasCapability(const QString &name) const
{
    return capabilities().has(name);
}

bool WorkspaceService::hasTunneledApiEndpoint() const
{
    QMutexLocker lock(&m_mutex);
    // Port and token decide; the host does not, since `setTunneledApiEndpoint` fills in a default
    // for a blank one.
    return m_tunneledApiPort != 0 && !m_tunneledApiToken.isEmpty();
}

QString WorkspaceService::tunneledApiHost() const
{
    QMutexLocker lock(&m_mutex);
    return m_tunneledApiHost;
}

quint16 WorkspaceService::tunneledApiPort() const
{
    QMutexLocker lock(&m_mutex);
    return m_tunneledApiPort;
}

QString WorkspaceService::tunneledApiToken() const
{
    QMutexLocker lock(&m_mutex);
    return m_tunneledApiToken;
}

bool WorkspaceService::hasAgentExecutionEnvironment() const
{
    QMutexLocker lock(&m_mutex);
    return !m_agentExecutionOsVersion.isEmpty() || !m_agentExecutionShell.isEmpty();
}

QString WorkspaceService::agentExecutionOsVersion() const
{
    QMutexLocker lock(&m_mutex);
    return m_agentExecutionOsVersion;
}

QString WorkspaceService::agentExecutionShell() const
{
    QMutexLocker lock(&m_mutex);
    return m_agentExecutionShell;
}

QString WorkspaceService::root() const
{
    // An override wins over the stored root, even when the service itself has nothing open.
    const QString override = ConversationWorkspaces::instance()->scopedOverride();
    if (!override.isEmpty())
        return QDir::cleanPath(override);
    QMutexLocker lock(&m_mutex);
    return m_root;
}

QStringList WorkspaceService::allRoots() const
{
    // With an override that folder is the only root: the extra folders belong to the stored
    // workspace and are left out.
    const QString override = ConversationWorkspaces::instance()->scopedOverride();
    if (!override.isEmpty())
        return {QDir::cleanPath(override)};
    QMutexLocker lock(&m_mutex);
    QStringList out;
    if (!m_root.isEmpty())
        out.append(m_root);
    // The primary root stays first, and a folder equal to one already listed is dropped, so
    // callers see each root once.
    for (const QString &folder : std::as_const(m_extraFolders)) {
        const bool listed = std::any_of(out.cbegin(), out.cend(),
                                        [&folder](const QString &root) { return filePathsEqual(root, folder); });
        if (!folder.isEmpty() && !listed)
            out.append(folder);
    }
    return out;
}

QJsonObject WorkspaceService::toJson() const
{
    // Has to come before the lock: `capabilities` takes `m_mutex` itself, and a QMutex locked
    // twice by one thread deadlocks.
    if (const QString client = ConversationWorkspaceScope::clientRoot(); !client.isEmpty())
        return identityJson(WorkspaceHandle::fromLocalPath(client), client, true, capabilities());
    // One lock around all the fields, so that root, handle and capabilities describe the same
    // workspace even while another thread opens one.
    QMutexLocker lock(&m_mutex);
    return identityJson(m_handle, m_root, !m_root.isEmpty(), m_capabilities);
}

QJsonObject WorkspaceService::identityJson(const WorkspaceHandle &handle, const QString &root, bool open,
                                           const WorkspaceCapabilities &capabilities)
{
    QJsonObject object;
    object.insert(QStringLiteral("open"), open);
    object.insert(QStringLiteral("root"), root);
    // An invalid handle, as after `close`, gives an empty uri. `open` is a parameter of its own
    // because `close` describes the old folder with it set to false.
    object.insert(QStringLiteral("uri"), handle.isValid() ? handle.uri() : QString());
    object.insert(QStringLiteral("authority"), handle.authority);
    object.insert(QStringLiteral("scheme"), handle.schemeString());
    object.insert(QStringLiteral("capabilities"), capabilities.toJson());
    return object;
}

void WorkspaceService::setRetrievalEngine(RetrievalEngine *engine)
{
    QMutexLocker lock(&m_mutex);
    m_retrievalEngine = engine;
}

void WorkspaceService::setCodebaseIndexHint(const CodebaseIndexHint &hint)
{
    QMutexLocker lock(&m_mutex);
    m_codebaseIndexHint = hint;
}

void WorkspaceService::setDeclaredCapabilities(const WorkspaceCapabilities &capabilities)
{
    QMutexLocker lock(&m_mutex);
    // Kept for the next local open; the current capabilities follow only while a folder is open,
    // so that a closed workspace goes on offering none.
    m_declaredCapabilities = capabilities;
    if (!m_root.isEmpty())
        m_capabilities = capabilities;
}

void WorkspaceService::setTunneledApiEndpoint(const QString &host, quint16 port, const QString &token)
{
    const QString trimmed = host.trimmed();
    QMutexLocker lock(&m_mutex);
    // A host of only spaces also becomes the loopback address.
    m_tunneledApiHost = trimmed.isEmpty() ? QStringLiteral("127.0.0.1") : trimmed;
    m_tunneledApiPort = port;
    m_tunneledApiToken = token;
}

void WorkspaceService::clearTunneledApiEndpoint()
{
    QMutexLocker lock(&m_mutex);
    m_tunneledApiHost.clear();
    m_tunneledApiPort = 0;
    m_tunneledApiToken.clear();
}

void WorkspaceService::setAgentExecutionEnvironment(const QString &osVersion, const QString &shell)
{
    QMutexLocker lock(&m_mutex);
    m_agentExecutionOsVersion = osVersion.trimmed();
    m_agentExecutionShell = shell.trimmed();
}

void WorkspaceService::clearAgentExecutionEnvironment()
{
    QMutexLocker lock(&m_mutex);
    m_agentExecutionOsVersion.clear();
    m_agentExecutionShell.clear();
}

WorkspaceOpenResult WorkspaceService::open(const QString &input)
{
    QString code;
    QString message;
    const WorkspaceHandle parsed = WorkspaceHandle::parse(input, &code, &message);
    if (parsed.isValid())
        return open(parsed);
    // The parser gave no reason of its own, so the general one is used.
    if (code.isEmpty())
        return WorkspaceOpenResult::fail(QStringLiteral("invalid_path"), tr("Workspace path is required"));
    return WorkspaceOpenResult::fail(code, message);
}

WorkspaceOpenResult WorkspaceService::open(const WorkspaceHandle &handle)
{
    if (!handle.isValid())
        return WorkspaceOpenResult::fail(QStringLiteral("invalid_path"), tr("Workspace path is required"));
    // An SSH folder needs a connected backend, which only `openSsh` takes as an argument.
    if (handle.isSsh())
        return WorkspaceOpenResult::fail(
            QStringLiteral("tunnel_required"),
            tr("Remote SSH workspaces require an open tunnel and host connection token"));
    if (handle.isLocal())
        return openLocal(handle);
    return WorkspaceOpenResult::fail(QStringLiteral("unsupported_authority"), tr("Unsupported workspace authority"));
}

WorkspaceOpenResult WorkspaceService::localFolder(IFileBackend *probe, const WorkspaceHandle &handle)
{
    const FileStat st = probe->stat(handle.path);
    if (!st.errorCode.isEmpty() && st.errorCode != kPathOutside)
        return WorkspaceOpenResult::fail(st.errorCode, st.errorMessage);
    if (!st.exists || !st.isDir)
        return WorkspaceOpenResult::fail(QStringLiteral("workspace_not_found"), tr("Path must be an existing directory"));
    // A canonical path from the backend becomes the root; otherwise the path is used as given. The
    // handle is then built again from the root, so that uri and root agree.
    const QString root = QDir::cleanPath(st.canonicalPath.isEmpty() ? handle.path : st.canonicalPath);
    const WorkspaceHandle rooted = WorkspaceHandle::fromLocalPath(root);
    if (root.isEmpty() || !rooted.isValid())
        return WorkspaceOpenResult::fail(QStringLiteral("invalid_path"), tr("Unable to resolve canonical workspace path"));
    // Only the result is filled in; the workspace is unchanged, which lets `probeLocal` and
    // `openLocal` share this check.
    WorkspaceOpenResult result;
    result.ok = true;
    result.root = root;
    result.uri = rooted.uri();
    result.authority = rooted.authority;
    result.scheme = rooted.schemeString();
    return result;
}

WorkspaceOpenResult WorkspaceService::probeLocal(const WorkspaceHandle &handle) const
{
    if (!handle.isValid() || !handle.isLocal())
        return WorkspaceOpenResult::fail(QStringLiteral("invalid_path"), tr("A local folder is required"));
    // A backend of its own, so that the check does not disturb the root of the one in use.
    LocalFileBackend probe;
    return localFolder(&probe, handle);
}

void WorkspaceService::setLeaveGuard(QObject *owner, LeaveGuard guard)
{
    // The guard is asked only while its owner is set; `mayLeave` tests both.
    m_leaveGuardOwner = owner;
    m_leaveGuard = std::move(guard);
}

// Asked before the backend's root changes, while the open files can still be saved.
bool WorkspaceService::mayLeave(const QString &newRoot)
{
    if (!isOpen() || !m_leaveGuardOwner || !m_leaveGuard)
        return true;
    // Opening the folder that is already open leaves nothing: "/w/" is cleaned to "/w" and equals
    // the root. An empty `newRoot` means leaving altogether and goes on to the guard.
    if (!newRoot.isEmpty() && QDir::cleanPath(newRoot) == root())
        return true;
    // The guard gets the extra folders too, as files open from them are also left behind.
    return m_leaveGuard(allRoots());
}

WorkspaceOpenResult WorkspaceService::openLocal(const WorkspaceHandle &handle)
{
    if (!handle.isLocal())
        return WorkspaceOpenResult::fail(QStringLiteral("invalid_path"), tr("Workspace path is required"));
    if (!mayLeave(handle.path))
        return WorkspaceOpenResult::fail(QStringLiteral("cancelled"), tr("The open workspace has unsaved files"));
    IFileBackend *current = fileBackend();
    if (!current)
        return WorkspaceOpenResult::fail(QStringLiteral("unavailable"), tr("File backend missing"));

    // A remote backend is replaced only once the new folder has proved good, so
    // a failed open leaves the open remote workspace whole.
    std::unique_ptr<IFileBackend> fresh;
    IFileBackend *probe = current;
    QString previousBackendRoot;
    if (current->isRemote()) {
        fresh = std::make_unique<LocalFileBackend>();
        probe = fresh.get();
    } else {
        previousBackendRoot = current->root();
        // A local backend is its own probe, with its root emptied meanwhile; the old root is kept
        // for `fail` to put back.
        current->setRoot(QString());
    }
    // Every failure from here on must go through this, or a local backend would stay without its
    // root. With a `fresh` probe the remote backend was not touched, and the probe goes with its
    // unique_ptr.
    const auto fail = [&](const QString &code, const QString &message) {
        if (!fresh) {
            current->setRoot(previousBackendRoot);
            syncFileBackendExtraRoots();
        }
        return WorkspaceOpenResult::fail(code, message);
    };

    const WorkspaceOpenResult found = localFolder(probe, handle);
    if (!found.ok)
        return fail(found.code, found.message);
    const QString newRoot = found.root;
    const WorkspaceHandle newHandle = WorkspaceHandle::fromLocalPath(newRoot);

    // Ownership passes from the unique_ptr to the service, because `setFileBackend` becomes the
    // parent of a backend that has none.
    if (fresh)
        setFileBackend(fresh.release());
    clearTunneledApiEndpoint();
    // Read again, since the swap above may have replaced `current`. The root is set after the swap
    // because `setFileBackend` hands over `m_root`, which is still the old folder here.
    if (IFileBackend *backend = fileBackend())
        backend->setRoot(newRoot);
    return finishOpen(newRoot, newHandle, declaredCapabilities(), QStringLiteral("workspace.open local root=%1"));
}

WorkspaceOpenResult WorkspaceService::openSsh(const WorkspaceHandle &handle, IFileBackend *backend)
{
    if (!handle.isSsh())
        return WorkspaceOpenResult::fail(QStringLiteral("invalid_path"), tr("SSH workspace URI is required"));
    if (!backend)
        return WorkspaceOpenResult::fail(
            QStringLiteral("tunnel_required"),
            tr("Remote SSH workspaces require an open tunnel and host connection token"));
    return openSshFolder(handle, backend);
}

WorkspaceOpenResult WorkspaceService::openSshFolder(const WorkspaceHandle &handle, IFileBackend *backend)
{
    // Compared by handle, not by path, as the same path can exist on another machine. The empty
    // argument keeps `mayLeave` from taking its same-folder shortcut.
    if (!(handle == this->handle()) && !mayLeave(QString())) {
        // A new backend without a parent has no owner yet and would leak on this return; one in
        // use, or owned elsewhere, is left alone.
        if (backend != fileBackend() && !backend->parent())
            backend->deleteLater();
        return WorkspaceOpenResult::fail(QStringLiteral("cancelled"), tr("The open workspace has unsaved files"));
    }
    IFileBackend *previous = fileBackend();
    const bool replacing = backend != previous;
    // The remote-folder service hands the backend over without a parent; the
    // service owns it from here on, also when the open fails.
    if (replacing && !backend->parent())
        backend->setParent(this);
    const QString previousBackendRoot = backend->root();
    backend->setRoot(QString());
    // A new backend that fails was not installed yet: it is deleted if the service owns it, and
    // the previous one stays in use. The backend already in use gets its root and extra folders
    // back.
    const auto fail = [&](const QString &code, const QString &message) {
        if (replacing) {
            if (backend->parent() == this)
                backend->deleteLater();
        } else {
            backend->setRoot(previousBackendRoot);
            syncFileBackendExtraRoots();
        }
        return WorkspaceOpenResult::fail(code, message);
    };

    const FileStat st = backend->stat(handle.path);
    if (!st.errorCode.isEmpty() && st.errorCode != kPathOutside)
        return fail(st.errorCode, st.errorMessage);
    if (!st.exists || !st.isDir)
        return fail(QStringLiteral("workspace_not_found"), tr("Path must be an existing directory"));
    const QString newRoot =
        QDir::cleanPath(st.canonicalPath.isEmpty() ? QDir::cleanPath(handle.path) : st.canonicalPath);
    // `cleanPath` reduces a path such as "./" to ".", which names no fixed folder and cannot serve
    // as a root.
    if (newRoot.isEmpty() || newRoot == QLatin1String("."))
        return fail(QStringLiteral("invalid_path"), tr("Unable to resolve canonical workspace path"));

    if (replacing)
        setFileBackend(backend);
    // Must follow `setFileBackend`, which has just given the backend the root of the workspace
    // being left.
    backend->setRoot(newRoot);
    return finishOpen(newRoot, handle, WorkspaceCapabilities::sshDefaults(),
                      QStringLiteral("workspace.open ssh root=%1"));
}

WorkspaceOpenResult WorkspaceService::finishOpen(const QString &newRoot, const WorkspaceHandle &newHandle,
                                                 const WorkspaceCapabilities &newCapabilities, const QString &logLine)
{
    {
        // The fields change under one lock, so that a reader gets no new root with an old handle.
        QMutexLocker lock(&m_mutex);
        m_root = newRoot;
        // Extra folders belong to the primary root they were added to; a new one starts with none,
        // and the call to `syncFileBackendExtraRoots` below tells the backend.
        m_extraFolders.clear();
        m_handle = newHandle;
        m_capabilities = newCapabilities;
    }
    // A change still pending belongs to the folder that was open before.
    m_fsChangeTimer->stop();
    m_pendingFsChangePaths.clear();
    m_pendingFsChangeSet.clear();
    syncFileBackendExtraRoots();

    WorkspaceOpenResult result;
    result.ok = true;
    result.root = newRoot;
    result.uri = newHandle.uri();
    result.authority = newHandle.authority;
    result.scheme = newHandle.schemeString();
    // The state is complete before the event and the signal go out, so whoever reacts to them and
    // asks the service gets the new folder.
    publish(QStringLiteral("workspace.opened"), identityJson(newHandle, newRoot, true, newCapabilities));
    // `logLine` carries a %1 for the root. Of a long path the last 120 characters are logged, the
    // part that tells folders apart.
    AppLog::instance()->info(logLine.arg(newRoot.right(120)));
    emit workspaceChanged();
    return result;
}

bool WorkspaceService::close()
{
    // Asked before the lock is taken, since `mayLeave` calls getters that lock the same mutex.
    if (!mayLeave(QString()))
        return false;
    QString oldRoot;
    WorkspaceHandle oldHandle;
    IFileBackend *backend = nullptr;
    {
        QMutexLocker lock(&m_mutex);
        // Closing with nothing open succeeds without an event or a signal.
        if (m_root.isEmpty())
            return true;
        oldRoot = m_root;
        oldHandle = m_handle;
        m_root.clear();
        m_extraFolders.clear();
        m_handle = WorkspaceHandle();
        m_capabilities = WorkspaceCapabilities::none();
        m_codebaseIndexHint = CodebaseIndexHint();
        m_agentExecutionOsVersion.clear();
        m_agentExecutionShell.clear();
        backend = m_fileBackend;
    }
    m_fsChangeTimer->stop();
    m_pendingFsChangePaths.clear();
    m_pendingFsChangeSet.clear();
    if (backend) {
        // Stops the watches and empties the root even on a remote backend about to be replaced,
        // since a worker's handle can keep that one alive for a while.
        backend->unwatchAll();
        backend->setRoot(QString());
    }
    clearTunneledApiEndpoint();
    // Runs once `m_root` is empty, so a new local backend starts without a root.
    restoreLocalFileBackend();
    // The fields are cleared by now, so the event is built from the saved root and handle to tell
    // which folder was closed.
    publish(QStringLiteral("workspace.closed"),
            identityJson(oldHandle, oldRoot, false, WorkspaceCapabilities::none()));
    emit workspaceChanged();
    return true;
}

bool WorkspaceService::addExtraFolder(const QString &path, QString *error)
{
    const auto failWith = [error](const QString &text) {
        if (error)
            *error = text;
        return false;
    };
    const QString absolute = absoluteCleaned(path);
    if (absolute.isEmpty() || !QFileInfo(absolute).isDir())
        return failWith(tr("Folder does not exist"));
    // Stored with links resolved, so that two spellings of one folder make one entry.
    const QString folder = canonicalFolder(absolute);
    {
        QMutexLocker lock(&m_mutex);
        if (m_root.isEmpty())
            return failWith(tr("Open a primary workspace first"));
        if (sameFolder(folder, m_root))
            return failWith(tr("Already the primary workspace root"));
        // Adding a folder twice is a success that changes nothing, so no signal follows; the
        // primary root, in contrast, is refused with an error.
        if (m_extraFolders.contains(folder))
            return true;
        m_extraFolders.append(folder);
    }
    syncFileBackendExtraRoots();
    emit workspaceChanged();
    return true;
}

void WorkspaceService::replaceExtraFolders(const QStringList &paths)
{
    QString root;
    {
        // The root is copied so that the folder checks below, which go to the disk, run without
        // the lock.
        QMutexLocker lock(&m_mutex);
        root = m_root;
    }
    if (root.isEmpty())
        return;
    QStringList folders;
    // Entries that are no folder, repeat another or equal the root are skipped without an error;
    // the rest keep their order.
    for (const QString &entry : paths) {
        const QString absolute = absoluteCleaned(entry);
        if (absolute.isEmpty() || !QFileInfo(absolute).isDir())
            continue;
        const QString folder = canonicalFolder(absolute);
        if (sameFolder(folder, root) || folders.contains(folder))
            continue;
        folders.append(folder);
    }
    {
        QMutexLocker lock(&m_mutex);
        // The lock was released meanwhile: if another workspace was opened, this list was made for
        // the old one and is dropped. An unchanged list ends here too, without a signal.
        if (m_root != root || m_extraFolders == folders)
            return;
        m_extraFolders = folders;
    }
    syncFileBackendExtraRoots();
    emit workspaceChanged();
}

bool WorkspaceService::removeExtraFolder(const QString &path)
{
    const QString absolute = absoluteCleaned(path);
    if (absolute.isEmpty())
        return false;
    // Empty when the folder has since been deleted; the cleaned path is then the only one tried,
    // so such an entry can still be removed.
    const QString canonical = QFileInfo(absolute).canonicalFilePath();
    qsizetype removed = 0;
    {
        QMutexLocker lock(&m_mutex);
        // Both spellings are tried: entries are stored with links resolved, while the caller may
        // pass the path of a link.
        removed += m_extraFolders.removeAll(absolute);
        if (!canonical.isEmpty())
            removed += m_extraFolders.removeAll(QDir::cleanPath(canonical));
    }
    if (removed == 0)
        return false;
    syncFileBackendExtraRoots();
    emit workspaceChanged();
    return true;
}

void WorkspaceService::setFileBackend(IFileBackend *backend)
{
    // Must come before `holdBackend`, which reads the parent to decide who deletes the backend.
    if (backend && !backend->parent())
        backend->setParent(this);
    IFileBackend *old = nullptr;
    std::shared_ptr<IFileBackend> oldHold;
    QString root;
    QStringList extras;
    {
        QMutexLocker lock(&m_mutex);
        old = m_fileBackend;
        // The same backend keeps its handle: a second, separate shared_ptr on one object would run
        // the deleter twice.
        if (old != backend) {
            m_fileBackend = backend;
            // The old handle is moved out and dropped further down, so that its deleter does not
            // run under the lock.
            oldHold = std::exchange(m_backendHold, backend ? holdBackend(backend, this) : nullptr);
        }
        root = m_root;
        extras = m_extraFolders;
    }
    if (old && old != backend) {
        // Late changes from the old backend must not be mixed with those of the new one.
        disconnect(old, &IFileBackend::entryChanged, this, &WorkspaceService::onFsEntryChanged);
        // Deleted (deferred) when the last handle goes: calls still running
        // on it, here or on a worker thread, finish first.
        if (old->parent() == this)
            old->setParent(nullptr);
    }
    // If this was the last handle, an owned backend is deleted through the event loop, so a plain
    // pointer to it further up the call stack stays valid until control returns there.
    oldHold.reset();
    if (!backend)
        return;
    // The new backend takes over the stored folders, so a swap alone does not change what is open.
    backend->setRoot(root);
    backend->setExtraRoots(extras);
    bindBackend(backend);
}

void WorkspaceService::restoreLocalFileBackend()
{
    clearTunneledApiEndpoint();
    IFileBackend *current = fileBackend();
    // A local backend stays as it is; only a remote one is replaced.
    if (current && current->isRemote())
        setFileBackend(new LocalFileBackend(this));
}

void WorkspaceService::bindBackend(IFileBackend *backend)
{
    // A unique connection, so that binding a backend again does not report each change twice. A
    // change signalled on another thread is queued to the service's own, which is why the pending
    // paths need no lock.
    connect(backend, &IFileBackend::entryChanged, this, &WorkspaceService::onFsEntryChanged,
            static_cast<Qt::ConnectionType>(Qt::AutoConnection | Qt::UniqueConnection));
}

void WorkspaceService::syncFileBackendExtraRoots()
{
    // Copied under the lock and passed on after it, so that backend code does not run while the
    // mutex is held.
    QStringList extras;
    IFileBackend *backend = nullptr;
    {
        QMutexLocker lock(&m_mutex);
        extras = m_extraFolders;
        backend = m_fileBackend;
    }
    if (backend)
        backend->setExtraRoots(extras);
}

void WorkspaceService::onFsEntryChanged(const QString &path)
{
    // A remote backend's own notices reach the open pages too.
    m_openFiles->noteChanged(path);
    if (!m_bus)
        return;
    // Each path changed in the burst is told once: a folder that changed
    // must hear of it, whatever else changed with it.
    if (!m_pendingFsChangeSet.contains(path)) {
        // The set answers quickly whether a path is already waiting; the list keeps the order in
        // which changes came. The two must be filled and cleared together.
        m_pendingFsChangeSet.insert(path);
        m_pendingFsChangePaths << path;
    }
    // Counted from the burst's first change: one that never stops is still
    // told, and the set it gathers stays small.
    if (!m_fsChangeTimer->isActive())
        m_fsChangeTimer->start();
}

void WorkspaceService::publishFsChange()
{
    if (!m_bus)
        return;
    // The list is taken and emptied before anything is published, so a change reported meanwhile
    // starts a burst of its own.
    QStringList paths = std::exchange(m_pendingFsChangePaths, QStringList());
    m_pendingFsChangeSet.clear();
    // 64 paths are still told one by one; from 65 on their folders stand in for them.
    if (paths.size() > kFsChangeNamedPaths)
        paths = foldersOfBurst(paths);
    // Also without a folder of its own open: a host's clients may have theirs,
    // and they go by the absolute path.
    const QString rootPath = root();
    for (const QString &path : std::as_const(paths)) {
        // For the root itself the relative path "." is sent as an empty string. With no folder
        // open it is empty too, so `absolute_path` is the one that tells the two cases apart.
        QString relative = rootPath.isEmpty() ? QString() : fileBackendRelative(rootPath, path);
        if (relative == QLatin1String("."))
            relative.clear();
        QJsonObject payload;
        payload.insert(QStringLiteral("path"), relative);
        payload.insert(QStringLiteral("absolute_path"), path);
        // A name that is not UTF-8 by its bytes too: many JSON readers would
        // make its lone surrogates U+FFFD, another name.
        if (nameHoldsRawBytes(path)) {
            payload.insert(QStringLiteral("path_b64"), QString::fromLatin1(nameBytesOf(relative).toBase64()));
            payload.insert(QStringLiteral("absolute_path_b64"), QString::fromLatin1(nameBytesOf(path).toBase64()));
        }
        publish(QStringLiteral("workspace.fs_changed"), payload);
    }
}

void WorkspaceService::publish(const QString &type, const QJsonObject &payload)
{
    // Without a bus events are dropped; the workspace still opens and closes, and
    // `workspaceChanged` is still emitted.
    if (m_bus)
        m_bus->publish(type, QString(), payload);
}
