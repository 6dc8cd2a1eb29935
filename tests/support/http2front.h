#pragma once

// nginx on 127.0.0.1 speaking HTTP/2 (and HTTP/1.1) over TLS in front of a
// plain HTTP peer, with the certificate of a TestTls folder; each runs as a
// child of the test and is ended with it.

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <memory>

class Http2Front final {
public:
    Http2Front() = default;
    Http2Front(const Http2Front &) = delete;
    Http2Front &operator=(const Http2Front &) = delete;
    ~Http2Front()
    {
        for (QProcess *process : {m_nginx.get(), m_peer.get()}) {
            if (process && process->state() != QProcess::NotRunning) {
                process->kill();
                process->waitForFinished(5000);
            }
        }
    }

    // `tlsFolder` holds server.crt and server.key; `peerPort` the plain peer.
    [[nodiscard]] bool start(const QString &tlsFolder, quint16 peerPort)
    {
        const QString nginx = QStandardPaths::findExecutable(QStringLiteral("nginx"), {QStringLiteral("/usr/sbin")});
        if (nginx.isEmpty()) {
            error = QStringLiteral("nginx is not installed (scripts/deps.sh installs it)");
            return false;
        }
        QTcpServer probe;
        if (!probe.listen(QHostAddress::LocalHost)) {
            error = QStringLiteral("no free port");
            return false;
        }
        m_port = probe.serverPort();
        probe.close();
        const QString dir = tlsFolder;
        QDir(dir).mkpath(QStringLiteral("nginx-tmp"));
        const QString conf = QStringLiteral(
            "daemon off; master_process off; worker_processes 1; pid %1/nginx.pid; error_log %1/nginx-error.log;\n"
            "events { worker_connections 64; }\n"
            "http {\n"
            "  access_log off;\n"
            "  client_body_temp_path %1/nginx-tmp; proxy_temp_path %1/nginx-tmp; fastcgi_temp_path %1/nginx-tmp;\n"
            "  uwsgi_temp_path %1/nginx-tmp; scgi_temp_path %1/nginx-tmp;\n"
            "  server {\n"
            "    listen 127.0.0.1:%2 ssl http2;\n"
            "    ssl_certificate %1/server.crt; ssl_certificate_key %1/server.key;\n"
            "    location / { proxy_pass http://127.0.0.1:%3; proxy_http_version 1.1; proxy_buffering off;\n"
            "                 proxy_request_buffering off; proxy_read_timeout 120s; }\n"
            "  }\n"
            "}\n")
                                 .arg(dir)
                                 .arg(m_port)
                                 .arg(peerPort);
        QFile file(dir + QStringLiteral("/nginx.conf"));
        if (!file.open(QIODevice::WriteOnly) || file.write(conf.toUtf8()) < 0) {
            error = QStringLiteral("cannot write nginx.conf");
            return false;
        }
        file.close();
        m_nginx = std::make_unique<QProcess>();
        m_nginx->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_nginx->start(nginx, {QStringLiteral("-e"), dir + QStringLiteral("/nginx-error.log"), QStringLiteral("-p"), dir,
                               QStringLiteral("-c"), dir + QStringLiteral("/nginx.conf")});
        if (!m_nginx->waitForStarted(10000)) {
            error = QStringLiteral("nginx did not start");
            return false;
        }
        const bool up = QTest::qWaitFor(
            [this] {
                QTcpSocket socket;
                socket.connectToHost(QHostAddress::LocalHost, m_port);
                return socket.waitForConnected(200);
            },
            15000);
        if (!up)
            error = QStringLiteral("nginx does not listen: ") + readLog(dir);
        return up;
    }

    // A peer that answers every request with an endless body, from a
    // process of its own: it goes on while the test's thread is held.
    // With `connect` it sends Connect frames, else blanks.
    [[nodiscard]] bool startEndlessPeer(const QString &script, bool connect, quint16 *port)
    {
        return startEndlessPeer(script, connect ? QStringLiteral("connect") : QStringLiteral("blanks"), port);
    }
    // `kind`: "connect", "events" or "blanks".
    [[nodiscard]] bool startEndlessPeer(const QString &script, const QString &kind, quint16 *port)
    {
        m_peer = std::make_unique<QProcess>();
        m_peer->start(QStringLiteral("python3"), {script, kind});
        if (!m_peer->waitForStarted(10000) || !QTest::qWaitFor([this] { return m_peer->canReadLine(); }, 15000)) {
            error = QStringLiteral("the endless peer did not start");
            return false;
        }
        *port = quint16(m_peer->readLine().trimmed().toUInt());
        return *port != 0;
    }

    // Waits until the peer has sent at least `mib` MiB.
    [[nodiscard]] bool waitSent(int mib)
    {
        return QTest::qWaitFor([this, mib] { return sentMib() >= mib; }, 20000);
    }
    // The MiB the peer has said it sent so far, without waiting.
    [[nodiscard]] int sentMib()
    {
        while (m_peer->canReadLine())
            m_sentMib = m_peer->readLine().trimmed().toInt();
        return m_sentMib;
    }

    [[nodiscard]] QString baseUrl() const { return QStringLiteral("https://127.0.0.1:%1").arg(m_port); }
    QString error;

private:
    static QString readLog(const QString &dir)
    {
        QFile log(dir + QStringLiteral("/nginx-error.log"));
        return log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll().right(600)) : QString();
    }

    std::unique_ptr<QProcess> m_nginx;
    std::unique_ptr<QProcess> m_peer;
    quint16 m_port = 0;
    int m_sentMib = 0;
};
