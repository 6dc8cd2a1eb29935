#pragma once

#include "core/settings/modelselection.h"

#include <QObject>

// The models the backend offers on the user's plan, in the backend's order.
// Written on the GUI thread; readers work on copies.
class ModelCatalog final : public QObject {
    Q_OBJECT
public:
    explicit ModelCatalog(QObject *parent = nullptr);

    [[nodiscard]] static ModelCatalog *instance();

    [[nodiscard]] QList<CatalogModel> models() const { return m_models; }
    [[nodiscard]] QString lastError() const { return m_lastError; }

    void setModels(const QList<CatalogModel> &models);
    // Keeps the old list: a failed fetch does not empty the pickers.
    void setLastError(const QString &message);

    [[nodiscard]] CatalogModel find(const QString &id) const;
    [[nodiscard]] QList<CatalogModel> enabledModels(const QStringList &enabledIds) const;

signals:
    void changed();

private:
    QList<CatalogModel> m_models;
    QString m_lastError;
};
