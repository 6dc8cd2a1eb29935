#pragma once

#include "core/tools/tooldefinition.h"

#include <QByteArray>
#include <QHostAddress>
#include <QJsonArray>
#include <QString>
#include <QStringList>

class AppSettings;
class QUrl;

// The public-web tools: WebSearch (DuckDuckGo's HTML page, Brave Search or
// SerpAPI, chosen in the settings), WebFetch (one page as text) and XSearch
// (DuckDuckGo narrowed to the X network). Each call uses a fresh HTTP client
// on the calling thread and waits in a nested loop that a cancellation ends.

class RivodeWebSearchTool final : public ITool {
public:
    explicit RivodeWebSearchTool(AppSettings *settings);

    [[nodiscard]] ToolDefinition definition() const override;
    [[nodiscard]] ToolResult execute(const QJsonObject &args, const ToolExecutionContext &ctx) override;

private:
    [[nodiscard]] ToolResult searchViaDdg(const QString &searchTerm, const QJsonObject &args,
                                          const ToolExecutionContext &ctx);

    AppSettings *const m_settings;
};

class RivodeWebFetchTool final : public ITool {
public:
    [[nodiscard]] ToolDefinition definition() const override;
    [[nodiscard]] ToolResult execute(const QJsonObject &args, const ToolExecutionContext &ctx) override;
};

class XSearchTool final : public ITool {
public:
    explicit XSearchTool(AppSettings *settings);

    [[nodiscard]] ToolDefinition definition() const override;
    [[nodiscard]] ToolResult execute(const QJsonObject &args, const ToolExecutionContext &ctx) override;

private:
    AppSettings *const m_settings;
};

namespace RivodeWeb {

inline constexpr qint64 kFetchBodyLimit = 524288;

// The result anchors of a DuckDuckGo HTML page, at most `max`: title (tags
// removed, trimmed) and url (the href as written).
[[nodiscard]] QJsonArray parseDdgResults(const QByteArray &page, int max);
// A page's text as a browser shows it (its innerText): parsed as HTML5, what
// is not rendered left out, blocks on lines of their own, white space
// collapsed but in preformatted text.
[[nodiscard]] QString htmlToText(const QByteArray &body);
[[nodiscard]] QString htmlToText(const QString &text);

// How a fetched body is shown to the model: HTML reduced to text, other text
// as it is, anything else not as text.
enum class BodyKind { Html, Text, Binary };
// From the declared type (Content-Type, without its parameters); without
// one, from the bytes: a NUL is binary, a page that begins as HTML is HTML.
[[nodiscard]] BodyKind bodyKind(const QString &contentType, const QByteArray &body);
// The body as text in its charset: a byte order mark first, then the
// Content-Type's charset, then (HTML) a <meta> charset, else UTF-8. `used`
// receives the charset taken.
[[nodiscard]] QString decodeBody(const QByteArray &body, const QString &contentType, bool html, QString *used);

// Loopback, link-local (cloud metadata lives there), private, shared,
// unique-local, site-local or unspecified; an IPv4 address inside an IPv6
// one (mapped, compatible, NAT64) is judged as itself.
[[nodiscard]] bool isInternalAddress(const QHostAddress &address);
// True when an entry of the fetch allowlist, other than the one that allows
// every host, names this host.
[[nodiscard]] bool hostNamedByFetchAllowlist(const QString &host, const QStringList &allowlist);

} // namespace RivodeWeb
