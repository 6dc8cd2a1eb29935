#pragma once

// The allocator's process-wide settings, made once at the program's start
// before any other thread, for every mode; benchmarks call it as main() does.
namespace HeapSettings {

// glibc raises the size at which a heap gives back its free end with each
// large block freed (up to 64 MB per heap), and nothing else gives it back:
// the heaps of the cores an index build ran on kept their free ends for good.
// Both sizes are fixed instead, at 4 MB: a heap keeps at most that much free,
// and blocks up to it (a command's 500 KB of output, its 1 MB decoded text,
// their copies in an event) are reused from the heap rather than mapped and
// first touched anew on every call. Does nothing off glibc.
void applyAtStart();

} // namespace HeapSettings
