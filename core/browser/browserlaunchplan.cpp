/*
 * Builds the byte block that hands open handles to a child's C runtime, and decides and words the
 * forced end of a process tree. The functions share no state and touch nothing outside their
 * arguments.
 */
#include "core/browser/browserlaunchplan.h"

namespace {

// The C runtime's descriptor flags.
constexpr unsigned char kOpen = 0x01;
constexpr unsigned char kPipe = 0x08;
constexpr unsigned char kDevice = 0x40;

} // namespace

std::vector<unsigned char> crtHandleBlock(const std::vector<CrtHandle> &handles)
{
    const std::size_t count = handles.size();
    // Three handles take 4 + 3 * 9 = 31 bytes. 7281 handles take 65533 and are the most that fit.
    const std::size_t size = 4 + count * (1 + 8);
    if (size > 0xFFFF)
        return {};
    std::vector<unsigned char> block;
    block.reserve(size);
    for (int shift = 0; shift < 32; shift += 8)
        block.push_back(static_cast<unsigned char>(std::uint32_t(count) >> shift));
    for (const CrtHandle &entry : handles)
        block.push_back(entry.kind == CrtHandleKind::Pipe ? (kOpen | kPipe) : (kOpen | kDevice));
    for (const CrtHandle &entry : handles) {
        for (int shift = 0; shift < 64; shift += 8)
            block.push_back(static_cast<unsigned char>(entry.handle >> shift));
    }
    return block;
}

bool browserTreeKillAllowed(bool haveProcess, bool processRuns, std::int64_t pid)
{
    return haveProcess && processRuns && pid > 0;
}

std::vector<std::wstring> browserTreeKillArguments(std::int64_t pid)
{
    return {L"/PID", std::to_wstring(pid), L"/T", L"/F"};
}
