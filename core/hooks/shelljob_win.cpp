#include "core/hooks/shelljob_win.h"

#include <tlhelp32.h>

static_assert(shelljob::kLimitProcessMemory == JOB_OBJECT_LIMIT_PROCESS_MEMORY);
static_assert(shelljob::kLimitJobMemory == JOB_OBJECT_LIMIT_JOB_MEMORY);
static_assert(shelljob::kLimitActiveProcess == JOB_OBJECT_LIMIT_ACTIVE_PROCESS);
static_assert(shelljob::kLimitKillOnJobClose == JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE);
static_assert(shelljob::kRestrictedUi
              == (JOB_OBJECT_UILIMIT_HANDLES | JOB_OBJECT_UILIMIT_SYSTEMPARAMETERS | JOB_OBJECT_UILIMIT_DISPLAYSETTINGS
                  | JOB_OBJECT_UILIMIT_GLOBALATOMS | JOB_OBJECT_UILIMIT_DESKTOP | JOB_OBJECT_UILIMIT_EXITWINDOWS));
static_assert(sizeof(JOBOBJECT_EXTENDED_LIMIT_INFORMATION) == 144);

HANDLE createShellJob(const ShellJobLimits &limits, ShellJobFailure *failure)
{
    *failure = ShellJobFailure::None;
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (!job) {
        *failure = ShellJobFailure::CreateJob;
        return nullptr;
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    info.BasicLimitInformation.LimitFlags = limits.limitFlags;
    info.BasicLimitInformation.ActiveProcessLimit = limits.activeProcessLimit;
    info.ProcessMemoryLimit = SIZE_T(limits.processMemoryLimit);
    info.JobMemoryLimit = SIZE_T(limits.jobMemoryLimit);
    if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &info, sizeof info)) {
        CloseHandle(job);
        *failure = ShellJobFailure::SetLimits;
        return nullptr;
    }
    if (limits.uiRestrictions != 0) {
        JOBOBJECT_BASIC_UI_RESTRICTIONS ui{};
        ui.UIRestrictionsClass = limits.uiRestrictions;
        (void)SetInformationJobObject(job, JobObjectBasicUIRestrictions, &ui, sizeof ui);
    }
    return job;
}

ShellJobAttach attachShellJob(DWORD pid, const ShellJobLimits &limits)
{
    ShellJobAttach result;
    if (!limits.useJob || pid == 0)
        return result;
    HANDLE job = createShellJob(limits, &result.failure);
    if (!job)
        return result;
    constexpr DWORD kAccess =
        PROCESS_TERMINATE | PROCESS_VM_READ | PROCESS_SET_QUOTA | PROCESS_QUERY_INFORMATION | PROCESS_SUSPEND_RESUME;
    HANDLE process = OpenProcess(kAccess, FALSE, pid);
    if (!process)
        process = OpenProcess(PROCESS_ALL_ACCESS, FALSE, pid);
    if (!process) {
        CloseHandle(job);
        result.failure = ShellJobFailure::OpenProcess;
        return result;
    }
    const BOOL assigned = AssignProcessToJobObject(job, process);
    CloseHandle(process);
    if (!assigned) {
        CloseHandle(job);
        result.failure = ShellJobFailure::Assign;
        return result;
    }
    result.job = job;
    return result;
}

const char *shellJobFailureText(ShellJobFailure failure)
{
    switch (failure) {
    case ShellJobFailure::CreateJob:
        return "CreateJobObject failed";
    case ShellJobFailure::SetLimits:
        return "SetInformationJobObject failed";
    case ShellJobFailure::OpenProcess:
        return "OpenProcess failed for Job assignment";
    case ShellJobFailure::Assign:
        return "AssignProcessToJobObject failed";
    case ShellJobFailure::None:
        break;
    }
    return "";
}

struct ShellJobStartList {
    // The attribute keeps a pointer to this handle until the list is freed.
    HANDLE job = nullptr;
    LPPROC_THREAD_ATTRIBUTE_LIST attributes = nullptr;
};

ShellJobStartList *createJobStartList(HANDLE job)
{
    if (!job)
        return nullptr;
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    if (size == 0)
        return nullptr;
    auto *list = new ShellJobStartList;
    list->job = job;
    list->attributes = static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(HeapAlloc(GetProcessHeap(), 0, size));
    if (!list->attributes || !InitializeProcThreadAttributeList(list->attributes, 1, 0, &size)) {
        if (list->attributes)
            HeapFree(GetProcessHeap(), 0, list->attributes);
        delete list;
        return nullptr;
    }
    if (!UpdateProcThreadAttribute(list->attributes, 0, PROC_THREAD_ATTRIBUTE_JOB_LIST, &list->job, sizeof(HANDLE),
                                   nullptr, nullptr)) {
        DeleteProcThreadAttributeList(list->attributes);
        HeapFree(GetProcessHeap(), 0, list->attributes);
        delete list;
        return nullptr;
    }
    return list;
}

LPPROC_THREAD_ATTRIBUTE_LIST jobStartAttributes(ShellJobStartList *list)
{
    return list ? list->attributes : nullptr;
}

void freeJobStartList(ShellJobStartList *list)
{
    if (!list)
        return;
    DeleteProcThreadAttributeList(list->attributes);
    HeapFree(GetProcessHeap(), 0, list->attributes);
    delete list;
}

bool resumeSuspendedProcess(DWORD pid)
{
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return false;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    int resumed = 0;
    bool ok = true;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID != pid)
            continue;
        HANDLE thread = OpenThread(THREAD_SUSPEND_RESUME, FALSE, entry.th32ThreadID);
        if (!thread || ResumeThread(thread) == DWORD(-1))
            ok = false;
        else
            ++resumed;
        if (thread)
            CloseHandle(thread);
    }
    CloseHandle(snapshot);
    return ok && resumed > 0;
}

void releaseShellJob(HANDLE job, bool endProcesses)
{
    if (!job)
        return;
    if (!endProcesses) {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
        if (QueryInformationJobObject(job, JobObjectExtendedLimitInformation, &info, sizeof info, nullptr)) {
            info.BasicLimitInformation.LimitFlags &= ~DWORD(JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE);
            (void)SetInformationJobObject(job, JobObjectExtendedLimitInformation, &info, sizeof info);
        }
    }
    CloseHandle(job);
}
