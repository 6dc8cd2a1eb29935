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
inline constexpr char kPackedAsProperty[] = "vorlexPackedAs";

// The one encoding Qt unpacks by itself; it hands any other answer on as
// it came, still packed.
[[nodiscard]] inline bool qtUnpacks(const QByteArray &encoding)
{
    return encoding == "gzip" || encoding == "deflate" || encoding == "br" || encoding == "zstd";
}

// Qt unpacks a gzip, deflate, br or zstd answer itself and gives up on one
// that unpacks far past its size (a compression bomb) or is damaged, with
// one cause for both, leaving the reply open until a time-out: such a
// reply is ended at once, marked with the size. An answer packed in a way
// Qt does not unpack (two encodings, or one it does not know) would reach
// the reader as packed bytes: it is ended as its headers come.
inline void endUnpackingBombs(QNetworkReply *reply)
{
    if (!reply)
        return;
    QObject::connect(reply, &QNetworkReply::errorOccurred, reply, [reply](QNetworkReply::NetworkError error) {
        const QByteArray encoding = reply->rawHeader("Content-Encoding").trimmed().toLower();
        if (error != QNetworkReply::UnknownContentError || encoding.isEmpty() || encoding == "identity"
            || reply->property(kUnpackedPastProperty).isValid() || reply->property(kPackedAsProperty).isValid())
            return;
        reply->setProperty(kUnpackedPastProperty, qMax<qint64>(1, reply->request().decompressedSafetyCheckThreshold()));
        // Not from inside the reply's own signal.
        QMetaObject::invokeMethod(reply, [reply] { reply->abort(); }, Qt::QueuedConnection);
    });
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply] {
        // A request naming its own Accept-Encoding unpacks the answer itself.
        if (reply->request().hasRawHeader("Accept-Encoding"))
            return;
        const QByteArray encoding = reply->rawHeader("Content-Encoding").trimmed().toLower();
        if (encoding.isEmpty() || encoding == "identity" || qtUnpacks(encoding)
            || reply->property(kPackedAsProperty).isValid() || reply->property(kUnpackedPastProperty).isValid())
            return;
        reply->setProperty(kPackedAsProperty, QString::fromLatin1(encoding.left(64)));
        // At once, before any packed byte reaches the reader.
        reply->abort();
    });
}

// Why an answer could not be read unpacked, in words that follow "the
// answer": empty when nothing of the kind happened.
[[nodiscard]] inline QString unpackProblem(const QNetworkReply *reply)
{
    if (!reply)
        return {};
    const QVariant packedAs = reply->property(kPackedAsProperty);
    if (packedAs.isValid())
        return QStringLiteral("came packed as \"%1\", which is not unpacked").arg(packedAs.toString());
    const qint64 past = reply->property(kUnpackedPastProperty).toLongLong();
    if (past > 0)
        return QStringLiteral("expands past %1 MiB when unpacked, or its packed data is damaged").arg(past / (1024 * 1024));
    return {};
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
