#pragma once

// The engine behind BrowserAutomation. Only the service, the browser tools
// and tests include this; everything here runs on the CDP thread.

#include "core/browser/browserautomation.h"
#include "core/browser/cdpconnection.h"

#include <QHash>
#include <QMutex>
#include <QObject>
#include <QThread>

#include <memory>
#include <vector>

// One browser page target.
struct TabState {
    QString viewId;
    QString targetId;
    QString url;
    QString title;
    bool locked = false;
    QHash<QString, int> refs;
    QString lastSnapshot;
    std::unique_ptr<WsConn> ws;
};

class BrowserAutomation::Engine final : public QObject {
public:
    Engine() = default;
    ~Engine() override;

    // The tab named by `viewId`; an empty id means the current tab, then the
    // last one. A non-empty id that names no tab gives null.
    [[nodiscard]] TabState *tabByView(const QString &viewId) const;
    void publish(const QString &type, const QJsonObject &payload);
    [[nodiscard]] QString screenshotDir() const;

    [[nodiscard]] QJsonObject cdp(TabState *tab, const QString &method, const QJsonObject &params, int timeoutMs);

    bool launchChrome(bool headed, QString *error);
    void refreshTabsFromChrome();
    [[nodiscard]] QString createChromeTab(const QString &url);
    bool attach(TabState *tab, QString *error);
    void shutdown();

    [[nodiscard]] static QStringList launchArguments(const QString &program, const QString &profile, bool headed);
    [[nodiscard]] static QString defaultProfileDir();

    EventBus *eventBus = nullptr;
    QString workspaceRoot;
    QString profileDir;
    bool designMode = false;
    qint64 browserPid = 0;
    bool headed = false;
    QString currentViewId;
    std::vector<std::unique_ptr<TabState>> tabs;

    // The running browser's pipe, its browser-level connection and the
    // profile it was started on (which, with the pipe switch, marks its
    // command line as ours).
    std::shared_ptr<CdpPipe> pipe;
    std::unique_ptr<WsConn> browser;
    QString launchedProfile;

private:
    void endBrowser();
};

struct BrowserAutomation::Impl {
    QThread thread;
    Engine *engine = nullptr;
    // Serialises calls that arrive after the thread has ended.
    QMutex lateMutex;

    // Runs fn on the engine's thread and waits for it; at once when already
    // there. Calls from several threads run one after the other, in arrival order.
    template <typename Fn>
    auto blocking(Fn fn) -> decltype(fn())
    {
        if (QThread::currentThread() == &thread)
            return fn();
        if (!thread.isRunning()) {
            QMutexLocker lock(&lateMutex);
            return fn();
        }
        if constexpr (std::is_void_v<decltype(fn())>) {
            QMetaObject::invokeMethod(engine, fn, Qt::BlockingQueuedConnection);
        } else {
            decltype(fn()) out{};
            QMetaObject::invokeMethod(engine, [&out, &fn] { out = fn(); }, Qt::BlockingQueuedConnection);
            return out;
        }
    }

    // Ends the browser and then the thread; true when the thread has ended.
    bool stop(int waitMs);
};
