// Changes the settings in a process of its own and ends the way the first
// argument says, so that a test sees what a real end leaves in the file:
// "quit" leaves the event loop and then exits without running any
// destructor, "end" lets the store's object end; "key=value" arguments after
// it are written as plain settings.
#include "core/settings/appsettings.h"

#include <QCoreApplication>
#include <QTimer>

#include <memory>

#include <unistd.h>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    auto settings = std::make_unique<AppSettings>();
    for (const QString &arg : args.mid(2)) {
        const qsizetype equals = arg.indexOf(QLatin1Char('='));
        if (equals > 0)
            settings->store()->setValue(arg.left(equals), arg.mid(equals + 1));
    }
    settings->setThemeMode(AppSettings::ThemeMode::Dark);
    settings->setCachedEntitlementsJson(QByteArrayLiteral("{\"plan\":\"pro\"}"));
    if (args.value(1) == QLatin1String("quit")) {
        QTimer::singleShot(0, &app, &QCoreApplication::quit);
        app.exec();
        ::_exit(0);
    }
    settings.reset();
    return 0;
}
