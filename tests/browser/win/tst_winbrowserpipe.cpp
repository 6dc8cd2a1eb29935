// The browser's DevTools pipe and start on Windows against a stand-in
// browser: this program started again with --stub, which reads NUL-ended
// messages from its descriptor 3 and answers on descriptor 4 as Chromium
// does. The start is the one the engine's process modifier makes: the NUL
// device as descriptors 0 to 2, the pipe's ends as 3 and 4, hidden.

#include "core/browser/browserpipe_win.h"
#include "tests/win/smoke.h"

#include <io.h>
#include <shellapi.h>

#include <cstdlib>
#include <string>

namespace {

// "پروفایل مرورگر" with blanks around it.
const wchar_t kPersian[] = L" \x067E\x0631\x0648\x0641\x0627\x06CC\x0644 \x0645\x0631\x0648\x0631\x06AF\x0631 ";

// Two lower-case digits for each byte, so that a path full of backslashes, blanks and Persian
// letters passes through a JSON reply and through valueAfter, which stops at a quote, comma or
// brace. "A\" becomes "415c".
std::string hexOf(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // Taken as unsigned: where char is signed, a UTF-8 byte such as 0xD9 would be negative and
    // index before the table. Here it gives 13 and 9, so "d9".
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Converts in two calls, the first of which just measures. The length is passed explicitly, so no
// ending NUL is counted or written, and empty input stays empty.
std::string utf8(const std::wstring &wide)
{
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), int(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string out(std::size_t(size > 0 ? size : 0), '\0');
    if (size > 0)
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), int(wide.size()), out.data(), size, nullptr, nullptr);
    return out;
}

// Reads one value by plain search, not as a JSON parser: the key must be followed directly by its
// colon, and the value ends at the first quote, comma or brace. For "id" in {"id":7,...} the key
// is found at 1, the value starts at 1 + 2 + 3 = 6, and "7" is returned. A missing key gives an
// empty string.
std::string valueAfter(const std::string &text, const std::string &key)
{
    const std::size_t at = text.find("\"" + key + "\":");
    if (at == std::string::npos)
        return {};
    std::size_t start = at + key.size() + 3;
    if (start < text.size() && text[start] == '"')
        ++start;
    std::size_t end = start;
    while (end < text.size() && text[end] != '"' && text[end] != ',' && text[end] != '}')
        ++end;
    return text.substr(start, end - start);
}

// Makes a single WriteFile call and counts a partial write as a failure, since half a message
// would spoil the NUL framing for the reader.
bool writeAll(HANDLE handle, const std::string &bytes)
{
    DWORD written = 0;
    return WriteFile(handle, bytes.data(), DWORD(bytes.size()), &written, nullptr) && written == bytes.size();
}

// The stand-in browser. Modes: echo (answers every message with its id, its
// working folder and what its descriptors are), exit (ends at once), silent
// (reads nothing, answers nothing), parent (starts a silent child, names it,
// then waits).
int runStub(const std::wstring &mode, const std::wstring &foreign)
{
    // Parent and child agree on descriptor numbers, not on handle values, so the handles are
    // looked up from 3 and 4.
    const HANDLE in = reinterpret_cast<HANDLE>(_get_osfhandle(3));
    const HANDLE out = reinterpret_cast<HANDLE>(_get_osfhandle(4));
    if (mode == L"exit")
        return 0;
    if (mode == L"silent") {
        // Keeps the process and its inherited pipe ends alive without reading or writing, so the
        // parent sees neither data nor an end until the process is terminated.
        Sleep(INFINITE);
        return 0;
    }
    if (mode == L"parent") {
        wchar_t self[MAX_PATH];
        GetModuleFileNameW(nullptr, self, MAX_PATH);
        // The path is quoted because it may hold blanks, and it comes first so that --stub lands
        // in argv[1], where main looks for it. The string is not const because CreateProcessW may
        // write into the command line.
        std::wstring line = L"\"" + std::wstring(self) + L"\" --stub silent";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info{};
        // Nothing is inherited here, so the grandchild holds no end of the pipe. It has no tie to
        // the test but its process id.
        if (!CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                            &info))
            return 3;
        // The NUL is added as a string of length one: appended as a C literal it would count as
        // empty, and the reader would wait for the end of the message.
        writeAll(out, smokeFormat("{\"child\":%lu}", info.dwProcessId) + std::string(1, '\0'));
        Sleep(INFINITE);
        return 0;
    }
    // Checked after the other modes because they can do without the pipe: the silent child of
    // parent mode is started with no descriptors 3 and 4.
    if (in == INVALID_HANDLE_VALUE || out == INVALID_HANDLE_VALUE)
        return 2;
    wchar_t cwd[MAX_PATH * 2] = {};
    GetCurrentDirectoryW(MAX_PATH * 2, cwd);
    // The NUL device is a character device to GetFileType, while a pipe or a disk file would give
    // another type and turn the flag to 0.
    const bool stdinIsDevice = GetFileType(reinterpret_cast<HANDLE>(_get_osfhandle(0))) == FILE_TYPE_CHAR;
    const bool stdoutIsDevice = GetFileType(reinterpret_cast<HANDLE>(_get_osfhandle(1))) == FILE_TYPE_CHAR;
    DWORD flags = 0;
    // An inherited handle keeps its number in the child, so the parent's value can be tried here
    // as it is: the query succeeds if that number is an open handle in this process. Without the
    // argument the flag stays 0.
    const bool foreignInherited =
        !foreign.empty() && GetHandleInformation(reinterpret_cast<HANDLE>(std::wcstoull(foreign.c_str(), nullptr, 10)), &flags);
    std::string pending;
    char buffer[4096];
    DWORD got = 0;
    // ReadFile fails or gives 0 bytes once the parent has closed its end. That is the way out of
    // echo mode, with exit code 0.
    while (ReadFile(in, buffer, sizeof buffer, &got, nullptr) && got > 0) {
        pending.append(buffer, got);
        std::size_t end;
        // One read may bring several messages or part of one. After {"id":8}, a NUL and {"id": the
        // loop answers 8 once and leaves {"id": in pending, until a later read brings 9} and its
        // NUL.
        while ((end = pending.find('\0')) != std::string::npos) {
            const std::string message = pending.substr(0, end);
            pending.erase(0, end + 1);
            const std::string reply =
                smokeFormat("{\"id\":%s,\"result\":{\"cwd\":\"%s\",\"nulIn\":%d,\"nulOut\":%d,\"foreign\":%d,"
                            "\"console\":%d}}",
                            valueAfter(message, "id").c_str(), hexOf(utf8(cwd)).c_str(), stdinIsDevice,
                            stdoutIsDevice, foreignInherited, GetConsoleWindow() != nullptr);
            if (!writeAll(out, reply + std::string(1, '\0')))
                return 4;
        }
    }
    return 0;
}

// Owns the started process and its two handles. In the tests it is declared after the pipe and so
// destroyed before it, which means an early return leaves no stub running.
struct Stub {
    bool started = false;
    DWORD error = 0;
    PROCESS_INFORMATION info{};
    ~Stub()
    {
        if (!started)
            return;
        // A wait of 0 ms just asks whether the process still runs.
        if (WaitForSingleObject(info.hProcess, 0) == WAIT_TIMEOUT)
            TerminateProcess(info.hProcess, 1);
        // TerminateProcess returns before the process is gone, so its end is waited for, 10 s at
        // most, before the handles are dropped.
        WaitForSingleObject(info.hProcess, 10000);
        CloseHandle(info.hThread);
        CloseHandle(info.hProcess);
    }
};

// As QProcess runs CreateProcessW, with what the engine's modifier puts in.
void startStub(Stub *stub, BrowserPipeWin &pipe, const std::wstring &mode, const std::wstring &workDir = {},
               const std::wstring &extra = {})
{
    BrowserStartWin start;
    // On failure started stays false and the cause is in stub->error, which the caller's first
    // check prints.
    if (!start.prepare(pipe.childReadEnd(), pipe.childWriteEnd(), &stub->error))
        return;
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    // The extra argument and its blank are added only when there is one, so argc is 3 without it
    // and 4 with it, as main expects.
    std::wstring line = L"\"" + std::wstring(self) + L"\" --stub " + mode + (extra.empty() ? L"" : L" " + extra);
    start.allowInheritance();
    stub->started = CreateProcessW(self, line.data(), nullptr, nullptr, TRUE,
                                   BrowserStartWin::creationFlags(CREATE_UNICODE_ENVIRONMENT), nullptr,
                                   workDir.empty() ? nullptr : workDir.c_str(), start.startupInfo(), &stub->info);
    // Read before closeChildEnds, whose own system calls could replace the error code.
    if (!stub->started)
        stub->error = GetLastError();
    // The parent gives up its copies of the child's ends, after a failed start too. While a copy
    // of the write end stayed open here, the stub's exit would not end the stream and reads would
    // go on waiting.
    pipe.closeChildEnds();
}

// Reads until one whole message is there or the pipe ends; empty on neither
// within 20 s.
std::string readMessage(BrowserPipeWin &pipe, std::string *buffer)
{
    // One deadline for the whole message, so that an answer arriving in small pieces cannot
    // stretch the wait.
    const ULONGLONG deadline = GetTickCount64() + 20000;
    for (;;) {
        // Looked for before any read: an earlier read may have brought two answers, and the second
        // is then already in the buffer. What follows the NUL is kept for the next call, so
        // callers pass the same buffer again.
        const std::size_t end = buffer->find('\0');
        if (end != std::string::npos) {
            std::string message = buffer->substr(0, end);
            buffer->erase(0, end + 1);
            return message;
        }
        const ULONGLONG now = GetTickCount64();
        // The time is compared first, since the subtraction is unsigned and would wrap past the
        // deadline to a huge wait.
        if (now >= deadline || pipe.read(buffer, DWORD(deadline - now), nullptr) == BrowserPipeWin::ReadResult::Ended)
            return {};
    }
}

bool sendMessage(BrowserPipeWin &pipe, const std::string &text)
{
    const std::string bytes = text + std::string(1, '\0');
    return pipe.write(bytes.data(), bytes.size(), 10000);
}

void roundTrip(Smoke &smoke)
{
    BrowserPipeWin pipe;
    DWORD error = 0;
    smoke.check("the pipe is made", pipe.create(&error), browserWinErrorText(error));
    // An inheritable handle that has nothing to do with the pipe. A start that passed on every
    // inheritable handle would give it to the stub, which gets its number as the extra argument
    // and reports on it.
    HANDLE foreign = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetHandleInformation(foreign, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    Stub stub;
    startStub(&stub, pipe, L"echo", {}, std::to_wstring(reinterpret_cast<std::uintptr_t>(foreign)));
    if (!smoke.check("the stub starts hidden", stub.started, browserWinErrorText(stub.error)))
        return;
    std::string buffer;
    smoke.check("a message is written", sendMessage(pipe, "{\"id\":7,\"method\":\"Browser.getVersion\"}"));
    const std::string reply = readMessage(pipe, &buffer);
    smoke.check("the answer carries the message's id", valueAfter(reply, "id") == "7", reply);
    smoke.check("descriptors 0 and 1 are the NUL device",
                valueAfter(reply, "nulIn") == "1" && valueAfter(reply, "nulOut") == "1", reply);
    smoke.check("no handle but the five is inherited", valueAfter(reply, "foreign") == "0", reply);
    // Wine opens no console window for anybody: shown on Windows only.
    smoke.checkOrWine("no console window", valueAfter(reply, "console") == "0", reply);
    // Two at once, the second split across writes, come back in order.
    const std::string two = std::string("{\"id\":8}") + '\0' + "{\"id\":";
    // Written straight to the pipe, because sendMessage would put a NUL after the half message and
    // end it too early.
    smoke.check("a message and a half are written", pipe.write(two.data(), two.size(), 10000));
    smoke.check("the rest is written", sendMessage(pipe, "9}"));
    const std::string eight = readMessage(pipe, &buffer);
    const std::string nine = readMessage(pipe, &buffer);
    smoke.check("both answers come in order", valueAfter(eight, "id") == "8" && valueAfter(nine, "id") == "9",
                eight + " / " + nine);
    // What a notifier waits on: the pending read's event, set by an answer.
    std::string none;
    // A read with 0 ms returns at once, yet leaves a read pending whose event is still unset. The
    // next checks rest on that state.
    smoke.check("nothing more is there", pipe.read(&none, 0, nullptr) == BrowserPipeWin::ReadResult::TimedOut
                                             && WaitForSingleObject(pipe.readEvent(), 0) == WAIT_TIMEOUT);
    smoke.check("a message for the notifier is written", sendMessage(pipe, "{\"id\":10}"));
    // Waits on the event alone, without calling read, as an event loop would. The poll after it
    // must then find the data already there.
    smoke.check("the read event is set by the answer", WaitForSingleObject(pipe.readEvent(), 20000) == WAIT_OBJECT_0);
    smoke.check("the answer is there without a wait", pipe.read(&none, 0, nullptr) == BrowserPipeWin::ReadResult::Data
                                                          && valueAfter(none, "id") == "10", none);
    // Another engine's pipe beside this one gets names of its own.
    BrowserPipeWin second;
    smoke.check("a second pipe is made beside the first", second.create(&error), browserWinErrorText(error));
    CloseHandle(foreign);
    // Must come before the wait: the stub leaves its loop when its read fails, and with our end
    // open it would sit in ReadFile for the full 20 s.
    pipe.close();
    smoke.check("closing our end ends the stub", WaitForSingleObject(stub.info.hProcess, 20000) == WAIT_OBJECT_0);
}

void wakeEndsTheWait(Smoke &smoke)
{
    BrowserPipeWin pipe;
    DWORD error = 0;
    smoke.check("the pipe for the wake is made", pipe.create(&error), browserWinErrorText(error));
    Stub stub;
    startStub(&stub, pipe, L"echo");
    if (!smoke.check("the stub for the wake starts", stub.started, browserWinErrorText(stub.error)))
        return;
    // An auto-reset event: the wait that it ends also resets it. The second read below would
    // return Woken again if the signal had stayed.
    const HANDLE wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    SetEvent(wake);
    std::string buffer;
    const ULONGLONG before = GetTickCount64();
    const auto woken = pipe.read(&buffer, 60000, wake);
    const ULONGLONG took = GetTickCount64() - before;
    // The 30 s bound lies well below the 60 s wait, so a slow machine passes while a wait that ran
    // its full time does not.
    smoke.check("a set wake ends a 60 s wait at once", woken == BrowserPipeWin::ReadResult::Woken && took < 30000,
                smokeFormat("result %d after %llu ms", int(woken), took));
    smoke.check("the wake is taken by the wait",
                pipe.read(&buffer, 200, wake) == BrowserPipeWin::ReadResult::TimedOut && buffer.empty());
    // Data that came while a wake was set: the data is not lost.
    smoke.check("a message is written beside a wake", sendMessage(pipe, "{\"id\":3}"));
    SetEvent(wake);
    const ULONGLONG deadline = GetTickCount64() + 20000;
    // A read may return for the wake with no data yet, so its result is ignored and reading goes
    // on until the NUL is there or 20 s are over.
    while (buffer.find('\0') == std::string::npos && GetTickCount64() < deadline)
        (void)pipe.read(&buffer, 1000, wake);
    smoke.check("the answer is read after the wake", valueAfter(buffer, "id") == "3", buffer);
    CloseHandle(wake);
}

void stubEndEndsThePipe(Smoke &smoke)
{
    BrowserPipeWin pipe;
    DWORD error = 0;
    smoke.check("the pipe for the end is made", pipe.create(&error), browserWinErrorText(error));
    Stub stub;
    startStub(&stub, pipe, L"exit");
    if (!smoke.check("the stub that ends starts", stub.started, browserWinErrorText(stub.error)))
        return;
    std::string buffer;
    BrowserPipeWin::ReadResult result = BrowserPipeWin::ReadResult::TimedOut;
    const ULONGLONG deadline = GetTickCount64() + 20000;
    // The result starts as TimedOut to enter the loop, and single timeouts are passed over, since
    // the stub may need a while to start and exit.
    while (result != BrowserPipeWin::ReadResult::Ended && GetTickCount64() < deadline)
        result = pipe.read(&buffer, 1000, nullptr);
    smoke.check("the stub's end is the end of the stream", result == BrowserPipeWin::ReadResult::Ended && pipe.ended());
    // A caller that waits on the event and not in read would otherwise not learn that the browser
    // has gone.
    smoke.check("the end sets the read event", WaitForSingleObject(pipe.readEvent(), 0) == WAIT_OBJECT_0);
    smoke.check("a write after the end fails", !sendMessage(pipe, "{\"id\":1}"));
}

void silentStubTimesOut(Smoke &smoke)
{
    BrowserPipeWin pipe;
    DWORD error = 0;
    smoke.check("the pipe for the silent stub is made", pipe.create(&error), browserWinErrorText(error));
    Stub stub;
    startStub(&stub, pipe, L"silent");
    if (!smoke.check("the silent stub starts", stub.started, browserWinErrorText(stub.error)))
        return;
    std::string buffer;
    smoke.check("a wait with no answer times out", pipe.read(&buffer, 300, nullptr) == BrowserPipeWin::ReadResult::TimedOut
                                                       && buffer.empty());
    // Far more than the pipe holds, and nobody reads it.
    const std::string big(8 << 20, 'x');
    const ULONGLONG before = GetTickCount64();
    // 8 << 20 is 8,388,608 bytes. The sleeping stub holds its read end open, so the write can
    // neither finish nor break and has to give up after its 1000 ms.
    const bool written = pipe.write(big.data(), big.size(), 1000);
    const ULONGLONG took = GetTickCount64() - before;
    smoke.check("a write nobody takes times out", !written && took < 30000, smokeFormat("after %llu ms", took));
}

void treeKill(Smoke &smoke)
{
    BrowserPipeWin pipe;
    DWORD error = 0;
    smoke.check("the pipe for the tree is made", pipe.create(&error), browserWinErrorText(error));
    Stub stub;
    startStub(&stub, pipe, L"parent");
    if (!smoke.check("the stub with a child starts", stub.started, browserWinErrorText(stub.error)))
        return;
    // Taken while stub.info.hProcess is open, which keeps Windows from giving the process id to
    // another process.
    const HANDLE pin = pinBrowserProcess(stub.info.dwProcessId);
    std::string buffer;
    const std::string named = readMessage(pipe, &buffer);
    // A missing or unreadable answer becomes 0, and then no process is opened and the next check
    // fails with the text received.
    const DWORD childPid = DWORD(std::strtoul(valueAfter(named, "child").c_str(), nullptr, 10));
    // Opened before the kill, while the id still belongs to the child. SYNCHRONIZE is for the
    // wait, PROCESS_TERMINATE for the clean-up below.
    const HANDLE child = childPid ? OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, childPid) : nullptr;
    smoke.check("the stub names its child", child != nullptr, named);
    smoke.check("the tree kill runs while the stub runs", killBrowserTree(pin, stub.info.dwProcessId));
    // Wine 8's taskkill knows no /T and ends nothing: shown on Windows only.
    const bool stubEnded = WaitForSingleObject(stub.info.hProcess, smoke.underWine() ? 3000 : 20000) == WAIT_OBJECT_0;
    smoke.checkOrWine("the stub is ended", stubEnded);
    if (child) {
        // If the stub itself was not ended there is nothing to wait for, so the child is just
        // asked for its state.
        const bool childEnded = WaitForSingleObject(child, stubEnded ? 20000 : 0) == WAIT_OBJECT_0;
        smoke.checkOrWine("its child is ended with it", childEnded);
        // The Stub destructor ends the stub alone, and this child sleeps without limit.
        if (!childEnded)
            TerminateProcess(child, 1);
        CloseHandle(child);
    }
    if (pin)
        CloseHandle(pin);
}

void endedStubIsNotKilled(Smoke &smoke)
{
    BrowserPipeWin pipe;
    DWORD error = 0;
    smoke.check("the pipe for the ended stub is made", pipe.create(&error), browserWinErrorText(error));
    Stub stub;
    startStub(&stub, pipe, L"exit");
    if (!smoke.check("the stub that ends by itself starts", stub.started, browserWinErrorText(stub.error)))
        return;
    const HANDLE pin = pinBrowserProcess(stub.info.dwProcessId);
    smoke.check("the stub ends by itself", WaitForSingleObject(stub.info.hProcess, 20000) == WAIT_OBJECT_0);
    // A process id can pass to an unrelated process once the ended one is fully released, so a
    // kill by id has to be refused when the pinned process has ended.
    smoke.check("no taskkill for an ended stub", !killBrowserTree(pin, stub.info.dwProcessId));
    smoke.check("no taskkill without a process", !killBrowserTree(nullptr, stub.info.dwProcessId));
    if (pin)
        CloseHandle(pin);
}

void persianWorkingFolder(Smoke &smoke)
{
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    // The process id keeps runs apart. It also stands behind the last blank of the name, which
    // Windows would cut off at the end of a path.
    const std::wstring folder = std::wstring(temp) + L"vorlex" + kPersian + std::to_wstring(GetCurrentProcessId());
    CreateDirectoryW(folder.c_str(), nullptr);
    BrowserPipeWin pipe;
    DWORD error = 0;
    smoke.check("the pipe for the profile is made", pipe.create(&error), browserWinErrorText(error));
    {
        Stub stub;
        startStub(&stub, pipe, L"echo", folder);
        if (smoke.check("the stub starts in the profile folder", stub.started, browserWinErrorText(stub.error))) {
            std::string buffer;
            (void)sendMessage(pipe, "{\"id\":1}");
            const std::string reply = readMessage(pipe, &buffer);
            smoke.check("the working folder is the Persian profile with blanks",
                        valueAfter(reply, "cwd") == hexOf(utf8(folder)), reply);
        }
        // Closed inside the block so the stub can leave its loop. The Stub destructor then waits
        // for its end before the folder is removed, as a running process keeps its working folder
        // in use.
        pipe.close();
    }
    RemoveDirectoryW(folder.c_str());
}

} // namespace

int main()
{
    int argc = 0;
    wchar_t **argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    // Decided before any test runs: a stub that fell through would run the tests itself and start
    // more stubs. The arguments come from the wide command line, so they do not pass through a
    // code page.
    if (argc >= 3 && std::wstring(argv[1]) == L"--stub")
        return runStub(argv[2], argc >= 4 ? argv[3] : L"");
    Smoke smoke;
    roundTrip(smoke);
    wakeEndsTheWait(smoke);
    stubEndEndsThePipe(smoke);
    silentStubTimesOut(smoke);
    treeKill(smoke);
    endedStubIsNotKilled(smoke);
    persianWorkingFolder(smoke);
    return smoke.finish();
}
