#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

// Named secret storage. Secrets go to the freedesktop Secret Service of the
// session; where there is none, it is locked or it refuses an item, each
// secret is an owner-only file in an owner-only folder of the per-user
// application data folder. A locked keyring is never unlocked from here (that
// would prompt): its items count as absent. Any thread; no state in memory
// but the turn of each conversation with the keyring, which take turns.
// A call may wait on the keyring for seconds: never call it on the GUI thread.
class SecureStore final {
public:
    SecureStore() = delete;

    // Stores the bytes under the name; empty bytes remove the secret (true when
    // no copy is left). An empty name stores nothing and returns false. False
    // also when the service refused the value and still holds an older one,
    // when an older copy in another of its collections could not be deleted,
    // or when an older fallback file, which reads would find first, stays.
    // `keyringIssue`, when given, receives why the keyring was passed over
    // (none running, stopped, not answering, unreachable or refusing, locked),
    // empty when it was used, followed by fallbackFileText() when a fallback
    // file could not be written or deleted.
    [[nodiscard]] static bool write(const QString &name, const QByteArray &value, QString *keyringIssue = nullptr);
    // The same for several names in one conversation with the keyring, in
    // their order (`values` as many as `names`): true when every one was stored.
    [[nodiscard]] static bool write(const QStringList &names, const QList<QByteArray> &values,
                                    QString *keyringIssue = nullptr);
    // The stored bytes; empty when absent, unreadable or for an empty name.
    // A fallback file is read before the keyring: it holds the last write.
    [[nodiscard]] static QByteArray read(const QString &name, QString *keyringIssue = nullptr);
    // The same for several names in one conversation with the keyring, in their order.
    [[nodiscard]] static QList<QByteArray> read(const QStringList &names, QString *keyringIssue = nullptr);
    // False when a copy is or may be left (a locked keyring's item, a keyring
    // that did not answer, an undeletable file).
    static bool remove(const QString &name, QString *keyringIssue = nullptr);
    // The same for several names in one conversation; false when a copy of any is or may be left.
    static bool remove(const QStringList &names, QString *keyringIssue = nullptr);

    // The texts of `keyringIssue`.
    [[nodiscard]] static QString noKeyringText();
    [[nodiscard]] static QString keyringSilentText();
    [[nodiscard]] static QString keyringStoppedText();
    [[nodiscard]] static QString keyringLockedText();
    [[nodiscard]] static QString keyringUnreachableText();
    [[nodiscard]] static QString fallbackFileText();

    // The folder that holds the fallback files.
    [[nodiscard]] static QString folder();
    // The fallback file of a name; empty for an empty name.
    [[nodiscard]] static QString filePath(const QString &name);

    // The Secret Service item attributes that name a secret.
    [[nodiscard]] static QString itemSchema();

    // How long a keyring call may go unanswered (25 s); tests of a silent
    // keyring shorten it, since they otherwise wait it out on every call.
    // Zero or less restores the store's own.
    static void setCallTimeoutForTesting(int ms);
};
