// The road of a prompt: the checks before it leaves, the composed model text,
// the agent task and its binding, the busy state, and the bus events of the
// turn.

#include "ui/chat/chatpage.h"

#include "core/account/entitlementstore.h"
#include "core/account/sessionmanager.h"
#include "core/app/asyncwork.h"
#include "core/chat/agentmodestore.h"
#include "core/chat/agentsessionservice.h"
#include "core/chat/chathistory.h"
#include "core/git/gitservice.h"
#include "core/settings/appsettings.h"
#include "core/settings/modelcatalog.h"
#include "core/tasks/taskmanager.h"
#include "core/terminal/terminalsession.h"
#include "core/terminal/terminalsessionservice.h"
#include "core/workspace/ifilebackend.h"
#include "core/workspace/workspaceservice.h"
#include "ui/transcript/chaterrormessages.h"
#include "ui/transcript/chattranscriptview.h"

#include <QDateTime>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPlainTextEdit>
#include <QTimer>

#include <optional>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// Sent with each agent request as max_iterations, whatever the model or mode.
constexpr int kMaxIterations = 512;
// The limit is inclusive: a file of exactly 65536 bytes is read, one of 65537 is refused.
constexpr qint64 kMaxAttachedFileBytes = 65536;
// Counted in QChar units, not bytes, and applied to each mention separately, so three long
// terminal mentions can add about 24000 characters.
constexpr int kMentionTailChars = 8000;

QString creditsExhaustedText()
{
    return ChatPage::tr("Plan credits are exhausted. Top up the wallet and enable On-Demand Usage to continue.");
}

QString tooManyAgentsText()
{
    return ChatPage::tr("Too many agents are running at once (max %1). Wait for one to finish.")
        .arg(AgentSessionService::maxConcurrentConversations());
}

// Folds runs of whitespace into single spaces before measuring, so the limit applies to what is
// shown. The ellipsis counts towards it: with maxLength 5, "a b cdef" has eight characters and
// comes back as "a b " plus the ellipsis.
QString truncateOneLine(const QString &text, int maxLength)
{
    QString line = text;
    line.replace(QLatin1Char('\n'), QLatin1Char(' '));
    line = line.simplified();
    if (line.size() > maxLength)
        return line.left(qMax(0, maxLength - 1)) + QStringLiteral("\u2026");
    return line;
}

// The newline before the closing backticks is added even when the text already ends in one.
// displayUserContent searches for exactly this ending, so the two must change together.
QString fence(const QString &text)
{
    return QStringLiteral("```\n") + text + QStringLiteral("\n```\n");
}

// Reads a small regular file whole. Anything else (a FIFO or device would
// block or never end), a file over the limit, or an unreadable one gives
// nothing. At most one byte past the limit is read, so the size check
// cannot be fooled by a file that grows while it is read.
bool readSmallRegularFile(const QString &path, QByteArray *out)
{
#ifdef Q_OS_UNIX
    // open takes a C string, so a NUL inside the name would cut it short and open a different
    // path. Such names are refused first.
    const QByteArray native = QFile::encodeName(path);
    if (native.isEmpty() || native.contains('\0'))
        return false;
    // O_NONBLOCK lets the open of a FIFO without a writer return at once, so that the fstat below
    // gets the chance to reject it. O_CLOEXEC closes the descriptor in programs this process
    // executes.
    const int fd = ::open(native.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st {};
    // Type and size come from the open descriptor, not from the path, so they describe the very
    // file that is read, even if the name has meanwhile been pointed elsewhere.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxAttachedFileBytes) {
        ::close(fd);
        return false;
    }
    // The buffer starts uninitialised: only its first total bytes hold data, and the truncate
    // after the loop cuts off the rest.
    QByteArray bytes(kMaxAttachedFileBytes + 1, Qt::Uninitialized);
    qint64 total = 0;
    while (total < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + total, size_t(bytes.size() - total));
        // A signal can interrupt read before any data arrives, and a read may also return less
        // than asked. The loop goes on in both cases and stops at the end of the file or a full
        // buffer.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ::close(fd);
            return false;
        }
        if (n == 0)
            break;
        total += n;
    }
    ::close(fd);
    if (total > kMaxAttachedFileBytes)
        return false;
    bytes.truncate(total);
    *out = bytes;
    return true;
#else
    const QFileInfo info(path);
    if (!info.isFile() || info.size() > kMaxAttachedFileBytes)
        return false;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray bytes = file.read(kMaxAttachedFileBytes + 1);
    if (bytes.size() > kMaxAttachedFileBytes)
        return false;
    *out = bytes;
    return true;
#endif
}

} // namespace

// --- sending ---

void ChatPage::sendPrompt()
{
    // m_composingSend is set while an earlier prompt's files are being read, so pressing Send
    // again during that time does not start a second send.
    if (!m_services.agentSessions || !m_services.tasks || m_composingSend)
        return;
    // A prompt leaves with the files attached before it: it waits for their
    // checks.
    if (attachmentsPending()) {
        m_sendAfterAttach = true;
        return;
    }
    // A true result ends the send here, before the composer's text is taken as a new prompt.
    if (commitEditQueuedIfNeeded())
        return;
    const QString text = m_prompt->toPlainText().trimmed();
    // Files may be sent without words; the default sentence then serves both as the shown text and
    // as the user's part of the model text. text itself stays empty, which lets sendComposed drop
    // a send with neither words nor files.
    const QString display = text.isEmpty() ? tr("Please review the attached files.") : text;
    if (m_attachments.isEmpty()) {
        sendComposed(text, display, composePrompt(QString(), display), {});
        return;
    }
    // The attached files are checked and read on the pool (the path gate may
    // ask a remote host); the prompt goes on when they are.
    m_composingSend = true;
    WorkspaceService *workspace = m_services.workspace;
    // The worker gets its own copy of the list, so files added or removed during the read do not
    // change what this prompt carries.
    const QStringList attachments = m_attachments;
    const bool remote = remoteWorkspace();
    AsyncWork::run<QString>(
        this, [workspace, attachments, remote] { return attachedFilesContext(workspace, attachments, remote); },
        [this, text, display, attachments](const QString &files) {
            // Cleared first, so a later Send works however sendComposed ends. composePrompt runs
            // only now, so the mentions are those applied at this moment, while text and
            // attachments are those taken when the send began.
            m_composingSend = false;
            sendComposed(text, display, composePrompt(files, display), attachments);
        });
}

// Takes one of three ways: start a turn, refuse with a line in the transcript, or queue the prompt
// while a turn runs. The composer is cleared only after a start or a queueing, so a refusal or a
// failed task creation leaves text and files in place for another try.
void ChatPage::sendComposed(const QString &text, const QString &display, const QString &modelText,
                            const QStringList &attachments)
{
    if (!m_services.agentSessions || !m_services.tasks)
        return;
    AgentSessionService *sessions = m_services.agentSessions;
    if (!m_busy && sessions->canStart(m_conversationId)) {
        // Only the first failing check is reported, in the order workspace, sign-in, credits. A
        // prompt that is queued further down does not pass these checks here.
        std::function<QString()> refusal;
        if (!m_services.workspace || !m_services.workspace->isOpen())
            refusal = [] { return tr("Open a workspace first."); };
        else if (!m_services.session || !m_services.session->isLoggedIn())
            refusal = [] { return tr("Sign in to use cloud AI."); };
        else if (m_services.entitlements && m_services.entitlements->tone() == EntitlementsInfo::Exhausted)
            refusal = creditsExhaustedText;
        if (refusal) {
            appendLine(refusal);
            refreshChrome();
            return;
        }
        // The files that left with the prompt count, not what the composer
        // holds now: one removed while they were read has been sent.
        if (text.isEmpty() && attachments.isEmpty())
            return;
        // The composed text is stored, not the typed one, so retryLastTurn repeats the same file
        // contents and mentions without gathering them again. It is stored before the start, so a
        // prompt whose task could not be created can be retried too.
        m_lastPrompt = modelText;
        m_lastDisplayPrompt = display;
        m_retrying = false;
        m_autoRetryCount = 0;
        m_transcript->hideTurnError();
        m_reviewTurn = false;
        if (startAgentTurn(modelText, display, true)) {
            clearComposerAfterLeave(text, attachments);
            persistComposerDraft();
        }
        return;
    }
    // No turn runs in this conversation, yet canStart refused, so the user is told about the limit
    // on simultaneous agents.
    if (!m_busy && !sessions->isRunning(m_conversationId)) {
        appendLine(tooManyAgentsText);
        return;
    }
    // A turn of this conversation runs: the prompt waits or interrupts it.
    if (text.isEmpty() && attachments.isEmpty())
        return;
    // A prompt typed while others wait is one more new message: it takes its
    // place behind them unless the user chose to interrupt. The manual-send
    // behaviour is for a queued prompt the user sends from the queue.
    QString behaviour;
    // Without settings the behaviour stays empty, and an empty or unknown value takes the queueing
    // branch at the end.
    if (m_services.settings)
        behaviour = m_services.settings->preference(QStringLiteral("queue_message_default_behavior")).toString();
    if (behaviour == QLatin1String("interrupt") || behaviour == QLatin1String("send_now")) {
        enqueueFollowUp(modelText, display, true);
        // The prompt is queued and the flag raised before the cancel, so both are in place if the
        // stop is reported during that call.
        m_drainWhenStopped = true;
        sessions->cancel(m_conversationId);
        clearComposerAfterLeave(text, attachments);
        QTimer::singleShot(400, this, &ChatPage::drainQueuedPrompt);
    } else {
        enqueueFollowUp(modelText, display, false);
        clearComposerAfterLeave(text, attachments);
    }
}

// Only what left goes: text typed or files attached while the prompt's
// files were still being read stay for the next prompt.
void ChatPage::clearComposerAfterLeave(const QString &text, const QStringList &attachments)
{
    // Both sides are trimmed, because sendPrompt trimmed the text it took; comparing the raw text
    // would leave a prompt with a trailing newline in the box.
    if (m_prompt->toPlainText().trimmed() == text) {
        m_prompt->clear();
        // Mentions are context of the prompt that left: the next one starts
        // without them, as it starts without the attached files.
        m_appliedMentions.clear();
    }
    for (const QString &file : attachments)
        m_attachments.removeAll(file);
    refreshAttachmentsLabel();
    syncComposerHeight();
}

// Creates the agent task and, only when that worked, makes it the page's active turn. False means
// that no task was created and the fields of the previous turn are unchanged. A retry passes
// persistUser as false, so the user's message is not recorded and shown twice.
bool ChatPage::startAgentTurn(const QString &prompt, const QString &displayPrompt, bool persistUser,
                              const QString &queuedSay)
{
    if (!m_services.tasks || !m_services.agentSessions)
        return false;
    // Checked here as well because retryLastTurn arrives without passing through sendComposed.
    if (m_services.entitlements && m_services.entitlements->tone() == EntitlementsInfo::Exhausted) {
        appendLine(creditsExhaustedText);
        refreshChrome();
        return false;
    }
    const QString model = selectedModelId();
    const QString mode = currentModeId();
    // The mode and model are stored for the conversation, and the model in the settings too,
    // before the task is created. A failed creation does not undo them.
    AgentModeStore::instance()->setMode(m_conversationId, mode);
    AppSettings *settings = m_services.settings;
    QStringList enabled;
    if (settings) {
        settings->setAiProvider(QStringLiteral("vorlex"));
        settings->setAiModel(model);
        enabled = settings->preference(QStringLiteral("enabled_models")).toStringList();
    }
    m_services.agentSessions->setModel(m_conversationId, model);
    const QString optimizeFor = settings ? settings->autoOptimizeFor() : QString();
    const QList<CatalogModel> catalogue = ModelCatalog::instance() ? ModelCatalog::instance()->enabledModels(enabled)
                                                                   : QList<CatalogModel>{};

    TaskCreateRequest request;
    request.type = QStringLiteral("agent");
    // model and selected_model both carry the selected id, while wire_model carries what
    // resolveWireModel makes of it from the catalogue and the optimisation setting. Without
    // settings, fast is false, and effort and optimize_for are empty.
    request.input = QJsonObject{
        {QStringLiteral("prompt"), prompt},
        {QStringLiteral("provider"), QStringLiteral("vorlex")},
        {QStringLiteral("model"), model},
        {QStringLiteral("selected_model"), model},
        {QStringLiteral("wire_model"), ModelSelection::resolveWireModel(model, catalogue, optimizeFor)},
        {QStringLiteral("fast"), settings ? settings->modelFast(model) : false},
        {QStringLiteral("effort"), settings ? settings->modelEffort(model) : QString()},
        {QStringLiteral("optimize_for"), optimizeFor},
        {QStringLiteral("max_iterations"), kMaxIterations},
        {QStringLiteral("conversation_id"), m_conversationId},
        {QStringLiteral("mode"), mode},
    };
    const TaskCreateResult created = m_services.tasks->createTask(request);
    if (!created.ok) {
        // Code and message are copied into the function because created no longer exists if the
        // words are asked for after this method returns.
        appendLine([code = created.code, message = created.message] { return tr("Create failed: %1 (%2)").arg(code, message); });
        return false;
    }
    m_turnFileEvents.clear();
    resetTurnActivity();
    // onBusEvent compares event ids with this one, so from here on events of the former task no
    // longer count as this turn's.
    m_activeTaskId = created.task.id;
    m_activeTurnModel = model;
    m_assistantStreaming = false;
    m_assistantStreamText.clear();
    m_assistantStreamKept.clear();
    m_resumeOffered = false;
    m_services.agentSessions->bindTask(m_conversationId, m_activeTaskId);
    if (persistUser) {
        // A review the program asked for is shown in the interface's words.
        const QString say = !queuedSay.isEmpty()         ? queuedSay
                            : isReviewPrompt(prompt) ? QStringLiteral("agent_review")
                                                     : QString();
        // Two forms are recorded: the content is the full model text, and display is the short
        // form that displayUserContent prefers. When say is set, the row takes its words from
        // spokenWords instead of displayPrompt.
        QJsonObject extra{{QStringLiteral("display"), displayPrompt}};
        if (!say.isEmpty())
            extra.insert(QStringLiteral("say"), say);
        persistMessage(QStringLiteral("user"), prompt, model, m_activeTaskId, extra);
        if (say.isEmpty())
            m_transcript->appendUserMessage(displayPrompt, m_activeTaskId);
        else
            m_transcript->appendUserMessage(spokenWords(say, {}), m_activeTaskId);
        refreshEmptyState();
    }
    // The order matters: armTaskPoll starts its timer only while m_busy is set, so calling it
    // before setBusy would stop the timer instead. The first poll comes after 200 ms, later ones
    // 300 ms apart.
    setBusy(true);
    armTaskPoll(200);
    return true;
}

void ChatPage::persistMessage(const QString &role, const QString &content, const QString &model, const QString &taskId,
                              const QJsonObject &extra)
{
    if (!m_services.agentSessions)
        return;
    ChatHistoryMessage message;
    message.role = role;
    message.content = content;
    message.ts = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
    message.model = model;
    message.taskId = taskId;
    message.extra = extra;
    m_services.agentSessions->appendMessage(m_conversationId, message);
}

void ChatPage::cancelActive()
{
    if (m_services.agentSessions)
        m_services.agentSessions->cancel(m_conversationId);
}

// Resuming is an ordinary send, so words already in the composer go out instead of the default
// sentence. The offer is withdrawn first, and a second call does nothing until a new offer is
// made.
void ChatPage::resumeAfterCancel()
{
    if (m_busy || !m_resumeOffered)
        return;
    if (m_prompt->toPlainText().trimmed().isEmpty())
        m_prompt->setPlainText(tr("Continue from where you left off."));
    m_resumeOffered = false;
    sendPrompt();
}

// Runs the last prompt again as a new task in the same conversation. It returns false while a turn
// runs, when there is no earlier prompt, or when the conversation may not start. m_retrying stays
// set for the turn and is cleared by setBusy(false).
bool ChatPage::retryLastTurn()
{
    if (m_busy || m_lastPrompt.trimmed().isEmpty() || !m_services.agentSessions)
        return false;
    if (!m_services.agentSessions->canStart(m_conversationId))
        return false;
    m_transcript->hideTurnError();
    m_retrying = true;
    return startAgentTurn(m_lastPrompt, m_lastDisplayPrompt, false);
}

bool ChatPage::isRetryableError(const QString &code, const QString &message)
{
    return ChatErrorMessages::isAutoRetryable(code, message);
}

void ChatPage::maybeOfferInterruptedResume()
{
    if (!m_services.settings || !m_services.agentSessions)
        return;
    if (!m_services.settings->preference(QStringLiteral("continue_interrupted_agents")).toBool())
        return;
    // Asked last, so that with the preference off nothing is consumed.
    if (!m_services.agentSessions->consumeInterrupted(m_conversationId))
        return;
    m_resumeOffered = true;
    appendLine([] { return tr("This agent was interrupted when Vorlex last quit. Use More → Continue to resume."); });
}

// startAgentTurn calls this with true once a task exists. Send and Stop get opposite visibility,
// so one replaces the other, and checkpoints are disabled while a turn runs.
void ChatPage::setBusy(bool busy)
{
    m_busy = busy;
    m_sendButton->setVisible(!busy);
    m_stopButton->setVisible(busy);
    m_stopButton->setEnabled(busy);
    m_transcript->setCheckpointsEnabled(!busy);
    m_transcript->setTurnGenerating(busy);
    if (busy) {
        m_resumeOffered = false;
        m_resumeButton->hide();
        // The activity time starts afresh with the turn, so it does not carry over from the
        // previous turn's last output.
        m_lastActivityMs = QDateTime::currentMSecsSinceEpoch();
        if (!m_workingStatusTimer->isActive())
            m_workingStatusTimer->start();
        showWorkingStatus();
    } else {
        m_childTaskIds.clear();
        m_workingStatusTimer->stop();
        m_retrying = false;
        m_transcript->hideAgentStatus();
        m_transcript->finishThinking();
        m_transcript->refreshCheckpointAffordances(m_conversationId);
    }
    refreshChrome();
}

void ChatPage::appendLine(const QString &text)
{
    m_transcript->appendSystem(text);
    refreshEmptyState();
}

// The row receives the function, not a finished string, so tr() runs when the transcript calls it.
// That may be after the caller has returned, so captures must be held by value.
void ChatPage::appendLine(std::function<QString()> words)
{
    m_transcript->appendSystem(std::move(words));
    refreshEmptyState();
}

// --- the end of a turn ---

void ChatPage::pollActiveTask()
{
    onTaskUpdated();
    // Re-armed after onTaskUpdated: if that call ended the turn, m_busy is false and armTaskPoll
    // stops the timer instead of starting it.
    armTaskPoll(300);
}

// The task's end also comes as a bus event; the poll only catches one that
// slipped by. While the card waits on the user the task cannot move but by
// a stop, which that event tells: nothing polls until the answer.
void ChatPage::armTaskPoll(int delayMs)
{
    if (m_busy && m_activeAskId.isEmpty())
        m_taskPollTimer->start(delayMs);
    else
        m_taskPollTimer->stop();
}

// --- bus events ---

void ChatPage::onBusEvent(const BusEvent &event)
{
    if (handleComposerBusEvent(event))
        return;
    const QString &type = event.type;
    // The empty check matters: without it, an event that names no task would match an empty
    // m_activeTaskId and pass as this turn's while no task is active.
    const bool own = !m_activeTaskId.isEmpty() && event.taskId == m_activeTaskId;
    // Passed on before the own test, so onFileEvent also receives file events of other tasks.
    if (type == QLatin1String("workspace.file_written") || type == QLatin1String("workspace.file_staged")) {
        onFileEvent(event);
        return;
    }
    if (type == QLatin1String("composer.prefill") || type == QLatin1String("git.commit_completed"))
        return;
    if (type == QLatin1String("terminal.output")) {
        // The event names only the terminal task: output of another task
        // would land in this turn's shell row.
        if (own) {
            m_transcript->appendShellOutput(event.payload.value(QStringLiteral("chunk")).toString());
            // Shell output counts as activity and moves this time forward; the heartbeat branch
            // below refreshes the status without doing so.
            m_lastActivityMs = QDateTime::currentMSecsSinceEpoch();
            showWorkingStatus();
            refreshEmptyState();
        }
        return;
    }
    if (type == QLatin1String("agent.heartbeat")) {
        // During a turn a heartbeat of any task refreshes the status. When idle, only one that
        // names no task or the active task does.
        if (m_busy || event.taskId.isEmpty() || own)
            showWorkingStatus();
        return;
    }
    if (type == QLatin1String("agent.shell_stream")) {
        onShellStream(event);
        return;
    }
    // From here on only events carrying this turn's task id count.
    if (!own)
        return;
    static const QStringList turnSteps{
        QStringLiteral("agent.thinking"),       QStringLiteral("agent.token"),
        QStringLiteral("agent.model"),          QStringLiteral("agent.context_usage"),
        QStringLiteral("agent.summarization"),  QStringLiteral("agent.iteration"),
        QStringLiteral("agent.interaction_update"), QStringLiteral("agent.await_waiting"),
        QStringLiteral("agent.tool_partial"),   QStringLiteral("agent.waiting_tool"),
        QStringLiteral("agent.subagent_progress"), QStringLiteral("agent.tool_planned"),
        QStringLiteral("agent.tool_finished")};
    if (turnSteps.contains(type)) {
        handleTurnEvent(event);
        return;
    }
    // There is no return here: the event goes on, but summarizeBusEvent lists it as silent, so it
    // adds no line.
    if (type == QLatin1String("agent.waiting_permission"))
        showWorkingStatus();
    const bool summarised = type.startsWith(QLatin1String("agent.")) || type.startsWith(QLatin1String("permission."))
                            || type.startsWith(QLatin1String("tool.")) || type.startsWith(QLatin1String("terminal."))
                            || type.startsWith(QLatin1String("task."));
    if (!summarised)
        return;
    // The summary is made once now, to learn whether there is anything to show, and again whenever
    // the row asks for its words. The function therefore keeps its own copies of type and payload.
    if (!summarizeBusEvent(type, event.payload).isEmpty())
        appendLine([type, payload = event.payload] { return summarizeBusEvent(type, payload); });
    // Handles the end at once instead of at the next poll.
    if (type == QLatin1String("task.completed") || type == QLatin1String("task.failed")
        || type == QLatin1String("task.cancelled"))
        onTaskUpdated();
}

// An empty result means no row. Only task.progress with a non-empty message yields text.
QString ChatPage::summarizeBusEvent(const QString &type, const QJsonObject &payload)
{
    static const QStringList silent{
        QStringLiteral("task.started"),          QStringLiteral("task.updated"),
        QStringLiteral("agent.started"),         QStringLiteral("agent.completed"),
        QStringLiteral("agent.tool_planned"),    QStringLiteral("agent.tool_finished"),
        QStringLiteral("agent.tool_partial"),    QStringLiteral("agent.thinking"),
        QStringLiteral("agent.iteration"),       QStringLiteral("agent.interaction_update"),
        QStringLiteral("agent.token"),           QStringLiteral("agent.heartbeat"),
        QStringLiteral("agent.model"),           QStringLiteral("agent.context_usage"),
        QStringLiteral("agent.summarization"),   QStringLiteral("agent.continuation"),
        QStringLiteral("agent.waiting_tool"),    QStringLiteral("agent.subagent_progress"),
        QStringLiteral("agent.waiting_permission")};
    if (silent.contains(type))
        return {};
    if (type == QLatin1String("task.progress")) {
        const QString message = payload.value(QStringLiteral("message")).toString();
        if (message.isEmpty())
            return {};
        return QStringLiteral("\u2022 %1").arg(truncateOneLine(message, 80));
    }
    // Nothing else gets a line: an event's name means nothing to the user, and
    // a failed or stopped turn already shows its own row.
    return {};
}

// Gives text for display, not for parsing: a long object is cut off by truncateOneLine. Numbers
// take the shortest form that reads back as the same value, so 3.0 gives 3 and 0.1 gives 0.1. Null
// and undefined give an empty string.
QString ChatPage::compactJson(const QJsonValue &value, int maxLength)
{
    QString text;
    if (value.isObject())
        text = QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
    else if (value.isArray())
        text = QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
    else if (value.isBool())
        text = value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    else if (value.isDouble())
        text = QString::number(value.toDouble(), 'g', QLocale::FloatingPointShortest);
    else if (value.isString())
        text = value.toString();
    return truncateOneLine(text, maxLength);
}

// --- composition ---

bool ChatPage::remoteWorkspace() const
{
    return m_services.workspace && m_services.workspace->isOpen() && m_services.workspace->fileBackend()
           && m_services.workspace->fileBackend()->isRemote();
}

// Builds the opening part of the model text: a heading, then a line for each attachment, followed
// by its contents where they can be included. It uses no state of the page, because sendPrompt
// runs it on the pool.
QString ChatPage::attachedFilesContext(WorkspaceService *workspace, const QStringList &attachments, bool remote)
{
    if (attachments.isEmpty())
        return {};
    QString out = QStringLiteral("Context files:\n");
    for (const QString &path : attachments) {
        QString label = path;
        if (workspace && workspace->isOpen()) {
            const PathResolveResult resolved = workspace->resolvePath(path, PathAccess::Read);
            if (resolved.ok && !resolved.relativePath.isEmpty())
                label = resolved.relativePath;
        }
        out += QStringLiteral("- @file ") + label + QLatin1Char('\n');
        // readSmallRegularFile opens local files, so for a remote workspace it could find nothing
        // or pick up a local file with the same path. Only the label is sent.
        if (remote)
            continue;
        QByteArray bytes;
        // A NUL byte is taken as a sign of binary data; such a file keeps its label but adds no
        // contents.
        if (readSmallRegularFile(path, &bytes) && !bytes.contains('\0'))
            out += fence(QString::fromUtf8(bytes));
    }
    out += QLatin1Char('\n');
    return out;
}

// The order is files, mentions, then the user's words. displayUserContent relies on the files
// coming first and the words last.
QString ChatPage::composePrompt(const QString &filesContext, const QString &userText) const
{
    QString out = filesContext;
    if (!m_appliedMentions.isEmpty()) {
        out += QStringLiteral("Attached context:\n");
        std::optional<GitSnapshot> snapshot;
        // Fetched at the first git mention and then kept, so working state and branch mentions in
        // one prompt describe the same snapshot, and a prompt without them asks for none. Without
        // a git service the names are empty and the count is 0.
        auto git = [&]() -> const GitSnapshot & {
            if (!snapshot)
                snapshot = m_services.git ? m_services.git->snapshot() : GitSnapshot{};
            return *snapshot;
        };
        for (const MentionEntry &entry : m_appliedMentions) {
            switch (entry.kind) {
            case MentionEntry::Terminal: {
                out += QStringLiteral("- @Terminals ") + entry.label + QLatin1Char('\n');
                TerminalSession *session = m_services.terminals ? m_services.terminals->session(entry.target) : nullptr;
                if (session) {
                    // The end of the text is kept, as the latest output stands there. Without a
                    // session, or with a blank screen, only the label is sent.
                    const QString screen = session->snapshotText().right(kMentionTailChars);
                    if (!screen.trimmed().isEmpty())
                        out += fence(screen);
                }
                break;
            }
            case MentionEntry::Conversation: {
                out += QStringLiteral("- @Chats ") + entry.label + QLatin1Char('\n');
                if (m_services.agentSessions) {
                    const QString transcript = m_services.agentSessions->store().transcriptText(entry.target);
                    if (!transcript.trimmed().isEmpty())
                        out += transcript.right(kMentionTailChars) + QLatin1Char('\n');
                }
                break;
            }
            case MentionEntry::WorkingStateDiff: {
                const GitSnapshot &s = git();
                // Adds up the entries of the four lists: 2 staged, 1 unstaged, 3 untracked and 0
                // conflicts give 6.
                const qsizetype changed = s.staged.size() + s.unstaged.size() + s.untracked.size() + s.conflicts.size();
                out += QStringLiteral("- @Commit (Diff of Working State)\n");
                out += QStringLiteral("Branch: %1\nChanged files: %2\n").arg(s.branch).arg(changed);
                break;
            }
            case MentionEntry::BranchDiff: {
                const GitSnapshot &s = git();
                // The conversation's own branch wins over the workspace's. With "feature" active
                // and "main" checked out, the text names feature as the current branch and adds a
                // line with main as the workspace HEAD.
                const QString active = AgentModeStore::instance()->activeBranch(m_conversationId);
                out += QStringLiteral("- @Branch (Diff with Main)\n");
                out += QStringLiteral("Current branch: %1\nUpstream: %2\n")
                           .arg(active.isEmpty() ? s.branch : active, s.upstream);
                if (!active.isEmpty() && active != s.branch)
                    out += QStringLiteral("Workspace HEAD: %1\n").arg(s.branch);
                break;
            }
            case MentionEntry::Browser:
                out += QStringLiteral("- @Browser \u2014 use built-in browser tools for page context.\n");
                break;
            // Other kinds of mention add nothing to the text.
            default:
                break;
            }
        }
        out += QLatin1Char('\n');
    }
    return out.isEmpty() ? userText : out + userText;
}

// Recovers the user's words from a stored message. The display entry saved by startAgentTurn wins;
// without it, the words after the last closing fence are taken, so a file block followed by "fix
// it" gives "fix it". With no fence, or nothing after it, the content comes back whole.
QString ChatPage::displayUserContent(const QString &content, const QJsonObject &extra)
{
    const QString display = extra.value(QStringLiteral("display")).toString();
    if (!display.isEmpty())
        return display;
    const QString closing = QStringLiteral("\n```\n");
    if (content.startsWith(QLatin1String("Context files:"))) {
        const qsizetype at = content.lastIndexOf(closing);
        if (at >= 0) {
            const QString words = content.mid(at + closing.size()).trimmed();
            if (!words.isEmpty())
                return words;
        }
    }
    return content;
}
