#include "core/terminal/ansitexthelper.h"
#include "core/terminal/vtscreen.h"

#include <cstddef>
#include <cstdint>

// Input: two bytes of screen size, then program output, fed in chunks whose
// lengths come from the output itself, through the UTF-8 decoder. Every few
// chunks the screen is resized or fed as local echo.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    VtScreen screen;
    screen.setSize(data[0], data[1]);
    QByteArray pending;
    size_t pos = 2;
    int round = 0;
    while (pos < size) {
        const size_t len = std::min<size_t>(size - pos, 1 + data[pos] % 64);
        const QString text = AnsiTextHelper::decodeUtf8Incremental(
            &pending, QByteArrayView(reinterpret_cast<const char *>(data + pos), qsizetype(len)));
        if (++round % 7 == 0)
            screen.feedEcho(text);
        else
            screen.feed(text);
        if (round % 13 == 0)
            screen.setSize(data[pos], data[pos + len - 1]);
        pos += len;
        if (screen.cursorX() < 0 || screen.cursorX() > screen.cols() || screen.cursorY() < 0
            || screen.cursorY() >= screen.rows() || screen.historyCount() > VtScreen::kMaxHistory
            || screen.scrollTop() > screen.scrollBottom() || screen.scrollBottom() >= screen.rows())
            __builtin_trap();
    }
    if (pending.size() > 4)
        __builtin_trap();
    (void)screen.snapshotText();
    (void)screen.textRange(screen.totalRows(), screen.cols(), 0, 0);
    (void)screen.lastNonEmptyLine();
    return 0;
}
