#pragma once

#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariant>

// The one reader of the "---" key/value block that opens rule, skill and
// custom agent files: a small YAML subset (flat keys, scalars, booleans, block
// lists, folded block scalars). Never fails; what it does not understand it
// skips or keeps as plain text.
namespace FrontMatter {

struct Document {
    QMap<QString, QVariant> fields;
    QString body;
    bool hasFrontMatter = false;
};

[[nodiscard]] Document parse(const QString &text);
[[nodiscard]] QString stringField(const QMap<QString, QVariant> &fields, const QString &key,
                                  const QString &defaultValue = QString());
[[nodiscard]] bool boolField(const QMap<QString, QVariant> &fields, const QString &key, bool defaultValue);
[[nodiscard]] QStringList stringListField(const QMap<QString, QVariant> &fields, const QString &key);
// For attribute values and short texts inside the prompt's XML-like blocks.
[[nodiscard]] QString escapeXml(const QString &text);

} // namespace FrontMatter
