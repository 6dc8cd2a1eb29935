// The least any start of the program can cost: linked to the same Qt
// libraries, it either returns at once ("load": what `--help` cannot go
// below) or builds the application object's base on the offscreen platform,
// as every headless command does, and prints "{}" ("app").

#include <QApplication>
#include <QNetworkAccessManager>

#include <cstdio>
#include <cstring>

int main(int argc, char **argv)
{
    if (argc > 1 && std::strcmp(argv[1], "load") == 0) {
        std::puts("Vorlex");
        return 0;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QNetworkAccessManager network;
    std::puts("{}");
    return 0;
}
