// The input side of the terminal view: keys, pastes and input-method text
// turned into the bytes an xterm would send.
#include "ui/terminal/terminalview.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>

namespace {

constexpr char kEsc = '\x1b';

QByteArray csi(const char *tail)
{
    return QByteArray(1, kEsc) + '[' + tail;
}

QByteArray ss3(char final)
{
    return QByteArray(1, kEsc) + 'O' + final;
}

// Keys whose bytes do not depend on their modifiers.
QByteArray fixedKey(int key, bool appCursor, bool localEcho)
{
    const auto cursorKey = [appCursor](char final) {
        return appCursor ? ss3(final) : QByteArray(1, kEsc) + '[' + final;
    };
    switch (key) {
    case Qt::Key_Escape:
        return QByteArray(1, kEsc);
    case Qt::Key_Tab:
        return QByteArray(1, '\t');
    case Qt::Key_Backtab:
        return csi("Z");
    case Qt::Key_Backspace:
        return QByteArray(1, localEcho ? '\b' : '\x7f');
    case Qt::Key_Return:
    case Qt::Key_Enter:
        return localEcho ? QByteArray("\r\n") : QByteArray("\r");
    case Qt::Key_Insert:
        return csi("2~");
    case Qt::Key_Delete:
        return csi("3~");
    case Qt::Key_Home:
        return cursorKey('H');
    case Qt::Key_End:
        return cursorKey('F');
    case Qt::Key_Left:
        return cursorKey('D');
    case Qt::Key_Up:
        return cursorKey('A');
    case Qt::Key_Right:
        return cursorKey('C');
    case Qt::Key_Down:
        return cursorKey('B');
    case Qt::Key_PageUp:
        return csi("5~");
    case Qt::Key_PageDown:
        return csi("6~");
    case Qt::Key_F1:
        return ss3('P');
    case Qt::Key_F2:
        return ss3('Q');
    case Qt::Key_F3:
        return ss3('R');
    case Qt::Key_F4:
        return ss3('S');
    case Qt::Key_F5:
        return csi("15~");
    case Qt::Key_F6:
        return csi("17~");
    case Qt::Key_F7:
        return csi("18~");
    case Qt::Key_F8:
        return csi("19~");
    case Qt::Key_F9:
        return csi("20~");
    case Qt::Key_F10:
        return csi("21~");
    case Qt::Key_F11:
        return csi("23~");
    case Qt::Key_F12:
        return csi("24~");
    default:
        return {};
    }
}

// A pasted control other than TAB, CR and LF would act as a key: ESC could
// end a bracketed paste early and run the rest as if typed.
bool droppedFromPaste(char32_t c)
{
    if (c == u'\t' || c == u'\r' || c == u'\n')
        return false;
    return c < 0x20 || c == 0x7f || (c >= 0x80 && c <= 0x9f);
}

} // namespace

QByteArray TerminalView::encodeKey(const QKeyEvent *event) const
{
    const int key = event->key();
    QByteArray fixed = fixedKey(key, screen().applicationCursorKeys(), m_localEcho);
    if (!fixed.isEmpty())
        return fixed;
    const Qt::KeyboardModifiers mods = event->modifiers();
    const bool control = mods.testFlag(Qt::ControlModifier);
    const bool alt = mods.testFlag(Qt::AltModifier);
    if (control && !alt && key >= Qt::Key_A && key <= Qt::Key_Z)
        return QByteArray(1, char(key - 64));
    if (control && key == Qt::Key_Space)
        return QByteArray(1, '\0');
    if (control && key == Qt::Key_Backslash)
        return QByteArray(1, '\x1c');
    if (control && (key == Qt::Key_BracketRight || key == Qt::Key_AsciiTilde))
        return QByteArray(1, '\x1d');
    const QString text = event->text();
    if (text.isEmpty() || (text.at(0) < u' ' && text.at(0) != u'\t'))
        return {};
    QByteArray bytes = text.toUtf8();
    if (alt)
        bytes.prepend(kEsc);
    return bytes;
}

bool TerminalView::claimsKey(const QKeyEvent *event) const
{
    const Qt::KeyboardModifiers mods = event->modifiers();
    const bool control = mods.testFlag(Qt::ControlModifier);
    const bool shift = mods.testFlag(Qt::ShiftModifier);
    const int key = event->key();
    if (control && shift)
        return key == Qt::Key_C || key == Qt::Key_V || key == Qt::Key_A;
    if (control && (key == Qt::Key_C || key == Qt::Key_V))
        return true;
    return !encodeKey(event).isEmpty();
}

bool TerminalView::event(QEvent *event)
{
    if (event->type() == QEvent::ShortcutOverride) {
        // Accepting makes Qt deliver the key here instead of firing a
        // window shortcut bound to it (Ctrl+W, Ctrl+B, Ctrl+K chords).
        if (claimsKey(static_cast<QKeyEvent *>(event))) {
            event->accept();
            return true;
        }
    }
    if (event->type() == QEvent::KeyPress) {
        auto *key = static_cast<QKeyEvent *>(event);
        if (key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab) {
            keyPressEvent(key);
            return true;
        }
    }
    return QWidget::event(event);
}

void TerminalView::keyPressEvent(QKeyEvent *event)
{
    const Qt::KeyboardModifiers mods = event->modifiers();
    const bool control = mods.testFlag(Qt::ControlModifier);
    const bool shift = mods.testFlag(Qt::ShiftModifier);
    const int key = event->key();
    if (control && shift) {
        if (key == Qt::Key_C || key == Qt::Key_V || key == Qt::Key_A) {
            if (key == Qt::Key_C)
                copySelection();
            else if (key == Qt::Key_V)
                pasteClipboard();
            else
                selectAll();
            event->accept();
            return;
        }
    } else if (control) {
        if (key == Qt::Key_C && hasSelection()) {
            copySelection();
            event->accept();
            return;
        }
        // A full-screen program (vim's visual block, nano's next page) owns
        // Ctrl+V; at the shell's prompt it pastes. Ctrl+Shift+V and the
        // menu's Paste paste everywhere.
        if (key == Qt::Key_V && !screen().altScreenShown()) {
            pasteClipboard();
            event->accept();
            return;
        }
    }
    const QByteArray bytes = encodeKey(event);
    if (bytes.isEmpty()) {
        QWidget::keyPressEvent(event);
        return;
    }
    m_scrollOffset = 0;
    if (m_selectionActive)
        clearSelection();
    sendBytes(bytes);
    m_cursorBlinkOn = true;
    update();
    event->accept();
}

void TerminalView::sendBytes(const QByteArray &bytes)
{
    if (bytes.isEmpty())
        return;
    if (m_localEcho)
        echoLocal(bytes);
    emit bytesToSend(bytes);
}

void TerminalView::echoLocal(const QByteArray &bytes)
{
    // A session's model already shows what its session is written; only the
    // view's own model needs the echo, or each byte would show twice.
    if (!m_attachedScreen)
        m_ownScreen.feedEcho(QString::fromUtf8(bytes));
    m_scrollOffset = 0;
    update();
}

QByteArray TerminalView::encodePaste(const QString &text) const
{
    QString clean;
    clean.reserve(text.size());
    for (const char32_t c : text.toUcs4()) {
        if (!droppedFromPaste(c))
            clean.append(QChar::fromUcs4(c));
    }
    clean.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    clean.replace(u'\r', u'\n');
    clean.replace(QStringLiteral("\n"), m_localEcho ? QStringLiteral("\r\n") : QStringLiteral("\r"));
    QByteArray bytes = clean.toUtf8();
    if (bytes.isEmpty())
        return {};
    if (screen().bracketedPaste())
        bytes = csi("200~") + bytes + csi("201~");
    return bytes;
}

void TerminalView::pasteClipboard()
{
    const QString text = QGuiApplication::clipboard()->text(QClipboard::Clipboard);
    if (text.isEmpty())
        return;
    sendBytes(encodePaste(text));
}

void TerminalView::inputMethodEvent(QInputMethodEvent *event)
{
    const QString commit = event->commitString();
    if (commit.isEmpty()) {
        QWidget::inputMethodEvent(event);
        return;
    }
    sendBytes(commit.toUtf8());
    event->accept();
}

QVariant TerminalView::inputMethodQuery(Qt::InputMethodQuery query) const
{
    switch (query) {
    case Qt::ImCursorRectangle:
        return cursorRect();
    case Qt::ImEnabled:
        return true;
    default:
        return QWidget::inputMethodQuery(query);
    }
}
