/*
 * Drives OrderedTaskQueue from a consumer thread with tasks that count their runs, then checks
 * results, order and which thread did the work. Pushing gives a slot index, and the consumer later
 * passes that index to wait or doneUpTo. Two serial walks of a small folder tree supply the
 * expected order for the parallel runs. Where timing matters, semaphores hold tasks on the queue's
 * threads, so the test knows what has started before it looks. Callbacks share their counters and
 * gates with the test by reference, so these are declared ahead of the queue and outlive it.
 */
#include "core/workspace/orderedtaskqueue.h"
#include "tests/support/testenv.h"

#include <QDeadlineTimer>
#include <QSemaphore>
#include <QStringList>
#include <QTest>

#include <atomic>
#include <thread>

namespace {
// Folders of a small tree: a name, and below it kFanOut folders down to kDepth.
constexpr int kFanOut = 5;
// Depth 0 is the root, so the tree has 1 + 5 + 25 + 125 = 156 nodes.
constexpr int kDepth = 3;

// One task and its result in the same slot. The tests build it by position as path, depth, result,
// children, runs, so reordering the fields breaks those initialisers.
struct Node {
    QString path;
    int depth = 0;
    QString result;
    // Slot indices returned by push, not positions in a tree. Filled only in the depth-first mode,
    // by the task itself.
    std::vector<size_t> children;
    int runs = 0;
};

QString childPath(const QString &parent, int i)
{
    return parent + QLatin1Char('/') + QString::number(i);
}

// Expected order for the queue-order mode: the vector serves as a queue, read at next while
// children are added at its end.
QStringList serialBreadthFirst()
{
    QStringList out;
    std::vector<std::pair<QString, int>> level{{QStringLiteral("r"), 0}};
    for (size_t next = 0; next < level.size(); ++next) {
        // A copy, not a reference: emplace_back below may reallocate the vector while path and
        // depth are still in use.
        const auto [path, depth] = level[next];
        out.append(path.toUpper());
        for (int i = 0; depth < kDepth && i < kFanOut; ++i)
            level.emplace_back(childPath(path, i), depth + 1);
    }
    return out;
}

// Expected order for the depth-first mode: a parent comes before its children, and each child's
// whole subtree before the next child, so "R", "R/0", "R/0/0" and so on.
void serialDepthFirst(const QString &path, int depth, QStringList &out)
{
    out.append(path.toUpper());
    for (int i = 0; depth < kDepth && i < kFanOut; ++i)
        serialDepthFirst(childPath(path, i), depth + 1, out);
}

// Slots of a queue whose threads hold their task until the gate opens, so
// they cannot run ahead of the consumer.
struct Gated {
    int value = 0;
    int runs = 0;
    // Starts at -1, which no finished task leaves behind, since the results are doubled values
    // from 0 up.
    int result = -1;
};

// Number of threads besides the consumer when a queue is asked for 4. With 8 processors it is
// min(4, 8) - 1 = 3, with 2 it is 1. hardware_concurrency may return 0 when unknown; max turns
// that into 1, so the result is 0 and the unsigned subtraction cannot wrap.
unsigned expectedHelpers()
{
    return std::min(4u, std::max(1u, std::thread::hardware_concurrency())) - 1;
}
}

// Qt Test calls the slot ending in _data first and then runs the slot of the same name once per
// row. QFETCH looks columns up by name and type, so a column's type, its row values and the
// fetched variable must agree, hence the explicit size_t(0) and 4u.
class TestOrderedTaskQueue : public QObject {
    Q_OBJECT

private slots:
    void resultsInOrder_data()
    {
        QTest::addColumn<unsigned>("threads");
        QTest::addColumn<size_t>("window");
        QTest::addColumn<bool>("depthFirst");
        QTest::addColumn<size_t>("wakeBatch");
        for (const unsigned threads : {1u, 4u}) {
            for (const size_t window : {size_t(0), size_t(8)}) {
                for (const bool depthFirst : {false, true}) {
                    const QByteArray name = QByteArray::number(threads) + " threads, window "
                        + QByteArray::number(qulonglong(window)) + (depthFirst ? ", depth-first" : ", queue order");
                    QTest::newRow(name.constData()) << threads << window << depthFirst << size_t(1);
                }
            }
        }
        // Fewer tasks waiting than wake a thread: the consumer runs them, as
        // the tree's last few, which no push wakes a thread for.
        for (const size_t window : {size_t(0), size_t(8)}) {
            for (const bool depthFirst : {false, true}) {
                const QByteArray name = "4 threads woken per 4 tasks, window " + QByteArray::number(qulonglong(window))
                    + (depthFirst ? ", depth-first" : ", queue order");
                QTest::newRow(name.constData()) << 4u << window << depthFirst << size_t(4);
            }
        }
        // The whole tree is 156 tasks, so a batch of 1000 never fills.
        QTest::newRow("4 threads woken per 1000 tasks, queue order") << 4u << size_t(0) << false << size_t(1000);
        // One thread: no other to wake, the consumer runs every task.
        QTest::newRow("1 thread woken per 4 tasks, window 8, depth-first") << 1u << size_t(8) << true << size_t(4);
        QTest::newRow("1 thread woken per 4 tasks, queue order") << 1u << size_t(0) << false << size_t(4);
        QTest::newRow("2 threads woken per 4 tasks, window 1, depth-first") << 2u << size_t(1) << true << size_t(4);
    }

    void pushedRoundsRunOnThreads_data()
    {
        QTest::addColumn<size_t>("wakeBatch");
        QTest::addColumn<size_t>("perRound");
        QTest::newRow("woken per task, one a round") << size_t(1) << size_t(1);
        QTest::newRow("woken per task, three a round") << size_t(1) << size_t(3);
        QTest::newRow("woken per 4 tasks, 1 a round") << size_t(4) << size_t(1);
        QTest::newRow("woken per 4 tasks, 3 a round") << size_t(4) << size_t(3);
        QTest::newRow("woken per 4 tasks, 4 a round") << size_t(4) << size_t(4);
        QTest::newRow("woken per 4 tasks, 5 a round") << size_t(4) << size_t(5);
        QTest::newRow("woken per 4 tasks, 9 a round") << size_t(4) << size_t(9);
    }

    // Threads gone to sleep take every round, the consumer looking at
    // doneUpTo and asking them to wake, never waiting: no push is lost
    // between a thread's last look for a task and its sleep, and a few
    // tasks left when the threads drained the rest do not wait for the
    // consumer.
    void pushedRoundsRunOnThreads()
    {
        QFETCH(size_t, wakeBatch);
        QFETCH(size_t, perRound);
        if (expectedHelpers() == 0)
            QSKIP("One processor: the queue starts no threads.");
        const std::thread::id consumer = std::this_thread::get_id();
        // Counts tasks run on the consumer's thread. It must stay 0, as the consumer here only
        // polls until all is done.
        std::atomic<int> onConsumer{0};
        OrderedTaskQueue<int> queue(
            [&](int &task) {
                if (std::this_thread::get_id() == consumer)
                    ++onConsumer;
                // Negating shows a second run: 7 becomes -7 once run, and 7 again if run twice.
                task = -task;
            },
            4, 0, wakeBatch);
        size_t pushed = 0;
        // Needs a count of at least 1, because pushed - 1 would wrap on an empty queue. A failing
        // QCOMPARE or QVERIFY2 in here returns from the lambda only, which is why the caller asks
        // currentTestFailed.
        const auto pushAndSee = [&](size_t count) {
            for (size_t i = 0; i < count; ++i, ++pushed)
                QCOMPARE(queue.push(int(pushed)), pushed);
            // A busy loop: a timed wait would let the threads sleep first.
            QDeadlineTimer deadline(10000);
            while (!queue.doneUpTo(pushed - 1) && !deadline.hasExpired()) {
                // With a batch of 4 and one task a round, too few tasks wait for a push to wake a
                // thread, so this call has to get them taken.
                queue.wakeForUntaken();
                std::this_thread::yield();
            }
            // Asks again instead of testing the deadline, since the last task may finish just as
            // the time runs out.
            QVERIFY2(queue.doneUpTo(pushed - 1), qPrintable(QString::number(pushed)));
        };
        // Enough at once to start the threads.
        pushAndSee(64);
        for (int round = 0; round < 1000 && !QTest::currentTestFailed(); ++round)
            pushAndSee(perRound);
        if (QTest::currentTestFailed())
            return;
        // Checked before the calls to wait below, while the consumer has done nothing but push,
        // poll and ask for wakes.
        QCOMPARE(onConsumer.load(), 0);
        for (size_t i = 0; i < pushed; ++i)
            QCOMPARE(queue.wait(i), -int(i));
    }

    // The consumer sees each task's result, in its own order, whichever
    // thread ran it.
    void resultsInOrder()
    {
        QFETCH(unsigned, threads);
        QFETCH(size_t, window);
        QFETCH(bool, depthFirst);
        QFETCH(size_t, wakeBatch);
        OrderedTaskQueue<Node> *queuePtr = nullptr;
        // The callback needs the queue it is being passed to, so it holds a reference to queuePtr,
        // which is set before the first push and so before any task can read it. Tasks go on using
        // node after pushing children, so push must leave references to earlier slots valid.
        OrderedTaskQueue<Node> queue(
            [&queuePtr, depthFirst](Node &node) {
                ++node.runs;
                node.result = node.path.toUpper();
                // Depth-first, tasks queue their own children, as the glob does.
                for (int i = 0; depthFirst && node.depth < kDepth && i < kFanOut; ++i)
                    node.children.push_back(queuePtr->push(Node{childPath(node.path, i), node.depth + 1, {}, {}, 0}));
            },
            threads, window, wakeBatch);
        queuePtr = &queue;
        queue.push(Node{QStringLiteral("r"), 0, {}, {}, 0});

        QStringList seen;
        if (depthFirst) {
            // Each entry is a slot index and the number of its children already visited.
            // Children's indices come from node.children because several threads push at once, so
            // their numbering differs from run to run.
            std::vector<std::pair<size_t, size_t>> stack{{0, 0}};
            while (!stack.empty()) {
                // These names refer into the stack, so they dangle after the pop_back or
                // emplace_back below. Both are the last use in their pass; child++ is evaluated
                // before the stack grows.
                auto &[index, child] = stack.back();
                Node &node = queue.wait(index);
                // A folder with 5 children is waited for 6 times, once on arrival and once after
                // each child, and must still have run once.
                QCOMPARE(node.runs, 1);
                // The count is 0 only on the first visit, so a folder is listed once, before its
                // children. A leaf is listed and popped in the same pass.
                if (child == 0)
                    seen.append(node.result);
                if (child >= node.children.size()) {
                    stack.pop_back();
                    continue;
                }
                stack.emplace_back(node.children[child++], 0);
            }
            QStringList expected;
            serialDepthFirst(QStringLiteral("r"), 0, expected);
            QCOMPARE(seen, expected);
        } else {
            // Queue order, with the consumer queuing children, as the tree walk does.
            size_t queued = 1;
            // Only the consumer pushes in this mode, so slot numbers follow push order and each
            // push must return queued. The loop ends when next catches up, after the 156th node.
            for (size_t next = 0; next < queued; ++next) {
                Node &node = queue.wait(next);
                QCOMPARE(node.runs, 1);
                seen.append(node.result);
                for (int i = 0; node.depth < kDepth && i < kFanOut; ++i) {
                    QCOMPARE(queue.push(Node{childPath(node.path, i), node.depth + 1, {}, {}, 0}), queued);
                    ++queued;
                }
            }
            QCOMPARE(seen, serialBreadthFirst());
        }
    }

    void farSlotRunsAlone_data()
    {
        QTest::addColumn<size_t>("window");
        QTest::addColumn<size_t>("slot");
        QTest::newRow("no window, middle") << size_t(0) << size_t(500);
        QTest::newRow("no window, last") << size_t(0) << size_t(999);
        QTest::newRow("no window, near") << size_t(0) << size_t(50);
        QTest::newRow("window, middle") << size_t(16) << size_t(500);
        QTest::newRow("window, last") << size_t(16) << size_t(999);
    }

    // Waiting for a far task runs that task, not every one queued before it.
    void farSlotRunsAlone()
    {
        QFETCH(size_t, window);
        QFETCH(size_t, slot);
        constexpr int kTasks = 1000;
        const std::thread::id consumer = std::this_thread::get_id();
        QSemaphore gate;
        std::atomic<int> onConsumer{0};
        std::atomic<int> onThreads{0};
        OrderedTaskQueue<Gated> queue(
            [&](Gated &task) {
                if (std::this_thread::get_id() == consumer) {
                    // Counted before the gate, so a task held there already shows in onThreads.
                    ++onConsumer;
                } else {
                    ++onThreads;
                    gate.acquire();
                }
                ++task.runs;
                task.result = task.value * 2;
            },
            4, window);
        // The gate is still closed here, so push must take all 1000 tasks without waiting for any
        // to finish, also with a window of 16.
        for (int i = 0; i < kTasks; ++i)
            QCOMPARE(queue.push(Gated{i, 0, -1}), size_t(i));

        const Gated &far = queue.wait(slot);
        QCOMPARE(far.result, int(slot) * 2);
        // Each thread can hold one task at most, so the threads cannot reach the slot and the
        // consumer has to run it. A count above 1 would mean it ran others on the way.
        QCOMPARE(onConsumer.load(), 1);
        // An upper bound, as some threads may not have taken a task yet.
        QVERIFY(onThreads.load() <= int(expectedHelpers()));

        // One permit per task is enough for whatever share the threads end up running.
        gate.release(kTasks);
        for (int i = 0; i < kTasks; ++i) {
            const Gated &task = queue.wait(size_t(i));
            QCOMPARE(task.runs, 1);
            QCOMPARE(task.result, i * 2);
        }
        QCOMPARE(onConsumer.load() + onThreads.load(), kTasks);
    }

    void doneUpToWaitsForEveryEarlierTask_data()
    {
        QTest::addColumn<size_t>("held");
        QTest::addColumn<bool>("consumerTakesLast");
        QTest::newRow("first task held") << size_t(0) << false;
        QTest::newRow("middle task held") << size_t(40) << false;
        QTest::newRow("last task held") << size_t(99) << false;
        QTest::newRow("middle task held, consumer runs the last") << size_t(40) << true;
    }

    // A task done early, on a thread or by the consumer, does not count as
    // done up to it while one queued before it still runs.
    void doneUpToWaitsForEveryEarlierTask()
    {
        QFETCH(size_t, held);
        QFETCH(bool, consumerTakesLast);
        if (expectedHelpers() == 0)
            QSKIP("One processor: the queue starts no threads.");
        constexpr size_t kTasks = 100;
        QSemaphore gate;
        QSemaphore heldStarted;
        std::atomic<size_t> ran{0};
        OrderedTaskQueue<size_t> queue(
            [&](size_t &task) {
                if (task == held) {
                    heldStarted.release();
                    gate.acquire();
                }
                ++ran;
            },
            4, 0);
        for (size_t i = 0; i < kTasks; ++i)
            QCOMPARE(queue.push(i), i);
        // The consumer has not called wait yet, so the held task is on a thread. Were the consumer
        // to take it, it would block on a gate that only it opens.
        QVERIFY(heldStarted.tryAcquire(1, 10000));
        if (consumerTakesLast)
            QCOMPARE(queue.wait(kTasks - 1), kTasks - 1);
        for (size_t i = 0; i < kTasks; ++i) {
            // Waiting for the held task would never return, since the gate opens further down.
            if (i != held)
                QCOMPARE(queue.wait(i), i);
        }
        QCOMPARE(ran.load(), kTasks - 1);
        // With the first task held there is no earlier slot, and held - 1 would wrap.
        if (held > 0)
            QVERIFY(queue.doneUpTo(held - 1));
        QVERIFY(!queue.doneUpTo(held));
        QVERIFY(!queue.doneUpTo(kTasks - 1));
        gate.release();
        // Polled, because the released thread still has to finish its task after the gate opens.
        QTRY_VERIFY_WITH_TIMEOUT(queue.doneUpTo(kTasks - 1), 10000);
        // Slots are 0 to 99, so index 100 was never pushed and must not count as done.
        QVERIFY(!queue.doneUpTo(kTasks));
    }

    void destroyWithPending_data()
    {
        QTest::addColumn<int>("waitFor");
        QTest::addColumn<size_t>("wakeBatch");
        QTest::newRow("none waited for") << -1 << size_t(1);
        QTest::newRow("first waited for") << 0 << size_t(1);
        QTest::newRow("far one waited for") << 700 << size_t(1);
        QTest::newRow("none waited for, woken per 4 tasks") << -1 << size_t(4);
        QTest::newRow("far one waited for, woken per 4 tasks") << 700 << size_t(4);
        QTest::newRow("none waited for, no push wakes a thread") << -1 << size_t(5000);
    }

    // Tasks left queued neither keep the queue from going nor run twice.
    void destroyWithPending()
    {
        QFETCH(int, waitFor);
        QFETCH(size_t, wakeBatch);
        constexpr int kTasks = 1000;
        std::atomic<int> ran{0};
        // Sized once here, as atomics can be neither copied nor moved and the vector could not
        // grow later.
        std::vector<std::atomic<int>> runs(kTasks);
        {
            OrderedTaskQueue<int> queue(
                [&](int &task) {
                    ++runs[size_t(task)];
                    ++ran;
                },
                4, 0, wakeBatch);
            for (int i = 0; i < kTasks; ++i)
                queue.push(i);
            // -1 stands for waiting for nothing and must not reach the cast to size_t.
            if (waitFor >= 0)
                QCOMPARE(queue.wait(size_t(waitFor)), waitFor);
        }
        // The block above has ended and with it the queue, so the counts are final. Fewer than
        // 1000 runs is fine: tasks still queued may be dropped.
        QVERIFY(ran.load() <= kTasks);
        for (const std::atomic<int> &count : runs)
            QVERIFY(count.load() <= 1);
        if (waitFor >= 0)
            QCOMPARE(runs[size_t(waitFor)].load(), 1);
    }

    // Once the queue is being destroyed, running tasks see it and threads
    // start no further task.
    void destroyStopsThreads()
    {
        const unsigned helpers = expectedHelpers();
        if (helpers == 0)
            QSKIP("One processor: the queue starts no threads.");
        constexpr int kTasks = 1000;
        QSemaphore gate;
        QSemaphore started;
        std::atomic<int> sawStopping{0};
        OrderedTaskQueue<int> *raw = nullptr;
        // On the heap so that another thread can destroy it. The callback captures raw by
        // reference, as the pointer is assigned only after the constructor returns, and the first
        // push comes later still.
        raw = new OrderedTaskQueue<int>(
            [&](int &) {
                started.release();
                gate.acquire();
                if (raw->stopping())
                    ++sawStopping;
            },
            4, 0);
        for (int i = 0; i < kTasks; ++i)
            raw->push(i);
        // Nothing acquires from this semaphore, so available() is the number of tasks started.
        // With the gate closed each thread gets as far as one.
        QTRY_COMPARE(started.available(), int(helpers));

        // Deletion happens on its own thread because it cannot finish while tasks are held, and
        // this thread has to stay free to open the gate.
        std::thread destroyer([raw] { delete raw; });
        // The threads are held in their tasks, so the queue is still there.
        QTRY_VERIFY(raw->stopping());
        // Opened only once stopping() is seen, so each held task must read it as true. There are
        // permits for all 1000 tasks, so one started too late would run through and show in the
        // count below instead of hanging the join.
        gate.release(kTasks);
        destroyer.join();
        QCOMPARE(started.available(), int(helpers));
        QCOMPARE(sawStopping.load(), int(helpers));
    }
};

VORLEX_TEST_MAIN(TestOrderedTaskQueue)
#include "tst_orderedtaskqueue.moc"
