#include "core/protocol/connectframing.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace ConnectFraming {

namespace {

constexpr qsizetype kHeaderSize = 5;
constexpr qsizetype kErrorTextLimit = 240;
// No message of the service comes near this; a header promising more is
// damage or hostile, and waiting for it would buffer without bound.
constexpr quint32 kMaxEnvelopeBytes = 32 * 1024 * 1024;
// A plain JSON error body is small; one still open past this is refused.
constexpr qsizetype kMaxErrorBodyBytes = 64 * 1024;
// Error texts reach dialogs and log lines.
constexpr qsizetype kMaxMessageChars = 2048;

bool isWhitespace(char c)
{
    return c == '\t' || c == '\n' || c == '\r' || c == ' ';
}

QByteArray withoutLeadingWhitespace(const QByteArray &data)
{
    qsizetype i = 0;
    while (i < data.size() && isWhitespace(data.at(i)))
        ++i;
    return data.mid(i);
}

quint32 headerLength(const QByteArray &buffer)
{
    const auto *p = reinterpret_cast<const uchar *>(buffer.constData());
    return quint32(p[1]) << 24 | quint32(p[2]) << 16 | quint32(p[3]) << 8 | quint32(p[4]);
}

QString compactJson(const QJsonDocument &doc)
{
    return QString::fromUtf8(doc.toJson(QJsonDocument::Compact));
}

// A trailer reports an error when its JSON object has an "error" member; a
// metadata key or value that merely mentions the word does not count. Only
// a trailer that is not JSON falls back to looking for the word.
bool trailerHasError(const QByteArray &trailer, const QString &text)
{
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(trailer, &parseError);
    if (parseError.error == QJsonParseError::NoError && !doc.isNull())
        return doc.isObject() && doc.object().contains(QLatin1String("error"));
    return text.contains(QLatin1String("error"), Qt::CaseInsensitive);
}

} // namespace

QByteArray encode(const QByteArray &payload, bool endStream)
{
    const auto size = quint32(payload.size());
    QByteArray out;
    out.reserve(kHeaderSize + payload.size());
    out += char(endStream ? 2 : 0);
    out += char(size >> 24 & 0xff);
    out += char(size >> 16 & 0xff);
    out += char(size >> 8 & 0xff);
    out += char(size & 0xff);
    out += payload;
    return out;
}

qint64 tryPop(QByteArray &buffer, QByteArray *payload, bool *endStream, QString *error)
{
    if (buffer.isEmpty())
        return 0;
    if (looksLikeHttpJson(buffer)) {
        if (buffer.size() > kMaxErrorBodyBytes) {
            if (error)
                *error = httpJsonError(buffer);
            return -1;
        }
        QJsonParseError parseError;
        const QJsonDocument doc = QJsonDocument::fromJson(withoutLeadingWhitespace(buffer), &parseError);
        if (parseError.error != QJsonParseError::NoError || doc.isNull())
            return 0;
        if (error)
            *error = httpJsonError(buffer);
        return -1;
    }
    if (buffer.size() < kHeaderSize)
        return 0;
    const auto flags = uchar(buffer.at(0));
    if (flags > 3) {
        if (error) {
            *error = QStringLiteral("Invalid Connect frame flags 0x%1 header=%2")
                         .arg(uint(flags), 2, 16, QLatin1Char('0'))
                         .arg(headerPreview(buffer));
        }
        return -1;
    }
    // The client names no compression it accepts (Connect-Accept-Encoding),
    // so a frame marked compressed cannot be read: read as plain protobuf
    // it would be taken for other fields.
    if (flags & 1) {
        if (error)
            *error = QStringLiteral("Refused a compressed Connect frame: no compression was agreed header=%1")
                         .arg(headerPreview(buffer));
        return -1;
    }
    const quint32 length = headerLength(buffer);
    if (length > kMaxEnvelopeBytes) {
        if (error) {
            *error = QStringLiteral("protocol error: envelope of %1 bytes exceeds the limit of %2 bytes header=%3")
                         .arg(length)
                         .arg(kMaxEnvelopeBytes)
                         .arg(headerPreview(buffer));
        }
        return -1;
    }
    const qint64 total = qint64(length) + kHeaderSize;
    if (qint64(buffer.size()) < total)
        return 0;
    const QByteArray body = buffer.mid(kHeaderSize, total - kHeaderSize);
    buffer.remove(0, total);
    const bool end = flags & 2;
    if (endStream)
        *endStream = end;
    if (end) {
        const QString text = QString::fromUtf8(body);
        if (error && trailerHasError(body, text))
            *error = text.left(kErrorTextLimit);
        if (payload)
            payload->clear();
    } else if (payload) {
        *payload = body;
    }
    return total;
}

bool looksLikeHttpJson(const QByteArray &data)
{
    for (const char c : data) {
        if (isWhitespace(c))
            continue;
        return c == '{' || c == '[';
    }
    return false;
}

QString stringifyJsonDetail(const QJsonValue &value)
{
    if (value.isString())
        return value.toString();
    if (value.isObject()) {
        const QJsonObject object = value.toObject();
        const QString code = object.value(QLatin1String("code")).toString();
        const QString message = object.value(QLatin1String("message")).toString();
        if (!code.isEmpty() && !message.isEmpty())
            return code + QLatin1String(": ") + message;
        if (!code.isEmpty())
            return code;
        if (!message.isEmpty())
            return message;
        return compactJson(QJsonDocument(object));
    }
    if (value.isArray())
        return compactJson(QJsonDocument(value.toArray()));
    return {};
}

QString httpJsonError(const QByteArray &body)
{
    const QByteArray rest = withoutLeadingWhitespace(body);
    // An oversized body is not parsed at all: its start says enough.
    if (rest.size() > kMaxErrorBodyBytes)
        return QString::fromUtf8(rest.left(kErrorTextLimit));
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(rest, &parseError);
    if (parseError.error != QJsonParseError::NoError || doc.isNull() || doc.isArray())
        return QString::fromUtf8(rest.left(kErrorTextLimit));
    const QJsonObject object = doc.object();
    const QString detail = stringifyJsonDetail(object.value(QLatin1String("detail")));
    if (!detail.isEmpty())
        return detail.left(kMaxMessageChars);
    const QJsonValue e = object.value(QLatin1String("error"));
    const QString m = e.isObject() ? stringifyJsonDetail(e) : e.toString();
    return m.isEmpty() && !e.isString() ? compactJson(doc).left(kErrorTextLimit) : m.left(kMaxMessageChars);
}

QString incompleteError(const QByteArray &buffer)
{
    if (looksLikeHttpJson(buffer))
        return httpJsonError(buffer);
    if (buffer.size() < kHeaderSize)
        return QStringLiteral("protocol error: incomplete envelope");
    return QStringLiteral("protocol error: promised %1 bytes in enveloped message, got %2 bytes")
        .arg(headerLength(buffer))
        .arg(buffer.size() - kHeaderSize);
}

QString headerPreview(const QByteArray &data)
{
    return QString::fromLatin1(data.left(16).toHex(' '));
}

} // namespace ConnectFraming
