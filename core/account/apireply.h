#pragma once

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

// Reading of finished replies, shared by the client's call families.
namespace ApiReply {

// The most a JSON answer may hold; a larger one is cut off while it arrives.
inline constexpr qint64 kMaxAnswerBytes = 4 * 1024 * 1024;

// One finished exchange as the request frame hands it to its operation: read
// out of the reply, its body parsed (off the GUI thread when large).
struct Answer {
    int status = 0;
    QByteArray body;
    QJsonDocument doc;
    // Why the frame ended the call (deadline, size cap, untrusted certificate);
    // then status and body are empty.
    QString failure;
    bool networkError = false;
    QString errorString;
    int retryAfter = 0;
    QUrl url;

    // No answer of the server's to read: the frame ended the call, or the
    // connection failed before any status.
    [[nodiscard]] bool unreachable() const { return !failure.isEmpty() || (networkError && status == 0); }
    // The family's unreachable text, unless the frame knows better.
    [[nodiscard]] QString unreachableText(const QString &fallback) const
    {
        return failure.isEmpty() ? fallback : failure;
    }
};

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
