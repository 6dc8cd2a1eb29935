#pragma once

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QtTest/QTest>

#include <utility>

// Gives the test process a throw-away HOME, XDG folders and settings file, so
// that no test reads or writes the user's own. Must run before the
// application object exists (Qt caches standard paths).
class TestEnv final {
public:
    static void isolate();
    [[nodiscard]] static QString root();
    [[nodiscard]] static QString home() { return root() + QStringLiteral("/home"); }
    [[nodiscard]] static QString settingsIni() { return root() + QStringLiteral("/settings.ini"); }
    [[nodiscard]] static QString runtimeDir() { return root() + QStringLiteral("/runtime"); }
};

// Sets or unsets environment variables for a scope, then puts back what was
// there (unset where nothing was).
class EnvOverride final {
public:
    EnvOverride() = default;
    EnvOverride(const EnvOverride &) = delete;
    EnvOverride &operator=(const EnvOverride &) = delete;
    ~EnvOverride();
    void set(const char *name, const QByteArray &value);
    void unset(const char *name);

private:
    void keep(const char *name);
    QList<std::pair<QByteArray, QByteArray>> m_saved;
};

// The built program, named by ctest's environment.
[[nodiscard]] QString vorlexBinary();
// A child program's environment: its HOME and XDG folders are `home`, its
// settings `ini`, the start-up trace on, no display.
[[nodiscard]] QProcessEnvironment tracedProgramEnvironment(const QString &home, const QString &ini);

struct ProcessRun {
    int exitCode = -1;
    bool finished = false;
    QByteArray out;
    QByteArray err;
};

// What a child test run said about its failures, short enough for a
// failure message: how it ended, each failing check with the lines after
// it, else the last lines it wrote, and the end of its errors.
QByteArray childFailures(const ProcessRun &run);

// Runs a child program with the isolated environment plus `extra`, waiting at most `timeoutMs`.
ProcessRun runProgram(const QString &program, const QStringList &args,
                      const QProcessEnvironment &extra = {}, int timeoutMs = 30000);
// The same with exactly `env` as the child's environment.
ProcessRun runProgramWithEnvironment(const QString &program, const QStringList &args, const QProcessEnvironment &env,
                                     int timeoutMs = 30000);

// A folder's tests share one program; each registers its entry point under
// its file's name (tst_foo for tst_foo.cpp), and the program's main runs the
// one it is started as (testmain.cpp).
using TestEntry = int (*)(int argc, char **argv);
bool registerTestEntry(const char *file, TestEntry entry);

// The entry point of this file's test: VORLEX_TEST_ENTRY { ... return ...; },
// with argc and argv in scope. Its names are numbered, so that several test
// files compile as one unit.
#define VORLEX_TEST_JOIN_(a, b) a##b
#define VORLEX_TEST_JOIN(a, b) VORLEX_TEST_JOIN_(a, b)
#define VORLEX_TEST_ENTRY VORLEX_TEST_ENTRY_NAMED(VORLEX_TEST_JOIN(vorlexTestEntry, __COUNTER__))
#define VORLEX_TEST_ENTRY_NAMED(entry)                                                                                 \
    static int entry(int argc, char **argv);                                                                           \
    [[maybe_unused]] static const bool VORLEX_TEST_JOIN(entry, Registered) = registerTestEntry(__FILE__, &entry);      \
    static int entry(int argc, char **argv)

#define VORLEX_TEST_MAIN_WITH(AppClass, TestObject)                                                                   \
    VORLEX_TEST_ENTRY                                                                                                  \
    {                                                                                                                  \
        TestEnv::isolate();                                                                                            \
        AppClass app(argc, argv);                                                                                      \
        app.setAttribute(Qt::AA_Use96Dpi, true);                                                                       \
        TestObject tc;                                                                                                 \
        return QTest::qExec(&tc, argc, argv);                                                                          \
    }

// A file whose functions run as several tests: each part, named `part`
// (listed with ALSO in the folder's CMakeLists.txt), runs the functions
// `partFunctions` names, the file's own test the others. Started with
// arguments, either runs what they ask. `part` is the index of the part in
// `parts`, or -1 for the file's own test.
int runTestPart(QObject *test, int argc, char **argv, const QList<QStringList> &parts, int part);

#define VORLEX_TEST_PARTS_RUN_WITH(AppClass, TestObject, run, ...)                                                     \
    static int run(int argc, char **argv, int part)                                                                    \
    {                                                                                                                  \
        TestEnv::isolate();                                                                                            \
        AppClass app(argc, argv);                                                                                      \
        app.setAttribute(Qt::AA_Use96Dpi, true);                                                                       \
        TestObject tc;                                                                                                 \
        return runTestPart(&tc, argc, argv, QList<QStringList>{__VA_ARGS__}, part);                                    \
    }
#define VORLEX_TEST_GUI_PARTS_RUN(TestObject, run, ...) VORLEX_TEST_PARTS_RUN_WITH(QApplication, TestObject, run, __VA_ARGS__)

#define VORLEX_TEST_GUI_MAIN_PARTS(TestObject, part, partFunctions)                                                    \
    VORLEX_TEST_GUI_MAIN_PARTS_NAMED(TestObject, part, partFunctions, VORLEX_TEST_JOIN(vorlexTestParts, __COUNTER__))
#define VORLEX_TEST_GUI_MAIN_PARTS_NAMED(TestObject, part, partFunctions, run)                                         \
    VORLEX_TEST_GUI_PARTS_RUN(TestObject, run, partFunctions)                                                          \
    [[maybe_unused]] static const bool VORLEX_TEST_JOIN(run, Part) =                                                   \
        registerTestEntry(part, [](int argc, char **argv) { return run(argc, argv, 0); });                             \
    VORLEX_TEST_ENTRY                                                                                                  \
    {                                                                                                                  \
        return run(argc, argv, -1);                                                                                    \
    }

// Two parts, in an application of `AppClass`.
#define VORLEX_TEST_MAIN_WITH_TWO_PARTS(AppClass, TestObject, part, partFunctions, second, secondFunctions)            \
    VORLEX_TEST_MAIN_WITH_TWO_PARTS_NAMED(AppClass, TestObject, part, partFunctions, second, secondFunctions,          \
                                          VORLEX_TEST_JOIN(vorlexTestParts, __COUNTER__))
#define VORLEX_TEST_MAIN_WITH_TWO_PARTS_NAMED(AppClass, TestObject, part, partFunctions, second, secondFunctions, run) \
    VORLEX_TEST_PARTS_RUN_WITH(AppClass, TestObject, run, partFunctions, secondFunctions)                              \
    [[maybe_unused]] static const bool VORLEX_TEST_JOIN(run, Part) =                                                   \
        registerTestEntry(part, [](int argc, char **argv) { return run(argc, argv, 0); });                             \
    [[maybe_unused]] static const bool VORLEX_TEST_JOIN(run, Second) =                                                 \
        registerTestEntry(second, [](int argc, char **argv) { return run(argc, argv, 1); });                           \
    VORLEX_TEST_ENTRY                                                                                                  \
    {                                                                                                                  \
        return run(argc, argv, -1);                                                                                    \
    }

// The same with two parts.
#define VORLEX_TEST_GUI_MAIN_TWO_PARTS(TestObject, part, partFunctions, second, secondFunctions)                        \
    VORLEX_TEST_MAIN_WITH_TWO_PARTS(QApplication, TestObject, part, partFunctions, second, secondFunctions)

// The same with three parts.
#define VORLEX_TEST_GUI_MAIN_THREE_PARTS(TestObject, part, partFunctions, second, secondFunctions, third, thirdFunctions) \
    VORLEX_TEST_GUI_MAIN_THREE_PARTS_NAMED(TestObject, part, partFunctions, second, secondFunctions, third,            \
                                           thirdFunctions, VORLEX_TEST_JOIN(vorlexTestParts, __COUNTER__))
#define VORLEX_TEST_GUI_MAIN_THREE_PARTS_NAMED(TestObject, part, partFunctions, second, secondFunctions, third,        \
                                               thirdFunctions, run)                                                    \
    VORLEX_TEST_GUI_PARTS_RUN(TestObject, run, partFunctions, secondFunctions, thirdFunctions)                         \
    [[maybe_unused]] static const bool VORLEX_TEST_JOIN(run, Part) =                                                   \
        registerTestEntry(part, [](int argc, char **argv) { return run(argc, argv, 0); });                             \
    [[maybe_unused]] static const bool VORLEX_TEST_JOIN(run, Second) =                                                 \
        registerTestEntry(second, [](int argc, char **argv) { return run(argc, argv, 1); });                           \
    [[maybe_unused]] static const bool VORLEX_TEST_JOIN(run, Third) =                                                  \
        registerTestEntry(third, [](int argc, char **argv) { return run(argc, argv, 2); });                            \
    VORLEX_TEST_ENTRY                                                                                                  \
    {                                                                                                                  \
        return run(argc, argv, -1);                                                                                    \
    }

#define VORLEX_TEST_MAIN(TestObject) VORLEX_TEST_MAIN_WITH(QCoreApplication, TestObject)
#define VORLEX_TEST_GUI_MAIN(TestObject) VORLEX_TEST_MAIN_WITH(QApplication, TestObject)
