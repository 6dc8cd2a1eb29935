// Going back on the agent's file changes without git: undo the latest turn,
// revert the conversation's changes, restore before a message, edit a
// message and send it again, fork from a message. Restores run on the pool.

#include "ui/chat/chatpage.h"

#include "core/app/asyncwork.h"
#include "core/chat/agentsessionservice.h"
#include "core/chat/conversationstore.h"
#include "core/checkpoints/agentcheckpointstore.h"
#include "core/workspace/workspaceservice.h"
#include "ui/chat/changedfilesquestion.h"
#include "ui/transcript/chattranscriptview.h"

#include <QFileInfo>
#include <QMessageBox>
#include <QSet>
#include <QPushButton>

namespace {

// Entries in a restore's file list can end in this marker. It is matched literally and cut off
// before the path is resolved, so "src/a.cpp (deleted)" is looked up as "src/a.cpp"; it must stay
// the same text in every interface language.
const QString kDeletedSuffix = QStringLiteral(" (deleted)");

// A question before files are written back: the action on its own button,
// Cancel the default, so that Return or a stray click changes nothing.
bool confirmed(QWidget *parent, const QString &title, const QString &text, const QString &action)
{
    // The standard Yes and No buttons are only relabelled, so the answer is still read as a
    // comparison with Yes.
    QMessageBox box(QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No, parent);
    box.setObjectName(QStringLiteral("chatConfirmDialog"));
    box.button(QMessageBox::Yes)->setText(action);
    box.button(QMessageBox::No)->setText(ChatPage::tr("Cancel"));
    box.setDefaultButton(QMessageBox::No);
    // Escape and closing the box count as No, so only a press of the action button returns true.
    box.setEscapeButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

// What the first pool job hands back to the page before the user is asked. An empty id means there
// is nothing to restore, and the other fields are then empty too.
struct RestorePlan {
    QString id;
    // Each entry carries the state the file was found in. That state goes back to the store if the
    // user agrees to overwrite it.
    QList<AgentRestoreConflict> changed;
    // Every file the restore would write back: absolute path to shown name.
    QHash<QString, QString> targets;
};

// What the second pool job brings back: the files written back paired with an error text, which is
// empty when all went well.
struct RestoreOutcome {
    QPair<QStringList, QString> result;
    // Files found changed at the moment of their write, left as they are.
    QStringList keptMeanwhile;
};

} // namespace

// Writes a line to the transcript when it refuses, so callers put it last in their conditions: a
// call turned down for another reason says nothing about a restore.
bool ChatPage::refuseWhileRestoring()
{
    if (!m_restoreRunning)
        return false;
    appendLine([] { return tr("• a restore is already running"); });
    return true;
}

// Without a source for the serials every path gets 0. The keys are the paths exactly as given, and
// announceRestoredFiles later looks them up by the resolved absolute path.
QHash<QString, quint64> ChatPage::editSerialsOf(const QStringList &paths) const
{
    QHash<QString, quint64> serials;
    for (const QString &path : paths)
        serials.insert(path, m_pageEditSerial ? m_pageEditSerial(path) : 0);
    return serials;
}

// Both sides are compared in absolute form, but the result holds the spelling used in `paths`, so
// callers can use it as a key into their own maps and sets.
QSet<QString> ChatPage::unsavedAmong(const QStringList &paths) const
{
    QSet<QString> found;
    if (!m_unsavedFiles)
        return found;
    QSet<QString> unsaved;
    for (const QString &path : m_unsavedFiles())
        unsaved.insert(QFileInfo(path).absoluteFilePath());
    for (const QString &path : paths) {
        if (unsaved.contains(QFileInfo(path).absoluteFilePath()))
            found.insert(path);
    }
    return found;
}

// Runs in four steps: a pool job finds the checkpoint and the changed files, the page asks, a
// second pool job writes, and the page reports. Callers check refuseWhileRestoring first, because
// the running flag is set here without a look at its old value. A run ends in either `done` or
// `cancelled`, not both.
void ChatPage::restoreAsking(const std::function<QString()> &startId,
                             const std::function<void(const RestoreResult &)> &done,
                             const std::function<void()> &cancelled)
{
    WorkspaceService *workspace = m_services.workspace;
    // Stays set across both pool jobs and the question between them. Each way out has to clear it:
    // no checkpoint found, cancelled, and restore finished. A path that forgot to would block
    // later restores on this page.
    m_restoreRunning = true;
    // The job captures the workspace and the id function but not the page, so no member is read
    // off the interface thread. An id function passed in must keep to that as well.
    AsyncWork::run<RestorePlan>(
        this,
        [startId, workspace] {
            RestorePlan plan;
            plan.id = startId();
            if (!plan.id.isEmpty()) {
                plan.changed = AgentCheckpointStore::instance()->changedSince(plan.id, workspace);
                for (const AgentRestoreTarget &target : AgentCheckpointStore::instance()->restoreTargets(plan.id))
                    plan.targets.insert(target.absolutePath, target.path);
            }
            return plan;
        },
        [this, workspace, done, cancelled](const RestorePlan &plan) {
            // Still running while the user is asked: no second restore starts meanwhile.
            if (plan.id.isEmpty()) {
                // Cleared before `done` runs, since `done` may let prompts go that waited for the
                // restore.
                m_restoreRunning = false;
                done(RestoreResult{{}, tr("No checkpoint to restore")});
                return;
            }
            // A page holding unsaved text is the user's edit as much as a saved one.
            QList<AgentRestoreConflict> listed = plan.changed;
            // Holds only the files found changed on disk and is not extended below. It keeps a
            // file that is both changed and unsaved from being listed twice, and later tells which
            // entries have a state that may be written over.
            QSet<QString> listedPaths;
            for (const AgentRestoreConflict &file : plan.changed)
                listedPaths.insert(file.absolutePath);
            const QStringList targets = plan.targets.keys();
            const QSet<QString> unsavedAsked = unsavedAmong(targets);
            for (const QString &path : unsavedAsked) {
                // A file that is only unsaved in its page gets an empty state, as there is no
                // changed text on disk to agree to.
                if (!listedPaths.contains(path))
                    listed.append({plan.targets.value(path), path, {}});
            }
            QSet<QString> keep;
            QHash<QString, QByteArray> writeOver;
            QStringList kept;
            // Permission to overwrite pages holds for one restore. When nothing needs asking the
            // set stays empty, and pages with unsaved text are left alone.
            m_restoreOverPages.clear();
            if (!listed.isEmpty()) {
                QStringList names;
                for (const AgentRestoreConflict &file : listed)
                    names.append(file.path);
                // One answer covers all the listed files. Anything other than Cancel and KeepMine
                // is taken as leave to write over them.
                const ChangedFilesQuestion::Answer answer =
                    ChangedFilesQuestion::ask(this, names, ChangedFilesQuestion::WriteBack::Checkpoint);
                if (answer == ChangedFilesQuestion::Answer::Cancel) {
                    m_restoreRunning = false;
                    appendLine([] { return tr("• restore cancelled"); });
                    cancelled();
                    return;
                }
                for (const AgentRestoreConflict &file : listed) {
                    if (answer == ChangedFilesQuestion::Answer::KeepMine) {
                        // The store is told by absolute path what to skip, while the line shown to
                        // the user uses the file's shown name.
                        keep.insert(file.absolutePath);
                        kept.append(file.path);
                    } else {
                        // The text the user was shown may be written over, no other.
                        if (listedPaths.contains(file.absolutePath))
                            writeOver.insert(file.absolutePath, file.state);
                        // A file both changed on disk and unsaved needs both permissions: its
                        // state for the store's write and this entry for the reload of its page.
                        if (unsavedAsked.contains(file.absolutePath))
                            m_restoreOverPages.insert(file.absolutePath);
                    }
                }
            }
            // Taken after the answer and before the write, so that typing from here on can be told
            // apart from what the user agreed to give up.
            m_restoreEditSerials = editSerialsOf(targets);
            // Unsaved text typed while the question was open stays too.
            QStringList keptMeanwhile;
            // Unsaved text is read a second time because pages can change while the question is
            // open. Say a.cpp was unsaved and given up, and b.cpp got its first unsaved text
            // during the question: a.cpp is skipped here, b.cpp is kept. Leave to overwrite a
            // change on disk does not cover unsaved text typed later, since such a file is not in
            // m_restoreOverPages.
            for (const QString &path : unsavedAmong(targets)) {
                if (!keep.contains(path) && !m_restoreOverPages.contains(path)) {
                    keep.insert(path);
                    keptMeanwhile.append(plan.targets.value(path));
                }
            }
            const QString id = plan.id;
            // The choices are copied into the job, so nothing done on the page while files are
            // being written alters them.
            AsyncWork::run<RestoreOutcome>(
                this,
                [id, workspace, keep, writeOver] {
                    RestoreOutcome outcome;
                    QList<AgentRestoreConflict> changed;
                    // The return value lists the files restored and the error comes back through
                    // the second half of the pair; both can be filled when only some files could
                    // be written.
                    outcome.result.first = AgentCheckpointStore::instance()->restore(
                        id, workspace, &outcome.result.second, nullptr, keep, writeOver, &changed);
                    for (const AgentRestoreConflict &file : changed)
                        outcome.keptMeanwhile.append(file.path);
                    return outcome;
                },
                [this, done, kept, keptMeanwhile](const RestoreOutcome &outcome) {
                    // The flag goes down before `done`, and the kept lists are filled before
                    // tellKeptFiles reads them. They are not cleared here, because an edited
                    // message has to tell them once more after its transcript is cut.
                    m_restoreRunning = false;
                    m_restoreKept = kept;
                    m_restoreKeptMeanwhile = keptMeanwhile + outcome.keptMeanwhile;
                    tellKeptFiles();
                    done(outcome.result);
                });
        });
}

// Leaves both lists as they are, so it can be called again; the code that ends the restore clears
// them.
void ChatPage::tellKeptFiles()
{
    for (const QString &path : std::as_const(m_restoreKept))
        appendLine([path] { return tr("  = kept your %1").arg(path); });
    for (const QString &path : std::as_const(m_restoreKeptMeanwhile))
        appendLine([path] { return tr("  = kept your %1 (changed while you were asked)").arg(path); });
}

// Also called after a failed restore, as some files may have come back before the error. The names
// are those the store returned, not yet resolved.
void ChatPage::announceRestoredFiles(const QStringList &files)
{
    if (!m_services.workspace || files.isEmpty())
        return;
    // The path gate may ask a remote host: the files are checked on the pool
    // and announced together, in the restore's order.
    WorkspaceService *workspace = m_services.workspace;
    // The over-pages and serials are copied into the callback when the job starts. The running
    // flag is already down by then, so another restore could replace the members before this job
    // answers.
    AsyncWork::run<QStringList>(
        this,
        [workspace, files] {
            QStringList resolvedFiles;
            for (QString path : files) {
                if (path.endsWith(kDeletedSuffix))
                    path.chop(kDeletedSuffix.size());
                // A path the workspace refuses is dropped: its review row stays and no reload is
                // asked for.
                const PathResolveResult resolved = workspace->resolvePath(path, PathAccess::Read);
                if (resolved.ok)
                    resolvedFiles << resolved.absolutePath;
            }
            return resolvedFiles;
        },
        [this, over = m_restoreOverPages, serials = m_restoreEditSerials](const QStringList &resolvedFiles) {
            // The restore undid what the strip listed for these files: an
            // Undo there would now write over what came back. A page given
            // unsaved text since keeps it: the editor tells of the new file
            // on disk as of any other change made outside it.
            const QSet<QString> unsaved = unsavedAmong(resolvedFiles);
            // The review row goes for each resolved file, but the reload does not. With a.cpp
            // clean, b.cpp unsaved and given up, and c.cpp unsaved since the answer, all three
            // rows go and only a.cpp and b.cpp are announced.
            for (const QString &path : resolvedFiles) {
                removeReviewPath(path);
                if (!unsaved.contains(path) || over.contains(path))
                    emit fileRestored(path, serials.value(path));
            }
        });
}

// `next` may run before this returns or much later, so callers must not rely on either order, and
// `next` has to check again whatever it needs to hold.
void ChatPage::whenCheckpointsLoaded(const std::function<void()> &next)
{
    const QString conversation = m_conversationId;
    if (AgentCheckpointStore::instance()->conversationLoaded(conversation)) {
        next();
        return;
    }
    AsyncWork::run(
        this, [conversation] { AgentCheckpointStore::instance()->ensureConversationLoaded(conversation); },
        next);
}

// The store is asked only once the checkpoints are loaded; asked earlier, it could answer from an
// incomplete history.
void ChatPage::whenRestorableKnown(const std::function<void(bool)> &next)
{
    whenCheckpointsLoaded([this, next] {
        next(AgentCheckpointStore::instance()->conversationHasRestorableChanges(m_conversationId));
    });
}

// Closes a restore that had its own confirmation: result line, file list, reload of open views,
// then the queue. Editing a message does not come through here, because it continues into a new
// turn.
void ChatPage::reportRestore(const RestoreResult &result, const std::function<QString()> &success,
                             const std::function<QString()> &failure)
{
    // A restore goes on past a file it cannot write back: any error is a
    // failure, with the files that did come back listed under it.
    if (!result.second.isEmpty())
        appendLine([failure, error = result.second] { return failure().arg(error); });
    else
        appendLine(success);
    for (const QString &path : result.first)
        appendLine(QStringLiteral("  \u21A9 %1").arg(path));
    announceRestoredFiles(result.first);
    m_transcript->refreshCheckpointAffordances(m_conversationId);
    // The kept files were already told by restoreAsking. Left in place, they would be told again
    // by a later edit that restores nothing.
    m_restoreKept.clear();
    m_restoreKeptMeanwhile.clear();
    // Prompts that waited for the restore may go now.
    drainQueuedPrompt();
}

// The started line is written only after the user agrees. A cancel in the later question about
// changed files needs no work here, because restoreAsking has already said so and no busy state
// was set.
void ChatPage::confirmAndRestore(const RestoreWords &words, const std::function<QString()> &startId)
{
    if (!confirmed(this, words.title, words.question, words.action))
        return;
    appendLine(words.started);
    // The two wordings are copied into the callback: `words` is a temporary of the caller and is
    // gone by the time the restore ends.
    restoreAsking(startId,
                  [this, restored = words.restored, failed = words.failed](const RestoreResult &result) {
                      // Counts the files that really came back, not those planned, so kept files
                      // are not part of the number.
                      const int files = int(result.first.size());
                      reportRestore(result, [restored, files] { return restored(files); }, failed);
                  },
                  [] {});
}

void ChatPage::undoLastAgentTurn()
{
    restoreConversation(ConversationRestore::LatestTurn);
}

void ChatPage::revertAllConversationChanges()
{
    restoreConversation(ConversationRestore::AllChanges);
}

// A busy page turns the request down silently, while a running restore is told to the user.
void ChatPage::restoreConversation(ConversationRestore which)
{
    if (!m_services.workspace || m_busy || refuseWhileRestoring())
        return;
    whenRestorableKnown([this, which](bool restorable) { restoreConversationWhen(which, restorable); });
}

void ChatPage::restoreConversationWhen(ConversationRestore which, bool restorable)
{
    // A turn or a restore may have started while the checkpoints were read.
    if (!m_services.workspace || m_busy || refuseWhileRestoring())
        return;
    const bool all = which == ConversationRestore::AllChanges;
    if (!restorable) {
        appendLine([all] {
            return all ? tr("• no agent file changes to revert") : tr("• no checkpoint to restore");
        });
        return;
    }
    const QString conversation = m_conversationId;
    // The id is looked up on the pool after the user confirms. With restorable checkpoints c1, c2
    // and c3, reverting everything starts from c1 and undoing the latest turn from c3.
    const auto startId = [conversation, all] {
        AgentCheckpointStore *store = AgentCheckpointStore::instance();
        return all ? store->firstRestorableId(conversation) : store->latestRestorableId(conversation);
    };
    if (all) {
        // The texts of the dialog are fixed strings, used once. The lines for the transcript are
        // functions, so they can be worded again, and the failure text keeps its %1 for
        // reportRestore to fill.
        confirmAndRestore({.title = tr("Revert All Agent Changes"),
                           .question = tr("Revert all file changes made by the agent in this conversation?\n\n"
                                          "Conversation history will be kept. This does not use Git."),
                           .action = tr("Revert"),
                           .started = [] { return tr("• reverting files…"); },
                           .restored = [](int files) {
                               return tr("• reverted all agent changes (%n file(s))", nullptr, files);
                           },
                           .failed = [] { return tr("• revert failed: %1"); }},
                          startId);
        return;
    }
    confirmAndRestore({.title = tr("Restore Checkpoint"),
                       .question = tr("Restore files to the state before the latest agent changes?\n\n"
                                      "Conversation history will be kept. This does not use Git."),
                       .action = tr("Restore"),
                       .started = [] { return tr("• restoring files…"); },
                       .restored = [](int files) { return tr("• restored checkpoint (%n file(s))", nullptr, files); },
                       .failed = [] { return tr("• restore failed: %1"); }},
                      startId);
}

// An empty task id is turned down here, so the second step can rely on having one.
void ChatPage::restoreCheckpointForTask(const QString &taskId)
{
    if (!m_services.workspace || m_busy || taskId.isEmpty() || refuseWhileRestoring())
        return;
    whenCheckpointsLoaded([this, taskId] { restoreCheckpointForTaskLoaded(taskId); });
}

void ChatPage::restoreCheckpointForTaskLoaded(const QString &taskId)
{
    if (!m_services.workspace || m_busy || refuseWhileRestoring())
        return;
    AgentCheckpointStore *store = AgentCheckpointStore::instance();
    // The checkpoint the transcript holds for this message comes first; the store's chain is
    // searched only when it has none. Either way the store must confirm that the id can still be
    // restored.
    QString id = m_transcript->restoreCheckpointIdForTask(taskId);
    if (id.isEmpty())
        id = store->resolveChainStartId(m_conversationId, taskId);
    if (id.isEmpty() || !store->canRestore(id)) {
        appendLine([] { return tr("• no checkpoint to restore for this message"); });
        return;
    }
    const QList<AgentCheckpoint> chain = store->checkpointsForConversation(m_conversationId);
    // Counts from the chosen checkpoint to the end of the chain. With five checkpoints and the
    // chosen one at index 2, 5 - 2 gives 3 turns. If the id is not in the list, the count stays 1.
    int turns = 1;
    for (int i = 0; i < chain.size(); ++i) {
        if (chain.at(i).id == id) {
            turns = int(chain.size()) - i;
            break;
        }
    }
    // The id is settled before the question and passed on as it is, so the number of turns the
    // user reads belongs to the checkpoint that is restored.
    confirmAndRestore({.title = tr("Restore Checkpoint"),
                       .question = tr("Restore files to their state before this message?\n\nThis undoes this turn and "
                                      "all later agent file changes (%n turn(s) in the chain). Conversation history "
                                      "will be kept.",
                                      nullptr, turns),
                       .action = tr("Restore"),
                       .started = [] { return tr("• restoring files…"); },
                       .restored = [turns](int files) {
                           return tr("• restored checkpoint chain (%n file(s), %1)", nullptr, files)
                               .arg(tr("%n turn(s)", nullptr, turns));
                       },
                       .failed = [] { return tr("• restore failed: %1"); }},
                      [id] { return id; });
}

// By value: the transcript row the signal's arguments may live in moves as
// soon as a line is added below it.
void ChatPage::editUserMessageAndResend(QString taskId, QString text)
{
    AgentSessionService *sessions = m_services.agentSessions;
    if (!m_services.workspace || !sessions || m_busy || taskId.isEmpty())
        return;
    // The trimmed text is what gets stored and sent. Blank text ends here, before anything is
    // restored or removed.
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty() || refuseWhileRestoring())
        return;
    // Checked before the question, so that files are not put back and messages not removed for a
    // turn that has no room to start.
    if (!sessions->canStart(m_conversationId)) {
        appendLine([] { return tr("• cannot start agent (busy or at capacity)"); });
        return;
    }
    AgentCheckpointStore *store = AgentCheckpointStore::instance();
    // Decides both the wording of the question and the route: through restoreAsking, or straight
    // on to the rewind.
    const bool restorable = store->canRestoreTask(taskId);
    const QString question =
        restorable ? tr("Editing this message will restore files to their state before it and remove all later "
                        "messages in this chat.\n\nContinue?")
                   : tr("Editing this message will remove all later messages in this chat.\n\nContinue?");
    if (!confirmed(this, tr("Edit message"), question, tr("Continue"))) {
        m_transcript->cancelUserEdit();
        return;
    }
    if (!restorable) {
        // restoreAsking, which would refill these lists, is skipped on this route, so names left
        // from an earlier restore would be told as kept by this one.
        m_restoreKept.clear();
        m_restoreKeptMeanwhile.clear();
        // An empty result has neither files nor an error and so passes for a restore that
        // succeeded.
        continueEditAfterRestore(taskId, trimmed, {});
        return;
    }
    const QString id = store->checkpointIdForTask(taskId);
    // Holds the page busy over the whole restore, so the other restore actions and a second edit
    // are turned down. Each early way out from here has to set it back; otherwise the new turn
    // takes it over.
    setBusy(true);
    appendLine([] { return tr("• restoring files…"); });
    restoreAsking([id] { return id; },
                  [this, taskId, trimmed](const RestoreResult &result) {
                      continueEditAfterRestore(taskId, trimmed, result);
                  },
                  [this] {
                      // The history has not been touched yet, so lifting the busy state and
                      // closing the edit puts the chat back as it was.
                      setBusy(false);
                      m_transcript->cancelUserEdit();
                  });
}

// The second half of an edit, reached with or without a restore. The order matters: the stored
// history is rewound first, then the transcript is cut to match, then the new turn starts on the
// shortened history.
void ChatPage::continueEditAfterRestore(const QString &taskId, const QString &text, const RestoreResult &result)
{
    announceRestoredFiles(result.first);
    if (!result.second.isEmpty()) {
        // The files are not as they were before the message: sending it again
        // over them would build on a state the user never chose.
        appendLine([error = result.second] { return tr("• restore failed: %1").arg(error); });
        setBusy(false);
        m_transcript->refreshCheckpointAffordances(m_conversationId);
        return;
    }
    AgentSessionService *sessions = m_services.agentSessions;
    ConversationStore &store = sessions->store();
    // Done before the transcript is touched, so that a failed rewind leaves the later messages on
    // screen.
    if (!store.rewindToUserMessage(m_conversationId, taskId, text, text)) {
        appendLine([] { return tr("• could not rewind conversation"); });
        setBusy(false);
        return;
    }
    sessions->schedulePersist();
    m_transcript->truncateAfterUserTask(taskId);
    m_transcript->updateUserMessageText(taskId, text);
    // The cut took the restore's lines with it: the files it kept are told again.
    tellKeptFiles();
    m_restoreKept.clear();
    m_restoreKeptMeanwhile.clear();
    // The edited text replaces the remembered prompt and the retry count starts again from zero,
    // so nothing of the removed turn carries over into the new one.
    m_lastPrompt = text;
    m_lastDisplayPrompt = text;
    m_autoRetryCount = 0;
    m_retrying = false;
    m_transcript->hideTurnError();
    // The rewound message stays; the new turn does not add another.
    if (!startAgentTurn(text, text, false)) {
        setBusy(false);
        return;
    }
    // The kept message still carries the old turn's task id. Restore, edit and fork all find a
    // message by that id, so the store and the transcript row must both move to the new one. If no
    // task is active yet, the old id stays.
    if (!m_activeTaskId.isEmpty()) {
        (void)store.setUserMessageTaskId(m_conversationId, taskId, m_activeTaskId);
        sessions->schedulePersist();
        m_transcript->rebindUserTaskId(taskId, m_activeTaskId);
    }
    // Comes after the rebinding, so the checkpoint controls are worked out from the message's new
    // task id.
    m_transcript->refreshCheckpointAffordances(m_conversationId);
    refreshEmptyState();
}

// Copies history only and writes no files, so it asks for no confirmation and needs no checkpoint.
void ChatPage::forkFromUserMessage(const QString &taskId)
{
    AgentSessionService *sessions = m_services.agentSessions;
    if (!sessions || taskId.isEmpty())
        return;
    const ConversationStore &store = sessions->store();
    // A negative index means the store has no user message with this task id.
    const int userIndex = store.findUserMessageIndexByTaskId(m_conversationId, taskId);
    if (userIndex < 0) {
        appendLine([] { return tr("• cannot fork from this message"); });
        return;
    }
    const QList<ChatHistoryMessage> messages = store.messages(m_conversationId);
    // The fork takes in the whole answer to the chosen message, up to the row before the next user
    // message. With user rows at 2 and 5, a fork from row 2 ends at 4; with no later user row it
    // runs to the end of the history.
    int last = int(messages.size()) - 1;
    for (int i = userIndex + 1; i < messages.size(); ++i) {
        if (messages.at(i).role == QLatin1String("user")) {
            last = i - 1;
            break;
        }
    }
    // An empty id means the fork was not made, and the signal is then not sent.
    const QString forked = sessions->fork(m_conversationId, last);
    if (forked.isEmpty()) {
        appendLine([] { return tr("• fork failed"); });
        return;
    }
    emit conversationForked(forked);
}
