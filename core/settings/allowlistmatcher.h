#pragma once

#include <QList>
#include <QString>

// Anchored matching for lists that grant something (hosts a fetch may reach,
// paths a read may open, MCP namespaces that may auto-run). An entry covers
// exactly what it names; it never allows a host or path merely because its
// text occurs inside it, and an entry it cannot read allows nothing.
// An empty list places no restriction; blank entries are skipped.
class AllowlistMatcher final {
public:
    AllowlistMatcher() = delete;

    // Entries: "*" (every host), "example.com" or "*.example.com" (the name
    // and every name below it), or an http(s) URL standing for its host.
    // Any other use of a wildcard is malformed.
    [[nodiscard]] static bool hostAllowed(const QString &host, const QList<QString> &entries);

    // Entries are globs anchored at the start of the path: "*" and "?" stay
    // inside one folder name, a "**" folder spans any number of folders, and
    // an entry that matches a folder covers everything below it. The path is
    // cleaned first, so ".." cannot step out of a covered folder. Entries
    // with "." or ".." folders, or with "**" glued to other text, are
    // malformed. A lone "*" or "**" allows every path.
    [[nodiscard]] static bool pathAllowed(const QString &path, const QList<QString> &entries);

    // The whole name against each entry ("*" and "?" wildcards), ignoring case.
    [[nodiscard]] static bool nameAllowed(const QString &name, const QList<QString> &entries);

    // "*" any run, "?" one character, everything else itself.
    [[nodiscard]] static bool wildcardMatch(QStringView pattern, QStringView text, Qt::CaseSensitivity cs);
};
