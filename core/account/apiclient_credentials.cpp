// ApiClient: the credentialed request every client of the backend goes through.
#include "core/account/apiclient.h"

#include "core/app/replyreadahead.h"
#include "core/app/standardstreams.h"

#include "core/settings/appsettings.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

bool ApiClient::applyCredentials(QNetworkRequest &request, const Credentials &credentials, QString *error)
{
    const QUrl url = request.url();
    if (!AppSettings::isTrustedApiUrl(url.toString())) {
        if (error)
            *error = tr("HTTPS is required for remote vorlex-server addresses. Loopback HTTP is allowed.");
        return false;
    }
    // Qt's default follows a redirect to another host with every header, and
    // one from http to any http host: only the same scheme, host and port
    // may be followed; anything else ends the reply with InsecureRedirectError.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    if (!credentials.accessToken.isEmpty())
        request.setRawHeader("Authorization", "Bearer " + credentials.accessToken.toUtf8());
    if (!credentials.byokProvider.isEmpty() && !credentials.byokApiKey.isEmpty()) {
        request.setRawHeader("X-Vorlex-Byok-Provider", credentials.byokProvider.toUtf8());
        request.setRawHeader("X-Vorlex-Byok-Api-Key", credentials.byokApiKey.toUtf8());
        if (!credentials.byokBaseUrl.isEmpty())
            request.setRawHeader("X-Vorlex-Byok-Base-Url", credentials.byokBaseUrl.toUtf8());
    }
    return true;
}

QByteArray ApiClient::proxyLoginLine(const QNetworkProxy &proxy)
{
    if (proxy.user().isEmpty())
        return {};
    return "Proxy-Authorization: Basic " + (proxy.user() + QLatin1Char(':') + proxy.password()).toUtf8().toBase64()
        + "\r\n";
}

QNetworkReply *ApiClient::sendCredentialed(QNetworkAccessManager *network, QNetworkRequest request,
                                           const QByteArray &verb, const QByteArray &body,
                                           const Credentials &credentials, QString *error)
{
    if (!network) {
        if (error)
            *error = tr("Unable to reach the server.");
        return nullptr;
    }
    if (!applyCredentials(request, credentials, error))
        return nullptr;
    // Qt's network thread and the kept connections open descriptors.
    StandardStreams::openMissing();
    keepHttp1(request);
    if (verb == "GET")
        return network->get(request);
    if (verb == "POST")
        return network->post(request, body);
    return network->sendCustomRequest(request, verb, body);
}

QString ApiClient::refusedRedirectText(const QNetworkReply *reply)
{
    if (!reply)
        return {};
    // Qt follows a redirect only to http and https; to another scheme
    // (file:, ftp:) it gives up with the redirect's own status.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const bool otherScheme = reply->error() == QNetworkReply::ProtocolUnknownError && status >= 300 && status <= 399;
    if (reply->error() != QNetworkReply::InsecureRedirectError && !otherScheme)
        return {};
    QUrl target = reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
    if (target.isEmpty())
        target = QUrl::fromEncoded(reply->rawHeader("Location"));
    const QString where = target.isValid() && !target.isEmpty()
        ? reply->url().resolved(target).toDisplayString(QUrl::RemoveUserInfo | QUrl::RemoveQuery)
        : tr("another address");
    if (otherScheme)
        return tr("Refused a redirect to %1: only http and https addresses are followed.").arg(where);
    return tr("Refused a redirect to %1: the credentials go only to the server they were sent to.")
        .arg(where);
}
