// The input side of the terminal view: keys, pastes and input-method text
// turned into the bytes an xterm would send.
#include "ui/terminal/terminalview.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>

#include <algorithm>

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

// xterm's modifier parameter: 1 plus Shift 1, Alt 2, Control 4.
int modifierParameter(Qt::KeyboardModifiers mods)
{
    return 1 + (mods.testFlag(Qt::ShiftModifier) ? 1 : 0) + (mods.testFlag(Qt::AltModifier) ? 2 : 0)
           + (mods.testFlag(Qt::ControlModifier) ? 4 : 0);
}

// Cursor, editing and function keys as xterm sends them: with a modifier
// held, ESC [ 1 ; m X for the keys ending in a letter and ESC [ n ; m ~ for
// the numbered ones, whatever the cursor key mode.
QByteArray specialKey(int key, int modifier, bool appCursor)
{
    const auto letterKey = [modifier](char final, bool ss3Form) {
        if (modifier > 1)
            return csi("1;") + QByteArray::number(modifier) + final;
        return ss3Form ? ss3(final) : csi("") + final;
    };
    const auto numberedKey = [modifier](int number) {
        QByteArray bytes = csi("") + QByteArray::number(number);
        if (modifier > 1)
            bytes += ';' + QByteArray::number(modifier);
        return bytes + '~';
    };
    switch (key) {
    case Qt::Key_Up:
        return letterKey('A', appCursor);
    case Qt::Key_Down:
        return letterKey('B', appCursor);
    case Qt::Key_Right:
        return letterKey('C', appCursor);
    case Qt::Key_Left:
        return letterKey('D', appCursor);
    case Qt::Key_Home:
        return letterKey('H', appCursor);
    case Qt::Key_End:
        return letterKey('F', appCursor);
    case Qt::Key_F1:
        return letterKey('P', true);
    case Qt::Key_F2:
        return letterKey('Q', true);
    case Qt::Key_F3:
        return letterKey('R', true);
    case Qt::Key_F4:
        return letterKey('S', true);
    case Qt::Key_Insert:
        return numberedKey(2);
    case Qt::Key_Delete:
        return numberedKey(3);
    case Qt::Key_PageUp:
        return numberedKey(5);
    case Qt::Key_PageDown:
        return numberedKey(6);
    case Qt::Key_F5:
        return numberedKey(15);
    case Qt::Key_F6:
        return numberedKey(17);
    case Qt::Key_F7:
        return numberedKey(18);
    case Qt::Key_F8:
        return numberedKey(19);
    case Qt::Key_F9:
        return numberedKey(20);
    case Qt::Key_F10:
        return numberedKey(21);
    case Qt::Key_F11:
        return numberedKey(23);
    case Qt::Key_F12:
        return numberedKey(24);
    case Qt::Key_F13:
        return numberedKey(25);
    case Qt::Key_F14:
        return numberedKey(26);
    case Qt::Key_F15:
        return numberedKey(28);
    case Qt::Key_F16:
        return numberedKey(29);
    case Qt::Key_F17:
        return numberedKey(31);
    case Qt::Key_F18:
        return numberedKey(32);
    case Qt::Key_F19:
        return numberedKey(33);
    case Qt::Key_F20:
        return numberedKey(34);
    default:
        return {};
    }
}

// The keypad's Enter and operator keys in the application keypad: SS3 and a
// letter, with xterm's modifier parameter between when one is held (also for
// Alt). The digits and the point keep their text, as with Num Lock on.
QByteArray applicationKeypadKey(int key, int modifier)
{
    char final = 0;
    switch (key) {
    case Qt::Key_Enter:
        final = 'M';
        break;
    case Qt::Key_Asterisk:
        final = 'j';
        break;
    case Qt::Key_Plus:
        final = 'k';
        break;
    case Qt::Key_Comma:
        final = 'l';
        break;
    case Qt::Key_Minus:
        final = 'm';
        break;
    case Qt::Key_Slash:
        final = 'o';
        break;
    case Qt::Key_Equal:
        final = 'X';
        break;
    default:
        return {};
    }
    QByteArray bytes = QByteArray(1, kEsc) + 'O';
    if (modifier > 1)
        bytes += QByteArray::number(modifier);
    return bytes + final;
}

// The control code X11 makes of Control with a key (Xlib's and xkbcommon's
// rule, which xterm sends): @ to ~ and Space keep their low five bits, 2 is
// NUL, 3 to 7 are ESC to US, 8 is DEL and / is US. -1 when it has none.
int controlCode(int key)
{
    if ((key >= '@' && key <= '~') || key == ' ')
        return key & 0x1f;
    if (key == '2')
        return 0;
    if (key >= '3' && key <= '7')
        return key - '3' + 0x1b;
    if (key == '8')
        return 0x7f;
    if (key == '/')
        return 0x1f;
    return -1;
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
    const Qt::KeyboardModifiers mods = event->modifiers();
    const bool control = mods.testFlag(Qt::ControlModifier);
    const bool alt = mods.testFlag(Qt::AltModifier);
    QByteArray special = specialKey(key, modifierParameter(mods), screen().applicationCursorKeys());
    if (!special.isEmpty())
        return special;
    if (mods.testFlag(Qt::KeypadModifier) && screen().applicationKeypad()) {
        const QByteArray keypad = applicationKeypadKey(key, modifierParameter(mods));
        if (!keypad.isEmpty())
            return keypad;
    }
    // Alt puts ESC in front of what the key sends alone.
    QByteArray bytes;
    switch (key) {
    case Qt::Key_Escape:
        bytes = QByteArray(1, kEsc);
        break;
    case Qt::Key_Tab:
        bytes = QByteArray(1, '\t');
        break;
    case Qt::Key_Backtab:
        return csi("Z");
    case Qt::Key_Backspace:
        // Control sends the other of the two erase characters.
        bytes = QByteArray(1, (m_localEcho || control) ? '\b' : '\x7f');
        break;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        bytes = m_localEcho ? QByteArray("\r\n") : QByteArray("\r");
        break;
    default:
        if (control && key < 0x80) {
            const int code = controlCode(key);
            if (code >= 0)
                bytes = QByteArray(1, char(code));
        }
        if (bytes.isEmpty()) {
            const QString text = event->text();
            if (text.isEmpty() || (text.at(0) < u' ' && text.at(0) != u'\t'))
                return {};
            bytes = text.toUtf8();
        }
        break;
    }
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
    const Qt::KeyboardModifiers held = mods & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
    if (held == Qt::ShiftModifier) {
        // As in xterm: Shift+PgUp/PgDn scroll the history by half a page and
        // Shift+Insert pastes; none of them reaches the program.
        if (key == Qt::Key_PageUp || key == Qt::Key_PageDown) {
            const int lines = std::max(1, m_rows / 2);
            if (key == Qt::Key_PageUp)
                m_scrollOffset = std::min(m_scrollOffset + lines, screen().historyCount());
            else
                m_scrollOffset = std::max(0, m_scrollOffset - lines);
            update();
            event->accept();
            return;
        }
        if (key == Qt::Key_Insert) {
            pasteClipboard();
            event->accept();
            return;
        }
    }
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
