#pragma once

#include "core/events/eventbus.h"
#include "core/workspace/workspaceservice.h"
#include "tests/support/forwardingbackend.h"

#include <QCoreApplication>
#include <QSemaphore>

#include <atomic>

// Which call of the backend waits at the gate.
enum class HeldCall { Read, Stat, List, Write };

// Holds the first call of one kind through a backend until the test lets it
// go; kept by the test, so it outlives a backend deleted too early.
struct ReadGate {
    HeldCall call = HeldCall::Read;
    // Calls of that kind let through before the one held.
    std::atomic<int> pass{0};
    QSemaphore entered;
    QSemaphore release;
    std::atomic<bool> used{false};
    std::atomic<bool> backendGone{false};
};

// A remote stand-in whose first call of the gate's kind waits there, and
// which says when it is gone.
class HeldRemote final : public ForwardingMemoryBackend {
public:
    explicit HeldRemote(ReadGate *gate)
        : m_gate(gate)
    {
    }
    ~HeldRemote() override { m_gate->backendGone = true; }
    bool isRemote() const override { return true; }
    FileIoResult read(const QString &path, qint64 offset, qint64 maxBytes) const override
    {
        wait(HeldCall::Read);
        return ForwardingMemoryBackend::read(path, offset, maxBytes);
    }
    FileStat stat(const QString &path) const override
    {
        wait(HeldCall::Stat);
        return ForwardingMemoryBackend::stat(path);
    }
    QList<FileListEntry> list(const QString &path, const FileListOptions &options,
                              FileIoResult *result) const override
    {
        wait(HeldCall::List);
        return ForwardingMemoryBackend::list(path, options, result);
    }
    FileIoResult write(const QString &path, const QByteArray &bytes, WriteMode mode) override
    {
        wait(HeldCall::Write);
        return ForwardingMemoryBackend::write(path, bytes, mode);
    }
    // As across devices: a move then copies and removes.
    FileIoResult rename(const QString &from, const QString &to) override
    {
        if (refuseRenames)
            return FileIoResult::failure(QStringLiteral("io_error"), QStringLiteral("Invalid cross-device link"));
        return ForwardingMemoryBackend::rename(from, to);
    }

    bool refuseRenames = false;

private:
    void wait(HeldCall call) const
    {
        if (call == m_gate->call && m_gate->pass.fetch_sub(1) <= 0 && !m_gate->used.exchange(true)) {
            m_gate->entered.release();
            m_gate->release.acquire();
        }
    }

    ReadGate *m_gate;
};

// Opens `workspace` on a held remote at /home/dev/p that holds one file. The
// gate is shut only once the open is done: the open itself stats and lists.
inline bool openHeldRemote(WorkspaceService &workspace, ReadGate *gate, const QString &name, const QByteArray &bytes)
{
    auto *remote = new HeldRemote(gate);
    const QString root = QStringLiteral("/home/dev/p");
    if (!remote->tree().mkdir(root, true).ok
        || !remote->tree().write(root + QLatin1Char('/') + name, bytes, IFileBackend::WriteMode::Truncate).ok) {
        delete remote;
        return false;
    }
    gate->used = true;
    const bool opened = workspace.openSsh({WorkspaceScheme::Ssh, QStringLiteral("dev@box"), root}, remote).ok;
    gate->used = false;
    return opened;
}

// A workspace with its bus, to be opened on a held remote whose first call
// of `call` waits at `gate`.
struct HeldWorkspace {
    explicit HeldWorkspace(HeldCall call) { gate.call = call; }
    [[nodiscard]] bool open(const QString &name, const QByteArray &bytes)
    {
        return openHeldRemote(workspace, &gate, name, bytes);
    }

    EventBus bus;
    WorkspaceService workspace{&bus};
    ReadGate gate;
};

struct HeldClose {
    bool entered = false;
    bool goneDuringRead = false;
};

// Closes `workspace` once a read waits at the gate, runs the deletions that
// posts, then lets the read go on.
inline HeldClose closeWhileReadHeld(WorkspaceService &workspace, ReadGate *gate)
{
    HeldClose out;
    out.entered = gate->entered.tryAcquire(1, 10000);
    workspace.close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    out.goneDuringRead = gate->backendGone;
    gate->release.release();
    return out;
}
