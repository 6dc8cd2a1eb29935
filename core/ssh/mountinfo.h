#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

// One line of /proc/<pid>/mountinfo: where, what kind, from where, and the
// options of the file system itself.
struct MountInfoEntry {
    QString mountPoint;
    QString fsType;
    QString source;
    QString superOptions;
};

namespace MountInfo {

// A field with the kernel's octal escapes (\040 for a blank, \011, \012,
// \134) turned back into its bytes.
[[nodiscard]] QByteArray unescapeField(QByteArrayView field);
// The mounts of a mountinfo text, in its order; lines that are not whole are skipped.
[[nodiscard]] QList<MountInfoEntry> parse(const QByteArray &text);
// The mounts of this process's mount namespace; empty where there is no /proc.
[[nodiscard]] QList<MountInfoEntry> readOwn();
// Whether anything is mounted at `path` (an absolute path without links).
[[nodiscard]] bool isMountPoint(const QList<MountInfoEntry> &mounts, const QString &path);
// The sshfs mounts of user `uid` that sit at one of `points`, once per
// mount, the topmost first: a point mounted twice is given twice.
[[nodiscard]] QStringList sshfsMountsOf(const QList<MountInfoEntry> &mounts, const QStringList &points, uint uid);

} // namespace MountInfo
