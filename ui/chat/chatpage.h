#pragma once

#include "core/events/eventbus.h"
#include "core/events/textcut.h"
#include "core/permissions/permissionengine.h"
#include "core/workspace/agentchangereview.h"
#include "ui/chat/mentionentry.h"
#include "ui/window/uiservices.h"

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QSet>
#include <QStringList>
#include <QWidget>

#include <functional>

class ChatFlowLayout;
struct TaskRecord;
struct ChatHistoryMessage;
class QButtonGroup;
class QJsonArray;
class ChatTranscriptView;
class ContextUsageRing;
class MentionPopup;
class ModelPickerPopup;
class ModelPickerTrigger;
struct ModelsResult;
class UsagePopover;
class QComboBox;
class QFileSystemWatcher;
class QHBoxLayout;
class QKeyEvent;
class QLabel;
class QMenu;
class QPlainTextEdit;
class QPushButton;
class QTimer;
class QToolButton;
class QUrl;
class QVBoxLayout;
struct PendingWrite;

// The page on which the user talks to the agent about one conversation. One
// page per conversation id; the editor area creates it for an "agent:" tab.
// Services come from UiServices; a page without them still builds and works
// as a widget, but sends nothing.
class ChatPage final : public QWidget {
    Q_OBJECT
public:
    // What the window keeps of a streamed answer and of its thinking: the
    // start as it comes, the newest end, and how much went between.
    static constexpr qsizetype kShownAnswerHead = 96 * 1024;
    static constexpr qsizetype kShownAnswerTail = 32 * 1024;
    static constexpr qsizetype kShownThinkingHead = 64 * 1024;
    static constexpr qsizetype kShownThinkingTail = 16 * 1024;

    ChatPage(const UiServices &services, const QString &conversationId, QWidget *parent = nullptr);

    [[nodiscard]] QString conversationId() const { return m_conversationId; }

    void focusComposer();
    void setEmbeddedInEditor(bool embedded);
    // The files (absolute paths) whose open pages hold unsaved text: a
    // write-back counts them as the user's edits.
    void setUnsavedFiles(std::function<QStringList()> source) { m_unsavedFiles = std::move(source); }
    void setPageEditSerial(std::function<quint64(const QString &)> source) { m_pageEditSerial = std::move(source); }
    void attachFile(const QString &path);
    // Shows the ask on the page's card; always true once called.
    bool presentPermissionAsk(const PermissionAsk &ask);
    void retranslateUi();

    // Id of the ask the card shows; empty when none.
    [[nodiscard]] QString activeAskId() const { return m_activeAskId; }
    // Asks waiting behind the shown one, in arrival order.
    [[nodiscard]] QStringList queuedAskIds() const;

    void rebuildAskQuestionUi(const QJsonArray &questions);
    [[nodiscard]] QJsonObject collectAskAnswers() const;
    void clearAskQuestionUi();

    // The turn as the page sees it.
    [[nodiscard]] bool isBusy() const { return m_busy; }
    [[nodiscard]] QString activeTaskId() const { return m_activeTaskId; }
    [[nodiscard]] QStringList attachments() const { return m_attachments; }
    [[nodiscard]] QList<MentionEntry> appliedMentions() const { return m_appliedMentions; }
    [[nodiscard]] QStringList queuedPrompts() const { return m_queuedPrompts; }
    [[nodiscard]] bool resumeOffered() const { return m_resumeOffered; }
    [[nodiscard]] QString selectedModelId() const;
    [[nodiscard]] QString currentModeId() const;

    // The model text of a prompt: attached files and mentioned context in
    // front of the user's words. The files' part reads them through the
    // workspace, so it runs on the pool.
    [[nodiscard]] static QString attachedFilesContext(WorkspaceService *workspace, const QStringList &attachments,
                                                      bool remote);
    [[nodiscard]] QString composePrompt(const QString &filesContext, const QString &userText) const;
    // Files attached whose path check has not answered yet.
    [[nodiscard]] bool attachmentsPending() const { return m_attachTaken != m_attachAsked; }
    // A send waits on attachment checks or on its files' context.
    [[nodiscard]] bool sendPending() const { return m_sendAfterAttach || m_composingSend; }
    [[nodiscard]] static QString displayUserContent(const QString &content, const QJsonObject &extra);

    [[nodiscard]] static QString summarizeBusEvent(const QString &type, const QJsonObject &payload);
    [[nodiscard]] static QString compactJson(const QJsonValue &value, int maxLength);
    [[nodiscard]] static bool isRetryableError(const QString &code, const QString &message);

    // A notice that is shown as a system row and not stored.
    void appendLine(const QString &text);
    // A line in the interface's words, said again after a change of language.
    void appendLine(std::function<QString()> words);
    // `say`: the code of a review the program queued, drawn in the window's
    // language (see spokenWords); empty for the user's own prompt.
    bool startAgentTurn(const QString &prompt, const QString &displayPrompt, bool persistUser,
                        const QString &say = QString());
    bool retryLastTurn();
    void persistMessage(const QString &role, const QString &content, const QString &model, const QString &taskId,
                        const QJsonObject &extra);

signals:
    void openCitationRequested(const QString &path, int line);
    void fileAppliedRequested(const QString &path);
    // A restore wrote the file back: open views reload it unless typed into
    // since the user answered (the page's edit serial then), none opens.
    void fileRestored(const QString &path, quint64 editSerialAtAnswer);
    void plansSettingsRequested();
    void mcpSettingsRequested();
    void conversationForked(const QString &conversationId);
    void openAgentConversationRequested(const QString &conversationId);
    void modelsSettingsRequested();

public slots:
    void sendPrompt();
    void cancelActive();
    void resumeAfterCancel();
    void undoLastAgentTurn();
    void revertAllConversationChanges();
    void restoreCheckpointForTask(const QString &taskId);
    void editUserMessageAndResend(QString taskId, QString text);
    void forkFromUserMessage(const QString &taskId);
    void onTaskUpdated();
    void refreshCloudCatalog();
    void resolvePermission(bool allow, bool always = false);
    void clearPermissionCard();
    // Where the focus goes when the card it was on leaves.
    void focusAfterCard();
    void onModeChanged(int index);
    void onCitationClicked(const QUrl &url);
    void onComposerTextChanged();
    void refreshTodoPanel();
    void refreshPlanPanel();
    void openLatestPlan();
    void buildLatestPlan();
    void buildLatestPlanInParallel();
    void refreshDebugPanel();
    void openDebugLog();
    void refreshDebugLogTail();
    void maybePresentReproductionSteps(const QString &text);
    void syncModeComboFromStore();
    void onApplyCode(const QString &path, const QString &code);
    void maybeOpenCanvasFile(const QString &path);
    void pollActiveTask();
    void armTaskPoll(int delayMs);
    void onBusEvent(const BusEvent &event);
    void applyMentionEntry(const MentionEntry &entry);

protected:
    void resizeEvent(QResizeEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // Construction and the widget tree.
    void buildUi();
    void buildStrips(QVBoxLayout *column);
    void buildComposer(QVBoxLayout *column);
    void connectServices();
    void deferredInit();
    void applyComposerToolIcons();

    // The permission card.
    void fillPermissionCard();
    void showNextQueuedAsk();
    void onAskResolvedElsewhere(const QString &askId);

    // Sending and the turn.
    void setBusy(bool busy);
    void maybeOfferInterruptedResume();
    // The rest of a send once the prompt's model text is composed.
    void sendComposed(const QString &text, const QString &display, const QString &modelText,
                      const QStringList &attachments);
    void addAttachment(const QString &absolute);
    // The path gate may ask a remote host: a path is checked on the pool, and
    // `done` gets its absolute form, or the path as given when refused.
    void resolveForReadAsync(const QString &path, const std::function<void(const QString &)> &done);
    void clearComposerAfterLeave(const QString &text, const QStringList &attachments);
    void showWorkingStatus();
    void persistComposerDraft();
    [[nodiscard]] bool draftSavedWhileTyping() const;
    void flushComposerDraft();
    void maybeRestoreDraft();
    void applyComposerDirection();
    [[nodiscard]] bool maybeSubmitByVoiceKeyword();
    [[nodiscard]] bool handleComposerKey(QKeyEvent *event);
    void updateShellFlags(QObject *watched, QEvent *event);

    // The running turn: stream, tool rows and the tally of what it did.
    void handleTurnEvent(const BusEvent &event);
    void noteTurnActivity(const QString &tool, const QJsonObject &payload, bool isResult);
    void noteTurnFile(const QString &tool, const QJsonObject &payload);
    void flushTurnActivitySummary();
    void resetTurnActivity();
    void beginAssistantStream();
    // `cut`: characters the engine left out of the piece.
    void appendAssistantDelta(const QString &text, qsizetype cut = 0);
    void endAssistantStream();
    void sealAssistantSegment();
    void appendToolCard(const QString &tool, const QJsonObject &payload, bool isResult);
    [[nodiscard]] QString unpersistedAssistantTail(const QString &full) const;
    [[nodiscard]] bool assistantSegmentAlreadyPersisted(const QString &text) const;
    void persistAssistantSegment(const QString &text);
    void applyContextUsage(const QJsonObject &payload);
    void appendMarkdownBlock(const QString &speaker, const QString &markdown);
    void finishCompletedTurn(const TaskRecord &task);
    void finishFailedTurn(const TaskRecord &task);
    void finishCancelledTurn();
    // The rows of a turn that ended with calls still running end as stopped
    // and are kept, so the history and the model read them as they ended.
    void endRunningToolRows();

    // Chrome.
    void relayoutComposer();
    void syncComposerHeight();
    void refreshChrome();
    void applyConversationChrome();
    void applyModeChrome();
    void syncEmptyComposerChrome();
    void setComposerShellFlag(const char *name, bool on);
    void refreshUsageChip();
    void refreshEmptyState();
    void refreshModelTrigger();
    void openModelPicker();

    // Mentions and attachments.
    void ensureMentionPopup();
    void rebuildMentionIndex();
    void pickAttachment();
    void refreshAttachmentsLabel();
    void rebuildAttachmentPills();
    void rebuildOverflowMenu();
    void showUsagePopover();

    [[nodiscard]] bool remoteWorkspace() const;

    UiServices m_services;
    const QString m_conversationId;

    // Identity and mode flags.
    bool m_busy = false;
    bool m_catalogWaitsForSession = false;
    bool m_embeddedInEditor = false;
    bool m_summarizing = false;
    bool m_suppressDraftSave = false;

    QTimer *m_workingStatusTimer = nullptr;
    QTimer *m_taskPollTimer = nullptr;
    QTimer *m_draftSaveTimer = nullptr;
    QTimer *m_composerHeightTimer = nullptr;
    qreal m_composerDocumentHeight = -1;

    // Turn and stream state.
    QString m_activeTaskId;
    QString m_activeTurnModel;
    QSet<QString> m_childTaskIds;
    QString m_lastPrompt;
    QString m_lastDisplayPrompt;
    int m_autoRetryCount = 0;
    bool m_retrying = false;
    bool m_resumeOffered = false;
    QString m_assistantStreamText;
    TextCut::Kept m_assistantStreamKept{kShownAnswerHead, kShownAnswerTail};
    bool m_assistantStreaming = false;
    QStringList m_persistedAssistantSegments;
    QString m_turnReasoningText;
    TextCut::Kept m_turnReasoningKept{kShownThinkingHead, kShownThinkingTail};
    QList<QJsonObject> m_turnFileEvents;
    qint64 m_lastActivityMs = 0;
    // The text a segment closed with, tool calls and thinking written as
    // text taken out.
    QString m_lastSegmentProse;
    // The turn was the automatic review of the turn before it.
    bool m_reviewTurn = false;

    // Turn activity.
    bool m_toolActivitySeen = false;
    int m_pendingToolCalls = 0;
    QString m_activityKind;
    QSet<QString> m_exploredPaths;
    QSet<QString> m_editedPaths;
    int m_searchCount = 0;
    int m_searchedFilesTotal = 0;
    int m_editsApplied = 0;
    int m_editsFailed = 0;
    int m_shellCommandCount = 0;
    qint64 m_waitStartedMs = 0;
    qint64 m_waitDurationMs = 0;
    QString m_latestPlanPath;

    // Inline permission card.
    QString m_activeAskId;
    PermissionAsk m_pendingAsk;
    QList<PermissionAsk> m_queuedAsks;
    QList<QButtonGroup *> m_askQuestionGroups;
    bool m_planStripArmed = false;

    // Composer data.
    QStringList m_attachments;
    // Bumped by every citation click: a path check still out for an older
    // click opens nothing.
    quint64 m_citationSerial = 0;
    // Attached files are checked on the pool and taken in the order asked.
    quint64 m_attachAsked = 0;
    quint64 m_attachTaken = 0;
    QHash<quint64, QString> m_attachAnswers;
    // A send waits for pending attachments, then for its files' context.
    bool m_sendAfterAttach = false;
    bool m_composingSend = false;
    QList<MentionEntry> m_appliedMentions;
    QStringList m_mentionIndex;
    int m_mentionIndexGeneration = 0;
    QStringList m_queuedPrompts;
    QStringList m_queuedDisplays;
    // Beside each queued prompt, the code of a review the program queued.
    QStringList m_queuedSays;
    int m_editingQueuedIndex = -1;
    // The turn ended while the only queued prompt was being edited: it goes
    // once the edit ends.
    bool m_drainAfterEdit = false;
    bool m_relayoutInProgress = false;

    MentionPopup *m_mentionPopup = nullptr;

    bool m_todoExpanded = false;
    bool m_reviewExpanded = false;

    // Widgets.
    QWidget *m_header = nullptr;
    QLabel *m_titleLabel = nullptr;
    QLabel *m_statusPill = nullptr;
    QLabel *m_bannerLabel = nullptr;
    QWidget *m_emptyPane = nullptr;
    QLabel *m_emptyTitle = nullptr;
    QLabel *m_emptyHint = nullptr;
    ChatTranscriptView *m_transcript = nullptr;
    QWidget *m_composerDock = nullptr;
    QHBoxLayout *m_composerDockLayout = nullptr;
    QWidget *m_composerColumn = nullptr;

    QWidget *m_todoStrip = nullptr;
    QToolButton *m_todoToggle = nullptr;
    QLabel *m_todoTitle = nullptr;
    QWidget *m_todoList = nullptr;
    QVBoxLayout *m_todoListLayout = nullptr;
    QWidget *m_planStrip = nullptr;
    QLabel *m_planTitle = nullptr;
    QPushButton *m_planBuildButton = nullptr;
    QPushButton *m_planOpenButton = nullptr;
    QPushButton *m_planBuildParallelButton = nullptr;
    QWidget *m_debugStrip = nullptr;
    QLabel *m_debugTitle = nullptr;
    QPushButton *m_debugOpenLogButton = nullptr;
    QLabel *m_debugSteps = nullptr;
    // The steps the strip lists, its words made again in a new language.
    QString m_debugStepsText;
    QPlainTextEdit *m_debugLogTail = nullptr;
    QFileSystemWatcher *m_debugLogWatcher = nullptr;

    QWidget *m_permissionCard = nullptr;
    QLabel *m_permissionTitle = nullptr;
    QWidget *m_askQuestionHost = nullptr;
    QVBoxLayout *m_askQuestionLayout = nullptr;
    QPushButton *m_permissionAllowButton = nullptr;
    QPushButton *m_permissionAlwaysButton = nullptr;
    QPushButton *m_permissionDenyButton = nullptr;

    QWidget *m_reviewStrip = nullptr;
    QWidget *m_reviewHeader = nullptr;
    QToolButton *m_reviewChevron = nullptr;
    QLabel *m_reviewTitle = nullptr;
    QLabel *m_reviewStatsAdd = nullptr;
    QLabel *m_reviewStatsDel = nullptr;
    QPushButton *m_reviewUndoAllButton = nullptr;
    QPushButton *m_reviewKeepAllButton = nullptr;
    QWidget *m_reviewList = nullptr;
    QVBoxLayout *m_reviewListLayout = nullptr;

    QWidget *m_queueStrip = nullptr;
    QWidget *m_queueList = nullptr;
    QVBoxLayout *m_queueLayout = nullptr;

    QWidget *m_composerShell = nullptr;
    QWidget *m_attachPillsWrap = nullptr;
    QWidget *m_attachPills = nullptr;
    ChatFlowLayout *m_attachPillsLayout = nullptr;
    QPlainTextEdit *m_prompt = nullptr;
    QWidget *m_composerToolbar = nullptr;
    QComboBox *m_modeCombo = nullptr;
    ModelPickerTrigger *m_modelTrigger = nullptr;
    ContextUsageRing *m_contextRing = nullptr;
    QPushButton *m_usageChip = nullptr;
    QToolButton *m_attachButton = nullptr;
    QToolButton *m_overflowButton = nullptr;
    QMenu *m_overflowMenu = nullptr;
    QPushButton *m_sendButton = nullptr;
    QPushButton *m_stopButton = nullptr;
    QWidget *m_modelControls = nullptr;
    QLabel *m_effortLabel = nullptr;
    QComboBox *m_effortCombo = nullptr;
    QToolButton *m_fastButton = nullptr;
    QToolButton *m_designButton = nullptr;
    QPushButton *m_resumeButton = nullptr;
    QPushButton *m_undoButton = nullptr;

    // --- Model and mode controls, mentions, plan and to-dos, history,
    // sub-agents, debug log, empty state and composer events. ---
public:
    [[nodiscard]] QList<MentionEntry> mentionCandidates(const QString &query) const;
    [[nodiscard]] QStringList mentionIndex() const { return m_mentionIndex; }
    void updateMentionPopup();
    void scheduleMentionIndexRebuild();
    void applySelectedModel(const QString &id);
    void cycleSelectedModel(int step);
    void cycleSelectedEffort(int step);
    void refreshComposerModelControls();
    void refreshEmptyChips();
    [[nodiscard]] static QString toolKindFor(const QString &tool);

    [[nodiscard]] QSet<QString> childTaskIds() const { return m_childTaskIds; }
    // Replay batches run so far; the replay has ended when historyRestored is true.
    [[nodiscard]] int historyBatchesRun() const { return m_historyBatches; }
    [[nodiscard]] bool historyRestored() const { return m_historyRestored; }
    [[nodiscard]] QString watchedDebugLogPath() const { return m_debugLogPath; }

private:
    void connectControls();
    void buildEmptyChips();
    void onModelsFinished(const ModelsResult &result);
    void restoreHistory();
    void finishHistoryRestore();
    // A stored row drawn again. Rows that carry a "say" code (what they say
    // as data) are drawn in the window's language; older rows show their text.
    void replayStored(const ChatHistoryMessage &message);
    // The words of a stored "say" code and its arguments; empty for a code
    // this program does not know.
    [[nodiscard]] static std::function<QString()> spokenWords(const QString &say, const QJsonObject &args);
    // A turn's summary ("Explored 2 files · Ran 1 command") from its counts.
    [[nodiscard]] static QString activitySummaryWords(const QJsonObject &counts);
    [[nodiscard]] bool handleComposerBusEvent(const BusEvent &event);
    void onShellStream(const BusEvent &event);
    void onWaitingTool(const QJsonObject &payload);
    void onSubagentProgress(const QJsonObject &payload);
    [[nodiscard]] bool isTaskStartCall(const QString &tool, const QJsonObject &payload) const;
    void taskStartStep(const QJsonObject &payload);
    void taskResultStep(const QJsonObject &payload);
    void createDebugLogThenWatch(const QString &path, bool watch);
    [[nodiscard]] bool planConfirmationPending() const;

    ModelPickerPopup *m_modelPopup = nullptr;
    UsagePopover *m_usagePopover = nullptr;
    QWidget *m_emptyChips = nullptr;
    QString m_debugLogPath;
    int m_historyBatches = 0;
    bool m_historyRestored = false;
    // --- Follow-up queue, review strip of agent changes, checkpoints ---
public:
    [[nodiscard]] QStringList queuedDisplays() const { return m_queuedDisplays; }
    [[nodiscard]] int editingQueuedIndex() const { return m_editingQueuedIndex; }
    [[nodiscard]] QList<FileChangeRecord> reviewChanges() const { return m_reviewChanges; }
    [[nodiscard]] bool reviewExpanded() const { return m_reviewExpanded; }
    [[nodiscard]] bool restoreRunning() const { return m_restoreRunning; }
    // Keep All or Undo All is under way.
    [[nodiscard]] bool reviewBusy() const { return m_reviewBusy; }
    // Added and removed lines of one change; pairs of texts too large to
    // diff count as nothing.
    [[nodiscard]] static QPair<int, int> reviewLineCounts(const FileChangeRecord &record);

    // `say`: the code of a review the program queues ("agent_review",
    // "commit_review"), so the queue and its row follow a switch of language.
    void enqueueFollowUp(const QString &prompt, const QString &display, bool atFront, const QString &say = QString());
    // The review a finished turn queues is known by its prompt, which the
    // model reads in English whatever the window's language.
    static constexpr char kReviewLead[] = "Review the files changed in the last turn (";
    [[nodiscard]] static bool isReviewPrompt(const QString &prompt);
    // A queued prompt's words as the queue shows them, a review's in the
    // window's language.
    [[nodiscard]] QString queuedShown(int index) const;
    void drainQueuedPrompt();
    void sendQueuedNow(int index);
    void beginEditQueuedAt(int index);
    void removeQueuedAt(int index);
    void upsertReviewChange(const FileChangeRecord &record);
    void removeReviewPath(const QString &absolutePath);
    void refreshReviewStrip();

public slots:
    void keepAllReviewChanges();
    void undoAllReviewChanges();

private:
    // Saves the composer into the queued prompt being edited; true when an
    // edit was open (the composer is then not sent).
    bool commitEditQueuedIfNeeded();
    void refreshQueueStrip();
    QWidget *addQueueRow(int i);
    [[nodiscard]] bool handleQueueRowEvent(QWidget *row, QEvent *event);
    void handleQueuePartEvent(QWidget *part, QEvent *event);
    void fitQueuedText(QWidget *row);
    void fitQueueStrip();
    [[nodiscard]] bool handleReviewHeaderEvent(QEvent *event);
    // A stopped turn hands over to the prompt put at the head of the queue.
    void drainAfterStoppedTurn();
    void drainHeldByEdit();

    void onStagedChanged(const QString &absolutePath);
    void seedReviewFromStagedWrites();
    void onFileEvent(const BusEvent &event);
    [[nodiscard]] bool ownsConversation(const QString &conversationId) const;
    void walkReviewChanges(bool keep, const QHash<QString, QByteArray> &over, const QSet<QString> &skip);
    void setReviewBusy(bool busy);
    void applyReviewChevron();

    using RestoreResult = QPair<QStringList, QString>;
    [[nodiscard]] bool refuseWhileRestoring();
    // Restores from the checkpoint `startId` names (found on the pool). Files
    // changed since the agent's changes to them are listed first and the user
    // asked whether to keep them; `cancelled` runs when they cancel.
    void restoreAsking(const std::function<QString()> &startId,
                       const std::function<void(const RestoreResult &)> &done, const std::function<void()> &cancelled);
    // `failure` holds a %1 for the error.
    void reportRestore(const RestoreResult &result, const std::function<QString()> &success,
                       const std::function<QString()> &failure);
    void announceRestoredFiles(const QStringList &files);
    void tellKeptFiles();
    // Of `paths`, those whose pages hold unsaved text now.
    [[nodiscard]] QSet<QString> unsavedAmong(const QStringList &paths) const;
    [[nodiscard]] QHash<QString, quint64> editSerialsOf(const QStringList &paths) const;
    // Runs `next` once the conversation's checkpoints are in memory: at once
    // when loaded, else after reading their file on the pool.
    void whenCheckpointsLoaded(const std::function<void()> &next);
    void whenRestorableKnown(const std::function<void(bool)> &next);
    // A restore the user confirms first: its question, the line that it
    // started and its report, each line worded again on a switch of language.
    struct RestoreWords {
        QString title;
        QString question;
        QString action;
        std::function<QString()> started;
        std::function<QString(int files)> restored;
        // Holds a %1 for the error.
        std::function<QString()> failed;
    };
    void confirmAndRestore(const RestoreWords &words, const std::function<QString()> &startId);
    // The undo of the latest turn and the revert of all the conversation's
    // changes: the same steps, back to another checkpoint, in other words.
    enum class ConversationRestore { LatestTurn, AllChanges };
    void restoreConversation(ConversationRestore which);
    void restoreConversationWhen(ConversationRestore which, bool restorable);
    void restoreCheckpointForTaskLoaded(const QString &taskId);
    void continueEditAfterRestore(const QString &taskId, const QString &text, const RestoreResult &result);

    QList<FileChangeRecord> m_reviewChanges;
    QList<QPair<int, int>> m_reviewCounts;
    bool m_reviewBusy = false;
    bool m_drainWhenStopped = false;
    bool m_restoreRunning = false;
    std::function<QStringList()> m_unsavedFiles;
    std::function<quint64(const QString &)> m_pageEditSerial;
    // The edit serial of each written file's page when the user answered.
    QHash<QString, quint64> m_restoreEditSerials;
    // Pages whose unsaved text the user chose to give up to the running restore.
    QSet<QString> m_restoreOverPages;
    // The files the last restore left as the user had them, by shown name.
    QStringList m_restoreKept;
    QStringList m_restoreKeptMeanwhile;
};
