// A press on the top bar's empty stretch hands the window to the window
// manager for a move; a press on a menu title does not. Run against a real X
// server (Xvfb) with a real window manager (openbox), the pointer driven by
// xdotool; the window lives in a child copy of this program on that display.

#include "tests/support/testenv.h"
#include "ui/chrome/topbar.h"
#include "ui/window/uiservices.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QMainWindow>
#include <QMenuBar>
#include <QPushButton>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include <cstdio>
#include <memory>

namespace {

constexpr int kWaitMs = 15000;

// The child: shows a window with a top bar, prints where to press, then
// prints the window's position whenever it moves.
class MoveReporter final : public QObject {
public:
    explicit MoveReporter(QWidget *window)
        : m_window(window)
    {
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == m_window && event->type() == QEvent::Move) {
            std::printf("pos %d %d\n", m_window->x(), m_window->y());
            std::fflush(stdout);
        }
        return false;
    }

private:
    QWidget *m_window;
};

int childMain(int argc, char **argv)
{
    QApplication app(argc, argv);
    QMainWindow window;
    auto *central = new QWidget;
    auto *layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *bar = new TopBar(UiServices{});
    layout->addWidget(bar);
    layout->addStretch(1);
    window.setCentralWidget(central);
    window.resize(900, 300);
    window.move(100, 100);
    window.show();
    if (!QTest::qWaitForWindowExposed(&window, kWaitMs))
        return 2;
    // The window manager frames the window after it is first shown and may move it as it
    // does: the places to press are read once it has, or they can miss on a busy machine.
    const QDeadlineTimer framed(kWaitMs);
    while (window.frameGeometry() == window.geometry() && !framed.hasExpired())
        QTest::qWait(20);
    QCoreApplication::processEvents();
    auto *menuBar = bar->findChild<QMenuBar *>(QStringLiteral("titleMenuBar"));
    auto *close = bar->findChild<QPushButton *>(QStringLiteral("windowCloseButton"));
    if (!menuBar || !close || menuBar->actions().isEmpty())
        return 3;
    const QPoint stretch((menuBar->geometry().right() + close->mapTo(bar, QPoint()).x()) / 2, bar->height() / 2);
    const QPoint stretchGlobal = bar->mapToGlobal(stretch);
    const QPoint menuGlobal = menuBar->mapToGlobal(menuBar->actionGeometry(menuBar->actions().first()).center());
    MoveReporter reporter(&window);
    window.installEventFilter(&reporter);
    std::printf("ready %d %d %d %d %d %d\n", stretchGlobal.x(), stretchGlobal.y(), menuGlobal.x(), menuGlobal.y(),
                window.x(), window.y());
    std::fflush(stdout);
    // Ends when the parent closes our input.
    QSocketNotifier input(0, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&app] {
        char buffer[64];
        if (std::fread(buffer, 1, sizeof buffer, stdin) == 0)
            app.quit();
    });
    return app.exec();
}

// A started helper, ended by its own pid when the test ends.
struct Helper {
    std::unique_ptr<QProcess> process = std::make_unique<QProcess>();
    ~Helper()
    {
        if (process->state() != QProcess::NotRunning) {
            process->terminate();
            if (!process->waitForFinished(5000)) {
                process->kill();
                process->waitForFinished(5000);
            }
        }
    }
};

bool runXdotool(const QString &display, const QStringList &args)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display);
    p.setProcessEnvironment(env);
    p.start(QStringLiteral("xdotool"), args);
    return p.waitForFinished(kWaitMs) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

} // namespace

class TestTopBarMove final : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void pressOnTheStretchMovesTheWindow();

private:
    QTemporaryDir m_dir;
    Helper m_xvfb;
    Helper m_wm;
    QString m_display;
};

void TestTopBarMove::initTestCase()
{
    for (const char *tool : {"Xvfb", "openbox", "xdotool"})
        QVERIFY2(!QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty(),
                 qPrintable(QStringLiteral("%1 is missing: run scripts/deps.sh").arg(QString::fromLatin1(tool))));
    QVERIFY(m_dir.isValid());
    // -displayfd picks a free display and prints its number.
    m_xvfb.process->start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"),
                                                    QStringLiteral("-screen"), QStringLiteral("0"),
                                                    QStringLiteral("1280x1024x24"), QStringLiteral("-nolisten"),
                                                    QStringLiteral("tcp")});
    QVERIFY(m_xvfb.process->waitForStarted(kWaitMs));
    QTRY_VERIFY_WITH_TIMEOUT(m_xvfb.process->canReadLine(), kWaitMs);
    m_display = QStringLiteral(":") + QString::fromLatin1(m_xvfb.process->readLine().trimmed());
    QVERIFY2(m_display.size() > 1, "Xvfb printed no display");

    const QString ready = m_dir.filePath(QStringLiteral("wm-ready"));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), m_display);
    env.insert(QStringLiteral("HOME"), m_dir.path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_dir.filePath(QStringLiteral("config")));
    m_wm.process->setProcessEnvironment(env);
    m_wm.process->start(QStringLiteral("openbox"), {QStringLiteral("--startup"), QStringLiteral("touch ") + ready});
    QVERIFY(m_wm.process->waitForStarted(kWaitMs));
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(ready), kWaitMs);
}

void TestTopBarMove::pressOnTheStretchMovesTheWindow()
{
    Helper child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), m_display);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    child.process->setProcessEnvironment(env);
    child.process->start(QCoreApplication::applicationFilePath(), {QStringLiteral("--child")});
    QVERIFY(child.process->waitForStarted(kWaitMs));
    QTRY_VERIFY_WITH_TIMEOUT(child.process->canReadLine(), kWaitMs);
    const QList<QByteArray> ready = child.process->readLine().trimmed().split(' ');
    QCOMPARE(ready.size(), 7);
    QCOMPARE(ready.at(0), QByteArray("ready"));
    const QPoint stretch(ready.at(1).toInt(), ready.at(2).toInt());
    const QPoint menu(ready.at(3).toInt(), ready.at(4).toInt());

    QPoint last(ready.at(5).toInt(), ready.at(6).toInt());
    const auto readMoves = [&] {
        while (child.process->canReadLine()) {
            const QList<QByteArray> line = child.process->readLine().trimmed().split(' ');
            if (line.size() == 3 && line.at(0) == "pos")
                last = QPoint(line.at(1).toInt(), line.at(2).toInt());
        }
        return last;
    };
    child.process->waitForReadyRead(200);
    const QPoint start = readMoves();

    // A press on a menu title opens the menu; dragging from it moves nothing.
    QVERIFY(runXdotool(m_display, {"mousemove", QString::number(menu.x()), QString::number(menu.y()),
                                   "mousedown", "1"}));
    for (int step = 0; step < 8; ++step)
        QVERIFY(runXdotool(m_display, {"mousemove_relative", "--", "10", "6"}));
    QVERIFY(runXdotool(m_display, {"mouseup", "1", "key", "Escape"}));

    // A press on the stretch: the window follows the pointer once the window
    // manager has taken the move over.
    QVERIFY(runXdotool(m_display, {"mousemove", QString::number(stretch.x()), QString::number(stretch.y()),
                                   "mousedown", "1"}));
    QCOMPARE(readMoves(), start);
    QTRY_VERIFY_WITH_TIMEOUT(runXdotool(m_display, {"mousemove_relative", "--", "12", "8"})
                                 && (readMoves() - start).manhattanLength() > 40,
                             kWaitMs);
    QVERIFY(runXdotool(m_display, {"mouseup", "1"}));
    const QPoint moved = readMoves() - start;
    QVERIFY2(moved.x() > 0 && moved.y() > 0, qPrintable(QStringLiteral("moved by %1,%2").arg(moved.x()).arg(moved.y())));
    child.process->closeWriteChannel();
    QVERIFY(child.process->waitForFinished(kWaitMs));
}

VORLEX_TEST_ENTRY
{
    if (argc > 1 && qstrcmp(argv[1], "--child") == 0)
        return childMain(argc, argv);
    TestEnv::isolate();
    QCoreApplication app(argc, argv);
    TestTopBarMove test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_topbarmove.moc"
