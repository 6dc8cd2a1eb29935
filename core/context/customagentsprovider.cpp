/*
 * Builds the list of sub-agents from Markdown files, where front matter gives the settings and the
 * body gives the system prompt. load() walks the home folders and then the workspace folders, and
 * each file is parsed and merged by name into one snapshot. Scan order therefore decides which
 * definition wins. Looking up one agent runs the same full load, so it sees the same winner.
 */
#include "core/context/customagentsprovider.h"

#include "core/context/contextfiles.h"
#include "core/context/frontmatter.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

// A blank or unreadable file returns an item with only its path set; the scan drops it because the
// name is empty.
CustomAgentItem CustomAgentsProvider::parseAgentFile(const QString &filePath) const
{
    CustomAgentItem item;
    item.path = filePath;
    const ContextFiles::FileText file = ContextFiles::readHeadUtf8(filePath);
    const QString &text = file.text;
    if (text.trimmed().isEmpty())
        return item;
    const FrontMatter::Document doc = FrontMatter::parse(text);
    QString name = FrontMatter::stringField(doc.fields, QStringLiteral("name"));
    // Only the last suffix is removed: "code.review.md" is named "code.review".
    if (name.trimmed().isEmpty())
        name = QFileInfo(filePath).completeBaseName();
    item.name = name.trimmed().toLower();
    item.description = FrontMatter::stringField(doc.fields, QStringLiteral("description"));
    // "tools: Read, Grep" names two tools; the list reader keeps a text whole.
    const QVariant tools = doc.fields.value(QStringLiteral("tools"));
    if (tools.typeId() == QMetaType::QString) {
        // Empty parts are dropped, so "Read, , Grep" gives two tools.
        for (const QString &part : tools.toString().split(QLatin1Char(','))) {
            if (!part.trimmed().isEmpty())
                item.tools.append(part.trimmed());
        }
    } else {
        item.tools = FrontMatter::stringListField(doc.fields, QStringLiteral("tools"));
    }
    item.systemPrompt = doc.hasFrontMatter ? doc.body.trimmed() : text.trimmed();
    // An empty prompt gets no marker, because the marker alone would make it pass the scan's check
    // for an empty prompt. With the default cap of 65536 bytes, an ASCII file of 70000 bytes
    // reports 4464 not shown.
    if (file.bytesNotShown > 0 && !item.systemPrompt.isEmpty())
        item.systemPrompt += QLatin1Char('\n') + ContextFiles::truncationMarker(file.bytesNotShown);
    return item;
}

void CustomAgentsProvider::scanAgentsDir(const QString &dir, CustomAgentsSnapshot *snapshot) const
{
    // The empty root switches off the check for links that lead out of the workspace.
    scanWorkspaceAgentsDir(dir, QString(), snapshot);
}

// With a workspace root, files that lead out of the workspace are left out.
void CustomAgentsProvider::scanWorkspaceAgentsDir(const QString &dir, const QString &workspaceRoot,
                                                  CustomAgentsSnapshot *snapshot) const
{
    if (!snapshot || dir.trimmed().isEmpty())
        return;
    const QDir folder(dir);
    if (!folder.exists())
        return;
    // Recorded even when the folder holds no usable agent, so that a file added later can be
    // noticed. A folder that does not exist is not recorded.
    snapshot->watchPaths.append(folder.absolutePath());
    // Sorting by name fixes the winner within a folder: if "a.md" and "b.md" define the same
    // agent, "b.md" wins.
    const QFileInfoList files =
        folder.entryInfoList({QStringLiteral("*.md")}, QDir::Files | QDir::Readable, QDir::Name);
    for (const QFileInfo &file : files) {
        const QString path = file.absoluteFilePath();
        if (!workspaceRoot.isEmpty() && ContextFiles::leavesWorkspace(path, workspaceRoot))
            continue;
        const CustomAgentItem item = parseAgentFile(path);
        if (item.name.isEmpty() || item.systemPrompt.trimmed().isEmpty())
            continue;
        bool replaced = false;
        // A later definition takes the place of the earlier one, so names stay unique and the
        // agent keeps its first position in the list.
        for (CustomAgentItem &existing : snapshot->agents) {
            if (existing.name == item.name) {
                existing = item;
                replaced = true;
                break;
            }
        }
        if (!replaced)
            snapshot->agents.append(item);
    }
}

CustomAgentsSnapshot CustomAgentsProvider::load(const QString &workspaceRoot) const
{
    CustomAgentsSnapshot snapshot;
    const QString home = QStandardPaths::writableLocation(QStandardPaths::HomeLocation);
    if (!home.isEmpty()) {
        // Lowest precedence comes first: the workspace overrides home, and within each ".vorlex"
        // overrides ".rivode". Reordering these scans changes which agent is used.
        scanAgentsDir(QDir(home).filePath(QStringLiteral(".rivode/agents")), &snapshot);
        scanAgentsDir(QDir(home).filePath(QStringLiteral(".vorlex/agents")), &snapshot);
    }
    if (!workspaceRoot.trimmed().isEmpty()) {
        const QDir root(workspaceRoot);
        for (const char *relative : {".rivode/agents", ".vorlex/agents"}) {
            const QString dir = root.filePath(QLatin1String(relative));
            // The folder may itself be a link, so it is checked before its files; a rejected
            // folder is not added to the watch paths either.
            if (QFileInfo::exists(dir) && ContextFiles::leavesWorkspace(dir, workspaceRoot))
                continue;
            scanWorkspaceAgentsDir(dir, workspaceRoot, &snapshot);
        }
    }
    return snapshot;
}

CustomAgentItem CustomAgentsProvider::findByName(const QString &workspaceRoot, const QString &name) const
{
    // Normalized the same way as in parseAgentFile(), so " Reviewer " finds "reviewer". A blank
    // name returns before any disk access.
    const QString key = name.trimmed().toLower();
    if (key.isEmpty())
        return {};
    const CustomAgentsSnapshot snapshot = load(workspaceRoot);
    for (const CustomAgentItem &agent : snapshot.agents) {
        if (agent.name == key)
            return agent;
    }
    return {};
}
