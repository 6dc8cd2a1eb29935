/*
 * Describes one workspace path as JSON: its type, size, times, permissions and link flags.
 * execute() first asks leafLink whether the path itself names a link, so that the link is
 * described and not its target; other paths go through resolvePath. After the check for escaping
 * links, names holding raw bytes are described from the backend's stat and the rest from
 * QFileInfo. Both ways use the same keys, except that a link leading outside the workspace gets a
 * shorter object.
 */
#include "core/tools/fs/fsstattool.h"

#include "core/app/filebackendpaths.h"
#include "core/tools/fs/fstoolhelpers.h"
#include "core/tools/tooljsonschema.h"
#include "core/workspace/ifilebackend.h"
#include "core/workspace/localfilebackend.h"
#include "core/workspace/pathguard.h"
#include "core/workspace/workspaceservice.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>

namespace {
// Converting to UTC first makes the text independent of the machine's time zone: 12:00 at +02:00
// is written as 10:00 with a Z. An invalid time gives an empty string.
QString isoUtc(const QDateTime &time)
{
    return time.toUTC().toString(Qt::ISODateWithMs);
}

// The gate resolves links to their targets; a link named by the path itself
// is described, not followed. Its folder still goes through the gate.
bool leafLink(WorkspaceService *workspace, const QString &input, QString *absolutePath, QString *relativePath)
{
    // Cleaning drops a trailing slash and doubled separators, so "docs/link/" still ends in the
    // name "link".
    const QString cleaned = QDir::cleanPath(QDir::fromNativeSeparators(input));
    // Without a slash the index is -1 and mid(0) takes the whole string. "a/b/c" splits into
    // folder "a/b" and name "c"; "c" alone has an empty folder.
    const qsizetype slash = cleaned.lastIndexOf(QLatin1Char('/'));
    const QString name = cleaned.mid(slash + 1);
    // Inputs such as "", "/" or ".." have no last name to test, so they are left to resolvePath in
    // execute().
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return false;
    // For "/x" the slash is at 0 and left(0) would be empty, the same as for a bare name, so the
    // root is spelled out.
    const QString folderInput = slash < 0 ? QString() : slash == 0 ? QStringLiteral("/") : cleaned.left(slash);
    // If the folder is refused, execute() resolves the whole path instead and reports that result.
    const PathResolveResult folder = workspace->resolvePath(folderInput, PathAccess::Read);
    if (!folder.ok)
        return false;
    const QString candidate = folder.absolutePath + QLatin1Char('/') + name;
    // An ordinary file or folder returns false here, before the outputs are written, and takes the
    // normal route through the gate.
    if (!PathGuard::isLink(QFileInfo(candidate)))
        return false;
    *absolutePath = candidate;
    *relativePath = folder.relativePath.isEmpty() ? name : folder.relativePath + QLatin1Char('/') + name;
    return true;
}
}

namespace {
// The same description from the backend's stat, the path's last link followed.
ToolResult statByBytes(WorkspaceService *workspace, const PathResolveResult &resolved)
{
    IFileBackend *backend = workspace->fileBackend();
    if (!backend)
        return FsTools::failNoBackend();
    const FileStat st = backend->stat(resolved.absolutePath);
    if (!st.exists)
        return ToolResult::fail(404, QStringLiteral("not_found"), FsTools::tr("Path not found"));
    // The type is only "dir" or "file" here, never "symlink", since the stat describes the link's
    // target. Creation time is always null, and a folder's size is given as 0.
    QJsonObject object{
        {QStringLiteral("name"), st.name},
        {QStringLiteral("path"), resolved.relativePath},
        {QStringLiteral("type"), st.isDir ? QStringLiteral("dir") : QStringLiteral("file")},
        {QStringLiteral("is_symlink"), st.isSymlink},
        {QStringLiteral("escaped_workspace"), false},
        {QStringLiteral("is_junction"), false},
        {QStringLiteral("is_file"), st.isFile},
        {QStringLiteral("is_directory"), st.isDir},
        {QStringLiteral("size"), st.isDir ? qint64(0) : st.size},
        {QStringLiteral("modified_time"), isoUtc(st.modified)},
        {QStringLiteral("permissions"), st.permissions},
        {QStringLiteral("created_time"), QJsonValue(QJsonValue::Null)},
    };
    return ToolResult::success(object, 200);
}
}

QJsonObject statObject(const QFileInfo &entry, const QString &displayPath, const QString &root)
{
    const bool link = PathGuard::isLink(entry);
    // Only links are tested for leaving the root; for anything else the flag is false.
    const bool escaped = link && PathGuard::linkEscapesWorkspace(entry, root);
    const QString name = entry.fileName();
    // The link test must come before isDir(), which follows links: a link to a folder would
    // otherwise be reported as "dir". A path without a last part, such as "/", is named ".".
    QJsonObject object{
        {QStringLiteral("name"), name.isEmpty() ? QStringLiteral(".") : name},
        {QStringLiteral("path"), displayPath},
        {QStringLiteral("type"), link ? QStringLiteral("symlink") : entry.isDir() ? QStringLiteral("dir") : QStringLiteral("file")},
        {QStringLiteral("is_symlink"), link},
        {QStringLiteral("escaped_workspace"), escaped},
        {QStringLiteral("is_junction"), entry.isJunction() || PathGuard::isReparsePoint(entry)},
    };
    if (escaped) {
        // Kind, size, times and permissions would describe a file outside.
        object.insert(QStringLiteral("is_file"), false);
        object.insert(QStringLiteral("is_directory"), false);
        // Returning here leaves size, times and permissions out of the object altogether, so
        // readers must expect the keys to be absent, not null.
        return object;
    }
    object.insert(QStringLiteral("is_file"), entry.isFile());
    object.insert(QStringLiteral("is_directory"), entry.isDir());
    // A plain folder reports 0, not the platform's own figure for the directory entry. A link to a
    // folder is excluded from that rule and reports entry.size().
    object.insert(QStringLiteral("size"), entry.isDir() && !link ? qint64(0) : entry.size());
    object.insert(QStringLiteral("modified_time"), isoUtc(entry.lastModified()));
    object.insert(QStringLiteral("permissions"), LocalFileBackend::permissionText(entry.permissions()));
    // Not every file system records a creation time. The invalid value then becomes JSON null,
    // where isoUtc would give an empty string.
    const QDateTime born = entry.birthTime();
    object.insert(QStringLiteral("created_time"), born.isValid() ? QJsonValue(isoUtc(born)) : QJsonValue(QJsonValue::Null));
    return object;
}

ToolDefinition FsStatTool::definition() const
{
    ToolDefinition d = FsTools::toolDefinition(
        QStringLiteral("fs.stat"),
        QStringLiteral("Return metadata for a file or directory inside the workspace"),
        QStringLiteral("workspace"), QStringLiteral("fs.read"), QStringLiteral("read"), 10000);
    d.inputSchema = ToolJsonSchema::objectSchema(
        {{QStringLiteral("path"), ToolJsonSchema::stringProp(QStringLiteral("Path inside the workspace"))}},
        {QStringLiteral("path")}, false);
    const QJsonObject string = ToolJsonSchema::stringProp(QString());
    const QJsonObject boolean = ToolJsonSchema::booleanProp(QString());
    // Only path and type are required, because the object for an escaping link lacks several of
    // the others.
    d.outputSchema = ToolJsonSchema::objectSchema(
        {{QStringLiteral("name"), string},
         {QStringLiteral("path"), string},
         {QStringLiteral("type"), ToolJsonSchema::stringProp(QString(), {QStringLiteral("file"), QStringLiteral("dir"),
                                                                         QStringLiteral("symlink")})},
         {QStringLiteral("size"), ToolJsonSchema::integerProp(QString())},
         {QStringLiteral("is_file"), boolean},
         {QStringLiteral("is_directory"), boolean},
         {QStringLiteral("is_symlink"), boolean},
         {QStringLiteral("is_junction"), boolean},
         {QStringLiteral("modified_time"), string},
         {QStringLiteral("created_time"), string},
         {QStringLiteral("permissions"), string},
         {QStringLiteral("escaped_workspace"), boolean}},
        {QStringLiteral("path"), QStringLiteral("type")}, true);
    return d;
}

ToolResult FsStatTool::execute(const QJsonObject &args, const ToolExecutionContext &ctx)
{
    ToolResult stopped;
    if (FsTools::cannotStart(ctx, m_workspace, &stopped))
        return stopped;
    const QString input = args.value(QStringLiteral("path")).toString();
    PathResolveResult resolved;
    // Must be tried before resolvePath, which would follow the link and lose it. leafLink fills in
    // just the two paths, so ok is set by hand for the check below.
    if (leafLink(m_workspace, input, &resolved.absolutePath, &resolved.relativePath))
        resolved.ok = true;
    else
        resolved = m_workspace->resolvePath(input, PathAccess::Read);
    if (!resolved.ok)
        return FsTools::failResolved(resolved);
    const QString root = m_workspace->root();
    // Runs before the path is described, so neither statByBytes nor statObject is reached for a
    // path refused here.
    if (PathGuard::crossesEscapingLink(resolved.absolutePath, root, false))
        return FsTools::failEscaped();
    // QFileInfo would look up another name for one that is not UTF-8.
    if (nameHoldsRawBytes(resolved.absolutePath))
        return statByBytes(m_workspace, resolved);
    const QFileInfo entry(resolved.absolutePath);
    // Checked first because statObject has no failure result of its own and would fill in fields
    // for a path that is not there.
    if (!entry.exists())
        return ToolResult::fail(404, QStringLiteral("not_found"), FsTools::tr("Path not found"));
    return ToolResult::success(statObject(entry, resolved.relativePath, root), 200);
}
