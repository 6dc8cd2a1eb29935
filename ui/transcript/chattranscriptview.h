#pragma once

#include <QCache>
#include <QHash>
#include <QJsonObject>
#include <functional>
#include <memory>
#include <optional>
#include <QList>
#include <QPointer>
#include <QScrollArea>
#include <QSet>
#include <QString>
#include <QTextCursor>
#include <QUrl>

#include "core/events/textcut.h"
#include "ui/transcript/markdownrenderer.h"
#include "ui/transcript/subagentstatus.h"

class ChatColumnLayout;
class ChatFileChangeCard;
class QFrame;
class QHBoxLayout;
class QLabel;
class QPlainTextEdit;
class QPropertyAnimation;
class QTextBrowser;
class QTextDocument;
class QTextList;
class QTextTable;
class QTimer;
class QToolButton;
class QVBoxLayout;

// The scrolling transcript of one chat page: a centred column of rows (user
// messages, answers, tool calls, thinking, status, errors, system lines and
// summaries). Every row is an Item and a holder widget; the row's real
// widgets are built only while it is near the viewport. A row without them
// holds its place in the column as a gap of its last measured (or expected)
// height, its empty holder waiting outside the column.
class ChatTranscriptView final : public QScrollArea {
    Q_OBJECT
    Q_PROPERTY(double spinnerOpacity READ spinnerOpacity WRITE setSpinnerOpacity)
public:
    enum Kind { User = 0, Assistant = 1, Tool = 2, System = 3, Summary = 4, Status = 5, Thinking = 6, Error = 7 };

    // One piece of a final answer: prose, or a fenced code block.
    struct MdSeg {
        bool isCode = false;
        QString text;
        QString lang;
        QString path;
    };

    // What a running shell row keeps of its output, and a sub-agent's row of
    // its child's: past that, the cut's line with its count.
    static constexpr qsizetype kShellHeadKept = 16384;
    static constexpr qsizetype kShellTailKept = 65536;
    static constexpr qsizetype kNestedShellKept = 24576;

    // One row, held by value: a reference is good only until the list changes.
    // It owns no widget; the holder is a child of the column while the row is
    // built (else of a hidden widget beside it), the content a child of the
    // holder.
    struct Item {
        Kind kind = System;
        QWidget *holder = nullptr;
        QWidget *content = nullptr;
        QTextBrowser *browser = nullptr;
        // A finished answer's block while the window builds it a piece per
        // turn: hidden, outside the column, the content once whole.
        QWidget *partial = nullptr;
        // The answer's pieces while its block is partial: split once, not
        // again for every piece.
        QList<MdSeg> pieces;
        QString text;
        QString name;
        QString toolCallId;
        QString taskId;
        QString restoreCheckpointId;
        bool checkpointRestorable = false;
        QJsonObject payload;
        QList<QJsonObject> clusterPayloads;
        bool done = false;
        bool running = false;
        qint64 startedAtMs = 0;
        QString streamText;
        bool streaming = false;
        int cachedHeight = 0;
        // Shown in the column. A row the window builds has its content, in a
        // hidden holder beside the column, a turn or two before that.
        bool realized = true;
        bool styled = false;
        bool filled = false;
        // Painted once while still outside the viewport, so the paint that
        // scrolls it in finds its widgets' style and text caches filled.
        bool warmed = true;
        // A sub-agent row's streamed shell output, its newest whole lines
        // after the cut's line: kept chunk by chunk and written into the
        // payload once per event-loop turn or when the payload is read.
        TextCut::Kept nestedShell{0, kNestedShellKept, TextCut::Kept::Output};
        // The shell output streamed into the row: its first and newest whole
        // lines around the cut's line.
        TextCut::Kept shellOutput{kShellHeadKept, kShellTailKept, TextCut::Kept::Output};
        qint64 nestedShellTotal = 0;
        bool nestedShellDirty = false;
        bool taskRefillPending = false;
        // Its built height went into the estimate for rows of its kind.
        bool measured = false;
        // The file names of each clustered call, beside the payload they
        // came from: a row of many reads reads each call's names once.
        mutable QList<std::pair<QJsonObject, QList<QString>>> memberPaths;
        // Words the row takes from the interface (a thinking row's title,
        // else its text: a status, an error, a system line, a summary), made
        // again in the window's language when it changes.
        std::function<QString()> words;
        // The widgets and the column width its browsers and terminals were
        // last fitted to: a refit of the rows that changed passes it by.
        QPointer<QWidget> fitContent;
        int fitWidth = -1;
        // What the user opened or shut, for the row's next widgets (made
        // again for a new language or theme, or when scrolled back): the
        // row, unset until they touch it, and its change cards by path.
        std::optional<bool> opened;
        QHash<QString, bool> cardsOpened;
    };

    explicit ChatTranscriptView(QWidget *parent = nullptr);

    // Read-only looks at the rows, for the chat page and tests.
    [[nodiscard]] int itemCount() const { return int(m_items.size()); }
    [[nodiscard]] const Item &itemAt(int index) const;
    [[nodiscard]] QString roleAt(int index) const;
    [[nodiscard]] QString textAt(int index) const;
    [[nodiscard]] QString taskIdAt(int index) const;
    [[nodiscard]] QString shellOutputAt(int index) const;
    [[nodiscard]] QString toolCallIdAt(int index) const;
    [[nodiscard]] bool isRunningAt(int index) const;
    [[nodiscard]] bool isRestorableAt(int index) const;
    [[nodiscard]] QString turnErrorText() const;
    [[nodiscard]] QString agentStatusText() const { return m_statusText; }
    [[nodiscard]] int streamIndex() const { return m_streamIndex; }
    [[nodiscard]] int statusIndex() const { return m_statusIndex; }
    [[nodiscard]] int thinkingIndex() const { return m_thinkingIndex; }
    [[nodiscard]] int errorIndex() const { return m_errorIndex; }
    [[nodiscard]] int editingIndex() const { return m_editingIndex; }
    [[nodiscard]] bool sticksToBottom() const { return m_stickToBottom; }
    [[nodiscard]] int columnWidth() const { return m_columnWidth; }
    // The pieces the column's refits have visited, for checks that a refit
    // after an answer's end stays as small as what changed.
    [[nodiscard]] qint64 refitPieces() const { return m_refitPieces; }
    [[nodiscard]] bool checkpointsEnabled() const { return m_checkpointsEnabled; }
    [[nodiscard]] bool isTurnGenerating() const { return m_turnGenerating; }
    [[nodiscard]] int columnMaxWidth() const { return m_columnMaxWidth; }
    [[nodiscard]] bool codeWordWrap() const { return m_codeWordWrap; }
    [[nodiscard]] bool motionEnabled() const { return m_motionEnabled; }

    void clear();
    void setColumnMaxWidth(int width);
    void setTurnGenerating(bool generating);
    void setMotionEnabled(bool enabled);
    void setCodeWordWrap(bool wrap);

    // User bubbles and checkpoints.
    void appendBubble(const QString &role, const QString &author, const QString &text);
    // An agent's block in the interface's words, said again after a change
    // of language.
    void appendAgentBubble(std::function<QString()> words);
    void appendUserMessage(const QString &text, const QString &taskId);
    // A user row in the interface's words (a review the program asked for),
    // said again after a change of language.
    void appendUserMessage(std::function<QString()> words, const QString &taskId);
    bool rebindUserTaskId(const QString &oldTaskId, const QString &newTaskId);
    void markUserTaskRestorable(const QString &taskId, bool restorable);
    [[nodiscard]] QString restoreCheckpointIdForTask(const QString &taskId) const;
    // Answers later, with checkpointAffordancesRefreshed(); an older request
    // still running is dropped.
    void refreshCheckpointAffordances(const QString &conversationId);
    void setCheckpointsEnabled(bool enabled);
    void cancelUserEdit();
    bool truncateAfterUserTask(const QString &taskId);
    bool updateUserMessageText(const QString &taskId, const QString &text);

    // The streamed answer.
    void beginAssistantStream(const QString &label);
    void appendAssistantDelta(const QString &delta);
    void finalizeAssistantStream(const QString &text);
    void endAssistantStream();

    // Thinking, status, errors, system lines and summaries.
    void appendThinkingDelta(const QString &delta);
    void setThinkingHeadline(const QString &headline);
    // A headline in the interface's words, said again after a change of language.
    void setThinkingHeadline(std::function<QString()> words);
    void finishThinking();
    [[nodiscard]] bool isThinkingRunning() const;
    void showAgentStatus(const QString &text);
    // Status, error and system lines in the interface's words: `words` says
    // them again, and their direction follows, after a change of language.
    void showAgentStatus(std::function<QString()> words);
    void hideAgentStatus();
    void showTurnError(const QString &text, bool retryable);
    void showTurnError(std::function<QString()> words, bool retryable);
    void hideTurnError();
    void appendSystem(const QString &text);
    void appendSystem(std::function<QString()> words);
    void appendActivitySummary(const QString &text);
    // A summary in the interface's words: `words` says it again after a
    // change of language.
    void appendActivitySummary(std::function<QString()> words);
    // Every row in the window's language and direction: built rows are made
    // again, the others when they are next built. A change of language or
    // direction calls it once the change is whole.
    void retranslateRows();
    void appendTurnFileSummary(const QList<QJsonObject> &files);

    // Tool rows, shell output and sub-agents. A dynamic call of one of the
    // system's own tools gets the row of the tool it runs.
    void appendToolCard(const QString &tool, const QJsonObject &payload, bool finished);
    void hideClientHiddenToolCall(const QString &toolCallId, const QString &tool);
    // A call held by an approval card: its row says it waits, not that it
    // runs, until the card is answered.
    void setAwaitingApproval(const QString &toolCallId, bool awaiting);
    [[nodiscard]] bool isAwaitingApproval(const QString &toolCallId) const { return m_awaitingApproval.contains(toolCallId); }
    // Into the row of that call when the id names one; otherwise into the
    // latest shell row.
    void appendShellOutput(const QString &chunk, const QString &toolCallId = QString());
    // Ends every tool row still running as stopped, its streamed output kept
    // up to its last whole line; the rows' payloads as they now read.
    QList<QJsonObject> stopRunningTools();
    void bindTaskChild(const QString &toolCallId, const QString &childTaskId, const QString &childConversationId);
    void appendTaskNestedProgress(const QString &childTaskId, const QJsonObject &event);
    void appendTaskNestedProgress(const QString &childTaskId, const QString &text, bool done);
    void appendTaskNestedShellOutput(const QString &childTaskId, const QString &chunk);
    // A child that ended without success: stopped by the user, or failed.
    void finalizeTaskChild(const QString &childTaskId, bool ok, bool stopped = false);
    [[nodiscard]] QJsonObject mergedToolPayload(const QString &toolCallId, const QJsonObject &payload) const;

    // Tool families and verbs; the family tests forward to ChatToolView.
    // Ctrl and the wheel over a read-only text of the transcript zoomed it
    // alone, to a font of its own: they do what a scroll area does with them
    // instead, and go on to the transcript when it has nothing to scroll.
    static void scrollOnCtrlWheel(QAbstractScrollArea *view);
    [[nodiscard]] static bool isShellTool(const QString &name);
    [[nodiscard]] static bool isAwaitTool(const QString &name);
    [[nodiscard]] static bool isGrepTool(const QString &name);
    [[nodiscard]] static bool isSearchTool(const QString &name);
    [[nodiscard]] static bool isReadTool(const QString &name);
    [[nodiscard]] static bool isExploreTool(const QString &name);
    [[nodiscard]] static bool isWriteTool(const QString &name);
    [[nodiscard]] static bool isEditTool(const QString &name);
    [[nodiscard]] static bool isDeleteTool(const QString &name);
    [[nodiscard]] static bool sameToolFamily(const QString &a, const QString &b);
    [[nodiscard]] static QString toolVerb(const QString &name, bool running);
    [[nodiscard]] QString clusteredVerb(const Item &item) const;
    [[nodiscard]] static QString formatWaitingUp(qint64 ms);
    [[nodiscard]] static QString truncateOneLine(const QString &text, int max);
    [[nodiscard]] static QString shortPath(const QString &path);
    [[nodiscard]] static QString compactJson(const QJsonValue &value, int max);
    [[nodiscard]] static QString toolHeadline(const QString &name, const QJsonObject &payload, bool done);
    [[nodiscard]] static int searchFileCount(const QJsonObject &payload);

    // Markdown, links and answer segments.
    [[nodiscard]] static QString markdownToHtml(const QString &text);
    // The same document as markdownToHtml's in a document holding
    // markdownStyleSheet(), in HTML that leaves out what the sheet gives.
    [[nodiscard]] static QString proseHtml(const QString &text);
    [[nodiscard]] static QString userMarkdownToHtml(const QString &text);
    [[nodiscard]] static QString escapeHtml(const QString &text);
    [[nodiscard]] static QString markdownStyleSheet();
    [[nodiscard]] static QString fileHref(const QString &path, int line);
    [[nodiscard]] static QString linkifyCitations(const QString &html);
    [[nodiscard]] static QList<MdSeg> splitMarkdown(const QString &text);
    static void parseFenceHeader(const QString &header, QString *lang, QString *path);

    // Sub-agent rows, bubbles and turn rows: what the rows themselves need.
    [[nodiscard]] static SubagentStatus::Input subagentInputFor(const Item &item);
    // A sub-agent's progress line as shown: a line that carries a "say" code
    // (working, thinking, finished, stopped, waiting_permission) is said in
    // the window's language, any other as it was written.
    [[nodiscard]] static QString progressLine(const QJsonObject &entry);
    // Thinking rows time themselves by this clock (ms since the epoch); tests set their own.
    void setClock(std::function<qint64()> clock);
    [[nodiscard]] qint64 nowMs() const;

    [[nodiscard]] double spinnerOpacity() const { return m_spinnerOpacity; }
    void setSpinnerOpacity(double opacity);

signals:
    void citationClicked(const QUrl &url);
    void applyCodeRequested(const QString &path, const QString &code);
    void retryRequested();
    void restoreCheckpointRequested(const QString &taskId);
    void editUserMessageRequested(const QString &taskId, const QString &newText);
    void forkFromUserMessageRequested(const QString &taskId);
    void cancelChildTaskRequested(const QString &childTaskId);
    void openChildAgentRequested(const QString &childConversationId);
    void checkpointAffordancesRefreshed();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    friend class TestTranscriptView;
    friend class TestAssistantBlocks;

    // The item model, the window of realised rows and the column.
    Item &appendHolderItem(Kind kind);
    QWidget *realizeContent(Item &item);
    QWidget *ensureHolder(int index);
    // Builds a row's widgets; from the window's sync an answer gets only its
    // next piece, a later sync adds the rest.
    void realize(int index, bool onePiece = false);
    QWidget *realizeAppended(int index);
    void unrealize(int index);
    // Builds or styles a row out of sight; true once only showing it is left.
    bool prepareOutOfSight(int index);
    // What building a row out of sight does next: each step a turn's work
    // of its own.
    enum class BuildStep { Make, Style, Terminal, StyleTerminal, Fill, Cards, StyleCards, Show, Answer, Warm, Count };
    [[nodiscard]] BuildStep nextBuildStep(const Item &item) const;
    void standAside(QWidget *holder);
    void dropOutOfSight(Item &item);
    void dropStale(Item &item);
    void parkHolder(int index, int height);
    void realizeTimed(int index);
    void warmRow(int index);
    [[nodiscard]] int heightEstimate(Kind kind) const;
    [[nodiscard]] bool droppable(int index) const;
    void scheduleWindowSync();
    void syncVisibleWindow();
    void removeItemAt(int index);
    void scrollToBottomIfNeeded(bool force);
    void updateJumpBottomButton();
    // Fits the browsers and terminals of the rows whose widgets or width
    // changed since their last fit to the column; `all`: of every row (the
    // words changed in place).
    void relayoutColumn(bool all = false);
    void noteFitted(Item &item);
    void applyHolderSpacing(int index);
    [[nodiscard]] int columnPadFor(int width) const;
    [[nodiscard]] int columnWidthFor(int width) const;
    [[nodiscard]] static int cursorTailSpacerHeight(int viewportHeight);
    void syncTailSpacer();
    void onScrollValueChanged(int value);

    // Motion and theme.
    void fadeIn(QWidget *widget);
    void startBusyMotion();
    void ensureSpinnerPulse();
    void applySpinnerOpacity();
    void stopSpinnerPulse();
    // Motion rests while a call waits on the user's approval.
    void syncWaitingMotion();
    void tickSpinners();
    void applyThemeColors();

    // Browsers, links and answers.
    void applyBrowserTheme(QTextBrowser *browser);
    void wireBrowser(QTextBrowser *browser);
    QPlainTextEdit *ensureToolTerminal(QWidget *row);
    QTextBrowser *ensureToolPreview(QWidget *row);
    // Fixes a browser's height to its text at its width, or at `width` when
    // given; its viewport is then watched so a new width fits it again.
    void fitBrowser(QTextBrowser *browser, int width = -1);
    void repinTableRuns(QTextDocument *doc, qreal width);
    void setProseHtml(QTextBrowser *browser, const QString &html);
    // `width`, or the row's less a margin where it is too narrow for text.
    [[nodiscard]] int proseWidth(int width) const;
    static constexpr char kRefitOnResize[] = "chatRefitOnResize";
    // The width a row gets in the column.
    [[nodiscard]] int rowWidth() const;
    // The row width a prose text of this length will be laid out at: the
    // narrower one the column gets once the transcript's scroll bar shows,
    // when the text is sure to be taller than the view.
    [[nodiscard]] int rowWidthFor(qsizetype textLength, const QFont &font) const;
    // The row width once the hidden scroll bar shows; 0 when it cannot.
    [[nodiscard]] int scrolledRowWidth() const;
    // Whether a browser laid out at the width the scroll bar will leave,
    // taller than the view, is being given the wider width of a moment.
    [[nodiscard]] bool widthBeforeScrollBar(const QTextBrowser *browser, int width) const;
    void emitFileOpen(const QString &path);
    QWidget *makeAssistantBlock(const QString &text, bool streaming, int pieces = -1);
    QWidget *makeAnswerBlock(const QString &text, const QList<MdSeg> &segments, int pieces);
    int addAnswerPieces(QWidget *block, const QList<MdSeg> &segments, int from, int pieces);
    bool addAnswerPiece(Item &item);
    void completeAnswer(Item &item);
    QWidget *makeCodeCard(const QString &lang, const QString &path, const QString &code, QWidget *parent = nullptr);
    QTextBrowser *makeProseBrowser(const QString &text, QWidget *parent, const QString *html = nullptr);
    void flushStreamPaint();
    // Takes the stream's whole lines in, a few pieces' worth at most; the
    // open end is painted only when asked, as the stream's end renders it
    // once more anyway. False while lines wait for the next paint.
    bool flushStream(bool paintOpenEnd);
    // Ends the stream with its final text, the paints going on from what
    // they made; the end waits for them while they are behind.
    void endStreamWith(const QString &text);
    // Once the answer before them has ended, the streams begun meanwhile
    // take their turn, in order.
    void startWaitingStreams();
    [[nodiscard]] bool isWaitingStream(const Item &item) const;
    void relayoutAndFollowLater();
    // The answer being streamed, built in the pieces its final block has:
    // finished pieces stay as they are, only the open one takes what came.
    struct StreamBuild {
        QPointer<QWidget> block;
        // Characters of the stream taken as whole lines.
        qsizetype scanned = 0;
        bool inFence = false;
        QString fence;
        // The list item a fence line may stand in (TranscriptMarkdown::fenceItem).
        QList<qsizetype> fenceItem;
        // The open prose segment's whole lines, and how much of it the
        // segment's browser holds for good.
        QString prose;
        qsizetype committed = 0;
        TranscriptMarkdown::CommitScan commitScan;
        QPointer<QTextBrowser> main;
        // The open end of the prose, rendered again at each paint, and the
        // text it shows.
        QPointer<QTextBrowser> tail;
        QString tailText;
        // The open end's paragraph rendered in pieces: its text from
        // `inlineFrom` on shows from `inlineAt` on, all before renders as
        // it does whatever follows. Held while the open end is
        // `inlineTail`, shows `inlineShown` characters of text in
        // `inlineChars` and nothing else changed it.
        QPointer<QTextBrowser> inlineTail;
        qsizetype inlineFrom = -1;
        int inlineAt = -1;
        qsizetype inlineShown = -1;
        int inlineChars = -1;
        qsizetype inlineCommitted = -1;
        // Where its last line starts, and whether later words can still
        // make that line another block.
        qsizetype inlineLine = 0;
        bool inlineLineSettled = false;
        // When set: the open end holds the segment's finished blocks, up to
        // this cursor (which edits before it move), before what it shows; it
        // becomes the segment's browser. Moved into another browser, a long
        // quote among them was laid out all again.
        QTextCursor tailKept;
        // An open end no longer needed, kept hidden for the next prose.
        QPointer<QTextBrowser> spare;
        // The pieces placed since the last paint.
        QList<QPointer<QWidget>> placed;
        MdSeg code;
        // The open fence's card, made when first shown, its body, and what
        // it holds: the first `cardFixed` characters of code.text, then
        // `cardOpen` (the open line, joined), with `cardBreaks` line breaks.
        // Only what a paint adds is compared and copied: a copy of all the
        // code at each paint grew with the card.
        QPointer<QWidget> card;
        QPointer<QPlainTextEdit> cardBody;
        qsizetype cardFixed = 0;
        QString cardOpen;
        qsizetype cardBreaks = 0;
        // Pieces of an answer ended with another text still to be made, a
        // few a paint, each above its `before` (none: at the block's end).
        struct Remade {
            MdSeg segment;
            QPointer<QWidget> before;
        };
        QList<Remade> remake;
        // Finished chunks are rendered here before they join the browser:
        // one per stream, its style sheet parsed once.
        std::shared_ptr<QTextDocument> scratch;
        // The last texts rendered, newest last: a paint compares and shows
        // the same text several times, and the next one its open end.
        QList<std::pair<QString, QString>> rendered;
        // The table the open end ends with, when it takes in only its new
        // rows: `tableLines` of `tailText` (all but its last line) are in it
        // for good, under `tableHead` (the header and separator lines), with
        // the last line as a last row when `tableLastRow`. Set for the open
        // text from `tableFrom`.
        QPointer<QTextTable> table;
        qsizetype tableFrom = 0;
        QString tableLines;
        QString tableHead;
        bool tableLastRow = false;
        // Where the table's rows start in `tableLines`.
        qsizetype tableRowsFrom = 0;
        // Past a run of rows, the table's rows go into tables of a run each,
        // one right under the other, which draw as the one table: `table`
        // is the last of `tableRuns`. Their columns are pinned to
        // `tableWidths`, the one table's at the width `tableWidthAt`, read
        // off `tableProbe`, which holds the header and the rows
        // `tableProbeRows`: per column, the finished rows with the widest
        // natural (`tableNatural`) and unbreakable (`tableLeast`) contents,
        // and the last row while it is wider.
        QList<QPointer<QTextTable>> tableRuns;
        // Runs out of view whose widths grew, left to later steps or to the
        // paint that first shows them: their rows keep one line each, so
        // nothing moves when they are pinned.
        QList<QPointer<QTextTable>> tableWaiting;
        // Set once the rows went into the one table, which they then do to
        // the end.
        bool tableWhole = false;
        QTextTableFormat tableFormat;
        QList<qreal> tableNatural;
        QList<qreal> tableLeast;
        QStringList tableWidestNatural;
        QStringList tableWidestLeast;
        // Per column, the most characters and the longest word of a cell
        // in the rows so far: a new row past them may widen it.
        QList<std::pair<qsizetype, qsizetype>> tableLongest;
        QList<qreal> tableWidths;
        qreal tableWidthAt = -1;
        QString tableProbeRows;
        std::shared_ptr<QTextDocument> tableProbe;
        // The list the open end ends with, when it takes in only its new
        // items: the `listItems` items of `listLines` (all of `tailText` but
        // its last line) are in it, the last line as its last item when
        // `listLast`. `listHead` is its first item's line and `listEnd` the
        // last one's in `listLines`. Set for the open text from `listFrom`.
        QPointer<QTextList> list;
        qsizetype listFrom = 0;
        QString listLines;
        QString listHead;
        QString listEnd;
        qsizetype listItems = 0;
        bool listLast = false;
        TranscriptMarkdown::ListItem listKind = TranscriptMarkdown::ListItem::None;
        // The quote the open end ends with, when it takes in only its new
        // lines: `quoteLines` (all of `tailText` but its last line) are
        // rendered in it for good up to `quoteAt`, the last line after.
        // From block `quoteFirst` on it is cut at line starts into blocks
        // that draw as its one block, of format `quoteFormat`, does at the
        // width `quoteWidth`; `quoteLeft` while what is kept holds nothing
        // the bidi algorithm lays out otherwise across a cut; `quoteRight`,
        // for a right to left quote, while it holds no embedding, override or
        // isolate a cut would end; `quoteDirected` once it holds a letter that gives
        // the quote its direction. Set for the open text from `quoteFrom`.
        QPointer<QTextDocument> quote;
        qsizetype quoteFrom = 0;
        QString quoteLines;
        int quoteAt = 0;
        int quoteFirst = 0;
        QTextBlockFormat quoteFormat;
        qreal quoteWidth = 0;
        bool quoteLeft = false;
        bool quoteRight = false;
        bool quoteDirected = false;
    };
    void addStreamPiece(QWidget *piece);
    void resetStreamBuild(QWidget *block);
    void rebuildAnswerBlock(int index);
    void refontAnswersLater();
    bool refontAnswers();
    void streamLine(const QString &line);
    void commitStreamProse();
    void appendProseChunk(const QString &chunk);
    void keepBeforeLongQuote();
    void keepTailAsSpare();
    void closeStreamProse();
    void showStreamTail(const QString &partial);
    // Renders `text` after the blocks of `doc` from `from` on (its end when
    // -1), as the segment rendered whole lays it out after them.
    void putRendered(QTextDocument *doc, const QString &text, int from = -1);
    // Whether `position` of the open end's document is in what it shows,
    // not in the finished blocks it keeps.
    [[nodiscard]] bool showsOpen(int position) const;
    QTextBrowser *takeSpareBrowser(const QString &text);
    bool extendStreamTail(const QString &open);
    void noteInlinePieces();
    bool extendInlinePieces(const QString &open);
    QTextDocumentFragment inlinePiece(const QTextDocument *like, const QString &piece, QString *shown = nullptr);
    void noteStreamTable(const QString &open);
    bool extendStreamTable(const QString &open);
    void widenStreamTable(const QList<std::pair<QTextTable *, int>> &laid, const QStringList &rows, bool lastRow);
    QTextDocument &tableProbe(const QTextDocument *like);
    void pinStreamTable(const QString &probeRows, qreal width, bool later = false);
    // Pins the runs left to a later step that meet `within` (all of them
    // when it is null) of `doc` to the open table's widths.
    void pinWaitingRuns(const QTextDocument *doc, const QRectF &within = QRectF(), int most = -1);
    void noteStreamList(const QString &open);
    bool extendStreamList(const QString &open);
    void noteStreamQuote(const QString &open);
    bool extendStreamQuote(const QString &open);
    void joinStreamQuote();
    // Makes each quote the stream cut into blocks in `doc` one block again;
    // returns how many cuts went.
    static int joinCutQuotes(QTextDocument *doc);
    [[nodiscard]] static bool hasCutQuotes(const QTextDocument *doc);
    // Before anything but painting reads or changes `doc` (a user's click,
    // key or menu; for cut quotes another width too): its cut quotes become
    // one block each, its streamed tables in runs one table each (what
    // stands before a table's second run keeps its place).
    void joinBeforeUse(QTextDocument *doc);
    // Follows screen readers from now on, so none that starts is missed,
    // nor the open end while one starts.
    void followScreenReaders();
    QString streamHtml(const QString &text);
    // The stream's scratch document, set up as `like` and holding `html`.
    QTextDocument &scratchRendering(const QTextDocument *like, const QString &html);
    void syncStreamCard(const QString &partial);
    void closeStreamCard();
    [[nodiscard]] QString cardCode(const QWidget *card) const;
    bool finishStreamBuild(Item &item, const QString &text);
    // The block of a finished stream turned into `text`'s pieces, only those
    // that differ made anew; else where in `text` the paints go on from.
    qsizetype rewriteAnswer(Item &item, const QString &text);
    // Makes a paint's share of those still to be made; true when none is left.
    bool remakeSome();
    // A selection or caret the user put in the open part of the streamed
    // answer, or anywhere in a block made anew, as a place in the text of
    // all of its block's pieces.
    struct StreamPlace {
        QPointer<QWidget> widget;
        // The text from `from` of the block's text on, where a paint may
        // change it.
        QString text;
        qsizetype from = 0;
        qsizetype anchor = 0;
        qsizetype position = 0;
        bool focused = false;
        // A drag still held at the end of its piece goes on with the end.
        bool followsEnd = false;
        // What the selection clipboard was given for it, when there is one.
        QString clipped;
    };
    // `whole` when the block is to be made anew: then any of its pieces
    // may hold the place. `block` is the stream's unless another is given.
    [[nodiscard]] std::optional<StreamPlace> noteStreamPlace(bool whole = false, QWidget *block = nullptr) const;
    // The same characters selected after a paint, where they went;
    // `rewritten` when the block was made anew from another text. Gives
    // the piece that holds it.
    QWidget *keepStreamPlace(const StreamPlace &place, QWidget *block, bool rewritten = false);

    // Tool rows, their bodies and shell output.
    [[nodiscard]] int findToolIndex(const QString &tool, const QString &toolCallId, bool runningOnly) const;
    bool tryClusterTool(const QString &tool, const QJsonObject &payload, bool finished);
    // Without its fill the row is only its widgets, shown as nothing yet.
    QWidget *makeToolRow(const Item &item, bool fill = true);
    void updateToolRow(QWidget *row, const Item &item);
    void fillToolRow(QWidget *row, const Item &item);
    QWidget *addLaterCards(QWidget *row, const Item &item);
    void setToolExpanded(QWidget *row, bool expand, bool animate);
    // Open as the row's last toggle left it: a body still shown while it
    // folds away is shut already.
    [[nodiscard]] static bool toolBodyOpen(const QWidget *row);
    // The row whose widgets hold `widget`, or null.
    Item *itemHolding(const QWidget *widget);
    // The user opened or shut the row holding `row`'s widgets.
    void noteOpened(QWidget *row, bool open);
    void syncGlassChevron(QWidget *row);
    Item *lastRunningShell();
    void fitTerminal(QPlainTextEdit *terminal);
    // Tool row steps: the life of a row, its body parts and the review of
    // its staged edits.
    void finishToolRow(int index, const QString &tool, const QString &callId, const QJsonObject &payload);
    void updateToolRowInPlace(int index, const QString &tool, const QString &callId, const QJsonObject &payload);
    void appendToolRow(const QString &tool, const QString &callId, const QJsonObject &payload, bool finished);
    void refitToolRow(QWidget *row);
    void finishToolState(QWidget *row, const QString &state, bool expandable, bool running);
    void showToolPreview(QWidget *row, const QString &html);
    int renderFileList(QWidget *row, const QList<QString> &paths);
    void fillFoldedFileList(QWidget *row);
    [[nodiscard]] static QList<QString> clusteredFilePaths(const Item &item);
    int renderFileEdits(QWidget *cardsArea, const QString &name, const QJsonObject &payload, const Item &item);
    QString unifiedDiffOf(const QString &path, const QString &before, const QString &after);
    void reviewStagedEdit(ChatFileChangeCard *card, const QString &path, bool accept);

    // Sub-agent rows.
    Item *findRunningTaskByCallId(const QString &toolCallId);
    Item *findRunningTaskByChildId(const QString &childTaskId);
    void syncSubagentActions(QWidget *row);

    // User bubbles.
    QWidget *makeUserBubble(Item &item);
    void applyUserBubbleMetrics(QWidget *wrap, int width);
    void positionUserActionOverlay(QWidget *wrap);
    void setUserActionsVisible(QWidget *wrap, bool visible);
    void installUserHoverFilters(QWidget *wrap);
    void updateUserCheckpointUi(Item &item);
    // A bubble kept while it is edited takes the interface's words again.
    void retranslateUserBubble(Item &item);
    [[nodiscard]] int findUserItemIndexByTaskId(const QString &taskId) const;
    QPlainTextEdit *ensureInlineEditor(QWidget *wrap);
    void beginInlineEdit(Item &item);
    void finishInlineEdit(Item &item, bool send);

    // Thinking, status, error, system and summary rows.
    QFrame *makeThinkingRow(const Item &item);
    void updateThinkingRow(QWidget *row, const Item &item);
    QWidget *makeStatusRow(const Item &item);
    void updateStatusRow(QWidget *row, const Item &item);
    QWidget *makeErrorRow(const Item &item);
    void updateErrorRow(QWidget *row, const Item &item);
    QLabel *makeSystem(const QString &text);
    QLabel *makeSummary(const QString &html);

    // Sub-agent rows, bubbles and turn rows.
    Item *taskRowAt(int index);
    void addTaskProgress(Item &item, const QJsonObject &event);
    void refillTaskRow(Item &item, bool scroll);
    void flushTaskRows();
    static void writeBackTaskShell(Item &item);
    static void adoptTaskShell(Item &item);
    [[nodiscard]] static QString nestedShellOutput(const Item &item);
    void showStreamedShell(QPlainTextEdit *terminal, const Item &item, const QString &chunk);
    static void syncChildTerminal(QPlainTextEdit *terminal, const Item &item);
    std::function<qint64()> m_clock;
    QTimer *m_taskRefillTimer = nullptr;
    bool m_taskRefillScrolls = false;

    QWidget *m_inner = nullptr;
    QWidget *m_column = nullptr;
    QHBoxLayout *m_innerLayout = nullptr;
    ChatColumnLayout *m_columnLayout = nullptr;
    QTimer *m_windowSyncTimer = nullptr;
    static constexpr int kStreamPaintMs = 32;
    QTimer *m_streamPaintTimer = nullptr;
    // The final text of a stream whose paints are still catching up.
    std::optional<QString> m_streamFinal;
    // Streams begun while that end waits: each collects its text (and its
    // final text, once ended) until the paints reach it. Made at once, the
    // rest of the answer before held the GUI thread for seconds.
    struct WaitingStream {
        int index = -1;
        std::optional<QString> final;
    };
    QList<WaitingStream> m_waitingStreams;
    // Pieces an answer no longer shows, hidden, deleted a few a turn:
    // deleted at once, thousands of cards held the GUI thread.
    QList<QPointer<QWidget>> m_discarded;
    QTimer *m_discardTimer = nullptr;
    void discardLater(QWidget *piece);
    QTimer *m_tablePinTimer = nullptr;
    QTimer *m_spinnerTimer = nullptr;
    QList<Item> m_items;
    StreamBuild m_build;
    // An empty document holding the prose style sheet, parsed: each new
    // prose browser starts from a copy of it.
    QPointer<QTextDocument> m_sheetDocument;
    // The prose HTML's shapes, parsed once (setProseHtml).
    ProseShapes m_proseShapes;
    int m_streamIndex = -1;
    int m_statusIndex = -1;
    int m_thinkingIndex = -1;
    int m_errorIndex = -1;
    qint64 m_thinkingStartedMs = 0;
    QString m_statusText;
    bool m_stickToBottom = true;
    // The place of a reader scrolled up, held while a new theme rebuilds and
    // polishes the rows and the column's height passes through less.
    int m_heldPlace = -1;
    // The answer's piece holding the newest selection: its row stays built
    // while it holds it, as a focused row does.
    QPointer<QWidget> m_selectedPiece;
    void noteSelection(QWidget *piece, bool selected);
    bool m_turnGenerating = false;
    bool m_inRelayout = false;
    bool m_motionEnabled = true;
    bool m_codeWordWrap = true;
    bool m_checkpointsEnabled = true;
    int m_editingIndex = -1;
    quint64 m_checkpointRefreshGeneration = 0;
    int m_columnWidth = 0;
    qint64 m_refitPieces = 0;
    int m_columnMaxWidth = 0;
    double m_spinnerOpacity = 1.0;
    QPropertyAnimation *m_spinnerPulse = nullptr;
    QWidget *m_tailSpacer = nullptr;
    QWidget *m_parking = nullptr;
    // The holder of the row being built: its widgets are made there.
    QWidget *m_buildParent = nullptr;
    // Set while a row is filled out of sight: its change cards wait for a
    // turn of their own.
    bool m_cardsLater = false;
    QWidget *buildParent(QWidget *fallback) const { return m_buildParent ? m_buildParent : fallback; }
    // Unified diffs of change cards by path and texts, in characters.
    QCache<QByteArray, QString> m_diffCache{4'000'000};
    QSet<QString> m_awaitingApproval;
    bool m_freeTurn = false;
    bool m_retranslatePending = false;
    bool m_refontPending = false;
    // Heights of the rows of each kind measured so far, for the estimate.
    qint64 m_measuredHeight[8] = {};
    int m_measuredRows[8] = {};
    // What each build step of each kind of row took lately, in ns.
    qint64 m_buildCostNs[8][int(BuildStep::Count)] = {};
    QToolButton *m_jumpBottomButton = nullptr;
};

// Sets a widget's opacity through its opacity effect, made when missing.
void setWidgetOpacity(QWidget *widget, double opacity);
// Paints the expand/collapse chevron on a row's button.
void applyChevronIcon(QToolButton *button, bool expanded);
