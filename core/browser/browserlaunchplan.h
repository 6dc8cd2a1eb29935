#pragma once

// The pure parts of starting and ending the browser on Windows, kept free of
// Qt and of Win32 so that they are checked on every platform.

#include <cstdint>
#include <string>
#include <vector>

// How the C runtime should open an inherited descriptor.
enum class CrtHandleKind : unsigned char {
    Device,
    Pipe,
};

struct CrtHandle {
    std::uint64_t handle = 0;
    CrtHandleKind kind = CrtHandleKind::Device;
};

// The block a child's C runtime reads from STARTUPINFO (cbReserved2 and
// lpReserved2) to set up its descriptors 0, 1, 2, ...: a 32-bit count, one
// flag byte per descriptor, then one 64-bit handle per descriptor, unaligned,
// all little-endian. Empty when there are too many for the 16-bit size.
[[nodiscard]] std::vector<unsigned char> crtHandleBlock(const std::vector<CrtHandle> &handles);

// Whether the end of the browser may kill its tree by process id: only while
// the process we started still runs, since its open handle keeps the id from
// being handed out again; once it has ended the id may name another tree.
[[nodiscard]] bool browserTreeKillAllowed(bool haveProcess, bool processRuns, std::int64_t pid);

// taskkill's arguments that end `pid` and everything it started.
[[nodiscard]] std::vector<std::wstring> browserTreeKillArguments(std::int64_t pid);
