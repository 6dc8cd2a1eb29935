#pragma once

// The crash capture's static state and its report writing, free of Qt: the
// fatal-signal handler and the Windows exception filter read it. The buffers
// are plain fixed-size byte arrays, always NUL-terminated within their size,
// and nothing here allocates.

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace CrashCapture {

constexpr int kPendingDirSize = 512;
constexpr int kIdSize = 64;
constexpr int kVersionSize = 32;
constexpr int kContextSlots = 24;
constexpr int kContextKeySize = 40;
constexpr int kContextValueSize = 200;
constexpr int kBreadcrumbSlots = 96;
constexpr int kBreadcrumbSize = 420;

extern char g_pendingDir[kPendingDirSize];
extern char g_sessionId[kIdSize];
extern char g_installId[kIdSize];
extern char g_appVersion[kVersionSize];
extern char g_buildId[kIdSize];
extern char g_crashCtxKey[kContextSlots][kContextKeySize];
extern char g_crashCtxVal[kContextSlots][kContextValueSize];
extern std::atomic<std::uint32_t> g_crashCtxCount;
extern char g_crashBc[kBreadcrumbSlots][kBreadcrumbSize];
extern std::atomic<std::uint32_t> g_crashBcWrite;
extern std::atomic<std::uint32_t> g_crashBcCount;

// JSON string escaping byte by byte, stopping at a NUL or after `max` bytes:
// quote and backslash escaped, newline and tab as \n and \t, other control
// bytes dropped, everything else copied. `Sink` has put(const char *, size_t)
// and must not allocate when used from the signal handler.
template <typename Sink>
void writeJsonEscaped(Sink &sink, const char *text, std::size_t max)
{
    for (std::size_t i = 0; i < max && text[i] != '\0'; ++i) {
        const char c = text[i];
        switch (c) {
        case '"':
            sink.put("\\\"", 2);
            break;
        case '\\':
            sink.put("\\\\", 2);
            break;
        case '\n':
            sink.put("\\n", 2);
            break;
        case '\t':
            sink.put("\\t", 2);
            break;
        default:
            if (static_cast<unsigned char>(c) >= 0x20)
                sink.put(&c, 1);
            break;
        }
    }
}

// One comma-led "key":"value" member per filled context slot.
template <typename Sink>
void writeContextMetaJson(Sink &sink)
{
    std::uint32_t count = g_crashCtxCount.load(std::memory_order_acquire);
    if (count > std::uint32_t(kContextSlots))
        count = kContextSlots;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (g_crashCtxKey[i][0] == '\0')
            continue;
        sink.put(",\"", 2);
        writeJsonEscaped(sink, g_crashCtxKey[i], kContextKeySize);
        sink.put("\":\"", 3);
        writeJsonEscaped(sink, g_crashCtxVal[i], kContextValueSize);
        sink.put("\"", 1);
    }
}

// Set by the first handler that starts a report; later faults pass on.
extern std::atomic<unsigned char> g_handling;

template <typename Sink>
void writeJsonQuoted(Sink &sink, const char *text, std::size_t max)
{
    sink.put("\"", 1);
    writeJsonEscaped(sink, text, max);
    sink.put("\"", 1);
}

// The breadcrumb ring as comma-separated {"level","message"} objects, oldest
// first; an entry without a "|" at position 1 to 23 is at level "log".
template <typename Sink>
void writeBreadcrumbRing(Sink &sink)
{
    std::uint32_t count = g_crashBcCount.load(std::memory_order_acquire);
    if (count > std::uint32_t(kBreadcrumbSlots))
        count = kBreadcrumbSlots;
    const std::uint32_t written = g_crashBcWrite.load(std::memory_order_acquire);
    bool first = true;
    for (std::uint32_t h = 0; h < count; ++h) {
        const std::uint32_t slot = (written - count + kBreadcrumbSlots + h) % kBreadcrumbSlots;
        const char *text = g_crashBc[slot];
        if (text[0] == '\0')
            continue;
        std::size_t length = 0;
        while (length < std::size_t(kBreadcrumbSize) && text[length] != '\0')
            ++length;
        std::size_t bar = 0;
        while (bar < length && text[bar] != '|')
            ++bar;
        constexpr std::size_t kLevelSize = 24;
        char level[kLevelSize] = "log";
        const char *message = text;
        std::size_t messageMax = length;
        if (bar >= 1 && bar <= kLevelSize - 1 && bar < length) {
            for (std::size_t i = 0; i < bar; ++i)
                level[i] = text[i];
            level[bar] = '\0';
            message = text + bar + 1;
            messageMax = length - bar - 1;
        }
        if (!first)
            sink.put(",", 1);
        first = false;
        sink.put("{\"level\":", 9);
        writeJsonQuoted(sink, level, kLevelSize);
        sink.put(",\"message\":", 11);
        writeJsonQuoted(sink, message, messageMax);
        sink.put("}", 1);
    }
}

} // namespace CrashCapture
