#pragma once

#include "core/lsp/lsprecords.h"
#include "core/text/textlines.h"
#include "ui/editor/inlineai.h"
#include "ui/window/uiservices.h"

#include <QDateTime>
#include <QJsonArray>
#include <QMessageBox>
#include <QPointer>
#include <QTextCursor>
#include <QWidget>

#include <functional>
#include <optional>

class CodeEditorView;
class CodeSyntaxHighlighter;
class IFileBackend;
class OpenFileWatcher;
class QCheckBox;
class QKeyEvent;
class QLayout;
class QLabel;
class QLineEdit;
class QListWidget;
class QNetworkAccessManager;
class QNetworkReply;
class QPushButton;
class QTimer;
class QToolButton;

// The editor page of one workspace file. Reads it off the GUI thread through
// the workspace backend, shows files it will not edit as read-only
// placeholders, keeps a dirty flag and writes the file back atomically.
// Needs `workspace` for files of the workspace; `theme`, `eventBus`,
// `pendingWrites` (the review of staged agent writes), `settings` (inline AI
// and the completion preferences) and `lsp` (language features) are optional.
class FileEditorWidget final : public QWidget {
    Q_OBJECT
public:
    // What a file on disk was when the page last read or wrote it.
    struct DiskStamp {
        bool exists = false;
        qint64 size = -1;
        QDateTime modified;
        bool operator==(const DiskStamp &) const = default;
    };
    struct LoadResult {
        DiskStamp stamp;
        bool ok = false;
        bool tooLarge = false;
        bool binary = false;
        bool missing = false;
        QString error;
        QByteArray data;
    };
    struct WriteResult {
        bool ok = false;
        // The file is no longer what the page loaded; nothing was written.
        bool conflict = false;
        DiskStamp stamp;
        QString error;
    };

    static constexpr qint64 kMaxEditableBytes = 2097152;
    // A line longer than this makes each keystroke lay the whole line out
    // again for longer than typing can bear (bench_codeeditor): such a file
    // opens read-only, uncoloured and wrapped at the view's width.
    static constexpr int kMaxEditableLineLength = 20000;
    // Such a line is shown in pieces of this many UTF-16 units, each a block
    // that Qt lays out on its own when it comes into view.
    static constexpr int kLinePieceLength = 4096;

    // Answers the close question; returns Save, Discard or Cancel.
    using SavePrompt = std::function<QMessageBox::StandardButton(const QString &question)>;
    // Shows a failure to the user (title, text).
    using WarningSink = std::function<void(const QString &title, const QString &text)>;
    // Shows an outcome to the user (title, text).
    using InformationSink = std::function<void(const QString &title, const QString &text)>;
    // Asks for a line of text; no value when cancelled.
    using TextPrompt =
        std::function<std::optional<QString>(const QString &title, const QString &label, const QString &initial)>;
    // Asks whether to go on although unsaved edits are lost; true to go on.
    using DiscardPrompt = std::function<bool(const QString &question)>;

    FileEditorWidget(const QString &path, const UiServices &services, QWidget *parent = nullptr);
    ~FileEditorWidget() override;

    [[nodiscard]] QString path() const { return m_path; }
    // The file's name as shown to a person (shownName).
    [[nodiscard]] QString fileName() const;
    // The same, isolated from the sentence it stands in: a Persian sentence
    // that starts with a Latin name still reads right to left.
    [[nodiscard]] QString fileNameInText() const;
    [[nodiscard]] QString documentText() const;
    [[nodiscard]] bool isDirty() const { return m_dirty; }
    [[nodiscard]] bool isReadOnly() const;
    [[nodiscard]] CodeEditorView *view() const { return m_view; }
    [[nodiscard]] CodeSyntaxHighlighter *highlighter() const { return m_highlighter; }
    void setDirty(bool dirty);
    void gotoLine(int line, int column);
    void cursorLineColumn(int *line, int *column) const;
    bool loadFromDisk();
    bool reloadIfClean();
    bool forceReload();
    // Changes with every edit typed into the page; never the same for two edits in the process.
    [[nodiscard]] quint64 editSerial() const { return m_editSerial; }
    // A write-back put the file on disk: the page shows it only while it holds
    // the text it held at `editSerialAtAnswer` (or none unsaved); text typed since
    // stays, with the changed-on-disk bar.
    void writtenBack(quint64 editSerialAtAnswer);
    bool writeToDisk();
    // `overwriteNewer` writes even when the file changed on disk since it was read.
    bool writeToDiskImpl(bool wait, bool overwriteNewer = false);
    bool save();
    bool maybeSave();
    void retargetPath(const QString &newPath);
    void setDiagnostics(const QList<LspDiagnostic> &diagnostics);
    void applyThemeColors();
    void applyDiagnosticSelections();
    void retranslateUi();

    // Tests and embedders replace the modal dialogs with their own.
    void setSavePrompt(SavePrompt prompt) { m_savePrompt = std::move(prompt); }
    void setWarningSink(WarningSink sink) { m_warningSink = std::move(sink); }
    void setInformationSink(InformationSink sink) { m_informationSink = std::move(sink); }
    void setTextPrompt(TextPrompt prompt) { m_textPrompt = std::move(prompt); }
    void setDiscardPrompt(DiscardPrompt prompt) { m_discardPrompt = std::move(prompt); }

    // Review of a staged agent write of this file.
    void refreshViewZone();
    [[nodiscard]] bool pendingHunkVisible() const;
    void acceptPendingWrite();
    void rejectPendingWrite();
    void jumpToPendingWrite();

    // Find and replace within the page.
    void showFind(bool withReplace);
    void hideFindBar();
    void findNext(bool backward);
    void replaceOne();
    void replaceAll();

    // Inline AI.
    void postChatCompletions(const QJsonArray &messages, int maxTokens,
                             std::function<void(const QString &text, const QString &error)> callback);
    // The same, told beside an error of our own words its untranslated
    // source (else null), so a status can be worded again on a switch.
    using CodedReply = std::function<void(const QString &text, const QString &error, const char *own)>;
    void postCodedChatCompletions(const QJsonArray &messages, int maxTokens, CodedReply callback);
    void sendChatCompletions(const QString &base, const QString &token, const QJsonArray &messages, int maxTokens,
                             const CodedReply &callback);
    void requestCompletion(bool explicitRequest = true);
    // The in-place edit's whole-call deadline (InlineAi::kEditAbortMs); a
    // test of an answer that drips shortens it rather than wait it out.
    void setEditDeadlineForTesting(int ms) { m_editAbortMs = ms; }
    void scheduleGhostCompletion();
    bool requestAiGhost();
    void showInlineEdit();
    void hideInlineEdit();
    void submitInlineEdit();

    // Language-server features.
    void requestLspCompletion(bool explicitRequest);
    void showCompletionItems(const QList<LspCompletionItem> &items);
    void applySelectedCompletion();
    void hideCompletionPopup();
    void scheduleHover(const QPoint &globalPos, int line, int column);
    void requestHoverAt(int line, int column, const QPoint &globalPos);
    void goToDefinition();
    void findReferences();
    void showCallHierarchy();
    void showLocationItems(const QList<LspLocation> &locations);
    void activateSelectedLocation();
    void hideLocationPopup();
    void renameSymbol();
    [[nodiscard]] QString currentWord() const;
    void showCodeActions();
    void formatDocument();
    void requestSignatureHelp();
    bool saveWithFormatOnSave();
    [[nodiscard]] bool formatOnSaveRunning() const { return m_formatOnSave; }
    void setFormatOnSaveDeadline(int ms) { m_formatDeadlineMs = ms; }

    [[nodiscard]] QListWidget *completionPopup() const { return m_completionPopup; }
    [[nodiscard]] QListWidget *locationPopup() const { return m_locationPopup; }
    [[nodiscard]] QWidget *viewZone() const { return m_viewZone; }
    [[nodiscard]] QWidget *findBar() const { return m_findBar; }
    [[nodiscard]] QWidget *inlineBar() const { return m_inlineBar; }
    // Shown while the file on disk is newer than the page's dirty text.
    [[nodiscard]] QWidget *diskChangedBar() const { return m_diskBar; }
    [[nodiscard]] static DiskStamp readDiskStamp(const QString &path, bool localSkill,
                                                 IFileBackend *backend);

    bool eventFilter(QObject *watched, QEvent *event) override;

signals:
    void dirtyChanged(bool dirty);
    void saved(const QString &path);
    void documentTextChanged(const QString &absolutePath, const QString &text);
    void navigateRequested(const QString &path, int line, int column);
    void contentReady(const QString &absolutePath, const QString &text);
    void cursorLineChanged(const QString &path, int line1);

private:
    void buildUi();
    void loadFromDiskAsync();
    void applyLoadResult(const LoadResult &result);
    void showPlaceholder(const QString &text);
    void onTextChanged();
    void onCopyAvailable(bool available);
    void askAboutSelection();
    void actOnWriteResult(const WriteResult &result, quint64 editSerial, const TextLines &lines);
    void buildDiskBar(QLayout *layout);
    void watchPath(const QString &oldPath);
    void onDiskMayHaveChanged(const QString &path);
    void checkDisk();
    void showDiskChanged(bool deleted);
    // The find bar's status, worded again after a switch of language.
    void setFindStatus(std::function<QString()> words);
    void setInlineStatus(std::function<QString()> words);
    void hideDiskChanged();
    // On a page that cannot be saved, says why in the bar above the text.
    [[nodiscard]] bool refuseReadOnlySave();
    void warn(const QString &title, const QString &text);
    void inform(const QString &title, const QString &text);
    void buildViewZone(QLayout *layout);
    void buildFindBar(QLayout *layout);
    void colourShownBlocks();
    void buildInlineBar(QLayout *layout);
    [[nodiscard]] int firstChangedLine() const;
    [[nodiscard]] bool filterViewKey(QKeyEvent *event);
    [[nodiscard]] bool filterViewEvent(QEvent *event);
    void acceptGhostText();
    void partialAcceptCompletion();
    void onGhostResult(quint64 counter, quint64 epoch, const QString &text, const QString &error);
    void setInlineStatus(const QString &text);
    void setGhostFromLsp(const QList<LspCompletionItem> &items, quint64 epoch);
    void insertCompletionText(const QString &text, bool replaceWordStart);
    [[nodiscard]] QPoint cursorPopupPosition() const;
    void placePopup(QListWidget *popup, int rows, int maxRows, int maxHeight, int minWidth, int maxWidth);
    void pushTextToLsp();
    // Every language-server request of the page: none without a server and a
    // view; the text as shown goes first, so that the answer is about it.
    // `send(lsp, line, column, reply)` sends it about the cursor's place;
    // `reply(answer...)` hands `take(page, answer...)` the answer only while
    // the page is still there.
    template <typename Send, typename Take>
    void askLsp(Send send, Take take);
    void onFilesMutated(const QList<QString> &paths);
    void applyFormattedText(const QString &before, const QString &after);
    void forgetGhost();
    void updatePathLine();
    void setLongLines(bool on);
    // The row width of the wrapped long lines, and their pieces cut for it.
    [[nodiscard]] qreal wrapWidth() const;
    void showLinePieces();
    // Cuts the pieces again, off the window's thread, for rows of the width
    // they have now.
    void relayLinePieces();
    [[nodiscard]] bool usesLocalSkillFile() const;
    // Pool work holds it weakly and locks it for as long as it reads or
    // writes: a remote closing meanwhile frees it only once that is done.
    [[nodiscard]] std::shared_ptr<IFileBackend> backend() const;
    [[nodiscard]] TextLines linesForSave() const;
    [[nodiscard]] QByteArray encodeForSave(const TextLines &lines) const;

    UiServices m_services;
    QString m_path;
    bool m_dirty = false;
    bool m_suppress = false;
    qint64 m_loadGeneration = 0;
    qint64 m_saveGeneration = 0;
    // Counts user edits; a save clears the dirty flag only when none came
    // after its bytes were taken.
    quint64 m_editSerial = 0;
    // How the file's bytes differ from the text shown, written back on save.
    bool m_hadBom = false;
    // The lines as last read or written, each with its own break.
    TextLines m_diskLines;
    DiskStamp m_diskStamp;
    // Saves running: the watcher's notices of them are checked once they end.
    int m_savesRunning = 0;
    bool m_checkDiskAfterSave = false;
    quint64 m_diskChecks = 0;
    // The file is not valid UTF-8: shown decoded with replacements, never saved.
    bool m_invalidUtf8 = false;
    // A line over kMaxEditableLineLength: shown read-only, wrapped, not coloured.
    bool m_longLines = false;
    // The row width the pieces of the long lines were cut for.
    qreal m_piecesWidth = 0;
    quint64 m_pieceRequests = 0;
    QList<LspDiagnostic> m_diagnostics;
    SavePrompt m_savePrompt;
    WarningSink m_warningSink;
    InformationSink m_informationSink;
    TextPrompt m_textPrompt;
    DiscardPrompt m_discardPrompt;

    // Inline AI: one reply of each kind in flight; answers carry the counter
    // they were sent with and are dropped once it moved on.
    QNetworkAccessManager *m_network = nullptr;
    QPointer<QNetworkReply> m_ghostReply;
    QPointer<QNetworkReply> m_editReply;
    int m_editAbortMs = InlineAi::kEditAbortMs;
    quint64 m_ghostCounter = 0;
    quint64 m_editCounter = 0;
    // The token is read off the GUI thread before each post: a post whose read
    // a newer post of its kind overtook is not sent.
    quint64 m_ghostPosts = 0;
    quint64 m_editPosts = 0;
    // Bumped whenever the insertion point moves or the text changes: a ghost
    // answer belongs to the place it was asked for.
    quint64 m_ghostEpoch = 0;
    // The submitted inline edit's range; its cursor follows later edits.
    QTextCursor m_editRange;
    QString m_editSentText;
    qint64 m_editLoadGeneration = 0;
    bool m_ownInsertion = false;
    bool m_forwardingKey = false;

    // Completion and locations.
    QList<LspCompletionItem> m_completionItems;
    QList<LspLocation> m_locations;
    // How much of the current row's text partial accepts took so far.
    int m_partialRow = -1;
    int m_partialTaken = 0;
    QPoint m_hoverGlobal;
    int m_hoverLine = 1;
    int m_hoverColumn = 1;
    // A save waits this long for its formatter, then writes the text as typed.
    int m_formatDeadlineMs = 2000;
    bool m_formatOnSave = false;
    quint64 m_formatRequests = 0;
    int m_reloadPosition = -1;
    int m_reloadScroll = 0;
    void keepPlaceForReload();
    void takePendingPlace();
    bool m_loading = false;
    // A place asked for while the page loaded.
    int m_pendingLine = 0;
    int m_pendingColumn = 1;

    QLabel *m_pathLine = nullptr;
    QWidget *m_diskBar = nullptr;
    QLabel *m_diskBarLabel = nullptr;
    bool m_diskDeleted = false;
    // The words of a refused save shown in the bar; empty when it shows none.
    std::function<QString()> m_refusalWords;
    QPushButton *m_diskReloadButton = nullptr;
    QPushButton *m_diskOverwriteButton = nullptr;
    QPointer<OpenFileWatcher> m_watcher;
    QWidget *m_viewZone = nullptr;
    QLabel *m_viewZoneLabel = nullptr;
    QPushButton *m_jumpButton = nullptr;
    QPushButton *m_acceptButton = nullptr;
    QPushButton *m_rejectButton = nullptr;
    QWidget *m_findBar = nullptr;
    QLineEdit *m_findField = nullptr;
    QLineEdit *m_replaceField = nullptr;
    QPushButton *m_prevButton = nullptr;
    QPushButton *m_nextButton = nullptr;
    QCheckBox *m_matchCase = nullptr;
    QPushButton *m_closeFindButton = nullptr;
    QPushButton *m_replaceButton = nullptr;
    QPushButton *m_replaceAllButton = nullptr;
    QLabel *m_findStatus = nullptr;
    std::function<QString()> m_findWords;
    std::function<QString()> m_inlineWords;
    QWidget *m_inlineBar = nullptr;
    QLineEdit *m_inlineField = nullptr;
    QLabel *m_inlineStatus = nullptr;
    QPushButton *m_inlineEditButton = nullptr;
    QPushButton *m_inlineEscButton = nullptr;
    CodeEditorView *m_view = nullptr;
    CodeSyntaxHighlighter *m_highlighter = nullptr;
    QWidget *m_selectionToolbar = nullptr;
    QToolButton *m_askButton = nullptr;
    QToolButton *m_editButton = nullptr;
    QListWidget *m_completionPopup = nullptr;
    QListWidget *m_locationPopup = nullptr;
    QTimer *m_ghostTimer = nullptr;
    QTimer *m_hoverTimer = nullptr;
    QTimer *m_textChangeTimer = nullptr;
    QTimer *m_formatDeadline = nullptr;
};
