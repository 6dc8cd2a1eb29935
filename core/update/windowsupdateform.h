#pragma once

#include <QByteArray>
#include <QString>

// The Windows build's update rules: which release asset is the per-user
// setup program, where the release notes give its digest, which cached file
// names a pending setup, and the batch script that runs it after the program
// has exited. Plain functions, so that every build can check them.
namespace WindowsUpdateForm {

// Negative for an asset that is not a Windows setup program; higher is better.
[[nodiscard]] int installerAssetScore(const QString &name);
[[nodiscard]] QString defaultInstallerFileName(const QString &version);
// The lower-case digits of the first "sha256: <64 hex>" line; empty without one.
[[nodiscard]] QString extractReleaseSha256(const QString &body);
// The name filter and the pattern, with the version captured, of a cached setup.
[[nodiscard]] QString pendingInstallerFilter();
[[nodiscard]] QString pendingInstallerPattern();

// "apply-update.cmd": waits for the program, runs the setup silently, starts
// the program again; lines end in CR LF. Arguments: the program's process
// id, the setup path, the program's path, the log path.
[[nodiscard]] QByteArray applyScript();
// The command line after "cmd.exe" that runs the script: cmd keeps the
// quotes of every path only when the whole command is quoted once more (/S).
[[nodiscard]] QString applyCommandLine(const QString &script, qint64 pid, const QString &setup, const QString &app,
                                       const QString &log);

} // namespace WindowsUpdateForm
