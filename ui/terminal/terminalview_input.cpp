// The input side of the terminal view.
#include "ui/terminal/terminalview.h"

#include <QInputMethodEvent>
#include <QKeyEvent>

QByteArray TerminalView::encodeKey(const QKeyEvent *) const
{
    return {};
}

bool TerminalView::event(QEvent *event)
{
    return QWidget::event(event);
}

void TerminalView::keyPressEvent(QKeyEvent *event)
{
    QWidget::keyPressEvent(event);
}

void TerminalView::sendBytes(const QByteArray &bytes)
{
    if (!bytes.isEmpty())
        emit bytesToSend(bytes);
}

void TerminalView::echoLocal(const QByteArray &) {}

QByteArray TerminalView::encodePaste(const QString &) const
{
    return {};
}

void TerminalView::pasteClipboard() {}

void TerminalView::inputMethodEvent(QInputMethodEvent *event)
{
    QWidget::inputMethodEvent(event);
}

QVariant TerminalView::inputMethodQuery(Qt::InputMethodQuery query) const
{
    return QWidget::inputMethodQuery(query);
}
