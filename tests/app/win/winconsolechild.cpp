// A window-less program (-mwindows) that connects its console as the
// headless runner does, then reports on every redirected stream what it
// planned, what it chose and the line it read from its input.

#include "core/app/console_win.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

int main()
{
    const ConsoleChoice plan = chooseConsole(WinConsole::streamKind(STD_INPUT_HANDLE),
                                             WinConsole::streamKind(STD_OUTPUT_HANDLE),
                                             WinConsole::streamKind(STD_ERROR_HANDLE));
    const ConsoleChoice choice = WinConsole::ensure();
    char line[256] = {};
    // Input reopened on a console would wait for a person.
    if (!choice.input && !std::fgets(line, sizeof line, stdin))
        line[0] = 0;
    line[std::strcspn(line, "\r\n")] = 0;
    char report[400];
    std::snprintf(report, sizeof report, "plan attach=%d in=%d out=%d err=%d\nattach=%d in=%d out=%d err=%d line=%s\n",
                  plan.attach, plan.input, plan.output, plan.error, choice.attach, choice.input, choice.output,
                  choice.error, line);
    std::fputs(report, stdout);
    std::fflush(stdout);
    std::fputs(report, stderr);
    std::fflush(stderr);
    // What writes through the handle itself (the askpass answer) must reach the same place.
    const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    DWORD written = 0;
    WriteFile(error, "handle\n", 7, &written, nullptr);
    return 0;
}
