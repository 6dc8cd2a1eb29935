// What the user does to the terminal list's rows: the hover preview, clicks,
// the keyboard cursor and the row menu.
#include "ui/terminal/terminallistwidget.h"

#include "core/prefs/prefruntime.h"
#include "core/terminal/terminalsession.h"
#include "core/terminal/terminalsessionservice.h"
#include "ui/chrome/workbenchlayout.h"
#include "ui/terminal/terminalpreviewpopup.h"

#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QScrollArea>
#include <QTimer>

void TerminalListWidget::hidePreview()
{
    m_previewTimer->stop();
    m_pendingPreviewId.clear();
    m_preview->hidePreview();
}

void TerminalListWidget::schedulePreview(const QString &id, QWidget *)
{
    if (WorkbenchLayout::touchFriendly(this)) {
        hidePreview();
        return;
    }
    m_pendingPreviewId = id;
    m_previewTimer->start();
}

void TerminalListWidget::showPreviewNow()
{
    TerminalSession *session = sessionFor(m_pendingPreviewId);
    QWidget *row = m_rows.value(m_pendingPreviewId).row;
    if (!PrefRuntime::terminalUsePreviewBox() || m_pendingPreviewId.isEmpty() || !m_rows.contains(m_pendingPreviewId)
        || !session || !row) {
        hidePreview();
        return;
    }
    const int x = layoutDirection() == Qt::RightToLeft ? -(m_preview->width() + 12) : row->width() + 12;
    m_preview->showFor(session, row->mapToGlobal(QPoint(x, -8)));
}

QString TerminalListWidget::rowIdFromWidget(QWidget *widget) const
{
    for (QWidget *w = widget; w && w != this; w = w->parentWidget()) {
        const QString id = w->property("sessionId").toString();
        if (!id.isEmpty())
            return id;
    }
    return {};
}

void TerminalListWidget::keyPressEvent(QKeyEvent *event)
{
    const QString target = m_highlightId.isEmpty() ? m_activeId : m_highlightId;
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        activateHighlighted();
        break;
    case Qt::Key_Delete:
        requestKill(target);
        break;
    case Qt::Key_Up:
        moveHighlight(-1);
        break;
    case Qt::Key_Down:
        moveHighlight(+1);
        break;
    case Qt::Key_F2:
        startRename(target);
        break;
    default:
        QWidget::keyPressEvent(event);
        return;
    }
    event->accept();
}

void TerminalListWidget::hideEvent(QHideEvent *event)
{
    hidePreview();
    QWidget::hideEvent(event);
}

void TerminalListWidget::activateHighlighted()
{
    if (!m_highlightId.isEmpty())
        emit sessionActivated(m_highlightId);
    else if (!m_activeId.isEmpty())
        emit sessionActivated(m_activeId);
}

void TerminalListWidget::moveHighlight(int step)
{
    const QStringList ids = orderedVisibleIds();
    if (ids.isEmpty())
        return;
    const QString current = m_highlightId.isEmpty() ? m_activeId : m_highlightId;
    const qsizetype i = current.isEmpty() ? -1 : ids.indexOf(current);
    const qsizetype k = i < 0 ? 0 : std::clamp<qsizetype>(i + step, 0, ids.size() - 1);
    m_highlightId = ids.at(k);
    setActiveSession(m_highlightId);
    if (QWidget *row = m_rows.value(m_highlightId).row)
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
