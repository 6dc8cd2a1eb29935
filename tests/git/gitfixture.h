#pragma once

#include "core/events/eventbus.h"
#include "core/git/gitservice.h"
#include "core/workspace/workspaceservice.h"

#include <QByteArray>
#include <QSignalSpy>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

// Real git in temp folders: a bare upstream, a clone to work in, and a
// service opened on a folder of choice. Identity and config come from the
// environment, never from the user's files.
namespace GitFixture {

// Sets the identity and config isolation for every git this process starts.
void isolateGit();

struct Run {
    bool ok = false;
    QString out;
    QString err;
};
Run git(const QString &dir, const QStringList &args);
void writeFile(const QString &path, const QByteArray &bytes);
[[nodiscard]] QByteArray readFile(const QString &path);

// A folder of stub `git` programs put first on PATH while a Guard lives.
class StubGit final {
public:
    // `body` is a /bin/sh script body; an empty body leaves no git on PATH at all.
    explicit StubGit(const QByteArray &body);
    ~StubGit();

private:
    QTemporaryDir m_dir;
    QByteArray m_oldPath;
};

struct Repos {
    QTemporaryDir temp;
    QString bare;
    QString work;
    QString other; // a second clone, for upstream commits
};
// Upstream with one commit on main ("README.md"), a clone tracking it and a
// second clone.
std::unique_ptr<Repos> makeRepos();

// Owns a bus, a workspace service and a git service on `root`.
struct Service {
    explicit Service(const QString &root);
    EventBus bus;
    WorkspaceService workspace{&bus};
    GitService git{&workspace, &bus};
    // Requests one refresh and waits for its publication.
    bool refreshNow();
};

// Collects operationFinished and completions.
struct Reports {
    QList<QPair<bool, QString>> finished;
    QList<QPair<bool, QString>> completions;
    GitService::Completion completion();
    void attach(GitService &git);
};

} // namespace GitFixture
