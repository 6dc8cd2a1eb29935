#pragma once

#include "core/tools/fs/fsworkspacetool.h"

#include <QJsonObject>
#include <QString>

class QFileInfo;

// The metadata object of one file-system entry. A link whose target lies
// outside `root` is described as a link only: nothing of its target is told.
[[nodiscard]] QJsonObject statObject(const QFileInfo &entry, const QString &displayPath, const QString &root);

class FsStatTool final : public FsWorkspaceTool {
public:
    explicit FsStatTool(WorkspaceService *workspace) : FsWorkspaceTool(workspace, nullptr, nullptr) {}
    ToolDefinition definition() const override;
    ToolResult execute(const QJsonObject &args, const ToolExecutionContext &ctx) override;
};
