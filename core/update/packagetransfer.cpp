/*
 * Downloads one package into a file and gives up when it is too large, too slow or cannot be
 * written. start() wires the signals of the reply: drain() moves arrived bytes to the file, and
 * finish() closes it and reports the end. refuse() stores its reason and aborts the reply, and
 * finish() then passes the reason on; abort() sets m_ended instead, so no end is reported. m_reply
 * is null before start() and after finish().
 */
#include "core/update/packagetransfer.h"

#include "core/account/apiclient.h"
#include "core/app/environmentproxy.h"
#include "core/app/replyreadahead.h"
#include "core/app/standardstreams.h"
#include "core/update/updateservice.h"

#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include <limits>

PackageTransfer::~PackageTransfer()
{
    if (m_reply) {
        // Disconnect first: aborting emits finished, which would run finish() on an object that is
        // being destroyed.
        m_reply->disconnect(this);
        m_reply->abort();
    }
}

void PackageTransfer::start(const Plan &plan, std::unique_ptr<QFile> file, const Reports &reports)
{
    m_plan = plan;
    m_file = std::move(file);
    m_reports = reports;
    m_network = new QNetworkAccessManager(this);
    // TLS errors are never ignored: the ended reply fails the download, saying why.
    ApiClient::refuseUntrustedCertificates(m_network);
    EnvironmentProxy::applyTo(m_network);
    QNetworkRequest request{plan.url};
    keepHttp1(request);
    request.setHeader(QNetworkRequest::UserAgentHeader, plan.userAgent);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setTransferTimeout(plan.timeoutMs);
    StandardStreams::openMissing();
    m_reply = m_network->get(request);
    boundReadAhead(m_reply, UpdateService::kDownloadReadAheadBytes);

    // A download that drips never trips the inactivity limit, and a deadline
    // scaled by the size lets a large one drip for most of an hour: every
    // stretch must bring the floor rate's worth, whatever the size.
    auto *watch = new QTimer(m_reply);
    // setInterval() takes an int, so a stretch of 0 becomes 1 ms and one that is too long becomes
    // the largest int.
    watch->setInterval(int(qBound(qint64(1), plan.stretchMs, qint64(std::numeric_limits<int>::max()))));
    // Holds the bytes received when the current stretch began. It is shared because the lambda
    // captures by value and must still change the count from tick to tick.
    const auto atStretchStart = std::make_shared<qint64>(0);
    connect(watch, &QTimer::timeout, this, [this, atStretchStart] {
        // A floor of 10240 bytes per second over 60000 ms asks for 614400 new bytes per tick.
        const qint64 floor = m_plan.floorBytesPerSecond * m_plan.stretchMs / 1000;
        if (m_received - *atStretchStart < floor) {
            refuse(UpdateService::tr("it came in slower than %1 KiB/s for %2 s.")
                       .arg(m_plan.floorBytesPerSecond / 1024)
                       .arg(m_plan.stretchMs / 1000));
            return;
        }
        *atStretchStart = m_received;
    });
    watch->start();
    // Qt may deliver the headers after the reply has finished or was aborted.
    connect(m_reply, &QNetworkReply::metaDataChanged, this, [this] {
        if (!m_reply || m_ended)
            return;
        // A missing header reads as 0 and passes both tests; drain() still holds the arriving
        // bytes to limit().
        const qint64 length = m_reply->header(QNetworkRequest::ContentLengthHeader).toLongLong();
        const qint64 stated = m_plan.stated;
        if (stated > 0 && length > stated)
            refuse(UpdateService::tr("the server states %1 bytes, the release feed %2").arg(length).arg(stated));
        else if (stated <= 0 && length > m_plan.unstatedBound)
            refuse(UpdateService::tr("the package's %1 bytes are more than the %2 MiB allowed without a size in the "
                                     "release feed")
                       .arg(length)
                       .arg(m_plan.unstatedBound >> 20));
    });
    connect(m_reply, &QNetworkReply::downloadProgress, this, [this](qint64 received, qint64 total) {
        m_received = received;
        if (m_reports.progress)
            m_reports.progress(received, total);
    });
    connect(m_reply, &QNetworkReply::readyRead, this, &PackageTransfer::drain);
    connect(m_reply, &QNetworkReply::finished, this, &PackageTransfer::finish);
}

void PackageTransfer::abort()
{
    // Set before the abort, as that leads to finish(), which must see the flag to clean up without
    // a report.
    m_ended = true;
    if (m_reply)
        m_reply->abort();
}

// Nothing past the size the feed or the server states lands on disk; with
// neither, nothing past the bound.
qint64 PackageTransfer::limit() const
{
    // With 1000 stated and a header of 800 the limit is 800; with nothing stated it is the
    // header's 800; with neither it is unstatedBound.
    const qint64 length = m_reply->header(QNetworkRequest::ContentLengthHeader).toLongLong();
    if (m_plan.stated > 0)
        return length > 0 ? qMin(m_plan.stated, length) : m_plan.stated;
    return length > 0 ? length : m_plan.unstatedBound;
}

void PackageTransfer::refuse(const QString &why)
{
    // The first reason stays, as later calls return here. It is stored before the abort because
    // finish() reads it to tell a refusal from a network failure.
    if (!m_reply || !m_writeError.isEmpty())
        return;
    m_writeError = why;
    m_reply->abort();
}

void PackageTransfer::drain()
{
    if (!m_reply || !m_writeError.isEmpty() || m_ended)
        return;
    const QByteArray chunk = m_reply->readAll();
    if (chunk.isEmpty())
        return;
    const qint64 most = limit();
    // Checked before writing, so no part of an excess chunk lands: at position 900 with limit
    // 1000, a chunk of 150 is refused and the file stays at 900.
    if (m_file->pos() + chunk.size() > most) {
        if (m_plan.stated > 0)
            refuse(UpdateService::tr("the server sent more than the %1 bytes the release feed states").arg(most));
        else if (most < m_plan.unstatedBound)
            refuse(UpdateService::tr("the server sent more than the %1 bytes it stated").arg(most));
        else
            refuse(UpdateService::tr("the package is larger than %1 MiB and its size is not stated").arg(most >> 20));
        return;
    }
    if (m_file->write(chunk) != chunk.size())
        refuse(m_file->errorString());
}

void PackageTransfer::finish()
{
    if (!m_reply)
        return;
    // Bytes may still wait in the reply with no readyRead to follow, so they are taken before the
    // file closes.
    if (m_reply->isOpen())
        drain();
    // Buffered writes can fail as late as this, for example on a full disk; an earlier reason is
    // kept.
    if (!m_file->flush() && m_writeError.isEmpty())
        m_writeError = m_file->errorString();
    m_file->close();
    QString networkError;
    // A refusal aborts the reply, which leaves a network error of its own; skipping it reports the
    // real reason alone.
    if (m_writeError.isEmpty() && m_reply->error() != QNetworkReply::NoError) {
        const QString why = ApiClient::failureText(m_reply);
        networkError = why.isEmpty() ? m_reply->errorString() : why;
        if (const QString unpacked = unpackProblem(m_reply); !unpacked.isEmpty())
            networkError = UpdateService::tr("the package %1.").arg(unpacked);
    }
    QNetworkReply *reply = m_reply;
    // Cleared before the callback runs, so an abort() made from there does not touch the old
    // reply. Deletion is deferred because this runs inside the reply's own signal.
    m_reply = nullptr;
    reply->deleteLater();
    if (m_ended)
        return;
    m_ended = true;
    if (m_reports.ended)
        m_reports.ended(m_writeError, networkError);
}
