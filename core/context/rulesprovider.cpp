/*
 * Collects rule files from a workspace and writes them as one tagged text block of limited size.
 * load fills a snapshot in three steps: the rule folders, the fixed instruction files at the root,
 * then a walk for nested AGENTS.md files that relies on the second step to know what is already
 * taken. buildRulesXml sorts the requestable rules by the given paths into those shown in full and
 * those only listed, and sends the text through RulesBlock. The order of writing matters, because
 * later rules are the ones left out when room runs out. The provider's methods pass their state
 * through the snapshot.
 */
#include "core/context/rulesprovider.h"

#include "core/context/contextfiles.h"
#include "core/context/frontmatter.h"
#include "core/prefs/prefruntime.h"
#include "core/settings/userpreferences.h"
#include "core/settings/appsettings.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>

namespace {

// Both limits bound the walk in walkNested, which would otherwise visit the whole tree in a large
// workspace.
constexpr int kMaxNestedDepth = 8;
constexpr int kMaxNestedFiles = 40;

// Names folders the walk doesn't enter. The match is on the bare name, exact in letter case, at
// any depth, so src/build is skipped as well as build.
bool shouldSkipAgentsWalkDir(const QString &name)
{
    static const QSet<QString> kSkip = {
        QStringLiteral(".git"),   QStringLiteral("node_modules"), QStringLiteral(".venv"),
        QStringLiteral("venv"),   QStringLiteral("__pycache__"),  QStringLiteral("dist"),
        QStringLiteral("build"),  QStringLiteral("out"),          QStringLiteral("target"),
        QStringLiteral(".vorlex"), QStringLiteral(".rivode"),     QStringLiteral(".idea"),
        QStringLiteral(".vs"),    QStringLiteral("vendor"),       QStringLiteral("Pods"),
    };
    return kSkip.contains(name);
}

// The key by which repository files count as the same: paths differing only in letter case or in
// "." and ".." parts share one. It is for comparing only; the rules keep their real path.
QString pathKey(const QString &path)
{
    return QDir::cleanPath(path).toLower();
}

// The truncation marks count UTF-8 bytes, while the room in RulesBlock counts QString characters.
// This converts cut text so that it can be added to bytesNotShown.
qint64 utf8Size(QStringView text)
{
    return text.toUtf8().size();
}

// The lines of the rules block, kept under its cap: the fixed lines are few
// and short and always written; rule text is cut where the room ends, the
// rules after it are left out, and every cut is marked.
class RulesBlock final {
public:
    // With a cap below the fixed room, m_left starts negative and the first rule is already left
    // out; the signed type makes that work.
    explicit RulesBlock(qsizetype cap)
        : m_left(cap - kFixedRoom)
    {
    }

    // Fixed lines aren't charged to m_left, since their room was set aside in the constructor.
    // Text of variable length must go through rule or listed instead, or the cap no longer holds.
    void fixed(const QString &line) { m_lines << line; }

    // A rule written as its opening line, its text and its closing line.
    void rule(const QString &open, const QString &text, qint64 bytesNotShown, const QString &close)
    {
        // The 3 stands for the line feeds that join the opening line, the text and the closing
        // line to what follows.
        const qsizetype frame = open.size() + close.size() + 3;
        // Once one rule has been cut or left out, later ones are left out too, even if they are
        // short enough to fit. Their bytes are added up for markLeftOut.
        if (m_full || m_left < frame + kMarkerRoom) {
            m_full = true;
            m_leftOut += utf8Size(text) + bytesNotShown;
            return;
        }
        // Say m_left is 1000 and the frame 103: the room is 1000 - 103 - 64 = 833. A text of 900
        // characters is cut to 833, which leaves the 64 kept for its mark.
        const qsizetype room = m_left - frame - kMarkerRoom;
        qsizetype shown = text.size();
        if (shown > room) {
            shown = room;
            // Cutting between the two halves of a surrogate pair would leave half a character, so
            // the first half is dropped as well. The test for shown > 0 protects the index when
            // there is no room at all.
            if (shown > 0 && text.at(shown - 1).isHighSurrogate())
                --shown;
            bytesNotShown += utf8Size(QStringView(text).mid(shown));
            m_full = true;
        }
        m_lines << open << text.left(shown);
        m_left -= frame + shown;
        // The mark covers both losses: bytes not read from the file and text cut here. A rule that
        // fits whole still gets one if its file was only partly read.
        if (bytesNotShown > 0) {
            m_lines << ContextFiles::truncationMarker(bytesNotShown);
            m_left -= m_lines.last().size() + 1;
        }
        // The closing line is written after a cut as well, so the tags stay balanced.
        m_lines << close;
    }

    // A rule listed on one line; `text` is the rule text in it.
    void listed(const QString &line, const QString &text)
    {
        // A listed line is written whole or not at all, because a cut could break its tag or its
        // path.
        if (m_full || m_left < line.size() + 1 + kMarkerRoom) {
            m_full = true;
            m_leftOut += utf8Size(text);
            return;
        }
        m_lines << line;
        m_left -= line.size() + 1;
    }

    // Marks the rules left out since the last call.
    void markLeftOut()
    {
        if (m_leftOut > 0)
            m_lines << ContextFiles::truncationMarker(m_leftOut);
        // The count starts anew for each section, but m_full stays set, so later sections add only
        // their own marks.
        m_leftOut = 0;
    }

    [[nodiscard]] QString text() const { return m_lines.join(QLatin1Char('\n')); }

private:
    // Room kept for the fixed lines and the marks of left-out rules.
    static constexpr qsizetype kFixedRoom = 4096;
    // Room kept for the mark of a cut rule.
    static constexpr qsizetype kMarkerRoom = 64;

    QStringList m_lines;
    qsizetype m_left;
    qint64 m_leftOut = 0;
    // Set at the first cut and never cleared.
    bool m_full = false;
};

} // namespace

// Reads the rules from disk afresh on each call and returns them with the paths to watch. A blank
// root gives an empty snapshot.
RulesSnapshot RulesProvider::load(const QString &workspaceRoot) const
{
    RulesSnapshot snapshot;
    if (workspaceRoot.trimmed().isEmpty())
        return snapshot;
    const QDir root(workspaceRoot);
    // Names taken so far across both rule folders. The first folder wins: .vorlex/rules/style.mdc
    // hides .rivode/rules/Style.md, because the names are compared in lower case and without the
    // last suffix.
    QSet<QString> takenNames;
    for (const char *relative : {".vorlex/rules", ".rivode/rules"}) {
        const QString folder = root.filePath(QLatin1String(relative));
        // Recorded before the test for existence, so a folder that doesn't exist yet is on the
        // watch list too. Files are likewise recorded before the tests that may skip them.
        snapshot.watchPaths.append(folder);
        const QDir dir(folder);
        if (!dir.exists())
            continue;
        const QFileInfoList files =
            dir.entryInfoList({QStringLiteral("*.mdc"), QStringLiteral("*.md")},
                              QDir::Files | QDir::Readable, QDir::Name);
        for (const QFileInfo &file : files) {
            const QString path = file.absoluteFilePath();
            snapshot.watchPaths.append(path);
            // Checked before reading: a file that links out is never read.
            if (ContextFiles::leavesWorkspace(path, workspaceRoot))
                continue;
            const WorkspaceRule rule = parseMdcFile(path);
            // This drops only Always rules, since parseMdcFile gives a requestable rule at least
            // its file name as description. A dropped file doesn't take its name, so one of the
            // same name in the second folder still counts.
            if (rule.content.isEmpty() && rule.description.isEmpty())
                continue;
            const QString name = QFileInfo(rule.path).completeBaseName().toLower();
            if (takenNames.contains(name))
                continue;
            takenNames.insert(name);
            if (rule.kind == WorkspaceRule::Always)
                snapshot.alwaysRules.append(rule);
            else
                snapshot.requestableRules.append(rule);
        }
    }

    const QString rootPath = QFileInfo(workspaceRoot).absoluteFilePath();
    QList<const char *> repoFiles = {"AGENTS.md", ".vorlex/AGENTS.md", ".rivoderules", ".rivode/AGENTS.md"};
    // The settings pointer may be null, and the additional file names are then left out, just as
    // when the preference is off.
    const AppSettings *settings = PrefRuntime::settings();
    if (settings && settings->boolPref(QStringLiteral("import_third_party_configs")))
        repoFiles += {"CLAUDE.md", ".claude/CLAUDE.md", ".github/copilot-instructions.md"};
    for (const char *relative : repoFiles) {
        const QString path = root.filePath(QLatin1String(relative));
        if (QFileInfo::exists(path) && ContextFiles::leavesWorkspace(path, workspaceRoot))
            continue;
        // The scope is the workspace root, not the file's own folder: .vorlex/AGENTS.md applies to
        // the whole tree at depth 0. Missing files are left to appendRepoFile, which ignores them.
        appendRepoFile(&snapshot, path, rootPath, 0);
    }
    // Must follow the loop above, because the walk takes the files already in repoRules as seen.
    discoverNestedAgentsMd(&snapshot, workspaceRoot);
    return snapshot;
}

// Reads the head of one rule file and works out its kind and description. The part that was not
// read is carried along in bytesNotShown, so RulesBlock can mark it.
WorkspaceRule RulesProvider::parseMdcFile(const QString &path) const
{
    WorkspaceRule rule;
    rule.path = QFileInfo(path).absoluteFilePath();
    const ContextFiles::FileText file = ContextFiles::readHeadUtf8(rule.path);
    rule.bytesNotShown = file.bytesNotShown;
    const FrontMatter::Document doc = FrontMatter::parse(file.text);
    rule.description = FrontMatter::stringField(doc.fields, QStringLiteral("description"));
    rule.globs = FrontMatter::stringListField(doc.fields, QStringLiteral("globs"));
    rule.content = doc.body.trimmed();
    // An explicit alwaysApply decides alone, whatever the globs say. Without it, a rule with globs
    // is requestable and one without is always applied: a file with only globs set to *.cpp is
    // requestable, and plain text without fields is always applied.
    if (doc.fields.contains(QStringLiteral("alwaysApply")))
        rule.kind = FrontMatter::boolField(doc.fields, QStringLiteral("alwaysApply"), false)
            ? WorkspaceRule::Always
            : WorkspaceRule::Requestable;
    else
        rule.kind = rule.globs.isEmpty() ? WorkspaceRule::Always : WorkspaceRule::Requestable;

    // A requestable rule may be shown by its description alone, so it needs one. The first line
    // that is neither blank nor starts with # is used: "# Style", a blank line and "Use tabs."
    // give "Use tabs.". If there is none, the file name stands in.
    if (rule.kind == WorkspaceRule::Requestable && rule.description.isEmpty()) {
        const QStringList lines = rule.content.split(QLatin1Char('\n'));
        for (const QString &line : lines) {
            const QString t = line.trimmed();
            if (!t.isEmpty() && !t.startsWith(QLatin1Char('#'))) {
                rule.description = t.left(200);
                break;
            }
        }
        if (rule.description.isEmpty())
            rule.description = QFileInfo(rule.path).fileName();
    }
    return rule;
}

// Adds one instruction file unless it is missing, blank or already present. Only an added file
// goes on the watch list. It doesn't check whether the path leaves the workspace; load and
// walkNested do that before calling.
void RulesProvider::appendRepoFile(RulesSnapshot *snapshot, const QString &path, const QString &scopeDir,
                                   int depth) const
{
    if (!snapshot || !QFileInfo::exists(path))
        return;
    const ContextFiles::FileText file = ContextFiles::readHeadUtf8(path);
    const QString content = file.text.trimmed();
    if (content.isEmpty())
        return;
    const QString absolute = QFileInfo(path).absoluteFilePath();
    const QString key = pathKey(absolute);
    // Comparing by key keeps a file from being added twice under spellings that differ in letter
    // case.
    for (const WorkspaceRule &existing : std::as_const(snapshot->repoRules)) {
        if (pathKey(existing.path) == key)
            return;
    }
    WorkspaceRule rule;
    rule.kind = WorkspaceRule::Repo;
    rule.path = absolute;
    rule.content = content;
    // An empty scope means the folder that holds the file.
    rule.scopeDir = scopeDir.isEmpty() ? QFileInfo(absolute).absolutePath() : scopeDir;
    rule.depth = depth;
    rule.bytesNotShown = file.bytesNotShown;
    snapshot->repoRules.append(rule);
    snapshot->watchPaths.append(absolute);
}

void RulesProvider::discoverNestedAgentsMd(RulesSnapshot *snapshot, const QString &workspaceRoot) const
{
    if (!snapshot)
        return;
    const QString rootPath = QFileInfo(workspaceRoot).absoluteFilePath();
    QSet<QString> seen;
    // Seeds the walk with the files load has added, so they aren't counted against the limit of
    // 40.
    for (const WorkspaceRule &rule : std::as_const(snapshot->repoRules))
        seen.insert(pathKey(rule.path));
    int found = 0;
    walkNested(snapshot, rootPath, rootPath, 0, &seen, &found);
    // Sorts the whole list, root files included, so the order of repoFiles in load doesn't
    // survive. Shallow files come first, so the deepest are left out first when the block is full.
    // Paths are unique here, so the result is the same on each run.
    std::sort(snapshot->repoRules.begin(), snapshot->repoRules.end(),
              [](const WorkspaceRule &a, const WorkspaceRule &b) {
                  if (a.depth != b.depth)
                      return a.depth < b.depth;
                  return a.path < b.path;
              });
}

// Visits a folder, takes its AGENTS.md, then goes through its subfolders by name. seen and found
// are shared by the whole recursion, so the limit of 40 holds for the tree, not for each branch.
void RulesProvider::walkNested(RulesSnapshot *snapshot, const QString &rootPath, const QString &folder, int depth,
                               QSet<QString> *seen, int *found) const
{
    const QFileInfo folderInfo(folder);
    // These tests end the recursion: 40 files found, deeper than 8 levels, or not a folder. The
    // depth limit also ends a loop of links inside the workspace.
    if (*found > kMaxNestedFiles - 1 || depth > kMaxNestedDepth || !folderInfo.isDir())
        return;
    // Every folder above was checked, so only a link can lead out.
    if (depth > 0 && folderInfo.isSymLink() && ContextFiles::leavesWorkspace(folder, rootPath))
        return;
    const QDir dir(folder);
    const QString file = dir.filePath(QStringLiteral("AGENTS.md"));
    const QFileInfo fileInfo(file);
    if (fileInfo.isFile()) {
        const QString absolute = QFileInfo(file).absoluteFilePath();
        const QString key = pathKey(absolute);
        if (!seen->contains(key)) {
            const QString relative = QDir(rootPath).relativeFilePath(dir.absolutePath());
            // The root's own AGENTS.md belongs to load, so it is neither added nor counted here.
            if (relative != QLatin1String(".")) {
                // The depth is the number of folder names below the root: src/app/AGENTS.md has
                // the relative folder src/app and gets depth 2.
                const int segments = int(relative.split(QLatin1Char('/'), Qt::SkipEmptyParts).size());
                if (segments > 0) {
                    if (!fileInfo.isSymLink() || !ContextFiles::leavesWorkspace(absolute, rootPath))
                        appendRepoFile(snapshot, absolute, dir.absolutePath(), segments);
                    // A file counts as found even if it leads out of the workspace or
                    // appendRepoFile ignores it as blank, so the limit bounds the files examined,
                    // not only those added.
                    seen->insert(key);
                    ++*found;
                }
            }
        }
    }
    // Checked again because this folder's file may have been the fortieth, and to avoid listing
    // subfolders that the next call would refuse.
    if (depth == kMaxNestedDepth || *found > kMaxNestedFiles - 1)
        return;
    // Without QDir::Hidden in the filter, hidden folders aren't listed. Sorting by name makes it
    // predictable which files are found before the limit.
    const QStringList subfolders = dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString &name : subfolders) {
        if (shouldSkipAgentsWalkDir(name))
            continue;
        walkNested(snapshot, rootPath, dir.filePath(name), depth + 1, seen, found);
    }
}

// An empty path or an empty list of globs never matches, so a rule without globs is not pulled in
// by an open file.
bool RulesProvider::pathMatchesGlobs(const QString &path, const QStringList &globs)
{
    if (globs.isEmpty() || path.isEmpty())
        return false;
    QString slashed = path;
    // Globs are written with forward slashes, so backslashes are turned first; the file name is
    // then taken from the same form.
    slashed.replace(QLatin1Char('\\'), QLatin1Char('/'));
    // Loose on purpose: a glob may match the whole path, the file name alone,
    // or occur inside the path.
    return UserPreferences::matchesGlobList(slashed, globs)
        || UserPreferences::matchesGlobList(QFileInfo(slashed).fileName(), globs);
}

// Writes the block in a fixed order: always rules, rules matched by a path, listed rules, then
// repository rules. Returns an empty string when the snapshot has no rules.
QString RulesProvider::buildRulesXml(const RulesSnapshot &snapshot, const QStringList &paths) const
{
    if (snapshot.alwaysRules.isEmpty() && snapshot.requestableRules.isEmpty() && snapshot.repoRules.isEmpty())
        return {};
    QList<WorkspaceRule> matched;
    QList<WorkspaceRule> onRequest;
    for (const WorkspaceRule &rule : snapshot.requestableRules) {
        bool hit = false;
        // One path matching one glob is enough to show the rule in full. Without paths, all
        // requestable rules are only listed with their description.
        if (!rule.globs.isEmpty() && !paths.isEmpty()) {
            for (const QString &path : paths) {
                if (pathMatchesGlobs(path, rule.globs)) {
                    hit = true;
                    break;
                }
            }
        }
        (hit ? matched : onRequest).append(rule);
    }

    RulesBlock block(kMaxBlockChars);
    block.fixed(QStringLiteral("<rules>"));
    block.fixed(QStringLiteral("The rules section has a number of possible rules/memories/context that you should "
                               "consider. In each subsection, we provide instructions about what information the "
                               "subsection contains and how you should consider/follow the contents of the "
                               "subsection."));
    block.fixed(QStringLiteral("AGENTS.md semantics: each AGENTS.md scopes the directory tree rooted at its folder. "
                               "For every file you touch, obey AGENTS.md files whose scope includes that path. "
                               "More-nested AGENTS.md files take precedence on conflict. Direct system, harness, and "
                               "user instructions override AGENTS.md."));
    const QString closeAlways = QStringLiteral("</always_applied_workspace_rule>");
    if (!snapshot.alwaysRules.isEmpty() || !matched.isEmpty()) {
        block.fixed(QString());
        block.fixed(QStringLiteral("<always_applied_workspace_rules description=\"These are workspace-level rules that "
                                   "the agent must always follow.\">"));
        for (const WorkspaceRule &rule : snapshot.alwaysRules)
            block.rule(QStringLiteral("<always_applied_workspace_rule name=\"%1\">")
                           .arg(FrontMatter::escapeXml(rule.path)),
                       rule.content, rule.bytesNotShown, closeAlways);
        for (const WorkspaceRule &rule : std::as_const(matched))
            block.rule(QStringLiteral("<always_applied_workspace_rule name=\"%1\" reason=\"glob_match_open_files\">")
                           .arg(FrontMatter::escapeXml(rule.path)),
                       rule.content, rule.bytesNotShown, closeAlways);
        // Called before the section's closing tag, so the mark stands inside the section whose
        // rules were left out.
        block.markLeftOut();
        block.fixed(QStringLiteral("</always_applied_workspace_rules>"));
    }
    if (!onRequest.isEmpty()) {
        block.fixed(QString());
        block.fixed(QStringLiteral("<agent_requestable_workspace_rules description=\"These are workspace-level rules "
                                   "that the agent should follow. Use the Read tool with the provided absolute path "
                                   "to fetch full contents.\">"));
        // The description is passed a second time unescaped, so a left-out rule counts by its own
        // bytes and not by the longer escaped form.
        for (const WorkspaceRule &rule : std::as_const(onRequest))
            block.listed(QStringLiteral("<agent_requestable_workspace_rule fullPath=\"%1\">%2"
                                        "</agent_requestable_workspace_rule>")
                             .arg(FrontMatter::escapeXml(rule.path), FrontMatter::escapeXml(rule.description)),
                         rule.description);
        block.markLeftOut();
        block.fixed(QStringLiteral("</agent_requestable_workspace_rules>"));
    }
    // These come last in the block, so they are the first to lose room when the rules before them
    // are long.
    for (const WorkspaceRule &rule : snapshot.repoRules) {
        const QString scope = rule.scopeDir.isEmpty() ? QFileInfo(rule.path).absolutePath() : rule.scopeDir;
        // The line feed in front leaves an empty line before each rule.
        block.rule(QStringLiteral("\n<repo_specific_rule description=\"Repository instruction file. Scope: directory "
                                  "tree rooted at %1 (depth %2). Nested AGENTS.md closer to a file wins for that "
                                  "file.\">")
                       .arg(FrontMatter::escapeXml(scope), QString::number(rule.depth)),
                   rule.content, rule.bytesNotShown, QStringLiteral("</repo_specific_rule>"));
    }
    block.markLeftOut();
    block.fixed(QStringLiteral("</rules>"));
    return block.text();
}

QString RulesProvider::buildRulesXml(const RulesSnapshot &snapshot) const
{
    // With no paths, no globs can match, so the matched group stays empty.
    return buildRulesXml(snapshot, {});
}

QString RulesProvider::buildRulesXml(const QString &workspaceRoot) const
{
    // Loads from disk on each call; a caller that already holds a snapshot should use the other
    // overloads.
    return buildRulesXml(load(workspaceRoot), {});
}
