#pragma once

#include <QString>

// Normalisation of the model choices that the settings store keeps.
class ModelSelection final {
public:
    ModelSelection() = delete;

    // "low", "medium", "high" or "xhigh"; anything else reads "high".
    [[nodiscard]] static QString normalizeEffort(const QString &effort);
    // "cost", "balanced" or "intelligence"; anything else reads "balanced".
    [[nodiscard]] static QString normalizeOptimizeFor(const QString &value);
};
