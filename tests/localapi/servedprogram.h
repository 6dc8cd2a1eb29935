/*
 * Starts the built program as a child process and talks to its local API over a loopback socket,
 * blocking the caller instead of running an event loop. ServedProgram reads the port from the JSON
 * line the child prints first and takes the token from that line or from a file; both then go to a
 * ServedConnection. The connection writes requests, collects bytes in a buffer and cuts whole
 * answers out of it by their Content-Length. Failures are not thrown: they show as a status of 0
 * or as isServing() being false, so a test has to check these.
 */
#pragma once

// The built program serving its local API in a process of its own, and a
// plain blocking HTTP/1.1 client for it.

#include "tests/support/testenv.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>

struct ServedAnswer {
    // Stays 0 when no whole answer arrived, which sets a timeout or a lost connection apart from
    // any HTTP status.
    int status = 0;
    QByteArray head;
    QByteArray body;
    [[nodiscard]] QJsonObject json() const { return QJsonDocument::fromJson(body).object(); }
    [[nodiscard]] QString code() const
    {
        // Each missing level gives an empty object, so a body without an error, or one that is not
        // JSON, yields an empty string.
        return json().value(QStringLiteral("error")).toObject().value(QStringLiteral("code")).toString();
    }
    [[nodiscard]] QString message() const
    {
        return json().value(QStringLiteral("error")).toObject().value(QStringLiteral("message")).toString();
    }
};

// One kept-open connection; requests go one after the other.
class ServedConnection {
public:
    // Does not connect yet; the first send() does.
    ServedConnection(quint16 port, QString token)
        : m_port(port), m_token(std::move(token))
    {
    }

    // Writes one request without waiting for its answer.
    bool send(const QByteArray &method, const QString &target, const QByteArray &body = {},
              const QList<QPair<QByteArray, QByteArray>> &headers = {})
    {
        // Connects on first use, and again if the connection has closed since.
        if (m_socket.state() != QAbstractSocket::ConnectedState) {
            m_socket.connectToHost(QStringLiteral("127.0.0.1"), m_port);
            if (!m_socket.waitForConnected(10000))
                return false;
        }
        QByteArray request = method + ' ' + target.toUtf8() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        // An empty token leaves the header out, for requests that are meant to carry none.
        if (!m_token.isEmpty())
            request += "Authorization: Bearer " + m_token.toUtf8() + "\r\n";
        for (const auto &[name, value] : headers)
            request += name + ": " + value + "\r\n";
        // The length is sent for an empty body too, as 0, so the server knows where the request
        // ends.
        request += "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
        m_socket.write(request);
        // waitForBytesWritten() also returns false when nothing is left to write, so an empty
        // write queue counts as success.
        return m_socket.waitForBytesWritten(10000) || m_socket.bytesToWrite() == 0;
    }

    // The next whole answer on the connection.
    ServedAnswer receive(int timeoutMs = 30000)
    {
        const QDeadlineTimer deadline(timeoutMs);
        while (!deadline.hasExpired()) {
            // The buffer is searched before the socket is read: when two answers arrive together,
            // the second call finds its answer here without waiting.
            const qsizetype end = m_buffer.indexOf("\r\n\r\n");
            if (end >= 0) {
                ServedAnswer answer;
                answer.head = m_buffer.left(end);
                answer.status = answer.head.split(' ').value(1).toInt();
                // The leading line break ties the match to the start of a header, so
                // `X-Content-Length` does not match. Without the header the capture is empty and
                // the length becomes 0.
                static const QRegularExpression lengthRe(QStringLiteral("(?i)\r\ncontent-length:\\s*(\\d+)"));
                const qsizetype length = lengthRe.match(QString::fromLatin1(answer.head)).captured(1).toLongLong();
                // With the blank line at 100 and a length of 20, 124 bytes are needed. Anything
                // beyond them stays in the buffer for the next call.
                if (m_buffer.size() >= end + 4 + length) {
                    answer.body = m_buffer.mid(end + 4, length);
                    m_buffer.remove(0, end + 4 + length);
                    return answer;
                }
            }
            // A closed connection cannot complete a partial answer, so there is no point in
            // waiting for the deadline.
            if (m_socket.state() != QAbstractSocket::ConnectedState && m_socket.bytesAvailable() == 0)
                break;
            if (m_socket.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime()))))
                m_buffer += m_socket.readAll();
        }
        return {};
    }

    ServedAnswer request(const QByteArray &method, const QString &target, const QByteArray &body = {},
                         const QList<QPair<QByteArray, QByteArray>> &headers = {}, int timeoutMs = 30000)
    {
        // The timeout covers the answer only; connecting and writing have their own limits of 10
        // seconds each.
        if (!send(method, target, body, headers))
            return {};
        return receive(timeoutMs);
    }

    ServedAnswer post(const QString &target, const QJsonObject &body)
    {
        return request("POST", target, QJsonDocument(body).toJson(QJsonDocument::Compact));
    }

    // Bytes read directly from this socket do not reach m_buffer, so receive() will not see them.
    QTcpSocket &socket() { return m_socket; }

private:
    quint16 m_port = 0;
    QString m_token;
    QTcpSocket m_socket;
    QByteArray m_buffer;
};

// The program serving until the test ends it by its own process id: plain
// headless serving (token from the owner-only file) or host mode (token from
// the handshake line).
class ServedProgram {
public:
    enum class Mode { Headless, Host };

    // `more` is added to the command line (a host's fixed port and token).
    explicit ServedProgram(Mode mode, const QProcessEnvironment &extra = {}, const QStringList &more = {})
    {
        // The child inherits this process's environment, with the entries of `extra` added or
        // replacing it.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const QString &key : extra.keys())
            env.insert(key, extra.value(key));
        m_process.setProcessEnvironment(env);
        // Keeps error output apart from the line that is parsed as JSON below.
        m_process.setProcessChannelMode(QProcess::SeparateChannels);
        // Port 0 lets the system choose a free port, so the real one has to be read from the first
        // line.
        QStringList args = mode == Mode::Host
            ? QStringList{QStringLiteral("--headless"), QStringLiteral("--host"), QStringLiteral("--api-port"),
                          QStringLiteral("0")}
            : QStringList{QStringLiteral("--headless"), QStringLiteral("serve"), QStringLiteral("--api-port"),
                          QStringLiteral("0")};
        args += more;
        m_process.start(vorlexBinary(), args);
        // Blocks until the child has printed a line, ended or used up its 30 seconds. Without a
        // line the object is empty and the port stays 0.
        const QJsonObject first = QJsonDocument::fromJson(firstLine()).object();
        if (mode == Mode::Host) {
            m_port = quint16(first.value(QStringLiteral("port")).toInt());
            m_token = first.value(QStringLiteral("token")).toString();
            return;
        }
        m_port = quint16(first.value(QStringLiteral("status")).toObject().value(QStringLiteral("local_api")).toObject()
                             .value(QStringLiteral("port")).toInt());
        const QString tokenPath =
            qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/Vorlex/Vorlex/local-api/%1.token").arg(m_port);
        const QDeadlineTimer deadline(10000);
        // The token file may appear after the first line or still be empty when opened, so it is
        // tried again for up to 10 seconds. Waiting on the child's output serves as the pause
        // between tries.
        while (!deadline.hasExpired()) {
            QFile file(tokenPath);
            if (file.open(QIODevice::ReadOnly)) {
                m_token = QString::fromUtf8(file.readAll()).trimmed();
                if (!m_token.isEmpty())
                    break;
            }
            m_process.waitForReadyRead(50);
        }
    }
    ~ServedProgram() { stop(); }

    [[nodiscard]] bool isServing() const
    {
        // The constructor reports nothing itself, so this is the check to make after it.
        return m_port != 0 && !m_token.isEmpty() && m_process.state() == QProcess::Running;
    }
    [[nodiscard]] quint16 port() const { return m_port; }
    [[nodiscard]] QString token() const { return m_token; }
    [[nodiscard]] qint64 pid() const { return m_process.processId(); }
    QProcess &process() { return m_process; }

    void stop()
    {
        // Lets the destructor follow an explicit stop() without effect.
        if (m_process.state() == QProcess::NotRunning)
            return;
        // Asks the program to end first and kills it only after 10 seconds, so stopping can take
        // about 15 seconds at most.
        m_process.terminate();
        if (!m_process.waitForFinished(10000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

private:
    QByteArray firstLine()
    {
        const QDeadlineTimer deadline(30000);
        // Also ends when the child exits, so a program that fails at once does not cost the full
        // 30 seconds. The wait is kept at 1 ms or more.
        while (!m_process.canReadLine() && m_process.state() != QProcess::NotRunning && !deadline.hasExpired())
            m_process.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
        return m_process.canReadLine() ? m_process.readLine() : QByteArray();
    }

    QProcess m_process;
    quint16 m_port = 0;
    QString m_token;
};
