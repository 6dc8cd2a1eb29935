/*
 * Keeps the two pieces of state a session list needs between events, the keyboard highlight and
 * the row awaiting a preview, and turns row signals and keys into requests. It changes no session
 * itself. Hovering starts a one-shot timer whose timeout asks for the preview; leaving the row or
 * using its trailing button cancels it.
 */
#include "ui/chrome/sessionrowinteraction.h"

#include "ui/chrome/workbenchlayout.h"

#include <QKeyEvent>
#include <QTimer>
#include <QWidget>

#include <algorithm>

namespace {

constexpr int kPreviewDelayMs = 380;

} // namespace

SessionRowInteraction::SessionRowInteraction(QWidget *list, TabOpen tabOpen, const QString &previewTimerName)
    : QObject(list)
    , m_list(list)
    , m_tabOpen(std::move(tabOpen))
{
    m_previewTimer = new QTimer(this);
    m_previewTimer->setObjectName(previewTimerName);
    m_previewTimer->setSingleShot(true);
    m_previewTimer->setInterval(kPreviewDelayMs);
    connect(m_previewTimer, &QTimer::timeout, this, &SessionRowInteraction::previewDue);
}

bool SessionRowInteraction::handleKey(QKeyEvent *event, const QString &activeId)
{
    const QString target = m_highlightId.isEmpty() ? activeId : m_highlightId;
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        activateHighlighted(activeId);
        break;
    case Qt::Key_Delete:
        emit deleteRequested(target);
        break;
    case Qt::Key_Up:
        emit stepRequested(-1);
        break;
    case Qt::Key_Down:
        emit stepRequested(+1);
        break;
    case Qt::Key_F2:
        emit renameRequested(target);
        break;
    default:
        // Returns before accept(), so an unhandled key stays available to the caller.
        return false;
    }
    event->accept();
    return true;
}

void SessionRowInteraction::activateHighlighted(const QString &activeId)
{
    if (!m_highlightId.isEmpty())
        emit activated(m_highlightId);
    else if (!activeId.isEmpty())
        emit activated(activeId);
}

QString SessionRowInteraction::stepHighlight(const QStringList &ids, int step, const QString &activeId)
{
    if (ids.isEmpty())
        return QString();
    const QString current = m_highlightId.isEmpty() ? activeId : m_highlightId;
    const qsizetype at = current.isEmpty() ? -1 : ids.indexOf(current);
    // The ends do not wrap: with three ids, a step of +1 from index 2 stays at 2. An unknown or
    // empty current id lands on index 0 whatever the step.
    const qsizetype next = at < 0 ? 0 : std::clamp<qsizetype>(at + step, 0, ids.size() - 1);
    m_highlightId = ids.at(next);
    return m_highlightId;
}

void SessionRowInteraction::schedulePreview(const QString &id)
{
    if (WorkbenchLayout::touchFriendly(m_list)) {
        // Also drops a preview scheduled before the layout became touch friendly.
        hidePreview();
        return;
    }
    m_pendingPreviewId = id;
    // Starting a running timer restarts it, so only the row hovered last gets its preview.
    m_previewTimer->start();
}

void SessionRowInteraction::hidePreview()
{
    m_previewTimer->stop();
    m_pendingPreviewId.clear();
    // Emitted on each call, even when no preview was showing.
    emit previewHidden();
}

void SessionRowInteraction::onRowActivated(const QString &id)
{
    // The highlight moves first, so a slot of activated() already sees the new row.
    m_highlightId = id;
    emit activated(id);
}

void SessionRowInteraction::onRowMiddleClicked(const QString &id)
{
    // Without a tabOpen callback a middle click simply activates. The highlight stays where it
    // was.
    if (m_tabOpen && m_tabOpen(id))
        emit hideRequested(id);
    else
        emit activated(id);
}

void SessionRowInteraction::onRowTrailingClicked(const QString &id)
{
    hidePreview();
    emit trailingClicked(id);
}
