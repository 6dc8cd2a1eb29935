/*
 * Turns the capability mask into names and JSON and back. `allKnown` sets which flags are written
 * out and in what order, and `parseName` is the reader that the name-based calls share. A new
 * capability therefore has to be added to `kAllFlags`, `allKnown`, `name` and `parseName` alike.
 */
#include "core/workspace/workspacecapabilities.h"

namespace {
// The bits of all five enum values, 31 together; a value missing here is missing from both
// defaults.
constexpr quint32 kAllFlags = 1 | 2 | 4 | 8 | 16;
}

WorkspaceCapabilities WorkspaceCapabilities::localDefaults()
{
    return {kAllFlags};
}

WorkspaceCapabilities WorkspaceCapabilities::sshDefaults()
{
    return {kAllFlags};
}

QList<WorkspaceCapability> WorkspaceCapabilities::allKnown()
{
    return {WorkspaceCapability::Fs, WorkspaceCapability::Pty, WorkspaceCapability::Git, WorkspaceCapability::Lsp,
            WorkspaceCapability::Search};
}

QString WorkspaceCapabilities::name(WorkspaceCapability flag)
{
    switch (flag) {
    case WorkspaceCapability::Fs:
        return QStringLiteral("fs");
    case WorkspaceCapability::Pty:
        return QStringLiteral("pty");
    case WorkspaceCapability::Git:
        return QStringLiteral("git");
    case WorkspaceCapability::Lsp:
        return QStringLiteral("lsp");
    case WorkspaceCapability::Search:
        return QStringLiteral("search");
    }
    // Reached by a value that is no single known flag, such as 3 cast to the enum.
    return {};
}

bool WorkspaceCapabilities::parseName(const QString &name, WorkspaceCapability *flag)
{
    // Case and outer spaces do not matter: " FileSystem " gives Fs. On an unknown name `flag` is
    // left as it was.
    const QString key = name.trimmed().toLower();
    WorkspaceCapability found;
    if (key == QLatin1String("fs") || key == QLatin1String("filesystem"))
        found = WorkspaceCapability::Fs;
    else if (key == QLatin1String("pty"))
        found = WorkspaceCapability::Pty;
    else if (key == QLatin1String("git"))
        found = WorkspaceCapability::Git;
    else if (key == QLatin1String("lsp"))
        found = WorkspaceCapability::Lsp;
    else if (key == QLatin1String("search"))
        found = WorkspaceCapability::Search;
    else
        return false;
    if (flag)
        *flag = found;
    return true;
}

WorkspaceCapabilities WorkspaceCapabilities::fromNames(const QStringList &names, QStringList *unknown)
{
    WorkspaceCapabilities caps;
    for (const QString &entry : names) {
        WorkspaceCapability flag;
        // A repeated name sets the same bit again, and an unknown one is reported as written:
        // "git", "GIT", "x" give the mask 4 and "x" in `unknown`.
        if (parseName(entry, &flag))
            caps = caps.with(flag);
        else if (unknown)
            unknown->append(entry);
    }
    return caps;
}

bool WorkspaceCapabilities::has(const QString &name) const
{
    WorkspaceCapability flag;
    // The order matters: `flag` has no value until `parseName` succeeds.
    return parseName(name, &flag) && has(flag);
}

QJsonObject WorkspaceCapabilities::toJson() const
{
    QJsonObject object;
    // Absent capabilities are written too, as false, whereas `names` leaves them out.
    for (const WorkspaceCapability flag : allKnown())
        object.insert(name(flag), has(flag));
    return object;
}

QStringList WorkspaceCapabilities::names() const
{
    QStringList out;
    for (const WorkspaceCapability flag : allKnown()) {
        if (has(flag))
            out.append(name(flag));
    }
    return out;
}
