#pragma once

#include "core/tools/toolresult.h"

#include <QJsonObject>
#include <QString>

namespace ToolResultText {
// Serialised envelope size above which "data" is replaced by a preview.
constexpr qsizetype kWireBudgetBytes = 98304;
constexpr qsizetype kPreviewBytes = 4096;
}

// The text of the tool message the model reads for one tool outcome.
[[nodiscard]] QString toolResultContentForModel(const ToolResult &result);
[[nodiscard]] QString toolFinishedPayloadContentForModel(const QJsonObject &payload);

[[nodiscard]] QString autoReviewBlockTextForModel(const QString &toolName, const QString &reason);
[[nodiscard]] ToolResult autoReviewHiddenBlockResult(const QString &toolName, const QString &reason,
                                                     const QJsonObject &extra = {});
[[nodiscard]] ToolResult smartModeApprovalAskResult(const QString &permission, const QString &reason,
                                                    const QJsonObject &extra = {});
[[nodiscard]] bool wantsSmartModeNativeCard(const QJsonObject &args, const QString &reason);
