#pragma once

#include <QJsonObject>
#include <QString>

// The model-facing identity of every agent-protocol tool, by catalogue key
// ("STR_REPLACE"): the name the model calls, the description it reads and the
// schema of its arguments. Compiled-in tables, built once on first use; all
// lookups are safe from any thread. "CREATE_PLAN" reads as "CREATE_PLAN_V2".
// A key outside the catalogue gives an empty string or an empty object.
namespace RivodeToolData {

[[nodiscard]] QString modelName(const QString &key);
[[nodiscard]] QString description(const QString &key);
[[nodiscard]] QJsonObject inputSchema(const QString &key);

// How often the schema document has been parsed in this process: 0 or 1.
[[nodiscard]] int schemaDocumentParses();

} // namespace RivodeToolData
