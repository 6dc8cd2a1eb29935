/*
 * Shows one tab of the preference catalogue as cards grouped under section headings and keeps them
 * in step with AppSettings. rebuild makes the headings and has makeEntry build a card for each
 * listed preference, filling it through showStoredValue and translateEntry. User edits go out
 * through write, and changes made elsewhere come in through onPreferenceChanged. m_rows maps a
 * preference id to its widgets and is what translation, change handling and filtering work from.
 * Stored values are loaded with signals blocked, so showing a value does not write it back.
 */
#include "ui/settings/settingsprefspanel.h"
#include "ui/settings/wheelguard.h"

#include "core/settings/appsettings.h"
#include "core/settings/userpreferences.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDoubleSpinBox>
#include <QEvent>
#include <QFrame>
#include <QHash>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QVBoxLayout>

namespace {
// Carries the preference id on a card and on its control; eventFilter reads it to learn which list
// to save.
const char kPrefIdProperty[] = "prefId";
// Holds the untranslated section name on a heading, so retranslateUi can translate from the source
// text again rather than from the text on display.
const char kSectionProperty[] = "prefSection";

// A catalogue section's heading in the interface's language; the catalogue
// marks its section names for translation in its own context.
QString sectionTitle(const QString &section)
{
    return QCoreApplication::translate("UserPreferences", section.toUtf8().constData());
}

// A card's title and help in the interface's language, from the same context.
QString catalogueText(const QString &text)
{
    return text.isEmpty() ? text : QCoreApplication::translate("UserPreferences", text.toUtf8().constData());
}

// Turns editor text into list entries, one per non-blank line with its outer spaces removed: "a",
// "", "  b " on three lines give "a" and "b". Order and duplicates are kept.
QStringList splitEntries(const QString &text)
{
    QStringList entries;
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (const QString &line : lines) {
        const QString trimmed = line.trimmed();
        if (!trimmed.isEmpty())
            entries.append(trimmed);
    }
    return entries;
}

// Text-entry controls whose typed text must survive a change made elsewhere.
bool isTypedInto(const QWidget *control)
{
    if (!control || !control->hasFocus())
        return false;
    // QAbstractSpinBox covers both the whole-number and the decimal spin box. Check boxes and
    // combo boxes hold no half-typed text, so they may be updated even while focused.
    return qobject_cast<const QLineEdit *>(control) || qobject_cast<const QPlainTextEdit *>(control)
        || qobject_cast<const QAbstractSpinBox *>(control);
}
} // namespace

SettingsPrefsPanel::SettingsPrefsPanel(const QString &tab, AppSettings *settings, QWidget *parent)
    : QWidget(parent)
    , m_tab(tab)
    , m_settings(settings)
{
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    m_layout = new QVBoxLayout(this);
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(10);
    m_layout->setSizeConstraint(QLayout::SetMinimumSize);
    // Needs m_layout, which it clears and fills. Without settings it yields headings but no cards,
    // since makeEntry then returns null.
    rebuild();
    if (m_settings)
        connect(m_settings, &AppSettings::preferenceChanged, this, &SettingsPrefsPanel::onPreferenceChanged);
}

void SettingsPrefsPanel::rebuild()
{
    // takeAt hands the layout item to the caller, hence the delete below, while the widget still
    // belongs to the panel. Deletion of the widget waits for the event loop, so it is hidden at
    // once to keep old cards from showing among the new ones.
    while (QLayoutItem *item = m_layout->takeAt(0)) {
        if (QWidget *widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
    // The old rows point at widgets about to be deleted; without this, filters and preference
    // changes would still reach them.
    m_rows.clear();
    // A section's cards stand together under one heading, in the order its
    // first card has in the catalogue, which returns to a section after
    // others in places.
    QStringList sections;
    QHash<QString, QStringList> idsOfSection;
    for (const QString &id : UserPreferences::idsForTab(m_tab)) {
        const PreferenceDef *def = UserPreferences::find(id);
        if (!def)
            continue;
        // Left out before grouping, so a section holding nothing but these two gets no heading.
        if (id == QLatin1String("default_model") || id == QLatin1String("enabled_models"))
            continue;
        // Must be tested before operator[] below, which creates the key; afterwards the section
        // would look known and never be listed. Ids a, b, c in sections X, Y, X give the headings
        // X, Y with a and c under X.
        if (!idsOfSection.contains(def->section))
            sections << def->section;
        idsOfSection[def->section] << id;
    }
    for (const QString &section : std::as_const(sections)) {
        auto *heading = new QLabel(sectionTitle(section), this);
        heading->setObjectName(QStringLiteral("settingsCardTitle"));
        heading->setTextFormat(Qt::PlainText);
        heading->setProperty(kSectionProperty, section);
        m_layout->addWidget(heading);
        for (const QString &id : idsOfSection.value(section)) {
            if (QFrame *card = makeEntry(id))
                m_layout->addWidget(card);
        }
    }
    // Run at the end of every rebuild because the controls it is to guard have just been created.
    WheelGuard::guardControls(this);
}

// Builds the cards anew from the stored values, which drops unsaved text. The new cards know
// nothing of the current filter, so it is applied again.
void SettingsPrefsPanel::reload()
{
    rebuild();
    setFilter(m_filter);
}

void SettingsPrefsPanel::retranslateUi()
{
    // Texts are set in place so that typed text survives.
    for (QLabel *heading : findChildren<QLabel *>(QStringLiteral("settingsCardTitle"))) {
        // The object name alone does not prove a label is a section heading; the property does.
        const QVariant section = heading->property(kSectionProperty);
        if (section.isValid())
            heading->setText(sectionTitle(section.toString()));
    }
    for (auto it = m_rows.cbegin(); it != m_rows.cend(); ++it) {
        translateEntry(it.key());
        if (auto *list = qobject_cast<QPlainTextEdit *>(it->control.data()))
            list->setPlaceholderText(tr("One entry per line"));
    }
    // The filter also searches translated texts, so a new language can change which cards match.
    setFilter(m_filter);
}

// Sets a row's texts from the catalogue without touching its value. It finds the widgets through
// m_rows, so the row must be inserted first.
void SettingsPrefsPanel::translateEntry(const QString &id)
{
    const PreferenceDef *def = UserPreferences::find(id);
    const auto it = m_rows.constFind(id);
    if (!def || it == m_rows.constEnd())
        return;
    if (it->title)
        it->title->setText(catalogueText(def->title));
    if (it->help) {
        const QString description = catalogueText(def->description);
        it->help->setText(def->scope == PreferenceDef::Account ? tr("%1 · synced to account").arg(description)
                                                               : description);
    }
    if (auto *combo = qobject_cast<QComboBox *>(it->control.data())) {
        for (int i = 0; i < combo->count(); ++i) {
            // The option is found by the item's stored value, not by its position. An option
            // without a title shows its raw value: with options "a", "b" and the one title "A",
            // the second item reads "b". Changing item texts leaves the current index alone, so
            // nothing is written.
            const int option = int(def->options.indexOf(combo->itemData(i).toString()));
            combo->setItemText(i, option >= 0 && option < def->optionTitles.size()
                                      ? catalogueText(def->optionTitles.at(option))
                                      : combo->itemData(i).toString());
        }
    }
}

// Builds the card and a control chosen by the preference's type, each control reporting its edits
// through write. Returns null for an unknown id or without settings, and rebuild then adds
// nothing.
QFrame *SettingsPrefsPanel::makeEntry(const QString &id)
{
    const PreferenceDef *def = UserPreferences::find(id);
    if (!def || !m_settings)
        return nullptr;

    auto *card = new QFrame(this);
    card->setObjectName(QStringLiteral("settingsCard"));
    card->setAttribute(Qt::WA_StyledBackground, true);
    card->setProperty(kPrefIdProperty, id);
    auto *box = new QVBoxLayout(card);
    box->setContentsMargins(18, 14, 18, 14);
    box->setSpacing(8);

    auto *title = new QLabel(card);
    title->setObjectName(QStringLiteral("settingsFieldLabel"));
    title->setWordWrap(true);
    title->setTextFormat(Qt::PlainText);
    auto *help = new QLabel(card);
    help->setObjectName(QStringLiteral("mutedLabel"));
    help->setWordWrap(true);
    help->setTextFormat(Qt::PlainText);

    QWidget *control = nullptr;
    switch (def->type) {
    case PreferenceDef::Bool: {
        auto *check = new QCheckBox(card);
        connect(check, &QCheckBox::toggled, this, [this, id](bool on) { write(id, on); });
        auto *line = new QHBoxLayout;
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(12);
        line->addWidget(title, 1);
        line->addWidget(check, 0, Qt::AlignRight | Qt::AlignVCenter);
        box->addLayout(line);
        box->addWidget(help);
        control = check;
        break;
    }
    case PreferenceDef::Int: {
        auto *spin = new QSpinBox(card);
        // A stored value outside the range is shown at the nearest limit, -5 as 0 for instance.
        // Signals are blocked while it is loaded, so the limit is not written back.
        spin->setRange(0, 100000000);
        // Written when the edit is complete, not at every keystroke.
        spin->setKeyboardTracking(false);
        connect(spin, &QSpinBox::valueChanged, this, [this, id](int value) { write(id, value); });
        control = spin;
        break;
    }
    case PreferenceDef::Double: {
        auto *spin = new QDoubleSpinBox(card);
        spin->setRange(0.50, 3.00);
        spin->setSingleStep(0.05);
        spin->setDecimals(2);
        spin->setKeyboardTracking(false);
        connect(spin, &QDoubleSpinBox::valueChanged, this, [this, id](double value) { write(id, value); });
        control = spin;
        break;
    }
    case PreferenceDef::String: {
        auto *edit = new QLineEdit(card);
        connect(edit, &QLineEdit::editingFinished, this, [this, id, edit] { write(id, edit->text()); });
        control = edit;
        break;
    }
    case PreferenceDef::Enum: {
        auto *combo = new QComboBox(card);
        // Filled before the connection is made: the first item added moves the current index from
        // -1 to 0, which would otherwise write the first option over the stored value. The texts
        // stay empty until translateEntry sets them.
        for (const QString &option : def->options)
            combo->addItem(QString(), option);
        connect(combo, &QComboBox::currentIndexChanged, this, [this, id, combo](int index) {
            if (index >= 0)
                write(id, combo->itemData(index).toString());
        });
        control = combo;
        break;
    }
    case PreferenceDef::List: {
        auto *edit = new QPlainTextEdit(card);
        edit->setPlaceholderText(tr("One entry per line"));
        edit->setMinimumHeight(72);
        // Saved when focus leaves, so a half-typed entry never takes effect.
        edit->installEventFilter(this);
        control = edit;
        break;
    }
    }
    // Relies on the switch having created a control, so a type added to the catalogue needs a case
    // above.
    control->setProperty(kPrefIdProperty, id);
    // A screen reader names the control by its card's title.
    title->setBuddy(control);
    showStoredValue(id, control);
    // The Bool case has already placed its title, help and check box, with the box beside the
    // title.
    if (def->type != PreferenceDef::Bool) {
        box->addWidget(title);
        box->addWidget(help);
        box->addWidget(control);
    }
    m_rows.insert(id, Row{card, control, title, help});
    translateEntry(id);
    return card;
}

// Loads the stored value into whichever kind of control it is given. m_settings is used unchecked:
// makeEntry and commitList test it first, and onPreferenceChanged is connected only when it
// exists.
void SettingsPrefsPanel::showStoredValue(const QString &id, QWidget *control)
{
    const QVariant value = m_settings->preference(id);
    // Blocks the control's signals until the method returns; without it, loading a value would run
    // the write handlers.
    const QSignalBlocker quiet(control);
    if (auto *check = qobject_cast<QCheckBox *>(control)) {
        check->setChecked(value.toBool());
    } else if (auto *spin = qobject_cast<QSpinBox *>(control)) {
        spin->setValue(value.toInt());
    } else if (auto *dspin = qobject_cast<QDoubleSpinBox *>(control)) {
        dspin->setValue(value.toDouble());
    } else if (auto *edit = qobject_cast<QLineEdit *>(control)) {
        edit->setText(value.toString());
    } else if (auto *combo = qobject_cast<QComboBox *>(control)) {
        const int index = combo->findData(value.toString(), Qt::UserRole, Qt::MatchExactly | Qt::MatchCaseSensitive);
        // A stored value that is not among the options shows the first one, while the setting
        // itself stays as it is.
        combo->setCurrentIndex(index >= 0 ? index : 0);
    } else if (auto *list = qobject_cast<QPlainTextEdit *>(control)) {
        list->setPlainText(value.toStringList().join(QLatin1Char('\n')));
    }
}

void SettingsPrefsPanel::write(const QString &id, const QVariant &value)
{
    if (!m_settings)
        return;
    // Makes onPreferenceChanged ignore notices that arrive during this call, so the panel does not
    // reload a control in answer to its own edit. The flag is not tied to an id.
    m_writing = true;
    m_settings->setPreference(id, value);
    m_writing = false;
}

void SettingsPrefsPanel::commitList(const QString &id, QWidget *editor)
{
    auto *edit = qobject_cast<QPlainTextEdit *>(editor);
    if (!edit || !m_settings)
        return;
    const QStringList entries = splitEntries(edit->toPlainText());
    write(id, entries);
    // Shows the stored form: blanks and empty lines dropped.
    showStoredValue(id, edit);
}

void SettingsPrefsPanel::onPreferenceChanged(const QString &id)
{
    if (m_writing)
        return;
    const auto it = m_rows.constFind(id);
    if (it == m_rows.constEnd() || !it->control)
        return;
    // Leaves text being typed alone; it is written when the edit is finished.
    if (isTypedInto(it->control))
        return;
    showStoredValue(id, it->control);
}

// Saves a list editor as it loses focus. The event is passed on rather than consumed, so the
// editor still does its own focus handling.
bool SettingsPrefsPanel::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::FocusOut) {
        if (auto *edit = qobject_cast<QPlainTextEdit *>(watched))
            commitList(edit->property(kPrefIdProperty).toString(), edit);
    }
    return QWidget::eventFilter(watched, event);
}

void SettingsPrefsPanel::setFilter(const QString &text)
{
    // reload and retranslateUi pass m_filter itself as text, so text must not be read after this
    // assignment.
    m_filter = text.trimmed();
    const QString needle = m_filter.toLower();
    for (auto it = m_rows.cbegin(); it != m_rows.cend(); ++it) {
        if (!it->card)
            continue;
        const PreferenceDef *def = UserPreferences::find(it.key());
        if (needle.isEmpty() || !def) {
            it->card->setVisible(true);
            continue;
        }
        // Source and translated texts are both searched, so a name from either language finds the
        // card. The needle must occur as one run of characters: "font size" finds "Font size", but
        // "size font" does not.
        const QString haystack =
            (def->title + QLatin1Char(' ') + def->description + QLatin1Char(' ') + def->id + QLatin1Char(' ') + def->section
             + QLatin1Char(' ') + sectionTitle(def->section) + QLatin1Char(' ') + catalogueText(def->title)
             + QLatin1Char(' ') + catalogueText(def->description))
                .toLower();
        it->card->setVisible(haystack.contains(needle));
    }
    // A heading stands while one of the cards under it (up to the next
    // heading) does.
    QLabel *heading = nullptr;
    bool shown = false;
    // Closes the group of the heading seen last. It runs at each new heading and once after the
    // loop for the final group. For heading A, hidden card, heading B, shown card, A is hidden and
    // B stays.
    const auto settle = [&] {
        if (heading)
            heading->setVisible(shown);
    };
    for (int i = 0; i < m_layout->count(); ++i) {
        QWidget *widget = m_layout->itemAt(i)->widget();
        if (!widget)
            continue;
        if (auto *label = qobject_cast<QLabel *>(widget);
            label && label->objectName() == QLatin1String("settingsCardTitle")) {
            settle();
            heading = label;
            shown = false;
        } else if (!widget->isHidden()) {
            shown = true;
        }
    }
    settle();
}

// Counts the cards the filter left showing. isHidden() reads a card's own flag, which setFilter
// sets; isVisible() would give 0 whenever the panel itself is not on screen.
int SettingsPrefsPanel::visibleMatchCount() const
{
    int count = 0;
    for (const Row &row : m_rows)
        if (row.card && !row.card->isHidden())
            ++count;
    return count;
}
