#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

class AppSettings;

// One model the backend offers; all fields empty stands for no model.
struct CatalogModel {
    QString id;
    QString displayName;
    QString description;
    QString byokProvider;
};

// The user's choice of model, effort, fast flag and target turned into ids,
// labels, cycles, enabled lists and the wire model. Pure functions.
namespace ModelSelection {

[[nodiscard]] QString autoId();
[[nodiscard]] bool isAutoId(const QString &id);
[[nodiscard]] QStringList effortIds();
[[nodiscard]] QStringList optimizeForIds();
[[nodiscard]] QString displayNameOf(const CatalogModel &model);
[[nodiscard]] bool isModelEnabled(const QStringList &enabledIds, const QString &id);
[[nodiscard]] CatalogModel findModel(const QList<CatalogModel> &catalogue, const QString &id);

// "low", "medium", "high" or "xhigh"; anything else reads "high".
[[nodiscard]] QString normalizeEffort(const QString &effort);
[[nodiscard]] QString effortLabel(const QString &effort);
// "cost", "balanced" or "intelligence"; anything else reads "balanced".
[[nodiscard]] QString normalizeOptimizeFor(const QString &value);
[[nodiscard]] QString optimizeForLabel(const QString &value);

[[nodiscard]] QString triggerLabel(const QString &id, const QString &displayName, bool fast);
[[nodiscard]] QString triggerLabel(AppSettings *settings, const QString &id, const QList<CatalogModel> &catalogue);

void applyWireFields(QJsonObject *body, const QString &wireModel, const QString &selectedModel, bool fast,
                     const QString &effort, const QString &optimizeFor);
[[nodiscard]] QString resolveWireModel(const QString &selection, const QList<CatalogModel> &catalogue,
                                       const QString &optimizeFor);
// Resolved against the whole process-wide catalogue.
[[nodiscard]] QString effectiveWireModel(const QString &requested, const QString &selection,
                                         const QString &optimizeFor);

[[nodiscard]] QString cycleEffort(const QString &current, int delta);
[[nodiscard]] QString cycleModel(const QString &current, const QList<CatalogModel> &catalogue, int delta);
[[nodiscard]] QStringList toggleEnabledIds(const QList<CatalogModel> &catalogue, QStringList enabledIds,
                                           const QString &id, bool enable);
[[nodiscard]] QList<CatalogModel> enabledModels(const QList<CatalogModel> &catalogue, const QStringList &enabledIds);

inline constexpr char kFallbackWireModel[] = "vorlex-fast";

} // namespace ModelSelection
