#pragma once

// The Win32 side of a shell in a Windows pseudo console: the calls looked up
// at run time, the start (pipes, console, attribute list, process), the
// synchronous read loop, the exit wait and the closing. Qt-free; the session
// object around it owns the threads and the signals.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <atomic>
#include <string>

using ConPtyCreateFn = HRESULT(WINAPI *)(COORD, HANDLE, HANDLE, DWORD, HPCON *);
using ConPtyResizeFn = HRESULT(WINAPI *)(HPCON, COORD);
using ConPtyCloseFn = void(WINAPI *)(HPCON);

struct ConPtyApi {
    ConPtyCreateFn create = nullptr;
    ConPtyResizeFn resize = nullptr;
    ConPtyCloseFn close = nullptr;
    bool resolved = false;
    // A missing resize only disables resizing.
    [[nodiscard]] bool available() const { return create && close; }
};

// Filled once per process from the already loaded kernel32.dll.
[[nodiscard]] const ConPtyApi &conPtyApi();

struct ConPtyHandles {
    HPCON console = nullptr;
    HANDLE outputRead = INVALID_HANDLE_VALUE;
    HANDLE inputWrite = INVALID_HANDLE_VALUE;
    HANDLE process = nullptr;
    HANDLE thread = nullptr;
    HANDLE reader = nullptr;
    LPPROC_THREAD_ATTRIBUTE_LIST attributes = nullptr;
};

enum class ConPtyStep {
    None,
    Pipe,
    CreateConsole,
    OutOfMemory,
    AttributeList,
    CreateProcess,
};

struct ConPtyFailure {
    ConPtyStep step = ConPtyStep::None;
    DWORD error = 0;
    HRESULT result = S_OK;
};

// Pipes, a console of cols x rows, and `commandLine` started in it in
// `workingDirectory` (none when empty), with no handles inherited and the
// program's environment. On success the attribute list is already freed;
// on failure nothing is left open and `failure` names the step.
[[nodiscard]] bool conPtyStart(const std::wstring &commandLine, const std::wstring &workingDirectory, short cols,
                               short rows, ConPtyHandles *handles, ConPtyFailure *failure);

// For a start that failed midway: closes and frees everything held, on the
// calling thread (no reader or waiter exists yet).
void conPtyAbandon(ConPtyHandles *handles);

// Cancels the reader's pending read and closes both pipe ends. True when
// handles remain that conPtyCloseRest must wait for and close.
[[nodiscard]] bool conPtyClosePipes(ConPtyHandles *handles);

// The blocking rest of a close, for a thread of its own: the process gets
// 400 ms, is terminated and gets 800 ms more; the reader 1500 ms; then the
// console, the primary thread and the attribute list are released.
void conPtyCloseRest(ConPtyHandles handles);

void conPtyResize(HPCON console, int cols, int rows);

[[nodiscard]] bool conPtyWrite(HANDLE inputWrite, const char *bytes, DWORD size, DWORD *error);

// Reads up to 8192 bytes at a time until `stop`, an error or the end, and
// hands each read to `deliver`.
using ConPtyDeliver = void (*)(void *context, const char *bytes, DWORD size);
void conPtyReadLoop(HANDLE outputRead, const std::atomic<bool> &stop, ConPtyDeliver deliver, void *context);

// A duplicate of the process handle that can only wait and read the exit
// code, or null; the waiter owns it.
[[nodiscard]] HANDLE conPtyWaitHandle(HANDLE process);

// Waits for the end, reads the exit code (0 when that fails) and closes the
// duplicate.
[[nodiscard]] DWORD conPtyWaitExit(HANDLE waitHandle);

// The system's text for an error code, trimmed; empty when it has none.
[[nodiscard]] std::wstring conPtyErrorText(DWORD code);
