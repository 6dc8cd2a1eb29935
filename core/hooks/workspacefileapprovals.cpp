#include "core/hooks/workspacefileapprovals.h"

#include "core/app/beneathfs.h"
#include "core/settings/settingsfile.h"

#include <QCryptographicHash>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>

namespace {
QMutex &approvalsMutex()
{
    static QMutex mutex;
    return mutex;
}

QString sha256Hex(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

QString approvalEntry(const QString &path, const QString &sha256)
{
    return sha256 + QLatin1Char(' ') + path;
}

// Entries are "<sha256 hex> <path>"; the hash never holds a blank.
QString approvedPath(const QString &entry)
{
    const qsizetype blank = entry.indexOf(QLatin1Char(' '));
    return blank < 0 ? QString() : entry.mid(blank + 1);
}

// One approval per path: a changed file must be approved again.
void replaceEntry(QStringList &entries, const QString &path, const QString &entry)
{
    entries.removeIf([&path](const QString &e) { return approvedPath(e) == path; });
    entries << entry;
}
}

WorkspaceFileApprovals::WorkspaceFileApprovals(const QString &settingsKey)
    : m_key(settingsKey)
{
}

void WorkspaceFileApprovals::setStore(SettingsFile *store)
{
    QMutexLocker lock(&approvalsMutex());
    m_store = store;
}

WorkspaceFileApprovals::Read WorkspaceFileApprovals::readFile(const QString &path)
{
    Read result;
    result.path = path;
    BeneathFs::ReadError why = BeneathFs::ReadError::None;
    const std::optional<QByteArray> bytes =
        BeneathFs::readRegularFile(-1, QFile::encodeName(path), kMaxFileBytes,
                                   BeneathFs::FollowLinks | BeneathFs::WholeFileOnly, &why);
    if (!bytes) {
        // A missing file is the usual case and no error.
        if (why != BeneathFs::ReadError::Missing)
            result.error = BeneathFs::readErrorText(why, kMaxFileBytes);
        return result;
    }
    result.readable = true;
    result.bytes = *bytes;
    result.sha256 = sha256Hex(result.bytes);
    return result;
}

bool WorkspaceFileApprovals::isApproved(const QString &path, const QString &sha256) const
{
    QMutexLocker lock(&approvalsMutex());
    return isApprovedLocked(approvalEntry(path, sha256));
}

bool WorkspaceFileApprovals::isApprovedLocked(const QString &entry) const
{
    if (m_sessionApprovals.contains(entry))
        return true;
    return m_store && m_store->value(m_key).toStringList().contains(entry);
}

bool WorkspaceFileApprovals::approve(const QString &path, const QString &sha256)
{
    const Read current = readFile(path);
    if (!current.readable || current.sha256 != sha256)
        return false;
    QMutexLocker lock(&approvalsMutex());
    const QString entry = approvalEntry(path, sha256);
    replaceEntry(m_sessionApprovals, path, entry);
    if (m_store) {
        QStringList stored = m_store->value(m_key).toStringList();
        replaceEntry(stored, path, entry);
        m_store->setValue(m_key, stored);
    }
    return true;
}
