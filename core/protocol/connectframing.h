#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QString>

// Connect envelopes: one flag byte (bit 0 compressed, bit 1 end of stream),
// a four-byte big-endian length, then the payload. The caller owns the
// receive buffer; nothing here keeps state.
namespace ConnectFraming {

[[nodiscard]] QByteArray encode(const QByteArray &payload, bool endStream);

// Removes at most one envelope from the front of `buffer`. Returns its full
// size; 0 when no complete envelope (or JSON body) is there yet, the buffer
// untouched; -1 when the stream cannot be read, `*error` set, the buffer
// untouched. An end-of-stream envelope clears `*payload` and sets `*error`
// only when its trailer reports an error. A header promising more than
// 32 MiB, or a JSON body past 64 KiB, gives -1 at once instead of waiting
// for the rest; so does a frame marked compressed, as no compression is ever
// agreed. Any out-pointer may be null.
[[nodiscard]] qint64 tryPop(QByteArray &buffer, QByteArray *payload, bool *endStream, QString *error);

// True when the bytes, after leading whitespace, open a JSON object or
// array: the service answered with a plain body instead of envelopes.
[[nodiscard]] bool looksLikeHttpJson(const QByteArray &data);
// The service's message in such a body, cut to a few KB.
[[nodiscard]] QString httpJsonError(const QByteArray &body);
// The message for a stream that ended with `buffer` still unconsumed.
[[nodiscard]] QString incompleteError(const QByteArray &buffer);
// The first 16 bytes as spaced lower-case hex pairs, for log lines.
[[nodiscard]] QString headerPreview(const QByteArray &data);

[[nodiscard]] QString stringifyJsonDetail(const QJsonValue &value);

} // namespace ConnectFraming
