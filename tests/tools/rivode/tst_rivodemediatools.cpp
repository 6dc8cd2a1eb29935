/*
 * Runs the image, video and screen recording tools against a local HTTP stub and a temporary
 * workspace, and checks the result object, the request that reached the backend and the files left
 * on disk. The settings, session, stub server and event bus last for the whole run, while the
 * workspace and its folder are rebuilt for each test, with base URL, token and default reply set
 * again. A tool call goes through runTool, which executes it on a pool thread while the test
 * thread keeps processing events. Data-driven tests take their rows from the matching _data slot,
 * and a row may replace the default reply or change the settings before its call.
 */
#include "core/account/sessionmanager.h"
#include "core/events/eventbus.h"
#include "core/permissions/permissionengine.h"
#include "core/settings/appsettings.h"
#include "core/tools/rivode/rivodemediatools.h"
#include "core/tools/rivode/rivodetools.h"
#include "core/tools/toolregistry.h"
#include "core/workspace/workspaceservice.h"
#include "tests/settings/slowsecret.h"
#include "tests/support/processmemory.h"
#include "tests/support/redirectrig.h"
#include "tests/support/stubhttpserver.h"
#include "tests/support/testenv.h"
#include "tests/support/testfiles.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtConcurrent/QtConcurrentRun>
#include <QtTest>

#include <memory>

namespace {

using Args = QJsonObject;
const QString kRoute = QStringLiteral("/api/v1/ai/images/generations");
// The explicit length is needed because the bytes contain a NUL: 8 header bytes, 13 of text and 2
// at the end make 23. Without it QByteArray would stop at the NUL and keep 21, so a tool that cut
// binary data there could go unnoticed.
const QByteArray kImage = QByteArray("\x89PNG\r\n\x1a\n-image-bytes-\x00\x01", 23);

// Executes the tool on a pool thread and spins the test thread's event loop until it ends, so
// signals and sockets served by this thread stay live during a blocking call. deadlineMs is an
// absolute time in milliseconds since the epoch; the default 0 cannot mean an expired deadline,
// since calls that use it are expected to succeed. The default token is a fresh one per call, so a
// cancel never carries over to the next call.
ToolResult runTool(ITool &tool, const QJsonObject &args, qint64 deadlineMs = 0,
                   CancellationTokenPtr token = std::make_shared<CancellationToken>())
{
    ToolExecutionContext ctx;
    ctx.requestId = QStringLiteral("req-1");
    ctx.cancelToken = token;
    ctx.deadlineMs = deadlineMs;
    // The arguments and context are copied into the task, but the tool is captured by reference
    // and must outlive it.
    QFuture<ToolResult> future = QtConcurrent::run([&tool, args, ctx] { return tool.execute(args, ctx); });
    // The 40 s limit leaves room for the 15 s replies used below. Running past it aborts the
    // process, because returning would destroy a tool that the worker is still using.
    if (!QTest::qWaitFor([&future] { return future.isFinished(); }, 40000))
        qFatal("tool call did not end");
    return future.result();
}

// Wraps a JSON object as the body of a reply. Error replies use it too, with the status given: a
// 401 carrying a detail object is built the same way as a 200 carrying an image.
StubHttpResponse imageReply(const QJsonObject &object, int status = 200)
{
    return StubHttpResponse::json(status, QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// Lists names relative to the folder, depth first, hidden entries included: a folder a holding
// b.png gives "a" and "a/b.png". A missing folder gives an empty list, so callers need not check
// that it exists.
QStringList filesUnder(const QString &folder)
{
    QStringList out;
    const QDir dir(folder);
    for (const QFileInfo &info : dir.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)) {
        out.append(info.fileName());
        // A linked folder is listed by name but not entered, which keeps the recursion inside the
        // given tree and ends it even when a link points back to a parent.
        if (info.isDir() && !info.isSymLink())
            for (const QString &inner : filesUnder(info.filePath()))
                out.append(info.fileName() + QLatin1Char('/') + inner);
    }
    return out;
}

} // namespace

// Fixture whose private slots are run by Qt Test in the order of their declaration. The members
// are shared by the slots, so whatever a test changes in them has to be put back by init.
class TstRivodeMediaTools final : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void definitions();
    void saved();
    void defaultFileName();
    void fileNameIsExact_data();
    void fileNameIsExact();
    void failures_data();
    void failures();
    void redirectRefused_data();
    void redirectRefused();
    void sameOriginRedirectIsFollowed();
    void linkedVorlexFolder();
    void deadlineWait();
    void cancelMidWait();
    void imageAnswerBounded_data();
    void imageAnswerBounded();
    void videoAndRecording();

private:
    // Absolute path of a file in the folder where the image tool saves. An empty name gives the
    // folder itself with a trailing slash, which fileNameIsExact uses to create it beforehand.
    [[nodiscard]] QString generated(const QString &name) const
    {
        return m_dir->path() + QStringLiteral("/.vorlex/generated/") + name;
    }

    EventBus m_bus;
    // Declared before the session, which is built on a raw pointer to it: members are destroyed in
    // reverse order, so the session goes first.
    std::unique_ptr<AppSettings> m_settings;
    std::unique_ptr<SessionManager> m_session;
    std::unique_ptr<WorkspaceService> m_workspace;
    std::unique_ptr<QTemporaryDir> m_dir;
    StubHttpServer m_backend;
};

void TstRivodeMediaTools::initTestCase()
{
    // The server listens once for the whole run, so its port stays the same and init can restore
    // the base URL from it. A failure here makes Qt Test skip the test functions.
    QVERIFY(m_backend.listen());
    m_settings = std::make_unique<AppSettings>();
    m_session = std::make_unique<SessionManager>(m_settings.get(), nullptr);
}

// Runs before each test function and each data row. It undoes what an earlier row may have done: a
// cleared token, a base URL pointing elsewhere, a closed workspace or a replaced reply on the
// image route.
void TstRivodeMediaTools::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_workspace = std::make_unique<WorkspaceService>(&m_bus);
    QVERIFY(m_workspace->open(m_dir->path()).ok);
    m_settings->setCustomApiBaseUrlEnabled(true);
    m_settings->setApiBaseUrl(m_backend.baseUrl());
    QVERIFY(m_settings->setAccessToken(QStringLiteral("tok-secret")));
    // The tool takes the token the session holds once it has read it.
    QTRY_VERIFY_WITH_TIMEOUT(m_session->sessionLoaded() && m_session->accessToken() == QLatin1String("tok-secret"),
                             10000);
    // Cleared last but one, after the settings have settled, so that the request counts in a test
    // start from zero for that row.
    m_backend.clearRequests();
    m_backend.setResponse("POST", kRoute, imageReply({{"b64_json", QString::fromLatin1(kImage.toBase64())}}));
}

// The workspace goes before the temporary folder, so it is never left open on a directory that has
// been deleted. Left to the member destructors, the order would be the reverse.
void TstRivodeMediaTools::cleanup()
{
    m_workspace.reset();
    m_dir.reset();
}

void TstRivodeMediaTools::definitions()
{
    // Only the registry is set in the deps, so registration has to work while the other
    // dependencies keep their default values.
    PermissionEngine permissions(&m_bus);
    ToolRegistry registry(&permissions, &m_bus, m_workspace.get());
    RivodeToolDeps deps;
    deps.toolRegistry = &registry;
    registerRivodeParityTools(&registry, deps);
    const ToolDefinition image = registry.definition(QStringLiteral("GenerateImage"));
    QCOMPARE(image.requiredPermissions, QStringList{QStringLiteral("fs.write")});
    QCOMPARE(image.requiredWorkspaceCapabilities, QStringList{QStringLiteral("fs")});
    QCOMPARE(image.category, QStringLiteral("media"));
    // The image tool declares both effects because it calls the backend and then writes a file.
    // The video and recording tools must declare none: videoAndRecording shows them answering that
    // they are unavailable.
    QCOMPARE(image.effects, ToolEffect::WritesFiles | ToolEffect::ReachesNetwork);
    QCOMPARE(registry.definition(QStringLiteral("GenerateVideo")).effects, ToolEffects());
    const ToolDefinition record = registry.definition(QStringLiteral("RecordScreen"));
    QCOMPARE(record.effects, ToolEffects());
    QVERIFY(!record.supportsCancellation);
    // JSON arrays compare by position, so the order of the actions in the schema is fixed here as
    // well as their names.
    QCOMPARE(record.inputSchema.value("properties").toObject().value("action").toObject().value("enum").toArray(),
             (QJsonArray{"START", "SAVE", "DISCARD"}));
}

void TstRivodeMediaTools::saved()
{
    // The line break and the asterisk go in after the first four base64 characters. Neither
    // belongs to the alphabet, so the decoder has to skip them and still give back the 23 bytes
    // exactly.
    m_backend.setResponse("POST", kRoute,
                          imageReply({{"b64_json", QString::fromLatin1(kImage.toBase64()).insert(4, "\n*")},
                                      {"mime", "image/webp"}}));
    GenerateImageTool tool(m_workspace.get(), m_settings.get(), m_session.get());
    // The blanks around the description are cut off before it is sent, and both kinds of slash in
    // the name become underscores: sub/dir\fox.png turns into sub_dir_fox.png, so the name cannot
    // open a subfolder.
    const ToolResult result = runTool(tool, Args{{"description", "  a red fox in snow "},
                                                 {"aspect_ratio", "16:9"},
                                                 {"filename", "sub/dir\\fox.png"}});
    QVERIFY2(result.ok, qPrintable(result.errorMessage));
    // The path is relative to the workspace root, and the mime type is the one in the reply, even
    // though the file name ends in .png.
    QCOMPARE(result.data, (QJsonObject{{"path", ".vorlex/generated/sub_dir_fox.png"},
                                       {"bytes", kImage.size()},
                                       {"mime", "image/webp"}}));
    QFile file(generated(QStringLiteral("sub_dir_fox.png")));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), kImage);
    QCOMPARE(m_backend.requestCount(), 1);
    const StubHttpRequest request = m_backend.requests().constFirst();
    QCOMPARE(request.header("Authorization"), QByteArray("Bearer tok-secret"));
    QCOMPARE(request.header("Content-Type"), QByteArray("application/json"));
    // The whole body is compared, so an extra field fails the test. The name sent is the cleaned
    // one, the same as the name on disk.
    QCOMPARE(QJsonDocument::fromJson(request.body).object(),
             (QJsonObject{{"prompt", "a red fox in snow"}, {"aspect_ratio", "16:9"}, {"filename", "sub_dir_fox.png"}}));
}

// Each name differs from fox.png only by whitespace at one end, so a tool that trimmed the name
// would hit the file that fileNameIsExact places there first.
void TstRivodeMediaTools::fileNameIsExact_data()
{
    QTest::addColumn<QString>("fileName");
    QTest::newRow("a blank at the end") << QStringLiteral("fox.png ");
    QTest::newRow("a blank at the start") << QStringLiteral(" fox.png");
    QTest::newRow("a tab at the end") << QStringLiteral("fox.png\t");
}

// The name given is the name written: beside an image of the name without its
// blanks, that image is left as it was.
void TstRivodeMediaTools::fileNameIsExact()
{
    QFETCH(QString, fileName);
    m_backend.setResponse("POST", kRoute, imageReply({{"b64_json", QString::fromLatin1(kImage.toBase64())}}));
    QVERIFY(QDir().mkpath(generated(QString())));
    // If the name were trimmed anywhere on the way to the disk, this content would be overwritten
    // and the check on fox.png below would fail.
    writeFile(generated(QStringLiteral("fox.png")), "the decoy");
    GenerateImageTool tool(m_workspace.get(), m_settings.get(), m_session.get());
    const ToolResult result = runTool(tool, Args{{"description", "a red fox"}, {"filename", fileName}});
    QVERIFY2(result.ok, qPrintable(result.errorMessage));
    QCOMPARE(result.data.value(QStringLiteral("path")).toString(), QStringLiteral(".vorlex/generated/") + fileName);
    QCOMPARE(readAll(generated(fileName)), kImage);
    QCOMPARE(readAll(generated(QStringLiteral("fox.png"))), QByteArray("the decoy"));
    QCOMPARE(QJsonDocument::fromJson(m_backend.requests().constFirst().body).object().value("filename").toString(),
             fileName);
}

void TstRivodeMediaTools::defaultFileName()
{
    GenerateImageTool tool(m_workspace.get(), m_settings.get(), m_session.get());
    // With no description key the prompt is used instead. Two words are enough to pass the length
    // check, while the single word in failures_data is refused.
    const ToolResult result = runTool(tool, Args{{"prompt", "two words"}});
    QVERIFY2(result.ok, qPrintable(result.errorMessage));
    const QString path = result.data.value(QStringLiteral("path")).toString();
    // The default name holds eight digits, a dash and six digits. The capture leaves out the
    // folder, so it can be compared with the bare name sent to the backend; both must match, which
    // rules out building the name twice at different moments.
    static const QRegularExpression pattern(QStringLiteral(R"(^\.vorlex/generated/(generated-\d{8}-\d{6}\.png)$)"));
    const QRegularExpressionMatch match = pattern.match(path);
    QVERIFY2(match.hasMatch(), qPrintable(path));
    // The reply set by init names no mime type, so this is the fallback value.
    QCOMPARE(result.data.value(QStringLiteral("mime")).toString(), QStringLiteral("image/png"));
    QCOMPARE(QJsonDocument::fromJson(m_backend.requests().constFirst().body).object().value("filename").toString(),
             match.captured(1));
    QCOMPARE(QJsonDocument::fromJson(m_backend.requests().constFirst().body).object().value("aspect_ratio").toString(),
             QStringLiteral("1:1"));
    QVERIFY(QFile::exists(m_dir->path() + QLatin1Char('/') + path));
}

// The setup column is a keyword that failures turns into a changed precondition, with an empty one
// changing nothing. The requested column says whether the stub must have seen a request, which
// shows how far the call got before it failed. An empty message leaves the text unchecked.
void TstRivodeMediaTools::failures_data()
{
    QTest::addColumn<QJsonObject>("args");
    QTest::addColumn<QString>("setup");
    QTest::addColumn<StubHttpResponse>("reply");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("requested");
    const Args good{{"description", "a red fox"}, {"filename", "fox.png"}};
    const StubHttpResponse image = imageReply({{"b64_json", QString::fromLatin1(kImage.toBase64())}});
    // A description that is present but empty is an error and does not fall back to the prompt.
    // Only a missing one does, as in defaultFileName.
    QTest::newRow("empty description beside a prompt")
        << Args{{"description", ""}, {"prompt", "a red fox"}} << "" << image << 400 << "invalid_input"
        << "description is required" << false;
    QTest::newRow("one word") << Args{{"description", "  fox  "}} << "" << image << 400 << "short_prompt"
                              << "Image description is too short. Provide a concrete subject, layout, style, and "
                                 "constraints."
                              << false;
    QTest::newRow("signed out") << good << "signed out" << image << 503 << "image_generation_unavailable"
                                << "Image generation is not available: sign in so Vorlex can call "
                                   "/api/v1/ai/images/generations. No image file was written."
                                << false;
    QTest::newRow("token withheld from an untrusted base URL")
        << good << "untrusted" << image << 503 << "image_generation_unavailable"
        << "Image generation is not available: the API base URL is not trusted with the account's access token "
           "(HTTPS, or HTTP on this machine only). No image file was written."
        << false;
    // The message comes from the nested detail object here and from the top level in the next row.
    // In both, the backend's own status becomes the status of the result.
    QTest::newRow("401 with a detail message")
        << good << "" << imageReply({{"detail", QJsonObject{{"message", "Token expired"}}}}, 401) << 401
        << "image_generation_unavailable" << "Token expired" << true;
    QTest::newRow("500 with a top-level message") << good << "" << imageReply({{"message", "busy"}}, 500) << 500
                                                  << "image_generation_unavailable" << "busy" << true;
    // The HTTP status is passed on even though it is 200, so a caller has to look at ok and the
    // error code, not at the status alone.
    QTest::newRow("200 that is not JSON") << good << "" << StubHttpResponse::json(200, "<html>") << 200
                                          << "image_generation_unavailable"
                                          << "Image generation is not available. No image file was written." << true;
    QTest::newRow("no connection") << good << "closed" << image << 503 << "image_generation_unavailable"
                                   << "Image generation is not available. No image file was written." << false;
    QTest::newRow("remote URL only") << good << "" << imageReply({{"url", "https://cdn.example/x.png"}}) << 503
                                     << "image_generation_unavailable"
                                     << "Provider returned a remote URL only; local save is not configured. No image "
                                        "file was written."
                                     << true;
    // None of these characters is in the base64 alphabet, so the decoded image is empty and must
    // not be saved as an empty file.
    QTest::newRow("no image bytes") << good << "" << imageReply({{"b64_json", "!!!"}}) << 503
                                    << "image_generation_unavailable"
                                    << "Provider returned no image bytes. No file was written." << true;
    // In this row and the two after it a request is expected, because the workspace and the target
    // path come into play only once the image has arrived.
    QTest::newRow("no workspace service") << good << "no service" << image << 500 << "no_workspace"
                                          << "Workspace is required to save the image." << true;
    QTest::newRow("no workspace open") << good << "closed workspace" << image << 400 << "workspace_required" << ""
                                       << true;
    // Two dots contain no slash, so the name passes unchanged, and the path then names the .vorlex
    // folder, which cannot be opened as a file.
    QTest::newRow("a name of two dots names a folder")
        << Args{{"description", "a red fox"}, {"filename", ".."}} << "" << image << 500 << "write_failed"
        << "Could not write generated image to .vorlex/generated/.." << true;
}

void TstRivodeMediaTools::failures()
{
    QFETCH(QJsonObject, args);
    QFETCH(QString, setup);
    QFETCH(StubHttpResponse, reply);
    QFETCH(int, status);
    QFETCH(QString, code);
    QFETCH(QString, message);
    QFETCH(bool, requested);
    m_backend.setResponse("POST", kRoute, reply);
    if (setup == QLatin1String("signed out"))
        (void)m_settings->clearAccessToken();
    if (setup == QLatin1String("untrusted"))
        // Plain HTTP to a name the trust rule does not know, though it reaches the stand-in.
        m_settings->setApiBaseUrl(QStringLiteral("http://[::ffff:127.0.0.1]:%1").arg(m_backend.port()));
    if (setup == QLatin1String("closed")) {
        // Listening picks a free port, and leaving this block destroys the probe and closes it
        // again. The base URL then points to a port where nothing listens, and the connection is
        // refused.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        m_settings->setApiBaseUrl(QStringLiteral("http://127.0.0.1:%1").arg(probe.serverPort()));
    }
    if (setup == QLatin1String("closed workspace"))
        m_workspace->close();
    // The tool is built after the setup steps, and the missing service is passed as a null pointer
    // that it has to handle.
    GenerateImageTool tool(setup == QLatin1String("no service") ? nullptr : m_workspace.get(), m_settings.get(), m_session.get());
    const ToolResult result = runTool(tool, args);
    QVERIFY(!result.ok);
    QCOMPARE(result.status, status);
    QCOMPARE(result.errorCode, code);
    if (!message.isEmpty())
        QCOMPARE(result.errorMessage, message);
    // Exactly one request also means that a failed call is not tried again. In the untrusted row
    // the URL leads to this same stub, so a count of zero shows that the tool held the request
    // back.
    QCOMPARE(m_backend.requestCount(), requested ? 1 : 0);
    // Only names containing fox count, so an empty generated folder left by a failed write is
    // accepted.
    QCOMPARE(filesUnder(m_dir->path() + QStringLiteral("/.vorlex/generated")).filter(QStringLiteral("fox")),
             QStringList());
}

// Both redirect kinds are covered because they act differently: a 307 repeats the POST with its
// body, while a 302 is commonly followed with a GET. A change of port or of scheme counts as
// another origin just as a change of host does.
void TstRivodeMediaTools::redirectRefused_data()
{
    QTest::addColumn<RedirectRig::Target>("target");
    QTest::addColumn<int>("status");
    QTest::newRow("307 to another host") << RedirectRig::Target::OtherHost << 307;
    QTest::newRow("307 to another port") << RedirectRig::Target::OtherPort << 307;
    QTest::newRow("302 to another port") << RedirectRig::Target::OtherPort << 302;
    QTest::newRow("307 from https to plain http") << RedirectRig::Target::PlainHttp << 307;
}

// A redirect away from the backend ends the call: the token stays here.
void TstRivodeMediaTools::redirectRefused()
{
    QFETCH(RedirectRig::Target, target);
    QFETCH(int, status);
    RedirectRig::Rig rig;
    QVERIFY2(rig.start(target, status, imageReply({{"b64_json", QString::fromLatin1(kImage.toBase64())}})),
             qPrintable(rig.error));
    m_settings->setApiBaseUrl(rig.backend.baseUrl());
    GenerateImageTool tool(m_workspace.get(), m_settings.get(), m_session.get());
    const ToolResult result = runTool(tool, Args{{"description", "a red fox"}, {"filename", "fox.png"}});
    // The first request must arrive with the token, which proves that the redirect was reached and
    // that the empty lists below are not due to a call that never started.
    QCOMPARE(rig.backend.requestCount(), 1);
    QCOMPARE(rig.backend.requests().constFirst().header("Authorization"), QByteArray("Bearer tok-secret"));
    QCOMPARE(rig.credentialsElsewhere(), QList<QByteArray>());
    QCOMPARE(rig.elsewhere.requestCount(), 0);
    QVERIFY(!result.ok);
    QCOMPARE(result.errorCode, QStringLiteral("image_generation_unavailable"));
    // The error has to name the refused target, so the user can see where the backend tried to
    // send the call.
    QVERIFY2(result.errorMessage.contains(QLatin1String("Refused a redirect to ") + rig.elsewhere.baseUrl()),
             qPrintable(result.errorMessage));
    QVERIFY(!QFile::exists(generated(QStringLiteral("fox.png"))));
}

// A redirect within the backend's own origin is still followed, token and all.
void TstRivodeMediaTools::sameOriginRedirectIsFollowed()
{
    StubHttpResponse moved = StubHttpResponse::json(307, "{}");
    // The Location is absolute but has the same scheme, host and port as the base URL. A 307 keeps
    // the method, so the reply for the new path is registered for POST too.
    moved.headers.append({"Location", (m_backend.baseUrl() + QStringLiteral("/api/v1/moved")).toUtf8()});
    m_backend.setResponse("POST", kRoute, moved);
    m_backend.setResponse("POST", QStringLiteral("/api/v1/moved"),
                          imageReply({{"b64_json", QString::fromLatin1(kImage.toBase64())}}));
    GenerateImageTool tool(m_workspace.get(), m_settings.get(), m_session.get());
    const ToolResult result = runTool(tool, Args{{"description", "a red fox"}, {"filename", "fox.png"}});
    QVERIFY2(result.ok, qPrintable(result.errorMessage));
    // Qt sends a request again when a busy server closed the connection it
    // meant to reuse, so the same path may come twice.
    QStringList paths;
    for (const auto &request : m_backend.requests())
        paths.append(request.path);
    paths.removeDuplicates();
    QCOMPARE(paths, (QStringList{kRoute, QStringLiteral("/api/v1/moved")}));
    QCOMPARE(m_backend.requests().constLast().path, QStringLiteral("/api/v1/moved"));
    QCOMPARE(m_backend.requests().constLast().header("Authorization"), QByteArray("Bearer tok-secret"));
    QVERIFY(QFile::exists(generated(QStringLiteral("fox.png"))));
}

// With .vorlex replaced by a link to a folder outside the workspace, a plain write to
// .vorlex/generated would land behind the link. The call must fail and leave the outside folder
// empty, without even a generated subfolder.
void TstRivodeMediaTools::linkedVorlexFolder()
{
    QTemporaryDir outside;
    QVERIFY(outside.isValid());
    QVERIFY(QFile::link(outside.path(), m_dir->path() + QStringLiteral("/.vorlex")));
    GenerateImageTool tool(m_workspace.get(), m_settings.get(), m_session.get());
    const ToolResult result = runTool(tool, Args{{"description", "a red fox"}, {"filename", "fox.png"}});
    QVERIFY(!result.ok);
    QCOMPARE(result.status, 400);
    // Nothing was made behind the link, so the file's folder is not there.
    QVERIFY2(result.errorCode == QLatin1String("path_not_found")
                 || result.errorCode == QLatin1String("path_outside_workspace"),
             qPrintable(result.errorCode));
    QCOMPARE(filesUnder(outside.path()), QStringList());
}

void TstRivodeMediaTools::deadlineWait()
{
    StubHttpResponse slow = imageReply({{"b64_json", QString::fromLatin1(kImage.toBase64())}});
    // Far longer than the wait, so the timeout has to come from the tool and not from the end of
    // the reply.
    slow.delayMs = 15000;
    m_backend.setResponse("POST", kRoute, slow);
    GenerateImageTool tool(m_workspace.get(), m_settings.get(), m_session.get());
    QElapsedTimer clock;
    clock.start();
    // 1000 ms left: the wait is raised to 2000 ms.
    const ToolResult result = runTool(tool, Args{{"description", "a red fox"}, {"filename", "fox.png"}},
                                      QDateTime::currentMSecsSinceEpoch() + 1000);
    QCOMPARE(result.status, 504);
    QCOMPARE(result.errorCode, QStringLiteral("timeout"));
    QCOMPARE(result.errorMessage, QStringLiteral("Image generation timed out. No image file was written."));
    // Ending near 1000 ms would mean that the raise to 2000 ms was not applied. The limit of 1900
    // leaves 100 ms for timer tolerance.
    QVERIFY2(clock.elapsed() >= 1900, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(!QFile::exists(generated(QStringLiteral("fox.png"))));
}

void TstRivodeMediaTools::cancelMidWait()
{
    StubHttpResponse slow = imageReply({{"b64_json", QString::fromLatin1(kImage.toBase64())}});
    slow.delayMs = 15000;
    m_backend.setResponse("POST", kRoute, slow);
    QElapsedTimer clock;
    clock.start();
    auto token = std::make_shared<CancellationToken>();
    // Cancelling from this signal makes the cancel land after the request has reached the server,
    // so it hits the wait for the reply and not a check made beforehand. The server outlives the
    // test, so the single-shot connection keeps the handler from staying attached for later tests.
    connect(&m_backend, &StubHttpServer::requestReceived, this, [token] { token->requestCancel(); },
            Qt::SingleShotConnection);
    GenerateImageTool tool(m_workspace.get(), m_settings.get(), m_session.get());
    const ToolResult result = runTool(tool, Args{{"description", "a red fox"}, {"filename", "fox.png"}}, 0, token);
    QCOMPARE(result.status, 499);
    QCOMPARE(result.errorCode, QStringLiteral("cancelled"));
    // The reply would take 15 s, so ending within 10 s can only come from the cancel.
    QVERIFY2(clock.elapsed() < 10000, "the cancel did not end the wait");
    QVERIFY(!QFile::exists(generated(QStringLiteral("fox.png"))));
}

void TstRivodeMediaTools::imageAnswerBounded_data()
{
    // Blanks after the head under a Content-Length of the whole, below 0
    // without end; 0 for the plain image, sent while the stored token is a
    // FIFO that answers only after the call returned.
    QTest::addColumn<qint64>("fill");
    QTest::newRow("1 GiB under its Content-Length") << (qint64(1) << 30);
    QTest::newRow("endless chunked answer") << qint64(-1);
    QTest::newRow("token from the session while the store would hang") << qint64(0);
}

// A huge or endless answer is cut off as it arrives, so memory stays near the
// cap; the token is the session's, so a keyring slow to answer holds nothing.
void TstRivodeMediaTools::imageAnswerBounded()
{
    QFETCH(qint64, fill);
    if (fill != 0) {
        // The body opens a JSON string that is never closed, and the fill follows it. A tool that
        // waited for a complete document would go on buffering.
        StubHttpResponse huge = StubHttpResponse::json(200, "{\"b64_json\":\"");
        huge.fillBytes = fill;
        m_backend.setResponse("POST", kRoute, huge);
    }
    // The current resident size is the baseline, and the peak is reset before the call so that
    // memory used by earlier tests does not count. Both figures cover the whole process, the stub
    // server included.
    const qint64 before = ProcessMemory::field("VmRSS");
    QVERIFY(before > 0);
    QVERIFY(ProcessMemory::resetPeak());
    std::unique_ptr<SlowSecret> store;
    if (fill == 0) {
        // The slow store holds a different token from the one init gave the session, so the header
        // checked below tells which of the two was used. It is created only now because init needs
        // a store that answers.
        store = std::make_unique<SlowSecret>(QStringLiteral("accessToken"), "tok-fifo");
        QVERIFY(store->isReady());
    }
    GenerateImageTool tool(m_workspace.get(), m_settings.get(), m_session.get());
    QElapsedTimer clock;
    clock.start();
    const ToolResult result = runTool(tool, Args{{"description", "a red fox"}, {"filename", "fox.png"}});
    const qint64 took = clock.elapsed();
    if (store) {
        // The time has already been taken, so the release does not count towards it. Releasing
        // before the checks matters because a failed check returns at once and would skip it.
        store->release();
        QVERIFY(store->finishUnread());
        QVERIFY2(result.ok, qPrintable(result.errorMessage));
        QCOMPARE(m_backend.requestCount(), 1);
        QCOMPARE(m_backend.requests().constFirst().header("Authorization"), QByteArray("Bearer tok-secret"));
        // The store's read would have waited for the release.
        QVERIFY2(took < 10000, qPrintable(QString::number(took)));
        QVERIFY(QFile::exists(generated(QStringLiteral("fox.png"))));
        return;
    }
    QVERIFY(!result.ok);
    QCOMPARE(result.status, 502);
    QCOMPARE(result.errorCode, QStringLiteral("image_generation_unavailable"));
    QCOMPARE(result.errorMessage, QStringLiteral("The server's answer is too large. No image file was written."));
    const qint64 grown = ProcessMemory::field("VmHWM") - before;
    // The growth may exceed the answer cap by 50 MiB, which covers the buffers and the rest of the
    // process. An answer of 1 GiB kept in full would go far beyond that wherever the cap is small.
    QVERIFY2(grown < GenerateImageTool::kMaxAnswerBytes + 50 * 1024 * 1024, qPrintable(QString::number(grown)));
    QVERIFY(!QFile::exists(generated(QStringLiteral("fox.png"))));
}

void TstRivodeMediaTools::videoAndRecording()
{
    GenerateVideoTool video;
    // A blank prompt is reported before the tool says that it is unavailable: two spaces give 400,
    // while a real prompt gives 503.
    ToolResult result = runTool(video, Args{{"prompt", "  "}});
    QCOMPARE(result.status, 400);
    QCOMPARE(result.errorMessage, QStringLiteral("prompt is required"));
    result = runTool(video, Args{{"prompt", "a clip"}});
    QCOMPARE(result.status, 503);
    QCOMPARE(result.errorCode, QStringLiteral("video_generation_unavailable"));
    RecordScreenTool record;
    // A missing, a valid and an unknown action get the same answer, so the action is not validated
    // ahead of the unavailable reply.
    for (const QJsonObject &args : {Args{}, Args{{"action", "START"}}, Args{{"action", "other"}}}) {
        result = runTool(record, args);
        QCOMPARE(result.status, 503);
        QCOMPARE(result.errorCode, QStringLiteral("screen_recording_unavailable"));
        QCOMPARE(result.errorMessage, QStringLiteral("Screen recording is a VM tool and is not available in this "
                                                     "local build. No recording was captured."));
    }
}

// The moc include after this line is needed because the Q_OBJECT class is declared in a source
// file and not in a header.
VORLEX_TEST_MAIN(TstRivodeMediaTools)
#include "tst_rivodemediatools.moc"
