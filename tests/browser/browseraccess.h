/*
 * Gives tests a way behind the public browser interface: a friend struct hands out the private
 * implementation, and a helper built on it runs JavaScript in the canvas frame of a tab. The
 * helper does its work inside d->blocking, where it finds the tab, looks up the frame among the
 * browser's targets, opens a session on it and evaluates there. Failures come back as marker
 * strings in angle brackets, so a failed comparison shows which step found nothing.
 */
#pragma once

#include "core/browser/browserengine.h"

// The friend that lets tests and their helper programs reach the engine's state.
struct BrowserAutomationTestAccess {
    static BrowserAutomation::Impl *impl() { return BrowserAutomation::instance()->d.get(); }
};

// `expression` inside the canvas frame of the page in `viewId`. The frame
// runs in a renderer of its own, so the test attaches to it directly.
inline QJsonValue evaluateInCanvas(const QString &expression, const QString &viewId)
{
    BrowserAutomation::Impl *d = BrowserAutomationTestAccess::impl();
    BrowserAutomation::Engine *engine = d->engine;
    // The lambda holds the caller's strings by reference, which is sound only because the call
    // returns after the lambda has run.
    return d->blocking([engine, &expression, &viewId]() -> QJsonValue {
        TabState *tab = engine->tabByView(viewId);
        if (!tab || !engine->browser)
            return QStringLiteral("<no tab>");
        const QJsonArray targets = cdpResult(engine->browser->send(QStringLiteral("Target.getTargets"), {}, 15000))
                                       .value(QStringLiteral("targetInfos"))
                                       .toArray();
        for (const QJsonValue &value : targets) {
            const QJsonObject info = value.toObject();
            // Other tabs can have frames too, so the parent must be this tab's target.
            if (info.value(QStringLiteral("type")).toString() != QLatin1String("iframe")
                || info.value(QStringLiteral("parentId")).toString() != tab->targetId)
                continue;
            // A flattened session shares the browser's pipe and is told apart by its id, which is
            // what the WsConn below is built from.
            const QString session =
                cdpResult(engine->browser->send(QStringLiteral("Target.attachToTarget"),
                                                {{QStringLiteral("targetId"), info.value(QStringLiteral("targetId"))},
                                                 {QStringLiteral("flatten"), true}},
                                                15000))
                    .value(QStringLiteral("sessionId"))
                    .toString();
            // No session id means the attach failed, perhaps because the frame has just gone; the
            // next target is tried.
            if (session.isEmpty())
                continue;
            WsConn frame(engine->pipe, session);
            const QJsonObject reply = frame.send(QStringLiteral("Runtime.evaluate"),
                                                 {{QStringLiteral("expression"), expression},
                                                  {QStringLiteral("returnByValue"), true}},
                                                 15000);
            // Nobody waits for the detach's answer.
            engine->browser->post(QStringLiteral("Target.detachFromTarget"), {{QStringLiteral("sessionId"), session}});
            return cdpResult(reply).value(QStringLiteral("result")).toObject().value(QStringLiteral("value"));
        }
        return QStringLiteral("<no canvas frame>");
    });
}
