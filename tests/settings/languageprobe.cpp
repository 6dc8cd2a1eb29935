// Constructs the settings store in a process of its own, so that the first-run
// language sees the locale of the environment it was started with, and prints
// what the store answers and holds.
#include "core/settings/appsettings.h"

#include <QCoreApplication>
#include <QSettings>
#include <QTextStream>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    AppSettings settings;
    QTextStream out(stdout);
    out << settings.language() << '\n' << settings.store()->value(AppSettings::storeKey(QStringLiteral("general/language"))).toString() << '\n';
    return 0;
}
