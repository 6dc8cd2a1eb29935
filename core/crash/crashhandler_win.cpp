/*
 * Turns an unhandled Windows exception into a minidump and a JSON report. setPendingFolder() has
 * to run before install(), which derives the "kept" folder from it, registers the exception filter
 * and starts a reporter thread that sleeps until a fault. The filter leaves the exception pointers
 * and the thread id in globals, wakes the reporter and waits; without a reporter it calls
 * writeReport() itself. captureStackText() uses the same stack walker without any fault.
 */
#include "core/crash/crashhandler_win.h"

#include "core/crash/sehreport.h"

#include <windows.h>

#include <dbghelp.h>

#include <cstdio>
#include <cwchar>

using namespace CrashCapture;

namespace WinCrash {

namespace {

constexpr std::size_t kPendingDirChars = 512;
// Larger than the folder buffer so that the longest file name still fits: 511 characters of
// folder, 5 for "\kept" and up to 40 for "\win-", process id, tick and extension make 556.
constexpr std::size_t kPathChars = 640;
constexpr std::size_t kStackTextSize = 12288;
constexpr int kMaxFrames = 48;
constexpr DWORD kReporterStack = 512 * 1024;
constexpr ULONG kOverflowGuarantee = 64 * 1024;

wchar_t g_pendingDirW[kPendingDirChars];
ULONGLONG g_startTick64 = 0;
// writeReport() holds this lock while the stack walk briefly takes g_symLock. Keep that order;
// taking them the other way round elsewhere could deadlock.
SRWLOCK g_writeLock = SRWLOCK_INIT;
SRWLOCK g_symLock = SRWLOCK_INIT;
bool g_symReady = false;

// The hand-over to the reporter thread.
HANDLE g_reporterThread = nullptr;
HANDLE g_faultEvent = nullptr;
HANDLE g_doneEvent = nullptr;
// Plain variables are enough here: they are written before g_faultEvent is set and read after the
// wait on it returns.
EXCEPTION_POINTERS *g_faultPointers = nullptr;
DWORD g_faultThreadId = 0;

// Sets up DbgHelp once per process. The flag is set whatever SymInitialize returns, so a failed
// attempt is not repeated. Deferred loading puts off reading a module's symbols until an address
// in it is looked up.
void ensureSymInitialized()
{
    AcquireSRWLockExclusive(&g_symLock);
    if (!g_symReady) {
        SymSetOptions(SYMOPT_UNDNAME | SYMOPT_DEFERRED_LOADS | SYMOPT_LOAD_LINES);
        (void)SymInitialize(GetCurrentProcess(), nullptr, TRUE);
        g_symReady = true;
    }
    ReleaseSRWLockExclusive(&g_symLock);
}

// The last path component of a module's file, in UTF-8.
bool moduleName(HMODULE module, char *out, std::size_t size)
{
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(module, path, MAX_PATH);
    // A length equal to the buffer size means that the path was truncated, so its last component
    // cannot be relied on.
    if (length == 0 || length >= MAX_PATH)
        return false;
    const wchar_t *name = std::wcsrchr(path, L'\\');
    name = name ? name + 1 : path;
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, name, -1, out, int(size), nullptr, nullptr);
    return bytes > 0;
}

// Appends one line and keeps the buffer terminated. Control bytes other than tab are dropped, so a
// symbol or file name cannot break the line apart. With size 8 and an empty buffer, "abcdefghij"
// leaves "abcdefg", no newline and the final NUL.
void appendLine(char *out, std::size_t size, std::size_t *used, const char *line)
{
    char clean[512];
    std::size_t n = 0;
    for (std::size_t i = 0; line[i] != '\0' && n + 1 < sizeof clean; ++i) {
        const unsigned char c = static_cast<unsigned char>(line[i]);
        if (c >= 32 || c == '\t')
            clean[n++] = line[i];
    }
    for (std::size_t i = 0; i < n && *used + 1 < size; ++i)
        out[(*used)++] = clean[i];
    if (*used + 1 < size)
        out[(*used)++] = '\n';
    out[*used] = '\0';
}

void walkStackWithContext(const CONTEXT *context, HANDLE thread, char *out, std::size_t size)
{
    ensureSymInitialized();
    out[0] = '\0';
    std::size_t used = 0;
    // StackWalk64 changes the context as it unwinds, so it works on a copy and the caller's record
    // stays as it was at the fault.
    CONTEXT copy = *context;
    STACKFRAME64 frame{};
    // These register names exist only on x64, which matches the machine type passed to
    // StackWalk64.
    frame.AddrPC.Offset = copy.Rip;
    frame.AddrPC.Mode = AddrModeFlat;
    frame.AddrFrame.Offset = copy.Rbp;
    frame.AddrFrame.Mode = AddrModeFlat;
    frame.AddrStack.Offset = copy.Rsp;
    frame.AddrStack.Mode = AddrModeFlat;
    const HANDLE process = GetCurrentProcess();
    for (int i = 0; i < kMaxFrames; ++i) {
        if (!StackWalk64(IMAGE_FILE_MACHINE_AMD64, process, thread, &frame, &copy, nullptr, SymFunctionTableAccess64,
                         SymGetModuleBase64, nullptr)
            || frame.AddrPC.Offset == 0)
            break;
        const DWORD64 address = frame.AddrPC.Offset;
        const DWORD64 base = SymGetModuleBase64(process, address);
        char module[MAX_PATH * 3] = {};
        // On Windows a module handle is the module's base address, hence the cast. The name buffer
        // has three bytes per UTF-16 unit, the most that UTF-8 needs.
        const bool haveModule = base != 0 && moduleName(reinterpret_cast<HMODULE>(base), module, sizeof module);
        // SYMBOL_INFO ends in a one-character name array and the name runs on past it, so extra
        // room is reserved behind the struct.
        alignas(SYMBOL_INFO) char symbolSpace[sizeof(SYMBOL_INFO) + 256] = {};
        auto *symbol = reinterpret_cast<SYMBOL_INFO *>(symbolSpace);
        symbol->SizeOfStruct = sizeof(SYMBOL_INFO);
        symbol->MaxNameLen = 255;
        DWORD64 displacement = 0;
        const bool haveSymbol = SymFromAddr(process, address, &displacement, symbol);
        IMAGEHLP_LINE64 line{};
        line.SizeOfStruct = sizeof line;
        DWORD lineDisplacement = 0;
        const bool haveLine = haveSymbol && SymGetLineFromAddr64(process, address, &lineDisplacement, &line);
        const char *shownModule = haveModule ? module : "?";
        char text[512];
        // Four forms, from most to least detail, such as "# app.exe!run +0x1c (run.cpp:42)".
        // Without a symbol the offset from the module base is printed, which stays meaningful when
        // the module is loaded elsewhere next time.
        if (haveLine)
            std::snprintf(text, sizeof text, "# %s!%s +0x%llx (%s:%lu)", shownModule, symbol->Name,
                          static_cast<unsigned long long>(displacement), line.FileName,
                          static_cast<unsigned long>(line.LineNumber));
        else if (haveSymbol)
            std::snprintf(text, sizeof text, "# %s!%s +0x%llx @0x%llx", shownModule, symbol->Name,
                          static_cast<unsigned long long>(displacement), static_cast<unsigned long long>(address));
        else if (haveModule)
            std::snprintf(text, sizeof text, "# %s +0x%llx @0x%llx", module,
                          static_cast<unsigned long long>(address - base), static_cast<unsigned long long>(address));
        else
            std::snprintf(text, sizeof text, "# 0x%llx", static_cast<unsigned long long>(address));
        appendLine(out, size, &used, text);
        if (used + 1 >= size)
            break;
    }
}

struct FileSink {
    FILE *file;
    void put(const char *data, std::size_t size) { std::fwrite(data, 1, size, file); }
};

// Everything after the hand-over: on the reporter thread, or on the faulting
// thread when there is none.
void writeReport(EXCEPTION_POINTERS *pointers, DWORD threadId, HANDLE thread)
{
    // One report at a time: the stack buffer below is static and shared by all callers.
    AcquireSRWLockExclusive(&g_writeLock);
    SehFault fault;
    fault.processId = GetCurrentProcessId();
    fault.threadId = threadId;
    // This tick goes into both file names, so a dump and its report pair up: win-1234-567890.dmp
    // and win-1234-567890.json.
    fault.faultTick = GetTickCount64();
    fault.startTick = g_startTick64;

    wchar_t kept[kPathChars];
    std::swprintf(kept, kPathChars, L"%ls\\kept", g_pendingDirW);
    CreateDirectoryW(kept, nullptr);
    wchar_t dumpPath[kPathChars];
    std::swprintf(dumpPath, kPathChars, L"%ls\\win-%lu-%llu.dmp", kept, static_cast<unsigned long>(fault.processId),
                  static_cast<unsigned long long>(fault.faultTick));
    wchar_t reportPath[kPathChars];
    std::swprintf(reportPath, kPathChars, L"%ls\\win-%lu-%llu.json", g_pendingDirW,
                  static_cast<unsigned long>(fault.processId), static_cast<unsigned long long>(fault.faultTick));

    const HANDLE dump = CreateFileW(dumpPath, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (dump != INVALID_HANDLE_VALUE) {
        // FALSE says that the pointers are valid in the calling process, which is the one being
        // dumped.
        MINIDUMP_EXCEPTION_INFORMATION info{threadId, pointers, FALSE};
        fault.dumpWritten =
            MiniDumpWriteDump(GetCurrentProcess(), fault.processId, dump, MiniDumpWithIndirectlyReferencedMemory,
                              pointers ? &info : nullptr, nullptr, nullptr);
        // The file was opened without sharing, so the handle must be closed before a failed dump
        // can be deleted.
        CloseHandle(dump);
        if (!fault.dumpWritten)
            DeleteFileW(dumpPath);
    }

    // Static to keep 12 KB off the stack, which matters when the faulting thread writes the report
    // itself. The dump is already closed here, so a fault during the walk does not lose it.
    static char stack[kStackTextSize];
    stack[0] = '\0';
    if (pointers && pointers->ContextRecord)
        walkStackWithContext(pointers->ContextRecord, thread, stack, sizeof stack);
    if (stack[0] == '\0')
        std::snprintf(stack, sizeof stack, "stack capture unavailable");
    fault.stackText = stack;

    if (pointers && pointers->ExceptionRecord) {
        const EXCEPTION_RECORD *record = pointers->ExceptionRecord;
        fault.code = record->ExceptionCode;
        fault.address = reinterpret_cast<std::uint64_t>(record->ExceptionAddress);
        fault.parameterCount = record->NumberParameters;
        // For an access violation the first two parameters are the kind of access and the address
        // touched.
        for (DWORD i = 0; i < 2 && i < record->NumberParameters; ++i)
            fault.parameters[i] = record->ExceptionInformation[i];
    }
    const HMODULE image = GetModuleHandleW(nullptr);
    fault.imageBase = reinterpret_cast<std::uint64_t>(image);
    char module[MAX_PATH * 3] = "vorlex.exe";
    // A failed conversion may have altered the buffer, so the default name is written again.
    if (!moduleName(image, module, sizeof module))
        std::snprintf(module, sizeof module, "vorlex.exe");
    fault.module = module;

    if (FILE *file = _wfopen(reportPath, L"wb")) {
        FileSink sink{file};
        writeSehReport(sink, fault);
        std::fclose(file);
    }
    ReleaseSRWLockExclusive(&g_writeLock);
}

DWORD WINAPI reporterMain(void *)
{
    WaitForSingleObject(g_faultEvent, INFINITE);
    // The filter passes a thread id because GetCurrentThread() returns a pseudo-handle, which
    // would mean the reporter when used here.
    HANDLE thread = OpenThread(THREAD_GET_CONTEXT | THREAD_QUERY_INFORMATION, FALSE, g_faultThreadId);
    writeReport(g_faultPointers, g_faultThreadId, thread ? thread : GetCurrentThread());
    if (thread)
        CloseHandle(thread);
    // Signalled last, after the report file is closed, because the filter returns as soon as this
    // wakes it and the process then ends.
    SetEvent(g_doneEvent);
    return 0;
}

LONG WINAPI vorlexUnhandledExceptionFilter(EXCEPTION_POINTERS *pointers)
{
    // The first fault swaps 0 for 1 and goes on; later ones read 1 and pass, including a fault
    // raised while the report is being written.
    if (g_handling.exchange(1) != 0)
        return EXCEPTION_CONTINUE_SEARCH;
    // A stack overflow leaves this thread too little stack for the dump and
    // the walk: the reporter thread does them while this one waits.
    if (g_reporterThread) {
        // Both values must be stored before the event is set. The pointers refer to data on this
        // thread's stack, which stays valid while the thread waits below.
        g_faultPointers = pointers;
        g_faultThreadId = GetCurrentThreadId();
        SetEvent(g_faultEvent);
        // The limit is two minutes, so a reporter that hangs cannot keep the process alive
        // forever.
        WaitForSingleObject(g_doneEvent, 120000);
        return EXCEPTION_EXECUTE_HANDLER;
    }
    writeReport(pointers, GetCurrentThreadId(), GetCurrentThread());
    return EXCEPTION_EXECUTE_HANDLER;
}

} // namespace

void setPendingFolder(const wchar_t *folder)
{
    std::size_t i = 0;
    // Stops one short of the buffer size, so a longer folder is cut to 511 characters and the
    // terminator fits.
    for (; folder[i] != L'\0' && i + 1 < kPendingDirChars; ++i)
        g_pendingDirW[i] = folder[i];
    g_pendingDirW[i] = L'\0';
}

void install()
{
    wchar_t kept[kPathChars];
    std::swprintf(kept, kPathChars, L"%ls\\kept", g_pendingDirW);
    CreateDirectoryW(kept, nullptr);
    // A repeated install() keeps the first start time.
    if (g_startTick64 == 0)
        g_startTick64 = GetTickCount64();
    // Room for the exception's dispatch and the hand-over after an overflow
    // of this thread's stack.
    ULONG guarantee = kOverflowGuarantee;
    // The guarantee applies only to the thread that calls install().
    SetThreadStackGuarantee(&guarantee);
    SetUnhandledExceptionFilter(vorlexUnhandledExceptionFilter);
    // Done now so that the module list need not be loaded in the middle of a fault.
    ensureSymInitialized();
    // A second call starts no second reporter. Both events are manual-reset and begin unsignalled.
    // If an event or the thread cannot be created, the handle stays null and the filter writes the
    // report on the faulting thread.
    if (!g_reporterThread) {
        g_faultEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        g_doneEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (g_faultEvent && g_doneEvent)
            g_reporterThread = CreateThread(nullptr, kReporterStack, reporterMain, nullptr,
                                            STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    }
}

// Captures the calling thread, so the walk starts in this function. `size` must be at least 1,
// since the walker writes a terminator at once.
void captureStackText(char *out, std::size_t size)
{
    CONTEXT context{};
    context.ContextFlags = CONTEXT_FULL;
    RtlCaptureContext(&context);
    walkStackWithContext(&context, GetCurrentThread(), out, size);
}

} // namespace WinCrash
