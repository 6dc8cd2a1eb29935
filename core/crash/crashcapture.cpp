/*
 * Defines the fixed storage the crash writers read; static storage starts zeroed, so before
 * anything is filled in, each string is empty and each count is zero.
 */
#include "core/crash/crashcapture.h"

namespace CrashCapture {
char g_pendingDir[kPendingDirSize];
char g_sessionId[kIdSize];
char g_installId[kIdSize];
char g_appVersion[kVersionSize];
char g_buildId[kIdSize];
char g_crashCtxKey[kContextSlots][kContextKeySize];
char g_crashCtxVal[kContextSlots][kContextValueSize];
std::atomic<std::uint32_t> g_crashCtxCount{0};
char g_crashBc[kBreadcrumbSlots][kBreadcrumbSize];
std::atomic<std::uint32_t> g_crashBcWrite{0};
std::atomic<std::uint32_t> g_crashBcCount{0};
std::atomic<unsigned char> g_handling{0};
} // namespace CrashCapture
