#pragma once

#include "core/events/textcut.h"
#include "core/shell/shellsandbox.h"

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class EventBus;
class QFile;
class QThread;
class ShellLogWriter;
class QTimer;
class TaskManager;
class TerminalExecutor;

struct ShellOutputNotifyConfig {
    QString pattern;
    QString reason;
    int debounceMs = 5000;
    int maxNotifications = 20;
    int firedCount = 0;
    qint64 lastFiredAtMs = 0;
};

struct ShellSessionRecord {
    QString id;
    QString command;
    QString cwd;
    QString description;
    QString conversationId;
    QString agentTaskId;
    // The agent's tool call that runs the command; its output belongs to that call's row.
    QString toolCallId;
    QString stdoutText;
    QString stderrText;
    QString outputFilePath;
    // Ran with the state earlier commands of its conversation left; one
    // that did not leaves that state as it was.
    bool restoredState = true;
    bool running = false;
    bool finished = false;
    bool timedOut = false;
    bool canceled = false;
    bool backgrounded = false;
    bool observedByAwait = false;
    bool completionNotified = false;
    int exitCode = -1;
    qint64 pid = 0;
    QString error;
    qint64 startedAtMs = 0;
    qint64 finishedAtMs = 0;
    ShellOutputNotifyConfig notify;
    // The stream at whose end the output cap cut the command off; empty while
    // nothing was cut.
    QString truncatedStream;
    qint64 outputCapBytes = 0;
    // A stream held whole in memory up to a limit; past it only its head and
    // its tail are kept, the characters between them left out at `GapAt`.
    // The output file still gets everything.
    qint64 stdoutOmitted = 0;
    qint64 stderrOmitted = 0;
    qsizetype stdoutGapAt = 0;
    qsizetype stderrGapAt = 0;
    // The colours the head and all that was left out leave at the gap, so
    // that a cut past it begins its tail in them.
    TextCut::Sgr stdoutGapLook;
    TextCut::Sgr stderrGapLook;
    // Bytes (as UTF-8) passed on as "agent.shell_stream" events.
    // Where the next notification search starts in each stream: past the last
    // reported match, so a match is reported once.
    qsizetype notifyStdoutFrom = 0;
    qsizetype notifyStderrFrom = 0;
    // The output file is written as the output comes, on the log writer's
    // thread: the header, then both streams' bytes appended in the order they
    // arrived, as a redirection of both to one file writes them (in batches
    // of up to 1 MiB, each written once full or 5 ms after its first byte),
    // then the footer. A header of the same length is rewritten in place. While memory
    // holds all of the output (`arrivedBytes`), a header of another length is
    // written with the body from memory; once the file is spilling, the body
    // moves in the file.
    bool fileSpilling = false;
    // Output came as its raw bytes; text alone is logged as its UTF-8.
    bool rawBytesSeen = false;
    // The run ended and its log's last writes are queued: `finished` is set,
    // and the end announced, once they are on disk.
    bool logClosing = false;
    // Both streams' bytes as they arrived, until the file spills or the
    // log's last write takes them.
    QByteArray arrivedBytes;
};

struct ShellAwaitOutcome {
    bool complete = false;
    bool stillRunning = false;
    bool regexRequested = false;
    QString regexMatch;
    QString wakeReason;
    qint64 runtimeMs = 0;
    ShellSessionRecord session;
};

// The agent's shell commands as sessions: a foreground wait that turns into a
// background run, an output file per session, awaits, notices for the model,
// and each conversation's directory and shell state.
class ShellSessionService final : public QObject {
    Q_OBJECT
public:
    // The most output bytes of one command that reach its output file.
    static constexpr qint64 kOutputCapBytes = qint64(256) * 1024 * 1024;
    // What memory keeps of a stream that outgrows kCaptureHeadChars plus
    // twice kCaptureTailChars: its first and (at least) its last characters.
    static constexpr qsizetype kCaptureHeadChars = 256 * 1024;
    static constexpr qsizetype kCaptureTailChars = 256 * 1024;

    ShellSessionService(TerminalExecutor *executor, TaskManager *taskManager, EventBus *bus,
                        QObject *parent = nullptr);
    ~ShellSessionService() override;

    bool waitForeground(const QString &command, const QString &cwd, int blockMs, ShellSessionRecord *outRecord,
                        QString *outError, const QStringList &extraDenyPatterns = {},
                        const QStringList &allowPrefixes = {}, bool denyNetwork = false,
                        ShellSandboxLevel sandboxLevel = ShellSandboxLevel::Soft, const QString &conversationId = {},
                        const QString &description = {}, const ShellOutputNotifyConfig &notifyConfig = {},
                        const QString &agentTaskId = {}, const std::function<bool()> &stopRequested = {},
                        const QString &toolCallId = {}, bool restoreState = true);
    QString startBackground(const QString &command, const QString &cwd, int timeoutMs, QString *outError,
                            const QStringList &extraDenyPatterns = {}, const QStringList &allowPrefixes = {},
                            bool denyNetwork = false, ShellSandboxLevel sandboxLevel = ShellSandboxLevel::Soft,
                            const QString &conversationId = {}, const QString &description = {},
                            const ShellOutputNotifyConfig &notifyConfig = {}, const QString &agentTaskId = {},
                            const QString &toolCallId = {}, bool restoreState = true);
    bool writeStdin(const QString &shellId, const QByteArray &bytes, QString *outError);

    [[nodiscard]] ShellSessionRecord snapshot(const QString &shellId) const;
    // What an agent's call may reach: a session started in the caller's
    // conversation, or, when neither has a conversation, by the caller's run.
    // Any other id answers as one that never existed.
    [[nodiscard]] ShellSessionRecord snapshot(const QString &shellId, const QString &conversationId,
                                              const QString &taskId) const;
    bool writeStdin(const QString &shellId, const QString &conversationId, const QString &taskId,
                    const QByteArray &bytes, QString *outError);
    [[nodiscard]] static qint64 runtimeOf(const ShellSessionRecord &record);
    [[nodiscard]] QString terminalsFolder();
    [[nodiscard]] static QString makeId();

    // A wait also ends early once `stopRequested` (polled) answers true: the
    // caller was stopped. The session itself runs on, moved to the background.
    ShellAwaitOutcome awaitSession(const QString &shellId, const QString &pattern, int waitMs,
                                   const std::function<bool()> &stopRequested = {});
    [[nodiscard]] static QJsonObject awaitResultJson(const ShellAwaitOutcome &outcome);

    void markBackgrounded(const QString &shellId);
    void markObservedByAwait(const QString &shellId);
    QList<ShellSessionRecord> takeCompletionNotifications(const QString &conversationId);
    QList<QJsonObject> takeOutputNotifications(const QString &conversationId);

    // Milliseconds since the epoch; tests step it to cross the debounce.
    void setClock(std::function<qint64()> clock);
    // The output cap of commands started from now on; below 1, kOutputCapBytes.
    void setOutputCap(qint64 bytes);
    // Runs before each of a log's writes, with the session's id, on the
    // thread that makes it (the log's own, or a caller's that found it idle);
    // tests hold that log's writes with it.
    void setLogWriteHook(std::function<void(const QString &shellId)> hook);

    [[nodiscard]] QString conversationCwd(const QString &conversationId) const;
    void setConversationCwd(const QString &conversationId, const QString &cwd);
    [[nodiscard]] QString conversationRestore(const QString &conversationId) const;
    void setConversationRestore(const QString &conversationId, const QString &snapshot);

signals:
    // The session ended and its log is whole on disk.
    void sessionEnded(const QString &shellId);

private slots:
    void onTerminalOutput(const QString &taskId, const QString &stream, const QString &chunk, bool onBus);
    void onTerminalOutputBytes(const QString &taskId, const QString &stream, const QByteArray &bytes);
    void onTerminalOutputTruncated(const QString &taskId, const QString &stream);
    void onTerminalFinished(const QString &taskId, int exitCode, bool canceled, bool timedOut, const QString &error);
    void refreshRunningHeaders();

private:
    QString startCommand(const QString &command, const QString &cwd, int timeoutMs, QString *outError,
                         const QStringList &extraDenyPatterns, const QStringList &allowPrefixes, bool denyNetwork,
                         ShellSandboxLevel sandboxLevel, const QString &conversationId, const QString &description,
                         const ShellOutputNotifyConfig &notifyConfig, const QString &agentTaskId, bool background,
                         const QString &toolCallId, bool restoreState);
    // The session's log, opened; null when it cannot be.
    [[nodiscard]] static std::shared_ptr<QFile> openLog(const QString &path);
    // Queues a header for the record as it stands, unless its log is closing.
    void queueHeader(const ShellSessionRecord &record);
    // `ownLine` starts the bytes on a line of their own.
    void queueAppend(const ShellSessionRecord &record, const QByteArray &bytes, bool ownLine = false);
    void closeLog(const QString &id);
    void endSession(const QString &id);
    [[nodiscard]] QJsonObject testOutputNotification(ShellSessionRecord &record);

    TerminalExecutor *m_executor = nullptr;
    TaskManager *m_taskManager = nullptr;
    EventBus *m_bus = nullptr;
    mutable QMutex m_mutex;
    QHash<QString, ShellSessionRecord> m_sessions;
    QHash<QString, QString> m_conversationCwds;
    QHash<QString, QString> m_conversationRestores;
    QList<QJsonObject> m_pendingOutputNotifications;
    // The thread of each foreground wait, by session id.
    QHash<QString, QThread *> m_foregroundWaiters;
    QString m_terminalsFolder;
    QTimer *m_headerTimer = nullptr;
    // Writes every session's output file, open from its start to its footer.
    std::unique_ptr<ShellLogWriter> m_logWriter;
    std::function<qint64()> m_clock;
    qint64 m_outputCap = kOutputCapBytes;
};
