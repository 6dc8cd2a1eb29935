#pragma once

// The hub's Windows calls, free of Qt: the completion sound and the
// thread's execution state.

#include <string>

namespace WinNotify {

// Plays the sound file in the background; false when it cannot start.
bool playSoundFile(const std::wstring &path);
// The system's default message sound.
bool defaultBeep();
// Sets the calling thread's execution state; the previous one, 0 on failure.
unsigned long setExecutionState(unsigned long state);

} // namespace WinNotify
