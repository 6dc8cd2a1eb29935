#pragma once

#include "core/settings/securestore.h"

#include <QByteArray>
#include <QFile>
#include <QSemaphore>
#include <QString>

#include <atomic>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// A secret in a keyring slow to answer: its fallback file is a FIFO, so a
// read waits until the writer thread opens it, and the writer waits until the
// call under test has returned (release()) or 10 s have passed. finish()
// waits for the writer and leaves the value as a plain file, so that later
// reads do not wait; it is false when the writer waited in vain, that is when
// the read held the caller.
class SlowSecret final {
public:
    SlowSecret(const QString &name, const QByteArray &value)
        : m_name(name)
        , m_file(SecureStore::filePath(name))
        , m_value(value)
    {
        QFile::remove(m_file);
        if (::mkfifo(QFile::encodeName(m_file).constData(), 0600) != 0)
            return;
        m_writer = std::thread([this] {
            m_waitedInVain = !m_returned.tryAcquire(1, 10000);
            QFile fifo(m_file);
            if (fifo.open(QIODevice::WriteOnly))
                fifo.write(m_value);
        });
    }
    ~SlowSecret()
    {
        release();
        (void)finishUnread();
    }
    SlowSecret(const SlowSecret &) = delete;
    SlowSecret &operator=(const SlowSecret &) = delete;

    [[nodiscard]] bool isReady() const { return m_writer.joinable(); }
    void release() { m_returned.release(); }
    // After a read of the secret.
    [[nodiscard]] bool finish() { return finishWith(false); }
    // When nothing was to read the secret: a reader of our own lets the
    // writer's open return. Not for a read still on its way, which would
    // then find nothing.
    [[nodiscard]] bool finishUnread() { return finishWith(true); }

private:
    bool finishWith(bool ownReader)
    {
        if (m_writer.joinable()) {
            const int reader =
                ownReader ? ::open(QFile::encodeName(m_file).constData(), O_RDONLY | O_NONBLOCK) : -1;
            m_writer.join();
            if (reader >= 0)
                ::close(reader);
            // Whoever read has the FIFO open by now; later reads find a plain file.
            QFile::remove(m_file);
            (void)SecureStore::write(m_name, m_value);
        }
        return !m_waitedInVain;
    }

    QString m_name;
    QString m_file;
    QByteArray m_value;
    QSemaphore m_returned;
    std::atomic_bool m_waitedInVain = false;
    std::thread m_writer;
};
