#pragma once

#include "core/events/eventbus.h"
#include "core/index/codebaseindex.h"
#include "core/index/retrievalengine.h"
#include "core/workspace/workspaceservice.h"
#include "tests/support/forwardingbackend.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSemaphore>
#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>

// Small fixtures shared by the index tests: files, real git repositories.
namespace IndexTest {

inline bool writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

inline QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Runs git in `dir`; false on failure, else its trimmed standard output in `out`.
inline bool gitOk(const QString &dir, const QStringList &args, QString *out = nullptr)
{
    QProcess process;
    process.setWorkingDirectory(dir);
    process.start(QStringLiteral("git"),
                  QStringList{QStringLiteral("-c"), QStringLiteral("user.name=Test"), QStringLiteral("-c"),
                              QStringLiteral("user.email=test@example.com"), QStringLiteral("-c"),
                              QStringLiteral("init.defaultBranch=main"), QStringLiteral("-c"),
                              QStringLiteral("commit.gpgsign=false")}
                      + args);
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return false;
    if (out)
        *out = QString::fromUtf8(process.readAllStandardOutput()).trimmed();
    return true;
}

inline QString git(const QString &dir, const QStringList &args)
{
    QString out;
    return gitOk(dir, args, &out) ? out : QString();
}

// A repository at `dir` with one commit of `file`; the commit id.
inline QString initRepo(const QString &dir, const QString &file = QStringLiteral("main.cpp"),
                        const QByteArray &content = "int main() { return 0; }\n")
{
    if (!gitOk(dir, {QStringLiteral("init"), QStringLiteral("-q")}))
        return QString();
    writeFile(QDir(dir).filePath(file), content);
    git(dir, {QStringLiteral("add"), QStringLiteral("-A")});
    git(dir, {QStringLiteral("commit"), QStringLiteral("-q"), QStringLiteral("-m"), QStringLiteral("first")});
    return git(dir, {QStringLiteral("rev-parse"), QStringLiteral("HEAD")});
}

// Every path below `dir`, relative, sorted; links are listed, not entered.
inline QStringList treeOf(const QString &dir)
{
    QStringList out;
    QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        out.append(QDir(dir).relativeFilePath(it.next()));
    out.sort();
    return out;
}

// The services an engine needs, wired as the application wires them.
struct Rig {
    EventBus bus;
    WorkspaceService workspace{&bus};
    CodebaseIndex bm25{&workspace};
    std::unique_ptr<RetrievalEngine> engine = std::make_unique<RetrievalEngine>();

    bool open(const QString &root)
    {
        if (!workspace.open(root).ok)
            return false;
        attach();
        return true;
    }
    void attach()
    {
        engine->setCodebaseIndex(&bm25);
        engine->setWorkspace(&workspace);
        workspace.setRetrievalEngine(engine.get());
    }
    // A fresh engine over the same workspace, as after a restart.
    void restart()
    {
        engine = std::make_unique<RetrievalEngine>();
        bm25.clearDocs();
        attach();
    }
};

// Holds the engine's next update, its write lock taken, until a query waits
// for it or a minute passes; the hooks go, and the update ends, with this.
class HeldUpdate {
public:
    struct Gate {
        QSemaphore open;
        std::atomic<bool> held{false};
        std::atomic<bool> waited{false};
    };

    explicit HeldUpdate(RetrievalEngine *engine)
        : m_engine(engine)
    {
        engine->setUpdateHook([gate = gate] {
            if (!gate->held.exchange(true))
                (void)gate->open.tryAcquire(1, 60000);
        });
        engine->setQueryWaitHook([gate = gate] {
            if (gate->held.load() && !gate->waited.exchange(true))
                gate->open.release();
        });
    }
    ~HeldUpdate()
    {
        m_engine->setUpdateHook({});
        m_engine->setQueryWaitHook({});
        gate->open.release();
    }
    HeldUpdate(const HeldUpdate &) = delete;
    HeldUpdate &operator=(const HeldUpdate &) = delete;

    // Shared, so that a job may let the update go after this is gone.
    const std::shared_ptr<Gate> gate = std::make_shared<Gate>();

private:
    RetrievalEngine *m_engine;
};

// A memory backend that calls itself remote, as the host's backend does.
class RemoteFlagged final : public ForwardingMemoryBackend {
public:
    bool isRemote() const override { return true; }
};

} // namespace IndexTest
