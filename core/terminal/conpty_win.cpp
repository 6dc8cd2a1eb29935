#include "core/terminal/conpty_win.h"

#include <mutex>

namespace {

void closeValid(HANDLE *handle)
{
    if (*handle != INVALID_HANDLE_VALUE && *handle != nullptr)
        CloseHandle(*handle);
    *handle = INVALID_HANDLE_VALUE;
}

void freeAttributes(LPPROC_THREAD_ATTRIBUTE_LIST *attributes)
{
    if (!*attributes)
        return;
    DeleteProcThreadAttributeList(*attributes);
    HeapFree(GetProcessHeap(), 0, *attributes);
    *attributes = nullptr;
}

bool fail(ConPtyFailure *failure, ConPtyStep step, DWORD error, HRESULT result = S_OK)
{
    failure->step = step;
    failure->error = error;
    failure->result = result;
    return false;
}

} // namespace

const ConPtyApi &conPtyApi()
{
    static ConPtyApi api;
    static std::once_flag once;
    std::call_once(once, [] {
        api.resolved = true;
        const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
        if (!kernel)
            return;
        api.create = reinterpret_cast<ConPtyCreateFn>(
            reinterpret_cast<void *>(GetProcAddress(kernel, "CreatePseudoConsole")));
        api.resize = reinterpret_cast<ConPtyResizeFn>(
            reinterpret_cast<void *>(GetProcAddress(kernel, "ResizePseudoConsole")));
        api.close = reinterpret_cast<ConPtyCloseFn>(
            reinterpret_cast<void *>(GetProcAddress(kernel, "ClosePseudoConsole")));
    });
    return api;
}

bool conPtyStart(const std::wstring &commandLine, const std::wstring &workingDirectory, short cols, short rows,
                 ConPtyHandles *handles, ConPtyFailure *failure)
{
    *failure = ConPtyFailure{};
    const ConPtyApi &api = conPtyApi();
    if (!api.available())
        return fail(failure, ConPtyStep::CreateConsole, ERROR_PROC_NOT_FOUND, E_NOTIMPL);

    SECURITY_ATTRIBUTES attributes{};
    attributes.nLength = sizeof attributes;
    attributes.bInheritHandle = FALSE;
    HANDLE inputRead = INVALID_HANDLE_VALUE;
    HANDLE inputWrite = INVALID_HANDLE_VALUE;
    HANDLE outputRead = INVALID_HANDLE_VALUE;
    HANDLE outputWrite = INVALID_HANDLE_VALUE;
    if (!CreatePipe(&inputRead, &inputWrite, &attributes, 0))
        return fail(failure, ConPtyStep::Pipe, GetLastError());
    if (!CreatePipe(&outputRead, &outputWrite, &attributes, 0)) {
        const DWORD error = GetLastError();
        closeValid(&inputRead);
        closeValid(&inputWrite);
        return fail(failure, ConPtyStep::Pipe, error);
    }

    HPCON console = nullptr;
    const HRESULT created = api.create(COORD{cols, rows}, inputRead, outputWrite, 0, &console);
    // The console holds its own references to these ends.
    closeValid(&inputRead);
    closeValid(&outputWrite);
    if (FAILED(created) || !console) {
        closeValid(&outputRead);
        closeValid(&inputWrite);
        return fail(failure, ConPtyStep::CreateConsole, 0, created);
    }
    handles->console = console;
    handles->outputRead = outputRead;
    handles->inputWrite = inputWrite;

    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    handles->attributes = size ? static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(HeapAlloc(GetProcessHeap(), 0, size))
                               : nullptr;
    if (!handles->attributes) {
        conPtyAbandon(handles);
        return fail(failure, ConPtyStep::OutOfMemory, ERROR_NOT_ENOUGH_MEMORY);
    }
    if (!InitializeProcThreadAttributeList(handles->attributes, 1, 0, &size)) {
        const DWORD error = GetLastError();
        HeapFree(GetProcessHeap(), 0, handles->attributes);
        handles->attributes = nullptr;
        conPtyAbandon(handles);
        return fail(failure, ConPtyStep::AttributeList, error);
    }
    if (!UpdateProcThreadAttribute(handles->attributes, 0, PROC_THREAD_ATTRIBUTE_PSEUDOCONSOLE, handles->console,
                                   sizeof(HPCON), nullptr, nullptr)) {
        const DWORD error = GetLastError();
        conPtyAbandon(handles);
        return fail(failure, ConPtyStep::AttributeList, error);
    }

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.lpAttributeList = handles->attributes;
    std::wstring line = commandLine;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, EXTENDED_STARTUPINFO_PRESENT, nullptr,
                        workingDirectory.empty() ? nullptr : workingDirectory.c_str(), &startup.StartupInfo,
                        &info)) {
        const DWORD error = GetLastError();
        conPtyAbandon(handles);
        return fail(failure, ConPtyStep::CreateProcess, error);
    }
    handles->process = info.hProcess;
    handles->thread = info.hThread;
    freeAttributes(&handles->attributes);
    return true;
}

void conPtyAbandon(ConPtyHandles *handles)
{
    closeValid(&handles->outputRead);
    closeValid(&handles->inputWrite);
    if (handles->console && conPtyApi().close)
        conPtyApi().close(handles->console);
    handles->console = nullptr;
    freeAttributes(&handles->attributes);
    if (handles->thread)
        CloseHandle(handles->thread);
    handles->thread = nullptr;
    if (handles->process) {
        TerminateProcess(handles->process, 1);
        CloseHandle(handles->process);
    }
    handles->process = nullptr;
}

bool conPtyClosePipes(ConPtyHandles *handles)
{
    if (handles->outputRead != INVALID_HANDLE_VALUE) {
        // Also ends the reader's synchronous ReadFile.
        CancelIoEx(handles->outputRead, nullptr);
        closeValid(&handles->outputRead);
    }
    closeValid(&handles->inputWrite);
    return handles->process || handles->thread || handles->reader || handles->console || handles->attributes;
}

void conPtyCloseRest(ConPtyHandles handles)
{
    if (handles.process) {
        if (WaitForSingleObject(handles.process, 400) == WAIT_TIMEOUT) {
            TerminateProcess(handles.process, 1);
            WaitForSingleObject(handles.process, 800);
        }
        CloseHandle(handles.process);
    }
    if (handles.reader) {
        WaitForSingleObject(handles.reader, 1500);
        CloseHandle(handles.reader);
    }
    if (handles.console && conPtyApi().close)
        conPtyApi().close(handles.console);
    if (handles.thread)
        CloseHandle(handles.thread);
    freeAttributes(&handles.attributes);
}

void conPtyResize(HPCON console, int cols, int rows)
{
    const ConPtyApi &api = conPtyApi();
    if (!console || !api.resize)
        return;
    const SHORT x = SHORT(cols < 20 ? 20 : (cols > 32767 ? 32767 : cols));
    const SHORT y = SHORT(rows < 8 ? 8 : (rows > 32767 ? 32767 : rows));
    api.resize(console, COORD{x, y});
}

bool conPtyWrite(HANDLE inputWrite, const char *bytes, DWORD size, DWORD *error)
{
    DWORD written = 0;
    if (WriteFile(inputWrite, bytes, size, &written, nullptr))
        return true;
    if (error)
        *error = GetLastError();
    return false;
}

void conPtyReadLoop(HANDLE outputRead, const std::atomic<bool> &stop, ConPtyDeliver deliver, void *context)
{
    char buffer[8192];
    while (!stop.load()) {
        DWORD read = 0;
        if (!ReadFile(outputRead, buffer, sizeof buffer, &read, nullptr) || read == 0)
            return;
        deliver(context, buffer, read);
    }
}

HANDLE conPtyWaitHandle(HANDLE process)
{
    HANDLE duplicate = nullptr;
    if (!process
        || !DuplicateHandle(GetCurrentProcess(), process, GetCurrentProcess(), &duplicate,
                            SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, 0))
        return nullptr;
    return duplicate;
}

DWORD conPtyWaitExit(HANDLE waitHandle)
{
    WaitForSingleObject(waitHandle, INFINITE);
    DWORD code = 0;
    if (!GetExitCodeProcess(waitHandle, &code))
        code = 0;
    CloseHandle(waitHandle);
    return code;
}

std::wstring conPtyErrorText(DWORD code)
{
    wchar_t *buffer = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
        reinterpret_cast<wchar_t *>(&buffer), 0, nullptr);
    std::wstring text;
    if (length && buffer)
        text.assign(buffer, length);
    if (buffer)
        LocalFree(buffer);
    const size_t first = text.find_first_not_of(L" \t\r\n");
    if (first == std::wstring::npos)
        return {};
    const size_t last = text.find_last_not_of(L" \t\r\n");
    return text.substr(first, last - first + 1);
}
