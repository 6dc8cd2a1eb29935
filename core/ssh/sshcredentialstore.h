#pragma once

#include <QString>

// SSH passwords per identity ("user@host:port") and key passphrases per key
// file, kept in the secure store, and the reading of ssh's askpass prompts.
// Static only; any thread.
class SshCredentialStore final {
public:
    SshCredentialStore() = delete;

    [[nodiscard]] static QString normalizedIdentity(const QString &user, const QString &host, int port);
    [[nodiscard]] static QString hostFromIdentity(const QString &identity);
    [[nodiscard]] static QString userFromIdentity(const QString &identity);

    [[nodiscard]] static QString storeKey(const QString &identity);
    static bool writePassword(const QString &identity, const QString &password);
    [[nodiscard]] static QString readPassword(const QString &identity);
    [[nodiscard]] static bool hasPassword(const QString &identity);
    static void removePassword(const QString &identity);
    static bool writePassphrase(const QString &keyPath, const QString &passphrase);
    [[nodiscard]] static QString readPassphrase(const QString &keyPath);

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
