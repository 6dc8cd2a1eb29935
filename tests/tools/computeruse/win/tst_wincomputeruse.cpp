// The Windows desktop layer of the computer-use tool on a real display: the
// GDI capture has the screen's size, and the input plans it replays reach a
// window of this program as the keys, characters and clicks they describe.

#include "core/tools/computeruse/computeruse_win.h"
#include "core/tools/computeruse/computeruseinput.h"
#include "tests/win/smoke.h"

#include <string>
#include <vector>

namespace {

// Tallies what the sink window has received. The counts run on through the whole test, and only
// keysDown is cleared along the way, so a later check has to include the earlier input: after two
// clicks and one drag, leftDown is 3.
struct Seen {
    std::u16string chars;
    std::vector<UINT> keysDown;
    int leftDown = 0;
    int leftUp = 0;
    int rightDown = 0;
    int wheel = 0;
    int wheelDelta = 0;
};
// Filled by recordInput and read by main() without a lock: a window procedure runs on the thread
// that created the window, here while pumpUntil() dispatches.
Seen g_seen;

LRESULT CALLBACK recordInput(HWND window, UINT message, WPARAM w, LPARAM l)
{
    switch (message) {
    case WM_CHAR:
        g_seen.chars.push_back(char16_t(w));
        return 0;
    case WM_KEYDOWN:
        g_seen.keysDown.push_back(UINT(w));
        return 0;
    case WM_LBUTTONDOWN:
        ++g_seen.leftDown;
        return 0;
    case WM_LBUTTONUP:
        ++g_seen.leftUp;
        return 0;
    case WM_RBUTTONDOWN:
        ++g_seen.rightDown;
        return 0;
    case WM_MOUSEWHEEL:
        ++g_seen.wheel;
        // The macro yields a signed value, so turning the wheel towards the user adds a negative
        // number. Summing makes the total independent of how many messages carry it.
        g_seen.wheelDelta += GET_WHEEL_DELTA_WPARAM(w);
        return 0;
    default:
        return DefWindowProcW(window, message, w, l);
    }
}

// Pumps this thread's messages until `done` holds or `ms` have passed.
template <typename Done>
bool pumpUntil(Done done, ULONGLONG ms = 60000)
{
    const ULONGLONG until = GetTickCount64() + ms;
    while (!done()) {
        const ULONGLONG now = GetTickCount64();
        // The condition is tested before the clock, so a state already reached returns true at
        // once, even with no time left.
        if (now >= until)
            return false;
        // Waits in slices of at most 100 ms, so `done` is looked at again even when no message
        // comes. With 30 ms left it waits 30; the subtraction cannot wrap, since now < until here.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, DWORD(until - now < 100 ? until - now : 100), QS_ALLINPUT);
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            // WM_CHAR comes from this call, which derives it from the key-down message; without it
            // g_seen.chars would stay empty.
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
    return true;
}

} // namespace

int main()
{
    Smoke smoke;

    int w = 0;
    int h = 0;
    std::vector<unsigned char> rgb;
    const bool grabbed = ComputerUseWin::grabRgb(&w, &h, &rgb);
    int sw = 0;
    int sh = 0;
    ComputerUseWin::screenSize(&sw, &sh);
    smoke.check("capture has the screen's size", grabbed && w == sw && h == sh && w > 0 && h > 0,
                smokeFormat("grabbed %d, %dx%d, screen %dx%d", int(grabbed), w, h, sw, sh));
    // Rows follow each other without padding: 1366x768 must give exactly 3147264 bytes.
    smoke.check("capture holds three bytes a pixel", rgb.size() == size_t(w) * 3 * size_t(h),
                smokeFormat("%zu bytes", rgb.size()));
    smoke.check("letter key from the layout", ComputerUseWin::charKey(u'A') == 'A',
                smokeFormat("%u", unsigned(ComputerUseWin::charKey(u'A'))));

    WNDCLASSW cls{};
    // The class has no CS_DBLCLKS style, so the second press of a quick pair arrives as another
    // WM_LBUTTONDOWN and is counted like the first.
    cls.lpfnWndProc = recordInput;
    cls.hInstance = GetModuleHandleW(nullptr);
    cls.lpszClassName = L"VorlexInputSink";
    cls.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    RegisterClassW(&cls);
    // A borderless window over the whole screen, above the ordinary ones, so that each point
    // clicked below lies on it.
    HWND window = CreateWindowExW(WS_EX_TOPMOST, cls.lpszClassName, L"input sink", WS_POPUP | WS_VISIBLE, 0, 0, sw,
                                  sh, nullptr, nullptr, cls.hInstance, nullptr);
    if (!smoke.check("sink window", window != nullptr))
        return smoke.finish();
    SetForegroundWindow(window);
    SetFocus(window);
    pumpUntil([window] { return GetForegroundWindow() == window; });

    // "é" has no key of its own on most layouts: only the Unicode form types it.
    ComputerUseWin::run(ComputerUseInput::typeUnits(u"h\u00e9"));
    const bool typed = pumpUntil([] { return g_seen.chars.size() >= 2; });
    smoke.checkOrWine("typed units arrive as characters", typed && g_seen.chars == u"h\u00e9",
                      smokeFormat("%zu characters", g_seen.chars.size()));

    // Unicode typing comes as VK_PACKET key messages: only the combination's count.
    pumpUntil([] { return false; }, 300);
    // Left in place, the key messages of the typing would take the first two entries, where
    // VK_SHIFT and 'B' are expected.
    g_seen.keysDown.clear();
    ComputerUseWin::run(ComputerUseInput::combo(u"shift+b", ComputerUseWin::charKey));
    const bool pressed = pumpUntil([] { return g_seen.keysDown.size() >= 2; });
    smoke.checkOrWine("combination pressed in order", pressed && g_seen.keysDown.size() >= 2
                                                          && g_seen.keysDown[0] == VK_SHIFT
                                                          && g_seen.keysDown[1] == 'B',
                      smokeFormat("%zu keys, first %u, second %u", g_seen.keysDown.size(),
                                  g_seen.keysDown.empty() ? 0U : g_seen.keysDown[0],
                                  g_seen.keysDown.size() < 2 ? 0U : g_seen.keysDown[1]));

    ComputerUseWin::run(ComputerUseInput::click(sw / 2, sh / 2, false, 2));
    // A release ends each click, so two of them mean that the presses before have arrived too.
    const bool clicked = pumpUntil([] { return g_seen.leftUp >= 2; });
    POINT at{};
    GetCursorPos(&at);
    smoke.check("pointer placed", at.x == sw / 2 && at.y == sh / 2, smokeFormat("%ld,%ld", at.x, at.y));
    smoke.checkOrWine("two left clicks", clicked && g_seen.leftDown == 2 && g_seen.leftUp == 2,
                      smokeFormat("%d down, %d up", g_seen.leftDown, g_seen.leftUp));

    ComputerUseWin::run(ComputerUseInput::click(sw / 3, sh / 3, true, 1));
    smoke.checkOrWine("right click", pumpUntil([] { return g_seen.rightDown >= 1; }));

    ComputerUseWin::run(ComputerUseInput::scroll(sw / 2, sh / 2, -240));
    // Two notches of 120 towards the user, in one message or in several.
    const bool scrolled = pumpUntil([] { return g_seen.wheelDelta <= -240; });
    smoke.checkOrWine("wheel turned by the delta", scrolled && g_seen.wheelDelta == -240,
                      smokeFormat("%d in %d messages", g_seen.wheelDelta, g_seen.wheel));

    ComputerUseWin::run(ComputerUseInput::drag(10, 10, sw / 4, sh / 4));
    // The third release: two came from the clicks above.
    const bool dragged = pumpUntil([] { return g_seen.leftUp >= 3; });
    GetCursorPos(&at);
    smoke.check("drag ends where asked", at.x == sw / 4 && at.y == sh / 4, smokeFormat("%ld,%ld", at.x, at.y));
    smoke.checkOrWine("drag presses and releases once", dragged && g_seen.leftDown == 3 && g_seen.leftUp == 3,
                      smokeFormat("%d down, %d up", g_seen.leftDown, g_seen.leftUp));

    DestroyWindow(window);
    return smoke.finish();
}
