#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

struct LocalApiResponse {
    bool ok = false;
    int status = 0; // 0 when no reply came
    QString error;
    QString message;
    QJsonObject json;
};

// Client of an agent host's (tunnelled) local API. Blocks the calling thread,
// so it belongs on worker threads; it needs no event loop.
class LocalApiClient final {
public:
    LocalApiClient() = delete;

    [[nodiscard]] static LocalApiResponse request(const QString &host, quint16 port, const QString &token,
                                                  const QByteArray &method, const QString &path,
                                                  const QJsonObject &body, int timeoutMs);
};
