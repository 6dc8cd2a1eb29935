#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

class SettingsFile;

// Approvals of configuration files that come with an opened workspace and
// start programs (hooks.json, mcp.json). A file counts only with the exact
// bytes the user approved, remembered by SHA-256 in the settings store (or
// for this run only). One process-wide lock guards every instance, since
// they share the settings store.
class WorkspaceFileApprovals final {
public:
    // A configuration file is small; a larger one is refused, not read.
    static constexpr qint64 kMaxFileBytes = qint64(1) << 20;

    struct Read {
        QString path;
        bool readable = false;
        QByteArray bytes;
        QString sha256;
        // Why a file that is there was not read (a pipe, a device, too large); empty otherwise.
        QString error;
    };

    explicit WorkspaceFileApprovals(const QString &settingsKey);

    void setStore(SettingsFile *store);

    // Reads the file once, only as a regular file of at most kMaxFileBytes, so
    // a link to a device or a pipe neither floods nor blocks the reader.
    // Callers parse `bytes`, so what runs is what was hashed. Any thread.
    [[nodiscard]] static Read readFile(const QString &path);
    [[nodiscard]] bool isApproved(const QString &path, const QString &sha256) const;
    // Approves only when the file's current content still has the hash the user was shown.
    bool approve(const QString &path, const QString &sha256);

private:
    [[nodiscard]] bool isApprovedLocked(const QString &entry) const;

    QString m_key;
    SettingsFile *m_store = nullptr;
    QStringList m_sessionApprovals;
};
