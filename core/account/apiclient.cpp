#include "core/account/apiclient.h"

#include "core/account/apireply.h"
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
#include <QUrl>

namespace {
constexpr int kDefaultTransferTimeoutMs = 20000;
constexpr int kDebugTransferTimeoutMs = 180000;

void applyHttpPreferences(QNetworkRequest &request, const AppSettings *settings)
{
    const bool disableHttp2 = settings && settings->boolPref(QStringLiteral("http_disable_http2"));
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, !disableHttp2);
    if (request.transferTimeout() > 0)
        return;
    const bool slow = settings && settings->boolPref(QStringLiteral("debug_timeout_prevention"));
    request.setTransferTimeout(slow ? kDebugTransferTimeoutMs : kDefaultTransferTimeoutMs);
}

QString unreachableText()
{
    return ApiClient::tr("Unable to reach the server. Check the API address and your connection.");
}

AuthUser readUser(const QJsonObject &o)
{
    AuthUser user;
    user.id = o.value(QLatin1String("id")).toInt();
    user.email = o.value(QLatin1String("email")).toString();
    user.fullName = o.value(QLatin1String("full_name")).toString();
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
    return version.isEmpty() ? QStringLiteral(VORLEX_VERSION) : version;
}

ApiClient::ApiClient(AppSettings *settings, QObject *parent)
    : QObject(parent)
    , m_settings(settings)
    , m_network(new QNetworkAccessManager(this))
{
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
    // TLS errors are never ignored: the aborted reply reports an unreachable server.
    connect(m_network, &QNetworkAccessManager::sslErrors, this,
            [](QNetworkReply *reply, const QList<QSslError> &) { reply->abort(); });
}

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
    if (m_timeoutOverrideMs > 0 && request.transferTimeout() <= 0)
        request.setTransferTimeout(m_timeoutOverrideMs);
    applyHttpPreferences(request, m_settings);
    if (request.transferTimeout() <= 0)
        request.setTransferTimeout(kDefaultTransferTimeoutMs);

    const QString version = applicationVersion();
    request.setHeader(QNetworkRequest::UserAgentHeader, QStringLiteral("Vorlex/%1").arg(version));
    request.setRawHeader("X-Vorlex-App-Version", version.toUtf8());
    const QString language = m_settings ? m_settings->language() : QString();
    request.setRawHeader("X-Vorlex-Locale", language.startsWith(QLatin1String("fa"), Qt::CaseInsensitive) ? "fa" : "en");
#ifdef Q_OS_WIN
    request.setRawHeader("X-Vorlex-OS", "windows");
#else
    request.setRawHeader("X-Vorlex-OS", "linux");
#endif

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

int ApiClient::transferTimeoutMs() const
{
    if (m_timeoutOverrideMs > 0)
        return m_timeoutOverrideMs;
    const bool slow = m_settings && m_settings->boolPref(QStringLiteral("debug_timeout_prevention"));
    return slow ? kDebugTransferTimeoutMs : kDefaultTransferTimeoutMs;
}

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
    if (!body)
        return m_network->get(request);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    return m_network->post(request, compact(*body));
}

QString ApiClient::extractErrorMessage(const QByteArray &body, int status)
{
    const QJsonDocument doc = QJsonDocument::fromJson(body);
    if (doc.isObject()) {
        const QJsonValue detail = doc.object().value(QLatin1String("detail"));
        if (detail.isString())
            return detail.toString();
        if (detail.isObject()) {
            const QString message = detail.toObject().value(QLatin1String("message")).toString();
            if (!message.isEmpty())
                return message;
        } else if (detail.isArray() && !detail.toArray().isEmpty()) {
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
    const QJsonValue detail = QJsonDocument::fromJson(body).object().value(QLatin1String("detail"));
    if (!detail.isObject())
        return {};
    const QJsonValue code = detail.toObject().value(QLatin1String("code"));
    return code.isString() ? code.toString() : QString();
}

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
std::optional<QJsonObject> openAuthAnswer(const QByteArray &body, int status, AuthResult *result)
{
    result->status = status;
    const QJsonDocument doc = QJsonDocument::fromJson(body);
    if (!doc.isObject())
        return std::nullopt;
    if (!ApiReply::isSuccess(status)) {
        result->error = ApiClient::extractErrorMessage(body, status);
        result->errorCode = ApiClient::extractErrorCode(body);
        return std::nullopt;
    }
    result->ok = true;
    return doc.object();
}

} // namespace

AuthResult ApiClient::parseAuthPayload(const QByteArray &body, int status)
{
    AuthResult result;
    const std::optional<QJsonObject> answer = openAuthAnswer(body, status, &result);
    if (!answer)
        return result;
    const QJsonObject &o = *answer;
    result.accessToken = o.value(QLatin1String("access_token")).toString();
    result.refreshToken = o.value(QLatin1String("refresh_token")).toString();
    result.expiresIn = o.value(QLatin1String("expires_in")).toInt();
    if (o.value(QLatin1String("user")).isObject())
        result.user = readUser(o.value(QLatin1String("user")).toObject());
    return result;
}

AuthResult ApiClient::parseMePayload(const QByteArray &body, int status)
{
    AuthResult result;
    if (const std::optional<QJsonObject> answer = openAuthAnswer(body, status, &result))
        result.user = readUser(*answer);
    return result;
}

ChallengeResult ApiClient::parseChallengePayload(const QByteArray &body, int status)
{
    ChallengeResult result;
    result.status = status;
    const QJsonDocument doc = QJsonDocument::fromJson(body);
    if (!doc.isObject() || !ApiReply::isSuccess(status)) {
        result.error = extractErrorMessage(body, status);
        result.errorCode = extractErrorCode(body);
        return result;
    }
    const QJsonObject o = doc.object();
    result.ok = true;
    result.challengeId = o.value(QLatin1String("challenge_id")).toString();
    result.nonce = o.value(QLatin1String("nonce")).toString().toUtf8();
    result.difficulty = o.value(QLatin1String("difficulty")).toInt(16);
    result.captchaRequired = o.value(QLatin1String("captcha_required")).toBool();
    const QString png = o.value(QLatin1String("captcha_image_png_b64")).toString();
    if (!png.isEmpty())
        result.captchaPng = QByteArray::fromBase64(png.toLatin1());
    return result;
}

QNetworkReply *ApiClient::sendPost(const QString &path, const QJsonObject &body, const QString &bearer, QString *error)
{
    QNetworkRequest request;
    if (!prepareRequest(request, path, error))
        return nullptr;
    if (!bearer.isEmpty())
        (void)applyCredentials(request, Credentials{bearer, {}, {}, {}});
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    return m_network->post(request, compact(body));
}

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
    connect(reply, &QNetworkReply::finished, this, [this, reply, signal] { handleAuthReply(reply, signal); });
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
    QNetworkReply *reply = m_network->get(request);
    connect(reply, &QNetworkReply::finished, this, [this, reply, signal] { handleAuthReply(reply, signal); });
}

void ApiClient::handleAuthReply(QNetworkReply *reply, AuthSignal signal)
{
    reply->deleteLater();
    const int status = ApiReply::status(reply);
    const QByteArray body = ApiReply::body(reply);
    AuthResult result;
    if (ApiReply::unreachable(reply, status)) {
        result.error = unreachableText();
        emit(this->*signal)(result);
        return;
    }
    const bool profile = signal == &ApiClient::meFinished || signal == &ApiClient::phoneOtpVerifyFinished;
    result = profile ? parseMePayload(body, status) : parseAuthPayload(body, status);
    result.retryAfter = extractRetryAfter(reply);
    if (!result.ok && result.error.isEmpty())
        result.error = extractErrorMessage(body, status);
    emit(this->*signal)(result);
}

void ApiClient::registerUser(const QString &email, const QString &password, const QString &fullName,
                             const QString &phone, const QString &challengeId, qint64 powSolution,
                             const QString &captchaAnswer)
{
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

void ApiClient::refreshSession(const QString &refreshToken)
{
    postJson(QStringLiteral("/api/v1/auth/refresh"), {{QStringLiteral("refresh_token"), refreshToken}},
             &ApiClient::refreshFinished);
}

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
    connect(reply, &QNetworkReply::finished, this, [this, reply] {
        reply->deleteLater();
        const int status = ApiReply::status(reply);
        const QByteArray body = ApiReply::body(reply);
        ChallengeResult result;
        if (ApiReply::unreachable(reply, status)) {
            result.error = unreachableText();
            emit challengeFinished(result);
            return;
        }
        result = parseChallengePayload(body, status);
        result.retryAfter = extractRetryAfter(reply);
        if (!result.ok && result.error.isEmpty())
            result.error = extractErrorMessage(body, status);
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
    connect(reply, &QNetworkReply::finished, this, [this, reply] {
        reply->deleteLater();
        PhoneOtpSendResult result;
        result.status = ApiReply::status(reply);
        const QByteArray body = ApiReply::body(reply);
        if (ApiReply::unreachable(reply, result.status)) {
            result.error = tr("Unable to reach the server.");
        } else if (ApiReply::isSuccess(result.status)) {
            const QJsonDocument doc = QJsonDocument::fromJson(body);
            if (doc.isObject()) {
                const QJsonObject o = doc.object();
                result.ok = o.value(QLatin1String("ok")).toBool(true);
                result.alreadyVerified = o.value(QLatin1String("already_verified")).toBool();
                result.phone = o.value(QLatin1String("phone")).toString();
                result.expiresIn = o.value(QLatin1String("expires_in")).toInt();
                result.resendAfter = o.value(QLatin1String("resend_after")).toInt(60);
            } else {
                result.error = tr("Invalid OTP response.");
            }
        } else {
            result.error = extractErrorMessage(body, result.status);
            result.errorCode = extractErrorCode(body);
        }
        emit phoneOtpSendFinished(result);
    });
}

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
    connect(reply, &QNetworkReply::finished, this,
            [this, reply] { handleAuthReply(reply, &ApiClient::phoneOtpVerifyFinished); });
}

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
    connect(reply, &QNetworkReply::finished, this, [this, reply] {
        reply->deleteLater();
        const int status = ApiReply::status(reply);
        emit logoutFinished(status == 200 || status == 204 || reply->error() == QNetworkReply::NoError);
    });
}

void ApiClient::pingDiagnostics()
{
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
    QNetworkReply *reply = m_network->get(request);
    connect(reply, &QNetworkReply::finished, this, [this, reply, timer] {
        reply->deleteLater();
        DiagnosticsResult result;
        result.latencyMs = int(std::min<qint64>(timer.elapsed(), std::numeric_limits<int>::max()));
        result.httpStatus = ApiReply::status(reply);
        const QByteArray body = ApiReply::body(reply);
        PrefRuntime::logRpc(QStringLiteral("GET"), reply->url(), result.httpStatus, body.left(200));
        if (reply->error() == QNetworkReply::NoError && ApiReply::isSuccess(result.httpStatus)) {
            result.ok = true;
            result.message = tr("Reached %1 in %2 ms (HTTP %3)")
                                 .arg(reply->url().toString(), QString::number(result.latencyMs),
                                      QString::number(result.httpStatus));
        } else {
            const QString reason = reply->errorString().isEmpty() ? extractErrorMessage(body, result.httpStatus)
                                                                  : reply->errorString();
            result.message = tr("Diagnostics failed: %1").arg(reason);
        }
        emit diagnosticsFinished(result);
    });
}
