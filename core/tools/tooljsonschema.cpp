/*
 * Checks JSON values against a small part of JSON Schema and builds such schemas. validate() walks
 * schema and value together and returns the first mismatch with its path, while Checker reads the
 * schema once into a tree of nodes and then answers only yes or no for many values. The two paths
 * hold the same rules in separate code, so a rule changed in validateValue() or validateObject()
 * must change in Node too, or they will disagree about the same value. Schema keywords that
 * neither path reads have no effect.
 */
#include "core/tools/tooljsonschema.h"

#include <QJsonArray>

#include <cmath>
#include <vector>

namespace ToolJsonSchema {
namespace {

// The path goes into the details only when there is one: a mismatch of the outermost value carries
// none.
ToolError mismatch(const QString &code, const QString &message, const QString &path)
{
    QJsonObject details;
    if (!path.isEmpty())
        details.insert(QStringLiteral("path"), path);
    return makeToolError(code, message, QStringLiteral("validation"), details, false);
}

// With elementPath() this builds paths such as "edits[2].path". A key at the top level stands
// alone, without a leading dot.
QString childPath(const QString &parent, const QString &key)
{
    return parent.isEmpty() ? key : parent + QLatin1Char('.') + key;
}

QString elementPath(const QString &parent, qsizetype index)
{
    return parent + QLatin1Char('[') + QString::number(index) + QLatin1Char(']');
}

// JSON has one number type, so an integer is told by its value: 3 and 3.0 pass, 3.5 does not, as
// its floor is 3. The finite test is needed because infinity equals its own floor.
bool isWholeNumber(const QJsonValue &value)
{
    if (!value.isDouble())
        return false;
    const double d = value.toDouble();
    return std::isfinite(d) && std::floor(d) == d;
}

ToolError validateValue(const QJsonObject &schema, const QJsonValue &value, const QString &path);

ToolError validateObject(const QJsonObject &schema, const QJsonObject &object, const QString &path)
{
    // Required names are checked before any value, so a missing field is reported ahead of a wrong
    // one. Presence is enough here: a key holding null counts as present, and its type is judged
    // in the loop below. Entries that are empty or not strings are skipped.
    const QJsonArray required = schema.value(QStringLiteral("required")).toArray();
    for (const QJsonValue &entry : required) {
        const QString key = entry.toString();
        if (key.isEmpty())
            continue;
        if (!object.contains(key))
            return mismatch(QStringLiteral("missing_field"),
                            QStringLiteral("Missing required field '%1'").arg(key), childPath(path, key));
    }

    const QJsonObject properties = schema.value(QStringLiteral("properties")).toObject();
    const QJsonValue additional = schema.value(QStringLiteral("additionalProperties"));
    // Only a literal false closes the object. When the keyword is missing, or is a schema instead
    // of a boolean, unknown keys pass and their values are not checked.
    const bool unknownAllowed = !additional.isBool() || additional.toBool();

    // QJsonObject iterates its keys in ascending UTF-16 order.
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        const QString key = it.key();
        const QString where = childPath(path, key);
        if (properties.contains(key)) {
            // A property whose schema is not an object is read as an empty one, which accepts any
            // value.
            const ToolError e = validateValue(properties.value(key).toObject(), it.value(), where);
            if (!e.isEmpty())
                return e;
        } else if (!unknownAllowed) {
            return mismatch(QStringLiteral("unexpected_field"), QStringLiteral("Unexpected field '%1'").arg(key),
                            where);
        }
    }
    return {};
}

// Tests the type first, then the enum, then the numeric range, and only then goes into members or
// elements, so the outermost mismatch is the one reported. A "type" that is missing, not a string
// or not one of the six names below restricts nothing, but the enum still applies.
ToolError validateValue(const QJsonObject &schema, const QJsonValue &value, const QString &path)
{
    const QString type = schema.value(QStringLiteral("type")).toString();
    const auto typeError = [&](const char *expected) {
        return mismatch(QStringLiteral("invalid_type"),
                        QStringLiteral("Expected %1, got %2").arg(QLatin1String(expected), typeName(value)), path);
    };

    if (type == QLatin1String("object")) {
        if (!value.isObject())
            return typeError("object");
    } else if (type == QLatin1String("string")) {
        if (!value.isString())
            return typeError("string");
    } else if (type == QLatin1String("boolean")) {
        if (!value.isBool())
            return typeError("boolean");
    } else if (type == QLatin1String("array")) {
        if (!value.isArray())
            return typeError("array");
    } else if (type == QLatin1String("integer")) {
        if (!isWholeNumber(value))
            return typeError("integer");
    } else if (type == QLatin1String("number")) {
        if (!value.isDouble())
            return typeError("number");
    }

    // Members are compared as JSON values, so the text "1" does not match the number 1. An empty
    // enum array refuses every value; an enum that is not an array is ignored.
    const QJsonValue enumValue = schema.value(QStringLiteral("enum"));
    if (enumValue.isArray() && !enumValue.toArray().contains(value))
        return mismatch(QStringLiteral("invalid_enum"), QStringLiteral("Value is not in the allowed enum"), path);

    if ((type == QLatin1String("integer") || type == QLatin1String("number")) && value.isDouble()) {
        const double v = value.toDouble();
        // Both bounds are inclusive. Presence is tested on its own because a missing bound would
        // otherwise read as 0 and, as a minimum, refuse every negative number.
        if (schema.contains(QStringLiteral("minimum")) && v < schema.value(QStringLiteral("minimum")).toDouble(0))
            return mismatch(QStringLiteral("invalid_input"), QStringLiteral("Value is below minimum"), path);
        if (schema.contains(QStringLiteral("maximum")) && v > schema.value(QStringLiteral("maximum")).toDouble(0))
            return mismatch(QStringLiteral("invalid_input"), QStringLiteral("Value is above maximum"), path);
    }

    if (type == QLatin1String("object"))
        return validateObject(schema, value.toObject(), path);

    if (type == QLatin1String("array")) {
        const QJsonArray array = value.toArray();
        if (schema.contains(QStringLiteral("maxItems"))) {
            const qint64 n = schema.value(QStringLiteral("maxItems")).toInteger(0);
            // A maxItems of 0 or less sets no limit, so it cannot be used to demand an empty
            // array.
            if (n > 0 && array.size() > n)
                return mismatch(QStringLiteral("invalid_input"), QStringLiteral("Array exceeds maxItems"), path);
        }
        if (schema.contains(QStringLiteral("minItems"))) {
            const qint64 m = schema.value(QStringLiteral("minItems")).toInteger(0);
            if (array.size() < m)
                return mismatch(QStringLiteral("invalid_input"), QStringLiteral("Array is below minItems"), path);
        }
        const QJsonObject items = schema.value(QStringLiteral("items")).toObject();
        // Without an item schema the elements are not looked at, only counted.
        if (!items.isEmpty()) {
            for (qsizetype i = 0; i < array.size(); ++i) {
                const ToolError e = validateValue(items, array.at(i), elementPath(path, i));
                if (!e.isEmpty())
                    return e;
            }
        }
    }
    return {};
}

} // namespace

QJsonObject booleanProp(const QString &description)
{
    QJsonObject out{{QStringLiteral("type"), QStringLiteral("boolean")}};
    if (!description.isEmpty())
        out.insert(QStringLiteral("description"), description);
    return out;
}

QJsonObject integerProp(const QString &description, int minimum, int maximum, bool hasRange)
{
    QJsonObject out{{QStringLiteral("type"), QStringLiteral("integer")}};
    if (!description.isEmpty())
        out.insert(QStringLiteral("description"), description);
    // Without hasRange, minimum and maximum are ignored. With it both are written, even when they
    // are 0.
    if (hasRange) {
        out.insert(QStringLiteral("minimum"), minimum);
        out.insert(QStringLiteral("maximum"), maximum);
    }
    return out;
}

QJsonObject stringProp(const QString &description, const QStringList &allowedValues)
{
    QJsonObject out{{QStringLiteral("type"), QStringLiteral("string")}};
    if (!description.isEmpty())
        out.insert(QStringLiteral("description"), description);
    // An empty list means any string. It must not be written out, since an empty enum would refuse
    // every value.
    if (!allowedValues.isEmpty())
        out.insert(QStringLiteral("enum"), QJsonArray::fromStringList(allowedValues));
    return out;
}

QJsonObject arrayProp(const QJsonObject &itemSchema, const QString &description, int maxItems, int minItems)
{
    QJsonObject out{{QStringLiteral("type"), QStringLiteral("array")}};
    if (!description.isEmpty())
        out.insert(QStringLiteral("description"), description);
    if (!itemSchema.isEmpty())
        out.insert(QStringLiteral("items"), itemSchema);
    // Zero or less leaves the limit out, which the check reads as no limit.
    if (maxItems > 0)
        out.insert(QStringLiteral("maxItems"), maxItems);
    if (minItems > 0)
        out.insert(QStringLiteral("minItems"), minItems);
    return out;
}

QJsonObject objectSchema(const QJsonObject &properties, const QStringList &required, bool additionalProperties)
{
    // additionalProperties is written even when true, so the schema states openly whether unknown
    // keys pass.
    QJsonObject out{
        {QStringLiteral("type"), QStringLiteral("object")},
        {QStringLiteral("properties"), properties},
        {QStringLiteral("additionalProperties"), additionalProperties},
    };
    if (!required.isEmpty())
        out.insert(QStringLiteral("required"), QJsonArray::fromStringList(required));
    return out;
}

// An empty result means the value fits. An empty schema accepts everything, and paths in errors
// start at this value.
ToolError validate(const QJsonObject &schema, const QJsonValue &value)
{
    if (schema.isEmpty())
        return {};
    return validateValue(schema, value, QString());
}

// One schema level in parsed form. Keywords are looked up once, when the node is built, so
// accepts() does no schema lookups by name. Nested schemas become child nodes: one in each
// property, and one in items for arrays.
struct Checker::Node {
    enum class Type { Any, Object, String, Boolean, Array, Integer, Number };

    Type type = Type::Any;
    bool hasEnum = false;
    QJsonArray allowed;
    bool hasMinimum = false;
    bool hasMaximum = false;
    double minimum = 0;
    double maximum = 0;
    // Objects
    struct Property;
    // Required names without a property of their own.
    QStringList requiredOnly;
    // Property is still incomplete here because it holds a Node by value. std::vector allows that
    // as long as Property is complete before the vector's members are used, so the constructor has
    // to stay below its definition.
    std::vector<Property> properties;
    bool unknownAllowed = true;
    // Arrays
    bool hasMaxItems = false;
    bool hasMinItems = false;
    qint64 maxItems = 0;
    qint64 minItems = 0;
    // Null when the schema sets no rule for the elements.
    std::unique_ptr<Node> items;

    explicit Node(const QJsonObject &schema);
    [[nodiscard]] bool accepts(const QJsonValue &value) const;
    [[nodiscard]] bool acceptsObject(const QJsonObject &object) const;
};

struct Checker::Node::Property {
    QString name;
    bool required = false;
    Node node;
};

// Read as validateValue() reads it.
Checker::Node::Node(const QJsonObject &schema)
{
    const QString name = schema.value(QStringLiteral("type")).toString();
    static const QList<std::pair<QLatin1String, Type>> types{
        {QLatin1String("object"), Type::Object},   {QLatin1String("string"), Type::String},
        {QLatin1String("boolean"), Type::Boolean}, {QLatin1String("array"), Type::Array},
        {QLatin1String("integer"), Type::Integer}, {QLatin1String("number"), Type::Number}};
    // A name that matches nothing leaves Type::Any, as an unknown type restricts nothing in
    // validateValue() either.
    for (const auto &[text, value] : types) {
        if (name == text)
            type = value;
    }
    const QJsonValue enumValue = schema.value(QStringLiteral("enum"));
    hasEnum = enumValue.isArray();
    allowed = enumValue.toArray();
    if (type == Type::Integer || type == Type::Number) {
        hasMinimum = schema.contains(QStringLiteral("minimum"));
        hasMaximum = schema.contains(QStringLiteral("maximum"));
        minimum = schema.value(QStringLiteral("minimum")).toDouble(0);
        maximum = schema.value(QStringLiteral("maximum")).toDouble(0);
    }
    if (type == Type::Object) {
        QStringList required;
        for (const QJsonValue &entry : schema.value(QStringLiteral("required")).toArray()) {
            if (!entry.toString().isEmpty())
                required.append(entry.toString());
        }
        // Splits the required names by whether they have a property. With required ["a", "b"] and
        // a property "a" alone, "a" is marked required in its Property and "b" goes to
        // requiredOnly, so neither is looked up twice.
        const QJsonObject props = schema.value(QStringLiteral("properties")).toObject();
        for (auto it = props.constBegin(); it != props.constEnd(); ++it)
            properties.push_back(Property{it.key(), required.contains(it.key()), Node(it.value().toObject())});
        for (const QString &name : std::as_const(required)) {
            if (!props.contains(name))
                requiredOnly.append(name);
        }
        const QJsonValue additional = schema.value(QStringLiteral("additionalProperties"));
        unknownAllowed = !additional.isBool() || additional.toBool();
    }
    if (type == Type::Array) {
        hasMaxItems = schema.contains(QStringLiteral("maxItems"));
        hasMinItems = schema.contains(QStringLiteral("minItems"));
        maxItems = schema.value(QStringLiteral("maxItems")).toInteger(0);
        minItems = schema.value(QStringLiteral("minItems")).toInteger(0);
        const QJsonObject itemSchema = schema.value(QStringLiteral("items")).toObject();
        if (!itemSchema.isEmpty())
            items = std::make_unique<Node>(itemSchema);
    }
}

// Gives the same verdict as validateValue() but builds no error and no path. A caller that must
// explain a refusal has to run validate() on the value.
bool Checker::Node::accepts(const QJsonValue &value) const
{
    switch (type) {
    case Type::Any:
        break;
    case Type::Object:
        if (!value.isObject())
            return false;
        break;
    case Type::String:
        if (!value.isString())
            return false;
        break;
    case Type::Boolean:
        if (!value.isBool())
            return false;
        break;
    case Type::Array:
        if (!value.isArray())
            return false;
        break;
    case Type::Integer:
        if (!isWholeNumber(value))
            return false;
        break;
    case Type::Number:
        if (!value.isDouble())
            return false;
        break;
    }
    // Tested before the members, so an enum on an object or array compares the whole value.
    if (hasEnum && !allowed.contains(value))
        return false;
    if ((type == Type::Integer || type == Type::Number) && value.isDouble()) {
        const double v = value.toDouble();
        if ((hasMinimum && v < minimum) || (hasMaximum && v > maximum))
            return false;
    }
    if (type == Type::Object)
        return acceptsObject(value.toObject());
    if (type == Type::Array) {
        const QJsonArray array = value.toArray();
        if (hasMaxItems && maxItems > 0 && array.size() > maxItems)
            return false;
        if (hasMinItems && array.size() < minItems)
            return false;
        if (items) {
            for (const QJsonValue &item : array) {
                if (!items->accepts(item))
                    return false;
            }
        }
    }
    return true;
}

// Looks up each known property instead of reading every key of the object:
// keys are not converted to strings, and a count tells whether any is unknown.
bool Checker::Node::acceptsObject(const QJsonObject &object) const
{
    // Required names that are also properties are looked up once, below.
    for (const QString &key : requiredOnly) {
        if (!object.contains(key))
            return false;
    }
    // Counts the keys of the object that have a property. Property names come from the keys of a
    // JSON object and so are distinct, which means no key is counted twice.
    qsizetype known = 0;
    for (const Property &property : properties) {
        const QJsonValue value = object.value(property.name);
        // Undefined means the key is absent. A key holding null is present: it is counted and must
        // be accepted by the property's node.
        if (value.isUndefined()) {
            if (property.required)
                return false;
            continue;
        }
        ++known;
        if (!property.node.accepts(value))
            return false;
    }
    // With properties "a" and "b", the object {"a": 1, "x": 2} gives known 1 against size 2, so an
    // unknown key exists and a closed schema refuses it.
    return unknownAllowed || known == object.size();
}

// Defaulted here, below the definition of Node, because destroying or replacing the owned tree
// needs the complete type.
Checker::Checker() = default;
Checker::~Checker() = default;
Checker::Checker(Checker &&) noexcept = default;
Checker &Checker::operator=(Checker &&) noexcept = default;

Checker::Checker(const QJsonObject &schema)
{
    // An empty schema builds no tree, and a Checker without one accepts everything, just as
    // validate() does.
    if (!schema.isEmpty())
        m_root = std::make_unique<Node>(schema);
}

bool Checker::accepts(const QJsonValue &value) const
{
    return !m_root || m_root->accepts(value);
}

bool Checker::accepts(const QJsonObject &object) const
{
    if (!m_root)
        return true;
    // Goes straight to the members, without wrapping the object in a QJsonValue. An enum needs
    // that value for its comparison, and a root of another type has its own test, so both take the
    // general way.
    if (m_root->type == Node::Type::Object && !m_root->hasEnum)
        return m_root->acceptsObject(object);
    return m_root->accepts(QJsonValue(object));
}

// Names the type found in an "Expected ..., got ..." message. Whole and fractional numbers are
// both "number", so 3.5 for an integer field reads "Expected integer, got number".
QString typeName(const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::Null:
        return QStringLiteral("null");
    case QJsonValue::Bool:
        return QStringLiteral("boolean");
    case QJsonValue::Double:
        return QStringLiteral("number");
    case QJsonValue::String:
        return QStringLiteral("string");
    case QJsonValue::Array:
        return QStringLiteral("array");
    case QJsonValue::Object:
        return QStringLiteral("object");
    case QJsonValue::Undefined:
        return QStringLiteral("undefined");
    }
    return QStringLiteral("unknown");
}

} // namespace ToolJsonSchema
