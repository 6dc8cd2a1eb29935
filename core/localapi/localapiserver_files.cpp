// File, tree, search and watch routes of the local API.

#include "core/localapi/localapiserver.h"

#include "core/app/filebackendpaths.h"
#include "core/localapi/localapiroutes.h"
#include "core/localapiclient/jsontext.h"
#include "core/permissions/permissionengine.h"
#include "core/prefs/prefruntime.h"
#include "core/search/workspacesearch.h"
#include "core/services/servicecore.h"
#include "core/tools/fs/fstoolhelpers.h"
#include "core/tools/toolregistry.h"
#include "core/workspace/filetreewalk.h"
#include "core/workspace/ifilebackend.h"
#include "core/workspace/ignorematcher.h"
#include "core/workspace/workspaceservice.h"

#include <QJsonArray>

using namespace LocalApiRoutes;

namespace {

// Turns a search outcome, of either kind, into the JSON body a client reads. The first eight keys
// are present in each answer; the totals and the name lists are optional, so a reader must cope
// with their absence.
QJsonObject searchOutcomeJson(const WorkspaceSearchOutcome &outcome)
{
    QJsonArray matches;
    for (const WorkspaceSearchHit &hit : outcome.matches) {
        matches.append(QJsonObject{{QStringLiteral("path"), hit.path},
                                   {QStringLiteral("name"), hit.name},
                                   {QStringLiteral("type"), hit.type},
                                   {QStringLiteral("line"), hit.line},
                                   {QStringLiteral("snippet"), hit.snippet},
                                   {QStringLiteral("count"), hit.count}});
    }
    QJsonObject json{{QStringLiteral("ok"), outcome.ok},
                     {QStringLiteral("error_code"), outcome.error_code},
                     {QStringLiteral("error_message"), outcome.error_message},
                     {QStringLiteral("matches"), matches},
                     {QStringLiteral("count"), outcome.count},
                     {QStringLiteral("files_scanned"), outcome.files_scanned},
                     {QStringLiteral("truncated"), outcome.truncated},
                     {QStringLiteral("cancelled"), outcome.cancelled}};
    // A negative total is left out while 0 is written: a missing "total_files" or "total_matches"
    // means no figure is given, not that nothing was found. The four lists below follow the same
    // idea and are left out when empty.
    if (outcome.total_files >= 0)
        json.insert(QStringLiteral("total_files"), outcome.total_files);
    if (outcome.total_matches >= 0)
        json.insert(QStringLiteral("total_matches"), outcome.total_matches);
    if (!outcome.unlisted_names.isEmpty())
        json.insert(QStringLiteral("unlisted_names"), QJsonArray::fromStringList(outcome.unlisted_names));
    if (!outcome.skipped_large.isEmpty())
        json.insert(QStringLiteral("skipped_large"), QJsonArray::fromStringList(outcome.skipped_large));
    if (!outcome.unread_names.isEmpty())
        json.insert(QStringLiteral("unread_names"), QJsonArray::fromStringList(outcome.unread_names));
    if (!outcome.skipped_folders.isEmpty())
        json.insert(QStringLiteral("skipped_folders"), QJsonArray::fromStringList(outcome.skipped_folders));
    return json;
}

// A tree limit from the query: not a 32-bit number reads as 1, then bounded.
int treeLimit(const LocalHttpRequest &request, const char *key, const char *fallback, int most)
{
    // The fallback stands in only for a missing key, not for a bad value. For max_files with a cap
    // of 50000: absent gives 12000, "abc" gives 1, "-5" gives 1 and "90000" gives 50000.
    bool numeric = false;
    const int value = request.query.value(QLatin1String(key), QLatin1String(fallback)).toInt(&numeric);
    return numeric ? qBound(1, value, most) : 1;
}

// A name that is not UTF-8 holds lone surrogates, which many JSON readers and
// writers turn into U+FFFD or "?", another name: a path may also come by its
// bytes in base64 ("path_b64"; "from_b64", "to_b64" and "dest_b64" for the two
// ends of a move), which wins over the text beside it.
constexpr std::pair<QLatin1StringView, QLatin1StringView> kBytePathKeys[] = {
    {QLatin1StringView("path_b64"), QLatin1StringView("path")},
    {QLatin1StringView("from_b64"), QLatin1StringView("path")},
    {QLatin1StringView("to_b64"), QLatin1StringView("to")},
    {QLatin1StringView("dest_b64"), QLatin1StringView("dest")},
};

// Leaves the target untouched when it returns false, so a caller must look at the result before
// using the path.
bool pathFromBase64(const QString &encoded, QString *path)
{
    // The strict option matters: by default Qt skips characters outside the base64 alphabet and
    // decodes the rest, which would turn a damaged value into some other path instead of a
    // refusal.
    const auto decoded =
        QByteArray::fromBase64Encoding(encoded.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return false;
    *path = decodedNameBytes(*decoded);
    return true;
}

// The paths given by their bytes put in place of the text ones; false when
// one is no base64.
bool takeBytePaths(QJsonObject *body)
{
    // Keys are handled in table order. "path_b64" and "from_b64" both write "path", so if a body
    // holds both, the later one in the table, "from_b64", stays.
    for (const auto &[encodedKey, key] : kBytePathKeys) {
        // Taking the key out also keeps the "_b64" names from reaching the tool as arguments. On a
        // refusal the body may already be partly changed, so callers drop it and answer with an
        // error.
        const QJsonValue value = body->take(encodedKey);
        if (value.isUndefined())
            continue;
        QString path;
        // Only a missing key is passed over. A JSON null or a number under one of these keys is a
        // value that is not a string, and refuses the whole body.
        if (!value.isString() || !pathFromBase64(value.toString(), &path))
            return false;
        body->insert(key, path);
    }
    return true;
}

// A path of the query: "path_b64" before "path", then `fallback`.
bool queryPath(const LocalHttpRequest &request, const QString &fallback, QString *path)
{
    // An empty "path_b64" counts as not given. An empty "path" does not: the presence of the key
    // is tested below, so "path=" yields an empty string and only a query without the key yields
    // the fallback.
    const QString encoded = request.query.value(QStringLiteral("path_b64"));
    if (!encoded.isEmpty())
        return pathFromBase64(encoded, path);
    *path = request.query.contains(QStringLiteral("path")) ? request.query.value(QStringLiteral("path")) : fallback;
    return true;
}

// Base64 is plain ASCII, so the step through Latin-1 loses nothing.
QString base64Of(const QString &name)
{
    return QString::fromLatin1(nameBytesOf(name).toBase64());
}

// Beside every text that holds a byte that is not UTF-8, the same by its
// bytes under the key with "_b64" after it; older clients pass over it.
QJsonValue withNameBytes(const QJsonValue &value)
{
    // Arrays are walked only for the objects and arrays inside them. A bare string in an array has
    // no key to put a "_b64" twin beside, so it passes unchanged.
    if (value.isArray()) {
        QJsonArray array = value.toArray();
        for (auto it = array.begin(); it != array.end(); ++it) {
            if (it->isObject() || it->isArray())
                *it = withNameBytes(*it);
        }
        return array;
    }
    if (!value.isObject())
        return value;
    QJsonObject object = value.toObject();
    // New keys are gathered here and inserted after the loop, because inserting into a QJsonObject
    // while walking it would invalidate the iterator. For example, an object with a raw-byte text
    // under "path" comes out with "path" as it was plus "path_b64".
    QList<std::pair<QString, QString>> added;
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (it->isString()) {
            if (const QString text = it->toString(); nameHoldsRawBytes(text))
                added.append({it.key() + QStringLiteral("_b64"), base64Of(text)});
        } else if (it->isObject() || it->isArray()) {
            *it = withNameBytes(*it);
        }
    }
    for (const auto &[key, encoded] : std::as_const(added))
        object.insert(key, encoded);
    return object;
}

// Applies the same treatment to a tool's answer. A failed result goes through as it is; only the
// data of a successful one is searched for raw-byte names.
ToolResult withNameBytes(ToolResult result)
{
    if (result.ok)
        result.data = withNameBytes(QJsonValue(result.data)).toObject();
    return result;
}

// Needs nothing but the request id and calls a static function, so it serves both the routes that
// answer at once and the deferred work in routeFileTool.
QByteArray badBytePath(const LocalHttpRequest &request)
{
    return LocalApiServer::jsonError(400, "Bad Request", QStringLiteral("invalid_input"),
                                     QStringLiteral("A path given in base64 is not base64"), request.requestId);
}

// What the route needs of a request in work that outlives the request object.
LocalHttpRequest answerContext(const LocalHttpRequest &request)
{
    // Only the id is copied: method, query, headers and body stay empty in the context. Deferred
    // work that needs any of those, such as a path or options, has to capture them on its own.
    LocalHttpRequest context;
    context.requestId = request.requestId;
    return context;
}

// The client reads the answer itself: a spill file would name a file on this
// machine, a listing cut for a model loses entries, and a scrubbed read would
// be saved back over the file.
ToolInvokeOptions wholeResultOptions()
{
    ToolInvokeOptions options;
    options.wholeResult = true;
    return options;
}

// A listing as JSON written straight from the entries: {"form": "rows",
// "path", "truncated", "unlisted_names" when there are, "rows"} with a row
// [name, "dir" or "file", size, modified (ms since 1970 in UTC, or null),
// and the path relative to the root only for an entry not straight in the
// folder]. Asked with "names=bytes", a name that is not UTF-8 has its path
// always and, after it, {"name_b64", "path_b64"} (older readers pass over
// what follows the path); such a folder has "path_b64" beside "path". One
// object per entry through Qt's JSON costs ten times more.
QByteArray listingRows(const QList<FileListEntry> &listed, const QString &root, const PathResolveResult &folder,
                       const QStringList &undecodable)
{
    // Rows and paths must agree on one base: this helper is given the root and the listed folder,
    // and decides per entry whether the bare name is enough or the path has to be written out.
    const FsTools::ListedPaths paths(root, folder.absolutePath, folder.relativePath);
    QByteArray out;
    // A rough reservation to spare repeated growth, not a limit: 10000 entries reserve 480256
    // bytes, and longer rows just make the array grow.
    out.reserve(listed.size() * 48 + 256);
    out.append("{\"form\":\"rows\",\"path\":");
    // The braces, brackets and keys are written by hand, so text that comes from the file system
    // has to go through appendQuoted; appended raw, a quote or a backslash in a name would break
    // the JSON.
    JsonText::appendQuoted(out, folder.relativePath.toUtf8());
    if (nameHoldsRawBytes(folder.relativePath)) {
        out.append(",\"path_b64\":");
        JsonText::appendQuoted(out, nameBytesOf(folder.relativePath).toBase64());
    }
    out.append(",\"truncated\":false");
    if (!undecodable.isEmpty()) {
        // The undecodable names are made relative to the root by the folder's own path: "x" in the
        // folder "src" becomes "src/x". For the root itself the prefix is empty, so no name starts
        // with a slash.
        const QString prefix = folder.relativePath.isEmpty() ? QString() : folder.relativePath + QLatin1Char('/');
        out.append(",\"unlisted_names\":[");
        for (qsizetype i = 0; i < undecodable.size(); ++i) {
            if (i > 0)
                out.append(',');
            JsonText::appendQuoted(out, (prefix + undecodable.at(i)).toUtf8());
        }
        out.append(']');
    }
    out.append(",\"rows\":[");
    for (qsizetype i = 0; i < listed.size(); ++i) {
        const FileListEntry &entry = listed.at(i);
        // A plain file straight in the folder gives a row of four, such as
        // ["a.txt","file",12,1700000000000]. Readers go by position, so new fields can only go at
        // the end.
        out.append(i > 0 ? ",[" : "[");
        JsonText::appendQuoted(out, entry.name.toUtf8());
        out.append(entry.isDir ? ",\"dir\"," : ",\"file\",");
        // A folder's size is written as 0, whatever the backend reported for it.
        out.append(QByteArray::number(entry.isDir ? qint64(0) : entry.size));
        out.append(',');
        if (entry.modified.isValid())
            out.append(QByteArray::number(entry.modified.toMSecsSinceEpoch()));
        else
            out.append("null");
        // The path is tested as well as the name, since an entry with an ordinary name can lie
        // under a folder whose name holds raw bytes.
        const bool bytes = nameHoldsRawBytes(entry.name) || nameHoldsRawBytes(entry.path);
        // The path is written whenever the bytes object follows, even for a direct entry. Without
        // it the object would land in the fifth place, where readers expect the path.
        if (bytes || !paths.isDirect(entry)) {
            out.append(',');
            JsonText::appendQuoted(out, paths.path(entry).toUtf8());
        }
        if (bytes) {
            out.append(",{\"name_b64\":");
            JsonText::appendQuoted(out, nameBytesOf(entry.name).toBase64());
            out.append(",\"path_b64\":");
            JsonText::appendQuoted(out, nameBytesOf(paths.path(entry)).toBase64());
            out.append('}');
        }
        out.append(']');
    }
    out.append("]}");
    return out;
}

} // namespace

// Empty bytes mean the permission is granted; anything else is a finished HTTP answer for the
// caller to send as it is. Callers therefore test isEmpty() and must not take the empty case for
// an error.
QByteArray LocalApiServer::permissionRefusal(const LocalHttpRequest &request, const QString &permission) const
{
    PermissionEngine *permissions = core->permissions();
    if (!permissions)
        return notReady(request).bytes;
    const PermissionCheckResult check = permissions->check(permission);
    if (check.allowed)
        return {};
    // A permission that would need a question to the user is refused at once, not waited for. It
    // gets a code of its own, "permission_requires_ask", so a client can tell it from a plain
    // denial.
    return error(request, 403, "Forbidden",
                 check.reason == QLatin1String("requires_ask") ? QStringLiteral("permission_requires_ask")
                                                               : QStringLiteral("permission_denied"),
                 QStringLiteral("Permission '%1' is not allowed (%2)").arg(permission, check.reason));
}

// Hands one tool call to deferred work and wraps its result as the HTTP answer, with raw-byte
// names added. The registry is checked now, while the request can still be refused directly.
LocalApiReply LocalApiServer::runTool(const LocalHttpRequest &request, const QString &tool,
                                      const QJsonObject &arguments) const
{
    ToolRegistry *tools = core->tools();
    if (!tools)
        return notReady(request);
    // The registry is captured as a plain pointer and must outlive the queued work. Tool name and
    // arguments are copied, and the request is reduced to its id, because the request object may
    // be gone by then.
    return LocalApiReply::later([tools, tool, arguments, context = answerContext(request)] {
        return toolResultResponse(context, withNameBytes(tools->invoke(tool, arguments, wholeResultOptions())));
    });
}

LocalApiReply LocalApiServer::routeFiles(const LocalHttpRequest &request) const
{
    if (!isMethod(request, "GET"))
        return methodNotAllowed(request, QStringLiteral("Use GET"));
    QString path;
    if (!queryPath(request, QStringLiteral("."), &path))
        return LocalApiReply::now(badBytePath(request));
    // Only "form=rows" takes the compact listing; any other value, or none, goes through the
    // "fs.list" tool and has that tool's answer shape.
    if (request.query.value(QStringLiteral("form")) == QLatin1String("rows"))
        return routeFileRows(request, path, request.query.value(QStringLiteral("names")) == QLatin1String("bytes"));
    return runTool(request, QStringLiteral("fs.list"), QJsonObject{{QStringLiteral("path"), path}});
}

// Does the listing without the tool registry, so the permission and capability checks have to be
// made here by hand. They run before anything is queued; path and folder checks wait for the
// deferred part, which touches the disk.
LocalApiReply LocalApiServer::routeFileRows(const LocalHttpRequest &request, const QString &path,
                                           bool namesByBytes) const
{
    WorkspaceService *workspace = core->workspace();
    if (!workspace)
        return notReady(request);
    // The listing tool's gates, in its order.
    if (QByteArray refusal = permissionRefusal(request, QStringLiteral("fs.read")); !refusal.isEmpty())
        return LocalApiReply::now(refusal);
    if (!workspace->hasCapability(WorkspaceCapability::Fs))
        return LocalApiReply::now(error(request, 503, "Service Unavailable", QStringLiteral("capability_unavailable"),
                                        QStringLiteral("Workspace does not provide capability 'fs'")));
    return LocalApiReply::later([workspace, path, namesByBytes, context = answerContext(request)] {
        // The backend is fetched when the work runs, not when the request is routed, and the
        // shared pointer keeps it alive until the rows are built.
        const std::shared_ptr<IFileBackend> held = workspace->sharedFileBackend();
        IFileBackend *backend = held.get();
        if (!backend)
            return error(context, 500, "Internal Server Error", QStringLiteral("unavailable"),
                         QStringLiteral("File backend missing"));
        // What the listing tool lists, and the same refusals.
        const PathResolveResult resolved = workspace->resolvePath(path, PathAccess::Read);
        // The resolver's own code and message are passed on with status 400, so a client sees why
        // the path was refused.
        if (!resolved.ok)
            return error(context, 400, "Bad Request", resolved.code, resolved.message);
        if (!backend->isDirectory(resolved.absolutePath))
            return error(context, 404, "Not Found", QStringLiteral("not_a_directory"),
                         QStringLiteral("Path is not a directory"));
        FileIoResult io = FileIoResult::success();
        // A name that is not UTF-8 is listed, by its bytes too, for a client
        // that reads them ("names=bytes"); an older client would take the
        // text of its row for another file, so it gets such names apart.
        FileListOptions options;
        options.undecodableApart = !namesByBytes;
        const QList<FileListEntry> listed = backend->list(resolved.absolutePath, options, &io);
        // Only a failure that carries a code becomes a 500. If the backend reports one without a
        // code, the list it returned is still answered.
        if (!io.ok && !io.code.isEmpty())
            return error(context, 500, "Internal Server Error", io.code, io.message);
        // With "names=bytes" raw-byte names are asked for among the rows; otherwise the backend is
        // asked to set them apart, and io.undecodable becomes "unlisted_names".
        return buildResponse(200, "OK", "application/json",
                             listingRows(listed, workspace->root(), resolved, io.undecodable), context.requestId);
    });
}

LocalApiReply LocalApiServer::routeFileStat(const LocalHttpRequest &request) const
{
    const bool post = isMethod(request, "POST");
    if (!post && !isMethod(request, "GET"))
        return methodNotAllowed(request, QStringLiteral("Use GET or POST"));
    QString path;
    // The fallback is empty here, not ".", so that a POST body can still supply the path further
    // down.
    if (!queryPath(request, QString(), &path))
        return LocalApiReply::now(badBytePath(request));
    if (post) {
        QJsonObject body;
        if (QByteArray refusal = readJsonBody(request, &body); !refusal.isEmpty())
            return LocalApiReply::now(refusal);
        if (!takeBytePaths(&body))
            return LocalApiReply::now(badBytePath(request));
        // A path in the query wins over one in the body: a POST to "?path=a" with {"path":"b"}
        // asks about "a". The body must be a valid object even then, because it is read and
        // checked first.
        if (path.isEmpty())
            path = text(body, "path");
    }
    // Trimming is only for the test. A path of nothing but spaces becomes ".", while " a" keeps
    // its leading space, which is a legal part of a file name.
    if (path.trimmed().isEmpty())
        path = QStringLiteral(".");
    return runTool(request, QStringLiteral("fs.stat"), QJsonObject{{QStringLiteral("path"), path}});
}

// Shared by the routes that post a JSON body to a file tool. Method and registry are checked at
// once; parsing, and any error it gives, happens in the deferred part.
LocalApiReply LocalApiServer::routeFileTool(const LocalHttpRequest &request, const QString &tool) const
{
    if (!isMethod(request, "POST"))
        return methodNotAllowed(request, QStringLiteral("Use POST"));
    // The whole request is copied into the work below, unlike in runTool, because its body is
    // still to be parsed there.
    ToolRegistry *tools = core->tools();
    if (!tools)
        return notReady(request);
    // A write carries the whole file: its body is read on the pool thread too.
    return LocalApiReply::later([tools, tool, request] {
        QJsonObject body;
        ToolInvokeOptions options = wholeResultOptions();
        // For a write, the parser puts the text under "content" into options.contentBytes instead
        // of the body. Other tools have small bodies and take the ordinary JSON reader.
        if (tool == QLatin1String("fs.write")) {
            // The file's bytes go to the tool as they are: made text, put in
            // the arguments and taken out again, 40 MiB cost more than their
            // transfer.
            if (!JsonText::parseObject(request.body, &body, QLatin1StringView("content"), &options.contentBytes))
                return jsonError(400, "Bad Request", QStringLiteral("invalid_json"),
                                 QStringLiteral("Request body must be a JSON object"), request.requestId);
            // The key goes back in with an empty text so the arguments still show that content was
            // given, while the real bytes travel in the options. The test is isNull, not isEmpty,
            // so an empty but non-null array counts as content.
            if (!options.contentBytes.isNull())
                body.insert(QStringLiteral("content"), QString());
        } else if (QByteArray refusal = readJsonBody(request, &body); !refusal.isEmpty()) {
            return refusal;
        }
        // Comes after both ways of parsing, so encoded paths work for writes as well as for the
        // other tools.
        if (!takeBytePaths(&body))
            return badBytePath(request);
        return toolResultResponse(answerContext(request), withNameBytes(tools->invoke(tool, body, options)));
    });
}

// Checks the cheap conditions first and walks the folder in deferred work. The workspace can close
// in between, which is why root and backend are looked at a second time there.
LocalApiReply LocalApiServer::routeFileTree(const LocalHttpRequest &request) const
{
    if (!isMethod(request, "GET"))
        return methodNotAllowed(request, QStringLiteral("Use GET"));
    WorkspaceService *workspace = core->workspace();
    if (!workspace)
        return notReady(request);
    if (!workspace->isOpen())
        return LocalApiReply::now(error(request, 409, "Conflict", QStringLiteral("workspace_required"),
                                        QStringLiteral("Open a workspace first")));
    if (!workspace->fileBackend())
        return LocalApiReply::now(error(request, 409, "Conflict", QStringLiteral("workspace_required"),
                                        QStringLiteral("Workspace file backend is unavailable")));
    // With nothing in the query the walk is bounded to 12000 files and 4000 directories. A client
    // can raise that to 50000 and 20000 but no further.
    FileTreeWalk::Options options;
    options.maxFiles = treeLimit(request, "max_files", "12000", 50000);
    options.maxDirectories = treeLimit(request, "max_dirs", "4000", 20000);
    // Hidden entries are included unless the value is exactly "0"; "false" or an empty value still
    // includes them.
    options.includeHidden = request.query.value(QStringLiteral("include_hidden"), QStringLiteral("1")) != QLatin1String("0");
    options.sizes = true;
    QString path;
    if (!queryPath(request, QStringLiteral("."), &path))
        return LocalApiReply::now(badBytePath(request));
    return LocalApiReply::later([workspace, path, options, context = answerContext(request)] {
        // Held for the walk: a remote closing meanwhile frees the backend
        // only once the answer is built.
        const std::shared_ptr<IFileBackend> held = workspace->sharedFileBackend();
        IFileBackend *backend = held.get();
        const QString root = workspace->root();
        if (root.isEmpty() || !backend)
            return error(context, 409, "Conflict", QStringLiteral("workspace_required"),
                         QStringLiteral("Open a workspace first"));
        // These two answers are built in more than one place below. They hold the context by
        // reference, which works because they are called only within this same run of the work.
        const auto outside = [&context] {
            return error(context, 403, "Forbidden", QStringLiteral("path_outside_workspace"),
                         QStringLiteral("Path escapes the workspace root"));
        };
        const auto notADirectory = [&context] {
            return error(context, 404, "Not Found", QStringLiteral("not_a_directory"),
                         QStringLiteral("Tree path is not a directory"));
        };
        // Through the workspace's gate, links included: a link inside the
        // root that leads out names a folder outside, not one below the root.
        const PathResolveResult resolved = workspace->resolvePath(path, PathAccess::Read);
        // Any refusal other than an escape from the root, whatever its code, is answered as 404
        // "not_a_directory".
        if (!resolved.ok)
            return resolved.code == QLatin1String("path_outside_workspace") ? outside() : notADirectory();
        // Extra folders and the agent's own files outside are outside here.
        if (!filePathInsideRoot(resolved.absolutePath, root))
            return outside();
        // Checked before the walk, so that a missing path or a file gives a 404 rather than a
        // successful answer with no entries.
        const FileStat stat = backend->stat(resolved.absolutePath);
        if (!stat.exists || !stat.isDir)
            return notADirectory();
        IgnoreMatcher ignore = PrefRuntime::loadWorkspaceIgnore(workspace);
        QJsonArray entries;
        FileTreeWalk::walkEach(backend, resolved.absolutePath, &ignore, options, [&entries](FileTreeWalk::Entry &e) {
            QJsonObject entry{{QStringLiteral("path"), e.relativePath},
                              {QStringLiteral("absolute_path"), e.absolutePath},
                              {QStringLiteral("is_directory"), e.isDir},
                              {QStringLiteral("is_file"), e.isFile},
                              {QStringLiteral("size"), e.size}};
            // Testing the absolute path covers the relative one too. A raw byte in a folder above
            // the tree shows only in the absolute path; both "_b64" keys are written then, even if
            // "path" itself is ordinary.
            if (nameHoldsRawBytes(e.absolutePath)) {
                entry.insert(QStringLiteral("path_b64"), base64Of(e.relativePath));
                entry.insert(QStringLiteral("absolute_path_b64"), base64Of(e.absolutePath));
            }
            entries.append(entry);
            return true;
        });
        // Counts the entries in this answer. Since the walk is bounded by the limits above, it is
        // not necessarily the number of entries on disk.
        const qint64 count = entries.size();
        QJsonObject answer{{QStringLiteral("ok"), true},
                           {QStringLiteral("root"), resolved.absolutePath},
                           {QStringLiteral("entries"), entries},
                           {QStringLiteral("count"), count}};
        if (nameHoldsRawBytes(resolved.absolutePath))
            answer.insert(QStringLiteral("root_b64"), base64Of(resolved.absolutePath));
        return ok(context, answer);
    });
}

// The common gate of both searches. The first failing check decides the answer: no workspace
// service, none open (409), no search capability (503), then the read permission (403). Empty
// bytes mean the search may go on.
QByteArray LocalApiServer::searchAccessError(const LocalHttpRequest &request) const
{
    WorkspaceService *workspace = core->workspace();
    if (!workspace)
        return notReady(request).bytes;
    if (!workspace->isOpen())
        return error(request, 409, "Conflict", QStringLiteral("workspace_required"),
                     QStringLiteral("Open a workspace first."));
    if (!workspace->hasCapability(WorkspaceCapability::Search))
        return error(request, 503, "Service Unavailable", QStringLiteral("capability_unavailable"),
                     QStringLiteral("Workspace does not provide search."));
    return permissionRefusal(request, QStringLiteral("fs.read"));
}

LocalApiReply LocalApiServer::routeSearch(const LocalHttpRequest &request, bool grep) const
{
    if (!isMethod(request, "POST"))
        return methodNotAllowed(request, QStringLiteral("Use POST"));
    // The gate comes before the body is parsed, so a request that may not search is told so even
    // when its JSON is bad.
    if (QByteArray refusal = searchAccessError(request); !refusal.isEmpty())
        return LocalApiReply::now(refusal);
    QJsonObject body;
    if (QByteArray refusal = readJsonBody(request, &body); !refusal.isEmpty())
        return LocalApiReply::now(refusal);
    WorkspaceService *workspace = core->workspace();
    const QJsonValue pathValue = body.value(QStringLiteral("path"));
    // A missing path, or one that is not a string, means the whole workspace; an empty string is
    // passed on as it is.
    const QString path = pathValue.isString() ? pathValue.toString() : QStringLiteral(".");
    const LocalHttpRequest context = answerContext(request);
    // Shared by both kinds of search and copied into their deferred work. A cancelled search is
    // answered with 200 although its outcome is not ok, so clients have to read "ok" and
    // "cancelled" in the body and not rely on the status.
    const auto answer = [context](const WorkspaceSearchOutcome &outcome, bool regexCode) {
        if (outcome.ok || outcome.cancelled)
            return ok(context, searchOutcomeJson(outcome));
        // Mistakes in the request itself give 400, other failures 409. A bad expression counts as
        // the client's mistake only for grep, which passes true; the file search passes false.
        const bool bad = outcome.error_code == QLatin1String("invalid_input")
            || (regexCode && outcome.error_code == QLatin1String("invalid_regex"));
        return bad ? error(context, 400, "Bad Request", outcome.error_code, outcome.error_message)
                   : error(context, 409, "Conflict", outcome.error_code, outcome.error_message);
    };
    if (grep) {
        WorkspaceGrepQuery query;
        query.query = text(body, "query");
        query.path = path;
        query.regex = body.value(QStringLiteral("regex")).toBool(false);
        query.case_sensitive = body.value(QStringLiteral("case_sensitive")).toBool(false);
        query.max_results = integer(body, "max_results", 200);
        // The default of 524288 also applies when the value is not a whole number, for instance
        // the text "1000".
        query.max_file_bytes = body.value(QStringLiteral("max_file_bytes")).toInteger(524288);
        query.include_glob = text(body, "include_glob");
        const QString output = text(body, "output");
        // An unknown or missing "output" falls back to lines and is not refused.
        query.output = output == QLatin1String("files") ? WorkspaceGrepOutput::Files
            : output == QLatin1String("counts")         ? WorkspaceGrepOutput::Counts
                                                        : WorkspaceGrepOutput::Lines;
        // A negative offset is raised to 0: -5 starts at the first result.
        query.offset = std::max(integer(body, "offset", 0), 0);
        query.totals = body.value(QStringLiteral("totals")).toBool(false);
        query.multiline = body.value(QStringLiteral("multiline")).toBool(false);
        query.type = text(body, "type");
        // The query is complete before it is copied into the work, and the search object is made
        // inside it, so nothing of this function's stack is used later. The workspace is a plain
        // pointer and has to outlive the work.
        return LocalApiReply::later([workspace, query, answer] {
            return answer(WorkspaceSearch(workspace).grep(query, {}), true);
        });
    }
    WorkspaceFileQuery query;
    query.pattern = text(body, "pattern");
    query.path = path;
    // File names have their own default of 2000 results, ten times that of grep.
    query.max_results = integer(body, "max_results", 2000);
    return LocalApiReply::later([workspace, query, answer] {
        return answer(WorkspaceSearch(workspace).findFiles(query, {}), false);
    });
}

// A client can name only watchers under its own token; this program's own
// is "", never this.
QString LocalApiServer::watcherKey(const QString &client, const QString &named)
{
    // The NUL separates the two parts: client "abc" and name "ed" give "abc", NUL, "ed". Even with
    // both parts empty the key is one NUL, and so differs from the empty key.
    return client + QChar(u'\0') + named;
}

namespace {
// A longer name is refused, never cut: cut, it would be another reader's.
constexpr qsizetype kMaxWatcherNameUnits = 128;

LocalApiReply watcherNameTooLong(const LocalHttpRequest &request)
{
    return badRequest(request, QStringLiteral("watcher_name_too_long"),
                      QStringLiteral("A watcher name has at most %1 characters.").arg(kMaxWatcherNameUnits));
}
} // namespace

bool LocalApiServer::watcherNameFits(const QString &named)
{
    // Size counts UTF-16 units, so a character outside the basic plane uses two: 64 such
    // characters just fit. The watch routes refuse a longer name, while an event stream naming one
    // still opens, only without a watcher tied to it.
    return named.size() <= kMaxWatcherNameUnits;
}

// Sets the lease time of a name that is already held and does nothing for an unknown one. A stream
// that opens before its reader's first watch therefore takes up no place under the cap.
void LocalApiServer::renewWatcher(const QString &key) const
{
    const QString client = key.section(QChar(u'\0'), 0, 0);
    if (auto names = watcherNames.find(client); names != watcherNames.end()) {
        if (auto held = names->find(key); held != names->end())
            *held = clock.elapsed();
    }
}

// Streams are kept by socket, so more than one can name the same watcher, and the values have to
// be searched. One match is enough to keep the name from lapsing.
bool LocalApiServer::streamNamesWatcher(const QString &key) const
{
    return std::any_of(wsStreamWatchers.cbegin(), wsStreamWatchers.cend(),
                       [&key](const QString &named) { return named == key; });
}

// Frees the client's names whose lease has run out and which no open stream names. It is called
// only when a new name finds the cap reached, so a lapsed name can stay held until then.
void LocalApiServer::freeLapsedWatchers(const QString &client) const
{
    const qint64 now = clock.elapsed();
    // Works on a copy, since freeWatcher below removes names from the member and may erase the
    // client's whole group. For a client without names the copy is empty and nothing happens.
    const QHash<QString, qint64> names = watcherNames.value(client);
    QStringList lapsed;
    for (auto [key, renewed] : names.asKeyValueRange()) {
        // The bound is inclusive: with a lease of 1000 ms, a name renewed at 5000 has lapsed at
        // 6000 but not at 5999. An open stream protects its name however old the last renewal is.
        if (now - renewed >= watcherLeaseMs && !streamNamesWatcher(key))
            lapsed.append(key);
    }
    for (const QString &key : std::as_const(lapsed))
        freeWatcher(key);
}

// Acts only when the workspace is no longer open; after any other change the names stay held and
// keep counting towards the cap.
void LocalApiServer::onWorkspaceChanged()
{
    // Closing gives up every watch of the workspace, so every name goes too.
    if (core && core->workspace() && !core->workspace()->isOpen())
        watcherNames.clear();
}

// Gives up a name and its watches together, so the count for the cap and the backend's watches do
// not drift apart. Reached from a closing stream, a lapsed lease and the unwatch route.
void LocalApiServer::freeWatcher(const QString &key) const
{
    const QString client = key.section(QChar(u'\0'), 0, 0);
    if (auto names = watcherNames.find(client); names != watcherNames.end()) {
        names->remove(key);
        // An empty group is erased, or each client that ever watched something would leave an
        // entry behind.
        if (names->isEmpty())
            watcherNames.erase(names);
    }
    // The backend is told even if the name was not in the table. With no core, workspace or
    // backend the name is still removed above, and there is nothing more to do.
    if (WorkspaceService *workspace = core ? core->workspace() : nullptr) {
        if (IFileBackend *backend = workspace->fileBackend())
            backend->unwatchAllOf(key);
    }
}

// Answers at once instead of deferring its work as the searches do, so the cap check, the watch
// and the entry in watcherNames happen in one go with no other route of this thread in between.
LocalApiReply LocalApiServer::routeWatch(const LocalHttpRequest &request) const
{
    if (!isMethod(request, "POST"))
        return methodNotAllowed(request, QStringLiteral("Use POST"));
    WorkspaceService *workspace = core->workspace();
    if (!workspace)
        return notReady(request);
    if (!workspace->isOpen())
        return LocalApiReply::now(error(request, 409, "Conflict", QStringLiteral("workspace_required"),
                                        QStringLiteral("Open a workspace first.")));
    if (QByteArray refusal = permissionRefusal(request, QStringLiteral("fs.read")); !refusal.isEmpty())
        return LocalApiReply::now(refusal);
    QJsonObject body;
    if (QByteArray refusal = readJsonBody(request, &body); !refusal.isEmpty())
        return LocalApiReply::now(refusal);
    // Must come before "path" is read below, because this is what puts a path given by its bytes
    // under that key.
    if (!takeBytePaths(&body))
        return LocalApiReply::now(badBytePath(request));
    IFileBackend *backend = workspace->fileBackend();
    if (!backend)
        return LocalApiReply::now(error(request, 500, "Internal Server Error", QStringLiteral("unavailable"),
                                        QStringLiteral("File backend missing")));
    const QJsonValue pathValue = body.value(QStringLiteral("path"));
    const QString path = pathValue.isString() ? pathValue.toString() : QStringLiteral(".");
    const PathResolveResult resolved = workspace->resolvePath(path, PathAccess::Read);
    if (!resolved.ok)
        return badRequest(request, resolved.code, resolved.message);
    // A missing or non-string name reads as empty, which is a valid name: all requests of a client
    // that name no watcher share one set of watches and one place under the cap.
    const QString named = body.value(QStringLiteral("watcher")).toString();
    if (!watcherNameFits(named))
        return watcherNameTooLong(request);
    const QString client = currentClient();
    const QString key = watcherKey(client, named);
    // A new name past the cap first makes room from readers gone without a
    // word (a poller that crashed); a living reader's watches are never
    // dropped, so with none gone the new name is refused.
    const auto heldAlready = [this, &client, &key] { return watcherNames.value(client).contains(key); };
    // The cap matters only for new names. A client at the cap can still add watches under, or
    // renew, a name it holds; only one more name is refused.
    const auto full = [this, &client] { return watcherNames.value(client).size() >= kMaxWatchersPerClient; };
    if (!heldAlready() && full())
        freeLapsedWatchers(client);
    // Both conditions are asked afresh, since freeing lapsed names may have made room. They read
    // the member at each call, so the earlier answer is not reused.
    if (!heldAlready() && full()) {
        return LocalApiReply::now(
            error(request, 429, "Too Many Requests", QStringLiteral("too_many_watchers"),
                  QStringLiteral("This client holds watches under %1 names at most; give one up first.")
                      .arg(kMaxWatchersPerClient)));
    }
    bool added = false;
    // The watch is set before the name is recorded, so a watch that fails leaves no new name
    // behind and uses up no place under the cap.
    const FileIoResult watched = backend->watchFor(resolved.absolutePath, key, &added);
    if (!watched.ok)
        return badRequest(request, watched.code, watched.message);
    // Insert replaces the time of a name already there, so repeating the same watch request renews
    // the lease. This is how a reader without an event stream keeps its name from lapsing.
    watcherNames[client].insert(key, clock.elapsed());
    // "added": the caller did not hold this watch in place before, so what
    // changed before it was not seen.
    return LocalApiReply::now(ok(request, withNameBytes(QJsonObject{{QStringLiteral("ok"), true},
                                                                    {QStringLiteral("path"), resolved.relativePath},
                                                                    {QStringLiteral("added"), added}})
                                              .toObject()));
}

// Asks for neither an open workspace nor the read permission, so a client can still give its
// watches up after losing either one.
LocalApiReply LocalApiServer::routeUnwatchAll(const LocalHttpRequest &request) const
{
    if (!isMethod(request, "POST"))
        return methodNotAllowed(request, QStringLiteral("Use POST"));
    // Only the caller's own watches go: every other client's, and the
    // host's own, stay. An empty body is an older client's.
    const QJsonObject body = QJsonDocument::fromJson(request.body).object();
    // A body that is empty or not a JSON object parses to an empty object, so the name is empty
    // and the watches set without a name are the ones given up.
    const QString named = body.value(QStringLiteral("watcher")).toString();
    if (!watcherNameFits(named))
        return watcherNameTooLong(request);
    // Succeeds whether or not the name held anything, so a client can repeat the request without
    // getting an error.
    freeWatcher(watcherKey(currentClient(), named));
    return LocalApiReply::now(ok(request, QJsonObject{{QStringLiteral("ok"), true}}));
}
