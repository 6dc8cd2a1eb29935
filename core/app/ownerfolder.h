#pragma once

#include <QString>

// Creates the folder with its parents and makes it owner-only (0700), for
// folders that hold traces, checkpoints, logs or tool output. Returns whether
// the folder exists as this account's and open to no other account: a folder
// of another owner, or one whose mode stays open (a file system that keeps
// no permission bits), is refused. A mode is never changed through a link,
// and a link is taken only to a folder of this account open to no other. With a container (the workspace
// root), the folder, links resolved, must lie inside it: a repository can
// ship the folder as a link to anywhere, and then nothing is created or
// changed and the result is false.
bool makeOwnerOnlyFolder(const QString &path, const QString &container = QString());

// For a folder of our own in a folder every account can write to (the
// system's temporary folder): another account could make it first, or a link
// by its name, and read or swap what is put in it. Creates it owner-only when
// missing and narrows an older one of ours to 0700; true only when it is a
// folder, not a link, of this account.
bool makePrivateFolderInShared(const QString &path);
