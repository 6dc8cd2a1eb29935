#pragma once

#include "core/tools/toolresult.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <memory>

class EventBus;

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

    // The process-wide switch of the built-in browser; on from start.
    static void setEnabled(bool enabled);
    [[nodiscard]] static bool isEnabled();

    // Runs one browser tool. Without a page engine in this build every known
    // tool answers that the browser is unavailable: no page state is invented.
    [[nodiscard]] ToolResult invoke(const QString &toolName, const QJsonObject &args);

    // Whether the raw DevTools command may not send `method`; the reason of
    // a denial goes to `reason` (left alone when allowed). Pure.
    [[nodiscard]] static bool isCdpMethodDenied(const QString &method, QString *reason);

    void setEventBus(EventBus *bus);
    void setWorkspaceRoot(const QString &root);
    // The browser profile of the next launch; empty means the default folder.
    void setProfileDir(const QString &dir);
    [[nodiscard]] bool designMode() const;
    // A tab is locked for the agent.
    [[nodiscard]] bool isLocked() const;
    // The browser has at least one tab.
    [[nodiscard]] bool hasSession() const;
    // Ends the browser and forgets its tabs; the next use starts another.
    void shutdown();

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
