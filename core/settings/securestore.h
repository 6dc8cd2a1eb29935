#pragma once

#include <QByteArray>
#include <QString>

// Named secret storage. Secrets go to the freedesktop Secret Service of the
// session; where there is none, it is locked or it refuses an item, each
// secret is an owner-only file in an owner-only folder of the per-user
// application data folder. A locked keyring is never unlocked from here (that
// would prompt): its items count as absent. Any thread; no state in memory.
class SecureStore final {
public:
    SecureStore() = delete;

    // Stores the bytes under the name; empty bytes remove the secret (true when
    // no copy is left). An empty name stores nothing and returns false. False
    // also when the service refused the value and still holds an older one.
    [[nodiscard]] static bool write(const QString &name, const QByteArray &value);
    // The stored bytes; empty when absent, unreadable or for an empty name.
    [[nodiscard]] static QByteArray read(const QString &name);
    // False when a copy is left (a locked keyring's item, an undeletable file).
    static bool remove(const QString &name);

    // The folder that holds the fallback files.
    [[nodiscard]] static QString folder();
    // The fallback file of a name; empty for an empty name.
    [[nodiscard]] static QString filePath(const QString &name);

    // The Secret Service item attributes that name a secret.
    [[nodiscard]] static QString itemSchema();
};
