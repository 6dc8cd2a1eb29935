#pragma once

#include <QByteArray>

// The two scripts that install a downloaded package after the program has
// exited. The helper runs as the user: it waits for the program, runs the
// install script with administrator rights (pkexec, else sudo) and starts
// the program again. The install script copies the package into a folder of
// its own, checks the copy against the expected SHA-256 and installs the copy.
// Both are run as `bash -c TEXT NAME ARGS...`, never from a file: a file in
// the user's folders could be rewritten by any program of the user between
// being written and being run as root.
namespace UpdateScripts {

// Arguments: the package path, the expected SHA-256. Reports on its standard
// output, which the helper appends to the log: root never opens a path in the
// user's folders for writing.
[[nodiscard]] QByteArray installScript();
// Arguments: the program's process id, the package path, the program's
// executable, the log path, the install script's text, the expected SHA-256.
[[nodiscard]] QByteArray helperScript();

} // namespace UpdateScripts
