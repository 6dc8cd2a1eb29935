/*
 * Declares the value that names a workspace by scheme, authority and path, together with the
 * conversions between it and text. The static functions turn input into handles, and the const
 * members read a handle without changing it.
 */
#pragma once

#include <QString>
#include <QStringList>

// The numbers are written out, so reordering the names does not change them.
enum class WorkspaceScheme { None = 0, Local = 1, Ssh = 2 };

[[nodiscard]] QString workspaceSchemeToString(WorkspaceScheme scheme);

// A workspace's identity: which kind of place it is, the SSH target and the
// folder path. Plain value type; every operation is string work only.
struct WorkspaceHandle {
    // A handle built without arguments has scheme None and two null strings.
    WorkspaceScheme scheme = WorkspaceScheme::None;
    QString authority;
    QString path;

    [[nodiscard]] bool isValid() const;
    [[nodiscard]] bool isEmpty() const;
    [[nodiscard]] bool isLocal() const;
    [[nodiscard]] bool isSsh() const;
    [[nodiscard]] QString schemeString() const { return workspaceSchemeToString(scheme); }
    [[nodiscard]] QString folderName() const;
    [[nodiscard]] QString uri() const;
    [[nodiscard]] QString displayPath() const;

    bool operator==(const WorkspaceHandle &other) const;
    bool operator!=(const WorkspaceHandle &other) const { return !(*this == other); }

    [[nodiscard]] static WorkspaceHandle fromLocalPath(const QString &input);
    // Both error pointers may be left out, so the definition has to allow for null in either.
    [[nodiscard]] static WorkspaceHandle parse(const QString &input, QString *errorCode = nullptr,
                                               QString *errorMessage = nullptr);
    [[nodiscard]] static bool resolveOpenInput(const QString &uri, const QString &path, WorkspaceHandle *out = nullptr,
                                               QString *errorCode = nullptr, QString *errorMessage = nullptr);
    [[nodiscard]] static QStringList migrateRecentList(const QStringList &list);
};
