#pragma once

#include <QHash>
#include <QObject>
#include <QRecursiveMutex>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

class QSocketNotifier;

// Reports files written inside watched folders (closed after writing, or
// modified while still open, as a log a program keeps open), and counts every
// change to the folders' entries. The folder watch of QFileSystemWatcher
// reports entries made, moved and removed, but never a file rewritten in
// place (an editor's save, a shell's `>` or `>>`), and only later, on its own
// turn of the event loop. A write through a name outside the watched folders
// (a hard link) or a shared mapping goes unseen. Linux only; elsewhere it
// watches nothing.
//
// Any thread may drain the events the kernel holds (sync()): what was written
// before the call is reported before it returns, so a query can trust the
// watch instead of checking each file. fileWritten is emitted on the thread
// that drains.
class CloseWriteWatcher final : public QObject {
    Q_OBJECT
public:
    explicit CloseWriteWatcher(QObject *parent = nullptr);
    ~CloseWriteWatcher() override;

    // Folders only; a plain file or a missing path is refused.
    bool addDirectory(const QString &dir);
    void removeDirectory(const QString &dir);
    [[nodiscard]] bool watches(const QString &dir) const;
    [[nodiscard]] QStringList directories() const;

    // `entries` grows with every entry made, moved or removed in a watched
    // folder, every ignore file (a dot file) written, every folder's
    // permissions changed and every loss; `losses` with every watch lost or
    // refused, every overflow and every mount touching the watched folders,
    // after which a change may have gone unseen.
    struct Counts {
        quint64 entries = 0;
        quint64 losses = 0;
    };
    // Reports the events the kernel holds, then answers the counts.
    [[nodiscard]] Counts sync();
    // Reports the events the kernel holds, then answers the folders whose
    // entries changed (or whose ignore file was written) since `entries` was
    // the count, by the names they are watched under. None when a change
    // since is tied to no folder (a loss) or is no longer remembered.
    [[nodiscard]] std::optional<QSet<QString>> foldersChangedSince(quint64 entries);

signals:
    void fileWritten(const QString &path);
    // Entries were made, moved or removed in a watched folder whose name holds
    // bytes that are not UTF-8: the folder watch of QFileSystemWatcher cannot
    // name such a folder, so this stands in for its report.
    void folderEntriesChanged(const QString &dir);
    // Some writes went unreported: the kernel dropped events, or a file
    // system was mounted or unmounted at, under or over a watched folder and
    // every watch was dropped, to be set again.
    void overflowed();

private:
    void readEvents();
    // Reads the mount table when it changed; drops every watch when a mount
    // point changed at, under or over a watched folder.
    void checkMounts();
    // Folders whose permissions changed: they and the watched folders below them.
    void noteAttributeChanges(const QStringList &folders);
    // Counts one entry change in the folder named `dirs`; none for a loss.
    void noteEntryChange(const QStringList &dirs = {});

    mutable QRecursiveMutex m_mutex;
    int m_fd = -1;
    QSocketNotifier *m_notifier = nullptr;
    int m_mountsFd = -1;
    int m_mountsWakeFd = -1;
    QSocketNotifier *m_mountsNotifier = nullptr;
    QSet<QByteArray> m_mounts;
    // Names of one folder (a link to it among them) share its watch; each is reported.
    QHash<int, QStringList> m_pathOf;
    QHash<QString, int> m_wdOf;
    Counts m_counts;
    // The latest entry changes: the count each made and its folder (empty
    // for a loss). Those up to `m_changesFrom` are forgotten.
    QList<std::pair<quint64, QString>> m_changes;
    quint64 m_changesFrom = 0;
};
