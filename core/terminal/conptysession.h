#pragma once

#include <QByteArray>
#include <QMutex>
#include <QObject>
#include <QString>

#include <atomic>
#include <memory>

class QTimer;
struct ShellProfile;

// One shell in a Windows pseudo console: the console, the shell process, the
// pipes, a reader thread and an exit waiter. InteractiveShell runs it on a
// thread of its own and drives it through queued calls by name. Output is
// passed on in batches of one 16 ms window, and every started shell reports
// exactly one exit. Outside Windows every start fails.
class ConPtySession final : public QObject {
    Q_OBJECT
public:
    static constexpr int kFlushMs = 16;

    explicit ConPtySession(QObject *parent = nullptr);
    ~ConPtySession() override;

    bool start(const QString &workingDirectory, int cols, int rows, QString *error);
    bool writeBytes(const QByteArray &bytes, QString *error);
    bool writeLine(const QString &line, QString *error);
    void resize(int cols, int rows);
    void stop();
    [[nodiscard]] bool isRunning() const { return m_running.load(); }

    // The command line a shell starts with (the program in quotes, then
    // " -NoLogo" for PowerShell) and its label, the program's file name:
    // the profile's executable, else `comSpec`, else "cmd.exe".
    [[nodiscard]] static QString commandLine(const ShellProfile &profile, const QString &comSpec, QString *label);
    // The system's text of a Windows error code, else "Win32 error %1".
    [[nodiscard]] static QString winError(unsigned long code);

public slots:
    void startSession(const QString &workingDirectory, int cols, int rows);
    void writeBytesQueued(const QByteArray &bytes);
    void resizeQueued(int cols, int rows);
    void stopSession();

signals:
    void started(const QString &shellProgram);
    void startFailed(const QString &error);
    void output(const QString &chunk);
    // The text is always empty.
    void exited(int exitCode, const QString &error);

private slots:
    void deliverOutput(const QByteArray &bytes);
    void flushPendingOutput();
    void onProcessEnded(int exitCode);

private:
    struct Native;
    struct Link;

    bool checkedStart(const QString &workingDirectory, int cols, int rows, QString *error);
    bool startConPty(const QString &workingDirectory, int cols, int rows, QString *error);
    void closeAllAsync();
    void terminateShell();
    void writeRaw(const QByteArray &bytes);

    std::unique_ptr<Native> m_native;
    // The reader's and the waiter's way back, one per started shell; cut
    // when the shell is closed or the session destroyed.
    std::shared_ptr<Link> m_link;
    QTimer *m_flushTimer = nullptr;
    QMutex m_pendingLock;
    QByteArray m_pending;
    QByteArray m_utf8Carry;
    QString m_programLabel;
    QString m_workingDirectory;
    bool m_conPtyInUse = false;
    std::atomic<bool> m_exitReported{false};
    std::atomic<bool> m_running{false};
};
