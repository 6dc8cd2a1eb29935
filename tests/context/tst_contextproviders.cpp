#include "core/context/contextwatcher.h"
#include "core/context/envinfoprovider.h"
#include "core/context/gitstatusprovider.h"
#include "core/context/rulesprovider.h"
#include "core/context/systempromptassembler.h"
#include "core/context/workspaceidentityprovider.h"
#include "core/git/gitservice.h"
#include "core/settings/appsettings.h"
#include "core/workspace/workspaceservice.h"
#include "tests/support/testenv.h"
#include "tests/support/testfiles.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest/QTest>

#include <atomic>
#include <cstdio>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

class TestContextProviders : public QObject {
    Q_OBJECT
private slots:
    void timestampOffsets_data();
    void timestampOffsets();
    void userInfo();
    void gitStatus();
    void gitTruncation_data();
    void gitTruncation();
    void gitCommitsAndRemote();
    void identity();
    void identityReadmeLinkOutside();
    void onlyRegularFilesRead_data();
    void onlyRegularFilesRead();
    void layoutLimits();
    void layoutDepthAndLinks();
    void watcherCreateReplaceDelete();
    void watcherNoWorkspace();
};

namespace {

GitFileEntry entry(const QString &path, QChar index, QChar worktree)
{
    GitFileEntry e;
    e.path = path;
    e.indexStatus = index;
    e.worktreeStatus = worktree;
    return e;
}

} // namespace

void TestContextProviders::timestampOffsets_data()
{
    QTest::addColumn<QString>("tz");
    QTest::addColumn<QString>("offset");
    QTest::addColumn<QString>("shell");
    QTest::addColumn<QString>("shellName");
    QTest::newRow("Tehran, zsh") << QStringLiteral("Asia/Tehran") << QStringLiteral("(UTC+3:30)")
                                 << QStringLiteral("/bin/zsh") << QStringLiteral("zsh");
    QTest::newRow("Kathmandu, bash") << QStringLiteral("Asia/Kathmandu") << QStringLiteral("(UTC+5:45)")
                                     << QStringLiteral("/bin/bash") << QStringLiteral("bash");
    // A shell the agent does not drive falls back to the preferred one.
    QTest::newRow("UTC, dash") << QStringLiteral("UTC") << QStringLiteral("(UTC+0)") << QStringLiteral("/bin/dash")
                               << QStringLiteral("zsh");
    QTest::newRow("five hours west, zsh") << QStringLiteral("<EST>5") << QStringLiteral("(UTC-5)")
                                          << QStringLiteral("/usr/bin/zsh") << QStringLiteral("zsh");
}

void TestContextProviders::timestampOffsets()
{
    QFETCH(QString, tz);
    QFETCH(QString, offset);
    QFETCH(QString, shell);
    QFETCH(QString, shellName);
    QProcessEnvironment env;
    env.insert(QStringLiteral("TZ"), tz);
    env.insert(QStringLiteral("VORLEX_PRINT_TIMESTAMP"), QStringLiteral("1"));
    env.insert(QStringLiteral("SHELL"), shell);
    const ProcessRun run = runProgram(QCoreApplication::applicationFilePath(), {}, env);
    QVERIFY2(run.finished && run.exitCode == 0, run.err.constData());
    const QStringList lines = QString::fromUtf8(run.out).split(QLatin1Char('\n'));
    QVERIFY2(lines.size() >= 3, run.out.constData());
    QVERIFY2(lines.at(0).endsWith(offset), qPrintable(lines.at(0)));
    static const QRegularExpression shape(
        QStringLiteral("^(Monday|Tuesday|Wednesday|Thursday|Friday|Saturday|Sunday), [A-Z][a-z]{2} \\d{1,2}, "
                       "\\d{4}, ([1-9]|1[0-2]):\\d\\d (AM|PM) \\("));
    QVERIFY2(shape.match(lines.at(0)).hasMatch(), qPrintable(lines.at(0)));
    QCOMPARE(lines.at(1), shellName);
    QCOMPARE(lines.at(2), tz.startsWith(QLatin1Char('<')) ? lines.at(2) : tz);
}

void TestContextProviders::userInfo()
{
    EnvInfoProvider provider;
    EnvInfoSnapshot s = provider.gather();
    QVERIFY(!s.workspaceOpen);
    QString xml = provider.buildUserInfoXml(s);
    QVERIFY(xml.contains(QLatin1String("\nWorkspace Path: unknown\n")));
    QVERIFY(!xml.contains(QLatin1String("git repo")));
    provider.setTerminalsFolder(QStringLiteral("   "));
    QVERIFY(!provider.buildUserInfoXml().contains(QLatin1String("Terminals folder")));

    QTemporaryDir dir;
    WorkspaceService ws(nullptr);
    QVERIFY(ws.open(dir.path()).ok);
    provider.setWorkspace(&ws);
    provider.setTerminalsFolder(QStringLiteral(" /t "));
    s = provider.gather();
    QCOMPARE(s.terminalsFolder, QStringLiteral("/t"));
    QVERIFY(provider.buildUserInfoXml(s).contains(QLatin1String("\nIs directory a git repo: No\n")));
    s.isGitRepo = true;
    xml = provider.buildUserInfoXml(s);
    QVERIFY(xml.contains(QStringLiteral("\nIs directory a git repo: Yes, at %1\n").arg(ws.root())));
    QVERIFY(xml.contains(QLatin1String("\nTerminals folder: /t\n")));
    QVERIFY(xml.endsWith(QLatin1String(
        "Note: Prefer using absolute paths over relative paths as tool call args when possible.\n</user_info>")));
}

void TestContextProviders::gitStatus()
{
    QTemporaryDir dir;
    WorkspaceService ws(nullptr);
    GitService git(nullptr, nullptr);
    GitStatusProvider provider(&git, &ws);
    QVERIFY(provider.buildGitStatusXml(true).isEmpty());
    QVERIFY(ws.open(dir.path()).ok);
    QVERIFY(provider.statusText().isEmpty());
    QVERIFY(provider.gitRepoInfo().isEmpty());

    GitSnapshot s;
    s.isRepo = true;
    git.storeSnapshot(s);
    QCOMPARE(provider.statusText(), QStringLiteral("## HEAD"));
    s.branch = QStringLiteral("main");
    s.upstream = QStringLiteral("origin/main");
    s.conflicts << entry(QStringLiteral("c.txt"), QLatin1Char(' '), QLatin1Char('U'));
    s.staged << entry(QStringLiteral("a.txt"), QLatin1Char('A'), QLatin1Char('M'))
             << entry(QStringLiteral("s.txt"), QLatin1Char(' '), QLatin1Char(' '));
    s.unstaged << entry(QStringLiteral("u.txt"), QLatin1Char(' '), QLatin1Char('M'));
    s.untracked << entry(QStringLiteral("new file.txt"), QLatin1Char('?'), QLatin1Char('?'));
    git.storeSnapshot(s);
    QCOMPARE(provider.statusText(),
             QStringLiteral("## main...origin/main\nUU c.txt\nAM a.txt\nM  s.txt\n M u.txt\n?? new file.txt"));
    const QString xml = provider.buildGitStatusXml(true);
    QCOMPARE(xml, provider.buildGitStatusXml(false));
    QVERIFY(xml.startsWith(QStringLiteral("<git_status>\nThis is the git status at this point in the session. It is "
                                          "a snapshot taken now and does not auto-update within a single turn.\n\n"
                                          "Git repo: %1\n\n```\n## main...origin/main\n")
                               .arg(ws.root())));
    QVERIFY(xml.endsWith(QLatin1String("?? new file.txt\n```\n</git_status>")));
}

void TestContextProviders::gitTruncation_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");
    const QString exact(10240, QLatin1Char('a'));
    const QString marker = QStringLiteral("\n\u2026 (git status truncated at 10KB)");
    QTest::newRow("exactly 10240 bytes") << exact << exact;
    QTest::newRow("one byte more") << exact + QLatin1Char('b') << exact + marker;
    QTest::newRow("two-byte character straddles")
        << QString(10239, QLatin1Char('a')) + QChar(0x00E9) << QString(10239, QLatin1Char('a')) + marker;
    QTest::newRow("four-byte character straddles")
        << QString(10238, QLatin1Char('a')) + QString::fromUcs4(U"\U0001F600")
        << QString(10238, QLatin1Char('a')) + marker;
}

void TestContextProviders::gitTruncation()
{
    QFETCH(QString, text);
    QFETCH(QString, expected);
    QCOMPARE(GitStatusProvider::truncateStatus(text), expected);
}

void TestContextProviders::gitCommitsAndRemote()
{
    QTemporaryDir dir;
    WorkspaceService ws(nullptr);
    QVERIFY(ws.open(dir.path()).ok);
    GitService git(nullptr, nullptr);
    GitStatusProvider provider(&git, &ws);
    GitSnapshot s;
    s.isRepo = true;
    s.branch = QStringLiteral("dev");
    s.remoteUrl = QStringLiteral("https://user:s3cret@example.com/r.git");
    for (int i = 0; i < 25; ++i) {
        GitCommitInfo c;
        c.hash = QStringLiteral("%1abcdef0123456789").arg(i, 2, 10, QLatin1Char('0'));
        c.shortHash = i == 3 ? QString() : QStringLiteral("s%1").arg(i);
        c.subject = QStringLiteral("subject %1").arg(i);
        s.recent << c;
    }
    git.storeSnapshot(s);
    const QString xml = provider.buildGitStatusXml(true);
    QVERIFY(xml.contains(QLatin1String("```\n\nRecent commits:\n- s0 subject 0\n")));
    QVERIFY(xml.contains(QLatin1String("\n- 03abcde subject 3\n")));
    QCOMPARE(xml.count(QLatin1String("\n- ")), 20);
    QVERIFY(xml.endsWith(QLatin1String("- s19 subject 19\n</git_status>")));

    const QJsonObject info = provider.gitRepoInfo();
    QCOMPARE(info.value(QLatin1String("remote_url")).toString(), QStringLiteral("https://example.com/r.git"));
    QCOMPARE(info.value(QLatin1String("branch_name")).toString(), QStringLiteral("dev"));
    QCOMPARE(info.value(QLatin1String("status")).toString(), QStringLiteral("## dev"));
    QCOMPARE(info.value(QLatin1String("path")).toString(), ws.root());
}

void TestContextProviders::identity()
{
    QTemporaryDir dir;
    const QDir root(dir.path());
    for (int i = 0; i < 30; ++i)
        QVERIFY(root.mkpath(QStringLiteral("d%1").arg(i, 2, 10, QLatin1Char('0'))));
    QVERIFY(root.mkpath(QStringLiteral("node_modules")));
    QVERIFY(root.mkpath(QStringLiteral(".hidden")));
    // A repository: only there is a .gitignore read.
    QVERIFY(root.mkpath(QStringLiteral(".git")));
    writeFile(root.filePath(QStringLiteral(".gitignore")), "d00/\n");
    writeFile(root.filePath(QStringLiteral("README.md")), "   \n");
    writeFile(root.filePath(QStringLiteral("README")), QByteArray(3000, 'r'));
    writeFile(root.filePath(QStringLiteral("package.json")), R"({"name":"app","description":"Demo tool"})");
    writeFile(root.filePath(QStringLiteral("requirements.txt")), "# deps\nqt==6\n");
    writeFile(root.filePath(QStringLiteral("Cargo.toml")), "[package]\nname=\"x\"\n");
    for (const char *m : {"pyproject.toml", "go.mod", "composer.json", "CMakeLists.txt", "pom.xml"})
        writeFile(root.filePath(QString::fromLatin1(m)), "line\n");
    writeFile(root.filePath(QStringLiteral(".vorlex/workspace-model.md")), "model\n");

    WorkspaceService ws(nullptr);
    WorkspaceIdentityProvider provider;
    provider.setWorkspace(&ws);
    QVERIFY(provider.buildXml().isEmpty());
    QVERIFY(ws.open(dir.path()).ok);
    const QString xml = provider.buildXml();
    QStringList expectedDirs;
    for (int i = 1; i <= 24; ++i)
        expectedDirs << QStringLiteral("d%1").arg(i, 2, 10, QLatin1Char('0'));
    QVERIFY2(xml.contains(QStringLiteral("\nTop-level directories: %1\n").arg(expectedDirs.join(QStringLiteral(", ")))),
             qPrintable(xml));
    QVERIFY(xml.contains(QStringLiteral("<readme path=\"README\">\n%1\u2026\n</readme>").arg(QString(800, QLatin1Char('r')))));
    QVERIFY(xml.contains(QStringLiteral("<stack_manifests>\npackage.json: app \u2014 Demo tool\npyproject.toml: "
                                        "line\nCargo.toml: [package]\ngo.mod: line\ncomposer.json: line\n"
                                        "CMakeLists.txt: line\n</stack_manifests>")));
    QVERIFY(!xml.contains(QLatin1String("pom.xml")));
    QVERIFY(xml.endsWith(QLatin1String("<workspace_model path=\".vorlex/workspace-model.md\">\nPersisted product/"
                                       "domain snapshot from prior analysis. Refine with tools when stale.\nmodel\n"
                                       "</workspace_model>\n</workspace_identity>")));
    // Cached until invalidated.
    writeFile(root.filePath(QStringLiteral(".vorlex/workspace-model.md")), "changed\n");
    QCOMPARE(provider.buildXml(), xml);
    provider.invalidate();
    QVERIFY(provider.buildXml().contains(QLatin1String("\nchanged\n")));

    QCOMPARE(WorkspaceIdentityProvider::oneLineManifestSummary(QStringLiteral("requirements.txt"),
                                                               QStringLiteral("# c\n\nqt==6")),
             QStringLiteral("qt==6"));
    QCOMPARE(WorkspaceIdentityProvider::oneLineManifestSummary(QStringLiteral("PACKAGE.JSON"), QStringLiteral("{\"na")),
             QString());
}

void TestContextProviders::identityReadmeLinkOutside()
{
    QTemporaryDir outside;
    writeFile(QDir(outside.path()).filePath(QStringLiteral("secret.txt")), "TOP SECRET\n");
    QTemporaryDir dir;
    QVERIFY(QFile::link(QDir(outside.path()).filePath(QStringLiteral("secret.txt")),
                        QDir(dir.path()).filePath(QStringLiteral("README.md"))));
    QVERIFY(QFile::link(QDir(outside.path()).filePath(QStringLiteral("secret.txt")),
                        QDir(dir.path()).filePath(QStringLiteral("go.mod"))));
    writeFile(QDir(dir.path()).filePath(QStringLiteral("real.md")), "inside readme\n");
    QVERIFY(QFile::link(QStringLiteral("real.md"), QDir(dir.path()).filePath(QStringLiteral("README"))));
    WorkspaceService ws(nullptr);
    QVERIFY(ws.open(dir.path()).ok);
    WorkspaceIdentityProvider provider;
    provider.setWorkspace(&ws);
    const QString xml = provider.buildXml();
    QVERIFY2(!xml.contains(QLatin1String("TOP SECRET")), qPrintable(xml));
    QVERIFY2(xml.contains(QLatin1String("<readme path=\"README\">\ninside readme\n</readme>")), qPrintable(xml));
}

void TestContextProviders::onlyRegularFilesRead_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("form");
    const char *names[] = {
        // instruction and rule files
        "AGENTS.md", ".vorlex/AGENTS.md", ".rivoderules", ".rivode/AGENTS.md", "CLAUDE.md", ".claude/CLAUDE.md",
        ".github/copilot-instructions.md", "sub/AGENTS.md", ".vorlex/rules/style.md", ".rivode/rules/style.mdc",
        // workspace identity
        "README.md", "README", "readme.md", "package.json", "pyproject.toml", "Cargo.toml", "go.mod",
        "composer.json", "CMakeLists.txt", "pom.xml", "build.gradle", "build.gradle.kts", "Gemfile",
        "requirements.txt", ".vorlex/workspace-model.md", ".gitignore"};
    for (const char *name : names) {
        QTest::addRow("named pipe as %s", name) << QString::fromLatin1(name) << QStringLiteral("fifo");
        QTest::addRow("link to /dev/zero as %s", name) << QString::fromLatin1(name) << QStringLiteral("device");
        QTest::addRow("regular file as %s", name) << QString::fromLatin1(name) << QStringLiteral("file");
    }
}

// A pipe would hold the open until a writer comes, which never happens, and a
// device never ends: rules and workspace identity must read regular files only.
void TestContextProviders::onlyRegularFilesRead()
{
    QFETCH(QString, name);
    QFETCH(QString, form);
    AppSettings settings;
    settings.setPreference(QStringLiteral("import_third_party_configs"), true);
    // The link to the device leads out: let it through so that only the file type stops it.
    settings.setPreference(QStringLiteral("external_file_protection"), false);
    const auto restore = qScopeGuard([&settings] {
        settings.setPreference(QStringLiteral("import_third_party_configs"), false);
        settings.setPreference(QStringLiteral("external_file_protection"), true);
    });

    QTemporaryDir dir;
    const QDir root(dir.path());
    QVERIFY(root.mkpath(QStringLiteral(".git")));
    writeFile(root.filePath(QStringLiteral("keep/AGENTS.md")), "KEEP RULE\n");
    const QString path = root.filePath(name);
    QVERIFY(root.mkpath(QFileInfo(path).absolutePath()));
    if (form == QLatin1String("fifo"))
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    else if (form == QLatin1String("device"))
        QVERIFY(QFile::link(QStringLiteral("/dev/zero"), path));
    else
        writeFile(path, name == QLatin1String(".gitignore") ? QByteArray("keep/\n") : QByteArray("MARK TEXT\n"));

    WorkspaceService ws(nullptr);
    QVERIFY(ws.open(dir.path()).ok);
    WorkspaceIdentityProvider identity;
    identity.setWorkspace(&ws);
    QString rules;
    QString identityXml;
    std::atomic_bool done{false};
    std::unique_ptr<QThread> worker(QThread::create([&] {
        rules = RulesProvider().buildRulesXml(dir.path());
        identityXml = identity.buildXml();
        done = true;
    }));
    worker->start();
    // Should the read hang on the pipe after all, a writer is let in once the
    // check has failed, so that the thread can end.
    const auto release = qScopeGuard([&] {
        while (!worker->wait(QDeadlineTimer(100))) {
            const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0)
                ::close(fd);
        }
    });
    QTRY_VERIFY_WITH_TIMEOUT(done, 10000);

    QVERIFY2(rules.contains(QLatin1String("\nKEEP RULE\n")), qPrintable(rules));
    QVERIFY2(identityXml.endsWith(QLatin1String("</workspace_identity>")), qPrintable(identityXml));
    const QString folders =
        QRegularExpression(QStringLiteral("\nTop-level directories: ([^\n]*)\n")).match(identityXml).captured(1);
    const bool keepListed = folders.split(QStringLiteral(", ")).contains(QLatin1String("keep"));
    if (name == QLatin1String(".gitignore")) {
        QCOMPARE(keepListed, form != QLatin1String("file"));
        return;
    }
    QVERIFY2(keepListed, qPrintable(identityXml));
    const QString all = rules + identityXml;
    QVERIFY2(!all.contains(QChar(0)), "device bytes went into the prompt");
    QCOMPARE(all.contains(QLatin1String("MARK TEXT")), form == QLatin1String("file"));
}

void TestContextProviders::layoutLimits()
{
    QTemporaryDir dir;
    for (int i = 0; i < 401; ++i)
        writeFile(QDir(dir.path()).filePath(QStringLiteral("f%1").arg(i, 3, 10, QLatin1Char('0'))));
    WorkspaceService ws(nullptr);
    SystemPromptAssembler assembler;
    assembler.setWorkspace(&ws);
    QVERIFY(assembler.buildProjectLayoutXml().isEmpty());
    QVERIFY(ws.open(dir.path()).ok);
    QStringList lines = assembler.buildProjectLayoutXml().split(QLatin1Char('\n'));
    QCOMPARE(lines.size(), 3 + 400 + 2);
    QCOMPARE(lines.at(2), QDir::toNativeSeparators(ws.root()));
    QCOMPARE(lines.at(402), QStringLiteral("f399"));
    QCOMPARE(lines.at(403), QStringLiteral("\u2026 (truncated: max_entries)"));

    QTemporaryDir wide;
    for (int i = 0; i < 120; ++i)
        writeFile(QDir(wide.path()).filePath(QString(220, QLatin1Char('a' + i % 26)) + QString::number(i)));
    QVERIFY(ws.open(wide.path()).ok);
    lines = assembler.buildProjectLayoutXml().split(QLatin1Char('\n'));
    QCOMPARE(lines.at(lines.size() - 2), QStringLiteral("\u2026 (truncated: max_chars)"));
    qsizetype chars = 0;
    for (int i = 0; i < lines.size() - 2; ++i)
        chars += lines.at(i).size() + 1;
    QVERIFY(chars > 24000);
    QVERIFY(chars - (lines.at(lines.size() - 3).size() + 1) <= 24000);
}

void TestContextProviders::layoutDepthAndLinks()
{
    QTemporaryDir dir;
    const QDir root(dir.path());
    writeFile(root.filePath(QStringLiteral("a/b/c/deep.txt")));
    writeFile(root.filePath(QStringLiteral("a/file.txt")));
    writeFile(root.filePath(QStringLiteral(".hidden/x")));
    writeFile(root.filePath(QStringLiteral("ignored/x")));
    QVERIFY(root.mkpath(QStringLiteral(".git")));
    writeFile(root.filePath(QStringLiteral(".gitignore")), "ignored/\n");
    QVERIFY(QFile::link(root.filePath(QStringLiteral("a")), root.filePath(QStringLiteral("link"))));
    WorkspaceService ws(nullptr);
    QVERIFY(ws.open(dir.path()).ok);
    SystemPromptAssembler assembler;
    assembler.setWorkspace(&ws);
    const QString xml = assembler.buildProjectLayoutXml();
    QVERIFY2(xml.endsWith(QStringLiteral("%1\na/\n  b/\n    c/\n  file.txt\nlink\n</project_layout>")
                              .arg(QDir::toNativeSeparators(ws.root()))),
             qPrintable(xml));
}

void TestContextProviders::watcherCreateReplaceDelete()
{
    QTemporaryDir dir;
    const QDir root(dir.path());
    QVERIFY(root.mkpath(QStringLiteral(".rivode")));
    writeFile(root.filePath(QStringLiteral(".rivoderules")), "one\n");
    WorkspaceService ws(nullptr);
    QVERIFY(ws.open(dir.path()).ok);
    ContextWatcher watcher;
    watcher.setWorkspace(&ws);
    watcher.setWorkspace(&ws);
    const QString canonical = QFileInfo(ws.root()).absoluteFilePath();
    QStringList watched = watcher.watchedPaths();
    QCOMPARE(watched.count(canonical), 1);
    QVERIFY(watched.contains(QDir(canonical).filePath(QStringLiteral(".rivode"))));
    QVERIFY(watched.contains(QDir(canonical).filePath(QStringLiteral(".rivoderules"))));

    QSignalSpy spy(&watcher, &ContextWatcher::contextChanged);
    QVERIFY(root.mkpath(QStringLiteral(".rivode/rules")));
    QTRY_VERIFY_WITH_TIMEOUT(spy.size() >= 1, 10000);
    QCOMPARE(spy.first().first().toString(), QDir(canonical).filePath(QStringLiteral(".rivode")));
    QTRY_VERIFY_WITH_TIMEOUT(watcher.watchedPaths().contains(QDir(canonical).filePath(QStringLiteral(".rivode/rules"))),
                             10000);

    // Replace through a save-and-rename, then delete.
    spy.clear();
    writeFile(root.filePath(QStringLiteral(".rivoderules.tmp")), "two\n");
    QVERIFY(::rename(qPrintable(root.filePath(QStringLiteral(".rivoderules.tmp"))),
                     qPrintable(root.filePath(QStringLiteral(".rivoderules"))))
            == 0);
    QTRY_VERIFY_WITH_TIMEOUT(spy.size() >= 1, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(watcher.watchedPaths().contains(QDir(canonical).filePath(QStringLiteral(".rivoderules"))),
                             10000);
    spy.clear();
    QVERIFY(QFile::remove(root.filePath(QStringLiteral(".rivoderules"))));
    // A refresh still queued from the replace runs before the delete's
    // events are read: they must not be lost with the watches.
    watcher.refreshWatches();
    QTRY_VERIFY_WITH_TIMEOUT(spy.size() >= 1, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(!watcher.watchedPaths().contains(QDir(canonical).filePath(QStringLiteral(".rivoderules"))),
                             10000);
    QVERIFY(watcher.watchedPaths().contains(canonical));

    // A workspace change reports "workspace" once the new root is watched.
    QTemporaryDir other;
    spy.clear();
    QVERIFY(ws.open(other.path()).ok);
    QTRY_VERIFY_WITH_TIMEOUT(!spy.isEmpty() && spy.last().first().toString() == QLatin1String("workspace"), 10000);
    QVERIFY(watcher.watchedPaths().contains(QFileInfo(other.path()).absoluteFilePath()));
}

void TestContextProviders::watcherNoWorkspace()
{
    const QString home = QStandardPaths::writableLocation(QStandardPaths::HomeLocation);
    QVERIFY(home.startsWith(TestEnv::root()));
    QDir().mkpath(QDir(home).filePath(QStringLiteral(".vorlex/skills")));
    QTemporaryDir extra;
    ContextWatcher watcher;
    watcher.setExtraWatchPaths({QStringLiteral("   "), extra.path(), extra.path()});
    const QStringList watched = watcher.watchedPaths();
    QCOMPARE(watched.count(QFileInfo(extra.path()).absoluteFilePath()), 1);
    QVERIFY(watched.contains(QDir(home).filePath(QStringLiteral(".vorlex/skills"))));
    // ".rivode/skills" is missing: watched through its parent only if that exists.
    QVERIFY(!watched.contains(QDir(home).filePath(QStringLiteral(".rivode/skills"))));
    QCOMPARE(watched.size(), 2);
}

VORLEX_TEST_ENTRY
{
    if (qEnvironmentVariableIsSet("VORLEX_PRINT_TIMESTAMP")) {
        QCoreApplication app(argc, argv);
        std::printf("%s\n%s\n%s\n", qPrintable(SystemPromptAssembler::formatTurnTimestamp()),
                    qPrintable(EnvInfoProvider::detectShell()),
                    qPrintable(SystemPromptAssembler().agentEnvJson().value(QLatin1String("time_zone")).toString()));
        return 0;
    }
    TestEnv::isolate();
    QCoreApplication app(argc, argv);
    TestContextProviders tc;
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_contextproviders.moc"
