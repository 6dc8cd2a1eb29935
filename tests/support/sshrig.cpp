#include "tests/support/sshrig.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTcpServer>

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString kSshd = QStringLiteral("/usr/sbin/sshd");

// The first library that exists, or an empty string, which missingPrerequisite() reports and
// useClientHome() treats as failure.
QString nssWrapperLibrary()
{
    for (const char *path : {"/usr/lib/x86_64-linux-gnu/libnss_wrapper.so", "/usr/lib/aarch64-linux-gnu/libnss_wrapper.so",
                             "/usr/lib64/libnss_wrapper.so", "/usr/lib/libnss_wrapper.so"}) {
        if (QFileInfo::exists(QLatin1String(path)))
            return QLatin1String(path);
    }
    return {};
}

// Succeeds only when all bytes are written and the mode is set; by default just the owner may read
// and write the file.
bool writeFile(const QString &path, const QByteArray &bytes, QFile::Permissions mode = QFile::ReadOwner | QFile::WriteOwner)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    const bool ok = file.write(bytes) == bytes.size();
    file.close();
    return ok && file.setPermissions(mode);
}

// Creates the file when it is missing, as on the first line added to known_hosts, but not its
// folder.
bool appendFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
        return false;
    return file.write(bytes) == bytes.size();
}

// A missing file and an empty one both come back empty; authorize() and trustHostKey() fail on
// either.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Port 0 lets the system choose. The probe closes on return, which frees the port for sshd but
// also for anyone else; 0 means that listening failed.
quint16 freePort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}

// mkpath() follows the umask, so the mode is set afterwards, on the last folder of the path only.
bool makeDir(const QString &path)
{
    return QDir().mkpath(path) && ::chmod(QFile::encodeName(path).constData(), 0700) == 0;
}

} // namespace

SshRig::SshRig(const QString &folder)
    : m_folder(folder)
{
}

SshRig::~SshRig()
{
    stop();
}

// An empty string means that nothing checked here is missing. ssh-keygen is not checked, so its
// absence shows up in start() as a failed key.
QString SshRig::missingPrerequisite()
{
    if (!QFileInfo(kSshd).isExecutable())
        return QStringLiteral("openssh-server is not installed (%1)").arg(kSshd);
    if (nssWrapperLibrary().isEmpty())
        return QStringLiteral("libnss-wrapper is not installed");
    if (::getuid() == 0 && !QFileInfo(QStringLiteral("/run/sshd")).isDir())
        return QStringLiteral("sshd run as root needs /run/sshd");
    return {};
}

// OpenSSH takes the user's home from the passwd entry and not from HOME, so programs started later
// are given an entry that names `home`. LD_PRELOAD acts when a program is loaded, so this process
// goes on reading the real database.
bool SshRig::useClientHome(const QString &home)
{
    const QString library = nssWrapperLibrary();
    if (library.isEmpty() || !makeDir(home + QStringLiteral("/.ssh")))
        return false;
    const struct passwd *pw = ::getpwuid(::getuid());
    const QByteArray name = pw ? QByteArray(pw->pw_name) : QByteArray("tester");
    const QByteArray uid = QByteArray::number(::getuid());
    const QByteArray gid = QByteArray::number(::getgid());
    const QString passwd = home + QStringLiteral("/.nss-passwd");
    const QString group = home + QStringLiteral("/.nss-group");
    // For uid and gid 1000, name "dev" and home "/tmp/h" the entry is
    // "dev:x:1000:1000:tester:/tmp/h:/bin/sh". Both files are written before the environment
    // changes, so a failure here leaves it as it was.
    if (!writeFile(passwd, name + ":x:" + uid + ':' + gid + ":tester:" + QFile::encodeName(home) + ":/bin/sh\n")
        || !writeFile(group, name + ":x:" + gid + ":\n"))
        return false;
    qputenv("LD_PRELOAD", QFile::encodeName(library));
    qputenv("NSS_WRAPPER_PASSWD", QFile::encodeName(passwd));
    qputenv("NSS_WRAPPER_GROUP", QFile::encodeName(group));
    return true;
}

QString SshRig::user() const
{
    const struct passwd *pw = ::getpwuid(::getuid());
    return pw ? QString::fromLocal8Bit(pw->pw_name) : QString();
}

QString SshRig::hostPublicKey() const
{
    return QString::fromUtf8(readFile(m_folder + QStringLiteral("/host_ed25519.pub"))).trimmed();
}

bool SshRig::makeKey(const QString &path, const QString &passphrase)
{
    // ssh-keygen asks before it overwrites a key, and with the null device as its input it would
    // get no answer.
    QFile::remove(path);
    QFile::remove(path + QStringLiteral(".pub"));
    QProcess keygen;
    keygen.setStandardInputFile(QProcess::nullDevice());
    keygen.start(QStringLiteral("ssh-keygen"), {QStringLiteral("-q"), QStringLiteral("-t"), QStringLiteral("ed25519"),
                                                QStringLiteral("-N"), passphrase, QStringLiteral("-C"),
                                                QStringLiteral("rig"), QStringLiteral("-f"), path});
    return keygen.waitForFinished(30000) && keygen.exitStatus() == QProcess::NormalExit && keygen.exitCode() == 0;
}

bool SshRig::startAsClientHome(QString *error)
{
    if (!start(error))
        return false;
    // Set only after start() has succeeded. If trusting the key then fails, sshd keeps running
    // until stop() or the destructor.
    qputenv("HOME", QFile::encodeName(clientHome()));
    if (trustHostKey())
        return true;
    if (error)
        *error = QStringLiteral("the host key could not be trusted");
    return false;
}

bool SshRig::trustHostKey(const QString &host) const
{
    // The public key line is type, key and comment; the comment is left out.
    const QStringList fields = hostPublicKey().split(QLatin1Char(' '));
    if (fields.size() < 2)
        return false;
    const QString line = QStringLiteral("[%1]:%2 %3 %4\n").arg(host).arg(m_port).arg(fields.at(0), fields.at(1));
    return appendFile(knownHostsFile(), line.toUtf8());
}

bool SshRig::authorize(const QString &publicKeyPath) const
{
    // Trimmed and ended with one newline, so that each key keeps a line of its own. sshd reads the
    // file at login, so keys can be added while it runs.
    const QByteArray key = readFile(publicKeyPath);
    return !key.isEmpty() && appendFile(m_folder + QStringLiteral("/authorized_keys"), key.trimmed() + '\n');
}

// Usable after start(), which sets the port and makes the client key named here.
SshHostConfig SshRig::target() const
{
    SshHostConfig config;
    config.alias = QStringLiteral("127.0.0.1");
    config.hostName = QStringLiteral("127.0.0.1");
    config.user = user();
    config.port = m_port;
    config.identityFiles = {clientKey()};
    config.identitiesOnly = true;
    return config;
}

bool SshRig::start(QString *error)
{
    const auto fail = [error](const QString &why) {
        if (error)
            *error = why;
        return false;
    };
    const QString missing = missingPrerequisite();
    if (!missing.isEmpty())
        return fail(missing);
    if (!makeDir(remoteHome()) || !useClientHome(clientHome()))
        return fail(QStringLiteral("cannot prepare the client and remote homes"));
    const QString hostKey = m_folder + QStringLiteral("/host_ed25519");
    if (!makeKey(hostKey) || !makeKey(clientKey()))
        return fail(QStringLiteral("ssh-keygen failed"));
    // Writing the file empty first drops keys left by an earlier start in the same folder.
    if (!writeFile(m_folder + QStringLiteral("/authorized_keys"), {}) || !authorize(clientKey() + QStringLiteral(".pub")))
        return fail(QStringLiteral("cannot write authorized_keys"));

    // A port that was free a moment ago; another run may take it first, so a
    // bind failure tries a new one.
    for (int attempt = 0; attempt < 5; ++attempt) {
        m_port = freePort();
        const QString config = m_folder + QStringLiteral("/sshd_config");
        // SetEnv gives sessions the remote home although sshd sees the real passwd entry.
        // StrictModes is off so that the modes and owners of the folders above the key file do not
        // matter. With passwords and keyboard prompts off, a login without an authorized key fails
        // instead of asking.
        const QByteArray text = "ListenAddress 127.0.0.1\n"
                                "Port " + QByteArray::number(m_port) + "\n"
                                "HostKey " + QFile::encodeName(hostKey) + "\n"
                                "PidFile " + QFile::encodeName(m_folder + QStringLiteral("/sshd.pid")) + "\n"
                                "AuthorizedKeysFile " + QFile::encodeName(m_folder + QStringLiteral("/authorized_keys")) + "\n"
                                "SetEnv HOME=" + QFile::encodeName(remoteHome()) + "\n"
                                "StrictModes no\n"
                                "UsePAM no\n"
                                "PasswordAuthentication no\n"
                                "KbdInteractiveAuthentication no\n"
                                "PubkeyAuthentication yes\n"
                                "PermitRootLogin prohibit-password\n"
                                "AllowTcpForwarding yes\n"
                                "LogLevel VERBOSE\n"
                                "Subsystem sftp " + QFile::encodeName(m_sftpServer) + "\n";
        if (!writeFile(config, text))
            return fail(QStringLiteral("cannot write sshd_config"));
        m_server = new QProcess;
        // sshd itself sees the real passwd database: its privilege separation
        // user is not in the wrapper's.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char *name : {"LD_PRELOAD", "NSS_WRAPPER_PASSWD", "NSS_WRAPPER_GROUP"})
            env.remove(QLatin1String(name));
        m_server->setProcessEnvironment(env);
        m_server->setStandardInputFile(QProcess::nullDevice());
        // -D keeps sshd in the foreground as this process's child, and -e sends its log to stderr,
        // which the loop below reads.
        m_server->start(kSshd, {QStringLiteral("-D"), QStringLiteral("-e"), QStringLiteral("-f"), config});
        if (!m_server->waitForStarted(10000)) {
            stop();
            return fail(QStringLiteral("sshd did not start"));
        }
        m_pid = m_server->processId();
        QByteArray log;
        QElapsedTimer timer;
        timer.start();
        // Ends on the message, on sshd's exit or after about 20 s. The log is collected whole
        // because the message may arrive split over two reads.
        while (timer.elapsed() < 20000 && m_server->state() == QProcess::Running
               && !log.contains("Server listening on")) {
            m_server->waitForReadyRead(500);
            log += m_server->readAllStandardError();
        }
        if (log.contains("Server listening on"))
            return true;
        // Read before stop(), which deletes the process and its unread output with it.
        const QString reason = QString::fromUtf8(log + m_server->readAllStandardError());
        stop();
        // Only a taken port is worth another attempt; any other reason would come back on a new
        // port too.
        if (!reason.contains(QLatin1String("Address already in use")))
            return fail(QStringLiteral("sshd did not listen: ") + reason);
    }
    return fail(QStringLiteral("no free port for sshd"));
}

// Does nothing when no server is held, so it can be called twice or before start(). sshd gets 10 s
// to end after SIGTERM, then SIGKILL.
void SshRig::stop()
{
    if (!m_server)
        return;
    // A pid of 0 would make kill() signal this process's own group.
    if (m_pid > 0 && m_server->state() != QProcess::NotRunning) {
        ::kill(pid_t(m_pid), SIGTERM);
        if (!m_server->waitForFinished(10000)) {
            ::kill(pid_t(m_pid), SIGKILL);
            m_server->waitForFinished(5000);
        }
    }
    delete m_server;
    m_server = nullptr;
    m_pid = 0;
}
