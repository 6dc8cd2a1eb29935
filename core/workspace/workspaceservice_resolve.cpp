// WorkspaceService::resolvePath: the one gate for every workspace path.

#include "core/workspace/workspaceservice.h"

#include "core/workspace/agentwritescope.h"
#include "core/workspace/conversationworkspace.h"
#include "core/prefs/prefruntime.h"
#include "core/app/filebackendpaths.h"
#include "core/workspace/ifilebackend.h"
#include "core/workspace/pathguard.h"
#include "core/workspace/runtimeoutput.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>
#include <QQueue>
#include <QUrl>

#ifdef Q_OS_UNIX
#include <pwd.h>
#include <unistd.h>
#endif

namespace {
constexpr int kMaxLinkHops = 40;
constexpr int kSuffixSearchLimit = 25000;
const QString kPathOutside = QStringLiteral("path_outside_workspace");
const QString kExtraPrefix = QStringLiteral("@extra/");

QString escapesMessage()
{
    return QCoreApplication::translate("WorkspaceService", "Path escapes the workspace root");
}

PathResolveResult refuse(const QString &code, const QString &message)
{
    PathResolveResult result;
    result.code = code;
    result.message = message;
    return result;
}

PathResolveResult accept(const QString &absolutePath, const QString &relativePath)
{
    PathResolveResult result;
    result.ok = true;
    result.absolutePath = absolutePath;
    result.relativePath = relativePath;
    return result;
}

// Plain concatenation: a relative input never turns absolute on the way, also
// when it looks like a drive letter or begins with "/" after "@extra/name".
QString joinUnder(const QString &base, const QString &relative)
{
    if (relative.isEmpty() || relative == QLatin1String("."))
        return QDir::cleanPath(base);
    return QDir::cleanPath(base + QLatin1Char('/') + relative);
}

struct Roots {
    QString root;
    QStringList extras;
    // The opened workspace's root, for its own runtime folders, also while a
    // conversation works in a worktree of its own.
    QString policyRoot;

    [[nodiscard]] QStringList all() const
    {
        QStringList out{root};
        for (const QString &folder : extras) {
            if (!out.contains(folder))
                out.append(folder);
        }
        return out;
    }

    [[nodiscard]] QString ownerOf(const QString &path) const
    {
        if (filePathInsideRoot(path, root))
            return root;
        for (const QString &folder : extras) {
            if (filePathInsideRoot(path, folder))
                return folder;
        }
        return {};
    }
};

PathResolveResult externalDecision(const QString &path, const Roots &roots, PathAccess access)
{
    // Only the runtime-path policy's exact folders count: a path that merely
    // contains such a segment elsewhere on disk is outside like any other.
    // They are there to be read back: a write there (a planted skill) would
    // reach every later run in every workspace.
    const bool readable = access == PathAccess::Read && PrefRuntime::isAgentRuntimePath(path, roots.policyRoot);
    if (readable || (!PrefRuntime::externalFileProtection() && QDir::isAbsolutePath(path))) {
        PathResolveResult result = accept(path, QStringLiteral("@external/%1").arg(path));
        result.runtimeFile = readable;
        return result;
    }
    return refuse(kPathOutside, escapesMessage());
}

bool skippedInSuffixSearch(const QString &relativePath)
{
    static const QStringList skipped = {
        QStringLiteral(".git"),       QStringLiteral(".vorlex"),     QStringLiteral("node_modules"),
        QStringLiteral("build"),      QStringLiteral("dist"),        QStringLiteral(".vs"),
        QStringLiteral("CMakeFiles"), QStringLiteral("__pycache__"), QStringLiteral(".cache"),
        QStringLiteral(".venv"),      QStringLiteral("venv"),
    };
    const QStringList parts = relativePath.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (const QString &part : parts) {
#ifdef Q_OS_WIN
        if (skipped.contains(part, Qt::CaseInsensitive))
#else
        if (skipped.contains(part))
#endif
            return true;
    }
    return false;
}

// The one entry of the workspace whose relative path ends with the suffix;
// empty when there is none or more than one.
QString suffixSearch(IFileBackend *backend, const QString &root, QString suffix)
{
    while (suffix.startsWith(QLatin1Char('/')))
        suffix.remove(0, 1);
    if (suffix.size() < 3 || !suffix.contains(QLatin1Char('/')))
        return {};
    const QString tail = QLatin1Char('/') + suffix;
    QString found;
    int seen = 0;
    QQueue<QString> pending;
    pending.enqueue(root);
    while (!pending.isEmpty()) {
        const QList<FileListEntry> entries = backend->list(pending.dequeue(), FileListOptions());
        for (const FileListEntry &entry : entries) {
            if (++seen > kSuffixSearchLimit)
                return found;
            if (entry.isHidden)
                continue;
            const QString relative = fileBackendRelative(root, entry.path);
            if (skippedInSuffixSearch(relative))
                continue;
            if (relative.compare(suffix, Qt::CaseInsensitive) == 0 || relative.endsWith(tail, Qt::CaseInsensitive)) {
                if (!found.isEmpty())
                    return {};
                found = entry.path;
            }
            if (entry.isDir && !entry.isSymlink)
                pending.enqueue(entry.path);
        }
    }
    return found;
}

// The home folder of a user of this machine, empty when there is no such user.
QString homeOfUser(const QString &name)
{
#ifdef Q_OS_UNIX
    const QByteArray user = name.toLocal8Bit();
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    QByteArray buffer(size > 0 ? size : 16384, Qt::Uninitialized);
    passwd entry{};
    passwd *found = nullptr;
    if (::getpwnam_r(user.constData(), &entry, buffer.data(), size_t(buffer.size()), &found) != 0 || !found
        || !found->pw_dir || !*found->pw_dir)
        return {};
    return QDir::cleanPath(QFile::decodeName(found->pw_dir));
#else
    Q_UNUSED(name);
    return {};
#endif
}

// Models write paths as a shell or an editor link would: "~/x", "file:///x".
// Taken as names, they would make folders called "~" and "file:" in the
// workspace.
bool expandInputForm(const QString &input, bool remote, QString *path, PathResolveResult *refused)
{
    const auto refuseWith = [refused](const QString &message) {
        if (refused)
            *refused = refuse(QStringLiteral("invalid_path"), message);
        return false;
    };
    // Byte for byte: a name may end in blanks or hold a line break.
    const QString &text = input;
    *path = text;
    if (text.startsWith(QLatin1String("file:"), Qt::CaseInsensitive)) {
        QUrl url(text, QUrl::TolerantMode);
        if (!url.isValid() || url.scheme().compare(QLatin1String("file"), Qt::CaseInsensitive) != 0)
            return refuseWith(QCoreApplication::translate("WorkspaceService", "Not a valid file URI: %1").arg(text));
        const QString host = url.host();
        if (!host.isEmpty() && host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) != 0)
            return refuseWith(QCoreApplication::translate("WorkspaceService", "A file URI of another host (%1) names "
                                                                              "no path here")
                                  .arg(host));
        url.setHost(QString());
        const QString local = url.toLocalFile();
        if (local.isEmpty() || !(QDir::isAbsolutePath(local) || local.startsWith(QLatin1Char('/'))))
            return refuseWith(
                QCoreApplication::translate("WorkspaceService", "A file URI must name an absolute path: %1").arg(text));
        *path = local;
        return true;
    }
    if (!text.startsWith(QLatin1Char('~')))
        return true;
    const qsizetype slash = text.indexOf(QLatin1Char('/'));
    const QString name = text.mid(1, slash < 0 ? -1 : slash - 1);
    const QString rest = slash < 0 ? QString() : text.mid(slash);
    if (name.isEmpty()) {
        // The home folder the program knows is this machine's.
        if (remote)
            return refuseWith(QCoreApplication::translate("WorkspaceService",
                                                          "A home folder path (~) names no path on a remote "
                                                          "workspace: give the full path"));
        const QString home = QDir::cleanPath(QDir::homePath());
        if (home.isEmpty() || home == QLatin1String("/"))
            return refuseWith(QCoreApplication::translate("WorkspaceService", "The home folder (~) is not known"));
        *path = home + rest;
        return true;
    }
    // "~name" of no user of this machine is an ordinary name, as in a shell
    // ("~$report.docx", "~backup").
    if (remote)
        return true;
    const QString home = homeOfUser(name);
    if (!home.isEmpty())
        *path = home + rest;
    return true;
}

bool unsuitableMappingBase(const QString &dir, const QString &root)
{
    if (dir.isEmpty() || filePathsEqual(dir, root) || dir == QLatin1String("/"))
        return true;
    const QString home = PathGuard::normalize(QDir::homePath());
    // From the home folder or a folder above the workspace, any path of the
    // machine would look like a workspace path.
    return (!home.isEmpty() && filePathsEqual(dir, home)) || filePathInsideRoot(root, dir);
}

// Models write absolute paths as if the workspace were the current or the
// program's directory; maps such a path into the workspace. Empty: no mapping.
QString foreignPathMapping(const QString &path, const Roots &roots, IFileBackend *backend)
{
    QStringList bases;
    if (QCoreApplication::instance())
        bases.append(PathGuard::normalize(QCoreApplication::applicationDirPath()));
    bases.append(PathGuard::normalize(QDir::currentPath()));
    QString suffix;
    for (const QString &dir : std::as_const(bases)) {
        if (unsuitableMappingBase(dir, roots.root) || !filePathInsideRoot(path, dir))
            continue;
        suffix = fileBackendRelative(dir, path);
        while (suffix.startsWith(QLatin1Char('/')))
            suffix.remove(0, 1);
        if (suffix == QLatin1String("."))
            suffix.clear();
        break;
    }
    if (suffix.isEmpty())
        return {};
    const QString mapped = joinUnder(roots.root, suffix);
    if (roots.ownerOf(mapped).isEmpty())
        return {};
    if (backend->stat(mapped).exists)
        return mapped;
    const QString found = suffixSearch(backend, roots.root, suffix);
    if (!found.isEmpty() && !roots.ownerOf(found).isEmpty())
        return found;
    return mapped;
}
}

bool WorkspaceService::expandPathInput(const QString &input, QString *path, PathResolveResult *refused) const
{
    bool remote = false;
    {
        QMutexLocker lock(&m_mutex);
        remote = m_fileBackend && m_fileBackend->isRemote();
    }
    QString expanded;
    const bool ok = expandInputForm(input, remote, &expanded, refused);
    if (path)
        *path = ok ? expanded : QString();
    return ok;
}

// The part of `input` before each "." or ".." component and before a
// trailing separator: the system resolves each of them as a folder, so
// "r.txt/." and "r.txt/" name no file, they fail as "not a directory".
static QStringList folderPrefixes(const QString &input)
{
#ifdef Q_OS_WIN
    const QString text = QString(input).replace(QLatin1Char('\\'), QLatin1Char('/'));
#else
    const QString &text = input;
#endif
    QStringList prefixes;
    qsizetype start = 0;
    while (start <= text.size()) {
        qsizetype cut = text.indexOf(QLatin1Char('/'), start);
        if (cut < 0)
            cut = text.size();
        const QStringView part = QStringView(text).sliced(start, cut - start);
        const bool trailing = part.isEmpty() && cut == text.size() && start > 0;
        if (start > 0 && (part == u"." || part == u".." || trailing)) {
            const QString prefix = text.left(start - 1);
            if (!prefix.isEmpty() && !prefix.endsWith(QLatin1Char('/')) && !prefixes.contains(prefix))
                prefixes.append(prefix);
        }
        start = cut + 1;
    }
    return prefixes;
}

PathResolveResult WorkspaceService::resolvePath(const QString &input, PathAccess access) const
{
    for (const QString &prefix : folderPrefixes(input)) {
        const PathResolveResult folder = resolvePathInRoots(prefix, PathAccess::Read);
        IFileBackend *backend = fileBackend();
        if (!folder.ok || !backend)
            continue;
        const FileStat st = backend->stat(folder.absolutePath);
        if (st.exists && !st.isDir)
            return refuse(QStringLiteral("not_a_directory"), tr("Not a directory: %1").arg(prefix));
    }
    PathResolveResult resolved = resolvePathInRoots(input, access);
    if (resolved.ok && access == PathAccess::Write && AgentWriteScope::refuses(resolved.absolutePath))
        return refuse(QLatin1String(AgentWriteScope::kRefusalCode),
                      tr("Writing inside a .git folder needs its own approval: git may run what is written there."));
    // Another conversation's log or spilled output answers as a file that is
    // not there, by its name and by a link to it alike.
    if (resolved.ok) {
        const RuntimeOutput::CallerView caller;
        if (caller.bound()) {
            const QString real = QFileInfo(resolved.absolutePath).canonicalFilePath();
            if (caller.hides(resolved.absolutePath) || (!real.isEmpty() && caller.hides(real)))
                return refuse(QStringLiteral("path_not_found"), tr("Path not found: %1").arg(input));
        }
    }
    return resolved;
}

PathResolveResult WorkspaceService::resolvePathInRoots(const QString &input, PathAccess access) const
{
    Roots roots;
    // Held for the stats and the walk: callers on worker threads resolve
    // while a remote closing may swap the backend out.
    std::shared_ptr<IFileBackend> held;
    {
        QMutexLocker lock(&m_mutex);
        roots.root = m_root;
        roots.extras = m_extraFolders;
        roots.policyRoot = m_root;
        held = m_backendHold;
    }
    IFileBackend *backend = held.get();
    const QString override = ConversationWorkspaces::instance()->scopedOverride();
    if (!override.isEmpty()) {
        roots.root = PathGuard::normalize(override);
        roots.extras.clear();
        // A client's folder is its workspace whole, policies included.
        if (!ConversationWorkspaceScope::clientRoot().isEmpty())
            roots.policyRoot = roots.root;
    }
    if (roots.root.isEmpty())
        return refuse(QStringLiteral("workspace_required"), tr("Open a workspace first via POST /v1/projects/open"));
    if (!backend)
        return refuse(QStringLiteral("unavailable"), tr("File backend missing"));

    if (filePathHasNul(input))
        return refuse(QStringLiteral("invalid_path"), tr("Path contains a NUL character"));
    QString text;
    PathResolveResult refused;
    if (!expandInputForm(input, backend->isRemote(), &text, &refused))
        return refused;
    if (filePathHasNul(text))
        return refuse(QStringLiteral("invalid_path"), tr("Path contains a NUL character"));
    // "/" stands for the root, but file:/// is the machine's root folder.
    if (text.isEmpty() || (text == QLatin1String("/") && input == text))
        text = QStringLiteral(".");

    QString candidate;
    if (text.startsWith(kExtraPrefix)) {
        const QString rest = text.mid(kExtraPrefix.size());
        const qsizetype slash = rest.indexOf(QLatin1Char('/'));
        const QString name = slash < 0 ? rest : rest.left(slash);
        const QString under = slash < 0 ? QString() : rest.mid(slash + 1);
        // The name the workspace shows each extra root under; a bare folder
        // name that several extra roots share names none of them.
        const QStringList all = roots.all();
        QString folder;
        QStringList byFolderName;
        for (const QString &extra : std::as_const(roots.extras)) {
            if (name.isEmpty())
                break;
            if (PathGuard::rootDisplayName(extra, roots.root, all).compare(kExtraPrefix + name, Qt::CaseInsensitive)
                == 0) {
                folder = extra;
                break;
            }
            if (fileBackendName(extra).compare(name, Qt::CaseInsensitive) == 0)
                byFolderName.append(extra);
        }
        if (folder.isEmpty() && byFolderName.size() == 1)
            folder = byFolderName.first();
        if (folder.isEmpty() && byFolderName.size() > 1)
            return refuse(kPathOutside, tr("Several @extra folders are named %1").arg(name));
        if (folder.isEmpty())
            return refuse(kPathOutside, tr("Unknown @extra folder"));
        candidate = joinUnder(folder, under);
    } else if (QDir::isAbsolutePath(text) || text.startsWith(QLatin1Char('/'))) {
        candidate = text;
    } else {
        candidate = joinUnder(roots.root, text);
    }

    QString path = filePathNormalize(candidate);
    QString owner = roots.ownerOf(path);
    if (owner.isEmpty()) {
        const QString mapped = foreignPathMapping(path, roots, backend);
        if (mapped.isEmpty())
            return externalDecision(path, roots, access);
        path = mapped;
        owner = roots.ownerOf(path);
    }

    for (int hops = 0;; ++hops) {
        const FileStat st = backend->stat(path);
        if (st.exists) {
            if (st.canonicalPath.isEmpty())
                return refuse(QStringLiteral("invalid_path"), tr("Unable to resolve path"));
            path = QDir::cleanPath(st.canonicalPath);
            owner = roots.ownerOf(path);
            if (owner.isEmpty())
                return externalDecision(path, roots, access);
            break;
        }
        if (st.errorCode == kPathOutside)
            return refuse(st.errorCode, st.errorMessage);
        if (st.isSymlink) {
            // A dangling link: a write would create its target, so the target
            // is what must lie inside.
            if (st.symlinkTarget.isEmpty() || hops >= kMaxLinkHops)
                return refuse(kPathOutside, escapesMessage());
            const QString target = st.symlinkTarget;
            path = QDir::isAbsolutePath(target) || target.startsWith(QLatin1Char('/'))
                ? QDir::cleanPath(target)
                : joinUnder(fileBackendParent(path), target);
            owner = roots.ownerOf(path);
            if (owner.isEmpty())
                return externalDecision(path, roots, access);
            continue;
        }
        const QString parent = fileBackendParent(path);
        const FileStat parentSt = backend->stat(parent);
        if (!parentSt.exists) {
            if (parentSt.errorCode == kPathOutside)
                return refuse(parentSt.errorCode, parentSt.errorMessage);
            return refuse(QStringLiteral("path_not_found"), tr("Parent directory does not exist"));
        }
        const QString parentPath = parentSt.canonicalPath.isEmpty() ? parent : parentSt.canonicalPath;
        if (parentPath.isEmpty())
            return refuse(QStringLiteral("invalid_path"), tr("Unable to resolve parent path"));
        path = joinUnder(parentPath, fileBackendName(path));
        owner = roots.ownerOf(path);
        if (owner.isEmpty())
            return externalDecision(path, roots, access);
        break;
    }

    QString relative = fileBackendRelative(owner, path);
    if (relative == QLatin1String("."))
        relative.clear();
    const QString rootName = owner == roots.root ? QString() : PathGuard::rootDisplayName(owner, roots.root, roots.all());
    // An extra root's own folder is shown with its trailing slash.
    if (!rootName.isEmpty() && relative.isEmpty())
        return accept(path, rootName + QLatin1Char('/'));
    return accept(path, PathGuard::displayPath(rootName, relative));
}
