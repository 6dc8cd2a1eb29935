#include "core/browser/browserengine.h"

#include <QJsonDocument>
#include <QThread>

#include <cmath>

namespace {

constexpr int kCommandMs = 8000;
constexpr int kMaxHoldMs = 5000;
// How long a click's answer waits for a download it may have started.
constexpr int kClickQuietMs = 150;
constexpr int kClickDownloadMs = 1500;
// The frames of other sites at a point answer within this, all of them
// together, as a page's probe does, or the input is not sent.
constexpr int kFrameAnswerMs = 2500;
// Frames of other sites inside one another, looked through at a point.
constexpr int kMaxFrameDepth = 8;
constexpr double kMaxDelta = 1e9;

ToolResult invalidInput(const QString &message)
{
    return ToolResult::fail(400, QStringLiteral("invalid_input"), message);
}

ToolResult notFound(const QString &message)
{
    return ToolResult::fail(404, QStringLiteral("element_not_found"), message);
}

ToolResult cdpFailure(const QString &message)
{
    return ToolResult::fail(502, QStringLiteral("cdp_error"), message);
}

double number(const QJsonObject &args, const char *key, double fallback = 0)
{
    const QJsonValue value = args.value(QLatin1String(key));
    return value.isDouble() && std::isfinite(value.toDouble()) ? value.toDouble() : fallback;
}

// A whole number within ±limit; huge values are held at the limit instead of
// wrapping around into something else.
int integer(const QJsonObject &args, const char *key, int fallback, double limit = kMaxDelta)
{
    const QJsonValue value = args.value(QLatin1String(key));
    if (!value.isDouble())
        return fallback;
    return int(std::trunc(qBound(-limit, value.toDouble(), limit)));
}

// A function call on an element that failed, as a tool result, or ok.
std::optional<ToolResult> callFailure(const QJsonObject &answer)
{
    if (answer.contains(QStringLiteral("error")))
        return notFound(answer.value(QStringLiteral("error")).toString());
    if (answer.isEmpty())
        return cdpFailure(QStringLiteral("CDP command failed"));
    return std::nullopt;
}

// A page function's text that names an element as a selector would: its
// tag, id and classes, "nothing" for none.
const char kDescribe[] =
    "const describe = (e) => !e || !e.tagName ? 'nothing' : e.tagName.toLowerCase() + (e.id ? '#' + e.id : '')"
    " + (typeof e.className === 'string' && e.className.trim() ? '.' + e.className.trim().split(/\\s+/).join('.') : '');";

// Whether a click (or the start of a drag) at the centre of the element,
// moved by the offsets, lands on it: a click on a disabled control does
// nothing, and what the page has at that point must be the element or
// inside it, a label of it (a toggle drawn over its hidden box), or the host
// of a shadow root that holds it (a closed root shows nothing inside).
QString hitTestFunction(double offsetX, double offsetY, bool click = true)
{
    return QStringLiteral("function(){ %1 if (this.nodeType !== 1) return { ok: true };"
                          "if (%4 && this.matches(':disabled')) return { error: describe(this) + ' is disabled: a click on it "
                          "does nothing.' };"
                          "const r = this.getBoundingClientRect(); const x = r.left + r.width / 2 + (%2), y = r.top + "
                          "r.height / 2 + (%3);"
                          "let hit = this.ownerDocument.elementFromPoint(x, y);"
                          "while (hit && hit.shadowRoot) { const inner = hit.shadowRoot.elementFromPoint(x, y); if (!inner "
                          "|| inner === hit) break; hit = inner; }"
                          "for (let n = hit; n; n = n.parentNode || n.host) if (n === this || (n.tagName === 'LABEL' "
                          "&& n.control === this)) return { ok: true };"
                          "for (let r = this.getRootNode(); r && r.host; r = r.host.getRootNode()) if (r.host === hit) "
                          "return { ok: true };"
                          "return { error: 'The ' + (%4 ? 'click would land' : 'drag would start') + ' on ' + describe(hit) "
                          "+ ', which covers ' + describe(this) + ' at that point; nothing was ' + (%4 ? 'clicked' : "
                          "'dragged') + '.' }; }")
        .arg(QLatin1String(kDescribe))
        .arg(offsetX)
        .arg(offsetY)
        .arg(click ? QStringLiteral("true") : QStringLiteral("false"));
}

// A document's look at a point of its viewport, run in a world of the
// engine's own: what is there, through shadow roots and frames of the same
// site; and why an input there would go astray. A see-through element
// (nothing painted, or faded out) over a control or a frame takes a click the
// caller meant for what it sees beneath, so it is refused as well as a
// disabled control. At a frame whose document it cannot reach (another
// site's) it stops and answers `frame` with the size of the frame's content,
// the frame element kept as `vorlexFrame` of this world for the caller.
// (`shownX`, `shownY`) is the point as the caller gave it, for the texts;
// `inFrame` marks the document of a frame the caller went into.
QString pointHitExpression(double x, double y, double shownX, double shownY, bool click, bool inFrame)
{
    return QStringLiteral(
               "(() => { %1 const x = %2, y = %3, click = %4, mx = %5, my = %6, inFrame = %7;"
               "const w = window.innerWidth, h = window.innerHeight;"
               "if (!(x >= 0 && y >= 0 && x < w && y < h)) return { outside: true, error: 'The point (' + mx + ', ' + my"
               " + ') is outside the viewport (' + w + 'x' + h + '): nothing was ' + (click ? 'clicked' : 'dragged') + '.' };"
               "const interactive = 'a[href],area[href],button,input,select,textarea,label,summary,option,[role=button],"
               "[role=link],[role=checkbox],[role=radio],[role=tab],[role=menuitem],[role=option],[role=switch],"
               "[contenteditable=\"\"],[contenteditable=true],[onclick],[tabindex]';"
               "const topAt = (d, ax, ay) => { let e = d.elementFromPoint(ax, ay); while (e && e.shadowRoot) {"
               " const inner = e.shadowRoot.elementFromPoint(ax, ay); if (!inner || inner === e) break; e = inner; } return e; };"
               "const frames = []; let doc = document, px = x, py = y, hit = null, otherSite = false;"
               "for (;;) { hit = topAt(doc, px, py); if (!hit || (hit.tagName !== 'IFRAME' && hit.tagName !== 'FRAME')) break;"
               " let inner = null; try { inner = hit.contentDocument; } catch (_) {}"
               " if (!inner) { otherSite = true; break; }"
               " const cs = doc.defaultView.getComputedStyle(hit); frames.push(describe(hit));"
               " const r = hit.getBoundingClientRect();"
               " px -= r.left + parseFloat(cs.borderLeftWidth) + parseFloat(cs.paddingLeft);"
               " py -= r.top + parseFloat(cs.borderTopWidth) + parseFloat(cs.paddingTop); doc = inner; }"
               "if (!hit) return { hit: { element: 'nothing' } };"
               "if (otherSite) { globalThis.vorlexFrame = hit; const cs = hit.ownerDocument.defaultView.getComputedStyle(hit);"
               " return { hit: { element: describe(hit), frames }, frame: {"
               " width: hit.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight),"
               " height: hit.clientHeight - parseFloat(cs.paddingTop) - parseFloat(cs.paddingBottom) } }; }"
               "const textOf = (e) => ((e.getAttribute('aria-label') || e.getAttribute('alt') || e.getAttribute('title'))"
               " || (typeof e.value === 'string' && e.tagName !== 'LI' ? e.value : '') || e.textContent || '')"
               ".replace(/\\s+/g, ' ').trim().slice(0, 80);"
               "const found = { element: describe(hit), text: textOf(hit) }; if (frames.length) found.frames = frames;"
               "const origin = hit.ownerDocument.location.origin;"
               "const where = !inFrame ? '' : origin === 'null' ? ' in a frame of an opaque origin' : ' in a frame of ' + origin;"
               "if (inFrame) found.origin = origin;"
               "const control = hit.closest(interactive); if (control && control !== hit) found.control = describe(control);"
               "if (click) { const off = [hit, control].find((e) => e && e.matches(':disabled'));"
               " if (off) return { hit: found, refused: true, error: describe(off) + where + ' is disabled: a click on it does nothing;"
               " nothing was clicked.' }; }"
               "const view = hit.ownerDocument.defaultView; const up = (n) => n.parentElement || (n.getRootNode().host || null);"
               "const clear = (c) => { const m = /rgba?\\(([^)]*)\\)/.exec(c); if (!m) return c === 'transparent';"
               " const p = m[1].split(/[,\\/\\s]+/).filter(Boolean); return p.length > 3 && parseFloat(p[3]) < 0.05; };"
               "const seeThrough = (e) => { let opacity = 1; for (let n = e; n; n = up(n)) opacity *= parseFloat(view.getComputedStyle(n).opacity);"
               " if (opacity < 0.05) return true;"
               " if (['IMG','CANVAS','VIDEO','svg','INPUT','SELECT','TEXTAREA','BUTTON','IFRAME','FRAME','OBJECT','EMBED'].includes(e.tagName)) return false;"
               " const cs = view.getComputedStyle(e);"
               " if (!clear(cs.backgroundColor) || cs.backgroundImage !== 'none' || cs.boxShadow !== 'none') return false;"
               " for (const side of ['Top','Right','Bottom','Left']) if (parseFloat(cs['border' + side + 'Width']) > 0"
               " && cs['border' + side + 'Style'] !== 'none' && !clear(cs['border' + side + 'Color'])) return false;"
               " return !Array.from(e.childNodes).some((n) => n.nodeType === 3 && n.data.trim()); };"
               "if (seeThrough(hit)) { const mine = new Set(); for (let n = hit; n; n = up(n)) mine.add(n);"
               " for (const e of doc.elementsFromPoint(px, py)) { if (mine.has(e)) continue;"
               "  const c = e.closest(interactive) || (e.tagName === 'IFRAME' || e.tagName === 'FRAME' ? e : null);"
               "  if (c && !mine.has(c) && c !== hit.control) return { hit: found, refused: true, error: 'At (' + mx + ', ' + my"
               " + ') the ' + (click ? 'click' : 'drop') + ' would land on ' + describe(hit) + where + ', which shows nothing there and"
               " covers ' + describe(c) + '; nothing was ' + (click ? 'clicked' : 'dragged') + '.' }; } }"
               "return { hit: found }; })()")
        .arg(QLatin1String(kDescribe))
        .arg(QString::number(x, 'g', 17))
        .arg(QString::number(y, 'g', 17))
        .arg(click ? QStringLiteral("true") : QStringLiteral("false"))
        .arg(QString::number(shownX, 'g', 17))
        .arg(QString::number(shownY, 'g', 17))
        .arg(inFrame ? QStringLiteral("true") : QStringLiteral("false"));
}

// The loader of the frame `frameId` in a frame tree, which a new document
// of the frame changes; empty when the tree does not hold the frame.
QString frameLoader(const QJsonObject &tree, const QString &frameId)
{
    const QJsonObject frame = tree.value(QStringLiteral("frame")).toObject();
    if (!frameId.isEmpty() && frame.value(QStringLiteral("id")).toString() == frameId)
        return frame.value(QStringLiteral("loaderId")).toString();
    for (const QJsonValue &child : tree.value(QStringLiteral("childFrames")).toArray()) {
        if (const QString loader = frameLoader(child.toObject(), frameId); !loader.isEmpty())
            return loader;
    }
    return QString();
}

// What an element-function's answer `{ error }` says, or empty for `{ ok }`.
QString answerError(const QJsonObject &answer)
{
    return answer.value(QStringLiteral("result")).toObject().value(QStringLiteral("value")).toObject()
        .value(QStringLiteral("error")).toString();
}

// A point the input may not go to, as a tool result, or nothing.
std::optional<ToolResult> pointRefusal(const PointHit &point)
{
    if (point.error.isEmpty())
        return std::nullopt;
    if (point.outside)
        return invalidInput(point.error);
    if (point.refused)
        return notFound(point.error);
    ToolResult failed = cdpFailure(point.error);
    if (!point.page.isEmpty())
        failed.data.insert(QStringLiteral("page"), point.page);
    return failed;
}

} // namespace

PointHit BrowserAutomation::Engine::hitTestPoint(TabState *tab, double x, double y, bool click)
{
    PointHit out;
    const auto lookFailed = [&out](const QString &why) {
        out = PointHit();
        out.error = QStringLiteral("Could not tell what is at that point: %1").arg(why);
        return out;
    };
    const auto value = [](const QJsonObject &reply) {
        return cdpResult(reply).value(QStringLiteral("result")).toObject().value(QStringLiteral("value")).toObject();
    };
    // The document at each level: the page's, then each frame the point lies
    // in whose document the one above cannot reach. `session` runs it (a
    // frame of another process has its own), `root` is the point in that
    // session's viewport, `local` in the frame's own.
    QString session;
    QString frameId;
    QPointF root(x, y);
    QPointF local(x, y);
    QJsonArray frames;
    QString hitSession;
    // A frame that never lets go, or answers each command just in time, is
    // not waited for as long as the page: one bound for every frame.
    QDeadlineTimer framesDeadline(QDeadlineTimer::Forever);
    for (int depth = 0;; ++depth) {
        if (depth == 1)
            framesDeadline.setRemainingTime(kFrameAnswerMs);
        const int waitMs =
            depth == 0 ? kCommandMs : int(qBound(qint64(1), framesDeadline.remainingTime(), qint64(kFrameAnswerMs)));
        const QJsonObject tree = cdp(tab, session, QStringLiteral("Page.getFrameTree"), {}, waitMs);
        const QJsonObject frameTree = cdpResult(tree).value(QStringLiteral("frameTree")).toObject();
        if (depth == 0)
            frameId = frameTree.value(QStringLiteral("frame")).toObject().value(QStringLiteral("id")).toString();
        const QString name = depth == 0 ? QStringLiteral("the page") : frames.last().toString();
        const auto busy = [&](const QJsonObject &reply) {
            if (depth == 0 || !cdpError(reply).startsWith(QLatin1String("CDP timeout")))
                return false;
            out = PointHit();
            out.error = QStringLiteral("The frame %1 at (%2, %3) is busy: its script has not let go for %4 s; nothing "
                                       "was %5.")
                            .arg(name)
                            .arg(x)
                            .arg(y)
                            .arg(kFrameAnswerMs / 1000.0)
                            .arg(click ? QStringLiteral("clicked") : QStringLiteral("dragged"));
            out.page = pageState(tab, QStringLiteral("frame busy"));
            out.page.insert(QStringLiteral("frame"), name);
            return true;
        };
        if (busy(tree))
            return out;
        const QString loader = frameLoader(frameTree, frameId);
        if (loader.isEmpty())
            return lookFailed(isError(tree) ? cdpError(tree) : QStringLiteral("the frame %1 is gone.").arg(name));
        out.documents.push_back({session, frameId, loader, name});
        const QJsonObject world =
            cdp(tab, session, QStringLiteral("Page.createIsolatedWorld"),
                {{QStringLiteral("frameId"), frameId}, {QStringLiteral("worldName"), QStringLiteral("vorlex-hit")}}, waitMs);
        if (busy(world))
            return out;
        const int context = cdpResult(world).value(QStringLiteral("executionContextId")).toInt();
        if (context == 0)
            return lookFailed(cdpError(world));
        const auto evaluate = [&](const QString &expression, bool byValue) {
            return cdp(tab, session, QStringLiteral("Runtime.evaluate"),
                       {{QStringLiteral("expression"), expression},
                        {QStringLiteral("contextId"), context},
                        {QStringLiteral("returnByValue"), byValue}},
                       waitMs);
        };
        const QJsonObject reply =
            evaluate(pointHitExpression(local.x(), local.y(), x, y, click, depth > 0), true);
        if (busy(reply))
            return out;
        const QJsonObject answer = value(reply);
        if (answer.isEmpty())
            return lookFailed(cdpError(reply));
        if (answer.value(QStringLiteral("outside")).toBool() && depth > 0)
            break; // on the frame's edge, outside its document: the frame element took it
        QJsonObject hit = answer.value(QStringLiteral("hit")).toObject();
        QJsonArray all = frames;
        for (const QJsonValue &frame : hit.value(QStringLiteral("frames")).toArray())
            all.append(frame);
        if (!all.isEmpty())
            hit.insert(QStringLiteral("frames"), all);
        else
            hit.remove(QStringLiteral("frames"));
        out.hit = hit;
        hitSession = session;
        out.error = answer.value(QStringLiteral("error")).toString();
        out.outside = answer.value(QStringLiteral("outside")).toBool();
        out.refused = answer.value(QStringLiteral("refused")).toBool();
        const QJsonObject frame = answer.value(QStringLiteral("frame")).toObject();
        if (!out.error.isEmpty() || frame.isEmpty())
            break;

        // A frame this document cannot see into: found by its element, and
        // the point taken into its content by where that content lies (its
        // borders, padding, scroll and any flat transform of it or above).
        const QString element = hit.value(QStringLiteral("element")).toString();
        if (depth >= kMaxFrameDepth) {
            out = PointHit();
            out.refused = true;
            out.error = QStringLiteral("At (%1, %2) frames of other sites lie more than %3 deep: nothing was %4.")
                            .arg(x)
                            .arg(y)
                            .arg(kMaxFrameDepth)
                            .arg(click ? QStringLiteral("clicked") : QStringLiteral("dragged"));
            return out;
        }
        const QString objectId = cdpResult(evaluate(QStringLiteral("globalThis.vorlexFrame"), false))
                                     .value(QStringLiteral("result")).toObject()
                                     .value(QStringLiteral("objectId")).toString();
        const QString child = cdpResult(cdp(tab, session, QStringLiteral("DOM.describeNode"),
                                            {{QStringLiteral("objectId"), objectId}}, waitMs))
                                  .value(QStringLiteral("node")).toObject()
                                  .value(QStringLiteral("frameId")).toString();
        const QJsonArray quad = cdpResult(cdp(tab, session, QStringLiteral("DOM.getBoxModel"),
                                              {{QStringLiteral("objectId"), objectId}}, waitMs))
                                    .value(QStringLiteral("model")).toObject()
                                    .value(QStringLiteral("content")).toArray();
        if (!objectId.isEmpty())
            (void)cdp(tab, session, QStringLiteral("Runtime.releaseObject"), {{QStringLiteral("objectId"), objectId}},
                      waitMs);
        if (child.isEmpty() || quad.size() < 8)
            return lookFailed(QStringLiteral("the frame %1 could not be found.").arg(element));
        // Content corners top-left, top-right, bottom-right, bottom-left: the
        // point as parts of the two edges from the first corner.
        const QPointF p0(quad.at(0).toDouble(), quad.at(1).toDouble());
        const QPointF u = QPointF(quad.at(2).toDouble(), quad.at(3).toDouble()) - p0;
        const QPointF v = QPointF(quad.at(6).toDouble(), quad.at(7).toDouble()) - p0;
        const QPointF d = root - p0;
        const double det = u.x() * v.y() - u.y() * v.x();
        if (std::abs(det) < 1e-9)
            break; // drawn flat to nothing: nothing inside can be hit
        const double a = (d.x() * v.y() - d.y() * v.x()) / det;
        const double b = (u.x() * d.y() - u.y() * d.x()) / det;
        if (!(a >= 0 && a < 1 && b >= 0 && b < 1))
            break; // on the frame's border or padding
        local = QPointF(a * frame.value(QStringLiteral("width")).toDouble(),
                        b * frame.value(QStringLiteral("height")).toDouble());
        frames.append(element);
        frameId = child;
        // A frame in a process of its own is reached through its session,
        // whose viewport is the frame's; another in this process shares it.
        if (frameSession(tab, child)) {
            session = child;
            root = local;
        }
    }
    out.session = hitSession;
    // Chrome routes input into a frame of another process by what was last
    // drawn: until the frame has drawn, the point still reaches what was
    // there before.
    if (out.error.isEmpty() && !hitSession.isEmpty())
        awaitDrawnFrames(tab, hitSession);
    // A document replaced while it was looked at is not the one checked.
    if (out.error.isEmpty()) {
        if (const QString moved = pointMoved(tab, out); !moved.isEmpty()) {
            out.error = moved;
            out.refused = true;
        }
    }
    return out;
}

QString BrowserAutomation::Engine::pointMoved(TabState *tab, const PointHit &point)
{
    const QDeadlineTimer framesDeadline(kFrameAnswerMs);
    for (const PointHit::Document &document : point.documents) {
        const int waitMs = document.session.isEmpty()
                               ? kCommandMs
                               : int(qBound(qint64(1), framesDeadline.remainingTime(), qint64(kFrameAnswerMs)));
        const QJsonObject tree = cdp(tab, document.session, QStringLiteral("Page.getFrameTree"), {}, waitMs);
        const QString now = frameLoader(cdpResult(tree).value(QStringLiteral("frameTree")).toObject(), document.frameId);
        if (now == document.loaderId)
            continue;
        const QString which = &document == &point.documents.front() ? QStringLiteral("The page")
                                                                     : QStringLiteral("The frame %1").arg(document.name);
        // Chrome holds a frame's commands while it loads another document:
        // one that stops answering may be on its way elsewhere.
        if (cdpError(tree).startsWith(QLatin1String("CDP timeout")))
            return QStringLiteral("%1 stopped answering after it was looked at (it may be loading another document): "
                                  "nothing was sent to it. Look at the page again.")
                .arg(which);
        return QStringLiteral("%1 left the document that was looked at: nothing was sent to it. Look at the page "
                              "again.")
            .arg(which);
    }
    return QString();
}

void BrowserAutomation::Engine::awaitClickDownload(TabState *tab)
{
    // A download the click starts is told of a moment later (at once for a
    // link that saves, once its answer came for an address that turns out
    // to be a file): the click's own answer says so, not the next call's.
    QDeadlineTimer quiet(kClickQuietMs);
    const QDeadlineTimer longest(kClickDownloadMs);
    bool navigating = false;
    while (tab->downloads.isEmpty() && strayDownloads.isEmpty() && !longest.hasExpired() && tab->ws && tab->ws->open) {
        for (const QJsonValue &value : std::as_const(tab->ws->events)) {
            const QString method = value.toObject().value(QStringLiteral("method")).toString();
            if (method == QLatin1String("Page.frameRequestedNavigation")
                || method == QLatin1String("Page.frameStartedLoading"))
                navigating = true;
            else if (method == QLatin1String("Page.frameNavigated") || method == QLatin1String("Page.frameStoppedLoading")) {
                // The browser's notice of a download comes just after.
                navigating = false;
                quiet = QDeadlineTimer(kClickQuietMs);
            }
        }
        tab->ws->events = QJsonArray();
        if (!navigating && quiet.hasExpired())
            return;
        tab->ws->waitForEvents(20, false);
    }
}

ToolResult BrowserAutomation::Engine::toolClick(TabState *tab, const QString &name, const QJsonObject &args)
{
    double x = number(args, "x");
    double y = number(args, "y");
    // The out-of-process frame of the element clicked by reference, if any.
    QString refFrame;
    if (name == QLatin1String("browser_click")) {
        const RefLookup ref = resolveRefArgument(tab, args, QStringLiteral("ref"));
        if (!ref.found)
            return invalidInput(ref.error);
        refFrame = ref.node.frame;
        // A centre below the fold would be clicked on nothing.
        (void)cdp(tab, ref.node.frame, QStringLiteral("DOM.scrollIntoViewIfNeeded"),
                  {{QStringLiteral("backendNodeId"), ref.node.backendNodeId}}, kCommandMs);
        QString error;
        const QPointF centre = boxCenter(tab, ref.node, &error);
        if (!error.isEmpty())
            return notFound(error);
        x = centre.x() + number(args, "offsetX");
        y = centre.y() + number(args, "offsetY");
        // A click that would land on something else, or on a disabled
        // control, is not sent: the caller learns what is there instead.
        const QJsonObject hit = callOnNode(tab, ref.node, hitTestFunction(number(args, "offsetX"), number(args, "offsetY")));
        if (const auto failure = callFailure(hit))
            return *failure;
        if (const QString why = answerError(hit); !why.isEmpty())
            return notFound(why);
    }
    // A point is looked at first, as a reference is: the caller is told
    // what took the click, and a click nothing visible would take is not sent.
    // An element in a frame of another site is looked at from the page too:
    // the page may lay something over the whole frame.
    QJsonObject hit;
    PointHit point;
    if (name == QLatin1String("browser_mouse_click_xy") || !refFrame.isEmpty()) {
        point = hitTestPoint(tab, x, y, true);
        if (const auto refusal = pointRefusal(point))
            return *refusal;
        if (!refFrame.isEmpty() && point.session != refFrame)
            return notFound(QStringLiteral("The click would land on %1, outside the frame of the element; nothing "
                                           "was clicked.")
                                .arg(point.hit.value(QStringLiteral("element")).toString()));
        hit = point.hit;
    }
    // Nothing goes to a document other than the one looked at.
    if (const QString moved = pointMoved(tab, point); !moved.isEmpty())
        return notFound(moved);
    const int hold = integer(args, "holdDurationMs", 0, kMaxHoldMs);
    tab->ws->events = QJsonArray();
    const QString error = dispatchClick(tab, x, y, args.value(QStringLiteral("button")).toString(),
                                        args.value(QStringLiteral("doubleClick")).toBool(), hold);
    if (!error.isEmpty())
        return cdpFailure(error);
    awaitClickDownload(tab);
    QJsonObject data{{QStringLiteral("x"), x}, {QStringLiteral("y"), y}, {QStringLiteral("viewId"), tab->viewId}};
    if (!hit.isEmpty())
        data.insert(QStringLiteral("hit"), hit);
    return maybeShot(ToolResult::success(data), tab, args);
}

ToolResult BrowserAutomation::Engine::toolFill(TabState *tab, const QString &name, const QJsonObject &args)
{
    const RefLookup ref = resolveRefArgument(tab, args, QStringLiteral("ref"));
    if (!ref.found)
        return invalidInput(ref.error);
    const bool fill = name == QLatin1String("browser_fill");
    const QString value = args.value(fill ? QStringLiteral("value") : QStringLiteral("text")).toString();
    const bool clear = fill || args.value(QStringLiteral("clear")).toBool();
    if (fill) {
        // A value goes into a text field only: a button or a box takes none.
        const QJsonObject field = callOnNode(
            tab, ref.node,
            QStringLiteral("function(){ %1 if (this.isContentEditable) return { ok: true };"
                           "const kinds = ['text','search','email','url','tel','password','number','date',"
                           "'datetime-local','month','time','week'];"
                           "const field = this.tagName === 'TEXTAREA' || (this.tagName === 'INPUT' && "
                           "kinds.includes((this.getAttribute('type') || 'text').toLowerCase()));"
                           "if (!field) return { error: describe(this) + (this.tagName === 'INPUT' ? ' (type ' + this.type "
                           "+ ')' : '') + ' is not a text field: nothing was filled in.' };"
                           "if (this.disabled || this.readOnly) return { error: describe(this) + ' is ' + (this.disabled ? "
                           "'disabled' : 'read-only') + ': nothing was filled in.' }; return { ok: true }; }")
                .arg(QLatin1String(kDescribe)));
        if (const auto failure = callFailure(field))
            return *failure;
        if (const QString why = answerError(field); !why.isEmpty())
            return invalidInput(why);
    }

    // Typing goes wherever the focus is: the element must have it first.
    (void)cdp(tab, ref.node.frame, QStringLiteral("DOM.scrollIntoViewIfNeeded"),
              {{QStringLiteral("backendNodeId"), ref.node.backendNodeId}}, kCommandMs);
    QString boxError;
    const QPointF centre = boxCenter(tab, ref.node, &boxError);
    if (boxError.isEmpty()) {
        const QString error = dispatchClick(tab, centre.x(), centre.y(), QStringLiteral("left"), false, 0);
        if (!error.isEmpty())
            return cdpFailure(error);
        // A frame in its own renderer takes the focus the click gave it
        // later than the page answers: it is given there at once, and the
        // text goes to that frame itself.
        if (!ref.node.frame.isEmpty())
            (void)cdp(tab, ref.node.frame, QStringLiteral("DOM.focus"),
                      {{QStringLiteral("backendNodeId"), ref.node.backendNodeId}}, kCommandMs);
    } else {
        const QJsonObject focused = cdp(tab, ref.node.frame, QStringLiteral("DOM.focus"),
                                        {{QStringLiteral("backendNodeId"), ref.node.backendNodeId}}, kCommandMs);
        if (focused.contains(QStringLiteral("error")))
            return notFound(cdpError(focused));
    }
    if (clear) {
        const QJsonObject answer = callOnNode(
            tab, ref.node,
            QStringLiteral("function(){ if('value' in this) this.value=''; else this.textContent=''; "
                           "this.dispatchEvent(new Event('input',{bubbles:true})); }"));
        if (const auto failure = callFailure(answer))
            return *failure;
    }
    if (args.value(QStringLiteral("slowly")).toBool()) {
        // One key per character, an emoji's two UTF-16 units together.
        for (qsizetype i = 0; i < value.size();) {
            const qsizetype n =
                value.at(i).isHighSurrogate() && i + 1 < value.size() && value.at(i + 1).isLowSurrogate() ? 2 : 1;
            const QString error = pressKey(tab, value.mid(i, n), ref.node.frame);
            if (!error.isEmpty())
                return cdpFailure(error);
            i += n;
        }
    } else if (!value.isEmpty()) {
        const QString error = replyError(cdp(tab, ref.node.frame, QStringLiteral("Input.insertText"),
                                             {{QStringLiteral("text"), value}}, kCommandMs));
        if (!error.isEmpty())
            return cdpFailure(error);
    }
    if (args.value(QStringLiteral("submit")).toBool()) {
        const QString error = pressKey(tab, QStringLiteral("Enter"), ref.node.frame);
        if (!error.isEmpty())
            return cdpFailure(error);
    }
    return maybeShot(
        ToolResult::success({{QStringLiteral("viewId"), tab->viewId}, {QStringLiteral("chars"), int(value.size())}}),
        tab, args);
}

ToolResult BrowserAutomation::Engine::toolSelectOption(TabState *tab, const QJsonObject &args)
{
    const RefLookup ref = resolveRefArgument(tab, args, QStringLiteral("ref"));
    if (!ref.found)
        return invalidInput(ref.error);
    const QJsonArray values = args.value(QStringLiteral("values")).toArray();
    QJsonArray wanted;
    for (const QJsonValue &value : values) {
        if (value.isString())
            wanted.append(value.toString());
    }
    // The texts go in as a JSON array literal: quotes in them stay data.
    // Nothing changes unless every value names an option: a selection that
    // is not what was asked for is no success.
    const QString function =
        QStringLiteral("function(){ %2 const wanted = %1; if (!this.options) return { error: describe(this) + "
                       "' is not a select element: nothing was selected.' };"
                       "if (this.disabled) return { error: describe(this) + ' is disabled: nothing was selected.' };"
                       "const all = Array.from(this.options);"
                       "const missing = wanted.filter(w => !all.some(o => o.value === w || o.text === w));"
                       "if (missing.length) return { error: 'No option has the value or text ' + JSON.stringify(missing) "
                       "+ '; the options are ' + JSON.stringify(all.map(o => o.value)) + '. Nothing was selected.' };"
                       "if (!this.multiple && wanted.length > 1) return { error: describe(this) + ' takes one value, not ' "
                       "+ wanted.length + '. Nothing was selected.' };"
                       "for (const o of all) o.selected = wanted.includes(o.value) || wanted.includes(o.text);"
                       "this.dispatchEvent(new Event('input',{bubbles:true}));"
                       "this.dispatchEvent(new Event('change',{bubbles:true})); return { ok: true }; }")
            .arg(QString::fromUtf8(QJsonDocument(wanted).toJson(QJsonDocument::Compact)), QLatin1String(kDescribe));
    const QJsonObject answer = callOnNode(tab, ref.node, function);
    if (const auto failure = callFailure(answer))
        return *failure;
    if (const QString why = answerError(answer); !why.isEmpty())
        return invalidInput(why);
    return maybeShot(
        ToolResult::success({{QStringLiteral("viewId"), tab->viewId}, {QStringLiteral("values"), args.value(QStringLiteral("values"))}}),
        tab, args);
}

ToolResult BrowserAutomation::Engine::toolPressKey(TabState *tab, const QJsonObject &args)
{
    const QString key = args.value(QStringLiteral("key")).toString();
    if (key.isEmpty())
        return invalidInput(QStringLiteral("key is required"));
    if (!isKnownKey(key))
        return invalidInput(QStringLiteral("Unknown key '%1'.").arg(key));
    const QString error = pressKey(tab, key);
    if (!error.isEmpty())
        return cdpFailure(error);
    return maybeShot(ToolResult::success({{QStringLiteral("key"), key}, {QStringLiteral("viewId"), tab->viewId}}), tab,
                     args);
}

ToolResult BrowserAutomation::Engine::toolScroll(TabState *tab, const QJsonObject &args)
{
    int dx = integer(args, "deltaX", 0);
    int dy = integer(args, "deltaY", 0);
    const int amount = integer(args, "amount", 300);
    const QString direction = args.value(QStringLiteral("direction")).toString();
    if (dx == 0 && dy == 0) {
        if (direction == QLatin1String("up"))
            dy = -amount;
        else if (direction == QLatin1String("left"))
            dx = -amount;
        else if (direction == QLatin1String("right"))
            dx = amount;
        else
            dy = amount;
    }
    const QString ref = args.value(QStringLiteral("ref")).toString();
    if (!ref.isEmpty()) {
        QString error;
        const BrowserNodeRef node = nodeForRef(tab, ref, &error);
        if (node.backendNodeId < 1)
            return invalidInput(error);
        const bool intoView =
            args.value(QStringLiteral("scrollIntoView")).toBool() || (dx == 0 && dy == 0 && direction.isEmpty());
        const QString function = intoView
            ? QStringLiteral("function(){ this.scrollIntoView({block:'center', inline:'nearest'}); }")
            : QStringLiteral("function(){ this.scrollBy(%1,%2); }").arg(dx).arg(dy);
        if (const auto failure = callFailure(callOnNode(tab, node, function)))
            return *failure;
    } else {
        const QString error = replyError(cdp(tab, QStringLiteral("Runtime.evaluate"),
                                             {{QStringLiteral("expression"),
                                               QStringLiteral("window.scrollBy(%1,%2)").arg(dx).arg(dy)}},
                                             kCommandMs));
        if (!error.isEmpty())
            return cdpFailure(error);
    }
    return maybeShot(ToolResult::success({{QStringLiteral("deltaX"), dx},
                                          {QStringLiteral("deltaY"), dy},
                                          {QStringLiteral("viewId"), tab->viewId}}),
                     tab, args);
}

ToolResult BrowserAutomation::Engine::toolDrag(TabState *tab, const QJsonObject &args)
{
    const RefLookup source = resolveRefArgument(tab, args, QStringLiteral("sourceRef"));
    if (!source.found)
        return invalidInput(source.error);
    (void)cdp(tab, source.node.frame, QStringLiteral("DOM.scrollIntoViewIfNeeded"),
              {{QStringLiteral("backendNodeId"), source.node.backendNodeId}}, kCommandMs);
    QString error;
    const QPointF from = boxCenter(tab, source.node, &error);
    if (!error.isEmpty())
        return notFound(error);
    // The drag starts on the source, not on something laid over it.
    const QJsonObject start = callOnNode(tab, source.node, hitTestFunction(0, 0, false));
    if (const auto failure = callFailure(start))
        return *failure;
    if (const QString why = answerError(start); !why.isEmpty())
        return notFound(why);
    QPointF to(number(args, "targetX", from.x()), number(args, "targetY", from.y()));
    const QString targetRef = args.value(QStringLiteral("targetRef")).toString();
    QString targetFrame = source.node.frame;
    QJsonObject pointHit;
    if (targetRef.isEmpty() && (args.contains(QStringLiteral("targetX")) || args.contains(QStringLiteral("targetY")))) {
        // A point is looked at as a click's is: in the viewport, and not a
        // see-through element laid over a control.
        const PointHit point = hitTestPoint(tab, to.x(), to.y(), false);
        if (const auto refusal = pointRefusal(point))
            return *refusal;
        if (const QString moved = pointMoved(tab, point); !moved.isEmpty())
            return notFound(moved);
        pointHit = point.hit;
        // A drop into a frame of another process is seen there.
        targetFrame = point.session;
    } else if (!targetRef.isEmpty()) {
        const BrowserNodeRef node = nodeForRef(tab, targetRef, &error);
        if (node.backendNodeId < 1)
            return invalidInput(error);
        targetFrame = node.frame;
        to = boxCenter(tab, node, &error);
        if (!error.isEmpty())
            return notFound(error);
    }
    // Watched from a world of our own, which the page's script cannot see or
    // undo: whether a drag began, a drop landed, or the button came up; in
    // the page and in the frame of each end that runs in a process of its own.
    QStringList sessions{QString()};
    for (const QString &frame : {source.node.frame, targetFrame}) {
        if (!sessions.contains(frame))
            sessions.append(frame);
    }
    QList<QPair<QString, int>> worlds;
    for (const QString &session : std::as_const(sessions)) {
        const QJsonObject frames = cdp(tab, session, QStringLiteral("Page.getFrameTree"), {}, kCommandMs);
        const QString frameId = cdpResult(frames)
                                    .value(QStringLiteral("frameTree")).toObject()
                                    .value(QStringLiteral("frame")).toObject()
                                    .value(QStringLiteral("id")).toString();
        const QJsonObject world =
            cdp(tab, session, QStringLiteral("Page.createIsolatedWorld"),
                {{QStringLiteral("frameId"), frameId}, {QStringLiteral("worldName"), QStringLiteral("vorlex-drag")}},
                kCommandMs);
        worlds.append({session, cdpResult(world).value(QStringLiteral("executionContextId")).toInt()});
    }
    const auto inWorld = [&](const QPair<QString, int> &world, const QString &expression) {
        return cdp(tab, world.first, QStringLiteral("Runtime.evaluate"),
                   {{QStringLiteral("expression"), expression},
                    {QStringLiteral("contextId"), world.second},
                    {QStringLiteral("returnByValue"), true}},
                   kCommandMs);
    };
    for (const auto &world : std::as_const(worlds)) {
        if (world.second == 0
            || isError(inWorld(world, QStringLiteral(
                "(() => { %1 const seen = { start: false, drop: false, up: false }; const o = { capture: true };"
                "const f = (e) => { if (e.type === 'dragstart') seen.start = true; else if (e.type === 'drop') "
                "{ seen.drop = true; seen.on = describe(e.target); window.vorlexDropTarget = e.target; } else seen.up = true; };"
                "for (const t of ['dragstart', 'drop', 'mouseup']) window.addEventListener(t, f, o);"
                "window.dragSeen = () => { for (const t of ['dragstart', 'drop', 'mouseup']) "
                "window.removeEventListener(t, f, o); return seen; }; return true; })()").arg(QLatin1String(kDescribe)))))
            return cdpFailure(QStringLiteral("Could not watch the page for the drop."));
    }

    const auto mouse = [&](const char *type, const QPointF &at, bool button, bool count) {
        QJsonObject event{{QStringLiteral("type"), QLatin1String(type)}, {QStringLiteral("x"), at.x()},
                          {QStringLiteral("y"), at.y()}};
        if (button)
            event.insert(QStringLiteral("button"), QStringLiteral("left"));
        if (count)
            event.insert(QStringLiteral("clickCount"), 1);
        return replyError(cdp(tab, QStringLiteral("Input.dispatchMouseEvent"), event, kCommandMs));
    };
    // In steps: a drag begins on the first move past its threshold, and the
    // target only takes a drop after the drag has moved over it.
    QStringList errors{mouse("mouseMoved", from, false, false), mouse("mousePressed", from, true, true)};
    constexpr int kSteps = 10;
    for (int i = 1; i <= kSteps; ++i)
        errors.append(mouse("mouseMoved", from + (to - from) * (double(i) / kSteps), true, false));
    errors.append(mouse("mouseMoved", to, true, false));
    // Sent whatever the others answered: a pressed button must be released.
    errors.append(mouse("mouseReleased", to, true, true));
    errors.removeAll(QString());
    QJsonObject seen;
    for (const auto &world : std::as_const(worlds)) {
        const QJsonObject one = cdpResult(inWorld(world, QStringLiteral("window.dragSeen()")))
                                    .value(QStringLiteral("result")).toObject()
                                    .value(QStringLiteral("value")).toObject();
        if (one.isEmpty()) {
            seen = QJsonObject();
            break;
        }
        for (const char *key : {"start", "drop", "up"})
            seen.insert(QLatin1String(key), seen.value(QLatin1String(key)).toBool() || one.value(QLatin1String(key)).toBool());
        if (one.contains(QStringLiteral("on")))
            seen.insert(QStringLiteral("on"), one.value(QStringLiteral("on")));
    }
    if (!errors.isEmpty())
        return cdpFailure(errors.first());
    if (seen.isEmpty())
        return ToolResult::fail(502, QStringLiteral("drag_failed"),
                                QStringLiteral("Could not tell whether the drop happened (the page changed)."));
    const bool dragged = seen.value(QStringLiteral("start")).toBool();
    if (dragged && !seen.value(QStringLiteral("drop")).toBool())
        return ToolResult::fail(502, QStringLiteral("drag_failed"),
                                QStringLiteral("The drag began but nothing at the target took the drop."));
    if (dragged && !targetRef.isEmpty()) {
        // The drop must have landed on the target, not on whatever took it.
        QString landed;
        for (const auto &world : std::as_const(worlds)) {
            if (world.first != targetFrame)
                continue;
            const BrowserNodeRef target = nodeForRef(tab, targetRef, &error);
            const QString objectId =
                cdpResult(cdp(tab, world.first, QStringLiteral("DOM.resolveNode"),
                              {{QStringLiteral("backendNodeId"), target.backendNodeId},
                               {QStringLiteral("executionContextId"), world.second}},
                              kCommandMs))
                    .value(QStringLiteral("object")).toObject().value(QStringLiteral("objectId")).toString();
            const QJsonObject answer = cdpResult(cdp(
                tab, world.first, QStringLiteral("Runtime.callFunctionOn"),
                {{QStringLiteral("objectId"), objectId},
                 {QStringLiteral("functionDeclaration"),
                  QStringLiteral("function(){ %1 const t = window.vorlexDropTarget; if (!t) return 'elsewhere';"
                                 "for (let n = t; n; n = n.parentNode || n.host) if (n === this) return ''; return describe(t); }")
                      .arg(QLatin1String(kDescribe))},
                 {QStringLiteral("returnByValue"), true}},
                kCommandMs));
            const QJsonValue value = answer.value(QStringLiteral("result")).toObject().value(QStringLiteral("value"));
            landed = objectId.isEmpty() || !value.isString() ? QStringLiteral("elsewhere") : value.toString();
        }
        if (!landed.isEmpty())
            return ToolResult::fail(502, QStringLiteral("drag_failed"),
                                    QStringLiteral("The drop landed on %1, not on the target.").arg(landed));
    }
    if (!dragged && !seen.value(QStringLiteral("up")).toBool())
        return ToolResult::fail(502, QStringLiteral("drag_failed"), QStringLiteral("The page never saw the drop."));
    QJsonObject data{{QStringLiteral("viewId"), tab->viewId}, {QStringLiteral("drag_and_drop"), dragged}};
    // What was at the point before the drag, and what took the drop.
    if (!pointHit.isEmpty())
        data.insert(QStringLiteral("target_hit"), pointHit);
    if (seen.contains(QStringLiteral("on")))
        data.insert(QStringLiteral("dropped_on"), seen.value(QStringLiteral("on")));
    return maybeShot(ToolResult::success(data), tab, args);
}

ToolResult BrowserAutomation::Engine::toolBoundingBox(TabState *tab, const QJsonObject &args)
{
    const RefLookup ref = resolveRefArgument(tab, args, QStringLiteral("ref"));
    if (!ref.found)
        return invalidInput(ref.error);
    const QJsonObject reply = cdp(tab, ref.node.frame, QStringLiteral("DOM.getBoxModel"),
                                  {{QStringLiteral("backendNodeId"), ref.node.backendNodeId}}, kCommandMs);
    const QJsonObject model = cdpResult(reply).value(QStringLiteral("model")).toObject();
    if (model.isEmpty())
        return notFound(cdpError(reply));
    // In the page's coordinates, as the clicks take them.
    QPointF origin;
    QString error;
    if (!ref.node.frame.isEmpty() && !frameOrigin(tab, ref.node.frame, &origin, &error))
        return notFound(error);
    const QJsonArray content = model.value(QStringLiteral("content")).toArray();
    const bool corner = content.size() >= 2;
    return ToolResult::success({{QStringLiteral("x"), origin.x() + (corner ? content.at(0).toDouble() : 0.0)},
                                {QStringLiteral("y"), origin.y() + (corner ? content.at(1).toDouble() : 0.0)},
                                {QStringLiteral("width"), model.value(QStringLiteral("width"))},
                                {QStringLiteral("height"), model.value(QStringLiteral("height"))},
                                {QStringLiteral("viewId"), tab->viewId}});
}

ToolResult BrowserAutomation::Engine::toolHighlight(TabState *tab, const QJsonObject &args)
{
    const RefLookup ref = resolveRefArgument(tab, args, QStringLiteral("ref"));
    if (!ref.found)
        return invalidInput(ref.error);
    const QJsonObject config{{QStringLiteral("showInfo"), true},
                             {QStringLiteral("contentColor"),
                              QJsonObject{{QStringLiteral("r"), 66},
                                          {QStringLiteral("g"), 133},
                                          {QStringLiteral("b"), 244},
                                          {QStringLiteral("a"), 0.35}}}};
    const QString error = replyError(cdp(tab, ref.node.frame, QStringLiteral("Overlay.highlightNode"),
                                         {{QStringLiteral("backendNodeId"), ref.node.backendNodeId},
                                          {QStringLiteral("highlightConfig"), config}},
                                         kCommandMs));
    if (!error.isEmpty())
        return notFound(error);
    pause(qBound(200, integer(args, "durationMs", 2000, 1e6), 8000));
    (void)cdp(tab, ref.node.frame, QStringLiteral("Overlay.hideHighlight"), {}, kCommandMs);
    return ToolResult::success({{QStringLiteral("viewId"), tab->viewId}, {QStringLiteral("ref"), args.value(QStringLiteral("ref"))}});
}
