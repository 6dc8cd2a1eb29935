#pragma once

#include <QObject>
#include <QString>

class AppSettings;
class QNetworkAccessManager;
class QNetworkRequest;

// The one client of the backend's REST API. Every operation fills its request
// through prepareRequest, which applies the base URL, the trusted-URL rule and
// the shared header set.
class ApiClient final : public QObject {
    Q_OBJECT
public:
    explicit ApiClient(AppSettings *settings, QObject *parent = nullptr);

    // The version the application reports of itself to the backend.
    [[nodiscard]] static QString applicationVersion();

    // Fills the request for the path (appended to the base URL as text).
    // False, with the reason in `error`, when the request must not be sent.
    [[nodiscard]] bool prepareRequest(QNetworkRequest &request, const QString &path, QString *error = nullptr) const;

private:
    AppSettings *m_settings;
    QNetworkAccessManager *m_network;
};
