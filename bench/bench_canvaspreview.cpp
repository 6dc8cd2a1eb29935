// The canvas page's structured preview of a 3.5 MB canvas: the longest time
// the GUI thread goes without a turn of its event loop while the preview is
// read, built, laid out and shown, while a bigger font lays it out again and
// while a save replaces it; beside a plain QTextBrowser given the same HTML
// on the GUI thread (goal: at most 100 ms). With --events, every event that
// took more than 20 ms on the GUI thread is printed with its receiver.
// Run offscreen (QT_QPA_PLATFORM=offscreen).

#include "ui/browser/canvaspanel.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QThread>
#include <QTimer>

#include <cstdio>
#include <stdio.h>
#include <functional>
#include <vector>

namespace {

bool g_events = false;
QElapsedTimer g_clock;

// The GUI thread's recent events, for a look at what filled a long gap.
struct Delivered {
    qint64 startNs = 0;
    qint64 ns = 0;
    int type = 0;
    QByteArray receiver;
};
std::vector<Delivered> g_recent;

// Times each event the GUI thread delivers at the outermost level.
class TimedApp final : public QApplication {
public:
    using QApplication::QApplication;
    bool notify(QObject *receiver, QEvent *event) override
    {
        if (!g_events || m_depth > 0 || QThread::currentThread() != thread())
            return QApplication::notify(receiver, event);
        ++m_depth;
        const qint64 start = g_clock.nsecsElapsed();
        const QByteArray what = receiver->metaObject()->className() + QByteArray(" ")
                                + receiver->objectName().toLatin1();
        const int type = int(event->type());
        const bool done = QApplication::notify(receiver, event);
        --m_depth;
        const qint64 ns = g_clock.nsecsElapsed() - start;
        if (ns > 1000000) {
            if (g_recent.size() > 4000)
                g_recent.erase(g_recent.begin(), g_recent.begin() + 2000);
            g_recent.push_back({start, ns, type, what});
        }
        return done;
    }

private:
    int m_depth = 0;
};

// The longest wait between two firings of a 5 ms timer on the GUI thread.
class Ticker final {
public:
    Ticker()
    {
        QObject::connect(&m_timer, &QTimer::timeout, &m_timer, [this] {
            const qint64 gap = m_since.restart();
            m_longest = std::max(m_longest, gap);
            if (!g_events || gap < 40)
                return;
            // What ran in the gap, one line per event over a millisecond.
            const qint64 now = g_clock.nsecsElapsed();
            qint64 inEvents = 0;
            std::printf("  gap of %lld ms:", gap);
            for (const Delivered &d : g_recent) {
                if (d.startNs + d.ns < now - gap * 1000000)
                    continue;
                inEvents += d.ns;
                std::printf(" [%d %s %.1f ms]", d.type, d.receiver.constData(), d.ns / 1e6);
            }
            std::printf(" (%.1f ms in events)\n", inEvents / 1e6);
        });
        m_since.start();
        m_timer.start(5);
    }
    [[nodiscard]] qint64 longest() const { return std::max(m_longest, m_since.elapsed()); }

private:
    QTimer m_timer;
    QElapsedTimer m_since;
    qint64 m_longest = 0;
};

QByteArray hugeCanvas(int variant)
{
    QByteArray tsx = "import { Text, Table } from 'ruvedo/vorori';\nexport default function Big() {\n  return <div>\n";
    for (int i = 0; i < 25000; ++i)
        tsx += "    <Text>Row " + QByteArray::number(i) + " of the quarterly numbers, as measured " +
               QByteArray::number(variant) + "</Text>\n";
    tsx += "    <Table headers={[\"Name\", \"Value\", \"Note\"]} rows={[\n";
    for (int i = 0; i < 40000; ++i)
        tsx += "      [\"name " + QByteArray::number(i) + "\", \"" + QByteArray::number(i * 7) + "\", \"a note on row\"],\n";
    tsx += "    ]} />\n  </div>;\n}\n";
    return tsx;
}

bool waitFor(const std::function<bool()> &done, int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.hasExpired(ms))
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// Until the scroll range has not changed for half a second.
bool waitSettled(QScrollBar *bar, int ms)
{
    int last = -1;
    QElapsedTimer still;
    still.start();
    return waitFor(
        [&] {
            if (bar->maximum() != last) {
                last = bar->maximum();
                still.restart();
            }
            return last > 0 && still.hasExpired(500);
        },
        ms);
}

} // namespace

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i)
        g_events = g_events || QByteArray(argv[i]) == "--events";
    // No browser: the live page fails at once and the preview stays.
    QTemporaryDir empty;
    qputenv("PATH", empty.path().toLocal8Bit());
    TimedApp app(argc, argv);
    g_clock.start();
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("huge.canvas.tsx"));
    const auto write = [&path](const QByteArray &bytes) {
        QFile file(path + QStringLiteral(".tmp"));
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            return false;
        file.close();
        // Saved as an editor saves: a new file renamed over the old.
        return ::rename(QFile::encodeName(path + QStringLiteral(".tmp")).constData(),
                        QFile::encodeName(path).constData())
               == 0;
    };
    const QByteArray tsx = hugeCanvas(0);
    if (!write(tsx))
        return 1;
    std::printf("canvas of %.1f MB\n", tsx.size() / 1e6);

    qint64 panelOpen = 0, panelFont = 0, panelSave = 0, panelTwice = 0;
    {
        Ticker ticker;
        CanvasPanel panel(path);
        panel.resize(640, 360);
        panel.show();
        auto *preview = panel.findChild<QTextBrowser *>(QStringLiteral("canvasPreview"));
        // Reading the whole text back would hold the GUI thread itself.
        int shown = 0;
        QObject::connect(&panel, &CanvasPanel::previewShown, &panel, [&shown] { ++shown; });
        if (!waitFor([&shown] { return shown == 1; }, 120000) || !waitSettled(preview->verticalScrollBar(), 120000))
            return 1;
        panelOpen = ticker.longest();
        if (preview->document()->find(QStringLiteral("Row 24999 of")).isNull())
            return 1;
        std::printf("canvas page, open: longest GUI gap %lld ms\n", panelOpen);
        std::fflush(stdout);

        Ticker font;
        QFont bigger = preview->font();
        bigger.setPixelSize(28);
        preview->setFont(bigger);
        if (!waitSettled(preview->verticalScrollBar(), 120000))
            return 1;
        panelFont = font.longest();
        std::printf("canvas page, bigger font: longest GUI gap %lld ms\n", panelFont);

        Ticker save;
        if (!write(hugeCanvas(1)))
            return 1;
        if (!waitFor([&shown] { return shown == 2; }, 120000) || !waitSettled(preview->verticalScrollBar(), 120000))
            return 1;
        panelSave = save.longest();
        // The saved text is the one shown (looked at after the measure).
        if (preview->document()->find(QStringLiteral("as measured 1")).isNull())
            return 1;
        std::printf("canvas page, saved anew: longest GUI gap %lld ms\n", panelSave);
        std::fflush(stdout);

        // Saved again while the last save's preview is still being laid out:
        // the half laid out document is replaced.
        Ticker twice;
        if (!write(hugeCanvas(2)) || !waitFor([&shown] { return shown == 3; }, 120000))
            return 1;
        if (!write(hugeCanvas(3)) || !waitFor([&shown] { return shown == 4; }, 120000)
            || !waitSettled(preview->verticalScrollBar(), 120000))
            return 1;
        panelTwice = twice.longest();
        // The last save is the one shown, whole, and the one before it gone.
        if (preview->document()->find(QStringLiteral("Row 24999 of the quarterly numbers, as measured 3")).isNull()
            || !preview->document()->find(QStringLiteral("as measured 2")).isNull()) {
            std::printf("WRONG: after two saves in a row the page does not show the last one alone\n");
            return 1;
        }
        std::printf("canvas page, saved during its layout: longest GUI gap %lld ms\n", panelTwice);
        std::fflush(stdout);
    }
    const qint64 worst = std::max({panelOpen, panelFont, panelSave, panelTwice});

    qint64 plain = 0;
    {
        const QString html = CanvasPanel::previewHtmlFromTsx(QString::fromUtf8(tsx), QStringLiteral("huge.canvas.tsx"));
        Ticker ticker;
        QTextBrowser browser;
        browser.resize(640, 360);
        browser.show();
        QTimer::singleShot(0, &browser, [&browser, &html] { browser.setHtml(html); });
        if (!waitFor([&browser] { return browser.document()->characterCount() > 1000; }, 120000)
            || !waitSettled(browser.verticalScrollBar(), 120000))
            return 1;
        plain = ticker.longest();
        if (browser.document()->find(QStringLiteral("Row 24999 of the quarterly numbers, as measured 0")).isNull()) {
            std::printf("WRONG: the plain QTextBrowser does not show the canvas's last row\n");
            return 1;
        }
        std::printf("plain QTextBrowser, setHtml: longest GUI gap %lld ms\n", plain);
    }
    std::printf("ratio (canvas page worst / plain QTextBrowser): %.2f\n", plain > 0 ? double(worst) / double(plain) : 0.0);
    return 0;
}
