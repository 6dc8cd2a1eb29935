// What the user does to the terminal list's rows: the hover preview, clicks,
// the keyboard cursor and the row menu.
#include "ui/terminal/terminallistwidget.h"

#include "core/prefs/prefruntime.h"
#include "core/terminal/terminalsession.h"
#include "core/terminal/terminalsessionservice.h"
#include "ui/chrome/sessionrowinteraction.h"
#include "ui/terminal/terminalpreviewpopup.h"

#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QScrollArea>

void TerminalListWidget::hidePreview()
{
    m_interaction->hidePreview();
}

QString TerminalListWidget::highlightId() const
{
    return m_interaction->highlightId();
}

QString TerminalListWidget::pendingPreviewId() const
{
    return m_interaction->pendingPreviewId();
}

void TerminalListWidget::schedulePreview(const QString &id, QWidget *)
{
    m_interaction->schedulePreview(id);
}

void TerminalListWidget::showPreviewNow()
{
    const QString id = m_interaction->pendingPreviewId();
    TerminalSession *session = sessionFor(id);
    QWidget *row = m_rows.value(id).row;
    // The pending id may have outlived its row or session, so everything is looked up again at
    // show time. An id missing from m_rows gives a default entry from value(), which is why
    // contains() is asked as well.
    if (!PrefRuntime::terminalUsePreviewBox() || id.isEmpty() || !m_rows.contains(id) || !session || !row) {
        hidePreview();
        return;
    }
    // The offset is in the row's own coordinates: 12 pixels past its right edge, or, right to
    // left, far enough left for the whole card. With the popup's fixed width of 420 that is x =
    // -432. showFor() then shifts the card if it would leave the screen.
    const int x = layoutDirection() == Qt::RightToLeft ? -(m_preview->width() + 12) : row->width() + 12;
    m_preview->showFor(session, row->mapToGlobal(QPoint(x, -8)));
}

QString TerminalListWidget::rowIdFromWidget(QWidget *widget) const
{
    // Climbs from a child widget, such as a label inside a row, to the nearest ancestor that
    // carries an id. The walk ends at the list itself, so an id set further out is not picked up;
    // an empty result means no row.
    for (QWidget *w = widget; w && w != this; w = w->parentWidget()) {
        const QString id = w->property("sessionId").toString();
        if (!id.isEmpty())
            return id;
    }
    return {};
}

void TerminalListWidget::keyPressEvent(QKeyEvent *event)
{
    // Keys the interaction does not take go to the base class, which ignores them so that they
    // reach the parent widget.
    if (!m_interaction->handleKey(event, m_activeId))
        QWidget::keyPressEvent(event);
}

void TerminalListWidget::hideEvent(QHideEvent *event)
{
    // The card is a top-level window of its own, so hiding the list does not take it along.
    hidePreview();
    QWidget::hideEvent(event);
}

void TerminalListWidget::activateHighlighted()
{
    m_interaction->activateHighlighted(m_activeId);
}

void TerminalListWidget::moveHighlight(int step)
{
    const QStringList ids = orderedVisibleIds();
    if (ids.isEmpty())
        return;
    const QString next = m_interaction->stepHighlight(ids, step, m_activeId);
    // Moving the cursor also activates the row it lands on; the keyboard has no separate
    // highlight-only step here.
    setActiveSession(next);
    if (QWidget *row = m_rows.value(next).row)
        m_scroll->ensureWidgetVisible(row, 50, 50);
}

void TerminalListWidget::showRowMenu(const QString &id, const QPoint &globalPos)
{
    hidePreview();
    if (!sessionFor(id))
        return;
    const bool open = m_tabOpen.contains(id);
    QMenu menu(this);
    menu.setObjectName(QStringLiteral("terminalSessionMenu"));
    QAction *focus = menu.addAction(open ? tr("Focus tab") : tr("Show tab"));
    QAction *hide = menu.addAction(tr("Hide tab"));
    hide->setEnabled(open);
    menu.addSeparator();
    QAction *rename = menu.addAction(tr("Rename…"));
    QAction *pin = menu.addAction(m_pinned.contains(id) ? tr("Unpin") : tr("Pin to top"));
    QAction *duplicate = menu.addAction(tr("Duplicate"));
    menu.addSeparator();
    QAction *copy = menu.addAction(tr("Copy output"));
    QAction *restart = menu.addAction(tr("Restart"));
    menu.addSeparator();
    QAction *kill = menu.addAction(tr("Kill terminal"));
    // exec() runs a nested event loop, in which the session can end. After it only the id is used,
    // no session pointer taken earlier. The actions belong to the menu on the stack and stay valid
    // for the comparisons below.
    QAction *chosen = menu.exec(globalPos);
    if (!chosen)
        return;
    if (chosen == focus)
        emit sessionActivated(id);
    else if (chosen == hide)
        emit sessionHideRequested(id);
    else if (chosen == rename)
        startRename(id);
    else if (chosen == pin)
        togglePin(id);
    else if (chosen == duplicate)
        emit sessionDuplicateRequested(id);
    else if (chosen == copy)
        copyOutput(id);
    else if (chosen == restart)
        emit sessionRestartRequested(id);
    else if (chosen == kill)
        requestKill(id);
}
