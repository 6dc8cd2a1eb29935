#include "tests/git/gitfixture.h"

#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QProcess>
#include <QTest>

namespace GitFixture {

void isolateGit()
{
    qputenv("GIT_CONFIG_NOSYSTEM", "1");
    qputenv("GIT_AUTHOR_NAME", "Test Author");
    qputenv("GIT_AUTHOR_EMAIL", "author@example.test");
    qputenv("GIT_COMMITTER_NAME", "Test Author");
    qputenv("GIT_COMMITTER_EMAIL", "author@example.test");
    qputenv("GIT_CONFIG_COUNT", "2");
    qputenv("GIT_CONFIG_KEY_0", "init.defaultBranch");
    qputenv("GIT_CONFIG_VALUE_0", "main");
    qputenv("GIT_CONFIG_KEY_1", "protocol.file.allow");
    qputenv("GIT_CONFIG_VALUE_1", "always");
}

Run git(const QString &dir, const QStringList &args)
{
    QProcess p;
    p.setWorkingDirectory(dir);
    p.start(QStringLiteral("git"), args);
    Run r;
    if (!p.waitForFinished(30000)) {
        p.kill();
        p.waitForFinished();
        r.err = QStringLiteral("timed out");
        return r;
    }
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    r.ok = p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    if (!r.ok)
        qWarning("git %s failed: %s", qPrintable(args.join(u' ')), qPrintable(r.err));
    return r;
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(bytes);
}

QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

StubGit::StubGit(const QByteArray &body)
    : m_oldPath(qgetenv("PATH"))
{
    if (!body.isEmpty()) {
        const QString script = m_dir.filePath(QStringLiteral("git"));
        writeFile(script, "#!/bin/sh\n" + body + "\n");
        QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    // Only the stub folder: with an empty body, no git is found at all.
    qputenv("PATH", m_dir.path().toUtf8() + (body.isEmpty() ? QByteArray() : QByteArray(":/usr/bin:/bin")));
}

StubGit::~StubGit()
{
    qputenv("PATH", m_oldPath);
}

std::unique_ptr<Repos> makeRepos()
{
    auto r = std::make_unique<Repos>();
    const QString base = QDir(r->temp.path()).canonicalPath();
    r->bare = base + QStringLiteral("/upstream.git");
    r->work = base + QStringLiteral("/work");
    r->other = base + QStringLiteral("/other");
    git(base, {QStringLiteral("init"), QStringLiteral("-q"), QStringLiteral("--bare"), r->bare});
    git(base, {QStringLiteral("clone"), QStringLiteral("-q"), r->bare, r->work});
    writeFile(r->work + QStringLiteral("/README.md"), "hello\n");
    git(r->work, {QStringLiteral("add"), QStringLiteral("README.md")});
    git(r->work, {QStringLiteral("commit"), QStringLiteral("-q"), QStringLiteral("-m"), QStringLiteral("first")});
    git(r->work, {QStringLiteral("push"), QStringLiteral("-q"), QStringLiteral("-u"), QStringLiteral("origin"),
                  QStringLiteral("main")});
    git(base, {QStringLiteral("clone"), QStringLiteral("-q"), r->bare, r->other});
    return r;
}

Service::Service(const QString &root)
{
    if (root.isEmpty())
        return;
    // Let the refresh (and background fetch) that opening starts run out,
    // so tests see only their own work.
    QSignalSpy changed(&git, &GitService::snapshotChanged);
    workspace.open(root);
    QTRY_VERIFY_WITH_TIMEOUT(changed.size() >= 2 && !git.isBusy(), 20000);
}

bool Service::refreshNow()
{
    return git.refreshBlocking(20000);
}

GitService::Completion Reports::completion()
{
    return [this](bool ok, const QString &summary) { completions.append({ok, summary}); };
}

void Reports::attach(GitService &service)
{
    QObject::connect(&service, &GitService::operationFinished, &service,
                     [this](bool ok, const QString &summary) { finished.append({ok, summary}); });
}

} // namespace GitFixture
