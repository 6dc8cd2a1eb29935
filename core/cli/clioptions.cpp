#include "core/cli/clioptions.h"

#include <QCommandLineParser>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <optional>

namespace {

// One line of standard input, at most 4 KiB: enough for any token.
QByteArray readStandardInputLine()
{
    char buffer[4096];
    if (!std::fgets(buffer, sizeof buffer, stdin))
        return {};
    return QByteArray(buffer);
}

const QStringList &qtFrameworkArgs()
{
    static const QStringList list{
        QStringLiteral("-platform"), QStringLiteral("-platformpluginpath"), QStringLiteral("-plugin"),
        QStringLiteral("-qwindow"), QStringLiteral("-style"), QStringLiteral("-stylesheet"),
        QStringLiteral("-widgetcount"), QStringLiteral("-reverse"), QStringLiteral("-qmljsdebugger"),
        QStringLiteral("-session"), QStringLiteral("-display"), QStringLiteral("-geometry"),
        QStringLiteral("-name"), QStringLiteral("-title"),
    };
    return list;
}

bool looksLikeQtFrameworkArg(const QString &argument)
{
    for (const QString &entry : qtFrameworkArgs()) {
        if (argument == entry || argument.startsWith(entry + QLatin1Char('=')))
            return true;
    }
    return false;
}

CliCommand commandFromName(const QString &word)
{
    const QString w = word.trimmed().toLower();
    if (w.isEmpty() || w == QLatin1String("serve"))
        return CliCommand::Serve;
    static const QList<std::pair<QString, CliCommand>> table{
        {QStringLiteral("status"), CliCommand::Status},
        {QStringLiteral("open"), CliCommand::Open},
        {QStringLiteral("close"), CliCommand::Close},
        {QStringLiteral("grant"), CliCommand::Grant},
        {QStringLiteral("agent"), CliCommand::Agent},
        {QStringLiteral("terminal"), CliCommand::Terminal},
        {QStringLiteral("git"), CliCommand::Git},
        {QStringLiteral("fs"), CliCommand::Fs},
        {QStringLiteral("install-host"), CliCommand::InstallHost},
        {QStringLiteral("tunnel"), CliCommand::Tunnel},
    };
    for (const auto &[name, command] : table) {
        if (w == name)
            return command;
    }
    return CliCommand::None;
}

// Base-10 integer in [min, max]; nullopt when it does not convert or is out of range.
std::optional<int> boundedInt(const QString &text, qint64 min, qint64 max)
{
    bool ok = false;
    const qint64 value = text.toLongLong(&ok, 10);
    if (!ok || value < min || value > max)
        return std::nullopt;
    return int(value);
}

CliOptions fail(CliOptions options, const QString &message,
               const QString &code = QStringLiteral("invalid_arguments"))
{
    options.ok = false;
    options.error = message;
    options.errorCode = code;
    return options;
}

} // namespace

QString CliParser::helpText(const QString &program)
{
    return QStringLiteral(
        "Vorlex desktop / headless runtime\n"
        "\n"
        "Usage:\n"
        "  %1                         Start UI\n"
        "  %1 --headless [serve]      Local API without UI\n"
        "  %1 --headless status\n"
        "  %1 --headless open --path <dir|uri>\n"
        "  %1 --headless open --path ssh+<alias-or-user@host>:///<remote-path> --remote-port <port> --connection-token <token> [--local-port 0]\n"
        "  %1 --headless close\n"
        "  %1 --headless grant --permission <id>\n"
        "  %1 --headless agent --prompt <text> [--provider scripted|vorlex] [--plan <json-array>]\n"
        "  %1 --headless terminal new [--workspace <dir>]\n"
        "  %1 --headless terminal list\n"
        "  %1 --headless terminal read --id <id>\n"
        "  %1 --headless terminal write --id <id> --text <text>\n"
        "  %1 --headless terminal close --id <id>\n"
        "  %1 --headless git status [--workspace <dir>]\n"
        "  %1 --headless git log [--workspace <dir>]\n"
        "  %1 --headless git diff [--path <file>] [--staged] [--workspace <dir>]\n"
        "  %1 --headless git branch [--workspace <dir>]\n"
        "  %1 --headless fs list [--path <dir>] [--workspace <dir>]\n"
        "  %1 --headless fs new --path <file> [--workspace <dir>]\n"
        "  %1 --headless fs mkdir --path <dir> [--workspace <dir>]\n"
        "  %1 --headless fs rename --path <src> --to <dest> [--workspace <dir>]\n"
        "  %1 --headless fs copy --path <src> --to <dest> [--workspace <dir>]\n"
        "  %1 --headless fs move --path <src> --to <dest> [--workspace <dir>]\n"
        "  %1 --headless fs delete --path <target> [--permanent] [--workspace <dir>]\n"
        "  %1 --headless --host [--connection-token <token>] [--api-port 0]\n"
        "  %1 --headless install-host [--install-prefix <dir>]\n"
        "  %1 --headless tunnel --path <user@host> --remote-port <port> --connection-token <token>\n"
        "  %1 --new-window [--open-folder <path>] [--connect-host [target]]\n"
        "\n"
        "Options:\n"
        "  --new-window            Secondary desktop window (skip last-folder restore; skip Local API)\n"
        "  --open-folder <path>    Open a local folder after the window shows\n"
        "  --connect-host [target] Show Connect to Host in this window\n"
        "  --headless              Run without MainWindow\n"
        "  --host                  Host mode: bind 127.0.0.1, require connection token\n"
        "  --connection-token <t>  Token for host Local API / WebSocket (generated if omitted);\n"
        "                          \"-\" reads it from standard input, unseen by other local users\n"
        "  --install-host          Copy this binary to ~/.vorlex-server/bin/<version>/\n"
        "  --install-prefix <dir>  Override host install root (tests / packaging)\n"
        "  --remote-port <port>    Host Local API port to forward (tunnel / remote open)\n"
        "  --local-port <port>     Loopback listen port (0 = ephemeral)\n"
        "  --api-host <host>       Local API host (default from settings / 127.0.0.1)\n"
        "  --api-port <port>       Local API port (0 = ephemeral; default from settings / 17300)\n"
        "  --workspace <path>      Open workspace before command/serve\n"
        "  --path <path>           Path, local URI, SSH workspace URI, or SSH target (tunnel)\n"
        "  --to <path>             Destination for fs rename/copy/move\n"
        "  --permanent             Permanently delete (skip the trash)\n"
        "  --permission <id>       Permission id for grant (repeatable)\n"
        "  --prompt <text>         Agent prompt\n"
        "  --provider <name>       scripted | vorlex\n"
        "  --plan <json>           Scripted plan JSON array\n"
        "  --plan-file <path>      Scripted plan JSON array file\n"
        "  --timeout-ms <n>        Agent wait timeout (default 120000)\n"
        "  --output <path>         Also write JSON result to file\n"
        "  --id <id>               Terminal session id\n"
        "  --text <text>           Text to write to a terminal\n"
        "  -h, --help              Show help\n")
        .arg(program.isEmpty() ? QStringLiteral("vorlex") : program);
}

CliOptions CliParser::parse(const QStringList &arguments, const LineReader &readLine)
{
    CliOptions o;
    const QString program = arguments.isEmpty() ? QStringLiteral("vorlex") : arguments.first();

    QStringList args;
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString &arg = arguments.at(i);
        if (!looksLikeQtFrameworkArg(arg)) {
            args << arg;
            continue;
        }
        if (!arg.contains(QLatin1Char('=')) && i + 1 < arguments.size()
            && !arguments.at(i + 1).startsWith(QLatin1Char('-')))
            ++i;
    }

    const bool headlessForm = args.contains(QStringLiteral("--headless")) || args.contains(QStringLiteral("-headless"));
    const bool hostForm = args.contains(QStringLiteral("--host")) || args.contains(QStringLiteral("--install-host"));
    const bool helpForm = args.contains(QStringLiteral("--help")) || args.contains(QStringLiteral("-h"))
        || args.contains(QStringLiteral("-help"));

    if (!headlessForm && !helpForm && !hostForm)
        return o;
    // Set before any failure: a headless caller gets its error as JSON.
    o.headless = headlessForm;
    if (helpForm && !headlessForm) {
        o.showHelp = true;
        return o;
    }

    QCommandLineParser parser;
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption helpOption = parser.addHelpOption();
    auto flag = [&parser](const char *name) {
        QCommandLineOption option(QString::fromLatin1(name));
        parser.addOption(option);
        return option;
    };
    auto value = [&parser](const char *name) {
        QCommandLineOption option(QString::fromLatin1(name), QString(), QStringLiteral("value"));
        parser.addOption(option);
        return option;
    };
    flag("headless");
    const auto hostOpt = flag("host");
    const auto installHostOpt = flag("install-host");
    const auto stagedOpt = flag("staged");
    const auto permanentOpt = flag("permanent");
    const auto tokenOpt = value("connection-token");
    const auto installPrefixOpt = value("install-prefix");
    const auto remotePortOpt = value("remote-port");
    const auto localPortOpt = value("local-port");
    const auto apiHostOpt = value("api-host");
    const auto apiPortOpt = value("api-port");
    const auto workspaceOpt = value("workspace");
    const auto pathOpt = value("path");
    const auto permissionOpt = value("permission");
    const auto promptOpt = value("prompt");
    const auto providerOpt = value("provider");
    const auto planOpt = value("plan");
    const auto planFileOpt = value("plan-file");
    const auto timeoutOpt = value("timeout-ms");
    const auto outputOpt = value("output");
    const auto idOpt = value("id");
    const auto textOpt = value("text");
    const auto toOpt = value("to");
    parser.addPositionalArgument(QStringLiteral("command"), QString());
    parser.addPositionalArgument(QStringLiteral("subcommand"), QString());

    if (!parser.parse(QStringList{program} + args))
        return fail(o, parser.errorText());

    if (parser.isSet(helpOption) || helpForm) {
        o.showHelp = true;
        o.headless = false;
        return o;
    }

    o.headless = true;
    o.hostMode = parser.isSet(hostOpt);

    o.connectionToken = parser.value(tokenOpt).trimmed();
    // On the command line the token is readable by every local user: "-"
    // takes it from standard input instead. It never appears in an error.
    if (o.connectionToken == QLatin1String("-")) {
        const QByteArray line = readLine ? readLine() : readStandardInputLine();
        o.connectionToken = QString::fromUtf8(line).trimmed();
        if (o.connectionToken.isEmpty())
            return fail(o, QStringLiteral("No connection token on standard input"));
        const bool fits = std::none_of(o.connectionToken.cbegin(), o.connectionToken.cend(),
                                       [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7f; });
        if (!fits)
            return fail(o, QStringLiteral("The connection token on standard input holds control characters"));
    }
    o.installPrefix = parser.value(installPrefixOpt);
    if (parser.isSet(remotePortOpt)) {
        const auto port = boundedInt(parser.value(remotePortOpt), 1, 65535);
        if (!port)
            return fail(o, QStringLiteral("Invalid --remote-port"));
        o.remotePort = *port;
    }
    if (parser.isSet(localPortOpt)) {
        const auto port = boundedInt(parser.value(localPortOpt), 0, 65535);
        if (!port)
            return fail(o, QStringLiteral("Invalid --local-port"));
        o.localPort = *port;
    }
    o.apiHost = parser.value(apiHostOpt).trimmed();
    if (parser.isSet(apiPortOpt)) {
        const auto port = boundedInt(parser.value(apiPortOpt), 0, 65535);
        if (!port)
            return fail(o, QStringLiteral("Invalid --api-port"));
        o.apiPort = *port;
    }
    o.workspace = parser.value(workspaceOpt);
    o.path = parser.value(pathOpt);
    o.permissions = parser.values(permissionOpt);
    o.prompt = parser.value(promptOpt);
    o.provider = parser.value(providerOpt).trimmed().toLower();
    o.plan = parser.value(planOpt);
    o.planFile = parser.value(planFileOpt);
    if (parser.isSet(timeoutOpt)) {
        const auto timeout = boundedInt(parser.value(timeoutOpt), 1000, std::numeric_limits<int>::max());
        if (!timeout)
            return fail(o, QStringLiteral("Invalid --timeout-ms"));
        o.timeoutMs = *timeout;
    }
    o.output = parser.value(outputOpt);
    o.terminalId = parser.value(idOpt).trimmed();
    o.terminalText = parser.value(textOpt);

    const QStringList positional = parser.positionalArguments();
    const QString word = positional.value(0);
    const QString second = positional.value(1).trimmed().toLower();
    const CliCommand command = commandFromName(word);
    if (command == CliCommand::None)
        return fail(o, QStringLiteral("Unknown command '%1'").arg(word), QStringLiteral("unknown_command"));
    o.command = command;

    if (parser.isSet(installHostOpt)) {
        o.command = CliCommand::InstallHost;
    } else {
        switch (o.command) {
        case CliCommand::Open:
            if (o.path.isEmpty())
                o.path = o.workspace;
            if (o.path.isEmpty())
                return fail(o, QStringLiteral("open requires --path"));
            if (o.path.trimmed().startsWith(QLatin1String("ssh+"))) {
                if (o.remotePort < 1)
                    return fail(o, QStringLiteral("open of an ssh+ URI requires --remote-port"));
                if (o.connectionToken.trimmed().isEmpty())
                    return fail(o, QStringLiteral("open of an ssh+ URI requires --connection-token"));
            }
            break;
        case CliCommand::Grant:
            if (o.permissions.isEmpty())
                return fail(o, QStringLiteral("grant requires --permission"));
            break;
        case CliCommand::Agent:
            if (o.prompt.trimmed().isEmpty())
                return fail(o, QStringLiteral("agent requires --prompt"));
            break;
        case CliCommand::Terminal: {
            o.terminalAction = second;
            static const QStringList actions{QStringLiteral("new"), QStringLiteral("list"), QStringLiteral("read"),
                                             QStringLiteral("write"), QStringLiteral("close")};
            if (!actions.contains(o.terminalAction))
                return fail(o, QStringLiteral("terminal requires subcommand new|list|read|write|close"));
            const bool needsId = o.terminalAction == QLatin1String("read") || o.terminalAction == QLatin1String("write")
                || o.terminalAction == QLatin1String("close");
            if (needsId && o.terminalId.isEmpty())
                return fail(o, QStringLiteral("terminal %1 requires --id").arg(o.terminalAction));
            if (o.terminalAction == QLatin1String("write") && o.terminalText.isEmpty())
                return fail(o, QStringLiteral("terminal write requires --text"));
            break;
        }
        case CliCommand::Git: {
            o.gitAction = second;
            o.gitStaged = parser.isSet(stagedOpt);
            o.gitPath = o.path;
            static const QStringList actions{QStringLiteral("status"), QStringLiteral("log"), QStringLiteral("diff"),
                                             QStringLiteral("branch")};
            if (!actions.contains(o.gitAction))
                return fail(o, QStringLiteral("git requires subcommand status|log|diff|branch"));
            break;
        }
        case CliCommand::Fs: {
            o.fsAction = second;
            o.fsTo = parser.isSet(toOpt) ? parser.value(toOpt) : QString();
            o.fsPermanent = parser.isSet(permanentOpt);
            static const QStringList actions{QStringLiteral("list"), QStringLiteral("new"), QStringLiteral("mkdir"),
                                             QStringLiteral("rename"), QStringLiteral("copy"), QStringLiteral("move"),
                                             QStringLiteral("delete"), QStringLiteral("read")};
            if (!actions.contains(o.fsAction))
                return fail(o, QStringLiteral("fs requires subcommand list|new|mkdir|rename|copy|move|delete|read"));
            if (o.fsAction != QLatin1String("list") && o.path.isEmpty())
                return fail(o, QStringLiteral("fs %1 requires --path").arg(o.fsAction));
            const bool needsTo = o.fsAction == QLatin1String("rename") || o.fsAction == QLatin1String("copy")
                || o.fsAction == QLatin1String("move");
            if (needsTo && o.fsTo.isEmpty())
                return fail(o, QStringLiteral("fs %1 requires --to").arg(o.fsAction));
            break;
        }
        default:
            break;
        }
    }

    if (!o.provider.isEmpty() && o.provider != QLatin1String("scripted") && o.provider != QLatin1String("vorlex"))
        return fail(o, QStringLiteral("provider must be scripted or vorlex"));

    if (o.command == CliCommand::Tunnel) {
        if (o.path.trimmed().isEmpty())
            return fail(o, QStringLiteral("tunnel requires --path"));
        if (o.remotePort < 1)
            return fail(o, QStringLiteral("tunnel requires --remote-port"));
        if (o.connectionToken.trimmed().isEmpty())
            return fail(o, QStringLiteral("tunnel requires --connection-token"));
    }
    return o;
}
