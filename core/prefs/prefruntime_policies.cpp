/*
 * Turns stored preferences into decisions: whether a write applies at once, whether a shell
 * command, network access, fetch host or MCP namespace is allowed, and whether a repository is
 * blocked. Command decisions join the allowlist with grants that live only in memory, the one
 * changing state here, guarded by a mutex. The same code masks secrets, first with a cheap word
 * scan and then with two patterns whose order matters, and sets protocol and timeout on network
 * requests.
 */
#include "core/prefs/prefruntime.h"

#include "core/app/replyreadahead.h"

#include "core/settings/appsettings.h"
#include "core/settings/allowlistmatcher.h"
#include "core/prefs/commandcoverage.h"
#include "core/settings/userpreferences.h"

#include <QDir>
#include <QFileInfo>
#include <QMutex>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QUrl>

#include <algorithm>

namespace {

// Created on first use, which C++ makes safe across threads. The mutex is not recursive, so code
// that holds it must not call another function that locks it.
QMutex &sessionSmartGrantMutex()
{
    static QMutex mutex;
    return mutex;
}

// The entry is stored trimmed and is never empty, and a pair of entry and extras occurs once;
// grantSmartCommandSession sees to both.
struct SmartGrant {
    QString entry;
    CommandExtras extras;
};

// Hands out the list itself, not a copy, so the mutex above must be held for as long as the
// reference is used.
QList<SmartGrant> &sessionSmartGrants()
{
    static QList<SmartGrant> grants;
    return grants;
}


// Group 1 is the key with its separator; the value lands in exactly one of groups 2 (double
// quotes), 3 (single quotes) or 4 (bare), the numbers maskSecrets passes on. The quoted forms must
// come first: in password="a b" the bare form would take only the "a". In "Authorization: Basic
// abc" group 4 is "abc" and the scheme stays readable.
const QRegularExpression &keyedSecretPattern()
{
    // A key word (also at the end of a longer word such as access_token),
    // an optional closing quote of a JSON or Python key, ":" or "=", then the
    // value: a quoted string (escapes allowed) or a bare run; an HTTP
    // authorisation scheme in front of the value is kept.
    static const QRegularExpression re(
        QStringLiteral(R"re(((?:api[_-]?key|secret|token|password|authorization|bearer)["']?\s*[:=]\s*))re"
                       R"re((?:"(?:(?:bearer|basic|token)\s+)?((?:\\.|[^"\\])+)")re"
                       R"re(|'(?:(?:bearer|basic|token)\s+)?((?:\\.|[^'\\])+)')re"
                       R"re(|["']?(?:(?:bearer|basic|token)\s+)?([^\s"']+)))re"),
        QRegularExpression::CaseInsensitiveOption);
    return re;
}

// Catches a token that follows the word without ":" or "=". The minimum of eight characters leaves
// prose such as "bearer of news" alone.
const QRegularExpression &bareBearerPattern()
{
    static const QRegularExpression re(QStringLiteral(R"(\bbearer\s+([A-Za-z0-9\-._~+/]{8,}=*))"),
                                       QRegularExpression::CaseInsensitiveOption);
    return re;
}

// Replaces the value and keeps the text around it. In "token=abc rest" it copies up to 6, adds the
// mark, sets copied to 9 and later appends " rest". `changed` must not be null and is only ever
// set to true, so one flag can serve several passes.
QString maskGroups(const QString &text, const QRegularExpression &re, const QList<int> &groups, bool *changed)
{
    QString out;
    qsizetype copied = 0;
    QRegularExpressionMatchIterator it = re.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        for (const int group : groups) {
            // A group that took no part in the match has the start -1.
            if (match.capturedStart(group) < 0)
                continue;
            out.append(QStringView(text).mid(copied, match.capturedStart(group) - copied));
            out.append(QLatin1String("[redacted]"));
            copied = match.capturedEnd(group);
            *changed = true;
            break;
        }
    }
    // Each group needs at least one character, so a replacement always moves copied past 0, and 0
    // means nothing was replaced.
    if (copied == 0)
        return text;
    out.append(QStringView(text).mid(copied));
    return out;
}

// The words without which neither pattern can match, looked for ASCII
// case-insensitively. Characters that fold to an ASCII letter under Unicode
// rules (KELVIN SIGN, LONG S, the dotted and dotless I) send the text to the
// patterns themselves.
template <typename Char>
bool keyWordAt(const Char *text, qsizetype left, const char *word)
{
    // The length test comes first so that a word cut off by the end of the text is not read past
    // it. Setting bit 0x20 turns "K" (0x4B) into "k" (0x6B), so `word` must be in lower case.
    for (qsizetype i = 0; word[i]; ++i) {
        if (i >= left || (char16_t(text[i]) | 0x20) != char16_t(word[i]))
            return false;
    }
    return true;
}

// Stops at the first hit; a false hit costs only a run of the patterns. A key word added to a
// pattern must be findable here too, or maskSecrets returns before the pattern runs. "api_key"
// needs no case of its own because it contains "key".
template <typename Char, typename FoldsToAscii>
bool anyKeyWord(const Char *text, qsizetype size, FoldsToAscii foldsToAscii)
{
    for (qsizetype i = 0; i < size; ++i) {
        const char16_t c = char16_t(text[i]);
        // No key word starts with such a unit, so it is either one of the folding characters or
        // skipped. In UTF-8 this also steps over the trailing bytes of longer characters.
        if (c >= 0x80) {
            if (foldsToAscii(text + i, size - i))
                return true;
            continue;
        }
        const qsizetype left = size - i;
        switch (c | 0x20) {
        case 'k':
            if (keyWordAt(text + i, left, "key"))
                return true;
            break;
        case 's':
            if (keyWordAt(text + i, left, "secret"))
                return true;
            break;
        case 't':
            if (keyWordAt(text + i, left, "token"))
                return true;
            break;
        case 'p':
            if (keyWordAt(text + i, left, "password"))
                return true;
            break;
        case 'a':
            if (keyWordAt(text + i, left, "authorization"))
                return true;
            break;
        case 'b':
            if (keyWordAt(text + i, left, "bearer"))
                return true;
            break;
        default:
            break;
        }
    }
    return false;
}

} // namespace

bool PrefRuntime::mayHoldSecret(QStringView text)
{
    // Each of the four characters is a single UTF-16 unit, so the remaining length is not needed.
    return anyKeyWord(text.utf16(), text.size(), [](const char16_t *c, qsizetype) {
        return *c == 0x212a || *c == 0x017f || *c == 0x0130 || *c == 0x0131;
    });
}

bool PrefRuntime::mayHoldSecret(QByteArrayView utf8)
{
    // Read as unsigned bytes, since a signed char would make 0xE2 negative and the comparisons
    // would fail. The `left` tests keep a sequence cut off at the end from being read past it.
    return anyKeyWord(reinterpret_cast<const uchar *>(utf8.data()), utf8.size(), [](const uchar *c, qsizetype left) {
        // U+212A is E2 84 AA, U+017F is C5 BF, U+0130 and U+0131 are C4 B0 and C4 B1.
        return (c[0] == 0xe2 && left >= 3 && c[1] == 0x84 && c[2] == 0xaa)
            || (c[0] == 0xc5 && left >= 2 && c[1] == 0xbf)
            || (c[0] == 0xc4 && left >= 2 && (c[1] == 0xb0 || c[1] == 0xb1));
    });
}

bool PrefRuntime::shouldApplyWriteNow(const QJsonObject &args, WriteCaller caller)
{
    // The setting comes first, so "apply": false does not hold back a write while automatic
    // applying is on. With it off, an internal caller's "apply" decides, and a value that is not a
    // boolean counts as false.
    if (autoApplyWrites())
        return true;
    if (caller == WriteCaller::Internal && args.contains(QLatin1String("apply")))
        return args.value(QLatin1String("apply")).toBool(false);
    return false;
}

void PrefRuntime::grantSmartCommandSession(const QString &prefix)
{
    grantSmartCommandSession(prefix, CommandExtras());
}

void PrefRuntime::grantSmartCommandSession(const QString &prefix, const CommandExtras &extras)
{
    const QString trimmed = prefix.trimmed();
    if (trimmed.isEmpty())
        return;
    QMutexLocker lock(&sessionSmartGrantMutex());
    QList<SmartGrant> &grants = sessionSmartGrants();
    // The same entry with other extras is a grant of its own; only an exact repeat is dropped.
    const bool known = std::any_of(grants.cbegin(), grants.cend(), [&](const SmartGrant &grant) {
        return grant.entry == trimmed && grant.extras == extras;
    });
    if (!known)
        grants.append({trimmed, extras});
}

bool PrefRuntime::smartCommandAllowed(const QString &command)
{
    return smartCommandAllowed(command, CommandExtras());
}

bool PrefRuntime::smartCommandAllowed(const QString &command, const CommandExtras &extras)
{
    // A blank command is refused before any entry is read, so even "*" does not cover it.
    if (command.trimmed().isEmpty())
        return false;
    // Each segment of a compound line needs an entry of its own. Variables
    // and input compare exactly: a value in other letters, or holding a
    // wildcard, is another call.
    QStringList entries;
    {
        // Held only while the matching entries are copied; the settings are read and the command
        // is split after the lock is gone.
        QMutexLocker lock(&sessionSmartGrantMutex());
        for (const SmartGrant &grant : std::as_const(sessionSmartGrants())) {
            // Tested before the extras, so this grant holds whatever variables or input come with
            // the call. Entries were trimmed when granted, so a plain comparison is enough.
            if (grant.entry == QLatin1String("*"))
                return true;
            if (grant.extras == extras)
                entries.append(grant.entry);
        }
    }
    const QStringList allowlist = smartAllowlist();
    for (const QString &entry : allowlist) {
        if (entry.trimmed() == QLatin1String("*"))
            return true;
        // An allowlist entry records no extras, so it counts only for a call without any. If "git
        // status" is on the list and "git push" was granted with a variable, a line joining both
        // with that variable set is not covered.
        if (extras.isEmpty())
            entries.append(entry);
    }
    return commandCovered(entries, command);
}

void PrefRuntime::clearSmartCommandSessionGrants()
{
    // Affects the session's grants alone; the stored allowlist goes on covering its commands.
    QMutexLocker lock(&sessionSmartGrantMutex());
    sessionSmartGrants().clear();
}

bool PrefRuntime::shouldAutoAllowNetwork()
{
    const AppSettings *s = settings();
    // Without a store nobody has allowed anything: ask.
    if (!s)
        return false;
    // The cloud modes come before the general setting, so "allow_all" here wins over a "deny"
    // below. "allowlist_only" answers yes as soon as the list has an entry; which host is asked
    // for is not looked at here.
    if (s->stringPref(QStringLiteral("default_agent_environment")) == QLatin1String("cloud")) {
        const QString mode = s->stringPref(QStringLiteral("cloud_network_mode"));
        if (mode == QLatin1String("allow_all"))
            return true;
        if (mode == QLatin1String("allowlist_only"))
            return !fetchDomainAllowlist().isEmpty();
    }
    const QString access = s->stringPref(QStringLiteral("auto_run_network_access"));
    if (access == QLatin1String("allow"))
        return true;
    if (access == QLatin1String("deny"))
        return false;
    // Reached when the network setting is neither "allow" nor "deny"; the agent's general
    // permission mode then decides.
    const QString permission = s->agentPermissionMode();
    return permission == QLatin1String("allow_all") || permission == QLatin1String("allow_safe");
}

bool PrefRuntime::hostAllowedForFetch(const QUrl &url)
{
    // Only the host is compared; scheme, port and path play no part.
    return UserPreferences::hostMatchesAllowlist(url.host(QUrl::FullyDecoded), fetchDomainAllowlist());
}

bool PrefRuntime::mcpNamespaceAllowed(const QString &ns)
{
    const QStringList list = mcpAllowlist();
    // A filled list decides alone, so a name that is not on it is refused even with the protection
    // off.
    if (!list.isEmpty())
        return AllowlistMatcher::nameAllowed(ns, list);
    return !mcpToolsProtection();
}

bool PrefRuntime::shouldAutoAllowMcp(const QString &ns)
{
    const QStringList list = mcpAllowlist();
    if (!list.isEmpty() && AllowlistMatcher::nameAllowed(ns, list))
        return true;
    if (mcpToolsProtection())
        return false;
    // With the protection off, an unlisted name passes only if there is no list at all.
    return list.isEmpty();
}

bool PrefRuntime::repoBlockedByTeamPatterns(const QString &repo)
{
    if (repo.isEmpty())
        return false;
    const QStringList patterns = teamRepoBlockPatterns();
    if (patterns.isEmpty())
        return false;
    const QString slashed = QDir::fromNativeSeparators(repo);
    // Either form is enough: for "/work/app" both "app" and the whole path are tried, so a pattern
    // can name just the folder.
    return UserPreferences::matchesGlobList(QFileInfo(slashed).fileName(), patterns)
        || UserPreferences::matchesGlobList(slashed, patterns);
}

bool PrefRuntime::workspaceLooksLikeGitWorktree(const QString &folder)
{
    if (folder.isEmpty())
        return false;
    // Git gives a linked worktree a small ".git" file that points to the repository, where an
    // ordinary clone has a folder. A submodule has such a file too, so this is a hint and no
    // proof.
    return QFileInfo(QDir(folder).filePath(QStringLiteral(".git"))).isFile();
}

QString PrefRuntime::redactSecrets(const QString &text, bool *changed)
{
    // Cleared before the early return so that the caller never reads a stale value.
    if (changed)
        *changed = false;
    if (text.isEmpty() || !leakDetection())
        return text;
    return maskSecrets(text, changed);
}

QString PrefRuntime::maskSecrets(const QString &text, bool *changed)
{
    bool masked = false;
    if (changed)
        *changed = false;
    if (text.isEmpty() || !mayHoldSecret(QStringView(text)))
        return text;
    // The keyed pass must run first. It turns "Authorization: Bearer abcdefgh" into
    // "Authorization: Bearer [redacted]", and the second pass leaves that alone because "[" cannot
    // start a token there.
    QString out = maskGroups(text, keyedSecretPattern(), {2, 3, 4}, &masked);
    out = maskGroups(out, bareBearerPattern(), {1}, &masked);
    if (changed)
        *changed = masked;
    return out;
}

void PrefRuntime::applyHttp(QNetworkRequest *request, bool streaming)
{
    if (!request)
        return;
    const AppSettings *s = settings();
    // Every answer the program reads is bounded, and over HTTP/2 the bound
    // does not hold: HTTP/1.1 whatever "http_disable_http2" or
    // "http_disable_http1_sse" say, the model stream included.
    keepHttp1(*request);
    // Zero means no timeout was set, so a caller's own value is kept. A stream gets none here,
    // since Qt aborts a transfer in which no data moves for that long and a model may pause.
    // Others get 20 seconds, or 180 with the debug preference on.
    if (request->transferTimeout() == 0 && !streaming) {
        const bool longTimeouts = s && s->boolPref(QStringLiteral("debug_timeout_prevention"));
        request->setTransferTimeout(longTimeouts ? 180000 : 20000);
    }
}

bool PrefRuntime::http1SseForbidden(bool flag)
{
    const AppSettings *s = settings();
    // True only with a store, the preference on and `flag` false; a true flag lifts the ban for
    // that call.
    return s && s->boolPref(QStringLiteral("http_disable_http1_sse")) && !flag;
}
