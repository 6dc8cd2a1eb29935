// ApiClient: the product inbox and account preference calls.
#include "core/account/apiclient.h"

#include "core/app/standardstreams.h"
#include "core/prefs/prefruntime.h"

#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

namespace {
constexpr qsizetype kLoggedBodyBytes = 200;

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
    StandardStreams::openMissing();
    watch(m_network->get(request), true, [this, tag](const ApiReply::Answer &answer) {
        const int status = answer.status;
        PrefRuntime::logRpc(QStringLiteral("GET"), answer.url, status, answer.body.left(kLoggedBodyBytes));
        ProductInboxResult result;
        result.tag = tag;
        if (answer.unreachable()) {
            result.error = answer.unreachableText(tr("Unable to reach the server."));
            emit productInboxFinished(result);
            return;
        }
        if (success(status) && answer.doc.isObject()) {
            result = ProductInboxResult::fromJson(answer.doc.object());
            result.tag = tag;
        } else {
            result.error = extractErrorMessage(answer.doc, status);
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
    StandardStreams::openMissing();
    watch(m_network->post(request, payload), true, [this, id, event](const ApiReply::Answer &answer) {
        const int status = answer.status;
        PrefRuntime::logRpc(QStringLiteral("POST"), answer.url, status, answer.body.left(kLoggedBodyBytes));
        if (answer.unreachable())
            emit productAckFinished(false, id, event, answer.unreachableText(tr("Unable to reach the server.")));
        else if (success(status))
            emit productAckFinished(true, id, event, QString());
        else
            emit productAckFinished(false, id, event, extractErrorMessage(answer.doc, status));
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
    StandardStreams::openMissing();
    watch(m_network->get(request), true, [this](const ApiReply::Answer &answer) {
        PreferencesResult result;
        result.httpStatus = answer.status;
        PrefRuntime::logRpc(QStringLiteral("GET"), answer.url, result.httpStatus, answer.body.left(kLoggedBodyBytes));
        if (answer.unreachable()) {
            result.error = answer.unreachableText(tr("Unable to reach the server."));
        } else if (success(result.httpStatus) && answer.doc.isObject()) {
            result.ok = true;
            result.preferences = preferencesOf(answer.doc.object());
        } else {
            result.error = extractErrorMessage(answer.doc, result.httpStatus);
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
    StandardStreams::openMissing();
    QNetworkReply *reply = m_network->sendCustomRequest(request, "PATCH", payload);
    watch(reply, true, [this, preferences](const ApiReply::Answer &answer) {
        PreferencesResult result;
        result.sent = preferences;
        result.httpStatus = answer.status;
        PrefRuntime::logRpc(QStringLiteral("PATCH"), answer.url, result.httpStatus, answer.body.left(kLoggedBodyBytes));
        const QJsonDocument &doc = answer.doc;
        // No unreachable text of its own: a failure reads as the status-0
        // fallback, unless the frame knows why the call ended.
        if (!answer.failure.isEmpty()) {
            result.error = answer.failure;
        } else if (!success(result.httpStatus)) {
            result.error = extractErrorMessage(doc, result.httpStatus);
        } else if (doc.isObject()) {
            result.ok = true;
            result.preferences = preferencesOf(doc.object());
        }
        emit preferencesFinished(result);
    });
}
