#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

// The Windows pseudo-console session. On this platform every operation fails;
// nothing creates one.
class ConPtySession final : public QObject {
    Q_OBJECT
public:
    explicit ConPtySession(QObject *parent = nullptr);

    bool start(const QString &workingDirectory, int cols, int rows, QString *error);
    bool writeBytes(const QByteArray &bytes, QString *error);
    bool writeLine(const QString &line, QString *error);
    void resize(int cols, int rows);
    void stop();
    [[nodiscard]] bool isRunning() const { return false; }

public slots:
    void startSession(const QString &workingDirectory, int cols, int rows);
    void writeBytesQueued(const QByteArray &bytes);
    void resizeQueued(int cols, int rows);
    void stopSession();

signals:
    void started(const QString &shellProgram);
    void startFailed(const QString &error);
    void output(const QString &chunk);
    void exited(int exitCode, const QString &error);

private slots:
    void deliverOutput(const QString &chunk);
    void flushPendingOutput();
    void onProcessEnded(int exitCode);
};
