#pragma once

// The command line of a hook run through cmd.exe, free of Qt so that the
// Windows smoke program runs the very same line.

#include "core/hooks/shelljoblimits.h"

#include <string>

// No AutoRun commands of the user's registry (/d); with /s /c cmd drops the
// first and the last quote of the rest and runs what is between exactly as
// written, so inner quotes, &&, pipes and carets reach it untouched. The
// line goes to the process as it stands (QProcess::setNativeArguments):
// QProcess's own quoting writes inner quotes as \", which cmd misreads.
[[nodiscard]] inline std::wstring hookCmdArguments(const std::wstring &command)
{
    return L"/d /s /c \"" + command + L"\"";
}

// The job a hook starts in: no limits of a sandbox level, only that closing
// it ends the hook and everything it started.
[[nodiscard]] constexpr ShellJobLimits hookJobLimits()
{
    ShellJobLimits limits;
    limits.useJob = true;
    limits.limitFlags = shelljob::kLimitKillOnJobClose;
    return limits;
}
