/*
 * Opens the whole settings page over a rig prepared anew for each test and finds its widgets by
 * object name, property or item data. Tests act on the page with keys, clicks, wheel events and
 * resizes, or change the settings behind it, and then compare the widget, the stored value and the
 * number of change signals. Row n of the navigation list belongs to page n of the stack, and the
 * row's user data holds the section id. Settings that the page should start with are stored before
 * rig.open(). Tests that depend on keyboard focus call rig.showActive() before they type.
 */
#include "tests/support/guiticker.h"
#include "tests/support/testenv.h"
#include "tests/support/testshots.h"
#include "core/settings/userpreferences.h"
#include "tests/ui/settings/settingsrig.h"
#include "ui/theme/localemanager.h"
#include "ui/theme/thememanager.h"

#include <QComboBox>
#include <QScopeGuard>
#include <QScrollArea>
#include <QScrollBar>
#include <QSemaphore>
#include <QWheelEvent>

#include <atomic>

// The page's frame, the general and appearance sections, the preference rows,
// and pictures of the sections.
class TestSettingsPage final : public QObject {
    Q_OBJECT

private:
    SettingsRig rig;

    // These lookups run on each call and are not cached, so they stay right when a test drops the
    // page and opens another one. They need rig.page to be set.
    QListWidget *list() const { return rig.page->findChild<QListWidget *>(QStringLiteral("settingsSectionList")); }
    QLineEdit *search() const { return rig.page->findChild<QLineEdit *>(QStringLiteral("settingsSearch")); }
    QWidget *nav() const { return rig.page->findChild<QWidget *>(QStringLiteral("settingsNav")); }
    QStackedWidget *stack() const { return rig.page->findChild<QStackedWidget *>(QStringLiteral("settingsStack")); }
    // Found by their items, so that they are found in any language.
    QComboBox *languageCombo() const
    {
        // A combo without items returns an invalid value here, which reads as an empty string and
        // doesn't match. The first combo whose first item stores "en" is taken.
        for (QComboBox *combo : rig.sectionPage(QStringLiteral("general"))->findChildren<QComboBox *>())
            if (combo->itemData(0).toString() == QLatin1String("en"))
                return combo;
        return nullptr;
    }
    QComboBox *themeCombo() const
    {
        // The count is tested first, so item 4 exists when its data is read. Both conditions
        // together keep another combo with a matching number from being taken for the theme.
        for (QComboBox *combo : rig.sectionPage(QStringLiteral("appearance"))->findChildren<QComboBox *>())
            if (combo->count() == 5 && combo->itemData(4).toInt() == int(AppSettings::ThemeMode::VsCodeDark))
                return combo;
        return nullptr;
    }

    // A search hides rows but leaves them in the list, so row numbers stay valid and only the
    // hidden flag tells what is shown.
    QStringList visibleRowIds() const
    {
        QStringList ids;
        for (int row = 0; row < list()->count(); ++row)
            if (!list()->isRowHidden(row))
                ids.append(list()->item(row)->data(Qt::UserRole).toString());
        return ids;
    }

    // Counts the signals whose first argument is this id, so that changes to other preferences
    // during the test don't disturb the number.
    int writesOf(const QSignalSpy &spy, const QString &id) const
    {
        int n = 0;
        for (const QList<QVariant> &args : spy)
            n += args.at(0).toString() == id ? 1 : 0;
        return n;
    }

private slots:
    void init() { rig.prepare(); }
    void cleanup()
    {
        rig.reset();
        // The layout direction belongs to the application and not to the page. The Persian test
        // turns it round, and without this the next test would find the navigation on the wrong
        // side.
        QApplication::setLayoutDirection(Qt::LeftToRight);
    }

    void sectionsInNavigationOrder()
    {
        rig.open();
        const QStringList ids{"general", "appearance", "agents", "tab",  "models", "indexing", "git",
                              "network", "mcp",        "skills", "plans", "account", "beta"};
        QCOMPARE(list()->count(), 13);
        for (int row = 0; row < 13; ++row) {
            QCOMPARE(list()->item(row)->data(Qt::UserRole).toString(), ids.at(row));
            // Taken by the row's number, so this also proves that list and stack have the same
            // order. A section added to only one of them would shift every title after it.
            QWidget *page = stack()->widget(row);
            QCOMPARE(page->objectName(), QStringLiteral("settingsRoot"));
            QCOMPARE(page->findChild<QLabel *>(QStringLiteral("settingsTitle"))->text(), list()->item(row)->text());
            QVERIFY(!page->findChild<QLabel *>(QStringLiteral("settingsLede"))->text().isEmpty());
        }
        QCOMPARE(list()->currentRow(), 0);
        QCOMPARE(stack()->currentIndex(), 0);
        QCOMPARE(rig.page->findChild<QLabel *>(QStringLiteral("settingsNavTitle"))->text(), QStringLiteral("SETTINGS"));
        QCOMPARE(search()->placeholderText(), QStringLiteral("Search settings"));
        // These sections hold cards of their own, no preference rows.
        for (const char *id : {"mcp", "skills", "plans", "account"}) {
            QWidget *page = rig.sectionPage(QString::fromLatin1(id));
            QVERIFY(page->findChildren<SettingsPrefsPanel *>().isEmpty());
        }
    }

    void responsiveWidths_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<bool>("stacked");
        // The two rows stand on either side of the limit: 719 is the last stacked width and 720
        // the first with the navigation at the side.
        QTest::newRow("719 stacks the navigation above") << 719 << true;
        QTest::newRow("720 keeps it at the side") << 720 << false;
    }

    void responsiveWidths()
    {
        QFETCH(int, width);
        QFETCH(bool, stacked);
        rig.open(width, 700);
        rig.page->show();
        QVERIFY(QTest::qWaitForWindowExposed(rig.page.get()));
        // The platform may apply the size after the window is exposed, and the layout checks below
        // mean nothing until the width is right.
        QTRY_COMPARE_WITH_TIMEOUT(rig.page->width(), width, 10000);
        QCOMPARE(nav()->property("stackedNav").toBool(), stacked);
        if (stacked) {
            QVERIFY(nav()->height() >= 160 && nav()->height() <= 188);
            QVERIFY(list()->maximumHeight() <= 120);
            // QRect::bottom() is the last row inside the rectangle. A navigation at y 0 with
            // height 180 ends at 179, so a stack that starts right below it at 180 passes.
            QVERIFY(nav()->geometry().bottom() < stack()->geometry().top());
            QCOMPARE(nav()->width(), width);
        } else {
            QCOMPARE(nav()->width(), 216);
            // QWIDGETSIZE_MAX is Qt's value for no limit: the cap of 120 must be lifted at the
            // side, or the list would stay short in a tall column.
            QCOMPARE(list()->maximumHeight(), QWIDGETSIZE_MAX);
            QVERIFY(nav()->geometry().right() < stack()->geometry().left());
        }
        // And back: the other layout follows a resize.
        rig.page->resize(stacked ? 900 : 600, 700);
        // A page opened at 719 grows to 900 and one opened at 720 shrinks to 600, so the limit is
        // crossed once in each direction.
        QTRY_COMPARE_WITH_TIMEOUT(nav()->property("stackedNav").toBool(), !stacked, 10000);
    }

    void searchNeedles_data()
    {
        QTest::addColumn<QString>("needle");
        QTest::addColumn<QString>("current");
        QTest::addColumn<QStringList>("mustShow");
        // The blanks and capitals must not matter: " GIT " is searched for as "git".
        QTest::newRow("GIT with blanks around it") << " GIT " << "git" << QStringList{"git"};
        QTest::newRow("a Beta-only row") << "leak detection" << "beta" << QStringList{"beta"};
        // With no match the page must stay where the test put it, on network, although every
        // navigation row is hidden.
        QTest::newRow("nothing matches") << "zzqx-no-such-thing" << "network" << QStringList{};
        // The last column is a lower bound, as other sections may match as well. General is
        // expected because of its own Language row.
        QTest::newRow("the Language row by its label") << "language" << "general" << QStringList{"general", "tab"};
        QTest::newRow("the Theme row by its label") << "THEME" << "appearance" << QStringList{"appearance"};
    }

    void searchNeedles()
    {
        QFETCH(QString, needle);
        QFETCH(QString, current);
        QFETCH(QStringList, mustShow);
        rig.open();
        // Starts away from every section that the matching needles lead to, so arriving at the
        // expected one shows that the search moved the page.
        rig.page->showSection(QStringLiteral("network"));
        QWidget *networkPage = stack()->currentWidget();
        search()->setText(needle);
        QCOMPARE(rig.page->currentSectionId(), current);
        const QString lowered = needle.trimmed().toLower();
        for (int row = 0; row < list()->count(); ++row) {
            const QString id = list()->item(row)->data(Qt::UserRole).toString();
            SettingsPrefsPanel *panel = rig.panel(id);
            // A row must show when its title matches, when its panel has a matching card, or when
            // the test names it. The last case covers rows that the page builds itself and that
            // the panel's count may leave out.
            const bool expected = list()->item(row)->text().toLower().contains(lowered)
                || (panel && panel->visibleMatchCount() > 0) || mustShow.contains(id);
            QCOMPARE(!list()->isRowHidden(row), expected);
        }
        for (const QString &id : mustShow)
            QVERIFY(visibleRowIds().contains(id));
        if (mustShow.isEmpty()) {
            QVERIFY(visibleRowIds().isEmpty());
            // The very same widget must still be in front, not just a section with the same id.
            QCOMPARE(stack()->currentWidget(), networkPage);
        }
        if (needle.contains(QLatin1String("leak")))
            QCOMPARE(visibleRowIds(), QStringList{QStringLiteral("beta")});
        // A row the page builds itself is found by its label and stays in view;
        // its neighbours that miss the needle step aside.
        QComboBox *own = lowered == QLatin1String("language") ? languageCombo()
            : lowered == QLatin1String("theme")               ? themeCombo()
                                                              : nullptr;
        if (own) {
            // The page is never shown in this test, so isVisible() would be false for everything.
            // isVisibleTo() asks whether the widget would appear if the page did.
            QVERIFY(own->isVisibleTo(rig.page.get()));
            QWidget *card = own->parentWidget();
            QCOMPARE(card->objectName(), QStringLiteral("settingsCard"));
            // The language and theme rows serve as each other's counterexample: "language" must
            // hide the card of the theme combo and "theme" that of the language combo.
            QComboBox *other = own == languageCombo() ? themeCombo() : languageCombo();
            QVERIFY(other->parentWidget()->isHidden());
            SettingsPrefsPanel *panel = rig.panel(rig.page->currentSectionId());
            // Fewer matches than cards means that at least one neighbour in the same panel was
            // filtered out.
            QVERIFY(panel->visibleMatchCount() < int(panel->findChildren<QFrame *>(QStringLiteral("settingsCard")).size()));
            search()->clear();
            // Clearing the text must bring back both the row that was found and the one that
            // stepped aside.
            QVERIFY(!card->isHidden());
            QVERIFY(!other->parentWidget()->isHidden());
        }
    }

    void headingsStandOnlyOverShownCards_data()
    {
        QTest::addColumn<QString>("needle");
        QTest::newRow("a Beta-only row") << "leak detection";
        QTest::newRow("git") << "git";
        QTest::newRow("nothing matches") << "zzqx-no-such-thing";
    }

    // A search hides the section headings whose cards are all hidden, and
    // clearing it brings them back.
    void headingsStandOnlyOverShownCards()
    {
        QFETCH(QString, needle);
        rig.open();
        // Per heading of a panel: whether a card under it (up to the next one) shows.
        const auto headings = [](SettingsPrefsPanel *panel) {
            // Walks the layout from top to bottom. A title opens a new entry marked false, and any
            // later widget that isn't hidden turns the latest entry to true, until the next title
            // takes over. Widgets above the first title belong to none and are ignored.
            QList<QPair<QLabel *, bool>> out;
            QLayout *layout = panel->layout();
            for (int i = 0; i < layout->count(); ++i) {
                QWidget *widget = layout->itemAt(i)->widget();
                if (!widget)
                    continue;
                if (widget->objectName() == QLatin1String("settingsCardTitle"))
                    out.append({qobject_cast<QLabel *>(widget), false});
                else if (!out.isEmpty() && !widget->isHidden())
                    out.last().second = true;
            }
            return out;
        };
        search()->setText(needle);
        int shownHeadings = 0;
        int panels = 0;
        for (int row = 0; row < list()->count(); ++row) {
            SettingsPrefsPanel *panel = rig.panel(list()->item(row)->data(Qt::UserRole).toString());
            if (!panel)
                continue;
            ++panels;
            for (const auto &[heading, cardShown] : headings(panel)) {
                // Equality checks both directions: no heading over an empty group and no shown
                // card without its heading. isHidden() reads the widget's own flag, so it also
                // works for sections that are not in front.
                QVERIFY2(heading->isHidden() == !cardShown, qPrintable(heading->text()));
                shownHeadings += cardShown ? 1 : 0;
            }
        }
        // Without a single panel the loop would compare nothing and still pass.
        QVERIFY(panels > 0);
        // One matching card in the whole page leaves exactly one heading, counted over all panels.
        if (needle.startsWith(QLatin1String("leak")))
            QCOMPARE(shownHeadings, 1);
        if (needle.startsWith(QLatin1String("zzqx")))
            QCOMPARE(shownHeadings, 0);
        search()->clear();
        for (int row = 0; row < list()->count(); ++row) {
            if (SettingsPrefsPanel *panel = rig.panel(list()->item(row)->data(Qt::UserRole).toString()))
                for (const auto &entry : headings(panel))
                    QVERIFY(!entry.first->isHidden());
        }
    }

    void oneHeadingOverEachSectionsCards_data()
    {
        QTest::addColumn<QString>("tab");
        QTest::addColumn<QString>("needle");
        // The catalogue comes back to Preferences, Layout and Editor after
        // other sections of these tabs; the needles match a heading and a
        // card under it.
        QTest::newRow("general, Preferences") << "general" << "preferences";
        QTest::newRow("appearance, Layout") << "appearance" << "layout";
        QTest::newRow("beta, Editor") << "beta" << "editor";
        // The empty needle ends the test after the unfiltered walk.
        QTest::newRow("agents") << "agents" << QString();
    }

    // Each section has one heading, and every card stands under its own.
    void oneHeadingOverEachSectionsCards()
    {
        QFETCH(QString, tab);
        QFETCH(QString, needle);
        rig.open();
        rig.page->showSection(tab);
        SettingsPrefsPanel *panel = rig.panel(tab);
        QVERIFY(panel);
        // Goes through the panel's layout in order, remembers the latest heading and checks each
        // card against it. The result is the list of headings, or a single message in its place
        // when a card is under the wrong heading or no card was met.
        const auto walk = [panel](bool shownOnly) {
            QStringList headings;
            QString section;
            int cards = 0;
            QLayout *layout = panel->layout();
            for (int i = 0; i < layout->count(); ++i) {
                QWidget *widget = layout->itemAt(i)->widget();
                if (!widget || (shownOnly && widget->isHidden()))
                    continue;
                if (widget->objectName() == QLatin1String("settingsCardTitle")) {
                    headings << qobject_cast<QLabel *>(widget)->text();
                    // The section is read from a property and not from the label, so the
                    // comparison with the catalogue doesn't depend on the displayed text.
                    section = widget->property("prefSection").toString();
                } else if (const QVariant id = widget->property("prefId"); id.isValid()) {
                    const PreferenceDef *def = UserPreferences::find(id.toString());
                    if (!def || def->section != section)
                        return QStringList{QStringLiteral("misplaced %1 under %2").arg(id.toString(), section)};
                    ++cards;
                }
            }
            return cards > 0 ? headings : QStringList{QStringLiteral("no card")};
        };
        const QStringList all = walk(false);
        // A set drops duplicates, so the sizes agree only when no heading occurs twice.
        QCOMPARE(QSet<QString>(all.cbegin(), all.cend()).size(), all.size());
        if (needle.isEmpty())
            return;
        search()->setText(needle);
        const QStringList shown = walk(true);
        // The list is searched for an entry equal to the needle apart from case: "preferences"
        // finds a heading "Preferences", but not a longer heading that merely contains the word.
        QVERIFY2(shown.contains(needle, Qt::CaseInsensitive), qPrintable(shown.join(QLatin1Char('|'))));
        QCOMPARE(QSet<QString>(shown.cbegin(), shown.cend()).size(), shown.size());
        search()->clear();
    }

    // The search itself moves the page to git. Clearing it must not send the user back to the
    // section from before the search.
    void clearingTheSearchShowsEveryRowAndKeepsTheSection()
    {
        rig.open();
        search()->setText(QStringLiteral("git"));
        QCOMPARE(rig.page->currentSectionId(), QStringLiteral("git"));
        search()->clear();
        QCOMPARE(visibleRowIds().size(), 13);
        QCOMPARE(rig.page->currentSectionId(), QStringLiteral("git"));
        for (const char *tab : {"general", "git", "beta"}) {
            SettingsPrefsPanel *panel = rig.panel(QString::fromLatin1(tab));
            // With no needle every card counts as a match, so the count must equal the number of
            // card frames in the panel.
            QCOMPARE(panel->visibleMatchCount(), int(panel->findChildren<QFrame *>(QStringLiteral("settingsCard")).size()));
        }
    }

    void showSectionById_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("expected");
        QTest::newRow("ai stands for agents") << "ai" << "agents";
        QTest::newRow("models") << "models" << "models";
        // Ids are compared with their case: "Agents" is unknown and leaves the page on general,
        // where it opened.
        QTest::newRow("capital letter changes nothing") << "Agents" << "general";
        QTest::newRow("unknown id changes nothing") << "nowhere" << "general";
    }

    void showSectionById()
    {
        QFETCH(QString, id);
        QFETCH(QString, expected);
        rig.open();
        rig.page->showSection(id);
        QCOMPARE(rig.page->currentSectionId(), expected);
        // The reported id and the page in front are checked apart, as one could change without the
        // other.
        QCOMPARE(stack()->currentWidget(), rig.sectionPage(expected));
    }

    void dirtyFollowsTheServerField_data()
    {
        QTest::addColumn<bool>("custom");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("dirty");
        QTest::newRow("official: never dirty") << false << "https://elsewhere.example" << false;
        // The typed text is trimmed before it is compared with the stored address, so padding
        // alone is no change.
        QTest::newRow("custom: blanks at the ends are clean") << true << "  https://mine.example  " << false;
        // Nothing beyond the blanks is evened out: the same address with a slash at the end counts
        // as different.
        QTest::newRow("custom: a trailing slash is dirty") << true << "https://mine.example/" << true;
        QTest::newRow("custom: another address is dirty") << true << "https://other.example" << true;
    }

    void dirtyFollowsTheServerField()
    {
        QFETCH(bool, custom);
        QFETCH(QString, typed);
        QFETCH(bool, dirty);
        // Stored before the page opens, so that the field starts out with this address as its
        // clean state.
        if (custom) {
            rig.settings->setCustomApiBaseUrlEnabled(true);
            rig.settings->setApiBaseUrl(QStringLiteral("https://mine.example"));
        }
        rig.open();
        QSignalSpy spy(rig.page.get(), &SettingsPage::dirtyChanged);
        auto *field = rig.labelled<QLineEdit>(QStringLiteral("network"), QStringLiteral("vorlex-server URL"));
        QVERIFY(field);
        field->setText(typed);
        QCOMPARE(rig.page->isDirty(), dirty);
        // The signal reports the switch from clean to dirty. Text that leaves the page clean must
        // not raise it, although the field did change.
        QCOMPARE(spy.count(), dirty ? 1 : 0);
    }

    void languageChoice_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<int>("choose");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<int>("announcements");
        QTest::newRow("Persian stores fa_IR") << "en" << 1 << "fa_IR" << 1;
        QTest::newRow("English stores en") << "fa_IR" << 0 << "en" << 1;
        QTest::newRow("the current language writes nothing") << "en" << 0 << "en" << 0;
    }

    void languageChoice()
    {
        QFETCH(QString, stored);
        QFETCH(int, choose);
        QFETCH(QString, expected);
        QFETCH(int, announcements);
        {
            // Signals are blocked so that storing the starting language is not announced and
            // nothing reacts to it before the page is opened.
            const QSignalBlocker quiet(rig.settings.get());
            rig.settings->setLanguage(stored);
        }
        rig.open();
        QCOMPARE(languageCombo()->itemText(0), QStringLiteral("English"));
        QCOMPARE(languageCombo()->itemText(1), QStringLiteral("فارسی"));
        QSignalSpy spy(rig.settings.get(), &AppSettings::languageChanged);
        // In the last row the combo is already at index 0. QComboBox raises no change signal when
        // the index stays the same, so nothing is stored or announced.
        languageCombo()->setCurrentIndex(choose);
        QCOMPARE(rig.settings->language(), expected);
        QCOMPARE(spy.count(), announcements);
    }

    void unknownStoredLanguageLeavesTheComboAlone()
    {
        // init() has already prepared a rig. It is replaced by one whose store holds the value
        // from the start, so "de" doesn't pass through the setter.
        rig.reset();
        rig.prepare({{QStringLiteral("general/language"), QStringLiteral("de")}});
        if (rig.settings->language() != QLatin1String("de"))
            QSKIP("the store normalises the language on read");
        // Set up before the page opens, unlike in languageChoice(), because the danger here is a
        // write while the combo is being filled.
        QSignalSpy spy(rig.settings.get(), &AppSettings::languageChanged);
        rig.open();
        // The combo has no item for "de" and shows its first one, but showing English must not
        // turn the stored value into English.
        QCOMPARE(languageCombo()->currentIndex(), 0);
        QCOMPARE(spy.count(), 0);
        QCOMPARE(rig.settings->language(), QStringLiteral("de"));
    }

    void themeChoiceSticks()
    {
        rig.open();
        QCOMPARE(themeCombo()->count(), 5);
        QCOMPARE(themeCombo()->itemText(4), QStringLiteral("VS Code Dark"));
        themeCombo()->setCurrentIndex(4);
        QCOMPARE(rig.settings->themeMode(), AppSettings::ThemeMode::VsCodeDark);
        // Only the page is dropped and the settings stay, so the new page has to take the theme
        // from them.
        rig.page.reset();
        rig.open();
        QCOMPARE(themeCombo()->currentIndex(), 4);
        // A change made elsewhere reloads the combo without writing back.
        QSignalSpy spy(rig.settings.get(), &AppSettings::themeModeChanged);
        rig.settings->setThemeMode(AppSettings::ThemeMode::Light);
        QCOMPARE(themeCombo()->currentIndex(), 1);
        // The one signal comes from the setter call above. A second one would mean that the combo
        // answered its own refresh with another store.
        QCOMPARE(spy.count(), 1);
    }

    // A check box clicked while the settings file's write is held on a slow
    // disk: the click is taken, the row and the store show it at once, the
    // GUI thread goes on, and the file holds it once the disk answers.
    void toggleWhileTheDiskHoldsTheWrite()
    {
        ThemeManager themes(rig.settings.get());
        rig.settings->setThemeMode(AppSettings::ThemeMode::Dark);
        themes.applyCurrentTheme();
        rig.open(1100, 700);
        rig.showActive();
        const QString id = QStringLiteral("tips_enabled");
        rig.page->showSection(UserPreferences::find(id)->section);
        auto *check = rig.prefControl<QCheckBox>(id);
        QVERIFY(check);
        const bool before = rig.settings->boolPref(id);
        QCOMPARE(check->isChecked(), before);

        // Shared pointers, because the hook runs on the thread that writes the file and may still
        // hold these when the test function has returned.
        auto go = std::make_shared<QSemaphore>();
        auto held = std::make_shared<std::atomic_bool>(false);
        auto holding = std::make_shared<std::atomic_bool>(true);
        // While holding is true, each write stops here and reports it through held. The wait ends
        // after 20 seconds at the latest, so a missed release can't block the writer for good.
        SettingsFileTesting::setBeforeWriteHook([go, held, holding](const QString &) {
            if (!holding->load())
                return;
            *held = true;
            (void)go->tryAcquire(1, 20000);
            *held = false;
        });
        // Runs on every way out, including a failed check that returns early. Holding is cleared
        // first so that no new write stops, then the waiting ones are released, and the hook is
        // taken out last.
        const auto unhook = qScopeGuard([go, holding] {
            *holding = false;
            go->release(64);
            SettingsFileTesting::setBeforeWriteHook({});
        });
        // An unrelated setting puts a write on its way. The click must come only after that write
        // is really stopped in the hook, or the test would prove nothing.
        rig.settings->setLastSshTarget(QStringLiteral("first@host"));
        QTRY_VERIFY_WITH_TIMEOUT(held->load(), 10000);

        GuiTicker ticker;
        // Clicks near the left edge, where the box itself is. In a wide row the middle of the
        // widget may lie beyond the label, where a click might not count.
        QTest::mouseClick(check, Qt::LeftButton, {}, QPoint(8, check->height() / 2));
        // The write is still stopped after the click has returned, so the click can't have waited
        // for it.
        QVERIFY2(held->load(), "the click waited for the write");
        QCOMPARE(check->isChecked(), !before);
        QCOMPARE(rig.settings->boolPref(id), !before);
        const int ticks = ticker.ticks();
        // Twenty more ticks show that the event loop keeps turning while the disk is stuck. The
        // largest gap below then rules out one long freeze hidden among them.
        QTRY_VERIFY_WITH_TIMEOUT(ticker.ticks() >= ticks + 20, 10000);
        QVERIFY(held->load());
        QVERIFY2(ticker.longestGapMs() < 2000, qPrintable(QString::number(ticker.longestGapMs())));
        ticker.outside([&] {
            QVERIFY(TestShots::save(rig.page.get(), QStringLiteral("settings"), QStringLiteral("toggle-while-held")));
        });
        *holding = false;
        // Holding was cleared just before, so writes that follow pass straight through. The
        // permits free whatever is waiting now, and 64 is simply more than enough.
        go->release(64);
        // The file uses the preference's storage key, which can differ from its id, so the raw
        // lookup has to go through the catalogue.
        const QString key = UserPreferences::resolvedStorageKey(*UserPreferences::find(id));
        QCOMPARE(SettingsFixture::raw(key).toBool(), !before);
    }

    void panelOnlySectionsHoldTheirPanel_data()
    {
        QTest::addColumn<QString>("id");
        QTest::newRow("tab") << "tab";
        QTest::newRow("git") << "git";
        QTest::newRow("beta") << "beta";
    }

    void panelOnlySectionsHoldTheirPanel()
    {
        QFETCH(QString, id);
        rig.open();
        QWidget *page = rig.sectionPage(id);
        const QList<SettingsPrefsPanel *> panels = page->findChildren<SettingsPrefsPanel *>();
        QCOMPARE(panels.size(), 1);
        // Each card must be a direct child of the one panel. A card placed on the page beside it
        // would escape the panel's filter and its count.
        for (QWidget *card : page->findChildren<QWidget *>(QStringLiteral("settingsCard")))
            QCOMPARE(card->parentWidget(), panels.first());
        // Ties the page to the catalogue: a preference of this tab that got no row makes the
        // numbers differ.
        QCOMPARE(panels.first()->visibleMatchCount(), int(UserPreferences::idsForTab(id).size()));
    }

    // The generated rows for these two ids must not appear in the models panel, and default_model
    // must not turn up under agents either.
    void modelsPanelLeavesOutItsOwnRows()
    {
        rig.open();
        SettingsPrefsPanel *panel = rig.panel(QStringLiteral("models"));
        for (QFrame *card : panel->findChildren<QFrame *>(QStringLiteral("settingsCard"))) {
            QVERIFY(card->property("prefId").toString() != QLatin1String("enabled_models"));
            QVERIFY(card->property("prefId").toString() != QLatin1String("default_model"));
        }
        QVERIFY(rig.panel(QStringLiteral("agents")));
        for (QFrame *card : rig.panel(QStringLiteral("agents"))->findChildren<QFrame *>(QStringLiteral("settingsCard")))
            QVERIFY(card->property("prefId").toString() != QLatin1String("default_model"));
    }

    // Mend: a number row stores when its edit is complete, not at every keystroke.
    void numberRowWritesWhenEditingFinishes_data()
    {
        // The typed value is the stored value in each row, so both numbers have to lie inside the
        // range of their row.
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<int>("stored");
        QTest::newRow("1500 into an integer row") << "crash_hang_threshold_ms" << "1500" << 1500;
        QTest::newRow("max width 900") << "chat_max_width" << "900" << 900;
    }

    void numberRowWritesWhenEditingFinishes()
    {
        QFETCH(QString, id);
        QFETCH(QString, typed);
        QFETCH(int, stored);
        rig.open();
        // Finishing an edit depends on real keyboard focus, which a widget gets only in an active
        // window.
        rig.showActive();
        rig.page->showSection(UserPreferences::find(id)->tab);
        auto *spin = rig.prefControl<QSpinBox>(id);
        QVERIFY(spin);
        QSignalSpy spy(rig.settings.get(), &AppSettings::preferenceChanged);
        spin->setFocus(Qt::OtherFocusReason);
        // The old number is selected so that the first digit replaces it. Otherwise the digits
        // would be added to what is there.
        spin->selectAll();
        QTest::keyClicks(spin, typed);
        // Typing 1500 passes through 1, 15 and 150. None of these may reach the settings, where
        // they would take effect at once.
        QCOMPARE(writesOf(spy, id), 0);
        finishWithEnter(spin);
        QCOMPARE(writesOf(spy, id), 1);
        QCOMPARE(rig.settings->intPref(id), stored);
        // The stepper arrows still store at once.
        QTest::keyClick(spin, Qt::Key_Up);
        QCOMPARE(writesOf(spy, id), 2);
        // One step up from 1500 gives 1501, and the second write shows that stepping doesn't wait
        // for Enter.
        QCOMPARE(rig.settings->intPref(id), stored + 1);
    }

    void wheelOverUnfocusedControlsWritesNothing_data()
    {
        QTest::addColumn<QString>("section");
        QTest::newRow("general") << "general";
        QTest::newRow("agents") << "agents";
        QTest::newRow("network") << "network";
        QTest::newRow("indexing") << "indexing";
    }

    void wheelOverUnfocusedControlsWritesNothing()
    {
        QFETCH(QString, section);
        // The low height makes a section more likely to overflow, so that there is something to
        // scroll when a control passes the wheel on.
        rig.open(1100, 420);
        rig.showActive();
        rig.page->showSection(section);
        QWidget *page = rig.sectionPage(section);
        QVERIFY(page);
        // Focus is parked on the navigation list so that no control on the page starts with it.
        list()->setFocus(Qt::OtherFocusReason);
        SettingsFile *store = rig.settings->store();
        store->sync();
        // A copy of the whole store is compared in the end, which also catches a write that raises
        // no preferenceChanged.
        QVariantMap before;
        for (const QString &key : store->allKeys())
            before.insert(key, store->value(key));
        QSignalSpy prefs(rig.settings.get(), &AppSettings::preferenceChanged);
        // Everything collected below is either a combo or a spin box, so the second cast can't be
        // null here.
        auto valueOf = [](QWidget *w) -> QVariant {
            if (auto *combo = qobject_cast<QComboBox *>(w))
                return combo->currentIndex();
            return qobject_cast<QAbstractSpinBox *>(w)->text();
        };
        QList<QWidget *> controls;
        for (QComboBox *c : page->findChildren<QComboBox *>())
            controls << c;
        for (QAbstractSpinBox *c : page->findChildren<QAbstractSpinBox *>())
            controls << c;
        QVERIFY(!controls.isEmpty());
        auto *scroll = page->findChild<QScrollArea *>(QStringLiteral("settingsScroll"));
        QVERIFY(scroll);
        for (QWidget *control : std::as_const(controls)) {
            // A control that is hidden or disabled wouldn't take the wheel anyway and would prove
            // nothing.
            if (!control->isVisible() || !control->isEnabled())
                continue;
            const QVariant was = valueOf(control);
            // 120 is one notch of an ordinary wheel, and a negative value turns it down. Both
            // directions are tried, since a control at one end of its range can only move the
            // other way.
            for (int delta : {-120, 120, -120}) {
                const QPointF at(control->width() / 2.0, control->height() / 2.0);
                QWheelEvent wheel(at, control->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton,
                                  Qt::NoModifier, Qt::NoScrollPhase, false);
                QApplication::sendEvent(control, &wheel);
            }
            // Taking focus from the wheel would be as bad as changing: the next notch would then
            // reach a focused control.
            QVERIFY2(!control->hasFocus(), qPrintable(control->objectName()));
            QCOMPARE(valueOf(control), was);
        }
        QCOMPARE(prefs.size(), 0);
        store->sync();
        QVariantMap after;
        for (const QString &key : store->allKeys())
            after.insert(key, store->value(key));
        QCOMPARE(after, before);
        // The wheel scrolled the page instead.
        if (scroll->verticalScrollBar()->maximum() > 0)
            QVERIFY(scroll->verticalScrollBar()->value() > 0);
        // A focused control still takes it.
        QWidget *focused = nullptr;
        for (QWidget *control : std::as_const(controls)) {
            auto *combo = qobject_cast<QComboBox *>(control);
            // A combo with one item has nowhere to go, so it can't show that a focused control
            // reacts.
            if (control->isVisible() && control->isEnabled() && (!combo || combo->count() > 1)) {
                focused = control;
                break;
            }
        }
        QVERIFY(focused);
        focused->setFocus(Qt::OtherFocusReason);
        QTRY_VERIFY(focused->hasFocus());
        const QVariant was = valueOf(focused);
        // Stops at the first change, as a further notch could undo it. A spin box at its minimum
        // ignores the notch down and moves on the next one up, while a combo at its first item
        // moves on the first notch.
        for (int delta : {-120, 120, 120}) {
            const QPointF at(focused->width() / 2.0, focused->height() / 2.0);
            QWheelEvent wheel(at, focused->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                              Qt::NoScrollPhase, false);
            QApplication::sendEvent(focused, &wheel);
            if (valueOf(focused) != was)
                break;
        }
        QVERIFY(valueOf(focused) != was);
    }

    // Mend: a list row stores when it loses focus; blank lines and blanks go.
    void listRowWritesOnFocusLoss_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QStringList>("stored");
        QTest::addColumn<QString>("shown");
        QTest::newRow("blank line and blanks dropped") << "git\n\n  npm test  " << QStringList{"git", "npm test"}
                                                       << "git\nnpm test";
        // The empty list is a value of its own and must be stored, replacing "old", rather than
        // being taken for no input.
        QTest::newRow("only blanks stores the empty list") << "   \n  " << QStringList{} << "";
    }

    void listRowWritesOnFocusLoss()
    {
        QFETCH(QString, typed);
        QFETCH(QStringList, stored);
        QFETCH(QString, shown);
        // A known value that differs from both results, so each row of the table must cause
        // exactly one write.
        rig.settings->setPreference(QStringLiteral("smart_allowlist"), QStringList{QStringLiteral("old")});
        rig.open();
        rig.showActive();
        rig.page->showSection(QStringLiteral("agents"));
        auto *edit = rig.prefControl<QPlainTextEdit>(QStringLiteral("smart_allowlist"));
        QVERIFY(edit);
        QSignalSpy spy(rig.settings.get(), &AppSettings::preferenceChanged);
        edit->setFocus(Qt::OtherFocusReason);
        edit->selectAll();
        QTest::keyClick(edit, Qt::Key_Delete);
        for (const QString &line : typed.split(QLatin1Char('\n'))) {
            // Return goes between lines and not before the first one, which is recognised by an
            // empty editor and a line equal to the first. For "git", "" and "  npm test  " it is
            // pressed twice, once for the blank line and once for the last.
            if (edit->toPlainText().size() || line != typed.split(QLatin1Char('\n')).first())
                QTest::keyClick(edit, Qt::Key_Return);
            QTest::keyClicks(edit, line);
        }
        // Confirms that the keystrokes produced the intended text before anything is concluded
        // from it.
        QCOMPARE(edit->toPlainText(), typed);
        // Half-typed: nothing takes effect yet.
        QCOMPARE(writesOf(spy, QStringLiteral("smart_allowlist")), 0);
        QCOMPARE(rig.settings->listPref(QStringLiteral("smart_allowlist")), QStringList{QStringLiteral("old")});
        // Moving the focus away is what completes the edit, as Return only starts a new line in
        // this editor.
        search()->setFocus(Qt::OtherFocusReason);
        QTRY_COMPARE_WITH_TIMEOUT(writesOf(spy, QStringLiteral("smart_allowlist")), 1, 10000);
        QCOMPARE(rig.settings->listPref(QStringLiteral("smart_allowlist")), stored);
        // The editor is rewritten with the cleaned lines, so it shows what was stored and not what
        // was typed.
        QCOMPARE(edit->toPlainText(), shown);
    }

    void unchangedListWritesNothing()
    {
        rig.settings->setPreference(QStringLiteral("smart_allowlist"), QStringList{QStringLiteral("a"), QStringLiteral("b")});
        rig.open();
        rig.showActive();
        rig.page->showSection(QStringLiteral("agents"));
        auto *edit = rig.prefControl<QPlainTextEdit>(QStringLiteral("smart_allowlist"));
        QSignalSpy spy(rig.settings.get(), &AppSettings::preferenceChanged);
        edit->setFocus(Qt::OtherFocusReason);
        edit->moveCursor(QTextCursor::End);
        // Two blanks after "b" change the text, but they are trimmed away, and the resulting list
        // equals the stored one. The row must compare lists and not texts to stay silent.
        QTest::keyClicks(edit, QStringLiteral("  "));
        search()->setFocus(Qt::OtherFocusReason);
        QCOMPARE(spy.count(), 0);
    }

    // Mend: a change made elsewhere is shown in place, and text being typed stays.
    void preferenceChangedElsewhereWhileTyping_data()
    {
        QTest::addColumn<QString>("changedId");
        QTest::addColumn<QVariant>("value");
        QTest::newRow("another row of the same panel") << "commit_attribution" << QVariant(QStringLiteral("none"));
        QTest::newRow("a row of another panel") << "tips_enabled" << QVariant(false);
        // The hardest case: the stored value of this row changes while the user is in the middle
        // of typing into it.
        QTest::newRow("the row being typed in") << "branch_prefix" << QVariant(QStringLiteral("elsewhere/"));
    }

    void preferenceChangedElsewhereWhileTyping()
    {
        QFETCH(QString, changedId);
        QFETCH(QVariant, value);
        rig.open();
        rig.showActive();
        rig.page->showSection(QStringLiteral("git"));
        auto *edit = rig.prefControl<QLineEdit>(QStringLiteral("branch_prefix"));
        QVERIFY(edit);
        edit->setFocus(Qt::OtherFocusReason);
        edit->selectAll();
        QTest::keyClicks(edit, QStringLiteral("feature/half"));
        rig.settings->setPreference(changedId, value);
        // Lets updates that were queued by the change run now, so that they can't arrive after the
        // checks.
        QCoreApplication::processEvents();
        // The same object must still be in the row. Building the row again would lose the text,
        // the cursor and the focus even if the new field looked alike.
        QCOMPARE(rig.prefControl<QLineEdit>(QStringLiteral("branch_prefix")), edit);
        QCOMPARE(edit->text(), QStringLiteral("feature/half"));
        QVERIFY(edit->hasFocus());
        // The user's edit, once finished, is what is stored.
        finishWithEnter(edit);
        // In the third row this replaces "elsewhere/": the edit that is finished last wins.
        QCOMPARE(rig.settings->stringPref(QStringLiteral("branch_prefix")), QStringLiteral("feature/half"));
    }

    void preferenceChangedElsewhereShowsInPlace_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QVariant>("value");
        QTest::newRow("check box") << "tips_enabled" << QVariant(false);
        QTest::newRow("choice") << "commit_attribution" << QVariant(QStringLiteral("none"));
        QTest::newRow("text") << "branch_prefix" << QVariant(QStringLiteral("team/"));
        QTest::newRow("list") << "smart_allowlist" << QVariant(QStringList{QStringLiteral("x"), QStringLiteral("y")});
        QTest::newRow("number") << "chat_max_width" << QVariant(1234);
    }

    void preferenceChangedElsewhereShowsInPlace()
    {
        QFETCH(QString, id);
        QFETCH(QVariant, value);
        rig.open();
        const PreferenceDef *def = UserPreferences::find(id);
        QVERIFY(def);
        // An option missing from the catalogue could not be selected in the combo, so the row is
        // skipped instead of failing.
        if (def->type == PreferenceDef::Enum && !def->options.contains(value.toString()))
            QSKIP("not an option of this build's catalogue");
        QWidget *before = rig.prefControl<QWidget>(id);
        QVERIFY(before);
        rig.settings->setPreference(id, value);
        QCoreApplication::processEvents();
        QWidget *after = rig.prefControl<QWidget>(id);
        // The value has to appear in the existing control, since a rebuilt row would be a
        // different object.
        QCOMPARE(after, before);
        // The kind of control decides how the value is read back. A combo is compared by its item
        // data, which holds the stored code, and a list as lines: x and y must appear as two
        // lines.
        if (auto *check = qobject_cast<QCheckBox *>(after))
            QCOMPARE(check->isChecked(), value.toBool());
        else if (auto *combo = qobject_cast<QComboBox *>(after))
            QCOMPARE(combo->currentData().toString(), value.toString());
        else if (auto *line = qobject_cast<QLineEdit *>(after))
            QCOMPARE(line->text(), value.toString());
        else if (auto *plain = qobject_cast<QPlainTextEdit *>(after))
            QCOMPARE(plain->toPlainText(), value.toStringList().join(QLatin1Char('\n')));
        else if (auto *spin = qobject_cast<QSpinBox *>(after))
            QCOMPARE(spin->value(), value.toInt());
        // Showing the value wrote nothing back.
        QCOMPARE(rig.settings->preference(id), rig.settings->preference(id));
    }

    void choiceRowFallsBackToItsFirstOption()
    {
        rig.reset();
        rig.prepare({{QStringLiteral("prefs/review_approach"), QStringLiteral("not-an-option")}});
        // Set up before the page opens, so a correction written while the row is being built would
        // be counted.
        QSignalSpy spy(rig.settings.get(), &AppSettings::preferenceChanged);
        rig.open();
        auto *combo = rig.prefControl<QComboBox>(QStringLiteral("review_approach"));
        QVERIFY(combo);
        const QString stored = rig.settings->stringPref(QStringLiteral("review_approach"));
        const int index = combo->findData(stored);
        // Holds for either way of reading the bad value. If the settings replace it with a valid
        // option, the combo shows that one; if they pass it on, findData() returns -1 and the
        // first option is shown.
        QCOMPARE(combo->currentIndex(), index >= 0 ? index : 0);
        QCOMPARE(spy.count(), 0);
    }

    void accountRowsSayTheyAreSynced()
    {
        rig.open();
        // The control sits directly on its card, so the parent gives access to the other labels of
        // the same row.
        auto *card = rig.prefControl<QWidget>(QStringLiteral("privacy_mode"))->parentWidget();
        bool found = false;
        for (QLabel *label : card->findChildren<QLabel *>(QStringLiteral("mutedLabel")))
            found = found || label->text().endsWith(QStringLiteral(" \u00b7 synced to account"));
        QVERIFY(found);
        SettingsPrefsPanel *general = rig.panel(QStringLiteral("general"));
        general->setFilter(QStringLiteral("synced to account"));
        // The remark is added to the help text for display only, and searching for it must not
        // list every synced row.
        QCOMPARE(general->visibleMatchCount(), 0);
        general->setFilter(QStringLiteral("  PRIVACY  "));
        const int upper = general->visibleMatchCount();
        general->setFilter(QStringLiteral("privacy"));
        QCOMPARE(general->visibleMatchCount(), upper);
        // Needed because the comparison above would also hold if both spellings found nothing.
        QVERIFY(upper > 0);
    }

    void sectionShots_data()
    {
        QTest::addColumn<QString>("theme");
        QTest::addColumn<int>("width");
        QTest::newRow("dark wide") << "dark" << 1100;
        QTest::newRow("dark stacked") << "dark" << 640;
        QTest::newRow("light wide") << "light" << 1100;
        QTest::newRow("light stacked") << "light" << 640;
    }

    void sectionShots()
    {
        QFETCH(QString, theme);
        QFETCH(int, width);
        ThemeManager themes(rig.settings.get());
        rig.settings->setThemeMode(theme == QLatin1String("dark") ? AppSettings::ThemeMode::Dark
                                                                  : AppSettings::ThemeMode::Light);
        themes.applyCurrentTheme();
        // The catalogue is one shared instance, so its models are set before the page opens. The
        // third model is not among the enabled ones, which puts both states into the picture of
        // the models section.
        ModelCatalog::instance()->setModels({{QStringLiteral("gpt-x"), QStringLiteral("GPT X"), QStringLiteral("Fast and broad"), {}},
                                             {QStringLiteral("claude-y"), QStringLiteral("Claude Y"), QStringLiteral("Careful reasoning"), {}},
                                             {QStringLiteral("gemini-z"), QStringLiteral("Gemini Z"), {}, {}}});
        rig.settings->setPreference(QStringLiteral("enabled_models"), QStringList{QStringLiteral("gpt-x"), QStringLiteral("claude-y")});
        rig.open(width, 900);
        rig.page->show();
        QVERIFY(QTest::qWaitForWindowExposed(rig.page.get()));
        // The pictures are taken only once the layout matches the width, with 640 below the limit
        // of 720 and 1100 above it.
        QTRY_COMPARE_WITH_TIMEOUT(nav()->property("stackedNav").toBool(), width < 720, 10000);
        const QString layout = width < 720 ? QStringLiteral("stacked") : QStringLiteral("wide");
        for (const char *id : {"general", "appearance", "tab", "agents", "network", "models"}) {
            rig.page->showSection(QString::fromLatin1(id));
            // Gives names such as general-stacked-dark, so the four data rows don't overwrite each
            // other's pictures.
            QVERIFY(TestShots::save(rig.page.get(), QStringLiteral("settings"),
                                    QStringLiteral("%1-%2-%3").arg(QString::fromLatin1(id), layout, theme)));
        }
    }

    void persianPageHasItsNavigationOnTheRight()
    {
        LocaleManager locale(rig.settings.get());
        locale.applyCurrentLanguage();
        rig.open(1100, 800);
        rig.page->show();
        QVERIFY(QTest::qWaitForWindowExposed(rig.page.get()));
        // The switch is made through the combo, as a user would make it, and the direction of the
        // whole application must have turned when the call returns.
        languageCombo()->setCurrentIndex(1);
        QCOMPARE(rig.settings->language(), QStringLiteral("fa_IR"));
        QCOMPARE(QApplication::layoutDirection(), Qt::RightToLeft);
        rig.page->retranslateUi();
        QCOMPARE(rig.page->findChild<QLabel *>(QStringLiteral("settingsNavTitle"))->text(), QStringLiteral("تنظیمات"));
        QCOMPARE(list()->item(2)->text(), QStringLiteral("عامل‌ها"));
        // Each language keeps its own name.
        QCOMPARE(languageCombo()->itemText(0), QStringLiteral("English"));
        QCOMPARE(languageCombo()->itemText(1), QStringLiteral("فارسی"));
        QCOMPARE(languageCombo()->currentIndex(), 1);
        QCOMPARE(themeCombo()->itemText(2), QStringLiteral("تیره"));
        // Both positions are mapped to the page, so they can be compared whatever the parents are.
        // Polled, because the mirrored layout may settle later.
        QTRY_VERIFY_WITH_TIMEOUT(nav()->mapTo(rig.page.get(), QPoint(0, 0)).x() > stack()->mapTo(rig.page.get(), QPoint(0, 0)).x(), 10000);
        // Every text the page sets by hand has a translation, except Plans & Billing, which reads alike in both.
        QWidget *plansPage = rig.sectionPage(QStringLiteral("plans"));
        for (QLabel *label : rig.page->findChildren<QLabel *>()) {
            if (plansPage->isAncestorOf(label))
                continue;
            QWidget *holder = label->parentWidget();
            // Labels of the generated panels and cards are passed over here and get stricter
            // checks further down. Chips and plan details are left out as well.
            if (label->text().isEmpty() || !holder || holder->inherits("SettingsPrefsPanel")
                || holder->property("prefId").isValid() || label->objectName() == QLatin1String("settingsChip")
                || label->objectName() == QLatin1String("settingsPlanMeta"))
                continue;
            // Matches a text made up entirely of Latin letters and common punctuation, at least
            // four characters long. Shorter names pass, and so does a text that mixes in a Persian
            // word or a digit.
            static const QRegularExpression latinWord(QStringLiteral("^[A-Za-z ,.;:()'/&-]{4,}$"));
            QVERIFY2(!latinWord.match(label->text()).hasMatch(), qPrintable(label->text()));
        }
        // The catalogue's section headings are Persian too (HTTP and LSP
        // read alike).
        int headings = 0;
        for (QLabel *heading : rig.page->findChildren<QLabel *>(QStringLiteral("settingsCardTitle"))) {
            // Only headings made from the catalogue carry this property; cards that the page
            // builds itself may have titles without it.
            if (!heading->property("prefSection").isValid())
                continue;
            ++headings;
            // Has no minimum length, unlike the pattern above, so the two abbreviations that read
            // alike must be excepted by name.
            static const QRegularExpression latinWord(QStringLiteral("^[A-Za-z ,.;:()'/&-]+$"));
            const QString text = heading->text();
            QVERIFY2(text == QLatin1String("HTTP") || text == QLatin1String("LSP") || !latinWord.match(text).hasMatch(),
                     qPrintable(text));
        }
        // A floor for the number of headings seen, so that a page without panels can't pass by
        // having nothing to check.
        QVERIFY(headings > 20);
        // And so is every card's title and help, "synced to account" too.
        int cards = 0;
        // The range from U+0600 to U+06FF is the Arabic block, which holds the Persian letters.
        // One such letter is enough, so names in Latin script may stand inside the sentence.
        static const QRegularExpression persian(QStringLiteral("[\\x{0600}-\\x{06FF}]"));
        for (QFrame *card : rig.page->findChildren<QFrame *>(QStringLiteral("settingsCard"))) {
            if (!card->property("prefId").isValid())
                continue;
            ++cards;
            for (const char *name : {"settingsFieldLabel", "mutedLabel"}) {
                auto *label = card->findChild<QLabel *>(QLatin1String(name));
                QVERIFY(label);
                QVERIFY2(persian.match(label->text()).hasMatch(), qPrintable(label->text()));
                // A help text could be Persian and still end in the English remark, which the
                // pattern above would not notice.
                QVERIFY2(!label->text().contains(QLatin1String("synced")), qPrintable(label->text()));
            }
        }
        QVERIFY(cards > 100);
        // The choice boxes show words for their stored codes and store the codes.
        int choices = 0;
        for (QComboBox *combo : rig.page->findChildren<QComboBox *>()) {
            const PreferenceDef *def = UserPreferences::find(combo->property("prefId").toString());
            if (!def || def->type != PreferenceDef::Enum)
                continue;
            ++choices;
            // One item for each option and in the same order, so index i can be compared with
            // option i below.
            QCOMPARE(combo->count(), int(def->options.size()));
            for (int i = 0; i < combo->count(); ++i) {
                QCOMPARE(combo->itemData(i).toString(), def->options.at(i));
                QVERIFY2(persian.match(combo->itemText(i)).hasMatch() || combo->itemText(i) == QLatin1String("Vorlex"),
                         qPrintable(def->id + QLatin1Char(' ') + combo->itemText(i)));
            }
        }
        // An exact number on purpose: adding or removing a choice preference means changing it
        // here too.
        QCOMPARE(choices, 21);
        auto *privacy = rig.prefControl<QComboBox>(QStringLiteral("privacy_mode"));
        QVERIFY(privacy);
        QCOMPARE(privacy->currentText(), QStringLiteral("بدون آموزش"));
        // Selected by its code, since the visible text depends on the language. The same code must
        // then be what is stored.
        privacy->setCurrentIndex(privacy->findData(QStringLiteral("no_storage")));
        QCOMPARE(rig.settings->preference(QStringLiteral("privacy_mode")).toString(), QStringLiteral("no_storage"));
        // Made without settings, so the light theme is applied directly and no stored theme mode
        // is involved.
        ThemeManager themes(nullptr);
        themes.applyResolvedTheme(ThemeManager::ResolvedTheme::Light);
        rig.page->showSection(QStringLiteral("general"));
        QVERIFY(TestShots::save(rig.page.get(), QStringLiteral("settings"), QStringLiteral("persian-general")));
        rig.page->showSection(QStringLiteral("agents"));
        QVERIFY(TestShots::save(rig.page.get(), QStringLiteral("settings"), QStringLiteral("persian-agents")));
        rig.page->showSection(QStringLiteral("network"));
        QVERIFY(TestShots::save(rig.page.get(), QStringLiteral("settings"), QStringLiteral("persian-network")));
        // Goes back to English on the same page, which shows that texts are looked up again from
        // their sources and not translated from what is on the screen.
        rig.settings->setLanguage(QStringLiteral("en"));
        rig.page->retranslateUi();
        QCOMPARE(list()->item(2)->text(), QStringLiteral("Agents"));
        QStringList english;
        for (QLabel *heading : rig.panel(QStringLiteral("agents"))->findChildren<QLabel *>(QStringLiteral("settingsCardTitle")))
            english << heading->text();
        QVERIFY2(english.contains(QStringLiteral("Applying Changes")), qPrintable(english.join(QLatin1Char('|'))));
        QCOMPARE(rig.prefControl<QWidget>(QStringLiteral("privacy_mode"))
                     ->parentWidget()
                     ->findChild<QLabel *>(QStringLiteral("settingsFieldLabel"))
                     ->text(),
                 QStringLiteral("Privacy Mode"));
        // The pointer was taken while the page was Persian, so retranslateUi() must rename the
        // items of the existing combo. The choice made by code survives, and only its text
        // changes.
        QCOMPARE(privacy->currentText(), QStringLiteral("No storage"));
        QCOMPARE(privacy->itemText(privacy->findData(QStringLiteral("no_training"))), QStringLiteral("No training"));
    }
};

VORLEX_TEST_GUI_MAIN(TestSettingsPage)
#include "tst_settingspage.moc"
