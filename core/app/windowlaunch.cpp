/*
 * Converts between a command line and the window options, and starts the program again with them.
 * startDetached turns a copy of the options into arguments with toArgs, in the form that parse
 * reads in the new process. Arguments parse does not know are skipped without an error, and a
 * later option replaces an earlier one of its kind.
 */
#include "core/app/windowlaunch.h"
#include "core/app/standardstreams.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>
#include <QUrl>

namespace {
const QString kScheme = QStringLiteral("vorlex:");
}

WindowLaunch WindowLaunch::parse(const QStringList &args)
{
    WindowLaunch out;
    if (args.isEmpty())
        return out;
    qsizetype i = 0;
    // The first argument counts as the program's name unless it looks like an option or a vorlex:
    // address, so lists with and without the name both work.
    if (!args.first().startsWith(QLatin1Char('-')) && !args.first().startsWith(kScheme))
        i = 1;
    for (; i < args.size(); ++i) {
        const QString &arg = args.at(i);
        const bool hasNext = i + 1 < args.size();
        if (arg == QLatin1String("--new-window")) {
            out.newWindow = true;
        } else if (arg == QLatin1String("--open-folder")) {
            // A value starting with "--" is left for the next round, to be read as an option.
            if (hasNext && !args.at(i + 1).startsWith(QLatin1String("--")))
                out.openFolder = args.at(++i);
        } else if (arg == QLatin1String("--open-url")) {
            if (hasNext)
                out.openUrl = args.at(++i);
        } else if (arg.startsWith(kScheme)) {
            out.openUrl = arg;
        } else if (arg.startsWith(QLatin1String("file:"))) {
            const QString local = QUrl(arg).toLocalFile();
            if (!local.isEmpty())
                out.openFolder = local;
        } else if (arg == QLatin1String("--connect-host")) {
            out.connectHost = true;
            if (hasNext && !args.at(i + 1).startsWith(QLatin1Char('-')))
                out.connectHostTarget = args.at(++i);
        }
    }
    return out;
}

QStringList WindowLaunch::toArgs() const
{
    QStringList out;
    if (newWindow)
        out << QStringLiteral("--new-window");
    if (!openFolder.trimmed().isEmpty())
        out << QStringLiteral("--open-folder") << openFolder;
    // The target may be left out even with more to follow: parse does not take the "--open-url"
    // after it as a target, because of its dash.
    if (connectHost) {
        out << QStringLiteral("--connect-host");
        if (!connectHostTarget.trimmed().isEmpty())
            out << connectHostTarget;
    }
    if (!openUrl.trimmed().isEmpty())
        out << QStringLiteral("--open-url") << openUrl;
    return out;
}

bool WindowLaunch::startDetached(const WindowLaunch &launch, QString *error)
{
    const QString program = QCoreApplication::applicationFilePath();
    if (program.trimmed().isEmpty()) {
        if (error)
            *error = QCoreApplication::translate("WindowLaunch", "Application path is empty.");
        return false;
    }
    WindowLaunch copy = launch;
    copy.newWindow = true;
    StandardStreams::openMissing();
    if (!QProcess::startDetached(program, copy.toArgs(), QFileInfo(program).absolutePath())) {
        if (error)
            *error = QCoreApplication::translate("WindowLaunch", "Failed to start a new Vorlex process.");
        return false;
    }
    return true;
}

QString WindowLaunch::extractOpenUrl(const QStringList &args)
{
    // The first match wins here, while parse keeps the last one.
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString &arg = args.at(i);
        if (arg == QLatin1String("--open-url") && i + 1 < args.size())
            return args.at(i + 1).trimmed();
        if (arg.startsWith(kScheme))
            return arg.trimmed();
    }
    return {};
}

bool WindowLaunch::skipRestoreLastWorkspace() const
{
    return newWindow || !openFolder.trimmed().isEmpty() || connectHost;
}
