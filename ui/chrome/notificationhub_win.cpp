#include "ui/chrome/notificationhub_win.h"

#include <windows.h>

#include <mmsystem.h>

namespace WinNotify {

bool playSoundFile(const std::wstring &path)
{
    return PlaySoundW(path.c_str(), nullptr, SND_FILENAME | SND_ASYNC) != FALSE;
}

bool defaultBeep()
{
    return MessageBeep(MB_OK) != FALSE;
}

unsigned long setExecutionState(unsigned long state)
{
    return SetThreadExecutionState(static_cast<EXECUTION_STATE>(state));
}

} // namespace WinNotify
