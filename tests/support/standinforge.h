#pragma once

#include "tests/support/stubhttpserver.h"

#include <QByteArray>
#include <QList>
#include <QString>

// One file of a release.
struct ForgeAsset {
    QString name;
    QByteArray bytes;
    // How the feed names where to fetch it: a download URL, else an
    // attachment uuid, else the asset id (with the release's).
    bool listDownloadUrl = true;
    QString uuid;
    qint64 id = 0;
    // The size the feed states; -1 states the real one.
    qint64 statedSize = -1;
};

// One release of the feed.
struct ForgeRelease {
    QString tag;
    QString name;
    qint64 id = 0;
    bool draft = false;
    bool prerelease = false;
    QString body;
    QList<ForgeAsset> assets;
};

// A stand-in for the code forge that serves the update feed: the releases
// listing in the forge's JSON shape, and each asset under "/downloads/",
// "/attachments/" or the API's asset path. Every request is recorded.
class StandInForge final {
public:
    static constexpr const char *kReleasesPath = "/api/v1/repos/vorlex/vorlex-setup/releases";

    [[nodiscard]] bool listen() { return m_server.listen(); }
    // The origin the update service is pointed at.
    [[nodiscard]] QString origin() const { return m_server.baseUrl(); }
    [[nodiscard]] StubHttpServer &server() { return m_server; }

    // Publishes the releases: the feed and every asset.
    void publish(const QList<ForgeRelease> &releases);
    // The feed's JSON for these releases, as `publish` serves it.
    [[nodiscard]] QByteArray feedJson(const QList<ForgeRelease> &releases) const;
    // Replaces the feed's answer (a stall, an error, a truncated body).
    void answerFeed(const StubHttpResponse &response);
    // Replaces one asset's answer.
    void answerAsset(const QString &name, const StubHttpResponse &response);

    // The "linux-sha256" line for these bytes.
    [[nodiscard]] static QString sha256Line(const QByteArray &bytes);

    [[nodiscard]] int feedRequests() const;
    [[nodiscard]] int assetRequests() const;
    [[nodiscard]] QList<StubHttpRequest> feedRequestList() const;

private:
    [[nodiscard]] QString assetPath(const ForgeRelease &release, const ForgeAsset &asset) const;

    StubHttpServer m_server;
    QHash<QString, QString> m_assetPaths; // asset name -> path it is served at
};
