#pragma once

// The file-system calls of the workspace layer on Windows, free of Qt so
// that they can be built and tried without it. Paths are native, best with
// their long-path prefix so that deep trees stay reachable.

#include <string>

namespace WinFileSystem {

// True when the entry's attributes carry the reparse-point flag (a junction,
// a symbolic link, a cloud placeholder...); false when they cannot be read.
[[nodiscard]] bool isReparsePoint(const std::wstring &path);

// The final path of the entry as Windows resolves it, links followed, as the
// system writes it (with its long-path prefix); empty when the entry cannot
// be opened or the path does not fit in 32767 characters.
[[nodiscard]] std::wstring finalPath(const std::wstring &path);

struct Removal {
    bool ok = true;
    unsigned long error = 0;
    // The entry itself is a folder (not a link to one).
    bool folder = false;
};

// Removes the entry. A link, junction or other reparse point, at the path or
// met below it, is removed as itself and never entered, so that nothing
// outside the tree goes with it; a dangling one is removed too. A folder's
// content goes only with `recursive`. A missing entry is no failure. Stops
// at the first failure, leaving what is left in place; no attribute is
// changed (a read-only file stays and fails).
[[nodiscard]] Removal remove(const std::wstring &path, bool recursive);

struct Recycling {
    bool ok = false;
    // The shell's answer, 0 when it said nothing was wrong.
    long result = 0;
};

// Moves the entry to the Recycle Bin in one shell file operation, without
// any window. An item the bin would not take (too large, a drive without a
// bin) is refused rather than deleted for good, and the call fails. The path
// goes without long-path prefix: the shell does not parse it.
[[nodiscard]] Recycling recycle(const std::wstring &path);

struct OpenedFile {
    // The open handle, null on a failure.
    void *handle = nullptr;
    unsigned long error = 0;
    // Refused as a folder, or as what is no file on a disk (a pipe, a device).
    bool folder = false;
    bool notRegular = false;
    long long size = 0;
};

// Opens a regular file for reading, links followed. Others may go on
// reading, writing, renaming and deleting it meanwhile; a pipe or device is
// refused without waiting on it.
[[nodiscard]] OpenedFile openRegularFile(const std::wstring &path);

// Reads up to `length` bytes at `offset` of a file from openRegularFile:
// the count read, 0 at the end, -1 on a failure (its code in `error`).
[[nodiscard]] long long readAt(void *handle, long long offset, char *buffer, unsigned long length,
                               unsigned long *error);

// The file's size now, -1 when it cannot be read.
[[nodiscard]] long long fileSize(void *handle);

void closeFile(void *handle);

// Creates a symbolic link at `path` naming `target` as written, a folder
// link when `folder`; needs the right to make links or developer mode.
[[nodiscard]] bool makeLink(const std::wstring &target, const std::wstring &path, bool folder,
                            unsigned long *error);

// The system's text for an error code, in its language; empty when it has none.
[[nodiscard]] std::wstring errorText(unsigned long error);

} // namespace WinFileSystem
