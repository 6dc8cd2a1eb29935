#pragma once

// Marks of the window's start, written to stderr with the milliseconds since
// the first mark when VORLEX_STARTUP_TRACE is set, so a start can be profiled
// on any machine; nothing is written or kept otherwise.
namespace StartupTrace {

[[nodiscard]] bool enabled();
void mark(const char *what);

} // namespace StartupTrace
