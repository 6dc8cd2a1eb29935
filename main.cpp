#include "core/cli/clioptions.h"
#include "app/headlessrunner.h"
#include "core/crash/crashreporter.h"
#include "core/app/heapsettings.h"
#include "core/app/instanceguard.h"
#include "core/app/quitsignals.h"
#include "core/app/standardstreams.h"
#include "core/app/startuptrace.h"
#include "app/vorlexapp.h"
#include "core/app/windowlaunch.h"
#include "ui/chrome/notificationhub.h"
#include "ui/git/gitaskpassdialog.h"
#include "ui/theme/thememanager.h"
#include "ui/window/mainwindow.h"

#include <QApplication>
#include <QFileInfo>

#include <QStringList>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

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

// While the application object is built, a fatal message means the window
// system could not start: that is a usage error (exit 2), not a crash, so no
// crash report is left behind for the next start to upload.
std::atomic<bool> g_startingPlatform{false};
QtMessageHandler g_previousHandler = nullptr;

void startupMessageHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtFatalMsg && g_startingPlatform.load()) {
        const QByteArray text = "Error: " + message.toLocal8Bit() + '\n';
        std::fwrite(text.constData(), 1, size_t(text.size()), stderr);
        std::fflush(stderr);
        std::_Exit(2);
    }
    if (g_previousHandler)
        g_previousHandler(type, context, message);
    else
        std::fputs(qPrintable(qFormatLogMessage(type, context, message) + QLatin1Char('\n')), stderr);
}

class PlatformStartGuard {
public:
    PlatformStartGuard()
    {
        g_previousHandler = qInstallMessageHandler(startupMessageHandler);
        g_startingPlatform.store(true);
    }
    ~PlatformStartGuard() { done(); }
    void done()
    {
        if (!g_startingPlatform.exchange(false))
            return;
        qInstallMessageHandler(g_previousHandler);
    }
};

QStringList argumentList(int argc, char **argv)
{
    QStringList list;
    list.reserve(argc);
    for (int i = 0; i < argc; ++i)
        list << QString::fromLocal8Bit(argv[i]);
    return list;
}

int runAskpass(int argc, char **argv)
{
    PlatformStartGuard platformStart;
    QApplication app(argc, argv);
    platformStart.done();
    QCoreApplication::setOrganizationName(QStringLiteral("Vorlex"));
    QCoreApplication::setApplicationName(QStringLiteral("Vorlex"));
    return GitAskpassDialog::run(QCoreApplication::arguments());
}
}

int main(int argc, char **argv)
{
    // Before anything opens a descriptor that could take a closed one's number.
    StandardStreams::openMissing();
    StartupTrace::mark("main");
    HeapSettings::applyAtStart();
    if (!qEnvironmentVariableIsEmpty("VORLEX_GIT_ASKPASS") || !qEnvironmentVariableIsEmpty("VORLEX_SSH_ASKPASS")
        || anyArgumentIs(argc, argv, {"--git-askpass"}))
        return runAskpass(argc, argv);

    if (anyArgumentIs(argc, argv, {"--headless", "-headless", "--host"}) && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
#ifdef Q_OS_WIN
        // Qt's own platform: a window-less run there needs no offscreen plugin.
        qputenv("QT_QPA_PLATFORM", "windows");
#else
        qputenv("QT_QPA_PLATFORM", "offscreen");
#endif

    // Named before the font worker below starts; the application object
    // then names the process again with the same values, writing nothing.
    VorlexApp::setProcessIdentity();
    // Options are read before any application object exists, so the help
    // text and usage errors need no window system.
    const CliOptions options = CliParser::parse(argumentList(argc, argv));
    const QString program = argc > 0 ? QFileInfo(QString::fromLocal8Bit(argv[0])).fileName() : QString();
    if (options.showHelp)
        return HeadlessRunner::printHelp(program) ? 0 : 1;
    // A headless caller reads one JSON line, its errors too.
    if (!options.ok && options.headless && !options.hostMode)
        return HeadlessRunner::writeError(options.errorCode, options.error, 2);
    if (!options.ok) {
        HeadlessRunner::printHelp(program);
        const QByteArray message = "\nError: " + options.error.toUtf8() + '\n';
        std::fwrite(message.constData(), 1, size_t(message.size()), stderr);
        std::fflush(stderr);
        return 2;
    }

    CrashReporter::installEarlyHandlers();
    // A window is coming: its fonts' configuration loads while the window
    // system connects.
    if (!options.headless)
        ThemeManager::prepareFontsEarly();
    PlatformStartGuard platformStart;
    VorlexApp app(argc, argv);
    platformStart.done();
    StartupTrace::mark("application object built");
    // A program that serves until it is stopped still removes its token file
    // and closes cleanly when ended by a signal; a one-shot command, which
    // may not be in its event loop, keeps the default.
    std::unique_ptr<QuitSignals> quitSignals;
    if (!options.headless || options.hostMode || options.command == CliCommand::Serve)
        quitSignals = std::make_unique<QuitSignals>();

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
        // A one-shot command prints its answer and exits: nothing to serve.
        if (!options.hostMode && options.command != CliCommand::Serve)
            app.blockLocalApi(true);
        app.bootstrap();
        return HeadlessRunner::run(&app, options);
    }

    app.setHeadless(false);
    const QString url = WindowLaunch::extractOpenUrl(QCoreApplication::arguments());
    if (!url.isEmpty() && InstanceGuard::forwardOpenUrl(url))
        return 0;
    app.setWindowLaunch(WindowLaunch::parse(QCoreApplication::arguments()));
    app.deferLocalApiStart(true);
    app.bootstrap();
    StartupTrace::mark("bootstrap done");

    // The first frame shows the window's bars alone; the language, the theme
    // and the panels come right after it (they are most of the start).
    MainWindow window(app.uiServices(), nullptr, MainWindow::Build::AfterFirstFrame);
    StartupTrace::mark("window built");
    QObject::connect(&app, &VorlexApp::retranslateRequested, &window, &MainWindow::retranslateUi);
    QObject::connect(&window, &MainWindow::startupFrameShown, app.notificationHub(), &NotificationHub::showTray);
    QObject::connect(&window, &MainWindow::startupFrameShown, &app, &VorlexApp::finishStartup);
    QObject::connect(&window, &MainWindow::startupFrameShown, &app, &VorlexApp::startLocalApiIfEnabled);
    InstanceGuard guard(nullptr);
    guard.listen();
    QObject::connect(&guard, &InstanceGuard::openUrlReceived, &window, &MainWindow::handleOpenUrl);
    window.show();
    StartupTrace::mark("window shown");
    if (!url.isEmpty())
        window.handleOpenUrl(url);
    return app.exec();
}
