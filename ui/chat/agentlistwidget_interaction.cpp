/*
 * Turns keys, the trailing button and the row menu into the list's outgoing signals. Handlers look
 * the id up in the session service first where they need its record, and do nothing if it is gone.
 * Questions, the rename prompt and the menu run nested event loops, so after each one the code
 * checks that the list, the service and the conversation still exist before it acts. Stopping and
 * deleting go through requestStop and requestDelete, which emit only after a Yes.
 */
#include "ui/chat/agentlistwidget.h"

#include "core/chat/agentsessionservice.h"
#include "ui/chrome/sessionlistview.h"
#include "ui/chrome/sessionrowinteraction.h"

#include <QInputDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>

void AgentListWidget::focusList()
{
    // isHidden() reports only the field's own hidden state, so the field is chosen even while the
    // panel around it is not on screen yet. isVisible() would be false then.
    if (!m_filter->isHidden())
        m_filter->setFocus(Qt::OtherFocusReason);
    else
        setFocus(Qt::OtherFocusReason);
}

void AgentListWidget::keyPressEvent(QKeyEvent *event)
{
    // The row interaction gets the key first, along with the active id. Only keys it declines
    // reach QWidget, which lets them travel on to the parent.
    if (!m_interaction->handleKey(event, m_activeId))
        QWidget::keyPressEvent(event);
}

void AgentListWidget::onDeleteKey(const QString &id)
{
    // Delete archives; deleting for good is only offered in the row menu.
    if (m_sessions && m_sessions->isRunning(id))
        requestStop(id);
    else
        emit sessionArchiveRequested(id);
}

void AgentListWidget::moveHighlight(int delta)
{
    if (!m_view->isVisible())
        return;
    // A conversation can pass the filter and still have no row in the model. Such ids are dropped
    // so that the highlight cannot land on something unseen: with a, b, c passing and b without a
    // row, the step is taken over a, c.
    QStringList ids;
    for (const QString &id : orderedVisibleIds()) {
        if (m_model->rowOf(id) >= 0)
            ids.append(id);
    }
    if (ids.isEmpty())
        return;
    const QString next = m_interaction->stepHighlight(ids, delta, m_activeId);
    setActiveSession(next);
    // Looked up after setActiveSession, so the index matches the model as that call leaves it.
    const int row = m_model->rowOf(next);
    if (row >= 0)
        m_view->scrollTo(m_model->index(row));
}

void AgentListWidget::onTrailingAction(const QString &id)
{
    // A null record stands for both a missing service and an unknown id, so past the check
    // m_sessions can be used without another test.
    const ConversationRecord *record = m_sessions ? m_sessions->session(id) : nullptr;
    if (!record)
        return;
    if (m_sessions->isRunning(id))
        requestStop(id);
    else if (record->archived)
        emit sessionUnarchiveRequested(id);
    else
        emit sessionArchiveRequested(id);
}

// True means both that Yes was chosen and that the list still exists. On false a caller must
// return without touching a member, since the list may be destroyed.
bool AgentListWidget::askYesNo(const QString &title, const QString &text)
{
    // The question runs a nested event loop: the list (and with it the box)
    // may be gone when it returns.
    const QPointer<AgentListWidget> self(this);
    QPointer<QMessageBox> box = new QMessageBox(QMessageBox::Question, title, text,
                                                QMessageBox::Yes | QMessageBox::No, this);
    box->setObjectName(QStringLiteral("agentListQuestion"));
    // The text holds a conversation title: model or user text, never markup.
    box->setTextFormat(Qt::PlainText);
    // Enter and Escape both answer No, so a stray key never confirms.
    box->setDefaultButton(QMessageBox::No);
    box->setEscapeButton(QMessageBox::No);
    const int answer = box->exec();
    // If the list was destroyed, it took the box with it as its child. The pointer is then null
    // and the delete does nothing.
    delete box.data();
    return self && answer == QMessageBox::Yes;
}

void AgentListWidget::requestStop(const QString &id)
{
    const ConversationRecord *record = m_sessions ? m_sessions->session(id) : nullptr;
    if (!record || !m_sessions->isRunning(id))
        return;
    // Copied before the question opens, because the record may not outlive the nested event loop.
    const QString title = record->title;
    if (!askYesNo(tr("Stop agent"), tr("Stop \u201c%1\u201d? The conversation stays in the list.").arg(title)))
        return;
    // Removed while the question was open: nothing is left to stop.
    if (!m_sessions || !m_sessions->session(id))
        return;
    emit sessionStopRequested(id);
}

void AgentListWidget::requestDelete(const QString &id)
{
    const ConversationRecord *record = m_sessions ? m_sessions->session(id) : nullptr;
    if (!record)
        return;
    const QString title = record->title;
    if (!askYesNo(tr("Delete agent"), tr("Delete \u201c%1\u201d permanently? This cannot be undone.").arg(title)))
        return;
    if (!m_sessions || !m_sessions->session(id))
        return;
    emit sessionDeleteRequested(id);
}

void AgentListWidget::startRename(const QString &id)
{
    const ConversationRecord *record = m_sessions ? m_sessions->session(id) : nullptr;
    if (!record)
        return;
    const QString title = record->title;
    const QPointer<AgentListWidget> self(this);
    bool ok = false;
    const QString name = QInputDialog::getText(this, tr("Rename agent"), tr("Name"), QLineEdit::Normal, title, &ok);
    // The list is tested first because m_sessions is its member. ok separates a cancelled prompt
    // from an accepted empty name, which is passed on as it is.
    if (!self || !ok || !m_sessions || !m_sessions->session(id))
        return;
    emit sessionRenameRequested(id, name);
}

void AgentListWidget::showRowMenu(const QString &id, const QPoint &globalPos)
{
    hidePreview();
    const ConversationRecord *record = m_sessions ? m_sessions->session(id) : nullptr;
    if (!record)
        return;
    // Read once: the store may change while the menu is open.
    const bool open = m_tabOpen.contains(id);
    const bool running = m_sessions->isRunning(id);
    const bool pinned = record->pinned;
    const bool archived = record->archived;
    // Cleared so that nothing below can read a record that went away while the menu was open.
    record = nullptr;

    enum class Choice { None, Tab, Hide, Rename, Pin, Fork, Archive, Stop, Delete };
    const QPointer<AgentListWidget> self(this);
    QPointer<QMenu> menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("agentSessionMenu"));
    QAction *tab = menu->addAction(open ? tr("Focus tab") : tr("Show tab"));
    QAction *hide = menu->addAction(tr("Hide tab"));
    hide->setEnabled(open);
    menu->addSeparator();
    QAction *rename = menu->addAction(tr("Rename\u2026"));
    QAction *pin = menu->addAction(pinned ? tr("Unpin") : tr("Pin to top"));
    QAction *fork = menu->addAction(tr("Fork Chat"));
    menu->addSeparator();
    QAction *archive = menu->addAction(archived ? tr("Restore") : tr("Archive"));
    QAction *stop = menu->addAction(tr("Stop agent"));
    stop->setEnabled(running);
    menu->addSeparator();
    QAction *remove = menu->addAction(tr("Delete\u2026"));

    QAction *chosen = menu->exec(globalPos);
    Choice choice = Choice::None;
    // The actions belong to the menu. If it died with the list, chosen may dangle, so it is
    // compared only while the menu lives and is turned into a Choice that outlasts it.
    if (menu && chosen) {
        const std::pair<QAction *, Choice> entries[] = {
            {tab, Choice::Tab},       {hide, Choice::Hide},       {rename, Choice::Rename},
            {pin, Choice::Pin},       {fork, Choice::Fork},       {archive, Choice::Archive},
            {stop, Choice::Stop},     {remove, Choice::Delete},
        };
        for (const auto &entry : entries) {
            if (entry.first == chosen)
                choice = entry.second;
        }
    }
    delete menu.data();
    if (!self || choice == Choice::None)
        return;
    // Removed while the menu was open: the choice no longer has a target.
    if (!m_sessions || !m_sessions->session(id))
        return;

    switch (choice) {
    case Choice::Tab:
        emit sessionActivated(id);
        break;
    case Choice::Hide:
        emit sessionHideRequested(id);
        break;
    case Choice::Rename:
        startRename(id);
        break;
    case Choice::Pin:
        // Uses the state the menu was built from, so the result matches the label clicked: "Unpin"
        // was shown for pinned == true and sets false, even if the pin changed meanwhile.
        m_sessions->setPinned(id, !pinned);
        break;
    case Choice::Fork:
        emit sessionDuplicateRequested(id);
        break;
    case Choice::Archive:
        if (archived)
            emit sessionUnarchiveRequested(id);
        else
            emit sessionArchiveRequested(id);
        break;
    case Choice::Stop:
        requestStop(id);
        break;
    case Choice::Delete:
        requestDelete(id);
        break;
    case Choice::None:
        break;
    }
}
