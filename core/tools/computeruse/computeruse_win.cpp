/*
 * Reads the primary display and injects mouse and keyboard input through plain Win32 calls. run()
 * walks a plan step by step: pointer moves and sleeps go straight to the system, while the records
 * of a Send step are turned into INPUT structures and sent as one batch. grabRgb() copies the
 * screen into a GDI bitmap, reads it back as a 24-bit DIB and repacks it into tight red, green,
 * blue rows. Nothing is kept between calls, and GDI handles are released where they were taken.
 */
#include "core/tools/computeruse/computeruse_win.h"

#include <windows.h>

namespace ComputerUseWin {

void screenSize(int *width, int *height)
{
    *width = GetSystemMetrics(SM_CXSCREEN);
    *height = GetSystemMetrics(SM_CYSCREEN);
}

std::uint16_t charKey(char16_t c)
{
    wchar_t lower[2] = {wchar_t(c), 0};
    CharLowerBuffW(lower, 1);
    // The test for -1 has to come before the mask: -1 & 0xFF is 255, which would pass for a real
    // key. For 'A' the lower-cased 'a' gives 0x41.
    const SHORT scan = VkKeyScanW(lower[0]);
    if (scan == -1)
        return 0;
    return std::uint16_t(scan & 0xFF);
}

namespace {

INPUT record(const ComputerUseInput::Step::Record &r)
{
    INPUT input;
    // Zeroing matters for the fields not set below: a time of 0 lets the system stamp the event
    // itself.
    ZeroMemory(&input, sizeof input);
    if (r.device == ComputerUseInput::Step::Device::Mouse) {
        input.type = INPUT_MOUSE;
        // dx and dy stay 0 without MOUSEEVENTF_MOVE: the pointer only moves
        // through SetCursorPos.
        input.mi.dwFlags = r.flags;
        input.mi.mouseData = DWORD(r.mouseData);
    } else {
        input.type = INPUT_KEYBOARD;
        input.ki.wVk = r.vk;
        input.ki.wScan = r.scan;
        input.ki.dwFlags = r.flags;
    }
    return input;
}

} // namespace

void run(const ComputerUseInput::Plan &plan)
{
    using Op = ComputerUseInput::Step::Op;
    for (const ComputerUseInput::Step &step : plan) {
        switch (step.op) {
        case Op::MoveTo:
            (void)SetCursorPos(step.x, step.y);
            break;
        case Op::Sleep:
            // Cannot be interrupted. The backend waits out Sleep steps itself, so that a cancel
            // can end them, and passes on the other steps.
            Sleep(DWORD(step.ms));
            break;
        case Op::Send: {
            std::vector<INPUT> inputs;
            inputs.reserve(step.records.size());
            for (const auto &r : step.records)
                inputs.push_back(record(r));
            // One call for the whole step keeps other input from slipping in between its events.
            if (!inputs.empty())
                (void)SendInput(UINT(inputs.size()), inputs.data(), int(sizeof(INPUT)));
            break;
        }
        }
    }
}

bool grabRgb(int *width, int *height, std::vector<unsigned char> *rgb)
{
    HDC screen = GetDC(nullptr);
    if (!screen)
        return false;
    const int w = GetSystemMetrics(SM_CXSCREEN);
    const int h = GetSystemMetrics(SM_CYSCREEN);
    // DIB rows are padded to a multiple of four bytes: a width of 1366 needs 4098 bytes and gets a
    // stride of 4100.
    const int stride = ((w * 3) + 3) & ~3;
    std::vector<unsigned char> dib(size_t(stride > 0 ? stride : 0) * size_t(h > 0 ? h : 0));
    HDC memory = CreateCompatibleDC(screen);
    HBITMAP bitmap = CreateCompatibleBitmap(screen, w, h);
    HGDIOBJ replaced = SelectObject(memory, bitmap);
    (void)BitBlt(memory, 0, 0, w, h, screen, 0, 0, SRCCOPY);
    BITMAPINFO info;
    ZeroMemory(&info, sizeof info);
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = w;
    // Negative: rows top-down.
    info.bmiHeader.biHeight = -h;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 24;
    info.bmiHeader.biCompression = BI_RGB;
    if (!dib.empty())
        (void)GetDIBits(memory, bitmap, 0, UINT(h), dib.data(), &info, DIB_RGB_COLORS);
    // The old bitmap goes back in first, since GDI does not delete one that is still selected into
    // a device context.
    SelectObject(memory, replaced);
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    // The DIB holds blue, green, red.
    rgb->assign(dib.empty() ? 0 : size_t(w) * 3 * size_t(h), 0);
    for (int row = 0; row < h && !dib.empty(); ++row) {
        // The two offsets differ on purpose: the source steps by the padded stride, the target by
        // exactly three bytes a pixel.
        const unsigned char *from = dib.data() + size_t(row) * size_t(stride);
        unsigned char *to = rgb->data() + size_t(row) * size_t(w) * 3;
        for (int col = 0; col < w; ++col) {
            to[col * 3] = from[col * 3 + 2];
            to[col * 3 + 1] = from[col * 3 + 1];
            to[col * 3 + 2] = from[col * 3];
        }
    }
    *width = w;
    *height = h;
    return true;
}

} // namespace ComputerUseWin
