/*
 * Builds the agent settings card, fills it from AppSettings and writes each change back.
 * buildAgents() creates the widgets and connects them, loadAgents() copies stored values into
 * them, and the on…Changed() handlers store what the user picks. The handlers return early while
 * m_loading is set, which keeps a load from being written back as if it were input. The provider
 * keys take a slower path: saveKey() and loadKeys() put jobs in one queue that runs a single job
 * at a time, so a read queued after a save sees the saved key. m_keySaveSerial and m_keySaves tell
 * late answers which fields they may still touch.
 */
#include "ui/settings/settingspage.h"

#include "core/app/applog.h"
#include "core/app/asyncwork.h"
#include "core/settings/appsettings.h"
#include "ui/chat/modelpickertrigger.h"
#include "ui/settings/settingsbuilders.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpinBox>

#include <iterator>
#include <tuple>
#include <utility>

using namespace SettingsUi;

namespace {
// Looks an entry up by its stored id, not by its text, which is translated. The match is exact and
// case sensitive, so "Ask" does not find "ask". Gives -1 when no entry has the id, and callers
// have to check for that before they set the index.
int findId(const QComboBox *combo, const QString &id)
{
    return combo->findData(id, Qt::UserRole, Qt::MatchExactly | Qt::MatchCaseSensitive);
}

// The reverse of findId(): turns a combo position into the id to store. An index without an entry
// gives an empty string, so the handlers filter out negative indexes first.
QString itemId(const QComboBox *combo, int index)
{
    return combo->itemData(index, Qt::UserRole).toString();
}

// A field the user has typed in and not yet left keeps its text when the
// page reloads.
bool beingTyped(const QLineEdit *field)
{
    // setText() clears the modified flag, so text that the page itself put in does not count as
    // typing. Focus alone is not enough either: a field the user has merely clicked into may still
    // be refreshed.
    return field->hasFocus() && field->isModified();
}

// One list entry per line, with nothing trimmed or dropped: "a\n\nb" gives "a", "" and "b", and an
// empty editor gives a list with one empty string.
QStringList editorLines(const QPlainTextEdit *editor)
{
    return editor->toPlainText().split(QLatin1Char('\n'));
}
} // namespace

// Creates the widgets without visible text, then sets the texts in one retranslate callback, and
// connects the signals last. The order matters for the combos: adding the first item moves the
// index from -1 to 0, and with no handler connected yet that move is not stored as a choice.
// Stored values are not read here, apart from the selected model; loadAgents() brings in the rest.
void SettingsPage::buildAgents()
{
    Section &s = section(QStringLiteral("agents"));
    addPanel(s.id);
    QWidget *card = makeCard(s.page);
    // The check boxes, notes and error labels are added to this layout directly, so the card from
    // makeCard() has to have a QVBoxLayout.
    auto *box = qobject_cast<QVBoxLayout *>(card->layout());

    QLabel *modeLabel = fieldLabel(card);
    m_modeChip = new QLabel(card);
    m_modeChip->setObjectName(QStringLiteral("settingsChip"));
    m_modeChip->setAttribute(Qt::WA_StyledBackground, true);
    m_modeChip->setAlignment(Qt::AlignCenter);
    m_modeChip->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    addField(card, modeLabel, m_modeChip);

    QLabel *modelLabel = fieldLabel(card);
    m_agentModelTrigger = new ModelPickerTrigger(card);
    m_agentModelTrigger->setMaximumWidth(280);
    m_agentModelTrigger->setSettings(m_settings);
    m_agentModelTrigger->setSelectedId(selectedModelId());
    addField(card, modelLabel, m_agentModelTrigger);

    QLabel *timeoutLabel = fieldLabel(card);
    m_timeoutSpin = new QSpinBox(card);
    // QSpinBox clamps to this range, so a stored value of 500 would show as 1000. One arrow step
    // is a full second.
    m_timeoutSpin->setRange(1000, 600000);
    m_timeoutSpin->setSingleStep(1000);
    m_timeoutSpin->setSuffix(QStringLiteral(" ms"));
    // Stored when the edit is complete: typing 30000 must not store 3000 on the way.
    m_timeoutSpin->setKeyboardTracking(false);
    addField(card, timeoutLabel, m_timeoutSpin);

    m_autoApplyCheck = new QCheckBox(card);
    box->addWidget(m_autoApplyCheck);

    QLabel *permissionLabel = fieldLabel(card);
    m_permissionCombo = new QComboBox(card);
    // The ids are the stored values and go into the item data; the texts stay empty until the
    // retranslate callback fills them by position. Reordering this list means reordering the texts
    // and tooltips there too.
    for (const char *id : {"ask", "allow_safe", "allow_all"})
        m_permissionCombo->addItem(QString(), QString::fromLatin1(id));
    addField(card, permissionLabel, m_permissionCombo);

    m_debugPromptCheck = new QCheckBox(card);
    box->addWidget(m_debugPromptCheck);
    m_confineCheck = new QCheckBox(card);
    box->addWidget(m_confineCheck);

    QLabel *denyLabel = fieldLabel(card);
    m_denyEdit = new QPlainTextEdit(card);
    m_denyEdit->setObjectName(QStringLiteral("settingsMultiline"));
    m_denyEdit->setFixedHeight(72);
    m_denyEdit->setPlaceholderText(QStringLiteral("one regex per line"));
    addField(card, denyLabel, m_denyEdit);

    QLabel *allowLabel = fieldLabel(card);
    m_allowEdit = new QPlainTextEdit(card);
    m_allowEdit->setObjectName(QStringLiteral("settingsMultiline"));
    m_allowEdit->setFixedHeight(72);
    m_allowEdit->setPlaceholderText(QStringLiteral("optional; one prefix per line"));
    addField(card, allowLabel, m_allowEdit);

    QLabel *sandboxLabel = fieldLabel(card);
    m_sandboxCombo = new QComboBox(card);
    for (const char *id : {"off", "soft", "restricted"})
        m_sandboxCombo->addItem(QString(), QString::fromLatin1(id));
    addField(card, sandboxLabel, m_sandboxCombo);

    m_denyNetworkCheck = new QCheckBox(card);
    box->addWidget(m_denyNetworkCheck);

    QLabel *protocolLabel = fieldLabel(card);
    m_protocolCombo = new QComboBox(card);
    for (const char *id : {"path_a", "path_b"})
        m_protocolCombo->addItem(QString(), QString::fromLatin1(id));
    addField(card, protocolLabel, m_protocolCombo);

    m_planMeta = new QLabel(card);
    m_planMeta->setObjectName(QStringLiteral("settingsPlanMeta"));
    m_planMeta->setWordWrap(true);
    // Whatever is put in this label is shown literally, so characters such as < or & are not read
    // as markup.
    m_planMeta->setTextFormat(Qt::PlainText);
    box->addWidget(m_planMeta);

    auto *keyNote = new QLabel(card);
    keyNote->setObjectName(QStringLiteral("mutedLabel"));
    keyNote->setWordWrap(true);
    box->addWidget(keyNote);
    auto *keyHeading = new QLabel(card);
    keyHeading->setObjectName(QStringLiteral("settingsCardTitle"));
    box->addWidget(keyHeading);

    // Adds an error label below the field that was added last, so it has to be called right after
    // that field's addField(). The label must start explicitly hidden, because setKeyText() takes
    // one that is not hidden as the sign of a key the store refused.
    const auto keyError = [card, box] {
        auto *error = new QLabel(card);
        error->setObjectName(QStringLiteral("errorLabel"));
        error->setWordWrap(true);
        error->hide();
        box->addWidget(error);
        return error;
    };

    m_openAiCheck = new QCheckBox(card);
    box->addWidget(m_openAiCheck);
    QLabel *openAiKeyLabel = fieldLabel(card);
    m_openAiKey = new QLineEdit(card);
    // Password mode changes just what is drawn; text() still returns the real key, which is what
    // saveKey() reads.
    m_openAiKey->setEchoMode(QLineEdit::Password);
    m_openAiKey->setPlaceholderText(QStringLiteral("sk-…"));
    addField(card, openAiKeyLabel, m_openAiKey);
    m_openAiKeyError = keyError();
    QLabel *baseUrlLabel = fieldLabel(card);
    m_openAiBaseUrl = new QLineEdit(card);
    m_openAiBaseUrl->setPlaceholderText(QStringLiteral("https://… (optional)"));
    addField(card, baseUrlLabel, m_openAiBaseUrl);

    m_anthropicCheck = new QCheckBox(card);
    box->addWidget(m_anthropicCheck);
    QLabel *anthropicKeyLabel = fieldLabel(card);
    m_anthropicKey = new QLineEdit(card);
    m_anthropicKey->setEchoMode(QLineEdit::Password);
    addField(card, anthropicKeyLabel, m_anthropicKey);
    m_anthropicKeyError = keyError();

    m_googleCheck = new QCheckBox(card);
    box->addWidget(m_googleCheck);
    QLabel *googleKeyLabel = fieldLabel(card);
    m_googleKey = new QLineEdit(card);
    m_googleKey->setEchoMode(QLineEdit::Password);
    addField(card, googleKeyLabel, m_googleKey);
    m_googleKeyError = keyError();

    auto *refresh = new QPushButton(card);
    refresh->setObjectName(QStringLiteral("ghostButton"));
    refresh->setCursor(Qt::PointingHandCursor);
    refresh->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    box->addWidget(refresh, 0, Qt::AlignLeft);
    s.body->addWidget(card);

    // Copies the local label pointers into the callback, since it can run again after this method
    // has returned. Texts of combo entries are set by position, so 0, 1 and 2 have to match the
    // order in which the ids were added above. Changing an item's text or tooltip leaves the
    // current index alone, so a language change does not alter a setting.
    onRetranslate([=, this] {
        modeLabel->setText(tr("Mode"));
        modelLabel->setText(tr("Default model"));
        timeoutLabel->setText(tr("Timeout"));
        m_timeoutSpin->setToolTip(tr("Stall timeout. The timer restarts whenever the model stream sends data, so "
                                     "long replies are not cut off while tokens are still arriving."));
        m_autoApplyCheck->setText(
            tr("Auto-apply agent file writes (on by default; disable to Accept before disk write)"));
        permissionLabel->setText(tr("Tool permissions"));
        m_permissionCombo->setToolTip(tr("Ask confirms each tool. Allow safe auto-runs reads (default). Allow all "
                                         "auto-runs tools like Rivode. Network, web search, and terminal checks are "
                                         "extra toggles in Agents."));
        m_permissionCombo->setItemText(0, tr("Ask"));
        m_permissionCombo->setItemData(0, tr("Confirm each tool before it runs."), Qt::ToolTipRole);
        m_permissionCombo->setItemText(1, tr("Allow safe"));
        m_permissionCombo->setItemData(
            1, tr("Auto-run reads and other low-risk tools; ask for writes, terminal, and network. Default."),
            Qt::ToolTipRole);
        m_permissionCombo->setItemText(2, tr("Allow all"));
        m_permissionCombo->setItemData(
            2, tr("Auto-run agent tools (Rivode Auto-run). Restrict below or switch to Ask."), Qt::ToolTipRole);
        m_debugPromptCheck->setText(tr("Debug: dump assembled prompt to .vorlex/debug/last-assembled-prompt.md"));
        m_confineCheck->setText(tr("Confine Shell cwd to workspace roots (policy, not OS sandbox)"));
        denyLabel->setText(tr("Extra Shell deny patterns"));
        allowLabel->setText(tr("Shell allowlist prefixes (optional)"));
        sandboxLabel->setText(tr("Shell OS sandbox"));
        m_sandboxCombo->setItemText(0, tr("Off"));
        m_sandboxCombo->setItemText(1, tr("Soft (Job / rlimits)"));
        m_sandboxCombo->setItemText(2, tr("Restricted (fail-closed Job + tighter caps)"));
        m_denyNetworkCheck->setText(tr("Deny network-looking Shell commands unless escalated"));
        protocolLabel->setText(tr("Cloud protocol"));
        m_protocolCombo->setToolTip(tr("Both options use the same Connect agent.v1 wire. Rivode vs own-model "
                                       "routing is decided on the server from the selected model’s provider_type."));
        m_protocolCombo->setItemText(0, tr("agent.v1 Connect"));
        m_protocolCombo->setItemText(1, tr("agent.v1 Connect (legacy label)"));
        keyNote->setText(tr("Bring your own key (optional): keys stay on this device and are sent with each Agent "
                            "request so vorlex-server can call your provider. Plan credits are not charged for BYOK "
                            "turns. Rivode-pool models still use Vorlex accounts."));
        keyHeading->setText(tr("Bring your own key"));
        m_openAiCheck->setText(tr("Use my OpenAI / OpenAI-compatible key"));
        openAiKeyLabel->setText(tr("OpenAI API key"));
        baseUrlLabel->setText(tr("Override OpenAI base URL"));
        m_anthropicCheck->setText(tr("Use my Anthropic key"));
        anthropicKeyLabel->setText(tr("Anthropic API key"));
        m_googleCheck->setText(tr("Use my Google AI key"));
        googleKeyLabel->setText(tr("Google AI API key"));
        for (QLabel *error : {m_openAiKeyError, m_anthropicKeyError, m_googleKeyError})
            error->setText(tr("Could not store the key."));
        refresh->setText(tr("Refresh models"));
    });

    connect(m_agentModelTrigger, &ModelPickerTrigger::pickerRequested, this,
            [this] { openDefaultModelPicker(m_agentModelTrigger); });
    connect(m_timeoutSpin, &QSpinBox::valueChanged, this, &SettingsPage::onAiTimeoutChanged);
    connect(m_autoApplyCheck, &QCheckBox::toggled, this, &SettingsPage::onAgentAutoApplyChanged);
    connect(m_permissionCombo, &QComboBox::currentIndexChanged, this, &SettingsPage::onAgentPermissionChanged);
    connect(m_debugPromptCheck, &QCheckBox::toggled, this, [this](bool on) {
        if (!m_loading && m_settings)
            m_settings->setDebugPromptAssembly(on);
    });
    connect(m_confineCheck, &QCheckBox::toggled, this, &SettingsPage::onShellConfineChanged);
    connect(m_sandboxCombo, &QComboBox::currentIndexChanged, this, &SettingsPage::onShellSandboxChanged);
    connect(m_denyNetworkCheck, &QCheckBox::toggled, this, &SettingsPage::onShellDenyNetworkChanged);
    connect(m_protocolCombo, &QComboBox::currentIndexChanged, this, &SettingsPage::onAgentProtocolChanged);
    // QPlainTextEdit has no editingFinished signal, so the page watches these two editors through
    // an event filter. Typing here just updates the dirty state; the lists are stored by
    // onShellDenyEditingFinished() and onShellAllowEditingFinished().
    for (QPlainTextEdit *editor : {m_denyEdit, m_allowEdit}) {
        editor->installEventFilter(this);
        connect(editor, &QPlainTextEdit::textChanged, this, [this] {
            if (!m_loading)
                updateDirtyState();
        });
    }

    // Makes the toggle handler for one provider: store the switch, then enable or disable the
    // fields that belong to it. The setter is a member pointer so that the three providers can
    // share the code. The handler does nothing during a load, which is why loadAgents() sets the
    // enabled states itself.
    const auto switchHandler = [this](void (AppSettings::*setter)(bool), QList<QWidget *> fields) {
        return [this, setter, fields](bool on) {
            if (m_loading || !m_settings)
                return;
            (m_settings->*setter)(on);
            for (QWidget *field : fields)
                field->setEnabled(on);
            // Has to come after the loop. The loop enables a key field by the switch alone, and
            // this call disables it again if the stored keys have not been read yet.
            refreshKeyFields();
        };
    };
    connect(m_openAiCheck, &QCheckBox::toggled, this,
            switchHandler(&AppSettings::setByokOpenAiEnabled, {m_openAiKey, m_openAiBaseUrl}));
    connect(m_anthropicCheck, &QCheckBox::toggled, this,
            switchHandler(&AppSettings::setByokAnthropicEnabled, {m_anthropicKey}));
    connect(m_googleCheck, &QCheckBox::toggled, this, switchHandler(&AppSettings::setByokGoogleEnabled, {m_googleKey}));
    connect(m_openAiKey, &QLineEdit::editingFinished, this,
            [this] { saveKey(m_openAiKey, m_openAiKeyError, &AppSettings::setByokOpenAiApiKey); });
    connect(m_anthropicKey, &QLineEdit::editingFinished, this,
            [this] { saveKey(m_anthropicKey, m_anthropicKeyError, &AppSettings::setByokAnthropicApiKey); });
    connect(m_googleKey, &QLineEdit::editingFinished, this,
            [this] { saveKey(m_googleKey, m_googleKeyError, &AppSettings::setByokGoogleApiKey); });
    // The base URL is not part of the key queue: it goes straight to the settings and has no error
    // label. The modified flag is cleared before the setter runs, so a reload that follows from
    // the change no longer treats the field as being typed in.
    connect(m_openAiBaseUrl, &QLineEdit::editingFinished, this, [this] {
        if (m_loading || !m_settings)
            return;
        m_openAiBaseUrl->setModified(false);
        m_settings->setByokOpenAiBaseUrl(m_openAiBaseUrl->text());
    });
    connect(refresh, &QPushButton::clicked, this, &SettingsPage::refreshAiModels);
}

// Queues a write of the field's text and shows the outcome in its error label when the job is
// done. Each save takes a new serial and records it as the field's latest. If the same field is
// saved as 4 and then as 5, the answer to 4 finds 5 recorded and is ignored, so an old failure
// cannot appear over a newer save.
void SettingsPage::saveKey(QLineEdit *field, QLabel *error, bool (AppSettings::*setter)(const QString &, QString *))
{
    if (m_loading || !m_settings)
        return;
    // The edit is finished, so beingTyped() no longer protects this text from a reload. If the
    // store refuses the key, the visible error label takes over that protection.
    field->setModified(false);
    const quint64 serial = ++m_keySaveSerial;
    m_keySaves.insert(field, serial);
    AppSettings *settings = m_settings;
    // Read here, before the job is queued, so the work function holds its own copy and does not
    // touch the widget.
    const QString text = field->text();
    KeyJob job;
    job.work = [settings, setter, text] {
        KeyJobResult saved;
        saved.stored = (settings->*setter)(text, &saved.keyringIssue);
        return saved;
    };
    // Three outcomes: refused shows the reason in the label, stored with an issue goes to the log
    // as a warning, and stored without one just hides an earlier error.
    job.done = [this, field, error, serial](const KeyJobResult &saved) {
        if (m_keySaves.value(field) != serial)
            return;
        // The secret store may refuse (no keyring, a broken folder): the key then
        // stays in the field with the reason under it instead of looking saved.
        if (!saved.stored) {
            QString reason = tr("Could not store the key.");
            if (!saved.keyringIssue.isEmpty())
                reason += QLatin1Char(' ') + saved.keyringIssue;
            error->setText(reason);
        } else if (!saved.keyringIssue.isEmpty()) {
            AppLog::instance()->warn(saved.keyringIssue);
        }
        // Set on every answer that is still current, so a successful save also clears the error
        // left by a failed one.
        error->setVisible(!saved.stored);
    };
    queueKeyJob(std::move(job));
}

// Puts a stored key into its field unless that would lose the user's own text. It asks isHidden()
// and not isVisible(): a label on a page that is not on screen is not visible, yet its error still
// stands.
void SettingsPage::setKeyText(QLineEdit *field, QLabel *error, const QString &stored)
{
    // A key the store refused is still only in the field: keep it there.
    if (!error->isHidden() || beingTyped(field))
        return;
    // setText() does not emit editingFinished, so filling the field does not queue a save of the
    // same key.
    field->setText(stored);
}

// Queues a read of the four stored keys and fills their fields when it answers. If a read is
// already waiting, no second one is added. A read that is already running has left the queue and
// does not count, so a call made meanwhile queues a fresh one.
void SettingsPage::loadKeys()
{
    if (!m_settings)
        return;
    // A read still waiting its turn reads what the store holds by then.
    for (const KeyJob &job : std::as_const(m_keyJobs)) {
        if (job.read)
            return;
    }
    // The newest save at the time of asking. Saves up to this serial are ahead of the read in the
    // queue, so the read sees their result; those with a higher serial come after it.
    const quint64 begun = m_keySaveSerial;
    KeyJob job;
    job.read = true;
    job.work = [] {
        KeyJobResult read;
        const AppSettings::StoredKeys keys = AppSettings::storedKeys(&read.keyringIssue);
        // The order must match the fields array in the done callback, which pairs the keys with
        // the fields by index.
        read.keys = {keys.openAi, keys.anthropic, keys.google, keys.webSearch};
        return read;
    };
    job.done = [this, begun](const KeyJobResult &read) {
        const std::pair<QLineEdit *, QLabel *> fields[] = {{m_openAiKey, m_openAiKeyError},
                                                           {m_anthropicKey, m_anthropicKeyError},
                                                           {m_googleKey, m_googleKeyError},
                                                           {m_webSearchKey, m_webSearchKeyError}};
        // With begun at 3, a field whose latest save is 4 keeps its text, because the read ran
        // before that save. A field saved as 2 gets the value read, and so does one that has no
        // save recorded.
        for (int i = 0; i < int(std::size(fields)); ++i) {
            // A save asked after this read has the last word.
            if (m_keySaves.value(fields[i].first) <= begun)
                setKeyText(fields[i].first, fields[i].second, read.keys.value(i));
        }
        // Set before refreshKeyFields(), which enables fields and drops the loading placeholder
        // according to this flag.
        m_keysLoaded = true;
        refreshKeyFields();
    };
    queueKeyJob(std::move(job));
}

// Appends the job and starts the queue if it is idle. While a job is running, the new one just
// waits, since the running job's callback starts the next. This first-in, first-out order is what
// the serial checks in loadKeys() rely on.
void SettingsPage::queueKeyJob(KeyJob job)
{
    m_keyJobs.append(std::move(job));
    if (!m_keyJobRunning)
        runNextKeyJob();
}

// Takes one job off the queue and runs it; the callback delivers the result and then calls this
// method again, until the list is empty and the running flag is cleared.
void SettingsPage::runNextKeyJob()
{
    if (m_keyJobs.isEmpty()) {
        m_keyJobRunning = false;
        return;
    }
    m_keyJobRunning = true;
    KeyJob job = m_keyJobs.takeFirst();
    // done runs before the next job starts and while the flag is still set, so a job queued from
    // inside done is appended and not started alongside. The next start depends on this callback,
    // so dropping the call to runNextKeyJob() would stall the queue.
    AsyncWork::run<KeyJobResult>(this, std::move(job.work), [this, done = std::move(job.done)](const KeyJobResult &r) {
        done(r);
        runNextKeyJob();
    });
}

// Sets the enabled state and placeholder of the four key fields from the switches and
// m_keysLoaded. It returns early until the fields of both groups exist, since the agent keys and
// the web search key are handled together.
void SettingsPage::refreshKeyFields()
{
    if (!m_openAiKey || !m_webSearchKey)
        return;
    // Until the first read answers, a field shows that its value is on its way
    // and takes no typing that the read would then overwrite.
    const bool webSearchKey = m_webSearchCombo->currentData().toString() != QLatin1String("ddg");
    const std::tuple<QLineEdit *, bool, QString> fields[] = {
        {m_openAiKey, m_openAiCheck->isChecked(), QStringLiteral("sk-…")},
        {m_anthropicKey, m_anthropicCheck->isChecked(), QString()},
        {m_googleKey, m_googleCheck->isChecked(), QString()},
        {m_webSearchKey, webSearchKey, QString()}};
    for (const auto &[field, on, resting] : fields) {
        // Both conditions have to hold: with the switch on but the keys still unread, the field
        // stays disabled and shows the loading text.
        field->setEnabled(on && m_keysLoaded);
        field->setPlaceholderText(m_keysLoaded ? resting : tr("Loading…"));
    }
}

// Copies the stored settings into the widgets and skips editors that the user is in. m_settings
// must not be null here. Setting the values emits the same signals as user input, so m_loading has
// to be set by then if the handlers are to stay quiet.
void SettingsPage::loadAgents()
{
    if (!m_timeoutSpin->hasFocus())
        m_timeoutSpin->setValue(m_settings->aiTimeoutMs());
    m_autoApplyCheck->setChecked(m_settings->agentAutoApplyWrites());
    // The store reads an unknown mode as "ask", so the combo shows what applies.
    int permission = findId(m_permissionCombo, m_settings->agentPermissionMode());
    if (permission < 0)
        permission = findId(m_permissionCombo, QStringLiteral("ask"));
    // An unknown mode was mapped to "ask" above, and qMax() keeps the index from going to -1,
    // which would leave the combo blank.
    m_permissionCombo->setCurrentIndex(qMax(0, permission));
    m_debugPromptCheck->setChecked(m_settings->debugPromptAssembly());
    m_confineCheck->setChecked(m_settings->shellConfineToWorkspace());
    // Skipped while the editor has focus, because setPlainText() replaces the whole text and would
    // discard the unsaved lines and the cursor position.
    if (!m_denyEdit->hasFocus())
        m_denyEdit->setPlainText(m_settings->shellExtraDenyPatterns().join(QLatin1Char('\n')));
    if (!m_allowEdit->hasFocus())
        m_allowEdit->setPlainText(m_settings->shellAllowPrefixes().join(QLatin1Char('\n')));
    // Unlike the permission mode, an unknown level has no fallback: the combo keeps the entry it
    // already shows. The protocol below works the same way.
    const int sandbox = findId(m_sandboxCombo, m_settings->shellSandboxLevel());
    if (sandbox >= 0)
        m_sandboxCombo->setCurrentIndex(sandbox);
    m_denyNetworkCheck->setChecked(m_settings->shellDenyNetworkByDefault());
    const int protocol = findId(m_protocolCombo, m_settings->agentProtocol());
    if (protocol >= 0)
        m_protocolCombo->setCurrentIndex(protocol);

    const bool openAi = m_settings->byokOpenAiEnabled();
    m_openAiCheck->setChecked(openAi);
    if (!beingTyped(m_openAiBaseUrl))
        m_openAiBaseUrl->setText(m_settings->byokOpenAiBaseUrl());
    // Done here because the toggle handler returns early during a load, and refreshKeyFields()
    // covers the key fields but not the base URL.
    m_openAiBaseUrl->setEnabled(openAi);
    m_anthropicCheck->setChecked(m_settings->byokAnthropicEnabled());
    m_googleCheck->setChecked(m_settings->byokGoogleEnabled());
    // Comes after the three switches are set, since it reads their checked state.
    refreshKeyFields();
    m_modeChip->setText(QStringLiteral("cloud"));
}

// Keyboard tracking is off, so typed digits arrive once as a finished value, while an arrow step
// from 30000 to 31000 is stored at once.
void SettingsPage::onAiTimeoutChanged(int ms)
{
    if (m_loading || !m_settings)
        return;
    m_settings->setAiTimeoutMs(ms);
}

void SettingsPage::onAgentAutoApplyChanged(bool on)
{
    if (m_loading || !m_settings)
        return;
    m_settings->setAgentAutoApplyWrites(on);
}

// Stores the id behind the entry, not its position, so index 1 is saved as "allow_safe". A
// negative index means that nothing is selected and is not stored.
void SettingsPage::onAgentPermissionChanged(int index)
{
    if (m_loading || !m_settings || index < 0)
        return;
    m_settings->setAgentPermissionMode(itemId(m_permissionCombo, index));
}

void SettingsPage::onShellConfineChanged(bool on)
{
    if (m_loading || !m_settings)
        return;
    m_settings->setShellConfineToWorkspace(on);
}

void SettingsPage::onShellDenyNetworkChanged(bool on)
{
    if (m_loading || !m_settings)
        return;
    m_settings->setShellDenyNetworkByDefault(on);
}

// Index 2 is stored as "restricted". loadAgents() finds the entry again by that id.
void SettingsPage::onShellSandboxChanged(int index)
{
    if (m_loading || !m_settings || index < 0)
        return;
    m_settings->setShellSandboxLevel(itemId(m_sandboxCombo, index));
}

// Stores "path_a" or "path_b"; the visible texts are labels and do not reach the settings.
void SettingsPage::onAgentProtocolChanged(int index)
{
    if (m_loading || !m_settings || index < 0)
        return;
    m_settings->setAgentProtocol(itemId(m_protocolCombo, index));
}

// Replaces the whole stored list with the editor's lines. loadAgents() joins the list with the
// same newline, so the patterns come back one per line.
void SettingsPage::onShellDenyEditingFinished()
{
    if (m_loading || !m_settings)
        return;
    m_settings->setShellExtraDenyPatterns(editorLines(m_denyEdit));
}

// Works like the deny list: the editor's full content becomes the new list, so a line deleted in
// the editor also leaves the settings.
void SettingsPage::onShellAllowEditingFinished()
{
    if (m_loading || !m_settings)
        return;
    m_settings->setShellAllowPrefixes(editorLines(m_allowEdit));
}
