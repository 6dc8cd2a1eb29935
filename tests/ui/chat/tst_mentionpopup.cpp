/*
 * Drives the mention list popup with synthetic keys, mouse presses and input method events, and
 * checks what it shows, where it opens and what it reports. Qt Test calls init before each test
 * row and cleanup after it, so a test starts with a new window, a new editor and a popup bound to
 * that editor. Most tests then open the popup with showEntries on the same grouped list and read
 * back its rows, current index and signals. The popup does not take the focus: keys sent to it
 * either steer the list or end up in the editor. Tests with a _data partner run once per row of
 * that table.
 */
#include "tests/support/testenv.h"
#include "tests/support/testshots.h"
#include "ui/chat/mentionpopup.h"

#include <QFile>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QPlainTextEdit>
#include <QScreen>
#include <QShortcut>
#include <QSignalSpy>
#include <QVBoxLayout>

#include <memory>

namespace {

MentionEntry header(const QString &label)
{
    return {MentionEntry::Header, label, {}, {}, {}};
}

// The fourth field is the target, and an empty path falls back to the label: file("f0.txt") gets
// the target "f0.txt", while b.txt below keeps "lib/b.txt".
MentionEntry file(const QString &label, const QString &detail = {}, const QString &path = {})
{
    return {MentionEntry::File, label, detail, path.isEmpty() ? label : path, {}};
}

// Files: a.txt, b.txt; Terminals: zsh. Rows: 0 header, 1 a, 2 b, 3 header, 4 zsh.
QList<MentionEntry> grouped()
{
    return {header(QStringLiteral("Files")), file(QStringLiteral("a.txt"), QStringLiteral("src/a.txt")),
            file(QStringLiteral("b.txt"), {}, QStringLiteral("lib/b.txt")), header(QStringLiteral("Terminals")),
            MentionEntry{MentionEntry::Terminal, QStringLiteral("zsh"), QStringLiteral("running"), QStringLiteral("t-1"), {}}};
}

} // namespace

class TestMentionPopup : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void rowsAndTooltips();
    void headersOnlyCloseThePopup();
    void arrowsWrapAndSkipHeaders_data();
    void arrowsWrapAndSkipHeaders();
    void activation_data();
    void activation();
    void typingReachesTheComposer();
    void inputMethodReachesTheComposer();
    void shortcutsDoNotFireWhileOpen();
    void size_data();
    void size();
    void placement_data();
    void placement();
    void clicks();
    void outsidePresses();
    void editorGoneStillWorks();
    void shots();

private:
    // Stands in for a text caret, in screen coordinates. QRect edges are inclusive, so with a
    // height of 16 bottom() is y + 15, which the gap sums in placement() build on.
    QRect anchorAt(int x, int y) const { return QRect(x, y, 2, 16); }

    std::unique_ptr<QWidget> m_window;
    // The editor and the popup are children of m_window and die with it; these pointers do not own
    // them.
    QPlainTextEdit *m_editor = nullptr;
    MentionPopup *m_popup = nullptr;
};

void TestMentionPopup::init()
{
    m_window = std::make_unique<QWidget>();
    auto *layout = new QVBoxLayout(m_window.get());
    m_editor = new QPlainTextEdit(m_window.get());
    layout->addWidget(m_editor);
    m_window->resize(400, 200);
    m_window->move(50, 300);
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    m_window->activateWindow();
    m_editor->setFocus();
    m_popup = new MentionPopup(m_window.get());
    // Without this link the popup would have no editor to pass typed text to.
    m_popup->setEditor(m_editor);
}

void TestMentionPopup::cleanup()
{
    // Deletes the editor and the popup as children, so the raw pointers are stale from here on and
    // are cleared next.
    m_window.reset();
    m_popup = nullptr;
    m_editor = nullptr;
}

void TestMentionPopup::rowsAndTooltips()
{
    QCOMPARE(m_popup->objectName(), QStringLiteral("mentionPopup"));
    QVERIFY(!m_popup->isOpen());
    QVERIFY(m_popup->windowFlags() & Qt::WindowDoesNotAcceptFocus);
    QCOMPARE(m_popup->focusPolicy(), Qt::NoFocus);
    // The width argument is the composer's width; 300 lies inside the limits that size() checks,
    // so it is taken as it is.
    m_popup->showEntries(grouped(), anchorAt(60, 320), 300);
    QVERIFY(m_popup->isOpen());
    QCOMPARE(m_popup->count(), 5);
    // Label and detail are joined by two spaces. When there is a detail it is also the tooltip:
    // this entry's target is just "a.txt", yet the tooltip reads "src/a.txt".
    QCOMPARE(m_popup->item(1)->text(), QStringLiteral("a.txt  src/a.txt"));
    QCOMPARE(m_popup->item(1)->toolTip(), QStringLiteral("src/a.txt"));
    // No detail: the label alone, the path as the tooltip.
    QCOMPARE(m_popup->item(2)->text(), QStringLiteral("b.txt"));
    QCOMPARE(m_popup->item(2)->toolTip(), QStringLiteral("lib/b.txt"));
    QListWidgetItem *files = m_popup->item(0);
    QCOMPARE(files->text(), QStringLiteral("Files"));
    // With no flags set, Qt treats the row as neither enabled nor selectable.
    QCOMPARE(files->flags(), Qt::NoItemFlags);
    QCOMPARE(files->foreground().color(), QColor(138, 137, 131));
    QVERIFY(files->font().bold());
    QCOMPARE(files->data(Qt::UserRole).toInt(), 0);
    QCOMPARE(m_popup->item(4)->data(Qt::UserRole).toInt(), int(MentionEntry::Terminal));
    // The second role holds the entry's position in the list given to showEntries, headers
    // included, so zsh has 4 and not 2.
    QCOMPARE(m_popup->item(4)->data(Qt::UserRole + 1).toInt(), 4);
    // The first candidate is current; the composer keeps the focus.
    QCOMPARE(m_popup->currentIndex(), 1);
    QCOMPARE(m_popup->currentEntry().label, QStringLiteral("a.txt"));
    // Window activation arrives asynchronously from the window system, so the focus is polled for
    // instead of read once.
    QTRY_VERIFY_WITH_TIMEOUT(m_editor->hasFocus(), 10000);
}

void TestMentionPopup::headersOnlyCloseThePopup()
{
    m_popup->showEntries({header(QStringLiteral("Files"))}, anchorAt(60, 320), 300);
    QVERIFY(!m_popup->isOpen());
    m_popup->showEntries(grouped(), anchorAt(60, 320), 300);
    QVERIFY(m_popup->isOpen());
    // Here the popup is already open: a list without a candidate must close it and also drop the
    // old rows and entries, or a later activation could act on stale data.
    m_popup->showEntries({header(QStringLiteral("Files")), header(QStringLiteral("Terminals"))}, anchorAt(60, 320), 300);
    QVERIFY(!m_popup->isOpen());
    QCOMPARE(m_popup->count(), 0);
    QVERIFY(m_popup->entries().isEmpty());
    m_popup->showEntries({}, anchorAt(60, 320), 300);
    QVERIFY(!m_popup->isOpen());
    // With no candidate, both calls report false, which tells the caller that the key was not
    // used.
    QVERIFY(!m_popup->selectNext());
    QVERIFY(!m_popup->activateCurrent());
}

// Traced over grouped(), where rows 0 and 3 are headers: "dd" goes 1, 2, 4 and passes over 3;
// "ddd" goes on from 4 to 1, past header 0; "uu" goes 1, 4, 2.
void TestMentionPopup::arrowsWrapAndSkipHeaders_data()
{
    QTest::addColumn<QString>("keys");
    QTest::addColumn<int>("row");
    // d Down, u Up; starting on row 1 (a.txt).
    QTest::newRow("down once") << "d" << 2;
    QTest::newRow("down over a header") << "dd" << 4;
    QTest::newRow("down wraps to the first candidate") << "ddd" << 1;
    QTest::newRow("up wraps to the last candidate") << "u" << 4;
    QTest::newRow("up over a header") << "uu" << 2;
}

void TestMentionPopup::arrowsWrapAndSkipHeaders()
{
    QFETCH(QString, keys);
    QFETCH(int, row);
    m_popup->showEntries(grouped(), anchorAt(60, 320), 300);
    for (const QChar k : keys) {
        // Both paths: the chat page's calls and the popup's own keys.
        if (k == QLatin1Char('d'))
            QVERIFY(m_popup->selectNext());
        else
            QTest::keyClick(m_popup, Qt::Key_Up);
    }
    QCOMPARE(m_popup->currentIndex(), row);
    QVERIFY(m_popup->isOpen());
}

void TestMentionPopup::activation_data()
{
    QTest::addColumn<int>("key");
    QTest::newRow("Return") << int(Qt::Key_Return);
    QTest::newRow("Enter") << int(Qt::Key_Enter);
    QTest::newRow("Tab") << int(Qt::Key_Tab);
}

// Down moves from a.txt to b.txt, so the entry reported must be the current one and not simply the
// first.
void TestMentionPopup::activation()
{
    QFETCH(int, key);
    QSignalSpy activated(m_popup, &MentionPopup::entryActivated);
    m_popup->showEntries(grouped(), anchorAt(60, 320), 300);
    QTest::keyClick(m_popup, Qt::Key_Down);
    QTest::keyClick(m_popup, Qt::Key(key));
    QCOMPARE(activated.count(), 1);
    QCOMPARE(activated.at(0).at(0).value<MentionEntry>().label, QStringLiteral("b.txt"));
    QVERIFY(!m_popup->isOpen());
    QCOMPARE(m_popup->count(), 0);
    // The popup reports the entry but inserts nothing itself, and the Return, Enter or Tab that
    // activated it must not leak into the composer as text.
    QVERIFY(m_editor->toPlainText().isEmpty());
    // Escape only closes.
    m_popup->showEntries(grouped(), anchorAt(60, 320), 300);
    QTest::keyClick(m_popup, Qt::Key_Escape);
    QVERIFY(!m_popup->isOpen());
    // The spy is still connected, so a count that stays at 1 shows that Escape activated nothing.
    QCOMPARE(activated.count(), 1);
    QTRY_VERIFY_WITH_TIMEOUT(m_editor->hasFocus(), 10000);
}

void TestMentionPopup::typingReachesTheComposer()
{
    m_popup->showEntries(grouped(), anchorAt(60, 320), 300);
    // The keys go to the popup itself, so text can reach the editor only if the popup forwards
    // them.
    QTest::keyClicks(m_popup, QStringLiteral("src"));
    QCOMPARE(m_editor->toPlainText(), QStringLiteral("src"));
    QTest::keyClick(m_popup, Qt::Key_Backspace);
    QCOMPARE(m_editor->toPlainText(), QStringLiteral("sr"));
    // The list did not move with the letters (keyboard search stays off).
    QCOMPARE(m_popup->currentIndex(), 1);
    QVERIFY(m_popup->isOpen());
}

void TestMentionPopup::inputMethodReachesTheComposer()
{
    m_popup->showEntries(grouped(), anchorAt(60, 320), 300);
    // Composed text comes as an input method event and not as key presses, so it needs its own
    // forwarding path.
    QInputMethodEvent commit;
    commit.setCommitString(QStringLiteral("سلام"));
    QCoreApplication::sendEvent(m_popup, &commit);
    QCOMPARE(m_editor->toPlainText(), QStringLiteral("سلام"));
    // An input method asks the widget it talks to for context, so the popup has to give the
    // editor's answer instead of its own.
    QCOMPARE(m_popup->inputMethodQuery(Qt::ImSurroundingText).toString(),
             m_editor->inputMethodQuery(Qt::ImSurroundingText).toString());
}

// Qt sends ShortcutOverride before it matches shortcuts; a widget that accepts it gets the key as
// ordinary input. The open popup claims letters this way, so that typing is not taken by a
// shortcut, and leaves Down unclaimed.
void TestMentionPopup::shortcutsDoNotFireWhileOpen()
{
    m_popup->showEntries(grouped(), anchorAt(60, 320), 300);
    QKeyEvent letter(QEvent::ShortcutOverride, Qt::Key_K, Qt::NoModifier, QStringLiteral("k"));
    // Starting from ignored means that an accepted flag afterwards can only come from the event's
    // handling.
    letter.ignore();
    QVERIFY(QCoreApplication::sendEvent(m_popup, &letter));
    QVERIFY(letter.isAccepted());
    QKeyEvent down(QEvent::ShortcutOverride, Qt::Key_Down, Qt::NoModifier);
    down.ignore();
    QCoreApplication::sendEvent(m_popup, &down);
    QVERIFY(!down.isAccepted());
    // Once closed, the popup must stop claiming letters, or shortcuts would stay blocked.
    m_popup->hidePopup();
    QKeyEvent closed(QEvent::ShortcutOverride, Qt::Key_K, Qt::NoModifier, QStringLiteral("k"));
    closed.ignore();
    QCoreApplication::sendEvent(m_popup, &closed);
    QVERIFY(!closed.isAccepted());
}

// The width follows the composer between 280 and 520: 120 becomes 280, 900 becomes 520 and 400
// stays. The height counts at most 12 rows.
void TestMentionPopup::size_data()
{
    QTest::addColumn<int>("candidates");
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("expectedWidth");
    QTest::addColumn<int>("rows");
    QTest::newRow("twenty rows, narrow composer") << 20 << 120 << 280 << 12;
    QTest::newRow("three rows, wide composer") << 3 << 900 << 520 << 3;
    QTest::newRow("one row") << 1 << 400 << 400 << 1;
}

void TestMentionPopup::size()
{
    QFETCH(int, candidates);
    QFETCH(int, width);
    QFETCH(int, expectedWidth);
    QFETCH(int, rows);
    QList<MentionEntry> entries;
    for (int i = 0; i < candidates; ++i)
        entries << file(QStringLiteral("f%1.txt").arg(i));
    m_popup->showEntries(entries, anchorAt(60, 300), width);
    // The row height depends on font and style, so it is read from the filled popup, with 22 as
    // the least. At 22, one row gives 32, three give 76 and twelve give 274; at 24, twelve would
    // give 298 and the 280 cap applies.
    const int rowHeight = qMax(22, m_popup->sizeHintForRow(0));
    QCOMPARE(m_popup->width(), expectedWidth);
    QCOMPARE(m_popup->height(), qMin(280, rowHeight * rows + 10));
}

void TestMentionPopup::placement_data()
{
    QTest::addColumn<QPoint>("anchor");
    QTest::addColumn<bool>("below");
    QTest::newRow("near the top opens below") << QPoint(40, 40) << true;
    QTest::newRow("near the bottom opens above") << QPoint(40, -60) << false;
    QTest::newRow("near the right edge moves left") << QPoint(-30, 200) << true;
}

void TestMentionPopup::placement()
{
    QFETCH(QPoint, anchor);
    QFETCH(bool, below);
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    // Negative offsets count from the right or bottom edge. On a 1920 by 1080 area at the origin,
    // (-30, 200) puts the anchor at x = 1889; a popup 300 wide would run off the screen, so its
    // right edge is held at 1911.
    const QPoint at(anchor.x() < 0 ? area.right() + anchor.x() : area.left() + anchor.x(),
                    anchor.y() < 0 ? area.bottom() + anchor.y() : area.top() + anchor.y());
    const QRect rect = anchorAt(at.x(), at.y());
    m_popup->showEntries(grouped(), rect, 300);
    const QRect g = m_popup->geometry();
    if (below)
        QCOMPARE(g.top(), rect.bottom() + 6);
    else
        QCOMPARE(g.bottom(), rect.top() - 6 - 1);
    QVERIFY(g.left() >= area.left() + 8);
    QVERIFY2(g.right() <= area.right() - 8, qPrintable(QStringLiteral("%1 > %2").arg(g.right()).arg(area.right() - 8)));
    if (anchor.x() >= 0)
        QCOMPARE(g.left(), rect.left());
    else
        QCOMPARE(g.right(), area.right() - 8);
}

void TestMentionPopup::clicks()
{
    QSignalSpy activated(m_popup, &MentionPopup::entryActivated);
    m_popup->showEntries(grouped(), anchorAt(60, 60), 300);
    QVERIFY(QTest::qWaitForWindowExposed(m_popup));
    // visualItemRect is in viewport coordinates, so the click has to go to the viewport. Row 3 is
    // a header, and clicking it neither activates nor closes.
    QTest::mouseClick(m_popup->viewport(), Qt::LeftButton, {}, m_popup->visualItemRect(m_popup->item(3)).center());
    QCOMPARE(activated.count(), 0);
    QVERIFY(m_popup->isOpen());
    QTest::mouseClick(m_popup->viewport(), Qt::LeftButton, {}, m_popup->visualItemRect(m_popup->item(4)).center());
    QCOMPARE(activated.count(), 1);
    QCOMPARE(activated.at(0).at(0).value<MentionEntry>().insertText, QString());
    QCOMPARE(activated.at(0).at(0).value<MentionEntry>().target, QStringLiteral("t-1"));
    QVERIFY(!m_popup->isOpen());
}

void TestMentionPopup::outsidePresses()
{
    m_popup->showEntries(grouped(), anchorAt(60, 60), 300);
    QVERIFY(QTest::qWaitForWindowExposed(m_popup));
    // A press in the composer keeps the list open, so the user can move the caret while choosing.
    QTest::mousePress(m_editor->viewport(), Qt::LeftButton, {}, QPoint(10, 10));
    QTest::mouseRelease(m_editor->viewport(), Qt::LeftButton, {}, QPoint(10, 10));
    QVERIFY(m_popup->isOpen());
    auto *elsewhere = new QWidget(m_window.get());
    m_window->layout()->addWidget(elsewhere);
    elsewhere->setMinimumHeight(30);
    // The layout shows and sizes the new widget from the event loop; pressing before that would
    // hit a widget without a usable area.
    QTRY_VERIFY_WITH_TIMEOUT(elsewhere->isVisible() && elsewhere->height() > 0, 10000);
    QTest::mousePress(elsewhere, Qt::LeftButton, {}, QPoint(5, 5));
    QVERIFY(!m_popup->isOpen());
    QCOMPARE(m_popup->count(), 0);
}

void TestMentionPopup::editorGoneStillWorks()
{
    m_popup->showEntries(grouped(), anchorAt(60, 60), 300);
    // Deleting a child also removes it from its parent, so cleanup() does not delete it again. The
    // open popup has to notice the loss: typed and composed text then has nowhere to go, while
    // arrows and activation still work.
    delete m_editor;
    m_editor = nullptr;
    QTest::keyClick(m_popup, Qt::Key_A);
    QTest::keyClick(m_popup, Qt::Key_Down);
    QCOMPARE(m_popup->currentIndex(), 2);
    QInputMethodEvent commit;
    commit.setCommitString(QStringLiteral("x"));
    QCoreApplication::sendEvent(m_popup, &commit);
    QSignalSpy activated(m_popup, &MentionPopup::entryActivated);
    QVERIFY(m_popup->activateCurrent());
    QCOMPARE(activated.count(), 1);
}

void TestMentionPopup::shots()
{
    QFile sheet(QStringLiteral(":/themes/dark.qss"));
    QVERIFY(sheet.open(QIODevice::ReadOnly));
    // The style sheet is set before showEntries, so the rows are measured with the theme's fonts
    // and padding.
    m_popup->setStyleSheet(QString::fromUtf8(sheet.readAll()));
    m_popup->showEntries(grouped(), anchorAt(60, 60), 320);
    QTest::keyClick(m_popup, Qt::Key_Down);
    QVERIFY(TestShots::save(m_popup, QStringLiteral("chat-widgets"), QStringLiteral("mention-list")));
}

// The class with Q_OBJECT is defined in this source file, so its moc output has to be included
// after it.
VORLEX_TEST_GUI_MAIN(TestMentionPopup)
#include "tst_mentionpopup.moc"
