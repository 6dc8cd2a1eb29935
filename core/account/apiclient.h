#pragma once

#include "core/account/apireply.h"
#include "core/account/authresult.h"
#include "core/account/billingresult.h"
#include "core/account/entitlementsinfo.h"
#include "core/account/modelsresult.h"
#include "core/account/preferencesresult.h"
#include "core/account/productinbox.h"

#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QString>

#include <functional>

class AppSettings;
class QJsonDocument;
class QNetworkAccessManager;
class QNetworkProxy;
class QNetworkReply;
class QNetworkRequest;

// The one client of the backend's REST API. The authentication and health
// calls fill their request through prepareRequest, which applies the base
// URL, the trusted-URL and required-domains rules and the shared header set;
// the billing, catalogue and usage calls send bare requests (sendBare). Every
// sent request goes through one frame (watch): a deadline for the whole call,
// a cap on the answer's size and the session it was sent for. Every operation
// reports through one finished signal, and a refused request reports before
// the call returns; an answer for an ended session reports nothing.
class ApiClient final : public QObject {
    Q_OBJECT
public:
    explicit ApiClient(AppSettings *settings, QObject *parent = nullptr);

    // The version the application reports of itself to the backend.
    [[nodiscard]] static QString applicationVersion();

    // What a request carries on the user's behalf: the account's access token
    // and, for the model service, the user's own key of a model provider.
    struct Credentials {
        QString accessToken;
        QString byokProvider;
        QString byokApiKey;
        QString byokBaseUrl;
    };

    // The one place credentials are put on a request: the headers go with a
    // redirect policy that follows only the same scheme, host and port, so a
    // redirect elsewhere (plain HTTP included) fails the request instead of
    // carrying them along. False, with the reason, when the request's
    // address may not receive them; the request is then left untouched.
    [[nodiscard]] static bool applyCredentials(QNetworkRequest &request, const Credentials &credentials,
                                               QString *error = nullptr);
    // The head line that logs in to an http proxy with the credentials its
    // address gives, Basic as curl sends them ("" without any), for a client
    // that writes its request head itself.
    [[nodiscard]] static QByteArray proxyLoginLine(const QNetworkProxy &proxy);
    // Sends `verb` with `body` through applyCredentials; null when refused.
    [[nodiscard]] static QNetworkReply *sendCredentialed(QNetworkAccessManager *network, QNetworkRequest request,
                                                         const QByteArray &verb, const QByteArray &body,
                                                         const Credentials &credentials, QString *error = nullptr);
    // The failure text of a reply whose redirect was refused; empty for any other reply.
    [[nodiscard]] static QString refusedRedirectText(const QNetworkReply *reply);
    // Bounds a sent reply as the client bounds its own calls: the whole call
    // ends after `deadlineMs`, however slowly the answer trickles in, and an
    // answer past `capBytes` is cut off while it arrives (the reply is then
    // aborted; endedText() says why).
    static void bound(QNetworkReply *reply, int deadlineMs, qint64 capBytes);
    // Why bound() or the client's certificate check ended the reply ("timed
    // out", too large, certificate not trusted); empty when neither did.
    [[nodiscard]] static QString endedText(const QNetworkReply *reply);
    // Why a reply that got no HTTP answer failed, one text per cause: ended
    // by bound() or the certificate check, a refused redirect, a time-out, a
    // failed TLS handshake. Empty for an HTTP answer and any other failure.
    [[nodiscard]] static QString failureText(const QNetworkReply *reply);
    // Ends every reply of the manager whose server's certificate fails the
    // check, recording why for endedText().
    static void refuseUntrustedCertificates(QNetworkAccessManager *network);

    // Fills the request for the path (appended to the base URL as text).
    // False, with the reason in `error`, when the request must not be sent.
    [[nodiscard]] bool prepareRequest(QNetworkRequest &request, const QString &path, QString *error = nullptr) const;

    // Shared reading of replies; no client state.
    [[nodiscard]] static QString extractErrorMessage(const QByteArray &body, int status);
    [[nodiscard]] static QString extractErrorMessage(const QJsonDocument &body, int status);
    [[nodiscard]] static QString extractErrorCode(const QByteArray &body);
    [[nodiscard]] static QString extractErrorCode(const QJsonDocument &body);
    [[nodiscard]] static int extractRetryAfter(const QNetworkReply *reply);

    [[nodiscard]] static AuthResult parseAuthPayload(const QByteArray &body, int status);
    [[nodiscard]] static AuthResult parseMePayload(const QByteArray &body, int status);
    [[nodiscard]] static ChallengeResult parseChallengePayload(const QByteArray &body, int status);
    [[nodiscard]] static ChallengeResult parseChallengePayload(const QJsonDocument &body, int status);

    // Ends the session that requests sent so far with its credentials were
    // made for: their answers are dropped, whatever the operation.
    void endSession();

    // Authentication family.
    void registerUser(const QString &email, const QString &password, const QString &fullName, const QString &phone,
                      const QString &challengeId, qint64 powSolution, const QString &captchaAnswer);
    void login(const QString &email, const QString &password, const QString &challengeId, qint64 powSolution,
               const QString &captchaAnswer);
    void refreshSession(const QString &refreshToken);
    void pollDesktopAuth(const QString &uuid, const QString &verifier);
    void fetchMe(const QString &accessToken);
    void requestChallenge(const QString &purpose);
    void sendPhoneOtp(const QString &accessToken, const QString &phone);
    void verifyPhoneOtp(const QString &accessToken, const QString &phone, const QString &code);
    void logoutRemote(const QString &accessToken, const QString &refreshToken);

    // Billing family. Bare requests: only the bearer token (where the call
    // takes one) and, on a POST, the JSON content type; amounts pass through
    // unconverted.
    void fetchPlans();
    void fetchGateways();
    // The packages list is public: the token is not sent.
    void fetchWalletPackages(const QString &token);
    void createCheckout(const QString &token, const QString &planCode, const QString &provider);
    void createWalletTopup(const QString &token, const QString &packageCode, const QString &provider);
    void payInvoice(const QString &token, int invoiceId, const QString &provider);
    void fetchPayment(const QString &token, int paymentId);
    // The limit is held to 1..100.
    void fetchPayments(const QString &token, int limit);
    void fetchInvoices(const QString &token, int limit);

    // The account's entitlements and its usage, both as EntitlementsInfo.
    void fetchEntitlements(const QString &token);
    void fetchUsage(const QString &token);

    // The cloud models the account's plan offers (bare, with the token).
    void fetchModels(const QString &token);
    // GET "/health" as a prepared request: reachability and latency.
    void pingDiagnostics();
    // Product announcements and account preferences (apiclient_account.cpp).
    void fetchProductInbox(const QString &accessToken, quint64 tag = 0);
    void ackProductNotification(const QString &accessToken, qint64 id, const QString &event);
    void fetchPreferences(const QString &accessToken);
    void patchPreferences(const QString &accessToken, const QJsonObject &preferences);

    // A time-out in place of the preference's (tests shorten it); 0 restores the
    // preference. It bounds the whole call, not only its idle time.
    void setTransferTimeoutOverride(int ms) { m_timeoutOverrideMs = ms; }

signals:
    void registerFinished(const AuthResult &result);
    void loginFinished(const AuthResult &result);
    void meFinished(const AuthResult &result);
    void phoneOtpSendFinished(const PhoneOtpSendResult &result);
    void phoneOtpVerifyFinished(const AuthResult &result);
    void challengeFinished(const ChallengeResult &result);
    void refreshFinished(const AuthResult &result);
    void desktopAuthPollFinished(const AuthResult &result);
    void logoutFinished(bool ok);
    void plansFinished(const PlansResult &result);
    void entitlementsFinished(const EntitlementsInfo &result);
    void usageFinished(const EntitlementsInfo &result);
    void checkoutFinished(const CheckoutResult &result);
    void paymentFinished(const PaymentStatusResult &result);
    void paymentsFinished(const PaymentListResult &result);
    void invoicesFinished(const InvoiceListResult &result);
    void walletPackagesFinished(const TopupPackagesResult &result);
    void gatewaysFinished(const GatewaysResult &result);
    void modelsFinished(const ModelsResult &result);
    void diagnosticsFinished(const DiagnosticsResult &result);

    void productInboxFinished(const ProductInboxResult &result);
    void productAckFinished(bool ok, qint64 id, const QString &event, const QString &error);
    void preferencesFinished(const PreferencesResult &result);

private:
    using AuthSignal = void (ApiClient::*)(const AuthResult &);
    using AnswerHandler = std::function<void(const ApiReply::Answer &)>;

    // The request frame every call goes through once sent: an overall
    // deadline, a size cap on the answer, and, for a request that carries the
    // session's credentials, the session it was sent for. `handle` gets the
    // answer unless it belongs to an ended session.
    void watch(QNetworkReply *reply, bool sessionBound, const AnswerHandler &handle);

    void postJson(const QString &path, const QJsonObject &body, AuthSignal signal);
    void getAuthorized(const QString &path, const QString &accessToken, AuthSignal signal);
    void handleAuthReply(const ApiReply::Answer &answer, AuthSignal signal);
    // Sends a prepared POST; null when refused (with the reason in `error`).
    QNetworkReply *sendPost(const QString &path, const QJsonObject &body, const QString &bearer, QString *error);

    // The refusal text of the trusted-URL and required-domains rules for the
    // base URL; empty when it may be used.
    [[nodiscard]] QString baseUrlRefusal(const QString &base) const;
    // The transfer time-out every request gets: the test override, else the preference's.
    [[nodiscard]] int transferTimeoutMs() const;
    // Sends a bare request (GET, or POST when `body` is given); with a token
    // only to an allowed base URL. Null when refused, with the reason in `error`.
    QNetworkReply *sendBare(const QString &path, const QString *token, const QJsonObject *body, QString *error);
    // A bare call whose answer must be a JSON array (or object) on success;
    // `fill` reads it into the result. Emits `signal` once, but a GET's answer
    // is dropped when a later GET of the same path is out: the later one asked
    // with the address and token in force now.
    template <typename Result, typename Fill>
    void bareCall(const QString &path, const QString *token, const QJsonObject *body,
                  void (ApiClient::*signal)(const Result &), bool wantArray, const QString &invalidText, Fill fill);

    AppSettings *m_settings;
    QNetworkAccessManager *m_network;
    int m_timeoutOverrideMs = 0;
    // The last GET round per path.
    QHash<QString, quint64> m_getRounds;
    quint64 m_sessionGeneration = 0;
};
