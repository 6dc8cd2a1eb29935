#include "core/browser/browserpipe_win.h"

#include "core/browser/browserlaunchplan.h"

#include <sddl.h>

#include <algorithm>
#include <atomic>

static_assert(sizeof(HANDLE) == 8, "the handle block carries 64-bit handles");

namespace {

constexpr DWORD kPipeBuffer = 1 << 16;
constexpr DWORD kReadChunk = 1 << 20;
constexpr DWORD kWriteChunk = 1 << 20;

void closeHandle(HANDLE *handle)
{
    if (*handle && *handle != INVALID_HANDLE_VALUE)
        CloseHandle(*handle);
    *handle = INVALID_HANDLE_VALUE;
}

// "D:P(A;;GA;;;<our SID>)": this user alone, nothing inherited from above.
PSECURITY_DESCRIPTOR ownerOnlyDescriptor()
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return nullptr;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> user(size ? size : 1);
    LPWSTR sid = nullptr;
    const bool known = GetTokenInformation(token, TokenUser, user.data(), size, &size)
                       && ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER *>(user.data())->User.Sid, &sid);
    CloseHandle(token);
    if (!known)
        return nullptr;
    const std::wstring sddl = L"D:P(A;;GA;;;" + std::wstring(sid) + L")";
    LocalFree(sid);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr))
        return nullptr;
    return descriptor;
}

std::wstring freshPipeName()
{
    static std::atomic<unsigned> counter{0};
    LARGE_INTEGER now{};
    QueryPerformanceCounter(&now);
    return L"\\\\.\\pipe\\vorlex-devtools-" + std::to_wstring(GetCurrentProcessId()) + L"-"
           + std::to_wstring(counter.fetch_add(1)) + L"-" + std::to_wstring(now.QuadPart);
}

// One way of the pipe: our overlapped end and the child's plain one, joined.
// A name somebody made first fails (first instance); one instance only, so
// nobody joins after us, and the joined end must be our own process.
bool makeOneWay(bool toChild, PSECURITY_DESCRIPTOR descriptor, HANDLE *ours, HANDLE *theirs, DWORD *error)
{
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    for (int attempt = 0; attempt < 8; ++attempt) {
        const std::wstring name = freshPipeName();
        const DWORD access = (toChild ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND) | FILE_FLAG_OVERLAPPED
                             | FILE_FLAG_FIRST_PIPE_INSTANCE;
        const HANDLE server = CreateNamedPipeW(name.c_str(), access,
                                               PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT
                                                   | PIPE_REJECT_REMOTE_CLIENTS,
                                               1, kPipeBuffer, kPipeBuffer, 0, &attributes);
        if (server == INVALID_HANDLE_VALUE) {
            *error = GetLastError();
            if (*error == ERROR_ACCESS_DENIED || *error == ERROR_PIPE_BUSY)
                continue;
            return false;
        }
        const HANDLE client = CreateFileW(name.c_str(), toChild ? GENERIC_READ : GENERIC_WRITE, 0, nullptr,
                                          OPEN_EXISTING, 0, nullptr);
        if (client == INVALID_HANDLE_VALUE) {
            *error = GetLastError();
            CloseHandle(server);
            return false;
        }
        OVERLAPPED connect{};
        connect.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        // Our client came first, so it reports "already connected".
        const bool connected = ConnectNamedPipe(server, &connect);
        const DWORD connectError = connected ? ERROR_SUCCESS : GetLastError();
        const bool joined = connected || connectError == ERROR_PIPE_CONNECTED;
        if (!joined) {
            *error = connectError == ERROR_IO_PENDING ? ERROR_PIPE_NOT_CONNECTED : connectError;
            if (connectError == ERROR_IO_PENDING) {
                // Over before `connect` goes out of scope.
                CancelIoEx(server, &connect);
                DWORD ignored = 0;
                GetOverlappedResult(server, &connect, &ignored, TRUE);
            }
        }
        if (connect.hEvent)
            CloseHandle(connect.hEvent);
        ULONG clientPid = 0;
        if (joined && (!GetNamedPipeClientProcessId(server, &clientPid) || clientPid != GetCurrentProcessId()))
            *error = ERROR_ACCESS_DENIED;
        else if (joined) {
            *ours = server;
            *theirs = client;
            return true;
        }
        CloseHandle(client);
        CloseHandle(server);
        return false;
    }
    return false;
}

} // namespace

BrowserPipeWin::~BrowserPipeWin()
{
    close();
    closeChildEnds();
    if (m_readOv.hEvent)
        CloseHandle(m_readOv.hEvent);
    if (m_writeOv.hEvent)
        CloseHandle(m_writeOv.hEvent);
}

bool BrowserPipeWin::create(DWORD *error)
{
    DWORD ignored = 0;
    if (!error)
        error = &ignored;
    *error = 0;
    if (isOpen() || m_childRead != INVALID_HANDLE_VALUE) {
        *error = ERROR_ALREADY_EXISTS;
        return false;
    }
    if (!m_readOv.hEvent)
        m_readOv.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!m_writeOv.hEvent)
        m_writeOv.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!m_readOv.hEvent || !m_writeOv.hEvent) {
        *error = GetLastError();
        return false;
    }
    const PSECURITY_DESCRIPTOR descriptor = ownerOnlyDescriptor();
    if (!descriptor) {
        *error = GetLastError() ? GetLastError() : ERROR_INVALID_SECURITY_DESCR;
        return false;
    }
    const bool made = makeOneWay(true, descriptor, &m_toChild, &m_childRead, error)
                      && makeOneWay(false, descriptor, &m_fromChild, &m_childWrite, error);
    LocalFree(descriptor);
    if (!made) {
        close();
        closeChildEnds();
        return false;
    }
    m_ended = false;
    m_chunk.resize(kReadChunk);
    return true;
}

void BrowserPipeWin::closeChildEnds()
{
    closeHandle(&m_childRead);
    closeHandle(&m_childWrite);
}

void BrowserPipeWin::startRead()
{
    if (m_pending || m_ended || m_fromChild == INVALID_HANDLE_VALUE)
        return;
    // A read that completes at once is reported through the overlapped
    // result as well; either way it is taken by `harvest`.
    if (ReadFile(m_fromChild, m_chunk.data(), DWORD(m_chunk.size()), nullptr, &m_readOv)
        || GetLastError() == ERROR_IO_PENDING) {
        m_pending = true;
        return;
    }
    m_ended = true;
    // A notifier on the event hears of the end too.
    SetEvent(m_readOv.hEvent);
}

void BrowserPipeWin::harvest(std::string *out, bool *got)
{
    while (m_pending) {
        DWORD count = 0;
        if (!GetOverlappedResult(m_fromChild, &m_readOv, &count, FALSE)) {
            if (GetLastError() == ERROR_IO_INCOMPLETE)
                return;
            m_pending = false;
            m_ended = true;
            return;
        }
        m_pending = false;
        if (count > 0) {
            out->append(m_chunk.data(), count);
            *got = true;
        }
        startRead();
    }
}

BrowserPipeWin::ReadResult BrowserPipeWin::read(std::string *out, DWORD waitMs, HANDLE wake)
{
    if (!isOpen())
        return ReadResult::Ended;
    bool got = false;
    startRead();
    harvest(out, &got);
    if (got)
        return ReadResult::Data;
    if (m_ended)
        return ReadResult::Ended;
    if (waitMs == 0)
        return ReadResult::TimedOut;
    const HANDLE waits[2]{m_readOv.hEvent, wake};
    const DWORD woke = WaitForMultipleObjects(wake ? 2 : 1, waits, FALSE, waitMs);
    if (woke == WAIT_OBJECT_0 + 1)
        return ReadResult::Woken;
    if (woke == WAIT_TIMEOUT)
        return ReadResult::TimedOut;
    // Data and a wake together: the wake is taken as well, and the caller
    // lets queued work run after handling the data.
    if (wake)
        WaitForSingleObject(wake, 0);
    harvest(out, &got);
    if (got)
        return ReadResult::Data;
    return m_ended ? ReadResult::Ended : ReadResult::TimedOut;
}

bool BrowserPipeWin::write(const char *data, std::size_t size, DWORD timeoutMs)
{
    if (!isOpen())
        return false;
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    std::size_t done = 0;
    while (done < size) {
        const DWORD chunk = DWORD(std::min<std::size_t>(size - done, kWriteChunk));
        if (!WriteFile(m_toChild, data + done, chunk, nullptr, &m_writeOv)) {
            if (GetLastError() != ERROR_IO_PENDING)
                return false;
            const ULONGLONG now = GetTickCount64();
            const DWORD left = now >= deadline ? 0 : DWORD(deadline - now);
            if (WaitForSingleObject(m_writeOv.hEvent, left) != WAIT_OBJECT_0) {
                CancelIoEx(m_toChild, &m_writeOv);
                DWORD cancelled = 0;
                GetOverlappedResult(m_toChild, &m_writeOv, &cancelled, TRUE);
                return false;
            }
        }
        DWORD written = 0;
        if (!GetOverlappedResult(m_toChild, &m_writeOv, &written, FALSE) || written == 0)
            return false;
        done += written;
    }
    return true;
}

void BrowserPipeWin::close()
{
    if (m_pending && m_fromChild != INVALID_HANDLE_VALUE) {
        // The read must be over before its buffer can go.
        CancelIoEx(m_fromChild, &m_readOv);
        DWORD count = 0;
        GetOverlappedResult(m_fromChild, &m_readOv, &count, TRUE);
    }
    m_pending = false;
    closeHandle(&m_toChild);
    closeHandle(&m_fromChild);
}

BrowserStartWin::~BrowserStartWin()
{
    if (m_listReady)
        DeleteProcThreadAttributeList(reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(m_attributes.data()));
    for (HANDLE &nul : m_nul)
        closeHandle(&nul);
}

bool BrowserStartWin::prepare(HANDLE childRead, HANDLE childWrite, DWORD *error)
{
    DWORD ignored = 0;
    if (!error)
        error = &ignored;
    if (m_listReady || childRead == INVALID_HANDLE_VALUE || childWrite == INVALID_HANDLE_VALUE) {
        *error = ERROR_INVALID_PARAMETER;
        return false;
    }
    for (int i = 0; i < 3; ++i) {
        m_nul[i] = CreateFileW(L"NUL", i == 0 ? GENERIC_READ : GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
        if (m_nul[i] == INVALID_HANDLE_VALUE) {
            *error = GetLastError();
            return false;
        }
    }
    m_inherited[0] = m_nul[0];
    m_inherited[1] = m_nul[1];
    m_inherited[2] = m_nul[2];
    m_inherited[3] = childRead;
    m_inherited[4] = childWrite;
    std::vector<CrtHandle> handles;
    for (int i = 0; i < 5; ++i)
        handles.push_back({std::uint64_t(reinterpret_cast<std::uintptr_t>(m_inherited[i])),
                           i < 3 ? CrtHandleKind::Device : CrtHandleKind::Pipe});
    m_block = crtHandleBlock(handles);

    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    m_attributes.resize(size);
    const auto list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(m_attributes.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) {
        *error = GetLastError();
        return false;
    }
    m_listReady = true;
    if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, m_inherited, sizeof m_inherited,
                                   nullptr, nullptr)) {
        *error = GetLastError();
        return false;
    }
    m_info = {};
    m_info.StartupInfo.cb = sizeof m_info;
    m_info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    m_info.StartupInfo.hStdInput = m_nul[0];
    m_info.StartupInfo.hStdOutput = m_nul[1];
    m_info.StartupInfo.hStdError = m_nul[2];
    m_info.StartupInfo.cbReserved2 = WORD(m_block.size());
    m_info.StartupInfo.lpReserved2 = m_block.data();
    m_info.lpAttributeList = list;
    return true;
}

void BrowserStartWin::allowInheritance()
{
    for (HANDLE handle : m_inherited) {
        if (handle && handle != INVALID_HANDLE_VALUE)
            SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    }
}

HANDLE pinBrowserProcess(DWORD pid)
{
    if (pid == 0)
        return nullptr;
    return OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
}

bool killBrowserTree(HANDLE pin, DWORD pid)
{
    const bool runs = pin && WaitForSingleObject(pin, 0) == WAIT_TIMEOUT;
    if (!browserTreeKillAllowed(pin != nullptr, runs, pid))
        return false;
    wchar_t system[MAX_PATH] = {};
    const UINT length = GetSystemDirectoryW(system, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return false;
    // By its full path: a taskkill planted in the working folder or on the
    // search path is never run.
    const std::wstring program = std::wstring(system) + L"\\taskkill.exe";
    std::wstring line = L"taskkill.exe";
    for (const std::wstring &argument : browserTreeKillArguments(pid))
        line += L" " + argument;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, system,
                        &startup, &info))
        return false;
    WaitForSingleObject(info.hProcess, INFINITE);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return true;
}

std::string browserWinErrorText(DWORD error)
{
    wchar_t *text = nullptr;
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM
                                            | FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, error, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
    std::wstring wide = length && text ? std::wstring(text, length) : L"error " + std::to_wstring(error);
    if (text)
        LocalFree(text);
    while (!wide.empty() && (wide.back() == L'\r' || wide.back() == L'\n' || wide.back() == L' '))
        wide.pop_back();
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), int(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string utf8(std::size_t(size > 0 ? size : 0), '\0');
    if (size > 0)
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), int(wide.size()), utf8.data(), size, nullptr, nullptr);
    return utf8;
}
