/*
 * Defines the record of a tool call's outcome that success() and fail() build: a flag and status,
 * the data, an error and the metadata. The error exists in nested and flat form, and code that
 * sets one by hand can call syncErrorFields() to fill the other.
 */
#pragma once

#include <QJsonObject>
#include <QMetaType>
#include <QString>

// Numeric values are compared by metrics and events; never renumber.
enum class ToolLifecycle : int {
    Created = 0,
    Validating = 1,
    CheckingPermission = 2,
    Running = 3,
    Cancelling = 4,
    Completed = 5,
    Failed = 6,
    Cancelled = 7,
    TimedOut = 8,
};

[[nodiscard]] QString toolLifecycleToString(ToolLifecycle lifecycle);

struct ToolError {
    QString code;
    QString message;
    QString category;
    QJsonObject details;
    bool retryable = false;

    // Only the code counts: an error with a message but no code is still empty.
    [[nodiscard]] bool isEmpty() const { return code.isEmpty(); }
    [[nodiscard]] QJsonObject toJson() const;
};

struct ToolMetadata {
    QString requestId;
    QString tool;
    int version = 1;
    qint64 durationMs = 0;
    bool truncated = false;
    bool cancelled = false;
    bool timedOut = false;
    ToolLifecycle lifecycle = ToolLifecycle::Created;
    int inputBytes = 0;
    int outputBytes = 0;

    [[nodiscard]] QJsonObject toJson() const;
};

struct ToolResult {
    bool ok = false;
    // A default-built result is a failure with status 200, so ok, not status, tells the outcome.
    int status = 200;
    QString errorCode;
    QString errorMessage;
    QJsonObject data;
    ToolError error;
    ToolMetadata metadata;

    [[nodiscard]] static ToolResult success(const QJsonObject &data, int status = 200);
    [[nodiscard]] static ToolResult fail(int status, const ToolError &error);
    [[nodiscard]] static ToolResult fail(int status, const QString &code, const QString &message);

    // Makes results whose fields were set by hand look like results built by fail().
    void syncErrorFields();
};
// Lets a ToolResult be stored in a QVariant, which needs its default constructor and copying to
// stay available.
Q_DECLARE_METATYPE(ToolResult)

[[nodiscard]] QString inferToolErrorCategory(const QString &code, int status);
[[nodiscard]] ToolError makeToolError(const QString &code, const QString &message, const QString &category = {},
                                      const QJsonObject &details = {}, bool retryable = false);

[[nodiscard]] bool isSmartModeHiddenBlock(const QString &errorCode);
[[nodiscard]] bool isPermissionAskError(const QString &errorCode);
[[nodiscard]] QString normalizeSmartModeBlockReason(const QString &reason);
