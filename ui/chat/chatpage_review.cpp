// The review strip: this conversation's staged and written file changes,
// kept or undone together; and the apply action of a transcript code block.

#include "ui/chat/chatpage.h"

#include "core/app/asyncwork.h"
#include "core/app/filebackendpaths.h"
#include "core/chat/agentsessionservice.h"
#include "core/git/textdiff.h"
#include "core/workspace/ifilebackend.h"
#include "core/workspace/pendingwritesstore.h"
#include "core/workspace/workspaceservice.h"
#include "ui/chat/changedfilesquestion.h"
#include "ui/transcript/chattoolviewmodel.h"

#include <QDateTime>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QSet>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>

namespace {

// Upper bound for the combined size of a record's two texts; reviewLineCounts does not diff above
// it.
constexpr qsizetype kMaxDiffedChars = 180000;
// Sub-agents of sub-agents still belong to the page; a broken chain of
// parents must not loop.
constexpr int kMaxParentHops = 16;

// Linux file names differ by letter case: Foo.txt and foo.txt are two files.
bool samePath(const QString &a, const QString &b)
{
#if defined(Q_OS_WIN) || defined(Q_OS_MACOS)
    // Elsewhere than Linux, Foo.txt and foo.txt count as one file, so a second spelling of a path
    // updates the same review row.
    return a.compare(b, Qt::CaseInsensitive) == 0;
#else
    return a == b;
#endif
}

QString displayPathOf(const FileChangeRecord &record)
{
    // Prefers the shorter path carried by the record and falls back to the absolute one, so a row
    // has a name to show even when path is empty.
    return record.path.isEmpty() ? record.absolutePath : record.path;
}

QString fileNameOf(const QString &path)
{
    // Text without a slash gives -1 and is returned whole; "src/a.cpp" has its slash at 3 and
    // yields "a.cpp".
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? path : path.mid(slash + 1);
}

QLabel *statLabel(QWidget *parent, const char *name, const QString &text, bool visible)
{
    auto *label = new QLabel(text, parent);
    label->setObjectName(QLatin1String(name));
    label->setVisible(visible);
    return label;
}

bool isDriveLetterPath(const QString &path)
{
    // Catches "C:/x" and also "C:x". applyTargetFor must not join either of them onto the
    // workspace root as if it were a relative name.
    return path.size() >= 2 && path.at(0).isLetter() && path.at(1) == QLatin1Char(':');
}

// Where a code block goes (or went), else why it may not (or failed).
struct ApplyTarget {
    // Empty when the write was refused or failed. onApplyCode tests this field, not error, to tell
    // the two outcomes apart.
    QString path;
    QString error;
};

// Where a code block may be written: only where the workspace's path gate
// agrees. A relative path refused only for a missing parent folder is joined
// onto the root when it stays inside and its nearest existing folder resolves
// inside too, so that no link leads the new folders out.
ApplyTarget applyTargetFor(WorkspaceService *workspace, IFileBackend *backend, const QString &path)
{
    // The gate has the first word: a path it accepts is used exactly as it resolved it, and the
    // rest of the function is for paths it refused.
    const PathResolveResult resolved = workspace->resolvePath(path, PathAccess::Write);
    if (resolved.ok)
        return {resolved.absolutePath, {}};
    // The name as given: a blank at its end is part of it, as the gate read it.
    const QString &text = path;
    // Any refusal other than a missing path is final, and so is one for a name that is not plainly
    // relative: a leading slash, a drive letter or a leading "@". The gate's own message is passed
    // on as the reason.
    if (resolved.code != QLatin1String("path_not_found") || text.startsWith(QLatin1Char('/'))
        || isDriveLetterPath(text) || text.startsWith(QLatin1Char('@')))
        return {{}, resolved.message};
    const QString root = QDir::cleanPath(workspace->root());
    const QString joined = fileBackendJoin(root, text);
    // A name with ".." in it may climb out of the root, and one like "." names the root itself,
    // which is a folder and not a file to write.
    if (!filePathInsideRoot(joined, root) || joined == root)
        return {{}, resolved.message};
    // Climbs from the file's parent to the nearest folder that exists. With root /w, file
    // a/b/c.txt and only /w/a present, it starts at /w/a/b and stops at /w/a. The root ends the
    // climb without a stat.
    QString existing = fileBackendParent(joined);
    while (filePathInsideRoot(existing, root) && existing != root && !backend->stat(existing).exists)
        existing = fileBackendParent(existing);
    if (!filePathInsideRoot(existing, root))
        return {{}, resolved.message};
    // The existing folder goes through the gate again, because its resolved place may differ from
    // its spelling when a link is involved. The resolved place is compared with the root once more
    // before anything is built on it.
    const PathResolveResult folder = workspace->resolvePath(existing, PathAccess::Write);
    if (!folder.ok || !filePathInsideRoot(folder.absolutePath, root))
        return {{}, folder.ok ? resolved.message : folder.message};
    // The part below the existing folder, with its leading slash: for /w/a/b/c.txt and /w/a it is
    // "/b/c.txt". It is put behind the resolved folder, so the result follows where that folder
    // really is.
    const QString rest = joined.mid(existing.size());
    return {QDir::cleanPath(folder.absolutePath + rest), {}};
}

} // namespace

QPair<int, int> ChatPage::reviewLineCounts(const FileChangeRecord &record)
{
    // Diffing is skipped for large texts, and the row then shows no counts. Sizes of 100000 and
    // 80000 are still diffed, since the sum has to exceed the limit; one more character gives {0,
    // 0}. The strip hides zero counts, so such a file appears by name alone.
    if (record.before.size() + record.after.size() > kMaxDiffedChars)
        return {0, 0};
    const QString diff = TextDiff::unified(displayPathOf(record), record.before, record.after);
    return {TextDiff::addedLines(diff), TextDiff::removedLines(diff)};
}

bool ChatPage::ownsConversation(const QString &conversationId) const
{
    // Without this an event that names no conversation would match a page whose own id is still
    // empty.
    if (conversationId.isEmpty())
        return false;
    // Climbs from the given conversation through its parents until it meets this page's. For a
    // sub-agent B started by A, itself started by this page, the ids tried are B, A and then the
    // page's own, which matches at the third hop. Without the session service only a direct match
    // can succeed.
    QString id = conversationId;
    for (int hop = 0; hop < kMaxParentHops; ++hop) {
        if (id == m_conversationId)
            return true;
        const ConversationRecord *record = m_services.agentSessions ? m_services.agentSessions->session(id) : nullptr;
        if (!record || record->parentConversationId.isEmpty())
            return false;
        id = record->parentConversationId;
    }
    return false;
}

void ChatPage::seedReviewFromStagedWrites()
{
    if (!m_services.pendingWrites)
        return;
    // The connection is made before the existing writes are read. Being unique, it is not doubled
    // when this method runs again; a doubled one would handle each change twice.
    connect(m_services.pendingWrites, &PendingWritesStore::stagedChanged, this, &ChatPage::onStagedChanged,
            Qt::UniqueConnection);
    // Files staged before the page listened have no signal to come, so they are fetched here.
    // Running this again is harmless to the list, because upsertReviewChange replaces a row with
    // the same path.
    for (const PendingWrite &write : m_services.pendingWrites->all()) {
        if (ownsConversation(write.conversationId))
            upsertReviewChange(FileChangeRecord::fromStagedWrite(write));
    }
}

void ChatPage::onStagedChanged(const QString &absolutePath)
{
    PendingWritesStore *store = m_services.pendingWrites;
    if (!store)
        return;
    // The signal carries just a path, so the store is asked what became of it: still staged by
    // this page's conversations means add or update the row, anything else means the staged row
    // has to go.
    if (store->has(absolutePath)) {
        const PendingWrite write = store->get(absolutePath);
        if (ownsConversation(write.conversationId)) {
            upsertReviewChange(FileChangeRecord::fromStagedWrite(write));
            return;
        }
        // Another conversation staged over this path: the staged text listed
        // here is gone.
    }
    for (int i = 0; i < m_reviewChanges.size(); ++i) {
        // Only a staged row is dropped. A row for a change already written to disk stays, because
        // the end of a staged write says nothing about it. One removal is enough, since
        // upsertReviewChange keeps one row per path.
        if (m_reviewChanges.at(i).staged && samePath(m_reviewChanges.at(i).absolutePath, absolutePath)) {
            m_reviewChanges.removeAt(i);
            m_reviewCounts.removeAt(i);
            refreshReviewStrip();
            return;
        }
    }
}

void ChatPage::onFileEvent(const BusEvent &event)
{
    const QJsonObject &p = event.payload;
    const QString conversation = p.value(QStringLiteral("conversation_id")).toString();
    // A write that comes from accepting a change settles it, so its row leaves the strip instead
    // of being listed as a new edit. During a walk the rows are left alone here, because the
    // walk's own callback removes those it finished. An accept that names no conversation counts
    // for this page too.
    if (event.type == QLatin1String("workspace.file_written") && p.value(QStringLiteral("from_accept")).toBool()) {
        if (!m_reviewBusy && (conversation.isEmpty() || ownsConversation(conversation)))
            removeReviewPath(p.value(QStringLiteral("absolute_path")).toString());
        return;
    }
    if (!ownsConversation(conversation))
        return;
    // Either the event type or the payload's flag marks the change as staged. The difference
    // matters later: onStagedChanged removes staged rows only.
    const bool staged =
        event.type == QLatin1String("workspace.file_staged") || p.value(QStringLiteral("staged")).toBool();
    FileChangeRecord record = FileChangeRecord::fromEditEvent(p, staged);
    record.id = QStringLiteral("%1-%2").arg(event.ts.toMSecsSinceEpoch()).arg(record.path);
    upsertReviewChange(record);
}

// Keeps one row per path, with the newest record in the place of the older one. m_reviewCounts
// runs parallel to m_reviewChanges, so both must be changed at the same index; the strip reads
// them side by side.
void ChatPage::upsertReviewChange(const FileChangeRecord &record)
{
    // The absolute path is the row's key, and the undo and keep walks report by it; a record
    // without one could not be found again.
    if (record.absolutePath.isEmpty())
        return;
    const QPair<int, int> counts = reviewLineCounts(record);
    bool replaced = false;
    for (int i = 0; i < m_reviewChanges.size(); ++i) {
        if (samePath(m_reviewChanges.at(i).absolutePath, record.absolutePath)) {
            m_reviewChanges[i] = record;
            m_reviewCounts[i] = counts;
            replaced = true;
            break;
        }
    }
    if (!replaced) {
        m_reviewChanges.append(record);
        m_reviewCounts.append(counts);
    }
    refreshReviewStrip();
}

void ChatPage::removeReviewPath(const QString &absolutePath)
{
    if (absolutePath.isEmpty())
        return;
    bool removed = false;
    // Goes backwards so that removing an entry does not shift those still to be checked.
    for (int i = int(m_reviewChanges.size()) - 1; i >= 0; --i) {
        if (samePath(m_reviewChanges.at(i).absolutePath, absolutePath)) {
            m_reviewChanges.removeAt(i);
            m_reviewCounts.removeAt(i);
            removed = true;
        }
    }
    if (removed)
        refreshReviewStrip();
}

void ChatPage::refreshReviewStrip()
{
    // Changes may arrive before the strip's widgets exist; the lists are kept up to date meanwhile
    // and drawn on a later refresh.
    if (!m_reviewStrip)
        return;
    if (m_reviewChanges.isEmpty()) {
        m_reviewStrip->hide();
        // An emptied strip forgets that it was open, so the next change starts with a folded list.
        m_reviewExpanded = false;
        relayoutComposer();
        return;
    }
    int added = 0;
    int removed = 0;
    // Sums the stored counts and diffs nothing again. Two files with +3 −1 and +4 −0 show "+7" and
    // "−1"; a total of zero is hidden.
    for (const QPair<int, int> &counts : std::as_const(m_reviewCounts)) {
        added += counts.first;
        removed += counts.second;
    }
    const bool several = m_reviewChanges.size() > 1;
    if (several) {
        m_reviewTitle->setText(tr("%n file(s)", nullptr, int(m_reviewChanges.size())));
        m_reviewTitle->setToolTip(QString());
    } else {
        const QString shown = displayPathOf(m_reviewChanges.first());
        m_reviewTitle->setText(ChatToolView::inDirection(fileNameOf(shown), m_reviewTitle->isRightToLeft()));
        m_reviewTitle->setToolTip(shown);
    }
    m_reviewStatsAdd->setVisible(added > 0);
    m_reviewStatsAdd->setText(added > 0 ? QStringLiteral("+%1").arg(added) : QString());
    m_reviewStatsDel->setVisible(removed > 0);
    m_reviewStatsDel->setText(removed > 0 ? QStringLiteral("\u2212%1").arg(removed) : QString());
    m_reviewChevron->setVisible(several);
    applyReviewChevron();

    // The rows are rebuilt from scratch. Deleting a layout item does not delete its widget, so the
    // widget is released separately, and through deleteLater, so that a row still handling an
    // event is not destroyed under it.
    while (QLayoutItem *item = m_reviewListLayout->takeAt(0)) {
        if (QWidget *w = item->widget())
            w->deleteLater();
        delete item;
    }
    // A single file is already named in the title, so the list opens just for two or more, even if
    // the expanded flag is still set.
    const bool rows = m_reviewExpanded && several;
    if (rows) {
        for (int i = 0; i < m_reviewChanges.size(); ++i) {
            const FileChangeRecord &record = m_reviewChanges.at(i);
            const QPair<int, int> counts = m_reviewCounts.at(i);
            const QString shown = displayPathOf(record);
            auto *row = new QWidget(m_reviewList);
            row->setObjectName(QStringLiteral("chatReviewFileRow"));
            row->setCursor(Qt::PointingHandCursor);
            // The label shows a bare file name, so the row itself carries the full path for
            // whoever handles its events.
            row->setProperty("openPath", record.absolutePath);
            row->installEventFilter(this);
            auto *box = new QHBoxLayout(row);
            box->setContentsMargins(0, 1, 0, 1);
            box->setSpacing(8);
            auto *name = new QLabel(ChatToolView::inDirection(fileNameOf(shown), row->isRightToLeft()), row);
            name->setObjectName(QStringLiteral("chatReviewFileName"));
            name->setToolTip(shown);
            // By default a label guesses whether its text is rich text; a file name that contains
            // markup characters has to appear literally.
            name->setTextFormat(Qt::PlainText);
            box->addWidget(name, 1);
            box->addWidget(statLabel(row, "chatReviewStatsAdd", QStringLiteral("+%1").arg(counts.first),
                                     counts.first >= 1));
            box->addWidget(statLabel(row, "chatReviewStatsDel", QStringLiteral("\u2212%1").arg(counts.second),
                                     counts.second >= 1));
            m_reviewListLayout->addWidget(row);
        }
    }
    m_reviewList->setVisible(rows);
    m_reviewStrip->show();
    relayoutComposer();
}

bool ChatPage::handleReviewHeaderEvent(QEvent *event)
{
    // Folding makes sense for more than one file only. False leaves the event to its normal
    // handling.
    if (event->type() != QEvent::MouseButtonRelease || m_reviewChanges.size() <= 1)
        return false;
    auto *mouse = static_cast<QMouseEvent *>(event);
    if (mouse->button() != Qt::LeftButton)
        return false;
    QWidget *hit = m_reviewHeader->childAt(mouse->position().toPoint());
    // The hit may be a child nested inside a button, so the parents are climbed up to the header.
    // A release on Keep All, Undo All or the chevron belongs to that control; toggling here as
    // well would act twice. Empty header space gives a null hit and toggles.
    for (QWidget *w = hit; w && w != m_reviewHeader; w = w->parentWidget()) {
        if (w == m_reviewKeepAllButton || w == m_reviewUndoAllButton || w == m_reviewChevron)
            return false;
    }
    m_reviewExpanded = !m_reviewExpanded;
    refreshReviewStrip();
    return true;
}

void ChatPage::keepAllReviewChanges()
{
    walkReviewChanges(true, {}, {});
}

void ChatPage::undoAllReviewChanges()
{
    if (m_reviewChanges.isEmpty() || m_reviewBusy)
        return;
    const auto answer = QMessageBox::question(this, tr("Undo All"), tr("Discard every pending agent change?"),
                                              QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer != QMessageBox::Yes)
        return;
    // Which files the user changed since is read through the backend, which
    // may sit across the network: on the pool, the strip busy meanwhile.
    const QList<FileChangeRecord> records = m_reviewChanges;
    setReviewBusy(true);
    AsyncWork::run<QList<FileChangeRecord>>(
        this, [records] { return AgentChangeReview::changedSince(records); },
        [this, records](QList<FileChangeRecord> changed) {
            // Still busy while the user is asked: no second walk starts meanwhile.
            // A page holding unsaved text counts as a hand edit.
            QStringList paths;
            for (const FileChangeRecord &record : records)
                paths << record.absolutePath;
            const QSet<QString> unsaved = unsavedAmong(paths);
            for (const FileChangeRecord &record : records) {
                if (!unsaved.contains(record.absolutePath))
                    continue;
                // A file may be both changed on disk and unsaved in its page; it is added once, so
                // the question does not name it twice.
                const bool listed = std::any_of(changed.cbegin(), changed.cend(), [&](const FileChangeRecord &c) {
                    return samePath(c.absolutePath, record.absolutePath);
                });
                if (!listed)
                    changed.append(record);
            }
            QHash<QString, QByteArray> over;
            QSet<QString> skip;
            if (!changed.isEmpty()) {
                QStringList names;
                for (const FileChangeRecord &record : changed)
                    names.append(displayPathOf(record));
                const ChangedFilesQuestion::Answer choice =
                    ChangedFilesQuestion::ask(this, names, ChangedFilesQuestion::WriteBack::BeforeTheAgent);
                // Cancelling leaves the files and the rows as they were; only the buttons come
                // back.
                if (choice == ChangedFilesQuestion::Answer::Cancel) {
                    setReviewBusy(false);
                    return;
                }
                for (const FileChangeRecord &record : changed) {
                    // The one answer covers the files asked about: keeping puts them in skip, the
                    // other choice puts them in over with the state the record had shown. Files
                    // not asked about are in neither and are undone normally.
                    if (choice == ChangedFilesQuestion::Answer::KeepMine)
                        skip.insert(record.absolutePath);
                    else
                        over.insert(record.absolutePath, record.shownState);
                }
            }
            // Must come before the walk, which returns at once while the strip is busy and sets
            // the flag again itself.
            setReviewBusy(false);
            walkReviewChanges(false, over, skip);
        });
}

void ChatPage::setReviewBusy(bool busy)
{
    // The flag does more than grey out the buttons: it bars a second walk and keeps onFileEvent
    // from removing rows that a running walk will report.
    m_reviewBusy = busy;
    m_reviewKeepAllButton->setEnabled(!busy);
    m_reviewUndoAllButton->setEnabled(!busy);
}

namespace {
// What a walk on the pool brings back to the page: finished paths, files passed over, and the one
// failure that stopped it.
struct ReviewWalk {
    QStringList done;
    QString error;
    bool failed = false;
    // Files left alone because the user changed them since.
    QStringList kept;
};
} // namespace

// The decisions write through the workspace's backend, which may sit across
// the network: they run on the pool, one record after another, and stop at
// the first failure. The files in `skip` the user chose to keep as they are
// and stay listed; those in `over` take the earlier text over the user's. A
// file changed since the question is passed over and stays listed.
void ChatPage::walkReviewChanges(bool keep, const QHash<QString, QByteArray> &over, const QSet<QString> &skip)
{
    // A page given unsaved text after the question keeps it: its file is
    // left as it is, as one changed on disk would be.
    QStringList paths;
    for (const FileChangeRecord &record : std::as_const(m_reviewChanges))
        paths << record.absolutePath;
    // Keeping does not look at unsaved text, so the set stays empty and no record is held back on
    // its account.
    const QSet<QString> unsaved = keep ? QSet<QString>() : unsavedAmong(paths);
    // Read before the walk starts, so the serial sent with fileRestored is the one from before the
    // undo, even if the page is edited meanwhile.
    const QHash<QString, quint64> serials = editSerialsOf(paths);
    QList<FileChangeRecord> records;
    QStringList keptUnsaved;
    for (const FileChangeRecord &record : std::as_const(m_reviewChanges)) {
        if (skip.contains(record.absolutePath))
            continue;
        // A path in over was already given up by the user, so its unsaved text no longer holds it
        // back; other unsaved files are named in the closing message.
        if (unsaved.contains(record.absolutePath) && !over.contains(record.absolutePath))
            keptUnsaved << tr("%1 has unsaved changes in its page; left as it is").arg(displayPathOf(record));
        else
            records.append(record);
    }
    if (m_reviewBusy)
        return;
    // With no record left there is nothing to run, but the files held back must still be
    // explained.
    if (records.isEmpty()) {
        if (!keptUnsaved.isEmpty())
            QMessageBox::warning(this, tr("Undo All"), keptUnsaved.join(QLatin1Char('\n')), QMessageBox::Ok);
        return;
    }
    setReviewBusy(true);
    AsyncWork::run<ReviewWalk>(
        this,
        [records, keep, over] {
            ReviewWalk walk;
            for (const FileChangeRecord &record : records) {
                QString error;
                QString code;
                const bool ok = keep ? AgentChangeReview::accept(record, &error)
                                     : AgentChangeReview::reject(record, &error, &code,
                                                                 over.contains(record.absolutePath)
                                                                     ? AgentChangeReview::OverChanges::WriteBack
                                                                     : AgentChangeReview::OverChanges::Refuse,
                                                                 over.value(record.absolutePath));
                // Only the undo call fills code, so a failed accept takes the branch below. A file
                // changed since is noted and the walk goes on.
                if (!ok && code == QLatin1String(AgentChangeReview::kChangedSince)) {
                    walk.kept << error;
                    continue;
                }
                if (!ok) {
                    walk.failed = true;
                    walk.error = error;
                    // Records finished before the failure stay finished. If the second of three
                    // fails, the first leaves the strip and the other two remain listed.
                    break;
                }
                walk.done << record.absolutePath;
            }
            return walk;
        },
        [this, keep, over, keptUnsaved, serials](const ReviewWalk &walk) {
            // A page whose unsaved text the user gave up shows the file as it came back.
            for (const QString &path : walk.done) {
                // Announced just for an undo that overrode the user's text, and only if the page
                // still has unsaved text now.
                if (!keep && over.contains(path) && !unsavedAmong({path}).isEmpty())
                    emit fileRestored(path, serials.value(path));
            }
            // Rows are matched by path and not by position, because the list may have changed
            // while the walk was running.
            for (int i = int(m_reviewChanges.size()) - 1; i >= 0; --i) {
                for (const QString &path : walk.done) {
                    if (samePath(m_reviewChanges.at(i).absolutePath, path)) {
                        m_reviewChanges.removeAt(i);
                        m_reviewCounts.removeAt(i);
                        break;
                    }
                }
            }
            setReviewBusy(false);
            refreshReviewStrip();
            QStringList problems = keptUnsaved + walk.kept;
            if (walk.failed)
                problems << walk.error;
            if (!problems.isEmpty())
                QMessageBox::warning(this, keep ? tr("Keep All") : tr("Undo All"), problems.join(QLatin1Char('\n')),
                                     QMessageBox::Ok);
        });
}

void ChatPage::onApplyCode(const QString &path, const QString &code)
{
    // The trimmed copy serves the blank check alone; the path goes on as given, since blanks can
    // be part of a file name.
    if (path.trimmed().isEmpty())
        return;
    WorkspaceService *workspace = m_services.workspace;
    if (!workspace || !workspace->isOpen() || !workspace->fileBackend()) {
        appendLine([] { return tr("Open a workspace before applying code."); });
        return;
    }
    // The target check stats the path through the workspace's backend, which
    // may sit across the network: it runs on the pool with the write.
    const QByteArray bytes = code.toUtf8();
    // The pool work holds the backend weakly, so waiting work does not keep a closed workspace's
    // backend alive. Once the work has locked it, the backend lives until the write returns.
    const std::weak_ptr<IFileBackend> backend = workspace->sharedFileBackend();
    AsyncWork::run<ApplyTarget>(
        this,
        [workspace, backend, path, bytes]() -> ApplyTarget {
            const std::shared_ptr<IFileBackend> live = backend.lock();
            if (!live)
                return {{}, QStringLiteral("workspace closed")};
            const ApplyTarget target = applyTargetFor(workspace, live.get(), path);
            if (target.path.isEmpty())
                return target;
            const FileIoResult written = live->write(target.path, bytes, IFileBackend::WriteMode::Atomic);
            if (!written.ok)
                return {{}, written.message};
            return {target.path, {}};
        },
        [this](const ApplyTarget &result) {
            if (result.path.isEmpty()) {
                appendLine([error = result.error] { return tr("Apply failed: %1").arg(error); });
                return;
            }
            // Sent only after the write succeeded, with the resolved path rather than the name
            // written in the code block.
            emit fileAppliedRequested(result.path);
        });
}
