// Terminal output: 100 MB vtebench-style payloads in 4 KiB chunks through
// the incremental UTF-8 decoder and VtScreen::feed, beside libvterm's screen
// layer (with a 5000-line scrollback of its own) on the same bytes. Hostile
// payloads (huge counts) run once, 1 MB, and print seconds as well. OSC
// floods (clipboard copies of a megabyte each, one string of 100 MB) show what
// a string too long to keep costs. Each run also prints how far the process's
// peak memory rose over what it held when the run began.
#include "core/terminal/ansitexthelper.h"
#include "core/terminal/vtscreen.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QStringList>

#include <vterm.h>

#include <QFile>

#include <cstdio>
#include <malloc.h>
#include <algorithm>
#include <cstring>
#include <vector>

namespace {

constexpr int kCols = 80;
constexpr int kRows = 24;
constexpr qsizetype kChunk = 4096;
constexpr qsizetype kTotal = 100 * 1000 * 1000;

// About a megabyte of one kind of output, replayed until kTotal bytes.
QByteArray denseText(QRandomGenerator &random)
{
    QByteArray out;
    while (out.size() < (1 << 20)) {
        for (int col = 0; col < kCols; ++col)
            out.append(char(33 + random.bounded(94)));
        out.append("\r\n");
    }
    return out;
}

QByteArray sgrColour(QRandomGenerator &random)
{
    QByteArray out;
    while (out.size() < (1 << 20)) {
        for (int col = 0; col < kCols; ++col) {
            switch (random.bounded(3)) {
            case 0:
                out.append("\x1b[" + QByteArray::number(30 + random.bounded(8)) + ';'
                           + QByteArray::number(40 + random.bounded(8)) + 'm');
                break;
            case 1:
                out.append("\x1b[1;38;5;" + QByteArray::number(random.bounded(256)) + 'm');
                break;
            default:
                out.append("\x1b[38;2;" + QByteArray::number(random.bounded(256)) + ';'
                           + QByteArray::number(random.bounded(256)) + ';' + QByteArray::number(random.bounded(256))
                           + "m");
                break;
            }
            out.append(char(33 + random.bounded(94)));
        }
        out.append("\x1b[m\r\n");
    }
    return out;
}

QByteArray cursorRedraws(QRandomGenerator &random)
{
    QByteArray out;
    while (out.size() < (1 << 20)) {
        out.append("\x1b[H");
        for (int i = 0; i < 200; ++i) {
            out.append("\x1b[" + QByteArray::number(1 + random.bounded(kRows)) + ';'
                       + QByteArray::number(1 + random.bounded(kCols - 10)) + 'H');
            for (int c = 0; c < 10; ++c)
                out.append(char('a' + random.bounded(26)));
            if (random.bounded(8) == 0)
                out.append("\x1b[K");
        }
    }
    return out;
}

QByteArray regionScrolling(QRandomGenerator &random)
{
    QByteArray out("\x1b[2;23r");
    while (out.size() < (1 << 20)) {
        out.append("\x1b[23;1H");
        for (int i = 0; i < 40; ++i) {
            out.append('\n');
            for (int c = 0; c < 60; ++c)
                out.append(char('a' + random.bounded(26)));
            out.append('\r');
        }
        out.append("\x1b[2;1H\x1b[5L\x1b[3M\x1b[2S\x1b[4T");
    }
    out.append("\x1b[r");
    return out;
}

// Scrolls of far more lines than the screen has, over a screen already blank.
QByteArray hugeScrolls()
{
    QByteArray out;
    for (int i = 0; i < 150000; ++i)
        out.append("\x1b[9999S");
    return out;
}

// Erases, inserts and deletes of far more cells or lines than the screen
// has: a flood of them where the cursor is, then the same after cursor moves
// over a screen with text on it.
QByteArray hugeCounts(const char *sequence)
{
    QByteArray out;
    for (int i = 0; i < 150000; ++i)
        out.append(sequence);
    for (int i = 0; i < kRows; ++i)
        out.append(QByteArray(kCols - 1, 'x')).append("\r\n");
    for (int i = 0; i < 50000; ++i)
        out.append("\x1b[" + QByteArray::number(i % kRows + 1) + ";" + QByteArray::number(i % 7 + 1) + "H")
            .append(sequence);
    return out;
}

QByteArray multiByte(QRandomGenerator &random)
{
    // Two- and three-byte characters of one cell each: accented Latin,
    // Cyrillic, Greek, Persian and box drawing.
    const QList<QByteArray> alphabet = {
        QStringLiteral("é").toUtf8(), QStringLiteral("ж").toUtf8(), QStringLiteral("λ").toUtf8(),
        QStringLiteral("پ").toUtf8(), QStringLiteral("─").toUtf8(), QStringLiteral("│").toUtf8(),
        QStringLiteral("€").toUtf8(), QByteArray("a")};
    QByteArray out;
    while (out.size() < (1 << 20)) {
        for (int col = 0; col < kCols; ++col)
            out.append(alphabet[random.bounded(int(alphabet.size()))]);
        out.append("\r\n");
    }
    return out;
}

// Megabytes of /proc/self/status's field (VmRSS, VmHWM).
double statusMb(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(qstrlen(field) + 1).trimmed().split(' ').value(0).toDouble() / 1024.0;
    }
    return 0;
}

// Starts a peak-memory window: the pages a run before freed go back to the
// system, so that this run's allocations show, and the peak is reset to what
// the process holds now.
double startPeakWindow()
{
    malloc_trim(0);
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");
    return statusMb("VmRSS:");
}

struct Run {
    double rate = 0; // MB/s
    double grownMb = 0;
    // The visible rows at the end, without their trailing blanks.
    QStringList screen;
};

QString withoutTrailingBlanks(QString row)
{
    qsizetype end = row.size();
    while (end > 0 && row.at(end - 1) == QLatin1Char(' '))
        --end;
    row.truncate(end);
    return row;
}

// A 1 MB-long run of base64, as a clipboard copy carries.
QByteArray base64Run()
{
    QByteArray out;
    out.reserve(1 << 20);
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < (1 << 20); ++i)
        out.append(alphabet[(i * 7 + i / 64) % 64]);
    return out;
}

Run vorlexRate(const QByteArray &head, const QByteArray &block, qsizetype total)
{
    const double base = startPeakWindow();
    VtScreen screen;
    screen.setSize(kCols, kRows);
    QByteArray pending;
    screen.feed(AnsiTextHelper::decodeUtf8Incremental(&pending, head));
    QElapsedTimer timer;
    timer.start();
    qsizetype done = 0;
    while (done < total) {
        for (qsizetype pos = 0; pos < block.size() && done < total; pos += kChunk) {
            const QByteArrayView chunk = QByteArrayView(block).sliced(pos, std::min(kChunk, block.size() - pos));
            screen.feed(AnsiTextHelper::decodeUtf8Incremental(&pending, chunk));
            done += chunk.size();
        }
    }
    const double seconds = timer.nsecsElapsed() / 1e9;
    Run run{done / 1e6 / seconds, statusMb("VmHWM:") - base, {}};
    for (const QString &row : screen.visibleText().split(QLatin1Char('\n')))
        run.screen.append(withoutTrailingBlanks(row));
    while (run.screen.size() < kRows)
        run.screen.append(QString());
    return run;
}

struct Scrollback {
    std::vector<VTermScreenCell> cells = std::vector<VTermScreenCell>(5000 * kCols);
    int next = 0;
};

int pushLine(int cols, const VTermScreenCell *cells, void *user)
{
    auto *scrollback = static_cast<Scrollback *>(user);
    const int n = std::min(cols, kCols);
    std::memcpy(&scrollback->cells[size_t(scrollback->next) * kCols], cells, sizeof(VTermScreenCell) * n);
    scrollback->next = (scrollback->next + 1) % 5000;
    return 1;
}

Run libvtermRate(const QByteArray &head, const QByteArray &block, qsizetype total)
{
    const double base = startPeakWindow();
    VTerm *vt = vterm_new(kRows, kCols);
    vterm_set_utf8(vt, 1);
    VTermScreen *screen = vterm_obtain_screen(vt);
    Scrollback scrollback;
    VTermScreenCallbacks callbacks{};
    callbacks.sb_pushline = pushLine;
    vterm_screen_set_callbacks(screen, &callbacks, &scrollback);
    vterm_screen_set_damage_merge(screen, VTERM_DAMAGE_SCROLL);
    vterm_screen_reset(screen, 1);
    vterm_input_write(vt, head.constData(), size_t(head.size()));
    QElapsedTimer timer;
    timer.start();
    qsizetype done = 0;
    while (done < total) {
        for (qsizetype pos = 0; pos < block.size() && done < total; pos += kChunk) {
            const qsizetype len = std::min(kChunk, block.size() - pos);
            vterm_input_write(vt, block.constData() + pos, size_t(len));
            done += len;
        }
    }
    vterm_screen_flush_damage(screen);
    const double seconds = timer.nsecsElapsed() / 1e9;
    Run run{done / 1e6 / seconds, statusMb("VmHWM:") - base, {}};
    std::vector<char> text(size_t(kCols) * 8);
    for (int row = 0; row < kRows; ++row) {
        const size_t length = vterm_screen_get_text(screen, text.data(), text.size(), VTermRect{row, row + 1, 0, kCols});
        run.screen.append(withoutTrailingBlanks(QString::fromUtf8(text.data(), qsizetype(std::min(length, text.size())))));
    }
    vterm_free(vt);
    return run;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QRandomGenerator random(25);
    struct Payload {
        const char *name;
        QByteArray block;
        qsizetype total = kTotal;
        QByteArray head = {}; // fed before the clock starts
    };
    const QByteArray base64 = base64Run();
    const QByteArray scrolls = hugeScrolls();
    const QByteArray erases = hugeCounts("\x1b[9999X");
    const QByteArray inserts = hugeCounts("\x1b[9999@");
    const QByteArray deletes = hugeCounts("\x1b[9999P");
    const QByteArray insertLines = hugeCounts("\x1b[9999L");
    const QByteArray deleteLines = hugeCounts("\x1b[9999M");
    const QList<Payload> payloads = {
        {"dense text", denseText(random)},
        {"SGR colour", sgrColour(random)},
        {"cursor redraws", cursorRedraws(random)},
        {"region scrolling", regionScrolling(random)},
        {"multi-byte UTF-8", multiByte(random)},
        {"huge scroll counts", scrolls, scrolls.size()},
        {"huge ECH counts", erases, 8 * erases.size()},
        {"huge ICH counts", inserts, 8 * inserts.size()},
        {"huge DCH counts", deletes, 8 * deletes.size()},
        {"huge IL counts", insertLines, 8 * insertLines.size()},
        {"huge DL counts", deleteLines, 8 * deleteLines.size()},
        {"OSC 52, 1 MB each", "\x1b]52;c;" + base64 + '\a'},
        {"one 100 MB OSC", base64, kTotal, "\x1b]52;c;"},
    };
    std::printf("%-18s %12s %12s %8s %10s %10s %8s\n", "payload", "vorlex MB/s", "libvterm", "ratio", "vorlex MB",
                "libvterm", "ratio");
    // An argument picks payloads by a word of their name.
    const QString only = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    QStringList wrong;
    for (const Payload &payload : payloads) {
        if (!only.isEmpty() && !QString::fromLatin1(payload.name).contains(only, Qt::CaseInsensitive))
            continue;
        const Run vorlex = vorlexRate(payload.head, payload.block, payload.total);
        const Run libvterm = libvtermRate(payload.head, payload.block, payload.total);
        const double ours = vorlex.rate;
        const double theirs = libvterm.rate;
        // The rate ratio above 1 is faster than libvterm; the memory ratio
        // below 1 grew less (libvterm's includes the 5000-line scrollback
        // this program keeps for it).
        std::printf("%-18s %12.1f %12.1f %8.2f %10.1f %10.1f %8.2f", payload.name, ours, theirs, ours / theirs,
                    vorlex.grownMb, libvterm.grownMb, libvterm.grownMb > 0 ? vorlex.grownMb / libvterm.grownMb : 0.0);
        if (payload.total < kTotal)
            std::printf("   (%.2f s vs %.2f s for %.1f MB)", payload.total / 1e6 / ours, payload.total / 1e6 / theirs,
                        payload.total / 1e6);
        std::printf("\n");
        // The same bytes must leave the same screen as libvterm's.
        for (int row = 0; row < kRows; ++row) {
            if (vorlex.screen.value(row) != libvterm.screen.value(row)) {
                wrong += QStringLiteral("%1: row %2 of the screen reads '%3', libvterm's '%4'")
                             .arg(QLatin1String(payload.name))
                             .arg(row)
                             .arg(vorlex.screen.value(row).left(40), libvterm.screen.value(row).left(40));
                break;
            }
        }
    }
    for (const QString &line : std::as_const(wrong))
        std::printf("WRONG: %s\n", qPrintable(line));
    if (!wrong.isEmpty())
        std::printf("FAILED: a screen above differs from libvterm's\n");
    return wrong.isEmpty() ? 0 : 1;
}
