/*
 * Collects skills from several root folders and turns them into a text block sized to a token
 * budget. buildCatalogForWorkspace runs the whole path: load first copies bundled skills into the
 * user root, then scans the roots in order, and buildCatalog renders the merged list, giving up
 * detail step by step to fit. Order carries meaning throughout: an earlier root wins a name clash,
 * and the last unpinned skills are the first to be dropped. Nothing is cached between calls, so
 * each load reads the folders again. Questions about roots and trust are passed on to SkillRoots.
 */
#include "core/context/skillsprovider.h"

#include "core/context/contextfiles.h"
#include "core/context/frontmatter.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

namespace {

using SkillRoots::kSkillFile;
// Counted in UTF-16 units and applied while parsing, so the catalogue steps start from the capped
// text.
constexpr int kMaxDescription = 1024;

// Copies a folder tree recursively but only fills gaps: a file already at the target keeps its
// content. Stops with false at the first failure and leaves what was copied so far, so a later
// call can carry on from there.
bool copySkillTree(const QString &source, const QString &target)
{
    const QDir from(source);
    if (!from.exists())
        return false;
    if (!QDir().mkpath(target))
        return false;
    const QFileInfoList entries = from.entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo &entry : entries) {
        const QString destination = QDir(target).filePath(entry.fileName());
        if (entry.isDir()) {
            if (!copySkillTree(entry.absoluteFilePath(), destination))
                return false;
        } else if (!QFileInfo::exists(destination)) {
            // QFile::copy refuses to overwrite and returns false, which is why existing files are
            // filtered out first. Without that test a second run over a partial copy would fail.
            if (!QFile::copy(entry.absoluteFilePath(), destination))
                return false;
        }
    }
    return true;
}

} // namespace

QList<SkillsProvider::SkillRoot> SkillsProvider::skillRoots(const QString &workspaceRoot)
{
    return SkillRoots::roots(workspaceRoot);
}

QString SkillsProvider::userSkillsRoot()
{
    return SkillRoots::userRoot();
}

QString SkillsProvider::projectSkillsRoot(const QString &workspaceRoot)
{
    return SkillRoots::projectRoot(workspaceRoot);
}

QString SkillsProvider::bundledSkillsRoot()
{
    return SkillRoots::bundledRoot();
}

// Deletion needs `found` to learn the root's origin, while isTrustedSkillPath only wants the yes
// or no and passes nullptr.
bool SkillsProvider::trustedSkillRoot(const QString &path, const QString &workspaceRoot, SkillRoot *found)
{
    return SkillRoots::trustedRoot(path, workspaceRoot, found);
}

bool SkillsProvider::isTrustedSkillPath(const QString &path, const QString &workspaceRoot)
{
    return SkillRoots::trustedRoot(path, workspaceRoot, nullptr);
}

// Rough estimate of four UTF-16 units per token, rounded up and at least 1: 8 units give 2, 9 give
// 3, and empty text still counts as 1.
int SkillsProvider::estimateTokens(const QString &text)
{
    return std::max<int>(1, int((text.size() + 3) / 4));
}

void SkillsProvider::ensureUserBundledSkills()
{
    const QString userRoot = userSkillsRoot();
    const QDir bundled(bundledSkillsRoot());
    if (userRoot.isEmpty() || !bundled.exists())
        return;
    const QStringList names = bundled.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString &name : names) {
        const QString target = QDir(userRoot).filePath(name);
        // The test looks for the skill file, not the folder, so a folder left without it by a
        // broken copy is completed on the next call. The result is dropped so that one failing
        // skill does not hold back the others.
        if (!QFileInfo::exists(QDir(target).filePath(kSkillFile)))
            (void)copySkillTree(bundled.filePath(name), target);
    }
}

SkillItem SkillsProvider::parseSkillFile(const QString &filePath) const
{
    SkillItem item;
    const QFileInfo info(filePath);
    item.path = info.absoluteFilePath();
    const FrontMatter::Document doc = FrontMatter::parse(ContextFiles::readHeadUtf8(item.path).text);
    item.name = FrontMatter::stringField(doc.fields, QStringLiteral("name"));
    // A file that gives no name takes its folder's: "skills/lint/SKILL.md" becomes "lint".
    if (item.name.isEmpty())
        item.name = QFileInfo(info.absolutePath()).fileName();
    item.description = FrontMatter::stringField(doc.fields, QStringLiteral("description"));
    item.globs = FrontMatter::stringListField(doc.fields, QStringLiteral("globs"));
    item.disableModelInvocation = FrontMatter::boolField(doc.fields, QStringLiteral("disable-model-invocation"), false);
    // Either spelling can set the flag; the underscore form is read only when the hyphen form did
    // not.
    if (!item.disableModelInvocation)
        item.disableModelInvocation =
            FrontMatter::boolField(doc.fields, QStringLiteral("disable_model_invocation"), false);
    if (item.description.size() > kMaxDescription)
        item.description.truncate(kMaxDescription);
    return item;
}

void SkillsProvider::scanSkillsDir(const QString &root, SkillsSnapshot *snapshot, bool pinned,
                                   bool skipDisabled, const QString &workspaceRoot) const
{
    if (!snapshot || root.isEmpty())
        return;
    // Recorded before the existence check, so a root that does not exist yet still reaches the
    // watch list and its later creation can be noticed.
    snapshot->watchPaths.append(root);
    const QDir dir(root);
    if (!dir.exists())
        return;
    const QFileInfoList folders = dir.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo &folder : folders) {
        snapshot->watchPaths.append(folder.absoluteFilePath());
        const QFileInfo file(QDir(folder.absoluteFilePath()).filePath(kSkillFile));
        if (!file.isFile())
            continue;
        snapshot->watchPaths.append(file.absoluteFilePath());
        // Checked before parsing, so a project skill that leads out of the workspace is not
        // parsed. An empty `workspaceRoot` turns the check off.
        if (!workspaceRoot.isEmpty() && !SkillRoots::projectSkillStaysInside(file.absoluteFilePath(), root, workspaceRoot))
            continue;
        SkillItem item = parseSkillFile(file.absoluteFilePath());
        item.pinned = pinned;
        if (skipDisabled && item.disableModelInvocation)
            continue;
        snapshot->skills.append(item);
    }
}

SkillsSnapshot SkillsProvider::load(const QString &workspaceRoot) const
{
    // Has to run before the scan, so that skills copied just now are found in the same load.
    ensureUserBundledSkills();
    SkillsSnapshot result;
    QSet<QString> takenPaths;
    QSet<QString> takenNames;
    QSet<QString> watched;
    for (const SkillRoot &root : skillRoots(workspaceRoot)) {
        SkillsSnapshot part;
        // Disabled skills are left out during the scan, so they do not claim a name, and a later
        // root's skill of the same name can still be listed.
        scanSkillsDir(root.path, &part, root.pinned, true,
                      root.origin == SkillOrigin::Project ? workspaceRoot : QString());
        for (const SkillItem &skill : std::as_const(part.skills)) {
            // Keys are lower-cased, so "Lint" and "lint" count as one skill and the first one
            // found stays.
            const QString pathKey = QDir::cleanPath(skill.path).toLower();
            const QString nameKey = skill.name.toLower();
            if (takenPaths.contains(pathKey) || takenNames.contains(nameKey))
                continue;
            takenPaths.insert(pathKey);
            takenNames.insert(nameKey);
            result.skills.append(skill);
        }
        // Paths of skipped skills are merged too, since editing such a file can change the next
        // result.
        for (const QString &path : std::as_const(part.watchPaths)) {
            if (!watched.contains(path)) {
                watched.insert(path);
                result.watchPaths.append(path);
            }
        }
    }
    return result;
}

QString SkillsProvider::renderSkillItem(const SkillItem &skill) const
{
    if (skill.description.trimmed().isEmpty())
        return QStringLiteral("<x tag=\"agent_skill\" fullPath=\"%1\"></x>").arg(FrontMatter::escapeXml(skill.path));
    // Both values go into one arg call, so a "%2" inside a path is not taken for a placeholder.
    return QStringLiteral("<x tag=\"agent_skill\" fullPath=\"%1\">%2</x>")
        .arg(FrontMatter::escapeXml(skill.path), FrontMatter::escapeXml(skill.description));
}

QString SkillsProvider::renderSection(const QList<SkillItem> &skills, const QString &readToolName,
                                      const QString &footer) const
{
    const QString tool = readToolName.trimmed();
    QStringList lines;
    lines << QStringLiteral("<agent_skills>")
          << QStringLiteral("When users ask you to perform tasks, check if any of the available skills below can "
                            "help complete the task more effectively. Skills provide specialized capabilities and "
                            "domain knowledge. To use a skill, read the skill file at the provided absolute path "
                            "using the %1, then follow the instructions within.")
                 .arg(tool)
          << QString()
          << QStringLiteral("When a skill is relevant, read and follow it IMMEDIATELY as your first action. NEVER "
                            "just announce or mention a skill without actually reading and following it.")
          << QString() << QStringLiteral("Only use skills listed below.") << QString()
          << QStringLiteral("<section title=\"available_skills\" description=\"Skills the agent can use. Use the %1 "
                            "with the provided absolute path to fetch full contents.\">")
                 .arg(tool);
    for (const SkillItem &skill : skills)
        lines << renderSkillItem(skill);
    if (!footer.trimmed().isEmpty())
        lines << footer.trimmed();
    lines << QStringLiteral("</section>") << QStringLiteral("</agent_skills>");
    return lines.join(QLatin1Char('\n'));
}

// Tries the full text, then shortened descriptions, then none, then fewer skills; `status` names
// the step that was reached. An empty list gives empty text, not an empty section.
SkillsCatalog SkillsProvider::buildCatalog(const QList<SkillItem> &skills, int tokenLimit,
                                           const QString &readToolName) const
{
    SkillsCatalog catalog;
    catalog.status = QStringLiteral("under_budget");
    if (skills.isEmpty())
        return catalog;
    // Two percent of the limit: 100000 tokens give 2000, while 30 gives 0 and is raised to 1. A
    // limit of zero or less means a fixed 4000. The product is taken in 64 bits because doubling a
    // large int could overflow.
    const int budget = tokenLimit <= 0 ? 4000 : std::max(1, int(qint64(tokenLimit) * 2 / 100));
    auto finish = [&](const QString &text, int included, int omitted, const char *status) {
        catalog.text = text;
        catalog.includedCount = included;
        catalog.omittedCount = omitted;
        catalog.status = QLatin1String(status);
        catalog.estimatedTokens = estimateTokens(text);
        return catalog;
    };

    const QString full = renderSection(skills, readToolName, QString());
    if (estimateTokens(full) <= budget)
        return finish(full, int(skills.size()), 0, "under_budget");

    // Works on a copy, so each trial cuts the original descriptions and not ones already cut.
    auto cut = [&](int cap) {
        QList<SkillItem> out = skills;
        for (SkillItem &skill : out) {
            if (skill.description.size() > cap)
                skill.description.truncate(cap);
        }
        return out;
    };
    // Binary search for the largest cap from 24 to 480 that fits. The first try is 252; if it
    // fits, the search goes on in 253 to 480, otherwise in 24 to 251. When no cap fits, `best` is
    // still 24 and the check after the loop fails.
    int low = 24;
    int high = 480;
    int best = 24;
    while (low <= high) {
        const int mid = (low + high) / 2;
        if (estimateTokens(renderSection(cut(mid), readToolName, QString())) <= budget) {
            best = mid;
            low = mid + 1;
        } else {
            high = mid - 1;
        }
    }
    QList<SkillItem> list = cut(best);
    const QString shortened = renderSection(list, readToolName, QString());
    if (estimateTokens(shortened) <= budget)
        return finish(shortened, int(skills.size()), 0, "shortened_descriptions");

    for (SkillItem &skill : list)
        skill.description.clear();
    const QString bare = renderSection(list, readToolName, QString());
    if (estimateTokens(bare) <= budget)
        return finish(bare, int(skills.size()), 0, "dropped_descriptions");

    QList<SkillItem> pinned;
    QList<SkillItem> others;
    for (const SkillItem &skill : std::as_const(list))
        (skill.pinned ? pinned : others).append(skill);
    // Pinned skills may not be dropped, so this text is returned even when it is over budget.
    if (others.isEmpty())
        return finish(renderSection(pinned, readToolName, QString()), int(pinned.size()), 0, "omitted_skills");

    int omitted = 0;
    QStringList folders;
    // Rebuilt in each round, because the footer takes up budget itself and can grow as folders are
    // added.
    auto footerFor = [&]() {
        if (omitted == 0)
            return QString();
        folders.removeDuplicates();
        return QStringLiteral("Additional skills omitted from this initial list (%1). Directories containing "
                              "omitted skills: %2.")
            .arg(QString::number(omitted), folders.join(QStringLiteral(", ")));
    };
    // Drops one skill at a time from the end: with A, B and C unpinned, C goes first, then B.
    while (!others.isEmpty()) {
        const QString text = renderSection(pinned + others, readToolName, footerFor());
        if (estimateTokens(text) <= budget)
            return finish(text, int(pinned.size() + others.size()), omitted, "omitted_skills");
        folders.append(QFileInfo(others.takeLast().path).absolutePath());
        ++omitted;
    }
    return finish(renderSection(pinned, readToolName, footerFor()), int(pinned.size()), omitted, "omitted_skills");
}

SkillsCatalog SkillsProvider::buildCatalogForWorkspace(const QString &workspaceRoot, int tokenLimit) const
{
    return buildCatalog(load(workspaceRoot).skills, tokenLimit, QStringLiteral("Read"));
}
