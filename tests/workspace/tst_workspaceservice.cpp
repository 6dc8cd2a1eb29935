/*
 * Checks that WorkspaceService opens, closes and swaps workspaces, turns path text into absolute
 * and display paths, and tells file changes on an EventBus. One fixture builds a folder tree with
 * links on disk once; the tests share it and make their own service on top, often with a bus whose
 * history they read back. Path tests are tables of placeholder text that fill() expands just
 * before use, while init() puts outside-file protection back on ahead of each row. Remote
 * workspaces are played by in-memory backends, so ownership and lifetime across threads can be
 * followed without a network. The fixture must be complete before any service opens it, and tests
 * that change process-wide state (current directory, conversation overrides) put it back through
 * guards.
 */
#include "core/chat/agentmodestore.h"
#include "core/settings/appsettings.h"
#include "core/app/applog.h"
#include "core/events/eventbus.h"
#include "core/prefs/prefruntime.h"
#include "core/workspace/conversationworkspace.h"
#include "core/workspace/ignorematcher.h"
#include "core/workspace/localfilebackend.h"
#include "core/workspace/memoryfilebackend.h"
#include "core/workspace/workspaceservice.h"
#include "tests/support/closedstandardstreams.h"
#include "tests/support/forwardingbackend.h"
#include "tests/support/heldremote.h"
#include "tests/support/testenv.h"

#include <QDir>
#include <QFile>
#include <QPointer>
#include <QSemaphore>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtConcurrent>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <memory>

namespace {
// Creates the parent folders first and ignores that step's result, since a missing parent makes
// the open below fail anyway. An existing file is cut to the new bytes, and a short write counts
// as failure. Callers must wrap it in QVERIFY, or a broken fixture would surface later as a
// confusing path error.
bool writeFile(const QString &path, const QByteArray &bytes = "x")
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// Stands in for the backend of a remote host: an in-memory tree that says it is remote.
class RemoteStandIn final : public ForwardingMemoryBackend {
public:
    using ForwardingMemoryBackend::ForwardingMemoryBackend;
    bool isRemote() const override { return true; }
};

// Reads from sequence 0, so the result is cumulative over the bus's life: callers compare growing
// sizes or take last(), and never expect just the newest batch. An event pushed out of the bounded
// history is missing here, which floodKeepsTheHistory uses as its proof.
QList<BusEvent> eventsOfType(const EventBus &bus, const QString &type)
{
    QList<BusEvent> out;
    for (const BusEvent &event : bus.eventsAfter(0, EventBus::kHistoryLimit)) {
        if (event.type == type)
            out.append(event);
    }
    return out;
}

// Whole JSON objects are compared against this, so the key set matters as much as the values: a
// capability added to or dropped from the service's JSON fails the open and close tests until it
// is changed here too.
QJsonObject allCapabilities(bool on)
{
    return QJsonObject{{"fs", on}, {"pty", on}, {"git", on}, {"lsp", on}, {"search", on}};
}

// Restores the process's current directory when a test moved it.
struct CurrentDirGuard {
    // Read when the guard is constructed, so the guard must be declared before the call to
    // QDir::setCurrent; declared after it, it would restore the moved directory.
    QString saved = QDir::currentPath();
    ~CurrentDirGuard() { QDir::setCurrent(saved); }
};
}

// Qt Test runs the private slots in declaration order on one object, so the tree under m_base is
// shared and gathers what earlier tests leave, such as the folder "WS" that extraFolders() makes.
// A new test that changes existing entries should use its own QTemporaryDir, as the watch tests
// do.
class TestWorkspaceService final : public QObject {
    Q_OBJECT

private:
    // A workspace "ws", a folder "outside" beside it and an extra folder "data/Lib".
    QTemporaryDir m_temp{TestEnv::root() + QStringLiteral("/svc-XXXXXX")};
    // Held in canonical form, because the service answers with link-free paths. If the temporary
    // folder were itself reached through a link, a plain m_temp.path() would differ from each
    // expected result.
    QString m_base;
    QString m_ws;
    std::unique_ptr<AppSettings> m_settings;

    // Expands the placeholders of a table row. With m_base "/t/svc-1", "{ws}/src/a.cpp" becomes
    // "/t/svc-1/ws/src/a.cpp". Text without placeholders comes back unchanged, so the empty
    // expected path of a failing row stays empty and can go through the same comparison.
    QString fill(QString text) const
    {
        const QString appData = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
        return text.replace(QStringLiteral("{ws}"), m_ws)
            .replace(QStringLiteral("{base}"), m_base)
            .replace(QStringLiteral("{home}"), QDir::homePath())
            .replace(QStringLiteral("{appdata}"), appData);
    }
    // Writes straight into the settings store and tells no service about it.
    // resolveByAccessAndProtection() calls this after the open, so the tests count on the value
    // being picked up at the time a path is resolved.
    void setProtection(bool on) const
    {
        m_settings->store()->setValue(QStringLiteral("account/external_file_protection"), on);
    }
    // QVERIFY returns from the function it stands in, here this helper alone. After a failure the
    // calling test is marked failed but still runs on, with a service that may have no workspace
    // or no extra folder.
    void openWithExtra(WorkspaceService &service) const
    {
        QVERIFY(service.open(m_ws).ok);
        QString error;
        QVERIFY2(service.addExtraFolder(m_base + QStringLiteral("/data/Lib"), &error), qPrintable(error));
    }

private slots:
    void initTestCase();
    void init();
    void resolve_data();
    void resolve();
    void resolveByAccessAndProtection_data();
    void resolveByAccessAndProtection();
    void foreignPathMapping_data();
    void foreignPathMapping();
    void noWorkspaceOpen();
    void worktreeOverride();
    void agentModeStoreScopes();
    void openAndCloseOnTheBus();
    void openThroughLinkStoresTarget();
    void folderKeepsItsExactNameLocally_data();
    void folderKeepsItsExactNameLocally();
    void failedOpenKeepsLocalWorkspace();
    void openFailures_data();
    void openFailures();
    void remoteWorkspaceLifecycle();
    void sharedBackendOutlivesItsReplacement_data();
    void sharedBackendOutlivesItsReplacement();
    void ignoreReadOnAWorkerOutlivesAClosedRemote();
    void resolveOnAWorkerOutlivesAClosedRemote();
    void fsChangesAreDebounced();
    void burstTellsEveryFolderThatChanged_data();
    void burstTellsEveryFolderThatChanged();
    void floodKeepsTheHistory_data();
    void floodKeepsTheHistory();
    void watchedChangeReachesTheBus();
    void watchKeepsNothingOnTheStandardNumbers_data();
    void watchKeepsNothingOnTheStandardNumbers();
    void extraFolders();
    void replaceAndRemoveExtraFolders();
    void settersAndQueries();
};

// Builds the tree all later rows refer to: plain files first, then links. A failure here makes Qt
// Test skip the test functions, so rows need not check that their fixture exists.
void TestWorkspaceService::initTestCase()
{
    QVERIFY(m_temp.isValid());
    m_settings = std::make_unique<AppSettings>();
    m_base = QDir(m_temp.path()).canonicalPath();
    m_ws = m_base + QStringLiteral("/ws");
    const QString out = m_base + QStringLiteral("/outside");
    QVERIFY(writeFile(m_ws + QStringLiteral("/src/a.cpp")));
    QVERIFY(writeFile(m_ws + QStringLiteral("/file.txt")));
    QVERIFY(writeFile(m_ws + QStringLiteral("/dir with spaces/ünï cødé.txt")));
    QVERIFY(writeFile(m_ws + QStringLiteral("/.vorlex/tool-output/run.txt")));
    QVERIFY(writeFile(out + QStringLiteral("/secret.txt")));
    // These three sit outside the workspace but carry the folder names of places that may be read
    // from outside: tool output, terminals and skills. They catch a resolver that goes by a
    // segment such as "/terminals/" anywhere in a path instead of by the exact known folder.
    QVERIFY(writeFile(out + QStringLiteral("/.vorlex/tool-output/r.txt")));
    QVERIFY(writeFile(out + QStringLiteral("/terminals/t.txt")));
    QVERIFY(writeFile(out + QStringLiteral("/.vorlex/skills/s/SKILL.md")));
    QVERIFY(writeFile(m_base + QStringLiteral("/data/Lib/x.h")));
    // "wsx" begins with the text of the root "ws". A check by plain string prefix, without the
    // slash after the root, would take this file for one inside the workspace.
    QVERIFY(writeFile(m_base + QStringLiteral("/wsx/f.txt")));
    QVERIFY(writeFile(fill(QStringLiteral("{appdata}/terminals/t1.txt"))));
    QVERIFY(writeFile(fill(QStringLiteral("{home}/.vorlex/skills/review/SKILL.md"))));
    // The folder exists but holds no SKILL.md. That lets rows tell "the skill file is there" from
    // "a skill file could be created there".
    QVERIFY(QDir().mkpath(fill(QStringLiteral("{home}/.vorlex/skills/planted"))));

    // The target text is stored as given and need not exist, which the dangling links below depend
    // on. QVERIFY2 leaves just the lambda, so one failed link is recorded while the remaining ones
    // are still made.
    const auto link = [this](const QString &target, const QString &name) {
        QVERIFY2(QFile::link(target, m_ws + QLatin1Char('/') + name), qPrintable(name));
    };
    link(m_ws + QStringLiteral("/src"), QStringLiteral("in"));
    link(out, QStringLiteral("out"));
    // The target does not exist, so canonicalising the link yields nothing and the resolver has to
    // follow the link text itself. Reading the failed lookup as "a new file in the workspace"
    // would let a write through the link land in "outside".
    link(out + QStringLiteral("/new.txt"), QStringLiteral("dangle_out"));
    link(m_ws + QStringLiteral("/dangle_out"), QStringLiteral("dangle_chain"));
    // A relative target counts from the folder holding the link: from "{ws}" the text
    // "../outside/rel.txt" names "{base}/outside/rel.txt". Taken from the process's current
    // directory it would name some other place.
    link(QStringLiteral("../outside/rel.txt"), QStringLiteral("dangle_rel"));
    link(m_ws + QStringLiteral("/src/new.txt"), QStringLiteral("dangle_in"));
    link(m_ws + QStringLiteral("/nodir/x.txt"), QStringLiteral("dangle_nodir"));
    // The target text starts with the workspace root, yet "out" is itself a link, so the real
    // destination is "{base}/outside/new.txt". Following one link and then comparing text is not
    // enough; the parents of the target need resolving too.
    link(m_ws + QStringLiteral("/out/new.txt"), QStringLiteral("dangle_via_out"));
    // The two links point at each other, so following them never reaches a file. Link following
    // must have an end, or the "link loop" row would hang.
    link(m_ws + QStringLiteral("/loop2"), QStringLiteral("loop1"));
    link(m_ws + QStringLiteral("/loop1"), QStringLiteral("loop2"));
}

// Qt Test calls this before each data row, not just once per function, so a row that switches
// protection off cannot change the result of the next one.
void TestWorkspaceService::init()
{
    setProtection(true);
}

// Columns are the text given, the absolute path, the display path and the error code; an empty
// code means success. An empty display path is also what a successful root gives, so it does not
// by itself signal failure.
void TestWorkspaceService::resolve_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("absolute");
    QTest::addColumn<QString>("display");
    QTest::addColumn<QString>("code");

    const QString outside = QStringLiteral("path_outside_workspace");
    const QString notFound = QStringLiteral("path_not_found");
    QTest::newRow("empty input is the root") << "" << "{ws}" << "" << "";
    QTest::newRow("dot is the root") << "." << "{ws}" << "" << "";
    QTest::newRow("slash is the root") << "/" << "{ws}" << "" << "";
    // Blanks belong to the name: the text is not trimmed to ".", and resolves as a new entry
    // called "  .  " right under the root. Compare the row above, where a bare dot is the root.
    QTest::newRow("dot with blanks around it is a name") << "  .  " << "{ws}/  .  " << "  .  " << "";
    QTest::newRow("existing file") << "src/a.cpp" << "{ws}/src/a.cpp" << "src/a.cpp" << "";
    QTest::newRow("new file in existing folder") << "src/b.cpp" << "{ws}/src/b.cpp" << "src/b.cpp" << "";
    // A new file is accepted if its folder exists. "src/b.cpp" passes because "src" is there,
    // while "src/new/a.cpp" fails because "src/new" is not. The code is path_not_found, since the
    // place is inside the workspace.
    QTest::newRow("new file under missing folder") << "src/new/a.cpp" << "" << "" << notFound;
    QTest::newRow("absolute path inside") << "{ws}/src/a.cpp" << "{ws}/src/a.cpp" << "src/a.cpp" << "";
    QTest::newRow("dot-dot out of the root") << "../x" << "" << "" << outside;
    QTest::newRow("dot-dot down and back in") << "src/../src/./a.cpp" << "{ws}/src/a.cpp" << "src/a.cpp" << "";
    // The path steps out of the root and back in. It is judged by where it ends after cleaning, so
    // the mere presence of ".." must not refuse it.
    QTest::newRow("dot-dot through the root name") << "../ws/src/a.cpp" << "{ws}/src/a.cpp" << "src/a.cpp" << "";
    QTest::newRow("absolute dot-dot out") << "{ws}/src/../../outside/secret.txt" << "" << "" << outside;
    QTest::newRow("absolute outside file") << "{base}/outside/secret.txt" << "" << "" << outside;
    QTest::newRow("sibling sharing the root's prefix") << "{base}/wsx/f.txt" << "" << "" << outside;
    QTest::newRow("root in other letter case") << "{base}/WS/src/a.cpp" << "" << "" << outside;
    // The display path names the link's target, "src", not "in". One file reached by two names is
    // thus reported under one name.
    QTest::newRow("link staying inside") << "in" << "{ws}/src" << "src" << "";
    QTest::newRow("file through link staying inside") << "in/a.cpp" << "{ws}/src/a.cpp" << "src/a.cpp" << "";
    QTest::newRow("link leading out") << "out" << "" << "" << outside;
    QTest::newRow("file through link leading out") << "out/secret.txt" << "" << "" << outside;
    QTest::newRow("new file through link leading out") << "out/new.txt" << "" << "" << outside;
    QTest::newRow("dangling link leading out") << "dangle_out" << "" << "" << outside;
    QTest::newRow("dangling relative link leading out") << "dangle_rel" << "" << "" << outside;
    QTest::newRow("dangling link to a dangling link out") << "dangle_chain" << "" << "" << outside;
    QTest::newRow("dangling link through a link out") << "dangle_via_out" << "" << "" << outside;
    QTest::newRow("dangling link staying inside") << "dangle_in" << "{ws}/src/new.txt" << "src/new.txt" << "";
    // The target lies inside the workspace but "{ws}/nodir" does not exist, so this fails as a
    // missing folder. The code differs from the links above on purpose: nothing escapes here.
    QTest::newRow("dangling link into missing folder") << "dangle_nodir" << "" << "" << notFound;
    // A path whose end cannot be found out is refused as outside rather than as missing, so an
    // endless chain of links is never treated as a new file.
    QTest::newRow("link loop") << "loop1" << "" << "" << outside;
    QTest::newRow("spaces and unicode") << "dir with spaces/ünï cødé.txt"
                                        << "{ws}/dir with spaces/ünï cødé.txt"
                                        << "dir with spaces/ünï cødé.txt" << "";
    QTest::newRow("new unicode file") << "dir with spaces/新しい ファイル.txt"
                                      << "{ws}/dir with spaces/新しい ファイル.txt"
                                      << "dir with spaces/新しい ファイル.txt" << "";
    QTest::newRow("path under an existing file") << "file.txt/x" << "{ws}/file.txt/x" << "file.txt/x" << "";
    // "@external/" is a marker for display alone. Given back as input it is an ordinary relative
    // name, so this looks for a folder "{ws}/@external/etc" and finds none, instead of opening
    // "/etc/hosts".
    QTest::newRow("@external text is relative") << "@external/etc/hosts" << "" << "" << notFound;
    QTest::newRow("extra folder file") << "@extra/Lib/x.h" << "{base}/data/Lib/x.h" << "@extra/Lib/x.h" << "";
    // The folder name after "@extra/" is matched without regard to letter case, and the display
    // path returns the folder's real spelling. The prefix itself is exact: "@EXTRA/" in a row
    // below is just a relative name.
    QTest::newRow("extra folder name in other case") << "@extra/LIB/x.h" << "{base}/data/Lib/x.h"
                                                     << "@extra/Lib/x.h" << "";
    QTest::newRow("extra folder itself") << "@extra/Lib" << "{base}/data/Lib" << "@extra/Lib/" << "";
    QTest::newRow("absolute path in extra folder") << "{base}/data/Lib/x.h" << "{base}/data/Lib/x.h"
                                                   << "@extra/Lib/x.h" << "";
    QTest::newRow("unknown extra folder") << "@extra/none/x" << "" << "" << outside;
    QTest::newRow("extra prefix alone") << "@extra/" << "" << "" << outside;
    QTest::newRow("extra prefix in other case is relative") << "@EXTRA/Lib/x.h" << "" << "" << notFound;
    // After "@extra/Lib/" the rest is "/etc/x". It must be joined below the extra folder, giving
    // the missing "{base}/data/Lib/etc", and not be taken as an absolute path of its own.
    QTest::newRow("extra rest with a leading slash stays inside") << "@extra/Lib//etc/x" << "" << "" << notFound;
    QTest::newRow("dot-dot out of an extra folder") << "@extra/Lib/../../outside/secret.txt" << "" << ""
                                                   << outside;
    QTest::newRow("tool output segment outside") << "{base}/outside/.vorlex/tool-output/r.txt" << "" << ""
                                                 << outside;
    QTest::newRow("terminals segment outside") << "{base}/outside/terminals/t.txt" << "" << "" << outside;
    QTest::newRow("skill file outside known folders") << "{base}/outside/.vorlex/skills/s/SKILL.md" << "" << ""
                                                      << outside;
    // The application's own terminals folder may be read although it lies outside the root. The
    // display path puts "@external/" before an absolute path, so two slashes meet:
    // "@external//...".
    QTest::newRow("application terminals folder") << "{appdata}/terminals/t1.txt" << "{appdata}/terminals/t1.txt"
                                                  << "@external/{appdata}/terminals/t1.txt" << "";
    QTest::newRow("user's skills folder") << "{home}/.vorlex/skills/review/SKILL.md"
                                          << "{home}/.vorlex/skills/review/SKILL.md"
                                          << "@external/{home}/.vorlex/skills/review/SKILL.md" << "";
    // The exception covers SKILL.md files and not the rest of the skills folder. The next row adds
    // that the file has to exist already: "planted" has a folder but no SKILL.md, so it gets no
    // exception.
    QTest::newRow("other file in user's skills folder") << "{home}/.vorlex/skills/review/notes.md" << "" << ""
                                                        << outside;
    QTest::newRow("missing skill file in user's skills folder") << "{home}/.vorlex/skills/planted/SKILL.md" << ""
                                                                << "" << outside;
    // A home path and a file URI are the paths they name, judged as such.
    QTest::newRow("skill file through ~") << "~/.vorlex/skills/review/SKILL.md"
                                          << "{home}/.vorlex/skills/review/SKILL.md"
                                          << "@external/{home}/.vorlex/skills/review/SKILL.md" << "";
    QTest::newRow("~ alone is the home folder, outside") << "~" << "" << "" << outside;
    QTest::newRow("other file under ~ is outside") << "~/.vorlex/skills/review/notes.md" << "" << "" << outside;
    // "~" stands for the current user's home folder when alone or followed by a slash. "~root/x"
    // names another user's home and is refused rather than read as a relative name.
    QTest::newRow("another user's home folder") << "~root/x" << "" << "" << outside;
    QTest::newRow("file URI inside") << "file://{ws}/src/a.cpp" << "{ws}/src/a.cpp" << "src/a.cpp" << "";
    QTest::newRow("file URI in capitals") << "FILE://{ws}/src/a.cpp" << "{ws}/src/a.cpp" << "src/a.cpp" << "";
    // An empty host and "localhost" both mean this machine. A URI naming another host, as in a row
    // below, is invalid_path even if its path part lies inside the workspace, because it speaks of
    // a file elsewhere.
    QTest::newRow("file URI of localhost") << "file://localhost{ws}/src/a.cpp" << "{ws}/src/a.cpp" << "src/a.cpp"
                                           << "";
    // Percent codes are decoded before the path is judged, "%20" becoming a blank. The same
    // decoding turns "%00" into a NUL, which is why the encoded NUL has to be refused as well as
    // the raw one below.
    QTest::newRow("file URI, percent-encoded") << "file://{ws}/dir%20with%20spaces" << "{ws}/dir with spaces"
                                               << "dir with spaces" << "";
    QTest::newRow("file URI of the machine's root folder") << "file:///" << "" << "" << outside;
    QTest::newRow("file URI outside") << "file://{base}/outside/secret.txt" << "" << "" << outside;
    QTest::newRow("file URI of another host") << "file://elsewhere.example{ws}/src/a.cpp" << "" << ""
                                              << QStringLiteral("invalid_path");
    QTest::newRow("file URI with an encoded NUL") << "file://{ws}/src/a.cpp%00/x" << "" << ""
                                                  << QStringLiteral("invalid_path");
    // System calls see such a name cut at the NUL: "out" is a link leading out.
    const QString nul(QChar(u'\0'));
    const QString invalid = QStringLiteral("invalid_path");
    QTest::newRow("NUL after a link leading out") << QStringLiteral("out") + nul << "" << "" << invalid;
    QTest::newRow("NUL inside a path") << QStringLiteral("src/a.cpp") + nul + QStringLiteral("/x") << "" << ""
                                       << invalid;
    // This text has length one, so it is not the empty input of the first row and must not resolve
    // to the root.
    QTest::newRow("NUL alone") << nul << "" << "" << invalid;
}

// Runs one row with protection on and read access. The code is compared first, so a failing row
// shows why the service decided as it did before any path difference is reported.
void TestWorkspaceService::resolve()
{
    QFETCH(QString, input);
    QFETCH(QString, absolute);
    QFETCH(QString, display);
    QFETCH(QString, code);
    EventBus bus;
    WorkspaceService service(&bus);
    openWithExtra(service);

    const PathResolveResult result = service.resolvePath(fill(input), PathAccess::Read);
    QCOMPARE(result.code, code);
    QCOMPARE(result.ok, code.isEmpty());
    QCOMPARE(result.absolutePath, fill(absolute));
    QCOMPARE(result.relativePath, fill(display));
    QCOMPARE(result.message.isEmpty(), code.isEmpty());
    // Inputs starting with "@extra/" are left out because the same code can carry another message
    // there, for example "Unknown @extra folder" for a name that is not registered.
    if (code == QLatin1String("path_outside_workspace") && !input.startsWith(QLatin1String("@extra/")))
        QCOMPARE(result.message, QStringLiteral("Path escapes the workspace root"));
}

// Here protection and access vary. The "off" rows all lie outside the root and succeed; the
// "write" rows keep protection on and show which of the readable outside places stay closed to
// writing.
void TestWorkspaceService::resolveByAccessAndProtection_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<bool>("protection");
    QTest::addColumn<bool>("write");
    QTest::addColumn<QString>("absolute");
    QTest::addColumn<QString>("code");
    const QString outside = QStringLiteral("path_outside_workspace");
    QTest::newRow("off: absolute outside file") << "{base}/outside/secret.txt" << false << false
                                                << "{base}/outside/secret.txt" << "";
    QTest::newRow("off: through link leading out") << "out/secret.txt" << false << false
                                                   << "{base}/outside/secret.txt" << "";
    QTest::newRow("off: dangling link leading out") << "dangle_out" << false << false << "{base}/outside/new.txt"
                                                    << "";
    QTest::newRow("off: dot-dot out of the root") << "../outside/secret.txt" << false << false
                                                  << "{base}/outside/secret.txt" << "";
    // With protection off an outside path resolves even if its folder is missing, unlike a new
    // file under a missing folder inside the workspace, which gives path_not_found.
    QTest::newRow("off: missing parent outside") << "{base}/outside/none/x.txt" << false << false
                                                 << "{base}/outside/none/x.txt" << "";
    QTest::newRow("off: writing outside") << "{base}/outside/secret.txt" << false << true
                                          << "{base}/outside/secret.txt" << "";
    // The agent's own files outside the workspace are there to be read back;
    // writing one would plant instructions for every later run.
    QTest::newRow("write: file inside") << "src/a.cpp" << true << true << "{ws}/src/a.cpp" << "";
    QTest::newRow("write: new file inside") << "src/b.cpp" << true << true << "{ws}/src/b.cpp" << "";
    // Tool output inside the root is an ordinary workspace file, so writing is allowed. The
    // read-only rule concerns such files when they lie outside the root.
    QTest::newRow("write: tool output inside the workspace") << "{ws}/.vorlex/tool-output/run.txt" << true << true
                                                             << "{ws}/.vorlex/tool-output/run.txt" << "";
    QTest::newRow("write: user's skill file") << "{home}/.vorlex/skills/review/SKILL.md" << true << true << ""
                                              << outside;
    QTest::newRow("write: new skill beside a user's skill") << "{home}/.vorlex/skills/planted/SKILL.md" << true
                                                            << true << "" << outside;
    QTest::newRow("write: application terminals folder") << "{appdata}/terminals/t1.txt" << true << true << ""
                                                         << outside;
}

void TestWorkspaceService::resolveByAccessAndProtection()
{
    QFETCH(QString, input);
    QFETCH(bool, protection);
    QFETCH(bool, write);
    QFETCH(QString, absolute);
    QFETCH(QString, code);
    EventBus bus;
    WorkspaceService service(&bus);
    QVERIFY(service.open(m_ws).ok);
    // Set after the open on purpose: a service that kept the value it found while opening would
    // fail the "off" rows.
    setProtection(protection);
    const PathResolveResult result =
        service.resolvePath(fill(input), write ? PathAccess::Write : PathAccess::Read);
    QCOMPARE(result.code, code);
    QCOMPARE(result.ok, code.isEmpty());
    QCOMPARE(result.absolutePath, fill(absolute));
    // This block relies on each row without protection landing outside the root. A row that
    // resolves inside would have a plain relative display path and would need its own expectation.
    if (!protection) {
        QCOMPARE(result.relativePath, QStringLiteral("@external/") + fill(absolute));
        QVERIFY(result.relativePath.startsWith(QLatin1String("@external//")));
    }
}

// Covers absolute paths that lie under the process's current directory instead of the workspace.
// Such a path is carried over by its remainder: with the current directory "{base}/tools", the
// input "{base}/tools/src/main.cpp" leaves "src/main.cpp" and resolves to "{ws}/src/main.cpp".
void TestWorkspaceService::foreignPathMapping_data()
{
    QTest::addColumn<QString>("cwd");
    QTest::addColumn<QString>("input");
    QTest::addColumn<bool>("protection");
    QTest::addColumn<QString>("absolute");
    QTest::addColumn<QString>("code");
    const QString outside = QStringLiteral("path_outside_workspace");
    QTest::newRow("existing file under the current directory")
        << "{base}/tools" << "{base}/tools/src/main.cpp" << true << "{ws}/src/main.cpp" << "";
    // "{ws}/lib/only.cpp" does not exist, so the remainder "lib/only.cpp" is searched for as the
    // end of a path and found once, under "deep".
    QTest::newRow("unique deeper match found by search")
        << "{base}/tools" << "{base}/tools/lib/only.cpp" << true << "{ws}/deep/lib/only.cpp" << "";
    QTest::newRow("search match in other letter case")
        << "{base}/tools" << "{base}/tools/LIB/Only.cpp" << true << "{ws}/deep/lib/only.cpp" << "";
    // "dup/x.cpp" exists under both "a" and "b". No candidate is picked by chance: the remainder
    // is taken as a new file "{ws}/dup/x.cpp", whose folder is missing, hence path_not_found.
    QTest::newRow("two matches resolve as a new file")
        << "{base}/tools" << "{base}/tools/dup/x.cpp" << true << "" << "path_not_found";
    // The two copies of "gen/y.cpp" are under "build" and "node_modules", which the search leaves
    // out. It therefore counts zero matches, not two, and ends like the row above.
    QTest::newRow("matches in skipped folders do not count")
        << "{base}/tools" << "{base}/tools/gen/y.cpp" << true << "" << "path_not_found";
    QTest::newRow("new file lands under the root")
        << "{base}/tools" << "{base}/tools/src/fresh.cpp" << true << "{ws}/src/fresh.cpp" << "";
    // Every absolute path lies below "/", so mapping from there would pull any outside file into
    // the workspace. The rows with the home folder, and with a folder above the root, hold the
    // same line for other directories that are too wide.
    QTest::newRow("current directory is the file system root")
        << "/" << "{base}/outside/secret.txt" << true << "" << outside;
    QTest::newRow("file system root with protection off")
        << "/" << "{base}/outside/secret.txt" << false << "{base}/outside/secret.txt" << "";
    QTest::newRow("current directory is home") << "{home}" << "{home}/proj/x.txt" << true << "" << outside;
    QTest::newRow("current directory above the workspace")
        << "{base}" << "{base}/outside/secret.txt" << true << "" << outside;
}

void TestWorkspaceService::foreignPathMapping()
{
    QFETCH(QString, cwd);
    QFETCH(QString, input);
    QFETCH(bool, protection);
    QFETCH(QString, absolute);
    QFETCH(QString, code);
    // Workspace twins of every outside path, so that a wrong mapping would succeed.
    QTemporaryDir temp(TestEnv::root() + QStringLiteral("/map-XXXXXX"));
    // fill() reads m_base and m_ws, so both members are pointed at this row's own tree while it
    // runs.
    const QString saved = m_base;
    const QString savedWs = m_ws;
    m_base = QDir(temp.path()).canonicalPath();
    m_ws = m_base + QStringLiteral("/ws");
    // Runs on an early return from a failed QVERIFY too. Without it the following tests would look
    // for their files in a temporary folder that has been deleted.
    const auto restore = qScopeGuard([&] {
        m_base = saved;
        m_ws = savedWs;
    });
    // "tools/keep" is there so that the folder "tools" exists and can become the current
    // directory. The mapped inputs below it are deliberately absent on disk, as an existing
    // foreign file would be a different case.
    for (const char *rel : {"ws/src/main.cpp", "ws/deep/lib/only.cpp", "ws/a/dup/x.cpp", "ws/b/dup/x.cpp",
                            "ws/build/gen/y.cpp", "ws/node_modules/gen/y.cpp", "ws/outside/secret.txt",
                            "outside/secret.txt", "tools/keep"})
        QVERIFY(writeFile(m_base + QLatin1Char('/') + QLatin1String(rel)));
    QVERIFY(writeFile(fill(QStringLiteral("{ws}/proj/x.txt"))));
    QVERIFY(writeFile(fill(QStringLiteral("{home}/proj/x.txt"))));

    // Declared after the temporary folder and so destroyed before it: the process leaves the
    // folder before the folder is removed.
    CurrentDirGuard cwdGuard;
    QVERIFY(QDir::setCurrent(fill(cwd)));
    setProtection(protection);
    EventBus bus;
    WorkspaceService service(&bus);
    QVERIFY(service.open(m_ws).ok);
    const PathResolveResult result = service.resolvePath(fill(input), PathAccess::Read);
    QCOMPARE(result.code, code);
    QCOMPARE(result.absolutePath, fill(absolute));
    if (result.ok && !protection)
        QCOMPARE(result.relativePath, QStringLiteral("@external/") + fill(absolute));
}

// Without a workspace even a harmless relative name is refused, and both path fields stay empty.
// The null bus is part of the check: a service has to work with nobody listening.
void TestWorkspaceService::noWorkspaceOpen()
{
    WorkspaceService service(nullptr);
    const PathResolveResult result = service.resolvePath(QStringLiteral("a.txt"), PathAccess::Read);
    QVERIFY(!result.ok);
    QCOMPARE(result.code, QStringLiteral("workspace_required"));
    QCOMPARE(result.message, QStringLiteral("Open a workspace first via POST /v1/projects/open"));
    QVERIFY(result.absolutePath.isEmpty() && result.relativePath.isEmpty());
}

// An override points one conversation at a worktree, and ConversationWorkspaceScope binds that
// conversation to the current thread. Path answers then follow the worktree for this thread, while
// the opened workspace itself does not change.
void TestWorkspaceService::worktreeOverride()
{
    const QString worktree = m_ws + QStringLiteral("/.wt/a");
    QVERIFY(writeFile(worktree + QStringLiteral("/only/w.cpp")));
    EventBus bus;
    WorkspaceService service(&bus);
    openWithExtra(service);
    // The path is given with a trailing slash and expected back without one below; the scope's id
    // likewise has blanks around it and still matches "conv-1".
    AgentModeStore::instance()->setWorkspaceOverride(QStringLiteral("conv-1"), worktree + QStringLiteral("/"));
    // The store is one object for the whole process, so an override left behind would leak into
    // later tests. An empty path removes it, and the guard does so after a failed check as well.
    const auto cleanup = qScopeGuard([] { AgentModeStore::instance()->setWorkspaceOverride("conv-1", QString()); });

    {
        ConversationWorkspaceScope scope(QStringLiteral(" conv-1 "));
        QCOMPARE(service.root(), worktree);
        QCOMPARE(service.allRoots(), QStringList{worktree});
        // root() answers for the calling thread, but toJson() still describes the opened
        // workspace. Code that reports identity and code that resolves paths thus see different
        // roots inside a scope.
        QCOMPARE(service.toJson().value("root").toString(), m_ws);
        QVERIFY(service.isOpen());
        const PathResolveResult inWorktree = service.resolvePath(QStringLiteral("only/w.cpp"), PathAccess::Read);
        QVERIFY(inWorktree.ok);
        QCOMPARE(inWorktree.absolutePath, worktree + QStringLiteral("/only/w.cpp"));
        QCOMPARE(inWorktree.relativePath, QStringLiteral("only/w.cpp"));
        // Extra folders belong to the opened workspace. Inside the scope "@extra/Lib" is unknown,
        // and allRoots() above lists the worktree alone.
        const PathResolveResult extra = service.resolvePath(QStringLiteral("@extra/Lib/x.h"), PathAccess::Read);
        QCOMPARE(extra.code, QStringLiteral("path_outside_workspace"));
        QCOMPARE(extra.message, QStringLiteral("Unknown @extra folder"));
        QCOMPARE(service.resolvePath(m_ws + QStringLiteral("/src/a.cpp"), PathAccess::Read).code,
                 QStringLiteral("path_outside_workspace"));
        // The opened workspace's own tool output stays readable from its worktree.
        const PathResolveResult output = service.resolvePath(m_ws + QStringLiteral("/.vorlex/tool-output/run.txt"), PathAccess::Read);
        QVERIFY(output.ok);
        QCOMPARE(output.relativePath, QStringLiteral("@external/") + output.absolutePath);
        QCOMPARE(output.absolutePath, m_ws + QStringLiteral("/.vorlex/tool-output/run.txt"));

        // Another thread without the scope sees the opened workspace.
        const QString otherRoot = QtConcurrent::run([&service] { return service.root(); }).result();
        QCOMPARE(otherRoot, m_ws);
    }
    QCOMPARE(service.root(), m_ws);
    QCOMPARE(service.allRoots(), (QStringList{m_ws, m_base + QStringLiteral("/data/Lib")}));

    // Bound on a worker thread only.
    const PathResolveResult fromWorker = QtConcurrent::run([&service] {
                                             // The scope has to be built inside the job, because
                                             // it binds the thread that constructs it. Built
                                             // around QtConcurrent::run it would bind the main
                                             // thread and the worker would not see the worktree.
                                             ConversationWorkspaceScope scope(QStringLiteral("conv-1"));
                                             return service.resolvePath(QStringLiteral("only/w.cpp"), PathAccess::Read);
                                         }).result();
    QVERIFY(fromWorker.ok);
    QCOMPARE(fromWorker.absolutePath, worktree + QStringLiteral("/only/w.cpp"));
    // Once more on the main thread, now without a scope: "{ws}/only" does not exist, so the
    // failure shows that the worker's binding stayed on its own thread.
    QCOMPARE(service.resolvePath(QStringLiteral("only/w.cpp"), PathAccess::Read).code, QStringLiteral("path_not_found"));

    // An override also serves a thread while no workspace is open.
    service.close();
    ConversationWorkspaceScope scope(QStringLiteral("conv-1"));
    QVERIFY(service.resolvePath(QStringLiteral("only/w.cpp"), PathAccess::Read).ok);
}

void TestWorkspaceService::agentModeStoreScopes()
{
    AgentModeStore *store = AgentModeStore::instance();
    QCOMPARE(store, AgentModeStore::instance());
    // An id of blanks alone is no conversation. The next line shows the cleaning of a valid entry:
    // id " a " is stored as "a" and the path "/wt/a/./b/" as "/wt/a/b". The folders need not exist
    // for the store.
    store->setWorkspaceOverride(QStringLiteral("  "), QStringLiteral("/x"));
    store->setWorkspaceOverride(QStringLiteral(" a "), QStringLiteral("/wt/a/./b/"));
    store->setWorkspaceOverride(QStringLiteral("b"), QStringLiteral("/wt/b"));
    // A folder's name is exact: the one ending in a blank is not "/wt/c".
    store->setWorkspaceOverride(QStringLiteral("c"), QStringLiteral("/wt/c "));
    // Three overrides are stored, yet without a scope on this thread none of them applies.
    QCOMPARE(store->scopedWorkspaceOverride(), QString());
    {
        ConversationWorkspaceScope blank(QStringLiteral("c"));
        QCOMPARE(store->scopedWorkspaceOverride(), QStringLiteral("/wt/c "));
    }
    {
        ConversationWorkspaceScope outer(QStringLiteral("a"));
        QCOMPARE(store->scopedWorkspaceOverride(), QStringLiteral("/wt/a/b"));
        {
            // Scopes nest: the inner one hides the outer, and its end brings the outer binding
            // back. They must therefore end in the reverse order of their start, which local
            // objects guarantee.
            ConversationWorkspaceScope inner(QStringLiteral("b"));
            QCOMPARE(store->scopedWorkspaceOverride(), QStringLiteral("/wt/b"));
        }
        QCOMPARE(store->scopedWorkspaceOverride(), QStringLiteral("/wt/a/b"));
        // The path is looked up when asked for, not when the scope begins. Removing the override
        // while the scope lives takes effect at once, and the scope then yields an empty path.
        store->setWorkspaceOverride(QStringLiteral("a"), QString());
        QCOMPARE(store->scopedWorkspaceOverride(), QString());
    }
    QCOMPARE(ConversationWorkspaceScope::currentConversationId(), QString());
    store->setWorkspaceOverride(QStringLiteral("b"), QString());
}

void TestWorkspaceService::openAndCloseOnTheBus()
{
    EventBus bus;
    WorkspaceService service(&bus);
    QSignalSpy changed(&service, &WorkspaceService::workspaceChanged);
    QSignalSpy logLines(AppLog::instance(), &AppLog::lineAppended);
    QVERIFY(!service.isOpen());
    // A closed service still gives all the keys, with empty texts and all capabilities off, so
    // readers of the JSON need not test whether a key is present.
    QCOMPARE(service.toJson(), (QJsonObject{{"open", false}, {"root", ""}, {"uri", ""}, {"authority", ""},
                                            {"scheme", ""}, {"capabilities", allCapabilities(false)}}));

    // Blanks around a path given as text are dropped. A folder whose own name ends in a blank is
    // therefore opened by handle, as folderKeepsItsExactNameLocally() does.
    const WorkspaceOpenResult opened = service.open(QStringLiteral("  %1  ").arg(m_ws));
    QVERIFY(opened.ok);
    QCOMPARE(opened.root, m_ws);
    QCOMPARE(opened.uri, WorkspaceHandle::fromLocalPath(m_ws).uri());
    QVERIFY(opened.uri.startsWith(QLatin1String("local:///")));
    QCOMPARE(opened.scheme, QStringLiteral("local"));
    QVERIFY(opened.authority.isEmpty() && opened.code.isEmpty());
    QCOMPARE(changed.count(), 1);
    QCOMPARE(service.fileBackend()->root(), m_ws);
    QVERIFY(service.hasCapability(WorkspaceCapability::Git));
    // One object serves for both toJson() and the payload of workspace.opened, which ties the two
    // together: a field added to one must also appear in the other.
    const QJsonObject identity{{"open", true},      {"root", m_ws},   {"uri", opened.uri},
                               {"authority", ""},   {"scheme", "local"}, {"capabilities", allCapabilities(true)}};
    QCOMPARE(service.toJson(), identity);
    const QList<BusEvent> openedEvents = eventsOfType(bus, QStringLiteral("workspace.opened"));
    QCOMPARE(openedEvents.size(), 1);
    QCOMPARE(openedEvents.first().payload, identity);
    QVERIFY(openedEvents.first().taskId.isEmpty());
    bool logged = false;
    // The path is matched by its last 120 characters, so a log line that keeps just the tail of a
    // long root still passes. For a shorter root right(120) returns the whole text.
    for (const QList<QVariant> &line : std::as_const(logLines))
        logged = logged
            || line.at(1).toString().contains(QStringLiteral("workspace.open local root=") + m_ws.right(120));
    QVERIFY(logged);

    // Set just before the close to show that close() forgets them. If they lived on, the next
    // workspace would start with the index state and shell of the previous one.
    service.setCodebaseIndexHint({true, true, 12});
    service.setAgentExecutionEnvironment(QStringLiteral(" Linux "), QStringLiteral(" bash "));
    service.close();
    QVERIFY(!service.isOpen());
    QCOMPARE(changed.count(), 2);
    QVERIFY(service.fileBackend()->root().isEmpty());
    QCOMPARE(service.codebaseIndexHint(), CodebaseIndexHint());
    QVERIFY(!service.hasAgentExecutionEnvironment());
    QVERIFY(service.capabilities() == WorkspaceCapabilities::none());
    QVERIFY(service.handle().isEmpty());
    const QList<BusEvent> closedEvents = eventsOfType(bus, QStringLiteral("workspace.closed"));
    QCOMPARE(closedEvents.size(), 1);
    // The closing event still names the root and URI that were open, though "open" is false and
    // the capabilities are off. By then the service is empty, so listeners can learn from this
    // payload alone which workspace went away.
    QCOMPARE(closedEvents.first().payload,
             (QJsonObject{{"open", false}, {"root", m_ws}, {"uri", opened.uri}, {"authority", ""},
                          {"scheme", "local"}, {"capabilities", allCapabilities(false)}}));

    // Closing a closed service does nothing visible: no signal and no event, hence the unchanged
    // sequence number.
    const qint64 seq = bus.latestSeq();
    service.close();
    QCOMPARE(changed.count(), 2);
    QCOMPARE(bus.latestSeq(), seq);
}

// Opening through a link stores the real folder in the root, the handle and the URI. Keeping the
// link's path would make canonical file paths look as if they lay outside the root.
void TestWorkspaceService::openThroughLinkStoresTarget()
{
    const QString link = m_base + QStringLiteral("/ws-link");
    QVERIFY(QFile::exists(link) || QFile::link(m_ws, link));
    WorkspaceService service(nullptr);
    const WorkspaceOpenResult result = service.open(WorkspaceHandle::fromLocalPath(link).uri());
    QVERIFY(result.ok);
    QCOMPARE(result.root, m_ws);
    QCOMPARE(service.handle().path, m_ws);
    QCOMPARE(service.handle().uri(), result.uri);
}

void TestWorkspaceService::folderKeepsItsExactNameLocally_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("sibling");
    // The sibling is the name a trimming step would produce. Because it exists, trimming would not
    // fail but would quietly open the wrong folder, which the comparison of roots then exposes.
    QTest::newRow("blank at the end, beside one without") << "trail " << "trail";
    QTest::newRow("line breaks inside and at the end, beside one without") << "a\nb\n" << "a\nb";
}

// Through the open, the path gate, a listing, a read and a write, the folder
// and its entries keep their names byte for byte; the sibling stays untouched.
void TestWorkspaceService::folderKeepsItsExactNameLocally()
{
    QFETCH(QString, name);
    QFETCH(QString, sibling);
    // Gives the rows separate parents by the first letter of the tag: "blank..." uses "exact-1"
    // and "line breaks..." uses "exact-2". A further row not starting with "b" would share
    // "exact-2".
    const QString parent = m_base + QStringLiteral("/exact-") + QString::number(QTest::currentDataTag()[0] == 'b' ? 1 : 2);
    const QString folder = parent + QLatin1Char('/') + name;
    const QString twin = parent + QLatin1Char('/') + sibling;
    QVERIFY(QDir().mkpath(twin));
    QVERIFY(writeFile(folder + QLatin1Char('/') + name));
    WorkspaceService service(nullptr);
    // Uses the overload taking a handle, which carries the exact path. The text form drops outer
    // blanks, so "trail " could turn into its sibling.
    const WorkspaceOpenResult opened = service.open(WorkspaceHandle::fromLocalPath(folder));
    QVERIFY2(opened.ok, qPrintable(opened.message));
    QCOMPARE(opened.root, folder);
    QCOMPARE(service.handle().path, folder);
    const PathResolveResult entry = service.resolvePath(name, PathAccess::Read);
    QVERIFY2(entry.ok, qPrintable(entry.message));
    QCOMPARE(entry.absolutePath, folder + QLatin1Char('/') + name);
    QCOMPARE(entry.relativePath, name);
    IFileBackend *backend = service.fileBackend();
    FileIoResult io;
    const QList<FileListEntry> listed = backend->list(folder, {}, &io);
    QVERIFY(io.ok);
    QCOMPARE(listed.size(), 1);
    QCOMPARE(listed.at(0).name, name);
    QCOMPARE(listed.at(0).path, entry.absolutePath);
    // Adding "new" puts the blank or line break in the middle, as in "trail new", so this row
    // checks a fresh name in the folder as well as the folder's own last character.
    const PathResolveResult fresh = service.resolvePath(name + QStringLiteral("new"), PathAccess::Write);
    QVERIFY2(fresh.ok, qPrintable(fresh.message));
    QCOMPARE(fresh.absolutePath, folder + QLatin1Char('/') + name + QStringLiteral("new"));
    QVERIFY(backend->write(fresh.absolutePath, "written", IFileBackend::WriteMode::Truncate).ok);
    QCOMPARE(backend->read(fresh.absolutePath, 0, -1).data, QByteArray("written"));
    // Hidden entries are included so that nothing written to the wrong folder, such as a dot-named
    // temporary file, goes unseen.
    QCOMPARE(QDir(twin).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
}

// An open that fails must be as if it never happened: same root, extra folders and backend object,
// with no signal and no event. The input is a file, which exists but is not a directory.
void TestWorkspaceService::failedOpenKeepsLocalWorkspace()
{
    EventBus bus;
    WorkspaceService service(&bus);
    openWithExtra(service);
    IFileBackend *backend = service.fileBackend();
    QSignalSpy changed(&service, &WorkspaceService::workspaceChanged);
    const qint64 seq = bus.latestSeq();

    const WorkspaceOpenResult failed = service.open(m_ws + QStringLiteral("/file.txt"));
    QVERIFY(!failed.ok);
    QCOMPARE(failed.code, QStringLiteral("workspace_not_found"));
    QCOMPARE(failed.message, QStringLiteral("Path must be an existing directory"));
    QVERIFY(failed.root.isEmpty() && failed.uri.isEmpty() && failed.scheme.isEmpty());
    QCOMPARE(service.root(), m_ws);
    QCOMPARE(service.extraFolders(), QStringList{m_base + QStringLiteral("/data/Lib")});
    QCOMPARE(service.fileBackend(), backend);
    QCOMPARE(backend->root(), m_ws);
    // The backend still accepts the extra folder after its root came back.
    QVERIFY(backend->read(m_base + QStringLiteral("/data/Lib/x.h"), 0, -1).ok);
    // The backend keeps its own boundary besides the path resolver. This shows that restoring the
    // extra folder did not widen it to everything.
    QCOMPARE(backend->stat(m_base + QStringLiteral("/outside/secret.txt")).errorCode,
             QStringLiteral("path_outside_workspace"));
    QCOMPARE(changed.count(), 0);
    QCOMPARE(bus.latestSeq(), seq);
}

void TestWorkspaceService::openFailures_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("code");
    QTest::newRow("empty text") << "  " << "invalid_path";
    QTest::newRow("missing folder") << "{base}/nothing-here" << "workspace_not_found";
    // The URI is well formed, but plain open() has no connection to serve it with; openSsh() is
    // the call that brings a backend along. It is told apart from an unknown scheme, which is
    // invalid_uri.
    QTest::newRow("ssh uri needs a tunnel") << "ssh+dev@box:///home/dev/p" << "tunnel_required";
    QTest::newRow("unknown uri scheme") << "ftp://host/x" << "invalid_uri";
}

void TestWorkspaceService::openFailures()
{
    QFETCH(QString, input);
    QFETCH(QString, code);
    EventBus bus;
    WorkspaceService service(&bus);
    QSignalSpy changed(&service, &WorkspaceService::workspaceChanged);
    const WorkspaceOpenResult result = service.open(fill(input));
    QVERIFY(!result.ok);
    QCOMPARE(result.code, code);
    QVERIFY(!result.message.isEmpty());
    QVERIFY(!service.isOpen());
    QCOMPARE(changed.count(), 0);
    // A fresh bus starts at 0, so this proves that no event of any type was published, not just
    // that no workspace.opened was.
    QCOMPARE(bus.latestSeq(), 0);
    QVERIFY(!service.fileBackend()->isRemote());
}

void TestWorkspaceService::sharedBackendOutlivesItsReplacement_data()
{
    QTest::addColumn<bool>("destroyService");
    QTest::newRow("backend replaced") << false;
    QTest::newRow("service destroyed") << true;
}

// A worker on another thread holds the backend it was given; a replacement
// of the backend, or the end of the service, must not delete it under it.
void TestWorkspaceService::sharedBackendOutlivesItsReplacement()
{
    QFETCH(bool, destroyService);
    EventBus bus;
    auto service = std::make_unique<WorkspaceService>(&bus);
    // Created without a parent. openSsh() makes the service its owner, so the test must not delete
    // it itself.
    auto *remote = new RemoteStandIn;
    QVERIFY(remote->tree().mkdir(QStringLiteral("/home/dev/p"), true).ok);
    const WorkspaceHandle handle{WorkspaceScheme::Ssh, QStringLiteral("dev@box"), QStringLiteral("/home/dev/p")};
    QVERIFY(service->openSsh(handle, remote).ok);
    // Stands for the worker's handle and is the reason the backend has to survive. The QPointer
    // two lines on only observes deletion and keeps nothing alive.
    std::shared_ptr<IFileBackend> held = service->sharedFileBackend();
    QCOMPARE(held.get(), remote);
    QPointer<IFileBackend> watch = remote;

    if (destroyService)
        service.reset();
    else
        service->close(); // back to a local backend
    // Carries out deletions queued with deleteLater(). Otherwise the backend might look alive
    // merely because its deletion had not been processed yet, and the next check would prove
    // nothing.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(!watch.isNull());
    // The lambda takes its own copy of the shared pointer, as a real worker would, and writes
    // after the service has let the backend go.
    const FileIoResult written = QtConcurrent::run([held] {
        return held->write(QStringLiteral("/home/dev/p/late.txt"), "late", IFileBackend::WriteMode::Atomic);
    }).result();
    QVERIFY2(written.ok, qPrintable(written.message));
    QVERIFY(held->exists(QStringLiteral("/home/dev/p/late.txt")));

    // The last handle lets it go.
    held.reset();
    // Polled with the event loop running, since the final deletion may be queued rather than
    // happen inside reset().
    QTRY_VERIFY(watch.isNull());
    if (service) {
        QVERIFY(service->sharedFileBackend());
        QCOMPARE(service->sharedFileBackend().get(), service->fileBackend());
        QVERIFY(!service->fileBackend()->isRemote());
    }
}

// The ignore files of a remote workspace are read on worker threads (index,
// search): the remote closing meanwhile must not delete the backend under the read.
void TestWorkspaceService::ignoreReadOnAWorkerOutlivesAClosedRemote()
{
    EventBus bus;
    WorkspaceService service(&bus);
    ReadGate gate;
    // .ignore: read in a repository or not.
    QVERIFY(openHeldRemote(service, &gate, QStringLiteral(".ignore"), "secret.txt\n"));
    // The job is started first and the workspace closed while its read is under way. Taking
    // result() before the close would wait for the read to end, and the overlap under test would
    // be gone.
    QFuture<IgnoreMatcher> loaded = QtConcurrent::run([&service] { return PrefRuntime::loadWorkspaceIgnore(&service); });
    const HeldClose closed = closeWhileReadHeld(service, &gate);
    const IgnoreMatcher ignore = loaded.result();
    // Makes sure that the read had really begun by the time of the close. Without this check the
    // test could pass with the two running one after the other.
    QVERIFY(closed.entered);
    QVERIFY(!closed.goneDuringRead);
    QVERIFY(ignore.ignores(QStringLiteral("secret.txt"), false));
    QTRY_VERIFY_WITH_TIMEOUT(gate.backendGone, 10000);
}

// Tools and pool jobs resolve paths off the GUI thread; the stat that the
// resolver makes must still reach the backend it started on.
void TestWorkspaceService::resolveOnAWorkerOutlivesAClosedRemote()
{
    HeldWorkspace held(HeldCall::Stat);
    QVERIFY(held.open(QStringLiteral("a.txt"), "kept\n"));
    WorkspaceService &service = held.workspace;
    ReadGate &gate = held.gate;
    QFuture<PathResolveResult> resolved = QtConcurrent::run(
        [&service] { return service.resolvePath(QStringLiteral("a.txt"), PathAccess::Read); });
    const HeldClose closed = closeWhileReadHeld(service, &gate);
    // The workspace is closed by now, yet the answer must still be the remote path: a resolve
    // finishes against the workspace it started on instead of failing halfway.
    const PathResolveResult result = resolved.result();
    QVERIFY(closed.entered);
    QVERIFY(!closed.goneDuringRead);
    QVERIFY2(result.ok, qPrintable(result.message));
    QCOMPARE(result.absolutePath, QStringLiteral("/home/dev/p/a.txt"));
    QTRY_VERIFY_WITH_TIMEOUT(gate.backendGone, 10000);
}

void TestWorkspaceService::remoteWorkspaceLifecycle()
{
    EventBus bus;
    WorkspaceService service(&bus);
    QVERIFY(service.open(m_ws).ok);
    // A QPointer turns null when its object is deleted, which lets the test see that the local
    // backend is gone once the remote one takes its place.
    QPointer<IFileBackend> local = service.fileBackend();
    const WorkspaceHandle handle{WorkspaceScheme::Ssh, QStringLiteral("dev@box"), QStringLiteral("/home/dev/p")};

    QCOMPARE(service.openSsh(WorkspaceHandle::fromLocalPath(m_ws), new RemoteStandIn(&service)).code,
             QStringLiteral("invalid_path"));
    QCOMPARE(service.openSsh(handle, nullptr).code, QStringLiteral("tunnel_required"));

    auto *remote = new RemoteStandIn;
    QVERIFY(remote->tree().mkdir(QStringLiteral("/home/dev/p/src"), true).ok);
    QVERIFY(remote->tree().write(QStringLiteral("/home/dev/p/src/m.c"), "int", IFileBackend::WriteMode::Truncate).ok);
    const WorkspaceOpenResult opened = service.openSsh(handle, remote);
    QVERIFY2(opened.ok, qPrintable(opened.message));
    QCOMPARE(opened.scheme, QStringLiteral("ssh"));
    QCOMPARE(opened.authority, QStringLiteral("dev@box"));
    QCOMPARE(opened.uri, handle.uri());
    QCOMPARE(service.fileBackend(), remote);
    QCOMPARE(remote->parent(), &service);
    QCOMPARE(service.capabilities(), WorkspaceCapabilities::sshDefaults());
    QTRY_VERIFY(local.isNull());
    QCOMPARE(eventsOfType(bus, QStringLiteral("workspace.opened")).last().payload.value("scheme").toString(),
             QStringLiteral("ssh"));
    service.setTunneledApiEndpoint(QStringLiteral("  "), 41000, QStringLiteral("tok"));
    QCOMPARE(service.tunneledApiHost(), QStringLiteral("127.0.0.1"));
    QVERIFY(service.hasTunneledApiEndpoint());
    const PathResolveResult remotePath = service.resolvePath(QStringLiteral("src/m.c"), PathAccess::Read);
    QVERIFY(remotePath.ok);
    QCOMPARE(remotePath.absolutePath, QStringLiteral("/home/dev/p/src/m.c"));

    // Failed opens leave the remote workspace whole: root, handle, capabilities, backend, tunnel.
    const auto expectRemoteIntact = [&] {
        QCOMPARE(service.root(), QStringLiteral("/home/dev/p"));
        QCOMPARE(service.handle(), handle);
        QCOMPARE(service.capabilities(), WorkspaceCapabilities::sshDefaults());
        QCOMPARE(service.fileBackend(), remote);
        QCOMPARE(remote->root(), QStringLiteral("/home/dev/p"));
        QVERIFY(service.hasTunneledApiEndpoint());
    };
    QCOMPARE(service.open(m_base + QStringLiteral("/nothing-here")).code, QStringLiteral("workspace_not_found"));
    expectRemoteIntact();
    // Its tree is empty, so the open fails. The service still takes charge of the backend handed
    // to it and deletes it, which is why callers must not use or delete it afterwards.
    QPointer<RemoteStandIn> failing = new RemoteStandIn;
    QCOMPARE(service.openSsh(handle, failing).code, QStringLiteral("workspace_not_found"));
    expectRemoteIntact();
    QTRY_VERIFY(failing.isNull());
    QCOMPARE(service.openSsh(WorkspaceHandle{WorkspaceScheme::Ssh, "dev@box", "/home/dev/p/src/m.c"}, remote).code,
             QStringLiteral("workspace_not_found"));
    expectRemoteIntact();

    // A local open replaces the remote backend and forgets the tunnel.
    QPointer<IFileBackend> remoteGuard = remote;
    QVERIFY(service.open(m_ws).ok);
    QVERIFY(!service.fileBackend()->isRemote());
    QCOMPARE(service.fileBackend()->root(), m_ws);
    QVERIFY(!service.hasTunneledApiEndpoint());
    QTRY_VERIFY(remoteGuard.isNull());

    // Closing a remote workspace brings a fresh local backend.
    auto *second = new RemoteStandIn;
    QVERIFY(second->tree().mkdir(QStringLiteral("/w"), true).ok);
    QVERIFY(service.openSsh(WorkspaceHandle{WorkspaceScheme::Ssh, "dev@box", "/w"}, second).ok);
    service.setTunneledApiEndpoint(QStringLiteral("127.0.0.1"), 41001, QStringLiteral("tok"));
    service.close();
    QVERIFY(service.fileBackend() != second);
    QVERIFY(!service.fileBackend()->isRemote());
    QVERIFY(!service.hasTunneledApiEndpoint());
    QCOMPARE(eventsOfType(bus, QStringLiteral("workspace.closed")).last().payload.value("uri").toString(),
             QStringLiteral("ssh+dev@box:///w"));
}

// Feeds changes into the backend by hand, so no file has to exist and the order is known. The
// expected totals run on through the test because fsEvents() reads the whole history: 2, 3, 4,
// then 5.
void TestWorkspaceService::fsChangesAreDebounced()
{
    EventBus bus;
    WorkspaceService service(&bus);
    QVERIFY(service.open(m_ws).ok);
    IFileBackend *backend = service.fileBackend();
    const auto fsEvents = [&bus] { return eventsOfType(bus, QStringLiteral("workspace.fs_changed")); };

    // A burst: each path once, in the order first changed.
    backend->emitEntryChanged(m_ws + QStringLiteral("/a.txt"));
    backend->emitEntryChanged(m_ws + QStringLiteral("/src/a.cpp"));
    backend->emitEntryChanged(m_ws + QStringLiteral("/a.txt"));
    // Three changes go in, "a.txt" twice, and two events come out. The emits happen without
    // returning to the event loop, so they belong to one burst.
    QTRY_COMPARE_WITH_TIMEOUT(fsEvents().size(), 2, 10000);
    QCOMPARE(fsEvents().at(0).payload,
             (QJsonObject{{"path", "a.txt"}, {"absolute_path", m_ws + QStringLiteral("/a.txt")}}));
    QCOMPARE(fsEvents().at(1).payload,
             (QJsonObject{{"path", "src/a.cpp"}, {"absolute_path", m_ws + QStringLiteral("/src/a.cpp")}}));

    // The next change is its own event: the burst above produced exactly two.
    backend->emitEntryChanged(m_ws);
    QTRY_COMPARE_WITH_TIMEOUT(fsEvents().size(), 3, 10000);
    // The workspace folder itself is told as the empty path, the same form resolvePath() uses for
    // the root.
    QCOMPARE(fsEvents().at(2).payload.value("path").toString(), QString());

    const QString extra = m_base + QStringLiteral("/data/Lib/x.h");
    // Emitted from a worker thread, as a backend may do. The wait below polls instead of blocking,
    // so this thread goes on handling events that the hand-over may need.
    const QFuture<void> emitted = QtConcurrent::run([backend, extra] { backend->emitEntryChanged(extra); });
    QTRY_VERIFY(emitted.isFinished());
    QTRY_COMPARE_WITH_TIMEOUT(fsEvents().size(), 4, 10000);
    // No extra folder was added in this test, so the file lies outside the root. It has no
    // relative form, and both fields carry the absolute path.
    QCOMPARE(fsEvents().at(3).payload, (QJsonObject{{"path", extra}, {"absolute_path", extra}}));

    // Installing the current backend again keeps it and its binding.
    service.setFileBackend(backend);
    QCOMPARE(service.fileBackend(), backend);
    backend->emitEntryChanged(m_ws + QStringLiteral("/one"));
    QTRY_COMPARE_WITH_TIMEOUT(fsEvents().size(), 5, 10000);
    QCOMPARE(fsEvents().at(4).payload.value("path").toString(), QStringLiteral("one"));
}

// "written" lists files in writing order; "told" lists the folders that must be reported at least.
// The order of the reports and further reports are not checked, since a real file system watch may
// deliver them differently.
void TestWorkspaceService::burstTellsEveryFolderThatChanged_data()
{
    QTest::addColumn<QStringList>("written");
    QTest::addColumn<QStringList>("told");
    // Folders told by the watch; the last change of a burst must not hide the others.
    QTest::newRow("two folders, one file each")
        << QStringList{QStringLiteral("src/lib/a.cpp"), QStringLiteral("docs/b.md")}
        << QStringList{QStringLiteral("src/lib"), QStringLiteral("docs")};
    QTest::newRow("many files in one folder, then the open folder")
        << QStringList{QStringLiteral("src/lib/1"), QStringLiteral("src/lib/2"), QStringLiteral("src/lib/3"),
                       QStringLiteral("top.txt")}
        << QStringList{QStringLiteral("src/lib"), QString()};
    // "docs" changes, then "src/lib", then "docs" again. Remembering just the latest folder would
    // lose "src/lib".
    QTest::newRow("the same folder again after another")
        << QStringList{QStringLiteral("docs/b.md"), QStringLiteral("src/lib/a.cpp"), QStringLiteral("docs/c.md")}
        << QStringList{QStringLiteral("src/lib"), QStringLiteral("docs")};
}

// The real watch on real folders: what a host tells its clients of one
// burst of writes.
void TestWorkspaceService::burstTellsEveryFolderThatChanged()
{
    QFETCH(QStringList, written);
    QFETCH(QStringList, told);
    QTemporaryDir temp(TestEnv::root() + QStringLiteral("/burst-XXXXXX"));
    const QString root = QDir(temp.path()).canonicalPath();
    for (const QString &folder : {QStringLiteral("src/lib"), QStringLiteral("docs")})
        QVERIFY(QDir().mkpath(root + QLatin1Char('/') + folder));
    EventBus bus;
    WorkspaceService service(&bus);
    QVERIFY(service.open(root).ok);
    // Each folder gets its own watch, including the two below the root, and all are in place
    // before the first write.
    for (const QString &folder : {QString(), QStringLiteral("src/lib"), QStringLiteral("docs")})
        QVERIFY(service.fileBackend()->watch(folder.isEmpty() ? root : root + QLatin1Char('/') + folder).ok);
    for (const QString &rel : std::as_const(written))
        QVERIFY(writeFile(root + QLatin1Char('/') + rel));
    // A filter that keeps folders and drops the reports of single files. The null QString() for
    // the root matches the payload's empty text, because Qt compares the two as equal.
    const QStringList kinds{QString(), QStringLiteral("src"), QStringLiteral("src/lib"), QStringLiteral("docs")};
    const auto folders = [&bus, &kinds] {
        QStringList seen;
        for (const BusEvent &event : eventsOfType(bus, QStringLiteral("workspace.fs_changed"))) {
            const QString path = event.payload.value("path").toString();
            if (kinds.contains(path) && !seen.contains(path))
                seen << path;
        }
        return seen;
    };
    // Tests for a subset: each expected folder must have been seen, in any order. It is evaluated
    // again on each poll, so reports arriving in several bursts add up.
    const auto hasAll = [&] {
        const QStringList seen = folders();
        return std::all_of(told.cbegin(), told.cend(), [&seen](const QString &f) { return seen.contains(f); });
    };
    QTRY_VERIFY2_WITH_TIMEOUT(hasAll(), qPrintable(folders().join(QLatin1Char(','))), 10000);
}

void TestWorkspaceService::floodKeepsTheHistory_data()
{
    QTest::addColumn<int>("files");
    QTest::addColumn<int>("folders");
    // A build or a checkout writing more files at once than the bus keeps
    // events; the folders must still be told.
    QTest::newRow("one folder, more than the history") << EventBus::kHistoryLimit + 200 << 1;
    // The total matters, not the share of one folder: with a limit of 1000 this would be 333 + 100
    // = 433 files in each folder, 1299 in all, so one event for each file would overflow the
    // history.
    QTest::newRow("three folders, the history among them") << EventBus::kHistoryLimit / 3 + 100 << 3;
    QTest::newRow("a few files stay told each") << 5 << 2;
}

// What a host's clients read back of its history: a flood on disk must not
// push out what was published before it (a question waiting for a client).
void TestWorkspaceService::floodKeepsTheHistory()
{
    QFETCH(int, files);
    QFETCH(int, folders);
    QTemporaryDir temp(TestEnv::root() + QStringLiteral("/flood-XXXXXX"));
    const QString root = QDir(temp.path()).canonicalPath();
    EventBus bus;
    WorkspaceService service(&bus);
    QVERIFY(service.open(root).ok);
    QStringList dirs;
    for (int f = 0; f < folders; ++f) {
        dirs << root + QStringLiteral("/out%1").arg(f);
        QVERIFY(QDir().mkpath(dirs.last()));
        QVERIFY(service.fileBackend()->watch(dirs.last()).ok);
    }
    // Lets notices already waiting from the setup be delivered before the marker event below, so
    // that they count as earlier history.
    QCoreApplication::processEvents();
    // Stands for something a client still has to read. It is the oldest event that matters here,
    // so it would be among the first to drop out if the flood filled the history.
    bus.publish(QStringLiteral("permission.requested"), QStringLiteral("task-1"), QJsonObject{{"id", "ask-1"}});
    const qint64 before = bus.latestSeq();
    for (int f = 0; f < folders; ++f) {
        for (int i = 0; i < files; ++i)
            QVERIFY(writeFile(dirs.at(f) + QStringLiteral("/o%1.o").arg(i)));
    }
    // Looks just at events after the marker and at the watched folders themselves; a set is used
    // because a folder may be told more than once during a long flood.
    const auto toldFolders = [&] {
        QSet<QString> seen;
        for (const BusEvent &event : bus.eventsAfter(before, EventBus::kHistoryLimit)) {
            const QString path = event.payload.value("absolute_path").toString();
            if (event.type == QLatin1String("workspace.fs_changed") && dirs.contains(path))
                seen.insert(path);
        }
        return seen.size();
    };
    QTRY_COMPARE_WITH_TIMEOUT(toldFolders(), folders, 20000);
    // Each small burst's files are told by name, as before.
    if (files * folders < 64) {
        // For the row with 5 * 2 = 10 files. One file of the first folder is enough to show that
        // small bursts are still told by name and not just by folder.
        const auto toldFile = [&] {
            const QList<BusEvent> told = eventsOfType(bus, QStringLiteral("workspace.fs_changed"));
            return std::any_of(told.cbegin(), told.cend(), [&](const BusEvent &e) {
                return e.payload.value("absolute_path").toString() == dirs.first() + QStringLiteral("/o0.o");
            });
        };
        QTRY_VERIFY_WITH_TIMEOUT(toldFile(), 10000);
    }
    // The marker must still be in the history, exactly once. Had the flood pushed it out, the list
    // would be empty.
    const QList<BusEvent> asks = eventsOfType(bus, QStringLiteral("permission.requested"));
    QCOMPARE(asks.size(), 1);
}

// Runs the whole chain with nothing emitted by hand: a file written to disk, the backend's watch,
// the service, then the bus.
void TestWorkspaceService::watchedChangeReachesTheBus()
{
    QTemporaryDir temp(TestEnv::root() + QStringLiteral("/watch-XXXXXX"));
    const QString root = QDir(temp.path()).canonicalPath();
    EventBus bus;
    WorkspaceService service(&bus);
    QVERIFY(service.open(root).ok);
    QVERIFY(service.fileBackend()->watch(root).ok);
    QVERIFY(writeFile(root + QStringLiteral("/new.txt")));
    // The file and its folder, the open folder as the empty path.
    const auto told = [&bus, &root](const QString &absolute, const QString &relative) {
        const QList<BusEvent> events = eventsOfType(bus, QStringLiteral("workspace.fs_changed"));
        // Both fields must match within one event. Checking them apart could pass by joining the
        // path of one event with the absolute path of another.
        return std::any_of(events.cbegin(), events.cend(), [&](const BusEvent &event) {
            return event.payload.value("absolute_path").toString() == absolute
                && event.payload.value("path").toString() == relative;
        });
    };
    QTRY_VERIFY_WITH_TIMEOUT(told(root, QString()), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(told(root + QStringLiteral("/new.txt"), QStringLiteral("new.txt")), 10000);
}

void TestWorkspaceService::watchKeepsNothingOnTheStandardNumbers_data()
{
    // Holds the descriptor numbers to close: 0 is standard input, 1 standard output, 2 standard
    // error.
    QTest::addColumn<QList<int>>("closed");
    QTest::newRow("stdin closed") << QList<int>{0};
    QTest::newRow("stderr closed") << QList<int>{2};
    QTest::newRow("all three closed") << QList<int>{0, 1, 2};
}

// A folder opened in a process lacking some of its streams: the watch on it,
// kept for as long as the folder is open, must not sit where this process's
// own reads and writes of those streams go.
void TestWorkspaceService::watchKeepsNothingOnTheStandardNumbers()
{
    QFETCH(QList<int>, closed);
    QTemporaryDir temp(TestEnv::root() + QStringLiteral("/watch-XXXXXX"));
    const QString root = QDir(temp.path()).canonicalPath();
    EventBus bus;
    QStringList kept;
    // Results are collected here and checked after the block. A QVERIFY inside would report while
    // the process still lacks its output streams.
    bool opened = false;
    bool watched = false;
    {
        ClosedStandardStreams streams(closed);
        // The service is created while the numbers are free. POSIX gives a new descriptor the
        // lowest free number, so a watch that took what it was given would land on 0, 1 or 2.
        auto service = std::make_unique<WorkspaceService>(&bus);
        opened = service->open(root).ok;
        watched = opened && service->fileBackend()->watch(root).ok;
        // /dev/null parked on a number is fine: it is what the stream lacks anyway.
        for (const int fd : streams.putBackFree()) {
            // Each number is looked up while the service and its watch are alive, since a
            // descriptor kept for the watch would be gone after the service.
            const QString link = ClosedStandardStreams::targetOf(fd);
            if (link != QLatin1String("/dev/null"))
                kept.append(QStringLiteral("%1 -> %2").arg(fd).arg(link));
        }
        // Ended by hand inside the block, so the watch is released while the streams object is
        // still in charge of the numbers.
        service.reset();
    }
    QVERIFY(opened);
    QVERIFY(watched);
    QVERIFY2(kept.isEmpty(), qPrintable(kept.join(QLatin1String(", "))));
}

// Follows extra folders one by one: the refusals first, then adding, naming and removing, up to
// the close that drops them all. Refusals change nothing, so the signal count stays at 0 until the
// first real addition.
void TestWorkspaceService::extraFolders()
{
    WorkspaceService service(nullptr);
    const QString lib = m_base + QStringLiteral("/data/Lib");
    QString error;
    QVERIFY(!service.addExtraFolder(lib, &error));
    QCOMPARE(error, QStringLiteral("Open a primary workspace first"));
    QVERIFY(service.open(m_ws).ok);
    QSignalSpy changed(&service, &WorkspaceService::workspaceChanged);

    QVERIFY(!service.addExtraFolder(m_base + QStringLiteral("/missing"), &error));
    QCOMPARE(error, QStringLiteral("Folder does not exist"));
    // "{ws}/src/../" cleans to the root. The link tried next resolves to the root as well, so the
    // comparison has to be made on real paths and not on the text given.
    QVERIFY(!service.addExtraFolder(m_ws + QStringLiteral("/src/../"), &error));
    QCOMPARE(error, QStringLiteral("Already the primary workspace root"));
    const QString rootLink = m_base + QStringLiteral("/ws-root-link");
    QVERIFY(QFile::link(m_ws, rootLink));
    // Cleared because the same message is expected again; leftover text from the check above would
    // hide a missing one.
    error.clear();
    QVERIFY(!service.addExtraFolder(rootLink, &error));
    QCOMPARE(error, QStringLiteral("Already the primary workspace root"));
    QVERIFY(!service.addExtraFolder(m_ws + QStringLiteral("/file.txt")));
    QCOMPARE(changed.count(), 0);

    error.clear();
    QVERIFY(service.addExtraFolder(lib, &error));
    // Adding a folder that is already listed succeeds without an error but changes nothing: one
    // entry and one signal after two calls.
    QVERIFY(service.addExtraFolder(lib + QStringLiteral("/"), &error));
    QVERIFY(error.isEmpty());
    QCOMPARE(changed.count(), 1);
    QCOMPARE(service.extraFolders(), QStringList{lib});
    QVERIFY(service.fileBackend()->read(lib + QStringLiteral("/x.h"), 0, -1).ok);

    // Letter case matters: a folder whose name differs from the root only in case is another folder.
    const QString upper = m_base + QStringLiteral("/WS");
    QVERIFY(QDir().mkpath(upper));
    QVERIFY(service.addExtraFolder(upper, &error));
    QCOMPARE(service.allRoots(), (QStringList{m_ws, lib, upper}));
    QCOMPARE(service.resolvePath(QStringLiteral("@extra/WS"), PathAccess::Read).relativePath, QStringLiteral("@extra/WS/"));
    // Two rules meet here. Folder identity respects letter case, so "WS" may stand beside the root
    // "ws"; the name after "@extra/" does not, so "@extra/ws" finds "WS", the one extra folder
    // with that name.
    QCOMPARE(service.resolvePath(QStringLiteral("@extra/ws"), PathAccess::Read).relativePath, QStringLiteral("@extra/WS/"));

    // A relative folder is taken from the current directory.
    CurrentDirGuard cwdGuard;
    QVERIFY(QDir::setCurrent(m_base + QStringLiteral("/data")));
    QVERIFY(service.removeExtraFolder(QStringLiteral("Lib")));
    QCOMPARE(service.extraFolders(), QStringList{upper});
    // Removal reaches the backend too. A file readable a moment ago is now outside, so the list
    // and the backend's boundary have to change together.
    QCOMPARE(service.fileBackend()->stat(lib + QStringLiteral("/x.h")).errorCode,
             QStringLiteral("path_outside_workspace"));

    service.close();
    QVERIFY(service.extraFolders().isEmpty());
}

void TestWorkspaceService::replaceAndRemoveExtraFolders()
{
    WorkspaceService service(nullptr);
    const QString lib = m_base + QStringLiteral("/data/Lib");
    const QString other = m_base + QStringLiteral("/outside");
    // Ignored without an error while no workspace is open, and not remembered for the next open
    // either: the list is still empty at that point.
    service.replaceExtraFolders({lib});
    QVERIFY(service.extraFolders().isEmpty());
    QVERIFY(service.open(m_ws).ok);
    QSignalSpy changed(&service, &WorkspaceService::workspaceChanged);

    // Seven entries shrink to two. The empty text, the missing folder and the root are dropped;
    // "Lib/." repeats "Lib"; "{ws}/out" leads to "outside", so the last entry repeats it. All of
    // this is one signal.
    service.replaceExtraFolders({lib, QString(), m_base + QStringLiteral("/missing"), m_ws, lib + QStringLiteral("/."),
                                 m_ws + QStringLiteral("/out"), other});
    // The link "out" leads to the folder "outside": both name one folder.
    QCOMPARE(service.extraFolders(), (QStringList{lib, other}));
    QCOMPARE(changed.count(), 1);
    // The same list again is no change and sends no signal, so callers may pass the full list each
    // time.
    service.replaceExtraFolders({lib, other});
    QCOMPARE(changed.count(), 1);

    QVERIFY(!service.removeExtraFolder(m_base + QStringLiteral("/wsx")));
    QCOMPARE(changed.count(), 1);
    // Removing through the link works because both sides are compared by real path, although the
    // folder was never listed under this name.
    QVERIFY(service.removeExtraFolder(m_ws + QStringLiteral("/out")));
    QCOMPARE(service.extraFolders(), QStringList{lib});
    QCOMPARE(changed.count(), 2);
}

void TestWorkspaceService::settersAndQueries()
{
    WorkspaceService service(nullptr);
    // Declared capabilities are what a workspace would have; capabilities() gives them only while
    // one is open and none otherwise. A declaration made before the open is kept and takes effect
    // with it.
    QCOMPARE(service.declaredCapabilities(), WorkspaceCapabilities::localDefaults());
    QCOMPARE(service.capabilities(), WorkspaceCapabilities::none());
    QVERIFY(!service.hasCapability(QStringLiteral("git")));
    const WorkspaceCapabilities reduced = WorkspaceCapabilities::localDefaults().without(WorkspaceCapability::Lsp);
    service.setDeclaredCapabilities(reduced);
    QCOMPARE(service.capabilities(), WorkspaceCapabilities::none());
    QVERIFY(service.open(m_ws).ok);
    QCOMPARE(service.capabilities(), reduced);
    QVERIFY(service.hasCapability(QStringLiteral("git")));
    QVERIFY(!service.hasCapability(QStringLiteral("lsp")));
    // An unknown capability name is simply absent, not an error.
    QVERIFY(!service.hasCapability(QStringLiteral("teleport")));
    service.setDeclaredCapabilities(WorkspaceCapabilities::localDefaults());
    QVERIFY(service.hasCapability(WorkspaceCapability::Lsp));

    // The host is trimmed and kept, but port 0 leaves the endpoint incomplete. The next calls show
    // that a missing token does the same, and that an empty host is replaced by 127.0.0.1.
    service.setTunneledApiEndpoint(QStringLiteral(" 10.0.0.2 "), 0, QStringLiteral("tok"));
    QCOMPARE(service.tunneledApiHost(), QStringLiteral("10.0.0.2"));
    QVERIFY(!service.hasTunneledApiEndpoint());
    service.setTunneledApiEndpoint(QString(), 9000, QString());
    QVERIFY(!service.hasTunneledApiEndpoint());
    service.setTunneledApiEndpoint(QString(), 9000, QStringLiteral("t"));
    QCOMPARE(service.tunneledApiHost(), QStringLiteral("127.0.0.1"));
    QCOMPARE(service.tunneledApiPort(), quint16(9000));
    QCOMPARE(service.tunneledApiToken(), QStringLiteral("t"));
    service.clearTunneledApiEndpoint();
    QVERIFY(service.tunneledApiHost().isEmpty() && service.tunneledApiPort() == 0);

    // One usable value is enough: the blank version is stored as empty and the shell as "zsh", and
    // the environment counts as set.
    service.setAgentExecutionEnvironment(QStringLiteral("  "), QStringLiteral(" zsh "));
    QVERIFY(service.hasAgentExecutionEnvironment());
    QCOMPARE(service.agentExecutionShell(), QStringLiteral("zsh"));
    QVERIFY(service.agentExecutionOsVersion().isEmpty());
    service.clearAgentExecutionEnvironment();
    QVERIFY(!service.hasAgentExecutionEnvironment());

    // A backend installed into an open workspace becomes the service's child and is given the
    // current root at once, so it needs no separate setup and must not be deleted here.
    auto *memory = new MemoryFileBackend;
    service.setFileBackend(memory);
    QCOMPARE(memory->parent(), &service);
    QCOMPARE(memory->root(), m_ws);
    // The memory backend is not remote, so there is nothing to restore and it stays. The call
    // swaps a backend only where a local one is lacking, and does not insist on a particular
    // class.
    service.restoreLocalFileBackend();
    QCOMPARE(service.fileBackend(), memory);
}

// The class with Q_OBJECT is defined in this .cpp, so the moc output has to be included at the
// end, after the class is complete; without it the signals and slots code would not link.
VORLEX_TEST_MAIN(TestWorkspaceService)
#include "tst_workspaceservice.moc"
