#pragma once

#include <QString>
#include <QStringList>

// The tools a mode offers the model directly.
namespace RivodeToolCatalog {
[[nodiscard]] QStringList hotToolsForMode(const QString &mode);
[[nodiscard]] QStringList askHotTools();
// The cold tools offered through the dynamic namespace "rivode".
[[nodiscard]] QStringList rivodeNamespaceTools();
} // namespace RivodeToolCatalog

// Which edit tools suit a model family.
namespace RivodeEditSurface {
[[nodiscard]] QStringList applyToAllowlist(QStringList list, const QString &model);
void removeEquivalent(QStringList *list, const QString &name);
} // namespace RivodeEditSurface
