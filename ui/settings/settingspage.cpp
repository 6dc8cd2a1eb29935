/*
 * Shows the settings as a list of sections beside a stack of pages and keeps the controls and
 * AppSettings in step. Pages mix hand-built cards with preference panels, and one search field
 * filters both. A user's change goes from a control through its handler into the settings; a
 * change there comes back through loadFromSettings, which sets m_loading so that handlers do not
 * write the values back. The constructor builds the widgets first, then sets texts, loads values
 * and connects the services.
 */
#include "ui/settings/settingspage.h"
#include "ui/settings/wheelguard.h"

#include "core/account/apiclient.h"
#include "core/account/entitlementstore.h"
#include "core/account/sessionmanager.h"
#include "core/settings/appsettings.h"
#include "core/settings/modelcatalog.h"
#include "ui/chat/modelpickertrigger.h"
#include "ui/settings/settingsbuilders.h"
#include "ui/settings/settingsprefspanel.h"
#include "ui/theme/localemanager.h"

#include <QScrollArea>
#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QMouseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QSignalBlocker>
#include <QStackedWidget>
#include <QStyle>
#include <QVBoxLayout>

using namespace SettingsUi;

namespace {
// Navigation order: a row and its page share an index.
const char *const kSectionIds[] = {"general", "appearance", "agents", "tab",  "models", "indexing", "git",
                                   "network", "mcp",        "skills", "plans", "account", "beta"};
// A new id in the table also needs an entry in buildOrder, or its page is never made, and a branch
// in retranslateUi, or its title stays empty.
constexpr int kSectionCount = int(std::size(kSectionIds));
constexpr int kWideMinimum = 720;
constexpr int kNavWidth = 216;
// Property that marks a card as hidden by the search, which sets it apart from a card hidden for
// other reasons.
const char kSearchHidden[] = "hiddenBySearch";

// The words a hand-built card shows: its labels, check boxes and buttons.
QString cardWords(const QWidget *card)
{
    QStringList words;
    for (const QLabel *label : card->findChildren<QLabel *>())
        words.append(label->text());
    for (const QAbstractButton *button : card->findChildren<QAbstractButton *>())
        words.append(button->text());
    // Lower case to match the needle, which applySearchFilter has already lowered. The spaces keep
    // the end of one text from running into the start of the next.
    return words.join(QLatin1Char(' ')).toLower();
}

// Cards built by the page itself; the preference panels filter their own.
QList<QWidget *> handBuiltCards(const QWidget *page)
{
    QList<QWidget *> cards;
    // Finds cards at any depth, including those inside panels, so the walk up to the page below
    // has to sort these out.
    for (QWidget *card : page->findChildren<QWidget *>(QStringLiteral("settingsCard"))) {
        bool inPanel = false;
        for (const QWidget *up = card->parentWidget(); up && up != page; up = up->parentWidget())
            inPanel = inPanel || qobject_cast<const SettingsPrefsPanel *>(up);
        if (!inPanel)
            cards.append(card);
    }
    return cards;
}

// Hides the cards that miss the needle and counts the ones that match; a card
// hidden for its own reasons stays as it is.
int filterHandBuiltCards(const QWidget *page, const QString &needle)
{
    int matches = 0;
    for (QWidget *card : handBuiltCards(page)) {
        const bool ours = card->property(kSearchHidden).toBool();
        // isHidden asks about the card itself. isVisible would also be false for cards on pages
        // the stack does not show at the moment, and they would be left out of the search.
        if (card->isHidden() && !ours)
            continue;
        const bool match = !needle.isEmpty() && cardWords(card).contains(needle);
        matches += match ? 1 : 0;
        // An empty needle hides nothing and matches nothing: cards hidden by an earlier search
        // come back and the count is 0.
        const bool hide = !needle.isEmpty() && !match;
        card->setProperty(kSearchHidden, hide);
        card->setVisible(!hide);
    }
    return matches;
}
} // namespace

// The order matters: texts, values and wheel guards need the controls from buildUi, and the
// service signals are connected once the first load is done. Selecting the first section, general,
// starts no refresh, so plans and models are requested here at the end.
SettingsPage::SettingsPage(const UiServices &services, QWidget *parent)
    : QWidget(parent)
    , m_services(services)
    , m_settings(services.settings)
{
    setObjectName(QStringLiteral("settingsPage"));
    buildUi();
    WheelGuard::guardControls(this);
    retranslateUi();
    loadFromSettings();
    connectServices();
    refreshPlans();
    refreshAiModels();
}

// The id must be one from kSectionIds; another one runs into Q_UNREACHABLE, which is undefined
// behaviour. The reference points into m_sections, so the list must not grow while it is in use.
SettingsPage::Section &SettingsPage::section(const QString &id)
{
    for (Section &s : m_sections)
        if (s.id == id)
            return s;
    Q_UNREACHABLE();
}

// Stores the function without running it; the first run comes from retranslateUi in the
// constructor. The functions capture widget pointers, so those widgets have to live as long as the
// page does.
void SettingsPage::onRetranslate(const std::function<void()> &apply)
{
    m_retranslators.append(apply);
}

QLabel *SettingsPage::fieldLabel(QWidget *parent)
{
    return new QLabel(parent);
}

// Needs the page and body that makeSection created. The panel goes to the end of the body, so the
// moment of the call decides whether it stands above or below a hand-built card.
SettingsPrefsPanel *SettingsPage::addPanel(const QString &id)
{
    Section &s = section(id);
    s.panel = new SettingsPrefsPanel(id, m_settings, s.page);
    s.body->addWidget(s.panel);
    return s.panel;
}

void SettingsPage::buildUi()
{
    m_root = new QHBoxLayout(this);
    m_root->setContentsMargins(0, 0, 0, 0);
    m_root->setSpacing(0);

    m_nav = new QWidget(this);
    m_nav->setObjectName(QStringLiteral("settingsNav"));
    m_nav->setAttribute(Qt::WA_StyledBackground, true);
    m_nav->setFixedWidth(kNavWidth);
    auto *navBox = new QVBoxLayout(m_nav);
    navBox->setContentsMargins(0, 0, 0, 12);
    navBox->setSpacing(0);

    m_navTitle = new QLabel(m_nav);
    m_navTitle->setObjectName(QStringLiteral("settingsNavTitle"));
    m_sectionList = new QListWidget(m_nav);
    m_sectionList->setObjectName(QStringLiteral("settingsSectionList"));
    m_sectionList->setSpacing(2);
    m_sectionList->setFocusPolicy(Qt::StrongFocus);
    m_search = new QLineEdit(m_nav);
    m_search->setObjectName(QStringLiteral("settingsSearch"));
    for (int row = 0; row < kSectionCount; ++row)
        m_sectionList->addItem(QString());
    // Rows are found by the id stored here, not by their text, which is empty until retranslateUi
    // and changes with the language.
    for (int row = 0; row < kSectionCount; ++row)
        m_sectionList->item(row)->setData(Qt::UserRole, QString::fromLatin1(kSectionIds[row]));
    navBox->addWidget(m_navTitle);
    navBox->addWidget(m_search);
    navBox->addWidget(m_sectionList, 1);

    m_stack = new QStackedWidget(this);
    m_stack->setObjectName(QStringLiteral("settingsStack"));
    m_stack->setAttribute(Qt::WA_StyledBackground, true);

    // All entries are appended before the first section call, so the references taken while
    // building stay valid.
    for (int row = 0; row < kSectionCount; ++row)
        m_sections.append(Section{QString::fromLatin1(kSectionIds[row])});
    const char *const buildOrder[] = {"general", "appearance", "network", "agents", "mcp",      "skills", "plans",
                                      "account", "tab",        "models",  "indexing", "git",    "beta"};
    // The pages are built in this order but enter the stack in the order of m_sections further
    // down. An id listed here must also be in kSectionIds.
    for (const char *id : buildOrder) {
        Section &s = section(QString::fromLatin1(id));
        s.page = makeSection(m_stack, &s.title, &s.lede, &s.body);
        const QString key = s.id;
        if (key == QLatin1String("general"))
            buildGeneral();
        else if (key == QLatin1String("appearance"))
            buildAppearance();
        else if (key == QLatin1String("network"))
            buildNetwork();
        else if (key == QLatin1String("agents"))
            buildAgents();
        else if (key == QLatin1String("models"))
            buildModels();
        else if (key == QLatin1String("mcp"))
            buildMcp();
        else if (key == QLatin1String("skills"))
            buildSkills();
        else if (key == QLatin1String("account"))
            buildAccount();
        else if (key == QLatin1String("plans"))
            buildPlanStatus();
        else if (key == QLatin1String("tab") || key == QLatin1String("indexing") || key == QLatin1String("git")
                 || key == QLatin1String("beta"))
            addPanel(key);
    }
    buildTools();
    // Adding the pages in list order gives a page the same index in the stack as its row in the
    // navigation.
    for (const Section &s : std::as_const(m_sections))
        m_stack->addWidget(s.page);

    m_root->addWidget(m_nav, 0);
    m_root->addWidget(m_stack, 1);
    applyResponsiveLayout();

    connect(m_sectionList, &QListWidget::currentRowChanged, this, &SettingsPage::onSectionChanged);
    connect(m_search, &QLineEdit::textChanged, this, &SettingsPage::applySearchFilter);

    connect(ModelCatalog::instance(), &ModelCatalog::changed, this, [this] {
        refreshModelTriggers();
        rebuildEnabledModelsList();
    });
    if (m_settings)
        connect(m_settings, &AppSettings::aiSettingsChanged, this, &SettingsPage::refreshModelTriggers);

    // Comes last, when the signal is connected and the stack is filled, so that onSectionChanged
    // shows the first page.
    m_sectionList->setCurrentRow(0);
}

void SettingsPage::connectServices()
{
    if (m_settings) {
        // A signal that arrives while values are being loaded is dropped, so a load cannot start
        // another one inside itself.
        const auto reload = [this] {
            if (!m_loading)
                loadFromSettings();
        };
        connect(m_settings, &AppSettings::languageChanged, this, reload);
        connect(m_settings, &AppSettings::themeModeChanged, this, reload);
        connect(m_settings, &AppSettings::apiBaseUrlChanged, this, reload);
        connect(m_settings, &AppSettings::customApiBaseUrlEnabledChanged, this, reload);
        connect(m_settings, &AppSettings::preferenceChanged, this, [this](const QString &id) {
            // The check box may not exist, and during a load its value is set anyway.
            if (m_loading || !m_autoApplyCheck)
                return;
            if (id == QLatin1String("inline_diffs") || id == QLatin1String("enable_shadow_workspace")) {
                // Without the blocker, setting the box from here would look like a click by the
                // user and run its handlers.
                const QSignalBlocker quiet(m_autoApplyCheck);
                m_autoApplyCheck->setChecked(m_settings->agentAutoApplyWrites());
            }
        });
    }
    // A sign-in or sign-out can change the account texts, the plans and the models, so all three
    // are renewed.
    if (m_services.session)
        connect(m_services.session, &SessionManager::authStateChanged, this, [this] {
            syncAccountFromSession();
            refreshPlans();
            refreshAiModels();
        });
    if (m_services.entitlements)
        connect(m_services.entitlements, &EntitlementStore::changed, this,
                [this] { renderEntitlements(m_services.entitlements->info()); });
    if (m_settings)
        connect(m_settings, &AppSettings::preferenceChanged, this, [this](const QString &id) {
            if (id == QLatin1String("email_privacy_enabled"))
                syncAccountFromSession();
        });
    if (m_services.apiClient)
        connect(m_services.apiClient, &ApiClient::modelsFinished, this, &SettingsPage::renderAiModels);
    if (m_settings) {
        connect(m_settings, &AppSettings::aiSettingsChanged, this, [this] {
            if (!m_loading)
                loadFromSettings();
        });
    }
}

// ---- General and Appearance ----

void SettingsPage::buildGeneral()
{
    Section &s = section(QStringLiteral("general"));
    addPanel(s.id);
    QWidget *card = makeCard(s.page);
    QLabel *label = fieldLabel(card);
    m_languageCombo = new QComboBox(card);
    const QStringList languages = LocaleManager::supportedLanguages();
    // The code is kept as item data because the shown name is only for reading; loading and saving
    // both use the code.
    for (const QString &code : languages)
        m_languageCombo->addItem(LocaleManager::languageDisplayName(code), code);
    addField(card, label, m_languageCombo);
    s.body->addWidget(card);
    onRetranslate([this, label] { label->setText(tr("Language")); });
    // Connected after the combo is filled: the first item added moves the index from -1 to 0,
    // which would otherwise already call onLanguageChanged.
    connect(m_languageCombo, &QComboBox::currentIndexChanged, this, &SettingsPage::onLanguageChanged);
}

void SettingsPage::buildAppearance()
{
    Section &s = section(QStringLiteral("appearance"));
    QWidget *card = makeCard(s.page);
    QLabel *label = fieldLabel(card);
    m_themeCombo = new QComboBox(card);
    // Relies on the theme modes being numbered without gaps from 0, with VsCodeDark as the last.
    for (int mode = 0; mode <= int(AppSettings::ThemeMode::VsCodeDark); ++mode)
        m_themeCombo->addItem(QString(), mode);
    addField(card, label, m_themeCombo);
    s.body->addWidget(card);
    addPanel(s.id);
    onRetranslate([this, label] {
        label->setText(tr("Theme"));
        // The names stand in the order of the mode numbers: index 0 is System and index 4 is VS
        // Code Dark. The loop stops at the shorter of the two, so a mode without a name would stay
        // blank.
        const QString texts[] = {tr("System"), tr("Light"), tr("Dark"), tr("VS Code Light"), tr("VS Code Dark")};
        for (int i = 0; i < m_themeCombo->count() && i < int(std::size(texts)); ++i)
            m_themeCombo->setItemText(i, texts[i]);
    });
    connect(m_themeCombo, &QComboBox::currentIndexChanged, this, &SettingsPage::onThemeChanged);
}

void SettingsPage::onLanguageChanged(int index)
{
    // While m_loading is set, the index moves because the stored value is being shown, so nothing
    // is written back. An index of -1 means that nothing is chosen.
    if (m_loading || index < 0 || !m_settings)
        return;
    m_settings->setLanguage(m_languageCombo->itemData(index).toString());
}

void SettingsPage::onThemeChanged(int index)
{
    if (m_loading || index < 0 || !m_settings)
        return;
    // The mode comes from the item data, which holds the number given in buildAppearance.
    m_settings->setThemeMode(AppSettings::ThemeMode(m_themeCombo->itemData(index).toInt()));
}

// ---- Frame ----

QString SettingsPage::currentSectionId() const
{
    const QListWidgetItem *item = m_sectionList->currentItem();
    return item ? item->data(Qt::UserRole).toString() : QString();
}

void SettingsPage::onSectionChanged(int row)
{
    // The list reports row -1 when it has no current item.
    if (row < 0 || row >= m_sectionList->count())
        return;
    const QString id = m_sectionList->item(row)->data(Qt::UserRole).toString();
    for (const Section &s : std::as_const(m_sections)) {
        if (s.id == id && s.page) {
            m_stack->setCurrentWidget(s.page);
            break;
        }
    }
    // Sections whose content can change elsewhere are renewed on entry; the others keep what they
    // last loaded.
    if (id == QLatin1String("agents") || id == QLatin1String("models") || id == QLatin1String("ai"))
        refreshAiModels();
    if (id == QLatin1String("mcp")) {
        refreshMcpList();
        refreshHooksStatus();
    } else if (id == QLatin1String("skills")) {
        refreshSkillsList();
    } else if (id == QLatin1String("plans")) {
        refreshPlans();
    }
}

// Opens a section by id, with ai accepted as another name for agents. An unknown id leaves the
// selection alone. The page change and its refresh come from onSectionChanged, so asking for the
// section that is already open refreshes nothing.
void SettingsPage::showSection(const QString &id)
{
    const QString wanted = id == QLatin1String("ai") ? QStringLiteral("agents") : id;
    for (int row = 0; row < m_sectionList->count(); ++row) {
        if (m_sectionList->item(row)->data(Qt::UserRole).toString() == wanted) {
            m_sectionList->setCurrentRow(row);
            return;
        }
    }
}

void SettingsPage::applySearchFilter(const QString &text)
{
    // The panels must be filtered first, because visibleMatchCount is read from them below.
    for (const Section &s : std::as_const(m_sections))
        if (s.panel)
            s.panel->setFilter(text);
    const QString needle = text.trimmed().toLower();
    int first = -1;
    int firstByTitle = -1;
    for (int row = 0; row < m_sectionList->count(); ++row) {
        // An empty search brings back all rows and cards. As first stays at -1, the current
        // section is kept.
        if (needle.isEmpty()) {
            filterHandBuiltCards(m_sections.at(row).page, needle);
            m_sectionList->setRowHidden(row, false);
            continue;
        }
        const Section &s = m_sections.at(row);
        const int matches = (s.panel ? s.panel->visibleMatchCount() : 0) + filterHandBuiltCards(s.page, needle);
        // Compares with the shown title, so the search follows the interface language.
        const bool byTitle = m_sectionList->item(row)->text().toLower().contains(needle);
        const bool match = byTitle || matches > 0;
        m_sectionList->setRowHidden(row, !match);
        if (match && first < 0)
            first = row;
        if (byTitle && firstByTitle < 0)
            firstByTitle = row;
    }
    // A section named by the search wins over one that only holds a matching row.
    if (firstByTitle >= 0)
        first = firstByTitle;
    // With no match at all the rows are hidden, yet the selection and its page stay as they were.
    if (first >= 0 && first != m_sectionList->currentRow())
        m_sectionList->setCurrentRow(first);
}

// The only unsaved edit tracked here is the server URL, and only while a custom URL is enabled;
// outer spaces do not count. dirtyChanged is sent when the state flips, not at each key press.
void SettingsPage::updateDirtyState()
{
    bool dirty = false;
    if (m_settings && m_apiUrlEdit && m_settings->customApiBaseUrlEnabled())
        dirty = m_apiUrlEdit->text().trimmed() != m_settings->apiBaseUrl();
    if (dirty == m_dirty)
        return;
    m_dirty = dirty;
    emit dirtyChanged(dirty);
}

void SettingsPage::applyResponsiveLayout()
{
    if (!m_root || !m_nav || !m_sectionList)
        return;
    const bool wide = width() >= kWideMinimum;
    m_nav->setProperty("stackedNav", !wide);
    // Either branch has to undo the limits of the other. setFixedWidth sets both the minimum and
    // the maximum width, so the narrow branch resets both before it limits the height instead.
    if (wide) {
        m_root->setDirection(QBoxLayout::LeftToRight);
        m_nav->setMinimumHeight(0);
        m_nav->setMaximumHeight(QWIDGETSIZE_MAX);
        m_nav->setFixedWidth(kNavWidth);
        m_sectionList->setMaximumHeight(QWIDGETSIZE_MAX);
    } else {
        m_root->setDirection(QBoxLayout::TopToBottom);
        m_nav->setMinimumWidth(0);
        m_nav->setMaximumWidth(QWIDGETSIZE_MAX);
        m_nav->setMinimumHeight(160);
        m_nav->setMaximumHeight(188);
        m_sectionList->setMaximumHeight(120);
    }
    // The stackedNav property changed above, and rules that test it take effect only after a
    // repolish.
    if (style())
        repolish(m_nav);
}

void SettingsPage::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    applyResponsiveLayout();
}

void SettingsPage::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    applyResponsiveLayout();
}

bool SettingsPage::eventFilter(QObject *watched, QEvent *event)
{
    // A plan card is a plain widget without a clicked signal, so releasing the left button over it
    // counts as the click. The plan is read from the card's planCode property.
    if (event->type() == QEvent::MouseButtonRelease && watched->objectName() == QLatin1String("settingsPlanCard")
        && static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton)
        selectPlan(watched->property("planCode").toString());
    // Leaving one of the two shell fields is what ends its editing, so its handler runs on loss of
    // focus.
    if (event->type() == QEvent::FocusOut) {
        if (watched == m_denyEdit)
            onShellDenyEditingFinished();
        else if (watched == m_allowEdit)
            onShellAllowEditingFinished();
    }
    // The event is only watched, not consumed, so the widget still handles it in the usual way.
    return QWidget::eventFilter(watched, event);
}

void SettingsPage::loadFromSettings()
{
    if (!m_settings)
        return;
    // From here on, the index changes below reach onLanguageChanged and onThemeChanged but are
    // ignored there. The flag has to be cleared on any way out, or later choices by the user would
    // not be saved.
    m_loading = true;
    const int language =
        m_languageCombo->findData(m_settings->language(), Qt::UserRole, Qt::MatchExactly | Qt::MatchCaseSensitive);
    // A stored value missing from the combo gives -1; the present choice is then kept, not
    // cleared.
    if (language >= 0)
        m_languageCombo->setCurrentIndex(language);
    const int theme = m_themeCombo->findData(int(m_settings->themeMode()));
    if (theme >= 0)
        m_themeCombo->setCurrentIndex(theme);
    loadNetwork();
    loadAgents();
    loadKeys();
    m_loading = false;
    refreshModelTriggers();
    rebuildEnabledModelsList();
    refreshMcpList();
    refreshExtraFolders();
    if (m_mcpTransport)
        onMcpTransportChanged(m_mcpTransport->currentIndex());
    // Runs after the fields have been loaded, since it compares the URL field with the stored
    // address.
    updateDirtyState();
}

// Sets all texts again after a language change and gives the first texts in the constructor. It
// needs the complete page, because it goes through sections, panels and registered functions
// alike.
void SettingsPage::retranslateUi()
{
    m_navTitle->setText(tr("SETTINGS"));
    m_search->setPlaceholderText(tr("Search settings"));
    // One index serves the list and m_sections, which is valid because both were filled from
    // kSectionIds in the same order.
    for (int row = 0; row < m_sections.size(); ++row) {
        const QString &id = m_sections.at(row).id;
        QString title;
        QString lede;
        if (id == QLatin1String("general")) {
            title = tr("General");
            lede = tr("Privacy, notifications, tips, and system behavior. Account-scoped rows sync when you are signed in.");
        } else if (id == QLatin1String("appearance")) {
            title = tr("Appearance");
            lede = tr("Theme, window chrome, title bar, and layout restoration.");
        } else if (id == QLatin1String("agents")) {
            title = tr("Agents");
            lede = tr("Conversation, auto-run, and how agent writes are applied. Cloud inference goes through "
                      "vorlex-server; optional BYOK keys are proxied the same way.");
        } else if (id == QLatin1String("tab")) {
            title = tr("Tab");
            lede = tr("Language-server completions as you type. These apply to the editor, not cloud inference.");
        } else if (id == QLatin1String("models")) {
            title = tr("Models");
            lede = tr("Pick the default model, then choose which models appear in the chat picker. Unchecked models "
                      "stay in this list so you can turn them back on.");
        } else if (id == QLatin1String("indexing")) {
            title = tr("Indexing");
            lede = tr("Local codebase index, ignore rules, and language servers.");
        } else if (id == QLatin1String("git")) {
            title = tr("Git & PRs");
            lede = tr("Commit attribution, branch names, and agent review prompts.");
        } else if (id == QLatin1String("network")) {
            title = tr("Network");
            lede = tr("vorlex-server URL, HTTP compatibility, and cloud-agent defaults.");
        } else if (id == QLatin1String("mcp")) {
            title = tr("MCP");
            lede = tr("Connect Model Context Protocol servers (stdio or SSE). Saved to ~/.vorlex/mcp.json.");
        } else if (id == QLatin1String("skills")) {
            title = tr("Skills");
            lede = tr("Skills package domain-specific knowledge that the agent applies when relevant. User skills "
                      "live in ~/.vorlex/skills. Project skills live in .vorlex/skills. Built-in skills cannot be "
                      "deleted.");
        } else if (id == QLatin1String("plans")) {
            title = tr("Plans & Billing");
            lede = tr("Choose a plan, pick a payment gateway (BitPay or Zarinpal), then pay. You can also top up the "
                      "wallet or pay an open invoice below. Cloud AI stops when plan credits and wallet are both "
                      "empty (BYOK turns do not use those credits).");
        } else if (id == QLatin1String("account")) {
            title = tr("Account");
            lede = tr("Sign in to sync plans, models, preferences, and agent sessions with vorlex-server.");
        } else if (id == QLatin1String("beta")) {
            title = tr("Beta");
            lede = tr("Diagnostics, traces, and experimental editor behavior.");
        }
        m_sectionList->item(row)->setText(title);
        const Section &s = m_sections.at(row);
        if (s.title)
            s.title->setText(title);
        // The section's scroll area takes the focus: it reads as its title.
        if (auto *scroll = s.page ? s.page->findChild<QScrollArea *>(QStringLiteral("settingsScroll")) : nullptr)
            scroll->setAccessibleName(title);
        if (s.lede)
            s.lede->setText(lede);
    }
    m_sectionList->setAccessibleName(tr("Settings sections"));
    // Runs the functions collected through onRetranslate, which cover the texts of hand-built
    // cards.
    for (const auto &apply : std::as_const(m_retranslators))
        apply();
    for (const Section &s : std::as_const(m_sections))
        if (s.panel)
            s.panel->retranslateUi();
    // The names are looked up again from the stored codes. Changing an item's text does not move
    // the current index, so no language change is triggered.
    for (int i = 0; i < m_languageCombo->count(); ++i)
        m_languageCombo->setItemText(i, LocaleManager::languageDisplayName(m_languageCombo->itemData(i).toString()));
    syncAccountFromSession();
    syncCheckoutControls();
}
