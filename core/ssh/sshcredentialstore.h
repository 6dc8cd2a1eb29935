#pragma once

#include "core/ssh/sshhostconfig.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

// SSH passwords per identity ("user@host:port"), key passphrases per key
// file and the session records of prepared agent hosts, kept in the secure
// store; the password typed for this session, kept in memory only; and the
// reading of ssh's askpass prompts. Static only; any thread.
class SshCredentialStore final {
public:
    SshCredentialStore() = delete;

    [[nodiscard]] static QString normalizedIdentity(const QString &user, const QString &host, int port);
    [[nodiscard]] static QString hostFromIdentity(const QString &identity);
    [[nodiscard]] static QString userFromIdentity(const QString &identity);
    [[nodiscard]] static QString identityFor(const SshHostConfig &config);
    // The target's identity, then each jump host's, without repeats.
    [[nodiscard]] static QStringList identityChain(const SshHostConfig &config);

    static void setSessionSecret(const QString &identity, const QString &secret);
    static void clearSessionSecret();
    [[nodiscard]] static QString sessionSecret(const QString &identity);

    // The writes and removals say whether the store holds what was asked
    // (`keyringIssue` as SecureStore's): nothing to remove counts as done.
    [[nodiscard]] static QString storeKey(const QString &identity);
    [[nodiscard]] static bool writePassword(const QString &identity, const QString &password,
                                            QString *keyringIssue = nullptr);
    [[nodiscard]] static QString readPassword(const QString &identity);
    [[nodiscard]] static bool hasPassword(const QString &identity);
    [[nodiscard]] static bool hasPassword(const SshHostConfig &config);
    [[nodiscard]] static bool removePassword(const QString &identity, QString *keyringIssue = nullptr);
    [[nodiscard]] static bool writePassphrase(const QString &keyPath, const QString &passphrase,
                                              QString *keyringIssue = nullptr);
    [[nodiscard]] static QString readPassphrase(const QString &keyPath);

    [[nodiscard]] static QString hostSessionStoreKey(const QString &identity);
    [[nodiscard]] static QByteArray serializeHostSession(quint16 port, const QString &token, const QString &version);
    [[nodiscard]] static bool parseHostSession(const QByteArray &bytes, quint16 *port, QString *token,
                                               QString *version);
    [[nodiscard]] static bool writeHostSession(const QString &identity, quint16 port, const QString &token,
                                               const QString &version, QString *keyringIssue = nullptr);
    [[nodiscard]] static bool readHostSession(const QString &identity, quint16 *port, QString *token,
                                              QString *version);
    [[nodiscard]] static bool removeHostSession(const QString &identity, QString *keyringIssue = nullptr);

    [[nodiscard]] static bool looksLikePassphrasePrompt(const QString &prompt);
    [[nodiscard]] static bool looksLikeOtpPrompt(const QString &prompt);
    [[nodiscard]] static bool shouldPromptInteractively(const QString &prompt);
    [[nodiscard]] static bool looksLikePasswordPrompt(const QString &prompt);
    [[nodiscard]] static QString passphrasePathFromPrompt(const QString &prompt);
    [[nodiscard]] static QString identityFromPrompt(const QString &prompt, const QString &target);
    [[nodiscard]] static bool identityMatchesPrompt(const QString &identity, const QString &prompt);
    // The stored answer to an ssh prompt, or empty when the user must be asked.
    [[nodiscard]] static QString readSecret(const QString &prompt, const QString &target);
};
