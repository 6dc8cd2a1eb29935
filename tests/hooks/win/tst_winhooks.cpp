// Hook commands through cmd.exe with the line the hook runner passes: inner
// quotes, a quoted program path with spaces, && and a pipe, the JSON input
// on standard input and the exit code deciding; and the kill-on-close job a
// hook starts in, which ends what the hook left running when it is closed.

#include "core/hooks/hookcommand_win.h"
#include "core/hooks/shelljob_win.h"
#include "tests/win/smoke.h"

#include <string>
#include <vector>

namespace {
struct Run {
    bool started = false;
    DWORD exitCode = 0;
    std::string output;
};

// As QProcess starts a program with native arguments: the program, a blank,
// the arguments as given.
Run runLine(std::wstring line, const std::string &input, ShellJobStartList *job = nullptr);

Run runHook(const std::wstring &command, const std::string &input, ShellJobStartList *job = nullptr)
{
    return runLine(L"cmd.exe " + hookCmdArguments(command), input, job);
}

Run runLine(std::wstring line, const std::string &input, ShellJobStartList *job)
{
    Run run;
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE inRead = nullptr, inWrite = nullptr, outRead = nullptr, outWrite = nullptr;
    if (!CreatePipe(&inRead, &inWrite, &inherit, 0) || !CreatePipe(&outRead, &outWrite, &inherit, 0))
        return run;
    SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    // As the hook runner's modifier does: the same startup, the job list added.
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = job ? sizeof startup : sizeof startup.StartupInfo;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = inRead;
    startup.StartupInfo.hStdOutput = outWrite;
    startup.StartupInfo.hStdError = outWrite;
    startup.lpAttributeList = jobStartAttributes(job);
    const DWORD flags = CREATE_NO_WINDOW | (job ? EXTENDED_STARTUPINFO_PRESENT : 0);
    PROCESS_INFORMATION info{};
    run.started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                                 &startup.StartupInfo, &info);
    CloseHandle(inRead);
    CloseHandle(outWrite);
    if (run.started) {
        DWORD written = 0;
        WriteFile(inWrite, input.data(), DWORD(input.size()), &written, nullptr);
    }
    CloseHandle(inWrite);
    if (run.started) {
        char buffer[4096];
        DWORD got = 0;
        while (ReadFile(outRead, buffer, sizeof buffer, &got, nullptr) && got > 0)
            run.output.append(buffer, got);
        WaitForSingleObject(info.hProcess, 30000);
        GetExitCodeProcess(info.hProcess, &run.exitCode);
        CloseHandle(info.hThread);
        CloseHandle(info.hProcess);
    }
    CloseHandle(outRead);
    return run;
}

bool has(const std::string &text, const char *part)
{
    return text.find(part) != std::string::npos;
}

// The processes still in the job, opened for waiting.
std::vector<HANDLE> jobProcesses(HANDLE job)
{
    std::vector<HANDLE> processes;
    struct {
        JOBOBJECT_BASIC_PROCESS_ID_LIST list;
        ULONG_PTR more[63];
    } ids{};
    ids.list.NumberOfAssignedProcesses = 64;
    if (!QueryInformationJobObject(job, JobObjectBasicProcessIdList, &ids, sizeof ids, nullptr))
        return processes;
    for (DWORD i = 0; i < ids.list.NumberOfProcessIdsInList && i < 64; ++i) {
        if (HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, DWORD(ids.list.ProcessIdList[i])))
            processes.push_back(process);
    }
    return processes;
}

// A hook whose child outlives cmd.exe: the hook starts this program, which
// starts a lingering copy of itself and exits, and cmd.exe ends; closing the
// hook's job must end the copy.
void lingeringChild(Smoke &smoke)
{
    ShellJobFailure failure = ShellJobFailure::None;
    HANDLE job = createShellJob(hookJobLimits(), &failure);
    smoke.check("a hook job is made", job != nullptr, shellJobFailureText(failure));
    ShellJobStartList *start = createJobStartList(job);
    smoke.check("a job start list is made", start != nullptr);
    if (!job || !start) {
        releaseShellJob(job, true);
        return;
    }
    wchar_t self[MAX_PATH + 1];
    const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH + 1);
    std::wstring line = L"cmd.exe " + hookCmdArguments(L"\"" + std::wstring(self, length) + L"\" --spawn");
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.lpAttributeList = jobStartAttributes(start);
    PROCESS_INFORMATION info{};
    const bool started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE,
                                        CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                                        &startup.StartupInfo, &info);
    freeJobStartList(start);
    smoke.check("the hook starts inside its job", started, smokeFormat("error %lu", GetLastError()));
    if (!started) {
        releaseShellJob(job, true);
        return;
    }
    const bool cmdEnded = WaitForSingleObject(info.hProcess, 30000) == WAIT_OBJECT_0;
    smoke.check("the hook's cmd.exe ends by itself", cmdEnded);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    // The copy was in the job before its starter ended, and cmd.exe waited
    // for the starter: what runs in the job now is the copy.
    std::vector<HANDLE> left;
    for (HANDLE process : jobProcesses(job)) {
        if (WaitForSingleObject(process, 0) == WAIT_TIMEOUT)
            left.push_back(process);
        else
            CloseHandle(process);
    }
    smoke.check("its child runs on after cmd.exe", !left.empty(), smokeFormat("%zu processes in the job", left.size()));
    releaseShellJob(job, true);
    bool ended = !left.empty();
    for (HANDLE process : left) {
        ended = WaitForSingleObject(process, 30000) == WAIT_OBJECT_0 && ended;
        TerminateProcess(process, 1);
        CloseHandle(process);
    }
    smoke.check("closing the hook's job ends the child", ended);
}
}

int main(int argc, char **argv)
{
    if (argc > 1 && std::string(argv[1]) == "--linger") {
        Sleep(120000);
        return 0;
    }
    if (argc > 1 && std::string(argv[1]) == "--spawn") {
        wchar_t self[MAX_PATH + 1];
        const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH + 1);
        std::wstring line = L"\"" + std::wstring(self, length) + L"\" --linger";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info{};
        if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                            &startup, &info))
            return 2;
        CloseHandle(info.hThread);
        CloseHandle(info.hProcess);
        return 0;
    }
    Smoke smoke;
    const std::string payload = "{\"hook_event_name\":\"beforeShellExecution\",\"command\":\"rm -rf /\"}\r\n";

    const Run quotes = runHook(L"echo \"a b\" & echo done", payload);
    smoke.check("inner quotes reach cmd as written", quotes.started && has(quotes.output, "\"a b\"")
                    && !has(quotes.output, "\\\"") && has(quotes.output, "done"),
                quotes.output);

    const Run chained = runHook(L"echo one && echo two && exit 3", payload);
    smoke.check("&& runs the chain as one command line", has(chained.output, "one") && has(chained.output, "two"),
                chained.output);
    smoke.check("the chain's exit code is the hook's", chained.exitCode == 3,
                smokeFormat("exit %lu", chained.exitCode));

    const Run stopped = runHook(L"(exit /b 5) && echo reached", payload);
    smoke.check("a failing first command stops the chain", !has(stopped.output, "reached") && stopped.exitCode == 5,
                smokeFormat("exit %lu: %s", stopped.exitCode, stopped.output.c_str()));
    const Run external = runHook(L"cmd /d /c exit 5 && echo reached", payload);
    smoke.checkOrWine("a failing program stops the chain", !has(external.output, "reached") && external.exitCode == 5,
                      smokeFormat("exit %lu: %s", external.exitCode, external.output.c_str()));

    const Run piped = runHook(L"echo {\"permission\":\"deny\"} | more", payload);
    smoke.check("a pipe inside the hook", has(piped.output, "{\"permission\":\"deny\"}") && piped.exitCode == 0,
                smokeFormat("exit %lu: %s", piped.exitCode, piped.output.c_str()));
    const Run filtered = runHook(L"echo {\"permission\":\"deny\"} | findstr deny", payload);
    smoke.checkOrWine("a pipe into findstr", has(filtered.output, "deny") && filtered.exitCode == 0,
                      smokeFormat("exit %lu: %s", filtered.exitCode, filtered.output.c_str()));

    const Run input = runHook(L"more", payload);
    smoke.check("the JSON input arrives on standard input", has(input.output, "\"hook_event_name\""), input.output);

    // A script in a folder with a blank, called by its quoted path with a
    // quoted argument: the line QProcess's quoting would have broken.
    wchar_t temp[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, temp);
    const std::wstring folder = std::wstring(temp, length) + L"vorlex hooks " + std::to_wstring(GetCurrentProcessId());
    CreateDirectoryW(folder.c_str(), nullptr);
    const std::wstring script = folder + L"\\check hook.cmd";
    smoke.check("a hook script is written", smokeWriteFile(script, "@echo off\r\necho arg=[%~1]\r\nexit /b 7\r\n"));
    const Run quoted = runHook(L"\"" + script + L"\" \"two words\"", payload);
    smoke.check("a quoted program path with a blank runs", has(quoted.output, "arg=[two words]"), quoted.output);
    smoke.check("its exit code comes back", quoted.exitCode == 7, smokeFormat("exit %lu", quoted.exitCode));
    // The same hook as QProcess would quote two arguments "/c" and the text:
    // every inner quote as \", which cmd does not take for an escape.
    const Run escaped = runLine(L"cmd.exe /c \"\\\"" + script + L"\\\" \\\"two words\\\"\"", payload);
    smoke.checkOrWine("the \\\" quoting would have broken it", !has(escaped.output, "arg=[two words]"),
                      escaped.output);

    const Run carets = runHook(L"echo a^&b", payload);
    smoke.checkOrWine("a caret escapes as cmd reads it", has(carets.output, "a&b"), carets.output);

    lingeringChild(smoke);

    DeleteFileW(script.c_str());
    RemoveDirectoryW(folder.c_str());
    return smoke.finish();
}
