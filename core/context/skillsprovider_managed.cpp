/*
 * Lists, creates and deletes skills on disk for the settings page. Listing goes through the same
 * root order and scan as loading, but keeps disabled skills and marks built-in ones as read-only.
 * Creation turns the typed name into a folder name and writes a starter SKILL.md, while deletion
 * first asks the trust rule which root the path belongs to. Failures come back as a message for
 * the user.
 */
#include "core/context/skillsprovider.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSet>

QList<SkillsProvider::ManagedSkill> SkillsProvider::listManagedSkills(const QString &workspaceRoot)
{
    const SkillsProvider provider;
    QList<ManagedSkill> out;
    QSet<QString> taken;
    for (const SkillRoot &root : skillRoots(workspaceRoot)) {
        SkillsSnapshot part;
        // Passing false for `skipDisabled` keeps disabled skills in the list, so they can still be
        // managed.
        provider.scanSkillsDir(root.path, &part, root.pinned, false);
        for (const SkillItem &skill : std::as_const(part.skills)) {
            // The first root to offer a name wins, whatever the case.
            const QString key = skill.name.toLower();
            if (key.isEmpty() || taken.contains(key))
                continue;
            taken.insert(key);
            ManagedSkill managed;
            managed.skill = skill;
            managed.origin = root.origin;
            managed.deletable = root.origin != SkillOrigin::BuiltIn;
            managed.editable = managed.deletable;
            out.append(managed);
        }
    }
    return out;
}

// Reduces a name to a-z, 0-9 and single hyphens, so it cannot hold a path separator or a dot: " My
// Skill! (v2)" becomes "my-skill-v2". A name without such letters or digits comes out empty, which
// createUserSkill rejects.
QString SkillsProvider::sanitizeSkillName(const QString &name)
{
    static const QRegularExpression invalid(QStringLiteral("[^a-z0-9]+"));
    static const QRegularExpression edges(QStringLiteral("^-+|-+$"));
    static const QRegularExpression doubled(QStringLiteral("-{2,}"));
    static const QRegularExpression trailing(QStringLiteral("-+$"));
    QString out = name.trimmed().toLower();
    out.replace(invalid, QStringLiteral("-"));
    out.remove(edges);
    out.replace(doubled, QStringLiteral("-"));
    if (out.size() > 64) {
        out.truncate(64);
        // The cut at 64 can fall right after a hyphen, which must not end the name.
        out.remove(trailing);
    }
    return out;
}

SkillCreateResult SkillsProvider::createUserSkill(const SkillCreateRequest &request, const QString &workspaceRoot)
{
    SkillCreateResult result;
    auto fail = [&result](const QString &message) {
        result.ok = false;
        result.error = message;
        return result;
    };
    const QString name = sanitizeSkillName(request.name);
    if (name.isEmpty())
        return fail(QStringLiteral("Skill name must use lowercase letters, numbers, or hyphens."));
    const QString description = request.description.trimmed();
    if (description.isEmpty())
        return fail(QStringLiteral("Description is required so the agent knows when to use the skill."));
    QString root;
    if (request.projectScope) {
        if (workspaceRoot.trimmed().isEmpty())
            return fail(QStringLiteral("Open a folder to create a project skill."));
        root = projectSkillsRoot(workspaceRoot);
    } else {
        root = userSkillsRoot();
    }
    if (root.isEmpty())
        return fail(QStringLiteral("Could not resolve the skills folder."));
    const QString folder = QDir(root).filePath(name);
    const QString file = QDir(folder).filePath(QStringLiteral("SKILL.md"));
    // Only the skill file counts as taken; an existing folder without one is reused.
    if (QFileInfo::exists(file))
        return fail(QStringLiteral("A skill with that name already exists."));
    if (!QDir().mkpath(folder))
        return fail(QStringLiteral("Could not create the skill folder."));

    // A folded block reads back exactly as typed: quotes, backslashes, colons
    // and "#" need no escaping. Line breaks read back as spaces.
    QStringList indented;
    // The indent keeps each line inside the block, so a typed "---" does not start in the first
    // column and read as the end of the front matter.
    for (const QString &line : description.split(QLatin1Char('\n')))
        indented.append(QStringLiteral("  ") + line.trimmed());
    QString text = QStringLiteral("---\nname: ") + name + QStringLiteral("\ndescription: >-\n")
        + indented.join(QLatin1Char('\n')) + QStringLiteral("\n---\n\n# ") + name
        + QStringLiteral("\n\n## Instructions\n\nFollow these steps when this skill is relevant.\n\n");
    // QSaveFile writes to a temporary file and puts it in place on commit, so a failed write
    // leaves no half-written SKILL.md.
    QSaveFile out(file);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(text.toUtf8()) < 0 || !out.commit())
        return fail(QStringLiteral("Could not write SKILL.md."));
    result.ok = true;
    result.path = QFileInfo(file).absoluteFilePath();
    return result;
}

bool SkillsProvider::deleteManagedSkill(const QString &skillFilePath, QString *error, const QString &workspaceRoot)
{
    auto fail = [error](const QString &message) {
        if (error)
            *error = message;
        return false;
    };
    const QString absolute = QFileInfo(skillFilePath).absoluteFilePath();
    SkillRoot root;
    // Must pass before anything is removed: it confines deletion to known skill folders and fills
    // in `root` for the origin check.
    if (!trustedSkillRoot(absolute, workspaceRoot, &root))
        return fail(QStringLiteral("That path is not a managed skill."));
    if (root.origin == SkillOrigin::BuiltIn)
        return fail(QStringLiteral("Built-in skills cannot be deleted."));
    // The trust rule leaves exactly one skill folder directly inside a root.
    const QString folder = QFileInfo(QDir::cleanPath(absolute)).absolutePath();
    const QFileInfo folderInfo(folder);
    bool removed = false;
    if (folderInfo.isSymLink() || folderInfo.isJunction())
        removed = QFile::remove(folder); // the link, never what it points at
    else
        removed = QDir(folder).removeRecursively();
    if (!removed)
        return fail(QStringLiteral("Could not delete the skill folder."));
    return true;
}
