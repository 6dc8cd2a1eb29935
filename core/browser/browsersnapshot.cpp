#include "core/browser/browserengine.h"

#include <QSet>

namespace {

constexpr int kTreeMs = 12000;
constexpr int kDefaultDepth = 20;
constexpr int kMaxDepth = 40;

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
    if (value.isObject()) {
        const QJsonValue inner = value.toObject().value(QStringLiteral("value"));
        return inner.isString() ? inner.toString() : QString();
    }
    return value.isString() ? value.toString() : QString();
}

struct AxWalk {
    QHash<QString, QJsonObject> index;
    QHash<QString, int> *refs = nullptr;
    bool interactiveOnly = false;
    bool compact = false;
    int depthLimit = kDefaultDepth;
    int counter = 0;
    QStringList lines;
    // Nodes on the current path: a node listed among its own descendants
    // would otherwise loop through ignored nodes forever.
    QSet<QString> path;
};

void walkAx(AxWalk &w, const QString &id, int level)
{
    if (level > w.depthLimit || w.path.contains(id))
        return;
    const auto it = w.index.constFind(id);
    if (it == w.index.constEnd())
        return;
    const QJsonObject node = it.value();
    const QJsonArray children = node.value(QStringLiteral("childIds")).toArray();
    w.path.insert(id);
    if (node.value(QStringLiteral("ignored")).toBool()) {
        for (const QJsonValue &child : children)
            walkAx(w, child.toString(), level);
        w.path.remove(id);
        return;
    }
    const QString role = axText(node.value(QStringLiteral("role")));
    const QString name = axText(node.value(QStringLiteral("name")));
    const int backend = node.value(QStringLiteral("backendDOMNodeId")).toInt();
    if (!w.interactiveOnly || level == 0 || axInteractive(role)) {
        QString line = QString(level * 2, QLatin1Char(' ')) + QStringLiteral("- ")
            + (role.isEmpty() ? QStringLiteral("generic") : role);
        if (backend >= 1) {
            const QString ref = QStringLiteral("e%1").arg(++w.counter);
            if (w.refs)
                w.refs->insert(ref, backend);
            line += QStringLiteral(" [") + ref + QLatin1Char(']');
        }
        if (!name.isEmpty())
            line += (w.compact ? QStringLiteral(" ") + name.left(80) : QStringLiteral(": ") + name.left(180));
        w.lines.append(line);
    }
    for (const QJsonValue &child : children)
        walkAx(w, child.toString(), level + 1);
    w.path.remove(id);
}

} // namespace

QString BrowserAutomation::axTreeToYaml(const QJsonObject &tree, QHash<QString, int> *refs, bool interactiveOnly,
                                        int maxDepth, bool compact)
{
    QJsonArray nodes = tree.value(QStringLiteral("nodes")).toArray();
    if (nodes.isEmpty() && tree.value(QStringLiteral("result")).isObject())
        nodes = tree.value(QStringLiteral("result")).toObject().value(QStringLiteral("nodes")).toArray();

    AxWalk w;
    QString root;
    for (const QJsonValue &value : std::as_const(nodes)) {
        const QJsonObject node = value.toObject();
        const QString id = node.value(QStringLiteral("nodeId")).toString();
        if (id.isEmpty())
            continue;
        w.index.insert(id, node);
        if (root.isEmpty() && node.value(QStringLiteral("parentId")).toString().isEmpty())
            root = id;
    }
    if (root.isEmpty() && !nodes.isEmpty())
        root = nodes.first().toObject().value(QStringLiteral("nodeId")).toString();
    if (root.isEmpty())
        return QString();
    w.refs = refs;
    w.interactiveOnly = interactiveOnly;
    w.compact = compact;
    w.depthLimit = qBound(1, maxDepth, kMaxDepth);
    walkAx(w, root, 0);
    return w.lines.join(QLatin1Char('\n'));
}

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

    const QJsonValue depth = args.value(QStringLiteral("maxDepth"));
    const int maxDepth = depth.isDouble() ? int(qBound(-1.0, depth.toDouble(), 1000.0)) : kDefaultDepth;
    const auto flag = [&args](const char *key) { return args.value(QLatin1String(key)).toBool(); };
    QHash<QString, int> refs;
    const QString yaml = BrowserAutomation::axTreeToYaml(cdpResult(reply), &refs, flag("interactive"), maxDepth,
                                                         flag("compact"));
    const QString previous = tab->lastSnapshot;
    tab->refs = refs;
    tab->lastSnapshot = yaml;

    QJsonObject data{{QStringLiteral("yaml"), yaml},
                     {QStringLiteral("viewId"), tab->viewId},
                     {QStringLiteral("url"), tab->url},
                     {QStringLiteral("title"), tab->title},
                     {QStringLiteral("ref_count"), int(refs.size())}};
    if (flag("includeDiff") && !previous.isEmpty())
        data.insert(QStringLiteral("previous_yaml"), previous);
    if (designMode) {
        data.insert(QStringLiteral("design_mode"), true);
        applyDesignOverlay(tab, true);
    }
    return ToolResult::success(data);
}
