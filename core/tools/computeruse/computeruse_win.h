#pragma once

// The Windows desktop of the computer-use tool: the primary display through
// GDI and synthetic input through SetCursorPos and SendInput. Qt-free.

#include "core/tools/computeruse/computeruseinput.h"

#include <cstdint>
#include <vector>

namespace ComputerUseWin {

void screenSize(int *width, int *height);
// VkKeyScanW's key of the lower-cased character, its shift state dropped; 0 for none.
[[nodiscard]] std::uint16_t charKey(char16_t c);
// Carries the plan out on the calling thread; results of the calls are not looked at.
void run(const ComputerUseInput::Plan &plan);
// The primary display as packed red, green, blue rows; false, sizes untouched,
// when the screen's device context cannot be had.
bool grabRgb(int *width, int *height, std::vector<unsigned char> *rgb);

} // namespace ComputerUseWin
