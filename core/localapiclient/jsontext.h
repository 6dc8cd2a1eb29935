#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QLatin1StringView>

class QJsonObject;

// JSON text of request bodies that carry a whole file. Qt's reader takes a
// string with escapes one character at a time and its writer goes through
// UTF-16 twice; a file of tens of MiB spends most of its transfer there.
namespace JsonText {

// `utf8` as a JSON string, quotes included, escaped as Qt's writer does.
// The bytes must be valid UTF-8.
[[nodiscard]] QByteArray quoted(QByteArrayView utf8);
// The same appended to `out`.
void appendQuoted(QByteArray &out, QByteArrayView utf8);

// The object `text` holds, read as QJsonDocument::fromJson reads it; false
// where that reports an error or the text is not an object. Long strings at
// the top level are decoded in runs; anything unusual in them (a \u escape,
// a control character, bytes that are not UTF-8) and repeated top-level
// names leave the whole text to Qt's reader.
[[nodiscard]] bool parseObject(const QByteArray &text, QJsonObject *out);
// The same, except that a long top-level string named `bytesName` that is
// decoded in runs is not put in the object: its UTF-8 bytes go to `bytes`
// (a null array otherwise), so that a whole file never becomes text.
[[nodiscard]] bool parseObject(const QByteArray &text, QJsonObject *out, QLatin1StringView bytesName,
                               QByteArray *bytes);

} // namespace JsonText
