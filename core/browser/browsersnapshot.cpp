/*
 * Turns a page's accessibility tree into an indented text outline in which nodes with a DOM id
 * carry short refs such as e7. snapshot() fetches the page's tree, addFrameTrees() grafts the
 * trees of its iframes into the same node list, and axTreeToYaml() indexes that list and lets
 * walkAx() print it depth first. The refs map filled during the walk goes into the tab together
 * with the outline, and both are replaced by the next successful snapshot. Grafting has to come
 * before the walk, because the walk only follows child ids found in the one list.
 */
#include "core/browser/browserengine.h"

#include <vector>

namespace {

constexpr int kTreeMs = 12000;
constexpr int kDefaultDepth = 20;
// Upper clamp for the requested depth. It also bounds the recursion of walkAx() through nodes that
// are not ignored.
constexpr int kMaxDepth = 40;
// Counted over one whole snapshot, across all sessions, and not per page level.
constexpr int kMaxFrames = 50;

// The whole role has to match, in any letter case, so an empty role is never interactive.
bool axInteractive(const QString &role)
{
    static const QStringList kRoles{
        QStringLiteral("button"),   QStringLiteral("link"),     QStringLiteral("textbox"),
        QStringLiteral("searchbox"), QStringLiteral("combobox"), QStringLiteral("checkbox"),
        QStringLiteral("radio"),    QStringLiteral("slider"),   QStringLiteral("tab"),
        QStringLiteral("menuitem"), QStringLiteral("switch"),   QStringLiteral("spinbutton"),
        QStringLiteral("listbox"),  QStringLiteral("option"),   QStringLiteral("textarea")};
    return kRoles.contains(role, Qt::CaseInsensitive);
}

// "role" and "name" come as {"value": ...} or, in older replies, bare.
QString axText(const QJsonValue &value)
{
    // A value that is neither a string nor an object holding one gives an empty text, so callers
    // need no error case.
    if (value.isObject()) {
        const QJsonValue inner = value.toObject().value(QStringLiteral("value"));
        return inner.isString() ? inner.toString() : QString();
    }
    return value.isString() ? value.toString() : QString();
}

// One node as the walk needs it, read once: a large page has tens of
// thousands, and looking members up again on every visit costs more than
// the walk itself.
struct AxNode {
    QString role;
    QString name;
    // 0 stands for no DOM node; such a node is printed without a ref.
    int backend = 0;
    // Session the backend id belongs to; empty for the page's own. Backend ids of different
    // sessions can coincide, so a ref needs both.
    QString frame;
    bool ignored = false;
    // Held only until axTreeToYaml() has resolved the ids into children, then cleared.
    QStringList childIds;
    QList<int> children; // indexes into the node list; -1 for an id that names no node
    // True only while the walk is inside this node. It is reset on the way out, so a node listed
    // under two parents is printed under both and only a real cycle is cut.
    bool onPath = false;
};

struct AxWalk {
    std::vector<AxNode> nodes;
    // Not owned, and may be null: the outline then still shows refs, but nobody can look them up.
    QHash<QString, BrowserNodeRef> *refs = nullptr;
    bool interactiveOnly = false;
    bool compact = false;
    int depthLimit = kDefaultDepth;
    // Number of the last ref given out; a new walk starts again at e1.
    int counter = 0;
    QStringList lines;
};

// One line per node: a control character or a line or paragraph separator in
// a page's text would start a line of its own in the outline.
QString oneLine(QString text)
{
    for (QChar &c : text) {
        const QChar::Category category = c.category();
        if (category == QChar::Other_Control || category == QChar::Separator_Line
            || category == QChar::Separator_Paragraph)
            c = QLatin1Char(' ');
    }
    return text;
}

// Goes through the members once and picks by key. Missing members keep the defaults of AxNode, and
// unknown ones are passed over.
AxNode readNode(const QJsonObject &object)
{
    AxNode node;
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        const QString key = it.key();
        if (key == QLatin1String("role"))
            node.role = oneLine(axText(it.value()));
        else if (key == QLatin1String("name"))
            node.name = oneLine(axText(it.value()));
        else if (key == QLatin1String("backendDOMNodeId"))
            node.backend = it.value().toInt();
        else if (key == QLatin1String("refFrame"))
            node.frame = it.value().toString();
        else if (key == QLatin1String("ignored"))
            node.ignored = it.value().toBool();
        else if (key == QLatin1String("childIds"))
            for (const QJsonValue &child : it.value().toArray())
                node.childIds.append(child.toString());
    }
    return node;
}

// Prints the node, then its children one level deeper. An ignored node prints nothing and hands
// its children its own level, so wrappers cost no depth. A node left out by interactiveOnly does
// use up its level: a button at level 2 under an omitted group at level 1 is still indented by
// four spaces.
void walkAx(AxWalk &w, int index, int level)
{
    // A node listed among its own descendants would otherwise loop through
    // ignored nodes forever.
    if (index < 0 || level > w.depthLimit || w.nodes[size_t(index)].onPath)
        return;
    // The reference stays good through the recursion because the walk never adds to or removes
    // from w.nodes.
    AxNode &node = w.nodes[size_t(index)];
    node.onPath = true;
    if (node.ignored) {
        for (const int child : std::as_const(node.children))
            walkAx(w, child, level);
        w.nodes[size_t(index)].onPath = false;
        return;
    }
    // The root is kept even when filtering, so the outline has a top line.
    if (!w.interactiveOnly || level == 0 || axInteractive(node.role)) {
        QString line;
        // Indent, ref, role and the longest name that can be printed, so that most lines are built
        // without growing the string.
        line.reserve(level * 2 + 32 + int(qMin<qsizetype>(node.name.size(), 180)));
        line.fill(QLatin1Char(' '), level * 2);
        line += QLatin1String("- ");
        line += node.role.isEmpty() ? QStringLiteral("generic") : node.role;
        // The counter moves only for nodes that get a ref, so the numbers have no gaps: of three
        // nodes where the second has no DOM id, the others become e1 and e2.
        if (node.backend >= 1) {
            const QString ref = QStringLiteral("e%1").arg(++w.counter);
            if (w.refs)
                w.refs->insert(ref, BrowserNodeRef{node.backend, node.frame});
            line += QLatin1String(" [") + ref + QLatin1Char(']');
        }
        if (!node.name.isEmpty()) {
            line += w.compact ? QLatin1String(" ") : QLatin1String(": ");
            line += QStringView(node.name).left(w.compact ? 80 : 180);
        }
        w.lines.append(line);
    }
    for (const int child : std::as_const(node.children))
        walkAx(w, child, level + 1);
    w.nodes[size_t(index)].onPath = false;
}

} // namespace

QString BrowserAutomation::axTreeToYaml(const QJsonObject &tree, QHash<QString, BrowserNodeRef> *refs, bool interactiveOnly,
                                        int maxDepth, bool compact)
{
    // Accepts both the bare result and a whole reply that still wraps it in "result".
    QJsonArray nodes = tree.value(QStringLiteral("nodes")).toArray();
    if (nodes.isEmpty() && tree.value(QStringLiteral("result")).isObject())
        nodes = tree.value(QStringLiteral("result")).toObject().value(QStringLiteral("nodes")).toArray();

    AxWalk w;
    QHash<QString, int> index;
    index.reserve(nodes.size());
    w.nodes.reserve(size_t(nodes.size()));
    QString root;
    for (const QJsonValue &value : std::as_const(nodes)) {
        const QJsonObject object = value.toObject();
        const QString id = object.value(QStringLiteral("nodeId")).toString();
        if (id.isEmpty())
            continue;
        // A later node with the same id replaces the earlier one.
        const auto known = index.constFind(id);
        // The slot is overwritten in place, so the index stays right and the list holds one node
        // per id.
        if (known != index.constEnd()) {
            w.nodes[size_t(known.value())] = readNode(object);
        } else {
            index.insert(id, int(w.nodes.size()));
            w.nodes.push_back(readNode(object));
        }
        // The first node without a parent wins. Frame trees are appended after the page's nodes,
        // so the page's root is met before any of theirs.
        if (root.isEmpty() && object.value(QStringLiteral("parentId")).toString().isEmpty())
            root = id;
    }
    // With no parentless node at all, the first node serves as root. If its id is missing too, the
    // outline is empty.
    if (root.isEmpty() && !nodes.isEmpty())
        root = nodes.first().toObject().value(QStringLiteral("nodeId")).toString();
    if (root.isEmpty() || !index.contains(root))
        return QString();
    // A second pass, because a child may stand later in the list than its parent and has no index
    // until the first pass is over.
    for (AxNode &node : w.nodes) {
        node.children.reserve(node.childIds.size());
        for (const QString &child : std::as_const(node.childIds))
            node.children.append(index.value(child, -1));
        node.childIds.clear();
    }
    w.refs = refs;
    w.interactiveOnly = interactiveOnly;
    w.compact = compact;
    // 0 or a negative depth becomes 1, and 1000 becomes 40.
    w.depthLimit = qBound(1, maxDepth, kMaxDepth);
    walkAx(w, index.value(root), 0);
    return w.lines.join(QLatin1Char('\n'));
}

// Works through a queue of sessions, starting with the page's own. For each one it first hangs the
// frames living in that session, level by level, then those with a session of their own, which
// join the queue to have their own inner frames searched.
void BrowserAutomation::Engine::addFrameTrees(TabState *tab, QJsonObject *tree)
{
    // The page's own tree stops at each iframe element. A frame in the same
    // renderer (same origin, srcdoc) has a tree of its own in the session of
    // the frame that holds it; one in a renderer of its own (another site)
    // has its own session, whose node ids are its own. Each tree is hung
    // under its element's node; parents come before their children.
    QJsonArray nodes = tree->value(QStringLiteral("nodes")).toArray();
    int counter = 0;
    // Hangs `sub`, whose nodes belong to `session`, under the element of
    // `frameId` in the nodes of `holder`.
    const auto hang = [&](const QString &holder, const QString &frameId, const QJsonArray &sub, const QString &session) {
        // A reply without an owner gives 0; the search below is then skipped and the frame is left
        // out.
        const int owner = cdpResult(cdp(tab, holder, QStringLiteral("DOM.getFrameOwner"),
                                        {{QStringLiteral("frameId"), frameId}}, kTreeMs))
                              .value(QStringLiteral("backendNodeId")).toInt();
        qsizetype ownerIndex = -1;
        for (qsizetype i = 0; owner > 0 && i < nodes.size(); ++i) {
            const QJsonObject node = nodes.at(i).toObject();
            // Both have to match, since the same backend id may occur in another session's tree.
            // Nodes of the page carry no refFrame, which reads as the empty holder.
            if (node.value(QStringLiteral("backendDOMNodeId")).toInt() == owner
                && node.value(QStringLiteral("refFrame")).toString() == holder) {
                ownerIndex = i;
                break;
            }
        }
        if (ownerIndex < 0 || sub.isEmpty())
            return;
        // Node ids are the frame's own: prefixed, they cannot meet the page's.
        const QString prefix = QStringLiteral("f%1:").arg(counter);
        QJsonObject ownerNode = nodes.at(ownerIndex).toObject();
        QJsonArray ownerChildren = ownerNode.value(QStringLiteral("childIds")).toArray();
        bool rooted = false;
        for (const QJsonValue &value : sub) {
            QJsonObject node = value.toObject();
            node.insert(QStringLiteral("nodeId"), prefix + node.value(QStringLiteral("nodeId")).toString());
            if (!session.isEmpty())
                node.insert(QStringLiteral("refFrame"), session);
            const QString parentId = node.value(QStringLiteral("parentId")).toString();
            // Only the first parentless node is tied to the iframe element, in both directions:
            // its parentId names the element and the element's childIds name it.
            if (parentId.isEmpty() && !rooted) {
                rooted = true;
                node.insert(QStringLiteral("parentId"), ownerNode.value(QStringLiteral("nodeId")));
                ownerChildren.append(node.value(QStringLiteral("nodeId")));
            } else if (!parentId.isEmpty()) {
                node.insert(QStringLiteral("parentId"), prefix + parentId);
            }
            QJsonArray childIds;
            for (const QJsonValue &id : node.value(QStringLiteral("childIds")).toArray())
                childIds.append(prefix + id.toString());
            node.insert(QStringLiteral("childIds"), childIds);
            nodes.append(node);
        }
        // ownerNode is a copy and has to be written back. The nodes were appended at the end, so
        // ownerIndex still points at the element.
        ownerNode.insert(QStringLiteral("childIds"), ownerChildren);
        nodes.replace(ownerIndex, ownerNode);
    };
    const auto treeOf = [](const QJsonObject &reply) { return cdpResult(reply).value(QStringLiteral("nodes")).toArray(); };

    QStringList sessions{QString()};
    while (!sessions.isEmpty() && counter < kMaxFrames) {
        const QString session = sessions.takeFirst();
        QList<QJsonObject> pending{cdpResult(cdp(tab, session, QStringLiteral("Page.getFrameTree"), {}, kTreeMs))
                                       .value(QStringLiteral("frameTree")).toObject()};
        while (!pending.isEmpty() && counter < kMaxFrames) {
            for (const QJsonValue &child : pending.takeFirst().value(QStringLiteral("childFrames")).toArray()) {
                const QJsonObject childFrame = child.toObject();
                const QString frameId =
                    childFrame.value(QStringLiteral("frame")).toObject().value(QStringLiteral("id")).toString();
                // The order matters: a frame with a session of its own is skipped before the
                // counter moves and is counted once, in the loop over own frames below. Its inner
                // frames are not queued here either.
                if (frameId.isEmpty() || frameSession(tab, frameId) || ++counter > kMaxFrames)
                    continue;
                hang(session, frameId,
                     treeOf(cdp(tab, session, QStringLiteral("Accessibility.getFullAXTree"),
                                {{QStringLiteral("frameId"), frameId}}, kTreeMs)),
                     session);
                pending.append(childFrame);
            }
        }
        QStringList own;
        // The ids are collected first, so tab->frames is not being iterated while further commands
        // are sent.
        for (const auto &frame : tab->frames) {
            if (frame->parentSession == session && frame->ws && frame->ws->open)
                own.append(frame->frameId);
        }
        for (const QString &frameId : std::as_const(own)) {
            if (++counter > kMaxFrames)
                break;
            hang(session, frameId, treeOf(cdp(tab, frameId, QStringLiteral("Accessibility.getFullAXTree"), {}, kTreeMs)),
                 frameId);
            sessions.append(frameId);
        }
    }
    tree->insert(QStringLiteral("nodes"), nodes);
}

// Checks the tab, reads the tree, renders it and only then changes the tab. Each failure returns
// before tab->refs is touched, so refs from the last good snapshot stay in place.
ToolResult BrowserAutomation::Engine::snapshot(TabState *tab, const QJsonObject &args)
{
    QString error;
    if (!attach(tab, &error))
        return ToolResult::fail(503, QStringLiteral("browser_unavailable"), error);
    const QString gate = pageGateError(tab);
    if (!gate.isEmpty())
        return ToolResult::fail(400, QStringLiteral("invalid_url"), gate);
    const QJsonObject reply = cdp(tab, QStringLiteral("Accessibility.getFullAXTree"), {}, kTreeMs);
    // An outline of nothing would read as an empty page and void the refs.
    if (reply.contains(QStringLiteral("error")))
        return ToolResult::fail(502, QStringLiteral("cdp_error"), cdpError(reply));

    QJsonObject tree = cdpResult(reply);
    addFrameTrees(tab, &tree);

    const QJsonValue depth = args.value(QStringLiteral("maxDepth"));
    // The double is bounded before the cast, as converting one outside the range of int is
    // undefined. 1e12 becomes 1000 here and 40 in axTreeToYaml(); anything that is not a number
    // gives the default.
    const int maxDepth = depth.isDouble() ? int(qBound(-1.0, depth.toDouble(), 1000.0)) : kDefaultDepth;
    const auto flag = [&args](const char *key) { return args.value(QLatin1String(key)).toBool(); };
    QHash<QString, BrowserNodeRef> refs;
    const QString yaml =
        BrowserAutomation::axTreeToYaml(tree, &refs, flag("interactive"), maxDepth, flag("compact"));
    // Has to be read before the new outline overwrites it.
    const QString previous = tab->lastSnapshot;
    tab->refs = refs;
    tab->lastSnapshot = yaml;

    QJsonObject data{{QStringLiteral("yaml"), yaml},
                     {QStringLiteral("viewId"), tab->viewId},
                     {QStringLiteral("url"), tab->url},
                     {QStringLiteral("title"), tab->title},
                     {QStringLiteral("ref_count"), int(refs.size())}};
    // The earlier outline is returned whole, and the comparison is left to the caller. The first
    // snapshot of a tab has none to return.
    if (flag("includeDiff") && !previous.isEmpty())
        data.insert(QStringLiteral("previous_yaml"), previous);
    if (designMode) {
        data.insert(QStringLiteral("design_mode"), true);
        applyDesignOverlay(tab, true);
    }
    return ToolResult::success(data);
}
