/*
 * Reads a workspace's conversations from its JSON file and writes them back merged with what
 * another process may have put there. Loading parses the bytes into records, notes a digest and
 * the row keys of each record when the file is the store's own, then fills the process-wide mode
 * and to-do stores. Saving goes the other way: those stores are read back, a numbered snapshot is
 * taken, and the write merges it with the file under a thread lock and a lock file before
 * replacing it. Path states, refused paths and newer-format paths live in one registry shared by
 * all stores of the process.
 */
#include "core/chat/conversationstore.h"

#include "core/chat/agentmodestore.h"
#include "core/chat/todostore.h"
#include "core/app/applog.h"
#include "core/app/ownerfolder.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonDocument>
#include <QLockFile>
#include <QLoggingCategory>
#include <QMutex>
#include <QMutexLocker>
#include <QSaveFile>
#include <QSet>
#include <QStandardPaths>

#include <atomic>
#include <cmath>
#include <memory>
#include <optional>

Q_LOGGING_CATEGORY(lcConversations, "vorlex.chat.store")

namespace {

// Write ordering across threads: one lock per file path and the sequence of
// the newest content committed there, so an older blob never replaces a newer.
struct PathWriteState {
    // Held for the whole read, merge and commit of one path, and so also guards the two fields
    // below; the registry's mutex covers only the lookup of this state.
    QMutex lock;
    quint64 committed = 0;
    // By conversation, the rows (rowKey) this process has held in the
    // conversations it wrote to the file: a row of the file it does not
    // know is another window's.
    QHash<QString, QSet<QByteArray>> knownRows;
};

// The mutex is held only for short lookups and changes, not during file work or logging, so a slow
// write of one path does not hold up another. Paths enter `refused` for the life of the process,
// while `newer` is updated whenever a document is read for its path.
struct WriteRegistry {
    QMutex mutex;
    QHash<QString, std::shared_ptr<PathWriteState>> paths;
    QSet<QString> refused;
    QSet<QString> newer;
    std::function<void(const ConversationStore::PersistBlob &)> beforeWrite;
    bool setAsideFails = false;
};

WriteRegistry &registry()
{
    static WriteRegistry r;
    return r;
}

// Starts at 1, so that a sequence of 0 can mean that none was given; writePersistBlob then draws a
// number itself.
std::atomic<quint64> g_nextSequence{1};
std::atomic<int> g_commits{0};

quint64 nextSequence()
{
    // Relaxed order is enough: each caller still gets its own, higher number, and no other data is
    // published through this counter.
    return g_nextSequence.fetch_add(1, std::memory_order_relaxed);
}

std::shared_ptr<PathWriteState> stateFor(const QString &path)
{
    WriteRegistry &r = registry();
    QMutexLocker locker(&r.mutex);
    // This reference points into the hash and holds only under the mutex, as another insertion may
    // move the entries. The state itself is on the heap, so the returned pointer stays good after
    // unlocking.
    std::shared_ptr<PathWriteState> &s = r.paths[path];
    if (!s)
        s = std::make_shared<PathWriteState>();
    return s;
}

// Only the keys the loader reads can be of the wrong kind; anything else in
// the file is left to the records' own lenient reading.
bool hasExpectedShape(const QJsonObject &root)
{
    const QJsonValue version = root.value(QLatin1String("version"));
    // A missing version passes, as does a whole number such as 7; 7.5, null or the string "7"
    // makes the shape wrong.
    if (!version.isUndefined()
        && !(version.isDouble() && std::isfinite(version.toDouble())
             && std::floor(version.toDouble()) == version.toDouble()))
        return false;
    for (const QLatin1String key : {QLatin1String("conversations"), QLatin1String("messages")}) {
        const QJsonValue list = root.value(key);
        if (!list.isUndefined() && !list.isArray())
            return false;
    }
    return true;
}

// Only a file this version can write in full is ever written over.
void noteFormat(const QString &path, const QJsonValue &version)
{
    // With format 7 current, 8 is newer, while 7, 8.5 and a missing version are not. loadFromFile
    // passes a null value for a file that does not exist, which lifts the block once a newer file
    // has gone.
    const double number = version.toDouble();
    const bool newer = version.isDouble() && std::isfinite(number) && std::floor(number) == number
        && number > ConversationStore::kFormatVersion;
    {
        WriteRegistry &r = registry();
        QMutexLocker locker(&r.mutex);
        if (!newer) {
            r.newer.remove(path);
            return;
        }
        // Already known as newer, so the warning is given once and not at each read; it comes
        // again only if the path was cleared in between.
        if (r.newer.contains(path))
            return;
        r.newer.insert(path);
    }
    const QString message = QStringLiteral("The conversations file %1 was written by a newer version of Vorlex "
                                           "(format %2; this version writes format %3). This version reads it but never "
                                           "writes or moves it: changes made to its conversations are not saved.")
                                .arg(path, QString::number(version.toDouble()),
                                     QString::number(ConversationStore::kFormatVersion));
    qCWarning(lcConversations).noquote() << message;
    AppLog::instance()->warn(message);
}

bool isNewerFormat(const QString &path)
{
    QMutexLocker locker(&registry().mutex);
    return registry().newer.contains(path);
}

void replaceWithSuffix(const QString &path, const QString &suffix)
{
    // QFile::rename does not overwrite an existing file, so one left under the target name has to
    // go first.
    QFile::remove(path + suffix);
    QFile::rename(path, path + suffix);
}

} // namespace

namespace ConversationStoreTesting {

void setBeforeWriteHook(std::function<void(const ConversationStore::PersistBlob &)> hook)
{
    QMutexLocker locker(&registry().mutex);
    registry().beforeWrite = std::move(hook);
}

int commitCount()
{
    return g_commits.load();
}

void setSetAsideFails(bool fails)
{
    QMutexLocker locker(&registry().mutex);
    registry().setAsideFails = fails;
}

} // namespace ConversationStoreTesting

QString ConversationStore::appDataRoot()
{
    // Creates the folder at each call, so even asking for a store's path has this side effect.
    const QString root = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    QDir().mkpath(root);
    return root;
}

QString ConversationStore::storageIdForUri(const QString &uri)
{
    // Surrounding blanks do not count, but any other difference in the text gives another folder.
    // The id is the first 16 hex digits, 64 bits, of the SHA-256 digest; an empty URI gets the
    // folder that noneFilePath names.
    const QString trimmed = uri.trimmed();
    if (trimmed.isEmpty())
        return QStringLiteral("_none");
    return QString::fromLatin1(
               QCryptographicHash::hash(trimmed.toUtf8(), QCryptographicHash::Sha256).toHex().left(16));
}

QString ConversationStore::noneFilePath()
{
    return appDataRoot() + QStringLiteral("/workspaces/_none/conversations.json");
}

QStringList ConversationStore::legacyCandidatePaths()
{
    const QString root = appDataRoot();
    return {root + QStringLiteral("/chat_history.json"),
            QDir::cleanPath(root + QStringLiteral("/../chat_history.json")),
            QDir::cleanPath(root + QStringLiteral("/../vorlex/chat_history.json"))};
}

QString ConversationStore::directoryPath() const
{
    return appDataRoot() + QStringLiteral("/workspaces/") + m_storageId;
}

QString ConversationStore::filePath() const
{
    return directoryPath() + QStringLiteral("/conversations.json");
}

// Leaves the workspace URI, storage id and dirty flag alone: the loaders set the ids before they
// come here, and filePath is built from the storage id.
void ConversationStore::clearContent()
{
    m_conversations.clear();
    m_activeId.clear();
    m_openIds.clear();
    m_interruptedIds.clear();
    m_openTurns.clear();
    m_loadedDigests.clear();
    m_loadedRowKeys.clear();
}

bool ConversationStore::loadFromFile(const QString &path)
{
    clearContent();
    // No file is a successful load of an empty store, unlike a file that cannot be opened or
    // parsed, for which the false result makes load set it aside.
    if (!QFileInfo::exists(path)) {
        noteFormat(path, QJsonValue());
        return true;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    if (!loadFromBytes(file.readAll(), path))
        return false;
    // Only this store's own file tells what another process may since have
    // changed; conversations taken from an older or shared file are ours.
    if (!m_storageId.isEmpty() && path == filePath())
        noteLoadedDigests();
    return true;
}

QByteArray ConversationStore::recordDigest(const QJsonObject &record)
{
    // The fields kept in the process-wide stores are read back at each
    // write and may differ in form from what was read: left out.
    QJsonObject shown = record;
    for (const char *key : {"mode", "todos", "files_touched", "plan_path"})
        shown.remove(QLatin1String(key));
    // QJsonObject keeps its keys sorted, so equal records give equal bytes. Both digests that get
    // compared are made from toJson of a parsed record, so differences in the file's spacing or
    // key order do not count as a change.
    return QCryptographicHash::hash(QJsonDocument(shown).toJson(QJsonDocument::Compact), QCryptographicHash::Sha1);
}

QByteArray ConversationStore::rowKey(const ChatHistoryMessage &row)
{
    // The zero byte after each part keeps the borders: "ab" and "c" hash differently from "a" and
    // "bc". Rows equal in these four parts share one key, and a change to any other field of a row
    // leaves its key as it was.
    QCryptographicHash hash(QCryptographicHash::Sha1);
    for (const QString &part : {row.role, row.ts, row.taskId, row.content}) {
        hash.addData(part.toUtf8());
        hash.addData(QByteArrayView("\0", 1));
    }
    return hash.result();
}

// Runs after loadFromBytes has healed the records, so the digests describe the healed form. The
// merge reads the file through the same function, so healing alone does not make a conversation
// count as changed here.
void ConversationStore::noteLoadedDigests()
{
    m_loadedDigests.clear();
    m_loadedRowKeys.clear();
    for (const ConversationRecord &r : std::as_const(m_conversations)) {
        m_loadedDigests.insert(r.id, recordDigest(r.toJson()));
        QList<QByteArray> keys;
        keys.reserve(r.messages.size());
        for (const ChatHistoryMessage &row : r.messages)
            keys.append(rowKey(row));
        m_loadedRowKeys.insert(r.id, keys);
    }
}

bool ConversationStore::loadFromBytes(const QByteArray &bytes, const QString &path)
{
    // Cleared before parsing, so a false result leaves an empty store and not the previous
    // content.
    clearContent();
    const QJsonDocument doc = QJsonDocument::fromJson(bytes);
    if (!doc.isObject())
        return false;
    const QJsonObject root = doc.object();
    noteFormat(path, root.value(QLatin1String("version")));
    // Read as empty, a file of another shape would be replaced by the next
    // save; one of a newer format is never replaced, and is not set aside.
    if (!hasExpectedShape(root))
        return isNewerFormat(path);
    // A missing version reads as 0, the older form like 1.
    const double version = root.value(QLatin1String("version")).toDouble();
    // Version 0 or 1, or a document without a conversations list, takes the other branch, which
    // reads one flat list of messages.
    if (version > 1 && root.contains(QLatin1String("conversations"))) {
        const QJsonArray list = root.value(QLatin1String("conversations")).toArray();
        m_conversations.reserve(list.size());
        for (const QJsonValue &v : list) {
            if (!v.isObject())
                continue;
            ConversationRecord r = ConversationRecord::fromJson(v.toObject());
            if (r.id.isEmpty())
                r.id = makeId();
            if (r.title.isEmpty())
                r.title = QStringLiteral("New agent");
            m_conversations.append(std::move(r));
        }
        m_activeId = root.value(QLatin1String("active_id")).toString();
        // The conversations have to be in place by now, since indexOf looks the ids up there: an
        // open id or open turn without a conversation is dropped. Interrupted ids are kept without
        // that check.
        for (const QJsonValue &v : root.value(QLatin1String("open_ids")).toArray()) {
            const QString id = v.toString();
            if (!id.isEmpty() && indexOf(id) >= 0)
                m_openIds.append(id);
        }
        for (const QJsonValue &v : root.value(QLatin1String("interrupted_ids")).toArray()) {
            const QString id = v.toString();
            if (!id.isEmpty())
                m_interruptedIds.append(id);
        }
        for (const QJsonValue &v : root.value(QLatin1String("open_turns")).toArray()) {
            const QJsonObject turn = v.toObject();
            const QString id = turn.value(QLatin1String("conversation_id")).toString();
            const QString task = turn.value(QLatin1String("task_id")).toString();
            if (!id.isEmpty() && !task.isEmpty() && indexOf(id) >= 0)
                m_openTurns.insert(id, OpenTurn{task, turn.value(QLatin1String("text")).toString(),
                                                qint64(turn.value(QLatin1String("pid")).toDouble()),
                                                turn.value(QLatin1String("host")).toString(),
                                                turn.value(QLatin1String("started")).toString()});
        }
    } else {
        ConversationRecord r;
        r.id = makeId();
        r.title = QStringLiteral("Chat");
        r.updatedAt = root.value(QLatin1String("updated_at")).toString();
        for (const QJsonValue &v : root.value(QLatin1String("messages")).toArray()) {
            if (v.isObject())
                r.messages.append(ChatHistoryMessage::fromJson(v.toObject()));
        }
        // Without messages no conversation is made, so the store stays empty and importing from
        // elsewhere can still take place.
        if (!r.messages.isEmpty()) {
            m_activeId = r.id;
            m_conversations.append(std::move(r));
        }
    }
    // An active id that names no loaded conversation, for instance one skipped or deleted, moves
    // to the first in the list.
    if (!m_activeId.isEmpty() && indexOf(m_activeId) < 0 && !m_conversations.isEmpty())
        m_activeId = m_conversations.first().id;
    healMistaggedSubagents();
    return true;
}

void ConversationStore::setAsideUnreadable(const QString &path)
{
    if (!QFileInfo::exists(path))
        return;
    WriteRegistry &r = registry();
    bool fails = false;
    {
        QMutexLocker locker(&r.mutex);
        fails = r.setAsideFails;
    }
    const QString stamp = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmsszzz"));
    QString aside = path + QStringLiteral(".unreadable-") + stamp;
    // Two files set aside within the same millisecond would get the same name; the later one gets
    // "-1", then "-2", so no earlier copy is in the way of the rename.
    for (int n = 1; QFileInfo::exists(aside); ++n)
        aside = path + QStringLiteral(".unreadable-") + stamp + QLatin1Char('-') + QString::number(n);
    if (!fails && QFile::rename(path, aside)) {
        qCWarning(lcConversations) << "Conversation file could not be read or has an unexpected shape; kept as"
                                   << aside;
        return;
    }
    qCWarning(lcConversations) << "Conversation file could not be read nor set aside; not writing" << path
                               << "in this session";
    QMutexLocker locker(&r.mutex);
    r.refused.insert(path);
}

bool ConversationStore::isWriteRefused(const QString &path)
{
    WriteRegistry &r = registry();
    QMutexLocker locker(&r.mutex);
    return r.refused.contains(path) || r.newer.contains(path);
}

void ConversationStore::healMistaggedSubagents()
{
    for (ConversationRecord &r : m_conversations) {
        // A real subagent is either archived or has a parent; a record with the flag but neither
        // becomes an ordinary conversation again. The store is only marked dirty here, and the
        // write is left to whoever flushes it.
        if (r.isSubagent && !r.archived && r.parentConversationId.isEmpty()) {
            r.isSubagent = false;
            m_dirty = true;
        }
    }
}

bool ConversationStore::load()
{
    // The storage id has to be set before filePath is used, since it is the name of the folder.
    if (m_storageId.isEmpty())
        m_storageId = storageIdForUri(m_workspaceUri);
    const QString path = filePath();
    const bool ok = loadFromFile(path);
    if (!ok) {
        setAsideUnreadable(path);
        return false;
    }
    importLegacyGlobalIfEmpty();
    hydrateSidecars();
    return true;
}

bool ConversationStore::switchWorkspace(const QString &uri)
{
    const QString id = storageIdForUri(uri);
    if (id == m_storageId) {
        m_workspaceUri = uri.trimmed();
        return true;
    }
    // Has to come before the ids change: save writes to the path built from m_storageId, so later
    // it would put the old conversations into the new workspace's file.
    if (!m_storageId.isEmpty())
        (void)save();
    m_workspaceUri = uri.trimmed();
    m_storageId = id;
    clearContent();
    const bool ok = load();
    if (ok)
        adoptFromNoneIfEmpty();
    return ok;
}

// Unsaved changes of the old workspace are dropped here, so the caller has to take or write them
// first. While the switch is pending, save, writeCompact and takeBlob write nothing, which keeps
// the emptied store from reaching the new workspace's file; adoptLoadedStore ends that state.
void ConversationStore::beginAsyncSwitch(const QString &uri)
{
    const QString id = storageIdForUri(uri);
    m_workspaceUri = uri.trimmed();
    if (id == m_storageId)
        return;
    m_storageId = id;
    clearContent();
    m_dirty = false;
    m_switchPending = true;
}

bool ConversationStore::loadWorkspaceInto(ConversationStore *store, const QString &uri)
{
    if (!store)
        return false;
    // Only the given store and the locked registry are touched. Importing older files and filling
    // the process-wide mode and to-do stores is left to adoptLoadedStore, so this much can run on
    // a worker.
    store->m_workspaceUri = uri.trimmed();
    store->m_storageId = storageIdForUri(uri);
    store->clearContent();
    store->m_dirty = false;
    const QString path = store->filePath();
    const bool ok = store->loadFromFile(path);
    if (!ok)
        setAsideUnreadable(path);
    return ok;
}

void ConversationStore::adoptLoadedStore(ConversationStore &&loaded)
{
    m_workspaceUri = std::move(loaded.m_workspaceUri);
    m_storageId = std::move(loaded.m_storageId);
    m_activeId = std::move(loaded.m_activeId);
    m_openIds = std::move(loaded.m_openIds);
    m_interruptedIds = std::move(loaded.m_interruptedIds);
    m_openTurns = std::move(loaded.m_openTurns);
    m_conversations = std::move(loaded.m_conversations);
    m_loadedDigests = std::move(loaded.m_loadedDigests);
    m_loadedRowKeys = std::move(loaded.m_loadedRowKeys);
    // These ids belonged to the workspace just left. The deletion observer and the owner-writes
    // setting are not taken over from the loaded store, so this store's own stay in force.
    m_removedIds.clear();
    // Has to be cleared before the imports below: save returns true without writing while a switch
    // is pending, and the import would then rename the old file although nothing of it had been
    // stored.
    m_switchPending = false;
    m_dirty = loaded.m_dirty;
    healMistaggedSubagents();
    importLegacyGlobalIfEmpty();
    adoptFromNoneIfEmpty();
    hydrateSidecars();
}

void ConversationStore::importLegacyGlobalIfEmpty()
{
    // Neither goes into a file of a newer format, nor comes from one.
    if (!m_conversations.isEmpty() || isNewerFormat(filePath()))
        return;
    for (const QString &candidate : legacyCandidatePaths()) {
        if (!QFileInfo::exists(candidate))
            continue;
        // The candidate's path is not this store's own, so no digests are noted and each
        // conversation counts as changed here. With digests, the merge would find them missing
        // from our file and drop them as removed by another process. The first candidate that
        // yields conversations ends the search.
        if (loadFromFile(candidate) && !m_conversations.isEmpty() && !isNewerFormat(candidate)) {
            // The old file is renamed only once its content is safely in ours.
            if (save())
                replaceWithSuffix(candidate, QStringLiteral(".migrated"));
            return;
        }
    }
    // A candidate that was read but not accepted, such as one of a newer format, may have left its
    // content in the store.
    clearContent();
}

void ConversationStore::adoptFromNoneIfEmpty()
{
    if (!m_conversations.isEmpty() || m_storageId == QLatin1String("_none") || isNewerFormat(filePath()))
        return;
    const QString none = noneFilePath();
    if (!QFileInfo::exists(none))
        return;
    if (QFileInfo(filePath()).absoluteFilePath() == QFileInfo(none).absoluteFilePath())
        return;
    if (!loadFromFile(none) || m_conversations.isEmpty() || isNewerFormat(none)) {
        clearContent();
        return;
    }
    // Once renamed, the shared file is not found by the next empty workspace, so its conversations
    // go to one workspace only. If the save fails, the file stays where it is and this store stays
    // dirty.
    if (save())
        replaceWithSuffix(none, QStringLiteral(".moved"));
    // In switchWorkspace the stores were already filled by load, before these conversations
    // arrived.
    hydrateSidecars();
}

void ConversationStore::pushSidecars(const ConversationRecord &r)
{
    AgentModeStore *modes = AgentModeStore::instance();
    // Empty fields are skipped, which is enough because hydrateSidecars clears both stores first.
    if (!r.todos.isEmpty())
        TodoStore::instance()->write(r.id, r.todos, false);
    if (!r.mode.isEmpty())
        modes->setMode(r.id, r.mode);
    if (!r.planPath.trimmed().isEmpty())
        modes->setLatestPlanPath(r.id, r.planPath);
    if (!r.filesTouched.isEmpty())
        modes->setFilesTouched(r.id, r.filesTouched);
}

void ConversationStore::pullSidecars(ConversationRecord &r)
{
    AgentModeStore *modes = AgentModeStore::instance();
    // Taken over even when empty, so a to-do list emptied during the session is stored as empty.
    r.todos = TodoStore::instance()->todos(r.id);
    r.mode = modes->mode(r.id);
    r.planPath = modes->latestPlanPath(r.id);
    r.filesTouched = modes->filesTouched(r.id);
}

void ConversationStore::hydrateSidecars()
{
    AgentModeStore::instance()->clearAll();
    TodoStore::instance()->clearAll();
    for (const ConversationRecord &r : std::as_const(m_conversations))
        pushSidecars(r);
}

void ConversationStore::captureSidecars()
{
    for (ConversationRecord &r : m_conversations)
        pullSidecars(r);
}

QByteArray ConversationStore::documentJson() const
{
    QJsonArray list;
    for (const ConversationRecord &r : m_conversations)
        list.append(r.toJson());
    QJsonObject root{{QLatin1String("version"), kFormatVersion},
                           {QLatin1String("workspace_uri"), m_workspaceUri},
                           {QLatin1String("updated_at"), chatTimestampNow()},
                           {QLatin1String("active_id"), m_activeId},
                           {QLatin1String("open_ids"), QJsonArray::fromStringList(m_openIds)},
                           {QLatin1String("interrupted_ids"), QJsonArray::fromStringList(m_interruptedIds)},
                           {QLatin1String("conversations"), list}};
    if (!m_openTurns.isEmpty()) {
        QJsonArray turns;
        for (auto it = m_openTurns.cbegin(); it != m_openTurns.cend(); ++it) {
            QJsonObject turn{{QLatin1String("conversation_id"), it.key()},
                             {QLatin1String("task_id"), it->taskId},
                             {QLatin1String("text"), it->text}};
            // The pid goes through a JSON number, a double, which holds whole numbers exactly up
            // to 2^53. Without a pid the host and start time are left out too, and the reader gets
            // 0.
            if (it->pid > 0) {
                turn.insert(QLatin1String("pid"), double(it->pid));
                turn.insert(QLatin1String("host"), it->host);
                if (!it->started.isEmpty())
                    turn.insert(QLatin1String("started"), it->started);
            }
            turns.append(turn);
        }
        root.insert(QLatin1String("open_turns"), turns);
    }
    return QJsonDocument(root).toJson(QJsonDocument::Compact);
}

ConversationStore::PersistBlob ConversationStore::makeBlob() const
{
    PersistBlob blob;
    if (m_storageId.isEmpty())
        return blob; // no workspace loaded yet: there is no file of ours to write
    // Drawn together with the copy, so the number tells the age of the content and not the time of
    // its write.
    blob.sequence = nextSequence();
    // Shares the lists, copies nothing big; the copy never deletes, so it
    // tells no one. The writer serialises it once merged with the file.
    auto copy = std::make_shared<ConversationStore>(*this);
    copy->m_onDeleted = nullptr;
    blob.content = std::move(copy);
    blob.filePath = filePath();
    blob.directoryPath = directoryPath();
    return blob;
}

ConversationStore::PersistBlob ConversationStore::takeBlob()
{
    if (m_switchPending)
        return PersistBlob{};
    // Has to come before the snapshot, or the written records would hold the modes and to-dos of
    // the last capture.
    captureSidecars();
    PersistBlob blob = makeBlob();
    // Cleared before anything is on disk: a caller whose write of this blob fails has to mark the
    // store dirty again, as save does for itself.
    m_dirty = false;
    return blob;
}

ConversationStore::PersistBlob ConversationStore::takePersistBlob()
{
    return takeBlob();
}

ConversationStore::PersistBlob ConversationStore::takeUnserialisedPersistBlob()
{
    return takeBlob();
}

QByteArray ConversationStore::mergedWithDisk(const QString &path,
                                             const QHash<QString, QSet<QByteArray>> &knownRows) const
{
    // The current file is parsed into a store of its own. If it is missing or unreadable, there is
    // nothing to merge and our document goes out alone; for a newer format the caller checks again
    // and does not write.
    ConversationStore disk;
    disk.m_storageId = m_storageId;
    disk.m_workspaceUri = m_workspaceUri;
    QFile file(path);
    if (!QFileInfo::exists(path) || !file.open(QIODevice::ReadOnly) || !disk.loadFromBytes(file.readAll(), path)
        || isNewerFormat(path))
        return documentJson();
    // The pointers go into disk's list, which therefore must not change until the merge is done.
    QHash<QString, const ConversationRecord *> onDisk;
    for (const ConversationRecord &r : std::as_const(disk.m_conversations))
        onDisk.insert(r.id, &r);
    const auto unchangedHere = [this](const ConversationRecord &r) {
        const auto loaded = m_loadedDigests.constFind(r.id);
        return loaded != m_loadedDigests.constEnd() && *loaded == recordDigest(r.toJson());
    };
    ConversationStore merged(*this);
    merged.m_onDeleted = nullptr;
    merged.m_conversations.clear();
    // Conversations only the file holds: another process's new ones come
    // first, as new ones do; those this process read and since removed stay gone.
    QSet<QString> ours;
    for (const ConversationRecord &r : std::as_const(m_conversations))
        ours.insert(r.id);
    for (const ConversationRecord &r : std::as_const(disk.m_conversations)) {
        // An id the file alone holds is new from another process only if it was neither read at
        // loading nor removed here. Its open turn and interrupted mark come along with it.
        if (!ours.contains(r.id) && !m_loadedDigests.contains(r.id) && !m_removedIds.contains(r.id)) {
            merged.m_conversations.append(r);
            if (disk.m_openTurns.contains(r.id))
                merged.m_openTurns.insert(r.id, disk.m_openTurns.value(r.id));
            if (disk.m_interruptedIds.contains(r.id) && !merged.m_interruptedIds.contains(r.id))
                merged.m_interruptedIds.append(r.id);
        }
    }
    // Changed here while the file holds rows of it that this process never
    // held (another window's turns) or lacks rows this process had read or
    // written (another window removed them): the file's copy as it is, less
    // the rows this process held and removed, then this process's new rows
    // the file does not hold yet, in order.
    const auto changedInBoth = [&](const ConversationRecord &r) -> std::optional<ConversationRecord> {
        const auto found = onDisk.constFind(r.id);
        // Changed here but no longer in the file: our record is kept whole, so a change made here
        // outweighs a removal elsewhere.
        if (found == onDisk.constEnd())
            return std::nullopt;
        // Example: A and B were read, the file now holds A, B, C and this process has A, B, D. C
        // is neither known nor ours, so both sides changed, and the result is A, B, C, D.
        QSet<QByteArray> known = knownRows.value(r.id);
        for (const QByteArray &key : m_loadedRowKeys.value(r.id))
            known.insert(key);
        QSet<QByteArray> ours;
        for (const ChatHistoryMessage &row : r.messages)
            ours.insert(rowKey(row));
        bool others = false;
        QSet<QByteArray> onFile;
        for (const ChatHistoryMessage &row : std::as_const((*found)->messages)) {
            const QByteArray key = rowKey(row);
            onFile.insert(key);
            if (!known.contains(key) && !ours.contains(key))
                others = true;
        }
        // A row this process read or wrote that the file no longer holds:
        // another window took it away (a rewind, a clear); it stays gone.
        const auto removedThere = [&](const QByteArray &key) { return known.contains(key) && !onFile.contains(key); };
        // Example: A, B, C were read, another window rewound the file to A, and D was added here.
        // B and C are known but gone from the file, so they stay out and the result is A, D.
        for (const ChatHistoryMessage &row : r.messages) {
            if (removedThere(rowKey(row)))
                others = true;
        }
        // The file holds nothing foreign and lacks nothing known, so our record is used whole.
        // That is how a rewind made here gets through: with A, B in the file and A here, A is
        // written.
        if (!others)
            return std::nullopt;
        ConversationRecord both = **found;
        both.messages.clear();
        QSet<QByteArray> held;
        for (const ChatHistoryMessage &row : std::as_const((*found)->messages)) {
            const QByteArray key = rowKey(row);
            if (known.contains(key) && !ours.contains(key))
                continue; // removed here
            held.insert(key);
            both.messages.append(row);
        }
        for (const ChatHistoryMessage &row : r.messages) {
            const QByteArray key = rowKey(row);
            if (!held.contains(key) && !removedThere(key))
                both.messages.append(row);
        }
        if (both.updatedAt < r.updatedAt)
            both.updatedAt = r.updatedAt;
        return both;
    };
    for (const ConversationRecord &r : std::as_const(m_conversations)) {
        if (!unchangedHere(r)) {
            const std::optional<ConversationRecord> both = changedInBoth(r);
            merged.m_conversations.append(both ? *both : r);
            continue;
        }
        // Not changed here: the file's copy is as new or newer; gone from the
        // file, another process removed it.
        const auto found = onDisk.constFind(r.id);
        if (found == onDisk.constEnd())
            continue;
        merged.m_conversations.append(**found);
        // Another window's turn is that window's to end: the file says whether it has.
        const auto held = m_openTurns.constFind(r.id);
        // The copied turn is dropped first so that the file's state decides: if the file still has
        // the turn, the next step puts that version in; if not, it has ended.
        if (held != m_openTurns.constEnd() && !held->ownedHere())
            merged.m_openTurns.remove(r.id);
        if (disk.m_openTurns.contains(r.id) && !merged.m_openTurns.contains(r.id))
            merged.m_openTurns.insert(r.id, disk.m_openTurns.value(r.id));
        if (disk.m_interruptedIds.contains(r.id) && !merged.m_interruptedIds.contains(r.id))
            merged.m_interruptedIds.append(r.id);
    }
    return merged.documentJson();
}

bool ConversationStore::writePersistBlob(const PersistBlob &blob)
{
    // An empty blob, as taken while a switch is pending or with no workspace loaded, counts as
    // written; a path without content is a failure.
    if (blob.filePath.isEmpty())
        return true;
    if (blob.json.isEmpty() && !blob.content)
        return false;
    const quint64 sequence = blob.sequence ? blob.sequence : nextSequence();
    std::function<void(const PersistBlob &)> hook;
    {
        QMutexLocker locker(&registry().mutex);
        hook = registry().beforeWrite;
        if (registry().refused.contains(blob.filePath) || registry().newer.contains(blob.filePath))
            return false;
    }
    // Called after the registry's mutex is released, since that mutex is not recursive and a hook
    // using the testing functions would otherwise block itself.
    if (hook)
        hook(blob);

    const std::shared_ptr<PathWriteState> state = stateFor(blob.filePath);
    QMutexLocker pathLocker(&state->lock);
    // Only strictly newer content stops the write, so the same blob can be written again. With 5
    // committed, a blob numbered 4 is skipped and reported as success.
    if (state->committed > sequence)
        return true; // newer content is already in the file
    if (!blob.directoryPath.isEmpty() && !makeOwnerOnlyFolder(blob.directoryPath))
        return false;
    // Held from the read of the file to the commit, so that no other
    // process's write falls between; a lock left by a killed process goes stale.
    QLockFile crossProcess(blob.filePath + QStringLiteral(".lock"));
    crossProcess.setStaleLockTime(30000);
    // Waits up to ten seconds and then goes on without the lock, preferring a write that may miss
    // another process's change to none at all.
    if (!crossProcess.tryLock(10000))
        qCWarning(lcConversations) << "Conversation file lock not taken; writing without it" << blob.filePath;
    QByteArray json = blob.json;
    if (blob.content) {
        json = blob.content->mergedWithDisk(blob.filePath, state->knownRows);
    } else {
        ConversationStore parsed;
        // Bytes carry no digests from loading, so each of their conversations counts as changed
        // here in the merge. Bytes that do not parse are written as they are.
        if (parsed.loadFromBytes(blob.json, blob.filePath)) {
            parsed.m_storageId = QFileInfo(blob.directoryPath).fileName();
            json = parsed.mergedWithDisk(blob.filePath, state->knownRows);
        }
    }
    // The file read for the merge may turn out to be of a newer format.
    if (json.isEmpty() || isNewerFormat(blob.filePath))
        return false;
    // QSaveFile writes to a temporary file and replaces the real one at commit, so a failure on
    // the way leaves the old file whole.
    QSaveFile file(blob.filePath);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // Set before the content is written, so the conversations are not readable by other users even
    // for a moment.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    if (file.write(json) != json.size()) {
        file.cancelWriting();
        return false;
    }
    if (!file.commit())
        return false;
    // Set only after the commit and still under the path's lock: a failed write must not make an
    // older blob waiting for the lock look outdated.
    state->committed = sequence;
    // The rows this process held, not those the merge took from the file.
    const auto noteKnown = [&state](const ConversationStore &held) {
        for (const ConversationRecord &r : std::as_const(held.m_conversations)) {
            QSet<QByteArray> &known = state->knownRows[r.id];
            for (const ChatHistoryMessage &row : r.messages)
                known.insert(rowKey(row));
        }
    };
    if (blob.content) {
        noteKnown(*blob.content);
    } else {
        ConversationStore parsed;
        if (parsed.loadFromBytes(blob.json, blob.filePath))
            noteKnown(parsed);
    }
    g_commits.fetch_add(1);
    return true;
}

// Writes the records as they stand, without reading the mode and to-do stores back first, and
// leaves the dirty flag alone; save does both around it.
bool ConversationStore::writeCompact() const
{
    if (m_switchPending)
        return true;
    return writePersistBlob(makeBlob());
}

bool ConversationStore::save()
{
    if (m_switchPending)
        return true;
    captureSidecars();
    m_dirty = false;
    const bool ok = writeCompact();
    if (!ok)
        m_dirty = true; // tried again by the owner's next scheduled write
    return ok;
}

bool ConversationStore::flushIfDirty()
{
    // A store without changes succeeds without touching the file, so this can be called at any
    // time.
    return m_dirty ? save() : true;
}
