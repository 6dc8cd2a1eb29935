/*
 * Takes an update from the release feed to a package that is installed after the program exits,
 * with m_state as the state machine that admits or turns away new steps. A check sends the feed
 * request, and its answer, if it names a newer version, can lead straight into a download. A
 * download first looks for a usable cached package, else a PackageTransfer on its own thread
 * writes a temporary file, which is hashed in a worker and moved into place. Late answers are
 * recognised by m_reply, m_transfer or m_downloadSerial having moved on. Quitting starts the
 * helper only in the Ready state, with a path and a verified digest set.
 */
#include "core/update/updateservice.h"

#include "core/account/apiclient.h"
#include "core/account/desktopnotifier.h"
#include "core/app/applog.h"
#include "core/app/asyncwork.h"
#include "core/app/ownerfolder.h"
#include "core/app/environmentproxy.h"
#include "core/app/replyreadahead.h"
#include "core/app/standardstreams.h"
#include "core/settings/appsettings.h"
#include "core/update/updatescripts.h"
#include "core/update/windowsupdateform.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>

#include <limits>
#include <memory>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {
QString currentVersion()
{
    return UpdateService::stripVersionPrefix(QCoreApplication::applicationVersion());
}

QString userAgent()
{
    return QStringLiteral("Vorlex/%1").arg(QCoreApplication::applicationVersion());
}

// Only the text after the last slash or backslash: the file always lands in the cache.
QString baseFileName(const QString &name)
{
    // Both separators count on any platform. For "a/b\c.deb" the last ones are at 1 and 3, so the
    // text from 4 on, "c.deb", is returned. A name ending in a separator gives an empty string,
    // which beginDownload replaces with a default name.
    const qsizetype cut = qMax(name.lastIndexOf(QLatin1Char('/')), name.lastIndexOf(QLatin1Char('\\')));
    return cut >= 0 ? name.mid(cut + 1) : name;
}

// A fresh owner-only log, so the helper only ever appends to a file of its own.
bool freshLog(const QString &path)
{
    // The removal must come first, because NewOnly refuses to open a file that exists. A link at
    // this path is itself removed, not its target. If the old entry cannot be removed, the open
    // fails and the helper is not launched.
    QFile::remove(path);
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::NewOnly)
        && file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

} // namespace

UpdateService::UpdateService(AppSettings *settings, IDesktopNotifier *hub, QObject *parent)
    : QObject(parent)
    , m_settings(settings)
    , m_hub(hub)
    , m_network(new QNetworkAccessManager(this))
    , m_checkTimer(new QTimer(this))
    , m_checkDeadline(new QTimer(this))
{
    // One deadline covers a whole check, redirects included: checkForUpdates starts it and
    // sendFeedRequest leaves it alone, so a chain of slow hops cannot extend it.
    m_checkDeadline->setSingleShot(true);
    m_checkDeadline->setInterval(kCheckDeadlineMs);
    connect(m_checkDeadline, &QTimer::timeout, this, &UpdateService::onCheckDeadline);
    m_checkTimer->setObjectName(QStringLiteral("updateCheckTimer"));
    m_checkTimer->setSingleShot(false);
    connect(m_checkTimer, &QTimer::timeout, this, [this] { checkForUpdates(false); });
    // TLS errors are never ignored: the ended reply fails the check or download, saying why.
    ApiClient::refuseUntrustedCertificates(m_network);
    EnvironmentProxy::applyTo(m_network);
    if (QCoreApplication *app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, &UpdateService::onAboutToQuit);
}

UpdateService::~UpdateService()
{
    // This queues the running transfer's abort on its thread. It has to precede the closer below,
    // whose call is queued on the same thread and ends its event loop.
    abandonReply();
    if (m_transferThread) {
        // Queued behind the transfers' ends, so each is aborted first; the
        // thread's end deletes what they left.
        auto *closer = new QObject;
        // The QThread object itself belongs to the service's thread, so a call that must run
        // inside the transfer thread needs a receiver that has been moved there.
        closer->moveToThread(m_transferThread);
        QMetaObject::invokeMethod(closer, [closer] {
            closer->deleteLater();
            QThread::currentThread()->quit();
        });
        // The thread is a child of the service and would be destroyed with it; destroying a
        // QThread that still runs is fatal, hence the blocking wait.
        m_transferThread->wait();
    }
}

void UpdateService::setTransferTimeoutsForTesting(int feedMs, int downloadMs)
{
    m_feedTimeoutMs = feedMs;
    m_downloadTimeoutMs = downloadMs;
}

void UpdateService::setCheckLimitsForTesting(int checkDeadlineMs, qint64 unstatedDownloadBytes)
{
    m_checkDeadline->setInterval(checkDeadlineMs);
    m_maxUnstatedDownloadBytes = unstatedDownloadBytes;
}

void UpdateService::setDownloadFloorForTesting(int stretchMs, qint64 floorBytesPerSecond)
{
    m_downloadStretchMs = stretchMs;
    // The floor stays at 1 byte per second or more: 0 or a negative value passed in becomes 1.
    m_downloadFloorBytesPerSecond = qMax<qint64>(1, floorBytesPerSecond);
}

PackageTransfer::Plan UpdateService::transferPlan() const
{
    // Only the limits are filled in here. startTransfer adds the address, the user agent and the
    // size stated by the feed, which belong to one release.
    PackageTransfer::Plan plan;
    plan.timeoutMs = m_downloadTimeoutMs;
    plan.unstatedBound = m_maxUnstatedDownloadBytes;
    plan.stretchMs = m_downloadStretchMs;
    plan.floorBytesPerSecond = m_downloadFloorBytesPerSecond;
    return plan;
}

void UpdateService::setApplyTargetForTesting(qint64 pid, const QString &appPath)
{
    // A pid of 0 or below, or an empty path, makes launchApplyHelper fall back to the running
    // process's own value.
    m_applyPid = pid;
    m_applyAppPath = appPath;
}

bool UpdateService::canCheck() const
{
    return m_state != Checking && m_state != Downloading;
}

bool UpdateService::canRestartToUpdate() const
{
    // The file is looked up on each call because it can vanish from the cache after the state
    // became Ready. In that case automatic checks stop being held back and can fetch the package
    // again.
    return m_state == Ready && !m_verifiedSha256.isEmpty() && !m_installerPath.isEmpty()
        && QFileInfo(m_installerPath).isFile();
}

QString UpdateService::menuLabel() const
{
    switch (m_state) {
    case Checking:
        return tr("Checking for Updates...");
    case Available:
        return tr("Download Update (%1)").arg(availableVersion());
    case Downloading:
        return tr("Downloading Update...");
    case Ready:
        return tr("Restart to Update");
    default:
        return tr("Check for Updates...");
    }
}

QString UpdateService::updatesCacheDir() const
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation))
        .filePath(QStringLiteral("updates"));
}

void UpdateService::setState(State state)
{
    // Repeating the current state emits nothing. The member is set before the signal, so a slot
    // that calls state() or menuLabel() sees the new state.
    if (m_state == state)
        return;
    m_state = state;
    emit stateChanged(state);
}

void UpdateService::fail(const QString &message, bool notify)
{
    // Serves failed checks and failed downloads alike, so checkFinished(false, ...) can also
    // follow a download. The text is stored before setState, so a slot on stateChanged can already
    // read lastError(). Nothing is stopped here: a caller with a reply or deadline still running
    // ends it first.
    m_lastError = message;
    AppLog::instance()->warn(message);
    setState(Error);
    emit checkFinished(false, message);
    if (notify && m_hub)
        m_hub->notifyWarning(tr("Update"), message);
}

void UpdateService::notifySystem(const QString &title, const QString &text)
{
    if (m_hub)
        m_hub->notifySystem(title, text);
}

void UpdateService::dropTransfer()
{
    // The member is cleared before the abort is queued. Reports already on their way compare their
    // transfer with m_transfer and are then ignored. Abort and deletion run on the transfer's own
    // thread, where the object lives.
    PackageTransfer *transfer = m_transfer;
    m_transfer = nullptr;
    if (transfer)
        QMetaObject::invokeMethod(transfer, [transfer] {
            transfer->abort();
            transfer->deleteLater();
        });
}

void UpdateService::abandonReply()
{
    dropTransfer();
    if (!m_reply)
        return;
    QNetworkReply *reply = m_reply;
    // Clearing the pointer and disconnecting come before abort(), because abort() emits finished()
    // at once and onReleasesFinished would take that for the end of a check. deleteLater is needed
    // since this can run inside one of the reply's own signals, as from onFeedProgress.
    m_reply = nullptr;
    reply->disconnect(this);
    reply->abort();
    reply->deleteLater();
}

void UpdateService::startAutomaticChecks()
{
    // A package left from an earlier run is noted even when checks are turned off, since the user
    // can still ask for a check that makes use of it.
    restorePendingInstaller();
    if (!updateChecksEnabled())
        return;
    // The setting is read again when the delay ends, as it can change in those 12 seconds. The
    // repeating timer counts from now too, so its first check comes 4 hours (14400000 ms) after
    // this call, not after the first check.
    QTimer::singleShot(kFirstCheckDelayMs, this, [this] {
        if (updateChecksEnabled())
            checkForUpdates(false);
    });
    m_checkTimer->start(kCheckIntervalMs);
}

void UpdateService::checkForUpdates(bool userInitiated)
{
    if (m_state == Checking)
        return;
    if (m_state == Downloading) {
        // The user who asks hears what is going on rather than nothing.
        if (userInitiated) {
            const QString text = tr("Vorlex %1 is being downloaded.").arg(m_release.version);
            emit checkFinished(true, text);
            notifySystem(tr("Vorlex"), text);
        }
        return;
    }
    // An automatic check leaves a package that is ready to install alone, because Checking would
    // replace the Ready state. A check the user asks for goes ahead in both cases, even with
    // automatic checks turned off.
    if (!userInitiated && ((m_state == Ready && canRestartToUpdate()) || !updateChecksEnabled()))
        return;
    // Remembered until the answer arrives: it decides whether the outcome or a failure of this
    // check raises a notification or is only logged and signalled.
    m_userInitiated = userInitiated;
    m_lastError.clear();
    setState(Checking);
    sendFeedRequest(QUrl(feedApiBaseUrl() + QStringLiteral("/releases?limit=10")), 0);
    m_checkDeadline->start();
}

void UpdateService::sendFeedRequest(const QUrl &url, int redirects)
{
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::UserAgentHeader, userAgent());
    request.setRawHeader("Accept", "application/json");
    // The machine id is for the feed's own server: a redirect elsewhere gets none.
    const QUrl feed(feedApiBaseUrl());
    if (url.scheme() == feed.scheme() && url.host() == feed.host() && url.port(443) == feed.port(443))
        request.setRawHeader("X-Vorlex-Machine-Id", machineId().toUtf8());
    // Redirects are followed here, where each hop's headers are chosen.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setTransferTimeout(m_feedTimeoutMs);
    keepHttp1(request);
    // Ends a feed request still open and also a package transfer, so the service has one network
    // job at a time.
    abandonReply();
    StandardStreams::openMissing();
    m_reply = m_network->get(request);
    // Past twice the cap the network thread stops reading, so a busy GUI
    // thread cannot let an endless feed pile up before the cap is seen.
    boundReadAhead(m_reply, 2 * kMaxFeedBytes);
    // The hop count travels on the reply itself. onReleasesFinished adds one and passes it to the
    // next request, while a new check starts again from 0.
    m_reply->setProperty("redirects", redirects);
    connect(m_reply, &QNetworkReply::downloadProgress, this, &UpdateService::onFeedProgress);
    connect(m_reply, &QNetworkReply::finished, this, &UpdateService::onReleasesFinished);
}

void UpdateService::onCheckDeadline()
{
    if (m_state != Checking || !m_reply)
        return;
    // The proxy's text has to be read before abandonReply, which clears m_reply.
    const QString proxy = EnvironmentProxy::failureText(m_reply);
    abandonReply();
    // Whole seconds are shown, and at least 1: an interval of 60000 ms reads 60 s, one of 500 ms
    // would otherwise read 0 s.
    fail(proxy.isEmpty()
             ? tr("Update check failed: timed out after %1 s.").arg(qMax(1, m_checkDeadline->interval() / 1000))
             : tr("Update check failed: %1").arg(proxy),
         m_userInitiated);
}

void UpdateService::onFeedProgress(qint64 bytesReceived, qint64 bytesTotal)
{
    // Either count can trip the cap: the bytes received so far, or the total the server announces,
    // which stops a large feed early. An unknown total is -1 and passes. Exactly 4 MiB is still
    // accepted.
    if (m_state != Checking || !m_reply || (bytesReceived <= kMaxFeedBytes && bytesTotal <= kMaxFeedBytes))
        return;
    m_checkDeadline->stop();
    abandonReply();
    fail(tr("Update check failed: the release feed is larger than %1 MiB.").arg(kMaxFeedBytes >> 20), m_userInitiated);
}

void UpdateService::onReleasesFinished()
{
    QNetworkReply *reply = m_reply;
    if (!reply)
        return;
    // Cleared before anything else, so the abandonReply inside a following sendFeedRequest does
    // not abort and delete this reply a second time while it is still being read.
    m_reply = nullptr;
    reply->deleteLater();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QUrl location = reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
    if (status >= 300 && status <= 399 && location.isValid() && !location.isEmpty()) {
        const QUrl target = reply->url().resolved(location);
        const int redirects = reply->property("redirects").toInt() + 1;
        // Once a hop was https, the next must be too. The address shown in the message leaves out
        // user info and query, which can carry credentials.
        if (reply->url().scheme() == QLatin1String("https") && target.scheme() != QLatin1String("https")) {
            m_checkDeadline->stop();
            fail(tr("Update check failed: %1")
                     .arg(tr("Refused a redirect to %1: it leaves the secure connection.")
                              .arg(target.toDisplayString(QUrl::RemoveUserInfo | QUrl::RemoveQuery))),
                 m_userInitiated);
            return;
        }
        // With a limit of 5 the fifth redirect is still followed and the sixth ends the check.
        if (redirects > kMaxFeedRedirects) {
            m_checkDeadline->stop();
            fail(tr("Update check failed: %1").arg(tr("more than %1 redirects.").arg(kMaxFeedRedirects)), m_userInitiated);
            return;
        }
        // The check goes on in the Checking state with its deadline still running; only the final
        // answer, below, stops it.
        sendFeedRequest(target, redirects);
        return;
    }
    m_checkDeadline->stop();
    if (const QString unpacked = unpackProblem(reply); !unpacked.isEmpty()) {
        fail(tr("Update check failed: %1").arg(tr("the release feed %1.").arg(unpacked)), m_userInitiated);
        return;
    }
    if (reply->error() != QNetworkReply::NoError) {
        const QString why = ApiClient::failureText(reply);
        fail(tr("Update check failed: %1").arg(why.isEmpty() ? reply->errorString() : why), m_userInitiated);
        return;
    }
    ReleaseInfo release;
    QString error;
    if (!parseLatestRelease(reply->readAll(), &release, &error)) {
        fail(error.isEmpty() ? tr("Could not parse release feed.") : error, m_userInitiated);
        return;
    }
    const QString current = currentVersion();
    // m_release is replaced only by a newer version, so a failed or up-to-date check keeps the
    // release found before.
    if (isVersionNewer(release.version, current)) {
        m_release = release;
        setState(Available);
        AppLog::instance()->info(
            QStringLiteral("Update available: %1 -> %2 (%3)").arg(current, release.version, release.assetName));
        // Emitted before the download begins, so listeners hear of the version before the state
        // moves to Downloading. With automatic download no notification is raised here;
        // storeVerified raises one when the package can be installed.
        emit checkFinished(true, tr("Update %1 is available.").arg(release.version));
        if (shouldAutoDownload())
            beginDownload(release);
        else if (m_userInitiated)
            notifySystem(tr("Update available"), tr("Vorlex %1 is ready to download.").arg(release.version));
        return;
    }
    setState(UpToDate);
    const QString text = tr("Vorlex is up to date (%1).").arg(current);
    AppLog::instance()->info(text);
    emit checkFinished(false, text);
    if (m_userInitiated)
        notifySystem(tr("Vorlex"), text);
}

namespace {

// Why the cache folder was refused, when it is another account's.
QString cacheFolderRefusal(const QString &dir)
{
#ifdef Q_OS_UNIX
    struct stat st {};
    // lstat examines the entry itself, so for a link the owner of the link counts, not that of its
    // target. If the call fails, or the owner is the current user, the general message below is
    // used.
    if (::lstat(QFile::encodeName(dir).constData(), &st) == 0 && st.st_uid != ::geteuid())
        return UpdateService::tr("The update cache folder %1 belongs to another account; it was not used.").arg(dir);
#endif
    return UpdateService::tr("Could not create update cache file.");
}

} // namespace

void UpdateService::downloadUpdate()
{
    if (m_release.downloadUrl.isEmpty()) {
        fail(tr("No download URL for the update."), m_userInitiated);
        return;
    }
    // A second call during a download does nothing. After a failure the same release can be tried
    // again, since fail() leaves m_release as it was.
    if (m_state != Downloading)
        beginDownload(m_release);
}

void UpdateService::beginDownload(const ReleaseInfo &release)
{
    m_release = release;
    abandonReply();
    // Raised before any early return below, so the worker of an earlier download that is still
    // hashing finds its serial out of date and drops its result.
    const quint64 serial = ++m_downloadSerial;
    setState(Downloading);
    // Only a package whose digest the feed publishes is ever kept or installed.
    const QString expected = release.sha256.trimmed().toLower();
    if (expected.isEmpty()) {
        fail(tr("The release publishes no checksum."), true);
        return;
    }
    const QString dir = updatesCacheDir();
    if (!makeOwnerOnlyFolder(dir)) {
        fail(cacheFolderRefusal(dir), true);
        return;
    }
    QString fileName = baseFileName(release.assetName);
    // "." and ".." contain no separator and pass baseFileName, but as paths they would name the
    // cache folder and its parent.
    if (fileName.isEmpty() || fileName == QLatin1String(".") || fileName == QLatin1String(".."))
        fileName = defaultInstallerFileName(release.version);
    const QString finalPath = QDir(dir).filePath(fileName);
    // The suffix keeps an unfinished download from being taken for a package: on Linux the name
    // pattern in restorePendingInstaller must end in ".deb".
    const QString tmpPath = finalPath + QStringLiteral(".tmp");

    // The package at the final path, else one left from an earlier run for this version.
    QStringList candidates{finalPath};
    // Neither version being newer than the other is the test for equality, so they are compared by
    // isVersionNewer's order rather than as text.
    if (!m_restoredPath.isEmpty() && m_restoredPath != finalPath
        && !isVersionNewer(m_restoredVersion, release.version) && !isVersionNewer(release.version, m_restoredVersion))
        candidates.append(m_restoredPath);

    // Hashing a package takes long, so it runs in a worker that holds copies of the paths and the
    // release. The first match wins, which puts the final path before the restored one; an empty
    // result means nothing fits.
    AsyncWork::run<QString>(
        this,
        [candidates, release] {
            for (const QString &path : candidates)
                if (cachedInstallerUsable(path, release))
                    return path;
            return QString();
        },
        [this, serial, release, expected, finalPath, tmpPath](const QString &usable) {
            if (serial != m_downloadSerial || m_state != Downloading)
                return;
            if (!usable.isEmpty()) {
                // A cached package that matches skips the transfer and becomes Ready at once. A
                // user's check in the Ready state can come back this way without a second
                // download.
                m_installerPath = usable;
                m_verifiedSha256 = expected;
                setState(Ready);
                emit updateReady(release.version);
                return;
            }
            startTransfer(release, finalPath, tmpPath, serial);
        });
}

bool UpdateService::cachedInstallerUsable(const QString &path, const ReleaseInfo &release)
{
    const QString expected = release.sha256.trimmed().toLower();
    const QFileInfo info(path);
    if (expected.isEmpty() || !info.isFile() || info.size() == 0)
        return false;
    // The size is compared first because it costs nothing: a file of 20 MB for a release stated as
    // 50 MB is turned down without being read. A stated size of 0 means the feed gave none.
    if (release.size > 0 && info.size() != release.size)
        return false;
    // An unreadable file gives an empty digest, which cannot equal the expected one, as that was
    // found non-empty above.
    return fileSha256Hex(path) == expected;
}

void UpdateService::startTransfer(const ReleaseInfo &release, const QString &finalPath, const QString &tmpPath,
                                  quint64 serial)
{
    // By now the file at the final path, if there is one, has failed the digest comparison in
    // beginDownload, so nothing usable is lost.
    QFile::remove(finalPath);
    QFile::remove(tmpPath);
    abandonReply();

    // The cache file and the transfer's thread are kept for the download.
    StandardStreams::openMissing();
    auto file = std::make_unique<QFile>(tmpPath);
    if (!file->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        fail(tr("Could not create update cache file."), true);
        return;
    }
    // Created for the first download and kept for later ones; the destructor ends it.
    if (!m_transferThread) {
        m_transferThread = new QThread(this);
        m_transferThread->setObjectName(QStringLiteral("updateTransfer"));
        m_transferThread->start();
    }
    PackageTransfer::Plan plan = transferPlan();
    plan.url = QUrl(release.downloadUrl);
    plan.userAgent = userAgent();
    plan.stated = release.size;
    // The file is opened here, so a failure can be reported directly, and then moved, since the
    // transfer uses it on the other thread. Neither it nor the transfer has a parent, because Qt
    // cannot move an object that has one.
    file->moveToThread(m_transferThread);
    auto *transfer = new PackageTransfer;
    transfer->moveToThread(m_transferThread);
    // Set, with the paths and digest, before the start is queued, so even the first report finds
    // its transfer current.
    m_transfer = transfer;
    m_transferTmpPath = tmpPath;
    m_transferFinalPath = finalPath;
    m_transferSha256 = release.sha256;
    m_transferSerial = serial;
    // Reports are posted to the service's thread and checked there against m_transfer, so one
    // queued before dropTransfer has no effect after it. The destructor waits for the transfer's
    // thread, so the service outlives work still running there.
    const QPointer<UpdateService> service(this);
    PackageTransfer::Reports reports;
    reports.progress = [service, transfer](qint64 received, qint64 total) {
        QMetaObject::invokeMethod(
            service.data(),
            [service, transfer, received, total] {
                if (service && service->m_transfer == transfer)
                    service->onDownloadProgress(received, total);
            },
            Qt::QueuedConnection);
    };
    reports.ended = [service, transfer](const QString &writeError, const QString &networkError) {
        QMetaObject::invokeMethod(
            service.data(),
            [service, transfer, writeError, networkError] {
                if (service && service->m_transfer == transfer)
                    service->onDownloadFinished(writeError, networkError);
            },
            Qt::QueuedConnection);
    };
    // Ownership crosses the threads as a raw pointer and is taken up again by the unique_ptr built
    // in the queued call, so that call must run only once.
    QFile *handed = file.release();
    QMetaObject::invokeMethod(transfer, [transfer, plan, handed, reports] {
        transfer->start(plan, std::unique_ptr<QFile>(handed), reports);
    });
}

void UpdateService::onDownloadProgress(qint64 bytesReceived, qint64 bytesTotal)
{
    emit downloadProgress(bytesReceived, bytesTotal);
}

void UpdateService::onDownloadFinished(const QString &writeError, const QString &networkError)
{
    if (!m_transfer)
        return;
    dropTransfer();
    // Copied out of the members because the hashing below answers later, when a newer download may
    // have overwritten them.
    const QString tmpPath = m_transferTmpPath;
    const QString finalPath = m_transferFinalPath;
    const QString expected = m_transferSha256.trimmed().toLower();
    const quint64 serial = m_transferSerial;

    if (!writeError.isEmpty()) {
        QFile::remove(tmpPath);
        fail(tr("Download failed: %1").arg(writeError), true);
        return;
    }
    if (!networkError.isEmpty()) {
        QFile::remove(tmpPath);
        fail(tr("Download failed: %1").arg(networkError), true);
        return;
    }
    const QFileInfo info(tmpPath);
    if (!info.isFile()) {
        fail(tr("Downloaded update file is missing."), true);
        return;
    }
    // Catches a cut-off file before the costly hash: 30000000 bytes received against 50000000
    // stated ends here. The comparison is skipped when the feed gives no size.
    if (m_release.size > 0 && info.size() != m_release.size) {
        QFile::remove(tmpPath);
        fail(tr("Download failed: %1")
                 .arg(tr("received %1 bytes, the release feed states %2").arg(info.size()).arg(m_release.size)),
             true);
        return;
    }
    if (expected.isEmpty()) {
        QFile::remove(tmpPath);
        fail(tr("The release publishes no checksum."), true);
        return;
    }
    // The state stays Downloading while the worker hashes, so checks and further downloads are
    // held off until the digest is known.
    AsyncWork::run<QString>(
        this, [tmpPath] { return fileSha256Hex(tmpPath); },
        [this, serial, tmpPath, finalPath, expected](const QString &digest) {
            if (serial != m_downloadSerial || m_state != Downloading)
                return;
            // An empty digest means the file could not be read, and is reported apart from a file
            // that was read but differs.
            if (digest.isEmpty()) {
                QFile::remove(tmpPath);
                fail(tr("Could not verify the downloaded update."), true);
                return;
            }
            if (digest != expected) {
                QFile::remove(tmpPath);
                fail(tr("Update file checksum mismatch."), true);
                return;
            }
            storeVerified(tmpPath, finalPath, digest);
        });
}

void UpdateService::storeVerified(const QString &tmpPath, const QString &finalPath, const QString &digest)
{
    // QFile::rename does not overwrite an existing file, so the target has to go first. Should the
    // rename still fail, a copy is tried and the temporary file is removed whether or not the copy
    // worked.
    QFile::remove(finalPath);
    if (!QFile::rename(tmpPath, finalPath)) {
        const bool copied = QFile::copy(tmpPath, finalPath);
        QFile::remove(tmpPath);
        if (!copied) {
            fail(tr("Could not store the downloaded update."), true);
            return;
        }
    }
    // Path and digest are set before the state, because a slot on stateChanged may ask
    // canRestartToUpdate() at once and it needs all three.
    m_installerPath = finalPath;
    m_verifiedSha256 = digest;
    setState(Ready);
    emit updateReady(m_release.version);
    const QString text = tr("Vorlex %1 downloaded. Restart to update.").arg(m_release.version);
    AppLog::instance()->info(text);
    notifySystem(tr("Restart to Update"), text);
}

qsizetype UpdateService::choosePendingInstaller(const QList<CachedFile> &files, const QString &current,
                                                const QString &pattern, QString *version)
{
    const QRegularExpression name(pattern, QRegularExpression::CaseInsensitiveOption);
    qsizetype taken = -1;
    QString takenVersion;
    // Keeps the best index so far. With 1.4.0 current and files of 1.5.0, 1.3.0 and 1.6.0, all
    // large enough, index 0 is taken, 1 is skipped as not newer than the current version, and 2
    // replaces 0. Of two equal versions the earlier in the list stays.
    for (qsizetype i = 0; i < files.size(); ++i) {
        // 1048576 bytes are 1 MiB: a file of exactly that size counts, one byte less does not.
        if (files.at(i).size < 1048576)
            continue;
        const QRegularExpressionMatch match = name.match(files.at(i).name);
        if (!match.hasMatch())
            continue;
        const QString candidate = match.captured(1);
        if (!isVersionNewer(candidate, current))
            continue;
        if (taken >= 0 && !isVersionNewer(candidate, takenVersion))
            continue;
        taken = i;
        takenVersion = candidate;
    }
    if (version)
        *version = takenVersion;
    return taken;
}

void UpdateService::restorePendingInstaller()
{
    const QDir dir(updatesCacheDir());
    if (!dir.exists())
        return;
#ifdef Q_OS_WIN
    const QString filter = WindowsUpdateForm::pendingInstallerFilter();
    const QString pattern = WindowsUpdateForm::pendingInstallerPattern();
#else
    const QString filter = QStringLiteral("vorlex_*_amd64.deb");
    // Stricter than the wildcard above: vorlex_1.2.3_amd64.deb yields 1.2.3, while
    // vorlex_1.2.3-rc1_amd64.deb passes the filter and fails here. The first group must remain the
    // version, as choosePendingInstaller reads it.
    const QString pattern = QStringLiteral("^vorlex_([0-9]+(?:\\.[0-9]+)*)_amd64\\.deb$");
#endif
    // Name filters ignore letter case unless told otherwise.
    const QFileInfoList infos = dir.entryInfoList({filter}, QDir::Files | QDir::NoSymLinks);
    QList<CachedFile> files;
    // One entry per listed file, none left out, so the index chosen from this list is also valid
    // for infos.
    for (const QFileInfo &info : infos)
        files.append({info.fileName(), info.size()});
    QString takenVersion;
    const qsizetype taken = choosePendingInstaller(files, currentVersion(), pattern, &takenVersion);
    if (taken < 0)
        return;
    const QString takenPath = infos.at(taken).absoluteFilePath();
    // Not installable yet: nothing of this run has vouched for its digest.
    m_restoredPath = takenPath;
    m_restoredVersion = takenVersion;
    AppLog::instance()->info(QStringLiteral("Restored pending installer %1").arg(takenPath));
}

bool UpdateService::startIfDigestMatches(const QString &path, const QString &verified,
                                         const std::function<bool()> &start)
{
    // Without this test an empty expected digest would equal the empty digest of an unreadable
    // file, and start would run.
    if (verified.isEmpty() || !start)
        return false;
    if (fileSha256Hex(path) != verified)
        return false;
    return start();
}

bool UpdateService::launchApplyHelper()
{
    // True means the helper was handed over, not that the update was installed. On Linux bash
    // takes the word after the script text as $0, so the helper sees the pid as $1 and the digest
    // as $6; the order below must stay in step with what helperScript expects.
    const QString dir = updatesCacheDir();
    if (!makeOwnerOnlyFolder(dir))
        return false;
    const QDir cache(dir);
    const QString log = cache.filePath(QStringLiteral("apply-update.log"));
    if (!freshLog(log))
        return false;
    const qint64 pid = m_applyPid > 0 ? m_applyPid : QCoreApplication::applicationPid();
    const QString app = m_applyAppPath.isEmpty() ? QCoreApplication::applicationFilePath() : m_applyAppPath;
#ifdef Q_OS_WIN
    if (m_verifiedSha256.isEmpty())
        return false;
    const QString script = cache.filePath(QStringLiteral("apply-update.cmd"));
    const QByteArray text = WindowsUpdateForm::applyScript();
    // QSaveFile puts the script under its name only on commit, so a failed write leaves no
    // half-written script there to be run.
    QSaveFile file(script);
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size() || !file.commit())
        return false;
    // The setup runs as the user from the user's own folder: the file must
    // still be the one whose digest this run's feed vouched for, read just
    // before the start. Hashing hundreds of megabytes on the quitting GUI
    // thread would hang the last frame, so a worker does both; the work pool
    // is waited for when the application object goes, so the start happens
    // even after the event loop has ended.
    const QString installer = m_installerPath;
    const QString verified = m_verifiedSha256;
    // Built before the worker starts, so the worker uses copies and reads no members of a service
    // that is shutting down.
    const QString arguments = WindowsUpdateForm::applyCommandLine(script, pid, installer, app, log);
    AsyncWork::run<bool>(
        this,
        [installer, verified, arguments, dir] {
            return startIfDigestMatches(installer, verified, [&] {
                QProcess process;
                process.setProgram(QStringLiteral("cmd.exe"));
                // The command line goes to cmd.exe as one ready string, because cmd.exe has
                // quoting rules of its own that QProcess's normal argument quoting does not
                // follow.
                process.setNativeArguments(arguments);
                process.setWorkingDirectory(dir);
                return process.startDetached();
            });
        },
        [installer](const bool &started) {
            if (!started)
                AppLog::instance()->error(QStringLiteral("Failed to launch updater helper: %1").arg(installer));
        });
    // The digest check and the start are still pending in the worker at this point; if either
    // fails, the caller has already been told true and only the log records it.
    return true;
#else
    StandardStreams::openMissing();
    // The scripts travel as arguments, not files: what runs as root is exactly
    // the text built here, whatever happens in the cache folder meanwhile.
    return QProcess::startDetached(QStringLiteral("/bin/bash"),
                                   {QStringLiteral("-c"), QString::fromUtf8(UpdateScripts::helperScript()),
                                    QStringLiteral("vorlex-update"), QString::number(pid), m_installerPath, app, log,
                                    QString::fromUtf8(UpdateScripts::installScript()), m_verifiedSha256},
                                   dir);
#endif
}

bool UpdateService::applyPendingUpdateOnQuit()
{
    // restartToUpdate launches the helper and then quits, which brings onAboutToQuit here again;
    // the flag keeps a second helper from starting.
    if (m_applyLaunched || !canRestartToUpdate())
        return false;
    if (!launchApplyHelper()) {
        AppLog::instance()->error(QStringLiteral("Failed to launch updater helper: %1").arg(m_installerPath));
        return false;
    }
    m_applyLaunched = true;
    AppLog::instance()->info(
        QStringLiteral("Applying update %1 after this process exits via %2").arg(m_release.version, m_installerPath));
    return true;
}

void UpdateService::restartToUpdate()
{
    if (!canRestartToUpdate())
        return;
    if (applyPendingUpdateOnQuit()) {
        QCoreApplication::quit();
        return;
    }
    // The failure moves the state from Ready to Error, so a later quit does not try the helper
    // again by itself.
    fail(tr("Could not start the updater."), true);
}

void UpdateService::onAboutToQuit()
{
    // Without settings the default mode applies. In a mode not listed below, quitting leaves the
    // package in the cache, while restartToUpdate still installs it, as it does not look at the
    // mode.
    const QString mode = m_settings ? m_settings->stringPref(QStringLiteral("update_mode")) : QStringLiteral("default");
    if (mode == QLatin1String("default") || mode == QLatin1String("silentlyApplyOnQuit")
        || mode == QLatin1String("start"))
        (void)applyPendingUpdateOnQuit();
}
