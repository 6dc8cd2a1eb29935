#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QNetworkReply>
#include <QNetworkRequest>

// Reading of finished replies, shared by the client's call families.
namespace ApiReply {

[[nodiscard]] inline bool isSuccess(int status)
{
    return status >= 200 && status <= 299;
}

[[nodiscard]] inline int status(const QNetworkReply *reply)
{
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

// An aborted reply (TLS failure, time-out) is closed and has no body.
[[nodiscard]] inline QByteArray body(QNetworkReply *reply)
{
    return reply->isOpen() ? reply->readAll() : QByteArray();
}

[[nodiscard]] inline bool unreachable(const QNetworkReply *reply, int status)
{
    return reply->error() != QNetworkReply::NoError && status == 0;
}

// A JSON number, or a string holding a decimal number (dot separator,
// surrounding blanks allowed); 0 for anything else.
[[nodiscard]] double toDouble(const QJsonValue &value);
// The same truncated toward zero into 32 bits; out-of-range values are held at
// the nearest bound and non-finite ones read as 0.
[[nodiscard]] int toTruncatedInt(const QJsonValue &value);
// The same into 64 bits; whole numbers beyond double precision are kept exact.
[[nodiscard]] qint64 toTruncatedInt64(const QJsonValue &value);
// The elements of an array as text, in order; a non-string element becomes
// empty text. Anything but an array gives an empty list.
[[nodiscard]] QStringList toTextList(const QJsonValue &value);

} // namespace ApiReply
