/*
 * Exercises crash reporting from capture to upload. Fatal signals and an uncaught exception are
 * provoked in a child process, which leaves its report in the pending directory that this process
 * reads. Hangs are staged on a worker thread, and the writer of Windows reports is fed made-up
 * faults. The upload tests write reports by hand, start a pass, then check the finished signal,
 * the files left behind and the requests a stub server received. Directory and settings are shared
 * by the tests, so init() resets both and puts up a fresh server each time.
 */
#include "core/account/apiclient.h"
#include "core/app/applog.h"
#include "core/settings/appsettings.h"
#include "core/crash/crashreporter.h"
#include "core/crash/sehreport.h"
#include "core/account/sessionmanager.h"
#include "tests/support/redirectrig.h"
#include "tests/support/stubhttpserver.h"
#include "tests/support/testenv.h"
#include "tests/support/testfiles.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSemaphore>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>
#include <QTest>

#include <csignal>
#include <cstring>
#include <pthread.h>

namespace {
// Uploads have to arrive here: the stub's answers are registered for this path, and upload()
// compares the received path with it.
const QString kRoute = QStringLiteral("/api/v1/crash-reports");

QString pending()
{
    return CrashReporter::pendingDir();
}

// Lists plain files only, so the kept subdirectory never counts as a report. The name order makes
// the result comparable with a literal list.
QStringList reportFiles(const QString &pattern = QStringLiteral("*.json"))
{
    return QDir(pending()).entryList({pattern}, QDir::Files, QDir::Name);
}

// A file that can't be opened or parsed yields an empty object, so the caller's own comparisons
// fail on missing values. The warning tells a parse error apart from a report that merely lacks a
// field.
QJsonObject readReport(const QString &name)
{
    QFile file(pending() + QLatin1Char('/') + name);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &error);
    if (error.error != QJsonParseError::NoError)
        qWarning() << "report" << name << "is not JSON:" << error.errorString();
    return doc.object();
}

// Writes the file and sets its modification time, which orders uploads and pruning.
void writeStamped(const QString &path, const QByteArray &bytes, const QDateTime &modified)
{
    writeFile(path, bytes);
    // The time can only be set through an open file, and ReadWrite opens it without truncating the
    // bytes just written. The QVERIFYs return from this helper alone; the calling test runs on,
    // though it is already marked as failed.
    QFile stamp(path);
    QVERIFY(stamp.open(QIODevice::ReadWrite));
    QVERIFY(stamp.setFileTime(modified, QFileDevice::FileModificationTime));
}

void writeReport(const QString &name, const QJsonObject &report, const QDateTime &modified)
{
    writeStamped(pending() + QLatin1Char('/') + name, QJsonDocument(report).toJson(QJsonDocument::Compact), modified);
}

// A small report shaped like one from the signal handler, with an empty fingerprint. It carries
// created_at and meta.minidump on purpose, because enrichSignalReport() and upload() check that
// enrichment fills the first and that fields of this kind don't leave the machine.
QJsonObject sampleReport(const QString &eventId)
{
    return {{QStringLiteral("event_id"), eventId},
            {QStringLiteral("kind"), QStringLiteral("crash")},
            {QStringLiteral("exception_type"), QStringLiteral("signal")},
            {QStringLiteral("stack_text"), QStringLiteral("frame one\nframe two")},
            {QStringLiteral("fingerprint"), QString()},
            {QStringLiteral("os_name"), QStringLiteral("linux")},
            {QStringLiteral("created_at"), QStringLiteral("2024-01-01T00:00:00Z")},
            {QStringLiteral("meta"), QJsonObject{{QStringLiteral("signal"), 11},
                                                 {QStringLiteral("minidump"), QStringLiteral("x.dmp")}}}};
}

// Keeps the order of the report. An entry without a message becomes an empty string instead of
// being skipped, so the size of the list is still the number of breadcrumbs.
QStringList breadcrumbMessages(const QJsonObject &report)
{
    QStringList out;
    for (const QJsonValue &value : report.value(QStringLiteral("breadcrumbs")).toArray())
        out.append(value.toObject().value(QStringLiteral("message")).toString());
    return out;
}

// Requires exactly 40 lowercase hex digits. An empty string fails, which is how the tests tell a
// computed fingerprint from one left blank by the signal handler.
bool isHexFingerprint(const QString &text)
{
    static const QRegularExpression hex(QStringLiteral("^[0-9a-f]{40}$"));
    return hex.match(text).hasMatch();
}
}

// Qt Test runs each private slot as a test, except that initTestCase() runs once at the start,
// init() runs before each test and each data row, and a slot ending in _data fills the table for
// its namesake.
class TestCrash : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();

    void signalReport_data();
    void signalReport();
    void overflowOnAPoolThread_data();
    void overflowOnAPoolThread();
    void uncaughtExceptionReport();
    void reportFileIsPrivateAndRedacted();
    void fingerprint_data();
    void fingerprint();
    void enrichSignalReport();
    void sehReportOfAFixedFault_data();
    void sehReportOfAFixedFault();
    void sehReportIsExact();

    void hangReports();

    void upload_data();
    void upload();
    void uploadRedirectRefused_data();
    void uploadRedirectRefused();
    void uploadAnswerBounded_data();
    void uploadAnswerBounded();
    void uploadsNewestFirstOneAtATime();
    void malformedReportIsDiscarded();
    void untrustedUrlSendsNothing();
    void reportingOffUploadsNothing();
    void startUploadsWithoutWatchdog();

private:
    // The defaults describe a child that never started: a normal exit with code -1, which fails
    // both the crash check and the signal comparison in the callers.
    struct Child {
        QProcess::ExitStatus status = QProcess::NormalExit;
        int code = -1;
        qint64 pid = 0;
    };
    Child runChild(const QString &scenario);
    // Runs the child to its death by the signal and reads the one report it left.
    void runToSignalReport(const QString &scenario, int signalNumber, Child *child, QJsonObject *report);
    void configureBackend(const QString &baseUrl);

    // These three are built once in initTestCase() and owned by the test object through Qt
    // parenting. They outlive each reporter created inside a test, which only gets pointers to
    // them.
    AppSettings *m_settings = nullptr;
    ApiClient *m_api = nullptr;
    SessionManager *m_session = nullptr;
    // Replaced by init() before each test, so request counts start at zero and no canned answer is
    // carried over.
    StubHttpServer *m_server = nullptr;
};

// QSettings and QStandardPaths derive their default locations from the organization and
// application names, so both are set before any object that may ask for a path is created.
void TestCrash::initTestCase()
{
    QCoreApplication::setOrganizationName(QStringLiteral("Vorlex"));
    QCoreApplication::setApplicationName(QStringLiteral("Vorlex"));
    CrashReporter::installEarlyHandlers();
    m_settings = new AppSettings(this);
    m_api = new ApiClient(m_settings, this);
    m_session = new SessionManager(m_settings, m_api, this);
}

// Gives each test and data row the same start: no reports, no kept dumps, cleared settings with
// reporting switched on, and a new server that the settings point to.
void TestCrash::init()
{
    QDir dir(pending());
    for (const QString &name : dir.entryList(QDir::Files))
        dir.remove(name);
    // The loop above removes files only, so the subdirectory of kept dumps has to go separately.
    // Otherwise dumps from an earlier run would upset the count in uploadsNewestFirstOneAtATime().
    QDir(pending() + QStringLiteral("/kept")).removeRecursively();
    // Clearing comes before the writes below, since it would wipe them too. It also drops the
    // session token and the hang threshold that other tests store.
    m_settings->store()->clear();
    m_settings->store()->setValue(QStringLiteral("prefs/crash_reporting_enabled"), true);
    // Null on the first call, which delete accepts. The old server goes before the new one starts
    // to listen.
    delete m_server;
    m_server = new StubHttpServer(this);
    QVERIFY(m_server->listen());
    configureBackend(m_server->baseUrl());
}

// Points the client at the given base URL and fixes the language, so tests can expect fa_IR in the
// payload and fa in the request header whatever the machine's locale is. Called again by tests
// that need another backend.
void TestCrash::configureBackend(const QString &baseUrl)
{
    m_settings->store()->setValue(QStringLiteral("network/customApiBaseUrlEnabled"), true);
    m_settings->store()->setValue(QStringLiteral("network/apiBaseUrl"), baseUrl);
    m_settings->setLanguage(QStringLiteral("fa_IR"));
}

// Runs the crashchild program beside the test binary with one scenario name and waits for its end.
// The result is data, not a verdict: a failed start or a time-out is left for the caller's
// comparisons to catch.
TestCrash::Child TestCrash::runChild(const QString &scenario)
{
    Child child;
    QProcess process;
    process.start(QCoreApplication::applicationDirPath() + QStringLiteral("/crashchild"), {scenario});
    if (!process.waitForStarted(30000))
        return child;
    // Read while the process runs, because QProcess reports 0 once it has finished. The pid is
    // needed later to predict the report's file name.
    child.pid = process.processId();
    if (!process.waitForFinished(30000)) {
        // A child that hangs is killed rather than left behind. On Linux that also counts as a
        // crash exit, but with code 9, so it can't pass for the expected SIGSEGV (11) or SIGABRT
        // (6).
        process.kill();
        process.waitForFinished(5000);
    }
    child.status = process.exitStatus();
    child.code = process.exitCode();
    return child;
}

// The comparisons return from this helper only, leaving the report empty. Callers therefore have
// to ask QTest::currentTestFailed() before they go on.
void TestCrash::runToSignalReport(const QString &scenario, int signalNumber, Child *child, QJsonObject *report)
{
    *child = runChild(scenario);
    QCOMPARE(child->status, QProcess::CrashExit);
    // On Unix, QProcess gives the number of the signal as the exit code of a crashed process.
    QCOMPARE(child->code, signalNumber);
    // For example, pid 4321 killed by signal 11 leaves linux-4321-11.json.
    const QString name = QStringLiteral("linux-%1-%2.json").arg(child->pid).arg(signalNumber);
    // Comparing the whole list also shows that nothing else was written, such as a second report
    // for the same death.
    QCOMPARE(reportFiles(), QStringList{name});
    // Mode 0600. Qt lists the current user's rights as User flags next to the Owner flags, so both
    // pairs are expected and any group or other bit would fail.
    QCOMPARE(QFile::permissions(pending() + QLatin1Char('/') + name),
             QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser);
    *report = readReport(name);
}

// Each row names a scenario for the child and the signal that has to end it. The overflow row
// matters because the faulting thread has no stack left, so a handler can run only on an alternate
// one.
void TestCrash::signalReport_data()
{
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<int>("signalNumber");
    QTest::newRow("segmentation fault on the main thread") << "segv" << SIGSEGV;
    QTest::newRow("segmentation fault on a worker thread") << "segv-thread" << SIGSEGV;
    QTest::newRow("stack overflow") << "overflow" << SIGSEGV;
    QTest::newRow("abort") << "abort" << SIGABRT;
}

void TestCrash::signalReport()
{
    QFETCH(QString, scenario);
    QFETCH(int, signalNumber);

    Child child;
    QJsonObject report;
    // From here on the name, count, file mode and exit signal are known to be right; what remains
    // is the content of the report.
    runToSignalReport(scenario, signalNumber, &child, &report);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(report.value("event_id").toString(), QStringLiteral("linux-%1-%2").arg(child.pid).arg(signalNumber));
    QCOMPARE(report.value("kind").toString(), QStringLiteral("crash"));
    QCOMPARE(report.value("exception_type").toString(), QStringLiteral("signal"));
    QVERIFY(report.value("exception_message").toString().startsWith(QStringLiteral("signal=%1 tid=").arg(signalNumber)));
    const QString stack = report.value("stack_text").toString();
    QVERIFY(!stack.isEmpty());
    // This text is a placeholder for a missing trace. It isn't empty, so the check above would let
    // it through.
    QVERIFY2(stack != QLatin1String("stack capture unavailable"), qPrintable(stack));
    QVERIFY(stack.contains(QLatin1String("crashchild")));
    // The handler leaves the fingerprint blank. enrichPayload() fills it in before the upload, as
    // enrichSignalReport() shows.
    QCOMPARE(report.value("fingerprint").toString(), QString());
    // The install id is shared by all processes of one installation, so the child and this process
    // have to agree on it. The session id belongs to a single run and has to differ.
    QCOMPARE(report.value("install_id").toString(), CrashReporter::installId());
    QVERIFY(!report.value("session_id").toString().isEmpty());
    QVERIFY(report.value("session_id").toString() != CrashReporter::currentSessionId());
    QCOMPARE(report.value("os_name").toString(), QStringLiteral("linux"));
    QCOMPARE(report.value("app_version").toString(), QStringLiteral(VORLEX_VERSION));

    const QJsonObject meta = report.value("meta").toObject();
    QCOMPARE(meta.value("signal").toInt(), signalNumber);
    QCOMPARE(meta.value("process_id").toInteger(), child.pid);
    QCOMPARE(meta.value("reporter").toString(), QStringLiteral("signal_v2"));
    QCOMPARE(meta.value("workspace").toString(), QStringLiteral("/second"));
    // Context values and breadcrumbs are redacted by the time they are on disk, not just before
    // they are sent: the secret is gone while the key that introduced it stays readable.
    QCOMPARE(meta.value("tool").toString(), QStringLiteral("fs.read token=[redacted]"));
    QCOMPARE(meta.value("note3").toString(), QStringLiteral(R"({"password": "[redacted]"})"));
    QCOMPARE(meta.value("note24").toString(), QStringLiteral("value 24"));
    QVERIFY(!meta.contains("overflow"));
    // Three fixed entries (signal, process_id, reporter) plus 24 context entries. The last
    // numbered note is present and the key named overflow is not, so a key that comes after the
    // table is full is dropped rather than replacing an older one.
    QCOMPARE(meta.size(), 3 + 24);

    // One line per 200 ms at most; noisy agent lines never; the error's copy
    // on the output channel falls into the same 200 ms.
    const QJsonArray crumbs = report.value("breadcrumbs").toArray();
    const QStringList messages = breadcrumbMessages(report);
    // The three survivors are alpha, gamma and delta, oldest first. Only the ends are compared
    // below because each line starts with text that changes from run to run.
    QCOMPARE(messages.size(), 3);
    QVERIFY2(messages.at(0).endsWith(QLatin1String("INFO  alpha password=[redacted] Authorization: Basic [redacted]")),
             qPrintable(messages.at(0)));
    QVERIFY(messages.at(1).endsWith(QLatin1String("INFO  gamma")));
    QVERIFY(messages.at(2).endsWith(QLatin1String("ERROR  delta")));
    for (const QJsonValue &crumb : crumbs) {
        QCOMPARE(crumb.toObject().value("level").toString(), QStringLiteral("log"));
        // Just level and message: nothing else may appear in a breadcrumb. The level is always log
        // here, even for the ERROR line, whose severity is part of the message.
        QCOMPARE(crumb.toObject().size(), 2);
    }
}

// Both scenarios exhaust the stack of a thread that the program didn't create by hand, reached by
// two different routes.
void TestCrash::overflowOnAPoolThread_data()
{
    QTest::addColumn<QString>("scenario");
    QTest::newRow("work of the async helper") << "overflow-async";
    QTest::newRow("a tool call of an agent run") << "overflow-tool";
}

// Checks that the handler also works for pool threads. A signal stack is set per thread on Linux,
// so preparing the main thread alone would leave these overflows without a report.
void TestCrash::overflowOnAPoolThread()
{
    QFETCH(QString, scenario);
    Child child;
    QJsonObject report;
    runToSignalReport(scenario, SIGSEGV, &child, &report);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(report.value("kind").toString(), QStringLiteral("crash"));
    QCOMPARE(report.value("meta").toObject().value("signal").toInt(), SIGSEGV);
    // Not the main thread's id: the report came from the pool thread itself.
    const QString message = report.value("exception_message").toString();
    QVERIFY2(message.startsWith(QStringLiteral("signal=%1 tid=").arg(SIGSEGV)), qPrintable(message));
    // On Linux the main thread's id equals the process id. With pid 4321, a message holding
    // tid=4321 would mean that the overflow was reported for the main thread.
    QVERIFY2(!message.contains(QStringLiteral("tid=%1").arg(child.pid)), qPrintable(message));
}

// An exception nobody catches ends in std::terminate, and the process then dies by SIGABRT. The
// report has to come from the terminate path, which still knows the exception's text, and not from
// the signal handler.
void TestCrash::uncaughtExceptionReport()
{
    const Child child = runChild(QStringLiteral("throw"));
    QCOMPARE(child.status, QProcess::CrashExit);
    QCOMPARE(child.code, SIGABRT);

    const QStringList files = reportFiles();
    // Exactly one file, although the process passes through both terminate and abort: the abort
    // must not add a signal report for the same failure.
    QCOMPARE(files.size(), 1);
    // This path names its files by UUID, unlike the pid and signal number used by the signal
    // handler. The event id is the same text without the suffix, as compared below.
    static const QRegularExpression uuidName(
        QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\.json$"));
    QVERIFY2(uuidName.match(files.first()).hasMatch(), qPrintable(files.first()));

    const QJsonObject report = readReport(files.first());
    QCOMPARE(report.value("kind").toString(), QStringLiteral("crash"));
    QCOMPARE(report.value("exception_type").toString(), QStringLiteral("std::terminate"));
    QCOMPARE(report.value("exception_message").toString(), QStringLiteral("child failure token=[redacted]"));
    QVERIFY(!report.value("stack_text").toString().isEmpty());
    // Unlike a signal report, this one already has its fingerprint when it is written.
    QVERIFY(isHexFingerprint(report.value("fingerprint").toString()));
    QCOMPARE(report.value("event_id").toString() + QStringLiteral(".json"), files.first());
    QCOMPARE(report.value("breadcrumbs").toArray(), QJsonArray());
    QVERIFY(!report.value("created_at").toString().isEmpty());
    QVERIFY(!report.contains("meta"));
}

// Writes a report inside the running process, without a crash, and checks that only the owner can
// read it, that secrets are removed from message and stack alike, and that the other arguments
// arrive unchanged.
void TestCrash::reportFileIsPrivateAndRedacted()
{
    // Two kinds of secret, a key=value pair and an authorization header, among ordinary frames.
    // The address and the line breaks have to survive redaction.
    const QString stack = QStringLiteral("frame 0x1234 token=abc\nframe two\nAuthorization: Basic dXNlcjpwYXNz\n");
    const QJsonArray crumbs{QJsonObject{{"level", "log"}, {"message", "hello"}}};
    const QString path = CrashReporter::writeReportFile(
        QStringLiteral("crash"), QStringLiteral("MyError"),
        QStringLiteral(R"(failed with password=hunter2 {"password": "correct horse battery"})"), stack, 42, crumbs);
    QVERIFY(!path.isEmpty());
    // The mask 0x0077 covers the group and other bits of Qt's permission flags, so the result has
    // to be zero. The directory is held to the same rule.
    QCOMPARE(QFile::permissions(path) & 0x0077, QFileDevice::Permissions());
    QCOMPARE(QFile::permissions(pending()) & 0x0077, QFileDevice::Permissions());

    const QJsonObject report = readReport(QFileInfo(path).fileName());
    QCOMPARE(report.value("exception_message").toString(),
             QStringLiteral(R"(failed with password=[redacted] {"password": "[redacted]"})"));
    QCOMPARE(report.value("stack_text").toString(),
             QStringLiteral("frame 0x1234 token=[redacted]\nframe two\nAuthorization: Basic [redacted]\n"));
    QCOMPARE(report.value("hang_duration_ms").toInt(), 42);
    QCOMPARE(report.value("breadcrumbs").toArray(), crumbs);
    QCOMPARE(report.value("session_id").toString(), CrashReporter::currentSessionId());

    // The fingerprint is taken before redaction.
    CrashReporter reporter(nullptr, nullptr, nullptr);
    // Built from the raw stack and without a fingerprint, so enrichPayload() has to compute one.
    // If the file's fingerprint had been taken from the redacted text, the two would differ. The
    // hash needs no settings, client or session, hence the null arguments above.
    QJsonObject unredacted{{"kind", "crash"}, {"exception_type", "MyError"}, {"stack_text", stack}};
    QCOMPARE(report.value("fingerprint").toString(),
             reporter.enrichPayload(unredacted).value("fingerprint").toString());
}

// Each row holds two reports, A and B, and tells whether they must be grouped together. The rows
// cover what the fingerprint ignores and what it must still tell apart.
void TestCrash::fingerprint_data()
{
    QTest::addColumn<QString>("typeA");
    QTest::addColumn<QString>("stackA");
    QTest::addColumn<QString>("typeB");
    QTest::addColumn<QString>("stackB");
    QTest::addColumn<bool>("same");

    // Frames 0 to 11, each with its line break, so whatever a row appends becomes the thirteenth
    // line.
    QString twelve;
    for (int i = 0; i < 12; ++i)
        twelve += QStringLiteral("frame %1\n").arg(i);
    // Both stacks come down to the same two frames, lib.so and main. Offsets and addresses differ
    // in value, length and letter case, and B has extra blanks and an empty line; none of this may
    // reach the hash.
    QTest::newRow("addresses and spacing differ")
        << "signal" << "lib.so(+0x1a2b) [0x7f00aa]\n  main  [0xdead]" << "signal"
        << "lib.so(+0xffff)   [0x5500bb]\n\n main [0xBEEF]  " << true;
    QTest::newRow("frames after the twelfth ignored")
        << "signal" << twelve + "tail one" << "signal" << twelve + "tail two" << true;
    QTest::newRow("exception type case ignored") << "Std::Terminate" << "a\nb" << "std::terminate" << "a\nb" << true;
    // The counterpart of the rows above: a change in the second of two frames has to give another
    // fingerprint, and so does a change of exception type with the same stack.
    QTest::newRow("different frame") << "signal" << "a\nb" << "signal" << "a\nc" << false;
    QTest::newRow("different exception type") << "signal" << "a" << "std::terminate" << "a" << false;
}

namespace {
// The capture buffers as one test sets them, put back afterwards.
class CaptureBuffers {
public:
    // Saves the process-wide capture buffers, then fills them with fixed values so that the
    // generated text can be predicted. The buffers belong to the live reporter of this process, so
    // each one that is overwritten here has to be saved first.
    CaptureBuffers()
    {
        using namespace CrashCapture;
        std::memcpy(m_build, g_buildId, sizeof m_build);
        std::memcpy(m_install, g_installId, sizeof m_install);
        std::memcpy(m_session, g_sessionId, sizeof m_session);
        std::memcpy(m_version, g_appVersion, sizeof m_version);
        std::memcpy(m_bc, g_crashBc, sizeof m_bc);
        std::memcpy(m_key, g_crashCtxKey, sizeof m_key);
        std::memcpy(m_val, g_crashCtxVal, sizeof m_val);
        m_bcWrite = g_crashBcWrite.load();
        m_bcCount = g_crashBcCount.load();
        m_ctxCount = g_crashCtxCount.load();
        std::strcpy(g_buildId, "2.0.1+77");
        std::strcpy(g_installId, "inst");
        std::strcpy(g_sessionId, "sess");
        std::strcpy(g_appVersion, "2.0.1");
        // Zeroing the tables removes breadcrumbs and context left by earlier tests, so only the
        // entries set below can show up in a report.
        std::memset(g_crashBc, 0, sizeof g_crashBc);
        std::memset(g_crashCtxKey, 0, sizeof g_crashCtxKey);
        std::memset(g_crashCtxVal, 0, sizeof g_crashCtxVal);
        // Two entries, the older one written last in the ring.
        std::strcpy(g_crashBc[kBreadcrumbSlots - 1], "warn|disk \"full\"");
        // Has no level before a bar, so the writer has to fall back to log. The other entry, with
        // warn before its bar, is split into level and message.
        std::strcpy(g_crashBc[0], "no level here");
        // The write position is the next free slot and the count tells how many entries are valid.
        // The oldest is found by going back: 1 - 2 wraps round to the last slot, then slot 0
        // follows. Reading simply from slot 0 would reverse the two.
        g_crashBcWrite.store(1);
        g_crashBcCount.store(2);
        std::strcpy(g_crashCtxVal[0], "/home/a\tb");
        std::strcpy(g_crashCtxKey[0], "workspace");
        g_crashCtxCount.store(1);
    }
    // Puts the saved state back. Because this is a destructor, it also runs when a failed
    // comparison returns early from the test, so a failure can't leak the made-up ids into later
    // tests.
    ~CaptureBuffers()
    {
        using namespace CrashCapture;
        std::memcpy(g_buildId, m_build, sizeof m_build);
        std::memcpy(g_installId, m_install, sizeof m_install);
        std::memcpy(g_sessionId, m_session, sizeof m_session);
        std::memcpy(g_appVersion, m_version, sizeof m_version);
        std::memcpy(g_crashBc, m_bc, sizeof m_bc);
        std::memcpy(g_crashCtxKey, m_key, sizeof m_key);
        std::memcpy(g_crashCtxVal, m_val, sizeof m_val);
        g_crashBcWrite.store(m_bcWrite);
        g_crashBcCount.store(m_bcCount);
        g_crashCtxCount.store(m_ctxCount);
    }

private:
    // The sizes come from the same constants as the global buffers. The copies use sizeof of these
    // members in both directions, so the dimensions have to stay in step with the globals.
    char m_build[CrashCapture::kIdSize];
    char m_install[CrashCapture::kIdSize];
    char m_session[CrashCapture::kIdSize];
    char m_version[CrashCapture::kVersionSize];
    char m_bc[CrashCapture::kBreadcrumbSlots][CrashCapture::kBreadcrumbSize];
    char m_key[CrashCapture::kContextSlots][CrashCapture::kContextKeySize];
    char m_val[CrashCapture::kContextSlots][CrashCapture::kContextValueSize];
    std::uint32_t m_bcWrite = 0;
    std::uint32_t m_bcCount = 0;
    std::uint32_t m_ctxCount = 0;
};

// Collects the text of a Windows report in memory. The writer only needs an object with put(),
// which lets it run here on Linux with a byte array in place of a file. CaptureBuffers has to be
// alive during the call if the output is to be predictable.
QByteArray sehReport(const CrashCapture::SehFault &fault)
{
    struct Sink {
        QByteArray out;
        // The pieces arrive with an explicit length and are appended in call order, so they need
        // no terminating zero.
        void put(const char *data, std::size_t size) { out.append(data, qsizetype(size)); }
    } sink;
    CrashCapture::writeSehReport(sink, fault);
    return sink.out;
}
} // namespace

// Each row is one made-up fault with the message, operation, address, offset and uptime expected
// for it. The image base is fixed at 0x140000000 in the test itself.
void TestCrash::sehReportOfAFixedFault_data()
{
    QTest::addColumn<quint32>("code");
    QTest::addColumn<quint32>("parameterCount");
    QTest::addColumn<quint64>("operation");
    QTest::addColumn<quint64>("target");
    QTest::addColumn<quint64>("address");
    QTest::addColumn<quint64>("startTick");
    QTest::addColumn<quint64>("faultTick");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("faultOp");
    QTest::addColumn<QString>("faultAddress");
    QTest::addColumn<QString>("offset");
    QTest::addColumn<qint64>("uptime");
    // With the image base 0x140000000 this address gives the offset 0x1234 that most rows expect.
    const quint64 ip = 0x140001234;
    // The plain case: operation 0 is a read, the target is 0x10, and the uptime is 1500 - 1000 =
    // 500 ms.
    QTest::newRow("read at 0x10") << 0xC0000005u << 2u << quint64(0) << quint64(0x10) << ip << quint64(1000)
                                  << quint64(1500)
                                  << "AV code=0xC0000005 read@0x10 ip=0x140001234 off=0x1234 tid=7" << "read"
                                  << "0x10" << "0x1234" << qint64(500);
    QTest::newRow("write at a high address")
        << 0xC0000005u << 2u << quint64(1) << quint64(0xdeadbeef000) << ip << quint64(1) << quint64(2)
        << "AV code=0xC0000005 write@0xdeadbeef000 ip=0x140001234 off=0x1234 tid=7" << "write" << "0xdeadbeef000"
        << "0x1234" << qint64(1);
    // Operation 8 stands for a blocked execution, where the target is the instruction address
    // itself. The start tick of 0 counts as not recorded, so the uptime is 0 and not 9.
    QTest::newRow("execution blocked by DEP")
        << 0xC0000005u << 2u << quint64(8) << ip << ip << quint64(0) << quint64(9)
        << "AV code=0xC0000005 dep_execute@0x140001234 ip=0x140001234 off=0x1234 tid=7" << "dep_execute"
        << "0x140001234" << "0x1234" << qint64(0);
    // An operation other than 0, 1 or 8 is still reported with its target address; only the name
    // of the operation falls back to unknown.
    QTest::newRow("access kind not known")
        << 0xC0000005u << 2u << quint64(3) << quint64(0x20) << ip << quint64(5) << quint64(5)
        << "AV code=0xC0000005 unknown@0x20 ip=0x140001234 off=0x1234 tid=7" << "unknown" << "0x20" << "0x1234"
        << qint64(0);
    // Operation and target are two separate parameters. With one of them missing the access can't
    // be described, so the message takes the general form and the target 0x10 is not used.
    QTest::newRow("access violation with one parameter")
        << 0xC0000005u << 1u << quint64(0) << quint64(0x10) << ip << quint64(5) << quint64(6)
        << "ExceptionCode=0xC0000005 ip=0x140001234 off=0x1234 tid=7" << "unknown" << "0" << "0x1234" << qint64(1);
    // Has two parameters like an access violation, but another code. The parameters are decoded
    // for 0xC0000005 only, so neither the write nor the address 0x21f50 appears.
    QTest::newRow("stack overflow") << 0xC00000FDu << 2u << quint64(1) << quint64(0x21f50) << ip << quint64(10)
                                    << quint64(20) << "ExceptionCode=0xC00000FD ip=0x140001234 off=0x1234 tid=7"
                                    << "unknown" << "0" << "0x1234" << qint64(10);
    // 0x7ff000 lies below the image base, and an unsigned subtraction would wrap round to a huge
    // number. The offset is given as 0x0 instead.
    QTest::newRow("fault below the image: no offset")
        << 0xC0000094u << 0u << quint64(0) << quint64(0) << quint64(0x7ff000) << quint64(10) << quint64(20)
        << "ExceptionCode=0xC0000094 ip=0x7ff000 off=0x0 tid=7" << "unknown" << "0" << "0x0" << qint64(10);
    // 40000000001 - 1 is 40,000,000,000 ms, above the limit of 365 days, which is 365 * 86,400,000
    // = 31,536,000,000 ms.
    QTest::newRow("uptime above a year is capped")
        << 0xC0000005u << 2u << quint64(0) << quint64(0x10) << ip << quint64(1) << quint64(40000000001ull)
        << "AV code=0xC0000005 read@0x10 ip=0x140001234 off=0x1234 tid=7" << "read" << "0x10" << "0x1234"
        << qint64(31536000000ll);
    // 20 - 50 would also wrap round as an unsigned number, so a start later than the fault gives
    // 0.
    QTest::newRow("start after the fault: no uptime")
        << 0xC0000005u << 2u << quint64(0) << quint64(0x10) << ip << quint64(50) << quint64(20)
        << "AV code=0xC0000005 read@0x10 ip=0x140001234 off=0x1234 tid=7" << "read" << "0x10" << "0x1234"
        << qint64(0);
}

// Builds the fault from the row, parses the generated text as JSON and compares single fields. The
// exact layout is the business of sehReportIsExact().
void TestCrash::sehReportOfAFixedFault()
{
    QFETCH(quint32, code);
    QFETCH(quint32, parameterCount);
    QFETCH(quint64, operation);
    QFETCH(quint64, target);
    QFETCH(quint64, address);
    QFETCH(quint64, startTick);
    QFETCH(quint64, faultTick);
    QFETCH(QString, message);
    QFETCH(QString, faultOp);
    QFETCH(QString, faultAddress);
    QFETCH(QString, offset);
    QFETCH(qint64, uptime);
    // Has to stay alive until the report has been generated, since the writer reads ids,
    // breadcrumbs and context from the global buffers.
    const CaptureBuffers buffers;
    CrashCapture::SehFault fault;
    fault.code = code;
    fault.parameterCount = parameterCount;
    fault.parameters[0] = operation;
    fault.parameters[1] = target;
    fault.address = address;
    fault.imageBase = 0x140000000;
    fault.processId = 4242;
    fault.threadId = 7;
    fault.startTick = startTick;
    fault.faultTick = faultTick;
    fault.stackText = "# vorlex.exe!main +0x10 @0x140001234\n";
    const QByteArray text = sehReport(fault);
    // The two braces close meta and then the report. Text cut off before its end would fail here
    // with a clear cause, ahead of the parser's error.
    QVERIFY(text.endsWith("}}\n"));
    QJsonParseError error;
    const QJsonObject report = QJsonDocument::fromJson(text, &error).object();
    QCOMPARE(error.error, QJsonParseError::NoError);
    // The id joins the process id and the tick of the fault, for example win-4242-1500.
    QCOMPARE(report.value("event_id").toString(), QStringLiteral("win-4242-%1").arg(faultTick));
    QCOMPARE(report.value("exception_message").toString(), message);
    QCOMPARE(report.value("uptime_ms").toInteger(), uptime);
    const QJsonObject meta = report.value("meta").toObject();
    QCOMPARE(meta.value("fault_op").toString(), faultOp);
    QCOMPARE(meta.value("fault_address").toString(), faultAddress);
    QCOMPARE(meta.value("exception_offset").toString(), offset);
    // toUpper() turns the hex digits into capitals but the prefix as well: 0xc0000005 becomes
    // 0XC0000005, and the replacement restores 0x to give 0xC0000005.
    QCOMPARE(meta.value("exception_code").toString(),
             QStringLiteral("0x%1").arg(code, 8, 16, QLatin1Char('0')).toUpper().replace(QLatin1String("0X"),
                                                                                             QLatin1String("0x")));
    // This fault never sets dumpWritten, so the report must not claim a dump. The opposite case is
    // in sehReportIsExact().
    QCOMPARE(meta.value("minidump_local").toBool(), false);
}

// Pins the generated text byte for byte. Parsing would hide the order of the keys and the way
// characters are escaped, and both are fixed here. A new field or a changed order in the writer
// needs the same change in the expected text.
void TestCrash::sehReportIsExact()
{
    const CaptureBuffers buffers;
    CrashCapture::SehFault fault;
    fault.code = 0xC0000005;
    fault.parameterCount = 2;
    // Only the target is set. The operation keeps its default, which the expected message shows as
    // a read.
    fault.parameters[1] = 0x10;
    fault.address = 0x140001234;
    fault.imageBase = 0x140000000;
    fault.processId = 4242;
    fault.threadId = 7;
    fault.startTick = 1000;
    fault.faultTick = 1500;
    fault.dumpWritten = true;
    fault.module = "vorlex.exe";
    // Holds backslashes and line breaks, so the expected text shows each of them escaped inside
    // the JSON string.
    fault.stackText = "# vorlex.exe!crash +0x4 (C:\\src\\main.cpp:12)\n# 0x7ff1\n";
    const QByteArray expected =
        "{\"event_id\":\"win-4242-1500\",\"kind\":\"crash\",\"exception_type\":\"SEH\","
        "\"exception_message\":\"AV code=0xC0000005 read@0x10 ip=0x140001234 off=0x1234 tid=7\","
        "\"stack_text\":\"# vorlex.exe!crash +0x4 (C:\\\\src\\\\main.cpp:12)\\n# 0x7ff1\\n\","
        "\"fingerprint\":\"\",\"hang_duration_ms\":0,\"uptime_ms\":500,\"build_id\":\"2.0.1+77\","
        "\"breadcrumbs\":[{\"level\":\"warn\",\"message\":\"disk \\\"full\\\"\"},"
        "{\"level\":\"log\",\"message\":\"no level here\"}],"
        "\"install_id\":\"inst\",\"session_id\":\"sess\",\"app_version\":\"2.0.1\",\"os_name\":\"windows\","
        "\"meta\":{\"minidump_local\":true,\"minidump_kept\":true,\"exception_code\":\"0xC0000005\","
        "\"exception_address\":\"0x140001234\",\"exception_offset\":\"0x1234\",\"image_base\":\"0x140000000\","
        "\"module\":\"vorlex.exe\",\"fault_op\":\"read\",\"fault_address\":\"0x10\",\"thread_id\":7,"
        "\"process_id\":4242,\"reporter\":\"seh_v2\",\"workspace\":\"/home/a\\tb\"}}\n";
    QCOMPARE(sehReport(fault), expected);
}

// Computes both fingerprints through enrichPayload(), the way a report without one gets it before
// its upload.
void TestCrash::fingerprint()
{
    QFETCH(QString, typeA);
    QFETCH(QString, stackA);
    QFETCH(QString, typeB);
    QFETCH(QString, stackB);
    QFETCH(bool, same);

    CrashReporter reporter(nullptr, nullptr, nullptr);
    const auto print = [&reporter](const QString &type, const QString &stack) {
        return reporter.enrichPayload({{"kind", "crash"}, {"exception_type", type}, {"stack_text", stack}})
            .value("fingerprint")
            .toString();
    };
    const QString a = print(typeA, stackA);
    const QString b = print(typeB, stackB);
    // Without this check two empty results would be equal and pass for a match.
    QVERIFY(isHexFingerprint(a));
    QCOMPARE(a == b, same);
}

// Follows a signal report through enrichment: missing and empty fields are filled in, fields that
// already have a value stay as they are, and those meant for local use are dropped.
void TestCrash::enrichSignalReport()
{
    CrashReporter reporter(m_settings, m_api, m_session);
    QJsonObject report = sampleReport(QStringLiteral("linux-1-11"));
    // The report tells of an earlier run, so its session id must not be replaced by the current
    // one. The empty app_version set next is the opposite case and has to be filled.
    report.insert("session_id", QStringLiteral("earlier-session"));
    report.insert("app_version", QString());
    report.insert("custom", 7);
    const QJsonObject out = reporter.enrichPayload(report);

    QVERIFY(isHexFingerprint(out.value("fingerprint").toString()));
    QCOMPARE(out.value("locale").toString(), QStringLiteral("fa_IR"));
    QCOMPARE(out.value("os_name").toString(), QStringLiteral("linux"));
    QCOMPARE(out.value("session_id").toString(), QStringLiteral("earlier-session"));
    QCOMPARE(out.value("app_version").toString(), QStringLiteral(VORLEX_VERSION));
    QCOMPARE(out.value("install_id").toString(), CrashReporter::installId());
    QCOMPARE(out.value("qt_version").toString(), QString::fromLatin1(qVersion()));
    QCOMPARE(out.value("os_version").toString(), QSysInfo::productVersion());
    QCOMPARE(out.value("arch").toString(), QSysInfo::currentCpuArchitecture());
    // The minidump name is removed from meta while the signal number stays.
    QCOMPARE(out.value("meta").toObject(), (QJsonObject{{"signal", 11}}));
    QVERIFY(!out.contains("created_at"));
    // A field that enrichment doesn't know passes through unchanged.
    QCOMPARE(out.value("custom").toInt(), 7);

    // A fingerprint that is already there is never computed again, even though this stack would
    // give another value.
    report.insert("fingerprint", QStringLiteral("kept-as-is"));
    report.remove("meta");
    const QJsonObject again = reporter.enrichPayload(report);
    QCOMPARE(again.value("fingerprint").toString(), QStringLiteral("kept-as-is"));
    QCOMPARE(again.value("meta").toObject(), QJsonObject());
}

// The watched "GUI" thread is a worker here, so that the test's own thread
// can wait for the report while the watched one is stalled.
void TestCrash::hangReports()
{
    // Far below the bound of 5000 ms that applies to the stored setting. It is set through the
    // testing hook, so the test needn't wait for seconds.
    constexpr int kHangMs = 300;
    m_settings->store()->setValue(QStringLiteral("prefs/crash_hang_threshold_ms"), 1000);
    CrashReporter::noteContext(QStringLiteral("task_id"), QStringLiteral("hang-task"));

    // The stored threshold is held to its lower bound.
    {
        // The stored 1000 ms is raised to 5000 once the watchdog is armed. The block ends this
        // reporter before the real one is created.
        CrashReporter bounded(m_settings, nullptr, nullptr);
        bounded.armHangWatchdog();
        QCOMPARE(bounded.hangThresholdMs(), 5000);
        bounded.disarmHangWatchdog();
    }

    QThread watched;
    watched.start();
    // Created without a parent, because Qt refuses to move an object that has one to another
    // thread. It is therefore deleted by hand at the end.
    auto *reporter = new CrashReporter(m_settings, nullptr, nullptr);
    reporter->setHangTimingForTesting(kHangMs, 50);
    reporter->moveToThread(&watched);
    quint64 watchedId = 0;
    // Runs in the watched thread and blocks until it's done, so the thread id and the first
    // heartbeat belong to that thread, and the reference to watchedId stays valid throughout.
    QMetaObject::invokeMethod(
        reporter,
        [reporter, &watchedId] {
            watchedId = quint64(::pthread_self());
            reporter->noteBreadcrumb(QStringLiteral("log"), QStringLiteral("before the stall secret=xyz"));
            reporter->armHangWatchdog();
        },
        Qt::BlockingQueuedConnection);
    QVERIFY(reporter->hangWatchdogArmed());

    QSemaphore release;
    const auto stall = [&] {
        // Queued, so the call returns at once and this thread is free to wait for the report while
        // the watched one blocks on the semaphore. The limit of 30 s outlasts the 20 s wait below,
        // yet frees the thread if no report ever comes.
        QMetaObject::invokeMethod(reporter, [&release] { (void)release.tryAcquire(1, 30000); }, Qt::QueuedConnection);
        QTRY_VERIFY_WITH_TIMEOUT(!reportFiles(QStringLiteral("hang-*.json")).isEmpty(), 20000);
        release.release();
    };

    stall();
    QStringList files = reportFiles(QStringLiteral("hang-*.json"));
    QCOMPARE(files.size(), 1);
    const QJsonObject report = readReport(files.first());
    const qint64 age = report.value("hang_duration_ms").toInteger();
    // The report carries the age that was measured, not the threshold, so it can be larger than
    // 300 but never smaller. File name, id, message and stack text must all quote this same
    // number.
    QVERIFY2(age >= kHangMs, qPrintable(QString::number(age)));
    QCOMPARE(files.first(), QStringLiteral("hang-%1-%2.json").arg(QCoreApplication::applicationPid()).arg(age));
    // Drops the five characters of the .json suffix: hang-4321-350.json gives hang-4321-350.
    QCOMPARE(report.value("event_id").toString(), files.first().chopped(5));
    QCOMPARE(report.value("kind").toString(), QStringLiteral("hang"));
    QCOMPARE(report.value("exception_type").toString(), QStringLiteral("ui_hang"));
    QCOMPARE(report.value("exception_message").toString(), QStringLiteral("UI hang %1 ms").arg(age));
    const QStringList stackLines = report.value("stack_text").toString().split(QLatin1Char('\n'));
    QCOMPARE(stackLines.size(), 4);
    QCOMPARE(stackLines.at(0),
             QStringLiteral("UI thread heartbeat stalled for %1 ms (threshold %2 ms)").arg(age).arg(kHangMs));
    QCOMPARE(stackLines.at(2), QStringLiteral("ui_thread_id=%1 last_heartbeat_age_ms=%2").arg(watchedId).arg(age));
    QVERIFY(report.value("uptime_ms").toInteger() >= age);
    QCOMPARE(report.value("session_id").toString(), CrashReporter::currentSessionId());
    QCOMPARE(report.value("install_id").toString(), CrashReporter::installId());
    QCOMPARE(report.value("qt_version").toString(), QString::fromLatin1(qVersion()));
    const QStringList crumbs = breadcrumbMessages(report);
    QCOMPARE(crumbs.size(), 1);
    QVERIFY2(crumbs.first().endsWith(QLatin1String(" log before the stall secret=[redacted]")),
             qPrintable(crumbs.first()));
    const QJsonObject meta = report.value("meta").toObject();
    QCOMPARE(meta.value("hang_threshold_ms").toInt(), kHangMs);
    // Read as an integer, since a thread id is a 64-bit value and may not survive a conversion to
    // double.
    QCOMPARE(quint64(meta.value("ui_thread_id").toInteger()), watchedId);
    QCOMPARE(meta.value("reporter").toString(), QStringLiteral("hang_v2"));
    QCOMPARE(meta.value("task_id").toString(), QStringLiteral("hang-task"));

    // After a heartbeat, the next stall is a new hang.
    QVERIFY(QFile::remove(pending() + QLatin1Char('/') + files.first()));
    // Called directly so that the end of the first stall is certain to have been seen. Without a
    // heartbeat in between, the second stall would count as part of the same hang.
    QMetaObject::invokeMethod(reporter, &CrashReporter::onMainThreadHeartbeat, Qt::BlockingQueuedConnection);
    stall();
    QCOMPARE(reportFiles(QStringLiteral("hang-*.json")).size(), 1);

    // Stopped in the thread the reporter lives in, because Qt timers may only be stopped from
    // their own thread.
    QMetaObject::invokeMethod(reporter, &CrashReporter::stop, Qt::BlockingQueuedConnection);
    QVERIFY(!reporter->hangWatchdogArmed());
    watched.quit();
    // The thread has to be finished before the reporter is deleted from here, so that none of its
    // events can still be running.
    QVERIFY(watched.wait(10000));
    delete reporter;
}

// Each row pairs a server answer with its outcome. A 409 means that the server already has the
// report, so it counts as delivered; a 500 or no answer at all leaves the file for a later pass.
void TestCrash::upload_data()
{
    QTest::addColumn<StubHttpResponse>("response");
    QTest::addColumn<bool>("withSession");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QString>("logLine");

    QTest::newRow("created") << StubHttpResponse::json(201) << true << true << "INFO  Crash report uploaded";
    QTest::newRow("created, no session: no bearer")
        << StubHttpResponse::json(201) << false << true << "INFO  Crash report uploaded";
    QTest::newRow("conflict counts as accepted")
        << StubHttpResponse::json(409, R"({"detail":"duplicate"})") << true << true << "INFO  Crash report uploaded";
    QTest::newRow("server error keeps the report")
        << StubHttpResponse::json(500) << true << false << "WARN  Crash report upload failed: HTTP 500";
    StubHttpResponse silent;
    // The server takes the request and stays silent. No status ever arrives, which is why the log
    // line says HTTP 0.
    silent.neverAnswer = true;
    QTest::newRow("time-out keeps the report") << silent << true << false << "WARN  Crash report upload failed: HTTP 0";
}

// Sends one report and checks every trace of it: the signal, the file, the log line and the
// request. If the upload failed, a second pass has to succeed.
void TestCrash::upload()
{
    QFETCH(StubHttpResponse, response);
    QFETCH(bool, withSession);
    QFETCH(bool, accepted);
    QFETCH(QString, logLine);

    // The report goes with the token the session holds.
    QVERIFY(m_settings->setSession(QStringLiteral("tok-123"), QString(), 7, QString(), QString()));
    m_server->setResponse("POST", kRoute, response);
    writeReport(QStringLiteral("linux-5-11.json"), sampleReport(QStringLiteral("linux-5-11")),
                QDateTime::currentDateTimeUtc());

    // The token is stored in the settings in either case. Without a session manager the reporter
    // must still send no Authorization header, as checked further down.
    CrashReporter reporter(m_settings, m_api, withSession ? m_session : nullptr);
    reporter.setUploadTimeoutForTesting(1000);
    QSignalSpy finished(&reporter, &CrashReporter::uploadFinished);
    QStringList logLines;
    // Connected before the pass starts so that no line is missed. The filter keeps the other
    // channels out of the list.
    connect(AppLog::instance(), &AppLog::lineAppended, &reporter,
            [&logLines](const QString &channel, const QString &line) {
                if (channel == QLatin1String("log"))
                    logLines.append(line);
            });
    reporter.uploadPendingReports();
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 30000);

    QCOMPARE(finished.first().at(0).toBool(), accepted);
    // The error text is empty exactly when the upload was accepted, and the file is gone in
    // exactly the same cases.
    QCOMPARE(finished.first().at(1).toString().isEmpty(), accepted);
    QCOMPARE(QFile::exists(pending() + QStringLiteral("/linux-5-11.json")), !accepted);
    QVERIFY2(!logLines.isEmpty() && logLines.last().endsWith(logLine), qPrintable(logLines.join('\n')));

    QCOMPARE(m_server->requestCount(), 1);
    const StubHttpRequest request = m_server->requests().first();
    QCOMPARE(request.method, QByteArray("POST"));
    QCOMPARE(request.path, kRoute);
    QCOMPARE(request.header("Content-Type"), QByteArray("application/json"));
    QCOMPARE(request.header("User-Agent"), QByteArray("Vorlex/" VORLEX_VERSION));
    QCOMPARE(request.header("X-Vorlex-App-Version"), QByteArray(VORLEX_VERSION));
    // The header carries the language alone, while the body below keeps the full fa_IR.
    QCOMPARE(request.header("X-Vorlex-Locale"), QByteArray("fa"));
    QCOMPARE(request.header("X-Vorlex-OS"), QByteArray("linux"));
    QCOMPARE(request.header("Authorization"), withSession ? QByteArray("Bearer tok-123") : QByteArray());

    const QJsonObject body = QJsonDocument::fromJson(request.body).object();
    QCOMPARE(body.value("event_id").toString(), QStringLiteral("linux-5-11"));
    QVERIFY(isHexFingerprint(body.value("fingerprint").toString()));
    QCOMPARE(body.value("locale").toString(), QStringLiteral("fa_IR"));
    QVERIFY(!body.contains("created_at"));

    // The flag is clear again: a new pass may start.
    if (!accepted) {
        m_server->setResponse("POST", kRoute, StubHttpResponse::json(201));
        // Had the first pass left its busy flag set, this call would do nothing and the wait below
        // would run out. It also shows that the report kept on disk can still be sent.
        reporter.uploadPendingReports();
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 2, 30000);
        QVERIFY(finished.last().at(0).toBool());
    }
}

// The targets differ from the backend in host, port or scheme; each of these alone has to be
// enough for a refusal.
void TestCrash::uploadRedirectRefused_data()
{
    QTest::addColumn<RedirectRig::Target>("target");
    QTest::newRow("to another host") << RedirectRig::Target::OtherHost;
    QTest::newRow("to another port") << RedirectRig::Target::OtherPort;
    QTest::newRow("from https to plain http") << RedirectRig::Target::PlainHttp;
}

// The report and the token stay here when the backend points elsewhere.
void TestCrash::uploadRedirectRefused()
{
    QFETCH(RedirectRig::Target, target);
    RedirectRig::Rig rig;
    // A 307 asks the client to repeat the same method and body at the new place, so following it
    // would hand over the whole report. The target would answer 201, so a followed redirect would
    // look like a success.
    QVERIFY2(rig.start(target, 307, StubHttpResponse::json(201)), qPrintable(rig.error));
    configureBackend(rig.backend.baseUrl());
    // The report goes with the token the session holds.
    QVERIFY(m_settings->setSession(QStringLiteral("tok-123"), QString(), 7, QString(), QString()));
    writeReport(QStringLiteral("linux-5-12.json"), sampleReport(QStringLiteral("linux-5-12")),
                QDateTime::currentDateTimeUtc());
    CrashReporter reporter(m_settings, m_api, m_session);
    QSignalSpy finished(&reporter, &CrashReporter::uploadFinished);
    reporter.uploadPendingReports();
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 30000);
    QVERIFY(!finished.first().at(0).toBool());
    const QString message = finished.first().at(1).toString();
    QVERIFY2(message.contains(QLatin1String("Refused a redirect to ") + rig.elsewhere.baseUrl()),
             qPrintable(message));
    QVERIFY(QFile::exists(pending() + QStringLiteral("/linux-5-12.json")));
    QCOMPARE(rig.backend.requestCount(), 1);
    // Shows that the token really was sent to the backend. Only then does its absence at the other
    // server mean anything.
    QCOMPARE(rig.backend.requests().constFirst().header("Authorization"), QByteArray("Bearer tok-123"));
    QCOMPARE(rig.credentialsElsewhere(), QList<QByteArray>());
    QCOMPARE(rig.elsewhere.requestCount(), 0);
}

void TestCrash::uploadAnswerBounded_data()
{
    // Blanks after the head without end; 0 drips a blank every 100 ms instead.
    QTest::addColumn<qint64>("fill");
    QTest::addColumn<QString>("message");
    QTest::newRow("answer drips past the deadline")
        << qint64(0) << QStringLiteral("The server did not answer in time (timed out).");
    QTest::newRow("endless chunked answer") << qint64(-1) << QStringLiteral("The server's answer is too large.");
}

// The upload's deadline covers the whole call, not only idle time, and an
// answer past the cap is cut off: either ends it in time and keeps the report.
void TestCrash::uploadAnswerBounded()
{
    QFETCH(qint64, fill);
    QFETCH(QString, message);
    constexpr int kDeadlineMs = 2000;
    // The row decides how the answer goes on after its unfinished JSON head: a size of -1 makes
    // the server send filler without end, while 0 leaves the stream open for the timer below.
    QVERIFY(m_settings->setSession(QStringLiteral("tok-123"), QString(), 7, QString(), QString()));
    StubHttpResponse answer = StubHttpResponse::json(201, "{\"id\":\"");
    if (fill != 0)
        answer.fillBytes = fill;
    else
        answer.stream = true;
    m_server->setResponse("POST", kRoute, answer);
    int stream = 0;
    QTimer dripper;
    // Remembers the id of the open stream. It stays 0 until the server has one, and the timer
    // writes nothing before that.
    connect(m_server, &StubHttpServer::streamOpened, &dripper, [&stream](int id) { stream = id; });
    connect(&dripper, &QTimer::timeout, this, [this, &stream] {
        if (stream > 0)
            m_server->streamWrite(stream, " ");
    });
    if (fill == 0)
        dripper.start(100);
    writeReport(QStringLiteral("linux-5-13.json"), sampleReport(QStringLiteral("linux-5-13")),
                QDateTime::currentDateTimeUtc());
    CrashReporter reporter(m_settings, m_api, m_session);
    reporter.setUploadTimeoutForTesting(kDeadlineMs);
    QSignalSpy finished(&reporter, &CrashReporter::uploadFinished);
    QElapsedTimer clock;
    clock.start();
    reporter.uploadPendingReports();
    // Leaves 10 s on top of the deadline for slow machines, yet still ends long before an
    // unbounded call would.
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, kDeadlineMs + 10000);
    QVERIFY2(clock.elapsed() < kDeadlineMs + 10000, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(!finished.first().at(0).toBool());
    QCOMPARE(finished.first().at(1).toString(), message);
    QVERIFY(QFile::exists(pending() + QStringLiteral("/linux-5-13.json")));
    QCOMPARE(m_server->requestCount(), 1);
}

// Checks the order of several uploads and the pruning of kept dumps in one pass.
void TestCrash::uploadsNewestFirstOneAtATime()
{
    m_server->setResponse("POST", kRoute, StubHttpResponse::json(201));
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // Neither the order of writing (old, newest, middle) nor that of the names gives the expected
    // result, so only the modification times can explain it.
    writeReport(QStringLiteral("old.json"), sampleReport(QStringLiteral("old")), now.addSecs(-300));
    writeReport(QStringLiteral("newest.json"), sampleReport(QStringLiteral("newest")), now.addSecs(-100));
    writeReport(QStringLiteral("middle.json"), sampleReport(QStringLiteral("middle")), now.addSecs(-200));
    const QString kept = pending() + QStringLiteral("/kept");
    QVERIFY(QDir().mkpath(kept));
    // Writes 22 empty dumps, each a second newer than the one before. The two-digit names make the
    // order by name the same as the order by age.
    for (int i = 0; i < 22; ++i)
        writeStamped(kept + QStringLiteral("/%1.dmp").arg(i, 2, 10, QLatin1Char('0')), QByteArray(), now.addSecs(i));

    CrashReporter reporter(m_settings, m_api, m_session);
    QSignalSpy finished(&reporter, &CrashReporter::uploadFinished);
    reporter.uploadPendingReports();
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 3, 15000);

    QStringList order;
    for (const StubHttpRequest &request : m_server->requests())
        order.append(QJsonDocument::fromJson(request.body).object().value("event_id").toString());
    QCOMPARE(order, (QStringList{"newest", "middle", "old"}));
    QVERIFY(reportFiles().isEmpty());
    const QStringList dumps = QDir(kept).entryList({QStringLiteral("*.dmp")}, QDir::Files, QDir::Name);
    QCOMPARE(dumps.size(), 20);
    // Of 00 to 21 the newest 20 remain, so 00 and 01 are gone and 02 comes first.
    QCOMPARE(dumps.first(), QStringLiteral("02.dmp"));
}

// A report cut off in the middle, as a crash during writing may leave it, must neither be sent nor
// block the valid ones behind it.
void TestCrash::malformedReportIsDiscarded()
{
    m_server->setResponse("POST", kRoute, StubHttpResponse::json(201));
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // Dated a minute back, so the broken file written next is the newer one and its turn comes
    // first.
    writeReport(QStringLiteral("valid.json"), sampleReport(QStringLiteral("valid")), now.addSecs(-60));
    QFile cut(pending() + QStringLiteral("/cut.json"));
    QVERIFY(cut.open(QIODevice::WriteOnly));
    cut.write("{\"event_id\":\"linux-9-11\",\"stack_text\":\"frame");
    cut.close();

    CrashReporter reporter(m_settings, m_api, m_session);
    QSignalSpy finished(&reporter, &CrashReporter::uploadFinished);
    reporter.uploadPendingReports();
    // Holds right after the call, before any event is processed: the broken file is removed while
    // the pass is being started. It causes no finished signal, so the single one below belongs to
    // the valid report.
    QVERIFY(!QFile::exists(cut.fileName()));
    QTRY_COMPARE(finished.size(), 1);
    QVERIFY(finished.first().at(0).toBool());
    QCOMPARE(m_server->requestCount(), 1);
    QCOMPARE(QJsonDocument::fromJson(m_server->requests().first().body).object().value("event_id").toString(),
             QStringLiteral("valid"));
}

// Plain http to a host that isn't this machine is turned down before anything is sent. The report
// stays, so it can go out once the setting is right.
void TestCrash::untrustedUrlSendsNothing()
{
    configureBackend(QStringLiteral("http://example.com:%1").arg(m_server->port()));
    writeReport(QStringLiteral("a.json"), sampleReport(QStringLiteral("a")), QDateTime::currentDateTimeUtc());

    CrashReporter reporter(m_settings, m_api, m_session);
    QSignalSpy finished(&reporter, &CrashReporter::uploadFinished);
    reporter.uploadPendingReports();
    // No waiting here: the refusal is signalled from within the call itself.
    QCOMPARE(finished.size(), 1);
    QCOMPARE(finished.first().at(0).toBool(), false);
    QCOMPARE(finished.first().at(1).toString(), QStringLiteral("Untrusted API URL"));
    QVERIFY(QFile::exists(pending() + QStringLiteral("/a.json")));
    QCOMPARE(m_server->requestCount(), 0);
}

// With the preference off, start() must not arm the watchdog even when asked to, and a pass must
// leave the reports alone. It ends without any signal, unlike the refusal of an untrusted URL.
void TestCrash::reportingOffUploadsNothing()
{
    m_settings->store()->setValue(QStringLiteral("prefs/crash_reporting_enabled"), false);
    m_server->setResponse("POST", kRoute, StubHttpResponse::json(201));
    writeReport(QStringLiteral("a.json"), sampleReport(QStringLiteral("a")), QDateTime::currentDateTimeUtc());

    CrashReporter reporter(m_settings, m_api, m_session);
    QSignalSpy finished(&reporter, &CrashReporter::uploadFinished);
    reporter.start(true);
    QVERIFY(!reporter.hangWatchdogArmed());
    reporter.uploadPendingReports();
    QCOMPARE(finished.size(), 0);
    QVERIFY(QFile::exists(pending() + QStringLiteral("/a.json")));
}

// start() begins an upload pass by itself; the test never calls uploadPendingReports(). The
// argument decides only about the watchdog.
void TestCrash::startUploadsWithoutWatchdog()
{
    m_server->setResponse("POST", kRoute, StubHttpResponse::json(201));
    writeReport(QStringLiteral("a.json"), sampleReport(QStringLiteral("a")), QDateTime::currentDateTimeUtc());

    CrashReporter reporter(m_settings, m_api, m_session);
    QSignalSpy finished(&reporter, &CrashReporter::uploadFinished);
    reporter.start(false);
    QVERIFY(reporter.isStarted());
    QVERIFY(!reporter.hangWatchdogArmed());
    // Without the watchdog no thread object may hang below the reporter.
    QCOMPARE(reporter.findChildren<QThread *>().size(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 15000);
    QVERIFY(finished.first().at(0).toBool());
    QVERIFY(!QFile::exists(pending() + QStringLiteral("/a.json")));
}

// Q_OBJECT is used in a .cpp file here, so the generated moc code has to be included after the
// class definition; without it the program wouldn't link.
VORLEX_TEST_MAIN(TestCrash)
#include "tst_crash.moc"
