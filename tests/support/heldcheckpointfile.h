#pragma once

#include "core/checkpoints/agentcheckpointstore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSemaphore>
#include <QUuid>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

// A conversation whose checkpoint file is a pipe holding one checkpoint with a
// file: reading it blocks until the test releases the writer, as a slow disk
// would hold a read.
class HeldCheckpointFile {
public:
    explicit HeldCheckpointFile(const QString &conversationId)
        : m_path(AgentCheckpointStore::storagePath(conversationId))
    {
        m_checkpoint.id = QStringLiteral("held-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
        m_checkpoint.conversationId = conversationId;
        m_checkpoint.taskId = conversationId + QStringLiteral("/t1");
        AgentFileSnapshot file;
        file.absolutePath = QStringLiteral("/ws/held.txt");
        file.relativePath = QStringLiteral("held.txt");
        file.before = "old";
        file.existed = true;
        m_checkpoint.files = {file};
        const QByteArray content = QJsonDocument(QJsonObject{
            {QStringLiteral("checkpoints"), QJsonArray{AgentCheckpointStore::checkpointToJson(m_checkpoint)}}})
                                       .toJson(QJsonDocument::Compact);
        QDir().mkpath(QFileInfo(m_path).path());
        m_made = ::mkfifo(QFile::encodeName(m_path).constData(), 0600) == 0;
        m_writer = std::thread([this, content] {
            // Held until the test releases it, however slow the machine. A
            // test whose GUI thread blocked on the read still ends: the
            // content comes after a bound that only ends a hang.
            m_gate.tryAcquire(1, 120000);
            const int fd = ::open(QFile::encodeName(m_path).constData(), O_WRONLY);
            if (fd < 0)
                return;
            (void)!::write(fd, content.constData(), size_t(content.size()));
            ::close(fd);
        });
    }
    ~HeldCheckpointFile()
    {
        m_gate.release();
        // A writer no reader came for is let through by a reader of our own.
        const int fd = ::open(QFile::encodeName(m_path).constData(), O_RDONLY | O_NONBLOCK);
        m_writer.join();
        if (fd >= 0)
            ::close(fd);
    }
    HeldCheckpointFile(const HeldCheckpointFile &) = delete;
    HeldCheckpointFile &operator=(const HeldCheckpointFile &) = delete;

    void release() { m_gate.release(); }
    [[nodiscard]] bool made() const { return m_made; }
    [[nodiscard]] QString taskId() const { return m_checkpoint.taskId; }
    [[nodiscard]] QString checkpointId() const { return m_checkpoint.id; }

private:
    QString m_path;
    AgentCheckpoint m_checkpoint;
    QSemaphore m_gate;
    bool m_made = false;
    std::thread m_writer;
};
