#pragma once

#include <QRecursiveMutex>
#include <QString>

// Serialises edits of one file across tool threads; edits of different files
// run side by side. Entries live for the whole process.
class FileOperationLock final {
public:
    FileOperationLock() = delete;

    [[nodiscard]] static QString keyFor(const QString &path);
    [[nodiscard]] static QRecursiveMutex *mutexFor(const QString &path);

    class Guard final {
    public:
        explicit Guard(const QString &path);
        ~Guard();
        Guard(const Guard &) = delete;
        Guard &operator=(const Guard &) = delete;

    private:
        QRecursiveMutex *m_mutex;
    };
};
