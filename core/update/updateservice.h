#pragma once

#include "core/update/packagetransfer.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>

class AppSettings;
class IDesktopNotifier;
class QNetworkAccessManager;
class QNetworkReply;
class QThread;
class QTimer;

// Keeps the Linux build up to date: reads the release feed, compares
// versions, downloads the amd64 Debian package into the owner-only update
// cache and verifies it against the feed's published SHA-256, then installs
// it after the program exits through a generated helper. Nothing becomes
// installable unless its digest matched a feed read in this run, and the
// install script checks it once more, as root, on its own copy.
class UpdateService final : public QObject {
    Q_OBJECT
public:
    enum State { Idle = 0, Checking = 1, Available = 2, Downloading = 3, Ready = 4, UpToDate = 5, Error = 6 };
    Q_ENUM(State)

    struct ReleaseInfo {
        QString version;
        QString tag;
        QString downloadUrl;
        QString assetName;
        qint64 size = 0;
        QString htmlUrl;
        QString sha256;
    };

    static constexpr int kFirstCheckDelayMs = 12000;
    static constexpr int kCheckIntervalMs = 14400000;
    // Transfer time-outs: Qt's limit is on inactivity, so a slow but moving
    // download goes on while a stalled one ends.
    static constexpr int kFeedTimeoutMs = 20000;
    static constexpr int kDownloadTimeoutMs = 60000;
    // A feed that trickles in never trips the inactivity limit: the whole
    // check has a deadline of its own, and the feed a size cap.
    static constexpr int kCheckDeadlineMs = 60000;
    static constexpr qint64 kMaxFeedBytes = qint64(4) << 20;
    // A package whose size neither the feed nor the server states is not
    // taken past this.
    static constexpr qint64 kMaxUnstatedDownloadBytes = qint64(512) << 20;
    // A download that trickles in never trips the inactivity limit either:
    // every stretch of it must bring the floor rate's worth, whatever its size.
    static constexpr int kDownloadStretchMs = 60000;
    static constexpr qint64 kDownloadFloorBytesPerSecond = 64 * 1024;
    // What Qt's network thread may read of the package ahead of the file.
    static constexpr qint64 kDownloadReadAheadBytes = qint64(1) << 20;
    // Redirects the feed request follows.
    static constexpr int kMaxFeedRedirects = 5;

    UpdateService(AppSettings *settings, IDesktopNotifier *hub, QObject *parent = nullptr);
    ~UpdateService() override;

    [[nodiscard]] State state() const { return m_state; }
    [[nodiscard]] QString availableVersion() const { return m_release.version; }
    [[nodiscard]] QString downloadedInstallerPath() const { return m_installerPath; }
    [[nodiscard]] QString lastError() const { return m_lastError; }
    [[nodiscard]] bool canCheck() const;
    [[nodiscard]] bool canRestartToUpdate() const;
    [[nodiscard]] QString menuLabel() const;

    [[nodiscard]] static QString releasesApiBaseUrl();
    [[nodiscard]] static QString releasesHtmlUrl();
    [[nodiscard]] static QString missingInstallerError();
    [[nodiscard]] static QString stripVersionPrefix(const QString &text);
    [[nodiscard]] static QStringList normalizeVersionParts(const QString &text);
    [[nodiscard]] static bool isVersionNewer(const QString &candidate, const QString &current);
    [[nodiscard]] static int installerAssetScore(const QString &name);
    [[nodiscard]] static QString pickInstallerAssetName(const QString &name);
    [[nodiscard]] static QString defaultInstallerFileName(const QString &version);
    [[nodiscard]] static QString extractReleaseSha256(const QString &body);
    struct CachedFile {
        QString name;
        qint64 size = 0;
    };
    // Of the cached files, the index of the newest whose name matches the
    // pattern (case ignored, the version captured), of at least 1 MiB and
    // newer than `current`; -1 when none. Its version in `version`.
    [[nodiscard]] static qsizetype choosePendingInstaller(const QList<CachedFile> &files, const QString &current,
                                                          const QString &pattern, QString *version);
    // Lower-case hex SHA-256 of the file, read in blocks; empty when it
    // cannot be read. Blocking: the service calls it off the GUI thread.
    [[nodiscard]] static QString fileSha256Hex(const QString &path);
    // Runs `start` only when the file's digest, read now, is `verified`
    // (never when that is empty); its result, else false. Blocking: hashes.
    static bool startIfDigestMatches(const QString &path, const QString &verified, const std::function<bool()> &start);

    [[nodiscard]] bool parseLatestRelease(const QByteArray &data, ReleaseInfo *out, QString *error) const;
    [[nodiscard]] bool updateChecksEnabled() const;
    [[nodiscard]] bool shouldAutoDownload() const;
    [[nodiscard]] QString machineId() const;
    [[nodiscard]] QString updatesCacheDir() const;
    // Whether a file in the cache can stand for the release's package: it
    // needs the release's published digest and must match it (and the size,
    // when the feed gives one). Blocking, like fileSha256Hex.
    [[nodiscard]] static bool cachedInstallerUsable(const QString &path, const ReleaseInfo &release);

    // Test seams: the forge origin (tests serve a stand-in on loopback), the
    // transfer time-outs, and the process the helper waits on and restarts.
    // The program itself never calls them.
    void setForgeOriginForTesting(const QString &origin) { m_forgeOrigin = origin; }
    void setTransferTimeoutsForTesting(int feedMs, int downloadMs);
    void setCheckLimitsForTesting(int checkDeadlineMs, qint64 unstatedDownloadBytes);
    void setDownloadFloorForTesting(int stretchMs, qint64 floorBytesPerSecond);
    void setApplyTargetForTesting(qint64 pid, const QString &appPath);

public slots:
    void startAutomaticChecks();
    void checkForUpdates(bool userInitiated = false);
    void downloadUpdate();
    void restartToUpdate();
    bool applyPendingUpdateOnQuit();

signals:
    void stateChanged(UpdateService::State state);
    void downloadProgress(qint64 bytesReceived, qint64 bytesTotal);
    void updateReady(const QString &version);
    void checkFinished(bool updateAvailable, const QString &message);

private slots:
    void onReleasesFinished();
    void onDownloadFinished(const QString &writeError, const QString &networkError);
    void onDownloadProgress(qint64 bytesReceived, qint64 bytesTotal);
    void onAboutToQuit();

private:
    void setState(State state);
    void fail(const QString &message, bool notify);
    void beginDownload(const ReleaseInfo &release);
    void startTransfer(const ReleaseInfo &release, const QString &finalPath, const QString &tmpPath, quint64 serial);
    void storeVerified(const QString &tmpPath, const QString &finalPath, const QString &digest);
    void restorePendingInstaller();
    bool launchApplyHelper();
    void abandonReply();
    void dropTransfer();
    // The transfer's limits as this service holds them.
    [[nodiscard]] PackageTransfer::Plan transferPlan() const;
    void onCheckDeadline();
    // The feed request, to the feed itself or a redirect's target; the
    // machine id goes only to the feed's own origin.
    void sendFeedRequest(const QUrl &url, int redirects);
    void onFeedProgress(qint64 bytesReceived, qint64 bytesTotal);
    [[nodiscard]] QString forgeOrigin() const;
    [[nodiscard]] QString feedApiBaseUrl() const;
    void notifySystem(const QString &title, const QString &text);

    QPointer<AppSettings> m_settings;
    IDesktopNotifier *m_hub;
    QNetworkAccessManager *m_network;
    QPointer<QNetworkReply> m_reply;
    // The package download, on a thread of its own; its file's paths and
    // digest wait here for its end.
    QThread *m_transferThread = nullptr;
    PackageTransfer *m_transfer = nullptr;
    QString m_transferTmpPath;
    QString m_transferFinalPath;
    QString m_transferSha256;
    quint64 m_transferSerial = 0;
    QTimer *m_checkTimer;
    QTimer *m_checkDeadline;
    State m_state = Idle;
    bool m_userInitiated = false;
    bool m_applyLaunched = false;
    ReleaseInfo m_release;
    QString m_installerPath;
    // The digest the installer matched, from a feed read in this run; the
    // install script checks its copy against it.
    QString m_verifiedSha256;
    QString m_lastError;
    // A package found in the cache at start: installable only once a check
    // of this run names its version with a digest it matches.
    QString m_restoredPath;
    QString m_restoredVersion;
    // Moves on with every download started, so late answers of an abandoned one are dropped.
    quint64 m_downloadSerial = 0;
    QString m_forgeOrigin;
    int m_feedTimeoutMs = kFeedTimeoutMs;
    int m_downloadTimeoutMs = kDownloadTimeoutMs;
    qint64 m_maxUnstatedDownloadBytes = kMaxUnstatedDownloadBytes;
    int m_downloadStretchMs = kDownloadStretchMs;
    qint64 m_downloadFloorBytesPerSecond = kDownloadFloorBytesPerSecond;
    qint64 m_applyPid = 0;
    QString m_applyAppPath;
};
