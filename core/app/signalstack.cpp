/*
 * Maps a stack for the calling thread's signal handlers, registers it with the kernel, and leaves
 * a thread-local object to undo both when the thread ends.
 */
#include "core/app/signalstack.h"

#include <csignal>
#include <sys/mman.h>
#include <unistd.h>

namespace {

struct ThreadSignalStack {
    void *mapping = nullptr;
    std::size_t mappingSize = 0;

    ~ThreadSignalStack()
    {
        if (!mapping)
            return;
        // The kernel must let go of the stack before its memory is unmapped.
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        ::sigaltstack(&off, nullptr);
        ::munmap(mapping, mappingSize);
    }
};

thread_local ThreadSignalStack t_signalStack;

} // namespace

void SignalStack::installForThread()
{
    if (t_signalStack.mapping)
        return;
    stack_t current{};
    if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE) && current.ss_size >= kSize)
        return;
    const std::size_t page = std::size_t(::sysconf(_SC_PAGESIZE));
    // The extra page becomes the guard: with 4 KiB pages, 132 KiB are mapped and 128 KiB are
    // usable.
    const std::size_t size = kSize + page;
    void *mapping = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mapping == MAP_FAILED)
        return;
    // A guard page below, so that an overflow of the handler itself faults cleanly.
    ::mprotect(mapping, page, PROT_NONE);
    stack_t stack{};
    stack.ss_sp = static_cast<char *>(mapping) + page;
    stack.ss_size = kSize;
    if (::sigaltstack(&stack, nullptr) != 0) {
        ::munmap(mapping, size);
        return;
    }
    // Recorded only on success, so the destructor leaves alone a stack registered elsewhere.
    t_signalStack.mapping = mapping;
    t_signalStack.mappingSize = size;
}
