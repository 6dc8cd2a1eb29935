#pragma once

#include "core/tools/tooldefinition.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

class BrowserDownloads;
class EventBus;
class WorkspaceService;

// A browser tool call made by the agent: its conversation picks the
// workspace (or worktree) that file pages are held to.
struct BrowserAgentCall {
    QString conversationId;
};

// An element a snapshot handed out: its DOM node in the renderer of the
// page, or of the out-of-process frame `frame` (whose node ids are its own).
struct BrowserNodeRef {
    int backendNodeId = 0;
    QString frame;
    bool operator==(const BrowserNodeRef &) const = default;
};

// The process-wide browser automation service. All engine state lives on one
// thread of its own ("VorlexBrowserCdp"); every operation hops there and
// blocks its caller until the work is done. Callable from any thread.
class BrowserAutomation final {
public:
    // Constructed on first use, once, whatever the number of threads asking.
    [[nodiscard]] static BrowserAutomation *instance();

    ~BrowserAutomation();
    BrowserAutomation(const BrowserAutomation &) = delete;
    BrowserAutomation &operator=(const BrowserAutomation &) = delete;

    // The browser tool namespace as the dynamic tool tools show it. Pure
    // data built anew on every call, on the calling thread.
    [[nodiscard]] static QJsonArray catalog();
    [[nodiscard]] static QJsonObject describeTool(const QString &toolName);
    [[nodiscard]] static QJsonObject namespaceSnapshot();
    [[nodiscard]] static QString namespaceUseInstructions();
    // The first Chromium-family program on the search path, or empty.
    [[nodiscard]] static QString findBrowserBinary();
    // The Windows install places of Chrome, Edge and Chromium, in the order
    // they are tried, from the three folder variables (an unset one is empty).
    [[nodiscard]] static QStringList windowsBrowserCandidates(const QString &localAppData, const QString &programFiles,
                                                              const QString &programFilesX86);

    // The process-wide switch of the built-in browser; on from start.
    static void setEnabled(bool enabled);
    [[nodiscard]] static bool isEnabled();

    // Runs one browser tool on the engine's thread. The agent's calls pass
    // `agent`: their file pages must lie where the workspace lets them read.
    [[nodiscard]] ToolResult invoke(const QString &toolName, const QJsonObject &args,
                                    const std::optional<BrowserAgentCall> &agent = std::nullopt);

    // Runs a list of screen actions in the locked tab. `stop` carries the
    // caller's cancel flag and deadline, looked at before every action and
    // during waits.
    [[nodiscard]] ToolResult computerUse(const QJsonArray &actions, int width, int height,
                                         const ToolExecutionContext &stop = {});

    // The outline of an accessibility tree ("nodes" at the top or under
    // "result"), one line per printed node; `refs` (may be null) receives the
    // "eN" references of the printed DOM nodes, each with the frame its node
    // carries as "refFrame". Pure.
    [[nodiscard]] static QString axTreeToYaml(const QJsonObject &tree, QHash<QString, BrowserNodeRef> *refs,
                                              bool interactiveOnly, int maxDepth, bool compact);

    // Whether the raw DevTools command may not send `method`; the reason of
    // a denial goes to `reason` (left alone when allowed). Pure.
    [[nodiscard]] static bool isCdpMethodDenied(const QString &method, QString *reason);

    void setEventBus(EventBus *bus);
    void setWorkspaceRoot(const QString &root);
    // The gate for the agent's file pages.
    void setWorkspaceService(WorkspaceService *service);
    // The browser profile of the next launch; empty means the default folder.
    void setProfileDir(const QString &dir);
    [[nodiscard]] bool designMode() const;
    // Outlines page elements on every tab (and on pages snapshotted or
    // navigated to later) while on. Returns at once; the change is made on
    // the engine's thread before any call that comes after it.
    void setDesignMode(bool on);
    // A tab is locked for the agent: any tab, or with `conversationId` one
    // that conversation's agent sees (its own or one no agent has claimed),
    // so one conversation's lock never turns another's screen actions away
    // from its desktop.
    [[nodiscard]] bool isLocked(const std::optional<QString> &conversationId = std::nullopt) const;
    // The browser has at least one tab.
    [[nodiscard]] bool hasSession() const;
    // A PNG of the tab `viewId` as it shows now, for the editor's own pages:
    // written nowhere and announced to nobody. Empty when there is no such
    // tab, the capture fails, or a tool call is under way (it is not held up).
    [[nodiscard]] QByteArray tabPicture(const QString &viewId);
    // Ends the browser context of the conversation `conversationId`: its tabs
    // close, and its cookies, storage and service workers go with them.
    // Returns at once.
    void disposeConversation(const QString &conversationId);
    // Ends the browser and forgets its tabs; the next use starts another.
    void shutdown();

    // The downloads the browser refused, listed for the user. Only the
    // user's own "Download" in the Browser page fetches one: no tool does.
    [[nodiscard]] BrowserDownloads *refusedDownloads() const;
    // Fetches the refused download `id` again with the browser's cookies and
    // writes it at `path`, which the user chose; it leaves the list then.
    // Dismissing it meanwhile stops it with nothing written. Empty on
    // success, else why it failed. Blocks: never on the GUI thread.
    [[nodiscard]] QString saveRefusedDownload(quint64 id, const QString &path);

    // The name of the function a live canvas page calls to get and store its
    // state, present only in the tab the canvas page was opened in.
    static constexpr const char *kCanvasStoreBinding = "vorlexCanvasStore";
    // The file that keeps the state of the canvas at `canvasPath`, in the
    // per-user data folder (owner-only).
    [[nodiscard]] static QString canvasStateFile(const QString &canvasPath);

    // What the setters stored.
    [[nodiscard]] EventBus *eventBus() const;
    [[nodiscard]] QString workspaceRoot() const;

    class Engine;
    struct Impl;

private:
    friend struct BrowserAutomationTestAccess;
    BrowserAutomation();

    std::unique_ptr<Impl> d;
};
