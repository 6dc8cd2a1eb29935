#pragma once

#include <QByteArray>

// The two scripts that install a downloaded package after the program has
// exited. The helper runs as the user: it waits for the program, runs the
// install script with administrator rights (pkexec, else sudo) and starts
// the program again. The install script copies the package into a folder of
// its own, checks the copy against the expected SHA-256 and installs the copy.
namespace UpdateScripts {

// Arguments: the package path, the log path, the expected SHA-256.
[[nodiscard]] QByteArray installScript();
// Arguments: the program's process id, the package path, the program's
// executable, the log path, the install script's path, the expected SHA-256.
[[nodiscard]] QByteArray helperScript();

} // namespace UpdateScripts
