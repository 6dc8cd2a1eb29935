// Leaves main with the browser running ("browser <profile>") or with the
// engine thread busy ("busy <ms>"), so that the test sees what exit does.
#include "core/browser/browserengine.h"
#include "tests/browser/browseraccess.h"

#include <QCoreApplication>
#include <QSemaphore>
#include <QTextStream>

#include <thread>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 3)
        return 2;
    BrowserAutomation::Impl *d = BrowserAutomationTestAccess::impl();
    BrowserAutomation::Engine *engine = d->engine;
    if (args.at(1) == QLatin1String("browser")) {
        BrowserAutomation::instance()->setProfileDir(args.at(2));
        QString error;
        const bool ok = d->blocking([engine, &error] { return engine->launchChrome(false, &error); });
        QTextStream(stdout) << "pid=" << d->blocking([engine] { return engine->browserPid; }) << "\n";
        return ok ? 0 : 3;
    }
    QSemaphore started;
    const int ms = args.at(2).toInt();
    // A plain thread: the global pool would be waited for before exit.
    std::thread([d, &started, ms] {
        d->blocking([&started, ms] {
            started.release();
            QThread::msleep(ms);
        });
    }).detach();
    started.acquire();
    return 0;
}
