// The composer's controls that decide how the next turn runs: the model and
// its effort or optimisation target, the fast flag, the mode, the backend's
// model catalogue, and the usage chip with its popover.

#include "ui/chat/chatpage.h"

#include "core/account/apiclient.h"
#include "core/account/entitlementstore.h"
#include "core/account/modelsresult.h"
#include "core/account/sessionmanager.h"
#include "core/chat/agentmodestore.h"
#include "core/chat/agentsessionservice.h"
#include "core/settings/appsettings.h"
#include "core/settings/modelcatalog.h"
#include "ui/account/usagepopover.h"
#include "ui/chat/mentionpopup.h"
#include "ui/chat/modelpickerpopup.h"
#include "ui/chat/modelpickertrigger.h"

#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStyle>
#include <QToolButton>

namespace {

// Column width in pixels below which the combo shows the short label "XHigh".
constexpr int kNarrowEffortColumn = 380;
// Least width in pixels at which the usage chip is shown.
constexpr int kUsageChipMinWidth = 560;

// Maps an entitlement tone to the text that refreshUsageChip stores in the chip's "tone" property.
// An unlisted value gives "none".
const char *toneName(int tone)
{
    switch (tone) {
    case EntitlementsInfo::Ok:
        return "ok";
    case EntitlementsInfo::Warning:
        return "warn";
    case EntitlementsInfo::Exhausted:
        return "exhausted";
    default:
        return "none";
    }
}

} // namespace

// Connects the signals behind the controls and fills them for the first time. m_prompt must exist
// by then, and a second call would connect each signal again, running its handler twice.
void ChatPage::connectControls()
{
    if (m_services.apiClient)
        connect(m_services.apiClient, &ApiClient::modelsFinished, this, &ChatPage::onModelsFinished);
    // The popup follows the cursor while it is open.
    connect(m_prompt, &QPlainTextEdit::cursorPositionChanged, this, [this] {
        if (m_mentionPopup && m_mentionPopup->isOpen())
            updateMentionPopup();
    });
    buildEmptyChips();
    refreshComposerModelControls();
}

// Gives the trigger's choice first, then the stored setting, then the automatic id, so callers
// need not handle a missing choice.
QString ChatPage::selectedModelId() const
{
    if (m_modelTrigger && !m_modelTrigger->selectedId().isEmpty())
        return m_modelTrigger->selectedId();
    const QString stored = m_services.settings ? m_services.settings->aiModel().trimmed() : QString();
    return stored.isEmpty() ? ModelSelection::autoId() : stored;
}

// Makes a model the current choice in the trigger, the settings and this conversation. A blank id
// stands for automatic selection.
void ChatPage::applySelectedModel(const QString &id)
{
    QString model = id.trimmed();
    if (model.isEmpty())
        model = ModelSelection::autoId();
    if (m_modelTrigger) {
        // The trigger is set before the controls are refreshed, because they read the model back
        // through selectedModelId, which asks the trigger first.
        m_modelTrigger->setSelectedId(model);
        m_modelTrigger->refresh();
    }
    refreshComposerModelControls();
    if (m_services.settings)
        m_services.settings->setAiModel(model);
    if (m_services.agentSessions)
        (void)m_services.agentSessions->setModel(m_conversationId, model);
}

// The popup and its connections are made once and kept; the settings and the current choice are
// passed in anew at each opening.
void ChatPage::openModelPicker()
{
    if (!m_modelPopup) {
        m_modelPopup = new ModelPickerPopup(this);
        connect(m_modelPopup, &ModelPickerPopup::modelChosen, this, &ChatPage::applySelectedModel);
        connect(m_modelPopup, &ModelPickerPopup::parametersChanged, this, &ChatPage::refreshModelTrigger);
        connect(m_modelPopup, &ModelPickerPopup::modelVisibilityChanged, this, &ChatPage::refreshModelTrigger);
        connect(m_modelPopup, &ModelPickerPopup::addModelsRequested, this, &ChatPage::modelsSettingsRequested);
    }
    m_modelPopup->popupAt(m_modelTrigger, m_services.settings, selectedModelId());
}

void ChatPage::refreshModelTrigger()
{
    if (m_modelTrigger) {
        m_modelTrigger->setSettings(m_services.settings);
        m_modelTrigger->refresh();
    }
    refreshComposerModelControls();
}

// Refills the combo and the fast button for the current model. The combo has two jobs: it holds
// the optimisation target under automatic selection and the reasoning effort for a specific model.
void ChatPage::refreshComposerModelControls()
{
    if (!m_effortCombo || !m_fastButton || !m_effortLabel)
        return;
    const QString model = selectedModelId();
    const bool isAuto = ModelSelection::isAutoId(model);
    // Clearing and refilling would otherwise emit change signals, as if the user had picked a
    // value. The blockers last until the function returns.
    const QSignalBlocker blockCombo(m_effortCombo);
    const QSignalBlocker blockFast(m_fastButton);
    m_effortCombo->clear();
    if (isAuto) {
        m_effortLabel->setText(tr("Optimize"));
        m_effortCombo->setToolTip(tr("Choose how automatic model selection is optimized"));
        for (const QString &id : ModelSelection::optimizeForIds())
            m_effortCombo->addItem(ModelPickerPopup::optimizeText(id), id);
        const QString stored = m_services.settings ? m_services.settings->autoOptimizeFor() : QString();
        // findData gives -1 for a value that is missing from the list; qMax turns that into 0, the
        // first entry.
        m_effortCombo->setCurrentIndex(qMax(0, m_effortCombo->findData(stored)));
        m_fastButton->setChecked(false);
        m_fastButton->setToolTip(tr("Choose a specific model to control Fast mode"));
    } else {
        m_effortLabel->setText(tr("Reasoning"));
        m_effortCombo->setToolTip(tr("Reasoning effort for the selected model"));
        const bool narrow = m_composerColumn && m_composerColumn->width() < kNarrowEffortColumn;
        for (const QString &id : ModelSelection::effortIds()) {
            const QString label = narrow && id == QLatin1String("xhigh") ? QStringLiteral("XHigh")
                                                                         : ModelPickerPopup::effortText(id);
            m_effortCombo->addItem(label, id);
        }
        const QString stored = m_services.settings ? m_services.settings->modelEffort(model) : QString();
        m_effortCombo->setCurrentIndex(qMax(0, m_effortCombo->findData(stored)));
        // Effort and fast mode are stored per model, so switching models brings back the values
        // last set for each.
        m_fastButton->setChecked(m_services.settings && m_services.settings->modelFast(model));
        m_fastButton->setToolTip(tr("Use fast mode for the selected model"));
    }
    const bool exhausted = m_services.entitlements && m_services.entitlements->tone() == EntitlementsInfo::Exhausted;
    // Both controls are locked during a turn and when the plan's usage is exhausted. The fast
    // button also stays locked under automatic selection, which has no fast flag of its own.
    const bool enabled = !m_busy && !exhausted;
    m_effortCombo->setEnabled(enabled);
    m_fastButton->setEnabled(enabled && !isAuto);
    if (m_modelControls)
        m_modelControls->hide();
}

// Steps through the enabled models of the catalogue. Without settings or a catalogue the list is
// empty, and whatever id comes back still goes through applySelectedModel, where a blank one
// becomes automatic.
void ChatPage::cycleSelectedModel(int step)
{
    const QStringList enabled = m_services.settings ? m_services.settings->listPref(QStringLiteral("enabled_models"))
                                                    : QStringList();
    const QList<CatalogModel> models = ModelCatalog::instance() ? ModelCatalog::instance()->enabledModels(enabled)
                                                                : QList<CatalogModel>();
    applySelectedModel(ModelSelection::cycleModel(selectedModelId(), models, step));
}

void ChatPage::cycleSelectedEffort(int step)
{
    const QString model = selectedModelId();
    // Automatic selection has an optimisation target instead of an effort, so there is nothing to
    // step through.
    if (!m_services.settings || ModelSelection::isAutoId(model))
        return;
    m_services.settings->setModelEffort(model, ModelSelection::cycleEffort(m_services.settings->modelEffort(model), step));
    refreshModelTrigger();
}

// Starts loading the model list for the signed-in user; the answer arrives in onModelsFinished.
// Signed out, it only records a message in the catalogue and refreshes the controls.
void ChatPage::refreshCloudCatalog()
{
    if (!m_services.settings || !m_services.session)
        return;
    if (!m_services.session->isLoggedIn()) {
        if (ModelCatalog::instance())
            ModelCatalog::instance()->setLastError(tr("Sign in to load models for your plan."));
        refreshModelTrigger();
        refreshChrome();
        return;
    }
    if (m_services.entitlements)
        m_services.entitlements->refresh(false);
    if (!m_services.apiClient)
        return;
    // The token comes from the session's memory: until the stored session is
    // read, one fetch waits for it.
    SessionManager *session = m_services.session;
    if (!session->sessionLoaded()) {
        // exchange sets the flag and returns its old value, so of three calls made before the
        // session is loaded only the first registers a callback; the other two see true and
        // return.
        if (!std::exchange(m_catalogWaitsForSession, true))
            session->whenSessionLoaded(this, [this] {
                // Cleared before the call is repeated, so that a later wait can register a
                // callback again.
                m_catalogWaitsForSession = false;
                refreshCloudCatalog();
            });
        return;
    }
    m_services.apiClient->fetchModels(session->accessToken());
}

// Stores the fetched models or the error in the catalogue, then settles the selected model if the
// trigger has none yet.
void ChatPage::onModelsFinished(const ModelsResult &result)
{
    if (ModelCatalog *catalog = ModelCatalog::instance()) {
        if (result.ok) {
            QList<CatalogModel> models;
            models.reserve(result.models.size());
            for (const ModelInfo &row : result.models)
                models.append(CatalogModel{row.id, row.displayName, row.description, row.byokProvider});
            catalog->setModels(models);
        } else {
            catalog->setLastError(result.error);
        }
    }
    if (!m_modelTrigger)
        return;
    // A choice already made is kept; the trigger is only redrawn against the new catalogue.
    if (!m_modelTrigger->selectedId().isEmpty()) {
        m_modelTrigger->refresh();
        return;
    }
    // First the conversation's own model counts, then the one in the settings. If both are empty,
    // applySelectedModel falls back to automatic, and in each case it also stores the result.
    QString model;
    if (m_services.agentSessions) {
        if (const ConversationRecord *record = m_services.agentSessions->session(m_conversationId))
            model = record->model;
    }
    if (model.isEmpty() && m_services.settings)
        model = m_services.settings->aiModel();
    applySelectedModel(model);
}

void ChatPage::onModeChanged(int index)
{
    Q_UNUSED(index);
    // The mode is read from the combo's current entry, not from the index, and stored for this
    // conversation only.
    AgentModeStore::instance()->setMode(m_conversationId, currentModeId());
    if (m_services.agentSessions)
        m_services.agentSessions->schedulePersist();
    applyModeChrome();
    refreshChrome();
}

// Brings the combo in line with the mode stored for this conversation, without writing anything
// back.
void ChatPage::syncModeComboFromStore()
{
    if (!m_modeCombo)
        return;
    QString id = AgentModeStore::instance()->mode(m_conversationId);
    // A stored "chat" is shown as the combo's "ask" entry; the store itself is left unchanged.
    if (id == QLatin1String("chat"))
        id = QStringLiteral("ask");
    const int index = m_modeCombo->findData(id);
    // An id the combo does not have leaves the present entry selected.
    if (index < 0 || index == m_modeCombo->currentIndex())
        return;
    // Blocked so that the change does not look like a choice by the user; applyModeChrome is
    // therefore called by hand.
    const QSignalBlocker block(m_modeCombo);
    m_modeCombo->setCurrentIndex(index);
    applyModeChrome();
}

void ChatPage::refreshUsageChip()
{
    if (!m_usageChip)
        return;
    const bool signedIn = m_services.session && m_services.session->isLoggedIn();
    // The composer column's width is used when there is one, otherwise the page's own.
    const int width = m_composerColumn ? m_composerColumn->width() : this->width();
    m_usageChip->setVisible(signedIn && width >= kUsageChipMinWidth);
    m_usageChip->setEnabled(signedIn && !m_busy);
    // Signed out, the text and tooltip are cleared so that no earlier account's usage is left in
    // the chip.
    if (!signedIn || !m_services.entitlements) {
        m_usageChip->setText(QString());
        m_usageChip->setToolTip(QString());
        return;
    }
    m_usageChip->setText(m_services.entitlements->compactChipText());
    m_usageChip->setToolTip(m_services.entitlements->tooltipText());
    m_usageChip->setProperty("tone", QString::fromLatin1(toneName(m_services.entitlements->tone())));
    // A style sheet does not look again at a changed dynamic property by itself; unpolish and
    // polish make the new tone take effect.
    m_usageChip->style()->unpolish(m_usageChip);
    m_usageChip->style()->polish(m_usageChip);
    m_usageChip->update();
}

void ChatPage::showUsagePopover()
{
    if (!m_usageChip)
        return;
    if (!m_usagePopover) {
        // Made on first use with the window as its parent, which then owns it; later calls reuse
        // it at the chip's current place on the screen.
        m_usagePopover = new UsagePopover(m_services.entitlements, m_services.session, window());
        connect(m_usagePopover, &UsagePopover::managePlanRequested, this, &ChatPage::plansSettingsRequested);
    }
    m_usagePopover->popupAt(m_usageChip->mapToGlobal(QPoint(0, 0)), UsagePopover::Usage, true);
}
