#include "core/tools/rivode/rivodetooldata.h"
#include "core/tools/rivode/rivodetooltables.h"

#include <QHash>
#include <QJsonDocument>
#include <QMutex>
#include <QMutexLocker>

#include <atomic>


namespace RivodeToolData {
namespace {

QString canonicalId(const QString &key)
{
    if (key == QLatin1String("CREATE_PLAN"))
        return QStringLiteral("CREATE_PLAN_V2");
    return key;
}

QHash<QString, QString> makeNames()
{
    static const char *const pairs[][2] = {
        {"SHELL", "Shell"},
        {"READ", "Read"},
        {"WRITE", "Write"},
        {"STR_REPLACE", "StrReplace"},
        {"DELETE", "Delete"},
        {"GREP", "Grep"},
        {"GLOB", "Glob"},
        {"LS", "Ls"},
        {"TASK", "Task"},
        {"TODO_WRITE", "TodoWrite"},
        {"SWITCH_MODE", "SwitchMode"},
        {"WEB_SEARCH", "WebSearch"},
        {"WEB_FETCH", "WebFetch"},
        {"GET_MCP_TOOLS", "GetMcpTools"},
        {"MCP", "CallDynamicTool"},
        {"ASK_QUESTION", "AskQuestion"},
        {"READ_LINTS", "ReadLints"},
        {"SEMANTIC_SEARCH", "SemanticSearch"},
        {"AWAIT", "Await"},
        {"EDIT_NOTEBOOK", "EditNotebook"},
        {"CREATE_PLAN_V2", "CreatePlan"},
        {"CREATE_TASK", "CreateAgent"},
        {"READ_TODOS", "ReadTodos"},
        {"APPLY_PATCH", "ApplyPatch"},
        {"X_SEARCH", "XSearch"},
        {"CODE_LINEAGE", "CodeLineage"},
        {"GENERATE_IMAGE", "GenerateImage"},
        {"GENERATE_VIDEO", "GenerateVideo"},
    };
    QHash<QString, QString> names;
    names.reserve(int(std::size(pairs)));
    for (const auto &pair : pairs)
        names.insert(QString::fromLatin1(pair[0]), QString::fromLatin1(pair[1]));
    return names;
}

QHash<QString, QString> makeDescriptions()
{
    QHash<QString, QString> descriptions;
    descriptions.reserve(kRivodeToolDescriptionCount);
    for (int i = 0; i < kRivodeToolDescriptionCount; ++i)
        descriptions.insert(QString::fromLatin1(kRivodeToolDescriptions[i].key),
                            QString::fromUtf8(kRivodeToolDescriptions[i].text));
    return descriptions;
}

struct SchemasRoot {
    QMutex mutex;
    QJsonObject root;
    bool ready = false;
    std::atomic<int> parses{0};
};

SchemasRoot &schemasRoot()
{
    static SchemasRoot holder;
    return holder;
}

} // namespace

QString modelName(const QString &key)
{
    static const QHash<QString, QString> names = makeNames();
    return names.value(canonicalId(key));
}

QString description(const QString &key)
{
    static const QHash<QString, QString> descriptions = makeDescriptions();
    return descriptions.value(canonicalId(key));
}

QJsonObject inputSchema(const QString &key)
{
    SchemasRoot &holder = schemasRoot();
    {
        QMutexLocker lock(&holder.mutex);
        if (!holder.ready) {
            // Parsed once per process, also when the parse fails.
            const QJsonDocument document = QJsonDocument::fromJson(QByteArray(kRivodeToolSchemas));
            holder.root = document.isObject() ? document.object() : QJsonObject();
            holder.ready = true;
            ++holder.parses;
        }
    }
    return holder.root.value(canonicalId(key)).toObject();
}

int schemaDocumentParses()
{
    return schemasRoot().parses.load();
}

} // namespace RivodeToolData
