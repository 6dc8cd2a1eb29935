/*
 * Answers each preference question by passing an id and a fallback to one of four small readers,
 * which ask the live store through PrefRuntime::settings() on each call and keep nothing between
 * calls. A few getters add a rule of their own, such as a choice that follows another preference
 * or a trimmed string. The two writers, for agent traces and for backend calls, check their
 * preference first and touch the disk only when it is on. They report nothing to the caller: when
 * the folder or the file cannot be had, the entry is dropped.
 */
#include "core/prefs/prefruntime.h"

#include "core/settings/appsettings.h"
#include "core/app/ownerfolder.h"
#include "core/settings/userpreferences.h"

#include <QDateTime>
#include <QStandardPaths>
#include <QRegularExpression>
#include <QFileInfo>
#include <QFile>
#include <QDir>

namespace {

// Without a settings store each getter answers its fallback; the protections
// (deletion, external files, MCP tools, MCP auth wait) fall back to on.
bool readBool(const char *id, bool fallback)
{
    // The fallback counts only while there is no store. With a store its answer is final, so a
    // default changed in a getter below does not change what a running store says.
    const AppSettings *s = PrefRuntime::settings();
    return s ? s->boolPref(QLatin1String(id)) : fallback;
}

int readInt(const char *id, int fallback)
{
    const AppSettings *s = PrefRuntime::settings();
    return s ? s->intPref(QLatin1String(id)) : fallback;
}

// An empty answer from the store is passed on and not replaced by the fallback. A caller that
// needs a value has to test for empty itself, as logRpc does with its folder.
QString readString(const char *id, const char *fallback)
{
    const AppSettings *s = PrefRuntime::settings();
    return s ? s->stringPref(QLatin1String(id)) : QString::fromLatin1(fallback);
}

// There is no fallback to choose: without a store the list is empty, which several policies treat
// as a case of its own.
QStringList readList(const char *id)
{
    const AppSettings *s = PrefRuntime::settings();
    return s ? s->listPref(QLatin1String(id)) : QStringList();
}

} // namespace

// May be null, so each user tests the pointer before reading from it.
AppSettings *PrefRuntime::settings()
{
    return AppSettings::live();
}

// Asks the store's own method instead of a plain id. Without a store writes apply at once, and
// shouldApplyWriteNow then answers yes before it looks at any argument.
bool PrefRuntime::autoApplyWrites()
{
    const AppSettings *s = settings();
    return s ? s->agentAutoApplyWrites() : true;
}

bool PrefRuntime::gitHistoryIndexingEnabled()
{
    const QString mode = readString("git_graph_indexing", "default");
    if (mode == QLatin1String("disabled"))
        return false;
    if (mode == QLatin1String("enabled"))
        return true;
    // "default" and any unknown word end here and follow the commits preference. Without a store
    // the mode is "default" and that preference reads true, so the answer is true.
    return includeCommitsWithFiles();
}

QString PrefRuntime::subagentModel()
{
    // Trimmed so that a value of blanks alone reads as empty, the same as no model chosen.
    return readString("subagent_model", "").trimmed();
}

bool PrefRuntime::fileDeletionProtection()
{
    return readBool("file_deletion_protection", true);
}

bool PrefRuntime::externalFileProtection()
{
    return readBool("external_file_protection", true);
}

// Settles the MCP questions while mcpAllowlist() is empty; a filled list decides by its names.
bool PrefRuntime::mcpToolsProtection()
{
    return readBool("mcp_tools_protection", true);
}

bool PrefRuntime::webSearchEnabled()
{
    return readBool("web_search_tool_enabled", true);
}

bool PrefRuntime::autoAcceptWebSearch()
{
    return readBool("auto_accept_web_search", true);
}

bool PrefRuntime::webFetchEnabled()
{
    return readBool("web_fetch_tool_enabled", true);
}

bool PrefRuntime::waitForMcpAuth()
{
    return readBool("wait_for_mcp_auth", true);
}

// Switches redactSecrets on and off. maskSecrets does not ask it and masks in either case.
bool PrefRuntime::leakDetection()
{
    return readBool("leak_detection", true);
}

bool PrefRuntime::indexingEnabled()
{
    return readBool("indexing_enabled", true);
}

bool PrefRuntime::grepIndexEnabled()
{
    return readBool("grep_index_enabled", true);
}

bool PrefRuntime::hierarchicalIgnore()
{
    return readBool("hierarchical_ignore", false);
}

bool PrefRuntime::ignoreSymlinkIgnoreFiles()
{
    return readBool("ignore_symlinks_in_ignore_search", true);
}

bool PrefRuntime::enableLsps()
{
    return readBool("enable_lsps", true);
}

bool PrefRuntime::enableLspsWorktrees()
{
    return readBool("enable_lsps_worktrees", true);
}

bool PrefRuntime::inlineDiffs()
{
    return readBool("inline_diffs", false);
}

bool PrefRuntime::shadowWorkspace()
{
    return readBool("enable_shadow_workspace", false);
}

QStringList PrefRuntime::globalIgnorePatterns()
{
    return readList("global_ignore_list");
}

// Read in two ways: hostAllowedForFetch matches a host against the entries, while
// shouldAutoAllowNetwork only asks whether there are any.
QStringList PrefRuntime::fetchDomainAllowlist()
{
    return readList("fetch_domain_allowlist");
}

QStringList PrefRuntime::readAllowlist()
{
    return readList("read_allowlist");
}

QStringList PrefRuntime::mcpAllowlist()
{
    return readList("mcp_allowlist");
}

// Entries come back as stored, blanks around them included, so smartCommandAllowed trims before it
// looks for a lone "*".
QStringList PrefRuntime::smartAllowlist()
{
    return readList("smart_allowlist");
}

QStringList PrefRuntime::teamRepoBlockPatterns()
{
    return readList("team_repo_block_patterns");
}

// Also the answer of gitHistoryIndexingEnabled while its own mode is neither "enabled" nor
// "disabled".
bool PrefRuntime::includeCommitsWithFiles()
{
    return readBool("include_commits_with_files", true);
}

bool PrefRuntime::localTraceMode()
{
    return readBool("local_trace_mode", false);
}

void PrefRuntime::writeAgentTrace(const QString &taskId, const QString &kind, const QByteArray &bytes)
{
    writeAgentTrace(taskId, kind, bytes, QDateTime::currentDateTime());
}

void PrefRuntime::writeAgentTrace(const QString &taskId, const QString &kind, const QByteArray &bytes,
                                  const QDateTime &now)
{
    // Tested before anything else, so with the mode off not even the folder is created.
    if (!localTraceMode())
        return;
    // Traces hold model output: owner-only folder and files.
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/traces");
    if (!makeOwnerOnlyFolder(folder))
        return;
    // Everything outside this set becomes "_", path separators included, so an id such as "task/7"
    // turns into "task_7" and cannot lead into another folder. The pattern is static and therefore
    // compiled once.
    static const QRegularExpression unsafe(QStringLiteral("[^A-Za-z0-9._-]"));
    QString id = taskId;
    id.replace(unsafe, QStringLiteral("_"));
    // Bounds the name's length. Two ids that share their first 24 characters get the same stem,
    // and the numbering below keeps their files apart.
    id.truncate(24);
    // The kind is the caller's word, but never a path of its own.
    QString safeKind = kind;
    safeKind.replace(unsafe, QStringLiteral("_"));
    const QString stem = folder + QLatin1Char('/') + now.toString(QStringLiteral("yyyyMMdd-HHmmss"))
        + QLatin1Char('-') + id + QLatin1Char('-') + safeKind;
    // Several responses can land in one second: never overwrite an earlier trace.
    QString path = stem + QStringLiteral(".txt");
    // Counts from 2, so three "reply" traces of one task in one second end in "-reply.txt",
    // "-reply-2.txt" and "-reply-3.txt". exists() follows links and says no for a link whose
    // target is gone, hence the separate link test.
    for (int n = 2; QFileInfo::exists(path) || QFileInfo(path).isSymLink(); ++n)
        path = stem + QStringLiteral("-%1.txt").arg(n);
    QFile file(path);
    // NewOnly makes the open fail if the name was taken after the loop looked. The trace is then
    // lost, but an existing file is not overwritten. The permissions are passed to the open so
    // that the file starts out owner-only.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly, QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        return;
    file.write(bytes);
}

void PrefRuntime::logRpc(const QString &method, const QUrl &url, int status, const QByteArray &body)
{
    logRpc(method, url, status, body, QDateTime::currentDateTime());
}

void PrefRuntime::logRpc(const QString &method, const QUrl &url, int status, const QByteArray &body,
                         const QDateTime &now)
{
    if (!readBool("rpc_file_logger_enabled", false))
        return;
    // Trimmed first, so a folder setting of blanks alone also leads to the default folder.
    QString folder = readString("rpc_file_logger_folder", "").trimmed();
    if (folder.isEmpty())
        folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/rpc-logs");
    // The lines name backend calls and hold parts of their answers. A folder
    // the user named is used as it is; one this makes is owner-only.
    if (!QFileInfo(folder).isDir() && !makeOwnerOnlyFolder(folder))
        return;
    // The day comes from the time passed in, the same one that is written in the line, so a line
    // stamped just after midnight goes to the new day's file.
    QFile file(folder + QLatin1Char('/') + now.date().toString(QStringLiteral("yyyyMMdd")) + QStringLiteral(".log"));
    // Append keeps the day's earlier lines. The permissions matter when this open creates the
    // file.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text,
                   QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        return;
    // A query or user part may carry a credential; the log keeps neither.
    const QString shownUrl = url.adjusted(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment).toString();
    // Time, method, address and status stand in this order with a space between them; the body
    // excerpt, if there is one, comes last.
    QByteArray line = now.toString(Qt::ISODate).toUtf8() + ' ' + method.toUtf8() + ' ' + shownUrl.toUtf8() + ' '
        + QByteArray::number(status);
    if (!body.isEmpty()) {
        // The limit counts bytes, not characters. Line feeds become spaces in this copy so that
        // one exchange stays on one line of the log.
        QByteArray excerpt = body.left(400);
        excerpt.replace('\n', ' ');
        line += ' ' + excerpt;
    }
    file.write(line + '\n');
}

bool PrefRuntime::themedDiffBackground()
{
    return readBool("themed_diff_background", true);
}

bool PrefRuntime::inlineDiffPerfProtection()
{
    return readBool("inline_diff_perf_protection", true);
}

bool PrefRuntime::jumpOnDiffAccept()
{
    return readBool("jump_on_diff_accept", true);
}

bool PrefRuntime::formatOnSave()
{
    return readBool("format_on_save", false);
}

bool PrefRuntime::toolbarOnSelection()
{
    return readBool("toolbar_on_selection", true);
}

bool PrefRuntime::tabAutoImportPython()
{
    return readBool("tab_auto_import_python", true);
}

bool PrefRuntime::terminalUsePreviewBox()
{
    return readBool("terminal_use_preview_box", true);
}

bool PrefRuntime::terminalAiChecks()
{
    return readBool("terminal_ai_checks", false);
}

bool PrefRuntime::legacyTerminalTool()
{
    return readBool("legacy_terminal_tool", false);
}

bool PrefRuntime::agentAutocomplete()
{
    return readBool("agent_autocomplete", true);
}

bool PrefRuntime::cmdPFilePicker()
{
    return readBool("cmd_p_file_picker", true);
}

bool PrefRuntime::autoSaveNonAgent()
{
    return readBool("auto_save_non_agent", true);
}

bool PrefRuntime::continueInterruptedAgents()
{
    return readBool("continue_interrupted_agents", true);
}

bool PrefRuntime::forceViewZones()
{
    return readBool("force_view_zones", false);
}

bool PrefRuntime::showViewZoneWhenClipped()
{
    return readBool("show_view_zone_when_clipped", true);
}

bool PrefRuntime::cmdKEscapeFocusesEditor()
{
    return readBool("cmd_k_escape_focuses_editor", true);
}

int PrefRuntime::maxLocalLspWorkspaces()
{
    // readInt passes the stored number on without a range of its own; the 8 stands in only while
    // there is no store.
    return readInt("max_local_lsp_workspaces", 8);
}

int PrefRuntime::maxRemoteLspWorkspaces()
{
    return readInt("max_remote_lsp_workspaces", 4);
}

int PrefRuntime::worktreeMaxCount()
{
    return readInt("worktree_max_count", 4);
}

int PrefRuntime::worktreeCleanupIntervalHours()
{
    return readInt("worktree_cleanup_interval_hours", 24);
}

int PrefRuntime::worktreesMaxSizeGb()
{
    return readInt("worktrees_global_max_size_gb", 20);
}

QString PrefRuntime::defaultAgentEnvironment()
{
    // shouldAutoAllowNetwork reads the same id straight from the store and compares it with
    // "cloud", so the id and that word have to stay the same in both places.
    return readString("default_agent_environment", "local");
}

QString PrefRuntime::cloudDefaultModel()
{
    return readString("cloud_default_model", "");
}

QString PrefRuntime::cloudDefaultRepo()
{
    return readString("cloud_default_repo", "");
}

QString PrefRuntime::cloudBaseBranch()
{
    return readString("cloud_base_branch", "");
}

QString PrefRuntime::cloudNetworkMode()
{
    // This fallback is neither "allow_all" nor "allowlist_only", the two modes
    // shouldAutoAllowNetwork settles at once; with any other mode it goes on to the general
    // network setting.
    return readString("cloud_network_mode", "default_allowlist");
}
