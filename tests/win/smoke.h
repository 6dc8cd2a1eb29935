#pragma once

// The checks of a Windows smoke program: one line per check, then the
// totals; the exit code is non-zero when a check failed. A check that only
// wine cannot do (its pseudo console or job objects differ from Windows')
// is reported as such under wine, and fails on Windows.

#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

class Smoke final {
public:
    Smoke()
    {
        setvbuf(stdout, nullptr, _IONBF, 0);
        const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
        m_underWine = ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
    }

    [[nodiscard]] bool underWine() const { return m_underWine; }

    bool check(const char *name, bool ok, const std::string &detail = {})
    {
        if (ok) {
            ++m_passed;
            std::printf("PASS %s\n", name);
        } else {
            ++m_failed;
            std::printf("FAIL %s%s%s\n", name, detail.empty() ? "" : ": ", detail.c_str());
        }
        return ok;
    }

    // For what wine is known to do differently: a failure under wine is
    // listed, not counted as a pass or a failure.
    bool checkOrWine(const char *name, bool ok, const std::string &detail = {})
    {
        if (ok || !m_underWine)
            return check(name, ok, detail);
        ++m_wine;
        std::printf("WINE %s: not shown under wine%s%s\n", name, detail.empty() ? "" : ": ", detail.c_str());
        return false;
    }

    int finish() const
    {
        std::printf("%d passed, %d failed, %d not shown under wine\n", m_passed, m_failed, m_wine);
        return m_failed == 0 && m_passed > 0 ? 0 : 1;
    }

private:
    bool m_underWine = false;
    int m_passed = 0;
    int m_failed = 0;
    int m_wine = 0;
};

inline std::string smokeFormat(const char *format, ...)
{
    char buffer[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return buffer;
}

// Writes `text` as the whole file, for scripts and launchers a smoke runs.
inline bool smokeWriteFile(const std::wstring &path, const char *text)
{
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                    nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    DWORD written = 0;
    const bool whole = WriteFile(file, text, DWORD(std::strlen(text)), &written, nullptr) && written == std::strlen(text);
    CloseHandle(file);
    return whole;
}
