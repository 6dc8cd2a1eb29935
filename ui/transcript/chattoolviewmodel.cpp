#include "ui/transcript/chattoolviewmodel.h"

#include <QJsonDocument>
#include <QJsonValue>

#include <initializer_list>

namespace ChatToolView {

namespace {
bool isOneOf(const QString &name, std::initializer_list<QLatin1StringView> names)
{
    for (QLatin1StringView candidate : names) {
        if (name.compare(candidate, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}
} // namespace

bool isShellTool(const QString &name)
{
    return isOneOf(name, {QLatin1StringView("Shell"), QLatin1StringView("Bash"), QLatin1StringView("PiBash"),
                          QLatin1StringView("MiniSweAgentBash")});
}

bool isAwaitTool(const QString &name)
{
    return isOneOf(name, {QLatin1StringView("Await")});
}

bool isGrepTool(const QString &name)
{
    return isOneOf(name, {QLatin1StringView("Grep"), QLatin1StringView("PiGrep"), QLatin1StringView("search.grep")});
}

bool isSearchTool(const QString &name)
{
    return isGrepTool(name)
        || isOneOf(name, {QLatin1StringView("SemanticSearch"), QLatin1StringView("WebSearch"),
                          QLatin1StringView("search.semantic")});
}

bool isReadTool(const QString &name)
{
    return isOneOf(name, {QLatin1StringView("Read"), QLatin1StringView("ReadFile"), QLatin1StringView("PiRead"),
                          QLatin1StringView("fs.read"), QLatin1StringView("fs.read_range")});
}

bool isExploreTool(const QString &name)
{
    return isReadTool(name)
        || isOneOf(name, {QLatin1StringView("Glob"), QLatin1StringView("PiFind"), QLatin1StringView("fs.glob"),
                          QLatin1StringView("Ls"), QLatin1StringView("PiLs")});
}

bool isWriteTool(const QString &name)
{
    return isOneOf(name, {QLatin1StringView("Write"), QLatin1StringView("WriteFile"), QLatin1StringView("PiWrite"),
                          QLatin1StringView("fs.write")});
}

bool isEditTool(const QString &name)
{
    return isWriteTool(name)
        || isOneOf(name, {QLatin1StringView("StrReplace"), QLatin1StringView("ApplyPatch"),
                          QLatin1StringView("ApplyAgentDiff"), QLatin1StringView("fs.apply_patch"),
                          QLatin1StringView("fs.replace_text"), QLatin1StringView("PiEdit"),
                          QLatin1StringView("EditNotebook")});
}

bool isDeleteTool(const QString &name)
{
    return isOneOf(name, {QLatin1StringView("Delete"), QLatin1StringView("DeleteFile")});
}

Family familyOf(const QString &name)
{
    if (isExploreTool(name))
        return Family::Explore;
    if (isSearchTool(name))
        return Family::Search;
    if (isShellTool(name))
        return Family::Shell;
    if (isAwaitTool(name))
        return Family::Await;
    if (isDeleteTool(name))
        return Family::Delete;
    if (isEditTool(name))
        return Family::Edit;
    if (isOneOf(name, {QLatin1StringView("Task")}))
        return Family::Task;
    if (isOneOf(name, {QLatin1StringView("CreatePlan")}))
        return Family::Plan;
    if (isOneOf(name, {QLatin1StringView("TodoWrite"), QLatin1StringView("ReadTodos")}))
        return Family::TodoList;
    if (isOneOf(name, {QLatin1StringView("WebFetch"), QLatin1StringView("Fetch")}))
        return Family::Fetch;
    return Family::Other;
}

bool sameToolFamily(const QString &a, const QString &b)
{
    if (a.isEmpty() || b.isEmpty())
        return false;
    if ((isExploreTool(a) && isExploreTool(b)) || (isSearchTool(a) && isSearchTool(b))
        || (isEditTool(a) && isEditTool(b)))
        return true;
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

QJsonObject publicArgs(const QJsonObject &args)
{
    QJsonObject out;
    for (auto it = args.begin(); it != args.end(); ++it) {
        if (!it.key().startsWith(QLatin1Char('_')))
            out.insert(it.key(), it.value());
    }
    return out;
}

QJsonObject dataOf(const QJsonObject &payload)
{
    return payload.value(QStringLiteral("data")).toObject();
}

QJsonObject argsOf(const QJsonObject &payload)
{
    QJsonObject result;
    for (const char *key : {"arguments", "input", "parameters"}) {
        if (!result.isEmpty())
            break;
        const QJsonValue value = payload.value(QLatin1StringView(key));
        if (value.isObject()) {
            result = publicArgs(value.toObject());
        } else if (value.isString()) {
            const QJsonDocument document = QJsonDocument::fromJson(value.toString().toUtf8());
            if (document.isObject())
                result = publicArgs(document.object());
        }
    }
    return result;
}

} // namespace ChatToolView
