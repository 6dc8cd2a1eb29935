#include "core/cli/clioptions.h"
#include "app/headlessrunner.h"
#include "core/crash/crashreporter.h"
#include "core/app/instanceguard.h"
#include "app/vorlexapp.h"
#include "core/app/windowlaunch.h"
#include "ui/gitaskpassdialog.h"
#include "ui/mainwindow.h"

#include <QApplication>

#include <cstdio>
#include <cstring>

namespace {
bool anyArgumentIs(int argc, char **argv, std::initializer_list<const char *> words)
{
    for (int i = 1; i < argc; ++i) {
        for (const char *w : words) {
            if (std::strcmp(argv[i], w) == 0)
                return true;
        }
    }
    return false;
}

int runAskpass(int argc, char **argv)
{
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Vorlex"));
    QCoreApplication::setApplicationName(QStringLiteral("Vorlex"));
    return GitAskpassDialog::run(QCoreApplication::arguments());
}
}

int main(int argc, char **argv)
{
    if (!qEnvironmentVariableIsEmpty("VORLEX_GIT_ASKPASS") || !qEnvironmentVariableIsEmpty("VORLEX_SSH_ASKPASS")
        || anyArgumentIs(argc, argv, {"--git-askpass"}))
        return runAskpass(argc, argv);

    if (anyArgumentIs(argc, argv, {"--headless", "-headless", "--host"}) && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");

    QCoreApplication::setOrganizationName(QStringLiteral("Vorlex"));
    QCoreApplication::setOrganizationDomain(QStringLiteral(VORLEX_ORG_DOMAIN));
    QCoreApplication::setApplicationName(QStringLiteral("Vorlex"));
    CrashReporter::installEarlyHandlers();

    VorlexApp app(argc, argv);
    const CliOptions options = CliParser::parse(QCoreApplication::arguments());
    if (options.showHelp) {
        HeadlessRunner::printHelp();
        return 0;
    }
    if (!options.ok) {
        HeadlessRunner::printHelp();
        const QByteArray message = "\nError: " + options.error.toUtf8() + '\n';
        std::fwrite(message.constData(), 1, size_t(message.size()), stderr);
        std::fflush(stderr);
        return 2;
    }

    if (options.headless) {
        app.setHeadless(true);
        if (options.command == CliCommand::InstallHost || options.command == CliCommand::Tunnel) {
            app.forceLocalApiEnabled(false);
        } else if (options.hostMode) {
            if (!options.connectionToken.isEmpty())
                app.setConnectionToken(options.connectionToken);
            app.setHostMode(true);
            app.applyCliBindOverrides(QStringLiteral("127.0.0.1"), options.apiPort);
        } else {
            app.applyCliBindOverrides(options.apiHost, options.apiPort);
        }
        app.bootstrap();
        return HeadlessRunner::run(&app, options);
    }

    app.setHeadless(false);
    const QString url = WindowLaunch::extractOpenUrl(QCoreApplication::arguments());
    if (!url.isEmpty() && InstanceGuard::forwardOpenUrl(url))
        return 0;
    app.setWindowLaunch(WindowLaunch::parse(QCoreApplication::arguments()));
    app.bootstrap();

    MainWindow window(nullptr);
    InstanceGuard guard(nullptr);
    guard.listen();
    QObject::connect(&guard, &InstanceGuard::openUrlReceived, &window, &MainWindow::handleOpenUrl);
    window.show();
    if (!url.isEmpty())
        window.handleOpenUrl(url);
    return app.exec();
}
