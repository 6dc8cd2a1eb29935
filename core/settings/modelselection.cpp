/*
 * Turns the user's model choice into display labels, cycling order, enabled lists and request
 * fields. For a request, effectiveWireModel chooses between the requested id and the saved
 * selection, resolveWireModel maps the result to a catalogue id, and applyWireFields writes it
 * into the JSON body. Free-form effort and target strings pass through the normalise functions
 * first, so later code meets a small set of known ids. The functions work on their arguments,
 * except that effectiveWireModel reads the shared ModelCatalog and one triggerLabel overload asks
 * AppSettings for the fast flag.
 */
#include "core/settings/modelselection.h"

#include "core/settings/modelcatalog.h"
#include "core/settings/appsettings.h"

#include <cstdlib>

namespace ModelSelection {

QString autoId()
{
    return QStringLiteral("auto");
}

bool isAutoId(const QString &id)
{
    // " AUTO " counts as auto, but an empty id does not; callers handle blank input themselves.
    return id.trimmed().compare(autoId(), Qt::CaseInsensitive) == 0;
}

QStringList effortIds()
{
    return {QStringLiteral("low"), QStringLiteral("medium"), QStringLiteral("high"), QStringLiteral("xhigh")};
}

QStringList optimizeForIds()
{
    return {QStringLiteral("cost"), QStringLiteral("balanced"), QStringLiteral("intelligence")};
}

QString displayNameOf(const CatalogModel &model)
{
    return model.displayName.trimmed().isEmpty() ? model.id : model.displayName;
}

bool isModelEnabled(const QStringList &enabledIds, const QString &id)
{
    // An empty list stands for every model enabled, a convention shared with enabledModels and
    // toggleEnabledIds.
    return enabledIds.isEmpty() || enabledIds.contains(id);
}

CatalogModel findModel(const QList<CatalogModel> &catalogue, const QString &id)
{
    // The id is trimmed but compared with case. Without a match the result has an empty id, which
    // callers test for.
    const QString key = id.trimmed();
    for (const CatalogModel &model : catalogue) {
        if (model.id == key)
            return model;
    }
    return {};
}

QString normalizeEffort(const QString &effort)
{
    const QString value = effort.trimmed().toLower();
    if (value == QLatin1String("low") || value == QLatin1String("medium") || value == QLatin1String("high")
        || value == QLatin1String("xhigh"))
        return value;
    if (value == QLatin1String("extra_high") || value == QLatin1String("extra-high"))
        return QStringLiteral("xhigh");
    return QStringLiteral("high");
}

QString effortLabel(const QString &effort)
{
    const QString id = normalizeEffort(effort);
    if (id == QLatin1String("low"))
        return QStringLiteral("Low");
    if (id == QLatin1String("medium"))
        return QStringLiteral("Medium");
    if (id == QLatin1String("xhigh"))
        return QStringLiteral("Extra High");
    return QStringLiteral("High");
}

QString normalizeOptimizeFor(const QString &value)
{
    const QString v = value.trimmed().toLower();
    if (v == QLatin1String("cost") || v == QLatin1String("intelligence"))
        return v;
    return QStringLiteral("balanced");
}

QString optimizeForLabel(const QString &value)
{
    const QString id = normalizeOptimizeFor(value);
    if (id == QLatin1String("cost"))
        return QStringLiteral("Cost");
    if (id == QLatin1String("intelligence"))
        return QStringLiteral("Intelligence");
    return QStringLiteral("Balance");
}

QString triggerLabel(const QString &id, const QString &displayName, bool fast)
{
    if (isAutoId(id))
        return QStringLiteral("Auto");
    QString label = displayName.trimmed().isEmpty() ? id.trimmed() : displayName.trimmed();
    // The suffix of five characters is cut before it may be added again: "Nova Fast" stays "Nova
    // Fast" when fast is true and becomes "Nova" when it is false.
    if (label.endsWith(QLatin1String(" Fast"), Qt::CaseInsensitive))
        label = label.left(label.size() - 5).trimmed();
    if (fast && !label.isEmpty())
        label += QLatin1String(" Fast");
    return label;
}

QString triggerLabel(AppSettings *settings, const QString &id, const QList<CatalogModel> &catalogue)
{
    if (isAutoId(id))
        return QStringLiteral("Auto");
    const CatalogModel match = findModel(catalogue, id);
    // An id missing from the catalogue is shown as it is.
    const QString name = match.id.isEmpty() ? id : displayNameOf(match);
    const bool fast = settings ? settings->modelFast(id) : true;
    return triggerLabel(id, name, fast);
}

void applyWireFields(QJsonObject *body, const QString &wireModel, const QString &selectedModel, bool fast,
                     const QString &effort, const QString &optimizeFor)
{
    if (!body)
        return;
    const QString model = wireModel.trimmed();
    const QString normalizedEffort = normalizeEffort(effort);
    body->insert(QStringLiteral("model"), model.isEmpty() ? QString::fromLatin1(kFallbackWireModel) : model);
    body->insert(QStringLiteral("fast"), fast);
    body->insert(QStringLiteral("effort"), normalizedEffort);
    QJsonObject parameters{{QStringLiteral("fast"), fast}, {QStringLiteral("effort"), normalizedEffort}};
    // Tests the user's selection, not the wire model, which may already be a concrete id by now.
    if (isAutoId(selectedModel)) {
        const QString target = normalizeOptimizeFor(optimizeFor);
        body->insert(QStringLiteral("auto"), true);
        body->insert(QStringLiteral("optimize_for"), target);
        parameters.insert(QStringLiteral("auto"), true);
        parameters.insert(QStringLiteral("optimize_for"), target);
    }
    // Inserted last because the body takes the object by value; fields added to parameters
    // afterwards would not reach it.
    body->insert(QStringLiteral("parameters"), parameters);
}

namespace {

// Scores a model by words in its id and name; a higher score means a heavier model. "mini" gives
// -1 - 1 + 0 = -2, no known word gives 1 - 1 + 0 = 0, "sonnet" gives 1 - 0 + 0 = 1 and "opus"
// gives 1 - 1 + 3 = 3.
int autoScore(const CatalogModel &model)
{
    const QString text = (model.id + QLatin1Char(' ') + model.displayName).toLower();
    const auto any = [&text](std::initializer_list<const char *> words) {
        for (const char *word : words) {
            if (text.contains(QLatin1String(word)))
                return true;
        }
        return false;
    };
    const bool light = any({"fast", "mini", "flash", "haiku"});
    const bool middle = any({"balanced", "sonnet"});
    const bool heavy = any({"max", "opus", "intelligence", "pro"});
    return (light ? -1 : 1) - (middle ? 0 : 1) + (heavy ? 3 : 0);
}

} // namespace

QString resolveWireModel(const QString &selection, const QList<CatalogModel> &catalogue, const QString &optimizeFor)
{
    // With no catalogue to check against, an explicit selection is passed on trimmed.
    if (catalogue.isEmpty())
        return isAutoId(selection) ? QString::fromLatin1(kFallbackWireModel) : selection.trimmed();
    if (!isAutoId(selection)) {
        const CatalogModel match = findModel(catalogue, selection);
        // A selection the catalogue no longer has falls back to its first model.
        return match.id.isEmpty() ? catalogue.first().id : match.id;
    }
    const QString target = normalizeOptimizeFor(optimizeFor);
    // The lowest rank wins. For scores -2, 1 and 3, cost picks -2, intelligence ranks them 2, -1,
    // -3 and picks 3, and balanced ranks them 3, 0, 2 and picks 1.
    const auto rank = [&target](int score) {
        if (target == QLatin1String("cost"))
            return score;
        if (target == QLatin1String("intelligence"))
            return -score;
        return std::abs(score - 1);
    };
    int best = 0;
    int bestRank = rank(autoScore(catalogue.first()));
    for (int i = 1; i < catalogue.size(); ++i) {
        const int r = rank(autoScore(catalogue.at(i)));
        // The strict comparison keeps the earlier model on a tie, so catalogue order decides.
        if (r < bestRank) {
            best = i;
            bestRank = r;
        }
    }
    return catalogue.at(best).id;
}

QString effectiveWireModel(const QString &requested, const QString &selection, const QString &optimizeFor)
{
    const QString wanted = requested.trimmed();
    // An explicit request wins and is not checked against the catalogue. A blank or auto request
    // gives way to the saved selection, and auto is used when both are blank.
    if (!wanted.isEmpty() && !isAutoId(wanted))
        return requested;
    QString id = selection.trimmed();
    if (id.isEmpty())
        id = wanted.isEmpty() ? autoId() : wanted;
    return resolveWireModel(id, ModelCatalog::instance()->models(), optimizeFor);
}

namespace {

int wrapIndex(int index, int size)
{
    const int r = index % size;
    // The remainder keeps the sign of the index in C++: -1 % 4 is -1, which becomes 3. The size
    // must not be zero.
    return r < 0 ? r + size : r;
}

} // namespace

QString cycleEffort(const QString &current, int delta)
{
    const QStringList ids = effortIds();
    // normalizeEffort returns one of the listed ids, so indexOf finds it. One step up from "xhigh"
    // gives index 4, which wraps to "low".
    return ids.at(wrapIndex(int(ids.indexOf(normalizeEffort(current))) + delta, int(ids.size())));
}

QString cycleModel(const QString &current, const QList<CatalogModel> &catalogue, int delta)
{
    // Auto takes slot 0, so the cycle is not empty even without a catalogue.
    QStringList cycle{autoId()};
    for (const CatalogModel &model : catalogue) {
        if (!cycle.contains(model.id))
            cycle.append(model.id);
    }
    const int i = int(cycle.indexOf(current));
    // An unknown current id is treated as Auto: a delta of 1 leads to the first model.
    return cycle.at(wrapIndex(i < 0 ? delta : i + delta, int(cycle.size())));
}

QStringList toggleEnabledIds(const QList<CatalogModel> &catalogue, QStringList enabledIds, const QString &id,
                             bool enable)
{
    const QString key = id.trimmed();
    QStringList all;
    for (const CatalogModel &model : catalogue)
        all.append(model.id);
    if (key.isEmpty() || !all.contains(key))
        return enabledIds;
    // The implied full set is written out before one id is removed. With models a, b and c,
    // disabling b in an empty list gives [a, c]; enabling it again gives [a, c, b], which covers
    // the catalogue and collapses to empty.
    if (enabledIds.isEmpty())
        enabledIds = all;
    enabledIds.removeAll(key);
    if (enable)
        enabledIds.append(key);
    QStringList kept;
    for (const QString &entry : std::as_const(enabledIds)) {
        // Drops duplicates and ids that have left the catalogue, which also makes the size
        // comparison below valid.
        if (all.contains(entry) && !kept.contains(entry))
            kept.append(entry);
    }
    if (!kept.isEmpty() && kept.size() == all.size())
        return {};
    return kept;
}

QList<CatalogModel> enabledModels(const QList<CatalogModel> &catalogue, const QStringList &enabledIds)
{
    if (enabledIds.isEmpty())
        return catalogue;
    QList<CatalogModel> out;
    for (const CatalogModel &model : catalogue) {
        if (enabledIds.contains(model.id))
            out.append(model);
    }
    return out;
}

} // namespace ModelSelection
