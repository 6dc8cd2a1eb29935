#pragma once

#include <QFile>
#include <QString>

#include <atomic>
#include <chrono>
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
