/*
 * Carries out the user's decision on each file an agent changed. A change arrives as a staged
 * write or an edit event, becomes a record, and waits in a list with one entry per path until it
 * is accepted or rejected. Accepting writes a staged text to disk; rejecting drops it, or undoes a
 * change already on disk. An undo goes through only while the file holds the agent's text or is
 * gone, or when the user agreed to overwrite the state shown: changedSince() records that state
 * and reject() compares it again at the write.
 */
#include "core/workspace/agentchangereview.h"

#include "core/events/eventbus.h"
#include "core/workspace/ifilebackend.h"
#include "core/workspace/pendingwritesstore.h"
#include "core/workspace/workspaceservice.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QMutex>
#include <QMutexLocker>

namespace {
// Set by bind(). accept() and reject() work on their own copy, so one decision uses the same
// services throughout.
AgentChangeReview::Services g_services;

// Guards g_kept. It is not recursive and reviewed() takes it, so neither accept() nor reject() may
// be called with it held.
QMutex g_keptMutex;
// At most one record per absolute path, in the order the files were first changed.
QList<FileChangeRecord> g_kept;

// Always false, so a caller can set the message and return in one statement.
bool failWith(QString *error, const QString &message)
{
    if (error)
        *error = message;
    return false;
}

// Held for the whole decision: it runs on the pool, and a remote closing
// meanwhile frees the backend only once the decision is done.
std::shared_ptr<IFileBackend> currentBackend(const AgentChangeReview::Services &services)
{
    return services.workspace ? services.workspace->sharedFileBackend() : nullptr;
}

QString backendMessageOr(const FileIoResult &io, const QString &fallback)
{
    return io.message.isEmpty() ? fallback : io.message;
}

QString shownPath(const FileChangeRecord &record)
{
    return record.path.isEmpty() ? record.absolutePath : record.path;
}

// Unknown means that the comparison could not be made. It is never taken for AgentText:
// changedSince() asks the user about it, and reject() refuses it unless the user agreed to
// overwrite.
enum class Holds { AgentText, Other, Gone, Unknown };

// Whether the file still holds what the agent left in it. Of a long text
// only the recorded start is compared, beside the size the agent wrote.
// The most a write-back reads of the file to compare it: what the agent
// left, whole.
qint64 lookLimit(const FileChangeRecord &record)
{
    // At least 16 MiB (16 << 20 bytes), and more when the agent's text is longer. An unknown size
    // of -1 has no effect on the maximum.
    return qMax<qint64>(qMax<qint64>(record.afterBytes, record.after.toUtf8().size()), 16 << 20);
}

// The same, of what a write-back found in the file.
Holds holdsAgentText(const WriteBackFound &found, const FileChangeRecord &record)
{
    if (!found.exists)
        return Holds::Gone;
    if (!found.regular)
        return Holds::Other;
    const QByteArray after = record.after.toUtf8();
    // Sizes are counted in UTF-8 bytes, not characters: a text of one "é" has size 2. For a cut
    // text the size comes from the record, as the kept part is shorter than the file.
    const qint64 size = record.afterTruncated ? record.afterBytes : after.size();
    if (size < 0)
        return Holds::Unknown;
    // Tested before the content, so a file of another size is known to be changed even when its
    // content was not read.
    if (found.size != size)
        return Holds::Other;
    if (!found.content)
        return Holds::Unknown;
    // With a cut text, a file of 5000 bytes matches if 5000 was recorded and it begins with the
    // kept part; a change after that part that keeps the size goes unnoticed.
    return (record.afterTruncated ? found.content->startsWith(after) : *found.content == after) ? Holds::AgentText
                                                                                                : Holds::Other;
}

Holds holdsAgentText(IFileBackend *backend, const FileChangeRecord &record)
{
    const FileStat st = backend->stat(record.absolutePath);
    if (!st.exists)
        return Holds::Gone;
    if (!st.isFile)
        return Holds::Other;
    const QByteArray after = record.after.toUtf8();
    if (!record.afterTruncated) {
        // A different size settles it without reading the file.
        if (st.size != after.size())
            return Holds::Other;
        // The limit is the size just compared. A file that grows during the read goes past it and
        // gives an empty state, hence Unknown.
        const QByteArray now = AgentFileState::ofFile(backend, record.absolutePath, after.size());
        return now.isEmpty() ? Holds::Unknown : now == AgentFileState::of(&after) ? Holds::AgentText : Holds::Other;
    }
    const qint64 size = record.afterBytes;
    if (size < 0)
        return Holds::Unknown;
    if (st.size != size)
        return Holds::Other;
    QByteArray read;
    // One read may return less than asked for, so the loop goes on from what it has. If no text
    // was recorded it does not run at all, and the matching size alone decides.
    while (read.size() < after.size()) {
        const FileIoResult part = backend->read(record.absolutePath, read.size(), after.size() - read.size());
        if (!part.ok)
            return Holds::Unknown;
        read += part.data;
        // An empty part has to end the loop, or a file that became shorter would keep it running.
        // What was read is then too short and compares as Other.
        if (part.data.isEmpty() || part.atEnd)
            break;
    }
    return read == after ? Holds::AgentText : Holds::Other;
}
}

namespace AgentFileState {

// A null pointer stands for no file, while an empty text has a digest of its own; so an empty file
// and a missing one are different states.
QByteArray of(const QByteArray *content)
{
    if (!content)
        return QByteArray(kGone);
    return QCryptographicHash::hash(*content, QCryptographicHash::Sha256).toHex();
}

namespace {
// Never the state of a text: a file saved again has another size or time.
QByteArray ofLarge(qint64 size, const QDateTime &modified)
{
    // Without a valid time the size alone would say too little, so the state is empty, meaning
    // unknown. Otherwise 20000000 bytes saved at millisecond 1700000000000 give
    // "large:20000000:1700000000000".
    if (!modified.isValid())
        return {};
    return "large:" + QByteArray::number(size) + ':' + QByteArray::number(modified.toMSecsSinceEpoch());
}
}

// Has to give the same form as ofFile() for an unchanged file, because reject() compares this
// result with the state that ofFile() gave changedSince().
QByteArray of(const WriteBackFound &found)
{
    if (!found.exists)
        return QByteArray(kGone);
    if (found.content)
        return of(&*found.content);
    return found.regular ? ofLarge(found.size, found.modified) : QByteArray();
}

// Gives the digest for a file up to maxBytes, size and time for a larger one, kGone for a missing
// one, and an empty array when the state cannot be told.
QByteArray ofFile(IFileBackend *backend, const QString &path, qint64 maxBytes)
{
    const FileStat st = backend->stat(path);
    // Absence counts as gone only if stat reported no error with it; a failed look must not pass
    // for a deleted file.
    if (!st.exists && st.errorCode.isEmpty())
        return QByteArray(kGone);
    if (!st.isFile)
        return {};
    if (st.size > maxBytes)
        return ofLarge(st.size, st.modified);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    qint64 done = 0;
    for (;;) {
        const FileIoResult part = backend->read(path, done, 1 << 20);
        if (!part.ok)
            return {};
        hash.addData(part.data);
        done += part.data.size();
        // The file grew past the limit since the stat, so the digest would cover a mixture; the
        // state is unknown.
        if (done > maxBytes)
            return {};
        if (part.data.isEmpty() || part.atEnd)
            break;
    }
    return hash.result().toHex();
}

void removeEmptyCreatedFolders(IFileBackend *backend, const QStringList &folders)
{
    // Goes from last to first, so a parent has to be listed before its child: with "a" and then
    // "a/b", "b" is removed first, which leaves "a" empty and removable.
    for (auto it = folders.crbegin(); it != folders.crend(); ++it) {
        const FileStat st = backend->stat(*it);
        if (!st.exists)
            continue;
        // Something else in its place, or something in it: it stays, and a
        // folder holding it stays with it.
        if (!st.isDir || st.isSymlink)
            continue;
        FileIoResult listed;
        FileListOptions options;
        // Hidden and system entries count as content too; otherwise a folder holding only such
        // files would look empty.
        options.includeHidden = true;
        options.includeSystem = true;
        options.details = false;
        // A failed listing also returns no entries, so the ok flag is needed to tell it from an
        // empty folder.
        if (!backend->list(*it, options, &listed).isEmpty() || !listed.ok)
            continue;
        (void)backend->remove(*it, false);
    }
}

}

void AgentChangeReview::bind(const Services &services)
{
    g_services = services;
}

AgentChangeReview::Services AgentChangeReview::bound()
{
    return g_services;
}

FileChangeRecord FileChangeRecord::fromStagedWrite(const PendingWrite &write)
{
    FileChangeRecord record;
    record.path = write.relativePath;
    record.absolutePath = write.absolutePath;
    record.before = write.before;
    record.after = write.content;
    record.created = write.isNewFile;
    record.staged = true;
    record.conversationId = write.conversationId;
    record.createdFolders = write.createdFolders;
    return record;
}

FileChangeRecord FileChangeRecord::fromEditEvent(const QJsonObject &payload, bool staged)
{
    FileChangeRecord record;
    record.path = payload.value(QStringLiteral("path")).toString();
    record.absolutePath = payload.value(QStringLiteral("absolute_path")).toString();
    record.before = payload.value(QStringLiteral("before")).toString();
    record.after = payload.value(QStringLiteral("after")).toString();
    record.created = payload.value(QStringLiteral("created")).toBool();
    // A change of an existing file that carries no earlier text cannot be
    // undone by writing that text back: it would empty the file.
    record.beforeTruncated = payload.value(QStringLiteral("before_truncated")).toBool()
                             || (!record.created && !payload.contains(QStringLiteral("before")));
    // Without the text the agent wrote, only its size tells whether the file
    // still holds it.
    record.afterTruncated =
        payload.value(QStringLiteral("after_truncated")).toBool() || !payload.contains(QStringLiteral("after"));
    // -1 marks a size the event did not carry. Together with a cut text it makes the comparison
    // Unknown instead of matching by chance.
    record.afterBytes = payload.contains(QStringLiteral("bytes_written"))
                            ? qint64(payload.value(QStringLiteral("bytes_written")).toDouble())
                            : -1;
    for (const QJsonValue &folder : payload.value(QStringLiteral("created_folders")).toArray())
        record.createdFolders << folder.toString();
    record.staged = staged;
    record.conversationId = payload.value(QStringLiteral("conversation_id")).toString();
    return record;
}

// Joins two changes of one file so that an undo goes back to before the first. If the agent turned
// "A" into "B" and then "B" into "C", the result has "A" before and "C" after. A file created by
// the first change stays created, so rejecting still deletes it. If either change is staged, the
// later record stands alone.
FileChangeRecord FileChangeRecord::following(const FileChangeRecord &earlier, const FileChangeRecord &later)
{
    FileChangeRecord merged = later;
    if (!earlier.staged && !later.staged) {
        merged.before = earlier.before;
        merged.beforeTruncated = earlier.beforeTruncated;
        merged.created = earlier.created;
        merged.createdFolders = earlier.createdFolders;
    }
    return merged;
}

void AgentChangeReview::keepForReview(const FileChangeRecord &record)
{
    if (record.absolutePath.isEmpty())
        return;
    QMutexLocker locker(&g_keptMutex);
    for (FileChangeRecord &kept : g_kept) {
        if (kept.absolutePath == record.absolutePath) {
            // Replaced in place, so the file keeps its position in the list.
            kept = FileChangeRecord::following(kept, record);
            return;
        }
    }
    g_kept.append(record);
}

// Returns a copy made under the lock, so the caller can go through it while other threads add or
// remove records.
QList<FileChangeRecord> AgentChangeReview::keptForReview()
{
    QMutexLocker locker(&g_keptMutex);
    return g_kept;
}

void AgentChangeReview::reviewed(const QString &absolutePath)
{
    QMutexLocker locker(&g_keptMutex);
    g_kept.removeIf([&absolutePath](const FileChangeRecord &kept) { return kept.absolutePath == absolutePath; });
}

// Returns true once the change is settled. On failure the record stays in the list and a staged
// text stays in the store, so the user can try again.
bool AgentChangeReview::accept(const FileChangeRecord &record, QString *error)
{
    // Decided: the change no longer waits for review anywhere.
    const auto decided = [&record] {
        reviewed(record.absolutePath);
        return true;
    };
    // The agent's text is already in the file, so there is nothing to write.
    if (!record.staged)
        return decided();
    const Services services = g_services;
    PendingWritesStore *store = services.pendingWrites;
    if (!store)
        return failWith(error, QStringLiteral("File backend missing"));

    QString text = record.after;
    // The store's text goes before the record's, since the file may have been staged again after
    // the record was made.
    if (store->has(record.absolutePath)) {
        text = store->get(record.absolutePath).content;
    } else if (record.afterTruncated) {
        // Writing the cut text would replace the file by its first part.
        return failWith(error, QStringLiteral("The staged text is incomplete and cannot be applied."));
    }

    const std::shared_ptr<IFileBackend> backend = currentBackend(services);
    if (!backend)
        return failWith(error, QStringLiteral("File backend missing"));
    const FileIoResult written = backend->write(record.absolutePath, text.toUtf8(), IFileBackend::WriteMode::Atomic);
    if (!written.ok)
        return failWith(error, backendMessageOr(written, QStringLiteral("Write failed while applying.")));

    // Cleared only after the write succeeded, as the store may hold the only whole copy of the
    // text.
    store->clear(record.absolutePath);
    if (services.written)
        services.written(record.conversationId, record.absolutePath);
    QJsonObject payload;
    payload.insert(QStringLiteral("path"), record.path);
    payload.insert(QStringLiteral("absolute_path"), record.absolutePath);
    payload.insert(QStringLiteral("created"), record.created);
    // "staged" is false because the text is now on disk; "from_accept" lets a subscriber tell this
    // write from the agent's own.
    payload.insert(QStringLiteral("staged"), false);
    payload.insert(QStringLiteral("from_accept"), true);
    payload.insert(QStringLiteral("conversation_id"), record.conversationId);
    if (services.bus)
        services.bus->publish(QStringLiteral("workspace.file_written"), QString(), payload);
    return decided();
}

// Finds the records whose undo needs the user's consent first. Records that reject() settles or
// refuses without comparing the file are left out, so the user is not asked in vain.
QList<FileChangeRecord> AgentChangeReview::changedSince(const QList<FileChangeRecord> &records)
{
    const std::shared_ptr<IFileBackend> backend = currentBackend(g_services);
    QList<FileChangeRecord> changed;
    if (!backend)
        return changed;
    for (const FileChangeRecord &record : records) {
        if (record.staged || record.before == QLatin1String("<binary>"))
            continue;
        // Undoing the creation of a file deletes it, so here a cut earlier text does not matter.
        const bool removesFile = record.created && record.before.isEmpty();
        if (!removesFile && record.beforeTruncated)
            continue;
        // Where no file is, the earlier text written back loses nothing.
        const Holds holds = holdsAgentText(backend.get(), record);
        if (holds == Holds::AgentText || holds == Holds::Gone)
            continue;
        FileChangeRecord asked = record;
        asked.shownState = AgentFileState::ofFile(backend.get(), record.absolutePath, lookLimit(record));
        // "*" stands for a state that could not be told. If the user agrees all the same, reject()
        // takes it as consent to overwrite whatever is there.
        if (asked.shownState.isEmpty())
            asked.shownState = QByteArrayLiteral("*");
        changed.append(asked);
    }
    return changed;
}

// Undoes a change, or drops it if it was only staged. On failure the record stays in the list;
// `code` is set only when the file no longer passes the comparison, so a caller can tell that case
// from an ordinary error and ask the user.
bool AgentChangeReview::reject(const FileChangeRecord &record, QString *error, QString *code, OverChanges over,
                               const QByteArray &shownState)
{
    // Decided: the change no longer waits for review anywhere.
    const auto decided = [&record] {
        reviewed(record.absolutePath);
        return true;
    };
    const Services services = g_services;
    if (record.staged) {
        PendingWrite waiting;
        QStringList folders = record.createdFolders;
        // take() stands first in the condition, so the staged text leaves the store even when the
        // record already names its folders.
        if (services.pendingWrites && services.pendingWrites->take(record.absolutePath, &waiting)
            && folders.isEmpty())
            folders = waiting.createdFolders;
        // The folders were made when the text was staged; with the file
        // never written they hold nothing of the agent's.
        const std::shared_ptr<IFileBackend> backend = currentBackend(services);
        // If the file exists, the folders are in use and stay.
        if (record.created && backend && !folders.isEmpty() && !backend->stat(record.absolutePath).exists)
            AgentFileState::removeEmptyCreatedFolders(backend.get(), folders);
        return decided();
    }
    if (record.before == QLatin1String("<binary>"))
        return failWith(error, QStringLiteral("Cannot revert a binary snapshot."));
    const std::shared_ptr<IFileBackend> backend = currentBackend(services);
    if (!backend)
        return failWith(error, QStringLiteral("File backend missing"));

    // A record marked as created that still has an earlier text gets that text back instead of
    // being deleted.
    const bool removesFile = record.created && record.before.isEmpty();
    if (!removesFile && record.beforeTruncated)
        return failWith(error, QStringLiteral("The earlier text is incomplete and cannot be restored."));
    // The one rule of a write-back, asked at the write and again right
    // before its commit: the agent's text or no file; taken over the
    // user's, also exactly what the user was shown when asked.
    const auto allows = [&](const WriteBackFound &found) {
        const Holds holds = holdsAgentText(found, record);
        if (holds == Holds::AgentText || holds == Holds::Gone || (over == OverChanges::WriteBack && shownState == "*"))
            return true;
        // The user agreed to lose what was shown and nothing newer: if the file was saved again
        // since, its state differs and the write is refused. The test for an empty shownState is
        // needed because an unknown state is empty too, and two unknowns must not count as equal.
        return over == OverChanges::WriteBack && !shownState.isEmpty() && AgentFileState::of(found) == shownState;
    };
    const QByteArray earlier = record.before.toUtf8();
    // Filled in by writeBack() and used below to choose the message and to tell whether there was
    // a file to delete.
    WriteBackFound found;
    // A null content asks for deletion; a pointer to an empty text would leave an empty file
    // instead.
    const FileIoResult written = backend->writeBack(record.absolutePath, removesFile ? nullptr : &earlier,
                                                    lookLimit(record), allows, &found);
    // Tested before the other failures, because here the file was left alone on purpose and the
    // caller may ask the user and try again with OverChanges::WriteBack.
    if (!written.ok && written.code == QLatin1String(IFileBackend::kChangedSince)) {
        if (code)
            *code = QString::fromLatin1(kChangedSince);
        return failWith(error, holdsAgentText(found, record) == Holds::Unknown
                                   ? QStringLiteral("%1 could not be compared with the agent's text; it was left as it is.")
                                         .arg(shownPath(record))
                                   : QStringLiteral("%1 changed after the agent's edit; it was left as it is so those "
                                                    "changes stay.")
                                         .arg(shownPath(record)));
    }
    if (removesFile) {
        if (!written.ok)
            return failWith(error, backendMessageOr(written, QStringLiteral("Failed to delete newly created file.")));
        // Comes after the deletion, since until then the innermost folder still holds the file.
        AgentFileState::removeEmptyCreatedFolders(backend.get(), record.createdFolders);
        // Already gone: nothing of the program's was written.
        if (found.exists && services.written)
            services.written(record.conversationId, record.absolutePath);
        return decided();
    }
    if (!written.ok)
        return failWith(error, backendMessageOr(written, QStringLiteral("Short write while reverting.")));
    if (services.written)
        services.written(record.conversationId, record.absolutePath);
    return decided();
}
