#pragma once

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

class EventBus;
class QProcess;
class QTimer;

struct TerminalStartRequest {
    QString taskId;
    QString command;
    QString workingDirectory;
    int timeoutMs = 30000;
    QProcessEnvironment environment;
    bool hasEnvironment = false;
    QByteArray stdinData;
    QStringList extraDenyPatterns;
    QStringList allowPrefixes;
    bool denyNetwork = false;
};

// Runs one non-interactive shell command per key as a child process in its own
// process group, streams its output, enforces a time-out and reports the end
// of every run exactly once.
class TerminalExecutor final : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kOutputCap = 524288;
    static constexpr int kStartWaitMs = 3000;
    static constexpr int kMinTimeoutMs = 100;

    explicit TerminalExecutor(EventBus *bus, QObject *parent = nullptr);
    ~TerminalExecutor() override;

    [[nodiscard]] bool start(const TerminalStartRequest &request, QString *error = nullptr);
    void cancel(const QString &taskId);
    [[nodiscard]] bool isRunning(const QString &taskId) const;

signals:
    void output(const QString &taskId, const QString &stream, const QString &chunk);
    void finished(const QString &taskId, int exitCode, bool canceled, bool timedOut, const QString &error);

private:
    struct Session {
        QProcess *process = nullptr;
        QTimer *timeoutTimer = nullptr;
        qint64 outputBytes = 0;
        bool canceled = false;
        bool timedOut = false;
        bool finished = false;
        qint64 processHandle = 0;
    };

    void captureOutput(const QString &taskId, const QString &stream, const QByteArray &bytes);
    void onChildExit(const QString &taskId, int exitCode);
    void onTimeout(const QString &taskId);
    void killProcessTree(Session &session);
    void finishRun(const QString &taskId, int exitCode, bool canceled, bool timedOut, const QString &error);
    void publish(const QString &type, const QString &taskId, const QJsonObject &payload);

    EventBus *m_bus = nullptr;
    QHash<QString, Session> m_sessions;
};
