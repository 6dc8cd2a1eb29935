// The harness itself: the calls the Windows layers need are declared and
// resolve, and a child cmd.exe runs and reports its exit code.

#include "tests/win/smoke.h"

// Makes three checks in a row, and a fourth only if the child process started, against one Smoke
// object whose finish() turns the counts into the exit code.
int main()
{
    Smoke smoke;
    const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    smoke.check("kernel32 exports CreatePseudoConsole",
                kernel && GetProcAddress(kernel, "CreatePseudoConsole") != nullptr);
    const HANDLE job = CreateJobObjectW(nullptr, nullptr);
    smoke.check("a job object is created", job != nullptr, smokeFormat("error %lu", GetLastError()));
    if (job)
        CloseHandle(job);

    // CreateProcessW may write into its command line buffer, so the line is a writable array and
    // not a pointer to a literal.
    wchar_t line[] = L"cmd.exe /d /c exit 3";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    const bool started = CreateProcessW(nullptr, line, nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                                        &startup, &info);
    smoke.check("cmd.exe starts", started, smokeFormat("error %lu", GetLastError()));
    if (started) {
        DWORD code = 0;
        // A child still running after 30 seconds fails through ended; its exit code would then
        // read as STILL_ACTIVE (259).
        const bool ended = WaitForSingleObject(info.hProcess, 30000) == WAIT_OBJECT_0;
        GetExitCodeProcess(info.hProcess, &code);
        smoke.check("cmd.exe reports exit 3", ended && code == 3, smokeFormat("exit code %lu", code));
        CloseHandle(info.hThread);
        CloseHandle(info.hProcess);
    }
    return smoke.finish();
}
