/*
 * Wraps the Win32 and shell calls that delete, recycle, link, resolve and read entries by path.
 * Nothing is kept between calls: failures come back as values, mostly taken from the thread's
 * last-error code, so that code has to be read before another system call can replace it. Deletion
 * lists a folder completely, then works depth first and removes the folder last. Recycling goes
 * through a COM shell operation whose progress sink can veto it. For reading, openRegularFile
 * hands its handle to the caller, who passes it to readAt and fileSize and ends it with closeFile.
 */
#include "core/workspace/filesystem_win.h"

#include <windows.h>
#include <shobjidl.h>

#include <vector>

namespace WinFileSystem {

bool isReparsePoint(const std::wstring &path)
{
    const DWORD attributes = GetFileAttributesW(path.c_str());
    // INVALID_FILE_ATTRIBUTES has all bits set, so without the first test a missing entry would
    // pass as a reparse point.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

std::wstring finalPath(const std::wstring &path)
{
    // No access asked: folders open too, and so does a file another process
    // holds without sharing.
    const HANDLE handle = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return {};
    constexpr DWORD kCapacity = 32768;
    std::vector<wchar_t> buffer(kCapacity);
    const DWORD length = GetFinalPathNameByHandleW(handle, buffer.data(), kCapacity, 0);
    // Closed before the length is judged, so that both exits below leave no handle open.
    CloseHandle(handle);
    // On success the length leaves out the terminator, so 32767 is the most that fits. For a
    // longer path the call returns the size it needs, terminator included, which is at least
    // kCapacity, and the buffer holds no usable path.
    if (length < 1 || length >= kCapacity)
        return {};
    return std::wstring(buffer.data(), length);
}

namespace {
// Reads the thread's last error, so call it directly after the call that failed, with no other
// system call between.
Removal failed(bool folder)
{
    Removal removal;
    removal.ok = false;
    removal.error = GetLastError();
    removal.folder = folder;
    return removal;
}

// The names in a folder, read before anything in it goes.
bool folderNames(const std::wstring &folder, std::vector<std::wstring> *names)
{
    WIN32_FIND_DATAW data;
    const HANDLE find = FindFirstFileExW((folder + L"\\*").c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                         nullptr, FIND_FIRST_EX_LARGE_FETCH);
    // A search that matches nothing means an empty folder, as in a drive's root, which has no dot
    // entries. Other errors are real failures.
    if (find == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_FILE_NOT_FOUND;
    do {
        const std::wstring name = data.cFileName;
        // Following these two would send remove back into the same folder or up into its parent.
        if (name != L"." && name != L"..")
            names->push_back(name);
    } while (FindNextFileW(find, &data));
    // The loop also ends on a failed listing, so the code decides the result. It is saved before
    // FindClose can overwrite it and then restored, because remove reads it through failed().
    const DWORD end = GetLastError();
    FindClose(find);
    SetLastError(end);
    return end == ERROR_NO_MORE_FILES;
}
}

// Calls itself for each name in a folder. With a\b\f the order is f, then b, then a, since
// RemoveDirectoryW takes only empty folders.
Removal remove(const std::wstring &path, bool recursive)
{
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        // This also covers an entry that vanished between the listing of its parent and its own
        // turn.
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
            return {};
        return failed(false);
    }
    const bool folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // The attributes are the link's own, never its target's: a folder link
    // goes with RemoveDirectoryW, which removes the link and leaves the
    // folder it names alone.
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        const BOOL removed = folder ? RemoveDirectoryW(path.c_str()) : DeleteFileW(path.c_str());
        return removed ? Removal{} : failed(false);
    }
    if (!folder)
        return DeleteFileW(path.c_str()) ? Removal{} : failed(false);
    if (recursive) {
        std::vector<std::wstring> names;
        if (!folderNames(path, &names))
            return failed(true);
        for (const std::wstring &name : names) {
            Removal inner = remove(path + L"\\" + name, true);
            if (!inner.ok) {
                // The flag describes the path the caller gave, while the error stays that of the
                // inner entry. A file that fails inside folder a comes up with folder false and
                // leaves here with true.
                inner.folder = true;
                return inner;
            }
        }
    }
    // Without `recursive` a folder that still has content fails here and stays whole.
    return RemoveDirectoryW(path.c_str()) ? Removal{} : failed(true);
}

namespace {
// Refuses every delete the shell would not send to the Recycle Bin, which
// it would otherwise carry out for good without a word.
class RecycleOnly final : public IFileOperationProgressSink {
public:
    // Set during PerformOperations and read by recycle afterwards.
    bool refused = false;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **object) override
    {
        if (!object)
            return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IFileOperationProgressSink)) {
            *object = static_cast<IFileOperationProgressSink *>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // Lives on the caller's stack, past the operation that holds it.
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    // The count is fixed and nothing is deleted here, so the sink must outlive every holder;
    // recycle releases the operation before the sink goes out of scope.
    ULONG STDMETHODCALLTYPE Release() override { return 1; }

    HRESULT STDMETHODCALLTYPE PreDeleteItem(DWORD flags, IShellItem *) override
    {
        if (flags & TSF_DELETE_RECYCLE_IF_POSSIBLE)
            return S_OK;
        // Recorded separately so that recycle reports a failure even if the operation's own result
        // does not show the veto.
        refused = true;
        return E_ABORT;
    }

    // The interface requires the remaining callbacks; S_OK lets the operation carry on.
    HRESULT STDMETHODCALLTYPE StartOperations() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE FinishOperations(HRESULT) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE PreRenameItem(DWORD, IShellItem *, LPCWSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE PostRenameItem(DWORD, IShellItem *, LPCWSTR, HRESULT, IShellItem *) override
    {
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE PreMoveItem(DWORD, IShellItem *, IShellItem *, LPCWSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE PostMoveItem(DWORD, IShellItem *, IShellItem *, LPCWSTR, HRESULT, IShellItem *) override
    {
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE PreCopyItem(DWORD, IShellItem *, IShellItem *, LPCWSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE PostCopyItem(DWORD, IShellItem *, IShellItem *, LPCWSTR, HRESULT, IShellItem *) override
    {
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE PostDeleteItem(DWORD, IShellItem *, HRESULT, IShellItem *) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE PreNewItem(DWORD, IShellItem *, LPCWSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE PostNewItem(DWORD, IShellItem *, LPCWSTR, LPCWSTR, DWORD, HRESULT, IShellItem *) override
    {
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE UpdateProgress(UINT, UINT) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE ResetTimer() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE PauseTimer() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE ResumeTimer() override { return S_OK; }
};

template <typename T>
void release(T *&object)
{
    if (object)
        object->Release();
    object = nullptr;
}
}

Recycling recycle(const std::wstring &path)
{
    // A thread already in the multithreaded apartment keeps it; the
    // operation works there as well.
    const HRESULT joined = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    Recycling recycling;
    IFileOperation *operation = nullptr;
    IShellItem *item = nullptr;
    RecycleOnly sink;
    HRESULT hr = CoCreateInstance(CLSID_FileOperation, nullptr, CLSCTX_ALL, IID_IFileOperation,
                                  reinterpret_cast<void **>(&operation));
    if (SUCCEEDED(hr))
        hr = operation->SetOperationFlags(FOF_NO_UI | FOF_ALLOWUNDO | FOFX_RECYCLEONDELETE);
    if (SUCCEEDED(hr))
        hr = SHCreateItemFromParsingName(path.c_str(), nullptr, IID_IShellItem, reinterpret_cast<void **>(&item));
    // This only queues the deletion; PerformOperations carries it out and calls the sink.
    if (SUCCEEDED(hr))
        hr = operation->DeleteItem(item, &sink);
    if (SUCCEEDED(hr))
        hr = operation->PerformOperations();
    BOOL aborted = FALSE;
    if (operation && FAILED(operation->GetAnyOperationsAborted(&aborted)))
        aborted = FALSE;
    recycling.result = long(hr);
    // A successful HRESULT is not enough, since an operation can succeed and still have skipped
    // its item. So `ok` can be false while `result` is 0.
    recycling.ok = SUCCEEDED(hr) && !aborted && !sink.refused;
    // Both interfaces must go before CoUninitialize, after which their code may be unloaded.
    release(item);
    release(operation);
    // Only a successful CoInitializeEx may be balanced, and that includes S_FALSE for a thread
    // already initialized in this mode.
    if (SUCCEEDED(joined))
        CoUninitialize();
    return recycling;
}

OpenedFile openRegularFile(const std::wstring &path)
{
    OpenedFile opened;
    // Backup semantics so that a folder opens too and is refused as one.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        opened.error = GetLastError();
        return opened;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    LARGE_INTEGER size{};
    // Checked first, because the size and attribute queries below are meant for disk files.
    if (GetFileType(file) != FILE_TYPE_DISK) {
        opened.notRegular = true;
    } else if (!GetFileInformationByHandle(file, &info) || !GetFileSizeEx(file, &size)) {
        opened.error = GetLastError();
    } else if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        opened.folder = true;
    } else {
        // Only this branch passes the handle to the caller; the others fall through to CloseHandle
        // and leave it null.
        opened.handle = file;
        opened.size = size.QuadPart;
        return opened;
    }
    CloseHandle(file);
    return opened;
}

long long readAt(void *handle, long long offset, char *buffer, unsigned long length, unsigned long *error)
{
    OVERLAPPED at{};
    // The 64-bit offset is split in two halves: 4294967301 gives Offset 5 and OffsetHigh 1. The
    // position comes from this structure, so no seek is needed before a read.
    at.Offset = DWORD(offset & 0xFFFFFFFF);
    at.OffsetHigh = DWORD(offset >> 32);
    DWORD got = 0;
    // A read that crosses the end succeeds with fewer bytes: 4 asked at offset 8 of a 10-byte file
    // gives 2.
    if (ReadFile(static_cast<HANDLE>(handle), buffer, length, &got, &at))
        return got;
    const DWORD failure = GetLastError();
    // With an OVERLAPPED offset, a read starting at or past the end fails with this code instead
    // of succeeding with 0 bytes. `error` is left untouched then.
    if (failure == ERROR_HANDLE_EOF)
        return 0;
    *error = failure;
    return -1;
}

// Asks the handle anew, so growth since opening shows here but not in OpenedFile::size.
long long fileSize(void *handle)
{
    LARGE_INTEGER size{};
    return GetFileSizeEx(static_cast<HANDLE>(handle), &size) ? size.QuadPart : -1;
}

void closeFile(void *handle)
{
    // Null is accepted, so the result of a failed open can be passed in as well.
    if (handle)
        CloseHandle(static_cast<HANDLE>(handle));
}

bool makeLink(const std::wstring &target, const std::wstring &path, bool folder, unsigned long *error)
{
    // The link's kind comes from the caller and the target is not looked up, so a link to a
    // missing target can be made.
    const DWORD flags = (folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
    if (CreateSymbolicLinkW(path.c_str(), target.c_str(), flags))
        return true;
    *error = GetLastError();
    return false;
}

std::wstring errorText(unsigned long error)
{
    wchar_t *text = nullptr;
    // The system allocates the text and stores its address through the cast pointer, hence
    // LocalFree below. Inserts are ignored because no arguments are given for placeholders such as
    // %1.
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM
                                            | FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, error, 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
    std::wstring message = length && text ? std::wstring(text, length) : std::wstring();
    if (text)
        LocalFree(text);
    // System messages usually end in a line break: "Access is denied.\r\n" becomes "Access is
    // denied."
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' '))
        message.pop_back();
    return message;
}

} // namespace WinFileSystem
