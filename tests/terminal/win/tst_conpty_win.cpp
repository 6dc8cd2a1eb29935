// A shell in a pseudo console under wine. cmd.exe's rows (echo, "exit 3"
// typed) need the console as its standard handles, which wine does not give
// a child of a pseudo console; a console program that opens CONIN$ and
// CONOUT$ itself shows the same path (writes, the read loop, a resize, the
// exit code through the waiter, a stop) under wine as well.

#include "core/terminal/conpty_win.h"
#include "tests/win/smoke.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

// Shared between the reader thread, the waiter thread and the test's own thread: `mutex` guards
// the text, and `changed` is signalled for new output as well as for the reported exit. The text
// only grows, so an offset taken earlier stays valid.
struct Sink {
    std::mutex mutex;
    std::condition_variable changed;
    std::string text;
    int reads = 0;
};

// Called on the reader thread. A piece may end in the middle of a word, which is why searches run
// over the gathered text and not over single pieces.
void deliver(void *context, const char *bytes, DWORD size)
{
    auto *sink = static_cast<Sink *>(context);
    std::lock_guard<std::mutex> lock(sink->mutex);
    sink->text.append(bytes, size);
    ++sink->reads;
    sink->changed.notify_all();
}

// For messages only: each unit from 128 up becomes one '?'.
std::string narrow(const std::wstring &text)
{
    std::string out;
    for (wchar_t c : text)
        out += c < 128 ? char(c) : '?';
    return out;
}

std::wstring ownPath()
{
    wchar_t buffer[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
    return std::wstring(buffer, n);
}

// GetTempPathW ends its result with a backslash; cutting it lets a caller append "\\name" without
// doubling it. On failure the length is 0 and the folder comes back empty.
std::wstring tempFolder()
{
    wchar_t buffer[MAX_PATH];
    const DWORD n = GetTempPathW(MAX_PATH, buffer);
    std::wstring folder(buffer, n);
    while (!folder.empty() && (folder.back() == L'\\' || folder.back() == L'/'))
        folder.pop_back();
    return folder;
}

// The threads capture `this`, so a Shell has to stay where it is until close() has joined them.
struct Shell {
    ConPtyHandles handles;
    Sink sink;
    std::atomic<bool> stop{false};
    std::thread reader;
    // Null when no wait handle was had; then no waiter thread runs, `reports` stays 0 and
    // waitEnd() runs into its timeout.
    HANDLE waiter = nullptr;
    std::thread waiting;
    std::atomic<int> reports{0};
    std::atomic<DWORD> exitCode{0};

    bool start(const std::wstring &line, const std::wstring &folder, short cols, short rows, ConPtyFailure *failure)
    {
        // Like the GUI program, which has no standard handles to pass on.
        const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
        const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
        const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
        // These handles belong to the whole process, so they are cleared just for the start and
        // put back before its result is looked at, on failure too.
        SetStdHandle(STD_INPUT_HANDLE, nullptr);
        SetStdHandle(STD_OUTPUT_HANDLE, nullptr);
        SetStdHandle(STD_ERROR_HANDLE, nullptr);
        const bool started = conPtyStart(line, folder, cols, rows, &handles, failure);
        SetStdHandle(STD_INPUT_HANDLE, in);
        SetStdHandle(STD_OUTPUT_HANDLE, out);
        SetStdHandle(STD_ERROR_HANDLE, err);
        if (!started)
            return false;
        reader = std::thread([this] { conPtyReadLoop(handles.outputRead, stop, deliver, &sink); });
        waiter = conPtyWaitHandle(handles.process);
        if (waiter) {
            waiting = std::thread([this] {
                // The code is stored before the count goes up, so whoever sees `reports` above 0
                // reads the final exit code.
                exitCode = conPtyWaitExit(waiter);
                ++reports;
                // The count changes outside the lock. Taking the lock before notifying keeps the
                // signal from falling between another thread's test of its condition and its going
                // to sleep.
                std::lock_guard<std::mutex> lock(sink.mutex);
                sink.changed.notify_all();
            });
        }
        return true;
    }

    void write(const char *text)
    {
        // A failed write is not reported here; it shows as a missing answer in the wait that
        // follows.
        DWORD error = 0;
        (void)conPtyWrite(handles.inputWrite, text, DWORD(strlen(text)), &error);
    }

    // Until the text holds `needle` or the shell has ended.
    bool waitFor(const std::string &needle, int seconds = 30)
    {
        std::unique_lock<std::mutex> lock(sink.mutex);
        // An exit ends the wait early, so a dead shell costs no full timeout. The text is searched
        // once more afterwards, since the wait may have ended for that reason alone.
        sink.changed.wait_for(lock, std::chrono::seconds(seconds),
                              [&] { return sink.text.find(needle) != std::string::npos || reports > 0; });
        return sink.text.find(needle) != std::string::npos;
    }

    // Asks the console program for its size and waits for the new answer.
    std::string askSize()
    {
        std::unique_lock<std::mutex> lock(sink.mutex);
        // Searching from here on skips the answer to an earlier "size", which would hide a resize.
        const size_t asked = sink.text.size();
        // Released while writing, so the reader can go on delivering output in the meantime.
        lock.unlock();
        write("size\r\n");
        lock.lock();
        size_t at = std::string::npos;
        sink.changed.wait_for(lock, std::chrono::seconds(30), [&] {
            at = sink.text.find("size=", asked);
            // The ';' shows the answer is whole; without it a piece such as "size=20x" could be
            // taken for the size.
            return (at != std::string::npos && sink.text.find(';', at) != std::string::npos) || reports > 0;
        });
        if (at == std::string::npos)
            return {};
        // For "size=20x8;" at offset 0 the ';' is at 9, so 9 - 0 - 5 = 4 characters from offset 5
        // give "20x8".
        return sink.text.substr(at + 5, sink.text.find(';', at) - at - 5);
    }

    bool waitEnd(int seconds = 30)
    {
        std::unique_lock<std::mutex> lock(sink.mutex);
        return sink.changed.wait_for(lock, std::chrono::seconds(seconds), [&] { return reports > 0; });
    }

    // The session's close: the pipes at once, the rest on a closer thread.
    void close()
    {
        // Raised before the pipes are closed, so a read loop woken by the closing finds it set.
        stop = true;
        ConPtyHandles rest = handles;
        // Emptied so that the destructor, running after an explicit close(), does not close the
        // same handles twice.
        handles = ConPtyHandles{};
        if (conPtyClosePipes(&rest)) {
            std::thread closer([rest] { conPtyCloseRest(rest); });
            closer.join();
        }
        // Not joinable when the start failed or close() has already run.
        if (reader.joinable())
            reader.join();
        if (waiting.joinable())
            waiting.join();
    }

    // Destroying a std::thread that is still joinable ends the program, so every way out of a row
    // passes through close().
    ~Shell() { close(); }
};

// The console program the non-cmd rows run: reads lines from CONIN$, answers
// "size" with its window size and "exit N" by ending with N, echoes the rest.
int consoleChild()
{
    // These names open the console itself, whatever the standard handles are.
    HANDLE in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
    HANDLE out = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
    const auto say = [out](const std::string &text) {
        DWORD written = 0;
        WriteFile(out, text.data(), DWORD(text.size()), &written, nullptr);
    };
    say("child-ready\r\n");
    std::string line;
    char c = 0;
    DWORD n = 0;
    while (ReadFile(in, &c, 1, &n, nullptr) && n == 1) {
        if (c != '\r' && c != '\n') {
            line += c;
            continue;
        }
        // The blank is part of the prefix: "exit 3" ends with 3, while a bare "exit" is echoed
        // like other text.
        if (line.rfind("exit ", 0) == 0)
            return std::atoi(line.c_str() + 5);
        if (line == "size") {
            // The window's edges are inclusive: columns 0 to 19 make 19 - 0 + 1 = 20.
            CONSOLE_SCREEN_BUFFER_INFO info{};
            GetConsoleScreenBufferInfo(out, &info);
            say(smokeFormat("size=%dx%d;\r\n", info.srWindow.Right - info.srWindow.Left + 1,
                            info.srWindow.Bottom - info.srWindow.Top + 1));
        } else if (!line.empty()) {
            // The prefix tells this answer from the console's own echo of the typed line.
            say("got-" + line + "\r\n");
        }
        // Of "\r\n" the CR ends the line and the LF then finds it empty, which gives no answer.
        line.clear();
    }
    // Reached when the input ends or fails, and distinct from the 3 the rows ask for.
    return 99;
}

} // namespace

int main(int argc, char **argv)
{
    // Comes before any check, because the console rows start this same executable as their child.
    if (argc > 1 && std::string(argv[1]) == "--console-child")
        return consoleChild();

    Smoke smoke;
    const ConPtyApi &api = conPtyApi();
    smoke.check("the pseudo-console calls resolve", api.resolved && api.available() && api.resize != nullptr);
    smoke.check("the same table on every use", &conPtyApi() == &api);
    smoke.check("an error code has a system text", !conPtyErrorText(ERROR_FILE_NOT_FOUND).empty());
    const std::wstring child = L"\"" + ownPath() + L"\" --console-child";

    std::printf("cmd.exe\n");
    {
        Shell shell;
        ConPtyFailure failure;
        const bool started = shell.start(L"\"cmd.exe\"", tempFolder(), 80, 25, &failure);
        smoke.check("  starts in a pseudo console", started, smokeFormat("step %d error %lu", int(failure.step),
                                                                         failure.error));
        if (started) {
            // cmd.exe expands %OS%, so the awaited text cannot come from the mere echo of the
            // typed line.
            shell.write("echo vorlex-%OS%-echo\r\n");
            smoke.checkOrWine("  echo comes back through the read loop", shell.waitFor("vorlex-Windows_NT-echo"),
                              "cmd.exe does not get the console as its standard handles");
            shell.write("exit 3\r\n");
            const bool ended = shell.waitEnd();
            smoke.checkOrWine("  a typed exit 3 is reported once", ended && shell.reports == 1 && shell.exitCode == 3,
                              smokeFormat("exit code %lu", (unsigned long)shell.exitCode));
        }
    }
    {
        Shell shell;
        ConPtyFailure failure;
        if (smoke.check("  /c exit 3 starts", shell.start(L"\"cmd.exe\" /d /c exit 3", tempFolder(), 80, 25, &failure)))
            smoke.check("  its exit 3 is reported once", shell.waitEnd() && shell.reports == 1 && shell.exitCode == 3,
                        smokeFormat("exit code %lu", (unsigned long)shell.exitCode));
    }

    std::printf("a console program\n");
    {
        Shell shell;
        ConPtyFailure failure;
        if (smoke.check("  starts in a console of 20 by 8", shell.start(child, tempFolder(), 20, 8, &failure),
                        smokeFormat("step %d error %lu", int(failure.step), failure.error))) {
            smoke.check("  its output comes through the read loop", shell.waitFor("child-ready"));
            shell.write("hello\r\n");
            smoke.check("  a write reaches it", shell.waitFor("got-hello"));
            smoke.check("  the console is 20 by 8", shell.askSize() == "20x8", shell.sink.text);
            conPtyResize(shell.handles.console, 100, 30);
            const bool resizes = shell.askSize() == "100x30";
            smoke.checkOrWine("  a resize to 100 by 30 reaches it", resizes, "the size stays as created");
            conPtyResize(shell.handles.console, 5, 2);
            const std::string clamped = shell.askSize();
            // The smallest size expected equals the size at creation. Where resizing does nothing,
            // "20x8" would match without proving the limit, so that case is reported as wine's.
            if (resizes || !smoke.underWine())
                smoke.check("  a resize to 5 by 2 gives 20 by 8", clamped == "20x8", clamped);
            else
                smoke.checkOrWine("  a resize to 5 by 2 gives 20 by 8", false, "resizing has no effect");
            shell.write("exit 3\r\n");
            smoke.check("  a typed exit 3 is reported once", shell.waitEnd() && shell.reports == 1 && shell.exitCode == 3,
                        smokeFormat("exit code %lu, %d reports", (unsigned long)shell.exitCode, int(shell.reports)));
        }
    }

    std::printf("stop a running console program\n");
    {
        Shell shell;
        ConPtyFailure failure;
        if (smoke.check("  starts", shell.start(child, tempFolder(), 80, 25, &failure))) {
            smoke.check("  ready", shell.waitFor("child-ready"));
            // Without a number the child does not obey this, so it is the termination below that
            // ends it.
            shell.write("exit\r\n");
            TerminateProcess(shell.handles.process, 1);
            const DWORD before = GetTickCount();
            shell.close();
            // The unsigned difference stays right when the tick count wraps around.
            smoke.check("  the reader, the waiter and the closer finish", GetTickCount() - before < 20000);
            // close() has joined the waiter, so the count is final without another wait.
            smoke.check("  the end is reported once", shell.reports == 1);
        }
    }

    std::printf("a folder that does not exist\n");
    {
        Shell shell;
        ConPtyFailure failure;
        const bool started = shell.start(L"\"cmd.exe\"", tempFolder() + L"\\vorlex-no-such-folder\\x", 80, 25,
                                         &failure);
        smoke.check("  the start fails at CreateProcessW", !started && failure.step == ConPtyStep::CreateProcess,
                    smokeFormat("step %d", int(failure.step)));
        smoke.check("  with the system's text", !conPtyErrorText(failure.error).empty(),
                    smokeFormat("error %lu: %s", failure.error, narrow(conPtyErrorText(failure.error)).c_str()));
        // The empty value differs by member: the pipe ends use INVALID_HANDLE_VALUE, the others
        // null.
        smoke.check("  and nothing left open", shell.handles.console == nullptr
                                                   && shell.handles.outputRead == INVALID_HANDLE_VALUE
                                                   && shell.handles.inputWrite == INVALID_HANDLE_VALUE
                                                   && shell.handles.process == nullptr
                                                   && shell.handles.attributes == nullptr);
    }
    return smoke.finish();
}
