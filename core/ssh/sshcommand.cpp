/*
 * Finds the OpenSSH programs, builds their argument lists and asks ssh how it reads a typed
 * target. resolveWithSsh runs ssh -G and turns its output into an SshHostConfig marked
 * resolvedBySsh; the build methods read that mark to decide whether ssh's own configuration
 * supplies the settings or whether they are spelled out as options. The build methods do not check
 * names, so isSafeTarget has to be asked before a config reaches them. What lasts between calls is
 * the socket folder that defaultControlPath makes on disk.
 */
#include "core/ssh/sshcommand.h"

#include "core/app/standardstreams.h"
#include "core/ssh/sshconfig.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#ifndef Q_OS_WIN
#include <algorithm>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

bool blank(const QString &s)
{
    return s.trimmed().isEmpty();
}

// A target ssh resolved is passed on under its alias, so that ssh applies the user's Host blocks
// for that name again; the resolved host name could miss them.
QString targetHost(const SshHostConfig &config)
{
    if (config.resolvedBySsh)
        return config.alias.trimmed();
    return blank(config.hostName) ? config.alias : config.hostName;
}

// Trims before looking for the dash because users and aliases are trimmed again when arguments are
// built: " -x" would otherwise pass here and arrive as an option. An empty name passes.
bool safeName(const QString &name)
{
    if (name.trimmed().startsWith(QLatin1Char('-')))
        return false;
    for (QChar c : name) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f || c.category() == QChar::Other_Control)
            return false;
    }
    return true;
}

// Shared by ssh and scp, which differ in two ways: scp takes the port as -P, since its -p means
// something else, and gets the user through destination() instead of -l.
void appendConnectionOptions(QStringList &list, const SshHostConfig &config, const SshArgOptions &options,
                             bool allowControlMaster, bool forScp)
{
    const auto option = [&list](const QString &text) { list << QStringLiteral("-o") << text; };
    option(QStringLiteral("BatchMode=") + (options.batchMode ? QLatin1String("yes") : QLatin1String("no")));
    option(QStringLiteral("StrictHostKeyChecking=") + options.strictHostKeyChecking);
    option(QStringLiteral("UpdateHostKeys=no"));
    option(QStringLiteral("ServerAliveInterval=30"));
    option(QStringLiteral("ConnectTimeout=20"));
    if (!blank(options.knownHostsFile))
        option(QStringLiteral("UserKnownHostsFile=") + options.knownHostsFile);
    if (config.resolvedBySsh) {
        // ssh reads the user's configuration for the alias itself; only what
        // was typed with it is added, as on ssh's own command line.
        if (config.typedPort > 0)
            list << (forScp ? QStringLiteral("-P") : QStringLiteral("-p")) << QString::number(config.typedPort);
        if (!forScp && !blank(config.typedUser))
            list << QStringLiteral("-l") << config.typedUser.trimmed();
    } else if (config.port > 0 && config.port != 22) {
        list << (forScp ? QStringLiteral("-P") : QStringLiteral("-p")) << QString::number(config.port);
    }
    // For a resolved target these settings stay out: ssh finds them itself under the alias.
    if (!config.resolvedBySsh) {
        if (!forScp && !blank(config.user))
            list << QStringLiteral("-l") << config.user.trimmed();
        if (config.identitiesOnly)
            option(QStringLiteral("IdentitiesOnly=yes"));
        for (const QString &file : config.identityFiles) {
            if (!blank(file))
                list << QStringLiteral("-i") << file;
        }
        // ProxyJump wins when both are set, so at most one of the two is passed. The value "none"
        // counts as unset.
        if (!blank(config.proxyJump) && !SshConfig::isProxyNone(config.proxyJump))
            option(QStringLiteral("ProxyJump=") + config.proxyJump.trimmed());
        else if (!blank(config.proxyCommand) && !SshConfig::isProxyNone(config.proxyCommand))
            option(QStringLiteral("ProxyCommand=") + config.proxyCommand.trimmed());
        option(QStringLiteral("ForwardAgent=") + (config.forwardAgent ? QLatin1String("yes") : QLatin1String("no")));
    }
    // Sharing needs both the kind of run and the caller's option to allow it. An empty path means
    // no folder could be used, and the run goes on without any of the three options.
    if (allowControlMaster && options.useControlMaster) {
        const QString path = options.controlPath.isEmpty() ? SshCommand::defaultControlPath(config) : options.controlPath;
        if (!path.isEmpty()) {
            option(QStringLiteral("ControlMaster=auto"));
            option(QStringLiteral("ControlPath=") + path);
            option(QStringLiteral("ControlPersist=60"));
        }
    }
}

// One ssh-keygen -F lookup; a run past five seconds counts as not found.
bool keygenFinds(const QString &keygen, const QString &name, const QString &file)
{
    QProcess process;
    SshCommand::configureHiddenProcess(&process);
    // With an empty standard input the child cannot take bytes meant for this process.
    process.setStandardInputFile(QProcess::nullDevice());
    StandardStreams::openMissing();
    process.start(keygen, {QStringLiteral("-F"), name, QStringLiteral("-f"), file});
    if (!process.waitForStarted(5000))
        return false;
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished(2000);
        return false;
    }
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

} // namespace

ProgramProbe ProgramProbe::system()
{
    return {[](const QString &path) { return QFileInfo::exists(path); },
            [](const QString &name) { return QStandardPaths::findExecutable(name); }};
}

ProgramForm SshCommand::buildForm()
{
#ifdef Q_OS_WIN
    return ProgramForm::Windows;
#else
    return ProgramForm::Posix;
#endif
}

namespace {
const QString kSystemOpenSsh = QStringLiteral("C:/Windows/System32/OpenSSH/");
const QString kGitUsrBin = QStringLiteral("C:/Program Files/Git/usr/bin/");

// Backslashes on every build: the paths are Windows' whatever checks them.
QString windowsNative(QString path)
{
    return path.replace(QLatin1Char('/'), QLatin1Char('\\'));
}

QString fixedProgram(const ProgramProbe &probe, const QString &path)
{
    return probe.fileExists(path) ? windowsNative(path) : QString();
}

// The program beside the found ssh, in the separators ssh came with.
QString besideSsh(const ProgramProbe &probe, const QString &ssh, const QString &name)
{
    if (ssh.isEmpty())
        return {};
    // The last separator of either kind ends the folder. Without one, cut is -1, left(0) is empty
    // and the bare name is probed.
    const qsizetype cut = std::max(ssh.lastIndexOf(QLatin1Char('/')), ssh.lastIndexOf(QLatin1Char('\\')));
    const QString beside = ssh.left(cut + 1) + name;
    return probe.fileExists(beside) ? beside : QString();
}
} // namespace

QString SshCommand::findSshBinary()
{
    return findSshBinary(ProgramProbe::system(), buildForm());
}

QString SshCommand::findScpBinary()
{
    return findScpBinary(ProgramProbe::system(), buildForm());
}

QString SshCommand::findSshKeygenBinary()
{
    return findSshKeygenBinary(ProgramProbe::system(), buildForm());
}

// Stops at the first place that has the program, so the order of the steps is the order of
// preference.
QString SshCommand::findSshBinary(const ProgramProbe &probe, ProgramForm form)
{
    if (form == ProgramForm::Posix)
        return probe.findOnPath(QStringLiteral("ssh"));
    QString found = fixedProgram(probe, kSystemOpenSsh + QStringLiteral("ssh.exe"));
    if (found.isEmpty())
        found = probe.findOnPath(QStringLiteral("ssh"));
    if (found.isEmpty())
        found = fixedProgram(probe, kGitUsrBin + QStringLiteral("ssh.exe"));
    return found;
}

// Looks for scp by itself first and only then beside whichever ssh was found.
QString SshCommand::findScpBinary(const ProgramProbe &probe, ProgramForm form)
{
    if (form == ProgramForm::Posix) {
        const QString onPath = probe.findOnPath(QStringLiteral("scp"));
        return onPath.isEmpty() ? besideSsh(probe, findSshBinary(probe, form), QStringLiteral("scp")) : onPath;
    }
    QString found = fixedProgram(probe, kSystemOpenSsh + QStringLiteral("scp.exe"));
    if (found.isEmpty())
        found = probe.findOnPath(QStringLiteral("scp"));
    if (found.isEmpty())
        found = fixedProgram(probe, kGitUsrBin + QStringLiteral("scp.exe"));
    if (found.isEmpty())
        found = besideSsh(probe, findSshBinary(probe, form), QStringLiteral("scp.exe"));
    return found;
}

// Turns the order round: the folder of the found ssh comes before the search path, so that both
// programs come from one installation where possible.
QString SshCommand::findSshKeygenBinary(const ProgramProbe &probe, ProgramForm form)
{
    const QString name = form == ProgramForm::Windows ? QStringLiteral("ssh-keygen.exe") : QStringLiteral("ssh-keygen");
    const QString beside = besideSsh(probe, findSshBinary(probe, form), name);
    return beside.isEmpty() ? probe.findOnPath(QStringLiteral("ssh-keygen")) : beside;
}

bool SshCommand::controlMasterSupported()
{
#ifdef Q_OS_WIN
    return false;
#else
    return true;
#endif
}

void SshCommand::configureHiddenProcess(QProcess *process)
{
#ifdef Q_OS_WIN
    // The modifier runs when the process starts, so this has to be called before start().
    if (process) {
        process->setCreateProcessArgumentsModifier([](QProcess::CreateProcessArguments *args) {
            args->flags |= 0x08000000; // CREATE_NO_WINDOW
        });
    }
#else
    Q_UNUSED(process);
#endif
}

QString SshCommand::controlKey(const SshHostConfig &config)
{
    // Everything that decides which machine a connection reaches and as
    // whom: two targets that differ in any of it never share a master, even
    // with the same user, host name and port (ssh's %r@%h-%p, and its %C,
    // leave out the proxy and the host key alias). The keys count too: a
    // server may tie a key to a forced command, another place than a shell.
    const auto keys = [](const SshHostConfig &c) {
        return c.identityFiles.join(QChar(1)) + (c.identitiesOnly ? QStringLiteral("\1only") : QString());
    };
    // The parts are joined with a zero character, so "ab", "c" and "a", "bc" give different
    // digests. The first part keeps a target that ssh resolves apart from one whose settings are
    // passed as options.
    QStringList parts{config.resolvedBySsh ? QStringLiteral("ssh") : QStringLiteral("own"), targetHost(config).trimmed(),
                      config.hostName.trimmed(), QString::number(config.port), config.user.trimmed(),
                      config.typedUser.trimmed(), QString::number(config.typedPort), config.hostKeyAlias.trimmed(),
                      config.proxyJump.trimmed(), config.proxyCommand.trimmed(), keys(config)};
    for (const SshHostConfig &hop : config.jumpHops)
        parts << hop.hostName.trimmed() << QString::number(hop.port) << hop.user.trimmed() << hop.hostKeyAlias.trimmed()
              << hop.proxyCommand.trimmed() << keys(hop);
    const QByteArray digest = QCryptographicHash::hash(parts.join(QChar(0)).toUtf8(), QCryptographicHash::Sha256);
    return QString::fromLatin1(digest.toHex().left(32));
}

QString SshCommand::defaultControlPath(const SshHostConfig &config)
{
    // ssh expands % in the path: a literal one in the folder stays literal.
    const QString socketName = QStringLiteral("/vorlex-ssh-") + controlKey(config);
#ifdef Q_OS_WIN
    return QDir::tempPath().replace(QLatin1Char('%'), QLatin1String("%%")) + socketName;
#else
    // A socket in the shared temporary folder could be made first by anyone,
    // who would then be the master of every later run. The folder is ours
    // alone, or no socket is used; short, as socket paths are.
    const QString folder = QDir::tempPath() + QStringLiteral("/vorlex-ssh-") + QString::number(::getuid());
    const QByteArray native = QFile::encodeName(folder);
    // A folder left by an earlier run is fine at this point; the checks below decide whether it
    // can be used.
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
        return {};
    struct stat st {};
    // lstat does not follow links, so a symbolic link under this name fails the directory test.
    // The mask 077 demands that group and others have no rights at all: 0700 passes, 0750 does
    // not.
    if (::lstat(native.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()
        || (st.st_mode & 077) != 0)
        return {};
    // The doubling comes last: mkdir and lstat need the real name, and only ssh reads %% as one
    // percent sign.
    return QString(folder).replace(QLatin1Char('%'), QLatin1String("%%")) + socketName;
#endif
}

bool SshCommand::isSafeTarget(const SshHostConfig &config)
{
    const auto safe = [](const SshHostConfig &c) {
        return safeName(c.user) && safeName(c.alias) && safeName(c.hostName);
    };
    if (!safe(config))
        return false;
    for (const SshHostConfig &hop : config.jumpHops) {
        if (!safe(hop))
            return false;
    }
    // jumpHops may be empty while proxyJump still has text, and ssh can get that text in
    // ProxyJump=, so its hops are checked as well.
    for (const QString &hop : SshConfig::splitProxyJump(config.proxyJump)) {
        const SshTargetParts parts = SshConfig::parseTarget(hop);
        if (!safeName(parts.user) || !safeName(parts.host))
            return false;
    }
    return true;
}

// Gives scp's form of a target: host a::b with user root becomes root@[a::b]. Without the brackets
// scp would cut it at a colon inside the host.
QString SshCommand::destination(const SshHostConfig &config)
{
    QString host = targetHost(config);
    // scp reads "host:path": an IPv6 address is bracketed.
    if (host.contains(QLatin1Char(':')) && !host.startsWith(QLatin1Char('[')))
        host = QLatin1Char('[') + host + QLatin1Char(']');
    // For a resolved target only a typed user is written; the configured one is left to ssh.
    const QString user = config.resolvedBySsh ? config.typedUser : config.user;
    return blank(user) ? host : user.trimmed() + QLatin1Char('@') + host;
}

// Expects one setting per line: a keyword, a blank and the value; other keywords are passed over.
// What was typed is stored apart from what ssh answered, since the build methods add only the
// typed parts again.
SshHostConfig SshCommand::fromSshG(const QString &output, const SshTargetParts &typed)
{
    SshHostConfig config;
    config.resolvedBySsh = true;
    config.alias = typed.host.trimmed();
    config.typedUser = typed.user.trimmed();
    config.typedPort = typed.port > 0 ? typed.port : -1;
    for (const QString &raw : output.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QString line = raw.trimmed();
        const qsizetype space = line.indexOf(QLatin1Char(' '));
        if (space <= 0)
            continue;
        const QString key = line.left(space).toLower();
        const QString value = line.mid(space + 1).trimmed();
        if (key == QLatin1String("hostname")) {
            config.hostName = value;
        } else if (key == QLatin1String("user")) {
            config.user = value;
        } else if (key == QLatin1String("port")) {
            config.port = value.toInt();
        } else if (key == QLatin1String("proxyjump")) {
            config.proxyJump = value;
        } else if (key == QLatin1String("proxycommand")) {
            config.proxyCommand = value;
        } else if (key == QLatin1String("identityfile")) {
            // ssh prints one identityfile line per key, so the values add up.
            config.identityFiles << SshConfig::expandUserPath(value);
        } else if (key == QLatin1String("identitiesonly")) {
            config.identitiesOnly = value == QLatin1String("yes");
        } else if (key == QLatin1String("forwardagent")) {
            config.forwardAgent = value == QLatin1String("yes");
        } else if (key == QLatin1String("hostkeyalias")) {
            config.hostKeyAlias = value;
        } else if (key == QLatin1String("userknownhostsfile")) {
            for (const QString &file : value.split(QLatin1Char(' '), Qt::SkipEmptyParts))
                config.knownHostsFiles << SshConfig::expandUserPath(file);
        } else if (key == QLatin1String("globalknownhostsfile")) {
            for (const QString &file : value.split(QLatin1Char(' '), Qt::SkipEmptyParts))
                config.globalKnownHostsFiles << SshConfig::expandUserPath(file);
        }
    }
    if (config.port <= 0)
        config.port = 22;
    return config;
}

namespace {

// Runs ssh -G for the target and then for its jump hosts, one level deeper each time. A default
// config stands for failure, which the recursive call recognises by resolvedBySsh being false.
SshHostConfig resolveWithSshAtDepth(const QString &target, int depth)
{
    const SshTargetParts typed = SshConfig::parseTarget(target);
    SshHostConfig probe;
    probe.alias = typed.host;
    probe.user = typed.user;
    const QString ssh = SshCommand::findSshBinary();
    if (ssh.isEmpty() || typed.host.trimmed().isEmpty() || !SshCommand::isSafeTarget(probe))
        return {};
    QStringList args{QStringLiteral("-G")};
    if (typed.port > 0)
        args << QStringLiteral("-p") << QString::number(typed.port);
    if (!typed.user.trimmed().isEmpty())
        args << QStringLiteral("-l") << typed.user.trimmed();
    args << QStringLiteral("--") << typed.host.trimmed();
    QProcess process;
    SshCommand::configureHiddenProcess(&process);
    process.setStandardInputFile(QProcess::nullDevice());
    StandardStreams::openMissing();
    process.start(ssh, args);
    if (!process.waitForStarted(5000))
        return {};
    // ssh -G may run commands named in the configuration (Match exec), which can hang, hence the
    // limit. The wait after the kill lets the child end before the QProcess is destroyed.
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished(2000);
        return {};
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return {};
    SshHostConfig config = SshCommand::fromSshG(QString::fromUtf8(process.readAllStandardOutput()), typed);
    // The depth limit ends configurations whose jump hosts name each other: the typed target is
    // depth 0, and hosts resolved at depth 4 are not followed further.
    if (!blank(config.proxyJump) && !SshConfig::isProxyNone(config.proxyJump) && depth < 4) {
        for (const QString &hop : SshConfig::splitProxyJump(config.proxyJump)) {
            SshHostConfig resolved = resolveWithSshAtDepth(hop, depth + 1);
            if (!resolved.resolvedBySsh)
                continue;
            // The hops a hop needs go in before it, so the list runs in connection order: a target
            // through b, with b through a, gives a, b. The hop's own list is cleared once copied,
            // so that no hop is held both nested and flat.
            config.jumpHops += resolved.jumpHops;
            resolved.jumpHops.clear();
            config.jumpHops << resolved;
        }
    }
    return config;
}

} // namespace

SshHostConfig SshCommand::resolveWithSsh(const QString &target)
{
    return resolveWithSshAtDepth(target, 0);
}

// Adds 30 seconds per hop to the base and caps the sum at three minutes. With ms 0 and two hops
// that is 45000 + 60000 = 105000; five hops would give 195000 and end at 180000. A proxy command
// without hops counts as one hop.
int SshCommand::effectiveTimeoutMs(const SshHostConfig &config, int ms)
{
    const int base = ms > 0 ? ms : 45000;
    if (!SshConfig::usesProxy(config))
        return base;
    const qint64 hops = qMax<qsizetype>(1, config.jumpHops.size());
    return int(qMin<qint64>(qint64(base) + 30000 * hops, 180000));
}

// The command is passed as one argument, so its quoting reaches the remote shell unchanged. A
// blank command is left out, and ssh then asks for the login shell, without a terminal because of
// -T.
QStringList SshCommand::buildArgs(const SshHostConfig &config, const QString &command, const SshArgOptions &options)
{
    QStringList args{QStringLiteral("-T")};
    appendConnectionOptions(args, config, options, true, false);
    // Nothing after this is read as an option, whatever the target is named.
    args << QStringLiteral("--") << targetHost(config);
    if (!blank(command))
        args << command;
    return args;
}

// Listening ports are asked for on the loopback address, so the forward is not offered to the
// network. ExitOnForwardFailure makes ssh end when a port cannot be bound instead of staying
// connected without its forward.
QStringList SshCommand::buildForwardArgs(const SshHostConfig &config, ForwardMode mode, quint16 localPort,
                                         quint16 remotePort, const SshArgOptions &options)
{
    QStringList args{QStringLiteral("-N"), QStringLiteral("-o"), QStringLiteral("ExitOnForwardFailure=yes")};
    switch (mode) {
    case Remote:
        // The listening port is named first, and for -R that is the remote one: remotePort 8022
        // and localPort 5000 put 8022 before 5000, while -L below has them the other way round.
        args << QStringLiteral("-R")
             << QStringLiteral("127.0.0.1:%1:127.0.0.1:%2").arg(remotePort).arg(localPort);
        break;
    case Dynamic:
        args << QStringLiteral("-D") << QStringLiteral("127.0.0.1:%1").arg(localPort);
        break;
    default:
        args << QStringLiteral("-L")
             << QStringLiteral("127.0.0.1:%1:127.0.0.1:%2").arg(localPort).arg(remotePort);
        break;
    }
    // Sharing is off here whatever options says, so no control options tie the forward to a shared
    // master.
    appendConnectionOptions(args, config, options, false, false);
    args << QStringLiteral("--") << targetHost(config);
    return args;
}

QStringList SshCommand::buildTunnelArgs(const SshHostConfig &config, quint16 localPort, quint16 remotePort,
                                        const SshArgOptions &options)
{
    return buildForwardArgs(config, Local, localPort, remotePort, options);
}

QStringList SshCommand::buildScpArgs(const SshHostConfig &config, const QString &localPath,
                                     const QString &remotePath, const SshArgOptions &options)
{
    QStringList args;
    appendConnectionOptions(args, config, options, false, true);
    args << QStringLiteral("--") << localPath << destination(config) + QLatin1Char(':') + remotePath;
    return args;
}

// Asks ssh-keygen first, because it can also match hashed names, then scans the file itself in
// case the tool is absent, fails or finds nothing. True means that an entry names the host; no key
// is compared.
bool SshCommand::knownHostsContains(const QString &host, int port, const QString &knownHostsFile)
{
    const QString h = host.trimmed();
    if (h.isEmpty())
        return false;
    const QString file = knownHostsFile.isEmpty() ? SshConfig::defaultKnownHostsPath() : knownHostsFile;
    // ssh looks up a host on another port only under "[host]:port".
    const QString name = port == 22 || port <= 0 ? h : QStringLiteral("[%1]:%2").arg(h).arg(port);
    const QString keygen = findSshKeygenBinary();
    if (!keygen.isEmpty() && QFileInfo::exists(file) && keygenFinds(keygen, name, file))
        return true;

    QFile known(file);
    if (!known.open(QIODevice::ReadOnly | QIODevice::Text))
        return false;
    while (!known.atEnd()) {
        const QString line = QString::fromUtf8(known.readLine()).trimmed();
        // Hashed entries begin with |1| and hold no readable name, so this plain scan has to pass
        // over them.
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')) || line.startsWith(QLatin1String("|1|")))
            continue;
        const QString field = line.section(QLatin1Char(' '), 0, 0);
        // One entry can list several names, as in "db,db.lan"; each is compared in full.
        for (const QString &part : field.split(QLatin1Char(','))) {
            if (part.trimmed().compare(name, Qt::CaseInsensitive) == 0)
                return true;
        }
    }
    return false;
}
