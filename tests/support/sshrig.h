#pragma once

#include "core/ssh/sshhostconfig.h"

#include <QProcess>
#include <QString>

// A throw-away OpenSSH server on 127.0.0.1 for the tests: Debian's sshd with
// its own host key, authorized keys, pid file and remote HOME, all in one
// temp folder, logging in the user who runs the tests by key. The client
// side gets a temp HOME of its own: ssh takes ~/.ssh from the passwd entry,
// so ssh children run under nss_wrapper with a passwd file naming that HOME,
// and the real ~/.ssh is never read or written.
class SshRig final {
public:
    // `folder` must exist and stay until the rig is gone.
    explicit SshRig(const QString &folder);
    ~SshRig();
    SshRig(const SshRig &) = delete;
    SshRig &operator=(const SshRig &) = delete;

    // Why the rig cannot run here (no sshd, no nss_wrapper), or empty.
    [[nodiscard]] static QString missingPrerequisite();
    // Makes every later child of this process see `home` as the passwd home
    // of the running user (LD_PRELOAD of nss_wrapper). Returns false when
    // nss_wrapper is missing.
    static bool useClientHome(const QString &home);

    // Keys, config and the server; false with the reason in `error`.
    [[nodiscard]] bool start(QString *error);
    // The sftp server sshd runs: internal-sftp, or a program started through
    // the login shell as a stock sshd does. Takes effect at the next start.
    void setSftpServer(const QString &program) { m_sftpServer = program; }
    // start(), then HOME names the client home (the known_hosts and config
    // the services read are the ones ssh reads) and the host key is trusted.
    [[nodiscard]] bool startAsClientHome(QString *error);
    void stop();

    [[nodiscard]] quint16 port() const { return m_port; }
    [[nodiscard]] QString user() const;
    [[nodiscard]] QString clientHome() const { return m_folder + QStringLiteral("/client"); }
    [[nodiscard]] QString remoteHome() const { return m_folder + QStringLiteral("/remote"); }
    [[nodiscard]] QString clientKey() const { return clientHome() + QStringLiteral("/.ssh/id_ed25519"); }
    [[nodiscard]] QString knownHostsFile() const { return clientHome() + QStringLiteral("/.ssh/known_hosts"); }
    [[nodiscard]] QString hostPublicKey() const;
    [[nodiscard]] qint64 serverPid() const { return m_pid; }

    // The host key written to the client's known_hosts under "[host]:port".
    [[nodiscard]] bool trustHostKey(const QString &host = QStringLiteral("127.0.0.1")) const;
    // Lets a further key log in.
    [[nodiscard]] bool authorize(const QString &publicKeyPath) const;
    // A new ed25519 key at `path`, with a passphrase when one is given.
    [[nodiscard]] static bool makeKey(const QString &path, const QString &passphrase = {});

    // 127.0.0.1, the rig's port and user, the client key.
    [[nodiscard]] SshHostConfig target() const;

private:
    QString m_folder;
    quint16 m_port = 0;
    qint64 m_pid = 0;
    QString m_sftpServer = QStringLiteral("internal-sftp");
    QProcess *m_server = nullptr;
};
