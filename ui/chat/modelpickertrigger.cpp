#include "ui/chat/modelpickertrigger.h"

#include "core/settings/appsettings.h"
#include "core/settings/modelcatalog.h"

ModelPickerTrigger::ModelPickerTrigger(QWidget *parent)
    : QPushButton(parent)
{
    setObjectName(QStringLiteral("chatModelTrigger"));
    setFlat(true);
    setCursor(Qt::PointingHandCursor);
    connect(this, &QPushButton::clicked, this, &ModelPickerTrigger::pickerRequested);
}

void ModelPickerTrigger::setSettings(AppSettings *settings)
{
    m_settings = settings;
    refresh();
}

void ModelPickerTrigger::setSelectedId(const QString &id)
{
    m_selectedId = id;
    refresh();
}

void ModelPickerTrigger::refresh()
{
    const QList<CatalogModel> catalogue = ModelCatalog::instance() ? ModelCatalog::instance()->models()
                                                                   : QList<CatalogModel>{};
    const QString label = ModelSelection::triggerLabel(m_settings, m_selectedId, catalogue);
    setText(label);
    setToolTip(label);
}
