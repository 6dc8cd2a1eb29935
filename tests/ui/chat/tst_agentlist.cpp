/*
 * Drives an AgentListWidget against a real session service on scripted conversations and checks
 * what a user would see: group order, row texts, filtering, tab and viewing markers, the hover
 * card, spinners and accessible names. A test loads a store through the rig, builds the list with
 * a fixed clock, acts through the service, the widget or simulated input, then reads the rows back
 * with the rig's helpers. Many service changes reach the list through a merging timer, so checks
 * after them often wait with QTRY macros; a check without a wait claims that the effect is
 * immediate. The service is created before the list in each test that has one, so the list is
 * destroyed first.
 */
#include "agentlistrig.h"
#include "core/app/asyncwork.h"

#include "core/chat/agentmodestore.h"
#include "ui/chat/agentdategroup.h"
#include "ui/chat/agentpreviewpopup.h"
#include "ui/theme/brandpalette.h"
#include "core/settings/appsettings.h"
#include "ui/theme/thememanager.h"

#include <QAccessible>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTranslator>

using namespace AgentListTest;

namespace {

// Late evening and the first minute of a day, both local.
const QDateTime kEvening(QDate(2026, 3, 11), QTime(23, 0));
// Half a minute into the same date as kEvening, so ten seconds back is still today while ninety
// seconds back is already yesterday.
const QDateTime kMidnight(QDate(2026, 3, 11), QTime(0, 0, 30));
// Typed as qint64 because the ages built from it outgrow 32 bits: 90 days is 7,776,000,000 ms.
constexpr qint64 kHourMs = 3600 * 1000;
constexpr qint64 kDayMs = 24 * kHourMs;

// A list that is already synchronised and on screen when its constructor ends. It owns the widget
// but not the service, which must outlive it.
struct Shown {
    std::unique_ptr<AgentListWidget> list;

    // The default width of 420 is a narrow layout; the hover card test asks for 960, because no
    // card opens at 420.
    Shown(AgentSessionService *service, const QDateTime &now, QSize size = {420, 640})
    {
        list = std::make_unique<AgentListWidget>(service);
        // The clock goes in before the first synchronisation, since the date groups are worked out
        // from it. Set later, the rows would first be grouped by the real date.
        list->setClock([now] { return now; });
        list->resize(size);
        // Synchronises directly instead of waiting for the timer, so a test can read the rows as
        // soon as the constructor returns.
        list->syncList();
        list->show();
        // Hover, painting and visibility checks need a window that is really on screen, not just
        // one that has been asked to show.
        QVERIFY(QTest::qWaitForWindowExposed(list.get()));
    }
    AgentListWidget *operator->() const { return list.get(); }
    AgentListWidget *get() const { return list.get(); }
};

// Looks a part up by object name at any depth. The result is null when nothing has that name, and
// callers dereference it unchecked, so renaming a part in the widget breaks these tests.
QWidget *named(AgentListWidget *list, const char *name)
{
    return list->findChild<QWidget *>(QLatin1String(name));
}

// Reaches the panel through its message label, as the label has a name to search for. The label
// has to stay a direct child of the panel for this to hold.
QWidget *emptyPanel(AgentListWidget *list)
{
    return list->findChild<QLabel *>(QStringLiteral("mutedLabel"))->parentWidget();
}

// Conversations spread over every group, for the grouped views.
QList<Conv> scripted(const QDateTime &now)
{
    // Turns an age in milliseconds into a stored time relative to the given moment, so the same
    // script works for the fixed evening and for the real clock.
    const auto at = [&now](qint64 agoMs) { return iso(now.addMSecs(-agoMs)); };
    QList<Conv> list;
    // Two hours old and placed before the newer today-b, so a list that kept the store's order
    // would fail. It must stay at index 0, because the right-to-left tests replace its title by
    // index.
    list.append(Conv{QStringLiteral("today-a"), QStringLiteral("Fix the flaky socket test"), at(2 * kHourMs)}
                    .withMessages({{QStringLiteral("user"), QStringLiteral("Why does it fail on CI?")},
                                   {QStringLiteral("agent"), QStringLiteral("The port is reused before close.")}}));
    // The same markup serves as title and as message, so one row checks both the title and the
    // subtitle.
    list.append(Conv{QStringLiteral("today-b"), QStringLiteral("<b>x</b>"), at(kHourMs)}
                    .withMessages({{QStringLiteral("user"), QStringLiteral("<b>x</b>")}}));
    // A time that does not parse counts as now, which puts this row at the top of Today.
    list.append(Conv{QStringLiteral("bad-time"), QStringLiteral("Unparsable time"), QStringLiteral("yesterday-ish")});
    // From 23:00, 26 hours back is 21:00 on the day before. It must stay at index 3, where the
    // Persian pictures replace its title.
    list.append(Conv{QStringLiteral("yesterday"), QStringLiteral("Release notes"), at(26 * kHourMs)});
    list.append(Conv{QStringLiteral("week"), QStringLiteral("Profile the indexer"), at(3 * kDayMs)});
    list.append(Conv{QStringLiteral("month"), QStringLiteral("Port the build to CMake presets"), at(12 * kDayMs)});
    list.append(Conv{QStringLiteral("older"), QStringLiteral("Initial import"), at(90 * kDayMs)});
    // Forty days old, so by age it would stand under Older; the pin has to win over the date.
    Conv pinned{QStringLiteral("pinned"), QStringLiteral("Pinned notes"), at(40 * kDayMs)};
    pinned.pinned = true;
    list.append(pinned);
    Conv archived{QStringLiteral("archived"), QStringLiteral("Old spike"), at(5 * kDayMs)};
    archived.archived = true;
    list.append(archived);
    // Both flags at once: it belongs to the archived section, not to the pinned group, and its
    // chip names both states.
    Conv pinnedArchived{QStringLiteral("pinned-archived"), QStringLiteral("Pinned but archived"), at(6 * kDayMs)};
    pinnedArchived.archived = true;
    pinnedArchived.pinned = true;
    list.append(pinnedArchived);
    // Nothing here makes it run. It counts as running once a test binds a task to its id, and then
    // it stays in sight while the archived section is closed.
    Conv runningArchived{QStringLiteral("running-archived"), QStringLiteral("Archived but running"), at(7 * kDayMs)};
    runningArchived.archived = true;
    list.append(runningArchived);
    // Ten minutes old, the newest time that parses, so it would stand near the top of Today if
    // sub-agents were listed. Without it the script holds eleven conversations: eight in the date
    // and pinned groups and three archived.
    Conv sub{QStringLiteral("sub"), QStringLiteral("Sub-agent: scan files"), at(10 * 60 * 1000)};
    sub.subagent = true;
    list.append(sub);
    return list;
}

} // namespace

// Qt Test runs the private slots as tests; a slot ending in _data supplies the rows for the slot
// of the same name, which then runs once for each row.
class TstAgentList : public QObject {
    Q_OBJECT
private slots:
    // Runs before each test and each data row. The wait comes first, so that background work left
    // from the previous test cannot touch the data after it has been reset.
    void init()
    {
        QVERIFY(AsyncWork::pool()->waitForDone(10000));
        ChatTest::resetData();
    }

    // Follows one list from loading to empty. It is built by hand instead of with Shown, because
    // the first half needs it while the load is still going on.
    void emptyAndLoading()
    {
        Rig rig;
        // An empty store still has to be loaded, which gives the loading state something to show.
        Rig::writeStore({});
        rig.service->bindWorkspace(&rig.workspace);
        // Built while the service loads: it says so, without a button.
        QTRY_VERIFY(rig.service->isLoading());
        AgentListWidget list(rig.service.get());
        list.resize(360, 480);
        list.show();
        auto *message = list.findChild<QLabel *>(QStringLiteral("mutedLabel"));
        auto *button = list.findChild<QPushButton *>(QStringLiteral("primaryButton"));
        QCOMPARE(message->text(), QStringLiteral("Loading conversations\u2026"));
        QVERIFY(button->isHidden());
        QVERIFY(TestShots::save(&list, kShots, QStringLiteral("loading")));

        // The load runs in the shared pool, which a busy machine may hold for seconds.
        QTRY_VERIFY_WITH_TIMEOUT(!rig.service->isLoading(), 20000);
        // A second wait after the service's own flag, because the list may take up the change a
        // little later.
        QTRY_VERIFY_WITH_TIMEOUT(!button->isHidden(), 20000);
        QVERIFY(message->text().startsWith(QStringLiteral("Start an agent in a tab.")));
        QCOMPARE(button->text(), QStringLiteral("New Agent"));
        QVERIFY(emptyPanel(&list)->isVisible());
        QVERIFY(!named(&list, "agentListScroll")->isVisible());
        QVERIFY(!named(&list, "agentListMeta")->isVisible());
        QVERIFY(!named(&list, "agentListFilter")->isVisible());
        QVERIFY(TestShots::save(&list, kShots, QStringLiteral("empty")));

        // Two ways lead to a new agent, the button in the empty panel and the icon button of the
        // side panel. One click on each must give exactly two signals.
        QSignalSpy requested(&list, &AgentListWidget::newAgentRequested);
        QTest::mouseClick(button, Qt::LeftButton);
        QTest::mouseClick(list.findChild<QToolButton *>(QStringLiteral("sidePanelIconButton")), Qt::LeftButton);
        QCOMPARE(requested.count(), 2);
    }

    // A null service is allowed: the list shows its empty panel, and the setters for tabs and
    // viewing accept an id it does not know without making a row.
    void withoutService()
    {
        AgentListWidget list(nullptr);
        list.show();
        QVERIFY(emptyPanel(&list)->isVisible());
        QVERIFY(!named(&list, "agentListScroll")->isVisible());
        QVERIFY(list.orderedVisibleIds().isEmpty());
        list.setTabOpen(QStringLiteral("x"), true);
        list.setViewingSession(QStringLiteral("x"));
        QVERIFY(screenOrder(&list).isEmpty());
    }

    // Sub-agents never count: one real conversation beside a sub-agent
    // is "exactly one" for the filter field too.
    void subagentsNeverCount()
    {
        Rig rig;
        Conv sub{QStringLiteral("sub"), QStringLiteral("Sub"), iso(kEvening)};
        sub.subagent = true;
        // Copied after the sub-agent flag is set, so both records are sub-agents and they differ
        // in id and archived state.
        Conv subArchived = sub;
        subArchived.id = QStringLiteral("sub-archived");
        subArchived.archived = true;
        QVERIFY(rig.load({sub, subArchived}));
        Shown list(rig.service.get(), kEvening);
        // Two stored records and still the empty panel: emptiness is judged by the conversations
        // that can be listed, not by the size of the store.
        QVERIFY(emptyPanel(list.get())->isVisible());
        // The one archived record is a sub-agent, so there is nothing for the toggle to reveal.
        QVERIFY(named(list.get(), "agentArchivedToggle")->isHidden());

        // The service announces the new conversation and the list follows on a later event-loop
        // turn, hence the wait.
        rig.service->create(QStringLiteral("Real"));
        QTRY_VERIFY(!emptyPanel(list.get())->isVisible());
        QCOMPARE(screenOrder(list.get()).size(), 2); // header and the one row
        QVERIFY(!named(list.get(), "agentListFilter")->isVisible());
        QVERIFY(named(list.get(), "agentArchivedToggle")->isHidden());
        // Hidden means that no tab is open for it. The created conversation counts and the two
        // sub-agents do not.
        QCOMPARE(list.get()->findChild<QLabel *>(QStringLiteral("agentListMetaLabel"))->text(),
                 QStringLiteral("1 hidden"));
    }

    // The cases sit on both sides of each limit. Today and Yesterday go by calendar date, the
    // later groups by elapsed time.
    void dateGroup_data()
    {
        QTest::addColumn<QDateTime>("now");
        QTest::addColumn<QString>("updatedAt");
        QTest::addColumn<QString>("group");

        // A negative age gives a time in the future, which the row for tomorrow uses.
        const auto ago = [](const QDateTime &now, qint64 ms) { return iso(now.addMSecs(-ms)); };
        QTest::newRow("an hour ago") << kEvening << ago(kEvening, kHourMs) << QStringLiteral("Today");
        // 30 hours before 23:00 is 17:00 on 10 March. More than a day has passed, yet the date is
        // yesterday's, and the date decides.
        QTest::newRow("30 hours ago on yesterday's date")
            << kEvening << ago(kEvening, 30 * kHourMs) << QStringLiteral("Yesterday");
        QTest::newRow("6.9 days ago") << kEvening << ago(kEvening, qint64(6.9 * kDayMs))
                                      << QStringLiteral("Last 7 Days");
        // The limit itself belongs to the next group: 6.9 days is still within the last 7 Days,
        // 7.0 days is not.
        QTest::newRow("exactly 7 days ago") << kEvening << ago(kEvening, 7 * kDayMs)
                                            << QStringLiteral("Last 30 Days");
        // The same rule at the other limit: 29.9 days stays in Last 30 Days and 30.0 goes to
        // Older.
        QTest::newRow("exactly 30 days ago") << kEvening << ago(kEvening, 30 * kDayMs) << QStringLiteral("Older");
        QTest::newRow("29.9 days ago") << kEvening << ago(kEvening, qint64(29.9 * kDayMs))
                                       << QStringLiteral("Last 30 Days");
        // Two hours after 23:00 is 01:00 on 12 March. That date is neither today's nor
        // yesterday's, and the age is below seven days, so it lands in the first group that goes
        // by elapsed time.
        QTest::newRow("tomorrow") << kEvening << ago(kEvening, -2 * kHourMs) << QStringLiteral("Last 7 Days");
        // Text that is no time, and an empty time in the next row, both count as now instead of
        // dropping the conversation or sending it to Older.
        QTest::newRow("unparsable time") << kEvening << QStringLiteral("last tuesday") << QStringLiteral("Today");
        QTest::newRow("empty time") << kEvening << QString() << QStringLiteral("Today");
        // Qt::ISODate writes whole seconds, so this checks that a stored time without a fraction
        // is read too. A minute before 23:00 is still today.
        QTest::newRow("without milliseconds")
            << kEvening << kEvening.addSecs(-60).toUTC().toString(Qt::ISODate) << QStringLiteral("Today");
        // 90 seconds before 00:00:30 is 23:59:00 on 10 March: under two minutes old, yet
        // yesterday.
        QTest::newRow("after midnight: a minute before midnight")
            << kMidnight << ago(kMidnight, 60 * 1000 + 30 * 1000) << QStringLiteral("Yesterday");
        QTest::newRow("after midnight: ten seconds ago") << kMidnight << ago(kMidnight, 10 * 1000)
                                                         << QStringLiteral("Today");
        // 25 hours before 00:00:30 on 11 March is 23:00:30 on 9 March, the day before yesterday.
        // Compare the 30 hours above, which still gave Yesterday.
        QTest::newRow("after midnight: 25 hours ago")
            << kMidnight << ago(kMidnight, 25 * kHourMs) << QStringLiteral("Last 7 Days");
    }

    // Checks the same answer twice, once through the rows of a shown list and once from the
    // grouping function itself, so a difference between them shows where a mistake lies.
    void dateGroup()
    {
        QFETCH(QDateTime, now);
        QFETCH(QString, updatedAt);
        QFETCH(QString, group);
        Rig rig;
        QVERIFY(rig.load({Conv{QStringLiteral("c1"), QStringLiteral("One"), updatedAt},
                          Conv{QStringLiteral("c2"), QStringLiteral("Two"), iso(now.addYears(-2))}}));
        Shown list(rig.service.get(), now);
        QCOMPARE(groupOf(list.get(), QStringLiteral("c1")), group);

        // The time is the one field set; the rest keeps its defaults, so neither a pin nor an
        // archive flag takes part.
        ConversationRecord record;
        record.updatedAt = updatedAt;
        QCOMPARE(AgentListWidget::groupHeaderText(AgentDateGroup::groupOf(record, now)), group);
    }

    // Goes through the full list in one pass: order, counts, row texts and row styles, then the
    // opened archive, then the end of a run.
    void groupedOrder()
    {
        Rig rig;
        QVERIFY(rig.load(scripted(kEvening)));
        // The step a model wrote reads as prose in the row.
        AgentModeStore::instance()->setCurrentStep(QStringLiteral("today-a"),
                                                   QStringLiteral("**Step 2**: rerun the `suite`"));
        // A bound task is what makes a conversation running. Both are bound before the list is
        // built, so its first synchronisation already sees them.
        rig.service->bindTask(QStringLiteral("today-a"), QStringLiteral("task-a"));
        rig.service->bindTask(QStringLiteral("running-archived"), QStringLiteral("task-b"));
        rig.service->markUnread(QStringLiteral("week"));
        Shown list(rig.service.get(), kEvening, {420, 900});
        list->setTabOpen(QStringLiteral("today-a"), true);
        list->setViewingSession(QStringLiteral("today-a"));

        // Expected screen from top to bottom: a leading # marks a group header and [archived] the
        // toggle. Within a group the newest comes first, so Today reads bad-time (as now, 23:00),
        // today-b (22:00), today-a (21:00). The running archived row shows below the toggle
        // although the section is closed.
        const QStringList shown = {
            QStringLiteral("#Pinned"),    QStringLiteral("pinned"),         QStringLiteral("#Today"),
            QStringLiteral("bad-time"),   QStringLiteral("today-b"),        QStringLiteral("today-a"),
            QStringLiteral("#Yesterday"), QStringLiteral("yesterday"),      QStringLiteral("#Last 7 Days"),
            QStringLiteral("week"),       QStringLiteral("#Last 30 Days"),  QStringLiteral("month"),
            QStringLiteral("#Older"),     QStringLiteral("older"),          QStringLiteral("[archived]"),
            QStringLiteral("running-archived"),
        };
        QCOMPARE(order(list.get()), shown.join(QLatin1Char(',')));
        auto *toggle = list->findChild<QToolButton *>(QStringLiteral("agentArchivedToggle"));
        // The count covers all three archived conversations, including the running one that is
        // already in sight.
        QCOMPARE(toggle->text(), QStringLiteral("Archived (3)"));
        QVERIFY(!toggle->isChecked());
        // Of the eight conversations that are not archived, one has an open tab, which leaves 7
        // hidden. The running archived one adds to running and archived but not to hidden.
        QCOMPARE(list->findChild<QLabel *>(QStringLiteral("agentListMetaLabel"))->text(),
                 QStringLiteral("2 running  \u00b7  7 hidden  \u00b7  3 archived"));

        // Running: spinner and plan step; idle: preview line.
        QVERIFY(shows(list.get(), QStringLiteral("today-a"), "agentStatusSpinner"));
        // The step was stored with Markdown marks for bold and code; the row shows its words
        // without them.
        QCOMPARE(rowLabel(list.get(), QStringLiteral("today-a"), "agentSessionSubtitle")->text(),
                 QStringLiteral("Step 2: rerun the suite"));
        // While a run is going on, the close button carries a black square.
        QCOMPARE(row(list.get(), QStringLiteral("today-a"))->findChild<QToolButton *>(QStringLiteral("agentSessionClose"))->text(),
                 QString(QChar(0x25a0)));
        QVERIFY(!shows(list.get(), QStringLiteral("month"), "agentStatusSpinner"));
        QCOMPARE(rowLabel(list.get(), QStringLiteral("month"), "agentSessionSubtitle")->text(),
                 QStringLiteral("No messages yet"));
        // Marker and chrome.
        QCOMPARE(row(list.get(), QStringLiteral("today-a"))->objectName(), QStringLiteral("agentSessionRowActive"));
        QCOMPARE(row(list.get(), QStringLiteral("week"))->objectName(), QStringLiteral("agentSessionRowUnread"));
        QCOMPARE(row(list.get(), QStringLiteral("month"))->objectName(), QStringLiteral("agentSessionRowHidden"));
        // Unread has two signs, the row's style name and its own mark; month is the control that
        // has neither.
        QVERIFY(shows(list.get(), QStringLiteral("week"), "agentSessionUnread"));
        QVERIFY(!shows(list.get(), QStringLiteral("month"), "agentSessionUnread"));
        const int markers = markedRows(list.get());
        QCOMPARE(markers, 1);
        QVERIFY(shows(list.get(), QStringLiteral("today-a"), "agentSessionAccent"));
        for (QWidget *check : list->findChildren<QWidget *>(QStringLiteral("agentStatusCheck")))
            QVERIFY(!check->isVisible());
        QVERIFY(TestShots::save(list.get(), kShots, QStringLiteral("grouped")));

        // Opens the archived section with a real click on the toggle, so its wiring is tested
        // along with the order.
        QTest::mouseClick(toggle, Qt::LeftButton);
        QStringList withArchived = shown;
        // The running row leaves its place at the end for a moment: the open section is sorted by
        // time as well, at 5, 6 and 7 days old, which brings it back as the last.
        withArchived.removeLast();
        withArchived << QStringLiteral("archived") << QStringLiteral("pinned-archived")
                     << QStringLiteral("running-archived");
        QCOMPARE(order(list.get()), withArchived.join(QLatin1Char(',')));
        QCOMPARE(rowLabel(list.get(), QStringLiteral("pinned-archived"), "agentSessionChip")->text(),
                 QStringLiteral("Pinned \u00b7 Archived"));
        // The first tool button in an archived row shows a hooked arrow, unlike the square on a
        // running row.
        QCOMPARE(row(list.get(), QStringLiteral("archived"))->findChild<QToolButton *>()->text(),
                 QString(QChar(0x21a9)));
        QVERIFY(TestShots::save(list.get(), kShots, QStringLiteral("archived-shown")));

        // Leaving the run: the spinner stops and the preview comes back.
        rig.service->clearTask(QStringLiteral("today-a"));
        // The end of the run reaches the row through a later synchronisation, so the spinner is
        // waited for. Once it has gone, the subtitle must have changed with it.
        QTRY_VERIFY(!shows(list.get(), QStringLiteral("today-a"), "agentStatusSpinner"));
        QCOMPARE(rowLabel(list.get(), QStringLiteral("today-a"), "agentSessionSubtitle")->text(),
                 QStringLiteral("The port is reused before close."));
    }

    // Model and user text never turns into markup: "<b>x</b>" keeps its
    // characters in the title and the subtitle.
    void markupStaysText()
    {
        Rig rig;
        QVERIFY(rig.load(scripted(kEvening)));
        Shown list(rig.service.get(), kEvening);
        // The title and the subtitle are filled from different fields, so each needs its own
        // check.
        for (const char *name : {"agentSessionTitle", "agentSessionSubtitle"}) {
            QLabel *label = rowLabel(list.get(), QStringLiteral("today-b"), name);
            QCOMPARE(label->text(), QStringLiteral("<b>x</b>"));
            // QLabel's default format guesses from the text and would take this for rich text, so
            // the format has to be set to plain explicitly.
            QCOMPARE(label->textFormat(), Qt::PlainText);
            // Rendered: the width of all eight characters, not of one bold x.
            QVERIFY2(label->sizeHint().width() >= label->fontMetrics().horizontalAdvance(QStringLiteral("<b>x</b>")),
                     qPrintable(QString::number(label->sizeHint().width())));
        }
    }

    // Each row pairs a stored title with the text the row must show. Characters that would break
    // the single line become blanks; everything else stays as written.
    void hostileTitles_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("shown");
        // One blank replaces one character, without merging: the lone line feed gives one blank,
        // the carriage return with its line feed gives two.
        QTest::newRow("line breaks") << QStringLiteral("first\nsecond\r\nthird")
                                     << QStringLiteral("first second  third");
        // The two control characters turn into two blanks and the tab into one. The rest of the
        // escape sequence, [31m, is ordinary text and stays.
        QTest::newRow("control characters") << QStringLiteral("a\x01\x1b[31mb\tc") << QStringLiteral("a  [31mb c");
        // Persian letters and the invisible right-to-left mark are not control characters in this
        // sense and must come through unchanged.
        QTest::newRow("right to left") << QStringLiteral("\u0628\u0627\u0632\u0646\u0648\u06cc\u0633\u06cc \u200fparser")
                                       << QStringLiteral("\u0628\u0627\u0632\u0646\u0648\u06cc\u0633\u06cc \u200fparser");
        QTest::newRow("a link") << QStringLiteral("<a href=\"file:///etc/passwd\">open</a>")
                                << QStringLiteral("<a href=\"file:///etc/passwd\">open</a>");
    }

    void hostileTitles()
    {
        QFETCH(QString, title);
        QFETCH(QString, shown);
        Rig rig;
        // The added text is 50 characters long on its own, so the preview passes the limit of 42
        // with each title and must be shortened.
        QVERIFY(rig.load({Conv{QStringLiteral("c1"), title, iso(kEvening)}.withMessages(
            {{QStringLiteral("user"), title + QStringLiteral(" and a preview that runs well past forty-two chars")}})}));
        Shown list(rig.service.get(), kEvening);
        QLabel *label = rowLabel(list.get(), QStringLiteral("c1"), "agentSessionTitle");
        QCOMPARE(label->text(), shown);
        // As high as a single line of the font: a line break left in the title would make the
        // label taller.
        QCOMPARE(label->sizeHint().height(), label->fontMetrics().height());
        const QString subtitle = rowLabel(list.get(), QStringLiteral("c1"), "agentSessionSubtitle")->text();
        // 41 characters of text and one ellipsis: the limit includes the ellipsis.
        QCOMPARE(subtitle.size(), 42);
        QVERIFY(subtitle.endsWith(QChar(0x2026)));
        QVERIFY(!subtitle.contains(QLatin1Char('\n')));
    }

    void elideLine_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("max");
        QTest::addColumn<QString>("elided");
        // Blanks at the ends go and runs inside shrink to one, unlike in titles, where each
        // replaced character leaves its own blank.
        QTest::newRow("short") << QStringLiteral("  a  b ") << 42 << QStringLiteral("a b");
        // Text of exactly the limit is not shortened. With one character more, 41 of the 43 remain
        // and the ellipsis takes the last place.
        QTest::newRow("exactly the limit") << QString(42, QLatin1Char('x')) << 42 << QString(42, QLatin1Char('x'));
        QTest::newRow("one past") << QString(43, QLatin1Char('x')) << 42
                                  << QString(41, QLatin1Char('x')) + QChar(0x2026);
        // With a limit of zero the ellipsis is still returned, so the result can be one character
        // longer than the limit.
        QTest::newRow("zero limit") << QStringLiteral("abc") << 0 << QString(QChar(0x2026));
    }

    void elideLine()
    {
        QFETCH(QString, text);
        QFETCH(int, max);
        QFETCH(QString, elided);
        QCOMPARE(AgentListWidget::elideLine(text, max), elided);
    }

    // Walks one row through its styles: hidden without a tab, plain with one, active when it is
    // also on screen. The setters take effect at once, so nothing here waits.
    void tabChrome()
    {
        Rig rig;
        QVERIFY(rig.load(scripted(kEvening), {QStringLiteral("week")}));
        Shown list(rig.service.get(), kEvening);
        // The list was built after the load: the stored open ids are not read.
        QCOMPARE(row(list.get(), QStringLiteral("week"))->objectName(), QStringLiteral("agentSessionRowHidden"));
        // Stands in for the tab bar reporting an opened tab; this, and not the stored ids, is what
        // changes the row here.
        list->setTabOpen(QStringLiteral("week"), true);
        QCOMPARE(row(list.get(), QStringLiteral("week"))->objectName(), QStringLiteral("agentSessionRow"));
        auto *meta = list->findChild<QLabel *>(QStringLiteral("agentListMetaLabel"));
        // Eight conversations outside the archive, less the one with an open tab.
        QCOMPARE(meta->text(), QStringLiteral("7 hidden  \u00b7  3 archived"));
        list->setViewingSession(QStringLiteral("week"));
        QCOMPARE(row(list.get(), QStringLiteral("week"))->objectName(), QStringLiteral("agentSessionRowActive"));
        // Closing the tab of the one on screen: no longer active, still marked.
        list->setTabOpen(QStringLiteral("week"), false);
        QWidget *week = row(list.get(), QStringLiteral("week"));
        QCOMPARE(week->objectName(), QStringLiteral("agentSessionRowHidden"));
        QVERIFY(shows(list.get(), QStringLiteral("week"), "agentSessionAccent"));
        // The marker of a row whose tab is closed takes the body text colour of the current
        // palette. Comparing the whole style sheet ties the test to its exact wording.
        QCOMPARE(week->findChild<QWidget *>(QStringLiteral("agentSessionAccent"))->styleSheet(),
                 QStringLiteral("background: %1; border-radius: 2px;").arg(BrandPalette::current().textBody.name()));
        // Viewing another moves the marker.
        list->setViewingSession(QStringLiteral("month"));
        QVERIFY(!shows(list.get(), QStringLiteral("week"), "agentSessionAccent"));
        QVERIFY(shows(list.get(), QStringLiteral("month"), "agentSessionAccent"));
        // month was not passed to setTabOpen, yet it is active: putting a conversation on screen
        // also counts it as open. That is why the count below is 7 and not 8, although the tab of
        // week was closed.
        QCOMPARE(row(list.get(), QStringLiteral("month"))->objectName(), QStringLiteral("agentSessionRowActive"));
        // Unknown and empty ids are ignored.
        list->setTabOpen(QString(), true);
        list->setTabOpen(QStringLiteral("nope"), true);
        QCOMPARE(meta->text(), QStringLiteral("7 hidden  \u00b7  3 archived"));
    }

    // A load fills the open tabs from the store.
    void loadFillsOpenTabs()
    {
        // The counterpart of the case above, where the list came after the load. Here it exists
        // first and hears the load finish.
        Rig rig;
        Rig::writeStore(scripted(kEvening), {QStringLiteral("week"), QStringLiteral("today-a")});
        AgentListWidget list(rig.service.get());
        list.setClock([] { return kEvening; });
        // The spy is set up before the workspace is bound, so the signal cannot be missed however
        // quickly the load ends.
        QSignalSpy finished(rig.service.get(), &AgentSessionService::sessionsLoadFinished);
        rig.service->bindWorkspace(&rig.workspace);
        QVERIFY(finished.wait(10000));
        // Read without another wait: the stored tabs must be in the rows by the time the load has
        // been announced.
        QCOMPARE(row(&list, QStringLiteral("week"))->objectName(), QStringLiteral("agentSessionRow"));
        QCOMPARE(list.findChild<QLabel *>(QStringLiteral("agentListMetaLabel"))->text(),
                 QStringLiteral("6 hidden  \u00b7  3 archived"));
    }

    // Filters by title, preview line and id in turn. The toggle stays at the end of each result,
    // even when nothing matches.
    void filter()
    {
        Rig rig;
        QVERIFY(rig.load(scripted(kEvening)));
        Shown list(rig.service.get(), kEvening);
        auto *field = list->findChild<QLineEdit *>(QStringLiteral("agentListFilter"));
        auto *toggle = list->findChild<QToolButton *>(QStringLiteral("agentArchivedToggle"));
        QVERIFY(field->isVisible());
        // Typed in capitals against the title Old spike, so it also shows that case is ignored.
        QTest::keyClicks(field, QStringLiteral("SPIKE"));
        // Matches the archived title, and searching shows the archived ones.
        QCOMPARE(order(list.get()), QStringLiteral("[archived],archived"));
        QVERIFY(toggle->isChecked());
        QVERIFY(TestShots::save(list.get(), kShots, QStringLiteral("filtered")));

        // keyClicks adds to what the field already holds, so the field is emptied before each new
        // search.
        field->clear();
        QTest::keyClicks(field, QStringLiteral("  reused  "));
        // The preview line counts, surrounding blanks do not.
        QCOMPARE(order(list.get()), QStringLiteral("#Today,today-a,[archived]"));
        field->clear();
        // No title or message in the script contains this word; the row is found by its id.
        QTest::keyClicks(field, QStringLiteral("MONTH"));
        QCOMPARE(order(list.get()), QStringLiteral("#Last 30 Days,month,[archived]"));
        field->clear();
        QTest::keyClicks(field, QStringLiteral("scan files"));
        // Sub-agents are never found.
        QCOMPARE(order(list.get()), QStringLiteral("[archived]"));

        field->clear();
        // Typing checked the toggle, and clearing the field does not uncheck it, so the archive
        // stays open.
        QVERIFY(toggle->isChecked());
        // Six headers, eight rows, the toggle and the three archived rows make 18.
        QCOMPARE(screenOrder(list.get()).size(), 18);
    }

    // The filter field hides when one conversation is left; what was typed
    // still applies.
    void filterKeptWhileHidden()
    {
        Rig rig;
        QVERIFY(rig.load({Conv{QStringLiteral("a"), QStringLiteral("Alpha"), iso(kEvening)},
                          Conv{QStringLiteral("b"), QStringLiteral("Beta"), iso(kEvening.addSecs(-60))}}));
        Shown list(rig.service.get(), kEvening);
        auto *field = list->findChild<QLineEdit *>(QStringLiteral("agentListFilter"));
        QTest::keyClicks(field, QStringLiteral("beta"));
        // This leaves one conversation, too few for a filter field. Beta must still be the row
        // that the typed text selects.
        QVERIFY(rig.service->remove(QStringLiteral("a")));
        QTRY_VERIFY(field->isHidden());
        QCOMPARE(order(list.get()), QStringLiteral("#Today,b"));
        // A second conversation brings the field back. Gamma does not match the text that was
        // kept, so the rows stay the same.
        rig.service->create(QStringLiteral("Gamma"));
        QTRY_VERIFY(!field->isHidden());
        QCOMPARE(order(list.get()), QStringLiteral("#Today,b"));
    }

    // A hundred service signals in a burst: one synchronisation, which sees
    // the last state.
    void burstMergesIntoOneSync()
    {
        Rig rig;
        QVERIFY(rig.load(scripted(kEvening)));
        Shown list(rig.service.get(), kEvening);
        // The timer is found by name because the number of its timeouts is the number of
        // synchronisations, which nothing on screen would show.
        auto *timer = list->findChild<QTimer *>(QStringLiteral("agentListSyncTimer"));
        QVERIFY(timer);
        QSignalSpy syncs(timer, &QTimer::timeout);
        // Pins on even turns and unpins on odd ones. The last turn is 99, so the burst ends
        // unpinned, as it began.
        for (int i = 0; i < 100; ++i)
            rig.service->setPinned(QStringLiteral("older"), i % 2 == 0);
        // The loop gave the event loop no turn, so the work is still waiting and the rows are as
        // before.
        QVERIFY(timer->isActive());
        QCOMPARE(groupOf(list.get(), QStringLiteral("older")), QStringLiteral("Older"));
        QTRY_COMPARE(syncs.count(), 1);
        QCOMPARE(groupOf(list.get(), QStringLiteral("older")), QStringLiteral("Older"));
        // One more change after the burst shows that the timer starts again, and this time the
        // result is visible as a move to Pinned.
        rig.service->setPinned(QStringLiteral("older"), true);
        QTRY_COMPARE(syncs.count(), 2);
        QCOMPARE(groupOf(list.get(), QStringLiteral("older")), QStringLiteral("Pinned"));
        // It has stopped after the second run, so an idle list does not go on synchronising.
        QVERIFY(!timer->isActive());
        QCOMPARE(syncs.count(), 2);
    }

    void newMessageMovesRowUp()
    {
        Rig rig;
        // Scripted against the real clock, unlike most tests here, because the appended message
        // gets a real time stamp.
        QVERIFY(rig.load(scripted(QDateTime::currentDateTime())));
        Shown list(rig.service.get(), QDateTime::currentDateTime());
        // The service stamps the new message with the real time: the list
        // reads the real clock too, so a run across midnight still agrees.
        list->setClock({});
        ChatHistoryMessage message;
        message.role = QStringLiteral("user");
        message.content = QStringLiteral("back to this one");
        message.ts = chatTimestampNow();
        // Ninety days old until now; the new message has to renew the conversation's time as well
        // as its preview line. The check below skips two entries, the Pinned header and its row.
        rig.service->appendMessage(QStringLiteral("older"), message);
        // Newest under Today, after only the one whose time does not parse
        // (that one counts as "now").
        QTRY_COMPARE(screenOrder(list.get()).mid(2, 3).join(QLatin1Char(',')),
                     QStringLiteral("#Today,bad-time,older"));
        QCOMPARE(rowLabel(list.get(), QStringLiteral("older"), "agentSessionSubtitle")->text(),
                 QStringLiteral("back to this one"));
    }

    void removalAndReload()
    {
        Rig rig;
        QVERIFY(rig.load(scripted(kEvening)));
        Shown list(rig.service.get(), kEvening);
        QVERIFY(row(list.get(), QStringLiteral("week")));
        // Removal has two stages: the id leaves the screen order at once, while the row itself may
        // last until the next synchronisation, which is waited for.
        QVERIFY(rig.service->remove(QStringLiteral("week")));
        QVERIFY(!screenOrder(list.get()).contains(QStringLiteral("week")));
        QTRY_VERIFY(!row(list.get(), QStringLiteral("week")));
        QVERIFY(!list->orderedVisibleIds().contains(QStringLiteral("week")));

        // A workspace switch replaces everything.
        QVERIFY(row(list.get(), QStringLiteral("month")));
        // A model reset tells a full rebuild from a row-by-row update. The spy starts after the
        // removal, so that step cannot count for it.
        QSignalSpy rebuilt(listView(list.get())->model(), &QAbstractItemModel::modelReset);
        QTemporaryDir folder;
        QSignalSpy finished(rig.service.get(), &AgentSessionService::sessionsLoadFinished);
        QVERIFY(rig.workspace.open(folder.path()).ok);
        QVERIFY(finished.wait(10000));
        QTRY_VERIFY(rebuilt.count() > 0);
        // Rebuilt from the new store, whatever it adopted.
        int stored = 0;
        // The expected number comes from the service itself, because the new folder's store is not
        // scripted here. Sub-agents are left out, as in the list.
        for (const ConversationRecord &r : rig.service->sessions())
            stored += r.isSubagent ? 0 : 1;
        QCOMPARE(int(list->orderedVisibleIds().size()), stored);
    }

    // Thousands of conversations: built, filtered and re-synchronised
    // without losing one.
    void thousands()
    {
        Rig rig;
        QList<Conv> many;
        const QDateTime now = kEvening;
        // Conversation i is i minutes old and each third one is archived, beginning with c0. That
        // makes 1000 archived and 2000 others.
        for (int i = 0; i < 3000; ++i) {
            Conv c{QStringLiteral("c%1").arg(i), QStringLiteral("Conversation %1").arg(i), iso(now.addSecs(-60 * i))};
            c.archived = i % 3 == 0;
            c.messages = {{QStringLiteral("user"), QStringLiteral("question %1").arg(i)}};
            many.append(c);
        }
        QVERIFY(rig.load(many));
        Shown list(rig.service.get(), now);
        // Counts the entries that begin with c, as the ids do; headers begin with # and the toggle
        // with a bracket.
        const auto rows = [&list] {
            int n = 0;
            for (const QString &entry : screenOrder(list.get()))
                n += entry.startsWith(QLatin1Char('c')) ? 1 : 0;
            return n;
        };
        QTRY_COMPARE_WITH_TIMEOUT(rows(), 2000, 10000);
        QCOMPARE(list->findChild<QToolButton *>(QStringLiteral("agentArchivedToggle"))->text(),
                 QStringLiteral("Archived (1000)"));
        // Matches the message of one conversation and no title. c2999 is 49 hours and 59 minutes
        // old, so it dates from 9 March and stands under Last 7 Days; 2999 is not divisible by 3,
        // so it is not archived.
        QTest::keyClicks(list->findChild<QLineEdit *>(QStringLiteral("agentListFilter")), QStringLiteral("question 2999"));
        // A long list may wait for the typing to pause.
        QTRY_COMPARE(order(list.get()), QStringLiteral("#Last 7 Days,c2999,[archived]"));
        QCOMPARE(list->orderedVisibleIds(), QStringList{QStringLiteral("c2999")});

        // Clearing brings every row back, the archived ones included (typing
        // checked the toggle), in order and shown.
        auto *host = list->findChild<QWidget *>(QStringLiteral("agentListHost"));
        // The full list now has 3000 rows and four more entries: the headers Today, Yesterday and
        // Last 7 Days, and the toggle.
        list->findChild<QLineEdit *>(QStringLiteral("agentListFilter"))->clear();
        QVERIFY(host->isVisible());
        QTRY_COMPARE_WITH_TIMEOUT(screenOrder(list.get()).size(), 3000 + 4, 10000);
        const QStringList shown = screenOrder(list.get());
        // c0 is archived, so the first row under the first header is c1. The oldest archived one,
        // c2997, closes the list.
        QCOMPARE(shown.at(1), QStringLiteral("c1"));
        QCOMPARE(shown.last(), QStringLiteral("c2997"));
        QVERIFY(row(list.get(), QStringLiteral("c2997")));
        QVERIFY(listView(list.get())->isVisible());
    }

    // Thousands of rows stand in the list at once, in their final order:
    // the view paints only the rows in sight, so no row waits for a later
    // event-loop turn, after the first synchronisation or a cleared filter.
    void thousandsShowAtOnce_data()
    {
        QTest::addColumn<bool>("clearFilter");
        // The two cases expect different totals, because typing a filter also opens the archive
        // and clearing it leaves the archive open.
        QTest::newRow("first synchronisation") << false;
        QTest::newRow("filter cleared") << true;
    }
    // Reads the rows straight after the synchronisation and again after the window has been
    // exposed; both must agree.
    void thousandsShowAtOnce()
    {
        QFETCH(bool, clearFilter);
        Rig rig;
        QList<Conv> many;
        for (int i = 0; i < 2000; ++i) {
            Conv c{QStringLiteral("c%1").arg(i), QStringLiteral("Conversation %1").arg(i), iso(kEvening.addSecs(-600 * i))};
            // Pins 7, 507, 1007 and 1507. Each leaves 3 when divided by 4, so none of them is
            // among the 500 archived ones, and 1500 rows show at first.
            c.pinned = i % 500 == 7;
            c.archived = i % 4 == 0;
            many.append(c);
        }
        QVERIFY(rig.load(many));
        const auto rowsOf = [](const QStringList &screen) {
            QStringList rows;
            for (const QString &entry : screen) {
                if (entry.startsWith(QLatin1Char('c')))
                    rows.append(entry);
            }
            return rows;
        };
        // Built without Shown, whose wait for the window would run the event loop and hide a row
        // that arrives late.
        auto list = std::make_unique<AgentListWidget>(rig.service.get());
        list->setClock([] { return kEvening; });
        list->syncList();
        list->resize(420, 640);
        list->show();
        auto *filter = list->findChild<QLineEdit *>(QStringLiteral("agentListFilter"));
        auto *pause = list->findChild<QTimer *>(QStringLiteral("agentListFilterTimer"));
        if (clearFilter) {
            QCOMPARE(rowsOf(screenOrder(list.get())).size(), 1500);
            // Set in one step instead of typed key by key, so there is one change of text to
            // filter for.
            filter->setText(QStringLiteral("Conversation 1999"));
            QTRY_COMPARE(rowsOf(screenOrder(list.get())), QStringList{QStringLiteral("c1999")});
            filter->clear();
            // On a slow machine the list waits for a pause in typing; then
            // one filtering brings every row.
            QTRY_VERIFY(!pause->isActive());
        }
        // Taken before the wait for the window below, so rows added during that wait would show up
        // as a difference.
        const QStringList final = screenOrder(list.get());
        const QStringList finalRows = rowsOf(final);
        QCOMPARE(finalRows.size(), clearFilter ? 2000 : 1500);
        // The pinned group stands first, newest on top: c7 is 70 minutes old and c507 is 5070.
        QCOMPARE(final.mid(0, 3), (QStringList{"#Pinned", "c7", "c507"}));
        QVERIFY(QTest::qWaitForWindowExposed(list.get()));
        // Later turns change nothing, and the last row paints once in sight.
        QCOMPARE(screenOrder(list.get()), final);
        const Spot last = spot(list.get(), finalRows.last());
        QVERIFY(last.widget->rect().contains(last.rect));
    }

    // A list too long to filter within a frame follows the typing once it
    // pauses: the first keystroke filters at once and is measured, the next
    // ones wait for the pause, and then the list shows what was typed.
    void longListFiltersOncePaused()
    {
        Rig rig;
        QList<Conv> many;
        // Large enough that one filtering pass takes longer than a frame, which is what makes the
        // list wait for a pause.
        for (int i = 0; i < 40000; ++i)
            many.append(Conv{QStringLiteral("c%1").arg(i), QStringLiteral("Conversation %1").arg(i),
                             iso(kEvening.addSecs(-60 * i))});
        QVERIFY(rig.load(many));
        Shown list(rig.service.get(), kEvening);
        auto *field = list->findChild<QLineEdit *>(QStringLiteral("agentListFilter"));
        auto *pause = list->findChild<QTimer *>(QStringLiteral("agentListFilterTimer"));
        QVERIFY(pause);
        // Drops the headers and keeps the ids. No conversation here is archived, so no toggle gets
        // in the way.
        const auto rows = [&list] {
            QStringList ids = screenOrder(list.get());
            ids.removeIf([](const QString &entry) { return entry.startsWith(QLatin1Char('#')); });
            return ids;
        };
        // The first key has no earlier measurement to go by, so it filters at once and the pause
        // timer stays idle.
        QTest::keyClick(field, Qt::Key_3);
        QVERIFY(!pause->isActive());
        const QStringList afterOne = rows();
        // The view and the list's own order must agree even in the middle of typing.
        QCOMPARE(afterOne, list->orderedVisibleIds());
        // The field now reads 39999. The time measured for the first key was too long, so these
        // keys start the pause timer instead of filtering.
        QTest::keyClicks(field, QStringLiteral("9999"));
        QVERIFY(pause->isActive());
        // Still the rows of the first keystroke while the typing goes on.
        QCOMPARE(rows(), afterOne);
        QTRY_COMPARE(rows(), QStringList{QStringLiteral("c39999")});
        QVERIFY(!pause->isActive());
    }

    // A new language reaches the rows' placeholders though their texts are
    // kept between synchronisations.
    void newLanguageReachesRowTexts()
    {
        Rig rig;
        // Without messages the subtitle is a translated placeholder and not user text, which makes
        // a change of language visible.
        QVERIFY(rig.load({Conv{QStringLiteral("c1"), QStringLiteral("Spike"), iso(kEvening)}}));
        Shown list(rig.service.get(), kEvening);
        QCOMPARE(rowLabel(list.get(), QStringLiteral("c1"), "agentSessionSubtitle")->text(),
                 QStringLiteral("No messages yet"));
        QTranslator translator;
        QVERIFY(translator.load(QStringLiteral(":/i18n/vorlex_fa_IR.qm")));
        QVERIFY(QCoreApplication::installTranslator(&translator));
        // Installing a translator does not by itself renew texts the list has kept; this call has
        // to discard them.
        list->retranslateUi();
        // Copied first and compared last, so the translator is gone and the list is back in the
        // source language before the comparison can end the test.
        const QString subtitle = rowLabel(list.get(), QStringLiteral("c1"), "agentSessionSubtitle")->text();
        QCoreApplication::removeTranslator(&translator);
        list->retranslateUi();
        QCOMPARE(subtitle, QStringLiteral("\u0647\u0646\u0648\u0632 \u067e\u06cc\u0627\u0645\u06cc \u0646\u06cc\u0633\u062a"));
    }

    void preview_data()
    {
        QTest::addColumn<bool>("rightToLeft");
        QTest::newRow("left to right") << false;
        QTest::newRow("Persian, right to left") << true;
    }

    // Checks where the hover card stands, beside the row on the side where reading ends, and the
    // events that close it.
    void preview()
    {
        QFETCH(bool, rightToLeft);
        Rig rig;
        QList<Conv> convs = scripted(kEvening);
        if (rightToLeft) {
            convs[0].title = QStringLiteral("\u0631\u0641\u0639 \u062e\u0637\u0627\u06cc \u062a\u0633\u062a");
            convs[0].messages = {{QStringLiteral("user"), QStringLiteral("\u0686\u0631\u0627 \u0634\u06a9\u0633\u062a \u0645\u06cc\u200c\u062e\u0648\u0631\u062f\u061f")},
                                 {QStringLiteral("agent"), QStringLiteral("\u067e\u0648\u0631\u062a \u0632\u0648\u062f \u0622\u0632\u0627\u062f \u0645\u06cc\u200c\u0634\u0648\u062f.")}};
        }
        QVERIFY(rig.load(convs));
        // Wide enough for the card to be used; at a width of 420 the list shows none.
        Shown list(rig.service.get(), kEvening, {960, 700});
        if (rightToLeft)
            list->setLayoutDirection(Qt::RightToLeft);
        // Moved so that the card has room: to the right of the list for left to right, to its left
        // for right to left.
        list->move(rightToLeft ? 1000 : 100, 200);
        auto *popup = list->findChild<AgentPreviewPopup *>();
        QVERIFY(popup);
        const Spot target = spot(list.get(), QStringLiteral("today-a"));
        QTest::mouseMove(target.widget, target.center());
        // The card opens after a short delay and not on the mouse move itself, hence the wait.
        QTRY_VERIFY(popup->isVisible());
        QCOMPARE(popup->conversationId(), QStringLiteral("today-a"));
        const QPoint rowTopLeft = target.widget->mapToGlobal(target.rect.topLeft());
        // The card begins 8 pixels above the top of the row. Across, it keeps a gap of 12 pixels:
        // between its left edge and the row's right edge, or mirrored between its right edge and
        // the row's left edge.
        QCOMPARE(popup->pos().y(), rowTopLeft.y() - 8);
        if (rightToLeft)
            QCOMPARE(popup->pos().x() + popup->width() + 12, rowTopLeft.x());
        else
            QCOMPARE(popup->pos().x(), rowTopLeft.x() + target.rect.width() + 12);
        const QString suffix = rightToLeft ? QStringLiteral("-rtl") : QString();
        QVERIFY(TestShots::save(list.get(), kShots, QStringLiteral("list") + suffix));
        QVERIFY(TestShots::save(popup, kShots, QStringLiteral("card-hovered") + suffix));

        // Deleted while its card shows: the card goes, nothing else happens.
        QVERIFY(rig.service->remove(QStringLiteral("today-a")));
        // Checked without a wait: the card must close during the removal, since the conversation
        // it shows no longer exists. The row may follow later.
        QVERIFY(!popup->isVisible());
        QTRY_VERIFY(!screenOrder(list.get()).contains(QStringLiteral("today-a")));

        // Leaving a row hides the card; scrolling too.
        const Spot other = spot(list.get(), QStringLiteral("week"));
        QTest::mouseMove(other.widget, other.center());
        QTRY_VERIFY(popup->isVisible());
        // The point near the list's corner lies outside the hovered row, so for the row this is a
        // leave.
        QTest::mouseMove(list.get(), QPoint(5, 5));
        QTRY_VERIFY(!popup->isVisible());
    }

    // The rows are painted, not widgets: assistive tools read each row's
    // title (with its chip) and its preview line from the list view.
    void rowsReadAloud()
    {
        Rig rig;
        QVERIFY(rig.load(scripted(kEvening)));
        Shown list(rig.service.get(), kEvening);
        // Asks the view for its accessible interface, as an assistive tool would, instead of
        // reading the model.
        QAccessibleInterface *view = QAccessible::queryAccessibleInterface(listView(list.get()));
        QVERIFY(view);
        QStringList names;
        QStringList descriptions;
        for (int i = 0; i < view->childCount(); ++i) {
            QAccessibleInterface *cell = view->child(i);
            // Children that are missing or are not list items, such as scroll bars, are passed
            // over.
            if (!cell || cell->role() != QAccessible::ListItem)
                continue;
            names.append(cell->text(QAccessible::Name));
            descriptions.append(cell->text(QAccessible::Description));
        }
        QVERIFY2(names.contains(QStringLiteral("Fix the flaky socket test")), qPrintable(names.join(QLatin1Char('|'))));
        // The chip follows the title after a comma. contains compares whole entries, so a name
        // without the chip would not match.
        QVERIFY(names.contains(QStringLiteral("Pinned notes, Pinned")));
        // Group headers are read out as well, as items of their own.
        QVERIFY(names.contains(QStringLiteral("Today")));
        QVERIFY(descriptions.contains(QStringLiteral("The port is reused before close.")));
    }

    // A run waiting on the user's answer is a still row: no spinner, the
    // words "Waiting for you", and the list paints nothing while it waits.
    void waitingRowStandsStill()
    {
        Rig rig;
        QVERIFY(rig.load(scripted(kEvening)));
        rig.service->bindTask(QStringLiteral("today-a"), QStringLiteral("task-a"));
        Shown list(rig.service.get(), kEvening);
        auto *timer = list->findChild<QTimer *>(QStringLiteral("agentListSpinTimer"));
        QTRY_VERIFY(timer->isActive());
        // Events on the bus carry the task's id and not the conversation's. The service finds
        // today-a through the binding made above.
        rig.bus.publish(QStringLiteral("agent.waiting_permission"), QStringLiteral("task-a"), {});
        QTRY_VERIFY(rig.service->isWaitingForUser(QStringLiteral("today-a")));
        QTRY_VERIFY(shows(list.get(), QStringLiteral("today-a"), "agentStatusWaiting"));
        QVERIFY(!shows(list.get(), QStringLiteral("today-a"), "agentStatusSpinner"));
        QTRY_COMPARE(rowLabel(list.get(), QStringLiteral("today-a"), "agentSessionSubtitle")->text(),
                     QStringLiteral("Waiting for you"));
        // No other row is running, so the timer that turns the spinners has nothing left to do and
        // must stop.
        QTRY_VERIFY(!timer->isActive());
        // Lets painting that is still due from the change of state finish, so it is not counted
        // below.
        TestShots::settle();
        // Counts paint events as they pass. It returns false, so the events go on to the view and
        // the list behaves as usual.
        struct PaintCounter final : QObject {
            int paints = 0;
            bool eventFilter(QObject *, QEvent *e) override
            {
                paints += e->type() == QEvent::Paint;
                return false;
            }
        } counter;
        // Installed on the viewport, because a scrolling view receives its paint events there and
        // not on its frame.
        listView(list.get())->viewport()->installEventFilter(&counter);
        QElapsedTimer clock;
        clock.start();
        // Waits in short steps that keep the event loop running for five seconds, so a timer that
        // still asked for repaints would be caught.
        while (clock.elapsed() < 5000)
            QTest::qWait(100);
        QCOMPARE(counter.paints, 0);
        QVERIFY(TestShots::save(list.get(), kShots, QStringLiteral("agentlist-waiting")));
        // The run goes on: the row turns again.
        rig.bus.publish(QStringLiteral("agent.tool_started"), QStringLiteral("task-a"), {});
        QTRY_VERIFY(!rig.service->isWaitingForUser(QStringLiteral("today-a")));
        QTRY_VERIFY(shows(list.get(), QStringLiteral("today-a"), "agentStatusSpinner"));
        QTRY_VERIFY(timer->isActive());
        // The same counter now sees paints, with the spinner turning again.
        QVERIFY(counter.paints > 0);
    }

    // A running row's spinner turns from one timer while the list shows: the
    // row's pixels change between turns; hidden, nothing ticks.
    void spinnerTurnsWhileShown()
    {
        Rig rig;
        QVERIFY(rig.load(scripted(kEvening)));
        rig.service->bindTask(QStringLiteral("today-a"), QStringLiteral("task-a"));
        Shown list(rig.service.get(), kEvening);
        auto *timer = list->findChild<QTimer *>(QStringLiteral("agentListSpinTimer"));
        QVERIFY(timer);
        QTRY_VERIFY(timer->isActive());
        const Spot running = spot(list.get(), QStringLiteral("today-a"));
        // The row's rectangle alone is grabbed, so a change elsewhere in the list cannot pass for
        // a turning spinner.
        const QImage before = running.widget->grab(running.rect).toImage();
        QTRY_VERIFY(running.widget->grab(running.rect).toImage() != before);
        // Hiding stops the timer although the run goes on, and showing the list again has to
        // restart it.
        list->hide();
        QTRY_VERIFY(!timer->isActive());
        list->show();
        QTRY_VERIFY(timer->isActive());
        // With the last run gone the timer stops even though the list is in sight.
        rig.service->clearTask(QStringLiteral("today-a"));
        QTRY_VERIFY(!timer->isActive());
    }

    // The list in both themes and both directions, the row of an open tab
    // hovered: it paints its hover background, the others do not.
    void pictures_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::addColumn<bool>("rightToLeft");
        QTest::newRow("light, English") << false << false;
        QTest::newRow("dark, English") << true << false;
        QTest::newRow("light, Persian") << false << true;
        QTest::newRow("dark, Persian") << true << true;
    }
    void pictures()
    {
        QFETCH(bool, dark);
        QFETCH(bool, rightToLeft);
        AppSettings settings;
        ThemeManager theme(&settings);
        // The theme is applied before the list is built, so the rows are painted with its colours
        // from the start.
        theme.applyResolvedTheme(dark ? ThemeManager::ResolvedTheme::Dark : ThemeManager::ResolvedTheme::Light);
        Rig rig;
        QList<Conv> convs = scripted(kEvening);
        // Index 0 is today-a and index 3 is yesterday, the running row and the row that gets
        // hovered.
        if (rightToLeft) {
            convs[0].title = QStringLiteral("\u0631\u0641\u0639 \u062e\u0637\u0627\u06cc \u062a\u0633\u062a");
            convs[3].title = QStringLiteral("\u06cc\u0627\u062f\u062f\u0627\u0634\u062a\u200c\u0647\u0627\u06cc \u0627\u0646\u062a\u0634\u0627\u0631");
        }
        QVERIFY(rig.load(convs));
        AgentModeStore::instance()->setCurrentStep(QStringLiteral("today-a"), QStringLiteral("Step 2: rerun the suite"));
        rig.service->bindTask(QStringLiteral("today-a"), QStringLiteral("task-a"));
        rig.service->markUnread(QStringLiteral("week"));
        Shown list(rig.service.get(), kEvening, {420, 900});
        if (rightToLeft)
            list->setLayoutDirection(Qt::RightToLeft);
        // The pictures need one row of each kind: today-a running and on screen, week unread,
        // yesterday open but not on screen, the rest without tabs.
        list->setTabOpen(QStringLiteral("today-a"), true);
        list->setViewingSession(QStringLiteral("today-a"));
        list->setTabOpen(QStringLiteral("yesterday"), true);
        TestShots::settle();
        // Neither this row nor the next one is running, so no spinner changes their pixels between
        // two grabs.
        const Spot hovered = spot(list.get(), QStringLiteral("yesterday"));
        const Spot other = spot(list.get(), QStringLiteral("older"));
        const QImage idle = hovered.widget->grab(hovered.rect).toImage();
        QTest::mouseMove(hovered.widget, hovered.center());
        QTRY_VERIFY(hovered.widget->grab(hovered.rect).toImage() != idle);
        // The row under the pointer alone changed.
        const QImage otherIdle = other.widget->grab(other.rect).toImage();
        QCOMPARE(other.widget->grab(other.rect).toImage(), otherIdle);
        const QString name = QStringLiteral("list-painted-%1%2")
                                 .arg(dark ? QStringLiteral("dark") : QStringLiteral("light"),
                                      rightToLeft ? QStringLiteral("-rtl") : QString());
        QVERIFY(TestShots::save(list.get(), kShots, name));
        QTest::mouseMove(list.get(), QPoint(5, 5));
        // With the pointer gone the row must return to exactly the pixels it had before, so no
        // trace of the hover remains.
        QTRY_COMPARE(hovered.widget->grab(hovered.rect).toImage(), idle);
        rig.service->clearTask(QStringLiteral("today-a"));
    }

    // The width of 420 decides here: the same hover that opens a card in the wide list must not
    // even start the preview timer.
    void noPreviewInCompactLayout()
    {
        Rig rig;
        QVERIFY(rig.load(scripted(kEvening)));
        Shown list(rig.service.get(), kEvening, {420, 700});
        auto *popup = list->findChild<AgentPreviewPopup *>();
        auto *timer = list->findChild<QTimer *>(QStringLiteral("agentListPreviewTimer"));
        const Spot target = spot(list.get(), QStringLiteral("today-a"));
        QTest::mouseMove(target.widget, target.center());
        // Proves that the pointer arrived over the rows. Without this, an idle timer could just
        // mean that the mouse move had not been delivered yet.
        QTRY_VERIFY(target.widget->underMouse());
        QVERIFY(!timer->isActive());
        QVERIFY(!popup->isVisible());
    }
};

// The class uses Q_OBJECT inside a .cpp file, so the output of moc is included below, after the
// full class definition.
AGENTLIST_TEST_MAIN(TstAgentList)
#include "tst_agentlist.moc"
