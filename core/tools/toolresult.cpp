/*
 * Builds the outcome of a tool call as a ToolResult, sorts its error code into a coarse category
 * and writes the error and metadata parts as JSON. Both fail() overloads end in one body, where
 * the category, passed in or inferred from code and status, picks the final lifecycle state. An
 * error is held twice, in the nested error and in the flat errorCode and errorMessage; fail()
 * fills both, and syncErrorFields() fills the gaps after edits by hand. The small predicates near
 * the end tell apart codes that share the permission category.
 */
#include "core/tools/toolresult.h"

QString toolLifecycleToString(ToolLifecycle lifecycle)
{
    switch (lifecycle) {
    case ToolLifecycle::Validating:
        return QStringLiteral("validating");
    case ToolLifecycle::CheckingPermission:
        return QStringLiteral("checking_permission");
    case ToolLifecycle::Running:
        return QStringLiteral("running");
    case ToolLifecycle::Cancelling:
        return QStringLiteral("cancelling");
    case ToolLifecycle::Completed:
        return QStringLiteral("completed");
    case ToolLifecycle::Failed:
        return QStringLiteral("failed");
    case ToolLifecycle::Cancelled:
        return QStringLiteral("cancelled");
    case ToolLifecycle::TimedOut:
        return QStringLiteral("timed_out");
    // Created leaves the switch without returning, so the last line serves it and also a value
    // that matches no case. Having no default label lets the compiler warn when a new state is not
    // handled.
    case ToolLifecycle::Created:
        break;
    }
    return QStringLiteral("created");
}

QJsonObject ToolError::toJson() const
{
    QJsonObject out{
        {QStringLiteral("code"), code},
        {QStringLiteral("message"), message},
        {QStringLiteral("category"), category},
        {QStringLiteral("retryable"), retryable},
    };
    // An empty details object is left out, so readers must take a missing key as no details.
    if (!details.isEmpty())
        out.insert(QStringLiteral("details"), details);
    return out;
}

QJsonObject ToolMetadata::toJson() const
{
    return QJsonObject{
        {QStringLiteral("request_id"), requestId},
        {QStringLiteral("tool"), tool},
        {QStringLiteral("version"), version},
        {QStringLiteral("duration_ms"), durationMs},
        {QStringLiteral("truncated"), truncated},
        {QStringLiteral("cancelled"), cancelled},
        {QStringLiteral("timed_out"), timedOut},
        {QStringLiteral("lifecycle"), toolLifecycleToString(lifecycle)},
        {QStringLiteral("input_bytes"), inputBytes},
        {QStringLiteral("output_bytes"), outputBytes},
    };
}

ToolResult ToolResult::success(const QJsonObject &data, int status)
{
    ToolResult r;
    r.ok = true;
    r.status = status;
    r.data = data;
    r.metadata.lifecycle = ToolLifecycle::Completed;
    return r;
}

ToolResult ToolResult::fail(int status, const ToolError &error)
{
    ToolResult r;
    r.ok = false;
    r.status = status;
    r.error = error;
    if (r.error.category.isEmpty())
        r.error.category = inferToolErrorCategory(r.error.code, status);
    r.errorCode = r.error.code;
    r.errorMessage = r.error.message;
    // The category, not the code, selects the end state: code timed_out is inferred as timeout,
    // giving TimedOut and the timedOut flag, while a category other than timeout or cancelled ends
    // as Failed.
    if (r.error.category == QLatin1String("timeout")) {
        r.metadata.lifecycle = ToolLifecycle::TimedOut;
        r.metadata.timedOut = true;
    } else if (r.error.category == QLatin1String("cancelled")) {
        r.metadata.lifecycle = ToolLifecycle::Cancelled;
        r.metadata.cancelled = true;
    } else {
        r.metadata.lifecycle = ToolLifecycle::Failed;
    }
    // Each detail also becomes a top-level key of data, so assigning data afterwards drops these
    // copies while error.details keeps its own.
    for (auto it = r.error.details.constBegin(); it != r.error.details.constEnd(); ++it)
        r.data.insert(it.key(), it.value());
    return r;
}

ToolResult ToolResult::fail(int status, const QString &code, const QString &message)
{
    const QString category = inferToolErrorCategory(code, status);
    // Codes timeout and timed_out both come out retryable; file_not_found gives category not_found
    // and does not.
    const bool retryable = category == QLatin1String("timeout");
    return fail(status, makeToolError(code, message, category, {}, retryable));
}

void ToolResult::syncErrorFields()
{
    // A success must carry no trace of an error, so both forms are wiped; data and metadata stay
    // as they were.
    if (ok) {
        error = ToolError();
        errorCode.clear();
        errorMessage.clear();
        return;
    }
    if (errorCode.isEmpty() && !error.code.isEmpty())
        errorCode = error.code;
    if (errorMessage.isEmpty() && !error.message.isEmpty())
        errorMessage = error.message;
    // Runs after the flat fields are filled, so copying errorMessage back cannot lose a message
    // that stood only in error. When error.code is already set the nested error is left alone,
    // even if the flat code differs.
    if (error.code.isEmpty() && !errorCode.isEmpty()) {
        error.code = errorCode;
        error.message = errorMessage;
        if (error.category.isEmpty())
            error.category = inferToolErrorCategory(errorCode, status);
    }
}

// The first match wins, so the order of the tests is part of the result. With invalid_path, status
// 404 gives not_found because that test comes before the validation codes, while status 500 gives
// validation. With text_not_found, status 400 gives validation, since the code's own test comes
// later.
QString inferToolErrorCategory(const QString &code, int status)
{
    static const QStringList notFoundCodes{QStringLiteral("not_found"), QStringLiteral("tool_not_found"),
                                           QStringLiteral("file_not_found"), QStringLiteral("not_a_directory")};
    static const QStringList validationCodes{
        QStringLiteral("invalid_input"),    QStringLiteral("invalid_path"),  QStringLiteral("invalid_type"),
        QStringLiteral("missing_field"),    QStringLiteral("unexpected_field"), QStringLiteral("invalid_range"),
        QStringLiteral("invalid_enum"),     QStringLiteral("invalid_regex")};

    // smart_mode_blocked has to be named because it lacks the permission_ prefix that takes in the
    // rest of this group.
    if (code == QLatin1String("permission_denied") || code == QLatin1String("permission_requires_ask")
        || code == QLatin1String("smart_mode_blocked") || code.startsWith(QLatin1String("permission_")))
        return QStringLiteral("permission");
    if (code == QLatin1String("timed_out") || code == QLatin1String("timeout"))
        return QStringLiteral("timeout");
    if (code == QLatin1String("cancelled"))
        return QStringLiteral("cancelled");
    if (notFoundCodes.contains(code))
        return QStringLiteral("not_found");
    if (status == 404)
        return QStringLiteral("not_found");
    if (validationCodes.contains(code))
        return QStringLiteral("validation");
    if (status == 400)
        return QStringLiteral("validation");
    if (code == QLatin1String("path_outside_workspace"))
        return QStringLiteral("validation");
    if (code == QLatin1String("text_not_found") || code == QLatin1String("patch_context_not_found"))
        return QStringLiteral("not_found");
    if (code == QLatin1String("unavailable") || code.endsWith(QLatin1String("_unavailable")))
        return QStringLiteral("unavailable");
    return QStringLiteral("execution");
}

ToolError makeToolError(const QString &code, const QString &message, const QString &category,
                        const QJsonObject &details, bool retryable)
{
    ToolError e;
    e.code = code;
    e.message = message;
    // Status 0 switches off the 400 and 404 rules, so the code alone decides. retryable is stored
    // as given: a timeout category does not turn it on here.
    e.category = category.isEmpty() ? inferToolErrorCategory(code, 0) : category;
    e.details = details;
    e.retryable = retryable;
    return e;
}

bool isSmartModeHiddenBlock(const QString &errorCode)
{
    return errorCode == QLatin1String("smart_mode_blocked");
}

bool isPermissionAskError(const QString &errorCode)
{
    return errorCode == QLatin1String("permission_requires_ask");
}

// Reduces a reason to one bare line so that two copies of it can be compared: "Rejected: uploads a
// file" followed by more lines becomes "uploads a file".
QString normalizeSmartModeBlockReason(const QString &reason)
{
    static const QLatin1String prefix("Rejected:");
    // Trimming comes first, or leading blanks would hide the prefix and a leading newline would
    // leave an empty text.
    QString text = reason.trimmed();
    if (text.startsWith(prefix, Qt::CaseInsensitive))
        text = text.mid(prefix.size()).trimmed();
    const qsizetype newline = text.indexOf(QLatin1Char('\n'));
    if (newline >= 0)
        text = text.left(newline).trimmed();
    return text;
}
