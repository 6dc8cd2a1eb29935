#pragma once

#include "core/tools/toolresult.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

#include <memory>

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

// A schema read once, for a yes or no on every call without reading the
// schema's JSON again; validate() says what is wrong with a value it refuses.
class Checker {
public:
    Checker();
    explicit Checker(const QJsonObject &schema);
    ~Checker();
    Checker(Checker &&) noexcept;
    Checker &operator=(Checker &&) noexcept;

    // Exactly when validate(schema, value) reports no error.
    [[nodiscard]] bool accepts(const QJsonValue &value) const;
    [[nodiscard]] bool accepts(const QJsonObject &object) const;

    struct Node;

private:
    std::unique_ptr<Node> m_root;
};

[[nodiscard]] QString typeName(const QJsonValue &value);

} // namespace ToolJsonSchema
