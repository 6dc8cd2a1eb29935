#pragma once

#include <QMetaObject>
#include <QNetworkReply>
#include <QNetworkRequest>

// Over HTTP/2 Qt's network thread takes in whatever the server sends, the
// read buffer's size notwithstanding (it opens the stream's window as data
// arrives, not as the reader takes it): a request whose answer must stay
// within a bound keeps to HTTP/1.1, whatever protocol the server offers.
inline void keepHttp1(QNetworkRequest &request)
{
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
}

inline constexpr char kUnpackedPastProperty[] = "vorlexUnpackedPast";

// Qt unpacks a gzip or deflate answer itself and gives up on one that
// unpacks far past its size (a compression bomb), reporting content it
// cannot read but leaving the reply open until a time-out: such a reply is
// ended at once, marked with the size it went past.
inline void endUnpackingBombs(QNetworkReply *reply)
{
    if (!reply)
        return;
    QObject::connect(reply, &QNetworkReply::errorOccurred, reply, [reply](QNetworkReply::NetworkError error) {
        const QByteArray encoding = reply->rawHeader("Content-Encoding").trimmed().toLower();
        if (error != QNetworkReply::UnknownContentError || encoding.isEmpty() || encoding == "identity"
            || reply->property(kUnpackedPastProperty).isValid())
            return;
        reply->setProperty(kUnpackedPastProperty, qMax<qint64>(1, reply->request().decompressedSafetyCheckThreshold()));
        // Not from inside the reply's own signal.
        QMetaObject::invokeMethod(reply, [reply] { reply->abort(); }, Qt::QueuedConnection);
    });
}

// The unpacked size a reply went past when endUnpackingBombs() ended it; 0 otherwise.
[[nodiscard]] inline qint64 unpackedPastBytes(const QNetworkReply *reply)
{
    return reply ? reply->property(kUnpackedPastProperty).toLongLong() : 0;
}

// Bounds how far Qt's network thread reads ahead of a reply's reader: past
// the bound it stops reading and the sender waits, where otherwise whatever
// arrives piles up in queued data while the reader's thread is busy. A bound
// set as the request is made reaches a GET at once; a request with a body
// starts on the next pass of the event loop and drops a bound set before,
// so the bound is set again in a call queued behind that start, before the
// connection is made. The set on the headers is a last guard.
inline void boundReadAhead(QNetworkReply *reply, qint64 bytes)
{
    if (!reply)
        return;
    endUnpackingBombs(reply);
    reply->setReadBufferSize(bytes);
    QMetaObject::invokeMethod(reply, [reply, bytes] { reply->setReadBufferSize(bytes); }, Qt::QueuedConnection);
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, bytes] { reply->setReadBufferSize(bytes); });
}
