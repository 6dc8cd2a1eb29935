#pragma once

// The Win32 side of a command's job object: created with the limits of its
// sandbox level before the child runs, the child assigned while it is still
// suspended, everything in it ended when the last handle closes. Qt-free.

#include "core/hooks/shelljoblimits.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

enum class ShellJobFailure {
    None,
    CreateJob,
    SetLimits,
    OpenProcess,
    Assign,
};

struct ShellJobAttach {
    HANDLE job = nullptr;
    ShellJobFailure failure = ShellJobFailure::None;
};

// A job with the limits set (UI restrictions best effort), or null with the
// failing step.
[[nodiscard]] HANDLE createShellJob(const ShellJobLimits &limits, ShellJobFailure *failure);

// Creates the level's job and puts process `pid` into it. No job for level
// off or a pid of 0; on a failure the job is closed again and the step named.
[[nodiscard]] ShellJobAttach attachShellJob(DWORD pid, const ShellJobLimits &limits);

// The plain, untranslated text of a failed step.
[[nodiscard]] const char *shellJobFailureText(ShellJobFailure failure);

// An attribute list that starts a child inside `job` (Windows 10 and later),
// for a STARTUPINFOEXW with EXTENDED_STARTUPINFO_PRESENT. Null when the list
// cannot be built; the job stays the caller's.
struct ShellJobStartList;
[[nodiscard]] ShellJobStartList *createJobStartList(HANDLE job);
[[nodiscard]] LPPROC_THREAD_ATTRIBUTE_LIST jobStartAttributes(ShellJobStartList *list);
void freeJobStartList(ShellJobStartList *list);

// Resumes every thread of a process started suspended. False when a thread
// could not be resumed or none was found.
[[nodiscard]] bool resumeSuspendedProcess(DWORD pid);

// Closes the job. With `endProcesses` false the kill-on-close limit is lifted
// first, so what the command left running outlives it.
void releaseShellJob(HANDLE job, bool endProcesses);
