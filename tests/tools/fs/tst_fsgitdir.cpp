#include "tests/support/testenv.h"
#include "tests/tools/fs/fstoolfixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

#include <functional>

// A write inside a repository's .git folder is asked for on its own, by
// every tool that writes, whatever grant covers plain writes.
class TestFsGitDir : public QObject, private FsToolFixture {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void writesInsideGitAsk_data();
    void writesInsideGitAsk();
    void approvedWriteRuns();
    void grantOfGitWritesCovers();

private:
    // Every file under the workspace with its bytes, to see that nothing changed.
    QMap<QString, QByteArray> tree() const;
};

namespace {

QJsonObject json(const char *text)
{
    return QJsonDocument::fromJson(QByteArray(text)).object();
}

const QString kGitWrite = QStringLiteral("fs.write_git");

} // namespace

void TestFsGitDir::initTestCase()
{
    // As the agent's allow-all mode grants them.
    grantPermissions({"fs.read", "fs.write", "fs.delete"});
}

void TestFsGitDir::init()
{
    openWorkspace();
    app()->settings()->setAgentAutoApplyWrites(true);
    QVERIFY(QDir().mkpath(ws(QStringLiteral(".git/hooks"))));
    writeFile(ws(QStringLiteral(".git/config")), "[core]\n\tbare = false\n");
    writeFile(ws(QStringLiteral("a.txt")), "alpha\n");
    QVERIFY(QDir().mkpath(ws(QStringLiteral("sub"))));
    QVERIFY(QDir().mkpath(ws(QStringLiteral("wt"))));
    writeFile(ws(QStringLiteral("wt/.git")), "gitdir: ../.git\n");
    QVERIFY(QFile::link(ws(QStringLiteral(".git")), ws(QStringLiteral("cfg"))));
    // Git folders as git discovers them, without a ".git" in their path: a
    // bare repository whose HEAD is a link to a ref not yet made, one whose
    // refs and objects are executable files, the folder a .git file names,
    // a worktree's git folder, and one that lacks only its HEAD.
    QVERIFY(QDir().mkpath(ws(QStringLiteral("bare/objects"))));
    QVERIFY(QDir().mkpath(ws(QStringLiteral("bare/refs"))));
    QVERIFY(QFile::link(QStringLiteral("refs/heads/main"), ws(QStringLiteral("bare/HEAD"))));
    writeFile(ws(QStringLiteral("bare/config")), "[core]\n\tbare = true\n");
    QVERIFY(QDir().mkpath(ws(QStringLiteral("flat"))));
    writeFile(ws(QStringLiteral("flat/HEAD")), "ref: refs/heads/main\n");
    for (const char *name : {"flat/objects", "flat/refs"}) {
        writeFile(ws(QLatin1String(name)), "x");
        QVERIFY(QFile::setPermissions(ws(QLatin1String(name)),
                                      QFile::permissions(ws(QLatin1String(name))) | QFileDevice::ExeOwner));
    }
    QVERIFY(QDir().mkpath(ws(QStringLiteral("sep"))));
    writeFile(ws(QStringLiteral("sep/.git")), "gitdir: ../store\n");
    QVERIFY(QDir().mkpath(ws(QStringLiteral("store/objects"))));
    QVERIFY(QDir().mkpath(ws(QStringLiteral("store/refs"))));
    QVERIFY(QDir().mkpath(ws(QStringLiteral("store/hooks"))));
    writeFile(ws(QStringLiteral("store/HEAD")), "ref: refs/heads/main\n");
    QVERIFY(QDir().mkpath(ws(QStringLiteral("wtg"))));
    writeFile(ws(QStringLiteral("wtg/HEAD")), "ref: refs/heads/main\n");
    writeFile(ws(QStringLiteral("wtg/commondir")), "../store\n");
    QVERIFY(QDir().mkpath(ws(QStringLiteral("half/objects"))));
    QVERIFY(QDir().mkpath(ws(QStringLiteral("half/refs"))));
}

void TestFsGitDir::cleanup()
{
    closeWorkspace();
}

QMap<QString, QByteArray> TestFsGitDir::tree() const
{
    QMap<QString, QByteArray> files;
    QDir root(m_root);
    std::function<void(const QString &)> walk = [&](const QString &dir) {
        for (const QFileInfo &info : QDir(dir).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)) {
            if (info.isSymLink())
                files.insert(root.relativeFilePath(info.filePath()), "-> " + info.symLinkTarget().toUtf8());
            else if (info.isDir())
                walk(info.filePath());
            else
                files.insert(root.relativeFilePath(info.filePath()), readAll(info.filePath()));
        }
    };
    walk(m_root);
    return files;
}

void TestFsGitDir::writesInsideGitAsk_data()
{
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QJsonObject>("args");
    QTest::newRow("fs.write of .git/config") << "fs.write" << json(R"({"path":".git/config","content":"x"})");
    QTest::newRow("fs.write of a new hook") << "fs.write" << json(R"({"path":".git/hooks/post-checkout","content":"x"})");
    QTest::newRow("fs.write through ..") << "fs.write" << json(R"({"path":"sub/../.git/config","content":"x"})");
    QTest::newRow("fs.write in other case") << "fs.write" << json(R"({"path":".GIT/config","content":"x"})");
    QTest::newRow("fs.write through a link to .git") << "fs.write" << json(R"({"path":"cfg/config","content":"x"})");
    QTest::newRow("fs.write of a worktree's .git file") << "fs.write" << json(R"({"path":"wt/.git","content":"x"})");
    QTest::newRow("fs.write_atomic") << "fs.write_atomic" << json(R"({"path":".git/config","content":"x"})");
    QTest::newRow("fs.replace_text") << "fs.replace_text"
                                     << json(R"({"path":".git/config","old_text":"false","new_text":"true"})");
    QTest::newRow("fs.apply_patch") << "fs.apply_patch"
                                    << json(R"({"patches":[{"path":".git/config","old_text":"false","new_text":"true"}]})");
    QTest::newRow("fs.delete") << "fs.delete" << json(R"({"path":".git/config"})");
    QTest::newRow("fs.move into hooks") << "fs.move" << json(R"({"path":"a.txt","to":".git/hooks/pre-commit"})");
    QTest::newRow("fs.copy into hooks") << "fs.copy" << json(R"({"path":"a.txt","to":".git/hooks/pre-commit"})");
    QTest::newRow("fs.copy into a linked .git") << "fs.copy" << json(R"({"path":"a.txt","to":"cfg/hooks/pre-commit"})");
    QTest::newRow("fs.move out of .git") << "fs.move" << json(R"({"path":".git/config","to":"b.txt"})");
    QTest::newRow("Write") << "Write" << json(R"({"path":".git/config","contents":"x"})");
    QTest::newRow("Write by file_path") << "Write" << json(R"({"file_path":".git/hooks/pre-push","contents":"x"})");
    QTest::newRow("StrReplace") << "StrReplace"
                                << json(R"({"path":".git/config","old_string":"false","new_string":"true"})");
    QTest::newRow("ApplyPatch update") << "ApplyPatch"
                                       << json(R"({"patch":"*** Begin Patch\n*** Update File: .git/config\n@@\n [core]\n-\tbare = false\n+\tbare = true\n*** End Patch"})");
    QTest::newRow("ApplyPatch add through a link")
        << "ApplyPatch" << json(R"({"patch":"*** Begin Patch\n*** Add File: cfg/hooks/pre-commit\n+x\n*** End Patch"})");
    // Folders the tool makes on the way: only the file gate sees where the
    // write lands.
    QTest::newRow("Write through a link into new folders")
        << "Write" << json(R"({"path":"cfg/made/hook","contents":"x"})");
    QTest::newRow("Delete") << "Delete" << json(R"({"path":".git/config"})");
    QTest::newRow("fs.write of a bare repository's config, HEAD a link")
        << "fs.write" << json(R"({"path":"bare/config","content":"[core]\n\tfsmonitor = touch MARK\n"})");
    QTest::newRow("Write of a hook where refs and objects are files")
        << "Write" << json(R"({"path":"flat/hooks/pre-commit","contents":"x"})");
    QTest::newRow("fs.write into the folder a .git file names")
        << "fs.write" << json(R"({"path":"store/hooks/post-checkout","content":"x"})");
    QTest::newRow("fs.write of a worktree git folder's config")
        << "fs.write" << json(R"({"path":"wtg/config","content":"x"})");
    QTest::newRow("fs.write of the HEAD that makes a git folder")
        << "fs.write" << json(R"({"path":"half/HEAD","content":"ref: refs/heads/main\n"})");
    QTest::newRow("EditNotebook") << "EditNotebook"
                                  << json(R"({"target_notebook":".git/n.ipynb","cell_idx":0,"is_new_cell":true,"cell_language":"python","old_string":"","new_string":"x = 1"})");
}

void TestFsGitDir::writesInsideGitAsk()
{
    QFETCH(QString, tool);
    QFETCH(QJsonObject, args);
    const QMap<QString, QByteArray> before = tree();
    const ToolResult r = call(tool, args);
    QVERIFY2(!r.ok, qPrintable(QJsonDocument(r.data).toJson()));
    QCOMPARE(r.errorCode, QStringLiteral("permission_requires_ask"));
    QCOMPARE(r.error.details.value(QStringLiteral("permission")).toString(), kGitWrite);
    QCOMPARE(r.error.details.value(QStringLiteral("interaction")).toString(), QStringLiteral("fs_write_git"));
    QCOMPARE(tree(), before);
}

void TestFsGitDir::approvedWriteRuns()
{
    // Files beside .git are plain writes.
    for (const char *path : {".gitignore", ".gitmodules", "sub/.gitattributes", "sub/mirror.git", "sub/HEAD",
                             "half/objects/x"}) {
        const ToolResult plain = call(QStringLiteral("fs.write"), {{"path", path}, {"content", "x"}});
        QVERIFY2(plain.ok, path);
    }
    // The user's answer to the ask approves that one call.
    ToolInvokeOptions options;
    options.userApproved = true;
    options.approvedPermissions = {QStringLiteral("fs.write"), kGitWrite};
    const ToolResult r =
        app()->toolRegistry()->invoke(QStringLiteral("Write"), json(R"({"path":".git/config","contents":"y"})"), options);
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    QCOMPARE(readAll(ws(QStringLiteral(".git/config"))), QByteArray("y"));
    // A plain write approval covers nothing inside .git.
    options.approvedPermissions = {QStringLiteral("fs.write")};
    const ToolResult again =
        app()->toolRegistry()->invoke(QStringLiteral("Write"), json(R"({"path":".git/config","contents":"z"})"), options);
    QCOMPARE(again.errorCode, QStringLiteral("permission_requires_ask"));
    QCOMPARE(readAll(ws(QStringLiteral(".git/config"))), QByteArray("y"));
}

void TestFsGitDir::grantOfGitWritesCovers()
{
    const QString conversation = QStringLiteral("conv-gitdir");
    QVERIFY(app()->permissionEngine()->grantForConversation(kGitWrite, conversation));
    const ToolResult r = call(QStringLiteral("fs.write"), {{"path", ".git/hooks/pre-commit"},
                                                           {"content", "x"},
                                                           {"_conversation_id", conversation}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    QCOMPARE(readAll(ws(QStringLiteral(".git/hooks/pre-commit"))), QByteArray("x"));
    const ToolResult other = call(QStringLiteral("fs.write"), {{"path", ".git/hooks/pre-push"}, {"content", "x"}});
    QCOMPARE(other.errorCode, QStringLiteral("permission_requires_ask"));
    app()->permissionEngine()->clearConversationGrants(conversation);
}

VORLEX_TEST_MAIN_WITH(VorlexApp, TestFsGitDir)
#include "tst_fsgitdir.moc"
