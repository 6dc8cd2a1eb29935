// A language server installed as an npm ".cmd" launcher: found on the search
// path under the names the manager tries, in their order, and started with
// its standard input and output as a server's.

#include "core/lsp/lspprogram_win.h"
#include "tests/win/smoke.h"

#include <string>

namespace {
// The first name with a suffix, in the manager's order, on the search path.
std::wstring findServer(const std::wstring &name)
{
    // The suffix is the outer loop, so a whole search is made for each one: an earlier suffix in a
    // later folder wins over a later suffix in an earlier folder.
    for (const wchar_t *suffix : kLspProgramSuffixes) {
        wchar_t found[MAX_PATH];
        const std::wstring candidate = name + suffix;
        const DWORD length = SearchPathW(nullptr, candidate.c_str(), nullptr, MAX_PATH, found, nullptr);
        // SearchPathW returns 0 when nothing is found and the size it needs when the buffer is too
        // small; neither leaves a usable path.
        if (length > 0 && length < MAX_PATH)
            return std::wstring(found, length);
    }
    return {};
}

bool endsWith(const std::wstring &text, const std::wstring &tail)
{
    // The sizes are compared first, since the subtraction is unsigned and would wrap for a text
    // shorter than the tail.
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Started as QProcess starts a program: its quoted path and the arguments.
std::string talkTo(const std::wstring &program, const std::string &input, DWORD *exitCode)
{
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE inRead = nullptr, inWrite = nullptr, outRead = nullptr, outWrite = nullptr;
    if (!CreatePipe(&inRead, &inWrite, &inherit, 0) || !CreatePipe(&outRead, &outWrite, &inherit, 0))
        return {};
    // The pipes were created inheritable on both ends. The child must not inherit our ends: with
    // its own copy of inWrite it would not see the end of its input.
    SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = inRead;
    startup.hStdOutput = outWrite;
    // Errors share the output pipe, so a launcher's complaint shows up in the returned text.
    startup.hStdError = outWrite;
    // Quoted because the folder's name has spaces. CreateProcessW may write into the command line,
    // so it needs a buffer of its own.
    std::wstring line = L"\"" + program + L"\" --stdio";
    PROCESS_INFORMATION info{};
    const bool started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                                        nullptr, &startup, &info);
    // The child has its copies now. If outWrite stayed open here, the read loop below would wait
    // for ever, as the pipe would still have a writer.
    CloseHandle(inRead);
    CloseHandle(outWrite);
    std::string output;
    if (started) {
        DWORD written = 0;
        WriteFile(inWrite, input.data(), DWORD(input.size()), &written, nullptr);
        // Closing the pipe marks the end of the input.
        CloseHandle(inWrite);
        char buffer[4096];
        DWORD got = 0;
        while (ReadFile(outRead, buffer, sizeof buffer, &got, nullptr) && got > 0)
            output.append(buffer, got);
        // If the wait runs out, the exit code read next is STILL_ACTIVE (259), which the caller's
        // check for 0 rejects.
        WaitForSingleObject(info.hProcess, 30000);
        GetExitCodeProcess(info.hProcess, exitCode);
        CloseHandle(info.hThread);
        CloseHandle(info.hProcess);
    } else {
        CloseHandle(inWrite);
        output = smokeFormat("start failed: error %lu", GetLastError());
    }
    CloseHandle(outRead);
    return output;
}
}

// Sets up a search path with one folder of its own, then installs, finds and runs a launcher
// there; each check relies on the files the steps before it left.
int main()
{
    Smoke smoke;
    wchar_t temp[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, temp);
    // GetTempPathW ends its result with a backslash, so none is added. The process id keeps
    // parallel runs apart, and the spaces put the quoting to the test.
    const std::wstring folder = std::wstring(temp, length) + L"vorlex lsp " + std::to_wstring(GetCurrentProcessId());
    CreateDirectoryW(folder.c_str(), nullptr);
    SetEnvironmentVariableW(L"PATH", (folder + L";C:\\windows\\system32;C:\\windows").c_str());

    const std::wstring name = L"vorlex-langserver";
    // Shows that the later hit comes from the launcher written here and not from the machine.
    smoke.check("nothing found before it is installed", findServer(name).empty());
    const std::wstring launcher = folder + L"\\" + name + L".cmd";
    smoke.check("an npm-style launcher is written",
                smokeWriteFile(launcher, "@echo off\r\nset /p request=\r\necho server %1 got %request%\r\nexit /b 0\r\n"));
    const std::wstring found = findServer(name);
    smoke.check("the .cmd launcher is found", endsWith(found, L"\\" + name + L".cmd"),
                smokeFormat("%ls", found.c_str()));

    // An .exe of the same name beside it: the .cmd still comes first.
    wchar_t self[MAX_PATH];
    const DWORD selfLength = GetModuleFileNameW(nullptr, self, MAX_PATH);
    // The copy of this program is just a real file to be found; it is not started, as the path in
    // "found" was taken earlier.
    const std::wstring exe = folder + L"\\" + name + L".exe";
    smoke.check("an .exe of the same name is placed", selfLength > 0 && CopyFileW(self, exe.c_str(), FALSE));
    smoke.check(".cmd before .exe", endsWith(findServer(name), L".cmd"));

    // A failed start leaves this value alone, so it must not be 0.
    DWORD exitCode = 99;
    // The script reads one line into "request" and prints its first argument with it: "initialize"
    // becomes "server --stdio got initialize".
    const std::string answer = talkTo(found, "initialize\r\n", &exitCode);
    smoke.check("the launcher runs as a server on its pipes",
                answer.find("server --stdio got initialize") != std::string::npos && exitCode == 0,
                smokeFormat("exit %lu: %s", exitCode, answer.c_str()));

    // RemoveDirectoryW takes empty folders only, so the files go first.
    DeleteFileW(exe.c_str());
    DeleteFileW(launcher.c_str());
    RemoveDirectoryW(folder.c_str());
    return smoke.finish();
}
