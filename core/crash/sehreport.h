#pragma once

// The crash report of a Windows structured exception, as plain logic over
// the facts the exception filter gathers: free of Qt and of Windows, no
// allocation, so that the filter can use it in a damaged process and any
// system can check its output.

#include "core/crash/crashcapture.h"

#include <cstdint>
#include <cstdio>

namespace CrashCapture {

struct SehFault {
    std::uint32_t code = 0;
    std::uint64_t address = 0;
    // The exception record's parameters, of which the first two are kept.
    std::uint32_t parameterCount = 0;
    std::uint64_t parameters[2] = {};
    std::uint64_t imageBase = 0;
    std::uint32_t processId = 0;
    std::uint32_t threadId = 0;
    std::uint64_t faultTick = 0;
    std::uint64_t startTick = 0;
    bool dumpWritten = false;
    const char *module = "vorlex.exe";
    const char *stackText = "";
};

constexpr std::uint32_t kAccessViolation = 0xC0000005u;
constexpr std::uint32_t kStackOverflow = 0xC00000FDu;
constexpr std::uint64_t kMaxUptimeMs = 31536000000ull;

// Milliseconds since the start tick, capped at a year; 0 without a start
// tick or with one after the fault.
[[nodiscard]] inline std::uint64_t sehUptimeMs(const SehFault &fault)
{
    if (fault.startTick == 0 || fault.startTick > fault.faultTick)
        return 0;
    const std::uint64_t uptime = fault.faultTick - fault.startTick;
    return uptime > kMaxUptimeMs ? kMaxUptimeMs : uptime;
}

[[nodiscard]] inline std::uint64_t sehOffset(const SehFault &fault)
{
    return fault.imageBase != 0 && fault.imageBase <= fault.address ? fault.address - fault.imageBase : 0;
}

// The access kind of an access violation: "read", "write", "dep_execute" or "unknown".
[[nodiscard]] inline const char *sehFaultOperation(const SehFault &fault)
{
    if (fault.code != kAccessViolation || fault.parameterCount < 2)
        return "unknown";
    switch (fault.parameters[0]) {
    case 0: return "read";
    case 1: return "write";
    case 8: return "dep_execute";
    default: return "unknown";
    }
}

// The faulting data address of an access violation as "0x..", else "0".
inline void sehFaultAddress(const SehFault &fault, char *out, std::size_t size)
{
    if (fault.code == kAccessViolation && fault.parameterCount >= 2)
        std::snprintf(out, size, "0x%llx", static_cast<unsigned long long>(fault.parameters[1]));
    else
        std::snprintf(out, size, "0");
}

inline void sehMessage(const SehFault &fault, char *out, std::size_t size)
{
    const auto ip = static_cast<unsigned long long>(fault.address);
    const auto offset = static_cast<unsigned long long>(sehOffset(fault));
    const auto code = static_cast<unsigned long>(fault.code);
    const auto tid = static_cast<unsigned long>(fault.threadId);
    if (fault.code == kAccessViolation && fault.parameterCount >= 2) {
        char address[32];
        sehFaultAddress(fault, address, sizeof address);
        std::snprintf(out, size, "AV code=0x%08lX %s@%s ip=0x%llx off=0x%llx tid=%lu", code,
                      sehFaultOperation(fault), address, ip, offset, tid);
    } else {
        std::snprintf(out, size, "ExceptionCode=0x%08lX ip=0x%llx off=0x%llx tid=%lu", code, ip, offset, tid);
    }
}

// The report as one JSON object and a line feed; the identities, breadcrumbs
// and context come from the static buffers.
template <typename Sink>
void writeSehReport(Sink &sink, const SehFault &fault)
{
    char number[64];
    const auto putNumber = [&](const char *format, unsigned long long value) {
        const int n = std::snprintf(number, sizeof number, format, value);
        if (n > 0)
            sink.put(number, std::size_t(n) < sizeof number ? std::size_t(n) : sizeof number - 1);
    };
    const auto putText = [&](const char *text) {
        std::size_t n = 0;
        while (text[n] != '\0')
            ++n;
        sink.put(text, n);
    };
    char message[480];
    sehMessage(fault, message, sizeof message);
    char address[32];
    sehFaultAddress(fault, address, sizeof address);

    putText("{\"event_id\":\"win-");
    putNumber("%llu", fault.processId);
    putText("-");
    putNumber("%llu", fault.faultTick);
    putText("\",\"kind\":\"crash\",\"exception_type\":\"SEH\",\"exception_message\":");
    writeJsonQuoted(sink, message, sizeof message);
    putText(",\"stack_text\":");
    writeJsonQuoted(sink, fault.stackText, std::size_t(-1));
    putText(",\"fingerprint\":\"\",\"hang_duration_ms\":0,\"uptime_ms\":");
    putNumber("%llu", sehUptimeMs(fault));
    putText(",\"build_id\":");
    writeJsonQuoted(sink, g_buildId, kIdSize);
    putText(",\"breadcrumbs\":[");
    writeBreadcrumbRing(sink);
    putText("],\"install_id\":");
    writeJsonQuoted(sink, g_installId, kIdSize);
    putText(",\"session_id\":");
    writeJsonQuoted(sink, g_sessionId, kIdSize);
    putText(",\"app_version\":");
    writeJsonQuoted(sink, g_appVersion, kVersionSize);
    putText(",\"os_name\":\"windows\",\"meta\":{\"minidump_local\":");
    putText(fault.dumpWritten ? "true" : "false");
    putText(",\"minidump_kept\":");
    putText(fault.dumpWritten ? "true" : "false");
    putText(",\"exception_code\":\"");
    std::snprintf(number, sizeof number, "0x%08lX", static_cast<unsigned long>(fault.code));
    putText(number);
    putText("\",\"exception_address\":\"");
    putNumber("0x%llx", fault.address);
    putText("\",\"exception_offset\":\"");
    putNumber("0x%llx", sehOffset(fault));
    putText("\",\"image_base\":\"");
    putNumber("0x%llx", fault.imageBase);
    putText("\",\"module\":");
    writeJsonQuoted(sink, fault.module, 260);
    putText(",\"fault_op\":\"");
    putText(sehFaultOperation(fault));
    putText("\",\"fault_address\":\"");
    putText(address);
    putText("\",\"thread_id\":");
    putNumber("%llu", fault.threadId);
    putText(",\"process_id\":");
    putNumber("%llu", fault.processId);
    putText(",\"reporter\":\"seh_v2\"");
    writeContextMetaJson(sink);
    putText("}}\n");
}

} // namespace CrashCapture
