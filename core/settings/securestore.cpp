#include "core/settings/securestore.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QStandardPaths>

namespace {

constexpr QFileDevice::Permissions kOwnerFile = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
constexpr QFileDevice::Permissions kOwnerFolder = kOwnerFile | QFileDevice::ExeOwner;

// Names may carry "/", ".." or other path syntax (SSH identities, key paths);
// encoding them keeps every secret a plain file directly inside the folder.
QString encodeName(const QString &name)
{
    // Only letters, digits, "_" and "-" stay as they are; "." and "~" are encoded too.
    return QString::fromLatin1(name.toUtf8().toPercentEncoding(QByteArray(), QByteArrayLiteral(".~")));
}

bool ensureFolder(const QString &path)
{
    if (!QDir().mkpath(path))
        return false;
    return QFile::setPermissions(path, kOwnerFolder);
}

} // namespace

QString SecureStore::folder()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) + QStringLiteral("/.secret");
}

QString SecureStore::filePath(const QString &name)
{
    if (name.isEmpty())
        return {};
    return folder() + QLatin1Char('/') + encodeName(name) + QStringLiteral(".secret");
}

bool SecureStore::write(const QString &name, const QByteArray &value)
{
    const QString path = filePath(name);
    if (path.isEmpty())
        return false;
    if (value.isEmpty()) {
        QFile file(path);
        if (!file.exists())
            return true;
        return file.remove();
    }
    if (!ensureFolder(folder()))
        return false;
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    if (!file.setPermissions(kOwnerFile)) {
        file.cancelWriting();
        return false;
    }
    if (file.write(value) != value.size()) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

QByteArray SecureStore::read(const QString &name)
{
    const QString path = filePath(name);
    if (path.isEmpty())
        return {};
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

void SecureStore::remove(const QString &name)
{
    (void)write(name, {});
}
