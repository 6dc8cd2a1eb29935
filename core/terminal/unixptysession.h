#pragma once

#include <QByteArray>
#include <QMutex>
#include <QObject>
#include <QString>

#include <atomic>

class QSocketNotifier;
class QTimer;

// One interactive shell inside a POSIX pseudo-terminal. Lives on a thread of
// its own; its owner drives it through queued slot calls.
class UnixPtySession final : public QObject {
    Q_OBJECT
public:
    // Stand-ins for tests: a failing master open (to reach the pipe fallback)
    // and a fixed shell program. Both null/empty in the product.
    struct Hooks {
        int (*openMaster)(int flags) = nullptr;
        QString shellProgram;
        // Called with the exited shell's pid before its session is hung up.
        void (*beforeHangUp)(int pid) = nullptr;
    };
    static Hooks &hooks();

    explicit UnixPtySession(QObject *parent = nullptr);
    ~UnixPtySession() override;

    [[nodiscard]] bool isRunning() const { return m_running.load(); }
    // False while a program reads a line with echo off (a password); true
    // when no terminal is open. Safe from any thread.
    [[nodiscard]] bool inputEchoed() const;
    [[nodiscard]] static QString resolveShell();
    [[nodiscard]] static bool slaveNameForMaster(int fd, char *buffer, size_t size);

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
    void onMasterReadable();
    void onMasterWritable();
    void onShellExited();

private:
    bool spawn(const QString &cwd, int cols, int rows, QString *error);
    void applyWinsize(int cols, int rows);
    void closeSession(int exitCode, const QString &error, bool childClosedTerminal = false);
    void flushPendingInput();
    void emitDecoded(const QByteArray &chunk);
    void closeMaster();
    void watchShellExit();
    void stopWatchingShellExit();
    void hangUpSession(int foregroundGroup);

    mutable QMutex m_masterLock; // guards closing the master against inputEchoed()
    int m_master = -1;
    int m_pid = -1;
    // The shell's session (its pid), kept after the shell is reaped: jobs it
    // left behind are still in it.
    int m_sessionId = -1;
    bool m_shellReaped = false;
    // The shell has exited and waits, unreaped, for its session to be hung up.
    bool m_shellExited = false;
    int m_shellStatus = 0;
    int m_pidfd = -1;
    QSocketNotifier *m_exitNotifier = nullptr;
    QTimer *m_exitPoll = nullptr;
    QTimer *m_exitGrace = nullptr;
    QSocketNotifier *m_readNotifier = nullptr;
    QSocketNotifier *m_writeNotifier = nullptr;
    QString m_program;
    QByteArray m_utf8Tail;
    QByteArray m_pendingInput;
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_exitReported{false};
};
