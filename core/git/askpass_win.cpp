#include "core/git/askpass_win.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>

namespace WinAskpass {

std::wstring shortPath(const std::wstring &path)
{
    // Qt's paths come with "/", which the short form would keep in part.
    std::wstring native = path;
    std::replace(native.begin(), native.end(), L'/', L'\\');
    wchar_t buffer[MAX_PATH] = {};
    const DWORD length = GetShortPathNameW(native.c_str(), buffer, MAX_PATH);
    if (length >= 1 && length < MAX_PATH)
        return std::wstring(buffer, length);
    return native;
}

bool writeAnswer(const std::string &utf8)
{
    const std::string bytes = utf8 + '\n';
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (out == nullptr || out == INVALID_HANDLE_VALUE) {
        const bool written = std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size();
        return std::fflush(stdout) == 0 && written;
    }
    // Not the C runtime: its text mode would turn the line feed into CR LF.
    DWORD written = 0;
    const bool ok = WriteFile(out, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr)
                    && written == bytes.size();
    // A console cannot be flushed; what WriteFile took is on its way.
    FlushFileBuffers(out);
    return ok;
}

} // namespace WinAskpass
