#pragma once

#include <QByteArray>
#include <QByteArrayView>

class QJsonObject;

// JSON text of request bodies that carry a whole file. Qt's reader takes a
// string with escapes one character at a time and its writer goes through
// UTF-16 twice; a file of tens of MiB spends most of its transfer there.
namespace JsonText {

// `utf8` as a JSON string, quotes included, escaped as Qt's writer does.
// The bytes must be valid UTF-8.
[[nodiscard]] QByteArray quoted(QByteArrayView utf8);

// The object `text` holds, read as QJsonDocument::fromJson reads it; false
// where that reports an error or the text is not an object. Long strings at
// the top level are decoded in runs; anything unusual in them (a \u escape,
// a control character, bytes that are not UTF-8) and repeated top-level
// names leave the whole text to Qt's reader.
[[nodiscard]] bool parseObject(const QByteArray &text, QJsonObject *out);

} // namespace JsonText
