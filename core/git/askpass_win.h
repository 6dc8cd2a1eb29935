#pragma once

// The askpass side of the Windows build, free of Qt: the program path handed
// to git and ssh, and the answer written back to them.

#include <string>

namespace WinAskpass {

// The short (8.3) form of the path, which carries no spaces where the volume
// keeps short names; the path with backslashes when there is none (a missing
// file) or it would not fit in 259 characters.
[[nodiscard]] std::wstring shortPath(const std::wstring &path);

// Writes the UTF-8 answer and one line feed straight to the standard-output
// handle and flushes it; through the C runtime's stdout when there is no
// such handle. False when not all of it was written.
bool writeAnswer(const std::string &utf8);

} // namespace WinAskpass
