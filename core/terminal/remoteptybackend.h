#pragma once

#include "core/terminal/iptybackend.h"

#include <QMutex>
#include <QThread>

#include <optional>

class QTimer;

// The network side of a remote terminal: blocking requests to the host's
// terminal routes, on a thread of its own.
class RemotePtyIo final : public QObject {
    Q_OBJECT
public:
    RemotePtyIo(const QString &host, quint16 port, const QString &token, QObject *parent = nullptr);

public slots:
    void startSession(const QString &workingDirectory, int cols, int rows);
    void writeBytes(const QByteArray &bytes);
    void resizeSession(int cols, int rows);
    void stopSession();

signals:
    void started(const QString &program, bool conpty);
    void startFailed(const QString &error);
    void output(const QString &chunk);
    void exited(int exitCode, const QString &error);
    // The host's word on whether its terminal echoes typed input.
    void echoState(bool echoed);

private slots:
    void poll();

private:
    void hostLost();
    QTimer *m_pollTimer = nullptr;
    QString m_host;
    quint16 m_port = 0;
    QString m_token;
    QString m_terminalId;
    quint64 m_lastSeq = 0;
    bool m_starting = false;
    bool m_running = false;
    bool m_finished = false;
    bool m_pollInFlight = false;
};

// A user terminal on the remote host of an SSH workspace.
class RemotePtyBackend final : public IPtyBackend {
    Q_OBJECT
public:
    RemotePtyBackend(const QString &host, quint16 port, const QString &token, QObject *parent = nullptr);
    ~RemotePtyBackend() override;

    void start(const QString &workingDirectory, int cols, int rows) override;
    bool write(const QByteArray &bytes, QString *error) override;
    void resize(int cols, int rows) override;
    void stop() override;
    [[nodiscard]] bool isRunning() const override;
    [[nodiscard]] bool isStarting() const override;
    [[nodiscard]] bool usingConPty() const override;
    [[nodiscard]] QString workingDirectory() const override;
    // Whether the host's terminal echoes typed input, when the host says.
    [[nodiscard]] std::optional<bool> inputEchoed() const;

private:
    void applyStarted(const QString &program, bool conpty);
    void applyStartFailed(const QString &error);
    void applyOutput(const QString &text);
    void applyExited(int exitCode, const QString &error);

    mutable QMutex m_mutex;
    QThread *m_thread = nullptr; // outlives the backend while a request still blocks it
    RemotePtyIo *m_io = nullptr;
    QString m_workingDirectory;
    bool m_starting = false;
    bool m_running = false;
    bool m_conpty = false;
    bool m_finished = false;
    std::optional<bool> m_echoed;
};
