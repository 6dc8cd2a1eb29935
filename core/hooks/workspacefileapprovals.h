#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

class QSettings;

// Approvals of configuration files that come with an opened workspace and
// start programs (hooks.json, mcp.json). A file counts only with the exact
// bytes the user approved, remembered by SHA-256 in the settings store (or
// for this run only). One process-wide lock guards every instance, since
// they share the settings store.
class WorkspaceFileApprovals final {
public:
    struct Read {
        bool readable = false;
        bool approved = false;
        QByteArray bytes;
        QString sha256;
    };

    explicit WorkspaceFileApprovals(const QString &settingsKey);

    void setStore(QSettings *store);

    // Reads the file once; callers parse `bytes`, so what runs is what was hashed.
    [[nodiscard]] Read read(const QString &path) const;
    // Approves only when the file's current content still has the hash the user was shown.
    bool approve(const QString &path, const QString &sha256);

private:
    [[nodiscard]] bool isApprovedLocked(const QString &entry) const;

    QString m_key;
    QSettings *m_store = nullptr;
    QStringList m_sessionApprovals;
};
