#pragma once

#include "core/tools/tooldefinition.h"

class AppSettings;
class WorkspaceService;

// The media tools. GenerateImage asks the product's backend for an image and
// saves it under .vorlex/generated/ in the workspace; GenerateVideo and
// RecordScreen answer that nothing of the kind is available here.

class GenerateImageTool final : public ITool {
public:
    GenerateImageTool(WorkspaceService *workspace, AppSettings *settings);
    [[nodiscard]] ToolDefinition definition() const override;
    [[nodiscard]] ToolResult execute(const QJsonObject &args, const ToolExecutionContext &ctx) override;

private:
    WorkspaceService *const m_workspace;
    AppSettings *const m_settings;
};

class GenerateVideoTool final : public ITool {
public:
    [[nodiscard]] ToolDefinition definition() const override;
    [[nodiscard]] ToolResult execute(const QJsonObject &args, const ToolExecutionContext &ctx) override;
};

class RecordScreenTool final : public ITool {
public:
    [[nodiscard]] ToolDefinition definition() const override;
    [[nodiscard]] ToolResult execute(const QJsonObject &args, const ToolExecutionContext &ctx) override;
};
