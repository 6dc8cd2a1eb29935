#include "core/shell/commandpolicy.h"

#include "core/prefs/commandcoverage.h"
#include "core/prefs/prefruntime.h"
#include "core/shell/shellsandbox.h"

#include <QRegularExpression>

namespace {
CommandPolicyDecision refuse(const char *code, const char *message)
{
    CommandPolicyDecision d;
    d.allowed = false;
    d.code = QString::fromLatin1(code);
    d.message = QString::fromLatin1(message);
    return d;
}
}

QStringList CommandPolicy::defaultDenyPatterns()
{
    return {
        QStringLiteral(R"(\brm\s+(-[a-zA-Z]*f[a-zA-Z]*\s+)?(/|~|/home\b|/Users\b))"),
        QStringLiteral(R"(\bmkfs(\.|$|\s))"),
        QStringLiteral(R"(\bdd\s+.*\bof=/dev/)"),
        QStringLiteral(R"(\b(shutdown|reboot|poweroff|halt)\b)"),
        QStringLiteral(R"(:\(\)\s*\{\s*:\|:&\s*\}\s*;)"),
        QStringLiteral(R"(\b(curl|wget)\b[^\n|;]*\|\s*(ba)?sh\b)"),
        QStringLiteral(R"(\bchmod\s+(-R\s+)?777\s+/)"),
        QStringLiteral(R"(\bformat\s+[a-zA-Z]:)"),
        QStringLiteral(R"(\b(del|erase)\s+/[sS]\s+/[qQ]\s+[cC]:\\)"),
        QStringLiteral(R"(\b(rd|rmdir)\s+/[sS]\s+/[qQ]\s+[cC]:\\)"),
        QStringLiteral(R"(\bRemove-Item\b[^\n]*-Recurse[^\n]*[cC]:\\)"),
        QStringLiteral(R"(\bStop-Computer\b|\bRestart-Computer\b)"),
        QStringLiteral(R"(\breg\s+(delete|add)\s+/[sS]\b)"),
        QStringLiteral(R"(\bcipher\s+/[wW]\b)"),
        QStringLiteral(R"(\bdiskpart\b)"),
        QStringLiteral(R"(\biex\s*\(|\bInvoke-Expression\b)"),
        QStringLiteral(R"(\bStart-Process\b[^\n]*-Verb\s+RunAs)"),
    };
}

CommandPolicyDecision CommandPolicy::evaluate(const QString &command, const CommandPolicyOptions &options)
{
    const QString trimmed = command.trimmed();
    if (trimmed.isEmpty())
        return refuse("command_empty", "Command is empty.");
    if (trimmed.contains(QChar(0)))
        return refuse("command_invalid", "Command contains a NUL byte.");

    if (!options.allowPrefixes.isEmpty()) {
        // Whole plain words: "git" does not admit gitk, and a second command
        // behind an operator or a line break rides on nothing.
        // Each segment of a compound line needs a prefix of its own.
        if (!commandCovered(options.allowPrefixes, trimmed))
            return refuse("command_not_allowlisted", "Command is outside the configured allowlist.");
    }

    if (options.denyNetwork && ShellSandbox::looksLikeNetworkCommand(trimmed))
        return refuse("network_permission_required",
                      "Command appears to need network access. Pass required_permissions:[\"full_network\"] or "
                      "[\"all\"], or lower Shell sandbox / allow network.");

    QStringList patterns;
    if (options.useDefaultDenyPatterns)
        patterns = defaultDenyPatterns();
    patterns += options.extraDenyPatterns;
    for (const QString &pattern : std::as_const(patterns)) {
        if (pattern.trimmed().isEmpty())
            continue;
        const QRegularExpression re(pattern, QRegularExpression::CaseInsensitiveOption);
        if (!re.isValid())
            continue;
        if (re.match(trimmed).hasMatch())
            return refuse("command_denied", "Command matched a denied dangerous pattern.");
    }
    return {};
}

CommandPolicyDecision CommandPolicy::evaluate(const QString &command, const QStringList &extraDenyPatterns,
                                              const QStringList &allowPrefixes)
{
    CommandPolicyOptions options;
    options.extraDenyPatterns = extraDenyPatterns;
    options.allowPrefixes = allowPrefixes;
    options.useDefaultDenyPatterns = PrefRuntime::terminalAiChecks();
    return evaluate(command, options);
}

QString CommandPolicy::withAssignments(const QList<QPair<QString, QString>> &variables, const QString &command)
{
    static const QRegularExpression identifier(QStringLiteral("^[A-Za-z_][A-Za-z0-9_]*$"));
    const auto quoted = [](QString text) {
        return QLatin1Char('\'') + text.replace(QLatin1Char('\''), QLatin1String("'\\''")) + QLatin1Char('\'');
    };
    QStringList words;
    for (const auto &variable : variables) {
        // A name that is no identifier stays inside one quoted word, so that
        // it can never pose as a program name of its own.
        if (identifier.match(variable.first).hasMatch())
            words.append(variable.first + QLatin1Char('=') + quoted(variable.second));
        else
            words.append(quoted(variable.first + QLatin1Char('=') + variable.second));
    }
    words.append(command);
    return words.join(QLatin1Char(' '));
}
