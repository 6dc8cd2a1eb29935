#pragma once

#include <QByteArray>
#include <QString>

// Named secret storage. Until a platform secret service is wired in, each
// secret is an owner-only file in an owner-only folder of the per-user
// application data folder. Any thread; no state in memory.
class SecureStore final {
public:
    SecureStore() = delete;

    // Stores the bytes under the name; empty bytes remove the secret (true when
    // no copy is left). An empty name stores nothing and returns false.
    [[nodiscard]] static bool write(const QString &name, const QByteArray &value);
    // The stored bytes; empty when absent, unreadable or for an empty name.
    [[nodiscard]] static QByteArray read(const QString &name);
    static void remove(const QString &name);

    // The folder that holds the secret files.
    [[nodiscard]] static QString folder();
    // The file that holds the secret of a name; empty for an empty name.
    [[nodiscard]] static QString filePath(const QString &name);
};
