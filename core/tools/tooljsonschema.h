#pragma once

#include "core/tools/toolresult.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

// Builders of tool input schemas and the validator the registry runs on every call.
// The validator honours a small subset of JSON Schema and reports the first error only.
namespace ToolJsonSchema {

[[nodiscard]] QJsonObject booleanProp(const QString &description);
[[nodiscard]] QJsonObject integerProp(const QString &description, int minimum = 0, int maximum = 0,
                                      bool hasRange = false);
[[nodiscard]] QJsonObject stringProp(const QString &description, const QStringList &allowedValues = {});
[[nodiscard]] QJsonObject arrayProp(const QJsonObject &itemSchema, const QString &description, int maxItems = 0,
                                    int minItems = 0);
[[nodiscard]] QJsonObject objectSchema(const QJsonObject &properties, const QStringList &required = {},
                                       bool additionalProperties = false);

// An empty code means the value is valid.
[[nodiscard]] ToolError validate(const QJsonObject &schema, const QJsonValue &value);

[[nodiscard]] QString typeName(const QJsonValue &value);

} // namespace ToolJsonSchema
