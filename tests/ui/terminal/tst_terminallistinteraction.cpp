// What the user does to the Terminals page's rows, on real sessions: hover
// preview, clicks, the keyboard cursor and the row menu.
#include "core/settings/appsettings.h"
#include "tests/support/testenv.h"
#include "tests/support/testshots.h"
#include "tests/ui/terminal/terminalrig.h"
#include "ui/terminal/terminallistwidget.h"
#include "ui/terminal/terminalpage.h"
#include "ui/terminal/terminalpreviewpopup.h"

#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// The list in a window of a chosen width. The list itself stays 320 wide, so a test changes only
// the room around it, which decides whether hovering may show a card.
struct Shown {
    explicit Shown(TerminalSessionService *service, int width = 1200)
    {
        auto *layout = new QHBoxLayout(&window);
        list = new TerminalListWidget(service, &window);
        list->setFixedWidth(320);
        layout->addWidget(list);
        layout->addStretch();
        window.resize(width, 560);
        // Shown from the start, since hovering, focus and the visibility checks need a visible
        // window.
        window.show();
    }
    QWidget window;
    TerminalListWidget *list = nullptr;
};

// The menu now open, or null when there is no popup or it is of another kind; the cast passes a
// null through.
QMenu *openMenu()
{
    return qobject_cast<QMenu *>(QApplication::activePopupWidget());
}

// Separators become "-", so that one comparison covers the entries, their order and their
// grouping.
QStringList menuTexts(const QMenu *menu)
{
    QStringList texts;
    for (const QAction *action : menu->actions())
        texts.append(action->isSeparator() ? QStringLiteral("-") : action->text());
    return texts;
}

// Compares the whole text and returns null without a match. Some entries change their text with
// the state of the session, so ask for the one that fits: "Pin to top" before pinning, "Unpin"
// after.
QAction *menuAction(const QMenu *menu, const QString &text)
{
    for (QAction *action : menu->actions()) {
        if (action->text() == text)
            return action;
    }
    return nullptr;
}

} // namespace

// Drives the rows with real or synthetic input and watches the list's signals. Mostly nothing is
// connected to those signals, so a request is counted but changes no session or tab; the tests set
// open tabs by hand.
class TestTerminalListInteraction : public QObject {
    Q_OBJECT
private slots:
    void hoverPreview();
    void previewNotShown_data();
    void previewNotShown();
    void previewOfAnOpenPageAndRightToLeft();
    void clicks();
    void keys();
    void rowMenu();
};

void TestTerminalListInteraction::hoverPreview()
{
    TerminalRig rig;
    Shown shown(&rig.service);
    TerminalListWidget *list = shown.list;
    TerminalSession *a = rig.start();
    TerminalSession *b = rig.start();
    QVERIFY(a && b);
    // Pointer moves and global positions mean something only once the window is on screen.
    QVERIFY(QTest::qWaitForWindowExposed(&shown.window));
    // The doubled backslash reaches the shell as \e, which printf turns into the escape character,
    // so the card has coloured text to draw.
    QVERIFY(rig.run(a, QStringLiteral("clear; printf '\\e[32mgreen\\e[0m'"), QStringLiteral("green")));
    QWidget *row = list->row(a->id()).row;
    // The pointer goes to a label inside the row, which has to count as hovering over the row
    // itself.
    QTest::mouseMove(list->row(a->id()).subtitle);
    // Hovering works in two steps: the id is pending first, and the card appears only when the
    // delay has run out.
    QTRY_COMPARE(list->pendingPreviewId(), a->id());
    TerminalPreviewPopup *popup = list->previewPopup();
    QTRY_VERIFY(popup->isVisible());
    QCOMPARE(popup->sessionId(), a->id());
    // The card starts 12 pixels to the right of the row and 8 pixels above its top edge.
    const QPoint expected = row->mapToGlobal(QPoint(row->width() + 12, -8));
    QCOMPARE(popup->pos(), expected);
    QVERIFY(TestShots::save(&shown.window, QStringLiteral("terminal"), QStringLiteral("list-with-card-window")));
    QVERIFY(TestShots::save(popup, QStringLiteral("terminal"), QStringLiteral("list-with-card")));

    // Leaving the row hides it; the list scrolling or hiding does too.
    QTest::mouseMove(&shown.window, QPoint(1000, 500));
    QTRY_VERIFY(!popup->isVisible());
    QVERIFY(list->pendingPreviewId().isEmpty());

    // The session closing while its card waits: no card.
    QTest::mouseMove(list->row(b->id()).subtitle);
    QTRY_COMPARE(list->pendingPreviewId(), b->id());
    // Closed during the delay. The pending id has to be dropped at once, or the timer would try to
    // show a card for a session that is gone.
    rig.service.close(b->id());
    QVERIFY(list->pendingPreviewId().isEmpty());
    QVERIFY(!popup->isVisible());

    // A preview can be scheduled without a row to place it by, and showPreviewNow() skips the
    // delay. The card then has to disappear together with the list.
    list->schedulePreview(a->id(), nullptr);
    list->showPreviewNow();
    QVERIFY(popup->isVisible());
    shown.list->hide();
    QVERIFY(!popup->isVisible());
}

// Each row breaks one condition for the card: the two narrow widths, the preference, or the time
// the pointer stays.
void TestTerminalListInteraction::previewNotShown_data()
{
    QTest::addColumn<int>("windowWidth");
    QTest::addColumn<bool>("preferenceOn");
    QTest::addColumn<bool>("leaveEarly");
    QTest::newRow("compact layout") << 700 << true << false;
    QTest::newRow("mobile layout") << 420 << true << false;
    QTest::newRow("preference off") << 1200 << false << false;
    QTest::newRow("pointer leaves before the delay") << 1200 << true << true;
}

void TestTerminalListInteraction::previewNotShown()
{
    QFETCH(int, windowWidth);
    QFETCH(bool, preferenceOn);
    QFETCH(bool, leaveEarly);
    AppSettings settings;
    // The preference is set before the list exists. The list is handed no settings object, so it
    // has to find the value in what AppSettings stores.
    settings.setPreference(QStringLiteral("terminal_use_preview_box"), preferenceOn);
    TerminalRig rig;
    Shown shown(&rig.service, windowWidth);
    TerminalListWidget *list = shown.list;
    TerminalSession *a = rig.start();
    QVERIFY(a);
    QVERIFY(QTest::qWaitForWindowExposed(&shown.window));
    QWidget *row = list->row(a->id()).row;
    // The event is built by hand so that it arrives at once and the pending id can be read before
    // the delay ends. It wants the same point three times: in the row, in the window and on the
    // screen.
    QEnterEvent enter(QPointF(5, 5), row->mapTo(&shown.window, QPointF(5, 5)), row->mapToGlobal(QPointF(5, 5)));
    QApplication::sendEvent(row, &enter);
    if (leaveEarly) {
        QCOMPARE(list->pendingPreviewId(), a->id());
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(row, &leave);
        QVERIFY(list->pendingPreviewId().isEmpty());
        // Clearing the id is not enough, the delay itself has to stop. Only the list's own timers
        // are looked at; those deeper in the tree may run for other reasons.
        for (const QTimer *timer : list->findChildren<QTimer *>(Qt::FindDirectChildrenOnly))
            QVERIFY(!timer->isActive());
        return;
    }
    // At 700 and 420 the hover is turned down immediately, so nothing becomes pending and there is
    // no delay to wait for.
    if (windowWidth < 900) {
        QVERIFY(list->pendingPreviewId().isEmpty());
        return;
    }
    // The delay runs out and finds the preference off.
    QCOMPARE(list->pendingPreviewId(), a->id());
    // The pending id is dropped at the end of the delay even though no card came, so the next
    // hover starts clean.
    QTRY_VERIFY(list->pendingPreviewId().isEmpty());
    QVERIFY(!list->previewPopup()->isVisible());
}

void TestTerminalListInteraction::previewOfAnOpenPageAndRightToLeft()
{
    // The direction belongs to the whole application. It is set before the widgets are built and
    // put back at the end, so that the later tests run left to right.
    QApplication::setLayoutDirection(Qt::RightToLeft);
    TerminalRig rig;
    // Built by hand instead of with Shown, because a real page takes the place of the empty
    // stretch.
    QWidget window;
    auto *layout = new QHBoxLayout(&window);
    auto *list = new TerminalListWidget(&rig.service, &window);
    list->setFixedWidth(320);
    layout->addWidget(list);
    TerminalSession *a = rig.start();
    QVERIFY(a);
    // The page and the card show the same session at the same time, so opening the card must work
    // while the page is using it.
    auto *page = new TerminalPage(a->id(), &rig.service, &window);
    layout->addWidget(page, 1);
    // Narrow enough that the card fits on the 800-pixel test screen unmoved.
    window.resize(1000, 560);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // PAGE7 appears only in the output, as the command holds PAGE$((2+5)). The line mixes
    // right-to-left and Latin letters for the picture.
    QVERIFY(rig.run(a, QStringLiteral("echo 'سلام' PAGE$((2+5))"), QStringLiteral("PAGE7")));
    // Nothing connects the page to the list here, so the list has to be told that the tab is open
    // and being viewed.
    list->setTabOpen(a->id(), true);
    list->setViewingSession(a->id());
    QWidget *row = list->row(a->id()).row;
    QTest::mouseMove(row);
    QTRY_VERIFY(list->previewPopup()->isVisible());
    TerminalPreviewPopup *popup = list->previewPopup();
    // Left of the row in a right-to-left layout.
    QCOMPARE(popup->pos(), row->mapToGlobal(QPoint(-(popup->width() + 12), -8)));
    QVERIFY(TestShots::save(&window, QStringLiteral("terminal"), QStringLiteral("list-with-card-rtl")));
    QVERIFY(TestShots::save(popup, QStringLiteral("terminal"), QStringLiteral("list-card-of-open-page-rtl")));
    QApplication::setLayoutDirection(Qt::LeftToRight);
}

void TestTerminalListInteraction::clicks()
{
    TerminalRig rig;
    Shown shown(&rig.service);
    TerminalListWidget *list = shown.list;
    TerminalSession *a = rig.start();
    TerminalSession *b = rig.start();
    QVERIFY(a && b);
    QSignalSpy activated(list, &TerminalListWidget::sessionActivated);
    QSignalSpy hide(list, &TerminalListWidget::sessionHideRequested);
    QSignalSpy close(list, &TerminalListWidget::sessionCloseRequested);

    // The click lands on the title label and still has to act on the row: it moves the highlight
    // and asks for the session.
    QTest::mouseClick(list->row(a->id()).title, Qt::LeftButton);
    QCOMPARE(activated.count(), 1);
    QCOMPARE(activated.at(0).at(0).toString(), a->id());
    QCOMPARE(list->highlightId(), a->id());

    // The kill button neither highlights nor activates.
    answerNext([](QWidget *box) {
        auto *message = qobject_cast<QMessageBox *>(box);
        if (message)
            message->button(QMessageBox::No)->click();
        return message != nullptr;
    });
    // The click on the button must not reach the row beneath. The highlight stays on a although
    // the button belongs to b, and "No" sends no close request.
    QTest::mouseClick(list->row(b->id()).kill, Qt::LeftButton);
    QCOMPARE(activated.count(), 1);
    QCOMPARE(list->highlightId(), a->id());
    QCOMPARE(close.count(), 0);

    // Middle click: hide an open tab, open a hidden one.
    list->setTabOpen(b->id(), true);
    // The list reports the wish and does not close the tab itself, so one hide request is all that
    // happens.
    QTest::mouseClick(list->row(b->id()).row, Qt::MiddleButton);
    QCOMPARE(hide.count(), 1);
    // No tab of a was ever marked open, so the same button asks to open it: activations go from
    // one to two and the hide count stays.
    QTest::mouseClick(list->row(a->id()).subtitle, Qt::MiddleButton);
    QCOMPARE(activated.count(), 2);
    QCOMPARE(hide.count(), 1);
}

// Here the sessions exist before the list does, so it has to build its rows from what the service
// already holds. The active id is cleared first, so that the cursor starts from nothing.
void TestTerminalListInteraction::keys()
{
    TerminalRig rig;
    TerminalSession *a = rig.start();
    TerminalSession *b = rig.start();
    TerminalSession *c = rig.start();
    QVERIFY(a && b && c);
    // The name gives the filter below a word that matches b alone.
    QVERIFY(rig.service.rename(b->id(), QStringLiteral("beta")));
    rig.service.setActiveId(QString());
    Shown shown(&rig.service);
    TerminalListWidget *list = shown.list;
    QSignalSpy activated(list, &TerminalListWidget::sessionActivated);
    QSignalSpy close(list, &TerminalListWidget::sessionCloseRequested);
    QVERIFY(list->activeId().isEmpty());

    // Delete with nothing highlighted or active asks nothing.
    QTest::keyClick(list, Qt::Key_Delete);
    QCOMPARE(close.count(), 0);

    // Down with neither highlight nor active id: the first row.
    QTest::keyClick(list, Qt::Key_Down);
    QCOMPARE(list->highlightId(), a->id());
    // Moving the cursor also moves the active id, but it does not open anything; that takes
    // Return.
    QCOMPARE(list->activeId(), a->id());
    QCOMPARE(activated.count(), 0);
    // Up on the first row stays there, the cursor does not wrap round to the last.
    QTest::keyClick(list, Qt::Key_Up);
    QCOMPARE(list->highlightId(), a->id());
    // Three steps from a: to b, to c, and the third stays on c because it is the last row.
    QTest::keyClick(list, Qt::Key_Down);
    QTest::keyClick(list, Qt::Key_Down);
    QTest::keyClick(list, Qt::Key_Down);
    QCOMPARE(list->highlightId(), c->id());
    QTest::keyClick(list, Qt::Key_Return);
    QCOMPARE(activated.count(), 1);
    QCOMPARE(activated.at(0).at(0).toString(), c->id());

    // Keys the focused filter does not use move the cursor: the filter hides
    // the highlighted row, Down jumps to the first visible one.
    list->focusList();
    auto *filter = list->findChild<QLineEdit *>(QStringLiteral("terminalListFilter"));
    QTRY_VERIFY(filter->hasFocus());
    QTest::keyClicks(filter, QStringLiteral("beta"));
    QTest::keyClick(filter, Qt::Key_Down);
    QCOMPARE(list->highlightId(), b->id());
    // The keypad's Enter is a key of its own in Qt and has to work like Return, also from inside
    // the filter.
    QTest::keyClick(filter, Qt::Key_Enter);
    QCOMPARE(activated.last().at(0).toString(), b->id());

    // F2 renames the highlighted session.
    QSignalSpy renamed(list, &TerminalListWidget::sessionRenameRequested);
    // Prepared before the key press, since the rename dialog holds up F2 until it is answered.
    answerNext([](QWidget *box) {
        auto *dialog = qobject_cast<QInputDialog *>(box);
        if (dialog) {
            dialog->setTextValue(QStringLiteral("gamma"));
            dialog->accept();
        }
        return dialog != nullptr;
    });
    // The filter has the focus, yet the key reaches the list and acts on the highlighted b.
    QTest::keyClick(filter, Qt::Key_F2);
    QCOMPARE(renamed.count(), 1);
    QCOMPARE(renamed.at(0).at(0).toString(), b->id());
}

void TestTerminalListInteraction::rowMenu()
{
    TerminalRig rig;
    Shown shown(&rig.service);
    TerminalListWidget *list = shown.list;
    TerminalSession *a = rig.start();
    TerminalSession *b = rig.start();
    QVERIFY(a && b);
    QSignalSpy activated(list, &TerminalListWidget::sessionActivated);
    QSignalSpy restart(list, &TerminalListWidget::sessionRestartRequested);
    QSignalSpy duplicate(list, &TerminalListWidget::sessionDuplicateRequested);

    QStringList texts;
    bool hideEnabled = true;
    // Runs while the menu is open and holds up the emit below, so texts and hideEnabled are filled
    // in by the time that returns. The menu is fetched through openMenu(), not from the argument.
    answerNext([&](QWidget *) {
        QMenu *menu = openMenu();
        if (!menu)
            return false;
        texts = menuTexts(menu);
        hideEnabled = menuAction(menu, QStringLiteral("Hide tab"))->isEnabled();
        if (menu->objectName() != QLatin1String("terminalSessionMenu"))
            return false;
        // Picks the entry and confirms it with Return, which also closes the menu and lets the
        // waiting call go on.
        menu->setActiveAction(menuAction(menu, QStringLiteral("Pin to top")));
        QTest::keyClick(menu, Qt::Key_Return);
        return true;
    });
    QWidget *rowB = list->row(b->id()).row;
    // Stands in for a right click. The signal carries a position within the row, unlike
    // showRowMenu(), which takes one on the screen.
    emit rowB->customContextMenuRequested(QPoint(10, 10));
    QCOMPARE(texts, (QStringList{QStringLiteral("Show tab"), QStringLiteral("Hide tab"), QStringLiteral("-"),
                                 QStringLiteral("Rename…"), QStringLiteral("Pin to top"), QStringLiteral("Duplicate"),
                                 QStringLiteral("-"), QStringLiteral("Copy output"), QStringLiteral("Restart"),
                                 QStringLiteral("-"), QStringLiteral("Kill terminal")}));
    // b has no tab, so "Hide tab" is listed but cannot be chosen, and the first entry reads "Show
    // tab".
    QVERIFY(!hideEnabled);
    QVERIFY(list->isPinned(b->id()));
    QCOMPARE(list->orderedVisibleIds().first(), b->id());

    // Prepares the choice first and then opens the menu, which blocks until the choice is made.
    // The text has to match the menu as it is at that moment.
    const auto choose = [&](const QString &entry) {
        answerNext([entry](QWidget *) {
            QMenu *menu = openMenu();
            if (!menu)
                return false;
            menu->setActiveAction(menuAction(menu, entry));
            QTest::keyClick(menu, Qt::Key_Return);
            return true;
        });
        // rowB is still used after b was pinned, so moving a row to the top has to keep its
        // widget.
        list->showRowMenu(b->id(), rowB->mapToGlobal(QPoint(10, 10)));
    };
    list->setTabOpen(b->id(), true);
    // With a tab open, "Show tab" turns into "Focus tab"; both lead to the same activation signal.
    choose(QStringLiteral("Focus tab"));
    QCOMPARE(activated.count(), 1);
    choose(QStringLiteral("Unpin"));
    QVERIFY(!list->isPinned(b->id()));
    // Restart and Duplicate only send requests, so b is still the same running session for the
    // next choice.
    choose(QStringLiteral("Restart"));
    QCOMPARE(restart.count(), 1);
    choose(QStringLiteral("Duplicate"));
    QCOMPARE(duplicate.count(), 1);

    // No menu for a session the service no longer knows.
    list->showRowMenu(QStringLiteral("term-77"), QPoint(10, 10));
    QVERIFY(!openMenu());
}

VORLEX_TEST_GUI_MAIN(TestTerminalListInteraction)
#include "tst_terminallistinteraction.moc"
