/*
 * Sends the account calls to the server over HTTP and reports each outcome through a Qt signal.
 * Most calls build their request with prepareRequest, which refuses addresses that are not
 * allowed, and then pass the reply to watch, which limits its time and size, parses the JSON and
 * gives the answer to a handler. The sign-in and profile calls share handleAuthReply, where the
 * signal to emit also decides how the answer is read. A call refused before sending emits that
 * same signal with an error. Calls tied to a session remember the session counter at sending, and
 * their answers are dropped once endSession has raised it. sendBare stands apart: it returns the
 * reply to its caller without watch.
 */
#include "core/account/apiclient.h"

#include "core/account/apireply.h"
#include "core/app/asyncwork.h"
#include "core/app/environmentproxy.h"
#include "core/app/replyreadahead.h"
#include "core/app/standardstreams.h"
#include "core/prefs/prefruntime.h"
#include "core/settings/appsettings.h"
#include "core/settings/userpreferences.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>

#include <limits>
#include <optional>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslError>
#include <QTimer>
#include <QUrl>

namespace {
constexpr int kDefaultTransferTimeoutMs = 20000;
constexpr int kDebugTransferTimeoutMs = 180000;
// Answers above this are parsed on the work pool, not the GUI thread.
constexpr qsizetype kInlineParseBytes = 64 * 1024;

// Why the frame ended a call itself; kept on the reply until it finishes.
constexpr char kEndedProperty[] = "vorlexCallEnded";
// The text of the first certificate error, read by endedText when the call was ended for
// Certificate.
constexpr char kCertificateProperty[] = "vorlexCertificateError";
// None must stay 0: a reply without the property reads as 0, and both endCall and endedText take
// that as not ended here.
enum class Ended { None = 0, TimedOut, TooLarge, Certificate };

// The first reason wins: a reply that has finished or already carries a reason is left alone. The
// reason is stored before abort, because abort makes the reply finish and the finished handler
// then asks endedText why.
void endCall(QNetworkReply *reply, Ended why)
{
    if (reply->isFinished() || reply->property(kEndedProperty).toInt() != 0)
        return;
    reply->setProperty(kEndedProperty, int(why));
    reply->abort();
}

void applyHttpPreferences(QNetworkRequest &request, const AppSettings *settings)
{
    // Every answer is read within a bound, which HTTP/2 would not keep.
    keepHttp1(request);
    // A time-out already on the request is kept, so a caller's own value or the override set in
    // prepareRequest goes before the preference.
    if (request.transferTimeout() > 0)
        return;
    const bool slow = settings && settings->boolPref(QStringLiteral("debug_timeout_prevention"));
    request.setTransferTimeout(slow ? kDebugTransferTimeoutMs : kDefaultTransferTimeoutMs);
}

QString unreachableText()
{
    return ApiClient::tr("Unable to reach the server. Check the API address and your connection.");
}

// Only a whole JSON number above 0 names a user; anything else reads as 0.
int readUserId(const QJsonValue &value)
{
    const qint64 id = value.isDouble() ? value.toInteger(0) : 0;
    // The range is tested before narrowing: 3000000000 fits a qint64 but not an int, and reads as
    // 0 instead of turning into another number. So do 7.5, -3 and the string "7".
    return id > 0 && id <= std::numeric_limits<int>::max() ? int(id) : 0;
}

// Missing or mistyped fields become empty, false or 0 and are not reported; whether an id of 0 is
// acceptable is decided in handleAuthReply.
AuthUser readUser(const QJsonObject &o)
{
    AuthUser user;
    user.id = readUserId(o.value(QLatin1String("id")));
    user.email = o.value(QLatin1String("email")).toString();
    user.fullName = o.value(QLatin1String("full_name")).toString();
    // A server that does not send the field means an active user, unlike the other flags, which
    // default to false.
    user.isActive = o.value(QLatin1String("is_active")).toBool(true);
    user.phone = o.value(QLatin1String("phone")).toString();
    user.phoneVerified = o.value(QLatin1String("phone_verified")).toBool();
    user.freeClaimed = o.value(QLatin1String("free_claimed")).toBool();
    user.freeClaimAvailable = o.value(QLatin1String("free_claim_available")).toBool();
    return user;
}

QByteArray compact(const QJsonObject &body)
{
    return QJsonDocument(body).toJson(QJsonDocument::Compact);
}

// For optional fields: a value of blanks leaves the key out altogether instead of sending an empty
// string, and " x1 " is sent as "x1".
void insertTrimmed(QJsonObject &body, const char *key, const QString &value)
{
    const QString trimmed = value.trimmed();
    if (!trimmed.isEmpty())
        body.insert(QLatin1String(key), trimmed);
}
} // namespace

QString ApiClient::applicationVersion()
{
    const QString version = QCoreApplication::applicationVersion();
    // The built-in version stands in when the application object has none set.
    return version.isEmpty() ? QStringLiteral(VORLEX_VERSION) : version;
}

ApiClient::ApiClient(AppSettings *settings, QObject *parent)
    : QObject(parent)
    , m_settings(settings)
    , m_network(new QNetworkAccessManager(this))
{
    // Registered so that the results can travel through queued connections and QVariant.
    qRegisterMetaType<AuthResult>();
    qRegisterMetaType<ChallengeResult>();
    qRegisterMetaType<PhoneOtpSendResult>();
    qRegisterMetaType<PlansResult>();
    qRegisterMetaType<GatewaysResult>();
    qRegisterMetaType<TopupPackagesResult>();
    qRegisterMetaType<CheckoutResult>();
    qRegisterMetaType<PaymentStatusResult>();
    qRegisterMetaType<PaymentListResult>();
    qRegisterMetaType<InvoiceListResult>();
    qRegisterMetaType<EntitlementsInfo>();
    qRegisterMetaType<ModelsResult>();
    qRegisterMetaType<DiagnosticsResult>();
    qRegisterMetaType<ProductInboxResult>();
    qRegisterMetaType<PreferencesResult>();
    // Qt's default follows a redirect to any host with every header, the bearer
    // token included; only the same origin may be followed.
    m_network->setRedirectPolicy(QNetworkRequest::SameOriginRedirectPolicy);
    // Connected on the manager, so it covers the replies of every call made through it.
    refuseUntrustedCertificates(m_network);
    EnvironmentProxy::applyTo(m_network);
}

// Takes the manager as a parameter and uses it as the connection's context, so the handler needs
// no ApiClient and goes away with the manager.
void ApiClient::refuseUntrustedCertificates(QNetworkAccessManager *network)
{
    // TLS errors are never ignored: the call ends, saying why.
    connect(network, &QNetworkAccessManager::sslErrors, network, [](QNetworkReply *reply, const QList<QSslError> &errors) {
        // Stored before endCall, since ending the call can run the finished handler that reads
        // this text. An empty list gives an empty text, and endedText then shows the message
        // without a detail.
        reply->setProperty(kCertificateProperty, errors.isEmpty() ? QString() : errors.first().errorString());
        endCall(reply, Ended::Certificate);
    });
}

// Says why a call failed below the level of an HTTP answer; an empty text means there is nothing
// to say here. The most specific cause is asked first: the proxy, then a reason stored by endCall,
// then a refused redirect, and last Qt's own error code.
QString ApiClient::failureText(const QNetworkReply *reply)
{
    if (!reply)
        return {};
    // A proxy that never answered is why the call timed out.
    QString text = EnvironmentProxy::failureText(reply);
    if (text.isEmpty())
        text = endedText(reply);
    if (text.isEmpty())
        text = refusedRedirectText(reply);
    // With an HTTP status the server did answer. A 401, for example, is also a Qt error, but it
    // returns an empty text here so that watch goes on to read the body and its message.
    if (!text.isEmpty() || ApiReply::status(reply) != 0)
        return text;
    switch (reply->error()) {
    // Qt ends an idle transfer by cancelling it.
    case QNetworkReply::OperationCanceledError:
    case QNetworkReply::TimeoutError:
        return tr("The server did not answer in time (timed out).");
    case QNetworkReply::SslHandshakeFailedError:
        return tr("The secure connection to the server could not be set up: %1").arg(reply->errorString());
    default:
        return {};
    }
}

// Makes answers still on their way for the old session stale. A call sent at generation 4 is
// dropped when it answers at generation 5, and its signal is then not emitted.
void ApiClient::endSession()
{
    ++m_sessionGeneration;
}

// Puts three limits on a reply: its total time, how far Qt reads ahead, and its size. Each is
// enforced through endCall, except the read-ahead, which just holds the network back.
void ApiClient::bound(QNetworkReply *reply, int deadlineMs, qint64 capBytes)
{
    if (!reply)
        return;
    // Qt's transfer time-out measures only idle time: a server that sends a
    // byte now and then would hold the call open for ever.
    auto *deadline = new QTimer(reply);
    // The timer belongs to the reply and is deleted with it. It is not restarted when data
    // arrives, so it limits the whole call.
    deadline->setSingleShot(true);
    connect(deadline, &QTimer::timeout, reply, [reply] { endCall(reply, Ended::TimedOut); });
    deadline->start(deadlineMs);
    // The network thread stops reading once the buffer is full, so an endless
    // answer costs no more than about twice the cap before it is cut off.
    boundReadAhead(reply, 2 * capBytes);
    // Catches a too large answer as early as its headers. Without a Content-Length the declared
    // size reads as 0 and the buffered bytes alone decide. An answer of exactly capBytes passes.
    const auto checkSize = [reply, capBytes] {
        const qint64 declared = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong();
        if (declared > capBytes || reply->bytesAvailable() > capBytes)
            endCall(reply, Ended::TooLarge);
    };
    connect(reply, &QNetworkReply::metaDataChanged, reply, checkSize);
    connect(reply, &QIODevice::readyRead, reply, checkSize);
    // bytesAvailable falls when someone reads from the reply while it loads; the running total
    // received does not, so it is checked as well.
    connect(reply, &QNetworkReply::downloadProgress, reply, [reply, capBytes](qint64 received, qint64) {
        if (received > capBytes)
            endCall(reply, Ended::TooLarge);
    });
}

QString ApiClient::endedText(const QNetworkReply *reply)
{
    // unpackProblem gives the middle of a sentence, not a whole one, and goes before any reason
    // stored on the reply.
    if (const QString unpacked = unpackProblem(reply); !unpacked.isEmpty())
        return tr("The server's answer %1; it was refused.").arg(unpacked);
    // A null reply and one that was not ended by endCall both read as None and give an empty text.
    switch (Ended(reply ? reply->property(kEndedProperty).toInt() : 0)) {
    case Ended::TimedOut:
        return tr("The server did not answer in time (timed out).");
    case Ended::TooLarge:
        return tr("The server's answer is too large.");
    case Ended::Certificate: {
        const QString detail = reply->property(kCertificateProperty).toString();
        return detail.isEmpty() ? tr("The server's certificate is not trusted.")
                                : tr("The server's certificate is not trusted: %1").arg(detail);
    }
    case Ended::None:
        break;
    }
    return {};
}

// Takes over the reply: limits it, deletes it once finished and calls handle with the parsed
// answer, at most once. With sessionBound set, handle is not called at all if endSession came in
// between, so a caller must not count on a signal for each such call.
void ApiClient::watch(QNetworkReply *reply, bool sessionBound, const AnswerHandler &handle)
{
    const quint64 generation = m_sessionGeneration;
    // The request's idle time-out also serves as the limit for the whole call: with 20000 ms, an
    // answer that is still arriving after 20 s is cut off.
    int deadlineMs = reply->request().transferTimeout();
    if (deadlineMs <= 0)
        deadlineMs = transferTimeoutMs();
    bound(reply, deadlineMs, ApiReply::kMaxAnswerBytes);
    connect(reply, &QNetworkReply::finished, this, [this, reply, sessionBound, generation, handle] {
        // Asked for first, so that the early returns below free the reply too. It is deleted when
        // control is back in the event loop, so it can still be read here.
        reply->deleteLater();
        // An answer for a session that has ended must not land on the next one.
        if (sessionBound && generation != m_sessionGeneration)
            return;
        ApiReply::Answer answer;
        answer.url = reply->url();
        answer.failure = failureText(reply);
        // A failed call passes on just its address and the failure text; the other fields keep
        // their defaults and the body is not read.
        if (answer.failure.isEmpty()) {
            answer.status = ApiReply::status(reply);
            answer.networkError = reply->error() != QNetworkReply::NoError;
            answer.errorString = reply->errorString();
            answer.body = ApiReply::body(reply);
            answer.retryAfter = extractRetryAfter(reply);
        }
        if (answer.body.size() <= kInlineParseBytes) {
            // An empty body, such as that of a 204, leaves doc as a null document.
            if (!answer.body.isEmpty())
                answer.doc = QJsonDocument::fromJson(answer.body);
            handle(answer);
            return;
        }
        // The answer is copied into the worker, which does not touch the reply: that may be
        // deleted before the parsing is done.
        AsyncWork::run<ApiReply::Answer>(
            this,
            [answer]() mutable {
                answer.doc = QJsonDocument::fromJson(answer.body);
                return answer;
            },
            [this, sessionBound, generation, handle](const ApiReply::Answer &parsed) {
                // Tested again because the session may have ended while the body was being parsed.
                if (sessionBound && generation != m_sessionGeneration)
                    return;
                handle(parsed);
            });
    });
}

// Returns false when the request must not be sent, with the reason in error if that is not null.
// The request may be partly or fully filled in by then, so callers must go by the returned value.
bool ApiClient::prepareRequest(QNetworkRequest &request, const QString &path, QString *error) const
{
    const QString base = m_settings ? m_settings->apiBaseUrl() : QString();
    if (!AppSettings::isTrustedApiUrl(base)) {
        if (error)
            *error = tr("HTTPS is required for remote vorlex-server addresses. Loopback HTTP is allowed.");
        return false;
    }
    request.setUrl(QUrl(base + path, QUrl::TolerantMode));
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    // Must come before applyHttpPreferences, which leaves a time-out alone once it is set. The
    // order is the request's own value, then the override, then the preference or the default.
    if (m_timeoutOverrideMs > 0 && request.transferTimeout() <= 0)
        request.setTransferTimeout(m_timeoutOverrideMs);
    applyHttpPreferences(request, m_settings);
    if (request.transferTimeout() <= 0)
        request.setTransferTimeout(kDefaultTransferTimeoutMs);

    const QString version = applicationVersion();
    request.setHeader(QNetworkRequest::UserAgentHeader, QStringLiteral("Vorlex/%1").arg(version));
    request.setRawHeader("X-Vorlex-App-Version", version.toUtf8());
    const QString language = m_settings ? m_settings->language() : QString();
    // Two values are sent: "fa-IR" or "FA" gives fa, while any other language, or no settings at
    // all, gives en.
    request.setRawHeader("X-Vorlex-Locale", language.startsWith(QLatin1String("fa"), Qt::CaseInsensitive) ? "fa" : "en");
#ifdef Q_OS_WIN
    request.setRawHeader("X-Vorlex-OS", "windows");
#else
    request.setRawHeader("X-Vorlex-OS", "linux");
#endif

    // An empty list means no restriction. The host is taken from the base address, which path is
    // merely appended to.
    const QStringList required = m_settings ? m_settings->listPref(QStringLiteral("required_domains")) : QStringList();
    if (!required.isEmpty()) {
        const QString host = QUrl(base, QUrl::TolerantMode).host(QUrl::FullyDecoded);
        if (!UserPreferences::hostMatchesAllowlist(host, required)) {
            if (error)
                *error = tr("API host is not in the required domains list.");
            return false;
        }
    }
    return true;
}

// The same two address tests as in prepareRequest, with the reason as the result and an empty text
// for an accepted address. A change to the rules has to be made in both places.
QString ApiClient::baseUrlRefusal(const QString &base) const
{
    if (!AppSettings::isTrustedApiUrl(base))
        return tr("HTTPS is required for remote vorlex-server addresses. Loopback HTTP is allowed.");
    const QStringList required = m_settings ? m_settings->listPref(QStringLiteral("required_domains")) : QStringList();
    if (!required.isEmpty()
        && !UserPreferences::hostMatchesAllowlist(QUrl(base, QUrl::TolerantMode).host(QUrl::FullyDecoded), required))
        return tr("API host is not in the required domains list.");
    return {};
}

// Follows the same order as prepareRequest, for requests that do not go through it and for replies
// whose request carries no time-out.
int ApiClient::transferTimeoutMs() const
{
    if (m_timeoutOverrideMs > 0)
        return m_timeoutOverrideMs;
    const bool slow = m_settings && m_settings->boolPref(QStringLiteral("debug_timeout_prevention"));
    return slow ? kDebugTransferTimeoutMs : kDefaultTransferTimeoutMs;
}

// A null body sends a GET and any other a JSON POST. A null token sends no credentials; with a
// token the address must pass baseUrlRefusal before the token is put on the request. Returns null
// when refused. The reply is not passed to watch, so reading and parsing it is left to the caller.
QNetworkReply *ApiClient::sendBare(const QString &path, const QString *token, const QJsonObject *body, QString *error)
{
    const QString base = m_settings ? m_settings->apiBaseUrl() : QString();
    QNetworkRequest request(QUrl(base + path, QUrl::TolerantMode));
    if (token) {
        const QString refusal = baseUrlRefusal(base);
        if (!refusal.isEmpty()) {
            if (error)
                *error = refusal;
            return nullptr;
        }
        (void)applyCredentials(request, Credentials{*token, {}, {}, {}});
    }
    // Without a time-out a stalled backend would never answer and the call's
    // caller would wait for ever.
    request.setTransferTimeout(transferTimeoutMs());
    // Qt's network thread and the kept connections open descriptors.
    StandardStreams::openMissing();
    if (!body)
        return m_network->get(request);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    return m_network->post(request, compact(*body));
}

QString ApiClient::extractErrorMessage(const QByteArray &body, int status)
{
    return extractErrorMessage(QJsonDocument::fromJson(body), status);
}

// Looks for the server's own text under "detail", which may be a string, an object with a
// "message", or a list whose first entry has a "msg". Failing that, the status picks a general
// text. {"detail":[{"msg":"field required"}]} with 422 gives "field required"; {} with 503 gives
// "Request failed (HTTP 503)."
QString ApiClient::extractErrorMessage(const QJsonDocument &doc, int status)
{
    if (doc.isObject()) {
        const QJsonValue detail = doc.object().value(QLatin1String("detail"));
        if (detail.isString())
            return detail.toString();
        if (detail.isObject()) {
            const QString message = detail.toObject().value(QLatin1String("message")).toString();
            if (!message.isEmpty())
                return message;
        } else if (detail.isArray() && !detail.toArray().isEmpty()) {
            // An entry that is not an object reads as an empty one, so an odd list falls through
            // to the texts by status.
            const QString msg = detail.toArray().first().toObject().value(QLatin1String("msg")).toString();
            if (!msg.isEmpty())
                return msg;
        }
    }
    if (status == 401)
        return tr("Invalid email or password.");
    if (status == 409)
        return tr("Unable to create this account.");
    if (status == 429)
        return tr("Too many attempts. Try again later.");
    if (status <= 0)
        return tr("Unexpected server response.");
    return tr("Request failed (HTTP %1).").arg(status);
}

QString ApiClient::extractErrorCode(const QByteArray &body)
{
    return extractErrorCode(QJsonDocument::fromJson(body));
}

// A code is found just in the object form of "detail". A document that is not an object reads as
// an empty one and gives an empty code.
QString ApiClient::extractErrorCode(const QJsonDocument &doc)
{
    const QJsonValue detail = doc.object().value(QLatin1String("detail"));
    if (!detail.isObject())
        return {};
    const QJsonValue code = detail.toObject().value(QLatin1String("code"));
    return code.isString() ? code.toString() : QString();
}

// Reads the form in seconds: "120" gives 120. The header's date form, a negative number or no
// header gives 0, which stands for no wait named.
int ApiClient::extractRetryAfter(const QNetworkReply *reply)
{
    if (!reply || !reply->hasRawHeader("Retry-After"))
        return 0;
    bool ok = false;
    const int seconds = reply->rawHeader("Retry-After").trimmed().toInt(&ok, 10);
    return ok && seconds > 0 ? seconds : 0;
}

namespace {

// The status, and the error of a failed answer; the object of a successful one
// (an answer that is not a JSON object gives neither).
std::optional<QJsonObject> openAuthAnswer(const QJsonDocument &doc, int status, AuthResult *result)
{
    // Set before the returns, so the caller has the status even when the answer holds no object.
    // In that case error stays empty and handleAuthReply fills it in.
    result->status = status;
    if (!doc.isObject())
        return std::nullopt;
    if (!ApiReply::isSuccess(status)) {
        result->error = ApiClient::extractErrorMessage(doc, status);
        result->errorCode = ApiClient::extractErrorCode(doc);
        return std::nullopt;
    }
    result->ok = true;
    return doc.object();
}

// A success that cannot be used is an error: storing it would end the session.
void refuseAnswer(AuthResult *result, const QString &error)
{
    // Starts from a new result instead of clearing fields, so no token or user of the refused
    // answer is carried along.
    AuthResult refused;
    refused.error = error;
    refused.status = result->status;
    refused.retryAfter = result->retryAfter;
    *result = refused;
}

AuthResult authPayload(const QJsonDocument &doc, int status)
{
    AuthResult result;
    const std::optional<QJsonObject> answer = openAuthAnswer(doc, status, &result);
    if (!answer)
        return result;
    const QJsonObject &o = *answer;
    const QJsonValue access = o.value(QLatin1String("access_token"));
    // A token of blanks counts as missing, but one that is accepted is stored as it was sent,
    // untrimmed.
    if (!access.isString() || access.toString().trimmed().isEmpty()) {
        refuseAnswer(&result, ApiClient::tr("The server's answer holds no access token."));
        return result;
    }
    result.accessToken = access.toString();
    result.refreshToken = o.value(QLatin1String("refresh_token")).toString();
    result.expiresIn = o.value(QLatin1String("expires_in")).toInt();
    // The user may be missing here and then keeps its defaults; handleAuthReply decides by signal
    // whether that is acceptable.
    if (o.value(QLatin1String("user")).isObject())
        result.user = readUser(o.value(QLatin1String("user")).toObject());
    return result;
}

// Here the answer's object is the user itself, with no tokens around it.
AuthResult mePayload(const QJsonDocument &doc, int status)
{
    AuthResult result;
    if (const std::optional<QJsonObject> answer = openAuthAnswer(doc, status, &result))
        result.user = readUser(*answer);
    return result;
}

} // namespace

// For raw bytes. The test that a sign-in names its user is made in handleAuthReply, not here.
AuthResult ApiClient::parseAuthPayload(const QByteArray &body, int status)
{
    return authPayload(QJsonDocument::fromJson(body), status);
}

AuthResult ApiClient::parseMePayload(const QByteArray &body, int status)
{
    return mePayload(QJsonDocument::fromJson(body), status);
}

ChallengeResult ApiClient::parseChallengePayload(const QByteArray &body, int status)
{
    return parseChallengePayload(QJsonDocument::fromJson(body), status);
}

ChallengeResult ApiClient::parseChallengePayload(const QJsonDocument &doc, int status)
{
    ChallengeResult result;
    result.status = status;
    // A success status without a JSON object is a failure as well, since there would be no
    // challenge to solve.
    if (!doc.isObject() || !ApiReply::isSuccess(status)) {
        result.error = extractErrorMessage(doc, status);
        result.errorCode = extractErrorCode(doc);
        return result;
    }
    const QJsonObject o = doc.object();
    result.ok = true;
    result.challengeId = o.value(QLatin1String("challenge_id")).toString();
    result.nonce = o.value(QLatin1String("nonce")).toString().toUtf8();
    // 16 is the difficulty taken when the field is missing or not a whole number; it is not a
    // number base.
    result.difficulty = o.value(QLatin1String("difficulty")).toInt(16);
    result.captchaRequired = o.value(QLatin1String("captcha_required")).toBool();
    const QString png = o.value(QLatin1String("captcha_image_png_b64")).toString();
    if (!png.isEmpty())
        result.captchaPng = QByteArray::fromBase64(png.toLatin1());
    return result;
}

// Returns null, with nothing sent, when prepareRequest refuses. An empty bearer means a call
// without credentials, as sign-in needs.
QNetworkReply *ApiClient::sendPost(const QString &path, const QJsonObject &body, const QString &bearer, QString *error)
{
    QNetworkRequest request;
    if (!prepareRequest(request, path, error))
        return nullptr;
    if (!bearer.isEmpty())
        (void)applyCredentials(request, Credentials{bearer, {}, {}, {}});
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    StandardStreams::openMissing();
    return m_network->post(request, compact(body));
}

// A refused request emits the signal before this returns, so the receiver has to be connected
// before the call.
void ApiClient::postJson(const QString &path, const QJsonObject &body, AuthSignal signal)
{
    QString error;
    QNetworkReply *reply = sendPost(path, body, QString(), &error);
    if (!reply) {
        AuthResult refused;
        refused.error = error;
        emit(this->*signal)(refused);
        return;
    }
    // A refresh belongs to the current session and is dropped with it. The other calls made
    // through here, such as login and register, are not tied to a session and still report after
    // endSession.
    watch(reply, signal == &ApiClient::refreshFinished,
          [this, signal](const ApiReply::Answer &answer) { handleAuthReply(answer, signal); });
}

void ApiClient::getAuthorized(const QString &path, const QString &accessToken, AuthSignal signal)
{
    QNetworkRequest request;
    QString error;
    if (!prepareRequest(request, path, &error)) {
        AuthResult refused;
        refused.error = error;
        emit(this->*signal)(refused);
        return;
    }
    (void)applyCredentials(request, Credentials{accessToken, {}, {}, {}});
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    StandardStreams::openMissing();
    // Calls that carry the access token are tied to the session they were sent for.
    watch(m_network->get(request), true,
          [this, signal](const ApiReply::Answer &answer) { handleAuthReply(answer, signal); });
}

// Turns an answer into an AuthResult and emits it through signal. Comparing signal with the known
// ones picks the parser and tells whether a user is required, so a new auth signal has to be
// considered in both tests below.
void ApiClient::handleAuthReply(const ApiReply::Answer &answer, AuthSignal signal)
{
    AuthResult result;
    if (answer.unreachable()) {
        result.error = answer.unreachableText(unreachableText());
        emit(this->*signal)(result);
        return;
    }
    // These two are answered with a bare user; the others with tokens that may hold a user inside.
    const bool profile = signal == &ApiClient::meFinished || signal == &ApiClient::phoneOtpVerifyFinished;
    result = profile ? mePayload(answer.doc, answer.status) : authPayload(answer.doc, answer.status);
    // A sign-in and the profile must name their user: it is stored as the
    // session's. A refresh may keep the stored one; a phone-code answer stores nothing.
    const bool namesUser = signal != &ApiClient::refreshFinished && signal != &ApiClient::phoneOtpVerifyFinished;
    // A login answered with 200, a token and "id": "7" is refused here: the string reads as id 0.
    if (result.ok && namesUser && result.user.id <= 0)
        refuseAnswer(&result, tr("The server's answer holds no valid user."));
    // Set after the parsers and refuseAnswer, which build their results without the reply's
    // header.
    result.retryAfter = answer.retryAfter;
    // Covers an answer that was not a JSON object, for which the parsers leave the error empty.
    if (!result.ok && result.error.isEmpty())
        result.error = extractErrorMessage(answer.doc, answer.status);
    emit(this->*signal)(result);
}

void ApiClient::registerUser(const QString &email, const QString &password, const QString &fullName,
                             const QString &phone, const QString &challengeId, qint64 powSolution,
                             const QString &captchaAnswer)
{
    // The challenge id and its solution belong to a challenge fetched before with
    // requestChallenge. Email and password go out exactly as given; the optional fields below are
    // trimmed and left out when blank.
    QJsonObject body{{QStringLiteral("email"), email},
                     {QStringLiteral("password"), password},
                     {QStringLiteral("challenge_id"), challengeId},
                     {QStringLiteral("pow_solution"), powSolution}};
    insertTrimmed(body, "full_name", fullName);
    insertTrimmed(body, "phone", phone);
    insertTrimmed(body, "captcha_answer", captchaAnswer);
    postJson(QStringLiteral("/api/v1/auth/register"), body, &ApiClient::registerFinished);
}

void ApiClient::login(const QString &email, const QString &password, const QString &challengeId, qint64 powSolution,
                      const QString &captchaAnswer)
{
    QJsonObject body{{QStringLiteral("email"), email},
                     {QStringLiteral("password"), password},
                     {QStringLiteral("challenge_id"), challengeId},
                     {QStringLiteral("pow_solution"), powSolution}};
    insertTrimmed(body, "captcha_answer", captchaAnswer);
    postJson(QStringLiteral("/api/v1/auth/login"), body, &ApiClient::loginFinished);
}

// Needs no access token: the refresh token travels in the body.
void ApiClient::refreshSession(const QString &refreshToken)
{
    postJson(QStringLiteral("/api/v1/auth/refresh"), {{QStringLiteral("refresh_token"), refreshToken}},
             &ApiClient::refreshFinished);
}

// Asks once. Repeating the question until the sign-in is done is up to the caller.
void ApiClient::pollDesktopAuth(const QString &uuid, const QString &verifier)
{
    postJson(QStringLiteral("/api/v1/auth/desktop/poll"),
             {{QStringLiteral("uuid"), uuid}, {QStringLiteral("verifier"), verifier}},
             &ApiClient::desktopAuthPollFinished);
}

void ApiClient::fetchMe(const QString &accessToken)
{
    getAuthorized(QStringLiteral("/api/v1/auth/me"), accessToken, &ApiClient::meFinished);
}

// Sent without credentials and not tied to a session, so its answer arrives even if a session ends
// meanwhile.
void ApiClient::requestChallenge(const QString &purpose)
{
    QString error;
    QNetworkReply *reply = sendPost(QStringLiteral("/api/v1/auth/challenge"), {{QStringLiteral("purpose"), purpose}},
                                    QString(), &error);
    if (!reply) {
        ChallengeResult refused;
        refused.error = error;
        emit challengeFinished(refused);
        return;
    }
    watch(reply, false, [this](const ApiReply::Answer &answer) {
        ChallengeResult result;
        if (answer.unreachable()) {
            result.error = answer.unreachableText(unreachableText());
            emit challengeFinished(result);
            return;
        }
        result = parseChallengePayload(answer.doc, answer.status);
        // The parser sees just the body, so the wait from the Retry-After header is added here.
        result.retryAfter = answer.retryAfter;
        if (!result.ok && result.error.isEmpty())
            result.error = extractErrorMessage(answer.doc, answer.status);
        emit challengeFinished(result);
    });
}

void ApiClient::sendPhoneOtp(const QString &accessToken, const QString &phone)
{
    QString error;
    QNetworkReply *reply = sendPost(QStringLiteral("/api/v1/auth/phone/send-otp"),
                                    {{QStringLiteral("phone"), phone.trimmed()}}, accessToken, &error);
    if (!reply) {
        PhoneOtpSendResult refused;
        refused.error = error;
        emit phoneOtpSendFinished(refused);
        return;
    }
    watch(reply, true, [this](const ApiReply::Answer &answer) {
        PhoneOtpSendResult result;
        result.status = answer.status;
        const QJsonDocument &doc = answer.doc;
        if (answer.unreachable()) {
            result.error = answer.unreachableText(tr("Unable to reach the server."));
        } else if (ApiReply::isSuccess(result.status)) {
            if (doc.isObject()) {
                const QJsonObject o = doc.object();
                // A success answer without "ok" counts as sent; an explicit false is passed on as
                // a failure.
                result.ok = o.value(QLatin1String("ok")).toBool(true);
                result.alreadyVerified = o.value(QLatin1String("already_verified")).toBool();
                result.phone = o.value(QLatin1String("phone")).toString();
                result.expiresIn = o.value(QLatin1String("expires_in")).toInt();
                // 60 is used when the server does not say how long to wait before sending again.
                result.resendAfter = o.value(QLatin1String("resend_after")).toInt(60);
            } else {
                result.error = tr("Invalid OTP response.");
            }
        } else {
            result.error = extractErrorMessage(doc, result.status);
            result.errorCode = extractErrorCode(doc);
        }
        emit phoneOtpSendFinished(result);
    });
}

// The answer goes through handleAuthReply as a bare user, and one without a valid id is not
// refused there.
void ApiClient::verifyPhoneOtp(const QString &accessToken, const QString &phone, const QString &code)
{
    QString error;
    QNetworkReply *reply = sendPost(QStringLiteral("/api/v1/auth/phone/verify-otp"),
                                    {{QStringLiteral("phone"), phone.trimmed()}, {QStringLiteral("code"), code.trimmed()}},
                                    accessToken, &error);
    if (!reply) {
        AuthResult refused;
        refused.error = error;
        emit phoneOtpVerifyFinished(refused);
        return;
    }
    watch(reply, true,
          [this](const ApiReply::Answer &answer) { handleAuthReply(answer, &ApiClient::phoneOtpVerifyFinished); });
}

// Tells the server to end the session. The reason for a refused request is not kept, since the
// signal carries just true or false. The call is tied to the session: if endSession runs before
// the answer arrives, logoutFinished is not emitted, so local sign-out must not wait for it.
void ApiClient::logoutRemote(const QString &accessToken, const QString &refreshToken)
{
    QJsonObject body;
    if (!refreshToken.isEmpty())
        body.insert(QStringLiteral("refresh_token"), refreshToken);
    QNetworkReply *reply = sendPost(QStringLiteral("/api/v1/auth/logout"), body, accessToken, nullptr);
    if (!reply) {
        emit logoutFinished(false);
        return;
    }
    watch(reply, true, [this](const ApiReply::Answer &answer) {
        // 200 and 204 count whatever Qt reports, and so does any other status without a Qt error,
        // such as 202. A 401 is a Qt error and gives false.
        emit logoutFinished(!answer.unreachable()
                            && (answer.status == 200 || answer.status == 204 || !answer.networkError));
    });
}

void ApiClient::pingDiagnostics()
{
    // Started before the request is built, so the latency covers the whole round trip, with
    // reading and parsing the answer. The handler holds its own copy of the timer.
    QElapsedTimer timer;
    timer.start();
    QNetworkRequest request;
    QString error;
    if (!prepareRequest(request, QStringLiteral("/health"), &error)) {
        DiagnosticsResult refused;
        refused.message = error;
        emit diagnosticsFinished(refused);
        return;
    }
    StandardStreams::openMissing();
    watch(m_network->get(request), false, [this, timer](const ApiReply::Answer &answer) {
        DiagnosticsResult result;
        // Limited before the cast, as elapsed is a qint64 and might not fit an int.
        result.latencyMs = int(std::min<qint64>(timer.elapsed(), std::numeric_limits<int>::max()));
        result.httpStatus = answer.status;
        // The log gets no more than the first 200 bytes of the body.
        PrefRuntime::logRpc(QStringLiteral("GET"), answer.url, result.httpStatus, answer.body.left(200));
        if (answer.failure.isEmpty() && !answer.networkError && ApiReply::isSuccess(result.httpStatus)) {
            result.ok = true;
            result.message = tr("Reached %1 in %2 ms (HTTP %3)")
                                 .arg(answer.url.toString(), QString::number(result.latencyMs),
                                      QString::number(result.httpStatus));
        } else {
            // The reason is taken from the failure text first, then from Qt's error text, and last
            // from the answer itself.
            QString reason = answer.failure;
            if (reason.isEmpty())
                reason = answer.errorString.isEmpty() ? extractErrorMessage(answer.doc, result.httpStatus)
                                                      : answer.errorString;
            result.message = tr("Diagnostics failed: %1").arg(reason);
        }
        emit diagnosticsFinished(result);
    });
}
