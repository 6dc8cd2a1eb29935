#include "core/git/gitignoreseed.h"

#include "core/app/beneathfs.h"
#include "core/app/filebackendpaths.h"
#include "core/workspace/ifilebackend.h"
#include "core/workspace/localfilebackend.h"

#include <QFile>

#include <optional>

namespace GitIgnoreSeed {

namespace {
void setError(QString *error, const char *text)
{
    if (error)
        *error = QString::fromLatin1(text);
}
} // namespace

QString markerComment()
{
    return QStringLiteral("# Vorlex (local caches \u2014 keep rules/skills/agents tracked)");
}

QStringList vorlexCachePatterns()
{
    return {QStringLiteral(".vorlex/index/"), QStringLiteral(".vorlex/debug/"), QStringLiteral(".vorlex/tool-output/"),
            QStringLiteral(".vorlex/generated/")};
}

bool gitignoreHasPatterns(const QString &text, const QStringList &patterns)
{
    QStringList lines = text.split(QLatin1Char('\n'));
    for (QString &line : lines) {
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        line = line.trimmed();
    }
    for (const QString &pattern : patterns) {
        if (!lines.contains(pattern))
            return false;
    }
    return true;
}

QString additionFor(const QString &existing)
{
    const QStringList patterns = vorlexCachePatterns();
    if (gitignoreHasPatterns(existing, patterns))
        return {};
    QString addition;
    if (!existing.isEmpty()) {
        if (!existing.endsWith(QLatin1Char('\n')))
            addition += QLatin1Char('\n');
        addition += QLatin1Char('\n');
    }
    addition += markerComment() + QLatin1Char('\n');
    for (const QString &pattern : patterns) {
        if (!gitignoreHasPatterns(existing, {pattern}))
            addition += pattern + QLatin1Char('\n');
    }
    return addition;
}

bool ensureVorlexCacheIgnored(const QString &root, QString *error)
{
    LocalFileBackend local;
    local.setRoot(root);
    return ensureVorlexCacheIgnored(&local, root, error);
}

namespace {
// The ignore file as it stands: empty when there is none, nothing (with
// `error` set) when it is there but is no small regular file, which is then
// left exactly as it is. A workspace may hold a pipe or a huge sparse file
// there; neither is waited on nor read whole.
std::optional<QByteArray> readExisting(IFileBackend *backend, const QString &path, QString *error)
{
    const auto refuse = [error](BeneathFs::ReadError why) -> std::optional<QByteArray> {
        if (error)
            *error = QStringLiteral(".gitignore left as it is: %1.")
                         .arg(BeneathFs::readErrorText(why, kMaxGitignoreBytes));
        return std::nullopt;
    };
    if (qobject_cast<LocalFileBackend *>(backend)) {
        BeneathFs::ReadError why = BeneathFs::ReadError::None;
        // Git itself reads no linked .gitignore in the work tree.
        const std::optional<QByteArray> bytes =
            BeneathFs::readRegularFile(-1, QFile::encodeName(path), kMaxGitignoreBytes, BeneathFs::WholeFileOnly, &why);
        if (bytes)
            return bytes;
        if (why == BeneathFs::ReadError::Missing)
            return QByteArray();
        return refuse(why);
    }
    // Another host's disk: its own backend opens without blocking; the kind
    // and size are checked here first so that nothing large crosses over.
    const FileStat st = backend->stat(path);
    if (!st.exists && !st.isSymlink)
        return QByteArray();
    if (st.isSymlink || !st.isFile)
        return refuse(BeneathFs::ReadError::NotRegularFile);
    if (st.size > kMaxGitignoreBytes)
        return refuse(BeneathFs::ReadError::TooLarge);
    const FileIoResult read = backend->read(path, 0, kMaxGitignoreBytes + 1);
    if (!read.ok)
        return refuse(BeneathFs::ReadError::Failed);
    if (read.data.size() > kMaxGitignoreBytes)
        return refuse(BeneathFs::ReadError::TooLarge);
    return read.data;
}
} // namespace

bool ensureVorlexCacheIgnored(IFileBackend *backend, const QString &root, QString *error)
{
    const QString r = root;
    if (r.trimmed().isEmpty()) {
        setError(error, "No workspace.");
        return false;
    }
    if (!backend)
        return ensureVorlexCacheIgnored(r, error);
    const QString path = fileBackendJoin(r, QStringLiteral(".gitignore"));
    const std::optional<QByteArray> existing = readExisting(backend, path, error);
    if (!existing)
        return false;
    const QString addition = additionFor(QString::fromUtf8(*existing));
    if (addition.isEmpty())
        return true;
    // The bytes already there stay exactly as they were.
    const FileIoResult written =
        backend->write(path, *existing + addition.toUtf8(), IFileBackend::WriteMode::Atomic);
    if (!written.ok) {
        setError(error, "Could not write .gitignore.");
        return false;
    }
    return true;
}

bool ignoreWholeFolder(IFileBackend *backend, const QString &folder)
{
    if (!backend || folder.trimmed().isEmpty())
        return false;
    const QString path = fileBackendJoin(folder, QStringLiteral(".gitignore"));
    if (backend->exists(path))
        return true;
    // A new file only: one that turned up meanwhile is left to its writer.
    const FileIoResult written = backend->write(path, QByteArrayLiteral("*\n"), IFileBackend::WriteMode::ExclusiveNew);
    return written.ok || backend->exists(path);
}

} // namespace GitIgnoreSeed
