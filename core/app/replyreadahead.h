#pragma once

#include <QNetworkReply>

// Bounds how far Qt's network thread reads ahead of a reply's reader: past
// the bound it stops reading and the sender waits, where otherwise whatever
// arrives piles up in queued data while the reader's thread is busy. A bound
// set as the request is made reaches a GET at once, but a request with a body
// only if set again once its headers come.
inline void boundReadAhead(QNetworkReply *reply, qint64 bytes)
{
    if (!reply)
        return;
    reply->setReadBufferSize(bytes);
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, bytes] { reply->setReadBufferSize(bytes); });
}
