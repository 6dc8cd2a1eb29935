/*
 * Runs one headless program for the whole class and talks to it over one shared connection. Each
 * data row makes a fresh HostileRepo, opens its folder as the project, optionally runs one git
 * command through the run route, and then asks for the diff of a.txt. A row passes only if ran()
 * is still empty after those requests. The rows use the connection without a null check, so
 * initTestCase() has to come first.
 */
#include "tests/localapi/servedprogram.h"
#include "tests/support/hostilerepo.h"
#include "tests/support/testenv.h"

#include <QJsonArray>
#include <QTest>

// The built program opens a folder whose .git/config and hooks name
// programs, and answers git requests on it: none of those programs runs.
class TestLocalApiGitRepo : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void openAndRunGit_data();
    void openAndRunGit();

private:
    std::unique_ptr<ServedProgram> m_program;
    std::unique_ptr<ServedConnection> m_conn;
};

void TestLocalApiGitRepo::initTestCase()
{
    m_program = std::make_unique<ServedProgram>(ServedProgram::Mode::Headless);
    QVERIFY(m_program->isServing());
    m_conn = std::make_unique<ServedConnection>(m_program->port(), m_program->token());
}

void TestLocalApiGitRepo::cleanupTestCase()
{
    // The connection goes first, while the program it was opened to still exists.
    m_conn.reset();
    m_program.reset();
}

void TestLocalApiGitRepo::openAndRunGit_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("says");
    // Empty args skip the run request, so this row covers just the open, the status and the diff.
    QTest::newRow("open only") << QStringList() << 200 << QString();
    QTest::newRow("status") << QStringList{"status", "--porcelain"} << 200 << "a.txt";
    QTest::newRow("diff") << QStringList{"diff"} << 200 << "+two";
    QTest::newRow("log -p") << QStringList{"log", "-p"} << 200 << "+one";
    QTest::newRow("show") << QStringList{"show", "HEAD"} << 200 << "+one";
    QTest::newRow("blame") << QStringList{"blame", "a.txt"} << 200 << "two";
    QTest::newRow("help -m log") << QStringList{"help", "-m", "log"} << 400 << "not allowed";
    QTest::newRow("help log") << QStringList{"help", "log"} << 400 << "not allowed";
    QTest::newRow("log --help") << QStringList{"log", "--help"} << 400 << "not allowed";
    QTest::newRow("help -a") << QStringList{"help", "-a"} << 200 << "status";
}

void TestLocalApiGitRepo::openAndRunGit()
{
    QFETCH(QStringList, args);
    QFETCH(int, status);
    QFETCH(QString, says);
    HostileRepo repo;
    repo.forget();
    // The program outlives the rows, so each one opens its own folder; the git requests below name
    // none.
    QCOMPARE(m_conn->post(QStringLiteral("/v1/projects/open"), {{"path", repo.work}}).status, 200);
    // The snapshot of the opened folder, from its status refresh.
    const ServedAnswer snapshot = m_conn->request("GET", QStringLiteral("/v1/git/status"));
    QCOMPARE(snapshot.status, 200);
    if (!args.isEmpty()) {
        const ServedAnswer answer =
            m_conn->post(QStringLiteral("/v1/git/run"), {{"args", QJsonArray::fromStringList(args)}});
        QCOMPARE(answer.status, status);
        // A refusal has no stdout, so a row such as "help log" finds "not allowed" in the error
        // message instead.
        const QString text = status == 200 ? answer.json().value("stdout").toString() : answer.message();
        QVERIFY2(text.contains(says), qPrintable(text + answer.json().value("stderr").toString()));
    }
    const ServedAnswer diff = m_conn->request("GET", QStringLiteral("/v1/git/diff?path=a.txt"));
    QCOMPARE(diff.status, 200);
    // Read last, so that the open, the status, the run and the diff all count.
    QVERIFY2(repo.ran().isEmpty(), qPrintable(repo.ran().join(QLatin1Char(' '))));
}

VORLEX_TEST_MAIN(TestLocalApiGitRepo)
#include "tst_localapigitrepo.moc"
