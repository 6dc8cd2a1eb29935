#pragma once

#include <QHash>
#include <QObject>
#include <QSet>

class QFileSystemWatcher;
class QTimer;

// Tells the editor pages when a file they show may have changed on disk: one
// watcher for all pages, counting how many hold each path. A file replaced by
// a rename (an atomic save, git checkout, vim) drops out of the system's watch
// list, so its folder is watched too and the file is taken back in. Bursts
// are coalesced; a page compares size and time itself before it acts.
class OpenFileWatcher final : public QObject {
    Q_OBJECT
public:
    explicit OpenFileWatcher(QObject *parent = nullptr);

    // `onDisk` false: the file is not on this machine; only noteChanged tells.
    void hold(const QString &path, bool onDisk = true);
    void release(const QString &path);
    // A change seen by other means (a backend's own notices): of a held file,
    // or of the folder right around held files.
    void noteChanged(const QString &path);
    [[nodiscard]] bool isHeld(const QString &path) const { return m_holds.contains(path); }

signals:
    void fileMayHaveChanged(const QString &path);

private:
    void onFileChanged(const QString &path);
    void onDirectoryChanged(const QString &dir);
    void flush();

    QFileSystemWatcher *m_watcher = nullptr;
    QTimer *m_flushTimer = nullptr;
    QHash<QString, int> m_holds;
    QSet<QString> m_onDisk;
    QHash<QString, int> m_dirs;
    QSet<QString> m_pending;
};
