// The bytes a terminal view sends for keys, pastes and input-method text,
// and the keys it keeps for itself.
#include "core/terminal/vtscreen.h"
#include "tests/support/testenv.h"
#include "tests/support/testshots.h"
#include "tests/ui/terminal/terminalrig.h"
#include "tests/ui/terminal/xtermkeys.h"
#include "ui/terminal/terminalpage.h"
#include "ui/terminal/terminalview.h"

#include <QApplication>
#include <QClipboard>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QMenu>
#include <QTimer>
#include <QSignalSpy>
#include <QTest>
#include <QFile>
#include <QShortcut>
#include <QVBoxLayout>

#include <memory>

namespace {

// Half a cell is added so a click lands well inside the cell, away from its edges. With a margin
// of 4 and cells 8 wide, column 2 gives x = 4 + 16 + 4 = 24.
QPoint cellCentre(const TerminalView &view, int col, int row)
{
    return {view.gridMargin() + col * view.cellWidth() + view.cellWidth() / 2,
            view.gridMargin() + row * view.cellHeight() + view.cellHeight() / 2};
}

// The bytes of every bytesToSend, joined.
QByteArray sent(const QSignalSpy &spy)
{
    // Joining hides how many signals carried the bytes; a test that cares about that checks the
    // spy's count as well.
    QByteArray out;
    for (const QList<QVariant> &args : spy)
        out += args.at(0).toByteArray();
    return out;
}

// A terminal page whose program copies every byte it reads from its
// pseudo-terminal, in raw mode, into a file.
struct KeyRecorder {
    // Every failure on the way leaves view null, either from the start or by clearing it, so
    // callers must check view before they call press.
    KeyRecorder()
    {
        recording = rig.dir.filePath(QStringLiteral("keys.bin"));
        const QString script = rig.dir.filePath(QStringLiteral("record.sh"));
        QFile file(script);
        if (file.open(QIODevice::WriteOnly)) {
            // Raw mode without echo lets each byte through unchanged and at once, not held for a
            // line end. "recording" is printed after stty, so seeing it proves the mode is in
            // force. exec puts cat in the shell's place as the reader of the terminal.
            file.write("#!/bin/sh\nstty raw -echo -iexten\nprintf 'recording\\r\\n'\nexec cat > '"
                       + recording.toLocal8Bit() + "'\n");
            // Closing writes out the buffered script before anything tries to run it.
            file.close();
            file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
        // Has to be set before rig.start(), so that the new session can run the script in place of
        // a normal shell.
        UnixPtySession::hooks().shellProgram = script;
        session = rig.start();
        if (!session)
            return;
        page = std::make_unique<TerminalPage>(session->id(), &rig.service);
        page->resize(800, 480);
        page->show();
        view = page->findChild<TerminalView *>();
        // qWaitFor keeps the event loop running while it waits, so the session's output can
        // arrive. After 20 seconds without the word the recorder is marked unusable.
        if (!QTest::qWaitFor([this] { return session->snapshotText().contains(QLatin1String("recording")); },
                             20000))
            view = nullptr;
        if (view) {
            view->activateWindow();
            view->setFocus();
        }
    }

    // The bytes the program read for one key: a marker no key sends is
    // written behind the key, and what came before it is the key's.
    QByteArray press(Qt::Key key, Qt::KeyboardModifiers modifiers, const QString &text)
    {
        // The text is passed explicitly, so the view sees the key together with the row's own text
        // and not one that Qt Test works out from the key.
        QTest::sendKeyEvent(QTest::Click, view, key, text, modifiers);
        // 0xFF never occurs in valid UTF-8, so it cannot be part of a typed character. It is
        // written after the key event, so it arrives behind whatever the key sent, and it also
        // ends the wait for a key that sends nothing.
        if (!rig.service.write(session->id(), QByteArray("\xff"), nullptr))
            return "(not written)";
        QByteArray all;
        const bool marked = QTest::qWaitFor(
            [&] {
                // Opened afresh in each poll, because cat keeps adding to the file while the test
                // waits.
                QFile file(recording);
                if (!file.open(QIODevice::ReadOnly))
                    return false;
                all = file.readAll();
                // The search starts at consumed, past the markers of earlier presses; from 0 it
                // would find an old marker and return too soon.
                return all.indexOf('\xff', consumed) >= 0;
            },
            20000);
        if (!marked)
            return "(no marker)";
        const qsizetype end = all.indexOf('\xff', consumed);
        const QByteArray bytes = all.mid(consumed, end - consumed);
        // Steps over the marker too. If the file starts 1b 5b 41 ff, the first press finds end =
        // 3, returns three bytes and leaves consumed at 4 for the next one.
        consumed = end + 1;
        return bytes;
    }

    // Declared before page so that it is destroyed after it: the page was given a pointer to
    // rig.service.
    TerminalRig rig;
    QString recording;
    TerminalSession *session = nullptr;
    std::unique_ptr<TerminalPage> page;
    // Found among the page's children and owned there, so it must not be deleted here or used once
    // page is gone.
    TerminalView *view = nullptr;
    qsizetype consumed = 0;
};

} // namespace

// Most slots build their own view. The two tests that go through a pseudo-terminal share one
// recorder, because starting a program for each row would be slow, so terminal modes set by one
// row are still in force when the next begins.
class TestTerminalInput : public QObject {
    Q_OBJECT
private slots:
    void encodeKey_data();
    void encodeKey();
    void keysReachTheProgramAsXtermSendsThem_data();
    void keysReachTheProgramAsXtermSendsThem();
    void keypadKeysFollowTheKeypadMode_data();
    void keypadKeysFollowTheKeypadMode();
    void windowShortcutsOutsideTheTerminal();
    void shiftPageKeysScrollAndShiftInsertPastes();
    // Runs after the last test, while the application object still exists, which the recorder's
    // widgets need. Resetting a pointer that was never filled does nothing.
    void cleanupTestCase() { m_recorder.reset(); }
    void keysKeptByTheView();
    void menuPastesInEveryScreen_data();
    void menuPastesInEveryScreen();
    void paste_data();
    void paste();
    void localEchoFeedsOnlyTheViewsOwnModel();
    void inputMethod();

private:
    // Created by the first row that needs it, so running only the other tests starts no program.
    std::unique_ptr<KeyRecorder> m_recorder;
};

// Each row gives a key event, two view settings and the exact bytes expected. Empty bytes mean
// that the view must leave the key to others.
void TestTerminalInput::encodeKey_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("appCursor");
    QTest::addColumn<bool>("echo");
    QTest::addColumn<QByteArray>("bytes");
    const int none = Qt::NoModifier;
    const int shift = Qt::ShiftModifier;
    const int ctrl = Qt::ControlModifier;
    const int alt = Qt::AltModifier;
    QTest::newRow("Up") << int(Qt::Key_Up) << none << QString() << false << false << QByteArray("\x1b[A");
    QTest::newRow("Up, application cursor keys") << int(Qt::Key_Up) << none << QString() << true << false
                                                 << QByteArray("\x1bOA");
    // The second number is 1 plus the modifiers, with Shift 1, Alt 2 and Ctrl 4: Shift gives 2,
    // Alt 3 and Ctrl 5.
    QTest::newRow("Shift+Up") << int(Qt::Key_Up) << shift << QString() << false << false << QByteArray("\x1b[1;2A");
    // Application mode changes only the unmodified key to the ESC O form; there is no room for a
    // modifier number in it.
    QTest::newRow("Ctrl+Up keeps its CSI form in application cursor mode")
        << int(Qt::Key_Up) << ctrl << QString() << true << false << QByteArray("\x1b[1;5A");
    QTest::newRow("Alt+Up") << int(Qt::Key_Up) << alt << QString() << false << false << QByteArray("\x1b[1;3A");
    QTest::newRow("Down") << int(Qt::Key_Down) << none << QString() << false << false << QByteArray("\x1b[B");
    QTest::newRow("Right, app") << int(Qt::Key_Right) << none << QString() << true << false << QByteArray("\x1bOC");
    QTest::newRow("Left") << int(Qt::Key_Left) << none << QString() << false << false << QByteArray("\x1b[D");
    QTest::newRow("Home") << int(Qt::Key_Home) << none << QString() << false << false << QByteArray("\x1b[H");
    QTest::newRow("Home, app") << int(Qt::Key_Home) << none << QString() << true << false << QByteArray("\x1bOH");
    QTest::newRow("End") << int(Qt::Key_End) << none << QString() << false << false << QByteArray("\x1b[F");
    QTest::newRow("End, app") << int(Qt::Key_End) << none << QString() << true << false << QByteArray("\x1bOF");
    QTest::newRow("Escape") << int(Qt::Key_Escape) << none << QStringLiteral("\x1b") << false << false
                            << QByteArray("\x1b");
    QTest::newRow("Tab") << int(Qt::Key_Tab) << none << QStringLiteral("\t") << false << false << QByteArray("\t");
    QTest::newRow("Backtab") << int(Qt::Key_Backtab) << shift << QString() << false << false << QByteArray("\x1b[Z");
    // The event's text is \b, but DEL is expected: the key decides here, not its text. With local
    // echo the same key sends \b.
    QTest::newRow("Backspace") << int(Qt::Key_Backspace) << none << QStringLiteral("\b") << false << false
                               << QByteArray("\x7f");
    QTest::newRow("Backspace, local echo") << int(Qt::Key_Backspace) << none << QString() << false << true
                                           << QByteArray("\b");
    QTest::newRow("Return") << int(Qt::Key_Return) << none << QStringLiteral("\r") << false << false
                            << QByteArray("\r");
    QTest::newRow("Return, local echo") << int(Qt::Key_Return) << none << QString() << false << true
                                        << QByteArray("\r\n");
    QTest::newRow("keypad Enter") << int(Qt::Key_Enter) << int(Qt::KeypadModifier) << QString() << false << false
                                  << QByteArray("\r");
    QTest::newRow("Insert") << int(Qt::Key_Insert) << none << QString() << false << false << QByteArray("\x1b[2~");
    QTest::newRow("Delete") << int(Qt::Key_Delete) << none << QString() << false << false << QByteArray("\x1b[3~");
    QTest::newRow("Page Up") << int(Qt::Key_PageUp) << none << QString() << false << false << QByteArray("\x1b[5~");
    QTest::newRow("Page Down") << int(Qt::Key_PageDown) << none << QString() << false << false
                               << QByteArray("\x1b[6~");
    // F1 to F4 use the ESC O form and the rest use numbers, which are not consecutive: 16 and 22
    // are left out.
    const QList<QByteArray> fkeys{"\x1bOP",   "\x1bOQ",   "\x1bOR",   "\x1bOS",   "\x1b[15~", "\x1b[17~",
                                  "\x1b[18~", "\x1b[19~", "\x1b[20~", "\x1b[21~", "\x1b[23~", "\x1b[24~"};
    // Qt numbers its function keys consecutively, so i = 4 is F5 and takes the fifth entry, ESC
    // [15~.
    for (int i = 0; i < fkeys.size(); ++i)
        QTest::addRow("F%d", i + 1) << int(Qt::Key_F1) + i << none << QString() << false << false << fkeys.at(i);
    // With a modifier F1 leaves its ESC O form for ESC [1;3P, where 3 is 1 plus 2 for Alt.
    QTest::newRow("Alt+F1") << int(Qt::Key_F1) << alt << QString() << false << false << QByteArray("\x1b[1;3P");
    QTest::newRow("Ctrl+A") << int(Qt::Key_A) << ctrl << QStringLiteral("\x01") << false << false
                            << QByteArray("\x01");
    // Without text the code has to come from the key itself: the low five bits of "Z", 0x5A, are
    // 0x1A.
    QTest::newRow("Ctrl+Z without text") << int(Qt::Key_Z) << ctrl << QString() << false << false
                                         << QByteArray("\x1a");
    QTest::newRow("Ctrl+Shift+Z") << int(Qt::Key_Z) << (ctrl | shift) << QString() << false << false
                                  << QByteArray("\x1a");
    // Built from a count and a character because a byte array made from a plain "\0" literal would
    // be empty. The next row gives its length for the same reason.
    QTest::newRow("Ctrl+Space") << int(Qt::Key_Space) << ctrl << QString() << false << false << QByteArray(1, '\0');
    QTest::newRow("Ctrl+Alt+Space") << int(Qt::Key_Space) << (ctrl | alt) << QString() << false << false
                                    << QByteArray("\x1b\0", 2);
    QTest::newRow("Ctrl+backslash") << int(Qt::Key_Backslash) << ctrl << QString() << false << false
                                    << QByteArray("\x1c");
    QTest::newRow("Ctrl+]") << int(Qt::Key_BracketRight) << ctrl << QString() << false << false
                            << QByteArray("\x1d");
    // The low five bits of "~", 0x7E, are 0x1E.
    QTest::newRow("Ctrl+~") << int(Qt::Key_AsciiTilde) << ctrl << QString() << false << false << QByteArray("\x1e");
    QTest::newRow("Ctrl+[ reported as ESC sends ESC")
        << int(Qt::Key_BracketLeft) << ctrl << QStringLiteral("\x1b") << false << false << QByteArray("\x1b");
    QTest::newRow("Alt+x") << int(Qt::Key_X) << alt << QStringLiteral("x") << false << false << QByteArray("\x1bx");
    // The text is already the control character, so Alt only adds ESC in front and the letter is
    // not converted a second time.
    QTest::newRow("Alt+Ctrl+x reported as a control character")
        << int(Qt::Key_X) << (alt | ctrl) << QStringLiteral("\x18") << false << false << QByteArray("\x1b\x18");
    QTest::newRow("Ctrl+1 has no control code: its text")
        << int(Qt::Key_1) << ctrl << QStringLiteral("1") << false << false << QByteArray("1");
    QTest::newRow("Ctrl+Backspace, local echo") << int(Qt::Key_Backspace) << ctrl << QString() << false << true
                                                << QByteArray("\b");
    QTest::newRow("a letter") << int(Qt::Key_Eacute) << none << QStringLiteral("é") << false << false
                              << QByteArray("\xc3\xa9");
    QTest::newRow("Alt+letter") << int(Qt::Key_Eacute) << alt << QStringLiteral("é") << false << false
                                << QByteArray("\x1b\xc3\xa9");
    // Qt has no key code to offer here, so the bytes can come only from the text, encoded as
    // UTF-8.
    QTest::newRow("Persian letter") << int(Qt::Key_unknown) << none << QStringLiteral("س") << false << false
                                    << QByteArray("\xd8\xb3");
    // Application cursor mode is on, yet the digit is unchanged: that mode concerns the cursor
    // keys, not the keypad.
    QTest::newRow("keypad digit sends its text") << int(Qt::Key_5) << int(Qt::KeypadModifier) << QStringLiteral("5")
                                                 << true << false << QByteArray("5");
    // A modifier pressed alone sends nothing, so the test also expects this event to stay
    // unaccepted.
    QTest::newRow("Shift alone") << int(Qt::Key_Shift) << shift << QString() << false << false << QByteArray();
    QTest::newRow("F13 as xterm numbers it") << int(Qt::Key_F13) << none << QString() << false << false << QByteArray("\x1b[25~");
    QTest::newRow("Pause") << int(Qt::Key_Pause) << none << QString() << false << false << QByteArray();
}


// Checks each row twice, first by asking encodeKey directly and then by delivering a real event,
// so a key that is encoded properly but never sent would still fail.
void TestTerminalInput::encodeKey()
{
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(QString, text);
    QFETCH(bool, appCursor);
    QFETCH(bool, echo);
    QFETCH(QByteArray, bytes);
    TerminalView view;
    if (appCursor)
        view.feed(QStringLiteral("\x1b[?1h"));
    view.setLocalEcho(echo);
    // Never delivered, only handed to encodeKey; the spy is created afterwards and sees just the
    // real press.
    const QKeyEvent event(QEvent::KeyPress, key, Qt::KeyboardModifiers(modifiers), text);
    QCOMPARE(view.encodeKey(&event), bytes);

    // Pressed for real: the same bytes leave once, or the key travels on.
    QSignalSpy spy(&view, &TerminalView::bytesToSend);
    QKeyEvent press(QEvent::KeyPress, key, Qt::KeyboardModifiers(modifiers), text);
    // Events start out accepted, so the flag is cleared first. Otherwise a key the view passed on
    // could still look accepted at the end.
    press.ignore();
    QApplication::sendEvent(&view, &press);
    QCOMPARE(sent(spy), bytes);
    // A key with no bytes must remain unaccepted so that a parent widget can still handle it.
    QCOMPARE(press.isAccepted(), !bytes.isEmpty());
}

void TestTerminalInput::keysReachTheProgramAsXtermSendsThem_data()
{
    QTest::addColumn<int>("index");
    // Only the index is stored as row data; the test looks the entry up again. Names from the
    // table label the rows in the results.
    for (int i = 0; i < int(std::size(kXtermKeys)); ++i)
        QTest::newRow(kXtermKeys[i].name) << i;
}

// Through a real pseudo-terminal, byte for byte what xterm sent.
void TestTerminalInput::keysReachTheProgramAsXtermSendsThem()
{
    QFETCH(int, index);
    const XtermKey &row = kXtermKeys[index];
    if (!m_recorder)
        m_recorder = std::make_unique<KeyRecorder>();
    // press would use a null view if the program had not started; this check fails the row first.
    QVERIFY(m_recorder->view);
    // The program turns application cursor keys on and off as it likes.
    m_recorder->view->feed(row.appCursor ? QStringLiteral("\x1b[?1h") : QStringLiteral("\x1b[?1l"));
    const QByteArray got = m_recorder->press(row.key, row.modifiers, QString::fromLatin1(row.text));
    // Compared as hex so that control bytes are readable in a failure. The explicit size keeps NUL
    // bytes in the expected value, which a plain C string would cut short.
    QCOMPARE(got.toHex(' '), QByteArray(row.bytes, row.size).toHex(' '));
}

void TestTerminalInput::keypadKeysFollowTheKeypadMode_data()
{
    QTest::addColumn<int>("index");
    for (int i = 0; i < int(std::size(kXtermKeypadKeys)); ++i)
        QTest::newRow(kXtermKeypadKeys[i].name) << i;
}

// The program picks the keypad's mode (vim and less send ESC = when they
// start); each row ends it again so the next starts from the normal keypad.
void TestTerminalInput::keypadKeysFollowTheKeypadMode()
{
    QFETCH(int, index);
    const XtermKeypadKey &row = kXtermKeypadKeys[index];
    if (!m_recorder)
        m_recorder = std::make_unique<KeyRecorder>();
    QVERIFY(m_recorder->view);
    // The shared view may still be in application cursor mode from an earlier row, so that is
    // switched off before the row's own setup is fed.
    m_recorder->view->feed(QStringLiteral("\x1b[?1l") + QString::fromLatin1(row.init));
    const QByteArray got = m_recorder->press(row.key, row.modifiers, QString::fromLatin1(row.text));
    // Comes before the comparison on purpose: a failing QCOMPARE returns at once, and the keypad
    // mode would then leak into the next row.
    m_recorder->view->feed(QStringLiteral("\x1b>"));
    QCOMPARE(got.toHex(' '), QByteArray(row.bytes, row.size).toHex(' '));
}

// Keys the terminal takes while it has the focus are the window's elsewhere.
void TestTerminalInput::windowShortcutsOutsideTheTerminal()
{
    // The same four keys are pressed twice, with the focus first in a line edit and then in the
    // terminal, to show that focus alone decides whether the shortcut fires or bytes are sent.
    QWidget window;
    auto *layout = new QVBoxLayout(&window);
    auto *view = new TerminalView(&window);
    auto *other = new QLineEdit(&window);
    layout->addWidget(view);
    layout->addWidget(other);
    const QList<QKeySequence> keys{QKeySequence(QStringLiteral("Ctrl+Alt+B")), QKeySequence(QStringLiteral("Ctrl+J")),
                                   QKeySequence(QStringLiteral("Ctrl+`")), QKeySequence(QStringLiteral("Ctrl+/"))};
    QStringList fired;
    for (const QKeySequence &key : keys) {
        auto *shortcut = new QShortcut(key, &window);
        // With this context a shortcut is active while the focus is anywhere in its window, the
        // terminal included, so the view really has to claim the key.
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, &window,
                [&fired, key] { fired << key.toString(QKeySequence::PortableText); });
    }
    window.resize(800, 500);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QSignalSpy spy(view, &TerminalView::bytesToSend);
    const auto press = [](QWidget *target, const QKeySequence &key) {
        // A key sequence can hold several combinations; these have one each, split here into key
        // and modifiers for keyClick.
        const QKeyCombination combination = key[0];
        QTest::keyClick(target, combination.key(), combination.keyboardModifiers());
    };
    other->setFocus();
    // Focus may arrive only after some events are handled, so the test waits for it instead of
    // checking once.
    QTRY_VERIFY(other->hasFocus());
    for (const QKeySequence &key : keys)
        press(other, key);
    QCOMPARE(fired, QStringList({"Ctrl+Alt+B", "Ctrl+J", "Ctrl+`", "Ctrl+/"}));
    QCOMPARE(spy.count(), 0);
    fired.clear();
    view->setFocus();
    QTRY_VERIFY(view->hasFocus());
    for (const QKeySequence &key : keys)
        press(view, key);
    QCOMPARE(fired, QStringList());
    // In order: ESC 02 for Ctrl+Alt+B, 0A for Ctrl+J, 00 for Ctrl+` and 1F for Ctrl+/. The length
    // is given because the fourth byte is NUL.
    QCOMPARE(sent(spy), QByteArray("\x1b\x02\x0a\x00\x1f", 5));
}

void TestTerminalInput::shiftPageKeysScrollAndShiftInsertPastes()
{
    TerminalView view;
    view.resize(800, 500);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    view.feed(QStringLiteral("line\r\n").repeated(100));
    // Makes sure there is enough history for two half pages, or the offsets below would stop early
    // at the top.
    QVERIFY(view.screen().historyCount() > 40);
    QSignalSpy spy(&view, &TerminalView::bytesToSend);
    const int half = view.rows() / 2;
    QVERIFY(half > 0);
    QTest::keyClick(&view, Qt::Key_PageUp, Qt::ShiftModifier);
    QCOMPARE(view.scrollOffset(), half);
    QTest::keyClick(&view, Qt::Key_PageUp, Qt::ShiftModifier);
    QCOMPARE(view.scrollOffset(), 2 * half);
    QTest::keyClick(&view, Qt::Key_PageDown, Qt::ShiftModifier);
    QCOMPARE(view.scrollOffset(), half);
    // Far more presses than the history needs: the offset must stop at the oldest line and, on the
    // way back, at 0.
    for (int i = 0; i < 50; ++i)
        QTest::keyClick(&view, Qt::Key_PageUp, Qt::ShiftModifier);
    QCOMPARE(view.scrollOffset(), view.screen().historyCount());
    for (int i = 0; i < 50; ++i)
        QTest::keyClick(&view, Qt::Key_PageDown, Qt::ShiftModifier);
    QCOMPARE(view.scrollOffset(), 0);
    QCOMPARE(spy.count(), 0);

    // Page keys with other modifiers are the program's.
    QTest::keyClick(&view, Qt::Key_PageUp, Qt::ControlModifier);
    // The first 5 is Page Up and the second is Ctrl, 1 plus 4.
    QCOMPARE(sent(spy), QByteArray("\x1b[5;5~"));
    spy.clear();

    QGuiApplication::clipboard()->setText(QStringLiteral("from shift insert"));
    view.feed(QStringLiteral("\x1b[?2004h"));
    QTest::keyClick(&view, Qt::Key_Insert, Qt::ShiftModifier);
    QCOMPARE(sent(spy), QByteArray("\x1b[200~from shift insert\x1b[201~"));
    spy.clear();

    // xterm 379, with a program on the alternate screen: Shift+PgUp shows the
    // main screen's last saved lines above the alternate screen's top rows,
    // and nothing reaches the program.
    TerminalView alt;
    alt.resize(800, 500);
    alt.show();
    QVERIFY(QTest::qWaitForWindowExposed(&alt));
    QSignalSpy altSpy(&alt, &TerminalView::bytesToSend);
    for (int i = 1; i <= 200; ++i)
        alt.feed(QStringLiteral("%1\r\n").arg(i));
    // Switches to the alternate screen and homes the cursor, so the words land in its top row.
    alt.feed(QStringLiteral("\x1b[?1049h\x1b[HALT SCREEN\r\n"));
    const int saved = alt.screen().historyCount();
    QCOMPARE(saved, 201 - alt.rows());
    // Reads a row as the user sees it by dragging across it and taking the selection, so the
    // scroll offset is included in what is checked.
    const auto rowText = [&alt](int row) {
        QTest::mousePress(&alt, Qt::LeftButton, {}, cellCentre(alt, 0, row));
        QTest::mouseMove(&alt, QPoint(alt.width() - 1, cellCentre(alt, 0, row).y()));
        QTest::mouseRelease(&alt, Qt::LeftButton, {}, QPoint(alt.width() - 1, cellCentre(alt, 0, row).y()));
        return alt.selectedText().trimmed();
    };
    const int altHalf = alt.rows() / 2;
    QTest::keyClick(&alt, Qt::Key_PageUp, Qt::ShiftModifier);
    QCOMPARE(alt.scrollOffset(), altHalf);
    QCOMPARE(rowText(0), QString::number(saved - altHalf + 1));
    QCOMPARE(rowText(altHalf - 1), QString::number(saved));
    QCOMPARE(rowText(altHalf), QStringLiteral("ALT SCREEN"));
    QTest::keyClick(&alt, Qt::Key_PageDown, Qt::ShiftModifier);
    QCOMPARE(alt.scrollOffset(), 0);
    QCOMPARE(rowText(0), QStringLiteral("ALT SCREEN"));
    // Neither the scrolling nor the mouse drags may have sent anything to the program.
    QCOMPARE(altSpy.count(), 0);
}

void TestTerminalInput::keysKeptByTheView()
{
    QWidget window;
    auto *layout = new QVBoxLayout(&window);
    auto *view = new TerminalView(&window);
    // Gives Tab somewhere to go; without a second widget that takes focus, the check that focus
    // stays would prove little.
    auto *other = new QLineEdit(&window);
    layout->addWidget(view);
    layout->addWidget(other);
    window.resize(800, 500);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    view->setFocus();
    QTRY_VERIFY(view->hasFocus());
    view->feed(QStringLiteral("copy me\r\nnext line"));
    QSignalSpy spy(view, &TerminalView::bytesToSend);

    // Tab and Shift+Tab go to the program; the focus stays.
    QTest::keyClick(view, Qt::Key_Tab);
    QTest::keyClick(view, Qt::Key_Backtab, Qt::ShiftModifier);
    QCOMPARE(sent(spy), QByteArray("\t\x1b[Z"));
    QVERIFY(view->hasFocus());
    spy.clear();

    // Ctrl+C copies a selection and sends nothing; Ctrl+Shift+C never sends.
    QTest::mousePress(view, Qt::LeftButton, {}, cellCentre(*view, 0, 0));
    // "copy me" fills cells 0 to 6, so the drag ends in the empty cell just behind it.
    QTest::mouseRelease(view, Qt::LeftButton, {}, cellCentre(*view, 7, 0));
    // Emptied first, so the text found afterwards can only come from this copy.
    QGuiApplication::clipboard()->clear();
    QTest::keyClick(view, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("copy me"));
    QTest::keyClick(view, Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier);
    QCOMPARE(spy.count(), 0);
    // Without a selection the two shortcuts part ways: Ctrl+Shift+C still sends nothing, while
    // plain Ctrl+C sends the interrupt byte 03.
    view->clearSelection();
    QTest::keyClick(view, Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier);
    QCOMPARE(spy.count(), 0);
    QTest::keyClick(view, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(sent(spy), QByteArray("\x03"));
    spy.clear();

    // At the prompt Ctrl+V and Ctrl+Shift+V paste; 16 is not sent.
    QGuiApplication::clipboard()->setText(QStringLiteral("pasted"));
    QTest::keyClick(view, Qt::Key_V, Qt::ControlModifier);
    QTest::keyClick(view, Qt::Key_V, Qt::ControlModifier | Qt::ShiftModifier);
    QCOMPARE(sent(spy), QByteArray("pastedpasted"));
    spy.clear();
    // A full-screen program gets Ctrl+V; Ctrl+Shift+V still pastes.
    view->feed(QStringLiteral("\x1b[?1049h"));
    QTest::keyClick(view, Qt::Key_V, Qt::ControlModifier);
    // 0x16 is the control code of V: the low five bits of 0x56.
    QCOMPARE(sent(spy), QByteArray("\x16"));
    spy.clear();
    QTest::keyClick(view, Qt::Key_V, Qt::ControlModifier | Qt::ShiftModifier);
    QCOMPARE(sent(spy), QByteArray("pasted"));
    spy.clear();
    // Back on the main screen Ctrl+V pastes again, so the choice follows the current screen and is
    // not remembered.
    view->feed(QStringLiteral("\x1b[?1049l"));
    QTest::keyClick(view, Qt::Key_V, Qt::ControlModifier);
    QCOMPARE(sent(spy), QByteArray("pasted"));
    spy.clear();

    // Ctrl+Shift+A selects everything; Ctrl+A is the program's.
    QTest::keyClick(view, Qt::Key_A, Qt::ControlModifier | Qt::ShiftModifier);
    QCOMPARE(spy.count(), 0);
    QCOMPARE(view->selectedText().trimmed(), QStringLiteral("copy me\nnext line"));
    QTest::keyClick(view, Qt::Key_A, Qt::ControlModifier);
    QCOMPARE(sent(spy), QByteArray("\x01"));
    // Sending bytes for a key also drops the selection made just before.
    QVERIFY(!view->hasSelection());
    spy.clear();

    // A key that sends bytes while scrolled back returns to the bottom.
    view->feed(QStringLiteral("\r\nmore").repeated(60));
    // 240 is two wheel notches of 120 units, and each notch scrolls three lines, which gives the
    // offset of 6 expected below.
    QWheelEvent wheel(QPointF(20, 20), view->mapToGlobal(QPointF(20, 20)), {}, {0, 240}, Qt::NoButton, {},
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(view, &wheel);
    QCOMPARE(view->scrollOffset(), 6);
    view->selectAll();
    // Shift sends no bytes, so it must disturb neither the scroll position nor the selection; the
    // letter that follows resets both.
    QTest::keyClick(view, Qt::Key_Shift);
    QCOMPARE(view->scrollOffset(), 6);
    QTest::keyClick(view, Qt::Key_Q);
    QCOMPARE(view->scrollOffset(), 0);
    QVERIFY(!view->hasSelection());
    QCOMPARE(sent(spy), QByteArray("q"));
}


void TestTerminalInput::menuPastesInEveryScreen_data()
{
    QTest::addColumn<bool>("alternate");
    QTest::newRow("at the prompt") << false;
    QTest::newRow("in a full-screen program's screen") << true;
}

// The context menu's Paste pastes where Ctrl+V goes to the program.
void TestTerminalInput::menuPastesInEveryScreen()
{
    QFETCH(bool, alternate);
    TerminalView view;
    view.resize(800, 500);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    if (alternate)
        view.feed(QStringLiteral("\x1b[?1049h"));
    // Confirms that the row really runs on the screen it names before the paste is judged.
    QCOMPARE(view.screen().altScreenShown(), alternate);
    QGuiApplication::clipboard()->setText(QStringLiteral("from the menu"));
    QSignalSpy spy(&view, &TerminalView::bytesToSend);
    bool chosen = false;
    // The menu runs its own loop: the choice is made from inside it.
    QTimer::singleShot(0, &view, [&chosen] {
        auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
        // If no menu is open, chosen stays false and the check at the end fails.
        if (!menu)
            return;
        for (QAction *action : menu->actions()) {
            if (action->text() == QLatin1String("Paste")) {
                // Return triggers the active entry, so Paste is made active first.
                menu->setActiveAction(action);
                QTest::keyClick(menu, Qt::Key_Return);
                chosen = true;
                return;
            }
        }
        // Reached only if no entry reads "Paste". The menu must still be closed, or its loop would
        // keep the test from going on.
        menu->close();
    });
    const QPoint at = cellCentre(view, 2, 2);
    QContextMenuEvent event(QContextMenuEvent::Mouse, at, view.mapToGlobal(at));
    // Returns only after the menu has closed, so the timer's function must already be queued and
    // chosen can be read straight after.
    QApplication::sendEvent(&view, &event);
    QVERIFY(chosen);
    QCOMPARE(sent(spy), QByteArray("from the menu"));
}

void TestTerminalInput::paste_data()
{
    QTest::addColumn<QString>("clipboard");
    QTest::addColumn<bool>("bracketed");
    QTest::addColumn<bool>("echo");
    QTest::addColumn<QByteArray>("bytes");
    // \r\n counts as one line end and gives a single CR; turning each character into its own CR
    // would send an empty extra line.
    QTest::newRow("line ends become CR") << QStringLiteral("a\r\nb\rc\n") << false << false << QByteArray("a\rb\rc\r");
    QTest::newRow("line ends become CR LF with local echo")
        << QStringLiteral("a\r\nb\rc\n") << false << true << QByteArray("a\r\nb\r\nc\r\n");
    QTest::newRow("bracketed once around the whole paste")
        << QStringLiteral("one\ntwo\n") << true << false << QByteArray("\x1b[200~one\rtwo\r\x1b[201~");
    // Only the ESC is removed from the copied marker. The rest, "[201~", stays as harmless text
    // inside the bracket, and the one real end marker comes last.
    QTest::newRow("a copied end marker cannot end the bracket")
        << QStringLiteral("safe\x1b[201~rm -rf ~\n") << true << false
        << QByteArray("\x1b[200~safe[201~rm -rf ~\r\x1b[201~");
    // U+009B alone means the same as ESC [, so it has to go as well; the "201~" behind it is
    // ordinary text and stays.
    QTest::newRow("C1 CSI, DEL, NUL and BEL are dropped, TAB kept")
        << QStringLiteral("a\u009b201~b\x7f\x07\tc") + QChar(u'\0') << false << false << QByteArray("a201~b\tc");
    QTest::newRow("Ctrl+C and Ctrl+D in the text do not act as keys")
        << QStringLiteral("x\x03y\x04") << false << false << QByteArray("xy");
    // Once the controls are gone nothing is left, and then not even an empty pair of bracket
    // markers is sent.
    QTest::newRow("only controls send nothing") << QStringLiteral("\x1b\x03") << true << false << QByteArray();
    QTest::newRow("empty clipboard sends nothing") << QString() << true << false << QByteArray();
    QTest::newRow("Persian text") << QStringLiteral("سلام\n") << false << false
                                  << QByteArray("\xd8\xb3\xd9\x84\xd8\xa7\xd9\x85\r");
}


void TestTerminalInput::paste()
{
    QFETCH(QString, clipboard);
    QFETCH(bool, bracketed);
    QFETCH(bool, echo);
    QFETCH(QByteArray, bytes);
    TerminalView view;
    if (bracketed)
        view.feed(QStringLiteral("\x1b[?2004h"));
    view.setLocalEcho(echo);
    QGuiApplication::clipboard()->setText(clipboard);
    QSignalSpy spy(&view, &TerminalView::bytesToSend);
    view.pasteClipboard();
    // The whole paste, markers included, leaves in one signal, and an empty result sends no signal
    // at all.
    QCOMPARE(spy.count(), bytes.isEmpty() ? 0 : 1);
    QCOMPARE(sent(spy), bytes);
}


void TestTerminalInput::localEchoFeedsOnlyTheViewsOwnModel()
{
    TerminalView view;
    view.setLocalEcho(true);
    QSignalSpy spy(&view, &TerminalView::bytesToSend);
    QTest::keyClicks(&view, QStringLiteral("lsx"));
    QTest::keyClick(&view, Qt::Key_Backspace);
    QTest::keyClick(&view, Qt::Key_Return);
    QCOMPARE(sent(spy), QByteArray("lsx\b\r\n"));
    // The echoed \b removed the "x" from the view's own screen, although all three letters went
    // out.
    QCOMPARE(view.screen().visibleText().trimmed(), QStringLiteral("ls"));
    // Rows count from 0, so the echoed CR LF has moved the cursor to the second row.
    QCOMPARE(view.screen().cursorY(), 1);

    // A session's model is echoed by its session: the view only scrolls down.
    VtScreen sessionModel;
    // From here on the view shows a model that it does not own. Local echo is still switched on,
    // which is what makes the unchanged snapshot below meaningful.
    view.attachScreen(&sessionModel);
    view.feed(QStringLiteral("\r\nx").repeated(40));
    QWheelEvent wheel(QPointF(20, 20), view.mapToGlobal(QPointF(20, 20)), {}, {0, 120}, Qt::NoButton, {},
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(&view, &wheel);
    QCOMPARE(view.scrollOffset(), 3);
    const QString before = sessionModel.snapshotText();
    view.sendBytes("typed");
    QCOMPARE(sessionModel.snapshotText(), before);
    QCOMPARE(view.scrollOffset(), 0);
    // The spy was never cleared, so the bytes from the first half come before "typed".
    QCOMPARE(sent(spy), QByteArray("lsx\b\r\ntyped"));
}


void TestTerminalInput::inputMethod()
{
    TerminalView view;
    // Fills more than a screen, so that there is history to scroll back into.
    view.feed(QStringLiteral("\r\nx").repeated(40));
    QSignalSpy spy(&view, &TerminalView::bytesToSend);
    const auto scrollBack = [&view] {
        QWheelEvent wheel(QPointF(20, 20), view.mapToGlobal(QPointF(20, 20)), {}, {0, 120}, Qt::NoButton, {},
                          Qt::NoScrollPhase, false);
        QApplication::sendEvent(&view, &wheel);
    };
    scrollBack();
    // Text still being composed is not input yet, so nothing may be sent until it is committed.
    QInputMethodEvent preedit(QStringLiteral("سل"), {});
    QApplication::sendEvent(&view, &preedit);
    QCOMPARE(spy.count(), 0);
    QInputMethodEvent commit;
    commit.setCommitString(QStringLiteral("سلام"));
    QApplication::sendEvent(&view, &commit);
    QCOMPARE(sent(spy), QStringLiteral("سلام").toUtf8());
    // Without local echo a commit leaves the view scrolled back, three lines for one wheel notch.
    QCOMPARE(view.scrollOffset(), 3);
    // While the view is scrolled back the cursor's row is out of sight, so the input method gets
    // an empty rectangle and no misleading position.
    QVERIFY(view.inputMethodQuery(Qt::ImCursorRectangle).toRect().isNull());
    QCOMPARE(view.inputMethodQuery(Qt::ImEnabled).toBool(), true);

    // With local echo the same commit is also shown in the view, which returns to the bottom; the
    // cursor is visible again and its rectangle is reported.
    view.setLocalEcho(true);
    QApplication::sendEvent(&view, &commit);
    QCOMPARE(view.scrollOffset(), 0);
    QCOMPARE(view.inputMethodQuery(Qt::ImCursorRectangle).toRect(), view.cursorRect());
}

VORLEX_TEST_GUI_MAIN(TestTerminalInput)
#include "tst_terminalinput.moc"
