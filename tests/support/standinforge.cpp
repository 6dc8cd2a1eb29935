/*
 * Turns lists of releases into scripted answers of a local HTTP server, so that an update client
 * can read a feed and fetch the assets it names. One path builder serves both the URLs in the feed
 * and the routes that are registered, which keeps the two in step. Publishing comes first, because
 * it also fills the name-to-path map through which a single asset's answer is replaced later. The
 * request counts are worked out afresh from the server's own record.
 */
#include "tests/support/standinforge.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

QString StandInForge::sha256Line(const QByteArray &bytes)
{
    return QStringLiteral("linux-sha256: ")
        + QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

QString StandInForge::assetPath(const ForgeRelease &release, const ForgeAsset &asset) const
{
    // The name stays percent-encoded because the server matches the request target undecoded: "a
    // b.deb" is served at "/downloads/a%20b.deb".
    if (asset.listDownloadUrl)
        return QStringLiteral("/downloads/") + QString::fromLatin1(QUrl::toPercentEncoding(asset.name));
    if (!asset.uuid.isEmpty())
        return QStringLiteral("/attachments/") + asset.uuid;
    // Release id 7 and asset id 3 give kReleasesPath followed by "/7/assets/3".
    return QStringLiteral("%1/%2/assets/%3").arg(QLatin1String(kReleasesPath)).arg(release.id).arg(asset.id);
}

QByteArray StandInForge::feedJson(const QList<ForgeRelease> &releases) const
{
    QJsonArray list;
    for (const ForgeRelease &release : releases) {
        QJsonArray assets;
        for (const ForgeAsset &asset : release.assets) {
            // A stated size of 0 is sent as 0; a negative one gives way to the real byte count.
            QJsonObject a{{QStringLiteral("name"), asset.name},
                          {QStringLiteral("size"), asset.statedSize >= 0 ? asset.statedSize : qint64(asset.bytes.size())}};
            if (asset.listDownloadUrl)
                a.insert(QStringLiteral("browser_download_url"), origin() + assetPath(release, asset));
            if (!asset.uuid.isEmpty())
                a.insert(QStringLiteral("uuid"), asset.uuid);
            if (asset.id > 0)
                a.insert(QStringLiteral("id"), asset.id);
            assets.append(a);
        }
        QJsonObject r{{QStringLiteral("tag_name"), release.tag},
                      {QStringLiteral("name"), release.name},
                      {QStringLiteral("draft"), release.draft},
                      {QStringLiteral("prerelease"), release.prerelease},
                      {QStringLiteral("body"), release.body},
                      {QStringLiteral("html_url"), origin() + QStringLiteral("/vorlex/vorlex-setup/releases/tag/") + release.tag},
                      {QStringLiteral("assets"), assets}};
        if (release.id > 0)
            r.insert(QStringLiteral("id"), release.id);
        list.append(r);
    }
    return QJsonDocument(list).toJson(QJsonDocument::Compact);
}

// Assets with a download URL are routed by name alone, so of two with the same name the one
// published last is served.
void StandInForge::publish(const QList<ForgeRelease> &releases)
{
    m_server.setResponse("GET", QLatin1String(kReleasesPath), StubHttpResponse::json(200, feedJson(releases)));
    for (const ForgeRelease &release : releases) {
        for (const ForgeAsset &asset : release.assets) {
            const QString path = assetPath(release, asset);
            m_assetPaths.insert(asset.name, path);
            StubHttpResponse answer;
            answer.status = 200;
            answer.body = asset.bytes;
            answer.contentType = "application/vnd.debian.binary-package";
            m_server.setResponse("GET", path, answer);
        }
    }
}

void StandInForge::answerFeed(const StubHttpResponse &response)
{
    m_server.setResponse("GET", QLatin1String(kReleasesPath), response);
}

void StandInForge::answerAsset(const QString &name, const StubHttpResponse &response)
{
    // The name must have been published before, or the lookup yields an empty path.
    m_server.setResponse("GET", m_assetPaths.value(name), response);
}

QList<StubHttpRequest> StandInForge::feedRequestList() const
{
    QList<StubHttpRequest> out;
    for (const StubHttpRequest &r : m_server.requests())
        if (r.path == QLatin1String(kReleasesPath))
            out.append(r);
    return out;
}

int StandInForge::feedRequests() const
{
    return int(feedRequestList().size());
}

int StandInForge::assetRequests() const
{
    int n = 0;
    // Anything but the feed counts here, even a path that got the fallback answer.
    for (const StubHttpRequest &r : m_server.requests())
        n += r.path == QLatin1String(kReleasesPath) ? 0 : 1;
    return n;
}
