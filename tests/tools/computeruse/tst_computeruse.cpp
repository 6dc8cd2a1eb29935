/*
 * Runs the ComputerUse tool through a ToolRegistry and checks the outcome on a real X server, read
 * back with xdotool, xev and the returned PNG. DISPLAY is the state everything shares: the backend
 * and the helper programs find their server through it, so an Xvfb object must exist before either
 * is used, and its destructor puts the old value back. A proxy in front of such a server lets a
 * test lose the connection at a chosen point of a call. Tests that need the X programs skip when
 * these are missing. Key names and desktop input plans are compared as plain values and text, with
 * no display involved.
 */
#include "core/agent/agentengine.h"
#include "core/events/eventbus.h"
#include "core/permissions/permissionengine.h"
#include "core/tools/computeruse/computerusebackend.h"
#include "core/tools/computeruse/computeruseinput.h"
#include "core/tools/computeruse/computerusetool.h"
#include "core/tools/toolregistry.h"

#include "tests/support/testenv.h"

#include <QElapsedTimer>
#include <QImage>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QtConcurrent/QtConcurrentRun>
#include <QtTest/QtTest>

#include <csignal>
#include <functional>

namespace {

// A private X server on a free display; DISPLAY names it while the object lives.
class Xvfb final {
public:
    // Blocks until the server has told its display number or has failed. Callers must check
    // isRunning(), since a failed start leaves DISPLAY as it was and the object without a display.
    explicit Xvfb(const QString &size)
        : m_oldDisplay(qgetenv("DISPLAY"))
    {
        // With -displayfd 1 the server picks a free display number itself and writes it to its
        // standard output once it accepts connections. Reading that line therefore gives the
        // number and also tells that the server is ready.
        m_server.start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                                               QStringLiteral("0"), size + QStringLiteral("x24"),
                                               QStringLiteral("-nolisten"), QStringLiteral("tcp"),
                                               // Else the server resets, pointer and root colour
                                               // with it, whenever its last client leaves.
                                               QStringLiteral("-noreset")});
        if (!m_server.waitForStarted(10000))
            return;
        // Polls in steps of 200 ms so that a server that exits early ends the wait at once instead
        // of using up the 15 seconds.
        QDeadlineTimer deadline(15000);
        while (!m_server.canReadLine() && !deadline.hasExpired() && m_server.state() == QProcess::Running)
            m_server.waitForReadyRead(200);
        const QString number = QString::fromLatin1(m_server.readLine()).trimmed();
        // The server writes a bare number, so "3" becomes ":3". An empty line means no server, and
        // m_display stays empty for isRunning() to report.
        if (!number.isEmpty())
            m_display = QLatin1Char(':') + number;
        if (!m_display.isEmpty())
            qputenv("DISPLAY", m_display.toLocal8Bit());
    }
    ~Xvfb()
    {
        // A null value means DISPLAY was not set when the object was made. It is then removed
        // again, as an empty variable would not be the same state.
        if (m_oldDisplay.isNull())
            qunsetenv("DISPLAY");
        else
            qputenv("DISPLAY", m_oldDisplay);
        m_server.terminate();
        // Asks first and kills after five seconds, so no server process outlives the test.
        if (!m_server.waitForFinished(5000)) {
            m_server.kill();
            m_server.waitForFinished(5000);
        }
    }
    [[nodiscard]] bool isRunning() const { return !m_display.isEmpty(); }
    [[nodiscard]] QString display() const { return m_display; }
    [[nodiscard]] qint64 pid() const { return m_server.processId(); }

private:
    QByteArray m_oldDisplay;
    QProcess m_server;
    QString m_display;
};

// A display of its own in front of a real server: forwards every
// connection to it and, to lose the server at a chosen moment, kills it by
// its pid when the given connection arrives (counted from 1) or once the
// server has sent the given number of bytes on one connection (inside the
// reply to a screen capture), cutting every line at once. Runs on a thread
// of its own, since the tool call blocks the test's thread.
class DyingServerProxy final {
public:
    // Blocks until the proxy listens. An empty display() afterwards means that no free number was
    // found or that listening failed. A killAtConnection or killAfterBytes of 0 switches that
    // trigger off.
    DyingServerProxy(const QString &serverDisplay, qint64 serverPid, int killAtConnection, qint64 killAfterBytes)
        : m_target(QStringLiteral("/tmp/.X11-unix/X") + serverDisplay.mid(1))
        , m_pid(serverPid)
        , m_killAtConnection(killAtConnection)
        , m_killAfterBytes(killAfterBytes)
    {
        // Takes the first number from 600 to 699 that has neither a socket nor a lock file, as
        // either one marks a display that may be in use.
        for (int n = 600; n < 700 && m_display.isEmpty(); ++n) {
            const QString socket = QStringLiteral("/tmp/.X11-unix/X%1").arg(n);
            if (!QFileInfo::exists(socket) && !QFileInfo::exists(QStringLiteral("/tmp/.X%1-lock").arg(n))) {
                m_socket = socket;
                m_display = QStringLiteral(":%1").arg(n);
            }
        }
        m_thread.start();
        // From here on, whatever is invoked on m_context runs on m_thread, which is how run()
        // reaches the proxy's state.
        m_context.moveToThread(&m_thread);
        run([this] {
            // Created on the proxy's thread, because a Qt socket object must be used on the thread
            // it belongs to. The sockets made later become its children and live there too.
            m_server = new QLocalServer;
            if (!m_server->listen(m_socket))
                m_display.clear();
            QObject::connect(m_server, &QLocalServer::newConnection, m_server, [this] { accept(); });
        });
    }
    ~DyingServerProxy()
    {
        // The server and its child sockets must be deleted on their own thread, so this comes
        // before quit(): once the event loop has ended, the blocking call would never return.
        run([this] { delete m_server; });
        m_thread.quit();
        m_thread.wait();
        QFile::remove(m_socket);
    }
    DyingServerProxy(const DyingServerProxy &) = delete;
    DyingServerProxy &operator=(const DyingServerProxy &) = delete;

    [[nodiscard]] QString display() const { return m_display; }
    // Reads the flag on the proxy's thread, so the answer can't race with a kill() in progress
    // there.
    [[nodiscard]] bool killed()
    {
        bool out = false;
        run([this, &out] { out = m_killed; });
        return out;
    }

private:
    // Runs fn on the proxy's thread and waits for it, which makes capturing the caller's locals by
    // reference sound. It must not be called from that thread itself, where it would deadlock;
    // accept() and kill() are therefore called directly there.
    void run(const std::function<void()> &fn) { QMetaObject::invokeMethod(&m_context, fn, Qt::BlockingQueuedConnection); }

    // Must run on the proxy's thread, as it touches the sockets. Later calls do nothing, so the
    // signal is sent once.
    void kill()
    {
        if (m_killed)
            return;
        m_killed = true;
        ::kill(pid_t(m_pid), SIGKILL);
        // Closes both ends of each forwarded connection without flushing, so the client sees the
        // loss right away and not only when the end of the server is noticed.
        for (QLocalSocket *s : m_server->findChildren<QLocalSocket *>())
            s->abort();
    }

    void accept()
    {
        while (QLocalSocket *client = m_server->nextPendingConnection()) {
            // kill() finds the sockets as children of m_server, so both ends of a connection need
            // it as their parent.
            client->setParent(m_server);
            // The count starts at 1, so a killAtConnection of 0 never matches. Once the server is
            // dead each further connection is dropped as well, where kill() returns at once.
            if (++m_connections == m_killAtConnection || m_killed) {
                kill();
                client->abort();
                continue;
            }
            auto *upstream = new QLocalSocket(m_server);
            // Bytes received from the server on this one connection. It outlives this function
            // because the forwarding lambda keeps adding to it, and it is freed when the client
            // socket is destroyed.
            auto *fromServer = new qint64(0);
            QObject::connect(client, &QLocalSocket::readyRead, upstream, [client, upstream] {
                upstream->write(client->readAll());
            });
            QObject::connect(upstream, &QLocalSocket::readyRead, client, [this, client, upstream, fromServer] {
                const QByteArray bytes = upstream->readAll();
                *fromServer += bytes.size();
                // The chunk that crosses the limit is passed on by half, so the client is left
                // waiting in the middle of a reply. Bytes sent by the client don't count.
                if (m_killAfterBytes > 0 && *fromServer > m_killAfterBytes) {
                    client->write(bytes.left(bytes.size() / 2));
                    client->flush();
                    kill();
                    return;
                }
                client->write(bytes);
            });
            // When one end closes, the other follows. disconnectFromServer() still writes out
            // pending data first, unlike the abort() in kill().
            QObject::connect(client, &QLocalSocket::disconnected, upstream, &QLocalSocket::disconnectFromServer);
            QObject::connect(upstream, &QLocalSocket::disconnected, client, &QLocalSocket::disconnectFromServer);
            QObject::connect(client, &QObject::destroyed, [fromServer] { delete fromServer; });
            upstream->connectToServer(m_target);
            // The client may have sent its first bytes before readyRead was connected, and no new
            // signal would announce them. They are forwarded by hand once the upstream connection
            // stands; without that both sides could wait for each other.
            if (!upstream->waitForConnected(10000))
                client->abort();
            else if (client->bytesAvailable() > 0)
                upstream->write(client->readAll());
        }
    }

    QString m_target;
    qint64 m_pid;
    int m_killAtConnection;
    qint64 m_killAfterBytes;
    QString m_socket;
    QString m_display;
    QThread m_thread;
    QObject m_context;
    QLocalServer *m_server = nullptr;
    int m_connections = 0;
    bool m_killed = false;
};

// Runs a helper program to its end and returns its standard output, which is empty when it could
// not start. The child inherits DISPLAY as it is at that moment, so it acts on the server of the
// living Xvfb object.
QString run(const QString &program, const QStringList &args)
{
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(10000)) {
        p.kill();
        p.waitForFinished(5000);
    }
    return QString::fromLocal8Bit(p.readAllStandardOutput());
}

// Returns the pointer's position in screen pixels as xdotool reports it, or (-1, -1) when there is
// no readable answer. No test expects that value, so a failed query can't pass for a position.
QPoint pointer()
{
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral("x:(-?\\d+) y:(-?\\d+)")).match(run(QStringLiteral("xdotool"), {QStringLiteral("getmouselocation")}));
    return m.hasMatch() ? QPoint(m.captured(1).toInt(), m.captured(2).toInt()) : QPoint(-1, -1);
}

// xev on the root window, reporting button presses once it listens.
class ButtonWatch final {
public:
    ButtonWatch()
    {
        m_xev.start(QStringLiteral("xev"), {QStringLiteral("-root"), QStringLiteral("-event"), QStringLiteral("button")});
        m_xev.waitForStarted(10000);
    }
    ~ButtonWatch()
    {
        m_xev.kill();
        m_xev.waitForFinished(5000);
    }
    // Presses of each button seen so far.
    QList<int> presses()
    {
        // Output is collected and scanned anew on each call, because xev's report of one press
        // spans three lines and may arrive in pieces. A half-received report doesn't match yet and
        // is found by a later call.
        m_out += m_xev.readAllStandardOutput();
        QList<int> buttons;
        const QRegularExpression press(QStringLiteral("ButtonPress event[^\\n]*\\n[^\\n]*\\n[^\\n]*button (\\d+)"));
        for (auto it = press.globalMatch(QString::fromLocal8Bit(m_out)); it.hasNext();)
            buttons.append(it.next().captured(1).toInt());
        return buttons;
    }
    // Waits until xev hears a probe press of button 5, then forgets it.
    bool listening()
    {
        QDeadlineTimer deadline(10000);
        // Clicks again on each round, since a probe sent too early is never reported.
        while (!deadline.hasExpired()) {
            run(QStringLiteral("xdotool"), {QStringLiteral("click"), QStringLiteral("5")});
            m_xev.waitForReadyRead(200);
            if (presses().contains(5)) {
                // Several probes may have been sent before the first was heard. This gives late
                // reports 100 ms, and presses() then moves them from the process into m_out, so
                // that clearing m_out drops them too and they don't count as the test's own
                // presses.
                m_xev.waitForReadyRead(100);
                (void)presses();
                m_out.clear();
                return true;
            }
        }
        return false;
    }

private:
    QProcess m_xev;
    QByteArray m_out;
};

// True when all four programs are on the PATH and libXtst is in one of two fixed places. The tests
// that need X skip otherwise, and so don't fail on a machine without them.
bool haveX()
{
    for (const char *tool : {"Xvfb", "xdotool", "xev", "xsetroot"}) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
            return false;
    }
    return QFile::exists(QStringLiteral("/usr/lib/x86_64-linux-gnu/libXtst.so.6"))
        || QFile::exists(QStringLiteral("/usr/lib/libXtst.so.6"));
}

// Builds one action object. The type goes in last, so it replaces a "type" that is already in
// more.
QJsonObject act(const char *type, const QJsonObject &more = {})
{
    QJsonObject a = more;
    a.insert(QStringLiteral("type"), QLatin1String(type));
    return a;
}

// The Windows keyboard layout as far as the rows use it: VkKeyScanW's low
// byte, the shift state dropped ('!' is Shift+1 there).
std::uint16_t usLayoutKey(char16_t c)
{
    // 'c' gives 0x41 + 2 = 0x43. Capitals are not covered and give 0, the answer for "no such
    // key", so the rows with "A" pass only if the code under test turns it into lower case before
    // asking.
    if (c >= u'a' && c <= u'z')
        return std::uint16_t(0x41 + (c - u'a'));
    if (c == u'1' || c == u'!')
        return 0x31;
    return 0;
}

// One line per step: "move x,y", "sleep ms", "send" and its records.
QString describePlan(const ComputerUseInput::Plan &plan)
{
    using Step = ComputerUseInput::Step;
    QStringList lines;
    for (const Step &step : plan) {
        if (step.op == Step::Op::MoveTo) {
            lines << QStringLiteral("move %1,%2").arg(step.x).arg(step.y);
        } else if (step.op == Step::Op::Sleep) {
            lines << QStringLiteral("sleep %1").arg(step.ms);
        } else {
            // Records of one step are joined by " + " on a single line, so the text shows which
            // ones go out in the same call. Mouse flags and scan codes are printed in hexadecimal,
            // while vk, key flags and mouse data are decimal.
            QStringList records;
            for (const Step::Record &r : step.records) {
                if (r.device == Step::Device::Mouse)
                    records << QStringLiteral("mouse flags=%1 data=%2").arg(r.flags, 0, 16).arg(r.mouseData);
                else
                    records << QStringLiteral("key vk=%1 scan=%2 flags=%3").arg(r.vk).arg(r.scan, 0, 16).arg(r.flags);
            }
            lines << QStringLiteral("send ") + records.join(QStringLiteral(" + "));
        }
    }
    return lines.join(QLatin1Char('\n'));
}

// The view points into the string's own buffer and is valid only while text lives. A temporary
// QString works as long as the view is used up within the same full expression, as in the rows
// below.
std::u16string_view u16(const QString &text)
{
    return {reinterpret_cast<const char16_t *>(text.utf16()), size_t(text.size())};
}

} // namespace

// Qt Test runs initTestCase() first and feeds each test from the slot of the same name ending in
// _data. All tests but one share the registry set up there; ignoredCommandNeverPasses() makes its
// own, without the grant.
class TestComputerUse : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void definitionAndModes();
    void ignoredCommandNeverPasses_data();
    void ignoredCommandNeverPasses();
    void actionsRequired_data();
    void actionsRequired();
    void displayUnset();
    void displayWithNoServer();
    void scaling_data();
    void scaling();
    void clicksReachTheServer_data();
    void clicksReachTheServer();
    void pointWithoutCoordinatesSendsNothing_data();
    void pointWithoutCoordinatesSendsNothing();
    void screenshotShowsTheRootColour();
    void unsentKinds();
    void cancelAndDeadlineEndALongWait_data();
    void cancelAndDeadlineEndALongWait();
    void lostServerFailsTheCallAndTheNextServerWorks_data();
    void lostServerFailsTheCallAndTheNextServerWorks();
    void desktopKeyNames_data();
    void desktopKeyNames();
    void desktopInputPlans_data();
    void desktopInputPlans();

private:
    ToolResult call(const QJsonObject &args, int timeoutMs = -1, CancellationTokenPtr cancel = {});

    // The order matters: the permission engine points to the bus and the registry to both, and
    // members are destroyed in reverse, so the users go before what they use.
    EventBus m_bus;
    std::unique_ptr<PermissionEngine> m_permissions;
    std::unique_ptr<ToolRegistry> m_registry;
};

void TestComputerUse::initTestCase()
{
    // No desktop of the machine running the tests is ever touched.
    qunsetenv("DISPLAY");
    m_permissions = std::make_unique<PermissionEngine>(&m_bus);
    // Without this grant each call would end in the 403 that ignoredCommandNeverPasses() checks,
    // before it reached the tool.
    QVERIFY(m_permissions->grant(QStringLiteral("terminal.execute"), QStringLiteral("session")));
    m_registry = std::make_unique<ToolRegistry>(m_permissions.get(), &m_bus, nullptr);
    m_registry->registerTool(std::make_unique<ComputerUseTool>());
}

// Goes through the registry and not straight to the tool, so permissions, time limit and
// cancellation take part as in a real call. It blocks until the run has ended.
ToolResult TestComputerUse::call(const QJsonObject &args, int timeoutMs, CancellationTokenPtr cancel)
{
    ToolInvokeOptions options;
    options.timeoutMs = timeoutMs;
    options.cancelToken = std::move(cancel);
    return m_registry->invoke(QStringLiteral("ComputerUse"), args, options);
}

void TestComputerUse::definitionAndModes()
{
    const ToolDefinition d = ComputerUseTool().definition();
    QCOMPARE(d.name, QStringLiteral("ComputerUse"));
    QCOMPARE(d.version, 3);
    QCOMPARE(d.category, QStringLiteral("computer"));
    QCOMPARE(d.requiredPermissions, QStringList{QStringLiteral("terminal.execute")});
    QCOMPARE(d.defaultTimeoutMs, 60000);
    QVERIFY(d.supportsCancellation);
    QCOMPARE(d.effects, ToolEffects(ToolEffect::RunsCommands));
    // QJsonObject returns its keys sorted, so the expected list must stay in alphabetical order.
    QCOMPARE(d.inputSchema.value("properties").toObject().keys(),
             (QStringList{"actions", "display_height_px", "display_width_px"}));
    // Desktop input can do what the user can: ask and plan mode hold it.
    const auto effectsOf = [&d](const QString &name) { return name == d.name ? d.effects : ToolEffects(); };
    const QJsonObject args{{"actions", QJsonArray{act("click", {{"x", 1}, {"y", 1}})}}};
    for (const QString &mode : {QStringLiteral("ask"), QStringLiteral("plan")})
        QVERIFY2(AgentEngine::toolBlockedByMode(mode, d.name, args, nullptr, effectsOf), qPrintable(mode));
    QVERIFY(!AgentEngine::toolBlockedByMode(QStringLiteral("agent"), d.name, args, nullptr, effectsOf));
}

void TestComputerUse::ignoredCommandNeverPasses_data()
{
    QTest::addColumn<QJsonObject>("args");
    const QJsonArray actions{act("click", {{"x", 1}, {"y", 1}})};
    QTest::newRow("a read-only command beside the actions") << QJsonObject{{"actions", actions}, {"command", "ls"}};
    QTest::newRow("a read-only command and folder") << QJsonObject{{"actions", actions}, {"command", "pwd"}, {"cwd", "."}};
    // The baseline: the answer must be the same with and without a command, which shows that the
    // extra field changes nothing.
    QTest::newRow("no command") << QJsonObject{{"actions", actions}};
}

// The tool drives the desktop and runs no command line: a "command" it never
// reads does not make it read-only. With terminal.execute at its default it asks.
void TestComputerUse::ignoredCommandNeverPasses()
{
    QFETCH(QJsonObject, args);
    // A fresh engine without the session grant, as the shared one would let the call through and
    // prove nothing.
    EventBus bus;
    PermissionEngine permissions(&bus);
    ToolRegistry registry(&permissions, &bus, nullptr);
    registry.registerTool(std::make_unique<ComputerUseTool>());
    const ToolResult r = registry.invoke(QStringLiteral("ComputerUse"), args);
    QCOMPARE(r.status, 403);
    QVERIFY2(r.errorCode == QLatin1String("permission_requires_ask") || r.errorCode == QLatin1String("smart_mode_blocked"),
             qPrintable(r.errorCode));
}

void TestComputerUse::actionsRequired_data()
{
    QTest::addColumn<QJsonObject>("args");
    QTest::newRow("no actions") << QJsonObject{};
    QTest::newRow("empty list") << QJsonObject{{"actions", QJsonArray{}}};
}

// DISPLAY is unset here, and yet the answer is 400 and not the 501 of displayUnset(). The
// arguments are thus checked before the backend is looked for.
void TestComputerUse::actionsRequired()
{
    QFETCH(QJsonObject, args);
    const ToolResult r = call(args);
    QCOMPARE(r.status, 400);
    QCOMPARE(r.errorCode, QStringLiteral("invalid_input"));
    QCOMPARE(r.errorMessage, QStringLiteral("actions array is required"));
}

void TestComputerUse::displayUnset()
{
    // Checks the precondition first: a DISPLAY left behind by an earlier test would turn this into
    // a different case.
    QVERIFY(qEnvironmentVariableIsEmpty("DISPLAY"));
    QVERIFY(!ComputerUseBackend::isAvailable());
    QCOMPARE(ComputerUseBackend::backendName(), QStringLiteral("unavailable"));
    const ToolResult r = call({{"actions", QJsonArray{act("screenshot")}}});
    QCOMPARE(r.status, 501);
    QCOMPARE(r.errorCode, QStringLiteral("computer_use_unavailable"));
    QCOMPARE(r.errorMessage,
             QStringLiteral("Computer Use on Linux requires X11 DISPLAY with libX11/libXtst (Wayland not supported yet)."));
}

void TestComputerUse::displayWithNoServer()
{
    if (!haveX())
        QSKIP("X11 test tools are missing (scripts/deps.sh installs them)");
    // A display number no server holds: nothing may be sent, and no success told.
    qputenv("DISPLAY", ":7791");
    const ToolResult r = call({{"actions", QJsonArray{act("click", {{"x", 10}, {"y", 10}}), act("screenshot")}},
                               {"display_width_px", 1280}});
    // Must come before the checks, because a failing QCOMPARE returns from the function and would
    // leave the dead display set for the tests that follow.
    qunsetenv("DISPLAY");
    QCOMPARE(r.status, 501);
    QCOMPARE(r.errorCode, QStringLiteral("computer_use_unavailable"));
    QCOMPARE(r.errorMessage, QStringLiteral("Cannot open X display :7791"));
}

// The calls name no display size, so the points are in the default model space of 1280x800. On
// 1920x1080 the factors are 1.5 and 1.35: (640, 400) becomes (960, 540).
void TestComputerUse::scaling_data()
{
    QTest::addColumn<QString>("screen");
    QTest::addColumn<QJsonObject>("action");
    QTest::addColumn<QPoint>("expected");
    QTest::newRow("1920x1080: model centre") << "1920x1080" << QJsonObject{{"x", 640}, {"y", 400}} << QPoint(960, 540);
    // The model point is rounded before it is scaled. 10.6 becomes 11, and 11 * 1.5 = 16.5 ends as
    // 16; 0.4 becomes 0 and stays 0. Scaling first would give 0.4 * 1.35 = 0.54, which rounds to
    // 1.
    QTest::newRow("1920x1080: fraction rounded")
        << "1920x1080" << QJsonObject{{"x", 10.6}, {"y", 0.4}} << QPoint(16, 0);
    QTest::newRow("1920x1080: coordinate pair") << "1920x1080" << QJsonObject{{"coordinate", QJsonArray{10, 20}}}
                                                << QPoint(15, 27);
    QTest::newRow("2560x1600: last model column") << "2560x1600" << QJsonObject{{"x", 1279}, {"y", 799}}
                                                  << QPoint(2558, 1598);
    // The limit applies to screen pixels, after scaling. Clamping in the model space would stop at
    // 1279 * 2 = 2558 and never reach the last column, 2559.
    QTest::newRow("2560x1600: beyond the edge clamps") << "2560x1600" << QJsonObject{{"x", 5000}, {"y", 1e6}}
                                                       << QPoint(2559, 1599);
    QTest::newRow("2560x1600: negative clamps to 0") << "2560x1600" << QJsonObject{{"x", -20}, {"y", -1}} << QPoint(0, 0);
}

void TestComputerUse::scaling()
{
    QFETCH(QString, screen);
    QFETCH(QJsonObject, action);
    QFETCH(QPoint, expected);
    if (!haveX())
        QSKIP("X11 test tools are missing (scripts/deps.sh installs them)");
    Xvfb x(screen);
    QVERIFY(x.isRunning());
    // Parks the pointer at a place no row expects, so a call that moves nothing can't pass.
    run(QStringLiteral("xdotool"), {QStringLiteral("mousemove"), QStringLiteral("300"), QStringLiteral("300")});
    // Blanks and capitals are put in on purpose: the type has to be trimmed and lowered to be
    // recognised.
    action.insert("type", " MOVE ");
    const ToolResult r = call({{"actions", QJsonArray{action}}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    QCOMPARE(r.data.value("actions_results").toArray().first().toObject().value("ok").toBool(), true);
    QCOMPARE(pointer(), expected);
    // The result reports the real size of the screen, not the model space that the coordinates
    // came in.
    const QStringList size = screen.split(QLatin1Char('x'));
    QCOMPARE(r.data.value("display_width_px").toInt(), size.at(0).toInt());
    QCOMPARE(r.data.value("display_height_px").toInt(), size.at(1).toInt());
    QCOMPARE(r.data.value("backend").toString(), QStringLiteral("linux-x11-xtest"));
}

void TestComputerUse::clicksReachTheServer_data()
{
    QTest::addColumn<QJsonObject>("action");
    QTest::addColumn<QList<int>>("presses");
    QTest::newRow("click in capitals with blanks") << QJsonObject{{"type", " CLICK "}, {"x", 100}, {"y", 100}}
                                                   << QList<int>{1};
    // A double click is fixed at two presses and doesn't take the count, while a right click does,
    // as the next row shows.
    QTest::newRow("double click with count 5 clicks twice")
        << QJsonObject{{"type", "double_click"}, {"x", 100}, {"y", 100}, {"count", 5}} << QList<int>{1, 1};
    QTest::newRow("right click three times") << QJsonObject{{"type", "right_click"}, {"x", 100}, {"y", 100}, {"count", 3}}
                                             << QList<int>{3, 3, 3};
    // This row names its kind under "action" instead of "type", so it covers the second spelling
    // of the key along with the lowest count.
    QTest::newRow("count 0 clicks once") << QJsonObject{{"action", "left_click"}, {"x", 100}, {"y", 100}, {"count", 0}}
                                         << QList<int>{1};
}

void TestComputerUse::clicksReachTheServer()
{
    QFETCH(QJsonObject, action);
    QFETCH(QList<int>, presses);
    if (!haveX())
        QSKIP("X11 test tools are missing (scripts/deps.sh installs them)");
    // The screen has the size of the model space, so coordinates map one to one and (100, 100) can
    // be compared directly.
    Xvfb x(QStringLiteral("1280x800"));
    QVERIFY(x.isRunning());
    ButtonWatch watch;
    QVERIFY(watch.listening());
    const ToolResult r = call({{"actions", QJsonArray{action}}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    const QJsonObject entry = r.data.value("actions_results").toArray().first().toObject();
    QVERIFY(entry.value("ok").toBool());
    QCOMPARE(entry.value("x").toInt(), 100);
    // Retries because xev reports through a pipe, some time after the call has returned.
    QTRY_COMPARE(watch.presses(), presses);
    QCOMPARE(pointer(), QPoint(100, 100));
}

void TestComputerUse::pointWithoutCoordinatesSendsNothing_data()
{
    QTest::addColumn<QJsonObject>("action");
    QTest::newRow("click without a point") << QJsonObject{{"type", "click"}};
    // Digits in a string are refused, not converted, even though y is a proper number.
    QTest::newRow("x as a string of digits") << QJsonObject{{"type", "click"}, {"x", "40"}, {"y", 40}};
    // Such a value is refused as no coordinate at all, whereas the 1e6 of the scaling rows is
    // accepted and clamped to the edge.
    QTest::newRow("huge x") << QJsonObject{{"type", "click"}, {"x", 1e300}, {"y", 40}};
    QTest::newRow("coordinate pair too short") << QJsonObject{{"type", "move"}, {"coordinate", QJsonArray{40}}};
}

void TestComputerUse::pointWithoutCoordinatesSendsNothing()
{
    QFETCH(QJsonObject, action);
    if (!haveX())
        QSKIP("X11 test tools are missing (scripts/deps.sh installs them)");
    Xvfb x(QStringLiteral("1280x800"));
    QVERIFY(x.isRunning());
    run(QStringLiteral("xdotool"), {QStringLiteral("mousemove"), QStringLiteral("300"), QStringLiteral("200")});
    ButtonWatch watch;
    QVERIFY(watch.listening());
    const ToolResult r = call({{"actions", QJsonArray{action, act("wait", {{"ms", 0}})}}});
    // A refused action marks its own entry as failed; the call as a whole still succeeds.
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    const QJsonObject entry = r.data.value("actions_results").toArray().first().toObject();
    QCOMPARE(entry.value("ok").toBool(), false);
    QCOMPARE(entry.value("error").toString(), QStringLiteral("invalid_coordinate"));
    QCOMPARE(pointer(), QPoint(300, 200));
    QCOMPARE(watch.presses(), QList<int>());
}

void TestComputerUse::screenshotShowsTheRootColour()
{
    if (!haveX())
        QSKIP("X11 test tools are missing (scripts/deps.sh installs them)");
    Xvfb x(QStringLiteral("1920x1080"));
    QVERIFY(x.isRunning());
    // xsetroot disconnects as soon as it has set the colour. The colour survives until the capture
    // because the server runs with -noreset.
    run(QStringLiteral("xsetroot"), {QStringLiteral("-solid"), QStringLiteral("#1e90c8")});
    // Asks for two captures under both spellings of the type and with a fractional model width.
    // Neither may change the image, which keeps the screen's own 1920x1080.
    const ToolResult r = call({{"actions", QJsonArray{act("screenshot"), act("screen_shot")}},
                               {"display_width_px", 1440.5}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    const QJsonArray entries = r.data.value("actions_results").toArray();
    QCOMPARE(entries.size(), 2);
    QCOMPARE(entries.at(0).toObject().value("width").toInt(), 1920);
    QCOMPARE(entries.at(1).toObject().value("format").toString(), QStringLiteral("png"));
    const QByteArray png = QByteArray::fromBase64(r.data.value("screenshot_png_base64").toString().toLatin1());
    // The reported size counts the decoded PNG bytes, not the longer base64 text.
    QCOMPARE(qint64(png.size()), r.data.value("screenshot_bytes").toInteger());
    const QImage image = QImage::fromData(png, "PNG");
    QCOMPARE(image.size(), QSize(1920, 1080));
    // An exact match is fair to ask for: the screen has 24-bit colour and PNG loses nothing.
    QCOMPARE(image.pixelColor(700, 500), QColor(0x1e, 0x90, 0xc8));
}

void TestComputerUse::unsentKinds()
{
    if (!haveX())
        QSKIP("X11 test tools are missing (scripts/deps.sh installs them)");
    Xvfb x(QStringLiteral("1280x800"));
    QVERIFY(x.isRunning());
    const ToolResult r = call({{"actions", QJsonArray{act("type", {{"text", "héllo"}}), act("key", {{"text", "a"}}),
                                                      act("scroll"), act("drag"), act("key_down"), act("middle_click"),
                                                      QJsonObject{{"type", 7}}, act("wait", {{"ms", -5}})}}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    const QJsonArray e = r.data.value("actions_results").toArray();
    QCOMPARE(e.size(), 8);
    // Whole objects are compared, so an unexpected extra key fails as well. The count is in
    // characters: "héllo" gives 5, though it takes 6 bytes in UTF-8.
    QCOMPARE(e.at(0).toObject(), (QJsonObject{{"type", "type"}, {"ok", false}, {"error", "type_not_supported_on_backend"}, {"chars", 5}}));
    QCOMPARE(e.at(1).toObject(), (QJsonObject{{"type", "key"}, {"ok", false}, {"error", "key_not_supported_on_backend"}, {"key", "a"}}));
    // Scroll, drag and key_down report failure without an "error" key, unlike the kinds around
    // them.
    QCOMPARE(e.at(2).toObject(), (QJsonObject{{"type", "scroll"}, {"ok", false}}));
    QCOMPARE(e.at(3).toObject(), (QJsonObject{{"type", "drag"}, {"ok", false}}));
    QCOMPARE(e.at(4).toObject(), (QJsonObject{{"type", "key_down"}, {"ok", false}}));
    QCOMPARE(e.at(5).toObject(), (QJsonObject{{"type", "middle_click"}, {"ok", false}, {"error", "unsupported_action"}}));
    // A type that isn't a string reads as empty and is then treated like any unknown action.
    QCOMPARE(e.at(6).toObject(), (QJsonObject{{"type", ""}, {"ok", false}, {"error", "unsupported_action"}}));
    // A negative wait is raised to 0 and succeeds, as the run must not fail or sleep because of
    // it.
    QCOMPARE(e.at(7).toObject(), (QJsonObject{{"type", "wait"}, {"ok", true}, {"ms", 0}}));
    // No screenshot action: the run still ends with a capture.
    QVERIFY(r.data.value("screenshot_bytes").toInteger() > 0);
}

void TestComputerUse::cancelAndDeadlineEndALongWait_data()
{
    QTest::addColumn<bool>("cancel");
    QTest::newRow("cancelled from another thread") << true;
    QTest::newRow("deadline") << false;
}

void TestComputerUse::cancelAndDeadlineEndALongWait()
{
    QFETCH(bool, cancel);
    if (!haveX())
        QSKIP("X11 test tools are missing (scripts/deps.sh installs them)");
    Xvfb x(QStringLiteral("1280x800"));
    QVERIFY(x.isRunning());
    // Parks the pointer away from both targets, so that reaching (50, 50) proves the first move
    // and staying there proves that the last one was not made.
    run(QStringLiteral("xdotool"), {QStringLiteral("mousemove"), QStringLiteral("5"), QStringLiteral("5")});
    // Three waits at the 10 s cap: a cancel or deadline that works ends the run long before.
    const QJsonArray actions{act("move", {{"x", 50}, {"y", 50}}), act("wait", {{"ms", 10000}}),
                             act("wait", {{"ms", 10000}}), act("wait", {{"ms", 10000}}),
                             act("move", {{"x", 640}, {"y", 400}})};
    QElapsedTimer timer;
    timer.start();
    ToolResult r;
    if (cancel) {
        auto token = std::make_shared<CancellationToken>();
        // The call blocks for as long as the run lasts, so it goes to a pool thread while this one
        // watches the pointer and cancels.
        QFuture<ToolResult> future = QtConcurrent::run([&] { return call({{"actions", actions}}, -1, token); });
        // The first move is done: the run is in its wait.
        QTRY_COMPARE(pointer(), QPoint(50, 50));
        token->requestCancel();
        QTRY_VERIFY_WITH_TIMEOUT(future.isFinished(), 20000);
        r = future.result();
    } else {
        // The backend itself stops at the deadline, not only the registry's wait for it.
        ToolExecutionContext ctx;
        // The deadline is a point in time in milliseconds since the epoch, not a duration. 400 ms
        // leaves room for the first move and falls inside the first wait.
        ctx.deadlineMs = QDateTime::currentMSecsSinceEpoch() + 400;
        // Bypasses the registry and passes the model size itself, 1280x800, so the points map one
        // to one here too.
        const ComputerUseResult run = ComputerUseBackend::execute(actions, 1280, 800, ctx);
        QVERIFY(run.stopped.has_value());
        r = *run.stopped;
    }
    // The three waits add up to 30 seconds, so ending below 20 shows that they were cut short.
    QVERIFY(timer.elapsed() < 20000);
    QVERIFY(!r.ok);
    QCOMPARE(r.status, cancel ? 499 : 408);
    // The move after the wait never happened.
    QCOMPARE(pointer(), QPoint(50, 50));
}

void TestComputerUse::lostServerFailsTheCallAndTheNextServerWorks_data()
{
    QTest::addColumn<int>("killAtConnection");
    QTest::addColumn<qint64>("killAfterBytes");
    // The first connection reads the screen's size; the second captures.
    QTest::newRow("killed during the capture's reply") << 0 << qint64(1024 * 1024);
    QTest::newRow("killed after the size was read, before the capture") << 2 << qint64(0);
}

void TestComputerUse::lostServerFailsTheCallAndTheNextServerWorks()
{
    QFETCH(int, killAtConnection);
    QFETCH(qint64, killAfterBytes);
    if (!haveX())
        QSKIP("X11 test tools are missing (scripts/deps.sh installs them)");
    {
        Xvfb x(QStringLiteral("1280x800"));
        QVERIFY(x.isRunning());
        DyingServerProxy proxy(x.display(), x.pid(), killAtConnection, killAfterBytes);
        QVERIFY(!proxy.display().isEmpty());
        // Puts the proxy in front for the calls in this block. Nothing resets it by hand: the Xvfb
        // destructor at the end of the block restores what was there before.
        qputenv("DISPLAY", proxy.display().toLocal8Bit());
        // Xlib's own handler would end this process here.
        const ToolResult r = call({{"actions", QJsonArray{act("screenshot")}}});
        // Makes sure that the failure below comes from the planned kill and not from a proxy that
        // never worked.
        QVERIFY(proxy.killed());
        QVERIFY(!r.ok);
        QCOMPARE(r.status, 501);
        QCOMPARE(r.errorCode, QStringLiteral("computer_use_unavailable"));
        QCOMPARE(r.errorMessage, QStringLiteral("Lost the X display %1 during the run").arg(proxy.display()));
        // A direct capture on the lost display must return empty bytes and leave the process
        // alive.
        QCOMPARE(ComputerUseBackend::grabPng(nullptr, nullptr), QByteArray());
    }
    // A new server: the next call connects to it and works.
    Xvfb again(QStringLiteral("1024x768"));
    QVERIFY(again.isRunning());
    const ToolResult r = call({{"actions", QJsonArray{act("screenshot")}}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    const QImage image =
        QImage::fromData(QByteArray::fromBase64(r.data.value("screenshot_png_base64").toString().toLatin1()), "PNG");
    // The second server has another size than the first, so a size or connection kept from the
    // lost one would show up here.
    QCOMPARE(image.size(), QSize(1024, 768));
}

void TestComputerUse::desktopKeyNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("vk");
    QTest::newRow("enter, padded and in capitals") << " ENTER " << 13;
    QTest::newRow("return") << "return" << 13;
    QTest::newRow("escape") << "Escape" << 27;
    QTest::newRow("del") << "del" << 46;
    QTest::newRow("meta is the left windows key") << "meta" << 91;
    QTest::newRow("control") << "control" << 17;
    QTest::newRow("capital letter is its key") << "A" << 0x41;
    // '!' gives the key of '1', since the lookup returns the key alone and drops the shift it
    // would need.
    QTest::newRow("exclamation mark without shift") << "!" << 0x31;
    QTest::newRow("character the layout lacks") << QString::fromUtf8("\xc3\xa9") << 0;
    // Names outside the known list give 0, the value that also stands for characters without a
    // key.
    QTest::newRow("function key is not named") << "f5" << 0;
    QTest::newRow("empty") << "" << 0;
}

void TestComputerUse::desktopKeyNames()
{
    QFETCH(QString, name);
    QFETCH(int, vk);
    // The layout lookup is passed in as a function, which lets the key names be tested without a
    // Windows keyboard layout.
    QCOMPARE(int(ComputerUseInput::vkFromName(u16(name), usLayoutKey)), vk);
}

void TestComputerUse::desktopInputPlans_data()
{
    using namespace ComputerUseInput;
    // Both columns are text: the plan is built and described while the rows are made, and nothing
    // is sent anywhere. A failing row therefore shows the differing steps in readable form.
    QTest::addColumn<QString>("plan");
    QTest::addColumn<QString>("expected");
    // One click is a single send holding press and release together, followed by a pause of 40 ms.
    // The pause belongs to each click, so three clicks have three of them.
    const QString left = QStringLiteral("send mouse flags=2 data=0 + mouse flags=4 data=0\nsleep 40");
    const QString right = QStringLiteral("send mouse flags=8 data=0 + mouse flags=10 data=0\nsleep 40");
    QTest::newRow("count 0 still clicks once") << describePlan(click(10, 20, false, 0))
                                               << QStringLiteral("move 10,20\n") + left;
    QTest::newRow("negative count clicks once") << describePlan(click(1, 2, false, -4))
                                                << QStringLiteral("move 1,2\n") + left;
    QTest::newRow("three right clicks, each paused")
        << describePlan(click(5, 6, true, 3))
        << QStringLiteral("move 5,6\n") + right + QLatin1Char('\n') + right + QLatin1Char('\n') + right;
    QTest::newRow("scroll sends the delta unchanged") << describePlan(scroll(7, 8, 240))
                                                      << "move 7,8\nsend mouse flags=800 data=240";
    QTest::newRow("scroll towards the user") << describePlan(scroll(0, 0, -120))
                                             << "move 0,0\nsend mouse flags=800 data=-120";
    QTest::newRow("drag: each record its own call, the pointer moved between")
        << describePlan(drag(10, 20, 300, 400))
        << "move 10,20\nsend mouse flags=2 data=0\nsleep 30\nmove 300,400\nsleep 30\nsend mouse flags=4 data=0";
    // The character U+1F600 needs two UTF-16 units, d83d and de00. Together with 'a' (61) that
    // makes three units, each sent as a press and a release; the release adds 2 to the flags, so 4
    // becomes 6.
    QTest::newRow("typing outside the basic plane sends both units")
        << describePlan(typeUnits(u16(QString::fromUtf8("a\xf0\x9f\x98\x80"))))
        << "send key vk=0 scan=61 flags=4\nsend key vk=0 scan=61 flags=6\n"
           "send key vk=0 scan=d83d flags=4\nsend key vk=0 scan=d83d flags=6\n"
           "send key vk=0 scan=de00 flags=4\nsend key vk=0 scan=de00 flags=6";
    QTest::newRow("ctrl+shift+t pressed in order, released in reverse")
        << describePlan(combo(u"ctrl+shift+t", usLayoutKey))
        << "send key vk=17 scan=0 flags=0\nsend key vk=16 scan=0 flags=0\nsend key vk=84 scan=0 flags=0\n"
           "send key vk=84 scan=0 flags=2\nsend key vk=16 scan=0 flags=2\nsend key vk=17 scan=0 flags=2";
    // Splitting at '+' leaves empty parts after "ctrl". They add no key, so a plus sign can't be
    // typed this way.
    QTest::newRow("ctrl++ is ctrl alone") << describePlan(combo(u"ctrl++", usLayoutKey))
                                          << "send key vk=17 scan=0 flags=0\nsend key vk=17 scan=0 flags=2";
    QTest::newRow("blanks around the parts") << describePlan(combo(u" Alt + Tab ", usLayoutKey))
                                             << "send key vk=18 scan=0 flags=0\nsend key vk=9 scan=0 flags=0\n"
                                                "send key vk=9 scan=0 flags=2\nsend key vk=18 scan=0 flags=2";
    // An unknown name yields an empty plan and not an error, so a caller has to test for emptiness
    // to notice it.
    QTest::newRow("f5 sends nothing") << describePlan(combo(u"f5", usLayoutKey)) << "";
    // Gives the key of the letter, 65, and adds no shift for the capital.
    QTest::newRow("key down of a capital A") << describePlan(keyDownUp(u"A", true, usLayoutKey))
                                             << "send key vk=65 scan=0 flags=0";
    QTest::newRow("key up of enter") << describePlan(keyDownUp(u"enter", false, usLayoutKey))
                                     << "send key vk=13 scan=0 flags=2";
    QTest::newRow("key down of an unknown name sends nothing") << describePlan(keyDownUp(u"hyper", true, usLayoutKey))
                                                               << "";
}

void TestComputerUse::desktopInputPlans()
{
    QFETCH(QString, plan);
    QFETCH(QString, expected);
    QCOMPARE(plan, expected);
}

VORLEX_TEST_MAIN(TestComputerUse)
#include "tst_computeruse.moc"
