#include "tests/git/gitfixture.h"

#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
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

namespace {

// Builds the set in `r`'s folder; false when a git run failed.
bool buildRepos(Repos &r)
{
    const QString base = QDir(r.temp.path()).canonicalPath();
    r.bare = base + QStringLiteral("/upstream.git");
    r.work = base + QStringLiteral("/work");
    r.other = base + QStringLiteral("/other");
    bool ok = git(base, {QStringLiteral("init"), QStringLiteral("-q"), QStringLiteral("--bare"), r.bare}).ok;
    ok = git(base, {QStringLiteral("clone"), QStringLiteral("-q"), r.bare, r.work}).ok && ok;
    writeFile(r.work + QStringLiteral("/README.md"), "hello\n");
    ok = git(r.work, {QStringLiteral("add"), QStringLiteral("README.md")}).ok && ok;
    ok = git(r.work, {QStringLiteral("commit"), QStringLiteral("-q"), QStringLiteral("-m"), QStringLiteral("first")}).ok
        && ok;
    ok = git(r.work, {QStringLiteral("push"), QStringLiteral("-q"), QStringLiteral("-u"), QStringLiteral("origin"),
                      QStringLiteral("main")})
             .ok
        && ok;
    ok = git(base, {QStringLiteral("clone"), QStringLiteral("-q"), r.bare, r.other}).ok && ok;
    return ok;
}

// What git's runs here depend on: the program found and its environment.
QByteArray gitEnvironment()
{
    QStringList keys;
    for (const QString &entry : QProcessEnvironment::systemEnvironment().toStringList()) {
        if (entry.startsWith(QLatin1String("GIT_")) || entry.startsWith(QLatin1String("PATH="))
            || entry.startsWith(QLatin1String("HOME=")) || entry.startsWith(QLatin1String("XDG_CONFIG_HOME=")))
            keys << entry;
    }
    keys.sort();
    return keys.join(QChar(0)).toUtf8();
}

} // namespace

std::unique_ptr<Repos> makeRepos()
{
    // Seven git runs per call cost more than a copy of a set built once in
    // the same environment; a failed build is never kept.
    static std::unique_ptr<Repos> model;
    static QByteArray modelEnvironment;
    const QByteArray environment = gitEnvironment();
    if (model && modelEnvironment != environment)
        model.reset();
    if (!model) {
        auto built = std::make_unique<Repos>();
        if (!buildRepos(*built))
            return built;
        model = std::move(built);
        modelEnvironment = environment;
    }
    auto r = std::make_unique<Repos>();
    const QString from = QDir(model->temp.path()).canonicalPath();
    const QString base = QDir(r->temp.path()).canonicalPath();
    r->bare = base + QStringLiteral("/upstream.git");
    r->work = base + QStringLiteral("/work");
    r->other = base + QStringLiteral("/other");
    QProcess copy;
    copy.start(QStringLiteral("cp"), {QStringLiteral("-a"), from + QStringLiteral("/."), base});
    if (!copy.waitForFinished(30000) || copy.exitStatus() != QProcess::NormalExit || copy.exitCode() != 0) {
        qWarning("copying the model repositories failed: %s", copy.readAllStandardError().constData());
        return r;
    }
    // The clones name their upstream by its absolute path.
    for (const QString &clone : {r->work, r->other}) {
        const QString config = clone + QStringLiteral("/.git/config");
        QByteArray text = readFile(config);
        text.replace(model->bare.toUtf8(), r->bare.toUtf8());
        writeFile(config, text);
    }
    return r;
}

Service::Service(const QString &root)
{
    if (root.isEmpty())
        return;
    // Let the refresh (and background fetch) that opening starts run out,
    // so tests see only their own work.
    QSignalSpy changed(&git, &GitService::snapshotChanged);
    // The wait a user never notices is most of a small test's time.
    git.setOpenSettleForTesting(0);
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
