#pragma once

#include <QFile>
#include <QString>

#include <atomic>
#include <chrono>
#include <semaphore>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// A FIFO a stand-in program blocks on ("read line < gate") until the test
// opens the gate. Held open here for reading and writing, so neither side's
// open waits for the other and nothing written is lost before the reader comes.
class FifoGate final {
public:
    explicit FifoGate(const QString &path)
        : m_path(path)
    {
        if (::mkfifo(QFile::encodeName(path).constData(), 0600) == 0)
            m_fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NONBLOCK);
    }
    ~FifoGate()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        QFile::remove(m_path);
    }
    FifoGate(const FifoGate &) = delete;
    FifoGate &operator=(const FifoGate &) = delete;

    [[nodiscard]] bool isOpen() const { return m_fd >= 0; }
    [[nodiscard]] QString path() const { return m_path; }
    // One line for each reader that waits or will.
    void release(int readers = 1)
    {
        for (int i = 0; i < readers; ++i)
            (void)!::write(m_fd, "go\n", 3);
    }

private:
    QString m_path;
    int m_fd = -1;
};

// Lets a reader that wrongly waits on a FIFO go once `afterMs` have passed:
// from then on a writer opens and closes it now and then, so a reader stuck
// in open() or read() sees an end of file and the test fails instead of
// hanging for good. The thread is joined when this goes.
class FifoReleaser final {
public:
    FifoReleaser(const QString &path, int afterMs)
        : m_path(QFile::encodeName(path))
    {
        m_thread = std::thread([this, afterMs] {
            const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(afterMs);
            while (!m_stop.load()) {
                if (std::chrono::steady_clock::now() >= due) {
                    // ENXIO while no reader waits: nothing to let go.
                    const int fd = ::open(m_path.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                    if (fd >= 0) {
                        m_released.store(true);
                        ::close(fd);
                    }
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    ~FifoReleaser()
    {
        m_stop.store(true);
        m_thread.join();
    }
    FifoReleaser(const FifoReleaser &) = delete;
    FifoReleaser &operator=(const FifoReleaser &) = delete;

    // Whether a reader was waiting on the FIFO when it was due.
    [[nodiscard]] bool released() const { return m_released.load(); }

private:
    QByteArray m_path;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_released{false};
    std::thread m_thread;
};

// A stored secret whose file is a FIFO: a read of it waits until the writer
// here opens it, and the writer waits until the test says the call under test
// has returned (or 10 s passed: waitedInVain()). Reads queued before it was
// made must have ended (the caller waits for its work pool first), or they
// would take the writer's bytes. When it goes, any other reader still waiting
// on it is let go with an end of file and the file is removed.
class SlowSecretFile final {
public:
    SlowSecretFile(const QString &path, const QByteArray &secret)
        : m_path(path)
    {
        QFile::remove(path);
        m_made = ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0;
        if (!m_made)
            return;
        m_writer = std::thread([this, secret] {
            m_waitedInVain.store(!m_returned.try_acquire_for(std::chrono::seconds(10)));
            // Opened without waiting, so a read that never comes fails the
            // test (m_unread) instead of hanging it.
            const QByteArray name = QFile::encodeName(m_path);
            const auto due = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            int fd = -1;
            while ((fd = ::open(name.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0
                   && std::chrono::steady_clock::now() < due)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            m_unread.store(fd < 0);
            if (fd >= 0) {
                (void)!::write(fd, secret.constData(), size_t(secret.size()));
                ::close(fd);
            }
        });
    }
    ~SlowSecretFile()
    {
        callReturned();
        if (m_writer.joinable())
            m_writer.join();
        // Held open for writing until the name is gone, so no late reader
        // waits in open() or read() for good.
        const int fd = ::open(QFile::encodeName(m_path).constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        QFile::remove(m_path);
        if (fd >= 0)
            ::close(fd);
    }
    SlowSecretFile(const SlowSecretFile &) = delete;
    SlowSecretFile &operator=(const SlowSecretFile &) = delete;

    [[nodiscard]] bool made() const { return m_made; }
    void callReturned()
    {
        if (!m_said.exchange(true))
            m_returned.release();
    }
    // Waits for the writer; true when it gave up because the call never returned.
    [[nodiscard]] bool waitedInVain()
    {
        callReturned();
        if (m_writer.joinable())
            m_writer.join();
        return m_waitedInVain.load();
    }
    // Whether no reader came within 10 s of the call's return.
    [[nodiscard]] bool unread()
    {
        (void)waitedInVain();
        return m_unread.load();
    }

private:
    QString m_path;
    bool m_made = false;
    std::binary_semaphore m_returned{0};
    std::atomic<bool> m_said{false};
    std::atomic<bool> m_waitedInVain{false};
    std::atomic<bool> m_unread{false};
    std::thread m_writer;
};
