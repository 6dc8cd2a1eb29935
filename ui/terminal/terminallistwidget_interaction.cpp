// What the user does to the terminal list's rows.
#include "ui/terminal/terminallistwidget.h"

#include "ui/terminal/terminalpreviewpopup.h"

#include <QKeyEvent>
#include <QTimer>

void TerminalListWidget::hidePreview()
{
    m_previewTimer->stop();
    m_pendingPreviewId.clear();
    m_preview->hidePreview();
}

void TerminalListWidget::schedulePreview(const QString &, QWidget *) {}

void TerminalListWidget::showPreviewNow()
{
    hidePreview();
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

bool TerminalListWidget::eventFilter(QObject *watched, QEvent *event)
{
    return QWidget::eventFilter(watched, event);
}

void TerminalListWidget::keyPressEvent(QKeyEvent *event)
{
    QWidget::keyPressEvent(event);
}

void TerminalListWidget::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
}

void TerminalListWidget::activateHighlighted() {}

void TerminalListWidget::moveHighlight(int) {}

void TerminalListWidget::showRowMenu(const QString &, const QPoint &) {}
