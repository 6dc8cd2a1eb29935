/*
 * Pins the text and the retry decision that ChatErrorMessages derives from an error code and a
 * message. Two of the tests are table-driven: Qt Test runs the slot ending in _data first to fill
 * the rows, then calls the slot of the same name once per row. Each row feeds one static call and
 * one comparison, so rows share no state. The remaining test walks a list of codes with no message
 * and checks that none of them falls through to the generic wording.
 */
#include "tests/support/testenv.h"
#include "ui/transcript/chaterrormessages.h"

namespace {

// These texts are compared whole, so a change to a line break, an arrow or any punctuation in the
// formatter has to be repeated here.
const QString kSpend = QStringLiteral(
    "Personal monthly spend limit reached.\nThis limit is set by you, not by your plan. Open Settings → Models → "
    "Usage, raise Monthly Limit (cents) or set it to 0 (unlimited), then retry.");
const QString kQuota = QStringLiteral(
    "AI credits are exhausted.\nYour plan quota is empty and no prepaid wallet balance is available (or On-Demand "
    "Usage is off). Upgrade under Account → Plans & Billing, top up the wallet, or enable On-Demand with a monthly "
    "limit to spend wallet credits.");
const QString kPlan = QStringLiteral(
    "An active Vorlex plan is required to use cloud AI.\nChoose a plan under Account → Plans. If you already paid, "
    "wait for confirmation or reopen Account → Plans.");
const QString kSignIn = QStringLiteral("Sign in required.\nOpen Account and sign in to Vorlex, then retry.");
const QString kProvider = QStringLiteral(
    "The AI provider is temporarily unavailable.\nWait a moment and retry. If it keeps failing, try another model.");
const QString kTimeout = QStringLiteral(
    "The model request timed out.\nRetry the turn, or try a smaller prompt / different model.");
const QString kOffline = QStringLiteral(
    "No internet connection.\nYour account session is still saved locally. Reconnect and retry the turn.");
const QString kByok = QStringLiteral(
    "Bring-your-own-key could not be used for this model.\nCheck Settings → Agents → API keys, or pick a cloud model.");

} // namespace

// Qt Test finds the tests through the meta-object, so they must stay private slots, and a data
// slot must keep the exact name of its test plus _data.
class TestChatErrorMessages : public QObject {
    Q_OBJECT
private slots:
    void format_data();
    void format();
    void everyTableCodeHasItsOwnText();
    void autoRetry_data();
    void autoRetry();
};

void TestChatErrorMessages::format_data()
{
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("text");
    QTest::newRow("code folded and trimmed") << "  Spend_Limit  " << "" << kSpend;
    // model_http_error is too general to choose a text, so the message is searched instead, just
    // as with an empty code.
    QTest::newRow("generic code, HTTP 402") << "model_http_error" << "HTTP 402 Payment Required" << kPlan;
    // A bare 429 is expected to read as exhausted credits. The "Too many requests" text comes from
    // the code rate_limited, as in the JSON row further down.
    QTest::newRow("generic code, HTTP 429") << "model_http_error" << "HTTP 429" << kQuota;
    QTest::newRow("generic code, upstream outage") << "model_http_error" << "upstream outage detected" << kProvider;
    QTest::newRow("generic code, spend limit wording") << "MODEL_HTTP_ERROR" << "Spend Limit hit" << kSpend;
    QTest::newRow("empty code, HTTP 401") << "" << "HTTP 401 Unauthorized" << kSignIn;
    QTest::newRow("empty code, stream failed") << "" << "Stream failed midway" << kProvider;
    // The message holds both "quota" and "spend_limit", so the spend check has to come before the
    // quota check.
    QTest::newRow("spend limit wins over quota") << "" << "quota: spend_limit" << kSpend;
    QTest::newRow("generic code, unknown wording") << "model_http_error" << "  Bad gateway " << "Something went wrong: Bad gateway";
    QTest::newRow("generic code, no message") << "model_http_error" << "" << "Something went wrong (model_http_error).";
    // A message of blanks only counts as empty; otherwise the result would be the prefix with
    // nothing after it.
    QTest::newRow("nothing at all") << "" << "  " << "Something went wrong. Retry the turn, or check Account and Settings.";
    QTest::newRow("unknown code, no message") << "Weird_Code" << "" << "Something went wrong (weird_code).";
    // Folding is for matching only: the message is shown trimmed but in its own case, whereas an
    // unknown code is shown folded, as Weird_Code becomes weird_code above.
    QTest::newRow("unknown code keeps the message's case") << "weird" << "Disk FULL" << "Something went wrong: Disk FULL";
    // The empty result is deliberate here, and it holds even when a message is present.
    QTest::newRow("ask pause shows nothing") << "permission_requires_ask" << "anything" << "";
    QTest::newRow("smart mode block shows nothing") << "smart_mode_blocked" << "" << "";
    QTest::newRow("denied with the hook's words") << "permission_denied" << "  Blocked by hook  " << "Blocked by hook";
    QTest::newRow("denied without words") << "permission_denied" << "" << "The tool was rejected.";
    // Wording must not override a specific code: "quota" in the message would otherwise turn this
    // timeout into the credits text.
    QTest::newRow("quota wording ignored for a real code") << "model_timeout" << "quota exceeded" << kTimeout;
    QTest::newRow("offline") << "offline" << "" << kOffline;
    QTest::newRow("byok with a message") << "byok_invalid" << " key revoked " << "key revoked";
    QTest::newRow("byok without a message") << "byok_not_supported" << "" << kByok;
    QTest::newRow("stopped") << "canceled" << "whatever" << "Agent stopped.";
    QTest::newRow("end of stream JSON, unknown code") << "" << "{\"error\":{\"code\":\"internal\",\"message\":\"upstream broke\"}}"
                                                      << "Something went wrong: upstream broke";
    // The leading blank must not stop the JSON from being recognised. The inner rate_limited then
    // replaces the generic outer code and picks the text, so "slow down" is not shown.
    QTest::newRow("end of stream JSON, known code") << "model_http_error"
                                                    << " {\"error\":{\"code\":\"rate_limited\",\"message\":\"slow down\"}}"
                                                    << "Too many requests right now.\nWait a few seconds and retry.";
    QTest::newRow("end of stream JSON, our code wins") << "offline" << "{\"error\":{\"code\":\"internal\"}}" << kOffline;
    QTest::newRow("braces that are not an error") << "" << "{not json}" << "Something went wrong: {not json}";
    // If the message were inserted with QString::arg and another arg call followed, its own %1
    // would be replaced.
    QTest::newRow("percent sign in the message stays") << "" << "100% %1 broken" << "Something went wrong: 100% %1 broken";
}

void TestChatErrorMessages::format()
{
    QFETCH(QString, code);
    QFETCH(QString, message);
    QFETCH(QString, text);
    QCOMPARE(ChatErrorMessages::format(code, message), text);
}

void TestChatErrorMessages::everyTableCodeHasItsOwnText()
{
    // This list is written out by hand, so a code added to the formatter is covered only once it
    // is added here and the count below is raised.
    const QStringList codes{
        "spend_limit", "quota_exceeded", "payment_pending", "subscription_expired", "subscription_inactive",
        "subscription_canceled", "plan_required", "model_not_allowed", "model_disabled", "model_required",
        "model_not_found", "auth_required", "inactive", "invalid_refresh", "model_network_error", "offline",
        "network_error", "cloud_api_required", "ai_settings_missing", "upstream_unavailable", "provider_unavailable",
        "provider_misconfigured", "rate_limited", "model_busy", "model_timeout", "timeout", "byok_removed",
        "byok_invalid", "byok_provider_mismatch", "byok_not_supported", "cancelled", "canceled",
        "permission_requires_ask", "smart_mode_blocked", "permission_denied"};
    QCOMPARE(codes.size(), 35);
    for (const QString &code : codes) {
        const QString text = ChatErrorMessages::format(code, QString());
        // Without a message, an unknown code gives "Something went wrong (code).", which this
        // prefix catches. The two codes that show nothing pass too, since an empty string lacks
        // the prefix.
        QVERIFY2(!text.startsWith(QLatin1String("Something went wrong")), qPrintable(code));
    }
}

void TestChatErrorMessages::autoRetry_data()
{
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("retry");
    // The same HTTP 503 is retried in the next row, where the code is empty, so the code is judged
    // before the message.
    QTest::newRow("non-retryable code beats a marker") << "model_http_error" << "HTTP 503" << false;
    QTest::newRow("empty code, HTTP 503") << "" << "HTTP 503" << true;
    // Both the code and the word "cancelled" have a say here; cancellation must win, or a stopped
    // turn would start again.
    QTest::newRow("cancel before network") << "network_error" << "request cancelled" << false;
    QTest::newRow("HTTP 429 never") << "" << "HTTP 429 Too Many Requests" << false;
    QTest::newRow("spend limit never") << "" << "spend limit; connection reset" << false;
    QTest::newRow("busy without words") << "model_busy" << "" << true;
    QTest::newRow("unknown code without words") << "internal" << "" << false;
    QTest::newRow("empty code, nothing") << "" << "" << false;
    QTest::newRow("stream reset") << "" << "Stream reset by peer" << true;
    QTest::newRow("non-retryable code folded") << "  Quota_Exceeded " << "timeout" << false;
    QTest::newRow("rate limit words") << "" << "rate limit reached" << true;
    QTest::newRow("rate limited code") << "rate_limited" << "" << true;
    // An underscore has to count as a word break. A regex \b would not do, because it treats the
    // underscore as a word character and would miss "rate" here.
    QTest::newRow("rate in a snake_case code") << "provider_rate_exceeded" << "" << true;
    QTest::newRow("rate limit, hyphenated") << "" << "Rate-limit hit" << true;
    QTest::newRow("overloaded") << "" << "Model overloaded" << true;
    QTest::newRow("overloaded_error code") << "overloaded_error" << "" << true;
    QTest::newRow("timeouts, plural") << "" << "too many timeouts" << true;
    QTest::newRow("model_timeout code") << "model_timeout" << "" << true;
    QTest::newRow("unexpected EOF") << "" << "unexpected EOF" << true;
    QTest::newRow("gateway status in a sentence") << "" << "upstream said 502." << true;
    // Mend: markers are whole words, so a longer word holding one re-runs nothing.
    QTest::newRow("generate is not rate") << "" << "Could not generate a reply" << false;
    QTest::newRow("accurate is not rate") << "bad_output" << "inaccurate result" << false;
    QTest::newRow("upstream is not stream") << "" << "upstream refused the prompt" << false;
    QTest::newRow("preset is not reset") << "" << "unknown preset" << false;
    QTest::newRow("grated is not rate") << "" << "grated" << false;
    QTest::newRow("geof is not eof") << "" << "geofence denied" << false;
    QTest::newRow("port 5030 is not 503") << "" << "port 5030 refused" << false;
    // An exception to whole-word matching: "network" still counts when an ending follows it.
    QTest::newRow("networking still network") << "" << "networking failure" << true;
    // Run again, the turn would go out under the account signed in now.
    QTest::newRow("ended session never, whatever the words") << "session_ended" << "stream closed" << false;
}

void TestChatErrorMessages::autoRetry()
{
    QFETCH(QString, code);
    QFETCH(QString, message);
    QFETCH(bool, retry);
    QCOMPARE(ChatErrorMessages::isAutoRetryable(code, message), retry);
}

// The Q_OBJECT class is declared in a .cpp, so its moc output is included below, after the class
// definition it needs.
VORLEX_TEST_MAIN(TestChatErrorMessages)
#include "tst_chaterrormessages.moc"
