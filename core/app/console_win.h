#pragma once

// The console of a window-less Windows program, free of Qt.

#include "core/app/consolechoice.h"

namespace WinConsole {

// The kind of a standard handle (STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE).
[[nodiscard]] ConsoleStream streamKind(unsigned long stdHandle);

// Connects the streams that are not redirected to the parent's console, or
// to a new one, with UTF-8 code pages; redirected streams are left as they
// are. Silent when no console can be had. Returns the choice it made, with
// `attach` false when nothing was attached.
ConsoleChoice ensure();

} // namespace WinConsole
