/*
 * Asks the account's backend for an image over HTTP and saves the decoded bytes in the workspace,
 * beside two tools that answer every call with a failure. Image generation runs in a fixed order:
 * check the description, get the token from the session's thread, check the base URL, send the
 * request, check the answer and write the file last. A failure before that write therefore leaves
 * no image behind. The wait for the token and the wait for the reply share one wait object, which
 * also reports cancellation.
 */
#include "core/tools/rivode/rivodemediatools.h"

#include "core/account/apiclient.h"
#include "core/account/sessionmanager.h"
#include "core/settings/appsettings.h"
#include "core/tools/rivode/rivodenestedwait.h"
#include "core/tools/rivode/rivodeparitytools.h"
#include "core/tools/rivode/rivodetools.h"
#include "core/workspace/ifilebackend.h"
#include "core/workspace/workspaceservice.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include "core/app/environmentproxy.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QRegularExpression>
#include <QUrl>

#include <atomic>
#include <memory>

namespace {

const QString kRoute = QStringLiteral("/api/v1/ai/images/generations");
// Relative to the workspace. makeGeneratedFolder() spells out the first level separately, so a
// change here must be made there too.
const QString kGeneratedFolder = QStringLiteral(".vorlex/generated");
// This pair goes into both budgetMs() calls below, the one for the whole call and the one for the
// reply's own limit, which adds 1000 ms. Giving the two calls different values could make the
// reply's limit strike first.
constexpr int kNoDeadlineWaitMs = 28000;
constexpr int kWaitFloorMs = 2000;

// One code covers the ways in which no image comes back, and the status tells more: 502 for a
// refused redirect or an answer that was ended early, 503 for a missing sign-in or a reply without
// image bytes.
ToolResult unavailable(int status, const QString &message)
{
    return ToolResult::fail(status, QStringLiteral("image_generation_unavailable"), message);
}

ToolResult cancelled()
{
    return ToolResult::fail(499, QStringLiteral("cancelled"), QStringLiteral("Tool execution was cancelled"));
}

// Makes .vorlex and .vorlex/generated one level at a time, each only where
// the workspace's path gate accepts it, so a .vorlex that links out of the
// workspace gets nothing made behind it. A failure shows when the file's
// path is resolved.
void makeGeneratedFolder(WorkspaceService *workspace)
{
    IFileBackend *backend = workspace->fileBackend();
    if (!backend)
        return;
    // The parent stands first because each mkdir makes a single level; in the other order the
    // second folder would have nothing to be made in.
    for (const QString &folder : {QStringLiteral(".vorlex"), kGeneratedFolder}) {
        const PathResolveResult resolved = workspace->resolvePath(folder, PathAccess::Write);
        if (!resolved.ok)
            return;
        const FileStat stat = backend->stat(resolved.absolutePath);
        // Existence is enough, whatever the entry is. A plain file in a folder's place is left for
        // the later steps to stumble on.
        if (stat.exists)
            continue;
        if (!backend->mkdir(resolved.absolutePath, false).ok)
            return;
    }
}

} // namespace

// ---------------------------------------------------------------------------
// GenerateImage

GenerateImageTool::GenerateImageTool(WorkspaceService *workspace, AppSettings *settings, SessionManager *session)
    : m_workspace(workspace)
    , m_settings(settings)
    , m_session(session)
{
}

ToolDefinition GenerateImageTool::definition() const
{
    ToolDefinition def = baseDef(QStringLiteral("GENERATE_IMAGE"), {QStringLiteral("fs.write")}, {QStringLiteral("fs")},
                                 QStringLiteral("media"), 30000, true);
    // Both effects are declared because the call sends the description to the backend and then
    // writes the image file.
    def.effects = ToolEffect::WritesFiles | ToolEffect::ReachesNetwork;
    return def;
}

ToolResult GenerateImageTool::execute(const QJsonObject &args, const ToolExecutionContext &ctx)
{
    // description wins whenever it is text, even empty text, and prompt is read only otherwise:
    // {"description": "", "prompt": "a red fox"} is refused with 400.
    const QJsonValue descriptionValue = args.value(QStringLiteral("description"));
    const QString description = (descriptionValue.isString() ? descriptionValue.toString()
                                                             : args.value(QStringLiteral("prompt")).toString())
                                    .trimmed();
    if (description.isEmpty())
        return ToolResult::fail(400, QStringLiteral("invalid_input"), QStringLiteral("description is required"));
    // Static, so the pattern is built once. Words are counted by the blanks between them: "cat"
    // gives 1 and is refused, "red cat" gives 2 and passes.
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    if (description.split(blanks, Qt::SkipEmptyParts).size() < 2)
        return ToolResult::fail(400, QStringLiteral("short_prompt"),
                                QStringLiteral("Image description is too short. Provide a concrete subject, layout, "
                                               "style, and constraints."));
    // One budget for the whole call: the session's read and the reply.
    RivodeNestedWait wait(ctx, RivodeNestedWait::budgetMs(ctx, kNoDeadlineWaitMs, kWaitFloorMs));
    // The token is the session's, asked of it on its own thread once its
    // stored copy is read; a read of the store here could hang on a keyring.
    QString token;
    // Without a session the token stays empty, and the check after this block answers 503.
    if (m_session) {
        // Passes the token between two threads without a lock: the session's side writes the
        // string before it sets the atomic flag, and this side reads the string only after it has
        // seen the flag. Swapping the two writes would let a half-written string be read.
        struct Answer {
            std::atomic_bool ready{false};
            QString token;
        };
        // Owned jointly with the lambdas, because this call may time out or be cancelled and
        // return first; an answer that comes late then still has somewhere to go.
        auto answer = std::make_shared<Answer>();
        QPointer<SessionManager> session(m_session);
        // Queued, so the lambda runs in the event loop of the thread the session lives in, and
        // this call moves on to its wait. With the session as context object, Qt drops the queued
        // call if the session is destroyed before it runs.
        QMetaObject::invokeMethod(
            m_session,
            [session, answer] {
                session->whenSessionLoaded(session, [session, answer] {
                    answer->token = session->accessToken();
                    answer->ready.store(true);
                });
            },
            Qt::QueuedConnection);
        // The wait polls between short turns, so the flag alone ends it.
        const RivodeNestedWait::End end = wait.run([&answer] { return answer->ready.load(); });
        if (end == RivodeNestedWait::End::Cancelled)
            return cancelled();
        if (end == RivodeNestedWait::End::TimedOut)
            return ToolResult::fail(504, QStringLiteral("timeout"),
                                    QStringLiteral("Image generation timed out. No image file was written."));
        // Both early ends are ruled out by now, so the flag was seen set and the string is
        // complete.
        token = answer->token;
    }
    const QString baseUrl = m_settings ? m_settings->apiBaseUrl() : QString();
    if (!m_settings || token.isEmpty() || baseUrl.isEmpty())
        return unavailable(503, QStringLiteral("Image generation is not available: sign in so Vorlex can call "
                                               "/api/v1/ai/images/generations. No image file was written."));
    // The account's token goes only to a backend that may receive it.
    if (!AppSettings::isTrustedApiUrl(baseUrl))
        return unavailable(503, QStringLiteral("Image generation is not available: the API base URL is not trusted "
                                               "with the account's access token (HTTPS, or HTTP on this machine "
                                               "only). No image file was written."));

    // A value that is not a string falls back to "1:1". The text of a string is not checked here
    // but goes to the backend as given.
    const QJsonValue aspectValue = args.value(QStringLiteral("aspect_ratio"));
    const QString aspectRatio = aspectValue.isString() ? aspectValue.toString() : QStringLiteral("1:1");
    // The name as given: blanks at its ends are part of it.
    QString fileName = args.value(QStringLiteral("filename")).toString();
    // The stamp is in UTC, so the name does not depend on the machine's time zone.
    if (fileName.isEmpty())
        fileName = QStringLiteral("generated-%1.png")
                       .arg(QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss")));
    // Both kinds of separator become underscores, so the name cannot add folder levels:
    // "a/b\c.png" becomes "a_b_c.png". The whole path is still judged by resolvePath() before the
    // write.
    fileName.replace(QLatin1Char('\\'), QLatin1Char('_'));
    fileName.replace(QLatin1Char('/'), QLatin1Char('_'));

    QString base = baseUrl;
    // The route begins with a slash, so the base must not end in one: "/api//" is cut to "/api"
    // before the two are joined.
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    QNetworkRequest request(QUrl(base + kRoute));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    // The token is handed to sendCredentialed() apart from the request, not set as a header here.
    ApiClient::Credentials credentials;
    credentials.accessToken = token;
    const QByteArray body = QJsonDocument(QJsonObject{{QStringLiteral("prompt"), description},
                                                      {QStringLiteral("aspect_ratio"), aspectRatio},
                                                      {QStringLiteral("filename"), fileName}})
                                .toJson(QJsonDocument::Compact);

    int status = 0;
    QByteArray replyBody;
    {
        // The reply is declared after the client and so is destroyed before it. Both are gone when
        // the block ends; the parsing below works on the copies in status and replyBody.
        QNetworkAccessManager client;
        EnvironmentProxy::applyTo(&client);
        QString refusal;
        std::unique_ptr<QNetworkReply> reply(
            ApiClient::sendCredentialed(&client, request, "POST", body, credentials, &refusal));
        if (!reply)
            return unavailable(503, refusal + QStringLiteral(" No image file was written."));
        // Cut off as it arrives, so a huge or endless answer costs about the
        // cap. The wait holds the call's deadline; the reply's own comes after
        // it, a backstop only.
        ApiClient::bound(reply.get(), RivodeNestedWait::budgetMs(ctx, kNoDeadlineWaitMs, kWaitFloorMs) + 1000,
                         GenerateImageTool::kMaxAnswerBytes);
        // The signal only wakes the wait; isFinished() decides, so a wake for another reason does
        // not end it.
        QObject::connect(reply.get(), &QNetworkReply::finished, &wait, [&wait] { wait.wake(); });
        const RivodeNestedWait::End end = wait.run([&reply] { return reply->isFinished(); });
        if (end != RivodeNestedWait::End::Done) {
            // The connection is cut first because abort() emits finished, which would wake a wait
            // that is already over.
            reply->disconnect(&wait);
            reply->abort();
            if (end == RivodeNestedWait::End::Cancelled)
                return cancelled();
            return ToolResult::fail(504, QStringLiteral("timeout"),
                                    QStringLiteral("Image generation timed out. No image file was written."));
        }
        // A refused redirect and an answer that ended early are reported in their own words before
        // the status and body are looked at, so neither is taken for the backend's real answer.
        const QString redirect = ApiClient::refusedRedirectText(reply.get());
        if (!redirect.isEmpty())
            return unavailable(502, redirect + QStringLiteral(" No image file was written."));
        const QString ended = ApiClient::endedText(reply.get());
        if (!ended.isEmpty())
            return unavailable(502, ended + QStringLiteral(" No image file was written."));
        // When no HTTP status arrived, as after a failed connection, the empty attribute converts
        // to 0. That lies outside 200 to 299 and is reported as 503 below.
        status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        replyBody = reply->readAll();
    }

    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(replyBody, &parseError);
    // Text that does not parse, or JSON that is not an object, gives an empty object here, so the
    // lookups below find empty values.
    const QJsonObject reply = document.object();
    if (status < 200 || status > 299 || parseError.error != QJsonParseError::NoError) {
        // The text is sought in detail.message, then in the top-level message, and last comes a
        // fixed sentence. Missing levels read as empty objects, so no check is needed between the
        // steps.
        QString message = reply.value(QStringLiteral("detail")).toObject().value(QStringLiteral("message")).toString();
        if (message.isEmpty() && reply.value(QStringLiteral("message")).isString())
            message = reply.value(QStringLiteral("message")).toString();
        if (message.isEmpty())
            message = QStringLiteral("Image generation is not available. No image file was written.");
        return unavailable(status > 0 ? status : 503, message);
    }
    // A missing b64_json decodes to an empty array and is caught by the next test. Base64 makes 4
    // characters of 3 bytes, so the 32 MiB cap on the answer leaves room for an image of just
    // under 24 MiB.
    const QByteArray image = QByteArray::fromBase64(reply.value(QStringLiteral("b64_json")).toString().toLatin1());
    if (image.isEmpty()) {
        // Only picks the better explanation: the remote URL is not fetched.
        if (!reply.value(QStringLiteral("url")).toString().isEmpty())
            return unavailable(503, QStringLiteral("Provider returned a remote URL only; local save is not "
                                                   "configured. No image file was written."));
        return unavailable(503, QStringLiteral("Provider returned no image bytes. No file was written."));
    }
    if (!m_workspace)
        return ToolResult::fail(500, QStringLiteral("no_workspace"), QStringLiteral("Workspace is required to save the image."));
    // A call cancelled while the reply came in writes nothing.
    if (ctx.isCancelled())
        return cancelled();

    // Without a workspace root no folders are prepared, and resolvePath() below rules on the path
    // alone.
    if (!m_workspace->root().isEmpty())
        makeGeneratedFolder(m_workspace);
    // Up to here the file name has only had its separators replaced. Now the workspace judges it
    // for the first time, as part of the whole path, and it does so after the folders were made.
    const QString relative = kGeneratedFolder + QLatin1Char('/') + fileName;
    const PathResolveResult resolved = m_workspace->resolvePath(relative, PathAccess::Write);
    if (!resolved.ok)
        return ToolResult::fail(400, resolved.code.isEmpty() ? QStringLiteral("invalid_path") : resolved.code,
                                resolved.message.isEmpty() ? QStringLiteral("Could not resolve image path.")
                                                           : resolved.message);
    IFileBackend *backend = m_workspace->fileBackend();
    // A missing backend is turned into a failed write, so both cases end in the one check below.
    const FileIoResult written = backend ? backend->write(resolved.absolutePath, image, IFileBackend::WriteMode::Atomic)
                                         : FileIoResult::failure(QStringLiteral("unavailable"), QString());
    if (!written.ok)
        return ToolResult::fail(500, QStringLiteral("write_failed"),
                                QStringLiteral("Could not write generated image to %1").arg(relative));
    const QJsonValue mime = reply.value(QStringLiteral("mime"));
    // bytes counts the decoded image, not the base64 text. mime repeats what the backend said, or
    // image/png when it said nothing, and is not derived from the bytes or the file name.
    return ToolResult::success(QJsonObject{{QStringLiteral("path"), relative},
                                           {QStringLiteral("bytes"), image.size()},
                                           {QStringLiteral("mime"), mime.isString() ? mime.toString()
                                                                                    : QStringLiteral("image/png")}});
}

// ---------------------------------------------------------------------------
// GenerateVideo and RecordScreen

ToolDefinition GenerateVideoTool::definition() const
{
    // The two empty lists stand where GenerateImageTool names fs.write and fs; this tool neither
    // writes a file nor sends a request.
    return baseDef(QStringLiteral("GENERATE_VIDEO"), {}, {}, QStringLiteral("media"), 30000, true);
}

ToolResult GenerateVideoTool::execute(const QJsonObject &args, const ToolExecutionContext &ctx)
{
    Q_UNUSED(ctx)
    if (args.value(QStringLiteral("prompt")).toString().trimmed().isEmpty())
        return ToolResult::fail(400, QStringLiteral("invalid_input"), QStringLiteral("prompt is required"));
    // Reached with any prompt that is not blank; a blank one has already got its 400. The text
    // speaks to the model, so that it does not tell the user a clip exists.
    return ToolResult::fail(503, QStringLiteral("video_generation_unavailable"),
                            QStringLiteral("Video generation is not available in this build. No video file was "
                                           "written. Do not claim a clip was created."));
}

ToolDefinition RecordScreenTool::definition() const
{
    // The description itself says that the tool is unavailable, so the model can learn this before
    // it makes a call.
    ToolDefinition def = simpleDef(
        QStringLiteral("RecordScreen"),
        QStringLiteral("Control screen recording on the VM. This tool is useful for demonstrating GUI-based changes or "
                       "working manual tests to the user. Do not use for non-GUI based testing (i.e. tests run "
                       "through shell commands). Unavailable in this local build: no VM capture device is attached."),
        QStringLiteral("media"), {}, {}, 30000, false);
    // action is limited to three words, but no "required" list names it, so the schema also
    // accepts a call without it.
    def.inputSchema = QJsonObject{
        {QStringLiteral("type"), QStringLiteral("object")},
        {QStringLiteral("properties"),
         QJsonObject{{QStringLiteral("action"),
                      QJsonObject{{QStringLiteral("type"), QStringLiteral("string")},
                                  {QStringLiteral("enum"), QJsonArray{QStringLiteral("START"), QStringLiteral("SAVE"),
                                                                      QStringLiteral("DISCARD")}}}}}}};
    return def;
}

// The answer is the same for START, SAVE and DISCARD, as the arguments are not read.
ToolResult RecordScreenTool::execute(const QJsonObject &args, const ToolExecutionContext &ctx)
{
    Q_UNUSED(args)
    Q_UNUSED(ctx)
    return ToolResult::fail(503, QStringLiteral("screen_recording_unavailable"),
                            QStringLiteral("Screen recording is a VM tool and is not available in this local build. "
                                           "No recording was captured."));
}
