#include "core/account/apiclient.h"

#include "core/settings/appsettings.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

namespace {
constexpr int kDefaultTransferTimeoutMs = 20000;
constexpr int kDebugTransferTimeoutMs = 180000;

void applyHttpPreferences(QNetworkRequest &request, const AppSettings *settings)
{
    const bool disableHttp2 = settings && settings->boolPref(QStringLiteral("http_disable_http2"));
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, !disableHttp2);
    if (request.transferTimeout() > 0)
        return;
    const bool slow = settings && settings->boolPref(QStringLiteral("debug_timeout_prevention"));
    request.setTransferTimeout(slow ? kDebugTransferTimeoutMs : kDefaultTransferTimeoutMs);
}
}

QString ApiClient::applicationVersion()
{
    const QString version = QCoreApplication::applicationVersion();
    return version.isEmpty() ? QStringLiteral(VORLEX_VERSION) : version;
}

ApiClient::ApiClient(AppSettings *settings, QObject *parent)
    : QObject(parent)
    , m_settings(settings)
    , m_network(new QNetworkAccessManager(this))
{
    // TLS errors are never ignored: the aborted reply reports an unreachable server.
    connect(m_network, &QNetworkAccessManager::sslErrors, this,
            [](QNetworkReply *reply, const QList<QSslError> &) { reply->abort(); });
}

bool ApiClient::prepareRequest(QNetworkRequest &request, const QString &path, QString *error) const
{
    const QString base = m_settings ? m_settings->apiBaseUrl() : QString();
    if (!AppSettings::isTrustedApiUrl(base)) {
        if (error)
            *error = tr("HTTPS is required for remote vorlex-server addresses. Loopback HTTP is allowed.");
        return false;
    }
    request.setUrl(QUrl(base + path, QUrl::TolerantMode));
    applyHttpPreferences(request, m_settings);

    const QString version = applicationVersion();
    request.setHeader(QNetworkRequest::UserAgentHeader, QStringLiteral("Vorlex/%1").arg(version));
    request.setRawHeader("X-Vorlex-App-Version", version.toUtf8());
    const QString language = m_settings ? m_settings->language() : QString();
    request.setRawHeader("X-Vorlex-Locale", language.startsWith(QLatin1String("fa"), Qt::CaseInsensitive) ? "fa" : "en");
#ifdef Q_OS_WIN
    request.setRawHeader("X-Vorlex-OS", "windows");
#else
    request.setRawHeader("X-Vorlex-OS", "linux");
#endif
    return true;
}
