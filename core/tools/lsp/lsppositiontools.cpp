/*
 * Answers questions about one position in one file by sending them to a language server and
 * turning the reply into JSON. Each execute() picks the manager for the call and goes through
 * LspTools::runFileQuery, which checks the path, sees that the document is open and blocks until
 * the shared wait state is completed. Definition and references differ only in the manager method
 * they hand to runLocations; hover builds its own reply. A reply can arrive after the caller has
 * stopped waiting, so the reply callbacks hold their data by value and finish through
 * completeWait, which ignores a second result.
 */
#include "core/tools/lsp/lsppositiontools.h"

#include "core/lsp/lspmanager.h"
#include "core/tools/lsp/lsptoolhelpers.h"
#include "core/tools/tooljsonschema.h"

#include <QDir>
#include <QJsonArray>

#include <limits>

namespace {

// Reads a 1-based line or column and falls back to 1 instead of failing the call. A missing key, a
// string such as "7", a fraction such as 2.5, zero, and 3000000000 (above the int limit) each give
// 1, while 12.0 gives 12.
int positionArg(const QJsonObject &args, const QString &key)
{
    const QJsonValue value = args.value(key);
    if (!value.isDouble())
        return 1;
    const double number = value.toDouble();
    // The round trip through qint64 is what rejects fractions: 2.5 becomes 2, which no longer
    // equals the input.
    if (number != double(qint64(number)) || number < 1 || number > std::numeric_limits<int>::max())
        return 1;
    return int(number);
}

// The root a location's path is shown against, read on the calling thread:
// the conversation's worktree, if any, is set there.
QString displayRoot(WorkspaceService *workspace)
{
    return workspace && workspace->isOpen() ? workspace->root() : QString();
}

// Shared by definition and references. The keys must match the object runLocations builds, which
// holds both even when nothing was found.
QJsonObject locationsSchema()
{
    const QJsonObject item{{QStringLiteral("type"), QStringLiteral("object")}};
    return ToolJsonSchema::objectSchema(
        {
            {QStringLiteral("locations"), ToolJsonSchema::arrayProp(item, QString())},
            {QStringLiteral("count"), ToolJsonSchema::integerProp(QString())},
        },
        {QStringLiteral("locations"), QStringLiteral("count")}, true);
}

using LocationsRequest = void (LspManager::*)(const QString &, int, int, const LspManager::LocationsReply &);

using LspTools::requestFailed;

// Runs a request whose answer is a list of locations. `request` points to a manager method, so
// callers vary only that. `manager` may be null here, because runFileQuery rejects it before the
// lambda calls through it.
ToolResult runLocations(LspManager *manager, WorkspaceService *workspace, const QJsonObject &args,
                        const ToolExecutionContext &ctx, LocationsRequest request)
{
    // Taken before the request is sent and copied into the reply callback: the reply may run on
    // another thread, where the root could differ.
    const QString root = displayRoot(workspace);
    return LspTools::runFileQuery(
        manager, workspace, args, ctx, [&](const QString &absolutePath, const LspWaitStatePtr &state) {
            const int column = positionArg(args, QStringLiteral("column"));
            const int line = positionArg(args, QStringLiteral("line"));
            (manager->*request)(absolutePath, line, column, [state, root](const QList<LspLocation> &locations,
                                                                         const QString &error) {
                if (!error.isEmpty()) {
                    LspTools::completeWait(state, requestFailed(error));
                    return;
                }
                // No locations is a success with an empty array and a count of 0, not an error.
                QJsonArray out;
                for (const LspLocation &location : locations)
                    out.append(LspTools::locationJson(location, root));
                LspTools::completeWait(state, ToolResult::success(QJsonObject{{QStringLiteral("locations"), out},
                                                                              {QStringLiteral("count"), int(out.size())}},
                                                                  200));
            });
        });
}

} // namespace

namespace LspTools {

// The input side common to the position tools; each caller adds its own outputSchema. `column` is
// not in the required list, and positionArg supplies 1 when it is absent. The upper bound
// 2147483647 is the int limit that positionArg applies too, and 20000 is the default timeout in
// milliseconds.
ToolDefinition positionToolDefinition(const QString &name, const QString &description)
{
    ToolDefinition d = lspToolDefinition(name, description, 20000, true);
    d.inputSchema = ToolJsonSchema::objectSchema(
        {
            {QStringLiteral("path"), ToolJsonSchema::stringProp(QString())},
            {QStringLiteral("line"), ToolJsonSchema::integerProp(QStringLiteral("1-based line"), 1, 2147483647, true)},
            {QStringLiteral("column"),
             ToolJsonSchema::integerProp(QStringLiteral("1-based column"), 1, 2147483647, true)},
        },
        {QStringLiteral("path"), QStringLiteral("line")}, false);
    return d;
}

QJsonObject locationJson(const LspLocation &location, const QString &root)
{
    // With root /p, /p/src/a.cpp becomes src/a.cpp and /q/b.h becomes ../q/b.h. Backslashes are
    // turned into slashes only on this relative form; without a root the path is passed on
    // untouched.
    QString path = location.absolutePath;
    if (!root.isEmpty())
        path = QDir(root).relativeFilePath(path).replace(QLatin1Char('\\'), QLatin1Char('/'));
    return QJsonObject{{QStringLiteral("path"), path},
                       {QStringLiteral("line"), location.line},
                       {QStringLiteral("column"), location.column},
                       {QStringLiteral("end_line"), location.endLine},
                       {QStringLiteral("end_column"), location.endColumn}};
}

} // namespace LspTools

ToolDefinition LspHoverTool::definition() const
{
    ToolDefinition d = LspTools::positionToolDefinition(
        QStringLiteral("lsp.hover"), QStringLiteral("Request hover information from the language server for a file position"));
    d.outputSchema = ToolJsonSchema::objectSchema({{QStringLiteral("contents"), ToolJsonSchema::stringProp(QString())},
                                                   {QStringLiteral("valid"), ToolJsonSchema::booleanProp(QString())}},
                                                  {QStringLiteral("valid")}, true);
    return d;
}

ToolResult LspHoverTool::execute(const QJsonObject &args, const ToolExecutionContext &ctx)
{
    // Can be null; runFileQuery returns the error before the lambda below uses it.
    LspManager *manager = LspTools::managerFor(ctx, m_manager);
    return LspTools::runFileQuery(
        manager, m_workspace, args, ctx, [&](const QString &absolutePath, const LspWaitStatePtr &state) {
            const int column = positionArg(args, QStringLiteral("column"));
            const int line = positionArg(args, QStringLiteral("line"));
            manager->requestHoverChecked(absolutePath, line, column, [state](const LspHoverInfo &hover,
                                                                              const QString &error) {
                if (!error.isEmpty()) {
                    LspTools::completeWait(state, requestFailed(error));
                    return;
                }
                // `valid` is passed on as the manager reported it, so a reply without an error is
                // a success even when `valid` is false.
                LspTools::completeWait(state, ToolResult::success(QJsonObject{{QStringLiteral("contents"), hover.contents},
                                                                              {QStringLiteral("valid"), hover.valid}},
                                                                  200));
            });
        });
}

ToolDefinition LspDefinitionTool::definition() const
{
    ToolDefinition d = LspTools::positionToolDefinition(QStringLiteral("lsp.definition"),
                                                        QStringLiteral("Go to definition via the language server"));
    d.outputSchema = locationsSchema();
    return d;
}

ToolResult LspDefinitionTool::execute(const QJsonObject &args, const ToolExecutionContext &ctx)
{
    return runLocations(LspTools::managerFor(ctx, m_manager), m_workspace, args, ctx,
                        &LspManager::requestDefinitionChecked);
}

ToolDefinition LspReferencesTool::definition() const
{
    ToolDefinition d = LspTools::positionToolDefinition(QStringLiteral("lsp.references"),
                                                        QStringLiteral("Find references via the language server"));
    d.outputSchema = locationsSchema();
    return d;
}

ToolResult LspReferencesTool::execute(const QJsonObject &args, const ToolExecutionContext &ctx)
{
    return runLocations(LspTools::managerFor(ctx, m_manager), m_workspace, args, ctx,
                        &LspManager::requestReferencesChecked);
}
