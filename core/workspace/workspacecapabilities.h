/*
 * Defines a small value type for the set of facilities a workspace offers, with one bit for each.
 * Sets are built with `with`, `without` or `fromNames` and tested with `has`; the names and JSON
 * forms are derived from the same bits.
 */
#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

// Each value is its own power of two, so that values combine without clashing: Git and Search give
// 4 | 16 = 20.
enum class WorkspaceCapability : quint32 { Fs = 1, Pty = 2, Git = 4, Lsp = 8, Search = 16 };

// The facilities an open workspace offers, as a mask of WorkspaceCapability
// bits. Copied by value; the owner guards its copies.
struct WorkspaceCapabilities {
    quint32 flags = 0;

    [[nodiscard]] static WorkspaceCapabilities none() { return {}; }
    [[nodiscard]] static WorkspaceCapabilities localDefaults();
    [[nodiscard]] static WorkspaceCapabilities sshDefaults();
    [[nodiscard]] static QList<WorkspaceCapability> allKnown();
    [[nodiscard]] static QString name(WorkspaceCapability flag);
    [[nodiscard]] static bool parseName(const QString &name, WorkspaceCapability *flag = nullptr);
    [[nodiscard]] static WorkspaceCapabilities fromNames(const QStringList &names, QStringList *unknown = nullptr);

    [[nodiscard]] bool has(WorkspaceCapability flag) const { return (flags & static_cast<quint32>(flag)) != 0; }
    [[nodiscard]] bool has(const QString &name) const;
    [[nodiscard]] WorkspaceCapabilities with(WorkspaceCapability flag) const
    {
        // Returns a changed copy and leaves this one alone, so the result has to be assigned.
        return {flags | static_cast<quint32>(flag)};
    }
    [[nodiscard]] WorkspaceCapabilities without(WorkspaceCapability flag) const
    {
        // Clearing a bit that is not set changes nothing: 5 without Git (4) is 1, and 1 without
        // Git stays 1.
        return {flags & ~static_cast<quint32>(flag)};
    }
    [[nodiscard]] QJsonObject toJson() const;
    [[nodiscard]] QStringList names() const;

    bool operator==(const WorkspaceCapabilities &) const = default;
};
