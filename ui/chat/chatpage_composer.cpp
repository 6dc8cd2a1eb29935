// The composer: attached files with their pills, the @-mention entries it
// records for the next prompt, its text reactions and draft, and its keys.

#include "ui/chat/chatpage.h"

#include "core/app/asyncwork.h"
#include "core/app/filebackendpaths.h"
#include "core/chat/agentsessionservice.h"
#include "core/chat/conversationstore.h"
#include "core/prefs/prefruntime.h"
#include "core/settings/appsettings.h"
#include "core/workspace/pendingwritesstore.h"
#include "core/workspace/workspaceservice.h"
#include "ui/chat/chatflowlayout.h"
#include "ui/chat/mentionpopup.h"

#include <QCursor>
#include <QFileDialog>
#include <QKeyEvent>
#include <QTextDocument>
#include <QTextOption>
#include <QTimer>
#include <QDir>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextCursor>
#include <QToolButton>

namespace {
// Upper bound on m_attachments. addAttachment drops the oldest paths to stay within it, so
// attaching a ninth file pushes out the first.
constexpr int kMaxAttachments = 8;
}

// Resolves a path and adds it as an attachment. With an open workspace the answer comes back
// later, through resolveForReadAsync, so the list has not grown yet when this returns.
void ChatPage::attachFile(const QString &path)
{
    // The name as given: blanks at its ends are part of it; blanks alone name nothing.
    if (path.trimmed().isEmpty())
        return;
    // Without an open workspace nothing needs resolving: the path is made absolute against the
    // process's current directory and added at once, without a ticket.
    if (!m_services.workspace || !m_services.workspace->isOpen()) {
        addAttachment(QFileInfo(path).absoluteFilePath());
        return;
    }
    // Answers are taken in the order the files were attached.
    const quint64 ticket = ++m_attachAsked;
    // Answers wait in m_attachAnswers under their ticket until every earlier one has been taken.
    // If ticket 2 answers before ticket 1, the loop finds no 1 and adds nothing; when 1 arrives,
    // both are added, 1 first. Each ticket needs an answer, or those after it would wait forever.
    resolveForReadAsync(path, [this, ticket](const QString &absolute) {
        m_attachAnswers.insert(ticket, absolute);
        while (m_attachAnswers.contains(m_attachTaken + 1))
            addAttachment(m_attachAnswers.take(++m_attachTaken));
        // A prompt sent while files were still being resolved is held by m_sendAfterAttach and
        // goes out once the last answer is in. The flag is cleared first so that one held send
        // leads to one sendPrompt.
        if (!attachmentsPending() && m_sendAfterAttach) {
            m_sendAfterAttach = false;
            sendPrompt();
        }
    });
}

// Runs the path lookup as asynchronous work and passes its result to done. The work captures the
// workspace pointer and its own copy of the path, and touches no state of the page.
void ChatPage::resolveForReadAsync(const QString &path, const std::function<void(const QString &)> &done)
{
    WorkspaceService *workspace = m_services.workspace;
    AsyncWork::run<QString>(
        this,
        [workspace, path] {
            // A path that does not resolve is returned as it was given, not as an empty string, so
            // the caller still gets a usable answer for its ticket.
            const PathResolveResult resolved = workspace->resolvePath(path, PathAccess::Read);
            return resolved.ok ? resolved.absolutePath : path;
        },
        done);
}

// Appends one resolved path and redraws the pills. The list keeps attachment order and holds no
// path twice.
void ChatPage::addAttachment(const QString &absolute)
{
    // A duplicate keeps its old place in the list. The pills are still refreshed, but focus is not
    // moved to the composer.
    if (absolute.isEmpty() || m_attachments.contains(absolute)) {
        refreshAttachmentsLabel();
        return;
    }
    m_attachments.append(absolute);
    while (m_attachments.size() > kMaxAttachments)
        m_attachments.removeFirst();
    refreshAttachmentsLabel();
    focusComposer();
}

void ChatPage::pickAttachment()
{
    // The file dialog browses this machine, so for a remote workspace the user is pointed to
    // Explorer instead.
    if (remoteWorkspace()) {
        QMessageBox::information(this, tr("Attach file"),
                                 tr("Use Explorer to attach a file on the remote host (right-click → Attach to Chat)."),
                                 QMessageBox::Ok);
        return;
    }
    const QString start = m_services.workspace && m_services.workspace->isOpen() ? m_services.workspace->root()
                                                                                 : QString();
    // The dialog returns an empty string when it is cancelled, which leaves the attachments as
    // they are.
    const QString chosen = QFileDialog::getOpenFileName(this, tr("Attach file"), start);
    if (!chosen.isEmpty())
        attachFile(chosen);
}

// Called after m_attachments changes, both by addAttachment and by a pill's close button, so that
// the pills and the rest of the chrome follow the list.
void ChatPage::refreshAttachmentsLabel()
{
    rebuildAttachmentPills();
    refreshChrome();
}

// Throws away the old pills and builds one for each entry of m_attachments. Nothing is updated in
// place, so the list is the only state to keep right.
void ChatPage::rebuildAttachmentPills()
{
    if (!m_attachPills || !m_attachPillsLayout)
        return;
    // takeAt hands over the layout item but not its widget, so the two are disposed of separately.
    while (QLayoutItem *item = m_attachPillsLayout->takeAt(0)) {
        if (QWidget *w = item->widget()) {
            // Hidden at once: a pill waiting for its deletion must not paint.
            w->hide();
            // Deletion is deferred because a rebuild can start from the clicked signal of a close
            // button inside this very pill; deleting it here would destroy the sender while its
            // signal is still running.
            w->deleteLater();
        }
        delete item;
    }
    for (const QString &path : std::as_const(m_attachments)) {
        auto *pill = new QFrame(m_attachPills);
        pill->setObjectName(QStringLiteral("chatContextPill"));
        pill->setAttribute(Qt::WA_StyledBackground);
        auto *box = new QHBoxLayout(pill);
        box->setContentsMargins(4, 2, 2, 2);
        box->setSpacing(4);
        auto *label = new QLabel(fileBackendName(path), pill);
        label->setObjectName(QStringLiteral("chatContextPillLabel"));
        // Plain text keeps a file name that contains markup characters from being rendered as rich
        // text.
        label->setTextFormat(Qt::PlainText);
        label->setToolTip(path);
        box->addWidget(label);
        auto *close = new QToolButton(pill);
        close->setObjectName(QStringLiteral("chatContextPillClose"));
        close->setText(QStringLiteral("\u00D7"));
        close->setAutoRaise(true);
        close->setCursor(Qt::PointingHandCursor);
        close->setToolTip(tr("Remove"));
        box->addWidget(close);
        // The path is captured by value, since the loop variable refers into the list that the
        // handler changes.
        connect(close, &QToolButton::clicked, this, [this, path] {
            m_attachments.removeAll(path);
            refreshAttachmentsLabel();
        });
        m_attachPillsLayout->addWidget(pill);
    }
    const bool any = !m_attachments.isEmpty();
    m_attachPills->setVisible(any);
    // The wrapper around the pills is looked up by object name and hidden along with them, so that
    // an empty row takes no space.
    if (QWidget *wrap = findChild<QWidget *>(QStringLiteral("chatAttachPillsWrap")))
        wrap->setVisible(any);
}

// Creates the popup on first need and connects it once; later calls return at the guard, so
// entryActivated is never connected twice.
void ChatPage::ensureMentionPopup()
{
    if (m_mentionPopup)
        return;
    m_mentionPopup = new MentionPopup(this);
    m_mentionPopup->setEditor(m_prompt);
    connect(m_mentionPopup, &MentionPopup::entryActivated, this, &ChatPage::applyMentionEntry);
}

// Replaces the text from the last @ before the cursor up to the cursor with the chosen entry, then
// either attaches its file or records the mention. Headers are only captions in the list and are
// ignored.
void ChatPage::applyMentionEntry(const MentionEntry &entry)
{
    if (entry.kind == MentionEntry::Header || !m_prompt)
        return;
    const QString text = m_prompt->toPlainText();
    const int cursor = m_prompt->textCursor().position();
    // The search starts just before the cursor. At position 0 it is skipped, because a start of -1
    // would make lastIndexOf search from the end of the text.
    const qsizetype at = cursor > 0 ? text.lastIndexOf(QLatin1Char('@'), cursor - 1) : -1;
    if (at < 0)
        return;
    const QString inserted
        = QStringLiteral("@") + (entry.insertText.isEmpty() ? entry.label : entry.insertText) + QLatin1Char(' ');
    // With "see @re now" and the cursor at 7, at is 4; inserting "@readme.md " (11 characters)
    // keeps "see " before it and " now" after it, and the cursor goes to 4 + 11 = 15.
    const QString next = text.left(at) + inserted + text.mid(cursor);
    m_prompt->setPlainText(next);
    // setPlainText puts the cursor back at the start, so it is moved behind the inserted text by
    // hand.
    QTextCursor c = m_prompt->textCursor();
    c.setPosition(int(at + inserted.size()));
    m_prompt->setTextCursor(c);
    // Hidden after the cursor has moved, because a cursor move runs updateMentionPopup while the
    // popup is open.
    if (m_mentionPopup)
        m_mentionPopup->hidePopup();
    // A file becomes an attachment, its target being taken relative to the workspace root. The
    // kinds from Terminal to Browser are kept in m_appliedMentions instead; that test relies on
    // the order of the enum's values.
    if (entry.kind == MentionEntry::File) {
        if (m_services.workspace && m_services.workspace->isOpen())
            attachFile(QDir(m_services.workspace->root()).filePath(entry.target));
    } else if (entry.kind >= MentionEntry::Terminal && entry.kind <= MentionEntry::Browser) {
        m_appliedMentions.append(entry);
    }
}

// Brings everything that depends on the prompt's text up to date. The voice keyword check comes
// last because it may replace the text and send it.
void ChatPage::onComposerTextChanged()
{
    updateMentionPopup();
    applyComposerDirection();
    // Starting a running timer restarts it, so a burst of changes leads to one height calculation.
    // Without the timer the height is set at once.
    if (m_composerHeightTimer)
        m_composerHeightTimer->start();
    else
        syncComposerHeight();
    refreshChrome();
    // While maybeRestoreDraft fills the prompt, the stop here skips both the draft timer and the
    // keyword check, so a restored draft that ends in a keyword is not sent by itself.
    if (m_suppressDraftSave)
        return;
    // Agent mode keeps its draft too: the preference is for the other modes.
    if (draftSavedWhileTyping())
        m_draftSaveTimer->start();
    (void)maybeSubmitByVoiceKeyword();
}

// The first strong character decides, so a Persian prompt reads right to
// left while a line opening with digits and then Latin stays left to right.
void ChatPage::applyComposerDirection()
{
    Qt::LayoutDirection direction = Qt::LeftToRight;
    const QString text = m_prompt->toPlainText();
    for (const QChar c : text) {
        // Digits, blanks and punctuation are not strong and are passed over: "12 abc" is decided
        // by the a. Text with no strong character stays left to right.
        const QChar::Direction d = c.direction();
        if (d == QChar::DirL)
            break;
        if (d == QChar::DirR || d == QChar::DirAL) {
            direction = Qt::RightToLeft;
            break;
        }
    }
    const Qt::Alignment alignment = direction == Qt::RightToLeft ? Qt::AlignRight : Qt::AlignLeft;
    QTextOption option = m_prompt->document()->defaultTextOption();
    // An unchanged direction leaves the document's option alone, so ordinary typing does not set
    // it again on each key. Only the horizontal part of the alignment is compared.
    if (option.textDirection() == direction && (option.alignment() & Qt::AlignHorizontal_Mask) == alignment)
        return;
    option.setTextDirection(direction);
    option.setAlignment(alignment);
    m_prompt->document()->setDefaultTextOption(option);
}

// Sends the prompt when it ends in one of the configured keywords, and returns whether it did.
// Keywords are tried in list order and the first match wins.
bool ChatPage::maybeSubmitByVoiceKeyword()
{
    if (!m_services.settings)
        return false;
    const QString text = m_prompt->toPlainText();
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return false;
    const QStringList keywords = m_services.settings->preference(QStringLiteral("voice_submit_keywords")).toStringList();
    for (const QString &entry : keywords) {
        const QString keyword = entry.trimmed();
        if (keyword.isEmpty())
            continue;
        // The keyword must be the whole text or follow a space or line break, ignoring case. With
        // "send" as keyword, "resend" does not match but "done Send" does.
        const bool matches = trimmed.compare(keyword, Qt::CaseInsensitive) == 0
                             || trimmed.endsWith(QLatin1Char(' ') + keyword, Qt::CaseInsensitive)
                             || trimmed.endsWith(QLatin1Char('\n') + keyword, Qt::CaseInsensitive);
        if (!matches)
            continue;
        QString rest = text;
        // The match was at the end of the trimmed text, so the last occurrence is the one to cut.
        // For "fix the bug send it" and the keyword "send it", at is 12, seven characters go, and
        // "fix the bug" is sent.
        const qsizetype at = rest.lastIndexOf(keyword, -1, Qt::CaseInsensitive);
        if (at >= 0)
            rest.remove(at, keyword.size());
        m_prompt->setPlainText(rest.trimmed());
        sendPrompt();
        return true;
    }
    return false;
}

// Agent mode saves its draft whatever the preference says; in the other modes auto_save_non_agent
// decides.
bool ChatPage::draftSavedWhileTyping() const
{
    return currentModeId() == QLatin1String("agent")
        || (m_services.settings && m_services.settings->boolPref(QStringLiteral("auto_save_non_agent")));
}

// A draft typed just before the page hides (its tab closed, the window
// closed at quit) or goes is not left to the timer.
void ChatPage::flushComposerDraft()
{
    // A running timer is the sign of a change not yet handed to the session service; with none
    // running there is nothing to flush.
    if (!m_draftSaveTimer || !m_draftSaveTimer->isActive())
        return;
    m_draftSaveTimer->stop();
    persistComposerDraft();
}

// Hands over the text as it is, even when it is empty, so a cleared prompt replaces the earlier
// draft.
void ChatPage::persistComposerDraft()
{
    if (!m_prompt || !m_services.agentSessions)
        return;
    // Marked changed only: the store is written in the background, not per key.
    (void)m_services.agentSessions->setComposerDraft(m_conversationId, m_prompt->toPlainText());
}

void ChatPage::maybeRestoreDraft()
{
    if (!m_prompt || !m_services.agentSessions)
        return;
    const QString draft = m_services.agentSessions->store().composerDraft(m_conversationId);
    // A blank draft is not restored, so text already in the prompt is not wiped by it.
    if (draft.trimmed().isEmpty())
        return;
    m_suppressDraftSave = true;
    m_prompt->setPlainText(draft);
    m_suppressDraftSave = false;
}

// --- the composer's keys and pointer events ---

bool ChatPage::eventFilter(QObject *watched, QEvent *event)
{
    // A new viewport width wraps the prompt differently, so its height has to be worked out again.
    if (m_prompt && watched == m_prompt->viewport() && event->type() == QEvent::Resize && m_composerHeightTimer)
        m_composerHeightTimer->start();
    if (watched == m_reviewHeader && handleReviewHeaderEvent(event))
        return true;
    if (auto *widget = qobject_cast<QWidget *>(watched); widget && event->type() == QEvent::MouseButtonRelease) {
        const QVariant openPath = widget->property("openPath");
        if (openPath.isValid() && !openPath.toString().isEmpty()) {
            emit openCitationRequested(openPath.toString(), 1);
            return true;
        }
    }
    // The shell flags and the queue part handler only observe, so the event goes on to the checks
    // below. The handlers used as conditions can consume it by returning true.
    if (watched == m_composerShell || watched == m_prompt)
        updateShellFlags(watched, event);
    if (auto *part = qobject_cast<QWidget *>(watched); part && part->property("queuePart").isValid())
        handleQueuePartEvent(part, event);
    if (auto *row = qobject_cast<QWidget *>(watched); row && row->property("queueIndex").isValid()
                                                      && handleQueueRowEvent(row, event))
        return true;
    if (watched == m_prompt && event->type() == QEvent::KeyPress && handleComposerKey(static_cast<QKeyEvent *>(event)))
        return true;
    return QWidget::eventFilter(watched, event);
}

void ChatPage::updateShellFlags(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::FocusIn:
        setComposerShellFlag("focused", true);
        break;
    case QEvent::FocusOut:
        if (watched == m_prompt)
            setComposerShellFlag("focused", false);
        break;
    case QEvent::Enter:
    case QEvent::HoverEnter:
        setComposerShellFlag("hovered", true);
        break;
    case QEvent::Leave:
    case QEvent::HoverLeave:
        // Leaving the prompt for another part of the shell also arrives here, so the real cursor
        // position decides whether the hover has ended.
        if (!m_composerShell->rect().contains(m_composerShell->mapFromGlobal(QCursor::pos())))
            setComposerShellFlag("hovered", false);
        break;
    case QEvent::DragEnter:
        if (watched == m_composerShell)
            setComposerShellFlag("dragging", true);
        break;
    case QEvent::DragLeave:
    case QEvent::Drop:
        setComposerShellFlag("dragging", false);
        break;
    default:
        break;
    }
}

// Returns true when the key was used here, which keeps it from the editor; false lets the editor
// handle it as usual.
bool ChatPage::handleComposerKey(QKeyEvent *event)
{
    const int key = event->key();
    // The keypad flag is masked out so that the exact comparisons below also hold for keypad keys,
    // such as Ctrl with the keypad slash.
    const Qt::KeyboardModifiers mods = event->modifiers() & ~Qt::KeypadModifier;
    // An open popup comes first: Enter picks the entry instead of sending, and Escape closes the
    // popup instead of cancelling an edit. Keys used by the shortcuts below fall through to them,
    // and the rest go to the editor so that typing continues.
    if (m_mentionPopup && m_mentionPopup->isOpen()) {
        switch (key) {
        case Qt::Key_Escape:
            m_mentionPopup->hidePopup();
            return true;
        case Qt::Key_Tab:
        case Qt::Key_Return:
        case Qt::Key_Enter:
            m_mentionPopup->activateCurrent();
            return true;
        case Qt::Key_Up:
            m_mentionPopup->selectPrevious();
            return true;
        case Qt::Key_Down:
            m_mentionPopup->selectNext();
            return true;
        case Qt::Key_Slash:
        case Qt::Key_Question:
        case Qt::Key_P:
            break;
        default:
            return false;
        }
    }
    if (key == Qt::Key_Slash && mods == Qt::ControlModifier) {
        cycleSelectedModel(1);
        return true;
    }
    // With Shift held, the slash key reports a question mark on some keyboard layouts, so both are
    // accepted.
    if ((key == Qt::Key_Slash || key == Qt::Key_Question) && mods == (Qt::ControlModifier | Qt::ShiftModifier)) {
        cycleSelectedEffort(1);
        return true;
    }
    if (key == Qt::Key_P && mods == Qt::ControlModifier && PrefRuntime::cmdPFilePicker()) {
        pickAttachment();
        return true;
    }
    if (key == Qt::Key_Escape) {
        // Escape first abandons the edit of a queued prompt. The index goes back to -1, meaning no
        // edit, before the strip is refreshed and the prompts held by the edit are drained.
        if (m_editingQueuedIndex >= 0) {
            m_editingQueuedIndex = -1;
            m_prompt->clear();
            syncComposerHeight();
            refreshQueueStrip();
            drainHeldByEdit();
            return true;
        }
        // With no edit to cancel, Escape can open a file: the one in the latest event of the turn,
        // or else the last staged write. With neither, the key is left to the editor.
        if (PrefRuntime::cmdKEscapeFocusesEditor()) {
            QString path = m_turnFileEvents.isEmpty()
                               ? QString()
                               : m_turnFileEvents.constLast().value(QStringLiteral("path")).toString();
            if (path.isEmpty() && m_services.pendingWrites) {
                const QList<PendingWrite> staged = m_services.pendingWrites->all();
                if (!staged.isEmpty())
                    path = staged.constLast().absolutePath;
            }
            if (!path.isEmpty()) {
                emit openCitationRequested(path, 1);
                return true;
            }
        }
        return false;
    }
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
        // Shift or Ctrl with Enter inserts a line break at the cursor, replacing a selection;
        // otherwise Enter sends.
        if (mods & (Qt::ShiftModifier | Qt::ControlModifier))
            m_prompt->textCursor().insertText(QStringLiteral("\n"));
        else
            sendPrompt();
        return true;
    }
    return false;
}
