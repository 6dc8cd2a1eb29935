#pragma once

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
