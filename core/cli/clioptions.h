#pragma once

#include <functional>

#include <QString>
#include <QStringList>

enum class CliCommand {
    None = 0,
    Serve = 1,
    Status = 2,
    Open = 3,
    Close = 4,
    Grant = 5,
    Agent = 6,
    Terminal = 7,
    Git = 8,
    Fs = 9,
    InstallHost = 10,
    Tunnel = 11,
};

struct CliOptions {
    bool headless = false;
    bool hostMode = false;
    bool showHelp = false;
    bool ok = true;
    QString error;
    // The error's code in a headless answer: "unknown_command" or "invalid_arguments".
    QString errorCode;
    CliCommand command = CliCommand::None;
    QString apiHost;
    int apiPort = -1;
    QString connectionToken;
    QString installPrefix;
    int remotePort = -1;
    int localPort = 0;
    QString workspace;
    QString path;
    QString prompt;
    QString provider;
    QString plan;
    QString planFile;
    int timeoutMs = 120000;
    QString output;
    QStringList permissions;
    QString terminalAction;
    QString terminalId;
    QString terminalText;
    QString gitAction;
    QString gitPath;
    bool gitStaged = false;
    QString fsAction;
    QString fsTo;
    bool fsPermanent = false;
};

class CliParser final {
public:
    // `program` is the name the program was started by; usage lines begin with it.
    [[nodiscard]] static QString helpText(const QString &program);
    // Reads one line for "--connection-token -"; by default standard input.
    using LineReader = std::function<QByteArray()>;
    [[nodiscard]] static CliOptions parse(const QStringList &arguments, const LineReader &readLine = {});
};
