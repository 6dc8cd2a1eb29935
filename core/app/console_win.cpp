/*
 * Classifies the three standard handles, lets chooseConsole decide from their kinds, then attaches
 * a console and reopens on it just the streams chosen. The order matters: kinds and handles are
 * read before attaching, since attaching may replace them.
 */
#include "core/app/console_win.h"

#include <windows.h>

#include <cstdio>

namespace WinConsole {

ConsoleStream streamKind(unsigned long stdHandle)
{
    const HANDLE handle = GetStdHandle(stdHandle);
    // Null means the process has no such handle, INVALID_HANDLE_VALUE that the lookup failed;
    // chooseConsole counts both as not redirected.
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE)
        return ConsoleStream::Absent;
    switch (GetFileType(handle)) {
    case FILE_TYPE_DISK: return ConsoleStream::Disk;
    case FILE_TYPE_PIPE: return ConsoleStream::Pipe;
    case FILE_TYPE_CHAR: return ConsoleStream::Character;
    default: return ConsoleStream::Unknown;
    }
}

ConsoleChoice ensure()
{
    ConsoleChoice choice = chooseConsole(streamKind(STD_INPUT_HANDLE), streamKind(STD_OUTPUT_HANDLE),
                                         streamKind(STD_ERROR_HANDLE));
    if (!choice.attach)
        return choice;
    // Attaching may hand the console's handles to every stream; the ones that
    // were redirected get theirs back, so that GetStdHandle keeps naming them.
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    // AllocConsole runs only when the parent has no console to share; if both fail, the default
    // choice reports nothing attached.
    if (!AttachConsole(ATTACH_PARENT_PROCESS) && !AllocConsole())
        return ConsoleChoice{};
    FILE *stream = nullptr;
    if (choice.output)
        (void)freopen_s(&stream, "CONOUT$", "w", stdout);
    else
        SetStdHandle(STD_OUTPUT_HANDLE, output);
    if (choice.error)
        (void)freopen_s(&stream, "CONOUT$", "w", stderr);
    else
        SetStdHandle(STD_ERROR_HANDLE, error);
    if (choice.input)
        (void)freopen_s(&stream, "CONIN$", "r", stdin);
    else
        SetStdHandle(STD_INPUT_HANDLE, input);
    // Code pages belong to the console, so they can be set only once one is attached.
    SetConsoleOutputCP(CP_UTF8);
    SetConsoleCP(CP_UTF8);
    return choice;
}

} // namespace WinConsole
