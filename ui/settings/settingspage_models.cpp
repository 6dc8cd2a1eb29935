/*
 * Runs the models section of the settings page: the default model picker and the list of
 * checkboxes that decides which models the composer picker offers. The models come from the shared
 * ModelCatalog, which renderAiModels fills from a server result, and the choice of visible ones is
 * kept in a stored preference. A change in the list first writes that preference, then brings
 * rows, hint, buttons and picker triggers in line with it. The search text and m_showAllModels
 * decide which rows are listed, and m_loading keeps handlers quiet while rows are being built.
 */
#include "ui/settings/settingspage.h"

#include "core/account/apiclient.h"
#include "core/account/entitlementstore.h"
#include "core/account/sessionmanager.h"
#include "core/settings/appsettings.h"
#include "core/settings/modelcatalog.h"
#include "core/settings/modelselection.h"
#include "ui/chat/modelpickerpopup.h"
#include "ui/chat/modelpickertrigger.h"
#include "ui/settings/settingsbuilders.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>

using namespace SettingsUi;

namespace {
// Preference key for the list of enabled model ids. An empty list stands for "everything enabled",
// which is what the Enable all button writes.
const QString kEnabledModels = QStringLiteral("enabled_models");
// Name of the dynamic property that ties a list row to its model. rebuildEnabledModelsList sets it
// and setCatalogModelEnabled reads it back to find out which model a row stands for.
const char kModelIdProperty[] = "modelId";
} // namespace

void SettingsPage::buildModels()
{
    Section &s = section(QStringLiteral("models"));
    QWidget *defaultCard = makeCard(s.page);
    QLabel *defaultLabel = fieldLabel(defaultCard);
    m_modelsTrigger = new ModelPickerTrigger(defaultCard);
    m_modelsTrigger->setMaximumWidth(280);
    m_modelsTrigger->setSettings(m_settings);
    m_modelsTrigger->setSelectedId(selectedModelId());
    addField(defaultCard, defaultLabel, m_modelsTrigger);
    s.body->addWidget(defaultCard);

    QWidget *listCard = makeCard(s.page);
    auto *box = qobject_cast<QVBoxLayout *>(listCard->layout());
    auto *heading = new QLabel(listCard);
    heading->setObjectName(QStringLiteral("settingsCardTitle"));
    box->addWidget(heading);
    auto *note = new QLabel(listCard);
    note->setObjectName(QStringLiteral("mutedLabel"));
    note->setWordWrap(true);
    box->addWidget(note);
    m_modelSearch = new QLineEdit(listCard);
    m_modelSearch->setObjectName(QStringLiteral("settingsModelSearch"));
    m_modelSearch->setClearButtonEnabled(true);
    box->addWidget(m_modelSearch);
    m_modelList = new QWidget(listCard);
    m_modelList->setObjectName(QStringLiteral("settingsModelList"));
    m_modelListLayout = new QVBoxLayout(m_modelList);
    m_modelListLayout->setContentsMargins(0, 4, 0, 4);
    m_modelListLayout->setSpacing(2);
    box->addWidget(m_modelList);
    m_modelListHint = new QLabel(listCard);
    m_modelListHint->setObjectName(QStringLiteral("mutedLabel"));
    m_modelListHint->setWordWrap(true);
    // The catalogue's last error is the server's text.
    m_modelListHint->setTextFormat(Qt::PlainText);
    box->addWidget(m_modelListHint);

    auto *buttons = new QHBoxLayout;
    // Captures only the card, which becomes the parent and owner of each button. The buttons still
    // need their text, which comes later from the retranslate closure or from
    // updateEnabledModelsActions.
    const auto makeButton = [listCard] {
        auto *button = new QPushButton(listCard);
        button->setObjectName(QStringLiteral("ghostButton"));
        button->setCursor(Qt::PointingHandCursor);
        return button;
    };
    m_showModelsButton = makeButton();
    m_showModelsButton->setFlat(true);
    // Both optional buttons start hidden, since whether they make sense depends on the catalogue
    // and the stored list. updateEnabledModelsActions decides that later.
    m_showModelsButton->hide();
    m_enableAllButton = makeButton();
    m_enableAllButton->setFlat(true);
    m_enableAllButton->hide();
    QPushButton *refresh = makeButton();
    refresh->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    buttons->addWidget(m_showModelsButton, 0, Qt::AlignLeft);
    buttons->addWidget(m_enableAllButton, 0, Qt::AlignLeft);
    buttons->addWidget(refresh, 0, Qt::AlignLeft);
    buttons->addStretch(1);
    box->addLayout(buttons);
    s.body->addWidget(listCard);

    addPanel(s.id);

    onRetranslate([=, this] {
        defaultLabel->setText(tr("Default model"));
        heading->setText(tr("Available models"));
        note->setText(tr("Every model from your plan is listed here. Uncheck to hide it from the composer picker. "
                         "Check it again — or use Enable all — to restore it. Auto is always available."));
        m_modelSearch->setPlaceholderText(tr("Search models"));
        refresh->setText(tr("Refresh models"));
        // These two button texts depend on the current state, so they are not set here directly.
        // The -1 says that the number of disabled models is not known and has to be counted again.
        updateEnabledModelsActions(-1);
    });

    connect(m_modelsTrigger, &ModelPickerTrigger::pickerRequested, this,
            [this] { openDefaultModelPicker(m_modelsTrigger); });
    // Each change of the search text rebuilds the rows, including the change to empty text when
    // the clear button is used.
    connect(m_modelSearch, &QLineEdit::textChanged, this, &SettingsPage::rebuildEnabledModelsList);
    connect(m_showModelsButton, &QPushButton::clicked, this, [this] {
        m_showAllModels = !m_showAllModels;
        rebuildEnabledModelsList();
    });
    connect(m_enableAllButton, &QPushButton::clicked, this, [this] {
        if (!m_settings)
            return;
        // Clearing the preference enables every model, including ones that join the catalogue
        // later, because no ids are listed by name.
        m_settings->setPreference(kEnabledModels, QStringList());
        m_showAllModels = true;
        rebuildEnabledModelsList();
        refreshModelTriggers();
    });
    connect(refresh, &QPushButton::clicked, this, &SettingsPage::refreshAiModels);
}

// Never returns an empty id: missing settings and a stored value of only spaces both give the
// automatic choice. Callers can pass the result on without a check of their own.
QString SettingsPage::selectedModelId() const
{
    if (!m_settings)
        return ModelSelection::autoId();
    const QString stored = m_settings->aiModel().trimmed();
    return stored.isEmpty() ? ModelSelection::autoId() : stored;
}

void SettingsPage::refreshModelTriggers()
{
    const QString id = selectedModelId();
    // Either trigger may still be null if its part of the page has not been built, so each is
    // tested separately. Both always get the same id and so cannot show different defaults.
    for (ModelPickerTrigger *trigger : {m_agentModelTrigger, m_modelsTrigger}) {
        if (!trigger)
            continue;
        trigger->setSettings(m_settings);
        trigger->setSelectedId(id);
    }
}

void SettingsPage::openDefaultModelPicker(QWidget *anchor)
{
    // The popup is created on first use and then kept. The connections belong inside this block,
    // as making them on each opening would run every handler several times.
    if (!m_modelPopup) {
        m_modelPopup = new ModelPickerPopup(this);
        connect(m_modelPopup, &ModelPickerPopup::modelChosen, this, &SettingsPage::onDefaultModelChosen);
        connect(m_modelPopup, &ModelPickerPopup::parametersChanged, this, &SettingsPage::refreshModelTriggers);
        connect(m_modelPopup, &ModelPickerPopup::addModelsRequested, this,
                [this] { showSection(QStringLiteral("models")); });
        // The popup can change which models are visible too, so the list on this page has to be
        // rebuilt to show the same state.
        connect(m_modelPopup, &ModelPickerPopup::modelVisibilityChanged, this, [this] {
            rebuildEnabledModelsList();
            refreshModelTriggers();
        });
    }
    // Settings and selection are handed over on each opening, because the kept popup may have been
    // filled before the last change.
    m_modelPopup->popupAt(anchor, m_settings, selectedModelId());
}

// Stores the choice and updates the triggers. A blank id is stored as the automatic choice, and
// the provider is written along with the model so that the two settings stay a pair.
void SettingsPage::onDefaultModelChosen(const QString &id)
{
    if (m_loading || !m_settings)
        return;
    const QString trimmed = id.trimmed();
    m_settings->setAiModel(trimmed.isEmpty() ? ModelSelection::autoId() : trimmed);
    m_settings->setAiProvider(QStringLiteral("vorlex"));
    refreshModelTriggers();
}

// An empty text hides the label altogether, so it takes no room in the card when there is nothing
// to say.
void SettingsPage::showModelListHint(const QString &text)
{
    m_modelListHint->setText(text);
    m_modelListHint->setVisible(!text.isEmpty());
}

// Recreates the rows from the catalogue, the stored list, the search text and m_showAllModels. It
// returns at once if the section has not been built. The hint and the buttons are always updated
// as well, including when the catalogue is empty.
void SettingsPage::rebuildEnabledModelsList()
{
    if (!m_modelListLayout)
        return;
    // takeAt() hands over the layout item, and deleting that item does not delete its widget, so
    // both need handling. The widget goes through deleteLater() because a signal from one of its
    // children may still be in progress. It is hidden at once, so old rows do not stay visible
    // until the event loop removes them.
    while (QLayoutItem *item = m_modelListLayout->takeAt(0)) {
        if (QWidget *widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
    const QList<CatalogModel> models = ModelCatalog::instance()->models();
    if (models.isEmpty()) {
        const QString error = ModelCatalog::instance()->lastError();
        // With no models at all, the last load error is more useful than the request to sign in,
        // so it comes first.
        showModelListHint(error.isEmpty() ? tr("Sign in to load models for your plan.") : error);
        updateEnabledModelsActions(0);
        return;
    }
    const QStringList enabledIds = m_settings ? m_settings->listPref(kEnabledModels) : QStringList();
    const QString filter = m_modelSearch->text().trimmed();
    // A search covers hidden models too. Otherwise a model that was unchecked could not be found
    // and restored by typing its name.
    const bool listAll = m_showAllModels || !filter.isEmpty();

    // The earlier value is saved and put back at the end, not simply set to false. A caller that
    // is itself in a loading phase thus stays in it after this rebuild.
    const bool wasLoading = m_loading;
    m_loading = true;
    int disabled = 0;
    int rows = 0;
    for (const CatalogModel &model : models) {
        // Counted before the two filters below, so the number covers the whole catalogue and not
        // just the listed rows. With ten models, three of them disabled, and a search that matches
        // two, the hint still says 3 of 10.
        const bool enabled = ModelSelection::isModelEnabled(enabledIds, model.id);
        if (!enabled)
            ++disabled;
        if (!filter.isEmpty() && !model.id.contains(filter, Qt::CaseInsensitive)
            && !model.displayName.contains(filter, Qt::CaseInsensitive)
            && !model.description.contains(filter, Qt::CaseInsensitive))
            continue;
        if (!listAll && !enabled)
            continue;

        auto *row = new QWidget(m_modelList);
        row->setObjectName(QStringLiteral("settingsModelRow"));
        row->setAttribute(Qt::WA_StyledBackground, true);
        row->setProperty(kModelIdProperty, model.id);
        auto *line = new QHBoxLayout(row);
        line->setContentsMargins(4, 4, 4, 4);
        line->setSpacing(10);
        auto *check = new QCheckBox(row);
        check->setObjectName(QStringLiteral("settingsModelCheck"));
        // Set before the signal is connected, so building a row does not count as a click by the
        // user.
        check->setChecked(enabled);
        line->addWidget(check, 0, Qt::AlignTop);
        auto *column = new QWidget(row);
        auto *columnBox = new QVBoxLayout(column);
        columnBox->setContentsMargins(0, 0, 0, 0);
        columnBox->setSpacing(1);
        // Names and descriptions come from the server: never rendered as markup.
        auto *name = new QLabel(ModelSelection::displayNameOf(model), column);
        name->setObjectName(QStringLiteral("settingsModelName"));
        name->setTextFormat(Qt::PlainText);
        QString detail = model.id;
        if (!model.description.trimmed().isEmpty())
            detail += QStringLiteral(" — ") + model.description.trimmed();
        auto *detailLabel = new QLabel(detail, column);
        detailLabel->setObjectName(QStringLiteral("mutedLabel"));
        detailLabel->setWordWrap(true);
        detailLabel->setTextFormat(Qt::PlainText);
        columnBox->addWidget(name);
        columnBox->addWidget(detailLabel);
        line->addWidget(column, 1);
        // Queued: the call may rebuild the list and delete this very box.
        const QString id = model.id;
        connect(
            check, &QCheckBox::toggled, this,
            [this, id](bool on) {
                // The flag is read when the queued call is delivered, not when the box is toggled.
                // The id is a captured copy, since the loop's model reference is no longer valid
                // by then.
                if (!m_loading)
                    setCatalogModelEnabled(id, on);
            },
            Qt::QueuedConnection);
        applyCatalogModelRowEnabled(row, enabled);
        m_modelListLayout->addWidget(row);
        ++rows;
    }
    m_loading = wasLoading;

    // The order of the cases matters. When rows are listed, only the number of hidden models
    // counts. When none are, an active search is the likelier reason and is named first. The last
    // case is left for a list that shows enabled models only while every model is disabled.
    if (rows > 0 && disabled > 0)
        showModelListHint(tr("%1 of %2 models are hidden from the chat picker. Check a model here to restore it.")
                              .arg(disabled)
                              .arg(models.size()));
    else if (rows > 0)
        showModelListHint(QString());
    else if (!filter.isEmpty())
        showModelListHint(tr("No models match that search. Try the model id or display name."));
    else
        showModelListHint(tr("No enabled models in this list. Click Show all models to restore one."));
    updateEnabledModelsActions(disabled);
}

// Brings one existing row in line with the stored state, both for new rows and for rows updated in
// place. The children are looked up by object name, so renaming them where the row is built would
// silently stop the update.
void SettingsPage::applyCatalogModelRowEnabled(QWidget *row, bool enabled)
{
    row->setProperty("disabledModel", !enabled);
    if (auto *check = row->findChild<QCheckBox *>(QStringLiteral("settingsModelCheck"))) {
        // Without the blocker, setChecked() would emit toggled and lead back into
        // setCatalogModelEnabled, as if the user had clicked.
        const QSignalBlocker quiet(check);
        check->setChecked(enabled);
    }
    // Only the name is greyed out. The checkbox stays usable, as it is the way to enable the model
    // again.
    if (auto *name = row->findChild<QLabel *>(QStringLiteral("settingsModelName")))
        name->setEnabled(enabled);
    // Qt does not reapply style sheet rules by itself when a dynamic property changes, so the new
    // disabledModel value needs this to become visible.
    repolish(row);
}

// Takes the number of disabled models, or a negative value to have it counted here. Callers that
// have just counted pass their number and save a second pass over the catalogue.
void SettingsPage::updateEnabledModelsActions(int disabled)
{
    if (!m_showModelsButton || !m_enableAllButton)
        return;
    const int total = int(ModelCatalog::instance()->models().size());
    if (disabled < 0) {
        // Re-labelling only: count again from the stored list.
        const QStringList enabledIds = m_settings ? m_settings->listPref(kEnabledModels) : QStringList();
        disabled = 0;
        for (const CatalogModel &model : ModelCatalog::instance()->models())
            if (!ModelSelection::isModelEnabled(enabledIds, model.id))
                ++disabled;
    }
    const bool searching = !m_modelSearch->text().trimmed().isEmpty();
    m_showModelsButton->setText(m_showAllModels ? tr("Show enabled only") : tr("Show all models"));
    // Hidden during a search, because a search lists all models anyway and the switch would have
    // no effect. It also goes away when all rows are shown and none is disabled, as both views
    // would then be the same. With eight models and two disabled it is visible in either mode.
    m_showModelsButton->setVisible(!searching && total > 0 && (disabled > 0 || !m_showAllModels));
    m_enableAllButton->setText(tr("Enable all"));
    // Does not depend on the search, so everything can be restored while a filter is active.
    m_enableAllButton->setVisible(total > 0 && disabled > 0);
}

// Stores the new state of one model and then updates the view in one of two ways, depending on
// whether the row stays in the list. A blank id or missing settings change nothing.
void SettingsPage::setCatalogModelEnabled(const QString &id, bool on)
{
    if (!m_settings || id.trimmed().isEmpty())
        return;
    const QList<CatalogModel> models = ModelCatalog::instance()->models();
    const QStringList next =
        ModelSelection::toggleEnabledIds(models, m_settings->listPref(kEnabledModels), id, on);
    m_settings->setPreference(kEnabledModels, next);
    // In these three cases the set of listed rows stays the same: all are shown, the model was
    // switched on, or a search is active. The rows are then updated in place, which keeps the
    // checkbox the user has just clicked.
    if (m_showAllModels || on || !m_modelSearch->text().trimmed().isEmpty()) {
        // Read back after the write, so that rows and count follow what is really stored and not
        // what was meant to be stored.
        const QStringList enabledIds = m_settings->listPref(kEnabledModels);
        int disabled = 0;
        for (const CatalogModel &model : models)
            if (!ModelSelection::isModelEnabled(enabledIds, model.id))
                ++disabled;
        const QList<QWidget *> rows = m_modelList->findChildren<QWidget *>(QStringLiteral("settingsModelRow"));
        for (QWidget *row : rows)
            applyCatalogModelRowEnabled(row,
                                        ModelSelection::isModelEnabled(enabledIds, row->property(kModelIdProperty).toString()));
        if (disabled > 0)
            showModelListHint(tr("%1 of %2 models are hidden from the chat picker. Check a model here to restore it.")
                                  .arg(disabled)
                                  .arg(models.size()));
        else
            showModelListHint(QString());
        updateEnabledModelsActions(disabled);
        refreshModelTriggers();
        return;
    }
    // Here a model was switched off while only enabled ones are listed. Its row has to disappear,
    // so the list is built anew.
    rebuildEnabledModelsList();
    refreshModelTriggers();
}

// Updates the triggers in any case, then asks for the models only when a user is logged in. The
// reply does not arrive here: this function just starts the request, and the list keeps its
// present content until a result is rendered.
void SettingsPage::refreshAiModels()
{
    refreshModelTriggers();
    if (m_services.session && m_services.session->isLoggedIn()) {
        if (!m_services.apiClient || !m_settings)
            return;
        if (m_services.entitlements)
            m_services.entitlements->refresh(false);
        // The request is sent from the callback because it needs an access token first. The
        // callback holds only the client pointer, which was checked above, and not the page.
        withAccessToken([api = m_services.apiClient](const QString &token) { api->fetchModels(token); });
        return;
    }
    m_planMeta->setText(tr("Sign in to load cloud models from vorlex-server."));
    // The hint label exists only once the models section has been built, so it is tested before
    // use.
    if (m_modelListHint)
        showModelListHint(tr("Sign in to load models for your plan."));
}

// Puts a server result into the shared catalogue and redraws everything that depends on it.
// Success and failure both end in the same redraw, so the list and triggers always match the
// catalogue.
void SettingsPage::renderAiModels(const ModelsResult &result)
{
    ModelCatalog *catalog = ModelCatalog::instance();
    if (result.ok) {
        QList<CatalogModel> models;
        models.reserve(result.models.size());
        // CatalogModel is filled by position, so the order of these four values must follow the
        // order of its fields. Swapping two strings would still compile.
        for (const ModelInfo &info : result.models)
            models.append(CatalogModel{info.id, info.displayName, info.description, info.byokProvider});
        catalog->setModels(models);
        m_planMeta->setText(models.isEmpty() ? tr("No models on the current plan.")
                                             : tr("%n model(s) available on your plan.", nullptr, int(models.size())));
    } else {
        // The error is always shown in m_planMeta. The list's own hint shows it only when the
        // catalogue has no models, as rebuildEnabledModelsList looks at the last error in that
        // case alone.
        catalog->setLastError(result.error);
        m_planMeta->setText(tr("Could not load models: %1").arg(result.error));
    }
    rebuildEnabledModelsList();
    refreshModelTriggers();
}
