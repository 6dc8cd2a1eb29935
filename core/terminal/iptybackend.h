#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

// The shell behind a user terminal: local pseudo-terminal, pipe, remote host
// or memory. Outcomes of start and stop arrive as signals.
class IPtyBackend : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    virtual void start(const QString &workingDirectory, int cols, int rows) = 0;
    virtual bool write(const QByteArray &bytes, QString *error) = 0;
    virtual void resize(int cols, int rows) = 0;
    virtual void stop() = 0;
    [[nodiscard]] virtual bool isRunning() const = 0;
    [[nodiscard]] virtual bool isStarting() const = 0;
    // True when the shell is attached to a real pseudo-terminal (it echoes itself).
    [[nodiscard]] virtual bool usingConPty() const = 0;
    [[nodiscard]] virtual QString workingDirectory() const = 0;

protected:
    // The common refusals of a start; true (with startFailed sent) when refused.
    bool refuseStart(bool busy, const QString &workingDirectory)
    {
        if (busy) {
            emit startFailed(QStringLiteral("Shell already running."));
            return true;
        }
        if (workingDirectory.trimmed().isEmpty()) {
            emit startFailed(QStringLiteral("Working directory is required."));
            return true;
        }
        return false;
    }

signals:
    void starting();
    void started(const QString &program);
    void startFailed(const QString &error);
    void output(const QString &chunk);
    void exited(int exitCode, const QString &error);
};
