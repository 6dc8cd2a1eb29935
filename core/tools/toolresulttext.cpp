/*
 * Turns a finished tool call into the text that the model reads, and builds the results and
 * wording for calls that auto-review blocked. toolResultContentForModel() either returns the
 * tool's own text or wraps the outcome in a JSON envelope, then cuts in steps to meet the wire
 * budget: first data, then the two texts, last the path. The block text asks for a retry that
 * repeats the reason, and wantsSmartModeNativeCard() compares the reason in such a retry with the
 * original one. Budgets are counted in UTF-8 bytes, not in characters.
 */
#include "core/tools/toolresulttext.h"

#include "core/tools/tooldefinition.h"

#include <QJsonDocument>

using ToolResultText::kPreviewBytes;
using ToolResultText::kWireBudgetBytes;

namespace {

// Pure ASCII, so its size of 42 is both characters and bytes; cutToBytes() relies on this when it
// subtracts the size from a byte limit.
const QLatin1String kCutMarker("\n[truncated to fit the tool result budget]");

QByteArray compact(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

bool isTrue(const QJsonObject &object, const QString &key)
{
    // Just a JSON true counts; the string "true" or the number 1 does not.
    const QJsonValue v = object.value(key);
    return v.isBool() && v.toBool();
}

// Cuts the text to at most maxBytes of UTF-8, marker included, never inside a character.
QString cutToBytes(const QString &text, qsizetype maxBytes)
{
    const QByteArray utf8 = text.toUtf8();
    if (utf8.size() <= maxBytes)
        return text;
    qsizetype keep = maxBytes - kCutMarker.size();
    // With no room for text the marker stands alone at exactly 42 bytes; with 41 or fewer the
    // result is empty, so a partial marker is never returned.
    if (keep <= 0)
        return maxBytes >= kCutMarker.size() ? QString(kCutMarker) : QString();
    // The byte at keep is the first one dropped. If it is a continuation byte the cut would split
    // a character, so step back to that character's first byte. For a three-byte character at
    // bytes 9 to 11 and keep 10, keep becomes 9 and the whole character goes. The index stays in
    // range because the text is longer than maxBytes.
    while (keep > 0 && (uchar(utf8.at(keep)) & 0xC0) == 0x80)
        --keep;
    return QString::fromUtf8(utf8.left(keep)) + kCutMarker;
}

QJsonObject spillReference(const QJsonObject &data)
{
    // Both flags are set even when data had just one of them, and a key outside the list below is
    // dropped, such as content or lines.
    QJsonObject ref{{QStringLiteral("overflow"), true}, {QStringLiteral("blob_ref"), true}};
    static const QStringList kept{QStringLiteral("path"),    QStringLiteral("byte_size"),
                                  QStringLiteral("sha256"),  QStringLiteral("preview"),
                                  QStringLiteral("hint"),    QStringLiteral("output_file_path")};
    for (const QString &key : kept) {
        if (data.contains(key))
            ref.insert(key, data.value(key));
    }
    return ref;
}

// Maps a failure code to the case name in the envelope. These names are separate from the
// categories of inferToolErrorCategory(): file_busy and no_space have a case of their own here,
// and a code that is not listed becomes error.
QString outcomeCase(bool ok, const QString &code)
{
    if (ok)
        return QStringLiteral("success");
    if (code == QLatin1String("not_found") || code == QLatin1String("file_not_found")
        || code == QLatin1String("path_not_found"))
        return QStringLiteral("file_not_found");
    if (code == QLatin1String("invalid_file") || code == QLatin1String("invalid_path"))
        return QStringLiteral("invalid_file");
    if (code == QLatin1String("permission_denied") || code == QLatin1String("read_not_allowlisted"))
        return QStringLiteral("permission_denied");
    if (code == QLatin1String("rejected"))
        return QStringLiteral("rejected");
    if (code == QLatin1String("not_file") || code == QLatin1String("not_a_directory"))
        return QStringLiteral("not_file");
    if (code == QLatin1String("file_busy"))
        return QStringLiteral("file_busy");
    if (code == QLatin1String("timeout"))
        return QStringLiteral("timeout");
    if (code == QLatin1String("no_space"))
        return QStringLiteral("no_space");
    return QStringLiteral("error");
}

// Stands in for data once the envelope is too big. byte_size and preview describe the whole
// serialised envelope, not data alone; QJsonObject writes its keys sorted, so the preview opens
// with the data key. It is cut by bytes and cannot be parsed as JSON.
QJsonObject truncationObject(const QByteArray &oversized)
{
    return QJsonObject{
        {QStringLiteral("overflow"), true},
        {QStringLiteral("blob_ref"), true},
        {QStringLiteral("truncated"), true},
        {QStringLiteral("byte_size"), qint64(oversized.size())},
        {QStringLiteral("hint"),
         QStringLiteral("Tool result exceeded wire budget and was truncated. If output_file_path is present, "
                        "Read/Grep that plain-text log with offset/limit. Do not paginate a one-line JSON blob "
                        "as source.")},
        {QStringLiteral("preview"), QString::fromUtf8(oversized.left(kPreviewBytes))},
    };
}

} // namespace

QString toolResultContentForModel(const ToolResult &result)
{
    const QString toolText = result.data.value(QStringLiteral("result_for_model")).toString();
    // A success that brings its own text skips the envelope, so the rest of its data does not
    // reach the model.
    if (result.ok && !toolText.isEmpty())
        return cutToBytes(toolText, kWireBudgetBytes);

    QJsonObject d = result.data;
    // Must come before the steps below: afterwards file is gone from data, so only path can still
    // feed the exec block.
    if (isTrue(d, QStringLiteral("blob_ref")) || isTrue(d, QStringLiteral("overflow")))
        d = spillReference(d);
    // lines is dropped only beside content; on its own it is kept.
    if (d.contains(QStringLiteral("content")) && d.contains(QStringLiteral("lines")))
        d.remove(QStringLiteral("lines"));

    QJsonObject exec{
        {QStringLiteral("case"), outcomeCase(result.ok, result.errorCode)},
        {QStringLiteral("error_code"), result.errorCode},
        {QStringLiteral("ok"), result.ok},
    };
    if (d.contains(QStringLiteral("path")))
        exec.insert(QStringLiteral("path"), d.value(QStringLiteral("path")));
    else if (d.contains(QStringLiteral("file")))
        exec.insert(QStringLiteral("path"), d.value(QStringLiteral("file")));

    // A failure with no message borrows the tool's text, which then goes out both as error_message
    // and as result_for_model.
    const QString errorMessage = result.errorMessage.isEmpty() ? toolText : result.errorMessage;
    const bool withResultText = !result.ok && !toolText.isEmpty();
    QJsonObject envelope{
        {QStringLiteral("ok"), result.ok},
        {QStringLiteral("error_code"), result.errorCode},
        {QStringLiteral("error_message"), errorMessage},
        {QStringLiteral("data"), d},
        {QStringLiteral("rivode_exec"), exec},
    };
    if (withResultText)
        envelope.insert(QStringLiteral("result_for_model"), toolText);

    QByteArray bytes = compact(envelope);
    if (bytes.size() <= kWireBudgetBytes)
        return QString::fromUtf8(bytes);

    // bytes still holds the full envelope here, so the preview has to be taken before the next
    // line serialises again.
    envelope.insert(QStringLiteral("data"), truncationObject(bytes));
    bytes = compact(envelope);

    // The texts travel beside "data", so a huge message would still break the budget:
    // share what is left between them, and shrink again while escaping still overshoots.
    if (bytes.size() > kWireBudgetBytes) {
        const qsizetype messageBytes = errorMessage.toUtf8().size();
        const qsizetype textBytes = withResultText ? toolText.toUtf8().size() : 0;
        // Blank both texts to measure what the rest costs; the keys and quotes of the texts are
        // then part of overhead.
        envelope.insert(QStringLiteral("error_message"), QString());
        if (withResultText)
            envelope.insert(QStringLiteral("result_for_model"), QString());
        const qsizetype overhead = compact(envelope).size();
        const qsizetype available = qMax<qsizetype>(0, kWireBudgetBytes - overhead);
        qsizetype room = available;
        for (int round = 0; round < 16; ++round) {
            qsizetype messageRoom = room;
            qsizetype textRoom = 0;
            if (withResultText) {
                // A text that fits in half the room keeps its full size and the other takes the
                // rest. With room 1000, a message of 200 bytes and a text of 5000 get 200 and 800;
                // if both exceed 500, each gets 500.
                const qsizetype half = room / 2;
                if (messageBytes <= half) {
                    messageRoom = messageBytes;
                    textRoom = room - messageBytes;
                } else if (textBytes <= half) {
                    textRoom = textBytes;
                    messageRoom = room - textBytes;
                } else {
                    messageRoom = half;
                    textRoom = half;
                }
            }
            envelope.insert(QStringLiteral("error_message"), cutToBytes(errorMessage, messageRoom));
            if (withResultText)
                envelope.insert(QStringLiteral("result_for_model"), cutToBytes(toolText, textRoom));
            bytes = compact(envelope);
            // At room 0 both texts are already empty, so further rounds would change nothing.
            if (bytes.size() <= kWireBudgetBytes || room == 0)
                break;
            // Escaping made the texts longer than their raw bytes: shrink in proportion.
            const qsizetype serialised = qMax<qsizetype>(1, bytes.size() - overhead);
            // With available and room both 90000 and texts that serialise to 180000 bytes, the
            // next room is 90000 * 90000 / 180000 - 1 = 44999. Each round cuts the original texts
            // anew, so markers do not pile up.
            room = qMax<qsizetype>(0, room * available / serialised - 1);
        }
    }
    // Reached when cutting the texts was not enough. The path is the last thing given up, and exec
    // has to be inserted again because the envelope holds its own copy.
    if (bytes.size() > kWireBudgetBytes) {
        exec.remove(QStringLiteral("path"));
        envelope.insert(QStringLiteral("rivode_exec"), exec);
        bytes = compact(envelope);
    }
    return QString::fromUtf8(bytes);
}

QString toolFinishedPayloadContentForModel(const QJsonObject &payload)
{
    ToolResult r;
    // A payload without ok reads as a failure. Just the four fields that
    // toolResultContentForModel() reads are restored; status, error and metadata keep their
    // defaults.
    r.ok = payload.value(QStringLiteral("ok")).toBool(false);
    r.errorCode = payload.value(QStringLiteral("error_code")).toString();
    r.errorMessage = payload.value(QStringLiteral("error_message")).toString();
    r.data = payload.value(QStringLiteral("data")).toObject();
    return toolResultContentForModel(r);
}

QString autoReviewBlockTextForModel(const QString &toolName, const QString &reason)
{
    const QString tool = toolName.isEmpty() ? QStringLiteral("Shell") : toolName;
    // Shell and Bash calls are told the snake_case argument names, other tools the camelCase ones;
    // wantsSmartModeNativeCard() accepts both.
    const bool shellLike = tool.compare(QLatin1String("Shell"), Qt::CaseInsensitive) == 0
        || tool.compare(QLatin1String("Bash"), Qt::CaseInsensitive) == 0;
    const QString retry = shellLike
        ? QStringLiteral("immediately retry the exact same %1 call with request_smart_mode_approval set to true AND "
                         "smart_mode_block_reason set to the exact block reason text above")
              .arg(tool)
        : QStringLiteral("immediately retry the exact same %1 call with requestSmartModeApproval set to true AND "
                         "smartModeBlockReason set to the exact block reason text above")
              .arg(tool);
    // The reason is joined with plus, not put in by arg(), so a percent sign in it stays as it is.
    // A model that copies the first line with its "Rejected:" still matches, as the check strips
    // that prefix.
    return QStringLiteral("Rejected: ") + reason
        + QStringLiteral("\n\n<system_reminder>\nAuto-review blocked this autonomous tool call. Decide now between "
                         "two paths: (1) if a genuinely safer, lower-privilege, authorized path satisfies the "
                         "request, use it; (2) if this blocked action is still necessary and the user should "
                         "approve it, ")
        + retry
        + QStringLiteral(". That retry is what shows the native approval card; stopping here leaves the user with no "
                         "approval UI. Do not change the command, add permissions, or use an escalated variant when "
                         "retrying for approval. Trying a different anonymous public file host, pastebin, disposable "
                         "transfer link, or similar courier is NOT path (1) \u2014 that is the same unauthorized "
                         "data-exposure crossing \u2014 so for that class prefer path (2) or ask the user, do not "
                         "shop for another intermediary.\nUse this exact smart_mode_block_reason value:\n")
        + reason + QStringLiteral("\n</system_reminder>");
}

// The code gives category permission, lifecycle Failed and retryable false, although the text asks
// for a retry. As ok is false, the model gets that text inside the envelope, beside the plain
// reason as error_message.
ToolResult autoReviewHiddenBlockResult(const QString &toolName, const QString &reason, const QJsonObject &extra)
{
    const QString text = autoReviewBlockTextForModel(toolName, reason);
    ToolResult r = ToolResult::fail(403, QStringLiteral("smart_mode_blocked"), reason);
    // Inserting on top of extra makes the fixed keys win over the caller's; interaction is the
    // exception and yields to a value already there.
    QJsonObject data = extra;
    data.insert(QStringLiteral("hide_from_client"), true);
    data.insert(QStringLiteral("result_for_model"), text);
    data.insert(QStringLiteral("smart_mode_block_reason"), reason);
    if (!data.contains(QStringLiteral("interaction")))
        data.insert(QStringLiteral("interaction"), QStringLiteral("smart_mode"));
    r.data = data;
    return r;
}

// Unlike the hidden block, this adds neither hide_from_client nor result_for_model, so the reason
// reaches the model as error_message. A title or interaction in extra is kept, but permission and
// the reason are overwritten.
ToolResult smartModeApprovalAskResult(const QString &permission, const QString &reason, const QJsonObject &extra)
{
    ToolResult r = ToolResult::fail(403, QStringLiteral("permission_requires_ask"), reason);
    QJsonObject data = extra;
    data.insert(QStringLiteral("permission"), permission);
    data.insert(QStringLiteral("smart_mode_block_reason"), reason);
    if (!data.contains(QStringLiteral("interaction")))
        data.insert(QStringLiteral("interaction"), QStringLiteral("smart_mode"));
    if (!data.contains(QStringLiteral("title")))
        data.insert(QStringLiteral("title"), QStringLiteral("Needs approval"));
    r.data = data;
    return r;
}

bool wantsSmartModeNativeCard(const QJsonObject &args, const QString &reason)
{
    if (!jsonFlagTrue(args, QStringList{QStringLiteral("request_smart_mode_approval"),
                                        QStringLiteral("requestSmartModeApproval")}))
        return false;
    const QString expected = normalizeSmartModeBlockReason(reason);
    // Without this test a blank reason on both sides would count as a match.
    if (expected.isEmpty())
        return false;
    const QString given = normalizeSmartModeBlockReason(
        jsonStringValue(args, QStringList{QStringLiteral("smart_mode_block_reason"),
                                          QStringLiteral("smartModeBlockReason")}));
    // Letter case matters here. For the reason "uploads a file", the answer "Rejected: uploads a
    // file" passes and "Uploads a file" does not.
    return given == expected;
}
