// A command's job object under wine: the limits read back per level, the
// child is inside the job before its first instruction, and closing the job
// ends the grandchild the child started (unless the job is let go).

#include "core/hooks/shelljob_win.h"
#include "tests/win/smoke.h"

#include <string>

namespace {

// The test starts further copies of itself, so the path comes from the running module. The string
// is built from the returned length, not by searching for a terminator.
std::wstring ownPath()
{
    wchar_t buffer[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
    return std::wstring(buffer, n);
}

// The null defaults let closeChild run on a Child whose start failed. The raw handles have no
// destructor, so each Child needs one closeChild call, and only one, since that call does not
// reset them.
struct Child {
    PROCESS_INFORMATION info{};
    HANDLE out = nullptr;
    // What was read of its output so far: two lines can come in one read.
    std::string seen;
};

// Starts this program in `mode`, suspended, its standard output a pipe to
// us; with a job, inside that job from its creation.
bool startSelf(const wchar_t *mode, Child *child, HANDLE job = nullptr)
{
    // TRUE makes both pipe ends inheritable. The child needs that for the write end; the read end
    // has it taken away again below.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE read = nullptr;
    HANDLE write = nullptr;
    if (!CreatePipe(&read, &write, &inherit, 0))
        return false;
    SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
    std::wstring line = L"\"" + ownPath() + L"\" " + mode;
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdOutput = write;
    startup.StartupInfo.hStdError = write;
    startup.StartupInfo.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    DWORD flags = CREATE_SUSPENDED | CREATE_NO_WINDOW;
    // The list stays null without a job, and the process is then created suspended but outside any
    // job chosen here.
    ShellJobStartList *list = job ? createJobStartList(job) : nullptr;
    if (job && !list) {
        CloseHandle(read);
        CloseHandle(write);
        return false;
    }
    if (list) {
        startup.lpAttributeList = jobStartAttributes(list);
        // CreateProcessW looks at lpAttributeList only when this flag is set; without it the child
        // would start outside the job.
        flags |= EXTENDED_STARTUPINFO_PRESENT;
    }
    // The command line goes in as a writable buffer because CreateProcessW may modify it. Handle
    // inheritance must be on, or the child could not use the pipe given as its output.
    const BOOL ok = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                                   &startup.StartupInfo, &child->info);
    freeJobStartList(list);
    // The parent drops its own write end at once. While it stayed open, ReadFile in readValue
    // would never see the pipe end after the child exits.
    CloseHandle(write);
    if (!ok) {
        CloseHandle(read);
        return false;
    }
    child->out = read;
    return true;
}

// Reads the child's lines until one starting with `key` arrives.
std::string readValue(Child &child, const std::string &key)
{
    char buffer[256];
    DWORD n = 0;
    for (;;) {
        // Text already read is searched before the pipe is touched, and nothing is removed from
        // it, so a later key that came in the same read is found without blocking. With
        // "grandchild=52\n", at is 0 and end is 13, so substr(11, 2) gives "52". A line still
        // lacking its newline causes another read.
        const size_t at = child.seen.find(key + "=");
        if (at != std::string::npos) {
            const size_t end = child.seen.find('\n', at);
            if (end != std::string::npos)
                return child.seen.substr(at + key.size() + 1, end - at - key.size() - 1);
        }
        // A closed pipe or a failed read gives an empty string, which callers must accept as a
        // value.
        if (!ReadFile(child.out, buffer, sizeof buffer, &n, nullptr) || n == 0)
            return {};
        child.seen.append(buffer, n);
    }
}

void closeChild(Child &child)
{
    if (child.info.hProcess) {
        // This also ends a child that is still suspended, which would otherwise never exit. On a
        // process that has already ended, the call merely fails.
        TerminateProcess(child.info.hProcess, 1);
        CloseHandle(child.info.hProcess);
    }
    if (child.info.hThread)
        CloseHandle(child.info.hThread);
    if (child.out)
        CloseHandle(child.out);
}

// Runs in the started copy: reports its job state and its grandchild's id on standard output, then
// stays alive so the parent can watch what ends it.
int childMode()
{
    BOOL inJob = FALSE;
    // A null job handle asks whether the process is in any job at all, not in a particular one.
    IsProcessInJob(GetCurrentProcess(), nullptr, &inJob);
    std::printf("injob=%d\n", inJob ? 1 : 0);
    std::wstring line = L"\"" + ownPath() + L"\" --sleep";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    // Nothing is inherited here, so the grandchild does not hold the pipe's write end open after
    // the child is gone.
    if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                       &info)) {
        std::printf("grandchild=%lu\n", info.dwProcessId);
        CloseHandle(info.hThread);
        CloseHandle(info.hProcess);
    } else {
        // The leading 0 is what the parent parses as "no grandchild"; the error number after it
        // only shows up in the check's message.
        std::printf("grandchild=0 (error %lu)\n", GetLastError());
    }
    // Output to a pipe is buffered, so without the flush the parent would wait for these lines
    // until the sleep is over.
    std::fflush(stdout);
    // The sleep is much longer than the parent's 20-second waits, so that an exit within such a
    // wait points to the job and not to the child finishing by itself.
    Sleep(60000);
    return 0;
}

// Creates a job from the level's limits and compares what the system reports with those same
// limits, so the expected values follow shellJobLimits and are not repeated here.
void limitsReadBack(Smoke &smoke, int level, const char *name)
{
    const ShellJobLimits limits = shellJobLimits(level);
    ShellJobFailure failure = ShellJobFailure::None;
    HANDLE job = createShellJob(limits, &failure);
    if (!smoke.check(name, job != nullptr, shellJobFailureText(failure)))
        return;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    const bool read = QueryInformationJobObject(job, JobObjectExtendedLimitInformation, &info, sizeof info, nullptr);
    // Wine answers this query with zeros.
    smoke.checkOrWine("  limits read back", read
                    && info.BasicLimitInformation.LimitFlags == limits.limitFlags
                    && info.BasicLimitInformation.ActiveProcessLimit == limits.activeProcessLimit
                    && info.ProcessMemoryLimit == limits.processMemoryLimit
                    && info.JobMemoryLimit == limits.jobMemoryLimit,
                smokeFormat("flags 0x%lx processes %lu process memory 0x%llx job memory 0x%llx",
                            info.BasicLimitInformation.LimitFlags, info.BasicLimitInformation.ActiveProcessLimit,
                            (unsigned long long)info.ProcessMemoryLimit, (unsigned long long)info.JobMemoryLimit));
    JOBOBJECT_BASIC_LIMIT_INFORMATION basic{};
    const bool basicRead = QueryInformationJobObject(job, JobObjectBasicLimitInformation, &basic, sizeof basic, nullptr);
    smoke.checkOrWine("  basic limits read back", basicRead && basic.LimitFlags == limits.limitFlags
                          && basic.ActiveProcessLimit == limits.activeProcessLimit,
                      smokeFormat("read %d, flags 0x%lx processes %lu", basicRead ? 1 : 0, basic.LimitFlags,
                                  basic.ActiveProcessLimit));
    JOBOBJECT_BASIC_UI_RESTRICTIONS ui{};
    const bool uiRead = QueryInformationJobObject(job, JobObjectBasicUIRestrictions, &ui, sizeof ui, nullptr);
    smoke.checkOrWine("  UI restrictions read back", uiRead && ui.UIRestrictionsClass == limits.uiRestrictions,
                      smokeFormat("read %d, 0x%lx", uiRead ? 1 : 0, ui.UIRestrictionsClass));
    CloseHandle(job);
}

// True only if the process ended within ms. A null handle, a timeout and a failed wait all give
// false, so a negated call must check the handle separately.
bool ended(HANDLE process, DWORD ms)
{
    return process && WaitForSingleObject(process, ms) == WAIT_OBJECT_0;
}

// A child started suspended, put into the level's job, resumed; returns its
// grandchild opened for waiting.
HANDLE startInJob(Smoke &smoke, int level, Child *child, ShellJobAttach *attach)
{
    if (!smoke.check("  child starts suspended", startSelf(L"--child", child),
                     smokeFormat("error %lu", GetLastError())))
        return nullptr;
    *attach = attachShellJob(child->info.dwProcessId, shellJobLimits(level));
    smoke.check("  child assigned", attach->job != nullptr, shellJobFailureText(attach->failure));
    BOOL inJob = FALSE;
    smoke.check("  the suspended child is in the job before it runs",
                attach->job && IsProcessInJob(child->info.hProcess, attach->job, &inJob) && inJob);
    // Resuming comes after the assignment, so the grandchild is started by a process already in
    // the job. It must also come before readValue, because a suspended child writes nothing.
    smoke.check("  child resumed", resumeSuspendedProcess(child->info.dwProcessId));
    smoke.checkOrWine("  the child sees itself in a job", readValue(*child, "injob") == "1");
    const std::string said = readValue(*child, "grandchild");
    // The added "0" keeps std::stoul from throwing on an empty answer. "4321" becomes "04321" and
    // parses as decimal 4321; "0 (error 5)" becomes "00 (error 5)" and gives 0.
    const DWORD grandchild = DWORD(std::stoul("0" + said));
    // The handle is opened while the grandchild is running, so later waits concern that very
    // process even after it ends. SYNCHRONIZE is for the wait, PROCESS_TERMINATE for the cleanup.
    HANDLE handle = grandchild ? OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, grandchild) : nullptr;
    smoke.check("  grandchild started", handle != nullptr,
                smokeFormat("the child said \"%s\", open error %lu", said.c_str(), GetLastError()));
    return handle;
}

} // namespace

int main(int argc, char **argv)
{
    // The modes are handled before any check runs, so a started copy never runs the tests and
    // starts copies in turn.
    if (argc > 1 && std::string(argv[1]) == "--sleep") {
        Sleep(60000);
        return 0;
    }
    if (argc > 1 && std::string(argv[1]) == "--child")
        return childMode();

    Smoke smoke;
    limitsReadBack(smoke, 1, "soft job created");
    limitsReadBack(smoke, 2, "restricted job created");

    const ShellJobAttach off = attachShellJob(GetCurrentProcessId(), shellJobLimits(0));
    // Level 0 is told apart from a failure by the failure code: both have a null job, but here the
    // code must be None.
    smoke.check("level off makes no job", off.job == nullptr && off.failure == ShellJobFailure::None);

    std::printf("closing a soft job\n");
    {
        Child child;
        ShellJobAttach attach;
        HANDLE grandchild = startInJob(smoke, 1, &child, &attach);
        releaseShellJob(attach.job, true);
        smoke.check("  closing the job ends the child", ended(child.info.hProcess, 20000));
        smoke.check("  closing the job ends the grandchild", ended(grandchild, 20000));
        // Cleanup for when the check above failed; otherwise the grandchild would sleep on after
        // the test.
        if (grandchild) {
            TerminateProcess(grandchild, 1);
            CloseHandle(grandchild);
        }
        closeChild(child);
    }

    std::printf("starting a child inside a soft job\n");
    {
        ShellJobFailure failure = ShellJobFailure::None;
        HANDLE job = createShellJob(shellJobLimits(1), &failure);
        Child child;
        // The child is still suspended after this, so the membership check below sees it before it
        // has run any of its own code.
        const bool started = job && startSelf(L"--child", &child, job);
        smoke.check("  child created inside the job", started, smokeFormat("error %lu", GetLastError()));
        if (started) {
            BOOL inJob = FALSE;
            smoke.check("  the new child is in the job",
                              IsProcessInJob(child.info.hProcess, job, &inJob) && inJob);
            ResumeThread(child.info.hThread);
            const std::string said = readValue(child, "grandchild");
            const DWORD id = DWORD(std::stoul("0" + said));
            HANDLE grandchild = id ? OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, id) : nullptr;
            smoke.check("  grandchild started", grandchild != nullptr,
                        smokeFormat("the child said \"%s\", open error %lu", said.c_str(), GetLastError()));
            releaseShellJob(job, true);
            // Cleared so that the release after this block does not get the same handle again.
            // That release matters when the job was created but the child did not start.
            job = nullptr;
            smoke.check("  closing the job ends the child", ended(child.info.hProcess, 20000));
            smoke.check("  closing the job ends the grandchild", ended(grandchild, 20000));
            if (grandchild) {
                TerminateProcess(grandchild, 1);
                CloseHandle(grandchild);
            }
        }
        releaseShellJob(job, true);
        closeChild(child);
    }

    std::printf("letting a restricted job go\n");
    {
        Child child;
        ShellJobAttach attach;
        HANDLE grandchild = startInJob(smoke, 2, &child, &attach);
        // The child is ended by hand first, leaving the grandchild to show what letting the job go
        // does.
        TerminateProcess(child.info.hProcess, 0);
        smoke.check("  the child ends", ended(child.info.hProcess, 20000));
        releaseShellJob(attach.job, false);
        // The handle is tested first because ended gives false for null, which would otherwise
        // count as a survivor.
        smoke.check("  the grandchild outlives the job", grandchild && !ended(grandchild, 500));
        if (grandchild) {
            TerminateProcess(grandchild, 1);
            CloseHandle(grandchild);
        }
        closeChild(child);
    }

    // Stays 0 if no process could be started; the fixed id below is then used instead.
    DWORD gone = 0;
    {
        Child child;
        if (startSelf(L"--sleep", &child)) {
            gone = child.info.dwProcessId;
            TerminateProcess(child.info.hProcess, 1);
            // TerminateProcess only begins the ending, so the wait makes sure the process is gone
            // before its id is tried.
            WaitForSingleObject(child.info.hProcess, 20000);
            closeChild(child);
        }
    }
    const ShellJobAttach missing = attachShellJob(gone ? gone : 0x7ffffff0, shellJobLimits(2));
    smoke.check("an ended process gets no job", missing.job == nullptr && missing.failure != ShellJobFailure::None,
                shellJobFailureText(missing.failure));
    return smoke.finish();
}
