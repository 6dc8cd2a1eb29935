#pragma once

#include <QFile>
#include <QString>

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
