#pragma once

// Internals shared by the parts of LocalFileBackend.

#include "core/app/beneathfs.h"
#include "core/workspace/localfilebackend.h"

#include <QByteArray>
#include <QString>

class QFileInfo;

// The folder holding the entry, opened below the root that owns it, and the
// entry's name in it. Without a handle (protection off, no root, the root
// itself, no support) the operation goes by name.
struct LocalFileBackend::Anchor {
    BeneathFs::Fd folder;
    QByteArray name;
    QString path;

    [[nodiscard]] bool byName() const { return !folder.isValid(); }
};

namespace LocalFs {

inline constexpr qint64 kCopyChunk = 1 << 20;

inline const QString kIoError = QStringLiteral("io_error");

[[nodiscard]] QString errnoText();

[[nodiscard]] FileIoResult outsideFailure();

// The raw target of a link, or a null string when the path is no link.
[[nodiscard]] QString readLinkTarget(const QString &path);

#ifdef Q_OS_UNIX
// What QFileInfo tells of a path, by the path's own bytes: QFileInfo would
// encode a name that is not UTF-8 as another name.
struct EntryKind {
    bool exists = false; // through a link
    bool isLink = false;
    bool isDir = false; // through a link
    bool isFile = false;
};

[[nodiscard]] EntryKind entryKind(const QString &path);
#endif

// The canonical path of an existing entry, empty when there is none.
[[nodiscard]] QString canonicalOf(const QString &path);

// A canonical path as the system gave it; Windows may add a long-path prefix.
[[nodiscard]] QString cleanCanonical(const QString &canonical);

[[nodiscard]] qint64 entrySize(const QFileInfo &info);

} // namespace LocalFs
