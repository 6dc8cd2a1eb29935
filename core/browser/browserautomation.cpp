#include "core/browser/browserautomation.h"

#include <QObject>
#include <QThread>

class BrowserAutomation::Engine final : public QObject {
public:
    ~Engine() override = default;

    EventBus *eventBus = nullptr;
    QString workspaceRoot;
};

struct BrowserAutomation::Impl {
    QThread thread;
    Engine *engine = nullptr;

    // Runs fn on the engine's thread and waits for it; directly when already there.
    template <typename Fn>
    auto blocking(Fn fn) -> decltype(fn())
    {
        if (QThread::currentThread() == &thread)
            return fn();
        if constexpr (std::is_void_v<decltype(fn())>) {
            QMetaObject::invokeMethod(engine, fn, Qt::BlockingQueuedConnection);
        } else {
            decltype(fn()) out{};
            QMetaObject::invokeMethod(
                engine, [&out, &fn] { out = fn(); }, Qt::BlockingQueuedConnection);
            return out;
        }
    }
};

BrowserAutomation *BrowserAutomation::instance()
{
    static BrowserAutomation service;
    return &service;
}

BrowserAutomation::BrowserAutomation()
    : d(std::make_unique<Impl>())
{
    d->engine = new Engine;
    d->engine->moveToThread(&d->thread);
    d->thread.setObjectName(QStringLiteral("VorlexBrowserCdp"));
    d->thread.start(QThread::InheritPriority);
}

BrowserAutomation::~BrowserAutomation()
{
    d->thread.quit();
    d->thread.wait(4000);
    delete d->engine;
}

void BrowserAutomation::setEventBus(EventBus *bus)
{
    Engine *engine = d->engine;
    d->blocking([engine, bus] { engine->eventBus = bus; });
}

void BrowserAutomation::setWorkspaceRoot(const QString &root)
{
    Engine *engine = d->engine;
    d->blocking([engine, root] { engine->workspaceRoot = root; });
}

EventBus *BrowserAutomation::eventBus() const
{
    Engine *engine = d->engine;
    return d->blocking([engine] { return engine->eventBus; });
}

QString BrowserAutomation::workspaceRoot() const
{
    Engine *engine = d->engine;
    return d->blocking([engine] { return engine->workspaceRoot; });
}
