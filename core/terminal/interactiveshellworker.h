#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

class QProcess;

// The pipe shell used when no pseudo-terminal can be opened. Lives on a
// thread of its own.
class InteractiveShellWorker final : public QObject {
    Q_OBJECT
public:
    explicit InteractiveShellWorker(QObject *parent = nullptr);
    ~InteractiveShellWorker() override;

public slots:
    void startShell(const QString &program, const QStringList &args, const QString &cwd);
    void writeLine(const QString &line);
    void writeBytes(const QByteArray &bytes);
    void stopShell();

signals:
    void shellStarted(const QString &program);
    void shellFailed(const QString &error);
    void outputReady(const QString &chunk);
    void shellExited(int exitCode, const QString &error);

private:
    QProcess *m_process = nullptr;
    QByteArray m_utf8Tail;
};
