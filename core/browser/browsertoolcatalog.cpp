/*
 * Describes the browser tools to a client and finds the browser they run in. catalog() builds the
 * list of tool entries from small JSON Schema helpers; describeTool() searches that list for one
 * entry, and namespaceSnapshot() wraps it whole with a status and the usage text. The status
 * depends on findBrowserBinary(), which looks for an installed browser anew on each call. Nothing
 * here runs a tool: names, defaults and limits are texts that have to agree with the handlers. The
 * only changeable state is an on/off flag, which the catalog does not consult.
 */
#include "core/browser/browserautomation.h"

#include <QFileInfo>
#include <QStandardPaths>
#include <QStringList>

#include <atomic>

namespace {

// The instructions and the "not found" message below spell this name out in their own text, so a
// change here has to be made there too.
const QString kNamespace = QStringLiteral("zoveva-vav-izuruve");
// These texts are shared by several tools; rewording one changes the schema of each tool that uses
// it.
const QString kViewId = QStringLiteral("Target browser tab ID. If omitted, uses the last interacted tab.");
const QString kShotAfter = QStringLiteral("When true, takes a screenshot after the action completes. Defaults to false.");
const QString kRef = QStringLiteral("Element ref from browser_snapshot.");
const QString kElement = QStringLiteral("Human-readable description of the element.");

// Atomic, so one thread may switch it while another reads it without a lock. It starts as enabled.
std::atomic_bool g_browserEnabled{true};

// This and the next helpers each return one JSON Schema fragment, to be used as the value of a
// property name in objectSchema().
QJsonObject strProp(const QString &description)
{
    return {{QStringLiteral("type"), QStringLiteral("string")}, {QStringLiteral("description"), description}};
}

QJsonObject numProp(const QString &description)
{
    return {{QStringLiteral("type"), QStringLiteral("number")}, {QStringLiteral("description"), description}};
}

QJsonObject boolProp(const QString &description)
{
    return {{QStringLiteral("type"), QStringLiteral("boolean")}, {QStringLiteral("description"), description}};
}

// A string restricted to the listed values. The values are the exact words a client has to send,
// so they have to match what the handler compares against.
QJsonObject enumProp(const QStringList &values, const QString &description)
{
    return {{QStringLiteral("type"), QStringLiteral("string")},
            {QStringLiteral("enum"), QJsonArray::fromStringList(values)},
            {QStringLiteral("description"), description}};
}

// The names in required have to be spelled as in properties; nothing here compares the two. With
// no required names the member is still written, as an empty array. Extra arguments are not ruled
// out by the schema, since it sets no additionalProperties.
QJsonObject objectSchema(const QJsonObject &properties, const QStringList &required)
{
    return {{QStringLiteral("type"), QStringLiteral("object")},
            {QStringLiteral("properties"), properties},
            {QStringLiteral("required"), QJsonArray::fromStringList(required)}};
}

// Writes the name under both "tool" and "name", so a reader may use either key. describeTool()
// relies on this pair.
QJsonObject toolEntry(const QString &name, const QString &description, const QJsonObject &inputSchema)
{
    return {{QStringLiteral("tool"), name},
            {QStringLiteral("name"), name},
            {QStringLiteral("description"), description},
            {QStringLiteral("inputSchema"), inputSchema}};
}

} // namespace

// Builds the whole array anew on each call, in the order of the appends, and keeps no copy. A new
// tool needs one more append here; the count in namespaceSnapshot() follows by itself, but the
// workflow text in namespaceUseInstructions() does not.
QJsonArray BrowserAutomation::catalog()
{
    // Fragments used by more than one tool are built once and copied into each schema, so that the
    // same argument reads the same everywhere.
    const QJsonObject viewId = strProp(kViewId);
    const QJsonObject shotAfter = boolProp(kShotAfter);
    const QJsonObject ref = strProp(kRef);
    const QJsonObject element = strProp(kElement);
    // Shared by browser_navigate and browser_tabs. Leaving it out is a meaningful choice, so it is
    // in neither tool's required list.
    const QJsonObject position = enumProp(
        {QStringLiteral("active"), QStringLiteral("side")},
        QStringLiteral("Only set when the user explicitly asks to reveal, show, focus, or open the browser visibly. Set "
                       "to \"active\" for visible/revealed browser UI, or \"side\" if the user mentions \"side\", "
                       "\"beside\", \"side panel\", or \"side by side\". Omit this parameter for background automation "
                       "so focus is preserved."));
    const QJsonObject button = enumProp({QStringLiteral("left"), QStringLiteral("right"), QStringLiteral("middle")},
                                        QStringLiteral("Mouse button. Defaults to left."));
    // Property names that recur in many schemas. snapshot() returns the tab's id under the same
    // "viewId" key, so a client can pass it back as it came.
    const QString viewKey = QStringLiteral("viewId");
    const QString shotKey = QStringLiteral("take_screenshot_afterwards");

    QJsonArray tools;
    // Only the URL is required. Whether a tab is reused or created is decided by newTab, so the
    // description has to state what happens without it.
    tools.append(toolEntry(
        QStringLiteral("browser_navigate"),
        QStringLiteral("Navigate to a URL. By default reuses an existing tab; set newTab: true to open in a new tab."),
        objectSchema({{QStringLiteral("url"), strProp(QStringLiteral("The URL to navigate to"))},
                      {viewKey, viewId},
                      {QStringLiteral("position"), position},
                      {shotKey, shotAfter},
                      {QStringLiteral("newTab"),
                       boolProp(QStringLiteral("When true, creates a new tab before navigating instead of reusing an "
                                               "existing tab. Defaults to false."))}},
                     {QStringLiteral("url")})));
    // The default of 20 has to stay in step with kDefaultDepth in the snapshot code. There a given
    // depth is also clamped to 1 to 40, so asking for 100 yields 40 levels below the root. Nothing
    // is required: a call without arguments outlines the page with the defaults.
    tools.append(toolEntry(
        QStringLiteral("browser_snapshot"),
        QStringLiteral("Capture accessibility snapshot of the current page, this is better than screenshot"),
        objectSchema(
            {{viewKey, viewId},
             {QStringLiteral("interactive"),
              boolProp(QStringLiteral("When true, only include interactive elements in the snapshot. Defaults to false."))},
             {QStringLiteral("maxDepth"), numProp(QStringLiteral("Maximum depth for snapshot output. Defaults to 20."))},
             {QStringLiteral("compact"),
              boolProp(QStringLiteral("When true, outputs a more compact snapshot format. Defaults to false."))},
             {QStringLiteral("selector"), strProp(QStringLiteral("Optional CSS selector to scope the snapshot to a subtree."))},
             {QStringLiteral("includeDiff"),
              boolProp(QStringLiteral("When true, include a diff vs the previous snapshot for this tab. Defaults to false."))},
             {shotKey, shotAfter}},
            {})));
    // Written out by hand because the helpers cover single values only. The enum sits under
    // "items", so it restricts each entry of the array and not the array itself.
    const QJsonObject modifiers{
        {QStringLiteral("type"), QStringLiteral("array")},
        {QStringLiteral("description"), QStringLiteral("Optional modifier keys.")},
        {QStringLiteral("items"),
         enumProp({QStringLiteral("Control"), QStringLiteral("Shift"), QStringLiteral("Alt"), QStringLiteral("Meta"),
                   QStringLiteral("ControlOrMeta")},
                  QString())}};
    // The ref is one that the snapshot put in brackets, such as e5, sent without them. Each
    // successful snapshot numbers from e1 again and replaces the tab's map, so an e5 kept from
    // before may name another element. The element text is optional and describes the target in
    // words; it is no substitute for the ref.
    tools.append(toolEntry(
        QStringLiteral("browser_click"),
        QStringLiteral("Click an element by ref from browser_snapshot. Use this instead of CDP Input.* methods."),
        objectSchema({{QStringLiteral("ref"), ref},
                      {QStringLiteral("element"), element},
                      {QStringLiteral("offsetX"), numProp(QStringLiteral("Optional x offset from the element center."))},
                      {QStringLiteral("offsetY"), numProp(QStringLiteral("Optional y offset from the element center."))},
                      {QStringLiteral("doubleClick"), boolProp(QStringLiteral("When true, double-click the element."))},
                      {QStringLiteral("button"), button},
                      {QStringLiteral("modifiers"), modifiers},
                      {QStringLiteral("holdDurationMs"),
                       numProp(QStringLiteral("Optional mouse hold duration before release."))},
                      {viewKey, viewId},
                      {shotKey, shotAfter}},
                     {QStringLiteral("ref")})));
    // Takes no ref, so the point has to be given in full: x and y are both required, and one alone
    // does not match the schema.
    tools.append(toolEntry(
        QStringLiteral("browser_mouse_click_xy"),
        QStringLiteral("Click at viewport coordinates. Prefer browser_click with refs when possible."),
        objectSchema({{QStringLiteral("x"), numProp(QStringLiteral("Viewport x coordinate."))},
                      {QStringLiteral("y"), numProp(QStringLiteral("Viewport y coordinate."))},
                      {QStringLiteral("button"), button},
                      {viewKey, viewId},
                      {shotKey, shotAfter}},
                     {QStringLiteral("x"), QStringLiteral("y")})));
    // The argument is called "text" here and "value" in browser_fill; the two tools do not share a
    // key. The three flags can be combined, as in clearing the field, typing and then pressing
    // Enter.
    tools.append(toolEntry(
        QStringLiteral("browser_type"),
        QStringLiteral("Type text into an input, textarea, or contenteditable element by ref."),
        objectSchema({{QStringLiteral("ref"), ref},
                      {QStringLiteral("text"), strProp(QStringLiteral("Text to type."))},
                      {QStringLiteral("element"), element},
                      {QStringLiteral("clear"), boolProp(QStringLiteral("When true, clear existing text first."))},
                      {QStringLiteral("submit"), boolProp(QStringLiteral("When true, press Enter after typing."))},
                      {QStringLiteral("slowly"), boolProp(QStringLiteral("When true, type character by character."))},
                      {viewKey, viewId},
                      {shotKey, shotAfter}},
                     {QStringLiteral("ref"), QStringLiteral("text")})));
    // Has no clear, submit or slowly flag: by its description it sets the value as a whole, where
    // browser_type enters text.
    tools.append(toolEntry(
        QStringLiteral("browser_fill"),
        QStringLiteral("Set the value of an input, textarea, or contenteditable element by ref."),
        objectSchema({{QStringLiteral("ref"), ref},
                      {QStringLiteral("value"), strProp(QStringLiteral("Value to set."))},
                      {QStringLiteral("element"), element},
                      {viewKey, viewId},
                      {shotKey, shotAfter}},
                     {QStringLiteral("ref"), QStringLiteral("value")})));
    // The schema wants an array even for a single option, for example ["red"]. The inner object
    // gives the entry type without a description, which strProp() could not leave out.
    tools.append(toolEntry(
        QStringLiteral("browser_select_option"),
        QStringLiteral("Select one or more options in a select element by ref."),
        objectSchema({{QStringLiteral("ref"), ref},
                      {QStringLiteral("values"),
                       QJsonObject{{QStringLiteral("type"), QStringLiteral("array")},
                                   {QStringLiteral("items"), QJsonObject{{QStringLiteral("type"), QStringLiteral("string")}}},
                                   {QStringLiteral("description"), QStringLiteral("Option values or labels to select.")}}},
                      {QStringLiteral("element"), element},
                      {viewKey, viewId},
                      {shotKey, shotAfter}},
                     {QStringLiteral("ref"), QStringLiteral("values")})));
    // Offers no ref, so the schema gives a caller no way to name the element that should receive
    // the key.
    tools.append(toolEntry(
        QStringLiteral("browser_press_key"), QStringLiteral("Press a key in the browser page using DOM keyboard events."),
        objectSchema({{QStringLiteral("key"),
                       strProp(QStringLiteral("Key to press, for example Enter, Escape, Tab, ArrowDown, or a single "
                                              "character."))},
                      {viewKey, viewId},
                      {shotKey, shotAfter}},
                     {QStringLiteral("key")})));
    // Nothing is required, because there are several ways to ask: a direction with an amount,
    // explicit deltas, or a ref to bring into view. The schema accepts any mix of them, even none,
    // so choosing between them is up to the handler. The ref has a text of its own here, as the
    // shared one does not say that it is optional.
    tools.append(toolEntry(
        QStringLiteral("browser_scroll"),
        QStringLiteral("Scroll the page, a scrollable container, or an element into view. Use this instead of CDP "
                       "Input.* wheel events."),
        objectSchema({{QStringLiteral("ref"), strProp(QStringLiteral("Optional element ref from browser_snapshot."))},
                      {QStringLiteral("direction"),
                       enumProp({QStringLiteral("up"), QStringLiteral("down"), QStringLiteral("left"),
                                 QStringLiteral("right")},
                                QStringLiteral("Scroll direction."))},
                      {QStringLiteral("amount"), numProp(QStringLiteral("Scroll amount in pixels. Defaults to 300."))},
                      {QStringLiteral("deltaX"), numProp(QStringLiteral("Explicit horizontal scroll delta."))},
                      {QStringLiteral("deltaY"), numProp(QStringLiteral("Explicit vertical scroll delta."))},
                      {QStringLiteral("scrollIntoView"), boolProp(QStringLiteral("When true, scroll the ref into view."))},
                      {viewKey, viewId},
                      {shotKey, shotAfter}},
                     {})));
    // Only the source is required. The end point may be a ref or a pair of coordinates, and the
    // schema does not express that choice, so a call with neither still matches it.
    tools.append(toolEntry(
        QStringLiteral("browser_drag"), QStringLiteral("Drag an element by ref to another ref or viewport coordinates."),
        objectSchema({{QStringLiteral("sourceRef"), strProp(QStringLiteral("Source element ref from browser_snapshot."))},
                      {QStringLiteral("targetRef"),
                       strProp(QStringLiteral("Optional target element ref from browser_snapshot."))},
                      {QStringLiteral("targetX"), numProp(QStringLiteral("Optional target viewport x coordinate."))},
                      {QStringLiteral("targetY"), numProp(QStringLiteral("Optional target viewport y coordinate."))},
                      {viewKey, viewId},
                      {shotKey, shotAfter}},
                     {QStringLiteral("sourceRef")})));
    // Offers no screenshot flag, unlike the tools that act on the page.
    tools.append(toolEntry(QStringLiteral("browser_get_bounding_box"),
                           QStringLiteral("Get the viewport bounding box for an element ref."),
                           objectSchema({{QStringLiteral("ref"), ref}, {QStringLiteral("element"), element}, {viewKey, viewId}},
                                        {QStringLiteral("ref")})));
    // The duration is in milliseconds, and its default of 2000 is stated only in this text.
    tools.append(toolEntry(
        QStringLiteral("browser_highlight"),
        QStringLiteral("Highlight an element by ref in the browser page for visual grounding."),
        objectSchema({{QStringLiteral("ref"), ref},
                      {QStringLiteral("element"), element},
                      {QStringLiteral("durationMs"),
                       numProp(QStringLiteral("Highlight duration in milliseconds. Defaults to 2000."))},
                      {viewKey, viewId}},
                     {QStringLiteral("ref")})));
    // One tool with two actions, so that a client finds the unlock next to the lock. The order in
    // which to use them is set out in namespaceUseInstructions() and has to agree with this
    // description.
    tools.append(toolEntry(
        QStringLiteral("browser_lock"),
        QStringLiteral("Lock or unlock the browser to control whether the user can interact while you work. Set action "
                       "to \"lock\" or \"unlock\". When locked, the user can still click \"Take Control\" to unlock if "
                       "needed."),
        objectSchema({{QStringLiteral("action"),
                       enumProp({QStringLiteral("lock"), QStringLiteral("unlock")},
                                QStringLiteral("Whether to lock or unlock the browser for user interaction."))},
                      {viewKey, viewId}},
                     {QStringLiteral("action")})));
    // Picks a tab by index and takes no viewId, unlike the other tools. That index is needed for
    // "select" is said in words only; the schema requires just the action.
    tools.append(toolEntry(
        QStringLiteral("browser_tabs"), QStringLiteral("List, create, close, or select a browser tab"),
        objectSchema({{QStringLiteral("action"),
                       enumProp({QStringLiteral("list"), QStringLiteral("new"), QStringLiteral("close"),
                                 QStringLiteral("select")},
                                QStringLiteral("Operation to perform"))},
                      {QStringLiteral("index"),
                       numProp(QStringLiteral("Tab index. Required for \"select\". Optional for \"close\" (defaults to "
                                              "current tab)."))},
                      {QStringLiteral("position"), position}},
                     {QStringLiteral("action")})));
    // Here "ref" is described as a CSS selector and not as a snapshot ref, so the shared fragment
    // must not be put in its place. The key "type" inside the properties is an argument name, the
    // image format, and not the schema keyword.
    tools.append(toolEntry(
        QStringLiteral("browser_take_screenshot"),
        QStringLiteral("Take a screenshot of the current page. You can't perform actions based on the screenshot, use "
                       "browser_snapshot for actions."),
        objectSchema(
            {{QStringLiteral("type"), strProp(QStringLiteral("Image format for the screenshot. Default is png."))},
             {QStringLiteral("filename"),
              strProp(QStringLiteral("File name to save the screenshot to. Defaults to page-{timestamp}.{png|jpeg} if "
                                     "not specified."))},
             {QStringLiteral("element"),
              strProp(QStringLiteral("Description of the element, if taking a screenshot of an element"))},
             {QStringLiteral("ref"), strProp(QStringLiteral("CSS selector for the element, if taking a screenshot of an element"))},
             {QStringLiteral("fullPage"),
              boolProp(QStringLiteral("When true, takes a screenshot of the full scrollable page, instead of the "
                                      "currently visible viewport. Cannot be used with element screenshots."))},
             {viewKey, viewId}},
            {})));
    // The params object lists no properties of its own, so any object matches and its content
    // depends on the method. The screenshot flag has its own wording here, because the shared one
    // speaks of an action.
    tools.append(toolEntry(
        QStringLiteral("browser_cdp"),
        QStringLiteral("Send a Chrome DevTools Protocol command to the target browser tab. Do not use CDP Input.* "
                       "methods; use dedicated browser tools for clicks, text input, key presses, scrolling, and "
                       "drag-and-drop. Browser-wide, storage, cookie, permission, download, target-management, and "
                       "system-level commands are denied."),
        objectSchema({{QStringLiteral("method"),
                       strProp(QStringLiteral("CDP method name, for example Runtime.evaluate, DOM.getDocument, "
                                              "Profiler.start, or Performance.getMetrics."))},
                      {QStringLiteral("params"),
                       QJsonObject{{QStringLiteral("type"), QStringLiteral("object")},
                                   {QStringLiteral("description"),
                                    QStringLiteral("CDP params object. Omit or pass {} when the command takes no params.")}}},
                      {viewKey, viewId},
                      {shotKey,
                       boolProp(QStringLiteral("When true, takes a screenshot after the CDP command completes. Defaults "
                                               "to false."))}},
                     {QStringLiteral("method")})));
    return tools;
}

// Searches a freshly built catalog from the front. The name has to match in full, including letter
// case. An unknown name does not fail the call but returns an object with an "error" member, which
// a found entry does not have, so callers can tell the two apart by that key.
QJsonObject BrowserAutomation::describeTool(const QString &toolName)
{
    for (const QJsonValue &value : catalog()) {
        QJsonObject entry = value.toObject();
        if (entry.value(QStringLiteral("tool")).toString() != toolName
            && entry.value(QStringLiteral("name")).toString() != toolName)
            continue;
        // Added to a copy of the entry, so these two members appear here but not in the list from
        // catalog().
        entry.insert(QStringLiteral("namespace"), kNamespace);
        entry.insert(QStringLiteral("toolName"), toolName);
        return entry;
    }
    return {{QStringLiteral("error"), QStringLiteral("tool_not_found")},
            {QStringLiteral("namespace"), kNamespace},
            {QStringLiteral("toolName"), toolName}};
}

// The tools are listed even when no browser is found, so a client can still see what would be
// available; only the status and the error text change. The search is repeated on each call, so a
// browser installed in the meantime is picked up without a restart.
QJsonObject BrowserAutomation::namespaceSnapshot()
{
    const QJsonArray tools = catalog();
    const bool ready = !findBrowserBinary().isEmpty();
    // Unlike in describeTool(), "error" is present in both cases and is empty when ready, so
    // callers have to go by its content or by the status. The count is taken from the same array
    // that is sent, so the two cannot disagree.
    return {{QStringLiteral("namespace"), kNamespace},
            {QStringLiteral("serverName"), kNamespace},
            {QStringLiteral("status"), ready ? QStringLiteral("ready") : QStringLiteral("error")},
            {QStringLiteral("needsAuth"), false},
            {QStringLiteral("error"),
             ready ? QString()
                   : QStringLiteral("Chrome or Edge was not found. Install a Chromium browser to use zoveva-vav-izuruve. "
                                    "Tools fail honestly until then.")},
            {QStringLiteral("toolCount"), int(tools.size())},
            {QStringLiteral("tools"), tools},
            {QStringLiteral("namespaceUseInstructions"), namespaceUseInstructions()}};
}

// The list is built on the first call and kept; the joined text is made anew each time. The empty
// entries become blank lines between the sections. Step numbers and tool names are plain text, so
// adding a step means renumbering the ones after it, and renaming a tool in catalog() means
// changing it here as well.
QString BrowserAutomation::namespaceUseInstructions()
{
    static const QStringList lines{
        QStringLiteral("The zoveva-vav-izuruve MCP server provides an Vorlex-owned Chromium tab (local Chrome or Edge "
                       "via CDP) plus a raw Chrome DevTools Protocol command tool."),
        QString(),
        QStringLiteral("CORE WORKFLOW:"),
        QStringLiteral("1. Start by understanding the user's goal and what success looks like on the page."),
        QStringLiteral("2. Use browser_tabs with action \"list\" to inspect open tabs and URLs before acting."),
        QStringLiteral("3. Use browser_navigate to create or navigate the target tab. Omit the position parameter for "
                       "background automation so focus is preserved."),
        QStringLiteral("4. Use browser_lock before longer automation on an existing tab, then browser_lock with action "
                       "\"unlock\" when finished."),
        QStringLiteral("5. Use browser_snapshot for accessibility context and browser_take_screenshot for visual "
                       "verification."),
        QStringLiteral("6. Use browser_click, browser_type, browser_fill, browser_select_option, browser_press_key, "
                       "browser_scroll, and browser_drag for page interactions."),
        QStringLiteral("7. Use browser_highlight and browser_get_bounding_box for visual grounding and coordinate "
                       "diagnostics."),
        QStringLiteral("8. Use browser_cdp for page inspection, profiling, runtime evaluation, DOM/CSS queries, and "
                       "performance data."),
        QString(),
        QStringLiteral("CRITICAL - Lock/unlock workflow:"),
        QStringLiteral("1. browser_lock requires an existing browser tab \u2014 you CANNOT call browser_lock with "
                       "action: \"lock\" before browser_navigate"),
        QStringLiteral("2. Correct order: browser_navigate -> browser_lock({ action: \"lock\" }) -> (interactions) -> "
                       "browser_lock({ action: \"unlock\" })"),
        QStringLiteral("3. If a browser tab already exists (check with browser_tabs list), call browser_lock with "
                       "action: \"lock\" FIRST before any interactions"),
        QStringLiteral("4. Only call browser_lock with action: \"unlock\" when completely done with ALL browser "
                       "operations for this turn"),
        QString(),
        QStringLiteral("CDP USAGE:"),
        QStringLiteral("- Do not use browser_cdp with CDP Input.* methods."),
        QStringLiteral("- Cookie, storage, permission, download, target-management, and system-level commands are "
                       "denied."),
        QStringLiteral("- NOTES: browser_snapshot returns snapshot YAML. Refs are opaque handles tied to the latest "
                       "browser_snapshot for that tab."),
    };
    return lines.join(QLatin1Char('\n'));
}

// Only joins strings and reads neither the disk nor the environment, so it can be called with
// made-up folders on any platform. The order is the order of preference: Chrome in its three
// places, then Edge in the same three, then Chromium, seven paths in all. With D:/Apps as
// programFiles, the second entry is D:/Apps/Google/Chrome/Application/chrome.exe.
QStringList BrowserAutomation::windowsBrowserCandidates(const QString &localAppData, const QString &programFiles,
                                                        const QString &programFilesX86)
{
    const QString chrome = QStringLiteral("/Google/Chrome/Application/chrome.exe");
    const QString edge = QStringLiteral("/Microsoft/Edge/Application/msedge.exe");
    return {localAppData + chrome,    programFiles + chrome, programFilesX86 + chrome,
            localAppData + edge,      programFiles + edge,   programFilesX86 + edge,
            localAppData + QStringLiteral("/Chromium/Application/chrome.exe")};
}

// Returns the path of the first match, or an empty string if there is none, which
// namespaceSnapshot() reports as an error status. Which browser wins when several are installed
// depends only on the order of the lists.
QString BrowserAutomation::findBrowserBinary()
{
#ifdef Q_OS_WIN
    const QStringList places = windowsBrowserCandidates(qEnvironmentVariable("LOCALAPPDATA"),
                                                        qEnvironmentVariable("PROGRAMFILES"),
                                                        qEnvironmentVariable("PROGRAMFILES(X86)"));
    // Checks that the file exists but does not start it, so a hit says nothing about its version.
    for (const QString &place : places) {
        if (QFileInfo::exists(place))
            return QFileInfo(place).absoluteFilePath();
    }
    // Reached only when none of the usual install folders has a browser. This searches the PATH,
    // for Chrome and Chromium only; Edge is found through its folders above.
    for (const char *name : {"chrome", "chromium"}) {
        const QString path = QStandardPaths::findExecutable(QString::fromLatin1(name));
        if (!path.isEmpty())
            return path;
    }
    return QString();
#else
    // Outside Windows only the PATH is searched. With both chromium and microsoft-edge installed,
    // chromium is taken, as it stands earlier in the list.
    for (const char *candidate :
         {"google-chrome", "chromium", "microsoft-edge", "chromium-browser", "google-chrome-stable"}) {
        const QString path = QStandardPaths::findExecutable(QString::fromLatin1(candidate));
        if (!path.isEmpty())
            return path;
    }
    return QString();
#endif
}

// Only stores the flag. It neither closes tabs nor empties the catalog, so code that should
// respect the switch has to ask isEnabled() itself.
void BrowserAutomation::setEnabled(bool enabled)
{
    g_browserEnabled.store(enabled);
}

// The answer holds for the moment of the call; another thread may change the flag right after, so
// work that takes long may need to ask again.
bool BrowserAutomation::isEnabled()
{
    return g_browserEnabled.load();
}
