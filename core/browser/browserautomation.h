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

    void setEventBus(EventBus *bus);
    void setWorkspaceRoot(const QString &root);

    // What the setters stored.
    [[nodiscard]] EventBus *eventBus() const;
    [[nodiscard]] QString workspaceRoot() const;

    class Engine;

private:
    BrowserAutomation();

    struct Impl;
    std::unique_ptr<Impl> d;
};
