/*
 * Carries calls from other threads to the one engine thread, and holds the engine's helpers for
 * finding tabs and sending DevTools commands. Public methods capture their arguments in a lambda
 * and hand it to Impl, through blocking() when the caller needs the result or through post() when
 * it may go on at once. On the engine's side tabByView() turns a view id into a tab, and cdp()
 * sends a command to that tab's socket or to one of its frames. The engine must be shut down
 * before its thread quits, and the thread must end before the engine is deleted.
 */
#include "core/browser/browserautomation.h"
#include "core/app/standardstreams.h"

#include "core/browser/browserengine.h"
#include "core/chat/agentmodestore.h"
#include "core/events/eventbus.h"

#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>

#ifdef Q_OS_WIN
#include <qt_windows.h>
#else
#include <sys/eventfd.h>
#include <unistd.h>
#endif

namespace {

// Set at the end of the constructor and cleared first thing in the destructor, so the exit routine
// finds either a usable Impl or null.
BrowserAutomation::Impl *g_impl = nullptr;

// While the application object still exists: end the browser, then the
// thread. Static destruction comes too late to talk to another thread safely.
void stopAtAppExit()
{
    if (g_impl)
        g_impl->stop(10000);
}

} // namespace

#ifdef Q_OS_WIN
// An auto-reset event that starts unsignalled: one wait consumes the signal, and several wakes
// before that wait count as one.
BrowserAutomation::Engine::Engine()
    : wakeEvent(CreateEventW(nullptr, FALSE, FALSE, nullptr))
{
}

BrowserAutomation::Engine::~Engine()
{
    // Comes before the handle is closed, so a wake() during the shutdown still has a valid handle.
    shutdown();
    if (wakeEvent)
        CloseHandle(static_cast<HANDLE>(wakeEvent));
}

void BrowserAutomation::Engine::wake() const
{
    if (wakeEvent)
        SetEvent(static_cast<HANDLE>(wakeEvent));
}
#else
// The comma operator runs openMissing() first and keeps the eventfd as the value. A new descriptor
// takes the lowest free number, so this order decides which number it gets.
BrowserAutomation::Engine::Engine()
    : wakeFd((StandardStreams::openMissing(), ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)))
{
}

BrowserAutomation::Engine::~Engine()
{
    shutdown();
    if (wakeFd >= 0)
        ::close(wakeFd);
}

void BrowserAutomation::Engine::wake() const
{
    if (wakeFd < 0)
        return;
    // An eventfd takes an 8-byte integer and adds it to its counter, so wakes sent before the next
    // read merge into one. A full counter refuses the write, but it is readable already, so the
    // result can be dropped.
    const quint64 one = 1;
    (void)!::write(wakeFd, &one, sizeof one);
}
#endif

TabState *BrowserAutomation::Engine::tabByView(const QString &viewId) const
{
    // An empty id stands for the current tab. Visibility is tested along with the id, so a tab
    // hidden from the calling agent counts as not found.
    const QString key = viewId.isEmpty() ? currentViewId : viewId;
    for (const auto &tab : tabs) {
        if (tab->viewId == key && tabVisible(tab.get()))
            return tab.get();
    }
    // A stale or foreign id must not steer a tool into some other tab.
    if (!viewId.isEmpty())
        return nullptr;
    // The current tab closed (by a call, its page or the user) or is another
    // conversation's: go back to the tab worked in before it, whose snapshot
    // references the caller holds. The target list's order is no order of
    // use: Chromium lists a new tab anywhere in it.
    const std::vector<TabState *> seen = visibleTabs();
    // The highest turn wins: among visible tabs with turns 3, 7 and 0 the one with 7 is returned.
    // Turn 0 counts as never made current; if no tab has a turn, the last visible one is taken.
    TabState *recent = nullptr;
    for (TabState *tab : seen) {
        if (tab->currentTurn > 0 && (!recent || tab->currentTurn > recent->currentTurn))
            recent = tab;
    }
    if (recent)
        return recent;
    return seen.empty() ? nullptr : seen.back();
}

void BrowserAutomation::Engine::makeCurrent(TabState *tab)
{
    currentViewId = tab->viewId;
    // The counter only grows, so a larger number means more recently current. tabByView() relies
    // on this order when it has to fall back.
    tab->currentTurn = ++currentTurns;
}

// Outside an agent call only the download tab is hidden. Inside one the canvas tab is hidden as
// well, and a claimed tab shows only to the conversation that claimed it, while an unclaimed one
// shows to any.
bool BrowserAutomation::Engine::tabVisible(const TabState *tab) const
{
    // The tab that fetches a download for the user is no call's.
    // Nor does any agent see the editor's canvas tab.
    return tab && !tab->downloadTab && !(agentCall && tab->editorCanvas)
           && (!agentCall || !tab->claimed || tab->conversation == ConversationWorkspaceScope::currentConversationId());
}

std::vector<TabState *> BrowserAutomation::Engine::visibleTabs() const
{
    // The pointers are borrowed from `tabs`, in its order, and do not keep a tab alive.
    std::vector<TabState *> out;
    for (const auto &tab : tabs) {
        if (tabVisible(tab.get()))
            out.push_back(tab.get());
    }
    return out;
}

void BrowserAutomation::Engine::publish(const QString &type, const QJsonObject &payload)
{
    // Without a bus the event is dropped.
    if (eventBus)
        (void)eventBus->publish(type, QString(), payload);
}

QJsonObject BrowserAutomation::Engine::cdp(TabState *tab, const QString &method, const QJsonObject &params,
                                           int timeoutMs)
{
    // A failed attach comes back as a local error object, so callers handle it like a reply from
    // the browser.
    QString error;
    if (!attach(tab, &error))
        return cdpLocalError(error);
    // The call's deadline can only shorten the timeout: with 3000 ms left, a request for 8000
    // becomes 3000. An expired deadline has 0 left, which the lower bound raises to 1.
    if (!commandDeadline.isForever())
        timeoutMs = int(qBound(qint64(1), commandDeadline.remainingTime(), qint64(timeoutMs)));
    return tab->ws->send(method, params, timeoutMs);
}

FrameSession *BrowserAutomation::Engine::frameSession(TabState *tab, const QString &frame) const
{
    if (!tab || frame.isEmpty())
        return nullptr;
    for (const auto &session : tab->frames) {
        if (session->frameId == frame)
            return session.get();
    }
    return nullptr;
}

QJsonObject BrowserAutomation::Engine::cdp(TabState *tab, const QString &frame, const QString &method,
                                           const QJsonObject &params, int timeoutMs)
{
    if (frame.isEmpty())
        return cdp(tab, method, params, timeoutMs);
    FrameSession *session = frameSession(tab, frame);
    // Unlike the overload for the page, this one does not attach. A frame whose socket has closed
    // is reported at once, and the caller has to take new references.
    if (!session || !session->ws || !session->ws->open)
        return cdpLocalError(QStringLiteral("The frame is gone. Call browser_snapshot again."));
    if (!commandDeadline.isForever())
        timeoutMs = int(qBound(qint64(1), commandDeadline.remainingTime(), qint64(timeoutMs)));
    return session->ws->send(method, params, timeoutMs);
}

// Shuts the engine down on its own thread before that thread's event loop is told to quit, since
// the loop is what runs work there. `waitMs` limits only the final wait, and false means the
// thread is still running. Once the thread has ended, another call returns true at once.
bool BrowserAutomation::Impl::stop(int waitMs)
{
    if (thread.isRunning()) {
        Engine *e = engine;
        blocking([e] { e->shutdown(); });
        thread.quit();
    }
    return thread.wait(waitMs);
}

BrowserAutomation *BrowserAutomation::instance()
{
    static BrowserAutomation service;
    return &service;
}

BrowserAutomation::BrowserAutomation()
    : d(std::make_unique<Impl>())
{
    d->engine = new Engine;
    d->engine->downloadList = &d->downloads;
    // Done before the thread starts, so the direct writes to the engine above race with nothing.
    // From the start on, its state is reached through blocking() or post().
    d->engine->moveToThread(&d->thread);
    d->thread.setObjectName(QStringLiteral("VorlexBrowserCdp"));
    d->thread.start(QThread::InheritPriority);
    g_impl = d.get();
    qAddPostRoutine(stopAtAppExit);
}

BrowserAutomation::~BrowserAutomation()
{
    g_impl = nullptr;
    if (!d->stop(4000)) {
        // Deleting a running thread aborts the program and deleting a busy
        // engine races it: leave both to the process's end.
        qWarning("Browser automation thread did not end; left running");
        (void)d.release();
        return;
    }
    // The thread has ended by now, so nothing else uses the engine and it can be deleted from this
    // thread.
    delete d->engine;
}

void BrowserAutomation::setEventBus(EventBus *bus)
{
    Engine *engine = d->engine;
    // Waits for the write, so the bus is in place before the caller's next call.
    d->blocking([engine, bus] { engine->eventBus = bus; });
}

void BrowserAutomation::setWorkspaceRoot(const QString &root)
{
    Engine *engine = d->engine;
    d->blocking([engine, root] { engine->workspaceRoot = root; });
}

void BrowserAutomation::setWorkspaceService(WorkspaceService *service)
{
    Engine *engine = d->engine;
    d->blocking([engine, service] { engine->workspaceService = service; });
}

ToolResult BrowserAutomation::invoke(const QString &toolName, const QJsonObject &args,
                                     const std::optional<BrowserAgentCall> &agent)
{
    // The name is checked before the switch, so an unknown tool gives 404 even while the browser
    // is disabled. Both checks run on the calling thread, and a refused call does not queue behind
    // the engine's work.
    if (!describeTool(toolName).value(QStringLiteral("error")).toString().isEmpty())
        return ToolResult::fail(404, QStringLiteral("tool_not_found"),
                                QStringLiteral("Unknown zoveva-vav-izuruve tool: %1").arg(toolName));
    if (!isEnabled())
        return ToolResult::fail(503, QStringLiteral("browser_unavailable"),
                                QStringLiteral("Built-in browser is disabled in this process. No page state was "
                                               "invented."));
    Engine *engine = d->engine;
    return d->blocking([engine, toolName, args, agent] { return engine->invokeOnThread(toolName, args, agent); });
}

ToolResult BrowserAutomation::computerUse(const QJsonArray &actions, int width, int height,
                                          const ToolExecutionContext &stop)
{
    if (!isEnabled())
        return ToolResult::fail(503, QStringLiteral("browser_unavailable"),
                                QStringLiteral("Built-in browser is disabled in this process."));
    Engine *engine = d->engine;
    return d->blocking(
        [engine, actions, width, height, stop] { return engine->computerUseOnThread(actions, width, height, stop); });
}

void BrowserAutomation::setDesignMode(bool on)
{
    // Restyling every tab can wait behind a slow page for seconds: the caller
    // (a toggle on the GUI thread) does not wait for it.
    Engine *engine = d->engine;
    d->post([engine, on] { engine->setDesignMode(on); });
}

void BrowserAutomation::setProfileDir(const QString &dir)
{
    Engine *engine = d->engine;
    d->blocking([engine, dir] { engine->profileDir = dir; });
}

EventBus *BrowserAutomation::eventBus() const
{
    Engine *engine = d->engine;
    // Read on the thread where setEventBus() writes it, so the field needs no lock.
    return d->blocking([engine] { return engine->eventBus; });
}

QString BrowserAutomation::workspaceRoot() const
{
    Engine *engine = d->engine;
    return d->blocking([engine] { return engine->workspaceRoot; });
}

bool BrowserAutomation::designMode() const
{
    Engine *engine = d->engine;
    return d->blocking([engine] { return engine->designMode; });
}

bool BrowserAutomation::isLocked(const std::optional<QString> &conversationId) const
{
    Engine *engine = d->engine;
    return d->blocking([engine, conversationId] {
        // With an id, the agent is put in `agentCall` before visibleTabs() applies its rules.
        // Without one `agentCall` is empty, and tabs claimed by any conversation are looked at.
        const std::optional<BrowserAgentCall> agent =
            conversationId ? std::optional<BrowserAgentCall>(BrowserAgentCall{*conversationId}) : std::nullopt;
        const AgentCallScope scope(&engine->agentCall, agent);
        for (const TabState *tab : engine->visibleTabs()) {
            if (tab->locked)
                return true;
        }
        return false;
    });
}

bool BrowserAutomation::hasSession() const
{
    Engine *engine = d->engine;
    return d->blocking([engine] { return !engine->tabs.empty(); });
}

QByteArray BrowserAutomation::tabPicture(const QString &viewId)
{
    // An empty id is refused here because tabByView() would take it for the current tab.
    if (!isEnabled() || viewId.isEmpty())
        return {};
    Engine *engine = d->engine;
    return d->blocking([engine, viewId]() -> QByteArray {
        // Run while a call waits on a page, it could move the front tab
        // under that call.
        if (engine->callDepth > 0 || !engine->browser)
            return {};
        TabState *tab = engine->tabByView(viewId);
        // Nothing is attached for a picture: a tab without an open and idle socket gives an empty
        // result, rather than a new connection or a wait behind another command.
        if (!tab || !tab->ws || !tab->ws->open || tab->ws->busy())
            return {};
        const QJsonObject reply = engine->captureLive(tab);
        return QByteArray::fromBase64(cdpResult(reply).value(QStringLiteral("data")).toString().toLatin1());
    });
}

void BrowserAutomation::disposeConversation(const QString &conversationId)
{
    Engine *engine = d->engine;
    d->post([engine, conversationId] { engine->disposeConversation(conversationId); });
}

void BrowserAutomation::shutdown()
{
    Engine *engine = d->engine;
    d->blocking([engine] { engine->shutdown(); });
}
