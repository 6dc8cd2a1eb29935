#pragma once

// The limits of the Windows job object a command runs in, per sandbox level
// (0 off, 1 soft, 2 restricted). Plain C++ so that the Win32 layer, which
// builds without Qt, and the tests share one table.

#include <cstdint>

struct ShellJobLimits {
    bool useJob = false;
    std::uint32_t limitFlags = 0;
    std::uint32_t activeProcessLimit = 0;
    std::uint64_t processMemoryLimit = 0;
    std::uint64_t jobMemoryLimit = 0;
    std::uint32_t uiRestrictions = 0;
};

namespace shelljob {
// The values of the Windows headers, spelled out for the build without them.
inline constexpr std::uint32_t kLimitProcessMemory = 0x00000100;
inline constexpr std::uint32_t kLimitJobMemory = 0x00000200;
inline constexpr std::uint32_t kLimitActiveProcess = 0x00000008;
inline constexpr std::uint32_t kLimitKillOnJobClose = 0x00002000;
// Handles, system parameters, display settings, global atoms, desktop and
// exit windows; reading and writing the clipboard stay allowed.
inline constexpr std::uint32_t kRestrictedUi = 0xF9;
} // namespace shelljob

[[nodiscard]] constexpr ShellJobLimits shellJobLimits(int level)
{
    ShellJobLimits limits;
    if (level != 1 && level != 2)
        return limits;
    limits.useJob = true;
    limits.limitFlags = shelljob::kLimitKillOnJobClose | shelljob::kLimitJobMemory | shelljob::kLimitActiveProcess;
    if (level == 1) {
        limits.activeProcessLimit = 64;
        limits.jobMemoryLimit = 0x80000000ULL;
        return limits;
    }
    limits.limitFlags |= shelljob::kLimitProcessMemory;
    limits.activeProcessLimit = 32;
    limits.processMemoryLimit = 0x30000000ULL;
    limits.jobMemoryLimit = 0x40000000ULL;
    limits.uiRestrictions = shelljob::kRestrictedUi;
    return limits;
}
