#pragma once

// One workspace folder on each kind of file backend: the local disk, memory,
// and a remote host (the built program in host mode on loopback) over the
// same files of this disk.

#include "core/app/filebackendpaths.h"
#include "core/localapiclient/remotefilebackend.h"
#include "core/workspace/localfilebackend.h"
#include "core/workspace/memoryfilebackend.h"
#include "tests/localapi/servedprogram.h"
#include "tests/support/testenv.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

inline const QString kLocal = QStringLiteral("local");
inline const QString kMemory = QStringLiteral("memory");
inline const QString kRemote = QStringLiteral("remote");

// The program in host mode on loopback, the far end of the remote kind; one
// for the whole run, each fixture opening its own folder there.
inline std::unique_ptr<ServedProgram> &servedHostSlot()
{
    static std::unique_ptr<ServedProgram> host;
    return host;
}

inline ServedProgram *host()
{
    if (!servedHostSlot())
        servedHostSlot() = std::make_unique<ServedProgram>(ServedProgram::Mode::Host);
    return servedHostSlot().get();
}

inline void stopServedHost()
{
    servedHostSlot().reset();
}

// Asks the host to open `folder` (a folder of this disk) as its workspace.
inline bool hostOpens(const QString &folder)
{
    ServedProgram *served = host();
    if (!served->isServing()) {
        qWarning("the host is not serving (state %d, exit %d)", int(served->process().state()),
                 served->process().exitCode());
        return false;
    }
    ServedConnection conn(served->port(), served->token());
    const ServedAnswer answer = conn.post(QStringLiteral("/v1/projects/open"), {{QStringLiteral("path"), folder}});
    if (answer.status == 200)
        return true;
    // A refusal seen once under load: say what the host answered.
    qWarning("host refused to open %s: status %d, %s", qPrintable(folder), answer.status,
             answer.body.left(400).constData());
    return false;
}

// One workspace root and one folder outside it, in the backend's name space.
struct Fixture {
    std::unique_ptr<QTemporaryDir> temp;
    std::unique_ptr<IFileBackend> backend;
    QString root;
    QString outside;

    QString at(const QString &relative) const { return fileBackendJoin(root, relative); }
    QString out(const QString &relative) const { return fileBackendJoin(outside, relative); }

    // Setup and inspection outside the bound, without going through the check.
    void put(const QString &absolute, const QByteArray &bytes)
    {
        if (backend->isRemote()) {
            // The host bounds its own workspace: the same files on this disk.
            QVERIFY(QDir().mkpath(fileBackendParent(absolute)));
            QFile file(absolute);
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            QCOMPARE(file.write(bytes), bytes.size());
            return;
        }
        const QString bound = backend->root();
        backend->setRoot(QString());
        QVERIFY(backend->write(absolute, bytes, IFileBackend::WriteMode::Truncate).ok);
        backend->setRoot(bound);
    }
    QByteArray content(const QString &absolute)
    {
        if (backend->isRemote()) {
            QFile file(absolute);
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
        }
        const QString bound = backend->root();
        backend->setRoot(QString());
        const FileIoResult r = backend->read(absolute, 0, -1);
        backend->setRoot(bound);
        return r.ok ? r.data : QByteArray("<missing>");
    }
};

inline Fixture makeFixture(const QString &kind)
{
    Fixture f;
    if (kind == kRemote) {
        f.temp = std::make_unique<QTemporaryDir>(TestEnv::root() + QStringLiteral("/remote-XXXXXX"));
        const QString base = QDir(f.temp->path()).canonicalPath();
        f.root = base + QStringLiteral("/ws");
        f.outside = base + QStringLiteral("/outside");
        QDir().mkpath(f.root);
        QDir().mkpath(f.outside);
        if (!hostOpens(f.root))
            qFatal("the program in host mode did not start or did not open the test folder");
        f.backend = std::make_unique<RemoteFileBackend>(QString(), host()->port(), host()->token());
        f.backend->setRoot(f.root);
        return f;
    }
    if (kind == kLocal) {
        f.temp = std::make_unique<QTemporaryDir>(TestEnv::root() + QStringLiteral("/backend-XXXXXX"));
        const QString base = QDir(f.temp->path()).canonicalPath();
        f.root = base + QStringLiteral("/ws");
        f.outside = base + QStringLiteral("/outside");
        f.backend = std::make_unique<LocalFileBackend>();
    } else {
        f.root = QStringLiteral("/ws");
        f.outside = QStringLiteral("/outside");
        f.backend = std::make_unique<MemoryFileBackend>();
    }
    (void)f.backend->mkdir(f.root, true);
    (void)f.backend->mkdir(f.outside, true);
    f.backend->setRoot(f.root);
    return f;
}

inline const QStringList &kinds()
{
    static const QStringList list{kLocal, kMemory, kRemote};
    return list;
}
