// A window-less program started with redirected streams: each redirected
// stream keeps its handle (piped input still gives the token when the
// output has no redirect), and with everything redirected no console is made.

#include "tests/win/smoke.h"

#include <string>

namespace {

// Both ends of one anonymous pipe. The struct closes nothing itself: runChild closes the ends by
// hand, and the moment it does so decides when a reader sees the end of the data.
struct Pipe {
    HANDLE read = nullptr;
    HANDLE write = nullptr;
};

// The attributes apply to the pair, so both ends come out inheritable. The caller has to clear the
// flag on the end it keeps, as runChild does.
Pipe makePipe()
{
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Pipe pipe;
    CreatePipe(&pipe.read, &pipe.write, &inherit, 0);
    return pipe;
}

std::string drain(HANDLE handle)
{
    std::string text;
    char buffer[512];
    DWORD got = 0;
    // On a pipe ReadFile blocks until data comes and fails once no write handle is left; on a file
    // it succeeds with zero bytes at the end. The two conditions together end the loop in both
    // cases.
    while (ReadFile(handle, buffer, sizeof buffer, &got, nullptr) && got > 0)
        text.append(buffer, got);
    return text;
}

std::string readFile(const std::wstring &path)
{
    // Sharing for reading alone makes this open fail while the file is still open for writing
    // elsewhere, so runChild comes here after it has closed its own handle and waited for the
    // child.
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return {};
    std::string text = drain(file);
    CloseHandle(file);
    return text;
}

struct Run {
    bool started = false;
    std::string out;
    std::string err;
};

// stdout: 'p' a pipe, 'f' a file, '-' no handle; stdin and stderr are pipes.
Run runChild(char output, const std::wstring &file)
{
    Run run;
    Pipe in = makePipe();
    Pipe out = makePipe();
    Pipe err = makePipe();
    // Handles are inherited by flag, not by being named in the startup block, so the parent's
    // three ends lose the flag before the child is created.
    SetHandleInformation(in.write, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(out.read, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err.read, HANDLE_FLAG_INHERIT, 0);
    HANDLE fileHandle = INVALID_HANDLE_VALUE;
    // Zeroed, so with '-' hStdOutput stays null while STARTF_USESTDHANDLES still makes the child
    // take all three fields as they are.
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in.read;
    startup.hStdError = err.write;
    if (output == 'p') {
        startup.hStdOutput = out.write;
    } else if (output == 'f') {
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        fileHandle = CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
        startup.hStdOutput = fileHandle;
    }
    DWORD written = 0;
    // Ten bytes, nine of token-abc and a newline, fit in the pipe's buffer, so the write returns
    // before there is a reader. Closing the end next lets the child's input finish after this one
    // line.
    WriteFile(in.write, "token-abc\n", 10, &written, nullptr);
    CloseHandle(in.write);
    // CreateProcessW may write into the command line, so it gets a mutable string and not a
    // literal.
    std::wstring command = L"winconsolechild.exe";
    PROCESS_INFORMATION process{};
    run.started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                                 &process);
    // The child has its own copies by now. The parent must drop its write ends before it drains,
    // or ReadFile would wait on a pipe the parent itself keeps open.
    CloseHandle(in.read);
    CloseHandle(out.write);
    CloseHandle(err.write);
    if (fileHandle != INVALID_HANDLE_VALUE)
        CloseHandle(fileHandle);
    if (run.started) {
        run.err = drain(err.read);
        run.out = drain(out.read);
        WaitForSingleObject(process.hProcess, 60000);
        CloseHandle(process.hProcess);
        CloseHandle(process.hThread);
    }
    CloseHandle(out.read);
    CloseHandle(err.read);
    if (output == 'f')
        run.out = readFile(file);
    return run;
}

bool has(const std::string &text, const char *part)
{
    return text.find(part) != std::string::npos;
}

} // namespace

int main()
{
    Smoke smoke;
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    const std::wstring file = std::wstring(temp) + L"vorlex-console-out.txt";

    const Run piped = runChild('p', file);
    smoke.check("child starts", piped.started);
    // The child prints its plan first and its choice on the next line. The leading newline ties
    // the second search to the choice, since the plan line has "plan " before its attach.
    smoke.check("all redirected: no console", has(piped.out, "plan attach=0 in=0 out=0 err=0")
                                                && has(piped.out, "\nattach=0"), piped.out);
    smoke.check("all redirected: the line reaches the output pipe", has(piped.out, "line=token-abc"), piped.out);
    // The child sends "handle" through WriteFile, past the C runtime's text mode, so its newline
    // arrives without a carriage return.
    smoke.check("all redirected: errors and the handle reach the error pipe",
                has(piped.err, "line=token-abc") && has(piped.err, "handle\n"), piped.err);

    const Run toFile = runChild('f', file);
    smoke.check("output to a file: no console", has(toFile.out, "attach=0 in=0 out=0 err=0"), toFile.out);
    smoke.check("output to a file: the line lands in it", has(toFile.out, "line=token-abc"), toFile.out);

    // Only the output lacks a redirect: it gets the console, the piped
    // input and error keep theirs.
    const Run noOutput = runChild('-', file);
    smoke.check("output without a handle: only the output is meant for a console",
                has(noOutput.err, "plan attach=1 in=0 out=1 err=0"), noOutput.err);
    smoke.check("output without a handle: piped input still gives the token", has(noOutput.err, "line=token-abc"),
                noOutput.err);
    smoke.check("output without a handle: the error handle still names the pipe", has(noOutput.err, "handle\n"),
                noOutput.err);
    smoke.checkOrWine("output without a handle: a console is attached or made",
                      has(noOutput.err, "attach=1 in=0 out=1 err=0"), noOutput.err);
    DeleteFileW(file.c_str());
    return smoke.finish();
}
