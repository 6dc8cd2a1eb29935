#pragma once

// The Windows crash handler, free of Qt: an unhandled-exception filter that
// leaves a minidump and a JSON report in the pending folder, written by a
// reporter thread that waits from start-up on, so that a fault that used up
// its thread's stack (a stack overflow) is still reported.

#include <cstddef>

namespace WinCrash {

// The pending crash folder, native separators; cut to 511 wide characters.
// Reports are named and opened in UTF-16, so any user name works.
void setPendingFolder(const wchar_t *folder);

// Takes the start tick once, installs the filter, sets up the symbol handler
// and starts the reporter thread (once). Safe to call again.
void install();

// The calling thread's stack, one line per frame, at most size - 1 bytes
// and a NUL; module names in UTF-8.
void captureStackText(char *out, std::size_t size);

} // namespace WinCrash
