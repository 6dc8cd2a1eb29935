#pragma once

#include "core/app/beneathfs.h"
#include "core/workspace/ifilebackend.h"

#include <QFile>
#include <QHash>
#include <QMutex>
#include <QSet>
#include <QStringList>

#include <functional>

#ifdef Q_OS_LINUX
struct stat;
#endif

class QFileSystemWatcher;

// IFileBackend on the local disk. Paths are bound to the root and the extra
// roots; operations that change the disk also check where links lead, so a
// link inside the workspace cannot carry a write outside it.
class LocalFileBackend final : public IFileBackend {
    Q_OBJECT
public:
    explicit LocalFileBackend(QObject *parent = nullptr);

    void setRoot(const QString &root) override;
    [[nodiscard]] QString root() const override;
    void setExtraRoots(const QStringList &roots) override;
    [[nodiscard]] QStringList extraRoots() const;
    [[nodiscard]] FileStat stat(const QString &path) const override;
    [[nodiscard]] QList<FileListEntry> list(const QString &path, const FileListOptions &options,
                                            FileIoResult *result = nullptr) const override;
    [[nodiscard]] FileIoResult read(const QString &path, qint64 offset, qint64 maxBytes) const override;
    [[nodiscard]] std::unique_ptr<IFileReader> openReader(const QString &path, FileIoResult *result) const override;
    FileIoResult write(const QString &path, const QByteArray &bytes, WriteMode mode) override;
    FileIoResult writeProduced(const QString &path, qint64 size, const ByteProducer &produce,
                               WriteMode mode) override;
    FileIoResult writeBack(const QString &path, const QByteArray *bytes, qint64 maxBytes,
                           const std::function<bool(const WriteBackFound &found)> &allows,
                           WriteBackFound *found = nullptr) override;
    QList<FileIoResult> writeBackAll(const QList<WriteBackItem> &items, qint64 maxBytes) override;
    FileIoResult mkdir(const QString &path, bool recursive) override;
    FileIoResult remove(const QString &path, bool recursive) override;
    FileIoResult rename(const QString &from, const QString &to) override;
    FileIoResult copyFile(const QString &from, const QString &to) override;
    FileIoResult moveToTrash(const QString &path) override;
    FileIoResult copyLink(const QString &from, const QString &to) override;
    FileIoResult watch(const QString &path) override;
    void unwatchAll() override;
    FileIoResult watchFor(const QString &path, const QString &watcher, bool *added = nullptr) override;
    void unwatchAllOf(const QString &watcher) override;

    // The path with every existing link resolved as the kernel would, missing
    // components kept; the last component is followed only when asked. Empty
    // for a link loop.
    [[nodiscard]] static QString resolveLinks(const QString &absolutePath, bool followLast);
    // A path handed back by Windows, without its long-path prefix, in
    // internal form.
    [[nodiscard]] static QString normalizeNativePath(const QString &nativePath);
    // A removal the system refused with `systemError` (a Windows error code),
    // as the result callers see; `systemText` is the system's own words.
    [[nodiscard]] static FileIoResult removeFailure(unsigned long systemError, bool folder,
                                                    const QString &systemText);
    // The permissions as "rwxr-x---".
    [[nodiscard]] static QString permissionText(QFile::Permissions p);

#ifdef Q_OS_LINUX
    // The folder's listing read through one handle, without the root check
    // (for walks below a folder already checked). With `followFolder` false a
    // folder that is a link is not read; with `canonicalOfLinksOnly` only
    // links get a canonical path. `listed`, when given, false when the folder
    // cannot be read.
    [[nodiscard]] static QList<FileListEntry> listByHandle(const QString &dirPath, const FileListOptions &options,
                                                           bool followFolder, bool canonicalOfLinksOnly,
                                                           bool *listed, QStringList *undecodable = nullptr);
    // The names in the folder that are not UTF-8, each shown by its bytes
    // (escapedNameBytes), a folder's with "/" after it; sorted.
    [[nodiscard]] static QStringList undecodableNames(const QString &dirPath, bool includeHidden);
    // The same for the folder at `relative` below the open folder `baseFd`,
    // reached without following a link on the way, so that no folder swapped
    // for one since it was read leads the listing elsewhere. `dirPath` names
    // the folder in the entries.
    [[nodiscard]] static QList<FileListEntry> listByHandle(int baseFd, const QString &relative, const QString &dirPath,
                                                           const FileListOptions &options, bool canonicalOfLinksOnly,
                                                           bool *listed);
    // The folder at `relative` below `baseFd`, reached that way, open for reading.
    [[nodiscard]] static BeneathFs::Fd openFolderBelow(int baseFd, const QString &relative);
    // Every name in the open folder but "." and "..", read from the folder's
    // start through the handle itself, with its kind as a DT_ value, a link
    // as a link. A kind the folder's records leave out costs a stat that does
    // not follow a link; `st` is that stat, else null. False when the folder
    // cannot be read.
    static bool readFolder(int folderFd,
                           const std::function<void(const char *name, unsigned char type, const struct stat *st)> &visit);
#endif

private:
    enum class LastLink { Follow, Keep };
    struct Anchor;

    // Reading admits the agent's own files outside the roots; changes never do.
    enum class Use { Read, Change };

    [[nodiscard]] FileIoResult checkInside(const QString &path, Use use = Use::Read) const;
    [[nodiscard]] FileIoResult checkChange(const QString &path, LastLink last, Use use = Use::Change,
                                           QString *target = nullptr, QString *base = nullptr) const;
    [[nodiscard]] FileIoResult anchor(const QString &path, LastLink last, Use use, Anchor *out,
                                      bool createParents = true) const;
    // writeBackAll of items [from, to), into their places of `results`.
    void writeBackSome(const QList<WriteBackItem> &items, qint64 maxBytes, qsizetype from, qsizetype to,
                       QList<FileIoResult> &results);
#ifdef Q_OS_LINUX
    // Opens the folder of a path that is not UTF-8 by its bytes (no root bounds it).
    [[nodiscard]] static bool anchorByBytes(Anchor *out, bool createParents);
#endif
#ifdef Q_OS_UNIX
    // stat() of a path that is not UTF-8, by its bytes.
    static void statByBytes(FileStat *st);
#endif
    // True when `watcher` did not hold the watch in place before.
    bool addWatch(const QString &target, const QString &watcher);
    // A watched folder changed: its entries are compared with what they were,
    // and each entry that came, went or changed is told by its own path.
    void onDirectoryChanged(const QString &dir);
    [[nodiscard]] static QHash<QString, QPair<qint64, qint64>> entriesOf(const QString &dir);

    mutable QMutex m_mutex;
    QString m_root;
    QStringList m_extraRoots;
    QFileSystemWatcher *m_watcher = nullptr;
    // Per watched folder: entry name, then modification time and size.
    QHash<QString, QHash<QString, QPair<qint64, qint64>>> m_watchedEntries;
    // Per watched path, who asked for it ("" for this program itself): a
    // path stays watched while anyone holds it.
    QHash<QString, QSet<QString>> m_watchers;
};

namespace LocalFileBackendTesting {
// Runs in moveToTrash after the path is checked and before the entry moves.
void setTrashCheckedHook(std::function<void()> hook);
}
