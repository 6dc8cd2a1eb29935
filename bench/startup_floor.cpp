// The least any start of the program can cost: linked to the same Qt
// libraries, it either returns at once ("load": what `--help` cannot go
// below), builds the application object's base on the offscreen platform,
// as every headless command does, and prints "{}" ("app"), or shows a
// Qt Widgets hello window and tells its first frame as the program's start
// trace does ("window"), then stays until it is ended.

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QNetworkAccessManager>
#include <QTimer>

#include <cstdio>
#include <cstring>

namespace {
// Told once the first paint of a window is flushed, as the program tells it.
class FirstFrame final : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (!m_seen && event->type() == QEvent::Paint && watched->isWidgetType()) {
            m_seen = true;
            QTimer::singleShot(0, this, [] {
                std::fputs("startup first frame\n", stderr);
                std::fflush(stderr);
            });
        }
        return QObject::eventFilter(watched, event);
    }

private:
    bool m_seen = false;
};
}

int main(int argc, char **argv)
{
    if (argc > 1 && std::strcmp(argv[1], "load") == 0) {
        std::puts("Vorlex");
        return 0;
    }
    if (argc > 1 && std::strcmp(argv[1], "window") == 0) {
        QApplication app(argc, argv);
        FirstFrame first;
        app.installEventFilter(&first);
        QLabel hello(QStringLiteral("Hello"));
        hello.resize(1280, 800);
        hello.show();
        return app.exec();
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QNetworkAccessManager network;
    std::puts("{}");
    return 0;
}
