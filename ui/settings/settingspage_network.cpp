/*
 * Builds the network part of the settings page and carries its values between the widgets and
 * AppSettings. The build step creates three cards and connects their signals; the load step fills
 * the fields from the settings; the slots write edits back as they finish. Setting a widget from
 * code raises the same signals as a user edit, so several slots return early while m_loading is
 * set, and the official-server check box is set under a signal blocker. After a save of the server
 * or Local API address, the field is read back from the settings, so it shows what is stored
 * rather than what was typed.
 */
#include "ui/settings/settingspage.h"

#include "ui/settings/settingsbuilders.h"
#include "core/settings/appsettings.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QUrl>

using namespace SettingsUi;

namespace {
// The local API server binds loopback only; any other host would be stored
// and then refused at start while the page showed the API on.
bool isLoopbackHost(const QString &host)
{
    // An empty host passes, so clearing the field is saved like a valid entry. The match is on
    // exact names, not address ranges: " LocalHost " passes after trimming, while "[::1]" with
    // brackets does not.
    const QString trimmed = host.trimmed();
    return trimmed.isEmpty() || trimmed == QLatin1String("127.0.0.1")
        || trimmed.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0 || trimmed == QLatin1String("::1");
}

// Takes just the host out of the default URL, without scheme, port or path, so the check box text
// follows the default address if that changes.
QString defaultHost()
{
    return QUrl(AppSettings::defaultApiBaseUrl()).host();
}
} // namespace

// Widgets are created here without text; the onRetranslate callback below holds the strings, so a
// language change can set them again without rebuilding the cards.
void SettingsPage::buildNetwork()
{
    Section &s = section(QStringLiteral("network"));
    QWidget *serverCard = makeCard(s.page);
    // Relies on makeCard giving the card a QVBoxLayout. With another layout type the cast yields
    // null and the addWidget calls below would fail.
    auto *serverBox = qobject_cast<QVBoxLayout *>(serverCard->layout());
    m_officialCheck = new QCheckBox(serverCard);
    serverBox->addWidget(m_officialCheck);
    QLabel *urlLabel = fieldLabel(serverCard);
    m_apiUrlEdit = new QLineEdit(serverCard);
    m_apiUrlEdit->setPlaceholderText(AppSettings::defaultApiBaseUrl());
    addField(serverCard, urlLabel, m_apiUrlEdit);
    auto *serverNote = new QLabel(serverCard);
    serverNote->setObjectName(QStringLiteral("mutedLabel"));
    serverNote->setWordWrap(true);
    serverBox->addWidget(serverNote);
    m_customWarning = new QLabel(serverCard);
    m_customWarning->setObjectName(QStringLiteral("errorLabel"));
    m_customWarning->setWordWrap(true);
    // Starts hidden; refreshApiUrlControls decides from the settings whether the warning shows.
    m_customWarning->hide();
    serverBox->addWidget(m_customWarning);
    m_apiUrlError = new QLabel(serverCard);
    m_apiUrlError->setObjectName(QStringLiteral("errorLabel"));
    m_apiUrlError->setWordWrap(true);
    m_apiUrlError->hide();
    serverBox->addWidget(m_apiUrlError);
    s.body->addWidget(serverCard);

    addPanel(s.id);

    QWidget *apiCard = makeCard(s.page);
    auto *apiBox = qobject_cast<QVBoxLayout *>(apiCard->layout());
    m_localApiCheck = new QCheckBox(apiCard);
    apiBox->addWidget(m_localApiCheck);
    QLabel *hostLabel = fieldLabel(apiCard);
    m_localApiHost = new QLineEdit(apiCard);
    addField(apiCard, hostLabel, m_localApiHost);
    m_localApiHostError = new QLabel(apiCard);
    m_localApiHostError->setObjectName(QStringLiteral("errorLabel"));
    m_localApiHostError->setWordWrap(true);
    m_localApiHostError->hide();
    apiBox->addWidget(m_localApiHostError);
    QLabel *portLabel = fieldLabel(apiCard);
    m_localApiPort = new QSpinBox(apiCard);
    // Port 0 cannot be entered, and 65535 is the largest TCP port number.
    m_localApiPort->setRange(1, 65535);
    // One restart per finished edit, not one per digit typed.
    m_localApiPort->setKeyboardTracking(false);
    addField(apiCard, portLabel, m_localApiPort);
    auto *apiNote = new QLabel(apiCard);
    apiNote->setObjectName(QStringLiteral("mutedLabel"));
    apiNote->setWordWrap(true);
    apiBox->addWidget(apiNote);
    s.body->addWidget(apiCard);

    QWidget *searchCard = makeCard(s.page);
    auto *searchBox = qobject_cast<QVBoxLayout *>(searchCard->layout());
    QLabel *providerLabel = fieldLabel(searchCard);
    m_webSearchCombo = new QComboBox(searchCard);
    // The id is stored as item data and is what gets saved; the visible text stays empty until the
    // retranslate callback sets it by row. Keep this order in step with the setItemText calls
    // there.
    for (const char *id : {"ddg", "brave", "serpapi"})
        m_webSearchCombo->addItem(QString(), QString::fromLatin1(id));
    addField(searchCard, providerLabel, m_webSearchCombo);
    QLabel *keyLabel = fieldLabel(searchCard);
    m_webSearchKey = new QLineEdit(searchCard);
    m_webSearchKey->setEchoMode(QLineEdit::Password);
    addField(searchCard, keyLabel, m_webSearchKey);
    m_webSearchKeyError = new QLabel(searchCard);
    m_webSearchKeyError->setObjectName(QStringLiteral("errorLabel"));
    m_webSearchKeyError->setWordWrap(true);
    m_webSearchKeyError->hide();
    searchBox->addWidget(m_webSearchKeyError);
    s.body->addWidget(searchCard);

    // The local label pointers are captured by value because the callback can outlive this
    // function. The labels are children of their cards, so the pointers hold as long as the cards
    // do.
    onRetranslate([=, this] {
        m_officialCheck->setText(tr("Use official Vorlex server (") + defaultHost() + QLatin1Char(')'));
        urlLabel->setText(tr("vorlex-server URL"));
        serverNote->setText(tr("AI never talks to OpenAI directly. Official traffic uses HTTPS on port 443 (")
                            + AppSettings::defaultApiBaseUrl()
                            + tr("). Turn the switch off only for a custom deployment."));
        m_customWarning->setText(tr("Custom server mode is for advanced / self-hosted use only. Connecting to "
                                    "unknown sources may increase the risk of credential or data theft."));
        m_apiUrlError->setText(tr("Remote addresses must use HTTPS. Loopback HTTP (127.0.0.1) is allowed for local "
                                  "development."));
        m_localApiCheck->setText(tr("Enable Local API"));
        hostLabel->setText(tr("Host"));
        m_localApiHostError->setText(
            tr("The Local API listens on this computer only: use 127.0.0.1, localhost or ::1."));
        portLabel->setText(tr("Port"));
        apiNote->setText(tr("Local API exposes workspace and agent tools on loopback for automation. It is separate "
                            "from cloud AI."));
        providerLabel->setText(tr("Web search provider"));
        // Rows 0, 1 and 2 are ddg, brave and serpapi from the loop that fills the combo.
        m_webSearchCombo->setItemText(0, tr("DuckDuckGo (no key)"));
        m_webSearchCombo->setItemText(1, tr("Brave Search"));
        m_webSearchCombo->setItemText(2, tr("SerpAPI"));
        keyLabel->setText(tr("Web search API key"));
        m_webSearchKeyError->setText(tr("Could not store the key."));
    });

    // Connected after the widgets are set up: setRange moves the port from 0 to 1 and the first
    // addItem selects row 0, and both would otherwise reach the slots as if the user had made a
    // change.
    connect(m_officialCheck, &QCheckBox::toggled, this, &SettingsPage::onOfficialApiToggled);
    connect(m_apiUrlEdit, &QLineEdit::textChanged, this, &SettingsPage::onApiUrlTextChanged);
    connect(m_apiUrlEdit, &QLineEdit::editingFinished, this, &SettingsPage::onApiUrlEditingFinished);
    // Check box, host and port share one slot, which reads all three widgets itself and so ignores
    // the signal arguments.
    connect(m_localApiCheck, &QCheckBox::toggled, this, &SettingsPage::onLocalApiChanged);
    connect(m_localApiHost, &QLineEdit::editingFinished, this, &SettingsPage::onLocalApiChanged);
    connect(m_localApiPort, &QSpinBox::valueChanged, this, &SettingsPage::onLocalApiChanged);
    connect(m_webSearchCombo, &QComboBox::currentIndexChanged, this, &SettingsPage::onWebSearchProviderChanged);
    connect(m_webSearchKey, &QLineEdit::editingFinished, this, &SettingsPage::onWebSearchApiKeyEditingFinished);
}

// Needs a valid m_settings. The setters below raise signals, and this function does not set
// m_loading itself, so a caller that wants no write-back must set it around the call.
void SettingsPage::loadNetwork()
{
    // A field the user is typing in keeps the typed text; it is saved when
    // its edit finishes.
    if (!(m_apiUrlEdit->hasFocus() && m_apiUrlEdit->isModified()))
        m_apiUrlEdit->setText(m_settings->apiBaseUrl());
    refreshApiUrlControls();
    const bool localApi = m_settings->localApiEnabled();
    m_localApiCheck->setChecked(localApi);
    if (!(m_localApiHost->hasFocus() && m_localApiHost->isModified()))
        m_localApiHost->setText(m_settings->localApiHost());
    // A spin box has no modified flag to ask, so focus alone is enough to leave its value as it
    // is.
    if (!m_localApiPort->hasFocus())
        m_localApiPort->setValue(m_settings->localApiPort());
    m_localApiHost->setEnabled(localApi);
    m_localApiPort->setEnabled(localApi);
    const QString provider = m_settings->webSearchProvider();
    // The lookup is exact and case-sensitive. An unknown id, for instance "Brave", gives -1, which
    // qMax turns into row 0.
    const int index = m_webSearchCombo->findData(provider, Qt::UserRole, Qt::MatchExactly | Qt::MatchCaseSensitive);
    m_webSearchCombo->setCurrentIndex(qMax(0, index));
    refreshKeyFields();
}

// Brings the server controls in line with the saved mode and address. It changes no setting, so it
// can be called after any change to them.
void SettingsPage::refreshApiUrlControls()
{
    if (!m_settings)
        return;
    const bool custom = m_settings->customApiBaseUrlEnabled();
    {
        // Without the blocker, setChecked(false) would run onOfficialApiToggled and could open its
        // confirmation box just because a saved state is being shown.
        const QSignalBlocker quiet(m_officialCheck);
        m_officialCheck->setChecked(!custom);
    }
    m_apiUrlEdit->setEnabled(custom);
    m_apiUrlEdit->setReadOnly(!custom);
    m_customWarning->setVisible(custom);
    m_apiUrlError->setVisible(custom && !AppSettings::isTrustedApiUrl(m_settings->apiBaseUrl()));
}

// Checks the address while it is typed but saves nothing; saving waits for
// onApiUrlEditingFinished. An empty field is judged by the saved address, so clearing it to type a
// new one does not by itself raise the error.
void SettingsPage::onApiUrlTextChanged(const QString &text)
{
    if (m_loading || !m_settings)
        return;
    if (m_settings->customApiBaseUrlEnabled()) {
        const QString candidate = text.trimmed().isEmpty() ? m_settings->apiBaseUrl() : text;
        m_apiUrlError->setVisible(!AppSettings::isTrustedApiUrl(candidate));
    }
    updateDirtyState();
}

void SettingsPage::onApiUrlEditingFinished()
{
    if (!m_settings)
        return;
    // The edit is over, so loadNetwork may replace the text again.
    m_apiUrlEdit->setModified(false);
    if (m_settings->customApiBaseUrlEnabled()) {
        m_settings->setApiBaseUrl(m_apiUrlEdit->text());
        m_apiUrlEdit->setText(m_settings->apiBaseUrl());
        refreshApiUrlControls();
        updateDirtyState();
        // Plans come from the server just named.
        refreshPlans();
        return;
    }
    // In official mode typed text is not saved; the field goes back to the address in use.
    m_apiUrlEdit->setText(m_settings->apiBaseUrl());
    updateDirtyState();
}

// Switching to the official server takes effect at once, while leaving it needs a confirmation
// first. The setting changes only after the user accepts.
void SettingsPage::onOfficialApiToggled(bool official)
{
    if (m_loading || !m_settings)
        return;
    if (official) {
        // The mode is changed before apiBaseUrl() is read, so the field gets the address that
        // belongs to the new mode.
        m_settings->setCustomApiBaseUrlEnabled(false);
        m_apiUrlEdit->setText(m_settings->apiBaseUrl());
        refreshPlans();
        refreshApiUrlControls();
        updateDirtyState();
        return;
    }
    QMessageBox box(QMessageBox::Warning, tr("Custom vorlex-server"),
                    tr("This option is for custom / self-hosted use only.\n\nConnecting to unknown sources may "
                       "increase the risk of credential or data theft. Continue only if you trust the server."),
                    QMessageBox::Ok | QMessageBox::Cancel, this);
    box.setDefaultButton(QMessageBox::Cancel);
    if (box.exec() != QMessageBox::Ok) {
        // Cancel restores the check mark silently; an unblocked toggled(true) would run the
        // official branch and reload the plans although nothing changed.
        const QSignalBlocker quiet(m_officialCheck);
        m_officialCheck->setChecked(true);
        return;
    }
    m_settings->setCustomApiBaseUrlEnabled(true);
    // Must come before setFocus: the field is disabled in official mode, and a disabled widget
    // does not take focus. Plans are not reloaded yet, as the address is still to be entered.
    refreshApiUrlControls();
    m_apiUrlEdit->setFocus(Qt::OtherFocusReason);
    m_apiUrlEdit->selectAll();
    updateDirtyState();
}

// Saves the switch, host and port together. A host such as "myserver" is refused: the error shows,
// the switch and port are still saved, and the saved host returns to the field. The error stays
// until a later call finds an accepted host.
void SettingsPage::onLocalApiChanged()
{
    if (m_loading || !m_settings)
        return;
    const bool enabled = m_localApiCheck->isChecked();
    m_localApiHost->setModified(false);
    m_localApiHost->setEnabled(enabled);
    m_localApiPort->setEnabled(enabled);
    const bool hostOk = isLoopbackHost(m_localApiHost->text());
    m_localApiHostError->setVisible(!hostOk);
    m_settings->setLocalApiEnabled(enabled);
    if (hostOk)
        m_settings->setLocalApiHost(m_localApiHost->text());
    m_settings->setLocalApiPort(m_localApiPort->value());
    // setValue raises valueChanged, which leads back into this slot; the flag makes that inner
    // call return. Plain false is right afterwards because the guard above has already ruled out a
    // set flag.
    m_loading = true;
    m_localApiHost->setText(m_settings->localApiHost());
    m_localApiPort->setValue(m_settings->localApiPort());
    m_loading = false;
}

// Index -1 means no row is selected, so there is no id to save. The provider is stored before
// refreshKeyFields runs, so that call works with the new choice.
void SettingsPage::onWebSearchProviderChanged(int index)
{
    if (m_loading || !m_settings || index < 0)
        return;
    const QString provider = m_webSearchCombo->itemData(index).toString();
    m_settings->setWebSearchProvider(provider);
    refreshKeyFields();
}

// Runs on Enter or loss of focus, so saveKey is not called for each character typed.
void SettingsPage::onWebSearchApiKeyEditingFinished()
{
    saveKey(m_webSearchKey, m_webSearchKeyError, &AppSettings::setWebSearchApiKey);
}
