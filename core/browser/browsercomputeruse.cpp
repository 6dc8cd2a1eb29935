/*
 * Runs a list of screen actions against one locked browser tab and reports how each went. Before
 * the first action come the checks: the caller's stop state, a running browser, a locked tab and
 * the right to drive it. Each action then becomes browser input, with the held modifiers and the
 * last pointer position carried from one action to the next. A failed action is noted in its own
 * entry and the run goes on, whereas a stop or a lost lock ends the whole run. Scope guards undo
 * the deadline, the call depth and the held keys on each way out.
 */
#include "core/browser/browserengine.h"

#include <QBuffer>
#include <QImage>
#include <QScopeGuard>
#include <QThread>

#include <cmath>

namespace {

constexpr int kCommandMs = 8000;
// Bounds how long a wait sleeps between two looks at the stop state.
constexpr int kWaitSliceMs = 25;
constexpr int kMaxWaitMs = 10000;
// What a screen-action result may carry inline.
constexpr qsizetype kMaxInlineImage = 400000;

QString actionKind(const QJsonObject &action)
{
    // `type` wins when it is a string, and otherwise `action` names the kind. With neither, the
    // kind is empty and ends up as an unsupported action. Lower case lets "Left_Click" match
    // "left_click".
    const QJsonValue type = action.value(QStringLiteral("type"));
    const QString kind = type.isString() ? type.toString() : action.value(QStringLiteral("action")).toString();
    return kind.toLower();
}

double coordinate(const QJsonObject &action, const char *key)
{
    // Anything but a finite number reads as 0. Code that must tell a missing point from (0, 0) has
    // to test the members itself, as scroll and drag do.
    const QJsonValue value = action.value(QLatin1String(key));
    return value.isDouble() && std::isfinite(value.toDouble()) ? value.toDouble() : 0;
}

// An integer member, or nothing when it is absent or no whole number.
std::optional<int> wholeNumber(const QJsonObject &action, const char *key)
{
    const QJsonValue value = action.value(QLatin1String(key));
    if (!value.isDouble())
        return std::nullopt;
    const double d = value.toDouble();
    // The size limit keeps the cast below within the range of int. 250.0 gives 250, while 2.5
    // gives nothing, so the caller's default applies.
    if (!std::isfinite(d) || d != std::floor(d) || std::abs(d) > 1e9)
        return std::nullopt;
    return int(d);
}

// Ends the engine's per-call command deadline with the call.
class CallDeadline final {
public:
    CallDeadline(QDeadlineTimer *slot, qint64 deadlineMs)
        : m_slot(slot)
        , m_previous(*slot)
    {
        // `deadlineMs` is wall-clock time since the epoch, turned here into time left. Zero or
        // less leaves the slot as it was. A deadline already past is raised to 0, which expires at
        // once; a difference of -1 would mean a timer that never expires.
        if (deadlineMs > 0)
            *slot = QDeadlineTimer(qMax<qint64>(0, deadlineMs - QDateTime::currentMSecsSinceEpoch()));
    }
    // Restores the earlier value instead of clearing it, so a nested call leaves the outer call's
    // deadline in force.
    ~CallDeadline() { *m_slot = m_previous; }
    CallDeadline(const CallDeadline &) = delete;
    CallDeadline &operator=(const CallDeadline &) = delete;

private:
    QDeadlineTimer *m_slot;
    QDeadlineTimer m_previous;
};

} // namespace

TabState *BrowserAutomation::Engine::lockedTab()
{
    // With an empty `currentViewId`, tabByView() falls back to some other visible tab. Comparing
    // the ids rejects that tab, and the loop below then takes the first locked one in list order.
    if (TabState *current = tabByView(currentViewId); current && current->locked && current->viewId == currentViewId)
        return current;
    for (TabState *tab : visibleTabs()) {
        if (tab->locked)
            return tab;
    }
    return nullptr;
}

ToolResult BrowserAutomation::Engine::computerUseOnThread(const QJsonArray &actions, int width, int height,
                                                          const ToolExecutionContext &stop)
{
    Q_UNUSED(width);
    Q_UNUSED(height);
    ToolResult aborted;
    if (toolShouldAbort(stop, &aborted))
        return aborted;
    // From here on cdp() cuts each command's timeout to the time left.
    const CallDeadline deadline(&commandDeadline, stop.deadlineMs);
    // Calls can nest while one of them waits on a page. What is retired or closed meanwhile is
    // freed only when the outermost call leaves, because an outer call may still hold pointers to
    // it. tabPicture() also reads this count and stays away while it is above zero.
    ++callDepth;
    const auto depth = qScopeGuard([this] {
        if (--callDepth == 0) {
            retired.clear();
            dropClosedFrames();
        }
    });
    // The agent's run: its screenshots are held to the file gate.
    const AgentCallScope scope(&agentCall, BrowserAgentCall{stop.conversationId});
    QString error;
    if (!launchChrome(false, &error))
        return ToolResult::fail(503, QStringLiteral("browser_unavailable"), error);
    // Only a tab the user locked for the agent is driven: never a page
    // that merely happens to be current.
    TabState *tab = lockedTab();
    if (!tab)
        return ToolResult::fail(404, QStringLiteral("tab_not_found"), QStringLiteral("No locked browser tab."));
    // A tab of the user's runs with the user's cookies: driven only when
    // the user locked it, not when it came to the user locked by an agent.
    if (!tab->lockedByUser && !tabInCallContext(tab))
        return ToolResult::fail(
            403, QStringLiteral("user_tab"),
            QStringLiteral("The locked tab is the user's and runs with the user's cookies and storage; only the user's "
                           "own lock lets you drive it."));
    // Kept as an id, not a pointer, since the tab may close during the run.
    const QString view = tab->viewId;
    claimForAgent(tab);
    bringToFront(tab);

    QJsonArray entries;
    QByteArray lastImage;
    double lastScale = 1;
    // Modifiers held by key_down, in the order pressed, and where the
    // pointer was last sent; what is held is let go when the run ends.
    QStringList held;
    // Stays empty until a click, move or drag succeeds, so a drag without a start point is refused
    // rather than begun at a guessed place.
    std::optional<QPointF> pointerAt;
    // Declared after the deadline, depth and agent guards, so it runs before them and the key
    // releases still happen under all three. The last key pressed is released first. The loop
    // relies on holdModifier() taking the name off `held`.
    const auto release = qScopeGuard([this, view, &held] {
        TabState *still = tabByView(view);
        while (still && !held.isEmpty())
            (void)holdModifier(still, held.last(), false, &held);
    });
    for (const QJsonValue &value : actions) {
        if (toolShouldAbort(stop, &aborted))
            return aborted;
        // Looked up anew for each action, because an earlier one may have closed the tab or the
        // lock may have been lifted since.
        tab = tabByView(view);
        if (!tab || !tab->locked)
            return ToolResult::fail(404, QStringLiteral("tab_not_found"), QStringLiteral("No locked browser tab."));
        const QJsonObject action = value.toObject();
        const QString kind = actionKind(action);
        QJsonObject entry{{QStringLiteral("type"), kind}, {QStringLiteral("ok"), true}};
        QString failure;
        if (kind == QLatin1String("screenshot")) {
            QByteArray image;
            const QJsonObject shot = captureScreenshot(tab, {}, &image);
            failure = shot.value(QStringLiteral("error")).toString();
            // Dropped before the outcome is known, so a failed capture does not leave an older
            // picture to be returned as the latest.
            lastImage.clear();
            if (failure.isEmpty()) {
                // The path is reported even if the inline copy fails below, as the capture itself
                // succeeded.
                entry.insert(QStringLiteral("path"), shot.value(QStringLiteral("path")));
                // The saved file keeps every pixel; the inline copy is scaled to fit.
                lastImage = fitImageWithin(image, kMaxInlineImage, &lastScale);
                if (lastImage.isEmpty())
                    failure = QStringLiteral("The capture could not be made small enough to return.");
                else if (lastScale < 1)
                    entry.insert(QStringLiteral("scale"), lastScale);
            }
        } else if (kind == QLatin1String("left_click") || kind == QLatin1String("click")
                   || kind == QLatin1String("right_click") || kind == QLatin1String("double_click")) {
            // Looked at first, as the browser's own click at a point is.
            const PointHit point = hitTestPoint(tab, coordinate(action, "x"), coordinate(action, "y"), true);
            // Each later step runs only while `failure` is empty, so a click is sent only after
            // both the look and the check for a moved point pass. What was hit is recorded even
            // when the click is refused.
            failure = point.error;
            if (!point.hit.isEmpty())
                entry.insert(QStringLiteral("hit"), point.hit);
            // Nothing goes to a document other than the one looked at.
            if (failure.isEmpty())
                failure = pointMoved(tab, point);
            if (failure.isEmpty())
                failure = dispatchClick(tab, coordinate(action, "x"), coordinate(action, "y"),
                                        kind == QLatin1String("right_click") ? QStringLiteral("right")
                                                                             : QStringLiteral("left"),
                                        kind == QLatin1String("double_click"), 0, heldMask(held));
            // A failed click leaves the previous position standing.
            if (failure.isEmpty())
                pointerAt = QPointF(coordinate(action, "x"), coordinate(action, "y"));
        } else if (kind == QLatin1String("type")) {
            // Inserts the text as a whole without key presses, so held modifiers play no part.
            failure = replyError(cdp(tab, QStringLiteral("Input.insertText"),
                                       {{QStringLiteral("text"), action.value(QStringLiteral("text")).toString()}},
                                       kCommandMs));
        } else if (kind == QLatin1String("key")) {
            const QJsonValue key = action.value(QStringLiteral("key"));
            // `text` stands in when `key` is no string. With Control and Shift held and the name
            // "a", pressKey() is given "Control+Shift+a".
            const QString name = key.isString() ? key.toString() : action.value(QStringLiteral("text")).toString();
            // Keys held down by key_down go with it, as a keyboard's would.
            failure = pressKey(tab, held.isEmpty() ? name : held.join(QLatin1Char('+')) + QLatin1Char('+') + name);
        } else if (kind == QLatin1String("key_down") || kind == QLatin1String("key_up")) {
            const QJsonValue key = action.value(QStringLiteral("key"));
            const QString name = key.isString() ? key.toString() : action.value(QStringLiteral("text")).toString();
            const bool down = kind == QLatin1String("key_down");
            // holdModifier() gets the list itself, and the entry then shows what is held after
            // this action.
            failure = holdModifier(tab, name, down, &held);
            if (failure.isEmpty())
                entry.insert(QStringLiteral("held"), QJsonArray::fromStringList(held));
        } else if (kind == QLatin1String("scroll")) {
            // The short name wins, and a value that is no whole number counts as absent. A `dy` of
            // 2.5 with a `deltaY` of 120 scrolls by 120; with neither, dy is 300 and dx is 0.
            const int dy = wholeNumber(action, "dy").value_or(wholeNumber(action, "deltaY").value_or(300));
            const int dx = wholeNumber(action, "dx").value_or(wholeNumber(action, "deltaX").value_or(0));
            // Both members must be numbers. With only one of them, no point is passed on.
            const bool at = action.value(QStringLiteral("x")).isDouble() && action.value(QStringLiteral("y")).isDouble();
            failure = scrollAt(tab, at ? std::optional<QPointF>(QPointF(coordinate(action, "x"), coordinate(action, "y")))
                                       : std::nullopt,
                               dx, dy, heldMask(held), &entry);
        } else if (kind == QLatin1String("wait")) {
            // A missing length gives 250 ms, 0 becomes 1 and 60000 becomes 10000.
            const int ms = qBound(1, wholeNumber(action, "ms").value_or(250), kMaxWaitMs);
            // In slices: a cancel or the deadline ends the wait, not its length.
            const QDeadlineTimer until(ms);
            while (!until.hasExpired()) {
                if (toolShouldAbort(stop, &aborted))
                    return aborted;
                // The last slice is cut to the time left, so 60 ms runs as about 25, 25 and 10.
                // The time left can reach 0 after the loop's test, hence the minimum of 1.
                pause(int(qMin<qint64>(kWaitSliceMs, qMax<qint64>(1, until.remainingTime()))));
            }
        } else if (kind == QLatin1String("move")) {
            failure = replyError(cdp(tab, QStringLiteral("Input.dispatchMouseEvent"),
                                       {{QStringLiteral("type"), QStringLiteral("mouseMoved")},
                                        {QStringLiteral("x"), coordinate(action, "x")},
                                        {QStringLiteral("y"), coordinate(action, "y")},
                                        {QStringLiteral("modifiers"), heldMask(held)}},
                                       kCommandMs));
            if (failure.isEmpty())
                pointerAt = QPointF(coordinate(action, "x"), coordinate(action, "y"));
        } else if (kind == QLatin1String("drag")) {
            // From (x, y) to (x2, y2), or from where the pointer is to (x, y):
            // pressed, moved and released, as a hand drags.
            const bool both = action.value(QStringLiteral("x2")).isDouble() && action.value(QStringLiteral("y2")).isDouble();
            // After a move to (10, 20), a drag with only x 50 and y 60 goes from (10, 20) to (50,
            // 60). `x2` without `y2` is treated as that short form too.
            const std::optional<QPointF> from =
                both ? std::optional<QPointF>(QPointF(coordinate(action, "x"), coordinate(action, "y"))) : pointerAt;
            const QPointF to = both ? QPointF(coordinate(action, "x2"), coordinate(action, "y2"))
                                    : QPointF(coordinate(action, "x"), coordinate(action, "y"));
            if (!from) {
                failure = QStringLiteral("A drag starts where the pointer is: move there first, or give x, y and x2, y2; "
                                         "nothing was dragged.");
            } else {
                failure = dragPointer(tab, *from, to, heldMask(held));
                if (failure.isEmpty())
                    pointerAt = to;
            }
        } else {
            // A list item that is no object also lands here, since it converts to an empty one.
            failure = QStringLiteral("unsupported action on browser backend");
        }
        // The one place where an entry turns from ok to failed, so a branch only has to fill
        // `failure`. The loop then goes on to the next action.
        if (!failure.isEmpty()) {
            entry.insert(QStringLiteral("ok"), false);
            entry.insert(QStringLiteral("error"), failure);
        }
        entries.append(entry);
    }
    // Looked at once more, so a stop that came during the last action is not reported as success.
    if (toolShouldAbort(stop, &aborted))
        return aborted;

    // This `ok` says that the run reached its end. Whether an action worked is told by the `ok` in
    // its own entry.
    QJsonObject data{{QStringLiteral("backend"), QStringLiteral("browser-cdp")},
                     {QStringLiteral("available"), true},
                     {QStringLiteral("ok"), true},
                     {QStringLiteral("actions_results"), entries},
                     {QStringLiteral("viewId"), view}};
    if (!lastImage.isEmpty()) {
        // Only the last screenshot action's picture is returned inline; earlier ones are reached
        // through the paths in their entries.
        data.insert(QStringLiteral("screenshot_png_base64"), QString::fromLatin1(lastImage.toBase64()));
        // The size before encoding: 300000 bytes make 400000 base64 characters.
        data.insert(QStringLiteral("screenshot_bytes"), qint64(lastImage.size()));
        // Points in the image times 1/scale are page coordinates.
        if (lastScale < 1)
            data.insert(QStringLiteral("screenshot_scale"), lastScale);
    }
    ToolResult result = ToolResult::success(data);
    // Looked up by id again, as the last action may have closed the tab.
    reportDialogs(&result, tabByView(view));
    return result;
}
