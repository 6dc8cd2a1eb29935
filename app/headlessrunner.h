#pragma once

#include "core/cli/clioptions.h"

#include <QJsonObject>
#include <QString>

class VorlexApp;

// Frame of a headless run: one command, one compact JSON line on standard
// output (and in --output), the exit code telling success or failure.
class HeadlessRunner final {
public:
    static int run(VorlexApp *app, const CliOptions &options);
    static int writeJson(const QJsonObject &object, int exitCode);
    // The host's one line, its port and token: stdout, then the --output
    // file; non-zero when stdout did not take it.
    static int announceHost(const QJsonObject &object);
    static int writeError(const QString &code, const QString &message, int exitCode);
    // False, with a message on stderr, when the text did not reach stdout.
    static bool printHelp(const QString &program);
    static void ensureConsole();
    static bool openWorkspaceIfNeeded(VorlexApp *app, const CliOptions &options, QString *error = nullptr);
    static int runStatus(VorlexApp *app);
    static int runClose(VorlexApp *app);
    static int runGrant(VorlexApp *app, const CliOptions &options);
    static int runServe(VorlexApp *app, const CliOptions &options);
    static int runInstallHost(VorlexApp *app, const CliOptions &options);
    static int runOpen(VorlexApp *app, const CliOptions &options);
    static int runTunnel(VorlexApp *app, const CliOptions &options);
    static int runGit(VorlexApp *app, const CliOptions &options);
    static int runFs(VorlexApp *app, const CliOptions &options);
    static int runAgent(VorlexApp *app, const CliOptions &options);
    static int runTerminal(VorlexApp *app, const CliOptions &options);
};
