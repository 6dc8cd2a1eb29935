#pragma once

#include <QFile>

// The engine behind BrowserAutomation. Only the service, the browser tools
// and tests include this; everything here runs on the CDP thread.

#include "core/app/beneathfs.h"
#include "core/browser/browserautomation.h"
#include "core/browser/browserdownloads.h"
#include "core/browser/cdpconnection.h"
#include "core/tools/tooldefinition.h"
#include "core/workspace/conversationworkspace.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QHash>
#include <QMutex>
#include <QSemaphore>
#include <QObject>
#include <QPointF>
#include <QProcess>
#include <QThread>
#include <QUrl>

#include <memory>
#include <vector>

// A file read and encoded for a page, once per file and load, and the
// requests that wait for it meanwhile (session id, request id).
struct ServedFile {
    ServedFile() = default;
    ServedFile(const ServedFile &) = delete;
    ServedFile &operator=(const ServedFile &) = delete;
    // The copy goes with the load that asked for it.
    ~ServedFile()
    {
        if (!copyPath.isEmpty())
            QFile::remove(copyPath);
    }
    bool done = false;
    bool ok = false;
    // A document's answer written out as the JSON params after the request
    // id (status, type, base64 body), on the pool: the thread that answers
    // calls only sends it.
    QByteArray fulfillRest;
    // A subresource's bytes, copied to a file of ours that Chromium's own
    // file loader reads in place of the page's address.
    QString copyPath;
    // The bytes such a copy takes, counted against its conversation's allowance.
    qint64 copyBytes = 0;
    QList<QPair<QString, QString>> waiting;
};

// A frame of a page that Chromium runs in a process of its own (another
// site): its own session, whose node ids are its own.
struct FrameSession {
    // The frame's id, which is also its target's.
    QString frameId;
    // The frame whose session holds this frame's element ("" for the page).
    QString parentSession;
    std::unique_ptr<WsConn> ws;
    // Its document ran before its requests were watched (frames are not
    // held for that): the gate refuses it when it shows a file.
    bool unwatched = false;
};

// One browser page target.
struct TabState {
    QString viewId;
    QString targetId;
    // The tab list asked for last when the browser attached it to us.
    quint64 attachedDuringList = 0;
    QString url;
    QString title;
    bool locked = false;
    // Locked by the user's own call: the agent may then act in it, and
    // computer use drive it, even in the user's browser context.
    bool lockedByUser = false;
    // Shows a live canvas page: a navigation that names no tab opens its own.
    bool canvas = false;
    // The editor's own canvas tab: no agent sees or takes it, by view id or any other way.
    bool editorCanvas = false;
    QHash<QString, BrowserNodeRef> refs;
    QString lastSnapshot;
    // When the tab last became the current one (the engine's count; 0 for
    // never): once the current tab is gone, calls go on in the one before.
    quint64 currentTurn = 0;
    std::unique_ptr<WsConn> ws;
    // Set while a tool attaches to the tab itself: the browser's notice of
    // that attach is not a new session to take on.
    bool attaching = false;
    // Out-of-process frames, parents before their children; a detached
    // one stays (closed) until no call runs.
    std::vector<std::unique_ptr<FrameSession>> frames;
    // Once the agent drives the tab, every file: request of its pages is held
    // to that conversation's gate as it is made.
    bool agentOwned = false;
    QString agentConversation;
    // The agent has driven the tab at some time: what it set up in the tab's
    // session (scripts run on every new document, bindings, overrides) stays
    // with the tab, so the user's own navigation gets a fresh tab instead.
    bool agentTouched = false;
    // The conversation whose agent first drove the tab: no other
    // conversation's agent lists, reaches or closes it.
    bool claimed = false;
    QString conversation;
    // file: addresses let through while the tab was not the agent's, since
    // its last top-level load; and whether that document was loaded before
    // its requests were watched at all.
    QStringList fileLoads;
    // Files served to the page since its last top-level load, by identity.
    QHash<QString, std::shared_ptr<ServedFile>> served;
    // Files refused since the last call reported them: their copies would
    // pass what the conversation's tabs are allowed on disk.
    QStringList servedRefused;
    // The browser context the tab lives in: the user's (the default one) or
    // a conversation's own, with its own cookies, storage and workers.
    QString browserContext;
    bool unwatchedDocument = false;
    // The page's own script context and its document's address, for the
    // canvas page's requests of its stored state.
    int mainContext = 0;
    QString documentUrl;
    // Dialogs dismissed since the last call reported them, and how many in all.
    QJsonArray dialogs;
    int dialogsSeen = 0;
    // When its page last began a new document: a page that reloads itself
    // again and again never settles for a capture.
    std::vector<qint64> documentStarts;
    int documentsBegun = 0;
    // Downloads the browser refused since the last call reported them.
    QJsonArray downloads;
    // Opened by the program to fetch a download the user asked for: no call
    // sees it, and its one document's answer waits here to be read.
    bool downloadTab = false;
    QJsonObject pausedResponse;
};

// What the file gate found at a file: address: whether it may be shown and,
// when asked for, the bytes read from the very descriptor it checked.
struct GatedFile {
    bool allowed = false;
    // A folder, which Chromium shows as a listing to a page's document alone.
    bool folder = false;
    // A regular file over the size a page is served.
    bool tooBig = false;
    QByteArray bytes;
    QString mime;
    // Kept open instead of read (a regular file): the descriptor checked,
    // which file it is (device, inode, size, change time) and its name.
    std::shared_ptr<BeneathFs::Fd> fd;
    QString identity;
    QString name;
    qint64 size = 0;
};


// A capture (PNG or JPEG) made small enough to go inline: scaled down, in its
// own format, until it fits in `cap` bytes; empty when it cannot be. `scale`
// receives the factor used (1 when it already fit).
[[nodiscard]] QByteArray fitImageWithin(const QByteArray &image, qsizetype cap, double *scale);
// The factor a whole page of `width` x `height` CSS pixels is taken at so that
// its picture can be decoded here (1 when it fits already); 0 when even
// scaled it would show nothing one could read.
[[nodiscard]] double fullPageScale(double width, double height);

// Marks the engine's calls as the agent's for their length, with the
// conversation bound to the thread; nested calls restore what was before.
class AgentCallScope final {
public:
    AgentCallScope(bool *flag, const std::optional<BrowserAgentCall> &agent)
        : m_flag(flag)
        , m_previous(*flag)
    {
        *flag = agent.has_value();
        if (agent)
            m_scope.emplace(agent->conversationId);
    }
    ~AgentCallScope() { *m_flag = m_previous; }
    AgentCallScope(const AgentCallScope &) = delete;
    AgentCallScope &operator=(const AgentCallScope &) = delete;

private:
    bool *m_flag;
    bool m_previous;
    std::optional<ConversationWorkspaceScope> m_scope;
};

// An element reference read from a tool's arguments.
struct RefLookup {
    bool found = false;
    BrowserNodeRef node;
    QString error;
};

// What the page has at a point of its viewport: `hit` describes it (the
// element, its text, the frames it lies in); `error` says why an input there
// is not sent: `outside` the viewport, `refused` for a disabled control or a
// see-through element over a control, neither when the look itself failed.
struct PointHit {
    QJsonObject hit;
    QString error;
    bool outside = false;
    bool refused = false;
    // Set when a frame at the point did not answer: the tab's state, as a
    // busy page's answer gives it, and the frame's address.
    QJsonObject page;
    // The session ("" for the page's) whose document holds what was hit.
    QString session;
    // Each document looked through, the page's first: where it is and which
    // load it was, to tell whether one was replaced before the input goes.
    struct Document {
        QString session;
        QString frameId;
        QString loaderId;
        QString name;
    };
    std::vector<Document> documents;
};

class BrowserAutomation::Engine final : public QObject {
public:
    Engine();
    ~Engine() override;

    // Ends the engine's current wait on the browser early; from any thread,
    // after queuing a call for it.
    void wake() const;

    // Runs one browser tool; `agent` marks the agent's calls (file gate).
    [[nodiscard]] ToolResult invokeOnThread(const QString &name, const QJsonObject &args,
                                            const std::optional<BrowserAgentCall> &agent = std::nullopt);
    [[nodiscard]] ToolResult maybeShot(ToolResult result, TabState *tab, const QJsonObject &args);
    [[nodiscard]] RefLookup resolveRefArgument(TabState *tab, const QJsonObject &args, const QString &key) const;
    [[nodiscard]] BrowserNodeRef nodeForRef(TabState *tab, const QString &ref, QString *error) const;

    [[nodiscard]] ToolResult snapshot(TabState *tab, const QJsonObject &args);
    // Adds the trees of the page's frames, in its renderer or in their own,
    // to the page's `tree`.
    void addFrameTrees(TabState *tab, QJsonObject *tree);
    // Until `frame` and each frame holding it have drawn (at most a second).
    void awaitDrawnFrames(TabState *tab, const QString &frame);
    // Where a frame's viewport starts in the page's, for an out-of-process
    // frame's boxes; false when its element cannot be found.
    bool frameOrigin(TabState *tab, const QString &frame, QPointF *origin, QString *error);
    [[nodiscard]] QPointF boxCenter(TabState *tab, const BrowserNodeRef &node, QString *error);
    [[nodiscard]] QJsonObject callOnNode(TabState *tab, const BrowserNodeRef &node, const QString &functionDeclaration);
    // Looks at the point (x, y) of the viewport from a world of the engine's
    // own, which the page's script cannot change; `click`: also refuses a
    // disabled control there.
    // Frames of other sites, which run in processes of their own, are looked
    // into through their own sessions, nested ones too.
    [[nodiscard]] PointHit hitTestPoint(TabState *tab, double x, double y, bool click);
    // Why an input must not follow the look at `point`: a document it looked
    // through was replaced since (a frame navigated); empty when none was.
    [[nodiscard]] QString pointMoved(TabState *tab, const PointHit &point);
    // Both send their whole sequence; the first error reply's text, or empty.
    [[nodiscard]] QString dispatchClick(TabState *tab, double x, double y, const QString &button, bool doubleClick,
                                        int holdMs, int modifiers = 0);
    // Presses (`down`) or lets go the modifier key `name` (Shift, Control,
    // Alt, Meta) and keeps `held` in step; why not, or empty.
    [[nodiscard]] QString holdModifier(TabState *tab, const QString &name, bool down, QStringList *held);
    // The DevTools modifier flags of the keys in `held`.
    [[nodiscard]] static int heldMask(const QStringList &held);
    // Presses the left button at `from`, moves to `to` in steps with it
    // down, and lets it go there.
    [[nodiscard]] QString dragPointer(TabState *tab, QPointF from, QPointF to, int modifiers);
    // Turns the wheel by (dx, dy) at `at` (the viewport's middle without
    // one), which scrolls what is under it, and tells in `entry` what moved;
    // why nothing scrolled, or empty.
    [[nodiscard]] QString scrollAt(TabState *tab, std::optional<QPointF> at, int dx, int dy, int modifiers,
                                   QJsonObject *entry);
    // Lets a download the click just made be told of in its own answer.
    void awaitClickDownload(TabState *tab);
    // `key` is a key name ("Enter", "ArrowLeft", "Return"), one character,
    // or either after modifiers ("ctrl+a", "Shift+Tab"). Sent to the focus of
    // the page, or of the out-of-process `frame`.
    [[nodiscard]] QString pressKey(TabState *tab, const QString &key, const QString &frame = QString());
    [[nodiscard]] static bool isKnownKey(const QString &key);
    // Saves a capture and describes it; `image` (may be null) gets its bytes.
    [[nodiscard]] QJsonObject captureScreenshot(TabState *tab, const QJsonObject &args, QByteArray *image = nullptr);
    // The capture of `tab` in front, as it shows now (the raw reply).
    [[nodiscard]] QJsonObject captureLive(TabState *tab);
    void applyDesignOverlay(TabState *tab, bool on);
    void setDesignMode(bool on);

    // Runs a computer-use list in the locked tab; `stop` brings the caller's
    // cancel flag and deadline.
    [[nodiscard]] ToolResult computerUseOnThread(const QJsonArray &actions, int width, int height,
                                                 const ToolExecutionContext &stop);
    // The current tab when it is locked, else the first locked one, or null.
    [[nodiscard]] TabState *lockedTab();

    // Why the page in `tab` may not be shown to the current agent call (a
    // file outside what the workspace lets it read), or empty.
    [[nodiscard]] QString pageGateError(TabState *tab);
    // Whether the current call may see the address and title of `tab` in a
    // list: not those of a file the gate refuses or the browser loaded itself.
    [[nodiscard]] bool tabListable(const TabState *tab) const;
    // Whether the current call may open `url`.
    [[nodiscard]] bool urlAllowed(const QUrl &url) const;

    // The tab named by `viewId`; an empty id means the current tab, else the
    // one the caller sees that was current most recently, else the last one.
    // A non-empty id that names no tab gives null.
    [[nodiscard]] TabState *tabByView(const QString &viewId) const;
    // Makes `tab` the one later calls that name no tab act in.
    void makeCurrent(TabState *tab);
    // Whether the current call may see `tab`: the editor sees every tab, an
    // agent only those of its conversation and those no agent has claimed.
    [[nodiscard]] bool tabVisible(const TabState *tab) const;
    // The tabs the current call sees, in the table's order.
    [[nodiscard]] std::vector<TabState *> visibleTabs() const;
    void publish(const QString &type, const QJsonObject &payload);
    [[nodiscard]] QString screenshotDir() const;

    [[nodiscard]] QJsonObject cdp(TabState *tab, const QString &method, const QJsonObject &params, int timeoutMs);
    // The same in the session of the out-of-process `frame` ("" is the page's).
    [[nodiscard]] QJsonObject cdp(TabState *tab, const QString &frame, const QString &method,
                                  const QJsonObject &params, int timeoutMs);
    [[nodiscard]] FrameSession *frameSession(TabState *tab, const QString &frame) const;

    // Whether the agent call in progress (or, for a tab's own requests, its
    // conversation) may read the file that `url` names.
    [[nodiscard]] bool fileUrlReadable(const QUrl &url) const;
    // The gate itself: the exact local path of `url`, opened beneath the
    // workspace root that holds it (no mapping of other folders into it);
    // with `read`, what Chromium is to be handed (a folder as a listing).
    [[nodiscard]] GatedFile gateFile(const QUrl &url, bool read, bool keepOpen = false) const;
    // Answers the paused request `requestId` of the session `session` with
    // the regular file `file` held open by the gate: read and encoded on a
    // pool thread, once per file and load of `tab`'s page, so that no call
    // waits on it.
    // A copy (`copied`) past the allowance of the conversation's tabs is
    // refused and noted for the next call's answer.
    void serveFile(TabState *tab, const QString &session, const QString &requestId, GatedFile file, bool copied,
                   const QString &address);
    // Where served copies go: beside the running browser's own profile.
    [[nodiscard]] QString servedCopyFolder() const;
    // Copies a crash left behind: regular files of ours in that owner-only
    // folder, from before this process started.
    void removeServedLeftovers() const;
    void answerServed(WsConn *conn, const QString &requestId, const ServedFile &entry);
    // Hands a served file to the requests that wait for it.
    void deliverServed(const QString &targetId, const QString &identity);
    // A tab's own events (`conn` is the page's session or one of its
    // frames'), taken as they are read: paused file requests, dialogs, a
    // crash and frames in processes of their own are answered here, not by
    // the call that waits. Posts only.
    bool handleTabEvent(TabState *tab, WsConn *conn, const QJsonObject &event);
    // The browser's own events: a page that comes to be (one a page opened,
    // one of ours) is watched before its first request. Posts only.
    bool handleBrowserEvent(const QJsonObject &event);
    // Turns on what a page's or frame's session needs, its file requests
    // held to the gate first, then lets a target that waits for it run.
    void watchSession(WsConn *conn, bool waiting);
    // Frees the closed sessions of frames; only when no call runs.
    void dropClosedFrames();
    // A live canvas page asks for or stores its state (`payload`, JSON): kept
    // by the program under that canvas's own path, never in the browser's
    // storage that every file: page shares. Posts only.
    void answerCanvasStore(TabState *tab, WsConn *conn, const QString &payload);
    // Whether the page answers at all, asked briefly: a page whose script
    // never yields (a loop, a flood of dialogs, memory running out) or that
    // crashed fails the call at once with what state it is in. Empty when
    // the page answers; otherwise the failure, its data holding "page".
    [[nodiscard]] std::optional<ToolResult> pageUnresponsive(TabState *tab);
    // Sends `method` to the page and waits for its answer, but gives up as
    // soon as the page has begun two new documents meanwhile (one that
    // reloads itself never answers a capture).
    [[nodiscard]] QJsonObject sendWhileSettled(TabState *tab, const QString &method, const QJsonObject &params,
                                               int timeoutMs);
    // The tab's address, title and `state` as a tool's answer shows them.
    [[nodiscard]] QJsonObject pageState(TabState *tab, const QString &state);
    // Adds the dialogs dismissed in `tab` to the result and clears them.
    void reportDialogs(ToolResult *result, TabState *tab);
    // Adds the downloads refused in `tab` (and in no known tab) to the
    // result and clears them.
    void reportDownloads(ToolResult *result, TabState *tab);
    void reportServedRefused(ToolResult *result, TabState *tab);
    // Fetches the http(s) `url` again in a hidden tab of the browser (its
    // cookies and all) and writes the answer's body at `path` through a save
    // file; nothing is written in the profile. Stops, writing nothing, as
    // soon as `wanted` turns false. Empty, or why it failed.
    // `context`: the browser context whose cookies go with it ("" the user's).
    [[nodiscard]] QString saveDownload(const QString &url, const QString &path, const std::function<bool()> &wanted,
                                       const QString &context = QString());
    // A paused request of such a tab: its page's answer is kept for
    // `saveDownload`, a redirect followed, anything else refused. Posts only.
    void answerDownloadRequest(TabState *tab, WsConn *conn, const QJsonObject &params);
    // Lets calls queued from other threads run while one waits on a page.
    void runQueuedCalls();
    // Waits `ms` (a hold, a highlight) letting those calls run meanwhile.
    void pause(int ms);

    // What one Page.navigate did: taken by the new document (or moved within
    // the old), loaded, or held back by a page that never lets go; a failure
    // to answer with instead.
    struct NavigationOutcome {
        bool committed = false;
        // The address the new document took the tab at (after redirects).
        QString committedUrl;
        bool loaded = false;
        bool sameDocument = false;
        bool wedged = false;
        std::optional<ToolResult> failure;
    };
    [[nodiscard]] NavigationOutcome runNavigation(TabState *tab, const QString &target);
    // Whether the page holds its script: dialogs keep coming since
    // `dialogsBefore`, or a trivial script gets no answer.
    [[nodiscard]] bool pageWedged(TabState *tab, int dialogsBefore);
    // The browser's own record of what the tab shows ("url", "title"), empty
    // when it has none.
    [[nodiscard]] QJsonObject currentEntry(TabState *tab);

    bool launchChrome(bool headed, QString *error);
    void refreshTabsFromChrome();
    // A new tab at `url`: an agent call's in its conversation's own browser
    // context, the editor's in the user's.
    // `context`: in that one instead.
    [[nodiscard]] QString createChromeTab(const QString &url, const QString &context = QString());
    // The conversation's context `tab` lives in, or empty for the user's.
    [[nodiscard]] QString ownContext(const TabState *tab) const;
    // The browser context of the current agent call's conversation, made on
    // first use; empty for the editor's calls (the user's context) and when
    // the browser made none.
    [[nodiscard]] QString callContext();
    // Whether the current call's own pages may live in `tab`: the editor's in
    // the user's context, an agent's in its conversation's.
    [[nodiscard]] bool tabInCallContext(TabState *tab);
    // Ends the browser context of `conversationId`, with its tabs.
    void disposeConversation(const QString &conversationId);
    [[nodiscard]] QString replaceWithFreshTab(TabState *tab, bool waitForClose);
    // The one step by which a tab passes from the agent to the editor's own
    // use (Lock, a click on the live canvas, the user's navigate, any other
    // call): the tab gets a DevTools session of its own and the agent's is
    // closed, and with it everything the agent set up there (scripts run on
    // every new document, bindings, overrides, interceptions). The new
    // session watches the tab's requests before the old one lets go. The tab
    // to go on with, or null with `error` set.
    [[nodiscard]] TabState *handOverToUser(TabState *tab, QString *error);
    bool attach(TabState *tab, QString *error);
    void shutdown();

    [[nodiscard]] static QStringList launchArguments(const QString &program, const QString &profile, bool headed);
    [[nodiscard]] static QString defaultProfileDir();

    EventBus *eventBus = nullptr;
    WorkspaceService *workspaceService = nullptr;
    QString workspaceRoot;
    QString profileDir;
    // How long a started browser may take to answer on its pipe; a test of
    // one that never answers shortens it.
    static constexpr int kStartWaitMs = 20000;
    int startWaitMs = kStartWaitMs;
    bool designMode = false;
    qint64 browserPid = 0;
    bool headed = false;
    QString currentViewId;
    // Counts the tabs made current, for `TabState::currentTurn`.
    quint64 currentTurns = 0;
    // The tab last brought to front; empty once tabs came or went, since
    // Chrome then shows whichever it likes.
    QString frontTargetId;
    std::vector<std::unique_ptr<TabState>> tabs;
    // Records gone from `tabs` while a call may still hold them (a call that
    // ran while another waited); freed when no call runs.
    std::vector<std::unique_ptr<TabState>> retired;
    // Sessions and frames a hand-over replaced, kept the same way.
    std::vector<std::unique_ptr<WsConn>> retiredSessions;
    std::vector<std::unique_ptr<FrameSession>> retiredFrames;
    int callDepth = 0;
    // Counts the browser's tab lists asked for.
    quint64 tabListsAsked = 0;
    // The browser went away on its own since the last call: the next call
    // without a tab of its own must not act on the fresh browser's blank tab.
    bool browserLost = false;
    // Downloads refused in a frame no tab holds, reported by the next call.
    QJsonArray strayDownloads;
    // Where refused downloads are listed for the user.
    BrowserDownloads *downloadList = nullptr;
    // Set while the tab of `saveDownload` is being made.
    bool makingDownloadTab = false;
    // Each conversation's browser context in the running browser.
    QHash<QString, QString> conversationContexts;

    // The running browser's pipe, its browser-level connection and the
    // profile it was started on (which, with the pipe switch, marks its
    // command line as ours).
    std::shared_ptr<CdpPipe> pipe;
    std::unique_ptr<WsConn> browser;
    QString launchedProfile;
    // This process's own profile folder inside the shared one, which another
    // process's browser holds, or empty; removed when the browser ends.
    QString ownProfile;

#ifdef Q_OS_WIN
    // Set when a call has been queued for the engine (an auto-reset event).
    void *wakeEvent = nullptr;
    // The browser's process, from a launch until shutdown or the next
    // launch, and a handle of our own that keeps its id from naming another
    // process while it is open.
    QProcess *browserProcess = nullptr;
    void *browserPin = nullptr;
#else
    // Readable when a call has been queued for the engine (eventfd).
    int wakeFd = -1;
#endif

    // Set for the length of an agent's call.
    bool agentCall = false;
    // Caps every command of a call that has a deadline.
    QDeadlineTimer commandDeadline{QDeadlineTimer::Forever};

private:
    void endBrowser();
    void dropOwnProfile();
    [[nodiscard]] ToolResult runTool(const QString &name, const QJsonObject &args);
    // Holds `tab`'s file requests to the current agent call's gate from now
    // on, or, for the editor's own call, to none.
    void claimForAgent(TabState *tab);
    // Shows `tab` in its window; false when Chrome refuses.
    bool activateTab(TabState *tab);
    void bringToFront(TabState *tab);
    [[nodiscard]] ToolResult toolTabs(const QJsonObject &args);
    [[nodiscard]] ToolResult toolNavigate(const QJsonObject &args);
    [[nodiscard]] ToolResult toolCdp(TabState *tab, const QJsonObject &args);
    [[nodiscard]] ToolResult toolClick(TabState *tab, const QString &name, const QJsonObject &args);
    [[nodiscard]] ToolResult toolFill(TabState *tab, const QString &name, const QJsonObject &args);
    [[nodiscard]] ToolResult toolSelectOption(TabState *tab, const QJsonObject &args);
    [[nodiscard]] ToolResult toolPressKey(TabState *tab, const QJsonObject &args);
    [[nodiscard]] ToolResult toolScroll(TabState *tab, const QJsonObject &args);
    [[nodiscard]] ToolResult toolDrag(TabState *tab, const QJsonObject &args);
    [[nodiscard]] ToolResult toolBoundingBox(TabState *tab, const QJsonObject &args);
    [[nodiscard]] ToolResult toolHighlight(TabState *tab, const QJsonObject &args);
    // The folder beside the screenshots ("browser-screenshots" or
    // "browser-cdp"), made owner-only inside its base; null when it cannot be
    // made there. `path` receives the folder's path, `error` why it failed.
    [[nodiscard]] BeneathFs::Fd outputFolder(const QString &name, QString *path, QString *error = nullptr) const;
    [[nodiscard]] static bool outputRootUsable(const QString &base);
    [[nodiscard]] QString screenshotBase() const;
    // Writes a capture made for the editor's own use (not the agent's) in
    // the per-user data folder, out of the workspace the agent's file tools
    // read; its path, or empty with `error` set.
    [[nodiscard]] QString writeUserShot(const QString &stem, const QString &extension, const QByteArray &bytes,
                                        QString *error) const;
    // Writes `bytes` in that folder under `name`, or under `stem` and
    // `extension` with a counter that never replaces a file; the written
    // file's path, or empty with `error` set.
    [[nodiscard]] QString writeOutputFile(const QString &folder, const QString &name, const QString &stem,
                                          const QString &extension, const QByteArray &bytes, QString *error) const;
};

struct BrowserAutomation::Impl {
    QThread thread;
    BrowserDownloads downloads;
    Engine *engine = nullptr;
    // Serialises calls that arrive after the thread has ended.
    QMutex lateMutex;

    // Runs fn on the engine's thread and waits for it; at once when already
    // there. Calls from several threads run one after the other, in arrival
    // order, except that a call waiting on a page lets the next ones run.
    template <typename Fn>
    auto blocking(Fn fn) -> decltype(fn())
    {
        if (QThread::currentThread() == &thread)
            return fn();
        if (!thread.isRunning()) {
            QMutexLocker lock(&lateMutex);
            return fn();
        }
        // Queued, then the engine woken from a wait on some page (it runs
        // queued calls meanwhile), then waited for. The guard is freed with
        // the call, run or dropped with the thread's queue.
        QSemaphore done;
        auto guard = std::shared_ptr<void>(nullptr, [&done](void *) { done.release(); });
        if constexpr (std::is_void_v<decltype(fn())>) {
            QMetaObject::invokeMethod(engine, [&fn, guard = std::move(guard)] { fn(); }, Qt::QueuedConnection);
            engine->wake();
            done.acquire();
        } else {
            decltype(fn()) out{};
            QMetaObject::invokeMethod(engine, [&out, &fn, guard = std::move(guard)] { out = fn(); }, Qt::QueuedConnection);
            engine->wake();
            done.acquire();
            return out;
        }
    }

    // Queues fn on the engine's thread and returns at once; it runs after
    // every call queued before it and before every call queued after it.
    template <typename Fn>
    void post(Fn fn)
    {
        if (QThread::currentThread() == &thread) {
            fn();
        } else if (!thread.isRunning()) {
            QMutexLocker lock(&lateMutex);
            fn();
        } else {
            QMetaObject::invokeMethod(engine, std::move(fn), Qt::QueuedConnection);
            engine->wake();
        }
    }

    // Ends the browser and then the thread; true when the thread has ended.
    bool stop(int waitMs);
};
