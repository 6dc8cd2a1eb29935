#pragma once

// The names a language server is looked for under on Windows, in order, free
// of Qt so that the Windows smoke program tries the very same: npm installs
// its servers as ".cmd" launchers.

inline constexpr const wchar_t *kLspProgramSuffixes[] = {L"", L".cmd", L".exe"};
