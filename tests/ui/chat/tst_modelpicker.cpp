/*
 * Exercises the model picker popup and the button that asks for it, against real settings and the
 * shared model catalogue. A test starts from a deleted settings file and five known models; open()
 * then shows an anchor button and attaches the popup to it. Three ids are kept apart throughout:
 * the selected model, the highlighted row and the model in the edit pane. Arrow keys move the last
 * two, while a click on a row or Return also selects, stores and announces the model. Widgets are
 * found by object name and dynamic property, so those names are part of what the tests rely on.
 */
#include "core/settings/appsettings.h"
#include "core/settings/modelcatalog.h"
#include "core/settings/modelselection.h"
#include "tests/support/testenv.h"
#include "tests/support/testshots.h"
#include "ui/chat/modelpickerpopup.h"
#include "ui/chat/modelpickertrigger.h"

#include <QCheckBox>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QStyle>
#include <QStyleOptionButton>
#include <QSignalSpy>

#include <memory>

namespace {

// When this preference is missing, all models count as enabled; once it is set, it lists the
// enabled ids in order.
const QString kEnabled = QStringLiteral("enabled_models");

// Three names are edge cases: one already ends in "Fast", one is just blanks and so falls back to
// its id, and one holds markup that must be shown as typed.
QList<CatalogModel> fiveModels()
{
    return {{QStringLiteral("gpt-x"), QStringLiteral("GPT X"), {}, {}},
            {QStringLiteral("claude-y"), QStringLiteral("Claude Y Fast"), {}, {}},
            {QStringLiteral("gemini-z"), QStringLiteral("  "), {}, {}},
            {QStringLiteral("mistral-m"), QStringLiteral("<b>Mistral</b>"), {}, {}},
            {QStringLiteral("llama-l"), QStringLiteral("Llama L"), {}, {}}};
}

} // namespace

class TestModelPicker : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void trigger_data();
    void trigger();
    void everyModelListedWhenAllEnabled();
    void showAllListsDisabledModels();
    void searchListsDisabledModelsToo();
    void choosingADisabledModelEnablesIt();
    void browsingWithArrowsChoosesNothing_data();
    void browsingWithArrowsChoosesNothing();
    void returnChoosesTheHighlightedRow();
    void returnAfterASearchChoosesTheFirstMatch();
    void escapeAndAddModelsClose();
    void editPaneSections();
    void fastOffDropsTheSuffix();
    void effortAndOptimizeAreStored();
    void refillingWritesNothing();
    void editButtonOpensWithoutChoosing();
    void withoutSettings();
    void emptyCatalogue_data();
    void emptyCatalogue();
    void placement_data();
    void placement();
    void checkedRadioKeepsItsCircle_data();
    void checkedRadioKeepsItsCircle();
    void shots();

private:
    // Finds hidden rows as well as shown ones, and gives null for an id without a row; callers use
    // the result unchecked, so the id must be in the catalogue or "auto".
    QWidget *row(const QString &id) const;
    QStringList shownIds() const;
    void open(const QString &current, QRect anchorGeometry = QRect(60, 60, 120, 24));

    std::unique_ptr<AppSettings> m_settings;
    // Owns m_anchor. Calling open() again replaces the window and so deletes the previous button.
    std::unique_ptr<QWidget> m_anchorWindow;
    QPushButton *m_anchor = nullptr;
    std::unique_ptr<ModelPickerPopup> m_popup;
};

void TestModelPicker::init()
{
    // The file has to go before AppSettings is created, so that values stored by an earlier test
    // are not read back as this one's defaults.
    QFile::remove(TestEnv::settingsIni());
    m_settings = std::make_unique<AppSettings>();
    // The catalogue is one shared instance that outlives a test, and emptyCatalogue() clears it,
    // so the models and the last error are set afresh each time.
    ModelCatalog::instance()->setModels(fiveModels());
    ModelCatalog::instance()->setLastError(QString());
    m_popup = std::make_unique<ModelPickerPopup>();
}

void TestModelPicker::cleanup()
{
    // The popup goes first, because it was given pointers to the anchor and the settings.
    m_popup.reset();
    m_anchorWindow.reset();
    m_anchor = nullptr;
    m_settings.reset();
}

QWidget *TestModelPicker::row(const QString &id) const
{
    for (QWidget *w : m_popup->findChildren<QWidget *>(QStringLiteral("modelPickerRow"))) {
        if (w->property("modelId").toString() == id)
            return w;
    }
    return nullptr;
}

QStringList TestModelPicker::shownIds() const
{
    QStringList ids;
    for (QWidget *w : m_popup->findChildren<QWidget *>(QStringLiteral("modelPickerRow"))) {
        // isHidden() is about the row's own hidden flag, whereas isVisible() would also be false
        // for any row while the popup itself is closed. Ids come out in child order, which the
        // tests compare as list order.
        if (!w->isHidden())
            ids << w->property("modelId").toString();
    }
    return ids;
}

void TestModelPicker::open(const QString &current, QRect anchorGeometry)
{
    // Without a frame the requested geometry is the button's own area, so placement() can work out
    // screen positions from it.
    m_anchorWindow = std::make_unique<QWidget>(nullptr, Qt::FramelessWindowHint);
    m_anchorWindow->setGeometry(anchorGeometry);
    m_anchor = new QPushButton(QStringLiteral("model"), m_anchorWindow.get());
    m_anchor->setGeometry(0, 0, anchorGeometry.width(), anchorGeometry.height());
    m_anchorWindow->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_anchorWindow.get()));
    m_popup->popupAt(m_anchor, m_settings.get(), current);
    // Focus and visibility checks in the tests need a popup that is really on the screen.
    QVERIFY(QTest::qWaitForWindowExposed(m_popup.get()));
}

// How id and flag become a label: "auto" takes no suffix even with Fast on; " gpt-x " is trimmed
// and becomes "GPT X Fast"; "Claude Y Fast" loses its own ending when Fast is off; a blank name or
// an unknown id shows the id itself.
void TestModelPicker::trigger_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<bool>("fast");
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("stored");
    QTest::newRow("auto") << "auto" << true << "Auto" << "auto";
    QTest::newRow("blank is auto") << "   " << true << "Auto" << "auto";
    QTest::newRow("catalogue model, fast") << " gpt-x " << true << "GPT X Fast" << "gpt-x";
    QTest::newRow("name ending in Fast, fast off") << "claude-y" << false << "Claude Y" << "claude-y";
    QTest::newRow("blank name shows the id") << "gemini-z" << false << "gemini-z" << "gemini-z";
    QTest::newRow("unknown id") << "my-own" << false << "my-own" << "my-own";
}

void TestModelPicker::trigger()
{
    QFETCH(QString, id);
    QFETCH(bool, fast);
    QFETCH(QString, label);
    QFETCH(QString, stored);
    ModelPickerTrigger trigger;
    QCOMPARE(trigger.objectName(), QStringLiteral("chatModelTrigger"));
    QCOMPARE(trigger.selectedId(), QStringLiteral("auto"));
    QCOMPARE(trigger.text(), QStringLiteral("Auto"));
    // TabFocus lets the keyboard reach the button, while a click does not pull the focus to it.
    QCOMPARE(trigger.focusPolicy(), Qt::TabFocus);
    QCOMPARE(trigger.sizePolicy().verticalPolicy(), QSizePolicy::Fixed);
    QCOMPARE(trigger.toolTip(), QStringLiteral("Change model (Ctrl+/) · Cycle effort (Ctrl+Shift+/)"));
    // The flag is stored under the trimmed id, the same form that selectedId() reports for a
    // padded one, and before the trigger gets the settings and the id.
    m_settings->setModelFast(id.trimmed(), fast);
    trigger.setSettings(m_settings.get());
    trigger.setSelectedId(id);
    QCOMPARE(trigger.selectedId(), stored);
    QCOMPARE(trigger.text(), label);
    QSignalSpy requested(&trigger, &ModelPickerTrigger::pickerRequested);
    trigger.click();
    QCOMPARE(requested.count(), 1);
}

void TestModelPicker::everyModelListedWhenAllEnabled()
{
    open(QStringLiteral("gpt-x"));
    // The settings file is new, so no enabled list exists and the five models follow "auto" in
    // catalogue order.
    QCOMPARE(shownIds(), (QStringList{"auto", "gpt-x", "claude-y", "gemini-z", "mistral-m", "llama-l"}));
    // With nothing disabled there is nothing more to reveal, so the button is hidden.
    QVERIFY(m_popup->findChild<QPushButton *>(QStringLiteral("modelPickerShowAll"))->isHidden());
    // One check mark, on the current model; names are plain text.
    QCOMPARE(row(QStringLiteral("gpt-x"))->findChild<QLabel *>(QStringLiteral("modelPickerCheck"))->text(),
             QStringLiteral("\u2713"));
    QVERIFY(row(QStringLiteral("auto"))->findChild<QLabel *>(QStringLiteral("modelPickerCheck"))->text().isEmpty());
    QVERIFY(row(QStringLiteral("gpt-x"))->property("selected").toBool());
    // Plain text format makes the label show the tags of "<b>Mistral</b>" literally instead of
    // rendering them.
    QCOMPARE(row(QStringLiteral("mistral-m"))->findChild<QLabel *>(QStringLiteral("modelPickerName"))->textFormat(),
             Qt::PlainText);
    // Fast is on by default, and a name that already ends in "Fast" must not get the word twice.
    // The blank name below shows both rules at once: the id, then the suffix.
    QCOMPARE(row(QStringLiteral("claude-y"))->findChild<QLabel *>(QStringLiteral("modelPickerName"))->text(),
             QStringLiteral("Claude Y Fast"));
    QCOMPARE(row(QStringLiteral("gemini-z"))->findChild<QLabel *>(QStringLiteral("modelPickerName"))->text(),
             QStringLiteral("gemini-z Fast"));
    // Opening shows the list and the current model's edit pane side by side.
    QCOMPARE(m_popup->editingId(), QStringLiteral("gpt-x"));
    QVERIFY(m_popup->findChild<QWidget *>(QStringLiteral("modelPickerEditPane"))->isVisible());
    // The list and the edit pane together have a fixed width of 500.
    QCOMPARE(m_popup->width(), 500);
}

void TestModelPicker::showAllListsDisabledModels()
{
    m_settings->setPreference(kEnabled, QStringList{QStringLiteral("gpt-x"), QStringLiteral("llama-l")});
    open(QStringLiteral("gpt-x"));
    // "auto" is listed although the preference does not name it: it is not a model that can be
    // disabled.
    QCOMPARE(shownIds(), (QStringList{"auto", "gpt-x", "llama-l"}));
    auto *showAll = m_popup->findChild<QPushButton *>(QStringLiteral("modelPickerShowAll"));
    QVERIFY(showAll->isVisible());
    QCOMPARE(showAll->text(), QStringLiteral("Show all models"));
    showAll->click();
    QCOMPARE(showAll->text(), QStringLiteral("Show enabled only"));
    QCOMPARE(shownIds().size(), 6);
    QVERIFY(row(QStringLiteral("claude-y"))->property("disabledModel").toBool());
    QVERIFY(!row(QStringLiteral("llama-l"))->property("disabledModel").toBool());
    // Disabled rows have no Edit button.
    QVERIFY(row(QStringLiteral("claude-y"))->findChild<QPushButton *>(QStringLiteral("modelPickerEditButton"))->isHidden());
    QVERIFY(row(QStringLiteral("llama-l"))->findChild<QPushButton *>(QStringLiteral("modelPickerEditButton"))->isVisible());
    showAll->click();
    QCOMPARE(shownIds().size(), 3);
    // Switching between the two views is display state and must leave the stored list alone.
    QCOMPARE(m_settings->listPref(kEnabled), (QStringList{"gpt-x", "llama-l"}));
}

void TestModelPicker::searchListsDisabledModelsToo()
{
    m_settings->setPreference(kEnabled, QStringList{QStringLiteral("gpt-x")});
    open(QStringLiteral("auto"));
    auto *search = m_popup->findChild<QLineEdit *>(QStringLiteral("modelPickerSearch"));
    auto *showAll = m_popup->findChild<QPushButton *>(QStringLiteral("modelPickerShowAll"));
    QVERIFY(search->hasFocus());
    // Capitals against a lower-case id show that case is ignored. The match is a disabled model,
    // so a search covers the whole catalogue, and the "Show all" button has no use until the field
    // is cleared.
    QTest::keyClicks(search, QStringLiteral("CLAUDE"));
    QCOMPARE(shownIds(), QStringList{"claude-y"});
    QVERIFY(showAll->isHidden());
    search->clear();
    QCOMPARE(shownIds(), (QStringList{"auto", "gpt-x"}));
    QVERIFY(showAll->isVisible());
    // The id matches as well as the name.
    QTest::keyClicks(search, QStringLiteral("-z"));
    QCOMPARE(shownIds(), QStringList{"gemini-z"});
}

void TestModelPicker::choosingADisabledModelEnablesIt()
{
    m_settings->setPreference(kEnabled, QStringList{QStringLiteral("gpt-x")});
    open(QStringLiteral("gpt-x"));
    QSignalSpy chosen(m_popup.get(), &ModelPickerPopup::modelChosen);
    QSignalSpy visibility(m_popup.get(), &ModelPickerPopup::modelVisibilityChanged);
    // The disabled row must be revealed before it can be clicked.
    m_popup->findChild<QPushButton *>(QStringLiteral("modelPickerShowAll"))->click();
    QWidget *claude = row(QStringLiteral("claude-y"));
    // The click lands on the name label inside the row, so the label has to let it through to the
    // row.
    QTest::mouseClick(claude->findChild<QLabel *>(QStringLiteral("modelPickerName")), Qt::LeftButton);
    // The newly enabled id is added at the end of the list, and the ids already there keep their
    // order.
    QCOMPARE(m_settings->listPref(kEnabled), (QStringList{"gpt-x", "claude-y"}));
    QCOMPARE(visibility.count(), 1);
    QCOMPARE(m_settings->aiModel(), QStringLiteral("claude-y"));
    QCOMPARE(m_settings->aiProvider(), QStringLiteral("vorlex"));
    QCOMPARE(chosen.count(), 1);
    QCOMPARE(chosen.at(0).at(0).toString(), QStringLiteral("claude-y"));
    // The same row pointer is read after the choice, so choosing has to update the row in place;
    // rebuilding the list at that moment would leave the pointer dangling.
    QVERIFY(!claude->property("disabledModel").toBool());
    // The popup stays open and its edit pane moves to the chosen model.
    QVERIFY(m_popup->isVisible());
    QCOMPARE(m_popup->editingId(), QStringLiteral("claude-y"));
    QCOMPARE(m_popup->selectedId(), QStringLiteral("claude-y"));
}

// Starting on gpt-x, "ddd" passes claude-y and gemini-z and stops on mistral-m. Six steps down go
// on through llama-l, wrap to auto and return to gpt-x. "uu" reaches auto, then wraps to llama-l.
// With just auto, gpt-x and llama-l listed, "dd" reaches llama-l, then wraps to auto.
void TestModelPicker::browsingWithArrowsChoosesNothing_data()
{
    QTest::addColumn<bool>("showAll");
    QTest::addColumn<QString>("keys");
    QTest::addColumn<QString>("highlighted");
    // Listed with "Show all": auto, gpt-x, claude-y, gemini-z, mistral-m, llama-l; current gpt-x.
    QTest::newRow("down through disabled models") << true << "ddd" << "mistral-m";
    QTest::newRow("down from the last row wraps to the first") << true << "dddddd" << "gpt-x";
    QTest::newRow("up from the first row wraps to the last") << true << "uu" << "llama-l";
    QTest::newRow("enabled only: down wraps") << false << "dd" << "auto";
}

void TestModelPicker::browsingWithArrowsChoosesNothing()
{
    QFETCH(bool, showAll);
    QFETCH(QString, keys);
    QFETCH(QString, highlighted);
    m_settings->setPreference(kEnabled, QStringList{QStringLiteral("gpt-x"), QStringLiteral("llama-l")});
    m_settings->setAiModel(QStringLiteral("gpt-x"));
    open(QStringLiteral("gpt-x"));
    if (showAll)
        m_popup->findChild<QPushButton *>(QStringLiteral("modelPickerShowAll"))->click();
    // The spies are made after the popup is open and the list is switched, so they count what the
    // arrow keys cause and not the preparation.
    QSignalSpy chosen(m_popup.get(), &ModelPickerPopup::modelChosen);
    QSignalSpy visibility(m_popup.get(), &ModelPickerPopup::modelVisibilityChanged);
    QSignalSpy preference(m_settings.get(), &AppSettings::preferenceChanged);
    auto *search = m_popup->findChild<QLineEdit *>(QStringLiteral("modelPickerSearch"));
    for (const QChar k : keys)
        QTest::keyClick(search, k == QLatin1Char('d') ? Qt::Key_Down : Qt::Key_Up);
    QCOMPARE(m_popup->highlightedId(), highlighted);
    QVERIFY(row(highlighted)->property("highlighted").toBool());
    // The edit pane follows the highlight at once, while selectedId() below stays on gpt-x.
    QCOMPARE(m_popup->editingId(), highlighted);
    // Nothing chosen, nothing enabled, nothing stored.
    QCOMPARE(chosen.count(), 0);
    QCOMPARE(visibility.count(), 0);
    QCOMPARE(preference.count(), 0);
    QCOMPARE(m_settings->listPref(kEnabled), (QStringList{"gpt-x", "llama-l"}));
    QCOMPARE(m_settings->aiModel(), QStringLiteral("gpt-x"));
    QCOMPARE(m_popup->selectedId(), QStringLiteral("gpt-x"));
    QVERIFY(m_popup->isVisible());
}

void TestModelPicker::returnChoosesTheHighlightedRow()
{
    m_settings->setPreference(kEnabled, QStringList{QStringLiteral("gpt-x")});
    open(QStringLiteral("gpt-x"));
    m_popup->findChild<QPushButton *>(QStringLiteral("modelPickerShowAll"))->click();
    QSignalSpy chosen(m_popup.get(), &ModelPickerPopup::modelChosen);
    auto *search = m_popup->findChild<QLineEdit *>(QStringLiteral("modelPickerSearch"));
    // Two steps from gpt-x pass claude-y and reach gemini-z. Both are disabled, but just the row
    // on which Return is pressed gets enabled.
    QTest::keyClick(search, Qt::Key_Down);
    QTest::keyClick(search, Qt::Key_Down);
    QTest::keyClick(search, Qt::Key_Return);
    QCOMPARE(chosen.count(), 1);
    QCOMPARE(chosen.at(0).at(0).toString(), QStringLiteral("gemini-z"));
    QCOMPARE(m_settings->aiModel(), QStringLiteral("gemini-z"));
    QCOMPARE(m_settings->listPref(kEnabled), (QStringList{"gpt-x", "gemini-z"}));
    // Choosing by keyboard leaves the popup open with the pane on the chosen model, the same as a
    // click does.
    QVERIFY(m_popup->isVisible());
    QCOMPARE(m_popup->editingId(), QStringLiteral("gemini-z"));
}

void TestModelPicker::returnAfterASearchChoosesTheFirstMatch()
{
    open(QStringLiteral("gpt-x"));
    QSignalSpy chosen(m_popup.get(), &ModelPickerPopup::modelChosen);
    auto *search = m_popup->findChild<QLineEdit *>(QStringLiteral("modelPickerSearch"));
    // The letter occurs in "claude-y", "mistral-m" and "llama-l". The current model gpt-x is
    // filtered out, so the highlight has to move to the first row still shown, or Enter would
    // choose a hidden one.
    QTest::keyClicks(search, QStringLiteral("l"));
    QCOMPARE(shownIds(), (QStringList{"claude-y", "mistral-m", "llama-l"}));
    // Enter on the keypad is a different key code from Return and must act alike.
    QTest::keyClick(search, Qt::Key_Enter);
    QCOMPARE(chosen.count(), 1);
    QCOMPARE(chosen.at(0).at(0).toString(), QStringLiteral("claude-y"));
}

void TestModelPicker::escapeAndAddModelsClose()
{
    open(QStringLiteral("auto"));
    QTest::keyClick(m_popup->findChild<QLineEdit *>(QStringLiteral("modelPickerSearch")), Qt::Key_Escape);
    QVERIFY(!m_popup->isVisible());
    // Closing also clears the edit state, so an empty editingId() means that no model is being
    // edited.
    QVERIFY(m_popup->editingId().isEmpty());
    // The same popup object is opened again on the anchor that open() made, which shows that
    // closing leaves it reusable.
    m_popup->popupAt(m_anchor, m_settings.get(), QStringLiteral("auto"));
    QSignalSpy add(m_popup.get(), &ModelPickerPopup::addModelsRequested);
    m_popup->findChild<QPushButton *>(QStringLiteral("modelPickerAddModels"))->click();
    QCOMPARE(add.count(), 1);
    QVERIFY(!m_popup->isVisible());
}

void TestModelPicker::editPaneSections()
{
    open(QStringLiteral("auto"));
    auto *fast = m_popup->findChild<QCheckBox *>(QStringLiteral("modelPickerFast"));
    // Looks a section up by its title and reports whether the widget around the label is visible,
    // so a title counts as shown together with its controls. An unknown title gives false.
    const auto sectionShown = [this](const QString &title) {
        for (QLabel *l : m_popup->findChildren<QLabel *>(QStringLiteral("modelPickerSectionLabel"))) {
            if (l->text() == title)
                return l->parentWidget()->isVisible();
        }
        return false;
    };
    QCOMPARE(m_popup->findChild<QLabel *>(QStringLiteral("modelPickerEditTitle"))->text(), QStringLiteral("Auto"));
    QVERIFY(sectionShown(QStringLiteral("Optimize For")));
    // "auto" has no Fast or Effort of its own, just a goal to optimise for; a real model has it
    // the other way round.
    QVERIFY(!sectionShown(QStringLiteral("Fast")) && !sectionShown(QStringLiteral("Effort")));
    QVERIFY(!fast->isVisible());
    QTest::mouseClick(row(QStringLiteral("gemini-z")), Qt::LeftButton);
    // The title is the bare name: the row reads "gemini-z Fast", but the pane leaves the suffix
    // out.
    QCOMPARE(m_popup->findChild<QLabel *>(QStringLiteral("modelPickerEditTitle"))->text(), QStringLiteral("gemini-z"));
    QVERIFY(!sectionShown(QStringLiteral("Optimize For")));
    QVERIFY(sectionShown(QStringLiteral("Fast")) && sectionShown(QStringLiteral("Effort")));
}

void TestModelPicker::fastOffDropsTheSuffix()
{
    m_settings->setAiModel(QStringLiteral("auto"));
    open(QStringLiteral("auto"));
    // Down moves the highlight and the pane to gpt-x while "auto" stays selected. The announced id
    // and the edited id therefore differ, which the checks on the signals depend on.
    QTest::keyClick(m_popup->findChild<QLineEdit *>(QStringLiteral("modelPickerSearch")), Qt::Key_Down);
    QCOMPARE(m_popup->editingId(), QStringLiteral("gpt-x"));
    auto *fast = m_popup->findChild<QCheckBox *>(QStringLiteral("modelPickerFast"));
    QVERIFY(fast->isChecked());
    QCOMPARE(fast->text(), QStringLiteral("On"));
    QSignalSpy parameters(m_popup.get(), &ModelPickerPopup::parametersChanged);
    QSignalSpy chosen(m_popup.get(), &ModelPickerPopup::modelChosen);
    fast->click();
    // The change is stored straight away under the edited model, and the row's name follows
    // without reopening the popup.
    QVERIFY(!m_settings->modelFast(QStringLiteral("gpt-x")));
    QCOMPARE(fast->text(), QStringLiteral("Off"));
    QCOMPARE(fast->toolTip(), QStringLiteral("Fast is off — click to use Fast"));
    QCOMPARE(row(QStringLiteral("gpt-x"))->findChild<QLabel *>(QStringLiteral("modelPickerName"))->text(),
             QStringLiteral("GPT X"));
    QCOMPARE(parameters.count(), 1);
    // The chosen model is announced, not the one being edited.
    QCOMPARE(chosen.count(), 1);
    QCOMPARE(chosen.at(0).at(0).toString(), QStringLiteral("auto"));
    QCOMPARE(m_settings->aiModel(), QStringLiteral("auto"));
}

void TestModelPicker::effortAndOptimizeAreStored()
{
    open(QStringLiteral("auto"));
    QRadioButton *cost = nullptr;
    for (QRadioButton *b : m_popup->findChildren<QRadioButton *>()) {
        // The optimise and effort options are all radio buttons in one popup; the dynamic property
        // tells them apart, and it reads as an empty string on buttons that lack it.
        if (b->property("optimizeId").toString() == QLatin1String("cost"))
            cost = b;
    }
    QVERIFY(cost);
    cost->click();
    QCOMPARE(m_settings->autoOptimizeFor(), QStringLiteral("cost"));
    // The Edit button is used because it moves the pane to llama-l, whose effort options are
    // needed next, without selecting that model.
    QTest::mouseClick(row(QStringLiteral("llama-l"))->findChild<QPushButton *>(QStringLiteral("modelPickerEditButton")),
                      Qt::LeftButton);
    QRadioButton *xhigh = nullptr;
    for (QRadioButton *b : m_popup->findChildren<QRadioButton *>()) {
        if (b->property("effortId").toString() == QLatin1String("xhigh"))
            xhigh = b;
    }
    QVERIFY(xhigh);
    QCOMPARE(xhigh->text(), QStringLiteral("Extra High"));
    xhigh->click();
    // Effort is kept per model: llama-l gets "xhigh", while gpt-x still reads as the value that
    // normalizeEffort gives for an empty string.
    QCOMPARE(m_settings->modelEffort(QStringLiteral("llama-l")), QStringLiteral("xhigh"));
    QCOMPARE(m_settings->modelEffort(QStringLiteral("gpt-x")), ModelSelection::normalizeEffort(QString()));
}

// Filling the pane sets check boxes and radio buttons from code, which can fire the same signals
// as a user's click. None of that may be written back, or looking at a model would change its
// settings.
void TestModelPicker::refillingWritesNothing()
{
    m_settings->setModelFast(QStringLiteral("claude-y"), false);
    m_settings->setModelEffort(QStringLiteral("claude-y"), QStringLiteral("low"));
    m_settings->setAutoOptimizeFor(QStringLiteral("intelligence"));
    // The three values above are written first, so both spies start at zero and see just the
    // effects of opening and switching models.
    QSignalSpy ai(m_settings.get(), &AppSettings::aiSettingsChanged);
    QSignalSpy preference(m_settings.get(), &AppSettings::preferenceChanged);
    open(QStringLiteral("claude-y"));
    auto *fast = m_popup->findChild<QCheckBox *>(QStringLiteral("modelPickerFast"));
    QVERIFY(!fast->isChecked());
    for (QRadioButton *b : m_popup->findChildren<QRadioButton *>()) {
        // A property that was not set reads as a null QVariant, which skips the optimise buttons.
        // Among the effort buttons, "low" must be checked and the others not.
        if (!b->property("effortId").isNull())
            QCOMPARE(b->isChecked(), b->property("effortId").toString() == QLatin1String("low"));
    }
    QTest::mouseClick(row(QStringLiteral("auto"))->findChild<QPushButton *>(QStringLiteral("modelPickerEditButton")),
                      Qt::LeftButton);
    for (QRadioButton *b : m_popup->findChildren<QRadioButton *>()) {
        if (!b->property("optimizeId").isNull())
            QCOMPARE(b->isChecked(), b->property("optimizeId").toString() == QLatin1String("intelligence"));
    }
    QTest::mouseClick(row(QStringLiteral("gpt-x"))->findChild<QPushButton *>(QStringLiteral("modelPickerEditButton")),
                      Qt::LeftButton);
    // The box was off for claude-y and turns on for gpt-x, so its state really changes during the
    // refill and the zero counts below are a meaningful check.
    QVERIFY(fast->isChecked());
    QCOMPARE(ai.count(), 0);
    QCOMPARE(preference.count(), 0);
}

// The Edit button sits inside the row, so its click must not also count as a click on the row,
// which would choose the model.
void TestModelPicker::editButtonOpensWithoutChoosing()
{
    open(QStringLiteral("gpt-x"));
    QSignalSpy chosen(m_popup.get(), &ModelPickerPopup::modelChosen);
    QTest::mouseClick(row(QStringLiteral("claude-y"))->findChild<QPushButton *>(QStringLiteral("modelPickerEditButton")),
                      Qt::LeftButton);
    QCOMPARE(m_popup->editingId(), QStringLiteral("claude-y"));
    QCOMPARE(chosen.count(), 0);
    QCOMPARE(m_popup->selectedId(), QStringLiteral("gpt-x"));
}

// The popup must work with a null settings pointer: an empty id becomes "auto", the whole
// catalogue is listed, and a choice is still announced, but the pane has no title and nothing is
// stored.
void TestModelPicker::withoutSettings()
{
    const QString before = m_settings->aiModel();
    // open() always passes m_settings, so the anchor is made by hand here.
    m_anchorWindow = std::make_unique<QWidget>();
    m_anchorWindow->setGeometry(60, 60, 100, 20);
    m_anchorWindow->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_anchorWindow.get()));
    m_popup->popupAt(m_anchorWindow.get(), nullptr, QString());
    QCOMPARE(m_popup->selectedId(), QStringLiteral("auto"));
    QCOMPARE(shownIds().size(), 6);
    QSignalSpy chosen(m_popup.get(), &ModelPickerPopup::modelChosen);
    QTest::mouseClick(row(QStringLiteral("mistral-m")), Qt::LeftButton);
    QCOMPARE(chosen.count(), 1);
    QVERIFY(m_popup->findChild<QLabel *>(QStringLiteral("modelPickerEditTitle"))->text().isEmpty());
    QCOMPARE(m_settings->aiModel(), before);
}

// An empty error gives the hint to sign in; any other text is shown as it is, tags included.
void TestModelPicker::emptyCatalogue_data()
{
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("shown");
    QTest::newRow("never loaded") << "" << "Sign in to load models for your plan.";
    QTest::newRow("last error") << "<i>HTTP 500</i>" << "<i>HTTP 500</i>";
}

void TestModelPicker::emptyCatalogue()
{
    QFETCH(QString, error);
    QFETCH(QString, shown);
    ModelCatalog::instance()->setModels({});
    ModelCatalog::instance()->setLastError(error);
    open(QStringLiteral("gone-model"));
    // The "auto" row does not come from the catalogue, so it remains when there are no models at
    // all.
    QCOMPARE(shownIds(), QStringList{"auto"});
    auto *empty = m_popup->findChild<QLabel *>(QStringLiteral("modelPickerEmpty"));
    QVERIFY(empty);
    QCOMPARE(empty->text(), shown);
    QCOMPARE(empty->textFormat(), Qt::PlainText);
    // A model the catalogue does not know is named by its id.
    QCOMPARE(m_popup->findChild<QLabel *>(QStringLiteral("modelPickerEditTitle"))->text(), QStringLiteral("gone-model"));
}

void TestModelPicker::placement_data()
{
    QTest::addColumn<QPoint>("corner");
    QTest::addColumn<bool>("above");
    QTest::addColumn<bool>("shiftedLeft");
    QTest::newRow("top left opens below") << QPoint(40, 40) << false << false;
    QTest::newRow("near the bottom opens above") << QPoint(40, -30) << true << false;
    QTest::newRow("near the right edge shifts left") << QPoint(-200, 40) << false << true;
}

void TestModelPicker::placement()
{
    QFETCH(QPoint, corner);
    QFETCH(bool, above);
    QFETCH(bool, shiftedLeft);
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    // Negative offsets count from the right or bottom edge, and the extra 20 is the anchor's
    // height. On a 1920 by 1080 area at the origin, (40, -30) puts its top at 1029, so the popup
    // must end at 1024. With (-200, 40) it starts at x = 1719, and a popup 500 wide is held at a
    // right edge of 1911.
    const QRect anchor(corner.x() < 0 ? area.right() + corner.x() : area.left() + corner.x(),
                       corner.y() < 0 ? area.bottom() + corner.y() - 20 : area.top() + corner.y(), 120, 20);
    open(QStringLiteral("auto"), anchor);
    const QRect g = m_popup->geometry();
    // The anchor is measured where it really is, since a window manager may have moved the window.
    const QRect a(m_anchor->mapToGlobal(QPoint(0, 0)), m_anchor->size());
    if (above)
        QCOMPARE(g.bottom(), a.top() - 4 - 1);
    else
        QCOMPARE(g.top(), a.bottom() + 4);
    if (shiftedLeft)
        QCOMPARE(g.right(), area.right() - 8);
    else
        QCOMPARE(g.left(), a.left());
}

void TestModelPicker::checkedRadioKeepsItsCircle_data()
{
    QTest::addColumn<QString>("theme");
    QTest::newRow("light") << "light";
    QTest::newRow("dark") << "dark";
}

// A checked option's ring has the size and place of an unchecked one: no
// larger square beside the others.
void TestModelPicker::checkedRadioKeepsItsCircle()
{
    QFETCH(QString, theme);
    QFile sheet(QStringLiteral(":/themes/%1.qss").arg(theme));
    QVERIFY(sheet.open(QIODevice::ReadOnly));
    m_popup->setStyleSheet(QString::fromUtf8(sheet.readAll()));
    open(QStringLiteral("gpt-x"));
    const QList<QRadioButton *> buttons = m_popup->findChildren<QRadioButton *>();
    QVERIFY(buttons.size() >= 2);
    QRadioButton *button = buttons.first();
    // Asks the style for the indicator's rectangle in a given state without clicking the button,
    // so no setting changes and both states are measured on the same widget.
    const auto indicator = [button](bool checked) {
        QStyleOptionButton option;
        option.initFrom(button);
        option.state |= checked ? QStyle::State_On : QStyle::State_Off;
        return button->style()->subElementRect(QStyle::SE_RadioButtonIndicator, &option, button);
    };
    const QRect off = indicator(false);
    const QRect on = indicator(true);
    // Two empty rectangles would also be equal, so the comparison means something only after this
    // check.
    QVERIFY(off.isValid());
    QCOMPARE(on, off);
    // The ring is a circle only if its box is square.
    QCOMPARE(on.width(), on.height());
}

void TestModelPicker::shots()
{
    m_settings->setPreference(kEnabled, QStringList{QStringLiteral("gpt-x"), QStringLiteral("claude-y")});
    QFile sheet(QStringLiteral(":/themes/dark.qss"));
    QVERIFY(sheet.open(QIODevice::ReadOnly));
    m_popup->setStyleSheet(QString::fromUtf8(sheet.readAll()));
    open(QStringLiteral("claude-y"));
    // The list holds auto, gpt-x and claude-y, so one step up from claude-y highlights gpt-x. The
    // picture then shows the highlight and the check mark on different rows.
    QTest::keyClick(m_popup->findChild<QLineEdit *>(QStringLiteral("modelPickerSearch")), Qt::Key_Up);
    QVERIFY(row(QStringLiteral("gpt-x"))->property("highlighted").toBool());
    QVERIFY(TestShots::save(m_popup.get(), QStringLiteral("chat-widgets"), QStringLiteral("model-picker")));
    ModelPickerTrigger trigger;
    trigger.setSettings(m_settings.get());
    trigger.setSelectedId(QStringLiteral("claude-y"));
    QVERIFY(TestShots::save(&trigger, QStringLiteral("chat-widgets"), QStringLiteral("model-trigger")));
}

VORLEX_TEST_GUI_MAIN(TestModelPicker)
#include "tst_modelpicker.moc"
