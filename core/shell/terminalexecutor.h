#pragma once

#include "core/shell/shellcommand.h"
#include "core/shell/shellsandbox.h"
#include "core/shell/utf8chunkdecoder.h"

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QProcessEnvironment>
#include <QSet>
#include <QString>
#include <QStringList>
#include <functional>

class EventBus;
class QProcess;
class QSocketNotifier;
class QTimer;

struct TerminalStartRequest {
    QString taskId;
    QString command;
    QString workingDirectory;
    int timeoutMs = 30000;
    QProcessEnvironment environment;
    bool hasEnvironment = false;
    QByteArray stdinData;
    bool closeStdin = true;
    QStringList extraDenyPatterns;
    QStringList allowPrefixes;
    bool denyNetwork = false;
    ShellSandboxLevel sandboxLevel = ShellSandboxLevel::Soft;
    QString restoreSnapshot;
    // False leaves the jobs the command started and did not wait for running
    // after it exits; otherwise they end with it.
    bool endJobsOnExit = true;
    // The most bytes of output, both streams together, passed on through
    // `output`; values below 1 mean kOutputCap. The bus still gets at most
    // kOutputCap bytes of a run.
    qint64 outputCapBytes = 0;
    // Run on the executor's thread before the first event that names the
    // task, and so before the child starts, when set: what the command or a
    // listener may rely on is in place by then.
    std::function<void()> beforeAnnounce;
};

struct TerminalCapturedState {
    QString cwd;
    QString snapshot;
};

// Runs one non-interactive command per key, wrapped in the user's shell, as a
// child process in its own process group under the sandbox level's limits;
// streams its output, enforces a time-out, captures the shell's final
// directory and exported state, and reports the end of every run exactly
// once. Lives on its owner's thread; calls from other threads are carried
// out there and return their result synchronously.
class TerminalExecutor final : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kOutputCap = 524288;
    static constexpr int kStartWaitMs = 3000;
    static constexpr int kMinTimeoutMs = 100;
    // How long a job left behind gets to end on SIGTERM before SIGKILL.
    static constexpr int kJobGraceMs = 3000;
    // After a read of at most kSmallReadBytes, a stream's next read waits
    // this long: a command writing in small chunks is read in a few chunks,
    // not woken for and read after each write.
    static constexpr int kOutputGatherMs = 2;
    static constexpr qint64 kSmallReadBytes = 16 * 1024;

    explicit TerminalExecutor(EventBus *bus, QObject *parent = nullptr);
    ~TerminalExecutor() override;

    // Whether process group `group` holds a process started before `mark`
    // (a bootMark()): a group that emptied since, its number given to a new
    // one, holds only later processes. True where processes cannot be read.
    [[nodiscard]] static bool groupHeldSince(qint64 group, quint64 mark);
    [[nodiscard]] static quint64 bootMark();

    [[nodiscard]] bool start(const TerminalStartRequest &request, QString *error = nullptr);
    void cancel(const QString &taskId);
    [[nodiscard]] bool writeStdin(const QString &taskId, const QByteArray &data, QString *error = nullptr);
    [[nodiscard]] bool isRunning(const QString &taskId) const;
    [[nodiscard]] qint64 processId(const QString &taskId) const;
    [[nodiscard]] TerminalCapturedState takeCapturedState(const QString &taskId);
    // The run goes on in the background: the jobs it leaves behind outlive it.
    void keepJobsOnExit(const QString &taskId);

signals:
    // `onBus`: the chunk lies within the run's first kOutputCap bytes, the
    // share "terminal.output" carries, whether or not a bus is set.
    void output(const QString &taskId, const QString &stream, const QString &chunk, bool onBus);
    // The same output as read, before it is decoded, and emitted before it:
    // every byte kept, in the order the two streams were read.
    void outputBytes(const QString &taskId, const QString &stream, const QByteArray &bytes);
    void finished(const QString &taskId, int exitCode, bool canceled, bool timedOut, const QString &error);
    // Emitted once per run, right after the last output kept before the run's
    // cap; everything the run writes from then on, on either stream, is dropped.
    void outputTruncated(const QString &taskId, const QString &stream);

private:
    struct Session {
        QProcess *process = nullptr;
        QTimer *timeoutTimer = nullptr;
        qint64 outputBytes = 0;
        qint64 outputCap = kOutputCap;
        bool canceled = false;
        bool timedOut = false;
        bool finished = false;
        bool outputTruncated = false;
        bool endJobsOnExit = true;
        // POSIX: the process group; Windows: unused, the job holds the tree.
        qint64 processHandle = 0;
        // Windows: the command's kill-on-close job object, or null.
        void *job = nullptr;
        ShellSpawnPlan plan;
        Utf8ChunkState stdoutDecoder;
        Utf8ChunkState stderrDecoder;
        // POSIX: per stream (stdout, stderr) the read end of the command's
        // pipe (-1 once closed), its notifier, the bytes read from it and
        // the pipe's room.
        int outputFd[2] = {-1, -1};
        QSocketNotifier *outputNotifier[2] = {nullptr, nullptr};
        qint64 outputRead[2] = {0, 0};
        qint64 pipeRoom[2] = {0, 0};
    };

    template <typename Fn>
    auto onOwnThread(Fn fn) const;

    bool startHere(const TerminalStartRequest &request, QString *error);
    bool writeStdinHere(const QString &taskId, const QByteArray &data, QString *error);
    void onOutputReadable(const QString &taskId, QProcess *process, int channel);
    [[nodiscard]] QByteArray takeOutput(Session &session, int channel, bool all);
    static void closeOutput(Session &session, int channel);
    void captureOutput(const QString &taskId, const QString &stream, const QByteArray &bytes);
    void emitOutput(const QString &taskId, const QString &stream, const QString &text, bool toBus);
    void onChildExit(const QString &taskId, int exitCode);
    void onTimeout(const QString &taskId);
    void killProcessTree(Session &session);
    static void closeJob(Session &session, bool endProcesses);
    void endLeftoverJobs(qint64 group);
    void finishRun(const QString &taskId, int exitCode, bool canceled, bool timedOut, const QString &error);
    void publish(const QString &type, const QString &taskId, const QJsonObject &payload);

    EventBus *m_bus = nullptr;
    QHash<QString, Session> m_sessions;
    QHash<QString, TerminalCapturedState> m_capturedStates;
    // A group sent SIGTERM: when, and the process of ours that joined it
    // after (0 when none could) so that its number stays the group's.
    struct Leftover {
        quint64 sent = 0;
        qint64 holder = 0;
    };
    static void endLeftover(qint64 group, const Leftover &leftover);
    QHash<qint64, Leftover> m_leftoverGroups;
};
