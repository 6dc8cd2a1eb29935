/*
 * Carries out a JSON list of desktop actions and returns an entry for each finished action plus a
 * PNG of the screen. Two implementations share the parsing, scaling, waiting and PNG helpers at
 * the top: one talks to X11 through libraries loaded at run time, the other plays input plans
 * through ComputerUseWin. execute() finds the screen size first, because model coordinates are
 * scaled to it, then handles the actions in order and takes a closing screenshot if none is held.
 * A malformed or unsupported action marks its own entry and the run goes on; a cancel or the
 * deadline ends it at once, with `stopped` set. On X11 a lost server also fails the run as a
 * whole.
 */
#include "core/tools/computeruse/computerusebackend.h"

#include <QBuffer>
#include <QDeadlineTimer>
#include <QImage>
#include <QJsonObject>
#include <QThread>

#include <cmath>
#include <cstring>
#include <memory>
#include <optional>

#ifdef Q_OS_WIN
#include "core/tools/computeruse/computeruse_win.h"
#else
#include <csetjmp>
#include <dlfcn.h>
#include <mutex>
#endif

namespace {

// Upper limit for the "wait" and "sleep" actions: a request for 60000 ms waits 10000.
constexpr int kMaxWaitMs = 10000;
// Roughly the longest time a cancel goes unnoticed during a wait. Smaller values react faster but
// wake the thread more often.
constexpr int kWaitSliceMs = 25;

// A point coordinate: its own key, else the "coordinate" array's element.
// A fraction is rounded; anything that is no finite number within int range
// is no point at all, never 0.
std::optional<int> coordAt(const QJsonObject &action, const char *key, int index)
{
    QJsonValue value = action.value(QLatin1String(key));
    // Only a missing key falls back to the array. A key that is present but no number, such as
    // "x": "12" or null, fails further down even if "coordinate" holds a good value.
    if (value.isUndefined()) {
        const QJsonArray pair = action.value(QStringLiteral("coordinate")).toArray();
        if (pair.size() <= index)
            return std::nullopt;
        value = pair.at(index);
    }
    if (!value.isDouble())
        return std::nullopt;
    const double d = std::round(value.toDouble());
    // The range test comes before the cast because converting a double that int cannot hold is
    // undefined. Rounding came first, so 10.5 gives 11.
    if (!std::isfinite(d) || d < -1e9 || d > 1e9)
        return std::nullopt;
    return int(d);
}

// Scales a point from the model's image to the screen and clamps it to the last pixel. With a 1280
// wide model image on a 1920 wide screen, x = 641 gives 961.5, cut to 961, and x = 1280 gives
// 1920, clamped to 1919. If one of the four sizes is not positive, the point is taken as screen
// pixels and only clamped. The clamp works on doubles, so the cast to int cannot overflow.
void mapModelToScreen(int x, int y, int modelWidth, int modelHeight, int screenWidth, int screenHeight, int *outX,
                      int *outY)
{
    double sx = x;
    double sy = y;
    if (modelWidth > 0 && modelHeight > 0 && screenWidth > 0 && screenHeight > 0) {
        sx = std::trunc(double(x) * screenWidth / modelWidth);
        sy = std::trunc(double(y) * screenHeight / modelHeight);
    }
    *outX = screenWidth >= 2 ? int(qBound(0.0, sx, double(screenWidth - 1))) : 0;
    *outY = screenHeight >= 2 ? int(qBound(0.0, sy, double(screenHeight - 1))) : 0;
}

// The action's name in the form the comparisons in execute() expect: " Left_Click " becomes
// "left_click". A string under "type" wins over "action", even an empty one. An entry that names
// neither gives an empty string, which ends up as unsupported_action.
QString kindOf(const QJsonObject &action)
{
    const QJsonValue type = action.value(QStringLiteral("type"));
    const QString kind = type.isString() ? type.toString() : action.value(QStringLiteral("action")).toString();
    return kind.trimmed().toLower();
}

// Sleeps `ms` in slices: a cancel or the deadline ends the wait, not its length.
bool waitUnlessStopped(int ms, const ToolExecutionContext &stop, ToolResult *aborted)
{
    const QDeadlineTimer until(ms);
    while (!until.hasExpired()) {
        // Fills `aborted` when it says stop, and callers copy that into the result. A wait of 0 ms
        // has already expired, so it returns true without asking.
        if (toolShouldAbort(stop, aborted))
            return false;
        // Sleeps a slice or what is left, if that is less: 60 ms goes as about 25, 25 and 10. The
        // floor of 1 keeps the loop from spinning when less than a millisecond remains.
        QThread::msleep(ulong(qMin<qint64>(kWaitSliceMs, qMax<qint64>(1, until.remainingTime()))));
    }
    return true;
}

// Writes the PNG into memory. An empty array stands for failure, and callers test for just that.
QByteArray encodePng(const QImage &image)
{
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG"))
        return {};
    return png;
}

} // namespace

#ifndef Q_OS_WIN

namespace {

// The X types as the entry points use them; only pointers cross.
struct XDisplay;
// Left incomplete: the image is handled by pointer, and its pixels are read through XGetPixel, so
// its layout need not be known here.
struct XImageData;
using XWindow = unsigned long;
// The head of Xlib's XErrorEvent, as far as it is read here.
struct XErrorHead {
    // Not read, but it has to stay: it puts `display` at the offset where Xlib stores it.
    int type;
    XDisplay *display;
};
using XErrorHandler = int (*)(XDisplay *, XErrorHead *);
using XIOErrorHandler = int (*)(XDisplay *);
using XIOErrorExitHandler = void (*)(XDisplay *, void *);
// XGetImage's format argument for whole pixel values rather than separate bit planes.
constexpr int kZPixmap = 2;

// The Xlib and XTest entry points, looked up by name so that the program starts on systems without
// these libraries. The signatures must match the C prototypes by hand, as no header checks them.
// Call through the table only when `available` is true; setIOErrorExitHandler may be null even
// then.
struct X11 {
    void *libX11 = nullptr;
    void *libXtst = nullptr;
    XDisplay *(*openDisplay)(const char *) = nullptr;
    int (*closeDisplay)(XDisplay *) = nullptr;
    int (*defaultScreen)(XDisplay *) = nullptr;
    XWindow (*rootWindow)(XDisplay *, int) = nullptr;
    int (*displayWidth)(XDisplay *, int) = nullptr;
    int (*displayHeight)(XDisplay *, int) = nullptr;
    XImageData *(*getImage)(XDisplay *, XWindow, int, int, unsigned, unsigned, unsigned long, int) = nullptr;
    unsigned long (*getPixel)(XImageData *, int, int) = nullptr;
    int (*destroyImage)(XImageData *) = nullptr;
    int (*flush)(XDisplay *) = nullptr;
    int (*fakeMotion)(XDisplay *, int, int, int, unsigned long) = nullptr;
    int (*fakeButton)(XDisplay *, unsigned, int, unsigned long) = nullptr;
    XErrorHandler (*setErrorHandler)(XErrorHandler) = nullptr;
    XIOErrorHandler (*setIOErrorHandler)(XIOErrorHandler) = nullptr;
    // libX11 1.7 and later; without it a lost server can only be left by a jump.
    void (*setIOErrorExitHandler)(XDisplay *, XIOErrorExitHandler, void *) = nullptr;
    bool available = false;
};

// The connection the calling thread is using, so that the handlers, which
// Xlib calls on that thread, tell ours from other code's.
struct Guard {
    XDisplay *display = nullptr;
    // Set once by a handler and not cleared again: after it the connection is good for nothing but
    // closing.
    bool lost = false;
    // Cleared at the start of each Connection::call(), so it speaks of the latest call only.
    bool protocolError = false;
    // Armed while a call runs when the exit handler is missing.
    std::jmp_buf *escape = nullptr;
};
// Per thread, so operations on different threads do not see each other's connection. Null while
// the thread has none open.
thread_local Guard *t_guard = nullptr;
// Both are written once, inside x11()'s call_once, and hold whatever handlers were installed
// before ours.
XErrorHandler g_previousError = nullptr;
XIOErrorHandler g_previousIOError = nullptr;

// Notes a refused request on our own connection and swallows it; Connection::call() then returns
// false. Errors on a display that other code opened go to the handler that was there before.
int onXError(XDisplay *display, XErrorHead *event)
{
    if (t_guard && t_guard->display == display) {
        t_guard->protocolError = true;
        return 0;
    }
    return g_previousError ? g_previousError(display, event) : 0;
}

// Xlib ends the process when this returns, unless the display has an exit
// handler (which then returns instead): without one, jump back out of Xlib.
int onXIOError(XDisplay *display)
{
    if (t_guard && t_guard->display == display) {
        t_guard->lost = true;
        // `escape` is set only while Connection::call() is running, so the jump lands in a frame
        // that still exists.
        if (t_guard->escape)
            std::longjmp(*t_guard->escape, 1);
        return 0;
    }
    return g_previousIOError ? g_previousIOError(display) : 0;
}

// Runs after onXIOError() has returned, in place of Xlib's exit. By returning normally it lets the
// Xlib call return to its caller, which learns of the loss from the flag. The pointer is the Guard
// registered in Connection's constructor.
void onXIOErrorExit(XDisplay *, void *guard)
{
    static_cast<Guard *>(guard)->lost = true;
}

// Looks up one symbol and stores it with the type of the slot, so the slot's declaration decides
// how it is called. False, with a null slot, when the library lacks the name.
template <typename Fn>
bool resolve(void *lib, const char *name, Fn *slot)
{
    *slot = reinterpret_cast<Fn>(::dlsym(lib, name));
    return *slot != nullptr;
}

// Loaded once per process, on the first need; a failed load is kept.
const X11 &x11()
{
    static X11 table;
    static std::once_flag once;
    std::call_once(once, [] {
        table.libX11 = ::dlopen("libX11.so.6", RTLD_LAZY);
        table.libXtst = ::dlopen("libXtst.so.6", RTLD_LAZY);
        // `available` stays false here, and so the handlers are not installed either.
        if (!table.libX11 || !table.libXtst)
            return;
        void *x = table.libX11;
        void *t = table.libXtst;
        // The chain stops at the first missing symbol, leaving the later slots null. That is why
        // `available` covers the table as a whole and the slots are not tested one by one.
        table.available = resolve(x, "XOpenDisplay", &table.openDisplay)
            && resolve(x, "XCloseDisplay", &table.closeDisplay) && resolve(x, "XDefaultScreen", &table.defaultScreen)
            && resolve(x, "XRootWindow", &table.rootWindow) && resolve(x, "XDisplayWidth", &table.displayWidth)
            && resolve(x, "XDisplayHeight", &table.displayHeight) && resolve(x, "XGetImage", &table.getImage)
            && resolve(x, "XGetPixel", &table.getPixel) && resolve(x, "XDestroyImage", &table.destroyImage)
            && resolve(x, "XFlush", &table.flush) && resolve(t, "XTestFakeMotionEvent", &table.fakeMotion)
            && resolve(t, "XTestFakeButtonEvent", &table.fakeButton)
            && resolve(x, "XSetErrorHandler", &table.setErrorHandler)
            && resolve(x, "XSetIOErrorHandler", &table.setIOErrorHandler);
        (void)resolve(x, "XSetIOErrorExitHandler", &table.setIOErrorExitHandler);
        // Xlib's own handlers print and end the process on a lost server or
        // a bad request; ours fail the call and leave other displays alone.
        if (table.available) {
            // Error handlers are process-wide in Xlib, not per display, so the old ones are kept
            // for passing on what is not ours.
            g_previousError = table.setErrorHandler(onXError);
            g_previousIOError = table.setIOErrorHandler(onXIOError);
        }
    });
    return table;
}

// One connection per operation, closed when the operation ends; so after
// the server is lost, the next operation connects anew.
class Connection final {
public:
    // Opens the display that DISPLAY names. If the libraries or the server are missing, the object
    // still exists but display() is null, so callers must test that before using x().
    Connection()
        : m_x(x11())
    {
        if (!m_x.available)
            return;
        m_guard->display = m_x.openDisplay(nullptr);
        if (!m_guard->display)
            return;
        if (m_x.setIOErrorExitHandler)
            m_x.setIOErrorExitHandler(m_guard->display, onXIOErrorExit, m_guard.get());
        // Saved and put back by the destructor, so a connection opened while another is alive on
        // the same thread does not disturb it. They must end in reverse order, as scoped locals
        // do.
        m_previous = t_guard;
        t_guard = m_guard.get();
    }
    // Closes the connection while the guard is still current, since closing can itself talk to the
    // server and run into the handlers. A display whose opening failed changed no shared state, so
    // there is nothing to undo.
    ~Connection()
    {
        if (!m_guard->display)
            return;
        // A display left by a jump is in no state to be closed: it leaks.
        if (!m_guard->lost)
            (void)call([this] { m_x.closeDisplay(m_guard->display); });
        else if (m_x.setIOErrorExitHandler)
            m_x.closeDisplay(m_guard->display);
        t_guard = m_previous;
    }
    // A copy would close the same display twice and restore t_guard twice.
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    // The display while the server is there; null once it is lost.
    [[nodiscard]] XDisplay *display() const { return m_guard->lost ? nullptr : m_guard->display; }
    [[nodiscard]] const X11 &x() const { return m_x; }
    [[nodiscard]] bool lost() const { return m_guard->lost; }

    // Runs Xlib calls that may talk to the server; false when the server was
    // lost (before or during them) or refused a request. `fn` must hold
    // nothing that needs destroying: without an exit handler a lost server
    // jumps out of it.
    template <typename Fn>
    bool call(Fn fn)
    {
        if (m_guard->lost)
            return false;
        // An error left from an earlier call must not fail this one.
        m_guard->protocolError = false;
        std::jmp_buf escape;
        if (!m_x.setIOErrorExitHandler) {
            // setjmp returns 0 when it arms the jump and non-zero when onXIOError() comes back
            // through it. This frame must still be active at that moment, which is why the jump is
            // armed and disarmed within call().
            if (setjmp(escape) != 0) {
                m_guard->escape = nullptr;
                return false;
            }
            m_guard->escape = &escape;
        }
        fn();
        // `escape` points at a local of this function, so it must not outlive it.
        m_guard->escape = nullptr;
        return !m_guard->lost && !m_guard->protocolError;
    }

private:
    const X11 &m_x;
    // On the heap: the handlers reach it through a thread-wide pointer.
    std::unique_ptr<Guard> m_guard = std::make_unique<Guard>();
    // The guard that was current before this one, null for the outermost connection.
    Guard *m_previous = nullptr;
};

} // namespace

// DISPLAY is tested first, so without it the X libraries are not even loaded. True does not mean
// that a server answers: execute() finds that out with its own connection.
bool ComputerUseBackend::isAvailable()
{
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        return false;
    return x11().available;
}

QString ComputerUseBackend::backendName()
{
    return isAvailable() ? QStringLiteral("linux-x11-xtest") : QStringLiteral("unavailable");
}

namespace {

// The screen as PNG; `lost` tells a lost server from a refused capture.
QByteArray capture(int *width, int *height, bool *lost)
{
    Connection c;
    // No connection at all counts as lost too, so the caller treats a server that is gone the same
    // way whether it went before or during the capture.
    if (!c.display()) {
        *lost = true;
        return {};
    }
    const X11 &x = c.x();
    XDisplay *display = c.display();
    // These three read what Xlib stored when the display was opened. They do not ask the server,
    // so they need no call() around them.
    const int screen = x.defaultScreen(display);
    const int w = x.displayWidth(display, screen);
    const int h = x.displayHeight(display, screen);
    if (w <= 0 || h <= 0)
        return {};
    XImageData *image = nullptr;
    if (!c.call([&x, display, screen, w, h, &image] {
            // The lambda captures plain pointers and integers only, as call() demands. ~0UL asks
            // for all bit planes.
            image = x.getImage(display, x.rootWindow(display, screen), 0, 0, unsigned(w), unsigned(h), ~0UL,
                               kZPixmap);
        })) {
        *lost = c.lost();
        // An image can have arrived although the call failed, and it is ours to free.
        if (image)
            x.destroyImage(image);
        return {};
    }
    if (!image)
        return {};
    QImage rgb(w, h, QImage::Format_RGB888);
    for (int row = 0; row < h; ++row) {
        uchar *line = rgb.scanLine(row);
        for (int col = 0; col < w; ++col) {
            // The pixel value is read as 0xRRGGBB: 0x336699 gives the bytes 0x33, 0x66, 0x99, the
            // order Format_RGB888 wants.
            const unsigned long p = x.getPixel(image, col, row);
            line[col * 3] = uchar((p >> 16) & 0xFF);
            line[col * 3 + 1] = uchar((p >> 8) & 0xFF);
            line[col * 3 + 2] = uchar(p & 0xFF);
        }
    }
    x.destroyImage(image);
    // Sizes are written only once the pixels have been read, so after a refused or lost capture
    // the caller's values stand.
    if (width)
        *width = w;
    if (height)
        *height = h;
    return encodePng(rgb);
}

} // namespace

// A lost server and a refused capture look the same here: both give an empty array. Either size
// pointer may be null.
QByteArray ComputerUseBackend::grabPng(int *width, int *height)
{
    bool lost = false;
    return capture(width, height, &lost);
}

ComputerUseResult ComputerUseBackend::execute(const QJsonArray &actions, int modelWidth, int modelHeight,
                                              const ToolExecutionContext &stop)
{
    ComputerUseResult result;
    result.available = isAvailable();
    if (!result.available) {
        result.message = QStringLiteral(
            "Computer Use on Linux requires X11 DISPLAY with libX11/libXtst (Wayland not supported yet).");
        return result;
    }
    ToolResult aborted;
    if (toolShouldAbort(stop, &aborted)) {
        result.stopped = aborted;
        return result;
    }
    // Without the screen's size no point can be placed: a run that would
    // only click at (0, 0) is no run.
    {
        // The first real contact with the server. The braces close this connection before the
        // actions open their own.
        const Connection probe;
        if (probe.display()) {
            const int screen = probe.x().defaultScreen(probe.display());
            result.screenWidth = probe.x().displayWidth(probe.display(), screen);
            result.screenHeight = probe.x().displayHeight(probe.display(), screen);
        }
    }
    if (result.screenWidth <= 0 || result.screenHeight <= 0) {
        result.message = QStringLiteral("Cannot open X display %1").arg(qEnvironmentVariable("DISPLAY"));
        return result;
    }

    bool displayLost = false;
    for (const QJsonValue &value : actions) {
        if (toolShouldAbort(stop, &aborted)) {
            result.stopped = aborted;
            return result;
        }
        // A list element that is no object becomes an empty one, and so is reported as
        // unsupported_action instead of stopping the run.
        const QJsonObject action = value.toObject();
        const QString kind = kindOf(action);
        QJsonObject entry{{QStringLiteral("type"), kind}};
        // Shared by clicks and moves: checks the point, scales it, then moves the pointer and
        // presses the button on a connection of its own. It writes "ok" and any error into `entry`
        // and does not end the run itself.
        const auto pointer = [&](bool click) {
            const std::optional<int> mx = coordAt(action, "x", 0);
            const std::optional<int> my = coordAt(action, "y", 1);
            if (!mx || !my) {
                entry.insert(QStringLiteral("ok"), false);
                entry.insert(QStringLiteral("error"), QStringLiteral("invalid_coordinate"));
                return;
            }
            int sx = 0;
            int sy = 0;
            mapModelToScreen(*mx, *my, modelWidth, modelHeight, result.screenWidth, result.screenHeight, &sx, &sy);
            if (click) {
                entry.insert(QStringLiteral("x"), sx);
                entry.insert(QStringLiteral("y"), sy);
            }
            const unsigned button = kind == QLatin1String("right_click") ? 3 : 1;
            // A move is a click with no presses. For "count" the index 99 is there to miss:
            // coordAt() would otherwise take a coordinate for the count. So a missing count gives
            // 1, 0 is raised to 1 and 500 is cut to 100.
            const int clicks = !click ? 0
                : kind == QLatin1String("double_click")
                ? 2
                : qBound(1, coordAt(action, "count", 99).value_or(1), 100);
            Connection c;
            XDisplay *display = c.display();
            const X11 &x = c.x();
            const bool sent = display && c.call([&x, display, sx, sy, button, clicks] {
                // Screen -1 means the screen the pointer is on. The motion goes out before the
                // buttons, so the presses land on the new position.
                x.fakeMotion(display, -1, sx, sy, 0);
                for (int i = 0; i < clicks; ++i) {
                    // 1 is press and 0 is release; the last argument is the delay in milliseconds.
                    x.fakeButton(display, button, 1, 0);
                    x.fakeButton(display, button, 0, 0);
                }
                // Xlib queues requests, and this sends them. It does not wait for an answer, so
                // "ok" speaks of sending and not of what the click did.
                x.flush(display);
            });
            entry.insert(QStringLiteral("ok"), sent);
            // A refused request leaves "ok" false without marking the display as lost, so the run
            // can still succeed.
            if (!display || c.lost()) {
                displayLost = true;
                entry.insert(QStringLiteral("error"), QStringLiteral("display_lost"));
            }
        };

        if (kind == QLatin1String("screenshot") || kind == QLatin1String("screen_shot")) {
            int w = result.screenWidth;
            int h = result.screenHeight;
            bool lost = false;
            // Replaces an earlier screenshot even when this one fails. The result is then empty,
            // and the closing capture after the loop tries again.
            result.screenshotPng = capture(&w, &h, &lost);
            if (lost) {
                displayLost = true;
                entry.insert(QStringLiteral("error"), QStringLiteral("display_lost"));
            }
            // Later points are scaled to the size seen here, so a change of resolution during the
            // run is followed from the next screenshot on.
            if (!result.screenshotPng.isEmpty()) {
                result.screenWidth = w;
                result.screenHeight = h;
            }
            entry.insert(QStringLiteral("ok"), !result.screenshotPng.isEmpty());
            entry.insert(QStringLiteral("width"), result.screenWidth);
            entry.insert(QStringLiteral("height"), result.screenHeight);
            entry.insert(QStringLiteral("bytes"), qint64(result.screenshotPng.size()));
            entry.insert(QStringLiteral("format"), QStringLiteral("png"));
        } else if (kind == QLatin1String("click") || kind == QLatin1String("left_click")
                   || kind == QLatin1String("right_click") || kind == QLatin1String("double_click")) {
            pointer(true);
        } else if (kind == QLatin1String("move") || kind == QLatin1String("mouse_move")) {
            pointer(false);
        } else if (kind == QLatin1String("wait") || kind == QLatin1String("sleep")) {
            const QJsonValue ms = action.value(QStringLiteral("ms"));
            // 500 ms when "ms" is missing or no number; otherwise cut to the range 0 to 10000, so
            // -5 does not wait at all.
            const int delay = ms.isDouble() ? int(qBound(0.0, ms.toDouble(), double(kMaxWaitMs))) : 500;
            if (!waitUnlessStopped(delay, stop, &aborted)) {
                // The interrupted action gets no entry: actionResults holds only those that were
                // finished.
                result.stopped = aborted;
                return result;
            }
            entry.insert(QStringLiteral("ok"), true);
            entry.insert(QStringLiteral("ms"), delay);
        } else if (kind == QLatin1String("type") || kind == QLatin1String("type_text")) {
            entry.insert(QStringLiteral("ok"), false);
            entry.insert(QStringLiteral("error"), QStringLiteral("type_not_supported_on_backend"));
            // Counts UTF-16 units, so a character outside the basic plane counts as two.
            entry.insert(QStringLiteral("chars"), int(action.value(QStringLiteral("text")).toString().size()));
        } else if (kind == QLatin1String("key") || kind == QLatin1String("keypress") || kind == QLatin1String("hotkey")) {
            const QJsonValue key = action.value(QStringLiteral("key"));
            entry.insert(QStringLiteral("ok"), false);
            entry.insert(QStringLiteral("error"), QStringLiteral("key_not_supported_on_backend"));
            entry.insert(QStringLiteral("key"),
                         key.isString() ? key.toString() : action.value(QStringLiteral("text")).toString());
        } else if (kind == QLatin1String("key_down") || kind == QLatin1String("key_up")
                   || kind == QLatin1String("scroll") || kind == QLatin1String("mouse_scroll")
                   || kind == QLatin1String("drag") || kind == QLatin1String("left_click_drag")) {
            entry.insert(QStringLiteral("ok"), false);
        } else {
            entry.insert(QStringLiteral("ok"), false);
            entry.insert(QStringLiteral("error"), QStringLiteral("unsupported_action"));
        }
        result.actionResults.append(entry);
    }
    // A screenshot the actions asked for is kept, even if later actions changed the screen. After
    // a loss no further capture is tried.
    if (result.screenshotPng.isEmpty() && !displayLost) {
        int w = result.screenWidth;
        int h = result.screenHeight;
        // displayLost is still false here, so capture() can write to it directly without hiding an
        // earlier loss.
        result.screenshotPng = capture(&w, &h, &displayLost);
        if (!result.screenshotPng.isEmpty()) {
            result.screenWidth = w;
            result.screenHeight = h;
        }
    }
    // Actions after the loss went nowhere: the run did not happen as asked.
    if (displayLost) {
        result.message = QStringLiteral("Lost the X display %1 during the run").arg(qEnvironmentVariable("DISPLAY"));
        return result;
    }
    result.ok = true;
    result.message = QStringLiteral("Computer Use executed via %1").arg(backendName());
    return result;
}

#else // Q_OS_WIN

namespace {

// A view into the string's own buffer, without a copy. The QString must outlive it, so callers
// pass a named variable and not a temporary.
std::u16string_view units(const QString &text)
{
    return {reinterpret_cast<const char16_t *>(text.utf16()), size_t(text.size())};
}

QByteArray encodePngRgb8(const std::vector<unsigned char> &rgb, int width, int height)
{
    // The size test keeps the row copies below inside the buffer, and also turns the empty buffer
    // of a screen without size into an empty result.
    if (width <= 0 || height <= 0 || rgb.size() < size_t(width) * 3 * size_t(height))
        return {};
    QImage image(width, height, QImage::Format_RGB888);
    for (int row = 0; row < height; ++row)
        memcpy(image.scanLine(row), rgb.data() + size_t(row) * size_t(width) * 3, size_t(width) * 3);
    return encodePng(image);
}

// Both pointers must be valid here, unlike in grabPng(). When the screen cannot be read they keep
// their values, so callers fill them with the last known size first.
QByteArray grabPngGdi(int *width, int *height)
{
    std::vector<unsigned char> rgb;
    int w = 0;
    int h = 0;
    if (!ComputerUseWin::grabRgb(&w, &h, &rgb))
        return {};
    *width = w;
    *height = h;
    return encodePngRgb8(rgb, w, h);
}

} // namespace

bool ComputerUseBackend::isAvailable()
{
    return true;
}

QString ComputerUseBackend::backendName()
{
    return QStringLiteral("windows-gdi-sendinput");
}

// Takes the sizes into locals, so the caller's values change only when there is a picture to go
// with them.
QByteArray ComputerUseBackend::grabPng(int *width, int *height)
{
    int w = 0;
    int h = 0;
    const QByteArray png = grabPngGdi(&w, &h);
    if (!png.isEmpty()) {
        if (width)
            *width = w;
        if (height)
            *height = h;
    }
    return png;
}

ComputerUseResult ComputerUseBackend::execute(const QJsonArray &actions, int modelWidth, int modelHeight,
                                              const ToolExecutionContext &stop)
{
    namespace In = ComputerUseInput;
    ComputerUseResult result;
    result.available = true;
    ToolResult aborted;
    if (toolShouldAbort(stop, &aborted)) {
        result.stopped = aborted;
        return result;
    }
    ComputerUseWin::screenSize(&result.screenWidth, &result.screenHeight);
    // Cuts the value to a range int can hold before casting. Anything that is no number gives the
    // fallback, which lets calls be nested.
    const auto intOf = [](const QJsonValue &value, int fallback) {
        return value.isDouble() ? int(qBound(-1e9, value.toDouble(), 1e9)) : fallback;
    };
    // Runs a plan with its pauses cut short by a cancel or the deadline.
    const auto play = [&](const In::Plan &plan) {
        for (const In::Step &step : plan) {
            // Pauses are taken out of the plan here because ComputerUseWin::run() would sleep them
            // through without looking for a cancel.
            if (step.op == In::Step::Op::Sleep) {
                if (!waitUnlessStopped(step.ms, stop, &aborted))
                    return false;
                continue;
            }
            // Handed over as a plan of one step, which keeps the order and lets the pauses fall
            // between the calls.
            ComputerUseWin::run({step});
        }
        return true;
    };
    for (const QJsonValue &value : actions) {
        if (toolShouldAbort(stop, &aborted)) {
            result.stopped = aborted;
            return result;
        }
        const QJsonObject action = value.toObject();
        const QString kind = kindOf(action);
        QJsonObject entry{{QStringLiteral("type"), kind}};
        // The screen position of the point at keys `kx`, `ky` (or the
        // "coordinate" elements `ix`, `iy`); false, and the entry says why,
        // when the action gives none.
        const auto point = [&](const char *kx, const char *ky, int ix, int iy, int *sx, int *sy) {
            // For a drag's end point the elements are 2 and 3, so "coordinate": [10, 20, 300, 400]
            // drags from (10, 20) to (300, 400).
            const std::optional<int> mx = coordAt(action, kx, ix);
            const std::optional<int> my = coordAt(action, ky, iy);
            if (!mx || !my) {
                entry.insert(QStringLiteral("ok"), false);
                entry.insert(QStringLiteral("error"), QStringLiteral("invalid_coordinate"));
                return false;
            }
            mapModelToScreen(*mx, *my, modelWidth, modelHeight, result.screenWidth, result.screenHeight, sx, sy);
            return true;
        };
        // Stays true when an action is rejected for its point or its kind. False means only that a
        // wait was cut short, and then `aborted` is filled.
        bool played = true;
        int sx = 0;
        int sy = 0;
        if (kind == QLatin1String("screenshot") || kind == QLatin1String("screen_shot")) {
            int w = result.screenWidth;
            int h = result.screenHeight;
            // w and h start with the known size, so a failed grab reports that and not zeros.
            result.screenshotPng = grabPngGdi(&w, &h);
            result.screenWidth = w;
            result.screenHeight = h;
            entry.insert(QStringLiteral("ok"), !result.screenshotPng.isEmpty());
            entry.insert(QStringLiteral("width"), w);
            entry.insert(QStringLiteral("height"), h);
            entry.insert(QStringLiteral("bytes"), qint64(result.screenshotPng.size()));
            entry.insert(QStringLiteral("format"), QStringLiteral("png"));
        } else if (kind == QLatin1String("click") || kind == QLatin1String("left_click")
                   || kind == QLatin1String("right_click") || kind == QLatin1String("double_click")) {
            if (point("x", "y", 0, 1, &sx, &sy)) {
                // `kind` is one of four names here, so looking for "double" and "right" is enough
                // to tell them apart.
                const int clicks = kind.contains(QLatin1String("double"))
                    ? 2
                    : qBound(1, coordAt(action, "count", 99).value_or(1), 100);
                played = play(In::click(sx, sy, kind.contains(QLatin1String("right")), clicks));
                entry.insert(QStringLiteral("ok"), true);
                entry.insert(QStringLiteral("x"), sx);
                entry.insert(QStringLiteral("y"), sy);
            }
        } else if (kind == QLatin1String("type") || kind == QLatin1String("type_text")) {
            const QString text = action.value(QStringLiteral("text")).toString();
            played = play(In::typeUnits(units(text)));
            entry.insert(QStringLiteral("ok"), true);
            entry.insert(QStringLiteral("chars"), int(text.size()));
        } else if (kind == QLatin1String("key") || kind == QLatin1String("keypress") || kind == QLatin1String("hotkey")) {
            const QJsonValue key = action.value(QStringLiteral("key"));
            // "text" stands in when "key" is missing or is no string. The entry repeats the
            // combination as it was given.
            const QString combination = key.isString() ? key.toString() : action.value(QStringLiteral("text")).toString();
            // charKey goes along as a function, so the plan is built without calling Windows
            // directly.
            played = play(In::combo(units(combination), ComputerUseWin::charKey));
            entry.insert(QStringLiteral("ok"), true);
            entry.insert(QStringLiteral("key"), combination);
        } else if (kind == QLatin1String("key_down") || kind == QLatin1String("key_up")) {
            const QString name = action.value(QStringLiteral("key")).toString();
            played = play(In::keyDownUp(units(name), kind == QLatin1String("key_down"), ComputerUseWin::charKey));
            entry.insert(QStringLiteral("ok"), true);
        } else if (kind == QLatin1String("scroll") || kind == QLatin1String("mouse_scroll")) {
            if (point("x", "y", 0, 1, &sx, &sy)) {
                // "delta_y" wins, then "scroll_y", then -120. With "delta_y": "up" and "scroll_y":
                // 240 the result is 240, since a string is no number.
                const int delta = intOf(action.value(QStringLiteral("delta_y")),
                                        intOf(action.value(QStringLiteral("scroll_y")), -120));
                played = play(In::scroll(sx, sy, delta));
                entry.insert(QStringLiteral("ok"), true);
            }
        } else if (kind == QLatin1String("drag") || kind == QLatin1String("left_click_drag")) {
            int ex = 0;
            int ey = 0;
            // The && stops at a bad start point, so the end point is not looked at and the drag is
            // not played.
            if (point("x", "y", 0, 1, &sx, &sy) && point("x2", "y2", 2, 3, &ex, &ey)) {
                played = play(In::drag(sx, sy, ex, ey));
                entry.insert(QStringLiteral("ok"), true);
            }
        } else if (kind == QLatin1String("wait") || kind == QLatin1String("sleep")) {
            const QJsonValue ms = action.value(QStringLiteral("ms"));
            const int delay = ms.isDouble() ? int(qBound(0.0, ms.toDouble(), double(kMaxWaitMs))) : 500;
            played = waitUnlessStopped(delay, stop, &aborted);
            entry.insert(QStringLiteral("ok"), true);
            entry.insert(QStringLiteral("ms"), delay);
        } else if (kind == QLatin1String("move") || kind == QLatin1String("mouse_move")) {
            if (point("x", "y", 0, 1, &sx, &sy)) {
                // Built by hand as a plan of one step: the position counts, while the pause is 0
                // and the record list empty.
                played = play({In::Step{In::Step::Op::MoveTo, sx, sy, 0, {}}});
                entry.insert(QStringLiteral("ok"), true);
            }
        } else {
            entry.insert(QStringLiteral("ok"), false);
            entry.insert(QStringLiteral("error"), QStringLiteral("unsupported_action"));
        }
        // Returns before the entry is appended, so the action that was cut short does not appear
        // among the results.
        if (!played) {
            result.stopped = aborted;
            return result;
        }
        result.actionResults.append(entry);
    }
    // Covers both a run that asked for no screenshot and one whose last screenshot failed.
    if (result.screenshotPng.isEmpty()) {
        int w = result.screenWidth;
        int h = result.screenHeight;
        result.screenshotPng = grabPngGdi(&w, &h);
        result.screenWidth = w;
        result.screenHeight = h;
    }
    result.ok = true;
    result.message = QStringLiteral("Computer Use executed via %1").arg(backendName());
    return result;
}

#endif // Q_OS_WIN
