#include "core/tools/computeruse/computerusetool.h"

#include "core/browser/browserautomation.h"
#include "core/tools/computeruse/computerusebackend.h"

#include <QJsonArray>

#include <cmath>

namespace {

// A whole number that fits an int, else the default.
int modelSize(const QJsonObject &args, const char *key, int fallback)
{
    const QJsonValue value = args.value(QLatin1String(key));
    if (!value.isDouble())
        return fallback;
    const double d = value.toDouble();
    if (!std::isfinite(d) || d != std::floor(d) || d < INT_MIN || d > INT_MAX)
        return fallback;
    return int(d);
}

} // namespace

ToolDefinition ComputerUseTool::definition() const
{
    ToolDefinition def;
    def.name = QStringLiteral("ComputerUse");
    def.version = 3;
    def.category = QStringLiteral("computer");
    def.description = QStringLiteral(
        "Perform computer-use actions (screenshot, click, type, key, scroll, drag, wait, move). When a "
        "zoveva-vav-izuruve tab is locked, actions target that Chromium page via CDP. Otherwise Windows uses "
        "GDI/SendInput and Linux uses X11+XTest when DISPLAY is set. Prefer Shell/file tools and dedicated browser_* "
        "tools when enough.");
    def.inputSchema = QJsonObject{
        {QStringLiteral("type"), QStringLiteral("object")},
        {QStringLiteral("properties"),
         QJsonObject{{QStringLiteral("actions"),
                      QJsonObject{{QStringLiteral("type"), QStringLiteral("array")},
                                  {QStringLiteral("description"),
                                   QStringLiteral("Ordered actions: screenshot|click|left_click|right_click|double_click|"
                                                  "type|key|key_down|key_up|scroll|drag|wait|move")},
                                  {QStringLiteral("items"), QJsonObject{{QStringLiteral("type"), QStringLiteral("object")}}}}},
                     {QStringLiteral("display_width_px"), QJsonObject{{QStringLiteral("type"), QStringLiteral("number")}}},
                     {QStringLiteral("display_height_px"),
                      QJsonObject{{QStringLiteral("type"), QStringLiteral("number")}}}}}};
    def.outputSchema = QJsonObject{};
    def.requiredPermissions = {QStringLiteral("terminal.execute")};
    def.defaultTimeoutMs = 60000;
    def.supportsCancellation = true;
    // Desktop input can do whatever the user can.
    def.effects = ToolEffect::RunsCommands;
    return def;
}

ToolResult ComputerUseTool::execute(const QJsonObject &args, const ToolExecutionContext &ctx)
{
    const QJsonArray actions = args.value(QStringLiteral("actions")).toArray();
    const int width = modelSize(args, "display_width_px", 1280);
    const int height = modelSize(args, "display_height_px", 800);
    if (actions.isEmpty())
        return ToolResult::fail(400, QStringLiteral("invalid_input"), QStringLiteral("actions array is required"));

    BrowserAutomation *browser = BrowserAutomation::instance();
    // Only this conversation's locked tab takes its actions.
    if (browser->isLocked(ctx.conversationId)) {
        ToolResult result = browser->computerUse(actions, width, height, ctx);
        if (result.ok)
            result.data.insert(QStringLiteral("routed"), QStringLiteral("browser-cdp"));
        return result;
    }

    const ComputerUseResult run = ComputerUseBackend::execute(actions, width, height, ctx);
    if (run.stopped)
        return *run.stopped;
    if (!run.ok)
        return ToolResult::fail(501, QStringLiteral("computer_use_unavailable"), run.message);
    QJsonObject data{{QStringLiteral("backend"), ComputerUseBackend::backendName()},
                     {QStringLiteral("available"), run.available},
                     {QStringLiteral("ok"), run.ok},
                     {QStringLiteral("display_width_px"), run.screenWidth >= 1 ? run.screenWidth : width},
                     {QStringLiteral("display_height_px"), run.screenHeight >= 1 ? run.screenHeight : height},
                     {QStringLiteral("actions_results"), run.actionResults},
                     {QStringLiteral("message"), run.message}};
    if (!run.screenshotPng.isEmpty()) {
        data.insert(QStringLiteral("screenshot_png_base64"), QString::fromLatin1(run.screenshotPng.toBase64()));
        data.insert(QStringLiteral("screenshot_bytes"), qint64(run.screenshotPng.size()));
    }
    return ToolResult::success(data, 200);
}
