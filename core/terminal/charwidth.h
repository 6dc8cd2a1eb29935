#pragma once

// Columns a character takes in a terminal line: 0 for a combining mark
// (joined to the character before it), 2 for an East Asian Wide or Fullwidth
// character or an emoji shown as one, 1 for every other.
[[nodiscard]] int terminalCharWidth(char32_t codePoint);
