// The workspace layer's Windows file-system calls against the real system:
// final paths, reparse bits, links removed as links (a junction or symbolic
// link to a folder outside, inside a removed tree), busy and read-only
// files, a long tree, the Recycle Bin never deleting for good, and the
// reader: regular files only, at an offset, beside other writers, never
// waiting on a pipe.

#include "core/workspace/filesystem_win.h"
#include "tests/win/smoke.h"

#include <string>

namespace {
// Set once by main before any check runs and read by the other functions. It is kept without the
// long-path prefix, because makeJunction puts a different prefix on its target and recycle is
// given a plain path.
std::wstring g_base;

std::wstring longForm(const std::wstring &path)
{
    // The prefix makes Windows take the path as it stands, without resolving dots, forward slashes
    // or a relative start, so callers must pass an absolute path with backslashes. In return the
    // MAX_PATH limit no longer applies.
    return L"\\\\?\\" + path;
}

bool exists(const std::wstring &path)
{
    // The attributes are those of the entry itself, not of a link's target, so a dangling link
    // still counts as existing. The link checks below depend on that.
    return GetFileAttributesW(longForm(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool makeFile(const std::wstring &path, DWORD attributes = FILE_ATTRIBUTE_NORMAL)
{
    // CREATE_ALWAYS empties a file that is already there. A read-only attribute takes effect for
    // later opens, so this handle can still write the content.
    const HANDLE file = CreateFileW(longForm(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, attributes,
                                    nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    DWORD written = 0;
    // Exactly four bytes, without the NUL: readers expects a size of 4 at first and 8 after its
    // own append.
    WriteFile(file, "data", 4, &written, nullptr);
    // Closed before returning, since a handle opened with no sharing would make the later opens
    // and removals fail as busy.
    CloseHandle(file);
    return true;
}

bool makeFolder(const std::wstring &path)
{
    // Creates one level only, so the parent must exist; a folder that is already there gives
    // false.
    return CreateDirectoryW(longForm(path).c_str(), nullptr) != 0;
}

// A junction: a mount-point reparse point, as the system's own tools make it.
bool makeJunction(const std::wstring &link, const std::wstring &target)
{
    // A mount point is data set on an existing empty folder, so the folder has to come first.
    if (!makeFolder(link))
        return false;
    // Backup semantics are what let CreateFileW open a folder at all, and the reparse flag opens
    // the folder itself instead of following it. Setting the reparse data needs write access.
    const HANDLE folder = CreateFileW(longForm(link).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (folder == INVALID_HANDLE_VALUE)
        return false;
    // The substitute name is what the system follows, and it takes the NT form of the path. The
    // target must therefore be absolute and must not already carry the long-path prefix.
    const std::wstring substitute = L"\\??\\" + target;
    // Lengths are in bytes, not characters, and leave out the NUL. For the target C:\t the
    // substitute has 8 characters, so 16 bytes, and the print name has 4, so 8 bytes; the buffer
    // is then 8 + 8 + 16 + 2 + 8 + 2 = 44 bytes.
    const WORD substituteBytes = WORD(substitute.size() * sizeof(wchar_t));
    const WORD printBytes = WORD(target.size() * sizeof(wchar_t));
    // Tag, data length, reserved; then the four offsets and lengths and the
    // two names, each ended by a NUL.
    std::string buffer(8 + 8 + substituteBytes + 2 + printBytes + 2, '\0');
    auto put16 = [&buffer](size_t at, WORD value) { memcpy(&buffer[at], &value, 2); };
    const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
    memcpy(&buffer[0], &tag, 4);
    // The data length leaves out the 8-byte header: 36 for the 44-byte example.
    put16(4, WORD(buffer.size() - 8));
    // Name offsets count from byte 16, where the names start, and not from the start of the
    // buffer. The substitute name is at 0 and the print name follows its NUL, at 18 in the
    // example.
    put16(8, 0);
    put16(10, substituteBytes);
    put16(12, WORD(substituteBytes + 2));
    put16(14, printBytes);
    // The buffer was filled with zeros, so the NUL after each name is already in place and only
    // the characters are copied.
    memcpy(&buffer[16], substitute.data(), substituteBytes);
    memcpy(&buffer[16 + substituteBytes + 2], target.data(), printBytes);
    DWORD returned = 0;
    const BOOL set = DeviceIoControl(folder, FSCTL_SET_REPARSE_POINT, buffer.data(), DWORD(buffer.size()), nullptr, 0,
                                     &returned, nullptr);
    CloseHandle(folder);
    // Without this an ordinary folder would stay at the link's path, and exists would take it for
    // a link that had been made.
    if (!set)
        RemoveDirectoryW(longForm(link).c_str());
    return set != 0;
}

bool makeSymlink(const std::wstring &link, const std::wstring &target, bool folder)
{
    // A symbolic link records at creation whether it stands for a folder, so the caller has to say
    // so instead of leaving it to the target.
    const DWORD flags = (folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) | 0x2 /* unprivileged, developer mode */;
    return CreateSymbolicLinkW(link.c_str(), target.c_str(), flags) != 0;
}

// For check names and messages only: each UTF-16 unit beyond ASCII becomes a question mark, so the
// text cannot be turned back into a path.
std::string narrow(const std::wstring &text)
{
    std::string out;
    for (const wchar_t c : text)
        out += c < 128 ? char(c) : '?';
    return out;
}

// Links of one kind to a folder outside, at the top and inside a tree, and a
// dangling one: removing the tree takes the links and leaves the outside.
void linksRemovedAsLinks(Smoke &smoke, const wchar_t *kind, bool junction)
{
    // The kind is part of each name, so the junction and symlink runs do not meet in the same
    // folders.
    const std::wstring outside = g_base + L"\\outside-" + kind;
    const std::wstring tree = g_base + L"\\tree-" + kind;
    makeFolder(outside);
    makeFile(outside + L"\\keep.txt");
    makeFolder(tree);
    makeFolder(tree + L"\\sub");
    const std::wstring inner = tree + L"\\sub\\link";
    const bool called = junction ? makeJunction(inner, outside) : makeSymlink(inner, outside, true);
    // Saved at once because exists calls the system again and may overwrite the last error. It is
    // put back below for the privilege test.
    const DWORD makeError = GetLastError();
    // Wine's CreateSymbolicLinkW answers TRUE and leaves nothing on disk.
    const bool made = called && exists(inner);
    SetLastError(makeError);
    const std::string what = narrow(kind);
    // Windows lets a plain user make symbolic links only in developer mode.
    if (!made && !junction && GetLastError() == ERROR_PRIVILEGE_NOT_HELD) {
        std::printf("SKIP %s: needs developer mode or the symbolic-link privilege\n", what.c_str());
        return;
    }
    // Everything after this needs the link on disk, so a failed check ends the run for this kind.
    if (!smoke.checkOrWine((what + " to a folder can be made").c_str(), made,
                           called ? std::string("reported made, not on disk") : smokeFormat("error %lu", makeError)))
        return;
    smoke.checkOrWine((what + " carries the reparse bit").c_str(), WinFileSystem::isReparsePoint(longForm(inner)));
    const std::wstring final = WinFileSystem::finalPath(longForm(inner + L"\\keep.txt"));
    smoke.checkOrWine((what + ": the final path is the target's").c_str(),
                final.size() >= 12 && final.compare(final.size() - 12, 12, L"\\keep.txt") == 0
                    && final.find(L"outside-") != std::wstring::npos,
                narrow(final));
    // The target is a real folder while the link is made and is removed afterwards, which leaves
    // the link pointing at nothing.
    const std::wstring dangling = tree + L"\\dangling";
    const std::wstring gone = g_base + L"\\gone-" + kind;
    makeFolder(gone);
    const bool danglingMade =
        (junction ? makeJunction(dangling, gone) : makeSymlink(dangling, gone, true)) && exists(dangling);
    RemoveDirectoryW(longForm(gone).c_str());
    // Recursive removal meets both links on its way down. If it went through the inner one it
    // would delete keep.txt in the outside folder, which is what the second check below looks for.
    const WinFileSystem::Removal removal = WinFileSystem::remove(longForm(tree), true);
    smoke.check((what + ": the tree holding it is removed").c_str(), removal.ok && !exists(tree),
                smokeFormat("error %lu", removal.error));
    smoke.check((what + ": the folder it named keeps its file").c_str(), exists(outside + L"\\keep.txt"));
    // Checked only if the link was really made; otherwise its absence would prove nothing.
    if (danglingMade)
        smoke.check((what + ": the dangling one went with the tree").c_str(), !exists(dangling));

    // Here the link is itself the path to remove, with the recursive flag set. The link must go
    // while the outside folder keeps its file, so both are looked at along with the result.
    const std::wstring top = g_base + L"\\top-" + kind;
    if ((junction ? makeJunction(top, outside) : makeSymlink(top, outside, true)) && exists(top)) {
        const WinFileSystem::Removal alone = WinFileSystem::remove(longForm(top), true);
        smoke.check((what + " at the path is removed as the link").c_str(),
                    alone.ok && !exists(top) && exists(outside + L"\\keep.txt"));
    }
}
}

// The reader's open and offset reads, and what it refuses.
void readers(Smoke &smoke)
{
    const std::wstring file = g_base + L"\\read.txt";
    makeFile(file);
    WinFileSystem::OpenedFile opened = WinFileSystem::openRegularFile(longForm(file));
    smoke.check("a file opens for reading", opened.handle && opened.size == 4, smokeFormat("error %lu", opened.error));
    char buffer[8] = {};
    unsigned long error = 0;
    // The buffer has room for 8 bytes but only 2 remain after offset 2 of "data", so the read
    // returns 2 and gives "ta".
    const long long tail = WinFileSystem::readAt(opened.handle, 2, buffer, sizeof buffer, &error);
    smoke.check("a read at an offset gets the rest", tail == 2 && buffer[0] == 't' && buffer[1] == 'a',
                smokeFormat("%lld bytes, error %lu", tail, error));
    // Offset 9 lies beyond the 4 bytes, and the answer must be 0, the end of the file, not a
    // failure.
    smoke.check("a read past the end is the end", WinFileSystem::readAt(opened.handle, 9, buffer, 8, &error) == 0);
    // Others may write and grow it while it is open; the size follows.
    const HANDLE writer = CreateFileW(longForm(file).c_str(), FILE_APPEND_DATA,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD written = 0;
    // Sharing is checked both ways: the writer must allow the open reader, and the reader's handle
    // must have been opened to allow writing. This fails if openRegularFile stops sharing writes.
    smoke.check("another writer appends while it is open",
                writer != INVALID_HANDLE_VALUE && WriteFile(writer, "more", 4, &written, nullptr) && written == 4);
    CloseHandle(writer);
    // Asked of the handle again, 4 + 4 = 8; opened.size was filled in at opening.
    smoke.check("the size follows the writer", WinFileSystem::fileSize(opened.handle) == 8);
    // Must be closed before the exclusive open further down, which would fail while this handle
    // exists.
    WinFileSystem::closeFile(opened.handle);

    opened = WinFileSystem::openRegularFile(longForm(g_base));
    smoke.check("a folder is refused as one", !opened.handle && opened.folder);

    // A pipe with no free instance: refused at once, not waited on.
    const std::wstring pipeName = L"\\\\.\\pipe\\vorlex-reader-" + std::to_wstring(GetCurrentProcessId());
    // One instance is the maximum, so a single client is enough to make the pipe busy. The process
    // id in the name keeps parallel runs apart.
    const HANDLE server = CreateNamedPipeW(pipeName.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 512,
                                           512, 0, nullptr);
    opened = WinFileSystem::openRegularFile(pipeName);
    // Either reason will do: recognised as not a regular file, or failed with an error.
    smoke.check("a pipe is refused", !opened.handle && (opened.notRegular || opened.error != 0),
                smokeFormat("not regular %d, error %lu", int(opened.notRegular), opened.error));
    // Takes the instance if it is still free. The reader's attempt above may have used it up
    // already, in which case this open fails; the pipe is busy either way, and so the handle is
    // tested before it is closed.
    const HANDLE other = CreateFileW(pipeName.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    opened = WinFileSystem::openRegularFile(pipeName);
    smoke.check("a busy pipe is refused without waiting", !opened.handle,
                smokeFormat("not regular %d, error %lu", int(opened.notRegular), opened.error));
    if (other != INVALID_HANDLE_VALUE)
        CloseHandle(other);
    CloseHandle(server);

    // Held without read sharing: busy.
    const HANDLE held = CreateFileW(longForm(file).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    opened = WinFileSystem::openRegularFile(longForm(file));
    // The exact error matters, as it tells a busy file from one that is missing or denied.
    smoke.checkOrWine("a file held without sharing is busy", !opened.handle && opened.error == ERROR_SHARING_VIOLATION,
                      smokeFormat("error %lu", opened.error));
    WinFileSystem::closeFile(opened.handle);
    CloseHandle(held);

    const std::wstring link = g_base + L"\\link.txt";
    // The target is relative and is resolved from the folder holding the link, so it names the
    // read.txt beside it.
    const bool made = WinFileSystem::makeLink(L"read.txt", longForm(link), false, &error);
    // Success alone is not enough; the reparse bit must be found on disk as well.
    const bool linked = made && WinFileSystem::isReparsePoint(longForm(link));
    smoke.checkOrWine("a file link can be made", linked,
                      made ? std::string("reported made, not on disk") : smokeFormat("error %lu", error));
    if (linked) {
        opened = WinFileSystem::openRegularFile(longForm(link));
        // 8 is the size of read.txt after the append, which shows that the handle is on the target
        // and not on the link.
        smoke.check("the reader follows the link to its file", opened.handle && opened.size == 8,
                    smokeFormat("error %lu", opened.error));
        WinFileSystem::closeFile(opened.handle);
        smoke.check("a link over an existing one is refused",
                    !WinFileSystem::makeLink(L"read.txt", longForm(link), false, &error)
                        && (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS),
                    smokeFormat("error %lu", error));
    }
}

int main()
{
    Smoke smoke;
    wchar_t temp[MAX_PATH + 1];
    // The returned length leaves out the NUL, and the path ends in a backslash, so the folder name
    // can be appended directly.
    const DWORD length = GetTempPathW(MAX_PATH + 1, temp);
    g_base = std::wstring(temp, length) + L"vorlex-fs-" + std::to_wstring(GetCurrentProcessId());
    if (!g_base.empty() && g_base.back() == L'\\')
        g_base.pop_back();
    smoke.check("a scratch folder", makeFolder(g_base));

    const std::wstring file = g_base + L"\\plain.txt";
    makeFile(file);
    const std::wstring missing = g_base + L"\\missing";
    // The attribute value for a failed lookup has all bits set, the reparse bit among them, so a
    // bare bit test would wrongly say yes here.
    smoke.check("a missing path is no reparse point", !WinFileSystem::isReparsePoint(longForm(missing)));
    smoke.check("a plain file is no reparse point", !WinFileSystem::isReparsePoint(longForm(file)));
    smoke.check("a missing path has no final path", WinFileSystem::finalPath(longForm(missing)).empty());
    const std::wstring fileFinal = WinFileSystem::finalPath(longForm(file));
    // The name with its backslash has 10 characters. The size test comes first because a shorter
    // path would make the subtraction wrap round.
    smoke.check("a file's final path ends in its name",
                fileFinal.size() > 10 && fileFinal.compare(fileFinal.size() - 10, 10, L"\\plain.txt") == 0,
                narrow(fileFinal));
    const std::wstring folderFinal = WinFileSystem::finalPath(longForm(g_base));
    // rfind from position 0 can match only at the start, so this is a prefix test: the final path
    // keeps its long-path form.
    smoke.check("a folder has a final path too", !folderFinal.empty() && folderFinal.rfind(L"\\\\?\\", 0) == 0,
                narrow(folderFinal));

    linksRemovedAsLinks(smoke, L"junction", true);
    linksRemovedAsLinks(smoke, L"symlink", false);
    readers(smoke);

    // Nothing creates this path, so the result has to be success for something already gone.
    const WinFileSystem::Removal absent = WinFileSystem::remove(longForm(missing), true);
    smoke.check("removing a missing path succeeds", absent.ok);

    const std::wstring full = g_base + L"\\full";
    makeFolder(full);
    makeFile(full + L"\\a.txt");
    // The folder flag in the result lets a caller tell this refusal from that of a file; the busy
    // file below must leave it unset.
    const WinFileSystem::Removal notRecursive = WinFileSystem::remove(longForm(full), false);
    smoke.check("a non-empty folder stays without the recursive flag",
                !notRecursive.ok && notRecursive.folder && exists(full + L"\\a.txt"),
                smokeFormat("error %lu", notRecursive.error));

    const std::wstring busy = g_base + L"\\busy.txt";
    makeFile(busy);
    // Shares reading but not deletion, and deleting needs an open that this handle then refuses.
    const HANDLE held = CreateFileW(longForm(busy).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    const WinFileSystem::Removal busyRemoval = WinFileSystem::remove(longForm(busy), false);
    smoke.checkOrWine("a file held open without delete sharing is busy",
                      !busyRemoval.ok && !busyRemoval.folder && busyRemoval.error == ERROR_SHARING_VIOLATION,
                      smokeFormat("ok %d, error %lu", int(busyRemoval.ok), busyRemoval.error));
    CloseHandle(held);

    const std::wstring readOnly = g_base + L"\\read-only.txt";
    makeFile(readOnly, FILE_ATTRIBUTE_READONLY);
    const WinFileSystem::Removal denied = WinFileSystem::remove(longForm(readOnly), false);
    smoke.checkOrWine("a read-only file is refused with access denied",
                      !denied.ok && denied.error == ERROR_ACCESS_DENIED && exists(readOnly),
                      smokeFormat("ok %d, error %lu", int(denied.ok), denied.error));
    // Cleared so that the read-only file does not hold up the removal of the scratch folder at the
    // end.
    SetFileAttributesW(longForm(readOnly).c_str(), FILE_ATTRIBUTE_NORMAL);
    smoke.check("the system names its errors", !WinFileSystem::errorText(ERROR_ACCESS_DENIED).empty());

    // Deeper than MAX_PATH: reachable only through the long-path prefix.
    std::wstring deep = g_base + L"\\deep";
    makeFolder(deep);
    // Kept because deep moves down with each level, while the removal has to start at the top.
    const std::wstring deepTop = deep;
    // Each step adds 24 characters and creates one level, as the parent must exist. Starting from
    // 60 characters, 15 steps reach 420, well past MAX_PATH.
    while (deep.size() < 400) {
        deep += L"\\folder-with-a-long-name";
        makeFolder(deep);
    }
    makeFile(deep + L"\\leaf.txt");
    smoke.check("a tree past MAX_PATH is built", exists(deep + L"\\leaf.txt"));
    const WinFileSystem::Removal deepRemoval = WinFileSystem::remove(longForm(deepTop), true);
    smoke.check("a tree past MAX_PATH is removed", deepRemoval.ok && !exists(deepTop),
                smokeFormat("error %lu", deepRemoval.error));

    const std::wstring trashed = g_base + L"\\to-trash.txt";
    makeFile(trashed);
    // The path goes in without the long-path prefix, unlike the paths given to remove.
    const WinFileSystem::Recycling recycling = WinFileSystem::recycle(trashed);
    // Never both failed and gone: what the bin refused must still be there.
    smoke.check("a failed recycle leaves the file", recycling.ok ? !exists(trashed) : exists(trashed),
                smokeFormat("ok %d, result %ld", int(recycling.ok), recycling.result));
    // Kept apart from the check above, which holds for either outcome as long as the result and
    // the disk agree; this one asks for success.
    smoke.checkOrWine("the file goes to the Recycle Bin", recycling.ok,
                      smokeFormat("result 0x%08lX", static_cast<unsigned long>(recycling.result)));

    // Matters only if the file was not recycled: its attributes are reset before the whole scratch
    // folder is removed. If it has gone, the call fails and the result is ignored.
    SetFileAttributesW(longForm(trashed).c_str(), FILE_ATTRIBUTE_NORMAL);
    (void)WinFileSystem::remove(longForm(g_base), true);
    return smoke.finish();
}
