// The Windows crash handler against real faults in a child: a read at 0x10
// and a stack overflow, each reported in a folder with a Persian name, with
// the report's members, the breadcrumbs and context, and the minidump.

#include "core/crash/crashhandler_win.h"
#include "core/crash/crashcapture.h"
#include "tests/win/smoke.h"

#include <shellapi.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace {

// "گزارش خرابی"
const wchar_t kPersian[] = L"\x06AF\x0632\x0627\x0631\x0634 \x062E\x0631\x0627\x0628\x06CC";

// Its stack probe runs into the guard page: a real stack overflow.
__attribute__((noinline)) int bigFrame()
{
    volatile char pad[128 * 1024];
    pad[0] = 1;
    return pad[0];
}

// Deep recursion, then a frame larger than what is left. Wine 8 ends the
// thread itself when its own dispatch finds less than a page, so the last
// frame leaves it room; on Windows the reporter thread needs none.
__attribute__((noinline)) int recurse(int depth)
{
    ULONG_PTR low = 0;
    ULONG_PTR high = 0;
    GetCurrentThreadStackLimits(&low, &high);
    volatile char here = 0;
    if (reinterpret_cast<ULONG_PTR>(&here) - low < 64 * 1024)
        return bigFrame();
    volatile char pad[2048];
    pad[0] = static_cast<char>(depth);
    return recurse(depth + 1) + pad[0] + here;
}

int child(const std::wstring &kind, const std::wstring &folder)
{
    using namespace CrashCapture;
    std::strcpy(g_buildId, "1.2.3+b4");
    std::strcpy(g_appVersion, "1.2.3");
    std::strcpy(g_installId, "install-1");
    std::strcpy(g_sessionId, "session-1");
    std::strcpy(g_crashBc[0], "info|child started");
    g_crashBcWrite.store(1);
    g_crashBcCount.store(1);
    std::strcpy(g_crashCtxVal[0], "\xd8\xaf\xd9\x81\xd8\xaa\xd8\xb1"); // "دفتر"
    std::strcpy(g_crashCtxKey[0], "workspace");
    g_crashCtxCount.store(1);
    WinCrash::setPendingFolder(folder.c_str());
    WinCrash::install();
    if (kind == L"read") {
        // Through a variable the compiler cannot see into.
        volatile std::uintptr_t where = 0x10;
        return *reinterpret_cast<volatile int *>(where);
    }
    return recurse(0);
}

std::wstring findFile(const std::wstring &folder, const wchar_t *pattern)
{
    WIN32_FIND_DATAW data;
    const HANDLE find = FindFirstFileW((folder + L"\\" + pattern).c_str(), &data);
    if (find == INVALID_HANDLE_VALUE)
        return {};
    FindClose(find);
    return folder + L"\\" + data.cFileName;
}

std::string readAll(const std::wstring &path)
{
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return {};
    std::string text;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0)
        text.append(buffer, got);
    CloseHandle(file);
    return text;
}

struct Outcome {
    DWORD exitCode = 0;
    std::string report;
    bool dump = false;
};

Outcome runChild(const wchar_t *kind, const std::wstring &folder)
{
    Outcome outcome;
    CreateDirectoryW(folder.c_str(), nullptr);
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring command = L"\"" + std::wstring(self) + L"\" --fault " + kind + L" \"" + folder + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // No error dialog, no debugger: the filter's report is the only outcome.
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
        return outcome;
    WaitForSingleObject(process.hProcess, 60000);
    GetExitCodeProcess(process.hProcess, &outcome.exitCode);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    const std::wstring report = findFile(folder, L"win-*.json");
    if (!report.empty())
        outcome.report = readAll(report);
    outcome.dump = !findFile(folder + L"\\kept", L"win-*.dmp").empty();
    return outcome;
}

bool has(const std::string &text, const char *part)
{
    return text.find(part) != std::string::npos;
}

} // namespace

int main()
{
    int argc = 0;
    wchar_t **argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argc == 4 && std::wstring(argv[1]) == L"--fault")
        return child(argv[2], argv[3]);

    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    Smoke smoke;
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    const std::wstring base = std::wstring(temp) + kPersian;
    CreateDirectoryW(base.c_str(), nullptr);

    const Outcome read = runChild(L"read", base + L"\\read");
    smoke.checkOrWine("read fault: the process ends with the fault's code", read.exitCode == 0xC0000005,
                smokeFormat("0x%08lX", read.exitCode));
    smoke.check("read fault: a report in the Persian folder", !read.report.empty());
    smoke.check("read fault: access-violation members",
                has(read.report, "\"fault_op\":\"read\"") && has(read.report, "\"fault_address\":\"0x10\"")
                    && has(read.report, "\"exception_code\":\"0xC0000005\"")
                    && has(read.report, "\"exception_type\":\"SEH\"") && has(read.report, "\"os_name\":\"windows\""),
                read.report);
    smoke.check("read fault: message in the access-violation form",
                has(read.report, "\"exception_message\":\"AV code=0xC0000005 read@0x10 ip=0x"), read.report);
    smoke.check("read fault: identities, breadcrumb and context",
                has(read.report, "\"build_id\":\"1.2.3+b4\"") && has(read.report, "\"session_id\":\"session-1\"")
                    && has(read.report, "{\"level\":\"info\",\"message\":\"child started\"}")
                    && has(read.report, "\"workspace\":\"\xd8\xaf\xd9\x81\xd8\xaa\xd8\xb1\"")
                    && has(read.report, "\"reporter\":\"seh_v2\""),
                read.report);
    smoke.check("read fault: a stack text", has(read.report, "\"stack_text\":\"# "), read.report);
    smoke.checkOrWine("read fault: a minidump is kept", read.dump && has(read.report, "\"minidump_kept\":true"));

    const Outcome overflow = runChild(L"overflow", base + L"\\overflow");
    // Wine hands only the low byte of the code to its process.
    smoke.checkOrWine("stack overflow: the process ends with the fault's code", overflow.exitCode == 0xC00000FD,
                smokeFormat("0x%08lX", overflow.exitCode));
    smoke.check("stack overflow: a report in the Persian folder", !overflow.report.empty());
    smoke.check("stack overflow: its code and message",
                has(overflow.report, "\"exception_code\":\"0xC00000FD\"")
                    && has(overflow.report, "\"exception_message\":\"ExceptionCode=0xC00000FD ip=0x")
                    && has(overflow.report, "\"fault_op\":\"unknown\"")
                    && has(overflow.report, "\"fault_address\":\"0\""),
                overflow.report);
    smoke.check("stack overflow: a stack text of at most 48 frames",
                has(overflow.report, "\"stack_text\":\"# ") && [&] {
                    std::size_t frames = 0;
                    for (std::size_t at = overflow.report.find("# "); at != std::string::npos;
                         at = overflow.report.find("\\n# ", at + 1))
                        ++frames;
                    return frames >= 1 && frames <= 48;
                }(),
                overflow.report.substr(0, 600));
    smoke.checkOrWine("stack overflow: a minidump is kept",
                      overflow.dump && has(overflow.report, "\"minidump_kept\":true"));
    LocalFree(argv);
    return smoke.finish();
}
