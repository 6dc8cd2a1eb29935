/*
 * Holds the process-wide model list and the last error; setting a list clears the error, setting
 * an error leaves the list, both emit changed(), and lookups pass the current list to
 * ModelSelection.
 */
#include "core/settings/modelcatalog.h"

ModelCatalog::ModelCatalog(QObject *parent)
    : QObject(parent)
{
}

ModelCatalog *ModelCatalog::instance()
{
    static ModelCatalog catalog;
    return &catalog;
}

void ModelCatalog::setModels(const QList<CatalogModel> &models)
{
    m_models = models;
    m_lastError.clear();
    emit changed();
}

void ModelCatalog::setLastError(const QString &message)
{
    m_lastError = message;
    emit changed();
}

CatalogModel ModelCatalog::find(const QString &id) const
{
    return ModelSelection::findModel(m_models, id);
}

QList<CatalogModel> ModelCatalog::enabledModels(const QStringList &enabledIds) const
{
    return ModelSelection::enabledModels(m_models, enabledIds);
}
