#include "core/app/ownerfolder.h"

#include "core/app/beneathfs.h"
#include "core/app/filebackendpaths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {
#ifdef Q_OS_UNIX
// The open folder is this account's and, narrowed if need be, open to no
// other: a folder of another account, or one whose mode will not narrow,
// is refused rather than used as it is.
bool ownOnly(int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return false;
    if ((st.st_mode & 077) == 0)
        return true;
    if (::fchmod(fd, S_IRWXU) != 0 || ::fstat(fd, &st) != 0)
        return false;
    return (st.st_mode & 077) == 0;
}
#endif

// 0700 on the folder named `name` in the open folder, the name itself never
// followed as a link. False when it is a link, no folder, not this
// account's or stays open to others.
bool restrictInFolder(int folderFd, const QByteArray &name, bool *isLink = nullptr)
{
#ifdef Q_OS_UNIX
    const BeneathFs::Fd fd(::openat(folderFd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.isValid()) {
        if (isLink)
            *isLink = errno == ELOOP || errno == ENOTDIR;
        return false;
    }
    return ownOnly(fd.get());
#else
    Q_UNUSED(folderFd);
    Q_UNUSED(name);
    Q_UNUSED(isLink);
    return false;
#endif
}
}

bool makeOwnerOnlyFolder(const QString &path, const QString &container)
{
    const QString cleaned = QDir::cleanPath(path);
    if (!container.isEmpty() && BeneathFs::supported()) {
        const QString base = QDir::cleanPath(container);
        if (filePathsEqual(cleaned, base) || !filePathInsideRoot(cleaned, base))
            return false;
        const BeneathFs::Fd baseFd = BeneathFs::openBase(base);
        if (!baseFd.isValid())
            return false;
        const QString parent = fileBackendParent(cleaned);
        const QString relative = filePathsEqual(parent, base) ? QString() : fileBackendRelative(base, parent);
        // Every folder on the way is opened beneath the container: a link
        // leading out of it stops the walk.
        const BeneathFs::Fd folder = BeneathFs::openFolder(baseFd.get(), relative, true);
        if (!folder.isValid())
            return false;
        const QByteArray name = QFile::encodeName(fileBackendName(cleaned));
#ifdef Q_OS_UNIX
        if (::mkdirat(folder.get(), name.constData(), S_IRWXU) != 0 && errno != EEXIST)
            return false;
#endif
        return restrictInFolder(folder.get(), name);
    }
    if (!QDir().mkpath(cleaned))
        return false;
    if (!BeneathFs::supported()) {
        QFile::setPermissions(cleaned, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        return QFileInfo(cleaned).isDir();
    }
    const BeneathFs::Fd parent = BeneathFs::openBase(fileBackendParent(cleaned));
    if (!parent.isValid())
        return false;
    bool isLink = false;
    if (restrictInFolder(parent.get(), QFile::encodeName(fileBackendName(cleaned)), &isLink))
        return true;
#ifdef Q_OS_UNIX
    // A link the user made to a folder of their own is used, its mode left
    // alone: only while that folder is theirs and open to no one else.
    if (isLink) {
        struct stat st {};
        return ::stat(QFile::encodeName(cleaned).constData(), &st) == 0 && S_ISDIR(st.st_mode)
            && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
    }
#endif
    return false;
}

bool makePrivateFolderInShared(const QString &path)
{
#ifdef Q_OS_UNIX
    const QByteArray native = QFile::encodeName(QDir::cleanPath(path));
    if (::mkdir(native.constData(), S_IRWXU) != 0 && errno != EEXIST)
        return false;
    const BeneathFs::Fd fd(::open(native.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fd.isValid() || ::fstat(fd.get(), &st) != 0 || st.st_uid != ::getuid())
        return false;
    return (st.st_mode & 077) == 0 || ::fchmod(fd.get(), S_IRWXU) == 0;
#else
    return QDir().mkpath(path);
#endif
}
