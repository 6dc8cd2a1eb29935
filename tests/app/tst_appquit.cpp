#include "app/vorlexapp.h"
#include "core/app/asyncwork.h"
#include "core/index/retrievalengine.h"
#include "core/workspace/workspaceservice.h"
#include "tests/support/testenv.h"
#include "ui/explorer/findinfileswidget.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QProcessEnvironment>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <cstdio>
#include <memory>

#include <unistd.h>

namespace {

const char kQuitArg[] = "--quit-during-search";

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

} // namespace

class TestAppQuit : public QObject {
    Q_OBJECT
private slots:
    void searchRunningAtQuitEndsFirst_data();
    void searchRunningAtQuitEndsFirst();
};

void TestAppQuit::searchRunningAtQuitEndsFirst_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::newRow("word in an indexed file") << QByteArray("int quitWordBefore() { return 1; }\n");
    QTest::newRow("word in no file") << QByteArray("int otherName() { return 1; }\n");
}

// A search from the panel, inside the index's query when the program ends:
// the program object's work ends before the index and the workspace go.
void TestAppQuit::searchRunningAtQuitEndsFirst()
{
    QFETCH(QByteArray, text);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString root = QDir(dir.path()).canonicalPath();
    QVERIFY(writeFile(root + QStringLiteral("/a.cpp"), text));
    QVERIFY(writeFile(root + QStringLiteral("/b.cpp"), "int betaKept() { return 3; }\n"));
    QProcessEnvironment env;
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    const ProcessRun run =
        runProgram(QCoreApplication::applicationFilePath(), {QString::fromLatin1(kQuitArg), root}, env, 60000);
    QVERIFY2(run.finished, run.err.right(2000).constData());
    QVERIFY2(run.exitCode == 0, (QByteArray::number(run.exitCode) + " " + run.out + run.err.right(2000)).constData());
    QCOMPARE(run.out.trimmed(), QByteArray("went on 1"));
}

VORLEX_TEST_ENTRY
{
    if (argc == 3 && qstrcmp(argv[1], kQuitArg) == 0) {
        TestEnv::isolate();
        return quitDuringSearch(argc, argv, QString::fromLocal8Bit(argv[2]));
    }
    TestEnv::isolate();
    QCoreApplication app(argc, argv);
    TestAppQuit tc;
    return QTest::qExec(&tc, argc, argv);
}
#include "tst_appquit.moc"
