#pragma once

#include <cstddef>

// An alternate signal stack per thread, so that a fatal signal raised by a
// stack overflow can still be handled. Freed when the thread ends.
namespace SignalStack {

// Well above the crash handler's own frame (about 14 KB) plus what the
// unwinder and the symbol look-up need.
inline constexpr std::size_t kSize = 128 * 1024;

// Does nothing when the thread already has one of at least kSize.
void installForThread();

} // namespace SignalStack
