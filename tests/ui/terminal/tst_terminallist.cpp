// The Terminals page on real sessions: rows, chrome, chips, counts, the
// filter, pins and the session actions with their questions.
#include "tests/support/testenv.h"
#include "tests/support/testshots.h"
#include "tests/ui/terminal/terminalrig.h"
#include "ui/terminal/terminallistwidget.h"

#include <QClipboard>
#include <QDialogButtonBox>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalSpy>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// The list in a desktop-wide window.
struct Shown {
    // The rig is declared before this struct in the tests, so the window and its list are
    // destroyed first and the list never outlives the service it was given.
    explicit Shown(TerminalSessionService *service)
    {
        auto *layout = new QHBoxLayout(&window);
        list = new TerminalListWidget(service, &window);
        // The list keeps its 320 pixels and the stretch takes the other space, so the width of the
        // window can be chosen without changing how rows are laid out.
        list->setFixedWidth(320);
        layout->addWidget(list);
        layout->addStretch();
        window.resize(1200, 560);
        // Shown at once because isVisible() on a child is true only when every ancestor is visible
        // too; without this the visibility checks below would all read false.
        window.show();
    }
    QWidget window;
    TerminalListWidget *list = nullptr;
};

// Searches the whole tree below root and returns the first match, or null when there is none. The
// tests use the result without a check, so the name has to be one that the widget really sets.
template <typename T> T *named(const QWidget *root, const char *name)
{
    return root->findChild<T *>(QLatin1String(name));
}

// Finds a row by its dynamic property, so it works even where the list itself has no entry left.
// The id must not be empty: a widget without the property also reads as an empty string and would
// match.
QWidget *rowOf(const TerminalListWidget *list, const QString &id)
{
    for (QWidget *w : list->findChildren<QWidget *>()) {
        if (w->property("sessionId").toString() == id)
            return w;
    }
    return nullptr;
}

// Gives the row's place in the layout that holds it, or -1 without a row. The tests set it beside
// orderedVisibleIds() to show that the widgets really moved and not just the list of ids.
int rowIndex(const TerminalListWidget *list, const QString &id)
{
    QWidget *row = rowOf(list, id);
    return row ? row->parentWidget()->layout()->indexOf(row) : -1;
}

// Answers a message box from inside an answerNext() handler. False means the widget was something
// else and nothing was clicked.
bool clickBox(QWidget *box, QMessageBox::StandardButton which)
{
    auto *message = qobject_cast<QMessageBox *>(box);
    if (!message)
        return false;
    // The box must offer this button, because button() returns null for one it does not have.
    message->button(which)->click();
    return true;
}

} // namespace

// Qt Test runs each private slot as a test, and a slot ending in _data supplies the rows for the
// one it is named after. Tests that need sessions build their own rig, so ids, pins and tabs do
// not carry over.
class TestTerminalList : public QObject {
    Q_OBJECT
private slots:
    void empty();
    void rowsChromeAndMeta();
    void filter_data();
    void filter();
    void pins();
    void killAsksWhileRunning();
    void renameAndCopy();
    void outputIsPlainText();
    void elideLine_data();
    void elideLine();
    void accentDependsOnlyOnTheId();
};

void TestTerminalList::empty()
{
    TerminalRig rig;
    // Two passes: a service without sessions, then no service at all. Both have to look and behave
    // alike. The cast gives the null the same type as the first element, which the braced list
    // needs.
    for (TerminalSessionService *service : {&rig.service, static_cast<TerminalSessionService *>(nullptr)}) {
        Shown shown(service);
        TerminalListWidget *list = shown.list;
        QVERIFY(named<QWidget>(list, "terminalListHeader")->isVisible());
        QVERIFY(named<QPushButton>(list, "primaryButton")->isVisible());
        QVERIFY(!named<QLineEdit>(list, "terminalListFilter")->isVisible());
        QVERIFY(!named<QWidget>(list, "terminalListMeta")->isVisible());
        QVERIFY(!named<QScrollArea>(list, "terminalListScroll")->isVisible());
        QCOMPARE(named<QLabel>(list, "sidePanelTitle")->text(), QStringLiteral("Terminal"));
        QSignalSpy asked(list, &TerminalListWidget::newTerminalRequested);
        QTest::mouseClick(named<QPushButton>(list, "primaryButton"), Qt::LeftButton);
        // The big button and the icon button in the header both ask for a new terminal, so one
        // click on each makes two signals.
        QTest::mouseClick(named<QWidget>(list, "sidePanelIconButton"), Qt::LeftButton);
        QCOMPARE(asked.count(), 2);
        // An empty id has to be ignored, in the second pass also without a service to look it up
        // in. No answer is prepared here, so a question would be left open.
        list->requestKill(QString());
        list->copyOutput(QString());
        if (service)
            QVERIFY(TestShots::save(list, QStringLiteral("terminal"), QStringLiteral("list-empty")));
    }
}

// One long walk through the states of a row. Each step starts from the tabs, the viewed session
// and the unread marks the step before left behind, so the order of the blocks matters.
void TestTerminalList::rowsChromeAndMeta()
{
    TerminalRig rig;
    Shown shown(&rig.service);
    TerminalListWidget *list = shown.list;
    TerminalSession *a = rig.start();
    QVERIFY(a);
    QVERIFY(rowOf(list, a->id()));
    // The filter is hidden with one session and shown with three; the test does not pin down what
    // happens at two.
    QVERIFY(!named<QLineEdit>(list, "terminalListFilter")->isVisible());
    TerminalSession *b = rig.start();
    TerminalSession *c = rig.start();
    QVERIFY(b && c);
    QVERIFY(named<QLineEdit>(list, "terminalListFilter")->isVisible());
    // Starting a session makes it the active one, so the id is that of the last started.
    QCOMPARE(list->activeId(), c->id());

    // No tab yet: the chip says so; the prompt came while nothing was viewed.
    TerminalListWidget::RowBits rowA = list->row(a->id());
    // The same RowBits are read until the end of the test, so the list has to restyle the existing
    // widgets on a change. Rebuilding the row would leave these pointers dangling.
    QCOMPARE(rowA.chip->text(), QStringLiteral("Hidden"));
    // The prompt arrives from the shell some time later, hence the polling. Unread wins over
    // hidden in the row's object name, while the chip still says that there is no tab.
    QTRY_COMPARE(rowA.row->objectName(), QStringLiteral("terminalSessionRowUnread"));
    // Opening the tab and closing it again leaves the row read, and so brings out the hidden style
    // that unread covered.
    list->setTabOpen(a->id(), true);
    list->setTabOpen(a->id(), false);
    QCOMPARE(rowA.row->objectName(), QStringLiteral("terminalSessionRowHidden"));
    // The dot follows the process and not the tab: it is live although the row is hidden.
    QCOMPARE(rowA.dot->objectName(), QStringLiteral("terminalStatusDotLive"));
    QCOMPARE(rowA.title->text(), a->title());
    QCOMPARE(rowA.accent->styleSheet(), QStringLiteral("background: %1; border-radius: 2px;")
                                            .arg(TerminalListWidget::accentForId(a->id()).name()));

    // A tab that is open but not viewed gives the plain row without a chip; only viewing the
    // session makes the row active.
    list->setTabOpen(a->id(), true);
    QCOMPARE(rowA.row->objectName(), QStringLiteral("terminalSessionRow"));
    QVERIFY(!rowA.chip->isVisible());
    list->setViewingSession(a->id());
    QCOMPARE(rowA.row->objectName(), QStringLiteral("terminalSessionRowActive"));

    // Output of another session while a's tab is current: New badge and unread chrome.
    QVERIFY(rig.run(b, QStringLiteral("echo UNREAD$((2*3))"), QStringLiteral("UNREAD6")));
    TerminalListWidget::RowBits rowB = list->row(b->id());
    QTRY_VERIFY(list->isUnread(b->id()));
    QCOMPARE(rowB.row->objectName(), QStringLiteral("terminalSessionRowUnread"));
    QVERIFY(rowB.unread->isVisible());
    QCOMPARE(rowB.unread->text(), QStringLiteral("New"));
    // The subtitle is the folder, a separator and the last line. The limit of 42 applies to the
    // line alone, not to the folder before it.
    QCOMPARE(rowB.subtitle->text(), QStringLiteral("proj  ·  ") + TerminalListWidget::elideLine(b->previewLine(), 42));
    QVERIFY(TestShots::save(list, QStringLiteral("terminal"), QStringLiteral("list-full")));
    // Viewing b clears its badge and takes the active style away from a, whose tab is still open
    // and whose row therefore turns plain.
    list->setViewingSession(b->id());
    QVERIFY(!list->isUnread(b->id()));
    QVERIFY(!rowB.unread->isVisible());
    QCOMPARE(rowB.row->objectName(), QStringLiteral("terminalSessionRowActive"));
    QCOMPARE(rowA.row->objectName(), QStringLiteral("terminalSessionRow"));

    // c exits without a tab: still "Hidden", grey dot; two running, two hidden, one exited.
    list->setViewingSession(QString());
    // From here only a has a tab: b loses its own now, and c never had one.
    list->setTabOpen(b->id(), false);
    QVERIFY(rig.service.write(c->id(), "exit\r", nullptr));
    // The shell has to end by itself, so the wait is longer than the five seconds QTRY_COMPARE
    // gives by default.
    QTRY_COMPARE_WITH_TIMEOUT(c->state(), TerminalSession::State::Exited, 20000);
    TerminalListWidget::RowBits rowC = list->row(c->id());
    // Without a tab, "Hidden" comes before "Exited" in the chip; the dot alone shows that the
    // process has ended.
    QCOMPARE(rowC.chip->text(), QStringLiteral("Hidden"));
    QCOMPARE(rowC.dot->objectName(), QStringLiteral("terminalStatusDotOff"));
    auto *meta = named<QLabel>(list, "terminalListMetaLabel");
    // The counts overlap: a and b run, b and c have no tab, c has exited. So c is counted twice
    // and three sessions add up to five.
    QCOMPARE(meta->text(), QStringLiteral("2 running  ·  2 hidden  ·  1 exited"));
    QVERIFY(named<QPushButton>(list, "ghostButton")->isVisible());
    // With its tab open, the exited session shows "Exited".
    list->setTabOpen(c->id(), true);
    QCOMPARE(rowC.chip->text(), QStringLiteral("Exited"));
    QCOMPARE(meta->text(), QStringLiteral("2 running  ·  1 hidden  ·  1 exited"));

    // Clear exited asks nothing; the service's answer removes the row. The
    // closed session is freed meanwhile: its id is kept here.
    const QString exited = c->id();
    QSignalSpy close(list, &TerminalListWidget::sessionCloseRequested);
    // The list only asks for a session to be closed. This connection does the closing, and the row
    // goes when the service reports it.
    connect(list, &TerminalListWidget::sessionCloseRequested, &rig.service, &TerminalSessionService::close);
    QTest::mouseClick(named<QPushButton>(list, "ghostButton"), Qt::LeftButton);
    QCOMPARE(close.count(), 1);
    QCOMPARE(close.at(0).at(0).toString(), exited);
    QTRY_VERIFY(!rowOf(list, exited));
    // The tab was marked open above, so the list has to forget that mark together with the row.
    QVERIFY(!list->isTabOpen(exited));
    QCOMPARE(meta->text(), QStringLiteral("2 running  ·  1 hidden"));
    // The button goes away with the last exited session, and the label drops its "exited" part
    // instead of showing a zero.
    QVERIFY(!named<QPushButton>(list, "ghostButton")->isVisible());
}

// The numbers in "visible" are positions in the order of starting, not ids: 0 is the session
// renamed to Build, 2 the one that prints zebra2.
void TestTerminalList::filter_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QList<int>>("visible");
    // The typed text is trimmed and compared without regard to case, so it finds the folder
    // "proj", which all three sessions share.
    QTest::newRow("capitals and spaces match the folder") << QStringLiteral("  PROJ  ") << QList<int>{0, 1, 2};
    // Ids count from term-1, so term-2 is the session at position 1.
    QTest::newRow("an id") << QStringLiteral("term-2") << QList<int>{1};
    QTest::newRow("the last screen line") << QStringLiteral("zebra") << QList<int>{2};
    QTest::newRow("a title") << QStringLiteral("build") << QList<int>{0};
    // A filter that matches nothing leaves an empty list; it does not fall back to showing
    // everything.
    QTest::newRow("nothing") << QStringLiteral("no such terminal") << QList<int>{};
}

void TestTerminalList::filter()
{
    QFETCH(QString, typed);
    QFETCH(QList<int>, visible);
    TerminalRig rig;
    Shown shown(&rig.service);
    QList<TerminalSession *> sessions{rig.start(), rig.start(), rig.start()};
    for (TerminalSession *s : sessions)
        QVERIFY(s);
    // The capital letter is deliberate: the row "a title" types "build" and must still find it.
    QVERIFY(rig.service.rename(sessions[0]->id(), QStringLiteral("Build")));
    // The command as typed holds only ZEBRA in capitals, so zebra2 appears first in the output.
    // printf adds no line break, which keeps the word on the last screen line, where the filter
    // looks.
    QVERIFY(rig.run(sessions[2], QStringLiteral("clear; printf 'ZEBRA%s' 2 | tr A-Z a-z"), QStringLiteral("zebra2")));
    shown.list->focusList();
    // The keys go to the filter only once it has the focus, which may take a turn of the event
    // loop.
    QTRY_VERIFY(named<QLineEdit>(shown.list, "terminalListFilter")->hasFocus());
    QTest::keyClicks(named<QLineEdit>(shown.list, "terminalListFilter"), typed);
    QStringList expected;
    for (const int i : visible)
        expected.append(sessions[i]->id());
    // The ids and the widgets are checked separately, because the keyboard cursor could follow the
    // one while the user sees the other.
    QCOMPARE(shown.list->orderedVisibleIds(), expected);
    for (int i = 0; i < 3; ++i)
        QCOMPARE(shown.list->row(sessions[i]->id()).row->isVisible(), visible.contains(i));
    if (typed == QLatin1String("build"))
        QVERIFY(TestShots::save(shown.list, QStringLiteral("terminal"), QStringLiteral("list-filtered")));
}

void TestTerminalList::pins()
{
    TerminalRig rig;
    Shown shown(&rig.service);
    TerminalListWidget *list = shown.list;
    TerminalSession *a = rig.start();
    TerminalSession *b = rig.start();
    TerminalSession *c = rig.start();
    QVERIFY(a && b && c);
    QCOMPARE(rowIndex(list, b->id()), 1);
    list->togglePin(b->id());
    // A pinned session moves to the front and the others keep their order among themselves.
    QCOMPARE(list->orderedVisibleIds(), (QStringList{b->id(), a->id(), c->id()}));
    QCOMPARE(rowIndex(list, b->id()), 0);
    QCOMPARE(list->row(b->id()).chip->text(), QStringLiteral("Pinned · Hidden"));
    // Unpinning puts b back at its place by start order, index 1, and does not leave it at the
    // top.
    list->togglePin(b->id());
    QCOMPARE(rowIndex(list, b->id()), 1);
    list->togglePin(c->id());
    QCOMPARE(rowIndex(list, c->id()), 0);
    // The id is copied because c must not be used once its session is closed.
    const QString closed = c->id();
    rig.service.close(closed);
    // Checked without waiting: the pin and the row have to be gone by the time close() returns.
    QVERIFY(!list->isPinned(closed));
    QCOMPARE(list->orderedVisibleIds(), (QStringList{a->id(), b->id()}));
}

void TestTerminalList::killAsksWhileRunning()
{
    TerminalRig rig;
    Shown shown(&rig.service);
    TerminalListWidget *list = shown.list;
    TerminalSession *a = rig.start();
    QVERIFY(a);
    // Nothing is connected to this signal, so a "Yes" is counted but closes nothing, and the same
    // session serves the whole test.
    QSignalSpy close(list, &TerminalListWidget::sessionCloseRequested);

    QString question;
    // The answer has to be prepared before the call, since the question is modal and requestKill()
    // returns only after it is closed.
    answerNext([&question](QWidget *box) {
        if (auto *message = qobject_cast<QMessageBox *>(box))
            question = message->windowTitle() + QLatin1Char('|') + message->text();
        return clickBox(box, QMessageBox::No);
    });
    list->requestKill(a->id());
    QCOMPARE(question, QStringLiteral("Kill terminal|“%1” is still running. Kill the process and discard this "
                                      "session?")
                           .arg(a->title()));
    QCOMPARE(close.count(), 0);

    answerNext([](QWidget *box) { return clickBox(box, QMessageBox::Yes); });
    // The kill button of the row asks the same question; "Yes" sends one request.
    QTest::mouseClick(list->row(a->id()).kill, Qt::LeftButton);
    QCOMPARE(close.count(), 1);

    // An exited session goes without a question.
    QVERIFY(rig.service.write(a->id(), "exit\r", nullptr));
    QTRY_COMPARE_WITH_TIMEOUT(a->state(), TerminalSession::State::Exited, 20000);
    list->requestKill(a->id());
    QCOMPARE(close.count(), 2);
    // An id the service does not know causes neither a question nor a signal.
    list->requestKill(QStringLiteral("term-99"));
    QCOMPARE(close.count(), 2);
}

void TestTerminalList::renameAndCopy()
{
    TerminalRig rig;
    Shown shown(&rig.service);
    TerminalListWidget *list = shown.list;
    TerminalSession *a = rig.start();
    QVERIFY(a);
    QSignalSpy renamed(list, &TerminalListWidget::sessionRenameRequested);
    QString prefilled;
    answerNext([&prefilled](QWidget *box) {
        auto *dialog = qobject_cast<QInputDialog *>(box);
        if (!dialog)
            return false;
        prefilled = dialog->textValue();
        // The spaces are there to show that the list passes the text on as typed; it does not trim
        // the name itself.
        dialog->setTextValue(QStringLiteral("  server  "));
        dialog->accept();
        return true;
    });
    list->startRename(a->id());
    QCOMPARE(prefilled, a->title());
    QCOMPARE(renamed.count(), 1);
    QCOMPARE(renamed.at(0), (QList<QVariant>{a->id(), QStringLiteral("  server  ")}));

    answerNext([](QWidget *box) {
        auto *dialog = qobject_cast<QInputDialog *>(box);
        if (dialog)
            dialog->reject();
        return dialog != nullptr;
    });
    // A cancelled dialog sends nothing, so the count stays at one.
    list->startRename(a->id());
    QCOMPARE(renamed.count(), 1);

    QVERIFY(rig.run(a, QStringLiteral("echo COPY$((3*3))"), QStringLiteral("COPY9")));
    // Emptied first, so that text left on the clipboard cannot satisfy the comparison below.
    QGuiApplication::clipboard()->clear();
    list->copyOutput(a->id());
    QCOMPARE(QGuiApplication::clipboard()->text(), a->snapshotText());
    // The line break before COPY9 shows that lines stay separate in the copy and that the match is
    // the output, not the echoed command.
    QVERIFY(QGuiApplication::clipboard()->text().contains(QLatin1String("\nCOPY9")));
}

// Titles come from the user and last lines from programs, so either may hold markup. It has to be
// shown as it is and not interpreted.
void TestTerminalList::outputIsPlainText()
{
    TerminalRig rig;
    Shown shown(&rig.service);
    TerminalSession *a = rig.start();
    QVERIFY(a);
    QVERIFY(rig.service.rename(a->id(), QStringLiteral("<i>t</i>")));
    QVERIFY(rig.run(a, QStringLiteral("clear; printf '<b>x</b>'"), QStringLiteral("<b>x</b>")));
    QTRY_VERIFY(shown.list->row(a->id()).subtitle->text().contains(QLatin1String("<b>x</b>")));
    const TerminalListWidget::RowBits bits = shown.list->row(a->id());
    // A QLabel guesses the format by default and would take such text for rich text, so each label
    // has to be set to plain text.
    for (QLabel *label : {bits.title, bits.subtitle, bits.chip})
        QCOMPARE(label->textFormat(), Qt::PlainText);
    QCOMPARE(bits.title->text(), QStringLiteral("<i>t</i>"));
    // Drawn as characters: the label asks for the width of the whole text.
    QVERIFY(bits.title->sizeHint().width() > bits.title->fontMetrics().horizontalAdvance(QStringLiteral("<i>")));
}

void TestTerminalList::elideLine_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("max");
    QTest::addColumn<QString>("expected");
    // The ellipsis counts towards the limit: 41 letters and one ellipsis make 42.
    QTest::newRow("50 characters keep 41 and an ellipsis")
        << QString(50, u'a') << 42 << QString(41, u'a') + QChar(0x2026);
    QTest::newRow("exactly the limit stays") << QString(42, u'b') << 42 << QString(42, u'b');
    QTest::newRow("white space simplified first") << QStringLiteral("  a \t b\n c  ") << 42 << QStringLiteral("a b c");
    // Even a limit of 0 gives one character, so shortened text is never empty.
    QTest::newRow("no room leaves the ellipsis") << QStringLiteral("abc") << 0 << QString(QChar(0x2026));
}

void TestTerminalList::elideLine()
{
    QFETCH(QString, text);
    QFETCH(int, max);
    QFETCH(QString, expected);
    QCOMPARE(TerminalListWidget::elideLine(text, max), expected);
}

void TestTerminalList::accentDependsOnlyOnTheId()
{
    // The six colours an accent may have. QColor::name() writes lower-case #rrggbb, so these
    // entries must be lower case too.
    const QSet<QString> dark{QStringLiteral("#ff6a2b"), QStringLiteral("#5dba96"), QStringLiteral("#6ea8fe"),
                             QStringLiteral("#f5c14a"), QStringLiteral("#c4b5fd"), QStringLiteral("#f0718d")};
    QSet<QString> seen;
    // Forty ids share six colours, so repeats are certain. The test asks for the same colour on a
    // second call and for more than one colour overall, not for all six.
    for (int i = 1; i <= 40; ++i) {
        const QString id = QStringLiteral("term-%1").arg(i);
        const QColor colour = TerminalListWidget::accentForId(id);
        QCOMPARE(colour, TerminalListWidget::accentForId(id));
        QVERIFY(dark.contains(colour.name()));
        seen.insert(colour.name());
    }
    QVERIFY(seen.size() > 1);
}

VORLEX_TEST_GUI_MAIN(TestTerminalList)
#include "tst_terminallist.moc"
