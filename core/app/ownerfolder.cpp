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
// 0700 on the folder named `name` in the open folder, the name itself never
// followed as a link. False when it is a link or no folder.
bool restrictInFolder(int folderFd, const QByteArray &name)
{
#ifdef Q_OS_UNIX
    const BeneathFs::Fd fd(::openat(folderFd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.isValid())
        return false;
    (void)::fchmod(fd.get(), S_IRWXU);
    return true;
#else
    Q_UNUSED(folderFd);
    Q_UNUSED(name);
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
    const BeneathFs::Fd parent = BeneathFs::openBase(fileBackendParent(cleaned));
    if (!parent.isValid() || !restrictInFolder(parent.get(), QFile::encodeName(fileBackendName(cleaned)))) {
        // A link the user made to a folder of their own is used, its mode left alone.
        if (!BeneathFs::supported())
            QFile::setPermissions(cleaned, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        return QFileInfo(cleaned).isDir();
    }
    return true;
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
