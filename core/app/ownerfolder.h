#pragma once

#include <QString>

// Creates the folder with its parents and makes it owner-only (0700), for
// folders that hold traces, checkpoints, logs or tool output. Returns whether
// the folder exists; a file system that keeps no permission bits still gets it.
// A mode is never changed through a link. With a container (the workspace
// root), the folder, links resolved, must lie inside it: a repository can
// ship the folder as a link to anywhere, and then nothing is created or
// changed and the result is false.
bool makeOwnerOnlyFolder(const QString &path, const QString &container = QString());
