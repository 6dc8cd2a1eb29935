#pragma once

// Which standard streams a window-less Windows program connects to a console
// before it writes: plain logic, free of Qt and of Windows, so that every
// system can check it.

enum class ConsoleStream {
    Absent,    // no handle
    Character, // a console or another character device
    Disk,      // redirected to a file
    Pipe,      // redirected to a pipe
    Unknown,   // a handle whose type cannot be told
};

struct ConsoleChoice {
    // Attach to (or create) a console at all.
    bool attach = false;
    // The streams reopened on that console; the others keep their handles.
    bool input = false;
    bool output = false;
    bool error = false;

    friend bool operator==(const ConsoleChoice &, const ConsoleChoice &) = default;
};

// A stream redirected to a file or a pipe keeps its handle, each stream on
// its own: a console for the output must not replace piped input (a token
// read from it). Only output that needs a console makes one; input is then
// reopened on it unless it is redirected.
[[nodiscard]] ConsoleChoice chooseConsole(ConsoleStream input, ConsoleStream output, ConsoleStream error);
