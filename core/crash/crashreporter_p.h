#pragma once

// Internals shared by the static capture side and the running reporter. The
// buffers below are read by the fatal-signal handler, so they are plain
// fixed-size byte arrays that are always NUL-terminated within their size.

#include <QByteArray>
#include <QString>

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

// UTF-8 of the text cut to size - 1 bytes (possibly inside a character), then NUL.
void copyCString(char *destination, std::size_t size, const QString &text);

[[nodiscard]] QString fingerprintFor(const QString &kind, const QString &exceptionType, const QString &stackText);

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

struct ByteArraySink {
    QByteArray &out;
    void put(const char *data, std::size_t size) { out.append(data, qsizetype(size)); }
    void put(const char *text) { out.append(text); }
};

} // namespace CrashCapture
