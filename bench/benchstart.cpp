#include "core/app/heapsettings.h"

namespace {
// Every benchmark runs on the heap the program sets first thing, before its
// main and any thread: it measures the path a user's call takes.
const struct ProgramHeap {
    ProgramHeap() { HeapSettings::applyAtStart(); }
} kProgramHeap;
} // namespace
