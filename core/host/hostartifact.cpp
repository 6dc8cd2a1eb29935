#include "core/host/hostartifact.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>

#include <cstdio>

namespace {
// SHA-256 of a file's contents; empty when it cannot be opened or read whole.
QByteArray fileDigest(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    return hash.addData(&file) && file.atEnd() ? hash.result() : QByteArray();
}

// Copies the source into `target`; false on any read or write error.
bool copyContents(const QString &source, QFile &target)
{
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly))
        return false;
    QByteArray chunk;
    while (true) {
        chunk = in.read(1 << 20);
        if (chunk.isEmpty())
            return in.error() == QFileDevice::NoError && in.atEnd();
        if (target.write(chunk) != chunk.size())
            return false;
    }
}

HostInstallResult outcome(HostInstallResult result, bool ok, const char *code, const QString &message)
{
    result.ok = ok;
    result.code = QString::fromLatin1(code);
    result.message = message;
    return result;
}
}

QString HostArtifact::posixBinaryFileName()
{
    return QStringLiteral("vorlex-host");
}

QString HostArtifact::binaryFileName()
{
#ifdef Q_OS_WIN
    return QStringLiteral("vorlex-host.exe");
#else
    return posixBinaryFileName();
#endif
}

QString HostArtifact::currentVersion()
{
    const QString version = QCoreApplication::applicationVersion().trimmed();
    return version.isEmpty() ? QStringLiteral(VORLEX_VERSION) : version;
}

QString HostArtifact::defaultInstallRoot()
{
    return QDir::homePath() + QStringLiteral("/.vorlex-server");
}

QString HostArtifact::installDir(const QString &root, const QString &version)
{
    const QString v = version.trimmed();
    return root + QStringLiteral("/bin/") + (v.isEmpty() ? currentVersion() : v);
}

QString HostArtifact::installedBinaryPath(const QString &root, const QString &version)
{
    return installDir(root, version) + QLatin1Char('/') + binaryFileName();
}

HostInstallResult HostArtifact::install(const QString &sourcePath, const QString &root, const QString &version)
{
    HostInstallResult result;
    result.version = version.trimmed().isEmpty() ? currentVersion() : version.trimmed();
    const QString base = root.trimmed().isEmpty() ? defaultInstallRoot() : root.trimmed();
    result.installDir = installDir(base, result.version);
    result.binaryPath = result.installDir + QLatin1Char('/') + binaryFileName();

    const QFileInfo source(sourcePath);
    if (!source.exists() || !source.isFile())
        return outcome(result, false, "source_missing", QStringLiteral("Host source binary was not found."));
    if (!QDir().mkpath(result.installDir))
        return outcome(result, false, "install_dir_failed",
                       QStringLiteral("Unable to create host install directory."));

    const QString sourceAbsolute = source.absoluteFilePath();
    const QByteArray digest = fileDigest(sourceAbsolute);
    if (QFileInfo::exists(result.binaryPath) && !digest.isEmpty() && fileDigest(result.binaryPath) == digest) {
        result.alreadyInstalled = true;
        return outcome(result, true, "already_installed",
                       QStringLiteral("Host binary already installed for this version."));
    }

    // The copy goes to a temporary file beside the program and replaces it by
    // rename only once complete, so a failed copy never leaves the host
    // without a program.
    QTemporaryFile temp(result.installDir + QLatin1Char('/') + binaryFileName() + QStringLiteral(".XXXXXX"));
    if (!temp.open() || !copyContents(sourceAbsolute, temp) || !temp.flush())
        return outcome(result, false, "copy_failed",
                       QStringLiteral("Unable to copy host binary into the versioned install directory."));
    const QFileDevice::Permissions execute =
        QFileDevice::ExeOwner | QFileDevice::ExeUser | QFileDevice::ExeGroup | QFileDevice::ExeOther;
    if (!temp.setPermissions(source.permissions() | execute | QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        return outcome(result, false, "copy_failed",
                       QStringLiteral("Unable to copy host binary into the versioned install directory."));
    temp.close();
    if (std::rename(QFile::encodeName(temp.fileName()).constData(), QFile::encodeName(result.binaryPath).constData())
        != 0)
        return outcome(result, false, "host_binary_in_use",
                       QStringLiteral("Refusing to overwrite a host binary that is in use."));
    temp.setAutoRemove(false);
    return outcome(result, true, "installed", QStringLiteral("Host binary installed."));
}
