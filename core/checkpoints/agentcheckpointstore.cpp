/*
 * Keeps, for a conversation, a chain of checkpoints, one per agent turn, holding what files looked
 * like before the agent changed them, and writes those contents back on request. Captures run
 * before a change and end in recordInto; noteChange and its disk variant run after it and store
 * the state the agent left, which later tells the agent's text from the user's. The chain lives in
 * maps guarded by m_mutex and is saved as one JSON file per conversation, read once on first use.
 * A restore takes a checkpoint and the later ones of its chain, merges them to one record per
 * file, and writes back through the workspace's path gate and backend. Where both locks are
 * needed, the conversation's file lock is taken before m_mutex.
 */
#include "core/checkpoints/agentcheckpointstore.h"

#include "core/workspace/conversationworkspace.h"
#include "core/app/applog.h"
#include "core/app/ownerfolder.h"
#include "core/workspace/agentchangereview.h"
#include "core/workspace/ifilebackend.h"
#include "core/workspace/pathguard.h"
#include "core/workspace/workspaceservice.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMutexLocker>
#include <QSaveFile>
#include <QSet>
#include <QStandardPaths>
#include <QUuid>

namespace {
// Both keys serve snapshots and skipped files, in writing and in reading. With another spelling,
// stored checkpoints would load with empty paths, and a merge passes over records without a path.
const QString kAbsolutePath = QStringLiteral("absolutePath");
const QString kRelativePath = QStringLiteral("relativePath");

// The context string is what translations are keyed by; with another one the lookup misses and the
// source text is shown.
QString tr(const char *text)
{
    return QCoreApplication::translate("AgentCheckpointStore", text);
}

// The name a user sees in results, errors and log lines. The fallback makes sure a record without
// a relative path still names its file.
QString entryName(const QString &relativePath, const QString &absolutePath)
{
    return relativePath.isEmpty() ? absolutePath : relativePath;
}

// One file of a restore range: the oldest record of it wins.
struct MergeEntry {
    // The conversation of the checkpoint this record came from; its workspace scope decides
    // whether the path may be written.
    QString conversationId;
    // Tells which of the two members below is filled in: `skip` when true, `snapshot` when false.
    bool skipped = false;
    AgentFileSnapshot snapshot;
    AgentSkippedFile skip;
};

// Re-runs the workspace's path gate on a stored path, within the
// conversation's own workspace scope. A file whose folder is gone no longer
// resolves; it may still be recreated when it lies inside a workspace root.
bool admitStoredPath(WorkspaceService *workspace, const QString &conversationId, const QString &absolutePath,
                     QString *reason)
{
    // Has to live until the return, because the roots further down are read within this scope as
    // well as the path resolution.
    const ConversationWorkspaceScope scope(conversationId);
    const PathResolveResult resolved = workspace->resolvePath(absolutePath, PathAccess::Write);
    if (resolved.ok) {
        // Both sides are cleaned so that a mere difference in spelling does not count. If the
        // stored /w/a/f.txt now resolves to /w/b/f.txt, the write is refused, as it would land on
        // a file the checkpoint knows nothing about.
        if (QDir::cleanPath(resolved.absolutePath) == QDir::cleanPath(absolutePath))
            return true;
        *reason = tr("the path now leads elsewhere");
        return false;
    }
    // With nothing on disk to resolve, the decision falls back to comparing path text. The path is
    // cleaned first so that a ".." part cannot make an outside path look like one below a root.
    if (resolved.code == QLatin1String("path_not_found")) {
        QStringList roots = workspace->allRoots();
        // The main root is added by hand, so the test does not depend on allRoots listing it; a
        // duplicate does not change a membership test.
        roots.prepend(workspace->root());
        if (PathGuard::pathInsideAnyRoot(QDir::cleanPath(absolutePath), roots))
            return true;
    }
    *reason = resolved.message.isEmpty() ? tr("Path escapes the workspace root") : resolved.message;
    return false;
}
}

// The local static is built on the first call, and the language guarantees that only one thread
// does so. Callers get a pointer they must not delete.
AgentCheckpointStore *AgentCheckpointStore::instance()
{
    static AgentCheckpointStore store;
    return &store;
}

// The content goes in as Base64 because a JSON string holds text while a file may hold any bytes.
// Three bytes become four characters, so 3 MB of content takes 4 MB in the checkpoint file.
QJsonObject AgentCheckpointStore::snapshotToJson(const AgentFileSnapshot &snapshot)
{
    return QJsonObject{
        {kAbsolutePath, snapshot.absolutePath},
        {kRelativePath, snapshot.relativePath},
        {QStringLiteral("beforeBase64"), QString::fromLatin1(snapshot.before.toBase64())},
        {QStringLiteral("existed"), snapshot.existed},
    };
}

// Missing fields read as empty or false. `existed` decides what a restore does: true writes
// `before` back, even when it is empty, and false deletes the file.
AgentFileSnapshot AgentCheckpointStore::snapshotFromJson(const QJsonObject &object)
{
    AgentFileSnapshot snapshot;
    snapshot.absolutePath = object.value(kAbsolutePath).toString();
    snapshot.relativePath = object.value(kRelativePath).toString();
    snapshot.before = QByteArray::fromBase64(object.value(QStringLiteral("beforeBase64")).toString().toLatin1());
    snapshot.existed = object.value(QStringLiteral("existed")).toBool(false);
    return snapshot;
}

// The conversation id is not written, since the file belongs to one conversation and the loader
// fills it in again. The optional parts are left out when empty, and the reader takes a missing
// part as an empty one.
QJsonObject AgentCheckpointStore::checkpointToJson(const AgentCheckpoint &checkpoint)
{
    QJsonArray files;
    for (const AgentFileSnapshot &snapshot : checkpoint.files)
        files.append(snapshotToJson(snapshot));
    QJsonObject object{
        {QStringLiteral("id"), checkpoint.id},
        {QStringLiteral("taskId"), checkpoint.taskId},
        {QStringLiteral("createdAtMs"), checkpoint.createdAtMs},
        {QStringLiteral("files"), files},
    };
    if (!checkpoint.skipped.isEmpty()) {
        QJsonArray skipped;
        for (const AgentSkippedFile &file : checkpoint.skipped)
            skipped.append(QJsonObject{{kAbsolutePath, file.absolutePath},
                                       {kRelativePath, file.relativePath},
                                       {QStringLiteral("reason"), file.reason}});
        object.insert(QStringLiteral("skipped"), skipped);
    }
    if (!checkpoint.after.isEmpty()) {
        QJsonObject after;
        // Latin-1 maps each byte to the character of the same value, so a state comes back byte
        // for byte. That matters because states are compared for equality on restore.
        for (auto it = checkpoint.after.constBegin(); it != checkpoint.after.constEnd(); ++it)
            after.insert(it.key(), QString::fromLatin1(it.value()));
        object.insert(QStringLiteral("after"), after);
    }
    if (!checkpoint.createdFolders.isEmpty()) {
        QJsonObject folders;
        for (auto it = checkpoint.createdFolders.constBegin(); it != checkpoint.createdFolders.constEnd(); ++it)
            folders.insert(it.key(), QJsonArray::fromStringList(it.value()));
        object.insert(QStringLiteral("createdFolders"), folders);
    }
    return object;
}

AgentCheckpoint AgentCheckpointStore::checkpointFromJson(const QJsonObject &object)
{
    AgentCheckpoint checkpoint;
    checkpoint.id = object.value(QStringLiteral("id")).toString();
    checkpoint.taskId = object.value(QStringLiteral("taskId")).toString();
    // JSON numbers are read as doubles, which hold whole numbers exactly up to 2^53, about 9.0e15.
    // Millisecond times of the present are near 1.8e12, so the cast loses nothing.
    checkpoint.createdAtMs = qint64(object.value(QStringLiteral("createdAtMs")).toDouble());
    for (const QJsonValue &value : object.value(QStringLiteral("files")).toArray())
        checkpoint.files.append(snapshotFromJson(value.toObject()));
    for (const QJsonValue &value : object.value(QStringLiteral("skipped")).toArray()) {
        const QJsonObject entry = value.toObject();
        AgentSkippedFile file{entry.value(kAbsolutePath).toString(), entry.value(kRelativePath).toString(),
                              entry.value(QStringLiteral("reason")).toString()};
        // A skipped file is known by its absolute path alone; without one it could be neither
        // matched nor reported, so the entry is dropped.
        if (!file.absolutePath.isEmpty())
            checkpoint.skipped.append(file);
    }
    const QJsonObject after = object.value(QStringLiteral("after")).toObject();
    for (auto it = after.constBegin(); it != after.constEnd(); ++it)
        checkpoint.after.insert(it.key(), it.value().toString().toLatin1());
    const QJsonObject folders = object.value(QStringLiteral("createdFolders")).toObject();
    for (auto it = folders.constBegin(); it != folders.constEnd(); ++it) {
        QStringList list;
        for (const QJsonValue &folder : it.value().toArray())
            list.append(folder.toString());
        checkpoint.createdFolders.insert(it.key(), list);
    }
    return checkpoint;
}

// Turns a conversation id into its file name: "c1" gives checkpoints/c1.json in the app data
// folder. An id with a slash or backslash, or one that is "." or "..", could lead out of that
// folder and yields an empty path. Loading and saving both take an empty path as a conversation
// kept in memory only.
QString AgentCheckpointStore::storagePath(const QString &conversationId)
{
    if (conversationId.isEmpty() || conversationId.contains(QLatin1Char('/'))
        || conversationId.contains(QLatin1Char('\\')) || conversationId == QLatin1String(".")
        || conversationId == QLatin1String(".."))
        return {};
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/checkpoints/")
        + conversationId + QStringLiteral(".json");
}

// Makes the conversation's mutex on first request. The shared pointer is returned by value because
// the reference into the map is good only while m_mutex is held. This takes m_mutex itself, so it
// is called before that lock is taken, which also keeps the order of file lock first and m_mutex
// second.
std::shared_ptr<QMutex> AgentCheckpointStore::fileLock(const QString &conversationId)
{
    QMutexLocker lock(&m_mutex);
    std::shared_ptr<QMutex> &entry = m_fileLocks[conversationId];
    if (!entry)
        entry = std::make_shared<QMutex>();
    return entry;
}

// Reads the saved file ahead of need. canRestore and checkpointIdForTask look in memory only, so
// the saved checkpoints of a conversation are unknown to them until it has been loaded.
void AgentCheckpointStore::ensureConversationLoaded(const QString &conversationId)
{
    ensureLoaded(conversationId);
}

// Only looks, and starts no load. The empty id counts as loaded because no file belongs to it.
bool AgentCheckpointStore::conversationLoaded(const QString &conversationId) const
{
    if (conversationId.isEmpty())
        return true;
    QMutexLocker lock(&m_mutex);
    return m_loadedConversations.value(conversationId);
}

// Checks, waits for the file lock, then checks again: the cheap first test serves the usual case,
// and the second catches a thread that finished loading while this one waited. Without it a second
// load would put the chain from disk over the one in memory and lose turns begun in between.
void AgentCheckpointStore::ensureLoaded(const QString &conversationId)
{
    if (conversationId.isEmpty())
        return;
    {
        QMutexLocker lock(&m_mutex);
        if (m_loadedConversations.value(conversationId))
            return;
    }
    const std::shared_ptr<QMutex> file = fileLock(conversationId);
    QMutexLocker fileGuard(file.get());
    {
        QMutexLocker lock(&m_mutex);
        if (m_loadedConversations.value(conversationId))
            return;
    }
    // Runs with the file lock but without m_mutex, so a slow disk does not hold up other
    // conversations, and because publishing the result takes m_mutex inside.
    loadConversation(conversationId);
    QMutexLocker lock(&m_mutex);
    // Set whatever came of the load: a missing file or one set aside counts as an empty history
    // and is not tried again on the next call.
    m_loadedConversations.insert(conversationId, true);
}

// Reads and checks the file without m_mutex and publishes the result in one step at the end. An
// early return leaves the maps as they were. The caller holds the conversation's file lock.
void AgentCheckpointStore::loadConversation(const QString &conversationId)
{
    const QString path = storagePath(conversationId);
    if (path.isEmpty())
        return;
    const QFileInfo info(path);
    // exists() follows links, so a link whose target is gone reports false. The second test sends
    // such a link on to the open below, which fails and sets it aside, instead of taking it for an
    // absent file.
    if (!info.exists() && !info.isSymLink())
        return;
    // Anything but a readable object holding a list of checkpoints would be
    // replaced, whole undo history and all, by the next write: keep it.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        setAside(conversationId, path, file.errorString());
        return;
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parseError);
    file.close();
    if (!document.isObject()) {
        setAside(conversationId, path, parseError.errorString());
        return;
    }
    const QJsonValue list = document.object().value(QStringLiteral("checkpoints"));
    // A missing key fails this test as well. An empty list passes and is a valid history without
    // checkpoints.
    if (!list.isArray()) {
        setAside(conversationId, path, tr("no list of checkpoints"));
        return;
    }

    QList<AgentCheckpoint> loaded;
    for (const QJsonValue &value : list.toArray()) {
        AgentCheckpoint checkpoint = checkpointFromJson(value.toObject());
        // The maps are keyed by id, so a checkpoint without one could not be found again; it is
        // left out and the rest still loads.
        if (checkpoint.id.isEmpty())
            continue;
        checkpoint.conversationId = conversationId;
        loaded.append(checkpoint);
    }
    // One lock spans the whole publication, so no other thread sees a chain whose ids do not
    // resolve yet. The file lists checkpoints oldest first; that order becomes the chain, and its
    // last id becomes the latest.
    QMutexLocker lock(&m_mutex);
    QStringList chain;
    for (const AgentCheckpoint &checkpoint : std::as_const(loaded)) {
        m_checkpointsById.insert(checkpoint.id, checkpoint);
        chain.append(checkpoint.id);
        if (!checkpoint.taskId.isEmpty())
            m_checkpointByTask.insert(checkpoint.taskId, checkpoint.id);
    }
    m_chainByConversation.insert(conversationId, chain);
    if (!chain.isEmpty())
        m_latestByConversation.insert(conversationId, chain.last());
}

// Moves the file out of the way under a name with the current time, so the next save can start a
// new file while the old content stays on disk. If the move fails, the conversation is marked
// instead, and persistConversation then leaves the file alone.
void AgentCheckpointStore::setAside(const QString &conversationId, const QString &path, const QString &why)
{
    const QString aside = path + QStringLiteral(".unreadable-") + QString::number(QDateTime::currentMSecsSinceEpoch());
    if (QDir().rename(path, aside)) {
        AppLog::instance()->warn(tr("Checkpoint file could not be read (%1) and was set aside as %2").arg(why, aside));
        return;
    }
    {
        // The block ends the lock before the log call, so logging does not run under m_mutex.
        QMutexLocker lock(&m_mutex);
        m_unwritableConversations.insert(conversationId);
    }
    AppLog::instance()->error(tr("Checkpoint file %1 could not be read (%2) nor set aside; checkpoints of this "
                                 "conversation are not saved for the rest of the session")
                                  .arg(path, why));
}

// Writes the conversation's whole chain anew rather than appending to the file. Call it without
// m_mutex held, since it takes the file lock and then m_mutex.
void AgentCheckpointStore::persistConversation(const QString &conversationId)
{
    const QString path = storagePath(conversationId);
    if (path.isEmpty())
        return;
    const std::shared_ptr<QMutex> file = fileLock(conversationId);
    // Held from collecting the data until the commit. If the data were collected before this lock,
    // a thread with older data could commit last and undo a newer save.
    QMutexLocker fileGuard(file.get());
    QJsonArray array;
    {
        // Held only while the checkpoints are turned into JSON; the disk work below runs without
        // it.
        QMutexLocker lock(&m_mutex);
        if (m_unwritableConversations.contains(conversationId))
            return;
        for (const QString &id : m_chainByConversation.value(conversationId)) {
            const auto it = m_checkpointsById.constFind(id);
            if (it != m_checkpointsById.constEnd())
                array.append(checkpointToJson(*it));
        }
    }
    const QString folder = QFileInfo(path).absolutePath();
    if (!makeOwnerOnlyFolder(folder))
        return;
    // Writes to a temporary file that takes the real name only in commit(), so a crash or a full
    // disk leaves the previous history whole.
    QSaveFile out(path);
    if (!out.open(QIODevice::WriteOnly))
        return;
    // Set before the first byte is written, because the data holds copies of the user's files and
    // only the owner should read them.
    out.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    const QByteArray bytes = QJsonDocument(QJsonObject{{QStringLiteral("checkpoints"), array}}).toJson(QJsonDocument::Compact);
    // After a short write the temporary file is given up, so a cut-off JSON text cannot replace
    // the good one.
    if (out.write(bytes) != bytes.size()) {
        out.cancelWriting();
        return;
    }
    if (!out.commit())
        AppLog::instance()->warn(tr("Could not write checkpoint file %1: %2").arg(path, out.errorString()));
}

// Returns a copy, so the caller can read it without the lock. An unknown id gives a default
// checkpoint whose id is empty, which rangeFrom uses as its test for "not found".
AgentCheckpoint AgentCheckpointStore::checkpoint(const QString &id) const
{
    QMutexLocker lock(&m_mutex);
    return m_checkpointsById.value(id);
}

// Returns the task's checkpoint if there is one, so calling again for the same task does not split
// its records; an empty task id starts a new checkpoint on each call. Nothing is saved here: that
// happens with the first record or in finishTurn. Without a conversation id the checkpoint can be
// reached by its id or task but joins no chain and is not saved.
QString AgentCheckpointStore::beginTurn(const QString &conversationId, const QString &taskId)
{
    ensureLoaded(conversationId);
    QMutexLocker lock(&m_mutex);
    if (!taskId.isEmpty()) {
        const QString existing = m_checkpointByTask.value(taskId);
        if (!existing.isEmpty() && m_checkpointsById.contains(existing)) {
            // Makes a resumed turn the target of later captures without moving it in the chain.
            // With a chain of A, B and a call for A's task, the latest becomes A while B stays
            // last.
            if (!conversationId.isEmpty())
                m_latestByConversation.insert(conversationId, existing);
            return existing;
        }
    }
    AgentCheckpoint checkpoint;
    checkpoint.id = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
    checkpoint.conversationId = conversationId;
    checkpoint.taskId = taskId;
    checkpoint.createdAtMs = QDateTime::currentMSecsSinceEpoch();
    m_checkpointsById.insert(checkpoint.id, checkpoint);
    if (!conversationId.isEmpty()) {
        m_latestByConversation.insert(conversationId, checkpoint.id);
        m_chainByConversation[conversationId].append(checkpoint.id);
    }
    if (!taskId.isEmpty())
        m_checkpointByTask.insert(taskId, checkpoint.id);
    return checkpoint.id;
}

// For content the caller already holds. A file of exactly the limit is still kept; a larger one is
// recorded as skipped, so that a restore reports it instead of passing over it in silence.
// Matching by relative path is on here, so the same file under a second absolute path counts as
// already recorded.
void AgentCheckpointStore::recordBeforeWrite(const QString &checkpointId, const QString &absolutePath,
                                             const QString &relativePath, const QByteArray &before, bool existed)
{
    if (checkpointId.isEmpty() || absolutePath.isEmpty())
        return;
    if (before.size() > kSnapshotLimit)
        recordInto(checkpointId, {}, {{absolutePath, relativePath, tr("larger than 5 MiB")}}, true);
    else
        recordInto(checkpointId, {{absolutePath, relativePath, before, existed}}, {}, true);
}

// Adds records to a checkpoint, ignoring paths it already knows, and saves only if something was
// added. With `matchRelative` false the set of relative paths stays empty, and only absolute paths
// are compared. An unknown checkpoint id is ignored.
void AgentCheckpointStore::recordInto(const QString &checkpointId, const QList<AgentFileSnapshot> &files,
                                      const QList<AgentSkippedFile> &skipped, bool matchRelative)
{
    // Both are filled under the lock and used after it, because logging and saving run unlocked
    // and persistConversation takes m_mutex itself.
    QList<AgentSkippedFile> added;
    QString owner;
    {
        QMutexLocker lock(&m_mutex);
        auto it = m_checkpointsById.find(checkpointId);
        if (it == m_checkpointsById.end())
            return;
        // The first state a turn saw of a path is the one a restore brings back.
        QSet<QString> knownPaths;
        QSet<QString> knownRelative;
        for (const AgentFileSnapshot &snapshot : std::as_const(it->files)) {
            knownPaths.insert(snapshot.absolutePath);
            if (matchRelative && !snapshot.relativePath.isEmpty())
                knownRelative.insert(snapshot.relativePath);
        }
        // A skipped path blocks a later snapshot too. If a file was too large at first and is
        // small when captured again, the small content is not what the turn started from, and
        // restoring it would be wrong.
        for (const AgentSkippedFile &skip : std::as_const(it->skipped))
            knownPaths.insert(skip.absolutePath);
        bool changed = false;
        for (const AgentFileSnapshot &snapshot : files) {
            if (knownPaths.contains(snapshot.absolutePath)
                || (!snapshot.relativePath.isEmpty() && knownRelative.contains(snapshot.relativePath)))
                continue;
            knownPaths.insert(snapshot.absolutePath);
            if (matchRelative && !snapshot.relativePath.isEmpty())
                knownRelative.insert(snapshot.relativePath);
            it->files.append(snapshot);
            changed = true;
        }
        for (const AgentSkippedFile &skip : skipped) {
            if (knownPaths.contains(skip.absolutePath))
                continue;
            knownPaths.insert(skip.absolutePath);
            it->skipped.append(skip);
            // Only newly recorded skips are collected, so a large file written ten times in one
            // turn is logged once.
            added.append(skip);
            changed = true;
        }
        // Stays empty when nothing was added or the checkpoint has no conversation, and then no
        // save follows.
        if (changed)
            owner = it->conversationId;
    }
    for (const AgentSkippedFile &skip : std::as_const(added))
        AppLog::instance()->warn(
            tr("Checkpoint did not keep %1: %2").arg(entryName(skip.relativePath, skip.absolutePath), skip.reason));
    if (!owner.isEmpty())
        persistConversation(owner);
}

// Picks where a capture goes: the task's own checkpoint, else the latest of the conversation, else
// a new turn. So a task without a checkpoint of its own records into the latest one if there is
// any. The result is empty when neither a known task nor a conversation is given, and callers then
// record nothing.
QString AgentCheckpointStore::checkpointForCapture(const QString &conversationId, const QString &taskId)
{
    ensureLoaded(conversationId);
    QString id = taskId.isEmpty() ? QString() : checkpointIdForTask(taskId);
    if (id.isEmpty())
        id = latestCheckpointId(conversationId);
    if (id.isEmpty() && !conversationId.isEmpty())
        id = beginTurn(conversationId, taskId);
    return id;
}

// Takes the path and the old content as given; neither the path gate nor the backend is asked
// here.
void AgentCheckpointStore::captureResolvedContent(const QString &conversationId, const QString &taskId,
                                                  const QString &absolutePath, const QString &relativePath,
                                                  const QByteArray &before, bool existed)
{
    if (absolutePath.isEmpty())
        return;
    const QString id = checkpointForCapture(conversationId, taskId);
    if (!id.isEmpty())
        recordBeforeWrite(id, absolutePath, relativePath, before, existed);
}

void AgentCheckpointStore::capturePath(const QString &conversationId, WorkspaceService *workspace,
                                       const QString &path, const QString &taskId)
{
    capturePaths(conversationId, workspace, QStringList{path}, taskId);
}

// Reads the current content, so it has to run before the change. Paths that are blank or that the
// workspace does not admit for writing are left out. The records are collected first and handed
// over together, so the checkpoint file is saved once for the whole list.
void AgentCheckpointStore::capturePaths(const QString &conversationId, WorkspaceService *workspace,
                                        const QStringList &paths, const QString &taskId)
{
    if (!workspace)
        return;
    IFileBackend *backend = workspace->fileBackend();
    QList<AgentFileSnapshot> files;
    QList<AgentSkippedFile> skipped;
    for (const QString &path : paths) {
        if (path.trimmed().isEmpty())
            continue;
        const PathResolveResult resolved = workspace->resolvePath(path, PathAccess::Write);
        if (!resolved.ok)
            continue;
        // Starts as a file that was not there; only a completed read below turns it into one with
        // content. For a path still to be created this is the right record: a restore then deletes
        // the file.
        AgentFileSnapshot snapshot{resolved.absolutePath, resolved.relativePath, QByteArray(), false};
        const FileStat st = backend ? backend->stat(resolved.absolutePath) : FileStat();
        if (st.exists && st.isFile) {
            // Tested before the read, so an oversized file is not pulled into memory just to be
            // skipped.
            if (st.size > kSnapshotLimit) {
                skipped.append({resolved.absolutePath, resolved.relativePath, tr("larger than 5 MiB")});
                continue;
            }
            const FileIoResult read = backend->read(resolved.absolutePath, 0, -1);
            if (!read.ok) {
                // Recorded as existing but empty, a restore would empty the file.
                skipped.append({resolved.absolutePath, resolved.relativePath,
                                tr("could not be read (%1)").arg(read.message)});
                continue;
            }
            snapshot.before = read.data;
            snapshot.existed = true;
        }
        files.append(snapshot);
    }
    recordCaptured(conversationId, taskId, files, skipped);
}

// For entries the change has already made, where no earlier content exists to read. They are
// recorded as absent before, so a restore removes them.
void AgentCheckpointStore::captureCreated(const QString &conversationId, WorkspaceService *workspace,
                                          const QStringList &absolutePaths, const QString &taskId)
{
    if (!workspace)
        return;
    QList<AgentFileSnapshot> files;
    for (const QString &path : absolutePaths) {
        const PathResolveResult resolved = workspace->resolvePath(path, PathAccess::Write);
        if (resolved.ok)
            files.append({resolved.absolutePath, resolved.relativePath, QByteArray(), false});
    }
    // Has to come before the loop: noteChange stores a state only in a checkpoint that already
    // holds a snapshot of the path, and would drop it otherwise.
    recordCaptured(conversationId, taskId, files, {});
    // The entries are there now, as the change left them.
    for (const AgentFileSnapshot &file : std::as_const(files))
        noteChangeOnDisk(conversationId, workspace, file.absolutePath);
}

// Returns early on empty lists, so that a capture that found nothing does not begin a turn.
void AgentCheckpointStore::recordCaptured(const QString &conversationId, const QString &taskId,
                                          const QList<AgentFileSnapshot> &files,
                                          const QList<AgentSkippedFile> &skipped)
{
    if (files.isEmpty() && skipped.isEmpty())
        return;
    const QString id = checkpointForCapture(conversationId, taskId);
    if (!id.isEmpty())
        recordInto(id, files, skipped, false);
}

// Stores what the agent left in a file; a null `content` stands for a file that is gone. The state
// goes to the newest checkpoint that holds a snapshot of the path: if A and B both hold it, B gets
// the state and A keeps its own. If none holds it, nothing is stored.
void AgentCheckpointStore::noteChange(const QString &conversationId, const QString &absolutePath,
                                      const QByteArray *content)
{
    if (conversationId.isEmpty() || absolutePath.isEmpty())
        return;
    ensureLoaded(conversationId);
    // Worked out before the lock is taken, so a large content does not hold up other threads.
    const QByteArray state = AgentFileState::of(content);
    {
        QMutexLocker lock(&m_mutex);
        const QStringList chain = m_chainByConversation.value(conversationId);
        // end() means "not found yet" and also stops the loop. The iterator stays usable because
        // the lock is held throughout and nothing is added to the map.
        auto holds = m_checkpointsById.end();
        for (auto id = chain.crbegin(); id != chain.crend() && holds == m_checkpointsById.end(); ++id) {
            const auto it = m_checkpointsById.find(*id);
            if (it == m_checkpointsById.end())
                continue;
            if (std::any_of(it->files.cbegin(), it->files.cend(),
                            [&](const AgentFileSnapshot &file) { return file.absolutePath == absolutePath; }))
                holds = it;
        }
        // An unchanged state returns here too, which spares rewriting the whole checkpoint file.
        if (holds == m_checkpointsById.end() || holds->after.value(absolutePath) == state)
            return;
        holds->after.insert(absolutePath, state);
    }
    persistConversation(conversationId);
}

// Reads the state from disk when the caller does not have the content at hand. For something other
// than a file, an oversized file or a failed read, the state recorded earlier stays as it was.
void AgentCheckpointStore::noteChangeOnDisk(const QString &conversationId, WorkspaceService *workspace,
                                            const QString &absolutePath)
{
    const std::shared_ptr<IFileBackend> backend = workspace ? workspace->sharedFileBackend() : nullptr;
    if (!backend || conversationId.isEmpty())
        return;
    const FileStat st = backend->stat(absolutePath);
    if (!st.exists) {
        noteChange(conversationId, absolutePath, nullptr);
        return;
    }
    if (!st.isFile || st.size > kSnapshotLimit)
        return;
    const FileIoResult read = backend->read(absolutePath, 0, -1);
    if (read.ok)
        noteChange(conversationId, absolutePath, &read.data);
}

// Remembers the folders made to hold a new file, under that file's path, in the newest checkpoint
// holding it. The file has to be recorded first, or there is no checkpoint to attach them to.
void AgentCheckpointStore::noteCreatedFolders(const QString &conversationId, const QString &absolutePath,
                                              const QStringList &folders)
{
    if (conversationId.isEmpty() || absolutePath.isEmpty() || folders.isEmpty())
        return;
    ensureLoaded(conversationId);
    {
        QMutexLocker lock(&m_mutex);
        const QStringList chain = m_chainByConversation.value(conversationId);
        for (auto id = chain.crbegin(); id != chain.crend(); ++id) {
            const auto it = m_checkpointsById.find(*id);
            if (it == m_checkpointsById.end())
                continue;
            const auto file = std::find_if(it->files.cbegin(), it->files.cend(), [&](const AgentFileSnapshot &f) {
                return f.absolutePath == absolutePath;
            });
            if (file == it->files.cend())
                continue;
            // A restore rewrites such a file instead of deleting it, so its folders are still
            // needed and there is nothing to note.
            if (file->existed)
                return;
            QStringList &known = it->createdFolders[absolutePath];
            for (const QString &folder : folders) {
                if (!known.contains(folder))
                    known.append(folder);
            }
            break;
        }
    }
    persistConversation(conversationId);
}

// For folders made without a file in them. They are stored under the last folder of the list, so
// its order matters: /w/a, /w/a/b is kept under /w/a/b. restoreRange recognises them by a key that
// is not the path of a recorded file, and reports that key as deleted.
void AgentCheckpointStore::captureCreatedFolders(const QString &conversationId, const QString &taskId,
                                                  const QStringList &folders)
{
    if (folders.isEmpty())
        return;
    const QString id = checkpointForCapture(conversationId, taskId);
    if (id.isEmpty())
        return;
    {
        QMutexLocker lock(&m_mutex);
        const auto it = m_checkpointsById.find(id);
        if (it == m_checkpointsById.end())
            return;
        QStringList &known = it->createdFolders[folders.constLast()];
        for (const QString &folder : folders) {
            if (!known.contains(folder))
                known.append(folder);
        }
    }
    persistConversation(conversationId);
}

// Saves the conversation at the end of a turn, which also stores a turn that recorded no file, as
// beginTurn itself does not save.
void AgentCheckpointStore::finishTurn(const QString &checkpointId)
{
    if (checkpointId.isEmpty())
        return;
    const QString conversationId = checkpoint(checkpointId).conversationId;
    if (!conversationId.isEmpty())
        persistConversation(conversationId);
}

QString AgentCheckpointStore::checkpointIdForTask(const QString &taskId) const
{
    if (taskId.isEmpty())
        return {};
    QMutexLocker lock(&m_mutex);
    return m_checkpointByTask.value(taskId);
}

// Returns a copy, so callers can walk it without the lock and call canRestore, which locks, for
// the ids in it.
QStringList AgentCheckpointStore::loadedChain(const QString &conversationId)
{
    ensureLoaded(conversationId);
    QMutexLocker lock(&m_mutex);
    return m_chainByConversation.value(conversationId);
}

// The turn begun or resumed last, which need not be the last of the chain.
QString AgentCheckpointStore::latestCheckpointId(const QString &conversationId)
{
    ensureLoaded(conversationId);
    QMutexLocker lock(&m_mutex);
    return m_latestByConversation.value(conversationId);
}

// Oldest first, as copies. An id without a checkpoint is passed over.
QList<AgentCheckpoint> AgentCheckpointStore::checkpointsForConversation(const QString &conversationId)
{
    ensureLoaded(conversationId);
    QMutexLocker lock(&m_mutex);
    QList<AgentCheckpoint> out;
    for (const QString &id : m_chainByConversation.value(conversationId)) {
        const auto it = m_checkpointsById.constFind(id);
        if (it != m_checkpointsById.constEnd())
            out.append(*it);
    }
    return out;
}

// Answers only if the task's checkpoint is part of this conversation's chain. A task of another
// conversation gives an empty id, so a restore cannot start in the wrong history.
QString AgentCheckpointStore::resolveChainStartId(const QString &conversationId, const QString &taskId)
{
    if (conversationId.isEmpty() || taskId.isEmpty())
        return {};
    ensureLoaded(conversationId);
    QMutexLocker lock(&m_mutex);
    const QString id = m_checkpointByTask.value(taskId);
    const auto it = m_checkpointsById.constFind(id);
    if (id.isEmpty() || it == m_checkpointsById.constEnd())
        return {};
    if (!it->conversationId.isEmpty() && it->conversationId != conversationId)
        return {};
    return m_chainByConversation.value(conversationId).contains(id) ? id : QString();
}

// The caller holds m_mutex. Skipped files count as changes although they cannot be written back: a
// restore then runs and tells the user about them.
bool AgentCheckpointStore::holdsChangesLocked(const QString &id) const
{
    const auto it = m_checkpointsById.constFind(id);
    return it != m_checkpointsById.constEnd()
           && (!it->files.isEmpty() || !it->skipped.isEmpty() || !it->createdFolders.isEmpty());
}

// The caller holds m_mutex. A restore covers the later checkpoints too, so one of them holding
// changes is enough. With a chain of A, B, C where only B holds some, A and B can be restored and
// C cannot. A checkpoint outside a chain is judged by itself.
bool AgentCheckpointStore::canRestoreLocked(const QString &checkpointId) const
{
    const auto it = m_checkpointsById.constFind(checkpointId);
    if (checkpointId.isEmpty() || it == m_checkpointsById.constEnd())
        return false;
    const QStringList chain = m_chainByConversation.value(it->conversationId);
    const qsizetype position = it->conversationId.isEmpty() ? -1 : chain.indexOf(checkpointId);
    if (position < 0)
        return holdsChangesLocked(checkpointId);
    for (qsizetype i = position; i < chain.size(); ++i) {
        if (holdsChangesLocked(chain.at(i)))
            return true;
    }
    return false;
}

bool AgentCheckpointStore::canRestore(const QString &checkpointId) const
{
    QMutexLocker lock(&m_mutex);
    return canRestoreLocked(checkpointId);
}

bool AgentCheckpointStore::canRestoreTask(const QString &taskId) const
{
    return canRestore(checkpointIdForTask(taskId));
}

// Follows the same choice as restoreToTask: a task that cannot be found stands for the whole
// conversation, so the answer fits what that call would do.
bool AgentCheckpointStore::canRestoreFromTask(const QString &conversationId, const QString &taskId)
{
    const QString start = resolveChainStartId(conversationId, taskId);
    if (!start.isEmpty())
        return canRestore(start);
    if (conversationId.isEmpty())
        return false;
    return conversationHasRestorableChanges(conversationId);
}

bool AgentCheckpointStore::conversationHasRestorableChanges(const QString &conversationId)
{
    ensureLoaded(conversationId);
    QMutexLocker lock(&m_mutex);
    for (const QString &id : m_chainByConversation.value(conversationId)) {
        if (holdsChangesLocked(id))
            return true;
    }
    return false;
}

// Returns the whole chain with the position to start from; callers use that id and the ones after
// it. For B in A, B, C the result is the full list and 1. A checkpoint outside a chain gives a
// list of itself and 0; an unknown one gives an empty list and -1.
QStringList AgentCheckpointStore::rangeFrom(const QString &checkpointId, int *startIndex)
{
    *startIndex = -1;
    const AgentCheckpoint found = checkpoint(checkpointId);
    if (checkpointId.isEmpty() || found.id.isEmpty())
        return {};
    const QStringList chain = loadedChain(found.conversationId);
    const qsizetype position = found.conversationId.isEmpty() ? -1 : chain.indexOf(checkpointId);
    *startIndex = 0;
    if (position < 0)
        return QStringList{checkpointId};
    *startIndex = int(position);
    return chain;
}

// Undoes this checkpoint and the later ones of its chain, and returns the names of what was
// restored. `keep` lists absolute paths to leave alone. `writeOver` gives, per absolute path, the
// state in which a file may be overwritten although it is not the agent's. Files that changed
// otherwise go to `changedMeanwhile`.
QStringList AgentCheckpointStore::restore(const QString &checkpointId, WorkspaceService *workspace, QString *error,
                                          QList<AgentRestoreFailure> *failed, const QSet<QString> &keep,
                                          const QHash<QString, QByteArray> &writeOver,
                                          QList<AgentRestoreConflict> *changedMeanwhile)
{
    if (failed)
        failed->clear();
    int start = -1;
    const QStringList ids = rangeFrom(checkpointId, &start);
    if (ids.isEmpty()) {
        if (error)
            *error = tr("Checkpoint not found");
        return {};
    }
    return restoreRange(ids, start, workspace, error, failed, keep, writeOver, changedMeanwhile);
}

namespace {
// Each file of the range once, with its oldest record (the state a restore
// brings back), the newest known state the changes left in it, and the
// folders made for it; `order` lists the files in restore order.
struct RangeMerge {
    QStringList order;
    QHash<QString, MergeEntry> entries;
    QHash<QString, QByteArray> after;
    QHash<QString, QStringList> createdFolders;
};

// Expects the checkpoints oldest first. Say A holds f and g, and B holds f and h. Walking back
// from B gives the order h, f, g; A's record of f then replaces B's, so f returns to its state
// before A, while the state left in f is taken from B.
RangeMerge mergeRange(const QList<AgentCheckpoint> &checkpoints)
{
    RangeMerge merge;
    QSet<QString> newestSeen;
    for (auto cp = checkpoints.crbegin(); cp != checkpoints.crend(); ++cp) {
        QList<MergeEntry> entries;
        for (const AgentFileSnapshot &snapshot : cp->files)
            entries.append({cp->conversationId, false, snapshot, {}});
        for (const AgentSkippedFile &skip : cp->skipped)
            entries.append({cp->conversationId, true, {}, skip});
        // Backwards within a checkpoint as well, so that its first record of a path is inserted
        // last and wins.
        for (auto it = entries.crbegin(); it != entries.crend(); ++it) {
            const QString path = it->skipped ? it->skip.absolutePath : it->snapshot.absolutePath;
            if (path.isEmpty())
                continue;
            if (!merge.entries.contains(path))
                merge.order.append(path);
            // Replaces a newer record but leaves the path's place in `order`, which was set when
            // it was first met.
            merge.entries.insert(path, *it);
        }
    }
    for (const AgentCheckpoint &cp : checkpoints) {
        for (auto it = cp.createdFolders.constBegin(); it != cp.createdFolders.constEnd(); ++it)
            merge.createdFolders[it.key()] += it.value();
    }
    // The newest checkpoint of a file tells what the changes left in it.
    for (auto cp = checkpoints.crbegin(); cp != checkpoints.crend(); ++cp) {
        for (const AgentFileSnapshot &snapshot : cp->files) {
            if (newestSeen.contains(snapshot.absolutePath))
                continue;
            // Marked even if this checkpoint has no state for the file. An older state must not
            // step in: it describes text that the later change has replaced, and the file would be
            // compared with the wrong one.
            newestSeen.insert(snapshot.absolutePath);
            if (cp->after.contains(snapshot.absolutePath))
                merge.after.insert(snapshot.absolutePath, cp->after.value(snapshot.absolutePath));
        }
    }
    return merge;
}

// The one rule of every write-back from a checkpoint, asked before the
// question and again right before the write: true when the file holds what
// the agent left, already what the restore brings back, or no file is there,
// so nothing of anyone's is lost. A checkpoint kept without a record of what
// the agent left (an older one) cannot tell the agent's text from the
// user's, so any other text counts as the user's.
bool holdsNothingOfTheUser(const QByteArray &now, const QByteArray &left, const MergeEntry &entry)
{
    // For a file that did not exist before, the state to compare with is that of a null content,
    // so one comparison serves both kinds of record.
    const QByteArray restored = AgentFileState::of(entry.snapshot.existed ? &entry.snapshot.before : nullptr);
    // An empty `left` means nothing was recorded. Without that test it would equal an empty `now`,
    // and a file of unknown state would pass as the agent's.
    return (!left.isEmpty() && now == left) || now == restored || now == AgentFileState::kGone;
}
}

// Lists what a restore would write or delete, and touches nothing. Skipped files are left out, as
// there is no content to bring back. The absolute path in a target is the key that `keep` and
// `writeOver` expect.
QList<AgentRestoreTarget> AgentCheckpointStore::restoreTargets(const QString &checkpointId)
{
    int start = -1;
    const QStringList ids = rangeFrom(checkpointId, &start);
    QList<AgentCheckpoint> range;
    for (int i = qMax(start, 0); i < ids.size(); ++i)
        range.append(checkpoint(ids.at(i)));
    const RangeMerge merge = mergeRange(range);
    QList<AgentRestoreTarget> targets;
    for (const QString &path : merge.order) {
        const MergeEntry &entry = merge.entries[path];
        if (!entry.skipped)
            targets.append({entryName(entry.snapshot.relativePath, path), path});
    }
    return targets;
}

// Finds the files a restore would overwrite although someone else changed them, and writes
// nothing. Each conflict carries the state seen now; given back in `writeOver`, it allows
// overwriting just that state, so an edit made after the question is still noticed.
QList<AgentRestoreConflict> AgentCheckpointStore::changedSince(const QString &checkpointId,
                                                               WorkspaceService *workspace)
{
    const std::shared_ptr<IFileBackend> backend = workspace ? workspace->sharedFileBackend() : nullptr;
    int start = -1;
    const QStringList ids = rangeFrom(checkpointId, &start);
    if (!backend || ids.isEmpty())
        return {};
    QList<AgentCheckpoint> range;
    for (int i = start; i < ids.size(); ++i)
        range.append(checkpoint(ids.at(i)));
    const RangeMerge merge = mergeRange(range);
    QList<AgentRestoreConflict> conflicts;
    for (const QString &path : merge.order) {
        const MergeEntry &entry = merge.entries[path];
        const QByteArray left = merge.after.value(path);
        if (entry.skipped)
            continue;
        const QByteArray now = AgentFileState::ofFile(backend.get(), path, kSnapshotLimit);
        if (holdsNothingOfTheUser(now, left, entry))
            continue;
        // No file but a folder or the like in its place: the write-back fails on it and says so.
        if (now.isEmpty() && !backend->stat(path).isFile)
            continue;
        conflicts.append({entryName(entry.snapshot.relativePath, path), path, now});
    }
    return conflicts;
}

// Merges the range, writes the files back one by one, then removes the folders made on their own.
// A file that fails is noted and the rest goes on, so the returned names and `failed` can both be
// filled.
QStringList AgentCheckpointStore::restoreRange(const QStringList &ids, int startIndex, WorkspaceService *workspace,
                                               QString *error, QList<AgentRestoreFailure> *failed,
                                               const QSet<QString> &keep,
                                               const QHash<QString, QByteArray> &writeOver,
                                               QList<AgentRestoreConflict> *changedMeanwhile)
{
    if (changedMeanwhile)
        changedMeanwhile->clear();
    if (failed)
        failed->clear();
    // Restores run on the pool: held, the backend outlives a remote closing
    // mid-way.
    const std::shared_ptr<IFileBackend> backend = workspace ? workspace->sharedFileBackend() : nullptr;
    if (!backend) {
        if (error)
            *error = tr("Workspace unavailable");
        return {};
    }
    if (startIndex < 0 || startIndex >= ids.size()) {
        if (error)
            *error = tr("Checkpoint not found");
        return {};
    }

    QList<AgentCheckpoint> range;
    for (int i = startIndex; i < ids.size(); ++i)
        range.append(checkpoint(ids.at(i)));
    const RangeMerge merge = mergeRange(range);

    QStringList restored;
    QList<AgentRestoreFailure> failures;
    for (const QString &path : std::as_const(merge.order)) {
        // Left out before anything else, so a kept file shows up neither as restored nor as
        // failed.
        if (keep.contains(path))
            continue;
        const MergeEntry &entry = merge.entries[path];
        if (entry.skipped) {
            failures.append({entryName(entry.skip.relativePath, path), entry.skip.reason});
            continue;
        }
        const AgentFileSnapshot &snapshot = entry.snapshot;
        const QString name = entryName(snapshot.relativePath, path);
        QString reason;
        if (!admitStoredPath(workspace, entry.conversationId, path, &reason)) {
            failures.append({name, reason});
            continue;
        }
        // Looked at again at the moment of the write, and once more right
        // before its commit: a file saved since the question (or since
        // changedSince) is the user's and stays. Without a record of what
        // the agent left (an older checkpoint) there is nothing to compare
        // with here: such a file was asked about before, by changedSince.
        const QByteArray left = merge.after.value(path);
        // Run by the write-back on what it finds at the path. Say the agent left s1 and the user
        // agreed to overwrite s2: a file now in state s1 or s2 is written, while one saved again
        // as s3 is refused.
        const auto allows = [&](const WriteBackFound &found) {
            const QByteArray now = AgentFileState::of(found);
            if (left.isEmpty() || (writeOver.contains(path) && writeOver.value(path) == now))
                return true;
            // No file but a folder or the like in its place: the write fails on
            // it and says so. A link the user put there is theirs.
            return holdsNothingOfTheUser(now, left, entry) || (now.isEmpty() && !found.regular && !found.link);
        };
        // The folder may be gone along with the file. The result is not looked at, because the
        // write-back that follows fails by itself if the folder is not there.
        if (snapshot.existed) {
            const QString parent = QFileInfo(path).path();
            if (!parent.isEmpty())
                (void)backend->mkdir(parent, true);
        }
        WriteBackFound found;
        // Through a save file: a failed write-back leaves the current file whole.
        const FileIoResult written =
            backend->writeBack(path, snapshot.existed ? &snapshot.before : nullptr, kSnapshotLimit, allows, &found);
        // A refusal is not a failed write, so it goes to the caller's conflict list with the state
        // found, ready to be asked about. A caller without such a list gets it as a failure, so it
        // does not go unreported.
        if (!written.ok && written.code == QLatin1String(IFileBackend::kChangedSince)) {
            if (changedMeanwhile)
                changedMeanwhile->append({name, path, AgentFileState::of(found)});
            else
                failures.append({name, tr("changed after the agent's last change to it; left as it is")});
            continue;
        }
        if (snapshot.existed) {
            if (written.ok)
                restored.append(name);
            else
                failures.append({name, written.message});
        } else {
            if (written.ok) {
                restored.append(name + QStringLiteral(" (deleted)"));
                // Comes after the delete, because a folder still holding the file is not empty and
                // would stay.
                AgentFileState::removeEmptyCreatedFolders(backend.get(), merge.createdFolders.value(path));
            } else {
                failures.append({name, written.message});
            }
        }
    }
    // Folders made on their own go last, once the files made in them are gone.
    const QString conversationId = range.isEmpty() ? QString() : range.constFirst().conversationId;
    for (auto it = merge.createdFolders.constBegin(); it != merge.createdFolders.constEnd(); ++it) {
        // Folders belonging to a recorded file were dealt with along with it above. If that file
        // was kept or failed, they stay as well.
        if (merge.entries.contains(it.key()))
            continue;
        QStringList folders;
        QString reason;
        for (const QString &folder : it.value()) {
            // Folders get the same gate as files, one by one. One that is refused is left in place
            // without being listed as a failure.
            if (admitStoredPath(workspace, conversationId, folder, &reason))
                folders.append(folder);
        }
        // Together with the second look below this tells whether the folder really went: it is
        // reported only if it was there before and is gone after, not if files still in it kept it
        // alive.
        const FileStat before = backend->stat(it.key());
        // Resolved before the removal, since the relative name is wanted for a path that would no
        // longer be found afterwards.
        const PathResolveResult shown = workspace->resolvePath(it.key(), PathAccess::Read);
        AgentFileState::removeEmptyCreatedFolders(backend.get(), folders);
        if (before.exists && before.isDir && !backend->stat(it.key()).exists)
            restored.append(entryName(shown.ok ? shown.relativePath : QString(), it.key())
                            + QStringLiteral(" (deleted)"));
    }
    // Text already in `error` is kept, so a caller who wants these lines passes an empty string.
    // `failed` gets the same failures as separate entries in either case.
    if (error && error->isEmpty() && !failures.isEmpty()) {
        QStringList lines;
        for (const AgentRestoreFailure &failure : std::as_const(failures))
            lines.append(tr("Could not restore %1: %2").arg(failure.path, failure.reason));
        *error = lines.join(QLatin1Char('\n'));
    }
    if (failed)
        *failed = failures;
    return restored;
}

// Walks from the newest back. The first hit holds changes itself, because the ones after it were
// already found to have none: if only A and B of A, B, C hold changes, the result is B.
QString AgentCheckpointStore::latestRestorableId(const QString &conversationId)
{
    const QStringList chain = loadedChain(conversationId);
    for (auto it = chain.crbegin(); it != chain.crend(); ++it) {
        if (canRestore(*it))
            return *it;
    }
    return {};
}

// Since canRestore looks ahead, this gives the oldest checkpoint of the chain as soon as a later
// one holds changes: if only C of A, B, C does, the result is A. Restoring from A or from C then
// touches the same files.
QString AgentCheckpointStore::firstRestorableId(const QString &conversationId)
{
    for (const QString &id : loadedChain(conversationId)) {
        if (canRestore(id))
            return id;
    }
    return {};
}

// Goes back to before the last turn that changed something; empty turns after it are passed over.
// Sets `error` if there is none.
QStringList AgentCheckpointStore::restoreLatest(const QString &conversationId, WorkspaceService *workspace,
                                                QString *error)
{
    const QStringList chain = loadedChain(conversationId);
    for (auto it = chain.crbegin(); it != chain.crend(); ++it) {
        if (canRestore(*it))
            return restore(*it, workspace, error);
    }
    if (error)
        *error = tr("No checkpoint to restore");
    return {};
}

// Starts at the earliest checkpoint that can be restored, so the range covers the changes of the
// whole conversation.
QStringList AgentCheckpointStore::restoreAll(const QString &conversationId, WorkspaceService *workspace,
                                             QString *error)
{
    const QStringList chain = loadedChain(conversationId);
    for (const QString &id : std::as_const(chain)) {
        if (canRestore(id))
            return restore(id, workspace, error);
    }
    if (error)
        *error = tr("No checkpoint to restore");
    return {};
}

// A task that has no checkpoint in this conversation's chain leads to a restore of the whole
// conversation, not to an error.
QStringList AgentCheckpointStore::restoreToTask(const QString &conversationId, const QString &taskId,
                                                WorkspaceService *workspace, QString *error)
{
    ensureLoaded(conversationId);
    const QString start = resolveChainStartId(conversationId, taskId);
    if (!start.isEmpty())
        return restore(start, workspace, error);
    return restoreAll(conversationId, workspace, error);
}
