/*
 * Pairs the Qt side of a key press (key, modifiers and text) with the exact bytes the terminal
 * sent for it, in two constant tables. The first table records the cursor key mode as a flag, the
 * second records the keypad mode as the sequence that sets it up. Nothing is computed here: to use
 * a row, put the terminal under test in the row's mode, give it the key event and compare what it
 * sends with the expected bytes, over the stored length. No row depends on another, so the order
 * of use is free.
 */
#pragma once

#include <Qt>

// What xterm 379 (Debian 12, TERM=xterm-256color, metaSendsEscape on) sent
// to a program reading its pseudo-terminal in raw mode, one key at a time,
// typed with xdotool under Xvfb. Names are xdotool's; text is what the
// keyboard reports without Control.
struct XtermKey {
    // Label that tells the rows apart. A key recorded in both cursor modes has two rows, and the
    // part after the comma keeps their labels different, as in "Up" and "Up, application cursor
    // keys".
    const char *name;
    // The key as Qt names it, which is not always the key as typed: shift+Tab is Key_Backtab,
    // while Return and KP_Enter are the separate keys Key_Return and Key_Enter. Letters have one
    // code for both cases, so ctrl+a and shift+a are both Key_A and differ in modifiers and text.
    Qt::Key key;
    // Shift stays set even where the key already implies it, as for Key_Backtab in shift+Tab and
    // Key_At in ctrl+at. KeypadModifier is what separates KP_Up from the plain Up key, since both
    // are Key_Up.
    Qt::KeyboardModifiers modifiers;
    // Empty, never null, where the key gives no text. For ctrl+a it is empty, so the expected byte
    // 0x01 has to come from key and modifiers alone; for alt+x it is "x", and the expected bytes
    // are that letter after an ESC.
    const char *text;
    // The expected output, which may hold NUL bytes and so must not be read as a C string.
    // Modifiers can show up inside a sequence: F13 is "\x1b[25~" and ctrl+F13 is "\x1b[25;5~".
    const char *bytes;
    // Number of bytes expected, without the literal's closing NUL. It can't be replaced by strlen:
    // ctrl+2 expects one NUL byte, for which strlen gives 0, and ctrl+alt+space expects ESC and
    // NUL, for which it gives 1. Change it together with bytes, or a comparison will cut the
    // sequence short or read past it.
    int size;
    // True when the press was recorded with application cursor keys on. The mode changes the plain
    // Up key, whose second byte goes from 0x5b to 0x4f, but not ctrl+Up, F1 or KP_Enter, which
    // have the same bytes in both modes. Those rows catch code that applies the mode too widely.
    bool appCursor;
};

// The array takes its length from its rows, so a new row needs no count elsewhere, and inline lets
// several sources include the header and share one definition. The table can't be read backwards
// from bytes to key: ctrl+3, ctrl+bracketleft and Escape all give the single byte 0x1b. Alt
// doesn't always add an ESC in front either: alt+x does so, but alt+shift+Tab sends the same
// "\x1b[Z" as shift+Tab.
inline const XtermKey kXtermKeys[] = {
    {"Up", Qt::Key_Up, Qt::KeyboardModifiers(Qt::NoModifier), "", "\x1b\x5b\x41", 3, false},
    {"Down", Qt::Key_Down, Qt::KeyboardModifiers(Qt::NoModifier), "", "\x1b\x5b\x42", 3, false},
    {"Right", Qt::Key_Right, Qt::KeyboardModifiers(Qt::NoModifier), "", "\x1b\x5b\x43", 3, false},
    {"Left", Qt::Key_Left, Qt::KeyboardModifiers(Qt::NoModifier), "", "\x1b\x5b\x44", 3, false},
    {"Home", Qt::Key_Home, Qt::KeyboardModifiers(Qt::NoModifier), "", "\x1b\x5b\x48", 3, false},
    {"End", Qt::Key_End, Qt::KeyboardModifiers(Qt::NoModifier), "", "\x1b\x5b\x46", 3, false},
    {"Insert", Qt::Key_Insert, Qt::KeyboardModifiers(Qt::NoModifier), "", "\x1b\x5b\x32\x7e", 4, false},
    {"Delete", Qt::Key_Delete, Qt::KeyboardModifiers(Qt::NoModifier), "", "\x1b\x5b\x33\x7e", 4, false},
    {"Prior", Qt::Key_PageUp, Qt::KeyboardModifiers(Qt::NoModifier), "", "\x1b\x5b\x35\x7e", 4, false},
    {"Next", Qt::Key_PageDown, Qt::KeyboardModifiers(Qt::NoModifier), "", "\x1b\x5b\x36\x7e", 4, false},
    {"F1", Qt::Key_F1, Qt::KeyboardModifiers(Qt::NoModifier), "", "\x1b\x4f\x50", 3, false},
    {"F2", Qt::Key_F2, Qt::KeyboardModifiers(Qt::NoModifier), "", "\x1b\x4f\x51", 3, false},
    {"F3", Qt::Key_F3, Qt::KeyboardModifiers(Qt::NoModifier), "", "\x1b\x4f\x52", 3, false},
    {"F4", Qt::Key_F4, Qt::KeyboardModifiers(Qt::NoModifier), "", "\x1b\x4f\x53", 3, false},
    {"F5", Qt::Key_F5, Qt::KeyboardModifiers(Qt::NoModifier), "", "\x1b\x5b\x31\x35\x7e", 5, false},
    {"F6", Qt::Key_F6, Qt::KeyboardModifiers(Qt::NoModifier), "", "\x1b\x5b\x31\x37\x7e", 5, false},
    {"F7", Qt::Key_F7, Qt::KeyboardModifiers(Qt::NoModifier), "", "\x1b\x5b\x31\x38\x7e", 5, false},
    {"F8", Qt::Key_F8, Qt::KeyboardModifiers(Qt::NoModifier), "", "\x1b\x5b\x31\x39\x7e", 5, false},
    {"F9", Qt::Key_F9, Qt::KeyboardModifiers(Qt::NoModifier), "", "\x1b\x5b\x32\x30\x7e", 5, false},
    {"F10", Qt::Key_F10, Qt::KeyboardModifiers(Qt::NoModifier), "", "\x1b\x5b\x32\x31\x7e", 5, false},
    {"F11", Qt::Key_F11, Qt::KeyboardModifiers(Qt::NoModifier), "", "\x1b\x5b\x32\x33\x7e", 5, false},
    {"F12", Qt::Key_F12, Qt::KeyboardModifiers(Qt::NoModifier), "", "\x1b\x5b\x32\x34\x7e", 5, false},
    {"Escape", Qt::Key_Escape, Qt::KeyboardModifiers(Qt::NoModifier), "\x1b", "\x1b", 1, false},
    {"Tab", Qt::Key_Tab, Qt::KeyboardModifiers(Qt::NoModifier), "\t", "\x09", 1, false},
    {"shift+Tab", Qt::Key_Backtab, Qt::KeyboardModifiers(Qt::ShiftModifier), "\t", "\x1b\x5b\x5a", 3, false},
    {"BackSpace", Qt::Key_Backspace, Qt::KeyboardModifiers(Qt::NoModifier), "\b", "\x7f", 1, false},
    {"Return", Qt::Key_Return, Qt::KeyboardModifiers(Qt::NoModifier), "\r", "\x0d", 1, false},
    {"KP_Enter", Qt::Key_Enter, Qt::KeyboardModifiers(Qt::KeypadModifier), "\r", "\x0d", 1, false},
    {"shift+Up", Qt::Key_Up, Qt::KeyboardModifiers(Qt::ShiftModifier), "", "\x1b\x5b\x31\x3b\x32\x41", 6, false},
    {"shift+Down", Qt::Key_Down, Qt::KeyboardModifiers(Qt::ShiftModifier), "", "\x1b\x5b\x31\x3b\x32\x42", 6, false},
    {"ctrl+Up", Qt::Key_Up, Qt::KeyboardModifiers(Qt::ControlModifier), "", "\x1b\x5b\x31\x3b\x35\x41", 6, false},
    {"ctrl+Down", Qt::Key_Down, Qt::KeyboardModifiers(Qt::ControlModifier), "", "\x1b\x5b\x31\x3b\x35\x42", 6, false},
    {"ctrl+Left", Qt::Key_Left, Qt::KeyboardModifiers(Qt::ControlModifier), "", "\x1b\x5b\x31\x3b\x35\x44", 6, false},
    {"ctrl+Right", Qt::Key_Right, Qt::KeyboardModifiers(Qt::ControlModifier), "", "\x1b\x5b\x31\x3b\x35\x43", 6, false},
    {"alt+Left", Qt::Key_Left, Qt::KeyboardModifiers(Qt::AltModifier), "", "\x1b\x5b\x31\x3b\x33\x44", 6, false},
    {"alt+Right", Qt::Key_Right, Qt::KeyboardModifiers(Qt::AltModifier), "", "\x1b\x5b\x31\x3b\x33\x43", 6, false},
    {"shift+Home", Qt::Key_Home, Qt::KeyboardModifiers(Qt::ShiftModifier), "", "\x1b\x5b\x31\x3b\x32\x48", 6, false},
    {"shift+End", Qt::Key_End, Qt::KeyboardModifiers(Qt::ShiftModifier), "", "\x1b\x5b\x31\x3b\x32\x46", 6, false},
    {"ctrl+Home", Qt::Key_Home, Qt::KeyboardModifiers(Qt::ControlModifier), "", "\x1b\x5b\x31\x3b\x35\x48", 6, false},
    {"ctrl+End", Qt::Key_End, Qt::KeyboardModifiers(Qt::ControlModifier), "", "\x1b\x5b\x31\x3b\x35\x46", 6, false},
    {"ctrl+shift+Left", Qt::Key_Left, Qt::ShiftModifier | Qt::ControlModifier, "", "\x1b\x5b\x31\x3b\x36\x44", 6, false},
    {"alt+shift+Right", Qt::Key_Right, Qt::ShiftModifier | Qt::AltModifier, "", "\x1b\x5b\x31\x3b\x34\x43", 6, false},
    {"ctrl+alt+Up", Qt::Key_Up, Qt::ControlModifier | Qt::AltModifier, "", "\x1b\x5b\x31\x3b\x37\x41", 6, false},
    {"ctrl+Delete", Qt::Key_Delete, Qt::KeyboardModifiers(Qt::ControlModifier), "", "\x1b\x5b\x33\x3b\x35\x7e", 6, false},
    {"shift+Delete", Qt::Key_Delete, Qt::KeyboardModifiers(Qt::ShiftModifier), "", "\x1b\x5b\x33\x3b\x32\x7e", 6, false},
    {"alt+Delete", Qt::Key_Delete, Qt::KeyboardModifiers(Qt::AltModifier), "", "\x1b\x5b\x33\x3b\x33\x7e", 6, false},
    {"ctrl+Insert", Qt::Key_Insert, Qt::KeyboardModifiers(Qt::ControlModifier), "", "\x1b\x5b\x32\x3b\x35\x7e", 6, false},
    {"ctrl+Prior", Qt::Key_PageUp, Qt::KeyboardModifiers(Qt::ControlModifier), "", "\x1b\x5b\x35\x3b\x35\x7e", 6, false},
    {"ctrl+Next", Qt::Key_PageDown, Qt::KeyboardModifiers(Qt::ControlModifier), "", "\x1b\x5b\x36\x3b\x35\x7e", 6, false},
    {"alt+Prior", Qt::Key_PageUp, Qt::KeyboardModifiers(Qt::AltModifier), "", "\x1b\x5b\x35\x3b\x33\x7e", 6, false},
    {"shift+F1", Qt::Key_F1, Qt::KeyboardModifiers(Qt::ShiftModifier), "", "\x1b\x5b\x31\x3b\x32\x50", 6, false},
    {"ctrl+F2", Qt::Key_F2, Qt::KeyboardModifiers(Qt::ControlModifier), "", "\x1b\x5b\x31\x3b\x35\x51", 6, false},
    {"alt+F3", Qt::Key_F3, Qt::KeyboardModifiers(Qt::AltModifier), "", "\x1b\x5b\x31\x3b\x33\x52", 6, false},
    {"shift+F5", Qt::Key_F5, Qt::KeyboardModifiers(Qt::ShiftModifier), "", "\x1b\x5b\x31\x35\x3b\x32\x7e", 7, false},
    {"ctrl+F5", Qt::Key_F5, Qt::KeyboardModifiers(Qt::ControlModifier), "", "\x1b\x5b\x31\x35\x3b\x35\x7e", 7, false},
    {"ctrl+shift+F12", Qt::Key_F12, Qt::ShiftModifier | Qt::ControlModifier, "", "\x1b\x5b\x32\x34\x3b\x36\x7e", 7, false},
    {"alt+BackSpace", Qt::Key_Backspace, Qt::KeyboardModifiers(Qt::AltModifier), "\b", "\x1b\x7f", 2, false},
    {"ctrl+BackSpace", Qt::Key_Backspace, Qt::KeyboardModifiers(Qt::ControlModifier), "\b", "\x08", 1, false},
    {"alt+Escape", Qt::Key_Escape, Qt::KeyboardModifiers(Qt::AltModifier), "\x1b", "\x1b\x1b", 2, false},
    {"ctrl+underscore", Qt::Key_Underscore, Qt::ShiftModifier | Qt::ControlModifier, "", "\x1f", 1, false},
    {"ctrl+slash", Qt::Key_Slash, Qt::KeyboardModifiers(Qt::ControlModifier), "", "\x1f", 1, false},
    {"ctrl+bracketleft", Qt::Key_BracketLeft, Qt::KeyboardModifiers(Qt::ControlModifier), "", "\x1b", 1, false},
    {"ctrl+2", Qt::Key_2, Qt::KeyboardModifiers(Qt::ControlModifier), "", "\x00", 1, false},
    {"ctrl+at", Qt::Key_At, Qt::ShiftModifier | Qt::ControlModifier, "", "\x00", 1, false},
    {"ctrl+6", Qt::Key_6, Qt::KeyboardModifiers(Qt::ControlModifier), "", "\x1e", 1, false},
    {"ctrl+asciicircum", Qt::Key_AsciiCircum, Qt::ShiftModifier | Qt::ControlModifier, "", "\x1e", 1, false},
    {"ctrl+space", Qt::Key_Space, Qt::KeyboardModifiers(Qt::ControlModifier), "", "\x00", 1, false},
    {"ctrl+backslash", Qt::Key_Backslash, Qt::KeyboardModifiers(Qt::ControlModifier), "", "\x1c", 1, false},
    {"ctrl+bracketright", Qt::Key_BracketRight, Qt::KeyboardModifiers(Qt::ControlModifier), "", "\x1d", 1, false},
    {"ctrl+a", Qt::Key_A, Qt::KeyboardModifiers(Qt::ControlModifier), "", "\x01", 1, false},
    {"ctrl+alt+a", Qt::Key_A, Qt::ControlModifier | Qt::AltModifier, "", "\x1b\x01", 2, false},
    {"ctrl+alt+x", Qt::Key_X, Qt::ControlModifier | Qt::AltModifier, "", "\x1b\x18", 2, false},
    {"alt+x", Qt::Key_X, Qt::KeyboardModifiers(Qt::AltModifier), "x", "\x1b\x78", 2, false},
    {"shift+a", Qt::Key_A, Qt::KeyboardModifiers(Qt::ShiftModifier), "A", "\x41", 1, false},
    {"ctrl+3", Qt::Key_3, Qt::KeyboardModifiers(Qt::ControlModifier), "", "\x1b", 1, false},
    {"ctrl+8", Qt::Key_8, Qt::KeyboardModifiers(Qt::ControlModifier), "", "\x7f", 1, false},
    {"ctrl+alt+space", Qt::Key_Space, Qt::ControlModifier | Qt::AltModifier, "", "\x1b\x00", 2, false},
    {"ctrl+asciitilde", Qt::Key_AsciiTilde, Qt::ShiftModifier | Qt::ControlModifier, "", "\x1e", 1, false},
    {"F13", Qt::Key_F13, Qt::KeyboardModifiers(Qt::NoModifier), "", "\x1b[25~", 5, false},
    {"F14", Qt::Key_F14, Qt::KeyboardModifiers(Qt::NoModifier), "", "\x1b[26~", 5, false},
    {"F16", Qt::Key_F16, Qt::KeyboardModifiers(Qt::NoModifier), "", "\x1b[29~", 5, false},
    {"F17", Qt::Key_F17, Qt::KeyboardModifiers(Qt::NoModifier), "", "\x1b[31~", 5, false},
    {"F20", Qt::Key_F20, Qt::KeyboardModifiers(Qt::NoModifier), "", "\x1b[34~", 5, false},
    {"ctrl+F13", Qt::Key_F13, Qt::KeyboardModifiers(Qt::ControlModifier), "", "\x1b[25;5~", 7, false},
    {"shift+space", Qt::Key_Space, Qt::KeyboardModifiers(Qt::ShiftModifier), " ", " ", 1, false},
    {"ctrl+shift+space", Qt::Key_Space, Qt::ShiftModifier | Qt::ControlModifier, "", "\x00", 1, false},
    {"alt+shift+Tab", Qt::Key_Backtab, Qt::ShiftModifier | Qt::AltModifier, "", "\x1b[Z", 3, false},
    {"ctrl+alt+BackSpace", Qt::Key_Backspace, Qt::ControlModifier | Qt::AltModifier, "", "\x1b\x08", 2, false},
    {"ctrl+Escape", Qt::Key_Escape, Qt::KeyboardModifiers(Qt::ControlModifier), "", "\x1b", 1, false},
    {"Up, application cursor keys", Qt::Key_Up, Qt::KeyboardModifiers(Qt::NoModifier), "", "\x1b\x4f\x41", 3, true},
    {"Left, application cursor keys", Qt::Key_Left, Qt::KeyboardModifiers(Qt::NoModifier), "", "\x1b\x4f\x44", 3, true},
    {"Home, application cursor keys", Qt::Key_Home, Qt::KeyboardModifiers(Qt::NoModifier), "", "\x1b\x4f\x48", 3, true},
    {"End, application cursor keys", Qt::Key_End, Qt::KeyboardModifiers(Qt::NoModifier), "", "\x1b\x4f\x46", 3, true},
    {"ctrl+Up, application cursor keys", Qt::Key_Up, Qt::KeyboardModifiers(Qt::ControlModifier), "", "\x1b\x5b\x31\x3b\x35\x41", 6, true},
    {"shift+End, application cursor keys", Qt::Key_End, Qt::KeyboardModifiers(Qt::ShiftModifier), "", "\x1b\x5b\x31\x3b\x32\x46", 6, true},
    {"F1, application cursor keys", Qt::Key_F1, Qt::KeyboardModifiers(Qt::NoModifier), "", "\x1b\x4f\x50", 3, true},
    {"ctrl+Home, application cursor keys", Qt::Key_Home, Qt::KeyboardModifiers(Qt::ControlModifier), "", "\x1b[1;5H", 6, true},
    {"shift+F1, application cursor keys", Qt::Key_F1, Qt::KeyboardModifiers(Qt::ShiftModifier), "", "\x1b[1;2P", 6, true},
    {"KP_Up, application cursor keys", Qt::Key_Up, Qt::KeyboardModifiers(Qt::KeypadModifier), "", "\x1bOA", 3, true},
    {"KP_Enter, application cursor keys", Qt::Key_Enter, Qt::KeyboardModifiers(Qt::KeypadModifier), "\r", "\x0d", 1, true},
};

// Keypad keys as the same xterm sent them, Num Lock on, after the program
// wrote init: ESC = is the application keypad, ESC > and ESC c leave it.
struct XtermKeypadKey {
    // Label that also names the mode, since one key comes back under several: KP_Enter has a row
    // for the application keypad, one after ESC > and one after ESC c.
    const char *name;
    // With Num Lock on, the digit and operator keys carry the code of their character, so KP_1 is
    // Key_1 and KP_Add is Key_Plus, the same codes as on the main keyboard.
    Qt::Key key;
    // KeypadModifier is set in every row. Without it KP_1 could not be told from the 1 of the main
    // keyboard, as key and text are the same.
    Qt::KeyboardModifiers modifiers;
    // The character the key types, kept even when Control is held: ctrl+KP_Subtract has "-".
    // KP_Home and KP_Delete type nothing and have an empty text.
    const char *text;
    // What has to reach the terminal before the key is pressed. An empty string leaves the
    // terminal in the mode it starts in, the normal keypad. No length is stored beside it, so a
    // sequence put here can't contain a NUL byte.
    const char *init;
    // Not every key changes with the mode: under the application keypad KP_Add becomes "\x1bOk",
    // while KP_1 still sends "1". Control and Alt go inside the sequence as a digit, so
    // alt+KP_Enter is "\x1bO3M" with no extra ESC in front.
    const char *bytes;
    // Byte count of the expected output, as in XtermKey: "\x1bOM" is 3 and, with the modifier
    // digit, "\x1bO5M" is 4.
    int size;
};

// The rows for ESC > and ESC c first switch the application keypad on with ESC =, so that a plain
// "\r" shows the mode was really left; without that step they would pass even if the second
// sequence did nothing. In the ESC c row the literal is split as "\x1b" "c" because c is a hex
// digit: written together, the compiler would read it as part of the \x escape.
inline const XtermKeypadKey kXtermKeypadKeys[] = {
    {"KP_1, application keypad", Qt::Key_1, Qt::KeypadModifier, "1", "\x1b=", "1", 1},
    {"KP_Decimal, application keypad", Qt::Key_Period, Qt::KeypadModifier, ".", "\x1b=", ".", 1},
    {"KP_Enter, application keypad", Qt::Key_Enter, Qt::KeypadModifier, "\r", "\x1b=", "\x1bOM", 3},
    {"KP_Add, application keypad", Qt::Key_Plus, Qt::KeypadModifier, "+", "\x1b=", "\x1bOk", 3},
    {"KP_Subtract, application keypad", Qt::Key_Minus, Qt::KeypadModifier, "-", "\x1b=", "\x1bOm", 3},
    {"KP_Multiply, application keypad", Qt::Key_Asterisk, Qt::KeypadModifier, "*", "\x1b=", "\x1bOj", 3},
    {"KP_Divide, application keypad", Qt::Key_Slash, Qt::KeypadModifier, "/", "\x1b=", "\x1bOo", 3},
    {"KP_Equal, application keypad", Qt::Key_Equal, Qt::KeypadModifier, "=", "\x1b=", "\x1bOX", 3},
    {"KP_Home, application keypad", Qt::Key_Home, Qt::KeypadModifier, "", "\x1b=", "\x1b[H", 3},
    {"KP_Delete, application keypad", Qt::Key_Delete, Qt::KeypadModifier, "", "\x1b=", "\x1b[3~", 4},
    {"ctrl+KP_Enter, application keypad", Qt::Key_Enter, Qt::KeypadModifier | Qt::ControlModifier, "\r", "\x1b=",
     "\x1bO5M", 4},
    {"alt+KP_Enter, application keypad", Qt::Key_Enter, Qt::KeypadModifier | Qt::AltModifier, "\r", "\x1b=", "\x1bO3M",
     4},
    {"ctrl+KP_Subtract, application keypad", Qt::Key_Minus, Qt::KeypadModifier | Qt::ControlModifier, "-", "\x1b=",
     "\x1bO5m", 4},
    {"KP_Enter after ESC >", Qt::Key_Enter, Qt::KeypadModifier, "\r", "\x1b=\x1b>", "\r", 1},
    {"KP_Add after ESC >", Qt::Key_Plus, Qt::KeypadModifier, "+", "\x1b=\x1b>", "+", 1},
    {"KP_Enter after ESC c", Qt::Key_Enter, Qt::KeypadModifier, "\r", "\x1b=\x1b" "c", "\r", 1},
    {"ctrl+KP_Enter, normal keypad", Qt::Key_Enter, Qt::KeypadModifier | Qt::ControlModifier, "\r", "", "\r", 1},
    {"ctrl+KP_Add, normal keypad", Qt::Key_Plus, Qt::KeypadModifier | Qt::ControlModifier, "+", "", "+", 1},
};
