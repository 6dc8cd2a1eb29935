/*
 * Walks a folder through a file backend into a tree of DirNode records, then prints that tree as
 * indented text held to a character limit. list() checks the path, sets up ignore rules and link
 * roots and starts the clock before walkDir() fills the tree depth first, adding each subfolder's
 * counts to its parent. One WalkState serves the whole recursion, so the limits on time, files and
 * listings span the call and not a single folder. A folder that could not be read in full is
 * marked incomplete, and formatDir() shows it collapsed. Text that comes out too long is formatted
 * again from the same tree with less detail, without a second walk.
 */
#include "core/tools/rivode/rivodels.h"

#include "core/prefs/prefruntime.h"
#include "core/workspace/ignorematcher.h"
#include "core/tools/fs/fsglobtool.h"
#include "core/app/filebackendpaths.h"
#include "core/workspace/ifilebackend.h"

#include <QDir>
#include <QElapsedTimer>
#include <QRegularExpression>

#include <algorithm>
#include <optional>

namespace RivodeLs {
namespace {

const QString kNoteTooLarge = QStringLiteral(
    "target_directory is too large (either too many children or their names are too long). Immediate children were "
    "truncated. Try doing more specific search or use terminal tool.");
const QString kNoteIgnored = QStringLiteral("File extension counts do not include files ignored by .gitignore.");
const QString kNoteTimedOut =
    QStringLiteral("\n\nNote: The operation timed out after 5 seconds. The result is incomplete.");

QRegularExpression globToRegex(const QString &glob)
{
    QRegularExpression expression(FsGlob::globExpression(glob));
    expression.optimize();
    return expression;
}

// One ignore glob, compiled once per call.
struct CompiledGlob {
    // Keeps an empty pattern when the glob is blank, which matches() takes to mean that nothing
    // matches.
    QRegularExpression whole;
    std::optional<QRegularExpression> folderItself;

    explicit CompiledGlob(const QString &raw)
    {
        QString glob = raw.trimmed();
        if (glob.isEmpty())
            return;
        if (!glob.startsWith(QLatin1String("**/")))
            glob.prepend(QStringLiteral("**/"));
        whole = globToRegex(glob);
        if (glob.endsWith(QLatin1String("/**")))
            folderItself = globToRegex(glob.chopped(3));
    }

    [[nodiscard]] bool matches(const QString &relativePath) const
    {
        // An empty regular expression matches every string, so without this test a blank glob
        // would hide all entries.
        if (relativePath.isEmpty() || whole.pattern().isEmpty())
            return false;
        if (whole.match(relativePath).hasMatch())
            return true;
        return folderItself && folderItself->match(relativePath).hasMatch();
    }
};

struct WalkState {
    IFileBackend *backend = nullptr;
    QList<CompiledGlob> ignoreGlobs;
    QElapsedTimer timer;
    int budgetMs = 1;
    // Both counters run over the whole walk and are never reset between folders.
    int fileEntries = 0;
    int dirListings = 0;
    int maxFileEntries = 12000;
    int maxDirListings = 4000;
    bool timedOut = false;

    // The workspace's ignore rules, over paths relative to workspaceRoot.
    std::optional<IgnoreMatcher> workspaceIgnore;
    // The listed folder's path below its workspace root, put before walk paths when the workspace
    // rules are asked; empty when the two are the same folder.
    QString workspaceRelativeBase;
    // Cleaned and canonical forms of the roots a folder link may lead into.
    QStringList allowedRoots;
    // Canonical paths of the folders being walked, outermost first.
    QStringList canonicalStack;
    // The listed folder lies inside the roots, so everything listed below it must too.
    bool confined = false;

    [[nodiscard]] bool budgetExpired()
    {
        // Once set, the flag stays set, so each folder still open in the recursion stops at its
        // next check.
        if (!timedOut && timer.elapsed() > budgetMs)
            timedOut = true;
        return timedOut;
    }
};

QString joinRelative(const QString &base, const QString &name)
{
    return base.isEmpty() ? name : base + QLatin1Char('/') + name;
}

QString extensionOf(const QString &name)
{
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // A dot at the very start or end gives no extension: "a.tar.gz" yields ".gz", while "Makefile"
    // and "name." yield an empty string, which extensionSummary() prints as "no-ext".
    if (dot <= 0 || dot == name.size() - 1)
        return QString();
    return name.mid(dot);
}

bool insideAny(const QString &path, const QStringList &roots)
{
    for (const QString &root : roots) {
        if (filePathInsideRoot(path, root))
            return true;
    }
    return false;
}

// A folder link is walked only into the workspace, and never back into a
// folder that is already being walked.
bool mayEnterLink(const WalkState &state, const FileListEntry &entry)
{
    const QString target = entry.canonicalPath;
    // Without a canonical path there is no telling where the link leads, so it is refused.
    if (target.isEmpty() || !insideAny(target, state.allowedRoots))
        return false;
    for (const QString &open : state.canonicalStack) {
        // The open folder is the one tested for lying inside the target, not the reverse. With
        // /w/a/b open, a link to /w is refused because following it would come round to /w/a/b
        // again, while a link to /w/c may be followed.
        if (filePathInsideRoot(open, target))
            return false;
    }
    return true;
}

// Fills node from one folder and recurses into its subfolders. The complete flag speaks for the
// folder's own entries: a child that was cut short does not make its parent incomplete, so the
// parent can still be shown expanded.
void walkDir(WalkState &state, DirNode &node, const QString &absolutePath, const QString &relativePath)
{
    if (state.budgetExpired()) {
        node.complete = false;
        return;
    }
    if (state.dirListings >= state.maxDirListings) {
        node.complete = false;
        return;
    }
    ++state.dirListings;

    const QString workspaceRelative = joinRelative(state.workspaceRelativeBase, relativePath);
    // The folder's own rules have to be taken in before its entries are tested against the matcher
    // below.
    if (state.workspaceIgnore)
        state.workspaceIgnore->ingestDirectory(state.backend, absolutePath, workspaceRelative);

    FileIoResult listed = FileIoResult::success();
    FileListOptions listOptions{true, true};
    listOptions.undecodableApart = true;
    const QList<FileListEntry> entries = state.backend->list(absolutePath, listOptions, &listed);
    // An error that came along with some entries does not stop the walk; those entries are still
    // used.
    if (!listed.ok && !listed.code.isEmpty() && entries.isEmpty()) {
        node.complete = false;
        return;
    }
    node.undecodableNames = listed.undecodable;
    // A folder swapped for a link after its parent was listed shows its new
    // place in the canonical paths of what it holds.
    if (state.confined) {
        for (const FileListEntry &entry : entries) {
            // Links are passed over here since they may rightly point elsewhere; mayEnterLink()
            // judges the folder ones. A single other entry outside the roots drops the whole
            // folder before anything of it is recorded.
            if (!entry.isSymlink && !entry.canonicalPath.isEmpty()
                && !insideAny(entry.canonicalPath, state.allowedRoots)) {
                node.complete = false;
                return;
            }
        }
    }

    for (const FileListEntry &entry : entries) {
        if (state.budgetExpired()) {
            node.complete = false;
            break;
        }
        if (entry.name.isEmpty())
            continue;
        // Dot entries are set aside before the ignore rules are asked, so they are named in the
        // folder's note even if a glob covers them, and they are neither walked nor counted.
        if (entry.name.startsWith(QLatin1Char('.'))) {
            node.dotNames.append(entry.isDir ? entry.name + QLatin1Char('/') : entry.name);
            continue;
        }
        const QString childRelative = QDir::fromNativeSeparators(joinRelative(relativePath, entry.name));
        const bool ignoredByGlob = std::any_of(state.ignoreGlobs.cbegin(), state.ignoreGlobs.cend(),
                                               [&](const CompiledGlob &glob) { return glob.matches(childRelative); });
        // Skipping comes before any descent, so an ignored folder uses up no listing and adds
        // nothing to the counts.
        if (ignoredByGlob)
            continue;
        // The two rule sets use different bases. When "src" of the workspace is listed, its file
        // a/b.o is tested as "a/b.o" against the globs and as "src/a/b.o" here.
        if (state.workspaceIgnore
            && state.workspaceIgnore->ignores(joinRelative(state.workspaceRelativeBase, childRelative), entry.isDir))
            continue;
        const QString childAbsolute = entry.path.isEmpty() ? fileBackendJoin(absolutePath, entry.name) : entry.path;

        if (entry.isDir) {
            DirNode child;
            child.path = childAbsolute;
            child.name = entry.name;
            // A refused link still appears under its name; being incomplete and without counts, it
            // is printed with "..." after it.
            if (entry.isSymlink && !mayEnterLink(state, entry)) {
                child.complete = false;
            } else {
                // The push and the pop must enclose the recursion exactly, because mayEnterLink()
                // reads this list as the chain of folders now open.
                state.canonicalStack.append(entry.canonicalPath.isEmpty() ? childAbsolute : entry.canonicalPath);
                walkDir(state, child, childAbsolute, childRelative);
                state.canonicalStack.removeLast();
            }
            // Counts of an incomplete child are added too, so a total may be lower than what is on
            // disk. They must be read before the child is moved from below.
            node.fileCount += child.fileCount;
            for (auto it = child.extCounts.cbegin(); it != child.extCounts.cend(); ++it)
                node.extCounts[it.key()] += it.value();
            node.dirs.append(std::move(child));
            continue;
        }

        // Reaching the cap ends this folder, including subfolders that come later in its list. The
        // parent carries on with its own next entries until it meets a file or another limit.
        if (state.fileEntries >= state.maxFileEntries) {
            node.complete = false;
            break;
        }
        ++state.fileEntries;
        ++node.fileCount;
        node.files.append(FileNode{entry.name});
        node.extCounts[extensionOf(entry.name)] += 1;
    }
}

// One note naming entries of a folder that are not listed, empty when there are none.
QString unlistedNote(const QStringList &unlisted, const QString &why, const QString &indent)
{
    constexpr qsizetype kNamed = 20;
    if (unlisted.isEmpty())
        return {};
    QStringList names = unlisted;
    // Sorting comes before the cut, so the names kept are the first in order. With 23 entries the
    // note says "23 entries", names 20 and ends with "and 3 more".
    std::sort(names.begin(), names.end());
    const qsizetype more = names.size() - kNamed;
    if (more > 0)
        names.resize(kNamed);
    // The reason and the names go in through one arg() call, which fills both places in a single
    // pass, so a "%1" within a file name is not taken for a placeholder.
    QString text = indent + QStringLiteral("[%1 not shown (%2): %3")
                                .arg(unlisted.size() == 1 ? QStringLiteral("1 entry")
                                                          : QStringLiteral("%1 entries").arg(unlisted.size()))
                                .arg(why, names.join(QStringLiteral(", ")));
    if (more > 0)
        text += QStringLiteral(" and %1 more").arg(more);
    return text + QStringLiteral("]\n");
}

// The notes naming a folder's dot entries and its names that are not UTF-8.
QString dotNote(const DirNode &node, const QString &indent)
{
    return unlistedNote(node.dotNames, QStringLiteral("names beginning with \".\""), indent)
        + unlistedNote(node.undecodableNames,
                       QStringLiteral("names that are not valid UTF-8, which no path can name; undecodable bytes "
                                      "shown as \\xNN"),
                       indent);
}

struct ChildItem {
    bool isFile = false;
    QString name;
    // Points into the dirs list of the node being formatted, so that list must not change while
    // the item is in use; null for files.
    const DirNode *dir = nullptr;
};

// Prints a folder's heading line, then its children, then its notes. A negative expandDepth sets
// no limit, 0 keeps every subfolder collapsed and 1 opens one level.
QString formatDir(const DirNode &node, int depth, QChar separator, bool showSummaries, int expandDepth,
                  bool *summaryShown)
{
    const QString indentUnit = QStringLiteral("  ");
    QString out;
    if (depth == 0) {
        out += node.path;
        // A root such as "/" already ends in the separator and must not get a second one.
        if (!node.path.endsWith(separator))
            out += separator;
        out += QLatin1Char('\n');
    } else {
        out += indentUnit.repeated(depth) + QStringLiteral("- ") + node.name + separator + QLatin1Char('\n');
    }

    QList<ChildItem> children;
    children.reserve(node.files.size() + node.dirs.size());
    for (const FileNode &file : node.files)
        children.append(ChildItem{true, file.name, nullptr});
    for (const DirNode &dir : node.dirs)
        children.append(ChildItem{false, dir.name, &dir});
    // Files and folders are sorted together by name, in the order of the user's locale.
    std::sort(children.begin(), children.end(), [](const ChildItem &a, const ChildItem &b) {
        return QString::localeAwareCompare(a.name, b.name) < 0;
    });

    const QString childIndent = indentUnit.repeated(depth + 1);
    const bool mayExpand = expandDepth < 0 || depth < expandDepth;
    for (const ChildItem &child : children) {
        if (child.isFile) {
            out += childIndent + QStringLiteral("- ") + child.name + QLatin1Char('\n');
            continue;
        }
        const DirNode &dir = *child.dir;
        // An incomplete folder is not expanded even when some entries were read; it falls to a
        // summary such as "[3 files in subtree: 2 *.cpp, 1 *.h]", or to "..." when nothing was
        // counted.
        if (dir.complete && mayExpand) {
            out += formatDir(dir, depth + 1, separator, showSummaries, expandDepth, summaryShown);
        } else if (showSummaries && !dir.extCounts.isEmpty()) {
            out += childIndent + QStringLiteral("- ") + dir.name + separator + QLatin1Char('\n');
            out += childIndent + QStringLiteral("  [") + QString::number(dir.fileCount)
                + (dir.fileCount == 1 ? QStringLiteral(" file") : QStringLiteral(" files"))
                + QStringLiteral(" in subtree: ") + extensionSummary(dir) + QStringLiteral("]\n");
            // The flag is raised here but never lowered, so a caller that formats more than once
            // has to clear it before each try.
            if (summaryShown)
                *summaryShown = true;
        } else {
            out += childIndent + QStringLiteral("- ") + dir.name + separator + QStringLiteral("...\n");
        }
    }
    out += dotNote(node, childIndent);
    return out;
}

// Sets up the workspace's ignore rules and the roots a folder link may lead into.
void prepareWorkspace(WalkState &state, const QString &cleanedPath, const Options &options)
{
    QStringList roots;
    for (const QString &root : options.workspaceRoots) {
        if (!root.trimmed().isEmpty())
            roots.append(QDir::cleanPath(root));
    }
    if (roots.isEmpty() && !state.backend->root().trimmed().isEmpty())
        roots.append(QDir::cleanPath(state.backend->root()));

    QString owningRoot;
    for (const QString &root : std::as_const(roots)) {
        state.allowedRoots.append(root);
        // Link targets are compared in canonical form, so a root that is itself reached through a
        // link is kept in both forms.
        const QString canonical = state.backend->stat(root).canonicalPath;
        if (!canonical.isEmpty() && canonical != root)
            state.allowedRoots.append(QDir::cleanPath(canonical));
        // When several roots hold the folder, the first in the list owns it.
        if (owningRoot.isEmpty() && filePathInsideRoot(cleanedPath, root))
            owningRoot = root;
    }
    // Without any root the listed folder is the whole of what may be walked.
    if (state.allowedRoots.isEmpty()) {
        state.allowedRoots.append(cleanedPath);
        const QString canonical = state.backend->stat(cleanedPath).canonicalPath;
        if (!canonical.isEmpty())
            state.allowedRoots.append(QDir::cleanPath(canonical));
    }
    if (owningRoot.isEmpty())
        owningRoot = cleanedPath;

    IgnoreMatcher matcher =
        IgnoreMatcher::loadFromWorkspace(state.backend, owningRoot, PrefRuntime::ignoreLoadOptions());
    const QString base = fileBackendRelative(owningRoot, cleanedPath);
    // Folders between the root and the listed one bring their own rules.
    QString walked;
    const QStringList parts = base.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    // The last part is left out because walkDir() takes in the listed folder's rules itself: for
    // "a/b/c" this loop covers "a" and "a/b".
    for (qsizetype i = 0; i + 1 < parts.size(); ++i) {
        walked = joinRelative(walked, parts.at(i));
        matcher.ingestDirectory(state.backend, fileBackendJoin(owningRoot, walked), walked);
    }
    // A folder asked for by name is listed even when the rules leave it out.
    if (!base.isEmpty() && matcher.ignoresDirectory(base))
        return;
    // Stored only after the test above, so that a listed folder which the rules leave out is
    // walked with no workspace rules at all; otherwise they could empty its listing.
    state.workspaceIgnore = std::move(matcher);
    state.workspaceRelativeBase = base;
}

} // namespace

bool ignoreGlobMatches(const QString &relativePath, const QString &glob)
{
    return CompiledGlob(glob).matches(relativePath);
}

QString formatTree(const DirNode &root, bool showSummaries, int expandDepth, bool *summaryShown)
{
    const QChar separator = root.path.contains(QLatin1Char('\\')) ? QLatin1Char('\\') : QLatin1Char('/');
    return formatDir(root, 0, separator, showSummaries, expandDepth, summaryShown);
}

QString extensionSummary(const DirNode &node)
{
    QList<std::pair<int, QString>> pairs;
    for (auto it = node.extCounts.cbegin(); it != node.extCounts.cend(); ++it)
        pairs.append({it.value(), it.key()});
    // Highest count first, with ties settled by extension so the output does not vary. Counts of 5
    // .cpp, 2 .h, 2 without extension and 1 .md give "5 *.cpp, 2 *no-ext, 2 *.h, ...".
    std::sort(pairs.begin(), pairs.end(), [](const auto &a, const auto &b) {
        if (a.first != b.first)
            return a.first > b.first;
        return QStringView(a.second).compare(QStringView(b.second), Qt::CaseSensitive) < 0;
    });
    QStringList parts;
    for (qsizetype i = 0; i < pairs.size() && i < 3; ++i) {
        const QString ext = pairs.at(i).second.isEmpty() ? QStringLiteral("no-ext") : pairs.at(i).second;
        parts.append(QStringLiteral("%1 *%2").arg(pairs.at(i).first).arg(ext));
    }
    QString out = parts.join(QStringLiteral(", "));
    if (pairs.size() > 3)
        out += QStringLiteral(", ...");
    return out;
}

// A missing path or one that is not a folder sets error and leaves the text unset. Past those
// checks ok is set true, even when the listing was cut or ran out of time; the text and flags tell
// of that.
Result list(IFileBackend *backend, const QString &path, const Options &options)
{
    Result result;
    if (!backend || path.trimmed().isEmpty()) {
        result.error = QStringLiteral("Path is not a directory");
        return result;
    }
    const FileStat stat = backend->stat(path);
    if (!stat.exists) {
        result.error = path + QStringLiteral(" does not exist");
        return result;
    }
    if (!stat.isDir) {
        result.error = path + QStringLiteral(" is not a directory");
        return result;
    }

    const QString cleaned = QDir::cleanPath(path);
    WalkState state;
    state.backend = backend;
    for (const QString &glob : options.ignoreGlobs)
        state.ignoreGlobs.append(CompiledGlob(glob));
    state.budgetMs = qMax(1, options.timeBudgetMs);
    prepareWorkspace(state, cleaned, options);
    state.canonicalStack.append(stat.canonicalPath.isEmpty() ? cleaned : QDir::cleanPath(stat.canonicalPath));
    // Needs the roots from prepareWorkspace() and the first canonicalStack entry, so it follows
    // both. For a folder outside the roots the check on its entries is off, though links found
    // there must still lead into the roots.
    state.confined = insideAny(state.canonicalStack.first(), state.allowedRoots);
    // Has to run before walkDir(), whose first step reads the elapsed time.
    state.timer.start();

    DirNode root;
    root.path = QDir::toNativeSeparators(cleaned);
    root.name = fileBackendName(root.path);
    walkDir(state, root, cleaned, QString());
    result.timedOut = state.timedOut;

    // An incomplete root goes on to the general path, since a failed listing must not be reported
    // as an empty folder. A folder whose entries were all ignored does count as empty here.
    if (root.complete && root.files.isEmpty() && root.dirs.isEmpty()) {
        result.text = root.path;
        if (!root.path.endsWith(QLatin1Char('/')))
            result.text += QLatin1Char('/');
        result.text += root.dotNames.isEmpty() && root.undecodableNames.isEmpty()
            ? QStringLiteral("\n... no children found ...")
            : QStringLiteral("\n") + dotNote(root, QStringLiteral("  ")).chopped(1);
        if (result.timedOut)
            result.text += kNoteTimedOut;
        result.ok = true;
        return result;
    }

    // The limit governs the tree text; the "..." line and the notes are added afterwards and may
    // carry the result past it.
    const int limit = qMax(32, options.maxOutputChars);
    bool summaryShown = false;
    bool cut = false;
    // Three tries, each shorter: the full tree, then the top level with summaries, then the top
    // level without them. The flag is cleared each time so the .gitignore note goes with a text
    // that really shows counts.
    QString text = formatTree(root, true, -1, &summaryShown);
    if (text.size() > limit) {
        summaryShown = false;
        text = formatTree(root, true, 0, &summaryShown);
    }
    if (text.size() > limit) {
        summaryShown = false;
        text = formatTree(root, false, 0, &summaryShown);
    }
    if (text.size() > limit) {
        text.truncate(limit);
        // Cuts back to the last whole line so that no name is shown in part.
        const qsizetype lastFeed = text.lastIndexOf(QLatin1Char('\n'));
        if (lastFeed >= 1)
            text.truncate(lastFeed + 1);
        cut = true;
        result.truncated = true;
    }

    QStringList notes;
    if (cut || !root.complete) {
        text += QStringLiteral("    ...\n");
        notes.append(kNoteTooLarge);
    }
    if (summaryShown)
        notes.append(kNoteIgnored);
    if (notes.size() == 1)
        text += QStringLiteral("\nNote: ") + notes.first();
    else if (notes.size() == 2)
        text += QStringLiteral("\nNote:\n - ") + notes.at(0) + QStringLiteral("\n - ") + notes.at(1);
    if (result.timedOut)
        text += kNoteTimedOut;

    result.ok = true;
    result.text = text;
    return result;
}

} // namespace RivodeLs
