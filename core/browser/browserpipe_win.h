#pragma once

// The Win32 side of the browser's DevTools pipe and of its process. Two
// overlapped named pipes, one each way: the browser reads commands from its
// descriptor 3 and writes replies to its descriptor 4, which its C runtime
// takes from the start's handle block. Overlapped ends let one thread wait
// on data and on a wake event together, and give writes a time-out, with no
// reader thread. Qt-free.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>
#include <vector>

class BrowserPipeWin final {
public:
    enum class ReadResult {
        Data,
        Woken,
        TimedOut,
        Ended,
    };

    BrowserPipeWin() = default;
    ~BrowserPipeWin();
    BrowserPipeWin(const BrowserPipeWin &) = delete;
    BrowserPipeWin &operator=(const BrowserPipeWin &) = delete;

    // Makes both pipes under fresh names, open to this user alone and to no
    // other machine, each already joined by the end the child gets. False
    // with the Win32 error in `error`.
    [[nodiscard]] bool create(DWORD *error);
    // The child's ends: it reads the first (descriptor 3) and writes the
    // second (descriptor 4). Not inheritable until a start asks for it.
    [[nodiscard]] HANDLE childReadEnd() const { return m_childRead; }
    [[nodiscard]] HANDLE childWriteEnd() const { return m_childWrite; }
    // Once the child has them (or failed to start): its exit then ends our reads.
    void closeChildEnds();

    // Appends what has arrived to `out`. Waits up to `waitMs` first when
    // nothing is there, ending early when `wake` (an auto-reset event, may be
    // null) is set. Data already read is returned before the end is.
    [[nodiscard]] ReadResult read(std::string *out, DWORD waitMs, HANDLE wake);
    // The other side has closed its end.
    [[nodiscard]] bool ended() const { return m_ended; }
    // Set while read data waits to be taken (manual reset), for a notifier.
    [[nodiscard]] HANDLE readEvent() const { return m_readOv.hEvent; }

    // Writes all of `data`; false when the other side is gone or does not
    // take it within `timeoutMs` (part of it may have gone).
    [[nodiscard]] bool write(const char *data, std::size_t size, DWORD timeoutMs);

    [[nodiscard]] bool isOpen() const { return m_toChild != INVALID_HANDLE_VALUE; }
    void close();

private:
    // Starts the next read unless one is pending or the other side is gone.
    void startRead();
    void harvest(std::string *out, bool *got);

    HANDLE m_toChild = INVALID_HANDLE_VALUE;
    HANDLE m_fromChild = INVALID_HANDLE_VALUE;
    HANDLE m_childRead = INVALID_HANDLE_VALUE;
    HANDLE m_childWrite = INVALID_HANDLE_VALUE;
    OVERLAPPED m_readOv{};
    OVERLAPPED m_writeOv{};
    bool m_pending = false;
    bool m_ended = false;
    std::vector<char> m_chunk;
};

// What CreateProcessW needs so that the child's descriptors 0 to 2 are the
// NUL device and 3 and 4 the pipe's ends, and that it inherits those five
// handles and nothing else. Kept alive until the start has run.
class BrowserStartWin final {
public:
    BrowserStartWin() = default;
    ~BrowserStartWin();
    BrowserStartWin(const BrowserStartWin &) = delete;
    BrowserStartWin &operator=(const BrowserStartWin &) = delete;

    [[nodiscard]] bool prepare(HANDLE childRead, HANDLE childWrite, DWORD *error);
    // Right before CreateProcessW: the five handles become inheritable (the
    // list keeps them from any other child; the shorter they are, the less
    // another thread's start can take them along).
    void allowInheritance();
    [[nodiscard]] STARTUPINFOW *startupInfo() { return &m_info.StartupInfo; }
    // Hidden: no console window, for a console program either.
    [[nodiscard]] static DWORD creationFlags(DWORD given)
    {
        return given | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT;
    }

private:
    STARTUPINFOEXW m_info{};
    std::vector<unsigned char> m_block;
    std::vector<unsigned char> m_attributes;
    bool m_listReady = false;
    HANDLE m_nul[3]{INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE};
    HANDLE m_inherited[5]{};
};

// A handle to `pid` that keeps the id ours while it is open; null when the
// process is already gone. Taken right after the start, while the starter
// still holds its own.
[[nodiscard]] HANDLE pinBrowserProcess(DWORD pid);

// Ends `pid` and every process it started with taskkill from the system
// folder, hidden, waiting for it; only while `pin` shows the process still
// running. True when taskkill ran.
bool killBrowserTree(HANDLE pin, DWORD pid);

// The system's text of a Win32 error, UTF-8.
[[nodiscard]] std::string browserWinErrorText(DWORD error);
