#include "app/vorlexapp.h"
#include "core/app/asyncwork.h"
#include "core/account/proofofwork.h"
#include "core/index/retrievalengine.h"
#include "core/prefs/commandcoverage.h"
#include "core/shell/shellsessionservice.h"
#include "core/tools/toolregistry.h"
#include "core/workspace/workspaceservice.h"
#include "tests/support/processes.h"
#include "tests/support/testenv.h"
#include "ui/explorer/findinfileswidget.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QFile>
#include <QLineEdit>
#include <QProcessEnvironment>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <cstdio>
#include <memory>

#include <cerrno>
#include <csignal>

#include <unistd.h>

namespace {

const char kQuitArg[] = "--quit-during-search";
const char kCallArg[] = "--quit-during-call";
const char kLongWorkArg[] = "--quit-during-long-work";

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// Child mode: the program over `root`, a search from the search panel held
// inside the index's query while an update holds the index, and the program
// object destroyed then, as a quit does. Prints whether the query went on
// with the index alive; ends at once, with 3, if the index went first.
int quitDuringSearch(int argc, char **argv, const QString &root)
{
    auto app = std::make_unique<VorlexApp>(argc, argv);
    WorkspaceService *workspace = app->workspaceService();
    RetrievalEngine *engine = app->retrievalEngine();
    if (!workspace->open(root).ok)
        return 2;
    engine->setWorkspace(workspace);
    engine->rebuild();
    if (!engine->ngramReady())
        return 4;
    // A search asks the index once its watches vouch for every change.
    const QDeadlineTimer trusted(20000);
    while (!engine->trustedWatchEpoch()) {
        if (trusted.hasExpired())
            return 9;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    struct Shared {
        QSemaphore updateHeld;
        QSemaphore queryEntered;
        QSemaphore queryHeld;
        QSemaphore engineGone;
        std::atomic<bool> wentOn{false};
    };
    const auto shared = std::make_shared<Shared>();
    QObject::connect(engine, &QObject::destroyed, [shared] { shared->engineGone.release(); });
    engine->setUpdateHook([shared] {
        shared->updateHeld.release();
        (void)shared->queryEntered.tryAcquire(1, 20000);
    });
    engine->setQueryWaitHook([shared] {
        shared->queryEntered.release();
        shared->queryHeld.release();
        // Held until the program ends: its work told to stop, or the index
        // destroyed under the query.
        const QDeadlineTimer deadline(20000);
        while (!AsyncWork::stopping() && !deadline.hasExpired()) {
            if (shared->engineGone.tryAcquire(1, 10)) {
                std::printf("index destroyed mid-query\n");
                std::fflush(stdout);
                ::_exit(3);
            }
        }
        shared->wentOn.store(AsyncWork::stopping());
    });
    // A change taken in holds the index while the search comes.
    if (!writeFile(root + QStringLiteral("/a.cpp"), "int quitWordChanged() { return 2; }\n"))
        return 5;
    engine->noteFileChanged(root + QStringLiteral("/a.cpp"));
    engine->applyPendingOnPool();
    if (!shared->updateHeld.tryAcquire(1, 20000))
        return 6;
    auto *panel = new FindInFilesWidget(app->uiServices());
    const QList<QLineEdit *> fields = panel->findChildren<QLineEdit *>(QStringLiteral("findQuery"));
    if (fields.isEmpty())
        return 7;
    fields.first()->setText(QStringLiteral("quitWord"));
    panel->runSearch();
    const QDeadlineTimer deadline(20000);
    while (!shared->queryHeld.tryAcquire(1, 10)) {
        if (deadline.hasExpired())
            return 8;
        QCoreApplication::processEvents();
    }
    delete panel;
    app.reset();
    std::printf("went on %d\n", shared->wentOn.load() ? 1 : 0);
    std::fflush(stdout);
    return 0;
}

// Child mode: a job of the work pool that calls a service on the main
// thread, blocking, once the program object is going; ends when it did.
int quitDuringMainThreadCall(int argc, char **argv)
{
    auto app = std::make_unique<VorlexApp>(argc, argv);
    WorkspaceService *workspace = app->workspaceService();
    auto started = std::make_shared<QSemaphore>();
    auto served = std::make_shared<std::atomic<bool>>(false);
    QObject context;
    AsyncWork::run(
        &context,
        std::function<void()>([workspace, started, served] {
            started->release();
            QSemaphore never;
            const QDeadlineTimer deadline(20000);
            while (!AsyncWork::stopping() && !deadline.hasExpired())
                (void)never.tryAcquire(1, 10);
            bool open = true;
            QMetaObject::invokeMethod(
                workspace, [workspace, &open] { open = workspace->isOpen(); }, Qt::BlockingQueuedConnection);
            served->store(!open);
        }),
        std::function<void()>());
    if (!started->tryAcquire(1, 20000))
        return 6;
    app.reset();
    std::printf("went on %d\n", served->load() ? 1 : 0);
    std::fflush(stdout);
    return 0;
}

// Child mode: long work on the pool that uses the program's services (an
// approved agent command waited for by its call, as an agent's call is; the
// sign-in's proof of work, solved again and again as hard challenges come),
// and the program object destroyed then. Prints whether the work had ended
// when the shell service went, and how long the destruction took.
int quitDuringLongWork(int argc, char **argv, const QString &job, const QString &root)
{
    auto app = std::make_unique<VorlexApp>(argc, argv);
    if (!app->workspaceService()->open(root).ok)
        return 2;
    ToolRegistry *registry = app->toolRegistry();
    const QString marker = root + QStringLiteral("/started");
    // The command's own process id, for the check that the quit ends it.
    const QString command = QStringLiteral("sleep 60 & echo $! > started; wait");
    auto ended = std::make_shared<std::atomic<bool>>(false);
    auto endedAtServiceEnd = std::make_shared<std::atomic<int>>(-1);
    QObject::connect(app->shellSessions(), &QObject::destroyed,
                     [ended, endedAtServiceEnd] { endedAtServiceEnd->store(ended->load() ? 1 : 0); });
    QObject context;
    const bool solve = job == QLatin1String("solve");
    AsyncWork::run(
        &context,
        std::function<void()>([registry, command, ended, solve, marker] {
            if (solve) {
                (void)QFile(marker).open(QIODevice::WriteOnly);
                // Until a solve is stopped: each alone may end in moments.
                for (int round = 0; round < 1000000; ++round) {
                    const QByteArray nonce = "quit-" + QByteArray::number(round);
                    if (ProofOfWork::solve(nonce, 24, ProofOfWork::limitFor(24)) < 0)
                        break;
                }
            } else {
                ToolInvokeOptions options;
                options.userApproved = true;
                options.approvedPermissions = {QStringLiteral("terminal.execute")};
                options.approvedCommand = approvalKey(command, QString());
                options.timeoutMs = -1;
                (void)registry->invoke(QStringLiteral("Shell"),
                                       QJsonObject{{QStringLiteral("command"), command},
                                                   {QStringLiteral("block_until_ms"), 120000}},
                                       options);
            }
            ended->store(true);
        }),
        std::function<void()>());
    const QDeadlineTimer deadline(20000);
    while (!QFile::exists(marker)) {
        if (deadline.hasExpired())
            return 6;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    QElapsedTimer quit;
    quit.start();
    app.reset();
    std::printf("ended first %d\nquit ms %lld\n", endedAtServiceEnd->load(), quit.elapsed());
    std::fflush(stdout);
    return 0;
}

} // namespace

class TestAppQuit : public QObject {
    Q_OBJECT
private slots:
    void workRunningAtQuitEndsFirst_data();
    void workRunningAtQuitEndsFirst();
    void longWorkAtQuitEndsBeforeItsService_data();
    void longWorkAtQuitEndsBeforeItsService();
};

void TestAppQuit::workRunningAtQuitEndsFirst_data()
{
    QTest::addColumn<QString>("job");
    QTest::addColumn<QByteArray>("text");
    QTest::newRow("search for a word in an indexed file") << "search" << QByteArray("int quitWordBefore() { return 1; }\n");
    QTest::newRow("search for a word in no file") << "search" << QByteArray("int otherName() { return 1; }\n");
    QTest::newRow("job calling a service on the main thread") << "call" << QByteArray();
}

// A job of the work pool running when the program ends (a search from the
// panel inside the index's query, a job waiting for the main thread): it ends
// before the index and the workspace go, and the quit does not hang on it.
void TestAppQuit::workRunningAtQuitEndsFirst()
{
    QFETCH(QString, job);
    QFETCH(QByteArray, text);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString root = QDir(dir.path()).canonicalPath();
    QVERIFY(writeFile(root + QStringLiteral("/a.cpp"), text));
    QVERIFY(writeFile(root + QStringLiteral("/b.cpp"), "int betaKept() { return 3; }\n"));
    QProcessEnvironment env;
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    const QStringList args = job == QLatin1String("call") ? QStringList{QString::fromLatin1(kCallArg)}
                                                           : QStringList{QString::fromLatin1(kQuitArg), root};
    const ProcessRun run = runProgram(QCoreApplication::applicationFilePath(), args, env, 60000);
    QVERIFY2(run.finished, run.err.right(2000).constData());
    QVERIFY2(run.exitCode == 0, (QByteArray::number(run.exitCode) + " " + run.out + run.err.right(2000)).constData());
    QCOMPARE(run.out.trimmed(), QByteArray("went on 1"));
}

void TestAppQuit::longWorkAtQuitEndsBeforeItsService_data()
{
    QTest::addColumn<QString>("job");
    QTest::newRow("agent command waited for by its call") << "command";
    QTest::newRow("sign-in proof of work") << "solve";
}

// Long work at quit (an agent's command, the sign-in's proof of work) is
// told the program ends and returns before the services go, not left
// running into their ends after the whole bounded wait.
void TestAppQuit::longWorkAtQuitEndsBeforeItsService()
{
    QFETCH(QString, job);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString root = QDir(dir.path()).canonicalPath();
    QProcessEnvironment env;
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    const ProcessRun run = runProgram(QCoreApplication::applicationFilePath(),
                                      {QString::fromLatin1(kLongWorkArg), job, root}, env, 60000);
    QVERIFY2(run.finished, run.err.right(2000).constData());
    QVERIFY2(run.exitCode == 0, (QByteArray::number(run.exitCode) + " " + run.out + run.err.right(2000)).constData());
    const QList<QByteArray> lines = run.out.trimmed().split('\n');
    QVERIFY2(lines.size() == 2, run.out.constData());
    // The time is shown, never judged here.
    qInfo("%s", lines.at(1).constData());
    QCOMPARE(lines.at(0), QByteArray("ended first 1"));
    if (job == QLatin1String("command")) {
        // Stopped at quit, the command does not go on after the program.
        QFile started(root + QStringLiteral("/started"));
        QVERIFY(started.open(QIODevice::ReadOnly));
        bool ok = false;
        const qint64 pid = started.readAll().trimmed().toLongLong(&ok);
        QVERIFY(ok && pid > 1);
        QTRY_VERIFY_WITH_TIMEOUT(processGone(pid), 10000);
    }
}

VORLEX_TEST_ENTRY
{
    if (argc == 3 && qstrcmp(argv[1], kQuitArg) == 0) {
        TestEnv::isolate();
        return quitDuringSearch(argc, argv, QString::fromLocal8Bit(argv[2]));
    }
    if (argc == 2 && qstrcmp(argv[1], kCallArg) == 0) {
        TestEnv::isolate();
        return quitDuringMainThreadCall(argc, argv);
    }
    if (argc == 4 && qstrcmp(argv[1], kLongWorkArg) == 0) {
        TestEnv::isolate();
        return quitDuringLongWork(argc, argv, QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]));
    }
    TestEnv::isolate();
    QCoreApplication app(argc, argv);
    TestAppQuit tc;
    return QTest::qExec(&tc, argc, argv);
}
#include "tst_appquit.moc"
