// ApiClient: the product inbox and account preference calls.
#include "core/account/apiclient.h"

#include "core/prefs/prefruntime.h"

#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

namespace {
constexpr qsizetype kLoggedBodyBytes = 200;

int statusOf(const QNetworkReply *reply)
{
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

QByteArray bodyOf(QNetworkReply *reply)
{
    return reply->isOpen() ? reply->readAll() : QByteArray();
}

bool success(int status)
{
    return status >= 200 && status <= 299;
}

void setBearer(QNetworkRequest &request, const QString &token)
{
    (void)ApiClient::applyCredentials(request, ApiClient::Credentials{token, {}, {}, {}});
}

QJsonObject preferencesOf(const QJsonObject &body)
{
    const QJsonValue value = body.value(QLatin1String("preferences"));
    return value.isObject() ? value.toObject() : QJsonObject();
}
} // namespace

void ApiClient::fetchProductInbox(const QString &accessToken, quint64 tag)
{
    QNetworkRequest request;
    QString error;
    if (!prepareRequest(request, QStringLiteral("/api/v1/notifications/inbox"), &error)) {
        ProductInboxResult refused;
        refused.error = error;
        refused.tag = tag;
        emit productInboxFinished(refused);
        return;
    }
    setBearer(request, accessToken);
    QNetworkReply *reply = m_network->get(request);
    connect(reply, &QNetworkReply::finished, this, [this, reply, tag] {
        reply->deleteLater();
        const int status = statusOf(reply);
        const QByteArray body = bodyOf(reply);
        PrefRuntime::logRpc(QStringLiteral("GET"), reply->url(), status, body.left(kLoggedBodyBytes));
        ProductInboxResult result;
        result.tag = tag;
        if (status == 0 && reply->error() != QNetworkReply::NoError) {
            result.error = tr("Unable to reach the server.");
            emit productInboxFinished(result);
            return;
        }
        const QJsonDocument doc = QJsonDocument::fromJson(body);
        if (success(status) && doc.isObject()) {
            result = ProductInboxResult::fromJson(doc.object());
            result.tag = tag;
        } else {
            result.error = extractErrorMessage(body, status);
        }
        result.httpStatus = status;
        emit productInboxFinished(result);
    });
}

void ApiClient::ackProductNotification(const QString &accessToken, qint64 id, const QString &event)
{
    QNetworkRequest request;
    QString error;
    if (!prepareRequest(request, QStringLiteral("/api/v1/notifications/%1/ack").arg(id), &error)) {
        emit productAckFinished(false, id, event, error);
        return;
    }
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    setBearer(request, accessToken);
    const QByteArray payload = QJsonDocument(QJsonObject{{QStringLiteral("event"), event}}).toJson(QJsonDocument::Compact);
    QNetworkReply *reply = m_network->post(request, payload);
    connect(reply, &QNetworkReply::finished, this, [this, reply, id, event] {
        reply->deleteLater();
        const int status = statusOf(reply);
        const QByteArray body = bodyOf(reply);
        PrefRuntime::logRpc(QStringLiteral("POST"), reply->url(), status, body.left(kLoggedBodyBytes));
        if (status == 0 && reply->error() != QNetworkReply::NoError)
            emit productAckFinished(false, id, event, tr("Unable to reach the server."));
        else if (success(status))
            emit productAckFinished(true, id, event, QString());
        else
            emit productAckFinished(false, id, event, extractErrorMessage(body, status));
    });
}

void ApiClient::fetchPreferences(const QString &accessToken)
{
    QNetworkRequest request;
    QString error;
    if (!prepareRequest(request, QStringLiteral("/api/v1/account/preferences"), &error)) {
        PreferencesResult refused;
        refused.error = error;
        emit preferencesFinished(refused);
        return;
    }
    setBearer(request, accessToken);
    QNetworkReply *reply = m_network->get(request);
    connect(reply, &QNetworkReply::finished, this, [this, reply] {
        reply->deleteLater();
        PreferencesResult result;
        result.httpStatus = statusOf(reply);
        const QByteArray body = bodyOf(reply);
        PrefRuntime::logRpc(QStringLiteral("GET"), reply->url(), result.httpStatus, body.left(kLoggedBodyBytes));
        if (result.httpStatus == 0 && reply->error() != QNetworkReply::NoError) {
            result.error = tr("Unable to reach the server.");
        } else {
            const QJsonDocument doc = QJsonDocument::fromJson(body);
            if (success(result.httpStatus) && doc.isObject()) {
                result.ok = true;
                result.preferences = preferencesOf(doc.object());
            } else {
                result.error = extractErrorMessage(body, result.httpStatus);
            }
        }
        emit preferencesFinished(result);
    });
}

void ApiClient::patchPreferences(const QString &accessToken, const QJsonObject &preferences)
{
    QNetworkRequest request;
    QString error;
    if (!prepareRequest(request, QStringLiteral("/api/v1/account/preferences"), &error)) {
        PreferencesResult refused;
        refused.error = error;
        refused.sent = preferences;
        emit preferencesFinished(refused);
        return;
    }
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    setBearer(request, accessToken);
    const QByteArray payload =
        QJsonDocument(QJsonObject{{QStringLiteral("preferences"), preferences}}).toJson(QJsonDocument::Compact);
    QNetworkReply *reply = m_network->sendCustomRequest(request, "PATCH", payload);
    connect(reply, &QNetworkReply::finished, this, [this, reply, preferences] {
        reply->deleteLater();
        PreferencesResult result;
        result.sent = preferences;
        result.httpStatus = statusOf(reply);
        const QByteArray body = bodyOf(reply);
        PrefRuntime::logRpc(QStringLiteral("PATCH"), reply->url(), result.httpStatus, body.left(kLoggedBodyBytes));
        const QJsonDocument doc = QJsonDocument::fromJson(body);
        if (!success(result.httpStatus)) {
            result.error = extractErrorMessage(body, result.httpStatus);
        } else if (doc.isObject()) {
            result.ok = true;
            result.preferences = preferencesOf(doc.object());
        }
        emit preferencesFinished(result);
    });
}
