#include "app/headlessrunner.h"

#include "app/vorlexapp.h"
#include "core/app/applog.h"
#include "core/app/standardstreams.h"
#include "core/app/standardwrite.h"
#include "core/host/hostartifact.h"
#ifdef Q_OS_WIN
#include "core/app/console_win.h"
#endif

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSaveFile>

#include <cerrno>
#include <cstdio>
#ifndef Q_OS_WIN
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {
QString s_outputPath;

// Which of stdout (1) and stderr (2) is open on the file `path` names
// (`--output /dev/stdout`, `/dev/fd/2`, or the file a stream is redirected
// to); 0 for neither.
int standardStreamAt(const QString &path)
{
#ifndef Q_OS_WIN
    struct stat named {};
    if (::stat(QFile::encodeName(path).constData(), &named) != 0)
        return 0;
    for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
        struct stat open {};
        if (::fstat(fd, &open) == 0 && open.st_dev == named.st_dev && open.st_ino == named.st_ino)
            return fd;
    }
#else
    Q_UNUSED(path);
#endif
    return 0;
}

// Writes `line` to the --output file; true when it is there for a reader.
// A pipe nobody reads yet is waited for, unless `waitForReader` is false:
// then it is passed over, with a word on stderr.
bool writeOutputFile(const QByteArray &line, bool waitForReader = true)
{
    if (s_outputPath.isEmpty())
        return false;
    switch (standardStreamAt(s_outputPath)) {
    case 1:
        // Stdout gets the line once, by its own write.
        return false;
    case 2: {
        // The caller's stderr, a log maybe: the line joins it, as anything
        // written to stderr would, rather than replace it.
        return StandardWrite::all(stderr, line) && !StandardStreams::wasMissing(2);
    }
    default:
        break;
    }
    const QFileInfo target(s_outputPath);
    if (target.exists() && !target.isFile()) {
        // A pipe or a terminal is written as it is: a file renamed over
        // it would leave its reader waiting for nothing.
#ifndef Q_OS_WIN
        const int fd = ::open(QFile::encodeName(s_outputPath).constData(),
                              O_WRONLY | O_CLOEXEC | (waitForReader ? 0 : O_NONBLOCK));
        if (fd < 0) {
            if (errno == ENXIO)
                std::fprintf(stderr, "vorlex: nobody reads --output %s yet: it was passed over\n",
                             qPrintable(s_outputPath));
            return false;
        }
        QFile out;
        const bool written = out.open(fd, QIODevice::WriteOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)
                             && out.write(line) == line.size();
        return written;
#else
        QFile out(s_outputPath);
        return out.open(QIODevice::WriteOnly | QIODevice::Unbuffered) && out.write(line) == line.size();
#endif
    }
    // The line may carry the host connection token. A fresh owner-only
    // file is renamed over the path, so a reader that opened the old file
    // before the run keeps the old contents, never the token.
    QSaveFile file(s_outputPath);
    if (file.open(QIODevice::WriteOnly) && file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)
        && file.write(line) == line.size())
        return file.commit();
    file.cancelWriting();
    return false;
}

QString commandWord(CliCommand command)
{
    switch (command) {
    case CliCommand::Serve: return QStringLiteral("serve");
    case CliCommand::Status: return QStringLiteral("status");
    case CliCommand::Open: return QStringLiteral("open");
    case CliCommand::Close: return QStringLiteral("close");
    case CliCommand::Grant: return QStringLiteral("grant");
    case CliCommand::Agent: return QStringLiteral("agent");
    case CliCommand::Terminal: return QStringLiteral("terminal");
    case CliCommand::Git: return QStringLiteral("git");
    case CliCommand::Fs: return QStringLiteral("fs");
    case CliCommand::InstallHost: return QStringLiteral("install-host");
    case CliCommand::Tunnel: return QStringLiteral("tunnel");
    case CliCommand::None: break;
    }
    return {};
}
}

void HeadlessRunner::ensureConsole()
{
#ifdef Q_OS_WIN
    (void)WinConsole::ensure();
#endif
}

bool HeadlessRunner::printHelp(const QString &program)
{
    ensureConsole();
    if (StandardWrite::all(stdout, CliParser::helpText(program).toUtf8() + '\n'))
        return true;
    StandardWrite::reportStdoutFailure();
    return false;
}

int HeadlessRunner::writeJson(const QJsonObject &object, int exitCode)
{
    const QByteArray line = QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
    // A file first: a stdout whose reader is gone ends this process by
    // SIGPIPE, and the answer must not be lost with it. A pipe or terminal
    // named by --output waits for its reader: it comes after stdout, so
    // that the answer there does not wait behind it.
    const QFileInfo target(s_outputPath);
    const bool fileFirst = !s_outputPath.isEmpty() && (!target.exists() || target.isFile());
    if (fileFirst)
        writeOutputFile(line);
    if (!StandardWrite::all(stdout, line)) {
        StandardWrite::reportStdoutFailure();
        exitCode = exitCode != 0 ? exitCode : 1;
    }
    if (!fileFirst)
        writeOutputFile(line);
    return exitCode;
}

int HeadlessRunner::announceHost(const QJsonObject &object)
{
    const QByteArray line = QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
    // Stdout first: a host whose line reached nobody there stops, and must
    // leave no --output file saying it is up, with its port and token. A
    // pipe named by --output with no reader yet is passed over, so that the
    // host serves those who read stdout.
    if (!StandardWrite::all(stdout, line)) {
        StandardWrite::reportStdoutFailure();
        return 1;
    }
    const bool inFile = writeOutputFile(line, false);
    // Started without stdout, its /dev/null took the line: --output must.
    if (StandardStreams::wasMissing(1) && !inFile) {
        StandardWrite::say("neither standard output nor --output took the host's line");
        return 1;
    }
    return 0;
}

int HeadlessRunner::writeError(const QString &code, const QString &message, int exitCode)
{
    return writeJson(QJsonObject{{QStringLiteral("ok"), false},
                                 {QStringLiteral("error"),
                                  QJsonObject{{QStringLiteral("code"), code}, {QStringLiteral("message"), message}}}},
                     exitCode);
}

bool HeadlessRunner::openWorkspaceIfNeeded(VorlexApp *app, const CliOptions &options, QString *error)
{
    if (options.workspace.trimmed().isEmpty())
        return true;
    const WorkspaceOpenResult result = app->workspaceService()->open(options.workspace);
    if (!result.ok && error)
        *error = result.message;
    return result.ok;
}

int HeadlessRunner::run(VorlexApp *app, const CliOptions &options)
{
    ensureConsole();
    s_outputPath = options.output;
    QString error;
    if (!openWorkspaceIfNeeded(app, options, &error))
        return writeError(QStringLiteral("workspace_open_failed"), error, 1);
    if (!options.permissions.isEmpty()) {
        if (options.command == CliCommand::Grant)
            return runGrant(app, options);
        for (const QString &id : options.permissions) {
            if (!app->permissionEngine()->grant(id, QStringLiteral("session")))
                return writeError(QStringLiteral("unknown_permission"), QStringLiteral("Unknown permission '%1'").arg(id), 1);
        }
    }
    switch (options.command) {
    case CliCommand::None:
        return writeError(QStringLiteral("invalid_mode"), QStringLiteral("Headless command missing"), 1);
    case CliCommand::Status:
        return runStatus(app);
    case CliCommand::Close:
        return runClose(app);
    case CliCommand::Grant:
        return runGrant(app, options);
    case CliCommand::Serve:
        return runServe(app, options);
    case CliCommand::InstallHost:
        return runInstallHost(app, options);
    case CliCommand::Open:
        return runOpen(app, options);
    case CliCommand::Tunnel:
        return runTunnel(app, options);
    case CliCommand::Git:
        return runGit(app, options);
    case CliCommand::Fs:
        return runFs(app, options);
    case CliCommand::Agent:
        return runAgent(app, options);
    case CliCommand::Terminal:
        return runTerminal(app, options);
    }
    return writeError(QStringLiteral("invalid_mode"), QStringLiteral("Unknown headless command '%1'")
                                                          .arg(commandWord(options.command)),
                      1);
}

int HeadlessRunner::runOpen(VorlexApp *app, const CliOptions &options)
{
    const QString path = options.path.trimmed();
    if (path.startsWith(QLatin1String("ssh+"))) {
        // One-shot: the remote folder and its tunnel close again before the
        // answer is final, so the run tells whether the target can be reached.
        SshRemoteFolderService *remote = app->sshRemoteFolders();
        const WorkspaceOpenResult result =
            remote->openUri(path, quint16(qMax(0, options.remotePort)), options.connectionToken,
                            quint16(qMax(0, options.localPort)), false);
        if (!result.ok) {
            remote->closeRemote();
            return writeError(result.code.isEmpty() ? QStringLiteral("workspace_open_failed") : result.code,
                              result.message, 1);
        }
        const int code = writeJson(QJsonObject{{QStringLiteral("ok"), true},
                                               {QStringLiteral("workspace"), app->workspaceService()->toJson()}},
                                   0);
        remote->closeRemote();
        return code;
    }
    const WorkspaceOpenResult result = app->workspaceService()->open(path);
    if (!result.ok)
        return writeError(result.code.isEmpty() ? QStringLiteral("workspace_open_failed") : result.code, result.message,
                          1);
    return writeJson(QJsonObject{{QStringLiteral("ok"), true},
                                 {QStringLiteral("workspace"), app->workspaceService()->toJson()}},
                     0);
}

int HeadlessRunner::runTunnel(VorlexApp *app, const CliOptions &options)
{
    const SshHostConfig target = SshSessionService::resolveTarget(options.path);
    if (target.alias.trimmed().isEmpty() && target.hostName.trimmed().isEmpty())
        return writeError(QStringLiteral("invalid_target"), QStringLiteral("SSH host is empty."), 1);
    SshTunnelService *tunnels = app->sshTunnels();
    const quint16 remotePort = quint16(qMax(0, options.remotePort));
    const SshTunnelHandshake handshake = tunnels->open(target, remotePort, options.connectionToken,
                                                       quint16(qMax(0, options.localPort)), false);
    if (!handshake.ok) {
        tunnels->closeTunnel();
        return writeError(handshake.errorCode.isEmpty() ? QStringLiteral("tunnel_failed") : handshake.errorCode,
                          handshake.message, 1);
    }
    const QString sshHost = target.hostName.trimmed().isEmpty() ? target.alias : target.hostName;
    const int code = writeJson(QJsonObject{{QStringLiteral("local_host"), QStringLiteral("127.0.0.1")},
                                           {QStringLiteral("local_port"), int(handshake.localPort)},
                                           {QStringLiteral("mode"), handshake.mode},
                                           {QStringLiteral("ok"), true},
                                           {QStringLiteral("remote_port"), int(remotePort)},
                                           {QStringLiteral("ssh_host"), sshHost},
                                           {QStringLiteral("status"), LocalApiClient::stripSecrets(handshake.status)},
                                           {QStringLiteral("token_required"), true}},
                               0);
    tunnels->closeTunnel();
    return code;
}

int HeadlessRunner::runStatus(VorlexApp *app)
{
    return writeJson(app->serviceCore()->status().toJson(), 0);
}

int HeadlessRunner::runClose(VorlexApp *app)
{
    app->workspaceService()->close();
    return writeJson(QJsonObject{{QStringLiteral("ok"), true},
                                 {QStringLiteral("workspace"), app->workspaceService()->toJson()}},
                     0);
}

int HeadlessRunner::runGrant(VorlexApp *app, const CliOptions &options)
{
    QJsonArray granted;
    for (const QString &id : options.permissions) {
        if (!app->permissionEngine()->grant(id, QStringLiteral("session")))
            return writeError(QStringLiteral("unknown_permission"), QStringLiteral("Unknown permission '%1'").arg(id), 1);
        granted.append(id);
    }
    return writeJson(QJsonObject{{QStringLiteral("ok"), true},
                                 {QStringLiteral("granted"), granted},
                                 {QStringLiteral("permissions"), app->permissionEngine()->snapshot()}},
                     0);
}

int HeadlessRunner::runServe(VorlexApp *app, const CliOptions &options)
{
    const LocalApiServer *api = app->localApiServer();
    if (!api->isListening()) {
        const QString error = api->lastError();
        return writeError(QStringLiteral("local_api_not_listening"),
                          error.isEmpty() ? QStringLiteral("Local API failed to start") : error, 1);
    }
    if (options.hostMode || app->isHostMode()) {
        // The only channel by which the chosen port and the token reach the
        // workbench that started this host: printed once, before the loop.
        // A host nobody can find out how to reach stops rather than serve.
        const int announced =
            announceHost(QJsonObject{{QStringLiteral("host"), api->host()},
                                     {QStringLiteral("mode"), QStringLiteral("host")},
                                     {QStringLiteral("ok"), true},
                                     {QStringLiteral("port"), int(api->port())},
                                     {QStringLiteral("token"), app->connectionToken()},
                                     {QStringLiteral("version"), QCoreApplication::applicationVersion()}});
        if (announced != 0)
            return announced;
        AppLog::instance()->info(
            QStringLiteral("Host Local API listening on %1 (token required)")
                .arg(LocalApiRuntimeInfo::baseUrlFor(api->host(), api->port())));
        return app->exec();
    }
    writeJson(QJsonObject{{QStringLiteral("ok"), true},
                          {QStringLiteral("message"), QStringLiteral("Vorlex headless serving Local API")},
                          {QStringLiteral("status"), app->serviceCore()->status().toJson()}},
              0);
    AppLog::instance()->info(QStringLiteral("Headless serve mode (Ctrl+C to stop)"));
    return app->exec();
}

int HeadlessRunner::runInstallHost(VorlexApp *app, const CliOptions &options)
{
    Q_UNUSED(app);
    const HostInstallResult result =
        HostArtifact::install(QCoreApplication::applicationFilePath(), options.installPrefix, QString());
    if (!result.ok)
        return writeError(result.code.isEmpty() ? QStringLiteral("install_failed") : result.code, result.message, 1);
    return writeJson(QJsonObject{{QStringLiteral("ok"), true},
                                 {QStringLiteral("already_installed"), result.alreadyInstalled},
                                 {QStringLiteral("code"), result.code},
                                 {QStringLiteral("version"), result.version},
                                 {QStringLiteral("install_dir"), result.installDir},
                                 {QStringLiteral("binary_path"), result.binaryPath}},
                     0);
}
