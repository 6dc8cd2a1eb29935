#pragma once

#include <QAbstractSocket>
#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QProcessEnvironment>
#include <QString>
#include <QUrl>

class QNetworkAccessManager;
class QNetworkReply;

// The proxy the environment names for a web address, by curl's rules:
// `http_proxy` (never `HTTP_PROXY`, which a CGI server fills from a request
// header), `https_proxy` or `HTTPS_PROXY`, then `all_proxy` or `ALL_PROXY`;
// `no_proxy` or `NO_PROXY` lists the hosts reached directly. Every HTTP
// client of the program takes them, so it goes the way curl and git go.
class EnvironmentProxy final : public QNetworkProxyFactory {
public:
    struct Choice {
        // No proxy: the host is reached directly.
        bool direct = true;
        // The proxy is named but cannot be used; `problem` says why.
        QString problem;
        // The variable that named it and its address without credentials.
        QString variable;
        QString display;
        QNetworkProxy proxy;
        // "host:port" of the address the proxy is asked to reach.
        QString target;
    };

    explicit EnvironmentProxy(const QProcessEnvironment &environment);

    // What the environment chooses for a web address.
    [[nodiscard]] static Choice choose(const QUrl &url, const QProcessEnvironment &environment);
    // Whether a `no_proxy` list names the host.
    [[nodiscard]] static bool noProxyCovers(const QString &host, const QString &noProxy);

    // Gives a manager the rules of this process's environment. Each manager
    // is given them: Qt's application-wide choice never sends a loopback
    // address through a proxy, curl's does. A SOCKS5 proxy's greeting is
    // also checked for a request not sent after a short while (see the
    // source).
    static void applyTo(QNetworkAccessManager *network);
    // The choice of this process's environment.
    [[nodiscard]] static Choice environmentChoice(const QUrl &url);
    // A failure that happened at the proxy, said with its address: empty
    // when the reply did not fail there. Of a reply still running, or ended
    // by its client's time-out: whether the proxy left it unanswered.
    [[nodiscard]] static QString failureText(const QNetworkReply *reply);
    // A socket's failure at the proxy the choice names, said with its
    // address: empty when the error is not one of the proxy's.
    [[nodiscard]] static QString socketFailureText(const Choice &choice, QAbstractSocket::SocketError error,
                                                   const QString &detail);

    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery &query) override;

private:
    QProcessEnvironment m_environment;
};
