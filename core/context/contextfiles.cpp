#include "core/context/contextfiles.h"

#include "core/app/beneathfs.h"
#include "core/prefs/prefruntime.h"
#include "core/workspace/pathguard.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>

namespace ContextFiles {

namespace {

// The length of `bytes` without a character whose last bytes were cut off.
qsizetype wholeCharacters(const QByteArray &bytes)
{
    const qsizetype size = bytes.size();
    qsizetype lead = size;
    // A character has at most three bytes after its first.
    while (lead > 0 && size - lead < 4 && (uchar(bytes.at(lead - 1)) & 0xC0) == 0x80)
        --lead;
    if (lead == 0)
        return size;
    const uchar first = uchar(bytes.at(lead - 1));
    const qsizetype length = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 1;
    return size - (lead - 1) < length ? lead - 1 : size;
}

} // namespace

FileText readHeadUtf8(const QString &path, qint64 maxBytes)
{
    maxBytes = std::max<qint64>(maxBytes, 0);
    // One byte past the cap tells a cut file from one that fits.
    const std::optional<QByteArray> read =
        BeneathFs::readRegularFile(-1, QFile::encodeName(path), maxBytes + 1, BeneathFs::FollowLinks);
    if (!read)
        return {};
    FileText result;
    if (read->size() <= maxBytes) {
        result.text = QString::fromUtf8(*read);
        return result;
    }
    const QByteArray head = read->left(qsizetype(maxBytes));
    const qsizetype kept = wholeCharacters(head);
    result.text = QString::fromUtf8(head.constData(), kept);
    // The size may have changed since the read; at least the byte past the cap is known.
    result.bytesNotShown = std::max<qint64>(QFileInfo(path).size(), read->size()) - kept;
    return result;
}

QString truncationMarker(qint64 bytesNotShown)
{
    return QStringLiteral("[\u2026 truncated: %1 bytes not shown]").arg(bytesNotShown);
}

bool leavesWorkspace(const QString &path, const QString &workspaceRoot)
{
    if (!PrefRuntime::externalFileProtection())
        return false;
    const QString realRoot = PathGuard::resolveExistingCanonical(workspaceRoot);
    const QString realPath = PathGuard::resolveExistingCanonical(path);
    if (realRoot.isEmpty() || realPath.isEmpty())
        return true;
    return !PathGuard::pathInsideRoot(realPath, realRoot);
}

} // namespace ContextFiles
