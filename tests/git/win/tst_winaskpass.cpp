// The askpass side on Windows: the short form of a program path with
// spaces, the long path with backslashes when there is no short form, and
// the answer reaching git through a pipe as UTF-8 and one line feed.

#include "core/git/askpass_win.h"
#include "tests/win/smoke.h"

#include <cwchar>
#include <string>

namespace {

// Holds a two-byte and a three-byte UTF-8 sequence, spaces and double quotes, so a conversion to
// another code page on the way changes the bytes and shows up in the comparison. A letter from a
// to f or a digit right after a hex escape would be read as part of it.
const char kAnswer[] = "p\xc3\xa4sswort \xe2\x82\xac \"x\"";

// The prefix lifts the MAX_PATH limit of the wide file functions, but also switches off path
// clean-up, so the path must be absolute and use backslashes.
std::wstring longForm(const std::wstring &path)
{
    return L"\\\\?\\" + path;
}

// CREATE_ALWAYS lets a file left by an earlier run count as success too.
bool makeFile(const std::wstring &path)
{
    const HANDLE file = CreateFileW(longForm(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    CloseHandle(file);
    return true;
}

std::wstring slashes(std::wstring path)
{
    for (wchar_t &c : path) {
        if (c == L'\\')
            c = L'/';
    }
    return path;
}

// Starts this same program with --answer, its standard output tied to a pipe, and returns the
// bytes it wrote. Failures come back as text in angle brackets, which then shows up in the failed
// check.
std::string answerThroughPipe()
{
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read = nullptr;
    HANDLE write = nullptr;
    if (!CreatePipe(&read, &write, &inherit, 0))
        return "<no pipe>";
    // Both ends were created inheritable; the child needs just the write end.
    SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring command = L"\"" + std::wstring(self) + L"\" --answer";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = write;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process{};
    const bool started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                        &startup, &process);
    // Must come before the read loop: the pipe reports its end once no write handle is left, and
    // with this copy open the loop would wait forever.
    CloseHandle(write);
    std::string text;
    if (started) {
        char buffer[256];
        DWORD got = 0;
        while (ReadFile(read, buffer, sizeof buffer, &got, nullptr) && got > 0)
            text.append(buffer, got);
        WaitForSingleObject(process.hProcess, 60000);
        CloseHandle(process.hProcess);
        CloseHandle(process.hThread);
    } else {
        text = "<not started>";
    }
    CloseHandle(read);
    return text;
}

} // namespace

int main(int argc, char **argv)
{
    // The child's branch comes before the checks, as anything else printed to standard output
    // would become part of the answer.
    if (argc > 1 && std::string(argv[1]) == "--answer") {
        WinAskpass::writeAnswer(kAnswer);
        return 0;
    }
    Smoke smoke;
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    const std::wstring base = std::wstring(temp) + L"Vorlex Program Files";
    const std::wstring folder = base + L"\\long folder name";
    CreateDirectoryW(base.c_str(), nullptr);
    CreateDirectoryW(folder.c_str(), nullptr);
    const std::wstring program = folder + L"\\vorlex desktop app.exe";
    smoke.check("program with spaces made", makeFile(program));

    const std::wstring shortened = WinAskpass::shortPath(program);
    // Zeroed so that a failed expansion compares as an empty string.
    wchar_t expanded[MAX_PATH] = {};
    GetLongPathNameW(shortened.c_str(), expanded, MAX_PATH);
    smoke.check("short form names the same file", _wcsicmp(expanded, program.c_str()) == 0);
    smoke.checkOrWine("short form carries no spaces", shortened.find(L' ') == std::wstring::npos);
    smoke.check("forward slashes are taken", _wcsicmp(WinAskpass::shortPath(slashes(program)).c_str(),
                                                      shortened.c_str()) == 0);

    const std::wstring missing = L"C:/no such folder/vorlex.exe";
    smoke.check("missing program: long path with backslashes",
                WinAskpass::shortPath(missing) == L"C:\\no such folder\\vorlex.exe");

    // Past the buffer of 260: the long path with backslashes.
    std::wstring deep = std::wstring(temp) + L"vdeep";
    CreateDirectoryW(longForm(deep).c_str(), nullptr);
    // Each turn adds 9 characters, so the loop ends with 300 to 308, and the 11 of \vorlex.exe
    // make 311 to 319. CreateDirectoryW makes one level at a time, hence the call in each turn.
    while (deep.size() < 300) {
        deep += L"\\abcdefgh";
        CreateDirectoryW(longForm(deep).c_str(), nullptr);
    }
    const std::wstring deepProgram = deep + L"\\vorlex.exe";
    smoke.check("deep program made", makeFile(deepProgram));
    smoke.check("short form over 259 characters: long path with backslashes",
                WinAskpass::shortPath(slashes(deepProgram)) == deepProgram);

    const std::string answer = answerThroughPipe();
    smoke.check("answer through a pipe is UTF-8 and one line feed", answer == std::string(kAnswer) + "\n",
                smokeFormat("%zu bytes: %s", answer.size(), answer.c_str()));
    return smoke.finish();
}
