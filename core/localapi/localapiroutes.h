#pragma once

// Answer helpers shared by the route files of the local API server.

#include "core/localapi/localapiserver.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <utility>

namespace LocalApiRoutes {

// The client of the request being answered on this thread, as
// `LocalApiServer::authorize` names it ("" for the connection token).
[[nodiscard]] inline QString &currentClient()
{
    thread_local QString client;
    return client;
}

// Binds the client for the scope of a request's work on this thread.
class ClientScope {
public:
    explicit ClientScope(QString client) : m_previous(std::exchange(currentClient(), std::move(client))) {}
    ~ClientScope() { currentClient() = std::move(m_previous); }
    ClientScope(const ClientScope &) = delete;
    ClientScope &operator=(const ClientScope &) = delete;

private:
    QString m_previous;
};

// Whether a thing recorded as `owner`'s is the client's: its own, or its
// folder's when only the folder is known of it.
[[nodiscard]] inline bool ownedBy(const QString &owner, const QString &client)
{
    if (owner == client)
        return true;
    const qsizetype cut = client.indexOf(QChar(u'\0'));
    return !owner.isEmpty() && cut > 0 && QStringView(client).left(cut) == owner;
}

[[nodiscard]] inline QByteArray compact(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

[[nodiscard]] inline QByteArray ok(const LocalHttpRequest &request, const QJsonObject &body, int status = 200,
                                   const QByteArray &reason = "OK")
{
    return LocalApiServer::buildResponse(status, reason, "application/json", compact(body), request.requestId);
}

[[nodiscard]] inline QByteArray error(const LocalHttpRequest &request, int status, const QByteArray &reason,
                                      const QString &code, const QString &message)
{
    return LocalApiServer::jsonError(status, reason, code, message, request.requestId);
}

[[nodiscard]] inline LocalApiReply methodNotAllowed(const LocalHttpRequest &request, const QString &message)
{
    return LocalApiReply::now(
        error(request, 405, "Method Not Allowed", QStringLiteral("method_not_allowed"), message));
}

[[nodiscard]] inline LocalApiReply badRequest(const LocalHttpRequest &request, const QString &code,
                                              const QString &message)
{
    return LocalApiReply::now(error(request, 400, "Bad Request", code, message));
}

[[nodiscard]] inline LocalApiReply notReady(const LocalHttpRequest &request)
{
    return LocalApiReply::now(error(request, 503, "Service Unavailable", QStringLiteral("not_ready"),
                                    QStringLiteral("Service core unavailable")));
}

[[nodiscard]] inline bool isMethod(const LocalHttpRequest &request, const char *method)
{
    return request.method == QLatin1String(method);
}

// Lenient reads of body members: another JSON type reads as the fallback.
[[nodiscard]] inline QString text(const QJsonObject &body, const char *key)
{
    return body.value(QLatin1String(key)).toString();
}

// An integral JSON number that fits 32 bits, else the fallback.
[[nodiscard]] inline int integer(const QJsonObject &body, const char *key, int fallback)
{
    return body.value(QLatin1String(key)).toInt(fallback);
}

} // namespace LocalApiRoutes
