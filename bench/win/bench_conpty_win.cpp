// 100 MB of text through the pseudo-console read loop beside `cmd /c type`
// of the same file into a plain pipe, under wine or on Windows:
//   tests/win/runwine.sh run build/win/prefix 1 build/win/build/bench_conpty_win.exe [MB]
// (the prefix comes from the win_prefix test). The writer opens CONOUT$
// itself, since wine does not hand a pseudo console's child the console as
// its standard output.

#include "core/terminal/conpty_win.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

// Exactly 1 MiB of text, used for both the file and the console writer so that the two runs carry
// the same load. The line is 78 bytes long: 13444 copies give 1048632 bytes, and the last 56 are
// cut off, so a block ends mid-line and the next one carries that line on.
std::string block()
{
    std::string line = "the quick brown fox jumps over the lazy dog 0123456789 abcdefghij klmnopqrst\r\n";
    std::string out;
    while (out.size() < (1u << 20))
        out += line;
    out.resize(1u << 20);
    return out;
}

// The call returns the length without the terminator, so the string is built from that count.
std::wstring ownPath()
{
    wchar_t buffer[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
    return std::wstring(buffer, n);
}

// The child's side of the console run: main comes here when it is started with --writer.
int writer(int megabytes)
{
    HANDLE out = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
    const std::string data = block();
    for (int i = 0; i < megabytes; ++i) {
        DWORD written = 0;
        WriteFile(out, data.data(), DWORD(data.size()), &written, nullptr);
    }
    return 0;
}

struct Count {
    unsigned long long bytes = 0;
};

// Called by conPtyReadLoop for what it reads; the text itself is dropped and just its size is
// added to the Count passed as context.
void count(void *context, const char *, DWORD size)
{
    static_cast<Count *>(context)->bytes += size;
}

// Returns the seconds from before the start of the child until the reader has ended, or -1 if the
// child could not be started.
double throughConPty(int megabytes, unsigned long long *received)
{
    // The path is quoted because it may hold spaces; for 100 MB the line ends in --writer 100.
    const std::wstring line = L"\"" + ownPath() + L"\" --writer " + std::to_wstring(megabytes);
    const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    // Emptied just for the start, so that the child is not given this process's own standard
    // handles instead of the console. They are put back before the result is tested, so a failed
    // start restores them too.
    SetStdHandle(STD_INPUT_HANDLE, nullptr);
    SetStdHandle(STD_OUTPUT_HANDLE, nullptr);
    ConPtyHandles handles;
    ConPtyFailure failure;
    const auto begin = Clock::now();
    const bool started = conPtyStart(line, L"", 120, 30, &handles, &failure);
    SetStdHandle(STD_INPUT_HANDLE, in);
    SetStdHandle(STD_OUTPUT_HANDLE, out);
    if (!started)
        return -1;
    Count counted;
    std::atomic<bool> stop{false};
    // A thread function takes one pointer, so the three values it needs travel together.
    struct Args {
        HANDLE pipe;
        std::atomic<bool> *stop;
        Count *counted;
    } args{handles.outputRead, &stop, &counted};
    // The reader has to run while the child writes: with nobody emptying the pipe, the output
    // would stall and the wait for the process below would not end.
    HANDLE reader = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
            auto *a = static_cast<Args *>(p);
            conPtyReadLoop(a->pipe, *a->stop, count, a->counted);
            return 0;
        },
        &args, 0, nullptr);
    WaitForSingleObject(handles.process, INFINITE);
    // The console's last frame, then the end of the pipe.
    conPtyApi().close(handles.console);
    // Cleared because it is closed already, and the same struct goes to the cleanup calls below.
    handles.console = nullptr;
    WaitForSingleObject(reader, 30000);
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    CloseHandle(reader);
    stop = true;
    (void)conPtyClosePipes(&handles);
    conPtyCloseRest(handles);
    *received = counted.bytes;
    return seconds;
}

// Returns the seconds from before the start of cmd until its output is read and it has ended, or
// -1 on a failed start.
double throughPipe(const std::wstring &file, unsigned long long *received)
{
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE read = nullptr;
    HANDLE write = nullptr;
    if (!CreatePipe(&read, &write, &inherit, 0))
        return -1;
    // Both ends were created inheritable; cmd should get the write end alone.
    SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
    // Not const, since CreateProcessW may write into the command line it is given.
    std::wstring line = L"cmd.exe /d /c type \"" + file + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = write;
    startup.hStdError = write;
    PROCESS_INFORMATION info{};
    const auto begin = Clock::now();
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                        &info))
        return -1;
    // While this process still held a write end, ReadFile would wait for more after cmd had ended,
    // and the loop below would not finish.
    CloseHandle(write);
    static char buffer[8192];
    DWORD n = 0;
    unsigned long long total = 0;
    while (ReadFile(read, buffer, sizeof buffer, &n, nullptr) && n > 0)
        total += n;
    WaitForSingleObject(info.hProcess, INFINITE);
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    CloseHandle(info.hProcess);
    CloseHandle(info.hThread);
    CloseHandle(read);
    *received = total;
    return seconds;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 2 && std::string(argv[1]) == "--writer")
        return writer(std::atoi(argv[2]));
    // No argument means 100, and 250 means 250; text such as abc reads as 0 and is raised to 1.
    const int megabytes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;

    wchar_t folder[MAX_PATH];
    GetTempPathW(MAX_PATH, folder);
    // GetTempPathW ends the folder with a backslash, so the name is simply added.
    const std::wstring file = std::wstring(folder) + L"vorlex-bench-conpty.txt";
    {
        // Opened without sharing, so it must be closed before cmd can read the file.
        HANDLE out = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        const std::string data = block();
        for (int i = 0; i < megabytes; ++i) {
            DWORD written = 0;
            WriteFile(out, data.data(), DWORD(data.size()), &written, nullptr);
        }
        CloseHandle(out);
    }

    unsigned long long pipeBytes = 0;
    unsigned long long consoleBytes = 0;
    const double pipe = throughPipe(file, &pipeBytes);
    const double console = throughConPty(megabytes, &consoleBytes);
    DeleteFileW(file.c_str());
    if (pipe < 0 || console < 0) {
        std::printf("a run failed to start (pipe %.3f, pseudo console %.3f)\n", pipe, console);
        return 1;
    }
    // Both rates divide the size asked for, not the bytes read, because the console sends its own
    // rendering of the text. 100 MB in 4 s shows as 25.0 MB/s.
    const double mb = double(megabytes);
    std::printf("cmd /c type to a pipe:   %8.3f s  %8.1f MB/s  (%llu bytes read)\n", pipe, mb / pipe, pipeBytes);
    std::printf("pseudo-console reader:   %8.3f s  %8.1f MB/s  (%llu bytes read, the console's rendering)\n",
                console, mb / console, consoleBytes);
    // Above 1 the pseudo console is the slower one: 6 s against 4 s gives 1.50.
    std::printf("ratio (pseudo console time / pipe time): %.2f\n", console / pipe);
    return 0;
}
