#pragma once

#include <QHash>
#include <QObject>
#include <QString>

class QSocketNotifier;

// Reports files closed after writing inside watched folders. The folder watch
// of QFileSystemWatcher reports entries made, moved and removed, but never a
// file rewritten in place (an editor's save, a shell's `>` or `>>`). Linux
// only; elsewhere it watches nothing.
class CloseWriteWatcher final : public QObject {
    Q_OBJECT
public:
    explicit CloseWriteWatcher(QObject *parent = nullptr);
    ~CloseWriteWatcher() override;

    // Folders only; a plain file or a missing path is refused.
    bool addDirectory(const QString &dir);
    void removeDirectory(const QString &dir);

signals:
    void fileWritten(const QString &path);
    // The kernel dropped events: some writes went unreported.
    void overflowed();

private:
    void readEvents();

    int m_fd = -1;
    QSocketNotifier *m_notifier = nullptr;
    QHash<int, QString> m_pathOf;
    QHash<QString, int> m_wdOf;
};
