#pragma once

#include "core/shell/shellprofile.h"
#include "core/terminal/iptybackend.h"

#include <QStringList>

#include <utility>

class ConPtySession;
class InteractiveShellWorker;
class QThread;
class UnixPtySession;

// A local shell in a pseudo-terminal on a thread of its own, with a pipe
// shell on a second thread when no pseudo-terminal can be opened.
class InteractiveShell : public IPtyBackend {
    Q_OBJECT
public:
    explicit InteractiveShell(QObject *parent = nullptr);
    ~InteractiveShell() override;

    void start(const QString &workingDirectory, int cols, int rows) override;
    bool write(const QByteArray &bytes, QString *error) override;
    void resize(int cols, int rows) override;
    void stop() override;
    [[nodiscard]] bool isRunning() const override { return m_running; }
    [[nodiscard]] bool isStarting() const override { return m_starting; }
    [[nodiscard]] bool usingConPty() const override { return m_ptyInUse; }
    [[nodiscard]] QString workingDirectory() const override { return m_workingDirectory; }

    void requestStart(const QString &workingDirectory, int cols, int rows);
    bool writeBytes(const QByteArray &bytes, QString *error);
    bool writeLine(const QString &line, QString *error);
    [[nodiscard]] QObject *ptyObject() const;
    // False while the pseudo-terminal has echo off (a program reads a password).
    [[nodiscard]] bool inputEchoed() const;
    // The program and arguments of the Windows pipe shell for a profile:
    // PowerShell without its banner, cmd echoing nothing and staying, any
    // other shell as it is, cmd.exe when the profile names no program.
    [[nodiscard]] static std::pair<QString, QStringList> windowsPipeShell(const ShellProfile &profile);

private:
    void ensureWorker();
    void ensurePty();
    void launch();
    void startPipeFallback();
    void onPtyStarted(const QString &label);
    void onPtyFailed(const QString &error);
    void onPtyExited(int exitCode, const QString &error);
    void onWorkerStarted(const QString &label);
    void onWorkerFailed(const QString &error);
    void onWorkerExited(int exitCode, const QString &error);
    [[nodiscard]] bool resumeDeferredStart();

    InteractiveShellWorker *m_worker = nullptr;
    QThread *m_workerThread = nullptr;
#ifdef Q_OS_WIN
    using PtySession = ConPtySession;
#else
    using PtySession = UnixPtySession;
#endif
    PtySession *m_pty = nullptr;
    QThread *m_ptyThread = nullptr;
    QString m_workingDirectory;
    QString m_fallbackProgram;
    int m_cols = 120;
    int m_rows = 30;
    bool m_starting = false;
    bool m_running = false;
    bool m_suppressNextExit = false;
    bool m_ptyInUse = false;
    bool m_fallbackAllowed = false;
    // A pseudo-terminal run whose end has not been reported yet, and a start
    // that waits for it: its late exit must not end the new shell.
    bool m_ptyRunOpen = false;
    bool m_deferredStart = false;
};
