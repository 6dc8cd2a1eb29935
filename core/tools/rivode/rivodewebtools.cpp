/*
 * Carries out web search, page fetch and X search, each turning its arguments into a ToolResult.
 * The searches share one path: sendAndWait returns an Exchange whose end, failure text, status and
 * body are tested in that order before hits are read from JSON or from a results page. A fetch
 * goes hop by hop: the host is looked up, its addresses are judged, fetchFrom fills a Page, and a
 * redirect starts the next round with the same checks. One wait object spans all hops, so they
 * share one time budget. The last Page is then classified, decoded and marked when cut.
 */
#include "core/tools/rivode/rivodewebtools.h"

#include "core/account/apiclient.h"
#include "core/account/apireply.h"
#include "core/app/replyreadahead.h"
#include "core/app/standardstreams.h"
#include "core/prefs/prefruntime.h"
#include "core/settings/allowlistmatcher.h"
#include "core/settings/appsettings.h"
#include "core/text/workspacetext.h"
#include "core/tools/rivode/rivodenestedwait.h"
#include "core/tools/rivode/rivodewebfetchtransport.h"
#include "core/tools/rivode/rivodetools.h"

#include <QHostInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include "core/app/environmentproxy.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QUrl>
#include <QUrlQuery>

#include <memory>

#include <zlib.h>

namespace {

const QByteArray kUserAgent(RivodeWeb::kFetchUserAgent);
// The search requests ask for 8 results in literals of their own ("count" and "num"), so a change
// here has to be made there as well. For pages of HTML this is the sole bound, handed to
// parseDdgResults as its maximum.
constexpr int kMaxHits = 8;
constexpr int kNoDeadlineWaitMs = 25000;
// Used twice: as the floor handed to budgetMs, and in sendAndWait as the margin by which the bound
// on the reply outlasts the wait.
constexpr int kWaitFloorMs = 1000;
// As many as the HTTP library would follow on its own.
constexpr int kMaxRedirects = 50;

// Both names go into the X search's site filter, joined by OR, so that a page indexed under either
// one is found.
const QString kXCurrentDomain = QStringLiteral("x.com");
const QString kXFormerDomain = QStringLiteral("twitter.com");

// Kept apart from the 504 the tools give when time ran out, so a caller can tell a cancelled call
// from a slow one.
ToolResult cancelledResult()
{
    return ToolResult::fail(499, QStringLiteral("cancelled"), QStringLiteral("Tool execution was cancelled"));
}

// A missing key, a null and a value of another type all give an empty string, and so does text of
// blanks alone. Callers can therefore test isEmpty() once for "not given": {"query": 5} is
// answered as if query were absent.
QString stringArg(const QJsonObject &args, const QString &key)
{
    const QJsonValue value = args.value(key);
    return value.isString() ? value.toString().trimmed() : QString();
}

// The host text is set between the scheme and the path as it stands, so it must be a bare host,
// with a port at most, and `path` must begin with a slash. Strict parsing makes a malformed host
// an invalid URL instead of a repaired one. Without settings the provider's default host is used.
QUrl serviceUrl(AppSettings *settings, const QString &provider, const QString &path)
{
    const QString host = settings ? settings->webSearchHost(provider) : AppSettings::defaultWebSearchHost(provider);
    return QUrl(QStringLiteral("https://") + host + path, QUrl::StrictMode);
}

// The outcome of one request waited for under the tools' wait rule.
struct Exchange {
    // Test this first: for an end other than Done, sendAndWait returns before it reads the reply,
    // and the fields below keep their defaults.
    RivodeNestedWait::End end = RivodeNestedWait::End::Done;
    // Stays 0 when the reply ended without an HTTP status, as after a failed connection.
    int status = 0;
    QByteArray body;
    // Why the answer was refused (too large, a redirect elsewhere); then there is no body.
    QString failure;
};

// Sends one request and blocks the caller until the reply is finished, the budget is spent or the
// call is cancelled. A method other than "POST" goes out as a GET and `body` is then ignored. The
// reply is declared after `wait`, so it is destroyed first, while the object its signal points to
// still exists; `client` belongs to the caller and must outlive the call.
Exchange sendAndWait(QNetworkAccessManager &client, const QNetworkRequest &request, const QByteArray &method,
                     const QByteArray &body, const ToolExecutionContext &ctx)
{
    const int budgetMs = RivodeNestedWait::budgetMs(ctx, kNoDeadlineWaitMs, kWaitFloorMs);
    RivodeNestedWait wait(ctx, budgetMs);
    // The search key rides in a header or in the query: it follows a
    // redirect only to the same scheme, host and port.
    QNetworkRequest sent = request;
    sent.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    keepHttp1(sent);
    StandardStreams::openMissing();
    std::unique_ptr<QNetworkReply> reply(method == "POST" ? client.post(sent, body) : client.get(sent));
    // A page of hits is small: an answer past the cap is cut off as it arrives.
    ApiClient::bound(reply.get(), budgetMs + kWaitFloorMs, ApiReply::kMaxAnswerBytes);
    // The signal does no more than wake the wait; whether the exchange is over is decided by the
    // isFinished() condition given to run().
    QObject::connect(reply.get(), &QNetworkReply::finished, &wait, [&wait] { wait.wake(); });
    Exchange out;
    out.end = wait.run([&reply] { return reply->isFinished(); });
    if (out.end != RivodeNestedWait::End::Done) {
        // abort() emits finished(), so the connection is cut first; otherwise the aborted reply
        // would call wake() on a wait that has already ended.
        reply->disconnect(&wait);
        reply->abort();
        return out;
    }
    out.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // The first text found is kept: an answer that ended badly is reported as such before a
    // refused redirect is looked for. The body is read when both texts are empty, so a failure and
    // a body never come together.
    out.failure = ApiClient::endedText(reply.get());
    if (out.failure.isEmpty())
        out.failure = ApiClient::refusedRedirectText(reply.get());
    if (out.failure.isEmpty())
        out.body = reply->readAll();
    return out;
}

// A space becomes %20 and not a plus sign, and the characters that would split the form are
// encoded too: "c++ & qt" gives "q=c%2B%2B%20%26%20qt".
QByteArray formBody(const QString &searchTerm)
{
    // Letters, digits and "-._~" stay; every other byte is encoded.
    return QByteArrayLiteral("q=") + QUrl::toPercentEncoding(searchTerm);
}

// Serves both the web search and the X search. The declared content type has to match what
// formBody builds, since the search term travels in the POST body and not in the URL.
QNetworkRequest ddgRequest(AppSettings *settings)
{
    QNetworkRequest request(serviceUrl(settings, QStringLiteral("ddg"), QStringLiteral("/html/")));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
    request.setHeader(QNetworkRequest::UserAgentHeader, kUserAgent);
    return request;
}

// The services name the same things differently, so the caller passes the keys for the address and
// the snippet. A field that is missing or is not a string becomes an empty string, and the hit is
// kept.
QJsonObject hitFrom(const QJsonObject &item, const QString &urlKey, const QString &snippetKey)
{
    return QJsonObject{{QStringLiteral("title"), item.value(QStringLiteral("title")).toString()},
                       {QStringLiteral("url"), item.value(urlKey).toString()},
                       {QStringLiteral("snippet"), item.value(snippetKey).toString()}};
}

// The one result shape for every search provider, so the reader of the result need not know which
// one answered. An explanation that is not a string is echoed as empty, and the count is taken
// from the hits themselves so that the two agree.
QJsonObject searchResult(const QString &searchTerm, const QString &provider, const QJsonObject &args,
                         const QJsonArray &hits)
{
    const QJsonValue explanation = args.value(QStringLiteral("explanation"));
    return QJsonObject{{QStringLiteral("search_term"), searchTerm},
                       {QStringLiteral("provider"), provider},
                       {QStringLiteral("explanation"), explanation.isString() ? explanation.toString() : QString()},
                       {QStringLiteral("results"), hits},
                       {QStringLiteral("count"), hits.size()}};
}

} // namespace

// ---------------------------------------------------------------------------
// Shared helpers

namespace RivodeWeb {

// Picks result links out of the page by pattern, in page order, without building a document tree.
// A page with no matching link gives an empty array and not an error, and so does a maximum of
// zero or less.
QJsonArray parseDdgResults(const QByteArray &page, int max)
{
    // Capture 1 is the address and capture 2 the inner HTML of the link. The class attribute must
    // come before href within the tag. The lazy (.*?) stops at the first closing tag, so two
    // neighbouring links are not joined into one, and the dot option lets a title run over several
    // lines.
    static const QRegularExpression anchor(
        QStringLiteral(R"re(<a[^>]*class="[^"]*result__a[^"]*"[^>]*href="([^"]+)"[^>]*>(.*?)</a>)re"),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::DotMatchesEverythingOption);
    static const QRegularExpression tag(QStringLiteral("<[^>]+>"));
    QJsonArray hits;
    if (max <= 0)
        return hits;
    const QString text = QString::fromUtf8(page);
    auto it = anchor.globalMatch(text);
    while (it.hasNext() && hits.size() < max) {
        const QRegularExpressionMatch match = it.next();
        QString title = match.captured(2);
        // The title may hold markup of its own, such as bold tags round the matched words. Taking
        // the tags out leaves "Qt guide" from a title whose second word was bold.
        title.remove(tag);
        hits.append(QJsonObject{{QStringLiteral("title"), title.trimmed()},
                                {QStringLiteral("url"), match.captured(1)}});
    }
    return hits;
}

// Reads the bytes as UTF-8 whatever the page declares. WebFetch does not come through here: it
// decodes with the page's own charset first and then calls the QString overload.
QString htmlToText(const QByteArray &body)
{
    return htmlToText(QString::fromUtf8(body));
}

namespace {

// "Text/HTML; charset=utf-8" gives "text/html". An empty header gives an empty string, which
// bodyKind takes as "no type declared".
QString mimeOf(const QString &contentType)
{
    return contentType.section(QLatin1Char(';'), 0, 0).trimmed().toLower();
}

// Quotes round the value are left out and its case is kept, so a parameter of charset="ISO-8859-1"
// gives ISO-8859-1. With no charset parameter the capture is empty, and decodeBody goes on to its
// next source.
QString charsetOf(const QString &contentType)
{
    static const QRegularExpression charset(QStringLiteral(R"(;\s*charset\s*=\s*["']?([^"';\s]+))"),
                                            QRegularExpression::CaseInsensitiveOption);
    return charset.match(contentType).captured(1).trimmed();
}

// Latin-1 turns each byte into one character, so the tag can be searched for before the real
// charset is known. The pattern finds both the short form and the older one where charset stands
// inside a content attribute, because anything but the tag's end may come before the word.
QString metaCharsetOf(const QByteArray &head)
{
    static const QRegularExpression meta(QStringLiteral(R"(<meta[^>]*charset\s*=\s*["']?([A-Za-z0-9._:-]+))"),
                                         QRegularExpression::CaseInsensitiveOption);
    return meta.match(QString::fromLatin1(head)).captured(1);
}

// windows-1252 where the converter has no such codec: Latin-1 but for the
// printable characters it puts at 0x80..0x9F.
// A charset label as browsers read it (the WHATWG Encoding Standard's
// labels): blanks around it dropped, ASCII case ignored, and the labels of
// windows-1252, UTF-8 and UTF-16 mapped to those names; iso-8859-1, latin1
// and us-ascii are windows-1252 on the web. Other labels pass as given.
QString webEncodingName(const QString &label)
{
    const QString name = label.trimmed().toLower();
    static const QStringList windows1252{
        QStringLiteral("ansi_x3.4-1968"), QStringLiteral("ascii"),          QStringLiteral("cp1252"),
        QStringLiteral("cp819"),          QStringLiteral("csisolatin1"),    QStringLiteral("ibm819"),
        QStringLiteral("iso-8859-1"),     QStringLiteral("iso-ir-100"),     QStringLiteral("iso8859-1"),
        QStringLiteral("iso88591"),       QStringLiteral("iso_8859-1"),     QStringLiteral("iso_8859-1:1987"),
        QStringLiteral("l1"),             QStringLiteral("latin1"),         QStringLiteral("us-ascii"),
        QStringLiteral("windows-1252"),   QStringLiteral("x-cp1252")};
    static const QStringList utf8{QStringLiteral("unicode-1-1-utf-8"), QStringLiteral("unicode11utf8"),
                                  QStringLiteral("unicode20utf8"),     QStringLiteral("utf-8"),
                                  QStringLiteral("utf8"),              QStringLiteral("x-unicode20utf8")};
    // A plain "utf-16" says nothing of byte order and is read as little-endian, as browsers do. A
    // page that starts with a byte order mark is named by the mark in decodeBody, ahead of its
    // label.
    static const QStringList utf16le{QStringLiteral("csunicode"),  QStringLiteral("iso-10646-ucs-2"),
                                     QStringLiteral("ucs-2"),      QStringLiteral("unicode"),
                                     QStringLiteral("unicodefeff"), QStringLiteral("utf-16"),
                                     QStringLiteral("utf-16le")};
    if (windows1252.contains(name))
        return QStringLiteral("windows-1252");
    if (utf8.contains(name))
        return QStringLiteral("UTF-8");
    if (utf16le.contains(name))
        return QStringLiteral("UTF-16LE");
    if (name == QLatin1String("unicodefffe") || name == QLatin1String("utf-16be"))
        return QStringLiteral("UTF-16BE");
    // The label keeps its own case here and goes on to QStringDecoder; decodeBody deals with one
    // that the decoder does not know.
    return label.trimmed();
}

} // namespace

// A declared type decides alone; the bytes are looked at when there is none. A page sent as
// text/plain thus stays Text even if it begins like HTML, and a type on none of the lists is
// Binary.
BodyKind bodyKind(const QString &contentType, const QByteArray &body)
{
    const QString mime = mimeOf(contentType);
    if (mime.isEmpty()) {
        // Text in the common single-byte charsets and in UTF-8 has no zero bytes, so one among the
        // first 8192 marks the body as binary. This test comes before the search for an HTML
        // start.
        if (body.left(8192).contains('\0'))
            return BodyKind::Binary;
        // Blanks before the doctype are allowed for. A page that opens in another way, with a
        // comment for instance, is returned as plain text and its tags are not converted.
        const QByteArray start = body.left(512).trimmed().toLower();
        return start.startsWith("<!doctype html") || start.startsWith("<html") ? BodyKind::Html : BodyKind::Text;
    }
    if (mime == QLatin1String("text/html") || mime == QLatin1String("application/xhtml+xml"))
        return BodyKind::Html;
    static const QStringList textTypes{
        QStringLiteral("application/json"),       QStringLiteral("application/xml"),
        QStringLiteral("application/javascript"), QStringLiteral("application/ecmascript"),
        QStringLiteral("application/x-javascript"), QStringLiteral("application/x-sh"),
        QStringLiteral("application/yaml"),       QStringLiteral("application/x-yaml"),
        QStringLiteral("application/toml"),       QStringLiteral("application/sql"),
        QStringLiteral("application/graphql"),    QStringLiteral("application/x-httpd-php"),
        QStringLiteral("application/x-tex"),      QStringLiteral("application/rtf"),
        QStringLiteral("image/svg+xml"),
    };
    // The suffix tests take in the many types built on JSON and XML without listing them:
    // application/ld+json and application/atom+xml both count as Text. XHTML also ends in +xml, so
    // it has to be recognised as Html before this point.
    if (mime.startsWith(QLatin1String("text/")) || textTypes.contains(mime) || mime.endsWith(QLatin1String("+json"))
        || mime.endsWith(QLatin1String("+xml")))
        return BodyKind::Text;
    return BodyKind::Binary;
}

// Finds the charset in a fixed order: byte order mark, Content-Type header, meta tag (HTML only),
// then UTF-8. The first that gives a name wins. `used` may be null; otherwise it receives the name
// settled on, for the result's data.
QString decodeBody(const QByteArray &body, const QString &contentType, bool html, QString *used)
{
    QByteArrayView bytes(body);
    QString name;
    // The mark is cut off as well as read, or it would show up as an invisible first character.
    // The bytes EF BB BF 41 become "A" in UTF-8, even when the header names another charset.
    if (bytes.startsWith("\xEF\xBB\xBF")) {
        name = QStringLiteral("UTF-8");
        bytes = bytes.sliced(3);
    } else if (bytes.startsWith("\xFF\xFE")) {
        name = QStringLiteral("UTF-16LE");
        bytes = bytes.sliced(2);
    } else if (bytes.startsWith("\xFE\xFF")) {
        name = QStringLiteral("UTF-16BE");
        bytes = bytes.sliced(2);
    }
    if (name.isEmpty())
        name = charsetOf(contentType);
    // The tag is looked for in the first 4096 bytes. Text that is not HTML skips this step, since
    // a meta tag in it would be content and not a declaration.
    if (name.isEmpty() && html)
        name = metaCharsetOf(body.left(4096));
    if (name.isEmpty())
        name = QStringLiteral("UTF-8");
    name = webEncodingName(name);
    if (used)
        *used = name;
    // Handled ahead of QStringDecoder, whose built-in encodings are the Unicode ones and Latin-1.
    // The difference from Latin-1 matters for real pages: byte 0x93 is an opening curly quote here
    // and a control character there.
    if (name == QLatin1String("windows-1252"))
        return RivodeStrReplace::decodeWindows1252(bytes);
    QStringDecoder decoder(name.toLatin1().constData());
    // An unknown charset does not fail the fetch. The bytes are read as UTF-8, with replacement
    // characters where they do not fit, and `used` says so, so that the reader of the result can
    // see why the text looks odd.
    if (!decoder.isValid()) {
        if (used)
            *used = QStringLiteral("UTF-8 (the page's charset %1 is not known here)").arg(name);
        return QString::fromUtf8(bytes);
    }
    // decode() gives a lazy object that turns into text when it is converted to a QString. The
    // return type makes that happen here, while the decoder and the bytes still exist.
    return decoder.decode(bytes);
}


namespace {
// Takes the address as a number whose top byte is the first octet. A range matches when the bits
// under its mask equal its base: 0xAC140105 & 0xFFF00000 is 0xAC100000, so it lies in the
// 172.16/12 range, while 0xAC200001 gives 0xAC200000 and does not.
bool isInternalV4(quint32 a)
{
    const quint32 first = a >> 24;
    return first == 0                                   // "this network", 0.0.0.0 included
        || first == 10                                  // private
        || first == 127                                 // loopback
        || (a & 0xFFC00000u) == 0x64400000u             // 100.64/10, shared (carrier NAT, some clouds' metadata)
        || (a & 0xFFFF0000u) == 0xA9FE0000u             // 169.254/16, link-local
        || (a & 0xFFF00000u) == 0xAC100000u             // 172.16/12, private
        || (a & 0xFFFF0000u) == 0xC0A80000u             // 192.168/16, private
        || a == 0xFFFFFFFFu;                            // broadcast
}

// The last four bytes of an IPv6 address, put in the order isInternalV4 expects: 7F 00 00 01 gives
// 0x7F000001. Each byte is widened to unsigned before the shift, because a first byte of 0x80 or
// more would otherwise be shifted into the sign bit of an int.
quint32 v4Tail(const Q_IPV6ADDR &b)
{
    return (quint32(b[12]) << 24) | (quint32(b[13]) << 16) | (quint32(b[14]) << 8) | quint32(b[15]);
}
} // namespace

// Judges an address by where it leads and not by how it is written: the IPv6 forms that carry an
// IPv4 address are unwrapped and judged by the IPv4 rules. Without that, a loopback address in
// mapped form would pass for an ordinary IPv6 one. A null address counts as internal, so that an
// unreadable one is refused.
bool isInternalAddress(const QHostAddress &address)
{
    if (address.isNull())
        return true;
    if (address.protocol() == QAbstractSocket::IPv4Protocol)
        return isInternalV4(address.toIPv4Address());
    const Q_IPV6ADDR b = address.toIPv6Address();
    bool zeroHead = true; // the first ten bytes
    for (int i = 0; i < 10; ++i)
        zeroHead = zeroHead && b[i] == 0;
    if (zeroHead && b[10] == 0xFF && b[11] == 0xFF) // ::ffff:a.b.c.d, mapped
        return isInternalV4(v4Tail(b));
    if (zeroHead && b[10] == 0 && b[11] == 0) {
        // ::, ::1 and the old compatible form ::a.b.c.d
        const quint32 tail = v4Tail(b);
        return tail <= 1 || isInternalV4(tail);
    }
    // 64:ff9b::/96 reaches IPv4 through a translator.
    static const quint8 nat64[12] = {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
    // All twelve prefix bytes must match before the tail means anything. With the tail 0A 00 00 01
    // the first octet is 10, so the translated address counts as private.
    bool translated = true;
    for (int i = 0; i < 12; ++i)
        translated = translated && b[i] == nat64[i];
    if (translated)
        return isInternalV4(v4Tail(b));
    // The mask drops the lowest bit of the first byte, so FC and FD both match.
    if ((b[0] & 0xFE) == 0xFC) // fc00::/7, unique-local
        return true;
    // Ten bits are fixed: the whole first byte and the top two bits of the second. FE BF still
    // belongs, as 0xBF & 0xC0 is 0x80; FE C0 falls to the next test.
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) // fe80::/10, link-local
        return true;
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0) // fec0::/10, site-local
        return true;
    return false;
}

// Tells whether the user named this host, which is a stronger thing than the host being allowed:
// it lifts the ban on internal addresses in the fetch. An empty list names nothing.
bool hostNamedByFetchAllowlist(const QString &host, const QStringList &allowlist)
{
    for (const QString &raw : allowlist) {
        QString entry = raw.trimmed().toLower();
        // An entry may be written as a full URL. It is reduced to its host name, so that its
        // scheme, port and path play no part in the comparison.
        if (entry.startsWith(QLatin1String("http://")) || entry.startsWith(QLatin1String("https://")))
            entry = QUrl(entry, QUrl::TolerantMode).host(QUrl::FullyDecoded).toLower();
        // "*" lets hosts through in general but names none of them, so it must not open the way to
        // the local network.
        if (entry.isEmpty() || entry == QLatin1String("*"))
            continue;
        // One entry is matched at a time, after the blank and catch-all entries are gone, so that
        // what matched is certain to be an entry that names something.
        if (AllowlistMatcher::hostAllowed(host, {entry}))
            return true;
    }
    return false;
}

} // namespace RivodeWeb

// ---------------------------------------------------------------------------
// WebSearch

RivodeWebSearchTool::RivodeWebSearchTool(AppSettings *settings)
    : m_settings(settings)
{
}

ToolDefinition RivodeWebSearchTool::definition() const
{
    ToolDefinition def = baseDef(QStringLiteral("WEB_SEARCH"), {QStringLiteral("network.access")}, {},
                                 QStringLiteral("network"), 30000, true);
    def.effects = ToolEffect::ReachesNetwork;
    return def;
}

// The checks run from cheap to costly: cancellation, the argument, the setting, the provider, and
// last the key. Nothing is sent until all of them have passed.
ToolResult RivodeWebSearchTool::execute(const QJsonObject &args, const ToolExecutionContext &ctx)
{
    ToolResult aborted;
    if (toolShouldAbort(ctx, &aborted))
        return aborted;
    const QString searchTerm = stringArg(args, QStringLiteral("search_term"));
    if (searchTerm.isEmpty())
        return ToolResult::fail(400, QStringLiteral("invalid_input"), QStringLiteral("search_term required"));
    if (!PrefRuntime::webSearchEnabled())
        return ToolResult::fail(403, QStringLiteral("web_search_disabled"),
                                QStringLiteral("Web Search is disabled in Settings."));
    // Any name other than the two below, and the lack of settings, leads to the search that needs
    // no key. Past this branch the provider is one of two, which is why a single `brave` flag is
    // enough for the rest of the method.
    const QString provider = m_settings ? m_settings->webSearchProvider() : QStringLiteral("ddg");
    if (provider != QLatin1String("brave") && provider != QLatin1String("serpapi"))
        return searchViaDdg(searchTerm, args, ctx);
    // Read on the tool's own thread (the keyring may take seconds), only for
    // a service that needs it.
    const QString apiKey = m_settings ? m_settings->webSearchApiKey() : QString();

    if (apiKey.trimmed().isEmpty())
        return ToolResult::fail(400, QStringLiteral("missing_api_key"),
                                QStringLiteral("Set a Web Search API key in Settings \u2192 Network"));
    const bool brave = provider == QLatin1String("brave");
    QUrl url = serviceUrl(m_settings, provider,
                          brave ? QStringLiteral("/res/v1/web/search") : QStringLiteral("/search.json"));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("q"), searchTerm);
    // The two services differ in how they are asked: one takes "count" and, further down, its key
    // in a header; the other takes the key, the engine and "num" in the query.
    if (brave) {
        query.addQueryItem(QStringLiteral("count"), QStringLiteral("8"));
    } else {
        query.addQueryItem(QStringLiteral("api_key"), apiKey);
        query.addQueryItem(QStringLiteral("engine"), QStringLiteral("google"));
        query.addQueryItem(QStringLiteral("num"), QStringLiteral("8"));
    }
    url.setQuery(query);
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::UserAgentHeader, kUserAgent);
    if (brave) {
        request.setRawHeader(QByteArrayLiteral("Accept"), QByteArrayLiteral("application/json"));
        request.setRawHeader(QByteArrayLiteral("X-Subscription-Token"), apiKey.toUtf8());
    }

    QNetworkAccessManager client;

    EnvironmentProxy::applyTo(&client);
    const Exchange exchange = sendAndWait(client, request, "GET", {}, ctx);
    // How the wait ended is tested before the rest, because after a cancel or a timeout the
    // exchange carries no status, text or body to judge.
    if (exchange.end == RivodeNestedWait::End::Cancelled)
        return cancelledResult();
    if (exchange.end == RivodeNestedWait::End::TimedOut)
        return ToolResult::fail(504, QStringLiteral("timeout"), QStringLiteral("Web search timed out"));
    if (!exchange.failure.isEmpty())
        return ToolResult::fail(502, QStringLiteral("search_failed"),
                                QStringLiteral("Search API failed: %1").arg(exchange.failure));
    // An empty body counts as a failure even with a good status, since there is nothing to read
    // hits from. A reply that had no status and no failure text also ends here, reported as "(0)".
    if (exchange.status > 399 || exchange.body.isEmpty())
        return ToolResult::fail(502, QStringLiteral("search_failed"),
                                QStringLiteral("Search API failed (%1)").arg(exchange.status));

    // A body that is not JSON gives an empty object, and the lookups below then give an empty
    // list: the search succeeds with no hits and does not fail.
    const QJsonObject root = QJsonDocument::fromJson(exchange.body).object();
    // One service nests its list, under "web" and then "results"; the other keeps it at the top
    // level.
    const QJsonArray items = brave ? root.value(QStringLiteral("web")).toObject().value(QStringLiteral("results")).toArray()
                                   : root.value(QStringLiteral("organic_results")).toArray();
    QJsonArray hits;
    for (const QJsonValue &item : items) {
        hits.append(brave ? hitFrom(item.toObject(), QStringLiteral("url"), QStringLiteral("description"))
                          : hitFrom(item.toObject(), QStringLiteral("link"), QStringLiteral("snippet")));
        if (hits.size() >= kMaxHits)
            break;
    }
    return ToolResult::success(searchResult(searchTerm, provider, args, hits));
}

// The search without a key: the term is posted as a form and the hits are read out of the returned
// HTML. A page with no result links is a success with a count of 0. The provider is reported as
// "ddg" whatever name the settings held.
ToolResult RivodeWebSearchTool::searchViaDdg(const QString &searchTerm, const QJsonObject &args,
                                             const ToolExecutionContext &ctx)
{
    QNetworkAccessManager client;
    EnvironmentProxy::applyTo(&client);
    const Exchange exchange = sendAndWait(client, ddgRequest(m_settings), "POST", formBody(searchTerm), ctx);
    if (exchange.end == RivodeNestedWait::End::Cancelled)
        return cancelledResult();
    if (exchange.end == RivodeNestedWait::End::TimedOut)
        return ToolResult::fail(504, QStringLiteral("timeout"), QStringLiteral("Web search timed out"));
    if (!exchange.failure.isEmpty())
        return ToolResult::fail(502, QStringLiteral("search_failed"),
                                QStringLiteral("Search request failed: %1").arg(exchange.failure));
    if (exchange.status > 399 || exchange.body.isEmpty())
        return ToolResult::fail(502, QStringLiteral("search_failed"),
                                QStringLiteral("Search request failed (%1)").arg(exchange.status));
    return ToolResult::success(
        searchResult(searchTerm, QStringLiteral("ddg"), args, RivodeWeb::parseDdgResults(exchange.body, kMaxHits)));
}

// ---------------------------------------------------------------------------
// WebFetch

namespace {

ToolResult notAllowlisted()
{
    return ToolResult::fail(403, QStringLiteral("fetch_not_allowlisted"),
                            QStringLiteral("Host is outside the Fetch Domain allowlist."));
}

// Carries the same error code as notAllowlisted, but the text names the host and the address it
// gave, and says which kind of entry would permit it.
ToolResult internalRefused(const QString &host, const QHostAddress &address)
{
    return ToolResult::fail(
        403, QStringLiteral("fetch_not_allowlisted"),
        QStringLiteral("Host %1 resolves to a loopback, link-local or private address (%2). Only an entry naming "
                       "this host in the Fetch Domain allowlist (fetch_domain_allowlist) lets Web Fetch reach it.")
            .arg(host, address.toString()));
}

ToolResult fetchFailed(const QString &error)
{
    return ToolResult::fail(502, QStringLiteral("fetch_failed"),
                            error.isEmpty() ? QStringLiteral("Fetch failed") : QStringLiteral("Fetch failed: %1").arg(error));
}

// The user name and password that a URL may hold are left out, as this text goes into the tool's
// result.
ToolResult redirectRefused(const QUrl &target, const QString &reason)
{
    return ToolResult::fail(502, QStringLiteral("redirect_refused"),
                            QStringLiteral("Redirect to %1 was not followed: %2.")
                                .arg(target.toDisplayString(QUrl::RemoveUserInfo), reason));
}

ToolResult fetchTimedOut(const QString &why = {})
{
    return ToolResult::fail(504, QStringLiteral("timeout"),
                            why.isEmpty() ? QStringLiteral("Fetch timed out")
                                          : QStringLiteral("Fetch timed out: %1").arg(why));
}

// What fetchFrom learned from one exchange. It is reset at the start of each call, so nothing of
// an earlier address or hop is left in it. A status of 0 means no answer head was read, and
// `error` then says why.
struct Page {
    int status = 0;
    QByteArray body;
    QString contentType;
    QString error;
    // The Location as the server gave it, so it may be relative; execute resolves it against the
    // current URL. It is empty for a status that is not a redirect.
    QUrl redirect;
    bool unreachable = false; // no connection was made at all
    QString undecodable;      // why a compressed body could not be unpacked
    // Both a count and a mark: 0 or more means the body was judged a compression bomb, -1 that it
    // was not.
    qint64 packedBytes = -1;  // compressed bytes that unpacked past the body limit
    bool capped = false;      // the body was cut at the body limit
    qint64 sentBytes = 0;     // bytes the server sent of the body (before unpacking)
    qint64 announcedBytes = -1; // its Content-Length, when it gave one
    QString endError;         // why the connection ended before the body did, if it did
};

// Past the body limit, a body unpacked from more than this many times fewer
// bytes is a compression bomb, not a page; pages compress some ten times.
constexpr qint64 kBombRatio = 100;

// Compressed bodies are unpacked here rather than by the HTTP library, whose
// own unpacking runs ahead of the reader and stalls under a read buffer
// limit: a small stream that unpacks to gigabytes held the call to its
// deadline. Here nothing past the body limit is ever unpacked.
class BodyDecoder {
public:
    // Leaves the object in one of three states: plain, where feed copies bytes; packed, where it
    // unpacks them; or failed, with the reason in error(). A header that lists several encodings
    // matches none of the names and so ends in the failed state.
    explicit BodyDecoder(const QByteArray &contentEncoding)
    {
        const QByteArray encoding = contentEncoding.trimmed().toLower();
        if (encoding.isEmpty() || encoding == "identity")
            return;
        if (encoding != "gzip" && encoding != "x-gzip" && encoding != "deflate") {
            m_error = QStringLiteral("the page came with Content-Encoding %1, which is not unpacked")
                          .arg(QString::fromLatin1(encoding));
            return;
        }
        // Window bits 15 + 32: a gzip or a zlib header, whichever it is.
        if (inflateInit2(&m_stream, 15 + 32) != Z_OK) {
            m_error = QStringLiteral("the page could not be unpacked");
            return;
        }
        // Set after zlib has accepted the stream, so that the destructor releases a stream that
        // was really set up and no other.
        m_packed = true;
    }
    ~BodyDecoder()
    {
        if (m_packed)
            inflateEnd(&m_stream);
    }
    // The zlib stream owns memory through a pointer, so a copied object would release it a second
    // time.
    BodyDecoder(const BodyDecoder &) = delete;
    BodyDecoder &operator=(const BodyDecoder &) = delete;

    [[nodiscard]] const QString &error() const { return m_error; }
    [[nodiscard]] bool packed() const { return m_packed; }
    // Counts compressed bytes that zlib has used, which can be fewer than were fed when the limit
    // stopped the work midway. For a plain body it is 0.
    [[nodiscard]] qint64 consumed() const { return m_packed ? qint64(m_stream.total_in) : 0; }
    // The compressed stream reached its own end: a stream cut short never does.
    [[nodiscard]] bool ended() const { return m_ended; }

    // Appends what `raw` gives to `body`, until the body holds `limit` bytes.
    void feed(const QByteArray &raw, QByteArray *body, qint64 limit)
    {
        // After damage, or once the stream has ended, later calls change nothing, and the text
        // gathered so far stays.
        if (!m_error.isEmpty() || m_ended)
            return;
        if (!m_packed) {
            // The body never grows past the limit, so the difference is not negative. With a limit
            // of 100, 90 bytes held and 25 arriving, 10 are taken.
            body->append(raw.left(limit - body->size()));
            return;
        }
        // zlib declares its input pointer without const, though inflate just reads from it; the
        // cast does not lead to a write.
        m_stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(raw.constData()));
        m_stream.avail_in = uInt(raw.size());
        char out[64 * 1024];
        // One piece of input may unpack to far more than the output buffer holds, so inflate is
        // called until the input is used up or the body is full.
        while (m_stream.avail_in > 0 && body->size() < limit) {
            m_stream.next_out = reinterpret_cast<Bytef *>(out);
            // The room offered is never more than the body may still take: with 10 bytes left to
            // the limit, zlib gets 10 bytes of output space and stops there, however much the rest
            // would give.
            m_stream.avail_out = uInt(qMin<qint64>(sizeof out, limit - body->size()));
            const int rc = inflate(&m_stream, Z_NO_FLUSH);
            // The distance the output pointer moved is the number of bytes produced. They are
            // appended before the result code is looked at, so the last piece of a stream, or what
            // came before damage, is kept.
            body->append(out, qsizetype(reinterpret_cast<char *>(m_stream.next_out) - out));
            if (rc == Z_STREAM_END) {
                m_ended = true;
                return;
            }
            // There was both input and output room at the call, so a code other than success or
            // stream end does not come from a lack of either.
            if (rc != Z_OK) {
                m_error = QStringLiteral("the page's compressed data is damaged");
                return;
            }
        }
    }

private:
    z_stream m_stream{};
    bool m_packed = false;
    bool m_ended = false;
    QString m_error;
};

// One GET of `url` sent to `address`, which the caller has judged: the Host
// header and the certificate check keep the name. Reads at most the body limit.
RivodeNestedWait::End fetchFrom(RivodeNestedWait &wait, const QUrl &url, const QHostAddress &address, Page *page)
{
    *page = Page();
    bool capped = false;
    // Declared before the exchange, so it is destroyed after it: the exchange holds a sink that
    // refers to the decoder.
    std::unique_ptr<BodyDecoder> decoder;
    std::unique_ptr<RivodeFetchExchange> exchange;
    // The encoding is known once the answer's head is in, so the decoder is made late, by
    // whichever comes first: the first body bytes or the end of the exchange.
    const auto makeDecoder = [&] {
        if (!decoder)
            decoder = std::make_unique<BodyDecoder>(exchange->field(QByteArrayLiteral("Content-Encoding")));
    };
    // Receives the body as it arrives. Bytes are counted before unpacking, to be comparable with
    // Content-Length. Returning false tells the exchange to stop reading, which happens when the
    // body is full or cannot be unpacked.
    const auto take = [&](const QByteArray &raw) {
        makeDecoder();
        page->sentBytes += raw.size();
        decoder->feed(raw, &page->body, RivodeWeb::kFetchBodyLimit);
        if (page->body.size() >= RivodeWeb::kFetchBodyLimit)
            capped = true;
        return !capped && decoder->error().isEmpty();
    };
    exchange = std::make_unique<RivodeFetchExchange>(url, address, take, [&wait] { wait.wake(); });
    // Started after the pointer has been assigned, because the sink reads the answer's fields
    // through `exchange`.
    exchange->start();
    const RivodeNestedWait::End end = wait.run([&] { return exchange->finished(); });
    if (end != RivodeNestedWait::End::Done) {
        // Asked before abort(), while the exchange is still in the state in which it stalled.
        page->error = exchange->stalledText();
        exchange->abort();
        return end;
    }
    // An answer without a body never reaches the sink, and the lines below need a decoder in that
    // case too.
    makeDecoder();
    const bool undecodable = !decoder->error().isEmpty();
    if (undecodable)
        page->undecodable = decoder->error();
    // Takes both a full body and a suspicious ratio. A body of 5,000,000 bytes from 40,000
    // compressed ones is over 100 times larger and is marked; from 60,000 it is not, and the page
    // is merely reported as cut.
    if (capped && decoder->packed() && page->body.size() > kBombRatio * decoder->consumed())
        page->packedBytes = decoder->consumed();
    page->status = exchange->status();
    page->contentType = QString::fromUtf8(exchange->field(QByteArrayLiteral("Content-Type")));
    page->error = exchange->failure();
    page->capped = capped;
    bool known = false;
    const qint64 announced = exchange->field(QByteArrayLiteral("Content-Length")).toLongLong(&known);
    // With a Transfer-Encoding the length of the body is given by that coding and not by
    // Content-Length, so the number is then ignored. A missing or unreadable value leaves
    // announcedBytes at -1.
    if (known && announced >= 0 && exchange->field(QByteArrayLiteral("Transfer-Encoding")).isEmpty())
        page->announcedBytes = announced;
    // When the sink itself stopped the reading, the early end is this side's doing and not the
    // server's, so it is not reported as one.
    if (!capped && page->status > 0 && !undecodable)
        page->endError = exchange->endError();
    // The connection may end cleanly with the compressed page cut short: the
    // stream's own end says whether it was whole. No body at all (a 204) is no cut.
    if (!capped && page->endError.isEmpty() && decoder->packed() && !decoder->ended() && !undecodable
        && page->sentBytes > 0
        && page->status >= 200 && page->status < 300)
        page->endError = QStringLiteral("the compressed page stopped before the end of its stream");
    page->unreachable = exchange->unreachable();
    // A redirect status without a Location leaves an empty URL here, which execute treats as no
    // redirect.
    if (RivodeWeb::isRedirect(page->status))
        page->redirect = QUrl(QString::fromUtf8(exchange->field(QByteArrayLiteral("Location"))), QUrl::TolerantMode);
    return end;
}

} // namespace

ToolDefinition RivodeWebFetchTool::definition() const
{
    ToolDefinition def = baseDef(QStringLiteral("WEB_FETCH"), {QStringLiteral("network.access")}, {},
                                 QStringLiteral("network"), 30000, true);
    def.effects = ToolEffect::ReachesNetwork;
    return def;
}

// Follows redirects itself, so that the allowlist and the address rules apply to every host on the
// way and not just to the first one.
ToolResult RivodeWebFetchTool::execute(const QJsonObject &args, const ToolExecutionContext &ctx)
{
    ToolResult aborted;
    if (toolShouldAbort(ctx, &aborted))
        return aborted;
    const QString urlText = stringArg(args, QStringLiteral("url"));
    const QUrl requested(urlText, QUrl::TolerantMode);
    const QString scheme = requested.scheme().toLower();
    if (urlText.isEmpty() || !requested.isValid()
        || (scheme != QLatin1String("http") && scheme != QLatin1String("https")) || requested.host().isEmpty())
        return ToolResult::fail(400, QStringLiteral("invalid_url"), QStringLiteral("url must be http(s)"));
    if (!PrefRuntime::webFetchEnabled())
        return ToolResult::fail(403, QStringLiteral("web_fetch_disabled"),
                                QStringLiteral("Web Fetch is disabled in Settings."));
    // Comes before the name lookup, so a host that is not allowed is not looked up either.
    if (!PrefRuntime::hostAllowedForFetch(requested))
        return notAllowlisted();

    // Made once, outside the loop: lookups, connection attempts and redirects all draw on the same
    // budget, and a long chain cannot renew it.
    RivodeNestedWait wait(ctx, RivodeNestedWait::budgetMs(ctx, kNoDeadlineWaitMs, kWaitFloorMs));
    const QStringList allowlist = PrefRuntime::fetchDomainAllowlist();
    QUrl current = requested;
    Page page;
    // Leaves by a return or by the break when the page is no redirect. `hop` counts the redirects
    // already followed: at 49 the fiftieth is still followed, and at 50 the next one is refused.
    for (int hop = 0;; ++hop) {
        const QString host = current.host(QUrl::FullyDecoded).toLower();

        // Every address the name gives is judged, and the request goes to a
        // judged one only, so a second lookup cannot lead elsewhere.
        bool looked = false;
        QHostInfo info;
        const int lookupId = QHostInfo::lookupHost(host, &wait, [&](const QHostInfo &answer) {
            info = answer;
            looked = true;
            wait.wake();
        });
        const RivodeNestedWait::End lookupEnd = wait.run([&looked] { return looked; });
        if (lookupEnd != RivodeNestedWait::End::Done) {
            // The lookup's callback writes to `info` and `looked`, which go out of scope with this
            // return, so it must not be left to run later.
            QHostInfo::abortHostLookup(lookupId);
            return lookupEnd == RivodeNestedWait::End::Cancelled ? cancelledResult() : fetchTimedOut();
        }
        // Behind a proxy this machine may know no names at all: what the
        // name gives here is judged, and the proxy looks it up itself.
        const bool proxied = !EnvironmentProxy::environmentChoice(current).direct;
        // Without a proxy there is no address to connect to, and the fetch ends here. With one a
        // failed lookup is passed over: the loop below then has no addresses to judge.
        if (!proxied && (info.error() != QHostInfo::NoError || info.addresses().isEmpty()))
            return fetchFailed(info.errorString().isEmpty() ? QStringLiteral("Host not found") : info.errorString());
        const bool named = RivodeWeb::hostNamedByFetchAllowlist(host, allowlist);
        // All addresses are judged before the first connection is tried. One internal address
        // among several public ones is enough to refuse the host, unless the allowlist names it.
        for (const QHostAddress &address : info.addresses()) {
            if (!named && RivodeWeb::isInternalAddress(address))
                return internalRefused(host, address);
        }
        // A name with several addresses (localhost: ::1 and 127.0.0.1) is
        // tried address by address while nothing answers.
        RivodeNestedWait::End end = RivodeNestedWait::End::Done;
        // Through a proxy there is a single attempt, with a null address, which tells the exchange
        // to fix no target of its own.
        const QList<QHostAddress> targets = proxied ? QList<QHostAddress>{QHostAddress()} : info.addresses();
        for (const QHostAddress &address : targets) {
            end = fetchFrom(wait, current, address, &page);
            // The next address is tried just when no connection could be made. An answer of any
            // kind, or a failure after connecting, is final; if all addresses fail, the page holds
            // the last one's error.
            if (end != RivodeNestedWait::End::Done || !page.unreachable)
                break;
        }
        if (end != RivodeNestedWait::End::Done)
            return end == RivodeNestedWait::End::Cancelled ? cancelledResult() : fetchTimedOut(page.error);

        if (!page.redirect.isValid() || page.redirect.isEmpty())
            break;
        // A relative Location keeps the scheme and host of the current page, so "/b" leads to
        // another path on the same host.
        const QUrl next = current.resolved(page.redirect);
        const QString nextScheme = next.scheme().toLower();
        // Like the library's own policy: never from https down to http, and
        // only to http(s). The redirect's body is no page: the call fails.
        if (hop >= kMaxRedirects)
            return redirectRefused(next, QStringLiteral("more than %1 redirects").arg(kMaxRedirects));
        if (nextScheme != QLatin1String("http") && nextScheme != QLatin1String("https"))
            return redirectRefused(next, QStringLiteral("only http and https pages are fetched"));
        if (current.scheme().toLower() == QLatin1String("https") && nextScheme == QLatin1String("http"))
            return redirectRefused(next, QStringLiteral("it leads from https down to http"));
        if (next.host().isEmpty())
            return redirectRefused(next, QStringLiteral("it names no host"));
        // The new host meets the same allowlist as the first. Its addresses are judged at the top
        // of the next round, before anything is sent to it.
        if (!PrefRuntime::hostAllowedForFetch(next))
            return notAllowlisted();
        current = next;
    }

    if (page.status == 0)
        return fetchFailed(page.error);
    // The server's own status becomes the failure's code. It is tested before the unpacking
    // errors, so a missing page is reported as a 404 even if its body could not be read.
    if (page.status > 399)
        return ToolResult::fail(page.status, QStringLiteral("fetch_failed"), QStringLiteral("HTTP %1").arg(page.status));
    if (!page.undecodable.isEmpty())
        return fetchFailed(page.undecodable);
    // Refused outright and not returned as a cut page, because almost nothing was sent for what
    // was unpacked.
    if (page.packedBytes >= 0)
        return ToolResult::fail(502, QStringLiteral("too_large"),
                                QStringLiteral("The page unpacks to at least %1 bytes from only %2 bytes sent, as a "
                                               "compression bomb does; the fetch was stopped there.")
                                    .arg(RivodeWeb::kFetchBodyLimit)
                                    .arg(page.packedBytes));
    // Judged from the unpacked bytes, so a compressed page without a declared type is recognised
    // by its real content.
    const RivodeWeb::BodyKind kind = RivodeWeb::bodyKind(page.contentType, page.body);
    if (kind == RivodeWeb::BodyKind::Binary) {
        const QString type = page.contentType.trimmed().isEmpty() ? QStringLiteral("no declared type")
                                                                  : page.contentType.trimmed();
        return ToolResult::fail(415, QStringLiteral("binary_content"),
                                QStringLiteral("The page is not text (%1, %2%3 bytes): WebFetch returns text pages "
                                               "only.")
                                    .arg(type, page.capped ? QStringLiteral("more than ") : QString())
                                    .arg(page.body.size()));
    }
    const bool html = kind == RivodeWeb::BodyKind::Html;
    QString charset;
    // The decoded text is kept apart from the final one because HTML takes one more step, while
    // other text is returned as it was decoded.
    const QString decoded = RivodeWeb::decodeBody(page.body, page.contentType, html, &charset);
    QString text = html ? RivodeWeb::htmlToText(decoded) : decoded;
    // Every cut is said, in the text the model reads and in the data.
    const bool shortBody = !page.capped
        && (!page.endError.isEmpty() || (page.announcedBytes >= 0 && page.sentBytes < page.announcedBytes));
    if (page.capped)
        text += QStringLiteral("\n\n[Cut: only the first %1 bytes of the page were read; the rest was not fetched]")
                    .arg(RivodeWeb::kFetchBodyLimit);
    if (shortBody) {
        // Both numbers count bytes as sent, so they can be compared for compressed pages too: 1000
        // announced and 600 received gives the first text. When no length was announced, -1 is
        // never the greater, and the connection's own reason is given.
        text += page.announcedBytes > page.sentBytes
            ? QStringLiteral("\n\n[Incomplete: the server announced %1 bytes but the connection ended after %2; the "
                             "page above is cut short]")
                  .arg(page.announcedBytes)
                  .arg(page.sentBytes)
            : QStringLiteral("\n\n[Incomplete: the connection ended before the page did (%1); the page above is cut "
                             "short]")
                  .arg(page.endError);
    }
    // "url" is the address as asked for, even after redirects. "bytes" is the size after
    // unpacking, so for a compressed page it need not match "announced_bytes".
    QJsonObject data{{QStringLiteral("url"), urlText},
                     {QStringLiteral("content_type"), page.contentType},
                     {QStringLiteral("charset"), charset},
                     {QStringLiteral("converted_from_html"), html},
                     {QStringLiteral("markdown"), text},
                     {QStringLiteral("bytes"), page.body.size()},
                     {QStringLiteral("truncated"), page.capped},
                     {QStringLiteral("incomplete"), shortBody}};
    if (page.announcedBytes >= 0)
        data.insert(QStringLiteral("announced_bytes"), page.announcedBytes);
    ToolResult result = ToolResult::success(data);
    // The metadata has one flag for both cases; "truncated" and "incomplete" in the data tell
    // apart a cut at the limit and a page that broke off.
    result.metadata.truncated = page.capped || shortBody;
    return result;
}

// ---------------------------------------------------------------------------
// XSearch

XSearchTool::XSearchTool(AppSettings *settings)
    : m_settings(settings)
{
}

ToolDefinition XSearchTool::definition() const
{
    ToolDefinition def = baseDef(QStringLiteral("X_SEARCH"), {QStringLiteral("network.access")}, {},
                                 QStringLiteral("network"), 30000, true);
    def.effects = ToolEffect::ReachesNetwork;
    return def;
}

// Runs as an ordinary web search narrowed to the two domains, with handles and dates added as
// search operators. It goes through the keyless search whichever provider the settings name.
ToolResult XSearchTool::execute(const QJsonObject &args, const ToolExecutionContext &ctx)
{
    const QString query = stringArg(args, QStringLiteral("query"));
    if (query.isEmpty())
        return ToolResult::fail(400, QStringLiteral("invalid_input"), QStringLiteral("query is required"));
    // A missing list, or a value that is not an array, reads as an empty list and so as no filter.
    const QJsonArray allowed = args.value(QStringLiteral("allowed_x_handles")).toArray();
    const QJsonArray excluded = args.value(QStringLiteral("excluded_x_handles")).toArray();
    if (!allowed.isEmpty() && !excluded.isEmpty())
        return ToolResult::fail(400, QStringLiteral("invalid_input"),
                                QStringLiteral("Use allowed_x_handles or excluded_x_handles, not both."));
    if (allowed.size() > 10 || excluded.size() > 10)
        return ToolResult::fail(400, QStringLiteral("invalid_input"),
                                QStringLiteral("At most 10 X handles are allowed."));
    // Tests the shape alone: four, two and two digits. A date that was not given is empty and
    // skips the test.
    static const QRegularExpression datePattern(QStringLiteral(R"(^[0-9]{4}-[0-9]{2}-[0-9]{2}$)"));
    const QString fromDate = stringArg(args, QStringLiteral("from_date"));
    const QString toDate = stringArg(args, QStringLiteral("to_date"));
    for (const QString &date : {fromDate, toDate}) {
        if (!date.isEmpty() && !datePattern.match(date).hasMatch())
            return ToolResult::fail(400, QStringLiteral("invalid_input"),
                                    QStringLiteral("from_date and to_date must use YYYY-MM-DD."));
    }
    if (!PrefRuntime::webSearchEnabled())
        return ToolResult::fail(403, QStringLiteral("web_search_disabled"),
                                QStringLiteral("Web Search is disabled in Settings."));

    QString searchTerm = query + QStringLiteral(" site:%1 OR site:%2").arg(kXCurrentDomain, kXFormerDomain);
    // Adds one operator for each handle. An "@" is removed, and an entry that is blank or not a
    // string is passed over: "@qt" and " " with the prefix "from:" add just " from:qt".
    const auto addHandles = [&searchTerm](const QJsonArray &handles, const QString &prefix) {
        for (const QJsonValue &value : handles) {
            const QString handle = value.toString().trimmed().remove(QLatin1Char('@'));
            if (!handle.isEmpty())
                searchTerm += QLatin1Char(' ') + prefix + handle;
        }
    };
    // At most one of the two lists has entries by now, so the term holds either wanted or unwanted
    // handles and never a mix.
    addHandles(allowed, QStringLiteral("from:"));
    addHandles(excluded, QStringLiteral("-from:"));
    if (!fromDate.isEmpty())
        searchTerm += QStringLiteral(" since:") + fromDate;
    if (!toDate.isEmpty())
        searchTerm += QStringLiteral(" until:") + toDate;

    QNetworkAccessManager client;

    EnvironmentProxy::applyTo(&client);
    const Exchange exchange = sendAndWait(client, ddgRequest(m_settings), "POST", formBody(searchTerm), ctx);
    if (exchange.end == RivodeNestedWait::End::Cancelled)
        return cancelledResult();
    if (exchange.end == RivodeNestedWait::End::TimedOut)
        return ToolResult::fail(504, QStringLiteral("timeout"), QStringLiteral("X search timed out"));
    if (!exchange.failure.isEmpty())
        return ToolResult::fail(502, QStringLiteral("search_failed"),
                                QStringLiteral("X search request failed: %1").arg(exchange.failure));
    if (exchange.status > 399 || exchange.body.isEmpty())
        return ToolResult::fail(502, QStringLiteral("search_failed"),
                                QStringLiteral("X search request failed (%1)").arg(exchange.status));
    const QJsonArray hits = RivodeWeb::parseDdgResults(exchange.body, kMaxHits);
    // Returns both the query as asked and the term as sent, so the reader can see which filters
    // were applied. The count comes from the hits kept, at most kMaxHits.
    return ToolResult::success(QJsonObject{
        {QStringLiteral("query"), query},
        {QStringLiteral("search_term"), searchTerm},
        {QStringLiteral("from_date"), fromDate},
        {QStringLiteral("to_date"), toDate},
        {QStringLiteral("results"), hits},
        {QStringLiteral("count"), hits.size()},
        {QStringLiteral("note"),
         QStringLiteral("Results are web-indexed X/Twitter pages. Cite the returned URLs. This is not the official X API.")}});
}
