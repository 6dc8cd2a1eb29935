/*
 * Keeps a model button's label in step with the chosen id. The setters store their value and call
 * refresh(), which rebuilds text and tooltip, and clicks are passed on as pickerRequested.
 */
#include "ui/chat/modelpickertrigger.h"

#include "core/settings/appsettings.h"
#include "core/settings/modelcatalog.h"

ModelPickerTrigger::ModelPickerTrigger(QWidget *parent)
    : QPushButton(parent)
    , m_selectedId(ModelSelection::autoId())
{
    setObjectName(QStringLiteral("chatModelTrigger"));
    setFlat(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    connect(this, &QPushButton::clicked, this, &ModelPickerTrigger::pickerRequested);
    // The id is still Auto here, so this first label does not touch the settings, which are null
    // until setSettings().
    refresh();
}

void ModelPickerTrigger::setSettings(AppSettings *settings)
{
    m_settings = settings;
    refresh();
}

void ModelPickerTrigger::setSelectedId(const QString &id)
{
    const QString trimmed = id.trimmed();
    // A blank id, such as two spaces, falls back to the Auto id.
    m_selectedId = trimmed.isEmpty() ? ModelSelection::autoId() : trimmed;
    refresh();
}

void ModelPickerTrigger::refresh()
{
    // A model's name is the catalogue's; Auto is the program's own word.
    setText(ModelSelection::isAutoId(m_selectedId)
                ? tr("Auto")
                : ModelSelection::triggerLabel(m_settings, m_selectedId, ModelCatalog::instance()->models()));
    // The keys are the owner's; the trigger only names them.
    setToolTip(tr("Change model (Ctrl+/) · Cycle effort (Ctrl+Shift+/)"));
}

void ModelPickerTrigger::changeEvent(QEvent *event)
{
    QPushButton::changeEvent(event);
    if (event->type() == QEvent::LanguageChange)
        refresh();
}
