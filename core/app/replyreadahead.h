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
    reply->setReadBufferSize(bytes);
    QMetaObject::invokeMethod(reply, [reply, bytes] { reply->setReadBufferSize(bytes); }, Qt::QueuedConnection);
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, bytes] { reply->setReadBufferSize(bytes); });
}
