/*
 * Shows a popup list of the Auto entry and the catalog's models beside an anchor widget, with a
 * search field and a side pane for the parameters of one model. popupAt resets the state, builds
 * and filters the rows, opens the pane for the current model and only then shows the window. Three
 * ids steer the rest: the selected model, the highlighted row and the model in the pane, which can
 * differ. A click or Return goes through selectModel, a changed control through applyEditFromUi;
 * both write to the settings passed to popupAt and then emit modelChosen.
 */
#include "ui/chat/modelpickerpopup.h"

#include "core/settings/appsettings.h"
#include "core/settings/modelcatalog.h"
#include "core/settings/modelselection.h"
#include "ui/chat/popupplacement.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QStyle>
#include <QVBoxLayout>

namespace {

const char kEnabledModels[] = "enabled_models";

// A style sheet rule that depends on a dynamic property is not evaluated again when the property
// changes. Dropping and reapplying the style does that, so changes to the rows' look are followed
// by this call.
void repolish(QWidget *widget)
{
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
    widget->update();
}

// Returns the titled box, which is hidden and shown as a whole, and hands out its layout through
// body for the caller to fill. changeEvent finds the title again by its object name, so that name
// has to stay the same in both places.
QWidget *section(QWidget *parent, QVBoxLayout *pane, const QString &title, QVBoxLayout **body)
{
    auto *box = new QWidget(parent);
    auto *layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    auto *label = new QLabel(title, box);
    label->setObjectName(QStringLiteral("modelPickerSectionLabel"));
    layout->addWidget(label);
    pane->addWidget(box);
    *body = layout;
    return box;
}

} // namespace

ModelPickerPopup::ModelPickerPopup(QWidget *parent)
    : QFrame(parent, Qt::Popup | Qt::FramelessWindowHint)
    , m_selectedId(ModelSelection::autoId())
{
    setObjectName(QStringLiteral("modelPickerPopup"));
    setAttribute(Qt::WA_StyledBackground, true);
    setFocusPolicy(Qt::StrongFocus);
    // The popup and its list take the focus: a reader names them.
    setAccessibleName(tr("Choose a model"));

    auto *root = new QHBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    auto *listPane = new QWidget(this);
    listPane->setObjectName(QStringLiteral("modelPickerListPane"));
    listPane->setFixedWidth(280);
    auto *list = new QVBoxLayout(listPane);
    list->setContentsMargins(8, 8, 8, 8);
    list->setSpacing(6);

    m_search = new QLineEdit(listPane);
    m_search->setObjectName(QStringLiteral("modelPickerSearch"));
    m_search->setPlaceholderText(tr("Search models"));
    m_search->setClearButtonEnabled(true);
    // The filter gives Up, Down, Return and Escape to the popup while the typing focus stays in
    // this field.
    m_search->installEventFilter(this);
    list->addWidget(m_search);
    connect(m_search, &QLineEdit::textChanged, this, &ModelPickerPopup::filterRows);

    m_scroll = new QScrollArea(listPane);
    m_scroll->setObjectName(QStringLiteral("modelPickerScroll"));
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setAccessibleName(tr("Models"));
    m_listHost = new QWidget(m_scroll);
    m_listHost->setObjectName(QStringLiteral("modelPickerListHost"));
    m_listLayout = new QVBoxLayout(m_listHost);
    m_listLayout->setContentsMargins(0, 0, 0, 0);
    m_listLayout->setSpacing(1);
    m_listLayout->addStretch(1);
    m_scroll->setWidget(m_listHost);
    list->addWidget(m_scroll, 1);

    m_showAll = new QPushButton(tr("Show all models"), listPane);
    m_showAll->setObjectName(QStringLiteral("modelPickerShowAll"));
    m_showAll->setFlat(true);
    m_showAll->setCursor(Qt::PointingHandCursor);
    list->addWidget(m_showAll, 0, Qt::AlignLeft);
    connect(m_showAll, &QPushButton::clicked, this, [this] {
        m_showAllModels = !m_showAllModels;
        filterRows();
        repositionToAnchor();
    });

    m_addModels = new QPushButton(tr("Add models"), listPane);
    m_addModels->setObjectName(QStringLiteral("modelPickerAddModels"));
    m_addModels->setFlat(true);
    m_addModels->setCursor(Qt::PointingHandCursor);
    list->addWidget(m_addModels, 0, Qt::AlignLeft);
    connect(m_addModels, &QPushButton::clicked, this, [this] {
        emit addModelsRequested();
        hide();
    });
    root->addWidget(listPane);

    m_editPane = new QWidget(this);
    m_editPane->setObjectName(QStringLiteral("modelPickerEditPane"));
    m_editPane->setFixedWidth(220);
    // The pane starts hidden; once shown it widens the popup by its 220 px, which is why
    // openEditFor places the window again.
    m_editPane->hide();
    auto *pane = new QVBoxLayout(m_editPane);
    pane->setContentsMargins(12, 10, 12, 10);
    pane->setSpacing(8);
    m_editTitle = new QLabel(m_editPane);
    m_editTitle->setObjectName(QStringLiteral("modelPickerEditTitle"));
    m_editTitle->setWordWrap(true);
    m_editTitle->setTextFormat(Qt::PlainText);
    pane->addWidget(m_editTitle);

    QVBoxLayout *body = nullptr;
    m_fastSection = section(m_editPane, pane, tr("Fast"), &body);
    m_fast = new QCheckBox(tr("Off"), m_fastSection);
    m_fast->setObjectName(QStringLiteral("modelPickerFast"));
    m_fast->setCursor(Qt::PointingHandCursor);
    m_fast->setFocusPolicy(Qt::NoFocus);
    m_fast->setAccessibleName(tr("Fast"));
    body->addWidget(m_fast);
    connect(m_fast, &QCheckBox::toggled, this, [this](bool on) {
        setFastText(on);
        applyEditFromUi();
    });

    m_effortSection = section(m_editPane, pane, tr("Effort"), &body);
    m_effortGroup = new QButtonGroup(this);
    m_effortGroup->setExclusive(true);
    for (const QString &id : ModelSelection::effortIds()) {
        auto *button = new QRadioButton(effortText(id), m_effortSection);
        // The id travels with the button, since its text changes with the language.
        button->setProperty("effortId", id);
        m_effortGroup->addButton(button);
        body->addWidget(button);
    }
    connect(m_effortGroup, &QButtonGroup::buttonToggled, this, [this](QAbstractButton *, bool checked) {
        // A change of choice toggles two buttons, the old one off and the new one on. Only the
        // second is acted on, so the settings are written once.
        if (checked)
            applyEditFromUi();
    });

    m_optimizeSection = section(m_editPane, pane, tr("Optimize For"), &body);
    m_optimizeGroup = new QButtonGroup(this);
    m_optimizeGroup->setExclusive(true);
    for (const QString &id : ModelSelection::optimizeForIds()) {
        auto *button = new QRadioButton(optimizeText(id), m_optimizeSection);
        button->setProperty("optimizeId", id);
        m_optimizeGroup->addButton(button);
        body->addWidget(button);
    }
    connect(m_optimizeGroup, &QButtonGroup::buttonToggled, this, [this](QAbstractButton *, bool checked) {
        if (checked)
            applyEditFromUi();
    });
    pane->addStretch(1);
    root->addWidget(m_editPane);
}

// Without settings the list shows the models as enabled and nothing is stored. A blank currentId
// means Auto. Without an anchor the window is not moved.
void ModelPickerPopup::popupAt(QWidget *anchor, AppSettings *settings, const QString &currentId)
{
    m_settings = settings;
    const QString trimmed = currentId.trimmed();
    m_selectedId = trimmed.isEmpty() ? ModelSelection::autoId() : trimmed;
    m_highlightedId = m_selectedId;
    m_editingId.clear();
    m_showAllModels = false;
    {
        // Clearing the field would otherwise run filterRows over the rows of the last opening,
        // just before rebuildList replaces them.
        const QSignalBlocker quiet(m_search);
        m_search->clear();
    }
    m_editPane->hide();
    rebuildList();
    filterRows();
    openEditFor(m_selectedId);
    adjustSize();
    m_anchorRect = anchor ? QRect(anchor->mapToGlobal(QPoint(0, 0)), anchor->size()) : QRect();
    repositionToAnchor();
    show();
    raise();
    m_search->setFocus(Qt::PopupFocusReason);
}

QString ModelPickerPopup::displayFor(const QString &id) const
{
    if (ModelSelection::isAutoId(id))
        return tr("Auto");
    const CatalogModel model = ModelCatalog::instance()->find(id);
    // An id the catalog does not know is shown as it is.
    return model.id.isEmpty() ? id : ModelSelection::displayNameOf(model);
}

QList<CatalogModel> ModelPickerPopup::visibleCatalog() const
{
    const QStringList enabled = m_settings ? m_settings->listPref(QLatin1String(kEnabledModels)) : QStringList();
    return ModelCatalog::instance()->enabledModels(enabled);
}

// Auto cannot be disabled, and without settings there is no list to check, so both cases count as
// enabled.
bool ModelPickerPopup::modelIsEnabled(const QString &id) const
{
    if (!m_settings || ModelSelection::isAutoId(id))
        return true;
    return ModelSelection::isModelEnabled(m_settings->listPref(QLatin1String(kEnabledModels)), id);
}

// Throws away all rows and builds them anew in the order Auto, separator, catalog models, then a
// message if the catalog is empty. New rows have no check mark or highlight and are unfiltered, so
// filterRows has to follow, as it does in popupAt.
void ModelPickerPopup::rebuildList()
{
    m_rows.clear();
    // takeAt hands the layout item over, so it is deleted here; the widget it held is a child of
    // m_listHost and goes separately. deleteLater acts only back in the event loop, hence the
    // hide() first.
    while (QLayoutItem *item = m_listLayout->takeAt(0)) {
        if (QWidget *widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
    addRow(ModelSelection::autoId(), tr("Auto"), true);
    auto *separator = new QFrame(m_listHost);
    separator->setObjectName(QStringLiteral("modelPickerSeparator"));
    separator->setFrameShape(QFrame::HLine);
    m_listLayout->addWidget(separator);

    const QList<CatalogModel> models = ModelCatalog::instance()->models();
    for (const CatalogModel &model : models) {
        const bool fast = m_settings ? m_settings->modelFast(model.id) : true;
        addRow(model.id, ModelSelection::triggerLabel(model.id, ModelSelection::displayNameOf(model), fast),
               modelIsEnabled(model.id));
    }
    if (models.isEmpty()) {
        const QString error = ModelCatalog::instance()->lastError();
        auto *empty = new QLabel(error.isEmpty() ? tr("Sign in to load models for your plan.") : error, m_listHost);
        empty->setObjectName(QStringLiteral("modelPickerEmpty"));
        empty->setWordWrap(true);
        empty->setTextFormat(Qt::PlainText);
        m_listLayout->addWidget(empty);
    }
    updateShowAllButton();
    m_listLayout->addStretch(1);
}

// Builds one row and records its widgets in m_rows, which filtering, highlighting and clicks go
// through. The enabled flag is a copy of the state at this moment; enableModel updates it later.
void ModelPickerPopup::addRow(const QString &id, const QString &text, bool enabled)
{
    RowWidgets r;
    r.id = id;
    r.enabled = enabled;
    r.row = new QWidget(m_listHost);
    r.row->setObjectName(QStringLiteral("modelPickerRow"));
    r.row->setProperty("modelId", id);
    r.row->setProperty("disabledModel", !enabled);
    r.row->setCursor(Qt::PointingHandCursor);
    r.row->setAttribute(Qt::WA_Hover, true);
    r.row->setAttribute(Qt::WA_StyledBackground, true);
    // The row is a plain widget without a click signal; eventFilter turns a press on it into a
    // selection.
    r.row->installEventFilter(this);
    auto *layout = new QHBoxLayout(r.row);
    layout->setContentsMargins(8, 5, 6, 5);
    layout->setSpacing(6);
    r.check = new QLabel(r.row);
    r.check->setObjectName(QStringLiteral("modelPickerCheck"));
    r.check->setFixedWidth(12);
    layout->addWidget(r.check);
    // Names come from the server: plain text.
    r.name = new QLabel(text, r.row);
    r.name->setObjectName(QStringLiteral("modelPickerName"));
    r.name->setTextFormat(Qt::PlainText);
    layout->addWidget(r.name, 1);
    r.edit = new QPushButton(tr("Edit"), r.row);
    r.edit->setObjectName(QStringLiteral("modelPickerEditButton"));
    r.edit->setFlat(true);
    r.edit->setCursor(Qt::PointingHandCursor);
    r.edit->setFocusPolicy(Qt::NoFocus);
    r.edit->setMinimumWidth(36);
    // Each row's Edit says which model it opens.
    r.edit->setAccessibleName(tr("Edit %1").arg(text));
    r.edit->setVisible(enabled);
    layout->addWidget(r.edit, 0, Qt::AlignRight | Qt::AlignVCenter);
    // The id is captured by value because the button outlives this call. Edit moves the highlight
    // and the pane but does not choose the model.
    connect(r.edit, &QPushButton::clicked, this, [this, id] {
        setHighlight(id);
        openEditFor(id);
    });
    m_listLayout->addWidget(r.row);
    m_rows.append(r);
    repolish(r.row);
}

// If visibleCatalog returns 6 of 10 models the button appears; if it returns all 10 it does not.
// It stays once all are shown, as the way back, and goes during a search, which covers disabled
// models anyway.
void ModelPickerPopup::updateShowAllButton()
{
    m_showAll->setText(m_showAllModels ? tr("Show enabled only") : tr("Show all models"));
    if (!m_search->text().trimmed().isEmpty()) {
        m_showAll->hide();
        return;
    }
    m_showAll->setVisible(m_showAllModels
                          || ModelCatalog::instance()->models().size() > visibleCatalog().size());
}

// Works in two passes, because the final highlight is known only after the last row has been
// tested. The first pass shows or hides the rows, the second sets check marks and highlight.
void ModelPickerPopup::filterRows()
{
    const QString query = m_search->text().trimmed();
    const bool listAll = m_showAllModels || !query.isEmpty();
    const QString autoId = ModelSelection::autoId();
    QString firstShown;
    bool highlightShown = false;
    for (const RowWidgets &r : std::as_const(m_rows)) {
        const bool matches = query.isEmpty() || r.id.contains(query, Qt::CaseInsensitive)
            || r.name->text().contains(query, Qt::CaseInsensitive);
        // With no query and the enabled-only view, a disabled model is hidden. Any query lists it
        // again if its id or name contains the text, whatever the case. Auto needs no enabled flag
        // but must match a query like the others.
        const bool shown = matches && (listAll || r.enabled || r.id == autoId);
        r.row->setVisible(shown);
        if (shown && firstShown.isEmpty())
            firstShown = r.id;
        highlightShown = highlightShown || (shown && r.id == m_highlightedId);
    }
    // A search that hides the highlighted row moves the highlight to its first match.
    if (!highlightShown && !firstShown.isEmpty())
        m_highlightedId = firstShown;
    for (const RowWidgets &r : std::as_const(m_rows)) {
        // popupAt calls this before show(), when isVisible would be false for all rows on a first
        // opening. isHidden tells only what setVisible set above.
        const bool shown = !r.row->isHidden();
        const bool selected = r.id == m_selectedId;
        r.check->setText(selected ? QStringLiteral("\u2713") : QString());
        r.edit->setVisible(shown && r.enabled);
        r.row->setProperty("selected", selected);
        r.row->setProperty("highlighted", r.id == m_highlightedId);
        repolish(r.row);
    }
    updateShowAllButton();
}

// Rewrites the stored list and announces it, then updates the row's own copy of the flag. Without
// that copy, the filterRows call in selectModel would hide the row just chosen in the enabled-only
// view.
void ModelPickerPopup::enableModel(const QString &id)
{
    if (!m_settings || ModelSelection::isAutoId(id) || modelIsEnabled(id))
        return;
    const QStringList list = ModelSelection::toggleEnabledIds(
        ModelCatalog::instance()->models(), m_settings->listPref(QLatin1String(kEnabledModels)), id, true);
    m_settings->setPreference(QLatin1String(kEnabledModels), list);
    emit modelVisibilityChanged();
    for (RowWidgets &r : m_rows) {
        if (r.id != id)
            continue;
        r.enabled = true;
        r.row->setProperty("disabledModel", false);
        repolish(r.row);
    }
}

// The settings are written before modelChosen is emitted, so a listener that reads them sees the
// new model. While the pane is open or a model is being edited, the pane turns to the chosen model
// and the popup stays open; closeWhenDone counts only otherwise.
void ModelPickerPopup::selectModel(const QString &id, bool closeWhenDone)
{
    enableModel(id);
    m_selectedId = id;
    m_highlightedId = id;
    if (m_settings) {
        m_settings->setAiModel(id);
        m_settings->setAiProvider(QStringLiteral("vorlex"));
    }
    emit modelChosen(id);
    filterRows();
    if (m_editPane->isVisible() || !m_editingId.isEmpty())
        openEditFor(id);
    else if (closeWhenDone)
        hide();
}

void ModelPickerPopup::setHighlight(const QString &id)
{
    m_highlightedId = id;
    for (const RowWidgets &r : std::as_const(m_rows)) {
        const bool on = r.id == id;
        // The row's property, not m_highlightedId, tells the old state, since the id was
        // overwritten above. Rows whose state does not change are skipped, which saves repolishing
        // the whole list.
        if (r.row->property("highlighted").toBool() == on)
            continue;
        r.row->setProperty("highlighted", on);
        repolish(r.row);
        if (on)
            m_scroll->ensureWidgetVisible(r.row, 0, 0);
    }
}

void ModelPickerPopup::moveHighlight(int delta)
{
    QStringList ids;
    for (const RowWidgets &r : std::as_const(m_rows)) {
        if (!r.row->isHidden())
            ids.append(r.id);
    }
    if (ids.isEmpty())
        return;
    const qsizetype at = ids.indexOf(m_highlightedId);
    const qsizetype n = ids.size();
    // Wraps among the shown rows: with 4 of them, Up from the first gives (0 - 1 + 4) % 4 = 3, the
    // last. A highlight that is not among them restarts at the first.
    const QString id = at < 0 ? ids.constFirst() : ids.at((at + delta + n) % n);
    setHighlight(id);
    // Browsing shows a model's parameters; it writes nothing.
    if (!m_editingId.isEmpty() || m_editPane->isVisible())
        openEditFor(id);
}

void ModelPickerPopup::openEditFor(const QString &id)
{
    m_editingId = id;
    m_editPane->show();
    rebuildEditPanel();
    repositionToAnchor();
}

void ModelPickerPopup::setFastText(bool on)
{
    m_fast->setText(on ? tr("On") : tr("Off"));
    m_fast->setToolTip(on ? tr("Fast is on — click to use the standard model") : tr("Fast is off — click to use Fast"));
    m_fast->setAccessibleDescription(m_fast->toolTip());
}

void ModelPickerPopup::rebuildEditPanel()
{
    if (!m_settings || m_editingId.isEmpty())
        return;
    // The setChecked calls below emit the same toggle signals as a click. The flag makes
    // applyEditFromUi ignore them; without it, filling the pane would write half-filled values
    // back to the settings and emit modelChosen.
    m_updating = true;
    m_editTitle->setText(displayFor(m_editingId));
    const bool isAuto = ModelSelection::isAutoId(m_editingId);
    m_optimizeSection->setVisible(isAuto);
    m_fastSection->setVisible(!isAuto);
    m_effortSection->setVisible(!isAuto);
    const auto checkOnly = [](QButtonGroup *group, const char *property, const QString &value) {
        // An exclusive group refuses to uncheck its last button; lift that while refilling.
        group->setExclusive(false);
        // A stored value that fits no button leaves them all unchecked, and applyEditFromUi then
        // skips that setting.
        for (QAbstractButton *b : group->buttons())
            b->setChecked(b->property(property).toString() == value);
        group->setExclusive(true);
    };
    if (isAuto) {
        checkOnly(m_optimizeGroup, "optimizeId", m_settings->autoOptimizeFor());
    } else {
        const bool fast = m_settings->modelFast(m_editingId);
        m_fast->setChecked(fast);
        // Called directly because setChecked emits nothing when the box already has that state.
        setFastText(fast);
        checkOnly(m_effortGroup, "effortId", m_settings->modelEffort(m_editingId));
    }
    m_updating = false;
}

// Stores the pane's controls for the model being edited, which need not be the selected one. If B
// is edited while A is selected, B's values are saved and its row label is renewed, yet
// modelChosen carries A.
void ModelPickerPopup::applyEditFromUi()
{
    if (m_updating || !m_settings || m_editingId.isEmpty())
        return;
    const QString id = m_editingId;
    if (ModelSelection::isAutoId(id)) {
        if (QAbstractButton *b = m_optimizeGroup->checkedButton())
            m_settings->setAutoOptimizeFor(b->property("optimizeId").toString());
    } else {
        m_settings->setModelFast(id, m_fast->isChecked());
        setFastText(m_fast->isChecked());
        if (QAbstractButton *b = m_effortGroup->checkedButton())
            m_settings->setModelEffort(id, b->property("effortId").toString());
        const QString label = ModelSelection::triggerLabel(id, displayFor(id), m_settings->modelFast(id));
        for (const RowWidgets &r : std::as_const(m_rows)) {
            if (r.id == id)
                r.name->setText(label);
        }
    }
    emit parametersChanged();
    emit modelChosen(m_selectedId);
}

void ModelPickerPopup::repositionToAnchor()
{
    if (m_anchorRect.isNull())
        return;
    adjustSize();
    placePopupBeside(this, m_anchorRect, 4);
}

bool ModelPickerPopup::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_search && event->type() == QEvent::KeyPress) {
        auto *key = static_cast<QKeyEvent *>(event);
        switch (key->key()) {
        case Qt::Key_Escape:
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Up:
        case Qt::Key_Down:
            keyPressEvent(key);
            return true;
        default:
            break;
        }
    }
    if (event->type() == QEvent::MouseButtonPress && isVisible()) {
        const QPoint at = static_cast<QMouseEvent *>(event)->globalPosition().toPoint();
        if (!QRect(mapToGlobal(QPoint(0, 0)), size()).contains(at)) {
            hide();
            // Returning false lets the press go on after the popup has closed.
            return false;
        }
        for (const RowWidgets &r : std::as_const(m_rows)) {
            if (r.row != watched)
                continue;
            // A press on a visible Edit button must not choose the row as well; leaving the loop
            // passes it on to the normal handling.
            if (r.edit->isVisible() && QRect(r.edit->mapToGlobal(QPoint(0, 0)), r.edit->size()).contains(at))
                break;
            selectModel(r.id, true);
            return true;
        }
    }
    return QFrame::eventFilter(watched, event);
}

void ModelPickerPopup::keyPressEvent(QKeyEvent *event)
{
    switch (event->key()) {
    case Qt::Key_Escape:
        hide();
        break;
    case Qt::Key_Return:
    case Qt::Key_Enter: {
        bool listed = false;
        // A search without a match keeps the old highlight on a hidden row. Return then takes the
        // selected model instead of that hidden one.
        for (const RowWidgets &r : std::as_const(m_rows))
            listed = listed || (r.id == m_highlightedId && !r.row->isHidden());
        const QString id = listed ? m_highlightedId : m_selectedId;
        if (!id.isEmpty())
            selectModel(id, m_editPane->isHidden());
        break;
    }
    case Qt::Key_Down:
        moveHighlight(1);
        break;
    case Qt::Key_Up:
        moveHighlight(-1);
        break;
    default:
        QFrame::keyPressEvent(event);
        return;
    }
    event->accept();
}

// An id that does not normalize to low, medium or xhigh reads High.
QString ModelPickerPopup::effortText(const QString &id)
{
    const QString effort = ModelSelection::normalizeEffort(id);
    if (effort == QLatin1String("low"))
        return tr("Low");
    if (effort == QLatin1String("medium"))
        return tr("Medium");
    if (effort == QLatin1String("xhigh"))
        return tr("Extra High");
    return tr("High");
}

// Anything but cost and intelligence after normalizing reads Balance.
QString ModelPickerPopup::optimizeText(const QString &id)
{
    const QString target = ModelSelection::normalizeOptimizeFor(id);
    if (target == QLatin1String("cost"))
        return tr("Cost");
    if (target == QLatin1String("intelligence"))
        return tr("Intelligence");
    return tr("Balance");
}

// A switch of language while the popup exists: its words follow, as a
// reader reads them next.
void ModelPickerPopup::changeEvent(QEvent *event)
{
    QFrame::changeEvent(event);
    if (event->type() != QEvent::LanguageChange)
        return;
    // Texts are set again on the existing widgets instead of rebuilding them, so the selection,
    // the search text and the edited model survive.
    setAccessibleName(tr("Choose a model"));
    m_scroll->setAccessibleName(tr("Models"));
    m_search->setPlaceholderText(tr("Search models"));
    m_addModels->setText(tr("Add models"));
    updateShowAllButton();
    const QList<std::pair<QWidget *, QString>> titles{
        {m_fastSection, tr("Fast")}, {m_effortSection, tr("Effort")}, {m_optimizeSection, tr("Optimize For")}};
    for (const auto &[box, title] : titles) {
        if (auto *label = box->findChild<QLabel *>(QStringLiteral("modelPickerSectionLabel")))
            label->setText(title);
    }
    m_fast->setAccessibleName(tr("Fast"));
    setFastText(m_fast->isChecked());
    for (QAbstractButton *b : m_effortGroup->buttons())
        b->setText(effortText(b->property("effortId").toString()));
    for (QAbstractButton *b : m_optimizeGroup->buttons())
        b->setText(optimizeText(b->property("optimizeId").toString()));
    for (const RowWidgets &r : std::as_const(m_rows)) {
        // Among the row names only Auto is translated here. It is set before the accessible name
        // below, which is built from it.
        if (ModelSelection::isAutoId(r.id))
            r.name->setText(tr("Auto"));
        r.edit->setText(tr("Edit"));
        r.edit->setAccessibleName(tr("Edit %1").arg(r.name->text()));
    }
    if (!m_editingId.isEmpty())
        m_editTitle->setText(displayFor(m_editingId));
}

void ModelPickerPopup::hideEvent(QHideEvent *event)
{
    // Runs however the popup was closed, so no edit state is left over while it is hidden.
    m_editPane->hide();
    m_editingId.clear();
    QFrame::hideEvent(event);
}
