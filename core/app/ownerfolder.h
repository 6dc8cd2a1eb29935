#pragma once

#include <QDir>
#include <QFile>
#include <QString>

// Creates the folder with its parents and makes it owner-only (0700), for
// folders that hold traces, checkpoints, logs or tool output. Returns whether
// the folder exists; a file system that keeps no permission bits still gets it.
inline bool makeOwnerOnlyFolder(const QString &path)
{
    if (!QDir().mkpath(path))
        return false;
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return true;
}
